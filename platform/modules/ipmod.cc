// ip: an upper module that plumbs a DLPI stream for IPv4 and then sends
// and counts IPv4 packets.
//
// Plumbing (dlplumb.h) starts when C++ asks for it (ip_plumb); the module
// consumes the acknowledgements, and its own DL_IOC_HDR_INFO ioctl's
// M_IOCACK / M_IOCNAK, so none of them reaches the stream head.  Once the
// fast-path header is known, packets go down as M_DATA beginning with it;
// without one, as DL_UNITDATA_REQ to the configured next-hop MAC address.
//
// Traffic sources run in the write queue's perimeter:
//   constant-rate flows are clocked by a timer on the write queue armed for
//   the next packet's due time to the ns (qtimeout_at): at each expiry every
//   packet that has fallen due is sent, and the timer is armed for the next
//   one.  When the stream below is full, due packets wait for its
//   back-enable, as a sender that flow control holds back, and go late by
//   up to kConstantLate; beyond that a packet is counted as dropped (the
//   rate is above what the line below carries).  Due times are kept in ns
//   with the division remainder carried, so the timer's lateness and the
//   waits make packets bunch a little but do not change the rate, at any
//   rate the line and the host keep up with.
//   greedy flows are sent by the write service procedure for as long as
//   canputnext allows, as a sender that the stream below flow-controls.
//   When it refuses, the queue below is marked wanted and its drain
//   back-enables this queue, which resumes them.  While it accepts, they
//   go on in bursts of kGreedyBurst packets, each burst a turn of the
//   service procedure, so the engine's other work (timers, the streams
//   below) runs between bursts; nothing else paces them.  Under a virtual
//   clock, where sending costs no time, a burst is followed by the next
//   one a clock tick later (kGreedyBurstVirtual packets a tick).
//
// Receive: every M_DATA (the fast path, IP header first) and DL_UNITDATA_IND
// that comes up is counted by 5-tuple and freed; other messages go on up.
//
// Locking: put and service procedures and the timeout of an instance are
// exclusive in its queue pair's perimeter (D_MTQPAIR).  IpState::lock guards
// what C++ callers read or hand in (pending requests, statistics, the rx
// table, the plumbing status); it is never held across putnext.

#include "dlplumb.h"

#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/ipmod.h>

#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/debug.h>
#include <sys/dlpi.h>
#include <sys/stream.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace kr {
namespace {

constexpr ushort_t kIpModId = 0x4950;
constexpr const char *kIpName = "ip";
constexpr size_t kMaxTuples = 65536;      // rx table bound
constexpr int kGreedyBurst = 32;          // packets per service run in real time
constexpr int kGreedyBurstVirtual = 256;  // packets per tick under a virtual clock
// How late a constant-rate packet may still go when the stream below was
// full at its due time; a later one is counted dropped.
constexpr hrtime_t kConstantLate = 10'000'000;
constexpr size_t kIpHdrLen = 20;
constexpr hrtime_t kNever = std::numeric_limits<hrtime_t>::max();

struct Flow {
    int id = 0;
    IpFlowConfig cfg;
    hrtime_t next = 0;      // constant rate: ns the next packet is due
    uint64_t rem = 0;       // remainder of the interval division (< rate_bps)
    uint32_t tcp_seq = 1;   // next TCP sequence number
    uint16_t icmp_seq = 0;  // next ICMP echo sequence number
    uint64_t sent = 0;      // packets sent (perimeter copy of stats.packets)
    bool finished = false;
    IpFlowStats stats;  // IpState::lock
    // The payload every packet carries (the byte pattern behind the
    // transport header) and its one's-complement sum, unfolded: made once,
    // so a packet costs a copy and the headers' sums, not a pass over its
    // bytes.  Perimeter.
    std::vector<uint8_t> payload;
    uint32_t payload_sum = 0;
};

struct Request {
    enum class Op { plumb, add_flow } op;
    uint32_t ppa = 0;
    IpPlumbOptions opt;
    int id = 0;
    IpFlowConfig cfg;
};

// Per-instance state, q_ptr of both queues.
struct IpState {
    queue_t *rq = nullptr;
    queue_t *wq = nullptr;
    std::mutex lock;
    Plumber plumb{lock};
    std::vector<Request> pending;              // lock: requests from C++
    int next_id = 1;                           // lock: next flow id
    std::vector<std::unique_ptr<Flow>> flows;  // changed under lock, in the perimeter
    std::map<IpTuple, IpRxCount> rx;           // lock
    IpRxTotals totals;                         // lock
    IpPlumbOptions opt;                        // perimeter
    bool plumbing = false;                     // lock: a plumb was asked for
    uint16_t ident = 1;                        // perimeter: next IP identifier
    size_t rr = 0;                             // perimeter: next greedy flow to look at
    timeout_id_t tid = 0;                      // perimeter
    hrtime_t timer_at = 0;                     // perimeter: when tid fires, ns
};

IpState *state_of(queue_t *q) {
    return static_cast<IpState *>(q->q_ptr);
}

uint32_t csum_add(uint32_t sum, const uint8_t *p, size_t n) {
    for (; n > 1; p += 2, n -= 2) {
        sum += static_cast<uint32_t>(p[0] << 8 | p[1]);
    }
    if (n != 0) {
        sum += static_cast<uint32_t>(p[0] << 8);
    }
    return sum;
}

uint16_t csum_fold(uint32_t sum) {
    while ((sum >> 16) != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xffff);
}

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}

uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}

size_t transport_hdr_len(uint8_t proto) {
    switch (proto) {
        case kIpProtoTcp:
            return 20;
        case kIpProtoUdp:
        case kIpProtoIcmp:
            return 8;
        default:
            return 0;
    }
}

// Writes the IP datagram of one packet of f into p (cfg.size bytes).
// Perimeter.
void build_datagram(IpState *st, Flow &f, uint8_t *p) {
    const IpFlowConfig &sp = f.cfg;
    const size_t size = sp.size;
    const size_t th = transport_hdr_len(sp.tuple.proto);
    if (f.payload.size() != size - kIpHdrLen - th) {
        f.payload.resize(size - kIpHdrLen - th);
        for (size_t i = 0; i < f.payload.size(); i++) {
            f.payload[i] = static_cast<uint8_t>(kIpHdrLen + th + i);
        }
        // The payload starts at an even offset of the transport header
        // (8 or 20 bytes), so its sum adds as it stands.
        f.payload_sum = csum_add(0, f.payload.data(), f.payload.size());
    }
    if (!f.payload.empty()) {
        std::memcpy(p + kIpHdrLen + th, f.payload.data(), f.payload.size());
    }
    p[0] = 0x45;
    p[1] = sp.tos;
    put16(p + 2, static_cast<uint32_t>(size));
    put16(p + 4, st->ident++);
    put16(p + 6, 0);  // DF clear, not fragmented
    p[8] = 64;
    p[9] = sp.tuple.proto;
    put16(p + 10, 0);
    put32(p + 12, sp.tuple.src);
    put32(p + 16, sp.tuple.dst);
    put16(p + 10, csum_fold(csum_add(0, p, kIpHdrLen)));

    uint8_t *t = p + kIpHdrLen;
    const size_t tlen = size - kIpHdrLen;
    switch (sp.tuple.proto) {
        case kIpProtoUdp:
            put16(t, sp.tuple.sport);
            put16(t + 2, sp.tuple.dport);
            put16(t + 4, static_cast<uint32_t>(tlen));
            put16(t + 6, 0);  // no checksum
            break;
        case kIpProtoTcp: {
            put16(t, sp.tuple.sport);
            put16(t + 2, sp.tuple.dport);
            put32(t + 4, f.tcp_seq);
            put32(t + 8, 1);  // acknowledgement number
            t[12] = 5 << 4;   // data offset: 20 bytes
            t[13] = 0x18;     // PSH | ACK
            put16(t + 14, 65535);
            put16(t + 16, 0);
            put16(t + 18, 0);
            uint8_t pseudo[12];
            std::memcpy(pseudo, p + 12, 8);
            pseudo[8] = 0;
            pseudo[9] = kIpProtoTcp;
            put16(pseudo + 10, static_cast<uint32_t>(tlen));
            put16(t + 16, csum_fold(csum_add(csum_add(f.payload_sum, pseudo, sizeof pseudo), t, 20)));
            f.tcp_seq += static_cast<uint32_t>(tlen - 20);
            break;
        }
        case kIpProtoIcmp:
            t[0] = 8;  // echo request
            t[1] = 0;
            put16(t + 2, 0);
            put16(t + 4, sp.tuple.sport);
            put16(t + 6, f.icmp_seq++);
            put16(t + 2, csum_fold(csum_add(f.payload_sum, t, 8)));
            break;
        default:
            break;
    }
}

