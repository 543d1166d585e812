// End to end in the transparent LAN mode, in virtual time: a box between a
// simulated router and a LAN segment of two stations, on simeth links.
//
//   router (unit 10) == simeth0: raw stream, korvo (router side, shaping both ways)
//                         || paired
//   stations (units 20, 21) -- segment -- simeth1: raw stream, korvo (LAN side)
//                                                 + this host's ip and arp streams
//
// Greedy traffic from the stations to the internet behind the router and
// back leaves at the class rates; the host's own traffic from the internet
// reaches its ip stream; the router's announcement reaches its arp stream.
#include <gtest/gtest.h>

#include <platform/ipmod.h>
#include <platform/log.h>
#include <platform/rawplumb.h>
#include <platform/simeth.h>

#include <sys/dlpi.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "korvo_lan_fixture.h"

namespace korvo_test {
namespace {

constexpr uint64_t kLine = 10'000'000;
constexpr hrtime_t kSec = 1'000'000'000;
constexpr kr::MacAddr kBoxRouterNic = {0x02, 0, 0, 0, 0, 0x10};
const uint32_t kRemote2 = ip4(198, 51, 100, 9);

kr::MacAddr mac(const Mac &m) {
    kr::MacAddr out;
    std::copy(m.begin(), m.end(), out.begin());
    return out;
}

class LanE2ETest : public ConfigFixture, public ::testing::WithParamInterface<int32_t> {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        close(stream_);  // only this host's own streams in cbq_modules
        stream_ = nullptr;
        install_net();
        // The box's NICs take every frame, as a bridge's ports do.
        add_unit(0, kBoxRouterNic, true);
        add_unit(1, mac(kOurMac), true);
        add_unit(10, mac(kRouterMac));
        add_unit(20, mac(kStationMac));
        add_unit(21, mac(kOtherMac));
        ASSERT_EQ(kr::simeth_connect(0, 10), 0);
        ASSERT_EQ(kr::simeth_set_segment({1, 20, 21}), 0);

        // The box: a raw stream on each link with korvo attached explicitly
        // (interface list for the router side, LAN list for the LAN side),
        // and this host's own ip and arp on the LAN link.
        rtr_ = bridge(0, CBQ_SAP_IP);
        lan_ = bridge(1, CBQ_SAP_LAN);
        ASSERT_NE(rtr_, nullptr);
        ASSERT_NE(lan_, nullptr);
        ASSERT_EQ(rtr_->kind, CBQ_OBJ_MODULE);
        ASSERT_STREQ(rtr_->ifname, "simeth0");
        ASSERT_EQ(lan_->kind, CBQ_OBJ_LAN_MODULE);
        ASSERT_STREQ(lan_->ifname, "simeth1");
        host_ip_ = open_interface(1, {"ip"});
        host_arp_ = open_interface(1, {"arp"});
        ASSERT_NE(host_ip_, nullptr);
        ASSERT_NE(host_arp_, nullptr);
        plumb_ip(*host_ip_, 1);
        plumb_arp(*host_arp_, 1);

        // The far ends: ip streams straight on their units.
        const kr::MacAddr gateway = GetParam() == 1 ? mac(kRouterMac) : mac(kOurMac);
        router_ = far_end(10, kr::kEtherBroadcast);
        st_[0] = far_end(20, gateway);
        st_[1] = far_end(21, gateway);
    }

    void TearDown() override {
        for (auto &s : far_) {
            s->close();
        }
        far_.clear();
        ConfigFixture::TearDown();
    }

    void add_unit(uint32_t ppa, const kr::MacAddr &m, bool promiscuous = false) {
        kr::SimethUnitConfig c;
        c.mac = m;
        c.rate_bps = kLine;
        c.promiscuous = promiscuous;
        ASSERT_EQ(kr::simeth_add_unit(ppa, c), 0);
    }

