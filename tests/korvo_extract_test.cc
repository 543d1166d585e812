// Header extraction: where the IP header is found in each message layout,
// the accounted length, the role swap, fragments, and packets too short for
// the fields they would carry.
#include <gtest/gtest.h>

#include <sys/dlpi.h>

#include <cstring>
#include <vector>

#include "korvo_shaping_fixture.h"

namespace korvo_test {
namespace {

// Bytes of an IPv4 packet with a 20-byte header and a transport header.
struct Ip {
    uint32_t src = 0x0a000002;  // 10.0.0.2, host order
    uint32_t dst = 0x0a000001;
    uint8_t proto = 6;
    uint16_t sport = 80;
    uint16_t dport = 1025;
    uint16_t ident = 0x1234;
    uint16_t frag = 0;      // flags and offset word
    uint16_t payload = 20;  // bytes after the IP header, transport header included
    uint8_t ihl = 5;        // header length in words
    uint8_t doff = 5;       // TCP data offset in words
    uint32_t seq = 0x01020304;
    uint32_t ack = 0x05060708;
    uint8_t flags = 0x18;

    std::vector<uint8_t> bytes() const {
        const size_t hl = ihl * 4u;
        std::vector<uint8_t> b(hl + payload, 0);
        const uint16_t total = static_cast<uint16_t>(hl + payload);
        b[0] = static_cast<uint8_t>(0x40 | ihl);
        b[1] = 0x28;
        put16(b, 2, total);
        put16(b, 4, ident);
        put16(b, 6, frag);
        b[8] = 64;
        b[9] = proto;
        put32(b, 12, src);
        put32(b, 16, dst);
        if (payload >= 20 && b.size() >= hl + 20) {
            put16(b, hl, sport);
            put16(b, hl + 2, dport);
            put32(b, hl + 4, seq);
            put32(b, hl + 8, ack);
            b[hl + 12] = static_cast<uint8_t>(doff << 4);
            b[hl + 13] = flags;
        }
        return b;
    }
    static void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
        b[at] = static_cast<uint8_t>(v >> 8);
        b[at + 1] = static_cast<uint8_t>(v);
    }
    static void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
        put16(b, at, static_cast<uint16_t>(v >> 16));
        put16(b, at + 2, static_cast<uint16_t>(v));
    }
};

uint16_t net16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    uint16_t out;
    std::memcpy(&out, b, 2);
    return out;
}

class ExtractTest : public ShapingFixture {
protected:
    void SetUp() override {
        ShapingFixture::SetUp();
        mod()->mac_addr_sz = 14;
        mod()->dl_mac_type = DL_ETHER;
    }

    // A block holding bytes at offset lead of a data block of room bytes
    // whose every other byte is 0xab: a read beyond the data shows up as a
    // field that should have stayed 0.
    static mblk_t *block(const std::vector<uint8_t> &bytes, size_t lead = 0, size_t room = 0) {
        if (room < lead + bytes.size() + 64) {
            room = lead + bytes.size() + 64;
        }
        mblk_t *mp = allocb(room, BPRI_HI);
        EXPECT_NE(mp, nullptr);
        std::memset(mp->b_datap->db_base, 0xab, room);
        mp->b_rptr += lead;
        if (!bytes.empty()) {
            std::memcpy(mp->b_rptr, bytes.data(), bytes.size());
        }
        mp->b_wptr = mp->b_rptr + bytes.size();
        return mp;
    }
    static std::vector<uint8_t> mac() { return std::vector<uint8_t>(14, 0xee); }
    static std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    // A DL_UNITDATA_REQ / IND with the packet in one M_DATA block after it.
    static mblk_t *unitdata(t_uscalar_t prim, const std::vector<uint8_t> &pkt) {
        mblk_t *mp = allocb(sizeof(dl_unitdata_req_t), BPRI_HI);
        DB_TYPE(mp) = M_PROTO;
        std::memset(mp->b_wptr, 0, sizeof(dl_unitdata_req_t));
        std::memcpy(mp->b_wptr, &prim, sizeof prim);
        mp->b_wptr += sizeof(dl_unitdata_req_t);
        mp->b_cont = block(pkt);
        return mp;
    }

