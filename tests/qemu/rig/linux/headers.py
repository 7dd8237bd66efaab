"""The panic-hook module built at test time against Debian's headers for the
guest kernel, never installed on the host: linux-headers-<release>, its
-common package and linux-kbuild pinned to the same version are fetched with
apt-get download, unpacked with dpkg-deb -x into a cache folder, and the
module is built there with the headers' own Makefile.

    build_module(cache_dir, kernel_release) -> path of offline_dump_panic.ko
    build_module(cache_dir, kernel_release, source) -> path of the module in source
    headers(cache_dir, kernel_release) -> the headers' folder, for make -C or DKMS
"""

import fcntl
import glob
import hashlib
import os
import re
import shutil
import subprocess
import tempfile

from rig.errors import RigError, run
from rig.linux.guest import GUEST_FILES
from rig.linux.kernel import apt_download, one_deb

# The panic hook's sources, the Linux side's own: tests/qemu/linux is beside tests/qemu/rig.
PANIC_HOOK_SOURCE = os.path.normpath(os.path.join(GUEST_FILES, "..", "..", "..", "linux", "module"))


def fetch_headers(cache_dir, release):
    """The unpacked linux-headers-<release> folder, its Makefile pointing
    into the cache instead of /usr/src. Fetched once; the caller holds the lock."""
    tree = os.path.join(cache_dir, f"linux-headers-{release}")
    headers = os.path.join(tree, "usr", "src", f"linux-headers-{release}")
    if os.path.isfile(os.path.join(tree, "ready")):
        return headers
    shutil.rmtree(tree, ignore_errors=True)
    with tempfile.TemporaryDirectory(dir=cache_dir) as work:
        arch_package = f"linux-headers-{release}"
        apt_download(work, [arch_package])
        arch_deb = one_deb(work, arch_package)
        version = run(["dpkg-deb", "--field", arch_deb, "Version"]).strip()
        depends = run(["dpkg-deb", "--field", arch_deb, "Depends"])
        # The -common headers and the build scripts the arch headers name, at
        # exactly their version: a later kbuild may not fit these headers.
        pinned = [f"{name}={version}"
                  for name in re.findall(r"(linux-(?:headers-[^\s,]+-common|kbuild-[^\s,]+))(?=[\s,]|$)", depends)]
        if len(pinned) != 2:
            raise RigError(f"{arch_package} {version} names no -common headers and kbuild: {depends}")
        apt_download(work, pinned)
        unpacked = os.path.join(work, "tree")
        for deb in glob.glob(os.path.join(work, "*.deb")):
            run(["dpkg-deb", "-x", deb, unpacked])
        makefile = os.path.join(unpacked, "usr", "src", f"linux-headers-{release}", "Makefile")
        with open(makefile) as original:
            text = original.read()
        common = re.compile(r"^include /usr/src/(linux-headers-\S+-common)/Makefile$", re.MULTILINE)
        if not common.search(text):
            raise RigError(f"{makefile} does not include the -common headers by /usr/src: {text!r}")
        final_src = os.path.join(tree, "usr", "src")
        with open(makefile, "w") as rewritten:
            rewritten.write(common.sub(lambda match: f"include {final_src}/{match.group(1)}/Makefile", text))
        with open(os.path.join(unpacked, "ready"), "w") as ready:
            ready.write(f"{version}\n")
        os.rename(unpacked, tree)
    return headers


def module_name(source):
    """The one module a Kbuild file's obj-m names."""
    with open(os.path.join(source, "Kbuild")) as kbuild:
        match = re.search(r"^obj-m\s*:?=\s*(\w+)\.o\s*$", kbuild.read(), re.MULTILINE)
    if not match:
        raise RigError(f"{source}/Kbuild names no single module in obj-m")
    return match.group(1)


def source_digest(source):
    digest = hashlib.sha256()
    for name in sorted(os.listdir(source)):
        digest.update(name.encode() + b"\0")
        with open(os.path.join(source, name), "rb") as text:
            digest.update(text.read())
    return digest.hexdigest()[:16]


def headers(cache_dir, release):
    cache_dir = os.path.abspath(cache_dir)
    os.makedirs(cache_dir, exist_ok=True)
    with open(os.path.join(cache_dir, "kernel-headers.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return fetch_headers(cache_dir, release)


def build_module(cache_dir, release, source=PANIC_HOOK_SOURCE):
    """The .ko of the module in source for release, built once per source
    text; tests running at the same time share the cache under a lock."""
    cache_dir = os.path.abspath(cache_dir)  # make runs in the headers' folder
    os.makedirs(cache_dir, exist_ok=True)
    name = module_name(source)
    with open(os.path.join(cache_dir, "kernel-headers.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        kernel_source = fetch_headers(cache_dir, release)
        build = os.path.join(cache_dir, f"{name}-{release}-{source_digest(source)}")
        module = os.path.join(build, f"{name}.ko")
        if os.path.isfile(module):
            return module
        shutil.rmtree(build, ignore_errors=True)
        # Kbuild writes its objects beside the sources: a copy keeps them out of the tree.
        shutil.copytree(source, build)
        # Warnings are errors here as in the rest of the project, objtool's included.
        result = subprocess.run(["make", "-C", kernel_source, f"M={build}", "KCFLAGS=-Werror", "modules"],
                                capture_output=True, text=True)
        if result.returncode != 0 or not os.path.isfile(module) or "warning:" in result.stdout + result.stderr:
            shutil.rmtree(build, ignore_errors=True)
            raise RigError(f"building {name}.ko against {kernel_source} failed ({result.returncode}):\n"
                           f"{result.stdout[-4000:]}{result.stderr[-4000:]}")
        return module
