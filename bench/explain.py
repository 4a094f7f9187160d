#!/usr/bin/env python3
"""explain.py: what explain mode adds to the wall time of a Detect.

    sudo bench/explain.py BUILD_DIR [--calls 15] [--all-checks] [--json]
    sudo bench/explain.py BUILD_DIR --families [--routes6 200000] [--calls 15] [--json]

BUILD_DIR holds server/vantoreld and client/vantorel; nothing is built here.
The script builds a host of its own: a network namespace for the daemon and
a peer namespace joined to it by a veth pair (10.203.18.1/24 and, on the
peer, 10.203.18.2 and 10.203.18.3). In the daemon's namespace an nft table
drops the echo replies that come from 10.203.18.3 on INPUT,
10.203.19.0/24 is a blackhole route, and a policy rule (preference 100)
refuses 10.203.20.0/24 with its own blackhole action, though the main
table routes it through 10.203.18.2. It starts the real daemon there as
memory.py does (private mounts over /etc/vantorel, /var/log and /run, a
fresh directory over the metrics file's), and times `vantorel detect
--no-explain ADDRESS` and `vantorel detect ADDRESS` (explain) alternately,
--calls of each after one warm-up of each, for

  answers   10.203.18.2, a peer that answers the echo;
  dropped   10.203.18.3, whose echo reply the nft rule drops (the probe
            waits its 4 s either way);
  blackhole 10.203.19.1, behind the blackhole route (no packet is sent);
  rule      10.203.20.1, refused by the blackhole rule (the kernel's
            refusal is told apart from a route's by reading the policy
            rules and the blackhole routes of the tables before it).

Every call begins with a refresh of the daemon's checks; with their shipped
intervals that refresh costs seconds and varies by far more than explain
adds, so by default every check that Detect does not read is switched off
(interval 0): a call is the route, ARP and iptables refresh (a few
milliseconds on this small host) and the Detect itself. --all-checks keeps
the shipped intervals.

It prints median, spread (min-max and the interquartile range) and the
difference of the medians for each address, the daemon's RSS at rest before
the address's calls and its peak (VmHWM, reset just before) over one
explained call, and the lines explain added to
one call's output, to show it did its work; and, as one part of the
difference, the median time of `nft -a list chain inet vtexplain input`
(the listing explain runs for the rule that dropped the reply) in the
daemon's namespace.

With --families it times IPv4 against IPv6 instead: each kind of target in
both families, over the same veth and the same route shapes (the IPv6 side:
fd00:203:18::1/64 on the daemon's veth, ::2 and the link-local fe80::2 on
the peer's),

  answers   10.203.18.2 / fd00:203:18::2, the peer on the veth's subnet;
  gateway   10.203.21.1 / fd01:0:1234::1, on the peer's loopback, through a
            gateway route (for IPv6 through the link-local router fe80::2);
  blackhole 10.203.19.1 / fd00:203:19::1, behind a blackhole route;
  rule      10.203.20.1 / fd00:203:20::1, refused by a blackhole rule at
            preference 100 though main routes it through the peer;

--calls rounds of four calls per target (IPv4 and IPv6, with and without
explain; which comes first changes from round to round, so machine noise
hits all four alike) after one warm-up of each. Around every call it reads
the daemon's own CPU time (its process CPU clock, every thread's, to the
nanosecond; and utime+stime of /proc/PID/stat, in clock ticks) and its peak
RSS (VmHWM, reset just before). Then it adds --routes6 /48 routes through
the link-local router to the daemon's main table (ip -6 -batch) and times
the same again: on the common path an IPv6 Detect asks the kernel for the
one matching route and should cost what it cost before; a refused probe on
a host with a policy rule of its own reads the whole of main.

The namespaces, the nft table
and the daemon's directories are removed at the end, also on failure.
"""
import argparse
import collections
import json
import os
import re
import signal
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import memory  # noqa: E402
import rest  # noqa: E402

PREFIX = "10.203.18."
TARGETS = [
    ("answers", PREFIX + "2"),
    ("dropped", PREFIX + "3"),
    ("blackhole", "10.203.19.1"),
    ("rule", "10.203.20.1"),
]
# The checks switched off unless --all-checks. Detect reads the route,
# ARP and iptables checks' state (without the route check's table every
# address is "missing route" and no echo is sent), so those stay on.
CHECKS_OFF = ("interface", "sysctl", "ethtool", "nf_conntrack", "tcp_syn", "netdev_max_backlog", "tc")


