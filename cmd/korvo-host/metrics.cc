// korvo-host's metrics endpoint: see metrics.h.
#include "metrics.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string_view>

#include "korvo_wire.h"

namespace korvo_host {

namespace {

using korvohost::ClassSample;

constexpr auto kPollInterval = std::chrono::seconds(1);
// How far the endpoint's threads stand back from the engine's (nice).
constexpr int kServerNice = 10;
// A scrape is small: a request line and a few headers, no body.  The most
// bytes a request line may take, and the header lines all together.
constexpr size_t kMaxRequestLine = 8192;
constexpr size_t kMaxHeaderBytes = 8192;
// The most bytes read of one request.  A request not whole by then is
// refused (431, or 414 while its first line has not ended), so that an
// endless header takes no more memory than this.
constexpr size_t kMaxRequestBytes = kMaxRequestLine + kMaxHeaderBytes + 4;
constexpr size_t kPageEntries = 32;  // class pairs per list request

bool parse_port(const std::string &s, int *port) {
    // Five digits at most keep v at or below 99999, so the sum below can't overflow an int.
    // Leading zeros pass: "00080" gives 80. *port is written only on success.
    if (s.empty() || s.size() > 5) {
        return false;
    }
    int v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        v = v * 10 + (ch - '0');
    }
    if (v > 65535) {
        return false;
    }
    *port = v;
    return true;
}

// A label value as the exposition format wants it.
std::string label_escape(const std::string &s) {
    std::string o;
    o.reserve(s.size());
    // One pass over the input, so a backslash added here is not escaped a second time: a"b becomes
    // a\"b. Bytes other than the three special ones pass through unchanged.
    for (char ch : s) {
        switch (ch) {
            case '\\':
                o += "\\\\";
                break;
            case '"':
                o += "\\\"";
                break;
            case '\n':
                o += "\\n";
                break;
            default:
                o += ch;
        }
    }
    return o;
}

// Writes the HELP and TYPE lines of one metric family.
void family(std::string &out, const char *name, const char *type, const char *help) {
    // The help text goes in as it is, so callers must pass text without backslashes or newlines.
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Appends one line of the form name{labels} value. The labels must already be escaped and joined,
// as class_labels and link_labels do. The buffer is ample: a space, at most 20 digits for a
// uint64_t, the newline and the terminator make 23 bytes.
void sample(std::string &out, const char *name, const std::string &labels, uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, " %" PRIu64 "\n", v);
    out += name;
    out += '{';
    out += labels;
    out += '}';
    out += b;
}

// parent and leaf tell the hierarchy: a class's counters hold its
// descendants', so only the leaf="true" series of a direction add up (to
// its root's, when no packet stops at an inner class).
std::string class_labels(const ClassSample &c) {
    return "interface=\"" + label_escape(c.iface) + "\",direction=\"" + label_escape(c.direction) +
           "\",class=\"" + label_escape(c.name) + "\",parent=\"" + label_escape(c.parent) + "\",leaf=\"" +
           (c.leaf ? "true" : "false") + "\"";
}

std::string link_labels(const LinkCounters &l) {
    return "interface=\"" + label_escape(l.name) + "\"";
}

const char *status_text(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 200:
            return "OK";
        case 405:
            return "Method Not Allowed";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        default:
            return "Error";
    }
}

}  // namespace

// The host must be numeric because inet_pton does no name lookup, so parsing can't block on a
// resolver. Each branch sets ok only when the address itself is valid; the port is checked once
// for both forms at the end.
std::optional<MetricsAddress> parse_metrics_address(const std::string &s, std::string *err) {
    MetricsAddress a;
    std::string port;
    bool ok = false;
    if (!s.empty() && s[0] == '[') {
        // For "[::1]:0" the closing bracket is at index 4, so the host is the 3 characters from
        // index 1 and the port starts at index 6. Without a colon right after the bracket, ok
        // stays false.
        const size_t close = s.find(']');
        if (close != std::string::npos && close + 1 < s.size() && s[close + 1] == ':') {
            a.host = s.substr(1, close - 1);
            port = s.substr(close + 2);
            in6_addr v6{};
            a.v6 = true;
            ok = inet_pton(AF_INET6, a.host.c_str(), &v6) == 1;
        }
    } else {
        // The last colon splits host from port. An IPv6 address without brackets, such as
        // ::1:9100, leaves the host "::1", which the IPv4 parse refuses.
        const size_t colon = s.rfind(':');
        if (colon != std::string::npos) {
            a.host = s.substr(0, colon);
            port = s.substr(colon + 1);
            in_addr v4{};
            ok = inet_pton(AF_INET, a.host.c_str(), &v4) == 1;
        }
    }
    if (!ok || !parse_port(port, &a.port)) {
        *err =
            "--metrics needs ADDR:PORT with a numeric IPv4 address or an IPv6 address in brackets "
            "and a port 0 .. 65535 (e.g. 127.0.0.1:9100, [::1]:0), not '" +
            s + "'";
        return std::nullopt;
    }
    return a;
}

