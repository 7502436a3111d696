#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when it is
# missing. Safe to run again: a machine that has everything is left alone.
# usage: setup.sh [--native-only]
set -euo pipefail

packages=(cmake ninja-build g++ googletest libgtest-dev libcli11-dev nlohmann-json3-dev clang libclang-rt-14-dev file
          binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64
          wine32:i386)
if [ "${1:-}" = "--native-only" ]; then
  packages=(cmake ninja-build g++ googletest libgtest-dev libcli11-dev nlohmann-json3-dev)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# The shipped program is 32-bit: its tests run under Debian's 32-bit Wine.
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
