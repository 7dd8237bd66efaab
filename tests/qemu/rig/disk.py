"""The disks the emulated machines boot, made without root (truncate, sgdisk,
mtools): an ESP as partition 1 and a second partition, the dump partition
unless a scenario gives it another type; a whole-disk FAT for the Linux
guests' saves; a disk whose GPT the firmware refuses. Partition 2 is read,
written, compared and resized here alone."""

import dataclasses
import hashlib
import os
import shutil
import struct
import uuid
import zlib

from rig.errors import run

SECTOR = 512
MIB = 1 << 20

ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
DUMP_TYPE = "66C9B323-F7FC-48B6-BF96-6F32E335A428"
DATA_TYPE = "0FC63DAF-8483-4772-8E79-3D69D8477DE4"
DISK_GUID = "2B8A7E1C-1F0A-4C51-8C3E-6A0D5B7C9E11"
ESP_GUID = "6F1C2D3E-4A5B-4C6D-8E7F-0A1B2C3D4E5F"
# The baseline harness finds the dump partition by this GUID (known_bytes.h).
DUMP_GUID = "5D1E3A90-6B1F-4C2E-9A7D-3F0E2B1C4D5E"

ESP_START = 1 * MIB
ESP_SIZE = 32 * MIB
SECOND_START = ESP_START + ESP_SIZE
# Room after partition 2 for the backup GPT.
TAIL = 1 * MIB
BLOCK = 16 * MIB
SPARSE_BLOCK = 4 * MIB  # the unit a copy leaves a hole for

GPT_ENTRIES = 128
GPT_ENTRY_SIZE = 128


@dataclasses.dataclass
class Disk:
    path: str
    second_start: int  # byte offset of partition 2
    second_size: int
    second_type: str = DUMP_TYPE
    sector: int = SECTOR

    def read(self, offset, count):
        """count bytes of partition 2 from offset."""
        with open(self.path, "rb") as image:
            image.seek(self.second_start + offset)
            return image.read(count)

    def write(self, offset, data):
        with open(self.path, "r+b") as image:
            image.seek(self.second_start + offset)
            image.write(data)

    def blocks(self, count=None, size=BLOCK):
        """Partition 2's bytes, its first count or all of them, in blocks of size."""
        left = self.second_size if count is None else count
        with open(self.path, "rb") as image:
            image.seek(self.second_start)
            while left:
                block = image.read(min(left, size))
                if not block:
                    return
                yield block
                left -= len(block)

    def digest_of_second(self):
        digest = hashlib.sha256()
        for block in self.blocks():
            digest.update(block)
        return digest.hexdigest()

    def second_starts_with(self, path, count):
        """Whether partition 2's first count bytes are path's first count."""
        with open(path, "rb") as other:
            for block in self.blocks(count):
                if other.read(len(block)) != block:
                    return False
        return True

    def copy_second(self, target):
        """Partition 2 into the file target, its zero blocks as holes."""
        with open(target, "wb") as out:
            out.truncate(self.second_size)
            at = 0
            for block in self.blocks(size=SPARSE_BLOCK):
                if block.count(0) != len(block):
                    out.seek(at)
                    out.write(block)
                at += len(block)
        return target

    def resize_second(self, size):
        """Partition 2 made size bytes from where it starts, its bytes kept;
        the image grows when the partition and the backup GPT need it."""
        total = self.second_start + size + TAIL
        if os.path.getsize(self.path) < total:
            with open(self.path, "r+b") as image:
                image.truncate(total)
        self.second_size = size
        write_table(self)


