"""The package's module source as DKMS builds it on a user's machine: dkms
add and dkms build of /usr/src/offline-dump-<version>/ from the unpacked
package, against the guest kernel's headers (fetched into the kernel cache,
never installed), in a DKMS tree of the test's own."""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "qemu"))
from rig.linux.kernel import fetch_kernel, kernel_release  # noqa: E402
from rig.linux.headers import headers  # noqa: E402


def run(command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--package-dir", required=True)
    parser.add_argument("--kernel-cache", required=True)
    args = parser.parse_args()
    debs = glob.glob(os.path.join(args.package_dir, "*.deb"))
    if len(debs) != 1:
        sys.exit(f"expected one package in {args.package_dir}, found {debs}")
    version = run(["dpkg-deb", "--field", debs[0], "Version"]).strip()
    vmlinuz, _ = fetch_kernel(args.kernel_cache, [])
    release = kernel_release(vmlinuz)
    kernel_source = headers(args.kernel_cache, release)
    with tempfile.TemporaryDirectory() as work:
        tree = os.path.join(work, "tree")
        run(["dpkg-deb", "-x", debs[0], tree])
        os.makedirs(os.path.join(work, "dkms"))
        where = ["--sourcetree", os.path.join(tree, "usr", "src"), "--dkmstree", os.path.join(work, "dkms")]
        run(["dkms", "add", "-m", "offline-dump", "-v", version, *where])
        run(["dkms", "build", "-m", "offline-dump", "-v", version, "-k", release, *where,
             "--kernelsourcedir", kernel_source])
        built = glob.glob(os.path.join(work, "dkms", "offline-dump", version, release, "*", "module",
                                       "offline_dump_panic.ko*"))
        if len(built) != 1:
            sys.exit(f"dkms build left no offline_dump_panic.ko for {release}")
        with open(built[0], "rb") as module:
            vermagic = re.search(rb"vermagic=([^\0]*)", module.read())
        if not vermagic or vermagic.group(1).split()[0].decode() != release:
            sys.exit(f"{built[0]} is built for {vermagic and vermagic.group(1)}, not {release}")
    print(f"dkms built offline_dump_panic {version} for {release}: vermagic {vermagic.group(1).decode()}")


if __name__ == "__main__":
    main()
