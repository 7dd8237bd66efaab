#include "tools/rawdump/remote/ssh_target.h"

#include <fmt/format.h>

#include <algorithm>

#include "tools/rawdump/common/escaped_name.h"
#include "tools/rawdump/common/rawdump_error.h"

namespace {

bool NameCharacter(char Character) {
  return (Character >= 'a' && Character <= 'z') || (Character >= 'A' && Character <= 'Z') ||
         (Character >= '0' && Character <= '9') || Character == '.' || Character == '_' ||
         Character == '-';
}

bool AddressCharacter(char Character) {
  return (Character >= '0' && Character <= '9') || (Character >= 'a' && Character <= 'f') ||
         (Character >= 'A' && Character <= 'F') || Character == ':' || Character == '.';
}

bool HasControl(const std::string &Text) {
  return std::any_of(Text.begin(), Text.end(), [](char Character) {
    return static_cast<unsigned char>(Character) < 0x20 || Character == 0x7f;
  });
}

[[noreturn]] void Refuse(const std::string &Text, const std::string &Why) {
  throw RawdumpError(fmt::format("the SSH target '{}' {}", EscapedName(Text), Why));
}

void RequireName(const std::string &Text, const std::string &What, const std::string &Name) {
  if (Name.empty()) {
    Refuse(Text, fmt::format("has no {}", What));
  }
  // ssh would take it for an option of its own.
  if (Name.front() == '-') {
    Refuse(Text, fmt::format("has a {} beginning with '-'", What));
  }
  if (!std::all_of(Name.begin(), Name.end(), NameCharacter)) {
    Refuse(Text, fmt::format("has a {} with characters other than letters, digits, '.', '_' "
                             "and '-'",
                             What));
  }
}

}  // namespace

std::string SshTarget::Text() const {
  const std::string Where = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return fmt::format("{}{}{}:{}", User, User.empty() ? "" : "@", Where, Path);
}

SshTarget ParseSshTarget(const std::string &Text) {
  if (HasControl(Text)) {
    Refuse(Text, "holds control characters");
  }
  SshTarget Target;
  std::string Rest = Text;
  // The user is what comes before the first '@' of the part before the path.
  const size_t At = Rest.find('@');
  const size_t FirstColon = Rest.find(':');
  if (At != std::string::npos && (FirstColon == std::string::npos || At < FirstColon)) {
    Target.User = Rest.substr(0, At);
    RequireName(Text, "user", Target.User);
    Rest = Rest.substr(At + 1);
  }
  size_t PathAt = 0;
  if (Rest.starts_with("[")) {
    const size_t Close = Rest.find(']');
    if (Close == std::string::npos || Close + 1 >= Rest.size() || Rest[Close + 1] != ':') {
      Refuse(Text, "has an address in [ ] that is not followed by ':' and the folder");
    }
    Target.Host = Rest.substr(1, Close - 1);
    if (Target.Host.empty() ||
        !std::all_of(Target.Host.begin(), Target.Host.end(), AddressCharacter)) {
      Refuse(Text, "has no IPv6 address in [ ]");
    }
    PathAt = Close + 2;
  } else {
    const size_t Colon = Rest.find(':');
    if (Colon == std::string::npos) {
      Refuse(Text, "has no ':' before the collector's folder (user@host:/var/crash)");
    }
    Target.Host = Rest.substr(0, Colon);
    RequireName(Text, "host", Target.Host);
    PathAt = Colon + 1;
  }
  Target.Path = Rest.substr(PathAt);
  if (Target.Path.empty()) {
    Refuse(Text, "names no folder after the ':'");
  }
  return Target;
}

void RequireSshFilePath(const std::string &What, const std::string &Path) {
  const bool Plain = std::none_of(Path.begin(), Path.end(), [](char Character) {
    return Character == ' ' || Character == '\t' || Character == '"' || Character == '\'' ||
           Character == '%' || Character == '\\';
  });
  if (!Path.starts_with("/") || !Plain || HasControl(Path)) {
    throw RawdumpError(
        fmt::format("{} '{}' is not an absolute path without blanks, quotes, '\\' or '%' (as "
                    "ssh reads it as it is)",
                    What, EscapedName(Path)));
  }
}

void RequireFolderTag(const std::string &Tag) {
  if (Tag.empty() || Tag.front() == '-' || Tag.front() == '.' ||
      !std::all_of(Tag.begin(), Tag.end(), NameCharacter)) {
    throw RawdumpError(
        fmt::format("the host tag '{}' cannot name a collector's folder: letters, digits, '.', "
                    "'_' and '-' only, not beginning with '.' or '-' (--host-tag)",
                    EscapedName(Tag)));
  }
}

std::vector<std::string> SshCommandLine(const std::string &Program, const SshTarget &Target,
                                        const std::string &RemoteCommand) {
  // No question is ever asked: no terminal, no password, no unknown host key.
  // A collector that stops answering ends the run in a minute, not at TCP's
  // timeout.
  std::vector<std::string> Argv{Program, "-T",
                                "-x",    "-a",
                                "-o",    "BatchMode=yes",
                                "-o",    "StrictHostKeyChecking=yes",
                                "-o",    "ConnectTimeout=30",
                                "-o",    "ServerAliveInterval=15",
                                "-o",    "ServerAliveCountMax=4"};
  if (Target.Port) {
    Argv.insert(Argv.end(), {"-p", std::to_string(*Target.Port)});
  }
  if (!Target.Key.empty()) {
    Argv.insert(Argv.end(), {"-i", Target.Key, "-o", "IdentitiesOnly=yes"});
  }
  if (!Target.KnownHosts.empty()) {
    Argv.insert(Argv.end(), {"-o", "UserKnownHostsFile=" + Target.KnownHosts});
  }
  if (!Target.User.empty()) {
    Argv.insert(Argv.end(), {"-l", Target.User});
  }
  // After "--" nothing is an option, whatever a check above let through.
  Argv.insert(Argv.end(), {"--", Target.Host, RemoteCommand});
  return Argv;
}
