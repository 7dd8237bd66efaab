"""The panic hook, offline_dump_panic.ko, in Debian's kernel in OVMF, one
scenario per run, in one emulated machine through its resets:

- boot 1, Linux: installs the driver with efibootmgr --driver, loads the
  module with every CPU's crash_notes and crash_kexec_post_notifiers set, as
  the boot service does, then panics as the scenario says;
- boot 2, firmware: the driver dumps the context the module left and resets.

The host then reads the dump's context records and header from the disk.

Scenarios:
  sysrq      a panic from sysrq on CPU 0: both CPUs' records, CPU 0's from
             crash_setup_regs, CPU 1's from its crash_notes; at load the
             module counts two pstore variables planted before it, and
             armed says N while crash_kexec_post_notifiers is off
  cpu1       the panic on CPU 1, repeated (one run a usable host CPU, 4 to
             10): CPU 0's registers in every one
  nmi        QEMU's NMI to every CPU with unknown_nmi_panic: every CPU's
             registers, and no WARNING on the console
  four_cpus  four CPUs, the panic on CPU 3; crash_notes lists CPUs 0 and 1
             only, and the module finds CPU 2's and 3's
  hotplug    one CPU of two possible at load; QEMU adds CPU 1 afterwards and
             the guest brings it online: armed stays Y, and the panic on
             CPU 0 leaves CPU 1's registers from the note the module found
  offline    three CPUs, CPU 1 offline, the panic on CPU 2: CPU 1's record
             holds no registers, and the kernel log says why
  oops       panic_on_oops and a NULL dereference: CPU 0's record holds the
             registers that the kernel's Oops dump printed
  locked     the efivars lock is held when the panic comes, as by a writer
             stopped with the other CPUs: the module writes all the same
  too_many   the variable takes one record: the panicking CPU's (CPU 1's),
             and the kernel log says one CPU was left out
  full_store the variable store filled to within a few KiB: the module
             refuses to load, with the store's figures
  noruntime  efi=noruntime: the module refuses to load and says why; armed=Y
             at load is refused, armed being read-only
  service    the packaged offline-dump-boot arms instead: at the boot that
             installs the driver it refuses, saying the driver did not
             run, and the guest reboots; then rawdump collect finds
             nothing, efibootmgr, rawdump status and check pass, modprobe
             loads the module as DKMS installs it, which finds the
             driver's sign of this boot, and the guest panics on CPU 0.
             OVMF, booting -kernel at that third boot, leaves the dump
             partition's handle without Disk I/O: the driver connects it

Elsewhere the module is loaded at the boot that installs the driver, with
require_driver=N; sysrq first sees it refused without.

Each runs on Debian 12's 6.1 (linux_panic_module_NAME) and on its 6.12
(linux_panic_module_6.12_NAME), each kernel with a cache of its own."""

import dataclasses
import functools
import json
import os
import re
import shutil
import socket
import struct
import tempfile
import threading
import time

from rig.disk import MIB, make_disk
from rig.efi_log import DUMP_MESSAGE
from rig.errors import RigError, expect, run
from rig.linux.console import GuestConsole
from rig.linux.cpu_records import panicking_cpu
from rig.linux.guest import GUEST_CONSOLE, GUEST_FILES, LinuxGuestMachine, host_program, modules_dep, unpack_package
from rig.linux.headers import build_module
from rig.linux.initramfs import append_files, build_initramfs
from rig.linux.kernel import DEFAULT_META, fetch_kernel, kernel_release
from rig import registry

MODULES = ["virtio_pci", "virtio_blk", "efivarfs"]
MEMORY = "256M"
DUMP_PARTITION = 384 * MIB
BOOT_TIMEOUT = 240
# The kernels the scenarios run on: the test names' infix, the meta-package
# and the cache folder.
KERNELS = [("", DEFAULT_META, "linux-guest-kernel"), ("6.12_", "linux-image-6.12-amd64", "linux-guest-kernel-6.12")]

RECORD_SIZE = 1232
FULL_FLAGS = 0x10001F  # control, integer, segments, floating point, debug registers
NOTE_FLAGS = 0x100007  # control, integer, segments: what crash_notes hold
REGISTERS = ["rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
             "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rip"]
