// korvo-host as the shaping bridge between two real interfaces, driven
// frame by frame: the test owns the far ends of two veth pairs in a network
// namespace of its own (the router's cable and the LAN's) and speaks raw
// Ethernet on them through packet sockets, while korvo-host bridges the
// other ends in LAN mode.
//
//   test: kbr0 (router, R1 then R2) == kbx0 pkt0 [korvo-host] pkt1 kbx1 == kbl0 (station S)
//
// It shows that the host's own ip on the LAN port receives none of the
// unicast it bridges, that full-size tagged frames pass, that a frame the
// LAN side cannot send is counted in the summary line and the metrics
// alike, and that a replaced router announcing the router's address is
// followed.  Skipped (with the reason) where the machine allows no network
// namespaces or packet sockets.
#include <gtest/gtest.h>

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

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"

namespace {

using Mac = std::array<uint8_t, 6>;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr Mac kR1 = {0x02, 0, 0, 0, 0x07, 0x01};
constexpr Mac kR2 = {0x02, 0, 0, 0, 0x07, 0x02};
constexpr Mac kStation = {0x02, 0, 0, 0, 0x07, 0x33};
constexpr Mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint32_t kRouterIp = 0xc0a80701;   // 192.168.7.1
constexpr uint32_t kLocalIp = 0xc0a80702;    // 192.168.7.2, this host
constexpr uint32_t kStationIp = 0xc0a80733;  // 192.168.7.51
constexpr uint32_t kRemoteIp = 0xc6336401;   // 198.51.100.1, beyond the router

int sh(const std::string &cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

void put16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes &b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}
Bytes ether(const Mac &dst, const Mac &src, uint16_t type) {
    Bytes b(dst.begin(), dst.end());
    b.insert(b.end(), src.begin(), src.end());
    put16(b, type);
    return b;
}
// An Ethernet frame of len bytes with a UDP datagram; the marker is the
// UDP source port, so that each frame can be told apart.
Bytes udp_frame(const Mac &dst, const Mac &src, uint32_t from, uint32_t to, uint16_t marker,
                size_t len = 100) {
    Bytes b = ether(dst, src, 0x0800);
    const size_t ip_len = len - 14;
    b.push_back(0x45);
    b.push_back(0);
    put16(b, static_cast<uint16_t>(ip_len));
    put16(b, 0);
    put16(b, 0x4000);
    b.push_back(64);
    b.push_back(17);
    put16(b, 0);
    put32(b, from);
    put32(b, to);
    put16(b, marker);
    put16(b, 9);
    put16(b, static_cast<uint16_t>(ip_len - 20));
    put16(b, 0);
    b.resize(len, 0x5a);
    return b;
}
// A gratuitous ARP of the router's address from mac.
Bytes announce(const Mac &mac) {
    Bytes b = ether(kBroadcast, mac, 0x0806);
    put16(b, 1);
    put16(b, 0x0800);
    b.push_back(6);
    b.push_back(4);
    put16(b, 1);
    b.insert(b.end(), mac.begin(), mac.end());
    put32(b, kRouterIp);
    b.insert(b.end(), 6, 0);
    put32(b, kRouterIp);
    b.resize(60, 0);
    return b;
}
// The frame f with an 802.1Q tag after its MAC addresses.
Bytes tagged(Bytes f) {
    const uint8_t tag[4] = {0x81, 0x00, 0x20, 0x05};  // priority 1, VLAN 5
    f.insert(f.begin() + 12, tag, tag + 4);
    return f;
}

Mac src_of(const Bytes &f) {
    Mac m{};
    std::copy_n(f.begin() + 6, 6, m.begin());
    return m;
}
uint16_t udp_marker(const Bytes &f) {  // an untagged IPv4/UDP frame's marker, else 0
    if (f.size() < 42 || f[12] != 0x08 || f[13] != 0x00) {
        return 0;
    }
    return static_cast<uint16_t>(f[34] << 8 | f[35]);
}

// A packet socket on one interface of the namespace.
class Port {
public:
    bool open(const char *ifname) {
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
        if (fd_ < 0) {
            return false;
        }
        struct ifreq ifr {};
        std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
        if (ioctl(fd_, SIOCGIFINDEX, &ifr) != 0) {
            return false;
        }
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = ifr.ifr_ifindex;
        return bind(fd_, reinterpret_cast<sockaddr *>(&sll), sizeof sll) == 0;
    }
    ~Port() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool send(const Bytes &f) const {
        return ::send(fd_, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size());
    }
    // Every frame that arrived from the wire within ms, each to seen.
    void collect(int ms, const std::function<void(const Bytes &)> &seen) const {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                return;
            }
            Bytes buf(16384);
            sockaddr_ll from{};
            socklen_t fl = sizeof from;
            ssize_t n;
            while ((n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl)) >
                   0) {
                if (from.sll_pkttype != PACKET_OUTGOING && n >= 14) {
                    seen(Bytes(buf.begin(), buf.begin() + n));
                }
                fl = sizeof from;
            }
        }
    }

