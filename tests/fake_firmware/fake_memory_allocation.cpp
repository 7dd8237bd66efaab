// Pool and page allocations, with their ledger.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <bit>
#include <cstdlib>
#include <cstring>

#include "tests/fake_firmware/fake_firmware.h"

namespace {

// Pool blocks come in power-of-two classes, as in firmware pools, so a freed
// block serves later requests of other sizes too.
UINTN SizeClass(UINTN Size) { return std::bit_ceil(Size < 16 ? UINTN{16} : Size); }

// A memory type that AllocatePages refuses, as OVMF does: free memory is
// not a type to allocate, and the types from 15 up to the OEM range are
// undefined.
bool IsAllocatableType(EFI_MEMORY_TYPE Type) {
  constexpr UINT32 FirstUndefinedType = 15;
  constexpr UINT32 FirstOemType = 0x70000000;
  return Type != EfiConventionalMemory && (Type < FirstUndefinedType || Type >= FirstOemType);
}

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
  const UINTN Class = SizeClass(Size);
  void *Memory = nullptr;
  auto &Freed = FreePool_[Class];
  if (!Freed.empty()) {
    // Handed out again as it was left: firmware does not clear pool.
    Memory = Freed.back();
    Freed.pop_back();
    ASAN_UNPOISON_MEMORY_REGION(Memory, Size);
  } else {
    Memory = std::malloc(Class);
    if (Memory == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memset(Memory, PoolFill_, Size);
    // The rest of the class is not the caller's: a read of it shows under ASan.
    ASAN_POISON_MEMORY_REGION(static_cast<uint8_t *>(Memory) + Size, Class - Size);
  }
  LivePool_[Memory] = {Type, Size, Class};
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
  // Kept for reuse, unreadable until then: a use after free still shows.
  ASAN_POISON_MEMORY_REGION(Buffer, It->second.Class);
  FreePool_[It->second.Class].push_back(Buffer);
  LivePool_.erase(It);
  return EFI_SUCCESS;
}

EFI_PHYSICAL_ADDRESS FakeFirmware::LowRegionStart() {
  if (LowRegion_ == nullptr) {
    // MAP_32BIT: the first 2 GiB, so every page of it lies below 4 GiB.
    void *Region = mmap(nullptr, LowPageCount * EFI_PAGE_SIZE, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (Region == MAP_FAILED) {
      std::abort();
    }
    LowRegion_ = static_cast<uint8_t *>(Region);
  }
  return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(LowRegion_);
}

EFI_PHYSICAL_ADDRESS FakeFirmware::TakeLowPages(UINTN Pages, EFI_PHYSICAL_ADDRESS Top) {
  const EFI_PHYSICAL_ADDRESS Start = LowRegionStart();
  for (UINTN First = 0; First + Pages <= LowPageCount; ++First) {
    const EFI_PHYSICAL_ADDRESS Address = Start + First * EFI_PAGE_SIZE;
    if (Address + Pages * EFI_PAGE_SIZE - 1 > Top) {
      break;
    }
    if (EFI_PHYSICAL_ADDRESS Taken = TakeLowPagesAt(Address, Pages); Taken != 0) {
      return Taken;
    }
  }
  return 0;
}

EFI_PHYSICAL_ADDRESS FakeFirmware::TakeLowPagesAt(EFI_PHYSICAL_ADDRESS Address, UINTN Pages) {
  const EFI_PHYSICAL_ADDRESS Start = LowRegionStart();
  if (Address < Start || Address % EFI_PAGE_SIZE != 0) {
    return 0;
  }
  const UINTN First = (Address - Start) / EFI_PAGE_SIZE;
  if (First >= LowPageCount || Pages > LowPageCount - First) {
    return 0;
  }
  for (UINTN Page = First; Page < First + Pages; ++Page) {
    if (LowPageUsed_[Page]) {
      return 0;
    }
  }
  for (UINTN Page = First; Page < First + Pages; ++Page) {
    LowPageUsed_[Page] = true;
  }
  return Address;
}

void FakeFirmware::ReleaseLowPages(EFI_PHYSICAL_ADDRESS Address, UINTN Pages) {
  const UINTN First = (Address - LowRegionStart()) / EFI_PAGE_SIZE;
  for (UINTN Page = First; Page < First + Pages; ++Page) {
    LowPageUsed_[Page] = false;
  }
}

EFI_STATUS FakeFirmware::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                       UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  if (EFI_STATUS S = Enter("AllocatePages"); EFI_ERROR(S)) {
    return S;
  }
  if (Memory == nullptr || Pages == 0 || Type > AllocateAddress || !IsAllocatableType(MemoryType)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 Bytes = Pages * EFI_PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS Address = 0;
  bool Low = false;
  if (Type == AllocateAddress) {
    // Only the low region has addresses a caller can name.
    Address = TakeLowPagesAt(*Memory, Pages);
    if (Address == 0) {
      return EFI_NOT_FOUND;
    }
    Low = true;
  } else {
    void *Host = std::aligned_alloc(EFI_PAGE_SIZE, Bytes);
    if (Host == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Host);
    if (Type == AllocateMaxAddress && Address + Bytes - 1 > *Memory) {
      std::free(Host);
      Address = TakeLowPages(Pages, *Memory);
      if (Address == 0) {
        return EFI_OUT_OF_RESOURCES;
      }
      Low = true;
    }
  }
  std::memset(reinterpret_cast<void *>(Address), PageFill_, Bytes);
  Pages_.push_back({Type, MemoryType, Pages, *Memory, Address, false, Low});
  *Memory = Address;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if (EFI_STATUS S = Enter("FreePages"); EFI_ERROR(S)) {
    return S;
  }
  for (auto &Page : Pages_) {
    if (Page.Address == Memory && !Page.Freed && Page.Pages == Pages) {
      Page.Freed = true;
      if (Page.Low) {
        ReleaseLowPages(Memory, Pages);
      } else {
        std::free(reinterpret_cast<void *>(Memory));
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

void FakeFirmware::ReleaseMemory() {
  for (auto &[Buffer, Record] : LivePool_) {
    ASAN_UNPOISON_MEMORY_REGION(Buffer, Record.Class);
    std::free(const_cast<void *>(Buffer));
  }
  for (auto &[Class, Blocks] : FreePool_) {
    for (void *Block : Blocks) {
      ASAN_UNPOISON_MEMORY_REGION(Block, Class);
      std::free(Block);
    }
  }
  for (auto &Page : Pages_) {
    if (!Page.Freed && !Page.Low) {
      std::free(reinterpret_cast<void *>(Page.Address));
    }
  }
  if (LowRegion_ != nullptr) {
    munmap(LowRegion_, LowPageCount * EFI_PAGE_SIZE);
  }
}
