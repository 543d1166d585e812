// The operator's commands against a running korvo-host: that each does
// what its name says (counters reset apart from a configuration clear),
// that the views tell each direction's status, that every change through
// the control socket is logged with who and what, and that a name that is
// not there is an error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "host_process.h"

namespace {

using korvo_test::HostProcess;
using korvo_test::run_program;
using korvo_test::RunResult;

const std::string kSamplePolicy = std::string(KORVO_SOURCE_DIR) + "/examples/policy.yaml";
const std::string kSampleTopology = std::string(KORVO_SOURCE_DIR) + "/examples/topology.yaml";

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A field of one class in `korvoctl stats --json`.
uint64_t stat_of(const std::string &json, const std::string &dir, const std::string &cls,
                 const std::string &field) {
    const std::string key = "\"direction\":\"" + dir + "\",\"class\":\"" + cls + "\"";
    size_t at = json.find(key);
    if (at == std::string::npos) {
        return 0;
    }
    at = json.find("\"" + field + "\":", at);
    return at == std::string::npos ? 0 : std::strtoull(json.c_str() + at + field.size() + 3, nullptr, 10);
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

class OperatorTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra = {}) {
        host_ = std::make_unique<HostProcess>(KORVO_HOST_BIN, file_text(kSampleTopology), std::move(extra));
        ASSERT_TRUE(host_->ready()) << host_->err_text();
    }
    void start_with_policy(const std::string &text) {
        policy_ = dir_.write("policy-in.yaml", text);
        start({"--workers", "2", "--policy", policy_});
    }
    RunResult ctl(std::vector<std::string> args) {
        args.insert(args.begin(), {KORVOCTL_BIN, "--rundir", host_->rundir()});
        return run_program(args);
    }
    // Waits until the class has counted more than n packets; its count.
    uint64_t wait_packets(const std::string &cls, uint64_t n) {
        uint64_t got = 0;
        for (int i = 0; i < 100 && got <= n; i++) {
            got = stat_of(ctl({"stats", "--json"}).out, "out", cls, "packets");
            if (got <= n) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        return got;
    }

    korvo_test::TempDir dir_;
    std::string policy_;
    std::unique_ptr<HostProcess> host_;
};

// korvoctl reset on a terminal: what it asks, and its end once answer was
// typed.  Standard error carries the question and what follows.
RunResult reset_on_terminal(const std::string &rundir, const std::string &answer) {
    RunResult res;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return res;
    }
    const std::string slave = ::ptsname(master);
    int err_pipe[2];
    if (::pipe(err_pipe) != 0) {
        ::close(master);
        return res;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int s = ::open(slave.c_str(), O_RDWR);
        ::dup2(s, 0);
        ::dup2(s, 1);
        ::dup2(err_pipe[1], 2);
        ::execl(KORVOCTL_BIN, KORVOCTL_BIN, "--rundir", rundir.c_str(), "reset",
                static_cast<char *>(nullptr));
        _exit(127);
    }
    ::close(err_pipe[1]);
    // The question comes first; the answer after it.
    std::string err;
    char buf[512];
    while (err.find("[y/N] ") == std::string::npos) {
        const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        err.append(buf, static_cast<size_t>(n));
    }
    const std::string line = answer + "\n";
    EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) {
        err.append(buf, static_cast<size_t>(n));
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(err_pipe[0]);
    ::close(master);
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    res.err = err;
    return res;
}

