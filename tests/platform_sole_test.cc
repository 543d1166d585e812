// The sole thread: when an engine's only kernel thread takes its locks
// plainly, and that every other thread ends that mode before it takes one.
#include <gtest/gtest.h>
#include <sys/conf.h>
#include <sys/ksynch.h>
#include <sys/stream.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/devices.h"
#include "platform/engine.h"
#include "platform/kmem_stats.h"
#include "platform/log.h"
#include "platform/sinkdrv.h"
#include "platform/stream_head.h"

// The perimeter records are platform-private; these cases test them directly.
#include "../platform/src/kr_impl.h"

namespace {

TEST(SoleMode, FollowsTheEngineAndTheForeignThreads) {
    EXPECT_FALSE(kr::sole_mode());
    {
        kr::SimEngine eng;
        EXPECT_TRUE(kr::sole_mode());
        std::thread([] {
            // Announced, and nested: off until the outer entry ends.
            kr::ForeignEntry outer;
            EXPECT_FALSE(kr::sole_mode());
            {
                kr::ForeignEntry inner;
                EXPECT_FALSE(kr::sole_mode());
            }
            EXPECT_FALSE(kr::sole_mode());
        }).join();
        EXPECT_TRUE(kr::sole_mode());

        // Unannounced: its first lock operation ends the mode, which stays
        // off until the thread exits.
        kmutex_t m{};
        mutex_init(&m, "foreign", MUTEX_DRIVER, nullptr);
        bool off_inside = false, off_after = false;
        std::thread([&] {
            mutex_enter(&m);
            off_inside = !kr::sole_mode();
            mutex_exit(&m);
            off_after = !kr::sole_mode();
        }).join();
        EXPECT_TRUE(off_inside);
        EXPECT_TRUE(off_after);
        EXPECT_TRUE(kr::sole_mode());

        // The sole thread's own mutex, taken plainly, is held for others.
        mutex_enter(&m);
        EXPECT_TRUE(MUTEX_HELD(&m));
        int other = -1;
        std::thread([&] { other = mutex_tryenter(&m); }).join();
        EXPECT_EQ(other, 0);
        mutex_exit(&m);
        std::thread([&] {
            other = mutex_tryenter(&m);
            if (other != 0) {
                mutex_exit(&m);
            }
        }).join();
        EXPECT_EQ(other, 1);
        mutex_destroy(&m);

        // A second engine takes over; the first one's end leaves it.
        auto second = std::make_unique<kr::SimEngine>();
        EXPECT_TRUE(kr::sole_mode());
        second.reset();
        EXPECT_FALSE(kr::sole_mode());
    }
    EXPECT_FALSE(kr::sole_mode());
}

// The lock checks of a kernel mutex hold for the sole thread too.
TEST(SoleModeDeathTest, MutexChecksFireForPlainEntries) {
    struct Case {
        const char *what;
        void (*run)(kmutex_t *);
        const char *panic;
    };
    const Case cases[] = {
        {"recursive entry",
         [](kmutex_t *m) {
             mutex_enter(m);
             mutex_enter(m);
         },
         "recursive entry of sole lock"},
        {"exit unheld", [](kmutex_t *m) { mutex_exit(m); }, "sole lock not held by this thread"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                kr::SimEngine eng;
                if (!kr::sole_mode()) {
                    std::abort();  // not the case under test
                }
                kmutex_t m{};
                mutex_init(&m, "sole lock", MUTEX_DRIVER, nullptr);
                c.run(&m);
            },
            c.panic);
    }
}

// "holdmod": D_MP, no perimeters; its write put procedure waits, on the
// sending thread, until the test lets it go.  Its put takes no lock, so a
// thread sending through it writes only its own visit table.
std::atomic<bool> g_in_put{false};
std::atomic<bool> g_let_go{false};
std::atomic<bool> g_put_done{false};

