#!/bin/bash
# The package as it runs under a real systemd: boots Debian 12 in a
# container (systemd-nspawn, private network, cgroup v2), installs the
# package with apt, and checks the service and its socket the way an
# operator meets them: start through READY=1 with a clean journal, who may
# use the socket, check and detect (with the kernel's drop reason, so the
# drop tracer's BPF works under the sandbox), the metrics file served by
# node_exporter, the watchdog restarting a frozen daemon while the socket
# stays, stop and restart, a run where any system call the filter denies
# is fatal, systemd-analyze verify and security, and what purge leaves.
#
# The container's root comes from debootstrap, with every package the test
# and the package's dependencies need, and is kept in $VT_NSPAWN_CACHE
# (default /var/cache/vantoreld-tests) between runs: it is made again when
# missing, when the package list changes, or when older than 30 days. Each
# run boots it with a throw-away overlay, so the cached tree never changes.
# The first run adds about 5-8 minutes for debootstrap (from the Debian
# archive this host's apt uses, through apt's proxy; or VT_NSPAWN_MIRROR).
#
# The figure of systemd-analyze security goes into README.md: the test
# fails when README states another one, and with VT_UPDATE_README=1 it
# writes the measured figure there instead.
#
# Usage: nspawn_test.sh BUILD_DIR SOURCE_DIR
# The package is made from BUILD_DIR with cpack, as scripts/setup.sh deb
# makes it. Exits 77 (skipped) where systemd-nspawn or debootstrap is
# missing, unless CI=true, where that fails.
set -euo pipefail

bin=$(realpath "$1")
src=$(realpath "$2")
cache=${VT_NSPAWN_CACHE:-/var/cache/vantoreld-tests}
# Debian's archive as this host's apt reaches it: the first source whose
# path ends in /debian, and apt's proxy, if any.
host_mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
  grep -oE '^(URIs:|deb) *(\[[^]]*\] *)?https?://[^ ]*/debian/?( |$)' | grep -oE 'https?://[^ ]*' | head -1 || true)
