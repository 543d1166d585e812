// The transparent LAN mode through a paired router/LAN stream pair: the
// router's MAC learnt from a frame that speaks for a router address (or the
// first frame, with none configured) and re-learnt from a replaced router's
// ARP, admission on both sides in PROMISC and NON_PROMISC mode, the frame
// header of Ethernet II and IEEE 802.3 frames, where frames from the LAN
// and from the router go, delivery up to this host's IP and ARP streams,
// and malformed frames.
#include <gtest/gtest.h>

#include <platform/kmem_stats.h>
#include <platform/log.h>

#include <sys/cmn_err.h>

#include <platform/engine.h>
#include <platform/sinkdrv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "korvo_lan_fixture.h"

namespace korvo_test {
namespace {

// The multicast MAC of an IPv4 group.
Mac group_mac(uint32_t group) {
    return {0x01,
            0x00,
            0x5e,
            static_cast<uint8_t>((group >> 16) & 0x7f),
            static_cast<uint8_t>(group >> 8),
            static_cast<uint8_t>(group)};
}

// Counts console records at level CE_WARN whose whole text equals the given one. A partial match
// adds nothing, so a warning with a different interface name or MAC shows up as a wrong count.
size_t warnings(const std::string &text) {
    size_t n = 0;
    for (const kr::ConsoleRecord &r : kr::console_records()) {
        n += r.level == CE_WARN && r.text == text ? 1 : 0;
    }
    return n;
}

// The frame f with its destination (at 0) or source (at 6) MAC replaced.
Bytes with_mac(Bytes f, size_t at, const Mac &m) {
    // f is passed by value, so the caller's frame stays as it was and can serve as both input and
    // base of the expected output. The frame must hold at least at + 6 bytes, since the copy does
    // not extend it.
    std::copy(m.begin(), m.end(), f.begin() + static_cast<ptrdiff_t>(at));
    return f;
}

// Both texts are compared for equality by warnings(), so wording, interface name and final full
// stop all count. The MAC is printed without leading zeros in its bytes.
const char kUnknown[] = "korvo : Router mac_addr unknown for interface krlan0. Dropping packet.";
const char kLearnt[] = "korvo : Router mac_addr for interface krsink0 set to 2:0:0:0:1:1";

// Adds nothing to the fixture; it gives these tests their own suite name.
class IptransTest : public LanFixture {};

// ---------------------------------------------------------------- learning

// The router's MAC set for both sides.
void expect_router(const cbq_module *rtr, const cbq_module *lan, const Mac &m) {
    for (const ifstate *s : {&rtr->in, &lan->in}) {
        EXPECT_EQ(s->know_router, 1);
        EXPECT_EQ(std::memcmp(s->router_mac, m.data(), 6), 0);
    }
}

// With the router's addresses configured, only a frame that speaks for one
// of them teaches the router's MAC: whatever else talks on the router side
// first is not taken for the router.
TEST_F(IptransTest, TheRouterIsLearntFromAFrameThatSpeaksForItsAddress) {
    pair();
    korvo_debug = 2;
    const Bytes up = ip_frame(kRouterMac, kStationMac, kStationIp, kRemoteIp);
    from_lan(up);
    EXPECT_TRUE(to_router().empty());
    EXPECT_EQ(warnings(kUnknown), 1u);
    EXPECT_TRUE(has_trace("cbq_read : iface krlan0 dropping IPtrans pkt"));

    const Bytes spoof = ip_frame(kStationMac, kOtherMac, kRouterIp, kStationIp);
    const struct {
        const char *name;
        Bytes frame;
    } strangers[] = {
        {"IP from another host", ip_frame(kStationMac, kOtherMac, kRemoteIp, kStationIp)},
        {"ARP from another host", arp_frame(kBroadcast, kOtherMac, 1, kOtherMac, kStationIp, kStationIp)},
        {"the router's MAC forwarding for the internet",
         ip_frame(kStationMac, kRouterMac, kRemoteIp, kStationIp)},
        {"a router address cut off", Bytes(spoof.begin(), spoof.begin() + 29)},
        {"802.3 carrying a router address", ieee(kStationMac, kOtherMac, 6, ipv4_udp(kRouterIp, kStationIp))},
    };
    for (const auto &c : strangers) {
        SCOPED_TRACE(c.name);
        kr::clear_strlog();
        from_router(c.frame);
        EXPECT_TRUE(to_lan().empty());
        EXPECT_EQ(rtr_->in.know_router, 0);
        EXPECT_EQ(lm_->in.know_router, 0);
        EXPECT_TRUE(
            has_trace("cbq_keep_pkt : received a pkt on the router side which wasn't sent by the "
                      "router. dropping it."));
    }
    EXPECT_EQ(warnings(kLearnt), 0u);

    // The router announces itself (a gratuitous ARP): learnt for both sides
    // and admitted.
    const Bytes hello = arp_frame(kBroadcast, kRouterMac, 1, kRouterMac, kRouterIp, kRouterIp);
    from_router(hello);
    EXPECT_EQ(to_lan(), std::vector<Bytes>{hello});
    EXPECT_EQ(warnings(kLearnt), 1u);
    expect_router(rtr_, lm_, kRouterMac);
    from_lan(up);
    EXPECT_EQ(to_router(), std::vector<Bytes>{up});
    EXPECT_EQ(warnings(kUnknown), 1u);
}

// An IP packet whose source is one of the router's addresses teaches too.
TEST_F(IptransTest, TheRouterIsLearntFromAnIpPacketOfItsOtherAddress) {
    pair();
    const Bytes down = ip_frame(kStationMac, kRouterMac, kRouterIp2, kStationIp);
    from_router(down);
    EXPECT_EQ(to_lan(), std::vector<Bytes>{down});
    expect_router(rtr_, lm_, kRouterMac);
}

// Without router addresses the first frame on the router side teaches, once.
TEST_F(IptransTest, WithoutRouterAddressesTheFirstFrameTeaches) {
    LanParams p;
    p.router_addrs = false;
    pair(p);
    korvo_debug = 2;
    const Bytes down = ip_frame(kStationMac, kRouterMac, kRemoteIp, kStationIp);
    from_router(down);
    EXPECT_EQ(to_lan(), std::vector<Bytes>{down});
    EXPECT_EQ(warnings(kLearnt), 1u);
    expect_router(rtr_, lm_, kRouterMac);

    // Learnt once: a frame from another MAC is not the router's, and with
    // no address to speak for, not even its ARP re-learns.
    engine().advance(2'000'000'000);
    from_router(ip_frame(kStationMac, kOtherMac, kRemoteIp, kStationIp));
    from_router(arp_frame(kBroadcast, kOtherMac, 1, kOtherMac, kRouterIp, kRouterIp));
    from_router(down);
    EXPECT_EQ(to_lan(), std::vector<Bytes>{down});
    EXPECT_EQ(warnings(kLearnt), 1u);
    expect_router(rtr_, lm_, kRouterMac);
    EXPECT_TRUE(has_trace(
        "cbq_keep_pkt : received a pkt on the router side which wasn't sent by the router. dropping it."));
}

// A replaced router (or a standby with another MAC taking over) announces a
// router address by ARP: the box follows it, says so on the console, and
// the LAN reaches the new router; the old one is cut off.
TEST_F(IptransTest, AReplacedRouterIsRelearntFromItsArp) {
    pair();
    learn_router();
    engine().advance(2'000'000'000);
    korvo_debug = 2;
    const Mac kNewMac = kOtherMac;
    const Bytes to_new = ip_frame(kNewMac, kStationMac, kStationIp, kRemoteIp);
    const Bytes from_new = ip_frame(kStationMac, kNewMac, kRemoteIp, kStationIp);

    // Its IP traffic alone teaches nothing.
    from_router(from_new);
    EXPECT_TRUE(to_lan().empty());
    expect_router(rtr_, lm_, kRouterMac);

    const Bytes announce = arp_frame(kBroadcast, kNewMac, 1, kNewMac, kRouterIp, kStationIp);
    from_router(announce);
    EXPECT_EQ(to_lan(), std::vector<Bytes>{announce});
    EXPECT_EQ(
        warnings("korvo : Router mac_addr for interface krsink0 changed from 2:0:0:0:1:1 to 2:0:0:0:2:44"),
        1u);
    expect_router(rtr_, lm_, kNewMac);
    from_router(from_new);
    EXPECT_EQ(to_lan(), std::vector<Bytes>{from_new});
    from_lan(to_new);
    EXPECT_EQ(to_router(), std::vector<Bytes>{to_new});
    // The old router's frames, and the LAN's frames to it, are dropped.
    from_router(ip_frame(kStationMac, kRouterMac, kRemoteIp, kStationIp));
    from_lan(ip_frame(kRouterMac, kStationMac, kStationIp, kRemoteIp));
    EXPECT_TRUE(to_lan().empty());
    EXPECT_TRUE(to_router().empty());

    // A change holds for a second: two hosts claiming the router's address
    // cannot make it flap (nor fill the console) faster.
    const Bytes old_back = arp_frame(kBroadcast, kRouterMac, 2, kRouterMac, kRouterIp, kStationIp);
    from_router(old_back);
    EXPECT_TRUE(to_lan().empty());
    expect_router(rtr_, lm_, kNewMac);
    EXPECT_TRUE(has_trace("cbq_keep_pkt : router mac_addr changed less than a second ago. dropping it"));
    engine().advance(1'000'000'000);
    from_router(old_back);  // an ARP reply re-learns as a request does
    EXPECT_EQ(to_lan().size(), 1u);
    expect_router(rtr_, lm_, kRouterMac);
    EXPECT_EQ(
        warnings("korvo : Router mac_addr for interface krsink0 changed from 2:0:0:0:2:44 to 2:0:0:0:1:1"),
        1u);
}

// Frames from the LAN never teach the router's MAC: not at start-up, not
// once it is known, whatever router address they claim.
TEST_F(IptransTest, ALanFrameClaimingTheRouterAddressTeachesNothing) {
    pair();
    const Bytes claims[] = {
        arp_frame(kBroadcast, kOtherMac, 1, kOtherMac, kRouterIp, kRouterIp),
        arp_frame(kRouterMac, kOtherMac, 2, kOtherMac, kRouterIp, kStationIp),
        ip_frame(kRouterMac, kOtherMac, kRouterIp, kRemoteIp),
    };
    for (const Bytes &f : claims) {
        from_lan(f);
    }
    EXPECT_EQ(rtr_->in.know_router, 0);
    EXPECT_EQ(lm_->in.know_router, 0);

    learn_router();
    engine().advance(2'000'000'000);
    for (const Bytes &f : claims) {
        from_lan(f);
    }
    (void)to_router();
    expect_router(rtr_, lm_, kRouterMac);
    EXPECT_EQ(warnings(kLearnt), 1u);
    for (const kr::ConsoleRecord &r : kr::console_records()) {
        EXPECT_EQ(r.text.find("changed"), std::string::npos) << r.text;
    }
}

// While the router is unknown, a flood from the LAN writes one warning a
// second, not one per frame.
TEST_F(IptransTest, TheUnknownRouterWarningComesOnceASecond) {
    pair();
    for (int i = 0; i < 20; i++) {
        from_lan(ip_frame(kRouterMac, kStationMac, kStationIp, kRemoteIp));  // 20 ms apart
    }
    EXPECT_EQ(warnings(kUnknown), 1u);
    engine().advance(1'000'000'000);
    from_lan(ip_frame(kRouterMac, kStationMac, kStationIp, kRemoteIp));
    EXPECT_EQ(warnings(kUnknown), 2u);
    EXPECT_TRUE(to_router().empty());
}

TEST_F(IptransTest, AConfiguredRouterIsKnownFromTheStart) {
    LanParams p;
    p.router_mac_known = true;
    pair(p);
    const Bytes up = ip_frame(kRouterMac, kStationMac, kStationIp, kRemoteIp);
    from_lan(up);
    EXPECT_EQ(to_router(), std::vector<Bytes>{up});
    // The first frame on the router side teaches nothing.
    from_router(ip_frame(kStationMac, kOtherMac, kRemoteIp, kStationIp));
    EXPECT_TRUE(to_lan().empty());
    EXPECT_EQ(std::memcmp(rtr_->in.router_mac, kRouterMac.data(), 6), 0);
    EXPECT_TRUE(kr::console_records().empty());

    // A configured MAC stays: an ARP of another MAC for a router address is
    // dropped and warned about, once a second.
    const Bytes claim = arp_frame(kBroadcast, kOtherMac, 1, kOtherMac, kRouterIp, kStationIp);
    from_router(claim);
    from_router(claim);
    EXPECT_TRUE(to_lan().empty());
    expect_router(rtr_, lm_, kRouterMac);
    const char kPinned[] =
        "korvo : Router mac_addr for interface krsink0 is configured as 2:0:0:0:1:1; 2:0:0:0:2:44 announcing "
        "a "
        "router address is ignored";
    EXPECT_EQ(warnings(kPinned), 1u);
    EXPECT_EQ(kr::console_records().size(), 1u);
}

// --------------------------------------------------------------- admission

struct AdmitCase {
    const char *name;
    Bytes frame;
    // For a kept frame the other side must yield exactly one frame, for a dropped one none at all.
    bool kept;
    Bytes out;  // what leaves on the other side when kept; empty: the frame itself
    // Checked for kept and dropped frames alike. Drops look the same from outside, so this text is
    // what shows which rule made the decision.
    const char *trace;
};

// The frames that left on the other side (got) for one admission case.
void check_admission(const AdmitCase &c, const std::vector<Bytes> &got) {
    // The caller must clear the trace log before sending the frame and pass in what left since
    // then; otherwise an earlier case could satisfy the checks.
    SCOPED_TRACE(c.name);
    if (!c.kept) {
        EXPECT_TRUE(got.empty());
    } else {
        // An empty out stands for "unchanged", which spares most cases from repeating the frame.
        // It also means that a case cannot ask for an empty frame as output.
        EXPECT_EQ(got, std::vector<Bytes>{c.out.empty() ? c.frame : c.out});
    }
    EXPECT_TRUE(has_trace(c.trace)) << c.trace;
}

// In PROMISC mode the LAN side admits frames by their MAC addresses and, for ARP, by the address
// asked for. Admitted frames leave unchanged, so no case here fills in out.
TEST_F(IptransTest, PromiscuousNetworkSideTakesWhatIsForTheRouter) {
    pair();
    // Without learning first, the frames would be dropped for want of a router MAC before these
    // rules are reached.
    learn_router();
    korvo_debug = 2;
    const AdmitCase cases[] = {
        {"unicast to the router",
         ip_frame(kRouterMac, kStationMac, kStationIp, kRemoteIp),
         true,
         {},
         "cbq_keep_pkt : network side received a valid pkt"},
        {"unicast to another MAC",
         ip_frame(kOtherMac, kStationMac, kStationIp, kRemoteIp),
         false,
         {},
         "cbq_keep_pkt : network side received a unicast not for the router. dropping it."},
        {"broadcast",
         ip_frame(kBroadcast, kStationMac, kStationIp, ip4(10, 1, 0, 255)),
         true,
         {},
         "cbq_keep_pkt : network side received a valid pkt"},
        {"sent by the router",
         ip_frame(kBroadcast, kRouterMac, kRouterIp, ip4(10, 1, 0, 255)),
         false,
         {},
         "cbq_keep_pkt : received a pkt from the router on the network side. dropping it"},
        {"ARP request for this host",
         arp_frame(kBroadcast, kStationMac, 1, kStationMac, kStationIp, kLocalIp),
         false,
         {},
         "cbq_keep_pkt : network side receive an ARP request to get the local mac addr. dropping it"},
        {"ARP request for the router",
         arp_frame(kBroadcast, kStationMac, 1, kStationMac, kStationIp, kRouterIp),
         true,
         {},
         "cbq_keep_pkt : network side received a valid pkt"},
    };
    for (const AdmitCase &c : cases) {
        // Several cases expect the same "received a valid pkt" line, so a line left by an earlier
        // case would let a later one pass wrongly.
        kr::clear_strlog();
        from_lan(c.frame);
        check_admission(c, to_router());
    }
    // The log was cleared before the last case, so this line was written while that case's frame
    // was handled.
    EXPECT_TRUE(has_trace("cbq_keep_pkt : iptrans_mode = PROMISC"));
}

// In NON_PROMISC mode stations send the router's traffic to this host's MAC. The IP address then
// decides: a datagram for kLocalIp is dropped here, while one for kRemoteIp leaves with its
// destination MAC changed to the router's.
TEST_F(IptransTest, NonPromiscuousNetworkSideStandsForTheRouter) {
    LanParams p;
    // 2 selects NON_PROMISC and 1 PROMISC, as the traces at the end of the two admission tests
    // show.
    p.iptrans_mode = 2;
    pair(p);
    // The rewrite puts the router's MAC into kept unicast frames, so that MAC has to be known
    // before the first case.
    learn_router();
    korvo_debug = 2;
    const Bytes to_us = ip_frame(kOurMac, kStationMac, kStationIp, kRemoteIp);
    // For this reply the expected output differs in the Ethernet destination alone; the ARP body
    // must come out byte for byte as it went in.
    const Bytes reply = arp_frame(kOurMac, kStationMac, 2, kStationMac, kStationIp, kRouterIp);
    const AdmitCase cases[] = {
        {"unicast IP for this host",
         ip_frame(kOurMac, kStationMac, kStationIp, kLocalIp),
         false,
         {},
         "cbq_keep_pkt : network side  received a pkt for us. dropping it"},
        {"unicast IP for elsewhere", to_us, true, with_mac(to_us, 0, kRouterMac),
         "cbq_keep_pkt : network side received a valid pkt"},
        {"ARP broadcast for the router",
         arp_frame(kBroadcast, kStationMac, 1, kStationMac, kStationIp, kRouterIp),
         false,
         {},
         "cbq_keep_pkt : network side received an ARP bcast to get the router mac. dropping it"},
        {"ARP broadcast for its other address",
         arp_frame(kBroadcast, kStationMac, 1, kStationMac, kStationIp, kRouterIp2),
         false,
         {},
         "cbq_keep_pkt : network side received an ARP bcast to get the router mac. dropping it"},
        {"ARP broadcast for this host",
         arp_frame(kBroadcast, kStationMac, 1, kStationMac, kStationIp, kLocalIp),
         false,
         {},
         "cbq_keep_pkt : network side received an ARP bcast to get our mac addr. dropping it"},
        {"other broadcast",
         ip_frame(kBroadcast, kStationMac, kStationIp, ip4(10, 1, 0, 255)),
         true,
         {},
         "cbq_keep_pkt : network side received a mcast/bcast. sending it "},
        {"ARP reply this host sent",
         arp_frame(kStationMac, kOurMac, 2, kOurMac, kLocalIp, kStationIp),
         false,
         {},
         "cbq_keep_pkt : network side received an ARP reply that we sent. dropping it"},
        {"ARP reply to this host", reply, true, with_mac(reply, 0, kRouterMac),
         "cbq_keep_pkt : network side received an ARP pkt. sending it"},
        {"unicast that is not IP",
         ether(kOurMac, kStationMac, 0x88cc, Bytes(46, 1)),
         false,
         {},
         "cbq_keep_pkt : network side received a non IP pkt. dropping it"},
    };
    for (const AdmitCase &c : cases) {
        kr::clear_strlog();
        from_lan(c.frame);
        check_admission(c, to_router());
    }
    EXPECT_TRUE(has_trace("cbq_keep_pkt : iptrans_mode = NON_PROMISC"));
}

// The counterpart of the rewrite on the LAN side: frames from the router leave with this host's
// MAC as their source, so that stations answer to this host. ARP carries the sender's MAC a second
// time in its body, and that copy must change too.
TEST_F(IptransTest, RouterSideSpeaksForThisHostInNonPromiscuousMode) {
    const Bytes ip = ip_frame(kStationMac, kRouterMac, kRemoteIp, kStationIp);
    const Bytes arp = arp_frame(kBroadcast, kRouterMac, 1, kRouterMac, kRouterIp, kStationIp);
    // An 802.3 frame with DSAP 6 counts as IP, so it passes the rule that admits nothing but ARP
    // and IP, and gets the same new source MAC.
    const Bytes llc = ieee(kStationMac, kRouterMac, 6, ipv4_udp(kRemoteIp, kStationIp));
    const Bytes other = ether(kStationMac, kRouterMac, 0x88cc, Bytes(46, 1));
    Bytes arp_out = with_mac(arp, 6, kOurMac);
    // Offset 22 is the 14-byte Ethernet header plus the 8 bytes of ARP fixed fields (hardware
    // type, protocol type, two lengths, operation) that precede the sender's hardware address.
    std::copy(kOurMac.begin(), kOurMac.end(), arp_out.begin() + 22);  // ARP sender hardware address

    LanParams p;
    // With the MAC configured, the first case is judged by the same rules as the others and does
    // not double as the learning frame.
    p.router_mac_known = true;
    p.iptrans_mode = 2;
    pair(p);
    korvo_debug = 2;
    const AdmitCase cases[] = {
        {"IP", ip, true, with_mac(ip, 6, kOurMac), "cbq_keep_pkt : router side received a valid pkt"},
        {"ARP", arp, true, arp_out, "cbq_keep_pkt : router side received a valid pkt"},
        {"802.3 with SAP 6", llc, true, with_mac(llc, 6, kOurMac),
         "cbq_keep_pkt : router side received a valid pkt"},
        {"another type",
         other,
         false,
         {},
         "cbq_keep_pkt : router side received neither an ARP nor an IP pkt. dropping it"},
    };
    for (const AdmitCase &c : cases) {
        kr::clear_strlog();
        from_router(c.frame);
        check_admission(c, to_lan());
    }
    // Four frames were sent but just the ARP one goes up, so one message per ARP stream is right.
    // It asks for a station, not for this host, and goes up all the same.
    for (kr::Stream *a : arp_) {
        EXPECT_EQ(up(*a).size(), 1u);  // the ARP request went up as well
    }

    // PROMISC: addresses are left alone and any type passes.
    for (ifstate *s : {&rtr_->in, &lm_->in}) {
        // The mode is changed in place on both sides, so the pairing and the known router MAC
        // carry over from the cases above.
        s->iptrans_mode = 1;
    }
    from_router(ip);
    from_router(other);
    // ip now keeps the router's MAC as its source, and other, which was dropped a moment ago,
    // comes through.
    EXPECT_EQ(to_lan(), (std::vector<Bytes>{ip, other}));
}

// ------------------------------------------------------------ frame header

TEST_F(IptransTest, FrameHeaderOfEthernetAndIeeeFrames) {
    struct Case {
        const char *name;
        Bytes frame;
        // 1 stands for Ethernet II and 2 for 802.3; the value stays 0 when the MAC header is not
        // read. An Ethernet II frame fills ether_type and leaves ether_dsap 0, and an 802.3 frame
        // does the reverse.
        uint8_t frame_type;
        uint16_t ether_type;
        uint8_t dsap;
        // Set for type 0x0800 and for DSAP 6. The boundary cases show how the two formats are told
        // apart: a value up to 1500 in the type field is a length, 1501 is a type. The 1500-byte
        // case holds 3 bytes of LLC header and 1497 of data.
        int32_t is_ip;
    } cases[] = {
        {"IPv4", ether(kBroadcast, kStationMac, 0x0800, Bytes(20, 0)), 1, 0x0800, 0, 1},
        {"ARP", ether(kBroadcast, kStationMac, 0x0806, Bytes(28, 0)), 1, 0x0806, 0, 0},
        {"type 1501", ether(kBroadcast, kStationMac, 1501, Bytes(20, 0)), 1, 1501, 0, 0},
        {"type 1500 is a length", ieee(kBroadcast, kStationMac, 0xaa, Bytes(1497, 0), 1500), 2, 0, 0xaa, 0},
        {"802.3 with SAP 6", ieee(kBroadcast, kStationMac, 6, Bytes(20, 0)), 2, 0, 6, 1},
        {"802.3 with SAP 0x42", ieee(kBroadcast, kStationMac, 0x42, Bytes(20, 0)), 2, 0, 0x42, 0},
    };
    korvo_debug = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cut after byte 7 falls inside the source MAC (bytes 6 to 11), so the source and the
        // type field can be right only if the reader follows the message into its second block.
        mblk_t *mp = frame_msg(c.frame, {7});  // the header split over two blocks
        // The zeroed structure counts as not yet extracted, so each frame needs a fresh one.
        pkt_info p{};
        cbq_extract_frame_header(&rtr_->in, mp, &p);
        EXPECT_EQ(p.frame_type, c.frame_type);
        EXPECT_EQ(p.ether_type, c.ether_type);
        EXPECT_EQ(p.ether_dsap, c.dsap);
        EXPECT_EQ(p.is_ip, c.is_ip);
        EXPECT_EQ(p.len, c.frame.size());
        EXPECT_EQ(std::memcmp(p.ether_dst, kBroadcast.data(), 6), 0);
        EXPECT_EQ(std::memcmp(p.ether_src, kStationMac.data(), 6), 0);
        // Once per packet.
        p.len = 1;
        // The length was set to 1 as a marker. Had the second call read the frame again, the
        // marker would have been overwritten with the frame size.
        cbq_extract_frame_header(&rtr_->in, mp, &p);
        EXPECT_EQ(p.len, 1u);
        freemsg(mp);
    }
    // The log is not cleared between the cases, so these lines may come from any of them; 0x806,
    // for instance, comes from the ARP frame.
    EXPECT_TRUE(has_trace("cbq_extract_frame_header : frame header already extracted"));
    EXPECT_TRUE(has_trace("cbq_extract_frame_header : ether_src = 2:0:0:0:2:33"));
    EXPECT_TRUE(has_trace("cbq_extract_frame_header : ether_type = ETHER, ether_dsap = 0x806"));

    // Only Ethernet interfaces have their MAC header read.
    rtr_->dl_mac_type = DL_FDDI;
    // The same IPv4 frame that gave frame type 1 and is_ip 1 above. On an interface of another MAC
    // type both stay 0, yet the length is still taken from the message.
    mblk_t *mp = frame_msg(cases[0].frame);
    pkt_info p{};
    cbq_extract_frame_header(&rtr_->in, mp, &p);
    EXPECT_EQ(p.frame_type, 0);
    EXPECT_EQ(p.is_ip, 0);
    EXPECT_EQ(p.len, cases[0].frame.size());
    freemsg(mp);
}

// ------------------------------------------------------------ forwarding

enum Where { kDrop, kRouter, kShaper };

// Frames meant for kRouter and kShaper both arrive at to_router(), so the output alone cannot tell
// them apart. The difference is in the class counter of the router's outgoing side, which rises by
// one for a shaped frame and stays put otherwise.
TEST_F(IptransTest, FramesFromTheLanAreDroppedPassedOrShaped) {
    pair();
    learn_router();
    shape(&rtr_->out);
    const uint32_t rip = ip4(224, 0, 0, 9), grp = ip4(239, 1, 1, 1);
    struct Case {
        const char *name;
        Bytes frame;
        // For an ordinary group, 1 drops the frame, 2 sends it through the shaper and 3 passes it
        // on directly.
        uint32_t mcast_mode;
        // Applies to frames that are neither IP nor ARP: 2 passes them on directly and 0 shapes
        // them. The ARP reply is sent with 0 and still goes directly.
        int32_t nonip_mode;
        Where where;
    } cases[] = {
        {"ARP request", arp_frame(kBroadcast, kStationMac, 1, kStationMac, kStationIp, kRouterIp), 3, 2,
         kRouter},
        {"ARP reply", arp_frame(kRouterMac, kStationMac, 2, kStationMac, kStationIp, kRouterIp), 3, 0,
         kRouter},
        {"IP to the router", ip_frame(kRouterMac, kStationMac, kStationIp, kRouterIp), 3, 2, kRouter},
        {"IP to its other address", ip_frame(kRouterMac, kStationMac, kStationIp, kRouterIp2), 3, 2, kRouter},
        {"IP beyond the router", ip_frame(kRouterMac, kStationMac, kStationIp, kRemoteIp), 3, 2, kShaper},
        {"802.3 SAP 6 beyond the router", ieee(kRouterMac, kStationMac, 6, ipv4_udp(kStationIp, kRemoteIp)),
         3, 2, kShaper},
        {"not IP, DIRECT", ether(kRouterMac, kStationMac, 0x88cc, Bytes(46, 1)), 3, 2, kRouter},
        {"not IP, KORVO", ether(kRouterMac, kStationMac, 0x88cc, Bytes(46, 1)), 3, 0, kShaper},
        {"broadcast with TTL 1", ip_frame(kBroadcast, kStationMac, kStationIp, ip4(192, 0, 2, 255), 1), 3, 2,
         kRouter},
        {"broadcast of the sender's subnet",
         ip_frame(kBroadcast, kStationMac, kStationIp, ip4(10, 1, 0, 255)), 3, 2, kRouter},
        {"broadcast of a router's subnet",
         ip_frame(kBroadcast, kStationMac, kStationIp, ip4(172, 16, 9, 255)), 3, 2, kRouter},
        {"broadcast of a foreign subnet", ip_frame(kBroadcast, kStationMac, kStationIp, ip4(192, 0, 2, 255)),
         3, 2, kShaper},
        {"224.0.0.9, mcast_mode 1", ip_frame(group_mac(rip), kStationMac, kStationIp, rip), 1, 2, kRouter},
        {"224.0.0.9, mcast_mode 2", ip_frame(group_mac(rip), kStationMac, kStationIp, rip), 2, 2, kRouter},
        {"224.0.0.9, mcast_mode 3", ip_frame(group_mac(rip), kStationMac, kStationIp, rip), 3, 2, kRouter},
        {"239.1.1.1 TTL 1, mcast_mode 1", ip_frame(group_mac(grp), kStationMac, kStationIp, grp, 1), 1, 2,
         kRouter},
        {"239.1.1.1, mcast_mode 1", ip_frame(group_mac(grp), kStationMac, kStationIp, grp), 1, 2, kDrop},
        {"239.1.1.1, mcast_mode 2", ip_frame(group_mac(grp), kStationMac, kStationIp, grp), 2, 2, kShaper},
        {"239.1.1.1, mcast_mode 3", ip_frame(group_mac(grp), kStationMac, kStationIp, grp), 3, 2, kRouter},
    };
    korvo_debug = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The modes are set on the live interface before the frame is sent, so each frame is
        // judged by its own case's settings.
        rtr_->out.mcast_mode = c.mcast_mode;
        rtr_->out.nonip_mode = c.nonip_mode;
        // The counter keeps rising over the whole test, so each case looks at its own increase.
        const uint32_t before = shaped(&rtr_->out);
        from_lan(c.frame);
        const std::vector<Bytes> got = to_router();
        EXPECT_EQ(got, c.where == kDrop ? std::vector<Bytes>{} : std::vector<Bytes>{c.frame});
        EXPECT_EQ(shaped(&rtr_->out) - before, c.where == kShaper ? 1u : 0u);
    }
    EXPECT_TRUE(has_trace("cbq_rcv_from_network : pkt for router's IP address"));
    EXPECT_TRUE(has_trace("multicast_from_network : pkt dropped"));
    EXPECT_TRUE(has_trace("broadcast_from_network : sent to korvo"));
    EXPECT_TRUE(has_trace("cbq_rcv_from_network : pkt sent to korvo"));
}

// Pairing again counts the router's addresses again; the entries never
// given (0) match no frame.
TEST_F(IptransTest, EntriesNeverGivenAreNoRouterAddress) {
    pair();
    pair();
    // Two addresses counted twice make four, while just two were ever given. The count therefore
    // reaches over entries that are still 0, which is the state the two frames below need.
    ASSERT_EQ(rtr_->out.nrouter_addr, 4u);
    learn_router();
    shape(&rtr_->out);
    // Destination 0 equals an entry never given. If such an entry matched, the frame would pass as
    // one for the router itself and the class counter would not move.
    const Bytes to_zero = ip_frame(kRouterMac, kStationMac, kStationIp, 0);
    const Bytes bcast_zero = ip_frame(kBroadcast, kStationMac, kStationIp, ip4(0, 0, 0, 255));
    for (const Bytes &f : {to_zero, bcast_zero}) {
        const uint32_t before = shaped(&rtr_->out);
        from_lan(f);
        EXPECT_EQ(to_router(), std::vector<Bytes>{f});
        EXPECT_EQ(shaped(&rtr_->out) - before, 1u);
    }
}

TEST_F(IptransTest, FramesFromTheRouterGoToTheLanAndUp) {
    LanParams p;
    // With learning, the first case would also teach the MAC; configuring it keeps the cases
    // independent of their order.
    p.router_mac_known = true;
    pair(p);
    shape(&rtr_->in);
    const uint32_t rip = ip4(224, 0, 0, 9);
    struct Case {
        const char *name;
        Bytes frame;
        // Whether the frame leaves on the LAN. This is decided separately from delivery to this
        // host, so a frame can do either or both.
        bool lan;
        // Messages expected at the IP stream. For unicast the IP address decides, not the MAC: a
        // frame to kOurMac that carries kStationIp goes out to the LAN and not up.
        size_t ip;
        // Each ARP stream gets its own copy. A broadcast request goes up even when it asks for
        // another host, but it stays off the LAN when it asks for this one.
        size_t arp;  // per ARP stream
    } cases[] = {
        {"IP to 255.255.255.255", ip_frame(kBroadcast, kRouterMac, kRouterIp, 0xffffffff), true, 1, 0},
        {"IP broadcast of the subnet", ip_frame(kBroadcast, kRouterMac, kRouterIp, ip4(10, 1, 0, 255)), true,
         1, 0},
        {"IP broadcast MAC, this host's address", ip_frame(kBroadcast, kRouterMac, kRouterIp, kLocalIp),
         false, 1, 0},
        {"IP broadcast MAC, another address", ip_frame(kBroadcast, kRouterMac, kRouterIp, kStationIp), true,
         0, 0},
        {"ARP request for this host", arp_frame(kBroadcast, kRouterMac, 1, kRouterMac, kRouterIp, kLocalIp),
         false, 0, 1},
        {"ARP request for another host",
         arp_frame(kBroadcast, kRouterMac, 1, kRouterMac, kRouterIp, kStationIp), true, 0, 1},
        {"IP multicast", ip_frame(group_mac(rip), kRouterMac, kRouterIp, rip), true, 1, 0},
        {"unicast to a station", ip_frame(kStationMac, kRouterMac, kRemoteIp, kStationIp), true, 0, 0},
        {"unicast to this host", ip_frame(kOurMac, kRouterMac, kRemoteIp, kLocalIp), false, 1, 0},
        {"unicast to this host's MAC, another address", ip_frame(kOurMac, kRouterMac, kRemoteIp, kStationIp),
         true, 0, 0},
        {"ARP reply to this host", arp_frame(kOurMac, kRouterMac, 2, kRouterMac, kRouterIp, kLocalIp), false,
         0, 1},
        {"not IP", ether(kStationMac, kRouterMac, 0x88cc, Bytes(46, 1)), true, 0, 0},
    };
    korvo_debug = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        from_router(c.frame);
        EXPECT_EQ(to_lan(), c.lan ? std::vector<Bytes>{c.frame} : std::vector<Bytes>{});
        EXPECT_EQ(up(*ip_).size(), c.ip);
        for (kr::Stream *a : arp_) {
            EXPECT_EQ(up(*a).size(), c.arp);
        }
    }
    // Eight of the twelve cases are IP. The count includes the two that go up to this host without
    // reaching the LAN, so local delivery passes through the classes too; the three ARP frames and
    // the non-IP one do not.
    EXPECT_EQ(shaped(&rtr_->in), 8u);  // the IP frames, through the router side's classes
    EXPECT_TRUE(has_trace("cbq_rcv_from_router : ARP bcast to get our mac addr. send it up to ARP"));
    EXPECT_TRUE(has_trace("cbq_rcv_from_router : pkt sent to the network"));
    EXPECT_TRUE(has_trace("cbq_write : iface krlan0 sending IPtrans pkt to IP"));
    EXPECT_TRUE(has_trace("cbq_write : iface krlan0 sending IPtrans pkt to ARP"));
}

// -------------------------------------------------------- local delivery

TEST_F(IptransTest, DeliveryUpIsStrippedForTheFastPathAndWrappedOtherwise) {
    LanParams p;
    p.router_mac_known = true;
    pair(p);
    // Built apart from its Ethernet header, so that what arrives upstairs can be compared with the
    // bare datagram.
    const Bytes dgram = ipv4_udp(kRemoteIp, kLocalIp);
    const Bytes uni = ether(kOurMac, kRouterMac, 0x0800, dgram);
    const uint32_t rip = ip4(224, 0, 0, 9);
    const Bytes mc = ether(group_mac(rip), kRouterMac, 0x0800, ipv4_udp(kRouterIp, rip));

    // A unicast Ethernet II frame to a fast-path instance: the datagram alone.
    from_router(uni);
    std::vector<kr::HeadMessage> got = up(*ip_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, M_DATA);
    EXPECT_EQ(got[0].data, dgram);

    // Multicast, and unicast to an instance without a MAC header size: a
    // unit-data indication of 40 bytes in front of the datagram.
    struct Case {
        const char *name;
        Bytes frame;
        // 14 enables the fast path and 0 rules it out. The multicast case keeps 14, which shows
        // that a group destination is enough to bring on the indication.
        uint32_t mac_addr_sz;
        uint32_t group;
    } cases[] = {{"multicast", mc, 14, 1}, {"unicast, no fast path", uni, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ipm_->mac_addr_sz = c.mac_addr_sz;
        from_router(c.frame);
        (void)to_lan();
        got = up(*ip_);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, M_PROTO);
        const Bytes &d = got[0].data;
        // The 40 bytes are a 24-byte DL_UNITDATA_IND and two 8-byte addresses, each a 6-byte MAC
        // followed by a 2-byte SAP. The frame's own 14-byte header is gone, so the datagram begins
        // at offset 40.
        ASSERT_EQ(d.size(), 40 + c.frame.size() - 14);
        dl_unitdata_ind_t ind;
        std::memcpy(&ind, d.data(), sizeof ind);
        EXPECT_EQ(ind.dl_primitive, static_cast<t_uscalar_t>(DL_UNITDATA_IND));
        EXPECT_EQ(ind.dl_dest_addr_length, 8u);
        EXPECT_EQ(ind.dl_dest_addr_offset, 24u);
        EXPECT_EQ(ind.dl_src_addr_length, 8u);
        EXPECT_EQ(ind.dl_src_addr_offset, 32u);
        EXPECT_EQ(ind.dl_group_address, c.group);
        uint16_t sap;
        // The destination MAC lies at 24 with its SAP at 30, the source MAC at 32 with its SAP at
        // 38.
        EXPECT_TRUE(std::equal(c.frame.begin(), c.frame.begin() + 6, d.begin() + 24));
        std::memcpy(&sap, d.data() + 30, 2);
        // The SAP is read as a native 16-bit number, so it must be in host byte order, unlike the
        // type field of the frame it came from.
        EXPECT_EQ(sap, 0x0800);
        EXPECT_TRUE(std::equal(c.frame.begin() + 6, c.frame.begin() + 12, d.begin() + 32));
        std::memcpy(&sap, d.data() + 38, 2);
        EXPECT_EQ(sap, 0x0800);
        EXPECT_TRUE(std::equal(c.frame.begin() + 14, c.frame.end(), d.begin() + 40));
    }
}

// IP and ARP are delivered by different rules. An IP frame goes to the first instance with room,
// so a second one receives something only when the first is full; an ARP frame is copied to every
// stream that can take it.
TEST_F(IptransTest, OneIpInstanceAndEveryAcceptingArpStreamReceive) {
    LanParams p;
    p.router_mac_known = true;
    pair(p);
    kr::Stream *ip2 = open_module_stream();
    ASSERT_NE(ip2, nullptr);
    attach_by_list(module_of(*ip2), CBQ_OBJ_MODULE, "krip1");
    korvo_debug = 1;

    const Bytes uni = ip_frame(kOurMac, kRouterMac, kRemoteIp, kLocalIp);
    from_router(uni);
    EXPECT_EQ(up(*ip_).size(), 1u);
    EXPECT_EQ(up(*ip2).size(), 0u);
    // The first instance that cannot accept is passed over.
    noenable(ipm_->in.q);
    (void)putq(ipm_->in.q, frame_msg(Bytes(70000, 0)));
    // The filler must really reach the high-water mark. If it did not, the next frame would go to
    // the first instance as before and the case would test nothing.
    ASSERT_EQ(canput(ipm_->in.q), 0);
    from_router(uni);
    EXPECT_EQ(up(*ip2).size(), 1u);
    // enableok() only permits scheduling again; qenable() is needed to have the queue serviced,
    // after which run() lets the filler go up.
    enableok(ipm_->in.q);
    qenable(ipm_->in.q);
    run();
    // One message and no more: the frame sent meanwhile was not queued behind the filler for
    // later.
    EXPECT_EQ(up(*ip_).size(), 1u);  // the filler

    // ARP: every stream that accepts.
    const Bytes req = arp_frame(kBroadcast, kRouterMac, 1, kRouterMac, kRouterIp, kLocalIp);
    from_router(req);
    EXPECT_EQ(up(*arp_[0]).size(), 1u);
    EXPECT_EQ(up(*arp_[1]).size(), 1u);
    cbq_module *a1 = module_of(*arp_[1]);
    // The second stream is blocked in the same way, but here the first must still get its copy.
    noenable(a1->in.q);
    (void)putq(a1->in.q, frame_msg(Bytes(70000, 0)));
    from_router(req);
    EXPECT_EQ(up(*arp_[0]).size(), 1u);
    enableok(a1->in.q);
    qenable(a1->in.q);
    run();
    // The request this stream could not accept is lost to it; nothing delivers it once the queue
    // has drained.
    EXPECT_EQ(up(*arp_[1]).size(), 1u);  // the filler only

    // Without memory for a copy the instance gets nothing and nothing leaks;
    // the frame itself, delivered up only, is freed.
    mblk_t *mp = frame_msg(uni);
    // The fault is armed after the frame has been built, so the allocations made by frame_msg() do
    // not use it up. The first copymsg() made on the way up then fails.
    kr::fail_nth_alloc(1, kr::FAULT_COPYMSG);
    from_router(mp);
    EXPECT_EQ(up(*ip_).size(), 0u);
    EXPECT_TRUE(has_trace("cbq_sendup : copymsg() failed "));
    // Switching off the fast path brings in the second allocation, the one for the indication,
    // which the next fault is aimed at.
    ipm_->mac_addr_sz = 0;
    mp = frame_msg(uni);
    kr::fail_nth_alloc(2, kr::FAULT_ALLOCB);  // after the copy's block: the indication's
    from_router(mp);
    EXPECT_EQ(up(*ip_).size(), 0u);
    EXPECT_TRUE(has_trace("cbq_sendup : error creating DL_UNITDATA"));
    EXPECT_TRUE(to_lan().empty());
}

// ------------------------------------------------------- malformed frames

TEST_F(IptransTest, MalformedFramesAreDroppedAndCounted) {
    // A full ARP frame is 42 bytes, 14 of header and 28 of body. The case cut to 41 bytes is one
    // short, the smallest possible truncation.
    const Bytes arp = arp_frame(kBroadcast, kStationMac, 1, kStationMac, kStationIp, kRouterIp);
    struct Case {
        const char *name;
        Bytes frame;
        // Must match the reason in the trace word for word, since it is pasted into the expected
        // text below.
        const char *why;
    } cases[] = {
        {"empty", {}, "shorter than a MAC header"},
        {"5 bytes", Bytes(5, 0xff), "shorter than a MAC header"},
        {"13 bytes", Bytes(13, 0xff), "shorter than a MAC header"},
        {"802.3 length beyond the data", ieee(kBroadcast, kStationMac, 6, Bytes(40, 0), 200),
         "802.3 length beyond the data"},
        {"ARP cut short", Bytes(arp.begin(), arp.begin() + 41), "truncated ARP"},
        {"ARP without its body", Bytes(arp.begin(), arp.begin() + 14), "truncated ARP"},
    };
    // The pair starts without a router MAC, so any learning from a malformed frame would show in
    // know_router.
    pair();
    korvo_debug = 1;
    // A malformed frame teaches nothing about the router.
    for (const Case &c : cases) {
        from_router(c.frame);
    }
    EXPECT_EQ(rtr_->in.know_router, 0);
    // One count per frame: each of them is rejected once on its way in, not once at each stage.
    EXPECT_EQ(rtr_->in.iptrans_malformed, std::size(cases));
    EXPECT_TRUE(kr::console_records().empty());
    // From here on the router is known, so a drop can no longer be put down to its missing MAC.
    learn_router();
    shape(&rtr_->out);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kr::clear_strlog();
        // The router side already counts the frames sent above, so each case compares with the
        // value just before it.
        const uint32_t r = rtr_->in.iptrans_malformed, l = lm_->in.iptrans_malformed;
        from_router(frame_msg(c.frame, {3}));
        from_lan(frame_msg(c.frame, {9}));
        EXPECT_TRUE(to_lan().empty());
        EXPECT_TRUE(to_router().empty());
        EXPECT_EQ(rtr_->in.iptrans_malformed, r + 1);
        EXPECT_EQ(lm_->in.iptrans_malformed, l + 1);
        // The counters show that both sides rejected the frame; the trace shows that it was for
        // the reason given.
        EXPECT_TRUE(
            has_trace(std::string("cbq_keep_pkt : iface krlan0 dropping a malformed frame (") + c.why + ")"));
        // Written from above either stream: the forwarding decisions drop
        // them as well.
        const uint32_t ro = rtr_->out.iptrans_malformed, lo = lm_->out.iptrans_malformed;
        router_->write(frame_msg(c.frame));
        lan_->write(frame_msg(c.frame));
        run();
        EXPECT_TRUE(to_lan().empty());
        EXPECT_TRUE(to_router().empty());
        // Frames written from above are counted on the out side, apart from the in-side counters
        // checked earlier.
        EXPECT_EQ(rtr_->out.iptrans_malformed, ro + 1);
        EXPECT_EQ(lm_->out.iptrans_malformed, lo + 1);
    }
    EXPECT_TRUE(up(*ip_).empty());

    // A padded 802.3 frame (length below the data) is sound, and so is a
    // frame whose header lies in several blocks.
    Bytes padded = ieee(kRouterMac, kStationMac, 6, ipv4_udp(kStationIp, kRemoteIp, 64, 28));
    // 60 bytes is the smallest Ethernet frame without its checksum. resize() appends zeros, while
    // the 802.3 length field keeps describing the unpadded payload.
    padded.resize(60);
    from_lan(frame_msg(padded, {2, 13}));
    // The padding has to survive: the frame is forwarded whole and not trimmed to its length
    // field.
    EXPECT_EQ(to_router(), std::vector<Bytes>{padded});
}

// NON_PROMISC rewrites reach into every block of a split frame.
TEST_F(IptransTest, RewritesCrossBlockBoundaries) {
    LanParams p;
    p.iptrans_mode = 2;
    p.router_mac_known = true;
    pair(p);
    const Bytes up_frame = ip_frame(kOurMac, kStationMac, kStationIp, kRemoteIp);
    // The first cut, after byte 3, lies inside the destination MAC, so the new address has to be
    // written across a block boundary.
    from_lan(frame_msg(up_frame, {3, 5}));
    EXPECT_EQ(to_router(), std::vector<Bytes>{with_mac(up_frame, 0, kRouterMac)});

    const Bytes arp = arp_frame(kBroadcast, kRouterMac, 1, kRouterMac, kRouterIp, kStationIp);
    // Two places change in one frame: the Ethernet source at 6 and the ARP sender's hardware
    // address at 22. The cut after byte 8 lies inside the first of them.
    Bytes want = with_mac(arp, 6, kOurMac);
    std::copy(kOurMac.begin(), kOurMac.end(), want.begin() + 22);
    from_router(frame_msg(arp, {8, 25}));
    EXPECT_EQ(to_lan(), std::vector<Bytes>{want});
}

}  // namespace
}  // namespace korvo_test

// ------------------------------------------------------------------ stress

namespace korvo_test {
namespace {

// The box on the real-time engine with four workers, configured through
// the control device: frames from the router and from the LAN arrive on
// several threads at once while the router's MAC is learnt, both router
// directions shape, and copies go up to this host.  Run under
// ThreadSanitizer with the other stress suites.
using IptransStress = RtKorvoFixture;

// The order in which the threads' frames meet is not fixed, so no output is checked per frame.
// What is asserted is the setup and the fact that a console record was written; beyond that the
// run has to get through traffic and teardown without a crash, a hang or a sanitizer report.
TEST_F(IptransStress, BothSidesAtOnceWhileTheRouterIsLearnt) {
    int err = 0;
    std::unique_ptr<kr::Stream> ctl = kr::Stream::open_node("korvo", root_cred(), &err);
    ASSERT_TRUE(ctl);
    // Router side krsink0, LAN side krsink1, this host's IP krsink2.
    std::unique_ptr<kr::Stream> s[3];
    // Indexed like the streams: the router side and this host attach as IP, and the LAN side with
    // the SAP that marks it as a LAN.
    const uint32_t saps[3] = {CBQ_SAP_IP, CBQ_SAP_LAN, CBQ_SAP_IP};
    for (uint32_t i = 0; i < 3; i++) {
        s[i] = kr::Stream::open_node(kr::kSinkName, root_cred(), &err);
        ASSERT_TRUE(s[i]);
        ASSERT_EQ(s[i]->push("korvo"), 0);
        ASSERT_EQ(s[i]->ioctl(CBQ_ATTACH, record(cbq_attach_req{i, DL_ETHER, 14, saps[i]})).type, M_IOCACK);
    }
    auto ok = [&](int code, const std::vector<uint8_t> &rec) {
        // Both parts matter, as a STREAMS acknowledgement can be an M_IOCACK and still carry an
        // error number.
        kr::IoctlReply r = ctl->ioctl(code, rec);
        return r.type == M_IOCACK && r.error == 0;
    };
    // The attach jobs run after the acknowledgements: the pairing
    // answers "not found" until they have.
    for (uint32_t h : {2u, 3u}) {  // krsink1 and krsink0, in and out alike
        cbq_if_info_req r{};
        r.ifhandle = h;
        r.iface_mode = CBQ_LAN_MODE;
        // NON_PROMISC, so that address rewriting runs on several threads as well.
        r.iptrans_mode = 2;
        r.router_addr[0] = be32(kRouterIp);
        r.peer_dev = counted_name("krsink0");
        r.mcast_mode = 2;
        r.nonip_mode = 2;
        std::memcpy(r.our_mac, kOurMac.data(), 6);
        r.local_addr = be32(kLocalIp);
        r.local_netmask = be32(kNetmask);
        bool paired = false;
        // Retries with a pause of 1 ms, up to 5000 times. If the attach jobs do not finish by
        // then, the assertion below ends the test instead of letting it wait for ever.
        for (int tries = 0; tries < 5000 && !paired; tries++) {
            paired = ok(CBQ_SET_IF_INFO, record(r));
            if (!paired) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ASSERT_TRUE(paired);
        // The record is used again with a new mode and peer; the addresses and the forwarding
        // modes stay as they were. No retry is needed, since the request before it has already
        // succeeded on this handle.
        r.iface_mode = CBQ_IFACE_PAIRED;
        r.peer_dev = counted_name("krsink1");
        ASSERT_TRUE(ok(CBQ_SET_IF_INFO, record(r)));
    }
    for (uint32_t h : {2u, 3u}) {
        // Classes are added between CBQ_ENTER_CONFIG and CBQ_LEAVE_CONFIG. The root comes first
        // because "other" names it as its parent.
        ASSERT_TRUE(ok(CBQ_ENTER_CONFIG, record(h)));
        ASSERT_TRUE(ok(CBQ_ADD_CLASS,
                       record(add_class_rec(h, "root", CBQ_HDL_NONE, CBQ_HDL_NONE, 2000000, 2000000, 0))));
        cbq_add_class_req d = add_class_rec(h, "other", CBQ_HDL_ROOT, CBQ_HDL_NONE, 1000000, 2000000, 1);
        // "other" is marked as the default class; no other class is added below the root.
        d.isdefault = 1;
        ASSERT_TRUE(ok(CBQ_ADD_CLASS, record(d)));
        ASSERT_TRUE(ok(CBQ_SET_IF_STATUS, record(cbq_if_status_req{h, 3})));
        ASSERT_TRUE(ok(CBQ_LEAVE_CONFIG, record(h)));
    }

    const uint32_t grp = ip4(239, 1, 1, 1);
    // The last frame carries a foreign MAC. Each router-side thread sends frames from kRouterMac
    // before it: thread 0 gets to it at n = 4 and thread 2 at n = 2.
    const std::vector<Bytes> down = {
        ip_frame(kStationMac, kRouterMac, kRemoteIp, kStationIp),
        ip_frame(kOurMac, kRouterMac, kRemoteIp, kLocalIp),
        ip_frame(kBroadcast, kRouterMac, kRouterIp, 0xffffffff),
        arp_frame(kBroadcast, kRouterMac, 1, kRouterMac, kRouterIp, kLocalIp),
        ip_frame(kStationMac, kOtherMac, kRemoteIp, kStationIp),
    };
    // A mix meant to take different paths: a unicast to rewrite, a foreign broadcast, a multicast,
    // an ARP reply and nine bytes that are too short for a MAC header.
    const std::vector<Bytes> up = {
        ip_frame(kOurMac, kStationMac, kStationIp, kRemoteIp),
        ip_frame(kBroadcast, kStationMac, kStationIp, ip4(192, 0, 2, 255)),
        ether(Mac{0x01, 0x00, 0x5e, 0x01, 0x01, 0x01}, kStationMac, 0x0800, ipv4_udp(kStationIp, grp)),
        arp_frame(kOurMac, kStationMac, 2, kStationMac, kStationIp, kRouterIp),
        Bytes(9, 0xff),
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop changes it. The rest is captured by reference,
        // which holds because the threads are joined before those objects go away.
        threads.emplace_back([&, t] {
            // Even threads feed krsink0 with router frames and odd ones krsink1 with LAN frames,
            // so each side has two senders at once.
            kr::Sink *sink = kr::sink_of(*s[t % 2]);
            const std::vector<Bytes> &frames = t % 2 == 0 ? down : up;
            for (int n = 0; n < 3000; n++) {
                // Adding t puts the two threads of a side at different places in the list, so they
                // tend to send different frames at the same moment.
                sink->send_up(frame_msg(frames[static_cast<size_t>(n + t) % frames.size()], {7}));
            }
        });
    }
    // Empties the sinks and reads all three streams while the senders run. Without it the output
    // would pile up, queues would fill, and later frames would be refused instead of taking the
    // usual paths.
    std::thread reaper([&] {
        while (!stop.load()) {
            for (auto &x : s) {
                kr::sink_of(*x)->clear();
                while (x->read()) {
                }
            }
            std::this_thread::yield();
        }
    });
    // The senders are joined before stop is set, so the reaper keeps draining for as long as
    // frames are still being sent.
    for (std::thread &t : threads) {
        t.join();
    }
    stop = true;
    reaper.join();
    EXPECT_FALSE(kr::console_records().empty());  // the router was learnt
    ctl.reset();                                  // the daemon goes: configuration cleared
    for (auto &x : s) {
        x.reset();
    }
}

}  // namespace
}  // namespace korvo_test
