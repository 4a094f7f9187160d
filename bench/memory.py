#!/usr/bin/env python3
"""memory.py: the daemon's memory and Check latency on a built bench host.

    sudo bench/memory.py BUILD_DIR --scale-host PATH/scale-host.sh --check-floor PATH/check-floor.py
                         [--size large|small|router|both|all] [--rest-seconds 120]
                         [--flat-calls 100 | --flat-calls 0] [--floor-runs 5]

scale-host.sh builds the bench hosts and check-floor.py measures the floor;
both are kept beside this tree, not in it, and named by their paths.
Sizes: small and large are scale-host.sh's own; router is the small host with
a full Internet-sized routing table and a large L2 segment (1,000,113 routes,
20,003 neighbours, 17 interfaces, 500 filter rules).

BUILD_DIR is a build directory holding server/vantoreld and client/vantorel;
nothing is built here. For each size the script

  1. builds the host with scale-host.sh up SIZE in network namespace --ns
     (default vtbench);
  2. runs check-floor.py floor in that namespace: the host tools of one Check
     all started at once, the fastest any Check can answer;
  3. starts the real daemon in the namespace, in a private mount namespace of
     its own with temporary directories over /etc/vantorel, /var/log and /run,
     so the host's own files are never read or written; its configuration is
     etc/vantorel.conf (all ten checks on) and its expected sysctl values are
     the ones scripts/setup.sh writes for this namespace;
  4. waits for its start-up pass to end, resets its peak RSS, and drives
     Check calls with the real client: --serial-calls one after another (8;
     3 on the router host), then two at once, sampling its RSS every 100 ms;
     over the calls one after another it reads the daemon's own CPU time and
     that of its children (the host tools it ran and reaped), per Check;
  5. times one Detect of an address behind a gateway route (the probe's
     4 s wait included: nothing answers there);
  6. reads its RSS at rest --rest-seconds after the last call;
  7. with --flat-calls N (large and router hosts), runs Check calls one after
     another up to call N and compares RSS at rest after the first call with
     RSS at rest after call N (both read --settle-seconds after the call);
  8. stops the daemon with SIGUSR1 and runs scale-host.sh down.

With --keep-host the namespace is taken as it is and left up, for comparing
several daemons on one host (one --size then).

It prints one block of figures per size, and with --json the same as JSON.
Run it as root on a machine where nothing else uses the namespace name.
"""
import argparse
import json
import os
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def log(msg):
    print("memory: " + msg, file=sys.stderr, flush=True)