// Bytes of link header counted against a constant rate.  Perimeter.
size_t link_hdr_len(IpState *st) {
    const size_t h = st->plumb.mac_hdr().size();
    if (h != 0) {
        return h;
    }
    const uint32_t mt = st->plumb.mac_type();
    return mt == DL_ETHER || mt == DL_CSMACD ? kEtherHeaderLen : 0;
}

// One packet of f ready for putnext: fast-path M_DATA or DL_UNITDATA_REQ.
// Null when memory is short.  Perimeter.
mblk_t *make_packet(IpState *st, Flow &f) {
    const size_t size = f.cfg.size;
    const std::vector<uint8_t> &hdr = st->plumb.mac_hdr();
    mblk_t *head = nullptr;
    mblk_t *data = nullptr;
    if (!hdr.empty() && !st->opt.separate_mac_block) {
        head = data = allocb(hdr.size() + size, BPRI_MED);
        if (head == nullptr) {
            return nullptr;
        }
        std::memcpy(head->b_wptr, hdr.data(), hdr.size());
        head->b_wptr += hdr.size();
    } else {
        if (!hdr.empty()) {
            head = allocb(hdr.size(), BPRI_MED);
            if (head != nullptr) {
                std::memcpy(head->b_wptr, hdr.data(), hdr.size());
                head->b_wptr += hdr.size();
            }
        } else {
            const size_t addr_off = sizeof(dl_unitdata_req_t);
            head = allocb(addr_off + 8, BPRI_MED);
            if (head != nullptr) {
                DB_TYPE(head) = M_PROTO;
                dl_unitdata_req_t r{};
                r.dl_primitive = DL_UNITDATA_REQ;
                r.dl_dest_addr_length = 8;
                r.dl_dest_addr_offset = addr_off;
                std::memcpy(head->b_wptr, &r, sizeof r);
                const MacAddr &dst = f.cfg.next_hop ? *f.cfg.next_hop : st->opt.dst_mac;
                std::memcpy(head->b_wptr + addr_off, dst.data(), 6);
                const uint16_t sap = kEtherTypeIpv4;
                std::memcpy(head->b_wptr + addr_off + 6, &sap, sizeof sap);
                head->b_wptr += addr_off + 8;
            }
        }
        data = allocb(size, BPRI_MED);
        if (head == nullptr || data == nullptr) {
            if (head != nullptr) {
                freemsg(head);
            }
            if (data != nullptr) {
                freemsg(data);
            }
            return nullptr;
        }
        head->b_cont = data;
    }
    build_datagram(st, f, data->b_wptr);
    data->b_wptr += size;
    if (f.cfg.next_hop && DB_TYPE(head) == M_DATA) {
        std::memcpy(head->b_rptr, f.cfg.next_hop->data(), 6);  // the fast-path header's destination
    }
    return head;
}

// Sends one packet of f down, or counts it dropped.  Perimeter.
void send_one(IpState *st, Flow &f, hrtime_t now, bool can_send) {
    mblk_t *mp = can_send ? make_packet(st, f) : nullptr;
    f.sent++;
    {
        std::lock_guard g(st->lock);
        if (mp != nullptr) {
            f.stats.packets++;
            f.stats.bytes += f.cfg.size;
            if (f.stats.first == 0) {
                f.stats.first = now;
            }
            f.stats.last = now;
        } else {
            f.stats.dropped++;
        }
    }
    if (mp != nullptr) {
        putnext(st->wq, mp);
    }
}

void finish(IpState *st, Flow &f) {
    f.finished = true;
    std::lock_guard g(st->lock);
    f.stats.finished = true;
}

// Marks f finished when it is past its stop time or packet limit.
// Perimeter.
bool check_finished(IpState *st, Flow &f, hrtime_t at) {
    if (!f.finished && (at >= f.cfg.stop || (f.cfg.max_packets != 0 && f.sent >= f.cfg.max_packets))) {
        finish(st, f);
    }
    return f.finished;
}

void ip_timer(void *arg);