mirror=${VT_NSPAWN_MIRROR:-${host_mirror:-http://deb.debian.org/debian}}
proxy=$(apt-config shell p Acquire::http::Proxy 2>/dev/null | sed -n "s/^p='\(.*\)'$/\1/p" || true)
if [ -n "$proxy" ] && [ -z "${http_proxy:-}" ]; then export http_proxy=$proxy; fi
suite=bookworm
start=$SECONDS

say() { printf '[%3d s] %s\n' $((SECONDS - start)) "$*"; }
fail() {
  say "FAIL: $*"
  failures=$((failures + 1))
}
failures=0

for tool in systemd-nspawn debootstrap nsenter; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing: install debootstrap and systemd-container (scripts/deps.sh)"
    [ "${CI:-}" = true ] && exit 1
    exit 77
  fi
done
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }

work=$(mktemp -d /tmp/vantoreld-nspawn.XXXXXX)
nspawn=
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    # nspawn powers the container off on SIGTERM; SIGKILL after 20 s.
    kill "$nspawn" 2>/dev/null || true
    for _ in $(seq 200); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

if ! cpack --config "$bin/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "cpack failed"
  exit 1
fi
deb=$(ls "$work"/deb/vantoreld_*.deb)
cp "$deb" "$work/vantoreld.deb"
say "package $(basename "$deb")"

# --- The cached root -------------------------------------------------------

# What the container needs besides the package's own dependencies: systemd
# as init, apt to install with, node_exporter and curl for the metrics,
# nftables for the drop rule, the tools the test itself runs.
extra=(systemd systemd-sysv dbus apt prometheus-node-exporter curl nftables iproute2 passwd util-linux)
# The package's Depends and Recommends, names only (first of alternatives).
deps=$(dpkg-deb -f "$work/vantoreld.deb" Depends Recommends | sed 's/^[A-Za-z]*: //' | tr ',' '\n' |
  sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' | grep -v '^$' | sort -u)
packages=$(printf '%s\n' "${extra[@]}" $deps | sort -u | tr '\n' ',' | sed 's/,$//')
key=$(printf '%s %s %s\n' "$suite" "$mirror" "$packages" | sha256sum | cut -c1-12)
root=$cache/$suite-$key

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ -f "$root/.complete" ] && [ -z "$(find "$root/.complete" -mtime +30)" ]; then
  say "cached root $root"
else
  say "debootstrap $suite into $root ($packages)"
  rm -rf "$root" "$root.new"
  if ! debootstrap --variant=minbase --include="$packages" "$suite" "$root.new" "$mirror" \
    >"$cache/debootstrap.log" 2>&1; then
    tail -20 "$cache/debootstrap.log"
    rm -rf "$root.new"
    echo "debootstrap failed"
    exit 1
  fi
  # No network inside: apt must not try to reach a mirror. A machine ID of
  # its own, so that the boot is not a first boot that asks for settings.
  rm -f "$root.new"/etc/apt/sources.list
  systemd-id128 new >"$root.new/etc/machine-id"
  touch "$root.new/.complete"
  mv "$root.new" "$root"
  # Roots made for another package list.
  for old in "$cache/$suite"-*; do
    [ "$old" = "$root" ] || [ ! -f "$old/.complete" ] || rm -rf "$old"
  done
  say "root ready"
fi
exec 9>&-

# --- The container ---------------------------------------------------------

machine=vt-nspawn-$$

# This host's /sys/fs/cgroup may be cgroup v1 or hybrid; the container gets
# a cgroup v2 hierarchy of its own either way, as a Debian 12 host has.
# CAP_BPF and CAP_PERFMON and the bpf and perf_event_open calls are not
# among nspawn's defaults; the unit keeps them for the drop tracer.
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet -D "$root" --volatile=overlay -b \
  -M "$machine" --register=no --keep-unit --private-network \
  --capability=CAP_BPF,CAP_PERFMON --system-call-filter='bpf perf_event_open' \
  --bind-ro="$work:/mnt/test" >"$work/console" 2>&1 </dev/null &
nspawn=$!

# The container's init: the child of nspawn that runs systemd (nspawn's
# first child only sets the container up).
leader=
for _ in $(seq 300); do
  for child in $(cat "/proc/$nspawn/task/$nspawn/children" 2>/dev/null); do
    [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && leader=$child
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/console"; echo "the container did not start"; exit 1; }

# prop UNIT PROPERTY: the property's value.
prop() { inside "systemctl show -p $2 --value $1"; }

# Runs a shell script inside the container, as root or as the user given
# with -u USER.
inside() {
  local user=
  if [ "$1" = -u ]; then user=$2; shift 2; fi
  local cmd=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb)
  if [ -n "$user" ]; then
    nsenter -t "$leader" -a -- "${cmd[@]}" runuser -u "$user" -- bash -c "$1"
  else
    nsenter -t "$leader" -a -- "${cmd[@]}" bash -c "$1"
  fi
}

# Until systemd answers at all, then until the boot is done.
for _ in $(seq 600); do
  state=$(inside 'timeout 120 systemctl is-system-running --wait' 2>&1) || true
  [[ "$state" == *"Failed to connect"* ]] || break
  sleep 0.1
done
say "booted: $state"
[ "$state" = running ] || fail "system state $state: $(inside 'systemctl --failed --no-legend' 2>&1)"

# What the file system holds before the package, to hold purge to: every
# path under /etc, /usr, /var/lib and /var/log but the package manager's
# and systemd's own bookkeeping and the users the test adds, and what
# /run holds of the daemon's.
listing='{ find /etc /usr /var/lib /var/log -xdev \( -path /var/lib/dpkg -o -path /var/lib/apt \
  -o -path /var/log/apt -o -path /var/log/journal -o -path "/var/lib/systemd/deb-systemd-helper-*" \
  -o -path /var/lib/systemd/timers \) -prune -o -print
  find /run -maxdepth 1 -name "*vantorel*"; } |
  grep -vx -e /var/log/dpkg.log -e /var/log/alternatives.log \
    -e "/etc/\(group\|gshadow\|passwd\|shadow\|subuid\|subgid\)-\?" | sort'
