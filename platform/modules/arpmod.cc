// arp: an upper module that plumbs a DLPI stream for ARP (SAP 0x806) and
// counts the data that arrives.  It resolves nothing and sends no data; it
// exists so that a stream looks like an ARP stream to the modules below
// (korvo finds it by name).
//
// Plumbing (dlplumb.h) starts when C++ asks for it (arp_plumb) and runs in
// the write service procedure; the acknowledgements are consumed here.
// Every M_DATA and DL_UNITDATA_IND that comes up is counted and freed;
// other messages go on up, everything from above goes on down.
//
// Locking: put and service procedures of an instance are exclusive in its
// queue pair's perimeter (D_MTQPAIR).  ArpState::lock guards what C++
// callers read or hand in; it is never held across putnext.

#include "dlplumb.h"

#include <platform/devices.h>
#include <platform/ipmod.h>

#include <sys/conf.h>
#include <sys/dlpi.h>
#include <sys/stream.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace kr {
namespace {

constexpr ushort_t kArpModId = 0x4152;
constexpr const char *kArpName = "arp";

// Per-instance state, q_ptr of both queues.
struct ArpState {
    queue_t *rq = nullptr;
    queue_t *wq = nullptr;
    std::mutex lock;
    Plumber plumb{lock};
    bool plumbing = false;  // lock: a plumb was asked for
    bool started = false;   // perimeter: it was started
    uint32_t ppa = 0;       // lock
    ArpRxCounts rx;         // lock
};

ArpState *state_of(queue_t *q) {
    return static_cast<ArpState *>(q->q_ptr);
}

// Write put procedure: everything goes on down.  Put.
int arp_wput(queue_t *q, mblk_t *mp) {
    putnext(q, mp);
    return 0;
}

// Write service procedure: starts plumbing once asked.  Service.
int arp_wsrv(queue_t *q) {
    ArpState *st = state_of(q);
    uint32_t ppa;
    {
        std::lock_guard g(st->lock);
        if (!st->plumbing || st->started) {
            return 0;
        }
        ppa = st->ppa;
    }
    st->started = true;
    st->plumb.start(q, ppa, kEtherTypeArp, false, kEtherBroadcast);
    return 0;
}

// Read put procedure.  Put.
int arp_rput(queue_t *q, mblk_t *mp) {
    ArpState *st = state_of(q);
    if (st->plumb.on_read(q, mp)) {
        return 0;
    }
    const mblk_t *data = nullptr;
    bool counted = false;
    if (DB_TYPE(mp) == M_DATA) {
        data = mp;
        counted = true;
    } else if (DB_TYPE(mp) == M_PROTO || DB_TYPE(mp) == M_PCPROTO) {
        t_uscalar_t prim = 0;
        if (MBLKL(mp) >= sizeof(dl_unitdata_ind_t)) {
            std::memcpy(&prim, mp->b_rptr, sizeof prim);
        }
        if (prim == DL_UNITDATA_IND) {
            data = mp->b_cont;
            counted = true;
        }
    }
    if (!counted) {
        putnext(q, mp);
        return 0;
    }
    {
        std::lock_guard g(st->lock);
        st->rx.packets++;
        st->rx.bytes += data != nullptr ? msgdsize(data) : 0;
    }
    freemsg(mp);
    return 0;
}

// Push.  Open.
int arp_open(queue_t *q, dev_t * /*devp*/, int /*flag*/, int sflag, cred_t * /*cr*/) {
    return plumbed_module_open<ArpState>(q, sflag);
}

// Pop.  Close.
int arp_close(queue_t *q, int /*flag*/, cred_t * /*cr*/) {
    std::unique_ptr<ArpState> st(state_of(q));
    qprocsoff(q);
    RD(q)->q_ptr = nullptr;
    WR(q)->q_ptr = nullptr;
    return 0;
}

struct module_info arp_minfo = {kArpModId, kArpName, 0, INFPSZ, 65536, 1024};
struct qinit arp_rinit = {arp_rput, nullptr, arp_open, arp_close, nullptr, &arp_minfo, nullptr};
struct qinit arp_winit = {arp_wput, arp_wsrv, nullptr, nullptr, nullptr, &arp_minfo, nullptr};
struct streamtab arp_info = {&arp_rinit, &arp_winit, nullptr, nullptr};

ArpState *find_arp(Stream &s) {
    queue_t *q = find_module_wq(s, kArpName);
    return q != nullptr ? state_of(q) : nullptr;
}

}  // namespace

int arp_register() {
    return register_module(kArpName, &arp_info, D_MP | D_MTQPAIR);
}

int arp_unregister() {
    return unregister_module(kArpName);
}

int arp_plumb(Stream &s, uint32_t ppa) {
    ArpState *st = find_arp(s);
    if (st == nullptr) {
        return ENXIO;
    }
    {
        std::lock_guard g(st->lock);
        if (st->plumbing) {
            return EBUSY;
        }
        st->plumbing = true;
        st->ppa = ppa;
    }
    qenable(st->wq);
    return 0;
}

std::optional<PlumbStatus> arp_plumb_status(Stream &s) {
    ArpState *st = find_arp(s);
    if (st == nullptr) {
        return std::nullopt;
    }
    std::lock_guard g(st->lock);
    return st->plumb.status_locked();
}

std::optional<ArpRxCounts> arp_rx_counts(Stream &s) {
    ArpState *st = find_arp(s);
    if (st == nullptr) {
        return std::nullopt;
    }
    std::lock_guard g(st->lock);
    return st->rx;
}

}  // namespace kr
