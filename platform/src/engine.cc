// The current engine, the tick rate, and the simulation engine.
//
// The simulation engine runs everything on the thread that steps it, which
// is therefore the sole thread (<sys/ksynch.h>) from the engine's
// construction to its destruction; its job list and timer set are still
// guarded by a mutex so that helper threads of a test (stress tests) may
// post jobs and set timers while the main thread steps the engine.  Jobs
// and timers run with no engine lock held.
#include <sys/cmn_err.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "kr_impl.h"
#include "platform/engine.h"

namespace kr {
namespace {

std::atomic<Engine *> g_current{nullptr};
std::atomic<int> g_hz{1000};

}  // namespace

std::atomic<const std::atomic<hrtime_t> *> g_sim_clock{nullptr};

void install_engine(Engine *e) noexcept {
    // A simulation engine publishes its clock after installing itself.
    g_sim_clock.store(nullptr, std::memory_order_release);
    g_current.store(e, std::memory_order_release);
}

void uninstall_engine(Engine *e) noexcept {
    Engine *expected = e;
    if (g_current.load(std::memory_order_acquire) == e) {
        g_sim_clock.store(nullptr, std::memory_order_release);
    }
    g_current.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

Engine *engine_or_null() noexcept {
    return g_current.load(std::memory_order_acquire);
}

Engine &current_engine() {
    Engine *e = engine_or_null();
    if (e == nullptr) {
        cmn_err(CE_PANIC, "no engine installed");
    }
    return *e;
}

bool have_engine() noexcept {
    return engine_or_null() != nullptr;
}

void set_hz(int hz) noexcept {
    g_hz.store(hz > 0 ? hz : 1000, std::memory_order_relaxed);
}

int hz() noexcept {
    return g_hz.load(std::memory_order_relaxed);
}

// ------------------------------------------------------------ SimEngine

struct SimEngine::Impl {
    mutable std::mutex mu;
    std::atomic<hrtime_t> now{0};
    std::deque<std::function<void()>> jobs;
    std::map<std::pair<hrtime_t, uint64_t>, std::function<void()>> timers;  // (when, id)
    std::unordered_map<uint64_t, hrtime_t> when_of;                         // id -> when
    uint64_t next_id = 1;
};

SimEngine::SimEngine() : impl_(std::make_unique<Impl>()) {
    install_engine(this);
    g_sim_clock.store(&impl_->now, std::memory_order_release);
    sole_claim_ = sole_claim();
}

SimEngine::~SimEngine() {
    sole_release(sole_claim_);
    uninstall_engine(this);
    // Dropping the jobs releases what they own (queue pairs, messages of
    // deferred writer jobs) while the engine is already gone.
    std::deque<std::function<void()>> jobs;
    std::map<std::pair<hrtime_t, uint64_t>, std::function<void()>> timers;
    {
        std::lock_guard<std::mutex> g(impl_->mu);
        jobs.swap(impl_->jobs);
        timers.swap(impl_->timers);
        impl_->when_of.clear();
    }
}

hrtime_t SimEngine::now() const noexcept {
    return impl_->now.load(std::memory_order_acquire);
}

void SimEngine::post(std::function<void()> job) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->jobs.push_back(std::move(job));
}

uint64_t SimEngine::add_timer(hrtime_t when, std::function<void()> job) {
    std::lock_guard<std::mutex> g(impl_->mu);
    uint64_t id = impl_->next_id++;
    impl_->timers.emplace(std::make_pair(when, id), std::move(job));
    impl_->when_of.emplace(id, when);
    return id;
}

bool SimEngine::cancel_timer(uint64_t id) {
    std::function<void()> dropped;  // destroyed after the lock is released
    std::lock_guard<std::mutex> g(impl_->mu);
    auto it = impl_->when_of.find(id);
    if (it == impl_->when_of.end()) {
        return false;
    }
    auto t = impl_->timers.find(std::make_pair(it->second, id));
    if (t != impl_->timers.end()) {
        dropped = std::move(t->second);
        impl_->timers.erase(t);
    }
    impl_->when_of.erase(it);
    return true;
}

size_t SimEngine::run_until_idle() {
    size_t n = 0;
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> g(impl_->mu);
            if (impl_->jobs.empty()) {
                return n;
            }
            job = std::move(impl_->jobs.front());
            impl_->jobs.pop_front();
        }
        job();
        ++n;
    }
}

void SimEngine::run_timers_until(hrtime_t limit) {
    run_until_idle();
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> g(impl_->mu);
            auto it = impl_->timers.begin();
            if (it == impl_->timers.end() || it->first.first > limit) {
                return;
            }
            hrtime_t when = it->first.first;
            if (when > impl_->now.load(std::memory_order_relaxed)) {
                impl_->now.store(when, std::memory_order_release);
            }
            job = std::move(it->second);
            impl_->when_of.erase(it->first.second);
            impl_->timers.erase(it);
        }
        job();
        run_until_idle();
    }
}

void SimEngine::advance(hrtime_t ns) {
    if (ns < 0) {
        ns = 0;
    }
    advance_to(now() + ns);
}

void SimEngine::advance_to(hrtime_t when) {
    run_timers_until(when);
    std::lock_guard<std::mutex> g(impl_->mu);
    if (when > impl_->now.load(std::memory_order_relaxed)) {
        impl_->now.store(when, std::memory_order_release);
    }
}

size_t SimEngine::pending_timers() const noexcept {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->timers.size();
}

size_t SimEngine::pending_jobs() const noexcept {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->jobs.size();
}

}  // namespace kr
