#!/bin/sh
# Checks the service unit with systemd-analyze verify: a copy whose
# ExecStart is the daemon just built (verify wants the program to exist),
# with the man pages of the tree for its Documentation= lines. Any complaint
# fails. Exits 77 (skipped) where systemd-analyze is missing.
# Usage: verify_unit.sh UNIT DAEMON MANDIR
set -eu
unit=$1 daemon=$2 mandir=$3
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=/usr/sbin/vantoreld\$|ExecStart=$daemon|" "$unit" >"$dir/vantoreld.service"
grep -qx "ExecStart=$daemon" "$dir/vantoreld.service" || { echo "no ExecStart=/usr/sbin/vantoreld in $unit"; exit 1; }
man=--man=yes
command -v man >/dev/null || man=--man=no
status=0
out=$(cd "$dir" && MANPATH=$mandir systemd-analyze verify "$man" vantoreld.service 2>&1) || status=$?
printf '%s\n' "$out"
[ "$status" -eq 0 ] && [ -z "$out" ]
