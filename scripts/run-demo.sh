#!/usr/bin/env bash
# Sets up, builds and starts the launcher of the assembled demo app (invoicing product).
# It builds in a folder of its own, build/demo, without the tests (they need more packages
# than the build does: scripts/test.sh installs those), so only the two programs, their
# demo app folders, setup folders and update zips. Arguments go to the launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
cmake --preset linux -B build/demo -DLAUNCHER_TESTS=OFF >/dev/null
cmake --build build/demo
app=build/demo/app/orvellaplus
exe=$app/launcher/bin/linux-amd64/orvellaplus
"$exe" --version
"$exe" --dry-run "$@"
# With a display: the real start (splash, detached server, app window). Without one: the
# server in the foreground, printing the app's address (Ctrl+C stops it).
if [ -n "${DISPLAY:-}" ]; then
  exec "$exe" "$@"
fi
echo "No DISPLAY: serving in the foreground instead of opening the app window." >&2
VANTOREL_NO_OPEN=1 exec "$exe" --serve "$@"
