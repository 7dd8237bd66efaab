#!/usr/bin/env python3
"""python3 run.py NAME [--efi-dir DIR] [--checker PATH] [--rawdump PATH]
[--package-dir DIR] [--cache-dir DIR] [--keep DIR]: one real-firmware
scenario of scenarios/ on the rig of rig/; --list names them all."""

import sys

import scenarios  # noqa: F401 (each module registers its scenarios)
from rig.registry import main

if __name__ == "__main__":
    sys.exit(main())