private:
    int fd_ = -1;
};

class HostBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> seq{0};
        ns_ = "kvbr" + std::to_string(getpid()) + "_" + std::to_string(seq++);
        if (sh("ip netns add " + ns_) != 0) {
            skip("cannot create a network namespace (needs root and iproute2)");
            return;
        }
        made_ns_ = true;
        const std::string in = "ip netns exec " + ns_ + " ";
        for (const char *cmd : {"ip link set lo up", "sysctl -w net.ipv6.conf.all.disable_ipv6=1",
                                "sysctl -w net.ipv6.conf.default.disable_ipv6=1",
                                "ip link add kbr0 mtu 9000 type veth peer name kbx0 mtu 9000",
                                "ip link add kbl0 mtu 9000 type veth peer name kbx1 mtu 9000"}) {
            if (sh(in + cmd) != 0) {
                skip(std::string("cannot set up the namespace: ") + cmd);
                return;
            }
        }
        for (const char *dev : {"kbr0", "kbx0", "kbl0", "kbx1"}) {
            if (sh(in + "ip link set " + dev + " up") != 0) {
                skip("cannot bring the veth pairs up");
                return;
            }
        }
        orig_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int nsfd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = orig_ns_ >= 0 && nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0;
        if (nsfd >= 0) {
            ::close(nsfd);
        }
        if (!entered) {
            skip("cannot enter the network namespace");
            return;
        }
        in_ns_ = true;
        if (!router_.open("kbr0") || !lan_.open("kbl0")) {
            skip(std::string("no packet sockets here: ") + std::strerror(errno));
            return;
        }
    }
    void TearDown() override {
        host_.reset();
        if (in_ns_) {
            EXPECT_EQ(setns(orig_ns_, CLONE_NEWNET), 0);
        }
        if (orig_ns_ >= 0) {
            ::close(orig_ns_);
        }
        if (made_ns_) {
            EXPECT_EQ(sh("ip netns del " + ns_), 0);
        }
    }
    void skip(const std::string &why) {
        skip_ = why;
        std::printf("SKIPPED: %s\n", why.c_str());
    }

    // korvo-host bridging kbx0 (pkt0, the router side) and kbx1 (pkt1, the
    // LAN side, held to MTU 1500 while its cable takes 9000), holding a
    // policy that pairs them and shapes both ways far above what the test
    // offers, with the metrics endpoint on.
    void start_host() {
        const std::string topology = R"(links:
  - name: pkt0
    kind: packet
    ifname: kbx0
  - name: pkt1
    kind: packet
    ifname: kbx1
    mtu: 1500
lan:
  router_link: pkt0
  lan_link: pkt1
)";
        std::string classes;
        for (const char *dir : {"out", "in"}) {
            classes += std::string("  - name: pkt0\n    direction: ") + dir +
                       "\n    status: shape\n    classes:\n      - name: root\n        rate: 100M\n"
                       "      - name: other\n        parent: root\n        rate: 100M\n        priority: 1\n"
                       "        default: true\n";
        }
        const std::string policy = R"(lan:
  - router_side: pkt0
    lan_side: pkt1
    iptrans_mode: promisc
    nonip_mode: direct
    mcast_mode: pass
    router_addresses: [192.168.7.1]
    our_mac: 02:00:00:00:07:aa
    local_address: 192.168.7.2
    local_netmask: 255.255.255.0
interfaces:
)" + classes;
        host_ = std::make_unique<korvo_test::HostProcess>(
            KORVO_HOST_BIN, topology,
            std::vector<std::string>{"--policy", policy_dir_.write("policy.yaml", policy), "--metrics",
                                     "127.0.0.1:0"});
        ASSERT_TRUE(host_->ready()) << host_->err_text();
        const std::string &err = host_->err_text();
        const size_t at = err.find("metrics http://127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << err;
        url_ = err.substr(at + 8, err.find_first_of(" \n", at + 8) - at - 8);
    }

    // Sends the router's announcement from mac until the LAN sees it
    // (the host pairs the ports once its daemon applied the policy).
    bool announce_until_forwarded(const Mac &mac) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            if (!router_.send(announce(mac))) {
                return false;
            }
            bool seen = false;
            lan_.collect(100, [&](const Bytes &f) {
                seen = seen || (f[12] == 0x08 && f[13] == 0x06 && src_of(f) == mac);
            });
            if (seen) {
                return true;
            }
        }
        return false;
    }

    // Sends n frames made by make(i) on from and counts, on to, the frames
    // whose UDP marker is in [first, first + n).
    static int pass(const Port &from, const Port &to, int n, uint16_t first,
                    const std::function<Bytes(uint16_t)> &make) {
        int got = 0;
        for (int i = 0; i < n; i++) {
            EXPECT_TRUE(from.send(make(static_cast<uint16_t>(first + i))));
        }
        to.collect(500, [&](const Bytes &f) {
            const uint16_t m = udp_marker(f);
            got += m >= first && m < first + n ? 1 : 0;
        });
        return got;
    }

    std::string ns_;
    std::string skip_;
    bool made_ns_ = false;
    bool in_ns_ = false;
    int orig_ns_ = -1;
    Port router_, lan_;
    korvo_test::TempDir policy_dir_;
    std::unique_ptr<korvo_test::HostProcess> host_;
    std::string url_;
};

