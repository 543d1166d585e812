// korvo-host shaping a Linux interface's own traffic (a link of kind
// host).  Two network namespaces of the test's own joined by a veth pair:
//
//   namespace a: this host, 10.88.0.1 on kvc0 [korvo-host]  ==  kvs0 10.88.0.2: namespace b, the peer
//
// The test thread lives in a (korvo-host starts there); sockets of b are
// made by a thread that enters b.  It shows that the host's own UDP flood
// is held to the root's rate while korvo-host runs, that after kill -9 the
// interface carries traffic again within a second and unshaped, that the
// next start finds the record of the dead one and shapes again, that a
// stale veth pair named in a record is removed while anything else a
// record names is left alone, that a second host on the interface is
// refused without disturbing the first, and that a clean stop leaves
// nothing behind.
// Skipped (with the reason) where the machine allows no namespaces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "hostlink.h"

#include <sys/syscall.h>

namespace {

using Clock = std::chrono::steady_clock;
using korvo_test::run_program;

// Both addresses are configured as /24, so each end reaches the other directly over the veth pair
// without a route.
constexpr const char *kHostIp = "10.88.0.1";
constexpr const char *kPeerIp = "10.88.0.2";
constexpr uint16_t kEchoPort = 7777;
constexpr uint16_t kSinkPort = 7778;
// With 8 bytes of UDP and 20 of IPv4 header this makes a 1428-byte packet, which fits a 1500-byte
// MTU, so one send is one frame.
constexpr size_t kPayload = 1400;
// Twice the root's rate, so the two states cannot be confused: the tests call at least 64 Mbit/s
// (80 * 0.8) unshaped and 34 to 42 Mbit/s (40 * 0.85 to 40 * 1.05) shaped.
constexpr double kFloodMbps = 80;  // offered by the flood
constexpr double kRootMbps = 40;   // the policy's root

bool run_ok(const std::vector<std::string> &argv) {
    return run_program(argv).status == 0;
}

// The port is given in host byte order. The result of inet_pton is not looked at, so ip must be a
// valid dotted IPv4 literal.
sockaddr_in addr_of(const char *ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A UDP socket bound to ip:port (0: any port) in the calling thread's
// namespace, or -1.
int udp_socket(const char *ip, uint16_t port) {
    // A socket belongs to the namespace its creating thread is in at this moment and stays there,
    // so any thread may use it later.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = addr_of(ip, port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Each test gets fresh namespaces, sockets and peer threads. SetUp leaves the test thread in
// namespace a, so the programs it starts run there too. TearDown also copes with a SetUp that
// stopped half way: descriptors start at -1, and made_ and in_ns_ record what has to be undone.
class HostLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter separates tests of one process and the pid separates processes, so runs side
        // by side do not collide on namespace names.
        static std::atomic<int> seq{0};
        const std::string base = "kvhl" + std::to_string(getpid()) + "_" + std::to_string(seq++);
        ns_a_ = base + "a";
        ns_b_ = base + "b";
        if (!run_ok({"/usr/sbin/ip", "netns", "add", ns_a_})) {
            skip("cannot create a network namespace (needs root and iproute2)");
            return;
        }
        // Noted as soon as it exists, so TearDown deletes it even when a later step of the setup
        // fails.
        made_.push_back(ns_a_);
        if (!run_ok({"/usr/sbin/ip", "netns", "add", ns_b_})) {
            skip("cannot create a second network namespace");
            return;
        }
        made_.push_back(ns_b_);
        // Both ends are created straight inside their namespaces, so the fixed names kvc0 and kvs0
        // cannot clash with interfaces of the machine. The pair has to come first, since the other
        // commands but the last act on it.
        const std::vector<std::vector<std::string>> setup = {
            {"/usr/sbin/ip", "link", "add", "kvc0", "netns", ns_a_, "type", "veth", "peer", "name", "kvs0",
             "netns", ns_b_},
            {"/usr/sbin/ip", "-n", ns_a_, "addr", "add", std::string(kHostIp) + "/24", "dev", "kvc0"},
            {"/usr/sbin/ip", "-n", ns_b_, "addr", "add", std::string(kPeerIp) + "/24", "dev", "kvs0"},
            {"/usr/sbin/ip", "-n", ns_a_, "link", "set", "kvc0", "up"},
            {"/usr/sbin/ip", "-n", ns_b_, "link", "set", "kvs0", "up"},
            {"/usr/sbin/ip", "-n", ns_a_, "link", "set", "lo", "up"},
        };
        for (const auto &argv : setup) {
            if (!run_ok(argv)) {
                // argv[3] is only a hint at the failed step: "kvc0" for the creation of the pair,
                // "addr" or "link" for the commands that start with -n.
                skip("cannot set up the namespaces: " + argv[3]);
                return;
            }
        }
        // The peer is the wire: frames of at most the MTU, as a NIC without
        // receive offload hands them over.
        (void)run_program({"/usr/sbin/ip", "netns", "exec", ns_b_, "/usr/sbin/ethtool", "-K", "kvs0", "tso",
                           "off", "gso", "off", "tx", "off"});
        // The way back for TearDown, opened before the thread moves. It goes through thread-self
        // because a network namespace is a property of the thread, not of the process.
        orig_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ns_a_fd_ = ::open(("/run/netns/" + ns_a_).c_str(), O_RDONLY | O_CLOEXEC);
        ns_b_fd_ = ::open(("/run/netns/" + ns_b_).c_str(), O_RDONLY | O_CLOEXEC);
        // setns stands last, so the thread moves only once every descriptor is open, the one for
        // the way back included.
        if (orig_ns_ < 0 || ns_a_fd_ < 0 || ns_b_fd_ < 0 || setns(ns_a_fd_, CLONE_NEWNET) != 0) {
            skip("cannot enter the network namespace");
            return;
        }
        in_ns_ = true;
        // Names are looked up in the calling thread's namespace, so this must follow setns. veth()
        // builds the expected pair name from the index.
        ifindex_ = static_cast<int>(if_nametoindex("kvc0"));
        // setns moves only the thread that calls it, so a short-lived thread enters b while the
        // test thread stays in a. The join makes both descriptors visible before they are checked;
        // if setns fails they stay -1 and the test is skipped.
        std::thread([&] {
            if (setns(ns_b_fd_, CLONE_NEWNET) == 0) {
                echo_fd_ = udp_socket(kPeerIp, kEchoPort);
                sink_fd_ = udp_socket(kPeerIp, kSinkPort);
            }
        }).join();
        // Probes and flood use separate sockets, so the peer's answers arrive on probe_fd_ alone.
        probe_fd_ = udp_socket(kHostIp, 0);
        flood_fd_ = udp_socket(kHostIp, 0);
        if (echo_fd_ < 0 || sink_fd_ < 0 || probe_fd_ < 0 || flood_fd_ < 0) {
            skip("cannot open the test's sockets");
            return;
        }
        // Set before the threads start, since their loops end as soon as they read false.
        running_ = true;
        threads_.emplace_back([this] { echo(); });
        threads_.emplace_back([this] { sink(); });
    }

    void TearDown() override {
        // Both flags must be cleared before the joins. The flood looks at its flag about every
        // millisecond, echo and sink at the latest after their 50 ms poll.
        flooding_ = false;
        running_ = false;
        // The threads are joined before the descriptors are closed, so none of them can use a
        // number that has been closed or handed out again.
        for (std::thread &t : threads_) {
            t.join();
        }
        for (int fd : {echo_fd_, sink_fd_, probe_fd_, flood_fd_, ns_a_fd_, ns_b_fd_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        // The thread goes back before the namespaces are deleted: one that a thread still occupies
        // lives on after its name is gone, and the next test's SetUp would start inside it.
        if (in_ns_) {
            EXPECT_EQ(setns(orig_ns_, CLONE_NEWNET), 0);
        }
        if (orig_ns_ >= 0) {
            ::close(orig_ns_);
        }
        for (const std::string &ns : made_) {
            EXPECT_TRUE(run_ok({"/usr/sbin/ip", "netns", "del", ns}));
        }
    }

    // This only records the reason and does not stop gtest, which still runs the test body after
    // SetUp returns. Each test of the fixture therefore has to look at skip_ first.
    void skip(const std::string &why) {
        skip_ = why;
        std::printf("SKIPPED: %s\n", why.c_str());
    }

    // The peer answers every datagram on the echo port.
    void echo() {
        char buf[2048];
        while (running_) {
            // The timeout bounds how long a quiet socket can keep the loop from seeing that
            // running_ was cleared.
            pollfd p{echo_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n =
                ::recvfrom(echo_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n > 0) {
                (void)::sendto(echo_fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from),
                               fl);
            }
        }
    }
    // The peer counts the flood's bytes.
    void sink() {
        char buf[2048];
        while (running_) {
            pollfd p{sink_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            ssize_t n;
            // Empties the queue after each wake-up, so that the flood is not lost to a full
            // receive buffer. MSG_DONTWAIT ends the inner loop once nothing is queued. Only UDP
            // payload is counted, without headers.
            while ((n = ::recv(sink_fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                sunk_ += static_cast<uint64_t>(n);
            }
        }
    }
    // This host floods the peer at kFloodMbps of UDP payload until stopped.
    void start_flood() {
        // Set before the thread exists, or its loop could end at once. The thread joins threads_,
        // so TearDown waits for it like the others.
        flooding_ = true;
        threads_.emplace_back([this] {
            const sockaddr_in to = addr_of(kPeerIp, kSinkPort);
            std::vector<char> payload(kPayload, 'x');
            // Datagrams per millisecond: 80e6 / 8 / 1400 / 1000 is about 7.14. The fraction stays
            // in owed, so most rounds send 7 and about every seventh sends 8.
            const double per_ms = kFloodMbps * 1e6 / 8 / kPayload / 1000;
            double owed = 0;
            auto next = Clock::now();
            while (flooding_) {
                owed += per_ms;
                // A datagram counts as sent even if sendto refuses it. MSG_DONTWAIT keeps a full
                // send buffer from blocking the loop, which would slow the offered rate to that of
                // the shaper.
                for (; owed >= 1; owed -= 1) {
                    (void)::sendto(flood_fd_, payload.data(), payload.size(), MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr *>(&to), sizeof to);
                }
                // The deadlines are absolute, so a late wake-up is made good by rounds that do not
                // sleep, and the average rate holds.
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
        });
    }
    // The flood's payload rate at the peer over ms, Mbit/s.
    double sunk_mbps(int ms) {
        // sunk_ only grows, so a rate is the difference of two readings. It is divided by the time
        // really slept, not by ms: 5,000,000 bytes in 1.0 s give 40 Mbit/s.
        const uint64_t b0 = sunk_;
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        return static_cast<double>(sunk_ - b0) * 8 / s / 1e6;
    }
    // Sends a probe every 10 ms until one comes back or limit passes;
    // the time until the first answer, or limit.
    std::chrono::milliseconds until_answered(std::chrono::milliseconds limit) {
        const sockaddr_in to = addr_of(kPeerIp, kEchoPort);
        const auto t0 = Clock::now();
        char buf[64];
        // Discards answers left over from earlier probes; one of them would otherwise pass for an
        // immediate answer to this call.
        while (::recv(probe_fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        while (Clock::now() - t0 < limit) {
            (void)::sendto(probe_fd_, "probe", 5, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            pollfd p{probe_fd_, POLLIN, 0};
            // The wait for an answer is also the pause between probes, so a lost probe costs 10
            // ms.
            if (::poll(&p, 1, 10) > 0 && ::recv(probe_fd_, buf, sizeof buf, 0) > 0) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
            }
        }
        // No answer is reported as limit itself, so callers test for less than limit, or for a
        // smaller bound.
        return limit;
    }

    static std::string topology() { return "links:\n  - name: pkt0\n    kind: host\n    ifname: kvc0\n"; }
    std::string policy() {
        // 40.0 becomes "40M". The default class has the same rate as its parent, which leaves a
        // single figure to measure against.
        const std::string r = std::to_string(static_cast<int>(kRootMbps)) + "M";
        return policy_dir_.write("policy.yaml",
                                 "interfaces:\n  - name: pkt0\n    direction: out\n    status: shape\n"
                                 "    classes:\n      - name: root\n        rate: " +
                                     r + "\n      - name: other\n        parent: root\n        rate: " + r +
                                     "\n        priority: 1\n        default: true\n");
    }
    // korvo-host on kvc0 with the policy; rundir empty: its own.
    std::unique_ptr<korvo_test::HostProcess> start_host(const std::string &rundir = "") {
        std::vector<std::string> extra{"--policy", policy()};
        if (!rundir.empty()) {
            extra.insert(extra.end(), {"--rundir", rundir});
        }
        auto h = std::make_unique<korvo_test::HostProcess>(KORVO_HOST_BIN, topology(), extra);
        // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. A
        // host that failed to start is still returned, so a caller that depends on it has to check
        // ready() itself.
        EXPECT_TRUE(h->ready()) << h->err_text();
        EXPECT_TRUE(h->wait_for("applied")) << h->err_text();
        return h;
    }
    // Any failure of ip reads as "no such link", not just a missing device.
    bool link_exists(const std::string &name) const {
        return run_ok({"/usr/sbin/ip", "-n", ns_a_, "link", "show", "dev", name});
    }
    // The name the tests expect for the pair korvo-host makes: with kvc0 at index 5 it is kvh5.
    std::string veth() const { return "kvh" + std::to_string(ifindex_); }

    // An empty skip_ means the setup went through.
    std::string ns_a_, ns_b_, skip_;
    std::vector<std::string> made_;
    int orig_ns_ = -1, ns_a_fd_ = -1, ns_b_fd_ = -1;
    bool in_ns_ = false;
    int ifindex_ = 0;
    int echo_fd_ = -1, sink_fd_ = -1, probe_fd_ = -1, flood_fd_ = -1;
    // Atomic because the test thread writes them while the peer and flood threads read them.
    std::atomic<bool> running_{false}, flooding_{false};
    std::atomic<uint64_t> sunk_{0};
    std::vector<std::thread> threads_;
    // Belongs to the fixture, so the policy file outlasts each single korvo-host a test starts.
    korvo_test::TempDir policy_dir_;
};

TEST_F(HostLinkTest, KillNineLeavesTheInterfaceWorkingUnshapedAndTheNextStartShapesAgain) {
    if (!skip_.empty()) {
        GTEST_SKIP() << skip_;
    }
    // Shows that the path works without korvo-host, so a later silence cannot be blamed on the
    // namespaces.
    ASSERT_LT(until_answered(std::chrono::seconds(2)).count(), 2000) << "no echo before korvo-host ran";
    start_flood();
    const double before = sunk_mbps(1000);
    EXPECT_GT(before, kFloodMbps * 0.8) << "the flood does not reach the peer unshaped";

    auto first = start_host();
    ASSERT_TRUE(link_exists(veth()));
    const std::string record = first->rundir() + "/hostlink-pkt0";
    EXPECT_TRUE(std::ifstream(record).good());
    // Leaves the first moments after the start out of the measurement.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double shaped = sunk_mbps(1500);
    EXPECT_LT(shaped, kRootMbps * 1.05) << "not shaped";
    EXPECT_GT(shaped, kRootMbps * 0.85) << "shaped below its root";
    // The flood still offers twice the root's rate here, so the probe has to get through in
    // competition with it.
    EXPECT_LT(until_answered(std::chrono::seconds(1)).count(), 1000) << "no echo through korvo";

    // kill -9 while the flood runs: the interface answers again within a
    // second, unshaped, and nothing of the dead host redirects any more.
    ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
    // SIGKILL cannot be caught, so the host gets no chance to clean up. The 3 s limit is longer
    // than the 1 s allowed, so that a failure reports the real delay.
    const auto back = until_answered(std::chrono::seconds(3));
    EXPECT_LT(back.count(), 1000) << "connectivity came back after " << back.count() << " ms";
    EXPECT_GT(sunk_mbps(1000), kFloodMbps * 0.8) << "not unshaped after the kill";
    const auto gone_by = Clock::now() + std::chrono::seconds(5);
    // The pair may go some time after the process does, so it is polled for up to 5 s.
    while (link_exists(veth()) && Clock::now() < gone_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(link_exists(veth())) << "the veth pair outlived its host";

    // The next start on the same run directory finds the record and
    // shapes again.
    auto second = start_host(first->rundir());
    // The expected text ends at the pair's name, so it holds whether the log goes on with
    // "removed" or "is gone already".
    EXPECT_NE(second->log_text().find("pkt0: stale setup of kvc0: " + veth()), std::string::npos)
        << second->log_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double again = sunk_mbps(1500);
    EXPECT_LT(again, kRootMbps * 1.05);
    EXPECT_GT(again, kRootMbps * 0.85);

    // A clean stop: unshaped, nothing left.
    ASSERT_EQ(second->stop(SIGTERM), 0);
    // Nothing is polled after a clean stop: once this one-second measurement is over, the pair and
    // the record must both be gone.
    EXPECT_GT(sunk_mbps(1000), kFloodMbps * 0.8);
    EXPECT_FALSE(link_exists(veth()));
    EXPECT_FALSE(std::ifstream(record).good());
}

TEST_F(HostLinkTest, AStaleRecordRemovesItsOwnVethPairOnly) {
    if (!skip_.empty()) {
        GTEST_SKIP() << skip_;
    }
    struct Case {
        const char *what;
        std::string named;   // what the record names
        bool make_veth;      // a left-over pair of that name exists
        bool removed;        // it is gone after the start
        const char *logged;  // in the log
    };
    // The first case uses the very name the new host needs for its own pair, so the left-over has
    // to go before it can shape. The last two name links that must survive: the shaped interface,
    // and a veth whose name does not start with kvh.
    const Case cases[] = {
        {"a left-over pair", veth(), true, true, " removed"},
        {"a pair already gone", veth(), false, true, " is gone already"},
        {"the shaped interface itself", "kvc0", false, false, nullptr},
        {"a veth without the prefix", "kvx0", true, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new run directory for each case, so the only record the host can find is the one
        // written here.
        korvo_test::TempDir run;
        ASSERT_EQ(::chmod(run.path().c_str(), 0700), 0);
        (void)run.write("hostlink-pkt0", "ifname kvc0\nveth " + c.named + "\npid 1\n");
        // The pair is made without -n because the test thread, and so the ip it starts, is already
        // in namespace a.
        if (c.make_veth) {
            ASSERT_TRUE(
                run_ok({"/usr/sbin/ip", "link", "add", c.named, "type", "veth", "peer", "name", "kvxpeer"}));
        }
        auto h = start_host(run.path());
        ASSERT_TRUE(h->ready());
        const std::string log = h->log_text();
        // A null logged means that the record must not be reported as a stale setup at all.
        if (c.logged != nullptr) {
            EXPECT_NE(log.find("stale setup of kvc0: " + c.named + c.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("stale setup"), std::string::npos) << log;
        }
        EXPECT_LT(until_answered(std::chrono::seconds(1)).count(), 1000);
        ASSERT_EQ(h->stop(SIGTERM), 0);
        EXPECT_TRUE(link_exists("kvc0"));
        if (c.make_veth) {
            // Looked at after the stop, since in the first case the running host has a pair of the
            // same name.
            EXPECT_EQ(link_exists(c.named), !c.removed);
            if (!c.removed) {
                // Deleting one end of a veth pair removes the other, so the name kvxpeer is free
                // again.
                EXPECT_TRUE(run_ok({"/usr/sbin/ip", "link", "del", c.named}));
            }
        }
    }
}

TEST_F(HostLinkTest, ASecondHostOnTheSameInterfaceIsRefusedAndTheFirstKeepsShaping) {
    if (!skip_.empty()) {
        GTEST_SKIP() << skip_;
    }
    auto first = start_host();
    korvo_test::TempDir other;
    // The second host gets a run directory of its own, so it has no record of the first and must
    // notice it by the existing pair alone. run_program returns the exit status, so the refusal
    // has to end the process.
    const auto r = run_program(
        {KORVO_HOST_BIN, "--topology", other.write("t.yaml", topology()), "--rundir", other.path() + "/run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kvc0: " + veth() + " exists: another korvo-host shapes this interface"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(link_exists(veth())) << "the refused host removed the first one's pair";
    // The flood starts only after the refusal, so what is measured is the first host's shaping
    // after the second one's attempt.
    start_flood();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(sunk_mbps(1000), kRootMbps * 1.05) << "the first host no longer shapes";
    ASSERT_EQ(first->stop(SIGTERM), 0);
}

// The three tc programs, run by the kernel on frames of every kind
// (BPF_PROG_TEST_RUN): which frames go by korvo, which pass, and the mark's
// round trip.  Skipped where this process may not load BPF programs.
TEST(HostLinkPrograms, OnlyUnmarkedUntaggedIpv4GoesByKorvoAndTheMarkIsClearedOnTheWayUp) {
    constexpr uint32_t kMark = 0x6b760001;
    // The kernel's tc verdicts: TC_ACT_REDIRECT is 7, TC_ACT_SHOT is 2, and TC_ACT_UNSPEC is -1,
    // which reads as 0xffffffff in the unsigned retval and leaves the frame to the next filter.
    constexpr uint32_t kRedirect = 7, kDrop = 2, kNext = 0xffffffff;
    // A 60-byte frame to the broadcast address with the EtherType in network order at bytes 12 and
    // 13: 0x0806 gives 08 06. For IPv4, byte 14 holds version 4 and a header of 5 words; the rest
    // stays zero.
    auto frame = [](uint16_t type) {
        std::vector<uint8_t> f(60, 0);
        std::memset(f.data(), 0xff, 6);
        f[6] = 0x02;
        f[12] = static_cast<uint8_t>(type >> 8);
        f[13] = static_cast<uint8_t>(type);
        f[14] = type == 0x0800 ? 0x45 : 0;
        return f;
    };
    // Runs prog on a frame of type with mark; the verdict and the mark after.
    auto run = [](const std::vector<bpf_insn> &prog, const std::vector<uint8_t> &f, uint32_t mark,
                  uint32_t *mark_after) -> int64_t {
        static const char license[] = "Dual BSD/GPL";
        bpf_attr a{};
        a.prog_type = BPF_PROG_TYPE_SCHED_CLS;
        a.insns = reinterpret_cast<uint64_t>(prog.data());
        a.insn_cnt = static_cast<uint32_t>(prog.size());
        a.license = reinterpret_cast<uint64_t>(license);
        const long fd = ::syscall(SYS_bpf, BPF_PROG_LOAD, &a, sizeof a);
        if (fd < 0) {
            // One return value carries three outcomes: a verdict is zero or more, a failed load is
            // -errno, and a failed run is -errno - 1000. EINVAL (22) is thus -22 from the load and
            // -1022 from the run.
            return -static_cast<int64_t>(errno);
        }
        // The context carries the mark into the run and back out. Its other fields stay zero, as
        // the kernel refuses a context with values in fields it does not accept.
        __sk_buff in{}, out{};
        in.mark = mark;
        bpf_attr t{};
        t.test.prog_fd = static_cast<uint32_t>(fd);
        t.test.data_in = reinterpret_cast<uint64_t>(f.data());
        t.test.data_size_in = static_cast<uint32_t>(f.size());
        t.test.ctx_in = reinterpret_cast<uint64_t>(&in);
        t.test.ctx_size_in = sizeof in;
        t.test.ctx_out = reinterpret_cast<uint64_t>(&out);
        t.test.ctx_size_out = sizeof out;
        const long rc = ::syscall(SYS_bpf, BPF_PROG_TEST_RUN, &t, sizeof t);
        // Saved at once, because the close that follows may overwrite errno.
        const int e = errno;
        ::close(static_cast<int>(fd));
        if (rc != 0) {
            return -static_cast<int64_t>(e) - 1000;
        }
        *mark_after = out.mark;
        return t.test.retval;
    };
    struct Case {
        const char *what;
        std::vector<bpf_insn> prog;
        uint16_t type;
        uint32_t mark;
        uint32_t verdict;
        uint32_t mark_after;
    };
    // Together the cases follow the mark's path: the veth program sets it, ingress lets exactly
    // that mark up and clears it to 0, and egress lets marked frames pass. A different mark, 7, is
    // dropped and stays 7. The interface index 1 is only a number here, since a test run returns
    // the redirect verdict without sending the frame.
    const std::vector<Case> cases = {
        {"egress: IPv4 to the veth", korvo_host::host_egress_program(kMark, 1), 0x0800, 0, kRedirect, 0},
        {"egress: a marked IPv4 frame passes", korvo_host::host_egress_program(kMark, 1), 0x0800, kMark,
         kNext, kMark},
        {"egress: ARP passes", korvo_host::host_egress_program(kMark, 1), 0x0806, 0, kNext, 0},
        {"egress: IPv6 passes", korvo_host::host_egress_program(kMark, 1), 0x86dd, 0, kNext, 0},
        {"egress: a tagged frame passes", korvo_host::host_egress_program(kMark, 1), 0x8100, 0, kNext, 0},
        {"ingress: IPv4 from the wire dropped (korvo has its copy)", korvo_host::host_ingress_program(kMark),
         0x0800, 0, kDrop, 0},
        {"ingress: korvo's re-injection goes up, unmarked", korvo_host::host_ingress_program(kMark), 0x0800,
         kMark, kNext, 0},
        {"ingress: another mark is no re-injection", korvo_host::host_ingress_program(kMark), 0x0800, 7,
         kDrop, 7},
        {"ingress: ARP passes", korvo_host::host_ingress_program(kMark), 0x0806, 0, kNext, 0},
        {"ingress: IPv6 passes", korvo_host::host_ingress_program(kMark), 0x86dd, 0, kNext, 0},
        {"ingress: a tagged frame passes", korvo_host::host_ingress_program(kMark), 0x8100, 0, kNext, 0},
        {"veth: marked, to the interface's ingress", korvo_host::host_reinject_program(kMark, 1), 0x0800, 0,
         kRedirect, kMark},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // No case expects this value, so a mark that was not written back shows up as a mismatch.
        uint32_t after = ~0u;
        const int64_t v = run(c.prog, frame(c.type), c.mark, &after);
        // Only a refused load can match, since errors of the run start below -1000. The skip
        // leaves the whole test, not just this case.
        if (v == -EPERM || v == -EACCES) {
            GTEST_SKIP() << "this process may not load BPF programs";
        }
        // A failed run prints its errno plus 1000, so 1022 means EINVAL from the run.
        ASSERT_GE(v, 0) << "errno " << -v;
        EXPECT_EQ(static_cast<uint32_t>(v), c.verdict);
        EXPECT_EQ(after, c.mark_after);
    }
}

// Topologies that name a host link wrongly are refused with the reason.
TEST(HostLinkTopology, MisusedHostLinksAreRefusedWithTheReason) {
    struct Case {
        const char *what;
        const char *topology;
        const char *message;
    };
    // The two bad marks lie just outside the range: 0, and 0x100000000, which is one more than
    // 0xffffffff and would become 0 if cut to 32 bits. The expected messages concern the topology
    // itself, so these cases need no namespaces.
    const Case cases[] = {
        {"a mark on a packet link", "links:\n  - {name: pkt0, kind: packet, ifname: eth0, mark: 7}\n",
         "mark is for links of kind host"},
        {"a mark beyond 32 bits", "links:\n  - {name: pkt0, kind: host, ifname: eth0, mark: 0x100000000}\n",
         "mark is a packet mark, 1 .. 0xffffffff"},
        {"a zero mark", "links:\n  - {name: pkt0, kind: host, ifname: eth0, mark: 0}\n",
         "mark is a packet mark, 1 .. 0xffffffff"},
        {"a far end", "links:\n  - {name: pkt0, kind: host, ifname: eth0, far_end: sink}\n",
         "a packet link takes its MAC from the interface"},
        {"a source on it",
         "links:\n  - {name: pkt0, kind: host, ifname: eth0}\nsources:\n  - {link: pkt0, kind: greedy, "
         "proto: udp, "
         "src: '10.0.0.1:1', dst: '10.0.0.2:2', size: 100}\n",
         "link pkt0 is of kind host: this host's own programs are its traffic"},
        {"in LAN mode",
         "links:\n  - {name: pkt0, kind: host, ifname: eth0}\n  - {name: pkt1, kind: packet, ifname: eth1}\n"
         "lan: {router_link: pkt0, lan_link: pkt1}\n",
         "link pkt0 is of kind host; a LAN-mode link is of kind packet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        korvo_test::TempDir dir;
        // The refusal must end the program by itself with status 1; the reason is looked for in
        // its error output.
        const auto r = run_program(
            {KORVO_HOST_BIN, "--topology", dir.write("t.yaml", c.topology), "--rundir", dir.path() + "/run"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
