#!/usr/bin/env python3
"""One hostile local client of bench/local-attack, run under an unprivileged
uid until --seconds have passed or SIGTERM.  Every second it prints one line
"STAT KIND key=value ..." of its counters (the harness sums them), and once
more at the end.

  bomb       dry-run applies (KRF_DOP_APPLY, KRF_DFL_DRY_RUN) of a policy
             whose filters all share one item list by a YAML alias: a few
             hundred KiB of text that name --bomb x --bomb items
  show       --conns connections, each asking KRF_DOP_SHOW in a loop
  ctlhdr     --conns control connections that send a frame header announcing
             a whole payload and nothing more; reopened when closed
  connclose  connect and close the control socket in a loop
  idle       --conns metrics connections that send nothing; reopened when
             dropped
  slowloris  --conns metrics connections that send a request's headers one
             byte a second
  range      metrics requests with a Range header of many overlapping ranges
             (reply bytes against request bytes)
"""

import argparse
import os
import selectors
import signal
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing is left in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import korvo_wire as kw  # noqa: E402

STOP = threading.Event()
LOCK = threading.Lock()
COUNTS = {}


def count(key, n=1):
    with LOCK:
        COUNTS[key] = COUNTS.get(key, 0) + n


def peak(key, v):
    with LOCK:
        COUNTS[key] = max(COUNTS.get(key, 0), v)


def run_bomb(a):
    # The first filter carries the item list under an anchor; every other
    # filter names it by its alias.
    text = ("filters:\n  - {name: b0, items: &i [" +
            ", ".join("{port: {remote: %d, proto: tcp}}" % (1 + i % 65000) for i in range(a.bomb)) + "]}\n" +
            "".join("  - {name: b%d, items: *i}\n" % k for k in range(1, a.bomb))).encode()

    def loop():
        while not STOP.is_set():
            try:
                c = kw.Ctl(a.socket, timeout=a.reply_timeout)
            except OSError:
                count("refused")
                STOP.wait(0.05)
                continue
            try:
                while not STOP.is_set():
                    t0 = time.monotonic()
                    count("sent")
                    st, _out, _err = c.daemon(kw.KRF_DOP_APPLY, kw.KRF_DFL_DRY_RUN, text)
                    count("replies")
                    count("status%d" % st)
                    peak("longest_ms", int((time.monotonic() - t0) * 1000))
            except (OSError, kw.Closed):
                count("closed")
            finally:
                c.close()

    count("text_bytes", len(text))
    return [threading.Thread(target=loop, daemon=True) for _ in range(a.conns)]


def run_show(a):
    def loop():
        while not STOP.is_set():
            try:
                c = kw.Ctl(a.socket, timeout=a.reply_timeout)
            except OSError:
                count("refused")
                STOP.wait(0.1)
                continue
            try:
                while not STOP.is_set():
                    c.daemon(kw.KRF_DOP_SHOW)
                    count("replies")
            except (OSError, kw.Closed):
                count("closed")
            finally:
                c.close()

    return [threading.Thread(target=loop, daemon=True) for _ in range(a.conns)]


