// The packet-socket driver over a veth pair in a network namespace the test
// makes: frames both ways through a raw stream, the unit's address, MTU and
// rate from the interface, frames too short or too long dropped and
// counted, a ring that overflows, and the interface going down, up and
// away.  Skipped (with the reason) where the machine allows no network
// namespaces or packet sockets.
#include <gtest/gtest.h>

#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/kmem_stats.h>
#include <platform/pktdrv.h>
#include <platform/rawplumb.h>
#include <platform/stream_head.h>

#include <sys/dlpi.h>
#include <sys/stream.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both receive helpers skip whatever lacks this type at bytes 12 and 13, so other traffic on the
// pair is not taken for a test frame.
constexpr uint16_t kTestType = 0x88b5;  // local experimental Ethertype

// Returns the raw status of std::system, so compare it with zero only. The shell inherits the
// caller's network namespace: once SetUp has entered the new one, commands run there without "ip
// netns exec".
int sh(const std::string &cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Polls pred every 2 ms against the steady clock. pred may run many times, and it runs once more
// after the deadline, so a condition met during the last sleep still counts and a zero limit still
// tests once.
bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// A frame of the test type: destination, source, a marker byte, padding.
std::vector<uint8_t> frame(const kr::MacAddr &dst, const kr::MacAddr &src, uint8_t marker, size_t len = 60) {
    // len must be at least 15, since bytes 0 to 14 are written unconditionally. The type goes high
    // byte first as on the wire: 0x88 at 12, 0xb5 at 13.
    std::vector<uint8_t> f(len, 0);
    std::memcpy(f.data(), dst.data(), 6);
    std::memcpy(f.data() + 6, src.data(), 6);
    f[12] = kTestType >> 8;
    f[13] = kTestType & 0xff;
    f[14] = marker;
    return f;
}

class PktdrvTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart, and the counter
        // keeps the tests of one process apart.
        static std::atomic<int> seq{0};
        ns_ = "kvpt" + std::to_string(getpid()) + "_" + std::to_string(seq++);
        if (sh("ip netns add " + ns_) != 0) {
            skip_ = "cannot create a network namespace (needs root and iproute2)";
            std::printf("SKIPPED: %s\n", skip_.c_str());
            GTEST_SKIP() << skip_;
        }
        made_ns_ = true;
        const std::string in = "ip netns exec " + ns_ + " ";
        // The process is still in its old namespace here, so these commands must be carried into
        // the new one explicitly.
        if (sh(in + "ip link add kva type veth peer name kvb") != 0 || sh(in + "ip link set kva up") != 0 ||
            sh(in + "ip link set kvb up") != 0) {
            skip_ = "cannot make a veth pair in the namespace";
            std::printf("SKIPPED: %s\n", skip_.c_str());
            GTEST_SKIP() << skip_;
        }
        (void)sh(in + "sysctl -w net.ipv6.conf.all.disable_ipv6=1");
        (void)sh(in + "sysctl -w net.ipv6.conf.kva.disable_ipv6=1");
        (void)sh(in + "sysctl -w net.ipv6.conf.kvb.disable_ipv6=1");
        // Opened before setns, as this descriptor is the way back to the original namespace in
        // TearDown.
        orig_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int nsfd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
        // setns moves the calling thread only, and threads created later inherit its namespace.
        // The peer socket, the engine and the driver therefore have to come after this step to
        // find kva and kvb.
        const bool entered = orig_ns_ >= 0 && nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0;
        if (nsfd >= 0) {
            ::close(nsfd);
        }
        if (!entered) {
            skip_ = "cannot enter the network namespace";
            std::printf("SKIPPED: %s\n", skip_.c_str());
            GTEST_SKIP() << skip_;
        }
        in_ns_ = true;
        // ETH_P_ALL also shows the socket the frames it sends itself, which is why peer_recv
        // filters out PACKET_OUTGOING.
        peer_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (peer_ < 0) {
            skip_ = std::string("no packet sockets here: ") + std::strerror(errno);
            std::printf("SKIPPED: %s\n", skip_.c_str());
            GTEST_SKIP() << skip_;
        }
        struct ifreq ifr {};
        std::strcpy(ifr.ifr_name, "kvb");
        ASSERT_EQ(ioctl(peer_, SIOCGIFINDEX, &ifr), 0);
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = ifr.ifr_ifindex;
        // Until this bind the socket would hear all interfaces of the namespace. The bind limits
        // it to kvb and also gives peer_send its outgoing interface, as send() passes no address.
        ASSERT_EQ(bind(peer_, reinterpret_cast<sockaddr *>(&sll), sizeof sll), 0);
        // The index and the hardware address share a union in ifreq, so this call overwrites the
        // index, which has already been copied to sll. The name lies outside that union and still
        // selects kvb.
        ASSERT_EQ(ioctl(peer_, SIOCGIFHWADDR, &ifr), 0);
        std::memcpy(mac_b_.data(), ifr.ifr_hwaddr.sa_data, 6);
        engine_ = std::make_unique<kr::RtEngine>(2);
        ASSERT_EQ(kr::pktdrv_install(), 0);
        installed_ = true;
    }

    // Undoes SetUp in reverse. Streams go first, because a unit with an open stream refuses
    // removal with EBUSY; units go before the driver that serves them.
    void TearDown() override {
        for (auto &s : streams_) {
            (void)s->close();
        }
        streams_.clear();
        if (installed_) {
            for (uint32_t ppa : kr::pktdrv_units()) {
                EXPECT_EQ(kr::pktdrv_remove_unit(ppa), 0);
            }
            EXPECT_EQ(kr::pktdrv_uninstall(), 0);
        }
        engine_.reset();
        // A test may have closed the peer itself and left -1 here.
        if (peer_ >= 0) {
            ::close(peer_);
        }
        // The thread returns to its original namespace before the test's own is deleted, and the
        // remaining commands run from there.
        if (in_ns_) {
            EXPECT_EQ(setns(orig_ns_, CLONE_NEWNET), 0);
        }
        if (orig_ns_ >= 0) {
            ::close(orig_ns_);
        }
        if (made_ns_) {
            EXPECT_EQ(sh("ip netns del " + ns_), 0);
        }
        // Read last, when streams, units, driver and engine are gone: a byte or message block
        // still counted now was leaked by the test. The check also holds for a skipped test.
        const kr::KmemStats k = kr::kmem_stats();
        EXPECT_EQ(k.bytes, 0u);
        EXPECT_EQ(k.mblks, 0u);
    }

    // Unit 0 on kva; the engine started unless told otherwise.
    void add_unit(kr::PktUnitConfig c = {}, bool start = true) {
        // Overrides whatever name the caller set, so tests pass only the other settings.
        c.ifname = "kva";
        std::string why;
        ASSERT_EQ(kr::pktdrv_add_unit(0, c, &why), 0) << why;
        // With start false the unit exists and its ring fills, but the caller has to start the
        // engine before anything is read from it.
        if (start) {
            engine_->start();
        }
        // Tests build frames from mac_a_, so add_unit must come before the first use of it; until
        // then it is all zeros.
        mac_a_ = kr::pktdrv_unit_stats(0)->mac;
    }

    // A raw stream on unit 0: whole frames both ways.
    kr::Stream &raw_stream() {
        int err = 0;
        auto s = kr::Stream::open_node("pkt", cred_t{0, 0, 0}, &err);
        EXPECT_NE(s, nullptr) << "open error " << err;
        std::string why;
        EXPECT_EQ(kr::raw_plumb(*s, 0, &why), 0) << why;
        // The fixture owns the stream. The vector holds pointers, so the returned reference
        // survives later growth of the vector and ends only when streams_ is cleared.
        streams_.push_back(std::move(s));
        return *streams_.back();
    }

    void peer_send(const std::vector<uint8_t> &f) {
        ASSERT_EQ(::send(peer_, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()))
            << std::strerror(errno);
    }

    // The next frame of the test type the peer receives, within limit.
    std::optional<std::vector<uint8_t>> peer_recv(int limit_ms = 2000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{peer_, POLLIN, 0};
            // Waiting in slices of 20 ms lets the loop look at the deadline even when nothing
            // arrives; the total wait can exceed the limit by about one slice.
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            // A longer frame would be cut to 2048 bytes. The frames these tests send to the peer
            // are at most 160.
            std::vector<uint8_t> buf(2048);
            sockaddr_ll from{};
            socklen_t fl = sizeof from;
            const ssize_t n =
                recvfrom(peer_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
            // The length test comes first: it rejects a failed receive (-1) and guards the reads
            // of bytes 12 and 13.
            if (n >= 14 && from.sll_pkttype != PACKET_OUTGOING && buf[12] == (kTestType >> 8) &&
                buf[13] == (kTestType & 0xff)) {
                buf.resize(static_cast<size_t>(n));
                return buf;
            }
        }
        return std::nullopt;
    }

    // The next message at the stream head that is a frame of the test type.
    std::optional<std::vector<uint8_t>> head_recv(kr::Stream &s, int limit_ms = 2000) {
        std::optional<std::vector<uint8_t>> got;
        (void)wait_for(
            [&] {
                // Empties the head on each poll. Messages that do not match are thrown away, so a
                // test cannot look for them afterwards.
                while (auto m = s.read()) {
                    if (m->type == M_DATA && m->data.size() >= 14 && m->data[12] == (kTestType >> 8) &&
                        m->data[13] == (kTestType & 0xff)) {
                        got = std::move(m->data);
                        return true;
                    }
                }
                return false;
            },
            std::chrono::milliseconds(limit_ms));
        return got;
    }

    // A stream on unit 0 bound to sap, without promiscuous modes: what this
    // host's own ip or arp would be.
    kr::Stream &bound_stream(uint32_t sap) {
        int err = 0;
        auto s = kr::Stream::open_node("pkt", cred_t{0, 0, 0}, &err);
        EXPECT_NE(s, nullptr) << "open error " << err;
        dl_attach_req_t a{};
        a.dl_primitive = DL_ATTACH_REQ;
        dl_bind_req_t b{};
        b.dl_primitive = DL_BIND_REQ;
        b.dl_sap = sap;
        b.dl_service_mode = DL_CLDLS;
        for (const auto &[rec, want] : {std::pair{proto(&a, sizeof a), (uint32_t)DL_OK_ACK},
                                        std::pair{proto(&b, sizeof b), (uint32_t)DL_BIND_ACK}}) {
            s->write(rec);
            uint32_t got = 0;
            EXPECT_TRUE(wait_for([&] {
                while (auto m = s->read()) {
                    if (m->type == M_PCPROTO && m->data.size() >= 4) {
                        std::memcpy(&got, m->data.data(), 4);
                        return true;
                    }
                }
                return false;
            }));
            EXPECT_EQ(got, want);
        }
        streams_.push_back(std::move(s));
        return *streams_.back();
    }
    static mblk_t *proto(const void *rec, size_t n) {
        mblk_t *mp = allocb(n, BPRI_MED);
        DB_TYPE(mp) = M_PROTO;
        std::memcpy(mp->b_wptr, rec, n);
        mp->b_wptr += n;
        return mp;
    }

    static void write_frame(kr::Stream &s, const std::vector<uint8_t> &f) {
        mblk_t *mp = allocb(f.size(), BPRI_MED);
        ASSERT_NE(mp, nullptr);
        // allocb gives an empty M_DATA block; the data counts as part of the message only once
        // b_wptr has moved past it.
        std::memcpy(mp->b_wptr, f.data(), f.size());
        mp->b_wptr += f.size();
        s.write(mp);
    }

    // Gives a default record when the unit does not exist, so the polling lambdas never
    // dereference an empty optional.
    kr::PktUnitStats stats() { return kr::pktdrv_unit_stats(0).value_or(kr::PktUnitStats{}); }

    std::string ns_;
    std::string skip_;
    bool made_ns_ = false;
    bool in_ns_ = false;
    bool installed_ = false;
    int orig_ns_ = -1;
    int peer_ = -1;
    kr::MacAddr mac_a_{};
    kr::MacAddr mac_b_{};
    std::unique_ptr<kr::RtEngine> engine_;
    std::vector<std::unique_ptr<kr::Stream>> streams_;
};

