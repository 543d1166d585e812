// Kernel memory with accounting and fault injection, and kernel mutexes.
//
// Every kmem block carries a 16-byte header with its size and a live/dead
// tag, so that kmem_free can verify the size it is given and catch a double
// free.  Fault injection costs one inline load while disarmed.
//
// Cost.  The packet path allocates and frees small records (queue elements,
// list nodes, fragment entries) for every packet, so the common sizes skip
// the heap: blocks of up to kMaxCached bytes (header included) are rounded
// up to a multiple of kGrain and a freed block goes on its size class's
// free list of the freeing thread, from which the next allocation of that
// class on that thread takes it.  A block freed on another thread than the
// one that allocated it joins the freeing thread's list.  A cached block
// keeps its dead tag, so freeing it again still panics.  The accounting is
// exact: a block counts as allocated from kmem_zalloc to kmem_free whether
// its memory comes from a list or the heap.  The counters live in
// per-thread slots (no shared read-modify-write per allocation) that
// kmem_stats sums; they are statistics, read when the system is quiet.
// The lists are off under AddressSanitizer, which must see every
// allocation and free.  After a burst the lists hold blocks scattered
// among the heap's live ones, which keeps whole pages from going back to
// the system: kmem_reap asks every thread to give its lists back to the
// heap, which each does at its next cached allocation or free (one relaxed
// load of a generation per call while nobody asks).
//
// Kernel mutexes are a futex word: uncontended entry and exit are one
// compare-and-swap and one exchange, without a system call; a thread that
// finds the mutex held sleeps on the word.
#include <linux/futex.h>
#include <sys/cmn_err.h>
#include <sys/debug.h>
#include <sys/kmem.h>
#include <sys/ksynch.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "kr_impl.h"
#include "platform/kmem_stats.h"

#if defined(__SANITIZE_ADDRESS__)
#define KR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KR_ASAN 1
#endif
#endif
#if defined(KR_MUTEX_TSAN)  // sys/ksynch.h
#include <sanitizer/tsan_interface.h>
#endif

