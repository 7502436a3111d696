#!/bin/sh
# Runs the shipped 32-bit client, and the 64-bit stand-in that plays it, in
# one 64-bit Wine prefix. Where this kernel starts 32-bit programs, Wine runs
# the client natively. Where it refuses them ("Exec format error"), the
# client's 32-bit half runs under user-mode emulation: qemu-i386 registered
# for i386 programs in a private user and mount namespace made for each run,
# so that nothing outside that namespace sees the registration (kernels from
# 6.7 on give each user namespace a binfmt_misc of its own).
#
# usage: wine-shipped.sh create PREFIX              make the prefix afresh
#        wine-shipped.sh run PREFIX PROGRAM [ARGS]  run a program in it
#        wine-shipped.sh stop PREFIX                stop its Wine server
#        wine-shipped.sh way                        say how 32-bit code runs
# Where neither way can run here, it exits 77 with the reason, which the
# tests report as skipped. QK_SHIPPED_WAY=emulated takes the emulated way even
# where the kernel starts 32-bit programs, to check it on such a machine.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
wine64=/usr/lib/wine/wine64
wine32=/usr/lib/wine/wine
# Debian's wine32 puts Wine's own 32-bit Windows modules here.
modules32=/usr/lib/i386-linux-gnu/wine/i386-windows

skip() {
  echo "skipped: $*"
  exit 77
}

# The one scripts/setup.sh fetches, unless QK_I386_EMULATOR names another: the
# release's own (qemu 7.2 on bookworm) crashes a 32-bit Wine program that
# runs three threads at once.
emulator() {
  for candidate in "${QK_I386_EMULATOR:-}" "$root/build/tools/qemu-i386"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

# Runs a command in a user and mount namespace of its own whose binfmt_misc
# hands i386 programs to the emulator. The F flag opens the emulator at
# registration, so it need not be reachable from inside later. The namespace
# ends with the command; its binfmt_misc goes with it.
in_emulating_namespace() {
  # shellcheck disable=SC2016 # the inner shell expands them
  unshare --user --map-root-user --mount -- sh -c '
    emulator=$1
    shift
    if ! mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null; then
      echo "skipped: this kernel refuses 32-bit programs and gives no binfmt_misc of their own to user namespaces (a kernel from 6.7 on does)"
      exit 77
    fi
    magic="\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
    mask="\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
    if ! printf "%s" ":qk-i386:M::$magic:$mask:$emulator:F" >/proc/sys/fs/binfmt_misc/register; then
      echo "skipped: the emulator could not be registered for i386 programs in a private namespace"
      exit 77
    fi
    exec "$@"' sh "$@"
}

# Sets `way` to native or emulated, or skips with the reason.
choose_way() {
  [ -x "$wine64" ] || skip "the 64-bit stand-in needs Debian's wine64, which is not installed"
  [ -x "$wine32" ] || skip "32-bit Windows programs need Debian's wine32, which is not installed"
  case "${QK_SHIPPED_WAY:-}" in
    "" | emulated) ;;
    *) echo "QK_SHIPPED_WAY is emulated or unset, not $QK_SHIPPED_WAY" >&2; exit 2 ;;
  esac
  if [ -z "${QK_SHIPPED_WAY:-}" ]; then
    if reason=$("$wine32" --version 2>&1); then
      way=native
      return
    fi
    case "$reason" in
      *"Exec format error"*) ;;
      *) skip "the 32-bit Wine loader does not start here: $reason" ;;
    esac
  fi
  qemu=$(emulator) || skip "32-bit programs are to be emulated, and the i386 emulator is not here (scripts/setup.sh windows-x86 fetches it)"
  if ! probe=$(in_emulating_namespace "$qemu" "$wine32" --version 2>&1); then
    case "$probe" in
      skipped:*) echo "$probe" ;;
      *) echo "skipped: 32-bit programs are to be emulated, and no private namespace could be made for it: $probe" ;;
    esac
    exit 77
  fi
  way=emulated
}

use_prefix() {
  case "$1" in /*) prefix=$1 ;; *) prefix="$PWD/$1" ;; esac  # Wine takes absolute prefixes only
  export WINEDEBUG=-all WINEPREFIX="$prefix"
  unset WINEARCH WINELOADER
}

stop_server() {
  wineserver -k 2>/dev/null
  # A run as an unprivileged user had its own server inside its namespace.
  [ "$(id -u)" -eq 0 ] || unshare --user --map-root-user -- wineserver -k 2>/dev/null
  return 0
}

action=${1:-}
case "$action" in
  way)
    choose_way
    case "$way" in
      native) echo "natively, under 32-bit Wine" ;;
      emulated)
        if [ -n "${QK_SHIPPED_WAY:-}" ]; then
          echo "under user-mode emulation (qemu-i386 in a private namespace), as QK_SHIPPED_WAY asks"
        else
          echo "under user-mode emulation (qemu-i386 in a private namespace), as this kernel refuses 32-bit programs"
        fi
        ;;
    esac
    ;;
  create)
    choose_way
    use_prefix "$2"
    if [ -d "$prefix" ]; then
      stop_server
      rm -rf "$prefix"
    fi
    # Made natively, outside any namespace: emulated, the 32-bit half of the
    # set-up would take many minutes. Where that half cannot run, the prefix's
    # 32-bit system folder stays empty, and Wine's own 32-bit modules are
    # linked into it instead. No Mono or Gecko: nothing here needs them.
    WINEDLLOVERRIDES="mscoree,mshtml=" "$wine64" wineboot -i >/dev/null 2>&1
    wineserver -w
    [ -e "$prefix/drive_c/windows/system32/kernel32.dll" ] || { echo "wineboot made no prefix in $prefix"; exit 1; }
    syswow64=$prefix/drive_c/windows/syswow64
    if [ ! -e "$syswow64/kernel32.dll" ]; then
      [ -d "$modules32" ] || skip "Wine's 32-bit modules are not in $modules32"
      for module in "$modules32"/*.dll "$modules32"/*.exe; do
        ln -sf "$module" "$syswow64/"
      done
    fi
    ;;
  run)
    choose_way
    use_prefix "$2"
    shift 2
    # The server is waited for, so that a run leaves no Wine process behind.
    case "$way" in
      native) "$wine64" "$@"; status=$?; wineserver -w ;;
      emulated)
        # shellcheck disable=SC2016
        in_emulating_namespace "$qemu" sh -c '"$@"; status=$?; wineserver -w; exit $status' sh "$wine64" "$@"
        status=$?
        ;;
    esac
    exit "$status"
    ;;
  stop)
    use_prefix "$2"
    stop_server
    ;;
  *)
    echo "usage: wine-shipped.sh create|run|stop PREFIX [PROGRAM ARGS...], or wine-shipped.sh way" >&2
    exit 2
    ;;
esac
