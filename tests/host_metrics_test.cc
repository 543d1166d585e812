// korvo-host --metrics as a scraper sees it: the page parses with the
// exposition-format parser of Debian's python3-prometheus-client, the
// counters rise under the sample traffic (from the daemon's totals, and
// from the endpoint's own poller without a daemon), requests other than
// GET or HEAD of /metrics, oversized headers and slow clients are refused
// while the shaping goes on at its rate, and a bad address or a port in use
// stops the host at start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

    void start(std::vector<std::string> extra) {
        extra.insert(extra.end(), {"--workers", "2", "--metrics", "127.0.0.1:0"});
        host_ = std::make_unique<HostProcess>(KORVO_HOST_BIN, file_text(kSampleTopology), extra);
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
        {"korvo_class_packets", "counter"},
        {"korvo_class_bytes", "counter"},
        {"korvo_class_drops", "counter"},
        {"korvo_class_borrows", "counter"},
        {"korvo_class_backlog_packets", "gauge"},
        {"korvo_class_backlog_bytes", "gauge"},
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
        {"another path", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"a longer path", "GET /metrics/more HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"POST elsewhere", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 404},
        {"many header lines", header_lines(100), 431},
        {"endless header lines", header_lines(2000), 0},
        {"one huge header line", "GET /metrics HTTP/1.1\r\nX-Huge: " + std::string(65536, 'h') + "\r\n\r\n",
         0},
    };
    for (const Case &c : cases) {
        const RawAnswer r = raw_request(port_, c.request);
        EXPECT_TRUE(r.closed) << c.what;
        if (c.status == 0) {
            EXPECT_TRUE(r.status == 0 || r.status == 400 || r.status == 431) << c.what << ": " << r.status;
        } else {
            EXPECT_EQ(r.status, c.status) << c.what;
        }
        if (c.status == 200) {
            EXPECT_EQ(r.body, "") << c.what;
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

}  // namespace
