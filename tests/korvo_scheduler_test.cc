// CBQ scheduler in virtual time: priorities, round robin, the estimators,
// borrowing, WRR allowances, TOS marking, the scheduler timer, and link
// sharing on a modelled 10 Mbit/s link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "korvo_shaping_fixture.h"

namespace korvo_test {
namespace {

constexpr int64_t kMs = 1000000;  // ns

std::string mode_name(const ::testing::TestParamInfo<bool> &p) {
    return p.param ? "Wrr" : "Prr";
}

class SchedulerTest : public ShapingFixture {
protected:
    void SetUp() override {
        ShapingFixture::SetUp();
        ifs()->status = 3;
    }

    // Queues a packet of len bytes whose first byte tags its class.
    void push(cbq_class *cl, uint32_t len, uint8_t tag) {
        pkt_info pkt{};
        pkt.proto = 17;
        pkt.len = len;
        queue(cl, packet(64, tag), &pkt);
    }

    // The tag of the next packet the scheduler releases, or -1 for none.
    int next_tag() {
        mblk_t *mp = cbq_dequeue_next(ifs());
        if (mp == nullptr) {
            return -1;
        }
        const int tag = mp->b_rptr[0];
        freemsg(mp);
        return tag;
    }

    std::vector<int> next_tags(int n) {
        std::vector<int> out;
        for (int i = 0; i < n; i++) {
            out.push_back(next_tag());
        }
        return out;
    }

    void advance(int64_t ns) { engine().advance(ns); }
};

TEST_F(SchedulerTest, MaskToPriority) {
    const struct {
        uint32_t mask;
        int pri;
    } cases[] = {{0x00, 0}, {0x01, 0}, {0xff, 0}, {0x08, 3}, {0x28, 3}, {0x80, 7}, {0xc0, 6}, {0x06, 1}};
    for (const auto &c : cases) {
        EXPECT_EQ(rmc_mask2pri[c.mask], c.pri) << c.mask;
    }
}

// Both modes serve underlimit classes the same way.
class ModeTest : public SchedulerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ModeTest, LowerPriorityNumberGoesFirst) {
    cbq_class *root = add_root(10000000, GetParam());
    cbq_class *lo = add_class("lo", root, 1000000, 1000000, 1);
    cbq_class *hi = add_class("hi", root, 1000000, 1000000, 0);
    advance(200 * kMs);
    for (int i = 0; i < 3; i++) {
        push(lo, 100, 1);
        push(hi, 100, 0);
    }
    EXPECT_EQ(next_tags(7), (std::vector<int>{0, 0, 0, 1, 1, 1, -1}));
    EXPECT_EQ(ifs()->ifd.backlog_mask_, 0u);
    EXPECT_EQ(root->npackets, 6u);
    EXPECT_EQ(root->nbytes, 600u);
}

TEST_P(ModeTest, UnderlimitClassesOfOnePriorityAlternate) {
    cbq_class *root = add_root(10000000, GetParam());
    cbq_class *a = add_class("a", root, 1000000, 1000000, 2);
    cbq_class *b = add_class("b", root, 1000000, 1000000, 2);
    advance(200 * kMs);
    for (int i = 0; i < 3; i++) {
        push(b, 100, 2);  // b's packets arrive first; the ring decides
    }
    for (int i = 0; i < 3; i++) {
        push(a, 100, 1);
    }
    EXPECT_EQ(next_tags(6), (std::vector<int>{1, 2, 1, 2, 1, 2}));
    EXPECT_EQ(a->bytes_alloc_, 0);  // underlimit sends spend no allowance
}

// Decisions that find no class may send are remembered until the first
// ns at which one may: a waiting class leaves at exactly that ns, and a
// class that starts a backlog meanwhile is not kept waiting by it.
TEST_P(ModeTest, AWaitingClassLeavesAtItsFirstNanosecondAndANewOneAtOnce) {
    cbq_class *root = add_root(10000000, GetParam());
    cbq_class *a = add_class("a", root, 1000000, 1000000, 1);  // no lender
    cbq_class *b = add_class("b", root, 1000000, 1000000, 1);
    advance(200 * kMs);
    set_credit(a, 1 * kMs, 100 * kMs);  // one 12 ms packet, then a waits
    for (int i = 0; i < 3; i++) {
        push(a, 1500, 1);
    }
    ASSERT_EQ(next_tags(2), (std::vector<int>{1, -1}));
    // a's credit, avgidle + (now - last_time), turns positive at:
    const int64_t at = a->last_time - a->avgidle + 1;
    ASSERT_GT(at, gethrtime() + 1);
    advance(at - 1 - gethrtime());
    EXPECT_EQ(next_tags(3), (std::vector<int>{-1, -1, -1}));
    advance(1);
    EXPECT_EQ(next_tags(3), (std::vector<int>{1, -1, -1}));
    push(b, 100, 2);
    EXPECT_EQ(next_tags(2), (std::vector<int>{2, -1}));
}

// An underlimit class goes before a borrower ahead of it in the ring, from
// the first ns at which it is underlimit, even when the decisions just
// before found no underlimit class.
TEST_P(ModeTest, AClassGoesBeforeABorrowerFromItsFirstUnderlimitNanosecond) {
    cbq_class *root = add_root(10000000, GetParam());
    cbq_class *b = add_class("b", root, 1000000, 10000000, 1);  // borrows; first in the ring
    cbq_class *a = add_class("a", root, 1000000, 1000000, 1);   // no lender
    advance(200 * kMs);
    set_credit(b, -50 * kMs, 100 * kMs);  // above its rate, within its maximum
    set_credit(a, 1 * kMs, 100 * kMs);    // one 12 ms packet, then a waits
    for (int i = 0; i < 3; i++) {
        push(a, 1500, 1);
        push(b, 100, 2);
    }
    ASSERT_EQ(next_tags(2), (std::vector<int>{1, 2}));
    const int64_t at = a->last_time - a->avgidle + 1;
    ASSERT_GT(at, gethrtime() + 1);
    advance(at - 1 - gethrtime());
    EXPECT_EQ(next_tag(), 2);
    advance(1);
    EXPECT_EQ(next_tag(), 1);
}

INSTANTIATE_TEST_SUITE_P(PrrAndWrr, ModeTest, ::testing::Values(false, true), mode_name);

TEST_F(SchedulerTest, OverlimitClassWithoutLenderWaits) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 1000000, 1000000, 1);  // no borrowp
    set_credit(root, 100 * kMs, 100 * kMs);
    set_credit(a, 1 * kMs, 100 * kMs);
    push(a, 1500, 1);
    push(a, 1500, 1);
    EXPECT_EQ(next_tag(), 1);
    // 1 ms of credit minus 12 ms for 1,500 bytes at 1 Mbit/s.
    EXPECT_EQ(a->avgidle, -11 * kMs);
    EXPECT_EQ(next_tag(), -1);
    advance(11 * kMs - 1);
    EXPECT_EQ(next_tag(), -1);
    advance(2);
    EXPECT_EQ(next_tag(), 1);
    EXPECT_EQ(a->borrows, 0u);
}