namespace kr {

thread_local constinit CountSlot *t_count_slot = nullptr;

namespace {

// Live per-thread counters, and the totals of exited threads.
struct SlotRegistry {
    std::mutex mu;
    std::vector<CountSlot *> live;
    int64_t retired[5] = {};  // mblks, dblks, kbytes, kblocks, kallocs
};
SlotRegistry &slot_registry() {
    static SlotRegistry *r = new SlotRegistry;  // lives through exit
    return *r;
}

struct SlotOwner {
    CountSlot slot;
    SlotOwner() {
        t_count_slot = &slot;
        SlotRegistry &r = slot_registry();
        std::lock_guard<std::mutex> g(r.mu);
        r.live.push_back(&slot);
    }
    ~SlotOwner() {
        SlotRegistry &r = slot_registry();
        std::lock_guard<std::mutex> g(r.mu);
        r.retired[0] += slot.mblks.load(std::memory_order_relaxed);
        r.retired[1] += slot.dblks.load(std::memory_order_relaxed);
        r.retired[2] += slot.kbytes.load(std::memory_order_relaxed);
        r.retired[3] += slot.kblocks.load(std::memory_order_relaxed);
        r.retired[4] += slot.kallocs.load(std::memory_order_relaxed);
        std::erase(r.live, &slot);
        t_count_slot = nullptr;
    }
};

constexpr uint64_t kLiveTag = 0x6b6d656d4c495645ULL;  // "kmemLIVE"
constexpr uint64_t kDeadTag = 0x6b6d656d44454144ULL;  // "kmemDEAD"

struct alignas(16) KmemHeader {
    union {
        size_t size;            // live: bytes the caller asked for
        KmemHeader *next_free;  // dead and cached: the next block of its list
    };
    uint64_t tag;  // kLiveTag while allocated
};
static_assert(sizeof(KmemHeader) == 16);

// ------------------------------------------------------ free lists

#if defined(KR_ASAN)
constexpr bool kUseCache = false;
#else
constexpr bool kUseCache = true;
#endif
constexpr size_t kGrain = 16;                      // size class step, bytes
constexpr size_t kMaxCached = 512;                 // largest cached block, header included
constexpr int kSizeClasses = kMaxCached / kGrain;  // class c: (c + 1) * kGrain bytes
constexpr size_t kCacheBytes = 256 * 1024;         // kept per class and thread, at most
constexpr uint32_t kNoClass = ~0U;

constexpr size_t class_bytes(uint32_t c) {
    return (static_cast<size_t>(c) + 1) * kGrain;
}
// Blocks kept per class and thread.
constexpr std::array<uint32_t, kSizeClasses> kDepth = [] {
    std::array<uint32_t, kSizeClasses> d{};
    for (uint32_t c = 0; c < kSizeClasses; ++c) {
        d[c] = static_cast<uint32_t>(kCacheBytes / class_bytes(c));
    }
    return d;
}();

// The size class of a block of size payload bytes, or kNoClass: not cached.
uint32_t class_of(size_t size) {
    if (!kUseCache || size > kMaxCached - sizeof(KmemHeader)) {
        return kNoClass;
    }
    return static_cast<uint32_t>((size + sizeof(KmemHeader) - 1) / kGrain);
}

struct KmemCache {
    KmemHeader *head[kSizeClasses] = {};
    uint32_t n[kSizeClasses] = {};
    uint32_t gen = 0;  // g_reap_gen when the lists were last given back
};
thread_local constinit KmemCache *t_kcache = nullptr;
constinit std::atomic<uint32_t> g_reap_gen{0};

// Gives the lists back to the heap.
void drain(KmemCache &kc) {
    for (int c = 0; c < kSizeClasses; ++c) {
        while (kc.head[c] != nullptr) {
            KmemHeader *h = kc.head[c];
            kc.head[c] = h->next_free;
            std::free(h);
        }
        kc.n[c] = 0;
    }
}

// The lists of the calling thread, given back first if kmem_reap asked.
KR_HOT inline void reap_if_asked(KmemCache *kc) {
    const uint32_t g = g_reap_gen.load(std::memory_order_relaxed);
    if (__builtin_expect(kc->gen != g, 0)) {
        drain(*kc);
        kc->gen = g;
    }
}

struct KmemCacheOwner {
    KmemCache cache;
    KmemCacheOwner() { t_kcache = &cache; }
    ~KmemCacheOwner() {
        t_kcache = nullptr;
        for (KmemHeader *&head : cache.head) {
            while (head != nullptr) {
                KmemHeader *h = head;
                head = h->next_free;
                std::free(h);
            }
        }
    }
};

// The calling thread's lists; null during and after thread exit (blocks
// then come from and go to the heap).
KR_HOT KmemCache *kcache() {
    if (t_kcache == nullptr) {
        static thread_local KmemCacheOwner owner;
    }
    return t_kcache;
}

// ------------------------------------------------------ fault injection

// g_fault_armed (kr_impl.h) is the fast-path test; the rest is guarded
// by g_fault_mu.
std::mutex g_fault_mu;
uint64_t g_nth = 0;        // countdown to the failing allocation, 0 = off
unsigned g_nth_kinds = 0;  // kinds the countdown counts
unsigned g_all_kinds = 0;  // kinds that always fail

thread_local int t_exempt = 0;

void rearm_locked() {
    g_fault_armed.store(g_nth != 0 || g_all_kinds != 0, std::memory_order_release);
}

KR_HOT void *kmem_alloc_common(size_t size, int flags, bool zero) {
    (void)flags;  // KM_SLEEP never fails here: the heap does not run dry
    if (size > (size_t{1} << 40)) {
        return nullptr;  // a corrupt length, not a real request
    }
    if (inject_fault(FAULT_KMEM)) {
        return nullptr;
    }
    KmemHeader *h;
    const uint32_t c = class_of(size);
    if (c != kNoClass) {
        KmemCache *kc = kcache();
        if (kc != nullptr) {
            reap_if_asked(kc);
        }
        if (kc != nullptr && kc->head[c] != nullptr) {
            h = kc->head[c];
            kc->head[c] = h->next_free;
            kc->n[c]--;
        } else {
            h = static_cast<KmemHeader *>(std::malloc(class_bytes(c)));
            if (h == nullptr) {
                return nullptr;
            }
        }
        if (zero) {
            // The requested bytes only.  The library's memset uses vector
            // stores for these sizes; a word loop here compiles to a string
            // store, whose start-up cost is most of the allocation's.
            std::memset(h + 1, 0, size);
        }
    } else {
        void *raw = zero ? std::calloc(1, sizeof(KmemHeader) + size) : std::malloc(sizeof(KmemHeader) + size);
        if (raw == nullptr) {
            return nullptr;
        }
        h = static_cast<KmemHeader *>(raw);
    }
    h->size = size;
    h->tag = kLiveTag;
    count_kmem(static_cast<int64_t>(size), 1);
    return h + 1;
}

// ------------------------------------------------------------ mutexes

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void futex_wait(std::atomic<uint32_t> *w, uint32_t val) {
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t *>(w), FUTEX_WAIT_PRIVATE, val, nullptr, nullptr, 0);
}
void futex_wake_one(std::atomic<uint32_t> *w) {
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t *>(w), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

#if defined(KR_MUTEX_TSAN)
void tsan_create(void *a) {
    __tsan_mutex_create(a, 0);
}
void tsan_destroy(void *a) {
    __tsan_mutex_destroy(a, 0);
}
constexpr unsigned kTsanTry = __tsan_mutex_try_lock;
constexpr unsigned kTsanTryFailed = __tsan_mutex_try_lock_failed;
#else
void tsan_create(void *) {}
void tsan_destroy(void *) {}
constexpr unsigned kTsanTry = 0;
constexpr unsigned kTsanTryFailed = 0;
#endif

}  // namespace

thread_local constinit char t_self_id = 0;

#if defined(KR_MUTEX_TSAN)
void tsan_pre_lock(void *m, unsigned flags) {
    __tsan_mutex_pre_lock(m, flags);
}
void tsan_post_lock(void *m, unsigned flags) {
    __tsan_mutex_post_lock(m, flags, 0);
}
void tsan_pre_unlock(void *m) {
    __tsan_mutex_pre_unlock(m, 0);
}
void tsan_post_unlock(void *m) {
    __tsan_mutex_post_unlock(m, 0);
}
#endif

// Contended entry: marks the word as having a sleeper and sleeps until an
// exchange finds it free.  Whoever gets it this way leaves the mark, so its
// exit wakes the next sleeper, if any.
void km_lock_slow(KMutex *m) {
    uint32_t c = m->state.exchange(2, std::memory_order_acquire);
    while (c != 0) {
        futex_wait(&m->state, 2);
        c = m->state.exchange(2, std::memory_order_acquire);
    }
}

void km_wake_one(KMutex *m) {
    futex_wake_one(&m->state);
}

void km_enter_held(const KMutex *m) {
    cmn_err(CE_PANIC, "mutex_enter: recursive entry of %s", m->name ? m->name : "(unnamed)");
    std::abort();  // a panic does not return
}

void km_exit_unheld(const KMutex *m) {
    cmn_err(CE_PANIC, "mutex_exit: %s not held by this thread", m->name ? m->name : "(unnamed)");
    std::abort();
}

CountSlot *count_slot_slow() noexcept {
    static thread_local bool exited = false;  // the slot is gone (thread exit)
    if (exited) {
        return nullptr;
    }
    static thread_local SlotOwner owner;
    if (t_count_slot == nullptr) {
        exited = true;  // owner's destructor ran
    }
    return t_count_slot;
}

void count_retired(int64_t mblks, int64_t dblks, int64_t kbytes, int64_t kblocks, int64_t kallocs) noexcept {
    SlotRegistry &r = slot_registry();
    std::lock_guard<std::mutex> g(r.mu);
    r.retired[0] += mblks;
    r.retired[1] += dblks;
    r.retired[2] += kbytes;
    r.retired[3] += kblocks;
    r.retired[4] += kallocs;
}

FaultExempt::FaultExempt() noexcept {
    ++t_exempt;
}
FaultExempt::~FaultExempt() {
    --t_exempt;
}

std::atomic<bool> g_fault_armed{false};

bool inject_fault_armed(unsigned kind) noexcept {
    if (t_exempt != 0) {
        return false;
    }
    std::lock_guard<std::mutex> g(g_fault_mu);
    if ((g_all_kinds & kind) != 0) {
        return true;
    }
    if (g_nth != 0 && (g_nth_kinds & kind) != 0) {
        if (--g_nth == 0) {
            rearm_locked();
            return true;
        }
    }
    return false;
}

KmemStats kmem_stats() noexcept {
    auto nonneg = [](int64_t v) { return v < 0 ? size_t{0} : static_cast<size_t>(v); };
    int64_t sum[5];
    {
        SlotRegistry &r = slot_registry();
        std::lock_guard<std::mutex> g(r.mu);
        std::copy(std::begin(r.retired), std::end(r.retired), sum);
        for (const CountSlot *slot : r.live) {
            sum[0] += slot->mblks.load(std::memory_order_relaxed);
            sum[1] += slot->dblks.load(std::memory_order_relaxed);
            sum[2] += slot->kbytes.load(std::memory_order_relaxed);
            sum[3] += slot->kblocks.load(std::memory_order_relaxed);
            sum[4] += slot->kallocs.load(std::memory_order_relaxed);
        }
    }
    return KmemStats{
        nonneg(sum[2]), nonneg(sum[3]), nonneg(sum[0]), nonneg(sum[1]), static_cast<uint64_t>(sum[4]),
    };
}

void kmem_reap() noexcept {
    g_reap_gen.fetch_add(1, std::memory_order_relaxed);
    kmem_reap_here();
}

void kmem_reap_here() noexcept {
    if (KmemCache *kc = t_kcache; kc != nullptr) {
        reap_if_asked(kc);
    }
}

void fail_nth_alloc(uint64_t n, unsigned kinds) noexcept {
    std::lock_guard<std::mutex> g(g_fault_mu);
    g_nth = n;
    g_nth_kinds = kinds;
    rearm_locked();
}

void fail_all_allocs(unsigned kinds) noexcept {
    std::lock_guard<std::mutex> g(g_fault_mu);
    g_all_kinds = kinds;
    rearm_locked();
}

void clear_alloc_faults() noexcept {
    std::lock_guard<std::mutex> g(g_fault_mu);
    g_nth = 0;
    g_nth_kinds = 0;
    g_all_kinds = 0;
    rearm_locked();
}

}  // namespace kr

