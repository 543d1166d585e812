// Message and data blocks.
//
// allocb makes one allocation, a MsgStore: a storage reference count,
// the data block, the message block and the data buffer.  The store is freed
// when both its data block (last db_ref gone) and its embedded message block
// (freeb of it) are released, so a duplicate (dupb) may outlive the block it
// was made from, and pullupmsg may move a message block onto a new data
// block while the block itself stays in its old store.  Blocks made by dupb
// are separate allocations of just a message block.
//
// db_ref is updated with atomic operations so that blocks sharing a data
// block may be freed on different threads.  A reference count of 1 seen by
// the owner of that only reference cannot change under it, which gives the
// common allocb/freeb pair a path without read-modify-write operations on
// the data block.
#include <sys/debug.h>
#include <sys/stream.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kr_impl.h"
#include "platform/kmem_stats.h"

namespace kr {
namespace {

constexpr ushort_t kEmbedded = 0x8000;  // b_flag: the block lives in a MsgStore

struct alignas(16) MsgStore {
    std::atomic<uint32_t> refs;  // 1 for a live data block + 1 for a live embedded block
    uint32_t cls;                // size class of the allocation, kNoClass: plain heap
    dblk_t d;
    mblk_t m;
};
static_assert(sizeof(MsgStore) % 16 == 0);

MsgStore *store_of_dblk(dblk_t *d) {
    return reinterpret_cast<MsgStore *>(reinterpret_cast<char *>(d) - offsetof(MsgStore, d));
}
MsgStore *store_of_mblk(mblk_t *m) {
    return reinterpret_cast<MsgStore *>(reinterpret_cast<char *>(m) - offsetof(MsgStore, m));
}

// Per-thread caches of freed stores by size class (whole allocation
// sizes), so that the common packet sizes skip the heap.  A store freed on
// another thread than the one that allocated it joins the freeing thread's
// cache.  Each class keeps up to kCacheBytes of stores (at least
// kMinDepth), enough for a burst of a few hundred packets to be freed at
// once and allocated again without the heap.  A cached store is linked
// through its own first bytes.  Off under AddressSanitizer, which must see
// every free.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUseCache = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUseCache = false;
#else
constexpr bool kUseCache = true;
#endif
#else
constexpr bool kUseCache = true;
#endif
constexpr size_t kClassBytes[] = {256, 512, 1024, 2048, 4096};
constexpr int kClasses = sizeof kClassBytes / sizeof kClassBytes[0];
constexpr uint32_t kNoClass = 0xff;
constexpr size_t kCacheBytes = 512 * 1024;  // per class and thread
constexpr uint32_t kMinDepth = 64;          // stores kept per class and thread, at least
constexpr uint32_t depth_of(int c) {
    return kCacheBytes / kClassBytes[c] > kMinDepth ? static_cast<uint32_t>(kCacheBytes / kClassBytes[c])
                                                    : kMinDepth;
}
constexpr uint32_t kDepth[kClasses] = {depth_of(0), depth_of(1), depth_of(2), depth_of(3), depth_of(4)};

struct FreeStore {
    FreeStore *next;
};
static_assert(sizeof(FreeStore) <= kClassBytes[0]);

struct StoreCache {
    FreeStore *head[kClasses] = {};
    uint32_t n[kClasses] = {};
};
thread_local constinit StoreCache *t_cache = nullptr;

struct CacheOwner {
    StoreCache cache;
    CacheOwner() { t_cache = &cache; }
    ~CacheOwner() {
        t_cache = nullptr;
        for (FreeStore *&head : cache.head) {
            while (head != nullptr) {
                FreeStore *f = head;
                head = f->next;
                std::free(f);
            }
        }
    }
};

KR_HOT StoreCache *cache() {
    if (t_cache == nullptr) {
        static thread_local CacheOwner owner;
    }
    return t_cache;
}

uint32_t class_of(size_t total) {
    if (!kUseCache) {
        return kNoClass;
    }
    for (int c = 0; c < kClasses; ++c) {
        if (total <= kClassBytes[c]) {
            return static_cast<uint32_t>(c);
        }
    }
    return kNoClass;
}

KR_HOT void free_store(MsgStore *s) {
    uint32_t c = s->cls;
    if (c != kNoClass) {
        StoreCache *sc = cache();
        if (sc != nullptr && sc->n[c] < kDepth[c]) {
            auto *f = new (static_cast<void *>(s)) FreeStore{sc->head[c]};
            sc->head[c] = f;
            sc->n[c]++;
            return;
        }
    }
    std::free(s);
}

KR_HOT void release_store(MsgStore *s) {
    if (s->refs.load(std::memory_order_acquire) == 1 ||
        s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        free_store(s);
    }
}

// Allocates a store; with_mblk: its embedded block is initialised and live.
KR_HOT MsgStore *new_store(size_t size, bool with_mblk) {
    if (size > UINT32_MAX) {
        return nullptr;
    }
    size_t total = sizeof(MsgStore) + size;
    uint32_t cls = class_of(total);
    void *raw = nullptr;
    if (cls != kNoClass) {
        StoreCache *sc = cache();
        if (sc != nullptr && sc->head[cls] != nullptr) {
            FreeStore *f = sc->head[cls];
            sc->head[cls] = f->next;
            sc->n[cls]--;
            raw = f;
        } else {
            raw = std::malloc(kClassBytes[cls]);
        }
    } else {
        raw = std::malloc(total);
    }
    if (raw == nullptr) {
        return nullptr;
    }
    auto *s = static_cast<MsgStore *>(raw);
    new (&s->refs) std::atomic<uint32_t>(with_mblk ? 2 : 1);
    s->cls = cls;
    uchar_t *base = reinterpret_cast<uchar_t *>(s + 1);
    s->d.db_base = base;
    s->d.db_lim = base + size;
    s->d.db_ref = 1;
    s->d.db_type = M_DATA;
    s->d.db_flags = 0;
    if (with_mblk) {
        mblk_t *m = &s->m;
        m->b_next = m->b_prev = m->b_cont = nullptr;
        m->b_rptr = m->b_wptr = base;
        m->b_datap = &s->d;
        m->b_band = 0;
        m->b_flag = kEmbedded;
    }
    count_msg(with_mblk ? 1 : 0, 1);
    return s;
}

// Drops one reference to d; frees it with its last one.
KR_HOT void drop_dblk(dblk_t *d) {
    std::atomic_ref<uint32_t> ref(d->db_ref);
    if (ref.load(std::memory_order_acquire) == 1 || ref.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        count_msg(0, -1);
        release_store(store_of_dblk(d));
    }
}

KR_HOT mblk_t *alloc_block(size_t size) {
    if (inject_fault(FAULT_ALLOCB)) {
        return nullptr;
    }
    MsgStore *s = new_store(size, true);
    return s ? &s->m : nullptr;
}

}  // namespace
}  // namespace kr

