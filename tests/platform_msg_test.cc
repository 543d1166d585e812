// Message blocks, kernel memory accounting and fault injection.
#include <gtest/gtest.h>
#include <sys/cmn_err.h>
#include <sys/kmem.h>
#include <sys/ksynch.h>
#include <sys/stream.h>
#include <sys/strlog.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/kmem_stats.h"
#include "platform/log.h"

namespace {

// The buffer is s.size() + room bytes, but b_wptr advances only by s.size(), so the extra room
// stays free behind the data. For example, make("ab", M_DATA, 30) gives a 32-byte buffer holding 2
// bytes with 30 left to append into. The caller owns the block.
mblk_t *make(const std::string &s, uchar_t type = M_DATA, size_t room = 0) {
    mblk_t *mp = allocb(s.size() + room, BPRI_HI);
    EXPECT_NE(mp, nullptr);
    mp->b_datap->db_type = type;
    std::memcpy(mp->b_wptr, s.data(), s.size());
    mp->b_wptr += s.size();
    return mp;
}

// Each part gets its own M_DATA block, and linkb appends at the tail, so the blocks keep the order
// of the list. The returned head owns the whole chain and one freemsg releases it; an empty list
// gives nullptr.
mblk_t *chain(std::initializer_list<std::string> parts) {
    mblk_t *head = nullptr;
    for (const auto &p : parts) {
        mblk_t *b = make(p);
        if (head == nullptr) {
            head = b;
        } else {
            linkb(head, b);
        }
    }
    return head;
}

// Walks b_cont and takes only what lies between b_rptr and b_wptr, so headroom and spare tail
// space never show up in a comparison. Blocks of every type are included, and a null message reads
// as an empty string.
std::string bytes(const mblk_t *mp) {
    std::string s;
    for (; mp != nullptr; mp = mp->b_cont) {
        s.append(reinterpret_cast<const char *>(mp->b_rptr), MBLKL(mp));
    }
    return s;
}

int blocks(const mblk_t *mp) {
    int n = 0;
    for (; mp != nullptr; mp = mp->b_cont) {
        ++n;
    }
    return n;
}

// Wraps each test in a leak check: SetUp takes a snapshot of the counters and TearDown expects
// them to be back at the same values, so a test must free all it allocates. The allocs counter is
// left out because it is a running total that frees do not lower.
class MsgTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Faults are process-wide state, so they are disarmed before the snapshot; one left armed
        // would fail an unrelated allocation in this test.
        kr::clear_alloc_faults();
        base_ = kr::kmem_stats();
    }
    void TearDown() override {
        kr::clear_alloc_faults();
        kr::KmemStats s = kr::kmem_stats();
        EXPECT_EQ(s.bytes, base_.bytes);
        EXPECT_EQ(s.blocks, base_.blocks);
        EXPECT_EQ(s.mblks, base_.mblks);
        EXPECT_EQ(s.dblks, base_.dblks);
    }
    kr::KmemStats base_{};
};

TEST_F(MsgTest, AllocbGivesAnEmptyDataBlock) {
    mblk_t *mp = allocb(100, BPRI_HI);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(DB_TYPE(mp), M_DATA);
    EXPECT_EQ(mp->b_rptr, mp->b_wptr);
    EXPECT_EQ(mp->b_rptr, DB_BASE(mp));
    EXPECT_EQ(MBLKSIZE(mp), 100u);
    EXPECT_EQ(DB_REF(mp), 1u);
    EXPECT_EQ(mp->b_cont, nullptr);
    EXPECT_EQ(kr::kmem_stats().mblks, base_.mblks + 1);
    EXPECT_EQ(kr::kmem_stats().dblks, base_.dblks + 1);
    freeb(mp);
    // A zero-length request still yields a real block that has to be freed; it is not reported as
    // a failure.
    mblk_t *zero = allocb(0, BPRI_LO);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(MBLKSIZE(zero), 0u);
    freemsg(zero);
}

TEST_F(MsgTest, DupbSharesDataUntilTheLastReferenceGoes) {
    mblk_t *mp = make("hello");
    mblk_t *dp = dupb(mp);
    ASSERT_NE(dp, nullptr);
    EXPECT_EQ(dp->b_datap, mp->b_datap);
    EXPECT_EQ(DB_REF(mp), 2u);
    // Two message headers now point at one data block, so mblks rises by 2 while dblks rises by 1.
    EXPECT_EQ(kr::kmem_stats().dblks, base_.dblks + 1);
    EXPECT_EQ(kr::kmem_stats().mblks, base_.mblks + 2);
    // The original goes first; the duplicate still reads the shared bytes.
    freeb(mp);
    EXPECT_EQ(DB_REF(dp), 1u);
    EXPECT_EQ(bytes(dp), "hello");
    freeb(dp);
}

