// Changing a live configuration through the real host: a daemon that clears
// a shaping direction's hierarchy under the sample traffic and goes away
// leaves it able to shape again, at once, for the next policy.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "host_process.h"
#include "policy.h"
#include "protocol.h"

namespace {

using korvo_test::HostProcess;
using korvo_test::run_program;
using korvo_test::RunResult;

// KORVO_SOURCE_DIR is a string literal supplied by the build; wrapping it in std::string is what
// lets + join the rest. The tests below lean on this policy's content: a class web at "rate: 4M"
// and the totals that korvoctl check prints.
const std::string kSamplePolicy = std::string(KORVO_SOURCE_DIR) + "/examples/policy.yaml";

// Slurps the whole file through its stream buffer. A file that cannot be opened yields an empty
// string rather than an error, so a wrong path shows up only when the host is started with it.
std::string sample_topology() {
    std::ifstream in(std::string(KORVO_SOURCE_DIR) + "/examples/topology.yaml");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Packets of a class as korvoctl sees them through the class statistics.
uint32_t class_packets(kr::Client &c, uint32_t ifh, uint32_t clh) {
    // The same struct serves as request and reply: the two handles select the class going out, and
    // the reply is copied back over it with npackets filled in.
    cbq_cl_stats_req req{};
    req.ifhandle = ifh;
    req.clhandle = clh;
    std::vector<uint8_t> b(sizeof req);
    std::memcpy(b.data(), &req, sizeof req);
    kr::CtlReply r = c.ioctl(CBQ_GET_CL_STATS, b);
    // Failures and short replies read as 0, so a caller cannot tell them from a class that has
    // counted nothing. The size test must stay ahead of the memcpy below, which reads a whole
    // struct.
    if (!r.ack || r.error != 0 || r.data.size() < sizeof req) {
        return 0;
    }
    std::memcpy(&req, r.data.data(), sizeof req);
    return req.npackets;
}

// Two control connections follow one another on a single host. The first applies the policy,
// proves that the root counts, clears the hierarchy and disconnects; the second applies the same
// policy and must see the count grow again.
TEST(HostApply, AClearedDirectionShapesAgainUnderTheNextPolicy) {
    HostProcess host(KORVO_HOST_BIN, sample_topology(), {"--workers", "2"});
    ASSERT_TRUE(host.ready()) << host.err_text();
    korvoctl::Policy p;
    std::string err;
    ASSERT_TRUE(korvoctl::load_policy(kSamplePolicy, &p, &err)) << err;
    korvoctl::IfhandleMap map;
    // The handle is looked up in a file under the host's run directory, so the host has to be
    // ready before this line.
    map.add_file(host.rundir() + "/" KRF_IFHANDLES_NAME);
    const auto ifh = map.find("simeth0", "out");
    ASSERT_TRUE(ifh.has_value());
    {
        std::optional<kr::Client> c = kr::Client::connect(host.socket_path(), &err);
        ASSERT_TRUE(c.has_value()) << err;
        kr::Client &daemon = *c;
        ASSERT_TRUE(korvoctl::apply_policy(daemon, p, map, &err)) << err;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Without packets counted here, the growth checked at the end would not show a return to
        // shaping, only a first start.
        ASSERT_GT(class_packets(daemon, *ifh, kr::kClRoot), 0u);
        // The three commands below take the same record, the 4-byte interface handle alone.
        // Clearing sits between entering and leaving configuration mode, and a refusal of any step
        // ends the test with its code.
        std::vector<uint8_t> rec(4);
        std::memcpy(rec.data(), &*ifh, 4);
        for (int code : {CBQ_ENTER_CONFIG, CBQ_CLEAR_HIERARCHY, CBQ_LEAVE_CONFIG}) {
            kr::CtlReply r = daemon.ioctl(code, rec);
            ASSERT_TRUE(r.ack && r.error == 0) << code;
        }
        // Sample traffic keeps arriving with the hierarchy empty while this client is still
        // connected.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }  // the daemon goes away
    // Leaves the host time to notice the closed connection before the next client asks for the
    // configuration.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::optional<kr::Client> c = kr::Client::connect(host.socket_path(), &err);
    ASSERT_TRUE(c.has_value()) << err;
    kr::Client &daemon = *c;
    ASSERT_TRUE(korvoctl::apply_policy(daemon, p, map, &err)) << err;
    // The baseline is taken after the second apply, so the check holds whatever value the counter
    // starts from: with 40 here, the later reading must be at least 141.
    const uint32_t first = class_packets(daemon, *ifh, kr::kClRoot);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const uint32_t later = class_packets(daemon, *ifh, kr::kClRoot);
    EXPECT_GT(later, first + 100) << "the root counts nothing: the direction is not shaped";
    daemon.close();
    EXPECT_EQ(host.stop(), 0) << host.err_text();
    // The exit status alone would not reveal memory left behind by the clear and the second apply;
    // the totals in the host's log do.
    EXPECT_NE(host.err_text().find("outstanding kernel memory: 0 bytes in 0 blocks, 0 message blocks"),
              std::string::npos)
        << host.err_text();
}

}  // namespace

namespace {

// A second load on a held configuration is refused, and so is an apply
// from a second stream: neither points at the other, both at what works;
// apply --dry-run prints its commands and changes nothing.
TEST(HostApply, DryRunPrintsTheCommandsAndChangesNothing) {
    HostProcess host(KORVO_HOST_BIN, sample_topology(), {"--workers", "2"});
    ASSERT_TRUE(host.ready()) << host.err_text();
    auto ctl = [&host](std::vector<std::string> args) {
        args.insert(args.begin(), {KORVOCTL_BIN, "--rundir", host.rundir()});
        return run_program(args);
    };
    RunResult r = ctl({"load", "--background", kSamplePolicy});
    ASSERT_EQ(r.status, 0) << r.err;
    r = ctl({"load", "--once", kSamplePolicy});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("korvoctl: load: the host already holds a configuration"), std::string::npos)
        << r.err;
    const std::string works =
        "only it can change it: end that korvoctl and run this again, or start korvo-host "
        "with --policy FILE";
    EXPECT_NE(r.err.find(works), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("korvoctl apply"), std::string::npos) << r.err;

    std::ifstream in(kSamplePolicy);
    std::stringstream text;
    text << in.rdbuf();
    std::string changed = text.str();
    const size_t at = changed.find("rate: 4M");
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, 8, "rate: 5M");
    const std::string file = host.rundir() + "/changed.yaml";
    std::ofstream(file) << changed;

    const RunResult before = ctl({"show"});
    r = ctl({"apply", "--dry-run", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "simeth0 out: enter config mode\n"
              "simeth0 out: modify class web (rate 4M -> 5M)\n"
              "simeth0 out: leave config mode\n");
    r = ctl({"apply", "--dry-run", kSamplePolicy});
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("nothing to change"), std::string::npos) << r.err;
    const RunResult after = ctl({"show"});
    EXPECT_EQ(before.out, after.out);
    // The change itself, from a second stream: refused as the load was.
    r = ctl({"apply", "--once", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("(code 0x10)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(works), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("korvoctl: apply: nothing was changed"), std::string::npos) << r.err;
    EXPECT_EQ(ctl({"show"}).out, before.out);
    EXPECT_EQ(host.stop(), 0) << host.err_text();
}

}  // namespace

namespace {

// korvoctl check as a user runs it: a bad file's entries named, exit 1; a
// good file's summary, exit 0; a directory named with its reason.
TEST(KorvoctlCheck, ExitStatusAndTexts) {
    korvo_test::TempDir d;
    const std::string bad = d.write("bad.yaml",
                                    "interfaces:\n  - name: simeth0\n    direction: out\n    classes:\n"
                                    "      - {name: root, rate: 10M}\n"
                                    "      - {name: web, parent: root, rate: 30M}\n"
                                    "      - {name: a, parent: root, rate: 4M, max: 2M}\n");
    RunResult r = run_program({KORVOCTL_BIN, "check", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "korvoctl: " + bad +
                  ":6:41: interfaces[0].classes[1] (web): rate 30M above its parent's 10M\n" +
                  "korvoctl: " + bad + ":7:48: interfaces[0].classes[2] (a): max 2M below its rate 4M\n" +
                  "korvoctl: " + bad +
                  ":5:28: warning: interfaces[0].classes[0] (root): its children's rates add up to 34M, "
                  "above its rate 10M\n" +
                  "korvoctl: " + bad +
                  ":6:9: warning: interfaces[0].classes[1] (web): has no filters, so it takes every packet "
                  "that reaches it, and a and the siblings after it get none; list it after them\n");
    r = run_program({KORVOCTL_BIN, "check", kSamplePolicy});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kSamplePolicy + ": good: 2 interface directions, 6 classes, 3 filters\n");
    r = run_program({KORVOCTL_BIN, "check", d.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvoctl: cannot read " + d.path() + ": it is a directory, not a file\n");
}

}  // namespace
