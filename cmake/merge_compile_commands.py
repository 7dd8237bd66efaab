"""merge_compile_commands.py HOST EFI: adds to the host build's compilation
database (HOST, rewritten in place) the EFI build's entries for the files
that only the EFI images compile, so that one database covers every source.
A file both builds compile keeps its host entry."""

import json
import sys


def main(host_path, efi_path):
    with open(host_path) as host_file:
        host = json.load(host_file)
    with open(efi_path) as efi_file:
        efi = json.load(efi_file)
    known = {entry["file"] for entry in host}
    merged = host + [entry for entry in efi if entry["file"] not in known]
    if merged != host:
        with open(host_path, "w") as host_file:
            json.dump(merged, host_file, indent=2)


if __name__ == "__main__":
    main(*sys.argv[1:])
