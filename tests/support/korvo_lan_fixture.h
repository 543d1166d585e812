// Fixture for the transparent LAN mode: a box between a router and a LAN
// built of test sink streams, and builders of the frames that pass it.
//
//   router sink -- "krsink0" (cbq_modules, router side, iface_mode 3)
//                      ^  paired both ways by CBQ_SET_IF_INFO  |
//   LAN sink ----- "krlan0"  (cbq_lans, network side, iface_mode 2)
//
// and this host's own streams: the IP interface "krip0" (fast path,
// mac_addr_sz 14) and two ARP streams, whose stream heads show what was
// delivered up.  Frames from the router are sent up from the router sink,
// frames from the LAN from the LAN sink; what each side sends out is kept
// by its sink.
#pragma once

#include <sys/dlpi.h>
#include <sys/stream.h>

#include <platform/sinkdrv.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korvo_config_fixture.h"

namespace korvo_test {

using Mac = std::array<uint8_t, 6>;
using Bytes = std::vector<uint8_t>;

inline constexpr Mac kRouterMac = {0x02, 0x00, 0x00, 0x00, 0x01, 0x01};
inline constexpr Mac kOurMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0xaa};
inline constexpr Mac kStationMac = {0x02, 0x00, 0x00, 0x00, 0x02, 0x33};
inline constexpr Mac kOtherMac = {0x02, 0x00, 0x00, 0x00, 0x02, 0x44};
inline constexpr Mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Host-order IPv4 address from its dotted parts.
constexpr uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}
inline const uint32_t kRouterIp = ip4(10, 1, 0, 1);     // on the LAN's subnet
inline const uint32_t kRouterIp2 = ip4(172, 16, 9, 1);  // its other interface
inline const uint32_t kLocalIp = ip4(10, 1, 0, 2);      // this host
inline const uint32_t kNetmask = ip4(255, 255, 255, 0);
inline const uint32_t kStationIp = ip4(10, 1, 0, 51);
inline const uint32_t kRemoteIp = ip4(192, 0, 2, 7);  // beyond the router

inline void put_be16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void put_be32(Bytes &b, uint32_t v) {
    put_be16(b, static_cast<uint16_t>(v >> 16));
    put_be16(b, static_cast<uint16_t>(v));
}
inline void put_mac(Bytes &b, const Mac &m) {
    b.insert(b.end(), m.begin(), m.end());
}

// An IPv4 datagram of total bytes (at least 28) carrying UDP from port
// 5000 to 6000.
inline Bytes ipv4_udp(uint32_t src, uint32_t dst, uint8_t ttl = 64, size_t total = 60) {
    Bytes b;
    b.push_back(0x45);
    b.push_back(0);
    put_be16(b, static_cast<uint16_t>(total));
    put_be16(b, 0x1234);
    put_be16(b, 0);
    b.push_back(ttl);
    b.push_back(17);
    put_be16(b, 0);
    put_be32(b, src);
    put_be32(b, dst);
    put_be16(b, 5000);
    put_be16(b, 6000);
    put_be16(b, static_cast<uint16_t>(total - 20));
    put_be16(b, 0);
    while (b.size() < total) {
        b.push_back(static_cast<uint8_t>(b.size()));
    }
    return b;
}

// The 28-byte ARP packet for IPv4 over Ethernet (op 1 request, 2 reply).
inline Bytes arp_body(uint16_t op, const Mac &sha, uint32_t spa, const Mac &tha, uint32_t tpa) {
    Bytes b;
    put_be16(b, 1);       // Ethernet
    put_be16(b, 0x0800);  // IPv4
    b.push_back(6);
    b.push_back(4);
    put_be16(b, op);
    put_mac(b, sha);
    put_be32(b, spa);
    put_mac(b, tha);
    put_be32(b, tpa);
    return b;
}

