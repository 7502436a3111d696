# shellcheck shell=bash
# Sourced by the Wine scripts: sets up the environment to run programs of one
# Windows architecture in one prefix, with `$wine` the loader to use.
# usage (sourced): . wine-env.sh x86|x64 PREFIX
# A 32-bit program that this machine cannot run ends the caller with status
# 77, which the tests report as skipped, and a line that says why.
architecture=$1
prefix=$2
case "$prefix" in /*) ;; *) prefix="$PWD/$prefix" ;; esac  # Wine takes absolute prefixes only
export WINEDEBUG=-all WINEPREFIX="$prefix"
# Debian's `wine` picks the 32-bit loader whenever wine32 is installed, even
# for a 64-bit program; each architecture gets its own loader here.
case "$architecture" in
  x64)
    wine=/usr/lib/wine/wine64
    [ -x "$wine" ] || wine=wine
    ;;
  x86)
    wine=/usr/lib/wine/wine
    if [ ! -x "$wine" ]; then
      echo "skipped: 32-bit Windows programs need Debian's wine32, which is not installed"
      exit 77
    fi
    if ! reason=$("$wine" --version 2>&1); then
      case "$reason" in
        *"Exec format error"*) echo "skipped: this machine's kernel cannot start 32-bit programs (Exec format error)" ;;
        *) echo "skipped: the 32-bit Wine loader does not start here: $reason" ;;
      esac
      exit 77
    fi
    ;;
  *)
    echo "wine-env.sh: unknown architecture $architecture" >&2
    exit 2
    ;;
esac
[ "$architecture" = x86 ] && export WINEARCH=win32
export WINELOADER="$wine"
