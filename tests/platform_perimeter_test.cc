// Perimeters and writer jobs: deterministic cases in the simulation
// engine, and multi-threaded stress runs (suite names with "Stress", run
// under ThreadSanitizer in CI).
#include <gtest/gtest.h>
#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/ksynch.h>
#include <sys/stream.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/devices.h"
#include "platform/engine.h"
#include "platform/kmem_stats.h"
#include "platform/log.h"
#include "platform/sinkdrv.h"
#include "platform/stream_head.h"

namespace {

// ---------------------------------------------------------------------------
// "pmod": registered 0xd820 as a module, and as a driver "pdrv" on the same
// stream table (so both share one outer perimeter).  Every entry point
// records itself and checks the exclusions it is promised.

struct PState {
    std::atomic<int> puts{0};  // put procedures of this pair running
    std::atomic<int> srvs{0};  // service procedures / timeouts running
    timeout_id_t tid = nullptr;
    uint64_t seq = 0;  // inner-exclusive
    bool is_driver = false;
};

std::atomic<int> g_active{0};      // put/srv/timeouts of any pmod pair running
std::atomic<int> g_in_writer{0};   // outer writer jobs running
std::atomic<int> g_violations{0};  // exclusions broken
std::atomic<int> g_writers_asked{0};
std::atomic<int> g_writers_done{0};
std::atomic<int> g_timeouts_run{0};
std::mutex g_done_mu;
std::condition_variable g_done_cv;

std::vector<std::string> *g_trace = nullptr;  // simulation tests only
bool g_writer_from_put = false;
bool g_loop_back = false;

void trace(const std::string &s) {
    if (g_trace != nullptr) {
        g_trace->push_back(s);
    }
}

void violation(bool bad) {
    if (bad) {
        g_violations.fetch_add(1, std::memory_order_relaxed);
    }
}

void p_writer(queue_t *q, mblk_t *mp) {
    violation(g_in_writer.fetch_add(1) != 0);
    violation(g_active.load() != 0);
    trace("writer");
    g_in_writer.fetch_sub(1);
    bool nest = g_trace != nullptr && mp != nullptr && MBLKL(mp) == 1;
    freemsg(mp);
    if (nest) {
        // The outer perimeter is ours: a nested writer runs at once.
        qwriter(q, allocb(0, BPRI_HI), p_writer, PERIM_OUTER);
        trace("nested returned");
    }
    {
        std::lock_guard<std::mutex> g(g_done_mu);
        g_writers_done.fetch_add(1);
    }
    g_done_cv.notify_all();
}

void p_timeout(void *arg) {
    auto *st = static_cast<PState *>(arg);
    g_active.fetch_add(1);
    violation(g_in_writer.load() != 0);
    violation(st->srvs.fetch_add(1) != 0 || st->puts.load() != 0);
    st->tid = nullptr;
    g_timeouts_run.fetch_add(1, std::memory_order_relaxed);
    st->srvs.fetch_sub(1);
    g_active.fetch_sub(1);
}

// Acknowledges an ioctl as outer writer, like a configuration command.
void p_ioctl(queue_t *q, mblk_t *mp) {
    violation(g_active.load() != 0);
    auto *ioc = reinterpret_cast<iocblk *>(mp->b_rptr);
    ioc->ioc_rval = ioc->ioc_cmd + 1;
    ioc->ioc_count = 0;
    mp->b_datap->db_type = M_IOCACK;
    qreply(q, mp);
}

int p_wput(queue_t *q, mblk_t *mp) {
    auto *st = static_cast<PState *>(q->q_ptr);
    if (mp->b_datap->db_type == M_IOCTL && !st->is_driver) {
        qwriter(q, mp, p_ioctl, PERIM_OUTER);
        return 0;
    }
    g_active.fetch_add(1);
    st->puts.fetch_add(1);
    violation(g_in_writer.load() != 0 || st->srvs.load() != 0);
    trace("put start");
    if (st->is_driver) {
        if (g_loop_back) {
            qreply(q, mp);  // back up through the read side on this thread
        } else {
            freemsg(mp);
        }
    } else {
        uchar_t b = MBLKL(mp) > 0 ? *mp->b_rptr : 0;
        if (g_writer_from_put || b == 'w') {
            g_writers_asked.fetch_add(1);
            qwriter(q, copymsg(mp), p_writer, PERIM_OUTER);
        }
        if (b == 'q') {
            putq(q, mp);  // the service procedure passes it on
            qenable(q);
            mp = nullptr;
        }
        if (mp != nullptr) {
            putnext(q, mp);
        }
    }
    trace("put end");
    st->puts.fetch_sub(1);
    g_active.fetch_sub(1);
    return 0;
}

int p_wsrv(queue_t *q) {
    auto *st = static_cast<PState *>(q->q_ptr);
    g_active.fetch_add(1);
    violation(g_in_writer.load() != 0);
    violation(st->srvs.fetch_add(1) != 0 || st->puts.load() != 0);
    ++st->seq;
    if (st->tid == nullptr && st->seq % 8 == 0) {
        st->tid = qtimeout(q, p_timeout, st, 1);
    }
    st->srvs.fetch_sub(1);
    mblk_t *mp;
    while ((mp = getq(q)) != nullptr) {
        putnext(q, mp);
    }
    g_active.fetch_sub(1);
    return 0;
}

int p_rput(queue_t *q, mblk_t *mp) {
    auto *st = static_cast<PState *>(q->q_ptr);
    g_active.fetch_add(1);
    st->puts.fetch_add(1);
    trace("rput");
    putnext(q, mp);
    st->puts.fetch_sub(1);
    g_active.fetch_sub(1);
    return 0;
}

int p_open(queue_t *q, dev_t *devp, int, int sflag, cred_t *) {
    violation(g_active.load() != 0 || g_in_writer.load() != 0);
    trace("open");
    if (g_trace != nullptr) {
        // Open holds the outer perimeter exclusively: a writer runs at once.
        qwriter(
            WR(q), nullptr, [](queue_t *, mblk_t *) { trace("writer in open"); }, PERIM_OUTER);
    }
    if (sflag == CLONEOPEN) {
        static minor_t next = 0;
        *devp = makedevice(getmajor(*devp), ++next);
    }
    auto *st = std::make_unique<PState>().release();
    st->is_driver = sflag != MODOPEN;
    q->q_ptr = WR(q)->q_ptr = st;
    qprocson(q);
    return 0;
}

int p_close(queue_t *q, int, cred_t *) {
    violation(g_active.load() != 0 || g_in_writer.load() != 0);
    qprocsoff(q);
    std::unique_ptr<PState> st(static_cast<PState *>(q->q_ptr));
    if (st->tid != nullptr) {
        (void)quntimeout(q, st->tid);
    }
    q->q_ptr = WR(q)->q_ptr = nullptr;
    return 0;
}

struct module_info p_info = {4, "pmod", 0, INFPSZ, 65536, 16384};
struct qinit p_rinit = {p_rput, nullptr, p_open, p_close, nullptr, &p_info, nullptr};
struct qinit p_winit = {p_wput, p_wsrv, nullptr, nullptr, nullptr, &p_info, nullptr};
struct streamtab p_tab = {&p_rinit, &p_winit, nullptr, nullptr};

void register_pmod() {
    int rc = kr::register_module("pmod", &p_tab, 0xd820);
    ASSERT_TRUE(rc == 0 || rc == EEXIST);
    rc = kr::register_driver("pdrv", &p_tab, 0xd820);
    ASSERT_TRUE(rc == 0 || rc == EEXIST);
    ASSERT_EQ(kr::sink_install(), 0);
}

mblk_t *msg(char c, size_t len = 1) {
    mblk_t *mp = allocb(len, BPRI_HI);
    std::memset(mp->b_wptr, c, len);
    mp->b_wptr += len;
    return mp;
}

void reset_counters() {
    g_violations = 0;
    g_writers_asked = 0;
    g_writers_done = 0;
    g_timeouts_run = 0;
    g_writer_from_put = false;
    g_loop_back = false;
}

// --------------------------------------------------------- deterministic

class PerimeterTest : public ::testing::Test {
protected:
    void SetUp() override {
        kr::set_console_stderr(false);
        reset_counters();
        register_pmod();
        base_ = kr::kmem_stats();
        g_trace = &trace_;
    }
    void TearDown() override {
        g_trace = nullptr;
        eng_.run_until_idle();
        EXPECT_EQ(g_violations.load(), 0);
        EXPECT_EQ(kr::kmem_stats().mblks, base_.mblks);
    }
    kr::SimEngine eng_;
    kr::KmemStats base_{};
    std::vector<std::string> trace_;
};

TEST_F(PerimeterTest, WriterFromAPutRunsAfterThePutReturns) {
    int err;
    auto s = kr::Stream::open_node(kr::kSinkName, cred_t{0, 0, 1}, &err);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->push("pmod"), 0);
    trace_.clear();
    s->write(msg('w', 1));
    EXPECT_EQ(trace_, (std::vector<std::string>{"put start", "put end"}));
    eng_.run_until_idle();
    EXPECT_EQ(trace_,
              (std::vector<std::string>{"put start", "put end", "writer", "writer", "nested returned"}));
    kr::sink_of(*s)->clear();
}

