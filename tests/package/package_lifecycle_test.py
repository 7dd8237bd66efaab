"""The package's install, upgrade, removal and purge as dpkg does them, in a
Debian 12 chroot made by debootstrap (cached in the build folder), with the
guest kernel's headers copied in: its maintainer scripts, DKMS's builds for
every installed kernel that has headers, the unit's enablement, and that a
purge leaves the chroot as it was. The chroot's /sys is not mounted: nothing
in it reaches the host's kernel or firmware."""

import argparse
import fcntl
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "qemu"))
from rig.linux.kernel import fetch_kernel, kernel_release  # noqa: E402
from rig.linux.headers import headers  # noqa: E402

SUITE = "bookworm"
# What DKMS builds with and the systemd helpers the scripts call; the
# package's own Depends join them, so dpkg -i needs no network.
BUILD_TOOLS = ["dkms", "gcc-12", "make", "libelf1", "init-system-helpers"]
UNIT_LINK = "etc/systemd/system/multi-user.target.wants/offline-dump.service"
# dpkg's and ldconfig's own bookkeeping, which every install and purge changes.
BOOKKEEPING = re.compile(r"^(var/lib/dpkg/|var/log/|var/cache/ldconfig/|etc/ld\.so\.cache$|"
                         r"var/cache/debconf/|var/lib/systemd/deb-systemd-helper-(enabled|masked)/?$)")


