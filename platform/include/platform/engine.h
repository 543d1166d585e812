// The two engines under the kernel API.  Exactly one engine is current at a
// time; gethrtime, qtimeout, qenable and deferred qwriter jobs go to it.
#pragma once

#include <sys/ktypes.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace kr {

// What the kernel services need from an engine.  Implemented by SimEngine
// and RtEngine; kernel code never sees it.
class Engine {
public:
    virtual ~Engine() = default;
    Engine() = default;
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Monotonic ns.  Callable from any thread.
    virtual hrtime_t now() const noexcept = 0;
    // Runs job soon on an engine thread, after the caller returns.
    virtual void post(std::function<void()> job) = 0;
    // Runs job at (or after) absolute time when; returns a non-zero id.
    virtual uint64_t add_timer(hrtime_t when, std::function<void()> job) = 0;
    // Cancels; true when the timer had not fired.
    virtual bool cancel_timer(uint64_t id) = 0;
    // True when the clock is virtual (it moves only when stepped), so that
    // work costs no time: a job that gives way to others and asks to run
    // again at once would run again at the same instant for ever.
    virtual bool virtual_clock() const noexcept { return false; }
    // How far ahead of its time paced work may go (ns): a line clock or a
    // constant-rate source lets what is due within the horizon leave
    // together and sets its timer for what is due after it, so that a fast
    // line costs one wake-up per horizon rather than one per frame.  What
    // leaves early is early by at most this; the clocks themselves keep
    // the rate.  0: everything at its time (the virtual clock's tests).
    virtual hrtime_t horizon() const noexcept { return 0; }
};

// A thread other than the engine's own that enters the kernel (builds or
// closes streams, sends through them, reads a driver's state) holds one
// of these for the span of that work: meanwhile the engine's sole thread
// takes its locks and pins atomically (see "sole thread" in
// <sys/ksynch.h>).  Nests.  A thread that enters without one is made
// foreign at its first lock operation until it exits.
class ForeignEntry {
public:
    ForeignEntry() noexcept;
    ~ForeignEntry();
    ForeignEntry(const ForeignEntry &) = delete;
    ForeignEntry &operator=(const ForeignEntry &) = delete;
};
// True while an engine's sole thread is alone in the kernel and takes its
// locks and pins with plain loads and stores.
bool sole_mode() noexcept;

// The current engine; aborts when none is installed.
Engine &current_engine();
bool have_engine() noexcept;

// Clock ticks per second used by drv_usectohz (default 1000).
void set_hz(int hz) noexcept;
int hz() noexcept;

// Deterministic single-threaded engine for tests: time moves only through
// advance(); posted jobs (service procedures, deferred writer jobs) run in
// run_until_idle() in the order they were posted.  The thread that builds
// it is the sole thread until it is destroyed; other threads of a test
// that send through streams are foreign threads.
class SimEngine final : public Engine {
public:
    SimEngine();            // installs itself as the current engine
    ~SimEngine() override;  // uninstalls; drops pending jobs and timers

    hrtime_t now() const noexcept override;
    void post(std::function<void()> job) override;
    uint64_t add_timer(hrtime_t when, std::function<void()> job) override;
    bool cancel_timer(uint64_t id) override;
    bool virtual_clock() const noexcept override { return true; }

    // Runs posted jobs until none is left.  Time does not move.  Returns the
    // number of jobs run.
    size_t run_until_idle();
    // Moves the clock forward by ns, firing due timers in time order (ties in
    // the order they were set) and running posted jobs after each one.
    void advance(hrtime_t ns);
    void advance_to(hrtime_t when);
    // Fires timers until none is left or the clock would pass limit.
    void run_timers_until(hrtime_t limit);
    size_t pending_timers() const noexcept;
    size_t pending_jobs() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint64_t sole_claim_ = 0;
};

// Real-time engine for the host: CLOCK_MONOTONIC, an epoll loop that
// sleeps until the earliest timer (to the ns) and an eventfd that wakes it
// for work added from elsewhere, run by one or more worker threads.  With
// one worker, the worker is the sole thread while it runs.
class RtEngine final : public Engine {
public:
    explicit RtEngine(int workers = 1);  // installs itself as current
    ~RtEngine() override;                // stops and joins

    hrtime_t now() const noexcept override;
    void post(std::function<void()> job) override;
    uint64_t add_timer(hrtime_t when, std::function<void()> job) override;
    bool cancel_timer(uint64_t id) override;

    // Starts the workers; returns at once.
    void start();
    // Asks the workers to finish and joins them.  Idempotent.
    void stop();
    // Watches fd for EPOLLIN; cb runs on a worker thread.  For the host's
    // sockets.
    void watch_fd(int fd, std::function<void()> cb);
    // Watches fd for the epoll events given (EPOLLIN, EPOLLOUT; hang-ups and
    // errors are always reported, also with events 0); cb receives the
    // events seen.  One callback of a descriptor runs at a time; the
    // descriptor is re-armed with its current events when it returns.
    void watch_fd(int fd, uint32_t events, std::function<void(uint32_t)> cb);
    // Changes the events a watched descriptor waits for and re-arms it.
    // Callable from any thread, also from its own callback.
    void set_watch_events(int fd, uint32_t events);
    // Stops watching.  A callback already running may still finish; what it
    // captured stays alive until then.
    void unwatch_fd(int fd);
    // Worker threads the engine runs.
    int workers() const noexcept;
    // The horizon (see Engine::horizon; default kDefaultHorizon), and the
    // longest wait for a timer that a worker spends spinning instead of
    // sleeping (default kDefaultSpin; never more than the horizon): a
    // sleep and its wake-up cost more than a spin that short.  Set before
    // start().
    static constexpr hrtime_t kDefaultHorizon = 50'000;
    static constexpr hrtime_t kDefaultSpin = 5'000;
    void set_horizon(hrtime_t horizon_ns, hrtime_t spin_ns = kDefaultSpin) noexcept;
    hrtime_t horizon() const noexcept override;
    hrtime_t spin() const noexcept;
    // What the workers did: rounds that slept in the kernel, and waits for
    // a timer that were spun instead.
    struct Counters {
        uint64_t sleeps = 0;
        uint64_t spins = 0;
    };
    Counters counters() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kr
