// korvoctl against a running korvo-host, run as a user runs them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client.h"
#include "host_process.h"

namespace {

using korvo_test::HostProcess;
using korvo_test::run_program;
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

const std::string kSamplePolicy = std::string(KORVO_SOURCE_DIR) + "/examples/policy.yaml";

class KorvoctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Traces of categories 1 and 2 (errors, configuration) go to the log.
        host_ = std::make_unique<HostProcess>(KORVO_HOST_BIN, kTopology,
                                              std::vector<std::string>{"--debug", "0x3"});
        ASSERT_TRUE(host_->ready()) << host_->err_text();
    }
    void TearDown() override {
        release();
        EXPECT_EQ(host_->stop(), 0) << host_->err_text();
        EXPECT_NE(host_->err_text().find("outstanding kernel memory: 0 bytes in 0 blocks, 0 message blocks"),
                  std::string::npos)
            << host_->err_text();
    }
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
        holder_ = at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 37));
        return holder_;
    }
    // Ends the background holder (it is not our child: poll for its end
    // through the event it causes).
    void release() {
        if (holder_ <= 0) {
            return;
        }
        std::string err;
        auto w = kr::Client::connect(host_->socket_path(), &err);
        ASSERT_TRUE(w) << err;
        ASSERT_TRUE(w->ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(CBQ_EV_DAEMON_GONE)).ok());
        ASSERT_EQ(kill(holder_, SIGTERM), 0);
        holder_ = -1;
        auto ev = w->read_event(10000);
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->code, uint32_t{CBQ_EV_DAEMON_GONE});
    }

    std::unique_ptr<HostProcess> host_;
    pid_t holder_ = -1;
};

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
    EXPECT_EQ(shown.err,
              "korvoctl: show: not shown: the scheduler (wrr or prr) of a direction: no query reports it; "
              "shown as wrr\n");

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
    again.erase(note, again.find('\n', note) - note);
    EXPECT_EQ(twice.out, again);
    EXPECT_EQ(twice.err.find("filter urls"), std::string::npos) << twice.err;
}

// The first failing record stops the load with the kernel's code in words
// and the object it names; the records before it were applied.
TEST_F(KorvoctlTest, AFailingPolicyNamesTheObjectAndKeepsWhatCameBefore) {
    struct Case {
        const char *name;
        const char *bad_class;  // YAML of the third class
        const char *message;
        const char *applied_trace;  // trace of the class before it
    };
    const Case cases[] = {
        {"unknown parent", "      - {name: c, parent: nosuch, rate: 1M}\n",
         "interface simeth0 out, class c: invalid parent class (code 0x6): no class 'nosuch' before it",
         "cbq_add_class : class b created."},
        {"priority 8", "      - {name: p8, parent: root, rate: 1M, priority: 8}\n",
         "interface simeth0 out, class p8: priority above 7 (code 0xf): ifhandle 0x3, class p8",
         "cbq_add_class : class b created."},
        {"21-character name", "      - {name: abcdefghijklmnopqrstu, parent: root, rate: 1M}\n",
         "interface simeth0 out, class abcdefghijklmnopqrstu: name longer than 20 characters (code 0x9): "
         "ifhandle 0x3, class abcdefghijklmnopqrst",
         "cbq_add_class : class b created."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string policy =
            std::string("interfaces:\n  - name: simeth0\n    direction: out\n    classes:\n") +
            "      - {name: root, rate: 10M}\n      - {name: b, parent: root, rate: 2M}\n" + k.bad_class +
            "      - {name: after, parent: root, rate: 1M}\n";
        std::string file = host_->dir().write("bad.yaml", policy);
        RunResult r = ctl({"load", "--once", file});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "korvoctl: " + file + ": " + k.message + "\n");
        std::string log = host_->log_text();
        EXPECT_NE(log.find(k.applied_trace), std::string::npos);
        EXPECT_EQ(log.find("cbq_add_class : class after created."), std::string::npos);
    }
}

// A pairing needs the LAN-side stream's handles and a LAN-side stream of
// that name; without them korvoctl says which and configures nothing.
TEST_F(KorvoctlTest, APairingWithoutItsLanSideIsRefused) {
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
        r.err,
        "korvoctl: interface simeth0 out: setting status off: another control stream owns the configuration "
        "(code 0x10)\n");
}