# The functions of the module that run at panic; crash_setup_regs takes RIP
# in whichever of them the compiler put it.
PANIC_PATH = {"fill_panicking_cpu", "fill_records", "offline_dump_panic"}

# The record of a CPU without registers, as the readers take it: all zero.
NO_REGISTERS = 0
# A variable's name beside its data: "OfflineCpuContext" in UCS-2 with its NUL.
CONTEXT_NAME_BYTES = 36
CONTEXT_HEADER_BYTES = 8
# What the guest's console says when it waits for the host, and the QMP
# command the host then sends, by scenario.
HOST_STEPS = {
    "nmi": ("@@ waiting for the NMI", "inject-nmi", None),
    # QEMU's default CPU model for TCG, in the one free socket.
    "hotplug": ("@@ waiting for CPU 1", "device_add",
                {"driver": "qemu64-x86_64-cpu", "socket-id": 1, "core-id": 0, "thread-id": 0}),
}


@dataclasses.dataclass
class Scenario:
    # The CPUs present at the panic, and QEMU's -smp when it differs.
    cpus: int = 2
    smp: str = ""
    # The CPU the guest panics on; None where the NMI picks it.
    panics_on: int = 0
    append: str = ""
    # Runs of a race: at most this many, one a usable host CPU but at least
    # four, so that a small CI machine still repeats it and a big one finds
    # a rare loss.
    runs: int = 1
    # The CPUs whose records must hold no registers, and the kernel log's reason.
    without: str = ""
    # The boots: the panic's and the dump's (after service's install boot), or one that powers off.
    boots: int = 2
    # The meta-packages whose kernels run it; None for all.
    kernels: set = None


SCENARIOS = {
    "sysrq": Scenario(),
    "cpu1": Scenario(panics_on=1, runs=10),
    "nmi": Scenario(panics_on=None),
    "four_cpus": Scenario(cpus=4, panics_on=3),
    # 6.12 refuses QEMU's hot-added CPU ("ACPI: Unable to map lapic to
    # logical cpu number"), possible_cpus=2 or not: 6.1 only.
    "hotplug": Scenario(smp="1,maxcpus=2,sockets=2,cores=1,threads=1", kernels={DEFAULT_META}),
    "offline": Scenario(cpus=3, panics_on=2, without="1 of 3 CPUs without registers: CPU 1 is offline"),
    "oops": Scenario(),
    "locked": Scenario(),
    "too_many": Scenario(panics_on=1),
    "full_store": Scenario(boots=1),
    "noruntime": Scenario(append="efi=noruntime", boots=1),
    "service": Scenario(boots=3),
}


class PanicMachine(LinuxGuestMachine):
    """The rig's machine with Debian's kernel and the test's initramfs from
    fw_cfg, kept through the panic's reset and the driver's. Where the
    scenario has a host step, a second QMP socket sends its command once the
    guest's console asks."""

    def __init__(self, work, disk, vmlinuz, initrd, scenario):
        self.scenario = SCENARIOS[scenario]
        self.step = HOST_STEPS.get(scenario)
        self.step_socket = os.path.join(tempfile.mkdtemp(prefix="step_"), "qmp") if self.step else None
        extra = ["-kernel", vmlinuz, "-initrd", initrd, "-append",
                 f"{GUEST_CONSOLE} quiet panic=-1 offline_dump_scenario={scenario} "
                 f"{self.scenario.append}".strip()]
        if self.step_socket:
            extra += ["-qmp", f"unix:{self.step_socket},server=on,wait=off"]
        super().__init__(work, disk, extra, memory=MEMORY, cpus=self.scenario.cpus,
                         boot_timeout=BOOT_TIMEOUT)
        self.step_answer = None

    def qemu(self, harness_command, serial, debug, reboot=False):
        if self.step_socket and serial.startswith("file:"):
            threading.Thread(target=self.host_step, args=(serial[len("file:"):],), daemon=True).start()
        command = super().qemu(harness_command, serial, debug, reboot)
        if self.scenario.smp:
            command[command.index("-smp") + 1] = self.scenario.smp
        return command

    def host_step(self, serial_path):
        """The scenario's QMP command once the console shows its marker; the
        answer in step_answer, for the test to check."""
        marker, name, arguments = self.step
        deadline = time.monotonic() + BOOT_TIMEOUT
        while time.monotonic() < deadline:
            try:
                with open(serial_path, "rb") as serial:
                    if marker.encode() in serial.read():
                        break
            except OSError:
                pass
            time.sleep(0.2)
        else:
            return
        with socket.socket(socket.AF_UNIX) as qmp:
            qmp.connect(self.step_socket)
            replies = qmp.makefile("rb")
            replies.readline()  # the greeting
            for request in ({"execute": "qmp_capabilities"},
                            {"execute": name, **({"arguments": arguments} if arguments else {})}):
                qmp.sendall(json.dumps(request).encode() + b"\n")
                while True:
                    answer = json.loads(replies.readline())
                    if "return" in answer or "error" in answer:
                        break
            self.step_answer = answer


