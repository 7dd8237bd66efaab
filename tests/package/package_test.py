"""scripts/package end to end: it builds the release, writes a Debian package
holding rawdump, its man page, the driver image, the README and its docs, the
boot service with its settings and the panic hook's source for DKMS, which
lintian finds free of errors and systemd-analyze verify takes; and the
packaged rawdump runs where a sanitized build cannot (under a rescue system's
memory limit)."""

import argparse
import gzip
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

EXPECTED_FILES = [
    "./usr/bin/rawdump",
    "./usr/lib/offline-dump/offline_dump.efi",
    "./usr/share/man/man1/rawdump.1.gz",
    "./usr/share/doc/offline-dump/README.md",
    "./usr/share/doc/offline-dump/docs/admin/install.md",
    "./usr/share/doc/offline-dump/copyright",
    "./usr/share/doc/offline-dump/changelog.gz",
    "./usr/lib/offline-dump/offline-dump-boot",
    "./usr/sbin/offline-dump-install-driver",
    "./lib/systemd/system/offline-dump.service",
    "./etc/default/offline-dump",
    "./usr/src/offline-dump-{version}/dkms.conf",
    "./usr/src/offline-dump-{version}/Kbuild",
    "./usr/src/offline-dump-{version}/offline_dump_panic.c",
    "./usr/src/offline-dump-{version}/x64_context_record.h",
]
HOST_UNITS = "/lib/systemd/system"
# A rescue system's address-space limit: ASan's shadow memory needs terabytes.
ADDRESS_SPACE_LIMIT_KIB = 256 * 1024


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result.stdout


def json_number(value):
    return int(value, 0) if isinstance(value, str) else value


def header_only_image():
    # "Raw_Dmp!", Version 0x1000, Flags 1, OsData, Reserved1, Mode 1, DumpSize 56, Reserved2, no sections.
    return b"Raw_Dmp!" + struct.pack("<IIQQIQQI", 0x1000, 1, 0x1122, 0, 1, 56, 0, 0)


def check_lintian(package):
    # lintian names the problem after "E:"; warnings may stay.
    result = subprocess.run(["lintian", package], capture_output=True, text=True)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    if errors or result.returncode not in (0, 1) or (result.returncode == 1 and not result.stdout):
        sys.exit(f"lintian ({result.returncode}) on {package}:\n{result.stdout}{result.stderr}")


def check_control(package, version, work):
    control = os.path.join(work, "control")
    run(["dpkg-deb", "--control", package, control])
    with open(os.path.join(control, "conffiles")) as conffiles:
        if "/etc/default/offline-dump" not in conffiles.read().split():
            sys.exit("/etc/default/offline-dump is not a conffile")
    for script, commands in (("postinst", ("add", "install")), ("prerm", ("remove",))):
        with open(os.path.join(control, script)) as text:
            body = text.read()
        if f"\nversion={version}\n" not in body:
            sys.exit(f"{script} does not name version {version}:\n{body}")
        for command in commands:
            if f'dkms {command} -m offline-dump -v "$version"' not in body:
                sys.exit(f"{script} does not run dkms {command} for version {version}:\n{body}")


def check_dkms_and_unit(tree, version):
    with open(os.path.join(tree, f"usr/src/offline-dump-{version}/dkms.conf")) as conf:
        settings = dict(re.findall(r'^(\w+(?:\[0\])?)="([^"]*)"$', conf.read(), re.MULTILINE))
    expected = {"PACKAGE_NAME": "offline-dump", "PACKAGE_VERSION": version,
                "BUILT_MODULE_NAME[0]": "offline_dump_panic"}
    wrong = {key: settings.get(key) for key, value in expected.items() if settings.get(key) != value}
    if wrong:
        sys.exit(f"dkms.conf: {wrong}, expected {expected}")
    # verify resolves the unit's dependencies and commands inside the root:
    # the package's files beside the host's own units.
    units = os.path.join(tree, "lib/systemd/system")
    for unit in os.listdir(HOST_UNITS):
        if not os.path.exists(os.path.join(units, unit)):
            source = os.path.join(HOST_UNITS, unit)
            if os.path.isfile(source) and not os.path.islink(source):
                shutil.copyfile(source, os.path.join(units, unit))
    verify = subprocess.run(["systemd-analyze", "verify", "--man=no", f"--root={tree}", "offline-dump.service"],
                            capture_output=True, text=True)
    if verify.returncode != 0 or verify.stdout.strip() or verify.stderr.strip():
        sys.exit(f"systemd-analyze verify offline-dump.service ({verify.returncode}):\n"
                 f"{verify.stdout}{verify.stderr}")


