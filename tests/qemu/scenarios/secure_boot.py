"""The driver under Secure Boot, in OVMF's Secure Boot build with its test
keys enrolled (Debian's ovmf: OVMF_CODE_4M.secboot.fd, OVMF_VARS_4M.snakeoil.fd
and the snakeoil key and certificate that signed them into db). Linux boots
as one image signed with that key: systemd's stub holding Debian's kernel,
the initramfs and the command line, \\EFI\\BOOT\\BOOTX64.EFI on the ESP. The
kernel locks itself down.

Scenarios (one machine each, through its resets):
  signed    the driver signed with the db key: boot 1 installs it with
            offline-dump-install-driver, the settings naming the key, and
            reboots; boot 2 sees it ran (rawdump status); the boot
            service meets the panic hook signed by a key the kernel does
            not trust, as DKMS's is before its enrolment: lockdown refuses
            it, the service says so and arms as in mode variables
            (rawdump arm under lockdown), status --all shows it, then it
            stops; with the hook signed by the db key the service arms in
            mode module, status --all says so, and the guest panics;
            boot 3 is the firmware's dump; boot 4 sees the dump verify,
            and the host finds both CPUs' registers in it.
  unsigned  no key configured: boot 1 installs the packaged driver as it
            is, warned that Secure Boot will refuse it; boot 2 sees
            that it did not run, Secure Boot refusing its unsigned image,
            and the boot service and rawdump arm refuse; it powers off.

Debian's kernel trusts the keys of db for modules (it loads them into its
platform keyring and checks module signatures against it), so a test key
in db is one the kernel trusts, without shim or a MOK.

The key's password is the one Debian publishes with it; the key is
decrypted into the test's work folder, used by sbsign and removed with it.
The scenarios are linux_secure_boot_signed and linux_secure_boot_unsigned."""

import functools
import json
import os
import re
import shutil

from rig.disk import MIB, make_disk
from rig.efi_log import DUMP_MESSAGE
from rig.errors import expect, run
from rig.linux.console import GuestConsole
from rig.linux.cpu_records import RECORD_SIZE, decode_record
from rig.linux.guest import GUEST_FILES, LinuxGuestMachine, host_program, modules_dep, unpack_package
from rig.linux.headers import build_module, headers
from rig.linux.initramfs import build_initramfs
from rig.linux.kernel import fetch_kernel, kernel_release
from rig.machine import OVMF_DIR
from rig.registry import scenario

KERNEL_CACHE = "linux-guest-kernel"
MODULES = ["virtio_pci", "virtio_blk", "efivarfs", "vfat", "nls_cp437", "nls_ascii"]
SECURE_CODE = os.path.join(OVMF_DIR, "OVMF_CODE_4M.secboot.fd")
SNAKEOIL_VARS = os.path.join(OVMF_DIR, "OVMF_VARS_4M.snakeoil.fd")
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SNAKEOIL_PASSWORD = "snakeoil"
STUB = "/usr/lib/systemd/boot/efi/linuxx64.efi.stub"
GUEST_KEY = "/etc/offline-dump/db.key"
GUEST_CERT = "/etc/offline-dump/db.pem"
COMMAND_LINE = "console=ttyS0 quiet panic=-1 offline_dump_scenario={}"
# Kernel addresses start here (the upper half).
KERNEL_SPACE = 1 << 63
DUMP_PARTITION = 640 * MIB


class SecureBootMachine(LinuxGuestMachine):
    """The rig's machine on the Secure Boot firmware: q35 with SMM, the
    flash's secure property on, a copy of the snakeoil variable store."""

    def __init__(self, work, disk):
        super().__init__(work, disk, [], memory="512M", cpus=2, boot_timeout=400)
        shutil.copyfile(SNAKEOIL_VARS, self.vars)

    def qemu(self, harness_command, serial, debug, reboot=False):
        command = super().qemu(harness_command, serial, debug, reboot)
        command[command.index("q35")] = "q35,smm=on"
        code = next(at for at, word in enumerate(command) if word.endswith("OVMF_CODE_4M.fd"))
        command[code] = command[code].replace(os.path.join(OVMF_DIR, "OVMF_CODE_4M.fd"), SECURE_CODE)
        return command + ["-global", "driver=cfi.pflash01,property=secure,value=on"]


def signing_key(work):
    """The snakeoil key without its password, for sbsign, in the work folder."""
    key = os.path.join(work, "db.key")
    run(["openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin", f"pass:{SNAKEOIL_PASSWORD}", "-out", key])
    os.chmod(key, 0o600)
    return key


def sign(key, image, signed):
    run(["sbsign", "--key", key, "--cert", SNAKEOIL_CERT, "--output", signed, image])
    return signed


