// The control device as korvo-host serves it: real sockets, the host as a
// child process, clients in this process or in forked children.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "host_process.h"

namespace {

using korvo_test::HostProcess;

constexpr int kWait = 10000;  // ms: the longest any answer may take

// One link, no traffic: interface simeth0 (in 2, out 3).
const char *const kTopology = R"(links:
  - name: simeth0
    rate: 10M
    far_end: sink
)";

constexpr uint32_t kOut0 = 3;  // simeth0 out

template <typename T>
std::vector<uint8_t> bytes(const T &v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    void TearDown() override {
        if (host_) {
            // Every stream is closed and korvo unloaded with nothing left.
            EXPECT_EQ(host_->stop(), 0) << host_->err_text();
            EXPECT_NE(
                host_->err_text().find("outstanding kernel memory: 0 bytes in 0 blocks, 0 message blocks"),
                std::string::npos)
                << host_->err_text();
        }
    }
    void start(std::vector<std::string> extra) {
        host_ = std::make_unique<HostProcess>(KORVO_HOST_BIN, kTopology, std::move(extra));
        ASSERT_TRUE(host_->ready()) << host_->err_text();
    }
    kr::Client connect() {
        std::string err;
        auto c = kr::Client::connect(host_->socket_path(), &err);
        EXPECT_TRUE(c) << err;
        return c ? std::move(*c) : kr::Client();
    }
    // Lines about connections go to the log file alone (the host runs with
    // --log): waits until it holds text.
    bool wait_log(const std::string &text) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
        while (host_->log_text().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            (void)host_->wait_for("\x01", std::chrono::milliseconds(20));
        }
        return true;
    }
    // Waits until the host has closed c (its next read sees the end).
    static bool closed_by_host(kr::Client &c) {
        while (c.read_message(kWait)) {
        }
        return !c.connected();
    }

    std::unique_ptr<HostProcess> host_;
};

// The first configuration command claims the configuration; a second
// stream is refused with 0x10 until the first client dies, which sends
// event 4 to the second, and then the second can configure.
TEST_F(HostTest, DaemonOwnershipPassesWhenTheDaemonDies) {
    kr::Client watcher = connect();
    ASSERT_TRUE(watcher.ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(CBQ_EV_DAEMON_GONE)).ok());

    // The daemon is a child process that claims the configuration and
    // waits to be killed.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string err;
        auto d = kr::Client::connect(host_->socket_path(), &err);
        char ok = d && d->ioctl(CBQ_ENTER_CONFIG, kr::ifh_record(kOut0)).ok() ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 'y');

    kr::CtlReply r = watcher.ioctl(CBQ_ENTER_CONFIG, kr::ifh_record(kOut0));
    EXPECT_TRUE(r.ack);
    EXPECT_EQ(r.error, CBQ_E_NOT_OWNER);
    EXPECT_EQ(kr::describe_failure("enter", r).find("another control stream owns the configuration"),
              std::string("enter: ").size());

    ASSERT_EQ(kill(child, SIGKILL), 0);
    int st;
    ASSERT_EQ(waitpid(child, &st, 0), child);

    std::optional<kr::CtlEvent> ev = watcher.read_event(kWait);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->code, uint32_t{CBQ_EV_DAEMON_GONE});
    EXPECT_EQ(ev->name, "");
    EXPECT_EQ(ev->lost, 0u);

    EXPECT_TRUE(watcher.ioctl(CBQ_ENTER_CONFIG, kr::ifh_record(kOut0)).ok());
    EXPECT_TRUE(watcher.ioctl(CBQ_LEAVE_CONFIG, kr::ifh_record(kOut0)).ok());
}

// Closing the daemon's socket has the same effect as its death.
TEST_F(HostTest, ClosingTheDaemonsSocketReleasesTheConfiguration) {
    kr::Client a = connect();
    kr::Client b = connect();
    ASSERT_TRUE(b.ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(CBQ_EV_DAEMON_GONE)).ok());
    ASSERT_TRUE(a.ioctl(CBQ_CLEAR_HIERARCHY, kr::ifh_record(kOut0)).ok());
    EXPECT_EQ(b.ioctl(CBQ_CLEAR_HIERARCHY, kr::ifh_record(kOut0)).error, CBQ_E_NOT_OWNER);
    a.close();
    std::optional<kr::CtlEvent> ev = b.read_event(kWait);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->code, uint32_t{CBQ_EV_DAEMON_GONE});
    EXPECT_TRUE(b.ioctl(CBQ_CLEAR_HIERARCHY, kr::ifh_record(kOut0)).ok());
}

