// The packet path through a module stream: what passes untouched, the
// shaping direction without a hierarchy, config mode, and the flow control
// between the two streams of a pair (the one-byte M_CTL request, its
// answer and the release when the write side drains).
#include <gtest/gtest.h>

#include <platform/sinkdrv.h>
#include <sys/dlpi.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "korvo_shaping_fixture.h"

namespace korvo_test {
namespace {

class PathTest : public ShapingFixture {
protected:
    static mblk_t *unitdata_req(size_t n) {
        mblk_t *mp = allocb(sizeof(dl_unitdata_req_t), BPRI_HI);
        DB_TYPE(mp) = M_PROTO;
        std::memset(mp->b_wptr, 0, sizeof(dl_unitdata_req_t));
        const t_uscalar_t prim = DL_UNITDATA_REQ;
        std::memcpy(mp->b_wptr, &prim, sizeof prim);
        mp->b_wptr += sizeof(dl_unitdata_req_t);
        mp->b_cont = packet(n);
        return mp;
    }
    static mblk_t *ctl(std::vector<uint8_t> bytes) {
        mblk_t *mp = allocb(bytes.size(), BPRI_HI);
        DB_TYPE(mp) = M_CTL;
        std::memcpy(mp->b_wptr, bytes.data(), bytes.size());
        mp->b_wptr += bytes.size();
        return mp;
    }
    // What reached the sink, freed; their types in order.
    std::vector<int> taken() {
        std::vector<int> types;
        for (mblk_t *m : sink()->take()) {
            types.push_back(DB_TYPE(m));
            freemsg(m);
        }
        return types;
    }
};

TEST_F(PathTest, PacketsOfAnInactiveDirectionPassUntouched) {
    mblk_t *data = packet(100, 7);
    mblk_t *ud = unitdata_req(100);
    stream_->write(data);
    stream_->write(ud);
    run();
    std::vector<mblk_t *> got = sink()->take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], data);
    EXPECT_EQ(got[1], ud);
    for (mblk_t *m : got) {
        freemsg(m);
    }
}

TEST_F(PathTest, ShapingWithoutARootPassesUnclassified) {
    ifs()->status = 3;
    stream_->write(packet(100));
    run();
    EXPECT_EQ(taken(), std::vector<int>({M_DATA}));
    EXPECT_EQ(ifs()->holdq.count, 0u);
}

TEST_F(PathTest, ConfigModeHoldsNewestFirst) {
    add_root(10000000, false);
    ifs()->status = 1;
    ifs()->configuring = 1;
    mblk_t *first = packet(100);
    mblk_t *second = packet(100);
    stream_->write(first);
    stream_->write(second);
    run();
    EXPECT_TRUE(sink()->take().empty());
    ASSERT_EQ(ifs()->holdq.count, 2u);
    EXPECT_EQ(static_cast<cbq_qelem *>(ifs()->holdq.head->obj)->mp, second);
}

// Fragments down the whole path of a shaping direction leave in offset
// order whatever order they came in, once the first is there.
TEST_F(PathTest, FragmentsLeaveInOrderAfterTheFirst) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 5000000, 10000000, 1);
    ifs()->status = 3;
    ifs()->sched_timer.id = qtimeout(ifs()->q, cbq_sched_timer, ifs(), 5);
    // IP header at the start of each message (no link header learnt).
    auto frag = [](uint16_t off, uint16_t len, bool more) {
        std::vector<uint8_t> h = ipv4_header(0, 17, static_cast<uint16_t>(20 + len));
        const uint16_t word = static_cast<uint16_t>((more ? 0x2000 : 0) | (off / 8));
        h[6] = static_cast<uint8_t>(word >> 8);
        h[7] = static_cast<uint8_t>(word);
        h.resize(20 + len, static_cast<uint8_t>(off / 8));
        mblk_t *mp = allocb(h.size(), BPRI_HI);
        std::memcpy(mp->b_wptr, h.data(), h.size());
        mp->b_wptr += h.size();
        return mp;
    };
    engine().advance(10'000'000);
    stream_->write(frag(32, 8, false));
    stream_->write(frag(16, 16, true));
    run();
    engine().advance(5'000'000);
    EXPECT_TRUE(sink()->take().empty());
    stream_->write(frag(0, 16, true));
    run();
    engine().advance(5'000'000);
    std::vector<int> offsets;
    for (mblk_t *m : sink()->take()) {
        offsets.push_back(m->b_rptr[7] * 8);
        freemsg(m);
    }
    EXPECT_EQ(offsets, std::vector<int>({0, 16, 32}));
    EXPECT_EQ(a->npackets, 3u);
}

