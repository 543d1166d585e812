// Class queues: admission, datagram marks, tail drops and their counts,
// TCP retransmissions, the statistics modes, the holding queue.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "korvo_shaping_fixture.h"

namespace korvo_test {
namespace {

class QueuesTest : public ShapingFixture {
protected:
    void SetUp() override {
        ShapingFixture::SetUp();
        root_ = add_root(10000000, false);
        a_ = add_class("a", root_, 1000000, 1000000, 1);
        ifs()->status = 3;
    }

    // Fills a's queue up to a total of exactly bytes accounted bytes (small
    // messages).
    void fill(uint32_t bytes) {
        while (a_->q_.bytes < bytes) {
            const uint32_t left = bytes - a_->q_.bytes;
            queue_len(a_, left > 1500 ? 1500 : left, 60);
        }
    }

    // Lengths of the queued elements, front first.
    static std::vector<uint32_t> lens(const cbq_list &q) {
        std::vector<uint32_t> out;
        for (cbq_node *n = q.head; n != nullptr; n = n->next) {
            out.push_back(static_cast<cbq_qelem *>(n->obj)->len);
        }
        return out;
    }

    cbq_class *root_ = nullptr;
    cbq_class *a_ = nullptr;
};

TEST_F(QueuesTest, ByteLimitAdmitsUpTo65535AndDropsAtTheTail) {
    fill(65535);
    EXPECT_EQ(a_->q_.bytes, 65535u);
    const uint32_t count = a_->q_.count;
    queue_len(a_, 1500, 60);  // one more of any size
    EXPECT_EQ(a_->q_.count, count + 1);
    EXPECT_EQ(a_->q_.bytes, 67035u);
    EXPECT_EQ(a_->drops, 0u);

    korvo_debug = 0x08;
    queue_len(a_, 700, 60);
    EXPECT_EQ(a_->q_.count, count + 1);
    EXPECT_EQ(a_->drops, 1u);
    EXPECT_EQ(a_->bdrops, 700u);
    EXPECT_EQ(root_->drops, 1u);
    EXPECT_EQ(root_->bdrops, 700u);
    EXPECT_TRUE(has_trace("cbq_queue_packet : dropping packet with dtgm ident 0x0. canputnext = 1"));
    korvo_debug = 0;

    // A drop without an accounted length counts the message's bytes.
    queue_len(a_, 0, 90);
    EXPECT_EQ(a_->bdrops, 790u);
}

TEST_F(QueuesTest, QueueAtExactly65536IsFull) {
    fill(65536);
    const uint32_t count = a_->q_.count;
    queue_len(a_, 100, 60);
    EXPECT_EQ(a_->q_.count, count);
    EXPECT_EQ(a_->drops, 1u);
}

TEST_F(QueuesTest, KeptDatagramIsAdmittedToAFullQueue) {
    fill(65536);
    cbq_dtgm d{};
    d.ident = 0x77;
    d.to_keep = 1;
    const uint32_t count = a_->q_.count;
    queue_len(a_, 500, 60, &d);
    EXPECT_EQ(a_->q_.count, count + 1);
    EXPECT_EQ(a_->drops, 0u);
}

TEST_F(QueuesTest, AdmittedFragmentMarksItsDatagramAndTakesItsFlow) {
    cbq_flow flow{};
    cbq_dtgm d{};
    d.flow = &flow;
    queue_len(a_, 100, 60, &d);
    EXPECT_EQ(d.to_keep, 1);
    EXPECT_EQ(static_cast<cbq_qelem *>(a_->q_.tail->obj)->flow, &flow);
}

TEST_F(QueuesTest, DroppedFragmentCondemnsItsDatagram) {
    queue_len(a_, 1000, 60);  // a packet of another datagram
    cbq_dtgm d{};
    d.ident = 0x42;
    queue_len(a_, 1000, 60, &d);  // first fragment: queued
    ASSERT_EQ(a_->q_.count, 2u);
    fill(65536);  // the queue is now full

    // A stored later fragment of the datagram, held by the fragment table.
    cbq_frag stored{};
    stored.mp = packet(60);
    d.first = d.last = &stored;
    d.to_keep = 0;  // as if no fragment had been admitted yet

    const uint32_t count = a_->q_.count;
    queue_len(a_, 800, 60, &d);  // dropped: the queue is full
    EXPECT_EQ(d.to_delete, 1);
    EXPECT_EQ(stored.mp, nullptr);  // its stored fragments are freed
    EXPECT_EQ(a_->drops, 1u);
    EXPECT_EQ(a_->q_.count, count);

    // Later fragments are refused even with room in the queue; the one
    // already queued stays.
    while (a_->q_.count > 2) {
        freemsg(cbq_getq(&a_->q_, CBQ_Q_BACK, nullptr, nullptr, nullptr, nullptr));
    }
    d.to_keep = 1;
    queue_len(a_, 800, 60, &d);
    EXPECT_EQ(a_->drops, 2u);  // counted: a drop by to_delete
    EXPECT_EQ(a_->q_.count, 2u);

    // On an empty queue the refusal is silent.
    while (a_->q_.count > 0) {
        freemsg(cbq_getq(&a_->q_, CBQ_Q_FRONT, nullptr, nullptr, nullptr, nullptr));
    }
    queue_len(a_, 800, 60, &d);
    EXPECT_EQ(a_->drops, 2u);
    EXPECT_EQ(a_->q_.count, 0u);
}

TEST_F(QueuesTest, NullBandwidthFreesWithoutCounting) {
    cbq_class *z = add_class("z", root_, 0, 0, 2);
    const size_t mblks = kr::kmem_stats().mblks;
    for (int i = 0; i < 5; i++) {
        queue_len(z, 100);
    }
    EXPECT_EQ(z->q_.count, 0u);
    EXPECT_EQ(z->drops, 0u);
    EXPECT_EQ(root_->drops, 0u);
    EXPECT_EQ(ifs()->ifd.backlog_mask_, 0u);
    EXPECT_EQ(kr::kmem_stats().mblks, mblks);
}

TEST_F(QueuesTest, StatisticsModesQueueNothingAndCount) {
    for (int status : {1, 2}) {
        SCOPED_TRACE(status);
        ifs()->status = status;
        a_->npackets = a_->nbytes = root_->npackets = root_->nbytes = 0;
        sink()->clear();
        for (int i = 0; i < 3; i++) {
            queue_len(a_, 100 + i, 40);
        }
        EXPECT_EQ(a_->q_.count, 0u);
        EXPECT_EQ(ifs()->ifd.backlog_mask_, 0u);
        EXPECT_EQ(a_->npackets, 3u);
        EXPECT_EQ(a_->nbytes, 303u);
        EXPECT_EQ(root_->npackets, 3u);
        EXPECT_EQ(root_->nbytes, 303u);
        EXPECT_EQ(sink()->count(), 3u);  // sent on at once
    }
}

TEST_F(QueuesTest, DropCountersWrap) {
    queue_len(a_, 100, 60);  // make the queue non-empty
    fill(65536);
    a_->drops = 0x7fffffff;
    a_->bdrops = 0x7ffffff0;
    korvo_debug = 0x40;
    queue_len(a_, 0x20, 60);
    EXPECT_EQ(a_->drops, 1u);
    EXPECT_EQ(a_->bdrops, 0x11u);
    EXPECT_TRUE(has_trace("cbq_drop_action : drops overflow"));
    EXPECT_TRUE(has_trace("cbq_drop_action : bdrops overflow"));
    korvo_debug = 0;
}

TEST_F(QueuesTest, BacklogFollowsTheQueues) {
    cbq_class *b = add_class("b", root_, 1000000, 1000000, 1);
    queue_len(a_, 100);
    queue_len(a_, 100);
    EXPECT_EQ(ifs()->ifd.backlogged_[1], 1);
    queue_len(b, 100);
    EXPECT_EQ(ifs()->ifd.backlogged_[1], 2);
    EXPECT_EQ(ifs()->ifd.backlog_mask_, 1u << 1);

    // Flushing releases everything unshaped and ends the backlog.
    cbq_flush_classq(ifs());
    EXPECT_EQ(sink()->count(), 3u);
    EXPECT_EQ(a_->q_.count, 0u);
    EXPECT_EQ(b->q_.count, 0u);
    EXPECT_EQ(ifs()->ifd.backlogged_[1], 0);
    EXPECT_EQ(ifs()->ifd.backlog_mask_, 0u);
}

TEST_F(QueuesTest, ReleasedPacketsAreFreedWhileTheStreamBelowIsFull) {
    sink()->set_held(true);
    for (int i = 0; i < 10; i++) {
        queue_len(a_, 1000);
    }
    const size_t mblks = kr::kmem_stats().mblks;
    cbq_flush_classq(ifs());
    EXPECT_EQ(a_->q_.count, 0u);
    const size_t passed = sink()->queued();
    EXPECT_GT(passed, 0u);
    EXPECT_LT(passed, 10u);
    EXPECT_EQ(kr::kmem_stats().mblks, mblks - (10 - passed));  // the rest freed
}

// ------------------------------------------------------ TCP duplicates

class TcpTest : public QueuesTest {
protected:
    void SetUp() override {
        QueuesTest::SetUp();
        flow_.laddr = 0x0100000a;
        flow_.raddr = 0x0200000a;
        flow_.lport = 0x5000;
        flow_.rport = 0x0104;
        flow_.proto = 6;
        queue_len(a_, 1000, 60);  // the walk needs a non-empty queue
    }

