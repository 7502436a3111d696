#!/usr/bin/env bash
# Installs what building and testing the named presets need, from Debian's
# packages, when it is missing (all presets when none is named). Safe to run
# again: a machine that has everything is left alone.
# usage: setup.sh [PRESET...]
set -euo pipefail

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native example asan tsan fuzz windows-x86 windows-x64)

packages=(cmake ninja-build g++ googletest libgtest-dev libcli11-dev nlohmann-json3-dev)
for preset in "${presets[@]}"; do
  case "$preset" in
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    # The shipped program is 32-bit: its tests run under Debian's 32-bit Wine.
    windows-x86) packages+=(file binutils-mingw-w64-i686 g++-mingw-w64-i686 wine wine32:i386) ;;
    windows-x64) packages+=(file binutils-mingw-w64-x86-64 g++-mingw-w64-x86-64 wine wine64) ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
echo "setup: installing ${missing[*]} (this takes a few minutes once)"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
