// The control socket against hostile clients: clients of another uid
// (65534, forked and switched to it, so the host needs root to run these)
// try to clear the configuration, hold up the packet path, exhaust the
// host's descriptors or its memory, and to break the framing.  Every test
// ends with the host stopping cleanly and nothing left in the kernel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "host_process.h"

namespace {

using korvo_test::HostProcess;
using korvo_test::TempDir;
using korvo_test::wait_child;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;  // a second unprivileged user, the victim of the first
constexpr int kWait = 10000;         // ms

// One link, no traffic: simeth0 (in 2, out 3).
const char *const kOneLink = R"(links:
  - name: simeth0
    rate: 10M
    far_end: sink
)";
constexpr uint32_t kOut0 = 3;

#define NEED_ROOT()                                                                                   \
    if (geteuid() != 0) {                                                                             \
        GTEST_SKIP() << "needs root: the hostile clients run under a second uid (65534), which only " \
                        "root can switch to";                                                         \
    }

// Runs fn in a child process under uid and gid `who` (65534 unless
// told); its exit status is fn's result.
pid_t spawn_as_nobody(const std::function<int()> &fn, uid_t who = kNobody) {
    return korvo_test::spawn_as(who, fn);
}

// Reads the host's output for a while.
void drain_for(HostProcess &host, std::chrono::milliseconds d) {
    auto until = Clock::now() + d;
    while (Clock::now() < until) {
        (void)host.wait_for("\x01", std::chrono::milliseconds(20));
    }
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        n++;
    }
    return n;
}

// Lines about clients' connections go to the log file alone (the host runs
// with --log): waits until it holds text, reading standard error meanwhile.
bool wait_for_log(HostProcess &host, const std::string &text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = Clock::now() + timeout;
    while (host.log_text().find(text) == std::string::npos) {
        if (Clock::now() > until) {
            return false;
        }
        drain_for(host, std::chrono::milliseconds(50));
    }
    return true;
}

// The connections of uid the log tells of: those logged one by one (their
// "opened" lines) and those counted in the summaries ("N more connections
// from uid U in the last S s").
size_t connections_logged(const std::string &log, uid_t uid) {
    const std::string opened = "(uid " + std::to_string(uid) + ", pid ";
    size_t n = 0;
    for (size_t at = log.find(opened); at != std::string::npos; at = log.find(opened, at + 1)) {
        size_t eol = log.find('\n', at);
        if (log.substr(at, eol - at).find("): control stream opened, minor ") != std::string::npos) {
            n++;
        }
    }
    const std::string more = " more connections from uid " + std::to_string(uid) + " in the last ";
    for (size_t at = log.find(more); at != std::string::npos; at = log.find(more, at + 1)) {
        size_t bol = log.rfind("korvo-host: ", at) + std::strlen("korvo-host: ");
        n += std::stoull(log.substr(bol, at - bol));
    }
    return n;
}

// A field of /proc/<pid>/status in kB (VmRSS, VmHWM).
size_t status_kb(pid_t pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stoul(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// Memory figures of the host say something only without a sanitizer's
// allocator: AddressSanitizer keeps freed memory in quarantine and pads
// every block, ThreadSanitizer keeps shadow and history per block.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryFigures = false;
#else
constexpr bool kMemoryFigures = true;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Checks that the host's peak memory stayed below rss0 + allow_kb, and
// that its memory comes back to within back_kb of rss0 (waiting up to 5 s
// for its housekeeping to give it back).
void expect_bounded_and_returned(HostProcess &host, size_t rss0, size_t allow_kb, size_t back_kb) {
    const size_t hwm = status_kb(host.pid(), "VmHWM");
    size_t rss = 0;
    for (int i = 0; i < 50 && (rss = status_kb(host.pid(), "VmRSS")) > rss0 + back_kb; i++) {
        drain_for(host, std::chrono::milliseconds(100));
    }
    std::printf("host memory: %zu kB before, at most %zu kB during, %zu kB after\n", rss0, hwm, rss);
    if (!kMemoryFigures) {
        std::printf("(not checked under a sanitizer)\n");
        return;
    }
    EXPECT_LT(hwm, rss0 + allow_kb);
    EXPECT_LE(rss, rss0 + back_kb);
}

// CPU time the process has used, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> f; i++) {
        if (i == 14) {
            utime = std::stoull(f);
        } else if (i == 15) {
            stime = std::stoull(f);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Gives every thread of the process nice -10.  The machine that runs the
// tests is shared: without it, other work delays the host's timers by
// several milliseconds from time to time, which says nothing about the host
// (a kernel runs above its users).
void raise_priority(pid_t pid) {
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(e.path().filename().string())), -10);
    }
}

// A connected socket, blocking or not; -1 on failure.
int raw_connect(const std::string &path, bool nonblock) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

kr::Client connect_to(HostProcess &host) {
    std::string err;
    auto c = kr::Client::connect(host.socket_path(), &err);
    EXPECT_TRUE(c) << err;
    return c ? std::move(*c) : kr::Client();
}