TEST_F(PktdrvTest, FramesPassBothWaysAndTheUnitTakesTheInterfacesParameters) {
    add_unit();
    const kr::PktUnitStats st = stats();
    EXPECT_EQ(st.ifname, "kva");
    EXPECT_EQ(st.mtu, 1500u);
    EXPECT_EQ(st.rate_bps, 10'000'000'000u);  // veth reports 10 Gbit/s
    EXPECT_NE(mac_a_, kr::MacAddr{});
    EXPECT_EQ(kr::pktdrv_ifname(0), "pkt0");

    kr::Stream &s = raw_stream();
    // One frame at a time, with lengths 101 to 103 and a different marker each, so a stale or cut
    // frame cannot pass for the expected one.
    for (uint8_t i = 1; i <= 3; i++) {
        const auto f = frame(mac_a_, mac_b_, i, 100 + i);
        peer_send(f);
        auto got = head_recv(s);
        ASSERT_TRUE(got.has_value()) << "frame " << int(i) << " did not come up";
        EXPECT_EQ(*got, f);
    }
    // Down: whole frames, also a batch of them that leaves at once.
    for (uint8_t i = 1; i <= 100; i++) {
        write_frame(s, frame(mac_b_, mac_a_, i, 60 + i));
    }
    // The comparison is by position: frame i must arrive i-th with 60 + i bytes (61 to 160), which
    // checks order as well as content.
    for (uint8_t i = 1; i <= 100; i++) {
        auto got = peer_recv();
        ASSERT_TRUE(got.has_value()) << "frame " << int(i) << " did not reach the peer";
        EXPECT_EQ(*got, frame(mac_b_, mac_a_, i, 60 + i));
    }
    // Polled because the peer may see the last frame before the driver's counter shows it.
    EXPECT_TRUE(wait_for([&] { return stats().tx_packets == 100; }));
    EXPECT_EQ(stats().tx_dropped, 0u);
    EXPECT_EQ(stats().rx_ring_drops, 0u);
}

TEST_F(PktdrvTest, AVlanTagTheKernelTookOffComesUpInTheFrame) {
    add_unit();
    kr::Stream &s = raw_stream();
    std::vector<uint8_t> f = frame(mac_a_, mac_b_, 9, 64);
    const uint8_t tag[4] = {0x81, 0x00, 0x20, 0x05};  // priority 1, VLAN 5
    // The four tag bytes go in after the two addresses, making the frame 68 bytes long and moving
    // its own type to bytes 16 and 17. Byte 14 is then 0x20, the upper tag byte, which the loop
    // below looks for.
    f.insert(f.begin() + 12, tag, tag + 4);
    peer_send(f);
    std::optional<std::vector<uint8_t>> got;
    // head_recv would discard this frame, as bytes 12 and 13 now hold 0x8100 instead of the test
    // type.
    ASSERT_TRUE(wait_for([&] {
        while (auto m = s.read()) {
            if (m->type == M_DATA && m->data.size() == f.size() && m->data[14] == 0x20) {
                got = std::move(m->data);
                return true;
            }
        }
        return false;
    })) << "the tagged frame did not come up whole";
    EXPECT_EQ(*got, f);
}

// A frame with an 802.1Q tag may be 4 bytes longer than an untagged one,
// both ways: the longest tagged frame (1,518 bytes at MTU 1,500) goes out
// and comes in; one byte more is refused and counted.
TEST_F(PktdrvTest, TaggedFramesOfFullSizePassBothWays) {
    add_unit();
    kr::Stream &s = raw_stream();
    const auto tagged = [&](const kr::MacAddr &dst, const kr::MacAddr &src, uint8_t marker, size_t len) {
        std::vector<uint8_t> f = frame(dst, src, marker, len - 4);
        const uint8_t tag[4] = {0x81, 0x00, 0x20, 0x05};  // priority 1, VLAN 5
        f.insert(f.begin() + 12, tag, tag + 4);
        return f;
    };
    write_frame(s, tagged(mac_b_, mac_a_, 1, 1519));
    write_frame(s, tagged(mac_b_, mac_a_, 2, 1518));
    auto got = peer_recv();
    ASSERT_TRUE(got.has_value()) << "the 1,518-byte tagged frame did not leave";
    EXPECT_EQ((*got)[14], 2);
    EXPECT_EQ(got->size(), 1514u);  // the receiving kernel keeps the tag apart
    // The peer may see the frame before the unit has counted it.
    EXPECT_TRUE(wait_for([&] { return stats().tx_errors == 1 && stats().tx_packets == 1; }));
    EXPECT_EQ(stats().tx_packets, 1u);

    // In: the tag the kernel took off, or one still in the frame.
    const auto in = tagged(mac_a_, mac_b_, 3, 1518);
    peer_send(in);
    std::optional<std::vector<uint8_t>> up;
    ASSERT_TRUE(wait_for([&] {
        while (auto m = s.read()) {
            if (m->type == M_DATA && m->data.size() == in.size()) {
                up = std::move(m->data);
                return true;
            }
        }
        return false;
    })) << "the 1,518-byte tagged frame did not come up";
    EXPECT_EQ(*up, in);
    const kr::PktUnitStats before = stats();
    EXPECT_EQ(kr::pktdrv_inject(0, in, in.size()), 1);
    const auto over = tagged(mac_a_, mac_b_, 4, 1519);
    EXPECT_EQ(kr::pktdrv_inject(0, over, over.size()), 0);
    EXPECT_EQ(stats().rx_oversize - before.rx_oversize, 1u);
}

// On a promiscuous unit a stream bound beside the bridge's raw stream (this
// host's own ip) receives only what is addressed to the unit: the raw
// stream, which asked for DL_PROMISC_PHYS, receives everything.
TEST_F(PktdrvTest, OnAPromiscuousUnitOnlyPromiscuousStreamsTakeOtherUnicast) {
    kr::PktUnitConfig c;
    c.promiscuous = true;
    add_unit(c);
    kr::Stream &raw = raw_stream();
    kr::Stream &own = bound_stream(kTestType);
    const kr::MacAddr other = {0x02, 0, 0, 0, 0x77, 0x01};
    peer_send(frame(other, mac_b_, 1));
    peer_send(frame(mac_a_, mac_b_, 2));
    peer_send(frame(kr::kEtherBroadcast, mac_b_, 3));
    for (uint8_t i = 1; i <= 3; i++) {
        auto got = head_recv(raw);
        ASSERT_TRUE(got.has_value()) << "frame " << int(i) << " did not reach the raw stream";
        EXPECT_EQ((*got)[14], i);
    }
    size_t n = 0;
    (void)wait_for([&] {
        while (own.read()) {
            n++;
        }
        return n >= 2;
    });
    EXPECT_EQ(n, 2u);  // to the unit and the broadcast
    EXPECT_TRUE(wait_for([&] { return stats().rx_delivered == 5; }));
}

TEST_F(PktdrvTest, MalformedFramesAreDroppedAndCounted) {
    add_unit();
    kr::Stream &s = raw_stream();
    const auto good = frame(mac_a_, mac_b_, 7, 100);
    // With an MTU of 1500 the longest untagged frame is 14 + 1500 = 1514 bytes, so 1515 is the
    // first oversize one, and 13 is one less than a header. In the last case the wire length
    // exceeds what is held, and it counts as oversize.
    struct Case {
        const char *what;
        size_t held;    // bytes the ring holds
        size_t wire;    // bytes on the wire
        bool oversize;  // else short
    } cases[] = {
        {"empty", 0, 0, false},
        {"13 bytes", 13, 13, false},
        {"one byte over the MTU", 1515, 1515, true},
        {"cut short by the ring", 100, 2000, true},
    };
    std::vector<uint8_t> big(2000, 0xab);
    // A real header keeps the addresses and type valid, so that length alone can be the cause of
    // the drop.
    std::memcpy(big.data(), good.data(), 14);
    for (const Case &c : cases) {
        const kr::PktUnitStats before = stats();
        EXPECT_EQ(kr::pktdrv_inject(0, std::span<const uint8_t>(big.data(), c.held), c.wire), 0) << c.what;
        const kr::PktUnitStats after = stats();
        // Counters are compared as differences, so each case stands alone; exactly one of the two
        // error counters may move.
        EXPECT_EQ(after.rx_errors - before.rx_errors, c.oversize ? 0u : 1u) << c.what;
        EXPECT_EQ(after.rx_oversize - before.rx_oversize, c.oversize ? 1u : 0u) << c.what;
        EXPECT_EQ(after.rx_delivered, before.rx_delivered) << c.what;
    }
    // A real frame longer than the unit's MTU: the interfaces take 9000,
    // the unit only 1500.
    ASSERT_EQ(kr::pktdrv_remove_unit(0) == EBUSY, true);
    for (auto &st : streams_) {
        (void)st->close();
    }
    // The stream behind s is destroyed here; from now on only s2 may be used.
    streams_.clear();
    ASSERT_EQ(kr::pktdrv_remove_unit(0), 0);
    ASSERT_EQ(sh("ip link set kva mtu 9000"), 0);
    ASSERT_EQ(sh("ip link set kvb mtu 9000"), 0);
    kr::PktUnitConfig c;
    c.mtu = 1500;
    c.ifname = "kva";
    std::string why;
    // Added directly, because the engine has been running since the first add_unit. The interface
    // and so mac_a_ are unchanged.
    ASSERT_EQ(kr::pktdrv_add_unit(0, c, &why), 0) << why;
    kr::Stream &s2 = raw_stream();
    // The long frame goes first: if it were passed up, head_recv would return it before the good
    // one.
    peer_send(frame(mac_a_, mac_b_, 8, 3000));
    peer_send(good);
    auto got = head_recv(s2);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, good);  // the long one never came up
    // The re-added unit counts from zero; the two oversize injections above belonged to the
    // removed one.
    EXPECT_EQ(stats().rx_oversize, 1u);
    (void)s;
}