TEST_F(MsgTest, DupmsgAndCopymsgOfChains) {
    mblk_t *mp = chain({"ab", "cde", "f"});
    // The type lives in the data block, so this changes the first block only. The copy must
    // therefore come out as M_PROTO followed by M_DATA.
    DB_TYPE(mp) = M_PROTO;
    mblk_t *dup = dupmsg(mp);
    mblk_t *cpy = copymsg(mp);
    ASSERT_NE(dup, nullptr);
    ASSERT_NE(cpy, nullptr);
    EXPECT_EQ(bytes(dup), "abcdef");
    EXPECT_EQ(bytes(cpy), "abcdef");
    EXPECT_EQ(blocks(cpy), 3);
    EXPECT_EQ(DB_TYPE(cpy), M_PROTO);
    EXPECT_EQ(DB_TYPE(cpy->b_cont), M_DATA);
    // The copy is private: writing it leaves the original alone; the
    // duplicate sees the original's bytes.
    cpy->b_cont->b_rptr[0] = 'X';
    mp->b_rptr[0] = 'Y';
    EXPECT_EQ(bytes(mp), "Ybcdef");
    EXPECT_EQ(bytes(dup), "Ybcdef");
    EXPECT_EQ(bytes(cpy), "abXdef");
    EXPECT_EQ(DB_REF(cpy), 1u);
    freemsg(mp);
    freemsg(dup);
    freemsg(cpy);
}

TEST_F(MsgTest, CopybKeepsHeadroomAndType) {
    mblk_t *mp = allocb(64, BPRI_HI);
    // Both pointers move before anything is written, which leaves 10 bytes of headroom, 3 of data
    // and 51 of tail space in the 64-byte buffer. copyb has to reproduce that layout, not just the
    // three bytes.
    mp->b_rptr += 10;
    mp->b_wptr = mp->b_rptr;
    std::memcpy(mp->b_wptr, "xyz", 3);
    mp->b_wptr += 3;
    DB_TYPE(mp) = M_CTL;
    mblk_t *cp = copyb(mp);
    ASSERT_NE(cp, nullptr);
    EXPECT_EQ(MBLKHEAD(cp), 10u);
    EXPECT_EQ(MBLKSIZE(cp), 64u);
    EXPECT_EQ(DB_TYPE(cp), M_CTL);
    EXPECT_EQ(bytes(cp), "xyz");
    freeb(mp);
    freeb(cp);
}

TEST_F(MsgTest, LinkUnlinkAndRemoveBlocks) {
    mblk_t *a = make("a");
    mblk_t *b = make("b");
    mblk_t *c = make("c");
    linkb(a, b);
    linkb(a, c);
    EXPECT_EQ(bytes(a), "abc");
    // rmvb returns the head of what remains and detaches the removed block, which the caller then
    // owns and must free separately.
    EXPECT_EQ(rmvb(a, b), a);
    EXPECT_EQ(bytes(a), "ac");
    EXPECT_EQ(b->b_cont, nullptr);
    // A block that is not in the message gives -1, not null, because null is the result when the
    // only block is removed.
    EXPECT_EQ(rmvb(a, b), reinterpret_cast<mblk_t *>(-1));
    EXPECT_EQ(rmvb(a, a), c);  // removing the head gives the rest
    mblk_t *rest = unlinkb(c);
    EXPECT_EQ(rest, nullptr);
    linkb(c, b);
    EXPECT_EQ(unlinkb(c), b);
    EXPECT_EQ(c->b_cont, nullptr);
    freeb(a);
    freeb(b);
    freeb(c);
}

TEST_F(MsgTest, MsgdsizeCountsOnlyDataBlocks) {
    // The 8 bytes of the M_PROTO head are skipped by msgdsize, giving 3 + 2 = 5, while msgsize
    // adds them for 13.
    mblk_t *mp = make("12345678", M_PROTO);
    linkb(mp, make("abc"));
    linkb(mp, make("de"));
    EXPECT_EQ(msgdsize(mp), 5u);
    EXPECT_EQ(msgsize(mp), 13u);
    freemsg(mp);
}

