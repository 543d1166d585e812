// The "ip" and "arp" modules over simeth: plumbing, the packets ip builds,
// constant-rate and greedy sources against the line, back-enabling, and
// delivery to an ip module on a peer unit.
#include <gtest/gtest.h>

#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/ipmod.h>
#include <platform/kmem_stats.h>
#include <platform/simeth.h>
#include <platform/stream_head.h>

#include <sys/conf.h>
#include <sys/dlpi.h>
#include <sys/stream.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using kr::MacAddr;

constexpr MacAddr kMac0 = {0x02, 0, 0, 0, 0, 0x20};
constexpr MacAddr kMac1 = {0x02, 0, 0, 0, 0, 0x21};
const uint32_t kSrc = kr::ipv4(10, 0, 0, 1);
const uint32_t kDst = kr::ipv4(10, 0, 1, 2);

// ---------------------------------------------- probe module between ip
// and the driver: records what passes; can refuse the fast-path ioctl.

struct Seen {
    bool up;
    uchar_t type;
    uint32_t code;  // DLPI primitive or ioctl command
    std::vector<size_t> blocks;
};
std::vector<Seen> g_seen;
bool g_refuse_hdr_info = false;

int probe_put(queue_t *q, mblk_t *mp) {
    Seen s{(q->q_flag & QREADR) != 0, DB_TYPE(mp), 0, {}};
    const bool ioc = s.type == M_IOCTL || s.type == M_IOCACK || s.type == M_IOCNAK;
    if (ioc && MBLKL(mp) >= sizeof(iocblk)) {
        s.code = static_cast<uint32_t>(reinterpret_cast<const iocblk *>(mp->b_rptr)->ioc_cmd);
    } else if ((s.type == M_PROTO || s.type == M_PCPROTO) && MBLKL(mp) >= 4) {
        std::memcpy(&s.code, mp->b_rptr, 4);
    }
    for (const mblk_t *b = mp; b != nullptr; b = b->b_cont) {
        s.blocks.push_back(MBLKL(b));
    }
    g_seen.push_back(s);
    if (g_refuse_hdr_info && s.type == M_IOCTL && s.code == (uint32_t)DL_IOC_HDR_INFO) {
        auto *io = reinterpret_cast<iocblk *>(mp->b_rptr);
        DB_TYPE(mp) = M_IOCNAK;
        io->ioc_error = EINVAL;
        io->ioc_count = 0;
        qreply(q, mp);
        return 0;
    }
    putnext(q, mp);
    return 0;
}
int probe_open(queue_t *q, dev_t *, int, int, cred_t *) {
    qprocson(q);
    return 0;
}
int probe_close(queue_t *q, int, cred_t *) {
    qprocsoff(q);
    return 0;
}
struct module_info probe_minfo = {0x7002, "netprobe", 0, INFPSZ, 65536, 1024};
struct qinit probe_rinit = {probe_put, nullptr, probe_open, probe_close, nullptr, &probe_minfo, nullptr};
struct qinit probe_winit = {probe_put, nullptr, nullptr, nullptr, nullptr, &probe_minfo, nullptr};
struct streamtab probe_info = {&probe_rinit, &probe_winit, nullptr, nullptr};

// ---------------------------------------------------------- byte helpers

uint16_t be16(const std::vector<uint8_t> &f, size_t at) {
    return static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
}
uint32_t be32(const std::vector<uint8_t> &f, size_t at) {
    return static_cast<uint32_t>(be16(f, at)) << 16 | be16(f, at + 2);
}

// One's complement sum over [at, at + n), folded; 0xffff over data that
// carries a valid checksum.
uint16_t ones_sum(const std::vector<uint8_t> &f, size_t at, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) {
        sum += be16(f, at + i);
    }
    if (n % 2 != 0) {
        sum += static_cast<uint32_t>(f[at + n - 1]) << 8;
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
}

