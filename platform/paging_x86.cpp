#include "platform/paging.h"

namespace {

UINT64 ReadCr0() {
  UINT64 Value;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(Value));
  return Value;
}
UINT64 ReadCr3() {
  UINT64 Value;
  __asm__ __volatile__("mov %%cr3, %0" : "=r"(Value));
  return Value;
}
UINT64 ReadCr4() {
  UINT64 Value;
  __asm__ __volatile__("mov %%cr4, %0" : "=r"(Value));
  return Value;
}

struct CpuidResult {
  UINT32 Eax, Ebx, Ecx, Edx;
};
CpuidResult Cpuid(UINT32 Leaf) {
  CpuidResult R;
  __asm__ __volatile__("cpuid"
                       : "=a"(R.Eax), "=b"(R.Ebx), "=c"(R.Ecx), "=d"(R.Edx)
                       : "a"(Leaf), "c"(0));
  return R;
}

constexpr UINT64 Cr0Paging = 1ULL << 31;
constexpr UINT64 Cr4La57 = 1ULL << 12;
constexpr UINT64 PageFrameBits = ~0xFFFULL;

}  // namespace

PagingState ReadPagingState() {
  PagingState State = {};
  State.Enabled = (ReadCr0() & Cr0Paging) != 0;
  State.Levels = (ReadCr4() & Cr4La57) != 0 ? 5 : 4;
  // Physical address bits, 36 when the processor does not say.
  UINT32 AddressBits = 36;
  const UINT32 MaxExtended = Cpuid(0x80000000).Eax;
  if (MaxExtended >= 0x80000008) {
    AddressBits = Cpuid(0x80000008).Eax & 0xFF;
  }
  if (AddressBits > 52) {
    AddressBits = 52;
  }
  UINT64 Mask = ((1ULL << AddressBits) - 1) & PageFrameBits;
  // An SEV guest's tables carry the encryption bit in their addresses.
  if (MaxExtended >= 0x8000001F) {
    const CpuidResult Sev = Cpuid(0x8000001F);
    if ((Sev.Eax & 0x2) != 0) {
      Mask &= ~(1ULL << (Sev.Ebx & 0x3F));
    }
  }
  State.TableAddressMask = Mask;
  State.Root = ReadCr3() & Mask;
  return State;
}
