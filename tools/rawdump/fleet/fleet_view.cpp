#include "tools/rawdump/fleet/fleet_view.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_map>

#include "tools/rawdump/common/exit_code.h"
#include "tools/rawdump/fleet/untrusted_file.h"

namespace {

// A host or release list longer than this is cut in the text listing (JSON has them all).
constexpr size_t ListedAtMost = 6;

void Walk(const UntrustedFolder &Folder, const std::string &Path, int Depth, CrashTree &Tree) {
  std::vector<std::string> Below;
  bool HasRecord = false;
  const bool Listed = Folder.List([&](const std::string &Name, UntrustedFolder::Kind Kind) {
    if (Name.starts_with('.')) {
      return;  // collect's unfinished folders, and whatever hides
    }
    if (Name == CrashRecordFile) {
      HasRecord = true;
    } else if (Kind == UntrustedFolder::Kind::Folder && Depth < CrashTreeDepth) {
      Below.push_back(Name);
    }
  });
  if (!Listed) {
    Tree.PassedOver.push_back({Path, "cannot be listed"});
    return;
  }
  if (HasRecord) {
    const std::string File = Path + "/" + CrashRecordFile;
    const UntrustedRead Read = ReadUntrustedFile(Folder.Fd(), CrashRecordFile, CrashRecordMaxBytes);
    std::optional<CrashSummary> Summary;
    if (Read.Bytes) {
      Summary = ReadCrashSummary(*Read.Bytes);
    }
    if (Summary) {
      Tree.Records.push_back({Path, std::move(*Summary)});
    } else {
      Tree.PassedOver.push_back({File, Read.Bytes ? "not a JSON object" : Read.Refusal});
    }
  }
  std::sort(Below.begin(), Below.end());
  for (const std::string &Name : Below) {
    const UntrustedFolder Inner(Folder.Fd(), Name);
    if (Inner.Fd() < 0) {
      Tree.PassedOver.push_back({fmt::format("{}/{}", Path, Name), Inner.Refusal()});
    } else {
      Walk(Inner, fmt::format("{}/{}", Path, Name), Depth + 1, Tree);
    }
  }
}

std::string Counted(const std::map<std::string, size_t> &Counts) {
  std::vector<std::pair<std::string, size_t>> Sorted(Counts.begin(), Counts.end());
  std::stable_sort(Sorted.begin(), Sorted.end(),
                   [](const auto &Left, const auto &Right) { return Left.second > Right.second; });
  std::vector<std::string> Listed;
  for (size_t Index = 0; Index < Sorted.size() && Index < ListedAtMost; ++Index) {
    const std::string Name =
        Sorted[Index].first.empty() ? "(unknown)" : Printable(Sorted[Index].first);
    Listed.push_back(fmt::format("{} ({})", Name, Sorted[Index].second));
  }
  if (Sorted.size() > ListedAtMost) {
    Listed.push_back(fmt::format("and {} more", Sorted.size() - ListedAtMost));
  }
  return fmt::format("{}", fmt::join(Listed, ", "));
}

std::string MostFrequent(const std::map<std::string, size_t> &Counts) {
  const auto Top = std::max_element(
      Counts.begin(), Counts.end(),
      [](const auto &Left, const auto &Right) { return Left.second < Right.second; });
  return Top == Counts.end() ? std::string() : Top->first;
}

}  // namespace

CrashTree FindCrashRecords(const std::vector<std::string> &Folders) {
  CrashTree Tree;
  for (const std::string &Path : Folders) {
    const UntrustedFolder Folder(Path);
    if (Folder.Fd() < 0) {
      Tree.PassedOver.push_back({Path, Folder.Refusal()});
    } else {
      Walk(Folder, Path, 0, Tree);
    }
  }
  return Tree;
}

std::vector<CrashGroup> GroupCrashes(const std::vector<FoundRecord> &Records) {
  std::vector<CrashGroup> Groups;
  std::unordered_map<std::string, size_t> Index;
  for (const FoundRecord &Record : Records) {
    const CrashSummary &Crash = Record.Summary;
    auto [Found, Added] = Index.try_emplace(Crash.Signature, Groups.size());
    if (Added) {
      Groups.push_back({.Signature = Crash.Signature, .Frames = Crash.SignatureFrames});
    }
    CrashGroup &Group = Groups[Found->second];
    ++Group.Count;
    Group.WithoutDump += Crash.HasDump ? 0 : 1;
    ++Group.Hosts[Crash.HostTag];
    ++Group.Releases[Crash.Release];
    if (!Crash.Panic.empty()) {
      ++Group.Panics[Crash.Panic];
    }
    if (!Crash.Seen.empty()) {
      if (Group.FirstSeen.empty() || Crash.Seen < Group.FirstSeen) {
        Group.FirstSeen = Crash.Seen;
      }
      if (Crash.Seen >= Group.LastSeen) {
        Group.LastSeen = Crash.Seen;
        Group.LatestFolder = Record.Folder;
      }
    }
    if (Group.LatestFolder.empty()) {
      Group.LatestFolder = Record.Folder;
    }
  }
  std::sort(Groups.begin(), Groups.end(), [](const CrashGroup &Left, const CrashGroup &Right) {
    if (Left.Count != Right.Count) {
      return Left.Count > Right.Count;
    }
    if (Left.LastSeen != Right.LastSeen) {
      return Left.LastSeen > Right.LastSeen;
    }
    return Left.Signature < Right.Signature;
  });
  return Groups;
}