std::vector<uint8_t> eth_header(const MacAddr &dst, const MacAddr &src, uint16_t type) {
    std::vector<uint8_t> h(dst.begin(), dst.end());
    h.insert(h.end(), src.begin(), src.end());
    h.push_back(static_cast<uint8_t>(type >> 8));
    h.push_back(static_cast<uint8_t>(type));
    return h;
}

// ------------------------------------------------------------- fixture

class IpModTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = std::make_unique<kr::SimEngine>();
        g_seen.clear();
        g_refuse_hdr_info = false;
        ASSERT_EQ(kr::simeth_install(), 0);
        ASSERT_EQ(kr::ipmod_install(), 0);
        ASSERT_EQ(kr::register_module("netprobe", &probe_info, D_MP | D_MTQPAIR), 0);
        kr::SimethUnitConfig c;
        c.mac = kMac0;
        ASSERT_EQ(kr::simeth_add_unit(0, c), 0);
        c.mac = kMac1;
        ASSERT_EQ(kr::simeth_add_unit(1, c), 0);
    }

    void TearDown() override {
        streams_.clear();  // closes with sources and timers still active
        engine_->run_until_idle();
        for (uint32_t ppa : kr::simeth_units()) {
            EXPECT_EQ(kr::simeth_remove_unit(ppa), 0);
        }
        EXPECT_EQ(kr::unregister_module("netprobe"), 0);
        EXPECT_EQ(kr::ipmod_uninstall(), 0);
        EXPECT_EQ(kr::simeth_uninstall(), 0);
        engine_.reset();
        const kr::KmemStats k = kr::kmem_stats();
        EXPECT_EQ(k.bytes, 0u);
        EXPECT_EQ(k.mblks, 0u);
        EXPECT_EQ(k.dblks, 0u);
    }

    void run() { engine_->run_until_idle(); }
    void advance(hrtime_t ns) { engine_->advance(ns); }

    // A simeth stream with the given modules pushed, first one lowest.
    kr::Stream &stack(std::initializer_list<const char *> modules) {
        int err = 0;
        auto s = kr::Stream::open_node("simeth", cred_t{0, 0, 0}, &err);
        EXPECT_NE(s, nullptr) << "open error " << err;
        for (const char *m : modules) {
            EXPECT_EQ(s->push(m), 0) << m;
        }
        streams_.push_back(std::move(s));
        return *streams_.back();
    }

    // An ip stream on unit ppa, plumbed.
    kr::Stream &ip_on(uint32_t ppa, const kr::IpPlumbOptions &opt = {}) {
        kr::Stream &s = stack({"ip"});
        EXPECT_EQ(kr::ip_plumb(s, ppa, opt), 0);
        run();
        EXPECT_TRUE(kr::ip_plumb_status(s)->done());
        return s;
    }

    static queue_t *driver_wq(kr::Stream &s) {
        queue_t *q = s.top_wq();
        while (q->q_next != nullptr) {
            q = q->q_next;
        }
        return q;
    }

    static kr::IpFlowConfig udp_flow(uint32_t size, uint64_t rate) {
        kr::IpFlowConfig f;
        f.tuple = {kSrc, kDst, kr::kIpProtoUdp, 5000, 6000};
        f.size = size;
        f.rate_bps = rate;
        return f;
    }

    std::unique_ptr<kr::SimEngine> engine_;
    std::vector<std::unique_ptr<kr::Stream>> streams_;
};

// What passes below ip while it plumbs, in order.
std::vector<std::pair<bool, uint32_t>> sequence() {
    std::vector<std::pair<bool, uint32_t>> v;
    for (const Seen &s : g_seen) {
        v.emplace_back(s.up, s.code);
    }
    return v;
}

// ---------------------------------------------------------------- tests