namespace {

// The process_* families with the names, types and help texts that the
// client libraries of the usual scrapers export, so that their dashboards
// and alerts work unchanged.
void format_process(std::string &out, const ProcessFigures &f) {
    if (!f.ok) {
        return;
    }
    char b[96];
    family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    std::snprintf(b, sizeof b, "process_cpu_seconds_total %.2f\n", f.cpu_seconds);
    out += b;
    family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    std::snprintf(b, sizeof b, "process_open_fds %" PRIu64 "\n", f.open_fds);
    out += b;
    family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    std::snprintf(b, sizeof b, "process_max_fds %" PRIu64 "\n", f.max_fds);
    out += b;
    family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    std::snprintf(b, sizeof b, "process_virtual_memory_bytes %" PRIu64 "\n", f.virtual_bytes);
    out += b;
    family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    std::snprintf(b, sizeof b, "process_resident_memory_bytes %" PRIu64 "\n", f.resident_bytes);
    out += b;
    family(out, "process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
    std::snprintf(b, sizeof b, "process_start_time_seconds %.2f\n", f.start_time_s);
    out += b;
}

}  // namespace

// /proc/self/stat's fields after the command name (which may hold spaces
// and parentheses, so the last ')' ends it): utime and stime (14, 15),
// starttime (22) in clock ticks since boot, vsize (23) bytes, rss (24)
// pages; the boot time from /proc/stat's btime; the descriptors counted in
// /proc/self/fd, at most the soft RLIMIT_NOFILE of them.
ProcessFigures read_process_figures() {
    ProcessFigures f;
    std::FILE *st = std::fopen("/proc/self/stat", "re");
    if (st == nullptr) {
        return f;
    }
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, st);
    std::fclose(st);
    buf[n] = '\0';
    const char *close = std::strrchr(buf, ')');
    if (close == nullptr) {
        return f;
    }
    std::istringstream in(close + 1);
    std::vector<std::string> fields;  // fields[0] is field 3 (state)
    for (std::string w; in >> w;) {
        fields.push_back(w);
    }
    if (fields.size() < 22) {
        return f;
    }
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    auto field = [&](int k) { return std::strtod(fields[static_cast<size_t>(k - 3)].c_str(), nullptr); };
    f.cpu_seconds = (field(14) + field(15)) / hz;
    f.virtual_bytes = static_cast<uint64_t>(field(23));
    f.resident_bytes = static_cast<uint64_t>(field(24) * page);
    double btime = 0;
    if (std::FILE *ps = std::fopen("/proc/stat", "re"); ps != nullptr) {
        char line[256];
        while (std::fgets(line, sizeof line, ps) != nullptr) {
            if (std::strncmp(line, "btime ", 6) == 0) {
                btime = std::strtod(line + 6, nullptr);
                break;
            }
        }
        std::fclose(ps);
    }
    f.start_time_s = btime + field(22) / hz;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        f.max_fds = rl.rlim_cur;
    }
    if (DIR *d = ::opendir("/proc/self/fd"); d != nullptr) {
        uint64_t count = 0;
        while (const dirent *e = ::readdir(d)) {
            if (e->d_name[0] != '.') {
                count++;
            }
        }
        ::closedir(d);
        f.open_fds = count > 0 ? count - 1 : 0;  // the directory's own descriptor
    }
    f.ok = true;
    return f;
}

