// The stream head: building a stream (open, push, pop, close), sending
// ioctls and catching their acknowledgements, and the head's read side.
//
// The head is a queue pair of its own with no perimeters.  Its read put
// procedure handles what the head consumes (ioctl acknowledgements,
// M_SETOPTS, M_FLUSH, M_HANGUP, M_ERROR) and queues everything else on the
// head's read queue for read().  The read queue has a service procedure that
// does nothing, so that canputnext() from below stops at the head and obeys
// its water marks; putq does not schedule it (noenable), read() drains.
//
// Stream::Impl::mu guards the ioctl table and the arrival callback; it is
// never held while a message travels.  Changing a stream's shape (push,
// pop, close) must not race with other threads sending down the same stream.
#include "platform/stream_head.h"

#include <sys/cmn_err.h>
#include <sys/ddi.h>
#include <sys/debug.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "kr_impl.h"
#include "platform/engine.h"

namespace kr {

// The heap object behind a Stream. Queue procedures reach it through the head's q_ptr, so its
// address must stay fixed while the head can receive messages; moving the unique_ptr that owns it
// does not change that address.
struct Stream::Impl {
    std::shared_ptr<kr_qpair> head;
    std::shared_ptr<kr_qpair> driver;
    std::vector<std::shared_ptr<kr_qpair>> modules;  // top first
    // Modules popped (or whose push failed) while the stream stays open: a
    // put on another thread may still follow a link it read before the
    // stream was relinked, so their memory lasts as long as the stream's.
    std::vector<std::shared_ptr<kr_qpair>> retired;
    // Paired with acquire_driver: close() has to call release_registration before dropping this
    // pointer, since resetting the pointer alone does not go through that call.
    std::shared_ptr<Registration> drv_reg;
    cred_t cred{};  // the opener's credentials; ioc_cr of our ioctls points here
    int oflag = 0;
    dev_t dev = NODEV;
    bool open = false;

