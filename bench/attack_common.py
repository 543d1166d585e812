"""What bench/wire-flood and bench/local-attack share: child processes that
are ended by their id on the way out, the host's metrics page and its
resident memory, and figures over repetitions."""

import os
import re
import signal
import subprocess
import sys
import threading


class Children:
    """Processes this harness started; each is ended by its own pid."""

    def __init__(self):
        self.procs = []
        self.lock = threading.Lock()

    def start(self, argv, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("start_new_session", True)
        p = subprocess.Popen(argv, **kw)
        with self.lock:
            self.procs.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, wait=5.0):
        if p.poll() is None:
            try:
                p.send_signal(sig)
            except ProcessLookupError:
                pass
            try:
                p.wait(wait)
            except subprocess.TimeoutExpired:
                try:
                    p.kill()
                except ProcessLookupError:
                    pass
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    pass
        with self.lock:
            if p in self.procs:
                self.procs.remove(p)

    def stop_all(self):
        with self.lock:
            procs = list(reversed(self.procs))
        for p in procs:
            self.stop(p)


def on_signals():
    """SIGINT and SIGTERM raise SystemExit(128 + signal) once, so that the
    harness's finally clauses remove what it made; a second signal while
    that runs is ignored."""
    done = []

    def handler(signum, _frame):
        if not done:
            done.append(signum)
            raise SystemExit(128 + signum)

    signal.signal(signal.SIGINT, handler)
    signal.signal(signal.SIGTERM, handler)


def rss_mib(pid):
    """Resident set of pid in MiB, or None when it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        return None
    return None


METRIC_LINE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})?\s+(\S+)')


def parse_metrics(text):
    """{name: [(labels, value)]} of an exposition page."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = METRIC_LINE.match(line)
        if not m:
            continue
        try:
            v = float(m.group(3))
        except ValueError:
            continue
        out.setdefault(m.group(1), []).append((m.group(2) or "", v))
    return out


def kmem_series(metrics):
    """(name, MiB) of the host's kernel memory figure, or (None, None).  The
    series is whatever the page calls kmem: one in bytes in use preferred."""
    names = [n for n in metrics if "kmem" in n]
    if not names:
        return None, None

    def rank(n):
        return (("bytes" in n) * 4 + any(w in n for w in ("outstanding", "inuse", "in_use", "allocated")) * 2 -
                ("total" in n))

    name = max(names, key=rank)
    v = sum(val for _l, val in metrics[name])
    return name, (v / 1048576.0 if "bytes" in name else v)


def label_value(metrics, name, label, want):
    for labels, v in metrics.get(name, []):
        if '%s="%s"' % (label, want) in labels:
            return v
    return None


def mmm(values, fmt="%.1f"):
    """min / median / max of values, as text."""
    v = sorted(x for x in values if x is not None)
    if not v:
        return "-"
    med = v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2
    return "%s / %s / %s" % (fmt % v[0], fmt % med, fmt % v[-1])


def log(prog, msg):
    print("%s: %s" % (prog, msg), file=sys.stderr, flush=True)


def pick_cores():
    n = os.cpu_count() or 1
    return (2, 4) if n > 5 else (0, 0)
