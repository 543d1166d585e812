// Class records: time tables, WRR weights, priority rings, tree links,
// lookups, statistics and deletion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "korvo_shaping_fixture.h"

namespace korvo_test {
namespace {

// These tests build small class trees through the fixture helpers and read the results straight
// from the class records and from the ifd counters shared by the classes of one interface. A test
// starts with add_root or, in the lookup test, with a search before any root exists. Creating,
// changing and deleting classes must then keep the tables, weights, rings and sibling links in
// agreement. Refused creations are compared with a snapshot taken beforehand. Tests that expect
// trace text set korvo_debug first and put it back to 0 afterwards.
class ClassesTest : public ShapingFixture {};

// Transmission time of len bytes as the scheduler reads the table.
int64_t table_time(const int64_t *tbl, uint32_t len) {
    // The table has 256 entries, so a length is split into its high and low byte and len must stay
    // below 65536. The high part is read as a byte count and scaled by 256, which also scales the
    // rounding error of that entry by 256.
    return (tbl[len >> 8] << 8) + tbl[len & 0xff];
}

struct RateCase {
    // A zero bps alone gives 0x7fffffff ns a byte, while a zero bps_max gives an all-zero table.
    // With both at zero, both tables are zero.
    uint32_t bps;
    uint32_t bps_max;
    int64_t t1, t3, t255;              // len2time_[1], [3], [255]
    int64_t t1_max, t3_max, t255_max;  // the same of len2time_max_
};

// Entry n is the time of n bytes rounded to the ns, also where a byte
// takes a fraction of a ns more than a whole number (6 and 90 Mbit/s) or
// where whole ns per bit would be far off (400 Mbit/s: 20 ns a byte, not
// 2 * 8; 3 Gbit/s: 2.67 ns, not 0).
TEST_F(ClassesTest, TimeTablesFollowTheRates) {
    // The entries cannot be built by multiplying entry 1. At 6 Mbit/s a byte takes 1333.33 ns, so
    // entry 1 is 1333, yet entry 3 is 4000 and not 3 * 1333 = 3999. The 1 bit/s row needs 64-bit
    // entries, as one byte already takes 8000000000 ns.
    const RateCase cases[] = {
        {1000000, 0, 8000, 24000, 2040000, 0, 0, 0},
        {0, 64000, 0x7fffffff, 3 * 0x7fffffffLL, 255 * 0x7fffffffLL, 125000, 375000, 31875000},
        {0, 0, 0, 0, 0, 0, 0, 0},
        {6000000, 10000000, 1333, 4000, 340000, 800, 2400, 204000},
        {90000000, 400000000, 89, 267, 22667, 20, 60, 5100},
        {3000000000U, 4000000000U, 3, 8, 680, 2, 6, 510},
        {1, 2, 8000000000LL, 24000000000LL, 2040000000000LL, 4000000000LL, 12000000000LL, 1020000000000LL},
    };
    // One root serves all the rows, so each call must overwrite the whole of both tables. Values
    // left from the row before would show up, above all in the all-zero row.
    cbq_class *root = add_root(10000000, false);
    for (const RateCase &c : cases) {
        SCOPED_TRACE(c.bps);
        cbq_set_cl_param(root, c.bps, c.bps_max);
        EXPECT_EQ(root->bits_per_sec, c.bps);
        EXPECT_EQ(root->bits_per_sec_max, c.bps_max);
        EXPECT_EQ(root->len2time_[0], 0);
        EXPECT_EQ(root->len2time_[1], c.t1);
        EXPECT_EQ(root->len2time_[3], c.t3);
        EXPECT_EQ(root->len2time_[255], c.t255);
        EXPECT_EQ(root->len2time_max_[1], c.t1_max);
        EXPECT_EQ(root->len2time_max_[3], c.t3_max);
        EXPECT_EQ(root->len2time_max_[255], c.t255_max);
        for (int n = 1; n < 256; n++) {  // every entry within half a ns of n / 255 of the last
            // The tolerance is 1.0 because two roundings add up: up to half a ns in entry n
            // itself, and up to half a ns in the last entry, from which the expected value is
            // scaled.
            ASSERT_NEAR(static_cast<double>(root->len2time_[n]), c.t255 * (n / 255.0), 1.0) << n;
            ASSERT_NEAR(static_cast<double>(root->len2time_max_[n]), c.t255_max * (n / 255.0), 1.0) << n;
        }
        // The idle limits do not depend on the rates: they are the same for all rows, zero rates
        // included. The running averages start again from 0 after each call.
        EXPECT_EQ(root->maxidle, 100000000);
        EXPECT_EQ(root->maxidle_max, 100000000);
        EXPECT_EQ(root->avgidle, 0);
        EXPECT_EQ(root->avgidle_max, 0);
    }
}

TEST_F(ClassesTest, OneMegabitTimes) {
    cbq_class *root = add_root(1000000, false);
    EXPECT_EQ(root->len2time_[1], 8000);
    EXPECT_EQ(root->len2time_[255], 2040000);
    // 1500 is 5 * 256 + 220, so the lookup gives (40000 << 8) + 1760000 = 10240000 + 1760000 =
    // 12000000 ns.
    EXPECT_EQ(table_time(root->len2time_, 1500), 12000000);
    // The allotment is the rate in bytes per second: 1000000 / 8.
    EXPECT_EQ(root->allotment_, 125000u);
}

TEST_F(ClassesTest, SetParamKeepsAllotmentAndTimes) {
    cbq_class *root = add_root(1000000, true);
    // The odd values written here act as markers: a field that the call resets or recomputes would
    // lose its marker.
    root->last_time = 77;
    root->last_time_max = 78;
    root->avgidle = -5;
    root->bytes_alloc_ = 99;
    const int64_t w = root->w_allotment_;
    cbq_set_cl_param(root, 2000000, 4000000);
    // The new rate would give 2000000 / 8 = 250000, so 125000 shows that the allotment still
    // belongs to the creation rate. Code that relies on it or on the weight must not expect this
    // call to refresh them.
    EXPECT_EQ(root->allotment_, 125000u);
    EXPECT_EQ(root->w_allotment_, w);
    EXPECT_EQ(root->bytes_alloc_, 99);
    EXPECT_EQ(root->last_time, 77);
    EXPECT_EQ(root->last_time_max, 78);
    EXPECT_EQ(root->avgidle, 0);
}

// The weights follow from the sums of the priority. The rates are 100000 and 50000 bytes per
// second, together 150000, and M_ is 150000 / (2 * 1500) = 50. Each weight is the class's own byte
// rate over M_, so 2000 and 1000 bytes, kept with 32 fraction bits.
TEST_F(ClassesTest, WrrWeightsOfTwoClasses) {
    cbq_class *root = add_root(10000000, true, 0);
    cbq_class *a = add_class("a", root, 800000, 800000, 3);
    cbq_class *b = add_class("b", root, 400000, 400000, 3);
    const cbq_ifd &ifd = ifs()->ifd;
    EXPECT_EQ(ifd.alloc_[3], 150000);
    EXPECT_EQ(ifd.num_[3], 2);
    EXPECT_EQ(ifd.M_[3], 50);
    // Adding b must also renew the weight of a. While a was alone, M_ was 100000 / 1500 = 66 and
    // its weight about 1515 bytes.
    EXPECT_EQ(a->w_allotment_, 2000LL << 32);
    EXPECT_EQ(b->w_allotment_, 1000LL << 32);
    // The root counts in its own priority like any class.
    EXPECT_EQ(ifd.num_[0], 1);
    EXPECT_EQ(ifd.alloc_[0], 1250000);
    EXPECT_EQ(ifd.M_[0], 1250000 / 1500);
    // Priorities nobody used.
    EXPECT_EQ(ifd.alloc_[5], 0);
    EXPECT_EQ(ifd.M_[5], 0);
}

TEST_F(ClassesTest, WrrZeroRateGetsTenBytes) {
    cbq_class *root = add_root(10000000, true, 0);
    cbq_class *z = add_class("z", root, 0, 64000, 2);
    // This is 10 << 32, ten bytes in the same fixed-point form. Without a minimum, a zero rate
    // would give the class no weight at all.
    EXPECT_EQ(z->w_allotment_, 0xA00000000LL);
    EXPECT_EQ(ifs()->ifd.alloc_[2], 1);  // floored at 1
    // The sum of 1 divided by 1500 would be 0 in whole numbers, so M_ has its own floor of 1,
    // which keeps it usable as a divisor.
    EXPECT_EQ(ifs()->ifd.M_[2], 1);
}

TEST_F(ClassesTest, PrrModeKeepsWrrFieldsZero) {
    cbq_class *root = add_root(10000000, false, 0);
    cbq_class *a = add_class("a", root, 800000, 800000, 3);
    // The false passed to add_root leaves the weighted counters untouched. The priority rings and
    // prio_mask_ are kept in this mode too, as the ring test relies on them.
    EXPECT_EQ(ifs()->ifd.num_[3], 0);
    EXPECT_EQ(ifs()->ifd.alloc_[3], 0);
    EXPECT_EQ(a->w_allotment_, 0);
}

TEST_F(ClassesTest, AllocStaysFlooredAfterLastClassGoes) {
    cbq_class *root = add_root(10000000, true, 0);
    cbq_class *a = add_class("a", root, 800000, 800000, 4);
    EXPECT_NE(ifs()->ifd.prio_mask_ & (1u << 4), 0u);
    cbq_delete_class_t(ifs(), a);
    // Taking away the 100000 of the last class would leave 0, and the floor turns that into 1. An
    // emptied priority therefore differs from one never used, whose sum is 0, so emptiness must be
    // read from num_ or the ring.
    EXPECT_EQ(ifs()->ifd.alloc_[4], 1);
    EXPECT_EQ(ifs()->ifd.num_[4], 0);
    EXPECT_EQ(ifs()->ifd.prio_ring_[4], nullptr);
    EXPECT_EQ(ifs()->ifd.prio_mask_ & (1u << 4), 0u);
    EXPECT_EQ(root->childp, nullptr);
}

TEST_F(ClassesTest, RingOrderOfOnePriority) {
    cbq_class *root = add_root(10000000, false, 0);
    cbq_class *a = add_class("a", root, 1000, 1000, 2);
    EXPECT_EQ(ifs()->ifd.prio_ring_[2], a);
    // The ring is circular, so a single member points to itself and a walk must stop when it comes
    // back to its start, not at null.
    EXPECT_EQ(a->prio_nextp, a);
    EXPECT_EQ(ifs()->ifd.prio_mask_, (1u << 0) | (1u << 2));
    cbq_class *b = add_class("b", root, 1000, 1000, 2);
    cbq_class *c = add_class("c", root, 1000, 1000, 2);
    // New members join just before the head: the head stays, later members
    // are visited last.
    EXPECT_EQ(ifs()->ifd.prio_ring_[2], a);
    EXPECT_EQ(a->prio_nextp, b);
    EXPECT_EQ(b->prio_nextp, c);
    EXPECT_EQ(c->prio_nextp, a);

    // Leaving: a head hands its place to its successor.
    cbq_delete_class_t(ifs(), a);
    EXPECT_EQ(ifs()->ifd.prio_ring_[2], b);
    EXPECT_EQ(b->prio_nextp, c);
    EXPECT_EQ(c->prio_nextp, b);
    // c is the last member before the head, so here the head stays and only the link of its
    // predecessor b changes.
    cbq_delete_class_t(ifs(), c);
    EXPECT_EQ(b->prio_nextp, b);
    // The mask bit belongs to the priority and not to one class, so it may be cleared only when
    // the ring is empty.
    EXPECT_NE(ifs()->ifd.prio_mask_ & (1u << 2), 0u);
}

TEST_F(ClassesTest, ChildrenAreLinkedByPreviousSibling) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 1000, 1000, 1);     // only child
    cbq_class *b = add_class("b", root, 1000, 1000, 1);     // no prev: first
    cbq_class *c = add_class("c", root, 1000, 1000, 1, b);  // after b
    cbq_class *d = add_class("d", root, 1000, 1000, 1, a);  // after the last
    std::vector<cbq_class *> order;
    for (cbq_class *k = root->childp; k != nullptr; k = k->nextp) {
        order.push_back(k);
        EXPECT_EQ(k->parentp, root);
        // The forward walk alone would miss a wrong prevp, so each step also checks the way back.
        if (k->nextp != nullptr) {
            EXPECT_EQ(k->nextp->prevp, k);
        }
    }
    // The list grows from a to b a, then b c a, then b c a d. The prev argument decides the
    // sibling order, while the list in classes keeps the order of creation.
    EXPECT_EQ(order, (std::vector<cbq_class *>{b, c, a, d}));
    EXPECT_EQ(root->childp->prevp, nullptr);
    EXPECT_EQ(ifs()->classes.count, 5u);
    EXPECT_EQ(ifs()->classes.tail->obj, d);  // creation order

