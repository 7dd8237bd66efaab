"""The real-firmware scenarios, each registered with rig.registry.scenario
(the build's tests come in this order): the driver's crash cycle in OVMF
(ovmf), with the disk misbehaving (faults), OVMF's own answers
(firmware_facts), and Linux in the emulated machine (the others)."""

from scenarios import ovmf  # noqa: F401
from scenarios import faults  # noqa: F401
from scenarios import firmware_facts  # noqa: F401
from scenarios import linux_guest  # noqa: F401
from scenarios import panic_module  # noqa: F401
from scenarios import linux_crash  # noqa: F401
from scenarios import collect_reset  # noqa: F401
from scenarios import secure_boot  # noqa: F401
