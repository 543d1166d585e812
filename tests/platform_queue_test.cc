// Queues: ordering, counts and flags, water marks and back-enabling,
// scheduling of service procedures, qprocsoff.
#include <gtest/gtest.h>
#include <sys/conf.h>
#include <sys/stream.h>

#include <cstring>
#include <vector>

#include "platform/devices.h"
#include "platform/engine.h"
#include "platform/kmem_stats.h"
#include "platform/log.h"
#include "platform/sinkdrv.h"
#include "platform/stream_head.h"

namespace {

// "fcmod": a flow-controlled pass-through module.  Its write side keeps
// order (queues when anything is queued) and honours canputnext; its read
// side passes straight up.  Counts service runs.
int g_wsrv_runs = 0;
bool g_fc_passive = false;  // wsrv does nothing (tests drive the queue by hand)
int g_fc_reenable = 0;      // wsrv enables its own queue again this many times

int fc_wput(queue_t *q, mblk_t *mp) {
    if (q->q_first == nullptr && canputnext(q)) {
        putnext(q, mp);
    } else {
        putq(q, mp);
    }
    return 0;
}

int fc_wsrv(queue_t *q) {
    ++g_wsrv_runs;
    if (g_fc_reenable > 0) {
        --g_fc_reenable;
        qenable(q);  // a source that gives way to other work and goes on
    }
    if (g_fc_passive) {
        return 0;
    }
    mblk_t *mp;
    while ((mp = getq(q)) != nullptr) {
        if (mp->b_datap->db_type < QPCTL && !canputnext(q)) {
            putbq(q, mp);
            return 0;
        }
        putnext(q, mp);
    }
    return 0;
}

int fc_rput(queue_t *q, mblk_t *mp) {
    putnext(q, mp);
    return 0;
}

int fc_open(queue_t *q, dev_t *, int, int, cred_t *) {
    qprocson(q);
    return 0;
}

int fc_close(queue_t *q, int, cred_t *) {
    qprocsoff(q);
    return 0;
}

struct module_info fc_info = {2, "fcmod", 0, INFPSZ, 2000, 500};
struct qinit fc_rinit = {fc_rput, nullptr, fc_open, fc_close, nullptr, &fc_info, nullptr};
struct qinit fc_winit = {fc_wput, fc_wsrv, nullptr, nullptr, nullptr, &fc_info, nullptr};
struct streamtab fc_tab = {&fc_rinit, &fc_winit, nullptr, nullptr};

mblk_t *msg(size_t len, uchar_t type = M_DATA, uchar_t tag = 0) {
    mblk_t *mp = allocb(len > 0 ? len : 1, BPRI_HI);
    mp->b_datap->db_type = type;
    if (len > 0) {
        std::memset(mp->b_wptr, tag, len);
        mp->b_wptr += len;
    } else {
        *mp->b_wptr = tag;  // tag in the buffer, length 0
    }
    return mp;
}

uchar_t tag_of(const mblk_t *mp) {
    return *mp->b_datap->db_base;
}

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        kr::set_console_stderr(false);
        base_ = kr::kmem_stats();
        g_wsrv_runs = 0;
        g_fc_passive = false;
        g_fc_reenable = 0;
        ASSERT_EQ(kr::sink_install(), 0);
        int rc = kr::register_module("fcmod", &fc_tab, D_MP);
        ASSERT_TRUE(rc == 0 || rc == EEXIST);
        int err;
        s_ = kr::Stream::open_node(kr::kSinkName, cred_t{0, 0, 1}, &err);
        ASSERT_TRUE(s_);
        ASSERT_EQ(s_->push("fcmod"), 0);
        sink_ = kr::sink_of(*s_);
        wq_ = s_->top_wq();
    }
    void TearDown() override {
        s_.reset();
        eng_.run_until_idle();
        kr::KmemStats st = kr::kmem_stats();
        EXPECT_EQ(st.mblks, base_.mblks);
        EXPECT_EQ(st.dblks, base_.dblks);
    }

    kr::SimEngine eng_;
    kr::KmemStats base_{};
    std::unique_ptr<kr::Stream> s_;
    kr::Sink *sink_ = nullptr;
    queue_t *wq_ = nullptr;
};

TEST_F(QueueTest, NewQueuesWantReadersAndPairsAreLinked) {
    EXPECT_NE(wq_->q_flag & QWANTR, 0u);
    EXPECT_NE(RD(wq_)->q_flag & QREADR, 0u);
    EXPECT_EQ(WR(RD(wq_)), wq_);
    EXPECT_EQ(OTHERQ(OTHERQ(wq_)), wq_);
    EXPECT_EQ(OTHERQ(wq_), RD(wq_));
    EXPECT_EQ(wq_->q_next, sink_->wq());
    EXPECT_EQ(RD(wq_)->q_next, s_->head_rq());
    EXPECT_EQ(sink_->rq()->q_next, RD(wq_));
    EXPECT_EQ(wq_->q_hiwat, 2000u);
    EXPECT_EQ(wq_->q_lowat, 500u);
}

