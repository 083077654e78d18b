#!/usr/bin/env bash
# Assembles a release-layout app folder: the demo web files with the launcher at
# launcher/bin/<platform>/<key>. Usage: assemble-app.sh <demo folder> <launcher> <platform> <out folder>
set -euo pipefail
src=$1 exe=$2 platform=$3 out=$4
key=$(basename "$src")
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cp -rL "$src"/. "$out.tmp"/
mkdir -p "$out.tmp/launcher/bin/$platform"
cp "$exe" "$out.tmp/launcher/bin/$platform/$key"
# Keep an existing install/ (settings a developer made) when re-assembling.
if [ -d "$out/install" ]; then cp -r "$out/install" "$out.tmp/"; fi
rm -rf "$out"
mv "$out.tmp" "$out"
