// An independent model of the dump partition search: from the handles the
// firmware holds and the bytes of their disks alone, which handle must win,
// or which status must come back.
#pragma once

#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

struct SearchVerdict {
  EFI_STATUS Status = EFI_NOT_FOUND;
  EFI_HANDLE Winner = nullptr;  // for EFI_SUCCESS
  // Every handle that a dump entry names on its own disk: the only handles
  // a search may return, whatever faults it meets on the way.
  std::vector<EFI_HANDLE> Acceptable;
};

// Asks the firmware about its handles, so call it before any fault is armed.
// PoolLimit: the largest pool request the firmware grants. FailingRead: the
// ReadDisk call, counted from 1 over the whole search, that fails (after its
// transfer), or 0 for none.
SearchVerdict ExpectedSearch(FakeFirmware &Firmware, UINTN PoolLimit, unsigned FailingRead = 0);