def log(msg):
    print("explain: " + msg, file=sys.stderr, flush=True)


def sh(*argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


NFT_RULES = """table inet vtexplain {
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr %s3 icmp type echo-reply counter drop
  }
}
""" % PREFIX


def host_up(dns, pns):
    """The daemon's namespace dns and the peer pns, joined by veth."""
    sh("ip", "netns", "add", dns)
    sh("ip", "netns", "add", pns)
    sh("ip", "-n", dns, "link", "set", "lo", "up")
    sh("ip", "-n", pns, "link", "set", "lo", "up")
    sh("ip", "-n", dns, "link", "add", "vx0", "type", "veth", "peer", "name", "vx1", "netns", pns)
    sh("ip", "-n", dns, "addr", "add", PREFIX + "1/24", "dev", "vx0")
    sh("ip", "-n", pns, "addr", "add", PREFIX + "2/24", "dev", "vx1")
    sh("ip", "-n", pns, "addr", "add", PREFIX + "3/24", "dev", "vx1")
    sh("ip", "-n", dns, "link", "set", "vx0", "up")
    sh("ip", "-n", pns, "link", "set", "vx1", "up")
    sh("ip", "-n", dns, "route", "add", "blackhole", "10.203.19.0/24")
    # route -n holds a route for it; the rule refuses it before the main table.
    sh("ip", "-n", dns, "route", "add", "10.203.20.0/24", "via", PREFIX + "2")
    sh("ip", "-n", dns, "rule", "add", "pref", "100", "to", "10.203.20.0/24", "blackhole")
    subprocess.run(["ip", "netns", "exec", dns, "nft", "-f", "-"], input=NFT_RULES, text=True, check=True)


# --families: each target of one kind in both families, the same path shape.
# The IPv6 host: fd00:203:18::1/64 on the daemon's veth, ::2 on the peer's
# with link-local fe80::2 (no duplicate address detection, so usable at
# once); the peer holds 10.203.21.1 and fd01:0:1234::1 on its loopback,
# reached through a gateway route (for IPv6, through the link-local router
# as hosts usually are); blackhole routes and blackhole rules as for IPv4.
PREFIX6 = "fd00:203:18::"
FAMILY_TARGETS = [
    # (name, IPv4 address, IPv6 address)
    ("answers", PREFIX + "2", PREFIX6 + "2"),
    ("gateway", "10.203.21.1", "fd01:0:1234::1"),
    ("blackhole", "10.203.19.1", "fd00:203:19::1"),
    ("rule", "10.203.20.1", "fd00:203:20::1"),
]


def host_up6(dns, pns):
    """What --families adds to host_up: the IPv6 side and the gateway targets."""
    sh("ip", "-n", dns, "-6", "addr", "add", PREFIX6 + "1/64", "dev", "vx0", "nodad")
    sh("ip", "-n", pns, "-6", "addr", "add", PREFIX6 + "2/64", "dev", "vx1", "nodad")
    sh("ip", "-n", pns, "-6", "addr", "add", "fe80::2/64", "dev", "vx1", "nodad")
    sh("ip", "-n", pns, "addr", "add", "10.203.21.1/32", "dev", "lo")
    sh("ip", "-n", pns, "-6", "addr", "add", "fd01:0:1234::1/128", "dev", "lo")
    sh("ip", "-n", dns, "route", "add", "10.203.21.0/24", "via", PREFIX + "2")
    sh("ip", "-n", dns, "-6", "route", "add", "fd01:0:1234::/48", "via", "fe80::2", "dev", "vx0")
    sh("ip", "-n", dns, "-6", "route", "add", "blackhole", "fd00:203:19::/64")
    sh("ip", "-n", dns, "-6", "route", "add", "fd00:203:20::/64", "via", "fe80::2", "dev", "vx0")
    sh("ip", "-n", dns, "-6", "rule", "add", "pref", "100", "to", "fd00:203:20::/64", "blackhole")


def add_routes6(dns, n):
    """n /48 routes through the link-local router in the daemon's main table; seconds taken."""
    fd, path = tempfile.mkstemp(prefix="vtexpl-routes6.", dir="/tmp")
    try:
        with os.fdopen(fd, "w") as f:
            for i in range(n):
                f.write("route add fd02:%x:%x::/48 via fe80::2 dev vx0\n" % ((i >> 16) & 0xffff, i & 0xffff))
        t = time.monotonic()
        sh("ip", "-n", dns, "-6", "-batch", path)
        return time.monotonic() - t
    finally:
        os.unlink(path)


def host_down(dns, pns):
    # Deleting a namespace takes its veth end, routes and nft table with it.
    for ns in (dns, pns):
        subprocess.run(["ip", "netns", "delete", ns], stderr=subprocess.DEVNULL)


def detect(client, sock, address, explain):
    """One `vantorel detect` call: (wall seconds, its output)."""
    argv = [client, "--socket", sock, "detect"] + ([] if explain else ["--no-explain"]) + [address]
    t = time.perf_counter()
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    dt = time.perf_counter() - t
    # 0, 1 and 2 name the worst finding; 3 is a failed call.
    if p.returncode not in (0, 1, 2):
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), p.returncode, p.stderr))
    return dt, p.stdout


