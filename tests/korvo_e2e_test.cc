// End to end: an interface plumbed through simeth with korvo under ip,
// attached on the bind acknowledgement, configured by control requests,
// its traffic from ip's sources classified by port filters, shaped, and
// counted where it arrives.  Also web traffic replayed from a capture and
// classified by the URLs of its requests, the statistics modes, config
// mode, and malformed packets through the whole path.
#include <gtest/gtest.h>

#include <platform/ipmod.h>
#include <platform/pcapsrc.h>
#include <platform/simeth.h>

#include <sys/dlpi.h>

#include <cstring>
#include <vector>

#include "korvo_config_fixture.h"
#include "korvo_shaping_fixture.h"
#include "net_packets.h"
#include "pcap_writer.h"

namespace korvo_test {
namespace {

constexpr uint64_t kLine = 100'000'000;  // simeth line rate: the shaper is the bottleneck
constexpr hrtime_t kSec = 1'000'000'000;
const uint32_t kSrc = kr::ipv4(10, 0, 0, 1);
const uint32_t kDst = kr::ipv4(10, 0, 1, 2);

class E2ETest : public ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        install_net();
        kr::SimethUnitConfig c;
        c.mac = {0x02, 0, 0, 0, 0, 0x10};
        c.rate_bps = kLine;
        ASSERT_EQ(kr::simeth_add_unit(0, c), 0);
        c.mac = {0x02, 0, 0, 0, 0, 0x11};
        ASSERT_EQ(kr::simeth_add_unit(1, c), 0);
        ASSERT_EQ(kr::simeth_connect(0, 1), 0);
        tx_ = open_interface(0, {"ip"});
        rx_ = open_interface(1, {"ip"});
        ASSERT_NE(tx_, nullptr);
        ASSERT_NE(rx_, nullptr);
        plumb_ip(*tx_, 0);
        plumb_ip(*rx_, 1);
        m0_ = korvo_of(*tx_);
        ASSERT_NE(m0_, nullptr);
        // Attached by the bind acknowledgement, link facts learnt.
        ASSERT_EQ(m0_->kind, CBQ_OBJ_MODULE);
        ASSERT_STREQ(m0_->ifname, "simeth0");
        ASSERT_EQ(m0_->mac_addr_sz, 14u);
        out_ = &m0_->out;
        ifh_ = out_->ifhandle;
    }

    void config(int code) { ASSERT_EQ(cmd(code, record(ifh_)).error, 0); }
    void status(int32_t st) {
        ASSERT_EQ(cmd(CBQ_SET_IF_STATUS, record(cbq_if_status_req{ifh_, st})).error, 0);
    }
    uint32_t leaf(const std::string &name, uint32_t bps, uint32_t bps_max, int32_t prio,
                  uint32_t parent = CBQ_HDL_ROOT) {
        return new_class(add_class_rec(ifh_, name, parent, CBQ_HDL_NONE, bps, bps_max, prio));
    }
    // Binds a filter for UDP to remote port dport (host order) to clh.
    void port_filter(uint32_t clh, uint16_t dport) {
        const uint32_t flh = new_filter(FilterRequest("p").port(0, be16(dport), 17));
        ASSERT_EQ(cmd(CBQ_ADD_CL_FILTER, bind_req(ifh_, clh, {flh})).error, 0);
    }

    static kr::IpFlowConfig udp(uint16_t dport, kr::IpFlowKind kind, uint32_t size = 1500) {
        kr::IpFlowConfig f;
        f.kind = kind;
        f.tuple = {kSrc, kDst, kr::kIpProtoUdp, 5000, dport};
        f.size = size;
        return f;
    }
    // Frame bytes (with the 14-byte MAC header) that arrived for dport.
    uint64_t arrived(uint16_t dport) {
        std::optional<kr::IpRxCount> c = kr::ip_rx_count(*rx_, {kSrc, kDst, kr::kIpProtoUdp, 5000, dport});
        return c ? c->bytes + 14 * c->packets : 0;
    }
    uint64_t arrived_packets(uint16_t dport) {
        std::optional<kr::IpRxCount> c = kr::ip_rx_count(*rx_, {kSrc, kDst, kr::kIpProtoUdp, 5000, dport});
        return c ? c->packets : 0;
    }
    // Mbit/s of frames for each port over the next span of virtual time.
    std::vector<double> rates(const std::vector<uint16_t> &ports, hrtime_t span) {
        std::vector<uint64_t> before;
        for (uint16_t p : ports) {
            before.push_back(arrived(p));
        }
        engine().advance(span);
        std::vector<double> out;
        for (size_t i = 0; i < ports.size(); i++) {
            out.push_back(static_cast<double>(arrived(ports[i]) - before[i]) * 8 * kSec / span / 1e6);
        }
        return out;
    }

