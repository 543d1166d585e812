// korvoctl against a running korvo-host, run as a user runs them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "client.h"
#include "host_process.h"
#include "scripted_peer.h"

namespace {

using korvo_test::HostProcess;
using korvo_test::run_program;
using korvo_test::RunningProgram;
using korvo_test::RunResult;

// Two links, no traffic.
const char *const kTopology = R"(links:
  - name: simeth0
    rate: 100M
    far_end: {peer: simeth1}
  - name: simeth1
    rate: 100M
    far_end: {peer: simeth0}
)";

// Absolute path under the source tree, so the tests do not depend on the directory they are
// started from. kShownSample further down is the text that show must print for this policy, so the
// two have to change together.
const std::string kSamplePolicy = std::string(KORVO_SOURCE_DIR) + "/examples/policy.yaml";

// Gives each test its own host on kTopology and keeps track of at most one background holder. A
// test that loads a second policy in the background calls release() first: load_background()
// overwrites holder_, and the host refuses a configuration while another control stream owns it.
class KorvoctlTest : public ::testing::Test {
protected:
    // Two tests read the log that the 0x3 trace mask produces: one looks for a status message, the
    // other for the absence of a class-creation message. With the mask cleared the first would
    // fail and the second would pass without proving anything. When the host is not ready the
    // assertion skips the test body, but TearDown still runs, with holder_ at -1.
    void SetUp() override {
        // Traces of categories 1 and 2 (errors, configuration) go to the log.
        host_ = std::make_unique<HostProcess>(KORVO_HOST_BIN, kTopology,
                                              std::vector<std::string>{"--debug", "0x3"});
        ASSERT_TRUE(host_->ready()) << host_->err_text();
    }
    // The order matters: the holder is ended first, then the host is stopped, and only then is its
    // output searched, because the memory totals are part of what the host reports as it ends.
    // Every test of this fixture therefore also checks that its configuration was freed
    // completely.
    void TearDown() override {
        // A failed ASSERT inside release() returns from release() only, so the host is still
        // stopped and checked below.
        release();
        EXPECT_EQ(host_->stop(), 0) << host_->err_text();
        EXPECT_NE(host_->err_text().find("outstanding kernel memory: 0 bytes in 0 blocks, 0 message blocks"),
                  std::string::npos)
            << host_->err_text();
    }
    // Puts the program and the host's run directory in front of the arguments, so a caller starts
    // with the subcommand or with options that precede it, such as --ifhandle. The vector is taken
    // by value because it is changed here.
    RunResult ctl(std::vector<std::string> args) {
        args.insert(args.begin(), {KORVOCTL_BIN, "--rundir", host_->rundir()});
        return run_program(args);
    }
    // korvoctl load --background: the holder's pid from its message.
    pid_t load_background(const std::string &file) {
        RunResult r = ctl({"load", "--background", file});
        EXPECT_EQ(r.status, 0) << r.err;
        size_t at = r.out.find("holding the configuration in process ");
        EXPECT_NE(at, std::string::npos) << r.out;
        // 37 is the length of the searched text including its final space, so the substring starts
        // at the first digit of the pid, and stoi stops at the first character that is no digit.
        // If the message is missing, holder_ becomes -1 and release() has nothing to do.
        holder_ = at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 37));
        return holder_;
    }
    // Ends the background holder (it is not our child: poll for its end
    // through the event it causes).
    void release() {
        // The guard is more than a shortcut: kill() takes 0 as the caller's process group and -1
        // as every process the user may signal, so neither value may reach it.
        if (holder_ <= 0) {
            return;
        }
        std::string err;
        auto w = kr::Client::connect(host_->socket_path(), &err);
        ASSERT_TRUE(w) << err;
        // The subscription has to be in place before the signal is sent. Were the holder killed
        // first, its event could pass before anyone listened, and the read below would wait in
        // vain.
        ASSERT_TRUE(w->ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(CBQ_EV_DAEMON_GONE)).ok());
        ASSERT_EQ(kill(holder_, SIGTERM), 0);
        // Cleared as soon as the signal is out, so that a second call, such as the one from
        // TearDown, does not signal a pid that may by then belong to another process.
        holder_ = -1;
        // Waiting for the event, not just for the signal to be sent, means the host itself has
        // noticed that the holder is gone. A test can then load the next policy without being
        // refused because of the old owner.
        auto ev = w->read_event(10000);
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->code, uint32_t{CBQ_EV_DAEMON_GONE});
    }

    std::unique_ptr<HostProcess> host_;
    // Pid of the process started by load_background(), or -1 while there is none to end.
    pid_t holder_ = -1;
};

// What show prints for kSamplePolicy, compared byte for byte, so indentation, key order and the
// order of the directions all count. Two tests use it, one on idle links and one with traffic
// running. The child classes of the outbound tree add up to the root's rate: 3M + 4M + 2M + 1M =
// 10M.
const char *const kShownSample = R"(filters:
  - name: web
    items:
      - {port: {remote: 80, proto: tcp}}
      - {port: {remote: 443, proto: tcp}}
  - name: voice
    items:
      - {port: {remote: 5004, proto: udp}}
  - name: bulk
    items:
      - {port: {remote: 20, proto: tcp}}
      - {port: {remote: 21, proto: tcp}}
interfaces:
  - name: simeth0
    direction: in
    status: stats
    scheduler: wrr
    classes:
      - name: root
        rate: 100M
  - name: simeth0
    direction: out
    status: shape
    scheduler: wrr
    classes:
      - name: root
        rate: 10M
      - name: voice
        parent: root
        rate: 3M
        tos_mark: {mask: 0xfc, mark: 0xb8}
        filters: [voice]
      - name: web
        parent: root
        rate: 4M
        max: 7M
        priority: 1
        flow_reports: true
        filters: [web]
      - name: bulk
        parent: root
        rate: 2M
        max: 5M
        priority: 2
        filters: [bulk]
      - name: other
        parent: root
        rate: 1M
        priority: 3
        default: true
)";

