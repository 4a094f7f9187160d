#!/usr/bin/env bash
# soak.sh: drives the real vantoreld for a long run with both connection
# slots busy, and reports what the callers saw and what the daemon holds.
#
#   sudo bench/soak.sh                 # 10 minutes
#   sudo SOAK_SECONDS=60 bench/soak.sh # a short run
#
# The daemon runs in a network namespace of its own (SOAK_NS, default
# vtsoak), built by the bench host builder scale-host.sh "small" when SOAK_HOST
# names it (3 veth pairs, routes, filter rules, neighbours, qdiscs), else a
# bare namespace with only lo. A private mount namespace puts temporary
# directories over /etc/vantorel, /var/log and /run, so the host's own files
# and socket are never touched; the callers reach the daemon through its
# socket in the temporary /run. Every periodic check runs, on short
# intervals, while five callers each run the client `vantorel` in a loop,
# one call per connection:
#
#   check    vantorel check
#   detect   vantorel detect ADDR   (an address of the namespace itself)
#   history  vantorel history --level warning (today's log)
#   rpfilter vantorel rpfilter
#   retry    vantorel check --level error, retried after a failure until it
#            succeeds (the third caller that waits for a free slot)
#
# The daemon serves two connections at a time, so the slots stay taken and
# the other callers wait in its queue. At the end it prints the calls made,
# the failures by status (the client's status name, or "exit N"), latency
# p50/p99 per caller, and the daemon's descriptors, threads, children and RSS
# at start (before any call), middle, end (still under load) and after (load
# stopped for 5 s).
#
# Knobs (environment):
#   SOAK_SECONDS  length of the load                  (600)
#   SOAK_BUILD    build directory with the binaries   (build, beside bench/)
#   SOAK_NS       network namespace name              (vtsoak)
#   SOAK_HOST     the path of scale-host.sh, to build the namespace  (none)
#   SOAK_KEEP     keep the temporary directory when set
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SECONDS_TOTAL=${SOAK_SECONDS:-600}
BUILD=${SOAK_BUILD:-$HERE/../build}
NS=${SOAK_NS:-vtsoak}
HOST=${SOAK_HOST:-}
DAEMON=$BUILD/server/vantoreld
CLIENT=$BUILD/client/vantorel