using kr::MsgStore;

KR_HOT mblk_t *allocb(size_t size, uint_t pri) {
    (void)pri;
    return kr::alloc_block(size);
}

KR_HOT void freeb(mblk_t *bp) {
    VERIFY(bp != nullptr);
    dblk_t *d = bp->b_datap;
    if ((bp->b_flag & kr::kEmbedded) != 0) {
        MsgStore *own = kr::store_of_mblk(bp);
        if (d == &own->d && std::atomic_ref<uint32_t>(d->db_ref).load(std::memory_order_acquire) == 1) {
            // Sole reference to our own data block: the store's two
            // references are both ours.
            if (own->refs.load(std::memory_order_acquire) == 2) {
                kr::count_msg(-1, -1);
                kr::free_store(own);
                return;
            }
        }
        kr::count_msg(-1, 0);
        kr::drop_dblk(d);
        kr::release_store(own);
    } else {
        kr::count_msg(-1, 0);
        kr::drop_dblk(d);
        std::free(bp);
    }
}

KR_HOT void freemsg(mblk_t *mp) {
    while (mp != nullptr) {
        mblk_t *next = mp->b_cont;
        freeb(mp);
        mp = next;
    }
}

mblk_t *dupb(mblk_t *bp) {
    if (kr::inject_fault(kr::FAULT_ALLOCB)) {
        return nullptr;
    }
    auto *nb = static_cast<mblk_t *>(std::malloc(sizeof(mblk_t)));
    if (nb == nullptr) {
        return nullptr;
    }
    std::atomic_ref<uint32_t>(bp->b_datap->db_ref).fetch_add(1, std::memory_order_relaxed);
    nb->b_next = nb->b_prev = nb->b_cont = nullptr;
    nb->b_rptr = bp->b_rptr;
    nb->b_wptr = bp->b_wptr;
    nb->b_datap = bp->b_datap;
    nb->b_band = bp->b_band;
    nb->b_flag = static_cast<ushort_t>(bp->b_flag & ~kr::kEmbedded);
    kr::count_msg(1, 0);
    return nb;
}

mblk_t *dupmsg(mblk_t *mp) {
    if (kr::inject_fault(kr::FAULT_COPYMSG)) {
        return nullptr;
    }
    mblk_t *head = nullptr;
    mblk_t **tail = &head;
    for (; mp != nullptr; mp = mp->b_cont) {
        mblk_t *nb = dupb(mp);
        if (nb == nullptr) {
            freemsg(head);
            return nullptr;
        }
        *tail = nb;
        tail = &nb->b_cont;
    }
    return head;
}

mblk_t *copyb(mblk_t *bp) {
    size_t size = MBLKSIZE(bp);
    mblk_t *nb = kr::alloc_block(size);
    if (nb == nullptr) {
        return nullptr;
    }
    size_t head = MBLKHEAD(bp);
    size_t len = MBLKL(bp);
    nb->b_rptr = nb->b_datap->db_base + head;
    if (len != 0) {
        std::memcpy(nb->b_rptr, bp->b_rptr, len);
    }
    nb->b_wptr = nb->b_rptr + len;
    nb->b_datap->db_type = bp->b_datap->db_type;
    nb->b_band = bp->b_band;
    nb->b_flag = static_cast<ushort_t>(bp->b_flag | kr::kEmbedded);
    return nb;
}