TEST_F(SchedulerTest, BorrowingChargesTheLender) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 1000000, 10000000, 1);
    ASSERT_EQ(a->borrowp, root);
    set_credit(root, 10 * kMs, 100 * kMs);
    set_credit(a, -10 * kMs, 10 * kMs);
    const int64_t a_last = a->last_time;
    push(a, 1500, 1);
    advance(1 * kMs);

    EXPECT_EQ(next_tag(), 1);
    EXPECT_EQ(a->borrows, 1u);
    EXPECT_EQ(root->borrows, 0u);
    EXPECT_EQ(a->avgidle, -10 * kMs);  // the borrower is not charged ...
    EXPECT_EQ(a->last_time, a_last);
    // ... the lender is: 10 ms + 1 ms idle - 1.2 ms for 1,500 bytes at 10 Mbit/s.
    EXPECT_EQ(root->avgidle, 10 * kMs + 1 * kMs - 1200000);
    // Every class pays at its maximum rate.
    EXPECT_EQ(a->avgidle_max, 10 * kMs + 1 * kMs - 1200000);
    EXPECT_EQ(a->npackets, 1u);
    EXPECT_EQ(root->npackets, 1u);
    EXPECT_EQ(root->nbytes, 1500u);
}

// A packet is charged its transmission time at the class's rates, to a
// few ns in a million, also where a byte takes a fraction of a ns (a per-byte time of whole
// ns would charge a 400 Mbit/s class 16 ns a byte, not 20, and let it send
// 500 Mbit/s) and for lengths above what the tables hold.
TEST_F(SchedulerTest, ChargesAreExactAtFastRates) {
    const struct {
        uint32_t bps, bps_max;
        uint32_t len;
        int64_t t, t_max;  // ns
    } cases[] = {
        {400000000, 1000000000, 1514, 30280, 12112},      {90000000, 70000000, 1514, 134578, 173029},
        {3000000000U, 4000000000U, 1514, 4037, 3028},     {1000000, 2000000, 1500, 12000000, 6000000},
        {400000000, 400000000, 64, 1280, 1280},           {90000000, 90000000, 100000, 8888889, 8888889},
        {0, 64000, 1500, 1500 * 0x7fffffffLL, 187500000},
    };
    cbq_class *root = add_root(10000000, false);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bps);
        cbq_set_cl_param(root, c.bps, c.bps_max);
        set_credit(root, 0, 0);
        cbq_update_util(root, c.len, root);
        // Within len / 510 ns (a byte's time is known to 1/255 ns) and the
        // rounding of the result: about 2e-5 of the time at 90 Mbit/s.
        const double tol = c.len / 510.0 + 1;
        EXPECT_NEAR(static_cast<double>(root->avgidle), static_cast<double>(-c.t), tol);
        EXPECT_NEAR(static_cast<double>(root->avgidle_max), static_cast<double>(-c.t_max), tol);
    }
}

TEST_F(SchedulerTest, BorrowsCountAlongTheChainBelowTheLender) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *mid = add_class("mid", root, 2000000, 10000000, 1);
    cbq_class *leaf = add_class("leaf", mid, 1000000, 10000000, 1);
    set_credit(root, 10 * kMs, 100 * kMs);
    set_credit(mid, -1 * kMs, 10 * kMs);
    set_credit(leaf, -1 * kMs, 10 * kMs);
    push(leaf, 100, 1);
    cbq_class *lender = nullptr;
    EXPECT_EQ(rmc_can_borrow(leaf, &lender), 1);
    EXPECT_EQ(lender, root);
    EXPECT_EQ(next_tag(), 1);
    EXPECT_EQ(leaf->borrows, 1u);
    EXPECT_EQ(mid->borrows, 1u);
    EXPECT_EQ(root->borrows, 0u);
    EXPECT_EQ(mid->avgidle, -1 * kMs);
    EXPECT_EQ(root->avgidle, 10 * kMs - 80000);

    // A link of the chain over its maximum stops the borrowing.
    set_credit(mid, -1 * kMs, -1);
    EXPECT_EQ(rmc_can_borrow(leaf, &lender), 0);
    EXPECT_EQ(rmc_can_borrow(nullptr, &lender), 0);
}

TEST_F(SchedulerTest, ClassOverItsMaximumWaitsDespiteAnIdleParent) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 1000000, 2000000, 1);
    set_credit(root, 100 * kMs, 100 * kMs);
    set_credit(a, -10 * kMs, -1 * kMs);
    push(a, 100, 1);
    EXPECT_EQ(next_tag(), -1);
    advance(1 * kMs);
    EXPECT_EQ(next_tag(), -1);  // exactly 0: not yet within
    advance(1);
    EXPECT_EQ(next_tag(), 1);
    EXPECT_EQ(a->borrows, 1u);
}

