// The simulation engine's clock, jobs and timers; qtimeout/quntimeout; the
// tick conversions.
#include <gtest/gtest.h>
#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/stream.h>

#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/engine.h"
#include "platform/kmem_stats.h"
#include "platform/log.h"
#include "platform/sinkdrv.h"
#include "platform/stream_head.h"

namespace {

// A job posted by a running job joins the end of the queue. The first job posts 3 while 2 already
// waits, giving 1, 2, 3; two jobs are pending beforehand, yet three are run.
TEST(SimEngineTest, JobsRunInPostOrderAndTimeStandsStill) {
    kr::SimEngine e;
    std::vector<int> seen;
    e.post([&] {
        seen.push_back(1);
        e.post([&] { seen.push_back(3); });
    });
    e.post([&] { seen.push_back(2); });
    EXPECT_EQ(e.pending_jobs(), 2u);
    EXPECT_EQ(e.run_until_idle(), 3u);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(e.now(), 0);
    EXPECT_EQ(gethrtime(), 0);
}

TEST(SimEngineTest, TimersFireInTimeOrderAtTheirTime) {
    kr::SimEngine e;
    std::vector<std::string> seen;
    // Builds a callback that keeps its own copy of the label and reads the clock when it runs, so
    // "a1@100" shows the time of firing rather than of setting.
    auto mark = [&](std::string s) {
        return [&, s] { seen.push_back(s + "@" + std::to_string(gethrtime())); };
    };
    e.add_timer(300, mark("c"));
    e.add_timer(100, mark("a1"));
    e.add_timer(100, mark("a2"));  // same time: in the order set
    uint64_t gone = e.add_timer(200, mark("x"));
    e.add_timer(100, [&] {
        // Jobs posted by a timer run before the next timer.
        e.post(mark("job"));
    });
    e.add_timer(1000, mark("late"));
    EXPECT_TRUE(e.cancel_timer(gone));
    EXPECT_FALSE(e.cancel_timer(gone));
    // Six timers were set and one was cancelled.
    EXPECT_EQ(e.pending_timers(), 5u);
    e.advance(500);
    EXPECT_EQ(seen, (std::vector<std::string>{"a1@100", "a2@100", "job@100", "c@300"}));
    EXPECT_EQ(e.now(), 500);
    EXPECT_EQ(e.pending_timers(), 1u);
    seen.clear();
    // Unlike advance(500), which leaves the clock at its target, this stops it at the last timer
    // fired: 1000, not 2000.
    e.run_timers_until(2000);
    EXPECT_EQ(seen, (std::vector<std::string>{"late@1000"}));
    EXPECT_EQ(e.now(), 1000);
    e.advance_to(1500);
    EXPECT_EQ(e.now(), 1500);
}

// Part of a tick counts as a whole one. At 1000 Hz a tick is 1000 us, so 1001 us gives 2; at 100
// Hz it is 10000 us, so 10001 us gives 2. Zero and negative times give 0.
TEST(TicksTest, ConversionsRoundUp) {
    struct Case {
        int hz;
        clock_t usec;
        clock_t ticks;
    } cases[] = {
        {1000, 0, 0},  {1000, 1, 1},    {1000, 1000, 1}, {1000, 1001, 2},
        {1000, -5, 0}, {100, 10000, 1}, {100, 10001, 2}, {1000, 60000000, 60000},
    };
    for (const Case &c : cases) {
        kr::set_hz(c.hz);
        EXPECT_EQ(drv_usectohz(c.usec), c.ticks) << c.hz << " " << c.usec;
    }
    kr::set_hz(100);
    EXPECT_EQ(drv_hztousec(3), 30000);
    kr::set_hz(1000);
    EXPECT_EQ(kr::hz(), 1000);
    EXPECT_EQ(drv_hztousec(3), 3000);
    kr::SimEngine e;
    e.advance(2500000);
    // 2,500,000 ns is 2.5 ticks at 1000 Hz. The tick counter rounds down, the opposite of
    // drv_usectohz.
    EXPECT_EQ(ddi_get_lbolt(), 2);
}

// "tmod": a module registered 0xd820 whose timeouts record what they see.
struct TimerLog {
    std::vector<std::string> events;
    timeout_id_t self_id = nullptr;
    // Starts at 0 so that a -1 proves the callback ran and its cancel was refused.
    clock_t self_cancel = 0;
};
// Points at the running fixture's log. The callbacks use it unchecked, so it must stay set until
// the stream is closed and pending jobs have run.
TimerLog *g_log = nullptr;
// The module's write queue, saved by tmod_open; usable while tmod is pushed.
queue_t *g_tq = nullptr;

void tmod_writer(queue_t *, mblk_t *mp) {
    g_log->events.push_back("writer@" + std::to_string(gethrtime()));
    freemsg(mp);
}

// Logs four events per firing: the tag, the inner writer, "back", then the outer writer once the
// callback has returned.
void tmod_fire(void *arg) {
    auto *tag = static_cast<const char *>(arg);
    g_log->events.push_back(std::string(tag) + "@" + std::to_string(gethrtime()));
    // Inner perimeter is held exclusively: an inner writer runs now, an
    // outer one after the callback.
    qwriter(g_tq, allocb(0, BPRI_HI), tmod_writer, PERIM_INNER);
    qwriter(g_tq, allocb(0, BPRI_HI), tmod_writer, PERIM_OUTER);
    g_log->events.push_back("back");
}

void tmod_fire_self(void *) {
    g_log->self_cancel = quntimeout(g_tq, g_log->self_id);
}

int tmod_put(queue_t *q, mblk_t *mp) {
    putnext(q, mp);
    return 0;
}
int tmod_open(queue_t *q, dev_t *, int, int, cred_t *) {
    g_tq = WR(q);
    qprocson(q);
    return 0;
}
int tmod_close(queue_t *q, int, cred_t *) {
    qprocsoff(q);
    return 0;
}
struct module_info tmod_info = {3, "tmod", 0, INFPSZ, 4096, 1024};
struct qinit tmod_rinit = {tmod_put, nullptr, tmod_open, tmod_close, nullptr, &tmod_info, nullptr};
struct qinit tmod_winit = {tmod_put, nullptr, nullptr, nullptr, nullptr, &tmod_info, nullptr};
struct streamtab tmod_tab = {&tmod_rinit, &tmod_winit, nullptr, nullptr};

// Puts tmod on top of a sink stream under a simulated clock, so each test sets its timeouts on
// g_tq and moves time by hand.
class QtimeoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        kr::set_console_stderr(false);
        kr::set_hz(1000);
        base_ = kr::kmem_stats();
        g_log = &log_;
        ASSERT_EQ(kr::sink_install(), 0);
        int rc = kr::register_module("tmod", &tmod_tab, 0xd820);
        // TearDown leaves tmod registered, so tests after the first get EEXIST here.
        ASSERT_TRUE(rc == 0 || rc == EEXIST);
        int err;
        s_ = kr::Stream::open_node(kr::kSinkName, cred_t{0, 0, 1}, &err);
        ASSERT_TRUE(s_);
        ASSERT_EQ(s_->push("tmod"), 0);
    }
    void TearDown() override {
        s_.reset();
        // Lets work queued by the close finish before messages are counted and the log pointer is
        // cleared.
        eng_.run_until_idle();
        EXPECT_EQ(kr::kmem_stats().mblks, base_.mblks);
        g_log = nullptr;
    }
    kr::SimEngine eng_;
    kr::KmemStats base_{};
    TimerLog log_;
    std::unique_ptr<kr::Stream> s_;
};

