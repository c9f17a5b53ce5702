#!/usr/bin/env python3
"""Side by side: the agent and collectd, each at a 60 s cadence, each posting
over HTTPS on 127.0.0.1, measured once a minute. Run by hand, not by the test
command:

  python3 bench/side_by_side.py                   10 minutes
  python3 bench/side_by_side.py --minutes 4       a quick look
  python3 bench/side_by_side.py --before OLD_AGENT  an older agent binary too
  python3 bench/side_by_side.py --spool           the agent with a spool too
  python3 bench/side_by_side.py --example-logs    the agent with the example log settings too
  python3 bench/side_by_side.py --system-roots    agents trust the system's roots too

The agent posts to the local receiver (test CA); collectd (Debian's
collectd-core, installed here when missing) reads cpu, memory, load,
interface, disk and df and sends them with write_http as JSON to a TLS sink
in this script. For every peer it prints, per minute and at the end: the CPU
time of that minute (the process CPU clock, all threads), VmRSS, RssAnon,
Pss, threads and posts so far; at the end also the agent's CPU per minute
over collectd's. The machine's speed varies from run to run and with other
work on it: only ratios taken within one run count.
"""

import argparse
import http.server
import os
import re
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cpu_ns(pid):
    # The CPU clock of another process's whole thread group.
    return time.clock_gettime_ns(((~pid) << 3) | 2)


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def ticks_and_switches(pid):
    # utime and stime of the whole thread group (clock ticks, ended threads
    # included), and the voluntary and involuntary context switches of the
    # threads alive now (an ended thread's switches are gone with it).
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    utime, stime = int(fields[11]), int(fields[12])
    vol = invol = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        vol += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        invol += int(line.split()[1])
        except OSError:
            pass
    return utime, stime, vol, invol


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