// load, then show: the filters with their items, the class trees, statuses
// and bindings come back; what no query answers (the scheduler) is named on
// standard error.  The shown policy loads again and shows the same.
TEST_F(KorvoctlTest, LoadThenShowRoundTripsTheSamplePolicy) {
    load_background(kSamplePolicy);
    RunResult shown = ctl({"show"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, kShownSample);
    // The message is compared whole, so a further item that show could not report would fail the
    // test here. It does not change the exit status, which stays 0.
    EXPECT_EQ(shown.err,
              "korvoctl: show: not shown: the scheduler (wrr or prr) of a direction: no query reports it; "
              "shown as wrr\n");

    // The first holder must be gone before the shown text is loaded, otherwise the second load
    // would meet a configuration that is already owned.
    release();
    std::string again = host_->dir().write("shown.yaml", shown.out);
    load_background(again);
    RunResult twice = ctl({"show"});
    EXPECT_EQ(twice.out, shown.out);
}

// Filter items of every kind the queries describe come back in the order
// they were given, filters oldest first, unbound ones too; an item the
// query gives by its handle only (a URL item, or a port item matching any
// packet) is left out and named in a comment and on standard error.  The
// shown policy loads again and shows the same.
TEST_F(KorvoctlTest, FilterItemsRoundTrip) {
    // The forms are picked so that several come back written differently: a /24 prefix returns as
    // a mask, the TOS match 0x3c under mask 0xf0 returns as 0x30, and a TOS item without a match
    // returns with 0x00. The filters svc and spare are bound to no class, and class a lists urls
    // before hosts although hosts is defined first.
    const std::string policy = R"(filters:
  - name: hosts
    items:
      - address: {local: 10.0.0.1}
      - address: {remote: 192.168.1.7}
      - subnet: {local: 10.1.2.0/24}
      - subnet: {remote: 172.16.0.0, mask: 255.240.0.0}
      - address: {remote: 0.0.0.0}
  - name: svc
    items:
      - port: {local: 8080, remote: 53, proto: udp}
      - port: {proto: 47}
      - tos: {mask: 0xf0, match: 0x3c}
      - tos: {mask: 0x01}
  - name: urls
    items:
      - url: {host: [example.com, exact]}
      - port: {remote: 80, proto: tcp}
      - port: {}
  - name: spare
interfaces:
  - name: simeth1
    direction: out
    status: shape
    classes:
      - {name: root, rate: 10M}
      - {name: a, parent: root, rate: 1M, filters: [urls, hosts]}
)";
    // The handles 1 and 3 in the note are the positions of the left-out items within urls: the URL
    // item came first and the empty port item third, with the shown port item between them. The
    // class keeps its filters in the order the policy gave, [urls, hosts], and a scheduler line
    // appears although the policy has none.
    const char *const want = R"(filters:
  - name: hosts
    items:
      - {address: {local: 10.0.0.1}}
      - {address: {remote: 192.168.1.7}}
      - {subnet: {local: 10.1.2.0, mask: 255.255.255.0}}
      - {subnet: {remote: 172.16.0.0, mask: 255.240.0.0}}
      - {address: {remote: 0.0.0.0}}
  - name: svc
    items:
      - {port: {local: 8080, remote: 53, proto: udp}}
      - {port: {proto: 47}}
      - {tos: {mask: 0xf0, match: 0x30}}
      - {tos: {mask: 0x01, match: 0x00}}
  - name: urls  # items known by their handle only (ithandle 1, 3): URL items, whose tokens the kernel does not return, or items that match every packet
    items:
      - {port: {remote: 80, proto: tcp}}
  - name: spare
interfaces:
  - name: simeth1
    direction: out
    status: shape
    scheduler: wrr
    classes:
      - name: root
        rate: 10M
      - name: a
        parent: root
        rate: 1M
        filters: [urls, hosts]
)";
    load_background(host_->dir().write("filters.yaml", policy));
    RunResult shown = ctl({"show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, want);
    // Leaving items out is reported but is not a failure: the status checked above is still 0.
    // Only the start of the message is matched here.
    EXPECT_NE(shown.err.find("korvoctl: show: not shown: filter urls: items known by their handle only "
                             "(ithandle 1, 3): URL items"),
              std::string::npos)
        << shown.err;

    release();
    load_background(host_->dir().write("shown.yaml", shown.out));
    RunResult twice = ctl({"show"});
    EXPECT_EQ(twice.status, 0);
    // The items that were left out are gone now, and the note with them.
    std::string again = want;
    const size_t note = again.find("  # items known");
    // Erases from the two spaces before the # up to, but not including, the line break, so "-
    // name: urls" keeps its own line and the rest of the expected text stays as it was.
    again.erase(note, again.find('\n', note) - note);
    EXPECT_EQ(twice.out, again);
    EXPECT_EQ(twice.err.find("filter urls"), std::string::npos) << twice.err;
}

// The class queue keys reach the kernel and come back from it: show
// writes what each class's queue is, and loads again to the same.
TEST_F(KorvoctlTest, ClassQueuesRoundTrip) {
    // Each class sets a different part of the queue keys: a gives a discipline with a packet
    // limit, b gives codel with its three settings, and c gives a byte limit alone. The expected
    // text holds just the keys given here, so show must not write out values that were left at
    // their defaults.
    const char *const policy = R"(interfaces:
  - name: simeth1
    direction: out
    status: shape
    classes:
      - {name: root, rate: 10M}
      - {name: a, parent: root, rate: 5M, queue: fq_codel, queue_limit: {packets: 1000}}
      - {name: b, parent: root, rate: 2M, queue: codel, codel_target: 2.5, codel_interval: 50, ecn: false}
      - {name: c, parent: root, rate: 1M, queue_limit: {bytes: 2097152}}
)";
    const char *const want = R"(interfaces:
  - name: simeth1
    direction: out
    status: shape
    scheduler: wrr
    classes:
      - name: root
        rate: 10M
      - name: a
        parent: root
        rate: 5M
        queue: fq_codel
        queue_limit: {packets: 1000}
      - name: b
        parent: root
        rate: 2M
        queue: codel
        codel_target: 2.5
        codel_interval: 50
        ecn: false
      - name: c
        parent: root
        rate: 1M
        queue_limit: {bytes: 2097152}
)";
    load_background(host_->dir().write("queues.yaml", policy));
    RunResult shown = ctl({"show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, want);

    release();
    load_background(host_->dir().write("shown.yaml", shown.out));
    // The load above comes from show's own output, so equal text here means that nothing was lost
    // or added on the way out and back.
    EXPECT_EQ(ctl({"show"}).out, want);

    // apply would change a queue in place: the class is modified, not rebuilt.
    std::string changed = want;
    // 12 is the length of "queue: codel". The search cannot stop at class a, whose line reads
    // "queue: fq_codel" and so does not contain that text; the first match is class b.
    changed.replace(changed.find("queue: codel"), 12, "queue: fq_codel");
    const std::string file = host_->dir().write("changed.yaml", changed);
    // The background holder still runs, and --dry-run prints the planned change on standard
    // output. Target and interval are the same on both sides of the arrow because only the queue
    // line was edited; the 65536-byte limit is listed although the policy sets none for b.
    RunResult r = ctl({"apply", "--dry-run", file});
    EXPECT_NE(
        r.out.find("modify class b (queue codel target 2.5ms interval 50ms, limit 65536 bytes -> fq_codel "
                   "target 2.5ms interval 50ms, limit 65536 bytes)"),
        std::string::npos)
        << r.out << r.err;
}

// A policy that the checks refuse stops the load before anything is sent,
// with the entry named; nothing of it is applied.
TEST_F(KorvoctlTest, AFailingPolicyNamesTheObjectAndSendsNothing) {
    // One refused policy: the name labels a failure, bad_class is inserted as a whole YAML line,
    // and message is what follows the file name in the error.
    struct Case {
        const char *name;
        const char *bad_class;  // YAML of the third class
        const char *message;
    };
    const Case cases[] = {
        {"unknown parent", "      - {name: c, parent: nosuch, rate: 1M}\n",
         "7:27: interfaces[0].classes[2] (c): parent nosuch is not a class of this direction"},
        {"priority 8", "      - {name: p8, parent: root, rate: 1M, priority: 8}\n",
         "7:54: interfaces[0].classes[2] (p8): priority 8 is not in 0..7"},
        {"21-character name", "      - {name: abcdefghijklmnopqrstu, parent: root, rate: 1M}\n",
         "7:9: interfaces[0].classes[2] (abcdefghijklmnopqrstu): the name is longer than 20 characters"},
        {"a rate beyond the kernel's 32 bits", "      - {name: big, parent: root, rate: 1M, max: 5gbit}\n",
         "7:50: interfaces[0].classes[2] (big): max 5G is above 4294967295 bit/s (4.29 Gbit/s), the most a "
         "class can have"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Valid classes stand on both sides of the bad one. A load that sent entries as it read
        // them would already have created root and b by the time it reached the error.
        std::string policy =
            std::string("interfaces:\n  - name: simeth0\n    direction: out\n    classes:\n") +
            "      - {name: root, rate: 10M}\n      - {name: b, parent: root, rate: 2M}\n" + k.bad_class +
            "      - {name: after, parent: root, rate: 1M}\n";
        std::string file = host_->dir().write("bad.yaml", policy);
        RunResult r = ctl({"load", "--once", file});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The error first; the classes without filters are warned of too.
        const std::string first = r.err.substr(0, r.err.find('\n') + 1);
        EXPECT_EQ(first, "korvoctl: " + file + ":" + k.message + "\n");
        std::istringstream rest(r.err.substr(first.size()));
        // Every line after the first must be a warning; a second error line, even a correct one,
        // would fail here.
        for (std::string line; std::getline(rest, line);) {
            EXPECT_NE(line.find(": warning: "), std::string::npos)
                << "one error, the rest warnings: " << r.err;
        }
        // One host serves all the cases and its log keeps growing, so a root class created by an
        // earlier case would be found here as well. Root is the class to look for because it is
        // valid and comes first.
        std::string log = host_->log_text();
        EXPECT_EQ(log.find("cbq_add_class : class root created."), std::string::npos);
    }
}

// A pairing needs the LAN-side stream's handles and a LAN-side stream of
// that name; without them korvoctl says which and configures nothing.
TEST_F(KorvoctlTest, APairingWithoutItsLanSideIsRefused) {
    // The two runs fail at different stages. In the first, korvoctl finds no handle for the
    // LAN-side stream and stops by itself; in the second the handles are supplied, so the request
    // goes through and it is the pairing that is refused, with code 0x19.
    const std::string pairing = "lan:\n  - {router_side: simeth0, lan_side: simeth1}\n";
    const std::string file = host_->dir().write("lan.yaml", pairing);
    RunResult r = ctl({"load", "--once", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "korvoctl: " + file +
                  ": lan simeth0/simeth1: LAN-side stream simeth1 lan_in: no interface handle known (the "
                  "host's ifhandles file lists it as 'simeth1 lan_in N'; or give --ifhandle "
                  "simeth1_lan_in=N)\n");
    // Handles given, but simeth1 is no LAN-side stream here.
    r = ctl({"--ifhandle", "simeth1_lan_in=2", "--ifhandle", "simeth1_lan_out=3", "load", "--once", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("korvoctl: " + file + ": lan simeth0/simeth1, simeth1 lan_in: pairing: ", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("(code 0x19)"), std::string::npos) << r.err;
}

// Goes through three outcomes in turn: a change that works, an interface that does not exist, and
// a configuration owned by another client. The first two runs use --once, which gives the
// configuration up as korvoctl exits; without that the load that follows them would be refused.
TEST_F(KorvoctlTest, StatusSetsOneDirection) {
    RunResult r = ctl({"status", "simeth1", "in", "stats", "--once"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "korvoctl: simeth1 in status stats; released again as korvoctl exits (--once)\n");
    EXPECT_NE(host_->log_text().find("cbq_set_if_status : interface simeth1 status set to 1"),
              std::string::npos);

    r = ctl({"status", "simeth7", "out", "off", "--once"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("korvoctl: interface simeth7 out: interface name not found (code 0x2)", 0), 0u)
        << r.err;

    // While another client holds the configuration.
    load_background(kSamplePolicy);
    r = ctl({"status", "simeth0", "out", "off", "--once"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err.rfind("korvoctl: interface simeth0 out: setting status off: another control stream owns the "
                    "configuration (code 0x10)\nkorvoctl: status: another control stream holds the "
                    "configuration",
                    0),
        0u)
        << r.err;
    // For a status command the refusal must not bring up korvoctl apply.
    EXPECT_EQ(r.err.find("korvoctl apply"), std::string::npos) << r.err;
}

// korvoctl events prints one line per event as it comes, from its
// subscription on, and ends with status 0 on SIGTERM or SIGINT.
TEST_F(KorvoctlTest, EventsPrintsEachEventUntilInterrupted) {
    RunningProgram ev({KORVOCTL_BIN, "--rundir", host_->rundir(), "events", "--mask", "config,daemon"});
    // The load may start only after this line has appeared. Events sent before the subscription
    // would not reach the subscriber, and the exact list checked below would be short. The two
    // names given to --mask cover three event codes, hence 0x7.
    ASSERT_TRUE(ev.wait_for_err("korvoctl: events: listening for event mask 0x7\n"));
    RunResult r = ctl({"load", "--once", kSamplePolicy});
    ASSERT_EQ(r.status, 0) << r.err;
    // daemon-gone is the last event of a --once load, so once it has been printed the output is
    // complete and the program can be interrupted.
    EXPECT_TRUE(ev.wait_for_out("daemon-gone\n"));
    r = ev.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "config-enter simeth0_out\nconfig-enter simeth0_in\nconfig-leave simeth0_out\n"
              "config-leave simeth0_in\ndaemon-gone\n");
    EXPECT_EQ(r.err, "korvoctl: events: listening for event mask 0x7\n");

    // JSON, one object per line; SIGINT.
    RunningProgram js({KORVOCTL_BIN, "--rundir", host_->rundir(), "events", "--json", "--mask=1"});
    ASSERT_TRUE(js.wait_for_err("listening for event mask 0x1\n"));
    r = ctl({"status", "simeth1", "out", "stats", "--once"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = ctl({"load", "--once", kSamplePolicy});
    ASSERT_EQ(r.status, 0) << r.err;
    // Inbound is entered after outbound, so this text belongs to the second and last line
    // expected.
    EXPECT_TRUE(js.wait_for_out("\"interface\":\"simeth0_in\""));
    r = js.stop(SIGINT);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        // Cuts each line before its timestamp, which differs on every run. The closing brace goes
        // with it, which is why the expected strings end without one.
        lines.push_back(l.substr(0, l.find(",\"now_ns\":")));
    }
    // korvoctl status enters no config mode; the load enters both
    // directions.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"event":"config-enter","code":1,"interface":"simeth0_out","lost":0)",
                         R"({"event":"config-enter","code":1,"interface":"simeth0_in","lost":0)",
                     }));
}

// The class is looked up by name in the direction; a name that is not
// there is reported with the kernel's answer.
TEST_F(KorvoctlTest, FlowsNamesAClassThatIsNotThere) {
    // The outbound direction exists, so the first run gets as far as the class lookup; the message
    // shows the handle 0x3 that the direction was resolved to. The second run names an unknown
    // interface and fails one step earlier, with code 0x2, before the class matters.
    load_background(kSamplePolicy);
    RunResult r = ctl({"flows", "simeth0", "out", "nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "korvoctl: flows: interface simeth0 out, class nosuch: class name not found (code 0x11): ifhandle "
        "0x3, class nosuch\n");
    r = ctl({"flows", "simeth7", "in", "web"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("korvoctl: flows: interface simeth7 in: interface name not found (code 0x2)", 0),
              0u)
        << r.err;
}

// Returns the text, not the path, since HostProcess is handed the topology itself. If the file
// cannot be opened the result is an empty string, with no failure reported here.
std::string sample_topology() {
    std::ifstream in(std::string(KORVO_SOURCE_DIR) + "/examples/topology.yaml");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits at any run of blanks, so the tests do not depend on column widths. A cell that contains a
// blank turns into several words: an age such as "2h03m ago" counts as two, which shifts the index
// of everything after it.
std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string x; in >> x;) {
        w.push_back(x);
    }
    return w;
}

// The sample traffic through the sample policy: the web class's flow is
// listed with the sample topology's 5-tuple (local is the source on the
// outbound direction), in the table and in JSON.
TEST(KorvoctlSamples, FlowsListTheWebClassOfTheSampleTraffic) {
    HostProcess host(KORVO_HOST_BIN, sample_topology(), {"--workers", "2"});
    ASSERT_TRUE(host.ready()) << host.err_text();
    RunResult r =
        run_program({KORVOCTL_BIN, "--rundir", host.rundir(), "load", "--background", kSamplePolicy});
    ASSERT_EQ(r.status, 0) << r.err;
    // The flow appears with the first web packet after the load and counts
    // its packets as they leave.
    std::vector<std::string> row;
    // The table is fetched again and again until the flow turns up, for ten seconds at most. The
    // steady clock keeps that limit right even if the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (row.empty() && std::chrono::steady_clock::now() < deadline) {
        r = run_program({KORVOCTL_BIN, "--rundir", host.rundir(), "flows", "simeth0", "out", "web"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream in(r.out);
        std::string line;
        // The heading is required on every round, including the early ones where no flow is listed
        // yet.
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(words_of(line), (std::vector<std::string>{"LOCAL", "REMOTE", "PROTO", "TOS", "PACKETS",
                                                            "BYTES", "FIRST", "LAST", "URL"}));
        while (std::getline(in, line)) {
            std::vector<std::string> w = words_of(line);
            // Word 4 is the PACKETS column. A flow may be listed before its first packet has left,
            // so a row that still counts 0 is passed over and the next query is awaited.
            if (w.size() >= 5 && w[0] == "10.0.0.1:40000" && w[1] == "10.0.1.10:80" && w[2] == "tcp" &&
                w[4] != "0") {
                row = w;
            }
        }
    }
    ASSERT_FALSE(row.empty()) << r.out;
    EXPECT_EQ(row.back(), "-");  // no URL: the source sends no HTTP request
    // Words 6 and 7 together are the FIRST column, a time followed by "ago"; a dash in word 6
    // would mean that no time is known. LAST follows as words 8 and 9, and the URL is the last
    // word.
    EXPECT_NE(row[6], "-");
    EXPECT_EQ(row[7], "ago");

    // A separate query made later than the table, so the counters may have moved on. Only the
    // heading fields and the flow's addresses, ports and protocol are compared.
    r = run_program({KORVOCTL_BIN, "--rundir", host.rundir(), "flows", "simeth0", "out", "web", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(R"({"interface":"simeth0","direction":"out","class":"web","now_ns":)", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find(R"({"local_addr":"10.0.0.1","local_port":40000,"remote_addr":"10.0.1.10",)"
                         R"("remote_port":80,"proto":6,)"),
              std::string::npos)
        << r.out;
    // The test does not end the background holder first, so the host must come down cleanly and
    // free the policy even when stopped in this state.
    EXPECT_EQ(host.stop(), 0) << host.err_text();
    EXPECT_NE(host.err_text().find("outstanding kernel memory: 0 bytes in 0 blocks, 0 message blocks"),
              std::string::npos)
        << host.err_text();
}

// A subscriber sees the new-flow event of the web class (the one with
// flow_reports) when the loaded policy first classifies its traffic.
TEST(KorvoctlSamples, EventsShowTheNewFlowOfTheWebClass) {
    HostProcess host(KORVO_HOST_BIN, sample_topology(), {"--workers", "2"});
    ASSERT_TRUE(host.ready()) << host.err_text();
    // The subscriber is started before the policy is loaded, because the event comes once, when
    // the flow is first classified, and a later subscriber would miss it.
    RunningProgram ev({KORVOCTL_BIN, "--rundir", host.rundir(), "events", "--json", "--mask", "newflow"});
    ASSERT_TRUE(ev.wait_for_err("listening for event mask 0x20\n"));
    RunResult r =
        run_program({KORVOCTL_BIN, "--rundir", host.rundir(), "load", "--background", kSamplePolicy});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ev.wait_for_out(R"("local_addr":"10.0.0.1","local_port":40000,"remote_addr":"10.0.1.10",)"
                                R"("remote_port":80,)"));
    r = ev.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    const size_t at = r.out.find(R"("local_port":40000,)");
    ASSERT_NE(at, std::string::npos) << r.out;
    // Cuts out the whole line around the match. With line breaks at 100 and 300 and the match
    // between them, this is substr(101, 199). On the first line rfind returns npos; adding 1 wraps
    // to 0 and the length works out as the position of the next line break, so that case needs no
    // branch.
    const std::string line =
        r.out.substr(r.out.rfind('\n', at) + 1, r.out.find('\n', at) - r.out.rfind('\n', at) - 1);
    EXPECT_EQ(
        line.rfind(R"({"event":"new-flow","code":32,"interface":"simeth0","entry":1,"entries":1,"proto":6,)",
                   0),
        0u)
        << line;
    // The traffic is seen on the outbound side only, so the inbound half is null.
    EXPECT_NE(line.find(R"("in":null,"out":{"class":"web",)"), std::string::npos) << line;
    EXPECT_EQ(host.stop(), 0) << host.err_text();
}

// ------------------------------------------- against a scripted peer
// Replies laid out by hand, for what the kernel's answers do not show on
// their own: several pages, URL texts, events with their text blocks.

using korvo_test::ScriptedPeer;

// Uses the monotonic clock because korvoctl shows times as ages: the timestamps made up here must
// be on the clock it compares them with, and that clock is common to all processes on the machine.
int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

constexpr int64_t kMinute = 60'000'000'000;

cbq_cl_flow_entry flow_entry(uint16_t lport, uint8_t proto, uint8_t tos, uint32_t npackets, uint32_t nbytes,
                             int64_t now) {
    cbq_cl_flow_entry e{};
    e.ifname = kr::make_name("simeth0_out");
    e.clname = kr::make_name("web");
    e.laddr = htonl(0x0a000001);
    e.raddr = htonl(0x0a00010a);
    e.proto = proto;
    e.lport = htons(lport);
    e.rport = htons(80);
    e.tos = tos;
    e.npackets = npackets;
    e.nbytes = nbytes;
    // Ages in hours and minutes: what the table shows does not move while
    // the test runs.
    e.first_time = now - 123 * kMinute - 20'000'000'000;
    // The extra 20 seconds put the age a third of the way into its minute: 123 minutes and 20
    // seconds prints as 2h03m, 60 minutes and 20 seconds as 1h00m, and about 40 seconds can pass
    // before either text changes.
    e.last_time = now - 60 * kMinute - 20'000'000'000;
    return e;
}

// korvoctl flows reads every page (the second one starts with the item
// whose URL did not fit the first) into one table.
TEST(KorvoctlScripted, FlowsReadsEveryPageIntoOneTable) {
    const std::string url = "http://10.0.1.10/index.html";
    // Plays the kernel's part for the three queries that flows makes. Every answer starts as
    // success with a copy of the request as its data, and each branch overwrites just the fields
    // that matter. The writes rely on the request buffer being large enough for a page.
    ScriptedPeer peer([&](int cmd, const std::vector<uint8_t> &req) {
        ScriptedPeer::Answer a{0, req, {}};
        const int64_t now = monotonic_ns();
        if (cmd == CBQ_GET_IFACE) {
            cbq_wire_put<uint32_t>(a.data.data(), 3);
        } else if (cmd == CBQ_GET_CLASS) {
            const auto q = cbq_wire_get<cbq_get_class_req>(req.data());
            EXPECT_EQ(q.ifhandle, 3u);
            EXPECT_EQ(q.clhandle, 0u);
            EXPECT_EQ(kr::name_text(q.clname), "web");
            // The request came with class handle 0 and a name, so this fills in the handle. The
            // made-up values 3 and 7 must then both return in the flow query, which is how the
            // test sees that korvoctl passes on what it looked up.
            cbq_wire_put<uint32_t>(a.data.data() + offsetof(cbq_get_class_req, clhandle), 7);
        } else if (cmd == CBQ_GET_CL_FLOW_STATS) {
            auto h = cbq_wire_get<cbq_cl_flow_stats_req>(req.data());
            EXPECT_EQ(h.ifhandle, 3u);
            EXPECT_EQ(h.clhandle, 7u);
            // A zero flow handle asks for the first page. The answer carries non-zero handles,
            // which tell korvoctl that there is more to fetch, while the second page sets both to
            // zero to end the reading.
            if (h.flhandle == 0) {
                h.count = 1;
                h.flhandle = 4;
                h.ithandle = 2;
                // The entries start at byte 24, behind the request header that the answer keeps in
                // front.
                cbq_wire_put(a.data.data() + 24, flow_entry(40000, 6, 0, 1234, 1851000, now));
            } else {
                h.count = 2;
                h.flhandle = h.ithandle = 0;
                cbq_cl_flow_entry b = flow_entry(40000, 6, 0x28, 3, 900, now);
                b.url_len = static_cast<uint32_t>(url.size());
                cbq_wire_put(a.data.data() + 24, b);
                // The text goes directly behind its entry, which runs from byte 24 to 136, and is
                // copied with its terminating zero although url_len does not count it.
                std::memcpy(a.data.data() + 136, url.c_str(), url.size() + 1);
                // The next entry starts at the following multiple of 8. The URL has 27 characters,
                // so 136 + 27 + 1 = 164, and rounding up gives 168.
                cbq_wire_put(a.data.data() + (136 + url.size() + 1 + 7) / 8 * 8,
                             flow_entry(5004, 17, 0xb8, 70, 14000, now));
            }
            // h is a local copy of the request header, so the new count and handles reach korvoctl
            // only through this write.
            cbq_wire_put(a.data.data(), h);
        } else {
            // Makes any further query visible as a test failure, and still answers it with an
            // error so that korvoctl is not left waiting.
            ADD_FAILURE() << "unexpected command " << kr::cbq_command_name(cmd);
            a.error = CBQ_E_INVAL;
        }
        return a;
    });
    RunResult r = run_program(
        {KORVOCTL_BIN, "--rundir", peer.dir(), "--socket", peer.path(), "flows", "simeth0", "out", "web"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Columns are as wide as their widest cell, with numbers and ages aligned to the right. The
    // flow from port 40000 takes two rows because its two records, one from each page, differ in
    // TOS; they must not be merged.
    EXPECT_EQ(r.out,
              "LOCAL           REMOTE        PROTO  TOS   PACKETS    BYTES      FIRST       LAST  URL\n"
              "10.0.0.1:40000  10.0.1.10:80  tcp    0x00     1234  1851000  2h03m ago  1h00m ago  -\n"
              "10.0.0.1:40000  10.0.1.10:80  tcp    0x28        3      900  2h03m ago  1h00m ago  "
              "http://10.0.1.10/index.html\n"
              "10.0.0.1:5004   10.0.1.10:80  udp    0xb8       70    14000  2h03m ago  1h00m ago  -\n");
}

TEST(KorvoctlScripted, FlowsAsJson) {
    ScriptedPeer peer([&](int cmd, const std::vector<uint8_t> &req) {
        ScriptedPeer::Answer a{0, req, {}};
        // Only the flow query gets a real answer. The interface handle comes from the command
        // line, and any other request is echoed as a success. The flow handle is left as korvoctl
        // sent it, zero for a first page, so the reading ends after this one.
        if (cmd == CBQ_GET_CL_FLOW_STATS) {
            auto h = cbq_wire_get<cbq_cl_flow_stats_req>(req.data());
            h.count = 1;
            cbq_cl_flow_entry e = flow_entry(40000, 6, 0, 1234, 1851000, 0);
            // JSON gives the times as plain nanoseconds rather than ages, so fixed values replace
            // the ones derived from the zero passed as now, and can be compared exactly below.
            e.first_time = 5'000'000'000;
            e.last_time = 6'000'000'000;
            cbq_wire_put(a.data.data() + 24, e);
            cbq_wire_put(a.data.data(), h);
        }
        return a;
    });
    RunResult r = run_program({KORVOCTL_BIN, "--rundir", peer.dir(), "--socket", peer.path(), "--ifhandle",
                               "simeth0_out=3", "flows", "simeth0", "out", "web", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string head = R"({"interface":"simeth0","direction":"out","class":"web","now_ns":)";
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    const size_t flows = r.out.find(R"(,"flows":[)");
    ASSERT_NE(flows, std::string::npos) << r.out;
    // now_ns is the one field that changes from run to run. It lies between the fixed head and the
    // flows list, so it is cut out and only has to be positive, while the rest is compared in
    // full.
    EXPECT_GT(std::stoll(r.out.substr(head.size(), flows - head.size())), 0);
    EXPECT_EQ(r.out.substr(flows),
              R"(,"flows":[{"local_addr":"10.0.0.1","local_port":40000,"remote_addr":"10.0.1.10",)"
              R"("remote_port":80,"proto":6,"tos":0,"packets":1234,"bytes":1851000,"first_ns":5000000000,)"
              R"("last_ns":6000000000,"url":null,"url_len":0,"url_truncated":false}]})"
              "\n");
}

// korvoctl events asks for a read buffer and the mask, then prints each
// entry of a flow-statistics event with the URL text behind it; the lost
// count rides on the event that reports it.  When the host goes away it
// says so and ends with 1.
TEST(KorvoctlScripted, EventsPrintFlowStatisticsWithTheirUrls) {
    const int64_t now = monotonic_ns();
    cbq_event_flows ev{};
    ev.hdr.code = CBQ_EV_FLOW_STATS;
    ev.hdr.lost = 5;
    ev.hdr.name = kr::make_name("simeth0");
    ev.count = 2;
    const char *const urls[] = {"http://10.0.1.10/a", "http://10.0.1.10/index.html"};
    // The message is the fixed event structure followed by the URL texts, each with its
    // terminating zero. Room for the structure is reserved first and the texts are appended behind
    // it: 19 and 28 bytes here.
    std::vector<uint8_t> msg(sizeof ev);
    for (uint32_t k = 0; k < 2; ++k) {
        // Refers into ev, not into msg, so the reference stays valid when msg grows further down.
        cbq_flow_entry &e = ev.entry[k];
        e.laddr = htonl(0x0a000001);
        e.raddr = htonl(0x0a00010a);
        e.proto = 6;
        e.lport = htons(static_cast<uint16_t>(40000 + k));
        e.rport = htons(80);
        e.out_clname = kr::make_name("web");
        e.out_npackets = 10 + k;
        e.out_nbytes = 15000 + k;
        e.out_first_time = now - 123 * kMinute - 20'000'000'000;
        e.out_last_time = now - 60 * kMinute - 20'000'000'000;
        e.url_len = static_cast<uint32_t>(std::strlen(urls[k]));
        msg.insert(msg.end(), urls[k], urls[k] + e.url_len + 1);
    }
    // Copied in last, once the loop has filled both entries; an earlier copy would send them
    // empty.
    std::memcpy(msg.data(), &ev, sizeof ev);
    // Holds two numbers per request, the command and the first word of its data. It is declared
    // before the peer, so it outlives the handler that writes to it, and mu guards it because the
    // test reads it too.
    std::vector<uint32_t> asked;
    std::mutex mu;
    auto peer = std::make_unique<ScriptedPeer>([&](int cmd, const std::vector<uint8_t> &req) {
        ScriptedPeer::Answer a{0, req, {}};
        std::lock_guard<std::mutex> g(mu);
        asked.push_back(static_cast<uint32_t>(cmd));
        asked.push_back(cbq_wire_get<uint32_t>(req.data()));
        if (cmd == CBQ_SET_EVENT_MASK) {
            // The event is attached to the answer of the mask request, so it cannot arrive before
            // korvoctl has subscribed.
            a.then_events = {msg};
        }
        return a;
    });
    RunningProgram p(
        {KORVOCTL_BIN, "--rundir", peer->dir(), "--socket", peer->path(), "events", "--mask", "flowstats"});
    // This is the end of the second entry's line, so the whole event has been printed before the
    // peer is taken away.
    EXPECT_TRUE(p.wait_for_out("index.html lost 5\n"));
    // Destroying the peer closes the connection. The status expected below is 1, whereas a run
    // ended by SIGTERM gives 0, so the result tells the two endings apart.
    peer.reset();
    RunResult r = p.stop(SIGTERM);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.out,
        "flow-stats simeth0 entry 1/2 proto tcp local 10.0.0.1:40000 remote 10.0.1.10:80 out web tos 0x00 "
        "packets 10 bytes 15000 first 2h03m ago last 1h00m ago url http://10.0.1.10/a lost 5\n"
        "flow-stats simeth0 entry 2/2 proto tcp local 10.0.0.1:40001 remote 10.0.1.10:80 out web tos 0x00 "
        "packets 11 bytes 15001 first 2h03m ago last 1h00m ago url http://10.0.1.10/index.html lost 5\n");
    EXPECT_EQ(r.err,
              "korvoctl: events: listening for event mask 0x40\n"
              "korvoctl: events: the host closed the connection\n");
    std::lock_guard<std::mutex> g(mu);
    // The order is checked as well: first the read buffer of 1U << 20, that is 1048576 bytes, then
    // the mask 0x40 for flow statistics.
    EXPECT_EQ(asked, (std::vector<uint32_t>{CBQ_SET_BUF_SIZE, 1U << 20, CBQ_SET_EVENT_MASK, 0x40}));
}

// The sample topology (greedy and constant-rate sources running) and the
// sample policy together, on two workers: configuration and queries are
// answered while traffic flows, and the host still stops with nothing left.
TEST(KorvoctlSamples, ThePolicyLoadsWhileTrafficRuns) {
    HostProcess host(KORVO_HOST_BIN, sample_topology(), {"--workers", "2"});
    ASSERT_TRUE(host.ready()) << host.err_text();
    RunResult r =
        run_program({KORVOCTL_BIN, "--rundir", host.rundir(), "load", "--background", kSamplePolicy});
    EXPECT_EQ(r.status, 0) << r.err;
    RunResult shown = run_program({KORVOCTL_BIN, "--rundir", host.rundir(), "show"});
    // The text expected here is the one expected on idle links: running traffic must not alter
    // what show reports.
    EXPECT_EQ(shown.out, kShownSample) << shown.err;
    EXPECT_EQ(host.stop(), 0) << host.err_text();
    EXPECT_NE(host.err_text().find("korvo-host: simeth2: sources handed down"), std::string::npos);
    EXPECT_NE(host.err_text().find("outstanding kernel memory: 0 bytes in 0 blocks, 0 message blocks"),
              std::string::npos)
        << host.err_text();
}

// The LAN-mode samples: the host plumbs the router link and the LAN link
// for korvo's forwarding, korvoctl pairs them and shapes both directions,
// and the forwarded traffic flows both ways (the classes count it) while
// this host receives its own.
TEST(KorvoctlSamples, TheLanSampleForwardsAndShapesBothWays) {
    // The topology is read in a block of its own, so the file is closed before the host starts.
    std::string topo;
    {
        std::ifstream in(std::string(KORVO_SOURCE_DIR) + "/examples/lan-topology.yaml");
        std::stringstream ss;
        ss << in.rdbuf();
        topo = ss.str();
    }
    HostProcess host(KORVO_HOST_BIN, topo);
    ASSERT_TRUE(host.ready()) << host.err_text();
    EXPECT_NE(host.err_text().find("korvo-host: interface simeth1 lan_in 2\n"), std::string::npos)
        << host.err_text();
    RunResult r = run_program({KORVOCTL_BIN, "--rundir", host.rundir(), "load", "--background",
                               std::string(KORVO_SOURCE_DIR) + "/examples/lan-policy.yaml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 filters, 1 LAN-mode pairing; holding"), std::string::npos) << r.out;
    // Waits for the line instead of searching once, since the host's output may arrive after
    // korvoctl has returned. This log writes the address without leading zeros; show prints the
    // same one as 02:00:00:00:01:01.
    EXPECT_TRUE(host.wait_for("korvo : Router mac_addr for interface simeth0 set to 2:0:0:0:1:1"))
        << host.err_text();

    RunResult shown = run_program({KORVOCTL_BIN, "--rundir", host.rundir(), "show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // The three keys that cannot be read back are named in a comment on the first line of the
    // pairing, so the text remains valid YAML.
    EXPECT_NE(
        shown.out.find("lan:\n  - router_side: simeth0  # our_mac, local_address and local_netmask are not "
                       "reported by the kernel\n    lan_side: simeth1\n    iptrans_mode: promisc\n    "
                       "nonip_mode: direct\n    mcast_mode: pass\n    router_addresses: [10.1.0.1]\n    "
                       "router_mac: 02:00:00:00:01:01\n"),
        std::string::npos)
        << shown.out;

    // Both directions of simeth0 forward: their root classes count packets.
    std::string err;
    auto c = kr::Client::connect(host.socket_path(), &err);
    ASSERT_TRUE(c) << err;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool both = false;
    while (!both && std::chrono::steady_clock::now() < deadline) {
        // Starts each round as true and is combined with both directions, so the loop ends only
        // when inbound and outbound pass 100 packets in the same round. If one never does, the
        // 15-second limit ends the loop and the check after it fails.
        both = true;
        for (uint32_t ifh : {2u, 3u}) {  // simeth0 in, out
            kr::CtlReply s = c->ioctl(CBQ_GET_CL_STATS, kr::record_of(cbq_cl_stats_req{ifh, kr::kClRoot}));
            ASSERT_TRUE(s.ok()) << kr::describe_failure("class statistics", s);
            both = both && cbq_wire_get<cbq_cl_stats_req>(s.data.data()).npackets > 100;
        }
        if (!both) {
            (void)c->read_event(50);  // no event comes: a bounded wait
        }
    }
    EXPECT_TRUE(both);
    // Closes the test's own connection before the host is stopped and its memory totals are
    // checked.
    c.reset();

    EXPECT_EQ(host.stop(), 0) << host.err_text();
    const std::string &text = host.err_text();
    for (const char *far : {"simeth0 far end router (10.1.0.1)", "simeth1 far end pc1 (10.1.0.51)",
                            "simeth1 far end pc2 (10.1.0.52)"}) {
        const size_t at = text.find(far);
        ASSERT_NE(at, std::string::npos) << far << "\n" << text;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        // The comma and the bracket around the number matter: with them, "received 10 (" does not
        // match, so only a count of exactly 0 fails.
        EXPECT_EQ(line.find(", received 0 ("), std::string::npos) << line;
    }
    EXPECT_EQ(text.find("this host's ip received 0 packets"), std::string::npos) << text;
    EXPECT_NE(text.find("outstanding kernel memory: 0 bytes in 0 blocks, 0 message blocks"),
              std::string::npos)
        << text;
}

// No host runs in this test. Everything checked here is settled by korvoctl alone, from its
// arguments or the policy file, apart from the last case, which goes on to the connection and must
// fail there.
TEST(KorvoctlCommandLine, UsageAndPolicyErrors) {
    RunResult r = run_program({KORVOCTL_BIN, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: korvoctl", 0), 0u);
    for (const char *c : {"reset-counters", "clear", "reset"}) {
        EXPECT_NE(r.out.find(std::string("korvoctl [OPTIONS] ") + c), std::string::npos) << c;
    }
    // Each subcommand's usage, on standard output with exit 0.
    struct Help {
        std::vector<std::string> args;
        const char *first_line;
    };
    // The texts are compared as beginnings, so the status entry can stop before the end of its
    // line. In the second entry the interface has no direction, which stats would otherwise
    // refuse: a request for help comes before the check of the arguments.
    const Help helps[] = {
        {{"flows", "--help"}, "usage: korvoctl [OPTIONS] flows IFACE in|out CLASS [--json]\n"},
        {{"stats", "simeth0", "-h"},
         "usage: korvoctl [OPTIONS] stats [IFACE in|out] [--watch SECONDS] [--json]\n"},
        {{"help", "reset-counters"}, "usage: korvoctl [OPTIONS] reset-counters [IFACE in|out [CLASS]]\n"},
        {{"status", "--help"}, "usage: korvoctl [OPTIONS] status IFACE in|out off|stats|tos|shape"},
    };
    for (const Help &h : helps) {
        std::vector<std::string> argv{KORVOCTL_BIN};
        argv.insert(argv.end(), h.args.begin(), h.args.end());
        r = run_program(argv);
        EXPECT_EQ(r.status, 0) << h.first_line << r.err;
        EXPECT_EQ(r.out.rfind(h.first_line, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // A usage error is one line with the hint that leads on.
    struct Usage {
        std::vector<std::string> args;
        const char *message;
    };
    // These are compared in full, and standard output must stay empty. An error in a subcommand's
    // arguments points to that subcommand's help, while a missing or unknown command, or an
    // unknown option ahead of it, points to the general help.
    const Usage usages[] = {
        {{}, "korvoctl: no command given; see korvoctl --help\n"},
        {{"frobnicate"}, "korvoctl: unknown command 'frobnicate'; see korvoctl --help\n"},
        {{"--bogus", "show"}, "korvoctl: unknown option '--bogus'; see korvoctl --help\n"},
        {{"status", "simeth0", "sideways", "off"},
         "korvoctl: status takes IFACE in|out off|stats|tos|shape; see korvoctl status --help\n"},
        {{"flows", "simeth0", "sideways", "web"},
         "korvoctl: flows takes IFACE in|out CLASS; see korvoctl flows --help\n"},
        {{"flows", "simeth0", "out"},
         "korvoctl: flows takes IFACE in|out CLASS; see korvoctl flows --help\n"},
        {{"flows", "simeth0", "out", "web", "--once"},
         "korvoctl: flows: unknown option '--once'; see korvoctl flows --help\n"},
        {{"stats", "simeth0", "up"},
         "korvoctl: stats takes nothing or IFACE in|out; see korvoctl stats --help\n"},
        {{"reset-counters", "simeth0"},
         "korvoctl: reset-counters takes nothing, IFACE in|out or IFACE in|out CLASS; see korvoctl "
         "reset-counters "
         "--help\n"},
        {{"events", "now"},
         "korvoctl: events takes no arguments but its options; see korvoctl events --help\n"},
        {{"events", "--mask"},
         "korvoctl: events: option '--mask' needs a value; see korvoctl events --help\n"},
        {{"show", "--json"}, "korvoctl: show: unknown option '--json'; see korvoctl show --help\n"},
        {{"clear", "now"}, "korvoctl: clear takes no arguments; see korvoctl clear --help\n"},
    };
    for (const Usage &u : usages) {
        std::vector<std::string> argv{KORVOCTL_BIN};
        argv.insert(argv.end(), u.args.begin(), u.args.end());
        r = run_program(argv);
        EXPECT_EQ(r.status, 1) << u.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, u.message);
    }
    // Mistakes in what an option says, told as they are.
    for (const Usage &u : {
             // Only the beginning of the message is compared in this loop. Of the two names in the
             // list, the message picks out just the unknown one; 0x400 is the first bit above the
             // highest code, 0x200.
             Usage{{"events", "--mask", "flows,bogus"},
                   "korvoctl: events: unknown event name 'bogus' (config, daemon"},
             Usage{{"events", "--mask", "0x400"},
                   "korvoctl: events: event mask 0x400 has bits that are no event code (codes are 0x1 .. "
                   "0x200)\n"},
         }) {
        std::vector<std::string> argv{KORVOCTL_BIN};
        argv.insert(argv.end(), u.args.begin(), u.args.end());
        r = run_program(argv);
        EXPECT_EQ(r.status, 1) << u.message;
        EXPECT_EQ(r.err.rfind(u.message, 0), 0u) << r.err;
    }

    // Serves both as the place for the policy files and as a run directory in which no host
    // listens.
    korvo_test::TempDir d;
    // Each refusal with the line and column of the entry or value, and the
    // value it refuses.
    struct Case {
        const char *yaml;
        const char *where;
        const char *message;
    };
    // As in the load test, a wrong value that can be pointed at gives its own position, such as
    // the rate at column 63, and other mistakes give the entry's opening brace, such as column 5.
    // The limits are missed by one: eleven router addresses where ten are allowed, and a MAC
    // address of five bytes.
    const Case cases[] = {
        {"interfaces:\n  - {name: simeth0, direction: up}\n", "2:5",
         "interfaces[0]: interface simeth0: direction is in or out"},
        {"interfaces:\n  - {name: simeth0, direction: out, classes: [{name: r, rate: 10X}]}\n", "2:63",
         "interfaces[0]: interface simeth0 out: classes[0]: class r: rate '10X' is not a rate: give bit/s as "
         "10M, 10mbit"},
        {"interfaces:\n  - {name: simeth0, direction: out, classes: [{name: r, rate: 10 mbits}]}\n", "2:63",
         "interfaces[0]: interface simeth0 out: classes[0]: class r: rate '10 mbits' is not a rate"},
        {"filters:\n  - {name: f, items: [{port: {remote: 99999}}]}\n", "2:23",
         "filters[0]: items[0]: port: remote '99999' is not a port 0 .. 65535"},
        {"interfaces:\n  - {name: simeth0, direction: out, classes: [{name: r, rate: 1M, filters: "
         "[nope]}]}\n",
         "2:47", "interfaces[0]: class r: no filter named nope"},
        {"filters:\n  - {name: u, items: [{url: {host: [a.com, fuzzy]}}]}\n", "2:23",
         "filters[0]: items[0]: url: unknown match type 'fuzzy'"},
        {"lan:\n  - {router_side: simeth0}\n", "2:5", "lan[0]: lan_side is the LAN-side stream's interface"},
        {"lan:\n  - {router_side: simeth0, lan_side: simeth1, iptrans_mode: bridge}\n", "2:5",
         "lan[0]: lan simeth0/simeth1: iptrans_mode is promisc or non_promisc"},
        {"lan:\n  - {router_side: simeth0, lan_side: simeth1, router_addresses: [1.1.1.1, 1.1.1.2, 1.1.1.3, "
         "1.1.1.4, 1.1.1.5, 1.1.1.6, 1.1.1.7, 1.1.1.8, 1.1.1.9, 1.1.1.10, 1.1.1.11]}\n",
         "2:5", "lan[0]: lan simeth0/simeth1: router_addresses is a list of at most 10 addresses"},
        {"lan:\n  - {router_side: simeth0, lan_side: simeth1, router_mac: 02:00:00:00:01}\n", "2:5",
         "lan[0]: lan simeth0/simeth1: router_mac is six hexadecimal bytes such as 02:00:00:00:01:01"},
        {"lan:\n  - {router_side: simeth0, lan_side: simeth1}\n  - {router_side: simeth0, lan_side: "
         "simeth2}\n",
         "3:5", "lan[1]: each interface is paired once"},
        {"# nothing but a comment\n", "", "the policy is empty: it configures nothing"},
        {"", "", "the policy is empty: it configures nothing"},
    };
    for (const Case &k : cases) {
        std::string f = d.write("p.yaml", k.yaml);
        r = run_program({KORVOCTL_BIN, "--rundir", d.path(), "load", f});
        EXPECT_EQ(r.status, 1);
        // An empty policy has no entry to point at, so the message follows the file name directly,
        // without a position or its colon.
        const std::string where = *k.where != '\0' ? std::string(":") + k.where : std::string();
        EXPECT_EQ(r.err.rfind("korvoctl: " + f + where + ": " + k.message, 0), 0u) << r.err;
    }
    // No host there.
    std::string ok = d.write("ok.yaml", "interfaces: []\n");
    r = run_program({KORVOCTL_BIN, "--rundir", d.path(), "load", ok});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("korvoctl: cannot connect to " + d.path() + "/korvo", 0), 0u) << r.err;
}

}  // namespace
