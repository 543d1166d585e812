#!/usr/bin/env python3
"""Writes a pcap capture with known offered loads per class, for korvo-replay.

Three flows from 10.0.0.1 to 10.0.1.2, each at a constant spacing, so that
their offered rates are exact (rates count frame bits: IP datagram plus the
14-byte Ethernet header):

  voice  UDP to port 5004, constant (default 2 Mbit/s, 200-byte datagrams)
  web    TCP to port 80, in bursts: on for --web-on seconds at --web-rate,
         then off for --web-off seconds (default 8 Mbit/s, 1 s on, 1 s off)
  bulk   TCP to port 20, more than the link carries (default 12 Mbit/s)

A rate of 0 leaves a flow out.  Only the standard library is used; the
output is the same for the same arguments.
"""

import argparse
import array
import heapq
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    words = array.array("H", data)
    if sys.byteorder == "little":
        words.byteswap()
    s = sum(words)
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


class Flow:
    def __init__(self, name, proto, sport, dport, size, rate, on=None, off=None):
        self.name, self.proto, self.sport, self.dport = name, proto, sport, dport
        self.size, self.rate, self.on, self.off = size, rate, on, off
        self.gap = (size + 14) * 8 / rate if rate > 0 else None
        self.seq = 1000

    def times(self, duration):
        """Send times in seconds from 0, before duration."""
        if self.gap is None:
            return
        k = 0
        if self.on is None:
            while True:
                t = k * self.gap
                if t >= duration:
                    return
                yield t
                k += 1
        period = self.on + self.off
        burst = 0
        while burst * period < duration:
            k = 0
            while True:
                off = k * self.gap
                t = burst * period + off
                if off >= self.on or t >= duration:
                    break
                yield t
                k += 1
            burst += 1


def ip_packet(flow, ident, src, dst):
    if flow.proto == 17:
        payload = bytes((i * 7) & 0xFF for i in range(flow.size - 28))
        l4 = struct.pack("!HHHH", flow.sport, flow.dport, 8 + len(payload), 0) + payload
    else:
        payload = bytes((i * 13) & 0xFF for i in range(flow.size - 40))
        hdr = struct.pack("!HHIIBBHHH", flow.sport, flow.dport, flow.seq, 1, 5 << 4, 0x18, 65535, 0, 0)
        flow.seq = (flow.seq + len(payload)) & 0xFFFFFFFF
        pseudo = src + dst + struct.pack("!BBH", 0, 6, len(hdr) + len(payload))
        ck = checksum(pseudo + hdr + payload)
        l4 = hdr[:16] + struct.pack("!H", ck) + hdr[18:] + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), ident & 0xFFFF, 0, 64, flow.proto, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return ip + l4


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="the capture file to write")
    ap.add_argument("--duration", type=float, default=10.0, help="seconds of traffic (10)")
    ap.add_argument("--voice-rate", type=float, default=2e6, help="bit/s (2e6)")
    ap.add_argument("--voice-size", type=int, default=200, help="IP bytes (200)")
    ap.add_argument("--web-rate", type=float, default=8e6, help="bit/s while a burst lasts (8e6)")
    ap.add_argument("--web-on", type=float, default=1.0, help="seconds of a burst (1)")
    ap.add_argument("--web-off", type=float, default=1.0, help="seconds between bursts (1)")
    ap.add_argument("--bulk-rate", type=float, default=12e6, help="bit/s (12e6)")
    ap.add_argument("--size", type=int, default=1500, help="IP bytes of web and bulk packets (1500)")
    ap.add_argument("--linktype", choices=["ethernet", "raw"], default="ethernet")
    ap.add_argument("--nanosecond", action="store_true", help="nanosecond time stamps")
    ap.add_argument("--big-endian", action="store_true", help="write the file big-endian")
    ap.add_argument("--start", type=int, default=1700000000, help="time stamp of the first packet, s")
    a = ap.parse_args()

    flows = [
        Flow("voice", 17, 40000, 5004, a.voice_size, a.voice_rate),
        Flow("web", 6, 50080, 80, a.size, a.web_rate, a.web_on, a.web_off),
        Flow("bulk", 6, 50020, 20, a.size, a.bulk_rate),
    ]
    src, dst = bytes([10, 0, 0, 1]), bytes([10, 0, 1, 2])
    eth = bytes([2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 8, 0])
    e = ">" if a.big_endian else "<"
    sub = 10**9 if a.nanosecond else 10**6
    magic = 0xA1B23C4D if a.nanosecond else 0xA1B2C3D4
    link = 1 if a.linktype == "ethernet" else 101
    def tagged(i, f):
        return ((t, i) for t in f.times(a.duration))

    events = heapq.merge(*[tagged(i, f) for i, f in enumerate(flows)])
    ident = 0
    with open(a.out, "wb") as out:
        out.write(struct.pack(e + "IHHiIII", magic, 2, 4, 0, 0, 65535, link))
        for t, i in events:
            pkt = ip_packet(flows[i], ident, src, dst)
            ident += 1
            if link == 1:
                pkt = eth + pkt
            ticks = round(t * sub)
            sec, frac = a.start + ticks // sub, ticks % sub
            out.write(struct.pack(e + "IIII", sec, frac, len(pkt), len(pkt)))
            out.write(pkt)


if __name__ == "__main__":
    main()
