// A one-line meter for long copies, redrawn at most a few times a second on
// a terminal; without one it stays silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

class Progress {
 public:
  // Terminal is null when progress is not to be shown.
  Progress(std::ostream *Terminal, std::string Label, uint64_t Total);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void Advance(uint64_t Bytes);

 private:
  void Draw();

  std::ostream *Terminal_;
  std::string Label_;
  uint64_t Total_;
  uint64_t Done_ = 0;
  std::chrono::steady_clock::time_point LastDraw_{};
  bool Drawn_ = false;
  uint64_t DrawnDone_ = 0;
};
