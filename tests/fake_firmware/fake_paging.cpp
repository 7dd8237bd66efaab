// The page tables: identity mapping with holes where pages are unmapped.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "tests/fake_firmware/fake_firmware.h"

namespace {

constexpr uint64_t Present = 1;
constexpr uint64_t Writable = 2;
constexpr uint64_t LargePage = 1ULL << 7;
constexpr uint64_t GiB = 1ULL << 30;
constexpr uint64_t MiB2 = 1ULL << 21;
constexpr uint64_t AddressBits = 0x000FFFFFFFFFF000ULL;

}  // namespace

EFI_PHYSICAL_ADDRESS FakeFirmware::AddRangeWithUnmappedPages(
    UINT32 Type, UINT64 Pages, const std::vector<std::pair<UINT64, UINT64>> &Unmapped,
    const std::function<void(UINT64, uint8_t *)> &Fill) {
  const size_t Bytes = (Pages + 1) * EFI_PAGE_SIZE;
  void *Memory = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Memory == MAP_FAILED) {
    std::abort();
  }
  auto *Block = static_cast<uint8_t *>(Memory);
  for (UINT64 Page = 0; Page < Pages; ++Page) {
    if (Fill) {
      Fill(Page, Block + Page * EFI_PAGE_SIZE);
    } else {
      std::memset(Block + Page * EFI_PAGE_SIZE, static_cast<int>(Page * 31 + 7), EFI_PAGE_SIZE);
    }
  }
  const auto Start = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Memory);
  for (const auto &[First, Count] : Unmapped) {
    if (mprotect(Block + First * EFI_PAGE_SIZE, Count * EFI_PAGE_SIZE, PROT_NONE) != 0) {
      std::abort();
    }
    UnmapPages(Start + First * EFI_PAGE_SIZE, Count);
  }
  HostRange Range;
  Range.Memory = {Block, [Bytes](uint8_t *Mapped) { munmap(Mapped, Bytes); }};
  HostRanges_.push_back(std::move(Range));
  Map_.push_back({Type, Start, Pages});
  return Start;
}

void FakeFirmware::UnmapPages(EFI_PHYSICAL_ADDRESS Start, UINT64 Pages) {
  UnmappedPages_.emplace_back(Start, Pages);
  // Firmware changes its live tables: a walker that holds their root sees it.
  if (Pml4_ != nullptr) {
    ApplyUnmap(Start, Pages);
  }
}

uint64_t *FakeFirmware::NewPageTable() {
  auto *Table = static_cast<uint64_t *>(std::aligned_alloc(EFI_PAGE_SIZE, EFI_PAGE_SIZE));
  std::memset(Table, 0, EFI_PAGE_SIZE);
  PageTables_.emplace_back(Table, [](uint64_t *T) { std::free(T); });
  return Table;
}

namespace {

uint64_t Link(uint64_t *Table) {
  return (reinterpret_cast<uint64_t>(Table) & AddressBits) | Present | Writable;
}
uint64_t *Next(uint64_t Entry) { return reinterpret_cast<uint64_t *>(Entry & AddressBits); }

}  // namespace

void FakeFirmware::ApplyUnmap(EFI_PHYSICAL_ADDRESS Start, UINT64 Pages) {
  uint64_t Address = Start;
  const uint64_t End = Start + Pages * EFI_PAGE_SIZE;
  while (Address < End) {
    uint64_t &L4 = Pml4_[(Address >> 39) & 511];
    if (Next(L4) == SharedPdpt_) {
      uint64_t *Own = NewPageTable();
      for (uint64_t Index = 0; Index < 512; ++Index) {
        Own[Index] = ((Address >> 39 << 39) + Index * GiB) | Present | Writable | LargePage;
      }
      L4 = Link(Own);
    }
    uint64_t &L3 = Next(L4)[(Address >> 30) & 511];
    if ((L3 & Present) == 0) {
      Address = (Address & ~(GiB - 1)) + GiB;
      continue;
    }
    if ((L3 & LargePage) != 0) {
      if (Address % GiB == 0 && End - Address >= GiB) {
        L3 = 0;
        Address += GiB;
        continue;
      }
      uint64_t *Pd = NewPageTable();
      for (uint64_t Index = 0; Index < 512; ++Index) {
        Pd[Index] = ((Address & ~(GiB - 1)) + Index * MiB2) | Present | Writable | LargePage;
      }
      L3 = Link(Pd);
    }
    uint64_t &L2 = Next(L3)[(Address >> 21) & 511];
    if ((L2 & Present) == 0) {
      Address = (Address & ~(MiB2 - 1)) + MiB2;
      continue;
    }
    if ((L2 & LargePage) != 0) {
      if (Address % MiB2 == 0 && End - Address >= MiB2) {
        L2 = 0;
        Address += MiB2;
        continue;
      }
      uint64_t *Pt = NewPageTable();
      for (uint64_t Index = 0; Index < 512; ++Index) {
        Pt[Index] = ((Address & ~(MiB2 - 1)) + Index * EFI_PAGE_SIZE) | Present | Writable;
      }
      L2 = Link(Pt);
    }
    Next(L2)[(Address >> 12) & 511] = 0;
    Address += EFI_PAGE_SIZE;
  }
}

FakeFirmware::PagingTables FakeFirmware::BuildPagingTables() {
  Log("ReadPagingState");
  if (Pml4_ == nullptr) {
    // Every PML4 entry starts on one shared table of 1 GiB pages; one that
    // gets a hole gets a table of its own.
    SharedPdpt_ = NewPageTable();
    for (uint64_t Index = 0; Index < 512; ++Index) {
      SharedPdpt_[Index] = (Index * GiB) | Present | Writable | LargePage;
    }
    Pml4_ = NewPageTable();
    for (uint64_t Index = 0; Index < 512; ++Index) {
      Pml4_[Index] = Link(SharedPdpt_);
    }
    for (const auto &[Start, Pages] : UnmappedPages_) {
      ApplyUnmap(Start, Pages);
    }
    Pml5_ = NewPageTable();
    // Only the low 2^48 bytes hold memory here; the other entries alias them.
    for (uint64_t Index = 0; Index < 512; ++Index) {
      Pml5_[Index] = Link(Pml4_);
    }
  }
  const uint64_t *Root = PagingLevels_ == 5 ? Pml5_ : Pml4_;
  return {PagingEnabled_, PagingLevels_, reinterpret_cast<uint64_t>(Root)};
}