std::string format_metrics(const MetricsPage &p) {
    std::string out;
    out.reserve(1024 + p.classes.size() * 1200 + p.links.size() * 800);
    family(out, "korvo_build_info", "gauge", "The host's build; the value is always 1.");
    out += "korvo_build_info{version=\"" + label_escape(p.version) + "\"} 1\n";
    family(out, "korvo_uptime_seconds", "gauge", "Seconds since the host started.");
    char b[64];
    std::snprintf(b, sizeof b, "korvo_uptime_seconds %.3f\n", p.uptime_s);
    out += b;
    family(out, "korvo_kmem_bytes", "gauge",
           "Kernel memory korvo and the platform hold now (flows, filters, queues, tables).");
    std::snprintf(b, sizeof b, "korvo_kmem_bytes %" PRIu64 "\n", p.kmem_bytes);
    out += b;
    family(out, "korvo_kmem_message_blocks", "gauge", "Message blocks the kernel holds now.");
    std::snprintf(b, sizeof b, "korvo_kmem_message_blocks %" PRIu64 "\n", p.kmem_mblks);
    out += b;
    format_process(out, p.process);

    struct ClassMetric {
        const char *name, *type, *help;
        uint64_t (*get)(const ClassSample &);
    };
    static const ClassMetric kClass[] = {
        {"korvo_class_packets_total", "counter", "Packets the class and its descendants sent.",
         [](const ClassSample &c) { return c.packets; }},
        {"korvo_class_bytes_total", "counter", "Bytes the class and its descendants sent.",
         [](const ClassSample &c) { return c.bytes; }},
        {"korvo_class_drops_total", "counter", "Packets the class and its descendants dropped.",
         [](const ClassSample &c) { return c.drops; }},
        {"korvo_class_drop_bytes_total", "counter",
         "Bytes of the packets the class and its descendants dropped.",
         [](const ClassSample &c) { return c.drop_bytes; }},
        {"korvo_class_borrows_total", "counter", "Packets the class sent by borrowing from an ancestor.",
         [](const ClassSample &c) { return c.borrows; }},
        {"korvo_class_backlog_packets", "gauge", "Packets queued in the class and its descendants.",
         [](const ClassSample &c) { return uint64_t{c.qlen}; }},
        {"korvo_class_backlog_bytes", "gauge", "Bytes queued in the class and its descendants.",
         [](const ClassSample &c) { return uint64_t{c.qbytes}; }},
        {"korvo_class_sojourn_p50_nanoseconds", "gauge",
         "Median time the class's recent packets waited queued.",
         [](const ClassSample &c) { return c.sojourn_p50_ns; }},
        {"korvo_class_sojourn_p99_nanoseconds", "gauge",
         "99th percentile of the time the class's recent packets waited queued.",
         [](const ClassSample &c) { return c.sojourn_p99_ns; }},
        {"korvo_class_rate_bits_per_second", "gauge", "The class's configured rate.",
         [](const ClassSample &c) { return c.rate; }},
        {"korvo_class_max_bits_per_second", "gauge", "The class's configured maximum rate with borrowing.",
         [](const ClassSample &c) { return c.max; }},
    };
    std::vector<std::string> cl_labels;
    cl_labels.reserve(p.classes.size());
    for (const ClassSample &c : p.classes) {
        cl_labels.push_back(class_labels(c));
    }
    for (const ClassMetric &m : kClass) {
        family(out, m.name, m.type, m.help);
        for (size_t i = 0; i < p.classes.size(); i++) {
            sample(out, m.name, cl_labels[i], m.get(p.classes[i]));
        }
    }

    struct IfaceMetric {
        const char *name, *type, *help;
        uint64_t (*get)(const IfaceSample &);
    };
    static const IfaceMetric kIface[] = {
        {"korvo_interface_flows", "gauge", "Flows in the interface's flow table.",
         [](const IfaceSample &i) { return i.flows; }},
        {"korvo_interface_flows_max", "gauge",
         "The most flows the interface keeps (--max-flows); 0: no limit.",
         [](const IfaceSample &i) { return i.max_flows; }},
        {"korvo_interface_flows_refused_total", "counter",
         "Packets of new conversations given no flow at the cap on flows; they were shaped all the same, "
         "without flow statistics, URL or FTP/TFTP following.",
         [](const IfaceSample &i) { return i.flows_refused; }},
        {"korvo_interface_dyn_filters", "gauge",
         "Dynamic FTP/TFTP data filters of the interface, pending and made.",
         [](const IfaceSample &i) { return i.dyn_filters; }},
        {"korvo_interface_dyn_filters_refused_total", "counter",
         "Dynamic FTP/TFTP data filters refused at the interface's cap (--max-dyn-filters).",
         [](const IfaceSample &i) { return i.dyn_refused; }},
    };
    for (const IfaceMetric &m : kIface) {
        family(out, m.name, m.type, m.help);
        for (const IfaceSample &i : p.ifaces) {
            sample(out, m.name, "interface=\"" + label_escape(i.iface) + "\"", m.get(i));
        }
    }

    struct LinkMetric {
        const char *name, *type, *help;
        uint64_t (*get)(const LinkCounters &);
    };
    static const LinkMetric kLink[] = {
        {"korvo_link_up", "gauge", "1 while the link's interface is up.",
         [](const LinkCounters &l) { return uint64_t{l.up ? 1u : 0u}; }},
        {"korvo_link_tx_frames_total", "counter", "Frames the link put on the line.",
         [](const LinkCounters &l) { return l.tx_frames; }},
        {"korvo_link_tx_bytes_total", "counter", "Bytes of the frames put on the line, MAC headers included.",
         [](const LinkCounters &l) { return l.tx_bytes; }},
        {"korvo_link_tx_dropped_total", "counter", "Frames the driver or the interface refused to send.",
         [](const LinkCounters &l) { return l.tx_dropped; }},
        {"korvo_link_rx_frames_total", "counter", "Frames that arrived from the line.",
         [](const LinkCounters &l) { return l.rx_frames; }},
        {"korvo_link_rx_bytes_total", "counter", "Bytes of the frames that arrived, MAC headers included.",
         [](const LinkCounters &l) { return l.rx_bytes; }},
        {"korvo_link_rx_dropped_total", "counter",
         "Frames that arrived and were not delivered: stream full, no memory, ring full.",
         [](const LinkCounters &l) { return l.rx_dropped; }},
        {"korvo_link_source_packets_total", "counter", "Packets the host's traffic sources handed down.",
         [](const LinkCounters &l) { return l.source_packets; }},
        {"korvo_link_source_bytes_total", "counter", "IP bytes the host's traffic sources handed down.",
         [](const LinkCounters &l) { return l.source_bytes; }},
        {"korvo_link_source_not_sent_total", "counter", "Packets the host's traffic sources could not send.",
         [](const LinkCounters &l) { return l.source_not_sent; }},
    };
    for (const LinkMetric &m : kLink) {
        family(out, m.name, m.type, m.help);
        for (const LinkCounters &l : p.links) {
            sample(out, m.name, link_labels(l), m.get(l));
        }
    }
    return out;
}

// The endpoint's threads give way to the engine's: any user may keep them
// busy (connections, scrapes), and on a box pinned to one core they would
// otherwise take the slices the links' timers need.  Raising a thread's
// own nice value needs no privilege; a failure leaves it as it was.
void yield_to_the_links() {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kServerNice);
}

// ------------------------------------------------------------ ClassPoller

ClassPoller::ClassPoller(std::string socket, const std::vector<std::string> &ifhandle_lines, Log log,
                         bool classes)
    : socket_(std::move(socket)), log_(std::move(log)), classes_(classes) {
    for (const std::string &line : ifhandle_lines) {
        std::istringstream in(line);
        Direction d;
        if (in >> d.iface >> d.dir >> d.ifhandle) {
            dirs_.push_back(d);
        }
    }
}

ClassPoller::~ClassPoller() {
    stop();
}