def cpu_clock_s(pid):
    """The CPU time of every thread of pid, living or ended, in seconds (its process CPU clock, ns resolution)."""
    # clock_getcpuclockid(pid): CPUCLOCK_SCHED (2) of the process, pid encoded as the kernel's
    # MAKE_PROCESS_CPUCLOCK does.
    return time.clock_gettime(((~pid) << 3) | 2)


def measured_detect(client, pid, sock, address, explain):
    """One Detect with the daemon's own CPU around it: (wall s, CPU s from the process clock,
    CPU s from /proc/PID/stat utime+stime (clock ticks), peak RSS kB over the call)."""
    memory.reset_hwm(pid)
    own0, clock0 = memory.cpu_s(pid)[0], cpu_clock_s(pid)
    wall, _ = detect(client, sock, address, explain)
    clock1, own1 = cpu_clock_s(pid), memory.cpu_s(pid)[0]
    return wall, clock1 - clock0, own1 - own0, memory.status_kb(pid, "VmHWM")


def summary(xs):
    q = statistics.quantiles(xs, n=4)
    return {"median_ms": round(statistics.median(xs) * 1000, 1), "min_ms": round(min(xs) * 1000, 1),
            "max_ms": round(max(xs) * 1000, 1), "iqr_ms": round((q[2] - q[0]) * 1000, 1)}


def added_lines(plain, explained):
    # The echo's own lines carry times that differ between calls.
    def strip(text):
        return {re.sub(r"[0-9.]+ ?ms", "", l) for l in text.splitlines()}
    seen = strip(plain)
    return [l for l in explained.splitlines() if re.sub(r"[0-9.]+ ?ms", "", l) not in seen]


# Run inside the daemon's namespace: the median wall time of the nft
# listing of the chain whose rule dropped the "dropped" probe, started as a
# child and reaped, as the daemon does.
NFT_TIMER = """
import statistics, subprocess, sys, time
xs = []
for _ in range(int(sys.argv[1])):
    t = time.perf_counter()
    subprocess.run(["nft", "-a", "list", "chain", "inet", "vtexplain", "input"], stdout=subprocess.DEVNULL, check=True)
    xs.append(time.perf_counter() - t)
print(statistics.median(xs))
"""


def nft_listing_ms(dns, runs):
    out = subprocess.run(["ip", "netns", "exec", dns, sys.executable, "-c", NFT_TIMER, str(runs)],
                         check=True, capture_output=True, text=True).stdout
    return round(float(out) * 1000, 1)


def daemon_conf(args, dns, export_dir):
    """(configuration text, expected sysctl values, bind mounts) of the bench's daemon."""
    with open(os.path.join(memory.REPO, "etc", "vantorel.conf")) as f:
        conf = f.read()
    if not args.all_checks:
        conf = "".join(("%s = 0\n" % line.split("=")[0].strip())
                       if line.split("=")[0].strip() in CHECKS_OFF else line
                       for line in conf.splitlines(True))
    sysctl_default = subprocess.run(["ip", "netns", "exec", dns, os.path.join(memory.REPO, "scripts", "setup.sh"),
                                     "sysctl-default"], check=True, capture_output=True, text=True).stdout
    binds = ()
    if os.path.isdir(rest.TEXTFILE_DIR):
        binds = ((export_dir, rest.TEXTFILE_DIR),)
    else:
        conf += "\ntextfile = %s/vantorel.prom\n" % export_dir
    return conf, sysctl_default, binds


