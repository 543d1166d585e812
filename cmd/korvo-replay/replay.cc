// The replay itself: boot the kernel on the simulation engine, load the
// policy through a control stream, feed the capture, sample the classes.
//
// The policy is sent by korvoctl's own code (apply_policy) over a
// kr::Client.  That client is blocking, so it runs on a helper thread
// while this thread serves its socket against the control stream; the
// engine is only ever touched by this thread.
#include "replay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/ipmod.h>
#include <platform/log.h>
#include <platform/simeth.h>
#include <platform/stream_head.h>

#include <sys/ddi.h>
#include <sys/stream.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>

#include "capture.h"
#include "check.h"
#include "client.h"
#include "korvo.h"
#include "protocol.h"

namespace korvo_replay {

namespace {

constexpr const char *kProg = "korvo-replay";
constexpr uint32_t kPpa = 0;
constexpr size_t kMac = 14;
constexpr size_t kMaxFrame = kMac + 1500;     // the link's MTU plus its MAC header
constexpr int64_t kDrainNs = 10'000'000'000;  // queues still full this long after the end are left
// Of an idle gap the kernel's clock runs this much, so that every flow and
// fragment ages out as it would (age limit 60 s, timers every 15 s); the
// rest is skipped, as its scheduler timer would tick through it for nothing.
constexpr int64_t kIdleRunNs = 80'000'000'000;

const kr::ModuleEntry kKorvo = {"korvo", _init, _fini, _info};

cred_t root() {
    cred_t c{};
    return c;
}

// ------------------------------------------------ control socket, in-process

bool write_all(int fd, const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    while (n > 0) {
        ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// recv returns 0 when the other end has closed, which counts as failure here; that is how
// serve_frame notices that the client is done. With n = 0, as for a frame without payload, nothing
// is read and the result is true.
bool read_all(int fd, void *p, size_t n) {
    auto *b = static_cast<uint8_t *>(p);
    while (n > 0) {
        ssize_t r = ::recv(fd, b, n, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void send_frame(int fd, uint16_t type, uint32_t tag, const std::vector<uint8_t> &payload) {
    krf_header h{KRF_MAGIC, KRF_VERSION, type, static_cast<uint32_t>(payload.size()), tag};
    (void)(write_all(fd, &h, sizeof h) && write_all(fd, payload.data(), payload.size()));
}

// Serves one frame of the client at fd against the control stream: ioctls
// go down the stream (the engine runs until they are answered), a daemon
// request is told that there is no daemon.  false when the client is gone.
bool serve_frame(int fd, kr::Stream &ctl) {
    krf_header h{};
    // The length is checked before p is allocated by it, so a bad header cannot ask for more than
    // KRF_MAX_PAYLOAD bytes. A frame that is neither a complete ioctl nor a daemon request ends
    // the service too, by the return at the bottom.
    if (!read_all(fd, &h, sizeof h) || h.magic != KRF_MAGIC || h.length > KRF_MAX_PAYLOAD) {
        return false;
    }
    std::vector<uint8_t> p(h.length);
    if (!read_all(fd, p.data(), p.size())) {
        return false;
    }
    if (h.type == KRF_IOCTL && p.size() >= sizeof(krf_ioctl)) {
        krf_ioctl io;
        std::memcpy(&io, p.data(), sizeof io);
        std::span<const uint8_t> data(p.data() + sizeof io, p.size() - sizeof io);
        kr::IoctlReply r = ctl.ioctl(io.cmd, data, (io.flags & KRF_IOC_NODATA) == 0);
        while (ctl.read()) {
            // Nothing subscribes to events here; what comes up is dropped.
        }
        // Data goes back only with a positive answer; a refusal carries the krf_ack record alone,
        // with count 0. The request's tag is returned with either, so that the answer can be
        // matched to it.
        krf_ack a{r.error, r.rval, 0, 0};
        const size_t n = r.type == M_IOCACK ? r.data.size() : 0;
        a.count = static_cast<uint32_t>(n);
        std::vector<uint8_t> out(sizeof a + n);
        std::memcpy(out.data(), &a, sizeof a);
        // An empty vector's data() may be null, and memcpy must not be given a null pointer even
        // for 0 bytes.
        if (n != 0) {
            std::memcpy(out.data() + sizeof a, r.data.data(), n);
        }
        send_frame(fd, r.type == M_IOCACK ? KRF_ACK : KRF_NAK, h.tag, out);
        return true;
    }
    if (h.type == KRF_DAEMON) {
        krf_daemon_reply d{KRF_DST_NO_DAEMON, 0};
        std::vector<uint8_t> out(sizeof d);
        std::memcpy(out.data(), &d, sizeof d);
        send_frame(fd, KRF_DAEMON_REPLY, h.tag, out);
        return true;
    }
    return false;
}

// What the helper thread found out through the client.
struct Loaded {
    bool ok = false;
    std::string err;
    uint32_t ifhandle = 0;
    std::vector<uint32_t> handles;  // per class of the replayed direction
};

// Runs on the helper thread. A request through c blocks until serve_frame answers it on the other
// thread, so calling this from the engine's thread would make it wait for itself. handles gets one
// entry per class in the order of out.classes, on which load_policy_into_kernel relies.
Loaded load_through_client(kr::Client &c, const korvoctl::Policy &p, const korvoctl::IfhandleMap &map,
                           const korvoctl::IfaceSpec &out) {
    Loaded l;
    if (!korvoctl::apply_policy(c, p, map, &l.err)) {
        return l;
    }
    auto ifh = korvoctl::resolve_ifhandle(c, out.name, "out", map, &l.err);
    if (!ifh) {
        return l;
    }
    l.ifhandle = *ifh;
    for (const korvoctl::ClassSpec &cs : out.classes) {
        cbq_get_class_req q{};
        q.ifhandle = l.ifhandle;
        q.clname = kr::make_name(cs.name);
        kr::CtlReply r = c.ioctl(CBQ_GET_CLASS, kr::record_of(q));
        if (!r.ok() || r.data.size() < sizeof q) {
            l.err = kr::describe_failure("class " + cs.name, r);
            return l;
        }
        l.handles.push_back(cbq_wire_get<cbq_get_class_req>(r.data.data()).clhandle);
    }
    l.ok = true;
    return l;
}

// ------------------------------------------------------------ delays

// Delays of a whole replay, to 1/64 of their value: values below 128 ns
// exactly, above by a 6-bit mantissa and its exponent.
class DelayHistogram {
public:
    // From 128 up, the shift keeps the top 7 bits of v, a number from 64 to 127, and each shift
    // has its own 64 buckets. 1000 has 10 bits, so shift is 3, 1000 >> 3 is 125 and idx is 192 +
    // 125 = 317. The ranges join without a gap: 127 goes to bucket 127 and 128 to 64 + 64 = 128.
    // Negative delays count as 0.
    void add(int64_t ns) {
        const uint64_t v = ns < 0 ? 0 : static_cast<uint64_t>(ns);
        size_t idx;
        if (v < 128) {
            idx = v;
        } else {
            const int shift = std::bit_width(v) - 7;
            idx = 64 * static_cast<size_t>(shift) + (v >> shift);
        }
        if (idx >= counts_.size()) {
            counts_.resize(idx + 1, 0);
        }
        counts_[idx]++;
        n_++;
    }
    uint64_t count() const noexcept { return n_; }
    // Nearest rank; the middle of the bucket that holds it.
    int64_t percentile(double p) const {
        if (n_ == 0) {
            return -1;
        }
        // Ranks count from 1: of 10 delays, 0.50 asks for the 5th and 0.99 for the 10th.
        const uint64_t rank =
            std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(p * static_cast<double>(n_))));
        uint64_t seen = 0;
        for (size_t i = 0; i < counts_.size(); i++) {
            seen += counts_[i];
            if (seen >= rank) {
                if (i < 128) {
                    return static_cast<int64_t>(i);
                }
                // Undoes the index from add(): i = 317 gives shift 317 / 64 - 1 = 3 and m = 317 -
                // 192 = 125, so the bucket begins at 1000. It covers 1000 to 1007, and adding half
                // its width gives 1004.
                const size_t shift = i / 64 - 1;
                const uint64_t m = i - 64 * shift;
                const uint64_t lo = m << shift;
                return static_cast<int64_t>(lo + ((uint64_t{1} << shift) >> 1));
            }
        }
        return -1;
    }

private:
    std::vector<uint64_t> counts_;
    uint64_t n_ = 0;
};

// The nearest rank as in DelayHistogram, but without rounding to buckets: of 5 delays, 0.50 takes
// rank 3, index 2. nth_element reorders v, so the caller must not need the order of arrival
// afterwards.
int64_t exact_percentile(std::vector<int64_t> &v, double p) {
    if (v.empty()) {
        return -1;
    }
    const size_t rank =
        std::max<size_t>(1, static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))));
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(rank - 1), v.end());
    return v[rank - 1];
}

// ------------------------------------------------------------ the run

// A kernel counter extended to 64 bits across its wraps.
struct Ctr {
    uint32_t last = 0;
    uint64_t total = 0;
    // Two readings cannot show more than one wrap between them, so the counters have to be read
    // often; probe() runs after each frame fed and at each interval's end. The first call measures
    // from last = 0, which is why run() clears the totals after its first probe.
    void update(uint32_t v) {
        total += kr::ctr31_delta(last, v);
        last = v;
    }
};

// One entry per class, at the same index as in r_->classes. The counters and offered totals run
// over the whole replay; an interval's share is a total minus its s_ copy, which sample() then
// moves up. Delays are kept exactly for one interval but in buckets for the whole replay, where a
// list would grow with the number of frames.
struct ClassState {
    Ctr npackets, nbytes, borrows, drops, bdrops;
    uint32_t qlen = 0, qbytes = 0;
    uint64_t offered_packets = 0, offered_bytes = 0;
    std::vector<int64_t> delays;  // of the current interval
    DelayHistogram all;
    // At the previous sample.
    uint64_t s_np = 0, s_nb = 0, s_bo = 0, s_dr = 0, s_bd = 0, s_op = 0, s_ob = 0;
};

// A class the packet path gave a packet to during a feed, with its
// sent + dropped + queued count (descendants included) as it was then.
struct Candidate {
    const cbq_class *cl;
    int index;
    uint64_t before;
    uint32_t drops_before;
};

// A frame fed and not yet seen leaving.  It may leave while it is being
// written (an idle class and line send it at once), before its class is
// known: then it waits here with its departure time until it is.
struct Pending {
    int64_t fed_ns;
    int cls;               // -1 while the feed is in progress
    int64_t left_ns = -1;  // engine ns it left at, when it left during its feed
};

class Replay {
public:
    Replay(const Options &o, Result *r) : o_(o), r_(r) {}
    int run();

private:
    bool boot(std::string *err);
    void teardown();
    bool load_policy_into_kernel(korvoctl::Policy &p, const korvoctl::IfaceSpec &out, std::string *err);
    // Queries every class and extends their counters.
    void probe();
    void sample(int64_t start, int64_t end);
    // Samples the intervals that end at or before t (a gap of idle
    // intervals as one span).
    void catch_up(int64_t t, int64_t iv, int64_t *next_b);
    bool idle() const;
    static void watch(const cbq_class *cl, const mblk_t *mp);
    void on_watch(const cbq_class *cl);
    int class_index(const cbq_class *cl);
    void feed(const Record &rec, int64_t t);
    void on_frame(hrtime_t start, std::span<const uint8_t> head);
    void record_delay(const Pending &p, hrtime_t left);
    void advance(int64_t t);
    void pace(int64_t t);
    void show_progress(uint64_t pos, uint64_t size, bool force);