// A client under another uid is refused configuration (0x12) but may use
// the commands without a permission rule and the queries.  As root the
// client really runs as nobody; otherwise the host is told that another
// uid is the privileged one, which makes our own uid unprivileged.
TEST_F(HostTest, UnprivilegedClientsMayQueryButNotConfigure) {
    auto check = [&]() -> int {
        std::string err;
        auto c = kr::Client::connect(host_->socket_path(), &err);
        if (!c) {
            return 10;
        }
        kr::CtlReply r = c->ioctl(CBQ_ENTER_CONFIG, kr::ifh_record(kOut0));
        if (!r.ack || r.error != CBQ_E_NOT_PRIV) {
            return 11;
        }
        if (!c->ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(7)).ok()) {
            return 12;
        }
        r = c->ioctl(CBQ_GET_EVENT_MASK, kr::u32_record(0));
        if (!r.ok() || r.data.size() != 4 || cbq_wire_get<uint32_t>(r.data.data()) != 7) {
            return 13;
        }
        // A query that needs a daemon: there is none yet.
        if (c->ioctl(CBQ_GET_NUM_IFACES, kr::u32_record(0)).error != CBQ_E_NO_DAEMON) {
            return 14;
        }
        return 0;
    };
    if (geteuid() == 0) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            _exit(setgid(65534) == 0 && setuid(65534) == 0 ? check() : 9);
        }
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0) << "failed check " << WEXITSTATUS(st);
    } else {
        ASSERT_EQ(host_->stop(), 0);
        start({"--privileged-uid", std::to_string(getuid() + 1)});
        EXPECT_EQ(check(), 0);
    }
    // The host's own uid is privileged: a client of ours may configure.
    if (geteuid() == 0) {
        kr::Client c = connect();
        EXPECT_TRUE(c.ioctl(CBQ_CLEAR_HIERARCHY, kr::ifh_record(kOut0)).ok());
    }
}

// Replies carry the data the kernel wrote; events that went up before an
// acknowledgement arrive before it; an ioctl without data is refused by
// the dispatcher with a negative acknowledgement.
TEST_F(HostTest, RepliesAndEventsKeepTheirOrder) {
    kr::Client c = connect();
    ASSERT_TRUE(c.ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(CBQ_EV_ENTER_CONFIG | CBQ_EV_LEAVE_CONFIG)).ok());
    kr::CtlReply r = c.ioctl(CBQ_GET_EVENT_MASK, kr::u32_record(0));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(cbq_wire_get<uint32_t>(r.data.data()), uint32_t{CBQ_EV_ENTER_CONFIG | CBQ_EV_LEAVE_CONFIG});

    // Two records: two events, both before the acknowledgement.
    std::vector<uint8_t> two = kr::ifh_record(kOut0);
    std::vector<uint8_t> in0 = kr::ifh_record(kOut0 - 1);
    two.insert(two.end(), in0.begin(), in0.end());
    ASSERT_TRUE(c.ioctl(CBQ_ENTER_CONFIG, two).ok());
    EXPECT_EQ(c.pending_messages(), 2u);
    std::optional<kr::CtlEvent> e1 = c.read_event(0), e2 = c.read_event(0);
    ASSERT_TRUE(e1 && e2);
    EXPECT_EQ(e1->name, "simeth0_out");
    EXPECT_EQ(e2->name, "simeth0_in");
    EXPECT_EQ(e1->code, uint32_t{CBQ_EV_ENTER_CONFIG});

    // An add-filter reply brings the new handle back.
    ASSERT_TRUE(c.ioctl(CBQ_FL_CONFIG_ENTER, kr::fl_config_record()).ok());
    kr::FilterItem port;
    port.type = CBQ_FL_ITEM_PORT;
    port.rport = 80;
    port.proto = 6;
    r = c.ioctl(CBQ_ADD_FILTER, kr::add_filter_record("web", 0, std::span(&port, 1)));
    ASSERT_TRUE(r.ok()) << kr::describe_failure("add filter", r);
    EXPECT_NE(kr::add_filter_reply_handle(r.data), 0u);
    ASSERT_TRUE(c.ioctl(CBQ_FL_CONFIG_LEAVE, kr::fl_config_record()).ok());

    r = c.ioctl(CBQ_LEAVE_CONFIG, two);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(c.pending_messages(), 2u);

    r = c.ioctl(CBQ_SET_EVENT_MASK, {}, false);
    EXPECT_FALSE(r.ack);
    EXPECT_EQ(r.error, CBQ_NAK_NO_DATA);
}