TEST_F(SchedulerTest, WrrNoNewRoundWhileTheRootIsBusy) {
    cbq_class *root = add_root(10000000, true);
    cbq_class *mid = add_class("mid", root, 4000000, 10000000, 1);
    cbq_class *leaf = add_class("leaf", mid, 1000000, 10000000, 2);
    set_credit(root, -1 * kMs, 100 * kMs);  // the link is busy
    set_credit(mid, 10 * kMs, 100 * kMs);   // but mid may lend
    set_credit(leaf, -10 * kMs, 100 * kMs);
    leaf->bytes_alloc_ = -(100LL << 32);  // allowance used up
    push(leaf, 1000, 1);

    EXPECT_EQ(next_tag(), -1);
    EXPECT_EQ(leaf->bytes_alloc_, -(100LL << 32));  // not refilled

    // With room on the link a new round gives leaf enough rounds at once.
    set_credit(root, 1 * kMs, 100 * kMs);
    const int64_t w = leaf->w_allotment_;
    const int64_t rounds = (100LL << 32) / w + 1;
    EXPECT_EQ(next_tag(), 1);
    EXPECT_EQ(leaf->bytes_alloc_, -(100LL << 32) + rounds * w - (1000LL << 32));
    EXPECT_EQ(leaf->borrows, 1u);
}

TEST_F(SchedulerTest, WrrBorrowersSpendTheirAllowance) {
    cbq_class *root = add_root(10000000, true, 0);
    cbq_class *a = add_class("a", root, 2000000, 10000000, 1);
    cbq_class *b = add_class("b", root, 1000000, 10000000, 1);
    // M_ = 375,000 / 3,000 = 125: 2,000 and 1,000 bytes per round.
    ASSERT_EQ(a->w_allotment_, 2000LL << 32);
    ASSERT_EQ(b->w_allotment_, 1000LL << 32);
    set_credit(root, 100 * kMs, 100 * kMs);
    set_credit(a, -1000 * kMs, 100 * kMs);
    set_credit(b, -1000 * kMs, 100 * kMs);
    for (int i = 0; i < 12; i++) {
        push(a, 500, 1);
        push(b, 500, 2);
    }
    // Per round a may send 2,000 bytes (four packets), b 1,000 (two); the
    // ring head moves past each class served, and a new round starts when
    // both are spent.
    const std::vector<int> tags = next_tags(12);
    EXPECT_EQ(tags, (std::vector<int>{1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 1, 1}));
    EXPECT_EQ(a->bytes_alloc_, 0);
    EXPECT_EQ(b->bytes_alloc_, 0);
    EXPECT_EQ(a->borrows, 8u);
    EXPECT_EQ(b->borrows, 4u);
}

TEST_F(SchedulerTest, IdleCreditIsCapped) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 1000000, 2000000, 1);
    set_credit(a, 0, 0);
    set_credit(root, 0, 0);
    advance(10000 * kMs);
    push(a, 100, 1);
    EXPECT_EQ(next_tag(), 1);
    EXPECT_EQ(a->avgidle, a->maxidle);
    EXPECT_EQ(a->avgidle_max, a->maxidle_max);
    EXPECT_EQ(root->avgidle, root->maxidle);
    EXPECT_EQ(a->maxidle, 100 * kMs);
}

TEST_F(SchedulerTest, TosMarkingKeepsTheChecksumValid) {
    cbq_class *root = add_root(10000000, false);
    const struct {
        uint8_t tos, mask, mark, want;
    } cases[] = {
        {0x03, 0xfc, 0xb8, 0xbb}, {0x00, 0xff, 0x10, 0x10}, {0xff, 0x0f, 0x00, 0xf0},
        {0x12, 0x00, 0xff, 0x12},  // nothing to change: the checksum is still rewritten
        {0x48, 0xe0, 0xa0, 0xa8},
    };
    for (const auto &c : cases) {
        root->tos_out_mask = c.mask;
        root->tos_out_mark = c.mark;
        std::vector<uint8_t> h = ipv4_header(c.tos);
        cbq_mod_tos_out(root, h.data());
        EXPECT_EQ(h[1], c.want) << int(c.tos);
        EXPECT_TRUE(ipv4_checksum_ok(h.data())) << int(c.tos);
    }
    cbq_mod_tos_out(root, nullptr);  // no header: nothing
}

TEST_F(SchedulerTest, TimerReleasesWaitingPacketsAndRearms) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 1000000, 1000000, 1);
    set_credit(root, 100 * kMs, 100 * kMs);
    set_credit(a, -2 * kMs - 500000, 100 * kMs);  // may send again in 2.5 ms
    push(a, 100, 1);
    push(a, 100, 1);

    korvo_debug = 0x20;
    ifs()->sched_timer.id = qtimeout(ifs()->q, cbq_sched_timer, ifs(), 5);
    advance(1 * kMs);
    EXPECT_EQ(a->q_.count, 2u);  // first delay: 5 ticks
    advance(4 * kMs);
    // Released at the first tick: 5 ms > 2.5 ms of debt, and 100 bytes cost
    // only 0.8 ms each.
    EXPECT_EQ(a->q_.count, 0u);
    EXPECT_EQ(a->npackets, 2u);
    EXPECT_TRUE(has_trace("cbq_sched_timer : popped"));
    korvo_debug = 0;

    const timeout_id_t id = ifs()->sched_timer.id;
    EXPECT_NE(id, nullptr);
    advance(1 * kMs);  // re-arms every tick
    EXPECT_NE(ifs()->sched_timer.id, nullptr);
    EXPECT_NE(ifs()->sched_timer.id, id);
    EXPECT_GE(engine().pending_timers(), 1u);
    (void)quntimeout(ifs()->q, ifs()->sched_timer.id);
    ifs()->sched_timer.id = 0;

    cbq_sched_timer(nullptr);  // no interface: returns without re-arming
    EXPECT_EQ(engine().pending_timers(), 0u);
}

TEST_F(SchedulerTest, ReleaseLoopStopsWhileTheDriverIsFull) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 10000000, 10000000, 1);
    advance(200 * kMs);
    sink()->set_held(true);
    for (int i = 0; i < 10; i++) {
        pkt_info pkt{};
        pkt.proto = 17;
        queue(a, packet(1000), &pkt);
    }
    cbq_deque(ifs());
    // The driver's queue accepts up to its high-water mark; the rest waits
    // in the class queue, not lost.
    const uint32_t left = a->q_.count;
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, 10u);
    EXPECT_EQ(sink()->queued(), 10u - left);
    EXPECT_EQ(a->npackets, 10u - left);

    sink()->set_held(false);
    run();
    cbq_deque(ifs());
    EXPECT_EQ(a->q_.count, 0u);
    EXPECT_EQ(sink()->count(), 10u);
}