TEST_F(MsgTest, PullupWholeChainKeepsTheFirstBlockPointer) {
    mblk_t *mp = chain({"hello ", "wide ", "world"});
    mblk_t *first = mp;
    // A length of -1 asks for the whole message to be gathered into one block. The header passed
    // in is kept, so callers' pointers to it stay valid.
    ASSERT_EQ(pullupmsg(mp, -1), 1);
    EXPECT_EQ(mp, first);
    EXPECT_EQ(mp->b_cont, nullptr);
    EXPECT_EQ(bytes(mp), "hello wide world");
    EXPECT_EQ(kr::kmem_stats().mblks, base_.mblks + 1);
    EXPECT_EQ(kr::kmem_stats().dblks, base_.dblks + 1);
    freemsg(mp);
}

TEST_F(MsgTest, PullupInPlaceWhenTheFirstBlockHasRoom) {
    mblk_t *mp = make("ab", M_DATA, 30);
    linkb(mp, make("cd"));
    // The first buffer has 32 bytes with 2 in use, so "cd" fits behind "ab". An unchanged base
    // address shows that no new buffer was substituted.
    uchar_t *base = DB_BASE(mp);
    ASSERT_EQ(pullupmsg(mp, -1), 1);
    EXPECT_EQ(DB_BASE(mp), base);
    EXPECT_EQ(bytes(mp), "abcd");
    freemsg(mp);
}

TEST_F(MsgTest, PullupOfSharedFirstBlockCopiesAndLeavesTheDuplicate) {
    mblk_t *mp = make("ab", M_DATA, 30);
    linkb(mp, make("cd"));
    // The first block has room, but its data block now has two references, so pullupmsg must move
    // to a new buffer instead of appending in the shared one. That drops one reference, leaving
    // the duplicate as sole owner of the old data.
    mblk_t *dup = dupb(mp);
    ASSERT_EQ(pullupmsg(mp, -1), 1);
    EXPECT_NE(mp->b_datap, dup->b_datap);
    EXPECT_EQ(bytes(mp), "abcd");
    EXPECT_EQ(bytes(dup), "ab");
    EXPECT_EQ(DB_REF(dup), 1u);
    freemsg(mp);
    freemsg(dup);
}

TEST_F(MsgTest, PullupOfAPrefix) {
    mblk_t *mp = chain({"ab", "cdef", "gh"});
    // Four bytes take "ab" plus the first half of "cdef". The second block keeps "ef" and "gh" is
    // untouched, so there are still three blocks and the content reads the same.
    ASSERT_EQ(pullupmsg(mp, 4), 1);
    EXPECT_EQ(MBLKL(mp), 4u);
    EXPECT_EQ(bytes(mp), "abcdefgh");
    EXPECT_EQ(blocks(mp), 3);
    // Too long: nothing changes.
    EXPECT_EQ(pullupmsg(mp, 9), 0);
    EXPECT_EQ(bytes(mp), "abcdefgh");
    EXPECT_EQ(pullupmsg(mp, 8), 1);
    EXPECT_EQ(blocks(mp), 1);
    freemsg(mp);
}

TEST_F(MsgTest, AdjmsgTrimsHeadAndTail) {
    // A positive length trims from the head and a negative one from the tail, across block
    // boundaries: 3 removes "ab" and then "c", and -5 removes "fg" and "cde". Trimming all 7 bytes
    // succeeds and leaves an empty message that still needs freeing, while 8 in either direction
    // is refused with the message unchanged.
    struct Case {
        ssize_t len;
        int ok;
        const char *left;
    } cases[] = {
        {0, 1, "abcdefg"}, {3, 1, "defg"},    {-3, 1, "abcd"},    {-5, 1, "ab"},
        {7, 1, ""},        {8, 0, "abcdefg"}, {-8, 0, "abcdefg"},
    };
    for (const Case &c : cases) {
        mblk_t *mp = chain({"ab", "cde", "fg"});
        EXPECT_EQ(adjmsg(mp, c.len), c.ok) << c.len;
        EXPECT_EQ(bytes(mp), c.left) << c.len;
        freemsg(mp);
    }
}

TEST_F(MsgTest, KmemCountsAndFreesBySize) {
    void *a = kmem_zalloc(40, KM_SLEEP);
    void *b = kmem_alloc(8, KM_NOSLEEP);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(static_cast<unsigned char *>(a)[39], 0);
    // The byte count follows the requested sizes, 40 + 8 = 48, with no rounding or overhead
    // included.
    EXPECT_EQ(kr::kmem_stats().bytes, base_.bytes + 48);
    EXPECT_EQ(kr::kmem_stats().blocks, base_.blocks + 2);
    EXPECT_EQ(kr::kmem_stats().allocs, base_.allocs + 2);
    kmem_free(a, 40);
    kmem_free(b, 8);
}