inside "$listing" >"$work/before"

# --- Install and start --------------------------------------------------------

say "apt install"
if ! inside 'DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /mnt/test/vantoreld.deb' \
  >"$work/apt.log" 2>&1; then
  cat "$work/apt.log"
  echo "apt install failed"
  exit 1
fi
inside 'systemctl is-active --quiet vantoreld.socket vantoreld.service' || fail "units not active after install"
inside 'systemctl is-enabled --quiet vantoreld.socket vantoreld.service' || fail "units not enabled after install"
# Type=notify: active only once READY=1 came.
ready="$(prop vantoreld.service ActiveState) $(prop vantoreld.service SubState)"
[ "$ready" = "active running" ] || fail "service after install: $ready"
say "service: $ready"
journal() { inside "journalctl -q -b --no-pager -u vantoreld.service -u vantoreld.socket $*"; }
# Clean: no warning or worse from systemd about the units, and nothing the
# daemon itself wrote to standard error (which the journal keeps at info).
if [ -n "$(journal -p warning)" ]; then fail "journal warnings: $(journal -p warning)"; fi
if [ -n "$(journal _COMM=vantoreld)" ]; then fail "the daemon wrote: $(journal _COMM=vantoreld)"; fi
# The backstops, and where the container's cgroup has the controllers,
# the limits the kernel enforces.
limits="$(prop vantoreld.service MemoryMax) $(prop vantoreld.service TasksMax)"
[ "$limits" = "536870912 256" ] || fail "MemoryMax and TasksMax: $limits"
kernel=$(inside 'cd /sys/fs/cgroup/system.slice/vantoreld.service &&
  for f in memory.max pids.max; do [ ! -e $f ] || echo "$f=$(cat $f)"; done' | tr '\n' ' ')
say "limits: $limits (cgroup: ${kernel:-no memory and pids controllers here})"
for limit in $kernel; do
  case $limit in memory.max=536870912 | pids.max=256) ;; *) fail "cgroup limit $limit" ;; esac
done

# --- The socket -------------------------------------------------------------

sock=$(inside 'stat -c "%F %U %G %a" /run/vantorel.go.sock')
[ "$sock" = "socket root vantorel 660" ] || fail "socket: $sock"
inside 'useradd -m -G vantorel member && useradd -m outsider'
out=$(inside -u member 'vantorel rpfilter; echo "status $?"' 2>&1)
[[ "$out" == *"status 0" ]] || fail "a member of vantorel was not served: $out"
out=$(inside -u outsider 'vantorel rpfilter; echo "status $?"' 2>&1)
[[ "$out" == *"status 3" && "$out" == *"ermission denied"* ]] || fail "a non-member was served: $out"

out=$(inside 'vantorel check; echo "status $?"' 2>&1)
[[ "$out" =~ status\ [012]$ ]] || fail "vantorel check: $out"
say "check: ${out##*$'\n'}"

# --- detect with explain --------------------------------------------------------