TEST_F(PerimeterTest, OpenHoldsTheOuterPerimeterExclusively) {
    int err;
    auto s = kr::Stream::open_node("pdrv", cred_t{0, 0, 1}, &err);
    ASSERT_TRUE(s);
    EXPECT_EQ(trace_, (std::vector<std::string>{"open", "writer in open"}));
}

TEST_F(PerimeterTest, PutnextDownAndBackUpOnOneThreadDoesNotDeadlock) {
    // pmod (module) over pdrv (driver) of the same registration: the driver
    // loops the message back up into the module's read put procedure while
    // the module's write put procedure is still running.
    int err;
    auto s = kr::Stream::open_node("pdrv", cred_t{0, 0, 1}, &err);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->push("pmod"), 0);
    g_loop_back = true;
    trace_.clear();
    s->write(msg('x'));
    EXPECT_EQ(trace_, (std::vector<std::string>{"put start", "put start", "rput", "put end", "put end"}));
    EXPECT_TRUE(s->read());
}

TEST_F(PerimeterTest, IoctlThroughAWriterJob) {
    int err;
    auto s = kr::Stream::open_node(kr::kSinkName, cred_t{0, 0, 1}, &err);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->push("pmod"), 0);
    uint32_t id = s->send_ioctl(41, {}, false);
    EXPECT_FALSE(s->take_ioctl_reply(id));  // waits for the writer job
    eng_.run_until_idle();
    auto r = s->take_ioctl_reply(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, M_IOCACK);
    EXPECT_EQ(r->rval, 42);
}

