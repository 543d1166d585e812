// The sole thread: when an engine's only kernel thread takes its locks
// plainly, and that every other thread ends that mode before it takes one.
#include <gtest/gtest.h>
#include <sys/ksynch.h>

#include <thread>

#include "platform/engine.h"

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

}  // namespace