// When the driver's queue drains below its low-water mark it back-enables
// korvo, whose service procedure runs the release loop at once: no tick
// and no arrival is needed for the waiting packets to go on.
TEST_F(SchedulerTest, BackEnablingRunsTheReleaseLoop) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 10000000, 10000000, 1);
    advance(200 * kMs);
    sink()->set_held(true);
    for (int i = 0; i < 10; i++) {
        pkt_info pkt{};
        pkt.proto = 17;
        queue(a, packet(1000), &pkt);
    }
    cbq_deque(ifs());
    const uint32_t left = a->q_.count;
    ASSERT_GT(left, 0u);
    EXPECT_EQ(engine().pending_timers(), 0u);  // no scheduler timer here

    sink()->release(20);  // the sink may spend a slot on finding its queue empty
    run();                // time stands still
    EXPECT_EQ(a->q_.count, 0u);
    EXPECT_EQ(sink()->count(), 10u);
    EXPECT_EQ(a->npackets, 10u);
}

// Without a scheduler timer only the arrivals' own release loops send.  An
// arrival while the scheduler has learnt that nothing may leave before a
// time sends nothing; the first arrival from that time on sends the packet
// at the head at once, not at the next tick.
TEST_F(SchedulerTest, ArrivalReleasesOnceTheLearntTimeHasCome) {
    cbq_class *root = add_root(10000000, false);
    advance(200 * kMs);
    ASSERT_EQ(ifs()->ifd.sched_indexed_, 0);
    ASSERT_EQ(engine().pending_timers(), 0u);
    set_credit(root, -1 * kMs, -1 * kMs);  // may send 1 ms from now
    const int64_t from = gethrtime() + 1 * kMs + 1;
    auto write = [&](uint8_t tag) {
        std::vector<uint8_t> h = ipv4_header(0, 17, 1000);
        h.resize(1000, tag);
        mblk_t *mp = allocb(h.size(), BPRI_HI);
        std::memcpy(mp->b_wptr, h.data(), h.size());
        mp->b_wptr += h.size();
        stream_->write(mp);
        run();  // time stands still
    };

    // The second failed decision learns the time, the third arrival finds
    // it still to come.
    for (uint8_t tag = 1; tag <= 3; tag++) {
        write(tag);
    }
    EXPECT_EQ(ifs()->ifd.sched_quiet_, from);
    EXPECT_EQ(sink()->count(), 0u);
    EXPECT_EQ(root->q_.count, 3u);

    advance(from - 1 - gethrtime());
    write(4);
    EXPECT_EQ(sink()->count(), 0u);  // one ns early
    advance(1);
    write(5);
    std::vector<mblk_t *> got = sink()->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->b_rptr[20], 1);
    freemsg(got[0]);
    EXPECT_EQ(root->q_.count, 4u);
}

// The same with the index: its first failed decision learns the time, the
// arrivals after it are queued without a decision until that time has
// come, and the first arrival from then on sends the packet at the head.
TEST_P(ModeTest, IndexedArrivalReleasesOnceTheLearntTimeHasCome) {
    const uint32_t index_min = korvo_sched_index_min;
    korvo_sched_index_min = 0;
    cbq_class *root = add_root(10000000, GetParam());
    korvo_sched_index_min = index_min;
    advance(200 * kMs);
    ASSERT_EQ(ifs()->ifd.sched_indexed_, 1);
    ASSERT_EQ(engine().pending_timers(), 0u);
    set_credit(root, -1 * kMs, -1 * kMs);  // may send 1 ms from now
    const int64_t from = gethrtime() + 1 * kMs + 1;
    auto write = [&](uint8_t tag) {
        std::vector<uint8_t> h = ipv4_header(0, 17, 1000);
        h.resize(1000, tag);
        mblk_t *mp = allocb(h.size(), BPRI_HI);
        std::memcpy(mp->b_wptr, h.data(), h.size());
        mp->b_wptr += h.size();
        stream_->write(mp);
        run();  // time stands still
    };

    write(1);
    EXPECT_EQ(ifs()->ifd.sched_quiet_, from);
    for (uint8_t tag = 2; tag <= 3; tag++) {
        write(tag);
        EXPECT_EQ(ifs()->ifd.sched_quiet_, from);
    }
    EXPECT_EQ(sink()->count(), 0u);
    EXPECT_EQ(root->q_.count, 3u);

    advance(from - 1 - gethrtime());
    write(4);
    EXPECT_EQ(sink()->count(), 0u);  // one ns early
    advance(1);
    write(5);
    std::vector<mblk_t *> got = sink()->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->b_rptr[20], 1);
    freemsg(got[0]);
    EXPECT_EQ(root->q_.count, 4u);
    // The decision after the one that sent learnt the root's next time.
    EXPECT_GT(ifs()->ifd.sched_quiet_, gethrtime());
}

