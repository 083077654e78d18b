#!/usr/bin/env bash
# Installs what the build needs from Debian's packages; with "test" also what every test needs,
# with "bench" that and the benchmarks' peers. tests/programs.txt lists the programs behind them.
# Idempotent: packages already present are left as they are.
set -euo pipefail
what=${1:-build}
build_pkgs=(cmake ninja-build g++ pkg-config libboost1.81-dev libfmt-dev libgcrypt20-dev zlib1g-dev libstb-dev
  fonts-dejavu-core libxcb1-dev libxcb-randr0-dev libxcb-xinerama0-dev libssl-dev chromium xdg-utils curl openssl python3)
test_pkgs=(googletest libgtest-dev libgmock-dev g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libgcrypt-mingw-w64-dev
  libgpg-error-mingw-w64-dev libz-mingw-w64-dev wine wine64 xvfb xauth openbox x11-utils x11-apps imagemagick xdotool zenity
  python3 procps util-linux x11-xserver-utils libglib2.0-bin gsettings-desktop-schemas dconf-gsettings-backend libbenchmark-dev
  python3-aiosmtpd gnome-keyring libsecret-tools dbus openssl zip p7zip-full python3-cryptography python3-pefile
  desktop-file-utils dex xdg-user-dirs locales strace binutils)
# The peers of bench/run_all.sh and the floors of bench/update_bench (the benchmarks also
# need the test packages: they start Xvfb, chromium and Wine like the tests do).
bench_pkgs=(nginx-light wrk iperf3 unzip)
case "$what" in build|test|bench) ;; *) echo "usage: setup.sh [build|test|bench]" >&2; exit 64 ;; esac
# Node.js for the browser tests: the machine's own when it has one, else Debian's.
if [ "$what" != build ] && ! command -v npm >/dev/null; then test_pkgs+=(nodejs npm); fi
pkgs=("${build_pkgs[@]}")
[ "$what" != build ] && pkgs+=("${test_pkgs[@]}")
[ "$what" = bench ] && pkgs+=("${bench_pkgs[@]}")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
