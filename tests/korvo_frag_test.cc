// The fragment table through the classification entry: fragments in
// order, reversed and out of order, duplicates and overlaps, drops that
// mark a datagram, expiry, datagrams sharing an identifier, class
// deletion, parking of the first fragment and short memory.
#include <gtest/gtest.h>

#include <platform/kmem_stats.h>

#include <cstring>
#include <vector>

#include "korvo_shaping_fixture.h"

namespace korvo_test {
namespace {

class FragTest : public ShapingFixture {
protected:
    void SetUp() override {
        ShapingFixture::SetUp();
        mod()->mac_addr_sz = 0;  // the IP header starts each message
        root_ = add_root(10000000, false);
        a_ = add_class("a", root_, 1000000, 1000000, 1);
        ifs()->status = 3;
    }

    // A fragment [off, off + len) of datagram ident to raddr; its payload
    // bytes hold off / 8.
    static mblk_t *frag(uint16_t off, uint16_t len, bool more, uint16_t ident = 0x4242,
                        uint8_t raddr_last = 2) {
        std::vector<uint8_t> h = ipv4_header(0, 17, static_cast<uint16_t>(20 + len));
        h[4] = static_cast<uint8_t>(ident >> 8);
        h[5] = static_cast<uint8_t>(ident);
        const uint16_t word = static_cast<uint16_t>((more ? 0x2000 : 0) | (off / 8));
        h[6] = static_cast<uint8_t>(word >> 8);
        h[7] = static_cast<uint8_t>(word);
        h[19] = raddr_last;
        mblk_t *mp = allocb(20 + len, BPRI_HI);
        std::memcpy(mp->b_wptr, h.data(), 20);
        std::memset(mp->b_wptr + 20, off / 8, len);
        if (off == 0 && len >= 4) {  // UDP ports of the first fragment
            mp->b_wptr[20] = 0x13;
            mp->b_wptr[21] = 0x88;
            mp->b_wptr[22] = 0x17;
            mp->b_wptr[23] = 0x70;
        }
        mp->b_wptr += 20 + len;
        return mp;
    }
    void send(mblk_t *mp) {
        pkt_info p{};
        cbq_class_queue(ifs(), mp, &p);
    }
    // F1 [0,16), F2 [16,32), F3 [32,40) final.
    void f1() { send(frag(0, 16, true)); }
    void f2() { send(frag(16, 16, true)); }
    void f3() { send(frag(32, 8, false)); }

    // Fragment offsets (bytes) of a queue's messages, front first.
    static std::vector<int> offsets(const cbq_list &q) {
        std::vector<int> out;
        for (cbq_node *n = q.head; n != nullptr; n = n->next) {
            const uint8_t *h = static_cast<cbq_qelem *>(n->obj)->mp->b_rptr;
            out.push_back(((h[6] & 0x1f) << 8 | h[7]) * 8);
        }
        return out;
    }
    static std::vector<int> offsets(const std::vector<mblk_t *> &msgs) {
        std::vector<int> out;
        for (const mblk_t *m : msgs) {
            out.push_back(((m->b_rptr[6] & 0x1f) << 8 | m->b_rptr[7]) * 8);
        }
        return out;
    }
    std::vector<cbq_dtgm *> datagrams() const {
        std::vector<cbq_dtgm *> out;
        for (cbq_dtgm *head : ifs()->frag_tbl) {
            for (cbq_dtgm *d = head; d != nullptr; d = d->next) {
                out.push_back(d);
            }
        }
        return out;
    }
    cbq_dtgm *only() const {
        std::vector<cbq_dtgm *> d = datagrams();
        EXPECT_EQ(d.size(), 1u);
        return d.empty() ? nullptr : d[0];
    }
    // Stored messages of d's entries and their ranges.
    static std::vector<std::pair<int, int>> entries(const cbq_dtgm *d, bool stored_only = false) {
        std::vector<std::pair<int, int>> out;
        for (const cbq_frag *f = d->first; f != nullptr; f = f->next) {
            if (!stored_only || f->mp != nullptr) {
                out.emplace_back(f->offset, f->end);
            }
        }
        return out;
    }
    std::vector<int> sent() {
        std::vector<mblk_t *> m = sink()->take();
        std::vector<int> out = offsets(m);
        for (mblk_t *x : m) {
            freemsg(x);
        }
        return out;
    }

