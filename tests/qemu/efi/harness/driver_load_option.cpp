/*
 * Builds a load option in one zeroed buffer, as head, description and three device-path nodes, and
 * stores it as a firmware variable. The sizes are summed first and the same sizes then move the
 * cursor, so a change to the layout has to be made in both places.
 */
#include "tests/qemu/efi/harness/driver_load_option.h"

#include "platform/firmware_services.h"
#include "platform/pool_buffer.h"
#include "uefi/load_option.h"

namespace {

constexpr UINT32 LoadOptionVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Counts the terminator as well: u"ab" gives 6.
UINTN StringBytes(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != u'\0') {
    ++Length;
  }
  return (Length + 1) * sizeof(CHAR16);
}

VOID SetNodeHeader(UINT8 *Node, UINT8 Type, UINT8 SubType, UINTN Length) {
  Node[0] = Type;
  Node[1] = SubType;
  // Low byte first, the order NodeLength reads: 0x012A is stored as 2A 01.
  Node[2] = static_cast<UINT8>(Length & 0xFF);
  Node[3] = static_cast<UINT8>(Length >> 8);
}

}  // namespace

EFI_STATUS SetDriverLoadOption(UINT16 Number, const HARDDRIVE_DEVICE_PATH *Esp,
                               const CHAR16 *Description, const CHAR16 *Path) {
  // The short form: hard-drive node, file-path node, end node.
  const UINTN DescriptionBytes = StringBytes(Description);
  const UINTN FileNodeBytes = sizeof(EFI_DEVICE_PATH_PROTOCOL) + StringBytes(Path);
  const UINTN PathListBytes =
      sizeof(HARDDRIVE_DEVICE_PATH) + FileNodeBytes + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  const UINTN OptionBytes = sizeof(EFI_LOAD_OPTION_HEAD) + DescriptionBytes + PathListBytes;

  PoolBuffer Option(AllocateZeroedBuffer(OptionBytes));
  if (Option.IsNull()) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Cursor = Option.As();
  // The head counts only the three nodes, not itself or the description, and in 16 bits, so Path
  // must be short enough for them to fit in 65535 bytes.
  EFI_LOAD_OPTION_HEAD Head = {LOAD_OPTION_ACTIVE, static_cast<UINT16>(PathListBytes)};
  CopyMemory(Cursor, &Head, sizeof(Head));
  Cursor += sizeof(Head);
  CopyMemory(Cursor, Description, DescriptionBytes);
  Cursor += DescriptionBytes;
  CopyMemory(Cursor, Esp, sizeof(HARDDRIVE_DEVICE_PATH));
  // The source node may be longer than the structure, so its copied header is rewritten to match
  // the bytes really copied.
  SetNodeHeader(Cursor, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH));
  Cursor += sizeof(HARDDRIVE_DEVICE_PATH);
  SetNodeHeader(Cursor, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FileNodeBytes);
  CopyMemory(Cursor + sizeof(EFI_DEVICE_PATH_PROTOCOL), Path,
             FileNodeBytes - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  Cursor += FileNodeBytes;
  SetNodeHeader(Cursor, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                sizeof(EFI_DEVICE_PATH_PROTOCOL));

  CHAR16 Name[] = u"Driver0000";
  // Only the last digit is replaced: 1 gives Driver0001, and a Number above 9 would not give a
  // decimal digit.
  Name[9] = static_cast<CHAR16>(u'0' + Number);
  return RuntimeServices->SetVariable(Name, &EFI_GLOBAL_VARIABLE, LoadOptionVariableAttributes,
                                      OptionBytes, Option.As());
}