TEST_F(PktdrvTest, ARingThatOverflowsCountsWhatItLost) {
    kr::PktUnitConfig c;
    // With 4096-byte pages the ring has 8192 bytes, room for at most eight of the 1000-byte
    // frames, against 300 sent.
    c.ring_block_size = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    c.ring_blocks = 2;
    add_unit(c, /*start=*/false);  // nothing reads the ring yet
    constexpr int kSent = 300;
    for (int i = 0; i < kSent; i++) {
        peer_send(frame(mac_a_, mac_b_, static_cast<uint8_t>(i), 1000));
    }
    engine_->start();
    // Received and lost frames together must account for all those sent. The test is "at least"
    // because other traffic on the link may add to the sum.
    EXPECT_TRUE(wait_for([&] {
        const kr::PktUnitStats st = stats();
        return st.rx_packets + st.rx_ring_drops >= kSent;
    }));
    const kr::PktUnitStats st = stats();
    EXPECT_GT(st.rx_ring_drops, 0u);
    EXPECT_GT(st.rx_packets, 0u);
    EXPECT_LT(st.rx_packets, static_cast<uint64_t>(kSent));
}

// A burst that waits in the ring reaches the streams a bounded batch at a
// time, and the engine runs its jobs (the release loop, the service
// procedures) between batches: with one worker, a job that re-posts itself
// sees at most one batch arrive between two of its runs.  A whole ring
// block handed over at once would be one burst of every frame.
TEST_F(PktdrvTest, ABurstInTheRingComesUpInBatchesWithJobsRunBetween) {
    engine_.reset();
    engine_ = std::make_unique<kr::RtEngine>(1);
    add_unit({}, /*start=*/false);
    constexpr uint64_t kSent = 200;
    for (uint64_t i = 0; i < kSent; i++) {
        peer_send(frame(mac_a_, mac_b_, static_cast<uint8_t>(i), 1000));
    }
    struct Watch {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> last{0}, largest{0}, runs{0};
    };
    auto w = std::make_shared<Watch>();
    auto self = std::make_shared<std::function<void()>>();
    *self = [w, self_weak = std::weak_ptr<std::function<void()>>(self)] {
        const uint64_t now = kr::pktdrv_unit_stats(0).value_or(kr::PktUnitStats{}).rx_packets;
        w->largest = std::max<uint64_t>(w->largest, now - w->last);
        w->last = now;
        w->runs++;
        if (auto again = self_weak.lock(); again && !w->stop) {
            kr::current_engine().post([again] { (*again)(); });
        }
    };
    engine_->post([self] { (*self)(); });
    engine_->start();
    EXPECT_TRUE(wait_for([&] { return stats().rx_packets + stats().rx_ring_drops >= kSent; }));
    w->stop = true;
    EXPECT_EQ(stats().rx_ring_drops, 0u);
    EXPECT_GT(w->largest.load(), 0u);
    EXPECT_LE(w->largest.load(), 32u) << "frames that came up between two runs of a job";
}