// ------------------------------------------------------- paired streams

// This stream (A) is the router side of a paired interface; a second
// module stream (B) is its LAN-side peer, whose inbound side hands its
// packets to A's write side.
class PairTest : public PathTest {
protected:
    void SetUp() override {
        PathTest::SetUp();
        peer_stream_ = open_module_stream();
        ASSERT_NE(peer_stream_, nullptr);
        peer_ = module_of(*peer_stream_);
        attach_by_list(peer_, CBQ_OBJ_LAN_MODULE, "krsink1");
        ifs()->iface_mode = CBQ_IFACE_PAIRED;
        ifs()->peer_ifhandle = peer_->out.ifhandle;
        ifs()->peer_ifstate = &peer_->out;
        peer_->in.iface_mode = CBQ_LAN_MODE;
        peer_->in.peer_ifhandle = mod()->in.ifhandle;
        peer_->in.peer_ifstate = &mod()->in;  // closing A gives B its own stream back
        peer_->in.next_q = stream_->head_wq();
        // The router is known and the LAN side forwards transparently, so
        // that the frame below (a broadcast by its fill) is admitted.
        peer_->in.iptrans_mode = 1;
        peer_->in.know_router = 1;
    }

    kr::Stream *peer_stream_ = nullptr;
    cbq_module *peer_ = nullptr;
};

TEST_F(PairTest, OtherControlMessagesTravelOn) {
    korvo_debug = 0x40;
    stream_->write(ctl({0xba, 0xba}));
    stream_->write(ctl({0xbb}));
    run();
    EXPECT_EQ(taken(), std::vector<int>({M_CTL, M_CTL}));
    EXPECT_TRUE(has_trace_prefix("cbq_enable : M_CTL to queue "));

    // Without a valid peer the request itself travels on.
    ifs()->peer_ifhandle = 0x7777;
    stream_->write(ctl({0xba}));
    run();
    EXPECT_EQ(taken(), std::vector<int>({M_CTL}));
}

TEST_F(PairTest, RequestEnablesThePeerAtOnceOrWhenDrained) {
    korvo_debug = 0x40;
    queue_t *peer_in = peer_->in.q;
    noenable(peer_in);
    stream_->write(ctl({0xba}));
    run();
    EXPECT_TRUE(taken().empty());  // answered, not passed on
    EXPECT_EQ(peer_in->q_flag & QNOENB, 0);
    EXPECT_EQ(ifs()->enable, 0);

    // With bytes waiting on this write queue the answer waits for the drain.
    noenable(peer_in);
    sink()->set_held(true);
    for (int i = 0; i < 60; i++) {
        stream_->write(packet(1500));
    }
    run();
    ASSERT_GT(ifs()->q->q_count, 0u);
    stream_->write(ctl({0xba}));
    EXPECT_EQ(ifs()->enable, 1);
    EXPECT_NE(peer_in->q_flag & QNOENB, 0);
    EXPECT_TRUE(has_trace_prefix("cbq_enable : queue "));

    sink()->set_held(false);
    run();
    EXPECT_EQ(ifs()->q->q_count, 0u);
    EXPECT_EQ(ifs()->enable, 0);
    EXPECT_EQ(peer_in->q_flag & QNOENB, 0);
    EXPECT_TRUE(has_trace_prefix("cbq_write : queue "));
    taken();
}