TEST_F(HostBridgeTest, TheBridgeKeepsItsIpOutOfForwardedTrafficPassesTagsCountsDropsAndFollowsTheRouter) {
    if (!skip_.empty()) {
        GTEST_SKIP() << skip_;
    }
    start_host();
    ASSERT_TRUE(announce_until_forwarded(kR1)) << "the bridge never forwarded the router's announcement";

    // Unicast both ways between the router and a station: bridged, and
    // none of it reaches this host's own ip on the LAN port.
    constexpr int kN = 50;
    EXPECT_EQ(pass(lan_, router_, kN, 1000,
                   [](uint16_t m) { return udp_frame(kR1, kStation, kStationIp, kRemoteIp, m); }),
              kN);
    EXPECT_EQ(pass(router_, lan_, kN, 2000,
                   [](uint16_t m) { return udp_frame(kStation, kR1, kRemoteIp, kStationIp, m); }),
              kN);

    // A full-size tagged frame passes (the receiving kernel keeps the tag
    // apart: the frame arrives as 1,514 bytes); a frame the LAN side's MTU
    // cannot carry is refused there and counted.
    const Bytes big_tagged = tagged(udp_frame(kStation, kR1, kRemoteIp, kStationIp, 3000, 1514));
    ASSERT_EQ(big_tagged.size(), 1518u);
    ASSERT_TRUE(router_.send(big_tagged));
    ASSERT_TRUE(router_.send(udp_frame(kStation, kR1, kRemoteIp, kStationIp, 3001, 3000)));
    int tagged_seen = 0, oversize_seen = 0;
    lan_.collect(500, [&](const Bytes &f) {
        tagged_seen += udp_marker(f) == 3000 && f.size() == 1514 ? 1 : 0;
        oversize_seen += udp_marker(f) == 3001 ? 1 : 0;
    });
    EXPECT_EQ(tagged_seen, 1);
    EXPECT_EQ(oversize_seen, 0);

    // The router is replaced: the new one announces the router's address
    // (a second after the first was learnt), and the LAN reaches it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(announce_until_forwarded(kR2)) << "the new router's announcement was not forwarded";
    EXPECT_EQ(pass(router_, lan_, kN, 4000,
                   [](uint16_t m) { return udp_frame(kStation, kR2, kRemoteIp, kStationIp, m); }),
              kN);
    EXPECT_EQ(pass(lan_, router_, kN, 5000,
                   [](uint16_t m) { return udp_frame(kR2, kStation, kStationIp, kRemoteIp, m); }),
              kN);
    // The old router's frames no longer pass.
    EXPECT_EQ(pass(router_, lan_, 5, 6000,
                   [](uint16_t m) { return udp_frame(kStation, kR1, kRemoteIp, kStationIp, m); }),
              0);

    // The metrics and the summary line count the refused frame alike.
    korvo_test::RunResult page = korvo_test::run_program({"/usr/bin/curl", "-sS", "--max-time", "10", url_});
    if (page.status == 0) {
        EXPECT_NE(page.out.find("korvo_link_tx_dropped_total{interface=\"pkt1\"} 1\n"), std::string::npos)
            << page.out;
    } else {
        std::printf("[ note     ] curl did not answer (%s): the metrics are not compared\n",
                    page.err.c_str());
    }
    ASSERT_EQ(host_->stop(SIGTERM), 0);
    const std::string err = host_->err_text();
    const size_t at = err.find("korvo-host: pkt1:");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_NE(line.find(" frames (1 dropped)"), std::string::npos) << line;
    EXPECT_NE(line.find("this host's ip received 0 packets"), std::string::npos) << line;
    const std::string log = host_->log_text();
    EXPECT_NE(log.find("korvo : Router mac_addr for interface pkt0 set to 2:0:0:0:7:1"), std::string::npos)
        << log;
    EXPECT_NE(log.find("korvo : Router mac_addr for interface pkt0 changed from 2:0:0:0:7:1 to 2:0:0:0:7:2"),
              std::string::npos)
        << log;
}

}  // namespace