def status_kb(pid, field):
    """A "kB" field of /proc/PID/status (VmRSS, VmHWM), or None when the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def children(pid):
    """PIDs of the direct children of every thread of pid."""
    out = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                out += f.read().split()
    except OSError:
        pass
    return out


class Sampler:
    """Reads VmRSS of pid every `period` seconds on a thread of its own."""

    def __init__(self, pid, period=0.1):
        self.pid, self.period = pid, period
        self.samples = []  # (monotonic time, kB)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            kb = status_kb(self.pid, "VmRSS")
            if kb is not None:
                self.samples.append((time.monotonic(), kb))
            self._stop.wait(self.period)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()

    def max_between(self, t0, t1):
        xs = [kb for t, kb in self.samples if t0 <= t <= t1]
        return max(xs) if xs else None


class Daemon:
    """The real vantoreld in network namespace ns, with private mounts over its fixed paths."""

    def __init__(self, binary, ns, conf_text, sysctl_default, env=None, binds=()):
        """binds: more (host directory, mount point) pairs bound in the daemon's mount namespace."""
        self.root = tempfile.mkdtemp(prefix="vantorel-bench.", dir="/tmp")
        for d in ("etc", "varlog", "run", "etc-upper", "etc-work"):
            os.mkdir(os.path.join(self.root, d))
        with open(os.path.join(self.root, "etc", "vantorel.conf"), "w") as f:
            f.write(conf_text)
        with open(os.path.join(self.root, "etc", "sysctlDefault"), "w") as f:
            f.write(sysctl_default)
        self.socket = os.path.join(self.root, "run", "vantorel.go.sock")
        q = shlex.quote
        r = self.root
        # Without a host /etc/vantorel to mount over, an overlay /etc gives one
        # in this mount namespace only. The shell execs the daemon, so the
        # process started here is the daemon itself.
        script = "\n".join([
            "set -e",
            "mount --make-rprivate /",
            "if [ ! -d /etc/vantorel ]; then",
            "  mount -t overlay overlay -o %s /etc" % q(
                "lowerdir=/etc,upperdir=%s/etc-upper,workdir=%s/etc-work" % (r, r)),
            "  mkdir /etc/vantorel",
            "fi",
            "mount --bind %s /etc/vantorel" % q(r + "/etc"),
            "mount --bind %s /var/log" % q(r + "/varlog"),
            "mount --bind %s /run" % q(r + "/run"),
        ] + ["mount --bind %s %s" % (q(src), q(dst)) for src, dst in binds] + [
            "exec %s" % q(binary),
        ])
        self.err = open(os.path.join(r, "stderr"), "w")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, "unshare", "--mount", "sh", "-c", script],
            stdin=subprocess.DEVNULL, stdout=self.err, stderr=subprocess.STDOUT,
            start_new_session=True, env=dict(os.environ, **(env or {})))
        self.pid = self.proc.pid

    def wait_listening(self, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("vantoreld ended with %s: %s" % (self.proc.returncode, self.stderr()))
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.socket)
                return
            except OSError:
                time.sleep(0.05)
            finally:
                s.close()
        raise RuntimeError("vantoreld did not listen within %d s" % timeout)

    def wait_quiet(self, quiet=3.0, timeout=600):
        """Waits until the daemon has run no child for `quiet` seconds (its start-up pass is over)."""
        end = time.monotonic() + timeout
        since = time.monotonic()
        while time.monotonic() < end:
            if children(self.pid):
                since = time.monotonic()
            elif time.monotonic() - since >= quiet:
                return True
            time.sleep(0.05)
        return False

    def stderr(self):
        try:
            with open(os.path.join(self.root, "stderr")) as f:
                return f.read()
        except OSError:
            return ""

    def self_log(self):
        try:
            with open(os.path.join(self.root, "varlog", "vantorel", "self.log")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGUSR1)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.pid, signal.SIGKILL)
                self.proc.wait()
        self.err.close()
        shutil.rmtree(self.root, ignore_errors=True)