def initramfs(path, modules, programs, extra):
    """The busybox initramfs with programs (their libraries found by ldd) and
    extra files ({guest path: host file}, scripts and modules) appended as a
    second archive, which the kernel unpacks over the first."""
    build_initramfs(path, os.path.join(GUEST_FILES, "panic_module_init.sh"), modules, {
        "/usr/bin/efibootmgr": host_program("efibootmgr"),
        **programs,
    })
    append_files(path, extra)


def symbols(console):
    """{name: address} of the kernel's text bounds and the module's symbols."""
    found = {}
    for line in console.all_marks("symbol"):
        address, _, name = line.split()[:3]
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
        fields["cs"] = struct.unpack_from("<H", record, 0x38)[0]
        fields["ss"] = struct.unpack_from("<H", record, 0x42)[0]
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


DRIVER_NOT_RUN = "offline_dump_panic: the firmware's offline dump driver did not run at this boot " \
    "(no OfflineDumpConfigTable variable)"


def check_service_refused(install):
    """The boot that installed the driver: the service refused to arm, in
    one line that says why and what to do, and loaded nothing."""
    refused = install.output("refused_service")
    expect(install.said("install boot") and install.exit("refused_service") == 1 and
           "offline-dump: not arming: the driver did not run at this boot, so no crash would be dumped: Driver0000 "
           "names '\\EFI\\offline_dump\\offline_dump.efi' (no mounted ESP shows it) but the firmware did not run it "
           "at this boot: if it was installed during this boot, reboot\n" in refused and
           "armed" not in refused and "offline_dump_panic:" not in install,
           f"the service did not refuse at the boot that installed the driver:\n{refused}")


def check_variables_left(first):
    """The armed parameter and the variables the module wrote at load; the
    VMCOREINFO note's address."""
    expect(first.first_line("armed") == "Y", "the armed parameter does not say Y")
    address = int(first.mark("vmcoreinfo").split()[0], 16)
    expect(first.mark("os_data") == struct.pack("<Q", address).hex(),
           f"OfflineMemoryDumpOsData is {first.mark('os_data')}, not the VMCOREINFO note at {address:#x}")
    expect(first.mark("use_capability") == "01",
           f"OfflineMemoryDumpUseCapability is {first.mark('use_capability')}, not 01")
    return address


def check_service(boots, rawdump, disk_path):
    endings = [boot.ended_by for boot in boots]
    expect(endings == ["reset", "reset", "reset"],
           f"expected the install boot, the arming boot's panic and the driver's reset, saw {endings}")
    install, arming = GuestConsole(boots[0].serial), GuestConsole(boots[1].serial)
    expect(install.exit("efivarfs") == 0 and install.exit("install") == 0,
           "the first boot could not mount efivarfs or install the driver")
    check_service_refused(install)
    expect(arming.said("arming boot") and arming.exit("service") == 0 and
           "offline-dump: armed: offline_dump_panic loaded with the crash_notes of 2 CPUs" in arming and
           "did not run" not in arming, "offline-dump-boot start did not arm once the driver had run")
    expect("@@ no panic" not in arming, "the kernel did not panic")
    address = check_variables_left(arming)
    dump = GuestConsole(boots[2].serial)
    expect(DUMP_MESSAGE in dump and not dump.said("linux boot"), "the third boot was not the firmware's dump")
    header = json.loads(run([rawdump, "info", "--json", disk_path]))["Header"]
    os_data = header["OsData"]
    os_data = int(os_data, 0) if isinstance(os_data, str) else os_data
    expect(os_data == address, f"the dump's OsData is {os_data:#x}, not the note's {address:#x}")
    panicking = check_records("service", arming, records(rawdump, disk_path), symbols(arming))
    return f"refused at the boot that installed the driver, armed and panicked on CPU {panicking} at the next; " \
        f"dumped; OsData {address:#x}"


