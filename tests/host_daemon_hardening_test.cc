// The host's configuration daemon against hostile users: another uid
// (65534, forked and switched to it, so these need root) sends dry runs of
// policies whose YAML aliases stand for millions of items and floods the
// daemon with requests; the policy path is turned into a FIFO or a link to
// /dev/zero; the host goes away while a change is on its way.  The host
// must answer each with an error naming the bound, keep shaping, keep
// privileged requests quick and stop on SIGTERM.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "host_process.h"
#include "protocol.h"

namespace {

using korvo_test::HostProcess;
using korvo_test::run_program;
using korvo_test::RunResult;
using korvo_test::spawn_as;
using korvo_test::TempDir;
using korvo_test::wait_child;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

#define NEED_ROOT()                                                                                   \
    if (geteuid() != 0) {                                                                             \
        GTEST_SKIP() << "needs root: the hostile clients run under a second uid (65534), which only " \
                        "root can switch to";                                                         \
    }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryFigures = false;  // the sanitizers' allocators keep and pad memory
#else
constexpr bool kMemoryFigures = true;
#endif

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kSamplePolicy = std::string(KORVO_SOURCE_DIR) + "/examples/policy.yaml";
const std::string kSampleTopology = std::string(KORVO_SOURCE_DIR) + "/examples/topology.yaml";

// filters filters, each of whose item lists is the first one's again:
// 1000 x 1000 is a million items in 41 kB.
std::string aliased_filters(size_t filters, size_t items) {
    std::string s = "filters:\n  - name: f0\n    items: &i\n";
    for (size_t i = 0; i < items; i++) {
        s += "      - port: {remote: " + std::to_string(i % 60000 + 1) + "}\n";
    }
    for (size_t k = 1; k < filters; k++) {
        s += "  - {name: f" + std::to_string(k) + ", items: *i}\n";
    }
    return s;
}

// The sample policy with the web class's rate changed.
std::string sample_with_web_rate(const std::string &rate) {
    std::string p = file_text(kSamplePolicy);
    p.replace(p.find("rate: 4M"), 8, "rate: " + rate);
    return p;
}

pid_t spawn_as_nobody(const std::function<int()> &fn) {
    return spawn_as(kNobody, fn);
}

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

// Packets the daemon counted for one class, from its stats; 0 when the
// host did not answer within timeout_ms.
uint64_t class_packets(const std::string &socket, const std::string &cls, int timeout_ms = 5000) {
    std::string err;
    auto c = kr::Client::connect(socket, &err);
    if (!c) {
        return 0;
    }
    auto a = c->daemon(KRF_DOP_STATS, KRF_DFL_JSON, "", timeout_ms);
    if (!a || a->status != KRF_DST_OK) {
        return 0;
    }
    const size_t at = a->out.find("\"class\":\"" + cls + "\"");
    const size_t p = at == std::string::npos ? at : a->out.find("\"packets\":", at);
    return p == std::string::npos ? 0 : std::strtoull(a->out.c_str() + p + 10, nullptr, 10);
}

// Waits until the class's packet count passes after; false after 10 s.
bool shaping_goes_on(HostProcess &host, const std::string &cls, uint64_t after) {
    for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
        if (class_packets(host.socket_path(), cls) > after) {
            return true;
        }
        (void)host.wait_for("\x01", std::chrono::milliseconds(200));
    }
    return false;
}

class DaemonHardening : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra = {}) {
        policy_ = dir_.write("policy-in.yaml", file_text(kSamplePolicy));
        extra.insert(extra.begin(), {"--workers", "2", "--policy", policy_});
        host_ = std::make_unique<HostProcess>(KORVO_HOST_BIN, file_text(kSampleTopology), extra);
        ASSERT_TRUE(host_->ready()) << host_->err_text();
    }
    // Stops the host with SIGTERM: it must exit 0 with nothing left in the
    // kernel.
    void expect_clean_stop() {
        EXPECT_EQ(host_->stop(), 0) << host_->err_text();
        EXPECT_NE(host_->err_text().find("outstanding kernel memory: 0 bytes in 0 blocks, 0 message blocks"),
                  std::string::npos);
    }

    TempDir dir_;
    std::string policy_;
    std::unique_ptr<HostProcess> host_;
};

