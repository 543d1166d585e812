// korvo-replay as a user runs it: captures written by the example script
// (known offered loads per class) or byte by byte (damaged ones), replayed
// through a policy; the summary on standard output, the files it writes,
// its messages and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <platform/ipmod.h>

#include "host_process.h"
#include "net_packets.h"
#include "pcap_writer.h"

namespace korvo_test {
namespace {

const std::string kReplay = KORVO_REPLAY_BIN;
const std::string kScript = std::string(KORVO_SOURCE_DIR) + "/examples/make-capture.py";

// Voice at 3M offered 2M (not limited), web and bulk held to 2M and 3M
// without borrowing while offered 4M and 12M; the interface's name is not
// the simulated link's.
const char *kPolicy = R"(filters:
  - name: voice
    items: [{port: {remote: 5004, proto: udp}}]
  - name: web
    items: [{port: {remote: 80, proto: tcp}}]
  - name: bulk
    items: [{port: {remote: 20, proto: tcp}}]
interfaces:
  - name: eth0
    direction: out
    status: shape
    scheduler: wrr
    classes:
      - {name: root, rate: 10M}
      - {name: voice, parent: root, rate: 3M, priority: 0, filters: [voice]}
      - {name: web, parent: root, rate: 2M, priority: 1, filters: [web]}
      - {name: bulk, parent: root, rate: 3M, priority: 2, filters: [bulk]}
      - {name: other, parent: root, rate: 1M, priority: 3, default: true}
)";

const std::vector<std::string> kLoads = {"--duration", "5", "--voice-rate", "2e6", "--web-rate",  "4e6",
                                         "--web-on",   "5", "--web-off",    "0",   "--bulk-rate", "12e6"};

struct Row {
    double rate = 0, max = 0, offered = 0, sent = 0;
    uint64_t drops = 0;
    std::string p50, p99;  // the replay's delay, link departure included
    std::string s50, s99;  // the kernel's sojourn of the class's recent packets
};

// The summary table's class rows by name, and its "N fed" figure.
std::map<std::string, Row> summary_rows(const std::string &out, uint64_t *fed = nullptr) {
    std::map<std::string, Row> rows;
    std::istringstream in(out);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (n++ < 2) {
            continue;  // the two heading lines
        }
        std::istringstream w(line);
        std::string name;
        Row r;
        if (w >> name >> r.rate >> r.max >> r.offered >> r.sent >> r.drops >> r.p50 >> r.p99 >> r.s50 >>
            r.s99) {
            rows[name] = r;
        } else if (fed != nullptr && line.find(" fed over ") != std::string::npos) {
            std::istringstream f(line.substr(line.find(", ") + 2));
            f >> *fed;
        }
    }
    return rows;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

class ReplayTest : public ::testing::Test {
protected:
    // Writes a capture with the example script; its path.
    std::string make_capture(const std::string &name, std::vector<std::string> extra) {
        const std::string path = dir_.path() + "/" + name;
        std::vector<std::string> argv = {KORVO_PYTHON3, kScript, "--out", path};
        argv.insert(argv.end(), extra.begin(), extra.end());
        RunResult r = run_program(argv, std::chrono::seconds(60));
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }
    RunResult replay(std::vector<std::string> args) {
        args.insert(args.begin(), kReplay);
        return run_program(args, std::chrono::seconds(120));
    }