    // Deleting from the middle and from the front keeps the list whole.
    cbq_delete_class_t(ifs(), c);
    cbq_delete_class_t(ifs(), b);
    // Without c the list is b a d. Removing b then has to move childp to a and clear a->prevp.
    EXPECT_EQ(root->childp, a);
    EXPECT_EQ(a->prevp, nullptr);
    EXPECT_EQ(a->nextp, d);
    EXPECT_EQ(d->prevp, a);
}

TEST_F(ClassesTest, BorrowClassAndParentAreKept) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 1000, 2000, 1);
    cbq_class *b = add_class("b", root, 2000, 2000, 1);
    // Only a has a rate below its maximum, and it gets the root as its lender. With equal rates,
    // as for b, borrowp is null, so code that follows it must allow for that.
    EXPECT_EQ(a->borrowp, root);
    EXPECT_EQ(b->borrowp, nullptr);
    EXPECT_EQ(a->ifd, &ifs()->ifd);
    EXPECT_EQ(a->allotment_, 125u);
}

TEST_F(ClassesTest, PreviousSiblingOfAnotherParentUndoesTheCreation) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 1000, 1000, 1);
    cbq_class *b = add_class("b", a, 1000, 1000, 1);
    const kr::KmemStats before = kr::kmem_stats();
    const uint32_t prio_mask = ifs()->ifd.prio_mask_;

    // Priority 6 is used by no other class here, so a ring entry left behind by the undone
    // creation would show as an extra bit in prio_mask_.
    cbq_add_class_req r = class_req("x", 1000, 1000, 6);
    int err = 0;
    EXPECT_EQ(cbq_newclass(ifs(), &r, root, nullptr, b, &err), nullptr);
    // This refusal shows only in the null return. A caller that tests err alone would take it for
    // success.
    EXPECT_EQ(err, 0);
    EXPECT_EQ(ifs()->classes.count, 3u);
    EXPECT_EQ(ifs()->ifd.prio_mask_, prio_mask);
    EXPECT_EQ(root->childp, a);
    EXPECT_EQ(a->nextp, nullptr);
    // Equal byte counts mean that the memory taken for the new class was given back.
    EXPECT_EQ(kr::kmem_stats().bytes, before.bytes);
}

