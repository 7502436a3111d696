#!/usr/bin/env bash
# Installs what building and testing the named presets need, from Debian's
# packages, when it is missing (all presets when none is named). Safe to run
# again: a machine that has everything is left alone.
# usage: setup.sh [PRESET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native example asan tsan fuzz windows-x86 windows-x64)

packages=(cmake ninja-build g++ googletest libgtest-dev libcli11-dev nlohmann-json3-dev)
for preset in "${presets[@]}"; do
  case "$preset" in
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    # The shipped program is 32-bit: its tests run under Debian's 32-bit Wine,
    # and its smoke against the 64-bit stand-in, which this build makes too.
    windows-x86) packages+=(file binutils-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-x86-64
                            g++-mingw-w64-x86-64 wine wine32:i386 wine64) ;;
    windows-x64) packages+=(file binutils-mingw-w64-x86-64 g++-mingw-w64-x86-64 wine wine64) ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# Where the kernel refuses 32-bit programs, the shipped one still runs under
# user-mode emulation, registered for the tests in a private namespace only
# (cmake/wine-shipped.sh). Only the emulator's file is taken from its package:
# installing the package could register it for the whole machine.
fetch_i386_emulator() {
  local tools=$root/build/tools
  [ -x "$tools/qemu-i386-static" ] && return 0
  command -v qemu-i386-static >/dev/null && return 0
  if [ "${QK_SHIPPED_WAY:-}" != emulated ]; then
    /usr/lib/wine/wine --version >/dev/null 2>&1 && return 0
  fi
  echo "setup: fetching the i386 emulator for the shipped program's smoke, as 32-bit programs are to be emulated here"
  local download
  download=$(mktemp -d)
  if ! (cd "$download" && apt-get download -qq qemu-user-static >/dev/null 2>&1); then
    $sudo apt-get update -qq
    (cd "$download" && apt-get download -qq qemu-user-static >/dev/null 2>&1)
  fi
  mkdir -p "$tools"
  dpkg-deb --fsys-tarfile "$download"/qemu-user-static_*.deb | tar -xO ./usr/bin/qemu-i386-static >"$tools/qemu-i386-static.part"
  chmod +x "$tools/qemu-i386-static.part"
  mv "$tools/qemu-i386-static.part" "$tools/qemu-i386-static"
  rm -rf "$download"
}

install_missing() {
  [ ${#missing[@]} -eq 0 ] && return 0
  if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  echo "setup: installing ${missing[*]} (this takes a few minutes once)"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

install_missing
if [[ " ${presets[*]} " == *" windows-x86 "* ]]; then fetch_i386_emulator; fi