def write_gpt(path, sector, partitions):
    """A GPT for a disk of sector-byte logical blocks, which sgdisk cannot make
    on an image file (it takes every file for 512-byte blocks): a protective
    MBR, the header at LBA 1 with the entries after it, and the backup pair at
    the end. partitions: (first LBA, last LBA, type, unique GUID, name)."""
    total = os.path.getsize(path) // sector
    array_sectors = GPT_ENTRIES * GPT_ENTRY_SIZE // sector
    entries = bytearray(GPT_ENTRIES * GPT_ENTRY_SIZE)
    for index, (first, last, kind, unique, name) in enumerate(partitions):
        entries[index * GPT_ENTRY_SIZE:(index + 1) * GPT_ENTRY_SIZE] = (
            uuid.UUID(kind).bytes_le + uuid.UUID(unique).bytes_le + struct.pack("<QQQ", first, last, 0)
            + name.encode("utf-16-le").ljust(72, b"\0"))
    entries_crc = zlib.crc32(entries)

    def header(own, other, entries_at):
        fields = struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x10000, 92, 0, 0, own, other, 2 + array_sectors,
                             total - 2 - array_sectors, uuid.UUID(DISK_GUID).bytes_le, entries_at, GPT_ENTRIES,
                             GPT_ENTRY_SIZE, entries_crc)
        fields = fields[:16] + struct.pack("<I", zlib.crc32(fields)) + fields[20:]
        return fields.ljust(sector, b"\0")

    mbr = bytearray(sector)
    mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\x00\x02\x00", 0xEE, b"\xff\xff\xff", 1,
                               min(total - 1, 0xFFFFFFFF))
    mbr[510:512] = b"\x55\xaa"
    with open(path, "r+b") as image:
        for lba, data in ((0, bytes(mbr)), (1, header(1, total - 1, 2)), (2, bytes(entries)),
                          (total - 1 - array_sectors, bytes(entries)),
                          (total - 1, header(total - 1, 1, total - 1 - array_sectors))):
            image.seek(lba * sector)
            image.write(data)


def write_table(disk):
    """The disk's whole GPT, written anew: the ESP, then partition 2."""
    sector = disk.sector
    first, second_first = ESP_START // sector, disk.second_start // sector
    second_last = second_first + disk.second_size // sector - 1
    if sector == SECTOR:
        run(["sgdisk", "--clear", "-U", DISK_GUID,
             "-n", f"1:{first}:{second_first - 1}", "-t", f"1:{ESP_TYPE}", "-u", f"1:{ESP_GUID}", "-c", "1:ESP",
             "-n", f"2:{second_first}:{second_last}", "-t", f"2:{disk.second_type}", "-u", f"2:{DUMP_GUID}",
             "-c", "2:dump", disk.path])
    else:
        write_gpt(disk.path, sector, [(first, second_first - 1, ESP_TYPE, ESP_GUID, "ESP"),
                                      (second_first, second_last, disk.second_type, DUMP_GUID, "dump")])


def make_disk(path, efi_files, second_size, second_type=DUMP_TYPE, sector=SECTOR):
    """An ESP with efi_files ({path on ESP: host file}) as partition 1 and a
    second partition of second_type and second_size bytes, all sparse, on a
    disk of sector-byte logical blocks."""
    with open(path, "wb") as image:
        image.truncate(SECOND_START + second_size + TAIL)
    disk = Disk(path, SECOND_START, second_size, second_type, sector)
    write_table(disk)
    esp = f"{path}@@{ESP_START}"
    # The file system's sectors are the disk's: firmware reads no smaller unit.
    sizes = [] if sector == SECTOR else ["-M", str(sector), "-S", str(sector.bit_length() - 8)]
    run(["mformat", "-i", esp, *sizes, "-T", str(ESP_SIZE // sector), "-h", "64", "-s", "32", "-v", "ESP", "::"])
    made = set()
    for target, source in sorted(efi_files.items()):
        folders = target.strip("/").split("/")[:-1]
        for depth in range(1, len(folders) + 1):
            folder = "::/" + "/".join(folders[:depth])
            if folder not in made:
                run(["mmd", "-i", esp, folder])
                made.add(folder)
        run(["mcopy", "-i", esp, source, "::" + target])
    return disk


def make_fat_disk(path, size, label="SAVE"):
    """A FAT file system over a whole disk, read on the host with mtools."""
    with open(path, "wb") as image:
        image.truncate(size)
    run(["mformat", "-i", path, "-F", "-T", str(size // SECTOR), "-h", "64", "-s", "32", "-v", label, "::"])
    return path


def read_fat_disk(path, folder):
    """Every file of a whole-disk FAT, copied into folder (made afresh)."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    run(["mcopy", "-s", "-n", "-i", path, "::/*", folder])
    return folder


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
    return path