// Makes d the daemon with a root class and a default class of rate on the
// direction ifh, status given.
void configure(kr::Client &d, uint32_t ifh, uint32_t rate, int32_t status) {
    ASSERT_TRUE(d.ioctl(CBQ_ENTER_CONFIG, kr::ifh_record(ifh)).ok());
    kr::ClassSpec root;
    root.ifhandle = ifh;
    root.name = "root";
    root.bits_per_sec = root.bits_per_sec_max = rate;
    kr::CtlReply r = d.ioctl(CBQ_ADD_CLASS, kr::add_class_record(root));
    ASSERT_TRUE(r.ok()) << kr::describe_failure("root", r);
    kr::ClassSpec other;
    other.ifhandle = ifh;
    other.name = "other";
    other.bits_per_sec = other.bits_per_sec_max = rate;
    other.priority = 1;
    other.parhandle = kr::add_class_reply_handle(r.data);
    other.isdefault = true;
    r = d.ioctl(CBQ_ADD_CLASS, kr::add_class_record(other));
    ASSERT_TRUE(r.ok()) << kr::describe_failure("other", r);
    ASSERT_TRUE(d.ioctl(CBQ_SET_IF_STATUS, kr::if_status_record(ifh, status)).ok());
    ASSERT_TRUE(d.ioctl(CBQ_LEAVE_CONFIG, kr::ifh_record(ifh)).ok());
}

void stop_clean(HostProcess &host) {
    EXPECT_EQ(host.stop(), 0) << host.err_text().substr(0, 4000);
    EXPECT_NE(host.err_text().find("outstanding kernel memory: 0 bytes in 0 blocks, 0 message blocks"),
              std::string::npos);
}

// ------------------------------------------------------------- minors

// 40,000 connections opened and closed by another user run the clone
// minors round (past 32767) more than once; the daemon's minor is passed
// over, and neither its configuration nor its claim goes.
TEST(HostHardening, ConnectCloseCyclesLeaveTheDaemonsConfigurationInPlace) {
    NEED_ROOT();
    HostProcess host(KORVO_HOST_BIN, kOneLink);
    ASSERT_TRUE(host.ready()) << host.err_text();
    kr::Client daemon = connect_to(host);
    configure(daemon, kOut0, 1000000, 1);
    kr::Client watcher = connect_to(host);
    ASSERT_TRUE(watcher.ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(CBQ_EV_DAEMON_GONE)).ok());

    constexpr int kCycles = 40000;
    auto t0 = Clock::now();
    const std::string path = host.socket_path();
    pid_t child = spawn_as_nobody([&] {
        for (int i = 0; i < kCycles; i++) {
            int fd = raw_connect(path, false);
            if (fd < 0) {
                return 1;
            }
            close(fd);
        }
        return 0;
    });
    ASSERT_EQ(wait_child(host, child, std::chrono::seconds(300)), 0);
    // Every one of them has been opened by the host, one by one in the log
    // or counted in its uid's summaries.
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (connections_logged(host.log_text(), kNobody) < kCycles && Clock::now() < deadline) {
        drain_for(host, std::chrono::milliseconds(200));
    }
    ASSERT_EQ(connections_logged(host.log_text(), kNobody), static_cast<size_t>(kCycles));
    std::printf("%d connect/close cycles in %.1f s\n", kCycles,
                std::chrono::duration<double>(Clock::now() - t0).count());

    EXPECT_FALSE(watcher.read_event(200)) << "the configuration was reset";
    kr::Client other = connect_to(host);
    EXPECT_EQ(other.ioctl(CBQ_ENTER_CONFIG, kr::ifh_record(kOut0)).error, CBQ_E_NOT_OWNER);
    // The clone minors went round (1 .. 32767) past the daemon's and the
    // watcher's more than once: the next one is where that count of free
    // minors, taken in turn, leads.
    auto minor_of = [&](size_t nth) {
        const std::string log = host.log_text();
        const std::string opened =
            "(uid 0, pid " + std::to_string(getpid()) + "): control stream opened, minor ";
        size_t at = std::string::npos;
        for (size_t i = 0, from = 0; i <= nth; i++, from = at + 1) {
            at = log.find(opened, from);
            if (at == std::string::npos) {
                return 0u;
            }
        }
        return static_cast<unsigned>(std::stoul(log.substr(at + opened.size())));
    };
    const unsigned held[2] = {minor_of(0), minor_of(1)};
    unsigned m = held[1];
    for (int i = 0; i <= kCycles; i++) {
        do {
            m = m % 32767 + 1;
        } while (m == held[0] || m == held[1]);
    }
    EXPECT_EQ(minor_of(2), m);
    kr::CtlReply n = other.ioctl(CBQ_GET_NUM_IFACES, kr::u32_record(0));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(cbq_wire_get<uint32_t>(n.data.data()), 1u);  // the configured direction
    EXPECT_TRUE(daemon.ioctl(CBQ_SET_IF_STATUS, kr::if_status_record(kOut0, 0)).ok());
    stop_clean(host);
}

// ----------------------------------------------------------- fairness

struct PcapFrame {
    double t;  // s
    uint32_t len;
};

std::vector<PcapFrame> read_pcap(const std::string &path) {
    std::vector<PcapFrame> out;
    std::ifstream in(path, std::ios::binary);
    char global[24];
    if (!in.read(global, sizeof global)) {
        return out;
    }
    uint32_t rec[4];
    while (in.read(reinterpret_cast<char *>(rec), sizeof rec)) {
        out.push_back({rec[0] + rec[1] / 1e6, rec[3]});
        in.seekg(rec[2], std::ios::cur);
    }
    return out;
}