// Runs the first reading on the caller's thread, before the poller thread exists. Figures can thus
// be there as soon as start returns, and tracked_ and c_ are not touched by two threads at once.
bool ClassPoller::start(std::string *err) {
    c_ = kr::Client::connect(socket_, err);
    if (!c_) {
        return false;
    }
    // The poller reads the counters itself; it wants no events.
    (void)c_->ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(0));
    poll_once();
    thread_ = std::thread([this] { run(); });
    return true;
}

void ClassPoller::stop() {
    {
        // The flag changes under the mutex the waiter holds while it tests it; otherwise the
        // wake-up could fall between the test and the sleep, and the join would wait until the
        // next poll time.
        std::lock_guard<std::mutex> l(stop_mu_);
        stopping_ = true;
        stop_cv_.notify_all();
    }
    // The join must come before c_.reset(), since a poll in progress still uses the stream. The
    // joinable test lets stop run twice, or after a start that failed.
    if (thread_.joinable()) {
        thread_.join();
    }
    c_.reset();
}

// Returns a copy, so the caller can format it without holding up the poller.
std::vector<ClassSample> ClassPoller::samples() const {
    std::lock_guard<std::mutex> l(samples_mu_);
    return samples_;
}

std::vector<IfaceSample> ClassPoller::iface_samples() const {
    std::lock_guard<std::mutex> l(samples_mu_);
    return ifaces_;
}

// The counters of every interface with a plumbed direction, read through
// the first of its directions (the figures are the interface's).  The
// LAN-side streams' handles name another list and are left out.
std::vector<IfaceSample> ClassPoller::poll_ifaces() {
    std::vector<IfaceSample> out;
    for (const Direction &d : dirs_) {
        if ((d.dir != "in" && d.dir != "out") ||
            std::any_of(out.begin(), out.end(), [&](const IfaceSample &i) { return i.iface == d.iface; })) {
            continue;
        }
        cbq_if_counters_req q{};
        q.ifhandle = d.ifhandle;
        const kr::CtlReply r = c_->ioctl(CBQ_GET_IF_COUNTERS, kr::record_of(q));
        if (!r.ok() || r.data.size() < sizeof q) {
            continue;
        }
        const auto k = cbq_wire_get<cbq_if_counters_req>(r.data.data());
        IfaceSample i;
        i.iface = d.iface;
        i.flows = k.nflows;
        i.max_flows = k.max_flows;
        i.flows_refused = k.flows_refused;
        i.dyn_filters = k.dyn_count;
        i.dyn_refused = k.dyn_refused;
        out.push_back(std::move(i));
    }
    return out;
}

void ClassPoller::run() {
    yield_to_the_links();
    auto next = std::chrono::steady_clock::now() + kPollInterval;
    for (;;) {
        {
            std::unique_lock<std::mutex> l(stop_mu_);
            if (stop_cv_.wait_until(l, next, [this] { return stopping_; })) {
                return;
            }
        }
        next += kPollInterval;
        if (next < std::chrono::steady_clock::now()) {
            next = std::chrono::steady_clock::now() + kPollInterval;
        }
        poll_once();
    }
}