    cbq_class *root_ = nullptr;
    cbq_class *a_ = nullptr;
};

using Offs = std::vector<int>;
using Ranges = std::vector<std::pair<int, int>>;

TEST_F(FragTest, InOrderFragmentsGoAsTheyCome) {
    f1();
    EXPECT_EQ(offsets(a_->q_), Offs({0}));
    cbq_dtgm *d = only();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->cl, a_);
    EXPECT_EQ(d->expected, 16);
    EXPECT_EQ(d->to_keep, 1);
    f2();
    EXPECT_EQ(offsets(a_->q_), Offs({0, 16}));
    EXPECT_EQ(entries(d), Ranges({{0, 16}, {16, 32}}));
    EXPECT_TRUE(entries(d, true).empty());  // place markers only
    korvo_debug = 0x04;
    f3();
    EXPECT_TRUE(has_trace("cbq_class_queue : reassembly done"));
    EXPECT_EQ(offsets(a_->q_), Offs({0, 16, 32}));
    EXPECT_TRUE(datagrams().empty());
}

TEST_F(FragTest, ReversedFragmentsWaitForTheFirst) {
    f3();
    cbq_dtgm *d = only();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->holes, 1);
    EXPECT_EQ(d->cl, nullptr);
    f2();
    EXPECT_EQ(d->holes, 1);
    EXPECT_EQ(a_->q_.count, 0u);
    EXPECT_EQ(entries(d, true), Ranges({{16, 32}, {32, 40}}));
    f1();
    EXPECT_EQ(offsets(a_->q_), Offs({0, 16, 32}));
    EXPECT_TRUE(datagrams().empty());
}

TEST_F(FragTest, OneOutOfOrderSwitchesToReassembly) {
    f1();
    f3();
    cbq_dtgm *d = only();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->expected, 0);
    EXPECT_EQ(d->holes, 1);
    EXPECT_EQ(offsets(a_->q_), Offs({0}));
    f2();
    EXPECT_EQ(offsets(a_->q_), Offs({0, 16, 32}));
    EXPECT_TRUE(datagrams().empty());
}

TEST_F(FragTest, DuplicatesAndOverlapsNeverQueueTwice) {
    f3();
    f2();
    cbq_dtgm *d = only();
    ASSERT_NE(d, nullptr);
    const kr::KmemStats before = kr::kmem_stats();
    send(frag(16, 16, true));  // duplicate of F2
    send(frag(20, 8, true));   // inside F2
    EXPECT_EQ(kr::kmem_stats().mblks, before.mblks);
    EXPECT_EQ(entries(d), Ranges({{16, 32}, {32, 40}}));
    EXPECT_EQ(d->holes, 1);
    // A first fragment that runs into F2 is trimmed to where F2 begins.
    send(frag(0, 24, true));
    EXPECT_EQ(offsets(a_->q_), Offs({0, 16, 32}));
    EXPECT_TRUE(datagrams().empty());

    // One fragment covering two stored ones replaces them.
    send(frag(32, 8, false, 7));
    send(frag(16, 8, true, 7));
    send(frag(8, 32, true, 7));  // covers [16,24) and [32,40)
    d = only();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(entries(d), Ranges({{8, 40}}));
    EXPECT_EQ(d->holes, 1);  // only the gap before it
}

