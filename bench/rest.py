#!/usr/bin/env python3
"""rest.py: what the daemon costs at rest, with its metrics export on.

    sudo flock /tmp/vtbench.lock bench/rest.py BUILD_DIR [BUILD_DIR ...]
                                 --scale-host PATH/scale-host.sh
                                 [--size large|small] [--seconds 90] [--keep-host]

Each BUILD_DIR holds server/vantoreld; nothing is built here. On one bench
host (scale-host.sh up SIZE in network namespace --ns,
taken down at the end unless --keep-host), each daemon in turn

  1. starts as memory.py starts it (private mounts over /etc/vantorel,
     /var/log and /run; etc/vantorel.conf, so every check runs at its
     shipped interval; the expected sysctl values of the namespace), with a
     fresh root-only directory bound over /var/lib/prometheus/node-exporter
     (or, on a machine without that directory, named by its textfile
     setting), so the export writes as on a host with node_exporter;
  2. waits for its start-up pass to end and for the metrics file;
  3. measures --seconds at rest, with no caller: CPU time of the daemon and
     of its reaped children (utime, stime, cutime, cstime of
     /proc/PID/stat), in per cent of one core; RSS at the end and sampled
     every second; and the commands it started, sampled every 10 ms (a
     command that lives less than that can be missed);
  4. stops with SIGUSR1.
"""
import argparse
import collections
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import memory  # noqa: E402

TEXTFILE_DIR = "/var/lib/prometheus/node-exporter"


def cpu_ticks(pid):
    """(own, children) CPU ticks of pid: utime + stime, cutime + cstime."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields after the command: state is index 0, utime is field 14 of the line.
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return utime + stime, cutime + cstime


def cmdline(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return None


def measure(args, build, conf, sysctl_default):
    export_dir = tempfile.mkdtemp(prefix="vantorel-rest.", dir="/tmp")
    os.chmod(export_dir, 0o755)
    binds = ()
    if os.path.isdir(TEXTFILE_DIR):
        binds = ((export_dir, TEXTFILE_DIR),)
    else:
        conf += "\ntextfile = %s/vantorel.prom\n" % export_dir
    daemon = memory.Daemon(os.path.join(build, "server", "vantoreld"), args.ns, conf, sysctl_default,
                           binds=binds)
    res = {"build": build}
    try:
        daemon.wait_listening()
        daemon.wait_quiet()
        prom = os.path.join(export_dir, "vantorel.prom")
        end = time.monotonic() + 30
        while not os.path.exists(prom) and time.monotonic() < end:
            time.sleep(0.1)
        res["textfile"] = os.path.exists(prom)
        tick = os.sysconf("SC_CLK_TCK")
        own0, kids0 = cpu_ticks(daemon.pid)
        t0 = time.monotonic()
        rss = []
        seen = set()
        commands = collections.Counter()
        next_rss = t0
        while time.monotonic() - t0 < args.seconds:
            for child in memory.children(daemon.pid):
                if child not in seen:
                    seen.add(child)
                    line = cmdline(child)
                    if line:
                        commands[line] += 1
            if time.monotonic() >= next_rss:
                rss.append(memory.status_kb(daemon.pid, "VmRSS"))
                next_rss += 1
            time.sleep(0.01)
        own1, kids1 = cpu_ticks(daemon.pid)
        span = time.monotonic() - t0
        res["seconds"] = round(span, 1)
        res["own_pct"] = 100.0 * (own1 - own0) / tick / span
        res["children_pct"] = 100.0 * (kids1 - kids0) / tick / span
        res["rss_end_mb"] = memory.mb(memory.status_kb(daemon.pid, "VmRSS"))
        res["rss_max_mb"] = memory.mb(max(x for x in rss if x is not None))
        res["commands"] = commands
        res["writes_ok"] = os.path.exists(prom)
        res["self_log"] = [l for l in daemon.self_log().splitlines() if "textfile" in l]
    finally:
        daemon.stop()
        shutil.rmtree(export_dir, ignore_errors=True)
    return res


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("builds", nargs="+", help="build directories with server/vantoreld")
    ap.add_argument("--size", choices=["large", "small"], default="large")
    ap.add_argument("--ns", default="vtbench", help="network namespace for scale-host.sh (VTB_NS)")
    ap.add_argument("--seconds", type=int, default=90, help="the window at rest")
    ap.add_argument("--keep-host", action="store_true", help="use the namespace as it is and leave it up")
    ap.add_argument("--scale-host", metavar="PATH",
                    help="scale-host.sh, which builds the bench host (not needed with --keep-host)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("rest: run as root")
    env = dict(os.environ, VTB_NS=args.ns)
    scale = None if args.keep_host else memory.tool_path("rest", "--scale-host", args.scale_host)
    if not args.keep_host:
        memory.subprocess.run([scale, "up", args.size], check=True, env=env, stdout=sys.stderr)
    try:
        sysctl_default = memory.subprocess.run(
            ["ip", "netns", "exec", args.ns, os.path.join(memory.REPO, "scripts", "setup.sh"), "sysctl-default"],
            check=True, capture_output=True, text=True).stdout
        with open(os.path.join(memory.REPO, "etc", "vantorel.conf")) as f:
            conf = f.read()
        for build in args.builds:
            memory.log("rest: %s, %d s at rest (load %s)" % (build, args.seconds, memory.load()))
            r = measure(args, os.path.abspath(build), conf, sysctl_default)
            print("== %s (%s host, load %s) ==" % (r["build"], args.size, memory.load()))
            print("  CPU at rest: %.2f %% of a core (daemon %.2f, children %.2f) over %s s" %
                  (r["own_pct"] + r["children_pct"], r["own_pct"], r["children_pct"], r["seconds"]))
            print("  RSS: %s MB at the end, %s MB at most" % (r["rss_end_mb"], r["rss_max_mb"]))
            print("  metrics file written: %s" % r["writes_ok"])
            for line, n in sorted(r["commands"].items(), key=lambda x: -x[1]):
                print("  %4d x %s" % (n, line))
            for line in r["self_log"]:
                print("  self.log: %s" % line)
            sys.stdout.flush()
    finally:
        if not args.keep_host:
            memory.subprocess.run([scale, "down"], env=env, stdout=sys.stderr)


if __name__ == "__main__":
    main()
