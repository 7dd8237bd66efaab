#include "tools/rawdump/remote/collector.h"

#include <fmt/format.h>

#include <sstream>

#include "tools/rawdump/remote/collector_script.h"
#include "tools/rawdump/remote/stream_digest.h"

namespace {

std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> Lines;
  std::istringstream Stream(Text);
  for (std::string Line; std::getline(Stream, Line);) {
    Lines.push_back(Line);
  }
  return Lines;
}

// The value of the line that begins with Key and a space, if any.
std::optional<std::string> Answer(const std::string &Output, const std::string &Key) {
  for (const std::string &Line : Lines(Output)) {
    if (Line.starts_with(Key + " ")) {
      return Line.substr(Key.size() + 1);
    }
  }
  return std::nullopt;
}

std::string Folder(const SshTarget &Target, const CollectorFolder &Folder) {
  return Target.Path + "/" + Folder.Name;
}

}  // namespace

Collector::Collector(SshTarget Target, std::string Ssh, std::chrono::seconds Bound)
    : Target_(std::move(Target)), Ssh_(std::move(Ssh)), Bound_(Bound) {}

std::string Collector::Where(const std::string &Name) const { return Target_.Text() + "/" + Name; }

std::string Collector::Run(const std::string &Operation, const std::vector<std::string> &Arguments,
                           const std::string &Input) {
  const PipeRun Step{
      {}, Input, SshCommandLine(Ssh_, Target_, CollectorCommand(Operation, Arguments)), {}, Bound_};
  const PipeOutcome Outcome = RunPipe(Step);
  if (!Outcome.Succeeded()) {
    throw CollectorFailure(
        fmt::format("{} on {}: {}", Operation, Target_.Text(), Outcome.Describe(Step)));
  }
  return Outcome.Output;
}

CollectorFolder Collector::Prepare(const std::string &Tag, const std::string &Stamp,
                                   const std::string &Identity) {
  const std::string Output = Run("prepare", {Target_.Path, Tag, Stamp, Identity}, "");
  if (const auto Saved = Answer(Output, "saved")) {
    return {*Saved, true, false};
  }
  const auto Name = Answer(Output, "folder");
  const auto Kind = Answer(Output, "digest");
  if (!Name || Name->empty() || Name->find('/') != std::string::npos || !Kind) {
    throw CollectorFailure(
        fmt::format("prepare on {}: the collector answered '{}'", Target_.Text(), Output));
  }
  return {*Name, false, *Kind == "cksum"};
}

SentFile Collector::Receive(const CollectorFolder &Folder, const std::string &File,
                            const std::vector<std::string> &Producer,
                            std::optional<std::chrono::seconds> Bound) {
  StreamDigest Digest(Folder.CksumOnly);
  const PipeRun Stream{
      Producer, "",
      SshCommandLine(Ssh_, Target_, CollectorCommand("receive", {::Folder(Target_, Folder), File})),
      [&Digest](std::span<const uint8_t> Bytes) { Digest.Add(Bytes); }, Bound};
  const PipeOutcome Outcome = RunPipe(Stream);
  if (!Outcome.Succeeded()) {
    throw CollectorFailure(
        fmt::format("sending {} to {}: {}", File, Where(Folder.Name), Outcome.Describe(Stream)));
  }
  const std::string Ours =
      Folder.CksumOnly ? "cksum " + Digest.Cksum() : "sha256 " + Digest.Sha256();
  const auto Theirs = Answer(Outcome.Output, Folder.CksumOnly ? "cksum" : "sha256");
  if (!Theirs || (Folder.CksumOnly ? "cksum " : "sha256 ") + *Theirs != Ours) {
    throw CollectorFailure(fmt::format(
        "{} on {} is not what was sent: {} bytes sent, {} here, the collector's file: '{}'", File,
        Where(Folder.Name), Digest.Bytes(), Ours, Outcome.Output));
  }
  return {Digest.Bytes(), Digest.Sha256()};
}

void Collector::Put(const CollectorFolder &Folder, const std::string &File,
                    const std::string &Bytes) {
  Run("put", {::Folder(Target_, Folder), File}, Bytes);
}

std::vector<std::string> Collector::Commit(const CollectorFolder &Folder, const std::string &File,
                                           const std::string &CrashJson,
                                           const std::string &Identity, uint32_t Keep,
                                           const std::string &Tag) {
  const std::string Output = Run(
      "commit", {Target_.Path, Folder.Name, File, Identity, std::to_string(Keep), Tag}, CrashJson);
  std::vector<std::string> Removed;
  for (const std::string &Line : Lines(Output)) {
    if (Line.starts_with("removed ")) {
      Removed.push_back(Line.substr(8));
    }
  }
  return Removed;
}

std::string Collector::Abandon(const CollectorFolder &Folder,
                               const std::vector<std::string> &Files) {
  std::vector<std::string> Arguments{::Folder(Target_, Folder)};
  Arguments.insert(Arguments.end(), Files.begin(), Files.end());
  try {
    Run("abandon", Arguments, "");
  } catch (const CollectorFailure &Failure) {
    return Failure.what();
  }
  return "";
}