def signed_hooks(work, cache, release, db_key):
    """The panic hook signed twice with the kernel's sign-file: by a key made
    here, which the kernel does not trust (DKMS's before its enrolment), and
    by the db key."""
    module = build_module(cache, release)
    sign_file = os.path.join(headers(cache, release), "scripts", "sign-file")
    untrusted_key, untrusted_cert = os.path.join(work, "mok.key"), os.path.join(work, "mok.der")
    run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-outform", "DER",
         "-subj", "/CN=offline-dump test module key", "-keyout", untrusted_key, "-out", untrusted_cert])
    signed = {}
    for name, key, cert in (("untrusted", untrusted_key, untrusted_cert), ("db", db_key, SNAKEOIL_CERT)):
        signed[name] = os.path.join(work, f"offline_dump_panic.{name}.ko")
        shutil.copyfile(module, signed[name])
        run([sign_file, "sha256", key, cert, signed[name]])
    os.remove(untrusted_key)
    return signed


def unified_image(work, vmlinuz, initrd, key, scenario):
    """The stub with the kernel, initramfs and command line, signed."""
    osrel = os.path.join(work, "osrel")
    cmdline = os.path.join(work, "cmdline")
    with open(osrel, "w") as out:
        out.write('ID=offline-dump-test\nNAME="offline_dump Secure Boot guest"\n')
    with open(cmdline, "w") as out:
        out.write(COMMAND_LINE.format(scenario))
    image = os.path.join(work, "linux.efi")
    # Section addresses above the stub's own and apart from each other.
    run(["objcopy",
         "--add-section", f".osrel={osrel}", "--change-section-vma", ".osrel=0x20000",
         "--add-section", f".cmdline={cmdline}", "--change-section-vma", ".cmdline=0x30000",
         "--add-section", f".linux={vmlinuz}", "--change-section-vma", ".linux=0x2000000",
         "--add-section", f".initrd={initrd}", "--change-section-vma", ".initrd=0x4000000",
         STUB, image])
    return sign(key, image, os.path.join(work, "linux.signed.efi"))


def check_common(boot, number):
    exits = boot.exits()
    expect(exits.get("efivarfs") == 0 and exits.get("esp") == 0,
           f"boot {number}: efivarfs or the ESP did not mount: {exits}")
    expect("Kernel is locked down from EFI Secure Boot" in boot, f"boot {number}: the kernel is not locked down")
    expect(exits.get("dev_mem") != 0, f"boot {number}: /dev/mem was readable under lockdown")


def context_records(rawdump, disk):
    """The registers of each context record in the dump on the disk."""
    context = os.path.join(os.path.dirname(disk), "context")
    run([rawdump, "extract", disk, "--context", context])
    with open(context, "rb") as records:
        data = records.read()
    expect(data and len(data) % RECORD_SIZE == 0, f"the dump's context is {len(data)} bytes, not whole records")
    return [decode_record(data[at:at + RECORD_SIZE]) for at in range(0, len(data), RECORD_SIZE)]


