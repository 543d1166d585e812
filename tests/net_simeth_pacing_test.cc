// simeth's line clock under the real-time engine: frames due within the
// engine's horizon leave together, so a fast line costs a wake-up per
// horizon rather than per frame, and no frame leaves more than the
// horizon ahead of its place on the line clock.
#include <gtest/gtest.h>

#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/kmem_stats.h>
#include <platform/log.h>
#include <platform/rawplumb.h>
#include <platform/simeth.h>
#include <platform/stream_head.h>

#include <sys/ddi.h>

#include <sys/stream.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

bool wait_for(const std::function<bool()> &pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(SimethPacing, FramesWithinTheHorizonLeaveTogetherAndNoneEarlierThanIt) {
    kr::set_console_stderr(false);
    constexpr hrtime_t kHorizon = 100'000;
    constexpr uint64_t kRate = 1'000'000'000;
    constexpr size_t kLen = 1250;  // 10,000 ns on the line
    constexpr hrtime_t kFrameNs = kLen * 8 * 1'000'000'000 / kRate;
    constexpr int kFrames = 300;
    {
        kr::RtEngine engine(1);
        engine.set_horizon(kHorizon);
        engine.start();
        ASSERT_EQ(kr::simeth_install(), 0);
        kr::SimethUnitConfig c;
        c.rate_bps = kRate;
        ASSERT_EQ(kr::simeth_add_unit(0, c), 0);
        // How far ahead of its place on the line clock each frame left: the
        // tap runs as the driver hands it over, with that place.
        std::mutex mu;
        std::vector<hrtime_t> lead, place;
        ASSERT_EQ(kr::simeth_set_tap(0,
                                     [&](hrtime_t start, std::span<const uint8_t>, size_t) {
                                         std::lock_guard g(mu);
                                         lead.push_back(gethrtime() - start);
                                         place.push_back(start);
                                     }),
                  0);
        {
            int err = 0;
            auto s = kr::Stream::open_node("simeth", cred_t{0, 0, 0}, &err);
            ASSERT_NE(s, nullptr) << err;
            std::string why;
            ASSERT_EQ(kr::raw_plumb(*s, 0, &why), 0) << why;
            // Queued with the engine stopped, so that the wake-ups counted are
            // the line's own, not the writer's.
            engine.stop();
            for (int i = 0; i < kFrames; i++) {
                mblk_t *mp = allocb(kLen, BPRI_MED);
                ASSERT_NE(mp, nullptr);
                std::memset(mp->b_wptr, 0, kLen);
                std::memset(mp->b_wptr, 0xff, 6);  // broadcast
                mp->b_wptr[12] = 0x88;
                mp->b_wptr[13] = 0xb5;
                mp->b_wptr += kLen;
                s->write(mp);
            }
            const uint64_t sleeps_before = engine.counters().sleeps;
            engine.start();
            ASSERT_TRUE(wait_for([] { return kr::simeth_unit_stats(0)->tx_packets == kFrames; }));
            const uint64_t sleeps = engine.counters().sleeps - sleeps_before;
            std::vector<hrtime_t> t;
            {
                std::lock_guard g(mu);
                t = lead;
            }
            ASSERT_EQ(t.size(), static_cast<size_t>(kFrames));
            // A frame leaves no earlier than the horizon before its place
            // on the line (a loaded machine only makes it later), and the
            // line clock itself keeps the rate: frame i's place is i frame
            // times after the first's.
            for (int i = 0; i < kFrames; i++) {
                EXPECT_GE(t[i], -kHorizon) << "frame " << i;
            }
            EXPECT_EQ(place.back() - place.front(), (kFrames - 1) * kFrameNs);
            // 3 ms of line in 100 us pieces is about 30 wake-ups (8-23 seen);
            // without the horizon 90 or more.
            EXPECT_LT(sleeps, static_cast<uint64_t>(kFrames / 6)) << "the engine slept per departure";
            ASSERT_EQ(s->close(), 0);
        }
        ASSERT_EQ(kr::simeth_remove_unit(0), 0);
        ASSERT_EQ(kr::simeth_uninstall(), 0);
    }
    EXPECT_EQ(kr::kmem_stats().mblks, 0u);
}

}  // namespace