TEST_F(IpModTest, IpPlumbsAndLearnsTheFastPathHeader) {
    kr::Stream &s = stack({"netprobe", "ip"});
    EXPECT_EQ(kr::ip_plumb_status(s)->step, kr::PlumbStep::idle);
    ASSERT_EQ(kr::ip_plumb(s, 0), 0);
    run();

    const std::vector<std::pair<bool, uint32_t>> want = {
        {false, DL_ATTACH_REQ}, {true, DL_OK_ACK},   {false, DL_INFO_REQ},     {true, DL_INFO_ACK},
        {false, DL_BIND_REQ},   {true, DL_BIND_ACK}, {false, DL_IOC_HDR_INFO}, {true, DL_IOC_HDR_INFO},
    };
    EXPECT_EQ(sequence(), want);
    ASSERT_EQ(g_seen.size(), want.size());
    EXPECT_EQ(g_seen[7].type, M_IOCACK);
    ASSERT_EQ(g_seen[7].blocks.size(), 3u);
    EXPECT_EQ(g_seen[7].blocks[2], 14u);

    const kr::PlumbStatus st = *kr::ip_plumb_status(s);
    EXPECT_TRUE(st.done());
    EXPECT_EQ(st.ppa, 0u);
    EXPECT_EQ(st.sap, 0x800u);
    EXPECT_EQ(st.mac_type, (uint32_t)DL_ETHER);
    EXPECT_EQ(st.max_sdu, 1500u);
    EXPECT_EQ(st.addr_length, 8u);
    EXPECT_EQ(st.sap_length, -2);
    EXPECT_EQ(st.provider_style, (uint32_t)DL_STYLE2);
    EXPECT_EQ(st.local_mac, kMac0);
    EXPECT_EQ(st.mac_hdr, eth_header(kr::kEtherBroadcast, kMac0, 0x800));
    EXPECT_EQ(st.mac_hdr_len(), 14u);
    EXPECT_FALSE(s.read().has_value());  // no acknowledgement reached the head
    EXPECT_EQ(kr::ip_plumb(s, 0), EBUSY);
}

TEST_F(IpModTest, ArpPlumbsWithoutFastPath) {
    kr::Stream &s = stack({"netprobe", "arp"});
    ASSERT_EQ(kr::arp_plumb(s, 1), 0);
    run();
    const std::vector<std::pair<bool, uint32_t>> want = {
        {false, DL_ATTACH_REQ}, {true, DL_OK_ACK},    {false, DL_INFO_REQ},
        {true, DL_INFO_ACK},    {false, DL_BIND_REQ}, {true, DL_BIND_ACK},
    };
    EXPECT_EQ(sequence(), want);
    const kr::PlumbStatus st = *kr::arp_plumb_status(s);
    EXPECT_TRUE(st.done());
    EXPECT_EQ(st.sap, 0x806u);
    EXPECT_EQ(st.local_mac, kMac1);
    EXPECT_EQ(st.mac_hdr_len(), 0u);
    EXPECT_FALSE(s.read().has_value());

    // It counts what arrives for ARP.
    std::vector<uint8_t> frame = eth_header(kr::kEtherBroadcast, kMac0, 0x806);
    frame.resize(14 + 28, 0);
    EXPECT_EQ(kr::simeth_inject(1, frame), 1);
    run();
    EXPECT_EQ(kr::arp_rx_counts(s)->packets, 1u);
    EXPECT_EQ(kr::arp_rx_counts(s)->bytes, 28u);
    EXPECT_FALSE(s.read().has_value());
}

TEST_F(IpModTest, PlumbFailures) {
    kr::Stream &bad = stack({"ip"});
    ASSERT_EQ(kr::ip_plumb(bad, 7), 0);
    kr::Stream &badarp = stack({"arp"});
    ASSERT_EQ(kr::arp_plumb(badarp, 9), 0);
    run();
    for (kr::PlumbStatus st : {*kr::ip_plumb_status(bad), *kr::arp_plumb_status(badarp)}) {
        EXPECT_TRUE(st.failed());
        EXPECT_EQ(st.error_primitive, (uint32_t)DL_ATTACH_REQ);
        EXPECT_EQ(st.dl_errno, (uint32_t)DL_BADPPA);
    }
    EXPECT_FALSE(bad.read().has_value());

    kr::Stream &bare = stack({});
    EXPECT_EQ(kr::ip_plumb(bare, 0), ENXIO);
    EXPECT_EQ(kr::arp_plumb(bare, 0), ENXIO);
    EXPECT_FALSE(kr::ip_plumb_status(bare).has_value());
    EXPECT_EQ(kr::ip_add_flow(bare, udp_flow(100, 1000)), -ENXIO);
}