    cbq_module *bridge(uint32_t ppa, uint32_t sap) {
        kr::Stream *s = open_interface(ppa);
        std::string err;
        EXPECT_EQ(kr::raw_plumb(*s, ppa, &err), 0) << err;
        EXPECT_EQ(s->ioctl(CBQ_ATTACH, record(cbq_attach_req{ppa, DL_ETHER, 14, sap})).type, M_IOCACK);
        run();
        return korvo_of(*s);
    }

    kr::Stream *far_end(uint32_t ppa, const kr::MacAddr &next_hop) {
        int err = 0;
        std::unique_ptr<kr::Stream> s = kr::Stream::open_node("simeth", root_cred(), &err);
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(s->push("ip"), 0);
        kr::IpPlumbOptions opt;
        opt.dst_mac = next_hop;
        EXPECT_EQ(kr::ip_plumb(*s, ppa, opt), 0);
        run();
        EXPECT_TRUE(kr::ip_plumb_status(*s)->done());
        far_.push_back(std::move(s));
        return far_.back().get();
    }

    // The pairing of both directions of both sides, PROMISC or NON_PROMISC
    // by the parameter, the router's MAC to be learnt.
    void pair() {
        LanParams p;
        p.iptrans_mode = GetParam();
        for (ifstate *s : {&lan_->in, &lan_->out}) {
            ASSERT_EQ(cmd(CBQ_SET_IF_INFO, record(info(s->ifhandle, CBQ_LAN_MODE, "simeth0", p))).error, 0);
        }
        for (ifstate *s : {&rtr_->in, &rtr_->out}) {
            ASSERT_EQ(cmd(CBQ_SET_IF_INFO, record(info(s->ifhandle, CBQ_IFACE_PAIRED, "simeth1", p))).error,
                      0);
        }
    }
    static cbq_if_info_req info(uint32_t ifh, int32_t mode, const char *peer, const LanParams &p) {
        cbq_if_info_req r{};
        r.ifhandle = ifh;
        r.iface_mode = mode;
        r.iptrans_mode = p.iptrans_mode;
        r.router_addr[0] = be32(kRouterIp);
        r.peer_dev = counted_name(peer);
        r.mcast_mode = p.mcast_mode;
        r.nonip_mode = p.nonip_mode;
        std::memcpy(r.our_mac, kOurMac.data(), 6);
        r.local_addr = be32(kLocalIp);
        r.local_netmask = be32(kNetmask);
        return r;
    }

    // A 10 Mbit/s root, leaves a and b for UDP port 6000 and 7000 (the
    // destination: remote outbound, local inbound) at fixed rates, and a
    // default class; shaping.
    void shape(ifstate *s, uint32_t a_bps, uint32_t b_bps) {
        const uint32_t h = s->ifhandle;
        const bool in = s->dir == CBQ_DIR_IN;
        ASSERT_EQ(cmd(CBQ_ENTER_CONFIG, record(h)).error, 0);
        ASSERT_EQ(new_class(add_class_rec(h, "root", CBQ_HDL_NONE, CBQ_HDL_NONE, 10000000, 10000000, 0)),
                  CBQ_HDL_ROOT);
        const std::pair<uint32_t, uint16_t> leaves[] = {{a_bps, 6000}, {b_bps, 7000}};
        for (auto [bps, port] : leaves) {
            // Siblings in this order; the default class, which has no
            // filter and so takes anything it is shown, comes last.
            const uint32_t clh =
                new_class(add_class_rec(h, port == 6000 ? "a" : "b", CBQ_HDL_ROOT,
                                        port == 6000 ? CBQ_HDL_NONE : CBQ_HDL_LAST, bps, bps, 1));
            const uint32_t flh = new_filter(
                FilterRequest("p").port(in ? be16(port) : 0, in ? 0 : be16(port), kr::kIpProtoUdp));
            ASSERT_EQ(cmd(CBQ_ADD_CL_FILTER, bind_req(h, clh, {flh})).error, 0);
        }
        cbq_add_class_req d = add_class_rec(h, "other", CBQ_HDL_ROOT, CBQ_HDL_LAST, 1000000, 1000000, 2);
        d.isdefault = 1;
        ASSERT_NE(new_class(d), 0u);
        ASSERT_EQ(cmd(CBQ_SET_IF_STATUS, record(cbq_if_status_req{h, 3})).error, 0);
        ASSERT_EQ(cmd(CBQ_LEAVE_CONFIG, record(h)).error, 0);
    }

