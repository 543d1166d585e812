// IPv4 datagrams for tests: TCP and UDP with valid checksums, Ethernet
// frames around them, and a TCP conversation that keeps its sequence
// numbers.  Addresses and ports are given in host byte order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace korvo_test {

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;

struct Endpoints {
    uint32_t src = 0;
    uint32_t dst = 0;
    uint16_t sport = 0;
    uint16_t dport = 0;
    Endpoints reversed() const { return {dst, src, dport, sport}; }
};

namespace packets_detail {

inline void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}
inline uint32_t sum(uint32_t s, const uint8_t *p, size_t n) {
    for (; n > 1; p += 2, n -= 2) {
        s += static_cast<uint32_t>(p[0] << 8 | p[1]);
    }
    if (n != 0) {
        s += static_cast<uint32_t>(p[0] << 8);
    }
    return s;
}
inline uint16_t fold(uint32_t s) {
    while ((s >> 16) != 0) {
        s = (s & 0xffff) + (s >> 16);
    }
    return static_cast<uint16_t>(~s & 0xffff);
}

// An IPv4 datagram of protocol proto around the transport bytes t (their
// checksum field at ck_off, -1 none, computed over the pseudo header).
inline std::vector<uint8_t> ip_around(const Endpoints &e, uint8_t proto, std::vector<uint8_t> t, int ck_off,
                                      uint8_t tos, uint16_t ident) {
    std::vector<uint8_t> d(20 + t.size());
    uint8_t *p = d.data();
    p[0] = 0x45;
    p[1] = tos;
    put16(p + 2, static_cast<uint32_t>(d.size()));
    put16(p + 4, ident);
    p[8] = 64;
    p[9] = proto;
    put32(p + 12, e.src);
    put32(p + 16, e.dst);
    put16(p + 10, fold(sum(0, p, 20)));
    if (ck_off >= 0) {
        uint8_t pseudo[12];
        put32(pseudo, e.src);
        put32(pseudo + 4, e.dst);
        pseudo[8] = 0;
        pseudo[9] = proto;
        put16(pseudo + 10, static_cast<uint32_t>(t.size()));
        put16(t.data() + ck_off, fold(sum(sum(0, pseudo, sizeof pseudo), t.data(), t.size())));
    }
    std::copy(t.begin(), t.end(), d.begin() + 20);
    return d;
}

}  // namespace packets_detail

// A TCP segment in an IPv4 datagram (20-byte headers, window 65535).
inline std::vector<uint8_t> tcp_datagram(const Endpoints &e, uint8_t flags, uint32_t seq, uint32_t ack,
                                         std::string_view payload = {}, uint8_t tos = 0, uint16_t ident = 1) {
    using namespace packets_detail;
    std::vector<uint8_t> t(20 + payload.size());
    put16(t.data(), e.sport);
    put16(t.data() + 2, e.dport);
    put32(t.data() + 4, seq);
    put32(t.data() + 8, ack);
    t[12] = 5 << 4;
    t[13] = flags;
    put16(t.data() + 14, 65535);
    std::copy(payload.begin(), payload.end(), t.begin() + 20);
    return ip_around(e, 6, std::move(t), 16, tos, ident);
}

// A UDP datagram.
inline std::vector<uint8_t> udp_datagram(const Endpoints &e, std::string_view payload, uint8_t tos = 0,
                                         uint16_t ident = 1) {
    using namespace packets_detail;
    std::vector<uint8_t> u(8 + payload.size());
    put16(u.data(), e.sport);
    put16(u.data() + 2, e.dport);
    put16(u.data() + 4, static_cast<uint32_t>(u.size()));
    std::copy(payload.begin(), payload.end(), u.begin() + 8);
    return ip_around(e, 17, std::move(u), 6, tos, ident);
}

// An Ethernet II frame of type 0x0800 around a datagram.
inline std::vector<uint8_t> ether_frame(const std::vector<uint8_t> &datagram,
                                        const uint8_t (&dst)[6] = {2, 0, 0, 0, 0, 0x10},
                                        const uint8_t (&src)[6] = {2, 0, 0, 0, 0, 0x11}) {
    // Sized once and copied into: GCC 12 at -O2 reports a false
    // array-bounds overflow for inserts of the address arrays.
    std::vector<uint8_t> f(14 + datagram.size());
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, src, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    if (!datagram.empty()) {
        std::memcpy(f.data() + 14, datagram.data(), datagram.size());
    }
    return f;
}

// One TCP connection from a client to a server, with the sequence numbers
// of both ends kept as segments are made.
class TcpConv {
public:
    explicit TcpConv(const Endpoints &client) : c_(client) {}

    const Endpoints &client() const { return c_; }

    // The three segments of the handshake: SYN, SYN+ACK, ACK.
    std::vector<std::vector<uint8_t>> handshake() {
        std::vector<std::vector<uint8_t>> out;
        out.push_back(tcp_datagram(c_, kTcpSyn, cseq_ - 1, 0));
        out.push_back(tcp_datagram(c_.reversed(), kTcpSyn | kTcpAck, sseq_ - 1, cseq_));
        out.push_back(tcp_datagram(c_, kTcpAck, cseq_, sseq_));
        return out;
    }
    // A segment with payload (PSH+ACK), or a pure ACK when it is empty.
    std::vector<uint8_t> from_client(std::string_view payload = {}) {
        auto d = tcp_datagram(c_, payload.empty() ? kTcpAck : kTcpPsh | kTcpAck, cseq_, sseq_, payload);
        cseq_ += static_cast<uint32_t>(payload.size());
        return d;
    }
    std::vector<uint8_t> from_server(std::string_view payload = {}) {
        auto d =
            tcp_datagram(c_.reversed(), payload.empty() ? kTcpAck : kTcpPsh | kTcpAck, sseq_, cseq_, payload);
        sseq_ += static_cast<uint32_t>(payload.size());
        return d;
    }

private:
    Endpoints c_;
    uint32_t cseq_ = 1001;
    uint32_t sseq_ = 5001;
};

}  // namespace korvo_test
