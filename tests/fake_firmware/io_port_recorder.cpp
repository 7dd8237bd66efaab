// The host build's port write: recorded by the active fake firmware.
#include "platform/io_port.h"
#include "tests/fake_firmware/fake_firmware.h"

VOID IoWrite8(UINT16 Port, UINT8 Value) { FakeFirmware::Active().RecordPortWrite(Port, Value); }