// Fault: a dry run needs no privilege and the parser expanded aliases, so
// 41 kB stood for a million filter items and 125 kB for enough to make the
// host die of std::bad_alloc.  Now each is refused with the bound it
// passes, the host's memory stays where it was and shaping goes on.
TEST_F(DaemonHardening, AliasBombDryRunsOfAnotherUserAreRefusedAndShapingGoesOn) {
    NEED_ROOT();
    start();
    const uint64_t voice0 = class_packets(host_->socket_path(), "voice");
    const size_t rss0 = status_kb(host_->pid(), "VmRSS");
    const std::string socket = host_->socket_path();
    pid_t child = spawn_as_nobody([&socket] {
        const std::string bombs[] = {
            aliased_filters(1000, 1000),  // 41 kB: a million items
            aliased_filters(3000, 1000),  // 125 kB: three million
            aliased_filters(600, 200),    // within the node bound, above the item bound
        };
        int failed = 0;
        for (const std::string &b : bombs) {
            std::string err;
            auto c = kr::Client::connect(socket, &err);
            auto a = c ? c->daemon(KRF_DOP_APPLY, KRF_DFL_DRY_RUN, b, 60000) : std::nullopt;
            if (!a || a->status != KRF_DST_FAILED ||
                a->err.find("policy too large: more than") == std::string::npos) {
                std::fprintf(stderr, "dry run of %zu bytes: %s\n", b.size(),
                             a   ? (std::to_string(a->status) + " " + a->err.substr(0, 200)).c_str()
                             : c ? c->last_error().c_str()
                                 : err.c_str());
                failed++;
            } else {
                std::printf("dry run of %zu bytes: %s", b.size(), a->err.c_str());
            }
            // Changing is still refused to this uid, however small.
            if (c && a) {
                auto l = c->daemon(KRF_DOP_LOAD, 0, "filters: []\n", 10000);
                failed += !l || l->status != KRF_DST_NOT_PRIV;
            }
        }
        std::fflush(stdout);
        return failed;
    });
    EXPECT_EQ(wait_child(*host_, child, std::chrono::seconds(120)), 0);
    ASSERT_EQ(kill(host_->pid(), 0), 0) << "the host died: " << host_->err_text();
    const size_t hwm = status_kb(host_->pid(), "VmHWM");
    std::printf("host memory: %zu kB before, at most %zu kB during\n", rss0, hwm);
    if (kMemoryFigures) {
        EXPECT_LT(hwm, rss0 + 64 * 1024);
    }
    EXPECT_TRUE(shaping_goes_on(*host_, "voice", voice0));
    expect_clean_stop();
}

// Fault: an allocation failure of the daemon's work (std::bad_alloc) was
// not caught and ended the host.  With the host's address space held to
// what it has, a dry run of a policy within every bound (100,000 items)
// cannot be built: it is answered as failed, with a log line, and the host
// goes on.
TEST_F(DaemonHardening, ARequestTheHostHasNoMemoryForIsAnsweredAsFailed) {
    if (!kMemoryFigures) {
        GTEST_SKIP() << "the sanitizers' allocators reserve their memory up front and report an allocation "
                        "beyond the limit instead of failing it";
    }
    start();
    const uint64_t voice0 = class_packets(host_->socket_path(), "voice");
    rlimit old{};
    ASSERT_EQ(::prlimit(host_->pid(), RLIMIT_AS, nullptr, &old), 0);
    // Only the soft limit: lowering it needs no privilege, and raising it
    // again no more.
    rlimit tight = old;
    tight.rlim_cur = (status_kb(host_->pid(), "VmSize") + 2048) * 1024;
    ASSERT_EQ(::prlimit(host_->pid(), RLIMIT_AS, &tight, nullptr), 0);
    std::string err;
    auto c = kr::Client::connect(host_->socket_path(), &err);
    ASSERT_TRUE(c) << err;
    auto a = c->daemon(KRF_DOP_APPLY, KRF_DFL_DRY_RUN, aliased_filters(1000, 100), 60000);
    ASSERT_EQ(::prlimit(host_->pid(), RLIMIT_AS, &old, nullptr), 0);
    ASSERT_TRUE(a) << c->last_error() << host_->err_text();
    EXPECT_EQ(a->status, KRF_DST_FAILED);
    EXPECT_EQ(a->err, "korvo-host: not enough memory for this request\n");
    EXPECT_TRUE(
        host_->wait_for("daemon: request 3 of uid 0 failed: korvo-host: not enough memory for this request"));
    // Once there is memory again the same request is answered.
    a = c->daemon(KRF_DOP_APPLY, KRF_DFL_DRY_RUN, aliased_filters(1000, 100), 60000);
    ASSERT_TRUE(a) << c->last_error();
    EXPECT_EQ(a->status, KRF_DST_OK) << a->err;
    EXPECT_TRUE(shaping_goes_on(*host_, "voice", voice0));
    expect_clean_stop();
}