def check_json_section(page, root):
    """The man page's JSON section is made from the analysts' page: it tells
    of each member of that page's table."""
    with open(os.path.join(root, "docs", "analysis", "json.md"), encoding="utf-8") as doc:
        members = re.findall(r"^\| `(\w+)` \|", doc.read(), re.MULTILINE)
    section = page.partition("\n.SH JSON\n")[2].split("\n.SH ", 1)[0]
    missing = [member for member in members if not re.search(rf"\b{member}\b", section)]
    if not members or missing:
        sys.exit(f"the man page's JSON section lacks {missing or 'members: none found in json.md'}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()

    environment = dict(os.environ, BUILD_DIR=args.build_dir)
    output = run(["bash", os.path.join(args.root, "scripts", "package")], env=environment)
    package = output.strip().splitlines()[-1]
    if not (package.endswith(".deb") and os.path.isfile(package)):
        sys.exit(f"the last line of scripts/package is not a package: {package!r}")

    # The release's driver build is the driver alone: no test image is even a target.
    with open(os.path.join(args.build_dir, "efi", "build.ninja")) as rules:
        targets = rules.read()
    test_images = [name for name in ("qemu_harness", "qemu_probe", "qemu_firmware_facts") if name in targets]
    if test_images:
        sys.exit(f"the release's driver build makes the test images {test_images}")

    version = run(["dpkg-deb", "--field", package, "Version"]).strip()
    listing = run(["dpkg-deb", "--contents", package])
    files = {line.split()[-1] for line in listing.splitlines()}
    missing = [name.format(version=version) for name in EXPECTED_FILES
               if name.format(version=version) not in files]
    if missing:
        sys.exit(f"{package} lacks {missing}:\n{listing}")
    relations = {field: run(["dpkg-deb", "--field", package, field])
                 for field in ("Depends", "Recommends")}
    for field, names in (("Depends", ("libefivar1", "efibootmgr", "kmod")),
                         ("Recommends", ("makedumpfile", "dkms"))):
        lacking = [name for name in names if not re.search(rf"(^|[ ,]){name}\b", relations[field])]
        if lacking:
            sys.exit(f"{field} does not name {lacking}: {relations[field]}")
    check_lintian(package)

    with tempfile.TemporaryDirectory() as work:
        tree = os.path.join(work, "tree")
        run(["dpkg-deb", "-x", package, tree])
        check_control(package, version, work)
        check_dkms_and_unit(tree, version)
        with open(os.path.join(tree, "usr/lib/offline-dump/offline_dump.efi"), "rb") as image:
            pe = image.read(4096)
        pe_offset = struct.unpack_from("<I", pe, 0x3C)[0]
        machine = struct.unpack_from("<H", pe, pe_offset + 4)[0]
        subsystem = struct.unpack_from("<H", pe, pe_offset + 24 + 68)[0]
        if pe[:2] != b"MZ" or pe[pe_offset:pe_offset + 4] != b"PE\0\0" or machine != 0x8664 or subsystem != 11:
            sys.exit(f"the packaged driver is not an x64 EFI boot-service driver (machine {machine:#x}, "
                     f"subsystem {subsystem})")
        with gzip.open(os.path.join(tree, "usr/share/man/man1/rawdump.1.gz"), "rt") as man:
            page = man.read()
        for needed in (".SH NAME", "rawdump", "verify", "arm", ".SH \"EXIT STATUS\"", ".SH JSON",
                       ".SH CLEAR", ".SH EXAMPLES"):
            if needed not in page:
                sys.exit(f"the man page lacks {needed!r}")
        check_json_section(page, args.root)

        dump = os.path.join(work, "dump.img")
        with open(dump, "wb") as image:
            image.write(header_only_image())
        rawdump = os.path.join(tree, "usr/bin/rawdump")
        limited = f"ulimit -v {ADDRESS_SPACE_LIMIT_KIB} && "
        verify = subprocess.run(["sh", "-c", limited + f"'{rawdump}' verify '{dump}'"],
                                capture_output=True, text=True)
        if verify.returncode != 0 or "valid" not in verify.stdout:
            sys.exit(f"packaged rawdump verify under {ADDRESS_SPACE_LIMIT_KIB} KiB: exit {verify.returncode}\n"
                     f"{verify.stdout}{verify.stderr}")
        info = subprocess.run(["sh", "-c", limited + f"'{rawdump}' info --json '{dump}'"],
                              capture_output=True, text=True)
        if info.returncode != 0 or json_number(json.loads(info.stdout)["Header"]["OsData"]) != 0x1122:
            sys.exit(f"packaged rawdump info: exit {info.returncode}\n{info.stdout}{info.stderr}")
    print(f"{package}: {len(files)} entries; the packaged rawdump verified an image under a "
          f"{ADDRESS_SPACE_LIMIT_KIB // 1024} MiB address-space limit")


if __name__ == "__main__":
    main()