def check_signed(boots, rawdump, disk):
    endings = [boot.ended_by for boot in boots]
    expect(endings == ["reset", "reset", "reset", "power-off"],
           f"expected the install boot, the arming boot, the dump and a power-off, saw {endings}")
    install, arming, dump, after = (GuestConsole(boot.serial) for boot in boots)
    for number, boot in ((1, install), (2, arming), (4, after)):
        check_common(boot, number)
    expect(install.said("install boot") and install.exit("install") == 0 and
           f"(signed with {GUEST_CERT})" in install.output("install"),
           f"boot 1 did not install the signed driver:\n{install.output('install')}")
    expect(arming.exit("reinstall") == 0 and "already loads" in arming.output("reinstall") and
           arming.output("entries").count("offline_dump") == 1,
           f"boot 2: installing again did not keep the one entry:\n{arming.output('reinstall')}"
           f"{arming.output('entries')}")
    expect("did not run at this boot" in install.output("installed_status"),
           f"boot 1: status did not say the just installed driver has not run:\n"
           f"{install.output('installed_status')}")
    status = arming.output("status")
    expect(arming.said("arming boot") and "ran at this boot: record version 1, CrashContextPresent 0" in status
           and "SecureBoot                      on (SetupMode off)" in status
           and "an Authenticode signature of" in status,
           f"boot 2: status does not say the signed driver ran under Secure Boot:\n{status}")
    expect("[integrity]" in arming.output("lockdown"),
           f"boot 2: the kernel is not locked down in integrity mode: {arming.output('lockdown')}")
    # The hook DKMS would have signed before its key is enrolled: refused, said, armed without it.
    fallback = arming.output("fallback")
    expect(arming.exit("fallback") == 0 and
           "offline-dump: warning: the kernel is locked down (Secure Boot) and refused offline_dump_panic, which no "
           "key it trusts signed (" in fallback and "): enroll DKMS's key (mokutil --import /var/lib/dkms/mok.pub, "
           "confirm at the next boot): falling back to mode variables, whose dumps hold no CPU registers" in fallback
           and "offline-dump: armed: any reset before a clean shutdown dumps" in fallback,
           f"boot 2: the service did not fall back to variables, saying why:\n{fallback}")
    # Debian's kernel enforces module signatures under Secure Boot, lockdown aside.
    expect("Loading of module with unavailable key is rejected" in arming and
           "offline_dump_panic: module verification failed" not in arming,
           "boot 2: the kernel log does not say that it refused the untrusted hook, or it says it loaded an "
           "unverified one")
    fallback_status = arming.output("fallback_status")
    expect(re.search(r"^OfflineCpuContext +waiting: 2 records", fallback_status, re.MULTILINE)
           and re.search(r"^panic hook +advice +not loaded, so the service armed as in mode variables and a dump "
                         r"holds no CPU registers: the kernel is locked down", fallback_status, re.MULTILINE)
           and "the next crash is dumped; see the advice above" in fallback_status
           and arming.exit("fallback_stop") == 0,
           f"boot 2: rawdump arm under lockdown did not arm, status --all does not show the fallback, or stop "
           f"failed:\n{fallback_status}{arming.output('fallback_stop')}")
    service = arming.output("service")
    expect(arming.exit("service") == 0 and
           "offline-dump: armed: offline_dump_panic loaded with the crash_notes of 2 CPUs" in service and
           arming.first_line("hook_armed") == "Y",
           f"boot 2: the hook signed with the db key did not load and arm:\n{service}")
    armed_status = arming.output("armed_status")
    expect(re.search(r"^driver run +ok +ran at this boot: record version 1", armed_status, re.MULTILINE) and
           re.search(r"^panic hook +ok +offline_dump_panic armed, covering the online CPUs", armed_status,
                     re.MULTILINE) and "the next crash is dumped; see the advice above" in armed_status,
           f"boot 2: status --all does not say the driver ran, the hook is armed and the next crash is dumped:\n"
           f"{armed_status}")
    expect("offline_dump_panic: wrote OfflineCpuContext: 2 CPUs' records, 2 with registers" in arming and
           not arming.said("no panic"), "boot 2: the panic did not leave both CPUs' registers")
    expect(DUMP_MESSAGE in dump and not dump.said("linux boot"), "boot 3 was not the firmware's dump")
    expect(after.exit("verify") == 0, f"boot 4: the dump does not verify:\n{after.output('verify')}")
    expect("none: nothing waiting" in after.output("status") and
           "ran at this boot" in after.output("status"),
           f"boot 4: status after the dump:\n{after.output('status')}")
    records = context_records(rawdump, disk)
    kernel = [record for record in records
              if record["CS"] == 0x10 and record["RIP"] >= KERNEL_SPACE and record["RSP"] >= KERNEL_SPACE]
    expect(len(records) == 2 and len(kernel) == 2,
           f"the dump does not hold two CPUs' kernel registers: {records}")
    registers = ", ".join(f"CPU {cpu} RIP {record['RIP']:#x} RSP {record['RSP']:#x}"
                          for cpu, record in enumerate(records))
    return {"offline-dump-install-driver": install.output("install"),
            "rawdump status (boot 1, just installed)": install.output("installed_status"),
            "rawdump status (boot 2)": status,
            "offline-dump-boot start (untrusted hook)": fallback,
            "offline-dump-boot status (armed as in mode variables)": fallback_status,
            "offline-dump-boot start (hook signed with the db key)": service,
            "offline-dump-boot status (armed in mode module)": armed_status,
            "the dump's context records": registers}


