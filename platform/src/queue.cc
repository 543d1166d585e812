// Queues: message lists, flow control, scheduling of service procedures,
// put and putnext through perimeters, writer jobs and timeouts.
//
// The message list, q_count and q_flag of both queues of a pair are guarded
// by the pair's lock (a kernel mutex).  q_flag is also stored through atomic
// references so that canput may test QFULL without the lock; only holders
// of the lock change it, so a change is a load and a store.  No platform lock is held
// while a put, service, writer or timeout procedure runs.
//
// Entry points of a pair are entered through its perimeters:
//   put procedure      outer shared, inner shared (exclusive without D_MTPUTSHARED)
//   service, timeout   outer shared, inner exclusive
//   writer (outer)     outer exclusive
//   writer (inner)     outer shared, inner exclusive
//   open, close        outer exclusive (D_MTOCEXCL), else outer shared + inner exclusive
// The outer perimeter exists with D_MTOUTPERIM, the inner one with
// D_MTQPAIR; without them (plain D_MP) entry points run fully concurrently.
//
// A pair whose procedures are off (qprocsoff, or not yet qprocson) passes
// put messages on when it is a module and frees them when it is a driver
// or the stream head; its service procedure is not run.
#include <sys/cmn_err.h>
#include <sys/debug.h>
#include <sys/stream.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kr_impl.h"
#include "platform/engine.h"

namespace kr {
namespace {

// ---------------------------------------------------------- flag helpers

uint_t flags_of(const queue_t *q) noexcept {
    return std::atomic_ref<uint_t>(const_cast<queue_t *>(q)->q_flag).load(std::memory_order_relaxed);
}
// Every writer of q_flag holds the pair's lock; canput only reads it
// unlocked.  So a change is a load and a store, not a locked
// read-modify-write.
void set_flags(queue_t *q, uint_t bits) noexcept {
    std::atomic_ref<uint_t> f(q->q_flag);
    f.store(f.load(std::memory_order_relaxed) | bits, std::memory_order_relaxed);
}
void clear_flags(queue_t *q, uint_t bits) noexcept {
    std::atomic_ref<uint_t> f(q->q_flag);
    f.store(f.load(std::memory_order_relaxed) & ~bits, std::memory_order_relaxed);
}

bool is_read(const queue_t *q) noexcept {
    return (flags_of(q) & QREADR) != 0;
}

size_t msg_bytes(const mblk_t *mp) noexcept {
    return msgsize(mp);
}

// Queue order: high-priority messages first, then by band, FIFO within each.
int msg_class(const mblk_t *mp) noexcept {
    return mp->b_datap->db_type >= QPCTL ? 256 : mp->b_band;
}

// ------------------------------------------------------------ visits
//
// A thread's visits of pairs are entries of its own visit table, written
// with plain stores: a visit touches no shared word, in any mode.  A
// thread that waits for the visits of a pair to end (qprocsoff: the active
// ones; retire_pair: all) has first published what keeps new ones out
// (procedures off, the pair dead and unlinked); it then makes every thread
// of the process pass a full memory barrier (membarrier) and scans every
// thread's table.  A visit whose entry was written before the barrier is
// seen by the scan; one written after it sees the procedures off.  Where
// membarrier is missing, each visit fences after writing its entry.

struct VisitRec {
    std::atomic<kr_qpair *> qp{nullptr};  // null: free
    std::atomic<bool> active{false};      // inside one of the pair's procedures
};
constexpr int kMaxVisits = 128;
struct VisitTable {
    VisitRec recs[kMaxVisits];
};

// Every live thread's table, for the scans; a table goes with its thread.
struct VisitTables {
    std::mutex mu;
    std::vector<VisitTable *> live;
};
VisitTables &visit_tables() {
    static VisitTables *t = new VisitTables;  // lives through exit
    return *t;
}

constinit thread_local VisitTable *t_vtable = nullptr;
constinit thread_local int t_nvisits = 0;

struct VisitTableOwner {
    VisitTable *t;
    VisitTableOwner() : t(new VisitTable) {
        std::lock_guard<std::mutex> g(visit_tables().mu);
        visit_tables().live.push_back(t);
    }
    ~VisitTableOwner() {
        {
            std::lock_guard<std::mutex> g(visit_tables().mu);
            auto &v = visit_tables().live;
            v.erase(std::find(v.begin(), v.end(), t));
        }
        t_vtable = nullptr;
        delete t;
    }
};

// The calling thread's table, made and registered on first use.  A visit
// from a thread's exit handlers after its table went gets a table of its
// own that stays registered.
[[gnu::noinline]] VisitTable *visit_table_slow() {
    static thread_local bool exited = false;
    if (exited) {
        auto *t = new VisitTable;
        std::lock_guard<std::mutex> g(visit_tables().mu);
        visit_tables().live.push_back(t);
        return t_vtable = t;
    }
    static thread_local VisitTableOwner owner;
    exited = true;  // set for after the owner's destructor has run
    return t_vtable = owner.t;
}
inline VisitTable *visit_table() {
    VisitTable *t = t_vtable;
    return t != nullptr ? t : visit_table_slow();
}

// Orders a visit's entry before its next load (of procs_on): a compiler
// barrier where the waiters' membarrier does the rest.
inline void visit_fence() noexcept {
    if (__builtin_expect(membarrier_ready(), 1)) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        full_fence();
    }
}

// A thread's visit of a pair: pins its memory; activate() enters its
// procedures when they are on.
class Visit {
public:
    explicit Visit(kr_qpair *qp) : qp_(qp), rec_(begin(qp, false)) { visit_fence(); }
    // Pins and activates in one step, for a caller that does not wait
    // before the procedure runs (a pair without perimeters, or perimeters
    // taken without waiting); active() tells whether procedures were on.
    Visit(kr_qpair *qp, bool) : qp_(qp), rec_(begin(qp, true)) {
        visit_fence();
        active_ = qp->procs_on.load(std::memory_order_relaxed);
        if (!active_) {
            rec_->active.store(false, std::memory_order_relaxed);
        }
    }
    bool active() const noexcept { return active_; }
    // Clearing the entry is the visit's last touch of the pair: once it is
    // clear the pair may be freed at once (wait_visits).
    ~Visit() {
        rec_->qp.store(nullptr, std::memory_order_release);
        --t_nvisits;
    }
    Visit(const Visit &) = delete;
    Visit &operator=(const Visit &) = delete;

