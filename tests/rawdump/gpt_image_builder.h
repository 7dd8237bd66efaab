// Builds GPT disk images (bytes) for the host tool's tests: protective MBR, primary
// and backup tables. The fake firmware's GptBuilder writes onto a fake disk instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/guid.h"

class GptImageBuilder {
 public:
  GptImageBuilder(uint32_t BlockSize, uint64_t Blocks) : BlockSize_(BlockSize), Blocks_(Blocks) {}
  // Partitions take entries 1, 2, ... in the order added; Contents are put at FirstLba.
  GptImageBuilder &Partition(const EFI_GUID &Type, uint64_t FirstLba, uint64_t LastLba,
                             std::vector<uint8_t> Contents = {});
  std::vector<uint8_t> Build() const;

 private:
  struct Entry {
    EFI_GUID Type;
    uint64_t FirstLba;
    uint64_t LastLba;
    std::vector<uint8_t> Contents;
  };
  uint32_t BlockSize_;
  uint64_t Blocks_;
  std::vector<Entry> Entries_;
};

constexpr EFI_GUID LinuxFilesystemTypeGuid = {
    0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
