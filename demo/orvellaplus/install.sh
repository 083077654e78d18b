#!/bin/sh
# Installs the app for this user. Without arguments it opens the guided installer, which
# copies this folder to a place of the user's choice; with --here (and the other
# --install-desktop options) it adds the menu entry and desktop icon for this very folder;
# --uninstall-desktop removes them again.
cd "$(dirname "$0")" || exit 1
program=./launcher/bin/linux-amd64/orvellaplus
if [ $# -eq 0 ]; then exec "$program" --setup; fi
for arg; do
  case $arg in
    --uninstall-desktop | -uninstall-desktop) exec "$program" "$@" ;;
  esac
done
exec "$program" --install-desktop "$@"
