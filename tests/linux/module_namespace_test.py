#!/usr/bin/env python3
"""The panic hook's import of the EFIVAR namespace against kernels whose
headers the tests cannot fetch: a header-only stub of linux/version.h and of
the namespace macro as each kernel defines it (an identifier before 6.13, a
string from 6.13 on), the module's efivar_namespace.h compiled with it, and
the .modinfo string read back. The kernel loads the module only when that
string is exactly import_ns=EFIVAR.

python3 module_namespace_test.py --module-dir DIR"""

import argparse
import os
import subprocess
import sys
import tempfile

# (kernel, how its linux/module.h turns the argument into the .modinfo value)
IDENTIFIER = "__stringify(ns)"
STRING = "ns"
KERNELS = [((6, 1, 0), IDENTIFIER), ((6, 12, 0), IDENTIFIER), ((6, 13, 0), STRING), ((6, 15, 2), STRING)]

VERSION_H = """#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + ((c) > 255 ? 255 : (c)))
#define LINUX_VERSION_CODE KERNEL_VERSION({0}, {1}, {2})
"""
MODULE_H = """#define __stringify_1(x...) #x
#define __stringify(x...) __stringify_1(x)
#define __MODULE_INFO(tag, name, info) \\
	static const char name##_modinfo[] __attribute__((used, section(".modinfo"), aligned(1))) = \\
		__stringify(tag) "=" info
#define MODULE_INFO(tag, info) __MODULE_INFO(tag, tag, info)
#define MODULE_IMPORT_NS(ns) MODULE_INFO(import_ns, {0})
"""


def modinfo(module_dir, version, form, folder):
    """The .modinfo strings of efivar_namespace.h built against the stub, or
    the compiler's complaint."""
    stub = os.path.join(folder, "linux")
    os.makedirs(stub, exist_ok=True)
    with open(os.path.join(stub, "version.h"), "w") as header:
        header.write(VERSION_H.format(*version))
    with open(os.path.join(stub, "module.h"), "w") as header:
        header.write(MODULE_H.format(form))
    source = os.path.join(folder, "namespace.c")
    with open(source, "w") as text:
        text.write('#include "efivar_namespace.h"\n')
    obj = os.path.join(folder, "namespace.o")
    built = subprocess.run(["cc", "-c", "-I", folder, "-I", module_dir, "-o", obj, source],
                           capture_output=True, text=True)
    if built.returncode != 0:
        return None, built.stderr.strip()
    section = os.path.join(folder, "modinfo.bin")
    subprocess.run(["objcopy", "-O", "binary", "--only-section=.modinfo", obj, section], check=True)
    with open(section, "rb") as data:
        return [part.decode() for part in data.read().split(b"\0") if part], ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-dir", required=True)
    args = parser.parse_args()
    failures = []
    for version, form in KERNELS:
        name = ".".join(map(str, version))
        with tempfile.TemporaryDirectory() as folder:
            strings, error = modinfo(os.path.abspath(args.module_dir), version, form, folder)
        if strings != ["import_ns=EFIVAR"]:
            failures.append(f"{name}: .modinfo holds {strings}, not ['import_ns=EFIVAR'] {error}".strip())
        else:
            print(f"{name}: import_ns=EFIVAR")
    for failure in failures:
        print(f"FAILED: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