// An Ethernet II frame.
inline Bytes ether(const Mac &dst, const Mac &src, uint16_t type, const Bytes &payload) {
    Bytes b;
    put_mac(b, dst);
    put_mac(b, src);
    put_be16(b, type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
// An IEEE 802.3 frame with a U-format LLC header (dsap, ssap = dsap, 0x03);
// the length field counts LLC and payload unless given.
inline Bytes ieee(const Mac &dst, const Mac &src, uint8_t dsap, const Bytes &payload, int length = -1) {
    Bytes b;
    put_mac(b, dst);
    put_mac(b, src);
    put_be16(b, static_cast<uint16_t>(length >= 0 ? length : static_cast<int>(payload.size()) + 3));
    b.push_back(dsap);
    b.push_back(dsap);
    b.push_back(0x03);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
inline Bytes ip_frame(const Mac &dst, const Mac &src, uint32_t ipsrc, uint32_t ipdst, uint8_t ttl = 64) {
    return ether(dst, src, 0x0800, ipv4_udp(ipsrc, ipdst, ttl));
}
inline Bytes arp_frame(const Mac &dst, const Mac &src, uint16_t op, const Mac &sha, uint32_t spa,
                       uint32_t tpa) {
    return ether(dst, src, 0x0806, arp_body(op, sha, spa, op == 1 ? Mac{} : dst, tpa));
}

// A message of the frame's bytes in blocks cut at the given offsets, each
// block's data ending at the end of its data block, so that a read beyond
// the data runs off the allocation.
inline mblk_t *frame_msg(const Bytes &f, std::initializer_list<size_t> cuts = {}) {
    std::vector<size_t> at(cuts);
    at.push_back(f.size());
    mblk_t *head = nullptr, *tail = nullptr;
    size_t from = 0;
    for (size_t to : at) {
        to = std::min(std::max(to, from), f.size());
        const size_t n = to - from;
        mblk_t *b = allocb(n + 4096, BPRI_HI);
        if (b == nullptr) {
            break;
        }
        b->b_wptr = b->b_datap->db_lim;
        b->b_rptr = b->b_wptr - n;
        if (n != 0) {
            std::memcpy(b->b_rptr, f.data() + from, n);
        }
        if (head == nullptr) {
            head = b;
        } else {
            tail->b_cont = b;
        }
        tail = b;
        from = to;
    }
    return head;
}

// The bytes of a message, all blocks.
inline Bytes bytes_of(const mblk_t *mp) {
    Bytes out;
    for (const mblk_t *b = mp; b != nullptr; b = b->b_cont) {
        out.insert(out.end(), b->b_rptr, b->b_wptr);
    }
    return out;
}

struct LanParams {
    int32_t iptrans_mode = 1;  // 1 PROMISC, 2 NON_PROMISC
    uint32_t mcast_mode = 3;
    int32_t nonip_mode = 2;
    bool router_mac_known = false;  // configured, else learnt
    bool router_addrs = true;       // the router's two addresses configured, else none
};

class LanFixture : public ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        router_ = stream_;
        rtr_ = mod_;
        lan_ = open_module_stream();
        ASSERT_NE(lan_, nullptr);
        lm_ = module_of(*lan_);
        attach_by_list(lm_, CBQ_OBJ_LAN_MODULE, "krlan0");
        ip_ = open_module_stream();
        ASSERT_NE(ip_, nullptr);
        ipm_ = module_of(*ip_);
        attach_by_list(ipm_, CBQ_OBJ_MODULE, "krip0");
        ipm_->mac_addr_sz = 14;
        for (kr::Stream *&a : arp_) {
            a = open_module_stream();
            ASSERT_NE(a, nullptr);
            attach_by_list(module_of(*a), CBQ_OBJ_ARP_MODULE, "krip0");
        }
    }

    // One CBQ_SET_IF_INFO record for ifh.
    cbq_if_info_req info_rec(uint32_t ifh, int32_t mode, const std::string &peer, const LanParams &p) const {
        cbq_if_info_req r{};
        r.ifhandle = ifh;
        r.iface_mode = mode;
        r.iptrans_mode = p.iptrans_mode;
        if (p.router_addrs) {
            r.router_addr[0] = be32(kRouterIp);
            r.router_addr[1] = be32(kRouterIp2);
        }
        if (p.router_mac_known) {
            std::memcpy(r.router_mac, kRouterMac.data(), 6);
        }
        r.peer_dev = counted_name(peer);
        r.mcast_mode = p.mcast_mode;
        r.nonip_mode = p.nonip_mode;
        std::memcpy(r.our_mac, kOurMac.data(), 6);
        r.local_addr = be32(kLocalIp);
        r.local_netmask = be32(kNetmask);
        return r;
    }
    // Pairs the router interface and the LAN-side stream, both directions
    // each, with the same parameters.
    void pair(const LanParams &p = {}) {
        for (ifstate *s : {&lm_->in, &lm_->out}) {
            ASSERT_EQ(cmd(CBQ_SET_IF_INFO, record(info_rec(s->ifhandle, CBQ_LAN_MODE, "krsink0", p))).error,
                      0);
        }
        for (ifstate *s : {&rtr_->in, &rtr_->out}) {
            ASSERT_EQ(
                cmd(CBQ_SET_IF_INFO, record(info_rec(s->ifhandle, CBQ_IFACE_PAIRED, "krlan0", p))).error, 0);
        }
    }
    // A root class and a default class, far above any rate the tests
    // offer, on a router-side direction, shaping: frames that go to the
    // shaper leave at once and count in the root.
    void shape(ifstate *s) {
        const uint32_t h = s->ifhandle;
        ASSERT_EQ(cmd(CBQ_ENTER_CONFIG, record(h)).error, 0);
        ASSERT_EQ(new_class(add_class_rec(h, "root", CBQ_HDL_NONE, CBQ_HDL_NONE, 100000000, 100000000, 0)),
                  CBQ_HDL_ROOT);
        cbq_add_class_req d = add_class_rec(h, "other", CBQ_HDL_ROOT, CBQ_HDL_NONE, 100000000, 100000000, 1);
        d.isdefault = 1;
        ASSERT_NE(new_class(d), 0u);
        ASSERT_EQ(cmd(CBQ_SET_IF_STATUS, record(cbq_if_status_req{h, 3})).error, 0);
        ASSERT_EQ(cmd(CBQ_LEAVE_CONFIG, record(h)).error, 0);
    }
    // Packets the shaper released on a direction so far.
    static uint32_t shaped(const ifstate *s) {
        return s->ifd.root_class != nullptr ? s->ifd.root_class->npackets : 0;
    }

    // A frame received from the router or the LAN, and 20 ms for the
    // scheduler to release what it queued.
    void from_router(const Bytes &f) { from_router(frame_msg(f)); }
    void from_router(mblk_t *mp) {
        kr::sink_of(*router_)->send_up(mp);
        settle();
    }
    void from_lan(const Bytes &f) { from_lan(frame_msg(f)); }
    void from_lan(mblk_t *mp) {
        kr::sink_of(*lan_)->send_up(mp);
        settle();
    }
    void settle() {
        run();
        engine().advance(20'000'000);
    }
    // The frames a side's driver was given, taken.
    static std::vector<Bytes> sent(kr::Stream &s) {
        std::vector<Bytes> out;
        for (mblk_t *mp : kr::sink_of(s)->take()) {
            out.push_back(bytes_of(mp));
            freemsg(mp);
        }
        return out;
    }
    std::vector<Bytes> to_lan() { return sent(*lan_); }
    std::vector<Bytes> to_router() { return sent(*router_); }
    // What reached a local stream's head, taken.
    static std::vector<kr::HeadMessage> up(kr::Stream &s) {
        std::vector<kr::HeadMessage> out;
        while (std::optional<kr::HeadMessage> m = s.read()) {
            out.push_back(std::move(*m));
        }
        return out;
    }
    // A frame from the router that speaks for its own address, so that its
    // MAC is learnt; it reaches the LAN and is taken there.
    void learn_router() {
        from_router(ip_frame(kStationMac, kRouterMac, kRouterIp, kStationIp));
        (void)to_lan();
    }

    kr::Stream *router_ = nullptr;
    cbq_module *rtr_ = nullptr;
    kr::Stream *lan_ = nullptr;
    cbq_module *lm_ = nullptr;
    kr::Stream *ip_ = nullptr;
    cbq_module *ipm_ = nullptr;
    kr::Stream *arp_[2] = {};
};

}  // namespace korvo_test
