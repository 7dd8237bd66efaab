#!/usr/bin/env python3
"""Writes the seed corpus of dump_partition_search_fuzzer in the input layout
that the fuzzer's source describes: a few valid disks that reach a match and a
few hostile ones, as starting points for mutation."""
import os
import struct
import sys
import uuid
import zlib

DUMP = uuid.UUID("66C9B323-F7FC-48B6-BF96-6F32E335A428").bytes_le
LINUX = uuid.UUID("0FC63DAF-8483-4772-8E79-3D69D8477DE4").bytes_le
BLOCK_SIZE_INDEX = {512: 0, 4096: 1, 88: 2, 87: 3, 64: 4}
DISK_BYTES = 64 << 10
FIRMWARE_PARTITIONS, NO_DISK_IO, DISK_PATH_WITHOUT_END, EXTRA_FIRST = 0x20, 0x10, 0x40, 0x80


def unique(disk, entry):
    return uuid.UUID(f"5EED{disk:02X}{entry:02X}-0000-4000-8000-000000000000").bytes_le


def entries(disk, types, block_size, entry_size=128, count=4, uniques=None):
    array = bytearray(entry_size * count if entry_size * count < DISK_BYTES else 0)
    first = 2 + (128 * count + block_size - 1) // block_size + 2
    for k, kind in enumerate(types):
        name = uniques[k] if uniques else unique(disk, k)
        entry = struct.pack("<16s16sQQQ", kind, name, first + 2 * k, first + 2 * k + 1, 0)
        array[k * entry_size:k * entry_size + min(entry_size, 56)] = entry[:entry_size]
    return bytes(array)


def header(block_size, array, entry_lba=2, count=4, entry_size=128, signature=b"EFI PART"):
    blocks = DISK_BYTES // block_size
    fields = struct.pack("<8sIIIIQQQQ16sQIII", signature, 0x10000, 92, 0, 0, 1, blocks - 1, 3,
                         blocks - 2, uuid.UUID(int=0x5EED).bytes_le, entry_lba, count,
                         entry_size, zlib.crc32(array))
    return fields[:16] + struct.pack("<I", zlib.crc32(fields)) + fields[20:]


def disk(flags, block_size, head, array, handles=()):
    out = bytes([flags | BLOCK_SIZE_INDEX[block_size]]) + head + struct.pack("<H", len(array))
    out += array + bytes([len(handles)])
    for protocols, nodes in handles:
        out += bytes([protocols, len(nodes)]) + b"".join(nodes)
    return out


def raw_node(kind, subkind, length, body=b""):
    return bytes([0, kind, subkind]) + struct.pack("<H", length) + body


def hard_drive(entry, signature_type=2, length=0, disk=0, subtype=0):
    type_byte = 0 if signature_type == 2 else 0x80 | signature_type
    return bytes([1, disk, entry, type_byte, length, subtype])


def instance_end(subtype):
    return bytes([2, subtype])


PCI = raw_node(1, 1, 6, b"\x00\x1f")
ALL = 7  # Block I/O, Disk I/O, a device path
NO_END_NODE = 0x08


def below(disk):
    """A handle whose path begins with the disk's own path."""
    return 0x40 | disk << 4


def standard(disk_index=0, types=(LINUX, DUMP), block_size=512, flags=FIRMWARE_PARTITIONS,
             handles=(), uniques=None, **shape):
    array = entries(disk_index, types, block_size, shape.get("entry_size", 128),
                    shape.get("count", 4), uniques)
    return disk(flags, block_size, header(block_size, array, **shape), array, handles)


def seeds():
    here = [PCI, hard_drive(1)]
    yield "firmware_partitions", b"\x01\x00\x00" + standard()
    yield "block_size_4096", b"\x01\x00\x00" + standard(block_size=4096)
    yield "hand_made_handle", b"\x01\x00\x00" + standard(
        flags=0, handles=[(ALL | below(0), [hard_drive(1)])])
    yield "first_handle_matches", b"\x01\x00\x00" + standard(
        flags=EXTRA_FIRST, handles=[(ALL | below(0), [hard_drive(1)])])
    yield "vendor_node_like_a_hard_drive", b"\x01\x00\x00" + standard(
        flags=0, handles=[(ALL | below(0), [hard_drive(1, subtype=3)])])
    yield "not_below_the_disk", b"\x01\x00\x00" + standard(flags=0, handles=[(ALL, here)])
    yield "mbr_signature", b"\x01\x00\x00" + standard(
        flags=0, handles=[(ALL | below(0), [hard_drive(1, signature_type=1)])])
    yield "short_hard_drive_node", b"\x01\x00\x00" + standard(
        flags=0, handles=[(ALL | below(0), [hard_drive(1, length=41), raw_node(2, 1, 4)])])
    yield "node_shorter_than_header", b"\x01\x00\x00" + standard(
        flags=0, handles=[(ALL | below(0), [raw_node(1, 1, 2), hard_drive(1)])])
    yield "end_of_instance", b"\x01\x00\x00" + standard(
        flags=0, handles=[(ALL | below(0), [instance_end(1), hard_drive(1)])])
    yield "no_end_node", b"\x01\x00\x00" + standard(
        flags=0, handles=[(ALL | below(0) | NO_END_NODE, [hard_drive(1)])])
    yield "disk_path_without_end", b"\x01\x00\x00" + standard(
        flags=FIRMWARE_PARTITIONS | DISK_PATH_WITHOUT_END)
    yield "second_disk", b"\x01\x01\x00" + standard(types=(LINUX,)) + standard(
        disk_index=1, block_size=4096)
    yield "four_disks", b"\x01\x03\x00" + standard(types=(LINUX,)) + standard(
        disk_index=1, types=(LINUX,), flags=0) + standard(disk_index=2, block_size=4096) + \
        standard(disk_index=3)
    # Disk 0's table names disk 1's Linux partition as a dump partition.
    yield "another_disks_partition", b"\x01\x01\x00" + standard(
        types=(DUMP,), flags=0, uniques=[unique(1, 0)],
        handles=[(ALL | below(1), [hard_drive(0, disk=1)])]) + standard(disk_index=1)
    yield "no_disk_io", b"\x01\x01\x00" + standard(flags=FIRMWARE_PARTITIONS | NO_DISK_IO) + \
        standard(disk_index=1)
    yield "entry_size_16", b"\x01\x00\x00" + standard(
        flags=0, entry_size=16, handles=[(ALL | below(0), [hard_drive(1)])])
    yield "count_times_size_2_to_32", b"\x01\x00\x00" + standard(flags=0, count=0x02000000)
    yield "block_size_64", b"\x01\x00\x00" + standard(
        block_size=64, flags=0, entry_lba=4, handles=[(ALL | below(0), [hard_drive(1)])])
    yield "without_permission", b"\x02\x00\x00" + standard()
    yield "second_allocation_fails", b"\x01\x10\x01" + standard()
    yield "lba1_read_fails_after_its_transfer", b"\x01\x21\x00" + standard() + standard(
        disk_index=1)
    yield "array_read_fails_after_its_transfer", b"\x01\x21\x01" + standard() + standard(
        disk_index=1)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus", "dump_partition_search")
    os.makedirs(out, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
