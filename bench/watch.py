#!/usr/bin/env python3
"""watch.py: what the watched paths cost the daemon.

    sudo bench/watch.py BUILD_DIR [--seconds 300] [--interval 10] [--checks 15] [--json]

BUILD_DIR holds server/vantoreld and client/vantorel; nothing is built here.
The script builds a host of its own: a network namespace for the daemon and
a peer namespace joined to it by a veth pair (10.204.0.1/16 and 10.204.0.2),
and 64 targets, half of them failing:

  answers   32 addresses the peer holds (10.204.1.1-32, routed through it);
  blackhole 11 addresses behind a blackhole route (10.204.2.1-11);
  nft drop  11 addresses the peer holds whose echo replies an nft rule in
            the daemon's namespace drops on input (10.204.3.1-11);
  silent    10 addresses on the veth's subnet whose neighbour never answers
            (10.204.0.101-110).

It runs the real daemon there twice, as memory.py does (private mounts over
/etc/vantorel, /var/log and /run), with the shipped configuration and
logLevel 1: without the watch, then with the 64 targets at watchinterval
--interval. For each run it takes the daemon's own CPU time (utime+stime,
not its children's: the checks' host tools are the same in both runs) over
--seconds after the start-up pass, its RSS at the end, and the median of
--checks Check calls made through the real client after that; for the run
with the watch, the rounds' durations from the self log ("watch: a round of
64 targets took X s", an info line). It prints both and the difference.
The namespaces and the daemon's directories are removed at the end, also on
failure.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import memory  # noqa: E402

ANSWERS = ["10.204.1.%d" % i for i in range(1, 33)]
BLACKHOLE = ["10.204.2.%d" % i for i in range(1, 12)]
DROPPED = ["10.204.3.%d" % i for i in range(1, 12)]
SILENT = ["10.204.0.%d" % i for i in range(101, 111)]
TARGETS = ANSWERS + BLACKHOLE + DROPPED + SILENT

NFT_RULES = """table inet vtwatch {
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr 10.204.3.0/24 icmp type echo-reply drop
  }
}
"""


def log(msg):
    print("watch: " + msg, file=sys.stderr, flush=True)


def sh(*argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def host_up(dns, pns):
    sh("ip", "netns", "add", dns)
    sh("ip", "netns", "add", pns)
    sh("ip", "-n", dns, "link", "set", "lo", "up")
    sh("ip", "-n", pns, "link", "set", "lo", "up")
    sh("ip", "-n", dns, "link", "add", "vw0", "type", "veth", "peer", "name", "vw1", "netns", pns)
    sh("ip", "-n", dns, "addr", "add", "10.204.0.1/16", "dev", "vw0")
    sh("ip", "-n", pns, "addr", "add", "10.204.0.2/16", "dev", "vw1")
    sh("ip", "-n", dns, "link", "set", "vw0", "up")
    sh("ip", "-n", pns, "link", "set", "vw1", "up")
    for a in ANSWERS + DROPPED:
        sh("ip", "-n", pns, "addr", "add", a + "/32", "dev", "lo")
    sh("ip", "-n", dns, "route", "add", "10.204.1.0/24", "via", "10.204.0.2")
    sh("ip", "-n", dns, "route", "add", "10.204.3.0/24", "via", "10.204.0.2")
    sh("ip", "-n", dns, "route", "add", "blackhole", "10.204.2.0/24")
    subprocess.run(["ip", "netns", "exec", dns, "nft", "-f", "-"], input=NFT_RULES, text=True, check=True)


def host_down(dns, pns):
    for ns in (dns, pns):
        subprocess.run(["ip", "netns", "delete", ns], stderr=subprocess.DEVNULL)


def run(args, dns, conf, sysctl_default, watch):
    export_dir = tempfile.mkdtemp(prefix="vantorel-watch.", dir="/tmp")
    conf += "\nlogLevel = 1\ntextfile = %s/vantorel.prom\n" % export_dir
    if watch:
        conf += "watch = %s\nwatchinterval = %d\n" % (", ".join(TARGETS), args.interval)
    daemon = None
    try:
        daemon = memory.Daemon(os.path.join(args.build, "server", "vantoreld"), dns, conf, sysctl_default)
        daemon.wait_listening()
        daemon.wait_quiet()
        client = os.path.join(args.build, "client", "vantorel")
        log("%s the watch: %d s" % ("with" if watch else "without", args.seconds))
        own0, _ = memory.cpu_s(daemon.pid)
        t0 = time.monotonic()
        time.sleep(args.seconds)
        own1, _ = memory.cpu_s(daemon.pid)
        elapsed = time.monotonic() - t0
        rss = memory.status_kb(daemon.pid, "VmRSS")
        checks = [memory.run_check(client, daemon.socket) for _ in range(args.checks)]
        rounds = [float(x) for x in re.findall(r"watch: a round of \d+ targets took ([0-9.]+) s", daemon.self_log())]
        lost = daemon.self_log().count("events lost")
        return {"cpu_percent": round(100 * (own1 - own0) / elapsed, 3), "rss_mb": memory.mb(rss),
                "check_median_ms": round(statistics.median(checks) * 1000, 1),
                "rounds": len(rounds),
                "round_s": {"median": round(statistics.median(rounds), 3), "max": round(max(rounds), 3)} if rounds else None,
                "nft_events_lost_lines": lost}
    finally:
        if daemon is not None:
            daemon.stop()
        subprocess.run(["rm", "-rf", export_dir])


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("build")
    p.add_argument("--seconds", type=int, default=300)
    p.add_argument("--interval", type=int, default=10)
    p.add_argument("--checks", type=int, default=15)
    p.add_argument("--json", action="store_true")
    args = p.parse_args()
    dns, pns = "vtwatchd%d" % os.getpid(), "vtwatchp%d" % os.getpid()
    with open(os.path.join(memory.REPO, "etc", "vantorel.conf")) as f:
        conf = f.read()
    try:
        host_up(dns, pns)
        sysctl_default = subprocess.run(["ip", "netns", "exec", dns, os.path.join(memory.REPO, "scripts", "setup.sh"),
                                         "sysctl-default"], check=True, capture_output=True, text=True).stdout
        res = {"seconds": args.seconds, "interval": args.interval, "targets": len(TARGETS), "load_start": memory.load()}
        res["without"] = run(args, dns, conf, sysctl_default, False)
        res["with"] = run(args, dns, conf, sysctl_default, True)
        res["load_end"] = memory.load()
    finally:
        host_down(dns, pns)
    res["watch_cpu_percent"] = round(res["with"]["cpu_percent"] - res["without"]["cpu_percent"], 3)
    res["watch_rss_mb"] = round(res["with"]["rss_mb"] - res["without"]["rss_mb"], 1)
    if args.json:
        print(json.dumps(res, indent=2))
        return
    for k in ("without", "with"):
        print("%-8s cpu %.3f %% of a core, rss %.1f MB, check median %.1f ms, rounds %s %s" % (
            k, res[k]["cpu_percent"], res[k]["rss_mb"], res[k]["check_median_ms"], res[k]["rounds"],
            res[k]["round_s"] or ""))
    print("the watch adds %.3f %% of a core and %.1f MB" % (res["watch_cpu_percent"], res["watch_rss_mb"]))
    print("nft trace 'events lost' lines with the watch: %d" % res["with"]["nft_events_lost_lines"])


if __name__ == "__main__":
    main()
