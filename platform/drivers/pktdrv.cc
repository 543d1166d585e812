// pkt: an Ethernet driver over Linux packet sockets, DLPI style 2,
// connectionless.
//
// Streams and DLPI.  Exactly as simeth's (see simeth.cc): clone opens, a
// DL_ATTACH_REQ ties a stream to a unit, DL_BIND_REQ gives it a SAP,
// DL_UNITDATA_REQ and fast-path M_DATA go down, DL_UNITDATA_IND, fast-path
// M_DATA or (after DLIOCRAW) whole frames come up; DL_PROMISCON_REQ widens
// what a stream receives.  Only the far end differs: a unit's frames go to
// a Linux interface through a packet socket, and frames arrive from it.
//
// Receiving.  Each unit has a Port: the socket and its TPACKET_V2 ring, one
// slot per frame.  The real-time engine watches the socket; its callback
// takes the frames the kernel has handed to user space (TP_STATUS_USER),
// at most kRxBatch or kRxBatchBytes at a time, copies each into a message
// block and gives it to the streams as unit_receive does, then returns the
// slot to the kernel.  The rest waits for the next callback, after the
// engine has run what this batch made (the release loop and the service
// procedures): a burst on the wire reaches the scheduler in pieces it can
// drain, and an idle line's frame is taken the moment it arrives.  An
// 802.1Q tag that the kernel moved into the ring's header is put back into
// the frame.  One callback of a descriptor runs at a time, so the ring's
// cursor belongs to that callback.  The callback holds the Port (shared),
// so removing the unit while it runs leaves the ring mapped until it
// returns.
//
// Transmission.  The write service procedure keeps simeth's line clock
// (line_free_at, with the division remainder carried) but lets a frame
// leave as long as the clock is no more than the engine's horizon ahead of
// now: frames go
// to the kernel in batches of up to kPktTxBatch by sendmmsg, and the timer
// is armed (to the ns) for the moment the line frees when it is busy for
// longer than the horizon.  The device's queue
// bounds the rest (PACKET_QDISC_BYPASS: the interface's queueing
// discipline is not in the way, and a full device queue drops the frame,
// counted).  A socket that has no room (EAGAIN) keeps the remaining frames
// on the queue, takes back their time on the line clock, and wakes the
// stream when it becomes writable (EPOLLOUT on the watch).
//
//      ip / korvo above
//           | putnext
//      pkt_wput --putq--> wq --pkt_wsrv--> sendmmsg(port->fd) --> interface
//                          ^        |
//           qtimeout_at ---+--------+ (line busy beyond the horizon)
//              EPOLLOUT ---+          (socket full)
//
//      interface --> ring --engine watch--> port_event --> unit_receive  (kRxBatch at a time)
//                                                           -> putnext(rq)
//
// Locking.  As simeth: put and service procedures and timeouts of a stream
// run exclusive in its queue pair's perimeter (D_MTQPAIR); g_lock guards
// the units, their counters and the DLPI state of every stream, and is
// never held across putnext, qreply, getq, putq or a socket call.  rx_busy
// keeps a stream's queues alive for a delivery that runs outside g_lock.

#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/pktdrv.h>

