// Perimeters: reader/writer locks with per-thread re-entry.
//
// The engine's sole thread, alone in the kernel, does each of the steps
// below with a plain load and store instead (<sys/ksynch.h>); the state
// word means the same either way.
//
// The lock word holds the count of shared holders, an exclusive bit and two
// "someone waits" bits.  Uncontended entry and exit are one compare-and-swap
// or one atomic subtraction; waiting goes through the mutex and condition
// variable.  A waiter sets its wait bit with an atomic operation and then
// re-tests the state it got back, and a releaser that sees a wait bit takes
// the mutex before notifying, so no wake-up is lost.  A waiting writer bars
// new shared entries (threads already inside re-enter without touching the
// lock word), so writers are not starved by a stream of put procedures.
#include <sys/cmn_err.h>
#include <sys/debug.h>

#include "kr_impl.h"

namespace kr {

constinit thread_local HeldPerim t_held[kMaxHeldPerims] = {};
constinit thread_local int t_nheld = 0;
constinit thread_local bool t_linger = false;

void Perimeter::lock_shared() {
    if (try_lock_shared()) {
        return;
    }
    uint64_t s = state_.load(std::memory_order_relaxed);
    while ((s & (kExcl | kWriterWait)) == 0) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
    }
    lock_shared_slow();
}

void Perimeter::lock_shared_slow() {
    std::unique_lock<std::mutex> l(m_);
    ++readers_waiting_;
    uint64_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
        if ((s & (kExcl | kWriterWait)) == 0) {
            if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
                break;
            }
            continue;
        }
        s = state_.fetch_or(kReaderWait, std::memory_order_acq_rel) | kReaderWait;
        if ((s & (kExcl | kWriterWait)) == 0) {
            continue;
        }
        cv_.wait(l);
        s = state_.load(std::memory_order_relaxed);
    }
    if (--readers_waiting_ == 0) {
        state_.fetch_and(~kReaderWait, std::memory_order_relaxed);
    }
}

void Perimeter::wake_all() {
    std::lock_guard<std::mutex> g(m_);
    cv_.notify_all();
}

void Perimeter::lock_excl() {
    if (try_lock_excl()) {
        return;
    }
    uint64_t expected = 0;
    if (state_.compare_exchange_strong(expected, kExcl, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
    }
    lock_excl_slow();
}

void Perimeter::lock_excl_slow() {
    std::unique_lock<std::mutex> l(m_);
    ++writers_waiting_;
    uint64_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
        if ((s & (kExcl | kCountMask)) == 0) {
            uint64_t ns = s | kExcl;
            if (writers_waiting_ == 1) {
                ns &= ~kWriterWait;
            }
            if (state_.compare_exchange_weak(s, ns, std::memory_order_acq_rel, std::memory_order_relaxed)) {
                break;
            }
            continue;
        }
        s = state_.fetch_or(kWriterWait, std::memory_order_acq_rel) | kWriterWait;
        if ((s & (kExcl | kCountMask)) == 0) {
            continue;
        }
        cv_.wait(l);
        s = state_.load(std::memory_order_relaxed);
    }
    --writers_waiting_;
}

void Perimeter::unlock_excl() {
    uint64_t s;
    if (sole_begin()) {
        s = state_.load(std::memory_order_relaxed) & ~kExcl;
        state_.store(s, std::memory_order_relaxed);
        sole_end();
    } else {
        s = state_.fetch_and(~kExcl, std::memory_order_acq_rel) & ~kExcl;
    }
    if ((s & (kWriterWait | kReaderWait)) != 0) {
        std::lock_guard<std::mutex> g(m_);
        cv_.notify_all();
    }
}

bool Perimeter::try_lock_excl() noexcept {
    if (sole_begin()) {
        const bool ok = state_.load(std::memory_order_relaxed) == 0;
        if (ok) {
            state_.store(kExcl, std::memory_order_relaxed);
        }
        sole_end();
        return ok;
    }
    uint64_t expected = 0;
    return state_.compare_exchange_strong(expected, kExcl, std::memory_order_acquire,
                                          std::memory_order_relaxed);
}

void PerimEntry::enter(bool excl, bool try_only) {
    Perimeter *p = p_;
    if (HeldPerim *h = find_held(p)) {
        if (excl && !h->excl) {
            if (try_only) {
                p_ = nullptr;
                failed_ = true;
                return;
            }
            cmn_err(CE_PANIC, "perimeter %s: exclusive entry by a thread that holds it shared", p->name());
        }
        ++h->depth;
        held_ = h;
        return;
    }
    VERIFY(t_nheld < kMaxHeldPerims);
    if (try_only) {
        if (!(excl ? p->try_lock_excl() : p->try_lock_shared())) {
            p_ = nullptr;
            failed_ = true;
            return;
        }
    } else if (excl) {
        p->lock_excl();
    } else {
        p->lock_shared();
    }
    held_ = &t_held[t_nheld];
    t_held[t_nheld] = HeldPerim{p, excl, 1, linger_now()};
    ++t_nheld;
}

LingerScope::~LingerScope() {
    // Every entry made inside has ended: the ones above the base are the
    // lingering ones, at depth 0.
    for (int n = t_nheld; n > base_; --n) {
        HeldPerim &h = t_held[n - 1];
        ASSERT(h.depth == 0 && h.linger);
        h.p->unlock(h.excl);
    }
    t_nheld = base_;
    t_linger = saved_;
}

bool holds_any_perimeter() noexcept {
    return t_nheld != 0;
}

bool holds_exclusive(const Perimeter *p) noexcept {
    const HeldPerim *h = find_held(p);
    return h != nullptr && h->excl;
}

}  // namespace kr