    kr::Stream *tx_ = nullptr;
    kr::Stream *rx_ = nullptr;
    cbq_module *m0_ = nullptr;
};

// A 10 Mbit/s root with leaves of 6 and 4 Mbit/s that may borrow up to 10:
// sources that keep their classes backlogged get the allotted rates, and
// one alone gets the whole link.  Each source offers twice the link (a
// greedy source of ip offers 256 packets a tick, ~3 Gbit/s, which only
// makes the test slow: the priority test below uses one).
TEST_F(E2ETest, BackloggedLeavesGetTheirRatesAndTheLinkAlone) {
    config(CBQ_ENTER_CONFIG);
    ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
    const uint32_t a = leaf("a", 6000000, 10000000, 1);
    const uint32_t b = leaf("b", 4000000, 10000000, 1);
    port_filter(a, 6000);
    port_filter(b, 7000);
    status(3);
    config(CBQ_LEAVE_CONFIG);

    const hrtime_t t0 = gethrtime();
    kr::IpFlowConfig fa = udp(6000, kr::IpFlowKind::constant_rate);
    fa.rate_bps = 20'000'000;
    kr::IpFlowConfig fb = fa;
    fb.tuple.dport = 7000;
    fb.stop = t0 + 12 * kSec;
    ASSERT_GT(kr::ip_add_flow(*tx_, fa), 0);
    ASSERT_GT(kr::ip_add_flow(*tx_, fb), 0);
    run();

    engine().advance(2 * kSec);  // settle
    const std::vector<double> both = rates({6000, 7000}, 10 * kSec);
    RecordProperty("a_mbps", std::to_string(both[0]));
    RecordProperty("b_mbps", std::to_string(both[1]));
    EXPECT_NEAR(both[0], 6.0, 6.0 * 0.02);
    EXPECT_NEAR(both[1], 4.0, 4.0 * 0.02);

    engine().advance(1 * kSec);  // b has stopped; a takes over
    const std::vector<double> alone = rates({6000, 7000}, 10 * kSec);
    EXPECT_NEAR(alone[0], 10.0, 10.0 * 0.02);
    EXPECT_EQ(alone[1], 0.0);
    EXPECT_GT(cls(a)->borrows, 0u);
    EXPECT_GT(cls(a)->drops, 0u);  // greedy: its queue overflows
}

// A priority-0 class below its rate keeps its packets' delay under a tick
// while a priority-7 greedy class fills the link.
TEST_F(E2ETest, UrgentClassWaitsLessThanATick) {
    config(CBQ_ENTER_CONFIG);
    ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
    const uint32_t voice = leaf("voice", 2000000, 2000000, 0);
    const uint32_t bulk = leaf("bulk", 8000000, 10000000, 7);
    port_filter(voice, 6000);
    port_filter(bulk, 7000);
    status(3);
    config(CBQ_LEAVE_CONFIG);
    ASSERT_EQ(kr::simeth_set_sink(0, 4096), 0);  // frames and their times

    // 1236-byte datagrams are 10,000-bit frames: at 1 Mbit/s one is due
    // every 10 ms, on a tick.
    const hrtime_t start = (gethrtime() / kSec + 1) * kSec;
    kr::IpFlowConfig v = udp(6000, kr::IpFlowKind::constant_rate, 1236);
    v.rate_bps = 1000000;
    v.start = start;
    v.stop = start + kSec;
    kr::IpFlowConfig g = udp(7000, kr::IpFlowKind::greedy);
    g.start = start - kSec / 4;
    g.stop = start + kSec;
    ASSERT_GT(kr::ip_add_flow(*tx_, v), 0);
    ASSERT_GT(kr::ip_add_flow(*tx_, g), 0);
    run();
    engine().advance_to(start + 2 * kSec);

    const kr::SimethSinkStats st = *kr::simeth_sink_stats(0);
    hrtime_t worst = 0;
    uint64_t voice_frames = 0, bulk_bytes = 0;
    for (const kr::SimethFrame &f : st.frames) {
        ASSERT_GE(f.bytes.size(), 14u + 24u);
        const uint16_t dport = static_cast<uint16_t>(f.bytes[14 + 22] << 8 | f.bytes[14 + 23]);
        if (dport == 6000) {
            const hrtime_t due = start + static_cast<hrtime_t>(voice_frames) * 10'000'000;
            worst = std::max(worst, f.time - due);
            voice_frames++;
        } else if (f.time >= start && f.time < start + kSec) {
            bulk_bytes += f.bytes.size();
        }
    }
    EXPECT_EQ(voice_frames, 100u);
    EXPECT_LT(worst, 1'000'000) << "ns";  // one tick at HZ 1000
    // Meanwhile the bulk class had the rest of the link.
    EXPECT_NEAR(static_cast<double>(bulk_bytes) * 8 / 1e6, 9.0, 9.0 * 0.03);
    EXPECT_EQ(cls(voice)->drops, 0u);
    EXPECT_GT(cls(bulk)->drops, 0u);
}

