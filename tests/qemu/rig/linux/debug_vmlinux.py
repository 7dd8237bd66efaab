"""Debian's debug vmlinux for the guest's kernel, which crash needs: the
linux-image-<release>-dbg package of exactly the kernel's Debian version (read
from the vmlinuz's own version string), fetched with apt-get download and cut
down to its vmlinux and System.map in a cache folder. The package is a large
download (about 860 MB, 5.6 GB unpacked), so only the two files are ever
unpacked, and the package is deleted once they are out."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from rig.errors import RigError
from rig.linux.kernel import apt_download, kernel_version, one_deb


def debian_version(vmlinuz):
    """(release, Debian version) from the kernel's version string."""
    text = kernel_version(vmlinuz)
    match = re.match(r"(\S+) .* Debian (\S+) \(", text)
    if not match:
        raise RigError(f"{vmlinuz}: no Debian version in its version string {text!r}")
    return match.group(1), match.group(2)


def fetch_debug_vmlinux(cache, vmlinuz, log=sys.stderr):
    """(vmlinux, System.map) of the kernel in vmlinuz, fetched once into cache."""
    release, version = debian_version(vmlinuz)
    package = f"linux-image-{release}-dbg"
    folder = os.path.join(cache, f"{package}_{version}")
    vmlinux = os.path.join(folder, f"vmlinux-{release}")
    system_map = os.path.join(folder, f"System.map-{release}")
    if os.path.isfile(vmlinux) and os.path.isfile(system_map):
        return vmlinux, system_map
    os.makedirs(cache, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=cache) as work:
        print(f"debug_vmlinux: fetching {package}={version} (about 860 MB, once)", file=log, flush=True)
        started = time.monotonic()
        apt_download(work, [f"{package}={version}"])
        deb = one_deb(work, package)
        fetched = time.monotonic()
        members = [f"./usr/lib/debug/boot/vmlinux-{release}", f"./usr/lib/debug/boot/System.map-{release}"]
        unpacked = os.path.join(work, "unpacked")
        os.makedirs(unpacked)
        tarfile = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
        tar = subprocess.run(["tar", "-x", "-C", unpacked, *members], stdin=tarfile.stdout,
                             capture_output=True, text=True)
        tarfile.stdout.close()
        if tarfile.wait() != 0 or tar.returncode != 0:
            raise RigError(f"{deb}: could not unpack {' and '.join(members)}: {tar.stderr.strip()}")
        print(f"debug_vmlinux: {os.path.getsize(deb) / 1e6:.0f} MB downloaded in {fetched - started:.0f} s, "
              f"unpacked in {time.monotonic() - fetched:.0f} s", file=log, flush=True)
        # Complete files appear under their names only once both are out.
        staged = os.path.join(work, "ready")
        shutil.move(os.path.join(unpacked, "usr", "lib", "debug", "boot"), staged)
        shutil.rmtree(folder, ignore_errors=True)
        os.rename(staged, folder)
    return vmlinux, system_map
