#!/usr/bin/env bash
# Says in words which passcode a build registers with, never the passcode
# itself: whether it is still the contest's sample, and why.
# usage: passcode-said.sh "SAMPLE_SETTINGS"  (the build's "sample:" list)
set -uo pipefail
case " ${1:-} " in
  *" QK_PASSCODE "*)
    if [ -n "${QK_PASSCODE:-}" ]; then
      echo "the contest's sample passcode (QK_PASSCODE holds the sample's)"
    else
      echo "the contest's sample passcode (QK_PASSCODE is not set in the environment; a shell variable must be exported)"
    fi ;;
  *)
    if [ -n "${QK_PASSCODE:-}" ]; then
      echo "the team's passcode, ${#QK_PASSCODE} characters (from QK_PASSCODE, not shown)"
    else
      echo "the team's passcode (set when the build was configured, not shown)"
    fi ;;
esac
