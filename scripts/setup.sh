#!/bin/bash
# Sets up this host for vantoreld: packages, build, install, and default
# configuration files where none exist. With "run", then runs the daemon in
# the foreground (stop it with: kill -USR1 <pid>).
set -euo pipefail
cd "$(dirname "$0")/.."

# Prints an expected-values file for vantoreld from this network namespace's
# own net.* settings, so a fresh host starts with no drift. Per-interface
# keys (net.ipv4.conf.NAME.*, net.ipv6.conf.NAME.*, net.ipv4.neigh.NAME.*,
# net.ipv6.neigh.NAME.*) are written once as a "###" line with the value
# most interfaces share, which the daemon expands over every interface (and
# "all", "default"); then one explicit line for each interface that differs,
# which, coming later, overrides it. So the file stays small on a host with
# thousands of interfaces. A name with "/" (sysctl's spelling of a "." in an
# interface name) always gets explicit lines, since the daemon expands the
# name as the kernel spells it. tcp_tw_recycle, which kernels since 4.12 no
# longer have, is expected off.
sysctl_default() {
  { sysctl -a 2>/dev/null || true; } | awk '
    !/^net/ { next }
    {
      eq = index($0, " = ")
      n = split($0, part, ".")
      if (eq == 0 || n < 5 || $0 !~ /^net\.ipv[46]\.(conf|neigh)\./) { print; next }
      name = part[4]
      head = part[1] "." part[2] "." part[3] "."
      key = substr($0, 1, eq - 1)
      rest = substr(key, length(head name) + 1)
      value = substr($0, eq)
      g = head SUBSEP rest
      if (!(g in seen)) { seen[g] = 1; order[++groups] = g }
      members[g, ++size[g]] = name
      valueOf[g, name] = value
      if (name != "all" && name != "default" && name !~ /\//) {
        interfaces[g] = 1
        if (++count[g, value] > best[g]) { best[g] = count[g, value]; common[g] = value }
      }
    }
    END {
      for (i = 1; i <= groups; i++) {
        g = order[i]
        split(g, hr, SUBSEP)
        if (g in interfaces) print hr[1] "###" hr[2] common[g]
        for (j = 1; j <= size[g]; j++) {
          name = members[g, j]
          if (!(g in interfaces) || name ~ /\// || valueOf[g, name] != common[g]) {
            print hr[1] name hr[2] valueOf[g, name]
          }
        }
      }
    }'
  echo 'net.ipv4.tcp_tw_recycle = 0'
}

if [[ "${1:-}" == sysctl-default ]]; then
  sysctl_default
  exit 0
fi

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
  tmp=$(mktemp)
  sysctl_default >"$tmp"
  install -m 0644 "$tmp" /etc/vantorel/sysctlDefault
  rm -f "$tmp"
  echo "setup.sh: wrote /etc/vantorel/sysctlDefault"
fi

if [[ "${1:-}" == run ]]; then
  exec /usr/local/sbin/vantoreld
fi
