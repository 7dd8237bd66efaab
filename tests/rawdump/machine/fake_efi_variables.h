// The machine commands' EFI variables for tests: a store in memory that can
// be made unreadable, unwritable or to fail one write, and a machine that
// has none at all.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/machine/efi_variables.h"

class MemoryVariables : public EfiVariables {
 public:
  std::map<std::string, std::vector<uint8_t>> Values;
  std::optional<std::string> NotReadable, NotWritable;
  std::string FailingWrite;

  std::optional<std::string> Unreadable() const override { return NotReadable; }
  std::optional<std::string> Unwritable() const override { return NotWritable; }
  std::optional<std::vector<uint8_t>> Read(const std::string &Name) const override {
    auto Found = Values.find(Name);
    if (Found == Values.end()) {
      return std::nullopt;
    }
    return Found->second;
  }
  void Write(const std::string &Name, std::span<const uint8_t> Bytes) override {
    if (Name == FailingWrite) {
      throw RawdumpError("cannot write " + Name + ": No space left on device");
    }
    Values[Name].assign(Bytes.begin(), Bytes.end());
  }
  bool Delete(const std::string &Name) override { return Values.erase(Name) != 0; }
};

class NoVariables : public EfiVariables {
 public:
  std::optional<std::string> Unreadable() const override { return "none here"; }
  std::optional<std::string> Unwritable() const override { return "none here"; }
  std::optional<std::vector<uint8_t>> Read(const std::string &) const override {
    return std::nullopt;
  }
  void Write(const std::string &, std::span<const uint8_t>) override {}
  bool Delete(const std::string &) override { return false; }
};