// The real-time engine: jobs, timers, descriptors, and an ioctl answered
// by a writer job on a worker thread.
TEST(RtEngineTest, JobsTimersWatchesAndIoctls) {
    kr::set_console_stderr(false);
    reset_counters();
    register_pmod();
    kr::RtEngine eng(2);
    eng.start();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
    auto note = [&](const std::string &what) {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back(what);
        cv.notify_all();
    };
    auto wait_for = [&](size_t n) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return seen.size() >= n; });
    };
    eng.post([&] { note("job"); });
    ASSERT_TRUE(wait_for(1));
    hrtime_t t0 = eng.now();
    uint64_t cancelled = eng.add_timer(t0 + 1000000, [&] { note("cancelled"); });
    EXPECT_TRUE(eng.cancel_timer(cancelled));
    eng.add_timer(t0 + 2000000, [&] { note("timer"); });
    ASSERT_TRUE(wait_for(2));
    EXPECT_GE(eng.now(), t0 + 2000000);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    eng.watch_fd(fds[0], [&] {
        char c;
        if (read(fds[0], &c, 1) == 1) {
            note(std::string("fd ") + c);
        }
    });
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_TRUE(wait_for(3));
    eng.unwatch_fd(fds[0]);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(seen, (std::vector<std::string>{"job", "timer", "fd x"}));

    int err;
    auto s = kr::Stream::open_node(kr::kSinkName, cred_t{0, 0, 1}, &err);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->push("pmod"), 0);
    kr::IoctlReply r = s->ioctl(7, {}, false);
    EXPECT_EQ(r.type, M_IOCACK);
    EXPECT_EQ(r.rval, 8);
    s.reset();
    eng.stop();
    eng.stop();
    EXPECT_EQ(g_violations.load(), 0);
}

