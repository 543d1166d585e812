// Kernel mutexes.  Non-recursive.  A kmutex_t lives inside zeroed kernel
// records, so it is plain storage until mutex_init() constructs it.
//
// Entry and exit are taken several times by every packet, so their
// uncontended paths are inline: one compare-and-swap to enter, one
// exchange to leave.  Waiting, waking and the diagnostics are out of line.
// Under ThreadSanitizer both stay out of line, where the sanitizer is told
// of every acquisition.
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

void km_lock_slow(KMutex *m);                       // contended entry: sleeps until it holds m
void km_wake_one(KMutex *m);                        // exit that found a possible sleeper
[[noreturn]] void km_enter_held(const KMutex *m);   // panics: recursive entry
[[noreturn]] void km_exit_unheld(const KMutex *m);  // panics: exit by a thread that does not hold m

}  // namespace kr

#if defined(__SANITIZE_THREAD__)
#define KR_MUTEX_OUT_OF_LINE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KR_MUTEX_OUT_OF_LINE 1
#endif
#endif

#if defined(KR_MUTEX_OUT_OF_LINE)
void mutex_enter(kmutex_t *mp);
void mutex_exit(kmutex_t *mp);
#else
inline void mutex_enter(kmutex_t *mp) {
    kr::KMutex *m = kr::km(mp);
    const void *self = kr::self_thread();
    if (__builtin_expect(m->owner.load(std::memory_order_relaxed) == self, 0)) {
        kr::km_enter_held(m);
    }
    uint32_t c = 0;
    if (__builtin_expect(
            !m->state.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed),
            0)) {
        kr::km_lock_slow(m);
    }
    m->owner.store(self, std::memory_order_relaxed);
}

inline void mutex_exit(kmutex_t *mp) {
    kr::KMutex *m = kr::km(mp);
    if (__builtin_expect(m->owner.load(std::memory_order_relaxed) != kr::self_thread(), 0)) {
        kr::km_exit_unheld(m);
    }
    m->owner.store(nullptr, std::memory_order_relaxed);
    // A sleeper is woken only when one may exist; a futex wake on a word
    // whose mutex went away meanwhile is harmless.
    if (__builtin_expect(m->state.exchange(0, std::memory_order_release) == 2, 0)) {
        kr::km_wake_one(m);
    }
}
#endif