    const Options &o_;
    Result *r_;
    std::unique_ptr<kr::SimEngine> engine_;
    std::unique_ptr<kr::Stream> ifs_;
    std::unique_ptr<kr::Stream> ctl_;
    bool loaded_ = false, attached_ = false, net_ = false, unit_ = false;
    uint32_t ifhandle_ = 0;
    std::vector<ClassState> st_;
    std::vector<uint8_t> stats_req_, queue_req_;
    std::unordered_map<uint64_t, Pending> pending_;
    uint64_t next_tag_ = 1;
    hrtime_t base_ = 0;            // engine time of the first record
    int64_t skipped_ns_ = 0;       // of idle gaps, not run by the engine's clock
    const Record *cur_ = nullptr;  // the record whose time is being caught up to
    std::chrono::steady_clock::time_point wall0_;
    std::chrono::steady_clock::time_point last_progress_{};
    uint64_t last_progress_fed_ = 0;
    bool progress_shown_ = false;
    bool oversize_told_ = false;
    bool short_told_ = false;
    uint32_t linktype_ = 0;
    uint64_t departed_ = 0;  // frames fed into a class that have left the link
    uint64_t departed_at_sample_ = 0;
    bool quiet_ = false;  // the last interval released nothing and nothing left
    size_t root_ = 0;
    const cbq_ifd *out_ifd_ = nullptr;  // the replayed direction's
    uint64_t unprobed_bytes_ = 0;       // fed since the last query of the counters
    bool feeding_ = false;
    std::vector<Candidate> candidates_;                    // of the feed in progress
    std::unordered_map<const cbq_class *, int> index_of_;  // -1: not of the replayed direction
    static Replay *watching_;
};

Replay *Replay::watching_ = nullptr;

// On false the steps already done stay in place and the caller must run teardown(). The calls to
// run_until_idle() let the work started by one step finish before the next depends on it; the
// outcome of plumbing, for one, is read only after the engine has gone idle.
bool Replay::boot(std::string *err) {
    kr::set_console_stderr(false);
    engine_ = std::make_unique<kr::SimEngine>();
    if (int rc = kr::load_module(kKorvo); rc != 0) {
        *err = "cannot load korvo: _init returned " + std::to_string(rc);
        return false;
    }
    loaded_ = true;
    if (kr::attach_driver("korvo") != DDI_SUCCESS) {
        *err = "cannot attach korvo's driver";
        return false;
    }
    attached_ = true;
    if (kr::simeth_install() != 0 || kr::ipmod_install() != 0) {
        *err = "cannot install the simulated link";
        return false;
    }
    net_ = true;
    kr::SimethUnitConfig cfg;
    cfg.mac = {0x02, 0, 0, 0, 0, 0x01};
    cfg.rate_bps = o_.link_bps;
    if (kr::simeth_add_unit(kPpa, cfg) != 0) {
        *err = "cannot create the simulated link";
        return false;
    }
    unit_ = true;
    (void)kr::simeth_set_tap(
        kPpa, [this](hrtime_t start, std::span<const uint8_t> head, size_t) { on_frame(start, head); });
    int e = 0;
    ifs_ = kr::Stream::open_node("simeth", root(), &e);
    // The order matters: nothing is pushed on a stream that did not open, and korvo goes in before
    // ip, so that it sits between ip and the simulated link.
    if (!ifs_ || ifs_->push("korvo") != 0 || ifs_->push("ip") != 0) {
        *err = "cannot build the interface stream (error " + std::to_string(e) + ")";
        return false;
    }
    engine_->run_until_idle();
    if (kr::ip_plumb(*ifs_, kPpa) != 0) {
        *err = "cannot plumb the simulated link";
        return false;
    }
    engine_->run_until_idle();
    auto ps = kr::ip_plumb_status(*ifs_);
    if (!ps || !ps->done()) {
        *err = "plumbing the simulated link failed";
        return false;
    }
    ctl_ = kr::Stream::open_node("korvo", root(), &e);
    if (!ctl_) {
        *err = "cannot open the control device (error " + std::to_string(e) + ")";
        return false;
    }
    engine_->run_until_idle();
    return true;
}

void Replay::teardown() {
    cbq_queue_watch = nullptr;
    watching_ = nullptr;
    if (ctl_) {
        ctl_->close();
    }
    if (ifs_) {
        ifs_->close();
    }
    if (engine_) {
        engine_->run_until_idle();
    }
    if (unit_) {
        (void)kr::simeth_remove_unit(kPpa);
    }
    if (net_) {
        (void)kr::ipmod_uninstall();
        (void)kr::simeth_uninstall();
    }
    if (attached_) {
        (void)kr::detach_driver("korvo");
    }
    if (loaded_) {
        (void)kr::unload_module(kKorvo);
    }
    ctl_.reset();
    ifs_.reset();
    engine_.reset();
}

bool Replay::load_policy_into_kernel(korvoctl::Policy &p, const korvoctl::IfaceSpec &out, std::string *err) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        *err = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    std::atomic<bool> done{false};
    Loaded l;
    std::thread t([&] {
        kr::Client c = kr::Client::adopt(sv[0]);
        korvoctl::IfhandleMap map;
        l = load_through_client(c, p, map, out);
        c.close();
        done = true;
    });
    for (;;) {
        pollfd pfd{sv[1], POLLIN, 0};
        int n = ::poll(&pfd, 1, 20);
        if (n > 0) {
            if (!serve_frame(sv[1], *ctl_)) {
                break;  // the client closed its end: done
            }
        } else if (done) {
            break;
        }
    }
    t.join();
    ::close(sv[1]);
    if (!l.ok) {
        *err = l.err;
        return false;
    }
    ifhandle_ = l.ifhandle;
    for (size_t i = 0; i < r_->classes.size(); i++) {
        r_->classes[i].handle = l.handles[i];
    }
    const ifstate *ifs = cbq_ifstate_by_hdl(&cbq_modules, ifhandle_);
    if (ifs == nullptr) {
        *err = "the replayed direction is gone after loading";
        return false;
    }
    out_ifd_ = &ifs->ifd;
    return true;
}