    bool activate() {
        rec_->active.store(true, std::memory_order_relaxed);
        visit_fence();
        if (!qp_->procs_on.load(std::memory_order_relaxed)) {
            rec_->active.store(false, std::memory_order_relaxed);
            return false;
        }
        active_ = true;
        return true;
    }

    // Writes the entry of a visit; visits end in the reverse order of
    // their starts, so the next free entry is the count's.
    static VisitRec *begin(kr_qpair *qp, bool active) {
        VisitTable *t = visit_table();
        const int n = t_nvisits;
        VERIFY(n < kMaxVisits);
        VisitRec *r = &t->recs[n];
        r->active.store(active, std::memory_order_relaxed);
        r->qp.store(qp, std::memory_order_relaxed);
        t_nvisits = n + 1;
        return r;
    }

private:
    kr_qpair *qp_;
    VisitRec *rec_;
    bool active_ = false;
};

// The put of the sole thread alone in the kernel (<sys/ksynch.h>) into a
// pair whose perimeters it does not hold yet: both perimeters are entered
// in one plain step and left in another, so the put takes no locked
// instruction and two brackets instead of one per step.  Recorded in this
// thread's perimeter table as PerimEntry would (a nested put re-enters the
// perimeters).  False when the path does not apply (not the sole thread or
// not alone, procedures off, perimeters held or busy, tables full):
// nothing was done.
KR_HOT bool sole_put(kr_qpair *qp, queue_t *q, mblk_t *mp) {
    if (g_sole_owner.load(std::memory_order_relaxed) != self_thread() || t_linger) {
        return false;  // not the sole thread, or a chain whose entries linger: the general path
    }
    Perimeter *o = qp->outer.get();
    Perimeter *i = qp->inner.get();
    const bool iexcl = qp->put_inner_excl;
    const int nheld = t_nheld;
    if (t_nvisits >= kMaxVisits || nheld + 2 > kMaxHeldPerims) {
        return false;
    }
    if (nheld != 0 &&
        ((o != nullptr && find_held(o) != nullptr) || (i != nullptr && find_held(i) != nullptr))) {
        return false;
    }
    Visit v(qp, true);
    if (!v.active()) {
        return false;
    }
    if (o != nullptr || i != nullptr) {
        if (!sole_begin()) {
            return false;
        }
        const bool ok =
            (o == nullptr || o->plain_can_enter(false)) && (i == nullptr || i->plain_can_enter(iexcl));
        if (ok) {
            if (o != nullptr) {
                o->plain_enter(false);
            }
            if (i != nullptr) {
                i->plain_enter(iexcl);
            }
        }
        sole_end();
        if (!ok) {
            return false;
        }
    }
    int n = nheld;
    if (o != nullptr) {
        t_held[n++] = HeldPerim{o, false, 1, false};
    }
    if (i != nullptr) {
        t_held[n++] = HeldPerim{i, iexcl, 1, false};
    }
    t_nheld = n;
    if (q->q_qinfo->qi_putp != nullptr) {
        q->q_qinfo->qi_putp(q, mp);
    } else {
        freemsg(mp);
    }
    if (n == nheld) {
        return true;  // no perimeters
    }
    // Entries made inside have ended: ours are the tops.
    ASSERT(t_nheld == n);
    t_nheld = nheld;
    if (sole_begin()) {
        const bool wake_i = i != nullptr && i->plain_leave(iexcl);
        const bool wake_o = o != nullptr && o->plain_leave(false);
        sole_end();
        if (wake_i) {
            i->wake_waiters();
        }
        if (wake_o) {
            o->wake_waiters();
        }
        return true;
    }
    // A foreign thread arrived meanwhile: the exits are atomic.
    if (i != nullptr) {
        i->unlock(iexcl);
    }
    if (o != nullptr) {
        o->unlock(false);
    }
    return true;
}

// How many visits of qp (active ones only, with `active`) the tables hold;
// with `own`, those of the calling thread only.
uint64_t count_visits(const kr_qpair *qp, bool active, bool own) {
    auto count_in = [&](const VisitTable *t) {
        uint64_t c = 0;
        for (const VisitRec &r : t->recs) {
            if (r.qp.load(std::memory_order_acquire) == qp &&
                (!active || r.active.load(std::memory_order_relaxed))) {
                ++c;
            }
        }
        return c;
    };
    if (own) {
        return t_vtable != nullptr ? count_in(t_vtable) : 0;
    }
    std::lock_guard<std::mutex> g(visit_tables().mu);
    uint64_t c = 0;
    for (const VisitTable *t : visit_tables().live) {
        c += count_in(t);
    }
    return c;
}

// Waits until the visits of qp (the active ones, or all) drop to what
// this thread holds itself.
void wait_visits(kr_qpair *qp, bool active) {
    membarrier_all();
    const uint64_t mine = count_visits(qp, active, true);
    // Visitors do not signal the end of a visit (the pair may be gone by
    // then), and a visit lasts one procedure call: poll, yielding first,
    // then napping.
    for (int polls = 0; count_visits(qp, active, false) > mine; ++polls) {
        if (polls < 64) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(polls < 1024 ? 10 : 200));
        }
    }
}

