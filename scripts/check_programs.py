#!/usr/bin/env python3
"""Checks, before any test runs, that every program the tests (or, with "bench", the benchmarks)
start is installed, using the one list in tests/programs.txt.

Exits 1 with one line naming the first missing program and its package; exits 1 too when the
list names a package scripts/setup.sh does not install, or when the tests start a program the
list lacks (found in the calls that start programs: runProgram, spawnQuiet, exec*, subprocess,
spawn, and absolute /usr/bin paths), so a new test's tool cannot be forgotten."""
import os
import re
import shutil
import sys

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIST = os.path.join(top, "tests", "programs.txt")

# Literal program names in the calls that start programs, in C++, Python and JavaScript.
STARTS = [
    r'runProgram\(\s*"([^"]+)"',
    r'spawnQuiet\(\s*\{\s*"([^"]+)"',
    r'\bexec[lv]p?\(\s*"([^"]+)"',
    r'subprocess\.\w+\(\s*\[\s*"([^"]+)"',
    r'\bspawn(?:Sync)?\(\s*"([^"]+)"',
    r'"((?:/usr)?/s?bin/[A-Za-z0-9_.+-]+)"',
    r'COMMAND\s+"?((?:/usr)?/s?bin/[A-Za-z0-9_.+-]+)',
]
NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_.+-]*$")


def read_list():
    entries = []
    with open(LIST, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) != 3 or line[2] not in ("test", "bench"):
                sys.exit(f"check_programs: {LIST}:{n}: expected 'program package test|bench'")
            entries.append(tuple(line))
    return entries


def setup_packages():
    text = open(os.path.join(top, "scripts", "setup.sh"), encoding="utf-8").read()
    words = set()
    for body in re.findall(r"_pkgs\+?=\(([^)]*)\)", text):
        words.update(body.split())
    return words


def started_programs():
    files = []
    for part in ("tests", "bench"):
        for folder, subs, names in os.walk(os.path.join(top, part)):
            subs[:] = [d for d in subs if d != "node_modules"]
            files += [os.path.relpath(os.path.join(folder, n), top) for n in names]
    found = {}
    for rel in files:
        if rel.endswith(("programs.txt", ".json")):
            continue
        try:
            text = open(os.path.join(top, rel), encoding="utf-8", errors="replace").read()
        except OSError:
            continue
        for pattern in STARTS:
            for m in re.finditer(pattern, text):
                name = os.path.basename(m.group(1))
                if NAME.match(name):
                    found.setdefault(name, rel)
    return found


def present(program):
    path = os.environ.get("PATH", "") + ":/usr/local/sbin:/usr/sbin:/sbin"
    return shutil.which(program, path=path) is not None


def main():
    groups = {"test"} | ({"bench"} if "bench" in sys.argv[1:] else set())
    entries = read_list()
    listed = {e[0] for e in entries}
    packages = setup_packages()
    problems = []
    for program, package, group in entries:
        if package not in ("-", "essential") and package not in packages:
            problems.append(f"tests/programs.txt names package {package} for {program}, "
                            "which scripts/setup.sh does not install")
    for name, where in sorted(started_programs().items()):
        if name not in listed:
            problems.append(f"{where} starts {name}, which tests/programs.txt does not list")
    if problems:
        print("check_programs: " + problems[0], file=sys.stderr)
        return 1
    for program, package, group in entries:
        if group in groups and package != "-" and not present(program):
            what = "bench" if group == "bench" else "test"
            print(f"check_programs: {program} is missing (Debian package {package}); "
                  f"run: bash scripts/setup.sh {what}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
