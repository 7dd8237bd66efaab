/*
 * Hands an open output file to the user named by the sudo environment variables, working on the
 * descriptor so that no path is looked up again.
 */
#include "tools/rawdump/output/sudo_owner.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "tools/rawdump/common/parse_number.h"
#include "tools/rawdump/common/rawdump_error.h"

namespace {

std::optional<uint32_t> IdFrom(const char *Name) {
  const char *Text = std::getenv(Name);
  const auto Value = Text != nullptr ? ParseNumber(Text) : std::nullopt;
  // (uid_t)-1 would mean "leave it" to fchown.
  if (!Value || *Value >= UINT32_MAX) {
    return std::nullopt;
  }
  // The check above also keeps this cast from wrapping: 4294967296 would become 0, which is root.
  return static_cast<uint32_t>(*Value);
}

}  // namespace

void GiveToSudoUser(int Fd) {
  if (::geteuid() != 0) {
    return;
  }
  const auto User = IdFrom("SUDO_UID"), Group = IdFrom("SUDO_GID");
  // One id without the other changes nothing.
  if (!User || !Group) {
    return;
  }
  if (::fchown(Fd, *User, *Group) != 0) {
    throw RawdumpError(fmt::format("cannot give the output to the sudo user {}:{}: {}", *User,
                                   *Group, std::strerror(errno)));
  }
}
