"""What OVMF answers where the fake firmware models its answers: one boot of
qemu_firmware_facts.efi, whose reported facts must be the values below (the
fake's own tests state the same ones)."""

import os

from rig.disk import MIB, make_disk
from rig.errors import expect
from rig.machine import Machine
from rig.registry import scenario

INVALID_PARAMETER = 0x8000000000000002
BUFFER_TOO_SMALL = 0x8000000000000005
OUT_OF_RESOURCES = 0x8000000000000009
NOT_FOUND = 0x800000000000000E

EXPECTED = {
    # SetVariable: attributes other than the stored ones are refused, for a
    # rewrite and a deletion alike; attributes 0 delete.
    "rewrite-with-other-attributes": INVALID_PARAMETER,
    "after-rewrite-with-other-attributes": 0x711,
    "delete-with-other-attributes": INVALID_PARAMETER,
    "after-delete-with-other-attributes": 0x711,
    "delete-with-attributes-0": 0,
    "after-delete-with-attributes-0": NOT_FOUND,
    "delete-missing": NOT_FOUND,
    "delete-boot-service-variable-with-7": INVALID_PARAMETER,
    "after-delete-boot-service-variable-with-7": 0x311,
    "write-with-attributes-0": 0,
    "after-write-with-attributes-0": NOT_FOUND,
    # A GetVariable too small for the data copies none of it.
    "get-too-small": BUFFER_TOO_SMALL,
    "get-too-small-size": 4,
    "get-too-small-first-byte": 0xCC,
    # Notifications at TPL_CALLBACK or TPL_NOTIFY only, run at that TPL.
    "notify-at-application": INVALID_PARAMETER,
    "notify-at-5": INVALID_PARAMETER,
    "notify-at-callback": 0,
    "notify-at-callback-runs-at": 8,
    "notify-at-notify": 0,
    "notify-at-notify-runs-at": 16,
    "notify-at-high-level": INVALID_PARAMETER,
    # Pages: below 4 GiB when asked; refused types, limits and addresses.
    "nvs-page-below-4-gib": 0,
    "nvs-page-ends-below-4-gib": 1,
    "pages-of-conventional-memory": INVALID_PARAMETER,
    "pages-of-type-15": INVALID_PARAMETER,
    "pages-below-0xfff": OUT_OF_RESOURCES,
    "pages-at-an-unaligned-address": NOT_FOUND,
    # The memory map: OVMF's stride, whole descriptors.
    "descriptor-size": 48,
    "map-size-is-whole-descriptors": 1,
}


@scenario
def firmware_facts(context):
    image = os.path.join(context.option("efi_dir"), "tests", "qemu", "efi", "qemu_firmware_facts.efi")
    disk = make_disk(os.path.join(context.work, "disk.img"), {"/EFI/BOOT/BOOTX64.EFI": image}, 1 * MIB)
    boot = Machine(context.work, disk, boot_timeout=120).boot("facts")
    facts = boot.efi.facts
    expect(boot.efi.facts_done, f"the facts image did not finish (exit {boot.exit_code})")
    wrong = [f"{name}: {hex(facts[name]) if name in facts else 'not reported'}, {hex(value)} expected"
             for name, value in EXPECTED.items() if facts.get(name) != value]
    expect(not wrong, "\n".join(wrong))
    print(f"firmware_facts: {len(EXPECTED)} facts as the fake models them")