def check_armed(first, rawdump, disk_path, scenario):
    expect(first.exit("efivarfs") == 0 and first.exit("install") == 0,
           "the first boot could not mount efivarfs or install the driver")
    expect(first.exit("load") == 0, "insmod offline_dump_panic.ko failed")
    expect(f"{DRIVER_NOT_RUN}: loading as require_driver=N says" in first,
           "the kernel log does not say that the module loaded without the driver's sign, as told")
    address = check_variables_left(first)
    header = json.loads(run([rawdump, "info", "--json", disk_path]))["Header"]
    os_data = header["OsData"]
    os_data = int(os_data, 0) if isinstance(os_data, str) else os_data
    expect(os_data == address, f"the dump's OsData is {os_data:#x}, not the note's {address:#x}")
    planted = "3112 bytes in 2 variables" if scenario == "sysrq" else "0 bytes in 0 variables"
    expect(f"offline_dump_panic: pstore's dump-type* variables take {planted}" in first,
           f"the kernel log does not say that pstore's variables take {planted}")
    records_needed = 1 if scenario == "too_many" else SCENARIOS[scenario].cpus
    needed = CONTEXT_NAME_BYTES + CONTEXT_HEADER_BYTES + RECORD_SIZE * records_needed
    expect(re.search(rf"offline_dump_panic: the variable store has \d+ of \d+ bytes left, "
                     rf"OfflineCpuContext needs up to {needed}\n", first.text),
           f"the kernel log does not say that the store has room for the largest write, {needed} bytes")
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


def check_records(scenario, first, saved, table):
    """Every CPU's record in CPU order: the panicking CPU's from the module,
    the others' from their crash notes, those the scenario names empty."""
    cpus = SCENARIOS[scenario].cpus
    expect(len(saved) == cpus, f"expected {cpus} records, the dump holds {len(saved)}")
    panicking = panicking_cpu(first.text)
    expect(panicking is not None and panicking < cpus, "the console does not say which CPU panicked")
    expected = SCENARIOS[scenario].panics_on
    expect(expected is None or panicking == expected, f"CPU {panicking} panicked, not CPU {expected}")
    empty = {1} if scenario == "offline" else set()
    for cpu, record in enumerate(saved):
        what = f"CPU {cpu}'s record"
        if cpu in empty:
            expect(record["flags"] == NO_REGISTERS and not any(record[name] for name in REGISTERS),
                   f"{what} holds registers, though the CPU was offline: {record}")
        elif cpu == panicking:
            check_panicking(record, table, what)
        else:
            check_stopped(record, table, what)
    with_registers = cpus - len(empty)
    expect(f"offline_dump_panic: wrote OfflineCpuContext: {cpus} CPUs' records, {with_registers} with registers"
           in first, f"the kernel log does not say that {cpus} records, {with_registers} with registers, were written")
    without = SCENARIOS[scenario].without
    expect((f"offline_dump_panic: {without}" in first) if without else "CPUs without registers" not in first,
           f"the kernel log does not say: {without}" if without else "the kernel log names CPUs without registers")
    return panicking


