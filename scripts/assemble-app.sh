#!/usr/bin/env bash
# Assembles a release-layout app folder: the demo web files with the launcher at
# launcher/bin/<platform>/<key>, stripped of debug information as it ships, and, given a
# signing key, a signed release-manifest.json.
# Usage: assemble-app.sh <demo folder> <launcher> <platform> <out folder> [<signing key.pem>]
set -euo pipefail
src=$1 exe=$2 platform=$3 out=$4 signkey=${5:-}
key=$(basename "$src")
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cp -rL "$src"/. "$out.tmp"/
mkdir -p "$out.tmp/launcher/bin/$platform"
strip --strip-debug -o "$out.tmp/launcher/bin/$platform/$key" "$exe"
if [ -n "$signkey" ]; then
  python3 "$here/release.py" sign "$out.tmp" --key "$signkey" --product "$key" >/dev/null
fi
# Keep an existing install/ (settings a developer made) when re-assembling.
if [ -d "$out/install" ]; then cp -r "$out/install" "$out.tmp/"; fi
rm -rf "$out"
mv "$out.tmp" "$out"
