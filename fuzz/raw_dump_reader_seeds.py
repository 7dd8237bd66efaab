#!/usr/bin/env python3
"""Writes the seed corpus of raw_dump_reader_fuzzer: small images of each
shape, one cut short, and GPT disks (512- and 4096-byte blocks) holding one.
Run from anywhere: python3 raw_dump_reader_seeds.py OUTPUT_FOLDER"""
import os
import struct
import sys
import zlib

DUMP_TYPE = bytes.fromhex("23b3c966fcf7b648bf966f32e335a428")  # {66C9B323-F7FC-48B6-BF96-6F32E335A428}


def image(ranges, contexts=None, os_data=0x1234):
    count = len(ranges) + (contexts is not None)
    offset = 56 + 64 * count
    records, data = b"", b""
    for base, pages in ranges:
        size = pages * 4096
        records += struct.pack("<IIIQQQ8x20s", 1, 0x1000, 1, offset, size, base, b"DDR")
        data += bytes((base + i) * 7 & 0xFF for i in range(size))
        offset += size
    if contexts is not None:
        size = contexts * 1232
        records += struct.pack("<IIIQQHI10x20s", 1, 0x1000, 2, offset, size, 9, contexts, b"CPU")
        data += bytes(i * 3 & 0xFF for i in range(size))
        offset += size
    header = struct.pack("<8sIIQQIQQI", b"Raw_Dmp!", 0x1000, 1, os_data, 0, 1, offset, 0, count)
    return header + records + data


def gpt_disk(block, blocks, first, last, contents, entries=4):
    disk = bytearray(block * blocks)
    disk[446 + 4] = 0xEE
    disk[446 + 8:446 + 16] = struct.pack("<II", 1, blocks - 1)
    disk[510:512] = b"\x55\xaa"
    entry = DUMP_TYPE + bytes(range(16)) + struct.pack("<QQQ", first, last, 0) + bytes(72)
    array = entry + bytes(128 * (entries - 1))
    array_blocks = -(-len(array) // block)
    for lba, other, array_lba in ((1, blocks - 1, 2), (blocks - 1, 1, blocks - 1 - array_blocks)):
        fields = struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x10000, 92, 0, 0, lba, other,
                             2 + array_blocks, blocks - 2 - array_blocks, bytes(range(16)),
                             array_lba, entries, 128, zlib.crc32(array))
        fields = fields[:16] + struct.pack("<I", zlib.crc32(fields)) + fields[20:]
        disk[lba * block:lba * block + 92] = fields
        disk[array_lba * block:array_lba * block + len(array)] = array
    disk[first * block:first * block + len(contents)] = contents
    return bytes(disk)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    small = image([(0x100000, 1), (0x200000, 0)], contexts=1)
    seeds = {
        "header_only": image([]),
        "context_only": image([], contexts=1),
        "ranges_and_context": small,
        "empty_context": image([(0x1000, 1)], contexts=0),
        "cut_short": small[:3000],
        "gpt_512": gpt_disk(512, 48, 6, 40, image([(0x1000, 0)], contexts=1)),
        "gpt_4096": gpt_disk(4096, 8, 3, 5, image([(0x1000, 0)], contexts=0)),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as seed:
            seed.write(data)


main()
