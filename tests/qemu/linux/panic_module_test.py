#!/usr/bin/env python3
"""The panic hook, offline_dump_panic.ko, in Debian's kernel in OVMF, one
scenario per run, in one emulated machine through its resets:

- boot 1, Linux: installs the driver with efibootmgr --driver, loads the
  module with every CPU's crash_notes and crash_kexec_post_notifiers set, as
  the boot service does, then panics as the scenario says;
- boot 2, firmware: the driver dumps the context the module left and resets.

The host then reads the dump's context records and header from the disk.

Scenarios:
  sysrq      a panic from sysrq on CPU 0: both CPUs' records, CPU 0's from
             crash_setup_regs, CPU 1's from its crash_notes
  oops       panic_on_oops and a NULL dereference: CPU 0's record holds the
             registers that the kernel's Oops dump printed
  locked     the efivars lock is held when the panic comes: the module
             writes through the runtime wrapper instead
  too_many   the variable takes one record: the panicking CPU's (CPU 1's),
             and the kernel log says one CPU was left out
  noruntime  efi=noruntime: the module refuses to load and says why; armed=Y
             at load is refused, armed being read-only
  service    the packaged offline-dump-boot arms instead: rawdump collect
             finds nothing, efibootmgr and rawdump check pass, modprobe
             loads the module as DKMS installs it; then as sysrq

python3 panic_module_test.py SCENARIO --efi-image FILE --kernel-cache DIR --rawdump FILE
    [--package-dir DIR] [--keep DIR]"""

import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
from guest_kernel import KernelError, fetch_kernel  # noqa: E402
from initramfs import build_initramfs  # noqa: E402
from kernel_headers import build_module, kernel_release  # noqa: E402
from linux_rig import GUEST_CONSOLE, LinuxGuestMachine, expect, run_test, unpack_package  # noqa: E402
from qemu_rig import MIB, make_disk, run  # noqa: E402

MODULES = ["virtio_pci", "virtio_blk", "efivarfs"]
MEMORY = "256M"
CPUS = 2
DUMP_PARTITION = 384 * MIB
BOOT_TIMEOUT = 240
MESSAGE = "Performing Crash Dump..."

RECORD_SIZE = 1232
FULL_FLAGS = 0x10001F  # control, integer, segments, floating point, debug registers
NOTE_FLAGS = 0x100007  # control, integer, segments: what crash_notes hold
REGISTERS = ["rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
             "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rip"]
# The functions of the module that run at panic; crash_setup_regs takes RIP
# in whichever of them the compiler put it.
PANIC_PATH = {"fill_panicking_cpu", "fill_records", "offline_dump_panic"}

SCENARIOS = {
    "sysrq": "",
    "oops": "",
    "locked": "",
    "too_many": "",
    "noruntime": "efi=noruntime",
    "service": "",
}


class PanicMachine(LinuxGuestMachine):
    """The rig's machine with Debian's kernel and the test's initramfs from
    fw_cfg, kept through the panic's reset and the driver's."""

    def __init__(self, work, disk, vmlinuz, initrd, scenario):
        super().__init__(work, disk, ["-kernel", vmlinuz, "-initrd", initrd, "-append",
                                      f"{GUEST_CONSOLE} quiet panic=-1 offline_dump_scenario={scenario} "
                                      f"{SCENARIOS[scenario]}".strip()],
                         memory=MEMORY, cpus=CPUS, boot_timeout=BOOT_TIMEOUT)


def initramfs(path, work, modules, programs, extra):
    """The busybox initramfs with programs (their libraries found by ldd) and
    extra files ({guest path: host file}, scripts and modules) appended as a
    second archive, which the kernel unpacks over the first."""
    build_initramfs(path, os.path.join(HERE, "panic_module_init.sh"), modules, {
        "/usr/bin/efibootmgr": shutil.which("efibootmgr") or "/usr/bin/efibootmgr",
        **programs,
    })
    tree = os.path.join(work, "extra")
    for target, source in extra.items():
        os.makedirs(os.path.dirname(os.path.join(tree, target.lstrip("/"))), exist_ok=True)
        shutil.copyfile(source, os.path.join(tree, target.lstrip("/")))
        shutil.copymode(source, os.path.join(tree, target.lstrip("/")))
    # With its folders: the kernel makes no parent folder for a file it unpacks.
    names = subprocess.run(["find", ".", "-print0"], cwd=tree, capture_output=True, check=True).stdout
    with open(path, "ab") as archive:
        subprocess.run(["cpio", "--null", "--create", "--format=newc", "--owner=0:0", "--quiet"],
                       cwd=tree, input=names, stdout=archive, check=True)


