#!/usr/bin/env bash
# Builds the demo update zip: the assembled demo app folder as version <version>, signed.
# Usage: demo-update.sh <assembled app folder> <version> <out.zip> <signing key.pem>
set -euo pipefail
app=$1 version=$2 out=$3 signkey=$4
key=$(basename "$app")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/app"
(cd "$app" && tar --exclude=./install --exclude=./data --exclude=./backups \
   --exclude=./release-manifest.json --exclude=./release-manifest.json.sig -cf - .) | tar -xf - -C "$work/app"
sed -i -E "s#(js/(orv-)?app\.js\?v=)[0-9.]+\"#\1$version\"#" "$work/app/index.html"
sed -i -E "s#(<span id=\"version\">)[0-9.]+#\1$version#" "$work/app/index.html"
python3 "$here/release.py" update-zip "$work/app" "$out" --key "$signkey" --product "$key" >/dev/null