// ------------------------------------------------------ list operations

// Inserts mp behind the last message of its class or higher (putq) or in
// front of the first of its class or lower (putbq).  Pair lock held.
void insert_locked(queue_t *q, mblk_t *mp, bool front) {
    int cls = msg_class(mp);
    mblk_t *after = nullptr;  // insert after this one; null = at the head
    if (front) {
        for (mblk_t *bp = q->q_first; bp != nullptr && msg_class(bp) > cls; bp = bp->b_next) {
            after = bp;
        }
    } else {
        after = q->q_last;
        while (after != nullptr && msg_class(after) < cls) {
            after = after->b_prev;
        }
    }
    mp->b_prev = after;
    mp->b_next = after ? after->b_next : q->q_first;
    if (mp->b_next != nullptr) {
        mp->b_next->b_prev = mp;
    } else {
        q->q_last = mp;
    }
    if (after != nullptr) {
        after->b_next = mp;
    } else {
        __atomic_store_n(&q->q_first, mp, __ATOMIC_RELAXED);  // read unlocked: kr_qwaiting
    }
    q->q_count += msg_bytes(mp);
    if (q->q_count >= q->q_hiwat) {
        set_flags(q, QFULL);
    }
}

void unlink_locked(queue_t *q, mblk_t *mp) {
    if (mp->b_prev != nullptr) {
        mp->b_prev->b_next = mp->b_next;
    } else {
        __atomic_store_n(&q->q_first, mp->b_next, __ATOMIC_RELAXED);  // read unlocked: kr_qwaiting
    }
    if (mp->b_next != nullptr) {
        mp->b_next->b_prev = mp->b_prev;
    } else {
        q->q_last = mp->b_prev;
    }
    mp->b_next = mp->b_prev = nullptr;
    size_t n = msg_bytes(mp);
    q->q_count = q->q_count >= n ? q->q_count - n : 0;
}

// After messages left q: clears QFULL below the high-water mark and tells
// whether a held-back writer must be back-enabled.  Pair lock held.
bool after_removal_locked(queue_t *q) {
    if (q->q_count < q->q_hiwat) {
        clear_flags(q, QFULL);
    }
    if ((flags_of(q) & QWANTW) != 0 && (q->q_count < q->q_lowat || q->q_lowat == 0)) {
        clear_flags(q, QWANTW);
        return true;
    }
    return false;
}

// Enables the nearest queue behind q that has a service procedure.
void backenable(queue_t *q) {
    for (queue_t *b = back_queue(q); b != nullptr; b = back_queue(b)) {
        if (b->q_qinfo->qi_srvp != nullptr && b->q_pair->procs_on.load(std::memory_order_acquire)) {
            qenable(b);
            return;
        }
    }
}

void flush_locked(queue_t *q, int flag, mblk_t **freelist) {
    mblk_t *mp = q->q_first;
    while (mp != nullptr) {
        mblk_t *next = mp->b_next;
        if (flag == FLUSHALL || datamsg(mp->b_datap->db_type)) {
            unlink_locked(q, mp);
            mp->b_next = *freelist;
            *freelist = mp;
        }
        mp = next;
    }
}

void free_list(mblk_t *mp) {
    while (mp != nullptr) {
        mblk_t *next = mp->b_next;
        mp->b_next = nullptr;
        freemsg(mp);
        mp = next;
    }
}