def modules_dep(work):
    """What depmod writes for the one module DKMS installed, which busybox's modprobe reads."""
    path = os.path.join(work, "modules.dep")
    with open(path, "w") as dep:
        dep.write("updates/dkms/offline_dump_panic.ko:\n")
    return path


def step_exit(boot, name):
    match = re.search(rf"^@@ exit {name} (\d+)$", boot, re.MULTILINE)
    return int(match.group(1)) if match else None


def marked(boot, name):
    match = re.search(rf"^@@ {name} ?(.*)$", boot, re.MULTILINE)
    return match.group(1).strip() if match else None


def symbols(boot):
    """{name: address} of the kernel's text bounds and the module's symbols."""
    found = {}
    for address, name in re.findall(r"^@@ symbol ([0-9a-f]+) \w (\w+)", boot, re.MULTILINE):
        found[name] = int(address, 16)
    return found


def function_at(table, address):
    below = [(start, name) for name, start in table.items() if start <= address]
    return max(below)[1] if below else None


def records(rawdump, disk):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "context")
        run([rawdump, "extract", disk, "--context", path])
        with open(path, "rb") as context:
            data = context.read()
    expect(len(data) % RECORD_SIZE == 0, f"the context is {len(data)} bytes, not whole records")
    decoded = []
    for at in range(0, len(data), RECORD_SIZE):
        record = data[at:at + RECORD_SIZE]
        fields = dict(zip(REGISTERS, struct.unpack_from("<17Q", record, 0x78)))
        fields["flags"] = struct.unpack_from("<I", record, 0x30)[0]
        fields["cs"], fields["ss"] = struct.unpack_from("<H", record, 0x38)[0], struct.unpack_from("<H", record, 0x42)[0]
        fields["eflags"] = struct.unpack_from("<I", record, 0x44)[0]
        fields["mxcsr"] = struct.unpack_from("<I", record, 0x34)[0]
        fields["fxsave_mxcsr"] = struct.unpack_from("<I", record, 0x100 + 24)[0]
        decoded.append(fields)
    return decoded


def oops_registers(boot):
    """The registers of the first Oops dump on the console, and its RIP as
    function+offset."""
    rip = re.search(r"RIP: 0010:(\w+)\+0x([0-9a-f]+)/0x[0-9a-f]+", boot)
    rsp = re.search(r"RSP: 0018:([0-9a-f]{16}) EFLAGS: ([0-9a-f]{8})", boot)
    expect(rip and rsp, "the console shows no Oops register dump")
    registers = {"rsp": int(rsp.group(1), 16), "eflags": int(rsp.group(2), 16)}
    tail = boot[rsp.end():]
    for name in ("RAX", "RBX", "RCX", "RDX", "RSI", "RDI", "RBP", "R08", "R09", "R10", "R11", "R12",
                 "R13", "R14", "R15"):
        value = re.search(rf"\b{name}: ([0-9a-f]{{16}})", tail)
        expect(value, f"the Oops dump lacks {name}")
        registers[name.lower().replace("r0", "r")] = int(value.group(1), 16)
    return rip.group(1), int(rip.group(2), 16), registers