int hold_wput(queue_t *q, mblk_t *mp) {
    g_in_put = true;
    while (!g_let_go.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    putnext(q, mp);
    g_put_done = true;
    return 0;
}
int hold_rput(queue_t *q, mblk_t *mp) {
    putnext(q, mp);
    return 0;
}
int hold_open(queue_t *q, dev_t *, int, int, cred_t *) {
    qprocson(q);
    return 0;
}
int hold_close(queue_t *q, int, cred_t *) {
    qprocsoff(q);
    return 0;
}
struct module_info hold_info = {9, "holdmod", 0, INFPSZ, 65536, 16384};
struct qinit hold_rinit = {hold_rput, nullptr, hold_open, hold_close, nullptr, &hold_info, nullptr};
struct qinit hold_winit = {hold_wput, nullptr, nullptr, nullptr, nullptr, &hold_info, nullptr};
struct streamtab hold_tab = {&hold_rinit, &hold_winit, nullptr, nullptr};

// A pop on the sole thread waits for a put that another thread is inside:
// the visit is found in that thread's own table.
TEST(SoleMode, APopWaitsForAPutInsideTheModuleOnAnotherThread) {
    kr::set_console_stderr(false);
    const kr::KmemStats base = kr::kmem_stats();
    kr::SimEngine eng;
    int rc = kr::register_module("holdmod", &hold_tab, D_MP);
    ASSERT_TRUE(rc == 0 || rc == EEXIST);
    ASSERT_EQ(kr::sink_install(), 0);
    int err;
    auto s = kr::Stream::open_node(kr::kSinkName, cred_t{0, 0, 1}, &err);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->push("holdmod"), 0);
    ASSERT_TRUE(kr::sole_mode());
    std::thread sender([&] {
        mblk_t *mp = allocb(8, BPRI_HI);
        std::memset(mp->b_wptr, 'x', 8);
        mp->b_wptr += 8;
        s->write(mp);
    });
    while (!g_in_put.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::atomic<bool> popped{false};
    std::thread letgo([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(popped.load());  // the pop still waits for the put
        g_let_go = true;
    });
    EXPECT_EQ(s->pop(), 0);
    popped = true;
    EXPECT_TRUE(g_put_done.load());
    sender.join();
    letgo.join();
    EXPECT_EQ(kr::sink_of(*s)->count(), 1u);
    kr::sink_of(*s)->clear();
    s.reset();
    eng.run_until_idle();
    EXPECT_EQ(kr::kmem_stats().mblks, base.mblks);
}

// Inside a LingerScope a perimeter entered anew stays entered when its
// entry ends, re-entries reuse it, and the scope's end leaves it; entries
// past the lower half of the table end as usual.  Another thread sees the
// perimeter held exactly while the scope keeps it.
TEST(LingerScope, EntriesStayUntilTheScopeEndsWithinTheTableBound) {
    kr::Perimeter p("linger");
    auto other_gets_it = [&p] {
        bool got = false;
        std::thread([&] {
            got = p.try_lock_excl();
            if (got) {
                p.unlock_excl();
            }
        }).join();
        return got;
    };
    {
        kr::LingerScope chain;
        for (int n = 0; n < 3; n++) {
            kr::PerimEntry e(&p, false, true);
            ASSERT_TRUE(e.ok());
        }
        EXPECT_TRUE(kr::holds_any_perimeter());
        EXPECT_FALSE(other_gets_it());
        {
            // Shared and lingering: it cannot turn exclusive in place.
            kr::PerimEntry x(&p, true, true);
            EXPECT_FALSE(x.ok());
        }
    }
    EXPECT_FALSE(kr::holds_any_perimeter());
    EXPECT_TRUE(other_gets_it());

    // Half the table lingers; the entries above end at once.
    std::vector<std::unique_ptr<kr::Perimeter>> ps;
    for (int n = 0; n < kr::kMaxHeldPerims; n++) {
        ps.push_back(std::make_unique<kr::Perimeter>("many"));
    }
    {
        kr::LingerScope chain;
        for (auto &q : ps) {
            kr::PerimEntry e(q.get(), false, true);
            ASSERT_TRUE(e.ok());
        }
        EXPECT_EQ(kr::t_nheld, kr::kMaxHeldPerims / 2);
        for (auto &q : ps) {
            kr::PerimEntry e(q.get(), false, true);  // the table never overflows
            ASSERT_TRUE(e.ok());
        }
    }
    EXPECT_EQ(kr::t_nheld, 0);
    for (auto &q : ps) {
        EXPECT_TRUE(q->try_lock_excl());
        q->unlock_excl();
    }
}

}  // namespace
