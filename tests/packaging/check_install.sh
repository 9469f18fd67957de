#!/usr/bin/env bash
# check_install.sh BUILD-DIR BINDIR UNIT-DIR PREFIX: cmake --install into a scratch DESTDIR
# puts the three binaries in BINDIR and a unit in UNIT-DIR whose ExecStart is that leaseq.
set -euo pipefail
build=$1 bindir=$2 unitdir=$3 prefix=$4
[[ $unitdir == /* ]] || unitdir=$prefix/$unitdir
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest cmake --install "$build" >/dev/null
status=0
for b in leaseq leaseqctl memdb; do
  if [[ ! -x $dest$bindir/$b ]]; then
    echo "missing: $bindir/$b"
    status=1
  fi
done
unit=$dest$unitdir/leaseq.service
if ! grep -qx "ExecStart=$bindir/leaseq" "$unit"; then
  echo "$unitdir/leaseq.service lacks ExecStart=$bindir/leaseq"
  status=1
fi
"$dest$bindir/leaseq" --version | grep -q '^leaseq [0-9]' || { echo "no version"; status=1; }
[[ $status -eq 0 ]] && echo "installed: $(cd "$dest" && find . -type f | sort | tr '\n' ' ')"
exit $status
