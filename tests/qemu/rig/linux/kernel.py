"""Debian's kernel for the Linux guest: the package that a meta-package
(linux-image-amd64, Debian 12's 6.1, unless the caller names another, such as
linux-image-6.12-amd64) depends on, fetched with apt-get download and
unpacked with dpkg-deb -x into a cache folder, never installed on the host.
Modules are picked with what they depend on, in an order insmod can load
them. The downloads of the headers and the debug vmlinux go through
apt_download too, and kernel_version reads what a bzImage says it is."""

import fcntl
import glob
import lzma
import os
import re
import shutil
import subprocess
import tempfile

from rig.errors import RigError, run

DEFAULT_META = "linux-image-amd64"
# The bzImage's setup header: the boot protocol's magic, and where the
# kernel's version string lies (an offset from the setup's 0x200).
SETUP_MAGIC_OFFSET = 0x202
KERNEL_VERSION_OFFSET = 0x20E
SETUP_BYTES = 0x8000


def kernel_version(vmlinuz):
    """The string the boot loader shows, such as "6.1.0-59-amd64
    (debian-kernel@lists.debian.org) #1 SMP PREEMPT_DYNAMIC Debian 6.1.195-1
    (2026-12-16)"."""
    with open(vmlinuz, "rb") as image:
        head = image.read(SETUP_BYTES)
    if head[SETUP_MAGIC_OFFSET:SETUP_MAGIC_OFFSET + 4] != b"HdrS":
        raise RigError(f"{vmlinuz} is not a bzImage (no HdrS setup header)")
    at = int.from_bytes(head[KERNEL_VERSION_OFFSET:KERNEL_VERSION_OFFSET + 2], "little") + 0x200
    end = head.find(b"\0", at)
    if at >= len(head) or end < 0:
        raise RigError(f"{vmlinuz}: its version string lies outside the setup code")
    return head[at:end].decode("ascii", "replace")


def kernel_release(vmlinuz):
    """The release a bzImage names, e.g. 6.1.0-59-amd64."""
    return kernel_version(vmlinuz).split()[0]


def apt_download(folder, packages):
    """apt-get download of packages (name or name=version) into folder;
    the package lists are refreshed once when the archive has moved on from
    them."""
    for refresh in (False, True):
        if refresh:
            run(["apt-get", "update", "-qq"])
        result = subprocess.run(["apt-get", "download", "-q", *packages], cwd=folder,
                                capture_output=True, text=True)
        if result.returncode == 0:
            return
    raise RigError(f"apt-get download {' '.join(packages)} failed ({result.returncode}): {result.stderr.strip()}")


def one_deb(folder, name):
    debs = glob.glob(os.path.join(folder, f"{name}_*.deb"))
    if len(debs) != 1:
        raise RigError(f"expected one {name} package in {folder}, found {debs}")
    return debs[0]


def kernel_package_name(meta):
    """meta is a meta-package: its Depends names this release's kernel
    package, or nothing when the package lists lack it."""
    depends = subprocess.run(["apt-cache", "depends", meta],
                             capture_output=True, text=True).stdout
    match = re.search(r"Depends: (linux-image-\d\S*-amd64)\b", depends)
    return match.group(1) if match else None


def download_kernel(folder, meta):
    """The kernel package's name and its .deb in folder. The package lists are
    refreshed only when they name no kernel, or one the archive no longer has."""
    failure = f"apt-cache names no kernel package that {meta} depends on"
    for refresh in (False, True):
        if refresh:
            run(["apt-get", "update", "-qq"])
        package = kernel_package_name(meta)
        if not package:
            continue
        download = subprocess.run(["apt-get", "download", "-q", package], cwd=folder,
                                  capture_output=True, text=True)
        debs = glob.glob(os.path.join(folder, f"{package}_*.deb"))
        if download.returncode == 0 and len(debs) == 1:
            return package, debs[0]
        failure = f"apt-get download {package} failed ({download.returncode}): {download.stderr.strip()}"
    raise RigError(failure)