// An arrival at a direction with nothing queued, for a class that may
// send, leaves at once without a queue element, and the scheduler's state
// afterwards is what queueing it and releasing it would have left: the
// same charges, counters, backlog counts and ring head.  With another
// class holding packets the arrival is queued and released by the
// scheduler as before.
TEST_P(ModeTest, IdleArrivalLeavesAtOnceAsIfQueued) {
    cbq_class *root = add_root(10000000, GetParam());
    cbq_class *a = add_class("a", root, 4000000, 10000000, 1);
    cbq_class *b = add_class("b", root, 4000000, 10000000, 1);
    advance(200 * kMs);

    // b through the queue and the release loop.
    push(b, 1000, 2);
    cbq_deque(ifs());
    ASSERT_EQ(sink()->count(), 1u);
    EXPECT_EQ(ifs()->ifd.prio_ring_[1], b->prio_nextp);

    // a, made with b and idle as long, through the packet path's entry.
    const uint64_t allocs = kr::kmem_stats().allocs;
    pkt_info pkt{};
    pkt.proto = 17;
    pkt.len = 1000;
    mutex_enter(&mod()->lock);
    mblk_t *now = cbq_queue_or_release(ifs(), a, packet(64, 1), &pkt);
    mutex_exit(&mod()->lock);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(kr::kmem_stats().allocs, allocs);
    freemsg(now);
    EXPECT_EQ(a->npackets, b->npackets);
    EXPECT_EQ(a->nbytes, b->nbytes);
    EXPECT_EQ(a->borrows, b->borrows);
    EXPECT_EQ(a->avgidle, b->avgidle);
    EXPECT_EQ(a->avgidle_max, b->avgidle_max);
    EXPECT_EQ(a->last_time, b->last_time);
    EXPECT_EQ(a->last_time_max, b->last_time_max);
    EXPECT_EQ(root->npackets, 2u);
    EXPECT_EQ(ifs()->ifd.prio_ring_[1], a->prio_nextp);
    EXPECT_EQ(ifs()->ifd.backlogged_[1], 0);
    EXPECT_EQ(ifs()->ifd.backlog_mask_, 0u);

    // b holds a packet it may not send yet: a's next arrival is queued, and
    // the scheduler lets it pass b.
    b->avgidle = -100 * kMs;
    b->avgidle_max = -100 * kMs;
    push(b, 1000, 2);
    mutex_enter(&mod()->lock);
    now = cbq_queue_or_release(ifs(), a, packet(64, 1), &pkt);
    mutex_exit(&mod()->lock);
    EXPECT_EQ(now, nullptr);
    EXPECT_EQ(a->q_.count, 1u);
    EXPECT_EQ(next_tags(2), std::vector<int>({1, -1}));
    EXPECT_EQ(b->q_.count, 1u);
}

// ------------------------------------------------ the index against a scan

// The same random hierarchy in both directions of the interface, the same
// arrivals at the same virtual times: the outbound direction decides by
// the scheduler's index (cbq_dequeue_next), the inbound one by testing
// every class (cbq_dequeue_next_scan).  Every decision must pick the same
// packet of the same class, and every class must end with the same
// estimators, allowances and counters.  Hierarchies of up to four levels
// with borrowing and non-borrowing classes, classes that only borrow, few
// priorities (so that rings are long), PRR and WRR; arrivals in bursts and
// lulls, a link slower or faster than the root, credits that start
// anywhere, and now and then a class's rates changed as the modify
// command changes them.  The same scenarios also hold a direction that
// scans without an index, and so answers from what its last failed scans
// learnt, to the plain scan.
class SchedulerOrderTest : public SchedulerTest {
protected:
    // Trees of every size keep an index here (a direction of a few dozen
    // classes scans its rings otherwise).
    void SetUp() override {
        index_min_ = korvo_sched_index_min;
        korvo_sched_index_min = 0;
        SchedulerTest::SetUp();
    }
    void TearDown() override {
        SchedulerTest::TearDown();
        korvo_sched_index_min = index_min_;
    }
    uint32_t index_min_ = 0;
    int32_t sharing_ = CBQ_SHARING_PRIORITY;  // of the trees build makes
    // Decisions answered at once from the time a failed decision learnt
    // (by the scan or by the index).
    size_t quiet_answers_ = 0;

    // splitmix64: the same sequence on every platform.
    struct Rng {
        uint64_t s;
        uint64_t next() {
            uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            return z ^ (z >> 31);
        }
        uint64_t below(uint64_t n) { return next() % n; }
        int64_t between(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(below(hi - lo + 1)); }
    };

    struct Shape {
        int parent;  // index of the parent, -1 for the root
        uint32_t bps, bps_max;
        int32_t prio;
    };

    // Builds the classes of shapes on s, as the add-class command would.
    std::vector<cbq_class *> build(ifstate *s, const std::vector<Shape> &shapes, bool wrr) {
        std::memset(&s->ifd, 0, sizeof s->ifd);
        s->ifd.link_bits_per_sec = shapes[0].bps;
        s->ifd.maxpkt_ = 1500;
        s->ifd.wrr_mode = wrr ? 1 : 0;
        s->ifd.sharing_ = sharing_;
        s->status = 3;
        std::vector<cbq_class *> out;
        for (size_t i = 0; i < shapes.size(); i++) {
            const Shape &sp = shapes[i];
            cbq_add_class_req r = class_req("c" + std::to_string(i), sp.bps, sp.bps_max, sp.prio);
            cbq_class *parent = sp.parent >= 0 ? out[static_cast<size_t>(sp.parent)] : nullptr;
            int err = 0;
            cbq_class *cl = cbq_newclass(
                s, &r, parent, parent != nullptr && sp.bps < sp.bps_max ? parent : nullptr, nullptr, &err);
            EXPECT_NE(cl, nullptr);
            if (cl == nullptr) {
                return out;
            }
            if (parent == nullptr) {
                cl->node->handle = CBQ_HDL_ROOT;
                s->ifd.root_class = cl;
            }
            out.push_back(cl);
        }
        return out;
    }

    void push_on(ifstate *s, cbq_class *cl, uint32_t len, uint32_t cls, uint32_t seq) {
        pkt_info pkt{};
        pkt.proto = 17;
        pkt.len = len;
        mblk_t *mp = packet(8);
        mp->b_rptr[0] = static_cast<uint8_t>(cls);
        std::memcpy(mp->b_rptr + 1, &seq, sizeof seq);
        mutex_enter(&mod()->lock);
        cbq_queue_packet(s, cl, mp, nullptr, &pkt);
        mutex_exit(&mod()->lock);
    }

    // (class, packet) of a released message, freed; -1 for none.
    static int64_t tag_of(mblk_t *mp) {
        if (mp == nullptr) {
            return -1;
        }
        uint32_t seq;
        std::memcpy(&seq, mp->b_rptr + 1, sizeof seq);
        const int64_t tag = (static_cast<int64_t>(mp->b_rptr[0]) << 32) | seq;
        freemsg(mp);
        return tag;
    }

