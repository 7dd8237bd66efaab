#!/usr/bin/env python3
"""The driver image's build: a fresh build of the same sources in another
folder gives the same bytes, and every object records the headers it
includes, so that an edit to a header alone rebuilds the image.

Usage: check_image_build.py --source DIR --image FILE --work DIR
"""
import argparse
import pathlib
import shutil
import subprocess
import sys


def fail(message):
    print(f"check_image_build: {message}", file=sys.stderr)
    sys.exit(1)


def run(*command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"{' '.join(command)} failed:\n{result.stdout}{result.stderr}")
    return result.stdout


def object_dependencies(build):
    """Each object's recorded dependencies, from ninja's deps log."""
    deps = {}
    current = None
    for line in run("ninja", "-C", str(build), "-t", "deps").splitlines():
        if line and not line.startswith(" "):
            current = line.split(":")[0]
            deps[current] = []
        elif line.strip() and current is not None:
            deps[current].append(line.strip())
    return deps


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", type=pathlib.Path, required=True)
    parser.add_argument("--image", type=pathlib.Path, required=True)
    parser.add_argument("--work", type=pathlib.Path, required=True)
    args = parser.parse_args()
    source = args.source.resolve()

    shutil.rmtree(args.work, ignore_errors=True)
    run("cmake", "-S", str(source), "-B", str(args.work), "-G", "Ninja",
        f"-DCMAKE_TOOLCHAIN_FILE={source / 'cmake' / 'uefi-x86_64.cmake'}",
        "-DCMAKE_BUILD_TYPE=Release")
    run("cmake", "--build", str(args.work), "--target", "offline_dump")

    fresh = (args.work / "offline_dump.efi").read_bytes()
    image = args.image.read_bytes()
    if fresh != image:
        first = next((i for i, (a, b) in enumerate(zip(fresh, image)) if a != b),
                     min(len(fresh), len(image)))
        fail(f"a fresh build of the same sources differs from {args.image} "
             f"at byte {first:#x} ({len(fresh)} and {len(image)} bytes)")

    objects = {name: found for name, found in object_dependencies(args.work).items()
               if "offline_dump.dir" in name}
    if not objects:
        fail("no object of offline_dump has dependencies recorded")
    for name, found in sorted(objects.items()):
        headers = [d for d in found if d.endswith(".h") and d.startswith(str(source))]
        if not headers:
            fail(f"{name} records none of the project's headers it includes")
    print(f"check_image_build: {len(image)} bytes, same from a fresh build; "
          f"{len(objects)} objects track their headers")
    shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
