// The real-time engine's own promises: fairness between jobs and timers,
// stopping with many workers, descriptor watches with their events, and
// jobs dropped unrun at destruction releasing what they hold.  Waits are
// bounded condition waits, never fixed sleeps.
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <platform/engine.h>
#include <platform/log.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    uint32_t events = 0;
    void note(uint32_t ev = 0) {
        std::lock_guard<std::mutex> g(mu);
        ++count;
        events |= ev;
        cv.notify_all();
    }
    bool wait(int n) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return count >= n; });
    }
    bool wait_events(uint32_t ev) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return (events & ev) != 0; });
    }
};

// A job that keeps posting itself must not keep a timer from firing on the
// only worker.
TEST(RtEngine, AJobThatRepostsItselfDoesNotStarveTimers) {
    kr::set_console_stderr(false);
    kr::RtEngine eng;
    eng.start();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> runs{0};
    std::function<void()> spin = [&] {
        runs.fetch_add(1);
        if (!stop.load()) {
            eng.post(spin);
        }
    };
    eng.post(spin);
    Signal fired;
    eng.add_timer(eng.now() + 1'000'000, [&] { fired.note(); });
    EXPECT_TRUE(fired.wait(1));
    stop.store(true);
    eng.stop();
    EXPECT_GT(runs.load(), 0u);
}

// A timer that keeps setting itself again for a time already past must
// not keep a posted job or a watched descriptor from their turn.
TEST(RtEngine, ATimerThatKeepsFallingDueDoesNotStarveJobsOrSockets) {
    kr::set_console_stderr(false);
    kr::RtEngine eng;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> fired{0};
    std::function<void()> again = [&] {
        fired.fetch_add(1);
        if (!stop.load()) {
            eng.add_timer(eng.now() - 1, again);
        }
    };
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Signal readable;
    eng.watch_fd(sv[0], EPOLLIN, [&](uint32_t ev) {
        char b;
        (void)::read(sv[0], &b, 1);
        readable.note(ev);
    });
    eng.start();
    eng.add_timer(eng.now(), again);
    Signal ran;
    eng.post([&] { ran.note(); });
    EXPECT_TRUE(ran.wait(1));
    ASSERT_EQ(::write(sv[1], "x", 1), 1);
    EXPECT_TRUE(readable.wait(1));
    stop.store(true);
    eng.stop();
    eng.unwatch_fd(sv[0]);
    ::close(sv[0]);
    ::close(sv[1]);
    EXPECT_GT(fired.load(), 0u);
}

// Every worker leaves its loop on stop, however many there are.
TEST(RtEngine, StopJoinsEveryWorker) {
    for (int workers : {1, 2, 8}) {
        kr::RtEngine eng(workers);
        EXPECT_EQ(eng.workers(), workers);
        eng.start();
        Signal done;
        for (int i = 0; i < 100; ++i) {
            eng.post([&] { done.note(); });
        }
        EXPECT_TRUE(done.wait(100));
        eng.stop();  // returns: every worker joined
        eng.start();
        eng.post([&] { done.note(); });
        EXPECT_TRUE(done.wait(101));
        eng.stop();
    }
}

// Watches wait for the events asked for, report hang-ups always, and
// take new events from any thread.
TEST(RtEngine, WatchesReportTheirEvents) {
    kr::RtEngine eng(2);
    eng.start();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    Signal seen;
    eng.watch_fd(sv[0], 0, [&](uint32_t ev) { seen.note(ev); });
    eng.set_watch_events(sv[0], EPOLLOUT);  // writable at once
    ASSERT_TRUE(seen.wait_events(EPOLLOUT));
    eng.set_watch_events(sv[0], 0);
    close(sv[1]);  // a hang-up comes with no events asked for
    EXPECT_TRUE(seen.wait_events(EPOLLHUP));
    eng.unwatch_fd(sv[0]);
    close(sv[0]);
    eng.stop();
}

// Jobs and timers still pending when the engine goes are dropped, and what
// they captured is released then.
TEST(RtEngine, PendingWorkIsReleasedAtDestruction) {
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> w = token;
    {
        kr::RtEngine eng;  // never started
        eng.post([t = token] { (void)t; });
        eng.add_timer(eng.now() + 3'600'000'000'000LL, [t = token] { (void)t; });
        token.reset();
        EXPECT_FALSE(w.expired());
    }
    EXPECT_TRUE(w.expired());
}

}  // namespace

namespace {

// A timer due sooner than the spin bound is waited for without sleeping
// (the worker goes round again until it is due), and still not run before
// its time; one due later is slept for.  The counters are read by the
// timer itself, before the worker can go idle.
TEST(RtEngine, ANearTimerIsSpunForAndAFarOneSleptFor) {
    kr::set_console_stderr(false);
    kr::RtEngine eng(1);
    eng.set_horizon(20'000'000, 10'000'000);
    EXPECT_EQ(eng.horizon(), 20'000'000);
    EXPECT_EQ(eng.spin(), 10'000'000);
    eng.start();
    struct Case {
        hrtime_t after;  // ns from the job that sets the timer
        bool spun;
    };
    for (const Case c : {Case{3'000'000, true}, Case{50'000'000, false}}) {
        Signal fired;
        hrtime_t due = 0, ran = 0;
        kr::RtEngine::Counters set{}, then{};
        eng.post([&] {
            set = eng.counters();
            due = eng.now() + c.after;
            eng.add_timer(due, [&] {
                ran = eng.now();
                then = eng.counters();
                fired.note();
            });
        });
        ASSERT_TRUE(fired.wait(1));
        std::lock_guard<std::mutex> g(fired.mu);  // orders the timer's writes before these reads
        EXPECT_GE(ran, due) << c.after;
        EXPECT_EQ(then.sleeps == set.sleeps, c.spun) << c.after;
        EXPECT_EQ(then.spins > set.spins, c.spun) << c.after;
    }
    // The spin bound never exceeds the horizon.
    eng.set_horizon(10'000, 20'000);
    EXPECT_EQ(eng.spin(), 10'000);
}

}  // namespace