class GuestKernel:
    def __init__(self, root):
        self.root = root  # the unpacked package
        releases = sorted(os.listdir(os.path.join(root, "lib", "modules")))
        if len(releases) != 1:
            raise RigError(f"{root}: expected one kernel release, found {releases}")
        self.release = releases[0]
        self.vmlinuz = os.path.join(root, "boot", f"vmlinuz-{self.release}")
        if not os.path.isfile(self.vmlinuz):
            raise RigError(f"{self.vmlinuz} is missing")
        self.modules = {}
        for path in glob.glob(os.path.join(root, "lib", "modules", self.release, "**", "*.ko*"),
                              recursive=True):
            name = os.path.basename(path).split(".ko")[0].replace("-", "_")
            self.modules[name] = path
        # Modules built into this kernel, which need no loading (6.12 has virtio_pci so).
        builtin = os.path.join(root, "lib", "modules", self.release, "modules.builtin")
        self.builtin = set()
        if os.path.isfile(builtin):
            with open(builtin) as listing:
                self.builtin = {os.path.basename(line.strip()).split(".ko")[0].replace("-", "_")
                                for line in listing if line.strip()}

    def module_bytes(self, name):
        path = self.modules[name]
        with open(path, "rb") as module:
            data = module.read()
        return lzma.decompress(data) if path.endswith(".xz") else data

    def dependencies(self, name):
        match = re.search(rb"(?:^|\0)depends=([^\0]*)\0", self.module_bytes(name))
        if not match or not match.group(1):
            return []
        return [dependency.decode().replace("-", "_") for dependency in match.group(1).split(b",")]

    def load_order(self, wanted):
        """wanted and all they depend on, each after its dependencies; those
        built into the kernel left out."""
        order = []

        def visit(name, path):
            if name in order or (name in self.builtin and name not in self.modules):
                return
            if name in path:
                raise RigError(f"modules depend on each other in a circle: {path + [name]}")
            if name not in self.modules:
                raise RigError(f"kernel {self.release} has no module {name}")
            for dependency in self.dependencies(name):
                visit(dependency, path + [name])
            order.append(name)

        for name in wanted:
            visit(name, [])
        return order


def put(path, data):
    """A file that readers see whole or not at all."""
    with open(path + ".new", "wb") as new:
        new.write(data)
    os.replace(path + ".new", path)


def fetch_kernel(cache, wanted, meta=DEFAULT_META):
    """vmlinuz and wanted's modules with their dependencies, in load order, as
    (vmlinuz path, [module paths]); fetched once into cache, which keeps just
    those files of the package; one cache holds the kernel of one meta. Tests running at the same time share the
    cache under a lock, and a fetch for more modules only adds files, so that
    no path handed out before goes away."""
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, "kernel.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return fetch_kernel_locked(cache, wanted, meta)


def fetch_kernel_locked(cache, wanted, meta):
    cached = []
    for ready in glob.glob(os.path.join(cache, "linux-image-*", "load-order")):
        folder = os.path.dirname(ready)
        with open(ready) as order:
            names = order.read().split()
        if set(wanted) <= set(names):
            return os.path.join(folder, "vmlinuz"), [os.path.join(folder, f"{name}.ko") for name in names]
        cached = names
    with tempfile.TemporaryDirectory(dir=cache) as download:
        package, deb = download_kernel(download, meta)
        folder = os.path.join(cache, package)
        os.makedirs(folder, exist_ok=True)
        unpacked = os.path.join(download, "unpacked")
        run(["dpkg-deb", "-x", deb, unpacked])
        kernel = GuestKernel(unpacked)
        names = kernel.load_order(cached + [name for name in wanted if name not in cached])
        if not os.path.exists(os.path.join(folder, "vmlinuz")):
            shutil.copyfile(kernel.vmlinuz, os.path.join(folder, "vmlinuz.new"))
            os.replace(os.path.join(folder, "vmlinuz.new"), os.path.join(folder, "vmlinuz"))
        for name in names:
            if not os.path.exists(os.path.join(folder, f"{name}.ko")):
                put(os.path.join(folder, f"{name}.ko"), kernel.module_bytes(name))
    put(os.path.join(folder, "load-order"), ("\n".join(names) + "\n").encode())
    return os.path.join(folder, "vmlinuz"), [os.path.join(folder, f"{name}.ko") for name in names]
