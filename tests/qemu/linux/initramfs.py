"""The Linux guest's initramfs, built at test time from the host's Debian
packages: busybox-static, efibootmgr and the packaged rawdump with the shared
libraries they load, the kernel modules in load order, and the init script
with the set-up that every init sources, init_common.sh."""

import os
import re
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
LDD_PATH = re.compile(r"(/\S+) \(0x[0-9a-f]+\)$")


def shared_libraries(program):
    """Every library the dynamic loader maps for program, the loader included."""
    listing = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    return [match.group(1) for line in listing.splitlines() if (match := LDD_PATH.search(line.strip()))]


def place(tree, source, target):
    destination = os.path.join(tree, target.lstrip("/"))
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    shutil.copyfile(source, destination)
    shutil.copymode(source, destination)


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
        place(tree, os.path.join(HERE, "init_common.sh"), "/lib/init_common.sh")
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
        files = subprocess.run(["find", ".", "-print0"], cwd=tree, capture_output=True, check=True).stdout
        with open(path, "wb") as archive:
            subprocess.run(["cpio", "--null", "--create", "--format=newc", "--owner=0:0", "--quiet"],
                           cwd=tree, input=files, stdout=archive, check=True)