    static kr::IpFlowConfig udp(uint32_t src, uint32_t dst, uint16_t dport) {
        kr::IpFlowConfig f;
        f.kind = kr::IpFlowKind::greedy;
        f.tuple = {src, dst, kr::kIpProtoUdp, 5000, dport};
        f.size = 1500;
        return f;
    }
    // Frame bytes (IP and MAC header) of a tuple that arrived at s.
    static uint64_t arrived(kr::Stream &s, const kr::IpTuple &t) {
        std::optional<kr::IpRxCount> c = kr::ip_rx_count(s, t);
        return c ? c->bytes + 14 * c->packets : 0;
    }

    cbq_module *rtr_ = nullptr;
    cbq_module *lan_ = nullptr;
    kr::Stream *host_ip_ = nullptr;
    kr::Stream *host_arp_ = nullptr;
    kr::Stream *router_ = nullptr;
    kr::Stream *st_[2] = {};
    std::vector<std::unique_ptr<kr::Stream>> far_;
};

TEST_P(LanE2ETest, ForwardedTrafficIsShapedBothWaysAndTheHostIsReached) {
    pair();
    shape(&rtr_->out, 3000000, 2000000);  // from the LAN
    shape(&rtr_->in, 3000000, 1000000);   // from the router

    // The router announces itself (a gratuitous ARP), which teaches the box
    // its MAC and reaches this host's ARP.
    router_->write(frame_msg(arp_frame(kBroadcast, kRouterMac, 1, kRouterMac, kRouterIp, kRouterIp)));
    run();
    EXPECT_EQ(rtr_->in.know_router, 1);
    EXPECT_EQ(lan_->in.know_router, 1);
    EXPECT_EQ(kr::arp_rx_counts(*host_arp_)->packets, 1u);

    const hrtime_t t0 = gethrtime();
    const kr::IpTuple up_a{kStationIp, kRemoteIp, kr::kIpProtoUdp, 5000, 6000};
    const kr::IpTuple up_b{ip4(10, 1, 0, 52), kRemote2, kr::kIpProtoUdp, 5000, 7000};
    const kr::IpTuple down_a{kRemoteIp, kStationIp, kr::kIpProtoUdp, 5000, 6000};
    const kr::IpTuple down_b{kRemote2, ip4(10, 1, 0, 52), kr::kIpProtoUdp, 5000, 7000};
    const kr::IpTuple mine{kRemoteIp, kLocalIp, kr::kIpProtoUdp, 5000, 9000};
    kr::IpFlowConfig f = udp(up_a.src, up_a.dst, 6000);
    ASSERT_GT(kr::ip_add_flow(*st_[0], f), 0);
    f = udp(up_b.src, up_b.dst, 7000);
    ASSERT_GT(kr::ip_add_flow(*st_[1], f), 0);
    f = udp(down_a.src, down_a.dst, 6000);
    f.next_hop = mac(kStationMac);
    ASSERT_GT(kr::ip_add_flow(*router_, f), 0);
    f = udp(down_b.src, down_b.dst, 7000);
    f.next_hop = mac(kOtherMac);
    ASSERT_GT(kr::ip_add_flow(*router_, f), 0);
    // This host's own traffic: 400 kbit/s from the internet.
    f = udp(mine.src, mine.dst, 9000);
    f.kind = kr::IpFlowKind::constant_rate;
    f.size = 500;
    f.rate_bps = 400000;
    f.next_hop = mac(kOurMac);
    const int mine_id = kr::ip_add_flow(*router_, f);
    ASSERT_GT(mine_id, 0);
    run();

    engine().advance_to(t0 + 2 * kSec);  // settle
    const kr::IpTuple ts[] = {up_a, up_b, down_a, down_b};
    kr::Stream *at[] = {router_, router_, st_[0], st_[1]};
    uint64_t before[4];
    for (int i = 0; i < 4; i++) {
        before[i] = arrived(*at[i], ts[i]);
    }
    const uint64_t mine_before = kr::ip_flow_stats(*router_, mine_id)->packets;
    engine().advance_to(t0 + 12 * kSec);
    const double want[] = {3.0, 2.0, 3.0, 1.0};
    const char *names[] = {"to the internet, class a", "to the internet, class b",
                           "from the internet, class a", "from the internet, class b"};
    for (int i = 0; i < 4; i++) {
        const double mbps = static_cast<double>(arrived(*at[i], ts[i]) - before[i]) * 8 / 10 / 1e6;
        RecordProperty(std::string("mbps_") + std::to_string(i), std::to_string(mbps));
        EXPECT_NEAR(mbps, want[i], want[i] * 0.02) << names[i];
    }
    // The shaped classes overflowed: the offer was above their rates.
    EXPECT_GT(rtr_->out.ifd.root_class->drops, 0u);
    EXPECT_GT(rtr_->in.ifd.root_class->drops, 0u);

    // Everything the router sent this host arrived at its ip stream (the
    // last packets may still be under way).
    const uint64_t sent = kr::ip_flow_stats(*router_, mine_id)->packets - mine_before;
    const uint64_t got = kr::ip_rx_count(*host_ip_, mine)->packets;
    EXPECT_GT(sent, 900u);  // 400 kbit/s of 500-byte packets
    EXPECT_GE(got + 2, kr::ip_flow_stats(*router_, mine_id)->packets);
    // In PROMISC mode nothing of the forwarded traffic reached this host,
    // although its NIC takes every frame: its ip asked for its own
    // (in NON_PROMISC mode the stations address the box's MAC, which its
    // own ip sees as well); nothing was malformed.
    if (GetParam() == 1) {
        EXPECT_EQ(kr::ip_rx_totals(*host_ip_)->packets, got);
        EXPECT_EQ(kr::ip_rx_totals(*host_ip_)->fastpath, got);  // stripped, not wrapped
    }
    for (const ifstate *s : {&rtr_->in, &rtr_->out, &lan_->in, &lan_->out}) {
        EXPECT_EQ(s->iptrans_malformed, 0u);
    }
}

// The router is replaced while the LAN runs: the new one, with another
// MAC, announces the router's address by ARP; the box follows it (with a
// console line naming both MACs) and traffic flows both ways again.
TEST_P(LanE2ETest, AReplacedRouterIsFollowedAndTheLanKeepsWorking) {
    pair();
    shape(&rtr_->out, 3000000, 2000000);
    shape(&rtr_->in, 3000000, 1000000);
    router_->write(frame_msg(arp_frame(kBroadcast, kRouterMac, 1, kRouterMac, kRouterIp, kRouterIp)));
    run();
    EXPECT_EQ(rtr_->in.know_router, 1);

    constexpr Mac kNewRouterMac = {0x02, 0x00, 0x00, 0x00, 0x01, 0x02};
    const hrtime_t t0 = gethrtime();
    const hrtime_t swap = t0 + 2 * kSec;
    // Before and after the swap: a station's traffic to the internet and
    // the internet's back to it, 1 Mbit/s each way, on tuples of their own.
    const auto flow = [&](const kr::IpTuple &t, hrtime_t from, hrtime_t to, const kr::MacAddr &hop) {
        kr::IpFlowConfig f = udp(t.src, t.dst, t.dport);
        f.tuple = t;
        f.kind = kr::IpFlowKind::constant_rate;
        f.size = 500;
        f.rate_bps = 1000000;
        f.start = from;
        f.stop = to;
        f.next_hop = hop;
        return f;
    };
    const kr::IpTuple up1{kStationIp, kRemoteIp, kr::kIpProtoUdp, 5001, 6000};
    const kr::IpTuple down1{kRemoteIp, kStationIp, kr::kIpProtoUdp, 5001, 6000};
    const kr::IpTuple up2{kStationIp, kRemoteIp, kr::kIpProtoUdp, 5002, 6000};
    const kr::IpTuple down2{kRemoteIp, kStationIp, kr::kIpProtoUdp, 5002, 6000};
    // In PROMISC mode the station addresses the router itself, and learns
    // the new one's MAC from its announcement; in NON_PROMISC mode it
    // addresses the box.
    const kr::MacAddr hop1 = GetParam() == 1 ? mac(kRouterMac) : mac(kOurMac);
    const kr::MacAddr hop2 = GetParam() == 1 ? mac(kNewRouterMac) : mac(kOurMac);
    const int u1 = kr::ip_add_flow(*st_[0], flow(up1, t0, swap, hop1));
    const int d1 = kr::ip_add_flow(*router_, flow(down1, t0, swap, mac(kStationMac)));
    ASSERT_GT(u1, 0);
    ASSERT_GT(d1, 0);
    engine().advance_to(swap);
    EXPECT_GT(kr::ip_rx_count(*router_, up1)->packets, 400u);
    EXPECT_GT(kr::ip_rx_count(*st_[0], down1)->packets, 400u);

    // The old router goes; the new one on its cable announces itself.
    ASSERT_EQ(kr::simeth_set_discard(10), 0);
    add_unit(11, mac(kNewRouterMac));
    ASSERT_EQ(kr::simeth_connect(0, 11), 0);
    kr::Stream *next = far_end(11, kr::kEtherBroadcast);
    next->write(frame_msg(arp_frame(kBroadcast, kNewRouterMac, 1, kNewRouterMac, kRouterIp, kRouterIp)));
    run();
    const std::string changed =
        "korvo : Router mac_addr for interface simeth0 changed from 2:0:0:0:1:1 to 2:0:0:0:1:2";
    size_t lines = 0;
    for (const kr::ConsoleRecord &r : kr::console_records()) {
        lines += r.text == changed ? 1 : 0;
    }
    EXPECT_EQ(lines, 1u) << changed;
    for (const ifstate *s : {&rtr_->in, &lan_->in}) {
        EXPECT_EQ(std::memcmp(s->router_mac, kNewRouterMac.data(), 6), 0);
    }

    const hrtime_t t1 = gethrtime();
    const int u2 = kr::ip_add_flow(*st_[0], flow(up2, t1, t1 + 2 * kSec, hop2));
    const int d2 = kr::ip_add_flow(*next, flow(down2, t1, t1 + 2 * kSec, mac(kStationMac)));
    ASSERT_GT(u2, 0);
    ASSERT_GT(d2, 0);
    engine().advance_to(t1 + 3 * kSec);
    const uint64_t up_sent = kr::ip_flow_stats(*st_[0], u2)->packets;
    const uint64_t down_sent = kr::ip_flow_stats(*next, d2)->packets;
    EXPECT_GT(up_sent, 400u);
    EXPECT_GT(down_sent, 400u);
    EXPECT_EQ(kr::ip_rx_count(*next, up2).value_or(kr::IpRxCount{}).packets, up_sent);
    EXPECT_EQ(kr::ip_rx_count(*st_[0], down2).value_or(kr::IpRxCount{}).packets, down_sent);
}

INSTANTIATE_TEST_SUITE_P(Modes, LanE2ETest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int32_t> &i) {
                             return std::string(i.param == 1 ? "Promisc" : "NonPromisc");
                         });

}  // namespace
}  // namespace korvo_test