def run_check(client, sock):
    """One `vantorel check` call; returns its wall time in seconds."""
    t = time.perf_counter()
    p = subprocess.run([client, "--socket", sock, "check"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
    dt = time.perf_counter() - t
    # 0, 1 and 2 name the worst finding; 3 is a failed call.
    if p.returncode not in (0, 1, 2):
        raise RuntimeError("vantorel check failed (%d): %s" % (p.returncode, p.stderr.decode(errors="replace")))
    return dt


def run_detect(client, sock, address):
    """One `vantorel detect ADDRESS` call; returns its wall time in seconds."""
    t = time.perf_counter()
    p = subprocess.run([client, "--socket", sock, "detect", address], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
    dt = time.perf_counter() - t
    if p.returncode not in (0, 1, 2):
        raise RuntimeError("vantorel detect failed (%d): %s" % (p.returncode, p.stderr.decode(errors="replace")))
    return dt


def cpu_s(pid):
    """(own, children's) CPU seconds of pid: utime+stime and cutime+cstime of /proc/PID/stat."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    # fields[0] is the state (field 3); utime is field 14.
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime) / tick, (cutime + cstime) / tick


def run_parallel(client, sock, n):
    times = [None] * n
    errors = []

    def one(k):
        try:
            times[k] = run_check(client, sock)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
    threads = [threading.Thread(target=one, args=(k,)) for k in range(n)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    if errors:
        raise errors[0]
    return times


def reset_hwm(pid):
    """Resets the peak RSS (VmHWM) of pid to its current RSS."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def mb(kb):
    return None if kb is None else round(kb / 1024.0, 1)


def floor(ns, runs, check_floor):
    out = subprocess.run(["ip", "netns", "exec", ns, "python3", check_floor, "floor", "--runs", str(runs)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["total_s"]["median"]


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# The router host: scale-host.sh's small host with these knobs. The last of
# the four gateways has no neighbour entry, so a quarter of the gateway
# routes are findings of every Check.
ROUTER = {"VTB_PAIRS": "8", "VTB_GWS": "4", "VTB_GWROUTES": "1000000", "VTB_DIRECT": "100",
          "VTB_RULES": "500", "VTB_NEIGH": "20000"}
# An address behind a gateway route (20.0.0.0 + 256 j, /24), none on the small host.
DETECT_ADDRESS = {"large": "20.0.1.1", "router": "20.0.1.1"}


def bench_size(args, size):
    ns = args.ns
    env = dict(os.environ, VTB_NS=ns)
    scale_size = size
    if size == "router":
        env.update(ROUTER)
        scale_size = "small"
    scale = args.scale_host
    if not args.keep_host:
        subprocess.run([scale, "up", scale_size], check=True, env=env, stdout=sys.stderr)
    res = {"size": size, "load_start": load(), "env": " ".join(args.env)}
    daemon = None
    try:
        sysctl_default = subprocess.run(["ip", "netns", "exec", ns, os.path.join(REPO, "scripts", "setup.sh"),
                                         "sysctl-default"], check=True, capture_output=True, text=True).stdout
        with open(os.path.join(REPO, "etc", "vantorel.conf")) as f:
            conf = f.read()
        if args.floor_runs > 0:
            log("%s: floor, %d runs" % (size, args.floor_runs))
            res["floor_s"] = floor(ns, args.floor_runs, args.check_floor)
        daemon = Daemon(os.path.join(args.build, "server", "vantoreld"), ns, conf, sysctl_default,
                        dict(e.split("=", 1) for e in args.env))
        daemon.wait_listening()
        t_up = time.monotonic()
        sampler = Sampler(daemon.pid).start()
        daemon.wait_quiet()
        res["startup_s"] = round(time.monotonic() - t_up, 1)
        res["startup_hwm_mb"] = mb(status_kb(daemon.pid, "VmHWM"))
        res["ready_rss_mb"] = mb(status_kb(daemon.pid, "VmRSS"))
        reset_hwm(daemon.pid)
        client = os.path.join(args.build, "client", "vantorel")
        n_serial = args.serial_calls or (3 if size == "router" else 8)
        log("%s: daemon up (start-up pass %.1f s); %d Check calls one at a time" %
            (size, res["startup_s"], n_serial))
        t0 = time.monotonic()
        serial = [run_check(client, daemon.socket)]
        time.sleep(args.settle_seconds)
        rest_first = status_kb(daemon.pid, "VmRSS")
        t_settle = args.settle_seconds
        own0, kids0 = cpu_s(daemon.pid)
        for _ in range(n_serial - 1):
            serial.append(run_check(client, daemon.socket))
        own1, kids1 = cpu_s(daemon.pid)
        if n_serial > 1:
            res["cpu_own_per_check_s"] = round((own1 - own0) / (n_serial - 1), 3)
            res["cpu_children_per_check_s"] = round((kids1 - kids0) / (n_serial - 1), 3)
            if kids1 > kids0:
                res["cpu_own_over_children"] = round((own1 - own0) / (kids1 - kids0), 3)
        log("%s: 2 Check calls at once" % size)
        both = run_parallel(client, daemon.socket, 2)
        t1 = time.monotonic()
        res["peak_hwm_mb"] = mb(status_kb(daemon.pid, "VmHWM"))
        res["peak_sampled_mb"] = mb(sampler.max_between(t0, t1))
        res["check_serial_s"] = [round(x, 3) for x in serial]
        res["check_median_s"] = round(statistics.median(serial), 3)
        res["check_two_at_once_s"] = [round(x, 3) for x in both]
        res["load_calls"] = load()
        if "floor_s" in res:
            res["median_over_floor"] = round(res["check_median_s"] / res["floor_s"], 3)
        if size in DETECT_ADDRESS:
            res["detect_behind_table_s"] = round(run_detect(client, daemon.socket, DETECT_ADDRESS[size]), 3)
        log("%s: resting %d s" % (size, args.rest_seconds))
        time.sleep(args.rest_seconds)
        res["rest_mb"] = mb(status_kb(daemon.pid, "VmRSS"))
        res["rest_anon_file_mb"] = [mb(status_kb(daemon.pid, "RssAnon")), mb(status_kb(daemon.pid, "RssFile"))]
        res["rest_seconds"] = args.rest_seconds
        flat_calls = args.flat_calls if args.flat_calls is not None else (20 if size == "router" else 100)
        done = n_serial + 2
        if flat_calls > done and size in ("large", "router"):
            log("%s: Check calls %d to %d" % (size, done + 1, flat_calls))
            for _ in range(flat_calls - done):
                run_check(client, daemon.socket)
            time.sleep(t_settle)
            res["flat_after_1_mb"] = mb(rest_first)
            res["flat_after_n_mb"] = mb(status_kb(daemon.pid, "VmRSS"))
            res["flat_calls"] = flat_calls
            res["flat_settle_s"] = t_settle
            res["flat_hwm_mb"] = mb(status_kb(daemon.pid, "VmHWM"))
        res["threads"] = len(os.listdir("/proc/%d/task" % daemon.pid))
        sampler.stop()
        res["samples"] = len(sampler.samples)
        bad = [l for l in daemon.self_log().splitlines() if l.strip()]
        res["self_log_lines"] = len(bad)
        # The first lines say what went wrong, if anything did (a tool that
        # ran into its time-out, say).
        res["self_log_head"] = bad[:6]
        # Which commands ran into their time-out, and how often: on a loaded
        # machine route -n on the router host can take longer than its 5 s.
        timeouts = {}
        for l in bad:
            if ": time-out after " in l:
                cmd = l.split(": time-out after ")[0]
                timeouts[cmd] = timeouts.get(cmd, 0) + 1
        res["self_log_timeouts"] = timeouts
    finally:
        if daemon is not None:
            daemon.stop()
        if not args.keep_host:
            subprocess.run([scale, "down"], env=env, stdout=sys.stderr)
    return res


def show(r):
    rows = [
        ("floor (check-floor.py median)", "floor_s", "s"),
        ("Check median, one at a time (8 calls)", "check_median_s", "s"),
        ("  median / floor", "median_over_floor", "x"),
        ("daemon's own CPU per Check", "cpu_own_per_check_s", "s"),
        ("its children's CPU per Check", "cpu_children_per_check_s", "s"),
        ("  own / children", "cpu_own_over_children", "x"),
        ("Detect of an address behind the table", "detect_behind_table_s", "s"),
        ("two Checks at once", "check_two_at_once_s", "s"),
        ("start-up pass", "startup_s", "s"),
        ("peak RSS through start-up (VmHWM)", "startup_hwm_mb", "MB"),
        ("RSS when ready", "ready_rss_mb", "MB"),
        ("peak RSS over the Checks above (VmHWM)", "peak_hwm_mb", "MB"),
        ("peak RSS over the Checks above (sampled, 100 ms)", "peak_sampled_mb", "MB"),
        ("RSS at rest, %s s after the last Check" % r.get("rest_seconds"), "rest_mb", "MB"),
        ("  of which anonymous / file-backed", "rest_anon_file_mb", "MB"),
        ("RSS at rest after Check 1", "flat_after_1_mb", "MB"),
        ("RSS at rest after Check %s" % r.get("flat_calls"), "flat_after_n_mb", "MB"),
        ("peak RSS over all Checks (VmHWM)", "flat_hwm_mb", "MB"),
        ("threads at the end", "threads", ""),
        ("self-log lines", "self_log_lines", ""),
        ("  commands that ran into their time-out", "self_log_timeouts", ""),
        ("load average (start / during calls)", None, ""),
    ]
    print("== %s host%s ==" % (r["size"], (" (" + r["env"] + ")") if r.get("env") else ""))
    for label, key, unit in rows:
        if key is None:
            v = "%s / %s" % (r.get("load_start"), r.get("load_calls"))
        elif key not in r:
            continue
        else:
            v = r[key]
            if isinstance(v, list):
                v = ", ".join(str(x) for x in v)
            v = "%s %s" % (v, unit)
        print("  %-46s %s" % (label, v))
    sys.stdout.flush()


def built_daemon_and_client(prog, build):
    """build as an absolute path; exits unless run as root with the daemon and client built there."""
    if os.geteuid() != 0:
        sys.exit("%s: run as root" % prog)
    build = os.path.abspath(build)
    for b in ("server/vantoreld", "client/vantorel"):
        if not os.access(os.path.join(build, b), os.X_OK):
            sys.exit("%s: %s/%s is not built" % (prog, build, b))
    return build


def tool_path(prog, option, path):
    """path made absolute, or the script's end when it names no file."""
    if not path:
        sys.exit("%s: %s PATH is needed" % (prog, option))
    if not os.path.isfile(path):
        sys.exit("%s: %s %s: no such file" % (prog, option, path))
    return os.path.abspath(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build", help="build directory with server/vantoreld and client/vantorel")
    ap.add_argument("--size", choices=["large", "small", "router", "both", "all"], default="both",
                    help="both: large and small; all: the three")
    ap.add_argument("--ns", default="vtbench", help="network namespace for scale-host.sh (VTB_NS)")
    ap.add_argument("--rest-seconds", type=int, default=120, help="rest after the last of the ten Checks")
    ap.add_argument("--settle-seconds", type=int, default=10,
                    help="rest after Check 1 and after the last flatness Check before RSS is read")
    ap.add_argument("--flat-calls", type=int, default=None,
                    help="Checks in all for the flatness figure (large 100, router 20); 0 skips it")
    ap.add_argument("--serial-calls", type=int, default=0,
                    help="Checks one after another before the two at once (default 8, router 3)")
    ap.add_argument("--floor-runs", type=int, default=5, help="check-floor.py runs; 0 skips the floor")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="an environment variable for the daemon (e.g. MALLOC_ARENA_MAX=1); repeatable")
    ap.add_argument("--keep-host", action="store_true",
                    help="use the namespace as it is (built by scale-host.sh up SIZE beforehand) and leave it up")
    ap.add_argument("--scale-host", metavar="PATH",
                    help="scale-host.sh, which builds the bench host (not needed with --keep-host)")
    ap.add_argument("--check-floor", metavar="PATH",
                    help="check-floor.py, which measures the floor (not needed with --floor-runs 0)")
    ap.add_argument("--json", action="store_true", help="print the figures as JSON as well")
    args = ap.parse_args()
    args.build = built_daemon_and_client("memory", args.build)
    if not args.keep_host:
        args.scale_host = tool_path("memory", "--scale-host", args.scale_host)
    if args.floor_runs > 0:
        args.check_floor = tool_path("memory", "--check-floor", args.check_floor)
    sizes = {"both": ["large", "small"], "all": ["large", "small", "router"]}.get(args.size, [args.size])
    results = []
    for size in sizes:
        r = bench_size(args, size)
        show(r)
        results.append(r)
    if args.json:
        json.dump(results, sys.stdout, indent=1)
        print()


if __name__ == "__main__":
    main()
