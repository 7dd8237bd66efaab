// Writes a GPT onto a fake disk from a readable description. The defaults
// make a table that firmware accepts; every header field the search reads can
// be set to anything, to build the corrupt disks a hostile machine may hold.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "tests/fake_firmware/fake_disk.h"
#include "tests/fake_firmware/gpt_disk.h"
#include "uefi/gpt.h"

class GptBuilder {
 public:
  explicit GptBuilder(uint32_t BlockSize = 512, uint64_t BlockCount = 4096);

  // The next entry of the array (index 0 first). Entries may lie beyond
  // EntryCount: written to disk, but outside the array the header describes.
  GptBuilder &Add(const EFI_GUID &Type, const EFI_GUID &Unique, uint64_t FirstLba,
                  uint64_t LastLba);
  // Header fields as they will stand on disk. CRCs are computed over whatever
  // the fields say (the array's only while it is at most 16 MiB).
  GptBuilder &Signature(std::string_view EightBytes);
  GptBuilder &EntryLba(uint64_t Lba);
  GptBuilder &EntryCount(uint32_t Count);
  GptBuilder &EntrySize(uint32_t Size);

  // A disk of BlockCount blocks with the table written on it.
  std::unique_ptr<FakeDisk> Build() const;
  // Header at LBA 1, then each entry at its stride in the array: only its
  // first EntrySize bytes when the stride is shorter than an entry. Tables
  // that fit also get a protective MBR and a backup header and array.
  void WriteTo(FakeDisk &Disk) const;

  const std::vector<GptPartitionEntry> &Entries() const { return Entries_; }
  uint32_t BlockSize() const { return BlockSize_; }

 private:
  std::vector<uint8_t> EntryBytes(const GptPartitionEntry &Entry) const;
  std::vector<uint8_t> ArrayBytes() const;
  void WriteHeader(FakeDisk &Disk, EFI_PARTITION_TABLE_HEADER Header) const;

  uint32_t BlockSize_;
  uint64_t BlockCount_;
  char Signature_[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
  uint64_t EntryLba_ = 2;
  uint32_t EntryCount_ = 128;
  uint32_t EntrySize_ = 128;
  std::vector<GptPartitionEntry> Entries_;
};