# A neighbour in a namespace of its own behind a veth pair answers 10.9.0.2;
# 198.51.100.0/26 is a blackhole; an nft rule drops what goes to 10.9.0.3.
inside 'set -e
ip netns add peer
ip link add vd0 type veth peer name vd1 netns peer
ip addr add 10.9.0.1/24 dev vd0 && ip link set vd0 up
ip -n peer addr add 10.9.0.2/24 dev vd1 && ip -n peer link set vd1 up && ip -n peer link set lo up
ip route add blackhole 198.51.100.0/26
nft add table inet vt
nft "add chain inet vt output { type filter hook output priority 0; }"
nft add rule inet vt output ip daddr 10.9.0.3 counter drop'
detect() { inside "vantorel detect $1; echo \"status \$?\"" 2>&1; }
check_detect() {
  local addr=$1 want=$2 out
  out=$(detect "$addr")
  [[ "$out" == *"$want"* ]] || fail "detect $addr: no \"$want\" in: $out"
}
check_detect 10.9.0.2 "ModIcmpReply: recieve 10.9.0.2 icmp reply"
check_detect 198.51.100.5 "ModProbeNotSent: echo request to 198.51.100.5 not sent: blackhole route"
check_detect 10.9.0.3 "ModKernelDrop: kernel dropped the echo request to 10.9.0.3: NETFILTER_DROP in nft_do_chain"
say "detect done"

# --- The metrics file, as node_exporter serves it ---------------------------------

metrics=
for _ in $(seq 100); do
  metrics=$(inside 'curl -sf http://127.0.0.1:9100/metrics' 2>/dev/null | grep '^vantorel_build_info' || true)
  [ -n "$metrics" ] && break
  sleep 0.2
done
[ -n "$metrics" ] || fail "node_exporter serves no vantorel_build_info"

# --- The watchdog restarts a frozen daemon; the socket stays -------------------------

pid=$(prop vantoreld.service MainPID)
inside "kill -STOP $pid"
frozen=$SECONDS
say "daemon $pid frozen"

# Meanwhile, what needs no daemon: the units as systemd reads them, and the
# exposure figure.
verify=$(inside 'cd /lib/systemd/system && systemd-analyze verify --man=no vantoreld.service vantoreld.socket' 2>&1) ||
  fail "systemd-analyze verify failed"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
security=$(inside 'systemd-analyze security --no-pager vantoreld.service' 2>&1 || true)
exposure=$(sed -n 's/.*Overall exposure level for vantoreld.service: \([0-9.]*\).*/\1/p' <<<"$security")
say "exposure $exposure"
if [ -z "$exposure" ]; then
  fail "no exposure figure: $security"
else
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' || fail "exposure $exposure is above 2.5"
  if [ "${VT_UPDATE_README:-}" = 1 ]; then
    "$src/tests/set_readme_exposure.sh" "$src/README.md" "$exposure"
  elif ! grep -q "systemd-analyze security vantoreld\` rates it $exposure " "$src/README.md"; then
    fail "README.md does not state the exposure $exposure: run VT_UPDATE_README=1 $0 $*, or tests/set_readme_exposure.sh README.md $exposure"
  fi
fi

# The socket is there and takes connections all through the freeze and the
# restart: curl's connect succeeds each time (exit 7 would be a refused or
# missing socket; the HTTP request it then sends gets no answer in 1 s, 28).
restarted=
while [ $((SECONDS - frozen)) -lt 120 ]; do
  code=0
  inside 'curl -s -m 1 --unix-socket /run/vantorel.go.sock http://localhost/' >/dev/null 2>&1 || code=$?
  [ "$code" != 7 ] || fail "a connection to the socket failed during the restart"
  if [ "$(prop vantoreld.service MainPID)" != "$pid" ] && [ "$(prop vantoreld.service ActiveState)" = active ]; then
    restarted=$((SECONDS - frozen))
    break
  fi
  sleep 1
done
if [ -z "$restarted" ]; then
  fail "the watchdog did not restart the frozen daemon within 120 s"
else
  say "restarted by the watchdog after $restarted s"
  journal | grep -q "Watchdog timeout" || fail "no watchdog timeout in the journal"
  inside 'vantorel rpfilter' >/dev/null 2>&1 || fail "not served after the watchdog's restart"
fi

# --- Stop and restart -------------------------------------------------------