def check_armed(first, rawdump, disk_path, scenario):
    expect(step_exit(first, "efivarfs") == 0 and step_exit(first, "install") == 0,
           "the first boot could not mount efivarfs or install the driver")
    if scenario == "service":
        expect(step_exit(first, "service") == 0 and
               "offline-dump: armed: offline_dump_panic loaded with the crash_notes of 2 CPUs" in first,
               "offline-dump-boot start did not arm")
    else:
        expect(step_exit(first, "load") == 0, "insmod offline_dump_panic.ko failed")
    expect(re.search(r"^@@ step armed: .*\nY$", first, re.MULTILINE), "the armed parameter does not say Y")
    address = int(marked(first, "vmcoreinfo").split()[0], 16)
    expect(marked(first, "os_data") == struct.pack("<Q", address).hex(),
           f"OfflineMemoryDumpOsData is {marked(first, 'os_data')}, not the VMCOREINFO note at {address:#x}")
    expect(marked(first, "use_capability") == "01",
           f"OfflineMemoryDumpUseCapability is {marked(first, 'use_capability')}, not 01")
    header = json.loads(run([rawdump, "info", "--json", disk_path]))["Header"]
    os_data = header["OsData"]
    os_data = int(os_data, 0) if isinstance(os_data, str) else os_data
    expect(os_data == address, f"the dump's OsData is {os_data:#x}, not the note's {address:#x}")
    return address


def check_panicking(record, table, what):
    expect(record["flags"] == FULL_FLAGS, f"{what}: ContextFlags {record['flags']:#x}, not {FULL_FLAGS:#x}")
    function = function_at({name: address for name, address in table.items() if name not in ("_stext", "_etext")},
                           record["rip"])
    expect(function in PANIC_PATH, f"{what}: RIP {record['rip']:#x} is in {function}, not the module's panic path")
    expect(record["cs"] == 0x10 and record["ss"] in (0, 0x18) and record["rsp"] >= 1 << 63,
           f"{what}: not kernel-mode registers: {record}")
    expect(record["mxcsr"] == record["fxsave_mxcsr"] and record["mxcsr"] & 0x1F80 == 0x1F80,
           f"{what}: MXCSR {record['mxcsr']:#x} is not the FXSAVE area's {record['fxsave_mxcsr']:#x}")


def check_stopped(record, table, what):
    expect(record["flags"] == NOTE_FLAGS, f"{what}: ContextFlags {record['flags']:#x}, not {NOTE_FLAGS:#x}")
    expect(table["_stext"] <= record["rip"] < table["_etext"] and record["rsp"] >= 1 << 63,
           f"{what}: RIP {record['rip']:#x} is not in the kernel's text "
           f"[{table['_stext']:#x}, {table['_etext']:#x}) or RSP {record['rsp']:#x} is no kernel stack")


def check_scenario(scenario, boots, rawdump, disk_path):
    endings = [boot.ended_by for boot in boots]
    first = boots[0].serial
    if scenario == "noruntime":
        expect(endings == ["power-off"], f"expected one boot ended by poweroff, saw {endings}")
        expect(step_exit(first, "load") not in (None, 0), "the module loaded with EFI runtime services off")
        expect("offline_dump_panic: EFI runtime services are off: not armed" in first,
               "the kernel log does not say why the module refused")
        expect(step_exit(first, "armed") not in (None, 0), "an armed parameter exists though the module refused")
        expect(step_exit(first, "read_only") not in (None, 0) and "offline_dump_panic: armed is read-only" in first
               and "BUG:" not in first, "armed=Y at load was not refused cleanly")
        return "refused to load: EFI runtime services are off; armed=Y refused as read-only"
    expect(endings == ["reset", "reset"], f"expected the panic's reset and the driver's, saw {endings}")
    expect("@@ no panic" not in first, "the kernel did not panic")
    expect(MESSAGE in boots[1].serial and "@@ linux boot" not in boots[1].serial,
           "the second boot was not the firmware's dump")
    address = check_armed(first, rawdump, disk_path, scenario)
    table = symbols(first)
    expect("_stext" in table and "_etext" in table and PANIC_PATH & set(table),
           f"/proc/kallsyms lacked the kernel's text or the module's functions: {sorted(table)}")
    saved = records(rawdump, disk_path)
    if scenario == "too_many":
        expect("offline_dump_panic: 1 of 2 CPUs left out of OfflineCpuContext, which holds 1 records, "
               "CPU 1's first" in first, "the kernel log does not say which CPU was left out")
        expect(len(saved) == 1, f"expected one record, the dump holds {len(saved)}")
        check_panicking(saved[0], table, "the one record")
        return f"one record, CPU 1's (RIP in {function_at(table, saved[0]['rip'])}); the log said 1 of 2 left out"
    expect("offline_dump_panic: wrote OfflineCpuContext: 2 CPUs' records" in first,
           "the kernel log does not say that the context was written")
    expect(len(saved) == CPUS, f"expected {CPUS} records, the dump holds {len(saved)}")
    check_stopped(saved[1], table, "CPU 1's record")
    if scenario == "oops":
        function, offset, printed = oops_registers(first)
        start = re.search(r"panic_fixture: dereferencing NULL in ([0-9a-f]{16})", first)
        expect(function == "panic_fixture_init" and start, "the Oops was not the fixture's NULL dereference")
        record = saved[0]
        expect(record["flags"] == FULL_FLAGS, f"the oops record's ContextFlags is {record['flags']:#x}")
        expect(record["rip"] == int(start.group(1), 16) + offset,
               f"RIP {record['rip']:#x} is not the Oops's {function}+{offset:#x}")
        differing = {name: (record[name], value) for name, value in printed.items() if record[name] != value}
        expect(not differing, f"registers differing from the Oops dump (record, Oops): {differing}")
        return (f"CPU 0's record equals the Oops dump: RIP {function}+{offset:#x}, "
                f"{', '.join(sorted(printed))}; CPU 1's RIP {saved[1]['rip']:#x} in the kernel's text")
    check_panicking(saved[0], table, "CPU 0's record")
    if scenario == "locked":
        expect(step_exit(first, "hold") == 0 and "panic_fixture: holding the efivars lock" in first,
               "the fixture did not take the efivars lock")
        expect("offline_dump_panic: efivars lock is taken: writing through the runtime wrapper" in first,
               "the kernel log does not say that the lock was taken")
    return (f"CPU 0's RIP in {function_at(table, saved[0]['rip'])}, CPU 1's {saved[1]['rip']:#x} in the "
            f"kernel's text; OsData {address:#x}")