void Replay::probe() {
    unprobed_bytes_ = 0;
    kr::IoctlReply s = ctl_->ioctl(CBQ_GET_CL_STATS, stats_req_);
    kr::IoctlReply q = ctl_->ioctl(CBQ_GET_CL_QUEUE, queue_req_);
    const size_t n = st_.size();
    const bool ok = s.type == M_IOCACK && s.error == 0 && s.data.size() >= n * sizeof(cbq_cl_stats_req) &&
                    q.type == M_IOCACK && q.error == 0 && q.data.size() >= n * sizeof(cbq_cl_queue_req);
    for (size_t i = 0; i < n; i++) {
        ClassState &c = st_[i];
        if (ok) {
            auto cs = cbq_wire_get<cbq_cl_stats_req>(s.data.data() + i * sizeof(cbq_cl_stats_req));
            auto cq = cbq_wire_get<cbq_cl_queue_req>(q.data.data() + i * sizeof(cbq_cl_queue_req));
            c.npackets.update(cs.npackets);
            c.nbytes.update(cs.nbytes);
            c.borrows.update(cs.borrows);
            c.drops.update(cs.drops);
            c.bdrops.update(cs.bdrops);
            c.qlen = cq.qlen;
            c.qbytes = cq.qbytes;
        }
    }
}