TEST_F(QtimeoutTest, FiresOnceAtItsVirtualTimeInsideThePerimeters) {
    // Starting away from zero shows that the delay counts from now: 1000 ns plus 5 ticks of
    // 1,000,000 ns is 5,001,000. The next advance stops one nanosecond short of that.
    eng_.advance(1000);
    static const char kTag[] = "t";
    timeout_id_t id = qtimeout(g_tq, tmod_fire, const_cast<char *>(kTag), 5);  // 5 ms
    EXPECT_NE(id, nullptr);
    eng_.advance(4999999);
    EXPECT_TRUE(log_.events.empty());
    eng_.advance(1);
    EXPECT_EQ(log_.events,
              (std::vector<std::string>{"t@5001000", "writer@5001000", "back", "writer@5001000"}));
    eng_.advance(100000000);
    EXPECT_EQ(log_.events.size(), 4u);
    EXPECT_EQ(quntimeout(g_tq, id), -1);  // already fired
}

TEST_F(QtimeoutTest, QuntimeoutCancelsAndReturnsTheTicksLeft) {
    static const char kTag[] = "c";
    timeout_id_t id = qtimeout(g_tq, tmod_fire, const_cast<char *>(kTag), 10);
    timeout_id_t other = qtimeout(g_tq, tmod_fire, const_cast<char *>(kTag), 10);
    EXPECT_NE(id, other);
    eng_.advance(3500000);  // 6.5 ticks left: rounds up
    EXPECT_EQ(quntimeout(g_tq, id), 7);
    EXPECT_EQ(quntimeout(g_tq, id), -1);
    EXPECT_EQ(quntimeout(g_tq, other), 7);
    eng_.advance(20000000);
    EXPECT_TRUE(log_.events.empty());
    EXPECT_EQ(quntimeout(g_tq, nullptr), -1);
}

