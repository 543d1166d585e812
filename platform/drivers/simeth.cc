// simeth: a simulated Ethernet driver, DLPI style 2, connectionless.
//
// Streams and units.  Every clone open of "simeth" creates one stream (a
// SimStream, the q_ptr of both queues).  A stream starts DL_UNATTACHED; a
// DL_ATTACH_REQ ties it to a unit configured from C++ (simeth_add_unit), a
// DL_BIND_REQ gives it a SAP (an Ethernet type), and from then on it sends
// DL_UNITDATA_REQ messages, or, after a DL_IOC_HDR_INFO ioctl, fast-path
// M_DATA frames that already carry their MAC header.  Frames received for
// its SAP come up as DL_UNITDATA_IND, or, on a fast-path stream and when
// unicast to the unit, as M_DATA without the MAC header.  DL_PROMISCON_REQ
// widens what a stream receives to every destination (DL_PROMISC_PHYS) or
// every SAP (DL_PROMISC_SAP); after DLIOCRAW frames come up whole, MAC
// header first (the LAN-mode streams of a bridging box).
//
// Transmission.  The write put procedure turns every accepted datagram into
// a frame (one M_DATA message whose first block holds the whole MAC header)
// and queues it; the write service procedure takes frames off the queue only
// while the unit's line is free and hands each to the far end.  The line is
// a clock: line_free_at is when the frames sent so far have left it.  When
// the line is busy the service procedure arms a timer for the moment it
// frees (qtimeout_at, to the ns: the next frame's departure, not the next
// clock tick), so frames stay on the queue meanwhile, the queue's water
// marks hold back the sender above (canputnext) and its drain below the
// low-water mark back-enables it at once.  The clock is kept in ns with the
// division remainder carried, so the timer's lateness costs burstiness but
// no rate: a frame that has waited starts exactly when the previous one
// ended (lateness is made up, within kCatchUp); a frame that finds the line
// idle starts at once.
//
//      ip / korvo above
//           | putnext                             far end:
//      simeth_wput --putq--> wq --simeth_wsrv--> discard | sink | pcap |
//                             ^         |        peer unit: unit_receive
//               qtimeout_at --+---------+            -> putnext(rq) of the
//               (line frees)                            streams bound there
//
// Locking.  Put and service procedures and timeouts of a stream run
// exclusive in its queue pair's perimeter (D_MTQPAIR).  g_lock guards the
// units, their counters and far ends, and the DLPI state of every stream
// (the receive path of another stream reads it).  g_lock is never held
// across putnext, qreply, getq or putq.  A stream that the receive path is
// delivering to has rx_busy > 0; close waits for it to drop to 0 after
// unlinking the stream from its unit, so the queue stays valid meanwhile.
// tx_tid and waiting belong to the stream's own procedures (perimeter).

#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/simeth.h>

#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/debug.h>
#include <sys/dlpi.h>
#include <sys/ksynch.h>
#include <sys/stream.h>

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

