"""What the dump boot changed: the dump's memory, page by page, against a
copy of RAM taken at the panic, sorted by the crashed boot's EFI memory map
(efi=debug prints it into the kernel log) and by the ranges that may change:
the memmap= reservations on the kernel command line and the ranges where the
dump boot's firmware worked."""

import dataclasses
import re

PAGE = 4096
BLOCK = 1 << 20

EFI_MAP_LINE = re.compile(r"efi: mem\d+: \[([^|\]]+?)\s*\|.*?range=\[0x([0-9a-f]+)-0x([0-9a-f]+)\]")
MEMMAP_RESERVATION = re.compile(r"(?:^|\s)memmap=(\d+)([KMG])\$(0x[0-9a-fA-F]+|\d+)")
UNITS = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


@dataclasses.dataclass(frozen=True)
class Region:
    start: int
    end: int  # exclusive
    kind: str

    def holds(self, address):
        return self.start <= address < self.end


def efi_memory_map(kernel_log):
    """The map that efi=debug printed, as Regions of the firmware's type names."""
    regions = [Region(int(start, 16), int(end, 16) + 1, kind)
               for kind, start, end in EFI_MAP_LINE.findall(kernel_log)]
    return sorted(regions, key=lambda region: region.start)


def memmap_reservations(command_line):
    return [Region(int(address, 0), int(address, 0) + int(size) * UNITS[unit], "memmap= reservation")
            for size, unit, address in MEMMAP_RESERVATION.findall(command_line)]


def changed_pages(reference_path, image_path, ranges):
    """Physical addresses of the pages that differ between the reference copy
    of RAM (a file of RAM from address 0) and the image; ranges are the
    image's (base, size, offset) memory ranges. Ranges past the reference's
    end were not copied and are left out."""
    changed = []
    with open(reference_path, "rb") as reference, open(image_path, "rb") as image:
        reference_end = reference.seek(0, 2)
        for base, size, offset in ranges:
            size = min(size, max(0, reference_end - base))
            done = 0
            while done < size:
                count = min(BLOCK, size - done)
                reference.seek(base + done)
                image.seek(offset + done)
                old, new = reference.read(count), image.read(count)
                if old != new:
                    for page in range(0, count, PAGE):
                        if old[page:page + PAGE] != new[page:page + PAGE]:
                            changed.append(base + done + page)
                done += count
    return changed


def runs(pages):
    """Contiguous runs of page addresses as (start, end) pairs."""
    spans = []
    for page in sorted(pages):
        if spans and spans[-1][1] == page:
            spans[-1][1] = page + PAGE
        else:
            spans.append([page, page + PAGE])
    return [tuple(span) for span in spans]


def kind_of(address, regions, default):
    return next((region.kind for region in regions if region.holds(address)), default)


@dataclasses.dataclass
class ChangeReport:
    pages: list
    crashed_map: list
    by_type: dict  # the crashed boot's memory type -> pages
    outside: list  # pages in neither a reservation nor a firmware range

    def lines(self, firmware_ranges, largest=12):
        mib = len(self.pages) * PAGE / (1 << 20)
        text = [f"pages changed by the dump boot: {len(self.pages)} ({mib:.1f} MiB), by the crashed boot's type:"]
        text += [f"  {kind:<20} {count:>7} pages" for kind, count in sorted(self.by_type.items())]
        spans = runs(self.pages)
        text.append(f"largest changed ranges (of {len(spans)}), with the crashed boot's type and the dump boot's:")
        text += [f"  {start:#012x}-{end:#012x} {(end - start) // PAGE:>6} pages, "
                 f"{kind_of(start, self.crashed_map, '?')} / {kind_of(start, firmware_ranges, 'not held')}"
                 for start, end in sorted(spans, key=lambda span: span[0] - span[1])[:largest]]
        text.append(f"outside the reservations and the firmware's ranges: {len(self.outside)} pages")
        text += [f"  {start:#012x}-{end:#012x} {(end - start) // PAGE:>6} pages, "
                 f"{kind_of(start, self.crashed_map, '?')}"
                 for start, end in sorted(runs(self.outside), key=lambda span: span[0] - span[1])[:largest]]
        return text


def report(pages, crashed_map, reservations, firmware_ranges):
    by_type = {}
    outside = []
    for page in pages:
        kind = kind_of(page, crashed_map, "not in the map")
        by_type[kind] = by_type.get(kind, 0) + 1
        if not any(region.holds(page) for region in reservations + firmware_ranges):
            outside.append(page)
    return ChangeReport(pages, crashed_map, by_type, outside)