void PrintCrashGroups(std::ostream &Out, const std::vector<CrashGroup> &Groups, size_t Records) {
  fmt::print(Out, "{} crash{} in {} group{}\n", Records, Records == 1 ? "" : "es", Groups.size(),
             Groups.size() == 1 ? "" : "s");
  for (const CrashGroup &Group : Groups) {
    fmt::print(Out, "\n{}  {} crash{} on {} host{}",
               Group.Signature.empty() ? "(no signature)" : Printable(Group.Signature), Group.Count,
               Group.Count == 1 ? "" : "es", Group.Hosts.size(),
               Group.Hosts.size() == 1 ? "" : "s");
    if (!Group.FirstSeen.empty()) {
      fmt::print(Out, ", first {} last {}", Group.FirstSeen, Group.LastSeen);
    }
    fmt::print(Out, "\n");
    if (const std::string Panic = MostFrequent(Group.Panics); !Panic.empty()) {
      fmt::print(Out, "  panic     {}\n", Printable(Panic));
    }
    if (!Group.Frames.empty()) {
      fmt::print(Out, "  frames    {}\n",
                 Printable(fmt::format("{}", fmt::join(Group.Frames, " < "))));
    }
    fmt::print(Out, "  releases  {}\n", Counted(Group.Releases));
    fmt::print(Out, "  hosts     {}\n", Counted(Group.Hosts));
    if (Group.WithoutDump != 0) {
      fmt::print(Out, "  no dump   {} of {} (the kernel's log only)\n", Group.WithoutDump,
                 Group.Count);
    }
    fmt::print(Out, "  latest    {}\n", Printable(Group.LatestFolder));
  }
}

nlohmann::ordered_json CrashGroupsJson(const CrashTree &Tree,
                                       const std::vector<CrashGroup> &Groups) {
  using Json = nlohmann::ordered_json;
  Json List = Json::array();
  for (const CrashGroup &Group : Groups) {
    List.push_back(
        {{"Signature", Group.Signature.empty() ? Json(nullptr) : Json(Group.Signature)},
         {"Frames", Group.Frames},
         {"Panic", Group.Panics.empty() ? Json(nullptr) : Json(MostFrequent(Group.Panics))},
         {"Count", Group.Count},
         {"WithoutDump", Group.WithoutDump},
         {"Hosts", Group.Hosts},
         {"Releases", Group.Releases},
         {"FirstSeen", Group.FirstSeen.empty() ? Json(nullptr) : Json(Group.FirstSeen)},
         {"LastSeen", Group.LastSeen.empty() ? Json(nullptr) : Json(Group.LastSeen)},
         {"LatestFolder", Group.LatestFolder}});
  }
  Json Passed = Json::array();
  for (const PassedOver &Over : Tree.PassedOver) {
    Passed.push_back({{"Path", Over.Path}, {"Reason", Over.Reason}});
  }
  return {{"Records", Tree.Records.size()}, {"Groups", List}, {"PassedOver", Passed}};
}

int RunCrashes(const std::vector<std::string> &Folders, bool Json, std::ostream &Out,
               std::ostream &Err) {
  const CrashTree Tree = FindCrashRecords(Folders);
  for (const PassedOver &Over : Tree.PassedOver) {
    fmt::print(Err, "rawdump: '{}': {}: passed over\n", Printable(Over.Path), Over.Reason);
  }
  const std::vector<CrashGroup> Groups = GroupCrashes(Tree.Records);
  if (Json) {
    // Names and texts of the tree need not be UTF-8: such bytes are replaced, not fatal.
    Out << CrashGroupsJson(Tree, Groups)
               .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
        << '\n';
  } else {
    PrintCrashGroups(Out, Groups, Tree.Records.size());
  }
  return Tree.PassedOver.empty() ? ExitOk : ExitBroken;
}