    // A child of parent with random rates: no lender, borrowing only, or
    // borrowing up to a maximum.
    static Shape child_of(Rng &rng, const std::vector<Shape> &shapes, int parent, int nprio) {
        const Shape &ps = shapes[static_cast<size_t>(parent)];
        const uint32_t top = ps.bps != 0 ? ps.bps : ps.bps_max;
        Shape sp{parent, 0, 0, static_cast<int32_t>(rng.below(nprio))};
        sp.bps = static_cast<uint32_t>(top / 100 * rng.between(5, 90));
        switch (rng.below(4)) {
            case 0:  // no lender
                sp.bps_max = sp.bps;
                break;
            case 1:  // borrows only
                sp.bps_max = sp.bps;
                sp.bps = 0;
                break;
            default:  // borrows up to a maximum
                sp.bps_max = static_cast<uint32_t>(std::min<uint64_t>(
                    ps.bps_max, sp.bps + static_cast<uint64_t>(top / 100) * rng.between(1, 100)));
                break;
        }
        if (sp.bps_max == 0) {
            sp.bps_max = 1000;
        }
        return sp;
    }

    static Shape root_shape(Rng &rng, int nprio) {
        static constexpr uint32_t kRoots[] = {2000000, 10000000, 100000000, 1000000000};
        Shape sp{-1, kRoots[rng.below(4)], 0, static_cast<int32_t>(rng.below(nprio))};
        sp.bps_max = sp.bps;
        return sp;
    }

    // Runs one scenario; returns the number of packets released.
    size_t scenario(uint64_t seed) {
        Rng rng{seed};
        const bool wrr = rng.below(2) == 1;
        const int n = static_cast<int>(rng.between(2, 40));
        const int nprio = static_cast<int>(rng.between(1, 3));
        std::vector<Shape> shapes;
        std::vector<int> depth;
        shapes.push_back(root_shape(rng, nprio));
        depth.push_back(0);
        for (int i = 1; i < n; i++) {
            int parent;
            do {
                parent = static_cast<int>(rng.below(static_cast<uint64_t>(i)));
            } while (depth[static_cast<size_t>(parent)] >= 3);
            shapes.push_back(child_of(rng, shapes, parent, nprio));
            depth.push_back(depth[static_cast<size_t>(parent)] + 1);
        }
        return run(rng, shapes, wrr, seed, false);
    }

    // A wide scenario: under the root, more inner classes than the index
    // has groups of borrowers, each with a few leaves that mostly only
    // borrow, so that at once more classes lend than there are groups.
    size_t wide_scenario(uint64_t seed) {
        Rng rng{seed};
        const bool wrr = rng.below(2) == 1;
        const int nprio = static_cast<int>(rng.between(1, 2));
        std::vector<Shape> shapes;
        shapes.push_back(root_shape(rng, nprio));
        const int inner = static_cast<int>(rng.between(CBQ_SS_NGRP, CBQ_SS_NGRP + 40));
        for (int i = 0; i < inner; i++) {
            const int parent = static_cast<int>(shapes.size());
            shapes.push_back(child_of(rng, shapes, 0, nprio));
            for (int j = static_cast<int>(rng.between(1, 4)); j > 0; j--) {
                Shape leaf = child_of(rng, shapes, parent, nprio);
                if (rng.below(4) != 0) {  // mostly borrowing only: its parent lends
                    leaf.bps_max = std::max(leaf.bps, leaf.bps_max);
                    leaf.bps = 0;
                }
                shapes.push_back(leaf);
            }
        }
        return run(rng, shapes, wrr, seed, true);
    }

    // A long ring: thousands of classes of one priority, under the root and
    // under a few dozen inner classes, so that the index's sets span many
    // blocks of positions and more than one word of blocks.
    size_t long_scenario(uint64_t seed, int n) {
        Rng rng{seed};
        const bool wrr = rng.below(2) == 1;
        std::vector<Shape> shapes;
        shapes.push_back(root_shape(rng, 1));
        for (int i = 1; i < n; i++) {
            const int parent = i < 40 ? 0 : static_cast<int>(rng.between(1, 39));
            shapes.push_back(child_of(rng, shapes, parent, 1));
        }
        // Few classes backlogged at a time: searches run far along the ring.
        return run(rng, shapes, wrr, seed, false);
    }

