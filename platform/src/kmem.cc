// Kernel memory with accounting and fault injection, and kernel mutexes.
//
// Every kmem block carries a 16-byte header with its size and a live/dead
// tag, so that kmem_free can verify the size it is given and catch a double
// free.  Counters are relaxed atomics: they are statistics, read when the
// system is quiet.  Fault injection costs one relaxed load while disarmed.
#include <sys/cmn_err.h>
#include <sys/debug.h>
#include <sys/kmem.h>
#include <sys/ksynch.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "kr_impl.h"
#include "platform/kmem_stats.h"

namespace kr {

thread_local constinit MsgCountSlot *t_msg_slot = nullptr;

namespace {

// Live per-thread message counters, and the totals of exited threads.
struct SlotRegistry {
    std::mutex mu;
    std::vector<MsgCountSlot *> live;
    int64_t retired_mblks = 0;
    int64_t retired_dblks = 0;
};
SlotRegistry &slot_registry() {
    static SlotRegistry *r = new SlotRegistry;  // lives through exit
    return *r;
}

struct SlotOwner {
    MsgCountSlot slot;
    SlotOwner() {
        t_msg_slot = &slot;
        SlotRegistry &r = slot_registry();
        std::lock_guard<std::mutex> g(r.mu);
        r.live.push_back(&slot);
    }
    ~SlotOwner() {
        SlotRegistry &r = slot_registry();
        std::lock_guard<std::mutex> g(r.mu);
        r.retired_mblks += slot.mblks.load(std::memory_order_relaxed);
        r.retired_dblks += slot.dblks.load(std::memory_order_relaxed);
        std::erase(r.live, &slot);
        t_msg_slot = nullptr;
    }
};

constexpr uint64_t kLiveTag = 0x6b6d656d4c495645ULL;  // "kmemLIVE"
constexpr uint64_t kDeadTag = 0x6b6d656d44454144ULL;  // "kmemDEAD"

struct alignas(16) KmemHeader {
    size_t size;   // bytes the caller asked for
    uint64_t tag;  // kLiveTag while allocated
};
static_assert(sizeof(KmemHeader) == 16);

std::atomic<int64_t> g_bytes{0};
std::atomic<int64_t> g_blocks{0};
std::atomic<uint64_t> g_allocs{0};

// Fault injection.  g_armed is the fast-path test; the rest is guarded by
// g_fault_mu.
std::atomic<bool> g_armed{false};
std::mutex g_fault_mu;
uint64_t g_nth = 0;        // countdown to the failing allocation, 0 = off
unsigned g_nth_kinds = 0;  // kinds the countdown counts
unsigned g_all_kinds = 0;  // kinds that always fail

thread_local int t_exempt = 0;

void rearm_locked() {
    g_armed.store(g_nth != 0 || g_all_kinds != 0, std::memory_order_release);
}

void *kmem_alloc_common(size_t size, int flags, bool zero) {
    (void)flags;  // KM_SLEEP never fails here: the heap does not run dry
    if (size > (size_t{1} << 40)) {
        return nullptr;  // a corrupt length, not a real request
    }
    if (inject_fault(FAULT_KMEM)) {
        return nullptr;
    }
    void *raw = zero ? std::calloc(1, sizeof(KmemHeader) + size) : std::malloc(sizeof(KmemHeader) + size);
    if (raw == nullptr) {
        return nullptr;
    }
    auto *h = static_cast<KmemHeader *>(raw);
    h->size = size;
    h->tag = kLiveTag;
    g_bytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
    g_blocks.fetch_add(1, std::memory_order_relaxed);
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return h + 1;
}

// Platform-private layout of kmutex_t's storage.
struct KMutex {
    std::mutex m;
    std::atomic<const void *> owner{nullptr};
    const char *name = nullptr;
};
static_assert(sizeof(KMutex) <= sizeof(kmutex_t::km_opaque));
static_assert(alignof(KMutex) <= 8);

KMutex *km(kmutex_t *mp) {
    return std::launder(reinterpret_cast<KMutex *>(mp->km_opaque));
}
const KMutex *km(const kmutex_t *mp) {
    return std::launder(reinterpret_cast<const KMutex *>(mp->km_opaque));
}

}  // namespace

const void *self_thread() noexcept {
    static thread_local char id;
    return &id;
}

void count_msg_slow(int64_t mblks, int64_t dblks) noexcept {
    static thread_local bool exited = false;  // the slot is gone (thread exit)
    if (!exited) {
        static thread_local SlotOwner owner;
        if (t_msg_slot == nullptr) {
            exited = true;  // owner's destructor ran
        } else {
            count_msg(mblks, dblks);
            return;
        }
    }
    SlotRegistry &r = slot_registry();
    std::lock_guard<std::mutex> g(r.mu);
    r.retired_mblks += mblks;
    r.retired_dblks += dblks;
}

FaultExempt::FaultExempt() noexcept {
    ++t_exempt;
}
FaultExempt::~FaultExempt() {
    --t_exempt;
}

bool inject_fault(unsigned kind) noexcept {
    if (!g_armed.load(std::memory_order_acquire) || t_exempt != 0) {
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
    int64_t mblks, dblks;
    {
        SlotRegistry &r = slot_registry();
        std::lock_guard<std::mutex> g(r.mu);
        mblks = r.retired_mblks;
        dblks = r.retired_dblks;
        for (const MsgCountSlot *slot : r.live) {
            mblks += slot->mblks.load(std::memory_order_relaxed);
            dblks += slot->dblks.load(std::memory_order_relaxed);
        }
    }
    return KmemStats{
        nonneg(g_bytes.load(std::memory_order_relaxed)),
        nonneg(g_blocks.load(std::memory_order_relaxed)),
        nonneg(mblks),
        nonneg(dblks),
        g_allocs.load(std::memory_order_relaxed),
    };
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

void *kmem_zalloc(size_t size, int flags) {
    return kr::kmem_alloc_common(size, flags, true);
}

void *kmem_alloc(size_t size, int flags) {
    return kr::kmem_alloc_common(size, flags, false);
}

void kmem_free(void *buf, size_t size) {
    VERIFY(buf != nullptr);
    auto *h = static_cast<kr::KmemHeader *>(buf) - 1;
    if (h->tag != kr::kLiveTag) {
        cmn_err(CE_PANIC, "kmem_free(%p, %zu): not an allocated block (double free?)", buf, size);
    }
    if (h->size != size) {
        cmn_err(CE_PANIC, "kmem_free(%p, %zu): block was allocated with size %zu", buf, size, h->size);
    }
    h->tag = kr::kDeadTag;
    kr::g_bytes.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
    kr::g_blocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(h);
}

// ------------------------------------------------------------------ mutexes

void mutex_init(kmutex_t *mp, const char *name, kmutex_type_t type, void *arg) {
    (void)type;
    (void)arg;
    auto *m = new (mp->km_opaque) kr::KMutex;
    m->name = name;
}

void mutex_destroy(kmutex_t *mp) {
    kr::KMutex *m = kr::km(mp);
    VERIFY(m->owner.load(std::memory_order_relaxed) == nullptr);
    m->~KMutex();
    std::memset(mp->km_opaque, 0, sizeof mp->km_opaque);
}

void mutex_enter(kmutex_t *mp) {
    kr::KMutex *m = kr::km(mp);
    const void *self = kr::self_thread();
    if (m->owner.load(std::memory_order_relaxed) == self) {
        cmn_err(CE_PANIC, "mutex_enter: recursive entry of %s", m->name ? m->name : "(unnamed)");
    }
    m->m.lock();
    m->owner.store(self, std::memory_order_relaxed);
}

void mutex_exit(kmutex_t *mp) {
    kr::KMutex *m = kr::km(mp);
    if (m->owner.load(std::memory_order_relaxed) != kr::self_thread()) {
        cmn_err(CE_PANIC, "mutex_exit: %s not held by this thread", m->name ? m->name : "(unnamed)");
    }
    m->owner.store(nullptr, std::memory_order_relaxed);
    m->m.unlock();
}

int mutex_tryenter(kmutex_t *mp) {
    kr::KMutex *m = kr::km(mp);
    if (m->owner.load(std::memory_order_relaxed) == kr::self_thread() || !m->m.try_lock()) {
        return 0;
    }
    m->owner.store(kr::self_thread(), std::memory_order_relaxed);
    return 1;
}

int mutex_owned(const kmutex_t *mp) {
    return kr::km(mp)->owner.load(std::memory_order_relaxed) == kr::self_thread() ? 1 : 0;
}
