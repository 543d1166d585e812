// Kernel mutexes.  Non-recursive.  A kmutex_t lives inside zeroed kernel
// records, so it is plain storage until mutex_init() constructs it.
//
// Entry and exit are taken several times by every packet, so their
// uncontended paths are inline: one compare-and-swap to enter, one
// exchange to leave -- or, while the engine's only kernel thread is alone
// in the kernel (see "sole thread" below), a plain load and store each.
// Waiting, waking and the diagnostics are out of line, and so, under
// ThreadSanitizer, are the calls that tell it of every acquisition and
// release (empty otherwise).
#pragma once

#include <sys/ktypes.h>

#include <atomic>
#include <cstdint>
#include <new>

typedef struct kmutex {
    alignas(8) unsigned char km_opaque[64];  // platform-private
} kmutex_t;

typedef enum { MUTEX_ADAPTIVE = 0, MUTEX_SPIN = 1, MUTEX_DRIVER = 4, MUTEX_DEFAULT = 6 } kmutex_type_t;

// Constructs the mutex; name is kept for diagnostics (not copied).
void mutex_init(kmutex_t *mp, const char *name, kmutex_type_t type, void *arg);
void mutex_destroy(kmutex_t *mp);
// Returns non-zero when the lock was taken.
int mutex_tryenter(kmutex_t *mp);
// Non-zero when the calling thread holds the mutex.
int mutex_owned(const kmutex_t *mp);

#define MUTEX_HELD(mp) mutex_owned(mp)
#define MUTEX_NOT_HELD(mp) (!mutex_owned(mp))

namespace kr {

// What mutex_init constructs in a kmutex_t's storage.  state: 0 free,
// 1 held, 2 held and a thread may be sleeping on it (the exit must wake
// one).  owner: the holder's self_thread(), or null.
struct KMutex {
    std::atomic<uint32_t> state{0};
    std::atomic<const void *> owner{nullptr};
    const char *name = nullptr;
};
static_assert(sizeof(KMutex) <= sizeof(kmutex_t::km_opaque));
static_assert(alignof(KMutex) <= 8);

inline KMutex *km(kmutex_t *mp) {
    return std::launder(reinterpret_cast<KMutex *>(mp->km_opaque));
}
inline const KMutex *km(const kmutex_t *mp) {
    return std::launder(reinterpret_cast<const KMutex *>(mp->km_opaque));
}

// One byte per thread whose address names the thread.
extern thread_local constinit char t_self_id;
inline const void *self_thread() noexcept {
    return &t_self_id;
}

// ------------------------------------------------------------ sole thread
//
// An engine that runs every kernel entry on one thread (the simulation
// engine's stepping thread, the real-time engine with one worker) makes
// that thread the sole thread.  While no other thread is in the kernel
// ("sole mode"), the sole thread takes the kernel's locks -- perimeters and
// kernel mutexes, which the queue pairs, the timeout table and the
// drivers' unit tables use too -- with plain loads and stores instead of
// locked read-modify-writes: nothing else can touch the words.  (Visits of
// queue pairs are plain in every mode: each thread keeps its own, see
// queue.cc.)
// The words keep the same meaning in both modes, so a lock taken plainly
// is released atomically and the other way round.
//
// Any other thread that enters the kernel is a foreign thread: before its
// first lock operation it ends sole mode (foreign_begin), and sole mode
// resumes when the last foreign thread has left.  A foreign thread
// announces itself with a kr::ForeignEntry for the span of its kernel work;
// one that does not is caught at its first lock operation and counts as
// foreign until it exits.  Either way no thread ever takes a lock plainly
// while another may touch it.
//
// The hand-over: the sole thread brackets each plain operation with
// g_sole_busy (a plain store before, a release store after) and reads
// g_sole_on inside the bracket.  A foreign thread clears g_sole_on, makes
// every thread of the process pass a full memory barrier (membarrier),
// and waits for g_sole_busy to be clear: a bracket that began before the
// barrier is waited for, one that begins after it sees sole mode off.  The
// sole thread itself never waits inside a bracket.
extern constinit std::atomic<const void *> g_sole_owner;  // the sole thread, or null
extern constinit std::atomic<bool> g_sole_on;             // sole mode: the owner is alone
extern constinit std::atomic<uint32_t> g_sole_busy;       // the owner is inside a plain operation
extern constinit thread_local int t_foreign_depth;        // this thread's foreign entries

// A thread other than the owner reached a lock operation without having
// announced itself: it becomes foreign until it exits.
void foreign_unannounced() noexcept;

// True when the calling thread may do one lock operation with plain loads
// and stores; sole_end() must follow it.  Also notices a foreign thread
// that did not announce itself.
[[gnu::always_inline]] inline bool sole_begin() noexcept {
    const void *owner = g_sole_owner.load(std::memory_order_relaxed);
    if (owner != self_thread()) {
        if (__builtin_expect(owner != nullptr && t_foreign_depth == 0, 0)) {
            foreign_unannounced();
        }
        return false;
    }
    g_sole_busy.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (__builtin_expect(g_sole_on.load(std::memory_order_acquire), 1)) {
        return true;
    }
    g_sole_busy.store(0, std::memory_order_release);
    return false;
}
[[gnu::always_inline]] inline void sole_end() noexcept {
    g_sole_busy.store(0, std::memory_order_release);
}

// A plain read-modify-write of a lock word, for the sole thread in sole
// mode: a load and a store, no lock prefix.
template <typename T>
inline T plain_add(std::atomic<T> &w, T v) noexcept {
    const T n = static_cast<T>(w.load(std::memory_order_relaxed) + v);
    w.store(n, std::memory_order_relaxed);
    return n;
}

void km_lock_slow(KMutex *m);                       // contended entry: sleeps until it holds m
void km_wake_one(KMutex *m);                        // exit that found a possible sleeper
[[noreturn]] void km_enter_held(const KMutex *m);   // panics: recursive entry
[[noreturn]] void km_exit_unheld(const KMutex *m);  // panics: exit by a thread that does not hold m

#if defined(__SANITIZE_THREAD__)
#define KR_MUTEX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KR_MUTEX_TSAN 1
#endif
#endif

// ThreadSanitizer sees the futex word as the mutex it is (lock order,
// happens-before), not as a bare atomic.  flags: the sanitizer's try-lock
// flags, 0 for a blocking entry.
#if defined(KR_MUTEX_TSAN)
void tsan_pre_lock(void *m, unsigned flags);
void tsan_post_lock(void *m, unsigned flags);
void tsan_pre_unlock(void *m);
void tsan_post_unlock(void *m);
#else
inline void tsan_pre_lock(void *, unsigned) {}
inline void tsan_post_lock(void *, unsigned) {}
inline void tsan_pre_unlock(void *) {}
inline void tsan_post_unlock(void *) {}
#endif

}  // namespace kr

