"""The trailer the driver leaves after the image: the dump boot's memory map
as the driver read it, read here on its own from the layout (a 48-byte
record, then 32-byte descriptors), so the test does not take rawdump's word
for what it checks rawdump against."""

import dataclasses
import struct
import zlib

from rig.errors import RigError

SIGNATURE = b"Dmp_Map!"
VERSION = 1
FIXED = struct.Struct("<8sIIQIIQII")
DESCRIPTOR = struct.Struct("<IIQQQ")
HEADER_SIZE = 56
SECTION_SIZE = 64
SECTION_COUNT_OFFSET = 52
PAGE = 4096
TYPE_NAMES = {
    0: "Reserved", 1: "Loader Code", 2: "Loader Data", 3: "Boot Code", 4: "Boot Data", 5: "Runtime Code",
    6: "Runtime Data", 7: "Conventional", 8: "Unusable", 9: "ACPI Reclaim", 10: "ACPI Mem NVS", 11: "MMIO",
    12: "MMIO Port", 13: "PAL Code", 14: "Persistent",
}
# What the dump boot's firmware held at dump time, as rawdump sums it.
FIRMWARE_HELD = (1, 2, 3, 4, 5, 6, 9, 10)


@dataclasses.dataclass(frozen=True)
class Descriptor:
    type: int
    start: int
    pages: int

    @property
    def end(self):
        return self.start + self.pages * PAGE


def read_trailer(image_path):
    """The descriptors of the trailer that belongs to the image at the start
    of image_path (a partition's copy)."""
    with open(image_path, "rb") as image:
        head = image.read(HEADER_SIZE)
        sections = struct.unpack_from("<I", head, SECTION_COUNT_OFFSET)[0]
        dump_size = struct.unpack_from("<Q", head, 36)[0]
        image.seek(0)
        described = image.read(HEADER_SIZE + SECTION_SIZE * sections)
        image.seek(dump_size)
        fixed = image.read(FIXED.size)
        if len(fixed) < FIXED.size or fixed[:8] != SIGNATURE:
            raise RigError(f"no trailer signature at DumpSize {dump_size:#x}")
        (_, version, count, size, image_crc, stride, trailer_size, _, trailer_crc) = FIXED.unpack(fixed)
        image.seek(dump_size)
        whole = image.read(trailer_size)
    if version != VERSION:
        raise RigError(f"trailer version {version}, not {VERSION}")
    if size != dump_size or image_crc != zlib.crc32(described):
        raise RigError("the trailer is another image's")
    if stride < DESCRIPTOR.size or trailer_size != FIXED.size + count * stride or len(whole) != trailer_size:
        raise RigError(f"trailer sizes disagree: {count} descriptors of {stride} bytes in {trailer_size}")
    if zlib.crc32(whole[:44] + b"\0\0\0\0" + whole[48:]) != trailer_crc:
        raise RigError("the trailer's CRC does not match")
    descriptors = []
    for index in range(count):
        kind, _, start, pages, _ = DESCRIPTOR.unpack_from(whole, FIXED.size + index * stride)
        descriptors.append(Descriptor(kind, start, pages))
    return descriptors