// A recorded web session replayed on simeth0: two connections to one
// server, one fetching /video/clip.mp4, the other /index.html, their
// responses arriving at once.  The inbound direction shapes, with a URL
// filter on paths beginning "/video/" for a 1 Mbit/s class; the outbound
// direction is off and shows its requests to the watchers as they pass.
// The video response lands in its class and is spread over a third of a
// second, the other page of the same server leaves at once.
TEST_F(E2ETest, UrlFilterShapesTheResponsesOfItsPaths) {
    const uint32_t in_ifh = m0_->in.ifhandle;
    ASSERT_EQ(cmd(CBQ_ENTER_CONFIG, record(in_ifh)).error, 0);
    ASSERT_EQ(new_class(add_class_rec(in_ifh, "root", CBQ_HDL_NONE, CBQ_HDL_NONE, 10000000, 10000000, 0)),
              CBQ_HDL_ROOT);
    // The default class has no filter: the later sibling, tried first,
    // is the URL class.
    cbq_add_class_req o = add_class_rec(in_ifh, "other", CBQ_HDL_ROOT, CBQ_HDL_NONE, 8000000, 8000000, 1);
    o.isdefault = 1;
    const uint32_t other = new_class(o);
    const uint32_t video =
        new_class(add_class_rec(in_ifh, "video", CBQ_HDL_ROOT, CBQ_HDL_NONE, 1000000, 1000000, 1));
    std::array<UrlTok, CBQ_FL_URL_NDESC> url{};
    url[CBQ_URL_PATH] = {"/video/", 3};  // path beginning with /video/
    const uint32_t flh = new_filter(FilterRequest("video").url(url));
    ASSERT_EQ(cmd(CBQ_ADD_CL_FILTER, bind_req(in_ifh, video, {flh})).error, 0);
    ASSERT_EQ(cmd(CBQ_SET_IF_STATUS, record(cbq_if_status_req{in_ifh, 3})).error, 0);
    ASSERT_EQ(cmd(CBQ_LEAVE_CONFIG, record(in_ifh)).error, 0);

    const int64_t ms = 1'000'000;
    TcpConv a({kSrc, kDst, 1025, 80});
    TcpConv b({kSrc, kDst, 1026, 80});
    std::vector<CaptureRecord> recs;
    auto at = [&recs](int64_t t, const std::vector<uint8_t> &d) { recs.push_back({t, ether_frame(d)}); };
    for (TcpConv *c : {&a, &b}) {
        for (const auto &d : c->handshake()) {
            at(static_cast<int64_t>(recs.size()) * ms, d);
        }
    }
    at(10 * ms, a.from_client("GET /video/clip.mp4 HTTP/1.1\r\nHost: media\r\n\r\n"));
    at(11 * ms, b.from_client("GET /index.html HTTP/1.1\r\nHost: media\r\n\r\n"));
    const std::string body(1400, 'v');
    for (int i = 0; i <= 30; i++) {
        const std::string head = i == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 42000\r\n\r\n" : "";
        at((20 + i) * ms, a.from_server(head + body));
        at((20 + i) * ms + ms / 2, b.from_server(head + body));
    }
    const std::string path = ::testing::TempDir() + "korvo_e2e_test_web.pcap";
    ASSERT_TRUE(write_capture(path, pcap_bytes(kLinkEthernet, 65535, recs)));
    kr::PcapReplayConfig cfg;
    cfg.path = path;
    cfg.ppa = 0;
    cfg.start = gethrtime() + kSec / 10;
    std::string err;
    std::unique_ptr<kr::PcapReplay> replay = kr::PcapReplay::start(*tx_, cfg, &err);
    ASSERT_NE(replay, nullptr) << err;
    engine().advance(2 * kSec);
    EXPECT_TRUE(replay->stats().finished);
    replay.reset();
    std::remove(path.c_str());

    // 31 response segments each, and the two SYN+ACKs in the default class.
    EXPECT_EQ(cls(video, &m0_->in)->npackets, 31u);
    EXPECT_EQ(cls(other, &m0_->in)->npackets, 33u);
    EXPECT_EQ(cls(video, &m0_->in)->drops, 0u);
    const std::optional<kr::IpRxCount> v = kr::ip_rx_count(*tx_, {kDst, kSrc, kr::kIpProtoTcp, 80, 1025});
    const std::optional<kr::IpRxCount> p = kr::ip_rx_count(*tx_, {kDst, kSrc, kr::kIpProtoTcp, 80, 1026});
    ASSERT_TRUE(v && p);
    EXPECT_EQ(v->packets, 32u);
    EXPECT_EQ(p->packets, 32u);
    // 31 frames of 1454 bytes take 0.36 s at 1 Mbit/s (less the burst an
    // idle class may send at once); at 8 Mbit/s they keep pace with their
    // arrival over 30 ms.
    EXPECT_GT(v->last - cfg.start, 200 * ms);
    EXPECT_LT(p->last - cfg.start, 60 * ms);
    // The requests reached the server's side.
    EXPECT_EQ(kr::ip_rx_count(*rx_, {kSrc, kDst, kr::kIpProtoTcp, 1025, 80})->packets, 3u);
}