namespace kr {
namespace {

constexpr ushort_t kSimethModId = 0x5345;
constexpr const char *kSimethName = "simeth";
constexpr int kSimethFlags = D_MP | D_MTQPAIR;
constexpr size_t kDlsapLen = 8;  // MAC address + 16-bit SAP
constexpr size_t kMaxPcapSnap = 65535;
constexpr uint32_t kNoError = ~0u;  // no DLPI error (DL_BADSAP is 0)
// How late a waiting frame may still start at its due time, ns: timer and
// scheduling lateness up to this much is made up, as a transmit ring of
// that depth would; beyond it the line is taken to have idled.
constexpr hrtime_t kCatchUp = 2'000'000;

struct Unit;

// Per-stream state, the q_ptr of both queues of a simeth stream.
struct SimStream {
    queue_t *rq = nullptr;           // read queue
    queue_t *wq = nullptr;           // write queue
    minor_t minor = 0;               // clone minor number
    uint32_t state = DL_UNATTACHED;  // DLPI state (g_lock)
    Unit *unit = nullptr;            // attached unit (g_lock); null when unattached
    uint32_t sap = 0;                // bound SAP, Ethernet type (g_lock)
    bool fastpath = false;           // DL_IOC_HDR_INFO acknowledged since bind (g_lock)
    bool raw = false;                // DLIOCRAW: frames come up whole (g_lock)
    bool promisc_phys = false;       // DL_PROMISC_PHYS: frames to any address (g_lock)
    bool promisc_sap = false;        // DL_PROMISC_SAP: frames of any SAP (g_lock)
    bool promisc_multi = false;      // DL_PROMISC_MULTI: on, and a no-op: every group frame comes up (g_lock)
    int rx_busy = 0;                 // deliveries in progress to rq (g_lock)
    timeout_id_t tx_tid = 0;         // line-free timer (perimeter)
    bool waiting = false;            // frames wait for the line (perimeter)
};

enum class FarKind { discard, peer, sink, pcap, tap };

// A capture file being written through libpcap: the dead handle that
// names its link type and snap length, and the file's dumper.
struct Capture {
    pcap_t *p = nullptr;
    pcap_dumper_t *d = nullptr;
    Capture() = default;
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    ~Capture() {
        if (d != nullptr) {
            pcap_dump_close(d);
        }
        if (p != nullptr) {
            pcap_close(p);
        }
    }
};

struct Unit {
    uint32_t ppa = 0;
    SimethUnitConfig cfg;
    std::vector<SimStream *> streams;  // attached streams, in attach order
    hrtime_t line_free_at = 0;         // ns: when the line has sent everything so far
    uint64_t line_rem = 0;             // remainder of the last ns division (< rate_bps)
    SimethUnitStats stats;
    FarKind far = FarKind::discard;
    std::vector<uint32_t> peers;    // FarKind::peer: the receiving units (a segment: several)
    size_t keep_frames = 0;         // FarKind::sink: frames to keep
    SimethSinkStats sink;           // FarKind::sink (frames unused)
    std::deque<SimethFrame> kept;   // FarKind::sink: the last frames
    std::unique_ptr<Capture> pcap;  // FarKind::pcap
    SimethTap tap;                  // FarKind::tap
};

kr::KLock g_lock{"simeth units"};
std::condition_variable_any g_rx_idle;  // signalled when some rx_busy drops
std::map<uint32_t, std::unique_ptr<Unit>> g_units;
std::set<minor_t> g_minors;  // minors of open streams

SimStream *stream_of(queue_t *q) {
    return static_cast<SimStream *>(q->q_ptr);
}

Unit *find_unit(uint32_t ppa) {
    auto it = g_units.find(ppa);
    return it == g_units.end() ? nullptr : it->second.get();
}

// Bytes of the M_DATA blocks of a message, flattened.
std::vector<uint8_t> frame_bytes(const mblk_t *mp) {
    std::vector<uint8_t> out;
    out.reserve(msgdsize(mp));
    for (const mblk_t *b = mp; b != nullptr; b = b->b_cont) {
        if (DB_TYPE(b) == M_DATA) {
            out.insert(out.end(), b->b_rptr, b->b_wptr);
        }
    }
    return out;
}

uint16_t get16(const uchar_t *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint16_t frame_type(const mblk_t *mp) {  // first block holds the MAC header
    return static_cast<uint16_t>((mp->b_rptr[12] << 8) | mp->b_rptr[13]);
}

using DlStream = SimStream;
#include "dlpi_ether.inc"

// ------------------------------------------------------ transmit path

void write_pcap_record(Capture *c, hrtime_t t, const std::vector<uint8_t> &bytes) {
    pcap_pkthdr h{};
    h.ts.tv_sec = static_cast<time_t>(t / NANOSEC);
    h.ts.tv_usec = static_cast<suseconds_t>((t % NANOSEC) / 1000);
    h.caplen = static_cast<bpf_u_int32>(std::min(bytes.size(), kMaxPcapSnap));
    h.len = static_cast<bpf_u_int32>(bytes.size());
    pcap_dump(reinterpret_cast<u_char *>(c->d), &h, bytes.data());
}

// Puts a frame on the line of u at time start and hands it to the local far
// ends.  Returns the frame when it must still go to peer units (*peers
// set), otherwise null (frame consumed).  Caller holds g_lock.
mblk_t *transmit_locked(Unit *u, mblk_t *frame, hrtime_t start, std::vector<uint32_t> *peers) {
    const size_t len = msgdsize(frame);
    u->stats.tx_packets++;
    u->stats.tx_bytes += len;
    switch (u->far) {
        case FarKind::discard:
            break;
        case FarKind::peer:
            *peers = u->peers;
            return frame;
        case FarKind::sink: {
            SimethSinkStats &k = u->sink;
            if (k.packets == 0) {
                k.first = start;
            }
            k.last = start;
            k.packets++;
            k.bytes += len;
            SimethCount &c = k.by_type[frame_type(frame)];
            c.packets++;
            c.bytes += len;
            if (u->keep_frames > 0) {
                u->kept.push_back({start, frame_bytes(frame)});
                while (u->kept.size() > u->keep_frames) {
                    u->kept.pop_front();
                }
            }
            break;
        }
        case FarKind::pcap:
            write_pcap_record(u->pcap.get(), start, frame_bytes(frame));
            break;
        case FarKind::tap:
            // The first block holds the whole MAC header (see the put
            // procedure), which is what a tap is promised.
            u->tap(start, std::span<const uint8_t>(frame->b_rptr, MBLKL(frame)), len);
            break;
    }
    freemsg(frame);
    return nullptr;
}

int simeth_wsrv(queue_t *q);

// The line-free timer: sends what waits at once.  It runs, like the service
// procedure, exclusive in the stream's perimeter, so it does the service
// procedure's work itself rather than schedule it.  Timeout.
void simeth_tx_timer(void *arg) {
    auto *s = static_cast<SimStream *>(arg);
    s->tx_tid = 0;
    (void)simeth_wsrv(s->wq);
}

// Write service procedure: sends queued frames while the unit's line is
// free, or busy for no longer than the engine's horizon (frames due within
// it leave together, early by at most the horizon; the line clock keeps
// the rate); otherwise arms the line-free timer for the moment it frees,
// so that one wake-up sends a horizon's worth.  A
// frame that had to wait for the line starts when the line freed, however
// late the timer ran (up to kCatchUp); a frame that found the line idle
// starts now.  Service procedure, or the line-free timer.
int simeth_wsrv(queue_t *q) {
    SimStream *s = stream_of(q);
    const hrtime_t catch_up = kCatchUp;
    const hrtime_t ahead = current_engine().horizon();
    bool backlog = s->waiting;
    s->waiting = false;
    for (;;) {
        const hrtime_t now = gethrtime();
        hrtime_t free_at = 0;
        bool attached = false;
        {
            std::lock_guard g(g_lock);
            if (Unit *u = s->unit) {
                attached = true;
                if (u->cfg.rate_bps != 0 && u->line_free_at > now + ahead) {
                    free_at = u->line_free_at;
                }
            }
        }
        if (!attached) {
            flushq(q, FLUSHDATA);
            return 0;
        }
        if (free_at != 0) {
            if (qsize(q) > 0) {
                s->waiting = true;
                if (s->tx_tid == 0) {
                    s->tx_tid = qtimeout_at(q, simeth_tx_timer, s, free_at);
                }
            }
            return 0;
        }
        mblk_t *frame = getq(q);
        if (frame == nullptr) {
            return 0;
        }
        std::vector<uint32_t> peers;
        {
            std::lock_guard g(g_lock);
            Unit *u = s->unit;
            if (u == nullptr) {
                freemsg(frame);
                continue;
            }
            hrtime_t start = now;
            if (u->cfg.rate_bps != 0) {
                start = std::max(u->line_free_at, backlog ? now - catch_up : now);
                if (start != u->line_free_at) {
                    u->line_rem = 0;  // the line was idle: no fraction carries over
                }
                const uint64_t bits = std::max(msgdsize(frame), kEtherMinFrame) * 8;
                const unsigned __int128 num = static_cast<unsigned __int128>(bits) * NANOSEC + u->line_rem;
                u->line_free_at = start + static_cast<hrtime_t>(num / u->cfg.rate_bps);
                u->line_rem = static_cast<uint64_t>(num % u->cfg.rate_bps);
            }
            frame = transmit_locked(u, frame, start, &peers);
        }
        backlog = true;  // the frames behind this one were queued already
        for (size_t i = 0; frame != nullptr && i < peers.size(); i++) {
            mblk_t *m = i + 1 == peers.size() ? frame : copymsg(frame);
            if (m != nullptr) {
                (void)unit_receive(peers[i], m);
            }
        }
    }
}

// ------------------------------------------------------ put procedures

// Write put procedure.  Put.
int simeth_wput(queue_t *q, mblk_t *mp) {
    switch (DB_TYPE(mp)) {
        case M_DATA:
            do_data(q, mp);
            break;
        case M_PROTO:
        case M_PCPROTO:
            do_proto(q, mp);
            break;
        case M_IOCTL: {
            if (MBLKL(mp) < sizeof(struct iocblk)) {
                freemsg(mp);
                break;
            }
            const auto *ioc = reinterpret_cast<const struct iocblk *>(mp->b_rptr);
            if (ioc->ioc_cmd == DL_IOC_HDR_INFO) {
                do_hdr_info(q, mp);
            } else if (ioc->ioc_cmd == DLIOCRAW) {
                do_raw(q, mp);
            } else {
                nak_ioctl(q, mp, EINVAL);
            }
            break;
        }
        case M_FLUSH:
            if ((*mp->b_rptr & FLUSHW) != 0) {
                flushq(q, FLUSHDATA);
            }
            if ((*mp->b_rptr & FLUSHR) != 0) {
                flushq(RD(q), FLUSHDATA);
                *mp->b_rptr &= ~FLUSHW;
                qreply(q, mp);
            } else {
                freemsg(mp);
            }
            break;
        default:
            freemsg(mp);
            break;
    }
    return 0;
}

// Read put procedure: nothing is queued on the read side; whatever is put
// here goes on up.  Put.
int simeth_rput(queue_t *q, mblk_t *mp) {
    putnext(q, mp);
    return 0;
}

// ------------------------------------------------------ open and close

// Clone open: a new stream with the lowest free minor.  Open.
int simeth_open(queue_t *q, dev_t *devp, int /*flag*/, int sflag, cred_t * /*cr*/) {
    if (q->q_ptr != nullptr) {
        return 0;
    }
    if (sflag != CLONEOPEN) {
        return ENXIO;
    }
    minor_t minor = 1;
    {
        std::lock_guard g(g_lock);
        while (g_minors.count(minor) != 0) {
            minor++;
        }
        if (minor > L_MAXMIN) {
            return ENXIO;
        }
        g_minors.insert(minor);
    }
    auto s = std::make_unique<SimStream>();
    s->rq = q;
    s->wq = WR(q);
    s->minor = minor;
    *devp = makedevice(getmajor(*devp), minor);
    q->q_ptr = s.get();
    WR(q)->q_ptr = s.release();
    qprocson(q);
    return 0;
}

// Close: stops the timer, unlinks the stream from its unit and waits for
// deliveries in progress to it.  Close.
int simeth_close(queue_t *q, int /*flag*/, cred_t * /*cr*/) {
    std::unique_ptr<SimStream> s(stream_of(q));
    qprocsoff(q);
    if (s->tx_tid != 0) {
        (void)quntimeout(s->wq, s->tx_tid);
        s->tx_tid = 0;
    }
    {
        std::unique_lock g(g_lock);
        unlink_from_unit(s.get());
        s->state = DL_UNATTACHED;
        g_rx_idle.wait(g, [&] { return s->rx_busy == 0; });
        g_minors.erase(s->minor);
    }
    flushq(s->wq, FLUSHALL);
    flushq(s->rq, FLUSHALL);
    RD(q)->q_ptr = nullptr;
    WR(q)->q_ptr = nullptr;
    return 0;
}

// ------------------------------------------------------ linkage

struct module_info simeth_minfo = {kSimethModId, kSimethName, 0, INFPSZ, 16384, 4096};

struct qinit simeth_rinit = {simeth_rput, nullptr,       simeth_open, simeth_close,
                             nullptr,     &simeth_minfo, nullptr};
struct qinit simeth_winit = {simeth_wput, simeth_wsrv, nullptr, nullptr, nullptr, &simeth_minfo, nullptr};
struct streamtab simeth_info = {&simeth_rinit, &simeth_winit, nullptr, nullptr};

// Replaces the far end of u (closing a capture file).  Caller holds g_lock.
void reset_far_locked(Unit *u) {
    u->far = FarKind::discard;
    u->peers.clear();
    u->pcap.reset();
    u->keep_frames = 0;
    u->kept.clear();
    u->sink = SimethSinkStats{};
    u->tap = nullptr;
}

}  // namespace

// ------------------------------------------------------ C++ interface

int simeth_install() {
    return register_driver(kSimethName, &simeth_info, kSimethFlags, true);
}

int simeth_uninstall() {
    return unregister_driver(kSimethName);
}

int simeth_add_unit(uint32_t ppa, const SimethUnitConfig &cfg) {
    if (cfg.mtu == 0 || cfg.lowat > cfg.hiwat) {
        return EINVAL;
    }
    std::lock_guard g(g_lock);
    if (g_units.count(ppa) != 0) {
        return EEXIST;
    }
    auto u = std::make_unique<Unit>();
    u->ppa = ppa;
    u->cfg = cfg;
    g_units.emplace(ppa, std::move(u));
    return 0;
}

int simeth_remove_unit(uint32_t ppa) {
    std::lock_guard g(g_lock);
    Unit *u = find_unit(ppa);
    if (u == nullptr) {
        return ENXIO;
    }
    if (!u->streams.empty()) {
        return EBUSY;
    }
    g_units.erase(ppa);
    return 0;
}

std::vector<uint32_t> simeth_units() {
    std::lock_guard g(g_lock);
    std::vector<uint32_t> out;
    for (const auto &[ppa, u] : g_units) {
        out.push_back(ppa);
    }
    return out;
}

std::string simeth_ifname(uint32_t ppa) {
    return kSimethName + std::to_string(ppa);
}

int simeth_set_discard(uint32_t ppa) {
    std::lock_guard g(g_lock);
    Unit *u = find_unit(ppa);
    if (u == nullptr) {
        return ENXIO;
    }
    reset_far_locked(u);
    return 0;
}

int simeth_set_peer(uint32_t from, uint32_t to) {
    std::lock_guard g(g_lock);
    Unit *u = find_unit(from);
    if (u == nullptr || find_unit(to) == nullptr) {
        return ENXIO;
    }
    reset_far_locked(u);
    u->far = FarKind::peer;
    u->peers = {to};
    return 0;
}

int simeth_set_segment(const std::vector<uint32_t> &units) {
    std::lock_guard g(g_lock);
    if (units.size() < 2 || std::set<uint32_t>(units.begin(), units.end()).size() != units.size()) {
        return EINVAL;
    }
    for (uint32_t ppa : units) {
        if (find_unit(ppa) == nullptr) {
            return ENXIO;
        }
    }
    for (uint32_t ppa : units) {
        Unit *u = find_unit(ppa);
        reset_far_locked(u);
        u->far = FarKind::peer;
        for (uint32_t other : units) {
            if (other != ppa) {
                u->peers.push_back(other);
            }
        }
    }
    return 0;
}

int simeth_connect(uint32_t a, uint32_t b) {
    int rc = simeth_set_peer(a, b);
    return rc != 0 ? rc : simeth_set_peer(b, a);
}

int simeth_set_sink(uint32_t ppa, size_t keep_frames) {
    std::lock_guard g(g_lock);
    Unit *u = find_unit(ppa);
    if (u == nullptr) {
        return ENXIO;
    }
    reset_far_locked(u);
    u->far = FarKind::sink;
    u->keep_frames = keep_frames;
    return 0;
}

int simeth_set_tap(uint32_t ppa, SimethTap tap) {
    if (!tap) {
        return EINVAL;
    }
    std::lock_guard g(g_lock);
    Unit *u = find_unit(ppa);
    if (u == nullptr) {
        return ENXIO;
    }
    reset_far_locked(u);
    u->far = FarKind::tap;
    u->tap = std::move(tap);
    return 0;
}

int simeth_set_pcap(uint32_t ppa, const std::string &path) {
    std::lock_guard g(g_lock);
    Unit *u = find_unit(ppa);
    if (u == nullptr) {
        return ENXIO;
    }
    // pcap, link type Ethernet, microsecond time stamps.
    auto f = std::make_unique<Capture>();
    f->p = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, static_cast<int>(kMaxPcapSnap),
                                                PCAP_TSTAMP_PRECISION_MICRO);
    if (f->p == nullptr) {
        return ENOMEM;
    }
    errno = 0;
    f->d = pcap_dump_open(f->p, path.c_str());
    if (f->d == nullptr) {
        return errno != 0 ? errno : EIO;
    }
    reset_far_locked(u);
    u->far = FarKind::pcap;
    u->pcap = std::move(f);
    return 0;
}

int simeth_flush_capture(uint32_t ppa) {
    std::lock_guard g(g_lock);
    Unit *u = find_unit(ppa);
    if (u == nullptr) {
        return ENXIO;
    }
    if (u->pcap && pcap_dump_flush(u->pcap->d) != 0) {
        return errno != 0 ? errno : EIO;
    }
    return 0;
}

std::optional<SimethSinkStats> simeth_sink_stats(uint32_t ppa) {
    std::lock_guard g(g_lock);
    Unit *u = find_unit(ppa);
    if (u == nullptr || u->far != FarKind::sink) {
        return std::nullopt;
    }
    SimethSinkStats out = u->sink;
    out.frames.assign(u->kept.begin(), u->kept.end());
    return out;
}

int simeth_clear_sink(uint32_t ppa) {
    std::lock_guard g(g_lock);
    Unit *u = find_unit(ppa);
    if (u == nullptr) {
        return ENXIO;
    }
    u->sink = SimethSinkStats{};
    u->kept.clear();
    return 0;
}

std::optional<SimethUnitStats> simeth_unit_stats(uint32_t ppa) {
    std::lock_guard g(g_lock);
    Unit *u = find_unit(ppa);
    if (u == nullptr) {
        return std::nullopt;
    }
    return u->stats;
}

int simeth_inject(uint32_t ppa, std::span<const uint8_t> frame) {
    mblk_t *mp = allocb(frame.size(), BPRI_HI);
    if (mp == nullptr) {
        return -ENOMEM;
    }
    if (!frame.empty()) {
        std::memcpy(mp->b_wptr, frame.data(), frame.size());
    }
    mp->b_wptr += frame.size();
    return unit_receive(ppa, mp);
}

}  // namespace kr