// A number in the host's summary line of a link, after the given words.
uint64_t summary_number(const std::string &text, const std::string &link, const std::string &before) {
    size_t at = text.find("korvo-host: " + link + ": sources handed down");
    if (at == std::string::npos) {
        return 0;
    }
    size_t eol = text.find('\n', at);
    std::string line = text.substr(at, eol - at);
    size_t w = line.find(before);
    return w == std::string::npos ? 0 : std::stoull(line.substr(w + before.size()));
}

// Four clients of another user send the largest CBQ_SET_BUF_SIZE requests
// as fast as the host answers them, for five seconds.  Meanwhile an
// unshaped link (status 1, counting) delivers its constant 20 Mbit/s
// source within 2%, and a link shaped to 4 Mbit/s (a frame every 2 ms)
// sends without a gap above 10 ms.  (The host runs at nice -10 here, see
// raise_priority.)
TEST(HostHardening, FloodingClientsLeaveThePacketPathOnTime) {
    NEED_ROOT();
    TempDir out;
    const std::string pcap = out.path() + "/shaped.pcap";
    const std::string topo = std::string(R"(links:
  - name: simeth0
    rate: 100M
    far_end: sink
  - name: simeth1
    rate: 100M
    far_end: {pcap: )") + pcap +
                             R"(}
sources:
  - link: simeth0
    kind: constant
    proto: udp
    src: 10.0.0.1:5000
    dst: 10.0.1.1:5001
    size: 1000
    rate: 20M
    start: 1
    stop: 7
  - link: simeth1
    kind: constant
    proto: udp
    src: 10.0.0.2:5000
    dst: 10.0.2.1:5001
    size: 1000
    rate: 8M
    start: 1
    stop: 7
)";
    // Under AddressSanitizer the quarantine of freed memory is recycled in
    // batches that hold the freeing thread for some 13 ms at its default
    // size (256 MiB); a smaller one keeps the checks without the pauses.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_was = asan != nullptr ? asan : "";
    ::setenv("ASAN_OPTIONS", (asan_was.empty() ? "" : asan_was + ":").append("quarantine_size_mb=16").c_str(),
             1);
    HostProcess host(KORVO_HOST_BIN, topo);
    if (asan != nullptr) {
        ::setenv("ASAN_OPTIONS", asan_was.c_str(), 1);
    } else {
        ::unsetenv("ASAN_OPTIONS");
    }
    ASSERT_TRUE(host.ready()) << host.err_text();
    auto ready = Clock::now();
    raise_priority(host.pid());
    kr::Client daemon = connect_to(host);
    configure(daemon, kOut0, 100000000, 1);  // simeth0: counting only
    configure(daemon, 6, 4000000, 3);        // simeth1 out: shaped

    const std::string path = host.socket_path();
    const auto flood_until = ready + std::chrono::milliseconds(6500);
    std::vector<pid_t> flooders;
    for (int i = 0; i < 4; i++) {
        flooders.push_back(spawn_as_nobody([&] {
            std::string err;
            auto c = kr::Client::connect(path, &err);
            if (!c) {
                return 1;
            }
            std::vector<uint8_t> big;
            while (big.size() + 4 <= KRF_MAX_DATA) {
                std::vector<uint8_t> one = kr::u32_record(65536);
                big.insert(big.end(), one.begin(), one.end());
            }
            int done = 0;
            while (Clock::now() < flood_until) {
                if (!c->ioctl(CBQ_SET_BUF_SIZE, big).ok()) {
                    return 2;
                }
                done++;
            }
            std::fprintf(stderr, "flooder: %d requests of %zu bytes answered\n", done, big.size());
            return done > 0 ? 0 : 3;
        }));
    }
    for (pid_t p : flooders) {
        EXPECT_EQ(wait_child(host, p, std::chrono::seconds(60)), 0);
    }
    drain_for(host, std::chrono::duration_cast<std::chrono::milliseconds>(
                        ready + std::chrono::milliseconds(7600) - Clock::now()));
    daemon.close();
    stop_clean(host);

    // The unshaped link: 6 s of 20 Mbit/s in frames of 1000 + 14 bytes.
    const double expected = 6.0 * 20e6 / (1014 * 8);
    const uint64_t sunk = summary_number(host.err_text(), "simeth0", "sink counted ");
    std::printf("unshaped link: %llu frames delivered, %.0f expected (%.2f%%)\n",
                static_cast<unsigned long long>(sunk), expected,
                100.0 * static_cast<double>(sunk) / expected);
    EXPECT_GE(static_cast<double>(sunk), 0.98 * expected);
    EXPECT_LE(static_cast<double>(sunk), 1.02 * expected);

    // The shaped link, away from the source's start and end.
    std::vector<PcapFrame> frames = read_pcap(pcap);
    ASSERT_GT(frames.size(), 1000u);
    const double from = frames.front().t + 0.5, to = frames.back().t - 0.5;
    double worst = 0;
    size_t n = 0;
    for (size_t i = 1; i < frames.size(); i++) {
        if (frames[i - 1].t >= from && frames[i].t <= to) {
            worst = std::max(worst, frames[i].t - frames[i - 1].t);
            n++;
        }
    }
    std::printf("shaped link: %zu gaps looked at, the longest %.2f ms\n", n, worst * 1e3);
    EXPECT_GT(n, 1000u);
    if (kThreadSanitizer) {
        // Every access of the host is checked there: a gap of a few ms more
        // says nothing of the host as it runs.
        std::printf("(the longest gap is not judged under ThreadSanitizer)\n");
        return;
    }
    EXPECT_LE(worst, 0.010);
}