// A client that asks for a signal gets one per event, through the pidfd
// the host took of the peer at connection time.
TEST_F(HostTest, EventsSignalTheClientProcess) {
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr1, &old), 0);
    kr::Client c = connect();
    ASSERT_TRUE(c.ioctl(CBQ_ENABLE_SIGNAL, kr::signo_record(SIGUSR1)).ok());
    ASSERT_TRUE(c.ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(CBQ_EV_ENTER_CONFIG)).ok());
    EXPECT_EQ(c.ioctl(CBQ_ENABLE_SIGNAL, kr::signo_record(-1)).error, CBQ_E_SIGNO);
    ASSERT_TRUE(c.ioctl(CBQ_ENTER_CONFIG, kr::ifh_record(kOut0)).ok());
    timespec ts{10, 0};
    EXPECT_EQ(sigtimedwait(&usr1, nullptr, &ts), SIGUSR1);
    ASSERT_TRUE(c.ioctl(CBQ_DISABLE_SIGNAL, kr::signo_record(0)).ok());
    ASSERT_TRUE(c.ioctl(CBQ_LEAVE_CONFIG, kr::ifh_record(kOut0)).ok());
    timespec none{0, 0};
    EXPECT_EQ(sigtimedwait(&usr1, nullptr, &none), -1);
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &old, nullptr), 0);
}