TEST_F(QtimeoutTest, CancelFromInsideTheCallbackReturnsMinusOne) {
    // The id is stored before the clock moves, so the callback can find its own timeout.
    log_.self_id = qtimeout(g_tq, tmod_fire_self, nullptr, 1);
    eng_.advance(1000000);
    EXPECT_EQ(log_.self_cancel, -1);
}

TEST_F(QtimeoutTest, ZeroTicksFireOnTheNextStep) {
    static const char kTag[] = "z";
    (void)qtimeout(g_tq, tmod_fire, const_cast<char *>(kTag), 0);
    // Running until idle handles jobs but fires no timer, even one already due; advance(0) does
    // that without moving the clock.
    eng_.run_until_idle();
    EXPECT_TRUE(log_.events.empty());
    eng_.advance(0);
    ASSERT_FALSE(log_.events.empty());
    EXPECT_EQ(log_.events[0], "z@0");
}

// qtimeout_at fires at its ns, not at a tick; a time already past fires on
// the next step; quntimeout cancels it like any timeout.
TEST_F(QtimeoutTest, AbsoluteTimeoutsFireAtTheirNanosecond) {
    static const char kA[] = "a", kB[] = "b", kPast[] = "p";
    eng_.advance(1000);
    (void)kr::qtimeout_at(g_tq, tmod_fire, const_cast<char *>(kA), 13'457);
    timeout_id_t b = kr::qtimeout_at(g_tq, tmod_fire, const_cast<char *>(kB), 20'000);
    // Reaches 13,456, one nanosecond before the timeout. In whole ticks it could not fire this
    // early, as a tick is 1,000,000 ns here.
    eng_.advance(12'456);
    EXPECT_TRUE(log_.events.empty());
    eng_.advance(1);
    ASSERT_FALSE(log_.events.empty());
    EXPECT_EQ(log_.events[0], "a@13457");
    EXPECT_EQ(quntimeout(g_tq, b), 1);  // 6,543 ns left: one tick, rounded up
    log_.events.clear();
    (void)kr::qtimeout_at(g_tq, tmod_fire, const_cast<char *>(kPast), 5);
    eng_.advance(0);
    ASSERT_FALSE(log_.events.empty());
    // The past time 5 is not replayed: the callback sees the present clock.
    EXPECT_EQ(log_.events[0], "p@13457");
    eng_.advance(1'000'000);
    EXPECT_EQ(log_.events.size(), 4u);  // the callback's two writers; b never fired
}

TEST_F(QtimeoutTest, CloseCancelsATimeoutTheModuleLeftBehind) {
    static const char kTag[] = "left";
    (void)qtimeout(g_tq, tmod_fire, const_cast<char *>(kTag), 10);
    // Emptied first so that the record found at the end comes from this pop or later. tmod_close
    // itself cancels nothing; the platform drops the timer during the pop.
    kr::clear_console();
    EXPECT_EQ(s_->pop(), 0);
    EXPECT_EQ(eng_.pending_timers(), 0u);
    eng_.advance(20000000);
    EXPECT_TRUE(log_.events.empty());
    EXPECT_FALSE(kr::console_records().empty());
}

}  // namespace
