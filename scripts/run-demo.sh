#!/usr/bin/env bash
# Sets up, builds and starts the launcher of the assembled demo app (invoicing product).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
cmake --preset linux >/dev/null
cmake --build --preset linux
app=build/linux/app/orvellaplus
exe=$app/launcher/bin/linux-amd64/orvellaplus
"$exe" --version
"$exe" --dry-run
# With a display: the real start (splash, detached server, app window). Without one: the
# server in the foreground, printing the app's address (Ctrl+C stops it).
if [ -n "${DISPLAY:-}" ]; then
  exec "$exe" "$@"
fi
echo "No DISPLAY: serving in the foreground instead of opening the app window." >&2
VANTOREL_NO_OPEN=1 exec "$exe" --serve "$@"
