#!/usr/bin/env python3
"""Raw Ethernet frames onto one interface, paced, for bench/wire-flood.

Runs inside a namespace (ip netns exec NS python3 bench/wire_flood_send.py ...)
and writes frames built here through an AF_PACKET socket, so that the local
stack neither sees nor answers them: a LAN host that says what it likes.

  --kind tftp        COUNT TFTP read requests (UDP to port 69), each from a
                     source address and port pair of its own
  --kind tcp         one TCP segment per --flags (e.g. S, SA, A) on the given
                     ports and sequence numbers, then stops
  --kind ftp227      COUNT "227 Entering Passive Mode (...)" segments on the
                     given connection, each announcing another data port
  --kind get         COUNT one-segment "GET /N HTTP/1.1" requests on the
                     given connection

It prints one line: "sent N frames in S s (R/s)".
"""

import argparse
import array
import ipaddress
import socket
import struct
import sys
import time


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(array.array("H", data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return socket.htons(~s & 0xFFFF)


def ip_header(src, dst, proto, payload_len, ident):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + payload_len, ident & 0xFFFF, 0x4000, 64, proto, 0, src, dst)
    c = csum(h)
    return h[:10] + struct.pack("=H", c) + h[12:]


def l4_csum(src, dst, proto, seg):
    pseudo = struct.pack("!4s4sBBH", src, dst, 0, proto, len(seg))
    return csum(pseudo + seg)


FLAGS = {"F": 0x01, "S": 0x02, "R": 0x04, "P": 0x08, "A": 0x10}


def tcp_frame(eth, src, dst, sport, dport, seq, ack, flags, payload, ident):
    bits = 0
    for ch in flags:
        bits |= FLAGS[ch]
    hdr = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4, bits, 65535, 0, 0)
    seg = hdr + payload
    c = l4_csum(src, dst, 6, seg)
    seg = seg[:16] + struct.pack("=H", c) + seg[18:]
    return eth + ip_header(src, dst, 6, len(seg), ident) + seg


def udp_frame(eth, src, dst, sport, dport, payload, ident):
    seg = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    c = l4_csum(src, dst, 17, seg) or 0xFFFF
    seg = seg[:6] + struct.pack("=H", c) + seg[8:]
    return eth + ip_header(src, dst, 17, len(seg), ident) + seg


def pad(frame):
    return frame + bytes(max(0, 60 - len(frame)))


def mac(text):
    return bytes(int(x, 16) for x in text.split(":"))


def frames(a, eth):
    src = ipaddress.IPv4Address(a.src).packed
    dst = ipaddress.IPv4Address(a.dst).packed
    if a.kind == "tftp":
        # Distinct (address, port) pairs: ports 1024..65023 of one address,
        # then of the next.
        base = int(ipaddress.IPv4Address(a.src))
        for i in range(a.count):
            s = ipaddress.IPv4Address(base + i // 64000).packed
            sport = 1024 + i % 64000
            rrq = b"\0\1" + b"f%d\0octet\0" % i
            yield pad(udp_frame(eth, s, dst, sport, 69, rrq, i))
    elif a.kind == "tcp":
        seq = a.seq
        for f in a.flags.split(","):
            yield pad(tcp_frame(eth, src, dst, a.sport, a.dport, seq, a.ack, f, b"", 0))
            if "S" in f:
                seq += 1
    elif a.kind == "ftp227":
        seq = a.seq
        h = [int(x) for x in a.src.split(".")]
        for i in range(a.count):
            port = 1024 + i % 64000
            text = b"227 Entering Passive Mode (%d,%d,%d,%d,%d,%d)\r\n" % (h[0], h[1], h[2], h[3], port >> 8,
                                                                           port & 0xFF)
            yield pad(tcp_frame(eth, src, dst, a.sport, a.dport, seq, a.ack, "PA", text, i))
            seq += len(text)
    elif a.kind == "get":
        seq = a.seq
        for i in range(a.count):
            text = b"GET /%d HTTP/1.1\r\nHost: h\r\n\r\n" % i
            yield pad(tcp_frame(eth, src, dst, a.sport, a.dport, seq, a.ack, "PA", text, i))
            seq += len(text)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ifname", required=True)
    p.add_argument("--smac", required=True)
    p.add_argument("--dmac", required=True)
    p.add_argument("--src", required=True)
    p.add_argument("--dst", required=True)
    p.add_argument("--kind", choices=["tftp", "tcp", "ftp227", "get"], required=True)
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--pps", type=float, default=100000)
    p.add_argument("--sport", type=int, default=0)
    p.add_argument("--dport", type=int, default=0)
    p.add_argument("--seq", type=int, default=0)
    p.add_argument("--ack", type=int, default=0)
    p.add_argument("--flags", default="S")
    a = p.parse_args()

    eth = mac(a.dmac) + mac(a.smac) + b"\x08\x00"
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    s.bind((a.ifname, 0))
    sent = 0
    t0 = time.monotonic()
    batch = 256
    for f in frames(a, eth):
        while True:
            try:
                s.send(f)
                break
            except (BlockingIOError, OSError) as e:
                if getattr(e, "errno", None) not in (105, 11):  # ENOBUFS, EAGAIN
                    raise
                time.sleep(0.0002)
        sent += 1
        if sent % batch == 0 and a.pps > 0:
            ahead = t0 + sent / a.pps - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
    dt = time.monotonic() - t0
    print("sent %d frames in %.2f s (%.0f/s)" % (sent, dt, sent / dt if dt > 0 else 0.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