class Failure(Exception):
    pass


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise Failure(f"{' '.join(command)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result.stdout + result.stderr


def expect(condition, message):
    if not condition:
        raise Failure(message)


def host_mirror():
    """The Debian archive this machine's apt uses, or None for debootstrap's own."""
    for path in glob.glob("/etc/apt/sources.list.d/*.sources") + ["/etc/apt/sources.list"]:
        if not os.path.isfile(path):
            continue
        with open(path) as sources:
            text = sources.read()
        found = re.search(r"^URIs:\s*(\S+/debian)\s*$", text, re.MULTILINE) or \
            re.search(rf"^deb\s+(?:\[[^]]*\]\s+)?(\S+/debian)\s+{SUITE}\s", text, re.MULTILINE)
        if found:
            return found.group(1)
    return None


def depends(package):
    """The package names of its Depends, the first of each alternative."""
    field = run(["dpkg-deb", "--field", package, "Depends"])
    return [re.match(r"\s*([^\s(|]+)", alternatives).group(1) for alternatives in field.split(",")
            if alternatives.strip()]


def chroot_tarball(cache, include):
    """A minimal Debian 12 with include, made once per list and kept as a tarball."""
    os.makedirs(cache, exist_ok=True)
    key = hashlib.sha256(" ".join([SUITE] + include).encode()).hexdigest()[:16]
    tarball = os.path.join(cache, f"{SUITE}-{key}.tar")
    with open(os.path.join(cache, "chroot.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isfile(tarball):
            return tarball
        with tempfile.TemporaryDirectory(dir=cache) as work:
            root = os.path.join(work, "root")
            mirror = host_mirror()
            run(["debootstrap", "--variant=minbase", f"--include={','.join(include)}", SUITE, root]
                + ([mirror] if mirror else []))
            run(["tar", "-C", root, "--numeric-owner", "-cf", tarball + ".new", "."])
            os.rename(tarball + ".new", tarball)
    return tarball


def install_headers(root, cache, release):
    """The headers' tree as linux-headers-<release> installs it, with its
    Makefile naming /usr/src again; a second kernel name sharing them and a
    third kernel without headers. Returns (kernels with headers, kernel without)."""
    source = headers(cache, release)
    tree = os.path.dirname(os.path.dirname(os.path.dirname(source)))
    for part in ("usr", "lib"):
        shutil.copytree(os.path.join(tree, part), os.path.join(root, part), symlinks=True, dirs_exist_ok=True)
    makefile = os.path.join(root, "usr/src", f"linux-headers-{release}", "Makefile")
    with open(makefile) as text:
        content = text.read()
    with open(makefile, "w") as text:
        text.write(re.sub(r"^include \S+/usr/src/", "include /usr/src/", content, flags=re.MULTILINE))
    second = f"{release}-second"
    os.makedirs(os.path.join(root, "lib/modules", second))
    os.symlink(f"/usr/src/linux-headers-{release}", os.path.join(root, "lib/modules", second, "build"))
    bare = "6.1.0-0-amd64"
    os.makedirs(os.path.join(root, "lib/modules", bare, "kernel"))
    # The module index an installed kernel has: DKMS rewrites it, never makes it.
    for kernel in (release, second, bare):
        run(["chroot", root, "depmod", kernel], env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    return [release, second], bare


def files(root):
    """Every path of the tree but the mounted and scratch ones, with its kind and target."""
    listing = {}
    for folder, folders, names in os.walk(root):
        relative = os.path.relpath(folder, root)
        if relative in ("proc", "tmp", "dev", "sys", "run/lock"):
            folders[:] = []
            continue
        for name in folders + names:
            path = os.path.normpath(os.path.join(relative, name))
            full = os.path.join(root, path)
            listing[path] = os.readlink(full) if os.path.islink(full) else ("dir" if os.path.isdir(full) else "file")
    return listing


def repack(package, version, new_version, work):
    """The package as its next version: the DKMS source, its version and the
    maintainer scripts' version moved on."""
    tree = os.path.join(work, "repack")
    run(["dpkg-deb", "-R", package, tree])
    os.rename(os.path.join(tree, f"usr/src/offline-dump-{version}"),
              os.path.join(tree, f"usr/src/offline-dump-{new_version}"))
    for name in ("DEBIAN/control", "DEBIAN/postinst", "DEBIAN/prerm", f"usr/src/offline-dump-{new_version}/dkms.conf"):
        path = os.path.join(tree, name)
        with open(path) as text:
            content = text.read()
        content = re.sub(rf"(Version: |version=|PACKAGE_VERSION=\"){re.escape(version)}\b",
                         lambda match: match.group(1) + new_version, content)
        with open(path, "w") as text:
            text.write(content)
    built = os.path.join(work, f"offline-dump_{new_version}_amd64.deb")
    run(["dpkg-deb", "--root-owner-group", "-b", tree, built])
    return built


def modules(root, kernels):
    return {kernel: sorted(glob.glob(os.path.join(root, "lib/modules", kernel, "updates/dkms/offline_dump_panic.ko*")))
            for kernel in kernels}


def lifecycle(root, package, version, kernels, bare, work):
    def chrooted(*command):
        return run(["chroot", root, *command], env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"})

    before = files(root)
    shutil.copy(package, os.path.join(root, "tmp/old.deb"))
    output = chrooted("dpkg", "-i", "/tmp/old.deb")
    built = modules(root, kernels + [bare])
    expect(all(built[kernel] for kernel in kernels) and not built[bare],
           f"install: DKMS built {built}, expected a module for each of {kernels} and none for {bare}:\n{output}")
    expect(os.path.islink(os.path.join(root, UNIT_LINK)), f"install: {UNIT_LINK} was not made")
    expect(os.access(os.path.join(root, "lib/systemd/system-generators/offline-dump-generator"), os.X_OK),
           "install: the generator is missing")
    status = chrooted("dkms", "status", "-m", "offline-dump")
    expect(all(f"offline-dump/{version}, {kernel}" in status for kernel in kernels), f"dkms status: {status}")

    # What the service leaves at run time: a record of what it armed, the
    # VMCOREINFO copy, a reservations proposal.
    for path, text in (("run/offline-dump/armed", "mode=collect-only\n"),
                       ("var/lib/offline-dump/vmcoreinfo", "OSRELEASE=6.1.0-59-amd64\n"),
                       ("var/lib/offline-dump/memmap-proposal", "# proposed\nmemmap=18M$0x600000\n")):
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as out:
            out.write(text)

    new_version = version + ".1"
    upgrade = repack(package, version, new_version, work)
    shutil.copy(upgrade, os.path.join(root, "tmp/new.deb"))
    output = chrooted("dpkg", "-i", "/tmp/new.deb")
    status = chrooted("dkms", "status", "-m", "offline-dump")
    expect(f"offline-dump/{version}," not in status and
           all(f"offline-dump/{new_version}, {kernel}" in status for kernel in kernels),
           f"upgrade: dkms status says\n{status}\nexpected {new_version} alone, for {kernels}:\n{output}")
    expect(not os.path.exists(os.path.join(root, f"var/lib/dkms/offline-dump/{version}")),
           f"upgrade: DKMS still holds {version}")
    built = modules(root, kernels)
    expect(all(built[kernel] for kernel in kernels), f"upgrade: modules {built}")
    expect(os.path.exists(os.path.join(root, "run/offline-dump/armed")),
           "upgrade: the service's record is gone: an upgrade disarmed the machine")
    expect(os.path.islink(os.path.join(root, UNIT_LINK)), "upgrade: the unit is no longer enabled")

    output = chrooted("dpkg", "-r", "offline-dump")
    built = modules(root, kernels)
    expect(not any(built.values()), f"remove: modules left {built}")
    expect(not os.path.exists(os.path.join(root, "run/offline-dump/armed")),
           f"remove: the service's record is still there: prerm did not stop it:\n{output}")
    expect(not glob.glob(os.path.join(root, "usr/src/offline-dump-*")) and
           not os.path.exists(os.path.join(root, "var/lib/dkms/offline-dump")),
           "remove: DKMS's tree or the module source is left")
    expect(os.path.exists(os.path.join(root, "etc/default/offline-dump")),
           "remove: the settings went before the purge")

    chrooted("dpkg", "-P", "offline-dump")
    after = files(root)
    added = sorted(path for path in set(after) - set(before) if not BOOKKEEPING.match(path))
    removed = sorted(path for path in set(before) - set(after) if not BOOKKEEPING.match(path))
    changed = sorted(path for path in set(before) & set(after)
                     if before[path] != after[path] and not BOOKKEEPING.match(path))
    expect(not added and not removed and not changed,
           f"purge left the chroot changed: added {added}, removed {removed}, changed {changed}")
    return new_version


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--package-dir", required=True)
    parser.add_argument("--kernel-cache", required=True)
    parser.add_argument("--chroot-cache", required=True)
    args = parser.parse_args()
    debs = glob.glob(os.path.join(args.package_dir, "*.deb"))
    if len(debs) != 1:
        sys.exit(f"expected one package in {args.package_dir}, found {debs}")
    version = run(["dpkg-deb", "--field", debs[0], "Version"]).strip()
    try:
        tarball = chroot_tarball(args.chroot_cache, sorted(set(BUILD_TOOLS + depends(debs[0]))))
        vmlinuz, _ = fetch_kernel(args.kernel_cache, [])
        release = kernel_release(vmlinuz)
        with tempfile.TemporaryDirectory(dir=args.chroot_cache) as work:
            root = os.path.join(work, "root")
            os.makedirs(root)
            run(["tar", "-C", root, "--numeric-owner", "-xf", tarball])
            kernels, bare = install_headers(root, args.kernel_cache, release)
            proc = os.path.join(root, "proc")
            run(["mount", "-t", "proc", "proc", proc])
            try:
                new_version = lifecycle(root, debs[0], version, kernels, bare, work)
            finally:
                run(["umount", proc])
    except Failure as failure:
        sys.exit(str(failure))
    print(f"installed {version} (DKMS built for {', '.join(kernels)}, skipped {bare}, which has no headers), "
          f"upgraded to {new_version}, removed and purged: the chroot is as it was")


if __name__ == "__main__":
    main()
