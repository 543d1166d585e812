// korvo-host's metrics endpoint (--metrics ADDR:PORT): the class counters,
// the links' counters and the host's own figures over HTTP, in the text
// exposition format that scrapers of time series read (version 0.0.4).
//
// Where the figures come from:
// - classes: the configuration daemon's 64-bit counters when the host runs
//   one (--policy); without one, a ClassPoller of the endpoint's own reads
//   every class of every plumbed direction once a second through a control
//   stream of its own and keeps the same 64-bit totals;
// - interfaces: what the kernel's caps on flows and dynamic filters have
//   turned away, read by the ClassPoller (CBQ_GET_IF_COUNTERS) once a
//   second, with a daemon too (the poller then reads no class);
// - links: Network::link_counters(), what the drivers and the sources count.
//
// Threads: the HTTP server accepts and answers on one thread of its own,
// with non-blocking sockets and poll().  A scrape copies the figures out
// under the locks of their owners (the daemon's or the poller's sample
// lock, the drivers' and the ip module's locks) and formats the page
// outside them; it never issues a control command, so it never enters
// korvo's perimeter.  The poller's control commands are the only perimeter
// work, once a second, as the daemon's own poll.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "daemon.h"
#include "topology.h"

namespace korvo_host {

// The address the endpoint listens on: "127.0.0.1:9100", "[::1]:0".
struct MetricsAddress {
    std::string host;  // numeric, without brackets
    int port = 0;      // 0: the kernel picks a free one
    bool v6 = false;
};
// Parses ADDR:PORT (a numeric IPv4 address, or an IPv6 address in
// brackets, and a port 0 .. 65535); nothing, with *err, when it is not one.
std::optional<MetricsAddress> parse_metrics_address(const std::string &s, std::string *err);

// One interface's figures from the kernel's caps, as a poll left them.
struct IfaceSample {
    std::string iface;           // simeth0
    uint64_t flows = 0;          // flows in its table
    uint64_t max_flows = 0;      // korvo_max_flows; 0: no limit
    uint64_t flows_refused = 0;  // packets refused a new flow at the cap, since plumbing
    uint64_t dyn_filters = 0;    // dynamic FTP/TFTP filters, pending and made
    uint64_t dyn_refused = 0;    // dynamic filters refused at their cap, since plumbing
};

// The process's own figures, as the scrapers' client libraries export them.
struct ProcessFigures {
    bool ok = false;  // /proc could be read
    double cpu_seconds = 0;
    uint64_t open_fds = 0;
    uint64_t max_fds = 0;
    uint64_t virtual_bytes = 0;
    uint64_t resident_bytes = 0;
    double start_time_s = 0;  // since the epoch
};
// From /proc/self; ok false where it cannot be read.
ProcessFigures read_process_figures();

// Everything one page shows.
struct MetricsPage {
    std::string version;        // the host's version
    double uptime_s = 0;        // since the host started
    uint64_t kmem_bytes = 0;    // the kernel's outstanding memory: kmem bytes
    uint64_t kmem_mblks = 0;    // and message blocks
    bool have_classes = false;  // a daemon or a poller supplies class figures
    std::vector<korvohost::ClassSample> classes;
    std::vector<IfaceSample> ifaces;
    std::vector<LinkCounters> links;
    ProcessFigures process;
};
// The page in the text exposition format: HELP and TYPE for every metric,
// label values escaped (backslash, double quote, newline).
std::string format_metrics(const MetricsPage &p);

// Reads the interfaces' counters (CBQ_GET_IF_COUNTERS) and, for a host
// without a configuration daemon, the classes of the plumbed directions
// through a control stream of its own, once a second, on a thread of its
// own.
class ClassPoller {
public:
    using Log = std::function<void(const std::string &)>;
    // socket: the host's control socket; ifhandle_lines: the network's
    // "simeth0 out 3" lines; classes: false when the daemon supplies the
    // class figures (only the interfaces are read then).
    ClassPoller(std::string socket, const std::vector<std::string> &ifhandle_lines, Log log,
                bool classes = true);
    ~ClassPoller();
    ClassPoller(const ClassPoller &) = delete;
    ClassPoller &operator=(const ClassPoller &) = delete;

