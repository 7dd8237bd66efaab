"""The crash cycle of offline_dump.efi in OVMF, as the OVMF and fault
scenarios run it. The boots of a cycle are one machine, a single QEMU process
kept through the guest's resets, so the crashed boot's memory is still there
when the next boot dumps it. Boot A: the harness leaves what a crashed OS
would and installs the probe and the driver as Driver#### options, then
resets. Boot B: the boot manager loads both; at ready-to-boot the driver
dumps and resets before any boot option runs. Boot C: the harness reports
the driver's record and whether the crash context is still there, and
powers off."""

import os
import subprocess

from rig.disk import make_disk
from rig.efi_log import DUMP_MESSAGE
from rig.errors import RigError, expect
from rig.machine import Machine

CONTEXT_RECORDS = 3
# What the harness's setup step leaves by default: dumps allowed, a context of three records.
SETUP = f"setup capability=1 records={CONTEXT_RECORDS}"


def efi_files(efi_dir):
    """The ESP of a cycle: the harness as the boot option, the probe and the driver."""
    tests = os.path.join(efi_dir, "tests", "qemu", "efi")
    return {
        "/EFI/BOOT/BOOTX64.EFI": os.path.join(tests, "qemu_harness.efi"),
        "/EFI/offline_dump/probe.efi": os.path.join(tests, "qemu_probe.efi"),
        "/EFI/offline_dump/offline_dump.efi": os.path.join(efi_dir, "offline_dump.efi"),
    }


def pages_arguments(pages):
    return [argument for page in pages for argument in ("--page", hex(page))]


class Cycle:
    """One scenario's disk, machines and checks, in its work folder."""

    def __init__(self, context):
        self.context = context
        self.work = context.work
        self.disk_image = None

    def disk(self, second_size, **kwargs):
        """The boot disk: the harness, the probe and the driver on the ESP,
        and partition 2 of second_size bytes (make_disk's options)."""
        self.disk_image = make_disk(os.path.join(self.work, "disk.img"), efi_files(self.context.option("efi_dir")),
                                    second_size, **kwargs)
        self.note_partition()
        return self.disk_image

    def note_partition(self):
        # Where partition 2 lies, for whoever looks at a kept disk afterwards.
        with open(os.path.join(self.work, "partition2"), "w") as where:
            where.write(f"{self.disk_image.second_start} {self.disk_image.second_size}\n")

    def machine(self, **kwargs):
        return Machine(self.work, self.disk_image, **kwargs)

    def checker(self, *arguments, must_pass=True):
        disk = self.disk_image
        command = [self.context.option("checker"), arguments[0], "--disk", disk.path, "--start", str(disk.second_start),
                   "--size", str(disk.second_size), *arguments[1:]]
        result = subprocess.run(command, capture_output=True, text=True)
        print(result.stdout, end="")
        if must_pass and result.returncode != 0:
            raise RigError(result.stderr.strip())
        return result

    def cycle(self, machine, setup=SETUP, boots=3):
        """Boots A, B and, when boots is 3, C of one machine; the harness's
        steps are setup, then report."""
        ended = machine.run(f"{setup}; report", boots)
        self.show_boots("ABC", ended)
        expect(len(ended) == boots, f"the machine powered off after {len(ended)} boots, {boots} expected")
        return ended

    def show_boots(self, labels, ended):
        """What each boot reported; fails when one hung."""
        for label, boot in zip(labels, ended):
            print(f"boot {label}: {boot.seconds:.1f} s, ended by {boot.ended_by}")
            for line in boot.efi.lines:
                print(f"  {line}")
            if boot.efi.dumps_started:
                print(f"  console: {DUMP_MESSAGE}")
        for label, boot in zip(labels, ended):
            expect(not boot.hung(), f"boot {label} hung (QEMU ended by timeout after {boot.seconds:.0f} s)")

    def setup_boot(self, boot):
        expect(boot.efi.setup_done, "boot A: the harness did not finish its setup")
        return boot

    def crash_boot(self, boot, dump_expected):
        """Boot B: the driver handles the crash and resets at ready-to-boot."""
        expect(boot.efi.probe_loaded, "boot B: the boot manager did not load the Driver#### probe")
        record = boot.efi.record("probe")
        expect(record, "boot B: the probe saw no driver record in the configuration table")
        expect(record.flags() == (1, 1, 1),
               f"boot B: record (Version, CrashContextPresent, DumpCapable) is {record.flags()}, not (1, 1, 1)")
        expect(not boot.efi.boot_option_ran,
               "boot B: the boot option ran, so the driver did not reset at ready-to-boot")
        expect(boot.ended_by == "reset", f"boot B ended by {boot.ended_by}, not by a reset")
        wanted = 1 if dump_expected else 0
        expect(boot.efi.dumps_started == wanted,
               f"boot B: the console shows '{DUMP_MESSAGE}' {boot.efi.dumps_started} times, {wanted} expected")
        return boot

    def after_boot(self, boot):
        """Boot C: the context is gone and the boot reaches the boot option."""
        expect(boot.efi.boot_option_ran, "boot C: the boot option did not run")
        expect(not boot.efi.dumps_started, "boot C: a second dump started")
        record = boot.efi.record("harness")
        expect(record, "boot C: the harness saw no driver record in the configuration table")
        expect(record.flags() == (1, 0, 1), f"boot C: record is {record.flags()}, not (1, 0, 1)")
        expect(boot.efi.context_present is False, "boot C: OfflineCpuContext was not deleted")
        return boot

    def probe_pages(self, boot):
        expect(boot.efi.probe_pages, "the probe filled no page")
        return boot.efi.probe_pages

    def check_complete(self, boot, *extra):
        """The image on partition 2 is whole: the probe's pages, every
        dumpable byte of its memory map, the OS data and the trailer."""
        pages = pages_arguments(self.probe_pages(boot))
        expect(boot.efi.memory_map, "the probe did not report the memory map")
        # Every complete dump here has room for its trailer after it.
        self.checker("check", "--os-data", "--trailer", *pages,
                     "--memory-bytes", str(boot.efi.memory_map.dumpable_bytes), *extra)

    def complete_cycle(self, machine, setup=SETUP):
        """Boots A, B and C with a complete dump in B."""
        setup_boot, crash, after = self.cycle(machine, setup)
        self.setup_boot(setup_boot)
        self.crash_boot(crash, dump_expected=True)
        self.after_boot(after)
        self.check_complete(crash, "--context-records", str(CONTEXT_RECORDS))
        return crash
