#!/bin/sh
# Notes, before the test suite, what this host holds under the daemon's
# fixed paths, and fails after it when any of that changed: no test may
# write, replace or remove the host's own settings, logs, package state or
# metrics file. Each path is listed with its type, mode, owner and inode
# (a file replaced has a new one), or as absent. The contents are not
# compared, so a daemon of the host's own that runs meanwhile (appending to
# its logs) does not count; its metrics file, which it replaces on every
# write, counts by its presence and mode alone, and its temporary files not
# at all.
# Usage: host_files.sh snapshot|compare FILE
set -eu
what=$1 file=$2

list() {
  for p in /etc/vantorel /var/log/vantorel /var/lib/vantoreld /var/lib/prometheus/node-exporter; do
    if [ -e "$p" ] || [ -L "$p" ]; then
      find "$p" ! -name '.vantorel.prom.*' -printf '%p %y %m %U:%G %i\n'
    else
      echo "$p absent"
    fi
  done | sed 's|^\(/var/lib/prometheus/node-exporter/vantorel.prom [a-z] [0-7]* [0-9]*:[0-9]*\) [0-9]*$|\1|' | sort
}

case $what in
  snapshot) list >"$file" ;;
  compare)
    now=$(mktemp)
    trap 'rm -f "$now"' EXIT
    list >"$now"
    if ! diff -u "$file" "$now"; then
      echo "the test suite changed the host's files above (- before, + after)"
      exit 1
    fi
    ;;
  *) echo "usage: $0 snapshot|compare FILE" >&2; exit 2 ;;
esac
