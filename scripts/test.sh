#!/usr/bin/env bash
# Sets up, builds and runs every test: the Linux build, then the Windows build's
# portable unit tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
# Every program a test starts is there (tests/programs.txt), or this stops here naming it.
python3 scripts/check_programs.py
# The folders under launcher/ stay layers: no include of a higher one (prints who uses whom).
python3 scripts/include_graph.py
cmake --preset linux >/dev/null
cmake --build --preset linux
# The browser tests drive Debian's chromium through playwright-core (no browser download).
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
# Every test runs once: a test that fails has found a fault (its own or the product's).
ctest --preset linux -j"$(nproc)"

# The Windows build (mingw-w64 cross-compile) and its portable unit tests under Wine. CI runs
# as root with no display and no standard input: the Wine prefix lives in the build folder
# (the test's WINEPREFIX, from the CMake cache) and its first start, which takes several
# seconds, happens here once, before ctest. Mono and Gecko are not installed (no prompts).
cmake --preset windows >/dev/null
cmake --build --preset windows
WINEPREFIX=$(sed -n 's/^LAUNCHER_WINEPREFIX:PATH=//p' build/windows/CMakeCache.txt)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  timeout 180 wineboot --init </dev/null >/dev/null 2>&1 || echo "test.sh: wineboot did not finish; the test starts Wine itself" >&2
  timeout 60 wineserver -w || true
fi
ctest --preset windows