    pkt_info extract(ifstate *ifs, mblk_t *mp) {
        pkt_info p{};
        cbq_extract_header(ifs, mp, &p);
        return p;
    }
};

TEST_F(ExtractTest, RolesFollowTheDirection) {
    const Ip ip;  // 10.0.0.2:80 -> 10.0.0.1:1025, TCP
    for (bool in : {true, false}) {
        SCOPED_TRACE(in ? "incoming" : "outgoing");
        ifstate *ifs = in ? &mod()->in : &mod()->out;
        mblk_t *mp = in ? block(ip.bytes()) : block(cat(mac(), ip.bytes()));
        const pkt_info p = extract(ifs, mp);
        EXPECT_EQ(p.dir, in ? CBQ_DIR_IN : CBQ_DIR_OUT);
        EXPECT_EQ(p.laddr, net32(in ? 0x0a000001 : 0x0a000002));
        EXPECT_EQ(p.raddr, net32(in ? 0x0a000002 : 0x0a000001));
        EXPECT_EQ(p.lport, net16(in ? 1025 : 80));
        EXPECT_EQ(p.rport, net16(in ? 80 : 1025));
        EXPECT_EQ(p.proto, 6);
        EXPECT_EQ(p.ident, net16(0x1234));
        EXPECT_EQ(p.tcp_seq, net32(0x01020304));
        EXPECT_EQ(p.tcp_ack, net32(0x05060708));
        EXPECT_EQ(p.tcp_flags, 0x18);
        EXPECT_EQ(p.tcp_len, 0u);
        EXPECT_EQ(p.is_ip, 1);
        EXPECT_EQ(p.len, in ? 54u : 60u);  // 54-byte frames; outgoing ones padded
        freemsg(mp);
    }
}

TEST_F(ExtractTest, EthernetMinimumAppliesToOutgoingFramesOnly) {
    Ip ip;
    ip.proto = 17;
    ip.payload = 8;  // 28-byte datagram: a 42-byte frame
    struct Case {
        const char *name;
        bool in;
        uint32_t mac_type;
        uint32_t len;
    } cases[] = {
        {"outgoing ethernet", false, DL_ETHER, 60},
        {"outgoing csma/cd", false, DL_CSMACD, 60},
        {"outgoing other", false, 0x09, 42},
        {"incoming", true, DL_ETHER, 42},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mod()->dl_mac_type = c.mac_type;
        ifstate *ifs = c.in ? &mod()->in : &mod()->out;
        mblk_t *mp = c.in ? block(ip.bytes()) : block(cat(mac(), ip.bytes()));
        EXPECT_EQ(extract(ifs, mp).len, c.len);
        freemsg(mp);
    }
}

// Where the header is found: after the MAC header in the first block, at
// the start of a second block when the first holds the MAC header alone,
// behind a unit-data primitive; a chain is pulled up from the header's block.
TEST_F(ExtractTest, HeaderPlacesAndPullUp) {
    const Ip ip;
    const std::vector<uint8_t> pkt = ip.bytes();
    struct Case {
        const char *name;
        bool in;
        mblk_t *mp;
        uint32_t len;
    } cases[] = {
        {"fast path, one block", false, block(cat(mac(), pkt)), 54 + 6},
        {"fast path, MAC block alone", false, nullptr, 60},
        {"fast path inbound", true, block(pkt), 54},
        {"unitdata req", false, unitdata(DL_UNITDATA_REQ, pkt), 60},
        {"unitdata ind", true, unitdata(DL_UNITDATA_IND, pkt), 54},
        {"chain after the MAC block", false, nullptr, 60},
    };
    cases[1].mp = block(mac());
    cases[1].mp->b_cont = block(pkt);
    cases[5].mp = block(mac());
    cases[5].mp->b_cont = block(std::vector<uint8_t>(pkt.begin(), pkt.begin() + 7));
    cases[5].mp->b_cont->b_cont = block(std::vector<uint8_t>(pkt.begin() + 7, pkt.end()));
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        ifstate *ifs = c.in ? &mod()->in : &mod()->out;
        const pkt_info p = extract(ifs, c.mp);
        ASSERT_NE(p.iph, nullptr);
        EXPECT_EQ(p.data_end - p.iph, 40);
        EXPECT_EQ(std::memcmp(p.iph, pkt.data(), pkt.size()), 0);
        EXPECT_EQ(p.len, c.len);
        EXPECT_EQ(p.proto, 6);
        EXPECT_EQ(p.lport, net16(c.in ? 1025 : 80));
        freemsg(c.mp);
    }
}