// A client with a read buffer that stops reading: korvo counts the events
// that found its stream head full and reports them with the next event it
// receives; received plus lost is everything that was raised.
TEST_F(HostTest, AnIdleReaderLosesEventsAndLearnsHowMany) {
    kr::Client reader = connect();
    ASSERT_TRUE(reader.ioctl(CBQ_SET_BUF_SIZE, kr::u32_record(4096)).ok());
    ASSERT_TRUE(reader.ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(CBQ_EV_ENTER_CONFIG)).ok());

    kr::Client daemon = connect();
    constexpr int kBurst = 300;
    std::vector<uint8_t> burst;
    for (int i = 0; i < kBurst; ++i) {
        std::vector<uint8_t> one = kr::ifh_record(kOut0);
        burst.insert(burst.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(daemon.ioctl(CBQ_ENTER_CONFIG, burst).ok());

    // Drain what made it, then raise one more event.
    uint64_t received = 0, lost = 0;
    while (auto ev = reader.read_event(300)) {
        ++received;
        lost += ev->lost;
    }
    ASSERT_TRUE(reader.connected());
    EXPECT_LT(received, uint64_t{kBurst});
    ASSERT_TRUE(daemon.ioctl(CBQ_ENTER_CONFIG, kr::ifh_record(kOut0)).ok());
    std::optional<kr::CtlEvent> last = reader.read_event(kWait);
    ASSERT_TRUE(last);
    EXPECT_GT(last->lost, 0u);
    EXPECT_EQ(received + lost + 1 + last->lost, uint64_t{kBurst + 1});
    EXPECT_TRUE(daemon.ioctl(CBQ_LEAVE_CONFIG, kr::ifh_record(kOut0)).ok());
}

// Without a read buffer every event is kept at the stream head; a client
// that never reads is cut off at the host's limit (16 MiB) instead of
// growing the host without bound.
TEST_F(HostTest, AReaderThatNeverReadsIsCutOff) {
    kr::Client reader = connect();
    ASSERT_TRUE(reader.ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(CBQ_EV_ENTER_CONFIG)).ok());
    kr::Client daemon = connect();
    std::vector<uint8_t> burst;
    for (int i = 0; i < 7000; ++i) {  // 7000 events of 2760 bytes
        std::vector<uint8_t> one = kr::ifh_record(kOut0);
        burst.insert(burst.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(daemon.ioctl(CBQ_ENTER_CONFIG, burst).ok());
    EXPECT_TRUE(wait_log("wait at the stream head and the client does not read them; closing"))
        << host_->log_text();
    EXPECT_TRUE(closed_by_host(reader));
    EXPECT_TRUE(daemon.ioctl(CBQ_LEAVE_CONFIG, kr::ifh_record(kOut0)).ok());
}

// Bad bytes close only the connection that sent them.
TEST_F(HostTest, MalformedFramesCloseOnlyTheirConnection) {
    kr::Client bystander = connect();
    ASSERT_TRUE(bystander.ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(1)).ok());

    auto header = [](uint32_t magic, uint16_t version, uint16_t type, uint32_t length) {
        return bytes(krf_header{magic, version, type, length, 1});
    };
    auto with = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *log;
    };
    const Case cases[] = {
        {"garbage", std::vector<uint8_t>(32, 0x5a), "malformed frame (magic"},
        {"wrong version", header(KRF_MAGIC, 7, KRF_IOCTL, 8), "malformed frame (magic"},
        {"an acknowledgement from a client", header(KRF_MAGIC, KRF_VERSION, KRF_ACK, 16),
         "where an ioctl was expected"},
        {"above the length limit", header(KRF_MAGIC, KRF_VERSION, KRF_IOCTL, KRF_MAX_PAYLOAD + 1),
         "above the limit"},
        {"ioctl payload too short", with(header(KRF_MAGIC, KRF_VERSION, KRF_IOCTL, 4), {0, 0, 0, 0}),
         "ioctl payload of 4 bytes"},
        {"unknown flags",
         with(header(KRF_MAGIC, KRF_VERSION, KRF_IOCTL, 8), bytes(krf_ioctl{CBQ_SET_EVENT_MASK, 8})),
         "ioctl flags"},
        {"no data block but data",
         with(with(header(KRF_MAGIC, KRF_VERSION, KRF_IOCTL, 12),
                   bytes(krf_ioctl{CBQ_SET_EVENT_MASK, KRF_IOC_NODATA})),
              {1, 0, 0, 0}),
         "without a data block carries"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        kr::Client c = connect();
        ASSERT_TRUE(c.send_raw(k.bytes));
        EXPECT_TRUE(closed_by_host(c));
        EXPECT_TRUE(wait_log(k.log)) << host_->log_text();
    }

    // A frame cut short by the end of the connection.
    {
        kr::Client c = connect();
        std::vector<uint8_t> f =
            with(header(KRF_MAGIC, KRF_VERSION, KRF_IOCTL, 100), std::vector<uint8_t>(10, 0));
        ASSERT_TRUE(c.send_raw(f));
        ASSERT_EQ(shutdown(c.fd(), SHUT_WR), 0);
        EXPECT_TRUE(closed_by_host(c));
        EXPECT_TRUE(wait_log("connection ended inside a frame (26 bytes of it received)"))
            << host_->log_text();
    }
    // A client that goes away right after a whole request.
    {
        kr::Client c = connect();
        std::vector<uint8_t> f =
            with(with(header(KRF_MAGIC, KRF_VERSION, KRF_IOCTL, 12), bytes(krf_ioctl{CBQ_ENTER_CONFIG, 0})),
                 kr::ifh_record(kOut0));
        ASSERT_TRUE(c.send_raw(f));
        c.close();
    }
    // The bystander still works, and so does a new client.
    kr::CtlReply r = bystander.ioctl(CBQ_GET_EVENT_MASK, kr::u32_record(0));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(cbq_wire_get<uint32_t>(r.data.data()), 1u);
    kr::Client later = connect();
    EXPECT_TRUE(later.ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(0)).ok());
}