// ----------------------------------------------------------- stress

// The stress tests: pmod registered, the real-time engine with four
// workers.  The test closes its streams; teardown stops the engine, then
// checks that no exclusion was broken and that every message block and
// byte of kernel memory came back.
class PerimeterStress : public ::testing::Test {
protected:
    void SetUp() override {
        kr::set_console_stderr(false);
        reset_counters();
        register_pmod();
        base_ = kr::kmem_stats();
        engine_ = std::make_unique<kr::RtEngine>(4);
        engine_->start();
    }
    void TearDown() override {
        engine_->stop();
        engine_.reset();
        EXPECT_EQ(g_violations.load(), 0);
        EXPECT_EQ(kr::kmem_stats().mblks, base_.mblks);
        EXPECT_EQ(kr::kmem_stats().bytes, base_.bytes);
    }

private:
    kr::KmemStats base_{};
    std::unique_ptr<kr::RtEngine> engine_;
};

// Several threads send down streams whose module asks for outer writer jobs
// and service runs (which set timeouts); the real-time engine runs jobs on
// four workers.  Every entry point checks its exclusions.
TEST_F(PerimeterStress, WritersNeverOverlapPutsServicesOrTimeouts) {
    constexpr int kStreams = 4;
    constexpr int kMsgs = 3000;
    std::vector<std::unique_ptr<kr::Stream>> streams;
    for (int i = 0; i < kStreams; ++i) {
        int err;
        streams.push_back(kr::Stream::open_node(kr::kSinkName, cred_t{0, 0, 1}, &err));
        ASSERT_TRUE(streams.back());
        ASSERT_EQ(streams.back()->push("pmod"), 0);
    }
    std::vector<std::thread> senders;
    // Opens, pushes and closes run exclusive at the outer perimeter
    // while the other streams carry traffic.
    senders.emplace_back([&] {
        for (int n = 0; n < 100; ++n) {
            int err;
            auto s = kr::Stream::open_node(kr::kSinkName, cred_t{0, 0, 1}, &err);
            if (!s || s->push("pmod") != 0) {
                violation(true);
                return;
            }
            s->write(msg('d', 8));
            s->write(msg('q', 8));  // may still be queued at close: freed there
        }
    });
    for (int i = 0; i < kStreams; ++i) {
        senders.emplace_back([&, i] {
            for (int n = 0; n < kMsgs; ++n) {
                char c = n % 50 == 0 ? 'w' : (n % 3 == 0 ? 'q' : 'd');
                streams[i]->write(msg(c, 64));
            }
        });
    }
    for (auto &t : senders) {
        t.join();
    }
    {
        std::unique_lock<std::mutex> l(g_done_mu);
        ASSERT_TRUE(g_done_cv.wait_for(l, std::chrono::seconds(60),
                                       [] { return g_writers_done.load() == g_writers_asked.load(); }));
    }
    // Service procedures may still be draining: close waits for them
    // at the outer perimeter.
    size_t kept = 0;
    for (auto &s : streams) {
        kr::Sink *sink = kr::sink_of(*s);
        // Wait for the queued messages to be passed on by the services.
        for (int spins = 0; spins < 1000000 && sink->count() < kMsgs; ++spins) {
            std::this_thread::yield();
        }
        kept += sink->count();
        sink->clear();
    }
    EXPECT_EQ(kept, static_cast<size_t>(kStreams * kMsgs));
    streams.clear();
    EXPECT_GT(g_writers_asked.load(), 0);
}

