#!/usr/bin/env python3
"""What the shipped Linux launchers ask of the system: only the C library, and of it no
symbol version newer than glibc 2.34 (the oldest the README names); and that they export no
function, which every library they load (the C library included) would bind to in place of
its own (their own _dl_find_object above all). Read from their dynamic sections with objdump.

Usage: shipped_needs_test.py <launcher>...
"""
import re
import subprocess
import sys

NEWEST = (2, 34)
C_LIBRARY = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}


def objdump(flag, path):
    return subprocess.run(["objdump", flag, path], capture_output=True, text=True, check=True).stdout


def too_new(path):
    """The imported symbols whose glibc version is newer than NEWEST, as 'name (GLIBC_x.y)'."""
    found = []
    for line in objdump("-T", path).splitlines():
        m = re.search(r"\(?GLIBC_([0-9.]+)\)?\s+(\S+)$", line)
        if m and tuple(int(p) for p in m.group(1).split(".")) > NEWEST:
            found.append(f"{m.group(2)} (GLIBC_{m.group(1)})")
    return found


def exported_functions(path):
    """The functions the program defines in its dynamic symbol table."""
    found = []
    for line in objdump("-T", path).splitlines():
        # address, seven flag characters (the last but one "F" for a function), section, size,
        # version, name
        m = re.match(r"[0-9a-f]+ (.{7}) (\S+)\s.*?(\S+)$", line)
        if m and m.group(1)[6] == "F" and m.group(2) != "*UND*":
            found.append(m.group(3))
    return found


def needed(path):
    return re.findall(r"^\s*NEEDED\s+(\S+)", objdump("-p", path), re.M)


def main(paths):
    faults = []
    for path in paths:
        newer = too_new(path)
        if newer:
            faults.append(f"{path} needs a C library newer than glibc {NEWEST[0]}.{NEWEST[1]}: " + ", ".join(newer))
        exported = exported_functions(path)
        if exported:
            faults.append(f"{path} exports functions that loaded libraries would bind to: " + ", ".join(exported))
        others = sorted(set(needed(path)) - C_LIBRARY)
        if others:
            faults.append(f"{path} needs libraries beyond the C library: " + ", ".join(others))
    for f in faults:
        print(f)
    return 1 if faults or not paths else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
