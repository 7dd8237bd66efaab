#include "tests/support/loopback_sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr char Sshd[] = "/usr/sbin/sshd";
constexpr char Keygen[] = "/usr/bin/ssh-keygen";

std::string Text(const std::string &Path) {
  std::ifstream File(Path);
  std::stringstream Content;
  Content << File.rdbuf();
  return Content.str();
}

void Run(const std::vector<std::string> &Argv) {
  const pid_t Child = ::fork();
  if (Child == 0) {
    std::vector<char *> Arguments;
    Arguments.reserve(Argv.size() + 1);
    for (const std::string &Word : Argv) {
      Arguments.push_back(const_cast<char *>(Word.c_str()));
    }
    Arguments.push_back(nullptr);
    ::execv(Arguments[0], Arguments.data());
    ::_exit(127);
  }
  int Status = 0;
  if (Child < 0 || ::waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) ||
      WEXITSTATUS(Status) != 0) {
    throw std::runtime_error("running " + Argv[0] + " failed");
  }
}

void MakeKey(const std::string &Path) {
  Run({Keygen, "-q", "-t", "ed25519", "-N", "", "-C", "loopback-test", "-f", Path});
}

// A port nothing listens on now; the server takes it right after.
uint16_t FreePort() {
  const int Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Size = sizeof(Address);
  if (Socket < 0 || ::bind(Socket, reinterpret_cast<sockaddr *>(&Address), Size) != 0 ||
      ::getsockname(Socket, reinterpret_cast<sockaddr *>(&Address), &Size) != 0) {
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  ::close(Socket);
  return ntohs(Address.sin_port);
}

bool Answers(uint16_t Port) {
  const int Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Address.sin_port = htons(Port);
  const bool Connected =
      ::connect(Socket, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) == 0;
  ::close(Socket);
  return Connected;
}

}  // namespace

std::optional<std::string> LoopbackSshd::Unavailable() {
  if (::access(Sshd, X_OK) != 0 || ::access(Keygen, X_OK) != 0) {
    return std::string(
        "no OpenSSH server here (Debian's openssh-server; scripts/setup installs it)");
  }
  return std::nullopt;
}

LoopbackSshd::LoopbackSshd(const std::string &Folder, const std::string &Wrapper)
    : Folder_(Folder) {
  const passwd *Account = ::getpwuid(::geteuid());
  if (Account == nullptr) {
    throw std::runtime_error("this user has no name to log in as");
  }
  User_ = Account->pw_name;
  std::filesystem::create_directories(Folder);
  const std::string HostKey = Folder + "/host_key";
  Key_ = Folder + "/client_key";
  KnownHosts_ = Folder + "/known_hosts";
  MakeKey(HostKey);
  MakeKey(Key_);
  std::filesystem::copy_file(Key_ + ".pub", Folder + "/authorized_keys",
                             std::filesystem::copy_options::overwrite_existing);
  // sshd run by root drops privileges into this empty folder.
  if (::geteuid() == 0) {
    ::mkdir("/run/sshd", 0755);
  }
  for (int Try = 0; Try < 5 && Server_ < 0; ++Try) {
    Port_ = FreePort();
    std::ofstream(KnownHosts_) << "[127.0.0.1]:" << Port_ << " " << Text(HostKey + ".pub");
    const std::string Config = Folder + "/sshd_config";
    std::ofstream Settings(Config);
    Settings << "Port " << Port_ << "\nListenAddress 127.0.0.1\nHostKey " << HostKey
             << "\nPidFile none\nAuthorizedKeysFile " << Folder
             << "/authorized_keys\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                "StrictModes no\nUsePAM no\nLogLevel ERROR\nPrintMotd no\n";
    if (!Wrapper.empty()) {
      Settings << "ForceCommand " << Wrapper << "\n";
    }
    Settings.close();
    const pid_t Child = ::fork();
    if (Child == 0) {
      // sshd -D stays in the foreground, a child of the test; -e logs to its stderr, a file.
      const std::string Log = Folder + "/sshd.log";
      const int Fd = ::open(Log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (Fd >= 0) {
        ::dup2(Fd, STDERR_FILENO);
      }
      ::execl(Sshd, Sshd, "-D", "-e", "-f", Config.c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < Deadline) {
      int Status = 0;
      if (::waitpid(Child, &Status, WNOHANG) == Child) {
        break;
      }
      if (Answers(Port_)) {
        Server_ = Child;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (Server_ < 0 && ::kill(Child, 0) == 0) {
      ::kill(Child, SIGKILL);
      ::waitpid(Child, nullptr, 0);
    }
  }
  if (Server_ < 0) {
    throw std::runtime_error("sshd did not start on 127.0.0.1");
  }
}

LoopbackSshd::~LoopbackSshd() {
  if (Server_ > 0) {
    ::kill(Server_, SIGTERM);
    ::waitpid(Server_, nullptr, 0);
  }
}

std::string LoopbackSshd::WrongKnownHosts() const {
  const std::string Other = Folder_ + "/other_host_key";
  if (!std::filesystem::exists(Other)) {
    MakeKey(Other);
  }
  std::string Path = Folder_ + "/wrong_known_hosts";
  std::ofstream(Path) << "[127.0.0.1]:" << Port_ << " " << Text(Other + ".pub");
  return Path;
}