    TempDir dir_;
};

TEST_F(ReplayTest, SentRatesMeetTheClassRatesWhereLimitedAndTheOfferedLoadsWhereNot) {
    const std::string cap = make_capture("loads.pcap", kLoads);
    const std::string pol = dir_.write("policy.yaml", kPolicy);
    RunResult r = replay({cap, pol, "--link", "20M"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, Row> rows = summary_rows(r.out);
    ASSERT_EQ(rows.size(), 5u) << r.out;
    // Offered as the script wrote it (frame bits, to its 4-decimal print).
    EXPECT_NEAR(rows["voice"].offered, 2.0, 0.002) << r.out;
    EXPECT_NEAR(rows["web"].offered, 4.0, 0.004) << r.out;
    EXPECT_NEAR(rows["bulk"].offered, 12.0, 0.012) << r.out;
    EXPECT_NEAR(rows["root"].offered, rows["voice"].offered + rows["web"].offered + rows["bulk"].offered,
                0.001);
    EXPECT_EQ(rows["other"].offered, 0.0);
    // Not limited: everything offered is sent, nothing dropped.
    EXPECT_LT(std::fabs(rows["voice"].sent - rows["voice"].offered) / rows["voice"].offered, 0.001) << r.out;
    EXPECT_EQ(rows["voice"].drops, 0u);
    // Limited: the class's rate, and the rest dropped.
    EXPECT_LT(std::fabs(rows["web"].sent - 2.0) / 2.0, 0.01) << r.out;
    EXPECT_LT(std::fabs(rows["bulk"].sent - 3.0) / 3.0, 0.01) << r.out;
    EXPECT_GT(rows["web"].drops, 0u);
    EXPECT_GT(rows["bulk"].drops, 0u);
    EXPECT_EQ(rows["root"].drops, rows["web"].drops + rows["bulk"].drops);
    // A backlogged class waits far longer than one that is not.
    EXPECT_LT(std::stod(rows["voice"].p99), std::stod(rows["bulk"].p50)) << r.out;
    // The kernel's sojourn figures say the same.
    EXPECT_LT(std::stod(rows["voice"].s99), std::stod(rows["bulk"].s50)) << r.out;
    EXPECT_GT(std::stod(rows["bulk"].s50), 1000.0) << r.out;  // us: a full queue at 3 Mbit/s
}

// Packets that find their class and the line idle leave as they are fed:
// their queueing delay is 0, and the replay ends with the capture.
TEST_F(ReplayTest, PacketsThatFindTheLineIdleWaitNothing) {
    const std::string cap =
        make_capture("voice.pcap", {"--duration", "2", "--web-rate", "0", "--bulk-rate", "0"});
    const std::string pol = dir_.write("policy.yaml", kPolicy);
    const std::string csv = dir_.path() + "/voice.csv";
    RunResult r = replay({cap, pol, "--link", "20M", "--csv", csv});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, Row> rows = summary_rows(r.out);
    EXPECT_EQ(rows["voice"].p50, "0.000") << r.out;
    EXPECT_EQ(rows["voice"].p99, "0.000") << r.out;
    EXPECT_EQ(rows["web"].p50, "-");
    EXPECT_EQ(rows["voice"].s99, "0.000") << r.out;
    // The two intervals of the capture, no drain after them.
    const std::string text = slurp(csv);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 5 * 2) << text;
}

TEST_F(ReplayTest, TwoRunsWriteTheSameFilesAndThePlotHasALinePerClass) {
    const std::string cap = make_capture("example.pcap", {"--duration", "4"});
    const std::string pol = std::string(KORVO_SOURCE_DIR) + "/examples/policy.yaml";
    std::vector<std::string> out[2];
    std::string stdout_of[2];
    for (int k = 0; k < 2; k++) {
        const std::string base = dir_.path() + "/run" + std::to_string(k);
        RunResult r = replay({cap, pol, "--link", "10M", "--interval", "0.5", "--csv", base + ".csv",
                              "--json", base + ".json", "--plot", base + ".svg"});
        ASSERT_EQ(r.status, 0) << r.err;
        stdout_of[k] = r.out;
        out[k] = {slurp(base + ".csv"), slurp(base + ".json"), slurp(base + ".svg")};
    }
    EXPECT_EQ(stdout_of[0], stdout_of[1]);
    for (size_t f = 0; f < 3; f++) {
        EXPECT_FALSE(out[0][f].empty());
        EXPECT_TRUE(out[0][f] == out[1][f]) << "file " << f << " differs between two runs";
    }
    // 4 s in 0.5 s steps and the drain after them: a header, then five
    // classes per interval.
    const size_t lines = static_cast<size_t>(std::count(out[0][0].begin(), out[0][0].end(), '\n'));
    EXPECT_GE(lines, 1 + 5 * 8u);
    EXPECT_EQ((lines - 1) % 5, 0u);
    // The plot parses as XML, has one sent-rate line per class and each
    // class's name written out.
    const std::string check =
        "import sys, xml.dom.minidom as m\n"
        "d = m.parse(sys.argv[1])\n"
        "lines = [p for p in d.getElementsByTagName('polyline') if p.getAttribute('class') == 'sent']\n"
        "names = [t.firstChild.data for t in d.getElementsByTagName('text') if t.firstChild]\n"
        "print(len(lines), *sorted(p.getAttribute('data-class') for p in lines))\n"
        "print(all(n in names for n in ('root', 'voice', 'web', 'bulk', 'other')))\n"
        "ps = d.getElementsByTagName('polyline')\n"
        "print(sum(p.getAttribute('class') == 'offered' for p in ps),\n"
        "      sorted(p.getAttribute('data-class') for p in ps if p.getAttribute('class') == 'drops'),\n"
        "      any(n.startswith('capture ends 3.99') for n in names))\n"
        "hidden = [g for g in d.getElementsByTagName('g') if g.getAttribute('class') == 'limits']\n"
        "print(len(hidden), sum(len(g.getElementsByTagName('line')) for g in hidden))\n";
    RunResult x = run_program({KORVO_PYTHON3, "-c", check, dir_.path() + "/run0.svg"});
    ASSERT_EQ(x.status, 0) << x.err;
    // Offered beside sent for every class, drops for those that dropped,
    // the end of the capture marked; rate and max (web and bulk have a
    // max of their own) only in the groups shown under the pointer.
    EXPECT_EQ(x.out,
              "5 bulk other root voice web\nTrue\n"
              "5 ['bulk', 'root', 'web'] True\n"
              "5 7\n");
}

// Byte orders, time stamp resolutions and link types give the same replay.
TEST_F(ReplayTest, CaptureFormatsReplayAlike) {
    const std::vector<std::string> loads = {"--duration", "1", "--bulk-rate", "6e6"};
    const std::string pol = dir_.write("policy.yaml", kPolicy);
    const std::string ref_cap = make_capture("ref.pcap", loads);
    RunResult ref = replay({ref_cap, pol, "--link", "20M"});
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::vector<std::vector<std::string>> variants = {
        {"--big-endian"}, {"--nanosecond"}, {"--big-endian", "--nanosecond"}, {"--linktype", "raw"}};
    int k = 0;
    for (const auto &v : variants) {
        std::vector<std::string> args = loads;
        args.insert(args.end(), v.begin(), v.end());
        const std::string cap = make_capture("v" + std::to_string(k++) + ".pcap", args);
        RunResult r = replay({cap, pol, "--link", "20M"});
        EXPECT_EQ(r.status, 0) << v[0] << ": " << r.err;
        EXPECT_EQ(r.out, ref.out) << v[0];
    }
}

// Damaged captures: the message names the record and its offset; stop
// ends there (exit 1, the outputs still written for what was replayed),
// skip steps over the record, and a file that ends inside a record ends
// the capture either way.
TEST_F(ReplayTest, BadCapturesAreNamedAndStoppedAtOrSkipped) {
    const Endpoints ep{kr::ipv4(10, 0, 0, 1), kr::ipv4(10, 0, 1, 2), 40000, 5004};
    auto frame = [&](size_t payload) { return ether_frame(udp_datagram(ep, std::string(payload, 'x'))); };
    // Five 214-byte frames 1 ms apart: record k at offset 24 + 230 (k - 1).
    auto records = [&](std::vector<int64_t> t_ms, size_t big = 0) {
        std::vector<CaptureRecord> recs;
        for (size_t i = 0; i < t_ms.size(); i++) {
            recs.push_back({100'000'000'000 + t_ms[i] * 1'000'000, frame(i + 1 == big ? 372 : 172), 0});
        }
        return recs;
    };
    const std::vector<uint8_t> good = pcap_bytes(kLinkEthernet, 65535, records({0, 1, 2, 3, 4}));
    ASSERT_EQ(good.size(), 24u + 5 * 230);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        std::string message;
        int stop_status, skip_status;  // -1: no replay at all
        uint64_t stop_fed, skip_fed;
    };
    auto cut = [&](size_t n) {
        return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(n));
    };
    // Record 2 holds no bytes at all (a raw IP one once had memcpy read from
    // a null pointer); in raw IP the frames lack their 14-byte MAC header.
    auto empty_record = [&](uint16_t link) {
        std::vector<CaptureRecord> recs = records({0, 1, 2, 3, 4});
        for (CaptureRecord &r : recs) {
            if (link == kLinkRaw) {
                r.bytes.erase(r.bytes.begin(), r.bytes.begin() + 14);
            }
        }
        recs[1].bytes.clear();
        recs[1].orig_len = 0;
        return pcap_bytes(link, 65535, recs);
    };
    std::vector<CaptureRecord> shortened = records({0, 1, 2, 3, 4});
    shortened[1].bytes.resize(5);
    const std::vector<uint8_t> short_record = pcap_bytes(kLinkEthernet, 65535, shortened);
    std::vector<uint8_t> magic = good;
    magic[0] = magic[1] = magic[2] = magic[3] = 0x11;
    const std::vector<Case> cases = {
        {"wrong magic", magic, "not a pcap capture (magic 0x11111111 at offset 0)", 1, 1, 0, 0},
        {"short file header", cut(10), "truncated file header (10 of 24 bytes)", 1, 1, 0, 0},
        {"truncated record header", cut(24 + 4 * 230 + 5),
         "record 5 at offset 944: truncated record header (5 of 16 bytes)", 1, 0, 4, 4},
        {"truncated record data", cut(24 + 4 * 230 + 16 + 100),
         "record 5 at offset 944: truncated record data (100 of 214 bytes)", 1, 0, 4, 4},
        {"record above the snap length", pcap_bytes(kLinkEthernet, 256, records({0, 1, 2, 3, 4}, 2)),
         "record 2 at offset 254: captured length 414 above the snap length 256", 1, 0, 1, 4},
        {"time stamp going back", pcap_bytes(kLinkEthernet, 65535, records({0, 2, 1, 3, 4})),
         "record 3 at offset 484: time stamp 100.001000000 s goes back before the previous record's "
         "100.002000000 s",
         1, 0, 2, 4},
        {"record of no bytes", empty_record(kLinkEthernet),
         "record 2 at offset 254: captured length 0: the record holds no packet", 1, 0, 1, 4},
        {"raw IP record of no bytes", empty_record(kLinkRaw),
         "record 2 at offset 240: captured length 0: the record holds no packet", 1, 0, 1, 4},
        {"record shorter than a MAC header", short_record,
         "record 2 at offset 254: 5 bytes are shorter than a frame's MAC header; such records are not fed", 0,
         0, 4, 4},
    };
    const std::string pol = dir_.write("policy.yaml", kPolicy);
    for (const Case &c : cases) {
        const std::string cap = dir_.path() + "/bad.pcap";
        ASSERT_TRUE(write_capture(cap, c.bytes));
        for (const char *mode : {"stop", "skip"}) {
            const bool stop = std::string(mode) == "stop";
            const std::string csv = dir_.path() + "/bad-" + mode + ".csv";
            std::remove(csv.c_str());
            RunResult r = replay({cap, pol, "--on-error", mode, "--csv", csv});
            EXPECT_EQ(r.status, stop ? c.stop_status : c.skip_status)
                << c.what << " " << mode << ": " << r.err;
            EXPECT_NE(r.err.find("korvo-replay: " + cap + ": " + c.message + "\n"), std::string::npos)
                << c.what << " " << mode << ": " << r.err;
            uint64_t fed = 0;
            std::map<std::string, Row> rows = summary_rows(r.out, &fed);
            if (c.stop_fed + c.skip_fed == 0) {
                EXPECT_TRUE(rows.empty()) << c.what;
                continue;
            }
            EXPECT_EQ(fed, stop ? c.stop_fed : c.skip_fed) << c.what << " " << mode << ": " << r.out;
            EXPECT_EQ(rows["voice"].drops, 0u) << c.what;
            // The series were written for what was replayed.
            EXPECT_NE(slurp(csv).find(",voice,"), std::string::npos) << c.what << " " << mode;
        }
    }
}

// A gap in time costs one sample, whatever its length: the idle intervals
// are one span in the series, the kernel's clock runs a bounded part of it
// and the summary says how much was skipped; traffic after the gap is
// shaped as before it.  Each case ends well within the time limit (a gap
// once cost an interval, and a timer tick, per step of virtual time).
TEST_F(ReplayTest, AGapInTimeIsOneSpanWhateverItsLength) {
    const Endpoints ep{kr::ipv4(10, 0, 0, 1), kr::ipv4(10, 0, 1, 2), 40000, 5004};
    const std::vector<uint8_t> frame = ether_frame(udp_datagram(ep, std::string(172, 'x')));
    struct Case {
        const char *what;
        int64_t gap_s;
        const char *skipped;  // the summary's line, "" for none
        const char *span;     // the CSV row of the idle span
    };
    const std::vector<Case> cases = {
        {"the largest a capture holds", 4294967295,
         "1 idle gap: 4294967214.000 s skipped by the kernel's clock (nothing was queued)\n",
         "1.000000,4294967295.000000,voice,0,0,0,0,0,0,0,0,0,0,0,,\n"},
        {"a day", 100000, "1 idle gap: 99919.000 s skipped by the kernel's clock (nothing was queued)\n",
         "1.000000,100000.000000,voice,0,0,0,0,0,0,0,0,0,0,0,,\n"},
        {"shorter than the clock runs", 50, "", "1.000000,50.000000,voice,0,0,0,0,0,0,0,0,0,0,0,,\n"},
    };
    const std::string pol = dir_.write("policy.yaml", kPolicy);
    for (const Case &c : cases) {
        // Three frames 1 ms apart, the gap, three more.
        std::vector<CaptureRecord> recs;
        for (int64_t base : {int64_t{0}, c.gap_s * 1'000'000'000}) {
            for (int64_t k = 0; k < 3; k++) {
                recs.push_back({base + k * 1'000'000, frame, 0});
            }
        }
        const std::string cap = dir_.path() + "/gap.pcap";
        const std::string csv = dir_.path() + "/gap.csv";
        ASSERT_TRUE(write_capture(cap, pcap_bytes(kLinkEthernet, 65535, recs)));
        const std::string svg = dir_.path() + "/gap.svg";
        RunResult r = replay({cap, pol, "--csv", csv, "--plot", svg});
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        // The plot draws the span two intervals wide, with its length.
        const std::string plot = slurp(svg);
        EXPECT_NE(plot.find(">idle " + std::to_string(c.gap_s - 1) + " s</text>"), std::string::npos)
            << c.what;
        uint64_t fed = 0;
        std::map<std::string, Row> rows = summary_rows(r.out, &fed);
        EXPECT_EQ(fed, 6u) << c.what << ": " << r.out;
        EXPECT_EQ(rows["voice"].drops, 0u) << c.what;
        if (*c.skipped != '\0') {
            EXPECT_NE(r.out.find(c.skipped), std::string::npos) << c.what << ": " << r.out;
            EXPECT_NE(r.err.find("record 4 at offset 714: "), std::string::npos) << c.what << ": " << r.err;
        } else {
            EXPECT_EQ(r.out.find("idle gap"), std::string::npos) << c.what << ": " << r.out;
        }
        // Three intervals of five classes: the first second, the span, the
        // second after the gap (then the queues are empty).
        const std::string text = slurp(csv);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 3 * 5) << c.what << ": " << text;
        EXPECT_NE(text.find(c.span), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find(std::to_string(c.gap_s) + ".000000," + std::to_string(c.gap_s + 1) +
                            ".000000,voice,642,3,5136,642,3,0,0,0,0,0,3,"),
                  std::string::npos)
            << c.what << ": " << text;
    }
}

// The policy goes through korvoctl's checks, with their messages; the
// command line is checked before anything runs.
TEST_F(ReplayTest, RefusedPoliciesAndCommandLines) {
    const std::string cap = make_capture("small.pcap", {"--duration", "0.2"});
    const std::string bad_policy = dir_.write("bad.yaml", std::string(kPolicy) +
                                                              "      - {name: x, parent: root, "
                                                              "rate: 1M, priority: 9}\n");
    const std::string no_out = dir_.write("in.yaml", R"(interfaces:
  - name: eth0
    direction: in
    status: stats
    classes:
      - {name: root, rate: 10M}
)");
    const std::string pol = dir_.write("policy.yaml", kPolicy);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // texts the output holds
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "usage: korvo-replay CAPTURE POLICY", ""},
        {{"--version"}, 0, "korvo-replay ", ""},
        {{cap}, 1, "", "korvo-replay: give a capture and a policy\n"},
        {{cap, pol, "--on-error", "maybe"},
         1,
         "",
         "korvo-replay: --on-error: 'maybe' is neither stop nor skip\n"},
        {{cap, pol, "--link", "fast"}, 1, "", "korvo-replay: --link: 'fast' is not a rate"},
        {{cap, pol, "--speed", "2", "--as-fast-as-possible"}, 1, "", "exclude each other"},
        {{cap, pol, "--bogus"}, 1, "", "korvo-replay: unknown option '--bogus'\n"},
        {{cap, bad_policy},
         1,
         "",
         "korvo-replay: " + bad_policy + ": interfaces[0].classes[5] (x): priority 9"},
        {{cap, no_out}, 1, "", "korvo-replay: " + no_out + ": no outbound direction to replay"},
        {{dir_.path() + "/none.pcap", pol}, 1, "", "none.pcap: cannot open: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        RunResult r = replay(c.args);
        const std::string what = c.args.back();
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << what << ": " << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.out, "") << what;
        }
    }
}

}  // namespace
}  // namespace korvo_test