// --------------------------------------------------------- descriptors

// With the host's descriptors used up by one user's connections, and that
// user connecting again and again, the host neither spins nor fills its
// log: it pauses accepting, sheds what waits, and logs the episode once at
// its start and once, with the counts, at its end.
TEST(HostHardening, RunningOutOfDescriptorsCostsLittleAndLogsOnce) {
    NEED_ROOT();
    // The host starts with room for 64 descriptors (inherited from us), of
    // which it uses some fifteen itself; each connection takes two.
    rlimit ours{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
    rlimit low = ours;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    HostProcess host(KORVO_HOST_BIN, kOneLink, {"--max-connections-per-uid", "0"});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &ours), 0);
    ASSERT_TRUE(host.ready()) << host.err_text();
    const size_t lines_before = count_of(host.log_text(), "\n");
    const double cpu_before = cpu_seconds(host.pid());

    const std::string path = host.socket_path();
    constexpr double kSeconds = 4;
    pid_t child = spawn_as_nobody([&] {
        // Connects again and again, keeping every connection.
        std::vector<int> held;
        auto until = Clock::now() + std::chrono::duration<double>(kSeconds);
        while (Clock::now() < until) {
            int fd = held.size() < 5000 ? raw_connect(path, true) : -1;
            if (fd >= 0) {
                held.push_back(fd);
            } else {
                usleep(100);
            }
        }
        return 0;
    });
    ASSERT_EQ(wait_child(host, child, std::chrono::seconds(60)), 0);
    const double cpu = cpu_seconds(host.pid()) - cpu_before;
    std::printf("host CPU while out of descriptors: %.3f s in %.0f s (%.1f%% of a core)\n", cpu, kSeconds,
                100 * cpu / kSeconds);
    EXPECT_LT(cpu, 0.05 * kSeconds);

    // The episode ends once descriptors are free again for a while.
    ASSERT_TRUE(host.wait_for("descriptors available again after", std::chrono::seconds(15)))
        << host.err_text();
    const std::string text = host.log_text();
    EXPECT_EQ(count_of(text, "running out of descriptors"), 1u);
    EXPECT_EQ(count_of(text, "descriptors available again after"), 1u);
    const size_t lines = count_of(text, "\n") - lines_before;
    const size_t served = count_of(text, "control stream opened");
    std::printf("%zu log lines during the episode, %zu connections served\n", lines, served);
    // The episode's two lines, and an opened and a closed line for each of
    // the few connections the descriptors allowed (at most the few logged
    // one by one; the others are counted in their uid's summary).
    EXPECT_LE(lines, 2 * served + 3);
    EXPECT_LT(served, 100u);
    kr::Client c = connect_to(host);
    EXPECT_TRUE(c.ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(1)).ok());
    stop_clean(host);
}

// One unprivileged uid may hold 256 connections by default; the host
// refuses its further ones, says so once, and serves others as before.
TEST(HostHardening, OneUserGetsAtMost256Connections) {
    NEED_ROOT();
    HostProcess host(KORVO_HOST_BIN, kOneLink);
    ASSERT_TRUE(host.ready()) << host.err_text();
    const std::string path = host.socket_path();
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = spawn_as_nobody([&] {
        std::vector<kr::Client> all;
        for (int i = 0; i < 300; i++) {
            std::string err;
            auto c = kr::Client::connect(path, &err);
            if (!c) {
                return 1;
            }
            all.push_back(std::move(*c));
        }
        int served = 0;
        for (kr::Client &c : all) {
            served += c.ioctl(CBQ_GET_EVENT_MASK, kr::u32_record(0), true, kWait).ok() ? 1 : 0;
        }
        (void)!write(report[1], &served, sizeof served);
        return 0;
    });
    close(report[1]);
    ASSERT_EQ(wait_child(host, child, std::chrono::seconds(120)), 0);
    int served = -1;
    ASSERT_EQ(read(report[0], &served, sizeof served), static_cast<ssize_t>(sizeof served));
    close(report[0]);
    EXPECT_EQ(served, 256);
    EXPECT_EQ(count_of(host.log_text(), "uid 65534 has 256 connections open, its limit"), 1u);
    kr::Client root = connect_to(host);
    EXPECT_TRUE(root.ioctl(CBQ_GET_EVENT_MASK, kr::u32_record(0)).ok());
    stop_clean(host);
}

// -------------------------------------------------------------- memory

// The closings of uid's connections the log tells of: those logged one
// by one ("...; closing") and those counted in the summaries ("the host
// closed K of its connections not logged").
size_t closings_logged(const std::string &log, uid_t uid) {
    const std::string who = "(uid " + std::to_string(uid) + ", pid ";
    size_t n = 0;
    for (size_t at = log.find(who); at != std::string::npos; at = log.find(who, at + 1)) {
        size_t eol = log.find('\n', at);
        if (log.substr(at, eol - at).ends_with("; closing")) {
            n++;
        }
    }
    const std::string closed = "the host closed ";
    const std::string of = std::to_string(uid) + ": the host closed ";
    for (size_t at = log.find(closed); at != std::string::npos; at = log.find(closed, at + 1)) {
        size_t bol = log.rfind('\n', at);
        std::string line = log.substr(bol + 1, log.find('\n', at) - bol - 1);
        if (line.find(" from uid " + std::to_string(uid) + " ") != std::string::npos ||
            line.find("uid " + of) != std::string::npos) {
            n += std::stoull(log.substr(at + closed.size()));
        }
    }
    return n;
}