// Statuses 0, 1 and 2 pass packets at once; 1 and 2 count them in the
// classes and their ancestors; nothing is queued.
TEST_F(E2ETest, StatisticsModesPassAtOnceAndCount) {
    config(CBQ_ENTER_CONFIG);
    ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
    const uint32_t a = new_class(add_class_rec(ifh_, "a", CBQ_HDL_ROOT, CBQ_HDL_NONE, 1000, 1000, 1));
    port_filter(a, 6000);
    config(CBQ_LEAVE_CONFIG);
    ASSERT_EQ(kr::simeth_set_sink(0, 64), 0);
    // The class marks: TOS 0x03 under mask 0xFC with mark 0xB8 is 0xBB.
    cls(a)->tos_out_mask = 0xfc;
    cls(a)->tos_out_mark = 0xb8;

    for (int32_t st : {0, 1, 2}) {
        SCOPED_TRACE(st);
        status(st);
        const uint32_t before = cls(a)->npackets;
        const uint64_t frames = kr::simeth_sink_stats(0)->packets;
        kr::IpFlowConfig f = udp(6000, kr::IpFlowKind::constant_rate, 500);
        f.rate_bps = 50'000'000;  // far above the class's 1 kbit/s
        f.start = gethrtime();
        f.max_packets = 20;
        f.tos = 0x03;
        ASSERT_GT(kr::ip_add_flow(*tx_, f), 0);
        run();
        engine().advance(5'000'000);
        EXPECT_EQ(kr::simeth_sink_stats(0)->packets - frames, 20u);  // none held back
        EXPECT_EQ(cls(a)->npackets - before, st == 0 ? 0u : 20u);
        EXPECT_EQ(cls(CBQ_HDL_ROOT)->npackets, cls(a)->npackets);
        EXPECT_EQ(cls(a)->q_.count, 0u);
        const kr::SimethSinkStats sk = *kr::simeth_sink_stats(0);
        const std::vector<uint8_t> &last = sk.frames.back().bytes;
        // Only status 2 marks; the header checksum verifies either way.
        EXPECT_EQ(last[14 + 1], st == 2 ? 0xbb : 0x03);
        EXPECT_TRUE(ipv4_checksum_ok(last.data() + 14));
    }
}