// --------------------------------------------------------- procedures

// Runs the service procedure of one queue of sp (an engine job).
void run_service(const std::shared_ptr<kr_qpair> &sp, bool read) {
    kr_qpair *qp = sp.get();
    if (qp->dead.load(std::memory_order_acquire)) {
        return;
    }
    queue_t *q = read ? &qp->rq : &qp->wq;
    Visit v(qp);
    PerimEntry o(qp->outer.get(), false);
    PerimEntry i(qp->inner.get(), true);
    if (qp->dead.load(std::memory_order_acquire) || !v.activate()) {
        return;
    }
    {
        std::lock_guard g(qp->lock);
        if ((flags_of(q) & QENAB) == 0 || qp->in_service[read]) {
            return;  // cancelled, or running: the runner reschedules
        }
        clear_flags(q, QENAB);
        qp->in_service[read] = true;
    }
    if (qp->outer != nullptr || qp->inner != nullptr) {
        // The procedure's puts down (or up) the stream enter each pair's
        // perimeters once for the whole run.  Only inside perimeters of
        // its own: its puts never wait for a busy perimeter then (they are
        // handed to the engine), lingering or not, so the order in which
        // they arrive stays what it was.
        LingerScope chain;
        q->q_qinfo->qi_srvp(q);
    } else {
        q->q_qinfo->qi_srvp(q);
    }
    bool again;
    {
        std::lock_guard g(qp->lock);
        qp->in_service[read] = false;
        again = (flags_of(q) & QENAB) != 0;
    }
    if (again) {
        if (Engine *e = engine_or_null()) {
            e->post([sp, read] { run_service(sp, read); });
        }
    }
}

// The pairs a put from q may pass through: q's own and, while they are
// modules, the ones below it, up to the first that is not.
using HeldPairs = std::vector<std::shared_ptr<kr_qpair>>;

template <bool kHeld>
void put_walk(queue_t *q, mblk_t *mp, const HeldPairs *held);

// Owns a message until a job takes it; frees it when the job is dropped
// unrun (engine destroyed).
struct MsgHolder {
    mblk_t *mp;
    explicit MsgHolder(mblk_t *m) : mp(m) {}
    ~MsgHolder() { freemsg(mp); }
    MsgHolder(const MsgHolder &) = delete;
    MsgHolder &operator=(const MsgHolder &) = delete;
    mblk_t *take() {
        mblk_t *m = mp;
        mp = nullptr;
        return m;
    }
};

// Runs put(q, mp) later on an engine thread, from outside every perimeter.
// The job holds every pair the put may pass through: by the time it runs
// the stream may be closing, and a module that no longer takes the message
// passes it on to the queue below, whose pair would otherwise be free to
// go.  Called inside q's stream with q's procedures on, so the pairs below
// are still open and their pointers good.
void defer_put(kr_qpair *qp, queue_t *q, mblk_t *mp) {
    auto holder = std::make_shared<MsgHolder>(mp);
    auto held = std::make_shared<HeldPairs>();
    held->push_back(qp->shared_from_this());
    for (queue_t *n = q; n->q_pair->kind == PairKind::module && next_queue(n) != nullptr; n = next_queue(n)) {
        held->push_back(next_queue(n)->q_pair->shared_from_this());
    }
    engine_or_null()->post([held, q, holder] {
        if (held->front()->dead.load(std::memory_order_acquire)) {
            return;  // the holder frees the message
        }
        put_walk<true>(q, holder->take(), held.get());
    });
}