TEST_F(QueueTest, PriorityOrderAndPutbq) {
    g_fc_passive = true;
    putq(wq_, msg(10, M_DATA, 1));
    putq(wq_, msg(10, M_DATA, 2));
    putq(wq_, msg(0, M_PCPROTO, 3));  // ahead of normal messages
    putq(wq_, msg(0, M_FLUSH, 4));    // behind the earlier high-priority one
    mblk_t *banded = msg(5, M_DATA, 5);
    banded->b_band = 1;
    putq(wq_, banded);  // ahead of band 0
    EXPECT_EQ(qsize(wq_), 5);
    EXPECT_EQ(wq_->q_count, 25u);
    std::vector<int> order;
    mblk_t *first = getq(wq_);
    order.push_back(tag_of(first));
    putbq(wq_, first);  // back to the front
    mblk_t *n1 = msg(1, M_DATA, 6);
    putbq(wq_, n1);  // band 0: behind the high-priority and band-1 messages
    for (mblk_t *mp; (mp = getq(wq_)) != nullptr;) {
        order.push_back(tag_of(mp));
        freemsg(mp);
    }
    EXPECT_EQ(order, (std::vector<int>{3, 3, 4, 5, 6, 1, 2}));
    EXPECT_EQ(wq_->q_count, 0u);
    EXPECT_NE(wq_->q_flag & QWANTR, 0u);
}

TEST_F(QueueTest, QfullAtTheHighWaterMarkAndCanputSetsQwantw) {
    g_fc_passive = true;
    putq(wq_, msg(1000));
    EXPECT_EQ(wq_->q_flag & QFULL, 0u);
    EXPECT_TRUE(canput(wq_));
    putq(wq_, msg(1000));
    EXPECT_NE(wq_->q_flag & QFULL, 0u);
    EXPECT_FALSE(canput(wq_));
    EXPECT_NE(wq_->q_flag & QWANTW, 0u);
    // From the head, canputnext finds fcmod (the nearest service procedure).
    EXPECT_FALSE(canputnext(s_->head_wq()));
    freemsg(getq(wq_));
    EXPECT_EQ(wq_->q_flag & QFULL, 0u);
    EXPECT_TRUE(canput(wq_));
    flushq(wq_, FLUSHALL);
}

TEST_F(QueueTest, PutqSchedulesOnlyWhenAReaderWaitsOrForHighPriority) {
    g_fc_passive = true;
    // QWANTR is set on a new queue: the first putq schedules.
    putq(wq_, msg(10));
    EXPECT_NE(wq_->q_flag & QENAB, 0u);
    putq(wq_, msg(10));
    eng_.run_until_idle();
    EXPECT_EQ(g_wsrv_runs, 1);  // once, however often it was asked
    // A getq that returned a message clears QWANTR: no schedule now.
    freemsg(getq(wq_));
    putq(wq_, msg(10));
    EXPECT_EQ(eng_.run_until_idle(), 0u);
    // noenable holds back normal messages, not high-priority ones.
    flushq(wq_, FLUSHALL);
    EXPECT_EQ(getq(wq_), nullptr);  // reader waits again
    noenable(wq_);
    putq(wq_, msg(10));
    EXPECT_EQ(eng_.run_until_idle(), 0u);
    putq(wq_, msg(0, M_PCPROTO));
    eng_.run_until_idle();
    EXPECT_EQ(g_wsrv_runs, 2);
    enableok(wq_);
    qenable(wq_);
    qenable(wq_);
    eng_.run_until_idle();
    EXPECT_EQ(g_wsrv_runs, 3);
    flushq(wq_, FLUSHALL);
}

// A service procedure that enables its own queue runs once more per
// enable, each run one engine job: no second job for the same enable.
TEST_F(QueueTest, ServiceProcedureEnablingItselfRunsOnceMorePerEnable) {
    g_fc_passive = true;
    g_fc_reenable = 20;
    qenable(wq_);
    EXPECT_EQ(eng_.run_until_idle(), 21u);
    EXPECT_EQ(g_wsrv_runs, 21);
    EXPECT_EQ(eng_.pending_jobs(), 0u);
}

TEST_F(QueueTest, FlushqFlushdataKeepsControlMessages) {
    g_fc_passive = true;
    putq(wq_, msg(4, M_DATA, 1));
    putq(wq_, msg(4, M_CTL, 2));
    putq(wq_, msg(4, M_PROTO, 3));
    mblk_t *mid = msg(4, M_CTL, 4);
    putq(wq_, mid);
    flushq(wq_, FLUSHDATA);
    EXPECT_EQ(qsize(wq_), 2);
    EXPECT_EQ(wq_->q_count, 8u);
    rmvq(wq_, mid);
    freemsg(mid);
    EXPECT_EQ(qsize(wq_), 1);
    EXPECT_EQ(wq_->q_count, 4u);
    flushq(wq_, FLUSHALL);
    EXPECT_EQ(wq_->q_first, nullptr);
    EXPECT_EQ(wq_->q_last, nullptr);
    EXPECT_EQ(wq_->q_count, 0u);
}

