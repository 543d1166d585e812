#!/usr/bin/env python3
"""korvo-replay's throughput against the number of classes.

For each class count N it writes a policy of a root and N - 1 leaves, each
leaf with a filter on its own UDP port, and one capture whose packets
visit the leaves in turn (100-byte datagrams, 40 Mbit/s offered on a
100 Mbit/s link, so nothing is dropped), then replays it pinned to one
core and reports the replay's packets per second (as --verbose tells it:
from the first record to the drained end, after the policy is loaded) as
min / median / max over the repetitions, with the whole run's seconds
(policy loading included) beside it, the counts interleaved round by round so that a noisy
neighbour touches them all alike.

  bench/replay_scaling.py [--bin build/release/korvo-replay] [--cpu 2]
                          [--reps 5] [--counts 5,16,64,256,1024]
                          [--packets 200000]
"""
import argparse
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time


def policy(n):
    lines = ["filters:"]
    for i in range(1, n):
        lines.append(f"  - name: f{i}")
        lines.append(f"    items: [{{port: {{remote: {10000 + i}, proto: udp}}}}]")
    lines += ["interfaces:", "  - name: eth0", "    direction: out", "    status: shape",
              "    scheduler: wrr", "    classes:", "      - {name: root, rate: 100M}"]
    share = max(1000, 100_000_000 // n)
    for i in range(1, n):
        lines.append(f"      - {{name: c{i}, parent: root, rate: {share}, max: 100M, "
                     f"priority: {i % 8}, filters: [f{i}]}}")
    return "\n".join(lines) + "\n"


def checksum(b):
    s = 0
    for i in range(0, len(b), 2):
        s += (b[i] << 8) + b[i + 1]
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def capture(path, n, packets):
    leaves = max(1, n - 1)
    payload = b"x" * 72
    frame_bits = (14 + 20 + 8 + len(payload)) * 8
    gap_ns = frame_bits * 1_000_000_000 // 40_000_000
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 65535, 1))
        for k in range(packets):
            port = 10000 + 1 + k % leaves
            udp = struct.pack(">HHHH", 40000, port, 8 + len(payload), 0) + payload
            ip = bytearray(struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), k & 0xFFFF, 0, 64, 17, 0,
                                       bytes([10, 0, 0, 1]), bytes([10, 0, 1, 2])))
            ip[10:12] = struct.pack(">H", checksum(bytes(ip)))
            eth = b"\x02\x00\x00\x00\x00\x02" + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00"
            data = eth + bytes(ip) + udp
            t = 1_000_000_000 + k * gap_ns
            f.write(struct.pack("<IIII", t // 1_000_000_000, t % 1_000_000_000, len(data), len(data)))
            f.write(data)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build/release/korvo-replay")
    ap.add_argument("--cpu", type=int, default=2)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--counts", default="5,16,64,256,1024")
    ap.add_argument("--packets", type=int, default=200000)
    a = ap.parse_args()
    counts = [int(c) for c in a.counts.split(",")]
    if not os.access(a.bin, os.X_OK):
        sys.exit(f"{sys.argv[0]}: {a.bin} is not built (cmake --build --preset release --target korvo-replay)")
    with tempfile.TemporaryDirectory() as d:
        files = {}
        for n in counts:
            pol = os.path.join(d, f"p{n}.yaml")
            with open(pol, "w") as f:
                f.write(policy(n))
            cap = os.path.join(d, f"c{n}.pcap")
            capture(cap, n, a.packets)
            files[n] = (cap, pol)
        rates = {n: [] for n in counts}
        walls = {n: [] for n in counts}
        for _ in range(a.reps):
            for n in counts:
                cap, pol = files[n]
                t0 = time.monotonic()
                r = subprocess.run(["taskset", "-c", str(a.cpu), a.bin, cap, pol, "--verbose"], capture_output=True, text=True)
                dt = time.monotonic() - t0
                if r.returncode != 0 or f"{a.packets} fed" not in r.stdout or "0 not classified" not in r.stdout:
                    sys.exit(f"{n} classes: replay failed:\n{r.stdout}{r.stderr}")
                told = [l for l in r.stderr.splitlines() if l.endswith(" packets/s")]
                rates[n].append(float(told[-1].split()[-2]))
                walls[n].append(dt)
    print(f"{a.packets} packets per capture, {a.reps} runs each, pinned to core {a.cpu}")
    print("| classes | packets/s min | median | max | whole run s (median) |")
    print("|---:|---:|---:|---:|---:|")
    for n in counts:
        v = rates[n]
        print(f"| {n:,} | {min(v):,.0f} | {statistics.median(v):,.0f} | {max(v):,.0f} | "
              f"{statistics.median(walls[n]):.2f} |")


if __name__ == "__main__":
    main()