// Calls the put procedure of q with mp, or passes it by.  kHeld (a
// deferred put): the walk stays among the held pairs, and a queue below
// that is not the next of them (the stream changed since) is not entered;
// the message is freed.  The plain walk, on every put, tests nothing of it.
template <bool kHeld>
KR_HOT void put_walk(queue_t *q, mblk_t *mp, const HeldPairs *held) {
    [[maybe_unused]] size_t step = 0;
    while (q != nullptr) {
        if constexpr (kHeld) {
            if (step >= held->size() || (q != &(*held)[step]->wq && q != &(*held)[step]->rq)) {
                break;
            }
            step++;
        }
        kr_qpair *qp = q->q_pair;
        queue_t *next = nullptr;
        if (sole_put(qp, q, mp)) {
            return;
        }
        if (qp->outer == nullptr && qp->inner == nullptr) {
            Visit v(qp, true);
            if (v.active()) {
                if (q->q_qinfo->qi_putp != nullptr) {
                    q->q_qinfo->qi_putp(q, mp);
                } else {
                    freemsg(mp);
                }
                return;
            }
            if (qp->kind != PairKind::module) {
                break;
            }
            next = next_queue(q);
        } else {
            // Fast path, for perimeters free or held only shared: the visit
            // pins and activates in one step and the perimeters are taken
            // only if that needs no waiting, so an active visit never
            // waits (qprocsoff, which waits for active visits, may run
            // inside the perimeters).  Saves an atomic operation and the
            // nesting test on every put.  Anything else leaves both and
            // takes the general path below.
            {
                Visit v(qp, true);
                if (v.active()) {
                    PerimEntry o(qp->outer.get(), false, true);
                    PerimEntry i(o.ok() ? qp->inner.get() : nullptr, qp->put_inner_excl, true);
                    if (o.ok() && i.ok()) {
                        if (q->q_qinfo->qi_putp != nullptr) {
                            q->q_qinfo->qi_putp(q, mp);
                        } else {
                            freemsg(mp);
                        }
                        return;
                    }
                }
            }
            Visit v(qp);
            if (qp->procs_on.load(std::memory_order_acquire)) {
                // A thread inside another perimeter never waits for this
                // one (two streams putting into each other would deadlock):
                // when it is busy, the put is handed to the engine.
                bool nested = holds_any_perimeter() && engine_or_null() != nullptr;
                PerimEntry o(qp->outer.get(), false, nested);
                PerimEntry i(o.ok() ? qp->inner.get() : nullptr, qp->put_inner_excl, nested);
                if (!o.ok() || !i.ok()) {
                    defer_put(qp, q, mp);
                    return;
                }
                if (v.activate()) {
                    if (q->q_qinfo->qi_putp != nullptr) {
                        q->q_qinfo->qi_putp(q, mp);
                    } else {
                        freemsg(mp);
                    }
                    return;
                }
            }
            if (qp->kind != PairKind::module) {
                break;
            }
            next = next_queue(q);
        }
        q = next;
    }
    freemsg(mp);
}

void put_internal(queue_t *q, mblk_t *mp) {
    put_walk<false>(q, mp, nullptr);
}

// ------------------------------------------------------------ timeouts

struct Timeout {
    enum State { pending, running };
    uint64_t id = 0;
    std::shared_ptr<kr_qpair> qp;
    void (*func)(void *) = nullptr;
    void *arg = nullptr;
    hrtime_t when = 0;
    uint64_t timer = 0;  // engine timer id
    State state = pending;
    const void *runner = nullptr;  // thread running the callback
};

struct TimeoutTable {
    KLock mu{"timeouts"};              // a kernel mutex: taken plainly by the sole thread
    std::condition_variable_any done;  // a running callback finished
    std::unordered_map<uint64_t, std::shared_ptr<Timeout>> map;
    uint64_t next_id = 1;
};

TimeoutTable &timeouts() {
    static TimeoutTable *t = new TimeoutTable;  // lives through exit
    return *t;
}

hrtime_t ticks_to_ns(clock_t ticks) {
    if (ticks <= 0) {
        return 0;
    }
    __int128 ns = static_cast<__int128>(ticks) * NANOSEC / hz();
    return ns > INT64_MAX / 2 ? INT64_MAX / 2 : static_cast<hrtime_t>(ns);
}

clock_t ns_to_ticks_up(hrtime_t ns) {
    if (ns <= 0) {
        return 0;
    }
    __int128 t = (static_cast<__int128>(ns) * hz() + NANOSEC - 1) / NANOSEC;
    return t > LONG_MAX ? LONG_MAX : static_cast<clock_t>(t);
}

void fire_timeout(uint64_t id) {
    TimeoutTable &tt = timeouts();
    std::shared_ptr<Timeout> t;
    {
        std::lock_guard g(tt.mu);
        auto it = tt.map.find(id);
        if (it == tt.map.end() || it->second->state != Timeout::pending) {
            return;
        }
        t = it->second;
    }
    kr_qpair *qp = t->qp.get();
    Visit v(qp);
    PerimEntry o(qp->outer.get(), false);
    PerimEntry i(qp->inner.get(), true);
    {
        std::lock_guard g(tt.mu);
        auto it = tt.map.find(id);
        if (it == tt.map.end() || it->second->state != Timeout::pending) {
            return;  // cancelled while we waited for the perimeters
        }
        if (qp->dead.load(std::memory_order_acquire)) {
            tt.map.erase(it);
            return;
        }
        t->state = Timeout::running;
        t->runner = self_thread();
    }
    t->func(t->arg);
    {
        std::lock_guard g(tt.mu);
        tt.map.erase(id);
    }
    tt.done.notify_all();
}

// --------------------------------------------------------- writer jobs

void run_writer(kr_qpair *qp, queue_t *q, mblk_t *mp, void (*func)(queue_t *, mblk_t *), int perim,
                const std::optional<cred_t> &cr) {
    if (qp->dead.load(std::memory_order_acquire)) {
        freemsg(mp);
        return;
    }
    Visit v(qp);
    bool outer_excl = perim == PERIM_OUTER;
    PerimEntry o(qp->outer.get(), outer_excl);
    PerimEntry i((perim == PERIM_INNER || qp->outer == nullptr) ? qp->inner.get() : nullptr, true);
    if (qp->dead.load(std::memory_order_acquire) || !v.activate()) {
        freemsg(mp);
        return;
    }
    CredContext c(cr ? &*cr : nullptr);
    func(q, mp);
}

