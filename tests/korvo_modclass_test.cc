// Modifying and deleting classes through the control device: rates,
// marking and flag in place, moves with their counters, refused cycles,
// borrowing after a move, priority changes of backlogged classes, and
// deletion of leaves, the root and the default class, also while the
// interface is being configured.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <platform/sinkdrv.h>

#include "korvo_config_fixture.h"

namespace korvo_test {
namespace {

// A modify record for clh keeping what the caller does not change.
cbq_mod_class_req mod_rec(uint32_t ifh, const cbq_class *cl, uint32_t clh) {
    // Filled from the class as it stands, so a test changes only the fields it is about. The
    // handle is passed apart from cl because a record may have to name a class that does not
    // exist, as the 4242 case below does.
    cbq_mod_class_req r{};
    r.ifhandle = ifh;
    r.clhandle = clh;
    r.bits_per_sec = cl->bits_per_sec;
    r.bits_per_sec_max = cl->bits_per_sec_max;
    r.tos_out_mask = cl->tos_out_mask;
    r.tos_out_mark = cl->tos_out_mark;
    r.send_fl_event = cl->send_fl_event;
    // The root has no parent and a first child has no sibling before it; both are written as
    // CBQ_HDL_NONE. For B the record says parent root, previous A, which is where B already is, so
    // sending it back unchanged moves nothing.
    r.parhandle = cl->parentp != nullptr ? cl->parentp->node->handle : CBQ_HDL_NONE;
    r.prevhandle = cl->prevp != nullptr ? cl->prevp->node->handle : CBQ_HDL_NONE;
    r.priority = cl->priority;
    return r;
}

// root (10M, prio 0) with A (prio 2) and B (prio 3) under it, C under A.
class ModClassTest : public ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
        // The rates decide borrowing: A has 4M and a maximum of 8M, while B and C have equal pairs
        // and so start without a class to borrow from. B names a_ as its previous sibling, which
        // gives the order A, B that the tests compare with.
        a_ = new_class(add_class_rec(ifh_, "A", CBQ_HDL_ROOT, CBQ_HDL_NONE, 4000000, 8000000, 2));
        b_ = new_class(add_class_rec(ifh_, "B", CBQ_HDL_ROOT, a_, 2000000, 2000000, 3));
        c_ = new_class(add_class_rec(ifh_, "C", a_, CBQ_HDL_NONE, 1000000, 1000000, 2));
    }

    int mod(const cbq_mod_class_req &r) { return cmd(CBQ_MOD_CLASS, record(r)).error; }
    int del(uint32_t clh) { return cmd(CBQ_DEL_CLASS, record(cbq_cl_req{ifh_, clh})).error; }
    // Reads the class at the time of the call. After a successful mod() a test has to call it
    // again, since an older record still carries the former parent, sibling and rates and would
    // put them back.
    cbq_mod_class_req keep(uint32_t clh) { return mod_rec(ifh_, cls(clh), clh); }

    // Children of clh in sibling order.
    std::vector<std::string> children(uint32_t clh) {
        std::vector<std::string> out;
        // Follows the forward links and checks the parent and back links on the way, so each
        // comparison of sibling order also tests the links a move has to repair.
        for (const cbq_class *c = cls(clh)->childp; c != nullptr; c = c->nextp) {
            out.emplace_back(c->clname);
            EXPECT_EQ(c->parentp, cls(clh));
            EXPECT_TRUE(c->nextp == nullptr || c->nextp->prevp == c);
        }
        return out;
    }

    // Queues a packet of len bytes on clh that stays there (the direction
    // is not shaping, and nothing releases it in these tests).
    void hold_packet(uint32_t clh, uint32_t len = 100) {
        cbq_class *cl = cls(clh);
        // The status is 3 only for the queueing call and goes back to 0 at the end. The average
        // idle time and its maximum are set far below zero, so the class counts as over its limit
        // and the packet is queued instead of being sent on.
        out_->status = 3;
        cl->avgidle = cl->avgidle_max = -1'000'000'000'000;
        pkt_info pkt{};
        pkt.proto = 17;
        pkt.len = len;
        mblk_t *mp = allocb(len, BPRI_HI);
        // allocb returns an empty message; moving the write pointer gives it len bytes of data.
        // The bytes are not set, as only the length and the protocol in pkt matter here.
        mp->b_wptr += len;
        mutex_enter(&mod_->lock);
        cbq_queue_packet(out_, cl, mp, nullptr, &pkt);
        mutex_exit(&mod_->lock);
        out_->status = 0;
    }