class Sink(http.server.BaseHTTPRequestHandler):
    """collectd's write_http target: takes each POST, answers 200, counts it."""

    protocol_version = "HTTP/1.1"
    posts = 0
    lock = threading.Lock()

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(n)
        with Sink.lock:
            Sink.posts += 1
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def start_sink(tls):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(tls, "server.crt"), os.path.join(tls, "server.key"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def ensure_collectd():
    # write_http needs two libraries that collectd-core only recommends.
    have = os.path.exists("/usr/sbin/collectd")
    deps = subprocess.run(["ldd", "/usr/lib/collectd/write_http.so"], capture_output=True, text=True).stdout if have else ""
    if have and "not found" not in deps:
        return
    print("side_by_side: installing collectd-core", flush=True)
    cmd = ["apt-get", "install", "-y", "collectd-core", "libyajl2", "libcurl3-gnutls"]
    if os.geteuid() != 0:
        cmd.insert(0, "sudo")
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def collectd_conf(work, port, tls):
    return f"""Hostname "bench"
FQDNLookup false
Interval 60
ReadThreads 1
WriteThreads 1
BaseDir "{work}/collectd"
PIDFile "{work}/collectd/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
LoadPlugin logfile
<Plugin logfile>
  LogLevel info
  File "{work}/collectd.log"
</Plugin>
LoadPlugin cpu
LoadPlugin memory
LoadPlugin load
LoadPlugin interface
LoadPlugin disk
LoadPlugin df
LoadPlugin write_http
<Plugin write_http>
  <Node "sink">
    URL "https://127.0.0.1:{port}/collectd"
    Format "JSON"
    CACert "{tls}/ca.crt"
    VerifyPeer true
    VerifyHost true
  </Node>
</Plugin>
"""


class Peer:
    def __init__(self, name, proc, posts):
        self.name = name
        self.proc = proc
        self.posts = posts  # () -> posts so far
        self.cpu_ms = []
        self.last = None

    def sample(self):
        pid = self.proc.pid
        return {
            "rss": status_kib(pid, "VmRSS") / 1024,
            "anon": status_kib(pid, "RssAnon") / 1024,
            "pss": pss_kib(pid) / 1024,
            "threads": status_kib(pid, "Threads"),
            "posts": self.posts(),
        }


def agent_posts(log):
    def count():
        try:
            with open(log, errors="replace") as f:
                return sum(1 for line in f if "Send metric success" in line)
        except OSError:
            return 0

    return count


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=int, default=10)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--before", help="an older agent binary, run beside the current one")
    ap.add_argument("--also", action="append", default=[], metavar="LABEL=BINARY",
                    help="one more agent binary under its own label (may be repeated)")
    ap.add_argument("--spool", action="store_true", help="also run the agent with a spool")
    ap.add_argument("--example-logs", action="store_true",
                    help="also run the agent with the example log settings (metrics channel at debug, to standard "
                    "output and a file) beside the package's (info, standard output only)")
    ap.add_argument("--system-roots", action="store_true",
                    help="agents trust the system's roots as well as the test CA, as many certificates as in "
                    "production (the test CA alone is one)")
    args = ap.parse_args()

    build = args.build
    if not (os.access(f"{build}/agent", os.X_OK) and os.access(f"{build}/receiver", os.X_OK)):
        subprocess.run(["nice", "-n", "5", "ninja", "-C", build, "-j2", "agent", "receiver"], check=True)
    ensure_collectd()

    work = tempfile.mkdtemp(prefix="side_by_side.")
    procs = []

    def cleanup(*_):
        for p in procs:
            if p.poll() is None:
                p.kill()
        for p in procs:
            p.wait()
        shutil.rmtree(work, ignore_errors=True)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        tls = os.path.join(work, "tls")
        subprocess.run(["bash", f"{ROOT}/scripts/make-cert.sh", tls], check=True, stdout=subprocess.DEVNULL)
        trust = f"{tls}/ca.crt"
        if args.system_roots:
            trust = os.path.join(work, "bundle.crt")
            with open(trust, "w") as out_bundle:
                for part in ("/etc/ssl/certs/ca-certificates.crt", f"{tls}/ca.crt"):
                    with open(part) as f:
                        out_bundle.write(f.read())
        conf = os.path.join(work, "conf.json")
        shutil.copy(f"{ROOT}/conf/conf.json", conf)

        out = open(os.path.join(work, "receiver.out"), "w")
        receiver = subprocess.Popen(
            [f"{build}/receiver", "--port", "0", "--conf", conf, "--cert", f"{tls}/server.crt", "--key",
             f"{tls}/server.key"], stdout=out, stderr=subprocess.STDOUT)
        procs.append(receiver)
        port = None
        for _ in range(100):
            with open(os.path.join(work, "receiver.out")) as f:
                m = re.search(r"listening on https://127\.0\.0\.1:(\d+)", f.read())
            if m:
                port = m.group(1)
                break
            time.sleep(0.1)
        if port is None:
            sys.exit("side_by_side: the receiver did not start")

        def start_agent(name, binary, spool, example_logs=False):
            d = os.path.join(work, name.replace(" ", "_").replace(",", ""))
            os.makedirs(d)
            for f in ("conf.json", "conf_wub.json"):
                shutil.copy(f"{ROOT}/conf/{f}", d)
            # As packaged unless asked: the log settings decide how much
            # each minute formats and writes.
            logs = "conf" if example_logs else "debian"
            shutil.copy(f"{ROOT}/{logs}/logs_config.xml", d)
            spool_conf = ',\n  "Spool": {"Dir": "spool"}' if spool else ""
            with open(os.path.join(d, "conf_jov.json"), "w") as f:
                f.write(f'{{\n  "Endpoint": "https://127.0.0.1:{port}"{spool_conf}\n}}\n')
            log = os.path.join(d, "agent.out")
            # As a service starts it: the trust store from SSL_CERT_FILE
            # alone, whatever directory this shell may name.
            env = {k: v for k, v in os.environ.items() if k != "SSL_CERT_DIR"}
            env["SSL_CERT_FILE"] = trust
            p = subprocess.Popen([binary], cwd=d, env=env, stdout=open(log, "w"), stderr=subprocess.STDOUT)
            procs.append(p)
            return Peer(name, p, agent_posts(log))

        peers = [start_agent("agent", f"{build}/agent", False)]
        if args.before:
            peers.append(start_agent("agent before", os.path.abspath(args.before), False))
        for also in args.also:
            label, _, binary = also.partition("=")
            peers.append(start_agent(label, os.path.abspath(binary), False))
        if args.spool:
            peers.append(start_agent("agent, spool on", f"{build}/agent", True))
        if args.example_logs:
            peers.append(start_agent("agent, example logs", f"{build}/agent", False, True))

        sink = start_sink(tls)
        os.makedirs(os.path.join(work, "collectd"))
        cconf = os.path.join(work, "collectd.conf")
        with open(cconf, "w") as f:
            f.write(collectd_conf(work, sink.server_address[1], tls))
        collectd = subprocess.Popen(["/usr/sbin/collectd", "-f", "-C", cconf],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(collectd)
        peers.append(Peer("collectd", collectd, lambda: Sink.posts))

        # Minutes run from second 30 to second 30: the agents collect and
        # post at second 0, so every window holds exactly one of their
        # minutes.
        now = time.time()
        wait = (30 - now % 60) % 60
        if wait < 5:
            wait += 60
        time.sleep(wait)
        for p in peers:
            p.last = cpu_ns(p.proc.pid)
            p.first_ticks = ticks_and_switches(p.proc.pid)
        start = time.monotonic()
        print(f"{'minute':>6} {'peer':<16} {'CPU ms':>8} {'VmRSS MiB':>10} {'RssAnon MiB':>12} {'Pss MiB':>8} "
              f"{'threads':>8} {'posts':>6}", flush=True)
        final = {}
        for minute in range(1, args.minutes + 1):
            time.sleep(max(0.0, start + 60 * minute - time.monotonic()))
            for p in peers:
                if p.proc.poll() is not None:
                    sys.exit(f"side_by_side: {p.name} ended early (status {p.proc.returncode})")
                c = cpu_ns(p.proc.pid)
                ms = (c - p.last) / 1e6
                p.last = c
                p.cpu_ms.append(ms)
                s = p.sample()
                final[p.name] = s
                print(f"{minute:>6} {p.name:<16} {ms:>8.2f} {s['rss']:>10.2f} {s['anon']:>12.2f} {s['pss']:>8.2f} "
                      f"{s['threads']:>8} {s['posts']:>6}", flush=True)

        first = 3 if args.minutes >= 4 else min(2, args.minutes)
        print(f"\nside_by_side: {args.minutes} minutes; CPU is the median of minutes {first}-{args.minutes}; memory "
              "and threads as at the end")
        print("| | VmRSS MiB | RssAnon MiB | Pss MiB | threads | CPU ms/min | posts |")
        print("|---|---|---|---|---|---|---|")
        median = {}
        for p in peers:
            s = final[p.name]
            median[p.name] = statistics.median(p.cpu_ms[first - 1:])
            print(f"| {p.name} | {s['rss']:.2f} | {s['anon']:.2f} | {s['pss']:.2f} | {s['threads']} | "
                  f"{median[p.name]:.2f} | {s['posts']} |")
        hz = os.sysconf("SC_CLK_TCK")
        print(f"\nOver all {args.minutes} minutes, per minute: user and kernel CPU from the clock ticks (1/{hz} s each, "
              "so coarse), context switches of the threads alive at both ends")
        print("| | user ms/min | kernel ms/min | voluntary switches/min | involuntary switches/min |")
        print("|---|---|---|---|---|")
        for p in peers:
            end = ticks_and_switches(p.proc.pid)
            d = [b - a for a, b in zip(p.first_ticks, end)]
            print(f"| {p.name} | {d[0] * 1000 / hz / args.minutes:.2f} | {d[1] * 1000 / hz / args.minutes:.2f} | "
                  f"{d[2] / args.minutes:.1f} | {d[3] / args.minutes:.1f} |")
        for p in peers:
            if p.name != "collectd" and median["collectd"] > 0:
                print(f"{p.name} / collectd CPU per minute: {median[p.name] / median['collectd']:.2f}")
    finally:
        cleanup()


if __name__ == "__main__":
    main()
