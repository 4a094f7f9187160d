#!/bin/bash
# Sets up this host for vantoreld: packages, build, install, and default
# configuration files where none exist. With "run", then runs the daemon in
# the foreground (stop it with: kill -USR1 <pid>).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $EUID -ne 0 ]]; then
  echo "setup.sh: run as root (the daemon watches the host's network as root)" >&2
  exit 1
fi

scripts/deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target vantoreld vantorel
install -m 0755 build/server/vantoreld /usr/local/sbin/vantoreld
install -m 0755 build/client/vantorel /usr/local/bin/vantorel

install -d -m 0755 /etc/vantorel
if [[ ! -e /etc/vantorel/vantorel.conf ]]; then
  install -m 0644 etc/vantorel.conf /etc/vantorel/vantorel.conf
  echo "setup.sh: wrote /etc/vantorel/vantorel.conf"
fi
if [[ ! -e /etc/vantorel/sysctlDefault ]]; then
  # The expected values: this host's own net.* settings as they are now, so
  # a fresh host starts with no drift, plus tcp_tw_recycle, which kernels
  # since 4.12 no longer have and which is expected off.
  tmp=$(mktemp)
  { sysctl -a 2>/dev/null | grep '^net\.' || true; echo 'net.ipv4.tcp_tw_recycle = 0'; } >"$tmp"
  install -m 0644 "$tmp" /etc/vantorel/sysctlDefault
  rm -f "$tmp"
  echo "setup.sh: wrote /etc/vantorel/sysctlDefault"
fi

if [[ "${1:-}" == run ]]; then
  exec /usr/local/sbin/vantoreld
fi
