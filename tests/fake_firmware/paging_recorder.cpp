// The host build's page tables: those of the active fake firmware.
#include "platform/paging.h"
#include "tests/fake_firmware/fake_firmware.h"

PagingState ReadPagingState() {
  const FakeFirmware::PagingTables Tables = FakeFirmware::Active().BuildPagingTables();
  return {Tables.Enabled, Tables.Levels, Tables.Root, 0x000FFFFFFFFFF000ULL};
}