TEST_F(ClassesTest, RefusedCreationsLeaveEverythingAsItWas) {
    // The root is created in weighted mode, so that the sums and weights are in use and a
    // half-done creation would change them.
    cbq_class *root = add_root(10000000, true);
    korvo_debug = 0xff;
    const kr::KmemStats before = kr::kmem_stats();
    // This is a full copy by value. The memcmp at the end therefore covers each counter, ring head
    // and mask without naming them.
    const cbq_ifd ifd = ifs()->ifd;

    cbq_add_class_req r = class_req("p8", 1000, 1000, 8);
    int err = 0;
    EXPECT_EQ(cbq_newclass(ifs(), &r, root, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CBQ_E_PRIO);
    EXPECT_TRUE(has_trace("cbq_newclass : prio too big (8)"));
    r.priority = -1;  // compared unsigned
    err = 0;
    EXPECT_EQ(cbq_newclass(ifs(), &r, root, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CBQ_E_PRIO);

    r.priority = 1;
    for (uint64_t nth : {1, 2}) {  // the record, then its list node
        // Each round fails a different allocation and clears the fault before the next. When the
        // second one fails, the record from the first already exists and must be freed again.
        kr::fail_nth_alloc(nth, kr::FAULT_KMEM);
        err = 0;
        EXPECT_EQ(cbq_newclass(ifs(), &r, root, nullptr, nullptr, &err), nullptr);
        EXPECT_EQ(err, CBQ_E_NOMEM);
        kr::clear_alloc_faults();
    }
    EXPECT_TRUE(has_trace("cbq_newclass : no memory left"));
    korvo_debug = 0;

    EXPECT_EQ(ifs()->classes.count, 1u);
    EXPECT_EQ(root->childp, nullptr);
    EXPECT_EQ(std::memcmp(&ifd, &ifs()->ifd, sizeof ifd), 0);
    EXPECT_EQ(kr::kmem_stats().bytes, before.bytes);
}

TEST_F(ClassesTest, NamesAreCutToTwentyCharacters) {
    cbq_class *root = add_root(10000000, false);
    cbq_add_class_req r = class_req("", 1000, 1000, 1);
    // With no terminator in the request, the copy has to be bounded by length and must add its own
    // NUL, or the std::string below would read past the name.
    std::memset(r.clname.name, 'x', sizeof r.clname.name);  // no NUL at all
    int err = 0;
    cbq_class *cl = cbq_newclass(ifs(), &r, root, nullptr, nullptr, &err);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(cl->classlen, 20);
    EXPECT_EQ(std::string(cl->clname), std::string(20, 'x'));
}

TEST_F(ClassesTest, LookupsByHandle) {
    // The marker -1 shows whether err was written. A successful lookup leaves it alone, so callers
    // must set err themselves before the call.
    int err = -1;
    korvo_debug = 1;
    EXPECT_EQ(class_by_hdl(ifs(), CBQ_HDL_ROOT, &err), nullptr);
    EXPECT_EQ(err, CBQ_E_NO_CLASS);
    EXPECT_TRUE(has_trace("class_by_hdl : root class does not exist"));

    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 1000, 1000, 1);
    err = -1;
    EXPECT_EQ(class_by_hdl(ifs(), CBQ_HDL_ROOT, &err), root);
    EXPECT_EQ(class_by_hdl(ifs(), a->node->handle, &err), a);
    EXPECT_EQ(err, -1);  // written only on failure

    EXPECT_EQ(class_by_hdl(ifs(), CBQ_HDL_DEFAULT, &err), nullptr);
    EXPECT_EQ(err, CBQ_E_NO_CLASS);
    EXPECT_TRUE(has_trace("class_by_hdl : default class does not exist"));
    err = -1;
    EXPECT_EQ(class_by_hdl(ifs(), 0x1234, &err), nullptr);
    EXPECT_EQ(err, CBQ_E_NO_CLASS);
    EXPECT_TRUE(has_trace("class_by_hdl : cannot find clhandle 1234"));
    korvo_debug = 0;

    // The handle and the default_class slot are set together by hand, as a default class carries
    // both.
    a->node->handle = CBQ_HDL_DEFAULT;
    ifs()->ifd.default_class = a;
    EXPECT_EQ(class_by_hdl(ifs(), CBQ_HDL_DEFAULT, &err), a);
}

TEST_F(ClassesTest, LookupsByName) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("web", root, 1000, 1000, 1);
    cbq_class *b = add_class("web", root, 1000, 1000, 1);  // same name, created later
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(class_by_name(ifs(), "web", 3), a);
    EXPECT_EQ(class_by_name(ifs(), "webx", 3), a);  // only len characters count
    // The length must equal that of the stored name: "we" does not find "web", so this is no
    // prefix search.
    EXPECT_EQ(class_by_name(ifs(), "web", 2), nullptr);
    EXPECT_EQ(class_by_name(ifs(), "Web", 3), nullptr);
    EXPECT_EQ(does_class_exist(ifs(), "root", 4), 1);
    EXPECT_EQ(does_class_exist(ifs(), "roo", 3), 0);

    EXPECT_EQ(is_a_parent(ifs(), root), 1);
    EXPECT_EQ(is_a_parent(ifs(), a), 0);
}

