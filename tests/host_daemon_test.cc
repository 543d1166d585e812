// The host's configuration daemon (korvo-host --policy) as an operator uses
// it, under the sample traffic: korvoctl asks the host, SIGHUP re-reads the
// policy, a broken file changes nothing, korvoctl's end never changes the
// configuration, a restart restores it, and show loads back the same.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"

namespace {

using korvo_test::HostProcess;
using korvo_test::run_program;
using korvo_test::RunningProgram;
using korvo_test::RunResult;

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kSamplePolicy = std::string(KORVO_SOURCE_DIR) + "/examples/policy.yaml";
const std::string kSampleTopology = std::string(KORVO_SOURCE_DIR) + "/examples/topology.yaml";

// A field of one class in `korvoctl stats --json` ("packets", "rate" ...).
uint64_t stat_of(const std::string &json, const std::string &dir, const std::string &cls,
                 const std::string &field) {
    const std::string key = "\"direction\":\"" + dir + "\",\"class\":\"" + cls + "\"";
    size_t at = json.find(key);
    if (at == std::string::npos) {
        return 0;
    }
    at = json.find("\"" + field + "\":", at);
    if (at == std::string::npos) {
        return 0;
    }
    return std::strtoull(json.c_str() + at + field.size() + 3, nullptr, 10);
}

class DaemonTest : public ::testing::Test {
protected:
    void start(const std::string &policy_text, const std::string &topology = file_text(kSampleTopology)) {
        policy_ = dir_.write("policy-in.yaml", policy_text);
        host_ = std::make_unique<HostProcess>(
            KORVO_HOST_BIN, topology, std::vector<std::string>{"--workers", "2", "--policy", policy_});
        ASSERT_TRUE(host_->ready()) << host_->err_text();
    }
    RunResult ctl(std::vector<std::string> args) {
        args.insert(args.begin(), {KORVOCTL_BIN, "--rundir", host_->rundir()});
        return run_program(args);
    }
    std::string stats() { return ctl({"stats", "--json"}).out; }
    // SIGHUP, then waits for the daemon's line about it.
    bool reload(const std::string &expect) {
        ::kill(host_->pid(), SIGHUP);
        return host_->wait_for(expect, std::chrono::seconds(10));
    }