// The sample topology (greedy and constant-rate sources running) and the
// sample policy together, on two workers: configuration and queries are
// answered while traffic flows, and the host still stops with nothing left.
TEST(KorvoctlSamples, ThePolicyLoadsWhileTrafficRuns) {
    std::string topo;
    {
        std::ifstream in(std::string(KORVO_SOURCE_DIR) + "/examples/topology.yaml");
        std::stringstream ss;
        ss << in.rdbuf();
        topo = ss.str();
    }
    HostProcess host(KORVO_HOST_BIN, topo, {"--workers", "2"});
    ASSERT_TRUE(host.ready()) << host.err_text();
    RunResult r =
        run_program({KORVOCTL_BIN, "--rundir", host.rundir(), "load", "--background", kSamplePolicy});
    EXPECT_EQ(r.status, 0) << r.err;
    RunResult shown = run_program({KORVOCTL_BIN, "--rundir", host.rundir(), "show"});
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
    EXPECT_TRUE(host.wait_for("korvo : Router mac_addr for interface simeth0 set to 2:0:0:0:1:1"))
        << host.err_text();

    RunResult shown = run_program({KORVOCTL_BIN, "--rundir", host.rundir(), "show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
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
    c.reset();

    EXPECT_EQ(host.stop(), 0) << host.err_text();
    const std::string &text = host.err_text();
    for (const char *far : {"simeth0 far end router (10.1.0.1)", "simeth1 far end pc1 (10.1.0.51)",
                            "simeth1 far end pc2 (10.1.0.52)"}) {
        const size_t at = text.find(far);
        ASSERT_NE(at, std::string::npos) << far << "\n" << text;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        EXPECT_EQ(line.find(", received 0 ("), std::string::npos) << line;
    }
    EXPECT_EQ(text.find("this host's ip received 0 packets"), std::string::npos) << text;
    EXPECT_NE(text.find("outstanding kernel memory: 0 bytes in 0 blocks, 0 message blocks"),
              std::string::npos)
        << text;
}

TEST(KorvoctlCommandLine, UsageAndPolicyErrors) {
    RunResult r = run_program({KORVOCTL_BIN});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("korvoctl: no command given\nusage: korvoctl", 0), 0u) << r.err;
    r = run_program({KORVOCTL_BIN, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: korvoctl", 0), 0u);
    r = run_program({KORVOCTL_BIN, "frobnicate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("korvoctl: unknown command 'frobnicate'", 0), 0u);
    r = run_program({KORVOCTL_BIN, "status", "simeth0", "sideways", "off"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("korvoctl: status takes IFACE in|out off|stats|tos|shape", 0), 0u);

    korvo_test::TempDir d;
    struct Case {
        const char *yaml;
        const char *message;
    };
    const Case cases[] = {
        {"interfaces:\n  - {name: simeth0, direction: up}\n",
         "interfaces[0]: interface simeth0: direction is in or out"},
        {"interfaces:\n  - {name: simeth0, direction: out, classes: [{name: r, rate: 10X}]}\n",
         "interfaces[0]: interface simeth0 out: classes[0]: class r: rate is a bit rate below 4.3G such as "
         "10M"},
        {"filters:\n  - {name: f, items: [{port: {remote: 99999}}]}\n",
         "filters[0]: items[0]: port: remote is a port 0 .. 65535"},
        {"interfaces:\n  - {name: simeth0, direction: out, classes: [{name: r, rate: 1M, filters: "
         "[nope]}]}\n",
         "interfaces[0]: class r: no filter named nope"},
        {"filters:\n  - {name: u, items: [{url: {host: [a.com, fuzzy]}}]}\n",
         "filters[0]: items[0]: url: unknown match type 'fuzzy'"},
        {"lan:\n  - {router_side: simeth0}\n", "lan[0]: lan_side is the LAN-side stream's interface"},
        {"lan:\n  - {router_side: simeth0, lan_side: simeth1, iptrans_mode: bridge}\n",
         "lan[0]: lan simeth0/simeth1: iptrans_mode is promisc or non_promisc"},
        {"lan:\n  - {router_side: simeth0, lan_side: simeth1, router_addresses: [1.1.1.1, 1.1.1.2, 1.1.1.3, "
         "1.1.1.4, 1.1.1.5, 1.1.1.6, 1.1.1.7, 1.1.1.8, 1.1.1.9, 1.1.1.10, 1.1.1.11]}\n",
         "lan[0]: lan simeth0/simeth1: router_addresses is a list of at most 10 addresses"},
        {"lan:\n  - {router_side: simeth0, lan_side: simeth1, router_mac: 02:00:00:00:01}\n",
         "lan[0]: lan simeth0/simeth1: router_mac is six hexadecimal bytes such as 02:00:00:00:01:01"},
        {"lan:\n  - {router_side: simeth0, lan_side: simeth1}\n  - {router_side: simeth0, lan_side: "
         "simeth2}\n",
         "lan[1]: each interface is paired once"},
    };
    for (const Case &k : cases) {
        std::string f = d.write("p.yaml", k.yaml);
        r = run_program({KORVOCTL_BIN, "--rundir", d.path(), "load", f});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("korvoctl: " + f + ": " + k.message, 0), 0u) << r.err;
    }
    // No host there.
    std::string ok = d.write("ok.yaml", "interfaces: []\n");
    r = run_program({KORVOCTL_BIN, "--rundir", d.path(), "load", ok});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("korvoctl: cannot connect to " + d.path() + "/korvo", 0), 0u) << r.err;
}

}  // namespace
