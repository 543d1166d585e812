// korvo-host --metrics as a scraper sees it: the page parses with the
// exposition-format parser of Debian's python3-prometheus-client, the
// counters rise under the sample traffic (from the daemon's totals, and
// from the endpoint's own poller without a daemon), requests other than
// GET or HEAD of /metrics, oversized headers and slow clients are refused
// while the shaping goes on at its rate, and a bad address or a port in use
// stops the host at start.  Clients of another uid (65534, forked and
// switched to it, so those tests need root) hold thousands of idle or
// trickling connections and ask for pages in many ranges: the control
// socket and scrapes stay served, and the answer is the page once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <map>
#include <memory>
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
using korvo_test::TempDir;
using korvo_test::wait_child;
using Clock = std::chrono::steady_clock;

const std::string kSamplePolicy = std::string(KORVO_SOURCE_DIR) + "/examples/policy.yaml";
const std::string kSampleTopology = std::string(KORVO_SOURCE_DIR) + "/examples/topology.yaml";
const char *const kPython = "/usr/bin/python3";
const char *const kCurl = "/usr/bin/curl";

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The sample policy with its default class renamed to a name that needs
// escaping in a label value.
const std::string kOddName = "o\"th\\er";
std::string policy_with_odd_name() {
    std::string p = file_text(kSamplePolicy);
    const std::string from = "      - name: other\n";
    const size_t at = p.find(from);
    if (at != std::string::npos) {
        p.replace(at, from.size(), "      - name: 'o\"th\\er'\n");
    }
    return p;
}

// Reads a page with the parser of python3-prometheus-client and prints its
// families ("F name type help") and samples ("S name iface dir class value",
// tab-separated); exit 77 when the module is missing.
const char *const kParser = R"PY(import sys
try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError as e:
    print("SKIPPED: python3-prometheus-client is not installed (%s)" % e)
    sys.exit(77)
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    print("F\t%s\t%s\t%s" % (f.name, f.type, f.documentation))
    for s in f.samples:
        l = s.labels
        print("S\t%s\t%s\t%s\t%s\t%r\t%s" % (s.name, l.get("interface", ""), l.get("direction", ""),
              l.get("class", ""), s.value, l.get("version", "")))
)PY";

// One scrape, as the parser read it.
struct Page {
    std::map<std::string, std::pair<std::string, std::string>> families;  // name -> type, help
    std::map<std::string, double> values;                                 // "name iface dir class" -> value
    std::string version;                                                  // korvo_build_info's label
    double get(const std::string &name, const std::string &iface, const std::string &dir = "",
               const std::string &cls = "") const {
        auto it = values.find(name + " " + iface + " " + dir + " " + cls);
        return it == values.end() ? -1 : it->second;
    }
};

class MetricsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kCurl, X_OK) != 0) {
            GTEST_SKIP() << "SKIPPED: " << kCurl << " is missing (tools/setup-deps installs curl)";
        }
        if (::access(kPython, X_OK) != 0) {
            GTEST_SKIP() << "SKIPPED: " << kPython << " is missing";
        }
        parser_ = dir_.write("parse.py", kParser);
        // Is the parser's module there at all?
        RunResult r = run_program({kPython, parser_, dir_.write("empty.txt", "")});
        if (r.status == 77) {
            std::printf("%s", r.out.c_str());
            GTEST_SKIP() << r.out;
        }
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    void start(std::vector<std::string> extra, const std::string &topology = file_text(kSampleTopology)) {
        extra.insert(extra.end(), {"--workers", "2", "--metrics", "127.0.0.1:0"});
        host_ = std::make_unique<HostProcess>(KORVO_HOST_BIN, topology, extra);
        ASSERT_TRUE(host_->ready()) << host_->err_text();
        const std::string &err = host_->err_text();
        const size_t at = err.find("metrics http://127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << err;
        url_ = err.substr(at + 8, err.find_first_of(" \n", at + 8) - at - 8);
        port_ = std::atoi(url_.c_str() + url_.rfind(':') + 1);
        ASSERT_GT(port_, 0) << url_;
    }
    void start_with_daemon(const std::string &policy_text) {
        start({"--policy", dir_.write("policy.yaml", policy_text)});
    }

    // Scrapes with curl and parses the page; fails the test on an error.
    Page scrape() {
        RunResult r = run_program({kCurl, "-sS", "--fail", "--max-time", "10", url_});
        EXPECT_EQ(r.status, 0) << r.err;
        RunResult p = run_program({kPython, parser_, dir_.write("page.txt", r.out)});
        EXPECT_EQ(p.status, 0) << "the parser refused the page: " << p.err << "\n" << r.out;
        Page pg;
        std::istringstream in(p.out);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::istringstream ls(line);
            std::string part;
            while (std::getline(ls, part, '\t')) {
                f.push_back(part);
            }
            if (f.size() >= 4 && f[0] == "F") {
                pg.families[f[1]] = {f[2], f[3]};
            } else if (f.size() >= 6 && f[0] == "S") {
                pg.values[f[1] + " " + f[2] + " " + f[3] + " " + f[4]] = std::strtod(f[5].c_str(), nullptr);
                if (f.size() >= 7 && !f[6].empty()) {
                    pg.version = f[6];
                }
            }
        }
        return pg;
    }
    // Scrapes until the class has counted packets (the first poll after the
    // sources started), up to 15 s.
    Page scrape_until_counting(const std::string &dir, const std::string &cls) {
        Page pg;
        for (auto until = Clock::now() + std::chrono::seconds(15); Clock::now() < until;) {
            pg = scrape();
            if (pg.get("korvo_class_packets_total", "simeth0", dir, cls) > 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return pg;
    }

    // Reads what the host writes for a while (a host whose standard error
    // fills up would stop).
    void drain_host_for(std::chrono::milliseconds d) {
        for (auto until = Clock::now() + d; Clock::now() < until;) {
            (void)host_->wait_for("\x01", std::chrono::milliseconds(20));
        }
    }

    TempDir dir_;
    std::string parser_;
    std::unique_ptr<HostProcess> host_;
    std::string url_;
    int port_ = 0;
};

// A raw request's outcome: the status (0: the server closed without one),
// the body, and whether the connection was closed after it.
struct RawAnswer {
    int status = 0;
    std::string head;  // the status line and the headers
    std::string body;
    bool closed = false;
};

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the server closes, up to timeout.
RawAnswer read_answer(int fd, std::chrono::milliseconds timeout) {
    RawAnswer a;
    std::string got;
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        const int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
        if (::poll(&p, 1, std::max(ms, 1)) <= 0) {
            continue;
        }
        char b[4096];
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) {
            a.closed = true;
            break;
        }
        got.append(b, static_cast<size_t>(n));
    }
    if (got.rfind("HTTP/1.1 ", 0) == 0) {
        a.status = std::atoi(got.c_str() + 9);
        const size_t body = got.find("\r\n\r\n");
        a.head = got.substr(0, body);
        a.body = body == std::string::npos ? "" : got.substr(body + 4);
    }
    return a;
}