// The peer's inbound side finds this write side full: it stops its own
// re-scheduling and asks; the drain here lets its packets through.
TEST_F(PairTest, InboundSideStopsAndIsReleased) {
    korvo_debug = 0x40;
    sink()->set_held(true);
    for (int i = 0; i < 60; i++) {
        stream_->write(packet(1500));
    }
    run();
    ASSERT_EQ(canputnext(peer_->in.next_q), 0);

    mblk_t *mp = packet(200, 0xff);
    (void)putq(peer_->in.q, mp);
    run();
    EXPECT_TRUE(has_trace_prefix("cbq_rsrv : M_CTL packet sent from "));
    EXPECT_NE(peer_->in.q->q_flag & QNOENB, 0);
    EXPECT_EQ(peer_->in.q->q_first, mp);  // waits at the front
    EXPECT_EQ(ifs()->enable, 1);

    sink()->set_held(false);
    run();
    EXPECT_EQ(peer_->in.q->q_first, nullptr);
    EXPECT_EQ(peer_->in.q->q_flag & QNOENB, 0);
    std::vector<mblk_t *> got = sink()->take();
    ASSERT_EQ(got.size(), 61u);
    EXPECT_EQ(got.back(), mp);  // went down this stream after the others
    for (mblk_t *m : got) {
        freemsg(m);
    }
}

// ------------------------------------------------------------------ stress

// Writers on four threads send down one module stream at once on the
// real-time engine while the driver below lets messages through only a few
// at a time: messages that find it full wait on korvo's write queue, later
// ones queue behind them, and when the driver drains every message arrives,
// each writer's in the order it wrote them.  Run under ThreadSanitizer with
// the other stress suites.
using PathStress = RtKorvoFixture;

TEST_F(PathStress, WritersOnSeveralThreadsBehindAFullDriverLoseNothing) {
    constexpr int kWriters = 4;
    constexpr uint32_t kEach = 2000;
    int err = 0;
    std::unique_ptr<kr::Stream> ctl = kr::Stream::open_node("korvo", root_cred(), &err);
    ASSERT_TRUE(ctl);
    std::unique_ptr<kr::Stream> s = kr::Stream::open_node(kr::kSinkName, root_cred(), &err);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->push("korvo"), 0);
    kr::Sink *sink = kr::sink_of(*s);
    sink->set_held(true);

    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; t++) {
        writers.emplace_back([&, t] {
            for (uint32_t n = 0; n < kEach; n++) {
                mblk_t *mp = allocb(100, BPRI_MED);
                std::memset(mp->b_wptr, 0, 100);
                mp->b_wptr[0] = static_cast<uint8_t>(t);
                std::memcpy(mp->b_wptr + 4, &n, sizeof n);
                mp->b_wptr += 100;
                s->write(mp);
            }
        });
    }
    std::atomic<bool> written{false};
    std::thread driver([&] {
        while (!written.load()) {
            sink->release(8);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    for (std::thread &w : writers) {
        w.join();
    }
    written = true;
    driver.join();
    sink->set_held(false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sink->count() < kWriters * kEach && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::vector<mblk_t *> got = sink->take();
    EXPECT_EQ(got.size(), kWriters * kEach);
    uint32_t next[kWriters] = {};
    size_t out_of_order = 0;
    for (mblk_t *m : got) {
        const int t = m->b_rptr[0];
        uint32_t n = 0;
        std::memcpy(&n, m->b_rptr + 4, sizeof n);
        if (t < kWriters) {
            out_of_order += n != next[t] ? 1 : 0;
            next[t] = n + 1;
        }
        freemsg(m);
    }
    EXPECT_EQ(out_of_order, 0u);
}

}  // namespace
}  // namespace korvo_test