inline void mutex_enter(kmutex_t *mp) {
    kr::KMutex *m = kr::km(mp);
    const void *self = kr::self_thread();
    if (__builtin_expect(m->owner.load(std::memory_order_relaxed) == self, 0)) {
        kr::km_enter_held(m);
    }
    kr::tsan_pre_lock(m, 0);
    bool taken = false;
    if (kr::sole_begin()) {
        // Alone in the kernel: a free word is taken with a store.  A word
        // that is not free (left by a foreign thread's sleeper) goes the
        // atomic way.
        if (m->state.load(std::memory_order_relaxed) == 0) {
            m->state.store(1, std::memory_order_relaxed);
            taken = true;
        }
        kr::sole_end();
    }
    uint32_t c = 0;
    if (!taken && __builtin_expect(!m->state.compare_exchange_strong(c, 1, std::memory_order_acquire,
                                                                     std::memory_order_relaxed),
                                   0)) {
        kr::km_lock_slow(m);
    }
    kr::tsan_post_lock(m, 0);
    m->owner.store(self, std::memory_order_relaxed);
}

inline void mutex_exit(kmutex_t *mp) {
    kr::KMutex *m = kr::km(mp);
    if (__builtin_expect(m->owner.load(std::memory_order_relaxed) != kr::self_thread(), 0)) {
        kr::km_exit_unheld(m);
    }
    m->owner.store(nullptr, std::memory_order_relaxed);
    kr::tsan_pre_unlock(m);
    // A sleeper is woken only when one may exist; a futex wake on a word
    // whose mutex went away meanwhile is harmless.
    uint32_t was;
    if (kr::sole_begin()) {
        was = m->state.load(std::memory_order_relaxed);
        m->state.store(0, std::memory_order_relaxed);
        kr::sole_end();
    } else {
        was = m->state.exchange(0, std::memory_order_release);
    }
    if (__builtin_expect(was == 2, 0)) {
        kr::km_wake_one(m);
    }
    kr::tsan_post_unlock(m);
}

namespace kr {

// A kernel mutex as a C++ Lockable (std::lock_guard, std::unique_lock,
// std::condition_variable_any), for the locks of static lifetime of the
// platform's drivers: their packet paths then take it plainly in sole
// mode, like any kernel mutex.  Never destroyed (it lives as long as the
// program, and a thread may still hold it while the program exits).
class KLock {
public:
    explicit KLock(const char *name) noexcept { mutex_init(&m_, name, MUTEX_DRIVER, nullptr); }
    ~KLock() = default;
    KLock(const KLock &) = delete;
    KLock &operator=(const KLock &) = delete;
    void lock() { mutex_enter(&m_); }
    void unlock() { mutex_exit(&m_); }
    bool try_lock() { return mutex_tryenter(&m_) != 0; }
    bool held() const { return mutex_owned(&m_) != 0; }

private:
    kmutex_t m_{};
};

}  // namespace kr
