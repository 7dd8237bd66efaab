#include "tools/rawdump/report/json_report.h"

#include <fmt/format.h>

namespace {

// The replace handler matters because dump's default, strict, throws on text that is not UTF-8.
// The -1 keeps a value on one line, whatever it nests.
std::string Dump(const nlohmann::ordered_json &Value) {
  return Value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string HexText(uint64_t Value) { return fmt::format("{:#x}", Value); }

JsonObjectWriter::JsonObjectWriter(std::ostream &Out) : Out_(Out) { Out_ << '{'; }

void JsonObjectWriter::Key(std::string_view Name) {
  // The comma goes before a member, not after it, as the writer can't know which one is last. The
  // name goes through Dump to be quoted and escaped.
  Out_ << (FirstMember_ ? "\n  " : ",\n  ") << Dump(std::string(Name)) << ": ";
  FirstMember_ = false;
}

void JsonObjectWriter::Member(std::string_view Name, const nlohmann::ordered_json &Value) {
  Key(Name);
  Out_ << Dump(Value);
}

void JsonObjectWriter::BeginArray(std::string_view Name) {
  Key(Name);
  Out_ << '[';
  // One flag serves the array now open, so arrays written this way can't nest; a nested one has to
  // be passed whole to Element.
  FirstElement_ = true;
}

void JsonObjectWriter::Element(const nlohmann::ordered_json &Value) {
  Out_ << (FirstElement_ ? "\n    " : ",\n    ") << Dump(Value);
  FirstElement_ = false;
}

// With no elements the bracket closes on the same line, giving [].
void JsonObjectWriter::EndArray() { Out_ << (FirstElement_ ? "]" : "\n  ]"); }

void JsonObjectWriter::Close() { Out_ << "\n}\n"; }

void WriteInputMembers(JsonObjectWriter &Writer, const std::string &ImagePath,
                       const DumpLocation *Location) {
  Writer.Member("Image", ImagePath);
  if (Location && Location->Partition) {
    const GptPartition &Partition = *Location->Partition;
    Writer.Member("Partition", {{"Number", Partition.Number},
                                {"BlockSize", Partition.BlockSize},
                                {"FirstLba", Partition.FirstLba},
                                {"LastLba", Partition.LastLba}});
  } else {
    Writer.Member("Partition", nullptr);
  }
  // Without a location these two members are left out, while Partition is still written, as null.
  if (Location) {
    Writer.Member("DiskOffset", HexText(Location->Image.Start()));
    Writer.Member("Notices", Location->Notices);
  }
}

void WriteValidity(JsonObjectWriter &Writer, const DumpImage &Image, const DumpLocation &Location) {
  Writer.Member("Valid", Image.Valid());
  if (const auto &Problem = Image.Problem) {
    // Offset counts from the image's start and DiskOffset from the input's: an image at 0x100000
    // with a problem at 0x2000 gives 0x102000.
    Writer.Member("Problem", {{"Message", WherePrefix(Location) + Problem->Message},
                              {"NoDump", Problem->NoDump},
                              {"Offset", HexText(Problem->Offset)},
                              {"DiskOffset", HexText(Location.Image.Start() + Problem->Offset)}});
  }
}

void WriteFailure(JsonObjectWriter &Writer, std::string_view Message) {
  Writer.Member("Valid", false);
  Writer.Member("Problem", {{"Message", Message}, {"NoDump", false}});
}

nlohmann::ordered_json HeaderJson(const DumpImage &Image) {
  if (!Image.Header) {
    return nullptr;
  }
  const DumpHeader &Header = *Image.Header;
  // A braced list of pairs that start with a string becomes an object, and ordered_json keeps the
  // fields in this order.
  return {{"Signature", "Raw_Dmp!"},
          {"Version", Header.Version},
          {"Flags", Header.Flags},
          {"OsData", HexText(Header.OsData)},
          {"Reserved1", HexText(Header.Reserved1)},
          {"Mode", Header.Mode},
          {"DumpSize", HexText(Header.DumpSize)},
          {"Reserved2", HexText(Header.Reserved2)},
          {"SectionCount", Header.SectionCount}};
}