RawAnswer raw_request(int port, const std::string &bytes) {
    const int fd = connect_to(port);
    if (fd < 0) {
        return {};
    }
    // A refused request may be answered before all of it is sent.
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    RawAnswer a = read_answer(fd, std::chrono::seconds(15));
    ::close(fd);
    return a;
}

TEST_F(MetricsTest, ThePageParsesAndItsCountersRiseUnderTraffic) {
    start_with_daemon(policy_with_odd_name());
    const Page a = scrape_until_counting("out", "voice");
    // Every metric has its help text and type.
    const std::map<std::string, std::string> want = {
        {"korvo_build_info", "gauge"},
        {"korvo_uptime_seconds", "gauge"},
        {"korvo_kmem_bytes", "gauge"},
        {"korvo_kmem_message_blocks", "gauge"},
        {"korvo_class_packets", "counter"},
        {"korvo_class_bytes", "counter"},
        {"korvo_class_drops", "counter"},
        {"korvo_class_drop_bytes", "counter"},
        {"korvo_class_borrows", "counter"},
        {"korvo_class_backlog_packets", "gauge"},
        {"korvo_class_backlog_bytes", "gauge"},
        {"korvo_class_sojourn_p50_nanoseconds", "gauge"},
        {"korvo_class_sojourn_p99_nanoseconds", "gauge"},
        {"korvo_class_rate_bits_per_second", "gauge"},
        {"korvo_class_max_bits_per_second", "gauge"},
        {"korvo_link_up", "gauge"},
        {"korvo_link_tx_frames", "counter"},
        {"korvo_link_tx_bytes", "counter"},
        {"korvo_link_tx_dropped", "counter"},
        {"korvo_link_rx_frames", "counter"},
        {"korvo_link_rx_bytes", "counter"},
        {"korvo_link_rx_dropped", "counter"},
        {"korvo_link_source_packets", "counter"},
        {"korvo_link_source_bytes", "counter"},
        {"korvo_link_source_not_sent", "counter"},
        {"korvo_interface_flows", "gauge"},
        {"korvo_interface_flows_max", "gauge"},
        {"korvo_interface_flows_refused", "counter"},
        {"korvo_interface_dyn_filters", "gauge"},
        {"korvo_interface_dyn_filters_refused", "counter"},
        {"process_cpu_seconds", "counter"},
        {"process_open_fds", "gauge"},
        {"process_max_fds", "gauge"},
        {"process_virtual_memory_bytes", "gauge"},
        {"process_resident_memory_bytes", "gauge"},
        {"process_start_time_seconds", "gauge"},
    };
    for (const auto &[name, type] : want) {
        auto it = a.families.find(name);
        ASSERT_NE(it, a.families.end()) << name;
        EXPECT_EQ(it->second.first, type) << name;
        EXPECT_FALSE(it->second.second.empty()) << name;
    }
    EXPECT_EQ(a.families.size(), want.size());
    EXPECT_EQ(a.version, KORVO_VERSION);
    EXPECT_EQ(a.get("korvo_build_info", "", "", ""), 1);
    // Configured figures as the kernel holds them, and the class whose
    // name needs escaping under its own name.
    EXPECT_EQ(a.get("korvo_class_rate_bits_per_second", "simeth0", "out", "voice"), 3e6);
    EXPECT_EQ(a.get("korvo_class_max_bits_per_second", "simeth0", "out", "web"), 7e6);
    EXPECT_EQ(a.get("korvo_class_rate_bits_per_second", "simeth0", "out", kOddName), 1e6);
    EXPECT_GE(a.get("korvo_class_packets_total", "simeth0", "out", kOddName), 0);
    EXPECT_EQ(a.get("korvo_link_up", "simeth2"), 1);

    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const Page b = scrape();
    EXPECT_GT(b.get("korvo_uptime_seconds", ""), a.get("korvo_uptime_seconds", ""));
    // Traffic is queued and flows are kept: the kernel holds memory.
    EXPECT_GT(b.get("korvo_kmem_bytes", ""), 0);
    struct Rising {
        const char *name, *iface, *dir, *cls;
    };
    for (const Rising &r : {
             Rising{"korvo_class_packets_total", "simeth0", "out", "voice"},
             Rising{"korvo_class_bytes_total", "simeth0", "out", "web"},
             Rising{"korvo_class_bytes_total", "simeth0", "out", "root"},
             Rising{"korvo_class_drops_total", "simeth0", "out", "bulk"},
             Rising{"korvo_link_tx_frames_total", "simeth0", "", ""},
             Rising{"korvo_link_tx_bytes_total", "simeth0", "", ""},
             Rising{"korvo_link_rx_frames_total", "simeth1", "", ""},
             Rising{"korvo_link_source_packets_total", "simeth0", "", ""},
             Rising{"korvo_link_tx_frames_total", "simeth2", "", ""},
         }) {
        EXPECT_GT(b.get(r.name, r.iface, r.dir, r.cls), a.get(r.name, r.iface, r.dir, r.cls))
            << r.name << " " << r.iface << " " << r.dir << " " << r.cls;
    }
    // Parents count their descendants.
    EXPECT_GE(b.get("korvo_class_packets_total", "simeth0", "out", "root"),
              b.get("korvo_class_packets_total", "simeth0", "out", "voice") +
                  b.get("korvo_class_packets_total", "simeth0", "out", "web"));
}

