#!/usr/bin/env python3
"""Throws on 1 and on 8 threads (bench/throw_bench.cpp), the three builds of it side by side:
with the C library's own _dl_find_object, with the program's (which hands each call to the C
library's where there is one, as on this machine), and with the program's own table (its way
on glibc 2.34). The builds run in turn, round by round, the first of each round alternating;
the table gives the median seconds of each with their range, and each figure as a multiple
of the C library's.

  bench/throw_bench.py <build folder> [rounds (7)]

The build needs -DLAUNCHER_BENCH=ON (cmake --build <folder> --target throw_bench_glibc
throw_bench_program throw_bench_own_table).
"""
import os
import re
import statistics
import subprocess
import sys

BUILDS = [("C library's own", "throw_bench_glibc"), ("the program's", "throw_bench_program"),
          ("the program's own table (glibc 2.34)", "throw_bench_own_table")]


def run(path):
    out = subprocess.run([path], capture_output=True, text=True, check=True).stdout
    return {int(t): float(s) for t, s in re.findall(r"threads=(\d+) seconds=([0-9.]+)", out)}


def main(build, rounds=7):
    paths = [os.path.join(build, "bench", exe) for _, exe in BUILDS]
    for p in paths:
        if not os.access(p, os.X_OK):
            sys.exit(f"{p} is missing (configure with -DLAUNCHER_BENCH=ON and build it)")
    figures = [[] for _ in BUILDS]
    for r in range(rounds):
        order = list(range(len(BUILDS)))
        if r % 2:
            order.reverse()
        for i in order:
            figures[i].append(run(paths[i]))
    print(f"20,000 throws 5 frames deep per thread; median of {rounds} rounds (range); load {os.getloadavg()[0]:.1f}")
    base = {t: statistics.median(f[t] for f in figures[0]) for t in (1, 8)}
    for (name, _), runs in zip(BUILDS, figures):
        cells = []
        for t in (1, 8):
            values = [f[t] for f in runs]
            m = statistics.median(values)
            per = f", {m / 20000 * 1e6:.2f} µs per throw" if t == 1 else ""
            cells.append(f"{t} thread{'s' if t > 1 else ''}: {m:.3f} s ({min(values):.3f}-{max(values):.3f}){per}, "
                         f"{m / base[t]:.2f}x")
        print(f"{name:40} " + "; ".join(cells))


if __name__ == "__main__":
    main(sys.argv[1], *(int(a) for a in sys.argv[2:3]))
