// Platform-private records shared by the files of platform/src: the queue
// pair, perimeters, registrations and the per-thread context.  Nothing here
// is visible to the kernel object.
//
// Locking (outermost first):
//   perimeters (outer, then inner) -- held while a put, service, open,
//     close, timeout or writer procedure runs;
//   registry lock (linkage.cc) -- drivers, modules, nodes; never held while
//     calling into a driver or module;
//   timeout table lock (queue.cc);
//   kr_qpair::lock -- the message lists, counts and flags of both queues of
//     a pair; held only for list surgery, never across a call out.
#pragma once

#include <sys/conf.h>
#include <sys/cred.h>
#include <sys/debug.h>
#include <sys/ksynch.h>
#include <sys/stream.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/engine.h"

// The DDI records a registration points to, declared at file scope so that
// every translation unit names the same types whether or not it includes
// their headers.
struct dev_ops;
struct fmodsw;
struct modlinkage;
struct streamtab;

namespace kr {

// ------------------------------------------------------------- perimeters

// A reader/writer lock for STREAMS perimeters.  Waiting writers hold back new
// readers.  Re-entry by the same thread is handled by PerimEntry, not here.
// The engine's sole thread, alone in the kernel, takes and leaves it with
// plain loads and stores (<sys/ksynch.h>).
class Perimeter {
public:
    explicit Perimeter(const char *name) noexcept : name_(name) {}
    Perimeter(const Perimeter &) = delete;
    Perimeter &operator=(const Perimeter &) = delete;

    void lock_shared();
    void unlock_shared() {
        uint64_t s;
        if (sole_begin()) {
            s = plain_add<uint64_t>(state_, ~uint64_t{0});
            sole_end();
        } else {
            s = state_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        }
        if ((s & kCountMask) == 0 && (s & kWriterWait) != 0) {
            wake_all();
        }
    }
    void lock_excl();
    void unlock_excl();
    // Take the lock only if that needs no waiting.
    bool try_lock_shared() noexcept {
        if (sole_begin()) {
            // Alone in the kernel: nobody else holds or waits, so only the
            // bits of a leftover waiter could refuse the entry.
            const uint64_t s = state_.load(std::memory_order_relaxed);
            const bool ok = (s & (kExcl | kWriterWait)) == 0;
            if (ok) {
                state_.store(s + 1, std::memory_order_relaxed);
            }
            sole_end();
            return ok;
        }
        uint64_t s = state_.load(std::memory_order_relaxed);
        while ((s & (kExcl | kWriterWait)) == 0) {
            if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }
    bool try_lock_excl() noexcept;
    const char *name() const noexcept { return name_; }

    // The steps of an entry and an exit as plain loads and stores, for the
    // sole thread inside a sole bracket (sole_begin() true), where nothing
    // else touches the word.  plain_leave returns whether a waiter may
    // need waking (it cannot in sole mode; wake_waiters then does it).
    bool plain_can_enter(bool excl) const noexcept {
        const uint64_t s = state_.load(std::memory_order_relaxed);
        return excl ? s == 0 : (s & (kExcl | kWriterWait)) == 0;
    }
    void plain_enter(bool excl) noexcept {
        const uint64_t s = state_.load(std::memory_order_relaxed);
        state_.store(excl ? s | kExcl : s + 1, std::memory_order_relaxed);
    }
    bool plain_leave(bool excl) noexcept {
        uint64_t s = state_.load(std::memory_order_relaxed);
        s = excl ? s & ~kExcl : s - 1;
        state_.store(s, std::memory_order_relaxed);
        return (s & (kWriterWait | kReaderWait)) != 0;
    }
    void wake_waiters() { wake_all(); }
    // Leaves an entry taken in either mode.
    void unlock(bool excl) {
        if (excl) {
            unlock_excl();
        } else {
            unlock_shared();
        }
    }

private:
    static constexpr uint64_t kCountMask = 0xffffffffULL;
    static constexpr uint64_t kExcl = 1ULL << 32;
    static constexpr uint64_t kWriterWait = 1ULL << 33;
    static constexpr uint64_t kReaderWait = 1ULL << 34;

    void lock_shared_slow();
    void lock_excl_slow();
    void wake_all();

    std::atomic<uint64_t> state_{0};  // shared count | kExcl | wait bits
    std::mutex m_;                    // guards the waiter counts and the condvar
    std::condition_variable cv_;
    uint32_t writers_waiting_ = 0;
    uint32_t readers_waiting_ = 0;
    const char *name_;
};

// Enters p in the given mode for the lifetime of the object, re-entrantly
// for the calling thread: a thread holding p in any mode may enter it again
// shared; one holding it exclusively may enter it in any mode.  A thread
// that holds p only shared and asks for it exclusively would deadlock; that
// panics, unless try_only is set.  With try_only the entry never waits:
// ok() tells whether it got in.  p may be null (no perimeter; always ok).
//
// Each thread keeps a small table of the perimeters it holds, with mode
// and depth; only the first entry by a thread touches the lock.  Entries
// end in the reverse order of their starts (they are scoped), so the
// record of an entry that took the lock is the top of the table when it
// ends, and records below the top never move.  The common case, a put
// procedure's shared entry into a perimeter its thread does not hold yet,
// is inline; re-entry, exclusive entry and waiting are not.
struct HeldPerim {
    Perimeter *p;
    bool excl;
    uint32_t depth;
    bool linger;  // kept at depth 0 until the LingerScope it was made in ends
};
inline constexpr int kMaxHeldPerims = 32;
extern constinit thread_local HeldPerim t_held[kMaxHeldPerims];
extern constinit thread_local int t_nheld;
extern constinit thread_local bool t_linger;  // a LingerScope is open: new entries linger
// Whether an entry made now, at the top of the table, lingers: inside a
// LingerScope, in the lower half of the table (the upper half stays for
// the nesting that a chain's puts may need).
inline bool linger_now() noexcept {
    return t_linger && t_nheld < kMaxHeldPerims / 2;
}

// This thread's record of p, or null when it does not hold p.
inline HeldPerim *find_held(const Perimeter *p) noexcept {
    for (int i = t_nheld - 1; i >= 0; --i) {
        if (t_held[i].p == p) {
            return &t_held[i];
        }
    }
    return nullptr;
}

class PerimEntry {
public:
    PerimEntry(Perimeter *p, bool excl, bool try_only = false) : p_(p) {
        if (p == nullptr) {
            return;
        }
        const int n = t_nheld;
        if (!excl && try_only && n < kMaxHeldPerims && find_held(p) == nullptr) {
            if (!p->try_lock_shared()) {
                p_ = nullptr;
                failed_ = true;
                return;
            }
            held_ = &t_held[n];
            t_held[n] = HeldPerim{p, false, 1, linger_now()};
            t_nheld = n + 1;
            return;
        }
        enter(excl, try_only);
    }
    ~PerimEntry() {
        if (p_ == nullptr) {
            return;
        }
        HeldPerim *h = held_;
        if (--h->depth != 0 || h->linger) {
            return;
        }
        ASSERT(h == &t_held[t_nheld - 1] && h->p == p_);
        --t_nheld;
        if (h->excl) {
            p_->unlock_excl();
        } else {
            p_->unlock_shared();
        }
    }
    PerimEntry(const PerimEntry &) = delete;
    PerimEntry &operator=(const PerimEntry &) = delete;
    bool ok() const noexcept { return p_ != nullptr || !failed_; }

private:
    void enter(bool excl, bool try_only);