// One reading of every class: the list of each direction's classes, then
// each class's parameters, counters and backlog.  A class keeps its totals
// while its interface and handle stay; a direction being configured keeps
// the figures of the last reading.
void ClassPoller::poll_once() {
    if (!c_ || !c_->connected()) {
        return;
    }
    std::vector<std::pair<uint64_t, Tracked>> next;
    auto find_old = [this](uint64_t key) -> const Tracked * {
        for (const auto &[k, t] : tracked_) {
            if (k == key) {
                return &t;
            }
        }
        return nullptr;
    };
    std::vector<IfaceSample> ifaces = poll_ifaces();
    for (const Direction &d : dirs_) {
        if (!classes_) {
            break;
        }
        std::vector<std::pair<uint32_t, std::string>> classes;  // handle, name
        uint32_t start = 0;
        int failed = 0;
        do {
            const std::vector<uint8_t> req =
                kr::record_of(cbq_cl_list_req{d.ifhandle, 0, start, 0}, kPageEntries * sizeof(cbq_cl_pair));
            const kr::CtlReply r = c_->ioctl(CBQ_LIST_CL_NAMES, req);
            if (!r.ok() || r.data.size() < sizeof(cbq_cl_list_req)) {
                failed = r.ack ? r.error : -1;
                break;
            }
            const auto h = cbq_wire_get<cbq_cl_list_req>(r.data.data());
            if (h.count > kPageEntries || r.data.size() < sizeof h + h.count * sizeof(cbq_cl_pair)) {
                failed = -1;
                break;
            }
            for (uint32_t i = 0; i < h.count; i++) {
                const auto p = cbq_wire_get<cbq_cl_pair>(r.data.data() + sizeof h + i * sizeof(cbq_cl_pair));
                classes.emplace_back(p.clhandle, kr::name_text(p.clname));
            }
            start = h.start;
        } while (start != 0);
        if (failed == CBQ_E_CONFIGURING) {
            // Mid-change: the last figures stand until the change is done.
            for (const auto &[k, t] : tracked_) {
                if (k >> 32 == d.ifhandle) {
                    next.emplace_back(k, t);
                }
            }
            continue;
        }
        if (failed != 0) {
            continue;  // no hierarchy (or a failed connection): no classes
        }
        for (const auto &[clh, name] : classes) {
            const uint64_t key = uint64_t{d.ifhandle} << 32 | clh;
            cbq_get_class_req q{};
            q.ifhandle = d.ifhandle;
            q.clhandle = clh;
            kr::CtlReply r = c_->ioctl(CBQ_GET_CLASS, kr::record_of(q));
            if (!r.ok() || r.data.size() < sizeof q) {
                continue;
            }
            const auto cls = cbq_wire_get<cbq_get_class_req>(r.data.data());
            r = c_->ioctl(CBQ_GET_CL_STATS, kr::record_of(cbq_cl_stats_req{d.ifhandle, clh}));
            if (!r.ok() || r.data.size() < sizeof(cbq_cl_stats_req)) {
                continue;
            }
            const auto st = cbq_wire_get<cbq_cl_stats_req>(r.data.data());
            const Tracked *old = find_old(key);
            // A handle that now names another class is a new class.
            const bool seen = old != nullptr && old->s.name == name;
            Tracked t = seen ? *old : Tracked{};
            t.s.iface = d.iface;
            t.s.direction = d.dir;
            t.s.name = name;
            t.s.rate = cls.bits_per_sec;
            t.s.max = cls.bits_per_sec_max;
            t.s.parent.clear();
            for (const auto &[h, n] : classes) {
                if (h == cls.parhandle && h != clh) {
                    t.s.parent = n;
                    break;
                }
            }
            t.s.polled_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
            const uint32_t cur[5] = {st.npackets, st.nbytes, st.drops, st.borrows, st.bdrops};
            uint64_t *total[5] = {&t.s.packets, &t.s.bytes, &t.s.drops, &t.s.borrows, &t.s.drop_bytes};
            for (int k = 0; k < 5; k++) {
                *total[k] += seen ? kr::ctr31_delta(t.last[k], cur[k]) : cur[k];
                t.last[k] = cur[k];
            }
            r = c_->ioctl(CBQ_GET_CL_QUEUE, kr::record_of(cbq_cl_queue_req{d.ifhandle, clh, 0, 0}));
            if (r.ok() && r.data.size() >= sizeof(cbq_cl_queue_req)) {
                const auto qr = cbq_wire_get<cbq_cl_queue_req>(r.data.data());
                t.s.qlen = qr.qlen;
                t.s.qbytes = qr.qbytes;
            }
            read_sojourn(*c_, d.ifhandle, clh, &t.s);
            next.emplace_back(key, std::move(t));
        }
    }
    if (!c_->connected()) {
        log_("metrics: the class poller's control stream failed: " + c_->last_error());
        c_.reset();
    }
    // Nothing is subscribed; whatever came up is dropped.
    while (c_ && c_->read_message(0)) {
    }
    tracked_ = std::move(next);
    std::vector<ClassSample> out;
    out.reserve(tracked_.size());
    for (const auto &[k, t] : tracked_) {
        out.push_back(t.s);
    }
    korvohost::mark_leaves(out);
    std::lock_guard<std::mutex> l(samples_mu_);
    samples_ = std::move(out);
    ifaces_ = std::move(ifaces);
}

// ---------------------------------------------------------- MetricsServer
//
// One thread polls the listening socket, an eventfd that stop() writes, a
// netlink socket for finding local peers' uids, and at most
// max_connections connections.  A connection goes through three phases:
// reading its request (whole within request_timeout_ms of its accept),
// writing the answer (taken whole within write_timeout_ms), and lingering
// (the write side shut, what the client still sends read and dropped for
// up to kLinger, so that it sees the answer rather than a reset).  Every
// connection is closed after one request: nothing is left idle between
// requests.
//
// Accepting drains the kernel's queue at once, in bursts: a connection
// beyond the total, over its peer's share or into the descriptor reserve
// is closed as soon as it is accepted, so the queue never backs up behind
// clients that hold their connections, and the host never holds more
// than max_connections of them.

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 64 * 1024;  // read and dropped while lingering, at most
constexpr int kBacklog = 1024;
constexpr int kAcceptBurst = 256;  // accepts between two looks at the connections
// After accept fails for want of descriptors or memory the listening
// socket is left alone this long, so that the loop does not spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kRefusalLineEvery = std::chrono::seconds(10);

// Answers to requests that are not served, as "404 Not Found\n".
std::string refusal(int status) {
    std::string body = std::to_string(status) + " " + status_text(status) + "\n";
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
    if (status == 405) {
        r += "Allow: GET, HEAD\r\n";
    }
    r += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n";
    return r + body;
}

bool is_loopback(const sockaddr_storage &a) {
    if (a.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (a.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) != 0 ||
               (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) != 0 && v6->sin6_addr.s6_addr[12] == 127);
    }
    return false;
}

bool same_address(const sockaddr_storage &a, const sockaddr_storage &b) {
    if (a.ss_family != b.ss_family) {
        return false;
    }
    if (a.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in *>(&a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(&b)->sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6 *>(&b)->sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

std::string address_text(const sockaddr_storage &a) {
    char b[INET6_ADDRSTRLEN] = "?";
    if (a.ss_family == AF_INET) {
        (void)inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&a)->sin_addr, b, sizeof b);
    } else if (a.ss_family == AF_INET6) {
        (void)inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_addr, b, sizeof b);
    }
    return b;
}

