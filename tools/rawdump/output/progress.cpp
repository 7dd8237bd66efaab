#include "tools/rawdump/output/progress.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

Progress::Progress(std::ostream *Terminal, std::string Label, uint64_t Total)
    : Terminal_(Terminal), Label_(std::move(Label)), Total_(Total) {}

Progress::~Progress() {
  if (!Terminal_ || !Drawn_) {
    return;
  }
  // The last line is a courtesy: a terminal that fails it must not turn the
  // end of the work into std::terminate.
  try {
    if (DrawnDone_ != Done_) {
      Draw();
    }
    *Terminal_ << '\n' << std::flush;
  } catch (...) {
  }
}

void Progress::Advance(uint64_t Bytes) {
  Done_ += Bytes;
  if (!Terminal_) {
    return;
  }
  const auto Now = std::chrono::steady_clock::now();
  if (!Drawn_ || Now - LastDraw_ >= std::chrono::milliseconds(200)) {
    LastDraw_ = Now;
    Draw();
  }
}

void Progress::Draw() {
  constexpr double MiB = 1024.0 * 1024.0;
  const unsigned Percent = Total_ == 0 ? 100 : static_cast<unsigned>(Done_ * 100.0 / Total_);
  fmt::print(*Terminal_, "\rrawdump: {}: {:.1f} of {:.1f} MiB ({}%)", Label_, Done_ / MiB,
             Total_ / MiB, Percent);
  *Terminal_ << std::flush;
  Drawn_ = true;
  DrawnDone_ = Done_;
}