// "xdrv": a wire between two streams.  What one stream's driver receives
// goes up the other stream.  No perimeters (D_MP).
struct XState {
    std::atomic<queue_t *> peer{nullptr};  // the other stream's driver read queue
};

int x_open(queue_t *q, dev_t *devp, int, int sflag, cred_t *) {
    static std::atomic<minor_t> next{0};
    if (sflag == CLONEOPEN) {
        *devp = makedevice(getmajor(*devp), ++next);
    }
    q->q_ptr = WR(q)->q_ptr = std::make_unique<XState>().release();
    qprocson(q);
    return 0;
}
int x_close(queue_t *q, int, cred_t *) {
    qprocsoff(q);
    std::unique_ptr<XState> st(static_cast<XState *>(q->q_ptr));
    return 0;
}
int x_wput(queue_t *q, mblk_t *mp) {
    queue_t *peer = static_cast<XState *>(q->q_ptr)->peer.load();
    if (peer != nullptr && mp->b_datap->db_type == M_DATA) {
        putnext(peer, mp);
    } else {
        freemsg(mp);
    }
    return 0;
}
int x_rput(queue_t *q, mblk_t *mp) {
    putnext(q, mp);
    return 0;
}
struct module_info x_info = {6, "xdrv", 0, INFPSZ, 65536, 16384};
struct qinit x_rinit = {x_rput, nullptr, x_open, x_close, nullptr, &x_info, nullptr};
struct qinit x_winit = {x_wput, nullptr, nullptr, nullptr, nullptr, &x_info, nullptr};
struct streamtab x_tab = {&x_rinit, &x_winit, nullptr, nullptr};

// Two pmod streams wired to each other: a put procedure of one runs into
// the other's read side while that one's service procedure (exclusive)
// runs into the first.  Nobody may wait for the other's perimeter while
// holding its own.
TEST_F(PerimeterStress, CrossedStreamsDoNotDeadlock) {
    int rc = kr::register_driver("xdrv", &x_tab, D_MP);
    ASSERT_TRUE(rc == 0 || rc == EEXIST);
    int err;
    std::unique_ptr<kr::Stream> ends[2];
    for (auto &e : ends) {
        e = kr::Stream::open_node("xdrv", cred_t{0, 0, 1}, &err);
        ASSERT_TRUE(e);
        ASSERT_EQ(e->push("pmod"), 0);
    }
    static_cast<XState *>(ends[0]->driver_wq()->q_ptr)->peer = RD(ends[1]->driver_wq());
    static_cast<XState *>(ends[1]->driver_wq()->q_ptr)->peer = RD(ends[0]->driver_wq());
    std::atomic<int> arrived{0};
    std::mutex mu;
    std::condition_variable cv;
    for (auto &e : ends) {
        e->set_arrival_callback([&] {
            if (arrived.fetch_add(1) + 1 == 4 * 2000) {
                std::lock_guard<std::mutex> g(mu);
                cv.notify_all();
            }
        });
    }
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int n = 0; n < 2000; ++n) {
                ends[t % 2]->write(msg(n % 2 == 0 ? 'q' : 'd', 32));
            }
        });
    }
    {
        std::unique_lock<std::mutex> l(mu);
        if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return arrived.load() == 4 * 2000; })) {
            ADD_FAILURE() << "stuck: " << arrived.load() << " of " << 4 * 2000 << " arrived";
            std::abort();  // threads are deadlocked: joining would hang
        }
    }
    for (auto &t : senders) {
        t.join();
    }
    for (auto &e : ends) {
        static_cast<XState *>(e->driver_wq()->q_ptr)->peer = nullptr;
    }
    size_t bytes = 0;
    for (auto &e : ends) {
        while (auto m = e->read()) {
            bytes += m->data.size();
        }
    }
    EXPECT_EQ(bytes, 4u * 2000 * 32);
    for (auto &e : ends) {
        e.reset();
    }
}

