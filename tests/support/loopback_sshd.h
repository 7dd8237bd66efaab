// A real OpenSSH server on 127.0.0.1 for the tests and the benchmark of
// collect's SSH target: started and stopped here, on a free unprivileged
// port, with a host key, a client key and a known_hosts of its own, so that
// nothing of the machine's own ssh setup is used or touched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

class LoopbackSshd {
 public:
  // Folder holds its keys and configuration. Wrapper, when given, is the
  // ForceCommand every session runs (SSH_ORIGINAL_COMMAND holds the asked
  // command). Throws std::runtime_error when the server does not start.
  explicit LoopbackSshd(const std::string &Folder, const std::string &Wrapper = "");
  ~LoopbackSshd();
  LoopbackSshd(const LoopbackSshd &) = delete;
  LoopbackSshd &operator=(const LoopbackSshd &) = delete;

  // Why no server can be started here (no sshd installed), if so.
  static std::optional<std::string> Unavailable();

  uint16_t Port() const { return Port_; }
  const std::string &Key() const { return Key_; }
  const std::string &KnownHosts() const { return KnownHosts_; }
  // The user the client logs in as: the one the tests run as.
  const std::string &User() const { return User_; }
  // A known_hosts file that names another key for the same address.
  std::string WrongKnownHosts() const;

 private:
  std::string Folder_;
  std::string Key_, KnownHosts_, User_;
  uint16_t Port_ = 0;
  pid_t Server_ = -1;
};