    // Runs the classes of shapes on the index and on the scan alike; with
    // backlog, every class starts with a packet queued.
    size_t run(Rng &rng, const std::vector<Shape> &shapes, bool wrr, uint64_t seed, bool backlog) {
        ifstate *idx = &mod()->out;
        ifstate *ref = &mod()->in;
        std::vector<cbq_class *> a = build(idx, shapes, wrr);
        std::vector<cbq_class *> b = build(ref, shapes, wrr);
        if (a.size() != shapes.size() || b.size() != shapes.size()) {
            return 0;
        }
        for (size_t i = 0; i < a.size(); i++) {
            const int64_t c = rng.between(-30, 30) * kMs / 10, cm = rng.between(-10, 60) * kMs / 10;
            set_credit(a[i], c, cm);
            set_credit(b[i], c, cm);
            a[i]->bytes_alloc_ = b[i]->bytes_alloc_ = 0;
        }

        // The link: a packet leaves, then the line is busy for its time.
        const uint64_t link =
            static_cast<uint64_t>(shapes[0].bps) * static_cast<uint64_t>(rng.between(5, 30)) / 10;
        uint32_t seq = 0;
        std::vector<uint32_t> lens;  // by packet
        for (size_t c = 0; backlog && c < a.size(); c++) {
            push_on(idx, a[c], 64, static_cast<uint32_t>(c), seq);
            push_on(ref, b[c], 64, static_cast<uint32_t>(c), seq);
            lens.push_back(64);
            seq++;
        }
        size_t released = 0;
        EXPECT_EQ(idx->ifd.sched_indexed_, korvo_sched_index_min == 0 ? 1 : 0) << "seed " << seed;
        const int steps = static_cast<int>(rng.between(200, 1500));
        for (int step = 0; step < steps && !HasFailure(); step++) {
            const int burst =
                rng.below(3) == 0 ? static_cast<int>(rng.between(0, 12)) : static_cast<int>(rng.below(2));
            for (int k = 0; k < burst; k++) {
                const size_t c = rng.below(a.size());
                const uint32_t len = static_cast<uint32_t>(rng.below(4) == 0 ? 64 : rng.between(64, 1514));
                push_on(idx, a[c], len, static_cast<uint32_t>(c), seq);
                push_on(ref, b[c], len, static_cast<uint32_t>(c), seq);
                lens.push_back(len);
                seq++;
            }
            if (rng.below(150) == 0) {
                // A class's rates changed, as the modify command changes them.
                const size_t c = rng.below(a.size());
                const uint32_t bps = static_cast<uint32_t>(a[c]->bits_per_sec / 10 * rng.between(5, 15));
                const uint32_t bps_max = std::max(bps, a[c]->bits_per_sec_max);
                for (auto *side : {&a, &b}) {
                    cbq_class *cl = (*side)[c];
                    cbq_set_cl_param(cl, bps, bps_max);
                    cbq_sched_reindex(cl->ifd);
                }
            }
            const int tries = static_cast<int>(rng.between(1, 4));
            for (int t = 0; t < tries; t++) {
                if (gethrtime() < idx->ifd.sched_quiet_) {
                    quiet_answers_++;
                }
                const int64_t got = tag_of(cbq_dequeue_next(idx));
                const int64_t want = tag_of(cbq_dequeue_next_scan(ref));
                if (got != want) {
                    ADD_FAILURE() << "seed " << seed << " step " << step << " at " << gethrtime()
                                  << ": index " << got << ", scan " << want;
                    return released;
                }
                if (got < 0) {
                    break;
                }
                released++;
                const uint64_t len = lens[static_cast<size_t>(got & 0xffffffff)];
                advance(static_cast<int64_t>(len * 8 * 1000000000ULL / link));
            }
            advance(rng.below(3) == 0 ? rng.between(0, 3 * kMs) : rng.between(0, 200000));
        }
        for (size_t i = 0; i < a.size() && !HasFailure(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(a[i]->q_.count, b[i]->q_.count);
            EXPECT_EQ(a[i]->npackets, b[i]->npackets);
            EXPECT_EQ(a[i]->nbytes, b[i]->nbytes);
            EXPECT_EQ(a[i]->borrows, b[i]->borrows);
            EXPECT_EQ(a[i]->avgidle, b[i]->avgidle);
            EXPECT_EQ(a[i]->avgidle_max, b[i]->avgidle_max);
            EXPECT_EQ(a[i]->bytes_alloc_, b[i]->bytes_alloc_);
        }
        for (int p = 0; p < CBQ_NPRIO; p++) {
            EXPECT_EQ(idx->ifd.backlogged_[p], ref->ifd.backlogged_[p]);
            EXPECT_EQ(idx->ifd.prio_ring_[p] != nullptr, ref->ifd.prio_ring_[p] != nullptr);
        }
        return released;
    }

    // Deletes every class of s, leaves first, as clearing an interface does.
    void clear(ifstate *s) {
        while (s->classes.count != 0) {
            for (cbq_node *nd = s->classes.tail; nd != nullptr; nd = nd->prev) {
                cbq_class *cl = static_cast<cbq_class *>(nd->obj);
                if (is_a_parent(s, cl) == 0) {
                    cbq_delete_class_t(s, cl);
                    break;
                }
            }
        }
        sink()->clear();
    }
};

// Among the decisions many come before the time a decision that found
// none learnt, and are answered at once: as the scan answers them.
TEST_F(SchedulerOrderTest, IndexChoosesAsTheScanOnRandomHierarchies) {
    size_t released = 0;
    for (uint64_t seed = 1; seed <= 200 && !HasFailure(); seed++) {
        released += scenario(seed);
        clear(&mod()->out);
        clear(&mod()->in);
    }
    std::printf("[ figures  ] %zu packets released alike, %zu decisions answered from a failed one\n",
                released, quiet_answers_);
    EXPECT_GT(released, 10000u);
    EXPECT_GT(quiet_answers_, 1000u);
}

// Hierarchical sharing narrows which borrowers may send; the index narrows
// its groups the same way, also while rates change under traffic.
TEST_F(SchedulerOrderTest, IndexChoosesAsTheScanWithHierarchicalSharing) {
    sharing_ = CBQ_SHARING_HIERARCHICAL;
    size_t released = 0;
    for (uint64_t seed = 1; seed <= 200 && !HasFailure(); seed++) {
        released += scenario(seed);
        clear(&mod()->out);
        clear(&mod()->in);
    }
    std::printf("[ figures  ] %zu packets released alike\n", released);
    EXPECT_GT(released, 10000u);
}

TEST_F(SchedulerOrderTest, IndexChoosesAsTheScanWithManyLenders) {
    size_t released = 0;
    for (uint64_t seed = 1; seed <= 30 && !HasFailure(); seed++) {
        released += wide_scenario(seed);
        clear(&mod()->out);
        clear(&mod()->in);
    }
    std::printf("[ figures  ] %zu packets released alike, %zu decisions answered from a failed one\n",
                released, quiet_answers_);
    EXPECT_GT(released, 5000u);
    EXPECT_GT(quiet_answers_, 100u);
}

TEST_F(SchedulerOrderTest, IndexChoosesAsTheScanOnALongRing) {
    size_t released = 0;
    for (uint64_t seed = 1; seed <= 2 && !HasFailure(); seed++) {
        released += long_scenario(seed, 4200);
        clear(&mod()->out);
        clear(&mod()->in);
    }
    std::printf("[ figures  ] %zu packets released alike\n", released);
    EXPECT_GT(released, 1000u);
}

// A direction whose index cannot have its memory scans, and its packets
// leave as before; the next rebuild that gets the memory indexes again,
// and the last class to go frees it.
TEST_F(SchedulerOrderTest, ADirectionWithoutMemoryForItsIndexScans) {
    Rng rng{3};
    std::vector<Shape> shapes{root_shape(rng, 2)};
    for (int i = 1; i < 40; i++) {
        shapes.push_back(child_of(rng, shapes, 0, 2));
    }
    ifstate *s = &mod()->out;
    std::vector<cbq_class *> cls = build(s, shapes, false);
    ASSERT_EQ(cls.size(), shapes.size());
    ASSERT_EQ(s->ifd.sched_indexed_, 1);

    cbq_sched_free(&s->ifd);
    kr::fail_all_allocs(kr::FAULT_KMEM);
    cbq_sched_reindex(&s->ifd);
    kr::clear_alloc_faults();
    EXPECT_EQ(s->ifd.sched_indexed_, 0);
    EXPECT_EQ(s->ifd.sched_mem_, nullptr);

    for (size_t c = 0; c < cls.size(); c++) {
        push_on(s, cls[c], 64, static_cast<uint32_t>(c), static_cast<uint32_t>(c));
    }
    size_t out = 0;
    for (int i = 0; i < 100000 && out < cls.size(); i++) {
        if (tag_of(cbq_dequeue_next(s)) >= 0) {
            out++;
        } else {
            advance(kMs);
        }
    }
    EXPECT_EQ(out, cls.size());

    cbq_sched_reindex(&s->ifd);
    EXPECT_EQ(s->ifd.sched_indexed_, 1);
    EXPECT_NE(s->ifd.sched_mem_, nullptr);
    clear(s);
    EXPECT_EQ(s->ifd.sched_mem_, nullptr);
}

// Without an index, a decision before the time failed scans found for the
// earliest send answers at once, one before the time an underlimit pass
// found for the earliest underlimit class skips that pass, and a WRR
// decision tests only the borrowers with allowance left until a new round
// is due; each must answer as the plain scan would.
TEST_F(SchedulerOrderTest, ScanThatRemembersAFailedScanChoosesAsThePlainScan) {
    korvo_sched_index_min = UINT32_MAX;  // restored by TearDown
    size_t released = 0;
    for (uint64_t seed = 1; seed <= 200 && !HasFailure(); seed++) {
        released += seed % 4 == 0 ? wide_scenario(seed) : scenario(seed);
        clear(&mod()->out);
        clear(&mod()->in);
    }
    std::printf("[ figures  ] %zu packets released alike, %zu decisions answered from a failed scan\n",
                released, quiet_answers_);
    EXPECT_GT(released, 10000u);
    EXPECT_GT(quiet_answers_, 1000u);
}

// ----------------------------------------------------------- link sharing

// A 10 Mbit/s link below the scheduler: the test dequeues whenever the
// link is free and advances virtual time by the packet's transmission time,
// or to the next clock tick when the scheduler has nothing to send.
class LinkSharingTest : public SchedulerTest {
protected:
    static constexpr uint32_t kLink = 10000000;  // bit/s
    static constexpr uint32_t kPkt = 1500;       // bytes
    static constexpr int64_t kTick = 1 * kMs;    // HZ 1000

