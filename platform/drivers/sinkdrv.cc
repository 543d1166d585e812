// krsink: the test driver that keeps what reaches it (see platform/sinkdrv.h).
//
// D_MP, no perimeters: put procedures of one stream may run on several
// threads at once; the kept list and the counters are guarded by Sink::mu_,
// never held across putnext or qreply.  The write service procedure runs
// only in held mode and moves released messages from the write queue to the
// kept list.
#include "platform/sinkdrv.h"

#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/stream.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "../src/kr_impl.h"
#include "platform/devices.h"
#include "platform/stream_head.h"

namespace kr {
namespace {

// Holds a sink's mutex for a scope.
class SinkLock {
public:
    explicit SinkLock(kmutex_t *m) noexcept : m_(m) { mutex_enter(m_); }
    ~SinkLock() { mutex_exit(m_); }
    SinkLock(const SinkLock &) = delete;
    SinkLock &operator=(const SinkLock &) = delete;

private:
    kmutex_t *m_;
};

std::atomic<minor_t> g_next_minor{0};

int sink_open(queue_t *q, dev_t *devp, int, int sflag, cred_t *) {
    if (sflag == MODOPEN) {
        return EINVAL;
    }
    // A second open of the same stream finds q_ptr set and keeps the existing Sink with its
    // messages.
    if (q->q_ptr != nullptr) {
        return 0;
    }
    minor_t minor = getminor(*devp);
    if (sflag == CLONEOPEN) {
        // fetch_add returns the old value, so the first clone open gets minor 1; the numbers run
        // from 1 to L_MAXMIN and then wrap to 1, leaving out 0.
        minor = g_next_minor.fetch_add(1, std::memory_order_relaxed) % L_MAXMIN + 1;
        *devp = makedevice(getmajor(*devp), minor);
    }
    // Ownership passes to q_ptr as a raw pointer; sink_close takes it back into a unique_ptr.
    Sink *s = std::make_unique<Sink>(q, minor).release();
    // Both queues must point at the Sink before qprocson, since put and service procedures may run
    // from then on and use q_ptr unchecked.
    q->q_ptr = WR(q)->q_ptr = s;
    qprocson(q);
    return 0;
}

int sink_close(queue_t *q, int, cred_t *) {
    // Must come first: once it returns, no put or service procedure is running in this queue pair,
    // so the Sink can be taken away.
    qprocsoff(q);
    std::unique_ptr<Sink> s(static_cast<Sink *>(q->q_ptr));
    q->q_ptr = WR(q)->q_ptr = nullptr;
    flushq(WR(q), FLUSHALL);
    flushq(q, FLUSHALL);
    return 0;
}

int sink_wput(queue_t *q, mblk_t *mp) {
    auto *s = static_cast<Sink *>(q->q_ptr);
    switch (mp->b_datap->db_type) {
        case M_DATA:
        case M_PROTO:
        case M_PCPROTO:
        case M_CTL:
            s->keep_or_queue(q, mp);
            break;
        case M_IOCTL: {
            s->count_ioctl();
            // The request block is turned into its own M_IOCNAK reply with EINVAL, and the data
            // behind it is freed. A block too short to hold an iocblk is freed without a reply.
            if (MBLKL(mp) >= sizeof(iocblk)) {
                auto *ioc = reinterpret_cast<iocblk *>(mp->b_rptr);
                ioc->ioc_error = EINVAL;
                ioc->ioc_rval = -1;
                ioc->ioc_count = 0;
                mp->b_datap->db_type = M_IOCNAK;
                freemsg(unlinkb(mp));
                qreply(q, mp);
            } else {
                freemsg(mp);
            }
            break;
        }
        case M_FLUSH:
            s->count_flush();
            // Flushing empties the write queue only; messages already on the kept list stay there.
            if ((*mp->b_rptr & FLUSHW) != 0) {
                flushq(q, FLUSHALL);
            }
            // FLUSHW is cleared before the reply because the write side is done, and a stream head
            // would otherwise send the flush down again.
            if ((*mp->b_rptr & FLUSHR) != 0) {
                flushq(RD(q), FLUSHALL);
                *mp->b_rptr &= static_cast<uchar_t>(~FLUSHW);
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

int sink_wsrv(queue_t *q) {
    static_cast<Sink *>(q->q_ptr)->drain(q);
    return 0;
}

int sink_rput(queue_t *q, mblk_t *mp) {
    putnext(q, mp);
    return 0;
}

struct module_info sink_minfo = {0x6b73, "krsink", 0, INFPSZ, 4096, 1024};
struct qinit sink_rinit = {sink_rput, nullptr, sink_open, sink_close, nullptr, &sink_minfo, nullptr};
struct qinit sink_winit = {sink_wput, sink_wsrv, nullptr, nullptr, nullptr, &sink_minfo, nullptr};
struct streamtab sink_tab = {&sink_rinit, &sink_winit, nullptr, nullptr};

}  // namespace

int sink_install() {
    int rc = register_driver(kSinkName, &sink_tab, D_MP, true);
    // EEXIST counts as success when the name already has a major number, so installing twice is
    // harmless.
    return rc == EEXIST && driver_major(kSinkName) >= 0 ? 0 : rc;
}

int sink_uninstall() {
    return unregister_driver(kSinkName);
}

Sink *sink_of(const Stream &s) {
    queue_t *wq = s.driver_wq();
    // The qinit comparison proves that the driver is this one before q_ptr is cast to Sink.
    if (wq == nullptr || wq->q_qinfo != &sink_winit) {
        return nullptr;
    }
    return static_cast<Sink *>(wq->q_ptr);
}

Sink::~Sink() {
    // Runs before mutex_destroy because clear() locks mu_ through take().
    clear();
    mutex_destroy(&mu_);
}

size_t Sink::count() const {
    SinkLock g(&mu_);
    return kept_.size();
}

size_t Sink::bytes() const {
    SinkLock g(&mu_);
    return bytes_;
}

// The caller owns the returned messages and must free them. List and byte count are reset under
// one lock, so they stay in step.
std::vector<mblk_t *> Sink::take() {
    SinkLock g(&mu_);
    bytes_ = 0;
    return std::exchange(kept_, {});
}

void Sink::clear() {
    for (mblk_t *mp : take()) {
        freemsg(mp);
    }
}

void Sink::set_held(bool on) {
    {
        SinkLock g(&mu_);
        held_ = on;
    }
    if (!on) {
        qenable(wq());
    }
}

void Sink::release(size_t n) {
    {
        SinkLock g(&mu_);
        // Releases add up and may exceed what is queued: release(3) with one message waiting
        // leaves 2 for later arrivals.
        released_ += n;
    }
    qenable(wq());
}

size_t Sink::queued() const {
    return static_cast<size_t>(qsize(wq()));
}

void Sink::set_water_marks(size_t hiwat, size_t lowat) {
    queue_t *q = wq();
    bool back = false;
    {
        std::lock_guard g(q->q_pair->lock);
        q->q_hiwat = hiwat;
        q->q_lowat = lowat;
        std::atomic_ref<uint_t> f(q->q_flag);
        // QFULL is worked out again here because no message moves: with 5000 bytes queued, raising
        // hiwat from 4096 to 8192 clears it at once.
        if (q->q_count >= hiwat) {
            f.fetch_or(QFULL, std::memory_order_relaxed);
        } else {
            f.fetch_and(~static_cast<uint_t>(QFULL), std::memory_order_relaxed);
            if ((f.load(std::memory_order_relaxed) & QWANTW) != 0) {
                f.fetch_and(~static_cast<uint_t>(QWANTW), std::memory_order_relaxed);
                back = true;
            }
        }
    }
    // Done after the queue lock is dropped; only the nearest queue behind that has a service
    // procedure is enabled.
    if (back) {
        // The writers held back above may go on.
        for (queue_t *b = back_queue(q); b != nullptr; b = back_queue(b)) {
            if (b->q_qinfo->qi_srvp != nullptr) {
                qenable(b);
                break;
            }
        }
    }
}

size_t Sink::ioctls() const {
    SinkLock g(&mu_);
    return ioctls_;
}

size_t Sink::flushes() const {
    SinkLock g(&mu_);
    return flushes_;
}

void Sink::send_up(mblk_t *mp) {
    putnext(rq_, mp);
}

void Sink::keep_locked(mblk_t *mp) {
    kept_.push_back(mp);
    // msgdsize counts M_DATA blocks only, so a protocol header adds nothing to bytes_.
    bytes_ += msgdsize(mp);
}

// One lock for the decision and the keeping: the put path of every
// packet comes here.
void Sink::keep_or_queue(queue_t *q, mblk_t *mp) {
    SinkLock g(&mu_);
    // queued_ keeps arrival order after held mode ends: a new message joins the queue until drain
    // has found it empty, rather than overtaking older ones.
    if (held_ || queued_ != 0) {
        ++queued_;
        (void)putq(q, mp);
        return;
    }
    keep_locked(mp);
}

void Sink::drain(queue_t *q) {
    for (;;) {
        SinkLock g(&mu_);
        if (held_ && released_ == 0) {
            return;
        }
        // getq runs under mu_, so no message can be queued by keep_or_queue between finding the
        // queue empty and zeroing queued_.
        mblk_t *mp = getq(q);
        if (mp == nullptr) {
            queued_ = 0;  // found empty: new messages may be kept at once
            return;
        }
        if (held_) {
            --released_;
        }
        keep_locked(mp);
    }
}

void Sink::count_ioctl() {
    SinkLock g(&mu_);
    ++ioctls_;
}

void Sink::count_flush() {
    SinkLock g(&mu_);
    ++flushes_;
}

}  // namespace kr