// Packets that arrive in config mode wait and leave newest first after
// CBQ_LEAVE_CONFIG, classified against the hierarchy as it is then.
TEST_F(E2ETest, ConfigModeHoldsThenReclassifiesNewestFirst) {
    config(CBQ_ENTER_CONFIG);
    ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
    status(3);
    config(CBQ_LEAVE_CONFIG);
    ASSERT_EQ(kr::simeth_set_sink(0, 16), 0);

    config(CBQ_ENTER_CONFIG);
    const hrtime_t t = gethrtime();
    for (uint16_t i = 0; i < 3; i++) {
        kr::IpFlowConfig f = udp(static_cast<uint16_t>(6000 + i), kr::IpFlowKind::constant_rate, 100);
        f.rate_bps = 1000000;
        f.start = t + (i + 1) * 1'000'000;
        f.max_packets = 1;
        ASSERT_GT(kr::ip_add_flow(*tx_, f), 0);
    }
    run();
    engine().advance(10'000'000);
    EXPECT_EQ(out_->holdq.count, 3u);
    EXPECT_EQ(kr::simeth_sink_stats(0)->packets, 0u);

    // A class added meanwhile receives them.
    const uint32_t late = leaf("late", 5000000, 5000000, 1);
    for (uint16_t p : {6000, 6001, 6002}) {
        port_filter(late, p);
    }
    config(CBQ_LEAVE_CONFIG);
    EXPECT_EQ(out_->holdq.count, 0u);
    engine().advance(10'000'000);
    const kr::SimethSinkStats st = *kr::simeth_sink_stats(0);
    ASSERT_EQ(st.frames.size(), 3u);
    std::vector<int> order;
    for (const kr::SimethFrame &f : st.frames) {
        order.push_back((f.bytes[14 + 22] << 8 | f.bytes[14 + 23]) - 6000);
    }
    EXPECT_EQ(order, std::vector<int>({2, 1, 0}));
    EXPECT_EQ(cls(late)->npackets, 3u);
}

// ------------------------------------------------------------------------
// Malformed packets down the whole path of a shaping interface (put
// procedure, extraction, classifier with every kind of item, fragment
// table, class queue, release loop): nothing is read beyond a packet's
// data, whatever follows it in its data block.

class MalformedTest : public ShapingFixture {};

TEST_F(MalformedTest, NothingIsReadBeyondThePacket) {
    mod()->mac_addr_sz = 14;
    mod()->dl_mac_type = DL_ETHER;
    cbq_class *root = add_root(100000000, true);
    cbq_class *a = add_class("a", root, 50000000, 100000000, 1);
    add_class("b", root, 50000000, 100000000, 1, a);
    // A filter that reads every field: address, port and TOS items.
    cbq_filter *fl = static_cast<cbq_filter *>(kmem_zalloc(sizeof(cbq_filter), KM_SLEEP));
    fl->kind = CBQ_OBJ_FILTER;
    std::strcpy(fl->flname, "probe");
    cbq_init_list(&fl->items);
    cbq_addr_item loc{CBQ_OBJ_LOC_ADDR, nullptr, nullptr, net32(0x0a000001), 0xffffffff};
    cbq_port_item port{CBQ_OBJ_PORT, nullptr, nullptr, 0, 0x5000, 6};
    cbq_tos_item tos{CBQ_OBJ_TOS, nullptr, nullptr, 0xff, 0x10};
    fl->loc_items = &loc;
    fl->port_items = &port;
    fl->tos_items = &tos;
    fl->node = cbq_add_obj(&cbq_filters, cbq_filters.tail, fl);
    cbq_node *binding = cbq_add_obj(&a->filters, nullptr, fl);
    ifs()->status = 3;
    ifs()->sched_timer.id = qtimeout(ifs()->q, cbq_sched_timer, ifs(), 5);

    const std::vector<uint8_t> good = [] {
        std::vector<uint8_t> p(14, 0);
        std::vector<uint8_t> h = ipv4_header(0x10, 6, 60);
        p.insert(p.end(), h.begin(), h.end());
        p.resize(14 + 60, 0);
        p[14 + 20 + 3] = 80;  // TCP to port 80
        p[14 + 20 + 12] = 0x50;
        return p;
    }();
    struct Case {
        const char *name;
        size_t cut;         // bytes of the frame kept
        uint8_t ihl_byte;   // first IP byte
        uint8_t doff_byte;  // TCP byte 12
        uint16_t frag;      // flags and offset word
    } cases[] = {
        {"no IP byte", 14, 0x45, 0x50, 0},
        {"3 IP bytes", 17, 0x45, 0x50, 0},
        {"19 IP bytes", 33, 0x45, 0x50, 0},
        {"ports cut", 36, 0x45, 0x50, 0},
        {"TCP cut", 45, 0x45, 0x50, 0},
        {"ihl 0", 74, 0x40, 0x50, 0},
        {"ihl 3", 74, 0x43, 0x50, 0},
        {"ihl 15", 74, 0x4f, 0x50, 0},
        {"ihl 15, short", 40, 0x4f, 0x50, 0},
        {"doff 15", 74, 0x45, 0xf0, 0},
        {"first fragment cut", 30, 0x45, 0x50, 0x2000},
        {"later fragment cut", 24, 0x45, 0x50, 0x2001},
        {"MAC header cut", 9, 0x45, 0x50, 0},
        {"whole", 74, 0x45, 0x50, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> f = good;
        f[14] = c.ihl_byte;
        f[14 + 20 + 12] = c.doff_byte;
        f[14 + 6] = static_cast<uint8_t>(c.frag >> 8);
        f[14 + 7] = static_cast<uint8_t>(c.frag);
        f.resize(c.cut);
        // The packet ends where its data block ends: a data block this large
        // is its own allocation, so a read beyond it is caught by the
        // address sanitizer.
        mblk_t *mp = allocb(8192, BPRI_HI);
        ASSERT_NE(mp, nullptr);
        mp->b_rptr = mp->b_datap->db_lim - f.size();
        mp->b_wptr = mp->b_datap->db_lim;
        std::memcpy(mp->b_rptr, f.data(), f.size());
        stream_->write(mp);
        run();
        engine().advance(2'000'000);
    }
    // Only the packets that hold the matching fields whole match (the
    // whole one, the one cut inside its TCP header and the one with a long
    // TCP header); each was passed on or, a later fragment, stored until the
    // flush.
    EXPECT_EQ(a->npackets, 3u);
    cbq_flush_frag_tbl(ifs());
    EXPECT_EQ(sink()->count(), std::size(cases));
    cbq_del_obj(&a->filters, binding, 0);
    fl->loc_items = nullptr;
    fl->port_items = nullptr;
    fl->tos_items = nullptr;
    cbq_del_obj(&cbq_filters, fl->node, 1);
}

}  // namespace
}  // namespace korvo_test