// Without a fast path (refused below, or not asked for) ip sends
// DL_UNITDATA_REQ to its next hop; the frames on the line are the same.
TEST_F(IpModTest, UnitdataWhenNoFastPath) {
    struct Case {
        const char *name;
        bool refuse;
        bool ask;
    } cases[] = {{"refused", true, true}, {"not asked", false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_refuse_hdr_info = c.refuse;
        g_seen.clear();
        ASSERT_EQ(kr::simeth_set_sink(0, 1), 0);
        kr::Stream &s = stack({"netprobe", "ip"});
        kr::IpPlumbOptions opt;
        opt.dst_mac = kMac1;
        opt.hdr_info = c.ask;
        ASSERT_EQ(kr::ip_plumb(s, 0, opt), 0);
        run();
        const kr::PlumbStatus st = *kr::ip_plumb_status(s);
        EXPECT_TRUE(st.done());
        EXPECT_EQ(st.mac_hdr_len(), 0u);
        EXPECT_EQ(st.hdr_info_error, c.refuse ? EINVAL : 0);
        kr::IpFlowConfig f = udp_flow(100, 1'000'000);
        f.max_packets = 1;
        ASSERT_GT(kr::ip_add_flow(s, f), 0);
        run();
        advance(1'000'000);
        const kr::SimethSinkStats k = *kr::simeth_sink_stats(0);
        ASSERT_EQ(k.packets, 1u);
        const std::vector<uint8_t> &fr = k.frames[0].bytes;
        EXPECT_EQ(std::vector<uint8_t>(fr.begin(), fr.begin() + 14), eth_header(kMac1, kMac0, 0x800));
        EXPECT_EQ(fr.size(), 114u);
        EXPECT_EQ(g_seen.back().up, false);
        EXPECT_EQ(g_seen.back().code, (uint32_t)DL_UNITDATA_REQ);
        streams_.clear();
        run();
    }
}

// A flow with a next hop of its own addresses its frames to it, by the
// fast path and by unit data alike; the others keep the stream's.
TEST_F(IpModTest, FlowNextHop) {
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast path" : "unit data");
        ASSERT_EQ(kr::simeth_set_sink(0, 4), 0);
        kr::IpPlumbOptions opt;
        opt.dst_mac = kMac1;
        opt.hdr_info = fast;
        kr::Stream &s = ip_on(0, opt);
        const kr::MacAddr hop = {0x02, 0, 0, 0, 0, 0x77};
        kr::IpFlowConfig f = udp_flow(100, 1'000'000);
        f.max_packets = 1;
        ASSERT_GT(kr::ip_add_flow(s, f), 0);
        f.next_hop = hop;
        ASSERT_GT(kr::ip_add_flow(s, f), 0);
        run();
        advance(10'000'000);
        const kr::SimethSinkStats k = *kr::simeth_sink_stats(0);
        ASSERT_EQ(k.frames.size(), 2u);
        EXPECT_EQ(std::vector<uint8_t>(k.frames[0].bytes.begin(), k.frames[0].bytes.begin() + 14),
                  eth_header(kMac1, kMac0, 0x800));
        EXPECT_EQ(std::vector<uint8_t>(k.frames[1].bytes.begin(), k.frames[1].bytes.begin() + 14),
                  eth_header(hop, kMac0, 0x800));
        streams_.clear();
        run();
    }
}