// Reads a page with the same parser and prints, per direction, each
// counter's sum over the leaf="true" series beside its root's ("SUM name
// iface dir leaves root"), each class's parent and leaf labels ("CLASS
// iface dir class parent leaf"), and the process_* samples with the
// scraper's clock ("PROC name value now").
const char *const kSums = R"PY(import sys, time
from prometheus_client.parser import text_string_to_metric_families
sums = {}
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in f.samples:
        l = s.labels
        if s.name.startswith("process_"):
            print("PROC", s.name, repr(s.value), repr(time.time()))
        if not s.name.startswith("korvo_class_") or "leaf" not in l:
            continue
        if s.name == "korvo_class_bytes_total":
            print("CLASS", l["interface"], l["direction"], l["class"], l["parent"] or "-", l["leaf"])
        k = (s.name, l["interface"], l["direction"])
        leaves, root = sums.get(k, (0, None))
        if l["leaf"] == "true":
            leaves += s.value
        if l["parent"] == "":
            root = s.value
        sums[k] = (leaves, root)
for (name, i, d), (leaves, root) in sorted(sums.items()):
    print("SUM", name, i, d, int(leaves), int(root))
)PY";

// A class's counters hold its descendants': the leaf label says which
// series add up, and their sums equal the root's, through an inner class
// too, for the daemon's counters and the poller's.  The process_* series
// are the host process's own.
TEST_F(MetricsTest, LeafSeriesSumToTheRootAndTheProcessSeriesAreTheHosts) {
    const std::string topology =
        "links:\n"
        "  - {name: simeth0, rate: 100M, far_end: {peer: simeth1}}\n"
        "  - {name: simeth1, rate: 100M, far_end: {peer: simeth0}}\n"
        "sources:\n"
        "  - {link: simeth0, kind: constant, proto: udp, src: 10.0.0.1:5004, dst: 10.0.1.2:5004, size: 200,"
        " rate: 1M, start: 1, stop: 2.5}\n"
        "  - {link: simeth0, kind: constant, proto: udp, src: 10.0.0.1:7000, dst: 10.0.1.2:80, size: 1000,"
        " rate: 2M, start: 1, stop: 2.5}\n"
        "  - {link: simeth0, kind: constant, proto: udp, src: 10.0.0.1:7001, dst: 10.0.1.2:20, size: 1000,"
        " rate: 12M, start: 1, stop: 2.5}\n"
        "  - {link: simeth0, kind: constant, proto: udp, src: 10.0.0.1:7002, dst: 10.0.1.2:9999, size: 500,"
        " rate: 1M, start: 1, stop: 2.5}\n";
    // bulk (2M, borrowing up to 4M) drops most of its 12M.  data's filter
    // takes only what its children take: a packet that stopped at an inner
    // class would be counted by no leaf.
    const std::string policy = R"(filters:
  - {name: voice, items: [{port: {remote: 5004, proto: udp}}]}
  - {name: web, items: [{port: {remote: 80, proto: udp}}]}
  - {name: bulk, items: [{port: {remote: 20, proto: udp}}]}
  - {name: data, items: [{port: {remote: 80, proto: udp}}, {port: {remote: 20, proto: udp}}]}
interfaces:
  - name: simeth0
    direction: out
    status: shape
    classes:
      - {name: root, rate: 10M}
      - {name: voice, parent: root, rate: 2M, priority: 0, filters: [voice]}
      - {name: data, parent: root, rate: 6M, priority: 1, filters: [data]}
      - {name: web, parent: data, rate: 3M, priority: 1, filters: [web]}
      - {name: bulk, parent: data, rate: 2M, max: 4M, priority: 2, filters: [bulk]}
      - {name: other, parent: root, rate: 1M, priority: 3, default: true}
)";
    const std::string sums = dir_.write("sums.py", kSums);
    for (const bool with_daemon : {true, false}) {
        SCOPED_TRACE(with_daemon ? "daemon" : "poller");
        std::vector<std::string> extra;
        if (with_daemon) {
            extra = {"--policy", dir_.write("policy.yaml", policy)};
        }
        start(extra, topology);
        // Without a daemon korvoctl holds the configuration while it runs.
        std::unique_ptr<RunningProgram> load;
        if (!with_daemon) {
            load = std::make_unique<RunningProgram>(std::vector<std::string>{
                KORVOCTL_BIN, "--rundir", host_->rundir(), "load", dir_.write("policy.yaml", policy)});
            ASSERT_TRUE(load->wait_for_err("loaded")) << host_->err_text();
        }
        // The sources run from 1 s to 2.5 s; the queues drain within 0.1 s; then
        // the figures stand still: wait for two alike a poll apart.
        std::string page, last;
        for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
            RunResult r = run_program({kCurl, "-sS", "--fail", "--max-time", "10", url_});
            ASSERT_EQ(r.status, 0) << r.err;
            RunResult p = run_program({kPython, sums, dir_.write("page.txt", r.out)});
            ASSERT_EQ(p.status, 0) << p.err << r.out;
            page = p.out;
            const auto counters = [](const std::string &t) {
                return t.substr(0, t.find("PROC")) + t.substr(t.find("CLASS"));
            };
            if (page.find("SUM korvo_class_drops_total simeth0 out ") != std::string::npos &&
                page.find("SUM korvo_class_drops_total simeth0 out 0 0") == std::string::npos &&
                counters(page) == counters(last)) {
                break;
            }
            last = page;
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        }
        std::istringstream in(page);
        std::map<std::string, std::string> classes;  // class -> "parent leaf"
        std::map<std::string, double> proc;
        double now = 0;
        int summed = 0;
        for (std::string kind; in >> kind;) {
            if (kind == "SUM") {
                std::string name, iface, dir;
                uint64_t leaves = 0, root = 0;
                in >> name >> iface >> dir >> leaves >> root;
                // Borrows are the class's own, not its descendants'.
                if (iface == "simeth0" && dir == "out" && name != "korvo_class_borrows_total" &&
                    (name.ends_with("_total") || name.starts_with("korvo_class_backlog"))) {
                    EXPECT_EQ(leaves, root) << name;
                    summed++;
                }
                if (name == "korvo_class_drop_bytes_total" || name == "korvo_class_bytes_total") {
                    EXPECT_GT(root, 0u) << name << " " << iface << " " << dir;
                }
            } else if (kind == "CLASS") {
                std::string iface, dir, cls, parent, leaf;
                in >> iface >> dir >> cls >> parent >> leaf;
                if (iface == "simeth0" && dir == "out") {
                    classes[cls] = parent + " " + leaf;
                }
            } else if (kind == "PROC") {
                std::string name;
                double v = 0;
                in >> name >> v >> now;
                proc[name] = v;
            }
        }
        // packets, bytes, drops, drop bytes and the two backlogs.
        EXPECT_EQ(summed, 6) << page;
        const std::map<std::string, std::string> tree = {
            {"root", "- false"},  {"voice", "root true"}, {"data", "root false"},
            {"web", "data true"}, {"bulk", "data true"},  {"other", "root true"},
        };
        EXPECT_EQ(classes, tree) << page;
        // The host started within the last minute, holds some memory and
        // descriptors, and has used some CPU.
        EXPECT_GT(proc["process_start_time_seconds"], now - 60) << page;
        EXPECT_LE(proc["process_start_time_seconds"], now + 1) << page;
        EXPECT_GT(proc["process_resident_memory_bytes"], 1e6) << page;
        EXPECT_GE(proc["process_virtual_memory_bytes"], proc["process_resident_memory_bytes"]) << page;
        EXPECT_GT(proc["process_open_fds"], 3) << page;
        EXPECT_LT(proc["process_open_fds"], proc["process_max_fds"]) << page;
        EXPECT_GT(proc["process_cpu_seconds_total"], 0) << page;
        if (load) {
            EXPECT_EQ(load->stop(SIGTERM).status, 0);
        }
        EXPECT_EQ(host_->stop(), 0) << host_->err_text().substr(0, 4000);
    }
}