namespace korvo_test {
namespace {

// A daemon that clears a shaping direction's hierarchy under traffic inside
// one config-mode bracket, then goes away; the next daemon's policy must
// shape that direction again at once, with its classes counting.  The
// sources offer more than the line: a direction that shapes nothing must
// not push that excess into the driver, or the next policy waits behind
// seconds of it.
TEST_F(E2ETest, AClearedDirectionShapesAgainUnderTheNextPolicy) {
    auto load = [this] {
        config(CBQ_ENTER_CONFIG);
        ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
        const uint32_t a = leaf("a", 6000000, 6000000, 1);
        const uint32_t b = leaf("b", 4000000, 4000000, 1);
        port_filter(a, 6000);
        port_filter(b, 7000);
        status(3);
        config(CBQ_LEAVE_CONFIG);
    };
    load();
    kr::IpFlowConfig fa = udp(6000, kr::IpFlowKind::constant_rate);
    fa.rate_bps = 80'000'000;
    kr::IpFlowConfig fb = fa;
    fb.tuple.dport = 7000;
    ASSERT_GT(kr::ip_add_flow(*tx_, fa), 0);
    ASSERT_GT(kr::ip_add_flow(*tx_, fb), 0);
    run();
    engine().advance(2 * kSec);

    config(CBQ_ENTER_CONFIG);
    engine().advance(kSec / 10);  // packets wait in the holding queue
    config(CBQ_CLEAR_HIERARCHY);
    config(CBQ_LEAVE_CONFIG);
    engine().advance(2 * kSec);  // no hierarchy: everything unshaped, as the line takes it
    close(ctl_);
    run();
    ctl_ = open_control();
    ASSERT_NE(ctl_, nullptr);

    load();
    // At once: the line is not busy with a backlog of what was offered
    // while nothing was shaped.
    const std::vector<double> first = rates({6000, 7000}, kSec / 2);
    EXPECT_GT(first[0], 6.0 * 0.9);
    EXPECT_GT(first[1], 4.0 * 0.9);
    const std::vector<double> r = rates({6000, 7000}, 2 * kSec);
    EXPECT_NEAR(r[0], 6.0, 6.0 * 0.03);
    EXPECT_NEAR(r[1], 4.0, 4.0 * 0.03);
    EXPECT_GT(cls(CBQ_HDL_ROOT)->npackets, 1500u);
}

}  // namespace
}  // namespace korvo_test