// Modules are popped while traffic crosses them both ways: threads write
// from the head and send up from the driver, some messages waiting on the
// modules' queues for their service procedures.  The queue pointers the
// pops rewrite are read by puts on other threads the whole time; nothing
// of a popped module may be touched after it is gone, and every message
// ends delivered or freed.
TEST_F(PerimeterStress, PopsWhileTrafficCrossesTheModules) {
    for (int round = 0; round < 20; ++round) {
        int err;
        std::unique_ptr<kr::Stream> s = kr::Stream::open_node(kr::kSinkName, cred_t{0, 0, 1}, &err);
        ASSERT_TRUE(s);
        ASSERT_EQ(s->push("pmod"), 0);
        ASSERT_EQ(s->push("pmod"), 0);
        kr::Sink *sink = kr::sink_of(*s);
        std::atomic<bool> stop{false};
        std::vector<std::thread> traffic;
        for (int t = 0; t < 2; ++t) {
            traffic.emplace_back([&, t] {
                for (int n = 0; !stop.load(); ++n) {
                    const char c = n % 3 == 0 ? 'q' : 'd';
                    if (t == 0) {
                        s->write(msg(c, 32));
                    } else {
                        sink->send_up(msg(c, 32));
                    }
                }
            });
        }
        traffic.emplace_back([&] {
            while (!stop.load()) {
                while (s->read()) {
                }
                sink->clear();
                std::this_thread::yield();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(s->pop(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(s->pop(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop = true;
        for (auto &t : traffic) {
            t.join();
        }
        while (s->read()) {
        }
        sink->clear();
        s.reset();
    }
}

// Threads put, take and test one queue at once; counts stay consistent.
// The real-time engine with one worker, whose jobs send down pmod streams
// and count under a kernel mutex while other threads do the same: some
// announced for short bursts (so the worker goes between plain and atomic
// lock operations many times), some short-lived threads that never
// announce themselves.  No exclusion breaks, no count or message is lost,
// and the worker saw both modes.
TEST(SoleStress, ForeignThreadsComeAndGoWhileTheWorkerRunsPlainly) {
    kr::set_console_stderr(false);
    reset_counters();
    register_pmod();
    const kr::KmemStats base = kr::kmem_stats();
    constexpr int kStreams = 2;
    constexpr int kJobs = 20000;
    constexpr int kBursts = 200;
    constexpr int kPerBurst = 20;
    constexpr int kLoners = 40;
    kmutex_t m{};
    mutex_init(&m, "sole stress", MUTEX_DRIVER, nullptr);
    long counter = 0;  // guarded by m
    int inside = 0;    // guarded by m
    std::atomic<bool> overlap{false};
    auto count = [&] {
        mutex_enter(&m);
        if (++inside != 1) {
            overlap = true;
        }
        counter++;
        --inside;
        mutex_exit(&m);
    };
    std::atomic<int> sole_seen{0}, shared_seen{0}, jobs_done{0};
    std::vector<std::unique_ptr<kr::Stream>> streams;
    {
        kr::RtEngine engine(1);
        {
            kr::ForeignEntry setup;
            engine.start();
            for (int i = 0; i < kStreams; ++i) {
                int err;
                streams.push_back(kr::Stream::open_node(kr::kSinkName, cred_t{0, 0, 1}, &err));
                ASSERT_TRUE(streams.back());
                ASSERT_EQ(streams.back()->push("pmod"), 0);
            }
        }
        std::function<void()> step = [&] {
            (kr::sole_mode() ? sole_seen : shared_seen).fetch_add(1, std::memory_order_relaxed);
            count();
            const int n = jobs_done.load(std::memory_order_relaxed);
            streams[n % kStreams]->write(msg(n % 7 == 0 ? 'q' : 'd', 64));
            if (jobs_done.fetch_add(1) + 1 < kJobs) {
                engine.post(step);
            }
        };
        engine.post(step);
        std::vector<std::thread> foreign;
        foreign.emplace_back([&] {
            for (int b = 0; b < kBursts; ++b) {
                {
                    kr::ForeignEntry e;
                    for (int k = 0; k < kPerBurst; ++k) {
                        count();
                        streams[k % kStreams]->write(msg('d', 64));
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        foreign.emplace_back([&] {
            for (int l = 0; l < kLoners; ++l) {
                std::thread t([&] {
                    for (int k = 0; k < kPerBurst; ++k) {
                        count();
                        streams[k % kStreams]->write(msg('d', 64));
                    }
                });
                t.join();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        for (auto &t : foreign) {
            t.join();
        }
        for (int spins = 0; jobs_done.load() < kJobs && spins < 60000; ++spins) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kr::ForeignEntry teardown;
        size_t want = static_cast<size_t>(kJobs + kBursts * kPerBurst + kLoners * kPerBurst);
        size_t kept = 0;
        for (int spins = 0; spins < 60000; ++spins) {
            kept = 0;
            for (auto &s : streams) {
                kept += kr::sink_of(*s)->count();
            }
            if (kept >= want) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(kept, want);
        for (auto &s : streams) {
            kr::sink_of(*s)->clear();
        }
        streams.clear();
        engine.stop();
        EXPECT_FALSE(kr::sole_mode());
    }
    EXPECT_EQ(jobs_done.load(), kJobs);
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(counter, static_cast<long>(kJobs + kBursts * kPerBurst + kLoners * kPerBurst));
    EXPECT_GT(sole_seen.load(), 0);
    EXPECT_GT(shared_seen.load(), 0);
    EXPECT_EQ(g_violations.load(), 0);
    mutex_destroy(&m);
    EXPECT_EQ(kr::kmem_stats().mblks, base.mblks);
    EXPECT_EQ(kr::kmem_stats().bytes, base.bytes);
}

TEST(QueueStress, ConcurrentPutqGetqKeepCountsConsistent) {
    kr::set_console_stderr(false);
    register_pmod();
    kr::KmemStats base = kr::kmem_stats();
    kr::SimEngine eng;
    int err;
    auto s = kr::Stream::open_node(kr::kSinkName, cred_t{0, 0, 1}, &err);
    ASSERT_TRUE(s);
    kr::Sink *sink = kr::sink_of(*s);
    sink->set_held(true);
    queue_t *q = sink->wq();
    constexpr int kProducers = 4;
    constexpr int kEach = 3000;
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> ts;
    for (int p = 0; p < kProducers; ++p) {
        ts.emplace_back([&] {
            for (int n = 0; n < kEach; ++n) {
                putq(q, msg('p', 10));
                (void)canput(q);
            }
        });
    }
    std::thread consumer([&] {
        while (!done.load() || qsize(q) != 0) {
            if (mblk_t *mp = getq(q)) {
                freemsg(mp);
                taken.fetch_add(1);
            } else {
                std::this_thread::yield();
            }
        }
    });
    for (auto &t : ts) {
        t.join();
    }
    done = true;
    consumer.join();
    EXPECT_EQ(taken.load(), kProducers * kEach);
    EXPECT_EQ(q->q_count, 0u);
    EXPECT_EQ(q->q_first, nullptr);
    eng.run_until_idle();
    s.reset();
    EXPECT_EQ(kr::kmem_stats().mblks, base.mblks);
}

}  // namespace