TEST_F(ClassesTest, StatisticsCountUpTheTree) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 1000, 1000, 1);
    cbq_class *aa = add_class("aa", a, 1000, 1000, 1);
    cbq_class *b = add_class("b", root, 1000, 1000, 1);
    // The 100 bytes are added to aa, a and root, and the 40 bytes to b and root. The root ends
    // with 2 packets and 140 bytes, while a sees nothing of b.
    cbq_update_cl_stats(aa, 100);
    cbq_update_cl_stats(b, 40);
    EXPECT_EQ(aa->npackets, 1u);
    EXPECT_EQ(aa->nbytes, 100u);
    EXPECT_EQ(a->npackets, 1u);
    EXPECT_EQ(a->nbytes, 100u);
    EXPECT_EQ(b->nbytes, 40u);
    EXPECT_EQ(root->npackets, 2u);
    EXPECT_EQ(root->nbytes, 140u);

    korvo_debug = 0x40;
    // Both counters are set so that one more packet takes them past 0x7fffffff: 0x7fffff00 + 0x100
    // is 0x80000000. They then restart at 1, the byte counter too, whatever the packet length.
    root->npackets = 0x7fffffff;
    root->nbytes = 0x7fffff00;
    cbq_update_cl_stats(b, 0x100);
    EXPECT_EQ(root->npackets, 1u);
    EXPECT_EQ(root->nbytes, 1u);
    EXPECT_TRUE(has_trace("cbq_update_cl_stats : npackets overflow"));
    EXPECT_TRUE(has_trace("cbq_update_cl_stats : nbytes overflow"));
    korvo_debug = 0;
}