thread_local const cred_t *t_cred = nullptr;

}  // namespace

// ------------------------------------------------------------ pairs

std::shared_ptr<kr_qpair> make_qpair(PairKind kind, struct streamtab *st, int flags,
                                     std::shared_ptr<Registration> reg, std::shared_ptr<Perimeter> outer) {
    auto sp = std::make_shared<kr_qpair>();
    kr_qpair *qp = sp.get();
    qp->kind = kind;
    qp->reg = std::move(reg);
    if (kind != PairKind::head) {
        if ((flags & D_MTOUTPERIM) != 0) {
            qp->outer = std::move(outer);
        }
        if ((flags & D_MTQPAIR) != 0) {
            qp->inner = std::make_unique<Perimeter>("inner");
        }
        qp->put_inner_excl = (flags & D_MTPUTSHARED) == 0;
        qp->oc_outer_excl = (flags & D_MTOCEXCL) != 0;
    }
    auto init = [qp](queue_t *q, struct qinit *qi, uint_t extra) {
        q->q_qinfo = qi;
        q->q_pair = qp;
        q->q_flag = QWANTR | QUSE | QPROCSOFF | extra;
        const module_info *mi = qi ? qi->qi_minfo : nullptr;
        q->q_minpsz = mi ? mi->mi_minpsz : 0;
        q->q_maxpsz = mi ? mi->mi_maxpsz : INFPSZ;
        q->q_hiwat = mi ? mi->mi_hiwat : 8192;
        q->q_lowat = mi ? mi->mi_lowat : 1024;
    };
    init(&qp->rq, st->st_rdinit, QREADR);
    init(&qp->wq, st->st_wrinit, 0);
    return sp;
}

void link_queue(queue_t *from, queue_t *to) noexcept {
    __atomic_store_n(&from->q_next, to, __ATOMIC_RELEASE);
    if (to != nullptr) {
        __atomic_store_n(&to->q_pair->back[is_read(to)], from, __ATOMIC_RELEASE);
    }
}

queue_t *back_queue(queue_t *q) noexcept {
    return __atomic_load_n(&q->q_pair->back[is_read(q)], __ATOMIC_ACQUIRE);
}

void retire_pair(kr_qpair *qp) {
    qp->dead.store(true, std::memory_order_release);
    // Timeouts the module left behind would run on freed state: cancel them.
    TimeoutTable &tt = timeouts();
    {
        std::unique_lock l(tt.mu);
        for (;;) {
            bool waited = false;
            for (auto it = tt.map.begin(); it != tt.map.end();) {
                Timeout &t = *it->second;
                if (t.qp.get() != qp) {
                    ++it;
                    continue;
                }
                if (t.state == Timeout::running && t.runner != self_thread()) {
                    tt.done.wait(l);
                    waited = true;
                    break;
                }
                if (t.state == Timeout::pending) {
                    cmn_err(CE_WARN, "!qtimeout %p of a closed queue pair cancelled",
                            reinterpret_cast<void *>(t.id));
                    if (Engine *e = engine_or_null()) {
                        (void)e->cancel_timer(t.timer);
                    }
                    it = tt.map.erase(it);
                } else {
                    ++it;
                }
            }
            if (!waited) {
                break;
            }
        }
    }
    wait_visits(qp, false);
    mblk_t *list = nullptr;
    {
        std::lock_guard g(qp->lock);
        flush_locked(&qp->rq, FLUSHALL, &list);
        flush_locked(&qp->wq, FLUSHALL, &list);
    }
    free_list(list);
}

int call_open(kr_qpair *qp, dev_t *devp, int flag, int sflag, cred_t *cr) {
    bool oexcl = qp->oc_outer_excl;
    PerimEntry o(qp->outer.get(), oexcl);
    PerimEntry i(oexcl ? nullptr : qp->inner.get(), true);
    CredContext c(cr);
    struct qinit *qi = qp->rq.q_qinfo;
    if (qi->qi_qopen == nullptr) {
        return 0;
    }
    return qi->qi_qopen(&qp->rq, devp, flag, sflag, cr);
}

int call_close(kr_qpair *qp, int flag, cred_t *cr) {
    bool oexcl = qp->oc_outer_excl;
    PerimEntry o(qp->outer.get(), oexcl);
    PerimEntry i(oexcl ? nullptr : qp->inner.get(), true);
    CredContext c(cr);
    struct qinit *qi = qp->rq.q_qinfo;
    int rc = qi->qi_qclose != nullptr ? qi->qi_qclose(&qp->rq, flag, cr) : 0;
    if (qp->procs_on.load(std::memory_order_acquire)) {
        qprocsoff(&qp->rq);
    }
    qp->dead.store(true, std::memory_order_release);
    return rc;
}