// The uid owning the far end of a TCP connection on this machine, asked of
// the kernel's socket diagnostics by the connection's exact addresses and
// ports (one request and one reply, no table walk).  diag_fd is a
// NETLINK_SOCK_DIAG socket.
std::optional<uid_t> local_peer_uid(int diag_fd, uint32_t seq, const sockaddr_storage &peer,
                                    const sockaddr_storage &local) {
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = seq;
    msg.req.sdiag_family = static_cast<uint8_t>(peer.ss_family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    // The far end's socket: its own address is our peer's, its remote one
    // ours.
    inet_diag_sockid &id = msg.req.id;
    if (peer.ss_family == AF_INET) {
        const auto *p = reinterpret_cast<const sockaddr_in *>(&peer);
        const auto *l = reinterpret_cast<const sockaddr_in *>(&local);
        id.idiag_sport = p->sin_port;
        id.idiag_dport = l->sin_port;
        std::memcpy(id.idiag_src, &p->sin_addr, sizeof p->sin_addr);
        std::memcpy(id.idiag_dst, &l->sin_addr, sizeof l->sin_addr);
    } else {
        const auto *p = reinterpret_cast<const sockaddr_in6 *>(&peer);
        const auto *l = reinterpret_cast<const sockaddr_in6 *>(&local);
        id.idiag_sport = p->sin6_port;
        id.idiag_dport = l->sin6_port;
        std::memcpy(id.idiag_src, &p->sin6_addr, sizeof p->sin6_addr);
        std::memcpy(id.idiag_dst, &l->sin6_addr, sizeof l->sin6_addr);
    }
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag_fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof msg)) {
        return std::nullopt;
    }
    // The kernel answers while sending: the reply is queued by now.  Older
    // replies (of a lookup that gave up) are passed over by their sequence.
    alignas(nlmsghdr) char buf[8192];
    for (int tries = 0; tries < 4; tries++) {
        ssize_t n = ::recv(diag_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
            return std::nullopt;
        }
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, static_cast<size_t>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_seq != seq) {
                continue;
            }
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                inet_diag_msg m;
                std::memcpy(&m, NLMSG_DATA(h), sizeof m);
                return static_cast<uid_t>(m.idiag_uid);
            }
            return std::nullopt;  // NLMSG_ERROR: no such socket
        }
    }
    return std::nullopt;
}

// What a complete request asks for: the answer to send.
std::string answer(const std::string &in, size_t head_end, const MetricsServer::PageFn &page) {
    // The request line.
    size_t eol = in.find('\n');
    std::string line = in.substr(0, eol);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.size() > kMaxRequestLine) {
        return refusal(414);
    }
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == 0 || sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos ||
        (line.compare(sp2 + 1, std::string::npos, "HTTP/1.1") != 0 &&
         line.compare(sp2 + 1, std::string::npos, "HTTP/1.0") != 0)) {
        return refusal(400);
    }
    const std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // The header lines: each "Name: value", all of them within the bound.
    // Their values are not looked at: Range, Accept-Encoding and the
    // rest change nothing, every answer is the whole page as it is.
    if (head_end - (eol + 1) > kMaxHeaderBytes) {
        return refusal(431);
    }
    for (size_t at = eol + 1; at < head_end;) {
        size_t next = in.find('\n', at);
        std::string_view h(in.data() + at, next - at);
        if (!h.empty() && h.back() == '\r') {
            h.remove_suffix(1);
        }
        at = next + 1;
        if (h.empty()) {
            break;
        }
        const size_t colon = h.find(':');
        if (colon == 0 || colon == std::string_view::npos || h[0] == ' ' || h[0] == '\t' ||
            h.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
            return refusal(400);
        }
    }
    const size_t q = target.find('?');
    if (q != std::string::npos) {
        target.resize(q);
    }
    // The metrics page, the live page and the figures it draws from; the
    // live page is one constant text that asks for the figures itself.
    enum class What { metrics, live, figures };
    What what;
    if (target == "/metrics") {
        what = What::metrics;
    } else if (target == "/") {
        what = What::live;
    } else if (target == kLiveFiguresPath) {
        what = What::figures;
    } else {
        return refusal(404);
    }
    if (method != "GET" && method != "HEAD") {
        return refusal(405);
    }
    std::string body;
    const char *type = "text/plain; version=0.0.4; charset=utf-8";
    std::string extra;
    if (what == What::live) {
        body = live_page_html();
        type = "text/html; charset=utf-8";
        // The page runs only its own inline script and fetches only from here.
        extra =
            "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src "
            "'unsafe-inline'; connect-src 'self'; img-src 'self' data:\r\nX-Content-Type-Options: "
            "nosniff\r\n";
    } else if (what == What::figures) {
        body = format_live_json(page());
        type = "application/json";
        extra = "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    } else {
        body = format_metrics(page());
    }
    std::string r = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\n" + extra +
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (method == "GET") {
        r += body;
    }
    return r;
}

// Where the request's header block ends (after its empty line), or npos
// while it has not all arrived.
size_t head_end_of(const std::string &in) {
    for (size_t at = in.find('\n'); at != std::string::npos; at = in.find('\n', at + 1)) {
        const size_t next = at + 1;
        if (next < in.size() && in[next] == '\n') {
            return next + 1;
        }
        if (next + 1 < in.size() && in[next] == '\r' && in[next + 1] == '\n') {
            return next + 2;
        }
    }
    return std::string::npos;
}

}  // namespace

struct MetricsServer::Impl {
    enum class Phase { reading, writing, lingering };
    struct Conn {
        int fd = -1;
        std::string peer;  // "uid 65534", "192.0.2.7": whose share it counts in
        Phase phase = Phase::reading;
        Clock::time_point deadline;
        std::string in;   // the request so far
        std::string out;  // the answer
        size_t sent = 0;
        size_t dropped = 0;  // bytes read and dropped while lingering
    };