// The IPv4, UDP, TCP and ICMP headers ip builds, with the MAC header in the
// first block or in a block of its own.
TEST_F(IpModTest, PacketFormats) {
    struct Case {
        const char *name;
        uint8_t proto;
        bool separate;
    } cases[] = {
        {"udp", kr::kIpProtoUdp, false},
        {"tcp", kr::kIpProtoTcp, true},
        {"icmp", kr::kIpProtoIcmp, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kr::simeth_set_sink(0, 3), 0);
        g_seen.clear();
        kr::Stream &s = stack({"netprobe", "ip"});
        kr::IpPlumbOptions opt;
        opt.dst_mac = kMac1;
        opt.separate_mac_block = c.separate;
        ASSERT_EQ(kr::ip_plumb(s, 0, opt), 0);
        run();
        kr::IpFlowConfig f = udp_flow(301, 1'000'000);
        f.tuple.proto = c.proto;
        f.tos = 0x28;
        f.max_packets = 3;
        const int id = kr::ip_add_flow(s, f);
        ASSERT_GT(id, 0);
        run();
        advance(20'000'000);
        EXPECT_TRUE(kr::ip_flow_stats(s, id)->finished);
        EXPECT_EQ(kr::ip_flow_stats(s, id)->packets, 3u);
        EXPECT_EQ(g_seen.back().type, M_DATA);
        const std::vector<size_t> blocks =
            c.separate ? std::vector<size_t>{14, 301} : std::vector<size_t>{315};
        EXPECT_EQ(g_seen.back().blocks, blocks);

        const kr::SimethSinkStats k = *kr::simeth_sink_stats(0);
        ASSERT_EQ(k.frames.size(), 3u);
        for (size_t i = 0; i < 3; i++) {
            const std::vector<uint8_t> &fr = k.frames[i].bytes;
            ASSERT_EQ(fr.size(), 14u + 301);
            EXPECT_EQ(std::vector<uint8_t>(fr.begin(), fr.begin() + 14), eth_header(kMac1, kMac0, 0x800));
            const size_t ip = 14;
            EXPECT_EQ(fr[ip], 0x45);
            EXPECT_EQ(fr[ip + 1], 0x28);
            EXPECT_EQ(be16(fr, ip + 2), 301u);
            EXPECT_EQ(be16(fr, ip + 4), be16(k.frames[0].bytes, ip + 4) + i);  // identifier
            EXPECT_EQ(be16(fr, ip + 6), 0u);                                   // DF clear, no fragment
            EXPECT_EQ(fr[ip + 8], 64);
            EXPECT_EQ(fr[ip + 9], c.proto);
            EXPECT_EQ(ones_sum(fr, ip, 20), 0xffff);
            EXPECT_EQ(be32(fr, ip + 12), kSrc);
            EXPECT_EQ(be32(fr, ip + 16), kDst);
            const size_t t = ip + 20;
            switch (c.proto) {
                case kr::kIpProtoUdp:
                    EXPECT_EQ(be16(fr, t), 5000u);
                    EXPECT_EQ(be16(fr, t + 2), 6000u);
                    EXPECT_EQ(be16(fr, t + 4), 281u);
                    EXPECT_EQ(be16(fr, t + 6), 0u);
                    break;
                case kr::kIpProtoTcp: {
                    EXPECT_EQ(be16(fr, t), 5000u);
                    EXPECT_EQ(be16(fr, t + 2), 6000u);
                    EXPECT_EQ(be32(fr, t + 4), 1 + i * 261);  // grows by the payload
                    EXPECT_EQ(fr[t + 12] >> 4, 5);
                    EXPECT_EQ(fr[t + 13], 0x18);
                    const uint32_t pseudo = ones_sum(fr, ip + 12, 8) + 6 + 281;
                    EXPECT_EQ(ones_sum(fr, t, 281, pseudo), 0xffff);
                    break;
                }
                case kr::kIpProtoIcmp:
                    EXPECT_EQ(fr[t], 8);
                    EXPECT_EQ(be16(fr, t + 4), 5000u);
                    EXPECT_EQ(be16(fr, t + 6), i);
                    EXPECT_EQ(ones_sum(fr, t, 281), 0xffff);
                    break;
            }
        }
        streams_.clear();
        run();
    }
}