def start_daemon(args, dns, export_dir):
    conf, sysctl_default, binds = daemon_conf(args, dns, export_dir)
    daemon = memory.Daemon(os.path.join(args.build, "server", "vantoreld"), dns, conf, sysctl_default, binds=binds)
    try:
        daemon.wait_listening()
        daemon.wait_quiet()
    except BaseException:
        daemon.stop()
        raise
    return daemon


def bench(args, dns):
    export_dir = tempfile.mkdtemp(prefix="vantorel-explain.", dir="/tmp")
    daemon = None
    res = {"calls": args.calls, "all_checks": args.all_checks, "load_start": memory.load(), "targets": {}}
    try:
        daemon = start_daemon(args, dns, export_dir)
        client = os.path.join(args.build, "client", "vantorel")
        for name, addr in TARGETS:
            log("%s (%s): %d calls of each, alternating" % (name, addr, args.calls))
            _, plain = detect(client, daemon.socket, addr, False)
            # The peak of one explained call over the daemon at rest.
            rest_kb = memory.status_kb(daemon.pid, "VmRSS")
            memory.reset_hwm(daemon.pid)
            _, explained = detect(client, daemon.socket, addr, True)
            peak_kb = memory.status_kb(daemon.pid, "VmHWM")
            times = {False: [], True: []}
            for k in range(2 * args.calls):
                # Alternate which comes first, so neither always follows the other.
                explain = (k % 2 == 0) == ((k // 2) % 2 == 0)
                times[explain].append(detect(client, daemon.socket, addr, explain)[0])
            r = {"address": addr, "plain": summary(times[False]), "explain": summary(times[True]),
                 "explain_adds": added_lines(plain, explained),
                 "rest_mb": memory.mb(rest_kb), "explain_peak_mb": memory.mb(peak_kb)}
            r["added_median_ms"] = round(r["explain"]["median_ms"] - r["plain"]["median_ms"], 1)
            res["targets"][name] = r
        res["nft_listing_median_ms"] = nft_listing_ms(dns, args.calls)
        res["load_end"] = memory.load()
        res["self_log_lines"] = len([l for l in daemon.self_log().splitlines() if l.strip()])
    finally:
        if daemon is not None:
            daemon.stop()
        shutil.rmtree(export_dir, ignore_errors=True)
    return res


def cpu_summary(xs):
    return {"median_ms": round(statistics.median(xs) * 1000, 2), "mean_ms": round(statistics.mean(xs) * 1000, 2)}


def family_round(client, daemon, name, v4, v6, calls):
    """calls rounds of four Detects of one target kind, both families, both modes, interleaved."""
    addrs = {"ipv4": v4, "ipv6": v6}
    runs = {(fam, mode): {"wall": [], "cpu": [], "ticks": [], "peak_kb": 0}
            for fam in addrs for mode in ("plain", "explain")}
    outputs = {}
    for fam, addr in addrs.items():
        for mode in ("plain", "explain"):
            outputs["%s %s" % (fam, mode)] = detect(client, daemon.socket, addr, mode == "explain")[1].splitlines()
    rest_kb = memory.status_kb(daemon.pid, "VmRSS")
    for k in range(calls):
        # Which family and which mode goes first changes from round to round,
        # so that neither always follows the other.
        fams = ["ipv4", "ipv6"] if k % 2 == 0 else ["ipv6", "ipv4"]
        modes = ["plain", "explain"] if (k // 2) % 2 == 0 else ["explain", "plain"]
        for mode in modes:
            for fam in fams:
                wall, cpu, ticks, peak = measured_detect(client, daemon.pid, daemon.socket, addrs[fam],
                                                         mode == "explain")
                r = runs[(fam, mode)]
                r["wall"].append(wall)
                r["cpu"].append(cpu)
                r["ticks"].append(ticks)
                r["peak_kb"] = max(r["peak_kb"], peak or 0)
    out = {"ipv4": v4, "ipv6": v6, "rest_mb": memory.mb(rest_kb), "outputs": outputs, "runs": {}}
    for (fam, mode), r in runs.items():
        out["runs"]["%s %s" % (fam, mode)] = {
            "wall": summary(r["wall"]), "cpu": cpu_summary(r["cpu"]), "stat_cpu": cpu_summary(r["ticks"]),
            "peak_over_rest_mb": round((r["peak_kb"] - rest_kb) / 1024.0, 1)}
    log("%s: v4 %s / v6 %s ms plain, v4 %s / v6 %s ms explain (wall medians)" % (
        name, out["runs"]["ipv4 plain"]["wall"]["median_ms"], out["runs"]["ipv6 plain"]["wall"]["median_ms"],
        out["runs"]["ipv4 explain"]["wall"]["median_ms"], out["runs"]["ipv6 explain"]["wall"]["median_ms"]))
    return out


def bench_families(args, dns):
    """IPv4 against IPv6 Detects on one host, with and without explain; then again with
    --routes6 more IPv6 routes in the daemon's main table."""
    export_dir = tempfile.mkdtemp(prefix="vantorel-explain.", dir="/tmp")
    daemon = None
    res = {"calls": args.calls, "all_checks": args.all_checks, "routes6": args.routes6, "phases": {}}
    try:
        daemon = start_daemon(args, dns, export_dir)
        client = os.path.join(args.build, "client", "vantorel")
        # (phase, routes to add first, whether the blackhole rules go first, target kinds)
        phases = [("small table", 0, False, FAMILY_TARGETS)]
        if args.routes6 > 0:
            phases.append(("full table", args.routes6, False, FAMILY_TARGETS))
            # Without a rule of the host's own, a refused IPv6 lookup reads
            # only main's routes of the refusing type; "rule" has no refusal left.
            phases.append(("full table, default rules", 0, True, [t for t in FAMILY_TARGETS if t[0] != "rule"]))
        for phase, routes, drop_rules, targets in phases:
            p = {"targets": {}}
            if drop_rules:
                sh("ip", "-n", dns, "rule", "del", "pref", "100", "to", "10.203.20.0/24", "blackhole")
                sh("ip", "-n", dns, "-6", "rule", "del", "pref", "100", "to", "fd00:203:20::/64", "blackhole")
            if routes:
                rss_before = memory.status_kb(daemon.pid, "VmRSS")
                log("adding %d IPv6 routes to the daemon's main table" % routes)
                p["routes_added_s"] = round(add_routes6(dns, routes), 1)
                p["rss_before_routes_mb"] = memory.mb(rss_before)
                p["rss_after_routes_mb"] = memory.mb(memory.status_kb(daemon.pid, "VmRSS"))
            p["load_start"] = memory.load()
            for name, v4, v6 in targets:
                log("%s phase, %s (%s, %s): %d rounds of four calls" % (phase, name, v4, v6, args.calls))
                p["targets"][name] = family_round(client, daemon, name, v4, v6, args.calls)
            p["load_end"] = memory.load()
            p["rss_end_mb"] = memory.mb(memory.status_kb(daemon.pid, "VmRSS"))
            res["phases"][phase] = p
        lines = [l for l in daemon.self_log().splitlines() if l.strip()]
        res["self_log_lines"] = len(lines)
        # The most frequent lines, numbers and times taken out.
        kinds = collections.Counter(re.sub(r"[0-9]+", "N", l)[:160] for l in lines)
        res["self_log_kinds"] = kinds.most_common(8)
    finally:
        if daemon is not None:
            daemon.stop()
        shutil.rmtree(export_dir, ignore_errors=True)
    return res


def show_families(res):
    print("== IPv4 against IPv6 Detect, %d calls of each, interleaved (%s) ==" % (
        res["calls"], "every check on" if res["all_checks"] else "route, ARP and iptables checks on"))
    for phase, p in res["phases"].items():
        head = "-- %s" % phase
        if "routes_added_s" in p:
            head += " (%d more IPv6 routes in main, added in %.0f s; RSS %.1f MB before, %.1f MB after)" % (
                res["routes6"], p["routes_added_s"], p["rss_before_routes_mb"], p["rss_after_routes_mb"])
        print("%s; load %s -> %s, RSS at the end %.1f MB" % (head, p["load_start"], p["load_end"], p["rss_end_mb"]))
        print("  %-10s %-16s %-8s %10s %15s %7s %11s %12s %9s" % (
            "target", "address", "mode", "wall ms", "min-max", "IQR", "CPU med ms", "stat mean ms", "peak MB"))
        for name, t in p["targets"].items():
            for mode in ("plain", "explain"):
                for fam in ("ipv4", "ipv6"):
                    r = t["runs"]["%s %s" % (fam, mode)]
                    w = r["wall"]
                    print("  %-10s %-16s %-8s %10.1f %15s %7.1f %11.2f %12.2f %+9.1f" % (
                        name, t[fam], mode, w["median_ms"], "%.0f-%.0f" % (w["min_ms"], w["max_ms"]), w["iqr_ms"],
                        r["cpu"]["median_ms"], r["stat_cpu"]["mean_ms"], r["peak_over_rest_mb"]))
            print("  %-10s RSS at rest %.1f MB" % ("", t["rest_mb"]))
    for name, t in res["phases"]["small table"]["targets"].items():
        print("  what %s answered (first call of each):" % name)
        for k, lines in t["outputs"].items():
            for line in lines:
                print("    %-13s %s" % (k, line))
    print("  self-log lines: %d, the most frequent:" % res["self_log_lines"])
    for kind, n in res["self_log_kinds"]:
        print("    %5d  %s" % (n, kind))
    sys.stdout.flush()


def show(res):
    print("== Detect with and without explain, %d calls each (%s; load %s -> %s) ==" % (
        res["calls"], "every check on" if res["all_checks"] else "route, ARP and iptables checks on",
        res["load_start"], res["load_end"]))
    print("  %-10s %-12s %-9s %10s %18s %8s" % ("target", "address", "mode", "median ms", "min-max ms", "IQR ms"))
    for name, r in res["targets"].items():
        for mode in ("plain", "explain"):
            s = r[mode]
            print("  %-10s %-12s %-9s %10.1f %18s %8.1f" % (name, r["address"], mode, s["median_ms"],
                                                             "%.1f-%.1f" % (s["min_ms"], s["max_ms"]), s["iqr_ms"]))
        print("  %-10s %-12s %-9s %+10.1f" % ("", "", "added", r["added_median_ms"]))
        print("  %-10s %-12s RSS at rest %.1f MB, peak of one explained call %.1f MB" % (
            "", "", r["rest_mb"], r["explain_peak_mb"]))
    print("  nft -a list chain alone, median of %d: %.1f ms" % (res["calls"], res["nft_listing_median_ms"]))
    for name, r in res["targets"].items():
        print("  explain added for %s:" % name)
        for line in r["explain_adds"]:
            print("    " + line)
    print("  self-log lines: %d" % res["self_log_lines"])
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build", help="build directory with server/vantoreld and client/vantorel")
    ap.add_argument("--calls", type=int, default=15, help="timed calls of each mode per address")
    ap.add_argument("--all-checks", action="store_true",
                    help="keep every check at its shipped interval (each call refreshes them all)")
    ap.add_argument("--json", action="store_true", help="print the figures as JSON as well")
    ap.add_argument("--families", action="store_true",
                    help="IPv4 against IPv6: each target kind in both families, interleaved")
    ap.add_argument("--routes6", type=int, default=200000,
                    help="with --families, measure again after adding this many IPv6 routes (0: not)")
    args = ap.parse_args()
    if args.calls < 2:
        sys.exit("explain: --calls must be at least 2")
    args.build = memory.built_daemon_and_client("explain", args.build)
    # A SIGTERM or SIGHUP unwinds through the finally blocks like Ctrl-C.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda s, f: sys.exit(128 + s))
    dns, pns = "vtexpl-d%d" % os.getpid(), "vtexpl-p%d" % os.getpid()
    try:
        host_up(dns, pns)
        if args.families:
            host_up6(dns, pns)
            res = bench_families(args, dns)
        else:
            res = bench(args, dns)
    finally:
        host_down(dns, pns)
    if args.families:
        show_families(res)
    else:
        show(res)
    if args.json:
        print(json.dumps(res, indent=1))


if __name__ == "__main__":
    main()