// The kernel's caps are visible per interface, with a daemon and without
// one: at --max-flows 2 the third conversation of the shaped simeth0 gets
// no flow, its refusals count up, and every class still sends.  Without a
// daemon nothing is configured (no flow is kept): the series are there,
// at 0.
TEST_F(MetricsTest, TheCapsRefusalsArePublishedPerInterface) {
    for (const bool with_daemon : {true, false}) {
        SCOPED_TRACE(with_daemon ? "daemon" : "poller");
        std::vector<std::string> extra = {"--max-flows", "2"};
        if (with_daemon) {
            extra.insert(extra.end(), {"--policy", dir_.write("policy.yaml", file_text(kSamplePolicy))});
        }
        start(extra);
        Page a;
        for (auto until = Clock::now() + std::chrono::seconds(15); Clock::now() < until;) {
            a = scrape();
            if (a.get("korvo_interface_flows_refused_total", "simeth0") > (with_daemon ? 0 : -1)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (with_daemon) {
            ASSERT_GT(a.get("korvo_interface_flows_refused_total", "simeth0"), 0) << host_->err_text();
        } else {
            ASSERT_EQ(a.get("korvo_interface_flows_refused_total", "simeth0"), 0) << host_->err_text();
        }
        EXPECT_EQ(a.get("korvo_interface_flows", "simeth0"), with_daemon ? 2 : 0);
        EXPECT_EQ(a.get("korvo_interface_flows_max", "simeth0"), 2);
        EXPECT_EQ(a.get("korvo_interface_dyn_filters", "simeth0"), 0);
        EXPECT_EQ(a.get("korvo_interface_dyn_filters_refused_total", "simeth0"), 0);
        // One series per interface, not per direction; the other links'
        // interfaces are there too, below their cap.
        EXPECT_EQ(a.get("korvo_interface_flows_refused_total", "simeth0", "out"), -1);
        EXPECT_EQ(a.get("korvo_interface_flows_refused_total", "simeth2"), 0);
        EXPECT_EQ(a.get("korvo_interface_flows_max", "simeth2"), 2);
        if (with_daemon) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            const Page b = scrape();
            EXPECT_GT(b.get("korvo_interface_flows_refused_total", "simeth0"),
                      a.get("korvo_interface_flows_refused_total", "simeth0"));
            for (const char *cls : {"voice", "web", "bulk"}) {
                EXPECT_GT(b.get("korvo_class_packets_total", "simeth0", "out", cls),
                          a.get("korvo_class_packets_total", "simeth0", "out", cls))
                    << cls;
            }
            // The operator's views say so too, beside the output itself.
            for (const char *what : {"stats", "show"}) {
                const RunResult r = run_program({KORVOCTL_BIN, "--rundir", host_->rundir(), what});
                EXPECT_EQ(r.status, 0) << what << r.err;
                EXPECT_NE(r.err.find("interface simeth0: "), std::string::npos) << what << r.err;
                EXPECT_NE(r.err.find(" packets refused a new flow at the kernel's cap of 2"),
                          std::string::npos)
                    << what << r.err;
                EXPECT_EQ(r.err.find("interface simeth2"), std::string::npos) << what << r.err;
            }
        }
        host_.reset();
    }
}

TEST_F(MetricsTest, OtherRequestsOversizedHeadersAndSlowClientsAreRefusedWhileShapingGoesOn) {
    start_with_daemon(file_text(kSamplePolicy));
    Page a = scrape_until_counting("out", "voice");
    const auto t0 = Clock::now();

    // Header lines of 116 bytes: 100 of them are above the 8 KiB a
    // request may carry, 2000 far beyond what the host reads of one.
    auto header_lines = [](int n) {
        std::string r = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
        for (int i = 0; i < n; i++) {
            r += "X-Filler-" + std::to_string(1000 + i) + ": " + std::string(100, 'f') + "\r\n";
        }
        return r + "\r\n";
    };
    struct Case {
        const char *what;
        std::string request;
        int status;  // 0: refused (400 or 431, or closed without an answer)
    };
    const Case cases[] = {
        {"HEAD", "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"POST", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
        {"PUT", "PUT /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
        {"DELETE", "DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"another path", "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"a longer path", "GET /metrics/more HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"POST elsewhere", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 404},
        {"many header lines", header_lines(100), 431},
        {"endless header lines", header_lines(2000), 0},
        {"one huge header line", "GET /metrics HTTP/1.1\r\nX-Huge: " + std::string(65536, 'h') + "\r\n\r\n",
         0},
        {"HTTP/1.0", "GET /metrics HTTP/1.0\r\n\r\n", 200},
        {"a query", "GET /metrics?name[]=korvo_link_up HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"bare newlines", "GET /metrics HTTP/1.1\nHost: x\n\n", 200},
        {"a body", "GET /metrics HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'), 200},
        {"no version", "GET /metrics\r\n\r\n", 400},
        {"another version", "GET /metrics HTTP/2.0\r\n\r\n", 400},
        {"a header without a colon", "GET /metrics HTTP/1.1\r\nHost x\r\n\r\n", 400},
        {"a folded header", "GET /metrics HTTP/1.1\r\nX-A: 1\r\n  more\r\n\r\n", 400},
        {"a long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"an endless request line", "GET /" + std::string(65536, 'a'), 414},
    };
    for (const Case &c : cases) {
        const RawAnswer r = raw_request(port_, c.request);
        EXPECT_TRUE(r.closed) << c.what;
        if (c.status == 0) {
            EXPECT_TRUE(r.status == 0 || r.status == 400 || r.status == 431) << c.what << ": " << r.status;
        } else {
            EXPECT_EQ(r.status, c.status) << c.what;
        }
        if (c.status == 200 && c.request.rfind("HEAD", 0) == 0) {
            EXPECT_EQ(r.body, "") << c.what;
            EXPECT_NE(r.head.find("Content-Length: "), std::string::npos) << c.what << ": " << r.head;
        } else if (c.status == 200) {
            EXPECT_NE(r.body.find("# TYPE korvo_build_info gauge"), std::string::npos) << c.what;
        }
    }

    // Slow clients: half a request line, then nothing.  Each is dropped
    // without an answer, and a scrape meanwhile is answered.
    std::vector<int> slow;
    for (int i = 0; i < 6; i++) {
        const int fd = connect_to(port_);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, "GET /metr", 9, MSG_NOSIGNAL), 9);
        slow.push_back(fd);
    }
    const Page mid = scrape();
    EXPECT_GT(mid.get("korvo_class_packets_total", "simeth0", "out", "voice"), 0);
    for (int fd : slow) {
        const RawAnswer r = read_answer(fd, std::chrono::seconds(20));
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.status, 0);
        ::close(fd);
    }

    // A client that trickles its request, a byte at a time well within the
    // per-read timeout, is cut off at the request's deadline.
    {
        const int fd = connect_to(port_);
        ASSERT_GE(fd, 0);
        const std::string req = "GET /metrics HTTP/1.1\r\nX-Slow: " + std::string(100, 's');
        RawAnswer r;
        for (size_t i = 0; i < req.size() && !r.closed; i++) {
            if (::send(fd, &req[i], 1, MSG_NOSIGNAL) != 1) {
                r.closed = true;
                break;
            }
            r = read_answer(fd, std::chrono::milliseconds(300));
        }
        EXPECT_TRUE(r.closed) << "a trickling client kept its connection for " << req.size() * 300 << " ms";
        EXPECT_EQ(r.status, 0);
        ::close(fd);
    }

    // The shaping went on at its rate all along: the voice class's constant
    // 3 Mbit/s (frame bytes), within what a once-a-second poll can tell.
    const Page b = scrape();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double bytes = b.get("korvo_class_bytes_total", "simeth0", "out", "voice") -
                         a.get("korvo_class_bytes_total", "simeth0", "out", "voice");
    const double rate = bytes * 8 / secs;
    EXPECT_GT(rate, 3e6 * 0.5) << bytes << " bytes in " << secs << " s";
    EXPECT_LT(rate, 3e6 * 1.5) << bytes << " bytes in " << secs << " s";
    // The shaped root holds its 10 Mbit/s.
    const double root = (b.get("korvo_class_bytes_total", "simeth0", "out", "root") -
                         a.get("korvo_class_bytes_total", "simeth0", "out", "root")) *
                        8 / secs;
    EXPECT_GT(root, 10e6 * 0.5);
    EXPECT_LT(root, 10e6 * 1.5);
    EXPECT_EQ(host_->stop(), 0) << host_->err_text();
}

TEST_F(MetricsTest, WithoutADaemonItsOwnPollerFindsTheClasses) {
    start({});
    // Links and build figures without any configuration.
    Page a = scrape();
    EXPECT_EQ(a.get("korvo_build_info", "", "", ""), 1);
    EXPECT_GE(a.get("korvo_link_tx_frames_total", "simeth0"), 0);
    EXPECT_EQ(a.get("korvo_class_packets_total", "simeth0", "out", "voice"), -1);

    // korvoctl holds the configuration on its own stream.
    RunningProgram load({KORVOCTL_BIN, "--rundir", host_->rundir(), "load", kSamplePolicy});
    ASSERT_TRUE(load.started());
    a = scrape_until_counting("out", "voice");
    ASSERT_GT(a.get("korvo_class_packets_total", "simeth0", "out", "voice"), 0) << host_->err_text();
    EXPECT_EQ(a.get("korvo_class_rate_bits_per_second", "simeth0", "out", "web"), 4e6);
    EXPECT_EQ(a.get("korvo_class_max_bits_per_second", "simeth0", "out", "bulk"), 5e6);
    EXPECT_GE(a.get("korvo_class_packets_total", "simeth0", "in", "root"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const Page b = scrape();
    for (const char *cls : {"root", "voice", "web"}) {
        EXPECT_GT(b.get("korvo_class_bytes_total", "simeth0", "out", cls),
                  a.get("korvo_class_bytes_total", "simeth0", "out", cls))
            << cls;
    }

    // When korvoctl ends, korvo clears the configuration: the classes go.
    (void)load.stop(SIGTERM);
    bool gone = false;
    for (auto until = Clock::now() + std::chrono::seconds(10); !gone && Clock::now() < until;) {
        gone = scrape().get("korvo_class_packets_total", "simeth0", "out", "voice") == -1;
        if (!gone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(host_->stop(), 0) << host_->err_text();
}

// Bad addresses and a port in use stop the host at start, with a message.
TEST(MetricsStartTest, ABadAddressOrAPortInUseIsAnErrorAtStart) {
    for (const char *bad : {"127.0.0.1", "localhost:9100", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:",
                            "::1:9100", "[::1]9100", "[::1:9100", "1.2.3:80", "[127.0.0.1]:80"}) {
        RunResult r = run_program({KORVO_HOST_BIN, "--metrics", bad});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find("korvo-host: --metrics needs ADDR:PORT"), std::string::npos)
            << bad << ": " << r.err;
        EXPECT_NE(r.err.find(std::string("not '") + bad + "'"), std::string::npos) << r.err;
    }

    // Someone else listens on the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));
    TempDir dir;
    RunResult r = run_program({KORVO_HOST_BIN, "--rundir", dir.path(), "--topology",
                               dir.write("topology.yaml", file_text(kSampleTopology)), "--metrics",
                               "127.0.0.1:" + port});
    ::close(fd);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot listen for metrics on 127.0.0.1:" + port + ": Address already in use"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("korvo-host: ready"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("outstanding kernel memory: 0 bytes"), std::string::npos) << r.err;
}

// The endpoint on IPv6 loopback, where the machine has it.
TEST(MetricsStartTest, AnIpv6AddressInBrackets) {
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool have_v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (probe >= 0) {
        ::close(probe);
    }
    if (!have_v6) {
        std::printf("SKIPPED: this machine has no IPv6 loopback address\n");
        GTEST_SKIP() << "no IPv6 loopback";
    }
    if (::access(kCurl, X_OK) != 0) {
        GTEST_SKIP() << "SKIPPED: " << kCurl << " is missing";
    }
    HostProcess host(KORVO_HOST_BIN, file_text(kSampleTopology), {"--metrics", "[::1]:0"});
    ASSERT_TRUE(host.ready()) << host.err_text();
    const std::string &err = host.err_text();
    const size_t at = err.find("metrics http://[::1]:");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string url = err.substr(at + 8, err.find_first_of(" \n", at + 8) - at - 8);
    RunResult r = run_program({kCurl, "-sS", "-g", "--fail", "--max-time", "10", url});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("korvo_link_tx_frames_total{interface=\"simeth0\"}"), std::string::npos) << r.out;
    EXPECT_EQ(host.stop(), 0) << host.err_text();
}

// ------------------------------------------------- hostile clients

constexpr uid_t kNobody = 65534;

#define NEED_ROOT()                                                                         \
    if (geteuid() != 0) {                                                                   \
        std::printf(                                                                        \
            "SKIPPED: the hostile clients run under a second uid (65534), which only root " \
            "can switch to\n");                                                             \
        GTEST_SKIP() << "needs root";                                                       \
    }

// Runs fn in a child process under uid and gid 65534; its exit status is
// fn's result.
pid_t spawn_as_nobody(const std::function<int()> &fn) {
    return korvo_test::spawn_as(kNobody, fn);
}

// Waits until fd is readable, reading what the host writes meanwhile (a
// host whose standard error fills up would stop); false after limit.
bool wait_readable(HostProcess &host, int fd, std::chrono::seconds limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            return true;
        }
        (void)host.wait_for("\x01", std::chrono::milliseconds(20));
    }
    return false;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        n++;
    }
    return n;
}

// The process's open descriptors numbered below a bound (those it may
// still open are below its RLIMIT_NOFILE; any above were inherited).
size_t open_descriptors(pid_t pid, int below = INT32_MAX) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        n += std::atoi(it->path().filename().c_str()) < below ? 1 : 0;
    }
    return n;
}

// A connection attempt that does not wait for the handshake.
int connect_nonblocking(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One scrape over a raw connection, timed from the connect to the close.
struct TimedScrape {
    RawAnswer a;
    double ms = 0;
};
TimedScrape timed_scrape(int port, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto t0 = Clock::now();
    TimedScrape t;
    const int fd = connect_to(port);
    if (fd >= 0) {
        const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        t.a = read_answer(fd, timeout);
        ::close(fd);
    }
    t.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return t;
}

void print_latencies(const char *what, std::vector<double> ms) {
    if (ms.empty()) {
        return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%s: %zu scrapes, min %.2f ms, median %.2f ms, max %.2f ms\n", what, ms.size(), ms.front(),
                ms[ms.size() / 2], ms.back());
}

// Thousands of idle connections to the metrics port, from another user,
// take neither the descriptors the control socket needs nor the scrapes':
// root's korvoctl is answered, a scrape is answered, and the host holds
// few of those connections.  (The host runs with 1,024 descriptors here,
// the flood tries 5,000.)
TEST_F(MetricsTest, ThousandsOfIdleConnectionsLeaveTheControlSocketAndScrapesServed) {
    NEED_ROOT();
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    rlimit low = ours;
    low.rlim_cur = std::min<rlim_t>(1024, ours.rlim_cur);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    start_with_daemon(file_text(kSamplePolicy));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
    if (HasFatalFailure()) {
        return;
    }
    (void)scrape_until_counting("out", "voice");
    const size_t fds_before = open_descriptors(host_->pid());

    constexpr int kIdle = 5000;
    int ready[2], done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const int port = port_;
    const pid_t child = spawn_as_nobody([&] {
        ::close(ready[0]);
        ::close(done[1]);
        std::vector<int> held;
        for (int i = 0; i < kIdle; i++) {
            const int fd = connect_nonblocking(port);
            if (fd >= 0) {
                held.push_back(fd);
            }
        }
        const int n = static_cast<int>(held.size());
        (void)!::write(ready[1], &n, sizeof n);
        char b;
        (void)!::read(done[0], &b, 1);  // held until the parent is done
        return 0;
    });
    ::close(ready[1]);
    ::close(done[0]);
    ASSERT_TRUE(wait_readable(*host_, ready[0], std::chrono::seconds(60)));
    int opened = 0;
    ASSERT_EQ(::read(ready[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
    ::close(ready[0]);
    std::printf("uid 65534 opened %d of %d connections\n", opened, kIdle);
    EXPECT_GE(opened, kIdle / 2);
    drain_host_for(std::chrono::seconds(3));

    // The host holds a handful of them at most.
    const size_t fds_during = open_descriptors(host_->pid());
    std::printf("host descriptors: %zu before, %zu during the flood\n", fds_before, fds_during);
    EXPECT_LE(fds_during, fds_before + 64 + 8);
    // Root's control requests and a scrape are answered meanwhile.
    const RunResult stats = run_program({KORVOCTL_BIN, "--rundir", host_->rundir(), "stats"});
    EXPECT_EQ(stats.status, 0) << stats.out << stats.err;
    EXPECT_NE(stats.out.find("voice"), std::string::npos) << stats.out;
    const TimedScrape t = timed_scrape(port_);
    EXPECT_EQ(t.a.status, 200) << t.ms << " ms";
    EXPECT_NE(t.a.body.find("korvo_class_packets_total"), std::string::npos);
    std::printf("a scrape during the flood took %.2f ms\n", t.ms);

    ::close(done[1]);
    EXPECT_EQ(wait_child(*host_, child, std::chrono::seconds(30)), 0);
    // The refusals are told in a line or two, naming the user.
    const std::string &err = host_->err_text();
    const size_t lines = count_of(err, "metrics: connections refused:");
    EXPECT_GE(lines, 1u) << err.substr(0, 4000);
    EXPECT_LE(lines, 2u) << err.substr(0, 4000);
    EXPECT_NE(err.find("over a peer's limit of 8 (the last from uid 65534)"), std::string::npos)
        << err.substr(0, 4000);
    EXPECT_EQ(host_->stop(), 0) << host_->err_text().substr(0, 4000);
}

// 100 slowloris connections from another user (a header line a second,
// each reconnected when dropped) and a flood of idle connections tried
// beside them do not hold up scrapes.
TEST_F(MetricsTest, SlowlorisAndIdleFloodsDoNotDelayScrapes) {
    NEED_ROOT();
    start_with_daemon(file_text(kSamplePolicy));
    (void)scrape_until_counting("out", "voice");

    constexpr size_t kSlow = 100;
    constexpr size_t kIdleTried = 15000;
    int ready[2], done[2], report[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const int port = port_;
    const pid_t child = spawn_as_nobody([&] {
        ::close(ready[0]);
        ::close(done[1]);
        ::close(report[0]);
        struct Slow {
            int fd = -1;
            bool started = false;
        };
        std::vector<Slow> slow(kSlow);
        std::vector<int> idle;
        size_t reconnects = 0;
        auto next_line = Clock::now();
        bool announced = false;
        for (auto until = Clock::now() + std::chrono::seconds(120); Clock::now() < until;) {
            pollfd d{done[0], POLLIN, 0};
            if (::poll(&d, 1, 0) > 0) {
                break;
            }
            const bool line_due = Clock::now() >= next_line;
            for (Slow &s : slow) {
                char b[256];
                if (s.fd >= 0 && ::recv(s.fd, b, sizeof b, MSG_DONTWAIT) == 0) {
                    ::close(s.fd);
                    s = Slow{};
                    reconnects++;
                }
                if (s.fd < 0) {
                    s.fd = connect_nonblocking(port);
                }
                if (s.fd >= 0 && line_due) {
                    const char *what = s.started ? "X-Slow: 1\r\n" : "GET /metrics HTTP/1.1\r\nHost: x\r\n";
                    s.started =
                        ::send(s.fd, what, std::strlen(what), MSG_NOSIGNAL | MSG_DONTWAIT) > 0 || s.started;
                }
            }
            if (line_due) {
                next_line += std::chrono::seconds(1);
            }
            for (int i = 0; i < 200 && idle.size() < kIdleTried; i++) {
                const int fd = connect_nonblocking(port);
                if (fd >= 0) {
                    idle.push_back(fd);
                }
            }
            if (!announced && idle.size() >= kIdleTried / 4) {
                const char b = 1;
                (void)!::write(ready[1], &b, 1);
                announced = true;
            }
            ::usleep(10000);
        }
        const size_t figures[2] = {idle.size(), reconnects};
        (void)!::write(report[1], figures, sizeof figures);
        return 0;
    });
    ::close(ready[1]);
    ::close(done[0]);
    ::close(report[1]);
    ASSERT_TRUE(wait_readable(*host_, ready[0], std::chrono::seconds(60)));
    ::close(ready[0]);

    std::vector<double> ms;
    for (int i = 0; i < 50; i++) {
        const TimedScrape t = timed_scrape(port_);
        EXPECT_EQ(t.a.status, 200) << "scrape " << i << " after " << t.ms << " ms";
        if (t.a.status != 200) {
            break;
        }
        EXPECT_NE(t.a.body.find("korvo_link_tx_frames_total"), std::string::npos);
        ms.push_back(t.ms);
        drain_host_for(std::chrono::milliseconds(100));
    }
    print_latencies("scrapes beside 100 slowloris connections and an idle flood", ms);
    // Generous: the page is built and sent in well under 100 ms; this
    // allows for a loaded machine and a sanitizer.
    ASSERT_FALSE(ms.empty());
    EXPECT_LT(*std::max_element(ms.begin(), ms.end()), 2000.0);

    ::close(done[1]);
    EXPECT_EQ(wait_child(*host_, child, std::chrono::seconds(30)), 0);
    size_t figures[2] = {};
    if (::read(report[0], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures)) {
        std::printf("uid 65534 tried %zu idle connections; its slowloris ones were dropped %zu times\n",
                    figures[0], figures[1]);
    }
    ::close(report[0]);
    EXPECT_EQ(host_->stop(), 0) << host_->err_text().substr(0, 4000);
}

// A request for many ranges of the page, or for a compressed page, gets
// the whole page once, uncompressed.
TEST_F(MetricsTest, RangesAndCompressionAreIgnored) {
    start_with_daemon(file_text(kSamplePolicy));
    const TimedScrape plain = timed_scrape(port_);
    ASSERT_EQ(plain.a.status, 200);
    const size_t size = plain.a.body.size();
    ASSERT_GT(size, 1000u);

    std::string many = "bytes=0-";
    while (many.size() < 7500) {
        many += ",0-";
    }
    struct Case {
        const char *what;
        std::string headers;
    };
    const Case cases[] = {
        {"2,500 ranges", "Range: " + many + "\r\n"},
        {"one range", "Range: bytes=0-99\r\n"},
        {"a suffix range", "Range: bytes=-10\r\n"},
        {"overlapping ranges", "Range: bytes=0-500,100-600,200-700\r\n"},
        {"a range and If-Range", "Range: bytes=0-99\r\nIf-Range: \"x\"\r\n"},
        {"compression", "Accept-Encoding: gzip, deflate, br, zstd\r\n"},
        {"ranges and compression", "Range: " + many.substr(0, 4000) + "\r\nAccept-Encoding: gzip\r\n"},
    };
    for (const Case &c : cases) {
        const RawAnswer r = raw_request(port_, "GET /metrics HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n");
        EXPECT_EQ(r.status, 200) << c.what << ": " << r.head.substr(0, 200);
        // The page of the moment: its figures may have grown a few digits.
        EXPECT_GE(r.body.size(), size) << c.what;
        EXPECT_LT(r.body.size(), size + 1024) << c.what;
        EXPECT_EQ(r.head.find("Content-Range"), std::string::npos) << c.what;
        EXPECT_EQ(r.head.find("Content-Encoding"), std::string::npos) << c.what;
        EXPECT_NE(r.head.find("Content-Length: " + std::to_string(r.body.size()) + "\r\n"), std::string::npos)
            << c.what << ": " << r.head;
        EXPECT_NE(r.body.find("# TYPE korvo_build_info gauge"), std::string::npos) << c.what;
    }
    EXPECT_EQ(host_->stop(), 0) << host_->err_text();
}

// Whether the server keeps a connection (nothing arrives on it for a
// while) or closes it at once (its end arrives).
bool held(int fd, std::chrono::milliseconds for_how_long = std::chrono::milliseconds(200)) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(for_how_long.count())) == 0;
}
bool closed_at_once(int fd) {
    const RawAnswer r = read_answer(fd, std::chrono::seconds(2));
    return r.closed && r.status == 0;
}

// At most --metrics-max-per-peer connections of one user, at most
// --metrics-max-connections in all; the others are closed as soon as they
// arrive.
TEST_F(MetricsTest, ThePerPeerAndTotalLimitsHold) {
    NEED_ROOT();
    start({"--metrics-max-connections", "3", "--metrics-max-per-peer", "2"});
    int ready[2], done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const int port = port_;
    const pid_t child = spawn_as_nobody([&] {
        ::close(ready[0]);
        ::close(done[1]);
        const int a = connect_to(port), b = connect_to(port), c = connect_to(port);
        // Its first two are kept, its third is over its share.
        const char ok = a >= 0 && b >= 0 && c >= 0 && closed_at_once(c) && held(a) && held(b) ? 1 : 0;
        (void)!::write(ready[1], &ok, 1);
        char x;
        (void)!::read(done[0], &x, 1);
        return ok ? 0 : 1;
    });
    ::close(ready[1]);
    ::close(done[0]);
    ASSERT_TRUE(wait_readable(*host_, ready[0], std::chrono::seconds(20)));
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, 1) << "uid 65534's share of 2";
    // Root has a share of its own, but only one connection is left of the
    // three.
    const int mine = connect_to(port_), more = connect_to(port_);
    ASSERT_GE(mine, 0);
    ASSERT_GE(more, 0);
    EXPECT_TRUE(closed_at_once(more)) << "a fourth connection";
    EXPECT_TRUE(held(mine));
    ::close(more);
    ::close(done[1]);
    EXPECT_EQ(wait_child(*host_, child, std::chrono::seconds(20)), 0);
    // Its connections gone, a scrape is served again.
    ::close(mine);
    (void)scrape();
    EXPECT_EQ(host_->stop(), 0) << host_->err_text().substr(0, 4000);
}

// With few descriptors left the endpoint takes none of the last ones: the
// host runs with 48 here, of which the endpoint leaves 16 free, and the
// control socket goes on serving.
TEST_F(MetricsTest, TheLastDescriptorsAreLeftToTheHost) {
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    rlimit low = ours;
    low.rlim_cur = std::min<rlim_t>(48, ours.rlim_cur);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    start({"--policy", dir_.write("policy.yaml", file_text(kSamplePolicy)), "--metrics-max-per-peer", "64"});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
    if (HasFatalFailure()) {
        return;
    }
    const size_t before = open_descriptors(host_->pid(), 48);
    std::vector<int> fds;
    for (int i = 0; i < 40; i++) {
        const int fd = connect_to(port_);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    drain_host_for(std::chrono::milliseconds(300));
    size_t kept = 0;
    for (int fd : fds) {
        kept += held(fd, std::chrono::milliseconds(1)) ? 1 : 0;
    }
    const size_t during = open_descriptors(host_->pid(), 48);
    std::printf("host descriptors below 48: %zu before, %zu with %zu metrics connections kept of 40\n",
                before, during, kept);
    EXPECT_LE(during, 48u - 16u);
    EXPECT_GE(kept, 1u);
    EXPECT_LT(kept, 40u);
    const RunResult stats = run_program({KORVOCTL_BIN, "--rundir", host_->rundir(), "stats"});
    EXPECT_EQ(stats.status, 0) << stats.out << stats.err;
    EXPECT_TRUE(host_->wait_for("to keep 16 descriptors for the host")) << host_->err_text().substr(0, 4000);
    for (int fd : fds) {
        ::close(fd);
    }
    EXPECT_EQ(host_->stop(), 0) << host_->err_text().substr(0, 4000);
}

}  // namespace