    PageFn page;
    MetricsLimits lim;
    Log log;
    int listen_fd = -1;
    int wake_fd = -1;  // an eventfd: stop() writes it
    int diag_fd = -1;  // NETLINK_SOCK_DIAG, or -1: local peers by address
    uint32_t diag_seq = 0;
    size_t reserve = 0;
    std::thread thread;

    // The server's thread only.
    std::vector<Conn> conns;
    std::map<std::string, unsigned> per_peer;
    Clock::time_point accept_resume{};  // while in the future, the listening socket rests
    // Refusals since the last line about them.
    uint64_t over_total = 0, over_peer = 0, for_reserve = 0, no_descriptor = 0;
    std::string last_peer;  // the last peer refused over its share
    Clock::time_point last_line{};

    ~Impl() {
        for (int fd : {listen_fd, wake_fd, diag_fd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    void run();
    void accept_burst(Clock::time_point now);
    std::string peer_of(int fd, const sockaddr_storage &peer);
    void on_readable(Conn &c);
    void on_writable(Conn &c, Clock::time_point now);
    void close_conn(Conn &c);
    // Tells the refusals since the last line, at most every
    // kRefusalLineEvery, and what is left of them at stop.
    void refusal_line(Clock::time_point now, bool at_stop = false);
};

void MetricsServer::Impl::close_conn(Conn &c) {
    if (c.fd < 0) {
        return;
    }
    ::close(c.fd);
    c.fd = -1;
    auto it = per_peer.find(c.peer);
    if (it != per_peer.end() && --it->second == 0) {
        per_peer.erase(it);
    }
}

std::string MetricsServer::Impl::peer_of(int fd, const sockaddr_storage &peer) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (diag_fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0 &&
        (is_loopback(peer) || same_address(peer, local))) {
        // A client on this machine: its share is its user's, whatever
        // loopback address it comes from.
        if (auto uid = local_peer_uid(diag_fd, ++diag_seq, peer, local)) {
            return "uid " + std::to_string(*uid);
        }
    }
    return address_text(peer);
}

void MetricsServer::Impl::accept_burst(Clock::time_point now) {
    rlimit rl{};
    size_t nofile = SIZE_MAX;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        nofile = static_cast<size_t>(rl.rlim_cur);
    }
    for (int i = 0; i < kAcceptBurst; i++) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd =
            ::accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                no_descriptor++;
                accept_resume = now + kAcceptPause;
            }
            return;  // EAGAIN: the queue is empty
        }
        // Descriptors are handed out lowest first: fd is below every free
        // one, so at most nofile - fd - 1 are left.
        if (nofile != SIZE_MAX && static_cast<size_t>(fd) + 1 + reserve > nofile) {
            ::close(fd);
            for_reserve++;
            continue;
        }
        if (conns.size() >= lim.max_connections) {
            ::close(fd);
            over_total++;
            continue;
        }
        std::string who = peer_of(fd, peer);
        unsigned &n = per_peer[who];
        if (n >= lim.max_per_peer) {
            ::close(fd);
            over_peer++;
            last_peer = std::move(who);
            continue;
        }
        n++;
        Conn c;
        c.fd = fd;
        c.peer = std::move(who);
        c.deadline = now + std::chrono::milliseconds(lim.request_timeout_ms);
        conns.push_back(std::move(c));
    }
}

void MetricsServer::Impl::on_readable(Conn &c) {
    char buf[4096];
    if (c.phase == Phase::lingering) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            close_conn(c);
        } else if (n > 0 && (c.dropped += static_cast<size_t>(n)) >= kLingerBytes) {
            close_conn(c);
        }
        return;
    }
    const size_t room = kMaxRequestBytes - c.in.size();
    const ssize_t n = ::recv(c.fd, buf, std::min(sizeof buf, room), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (n <= 0) {
        close_conn(c);  // gone, or ended its side before a whole request
        return;
    }
    c.in.append(buf, static_cast<size_t>(n));
    const size_t end = head_end_of(c.in);
    if (end != std::string::npos) {
        try {
            c.out = answer(c.in, end, page);
        } catch (const std::exception &) {
            c.out = refusal(500);  // no memory for the page: this scrape fails, the host goes on
        }
    } else if (c.in.size() >= kMaxRequestBytes) {
        c.out = refusal(c.in.find('\n') == std::string::npos ? 414 : 431);
    } else {
        return;
    }
    c.in.clear();
    c.in.shrink_to_fit();
    c.phase = Phase::writing;
    c.deadline = Clock::now() + std::chrono::milliseconds(lim.write_timeout_ms);
    on_writable(c, Clock::now());
}

void MetricsServer::Impl::on_writable(Conn &c, Clock::time_point now) {
    while (c.sent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return;
        }
        if (n <= 0) {
            close_conn(c);
            return;
        }
        c.sent += static_cast<size_t>(n);
    }
    c.out.clear();
    c.out.shrink_to_fit();
    (void)::shutdown(c.fd, SHUT_WR);
    c.phase = Phase::lingering;
    c.deadline = now + kLinger;
}

