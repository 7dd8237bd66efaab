// A machine kept through its resets gets one command for all of its boots:
// steps separated by ';', the harness carrying out the next one each time it
// runs. Which step is next is kept in a variable of the harness's own,
// together with a hash of the command, so another command starts afresh.
#pragma once

#include "uefi/base_types.h"

// Copies the step for this run into Step (at most Capacity - 1 bytes,
// NUL-terminated) and records that it was taken. A command of one step is
// that step on every run. False when every step has been taken.
bool TakeNextStep(const CHAR8 *Command, CHAR8 *Step, UINTN Capacity);
