"""The scenarios, each registered once by @scenario under its function's
name (or the name given), and the run of one of them: its work folder, its
options, and on failure the end of every log it left. --list names them,
and the build makes a test qemu_<name> of each."""

import argparse
import dataclasses
import os
import shutil
import sys
import tempfile

from rig.errors import RigError
from rig.machine import strip_console


@dataclasses.dataclass(frozen=True)
class Entry:
    name: str
    function: object
    # What the scenario needs that the build makes apart: "package", the
    # release package (its test then waits for package_release).
    needs: frozenset


REGISTRY = {}


def scenario(function=None, *, name=None, needs=()):
    """@scenario, or @scenario(name=..., needs=...): registers function(context)."""

    def register(function):
        key = name or function.__name__
        if key in REGISTRY:
            raise RigError(f"two scenarios named {key}")
        REGISTRY[key] = Entry(key, function, frozenset(needs))
        return function

    return register(function) if function else register


@dataclasses.dataclass
class Context:
    """What a scenario runs with: its name, the options and its work folder."""

    name: str
    options: argparse.Namespace
    work: str

    def option(self, name):
        """An option the scenario cannot do without."""
        value = getattr(self.options, name)
        if value is None:
            raise RigError(f"{self.name} needs --{name.replace('_', '-')}")
        return value

    def cache(self, folder):
        """A folder of the cache (--cache-dir) that downloads are kept in."""
        return os.path.join(self.option("cache_dir"), folder)


SERIAL_TAIL = 150  # a Linux console tells more per boot than the firmware's
LOG_TAIL = 40


def print_logs(work):
    """The end of every log in work, since the folder goes away."""
    for folder, _, names in sorted(os.walk(work)):
        for name in sorted(names):
            if not name.endswith(".log"):
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as log:
                lines = strip_console(log.read()).splitlines()
            lines = lines[-(SERIAL_TAIL if name.endswith(".serial.log") else LOG_TAIL):]
            print(f"--- {os.path.relpath(path, work)} (last {len(lines)} lines)", file=sys.stderr)
            for line in lines:
                print(f"    {line}", file=sys.stderr)


def parser():
    arguments = argparse.ArgumentParser(
        description="One real-firmware scenario in OVMF under QEMU, by name; --list names them all.")
    arguments.add_argument("scenario", nargs="?", help="the scenario's name (--list)")
    arguments.add_argument("--list", nargs="?", const="", metavar="NEED",
                           help="name the scenarios, as a CMake list; those that need NEED (package) alone")
    arguments.add_argument("--efi-dir", help="the EFI build folder (offline_dump.efi, tests/qemu/efi/)")
    arguments.add_argument("--checker", help="the qemu_dump_check program")
    arguments.add_argument("--rawdump", help="the host's rawdump program")
    arguments.add_argument("--package-dir", help="the folder of the release package (.deb) the Linux guests install")
    arguments.add_argument("--cache-dir", help="where the Linux guests' downloads are kept: the kernel, its "
                           "headers and the debug vmlinux")
    arguments.add_argument("--keep", help="leave the disks, the variable store and the logs in this folder")
    return arguments


def main(argv=None):
    arguments = parser()
    options = arguments.parse_args(argv)
    if options.list is not None:
        print(";".join(name for name, entry in REGISTRY.items() if not options.list or options.list in entry.needs))
        return 0
    if options.scenario not in REGISTRY:
        arguments.error(f"no scenario {options.scenario!r}; --list names them")
    work = options.keep or tempfile.mkdtemp(prefix=f"offline_dump_{options.scenario}_")
    os.makedirs(work, exist_ok=True)
    try:
        REGISTRY[options.scenario].function(Context(options.scenario, options, work))
    except RigError as error:
        print_logs(work)
        print(f"{options.scenario}: FAILED: {error}", file=sys.stderr)
        return 1
    finally:
        if not options.keep:
            shutil.rmtree(work, ignore_errors=True)
    print(f"{options.scenario}: passed")
    return 0
