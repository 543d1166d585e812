"""The control device's framing, for the attack harnesses (bench/wire-flood,
bench/local-attack): a client of the host's Unix socket in plain Python.

Layouts follow lib/korvo_client/protocol.h and korvo_wire.h: a 16-byte
header (magic, version, type, payload length, tag) in the host's byte
order, then the payload.  Only what the harnesses need is here: ioctls
(the filter queries), the daemon's requests, and the raw bytes for hostile
clients.
"""

import socket
import struct

KRF_MAGIC = 0x4B52564F
KRF_VERSION = 1
KRF_IOCTL, KRF_ACK, KRF_NAK, KRF_DATA, KRF_DAEMON, KRF_DAEMON_REPLY = 1, 2, 3, 4, 5, 6
KRF_IOC_NODATA = 1
KRF_MAX_PAYLOAD = 1 << 20

KRF_DOP_HELLO, KRF_DOP_LOAD, KRF_DOP_APPLY, KRF_DOP_STATUS = 1, 2, 3, 4
KRF_DOP_RESET, KRF_DOP_SHOW, KRF_DOP_STATS = 5, 6, 7
KRF_DFL_DRY_RUN, KRF_DFL_JSON = 1, 2

CBQ_GET_NUM_FL = 0x5116
CBQ_LIST_FL = 0x5117

HDR = struct.Struct("=IHHII")
ACK = struct.Struct("=iiII")
FL_ENTRY = struct.Struct("=24sHHIq")  # cbq_fl_entry: name, len, pad, flhandle, time
assert FL_ENTRY.size == 40


def header(ftype, length, tag=0):
    return HDR.pack(KRF_MAGIC, KRF_VERSION, ftype, length, tag)


def daemon_frame(op, flags, text, tag=0):
    body = struct.pack("=II", op, flags) + text
    return header(KRF_DAEMON, len(body), tag) + body


def ioctl_frame(cmd, data, tag=0):
    body = struct.pack("=iI", cmd, 0 if data else KRF_IOC_NODATA) + data
    return header(KRF_IOCTL, len(body), tag) + body


class Closed(Exception):
    pass


class Ctl:
    """One connection: one clone open of the control device."""

    def __init__(self, path, timeout=10.0):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(timeout)
        self.s.connect(path)
        self.tag = 1

    def close(self):
        self.s.close()

    def _recv(self, n):
        out = bytearray()
        while len(out) < n:
            b = self.s.recv(n - len(out))
            if not b:
                raise Closed("the host closed the connection")
            out += b
        return bytes(out)

    def frame(self):
        magic, _ver, ftype, length, tag = HDR.unpack(self._recv(HDR.size))
        if magic != KRF_MAGIC or length > KRF_MAX_PAYLOAD:
            raise Closed("bad frame from the host")
        return ftype, tag, self._recv(length)

    def _answer(self, tag, want):
        while True:
            ftype, t, payload = self.frame()
            if ftype in want and t == tag:
                return ftype, payload

    def ioctl(self, cmd, data=b""):
        """(ok, error, reply bytes); ok False for a NAK (error is the errno)."""
        tag = self.tag
        self.tag += 1
        self.s.sendall(ioctl_frame(cmd, data, tag))
        ftype, payload = self._answer(tag, (KRF_ACK, KRF_NAK))
        error, _rval, count, _pad = ACK.unpack_from(payload)
        return ftype == KRF_ACK, error, payload[ACK.size:ACK.size + count]

    def daemon(self, op, flags=0, text=b""):
        """(status, output, error text) of a daemon request."""
        tag = self.tag
        self.tag += 1
        self.s.sendall(daemon_frame(op, flags, text, tag))
        _ftype, payload = self._answer(tag, (KRF_DAEMON_REPLY,))
        status, out_len = struct.unpack_from("=iI", payload)
        rest = payload[8:]
        return status, rest[:out_len], rest[out_len:]

    def num_filters(self):
        ok, err, r = self.ioctl(CBQ_GET_NUM_FL, struct.pack("=I", 0))
        if not ok or err != 0 or len(r) < 4:
            return None
        return struct.unpack_from("=I", r)[0]

    def filter_names(self, room=4096):
        """Every filter's name, newest first, by the pages of CBQ_LIST_FL."""
        names = []
        start = 0
        while True:
            req = struct.pack("=II", 0, start) + bytes(room * FL_ENTRY.size)
            ok, err, r = self.ioctl(CBQ_LIST_FL, req)
            if not ok or err != 0 or len(r) < 8:
                return None
            count, start = struct.unpack_from("=II", r)
            for k in range(min(count, (len(r) - 8) // FL_ENTRY.size)):
                name, nlen, _p, _h, _t = FL_ENTRY.unpack_from(r, 8 + k * FL_ENTRY.size)
                names.append(name[:min(nlen, 24)].split(b"\0")[0].decode("ascii", "replace"))
            if start == 0 or count == 0:
                return names

