#include "tools/rawdump/fleet/pstore_logs.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <regex>
#include <tuple>

#include "tools/rawdump/fleet/kernel_log.h"
#include "tools/rawdump/fleet/untrusted_file.h"

namespace {

// efivarfs puts the variable's attributes before its data.
constexpr size_t AttributeBytes = 4;
// A variable efi-pstore writes is at most its buffer, 1 KiB to a few.
constexpr uint64_t VariableMaxBytes = uint64_t{64} << 10;
// Before 2000 or with too many digits: not a time efi-pstore wrote.
constexpr uint64_t EarliestTime = 946684800;
constexpr uint64_t LatestTime = 32503680000;

std::optional<std::chrono::system_clock::time_point> TimeOf(uint64_t Seconds) {
  if (Seconds < EarliestTime || Seconds > LatestTime) {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(std::chrono::seconds(Seconds));
}

std::optional<uint64_t> Number(const std::string &Digits) {
  if (Digits.empty() || Digits.size() > 19 ||
      Digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(Digits);
}

// efi-pstore's record id is (time * 100 + part) * 1000 + count.
std::optional<std::chrono::system_clock::time_point> TimeOfEfiId(const std::string &Id) {
  const auto Value = Number(Id);
  return Value ? TimeOf(*Value / 100000) : std::nullopt;
}

std::string ReasonOf(const std::string &Log) {
  static const std::regex Header(R"(([A-Za-z]+)#[0-9]+ Part[0-9]+)");
  size_t Start = 0;
  while (Start < Log.size()) {
    const size_t End = std::min(Log.find('\n', Start), Log.size());
    const std::string Line = Log.substr(Start, End - Start);
    std::smatch Match;
    if (std::regex_match(Line, Match, Header)) {
      return Match[1].str();
    }
    Start = End + 1;
  }
  return {};
}

std::optional<std::string> Inflated(std::string_view Deflated, std::string &Refusal) {
  z_stream Stream{};
  // efi-pstore deflates without zlib's header (negative window bits).
  if (inflateInit2(&Stream, -MAX_WBITS) != Z_OK) {
    Refusal = "zlib cannot inflate";
    return std::nullopt;
  }
  std::string Out(PstoreLogMaxBytes, '\0');
  Stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(Deflated.data()));
  Stream.avail_in = static_cast<uInt>(Deflated.size());
  Stream.next_out = reinterpret_cast<Bytef *>(Out.data());
  Stream.avail_out = static_cast<uInt>(Out.size());
  const int Status = inflate(&Stream, Z_FINISH);
  const size_t Made = Stream.total_out;
  inflateEnd(&Stream);
  if (Status != Z_STREAM_END) {
    Refusal = fmt::format("its compressed log does not inflate (zlib status {})", Status);
    return std::nullopt;
  }
  Out.resize(Made);
  return Out;
}

void AddRecord(std::vector<PstoreRecord> &Records, PstoreRecord Record) {
  Record.Reason = ReasonOf(Record.Log);
  Record.Key = PstoreKey(Record.Log);
  Records.push_back(std::move(Record));
}

void ReadArchiveFolder(const UntrustedFolder &Folder, const std::string &Path,
                       const std::string &Id, int Depth, std::vector<PstoreRecord> &Records,
                       std::vector<PassedOver> &PassedOver) {
  bool HasLog = false;
  std::vector<std::string> Below;
  std::optional<std::chrono::system_clock::time_point> CrashedAt;
  Folder.List([&](const std::string &Name, UntrustedFolder::Kind Kind) {
    if (Name == "dmesg.txt") {
      HasLog = true;
    } else if (Kind == UntrustedFolder::Kind::Folder && Depth < 1 && !Name.starts_with('.')) {
      Below.push_back(Name);
    } else if (Name.starts_with("dmesg-efi-") && !CrashedAt) {
      CrashedAt = TimeOfEfiId(Name.substr(10));
    }
  });
  if (HasLog) {
    const UntrustedRead Log = ReadUntrustedFile(Folder.Fd(), "dmesg.txt", PstoreLogMaxBytes);
    if (!Log.Bytes) {
      PassedOver.push_back({Path + "/dmesg.txt", Log.Refusal});
    } else {
      AddRecord(Records, {.Source = "systemd-pstore " + Id,
                          .Log = *Log.Bytes,
                          .CrashedAt = CrashedAt ? CrashedAt : TimeOfEfiId(Id)});
    }
  }
  std::sort(Below.begin(), Below.end());
  for (const std::string &Name : Below) {
    const UntrustedFolder Inner(Folder.Fd(), Name);
    if (Inner.Fd() >= 0) {
      ReadArchiveFolder(Inner, fmt::format("{}/{}", Path, Name), fmt::format("{}/{}", Id, Name),
                        Depth + 1, Records, PassedOver);
    }
  }
}

}  // namespace

std::string PstoreKey(const std::string &Log) {
  uLong Crc = crc32(0, nullptr, 0);
  size_t Count = 0;
  for (const KernelLogLine &Line : KernelLogLines(Log)) {
    const std::string Normal = Line.Uptime + " " + Line.Text + "\n";
    Crc = crc32(Crc, reinterpret_cast<const Bytef *>(Normal.data()),
                static_cast<uInt>(Normal.size()));
    ++Count;
  }
  return fmt::format("crc32 {:08x} of {} lines", Crc, Count);
}

std::vector<PstoreRecord> ReadSystemdPstore(const std::string &Archive,
                                            std::vector<PassedOver> &PassedOver) {
  std::vector<PstoreRecord> Records;
  const UntrustedFolder Top(Archive);
  if (Top.Fd() < 0) {
    return Records;  // no archive: systemd-pstore kept nothing
  }
  std::vector<std::string> Names;
  Top.List([&Names](const std::string &Name, UntrustedFolder::Kind Kind) {
    if (Kind == UntrustedFolder::Kind::Folder && !Name.starts_with('.')) {
      Names.push_back(Name);
    }
  });
  std::sort(Names.begin(), Names.end());
  for (const std::string &Name : Names) {
    const UntrustedFolder Folder(Top.Fd(), Name);
    if (Folder.Fd() < 0) {
      PassedOver.push_back({fmt::format("{}/{}", Archive, Name), Folder.Refusal()});
    } else {
      ReadArchiveFolder(Folder, fmt::format("{}/{}", Archive, Name), Name, 0, Records, PassedOver);
    }
  }
  return Records;
}

std::vector<PstoreRecord> ReadEfiPstoreVariables(const std::string &Efivars,
                                                 std::vector<PassedOver> &PassedOver) {
  // dump-type0-<part>-<count>-<time>-<C|D>-GUID; kernels before 5.x left out
  // the C|D, older ones the count as well.
  static const std::regex Name(
      fmt::format("dump-type0-([0-9]+)-(?:([0-9]+)-)?([0-9]+)(?:-([CD]))?-{}", LinuxCrashGuidText));
  struct Part {
    uint64_t Number;
    std::string Name;
    bool Compressed;
  };
  std::map<std::tuple<uint64_t, std::string>, std::vector<Part>> Parts;
  const UntrustedFolder Folder(Efivars);
  if (Folder.Fd() < 0) {
    return {};
  }
  Folder.List([&](const std::string &File, UntrustedFolder::Kind Kind) {
    std::smatch Match;
    if (Kind != UntrustedFolder::Kind::File || !std::regex_match(File, Match, Name)) {
      return;
    }
    const auto PartNumber = Number(Match[1].str());
    const auto Time = Number(Match[3].str());
    if (PartNumber && Time) {
      Parts[{*Time, Match[2].str()}].push_back({*PartNumber, File, Match[4].str() == "C"});
    }
  });
  std::vector<PstoreRecord> Records;
  for (auto &[Record, Pieces] : Parts) {
    // Part 1 is the log's end: the highest part comes first.
    std::sort(Pieces.begin(), Pieces.end(),
              [](const Part &Left, const Part &Right) { return Left.Number > Right.Number; });
    std::string Log;
    std::string Refusal;
    for (const Part &Piece : Pieces) {
      const UntrustedRead Bytes = ReadUntrustedFile(Folder.Fd(), Piece.Name, VariableMaxBytes);
      if (!Bytes.Bytes || Bytes.Bytes->size() < AttributeBytes) {
        Refusal = Bytes.Bytes ? "shorter than its attributes" : Bytes.Refusal;
      } else {
        const std::string_view Data = std::string_view(*Bytes.Bytes).substr(AttributeBytes);
        std::optional<std::string> Text =
            Piece.Compressed ? Inflated(Data, Refusal) : std::optional<std::string>(Data);
        if (Text && Log.size() + Text->size() <= PstoreLogMaxBytes) {
          Log += *Text;
          if (!Log.ends_with('\n')) {
            Log += '\n';
          }
          continue;
        }
        if (Text) {
          Refusal = fmt::format("its parts hold more than {} bytes", PstoreLogMaxBytes);
        }
      }
      PassedOver.push_back({Efivars + "/" + Piece.Name, Refusal});
      break;
    }
    if (Refusal.empty()) {
      AddRecord(Records,
                {.Source = fmt::format("efi variables dump-type0-*-{}{}{}", std::get<1>(Record),
                                       std::get<1>(Record).empty() ? "" : "-", std::get<0>(Record)),
                 .Log = std::move(Log),
                 .CrashedAt = TimeOf(std::get<0>(Record))});
    }
  }
  return Records;
}
