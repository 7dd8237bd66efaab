// The JSON that info and verify print for scripts. 64-bit values (addresses,
// sizes, offsets, OsData) are "0x..." strings, as jq and JavaScript keep only
// 53 bits of a number; counts that always fit stay numbers. The object is
// written member by member, so a table of millions of sections is never
// held in memory. Strings that are not UTF-8 (a file name may be anything)
// have their stray bytes replaced, never refused.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "tools/rawdump/image/dump_image.h"
#include "tools/rawdump/image/dump_location.h"

std::string HexText(uint64_t Value);

class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::ostream &Out);
  void Member(std::string_view Name, const nlohmann::ordered_json &Value);
  // An array member whose elements follow, one a line, until EndArray.
  void BeginArray(std::string_view Name);
  void Element(const nlohmann::ordered_json &Value);
  void EndArray();
  void Close();

 private:
  void Key(std::string_view Name);

  std::ostream &Out_;
  bool FirstMember_ = true;
  bool FirstElement_ = true;
};

// "Image", "Partition", "DiskOffset" (where the image starts in the input)
// and "Notices" (what was said on stderr about where it was found): what was read. Location is null
// when the input could not be read that far.
void WriteInputMembers(JsonObjectWriter &Writer, const std::string &ImagePath,
                       const DumpLocation *Location);

// "Valid" and, unless valid, "Problem": {"Message" (as stderr says it),
// "NoDump", and "Offset" and "DiskOffset" when the problem lies in the image}.
void WriteValidity(JsonObjectWriter &Writer, const DumpImage &Image, const DumpLocation &Location);
void WriteFailure(JsonObjectWriter &Writer, std::string_view Message);

// The header's fields, or null when the input holds none.
nlohmann::ordered_json HeaderJson(const DumpImage &Image);