def check_scenario(scenario, boots, rawdump, disk_path):
    endings = [boot.ended_by for boot in boots]
    first = GuestConsole(boots[0].serial)
    if scenario == "noruntime":
        expect(endings == ["power-off"], f"expected one boot ended by poweroff, saw {endings}")
        expect(first.exit("load") not in (None, 0), "the module loaded with EFI runtime services off")
        expect("offline_dump_panic: EFI runtime services are off: not armed" in first,
               "the kernel log does not say why the module refused")
        expect(first.exit("armed") not in (None, 0), "an armed parameter exists though the module refused")
        expect(first.exit("read_only") not in (None, 0) and "offline_dump_panic: armed is read-only" in first
               and "BUG:" not in first, "armed=Y at load was not refused cleanly")
        return "refused to load: EFI runtime services are off; armed=Y refused as read-only"
    if scenario == "full_store":
        expect(endings == ["power-off"], f"expected one boot ended by poweroff, saw {endings}")
        fillers = int(first.mark("fillers") or 0)
        expect(fillers > 0, "the guest could not fill the variable store")
        expect(first.exit("load") not in (None, 0), "the module loaded into a full variable store")
        needed = CONTEXT_NAME_BYTES + CONTEXT_HEADER_BYTES + RECORD_SIZE * 2
        refused = re.search(rf"offline_dump_panic: the variable store has (\d+) of \d+ bytes left, OfflineCpuContext "
                            rf"needs up to {needed} and 5120 to spare: not armed", first.text)
        expect(refused and int(refused.group(1)) < needed + 5120,
               "the kernel log does not give the full store's figures and refuse")
        return f"{fillers} variables left {refused.group(1)} bytes; the module refused to load"
    if scenario == "service":
        return check_service(boots, rawdump, disk_path)
    expect(endings == ["reset", "reset"], f"expected the panic's reset and the driver's, saw {endings}")
    expect("@@ no panic" not in first, "the kernel did not panic")
    dump = GuestConsole(boots[1].serial)
    expect(DUMP_MESSAGE in dump and not dump.said("linux boot"),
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
    if scenario == "oops":
        expect(len(saved) == 2, f"expected 2 records, the dump holds {len(saved)}")
        check_stopped(saved[1], table, "CPU 1's record")
        function, offset, printed = oops_registers(first.text)
        start = re.search(r"panic_fixture: dereferencing NULL in ([0-9a-f]{16})", first.text)
        expect(function == "panic_fixture_init" and start, "the Oops was not the fixture's NULL dereference")
        record = saved[0]
        expect(record["flags"] == FULL_FLAGS, f"the oops record's ContextFlags is {record['flags']:#x}")
        expect(record["rip"] == int(start.group(1), 16) + offset,
               f"RIP {record['rip']:#x} is not the Oops's {function}+{offset:#x}")
        differing = {name: (record[name], value) for name, value in printed.items() if record[name] != value}
        expect(not differing, f"registers differing from the Oops dump (record, Oops): {differing}")
        expect("offline_dump_panic: wrote OfflineCpuContext: 2 CPUs' records, 2 with registers" in first,
               "the kernel log does not say that both records hold registers")
        return (f"CPU 0's record equals the Oops dump: RIP {function}+{offset:#x}, "
                f"{', '.join(sorted(printed))}; CPU 1's RIP {saved[1]['rip']:#x} in the kernel's text")
    panicking = check_records(scenario, first, saved, table)
    if scenario == "sysrq":
        expect(first.exit("pstore1") == 0 and first.exit("pstore2") == 0,
               "the pstore variables could not be planted")
        expect(first.first_line("armed_without_post_notifiers") == "N",
               "armed did not say N while crash_kexec_post_notifiers was off")
        expect(first.exit("refused") not in (None, 0) and
               f"{DRIVER_NOT_RUN}: not armed; install it with offline-dump-install-driver (signed, under Secure "
               "Boot) and reboot; rawdump status says why it did not run" in first,
               "the module loaded, or did not say why not, though the driver had not run at this boot")
    if scenario == "locked":
        expect(first.exit("hold") == 0 and "panic_fixture: holding the efivars lock" in first,
               "the fixture did not take the efivars lock")
    if scenario == "nmi":
        expect("Kernel panic - not syncing: NMI: Not continuing" in first, "the panic was not the NMI's")
        expect("in NMI context" in first, "the kernel log does not say that the context was written in NMI")
        expect("WARNING" not in first, "the console shows a WARNING: "
               + first.text[max(0, first.text.find("WARNING") - 200):first.text.find("WARNING") + 1500])
    if scenario == "hotplug":
        expect(first.exit("online") == 0, "the guest could not bring CPU 1 online")
        expect(first.first_line("armed_after_hotplug") == "Y",
               "armed did not say Y with CPU 1 added after the load")
        expect("offline_dump_panic: crash notes of 1 CPU not listed found at their per-CPU offsets" in first,
               "the kernel log does not say that the module found the possible CPU's note")
    if scenario == "four_cpus":
        expect("offline_dump_panic: crash notes of 2 CPUs not listed found at their per-CPU offsets" in first,
               "the kernel log does not say that the module found CPU 2's and 3's notes")
    rips = ", ".join(f"CPU {cpu} {function_at(table, record['rip']) if cpu == panicking else hex(record['rip'])}"
                     for cpu, record in enumerate(saved) if record["flags"])
    return f"CPU {panicking} panicked; RIPs {rips}; OsData {address:#x}"


def one_run(context, name, work, vmlinuz, initrd):
    driver = os.path.join(context.option("efi_dir"), "offline_dump.efi")
    disk = make_disk(os.path.join(work, "disk.img"), {"/EFI/offline_dump/offline_dump.efi": driver}, DUMP_PARTITION)
    machine = PanicMachine(work, disk, vmlinuz, initrd, name)
    boots = machine.run(None, SCENARIOS[name].boots)
    if machine.step:
        expect(machine.step_answer == {"return": {}},
               f"QEMU's {machine.step[1]} answered {machine.step_answer}")
    return check_scenario(name, boots, context.option("rawdump"), disk.path), boots


def panic_test(context, name, meta, cache):
    """name's panic on the kernel of meta, whose downloads cache keeps."""
    work, cache = context.work, context.cache(cache)
    vmlinuz, modules = fetch_kernel(cache, MODULES, meta)
    release = kernel_release(vmlinuz)
    initrd = os.path.join(work, "initramfs.cpio")
    panic_hook = build_module(cache, release)
    programs = {}
    extra = {
        "/lib/offline_dump_panic.ko": panic_hook,
        "/lib/panic_fixture.ko": build_module(cache, release, os.path.join(GUEST_FILES, "panic_fixture")),
    }
    if name == "service":
        tree = unpack_package(context.option("package_dir"), work)
        programs = {"/usr/bin/rawdump": os.path.join(tree, "usr/bin/rawdump"), "/bin/bash": host_program("bash")}
        extra.update({
            "/usr/lib/offline-dump/offline-dump-boot": os.path.join(tree, "usr/lib/offline-dump/offline-dump-boot"),
            "/etc/default/offline-dump": os.path.join(tree, "etc/default/offline-dump"),
            f"/lib/modules/{release}/updates/dkms/offline_dump_panic.ko": panic_hook,
            f"/lib/modules/{release}/modules.dep": modules_dep(work),
        })
    initramfs(initrd, modules, programs, extra)
    runs = repeats(SCENARIOS[name].runs)
    seconds = 0.0
    for number in range(1, runs + 1):
        run_work = os.path.join(work, f"run{number}") if runs > 1 else work
        os.makedirs(run_work, exist_ok=True)
        try:
            summary, boots = one_run(context, name, run_work, vmlinuz, initrd)
        except RigError as error:
            raise RigError(f"run {number} of {runs}: {error}") from error
        seconds += sum(boot.seconds for boot in boots)
        if runs > 1:
            print(f"run {number}: {summary}")
            # A failure's logs are then the failing run's alone.
            if not context.options.keep:
                shutil.rmtree(run_work)
    print(f"{name} on {release}, {runs} run{'s' if runs > 1 else ''} in {seconds:.1f} s: "
          f"{f'all {runs} passed; the last: ' if runs > 1 else ''}{summary}")


def repeats(most):
    return most if most == 1 else min(most, max(4, len(os.sched_getaffinity(0))))


for infix, meta, cache in KERNELS:
    for name, panic in SCENARIOS.items():
        if panic.kernels is None or meta in panic.kernels:
            registry.scenario(functools.partial(panic_test, name=name, meta=meta, cache=cache),
                              name=f"linux_panic_module_{infix}{name}",
                              needs=("package",) if name == "service" else ())