TEST_F(ExtractTest, SecondCallChangesNothing) {
    korvo_debug = 0x04;
    const Ip ip;
    mblk_t *mp = block(cat(mac(), ip.bytes()));
    pkt_info p = extract(&mod()->out, mp);
    const pkt_info before = p;
    mblk_t *other = block(cat(mac(), Ip{.src = 1, .dst = 2, .proto = 17}.bytes()));
    cbq_extract_header(&mod()->out, other, &p);
    EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
    EXPECT_TRUE(has_trace("cbq_extract_header : IP header already extracted"));
    freemsg(mp);
    freemsg(other);
}

TEST_F(ExtractTest, FragmentsAndProtocols) {
    struct Case {
        const char *name;
        uint8_t proto;
        uint16_t frag;
        uint16_t payload;
        uint16_t mflag, offset, end;
        bool ports;
        uint32_t tcp_len;
    } cases[] = {
        {"first fragment", 6, 0x2000, 40, 0x2000, 0, 40, true, 20},
        {"later fragment", 6, 0x2003, 40, 0x2000, 24, 64, false, 0},
        {"final fragment", 17, 0x0005, 20, 0, 40, 60, false, 0},
        {"dont-fragment bit only", 17, 0x4000, 28, 0, 0, 28, true, 0},
        {"udp", 17, 0, 20, 0, 0, 20, true, 0},
        {"icmp", 1, 0, 20, 0, 0, 20, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ip ip;
        ip.proto = c.proto;
        ip.frag = c.frag;
        ip.payload = c.payload;
        mblk_t *mp = block(cat(mac(), ip.bytes()));
        pkt_info p{};
        p.tcp_seq = 77;  // untouched unless a first TCP fragment
        cbq_extract_header(&mod()->out, mp, &p);
        EXPECT_EQ(p.mflag, c.mflag);
        EXPECT_EQ(p.offset, c.offset);
        EXPECT_EQ(p.end, c.end);
        EXPECT_EQ(p.lport, c.ports ? net16(80) : 0);
        EXPECT_EQ(p.rport, c.ports ? net16(1025) : 0);
        EXPECT_EQ(p.tcp_seq, c.proto == 6 && c.ports ? net32(0x01020304) : 77u);
        EXPECT_EQ(p.tcp_len, c.tcp_len);
        freemsg(mp);
    }
}

TEST_F(ExtractTest, OddAddressGivesTheSameValues) {
    korvo_debug = 0x04;
    const Ip ip;
    mblk_t *even = block(ip.bytes(), 8);
    mblk_t *odd = block(ip.bytes(), 9);
    const pkt_info a = extract(&mod()->in, even);
    const pkt_info b = extract(&mod()->in, odd);
    EXPECT_TRUE(has_trace("cbq_extract_header : extracting aligned header "));
    EXPECT_TRUE(has_trace("cbq_extract_header : extracting non aligned header "));
    EXPECT_EQ(a.laddr, b.laddr);
    EXPECT_EQ(a.raddr, b.raddr);
    EXPECT_EQ(a.lport, b.lport);
    EXPECT_EQ(a.rport, b.rport);
    EXPECT_EQ(a.ident, b.ident);
    EXPECT_EQ(a.tcp_seq, b.tcp_seq);
    EXPECT_EQ(a.tcp_ack, b.tcp_ack);
    freemsg(even);
    freemsg(odd);
}

// Raw frames of the LAN modes: 14 bytes of MAC header, 17 or 18 with LLC.
TEST_F(ExtractTest, LanModeFrames) {
    const Ip ip;
    struct Case {
        const char *name;
        uint8_t frame_type;
        std::vector<uint8_t> head;
    } cases[] = {
        {"ethernet II", 1, std::vector<uint8_t>(14, 0)},
        {"802.3, U format", 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x30, 0xaa, 0xaa, 0x03}},
        {"802.3, I format", 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x30, 0xaa, 0xaa, 0x00, 0x00}},
    };
    mod()->out.iface_mode = CBQ_IFACE_PAIRED;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mblk_t *mp = block(cat(c.head, ip.bytes()));
        pkt_info p{};
        p.frame_type = c.frame_type;
        p.len = 99;
        cbq_extract_header(&mod()->out, mp, &p);
        ASSERT_NE(p.iph, nullptr);
        EXPECT_EQ(p.iph - mp->b_rptr, static_cast<ptrdiff_t>(c.head.size()));
        EXPECT_EQ(p.lport, net16(80));
        EXPECT_EQ(p.len, 99u);  // the frame check's length stays
        freemsg(mp);
    }
    mod()->out.iface_mode = CBQ_IFACE_NORMAL;
}