die() { echo "soak: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "must run as root"
[ -x "$DAEMON" ] || die "no daemon at $DAEMON"
[ -x "$CLIENT" ] || die "no client at $CLIENT"
[ -z "$HOST" ] || [ -x "$HOST" ] || die "SOAK_HOST $HOST is not executable"

ROOT=$(mktemp -d /tmp/vantorel-soak.XXXXXX)
mkdir -p "$ROOT/etc" "$ROOT/varlog" "$ROOT/run" "$ROOT/etc-upper" "$ROOT/etc-work" "$ROOT/calls"
SOCK=$ROOT/run/vantorel.go.sock
DPID=
LOOPS=()
MADE_NS=

cleanup() {
    set +e
    for p in "${LOOPS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${LOOPS[@]}"; do wait "$p" 2>/dev/null; done
    if [ -n "$DPID" ]; then
        kill -USR1 "$DPID" 2>/dev/null
        for _ in $(seq 50); do kill -0 "$DPID" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$DPID" 2>/dev/null
        wait "$DPID" 2>/dev/null
    fi
    if [ -n "$MADE_NS" ]; then
        if [ -x "$HOST" ]; then VTB_NS=$NS "$HOST" down >/dev/null 2>&1; else ip netns del "$NS"; fi
    fi
    if [ -z "${SOAK_KEEP:-}" ]; then rm -rf "$ROOT"; else echo "kept $ROOT"; fi
}
trap cleanup EXIT

# The namespace host.
ip netns list | awk '{print $1}' | grep -qx "$NS" && die "namespace $NS exists already"
if [ -x "$HOST" ]; then
    VTB_NS=$NS "$HOST" up small >/dev/null
else
    ip netns add "$NS"
    ip -n "$NS" link set lo up
fi
MADE_NS=1
ADDR=$(ip -n "$NS" -4 -o addr show scope global | awk '{split($4, a, "/"); print a[1]; exit}')
[ -n "$ADDR" ] || ADDR=127.0.0.1

# Every check on, every few seconds.
cat > "$ROOT/etc/vantorel.conf" <<EOF
logpath = /var/log/vantorel/
number_of_days = 30
interface = 10
sysctl = 60
ethtool = 30
arp = 20
iptables = 20
nf_conntrack = 10
route = 20
tcp_syn = 10
netdev_max_backlog = 10
tc = 30
logLevel = 2
EOF
echo "net.ipv4.tcp_tw_recycle = 0" > "$ROOT/etc/sysctlDefault"

# The daemon: ip netns exec, unshare and sh each exec the next, so $! is the
# daemon itself.
q() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
ip netns exec "$NS" unshare --mount sh -c "
set -e
mount --make-rprivate /
if [ ! -d /etc/vantorel ]; then
  mount -t overlay overlay -o lowerdir=/etc,upperdir=$(q "$ROOT/etc-upper"),workdir=$(q "$ROOT/etc-work") /etc
  mkdir /etc/vantorel
fi
mount --bind $(q "$ROOT/etc") /etc/vantorel
mount --bind $(q "$ROOT/varlog") /var/log
mount --bind $(q "$ROOT/run") /run
exec $(q "$DAEMON")" >"$ROOT/stdout" 2>"$ROOT/stderr" </dev/null &
DPID=$!
for _ in $(seq 300); do [ -S "$SOCK" ] && break; kill -0 "$DPID" 2>/dev/null || break; sleep 0.1; done
[ -S "$SOCK" ] || { cat "$ROOT/stderr" >&2; die "the daemon did not start"; }
sleep 5  # start-up pass

sample() { # sample LABEL
    local fds threads rss children
    fds=$(ls "/proc/$DPID/fd" | wc -l)
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$DPID/status")
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$DPID/status")
    children=$( (ps -o pid= --ppid "$DPID" || true) | wc -l)
    printf "%-7s %5s %8s %9s %10s\n" "$1" "$fds" "$threads" "$children" "$((rss / 1024)) MiB"
}

# One caller: KIND RETRY ARGS... Each call is "KIND STATUS MILLISECONDS".
caller() {
    local kind=$1 retry=$2
    shift 2
    local out=$ROOT/calls/$kind
    while :; do
        local t0 t1 rc st err
        t0=$(date +%s%N)
        set +e
        err=$(timeout 150 "$CLIENT" --socket "$SOCK" "$@" 2>&1 >/dev/null)
        rc=$?
        set -e
        t1=$(date +%s%N)
        st=ok
        if [ "$rc" = 124 ]; then
            st=client-killed-after-150s
        elif [ "$rc" -ge 3 ]; then
            st=$(grep -oE '\b[A-Z][A-Z_]{3,}[A-Z]\b' <<<"$err" | head -n1)
            [ -n "$st" ] || st="exit $rc"
        fi
        echo "$kind ${st// /_} $(( (t1 - t0) / 1000000 ))" >> "$out"
        if [ "$st" != ok ] && [ "$retry" = 1 ]; then sleep 0.2; fi
    done
}

echo "vantoreld soak: $SECONDS_TOTAL s, namespace $NS, detect $ADDR, daemon pid $DPID"
echo
printf "%-7s %5s %8s %9s %10s\n" "" "fds" "threads" "children" "RSS"
sample start
caller check 0 check & LOOPS+=($!)
caller detect 0 detect "$ADDR" & LOOPS+=($!)
caller history 0 history --level warning & LOOPS+=($!)
caller rpfilter 0 rpfilter & LOOPS+=($!)
caller retry 1 check --level error & LOOPS+=($!)

sleep $((SECONDS_TOTAL / 2))
sample middle
sleep $((SECONDS_TOTAL - SECONDS_TOTAL / 2))
sample end
for p in "${LOOPS[@]}"; do kill "$p" 2>/dev/null || true; done
for p in "${LOOPS[@]}"; do wait "$p" 2>/dev/null || true; done
LOOPS=()
# A call cut off by the kill above ends as the daemon sees its peer go.
sleep 5
sample after
kill -0 "$DPID" 2>/dev/null || die "the daemon is gone"

echo
pct() { # pct FILE P: the P-th percentile of the sorted numbers in FILE
    awk -v p="$2" '{ v[NR] = $1 } END { i = int(NR * p / 100 + 0.999999); if (i < 1) i = 1; print v[i] + 0 }' "$1"
}
cat "$ROOT"/calls/* > "$ROOT/all"
printf "%-9s %7s %7s %9s %9s\n" caller calls failed "p50 ms" "p99 ms"
for kind in check detect history rpfilter retry all; do
    if [ "$kind" = all ]; then f=$ROOT/all; else f=$ROOT/calls/$kind; fi
    [ -s "$f" ] || continue
    awk '{print $3}' "$f" | sort -n > "$ROOT/sorted"
    printf "%-9s %7d %7d %9d %9d\n" "$kind" "$(wc -l < "$f")" "$(awk '$2 != "ok"' "$f" | wc -l)" \
        "$(pct "$ROOT/sorted" 50)" "$(pct "$ROOT/sorted" 99)"
done
echo
if awk '$2 != "ok" { bad = 1 } END { exit !bad }' "$ROOT/all"; then
    awk '$2 != "ok" { n[$1 " " $2]++ } END { for (k in n) printf "failures by status: %s %d\n", k, n[k] }' "$ROOT/all" | sort
else
    echo "failures by status: none"
fi
echo
if [ -s "$ROOT/stdout" ]; then echo "daemon standard output: $(wc -l < "$ROOT/stdout") lines"; fi
echo "self log: $(wc -l < "$ROOT/varlog/vantorel/self.log") lines"