// Which class took a frame.  The packet path tells every class it gives a
// packet to (cbq_queue_watch); of those, the frame went to the deepest
// whose sent + dropped + queued count grew over its feed, as the counters
// of a class and its ancestors all grow by one for a frame it counts, and
// the scheduler only moves packets from queued to sent within a subtree.
// One that did not grow freed the frame uncounted (no bandwidth, a repeated
// TCP segment).  So a feed reads the counters of the classes it reached,
// never of all classes.

// The count of cl read straight from its record (the engine runs on this
// thread only): its own queue for a leaf, its subtree's for an inner class.
uint64_t class_count(const cbq_class *cl) {
    uint64_t q = 0;
    for (const cbq_class *c = cl; c != nullptr;) {
        q += c->q_.count;
        if (c->childp != nullptr) {
            c = c->childp;
            continue;
        }
        while (c != cl && c->nextp == nullptr) {
            c = c->parentp;
        }
        c = c == cl ? nullptr : c->nextp;
    }
    return static_cast<uint64_t>(cl->npackets) + cl->drops + q;
}

int Replay::class_index(const cbq_class *cl) {
    auto it = index_of_.find(cl);
    if (it != index_of_.end()) {
        return it->second;
    }
    // First packet of this class: found by its handle, once.
    int idx = -1;
    if (cl->ifd == out_ifd_ && cl->node != nullptr) {
        for (size_t i = 0; i < r_->classes.size(); i++) {
            if (r_->classes[i].handle == cl->node->handle) {
                idx = static_cast<int>(i);
                break;
            }
        }
    }
    index_of_.emplace(cl, idx);
    return idx;
}

