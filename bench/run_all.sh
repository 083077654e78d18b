#!/usr/bin/env bash
# Every server benchmark in one run, printed as one table: start to the first passing probe
# and idle memory (next to nginx), 100 MB static GET alone and 8 at once with peak resident
# memory (next to nginx with sendfile), /__data/write of 50 MB and 200 MB with the server's
# peak resident memory (next to dd conv=fsync of the same bytes to the same file system),
# 1 KB GET over one keep-alive connection with CPU per request (nginx with one worker) and
# over 256 connections (nginx with one worker per core), and the loopback floor (iperf3,
# three times in between). Peers are interleaved round by round, alternating who goes first;
# every reply of every peer is checked (status, length) before any figure is printed; the
# table gives medians with their range and the load average at start and end.
#
#   bench/run_all.sh <build folder> [rounds (5)] [seconds per wrk round (5)]
#   e.g. bench/run_all.sh build/linux
#
# Needs: nginx, wrk, iperf3, python3, dd (scripts/setup.sh bench installs them; the tests do
# not need them); runs as root for
# the peak-memory reset (/proc/<pid>/clear_refs). BENCH_DIR picks the file system of the
# app folder and data store (default: the system's temporary folder).
set -euo pipefail
build=${1:?build folder, e.g. build/linux}
shift
exe="$build/orvellaplus"
[ -x "$exe" ] || exe="$build/launcher/orvellaplus"
[ -x "$exe" ] || { echo "no orvellaplus executable under $build (build it first)"; exit 1; }
for tool in nginx wrk iperf3 python3 dd; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/setup.sh bench installs it)"; exit 1; }
done
exec python3 "$(dirname "$0")/run_all.py" "$exe" "$@"