// Fault: `korvoctl reset`, which beside stats and velstat -r reads as a
// counter reset, cleared the whole configuration without a word.  Now the
// counters have their own command and the configuration stays; reset
// clears only when the user says so.
TEST_F(OperatorTest, CountersResetApartFromAConfigurationClear) {
    start_with_policy(file_text(kSamplePolicy));
    ASSERT_GT(wait_packets("voice", 200), 200u);
    const std::string shown = ctl({"show"}).out;
    ASSERT_NE(shown.find("name: voice"), std::string::npos) << shown;

    // Without --yes and without a terminal: refused, nothing changed.
    RunResult r = ctl({"reset"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "korvoctl: reset clears the whole configuration and needs --yes; nothing was changed (korvoctl "
              "reset-counters zeroes the counters, korvoctl clear clears the configuration)\n");
    r = reset_on_terminal(host_->rundir(), "n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Clear it? [y/N] "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("was not confirmed; nothing was changed"), std::string::npos) << r.err;
    EXPECT_EQ(ctl({"show"}).out, shown);

    // One class: it restarts from 0, the root loses what it had sent, the
    // others keep counting from where they were.
    const std::string before = ctl({"stats", "--json"}).out;
    r = ctl({"reset-counters", "simeth0", "out", "voice"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "counters reset: simeth0 out: class voice and its subtree\n");
    const std::string after = ctl({"stats", "--json"}).out;
    const uint64_t voice_before = stat_of(before, "out", "voice", "packets");
    EXPECT_LT(stat_of(after, "out", "voice", "packets"), voice_before / 2) << before << "\n" << after;
    EXPECT_LT(stat_of(after, "out", "root", "packets"), stat_of(before, "out", "root", "packets") + 10000)
        << "the root's 64-bit total took the reset for a wrap:\n"
        << after;
    EXPECT_GE(stat_of(after, "out", "web", "packets"), stat_of(before, "out", "web", "packets"));

    // Every direction: each root with its subtree.
    r = ctl({"reset-counters"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "counters reset: simeth0 out: class root (the root) and its subtree\n"
              "counters reset: simeth0 in: class root (the root) and its subtree\n");
    const std::string zeroed = ctl({"stats", "--json"}).out;
    EXPECT_LT(stat_of(zeroed, "out", "root", "packets"), stat_of(after, "out", "root", "packets")) << zeroed;
    EXPECT_LT(stat_of(zeroed, "out", "root", "drops"), stat_of(after, "out", "root", "drops") / 2 + 1000)
        << zeroed;
    EXPECT_EQ(ctl({"show"}).out, shown);
    // And counting goes on from there.
    EXPECT_GT(wait_packets("voice", stat_of(zeroed, "out", "voice", "packets") + 50), 50u);

    // A yes on the terminal, or --yes, clears.
    r = reset_on_terminal(host_->rundir(), "y");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ctl({"show"}).out, "interfaces:\n  []\n");
    ASSERT_EQ(ctl({"load", kSamplePolicy}).status, 0);
    r = ctl({"reset", "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ctl({"show"}).out, "interfaces:\n  []\n");
    EXPECT_EQ(host_->stop(), 0) << host_->err_text();
}

// Without the host's daemon, reset-counters asks the kernel itself while a
// korvoctl load holds the configuration, and clear says who can clear it.
TEST_F(OperatorTest, WithoutADaemonCountersResetThroughTheKernel) {
    start();
    // (And a dry run names a direction that is not there as the daemon does.)
    std::string text = file_text(kSamplePolicy);
    text.replace(text.find("name: simeth0"), 13, "name: simeth9");
    const std::string simeth9 = dir_.write("simeth9.yaml", text);
    RunResult r = ctl({"apply", "--dry-run", simeth9});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("korvoctl: apply: " + simeth9 + ": interface simeth9 ", 0), 0u) << r.err;
    r = ctl({"clear"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "korvoctl: clear: nothing is configured\n");
    r = ctl({"load", "--background", kSamplePolicy});
    ASSERT_EQ(r.status, 0) << r.err;
    const pid_t holder = std::atoi(r.out.substr(r.out.rfind(' ') + 1).c_str());
    ASSERT_GT(holder, 0) << r.out;
    std::string err;
    auto c = kr::Client::connect(host_->socket_path(), &err);
    ASSERT_TRUE(c) << err;
    auto root_packets = [&] {
        kr::CtlReply s = c->ioctl(CBQ_GET_CL_STATS, kr::record_of(cbq_cl_stats_req{3, kr::kClRoot}));
        return s.ok() ? cbq_wire_get<cbq_cl_stats_req>(s.data.data()).npackets : 0u;
    };
    uint32_t before = 0;
    for (int i = 0; i < 100 && before < 2000; i++) {
        before = root_packets();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(before, 2000u);
    r = ctl({"reset-counters", "simeth0", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "counters reset: simeth0 out: class root (the root) and its subtree\n");
    EXPECT_LT(root_packets(), before);
    r = ctl({"clear"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("korvo clears it when that korvoctl ends (interrupt it)"), std::string::npos)
        << r.err;
    c.reset();
    ASSERT_EQ(::kill(holder, SIGTERM), 0);
    EXPECT_EQ(host_->stop(), 0) << host_->err_text();
}

// Fault: `korvoctl status simeth0 out stats` switched shaping off and no
// view said so: stats showed the classes' rates as if enforced.  Both views
// now tell what each direction does.
TEST_F(OperatorTest, StatsAndShowTellEachDirectionsStatus) {
    // The inbound direction's status is left to the kernel.
    std::string policy = file_text(kSamplePolicy);
    const size_t at = policy.find("    status: stats\n");
    ASSERT_NE(at, std::string::npos);
    policy.erase(at, std::string("    status: stats\n").size());
    start_with_policy(policy);
    ASSERT_EQ(ctl({"status", "simeth0", "out", "stats"}).status, 0);
    RunResult r = ctl({"stats"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("DIRECTION      STATUS CLASS ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nsimeth0 out    stats  root "), std::string::npos) << r.out;
    const std::string json = ctl({"stats", "--json"}).out;
    EXPECT_NE(json.find("\"class\":\"root\",\"rate\":10000000"), std::string::npos) << json;
    EXPECT_NE(json.find("\"status\":\"stats\"}"), std::string::npos) << json;
    // show names every direction's status, the kernel's where the policy
    // has none, and loads back the same.
    const std::string shown = ctl({"show"}).out;
    EXPECT_NE(shown.find("direction: out\n    status: stats\n"), std::string::npos) << shown;
    const size_t in = shown.find("direction: in\n");
    ASSERT_NE(in, std::string::npos) << shown;
    EXPECT_EQ(shown.compare(in, 26, "direction: in\n    status: "), 0) << shown;
    ASSERT_EQ(ctl({"status", "simeth0", "out", "shape"}).status, 0);
    EXPECT_NE(ctl({"stats"}).out.find("\nsimeth0 out    shape  root "), std::string::npos);
    EXPECT_EQ(host_->stop(), 0) << host_->err_text();
}

// Fault: changes through the control socket (load, apply, status, reset)
// left no trace in the host's log.  Each is one line with the peer's uid
// and pid and what it asked; one uid's lines are bounded per window.
TEST_F(OperatorTest, EveryChangeIsLoggedWithWhoAndWhat) {
    start_with_policy(file_text(kSamplePolicy));
    std::string changed = file_text(kSamplePolicy);
    changed.replace(changed.find("rate: 4M"), 8, "rate: 5M");
    const std::string other = dir_.write("other.yaml", changed);
    struct Change {
        std::vector<std::string> args;
        std::string line;  // after "daemon: uid 0, pid N: "
    };
    const Change changes[] = {
        {{"apply", other},
         "apply of " + other + " (" + std::to_string(changed.size()) + " bytes): policy applied: 1 commands"},
        {{"load", kSamplePolicy},
         "load of " + kSamplePolicy + " (" + std::to_string(file_text(kSamplePolicy).size()) +
             " bytes): policy applied: 1 commands"},
        {{"status", "simeth0", "out", "stats"},
         "status simeth0 out stats: simeth0 out status stats applied: 1 commands"},
        {{"status", "simeth9", "out", "stats"},
         "status simeth9 out stats: refused or failed: simeth9 out status stats: interface simeth9 out: "
         "interface name not found (code 0x2)"},
        {{"reset-counters", "simeth0", "out"},
         "counter reset of simeth0 out: counters reset: simeth0 out: class root (the root) and its subtree"},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.args[0]);
        (void)ctl(c.args);
        EXPECT_TRUE(host_->wait_for(": " + c.line)) << host_->err_text();
        const std::string &log = host_->err_text();
        const size_t at = log.find(": " + c.line);
        ASSERT_NE(at, std::string::npos);
        const std::string head = log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at) - 1);
        EXPECT_TRUE(std::regex_match(head, std::regex("korvo-host: daemon: uid 0, pid [1-9][0-9]*"))) << head;
    }
    // A dry run and the views change nothing and are not logged.
    (void)ctl({"apply", "--dry-run", other});
    (void)ctl({"show"});
    (void)ctl({"stats"});
    EXPECT_EQ(count_of(host_->err_text(), "daemon: uid 0"), 5u) << host_->err_text();

    // Beyond five a window, one uid's requests are counted in one line.
    for (int i = 0; i < 9; i++) {
        (void)ctl({"status", "simeth0", "out", i % 2 == 0 ? "shape" : "stats"});
    }
    EXPECT_EQ(host_->stop(), 0) << host_->err_text();
    const std::string &log = host_->err_text();
    EXPECT_LE(count_of(log, "daemon: uid 0, pid"), 10u) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("daemon: uid 0: [1-9][0-9]* more configuration requests in "
                                                  "the last [0-9]+ s, not logged one by one")))
        << log;
}

// Refused requests of an unprivileged user are logged as such, within its
// allowance.
TEST_F(OperatorTest, AnUnprivilegedUsersRefusedChangesAreLoggedWithinItsAllowance) {
    if (geteuid() != 0) {
        GTEST_SKIP()
            << "needs root: the client runs under a second uid (65534), which only root can switch to";
    }
    start_with_policy(file_text(kSamplePolicy));
    const std::string rundir = host_->rundir();
    const pid_t pid = korvo_test::spawn_as(65534, [&rundir] {
        for (int i = 0; i < 12; i++) {
            RunResult r = run_program({KORVOCTL_BIN, "--rundir", rundir, "status", "simeth0", "out", "off"});
            if (r.status != 1 ||
                r.err.find("run it as root or as the user korvo-host runs as") == std::string::npos) {
                return 1;
            }
        }
        return 0;
    });
    EXPECT_EQ(korvo_test::wait_child(*host_, pid, std::chrono::seconds(60)), 0);
    EXPECT_EQ(ctl({"stats"}).out.find("simeth0 out    off"), std::string::npos);
    EXPECT_EQ(host_->stop(), 0) << host_->err_text();
    const std::string &log = host_->err_text();
    EXPECT_EQ(count_of(log, "daemon: uid 65534, pid "), 5u) << log;
    EXPECT_EQ(count_of(log, ": status simeth0 out off: refused, not privileged"), 5u) << log;
    EXPECT_NE(log.find("daemon: uid 65534: 7 more configuration requests in the last"), std::string::npos)
        << log;
}

// Fault: `korvoctl stats simeth9 out` printed an empty table and exited 0.
// A direction, interface or class that is not there is an error everywhere.
TEST_F(OperatorTest, ANameThatIsNotThereIsAnError) {
    start_with_policy(file_text(kSamplePolicy));
    std::string text = file_text(kSamplePolicy);
    for (size_t at; (at = text.find("simeth0")) != std::string::npos;) {
        text.replace(at, 7, "simeth9");
    }
    const std::string simeth9 = dir_.write("simeth9.yaml", text);
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the start of standard error
    };
    const Case cases[] = {
        {{"stats", "simeth9", "out"},
         "korvoctl: stats: no interface simeth9 out in the configuration (there: simeth0 out, simeth0 in)\n"},
        {{"stats", "simeth1", "in"}, "korvoctl: stats: no interface simeth1 in in the configuration"},
        {{"status", "simeth9", "out", "shape"},
         "korvoctl: status: simeth9 out status shape: interface simeth9 out: interface name not found"},
        {{"flows", "simeth9", "out", "web"},
         "korvoctl: flows: interface simeth9 out: interface name not found"},
        {{"flows", "simeth0", "out", "nope"},
         "korvoctl: flows: interface simeth0 out, class nope: class name not found"},
        {{"reset-counters", "simeth9", "out"}, "korvoctl: reset-counters: no interface simeth9 out in the"},
        {{"reset-counters", "simeth0", "out", "nope"},
         "korvoctl: reset-counters: interface simeth0 out has no class nope\n"},
        {{"apply", "--dry-run", simeth9},
         "korvoctl: apply: policy: interface simeth9 out: interface name not found (code 0x2)"},
        {{"stats", "simeth0", "sideways"},
         "korvoctl: stats takes nothing or IFACE in|out; see korvoctl stats"},
        {{"reset-counters", "simeth0", "up", "web"},
         "korvoctl: reset-counters takes nothing, IFACE in|out or"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunResult r = ctl(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    }
    EXPECT_EQ(host_->stop(), 0) << host_->err_text();
}

}  // namespace

namespace {

// Without a daemon the stream that loads the policy changes the kernel
// itself: its changes are logged with its uid and pid too, one line per
// change, and a stream that loops gets a bounded number of lines.
TEST_F(OperatorTest, WithoutADaemonEachStreamsChangesAreLoggedBounded) {
    start();
    // Connection lines go to the log file.
    auto wait_log = [this](const std::string &text) {
        for (int i = 0; i < 200; i++) {
            if (host_->log_text().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    RunResult r = ctl({"load", "--once", kSamplePolicy});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_log("configuration changed: ")) << host_->log_text();
    r = ctl({"status", "simeth1", "in", "stats", "--once"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_log("configuration changed: 1 command (CBQ_SET_IF_STATUS 1)")) << host_->log_text();
    {
        const std::string log = host_->log_text();
        const std::regex load_line(
            "korvo-host: connection [0-9]+ \\(uid 0, pid [1-9][0-9]*\\): configuration changed: [0-9]+ "
            "commands "
            "\\(CBQ_ENTER_CONFIG 2, CBQ_LEAVE_CONFIG 2, CBQ_CLEAR_HIERARCHY 2, CBQ_SET_IF_STATUS 2, "
            "CBQ_FL_CONFIG_ENTER 1, "
            "CBQ_FL_CONFIG_LEAVE 1, CBQ_ADD_FILTER 3, CBQ_ADD_CLASS 6, CBQ_ADD_CL_FILTER 3\\)\n");
        EXPECT_TRUE(std::regex_search(log, load_line)) << log;
        // Queries change nothing and are not told.
        EXPECT_EQ(count_of(log, "configuration changed: "), 2u) << log;
    }
    // One stream, many changes.
    std::string err;
    auto c = kr::Client::connect(host_->socket_path(), &err);
    ASSERT_TRUE(c) << err;
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(c->ioctl(CBQ_ENTER_CONFIG, kr::ifh_record(3)).ok());
        ASSERT_TRUE(c->ioctl(CBQ_LEAVE_CONFIG, kr::ifh_record(3)).ok());
    }
    c.reset();
    ASSERT_TRUE(wait_log("configuration changed: 30 commands in 15 changes")) << host_->log_text();
    EXPECT_EQ(count_of(host_->log_text(),
                       "configuration changed: 2 commands (CBQ_ENTER_CONFIG 1, CBQ_LEAVE_CONFIG 1)"),
              5u)
        << host_->log_text();
    EXPECT_EQ(host_->stop(), 0) << host_->err_text();
}

}  // namespace