// Sends what is due and re-arms the timer.  Perimeter (service procedure
// or timeout).
void run_flows(IpState *st) {
    const hrtime_t now = gethrtime();
    const hrtime_t ahead = current_engine().horizon();  // constant-rate packets due within it go now
    const bool ready = st->plumb.step() == PlumbStep::done;
    hrtime_t wake = kNever;

    for (auto &fp : st->flows) {
        Flow &f = *fp;
        if (f.cfg.kind != IpFlowKind::constant_rate) {
            continue;
        }
        bool held = false;  // the stream below is full: wait for its back-enable
        while (!check_finished(st, f, f.next) && f.next <= now + ahead) {
            const bool can = ready && canputnext(st->wq) != 0;
            if (ready && !can && now - f.next <= kConstantLate) {
                held = true;
                break;
            }
            send_one(st, f, now, can);
            const uint64_t bits = (f.cfg.size + link_hdr_len(st)) * 8;
            const unsigned __int128 num = static_cast<unsigned __int128>(bits) * NANOSEC + f.rem;
            f.next += static_cast<hrtime_t>(num / f.cfg.rate_bps);
            f.rem = static_cast<uint64_t>(num % f.cfg.rate_bps);
        }
        if (!f.finished) {
            // Held: the back-enable resumes it; the timer only ends the wait
            // when the packet would be too late.
            wake = std::min(wake, held ? f.next + kConstantLate + 1 : f.next);
        }
    }

    // Greedy flows, round robin, while the stream below accepts.
    const bool virtual_clock = current_engine().virtual_clock();
    bool burst_cut = false;
    if (ready) {
        int budget = virtual_clock ? kGreedyBurstVirtual : kGreedyBurst;
        const size_t n = st->flows.size();
        size_t idle_seen = 0;  // flows looked at without sending since the last send
        while (n != 0 && idle_seen < n) {
            Flow &f = *st->flows[st->rr % n];
            st->rr = (st->rr + 1) % n;
            if (f.cfg.kind != IpFlowKind::greedy || f.cfg.start > now || check_finished(st, f, now)) {
                idle_seen++;
                continue;
            }
            if (canputnext(st->wq) == 0) {
                break;  // back-enabled when the queue below drains
            }
            send_one(st, f, now, true);
            idle_seen = 0;
            if (--budget == 0) {
                burst_cut = true;
                break;
            }
        }
    }
    for (auto &fp : st->flows) {
        Flow &f = *fp;
        if (f.cfg.kind != IpFlowKind::greedy || check_finished(st, f, now)) {
            continue;
        }
        wake = std::min(wake, f.cfg.start > now ? f.cfg.start : f.cfg.stop);
    }
    if (burst_cut) {
        // The stream below still accepts: the next burst after the
        // engine's other work, or a tick later under a virtual clock.
        if (virtual_clock) {
            wake = std::min(wake, now + static_cast<hrtime_t>(drv_hztousec(1)) * 1000);
        } else {
            qenable(st->wq);
        }
    }

    if (wake == kNever) {
        return;
    }
    if (st->tid != 0 && st->timer_at <= wake) {
        return;
    }
    if (st->tid != 0) {
        (void)quntimeout(st->wq, st->tid);
    }
    st->timer_at = wake;
    st->tid = qtimeout_at(st->wq, ip_timer, st, wake);
}

void ip_timer(void *arg) {
    auto *st = static_cast<IpState *>(arg);
    st->tid = 0;
    run_flows(st);
}

// Takes the requests C++ handed in.  Perimeter (service procedure).
void take_requests(IpState *st) {
    std::vector<Request> reqs;
    {
        std::lock_guard g(st->lock);
        reqs.swap(st->pending);
    }
    const hrtime_t now = gethrtime();
    for (Request &r : reqs) {
        switch (r.op) {
            case Request::Op::plumb:
                st->opt = r.opt;
                st->plumb.start(st->wq, r.ppa, kEtherTypeIpv4, r.opt.hdr_info, r.opt.dst_mac);
                break;
            case Request::Op::add_flow: {
                auto f = std::make_unique<Flow>();
                f->id = r.id;
                f->cfg = r.cfg;
                f->next = std::max(r.cfg.start, now);
                std::lock_guard g(st->lock);
                st->flows.push_back(std::move(f));
                break;
            }
        }
    }
}

