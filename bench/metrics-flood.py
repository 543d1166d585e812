#!/usr/bin/env python3
"""Scrape latency of korvo-host's metrics endpoint under a flood.

Starts korvo-host with the sample topology and policy and --metrics on a
free loopback port, pinned to one core (taskset), then a hostile client as
uid 65534 (so this needs root) that keeps 100 slowloris connections open (a
request line, then one header line a second, each reconnected when the host
drops it) and tries idle connections beside them, 200 every 10 ms, up to
--idle in all, holding every one.  Meanwhile root scrapes --scrapes times,
one after another, each on a connection of its own, and the script prints
min / median / max of the time from connect to the end of the page, and
the scrapes that failed (no 200 within --timeout).

  bench/metrics-flood.py [--host BIN] [--scrapes N] [--idle N] [--slow N]
                         [--cpu CORE] [--timeout SECONDS]
"""
import argparse
import os
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def connect_nonblocking(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        return None
    return s


def attacker(port, slow_n, idle_n, stop_fd, ready_fd):
    """The hostile client, as uid 65534, until stop_fd is readable."""
    slow = [None] * slow_n
    started = [False] * slow_n
    idle = []
    next_line = time.monotonic()
    announced = False
    while not select.select([stop_fd], [], [], 0)[0]:
        line_due = time.monotonic() >= next_line
        for i in range(slow_n):
            s = slow[i]
            if s is not None:
                try:
                    if s.recv(256) == b"":
                        raise OSError
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    slow[i] = s = None
                    started[i] = False
            if s is None:
                slow[i] = s = connect_nonblocking(port)
            if s is not None and line_due:
                what = b"X-Slow: 1\r\n" if started[i] else b"GET /metrics HTTP/1.1\r\nHost: x\r\n"
                try:
                    s.send(what)
                    started[i] = True
                except OSError:
                    pass
        if line_due:
            next_line += 1
        for _ in range(200):
            if len(idle) >= idle_n:
                break
            s = connect_nonblocking(port)
            if s is not None:
                idle.append(s)
        if not announced and len(idle) >= min(idle_n, 2000):
            os.write(ready_fd, b"1")
            announced = True
        time.sleep(0.01)
    os.write(ready_fd, ("%d\n" % len(idle)).encode())


def scrape(port, timeout):
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            while time.monotonic() - t0 < timeout:
                b = s.recv(65536)
                if not b:
                    break
                got += b
    except OSError:
        return None, time.monotonic() - t0
    ok = got.startswith(b"HTTP/1.1 200 ")
    return (time.monotonic() - t0) * 1000 if ok else None, time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default=os.path.join(HERE, "build/release/korvo-host"))
    ap.add_argument("--scrapes", type=int, default=50)
    ap.add_argument("--idle", type=int, default=20000)
    ap.add_argument("--slow", type=int, default=100)
    ap.add_argument("--cpu", type=int, default=2)
    ap.add_argument("--timeout", type=float, default=60)
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("SKIPPED: the hostile client runs as uid 65534, which only root can switch to")
        return 0
    d = tempfile.mkdtemp(prefix="korvo-metrics-flood.")
    topo = os.path.join(HERE, "examples/topology.yaml")
    policy = os.path.join(d, "policy.yaml")
    with open(os.path.join(HERE, "examples/policy.yaml")) as f, open(policy, "w") as o:
        o.write(f.read())
    log = open(os.path.join(d, "host.err"), "w+")
    host = subprocess.Popen(["taskset", "-c", str(a.cpu), a.host, "--rundir", d, "--topology", topo,
                             "--policy", policy, "--metrics", "127.0.0.1:0"], stderr=log)
    port = None
    for _ in range(200):
        time.sleep(0.1)
        log.seek(0)
        m = re.search(r"metrics http://127\.0\.0\.1:(\d+)/metrics", log.read())
        if m:
            port = int(m.group(1))
            break
    if port is None:
        host.kill()
        shutil.rmtree(d, ignore_errors=True)
        print("the host did not come up")
        return 1
    stop_r, stop_w = os.pipe()
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(stop_w)
            os.close(ready_r)
            # As many descriptors as the hard limit allows: the idle ones
            # tried are fewer than --idle when it is lower.
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            want = a.idle + a.slow + 100
            if hard != resource.RLIM_INFINITY and want > hard:
                want = hard
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            attacker(port, a.slow, min(a.idle, want - a.slow - 100), stop_r, ready_w)
        finally:
            os._exit(0)
    os.close(stop_r)
    os.close(ready_w)
    select.select([ready_r], [], [], 120)
    os.read(ready_r, 1)
    ms, failed = [], 0
    t_start = time.monotonic()
    for _ in range(a.scrapes):
        v, _secs = scrape(port, a.timeout)
        if v is None:
            failed += 1
        else:
            ms.append(v)
        time.sleep(0.1)
    wall = time.monotonic() - t_start
    os.close(stop_w)
    tried = os.read(ready_r, 64).decode().strip()
    os.waitpid(pid, 0)
    host.send_signal(signal.SIGTERM)
    host.wait(30)
    log.seek(0)
    refusals = [l for l in log.read().splitlines() if "metrics: connections refused" in l]
    log.close()
    shutil.rmtree(d, ignore_errors=True)
    print("host %s, core %d: %d scrapes in %.1f s beside %d slowloris connections and %s idle ones tried"
          % (a.host, a.cpu, a.scrapes, wall, a.slow, tried))
    if ms:
        ms.sort()
        print("  answered %d: min %.2f ms, median %.2f ms, max %.2f ms"
              % (len(ms), ms[0], statistics.median(ms), ms[-1]))
    print("  failed (no 200 within %.0f s): %d" % (a.timeout, failed))
    for l in refusals[:3]:
        print("  " + l)
    return 0


if __name__ == "__main__":
    sys.exit(main())