    Perimeter *p_;
    HeldPerim *held_ = nullptr;  // this thread's record of p_
    bool failed_ = false;
};

// While one is open, the perimeters its thread enters anew stay entered
// when their entries end, until the scope closes: a chain of puts into the
// same pairs (a service procedure draining its queue down the stream)
// takes each perimeter's lock word once, not once per put.  Opened around
// a service procedure, whose thread enters nothing exclusively inline, so
// no lingering shared entry meets an exclusive one of its own thread;
// other threads' exclusive entries wait at most until the procedure
// returns.  Nests; closes in the reverse order of its opening.
class LingerScope {
public:
    LingerScope() noexcept : base_(t_nheld), saved_(t_linger) { t_linger = true; }
    ~LingerScope();
    LingerScope(const LingerScope &) = delete;
    LingerScope &operator=(const LingerScope &) = delete;

private:
    int base_;
    bool saved_;
};

// True when the calling thread holds p exclusively.
bool holds_exclusive(const Perimeter *p) noexcept;
// True when the calling thread holds any perimeter.
bool holds_any_perimeter() noexcept;

// ---------------------------------------------------------- registrations

// One registered driver or STREAMS module (linkage.cc owns them).
struct Registration {
    std::string name;        // driver or module name
    bool is_driver = false;  // driver (dev_ops) or module (fmodsw)
    major_t major = 0;       // drivers only
    struct streamtab *st = nullptr;
    int flags = 0;                     // D_* flags
    struct dev_ops *ops = nullptr;     // drivers registered by mod_install
    struct fmodsw *fsw = nullptr;      // modules registered by mod_install
    struct modlinkage *ml = nullptr;   // the linkage that installed it, or null
    std::string object;                // the loaded object's name
    std::shared_ptr<Perimeter> outer;  // null: no outer perimeter
    std::atomic<int> users{0};         // open streams / pushes
};

// --------------------------------------------------------------- queues

enum class PairKind : uint8_t { head, module, driver };

// A queue pair's lock: a kernel mutex, so the sole thread takes it plainly
// like any other (<sys/ksynch.h>), as a Lockable for std::lock_guard.
class PairLock {
public:
    PairLock() noexcept { mutex_init(&m_, "queue pair", MUTEX_DEFAULT, nullptr); }
    ~PairLock() { mutex_destroy(&m_); }
    PairLock(const PairLock &) = delete;
    PairLock &operator=(const PairLock &) = delete;
    void lock() { mutex_enter(&m_); }
    void unlock() { mutex_exit(&m_); }

private:
    kmutex_t m_{};
};

}  // namespace kr

// A queue pair: both queues of one module, driver or stream head in one
// stream, with their scheduling state and perimeters.  Lives in a
// shared_ptr; engine jobs and timeouts hold references so that a closed
// pair's memory outlives them (they see `dead` and do nothing).
struct kr_qpair : std::enable_shared_from_this<kr_qpair> {
    queue_t rq{};
    queue_t wq{};
    kr::PairKind kind = kr::PairKind::module;
    std::shared_ptr<kr::Registration> reg;  // null for the stream head
    // Perimeters and how each entry point enters them.
    std::shared_ptr<kr::Perimeter> outer;  // shared by all pairs of a registration
    std::unique_ptr<kr::Perimeter> inner;  // this pair's own
    bool put_inner_excl = false;           // no D_MTPUTSHARED
    bool oc_outer_excl = false;            // D_MTOCEXCL