TEST_F(QueueTest, BackEnablingThroughAHeldDriver) {
    // krsink holds at 4096 bytes; fcmod queues what it may not pass.
    sink_->set_held(true);
    for (int i = 0; i < 10; ++i) {
        s_->write(msg(1000, M_DATA, static_cast<uchar_t>(i)));
        eng_.run_until_idle();
    }
    EXPECT_EQ(sink_->count(), 0u);
    EXPECT_EQ(sink_->queued(), 5u);  // 5000 >= 4096: full after five
    EXPECT_NE(sink_->wq()->q_flag & QFULL, 0u);
    EXPECT_NE(sink_->wq()->q_flag & QWANTW, 0u);
    EXPECT_EQ(qsize(wq_), 5);
    EXPECT_FALSE(canputnext(wq_));

    // Draining to 2000 bytes: still above the low-water mark (1024), no
    // back-enable yet.
    int runs = g_wsrv_runs;
    sink_->release(3);
    eng_.run_until_idle();
    EXPECT_EQ(sink_->count(), 3u);
    EXPECT_EQ(g_wsrv_runs, runs);
    EXPECT_EQ(qsize(wq_), 5);
    // Below the low-water mark fcmod is back-enabled and refills the sink.
    sink_->release(2);
    eng_.run_until_idle();
    EXPECT_EQ(sink_->count(), 5u);
    EXPECT_GT(g_wsrv_runs, runs);
    EXPECT_EQ(sink_->queued(), 5u);
    EXPECT_EQ(qsize(wq_), 0);
    // Everything arrives, in order.
    sink_->set_held(false);
    eng_.run_until_idle();
    auto got = sink_->take();
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(tag_of(got[i]), i);
        freemsg(got[i]);
    }
}

TEST_F(QueueTest, RaisingTheDriversHighWaterMarkLetsWritersGoOn) {
    sink_->set_held(true);
    for (int i = 0; i < 6; ++i) {
        s_->write(msg(1000));
    }
    eng_.run_until_idle();
    EXPECT_EQ(qsize(wq_), 1);
    sink_->set_water_marks(8192, 2048);
    eng_.run_until_idle();
    EXPECT_EQ(qsize(wq_), 0);
    EXPECT_EQ(sink_->queued(), 6u);
    EXPECT_TRUE(canputnext(wq_));
    sink_->set_held(false);
    eng_.run_until_idle();
    sink_->clear();
}

TEST_F(QueueTest, HeadWaterMarksStopTheQueueBelow) {
    // 6 x 1000 bytes sent up: the head (hiwat 5120) is full after six and
    // canputnext from below says no until read() drains it.
    for (int i = 0; i < 6; ++i) {
        sink_->send_up(msg(1000));
    }
    EXPECT_FALSE(canputnext(sink_->rq()));  // fcmod's read side has no service: the head decides
    EXPECT_NE(s_->head_rq()->q_flag & QWANTW, 0u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(s_->read());
    }
    EXPECT_EQ(s_->head_rq()->q_flag & QWANTW, 0u);  // cleared by the back-enable below lowat
    EXPECT_TRUE(canputnext(sink_->rq()));
    EXPECT_TRUE(s_->read());
    EXPECT_FALSE(s_->read());
}

TEST_F(QueueTest, ProcsOffPassesModuleMessagesOnAndDriverMessagesAreFreed) {
    qprocsoff(wq_);
    EXPECT_NE(wq_->q_flag & QPROCSOFF, 0u);
    s_->write(msg(10));
    EXPECT_EQ(qsize(wq_), 0);
    EXPECT_EQ(sink_->count(), 1u);  // went straight to the driver
    qenable(wq_);
    EXPECT_EQ(eng_.run_until_idle(), 0u);  // no service while off
    qprocson(wq_);
    qprocsoff(sink_->wq());
    s_->write(msg(10));
    EXPECT_EQ(sink_->count(), 1u);  // freed at the driver
    qprocson(sink_->wq());
    sink_->clear();
}

TEST_F(QueueTest, PutnextctlSendsControlMessages) {
    ASSERT_EQ(putnextctl1(s_->head_wq(), M_CTL, 0x5a), 1);
    ASSERT_EQ(putnextctl(s_->head_wq(), M_PROTO), 1);
    auto got = sink_->take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->b_datap->db_type, M_CTL);
    EXPECT_EQ(MBLKL(got[0]), 1u);
    EXPECT_EQ(*got[0]->b_rptr, 0x5a);
    EXPECT_EQ(got[1]->b_datap->db_type, M_PROTO);
    EXPECT_EQ(MBLKL(got[1]), 0u);
    for (mblk_t *mp : got) {
        freemsg(mp);
    }
    kr::fail_nth_alloc(1, kr::FAULT_ALLOCB);
    EXPECT_EQ(putnextctl1(s_->head_wq(), M_CTL, 1), 0);
    kr::clear_alloc_faults();
}

}  // namespace
