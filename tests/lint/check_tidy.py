#!/usr/bin/env python3
"""check_tidy.py --build DIR: clang-tidy, with the checks of the tree's
.clang-tidy, over every host source of the build's compilation database (the
images' entries, compiled for the PE target, are left out). Fails on any
finding, and also when it cannot check: no clang-tidy, no database, or a
database without host sources."""

import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys

IMAGE_TARGET = "--target=x86_64-unknown-windows"


def usable_cpus():
    return len(os.sched_getaffinity(0))


def tidy(program, build, source):
    result = subprocess.run([program, "-p", build, "--quiet", source], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="a build folder with compile_commands.json")
    args = parser.parse_args()

    program = shutil.which("clang-tidy-14") or shutil.which("clang-tidy")
    if not program:
        sys.exit("check_tidy: clang-tidy is not installed (scripts/setup installs it)")
    database = os.path.join(args.build, "compile_commands.json")
    try:
        with open(database) as entries:
            sources = sorted({entry["file"] for entry in json.load(entries)
                              if IMAGE_TARGET not in entry.get("command", " ".join(entry.get("arguments", [])))})
    except (OSError, ValueError) as error:
        sys.exit(f"check_tidy: no compilation database to check: {error}")
    if not sources:
        sys.exit(f"check_tidy: {database} names no host sources")

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=usable_cpus()) as pool:
        for source, (code, output) in zip(sources, pool.map(lambda path: tidy(program, args.build, path), sources)):
            if code != 0:
                failed.append(source)
                print(output.strip(), file=sys.stderr)
    if failed:
        sys.exit(f"check_tidy: findings in {len(failed)} of {len(sources)} sources")
    print(f"check_tidy: {len(sources)} sources clean")


if __name__ == "__main__":
    main()