TEST(MsgDeathTest, KmemFreeWithTheWrongSizePanics) {
    // EXPECT_DEATH matches its pattern against the child's stderr, so the console output must be
    // sent there for the panic text to be seen.
    kr::set_console_stderr(true);
    EXPECT_DEATH(
        {
            void *a = kmem_zalloc(16, KM_SLEEP);
            kmem_free(a, 17);
        },
        "allocated with size 16");
}

// Freed small blocks are kept for reuse by the freeing thread: a block
// that comes back is zeroed again by kmem_zalloc, and the counts follow
// every allocation and free, also across threads.
TEST_F(MsgTest, ReusedKmemBlocksAreZeroedAndCountedAcrossThreads) {
    for (size_t size : {1, 40, 72, 200, 496, 497, 4000}) {
        auto *a = static_cast<unsigned char *>(kmem_alloc(size, KM_SLEEP));
        ASSERT_NE(a, nullptr);
        // Dirties the whole block before freeing it, so a reused block that was not zeroed would
        // show up in the loop below.
        std::memset(a, 0xa5, size);
        kmem_free(a, size);
        auto *b = static_cast<unsigned char *>(kmem_zalloc(size, KM_SLEEP));
        ASSERT_NE(b, nullptr);
        for (size_t i = 0; i < size; i++) {
            ASSERT_EQ(b[i], 0) << "size " << size << " byte " << i;
        }
        kmem_free(b, size);
    }
    // This local vector hides the blocks() helper for the rest of the test.
    std::vector<void *> blocks(300);
    for (void *&b : blocks) {
        b = kmem_zalloc(72, KM_SLEEP);
    }
    EXPECT_EQ(kr::kmem_stats().blocks, base_.blocks + blocks.size());
    std::thread t([&] {
        for (void *b : blocks) {
            kmem_free(b, 72);
        }
        void *c = kmem_zalloc(72, KM_SLEEP);  // from this thread's list
        kmem_free(c, 72);
    });
    t.join();
    // The seven sizes allocate twice each, which is 14, then come the 300 blocks and the one made
    // in the thread: 315 in all. The join above makes the thread's share visible here.
    EXPECT_EQ(kr::kmem_stats().allocs, base_.allocs + 14 + blocks.size() + 1);
}

// Also when the block was kept for reuse, where nothing else would notice.
TEST(MsgDeathTest, FreeingAFreedBlockPanics) {
    kr::set_console_stderr(true);
    EXPECT_DEATH(
        {
            void *a = kmem_zalloc(40, KM_SLEEP);
            kmem_free(a, 40);
            kmem_free(a, 40);
        },
        "double free|use-after-free");  // AddressSanitizer sees it first
}