// 2,000 connections of uid 65534 each announce a frame of a MiB and send
// half of it (the host runs with --max-buffered 32M and --frame-timeout 3).
// The host reads only what the uid's share of the cap (8 MiB) has room
// for, times the frames out, and serves a privileged client throughout.
void partial_frame_flood(HostProcess &host) {
    const std::string path = host.socket_path();
    pid_t child = spawn_as_nobody([&] {
        std::vector<int> fds;
        for (int i = 0; i < 2000; i++) {
            int fd = raw_connect(path, false);
            if (fd < 0) {
                return 1;
            }
            fcntl(fd, F_SETFL, O_NONBLOCK);
            fds.push_back(fd);
        }
        krf_header h{KRF_MAGIC, KRF_VERSION, KRF_IOCTL, KRF_MAX_PAYLOAD, 1};
        std::vector<uint8_t> chunk(65536, 0);
        std::memcpy(chunk.data(), &h, sizeof h);
        std::vector<size_t> sent(fds.size(), 0);
        auto until = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < until) {
            for (size_t i = 0; i < fds.size(); i++) {
                if (sent[i] < 512 * 1024) {
                    ssize_t n = send(fds[i], chunk.data(), chunk.size(), MSG_NOSIGNAL);
                    sent[i] += n > 0 ? static_cast<size_t>(n) : 0;
                }
            }
        }
        // The host ends every one of them.
        auto deadline = Clock::now() + std::chrono::seconds(30);
        for (int fd : fds) {
            pollfd p{fd, POLLRDHUP, 0};
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (poll(&p, 1, std::max(left, 0)) != 1) {
                return 2;
            }
            close(fd);
        }
        return 0;
    });
    // Served while the flood is on: privileged clients do not wait.
    drain_for(host, std::chrono::milliseconds(1500));
    kr::Client root = connect_to(host);
    EXPECT_TRUE(root.ioctl(CBQ_GET_EVENT_MASK, kr::u32_record(0)).ok());
    ASSERT_EQ(wait_child(host, child, std::chrono::seconds(120)), 0);
    // Each closing is in the log, most in the uid's summaries.
    EXPECT_TRUE(wait_for_log(host, "no whole frame within 3 s (", std::chrono::seconds(15)))
        << host.log_text();
    // All 2,000 of them, once their window's summary is out.
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (closings_logged(host.log_text(), kNobody) < 2000 && Clock::now() < deadline) {
        drain_for(host, std::chrono::milliseconds(200));
    }
    EXPECT_EQ(closings_logged(host.log_text(), kNobody), 2000u);
    EXPECT_TRUE(wait_for_log(host,
                             "waiting for room in the host's buffers, of which uid 65534 holds its share of "
                             "8388608 bytes)",
                             std::chrono::seconds(15)))
        << host.log_text();
}

// 200 subscribers of uid 65534 that never read, while the daemon raises
// events: each is cut off once the host's buffers pass their cap (32M).
void subscriber_flood(HostProcess &host) {
    const std::string path = host.socket_path();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = spawn_as_nobody([&] {
        std::vector<kr::Client> subs;
        for (int i = 0; i < 200; i++) {
            std::string err;
            auto c = kr::Client::connect(path, &err);
            kr::CtlReply r;
            if (c) {
                r = c->ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(CBQ_EV_ENTER_CONFIG));
            }
            if (!r.ok()) {
                std::fprintf(stderr, "subscriber %d: %s (error %d)\n", i,
                             c ? c->last_error().c_str() : err.c_str(), r.error);
                return 1;
            }
            subs.push_back(std::move(*c));
        }
        char y = 'y';
        (void)!write(ready[1], &y, 1);
        for (kr::Client &c : subs) {
            pollfd p{c.fd(), POLLRDHUP, 0};
            if (poll(&p, 1, 60000) != 1) {
                return 2;
            }
        }
        return 0;
    });
    close(ready[1]);
    char y = 0;
    ASSERT_EQ(read(ready[0], &y, 1), 1) << "the subscribers were not served";
    close(ready[0]);
    const size_t closed_before = closings_logged(host.log_text(), kNobody);
    kr::Client daemon = connect_to(host);
    std::vector<uint8_t> burst;
    for (int i = 0; i < 50; i++) {
        std::vector<uint8_t> one = kr::ifh_record(kOut0);
        burst.insert(burst.end(), one.begin(), one.end());
    }
    // Bursts until every subscriber is cut off: for the host-wide cap, or
    // (the last ones, once the others are gone) for the 16 MiB one reader
    // may leave at its stream head.
    int st = 0;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    bool exited = false;
    while (!(exited = waitpid(child, &st, WNOHANG) == child) && Clock::now() < deadline) {
        ASSERT_TRUE(daemon.ioctl(CBQ_ENTER_CONFIG, burst).ok());
        (void)host.wait_for("\x01", std::chrono::milliseconds(1));
    }
    if (!exited) {
        kill(child, SIGKILL);
        waitpid(child, &st, 0);
    }
    ASSERT_TRUE(exited && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ASSERT_TRUE(daemon.ioctl(CBQ_LEAVE_CONFIG, kr::ifh_record(kOut0)).ok());
    // All 200 closings in the log, once the summaries of their window are.
    deadline = Clock::now() + std::chrono::seconds(15);
    while (closings_logged(host.log_text(), kNobody) < closed_before + 200 && Clock::now() < deadline) {
        drain_for(host, std::chrono::milliseconds(200));
    }
    EXPECT_EQ(closings_logged(host.log_text(), kNobody), closed_before + 200) << host.log_text();
    const std::string log = host.log_text();
    EXPECT_TRUE(log.find("above their cap of 33554432") != std::string::npos ||
                log.find(" events over the host's cap") != std::string::npos)
        << log;
}