CredContext::CredContext(const cred_t *cr) noexcept : saved_(t_cred) {
    t_cred = cr;
}
CredContext::~CredContext() {
    t_cred = saved_;
}
const cred_t *current_cred() noexcept {
    return t_cred;
}

}  // namespace kr

using kr::flags_of;

queue_t *RD(queue_t *q) {
    return &q->q_pair->rq;
}
queue_t *WR(queue_t *q) {
    return &q->q_pair->wq;
}
queue_t *OTHERQ(queue_t *q) {
    return q == &q->q_pair->rq ? &q->q_pair->wq : &q->q_pair->rq;
}

int putq(queue_t *q, mblk_t *mp) {
    kr_qpair *qp = q->q_pair;
    bool enable;
    {
        std::lock_guard g(qp->lock);
        kr::insert_locked(q, mp, false);
        uint_t f = flags_of(q);
        enable = mp->b_datap->db_type >= QPCTL || ((f & QWANTR) != 0 && (f & QNOENB) == 0);
    }
    if (enable) {
        qenable(q);
    }
    return 1;
}

int putbq(queue_t *q, mblk_t *mp) {
    kr_qpair *qp = q->q_pair;
    bool enable;
    {
        std::lock_guard g(qp->lock);
        kr::insert_locked(q, mp, true);
        enable = mp->b_datap->db_type >= QPCTL;
    }
    if (enable) {
        qenable(q);
    }
    return 1;
}

mblk_t *getq(queue_t *q) {
    kr_qpair *qp = q->q_pair;
    mblk_t *mp;
    bool back;
    {
        std::lock_guard g(qp->lock);
        mp = q->q_first;
        if (mp == nullptr) {
            kr::set_flags(q, QWANTR);
        } else {
            kr::unlink_locked(q, mp);
            kr::clear_flags(q, QWANTR);
        }
        back = kr::after_removal_locked(q);
    }
    if (back) {
        kr::backenable(q);
    }
    return mp;
}

void rmvq(queue_t *q, mblk_t *mp) {
    kr_qpair *qp = q->q_pair;
    bool back;
    {
        std::lock_guard g(qp->lock);
#ifndef NDEBUG
        mblk_t *bp = q->q_first;
        while (bp != nullptr && bp != mp) {
            bp = bp->b_next;
        }
        VERIFY(bp == mp);
#endif
        kr::unlink_locked(q, mp);
        back = kr::after_removal_locked(q);
    }
    if (back) {
        kr::backenable(q);
    }
}

void flushq(queue_t *q, int flag) {
    kr_qpair *qp = q->q_pair;
    mblk_t *list = nullptr;
    bool back;
    {
        std::lock_guard g(qp->lock);
        kr::flush_locked(q, flag, &list);
        back = kr::after_removal_locked(q);
    }
    kr::free_list(list);
    if (back) {
        kr::backenable(q);
    }
}

int qsize(queue_t *q) {
    std::lock_guard g(q->q_pair->lock);
    int n = 0;
    for (mblk_t *bp = q->q_first; bp != nullptr; bp = bp->b_next) {
        ++n;
    }
    return n;
}

KR_HOT void putnext(queue_t *q, mblk_t *mp) {
    queue_t *next = kr::next_queue(q);
    if (next == nullptr) {
        WARN_ONCE(next != nullptr, "putnext: no next queue; message freed");
        freemsg(mp);
        return;
    }
    kr::put_internal(next, mp);
}

void put(queue_t *q, mblk_t *mp) {
    kr::put_internal(q, mp);
}

int putnextctl(queue_t *q, int type) {
    mblk_t *mp = allocb(0, BPRI_HI);
    if (mp == nullptr) {
        return 0;
    }
    mp->b_datap->db_type = static_cast<uchar_t>(type);
    putnext(q, mp);
    return 1;
}

int putnextctl1(queue_t *q, int type, int param) {
    mblk_t *mp = allocb(1, BPRI_HI);
    if (mp == nullptr) {
        return 0;
    }
    mp->b_datap->db_type = static_cast<uchar_t>(type);
    *mp->b_wptr++ = static_cast<uchar_t>(param);
    putnext(q, mp);
    return 1;
}

void qreply(queue_t *q, mblk_t *mp) {
    putnext(OTHERQ(q), mp);
}

KR_HOT int canput(queue_t *q) {
    // The nearest queue with a working service procedure, or the last one.
    while ((q->q_qinfo->qi_srvp == nullptr || !q->q_pair->procs_on.load(std::memory_order_acquire)) &&
           kr::next_queue(q) != nullptr) {
        q = kr::next_queue(q);
    }
    if ((flags_of(q) & QFULL) == 0) {
        return 1;
    }
    std::lock_guard g(q->q_pair->lock);
    if ((flags_of(q) & QFULL) == 0) {
        return 1;
    }
    kr::set_flags(q, QWANTW);
    return 0;
}

KR_HOT int canputnext(queue_t *q) {
    queue_t *next = kr::next_queue(q);
    return next != nullptr ? canput(next) : 1;
}