TEST_F(IpModTest, FlowSpecChecks) {
    kr::Stream &s = ip_on(0);
    kr::IpFlowConfig f = udp_flow(27, 1000);  // below IP + UDP headers
    EXPECT_EQ(kr::ip_add_flow(s, f), -EINVAL);
    f = udp_flow(40, 0);  // constant rate without a rate
    EXPECT_EQ(kr::ip_add_flow(s, f), -EINVAL);
    f = udp_flow(70000, 1000);
    EXPECT_EQ(kr::ip_add_flow(s, f), -EINVAL);
    f = udp_flow(28, 1000);
    f.start = 10;
    f.stop = 5;
    EXPECT_EQ(kr::ip_add_flow(s, f), -EINVAL);
    f.kind = kr::IpFlowKind::greedy;
    f.rate_bps = 0;
    f.stop = 20;
    EXPECT_GT(kr::ip_add_flow(s, f), 0);
    EXPECT_FALSE(kr::ip_flow_stats(s, 99).has_value());
}

// A constant-rate source counts link frame bits: 1000-byte datagrams at
// 1 Mbit/s leave every 8.112 ms.
TEST_F(IpModTest, ConstantRateSource) {
    ASSERT_EQ(kr::simeth_set_sink(0), 0);
    kr::Stream &s = ip_on(0);
    kr::IpFlowConfig f = udp_flow(1000, 1'000'000);
    f.stop = 1'000'000'000;
    const int id = kr::ip_add_flow(s, f);
    kr::IpFlowConfig w = udp_flow(111, 1'000'000);  // 125-byte frames: one per ms
    w.tuple.sport = 5001;
    w.start = 100'000'000;
    w.stop = 200'000'000;
    const int wid = kr::ip_add_flow(s, w);
    kr::IpFlowConfig n = udp_flow(111, 1'000'000);
    n.tuple.sport = 5002;
    n.max_packets = 5;
    const int nid = kr::ip_add_flow(s, n);
    run();
    advance(1'500'000'000);

    const kr::IpFlowStats st = *kr::ip_flow_stats(s, id);
    EXPECT_EQ(st.packets, 124u);  // t = 0, 8.112 ms, ... 997.776 ms
    EXPECT_EQ(st.dropped, 0u);
    EXPECT_TRUE(st.finished);
    EXPECT_EQ(st.bytes, 124u * 1000);

    const kr::IpFlowStats ws = *kr::ip_flow_stats(s, wid);
    EXPECT_EQ(ws.packets, 100u);
    EXPECT_GE(ws.first, 100'000'000);
    EXPECT_LT(ws.last, 200'000'000 + 1'000'000);  // at most a tick late
    EXPECT_EQ(kr::ip_flow_stats(s, nid)->packets, 5u);

    const kr::SimethSinkStats k = *kr::simeth_sink_stats(0);
    EXPECT_EQ(k.packets, 124u + 100 + 5);
    EXPECT_EQ(k.by_type.at(0x800).bytes, 124u * 1014 + 105 * 125);
}

// A fast constant-rate source sends each packet at its due ns, not
// bunched at clock ticks: 1014-byte frames at 100 Mbit/s are due every
// 81,120 ns.
TEST_F(IpModTest, ConstantRateSourceSendsAtTheDueNanosecond) {
    ASSERT_EQ(kr::simeth_remove_unit(0), 0);
    kr::SimethUnitConfig c;
    c.mac = kMac0;
    c.rate_bps = 1'000'000'000;
    ASSERT_EQ(kr::simeth_add_unit(0, c), 0);
    kr::Stream &s = ip_on(0);
    kr::IpFlowConfig f = udp_flow(1000, 100'000'000);
    f.start = 1'000'000;
    const int id = kr::ip_add_flow(s, f);
    run();
    for (uint64_t k = 0; k < 30; k++) {
        engine_->advance_to(f.start + static_cast<hrtime_t>(k) * 81'120 - 1);
        EXPECT_EQ(kr::ip_flow_stats(s, id)->packets, k) << k;
        advance(1);
        EXPECT_EQ(kr::ip_flow_stats(s, id)->packets, k + 1) << k;
    }
    EXPECT_EQ(kr::ip_flow_stats(s, id)->last, f.start + 29 * 81'120);
    EXPECT_EQ(kr::ip_flow_stats(s, id)->dropped, 0u);
}

// Constant-rate sources that the stream below holds back wait for its
// back-enable instead of losing their packets: two flows due at the same
// instants, at 49% of the line each, into a driver queue that one frame
// fills, both keep their rates to the packet.
TEST_F(IpModTest, ConstantRateSourcesWaitForAFullStreamBelow) {
    ASSERT_EQ(kr::simeth_remove_unit(0), 0);
    kr::SimethUnitConfig c;
    c.mac = kMac0;
    c.rate_bps = 100'000'000;
    c.hiwat = 1500;
    c.lowat = 1;
    ASSERT_EQ(kr::simeth_add_unit(0, c), 0);
    ASSERT_EQ(kr::simeth_set_sink(0), 0);
    kr::Stream &s = ip_on(0);
    kr::IpFlowConfig a = udp_flow(1500, 49'000'000);  // a 1514-byte frame every 247.2 us
    a.start = 1'000'000;
    a.stop = a.start + 1'000'000'000;
    kr::IpFlowConfig b = a;
    b.tuple.sport = 5001;
    const int ia = kr::ip_add_flow(s, a);
    const int ib = kr::ip_add_flow(s, b);
    run();
    advance(2'000'000'000);
    const uint64_t due = (1'000'000'000 + 247'184 - 1) / 247'184;  // 1514 * 8 / 49 Mbit/s = 247,184 ns
    for (int id : {ia, ib}) {
        const kr::IpFlowStats st = *kr::ip_flow_stats(s, id);
        EXPECT_EQ(st.dropped, 0u) << id;
        EXPECT_EQ(st.packets, due) << id;
    }
    EXPECT_EQ(kr::simeth_sink_stats(0)->packets, 2 * due);
}

// A greedy source fills the line: 10 Mbit/s of frame bits (MAC header
// included) reach the sink, within 1%.
TEST_F(IpModTest, GreedySourceFillsTheLine) {
    ASSERT_EQ(kr::simeth_set_sink(0), 0);
    kr::Stream &s = ip_on(0);
    kr::IpFlowConfig f = udp_flow(1500, 0);
    f.kind = kr::IpFlowKind::greedy;
    f.stop = 10'000'000'000;
    const int id = kr::ip_add_flow(s, f);
    run();
    advance(10'000'000'000);
    const kr::SimethSinkStats k = *kr::simeth_sink_stats(0);
    const double bps = static_cast<double>(k.bytes) * 8 / 10.0;
    EXPECT_NEAR(bps, 10e6, 10e6 * 0.01);
    const kr::IpFlowStats st = *kr::ip_flow_stats(s, id);
    EXPECT_EQ(st.dropped, 0u);
    EXPECT_GE(st.packets, k.packets);
    EXPECT_LE(st.packets - k.packets, 16384 / 1514 + 1);  // the rest is queued in the driver
    advance(1'000'000'000);
    EXPECT_TRUE(kr::ip_flow_stats(s, id)->finished);
    EXPECT_EQ(kr::ip_flow_stats(s, id)->packets, kr::simeth_sink_stats(0)->packets);
}

// canputnext above the driver turns false at the high-water mark; ip then
// waits until the driver's queue drains below its low-water mark, whose
// back-enable resumes it.
TEST_F(IpModTest, GreedySourceResumesByBackEnable) {
    ASSERT_EQ(kr::simeth_set_sink(0), 0);
    kr::Stream &s = ip_on(0);
    queue_t *dq = driver_wq(s);
    queue_t *ipq = s.top_wq();
    kr::IpFlowConfig f = udp_flow(1500, 0);
    f.kind = kr::IpFlowKind::greedy;
    const int id = kr::ip_add_flow(s, f);
    run();
    // ip sent until the queue reached its high-water mark (11 frames of
    // 1514 bytes); then the driver put the first on the line.
    const uint64_t p0 = kr::ip_flow_stats(s, id)->packets;
    EXPECT_EQ(p0, (dq->q_hiwat + 1513) / 1514);
    EXPECT_EQ(dq->q_count, (p0 - 1) * 1514);
    EXPECT_NE(dq->q_flag & QWANTW, 0u);

    advance(5'000'000);  // still above the low-water mark: no more packets
    EXPECT_EQ(kr::ip_flow_stats(s, id)->packets, p0);
    EXPECT_GE(dq->q_count, dq->q_lowat);

    int blocked = 0;
    uint64_t last = p0;
    for (int ms = 0; ms < 95; ms++) {
        advance(1'000'000);
        const uint64_t p = kr::ip_flow_stats(s, id)->packets;
        EXPECT_GE(p, last);
        last = p;
        if (canputnext(ipq) == 0) {
            blocked++;
            EXPECT_GE(dq->q_count, dq->q_hiwat);
        }
        // Everything ip sent is on the line or in the driver's queue.
        EXPECT_EQ(p, kr::simeth_sink_stats(0)->packets + dq->q_count / 1514);
    }
    EXPECT_GT(last, p0 + 50);
    EXPECT_GT(blocked, 0);
    EXPECT_EQ(kr::ip_flow_stats(s, id)->dropped, 0u);
}

// Two ip streams on unit 0 send to unit 1, whose ip counts by tuple: the
// one addressed to unit 1's MAC arrives on the fast path, the broadcast
// one as DL_UNITDATA_IND.
TEST_F(IpModTest, PeerLinkDelivery) {
    ASSERT_EQ(kr::simeth_connect(0, 1), 0);
    kr::Stream &rx = ip_on(1);
    kr::Stream &arp = stack({"arp"});
    ASSERT_EQ(kr::arp_plumb(arp, 1), 0);
    kr::IpPlumbOptions uni;
    uni.dst_mac = kMac1;
    kr::Stream &tx_uni = ip_on(0, uni);
    kr::Stream &tx_bc = ip_on(0);
    run();

    kr::IpFlowConfig a = udp_flow(200, 1'000'000);
    a.max_packets = 20;
    kr::IpFlowConfig b = udp_flow(300, 1'000'000);
    b.tuple = {kSrc, kDst, kr::kIpProtoTcp, 80, 8080};
    b.max_packets = 10;
    ASSERT_GT(kr::ip_add_flow(tx_uni, a), 0);
    ASSERT_GT(kr::ip_add_flow(tx_bc, b), 0);
    run();
    advance(1'000'000'000);

    const auto ra = kr::ip_rx_count(rx, a.tuple);
    ASSERT_TRUE(ra.has_value());
    EXPECT_EQ(ra->packets, 20u);
    EXPECT_EQ(ra->bytes, 20u * 200);
    EXPECT_LE(ra->first, ra->last);
    const auto rb = kr::ip_rx_count(rx, b.tuple);
    ASSERT_TRUE(rb.has_value());
    EXPECT_EQ(rb->packets, 10u);
    EXPECT_EQ(rb->bytes, 10u * 300);
    EXPECT_EQ(kr::ip_rx_counts(rx).size(), 2u);

    const kr::IpRxTotals t = *kr::ip_rx_totals(rx);
    EXPECT_EQ(t.packets, 30u);
    EXPECT_EQ(t.fastpath, 20u);
    EXPECT_EQ(t.unitdata, 10u);
    EXPECT_EQ(t.not_ip, 0u);
    EXPECT_EQ(kr::arp_rx_counts(arp)->packets, 0u);
    EXPECT_FALSE(rx.read().has_value());

    // Data that is no IPv4 packet is counted apart.
    std::vector<uint8_t> junk = eth_header(kMac1, kMac0, 0x800);
    junk.resize(14 + 30, 0x66);
    EXPECT_EQ(kr::simeth_inject(1, junk), 1);
    run();
    EXPECT_EQ(kr::ip_rx_totals(rx)->not_ip, 1u);
}

}  // namespace
