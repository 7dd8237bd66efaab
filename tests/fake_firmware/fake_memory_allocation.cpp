// Pool and page allocations, with their ledger.
#include <cstdlib>
#include <cstring>

#include "tests/fake_firmware/fake_firmware.h"

namespace {

// Pool contents are undefined in real firmware: make reliance on zeroes show.
constexpr uint8_t PoolFill = 0xA5;

}  // namespace

EFI_STATUS FakeFirmware::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (EFI_STATUS S = Enter("AllocatePool", std::to_string(Size)); EFI_ERROR(S)) {
    return S;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Size > PoolLimit_) {
    return EFI_OUT_OF_RESOURCES;
  }
  void *Memory = std::malloc(Size == 0 ? 1 : Size);
  if (Memory == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(Memory, PoolFill, Size);
  LivePool_[Memory] = {Type, Size};
  PoolSizes_.push_back(Size);
  ++PoolAllocations_;
  if (MapGrows_) {
    Map_.push_back({EfiBootServicesData, reinterpret_cast<UINT64>(Memory), 0});
  }
  *Buffer = Memory;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::FreePool(VOID *Buffer) {
  if (EFI_STATUS S = Enter("FreePool"); EFI_ERROR(S)) {
    return S;
  }
  auto It = LivePool_.find(Buffer);
  if (It == LivePool_.end()) {
    ++BadFrees_;
    return EFI_INVALID_PARAMETER;
  }
  std::free(Buffer);
  LivePool_.erase(It);
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                       UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  if (EFI_STATUS S = Enter("AllocatePages"); EFI_ERROR(S)) {
    return S;
  }
  if (Memory == nullptr || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  void *Host = std::aligned_alloc(EFI_PAGE_SIZE, Pages * EFI_PAGE_SIZE);
  if (Host == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(Host, PageFill_, Pages * EFI_PAGE_SIZE);
  Pages_.push_back({Type, MemoryType, Pages, *Memory, reinterpret_cast<UINT64>(Host)});
  *Memory = reinterpret_cast<UINT64>(Host);
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if (EFI_STATUS S = Enter("FreePages"); EFI_ERROR(S)) {
    return S;
  }
  for (auto &Page : Pages_) {
    if (Page.Address == Memory && !Page.Freed && Page.Pages == Pages) {
      Page.Freed = true;
      std::free(reinterpret_cast<void *>(Memory));
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