TEST_F(FragTest, ADropMarksTheDatagram) {
    // Its first fragment admitted, the rest follow into a full queue.
    f1();
    queue_len(a_, 65536, 60);
    f2();
    EXPECT_EQ(offsets(a_->q_).size(), 3u);
    EXPECT_EQ(a_->drops, 0u);
    f3();
    EXPECT_EQ(a_->q_.count, 4u);
    EXPECT_TRUE(datagrams().empty());

    // A first fragment dropped at a full queue: the others are freed.
    korvo_debug = 0x04;
    send(frag(0, 16, true, 9));
    EXPECT_EQ(a_->drops, 1u);
    cbq_dtgm *d = only();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->to_delete, 1);
    send(frag(16, 16, true, 9));
    EXPECT_TRUE(has_trace("cbq_class_queue : freeing the frag marked to delete"));
    send(frag(32, 8, false, 9));
    EXPECT_EQ(a_->q_.count, 4u);
    EXPECT_EQ(a_->drops, 1u);  // the later ones are freed, not counted
    EXPECT_TRUE(datagrams().empty());

    // Stored fragments go with the drop; later ones are refused.
    while (a_->q_.count != 0) {
        freemsg(cbq_getq(&a_->q_, CBQ_Q_FRONT, nullptr, nullptr, nullptr, nullptr));
    }
    a_->ifd->backlogged_[a_->priority] = 0;
    a_->ifd->backlog_mask_ = 0;
    send(frag(32, 8, false, 10));  // stored
    send(frag(0, 16, true, 10));   // stored: the datagram is in reassembly
    queue_len(a_, 65536, 60);
    send(frag(16, 16, true, 10));  // completes it: F1 is dropped, F2 and F3 go with it
    EXPECT_TRUE(datagrams().empty());
    EXPECT_EQ(a_->q_.count, 1u);
    EXPECT_EQ(a_->drops, 2u);
}