    kr::PairLock lock;                      // q_first/q_last/q_count/q_flag of both queues, in_service
    bool in_service[2] = {false, false};    // [is read queue]: its service procedure runs
    queue_t *back[2] = {nullptr, nullptr};  // [is read queue]: the queue whose q_next is it

    std::atomic<bool> procs_on{false};
    std::atomic<bool> dead{false};  // closed: jobs and timeouts do nothing
    // Threads that hold a pointer to the pair (retire waits for them
    // before the memory may go), and those inside one of its procedures
    // (qprocsoff waits for them), are entries of the threads' own visit
    // tables (queue.cc), not counts here.
};

namespace kr {

// Creates an unlinked pair for qi (read and write init of st), with the
// perimeter policy of flags.  Procedures start off.
std::shared_ptr<kr_qpair> make_qpair(PairKind kind, struct streamtab *st, int flags,
                                     std::shared_ptr<Registration> reg, std::shared_ptr<Perimeter> outer);
// Links from->q_next = to (and the back pointer); to may be null.  Puts on
// other threads follow q_next while a push or pop relinks the stream, so
// both links are stored and read atomically: through link_queue,
// next_queue and back_queue.
void link_queue(queue_t *from, queue_t *to) noexcept;
// q_next of q.
inline queue_t *next_queue(const queue_t *q) noexcept {
    return __atomic_load_n(&q->q_next, __ATOMIC_ACQUIRE);
}
// The queue whose q_next is q, or null.
queue_t *back_queue(queue_t *q) noexcept;
// After close: cancels the pair's timeouts, frees its queued messages, marks it dead.
void retire_pair(kr_qpair *qp);

// Runs fn(args) inside the open/close perimeters of qp (outer exclusive with
// D_MTOCEXCL), with cr as the current process context.
int call_open(kr_qpair *qp, dev_t *devp, int flag, int sflag, cred_t *cr);
int call_close(kr_qpair *qp, int flag, cred_t *cr);

// -------------------------------------------------------- thread context

// The caller whose open, close or ioctl is being handled on this thread
// (proc_ref reads it); restored by the destructor.
class CredContext {
public:
    explicit CredContext(const cred_t *cr) noexcept;
    ~CredContext();
    CredContext(const CredContext &) = delete;
    CredContext &operator=(const CredContext &) = delete;

private:
    const cred_t *saved_;
};
const cred_t *current_cred() noexcept;

// While alive, allocations of this thread are not counted for fault
// injection (the stream head's own messages).
class FaultExempt {
public:
    FaultExempt() noexcept;
    ~FaultExempt();
    FaultExempt(const FaultExempt &) = delete;
    FaultExempt &operator=(const FaultExempt &) = delete;
};
// Counts one allocation of kind; true when it must fail.  While no fault
// is armed (always, outside the tests that inject them) the test is one
// inline load, without a call.
extern std::atomic<bool> g_fault_armed;
bool inject_fault_armed(unsigned kind) noexcept;
inline bool inject_fault(unsigned kind) noexcept {
    return g_fault_armed.load(std::memory_order_acquire) && inject_fault_armed(kind);
}

// The current engine, or null.
Engine *engine_or_null() noexcept;

// The calling thread becomes the sole thread (sole.cc): an engine that runs
// every kernel entry on it calls this, and sole_release with the claim's
// number when it stops (a later claim, by another engine, stays).
uint64_t sole_claim() noexcept;
void sole_release(uint64_t claim) noexcept;
// The calling thread enters the kernel as a foreign thread (ForeignEntry).
void foreign_begin() noexcept;
// Whether membarrier works here; membarrier_all makes every thread of the
// process pass a full memory barrier (a fence of this thread without it).
extern constinit std::atomic<bool> g_membarrier_ok;
inline bool membarrier_ready() noexcept {
    return g_membarrier_ok.load(std::memory_order_relaxed);
}
void membarrier_all() noexcept;
// A full fence of this thread.  ThreadSanitizer does not take fences, so
// there it is a sequentially consistent read-modify-write of a word of its
// own, which orders as much.
inline void full_fence() noexcept {
#if defined(KR_MUTEX_TSAN)
    static constinit std::atomic<int> word{0};
    word.fetch_add(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Identity of the calling thread: self_thread() in <sys/ksynch.h>.

// Registry look-ups for the stream head (linkage.cc).  The acquire calls
// return the registration with one more user (an open stream or a push), so
// that mod_remove answers EBUSY until release_registration.
bool find_node(const std::string &name, dev_t *dev, bool *clone);
std::shared_ptr<Registration> acquire_driver(major_t maj);
std::shared_ptr<Registration> acquire_module(const std::string &name);
void release_registration(Registration *reg) noexcept;

}  // namespace kr

namespace kr {
// Outstanding message and data blocks and kmem bytes, blocks and
// allocations, counted per thread so that the allocation fast paths do no
// shared read-modify-write; kmem_stats sums the slots (and the totals of
// exited threads).  Only the owning thread writes a slot; a block freed on
// another thread than the one that allocated it makes one slot go up and the
// other down, and only the sum means anything.
struct CountSlot {
    std::atomic<int64_t> mblks{0};
    std::atomic<int64_t> dblks{0};
    std::atomic<int64_t> kbytes{0};
    std::atomic<int64_t> kblocks{0};
    std::atomic<int64_t> kallocs{0};
};
extern thread_local constinit CountSlot *t_count_slot;
// The calling thread's slot, made on first use; null once the thread's
// slot is gone (thread exit): the caller then counts in the retired totals.
CountSlot *count_slot_slow() noexcept;
void count_retired(int64_t mblks, int64_t dblks, int64_t kbytes, int64_t kblocks, int64_t kallocs) noexcept;

// Adds v to a slot counter.  Only the owner writes, so a load and a store
// do (no read-modify-write).
inline void slot_add(std::atomic<int64_t> &c, int64_t v) noexcept {
    c.store(c.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}
inline void count_msg(int64_t mblks, int64_t dblks) noexcept {
    CountSlot *s = t_count_slot;
    if (s == nullptr && (s = count_slot_slow()) == nullptr) {
        count_retired(mblks, dblks, 0, 0, 0);
        return;
    }
    slot_add(s->mblks, mblks);
    slot_add(s->dblks, dblks);
}
// One kmem block of bytes allocated (n = 1, also counted as an allocation)
// or freed (n = -1, bytes negative).
inline void count_kmem(int64_t bytes, int64_t n) noexcept {
    CountSlot *s = t_count_slot;
    const int64_t allocs = n > 0 ? 1 : 0;
    if (s == nullptr && (s = count_slot_slow()) == nullptr) {
        count_retired(0, 0, bytes, n, allocs);
        return;
    }
    slot_add(s->kbytes, bytes);
    slot_add(s->kblocks, n);
    slot_add(s->kallocs, allocs);
}
}  // namespace kr

namespace kr {
// Engines install and uninstall themselves as the current engine.
void install_engine(Engine *e) noexcept;
void uninstall_engine(Engine *e) noexcept;
// The clock word of the current engine when it is a SimEngine, else null.
// gethrtime reads it directly: the clock is read several times per packet,
// and a virtual call through the current engine costs several times the
// load itself.  Cleared by every install and by the SimEngine's
// destruction.
extern std::atomic<const std::atomic<hrtime_t> *> g_sim_clock;
}  // namespace kr
