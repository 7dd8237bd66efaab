"""Debian's debug vmlinux for the guest's kernel, which crash needs: the
linux-image-<release>-dbg package of exactly the kernel's Debian version (read
from the vmlinuz's own version string), fetched with apt-get download and cut
down to its vmlinux and System.map in a cache folder. The package is a large
download (about 860 MB, 5.6 GB unpacked), so only the two files are ever
unpacked, and the package is deleted once they are out.

python3 debug_vmlinux.py --cache DIR --vmlinuz FILE   prints the two paths"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


class DebugVmlinuxError(Exception):
    """The debug package could not be found, fetched or unpacked."""


# The bzImage's setup header: the boot protocol's magic, and where the
# kernel's version string lies (an offset from the setup's 0x200).
SETUP_MAGIC_OFFSET = 0x202
KERNEL_VERSION_OFFSET = 0x20E


def kernel_version(vmlinuz):
    """(release, Debian version) from the string the boot loader shows, such as
    "6.1.0-59-amd64 (debian-kernel@lists.debian.org) #1 SMP PREEMPT_DYNAMIC
    Debian 6.1.195-1 (2026-12-16)"."""
    with open(vmlinuz, "rb") as image:
        head = image.read(64 * 1024)
    if head[SETUP_MAGIC_OFFSET:SETUP_MAGIC_OFFSET + 4] != b"HdrS":
        raise DebugVmlinuxError(f"{vmlinuz} is not a bzImage (no HdrS setup header)")
    at = int.from_bytes(head[KERNEL_VERSION_OFFSET:KERNEL_VERSION_OFFSET + 2], "little") + 0x200
    text = head[at:head.index(b"\0", at)].decode("ascii", "replace")
    match = re.match(r"(\S+) .* Debian (\S+) \(", text)
    if not match:
        raise DebugVmlinuxError(f"{vmlinuz}: no Debian version in its version string {text!r}")
    return match.group(1), match.group(2)


def run(command, cwd=None):
    result = subprocess.run(command, capture_output=True, text=True, cwd=cwd)
    if result.returncode != 0:
        raise DebugVmlinuxError(f"{' '.join(command)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def download(package, version, folder):
    """The .deb of package=version in folder; the package lists are refreshed
    once when they lack that version."""
    failure = ""
    for refresh in (False, True):
        if refresh:
            run(["apt-get", "update", "-qq"])
        fetched = subprocess.run(["apt-get", "download", "-q", f"{package}={version}"], cwd=folder,
                                 capture_output=True, text=True)
        debs = [name for name in os.listdir(folder) if name.startswith(f"{package}_") and name.endswith(".deb")]
        if fetched.returncode == 0 and len(debs) == 1:
            return os.path.join(folder, debs[0])
        failure = f"apt-get download {package}={version} failed ({fetched.returncode}): {fetched.stderr.strip()}"
    raise DebugVmlinuxError(failure)


def fetch_debug_vmlinux(cache, vmlinuz, log=sys.stderr):
    """(vmlinux, System.map) of the kernel in vmlinuz, fetched once into cache."""
    release, version = kernel_version(vmlinuz)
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
        deb = download(package, version, work)
        fetched = time.monotonic()
        members = [f"./usr/lib/debug/boot/vmlinux-{release}", f"./usr/lib/debug/boot/System.map-{release}"]
        unpacked = os.path.join(work, "unpacked")
        os.makedirs(unpacked)
        tarfile = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
        tar = subprocess.run(["tar", "-x", "-C", unpacked, *members], stdin=tarfile.stdout,
                             capture_output=True, text=True)
        tarfile.stdout.close()
        if tarfile.wait() != 0 or tar.returncode != 0:
            raise DebugVmlinuxError(f"{deb}: could not unpack {' and '.join(members)}: {tar.stderr.strip()}")
        print(f"debug_vmlinux: {os.path.getsize(deb) / 1e6:.0f} MB downloaded in {fetched - started:.0f} s, "
              f"unpacked in {time.monotonic() - fetched:.0f} s", file=log, flush=True)
        # Complete files appear under their names only once both are out.
        staged = os.path.join(work, "ready")
        shutil.move(os.path.join(unpacked, "usr", "lib", "debug", "boot"), staged)
        shutil.rmtree(folder, ignore_errors=True)
        os.rename(staged, folder)
    return vmlinux, system_map


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cache", required=True, help="the folder that keeps the two files")
    parser.add_argument("--vmlinuz", required=True, help="the guest's kernel")
    args = parser.parse_args()
    try:
        for path in fetch_debug_vmlinux(args.cache, args.vmlinuz):
            print(path)
    except DebugVmlinuxError as error:
        print(f"debug_vmlinux: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