    uint32_t a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(ModClassTest, AModifyInPlaceChangesRatesMarkingAndFlagOnly) {
    cbq_mod_class_req r = keep(b_);
    r.bits_per_sec = 3000000;
    r.bits_per_sec_max = 6000000;
    r.tos_out_mask = 0xfc;
    r.tos_out_mark = 0x20;
    r.send_fl_event = 1;
    const cbq_ifd &ifd = out_->ifd;
    // A copy, because ifd refers to the live interface state and shows the new sum after mod().
    const int64_t alloc3 = ifd.alloc_[3];
    ASSERT_EQ(mod(r), 0);
    const cbq_class *b = cls(b_);
    EXPECT_EQ(b->bits_per_sec, 3000000u);
    EXPECT_EQ(b->bits_per_sec_max, 6000000u);
    EXPECT_EQ(b->tos_out_mask, 0xfc);
    EXPECT_EQ(b->tos_out_mark, 0x20);
    EXPECT_EQ(b->send_fl_event, 1);
    EXPECT_EQ(b->borrowp, cls(CBQ_HDL_ROOT));  // rates differ: it borrows now
    EXPECT_EQ(b->allotment_, 3000000u >> 3);
    // B is alone at priority 3: the floor at 1 between the subtraction and
    // the addition leaves the sum one above the new allotment.
    EXPECT_EQ(alloc3, 2000000 >> 3);
    // With the numbers: 250000 - 250000 is 0, raised to 1, and 375000 added gives 375001.
    EXPECT_EQ(ifd.alloc_[3], (3000000 >> 3) + 1);
    EXPECT_EQ(ifd.num_[3], 1);
    EXPECT_EQ(children(CBQ_HDL_ROOT), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(b->priority, 3);
}

TEST_F(ModClassTest, AMoveTakesTheCountersAlong) {
    // Taken before the move and still read after it, so the move has to relink this same object
    // and not replace it.
    cbq_class *c = cls(c_);
    for (int i = 0; i < 10; i++) {
        // Counting on C also counts on its ancestors. The 10 packets here and the 40 on A below
        // make 50 for A, with 10 * 100 + 40 * 10 = 1400 bytes. When C leaves it takes 10 packets
        // and 1000 bytes, so A keeps 40 and 400.
        cbq_update_cl_stats(c, 100);
    }
    for (int i = 0; i < 40; i++) {
        cbq_update_cl_stats(cls(a_), 10);
    }
    ASSERT_EQ(cls(a_)->npackets, 50u);
    const uint32_t root_before = cls(CBQ_HDL_ROOT)->npackets;
    cbq_mod_class_req r = keep(c_);
    r.parhandle = b_;
    r.prevhandle = CBQ_HDL_NONE;
    ASSERT_EQ(mod(r), 0);
    EXPECT_EQ(cls(a_)->npackets, 40u);
    EXPECT_EQ(cls(a_)->nbytes, 400u);
    EXPECT_EQ(cls(b_)->npackets, 10u);
    EXPECT_EQ(cls(b_)->nbytes, 1000u);
    EXPECT_EQ(cls(CBQ_HDL_ROOT)->npackets, root_before);  // left one subtree of it, joined another
    EXPECT_TRUE(children(a_).empty());
    EXPECT_EQ(children(b_), std::vector<std::string>{"C"});
    EXPECT_EQ(c->borrowp, nullptr);  // equal rates: no borrowing

    // Placement: first child, then after a given sibling.
    const uint32_t d = new_class(add_class_rec(ifh_, "D", b_));
    EXPECT_EQ(children(b_), (std::vector<std::string>{"D", "C"}));
    r = keep(d);
    // The parent stays B, so this is a move within one list of siblings: D is unlinked from the
    // front and put back behind C.
    r.prevhandle = c_;
    ASSERT_EQ(mod(r), 0);
    EXPECT_EQ(children(b_), (std::vector<std::string>{"C", "D"}));
    r = keep(d);
    r.prevhandle = CBQ_HDL_NONE;
    ASSERT_EQ(mod(r), 0);
    EXPECT_EQ(children(b_), (std::vector<std::string>{"D", "C"}));
    r = keep(c_);
    r.parhandle = a_;
    r.prevhandle = CBQ_HDL_NONE;
    // C now has 1M with a maximum of 4M. The class it borrows from has to be worked out from the
    // new parent, A, and not kept from B.
    r.bits_per_sec_max = 4000000;
    ASSERT_EQ(mod(r), 0);
    EXPECT_EQ(cls(c_)->borrowp, cls(a_));  // rates differ after the move
}

TEST_F(ModClassTest, RefusedRequestsChangeNothing) {
    // Makes the chain root, A, C, D, so that the search for cycles has to look deeper than the
    // direct children of A.
    const uint32_t d = new_class(add_class_rec(ifh_, "D", c_));
    struct Case {
        const char *what;
        uint32_t clh, parh, prevh;
        int32_t prio;
        int code;
    };
    const Case cases[] = {
        {"its own child", a_, c_, CBQ_HDL_NONE, 2, CBQ_E_PARENT},
        {"a deeper descendant", a_, d, CBQ_HDL_NONE, 2, CBQ_E_PARENT},
        {"itself as parent", a_, a_, CBQ_HDL_NONE, 2, CBQ_E_PARENT},
        {"the root under a child", CBQ_HDL_ROOT, a_, CBQ_HDL_NONE, 0, CBQ_E_PARENT},
        {"itself as sibling", b_, CBQ_HDL_ROOT, b_, 3, CBQ_E_PREV},
        {"sibling of another parent", b_, CBQ_HDL_ROOT, c_, 3, CBQ_E_PARENT},
        {"no such parent", b_, 4711, CBQ_HDL_NONE, 3, CBQ_E_PARENT},
        {"no such sibling", b_, CBQ_HDL_ROOT, 4711, 3, CBQ_E_PREV},
        {"no parent for a class", b_, CBQ_HDL_NONE, CBQ_HDL_NONE, 3, CBQ_E_PARENT},
        {"priority 8", b_, CBQ_HDL_ROOT, a_, 8, CBQ_E_PRIO},
        {"negative priority", b_, CBQ_HDL_ROOT, a_, -1, CBQ_E_PRIO},
        {"no such class", 4242, CBQ_HDL_ROOT, CBQ_HDL_NONE, 1, CBQ_E_NO_CLASS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // There is no class 4242 to copy from, so B lends its values to that record and is also
        // the class checked for changes.
        const cbq_class *cl = c.clh == 4242 ? cls(b_) : cls(c.clh);
        cbq_mod_class_req r = mod_rec(ifh_, cl, c.clh);
        r.parhandle = c.parh;
        r.prevhandle = c.prevh;
        r.priority = c.prio;
        // A new rate rides along in each refused request. If the rates were applied before the
        // parent, sibling and priority had been checked, the comparison below would find 1234567
        // in the class.
        r.bits_per_sec = 1234567;
        EXPECT_EQ(mod(r), c.code);
        EXPECT_NE(cl->bits_per_sec, 1234567u);
        EXPECT_EQ(children(CBQ_HDL_ROOT), (std::vector<std::string>{"A", "B"}));
        EXPECT_EQ(children(a_), std::vector<std::string>{"C"});
        EXPECT_EQ(children(c_), std::vector<std::string>{"D"});
    }
    cbq_mod_class_req r = keep(b_);
    r.ifhandle = 4711;
    EXPECT_EQ(mod(r), CBQ_E_IFSTATE);
    // Records that are too short are refused by their length. Seven bytes cannot hold the two
    // 32-bit handles of a delete request.
    EXPECT_EQ(cmd(CBQ_MOD_CLASS, std::vector<uint8_t>(35, 0)).error, CBQ_E_INVAL);
    EXPECT_EQ(cmd(CBQ_DEL_CLASS, std::vector<uint8_t>(7, 0)).error, CBQ_E_INVAL);
}

TEST_F(ModClassTest, APriorityChangeMovesTheBacklog) {
    hold_packet(c_);
    const cbq_ifd &ifd = out_->ifd;
    ASSERT_EQ(ifd.backlogged_[2], 1);
    ASSERT_NE(ifd.backlog_mask_ & (1U << 2), 0u);
    cbq_mod_class_req r = keep(c_);
    r.priority = 5;
    ASSERT_EQ(mod(r), 0);
    EXPECT_EQ(ifd.backlogged_[2], 0);
    EXPECT_EQ(ifd.backlogged_[5], 1);
    // The whole mask is compared: C was the only backlogged class, so bit 2 has to go as well as
    // bit 5 come. A stays at priority 2 without a backlog, which is why prio_mask_ keeps its bit.
    EXPECT_EQ(ifd.backlog_mask_, 1U << 5);
    EXPECT_NE(ifd.prio_mask_ & (1U << 2), 0u);  // A is still at 2
    EXPECT_EQ(ifd.prio_ring_[5], cls(c_));
    // The classes of one priority form a ring, and a ring of one points to itself.
    EXPECT_EQ(cls(c_)->prio_nextp, cls(c_));
    EXPECT_EQ(ifd.num_[2], 1);
    EXPECT_EQ(ifd.num_[5], 1);
}

TEST_F(ModClassTest, DeletingLeavesRootAndDefault) {
    const cbq_ifd &ifd = out_->ifd;
    // Only leaves can be deleted, hence the order C, B, A and then the root.
    EXPECT_EQ(del(a_), CBQ_E_HAS_CHILDREN);
    subscribe(*ctl_, CBQ_EV_CL_STATS);
    ASSERT_EQ(del(c_), 0);
    EXPECT_EQ(event_codes(take_events(*ctl_)), std::vector<uint32_t>{CBQ_EV_CL_STATS});
    ASSERT_EQ(del(b_), 0);  // the only class of priority 3
    EXPECT_EQ(ifd.prio_mask_ & (1U << 3), 0u);
    // 250000 - 250000 gives 0, and the floor leaves 1.
    EXPECT_EQ(ifd.alloc_[3], 1);
    ASSERT_EQ(del(a_), 0);
    EXPECT_EQ(del(a_), CBQ_E_NO_CLASS);

    cbq_add_class_req dflt = add_class_rec(ifh_, "dflt", CBQ_HDL_ROOT);
    dflt.isdefault = 1;
    ASSERT_EQ(new_class(dflt), CBQ_HDL_DEFAULT);
    ASSERT_EQ(del(CBQ_HDL_DEFAULT), 0);
    EXPECT_EQ(ifd.default_class, nullptr);
    // The default class has a fixed handle, so deleting it has to free that handle as well as
    // clear default_class, or it could not be added again.
    ASSERT_EQ(new_class(dflt), CBQ_HDL_DEFAULT);
    ASSERT_EQ(del(CBQ_HDL_DEFAULT), 0);

    ASSERT_EQ(del(CBQ_HDL_ROOT), 0);
    EXPECT_EQ(ifd.root_class, nullptr);
    EXPECT_EQ(out_->classes.count, 0u);
    // Without a root its handle names no class, so the parent is not found. A new root can then be
    // made and gets the same handle.
    EXPECT_EQ(add_classes({add_class_rec(ifh_, "E", CBQ_HDL_ROOT)}).error, CBQ_E_PARENT);
    EXPECT_EQ(new_root(), CBQ_HDL_ROOT);
}

TEST_F(ModClassTest, DeletingWhileConfiguringKeepsThePacketsForReclassification) {
    // Two different lengths, so that holdq has to add up the bytes, 300 + 200, and not only count
    // packets.
    hold_packet(c_, 300);
    hold_packet(c_, 200);
    ASSERT_EQ(cmd(CBQ_ENTER_CONFIG, record(cbq_ifh_req{ifh_})).error, 0);
    ASSERT_EQ(del(c_), 0);
    EXPECT_EQ(out_->holdq.count, 2u);
    EXPECT_EQ(out_->holdq.bytes, 500u);
    EXPECT_EQ(out_->ifd.backlog_mask_, 0u);
    ASSERT_EQ(cmd(CBQ_LEAVE_CONFIG, record(cbq_ifh_req{ifh_})).error, 0);
    EXPECT_EQ(out_->holdq.count, 0u);  // classified again

    // Outside config mode the packets go on down the stream.
    hold_packet(b_);
    // Counted after B has queued its packet. Had the packet gone straight through, it would be in
    // kept already and the deletion would add nothing.
    const size_t kept = kr::sink_of(*stream_)->count();
    ASSERT_EQ(del(b_), 0);
    EXPECT_EQ(kr::sink_of(*stream_)->count(), kept + 1);
}

}  // namespace
}  // namespace korvo_test
