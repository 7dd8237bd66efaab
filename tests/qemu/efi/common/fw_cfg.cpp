#include "tests/qemu/efi/common/fw_cfg.h"

namespace {

// The x86 I/O-port interface: a 16-bit selector and a byte-wide data port.
constexpr UINT16 FwCfgSelectorPort = 0x510;
constexpr UINT16 FwCfgDataPort = 0x511;
constexpr UINT16 FwCfgFileDirectory = 0x19;
constexpr UINTN FwCfgFileNameSize = 56;

VOID Select(UINT16 Key) {
  __asm__ __volatile__("outw %0, %1" : : "a"(Key), "Nd"(FwCfgSelectorPort));
}

UINT8 ReadByte() {
  UINT8 Value;
  __asm__ __volatile__("inb %1, %0" : "=a"(Value) : "Nd"(FwCfgDataPort));
  return Value;
}

// Directory fields are big-endian.
UINT32 ReadBigEndian(int Bytes) {
  UINT32 Value = 0;
  for (int Index = 0; Index < Bytes; ++Index) {
    Value = (Value << 8) | ReadByte();
  }
  return Value;
}

bool NamesEqual(const CHAR8 *Wanted, const CHAR8 (&Entry)[FwCfgFileNameSize]) {
  for (UINTN Index = 0; Index < FwCfgFileNameSize; ++Index) {
    if (Wanted[Index] != Entry[Index]) {
      return false;
    }
    if (Wanted[Index] == '\0') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool ReadFwCfgFile(const CHAR8 *Name, CHAR8 *Buffer, UINTN Capacity) {
  Select(FwCfgFileDirectory);
  const UINT32 Count = ReadBigEndian(4);
  for (UINT32 File = 0; File < Count; ++File) {
    const UINT32 Size = ReadBigEndian(4);
    const UINT16 Key = static_cast<UINT16>(ReadBigEndian(2));
    ReadBigEndian(2);
    CHAR8 EntryName[FwCfgFileNameSize];
    for (UINTN Index = 0; Index < FwCfgFileNameSize; ++Index) {
      EntryName[Index] = static_cast<CHAR8>(ReadByte());
    }
    if (!NamesEqual(Name, EntryName)) {
      continue;
    }
    Select(Key);
    UINTN Length = 0;
    for (; Length < Size && Length + 1 < Capacity; ++Length) {
      Buffer[Length] = static_cast<CHAR8>(ReadByte());
    }
    Buffer[Length] = '\0';
    return true;
  }
  return false;
}