// Counts one arrival whose IP datagram begins at data.  Read put.
void count_rx(IpState *st, const mblk_t *data, bool fastpath) {
    uint8_t buf[60];  // an IP header with options, and the ports behind it
    size_t have = 0;
    size_t total = 0;
    for (const mblk_t *b = data; b != nullptr; b = b->b_cont) {
        if (DB_TYPE(b) != M_DATA) {
            continue;
        }
        const size_t len = MBLKL(b);
        total += len;
        const size_t take = std::min(len, sizeof buf - have);
        std::memcpy(buf + have, b->b_rptr, take);
        have += take;
    }
    const size_t ihl = have > 0 ? static_cast<size_t>(buf[0] & 0x0f) * 4 : 0;
    std::lock_guard g(st->lock);
    if (have < kIpHdrLen || (buf[0] >> 4) != 4 || ihl < kIpHdrLen || ihl > have) {
        st->totals.not_ip++;
        return;
    }
    IpTuple t;
    t.src = get32(buf + 12);
    t.dst = get32(buf + 16);
    t.proto = buf[9];
    const bool first_frag = (get16(buf + 6) & 0x1fff) == 0;
    if ((t.proto == kIpProtoTcp || t.proto == kIpProtoUdp) && first_frag && have >= ihl + 4) {
        t.sport = get16(buf + ihl);
        t.dport = get16(buf + ihl + 2);
    }
    const hrtime_t now = gethrtime();
    st->totals.packets++;
    st->totals.bytes += total;
    (fastpath ? st->totals.fastpath : st->totals.unitdata)++;
    auto it = st->rx.find(t);
    if (it == st->rx.end()) {
        if (st->rx.size() >= kMaxTuples) {
            st->totals.untracked++;
            return;
        }
        it = st->rx.emplace(t, IpRxCount{0, 0, now, now}).first;
    }
    it->second.packets++;
    it->second.bytes += total;
    it->second.last = now;
}

// ------------------------------------------------------ put and service

// Write put procedure: everything from above goes on down.  Put.
int ip_wput(queue_t *q, mblk_t *mp) {
    if (DB_TYPE(mp) == M_FLUSH && (*mp->b_rptr & FLUSHW) != 0) {
        flushq(q, FLUSHDATA);
    }
    putnext(q, mp);
    return 0;
}

// Write service procedure: requests from C++, then the traffic sources.
// Scheduled by ip_plumb / ip_add_flow, by the end of plumbing and by
// back-enabling.  Service.
int ip_wsrv(queue_t *q) {
    IpState *st = state_of(q);
    take_requests(st);
    run_flows(st);
    return 0;
}

// Read put procedure.  Put.
int ip_rput(queue_t *q, mblk_t *mp) {
    IpState *st = state_of(q);
    if (st->plumb.on_read(q, mp)) {
        if (st->plumb.step() == PlumbStep::done) {
            qenable(st->wq);  // sources may start
        }
        return 0;
    }
    switch (DB_TYPE(mp)) {
        case M_DATA:
            count_rx(st, mp, true);
            freemsg(mp);
            return 0;
        case M_PROTO:
        case M_PCPROTO: {
            t_uscalar_t prim = 0;
            if (MBLKL(mp) >= sizeof prim) {
                std::memcpy(&prim, mp->b_rptr, sizeof prim);
            }
            if (prim == DL_UNITDATA_IND && MBLKL(mp) >= sizeof(dl_unitdata_ind_t)) {
                count_rx(st, mp->b_cont, false);
                freemsg(mp);
                return 0;
            }
            break;
        }
        case M_FLUSH:
            if ((*mp->b_rptr & FLUSHR) != 0) {
                flushq(q, FLUSHDATA);
            }
            break;
        default:
            break;
    }
    putnext(q, mp);
    return 0;
}

// Push.  Open.
int ip_open(queue_t *q, dev_t * /*devp*/, int /*flag*/, int sflag, cred_t * /*cr*/) {
    return plumbed_module_open<IpState>(q, sflag);
}

// Pop.  Close.
int ip_close(queue_t *q, int /*flag*/, cred_t * /*cr*/) {
    std::unique_ptr<IpState> st(state_of(q));
    qprocsoff(q);
    if (st->tid != 0) {
        (void)quntimeout(st->wq, st->tid);
        st->tid = 0;
    }
    RD(q)->q_ptr = nullptr;
    WR(q)->q_ptr = nullptr;
    return 0;
}

