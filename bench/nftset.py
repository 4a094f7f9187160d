#!/usr/bin/env python3
"""nftset.py: the daemon's peak memory for explained Detects on a host whose
nftables rule set holds a set of 1,000,000 addresses.

    sudo bench/nftset.py BUILD_DIR [--elements 1000000] [--at-once 16]

BUILD_DIR holds server/vantoreld and client/vantorel; nothing is built here.
The script builds explain.py's two namespaces (the daemon's and an
answering peer on 10.203.18.2), loads with `nft -f` a table `inet vtbig`
whose output chain drops the addresses of a set of --elements IPv4
addresses (11.0.0.0 and up, every other one; none of them the peer), starts
the real daemon there (every check but route, ARP and iptables off, as
explain.py does), and once it is quiet reads its RSS at rest, then, each
time after resetting its peak (VmHWM):

  1. one explained Detect of the peer (the probe is answered);
  2. --at-once explained Detects of the peer at once;
  3. one explained Detect of an address of the set (the probe is dropped by
     the set's rule: `nft -a list chain` of that chain, whose table holds
     the set, gives the rule's text).

Before them one explained Detect of the peer loads what the daemon keeps
for good, and the RSS at rest is read after it. It prints the daemon's peak
over that RSS at rest for each, and each call's wall time; --nfttrace false
runs the same without the trace, for comparison. The namespaces and the daemon's directories are removed at the
end, also on failure.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import explain  # noqa: E402
import memory  # noqa: E402


def log(msg):
    print("nftset: " + msg, file=sys.stderr, flush=True)


def address(i):
    a = (11 << 24) + 2 * i
    return "%d.%d.%d.%d" % (a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255)


def load_set(dns, elements):
    with tempfile.NamedTemporaryFile("w", suffix=".nft", dir="/tmp", delete=False) as f:
        f.write("table inet vtbig {\n  set blocked {\n    type ipv4_addr\n    elements = {\n")
        for start in range(0, elements, 1000):
            f.write(", ".join(address(i) for i in range(start, min(elements, start + 1000))))
            f.write(",\n" if start + 1000 < elements else "\n")
        f.write("    }\n  }\n  chain output {\n    type filter hook output priority 0; policy accept;\n"
                "    ip daddr @blocked counter drop\n  }\n}\n")
        path = f.name
    try:
        t = time.monotonic()
        explain.sh("ip", "netns", "exec", dns, "nft", "-f", path)
        log("%d elements loaded in %.1f s" % (elements, time.monotonic() - t))
    finally:
        os.unlink(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build")
    ap.add_argument("--elements", type=int, default=1000000)
    ap.add_argument("--at-once", type=int, default=16)
    ap.add_argument("--nfttrace", choices=("true", "false"), default="true",
                    help="the daemon's setting: false measures the same calls without the trace")
    args = ap.parse_args()
    build = memory.built_daemon_and_client("nftset.py", args.build)
    client = os.path.join(build, "client", "vantorel")
    dns, pns = "vtnftset%d" % os.getpid(), "vtnftsetp%d" % os.getpid()
    daemon = None
    try:
        explain.host_up(dns, pns)
        # The set's addresses go by way of the peer, so their probe is sent.
        explain.sh("ip", "-n", dns, "route", "add", "default", "via", explain.PREFIX + "2")
        load_set(dns, args.elements)
        with open(os.path.join(memory.REPO, "etc", "vantorel.conf")) as f:
            conf = "".join(("%s = 0\n" % line.split("=")[0].strip())
                           if line.split("=")[0].strip() in explain.CHECKS_OFF else line
                           for line in f.read().splitlines(True))
        conf += "\ntextfile =\nnfttrace = %s\n" % args.nfttrace
        sysctl_default = "net.ipv4.tcp_tw_recycle = 0\n"
        daemon = memory.Daemon(os.path.join(build, "server", "vantoreld"), dns, conf, sysctl_default)
        daemon.wait_listening()
        daemon.wait_quiet()
        time.sleep(2)
        first_rest = memory.status_kb(daemon.pid, "VmRSS")
        memory.reset_hwm(daemon.pid)

        def one(addr, out, k):
            t = time.perf_counter()
            _, text = explain.detect(client, daemon.socket, addr, True)
            out[k] = (time.perf_counter() - t, text)

        # The first explained call also loads what the daemon keeps for good
        # (the drop watch's reason names, the checks' first refresh).
        one(explain.PREFIX + "2", [None], 0)
        print("RSS at rest before any Detect: %.1f MB; the first explained Detect's peak: %.1f MB" % (
            memory.mb(first_rest), memory.mb(memory.status_kb(daemon.pid, "VmHWM"))))
        time.sleep(2)
        rest = memory.status_kb(daemon.pid, "VmRSS")
        print("RSS at rest after it (nfttrace %s): %.1f MB" % (args.nfttrace, memory.mb(rest)))

        for name, addr, n in (("one Detect, answered", explain.PREFIX + "2", 1),
                              ("%d Detects at once, answered" % args.at_once, explain.PREFIX + "2", args.at_once),
                              ("one Detect, dropped by the set's rule", address(12345), 1)):
            memory.reset_hwm(daemon.pid)
            out = [None] * n
            threads = [threading.Thread(target=one, args=(addr, out, k)) for k in range(n)]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            peak = memory.status_kb(daemon.pid, "VmHWM")
            times = sorted(o[0] for o in out)
            print("%s: peak %.1f MB, +%.1f MB over rest; wall %.2f-%.2f s" % (
                name, memory.mb(peak), memory.mb(peak - rest), times[0], times[-1]))
            nft = [l for l in out[0][1].splitlines() if "ModNftablesDrop" in l]
            for l in nft:
                print("    " + l)
        sys.stdout.flush()
    finally:
        if daemon is not None:
            daemon.stop()
        explain.host_down(dns, pns)


if __name__ == "__main__":
    main()