    std::mutex mu;
    std::condition_variable cv;                                      // an ioctl reply arrived
    // An id is in one of three states: absent (unknown, taken or given up), present without a
    // value (sent, unanswered), or present with the reply. Only the middle state accepts an
    // acknowledgement.
    std::unordered_map<uint32_t, std::optional<IoctlReply>> ioctls;  // sent, and the reply once in
    // Held by shared pointer so that notify_arrival can keep the function alive after dropping mu,
    // even if set_arrival_callback replaces it meanwhile.
    std::shared_ptr<const std::function<void()>> arrival;
    // Set by M_HANGUP and M_ERROR alike, and not cleared again by the head.
    std::atomic<bool> hung{false};
};

namespace {

// Shared by all streams, so two streams do not use the same id at once until the 32-bit counter
// wraps. Relaxed order is enough because only uniqueness matters.
std::atomic<uint32_t> g_next_ioc_id{1};

constexpr size_t kHeadHiwat = 5120;  // bytes
constexpr size_t kHeadLowat = 1024;  // bytes

// Copies the callback under mu and runs it unlocked, so the callback may call back into the
// stream, for example take_ioctl_reply, without deadlock. A callback that has just been replaced
// may therefore still run once after the replacement.
void notify_arrival(Stream::Impl *s) {
    std::shared_ptr<const std::function<void()>> cb;
    {
        std::lock_guard<std::mutex> g(s->mu);
        cb = s->arrival;
    }
    if (cb && *cb) {
        (*cb)();
    }
}

// Consumes mp in every case. The payload is gathered before mu is taken, so the lock covers only
// the table lookup and the move.
void catch_ioctl_reply(Stream::Impl *s, mblk_t *mp) {
    if (MBLKL(mp) < sizeof(iocblk)) {
        freemsg(mp);
        return;
    }
    // Copied out rather than read in place, so the message can be freed before the id is looked
    // up.
    iocblk ioc;
    std::memcpy(&ioc, mp->b_rptr, sizeof ioc);
    IoctlReply r{mp->b_datap->db_type, ioc.ioc_error, ioc.ioc_rval, ioc.ioc_count, {}};
    size_t want = ioc.ioc_count;
    for (mblk_t *bp = mp->b_cont; bp != nullptr && r.data.size() < want; bp = bp->b_cont) {
        // Copies no more than ioc_count bytes across the chain. With a count of 10 and blocks of 6
        // and 8 bytes, it takes 6 and then 4. A chain shorter than the count gives shorter data,
        // while the reply still carries the count as sent.
        size_t n = std::min(MBLKL(bp), want - r.data.size());
        r.data.insert(r.data.end(), bp->b_rptr, bp->b_rptr + n);
    }
    freemsg(mp);
    {
        std::lock_guard<std::mutex> g(s->mu);
        auto it = s->ioctls.find(ioc.ioc_id);
        if (it == s->ioctls.end() || it->second.has_value()) {
            return;  // not ours, or a duplicate acknowledgement
        }
        it->second = std::move(r);
    }
    s->cv.notify_all();
}

// Changes the water marks, then brings the flow control flags into line with them at once;
// otherwise a queue that is neither filled nor drained would keep flags computed from the old
// marks.
void apply_setopts(queue_t *q, mblk_t *mp) {
    if (MBLKL(mp) >= sizeof(stroptions)) {
        stroptions so;
        std::memcpy(&so, mp->b_rptr, sizeof so);
        bool back = false;
        {
            std::lock_guard g(q->q_pair->lock);
            if ((so.so_flags & SO_HIWAT) != 0) {
                q->q_hiwat = so.so_hiwat;
            }
            if ((so.so_flags & SO_LOWAT) != 0) {
                q->q_lowat = so.so_lowat;
            }
            // Atomic or/and on single bits leaves any other flag changed at the same moment
            // intact.
            std::atomic_ref<uint_t> f(q->q_flag);
            // With 3000 bytes queued, lowering the high water mark from 5120 to 2000 marks the
            // queue full here, and raising it back to 5120 clears the mark.
            if (q->q_count >= q->q_hiwat) {
                f.fetch_or(QFULL, std::memory_order_relaxed);
            } else {
                f.fetch_and(~static_cast<uint_t>(QFULL), std::memory_order_relaxed);
            }
            // QWANTW means a sender below was refused and waits to be enabled. With 3000 bytes
            // queued, raising the low water mark from 1024 to 4000 satisfies 3000 < 4000 and wakes
            // it. Zero needs its own test, as no count is below zero.
            if ((f.load(std::memory_order_relaxed) & QWANTW) != 0 &&
                (q->q_count < q->q_lowat || q->q_lowat == 0)) {
                f.fetch_and(~static_cast<uint_t>(QWANTW), std::memory_order_relaxed);
                back = true;
            }
        }
        if (back) {
            // Only the nearest queue below that has a service procedure is enabled; queues without
            // one hold nothing to resume, so the walk passes over them. This runs after the queue
            // lock is dropped.
            for (queue_t *b = back_queue(q); b != nullptr; b = back_queue(b)) {
                if (b->q_qinfo->qi_srvp != nullptr) {
                    qenable(b);
                    break;
                }
            }
        }
    }
    freemsg(mp);
}

// Takes ownership of every message: each case frees it, queues it or sends it back down.
int head_rput(queue_t *q, mblk_t *mp) {
    auto *s = static_cast<Stream::Impl *>(q->q_ptr);
    switch (mp->b_datap->db_type) {
        case M_IOCACK:
        case M_IOCNAK:
            catch_ioctl_reply(s, mp);
            break;
        case M_SETOPTS:
            apply_setopts(q, mp);
            break;
        case M_FLUSH:
            if (MBLKL(mp) < 1) {
                freemsg(mp);
                break;
            }
            // FLUSHDATA discards data messages only; other types stay on the read queue.
            if ((*mp->b_rptr & FLUSHR) != 0) {
                flushq(q, FLUSHDATA);
            }
            // The head turns the flush around for the write side. FLUSHR is cleared first because
            // the read side has already been flushed on the way up; a message with both flags goes
            // down with FLUSHW alone.
            if ((*mp->b_rptr & FLUSHW) != 0) {
                *mp->b_rptr &= static_cast<uchar_t>(~FLUSHR);
                qreply(q, mp);
            } else {
                freemsg(mp);
            }
            break;
        case M_HANGUP:
        case M_ERROR:
            s->hung.store(true, std::memory_order_release);
            freemsg(mp);
            break;
        case M_IOCTL:
            freemsg(mp);  // nobody above the head to answer it
            break;
        default:
            putq(q, mp);
            break;
    }
    // Comes after the switch, so a callback that calls read() or take_ioctl_reply() finds the
    // message or reply already in place. It runs for every message type, including those the head
    // consumed, so a callback must not assume there is data to read.
    notify_arrival(s);
    return 0;
}

int head_rsrv(queue_t *) {
    return 0;
}

int head_wput(queue_t *q, mblk_t *mp) {
    putnext(q, mp);
    return 0;
}

struct module_info head_minfo = {0, "strhead", 0, INFPSZ, kHeadHiwat, kHeadLowat};
// The open and close slots are null because the head is set up and torn down directly by
// open_common and close(), not through call_open and call_close.
struct qinit head_rinit = {head_rput, head_rsrv, nullptr, nullptr, nullptr, &head_minfo, nullptr};
struct qinit head_winit = {head_wput, nullptr, nullptr, nullptr, nullptr, &head_minfo, nullptr};
struct streamtab head_tab = {&head_rinit, &head_winit, nullptr, nullptr};

// Undoes a pair that failed to open, or closes one: procedures off, out of
// the stream, its leftovers freed.
void discard_pair(kr_qpair *qp) {
    // An open routine may fail before or after turning its procedures on, so both states must be
    // handled here.
    if (qp->procs_on.load(std::memory_order_acquire)) {
        qprocsoff(&qp->rq);
    }
    retire_pair(qp);
}

// Builds head and driver, links them and runs the driver's open. On success *err is 0; on failure
// the result is null, *err holds the errno, and the links, pairs and registration are undone.
std::unique_ptr<Stream::Impl> open_common(dev_t dev, bool clone, const cred_t &cr, int *err, int flag) {
    std::shared_ptr<Registration> reg = acquire_driver(getmajor(dev));
    if (!reg) {
        *err = ENXIO;
        return nullptr;
    }
    auto s = std::make_unique<Stream::Impl>();
    s->cred = cr;
    s->oflag = flag;
    s->head = make_qpair(PairKind::head, &head_tab, D_MP, nullptr, nullptr);
    s->head->rq.q_ptr = s->head->wq.q_ptr = s.get();
    noenable(&s->head->rq);
    // The head is ready before the driver's open runs, so messages the driver sends up during its
    // open can be received.
    qprocson(&s->head->rq);

    auto drv = make_qpair(PairKind::driver, reg->st, reg->flags, reg, reg->outer);
    link_queue(&s->head->wq, &drv->wq);
    link_queue(&drv->rq, &s->head->rq);
    // A copy the driver's open may rewrite, as a clone open does when it picks a minor number; the
    // final value becomes the stream's device.
    dev_t d = dev;
    int rc = call_open(drv.get(), &d, flag, clone ? CLONEOPEN : DRVOPEN, &s->cred);
    if (rc != 0) {
        // Unlinked first, so that neither pair can reach the other while they are being discarded.
        link_queue(&s->head->wq, nullptr);
        link_queue(&drv->rq, nullptr);
        discard_pair(drv.get());
        release_registration(reg.get());
        discard_pair(s->head.get());
        *err = rc;
        return nullptr;
    }
    // A driver that did not call qprocson in its open gets its procedures turned on here.
    if (!drv->procs_on.load(std::memory_order_acquire)) {
        qprocson(&drv->rq);
    }
    s->dev = d;
    s->driver = std::move(drv);
    s->drv_reg = std::move(reg);
    s->open = true;
    *err = 0;
    return s;
}

}  // namespace

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Harmless after an explicit close(), which returns at once when the stream is no longer open.
Stream::~Stream() {
    (void)close();
}

std::unique_ptr<Stream> Stream::open_node(const std::string &node, const cred_t &cr, int *err, int flag) {
    dev_t dev;
    bool clone;
    if (!find_node(node, &dev, &clone)) {
        *err = ENOENT;
        return nullptr;
    }
    auto impl = open_common(dev, clone, cr, err, flag);
    return impl ? std::unique_ptr<Stream>(new Stream(std::move(impl))) : nullptr;
}

std::unique_ptr<Stream> Stream::open_dev(dev_t dev, const cred_t &cr, int *err, int flag) {
    auto impl = open_common(dev, false, cr, err, flag);
    return impl ? std::unique_ptr<Stream>(new Stream(std::move(impl))) : nullptr;
}

dev_t Stream::dev() const noexcept {
    return impl_->dev;
}

// Inserts the module directly below the head. Returns 0, ENXIO on a closed stream, EINVAL for an
// unknown module, or the error from the module's open, in which case the old links are restored.
int Stream::push(const std::string &module) {
    Impl *s = impl_.get();
    if (!s->open) {
        return ENXIO;
    }
    std::shared_ptr<Registration> reg = acquire_module(module);
    if (!reg) {
        return EINVAL;
    }
    auto m = make_qpair(PairKind::module, reg->st, reg->flags, reg, reg->outer);
    queue_t *below_w = next_queue(&s->head->wq);
    queue_t *below_r = back_queue(&s->head->rq);
    // In the stream before the open (with procedures off, messages pass it).
    link_queue(&m->wq, below_w);
    // The module's own outgoing links are set before its neighbours are pointed at it, so a
    // message that enters the module always has somewhere to go.
    link_queue(&m->rq, &s->head->rq);
    link_queue(below_r, &m->rq);
    link_queue(&s->head->wq, &m->wq);
    // The module gets a copy; whatever it writes there is dropped and the stream's device stays as
    // it was.
    dev_t d = s->dev;
    int rc = call_open(m.get(), &d, 0, MODOPEN, &s->cred);
    if (rc != 0) {
        link_queue(&s->head->wq, below_w);
        link_queue(below_r, &s->head->rq);
        discard_pair(m.get());
        release_registration(reg.get());
        s->retired.push_back(std::move(m));
        return rc;
    }
    if (!m->procs_on.load(std::memory_order_acquire)) {
        qprocson(&m->rq);
    }
    s->modules.insert(s->modules.begin(), std::move(m));
    return 0;
}

// Removes the top module. Its close routine runs while it is still linked, so it can still send
// messages both ways; only then are head and lower neighbour joined around it.
int Stream::pop() {
    Impl *s = impl_.get();
    if (!s->open || s->modules.empty()) {
        return EINVAL;
    }
    std::shared_ptr<kr_qpair> m = s->modules.front();
    (void)call_close(m.get(), s->oflag, &s->cred);
    link_queue(&s->head->wq, next_queue(&m->wq));
    link_queue(back_queue(&m->rq), &s->head->rq);
    retire_pair(m.get());
    release_registration(m->reg.get());
    s->retired.push_back(std::move(s->modules.front()));
    s->modules.erase(s->modules.begin());
    return 0;
}

// Takes the stream down from top to bottom: modules, driver, then head. Each module is closed
// while everything below it still works. A second call does nothing and returns 0.
int Stream::close() {
    Impl *s = impl_.get();
    if (!s->open) {
        return 0;
    }
    while (!s->modules.empty()) {
        (void)pop();
    }
    kr_qpair *drv = s->driver.get();
    (void)call_close(drv, s->oflag, &s->cred);
    link_queue(&s->head->wq, nullptr);
    link_queue(&drv->rq, nullptr);
    retire_pair(drv);
    release_registration(s->drv_reg.get());
    s->drv_reg.reset();
    discard_pair(s->head.get());
    s->open = false;
    std::lock_guard<std::mutex> g(s->mu);
    // Drops unanswered ioctls and replies nobody collected.
    s->ioctls.clear();
    return 0;
}

bool Stream::is_open() const noexcept {
    return impl_->open;
}

// Returns the id to pass to take_ioctl_reply. It does not wait for the acknowledgement.
uint32_t Stream::send_ioctl(int cmd, std::span<const uint8_t> data, bool with_data) {
    Impl *s = impl_.get();
    uint32_t id = g_next_ioc_id.fetch_add(1, std::memory_order_relaxed);
    mblk_t *mp;
    {
        FaultExempt fe;  // the caller's own buffers never fail
        mp = allocb(sizeof(iocblk), BPRI_HI);
        VERIFY(mp != nullptr);
        mp->b_datap->db_type = M_IOCTL;
        iocblk ioc{};
        ioc.ioc_cmd = cmd;
        // Points into this stream's Impl, not at a copy, so the credentials must outlive the
        // ioctl's use of them.
        ioc.ioc_cr = &s->cred;
        ioc.ioc_id = id;
        ioc.ioc_count = data.size();
        std::memcpy(mp->b_wptr, &ioc, sizeof ioc);
        mp->b_wptr += sizeof ioc;
        // with_data forces a data block even when there are no bytes: an empty span with the flag
        // set sends an M_IOCTL with a zero-length b_cont, and without it b_cont stays null.
        if (with_data || !data.empty()) {
            mblk_t *dp = allocb(data.size(), BPRI_HI);
            VERIFY(dp != nullptr);
            if (!data.empty()) {
                std::memcpy(dp->b_wptr, data.data(), data.size());
            }
            dp->b_wptr += data.size();
            mp->b_cont = dp;
        }
    }
    {
        std::lock_guard<std::mutex> g(s->mu);
        // Registered before the message goes down, because the acknowledgement can come back
        // inside putnext itself; without an entry it would be discarded as not ours.
        s->ioctls.emplace(id, std::nullopt);
    }
    if (!s->open) {
        freemsg(mp);
        return id;
    }
    CredContext c(&s->cred);
    putnext(&s->head->wq, mp);
    return id;
}

// Hands over a reply once: the entry is erased, so a second call with the same id returns nothing,
// as does a call made before the reply is in.
std::optional<IoctlReply> Stream::take_ioctl_reply(uint32_t id) {
    Impl *s = impl_.get();
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->ioctls.find(id);
    if (it == s->ioctls.end() || !it->second.has_value()) {
        return std::nullopt;
    }
    std::optional<IoctlReply> r = std::move(it->second);
    s->ioctls.erase(it);
    return r;
}

IoctlReply Stream::ioctl(int cmd, std::span<const uint8_t> data, bool with_data) {
    Impl *s = impl_.get();
    uint32_t id = send_ioctl(cmd, data, with_data);
    Engine *e = engine_or_null();
    // The simulated engine is driven from this thread, so its work is run to the end instead of
    // blocking. Other engines get up to 30 seconds. With no engine, only a reply that arrived
    // during the send is found.
    if (auto *sim = dynamic_cast<SimEngine *>(e)) {
        sim->run_until_idle();
    } else if (e != nullptr) {
        std::unique_lock<std::mutex> l(s->mu);
        s->cv.wait_for(l, std::chrono::seconds(30), [&] {
            auto it = s->ioctls.find(id);
            return it == s->ioctls.end() || it->second.has_value();
        });
    }
    if (auto r = take_ioctl_reply(id)) {
        return std::move(*r);
    }
    // No acknowledgement: report it as a timed-out ioctl.
    std::lock_guard<std::mutex> g(s->mu);
    // Forgetting the id makes a late acknowledgement count as unknown, so catch_ioctl_reply drops
    // it.
    s->ioctls.erase(id);
    return IoctlReply{M_IOCNAK, ETIME, -1, 0, {}};
}

// Takes one message without blocking and flattens its blocks into one buffer: blocks of 4 and 6
// bytes become 10 bytes. The type is kept, the block boundaries are not. Removing it with getq
// also lets a sender stopped by flow control resume.
std::optional<HeadMessage> Stream::read() {
    mblk_t *mp = getq(&impl_->head->rq);
    if (mp == nullptr) {
        return std::nullopt;
    }
    HeadMessage m{mp->b_datap->db_type, {}};
    m.data.reserve(msgsize(mp));
    for (mblk_t *bp = mp; bp != nullptr; bp = bp->b_cont) {
        m.data.insert(m.data.end(), bp->b_rptr, bp->b_wptr);
    }
    freemsg(mp);
    return m;
}

// Taken under the queue's lock, but only a snapshot: the count may change as soon as the lock is
// released.
size_t Stream::read_queue_bytes() const noexcept {
    queue_t *q = &impl_->head->rq;
    std::lock_guard g(q->q_pair->lock);
    return q->q_count;
}

size_t Stream::read_hiwat() const noexcept {
    queue_t *q = &impl_->head->rq;
    std::lock_guard g(q->q_pair->lock);
    return q->q_hiwat;
}

size_t Stream::read_lowat() const noexcept {
    queue_t *q = &impl_->head->rq;
    std::lock_guard g(q->q_pair->lock);
    return q->q_lowat;
}

void Stream::set_arrival_callback(std::function<void()> cb) {
    // An empty function is stored as a null pointer, which turns notification off.
    auto p = cb ? std::make_shared<const std::function<void()>>(std::move(cb)) : nullptr;
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->arrival = std::move(p);
}

// Consumes mp whether the stream is open or not. It sends without a flow control check, so a
// caller that wants to respect the water marks has to test them first.
void Stream::write(mblk_t *mp) {
    if (!impl_->open) {
        freemsg(mp);
        return;
    }
    putnext(&impl_->head->wq, mp);
}

queue_t *Stream::head_rq() const noexcept {
    return &impl_->head->rq;
}
queue_t *Stream::head_wq() const noexcept {
    return &impl_->head->wq;
}
// The first queue below the head: the top module's, or the driver's when nothing is pushed.
queue_t *Stream::top_wq() const noexcept {
    return next_queue(&impl_->head->wq);
}
queue_t *Stream::driver_wq() const noexcept {
    return impl_->driver ? &impl_->driver->wq : nullptr;
}
bool Stream::hung_up() const noexcept {
    return impl_->hung.load(std::memory_order_acquire);
}

}  // namespace kr
