// korvo-host's metrics endpoint: see metrics.h.
#include "metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "korvo_wire.h"

namespace korvo_host {

namespace {

using korvohost::ClassSample;

// Turns class and link counters into a text page and serves it over HTTP. ClassPoller reads the
// classes through a control stream on its own thread, folds each reading into running totals in
// tracked_, and publishes a copy in samples_, which samples() hands out under a lock.
// format_metrics is a pure function from a MetricsPage to text. MetricsServer binds on the
// caller's thread, then answers on library threads, calling the page function for each accepted
// scrape; BoundedStream limits the time and bytes a request may take. Both classes are started
// once with start(), and their destructors call stop().
constexpr auto kPollInterval = std::chrono::seconds(1);
// A scrape is small: a request line and a few headers.  A client that
// sends nothing for kIoTimeout, or takes longer than kRequestDeadline for
// its whole request, is dropped; so is one that does not take the page
// within kIoTimeout of each write.
constexpr auto kIoTimeout = std::chrono::seconds(3);
constexpr auto kRequestDeadline = std::chrono::seconds(5);
// Threads that answer requests.  Scrapers are few; a client that holds a
// thread is dropped within the times above.
constexpr size_t kServerThreads = 4;
// The largest request body read (a GET has none; bodies are refused).
constexpr size_t kMaxPayload = 4096;
// The most header bytes a request may carry, all lines together.  The
// library refuses a single line above its own limit (8 KiB, built into
// it) but not many lines; a scraper sends a few hundred bytes.
constexpr size_t kMaxHeaderBytes = 8192;
// The most bytes read from one connection: a request line, the headers
// and a body at their limits.  Beyond it the request is cut off, so that
// an endless header takes no more memory than this.
constexpr size_t kMaxRequestBytes = 2 * kMaxHeaderBytes + kMaxPayload;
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

// Names and directions come from outside this formatter, so each value is escaped before it goes
// between the quotes.
std::string class_labels(const ClassSample &c) {
    return "interface=\"" + label_escape(c.iface) + "\",direction=\"" + label_escape(c.direction) +
           "\",class=\"" + label_escape(c.name) + "\"";
}

std::string link_labels(const LinkCounters &l) {
    return "interface=\"" + label_escape(l.name) + "\"";
}

// Reason phrases for the plain-text bodies of refused requests, such as "404 Not Found". Statuses
// without a case here read "Error".
const char *status_text(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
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

// The loops run by metric first and by class or link second, because the format wants the samples
// of one family together under its HELP and TYPE lines. With no classes or links the family
// headers are still written.
std::string format_metrics(const MetricsPage &p) {
    std::string out;
    // Only an estimate to save reallocations; the string grows past it if names are long.
    out.reserve(1024 + p.classes.size() * 1200 + p.links.size() * 800);
    family(out, "korvo_build_info", "gauge", "The host's build; the value is always 1.");
    out += "korvo_build_info{version=\"" + label_escape(p.version) + "\"} 1\n";
    family(out, "korvo_uptime_seconds", "gauge", "Seconds since the host started.");
    char b[64];
    std::snprintf(b, sizeof b, "korvo_uptime_seconds %.3f\n", p.uptime_s);
    out += b;

    // One row for each metric family. The getters are lambdas without captures, so they convert to
    // plain function pointers, and each widens its field to the uint64_t that sample prints. A new
    // class metric needs just a new row.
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
        {"korvo_class_borrows_total", "counter", "Packets the class sent by borrowing from an ancestor.",
         [](const ClassSample &c) { return c.borrows; }},
        {"korvo_class_backlog_packets", "gauge", "Packets queued in the class and its descendants.",
         [](const ClassSample &c) { return uint64_t{c.qlen}; }},
        {"korvo_class_backlog_bytes", "gauge", "Bytes queued in the class and its descendants.",
         [](const ClassSample &c) { return uint64_t{c.qbytes}; }},
        {"korvo_class_rate_bits_per_second", "gauge", "The class's configured rate.",
         [](const ClassSample &c) { return c.rate; }},
        {"korvo_class_max_bits_per_second", "gauge", "The class's configured maximum rate with borrowing.",
         [](const ClassSample &c) { return c.max; }},
    };
    // The label text is the same in each of the eight class families, so it is built once per
    // class. Index i in cl_labels belongs to index i in p.classes.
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

// ------------------------------------------------------------ ClassPoller

ClassPoller::ClassPoller(std::string socket, const std::vector<std::string> &ifhandle_lines, Log log)
    : socket_(std::move(socket)), log_(std::move(log)) {
    // A line such as "simeth0 out 3" gives interface simeth0, direction out and handle 3. A line
    // that doesn't yield all three fields is skipped without a message.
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

void ClassPoller::run() {
    auto next = std::chrono::steady_clock::now() + kPollInterval;
    for (;;) {
        {
            std::unique_lock<std::mutex> l(stop_mu_);
            // True means stopping_ was set; false means the poll time came. The predicate also
            // covers a spurious wake-up and a stop requested before the wait began.
            if (stop_cv_.wait_until(l, next, [this] { return stopping_; })) {
                return;
            }
        }
        // Adding the interval to the planned time, not to the current one, keeps the polls from
        // drifting by the length of each reading.
        next += kPollInterval;
        // After a long poll the schedule restarts from now instead of catching up in a burst. If
        // next becomes 12 s and the clock shows 12.5 s, the following poll is planned for 13.5 s.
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
    // After a stream failure c_ is empty, so later polls end here and leave tracked_ and samples_
    // as they were.
    if (!c_ || !c_->connected()) {
        return;
    }
    // The new state is built beside tracked_, which stays unchanged until the swap at the end. The
    // pointers find_old returns depend on that, and a class that is not carried over drops out by
    // itself.
    std::vector<std::pair<uint64_t, Tracked>> next;
    auto find_old = [this](uint64_t key) -> const Tracked * {
        for (const auto &[k, t] : tracked_) {
            if (k == key) {
                return &t;
            }
        }
        return nullptr;
    };
    for (const Direction &d : dirs_) {
        std::vector<std::pair<uint32_t, std::string>> classes;  // handle, name
        uint32_t start = 0;
        int failed = 0;
        // Pages through the list: each reply carries the start value for the next request, and 0
        // ends the walk. With 32 pairs per request, 40 classes need at least two rounds.
        do {
            const std::vector<uint8_t> req =
                kr::record_of(cbq_cl_list_req{d.ifhandle, 0, start, 0}, kPageEntries * sizeof(cbq_cl_pair));
            const kr::CtlReply r = c_->ioctl(CBQ_LIST_CL_NAMES, req);
            if (!r.ok() || r.data.size() < sizeof(cbq_cl_list_req)) {
                failed = r.ack ? r.error : -1;
                break;
            }
            const auto h = cbq_wire_get<cbq_cl_list_req>(r.data.data());
            // The count comes from the reply, so it is checked before use: at most 32, and the
            // pairs it announces must fit in the bytes received. The copy loop below relies on
            // both to stay inside r.data.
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
                // The upper half of the key is the interface handle, so this picks out the entries
                // of this direction alone.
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
            // The handle is widened before the shift, since shifting a 32-bit value by 32 is
            // undefined. Interface handle 3 with class handle 5 gives 0x300000005.
            const uint64_t key = uint64_t{d.ifhandle} << 32 | clh;
            cbq_get_class_req q{};
            q.ifhandle = d.ifhandle;
            q.clhandle = clh;
            kr::CtlReply r = c_->ioctl(CBQ_GET_CLASS, kr::record_of(q));
            // A class can go away between the listing and this request. It is then left out of
            // next, its totals are dropped with it, and it counts as new if it appears again. The
            // same holds for the counters request below.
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
            // A known class starts from a copy of its old entry, which brings along its totals,
            // its last raw counters and its backlog. A new one starts from zero.
            Tracked t = seen ? *old : Tracked{};
            t.s.iface = d.iface;
            t.s.direction = d.dir;
            t.s.name = name;
            t.s.rate = cls.bits_per_sec;
            t.s.max = cls.bits_per_sec_max;
            // The two arrays and t.last share one index order, and a change to one must be made in
            // the others. For a new class reading 500 packets the total becomes 500; if the next
            // reading is 620, what kr::ctr31_delta makes of 500 and 620 is added.
            const uint32_t cur[4] = {st.npackets, st.nbytes, st.drops, st.borrows};
            uint64_t *total[4] = {&t.s.packets, &t.s.bytes, &t.s.drops, &t.s.borrows};
            for (int k = 0; k < 4; k++) {
                *total[k] += seen ? kr::ctr31_delta(t.last[k], cur[k]) : cur[k];
                t.last[k] = cur[k];
            }
            r = c_->ioctl(CBQ_GET_CL_QUEUE, kr::record_of(cbq_cl_queue_req{d.ifhandle, clh, 0, 0}));
            // If this request fails the class is still kept, with the backlog of the previous
            // reading, or zero for a new class.
            if (r.ok() && r.data.size() >= sizeof(cbq_cl_queue_req)) {
                const auto qr = cbq_wire_get<cbq_cl_queue_req>(r.data.data());
                t.s.qlen = qr.qlen;
                t.s.qbytes = qr.qbytes;
            }
            next.emplace_back(key, std::move(t));
        }
    }
    if (!c_->connected()) {
        // The log function runs on the poller's thread, or on the caller's when the first reading
        // in start fails, so it must be usable from both.
        log_("metrics: the class poller's control stream failed: " + c_->last_error());
        c_.reset();
    }
    // Nothing is subscribed; whatever came up is dropped.
    while (c_ && c_->read_message(0)) {
    }
    tracked_ = std::move(next);
    // The list is built before the lock is taken and then moved in, so readers of samples() wait
    // for no more than the swap.
    std::vector<ClassSample> out;
    out.reserve(tracked_.size());
    for (const auto &[k, t] : tracked_) {
        out.push_back(t.s);
    }
    std::lock_guard<std::mutex> l(samples_mu_);
    samples_ = std::move(out);
}

// ---------------------------------------------------------- MetricsServer

namespace {

// One connection's bytes, read within a deadline and a budget.  The
// library's own socket stream times out each read alone and reads header
// lines without end; this one bounds the whole request.
class BoundedStream final : public httplib::Stream {
public:
    // The deadline is fixed when the stream is built and is not extended by arriving data, so a
    // client sending one byte at a time still runs out of time.
    explicit BoundedStream(int fd) noexcept : fd_(fd), deadline_(Clock::now() + kRequestDeadline) {}

    // Buffered bytes count as readable without a poll, because the kernel no longer holds them and
    // poll could wait for data that is already here.
    bool is_readable() const override { return avail_ > 0 || wait(POLLIN, deadline_); }
    // Writing gets a fresh window instead of the request's deadline, so a request that arrived
    // late can still be answered.
    bool is_writable() const override { return wait(POLLOUT, Clock::now() + kIoTimeout); }

    // Serves the caller from buf_ and goes to the socket only when it is empty. If 300 bytes
    // arrive at once and the library takes them one by one, one recv serves 300 calls. The result
    // may be shorter than size.
    ssize_t read(char *ptr, size_t size) override {
        if (avail_ == 0) {
            // The budget starts at 2 * 8192 + 4096 = 20480 bytes, or five full buffers. Once it is
            // used up, want is 0 and the read fails as an expired deadline does.
            const size_t want = std::min(sizeof buf_, budget_);
            if (want == 0 || !wait(POLLIN, deadline_)) {
                return -1;
            }
            ssize_t n;
            do {
                n = ::recv(fd_, buf_, want, 0);
            } while (n < 0 && errno == EINTR);
            // Zero means the peer closed its side, and a negative value is an error; both go to
            // the library unchanged and leave the buffer empty.
            if (n <= 0) {
                return n;
            }
            budget_ -= static_cast<size_t>(n);
            off_ = 0;
            avail_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, avail_);
        std::memcpy(ptr, buf_ + off_, n);
        off_ += n;
        avail_ -= n;
        return static_cast<ssize_t>(n);
    }
    // May send fewer bytes than asked; the count returned tells the caller where to go on.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // by default end the whole process.
    ssize_t write(const char *ptr, size_t size) override {
        if (!wait(POLLOUT, Clock::now() + kIoTimeout)) {
            return -1;
        }
        ssize_t n;
        do {
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        address(::getsockname, ip, port);
    }
    int socket() const override { return fd_; }

private:
    using Clock = std::chrono::steady_clock;
    // Waits until the socket is ready for events, up to kIoTimeout and at
    // most until the deadline.
    bool wait(short events, Clock::time_point until) const {
        const auto now = Clock::now();
        if (now >= until) {
            return false;
        }
        const auto left = std::min<Clock::duration>(until - now, kIoTimeout);
        // Rounding up matters near the deadline: 0.4 ms cut to 0 would make poll return at once.
        // The cap of 3 seconds keeps the value at 3000 or less, so it fits an int.
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        pollfd p{fd_, events, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, ms);
        } while (rc < 0 && errno == EINTR);
        // A hang-up or socket error counts as ready, so that the recv or send that follows reports
        // it, rather than the wait passing it off as a timeout.
        return rc > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
    template <typename Fn>
    void address(Fn fn, std::string &ip, int &port) const {
        // sockaddr_storage has room for either family. When the lookup fails, the caller gets an
        // empty address and port 0.
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ip.clear();
        port = 0;
        if (fn(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            return;
        }
        char b[INET6_ADDRSTRLEN] = "";
        if (a.ss_family == AF_INET) {
            const auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
            (void)inet_ntop(AF_INET, &v4->sin_addr, b, sizeof b);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
            (void)inet_ntop(AF_INET6, &v6->sin6_addr, b, sizeof b);
            port = ntohs(v6->sin6_port);
        }
        ip = b;
    }

    int fd_;
    Clock::time_point deadline_;  // the whole request is read by then
    size_t budget_ = kMaxRequestBytes;
    char buf_[4096];
    size_t off_ = 0, avail_ = 0;  // unread bytes of buf_
};

// The library's server with one request per connection, read through a
// BoundedStream.
class BoundedServer final : public httplib::Server {
private:
    bool process_and_close_socket(int sock) override {
        BoundedStream strm(sock);
        bool closed = false;
        // The true tells the library to close the connection after this one request. Since this
        // override replaces the library's own handling of the socket, it also has to shut down and
        // close the descriptor itself.
        const bool ok = process_request(strm, true, closed, nullptr);
        (void)::shutdown(sock, SHUT_RDWR);
        (void)::close(sock);
        return ok;
    }
};

}  // namespace

// Keeps the HTTP library out of the header. The thread uses svr, so it has to be joined before an
// Impl is destroyed.
struct MetricsServer::Impl {
    BoundedServer svr;
    std::thread thread;
};

MetricsServer::MetricsServer() : impl_(std::make_unique<Impl>()) {}

MetricsServer::~MetricsServer() {
    // Destroying a std::thread that is still joinable ends the process, so the join happens before
    // impl_ goes.
    stop();
}

// Handlers and limits are set before the bind, and the bind comes before the thread. A bad address
// or a port in use is therefore reported to the caller, and url_ is final before any request is
// served.
bool MetricsServer::start(const MetricsAddress &a, PageFn page, std::string *err) {
    BoundedServer &svr = impl_->svr;
    // The library takes ownership of the pool returned here and deletes it when listening ends.
    svr.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    svr.set_address_family(a.v6 ? AF_INET6 : AF_INET);
    // SO_REUSEADDR only: a port another process listens on stays an error
    // (the library's default would also share the port).
    svr.set_socket_options([](int s) {
        const int yes = 1;
        (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // One request per connection (BoundedServer): a scrape every few
    // seconds gains little from keeping it, and a refused request ends its
    // connection at once.
    svr.set_payload_max_length(kMaxPayload);
    // Runs before routing, and the first failing check decides the answer: a POST to another path
    // gets 404, a POST to /metrics gets 405. Only a request that passes all three goes on, as
    // Unhandled, to the handler registered with Get, which also serves HEAD.
    svr.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        size_t header_bytes = 0;
        for (const auto &[k, v] : req.headers) {
            header_bytes += k.size() + v.size() + 4;  // "K: V\r\n"
        }
        if (header_bytes > kMaxHeaderBytes) {
            res.status = 431;
        } else if (req.path != "/metrics") {
            res.status = 404;
        } else if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.set_header("Allow", "GET, HEAD");
        } else {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        res.set_content(std::to_string(res.status) + " " + status_text(res.status) + "\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    svr.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        // Gives a body to errors the library raises itself, such as 413 for a large payload.
        // Refusals from the pre-routing handler already have one and are left alone.
        if (res.body.empty()) {
            res.set_content(std::to_string(res.status) + " " + status_text(res.status) + "\n", "text/plain");
        }
    });
    // The page function is called on the pool's threads, possibly several at a time, so it must
    // allow concurrent calls and outlive nothing it refers to until stop() has returned.
    svr.Get("/metrics", [page = std::move(page)](const httplib::Request &, httplib::Response &res) {
        res.set_content(page(), "text/plain; version=0.0.4; charset=utf-8");
    });
    // Cleared so that a nonzero value after a failed bind comes from the attempt and not from
    // earlier work. If it is still 0, the message falls back to a general text.
    errno = 0;
    int port = a.port;
    bool bound;
    if (a.port == 0) {
        // With port 0 the kernel chooses, and the result is the chosen port, or a negative number
        // on failure. It goes into url_, so the URL shows the real port and not 0.
        port = svr.bind_to_any_port(a.host);
        bound = port > 0;
    } else {
        bound = svr.bind_to_port(a.host, a.port);
    }
    const std::string where = a.v6 ? "[" + a.host + "]" : a.host;
    if (!bound) {
        // Saved first, because building the message allocates and calls other functions that may
        // change errno.
        const int e = errno;
        *err = "cannot listen for metrics on " + where + ":" + std::to_string(a.port) + ": " +
               (e != 0 ? std::strerror(e) : "the address cannot be bound");
        return false;
    }
    url_ = "http://" + where + ":" + std::to_string(port) + "/metrics";
    // listen_after_bind blocks for as long as the server runs, hence the separate thread; it
    // returns after svr.stop().
    impl_->thread = std::thread([this] { (void)impl_->svr.listen_after_bind(); });
    return true;
}

void MetricsServer::stop() {
    // False when start failed or was not called, and after an earlier stop, so those cases do
    // nothing.
    if (impl_->thread.joinable()) {
        impl_->svr.stop();
        impl_->thread.join();
    }
}

}  // namespace korvo_host