TEST(HostCommandLine, UsageHelpAndBadOptions) {
    korvo_test::RunResult r = korvo_test::run_program({KORVO_HOST_BIN, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: korvo-host", 0), 0u) << r.out;
    r = korvo_test::run_program({KORVO_HOST_BIN, "--bogus"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("korvo-host: unknown option '--bogus'\nusage: korvo-host", 0), 0u) << r.err;
    r = korvo_test::run_program({KORVO_HOST_BIN, "--workers", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("korvo-host: --workers needs 1 .. 64, not '0'", 0), 0u) << r.err;
    korvo_test::TempDir d;
    std::string bad = d.write("bad.yaml", "links:\n  - name: eth0\n");
    r = korvo_test::run_program({KORVO_HOST_BIN, "--topology", bad, "--rundir", d.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("korvo-host: " + bad + ": links[0]: name must be simeth<unit>"), std::string::npos)
        << r.err;
    r = korvo_test::run_program({KORVO_HOST_BIN, "--demo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("outstanding kernel memory: 0 bytes"), std::string::npos) << r.out;
}

// Topologies of the LAN mode that cannot be built say where and why.
TEST(HostCommandLine, LanTopologyErrors) {
    const std::string router = "    far_end: {router: {mac: 02:00:00:00:01:01, addresses: [10.1.0.1]}}\n";
    const std::string lan = "lan: {router_link: simeth0, lan_link: simeth1}\n";
    const std::string two = "links:\n  - name: simeth0\n" + router + "  - name: simeth1\n";
    struct Case {
        std::string yaml;
        const char *message;
    } cases[] = {
        {"links:\n  - name: simeth0\n    far_end: {router: {mac: 02:00:00:00:01:01}}\n",
         "links[0]: router: addresses is a list of 1 to 10 IPv4 addresses"},
        {two + router, "links[1]: a topology has one router at most"},
        {"links:\n  - name: simeth1\n    far_end: {stations: [{name: router, mac: 02:0:0:0:2:1, address: "
         "10.1.0.5}]}\n",
         "links[0]: stations[0]: a station needs a name (not \"router\")"},
        {two + "lan: {router_link: simeth0, lan_link: simeth0}\n",
         "lan: router_link and lan_link are two different links"},
        {two + lan + "sources:\n  - {link: simeth0, kind: greedy, src: 10.1.0.2, dst: 10.9.9.9}\n",
         "sources[0]: link simeth0 faces the router in LAN mode and has no ip of this host (use from: "
         "router)"},
        {two + lan + "sources:\n  - {from: pc9, kind: greedy, src: 10.1.0.2, dst: 10.9.9.9}\n",
         "sources[0]: from: no far end named pc9"},
        {two + lan +
             "sources:\n  - {link: simeth1, from: router, kind: greedy, src: 10.1.0.2, dst: 10.9.9.9}\n",
         "sources[0]: give exactly one of link (this host) and from (a far end)"},
    };
    korvo_test::TempDir d;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.yaml);
        const std::string f = d.write("lan.yaml", c.yaml);
        korvo_test::RunResult r =
            korvo_test::run_program({KORVO_HOST_BIN, "--topology", f, "--rundir", d.path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("korvo-host: " + f + ": " + c.message), std::string::npos) << r.err;
    }
}

// Several workers: the same conversation works.
TEST(HostWorkers, FourWorkersServeTwoClients) {
    HostProcess host(KORVO_HOST_BIN, kTopology, {"--workers", "4"});
    ASSERT_TRUE(host.ready()) << host.err_text();
    {
        std::string err;
        auto a = kr::Client::connect(host.socket_path(), &err);
        auto b = kr::Client::connect(host.socket_path(), &err);
        ASSERT_TRUE(a && b) << err;
        ASSERT_TRUE(
            b->ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(CBQ_EV_ENTER_CONFIG | CBQ_EV_DAEMON_GONE)).ok());
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(a->ioctl(CBQ_ENTER_CONFIG, kr::ifh_record(kOut0)).ok());
            ASSERT_TRUE(a->ioctl(CBQ_LEAVE_CONFIG, kr::ifh_record(kOut0)).ok());
        }
        for (int i = 0; i < 50; ++i) {
            auto ev = b->read_event(kWait);
            ASSERT_TRUE(ev);
            EXPECT_EQ(ev->code, uint32_t{CBQ_EV_ENTER_CONFIG});
        }
        a->close();
        auto ev = b->read_event(kWait);
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->code, uint32_t{CBQ_EV_DAEMON_GONE});
    }
    // SIGINT stops the host as cleanly as SIGTERM.
    EXPECT_EQ(host.stop(SIGINT), 0) << host.err_text();
    EXPECT_NE(host.err_text().find("korvo-host: SIGINT: shutting down"), std::string::npos);
    EXPECT_NE(host.err_text().find("outstanding kernel memory: 0 bytes in 0 blocks, 0 message blocks"),
              std::string::npos);
}

}  // namespace