    // Connects and starts the thread; false with *err.
    bool start(std::string *err);
    // Ends the thread and closes its stream.  Idempotent.
    void stop();
    // The classes' figures at the last poll.  Callable from any thread.
    std::vector<korvohost::ClassSample> samples() const;
    // The interfaces' figures at the last poll, one per interface.
    std::vector<IfaceSample> iface_samples() const;

private:
    struct Direction {
        std::string iface, dir;
        uint32_t ifhandle = 0;
    };
    struct Tracked {
        korvohost::ClassSample s;
        uint32_t last[5] = {};  // npackets, nbytes, drops, borrows, bdrops at the last poll
    };
    void run();
    void poll_once();
    std::vector<IfaceSample> poll_ifaces();

    std::string socket_;
    std::vector<Direction> dirs_;
    Log log_;
    bool classes_ = true;
    std::optional<kr::Client> c_;
    std::thread thread_;
    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    // Poller's thread only: by (ifhandle << 32 | clhandle).
    std::vector<std::pair<uint64_t, Tracked>> tracked_;

    mutable std::mutex samples_mu_;
    std::vector<korvohost::ClassSample> samples_;  // guarded by samples_mu_
    std::vector<IfaceSample> ifaces_;              // guarded by samples_mu_
};

// The HTTP server's bounds.  Every connection costs a descriptor and a
// slot until it is answered or dropped; these keep what clients can hold
// small beside what the control socket and the links need.
struct MetricsLimits {
    // Connections open at once, all peers together.
    unsigned max_connections = 64;
    // Connections open at once from one peer: one local uid for a client on
    // this machine (loopback or one of the host's own addresses), else one
    // remote address.
    unsigned max_per_peer = 8;
    // A request must arrive whole within this of its connection's accept.
    unsigned request_timeout_ms = 2000;
    // The answer must be taken whole within this.
    unsigned write_timeout_ms = 5000;
    // Descriptors kept free for the rest of the host: no connection is
    // taken while fewer than this are free below RLIMIT_NOFILE.  0: an
    // eighth of the limit at start, at least 16 and at most 1,024.
    unsigned fd_reserve = 0;
};

// The live page (GET /): the classes of every direction as a tree with
// their rate, max, sent rate and backlog, and a chart of the last minutes
// of sent rate per class, drawn in the browser from the figures at
// kLiveFiguresPath fetched once a second.  One self-contained text: no
// script, style or font from anywhere else.
const char *live_page_html();
inline constexpr const char *kLiveFiguresPath = "/live.json";
// The figures of the page as JSON: the classes' counters as the metrics
// carry them, with when they were read, and the links' counters.
std::string format_live_json(const MetricsPage &p);

// The HTTP side: GET and HEAD of /metrics, / and /live.json, one request per connection;
// other paths 404, other methods 405, oversized requests refused, slow
// clients dropped, connections beyond the limits closed at once.  One
// thread of its own polls the listening socket and every connection.
class MetricsServer {
public:
    using PageFn = std::function<MetricsPage()>;
    using Log = std::function<void(const std::string &)>;
    MetricsServer();
    ~MetricsServer();  // stops
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

    // Binds to the address and starts serving pages built by page (called
    // on the server's thread); log gets the lines about refused
    // connections (at most one every 10 s).  False with *err.
    bool start(const MetricsAddress &a, PageFn page, const MetricsLimits &limits, Log log, std::string *err);
    // "http://127.0.0.1:41234/metrics", with the port bound.
    const std::string &url() const noexcept { return url_; }
    // Stops accepting, closes open connections and joins the thread.
    // Idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string url_;
};

}  // namespace korvo_host
