"""The Linux guest's initramfs, built at test time from the host's Debian
packages: busybox-static, efibootmgr and the packaged rawdump with the shared
libraries they load, the kernel modules in load order, and the init script
with the set-up that every init sources, init_common.sh."""

import os
import re
import shutil
import subprocess
import tempfile

from rig.errors import RigError, run
from rig.linux.guest import GUEST_FILES

LDD_PATH = re.compile(r"(/\S+) \(0x[0-9a-f]+\)$")


def shared_libraries(program):
    """Every library the dynamic loader maps for program, the loader included."""
    listing = run(["ldd", program])
    return [match.group(1) for line in listing.splitlines() if (match := LDD_PATH.search(line.strip()))]


def place(tree, source, target):
    destination = os.path.join(tree, target.lstrip("/"))
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    shutil.copyfile(source, destination)
    shutil.copymode(source, destination)


def write_archive(tree, path, append=False):
    """tree as a newc cpio archive at path, or after what path holds: the
    kernel unpacks a second archive over the first. With its folders: the
    kernel makes no parent folder for a file it unpacks."""
    names = run(["find", ".", "-print0"], cwd=tree)
    with open(path, "ab" if append else "wb") as archive:
        written = subprocess.run(["cpio", "--null", "--create", "--format=newc", "--owner=0:0", "--quiet"],
                                 cwd=tree, input=names.encode(), stdout=archive, stderr=subprocess.PIPE)
    if written.returncode != 0:
        raise RigError(f"cpio of {tree} failed ({written.returncode}): {written.stderr.decode().strip()}")


def build_initramfs(path, init_script, modules, programs, files=None):
    """programs maps a path in the guest to a host file, which comes with the
    libraries it loads; files likewise, but alone; modules are .ko files in
    load order, listed in /lib/modules/load-order for init."""
    with tempfile.TemporaryDirectory() as tree:
        os.chmod(tree, 0o755)  # the guest's root, which users besides root must traverse
        for folder in ("proc", "sys", "dev", "mnt", "tmp", "run"):
            os.makedirs(os.path.join(tree, folder))
        place(tree, shutil.which("busybox") or "/bin/busybox", "/bin/busybox")
        place(tree, init_script, "/init")
        os.chmod(os.path.join(tree, "init"), 0o755)
        place(tree, os.path.join(GUEST_FILES, "init_common.sh"), "/lib/init_common.sh")
        names = []
        for module in modules:
            name = os.path.basename(module)
            place(tree, module, f"/lib/modules/{name}")
            names.append(name)
        with open(os.path.join(tree, "lib", "modules", "load-order"), "w") as order:
            order.write("\n".join(names) + "\n")
        libraries = set()
        for target, source in programs.items():
            place(tree, source, target)
            libraries.update(shared_libraries(source))
        for library in sorted(libraries):
            place(tree, os.path.realpath(library), library)
        for target, source in (files or {}).items():
            place(tree, source, target)
        write_archive(tree, path)


def append_files(path, files):
    """files ({guest path: host file}) as a second archive after the
    initramfs at path, each alone, without the libraries it loads."""
    with tempfile.TemporaryDirectory() as tree:
        for target, source in files.items():
            place(tree, source, target)
        write_archive(tree, path, append=True)