void qenable(queue_t *q) {
    if (q->q_qinfo->qi_srvp == nullptr) {
        return;
    }
    kr::Engine *e = kr::engine_or_null();
    if (e == nullptr) {
        return;
    }
    kr_qpair *qp = q->q_pair;
    const bool read = q == &qp->rq;
    {
        std::lock_guard g(qp->lock);
        if ((flags_of(q) & QENAB) != 0 || !qp->procs_on.load(std::memory_order_relaxed) ||
            qp->dead.load(std::memory_order_relaxed)) {
            return;
        }
        kr::set_flags(q, QENAB);
        if (qp->in_service[read]) {
            // Enabled from inside its own service procedure (or while it
            // runs on another thread): the runner schedules it again when
            // it returns; a job posted here as well would make two runs
            // per enable, and a procedure that re-enables itself would
            // double its jobs on every turn.
            return;
        }
    }
    e->post([sp = qp->shared_from_this(), read] { kr::run_service(sp, read); });
}

void enableok(queue_t *q) {
    std::lock_guard g(q->q_pair->lock);
    kr::clear_flags(q, QNOENB);
}

void noenable(queue_t *q) {
    std::lock_guard g(q->q_pair->lock);
    kr::set_flags(q, QNOENB);
}

void qprocson(queue_t *q) {
    kr_qpair *qp = q->q_pair;
    std::lock_guard g(qp->lock);
    qp->procs_on.store(true, std::memory_order_seq_cst);
    kr::clear_flags(&qp->rq, QPROCSOFF);
    kr::clear_flags(&qp->wq, QPROCSOFF);
}

void qprocsoff(queue_t *q) {
    kr_qpair *qp = q->q_pair;
    {
        std::lock_guard g(qp->lock);
        qp->procs_on.store(false, std::memory_order_seq_cst);
        kr::set_flags(&qp->rq, QPROCSOFF);
        kr::set_flags(&qp->wq, QPROCSOFF);
        kr::clear_flags(&qp->rq, QENAB);
        kr::clear_flags(&qp->wq, QENAB);
    }
    // Threads already inside a procedure of the pair finish first.
    kr::wait_visits(qp, true);
}

void qwriter(queue_t *q, mblk_t *mp, void (*func)(queue_t *, mblk_t *), int perimeter) {
    kr_qpair *qp = q->q_pair;
    kr::Perimeter *p;
    if (perimeter == PERIM_OUTER) {
        p = qp->outer ? qp->outer.get() : qp->inner.get();
    } else {
        p = qp->inner ? qp->inner.get() : qp->outer.get();
    }
    if (p == nullptr || kr::holds_exclusive(p)) {
        func(q, mp);
        return;
    }
    kr::Engine &e = kr::current_engine();
    auto holder = std::make_shared<kr::MsgHolder>(mp);
    std::optional<cred_t> cr;
    if (const cred_t *c = kr::current_cred()) {
        cr = *c;
    }
    e.post([sp = qp->shared_from_this(), q, holder, func, perimeter, cr] {
        kr::run_writer(sp.get(), q, holder->take(), func, perimeter, cr);
    });
}

namespace kr {

timeout_id_t qtimeout_at(queue_t *q, void (*func)(void *), void *arg, hrtime_t when) {
    Engine &e = current_engine();
    TimeoutTable &tt = timeouts();
    auto t = std::make_shared<Timeout>();
    t->qp = q->q_pair->shared_from_this();
    t->func = func;
    t->arg = arg;
    t->when = when;
    std::lock_guard g(tt.mu);
    t->id = tt.next_id++;
    uint64_t id = t->id;
    tt.map.emplace(id, t);
    t->timer = e.add_timer(t->when, [id] { fire_timeout(id); });
    return reinterpret_cast<timeout_id_t>(id);
}

}  // namespace kr

timeout_id_t qtimeout(queue_t *q, void (*func)(void *), void *arg, clock_t ticks) {
    return kr::qtimeout_at(q, func, arg, kr::current_engine().now() + kr::ticks_to_ns(ticks));
}

clock_t quntimeout(queue_t *q, timeout_id_t tid) {
    (void)q;
    auto id = reinterpret_cast<uint64_t>(tid);
    kr::TimeoutTable &tt = kr::timeouts();
    std::unique_lock l(tt.mu);
    for (;;) {
        auto it = tt.map.find(id);
        if (it == tt.map.end()) {
            return -1;
        }
        kr::Timeout &t = *it->second;
        if (t.state == kr::Timeout::pending) {
            kr::Engine *e = kr::engine_or_null();
            clock_t left = 0;
            if (e != nullptr) {
                left = kr::ns_to_ticks_up(t.when - e->now());
                (void)e->cancel_timer(t.timer);
            }
            tt.map.erase(it);
            return left;
        }
        if (t.runner == kr::self_thread()) {
            return -1;  // called from the callback itself
        }
        tt.done.wait(l);
    }
}
