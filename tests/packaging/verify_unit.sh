#!/usr/bin/env bash
# verify_unit.sh UNIT: systemd-analyze verify says nothing about it and succeeds (it only
# warns, with status 0, about a misspelt key).
set -uo pipefail
if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is not installed (Debian's package systemd has it)"
  exit 77
fi
out=$(systemd-analyze verify "$1" 2>&1)
rc=$?
if [[ $rc -ne 0 || -n $out ]]; then
  echo "systemd-analyze verify $1: status $rc"
  echo "$out"
  exit 1
fi
echo "systemd-analyze verify $1: no complaint"
