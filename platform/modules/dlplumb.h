// Plumbing of a DLPI stream by an upper module (private to the ip and arp
// modules): the request/acknowledgement sequence an interface plumb runs.
//
//   DL_ATTACH_REQ(ppa)  -> DL_OK_ACK
//   DL_INFO_REQ         -> DL_INFO_ACK
//   DL_BIND_REQ(sap)    -> DL_BIND_ACK
//   [M_IOCTL DL_IOC_HDR_INFO -> M_IOCACK (request, MAC header) | M_IOCNAK]
//
// A DL_ERROR_ACK for the request outstanding ends it (failed).  The module
// consumes these replies; everything else it is shown is left to it.
//
// Locking: the Plumber's steps run inside the module's perimeter (its put
// and service procedures); the status copy that C++ callers read is guarded
// by the module's lock, which the Plumber takes only briefly and never
// across putnext.
#pragma once

#include <platform/devices.h>
#include <platform/ipmod.h>
#include <platform/stream_head.h>

#include <sys/stream.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

namespace kr {

class Plumber {
public:
    explicit Plumber(std::mutex &lock) noexcept : lock_(lock) {}
    Plumber(const Plumber &) = delete;
    Plumber &operator=(const Plumber &) = delete;

    // Starts the sequence by sending DL_ATTACH_REQ down from wq.  Perimeter
    // (service procedure).  Takes the lock.
    void start(queue_t *wq, uint32_t ppa, uint32_t sap, bool hdr_info, const MacAddr &dst);
    // Shown every message coming up at rq; true when it was a reply of the
    // sequence and was consumed.  Perimeter (read put).  Takes the lock.
    bool on_read(queue_t *rq, mblk_t *mp);

    // Perimeter only.
    PlumbStep step() const noexcept { return step_; }
    // The fast-path header learnt (empty: none).  Perimeter only.
    const std::vector<uint8_t> &mac_hdr() const noexcept { return hdr_; }
    uint32_t mac_type() const noexcept { return mac_type_; }

    // A copy of the status.  Caller holds the lock.
    const PlumbStatus &status_locked() const noexcept { return st_; }

private:
    // Moves to step, then sends the request of that step (or finishes).
    void advance(queue_t *wq, PlumbStep step);
    void fail(uint32_t prim, uint32_t dl_errno, uint32_t unix_errno);
    void set_step(PlumbStep step);

    std::mutex &lock_;
    PlumbStatus st_;                    // lock_
    PlumbStep step_ = PlumbStep::idle;  // perimeter copy of st_.step
    bool want_hdr_ = false;
    MacAddr dst_{};
    uint32_t ioc_id_ = 0;  // of the DL_IOC_HDR_INFO sent
    uint32_t mac_type_ = 0;
    std::vector<uint8_t> hdr_;  // perimeter copy of st_.mac_hdr
};

// Open of the ip and arp modules: a push (MODOPEN) creates the per-stream
// state S, which records its two queues in rq and wq, and stores it in both
// q_ptr; a second open of the same stream finds it.  Any other open is
// refused with ENXIO.  Open runs alone at the stream.
template <typename S>
int plumbed_module_open(queue_t *q, int sflag) {
    if (q->q_ptr != nullptr) {
        return 0;
    }
    if (sflag != MODOPEN) {
        return ENXIO;
    }
    auto st = std::make_unique<S>();
    st->rq = q;
    st->wq = WR(q);
    q->q_ptr = st.get();
    WR(q)->q_ptr = st.release();
    qprocson(q);
    return 0;
}

// The write queue of the topmost module named name on s, or null.
queue_t *find_module_wq(Stream &s, const char *name);

// Registration of the arp module (arpmod.cc), done by ipmod_install.
int arp_register();
int arp_unregister();

}  // namespace kr