TEST_F(ClassesTest, DeletingRootAndDefaultClearsTheirSlots) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *d = add_class("default", root, 1000, 1000, 1);
    d->node->handle = CBQ_HDL_DEFAULT;
    ifs()->ifd.default_class = d;
    // The child goes before the root, so no class is left pointing to a deleted parent.
    cbq_delete_class_t(ifs(), d);
    EXPECT_EQ(ifs()->ifd.default_class, nullptr);
    EXPECT_EQ(ifs()->ifd.root_class, root);
    cbq_delete_class_t(ifs(), root);
    EXPECT_EQ(ifs()->ifd.root_class, nullptr);
    EXPECT_EQ(ifs()->classes.count, 0u);
    EXPECT_EQ(ifs()->ifd.prio_mask_, 0u);
}

TEST_F(ClassesTest, DeletionKeepsAncestorCounts) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 1000, 1000, 1);
    cbq_update_cl_stats(a, 10);
    cbq_delete_class_t(ifs(), a);
    // Counts of a deleted class are not taken back from its ancestors, so a parent may show more
    // than the sum of its present children.
    EXPECT_EQ(root->npackets, 1u);
    EXPECT_EQ(root->nbytes, 10u);
}

TEST_F(ClassesTest, DeletionReleasesQueuedPackets) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 1000000, 1000000, 1);
    ifs()->status = 3;
    queue_len(a, 100);
    queue_len(a, 200);
    // Two packets set a single bit, as the mask only tells that priority 1 has something queued.
    EXPECT_EQ(ifs()->ifd.backlog_mask_, 1u << 1);

    cbq_delete_class_t(ifs(), a);
    EXPECT_EQ(ifs()->ifd.backlogged_[1], 0);
    EXPECT_EQ(ifs()->ifd.backlog_mask_, 0u);
    EXPECT_EQ(ifs()->holdq.count, 0u);
    EXPECT_EQ(sink()->count(), 2u);  // passed on down the stream
}