// A packet cut short keeps every field it does not hold whole at zero,
// whatever follows its data in the block.
TEST_F(ExtractTest, TruncatedPacketsReadNothingBeyondTheData) {
    Ip ip;
    ip.payload = 20;
    const std::vector<uint8_t> full = ip.bytes();
    // No link header: a first block of exactly its size would be taken for
    // the MAC header alone.
    mod()->mac_addr_sz = 0;
    for (size_t n = 0; n <= full.size(); n++) {
        SCOPED_TRACE(n);
        mblk_t *mp = block(std::vector<uint8_t>(full.begin(), full.begin() + n));
        const pkt_info p = extract(&mod()->in, mp);  // incoming: no MAC header
        EXPECT_EQ(p.ident, n >= 6 ? net16(0x1234) : 0);
        EXPECT_EQ(p.end, n >= 8 ? 40 - 20 : 0);
        EXPECT_EQ(p.proto, n >= 10 ? 6 : 0);
        EXPECT_EQ(p.raddr, n >= 16 ? net32(0x0a000002) : 0u);
        EXPECT_EQ(p.laddr, n >= 20 ? net32(0x0a000001) : 0u);
        EXPECT_EQ(p.rport, n >= 22 ? net16(80) : 0);
        EXPECT_EQ(p.lport, n >= 24 ? net16(1025) : 0);
        EXPECT_EQ(p.tcp_seq, n >= 28 ? net32(0x01020304) : 0u);
        EXPECT_EQ(p.tcp_ack, n >= 32 ? net32(0x05060708) : 0u);
        EXPECT_EQ(p.tcp_flags, n >= 34 ? 0x18 : 0);
        freemsg(mp);
    }

    // Header lengths beyond the data, and a MAC header longer than the block.
    mod()->mac_addr_sz = 14;
    struct Case {
        const char *name;
        uint8_t ihl;
        uint8_t doff;
        bool out;
    } cases[] = {
        {"ihl 15", 15, 5, false}, {"doff 15", 5, 15, false}, {"ihl 1", 1, 5, false}, {"short", 5, 5, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ip bad;
        bad.ihl = 5;
        bad.doff = c.doff;
        std::vector<uint8_t> b = bad.bytes();
        b[0] = static_cast<uint8_t>(0x40 | c.ihl);
        mblk_t *mp = c.out ? block(std::vector<uint8_t>(10, 0x45)) : block(b);
        const pkt_info p = extract(c.out ? &mod()->out : &mod()->in, mp);
        ASSERT_NE(p.iph, nullptr);
        EXPECT_LE(p.iph, p.data_end);
        EXPECT_EQ(p.data_end, mp->b_wptr);
        if (c.ihl == 15) {
            EXPECT_EQ(p.lport, 0);
            EXPECT_EQ(p.tcp_seq, 0u);
        }
        if (c.out) {
            EXPECT_EQ(p.iph, mp->b_wptr);  // 14 bytes of MAC header do not fit in 10
            EXPECT_EQ(p.proto, 0);
        }
        freemsg(mp);
    }
}

}  // namespace
}  // namespace korvo_test