struct module_info ip_minfo = {kIpModId, kIpName, 0, INFPSZ, 65536, 1024};
struct qinit ip_rinit = {ip_rput, nullptr, ip_open, ip_close, nullptr, &ip_minfo, nullptr};
struct qinit ip_winit = {ip_wput, ip_wsrv, nullptr, nullptr, nullptr, &ip_minfo, nullptr};
struct streamtab ip_info = {&ip_rinit, &ip_winit, nullptr, nullptr};

IpState *find_ip(Stream &s) {
    queue_t *q = find_module_wq(s, kIpName);
    return q != nullptr ? state_of(q) : nullptr;
}

}  // namespace

// ------------------------------------------------------ C++ interface

int ipmod_install() {
    int rc = register_module(kIpName, &ip_info, D_MP | D_MTQPAIR);
    if (rc != 0) {
        return rc;
    }
    rc = arp_register();
    if (rc != 0) {
        (void)unregister_module(kIpName);
    }
    return rc;
}

int ipmod_uninstall() {
    int rc = unregister_module(kIpName);
    int rc2 = arp_unregister();
    return rc != 0 ? rc : rc2;
}

int ip_plumb(Stream &s, uint32_t ppa, const IpPlumbOptions &opt) {
    IpState *st = find_ip(s);
    if (st == nullptr) {
        return ENXIO;
    }
    {
        std::lock_guard g(st->lock);
        if (st->plumbing) {
            return EBUSY;
        }
        st->plumbing = true;
        Request r{Request::Op::plumb};
        r.ppa = ppa;
        r.opt = opt;
        st->pending.push_back(r);
    }
    qenable(st->wq);
    return 0;
}

std::optional<PlumbStatus> ip_plumb_status(Stream &s) {
    IpState *st = find_ip(s);
    if (st == nullptr) {
        return std::nullopt;
    }
    std::lock_guard g(st->lock);
    return st->plumb.status_locked();
}

int ip_add_flow(Stream &s, const IpFlowConfig &cfg) {
    IpState *st = find_ip(s);
    if (st == nullptr) {
        return -ENXIO;
    }
    if (cfg.size < kIpHdrLen + transport_hdr_len(cfg.tuple.proto) || cfg.size > 65535 ||
        (cfg.kind == IpFlowKind::constant_rate && cfg.rate_bps == 0) || cfg.stop < cfg.start) {
        return -EINVAL;
    }
    int id;
    {
        std::lock_guard g(st->lock);
        id = st->next_id++;
        Request r{Request::Op::add_flow};
        r.id = id;
        r.cfg = cfg;
        st->pending.push_back(r);
    }
    qenable(st->wq);
    return id;
}

std::optional<IpFlowStats> ip_flow_stats(Stream &s, int id) {
    IpState *st = find_ip(s);
    if (st == nullptr) {
        return std::nullopt;
    }
    std::lock_guard g(st->lock);
    for (const auto &f : st->flows) {
        if (f->id == id) {
            return f->stats;
        }
    }
    for (const Request &r : st->pending) {
        if (r.op == Request::Op::add_flow && r.id == id) {
            return IpFlowStats{};
        }
    }
    return std::nullopt;
}

std::vector<std::pair<IpTuple, IpRxCount>> ip_rx_counts(Stream &s) {
    std::vector<std::pair<IpTuple, IpRxCount>> out;
    IpState *st = find_ip(s);
    if (st == nullptr) {
        return out;
    }
    std::lock_guard g(st->lock);
    out.assign(st->rx.begin(), st->rx.end());
    return out;
}

std::optional<IpRxCount> ip_rx_count(Stream &s, const IpTuple &t) {
    IpState *st = find_ip(s);
    if (st == nullptr) {
        return std::nullopt;
    }
    std::lock_guard g(st->lock);
    auto it = st->rx.find(t);
    if (it == st->rx.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<IpRxTotals> ip_rx_totals(Stream &s) {
    IpState *st = find_ip(s);
    if (st == nullptr) {
        return std::nullopt;
    }
    std::lock_guard g(st->lock);
    return st->totals;
}

}  // namespace kr