void Replay::watch(const cbq_class *cl, const mblk_t *) {
    if (watching_ != nullptr) {
        watching_->on_watch(cl);
    }
}

void Replay::on_watch(const cbq_class *cl) {
    if (!feeding_) {
        return;
    }
    for (const Candidate &c : candidates_) {
        if (c.cl == cl) {
            return;  // the count from the first time holds
        }
    }
    const int idx = class_index(cl);
    if (idx >= 0) {
        candidates_.push_back({cl, idx, class_count(cl), cl->drops});
    }
}

// Called by the link's tap while the engine runs. Reads back the tag that feed() put in the last
// five bytes of the source address, most significant first. A frame whose tag is not in pending_
// is ignored.
void Replay::on_frame(hrtime_t start, std::span<const uint8_t> head) {
    if (head.size() < 12) {
        return;
    }
    uint64_t tag = 0;
    for (size_t i = 7; i < 12; i++) {
        tag = (tag << 8) | head[i];
    }
    auto it = pending_.find(tag);
    if (it == pending_.end()) {
        return;
    }
    // The frame left while feed() is still at work on it, so there is no class to charge yet;
    // feed() reads left_ns once it knows the class. The entry must stay, because feed() holds an
    // iterator to it.
    if (it->second.cls < 0) {
        it->second.left_ns = start;
        return;
    }
    record_delay(it->second, start);
    pending_.erase(it);
}

void Replay::record_delay(const Pending &p, hrtime_t left) {
    const int64_t d = left - (base_ + p.fed_ns);  // fed_ns: on the engine's side of any skip
    for (int c = p.cls; c >= 0; c = r_->classes[static_cast<size_t>(c)].parent) {
        st_[static_cast<size_t>(c)].delays.push_back(d);
        st_[static_cast<size_t>(c)].all.add(d);
    }
    departed_++;
}

void Replay::sample(int64_t start, int64_t end) {
    probe();
    Interval iv;
    iv.start_ns = start;
    iv.end_ns = end;
    for (ClassState &c : st_) {
        ClassSample s;
        s.sent_packets = c.npackets.total - c.s_np;
        s.sent_bytes = c.nbytes.total - c.s_nb;
        s.borrows = c.borrows.total - c.s_bo;
        s.drops = c.drops.total - c.s_dr;
        s.drop_bytes = c.bdrops.total - c.s_bd;
        s.offered_packets = c.offered_packets - c.s_op;
        s.offered_bytes = c.offered_bytes - c.s_ob;
        s.qlen = c.qlen;
        s.qbytes = c.qbytes;
        s.delays = c.delays.size();
        s.p50_ns = exact_percentile(c.delays, 0.50);
        s.p99_ns = exact_percentile(c.delays, 0.99);
        c.delays.clear();
        c.s_np = c.npackets.total;
        c.s_nb = c.nbytes.total;
        c.s_bo = c.borrows.total;
        c.s_dr = c.drops.total;
        c.s_bd = c.bdrops.total;
        c.s_op = c.offered_packets;
        c.s_ob = c.offered_bytes;
        iv.classes.push_back(s);
    }
    quiet_ = !iv.classes.empty() && iv.classes[root_].sent_packets == 0 && departed_ == departed_at_sample_;
    departed_at_sample_ = departed_;
    r_->intervals.push_back(std::move(iv));
}

// A speed of 0 or less means no waiting. The due time is reckoned from wall0_, not from the last
// call, so late wake-ups do not add up: at speed 2 a record at 10 s is due 5 s after the start.
void Replay::pace(int64_t t) {
    if (o_.speed <= 0) {
        return;
    }
    const auto due =
        wall0_ + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(t) / o_.speed));
    std::this_thread::sleep_until(due);
}

void Replay::advance(int64_t t) {
    pace(t - skipped_ns_);
    engine_->advance_to(base_ + t - skipped_ns_);
}

// Nothing queued and every frame released has left the link (or, as a
// frame the driver below korvo freed never leaves, a whole interval went
// by in which nothing was released and nothing left): until the next feed
// no counter moves.  As of the last query.
bool Replay::idle() const {
    return st_.empty() || (st_[root_].qlen == 0 && (departed_ >= st_[root_].npackets.total || quiet_));
}

