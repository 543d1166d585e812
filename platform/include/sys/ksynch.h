// Kernel mutexes.  Non-recursive.  A kmutex_t lives inside zeroed kernel
// records, so it is plain storage until mutex_init() constructs it.
//
// Entry and exit are taken several times by every packet, so their
// uncontended paths are inline: one compare-and-swap to enter, one
// exchange to leave.  Waiting, waking and the diagnostics are out of line,
// and so, under ThreadSanitizer, are the calls that tell it of every
// acquisition and release (empty otherwise).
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
    uint32_t c = 0;
    if (__builtin_expect(
            !m->state.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed),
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
    if (__builtin_expect(m->state.exchange(0, std::memory_order_release) == 2, 0)) {
        kr::km_wake_one(m);
    }
    kr::tsan_post_unlock(m);
}