    korvo_test::TempDir dir_;
    std::string policy_;
    std::unique_ptr<HostProcess> host_;
};

TEST_F(DaemonTest, TheHostHoldsAndChangesItsConfigurationUnderTraffic) {
    start(file_text(kSamplePolicy));
    // status on the held configuration takes effect at once.
    RunResult r = ctl({"status", "simeth0", "out", "stats"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ctl({"show"}).out.find("direction: out\n    status: stats"), std::string::npos);
    ASSERT_EQ(ctl({"status", "simeth0", "out", "shape"}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string before = stats();
    const uint64_t voice0 = stat_of(before, "out", "voice", "packets");
    ASSERT_GT(voice0, 0u) << before;

    // SIGHUP with one class's rate changed: that class's rate changes, the
    // others keep their counters.
    std::string edited = file_text(kSamplePolicy);
    const size_t at = edited.find("rate: 4M");
    ASSERT_NE(at, std::string::npos);
    edited.replace(at, 8, "rate: 2M");
    std::ofstream(policy_) << edited;
    ASSERT_TRUE(reload("applied: 1 commands")) << host_->err_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::string after = stats();
    EXPECT_EQ(stat_of(after, "out", "web", "rate"), 2000000u) << after;
    EXPECT_GT(stat_of(after, "out", "voice", "packets"), voice0) << after;

    // A broken file is refused and shaping carries on unchanged.
    std::ofstream(policy_) << "interfaces: [\n";
    ASSERT_TRUE(reload("policy refused, the running configuration stays")) << host_->err_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::string later = stats();
    EXPECT_EQ(stat_of(later, "out", "web", "rate"), 2000000u);
    EXPECT_GT(stat_of(later, "out", "voice", "packets"), stat_of(after, "out", "voice", "packets"));

    // A korvoctl that is killed takes nothing with it.
    const std::string shown = ctl({"show"}).out;
    {
        RunningProgram ev({KORVOCTL_BIN, "--rundir", host_->rundir(), "events"});
        ASSERT_TRUE(ev.wait_for_err("listening"));
        (void)ev.stop(SIGKILL);
    }
    EXPECT_EQ(ctl({"show"}).out, shown);

    // A restart with the policy the daemon wrote gets the same state back.
    const std::string saved = host_->rundir() + "/policy.yaml";
    const std::string saved_text = file_text(saved);
    EXPECT_EQ(host_->stop(), 0) << host_->err_text();
    EXPECT_NE(host_->err_text().find("outstanding kernel memory: 0 bytes in 0 blocks, 0 message blocks"),
              std::string::npos);
    start(saved_text);
    EXPECT_EQ(ctl({"show"}).out, shown);
    EXPECT_EQ(host_->stop(), 0) << host_->err_text();
}

TEST_F(DaemonTest, ApplyChangesOnlyWhatDiffers) {
    start(file_text(kSamplePolicy));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::string before = stats();
    // One rate: one modify; the other classes keep their counters.
    std::string edited = file_text(kSamplePolicy);
    edited.replace(edited.find("rate: 4M"), 8, "rate: 5M");
    const std::string one = dir_.write("one.yaml", edited);
    const std::string shown = ctl({"show"}).out;
    RunResult r = ctl({"apply", "--dry-run", one});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "simeth0 out: enter config mode\n"
              "simeth0 out: modify class web (rate 4M -> 5M)\n"
              "simeth0 out: leave config mode\n");
    EXPECT_EQ(ctl({"show"}).out, shown);  // a dry run changes nothing
    r = ctl({"apply", one});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "policy applied: 1 commands\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::string after = stats();
    EXPECT_EQ(stat_of(after, "out", "web", "rate"), 5000000u);
    for (const char *cls : {"voice", "bulk", "root"}) {
        EXPECT_GT(stat_of(after, "out", cls, "packets"), stat_of(before, "out", cls, "packets")) << cls;
    }

    // A subtree goes, another comes; then everything is reset.
    const std::string trees =
        dir_.write("trees.yaml",
                   "interfaces:\n  - name: simeth0\n    direction: out\n    status: shape\n"
                   "    classes:\n      - {name: root, rate: 10M}\n"
                   "      - {name: a, parent: root, rate: 4M, max: 10M}\n"
                   "      - {name: a1, parent: a, rate: 2M}\n"
                   "      - {name: a2, parent: a, rate: 2M}\n"
                   "      - {name: other, parent: root, rate: 1M, default: true}\n");
    r = ctl({"apply", trees});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string shown2 = ctl({"show"}).out;
    EXPECT_NE(shown2.find("name: a2"), std::string::npos) << shown2;
    EXPECT_EQ(shown2.find("name: web"), std::string::npos) << shown2;
    r = ctl({"clear"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ctl({"show"}).out, "interfaces:\n  []\n");
    EXPECT_EQ(host_->stop(), 0) << host_->err_text();
    EXPECT_NE(host_->err_text().find("outstanding kernel memory: 0 bytes in 0 blocks, 0 message blocks"),
              std::string::npos);
}

// show loads back the same: prr, URL items, TOS marks, nested classes.
TEST_F(DaemonTest, ShowLoadsBackTheSameConfiguration) {
    const char *policies[] = {
        "filters:\n  - name: web\n    items:\n      - {port: {remote: 80, proto: tcp}}\n"
        "      - {url: {host: [example.com, exact], path_start: [/video, prefix]}}\n"
        "interfaces:\n  - name: simeth0\n    direction: out\n    status: shape\n    scheduler: prr\n"
        "    classes:\n      - {name: root, rate: 10M}\n"
        "      - {name: web, parent: root, rate: 4M, max: 8M, priority: 1, tos_mark: {mask: 0xfc, mark: "
        "0x28}, "
        "flow_reports: true, filters: [web]}\n"
        "      - {name: inner, parent: root, rate: 4M, filters: [web]}\n"
        "      - {name: leaf, parent: inner, rate: 1M}\n",
        "interfaces:\n  - name: simeth0\n    direction: in\n    status: stats\n"
        "    classes:\n      - {name: root, rate: 100M}\n      - {name: d, parent: root, rate: 1M, default: "
        "true}\n",
    };
    for (const char *p : policies) {
        SCOPED_TRACE(p);
        start(p);
        RunResult first = ctl({"show"});
        ASSERT_EQ(first.status, 0) << first.err;
        if (std::string(p).find("url") != std::string::npos) {
            EXPECT_NE(first.out.find("path_start: [/video, prefix]"), std::string::npos) << first.out;
            EXPECT_NE(first.out.find("scheduler: prr"), std::string::npos) << first.out;
        }
        ASSERT_EQ(host_->stop(), 0);
        start(first.out);
        RunResult second = ctl({"show"});
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(second.out, first.out);
        ASSERT_EQ(host_->stop(), 0);
    }
}

// A pairing shows as the policy held it, with this host's MAC and address
// that the kernel does not report, and loads back the same.
TEST_F(DaemonTest, ShowOfAPairingLoadsBackTheSame) {
    const std::string lan_topology = file_text(std::string(KORVO_SOURCE_DIR) + "/examples/lan-topology.yaml");
    const std::string policy = file_text(std::string(KORVO_SOURCE_DIR) + "/examples/lan-policy.yaml");
    start(policy, lan_topology);
    RunResult first = ctl({"show"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_NE(first.out.find("our_mac: 02:00:00:00:00:aa"), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find("not reported"), std::string::npos) << first.out;
    ASSERT_EQ(host_->stop(), 0);
    start(first.out, lan_topology);
    RunResult second = ctl({"show"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    ASSERT_EQ(host_->stop(), 0);
}

// A number in the host's closing line about one link ("sink counted ").
uint64_t link_summary(const std::string &text, const std::string &link, const std::string &before) {
    const size_t at = text.find("korvo-host: " + link + ": sources handed down");
    if (at == std::string::npos) {
        return 0;
    }
    const std::string line = text.substr(at, text.find('\n', at) - at);
    const size_t w = line.find(before);
    return w == std::string::npos ? 0 : std::stoull(line.substr(w + before.size()));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// korvoctl stats over a ten-second run, against what two sinks counted:
// a constant 2 Mbit/s stream through an unlimited class, and a 6 Mbit/s one
// shaped to 4 Mbit/s.  The per-second rates sit within 2% of the rates the
// sinks saw, the backlog shows while the shaped class is held back and
// drains to nothing, and the 64-bit totals are the frames and bytes the
// sinks counted.
TEST_F(DaemonTest, StatsAgreeWithWhatTheSinksSaw) {
    const std::string topology =
        "links:\n"
        "  - {name: simeth0, rate: 100M, far_end: sink}\n"
        "  - {name: simeth2, rate: 100M, far_end: sink}\n"
        "sources:\n"
        "  - {link: simeth0, kind: constant, proto: udp, src: 10.0.0.1:7000, dst: 10.0.1.10:7000, size: 1000,"
        " rate: 6M, start: 0.5, stop: 10.5}\n"
        "  - {link: simeth2, kind: constant, proto: udp, src: 10.0.2.1:5004, dst: 10.0.2.2:5004, size: 500,"
        " rate: 2M, start: 0.5, stop: 10.5}\n";
    const std::string policy =
        "filters:\n"
        "  - {name: bulk, items: [{port: {remote: 7000, proto: udp}}]}\n"
        "  - {name: voice, items: [{port: {remote: 5004, proto: udp}}]}\n"
        "interfaces:\n"
        "  - name: simeth0\n    direction: out\n    status: shape\n    classes:\n"
        "      - {name: root, rate: 10M}\n"
        "      - {name: bulk, parent: root, rate: 4M, max: 4M, filters: [bulk]}\n"
        "      - {name: other, parent: root, rate: 1M, default: true}\n"
        "  - name: simeth2\n    direction: out\n    status: shape\n    classes:\n"
        "      - {name: root, rate: 10M}\n"
        "      - {name: voice, parent: root, rate: 5M, filters: [voice]}\n"
        "      - {name: other, parent: root, rate: 1M, default: true}\n";
    start(policy, topology);
    std::vector<double> bulk_bps, voice_bps;
    uint32_t most_queued = 0;
    // The sources start half a second after boot: the rates of the whole
    // seconds from 2 to 10.
    const auto boot = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    for (int i = 0; i < 8; i++) {
        std::this_thread::sleep_until(boot + std::chrono::milliseconds(3100 + 1000 * i));
        const std::string j = stats();
        bulk_bps.push_back(static_cast<double>(stat_of(j, "out", "bulk", "bps")));
        // Both directions are "out": the class names tell them apart.
        voice_bps.push_back(static_cast<double>(stat_of(j, "out", "voice", "bps")));
        most_queued =
            std::max(most_queued, static_cast<uint32_t>(stat_of(j, "out", "bulk", "backlog_bytes")));
    }
    EXPECT_GT(most_queued, 1000u) << "the shaped class never held a backlog";
    // Its packets waited about what its full 64 kB queue holds at 4 Mbit/s
    // (131 ms); the voice class's hardly at all.
    const std::string j = stats();
    EXPECT_GT(stat_of(j, "out", "bulk", "sojourn_p50_ns"), 80'000'000u) << j;
    EXPECT_LT(stat_of(j, "out", "voice", "sojourn_p99_ns"), 20'000'000u) << j;
    EXPECT_EQ(stat_of(j, "out", "bulk", "queue_limit_bytes"), 65536u) << j;
    // Past the sources' end the shaped class drains.
    std::string last;
    for (int i = 0; i < 40; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        last = stats();
        if (std::chrono::steady_clock::now() - boot > std::chrono::seconds(11) &&
            stat_of(last, "out", "bulk", "backlog_packets") == 0) {
            break;
        }
    }
    EXPECT_EQ(stat_of(last, "out", "bulk", "backlog_packets"), 0u) << last;
    ASSERT_EQ(host_->stop(), 0) << host_->err_text();
    const std::string &summary = host_->err_text();
    struct Seen {
        const char *link, *cls;
        double rate;  // what the class should send, bit/s
    };
    for (const Seen &s : {Seen{"simeth0", "bulk", 4e6}, Seen{"simeth2", "voice", 2e6}}) {
        SCOPED_TRACE(s.cls);
        const uint64_t frames = link_summary(summary, s.link, "sink counted ");
        const uint64_t bytes = link_summary(summary, s.link, "frames (");
        ASSERT_GT(frames, 0u) << summary;
        // The class counts what it hands the driver: whole frames.
        EXPECT_EQ(stat_of(last, "out", s.cls, "packets"), frames) << last;
        EXPECT_EQ(stat_of(last, "out", s.cls, "bytes"), bytes) << last;
        const double got = median(s.cls == std::string("bulk") ? bulk_bps : voice_bps);
        std::printf("[ figures  ] %s: korvoctl stats %.4f Mbit/s (median of 8 seconds), sinks %.4f Mbit/s\n",
                    s.cls, got / 1e6, s.rate / 1e6);
        EXPECT_NEAR(got, s.rate, s.rate * 0.02);
    }
    // The unshaped stream's rate as its sink saw it over its ten seconds.
    const double voice_sink = static_cast<double>(link_summary(summary, "simeth2", "frames (")) * 8 / 10.0;
    EXPECT_NEAR(median(voice_bps), voice_sink, voice_sink * 0.02);
}

TEST_F(DaemonTest, WithoutADaemonResetAndStatsSaySoAndLoadStillHolds) {
    host_ = std::make_unique<HostProcess>(KORVO_HOST_BIN, file_text(kSampleTopology));
    ASSERT_TRUE(host_->ready()) << host_->err_text();
    RunResult r = ctl({"stats"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("has no configuration daemon; start korvo-host with --policy FILE"),
              std::string::npos)
        << r.err;
    r = ctl({"load", "--once", kSamplePolicy});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(host_->stop(), 0);
}

}  // namespace