void MetricsServer::Impl::refusal_line(Clock::time_point now, bool at_stop) {
    if (over_total + over_peer + for_reserve + no_descriptor == 0 ||
        (!at_stop && last_line != Clock::time_point{} && now - last_line < kRefusalLineEvery)) {
        return;
    }
    std::string l = "metrics: connections refused:";
    const char *sep = " ";
    if (over_total != 0) {
        l += sep + std::to_string(over_total) + " at the limit of " + std::to_string(lim.max_connections) +
             " open";
        sep = ", ";
    }
    if (over_peer != 0) {
        l += sep + std::to_string(over_peer) + " over a peer's limit of " + std::to_string(lim.max_per_peer) +
             " (the last from " + last_peer + ")";
        sep = ", ";
    }
    if (for_reserve != 0) {
        l += sep + std::to_string(for_reserve) + " to keep " + std::to_string(reserve) +
             " descriptors for the host";
        sep = ", ";
    }
    if (no_descriptor != 0) {
        l += sep + std::to_string(no_descriptor) + " times out of descriptors";
    }
    if (log) {
        log(l);
    }
    over_total = over_peer = for_reserve = no_descriptor = 0;
    last_line = now;
}

void MetricsServer::Impl::run() {
    yield_to_the_links();
    std::vector<pollfd> fds;
    for (;;) {
        const auto now = Clock::now();
        const bool accepting = now >= accept_resume;
        fds.clear();
        fds.push_back({wake_fd, POLLIN, 0});
        fds.push_back({accepting ? listen_fd : -1, POLLIN, 0});
        auto wake = now + kRefusalLineEvery;
        if (!accepting) {
            wake = std::min(wake, accept_resume);
        }
        for (const Conn &c : conns) {
            fds.push_back({c.fd, static_cast<short>(c.phase == Phase::writing ? POLLOUT : POLLIN), 0});
            wake = std::min(wake, c.deadline);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(wait, 0, 10000)));
        if (rc < 0 && errno != EINTR) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            return;  // stop()
        }
        const auto t = Clock::now();
        // fds[2 + i] is conns[i]: accepting comes after, so the indexes
        // hold.
        for (size_t i = 0; i < conns.size(); i++) {
            Conn &c = conns[i];
            const short ev = fds[2 + i].revents;
            if (ev != 0) {
                if (c.phase == Phase::writing) {
                    if ((ev & (POLLOUT | POLLERR | POLLHUP)) != 0) {
                        on_writable(c, t);
                    }
                } else {
                    on_readable(c);
                }
            }
            if (c.fd >= 0 && t >= c.deadline) {
                close_conn(c);  // too slow to ask, or to take the answer
            }
        }
        std::erase_if(conns, [](const Conn &c) { return c.fd < 0; });
        if ((fds[1].revents & POLLIN) != 0) {
            accept_burst(t);
        }
        refusal_line(t);
    }
}

MetricsServer::MetricsServer() : impl_(std::make_unique<Impl>()) {}

MetricsServer::~MetricsServer() {
    // Destroying a std::thread that is still joinable ends the process, so the join happens before
    // impl_ goes.
    stop();
}

bool MetricsServer::start(const MetricsAddress &a, PageFn page, const MetricsLimits &limits, Log log,
                          std::string *err) {
    Impl &m = *impl_;
    m.page = std::move(page);
    m.lim = limits;
    m.lim.max_connections = std::max(1u, m.lim.max_connections);
    m.lim.max_per_peer = std::max(1u, m.lim.max_per_peer);
    m.log = std::move(log);
    m.reserve = m.lim.fd_reserve;
    if (m.reserve == 0) {
        rlimit rl{};
        const size_t nofile = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                                  ? static_cast<size_t>(rl.rlim_cur)
                                  : 8192;
        m.reserve = std::clamp<size_t>(nofile / 8, 16, 1024);
    }
    const std::string where = a.v6 ? "[" + a.host + "]" : a.host;
    auto fail = [&](const std::string &what) {
        *err = "cannot listen for metrics on " + where + ":" + std::to_string(a.port) + ": " + what;
        return false;
    };
    sockaddr_storage sa{};
    socklen_t sa_len;
    if (a.v6) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&sa);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(a.port));
        if (inet_pton(AF_INET6, a.host.c_str(), &v6->sin6_addr) != 1) {
            return fail("not a numeric address");
        }
        sa_len = sizeof *v6;
    } else {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&sa);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(a.port));
        if (inet_pton(AF_INET, a.host.c_str(), &v4->sin_addr) != 1) {
            return fail("not a numeric address");
        }
        sa_len = sizeof *v4;
    }
    m.listen_fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m.listen_fd < 0) {
        return fail(std::strerror(errno));
    }
    // SO_REUSEADDR only: a port another process listens on stays an error.
    const int yes = 1;
    (void)::setsockopt(m.listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (a.v6) {
        (void)::setsockopt(m.listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    }
    if (::bind(m.listen_fd, reinterpret_cast<sockaddr *>(&sa), sa_len) != 0 ||
        ::listen(m.listen_fd, kBacklog) != 0) {
        return fail(std::strerror(errno));
    }
    socklen_t len = sizeof sa;
    if (::getsockname(m.listen_fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        return fail(std::strerror(errno));
    }
    const int port = ntohs(a.v6 ? reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port
                                : reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
    m.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m.wake_fd < 0) {
        return fail(std::strerror(errno));
    }
    // Without socket diagnostics a local client is known by its address
    // alone: all local users then share one peer's connections.
    m.diag_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    url_ = "http://" + where + ":" + std::to_string(port) + "/metrics";
    m.thread = std::thread([&m] { m.run(); });
    return true;
}

void MetricsServer::stop() {
    Impl &m = *impl_;
    if (m.thread.joinable()) {
        const uint64_t one = 1;
        (void)!::write(m.wake_fd, &one, sizeof one);
        m.thread.join();
        m.refusal_line(Clock::now(), true);
        for (Impl::Conn &c : m.conns) {
            m.close_conn(c);
        }
        m.conns.clear();
    }
}

}  // namespace korvo_host