// A lone frame on an idle line comes up as it arrives: the ring holds it
// for no block to fill or time out (a block timeout of two seconds here,
// which a block-wise ring would wait for).
TEST_F(PktdrvTest, ALoneFrameComesUpWithoutWaitingForTheRing) {
    add_unit({.ring_timeout_ms = 2000});
    kr::Stream &s = raw_stream();
    const auto f = frame(mac_a_, mac_b_, 9, 100);
    peer_send(f);
    auto got = head_recv(s, 500);
    ASSERT_TRUE(got.has_value()) << "the frame waited for the ring";
    EXPECT_EQ(*got, f);
}

TEST_F(PktdrvTest, TheInterfaceGoingDownUpAndAwayIsNotedAndTheUnitKeepsServing) {
    add_unit();
    kr::Stream &s = raw_stream();
    ASSERT_EQ(sh("ip link set kva down"), 0);
    EXPECT_TRUE(wait_for([&] { return !stats().link_up; })) << "the unit did not notice";
    write_frame(s, frame(mac_b_, mac_a_, 1));
    // First of the three drops this test adds up: a frame written while the link is down is
    // counted, not kept for later.
    EXPECT_TRUE(wait_for([&] { return stats().tx_dropped == 1; }));

    ASSERT_EQ(sh("ip link set kva up"), 0);
    // LOWER_UP shows that the carrier is back; a frame sent by the peer before that could be lost.
    ASSERT_TRUE(wait_for([] { return sh("ip link show kva | grep -q LOWER_UP") == 0; }));
    const auto f = frame(mac_a_, mac_b_, 2);
    peer_send(f);
    auto got = head_recv(s);
    ASSERT_TRUE(got.has_value()) << "nothing came up after the interface came back";
    EXPECT_EQ(*got, f);
    EXPECT_TRUE(stats().link_up);
    write_frame(s, frame(mac_b_, mac_a_, 3));
    EXPECT_TRUE(peer_recv().has_value());

    ::close(peer_);
    // Keeps TearDown from closing the same descriptor number a second time.
    peer_ = -1;
    // Deleting one end of a veth pair removes the other too, so kvb is gone as well.
    ASSERT_EQ(sh("ip link del kva"), 0);
    write_frame(s, frame(mac_b_, mac_a_, 4));
    EXPECT_TRUE(wait_for([&] { return stats().gone; }));
    EXPECT_FALSE(stats().link_up);
    // The unit still answers its streams.
    write_frame(s, frame(mac_b_, mac_a_, 5));
    // One drop from the time the link was down, plus frames 4 and 5 written after the interface
    // was deleted.
    EXPECT_TRUE(wait_for([&] { return stats().tx_dropped >= 3; }));
}

TEST_F(PktdrvTest, BadConfigurationsAreRefused) {
    struct Case {
        const char *what;
        kr::PktUnitConfig cfg;
        int err;
    } cases[] = {
        {"no interface name", {}, EINVAL},
        {"unknown interface", {.ifname = "kvnone"}, ENODEV},
        {"low water above high", {.ifname = "kva", .hiwat = 10, .lowat = 20}, EINVAL},
        {"ring block not a page multiple", {.ifname = "kva", .ring_block_size = 5000}, EINVAL},
    };
    for (const Case &c : cases) {
        std::string why;
        EXPECT_EQ(kr::pktdrv_add_unit(3, c.cfg, &why), c.err) << c.what << ": " << why;
        // A refused configuration must leave no half-made unit behind.
        EXPECT_FALSE(kr::pktdrv_unit_stats(3).has_value()) << c.what;
    }
}

}  // namespace
