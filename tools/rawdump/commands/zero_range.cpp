/*
 * Zeroes a stretch through the block device if it can, else by plain writes, and syncs either way
 * before it returns.
 */
#include "tools/rawdump/commands/zero_range.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <vector>

namespace {

constexpr uint64_t ZeroChunk = 1 << 20;

// The kernel takes whole logical blocks: the stretch of a dump partition is.
bool ZeroOnDevice(const ByteSource &Input, uint64_t Offset, uint64_t Length) {
  const auto Block = Input.BlockSize();
  if (!Block || Input.Descriptor() < 0 || Offset % *Block != 0 || Length % *Block != 0) {
    return false;
  }
  uint64_t Range[2] = {Offset, Length};
  // A failure here is not an error: the caller then writes the whole stretch itself.
  return ::ioctl(Input.Descriptor(), BLKZEROOUT, Range) == 0;
}

}  // namespace

std::string ZeroRange(ByteSource &Input, uint64_t Offset, uint64_t Length) {
  std::string How = "by the device (BLKZEROOUT)";
  if (!ZeroOnDevice(Input, Offset, Length)) {
    How = "by writing zeros";
    // One buffer serves every step: 0x280000 bytes go out as two steps of 0x100000 and one of
    // 0x80000.
    const std::vector<uint8_t> Zeros(std::min(Length, ZeroChunk));
    for (uint64_t Done = 0; Done < Length;) {
      const uint64_t Step = std::min<uint64_t>(Length - Done, Zeros.size());
      Input.Write(Offset + Done, std::span(Zeros).first(Step));
      Done += Step;
    }
  }
  Input.Sync();
  return How;
}
