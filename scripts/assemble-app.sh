#!/usr/bin/env bash
# Assembles a release-layout app folder: the demo web files with the launcher, stripped as it
# ships, of its symbol table too (on Linux unless LAUNCHER_STRIP names other strip options,
# as a sanitized build does to keep its reports readable), and,
# given a signing key, a signed release-manifest.json.
# Linux: the launcher at launcher/bin/<platform>/<key>. Windows (platform windows-*): the
# launcher at the top of the folder under its own name ("Start <CamelName>.exe"), without
# the Linux install.sh. Each further argument <path>=<file> puts that file at that path
# of the folder (the Windows shortcut script, the icon); an argument ini:<key>=<value> adds
# that setting to install/install.ini unless the file already has the key (a folder started
# in place keeps the settings it made, and a key the developer set wins).
# Usage: assemble-app.sh <demo folder> <launcher> <platform> <out folder> [<signing key.pem>] [<path>=<file>|ini:<key>=<value>...]
set -euo pipefail
src=$1 exe=$2 platform=$3 out=$4 signkey=${5:-}
shift $(($# < 5 ? $# : 5))
key=$(basename "$src")
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cp -rL "$src"/. "$out.tmp"/
case $platform in
  windows-*)
    rm -f "$out.tmp/install.sh"
    # Section names cut to the header's 8 bytes: a longer one (.eh_frame, which the SEH
    # unwinder never reads) would keep a COFF string table after the image, and with it a
    # symbol-table pointer in the header.
    x86_64-w64-mingw32-objcopy --strip-all --long-section-names disable "$exe" "$out.tmp/$(basename "$exe")"
    ;;
  *)
    mkdir -p "$out.tmp/launcher/bin/$platform"
    strip ${LAUNCHER_STRIP:---strip-all} -o "$out.tmp/launcher/bin/$platform/$key" "$exe"
    ;;
esac
settings=()
for extra in "$@"; do
  case $extra in ini:*) settings+=("${extra#ini:}"); continue ;; esac
  dest=${extra%%=*} file=${extra#*=}
  mkdir -p "$(dirname "$out.tmp/$dest")"
  cp "$file" "$out.tmp/$dest"
done
if [ -n "$signkey" ]; then
  python3 "$here/release.py" sign "$out.tmp" --key "$signkey" --product "$key" >/dev/null
fi
# Keep an existing install/ (settings a developer made) when re-assembling.
if [ -d "$out/install" ]; then cp -r "$out/install" "$out.tmp/"; fi
for setting in "${settings[@]}"; do
  ini=$out.tmp/install/install.ini name=${setting%%=*}
  mkdir -p "$out.tmp/install"
  if ! grep -qiE "^[[:space:]]*$name[[:space:]]*=" "$ini" 2>/dev/null; then
    printf '; set when the demo app was assembled\n%s\n' "$setting" >> "$ini"
  fi
done
rm -rf "$out"
mv "$out.tmp" "$out"