def check_unsigned(boots):
    endings = [boot.ended_by for boot in boots]
    expect(endings == ["reset", "power-off"], f"expected the install boot and a power-off, saw {endings}")
    install, arming = (GuestConsole(boot.serial) for boot in boots)
    for number, boot in ((1, install), (2, arming)):
        check_common(boot, number)
    expect(DUMP_MESSAGE not in arming, "the firmware dumped with an unsigned driver")
    expect(install.exit("install") == 0 and
           "warning: Secure Boot is on and no signing key is configured" in install.output("install"),
           f"boot 1: installing the unsigned driver under Secure Boot did not warn:\n{install.output('install')}")
    status = arming.output("status")
    expect("Driver                          did not run at this boot: Secure Boot is on and "
           "'/boot/efi/EFI/offline_dump/offline_dump.efi' carries no Authenticode signature" in status,
           f"boot 2: status does not say Secure Boot refused the unsigned driver:\n{status}")
    expect(arming.exit("require_driver") == 1 and
           "rawdump: the driver did not run at this boot: Secure Boot is on and" in arming.output("require_driver"),
           f"boot 2: status --require-driver did not fail, saying why:\n{arming.output('require_driver')}")
    service = arming.output("service")
    expect(arming.exit("service") == 1 and
           "offline-dump: not arming: the driver did not run at this boot, so no crash would be dumped: Secure Boot "
           "is on and '/boot/efi/EFI/offline_dump/offline_dump.efi' carries no Authenticode signature" in service and
           "armed" not in service,
           f"boot 2: the boot service did not refuse to arm, saying why:\n{service}")
    arm = arming.output("arm")
    expect(arming.exit("arm") == 1 and
           "rawdump: the driver did not run at this boot: Secure Boot is on" in arm and
           "nothing armed" in arm and "armed" not in arming.exits(),
           f"boot 2: arm did not refuse:\n{arm}")
    driver = json.loads(arming.output("status_json"))["Driver"]
    expect(driver["RanThisBoot"] is False and driver["File"]["Signed"] is False and
           driver["NotRunReason"].startswith("Secure Boot is on and"),
           f"boot 2: status --json does not say the driver did not run:\n{arming.output('status_json')}")
    return {"offline-dump-install-driver": install.output("install"),
            "rawdump status (boot 2)": status,
            "offline-dump-boot start": service,
            "rawdump arm": arm}


def secure_boot_test(context, signed):
    work = context.work
    for path in (SECURE_CODE, SNAKEOIL_VARS, SNAKEOIL_KEY, SNAKEOIL_CERT, STUB):
        expect(os.path.exists(path), f"{path} is missing (scripts/setup installs ovmf and systemd-boot-efi)")
    tree = unpack_package(context.option("package_dir"), work)
    cache = context.cache(KERNEL_CACHE)
    vmlinuz, modules = fetch_kernel(cache, MODULES)
    release = kernel_release(vmlinuz)
    initrd = os.path.join(work, "initramfs.cpio")
    key = signing_key(work)
    files = {path: os.path.join(tree, path.lstrip("/")) for path in
             ("/usr/lib/offline-dump/offline_dump.efi", "/usr/sbin/offline-dump-install-driver",
              "/usr/lib/offline-dump/offline-dump-boot", "/etc/default/offline-dump")}
    files[f"/lib/modules/{release}/modules.dep"] = modules_dep(work)
    if signed:
        for name, hook in signed_hooks(work, cache, release, key).items():
            files[f"/lib/offline-dump/offline_dump_panic.{name}.ko"] = hook
        # The administrator's settings: the db key and certificate, as PEM files.
        settings = os.path.join(work, "offline-dump")
        with open(settings, "w") as out:
            out.write(f"OFFLINE_DUMP_SIGNING_KEY={GUEST_KEY}\nOFFLINE_DUMP_SIGNING_CERT={GUEST_CERT}\n")
        files.update({"/etc/default/offline-dump": settings, GUEST_KEY: key, GUEST_CERT: SNAKEOIL_CERT})
    build_initramfs(initrd, os.path.join(GUEST_FILES, "secure_boot_init.sh"), modules, {
        "/usr/bin/rawdump": os.path.join(tree, "usr/bin/rawdump"),
        "/usr/bin/efibootmgr": host_program("efibootmgr"),
        "/usr/bin/sbsign": host_program("sbsign"),
        "/bin/bash": host_program("bash"),
    }, files)
    disk = make_disk(os.path.join(work, "disk.img"), {
        "/EFI/BOOT/BOOTX64.EFI": unified_image(work, vmlinuz, initrd, key, "signed" if signed else "unsigned"),
    }, DUMP_PARTITION)
    os.remove(key)
    boots = SecureBootMachine(work, disk).run(None, 4 if signed else 2)
    if signed:
        outputs = check_signed(boots, os.path.join(tree, "usr/bin/rawdump"), disk.path)
    else:
        outputs = check_unsigned(boots)
    seconds = sum(boot.seconds for boot in boots)
    print(f"{'signed' if signed else 'unsigned'}: {len(boots)} boots in {seconds:.1f} s under Secure Boot")
    for name, text in outputs.items():
        print(f"{name}:\n{text.strip()}")


# The signed driver runs, the service falls back then arms the hook, and a panic dumps with registers; the
# unsigned one is refused: status says so, the service and arm refuse.
scenario(functools.partial(secure_boot_test, signed=True), name="linux_secure_boot_signed", needs=("package",))
scenario(functools.partial(secure_boot_test, signed=False), name="linux_secure_boot_unsigned", needs=("package",))
