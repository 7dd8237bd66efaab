// The temporary an output is being written to, removed when an interrupt
// (Ctrl-C, a kill, a hang-up) ends the tool, so that no half-written image of
// many gigabytes is left hidden beside the file it was to replace.
#pragma once

#include <signal.h>

// Path is the one temporary to remove, or null for none. A signal that the
// tool was started with ignored stays ignored.
void RemoveOnInterrupt(const char *Path);

// Holds the interrupts back for its lifetime: a temporary is made and armed,
// or removed and disarmed, as one step that no interrupt falls between.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld &) = delete;
  InterruptsHeld &operator=(const InterruptsHeld &) = delete;

 private:
  sigset_t Previous_;
};
