"""A disk whose GPT the firmware refuses, yet whose dump-type entry carries
the unique GUID of a partition on another disk, and a machine that has it as
its first disk, ahead of the boot disk."""

from qemu_rig import DUMP_TYPE, MIB, SECTOR, Machine, disk_device_arguments, run

FOREIGN_DISK_GUID = "9C4E2A71-3B5D-4F60-8A1B-2C3D4E5F6071"
ENTRY_NAME_OFFSET = 56  # of the partition name within a GPT entry
ENTRIES_LBA = 2


def make_refused_gpt_disk(path, unique_guid, size=8 * MIB):
    """One dump-type partition with unique_guid, after which its entry array
    no longer matches the header's CRC and the backup GPT is gone: the
    firmware exposes none of its partitions, but the entry is still there
    for anyone who reads the array without checking it."""
    with open(path, "wb") as image:
        image.truncate(size)
    run(["sgdisk", "-U", FOREIGN_DISK_GUID, "-n", "1:2048:+4M", "-t", f"1:{DUMP_TYPE}", "-u", f"1:{unique_guid}",
         "-c", "1:foreign", path])
    with open(path, "r+b") as image:
        image.seek(ENTRIES_LBA * SECTOR + ENTRY_NAME_OFFSET)
        image.write("stale".encode("utf-16-le"))
        image.seek(size - SECTOR)
        image.write(bytes(SECTOR))


class ForeignDiskMachine(Machine):
    """A machine with the refused disk first in PCI order, so its handle
    comes first in the firmware's list, and the boot disk after it, first in
    the boot order: a boot manager that tried the refused disk first went
    on to its own shell after the dump's reset."""

    def __init__(self, work, disk, foreign_path, **kwargs):
        super().__init__(work, disk, **kwargs)
        self.foreign_path = foreign_path

    def disk_arguments(self):
        return ["-drive", f"if=none,id=foreign,format=raw,cache=unsafe,file={self.foreign_path}",
                *disk_device_arguments(self.disk_device, "foreign"),
                "-drive", f"if=none,id=disk0,format=raw,cache=unsafe,file={self.disk.path}",
                *disk_device_arguments(self.disk_device, "disk0", bootindex=0)]