TEST_F(FragTest, IncompleteDatagramsExpireBetween60And75Seconds) {
    ifs()->frag_timer.id = qtimeout(ifs()->q, cbq_frag_timer, ifs(),
                                    drv_usectohz(static_cast<clock_t>(ifs()->frag_timer.period)));
    const hrtime_t t0 = gethrtime();
    engine().advance(1'000'000'000);
    f3();                        // stored
    send(frag(0, 16, true, 5));  // in order, nothing stored
    EXPECT_EQ(datagrams().size(), 2u);
    engine().advance_to(t0 + 74'999'000'000);
    EXPECT_EQ(datagrams().size(), 2u);  // 59 s old at the 60 s round
    korvo_debug = 0x20;
    engine().advance_to(t0 + 75'000'000'000);
    EXPECT_TRUE(datagrams().empty());
    EXPECT_TRUE(has_trace_prefix("cbq_frag_timer : found obsolete datagram"));
    EXPECT_TRUE(has_trace("cbq_frag_timer : popped for iface krsink0,DOWN"));
    EXPECT_NE(ifs()->frag_timer.id, timeout_id_t{});  // re-armed
}

TEST_F(FragTest, DatagramsAreKeyedByTheirAddressesToo) {
    send(frag(0, 16, true, 1, 2));
    send(frag(0, 16, true, 1, 3));
    EXPECT_EQ(datagrams().size(), 2u);
    send(frag(16, 8, false, 1, 3));
    std::vector<cbq_dtgm *> left = datagrams();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->raddr, net32(0x0a000002));
    EXPECT_EQ(offsets(a_->q_), Offs({0, 0, 16}));
}

TEST_F(FragTest, DeletedClassHandsItsFragmentsToTheHoldingQueue) {
    f1();
    send(frag(48, 8, false));  // stored
    send(frag(32, 8, true));   // stored, lower offset
    ASSERT_EQ(entries(only(), true), Ranges({{32, 40}, {48, 56}}));
    korvo_debug = 0x02;
    cbq_xfer_frag(ifs(), a_);
    EXPECT_TRUE(has_trace("cbq_xfer_frag : found fragments to move to global queue"));
    EXPECT_TRUE(datagrams().empty());
    EXPECT_EQ(offsets(ifs()->holdq), Offs({32, 48}));

    // Through the interface's clearing: the class queue is released, then
    // the moved fragments, lowest offset first.
    cbq_reclassq(ifs(), 1);
    sent();
    send(frag(0, 16, true, 3));
    send(frag(48, 8, false, 3));
    send(frag(32, 8, true, 3));
    cbq_clear_interface(ifs());
    EXPECT_EQ(sent(), Offs({0, 0, 32, 48}));  // F1 of both datagrams, then the stored ones
    EXPECT_TRUE(datagrams().empty());
}

// However a class goes, no datagram keeps referring to it: during a
// configuration its stored fragments go behind its queued packets in the
// holding queue, outside one they leave unshaped with them.
TEST_F(FragTest, DeletingAClassLeavesNoDatagramOfIt) {
    for (int configuring : {1, 0}) {
        SCOPED_TRACE(configuring);
        cbq_class *b = add_class("b", root_, 1000000, 1000000, 1, a_);
        f1();
        send(frag(32, 8, false));  // stored
        ASSERT_EQ(only()->cl, a_);
        ifs()->configuring = configuring;
        cbq_delete_class_t(ifs(), a_);
        EXPECT_TRUE(datagrams().empty());
        if (configuring) {
            EXPECT_EQ(offsets(ifs()->holdq), Offs({0, 32}));
            cbq_reclassq(ifs(), 1);
        }
        EXPECT_EQ(sent(), Offs({0, 32}));
        ifs()->configuring = 0;
        // Later fragments of that datagram start afresh.
        send(frag(16, 16, true));
        ASSERT_EQ(datagrams().size(), 1u);
        EXPECT_EQ(only()->cl, nullptr);
        cbq_flush_frag_tbl(ifs());
        sent();
        a_ = b;  // the next round deletes b
    }
}

TEST_F(FragTest, ParkedFirstFragmentMakesNoRecord) {
    cbq_fl_configuring = 1;
    f1();
    EXPECT_EQ(ifs()->holdq.count, 1u);
    EXPECT_TRUE(datagrams().empty());
    f2();
    f3();
    ASSERT_EQ(datagrams().size(), 1u);
    EXPECT_EQ(a_->q_.count, 0u);
    cbq_reclassq(ifs(), 0);  // still configuring filters: stays held
    EXPECT_EQ(ifs()->holdq.count, 1u);
    cbq_fl_configuring = 0;
    cbq_reclassq(ifs(), 0);
    EXPECT_EQ(offsets(a_->q_), Offs({0, 16, 32}));
    EXPECT_TRUE(datagrams().empty());
}

TEST_F(FragTest, ShortMemory) {
    struct Case {
        const char *name;
        uint64_t nth;  // kmem allocation to fail
        bool first;    // the first fragment, else a later one arriving first
    } cases[] = {
        {"record of a first fragment", 1, true},
        {"entry of a first fragment", 2, true},
        {"record of a later fragment", 1, false},
        {"entry of a later fragment", 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kr::fail_nth_alloc(c.nth, kr::FAULT_KMEM);
        send(c.first ? frag(0, 16, true) : frag(32, 8, false));
        kr::clear_alloc_faults();
        EXPECT_TRUE(datagrams().empty());
        // Queued on the root without a datagram.
        EXPECT_EQ(root_->q_.count, 1u);
        freemsg(cbq_getq(&root_->q_, CBQ_Q_FRONT, nullptr, nullptr, nullptr, nullptr));
        root_->ifd->backlogged_[root_->priority] = 0;
        root_->ifd->backlog_mask_ = 0;
        // Later fragments start a record of their own.
        send(frag(16, 16, true));
        ASSERT_EQ(datagrams().size(), 1u);
        cbq_flush_frag_tbl(ifs());
        EXPECT_EQ(sent(), Offs({16}));
    }
}

}  // namespace
}  // namespace korvo_test