void Replay::catch_up(int64_t t, int64_t iv, int64_t *next_b) {
    while (t >= *next_b) {
        advance(*next_b);
        sample(*next_b - iv, *next_b);
        *next_b += iv;
        // The intervals from here to the one holding t are idle: two or
        // more are written as one span, whatever its length.
        const int64_t holding = t / iv * iv;
        const int64_t from = *next_b - iv;
        if (holding - from >= 2 * iv && idle()) {
            const int64_t run_to = std::min(holding, from + kIdleRunNs);
            advance(run_to);
            if (holding > run_to) {
                if (r_->gaps_skipped++ == 0 && cur_ != nullptr) {
                    std::fprintf(stderr,
                                 "%s: %s: record %llu at offset %llu: %.3f s after an idle link; of such "
                                 "gaps the kernel's clock runs %.0f s, the rest is skipped\n",
                                 kProg, o_.capture.c_str(), static_cast<unsigned long long>(cur_->index),
                                 static_cast<unsigned long long>(cur_->offset),
                                 static_cast<double>(holding - from) / 1e9,
                                 static_cast<double>(kIdleRunNs) / 1e9);
                }
                skipped_ns_ += holding - run_to;
                r_->skipped_ns = skipped_ns_;
            }
            sample(from, holding);
            *next_b = holding + iv;
        }
    }
}

// Writes one record down the interface stream as a frame: an Ethernet
// record as it is, a raw IP one behind a MAC header of our own; a record
// cut short by the snap length padded with zeros to its original length,
// so that the load is what the wire carried.  The source MAC address
// becomes the frame's tag.  Then finds the class that took it.
void Replay::feed(const Record &rec, int64_t t) {
    CaptureCounts &k = r_->counts;
    const bool eth = linktype_ == kLinkEthernet;
    const size_t hdr = eth ? 0 : kMac;
    if (eth && rec.data.size() < kMac) {
        k.too_short++;
        if (!short_told_) {
            std::fprintf(stderr,
                         "%s: %s: record %llu at offset %llu: %zu bytes are shorter than a frame's MAC "
                         "header; such records are not fed\n",
                         kProg, o_.capture.c_str(), static_cast<unsigned long long>(rec.index),
                         static_cast<unsigned long long>(rec.offset), rec.data.size());
            short_told_ = true;
        }
        return;
    }
    const size_t wire = hdr + std::max<size_t>(rec.orig_len, rec.data.size());
    if (wire > kMaxFrame) {
        k.oversize++;
        if (!oversize_told_) {
            std::fprintf(stderr,
                         "%s: %s: record %llu at offset %llu: frame of %zu bytes is longer than the link's "
                         "%zu; such records are not fed\n",
                         kProg, o_.capture.c_str(), static_cast<unsigned long long>(rec.index),
                         static_cast<unsigned long long>(rec.offset), wire, kMaxFrame);
            oversize_told_ = true;
        }
        return;
    }
    if (rec.data.size() < rec.orig_len) {
        k.padded++;
    }
    mblk_t *mp = allocb(wire, BPRI_HI);
    if (mp == nullptr) {
        k.unclassified++;
        return;
    }
    uint8_t *f = mp->b_wptr;
    std::memset(f, 0, wire);
    if (eth) {
        std::memcpy(f, rec.data.data(), rec.data.size());
    } else {
        std::memset(f, 0xff, 6);
        f[12] = 0x08;  // IPv4
        f[13] = 0x00;
        if (!rec.data.empty()) {
            std::memcpy(f + kMac, rec.data.data(), rec.data.size());
        }
    }
    const uint64_t tag = next_tag_++;
    f[6] = 0x02;  // locally administered, unicast
    for (int i = 0; i < 5; i++) {
        f[11 - i] = static_cast<uint8_t>(tag >> (8 * i));
    }
    mp->b_wptr += wire;
    auto pend = pending_.emplace(tag, Pending{t - skipped_ns_, -1}).first;
    candidates_.clear();
    feeding_ = true;
    ifs_->write(mp);
    // korvo may have queued it for its service procedure: let that run
    // before the classes are looked at.
    engine_->run_until_idle();
    feeding_ = false;
    k.fed++;
    int cls = -1;
    bool dropped = false;
    for (const Candidate &c : candidates_) {
        if (class_count(c.cl) != c.before && (cls < 0 || r_->classes[static_cast<size_t>(c.index)].depth >
                                                             r_->classes[static_cast<size_t>(cls)].depth)) {
            cls = c.index;
            dropped = c.cl->drops != c.drops_before;
        }
    }
    // The counters wrap at 2^31 - 1: queried before a wrap could go unseen.
    unprobed_bytes_ += wire;
    if (unprobed_bytes_ >= (uint64_t{1} << 30)) {
        probe();
    }
    if (cls < 0) {
        k.unclassified++;
        pending_.erase(pend);
        return;
    }
    for (int c = cls; c >= 0; c = r_->classes[static_cast<size_t>(c)].parent) {
        st_[static_cast<size_t>(c)].offered_packets++;
        st_[static_cast<size_t>(c)].offered_bytes += wire;
    }
    pend->second.cls = cls;
    if (dropped) {
        pending_.erase(pend);
    } else if (pend->second.left_ns >= 0) {
        record_delay(pend->second, pend->second.left_ns);
        pending_.erase(pend);
    }
}

