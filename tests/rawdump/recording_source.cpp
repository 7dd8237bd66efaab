#include "tests/rawdump/recording_source.h"

#include <algorithm>
#include <stdexcept>

void RecordingSource::Read(uint64_t Offset, std::span<uint8_t> Out) const {
  Reads_.push_back({Offset, Out.size()});
  Inner_.Read(Offset, Out);
}

void RecordingSource::Write(uint64_t, std::span<const uint8_t>) {
  throw std::logic_error("a recorded input is never written");
}

std::optional<DataExtent> RecordingSource::NextData(uint64_t Offset) const {
  return Mode_ == Holes::Told ? Inner_.NextData(Offset) : std::nullopt;
}

uint64_t RecordingSource::BytesReadIn(uint64_t Offset, uint64_t Length) const {
  const uint64_t End = Length > UINT64_MAX - Offset ? UINT64_MAX : Offset + Length;
  uint64_t Total = 0;
  for (const Stretch &Read : Reads_) {
    const uint64_t From = std::max(Read.Offset, Offset),
                   To = std::min(Read.Offset + Read.Length, End);
    Total += To > From ? To - From : 0;
  }
  return Total;
}
