// The host shapes in real time as a user runs it: korvo-host on a topology
// with greedy and constant-rate sources, the sample policy scaled to a
// fast root loaded with korvoctl, and velstat reading the classes.  Every
// class gets what CBQ gives it within 3%: the median of its rates over six
// one-second windows, read with velstat after two seconds of settling
// (rates of the traffic, not timings of code).  The median, and up to
// five such measurements, because the machine is shared: a host starved
// of the processor (the debug build at 400 Mbit/s keeps two threads busy
// and has nothing to spare) loses that time's traffic, which is the
// machine's fault, not the shaper's.  The same policy
// in virtual time: korvo_rates_test.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "scaled_policy.h"

namespace korvo_test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr auto kSettle = std::chrono::seconds(2);  // the queues fill, the estimators settle
constexpr auto kWindow = std::chrono::seconds(1);  // between two readings
constexpr int kWindows = 6;
constexpr int kAttempts = 5;

struct RealtimeCase {
    const char *name;
    uint32_t root;  // bit/s
    uint64_t link;  // bit/s
    bool fast;      // needs an uninstrumented build to keep up
};

void PrintTo(const RealtimeCase &c, std::ostream *os) {
    *os << c.name;
}

std::string case_name(const ::testing::TestParamInfo<RealtimeCase> &p) {
    return p.param.name;
}

// The byte totals of the classes of simeth0_out, read with velstat -t,
// and when: the middle of velstat's run.  Its reading falls at about the
// same point of every run, so the time between two readings is measured to
// a few ms, whatever a busy host takes to answer (velstat's own interval
// would count that latency as traffic time).
struct Reading {
    std::chrono::steady_clock::time_point at;
    std::map<std::string, uint64_t> bytes;
    RunResult run;
};

Reading read_totals() {
    Reading r;
    const auto t0 = std::chrono::steady_clock::now();
    r.run = run_program({VELSTAT_BIN, "-t", "-s", "-o", "nbytes", "-I", "simeth0_out", "-n", "1", "root"});
    const auto t1 = std::chrono::steady_clock::now();
    r.at = t0 + (t1 - t0) / 2;
    std::istringstream in(r.run.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string dir, cls;
        uint64_t nbytes = 0;
        if (l >> dir >> cls >> nbytes && dir == "simeth0_out") {
            r.bytes[cls] = nbytes;
        }
    }
    return r;
}

class HostRealtimeTest : public ::testing::TestWithParam<RealtimeCase> {};

TEST_P(HostRealtimeTest, ClassesGetTheirShares) {
    const RealtimeCase &c = GetParam();
    if (c.fast && kSanitized) {
        GTEST_SKIP() << "sanitizer build: its host cannot keep up with " << c.root / 1000000
                     << " Mbit/s of 1514-byte frames; the 100 Mbit/s case runs";
    }
    HostProcess host(KORVO_HOST_BIN, scaled_sample_topology(c.root, c.link));
    ASSERT_TRUE(host.ready()) << host.err_text();
    const std::string policy = host.dir().write("policy.yaml", scaled_sample_policy(c.root));
    RunResult load = run_program({KORVOCTL_BIN, "--rundir", host.rundir(), "load", "--background", policy});
    ASSERT_EQ(load.status, 0) << load.err;
    const size_t at = load.out.find("holding the configuration in process ");
    ASSERT_NE(at, std::string::npos) << load.out;
    const pid_t holder = std::stoi(load.out.substr(at + 37));

    ASSERT_EQ(setenv("KORVO_RUNDIR", host.rundir().c_str(), 1), 0);
    std::this_thread::sleep_for(kSettle);
    const std::map<std::string, double> want = scaled_sample_expected(c.root);
    const char *const names[] = {"root", "voice", "web", "bulk", "other"};
    // Up to five measurements: one whose windows all fell in a time the
    // machine starved the host is measured again; a shaper that is wrong
    // is wrong in all of them.
    for (int attempt = 1; attempt <= kAttempts; attempt++) {
        std::vector<Reading> readings;
        for (int i = 0; i <= kWindows; i++) {
            if (i != 0) {
                std::this_thread::sleep_for(kWindow);
            }
            readings.push_back(read_totals());
            ASSERT_EQ(readings.back().run.status, 0) << readings.back().run.err;
        }
        std::map<std::string, double> got;
        for (const char *name : names) {
            std::vector<double> rates;
            for (size_t i = 0; i < readings.size(); i++) {
                const Reading &b = readings[i];
                ASSERT_EQ(b.bytes.count(name), 1u) << name << "\n" << b.run.out;
                if (i == 0) {
                    continue;
                }
                const Reading &a = readings[i - 1];
                const double seconds = std::chrono::duration<double>(b.at - a.at).count();
                // The counters wrap modulo 2^31 - 1.
                const uint64_t delta = (b.bytes.at(name) + 0x7fffffffULL - a.bytes.at(name)) % 0x7fffffffULL;
                rates.push_back(static_cast<double>(delta) * 8 / seconds);
            }
            std::sort(rates.begin(), rates.end());
            got[name] = (rates[rates.size() / 2 - 1] + rates[rates.size() / 2]) / 2;
        }
        bool within = true;
        for (const char *name : names) {
            const double w = want.at(name);
            std::printf("[ figures  ] %s %-5s %10.3f Mbit/s, expected %10.3f (%+.2f%%)\n", c.name, name,
                        got[name] / 1e6, w / 1e6, w > 0 ? (got[name] - w) / w * 100 : 0.0);
            within = within && (w == 0 ? got[name] == 0 : std::abs(got[name] - w) <= w * 0.03);
        }
        if (within || attempt == kAttempts) {
            for (const char *name : names) {
                const double w = want.at(name);
                if (w == 0) {
                    EXPECT_EQ(got[name], 0.0) << name;
                } else {
                    EXPECT_NEAR(got[name], w, w * 0.03) << name;
                }
            }
            break;
        }
        std::printf("[ retry    ] %s: not every class within 3%%, measured again\n", c.name);
    }

    EXPECT_EQ(kill(holder, SIGTERM), 0);
    EXPECT_EQ(host.stop(), 0) << host.err_text();
    EXPECT_NE(host.err_text().find("outstanding kernel memory: 0 bytes in 0 blocks, 0 message blocks"),
              std::string::npos)
        << host.err_text();
}

INSTANTIATE_TEST_SUITE_P(ScaledSample, HostRealtimeTest,
                         ::testing::Values(RealtimeCase{"Root90MLink100M", 90'000'000, 100'000'000, false},
                                           RealtimeCase{"Root400MLink1G", 400'000'000, 1'000'000'000, true}),
                         case_name);

}  // namespace
}  // namespace korvo_test
