#include "tools/rawdump/output/interrupt_cleanup.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace {

char Pending[PATH_MAX];
volatile sig_atomic_t Armed = 0;

// Only async-signal-safe calls: the tool then dies of the signal as it would have.
void OnInterrupt(int Signal) {
  if (Armed != 0) {
    ::unlink(Pending);
  }
  ::signal(Signal, SIG_DFL);
  ::raise(Signal);
}

bool InstallHandlers() {
  for (int Signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction Old {};
    if (::sigaction(Signal, nullptr, &Old) == 0 && Old.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction Handler {};
    Handler.sa_handler = OnInterrupt;
    sigemptyset(&Handler.sa_mask);
    ::sigaction(Signal, &Handler, nullptr);
  }
  return true;
}

}  // namespace

InterruptsHeld::InterruptsHeld() {
  sigset_t Interrupts;
  sigemptyset(&Interrupts);
  for (int Signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&Interrupts, Signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &Interrupts, &Previous_);
}

// An interrupt that came meanwhile is delivered here, to handlers that see the new state.
InterruptsHeld::~InterruptsHeld() { ::pthread_sigmask(SIG_SETMASK, &Previous_, nullptr); }

void RemoveOnInterrupt(const char *Path) {
  static const bool Installed = InstallHandlers();
  static_cast<void>(Installed);
  Armed = 0;
  if (Path != nullptr && std::strlen(Path) < sizeof(Pending)) {
    std::strcpy(Pending, Path);
    Armed = 1;
  }
}