    // Runs for duration ns keeping the queues of the greedy classes
    // non-empty.  Returns the bytes each class of measured sent.
    std::vector<uint64_t> run(int64_t duration, const std::vector<cbq_class *> &greedy,
                              const std::vector<cbq_class *> &measured) {
        std::vector<uint32_t> start;
        for (cbq_class *c : measured) {
            start.push_back(c->nbytes);
        }
        const int64_t end = gethrtime() + duration;
        while (gethrtime() < end) {
            for (cbq_class *c : greedy) {
                while (c->q_.count < 4) {
                    push(c, kPkt, 0);
                }
            }
            mblk_t *mp = cbq_dequeue_next(ifs());
            if (mp != nullptr) {
                freemsg(mp);
                advance(static_cast<int64_t>(kPkt) * 8 * 1000000000 / kLink);
            } else {
                advance(kTick - gethrtime() % kTick);
            }
        }
        std::vector<uint64_t> out;
        for (size_t i = 0; i < measured.size(); i++) {
            out.push_back(measured[i]->nbytes - start[i]);
        }
        return out;
    }

    static double mbps(uint64_t bytes, int64_t ns) { return bytes * 8.0 * 1000.0 / ns; }
};

constexpr int64_t kTen = 10000 * kMs;

class LinkSharingModes : public LinkSharingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkSharingModes, GreedyLeavesGetTheirRatesAndTheSurvivorTakesTheLink) {
    cbq_class *root = add_root(kLink, GetParam());
    cbq_class *a = add_class("a", root, 6000000, 10000000, 1);
    cbq_class *b = add_class("b", root, 4000000, 10000000, 1);

    std::vector<uint64_t> both = run(kTen, {a, b}, {a, b});
    const double ra = mbps(both[0], kTen), rb = mbps(both[1], kTen);
    std::vector<uint64_t> alone = run(kTen, {a}, {a});
    const double ra2 = mbps(alone[0], kTen);
    std::printf("[ figures  ] %s: a %.4f Mbit/s, b %.4f Mbit/s; a alone %.4f Mbit/s; borrows a %u b %u\n",
                GetParam() ? "WRR" : "PRR", ra, rb, ra2, a->borrows, b->borrows);

    EXPECT_NEAR(ra, 6.0, 6.0 * 0.02);
    EXPECT_NEAR(rb, 4.0, 4.0 * 0.02);
    EXPECT_NEAR(ra2, 10.0, 10.0 * 0.02);
}

INSTANTIATE_TEST_SUITE_P(PrrAndWrr, LinkSharingModes, ::testing::Values(false, true), mode_name);

TEST_F(LinkSharingTest, WrrSplitsBorrowedBandwidthByAllotment) {
    cbq_class *root = add_root(kLink, true);
    cbq_class *a = add_class("a", root, 2000000, 10000000, 1);
    cbq_class *b = add_class("b", root, 1000000, 10000000, 1);
    const uint32_t borrows_a = a->borrows, borrows_b = b->borrows;

    std::vector<uint64_t> sent = run(kTen, {a, b}, {a, b});
    const double ra = mbps(sent[0], kTen), rb = mbps(sent[1], kTen);
    const double borrowed_a = ra - 2.0, borrowed_b = rb - 1.0;
    const double by_counter = double(a->borrows - borrows_a) / double(b->borrows - borrows_b);
    std::printf(
        "[ figures  ] WRR 2:1: a %.4f Mbit/s, b %.4f Mbit/s; borrowed a %.4f b %.4f (ratio %.4f); "
        "borrowed packets a %u b %u (ratio %.4f)\n",
        ra, rb, borrowed_a, borrowed_b, borrowed_a / borrowed_b, a->borrows - borrows_a,
        b->borrows - borrows_b, by_counter);

    EXPECT_NEAR(ra + rb, 10.0, 10.0 * 0.02);
    EXPECT_NEAR(borrowed_a / borrowed_b, 2.0, 2.0 * 0.05);
    EXPECT_NEAR(by_counter, 2.0, 2.0 * 0.05);
}

}  // namespace
}  // namespace korvo_test