def scenario_test(args, work, boots):
    vmlinuz, modules = fetch_kernel(args.kernel_cache, MODULES)
    release = kernel_release(vmlinuz)
    initrd = os.path.join(work, "initramfs.cpio")
    panic_hook = build_module(args.kernel_cache, release)
    programs = {}
    extra = {
        "/lib/offline_dump_panic.ko": panic_hook,
        "/lib/panic_fixture.ko": build_module(args.kernel_cache, release, os.path.join(HERE, "panic_fixture")),
    }
    if args.scenario == "service":
        tree = unpack_package(args.package_dir, work)
        programs = {"/usr/bin/rawdump": os.path.join(tree, "usr/bin/rawdump"),
                    "/bin/bash": shutil.which("bash") or "/bin/bash"}
        extra.update({
            "/usr/lib/offline-dump/offline-dump-boot": os.path.join(tree, "usr/lib/offline-dump/offline-dump-boot"),
            "/etc/default/offline-dump": os.path.join(tree, "etc/default/offline-dump"),
            f"/lib/modules/{release}/updates/dkms/offline_dump_panic.ko": panic_hook,
            f"/lib/modules/{release}/modules.dep": modules_dep(work),
        })
    initramfs(initrd, work, modules, programs, extra)
    disk = make_disk(os.path.join(work, "disk.img"),
                     {"/EFI/offline_dump/offline_dump.efi": args.efi_image}, DUMP_PARTITION)
    machine = PanicMachine(work, disk, vmlinuz, initrd, args.scenario)
    boots.extend(machine.run(None, 1 if args.scenario == "noruntime" else 2))
    summary = check_scenario(args.scenario, boots, args.rawdump, disk.path)
    print(f"{args.scenario} on {release}, {len(boots)} boots in "
          f"{sum(boot.seconds for boot in boots):.1f} s: {summary}")


def main():
    # The build makes one test per name printed here.
    if sys.argv[1:] == ["--list"]:
        print(";".join(SCENARIOS))
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--efi-image", required=True)
    parser.add_argument("--kernel-cache", required=True)
    parser.add_argument("--rawdump", required=True)
    parser.add_argument("--package-dir", help="the Debian package whose boot service the service scenario runs")
    parser.add_argument("--keep", help="keep the disk and logs in this folder")
    args = parser.parse_args()
    return run_test(lambda work, boots: scenario_test(args, work, boots), args.keep, "panic-module-",
                    (KernelError,))


if __name__ == "__main__":
    sys.exit(main())