// How far above where it started the host's memory may stay after a
// flood: the allocator's own bookkeeping and the tables that keep their
// size (the engine's and the server's hash tables), about a MiB here.
constexpr size_t kReturnedKb = 4 * 1024;

TEST(HostHardening, PartialFramesStayUnderTheCapAndTimeOut) {
    NEED_ROOT();
    HostProcess host(KORVO_HOST_BIN, kOneLink,
                     {"--max-buffered", "32M", "--max-connections-per-uid", "0", "--frame-timeout", "3"});
    ASSERT_TRUE(host.ready()) << host.err_text();
    const size_t rss0 = status_kb(host.pid(), "VmRSS");
    partial_frame_flood(host);
    expect_bounded_and_returned(host, rss0, (32 + 16) * 1024,
                                kReturnedKb);  // the cap, and the 2,000 connections' own records
    stop_clean(host);
}

TEST(HostHardening, SubscribersThatNeverReadStayUnderTheCap) {
    NEED_ROOT();
    HostProcess host(KORVO_HOST_BIN, kOneLink, {"--max-buffered", "32M"});
    ASSERT_TRUE(host.ready()) << host.err_text();
    const size_t rss0 = status_kb(host.pid(), "VmRSS");
    subscriber_flood(host);
    expect_bounded_and_returned(host, rss0, (32 + 8) * 1024,
                                kReturnedKb);  // the cap, and the connections' own records
    stop_clean(host);
}

// The two floods one after the other: what the first left in the
// allocator does not keep the second's memory from going back.
TEST(HostHardening, MemoryGoesBackAfterPartialFramesAndThenCutOffSubscribers) {
    NEED_ROOT();
    HostProcess host(KORVO_HOST_BIN, kOneLink,
                     {"--max-buffered", "32M", "--max-connections-per-uid", "0", "--frame-timeout", "3"});
    ASSERT_TRUE(host.ready()) << host.err_text();
    const size_t rss0 = status_kb(host.pid(), "VmRSS");
    partial_frame_flood(host);
    std::printf("after the partial frames: %zu kB\n", status_kb(host.pid(), "VmRSS"));
    subscriber_flood(host);
    expect_bounded_and_returned(host, rss0, (32 + 16) * 1024, kReturnedKb);
    stop_clean(host);
}

// ------------------------------------------------------------ budget

// One user holds 650 connections, each of which has sent the header of a
// frame of a MiB and nothing more (10 kB in all), and opens a new one for
// each the host closes.  Another user polls meanwhile as velstat does, on
// one connection, five times a second: each poll is answered, and
// promptly.  (A header holds nothing of the budget; only bytes that came
// do.)
TEST(HostHardening, HeaderOnlyConnectionsOfOneUserDoNotStarveAnother) {
    NEED_ROOT();
    HostProcess host(KORVO_HOST_BIN, kOneLink, {"--max-connections-per-uid", "1000"});
    ASSERT_TRUE(host.ready()) << host.err_text();
    const std::string path = host.socket_path();
    int ready[2], stop[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    pid_t attacker = spawn_as_nobody([&] {
        close(stop[1]);
        const krf_header h{KRF_MAGIC, KRF_VERSION, KRF_IOCTL, KRF_MAX_PAYLOAD, 1};
        auto open_one = [&] {
            int fd = raw_connect(path, false);
            if (fd >= 0 && send(fd, &h, sizeof h, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof h)) {
                close(fd);
                fd = -1;
            }
            return fd;
        };
        std::vector<pollfd> fds;
        fds.push_back({stop[0], POLLIN, 0});
        for (int i = 0; i < 650; i++) {
            int fd = open_one();
            if (fd < 0) {
                return 1;
            }
            fds.push_back({fd, POLLRDHUP, 0});
        }
        char y = 'y';
        (void)!write(ready[1], &y, 1);
        for (;;) {
            if (poll(fds.data(), fds.size(), 1000) < 0) {
                return 2;
            }
            if (fds[0].revents != 0) {
                return 0;  // told to stop
            }
            for (size_t i = 1; i < fds.size(); i++) {
                if (fds[i].revents != 0) {
                    close(fds[i].fd);
                    fds[i].fd = open_one();
                    if (fds[i].fd < 0) {
                        return 3;
                    }
                }
            }
        }
    });
    close(ready[1]);
    close(stop[0]);
    char y = 0;
    ASSERT_EQ(read(ready[0], &y, 1), 1);
    close(ready[0]);

    constexpr int kPolls = 30;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t victim = spawn_as_nobody(
        [&] {
            std::string err;
            auto c = kr::Client::connect(path, &err);
            for (int i = 0; i < kPolls; i++) {
                auto t0 = Clock::now();
                double ms = -1;
                if (!c || !c->connected()) {
                    c = kr::Client::connect(path, &err);
                }
                kr::CtlReply r;
                if (c) {
                    r = c->ioctl(CBQ_GET_EVENT_MASK, kr::u32_record(0), true, 2000);
                }
                if (r.ok()) {
                    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                } else {
                    std::fprintf(stderr, "victim: poll %d unanswered (error %d) %s\n", i, r.error,
                                 c ? c->last_error().c_str() : err.c_str());
                    if (c) {
                        c->close();  // an answer that comes late would be taken for the next one's
                    }
                }
                (void)!write(report[1], &ms, sizeof ms);
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(200));
            }
            return 0;
        },
        kOtherUser);
    close(report[1]);
    EXPECT_EQ(wait_child(host, victim, std::chrono::seconds(120)), 0);
    std::vector<double> answered;
    double ms;
    while (read(report[0], &ms, sizeof ms) == static_cast<ssize_t>(sizeof ms)) {
        if (ms >= 0) {
            answered.push_back(ms);
        }
    }
    close(report[0]);
    close(stop[1]);
    EXPECT_EQ(wait_child(host, attacker, std::chrono::seconds(60)), 0);
    std::sort(answered.begin(), answered.end());
    std::printf("victim: %zu of %d polls answered, latency median %.2f ms, max %.2f ms\n", answered.size(),
                kPolls, answered.empty() ? 0.0 : answered[answered.size() / 2],
                answered.empty() ? 0.0 : answered.back());
    EXPECT_EQ(answered.size(), static_cast<size_t>(kPolls));
    if (!answered.empty()) {
        EXPECT_LT(answered.back(), 1000.0);
    }
    stop_clean(host);
}

