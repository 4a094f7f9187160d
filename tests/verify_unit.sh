#!/bin/sh
# Checks the units with systemd-analyze verify, all in one call so that the
# socket unit finds its service: copies, in which a service's ExecStart is
# the daemon just built (verify wants the program to exist), with the man
# pages of the tree for their Documentation= lines. Any complaint fails.
# Exits 77 (skipped) where systemd-analyze is missing.
# Usage: verify_unit.sh DAEMON MANDIR UNIT...
set -eu
daemon=$1 mandir=$2
shift 2
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
names=
for unit in "$@"; do
  name=$(basename "$unit")
  names="$names $name"
  case $name in
    *.service)
      sed "s|^ExecStart=/usr/sbin/vantoreld\$|ExecStart=$daemon|" "$unit" >"$dir/$name"
      grep -qx "ExecStart=$daemon" "$dir/$name" || { echo "no ExecStart=/usr/sbin/vantoreld in $unit"; exit 1; }
      ;;
    *) cp "$unit" "$dir/$name" ;;
  esac
done
man=--man=yes
command -v man >/dev/null || man=--man=no
status=0
# shellcheck disable=SC2086
out=$(cd "$dir" && MANPATH=$mandir systemd-analyze verify "$man" $names 2>&1) || status=$?
printf '%s\n' "$out"
[ "$status" -eq 0 ] && [ -z "$out" ]