mblk_t *copymsg(mblk_t *mp) {
    if (kr::inject_fault(kr::FAULT_COPYMSG)) {
        return nullptr;
    }
    mblk_t *head = nullptr;
    mblk_t **tail = &head;
    for (; mp != nullptr; mp = mp->b_cont) {
        mblk_t *nb = copyb(mp);
        if (nb == nullptr) {
            freemsg(head);
            return nullptr;
        }
        *tail = nb;
        tail = &nb->b_cont;
    }
    return head;
}

void linkb(mblk_t *mp, mblk_t *bp) {
    while (mp->b_cont != nullptr) {
        mp = mp->b_cont;
    }
    mp->b_cont = bp;
}

mblk_t *unlinkb(mblk_t *mp) {
    mblk_t *rest = mp->b_cont;
    mp->b_cont = nullptr;
    return rest;
}

mblk_t *rmvb(mblk_t *mp, mblk_t *bp) {
    mblk_t **pp = &mp;
    while (*pp != nullptr && *pp != bp) {
        pp = &(*pp)->b_cont;
    }
    if (*pp == nullptr) {
        return reinterpret_cast<mblk_t *>(-1);
    }
    *pp = bp->b_cont;
    bp->b_cont = nullptr;
    return mp;
}

size_t msgdsize(const mblk_t *mp) {
    size_t n = 0;
    for (; mp != nullptr; mp = mp->b_cont) {
        if (mp->b_datap->db_type == M_DATA) {
            n += MBLKL(mp);
        }
    }
    return n;
}

size_t msgsize(const mblk_t *mp) {
    size_t n = 0;
    for (; mp != nullptr; mp = mp->b_cont) {
        n += MBLKL(mp);
    }
    return n;
}

int pullupmsg(mblk_t *mp, ssize_t len) {
    if (len == -1 && mp->b_cont == nullptr) {
        return 1;  // one block: already whole (the packet path's common case)
    }
    size_t total = msgsize(mp);
    size_t want;
    if (len < 0) {
        if (len != -1) {
            return 0;
        }
        want = total;
    } else {
        want = static_cast<size_t>(len);
        if (want > total) {
            return 0;
        }
        if (MBLKL(mp) >= want) {
            return 1;
        }
    }
    size_t first = MBLKL(mp);
    dblk_t *d = mp->b_datap;
    bool aligned = (reinterpret_cast<uintptr_t>(mp->b_rptr) & 7) == 0;
    bool in_place = aligned && std::atomic_ref<uint32_t>(d->db_ref).load(std::memory_order_acquire) == 1 &&
                    MBLKTAIL(mp) >= want - first;
    if (!in_place) {
        if (kr::inject_fault(kr::FAULT_ALLOCB)) {
            return 0;
        }
        MsgStore *s = kr::new_store(want, false);
        if (s == nullptr) {
            return 0;
        }
        s->d.db_type = d->db_type;
        if (first != 0) {
            std::memcpy(s->d.db_base, mp->b_rptr, first);
        }
        mp->b_datap = &s->d;
        mp->b_rptr = s->d.db_base;
        mp->b_wptr = s->d.db_base + first;
        kr::drop_dblk(d);
    }
    // Move the remaining bytes from the continuation blocks; blocks emptied
    // on the way are freed.
    size_t need = want - first;
    mblk_t *bp = mp->b_cont;
    while (bp != nullptr && (need != 0 || (len == -1))) {
        size_t n = MBLKL(bp);
        if (n > need) {
            std::memcpy(mp->b_wptr, bp->b_rptr, need);
            mp->b_wptr += need;
            bp->b_rptr += need;
            need = 0;
            break;
        }
        if (n != 0) {
            std::memcpy(mp->b_wptr, bp->b_rptr, n);
            mp->b_wptr += n;
            need -= n;
        }
        mblk_t *next = bp->b_cont;
        freeb(bp);
        bp = next;
    }
    mp->b_cont = bp;
    return 1;
}

int adjmsg(mblk_t *mp, ssize_t len) {
    size_t n = len < 0 ? static_cast<size_t>(-len) : static_cast<size_t>(len);
    if (msgsize(mp) < n) {
        return 0;
    }
    if (len >= 0) {
        for (mblk_t *bp = mp; bp != nullptr && n != 0; bp = bp->b_cont) {
            size_t take = MBLKL(bp) < n ? MBLKL(bp) : n;
            bp->b_rptr += take;
            n -= take;
        }
    } else {
        size_t keep = msgsize(mp) - n;
        for (mblk_t *bp = mp; bp != nullptr; bp = bp->b_cont) {
            size_t l = MBLKL(bp);
            if (l <= keep) {
                keep -= l;
            } else {
                bp->b_wptr = bp->b_rptr + keep;
                keep = 0;
            }
        }
    }
    return 1;
}