KR_HOT void *kmem_zalloc(size_t size, int flags) {
    return kr::kmem_alloc_common(size, flags, true);
}

KR_HOT void *kmem_alloc(size_t size, int flags) {
    return kr::kmem_alloc_common(size, flags, false);
}

KR_HOT void kmem_free(void *buf, size_t size) {
    VERIFY(buf != nullptr);
    auto *h = static_cast<kr::KmemHeader *>(buf) - 1;
    if (h->tag != kr::kLiveTag) {
        cmn_err(CE_PANIC, "kmem_free(%p, %zu): not an allocated block (double free?)", buf, size);
    }
    if (h->size != size) {
        cmn_err(CE_PANIC, "kmem_free(%p, %zu): block was allocated with size %zu", buf, size, h->size);
    }
    h->tag = kr::kDeadTag;
    kr::count_kmem(-static_cast<int64_t>(size), -1);
    const uint32_t c = kr::class_of(size);
    if (c != kr::kNoClass) {
        kr::KmemCache *kc = kr::kcache();
        if (kc != nullptr) {
            kr::reap_if_asked(kc);
        }
        if (kc != nullptr && kc->n[c] < kr::kDepth[c]) {
            h->next_free = kc->head[c];
            kc->head[c] = h;
            kc->n[c]++;
            return;
        }
    }
    std::free(h);
}