// Fault: the policy path replaced by a FIFO blocked the daemon in open() on
// SIGHUP (stats timed out, SIGTERM no longer stopped the host), and a link
// to /dev/zero was read without limit.  Each is refused with a log line,
// the daemon keeps answering and SIGTERM stops the host.
TEST_F(DaemonHardening, APolicyPathThatIsNoRegularFileIsRefusedAndSigtermStillStops) {
    start();
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make;
        std::string log;
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "policy " + policy_ + ": not a regular file"},
        {"a link to /dev/zero", [](const std::string &p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
         "policy " + policy_ + ": not a regular file"},
        {"a file above the bound (4 MiB)",
         [](const std::string &p) { std::ofstream(p) << "# " << std::string(5U << 20, 'x') << "\n"; },
         "policy " + policy_ + ": larger than 4194304 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::unlink(policy_.c_str()), 0);
        c.make(policy_);
        const uint64_t voice0 = class_packets(host_->socket_path(), "voice");
        ASSERT_EQ(::kill(host_->pid(), SIGHUP), 0);
        EXPECT_TRUE(host_->wait_for("SIGHUP: policy refused, the running configuration stays: " + c.log))
            << host_->err_text();
        // The daemon answers at once, and what it held still shapes.
        EXPECT_TRUE(shaping_goes_on(*host_, "voice", voice0));
    }
    const auto t0 = Clock::now();
    expect_clean_stop();
    std::printf("SIGTERM to exit: %.2f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
}

// The same paths at start: refused with the reason, at once.
TEST(DaemonHardeningStart, APolicyPathThatIsNoRegularFileStopsTheStart) {
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo.yaml", zero = dir.path() + "/zero.yaml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    for (const std::string &p : {fifo, zero}) {
        SCOPED_TRACE(p);
        const auto t0 = Clock::now();
        HostProcess host(KORVO_HOST_BIN, file_text(kSampleTopology), {"--policy", p});
        EXPECT_FALSE(host.ready());
        EXPECT_NE(host.err_text().find("policy " + p + ": not a regular file"), std::string::npos)
            << host.err_text();
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
    }
}

// Fault: the daemon ran its requests first come first served, so root's
// apply waited 0.7-1.3 s behind 200 unprivileged show loops and 16-18 s
// behind 4 alias dry runs.  Privileged requests now go first and an
// unprivileged one that runs is short; the figures are printed, and only a
// generous bound is held to.
TEST_F(DaemonHardening, PrivilegedApplyDoesNotWaitBehindOtherUsers) {
    NEED_ROOT();
    start();
    const std::string socket = host_->socket_path();
    auto apply_ms = [&socket](const std::string &text) {
        std::string err;
        auto c = kr::Client::connect(socket, &err);
        const auto t0 = Clock::now();
        auto a = c ? c->daemon(KRF_DOP_APPLY, 0, text, 60000) : std::nullopt;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        EXPECT_TRUE(a && a->status == KRF_DST_OK) << (a ? a->err : c ? c->last_error() : err);
        return ms;
    };
    auto figures = [](const char *what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("root apply %s: min %.1f ms, median %.1f ms, max %.1f ms (%zu applies)\n", what,
                    v.front(), v[v.size() / 2], v.back(), v.size());
        return v[v.size() / 2];
    };
    const std::string rates[] = {"5M", "4M"};
    std::vector<double> alone;
    for (int i = 0; i < 6; i++) {
        alone.push_back(apply_ms(sample_with_web_rate(rates[i % 2])));
    }
    (void)figures("alone", alone);

    // 200 show loops and 4 loops of alias-bomb dry runs, for 20 s.
    pid_t child = spawn_as_nobody([&socket] {
        std::atomic<bool> stop{false};
        std::atomic<unsigned> shows{0}, dry{0}, busy{0};
        std::vector<std::thread> loops;
        const std::string bomb = aliased_filters(1000, 1000);
        for (int i = 0; i < 204; i++) {
            loops.emplace_back([&, i] {
                std::string err;
                auto c = kr::Client::connect(socket, &err);
                while (c && c->connected() && !stop) {
                    auto a = i < 200 ? c->daemon(KRF_DOP_SHOW, 0, "", 60000)
                                     : c->daemon(KRF_DOP_APPLY, KRF_DFL_DRY_RUN, bomb, 60000);
                    if (!a) {
                        break;
                    }
                    if (a->err.find("busy") != std::string::npos) {
                        busy++;
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    (i < 200 ? shows : dry)++;
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(20));
        stop = true;
        for (std::thread &t : loops) {
            t.join();
        }
        std::printf("unprivileged: %u shows, %u dry runs answered (%u of them busy)\n", shows.load(),
                    dry.load(), busy.load());
        std::fflush(stdout);
        return 0;
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<double> behind;
    for (int i = 0; i < 6; i++) {
        behind.push_back(apply_ms(sample_with_web_rate(rates[i % 2])));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const double median = figures("behind 200 show loops and 4 alias dry-run loops", behind);
    EXPECT_LT(median, 3000.0);
    EXPECT_EQ(wait_child(*host_, child, std::chrono::seconds(120)), 0);
    expect_clean_stop();
}

// One user's flood of costly dry runs (each within every bound) does not
// hold up another user's requests: each uid waits in its own queue and the
// daemon serves the uids in turn, so the second user waits for at most the
// one dry run that runs, not for all that the first has queued.
TEST_F(DaemonHardening, OneUsersFloodDoesNotHoldUpAnotherUser) {
    NEED_ROOT();
    start();
    const std::string socket = host_->socket_path();
    const std::string heavy = aliased_filters(1000, 100);  // 100,000 items: the most allowed
    // What one such dry run costs when nothing else waits.
    double one_ms = 0;
    {
        std::string err;
        auto c = kr::Client::connect(socket, &err);
        ASSERT_TRUE(c) << err;
        const auto t0 = Clock::now();
        auto a = c->daemon(KRF_DOP_APPLY, KRF_DFL_DRY_RUN, heavy, 60000);
        one_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ASSERT_TRUE(a && a->status == KRF_DST_OK) << (a ? a->err : c->last_error());
    }
    constexpr int kLoops = 24;
    pid_t flood = spawn_as_nobody([&socket, &heavy] {
        std::atomic<bool> stop{false};
        std::atomic<unsigned> answered{0};
        std::vector<std::thread> loops;
        for (int i = 0; i < kLoops; i++) {
            loops.emplace_back([&] {
                std::string err;
                auto c = kr::Client::connect(socket, &err);
                while (c && !stop && c->daemon(KRF_DOP_APPLY, KRF_DFL_DRY_RUN, heavy, 120000)) {
                    answered++;
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(8));
        stop = true;
        for (std::thread &t : loops) {
            t.join();
        }
        std::printf("first user: %u dry runs of 100,000 items answered\n", answered.load());
        std::fflush(stdout);
        return 0;
    });
    // Served in turn, the second user waits for the dry run that runs and
    // at most one more; first come first served, for all kLoops of them.
    const double bound_ms = 5 * one_ms + 250;
    pid_t other = spawn_as(kNobody - 1, [&socket, bound_ms, one_ms] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::vector<double> ms;
        std::string err;
        auto c = kr::Client::connect(socket, &err);
        for (int i = 0; i < 5 && c; i++) {
            const auto t0 = Clock::now();
            auto a = c->daemon(KRF_DOP_SHOW, 0, "", 60000);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (!a || a->status != KRF_DST_OK) {
                return 1;
            }
        }
        if (ms.size() != 5) {
            return 2;
        }
        std::sort(ms.begin(), ms.end());
        std::printf(
            "second user's show behind the flood: min %.1f ms, median %.1f ms, max %.1f ms (one dry run "
            "alone: %.1f ms)\n",
            ms[0], ms[2], ms[4], one_ms);
        std::fflush(stdout);
        return ms[4] < bound_ms ? 0 : 3;
    });
    EXPECT_EQ(wait_child(*host_, other, std::chrono::seconds(120)), 0);
    EXPECT_EQ(wait_child(*host_, flood, std::chrono::seconds(180)), 0);
    expect_clean_stop();
}

// A host that reads a request and closes without answering, as one killed
// at that moment does: it answers HELLO (there is a daemon), then closes
// each connection on its next frame.
class ClosingHost {
public:
    explicit ClosingHost(const std::string &path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~ClosingHost() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

private:
    static bool read_all(int fd, void *p, size_t n) {
        auto *b = static_cast<uint8_t *>(p);
        for (size_t got = 0; got < n;) {
            const ssize_t r = ::read(fd, b + got, n - got);
            if (r <= 0) {
                return false;
            }
            got += static_cast<size_t>(r);
        }
        return true;
    }
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) {
                continue;
            }
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            while (c >= 0) {
                krf_header h{};
                std::vector<uint8_t> body;
                if (!read_all(c, &h, sizeof h) || h.length > KRF_MAX_PAYLOAD) {
                    break;
                }
                body.resize(h.length);
                if (!read_all(c, body.data(), body.size()) || h.type != KRF_DAEMON || body.size() < 8) {
                    break;
                }
                krf_daemon d{};
                std::memcpy(&d, body.data(), sizeof d);
                if (d.op != KRF_DOP_HELLO) {
                    break;  // read, and gone before answering
                }
                const std::string out = "policy.yaml\n";
                krf_header rh{KRF_MAGIC, KRF_VERSION, KRF_DAEMON_REPLY,
                              static_cast<uint32_t>(sizeof(krf_daemon_reply) + out.size()), h.tag};
                krf_daemon_reply r{KRF_DST_OK, static_cast<uint32_t>(out.size())};
                std::string frame(reinterpret_cast<const char *>(&rh), sizeof rh);
                frame.append(reinterpret_cast<const char *>(&r), sizeof r);
                frame += out;
                if (::write(c, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
                    break;
                }
            }
            if (c >= 0) {
                ::close(c);
            }
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Fault: after kill -9 an apply was saved although its client was told
// "host closed".  A change whose answer never came has an unknown outcome,
// and korvoctl says so; a request that changes nothing fails plainly.
TEST(DaemonHardeningClient, AChangeWithoutAnAnswerIsReportedAsUnknown) {
    TempDir dir;
    ClosingHost host(dir.path() + "/korvo");
    const std::string unknown =
        "the host closed before answering; the change may or may not have been applied: check with korvoctl "
        "show";
    struct Case {
        std::vector<std::string> args;
        bool changes;
    };
    const Case cases[] = {
        {{"apply", kSamplePolicy}, true},
        {{"load", kSamplePolicy}, true},
        {{"status", "simeth0", "out", "stats"}, true},
        {{"clear"}, true},
        {{"reset", "--yes"}, true},
        {{"reset-counters"}, true},
        {{"reset-counters", "simeth0", "out", "web"}, true},
        {{"apply", "--dry-run", kSamplePolicy}, false},
        {{"show"}, false},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {KORVOCTL_BIN, "--rundir", dir.path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        RunResult r = run_program(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find(unknown) != std::string::npos, c.changes) << r.err;
        EXPECT_NE(r.err.find(c.changes ? "check with korvoctl show" : "the host did not answer"),
                  std::string::npos)
            << r.err;
    }
}

// korvoctl check reads a policy file within the same bound as the host,
// and refuses a larger file, a FIFO or a device before reading it.
TEST(DaemonHardeningClient, CheckRefusesAnOversizedFileCleanly) {
    TempDir dir;
    const std::string big = dir.write("big.yaml", "interfaces: []\n# " + std::string(5U << 20, 'x') + "\n");
    const std::string bomb = dir.write("bomb.yaml", aliased_filters(1000, 1000));
    const std::string fifo = dir.path() + "/fifo.yaml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"check", big}, "korvoctl: policy " + big + ": larger than 4194304 bytes\n"},
        {{"--max-policy-bytes", "6M", "check", big}, ""},
        {{"check", fifo}, "korvoctl: policy " + fifo + ": not a regular file\n"},
        {{"check", "/dev/zero"}, "korvoctl: policy /dev/zero: not a regular file\n"},
        {{"check", bomb},
         "korvoctl: " + bomb +
             ": policy too large: more than 2000000 YAML nodes with its aliases written out\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {KORVOCTL_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.back());
        RunResult r = run_program(argv, std::chrono::seconds(60));
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << r.err;
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