// A frame that waits for room others hold is not timed out for the wait:
// two privileged connections in turn hold the whole budget (1 MiB) with
// frames they never finish, for 3.5 s in all, while another user's small
// request waits; it is answered once the second of them times out, well
// after its own frame timeout (2 s) would have run out.
TEST(HostHardening, AFrameWaitingForRoomIsNotTimedOutForTheWait) {
    NEED_ROOT();
    HostProcess host(KORVO_HOST_BIN, kOneLink, {"--max-buffered", "1M", "--frame-timeout", "2"});
    ASSERT_TRUE(host.ready()) << host.err_text();
    const std::string path = host.socket_path();
    // A frame of the largest payload, all but its last byte.
    std::vector<uint8_t> most(sizeof(krf_header) + KRF_MAX_PAYLOAD - 1, 0);
    const krf_header h{KRF_MAGIC, KRF_VERSION, KRF_IOCTL, KRF_MAX_PAYLOAD, 1};
    std::memcpy(most.data(), &h, sizeof h);
    auto hold = [&] {
        int fd = raw_connect(path, false);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(send(fd, most.data(), most.size(), MSG_NOSIGNAL), static_cast<ssize_t>(most.size()));
        return fd;
    };
    int first = hold();
    drain_for(host, std::chrono::milliseconds(200));
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t victim = spawn_as_nobody(
        [&] {
            std::string err;
            auto c = kr::Client::connect(path, &err);
            auto t0 = Clock::now();
            double ms = -1;
            if (c && c->ioctl(CBQ_GET_EVENT_MASK, kr::u32_record(0), true, 10000).ok()) {
                ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            }
            (void)!write(report[1], &ms, sizeof ms);
            return 0;
        },
        kOtherUser);
    close(report[1]);
    drain_for(host, std::chrono::milliseconds(1300));
    int second = hold();  // before the first times out
    EXPECT_EQ(wait_child(host, victim, std::chrono::seconds(30)), 0);
    double ms = -1;
    ASSERT_EQ(read(report[0], &ms, sizeof ms), static_cast<ssize_t>(sizeof ms));
    close(report[0]);
    std::printf("the waiting request was answered after %.0f ms\n", ms);
    EXPECT_GT(ms, 2500.0) << "it did not wait for the second holder";
    EXPECT_TRUE(
        wait_for_log(host, "(uid 0, pid " + std::to_string(getpid()) + "): no whole frame within 2 s"));
    close(first);
    close(second);
    stop_clean(host);
}

// -------------------------------------------------------------- logs