// ------------------------------------------------------------------ mutexes

void mutex_init(kmutex_t *mp, const char *name, kmutex_type_t type, void *arg) {
    (void)type;
    (void)arg;
    auto *m = new (mp->km_opaque) kr::KMutex;
    m->name = name;
    kr::tsan_create(m);
}

void mutex_destroy(kmutex_t *mp) {
    kr::KMutex *m = kr::km(mp);
    VERIFY(m->owner.load(std::memory_order_relaxed) == nullptr);
    kr::tsan_destroy(m);
    m->~KMutex();
    std::memset(mp->km_opaque, 0, sizeof mp->km_opaque);
}

int mutex_tryenter(kmutex_t *mp) {
    kr::KMutex *m = kr::km(mp);
    if (m->owner.load(std::memory_order_relaxed) == kr::self_thread()) {
        return 0;
    }
    kr::tsan_pre_lock(m, kr::kTsanTry);
    bool taken;
    if (kr::sole_begin()) {
        taken = m->state.load(std::memory_order_relaxed) == 0;
        if (taken) {
            m->state.store(1, std::memory_order_relaxed);
        }
        kr::sole_end();
    } else {
        uint32_t c = 0;
        taken = m->state.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    if (!taken) {
        kr::tsan_post_lock(m, kr::kTsanTry | kr::kTsanTryFailed);
        return 0;
    }
    kr::tsan_post_lock(m, kr::kTsanTry);
    m->owner.store(kr::self_thread(), std::memory_order_relaxed);
    return 1;
}

int mutex_owned(const kmutex_t *mp) {
    return kr::km(mp)->owner.load(std::memory_order_relaxed) == kr::self_thread() ? 1 : 0;
}
