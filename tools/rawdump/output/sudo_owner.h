// Under sudo, a saved image belongs to the user who ran sudo, not to root:
// the next step (to-elf, gdb) runs unprivileged. It stays 0600, for a memory
// image holds whatever the machine held.
#pragma once

// Gives the file open as Fd to SUDO_UID and SUDO_GID when the tool runs as
// root with both set; otherwise leaves it as it is. Throws when chown fails.
void GiveToSudoUser(int Fd);