TEST_F(MsgTest, FaultInjectionFailsTheChosenAllocation) {
    // The second allocb fails, once.
    kr::fail_nth_alloc(2, kr::FAULT_ALLOCB);
    // Counting starts when the fault is armed: a is the first allocb, b the second and refused,
    // and c succeeds because the fault is spent.
    mblk_t *a = allocb(1, BPRI_HI);
    void *k = kmem_zalloc(4, KM_SLEEP);  // another kind: not counted
    mblk_t *b = allocb(1, BPRI_HI);
    mblk_t *c = allocb(1, BPRI_HI);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(k, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    kmem_free(k, 4);
    *a->b_wptr++ = 'a';
    *c->b_wptr++ = 'c';

    // copymsg as a whole, and a block inside it (nothing leaks).
    linkb(a, c);
    kr::fail_nth_alloc(1, kr::FAULT_COPYMSG);
    EXPECT_EQ(copymsg(a), nullptr);
    // The message has two blocks, so the first is copied before the second allocation fails. The
    // mblks check below expects only a and c to remain, meaning the partial copy was released.
    kr::fail_nth_alloc(2, kr::FAULT_ALLOCB);
    EXPECT_EQ(copymsg(a), nullptr);
    EXPECT_EQ(kr::kmem_stats().mblks, base_.mblks + 2);
    mblk_t *ok = copymsg(a);
    EXPECT_NE(ok, nullptr);
    freemsg(ok);

    // An injected fault makes even a KM_SLEEP request return null, which normally waits for memory
    // instead.
    kr::fail_nth_alloc(1, kr::FAULT_KMEM);
    EXPECT_EQ(kmem_zalloc(4, KM_SLEEP), nullptr);
    void *k2 = kmem_zalloc(4, KM_SLEEP);
    EXPECT_NE(k2, nullptr);
    kmem_free(k2, 4);

    // Unlike the nth-allocation fault, this one stays in force until cleared. It also covers dupb
    // and pullupmsg, and the failed pullup must leave the message intact for the retry after the
    // clear.
    kr::fail_all_allocs(kr::FAULT_ALLOCB);
    EXPECT_EQ(allocb(1, BPRI_HI), nullptr);
    EXPECT_EQ(dupb(a), nullptr);
    EXPECT_EQ(pullupmsg(a, -1), 0);
    kr::clear_alloc_faults();
    EXPECT_EQ(pullupmsg(a, -1), 1);
    EXPECT_EQ(bytes(a), "ac");
    freemsg(a);
}

TEST_F(MsgTest, MutexOwnershipAndTryenter) {
    kmutex_t m{};
    mutex_init(&m, "test lock", MUTEX_DRIVER, nullptr);
    EXPECT_FALSE(MUTEX_HELD(&m));
    mutex_enter(&m);
    EXPECT_TRUE(MUTEX_HELD(&m));
    EXPECT_EQ(mutex_tryenter(&m), 0);  // not recursive
    mutex_exit(&m);
    EXPECT_EQ(mutex_tryenter(&m), 1);
    mutex_exit(&m);
    mutex_destroy(&m);
}

// Threads that contend for one kernel mutex enter it one at a time: the
// sleeping path wakes every waiter, and no update made inside is lost.
TEST(KmutexStress, ContendedEntriesAreExclusive) {
    kmutex_t m{};
    mutex_init(&m, "contended", MUTEX_DRIVER, nullptr);
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    long counter = 0;  // guarded by m
    int inside = 0;    // guarded by m
    bool overlap = false;
    std::vector<long> tried(kThreads, 0);  // successful tryenters per thread
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because all threads are joined before the locals go away.
        ts.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                mutex_enter(&m);
                // Once overlap is set, the short circuit skips the increment while the decrement
                // below still runs. That does not matter, since overlap never returns to false.
                overlap = overlap || ++inside != 1 || !MUTEX_HELD(&m);
                counter++;
                --inside;
                mutex_exit(&m);
                // How often this succeeds depends on scheduling, so each thread records its
                // successes in its own slot, and the expected total becomes 8 * 20000 = 160000
                // plus their sum.
                if (mutex_tryenter(&m)) {
                    counter++;
                    tried[t]++;
                    mutex_exit(&m);
                }
            }
        });
    }
    for (std::thread &t : ts) {
        t.join();
    }
    long expected = static_cast<long>(kThreads) * kRounds;
    for (long n : tried) {
        expected += n;
    }
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, expected);
    EXPECT_FALSE(MUTEX_HELD(&m));
    mutex_destroy(&m);
}

TEST_F(MsgTest, StrlogAndConsoleRings) {
    kr::clear_strlog();
    kr::clear_console();
    kr::set_console_stderr(false);
    std::vector<std::string> seen;
    kr::set_strlog_sink([&](const kr::LogRecord &r) { seen.push_back(r.text); });
    EXPECT_EQ(strlog(17233, 3, 2, SL_TRACE, "CBQ : _fini returning with %d", 16), 1);
    // The sink refers to the local vector, so it is removed before that goes out of scope, and
    // before the bulk logging below.
    kr::set_strlog_sink({});
    cmn_err(CE_WARN, "disk %s", "full");
    auto recs = kr::strlog_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].mid, 17233);
    EXPECT_EQ(recs[0].sid, 3);
    EXPECT_EQ(recs[0].level, 2);
    EXPECT_EQ(recs[0].flags, SL_TRACE);
    EXPECT_EQ(recs[0].text, "CBQ : _fini returning with 16");
    EXPECT_EQ(seen, std::vector<std::string>{"CBQ : _fini returning with 16"});
    auto cons = kr::console_records();
    ASSERT_EQ(cons.size(), 1u);
    EXPECT_EQ(cons[0].level, CE_WARN);
    EXPECT_EQ(cons[0].text, "disk full");
    // The ring keeps the last 8192 records.
    for (int i = 0; i < 8200; ++i) {
        strlog(1, 0, 0, SL_TRACE, "r%d", i);
    }
    // With the earlier message, 8201 records were logged, so the oldest 9 are gone: that message
    // and r0 to r7. This makes r8 the first one left.
    recs = kr::strlog_records();
    ASSERT_EQ(recs.size(), 8192u);
    EXPECT_EQ(recs.front().text, "r8");
    EXPECT_EQ(recs.back().text, "r8199");
    kr::clear_strlog();
}

}  // namespace
