#!/bin/bash
# Sets up this host for vantoreld: packages, build, install, and default
# configuration files where none exist. With "run", then runs the daemon in
# the foreground (stop it with: kill -USR1 <pid>); it keeps only the
# capabilities the service unit grants. With "deb", builds the Debian
# package vantoreld_VERSION_ARCH.deb in build/ instead and installs nothing
# (install it with: apt install ./build/vantoreld_*.deb). With "config",
# writes only the default configuration files where none exist.
set -euo pipefail
cd "$(dirname "$0")/.."

# This network namespace's expected sysctl values in their compact form
# (see scripts/sysctl-default).
sysctl_default() {
  scripts/sysctl-default
}

# The default settings and this host's sysctl values, each where none
# exist. An existing /etc/vantorel keeps its mode; the sysctl values appear
# whole or not at all, root's alone (0600), and an existing file keeps its
# mode.
write_config() {
  [[ -d /etc/vantorel ]] || install -d -m 0755 /etc/vantorel
  if [[ ! -e /etc/vantorel/vantorel.conf ]]; then
    install -m 0644 etc/vantorel.conf /etc/vantorel/vantorel.conf
    echo "setup.sh: wrote /etc/vantorel/vantorel.conf"
  fi
  if [[ ! -e /etc/vantorel/sysctlDefault ]]; then
    tmp=$(mktemp /etc/vantorel/.sysctlDefault.XXXXXX)
    trap 'rm -f "$tmp"' EXIT
    sysctl_default >"$tmp"
    chmod 0600 "$tmp"
    mv "$tmp" /etc/vantorel/sysctlDefault
    trap - EXIT
    echo "setup.sh: wrote /etc/vantorel/sysctlDefault"
  fi
}

if [[ "${1:-}" == sysctl-default ]]; then
  sysctl_default
  exit 0
fi

if [[ $EUID -ne 0 ]]; then
  echo "setup.sh: run as root (the daemon watches the host's network as root)" >&2
  exit 1
fi

if [[ "${1:-}" == config ]]; then
  write_config
  exit 0
fi

scripts/deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target vantoreld vantorel vt_package_docs

if [[ "${1:-}" == deb ]]; then
  (cd build && cpack -G DEB)
  ls build/vantoreld_*.deb
  exit 0
fi

install -m 0755 build/server/vantoreld /usr/local/sbin/vantoreld
install -m 0755 build/client/vantorel /usr/local/bin/vantorel

write_config

if [[ "${1:-}" == run ]]; then
  exec /usr/local/sbin/vantoreld
fi
