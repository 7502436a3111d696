#!/usr/bin/env bash
# Installs what building and testing the named presets need, from Debian's
# packages, when it is missing (all presets when none is named). Safe to run
# again: a machine that has everything is left alone.
# usage: setup.sh [PRESET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native debug example example-stateful example-clock asan tsan fuzz windows-x86 windows-x64)

packages=(cmake ninja-build g++ googletest libgtest-dev libcli11-dev nlohmann-json3-dev jq)
for preset in "${presets[@]}"; do
  case "$preset" in
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    # scripts/gdb-client.sh runs the client under gdb, and the tests run it;
    # the pages are laid out in headless Chromium;
    # and the sources are checked by clang-tidy and shellcheck.
    native) packages+=(gdb chromium clang-tidy shellcheck) ;;
    debug) packages+=(gdb) ;;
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
# installing the package could register it for the whole machine. It comes
# from the release's backports: the release's own emulator (7.2 on bookworm)
# crashes a 32-bit Wine program as soon as it runs three threads at once, and
# the client runs four.
fetch_i386_emulator() {
  local tools=$root/build/tools
  [ -x "$tools/qemu-i386" ] && return 0
  if [ "${QK_SHIPPED_WAY:-}" != emulated ]; then
    /usr/lib/wine/wine --version >/dev/null 2>&1 && return 0
  fi
  echo "setup: fetching the i386 emulator for the shipped program's smoke, as 32-bit programs are to be emulated here"
  local release mirror download
  release=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mirror=$(debian_mirror "$release")
  download=$(mktemp -d)
  # The index goes to a folder of our own, so the machine's own lists are
  # left as they were; apt checks it against Debian's archive keys as usual.
  mkdir -p "$download/lists/partial" "$download/cache/archives/partial"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $release-backports main" \
    >"$download/sources.list"
  local apt_private=(-o "Dir::Etc::SourceList=$download/sources.list" -o "Dir::Etc::SourceParts=$download/none"
                     -o "Dir::State::Lists=$download/lists" -o "Dir::Cache=$download/cache"
                     -o "APT::Sandbox::User=$(id -un)")
  apt-get "${apt_private[@]}" update -qq
  (cd "$download" && apt-get "${apt_private[@]}" download -qq "qemu-user/$release-backports" >/dev/null)
  mkdir -p "$tools"
  dpkg-deb --fsys-tarfile "$download"/qemu-user_*.deb | tar -xO ./usr/bin/qemu-i386 >"$tools/qemu-i386.part"
  chmod +x "$tools/qemu-i386.part"
  mv "$tools/qemu-i386.part" "$tools/qemu-i386"
  rm -rf "$download"
}

# The machine's own Debian mirror for the release, or Debian's main one.
debian_mirror() {
  local found
  found=$(awk -v release="$1" '
    /^URIs:/ { uri = $2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == release) { print uri; exit } }
    /^deb / { for (i = 2; i < NF; i++) if ($i !~ /^\[/ && $(i + 1) == release) { print $i; exit } }
  ' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null)
  echo "${found:-http://deb.debian.org/debian}"
}

install_missing() {
  [ ${#missing[@]} -eq 0 ] && return 0
  if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  echo "setup: installing ${missing[*]} (this takes a few minutes once)"
  # Another install (an unattended upgrade, a second terminal) may hold apt's
  # lock: wait for it, and say so, rather than fail with apt's message alone.
  local wait_for_lock=(-o DPkg::Lock::Timeout=1800)
  if lslocks -n -o PATH 2>/dev/null | grep -q '^/var/lib/dpkg/lock'; then
    echo "setup: another package install holds apt's lock; waiting for it to finish (30 minutes at most)"
  fi
  $sudo apt-get "${wait_for_lock[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get "${wait_for_lock[@]}" install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

install_missing
if [[ " ${presets[*]} " == *" windows-x86 "* ]]; then fetch_i386_emulator; fi
