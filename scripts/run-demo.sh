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
exec "$exe" "$@"