    // A TCP segment of flow_ with host-order seq and ack.
    mblk_t *segment(uint32_t seq, uint32_t ack, uint32_t tcp_len, uint32_t len, pkt_info *pkt,
                    uint8_t tos = 0) {
        mblk_t *mp = ip_packet(tos, 6, len, pkt);
        pkt->laddr = flow_.laddr;
        pkt->raddr = flow_.raddr;
        pkt->lport = flow_.lport;
        pkt->rport = flow_.rport;
        pkt->tcp_seq = net32(seq);
        pkt->tcp_ack = net32(ack);
        pkt->tcp_len = tcp_len;
        return mp;  // the flow table finds or makes the flow of the 5-tuple
    }

    cbq_flow flow_{};  // the 5-tuple of the segments
};

TEST_F(TcpTest, RetransmissionWithoutMorePayloadIsFreed) {
    pkt_info p1, p2;
    queue(a_, segment(1000, 256, 100, 154, &p1), &p1);
    ASSERT_EQ(a_->q_.count, 2u);
    const uint32_t bytes = a_->q_.bytes;
    const size_t mblks = kr::kmem_stats().mblks;
    queue(a_, segment(1000, 256, 100, 154, &p2), &p2);
    EXPECT_EQ(a_->q_.count, 2u);
    EXPECT_EQ(a_->q_.bytes, bytes);
    EXPECT_EQ(a_->drops, 0u);  // not counted as a drop
    EXPECT_EQ(kr::kmem_stats().mblks, mblks);
}

TEST_F(TcpTest, RetransmissionWithMorePayloadReplacesTheQueuedCopy) {
    pkt_info p1, p2, p3;
    queue(a_, segment(1000, 256, 100, 154, &p1), &p1);
    queue_len(a_, 500, 60);  // a later packet behind it
    ASSERT_EQ(a_->q_.count, 3u);
    const uint32_t bytes = a_->q_.bytes;

    mblk_t *m2 = segment(1000, 300, 400, 454, &p2);
    queue(a_, m2, &p2);
    EXPECT_EQ(a_->q_.count, 3u);
    EXPECT_EQ(a_->q_.bytes, bytes - 154 + 454);
    cbq_qelem *e = static_cast<cbq_qelem *>(a_->q_.head->next->obj);  // kept its place
    EXPECT_EQ(e->mp, m2);
    EXPECT_EQ(e->len, 454u);
    EXPECT_EQ(e->tcp_len, 400u);
    EXPECT_EQ(e->tcp_ack, net32(300));
    EXPECT_EQ(e->iph, p2.iph);
    ASSERT_NE(p1.flow, nullptr);
    EXPECT_EQ(e->flow, p1.flow);
    EXPECT_EQ(lens(a_->q_), (std::vector<uint32_t>{1000, 454, 500}));

    // An older acknowledgement is not a copy: acknowledgement 255 is below
    // 300 as a number, whatever the byte order makes of it.
    queue(a_, segment(1000, 255, 800, 854, &p3), &p3);
    EXPECT_EQ(a_->q_.count, 4u);
}

// Without the flow table's 5-tuple index (no memory for it), the copy is
// found through the flow's bucket of the table.
TEST_F(TcpTest, RetransmissionIsFoundWithoutTheFlowIndex) {
    pkt_info p1, p2;
    queue(a_, segment(1000, 256, 100, 154, &p1), &p1);
    ASSERT_EQ(a_->q_.count, 2u);
    cbq_module *m = ifs()->module;
    cbq_flow **idx = m->flow_idx;
    const uint32_t size = m->flow_idx_size;
    m->flow_idx = nullptr;
    m->flow_idx_size = 0;
    queue(a_, segment(1000, 256, 100, 154, &p2), &p2);
    m->flow_idx = idx;
    m->flow_idx_size = size;
    EXPECT_EQ(a_->q_.count, 2u);
}

TEST_F(TcpTest, DifferentSegmentsOrFlowsAreQueued) {
    pkt_info p1, p2, p3;
    queue(a_, segment(1000, 256, 100, 154, &p1), &p1);
    queue(a_, segment(1100, 256, 100, 154, &p2), &p2);  // another sequence number
    mblk_t *m3 = segment(1000, 256, 100, 154, &p3);
    p3.rport = 0x0204;  // another flow
    queue(a_, m3, &p3);
    EXPECT_EQ(a_->q_.count, 4u);
}

TEST_F(TcpTest, ReplacementIsMarked) {
    cbq_class *m = add_class("m", root_, 1000000, 1000000, 1, nullptr, 0xfc, 0xb8);
    queue_len(m, 1000, 60);
    pkt_info p1, p2;
    queue(m, segment(7, 9, 10, 64, &p1, 0x03), &p1);
    mblk_t *m2 = segment(7, 9, 20, 74, &p2, 0x03);
    queue(m, m2, &p2);
    EXPECT_EQ(static_cast<cbq_qelem *>(m->q_.tail->obj)->mp, m2);
    EXPECT_EQ(m2->b_rptr[1], 0xbb);
    EXPECT_TRUE(ipv4_checksum_ok(m2->b_rptr));
}

// The copy a retransmission repeats is found through the class's index of
// queued segments: among many segments of several flows, the one nearest
// the front; a copy that has left the queue, or whose flow reference was
// cleared, is no longer found; and the index is empty once the queue is.
TEST_F(TcpTest, IndexFindsTheCopyNearestTheFrontAndForgetsWhatLeft) {
    std::vector<pkt_info> p(64);
    size_t k = 0;
    for (uint32_t seq = 0; seq < 10; seq++) {
        for (uint16_t port : {0x0104, 0x0204, 0x0304}) {
            mblk_t *mp = segment(1000 + seq * 100, 256, 100, 154, &p[k]);
            p[k].rport = port;
            queue(a_, mp, &p[k]);
            k++;
        }
    }
    ASSERT_EQ(a_->q_.count, 31u);
    // A second copy of seq 1500 with an older acknowledgement is queued.
    queue(a_, segment(1500, 200, 100, 154, &p[k]), &p[k]);
    ASSERT_EQ(a_->q_.count, 32u);
    k++;

    // A longer retransmission replaces the copy nearest the front.
    mblk_t *mp = segment(1500, 400, 300, 354, &p[k++]);
    queue(a_, mp, &p[k - 1]);
    EXPECT_EQ(a_->q_.count, 32u);
    cbq_node *n = a_->q_.head;
    for (int i = 0; i < 1 + 5 * 3; i++) {
        n = n->next;
    }
    EXPECT_EQ(static_cast<cbq_qelem *>(n->obj)->mp, mp);
    EXPECT_EQ(static_cast<cbq_qelem *>(a_->q_.tail->obj)->tcp_ack, net32(200));

    // The front leaves: the first filler and seq 1000 of all three flows.
    for (int i = 0; i < 4; i++) {
        freemsg(cbq_getq(&a_->q_, CBQ_Q_FRONT, nullptr, nullptr, nullptr, nullptr));
    }
    queue(a_, segment(1000, 256, 100, 154, &p[k]), &p[k]);  // its copy left: queued
    k++;
    EXPECT_EQ(a_->q_.count, 29u);
    queue(a_, segment(1100, 256, 100, 154, &p[k]), &p[k]);  // still queued: freed
    k++;
    EXPECT_EQ(a_->q_.count, 29u);

    // Cleared flow references match nothing, as in a walk of the queue.
    rm_item_from_q(&a_->q_, p[0].flow, nullptr);
    queue(a_, segment(1200, 256, 100, 154, &p[k]), &p[k]);
    EXPECT_EQ(a_->q_.count, 30u);

    while (a_->q_.count != 0) {
        freemsg(cbq_getq(&a_->q_, a_->q_.count % 2 != 0 ? CBQ_Q_FRONT : CBQ_Q_BACK, nullptr, nullptr, nullptr,
                         nullptr));
    }
    for (cbq_qelem *chain : a_->tcp_idx_) {
        EXPECT_EQ(chain, nullptr);
    }
}

// A queue of small segments outgrows the index's first chains: the chains
// grow under it, and every queued segment stays findable, nearest the
// front first, while the queue fills, drains and fills again.
TEST_F(TcpTest, IndexGrowsWithADeepQueueAndStillFindsEveryCopy) {
    constexpr uint32_t kSegments = 900;  // 54-byte frames: 48.6 KB, under the queue's limit
    std::vector<pkt_info> p(3 * kSegments);
    size_t k = 0;
    for (uint32_t i = 0; i < kSegments; i++) {
        queue(a_, segment(1000 + i * 10, 256, 10, 54, &p[k]), &p[k]);
        k++;
    }
    ASSERT_EQ(a_->q_.count, kSegments + 1);
    EXPECT_EQ(a_->tcp_nbig_, 1024u);
    // A longer copy of every tenth segment replaces its queued one in place.
    for (uint32_t i = 0; i < kSegments; i += 10) {
        mblk_t *mp = segment(1000 + i * 10, 300, 20, 64, &p[k]);
        queue(a_, mp, &p[k]);
        k++;
        ASSERT_EQ(a_->q_.count, kSegments + 1) << i;
        cbq_node *n = a_->q_.head->next;
        for (uint32_t j = 0; j < i; j++) {
            n = n->next;
        }
        EXPECT_EQ(static_cast<cbq_qelem *>(n->obj)->mp, mp) << i;
    }
    // Half leaves; what left is not found again (its copy queues anew).
    for (uint32_t i = 0; i < kSegments / 2; i++) {
        freemsg(cbq_getq(&a_->q_, CBQ_Q_FRONT, nullptr, nullptr, nullptr, nullptr));
    }
    queue(a_, segment(1000 + 10 * 100, 256, 10, 54, &p[k]), &p[k]);  // left: queued
    k++;
    EXPECT_EQ(a_->q_.count, kSegments / 2 + 2);
    queue(a_, segment(1000 + 10 * 801, 256, 10, 54, &p[k]), &p[k]);  // still queued: freed
    k++;
    EXPECT_EQ(a_->q_.count, kSegments / 2 + 2);
    while (a_->q_.count != 0) {
        freemsg(cbq_getq(&a_->q_, CBQ_Q_FRONT, nullptr, nullptr, nullptr, nullptr));
    }
    for (uint32_t i = 0; i < a_->tcp_nbig_; i++) {
        EXPECT_EQ(a_->tcp_big_[i], nullptr) << i;
    }
}

// ------------------------------------------------------ element records

TEST_F(QueuesTest, GetqTakesEitherEndWithItsMembers) {
    cbq_flow flow{};
    cbq_url url{};
    pkt_info p{};
    p.len = 10;
    p.flow = &flow;
    p.url = &url;
    p.tcp_seq = 5;
    mblk_t *m1 = packet(60);
    ASSERT_EQ(cbq_addq(&a_->q_, m1, nullptr, &p, CBQ_Q_BACK), 1);
    mblk_t *m2 = packet(70);
    ASSERT_EQ(cbq_addq(&a_->q_, m2, nullptr, nullptr, CBQ_Q_BACK), 1);  // no pkt_info: byte count
    mblk_t *m0 = packet(80);
    ASSERT_EQ(cbq_addq(&a_->q_, m0, nullptr, nullptr, CBQ_Q_FRONT), 1);
    EXPECT_EQ(lens(a_->q_), (std::vector<uint32_t>{80, 10, 70}));
    EXPECT_EQ(a_->q_.bytes, 160u);

    cbq_flow *f = nullptr;
    uint8_t *iph = nullptr;
    cbq_url *u = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(cbq_getq(&a_->q_, CBQ_Q_BACK, &f, &iph, &u, &len), m2);
    EXPECT_EQ(len, 70u);
    EXPECT_EQ(cbq_getq(&a_->q_, CBQ_Q_FRONT, nullptr, nullptr, nullptr, nullptr), m0);
    EXPECT_EQ(cbq_getq(&a_->q_, CBQ_Q_FRONT, &f, &iph, &u, &len), m1);
    EXPECT_EQ(f, &flow);
    EXPECT_EQ(u, &url);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(a_->q_.bytes, 0u);
    EXPECT_EQ(cbq_getq(&a_->q_, CBQ_Q_FRONT, &f, &iph, &u, &len), nullptr);
    freemsg(m0);
    freemsg(m1);
    freemsg(m2);
}

TEST_F(QueuesTest, ElementAllocationFailureFreesThePacket) {
    const size_t mblks = kr::kmem_stats().mblks;
    const size_t bytes = kr::kmem_stats().bytes;
    // The element is the one allocation: its list node is inside it.
    kr::fail_nth_alloc(1, kr::FAULT_KMEM);
    EXPECT_EQ(cbq_addq(&a_->q_, packet(60), nullptr, nullptr, CBQ_Q_BACK), 0);
    kr::clear_alloc_faults();
    EXPECT_EQ(a_->q_.count, 0u);
    EXPECT_EQ(kr::kmem_stats().mblks, mblks);

    ASSERT_EQ(cbq_addq(&a_->q_, packet(60), nullptr, nullptr, CBQ_Q_BACK), 1);
    EXPECT_EQ(kr::kmem_stats().bytes, bytes + sizeof(cbq_qelem));
    mblk_t *mp = cbq_getq(&a_->q_, CBQ_Q_FRONT, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(mp, nullptr);
    freemsg(mp);
    EXPECT_EQ(kr::kmem_stats().bytes, bytes);
    EXPECT_EQ(kr::kmem_stats().mblks, mblks);
}

// ------------------------------------------------------- holding queue

TEST_F(QueuesTest, TransferKeepsOrderInFrontOfTheHoldingQueue) {
    cbq_flow flow{};
    pkt_info held{};
    held.len = 5;
    ASSERT_EQ(cbq_addq(&ifs()->holdq, packet(60), nullptr, &held, CBQ_Q_FRONT), 1);
    pkt_info p{};
    p.proto = 17;
    p.flow = &flow;
    for (uint32_t len : {100u, 200u, 300u}) {
        p.len = len;
        queue(a_, packet(60), &p);
    }
    cbq_xferq(ifs(), &a_->q_);
    EXPECT_EQ(a_->q_.count, 0u);
    EXPECT_EQ(lens(ifs()->holdq), (std::vector<uint32_t>{100, 200, 300, 5}));
    EXPECT_EQ(static_cast<cbq_qelem *>(ifs()->holdq.head->obj)->flow, &flow);

    // Clearing passes them on, front first.
    cbq_reclassq(ifs(), 1);
    EXPECT_EQ(ifs()->holdq.count, 0u);
    EXPECT_EQ(sink()->count(), 4u);
    EXPECT_EQ(ifs()->holdq.bytes, 0u);
}

TEST_F(QueuesTest, FullHoldingQueueRefusesSilently) {
    pkt_info p{};
    p.len = 65536;
    ASSERT_EQ(cbq_addq(&ifs()->holdq, packet(60), nullptr, &p, CBQ_Q_FRONT), 1);
    p.len = 1;
    EXPECT_EQ(cbq_addq(&ifs()->holdq, packet(60), nullptr, &p, CBQ_Q_FRONT), 0);
    EXPECT_EQ(ifs()->holdq.count, 1u);
    // Reclassified: a, without filters, takes the packet.
    cbq_reclassq(ifs(), 0);
    EXPECT_EQ(ifs()->holdq.count, 0u);
    EXPECT_EQ(a_->q_.count, 1u);
}

}  // namespace
}  // namespace korvo_test