inside 'systemctl stop vantoreld.service' 2>/dev/null
stopped="$(prop vantoreld.service ActiveState) $(prop vantoreld.service ExecMainCode) $(prop vantoreld.service ExecMainStatus)"
# 1: exited, with status 0 (not killed).
[ "$stopped" = "inactive 1 0" ] || fail "after stop: ActiveState, ExecMainCode, ExecMainStatus = $stopped"
inside 'grep -q "receive signal SIGUSR1" /var/log/vantorel/self.log' || fail "no orderly stop in the self log"
inside 'systemctl start vantoreld.service'
inside 'vantorel rpfilter' >/dev/null 2>&1 || fail "not served after a start"
# A restart while a caller loops: no call finds the socket missing.
inside 'for i in $(seq 40); do vantorel --timeout 60 rpfilter || echo FAILED; done' >"$work/loop" 2>&1 &
loop=$!
inside 'systemctl restart vantoreld.service'
wait "$loop" || true
! grep -q FAILED "$work/loop" || fail "calls failed across a restart: $(cat "$work/loop")"
say "stop, start, restart"

# --- Every system call the daemon makes is allowed ---------------------------------

# With SystemCallErrorNumber= cleared a denied call kills the daemon with
# SIGSYS instead of failing with EPERM.
cursor=$(inside 'journalctl -q -n 0 --show-cursor' | sed -n 's/^-- cursor: //p')
inside 'mkdir -p /run/systemd/system/vantoreld.service.d &&
printf "[Service]\nSystemCallErrorNumber=\n" >/run/systemd/system/vantoreld.service.d/sigsys.conf &&
systemctl daemon-reload && systemctl restart vantoreld.service'
# 2147483646: kill the process (systemd's value for no error number).
errno=$(prop vantoreld.service SystemCallErrorNumber)
[ "$errno" = 2147483646 ] || fail "the drop-in left SystemCallErrorNumber=$errno"
pid=$(prop vantoreld.service MainPID)
inside 'vantorel check' >/dev/null 2>&1 || true
for addr in 10.9.0.2 198.51.100.5 10.9.0.3; do detect "$addr" >/dev/null; done
inside 'vantorel history --level error' >/dev/null 2>&1 || true
now=$(prop vantoreld.service MainPID)
[ "$now" = "$pid" ] || fail "the daemon under the fatal filter ended: pid $pid, now $now"
inside 'systemctl stop vantoreld.service' 2>/dev/null
after="$(prop vantoreld.service ExecMainCode) $(prop vantoreld.service ExecMainStatus)"
[ "$after" = "1 0" ] || fail "under the fatal filter: ExecMainCode, ExecMainStatus = $after"
since=$(journal --after-cursor="'$cursor'")
if grep -qi "SIGSYS\|core-dump\|status=31\|code=killed" <<<"$since"; then fail "a system call was denied: $since"; fi
inside 'rm -r /run/systemd/system/vantoreld.service.d && systemctl daemon-reload && systemctl start vantoreld.service'
say "fatal system call filter: clean"

# --- Purge ------------------------------------------------------------------

inside 'DEBIAN_FRONTEND=noninteractive apt-get purge -y vantoreld' >"$work/purge.log" 2>&1 || {
  cat "$work/purge.log"
  fail "apt purge failed"
}
inside 'ip netns del peer; userdel -r member; userdel -r outsider' >/dev/null 2>&1 || true
inside "$listing" >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/purge.diff"; then
  fail "purge left or removed: $(cat "$work/purge.diff")"
fi
inside 'getent group vantorel >/dev/null' || fail "purge removed the group vantorel"
say "purge"

if [ "$failures" -ne 0 ]; then
  echo "--- vantoreld's journal"
  journal || true
  echo "--- self log"
  inside 'cat /var/log/vantorel/self.log' 2>/dev/null || true
  echo "$failures failure(s) in $((SECONDS - start)) s"
  exit 1
fi
say "all passed"
