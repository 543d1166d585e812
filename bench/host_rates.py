#!/usr/bin/env python3
"""Per-class rates of korvo-host in real time, read with velstat.

Runs korvo-host (pinned with taskset) on a two-link topology: simeth0 at
--link bit/s wired to simeth1, with two greedy TCP sources (web, remote port
80; bulk, remote port 20) and a constant-rate UDP source (voice, remote port
5004) on simeth0.  Loads the sample policy scaled to a root of --root bit/s
(root R; voice R/30 priority 0; web 4R/9 max 7R/9 priority 1; bulk 2R/9
max 5R/9 priority 2; other R/9, the default class; at R = 90M that is 3M,
40M/70M, 20M/50M and 10M), lets it settle, and reads the classes of
simeth0_out with velstat over --seconds.  Prints each class's rate, what
CBQ should give it, the deviation, and the host's CPU use over the same
window (from /proc/<pid>/stat).  The rates are the byte totals velstat
reads at the two ends of the window over the time between the readings.

--offer 1.25 replaces the greedy sources by constant-rate ones at 1.25
times their class's maximum: the same shares, for a defined offered load
(greedy sources are held back by nothing in a shaping direction, so they
take whatever CPU the host leaves).

--mode stats loads the same tree in counting mode (status stats): nothing
is shaped, the classes only count, so the table shows what the host
carries unshaped.  --mode off loads no policy at all; the rate is then read
from what the far end received (the host's summary line at exit), in
frames of the sizes the sources sent (their IP bytes and packets, with the
14-byte MAC header of each).

The class counters velstat reads are 31 bits wide (they wrap at 2^31 - 1
bytes, about 8.6 s at 2 Gbit/s), so the window is read in steps short
enough that no counter can wrap twice within one at the line rate, and the
steps' differences are added up.

  bench/host_rates.py --bin build/release --root 90M --link 100M
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

SUFFIX = {"k": 1e3, "K": 1e3, "M": 1e6, "G": 1e9}


def rate(s):
    s = str(s)
    if s and s[-1] in SUFFIX:
        return int(float(s[:-1]) * SUFFIX[s[-1]])
    return int(s)


def fmt(bps):
    return "%.3f" % (bps / 1e6)


def topology(link, frame, voice_bps, offer=None):
    """offer: None for greedy web and bulk sources, else a list of the two
    constant rates (bit/s of frames)."""
    ip = frame - 14
    srcs = []
    for i, port in enumerate((80, 20)):
        kind = "greedy" if offer is None else "constant, rate: %d" % offer[i]
        srcs.append("  - {link: simeth0, kind: %s, proto: tcp, src: '10.0.0.1:%d', "
                    "dst: '10.0.1.10:%d', size: %d, start: 0.2}" % (kind, 40000 + i, port, ip))
    if voice_bps > 0:
        srcs.append("  - {link: simeth0, kind: constant, proto: udp, src: '10.0.0.1:5004', "
                    "dst: '10.0.1.20:5004', size: %d, rate: %d, start: 0.2}" % (min(ip, 186), voice_bps))
    return ("links:\n"
            "  - {name: simeth0, rate: %d, mtu: 65535, far_end: {peer: simeth1}}\n"
            "  - {name: simeth1, rate: %d, mtu: 65535, far_end: {peer: simeth0}}\n"
            "sources:\n%s\n") % (link, link, "\n".join(srcs))


def classes(root, bulk_prio):
    r = root
    return [
        # name, rate, max, priority, filter
        ("root", r, r, 0, None),
        ("voice", r // 30, r // 30, 0, "voice"),
        ("web", 4 * r // 9, 7 * r // 9, 1, "web"),
        ("bulk", 2 * r // 9, 5 * r // 9, bulk_prio, "bulk"),
        ("other", r // 9, r // 9, 3, None),
    ]


def policy(root, status, sched, bulk_prio):
    out = ["filters:",
           "  - {name: web, items: [{port: {remote: 80, proto: tcp}}]}",
           "  - {name: voice, items: [{port: {remote: 5004, proto: udp}}]}",
           "  - {name: bulk, items: [{port: {remote: 20, proto: tcp}}]}",
           "interfaces:",
           "  - name: simeth0",
           "    direction: out",
           "    status: %s" % status,
           "    scheduler: %s" % sched,
           "    classes:"]
    for name, r, m, p, f in classes(root, bulk_prio):
        line = "      - {name: %s, rate: %d" % (name, r)
        if name != "root":
            line += ", parent: root, max: %d, priority: %d" % (m, p)
        if f:
            line += ", filters: [%s]" % f
        if name == "other":
            line += ", default: true"
        out.append(line + "}")
    return "\n".join(out) + "\n"


def expected(root, voice_src, bulk_prio):
    """What CBQ gives each class with web and bulk greedy: underlimit classes
    their rates, the rest of the root to the borrowers, by priority, within
    their maxima; borrowers of one priority share in proportion to their
    rates (WRR)."""
    cl = {n: (r, m, p) for n, r, m, p, _ in classes(root, bulk_prio)}
    got = {"voice": min(voice_src, cl["voice"][0]), "web": cl["web"][0], "bulk": cl["bulk"][0], "other": 0}
    left = root - sum(got.values())
    for p in sorted({cl["web"][2], cl["bulk"][2]}):
        group = [n for n in ("web", "bulk") if cl[n][2] == p]
        while left > 1 and group:
            weight = sum(cl[n][0] for n in group)
            share = {n: left * cl[n][0] / weight for n in group}
            capped = [n for n in group if got[n] + share[n] >= cl[n][1]]
            if not capped:
                for n in group:
                    got[n] += share[n]
                left = 0
                break
            for n in capped:
                left -= cl[n][1] - got[n]
                got[n] = cl[n][1]
                group.remove(n)
    got["root"] = sum(got[n] for n in ("voice", "web", "bulk", "other"))
    return got


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def totals(binary, rundir):
    """The byte totals of the classes of simeth0_out (velstat -t), and when:
    the middle of velstat's run.  The reading falls at about the same point
    of every run, so the time between two readings is known to a few ms,
    whatever a busy host takes to answer (velstat's own interval would count
    that latency as traffic time)."""
    env = dict(os.environ, KORVO_RUNDIR=rundir, NLSPATH=os.path.join(binary, "%N.cat"))
    t0 = time.monotonic()
    out = subprocess.run([os.path.join(binary, "velstat"), "-t", "-s", "-o", "npkts,nbytes,borrows",
                          "-I", "simeth0_out", "-n", "1"],
                         env=env, capture_output=True, text=True, timeout=60).stdout
    t1 = time.monotonic()
    rows = {}
    for line in out.splitlines():
        # (drops are left out: past 7 digits their column runs into the one before)
        m = re.match(r"simeth0_out\s+(\S+)\s+(\d+)\s+(\d+)\s+(\d+)", line)
        if m:
            rows[m.group(1)] = tuple(int(x) for x in m.group(2, 3, 4))
    return (t0 + t1) / 2, rows


WRAP = 0x7fffffff  # the kernel's counters count modulo 2^31 - 1


def delta(a, b):
    # Right when the counter moved by less than WRAP between a and b.
    return (b + WRAP - a) % WRAP


def step_seconds(link):
    """The longest time between two readings in which a byte counter moves
    by less than half its wrap even at the line rate (every byte of the
    link in one class)."""
    return min(1.0, WRAP / 2 * 8 / max(link, 1))


def window_rows(samples):
    """The per-class sums of the differences between successive readings
    (each a dict of name -> (npkts, nbytes, borrows)); a class missing from
    a reading ends its sum there."""
    rows = {}
    for r0, r1 in zip(samples, samples[1:]):
        for name, v1 in r1.items():
            if name in r0:
                d = tuple(delta(x, y) for x, y in zip(r0[name], v1))
                rows[name] = tuple(a + b for a, b in zip(rows.get(name, (0, 0, 0)), d))
    return rows


def frame_bytes_received(tail):
    """Frames the far end (simeth1) received and their bytes, from the
    host's last lines: simeth0's sources say how many packets they handed
    down and of how many IP bytes, so the mean frame is IP bytes / packets
    plus the 14-byte MAC header (the voice source's frames are smaller than
    the greedy ones; the line sends what the sources hand down, in that
    mix)."""
    m = re.search(r"simeth1: .*received (\d+)", tail)
    s = re.search(r"simeth0: sources handed down (\d+) packets \((\d+) IP bytes\)", tail)
    if not m or not s or int(s.group(1)) == 0:
        return None
    frames, packets, ip_bytes = int(m.group(1)), int(s.group(1)), int(s.group(2))
    return frames, frames * (ip_bytes / packets + 14)


def run(a):
    binary = os.path.abspath(a.bin)
    root, link = rate(a.root), rate(a.link)
    voice_src = root // 30
    with tempfile.TemporaryDirectory(prefix="korvo-rates.") as d:
        os.chmod(d, 0o755)
        topo = os.path.join(d, "topology.yaml")
        offer = None
        if a.offer != "greedy":
            cl = {n: m for n, _, m, _, _ in classes(root, a.bulk_prio)}
            offer = [int(float(a.offer) * cl["web"]), int(float(a.offer) * cl["bulk"])]
        with open(topo, "w") as f:
            f.write(topology(link, a.frame, voice_src if a.voice else 0, offer))
        pol = os.path.join(d, "policy.yaml")
        with open(pol, "w") as f:
            f.write(policy(root, "stats" if a.mode == "stats" else "shape", a.sched, a.bulk_prio))
        err = open(os.path.join(d, "host.err"), "w+")
        host = subprocess.Popen(["taskset", "-c", str(a.cpu), os.path.join(binary, "korvo-host"),
                                 "--topology", topo, "--rundir", d, "--log", os.path.join(d, "host.log")],
                                stderr=err)
        try:
            for _ in range(200):
                err.seek(0)
                if "ready" in err.read():
                    break
                time.sleep(0.05)
            t_ready = time.monotonic()
            holder = None
            if a.mode != "off":
                holder = subprocess.Popen([os.path.join(binary, "korvoctl"), "--rundir", d, "load", pol],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(a.settle)
            c0 = cpu_ticks(host.pid)
            rows = {}
            if a.mode != "off":
                step = step_seconds(link)
                t0, r = totals(binary, d)
                samples = [r]
                t1 = t0
                while t1 - t0 < a.seconds - 1e-3:
                    time.sleep(max(0.0, min(step, a.seconds - (time.monotonic() - t0)) - 0.05))
                    t1, r = totals(binary, d)
                    samples.append(r)
                rows = window_rows(samples)
            else:
                t0 = time.monotonic()
                time.sleep(a.seconds)
                t1 = time.monotonic()
            c1 = cpu_ticks(host.pid)
            cpu = (c1 - c0) / os.sysconf("SC_CLK_TCK") / (t1 - t0) * 100
            if holder:
                holder.send_signal(signal.SIGINT)
                holder.wait(10)
        finally:
            t_term = time.monotonic()
            host.send_signal(signal.SIGTERM)
            host.wait(30)
        err.seek(0)
        tail = err.read()

    print("root %s link %s frame %d mode %s sched %s offer %s: host CPU %.0f%% over %.1f s" %
          (fmt(root), fmt(link), a.frame, a.mode, a.sched, a.offer, cpu, t1 - t0))
    if a.mode == "off":
        # Only the whole run's count is known (the host's summary line): the
        # sources start 0.2 s after the host is ready and stop with it.
        got = frame_bytes_received(tail)
        if got:
            frames, nbytes = got
            secs = t_term - t_ready - 0.2
            print("far end received %d frames (%.0f bytes each on average) in %.1f s: %.0f frames/s, "
                  "%s Mbit/s of frames" % (frames, nbytes / frames, secs, frames / secs, fmt(nbytes * 8 / secs)))
        return 0
    exp = expected(root, voice_src if a.voice else 0, a.bulk_prio) if a.mode == "shape" else {}
    worst = 0.0
    print("%-6s %10s %10s %8s %9s %10s" % ("class", "Mbit/s", "expected", "dev %", "borrows/s", "packets/s"))
    for name in ("root", "voice", "web", "bulk", "other"):
        if name not in rows:
            continue
        npkts, nbytes, borrows = rows[name]
        secs = t1 - t0
        got = nbytes * 8 / secs
        e = exp.get(name)
        dev = (got - e) / e * 100 if e else 0.0
        if e:
            worst = max(worst, abs(dev))
        print("%-6s %10s %10s %8s %9.0f %10.0f" % (name, fmt(got), fmt(e) if e is not None else "-",
                                                   "%+.2f" % dev if e else "-", borrows / secs, npkts / secs))
    if exp:
        print("largest deviation %.2f%%" % worst)
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default="build/release", help="directory of korvo-host, korvoctl, velstat")
    p.add_argument("--root", default="90M", help="root rate, bit/s")
    p.add_argument("--link", default=None, help="line rate of simeth0, bit/s (default 2x the root)")
    p.add_argument("--frame", type=int, default=1514, help="frame bytes of the greedy sources")
    p.add_argument("--seconds", type=float, default=10, help="measuring window")
    p.add_argument("--settle", type=float, default=3, help="seconds before the window")
    p.add_argument("--cpu", type=int, default=5, help="the CPU the host is pinned to")
    p.add_argument("--mode", choices=["shape", "stats", "off"], default="shape")
    p.add_argument("--sched", choices=["wrr", "prr"], default="wrr")
    p.add_argument("--bulk-prio", type=int, default=2, help="bulk's priority (1: web's)")
    p.add_argument("--no-voice", dest="voice", action="store_false", help="no constant-rate source")
    p.add_argument("--offer", default="greedy",
                   help="web and bulk sources: greedy, or constant at this multiple of the class's max")
    a = p.parse_args()
    if a.link is None:
        a.link = str(2 * rate(a.root))
    return run(a)


if __name__ == "__main__":
    sys.exit(main())