// A user opening and closing connections as fast as it can grows the log
// by a few lines per window of 10 s and one summary with the count, and
// with --log nothing of it reaches standard error.
TEST(HostHardening, AConnectCloseFloodGrowsTheLogByABoundedNumberOfLines) {
    NEED_ROOT();
    HostProcess host(KORVO_HOST_BIN, kOneLink);
    ASSERT_TRUE(host.ready()) << host.err_text();
    const size_t log0 = host.log_text().size();
    const size_t err0 = host.err_text().size();
    const std::string path = host.socket_path();
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = spawn_as_nobody([&] {
        uint64_t cycles = 0;
        auto until = Clock::now() + std::chrono::seconds(4);
        while (Clock::now() < until) {
            int fd = raw_connect(path, false);
            if (fd < 0) {
                return 1;
            }
            close(fd);
            cycles++;
        }
        (void)!write(report[1], &cycles, sizeof cycles);
        return 0;
    });
    close(report[1]);
    ASSERT_EQ(wait_child(host, child, std::chrono::seconds(60)), 0);
    uint64_t cycles = 0;
    ASSERT_EQ(read(report[0], &cycles, sizeof cycles), static_cast<ssize_t>(sizeof cycles));
    close(report[0]);
    // Every connection is accounted for once its window's summary is out.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (connections_logged(host.log_text(), kNobody) < cycles && Clock::now() < deadline) {
        drain_for(host, std::chrono::milliseconds(200));
    }
    const std::string log = host.log_text().substr(log0);
    EXPECT_EQ(connections_logged(log, kNobody), cycles);
    EXPECT_NE(log.find(" more connections from uid 65534 in the last 1"), std::string::npos) << log;
    const size_t lines = count_of(log, "\n");
    std::printf("%llu connect/close cycles: %zu log lines, %zu bytes (%.0f bytes per 100k cycles)\n",
                static_cast<unsigned long long>(cycles), lines, log.size(),
                1e5 * static_cast<double>(log.size()) / static_cast<double>(cycles));
    // Per window of 10 s (two or three of them here): five connections
    // logged, an opened and a closed line each, and the summary.
    EXPECT_LE(lines, 3u * (2 * 5 + 1));
    EXPECT_GT(cycles, 1000u);
    const std::string err = host.err_text().substr(err0);
    EXPECT_EQ(err.find("uid 65534"), std::string::npos) << err.substr(0, 2000);
    stop_clean(host);
}

// ------------------------------------------------------------ run files

// A second host started on the run directory of a running one is refused
// ("another host serves") and on its way out leaves the running host's
// socket and ifhandles file as they were.
TEST(HostHardening, ASecondHostRefusedOnABusyRunDirectoryLeavesItsFilesAlone) {
    HostProcess host(KORVO_HOST_BIN, kOneLink);
    ASSERT_TRUE(host.ready()) << host.err_text();
    const std::string ifh = host.rundir() + "/" KRF_IFHANDLES_NAME;
    auto read_all = [](const std::string &p) {
        std::ifstream in(p);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string before = read_all(ifh);
    ASSERT_NE(before.find("simeth0 out 3"), std::string::npos) << before;
    TempDir other;
    korvo_test::RunResult r =
        korvo_test::run_program({KORVO_HOST_BIN, "--topology", host.rundir() + "/topology.yaml", "--rundir",
                                 host.rundir(), "--log", other.path() + "/second.log"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("another host serves " + host.socket_path()), std::string::npos) << r.err;
    EXPECT_EQ(read_all(ifh), before);
    kr::Client c = connect_to(host);
    EXPECT_TRUE(c.ioctl(CBQ_GET_EVENT_MASK, kr::u32_record(0)).ok());
    c.close();
    stop_clean(host);
    // The running host removes what it made.
    EXPECT_FALSE(std::filesystem::exists(ifh));
    EXPECT_FALSE(std::filesystem::exists(host.socket_path()));
}

// ------------------------------------------------------------- framing

// The largest request a command echoes comes back in the largest frame and
// parses; a request with more data is refused with E2BIG without closing
// the connection, by the host and already by the client library.
TEST(HostHardening, TheLargestEchoReplyParses) {
    NEED_ROOT();
    HostProcess host(KORVO_HOST_BIN, kOneLink);
    ASSERT_TRUE(host.ready()) << host.err_text();
    const std::string path = host.socket_path();
    pid_t child = spawn_as_nobody([&] {
        std::string err;
        auto c = kr::Client::connect(path, &err);
        if (!c || !c->ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(0x5a)).ok()) {
            return 1;
        }
        std::vector<uint8_t> most(KRF_MAX_DATA, 0);
        kr::CtlReply r = c->ioctl(CBQ_GET_EVENT_MASK, most);
        if (!r.ok() || r.data.size() != KRF_MAX_DATA || cbq_wire_get<uint32_t>(r.data.data()) != 0x5a ||
            cbq_wire_get<uint32_t>(r.data.data() + KRF_MAX_DATA - 4) != 0x5a) {
            return 2;
        }
        most.push_back(0);
        r = c->ioctl(CBQ_GET_EVENT_MASK, most);
        if (r.ack || r.error != E2BIG || !c->connected()) {
            return 3;
        }
        // A frame of the largest payload, sent raw: the host refuses it.
        std::vector<uint8_t> f(sizeof(krf_header) + KRF_MAX_PAYLOAD, 0);
        krf_header h{KRF_MAGIC, KRF_VERSION, KRF_IOCTL, KRF_MAX_PAYLOAD, 77};
        krf_ioctl io{CBQ_GET_EVENT_MASK, 0};
        std::memcpy(f.data(), &h, sizeof h);
        std::memcpy(f.data() + sizeof h, &io, sizeof io);
        if (!c->send_raw(f)) {
            return 4;
        }
        krf_header back{};
        krf_ack a{};
        if (recv(c->fd(), &back, sizeof back, MSG_WAITALL) != sizeof back ||
            recv(c->fd(), &a, sizeof a, MSG_WAITALL) != sizeof a) {
            return 5;
        }
        if (back.type != KRF_NAK || back.tag != 77 || back.length != sizeof a || a.error != E2BIG) {
            return 6;
        }
        return c->ioctl(CBQ_GET_EVENT_MASK, kr::u32_record(0)).ok() ? 0 : 7;
    });
    EXPECT_EQ(wait_child(host, child, std::chrono::seconds(60)), 0);
    stop_clean(host);
}

}  // namespace