def hold_sockets(a, opener, name):
    """Keeps --conns sockets opened by opener() over --threads loops; one
    that the far end closes is counted and opened again; for slowloris one
    byte of each request goes every second."""

    def loop(want):
        sel = selectors.DefaultSelector()
        live = {}

        def open_one():
            try:
                s, rest = opener()
            except OSError:
                count("refused")
                return False
            s.setblocking(False)
            live[s] = rest
            sel.register(s, selectors.EVENT_READ)
            count("opened")
            count("open")
            return True

        def close_one(s):
            sel.unregister(s)
            live.pop(s, None)
            s.close()
            count("open", -1)

        next_trickle = time.monotonic() + 1.0
        while not STOP.is_set():
            while len(live) < want and not STOP.is_set():
                if not open_one():
                    STOP.wait(0.2)
                    break
            with LOCK:
                COUNTS["open_peak"] = max(COUNTS.get("open_peak", 0), COUNTS.get("open", 0))
            for key, _ev in sel.select(timeout=0.2):
                s = key.fileobj
                try:
                    b = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    b = b""
                if not b:
                    count("dropped_by_host")
                    close_one(s)
                else:
                    count("bytes_in", len(b))
            if name == "slowloris" and time.monotonic() >= next_trickle:
                next_trickle += 1.0
                for s, rest in list(live.items()):
                    if rest:
                        try:
                            s.send(rest[:1])
                            live[s] = rest[1:]
                            count("trickled")
                        except OSError:
                            close_one(s)
        for s in list(live):
            close_one(s)

    n = max(1, a.threads)
    return [threading.Thread(target=loop, args=(a.conns // n + (1 if k < a.conns % n else 0),), daemon=True)
            for k in range(n)]


def tcp(host, port):
    s = socket.create_connection((host, port), timeout=2.0)
    return s


def run_ctlhdr(a):
    def opener():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(2.0)
        try:
            s.connect(a.socket)
            s.sendall(kw.header(kw.KRF_IOCTL, kw.KRF_MAX_PAYLOAD, 1))
        except OSError:
            s.close()
            raise
        return s, b""

    return hold_sockets(a, opener, "ctlhdr")


def run_connclose(a):
    def loop():
        while not STOP.is_set():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(a.socket)
                count("cycles")
            except OSError:
                count("refused")
            finally:
                s.close()

    return [threading.Thread(target=loop, daemon=True) for _ in range(a.conns)]


def run_idle(a):
    return hold_sockets(a, lambda: (tcp(a.host, a.port), b""), "idle")


def run_slowloris(a):
    req = b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + b"X-Slow: " + b"a" * 4000 + b"\r\n\r\n"
    return hold_sockets(a, lambda: (tcp(a.host, a.port), req), "slowloris")


def run_range(a):
    ranges = ",".join(["0-"] * 1300)
    req = ("GET /metrics HTTP/1.1\r\nHost: x\r\nRange: bytes=%s\r\nConnection: close\r\n\r\n" % ranges).encode()

    def loop():
        while not STOP.is_set():
            try:
                s = tcp(a.host, a.port)
            except OSError:
                count("refused")
                STOP.wait(0.1)
                continue
            try:
                s.settimeout(a.reply_timeout)
                s.sendall(req)
                count("request_bytes", len(req))
                n = 0
                while True:
                    b = s.recv(1 << 16)
                    if not b:
                        break
                    n += len(b)
                count("reply_bytes", n)
                count("replies")
                peak("largest_reply", n)
            except OSError:
                count("failed")
            finally:
                s.close()

    return [threading.Thread(target=loop, daemon=True) for _ in range(a.conns)]


KINDS = {"bomb": run_bomb, "show": run_show, "ctlhdr": run_ctlhdr, "connclose": run_connclose, "idle": run_idle,
         "slowloris": run_slowloris, "range": run_range}


def report(kind):
    with LOCK:
        body = " ".join("%s=%d" % kv for kv in sorted(COUNTS.items()))
    print("STAT %s %s" % (kind, body), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--kind", choices=sorted(KINDS), required=True)
    p.add_argument("--socket", default="")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--conns", type=int, default=1)
    p.add_argument("--threads", type=int, default=1, help="loops that share --conns (idle, slowloris, ctlhdr)")
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--bomb", type=int, default=1024)
    p.add_argument("--reply-timeout", type=float, default=60.0)
    a = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: STOP.set())
    signal.signal(signal.SIGINT, lambda *_: STOP.set())
    threads = KINDS[a.kind](a)
    for t in threads:
        t.start()
    end = time.monotonic() + a.seconds
    while not STOP.is_set() and time.monotonic() < end:
        STOP.wait(1.0)
        report(a.kind)
    STOP.set()
    deadline = time.monotonic() + 1.0
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    report(a.kind)
    os._exit(0)  # threads blocked in a reply do not hold the exit up


if __name__ == "__main__":
    main()
