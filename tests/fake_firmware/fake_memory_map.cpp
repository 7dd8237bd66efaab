// The memory map: host-backed and virtual ranges, GetMemoryMap.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tests/fake_firmware/fake_firmware.h"

namespace {

// Fills the whole stride before the struct is copied over it, so bytes beyond the struct are never
// zero by luck. A 40-byte descriptor at a stride of 48 is followed by 8 such bytes.
constexpr uint8_t DescriptorPadFill = 0xEE;

}  // namespace

EFI_PHYSICAL_ADDRESS FakeFirmware::AddHostRange(
    UINT32 Type, UINT64 Pages, const std::function<void(UINT64, uint8_t *)> &Fill) {
  HostRange Range;
  // One spare page keeps a zero-page range at a unique, real address.
  auto *Memory =
      static_cast<uint8_t *>(std::aligned_alloc(EFI_PAGE_SIZE, (Pages + 1) * EFI_PAGE_SIZE));
  // Ownership starts before Fill runs, so the block is freed even if Fill throws.
  Range.Memory = {Memory, [](uint8_t *Block) { std::free(Block); }};
  for (UINT64 Page = 0; Page < Pages; ++Page) {
    uint8_t *Bytes = Memory + Page * EFI_PAGE_SIZE;
    if (Fill) {
      Fill(Page, Bytes);
    } else {
      // Gives neighbouring pages different contents, so a mix-up of pages shows: page 0 holds 7,
      // page 1 holds 38, and page 9 holds 286 cut to a byte, 30. The values repeat after 256
      // pages.
      std::memset(Bytes, static_cast<int>(Page * 31 + 7), EFI_PAGE_SIZE);
    }
  }
  HostRanges_.push_back(std::move(Range));
  auto Start = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Memory);
  // The spare page is left out: the map states only the pages asked for.
  Map_.push_back({Type, Start, Pages});
  return Start;
}

EFI_PHYSICAL_ADDRESS FakeFirmware::AddAdjacentHostRanges(
    UINT32 Type, const std::vector<UINT64> &Pages,
    const std::function<void(UINT64, uint8_t *)> &Fill) {
  UINT64 Total = 0;
  for (UINT64 Count : Pages) {
    Total += Count;
  }
  // One allocation is what makes the ranges adjacent. Its single descriptor is then dropped for
  // one per count: {2, 3} gives 2 pages at Start and 3 at Start + 0x2000. Fill sees one page
  // numbering, 0 to 4, across both.
  const EFI_PHYSICAL_ADDRESS Start = AddHostRange(Type, Total, Fill);
  Map_.pop_back();
  EFI_PHYSICAL_ADDRESS Next = Start;
  for (UINT64 Count : Pages) {
    Map_.push_back({Type, Next, Count});
    Next += Count * EFI_PAGE_SIZE;
  }
  return Start;
}

// Nothing is allocated for the range, so its addresses must not be dereferenced; IsVirtualMemory
// recognises them. The map counts pages, VirtualRanges_ bytes.
void FakeFirmware::AddVirtualRange(UINT32 Type, EFI_PHYSICAL_ADDRESS Start, UINT64 Pages) {
  Map_.push_back({Type, Start, Pages});
  VirtualRanges_.emplace_back(Start, Pages * EFI_PAGE_SIZE);
}

EFI_PHYSICAL_ADDRESS FakeFirmware::AddInaccessibleRange(UINT32 Type, UINT64 Pages,
                                                        UINT64 Attribute) {
  // One spare page, as for any host range.
  const size_t Bytes = (Pages + 1) * EFI_PAGE_SIZE;
  // PROT_NONE reserves real addresses on which any read or write faults.
  void *Memory = mmap(nullptr, Bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Memory == MAP_FAILED) {
    std::abort();
  }
  HostRange Range;
  Range.Memory = {static_cast<uint8_t *>(Memory),
                  [Bytes](uint8_t *Block) { munmap(Block, Bytes); }};
  HostRanges_.push_back(std::move(Range));
  const auto Start = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Memory);
  Map_.push_back({Type, Start, Pages, Attribute});
  return Start;
}

// Start must equal a descriptor's start exactly; an address inside a range aborts. If several
// descriptors share a start, the first one is changed.
void FakeFirmware::SetAttribute(EFI_PHYSICAL_ADDRESS Start, UINT64 Attribute) {
  auto It =
      std::find_if(Map_.begin(), Map_.end(), [&](const Descriptor &D) { return D.Start == Start; });
  if (It == Map_.end()) {
    std::abort();
  }
  It->Attribute = Attribute;
}

bool FakeFirmware::IsVirtualMemory(const void *Buffer, UINT64 Length) const {
  // Adjacent virtual ranges together cover a buffer that spans them.
  auto Address = reinterpret_cast<UINT64>(Buffer);
  for (;;) {
    auto Holder = std::find_if(VirtualRanges_.begin(), VirtualRanges_.end(), [&](auto Range) {
      // Comparing the distance from the start avoids computing the range's end, which could wrap
      // for a range at the top of the address space.
      return Address >= Range.first && Address - Range.first < Range.second;
    });
    if (Holder == VirtualRanges_.end()) {
      return Length == 0 && Address != reinterpret_cast<UINT64>(Buffer);
    }
    // With ranges 0x1000-0x1FFF and 0x2000-0x2FFF, a buffer at 0x1800 of 0x1000 bytes has 0x800
    // left in the first. The loop goes on at 0x2000 with 0x800 to cover, which the second range
    // holds.
    const UINT64 Left = Holder->second - (Address - Holder->first);
    if (Length <= Left) {
      return true;
    }
    Address += Left;
    Length -= Left;
  }
}

// A successful call takes a fresh MapKey, so two maps never share one; a failed call leaves the
// counter alone.
EFI_STATUS FakeFirmware::GetMemoryMap(UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *MapKey,
                                      UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  if (EFI_STATUS S = Enter("GetMemoryMap"); EFI_ERROR(S)) {
    return S;
  }
  if (MapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Needed = Map_.size() * DescriptorSize_ + MapTail_;
  if (DescriptorSize != nullptr) {
    *DescriptorSize = DescriptorSize_;
  }
  if (DescriptorVersion != nullptr) {
    *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  }
  // Tested before the null checks, so the usual first call, with size 0 and no map, learns the
  // size needed. The descriptor size and version are already written by then.
  if (*MapSize < Needed) {
    *MapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Map == nullptr || MapKey == nullptr || DescriptorSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Out = reinterpret_cast<uint8_t *>(Map);
  for (const Descriptor &D : Map_) {
    std::memset(Out, DescriptorPadFill, DescriptorSize_);
    EFI_MEMORY_DESCRIPTOR Entry{D.Type, D.Start, 0, D.Pages, D.Attribute};
    // A stride shorter than the struct (a broken firmware) must not overrun the map.
    std::memcpy(Out, &Entry, std::min<UINTN>(sizeof(Entry), DescriptorSize_));
    Out += DescriptorSize_;
  }
  // A tail that would pass for a dumped range, were it taken for a descriptor.
  std::memset(Out, DescriptorPadFill, MapTail_);
  *MapSize = Needed + MapSizeOverstatement_;
  *MapKey = MapKey_++;
  return EFI_SUCCESS;
}
