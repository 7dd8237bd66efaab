// Where collect sends a dump: a collector's folder reached with the OpenSSH
// client, as kdump-tools' SSH= names it (user@host:path), and the ssh
// command line that reaches it. Nothing of a setting may reach ssh as an
// option of its own, and ssh is never asked anything: no password, no
// unknown host key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct SshTarget {
  std::string User;  // empty: ssh's own (the tool's user, or ssh_config's)
  std::string Host;  // a name or an address, [::1] bracketed in the setting
  std::string Path;  // the collector's folder, as the remote shell takes it
  std::optional<uint16_t> Port;
  std::string Key;         // ssh -i; empty: ssh's own keys
  std::string KnownHosts;  // the collector's host key; empty: ssh's own files

  // "user@host:path", as given.
  std::string Text() const;
};

// [user@]host:path; throws RawdumpError naming what is refused: a user or a
// host that is empty, begins with '-' or holds characters no name has, an
// empty path, control characters anywhere.
SshTarget ParseSshTarget(const std::string &Text);

// A key or known-hosts file: an absolute path that ssh reads as it is (no
// blanks, quotes or '%', which its configuration would split or expand).
// Throws RawdumpError naming What.
void RequireSshFilePath(const std::string &What, const std::string &Path);

// A host tag that names a collector's folder: letters, digits, '.', '_' and
// '-', not beginning with '.' or '-'. Throws RawdumpError.
void RequireFolderTag(const std::string &Tag);

// Program's argument vector that runs RemoteCommand (one word: the remote
// shell reads it) on the collector, in batch mode with the host key checked.
std::vector<std::string> SshCommandLine(const std::string &Program, const SshTarget &Target,
                                        const std::string &RemoteCommand);