#include <sys/cmn_err.h>
#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/debug.h>
#include <sys/dlpi.h>
#include <sys/ksynch.h>
#include <sys/stream.h>

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace kr {
namespace {

constexpr ushort_t kPktModId = 0x504b;
constexpr const char *kPktName = "pkt";
constexpr int kPktFlags = D_MP | D_MTQPAIR;
constexpr size_t kDlsapLen = 8;            // MAC address + 16-bit SAP
constexpr uint32_t kNoError = ~0u;         // no DLPI error (DL_BADSAP is 0)
constexpr hrtime_t kCatchUpTicks = 2;      // how late a waiting frame may start, in ticks
constexpr size_t kMaxIov = 8;              // blocks of one frame in one I/O vector; more are pulled up
constexpr uint32_t kRingFrameSize = 2048;  // smallest ring slot, bytes
constexpr uint32_t kRxBatch = 32;          // frames taken off the ring at a time
constexpr size_t kRxBatchBytes = 32768;    // their bytes at most: half a class queue
constexpr size_t kVlanTagLen = 4;
constexpr size_t kMaxTagged = 9216 + kEtherHeaderLen + kVlanTagLen;  // longest tagged frame put back together

struct Unit;

// Per-stream state, the q_ptr of both queues of a pkt stream.
struct PktStream {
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
    bool want_writable = false;      // waits for the socket to take frames (g_lock)
    timeout_id_t tx_tid = 0;         // line-free timer (perimeter)
    bool waiting = false;            // frames wait for the line (perimeter)
};

// The socket of a unit and its receive ring.  Shared by the unit and the
// engine's watch callback; the last owner unmaps and closes.
struct Port {
    uint32_t ppa = 0;
    int fd = -1;
    int ifindex = 0;
    uint8_t *ring = nullptr;
    size_t ring_len = 0;
    uint32_t block_size = 0;
    uint32_t frame_size = 0;   // bytes of one slot
    uint32_t per_block = 0;    // slots in a block (slots do not cross blocks)
    uint32_t frame_nr = 0;     // slots in the ring
    uint32_t cur = 0;          // next slot to look at (the watch callback's)
    uint32_t since_stats = 0;  // slots read since the ring's loss count was asked for
    Port() = default;
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;
    ~Port() {
        if (ring != nullptr) {
            (void)munmap(ring, ring_len);
        }
        if (fd >= 0) {
            (void)::close(fd);
        }
    }
    uint8_t *slot(uint32_t i) const {
        return ring + static_cast<size_t>(i / per_block) * block_size +
               static_cast<size_t>(i % per_block) * frame_size;
    }
};

// What the DLPI code reads of a unit, named as simeth's configuration.
struct UnitParams {
    MacAddr mac{};
    uint32_t mtu = 1500;
    size_t hiwat = 65536;
    size_t lowat = 16384;
    bool promiscuous = false;
    uint64_t rate_bps = 0;
};

struct Unit {
    uint32_t ppa = 0;
    UnitParams cfg;
    std::vector<PktStream *> streams;  // attached streams, in attach order
    hrtime_t line_free_at = 0;         // ns: when the line has sent everything so far
    uint64_t line_rem = 0;             // remainder of the last ns division (< rate_bps)
    PktUnitStats stats;
    std::shared_ptr<Port> port;
};

kr::KLock g_lock{"pkt units"};
std::condition_variable_any g_rx_idle;  // signalled when some rx_busy drops
std::map<uint32_t, std::unique_ptr<Unit>> g_units;
std::set<minor_t> g_minors;  // minors of open streams

PktStream *stream_of(queue_t *q) {
    return static_cast<PktStream *>(q->q_ptr);
}

Unit *find_unit(uint32_t ppa) {
    auto it = g_units.find(ppa);
    return it == g_units.end() ? nullptr : it->second.get();
}

uint16_t get16(const uchar_t *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint16_t frame_type(const mblk_t *mp) {  // first block holds the MAC header
    return static_cast<uint16_t>((mp->b_rptr[12] << 8) | mp->b_rptr[13]);
}

hrtime_t tick_ns() {
    return static_cast<hrtime_t>(drv_hztousec(1)) * 1000;
}

RtEngine *rt_engine() {
    return have_engine() ? dynamic_cast<RtEngine *>(&current_engine()) : nullptr;
}

using DlStream = PktStream;
#include "dlpi_ether.inc"

// ------------------------------------------------------ link state

const char *ifname_of(const Unit *u) {
    return u->stats.ifname.c_str();
}

// Notes that the interface went down (or away, err ENODEV/ENXIO): logged
// once per change.  Caller holds g_lock.
void link_lost_locked(Unit *u, int err) {
    const bool gone = err == ENODEV || err == ENXIO;
    if (u->stats.link_up || (gone && !u->stats.gone)) {
        cmn_err(CE_WARN, "pkt%u: interface %s %s (%s); its frames are dropped", u->ppa, ifname_of(u),
                gone ? "went away" : "went down", std::strerror(err));
    }
    u->stats.link_up = false;
    u->stats.gone = u->stats.gone || gone;
}

// Notes that frames move again.  Caller holds g_lock.
void link_back_locked(Unit *u) {
    if (!u->stats.link_up && !u->stats.gone) {
        cmn_err(CE_NOTE, "pkt%u: interface %s is up again", u->ppa, ifname_of(u));
        u->stats.link_up = true;
    }
}

// ------------------------------------------------------ transmit path

// Bits a frame of len bytes occupies on the line.
uint64_t line_bits(size_t len) {
    return std::max<uint64_t>(len, 60) * 8;
}

// Hands frames[0..n) to the kernel.  Returns how many it is done with (sent
// or dropped and counted); fewer than n only when the socket has no room
// for the next one.  Service procedure, no lock held.
size_t send_batch(PktStream *s, Port &port, mblk_t **frames, size_t n) {
    struct mmsghdr msgs[kPktTxBatch];
    struct iovec iov[kPktTxBatch][kMaxIov];
    size_t done = 0;
    uint64_t sent = 0, bytes = 0, dropped = 0;
    int lost = 0;  // errno of a lost interface
    while (done < n) {
        const size_t m = n - done;
        for (size_t i = 0; i < m; i++) {
            mblk_t *mp = frames[done + i];
            size_t k = 0;
            for (mblk_t *b = mp; b != nullptr; b = b->b_cont) {
                if (DB_TYPE(b) == M_DATA && MBLKL(b) > 0) {
                    k++;
                }
            }
            if (k > kMaxIov) {
                (void)pullupmsg(mp, -1);  // one block; left as it is when memory is short
            }
            k = 0;
            for (mblk_t *b = mp; b != nullptr && k < kMaxIov; b = b->b_cont) {
                if (DB_TYPE(b) == M_DATA && MBLKL(b) > 0) {
                    iov[i][k++] = {b->b_rptr, static_cast<size_t>(MBLKL(b))};
                }
            }
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = iov[i];
            msgs[i].msg_hdr.msg_iovlen = k;
        }
        const int r = ::sendmmsg(port.fd, msgs, static_cast<unsigned>(m), MSG_DONTWAIT);
        if (r > 0) {
            for (int i = 0; i < r; i++) {
                sent++;
                bytes += msgs[i].msg_len;
                freemsg(frames[done + static_cast<size_t>(i)]);
            }
            done += static_cast<size_t>(r);
            continue;
        }
        const int e = r < 0 ? errno : EIO;
        if (e == EINTR) {
            continue;
        }
        if (e == EAGAIN || e == EWOULDBLOCK) {
            break;
        }
        if (e == ENETDOWN || e == ENODEV || e == ENXIO) {
            lost = e;
            for (; done < n; done++) {
                freemsg(frames[done]);
                dropped++;
            }
            break;
        }
        // The device's queue was full (ENOBUFS), or the frame does not fit
        // it (EMSGSIZE): this frame is lost, the next ones may go.
        freemsg(frames[done++]);
        dropped++;
    }
    std::lock_guard g(g_lock);
    if (Unit *u = s->unit) {
        u->stats.tx_packets += sent;
        u->stats.tx_bytes += bytes;
        u->stats.tx_dropped += dropped;
        if (lost != 0) {
            link_lost_locked(u, lost);
        } else if (sent > 0) {
            link_back_locked(u);
        }
        if (done < n) {
            s->want_writable = true;
        }
    }
    return done;
}

// The line-free timer: lets the service procedure look again.  Timeout.
void pkt_tx_timer(void *arg) {
    auto *s = static_cast<PktStream *>(arg);
    s->tx_tid = 0;
    qenable(s->wq);
}

// Sends the batch; frames the socket had no room for go back to the head of
// the queue and give back their time on the line clock.  False when some
// went back (the stream waits for the socket).  Service procedure.
bool flush_batch(queue_t *q, Port &port, mblk_t **batch, size_t *n) {
    PktStream *s = stream_of(q);
    const size_t done = send_batch(s, port, batch, *n);
    if (done == *n) {
        *n = 0;
        return true;
    }
    uint64_t bits = 0;
    for (size_t i = *n; i-- > done;) {
        bits += line_bits(msgdsize(batch[i]));
        (void)putbq(q, batch[i]);
    }
    {
        std::lock_guard g(g_lock);
        if (Unit *u = s->unit; u != nullptr && u->cfg.rate_bps != 0) {
            const auto back =
                static_cast<hrtime_t>(static_cast<unsigned __int128>(bits) * NANOSEC / u->cfg.rate_bps);
            u->line_free_at -= std::min(back, u->line_free_at);
        }
    }
    *n = 0;
    if (RtEngine *e = rt_engine()) {
        e->set_watch_events(port.fd, EPOLLIN | EPOLLOUT);
    }
    return false;
}

// Write service procedure: sends queued frames while the unit's line is
// at most the engine's horizon ahead; otherwise arms the line-free timer for
// the moment it frees.  A frame that
// had to wait starts on the line clock when the line freed, however late
// the timer ran (up to kCatchUpTicks); a frame that found the line idle
// starts now.  Service procedure.
int pkt_wsrv(queue_t *q) {
    PktStream *s = stream_of(q);
    const hrtime_t catch_up = kCatchUpTicks * tick_ns();
    const hrtime_t ahead = current_engine().horizon();
    bool backlog = s->waiting;
    s->waiting = false;
    mblk_t *batch[kPktTxBatch];
    size_t n = 0;
    std::shared_ptr<Port> port;
    {
        std::lock_guard g(g_lock);
        if (s->unit != nullptr) {
            port = s->unit->port;
            s->want_writable = false;
        }
    }
    if (!port) {
        flushq(q, FLUSHDATA);
        return 0;
    }
    for (;;) {
        const hrtime_t now = gethrtime();
        hrtime_t wait = 0;
        bool attached = false;
        {
            std::lock_guard g(g_lock);
            if (Unit *u = s->unit) {
                attached = true;
                if (u->cfg.rate_bps != 0 && u->line_free_at > now + ahead) {
                    wait = u->line_free_at;
                }
            }
        }
        if (!attached) {
            for (size_t i = 0; i < n; i++) {
                freemsg(batch[i]);
            }
            flushq(q, FLUSHDATA);
            return 0;
        }
        if (wait > 0) {
            if (n > 0 && !flush_batch(q, *port, batch, &n)) {
                return 0;
            }
            if (qsize(q) > 0) {
                s->waiting = true;
                if (s->tx_tid == 0) {
                    s->tx_tid = qtimeout_at(q, pkt_tx_timer, s, wait);
                }
            }
            return 0;
        }
        mblk_t *frame = getq(q);
        if (frame == nullptr) {
            break;
        }
        {
            std::lock_guard g(g_lock);
            Unit *u = s->unit;
            if (u != nullptr && u->cfg.rate_bps != 0) {
                const hrtime_t start = std::max(u->line_free_at, backlog ? now - catch_up : now);
                if (start != u->line_free_at) {
                    u->line_rem = 0;  // the line was idle: no fraction carries over
                }
                const unsigned __int128 num =
                    static_cast<unsigned __int128>(line_bits(msgdsize(frame))) * NANOSEC + u->line_rem;
                u->line_free_at = start + static_cast<hrtime_t>(num / u->cfg.rate_bps);
                u->line_rem = static_cast<uint64_t>(num % u->cfg.rate_bps);
            }
        }
        backlog = true;  // the frames behind this one were queued already
        batch[n++] = frame;
        if (n == kPktTxBatch && !flush_batch(q, *port, batch, &n)) {
            return 0;
        }
    }
    if (n > 0) {
        (void)flush_batch(q, *port, batch, &n);
    }
    return 0;
}

// ------------------------------------------------------ the ring

// Receives one frame of wire_len bytes of which the ring holds data[0..len):
// frames longer than the MTU (4 bytes more for an 802.1Q tag, put back from
// the ring's header, tag_len, or in the frame as it came) or cut short by
// the ring are counted and dropped without being looked at.  Engine thread
// or a caller's.
int rx_frame(uint32_t ppa, const uint8_t *data, size_t len, size_t wire_len, size_t tag_len = 0) {
    if (wire_len >= kEtherHeaderLen) {
        std::lock_guard g(g_lock);
        Unit *u = find_unit(ppa);
        if (u == nullptr) {
            return -ENXIO;
        }
        const uint16_t type = len >= kEtherHeaderLen ? static_cast<uint16_t>((data[12] << 8) | data[13]) : 0;
        const size_t payload = tag_len != 0 ? tag_len + u->cfg.mtu : max_payload(u->cfg.mtu, type);
        if (len < wire_len || wire_len > kEtherHeaderLen + payload) {
            u->stats.rx_packets++;
            u->stats.rx_bytes += wire_len;
            u->stats.rx_oversize++;
            return 0;
        }
    }
    len = std::min(len, wire_len);
    mblk_t *mp = allocb(len, BPRI_HI);
    if (mp == nullptr) {
        std::lock_guard g(g_lock);
        if (Unit *u = find_unit(ppa)) {
            u->stats.rx_packets++;
            u->stats.rx_dropped++;
        }
        return -ENOMEM;
    }
    if (len > 0) {
        std::memcpy(mp->b_wptr, data, len);
    }
    mp->b_wptr += len;
    return unit_receive(ppa, mp);
}

// Hands the frame in ring slot h to the streams.  Engine thread (the port's
// watch callback).
void take_slot(Port &p, const tpacket2_hdr *h) {
    const auto *slot = reinterpret_cast<const uint8_t *>(h);
    const auto *sll = reinterpret_cast<const sockaddr_ll *>(slot + TPACKET_ALIGN(sizeof(tpacket2_hdr)));
    const size_t mac = h->tp_mac;
    size_t snap = h->tp_snaplen;
    if (mac > p.frame_size) {
        snap = 0;
    } else {
        snap = std::min(snap, p.frame_size - mac);  // never beyond the slot
    }
    if (sll->sll_pkttype == PACKET_OUTGOING) {
        return;  // our own, or this host's stack's: not from the wire
    }
    if ((h->tp_status & TP_STATUS_VLAN_VALID) != 0 && snap >= 12 && snap + kVlanTagLen <= kMaxTagged) {
        // The interface took the 802.1Q tag off into the ring's header: put
        // it back, so that a bridge forwards the frame as it came.
        uint8_t f[kMaxTagged];
        const uint16_t tpid = (h->tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? h->tp_vlan_tpid : 0x8100;
        const uint16_t tci = h->tp_vlan_tci;
        const uint8_t *src = slot + mac;
        std::memcpy(f, src, 12);
        f[12] = static_cast<uint8_t>(tpid >> 8);
        f[13] = static_cast<uint8_t>(tpid);
        f[14] = static_cast<uint8_t>(tci >> 8);
        f[15] = static_cast<uint8_t>(tci);
        std::memcpy(f + 16, src + 12, snap - 12);
        (void)rx_frame(p.ppa, f, snap + kVlanTagLen, h->tp_len + kVlanTagLen, kVlanTagLen);
    } else {
        (void)rx_frame(p.ppa, slot + mac, snap, h->tp_len);
    }
}

// The port's watch callback: socket errors (the interface went down or
// away), room to send, and the frames the kernel has handed over, at most
// kRxBatch of them or kRxBatchBytes.  What is left stays readable: the
// engine runs the jobs this batch made (the release loop, the drivers'
// service procedures) before it comes back, so the scheduler drains
// between batches and no burst larger than a batch reaches a class queue
// at once.  Engine thread; one at a time per port.
void port_event(const std::shared_ptr<Port> &pp, uint32_t events) {
    Port &p = *pp;
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        int err = 0;
        socklen_t l = sizeof err;
        if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &l) == 0 && err != 0) {
            std::lock_guard g(g_lock);
            if (Unit *u = find_unit(p.ppa); u != nullptr && u->port.get() == &p) {
                link_lost_locked(u, err);
            }
        }
    }
    if ((events & EPOLLOUT) != 0) {
        if (RtEngine *e = rt_engine()) {
            e->set_watch_events(p.fd, EPOLLIN);
        }
        std::lock_guard g(g_lock);
        if (Unit *u = find_unit(p.ppa); u != nullptr && u->port.get() == &p) {
            for (PktStream *s : u->streams) {
                if (s->want_writable) {
                    s->want_writable = false;
                    qenable(s->wq);
                }
            }
        }
    }
    uint32_t taken = 0;
    size_t bytes = 0;
    bool losing = false;
    while (taken < kRxBatch && bytes < kRxBatchBytes) {
        auto *h = reinterpret_cast<tpacket2_hdr *>(p.slot(p.cur));
        const uint32_t status = __atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE);
        if ((status & TP_STATUS_USER) == 0) {
            break;
        }
        losing = losing || (status & TP_STATUS_LOSING) != 0;
        take_slot(p, h);
        bytes += h->tp_snaplen;
        __atomic_store_n(&h->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        p.cur = p.cur + 1 == p.frame_nr ? 0 : p.cur + 1;
        taken++;
    }
    if (taken == 0) {
        return;
    }
    // The kernel marks the frames it places after a loss (TP_STATUS_LOSING);
    // a loss with no frame after it filled the ring, so it shows once a
    // ring's worth has been read.  Only then is the count asked for.
    p.since_stats += taken;
    tpacket_stats st{};
    bool have = false;
    if (losing || p.since_stats >= p.frame_nr) {
        socklen_t l = sizeof st;
        have = getsockopt(p.fd, SOL_PACKET, PACKET_STATISTICS, &st, &l) == 0;
        p.since_stats = 0;
    }
    std::lock_guard g(g_lock);
    if (Unit *u = find_unit(p.ppa); u != nullptr && u->port.get() == &p) {
        if (have) {
            u->stats.rx_ring_drops += st.tp_drops;
        }
        link_back_locked(u);
    }
}

// ------------------------------------------------------ put procedures

// Write put procedure.  Put.
int pkt_wput(queue_t *q, mblk_t *mp) {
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
int pkt_rput(queue_t *q, mblk_t *mp) {
    putnext(q, mp);
    return 0;
}

// ------------------------------------------------------ open and close

// Clone open: a new stream with the lowest free minor.  Open.
int pkt_open(queue_t *q, dev_t *devp, int /*flag*/, int sflag, cred_t * /*cr*/) {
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
    auto s = std::make_unique<PktStream>();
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
int pkt_close(queue_t *q, int /*flag*/, cred_t * /*cr*/) {
    std::unique_ptr<PktStream> s(stream_of(q));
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

struct module_info pkt_minfo = {kPktModId, kPktName, 0, INFPSZ, 16384, 4096};

struct qinit pkt_rinit = {pkt_rput, nullptr, pkt_open, pkt_close, nullptr, &pkt_minfo, nullptr};
struct qinit pkt_winit = {pkt_wput, pkt_wsrv, nullptr, nullptr, nullptr, &pkt_minfo, nullptr};
struct streamtab pkt_info = {&pkt_rinit, &pkt_winit, nullptr, nullptr};

}  // namespace

// ------------------------------------------------------ C++ interface

int pktdrv_install() {
    return register_driver(kPktName, &pkt_info, kPktFlags, true);
}

int pktdrv_uninstall() {
    return unregister_driver(kPktName);
}

namespace {

// Opens and configures the socket and ring of a port for cfg; fills the
// interface's address, MTU and speed.  0 or an errno value with *why.
int open_port(Port &p, const PktUnitConfig &cfg, UnitParams *par, std::string *why) {
    auto fail = [&](const char *what) {
        const int e = errno != 0 ? errno : EIO;
        *why = cfg.ifname + ": " + what + ": " + std::strerror(e);
        return e;
    };
    p.fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (p.fd < 0) {
        return fail("cannot open a packet socket");
    }
    if (!cfg.socket_filter.empty()) {
        sock_fprog prog{static_cast<unsigned short>(cfg.socket_filter.size()),
                        const_cast<sock_filter *>(cfg.socket_filter.data())};
        if (cfg.socket_filter.size() > BPF_MAXINSNS ||
            setsockopt(p.fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
            return fail("cannot attach the socket filter");
        }
    }
    struct ifreq ifr {};
    std::memcpy(ifr.ifr_name, cfg.ifname.data(), cfg.ifname.size());
    if (ioctl(p.fd, SIOCGIFINDEX, &ifr) != 0) {
        return fail("no such interface");
    }
    p.ifindex = ifr.ifr_ifindex;
    if (ioctl(p.fd, SIOCGIFHWADDR, &ifr) != 0) {
        return fail("cannot read its address");
    }
    if (ifr.ifr_hwaddr.sa_family != 1 /* ARPHRD_ETHER */) {
        errno = EINVAL;
        return fail("not an Ethernet interface");
    }
    std::memcpy(par->mac.data(), ifr.ifr_hwaddr.sa_data, par->mac.size());
    if (ioctl(p.fd, SIOCGIFMTU, &ifr) != 0) {
        return fail("cannot read its MTU");
    }
    par->mtu = cfg.mtu != 0 ? cfg.mtu : static_cast<uint32_t>(ifr.ifr_mtu);
    par->rate_bps = cfg.rate_bps;
    if (par->rate_bps == 0) {
        struct ethtool_cmd ec {};
        ec.cmd = ETHTOOL_GSET;
        ifr.ifr_data = reinterpret_cast<char *>(&ec);
        if (ioctl(p.fd, SIOCETHTOOL, &ifr) == 0) {
            const uint32_t mbps = ethtool_cmd_speed(&ec);
            if (mbps != 0 && mbps != static_cast<uint32_t>(SPEED_UNKNOWN)) {
                par->rate_bps = static_cast<uint64_t>(mbps) * 1'000'000;
            }
        }
    }
    // One slot per frame (TPACKET_V2): the kernel hands each frame over as
    // it arrives and wakes the engine for it, so a frame waits for no block
    // to fill or time out.  A slot holds the ring's header, the address and
    // the longest frame of the unit's MTU, 802.1Q tag included; a longer
    // one is cut short by the ring and counted as oversize.
    int v = TPACKET_V2;
    if (setsockopt(p.fd, SOL_PACKET, PACKET_VERSION, &v, sizeof v) != 0) {
        return fail("no TPACKET_V2");
    }
    const size_t need = TPACKET_ALIGN(TPACKET2_HDRLEN + 16) + kEtherHeaderLen + kVlanTagLen + par->mtu;
    p.frame_size = static_cast<uint32_t>(std::max<size_t>(kRingFrameSize, TPACKET_ALIGN(need)));
    const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    p.block_size = std::max(cfg.ring_block_size, (p.frame_size + page - 1) / page * page);
    p.per_block = p.block_size / p.frame_size;
    p.frame_nr = p.per_block * cfg.ring_blocks;
    tpacket_req req{};
    req.tp_block_size = p.block_size;
    req.tp_block_nr = cfg.ring_blocks;
    req.tp_frame_size = p.frame_size;
    req.tp_frame_nr = p.frame_nr;
    if (setsockopt(p.fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) {
        return fail("cannot set up the receive ring");
    }
    p.ring_len = static_cast<size_t>(p.block_size) * cfg.ring_blocks;
    void *m = mmap(nullptr, p.ring_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, p.fd, 0);
    if (m == MAP_FAILED) {
        return fail("cannot map the receive ring");
    }
    p.ring = static_cast<uint8_t *>(m);
    v = 1;
    if (setsockopt(p.fd, SOL_PACKET, PACKET_QDISC_BYPASS, &v, sizeof v) != 0) {
        return fail("cannot bypass the queueing discipline");
    }
#ifdef PACKET_IGNORE_OUTGOING
    (void)setsockopt(p.fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &v, sizeof v);  // else filtered in the walk
#endif
    if (cfg.promiscuous) {
        packet_mreq mr{};
        mr.mr_ifindex = p.ifindex;
        mr.mr_type = PACKET_MR_PROMISC;
        if (setsockopt(p.fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
            return fail("cannot make it promiscuous");
        }
    }
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = p.ifindex;
    if (bind(p.fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0) {
        return fail("cannot bind the packet socket");
    }
    return 0;
}

}  // namespace

int pktdrv_add_unit(uint32_t ppa, const PktUnitConfig &cfg, std::string *why) {
    std::string ignored;
    std::string &msg = why != nullptr ? *why : ignored;
    RtEngine *engine = rt_engine();
    if (engine == nullptr) {
        msg = "the packet driver needs the real-time engine";
        return ENOTSUP;
    }
    const long page = sysconf(_SC_PAGESIZE);
    if (cfg.ifname.empty() || cfg.ifname.size() >= IFNAMSIZ || cfg.lowat > cfg.hiwat ||
        cfg.ring_blocks == 0 || cfg.ring_block_size < kRingFrameSize || page <= 0 ||
        cfg.ring_block_size % page != 0) {
        msg = "bad configuration of pkt" + std::to_string(ppa);
        return EINVAL;
    }
    {
        std::lock_guard g(g_lock);
        if (g_units.count(ppa) != 0) {
            msg = "pkt" + std::to_string(ppa) + " exists";
            return EEXIST;
        }
    }
    auto port = std::make_shared<Port>();
    port->ppa = ppa;
    UnitParams par;
    par.hiwat = cfg.hiwat;
    par.lowat = cfg.lowat;
    par.promiscuous = cfg.promiscuous;
    errno = 0;
    if (int rc = open_port(*port, cfg, &par, &msg); rc != 0) {
        return rc;
    }
    {
        std::lock_guard g(g_lock);
        if (g_units.count(ppa) != 0) {
            msg = "pkt" + std::to_string(ppa) + " exists";
            return EEXIST;
        }
        auto u = std::make_unique<Unit>();
        u->ppa = ppa;
        u->cfg = par;
        u->port = port;
        u->stats.ifname = cfg.ifname;
        u->stats.mac = par.mac;
        u->stats.mtu = par.mtu;
        u->stats.rate_bps = par.rate_bps;
        g_units.emplace(ppa, std::move(u));
    }
    engine->watch_fd(port->fd, EPOLLIN, [port](uint32_t ev) { port_event(port, ev); });
    return 0;
}

int pktdrv_remove_unit(uint32_t ppa) {
    std::shared_ptr<Port> port;
    {
        std::lock_guard g(g_lock);
        Unit *u = find_unit(ppa);
        if (u == nullptr) {
            return ENXIO;
        }
        if (!u->streams.empty()) {
            return EBUSY;
        }
        port = u->port;
        g_units.erase(ppa);
    }
    if (RtEngine *e = rt_engine()) {
        e->unwatch_fd(port->fd);
    }
    return 0;  // the watch's copy of the port closes it when the last callback is done
}

std::vector<uint32_t> pktdrv_units() {
    std::lock_guard g(g_lock);
    std::vector<uint32_t> out;
    for (const auto &[ppa, u] : g_units) {
        out.push_back(ppa);
    }
    return out;
}

std::string pktdrv_ifname(uint32_t ppa) {
    return kPktName + std::to_string(ppa);
}

std::optional<PktUnitStats> pktdrv_unit_stats(uint32_t ppa) {
    std::lock_guard g(g_lock);
    Unit *u = find_unit(ppa);
    if (u == nullptr) {
        return std::nullopt;
    }
    return u->stats;
}

int pktdrv_inject(uint32_t ppa, std::span<const uint8_t> frame, size_t wire_len) {
    return rx_frame(ppa, frame.data(), frame.size(), wire_len);
}

}  // namespace kr
