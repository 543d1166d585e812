#!/usr/bin/env python3
"""An ICMP echo every --interval seconds on a fixed schedule, for
bench/wire-flood (run inside the client namespace).  Prints, line-buffered,
"S seq time" for every request and "R seq time_sent time_received" for
every reply (wall clock, seconds), until SIGTERM."""

import os
import select
import signal
import socket
import struct
import sys
import time


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def main():
    dst = sys.argv[1]
    interval = float(sys.argv[2]) if len(sys.argv) > 2 else 0.01
    ident = os.getpid() & 0xFFFF
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    out = sys.stdout
    seq = 0
    t0 = time.monotonic()
    while not stop:
        due = t0 + seq * interval
        now = time.monotonic()
        if now >= due:
            ts = time.time()
            body = struct.pack("!d", ts) + bytes(48)
            hdr = struct.pack("!BBHHH", 8, 0, 0, ident, seq & 0xFFFF)
            pkt = hdr + body
            pkt = pkt[:2] + struct.pack("!H", csum(pkt)) + pkt[4:]
            try:
                s.sendto(pkt, (dst, 0))
                out.write("S %d %.6f\n" % (seq, ts))
            except OSError:
                out.write("E %d %.6f\n" % (seq, ts))
            seq += 1
            out.flush()
            continue
        try:
            r, _, _ = select.select([s], [], [], due - now)
        except InterruptedError:
            continue
        if not r:
            continue
        data = s.recv(2048)
        ihl = (data[0] & 0x0F) * 4
        if len(data) < ihl + 16:
            continue
        typ, _code, _c, rid, rseq = struct.unpack_from("!BBHHH", data, ihl)
        if typ != 0 or rid != ident:
            continue
        sent = struct.unpack_from("!d", data, ihl + 8)[0]
        out.write("R %d %.6f %.6f\n" % (rseq, sent, time.time()))
        out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