void Replay::show_progress(uint64_t pos, uint64_t size, bool force) {
    if (!o_.progress) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_progress_ < std::chrono::milliseconds(250)) {
        return;
    }
    const double dt = std::chrono::duration<double>(now - last_progress_).count();
    const double pps =
        progress_shown_ && dt > 0 ? static_cast<double>(r_->counts.fed - last_progress_fed_) / dt : 0;
    last_progress_ = now;
    last_progress_fed_ = r_->counts.fed;
    const double pct = size > 0 ? 100.0 * static_cast<double>(pos) / static_cast<double>(size) : 0;
    std::fprintf(stderr, "\r%s: %5.1f%% of the capture, %.0f packets/s\033[K", kProg, pct, pps);
    std::fflush(stderr);
    progress_shown_ = true;
}

int Replay::run() {
    std::string err;
    korvoctl::Policy policy;
    if (!korvoctl::load_policy(o_.policy, &policy, &err)) {
        std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
        return 1;
    }
    // The checks korvoctl load makes, with its messages: errors stop here,
    // warnings are told and the replay goes on.
    bool bad = false;
    for (const korvoctl::Finding &f : korvoctl::check_policy(policy)) {
        std::fprintf(stderr, "%s: %s: %s%s\n", kProg, o_.policy.c_str(),
                     f.error ? "" : "warning: ", f.text.c_str());
        bad = bad || f.error;
    }
    if (bad) {
        return 1;
    }
    if (!policy.lans.empty()) {
        std::fprintf(stderr, "%s: %s: LAN-mode pairings cannot be replayed on one link\n", kProg,
                     o_.policy.c_str());
        return 1;
    }
    const korvoctl::IfaceSpec *chosen = nullptr;
    for (const korvoctl::IfaceSpec &i : policy.interfaces) {
        if (i.direction == "out" && (o_.iface.empty() || i.name == o_.iface)) {
            chosen = &i;
            break;
        }
    }
    if (chosen == nullptr) {
        if (o_.iface.empty()) {
            std::fprintf(stderr,
                         "%s: %s: no outbound direction to replay (an interface with direction: out)\n",
                         kProg, o_.policy.c_str());
        } else {
            std::fprintf(stderr, "%s: %s: interface %s has no outbound direction\n", kProg, o_.policy.c_str(),
                         o_.iface.c_str());
        }
        return 1;
    }
    r_->iface = chosen->name;
    r_->link_name = kr::simeth_ifname(kPpa);
    r_->link_bps = o_.link_bps;
    r_->interval_s = o_.interval_s;
    // The policy's directions of the replayed interface go to the simulated
    // link under its name; other interfaces have no link here.
    korvoctl::Policy p;
    p.filters = policy.filters;
    for (const korvoctl::IfaceSpec &i : policy.interfaces) {
        if (i.name != r_->iface) {
            std::fprintf(stderr, "%s: %s: warning: interface %s %s is not the replayed link; left out\n",
                         kProg, o_.policy.c_str(), i.name.c_str(), i.direction.c_str());
            continue;
        }
        p.interfaces.push_back(i);
        p.interfaces.back().name = r_->link_name;
    }
    korvoctl::IfaceSpec out;
    for (const korvoctl::IfaceSpec &i : p.interfaces) {
        if (i.direction == "out") {
            out = i;
            break;
        }
    }
    for (const korvoctl::ClassSpec &c : out.classes) {
        ClassInfo ci;
        ci.name = c.name;
        ci.rate = c.rate;
        ci.max = c.max;
        for (size_t j = 0; j < r_->classes.size(); j++) {
            if (!c.parent.empty() && r_->classes[j].name == c.parent) {
                ci.parent = static_cast<int>(j);
                ci.depth = r_->classes[j].depth + 1;
            }
        }
        r_->classes.push_back(ci);
    }

    CaptureReader reader;
    if (!reader.open(o_.capture)) {
        std::fprintf(stderr, "%s: %s: %s\n", kProg, o_.capture.c_str(), reader.error().c_str());
        return 1;
    }
    linktype_ = reader.linktype();

    if (!boot(&err)) {
        std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
        teardown();
        return 1;
    }
    if (!load_policy_into_kernel(p, out, &err)) {
        std::fprintf(stderr, "%s: %s: %s\n", kProg, o_.policy.c_str(), err.c_str());
        teardown();
        return 1;
    }
    const size_t n = r_->classes.size();
    st_.resize(n);
    for (size_t i = 0; i < n; i++) {
        if (r_->classes[i].parent < 0) {
            root_ = i;
        }
    }
    for (size_t i = 0; i < n; i++) {
        cbq_cl_stats_req s{};
        s.ifhandle = ifhandle_;
        s.clhandle = r_->classes[i].handle;
        const auto *b = reinterpret_cast<const uint8_t *>(&s);
        stats_req_.insert(stats_req_.end(), b, b + sizeof s);
        cbq_cl_queue_req q{ifhandle_, r_->classes[i].handle, 0, 0};
        b = reinterpret_cast<const uint8_t *>(&q);
        queue_req_.insert(queue_req_.end(), b, b + sizeof q);
    }
    probe();  // counters as the policy left them
    watching_ = this;
    cbq_queue_watch = &Replay::watch;
    for (ClassState &c : st_) {
        c.npackets.total = c.nbytes.total = c.borrows.total = c.drops.total = c.bdrops.total = 0;
    }

    const int64_t iv = std::max<int64_t>(1, static_cast<int64_t>(o_.interval_s * 1e9));
    const int64_t until = o_.until_s > 0 ? static_cast<int64_t>(o_.until_s * 1e9) : -1;
    base_ = engine_->now() + 1'000'000;  // the policy's own timers have started
    engine_->advance_to(base_);
    wall0_ = std::chrono::steady_clock::now();
    last_progress_ = wall0_;
    int64_t first = -1;
    int64_t last_t = 0;
    int64_t next_b = iv;
    int status = 0;
    Record rec;
    for (;;) {
        const CaptureReader::Result res = reader.next(&rec);
        if (res == CaptureReader::Result::end) {
            break;
        }
        if (res != CaptureReader::Result::record) {
            r_->counts.bad++;
            if (progress_shown_) {
                std::fprintf(stderr, "\r\033[K");
            }
            std::fprintf(stderr, "%s: %s: %s\n", kProg, o_.capture.c_str(), reader.error().c_str());
            if (o_.on_error == OnError::stop) {
                r_->stopped = true;
                status = 1;
                break;
            }
            if (res == CaptureReader::Result::fatal) {
                break;
            }
            continue;
        }
        r_->counts.records++;
        if (first < 0) {
            first = rec.time_ns;
        }
        const int64_t t = rec.time_ns - first;
        if (until >= 0 && t > until) {
            break;
        }
        cur_ = &rec;
        catch_up(t, iv, &next_b);
        cur_ = nullptr;
        advance(t);
        feed(rec, t);
        last_t = t;
        show_progress(reader.position(), reader.file_size(), false);
    }
    r_->span_ns = until >= 0 && !r_->stopped && first >= 0 ? until : last_t;
    catch_up(r_->span_ns, iv, &next_b);
    advance(r_->span_ns);
    probe();
    std::vector<uint64_t> sent_at_span(n);
    for (size_t i = 0; i < n; i++) {
        sent_at_span[i] = st_[i].nbytes.total;
    }
    // Drain: what is queued still leaves, up to a limit, and counts in the
    // series and the delays.
    const size_t root = root_;
    const int64_t drain_end = r_->span_ns + kDrainNs;
    for (;;) {
        advance(next_b);
        sample(next_b - iv, next_b);
        next_b += iv;
        const bool queued = n > 0 && st_[root].qlen > 0;
        if (!(queued || departed_ < (n > 0 ? st_[root].npackets.total : 0)) || next_b - iv >= drain_end) {
            break;
        }
    }
    r_->end_ns = next_b - iv;
    r_->wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0_).count();
    if (progress_shown_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }

    const double span_s = static_cast<double>(r_->span_ns) / 1e9;
    for (size_t i = 0; i < n; i++) {
        ClassSummary s;
        s.offered_bytes = st_[i].offered_bytes;
        s.offered_packets = st_[i].offered_packets;
        s.sent_bytes = sent_at_span[i];
        s.drops = st_[i].drops.total;
        s.delays = st_[i].all.count();
        s.p50_ns = st_[i].all.percentile(0.50);
        s.p99_ns = st_[i].all.percentile(0.99);
        cbq_cl_qstats_req qs{};
        qs.ifhandle = ifhandle_;
        qs.clhandle = r_->classes[i].handle;
        kr::IoctlReply qr = ctl_->ioctl(CBQ_GET_CL_QSTATS, kr::record_of(qs));
        if (qr.type == M_IOCACK && qr.error == 0 && qr.data.size() >= sizeof qs) {
            qs = cbq_wire_get<cbq_cl_qstats_req>(qr.data.data());
            s.sojourn_p50_ns = static_cast<int64_t>(qs.sojourn_p50_ns);
            s.sojourn_p99_ns = static_cast<int64_t>(qs.sojourn_p99_ns);
        }
        if (span_s > 0) {
            s.offered_bps = static_cast<double>(s.offered_bytes) * 8 / span_s;
            s.sent_bps = static_cast<double>(s.sent_bytes) * 8 / span_s;
        }
        r_->summary.push_back(s);
    }
    teardown();
    return status;
}

}  // namespace

int run_replay(const Options &o, Result *res) {
    Replay r(o, res);
    return r.run();
}

}  // namespace korvo_replay
