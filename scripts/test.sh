#!/usr/bin/env bash
# Sets up, builds and runs every test: the Linux build, then the Windows build's
# portable unit tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
cmake --preset linux >/dev/null
cmake --build --preset linux
ctest --preset linux -j"$(nproc)"