TEST_F(ClassesTest, DeletionDuringConfigurationHoldsQueuedPackets) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 1000000, 1000000, 1);
    ifs()->status = 3;
    queue_len(a, 100);
    queue_len(a, 200);
    queue_len(ifs()->ifd.root_class, 300);  // root queue stays
    // This flag alone changes where the packets of a deleted class go: into holdq while it is set,
    // down the stream otherwise.
    ifs()->configuring = 1;
    cbq_delete_class_t(ifs(), a);
    ASSERT_EQ(ifs()->holdq.count, 2u);
    // 100 + 200 is also the length of the root's packet, so the count of 2 above is needed to tell
    // the two cases apart.
    EXPECT_EQ(ifs()->holdq.bytes, 300u);
    // Oldest first at the front of the holding queue.
    EXPECT_EQ(static_cast<cbq_qelem *>(ifs()->holdq.head->obj)->len, 100u);
    EXPECT_EQ(static_cast<cbq_qelem *>(ifs()->holdq.tail->obj)->len, 200u);
    EXPECT_EQ(ifs()->ifd.backlogged_[1], 0);
    EXPECT_EQ(ifs()->ifd.backlogged_[0], 1);
    EXPECT_EQ(ifs()->ifd.backlog_mask_, 1u << 0);
    ifs()->configuring = 0;
}

}  // namespace
}  // namespace korvo_test
