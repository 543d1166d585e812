// The real-time engine: CLOCK_MONOTONIC and one epoll set watched by the
// worker threads, with an eventfd that wakes sleeping workers for posted
// jobs and earlier timers.
//
// What runs here: service procedures and deferred writer jobs arrive as
// posted jobs, qtimeout callbacks as timers, the host's sockets as watched
// descriptors.  The engine itself knows nothing of perimeters: the job
// bodies (queue.cc) enter the perimeters their entry point needs, so with
// several workers a service procedure and a writer job of the same stream
// still exclude each other, and with one worker (the default) everything
// runs in the order it was posted.
//
// The job list, the timer set, the watch table and the sleep bookkeeping
// are guarded by mu; jobs, timers and watch callbacks run with no engine
// lock held.  Watched descriptors are registered EPOLLONESHOT, so one
// worker at a time runs a descriptor's callback; it is re-armed after the
// callback returns.
//
// A worker's round: the timers due when it began, the jobs queued when it
// began, then one epoll wait for the descriptors -- without sleeping when
// work is waiting, else sleeping until the earliest timer's deadline
// (epoll_pwait2, to the ns).  Work that a round's own jobs and timers make
// (a service procedure enabling a queue, a driver setting its line timer)
// therefore costs no system call; only a thread adding work while a worker
// sleeps, for a job or for a timer earlier than the sleep, writes the
// eventfd.  A timerfd would cost a system call to arm it and one to read
// it on every wake-up, which is most of a fast line's cost per frame.
//
// Fairness: a round runs at most the jobs that were queued and the timers
// that were due when it began (what those make waits for the next round),
// so a stream whose service procedure keeps re-enabling itself, or timers
// that keep falling due while their callbacks run (a fast line's
// departures on a slow host), cannot starve each other or the sockets.
//
// Timers fire at their deadline: the workers ask the kernel for no timer
// slack (Linux would otherwise let a sleeping thread's wake-up slip by up
// to 50 us), so a driver's timer to a frame's departure is late only by
// the wake-up itself.  A deadline nearer than the spin bound is not slept
// for: the worker goes round again (timers, jobs, and the descriptors at
// most every kPollEvery) until it is due, since arming the kernel's timer
// and waking from it costs more than that.  The horizon is what paced
// work (line clocks, constant-rate sources) may send ahead of its time, so
// that a worker wakes once per horizon rather than once per frame; the
// engine itself runs no timer early.  For as long again after a
// descriptor's callback ran, a worker with nothing else to do looks at the
// descriptors again without sleeping: on a busy line the next frame comes
// sooner than a sleep and its wake-up would take.
//
// Stopping: the eventfd is left readable once stopping is set, so every
// worker wakes and leaves its loop; jobs and timers still pending are
// dropped by the destructor (their captures free what they own).
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <sys/cmn_err.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kr_impl.h"
#include "platform/engine.h"

namespace kr {

namespace {
constexpr uint64_t kEventKey = 0;
constexpr hrtime_t kNever = LLONG_MAX;
constexpr hrtime_t kPollEvery = 50'000;  // ns: descriptors looked at while work waits

hrtime_t monotonic_ns() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<hrtime_t>(ts.tv_sec) * NANOSEC + ts.tv_nsec;
}
}  // namespace

struct RtEngine::Impl {
    int workers = 1;
    int epfd = -1;
    int evfd = -1;
    std::mutex mu;
    std::deque<std::function<void()>> jobs;
    std::map<std::pair<hrtime_t, uint64_t>, std::function<void()>> timers;  // (when, id)
    std::unordered_map<uint64_t, hrtime_t> when_of;
    uint64_t next_timer = 1;
    int sleepers = 0;               // workers in a sleeping epoll wait
    hrtime_t sleep_until = kNever;  // the earliest deadline a sleeper wakes for by itself
    bool wake_pending = false;      // the eventfd was written and not read yet
    struct Watch {
        int fd;
        uint32_t events;  // what the descriptor waits for (EPOLLIN, EPOLLOUT)
        std::shared_ptr<std::function<void(uint32_t)>> cb;
    };
    std::unordered_map<uint64_t, Watch> watches;  // key -> watch
    std::unordered_map<int, uint64_t> key_of_fd;
    uint64_t next_key = 1;
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    bool started = false;
    std::atomic<hrtime_t> horizon{RtEngine::kDefaultHorizon};
    std::atomic<hrtime_t> spin{RtEngine::kDefaultSpin};
    std::atomic<uint64_t> sleeps{0};  // waits taken in the kernel
    std::atomic<uint64_t> spins{0};   // waits for a timer spun instead

    void write_eventfd() {
        uint64_t one = 1;
        ssize_t n = ::write(evfd, &one, sizeof one);
        (void)n;
    }

    // Whether a thread that has just added a job (when = 0) or a timer
    // must wake a sleeping worker, and notes that it will.  A worker that
    // is awake sees the work before it sleeps.  mu held.
    bool must_wake_locked(hrtime_t when) {
        if (sleepers == 0 || wake_pending || (when != 0 && when >= sleep_until)) {
            return false;
        }
        wake_pending = true;
        return true;
    }

    // (Re-)arms a watch for its events.  mu held.
    void rearm_locked(uint64_t key, const Watch &w) {
        epoll_event ev{};
        ev.events = w.events | EPOLLONESHOT;
        ev.data.u64 = key;
        epoll_ctl(epfd, EPOLL_CTL_MOD, w.fd, &ev);
    }

    // Runs the jobs queued now.
    void run_jobs() {
        size_t budget;
        {
            std::lock_guard<std::mutex> g(mu);
            budget = jobs.size();
        }
        while (budget-- > 0) {
            std::function<void()> job;
            {
                std::lock_guard<std::mutex> g(mu);
                if (jobs.empty() || stopping.load(std::memory_order_relaxed)) {
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }

    // Runs the timers that were due when it began; those that fall due
    // meanwhile, or are set meanwhile, wait for the next round.
    void run_timers() {
        const hrtime_t due = monotonic_ns();
        uint64_t id_limit;
        {
            std::lock_guard<std::mutex> g(mu);
            id_limit = next_timer;
        }
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard<std::mutex> g(mu);
                auto it = timers.begin();
                if (it == timers.end() || it->first.first > due || it->first.second >= id_limit ||
                    stopping.load(std::memory_order_relaxed)) {
                    return;
                }
                job = std::move(it->second);
                when_of.erase(it->first.second);
                timers.erase(it);
            }
            job();
        }
    }

    void run_watch(uint64_t key, uint32_t revents) {
        std::shared_ptr<std::function<void(uint32_t)>> cb;
        {
            std::lock_guard<std::mutex> g(mu);
            auto it = watches.find(key);
            if (it == watches.end()) {
                return;
            }
            cb = it->second.cb;
        }
        (*cb)(revents);
        std::lock_guard<std::mutex> g(mu);
        auto it = watches.find(key);
        if (it != watches.end()) {
            rearm_locked(key, it->second);
        }
    }

    // Waits for descriptor events up to the relative time *tp (null:
    // without end).  epoll_pwait2 keeps the ns; a kernel without it gets
    // epoll_wait, whose timeout is whole ms, rounded up.
    int wait_events(epoll_event *evs, int max, const timespec *tp) {
        static std::atomic<bool> no_pwait2{false};
        if (!no_pwait2.load(std::memory_order_relaxed)) {
            int n = epoll_pwait2(epfd, evs, max, tp, nullptr);
            if (n >= 0 || errno != ENOSYS) {
                return n;
            }
            no_pwait2.store(true, std::memory_order_relaxed);
            cmn_err(CE_WARN, "RtEngine: no epoll_pwait2: timers are kept to the ms only");
        }
        int ms = -1;
        if (tp != nullptr) {
            const hrtime_t ns = static_cast<hrtime_t>(tp->tv_sec) * NANOSEC + tp->tv_nsec;
            ms = static_cast<int>(std::min<hrtime_t>((ns + 999999) / 1000000, INT_MAX));
        }
        return epoll_wait(epfd, evs, max, ms);
    }

    void loop() {
        (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        epoll_event evs[16];
        hrtime_t polled = 0;      // when this worker last looked at the descriptors
        bool spinning = false;    // this worker waits for a near timer without sleeping
        hrtime_t busy_until = 0;  // a descriptor had work: look again without sleeping until then
        while (!stopping.load(std::memory_order_acquire)) {
            run_timers();
            run_jobs();
            if (stopping.load(std::memory_order_acquire)) {
                return;
            }
            // While work waits, look at the descriptors without waiting,
            // at most every kPollEvery (a look is a system call; a round
            // may take a microsecond); else sleep until the earliest
            // timer, a wake-up or a descriptor.
            timespec ts{};
            const timespec *tp = &ts;
            bool slept = false;
            {
                std::lock_guard<std::mutex> g(mu);
                const hrtime_t now = monotonic_ns();
                const hrtime_t next = timers.empty() ? kNever : timers.begin()->first.first;
                const bool near = next != kNever && next - now <= spin.load(std::memory_order_relaxed);
                if (!jobs.empty() || near) {
                    if (jobs.empty() && next > now && !spinning) {
                        spins.fetch_add(1, std::memory_order_relaxed);
                    }
                    spinning = jobs.empty() && next > now;
                    if (now - polled < kPollEvery) {
                        continue;
                    }
                } else if (now < busy_until) {
                    // A descriptor had work a moment ago: more is likely
                    // to follow sooner than a sleep and its wake-up take.
                    spinning = false;
                } else {
                    spinning = false;
                    sleeps.fetch_add(1, std::memory_order_relaxed);
                    slept = true;
                    ++sleepers;
                    sleep_until = std::min(sleep_until, next);
                    if (next == kNever) {
                        tp = nullptr;
                    } else {
                        ts.tv_sec = (next - now) / NANOSEC;
                        ts.tv_nsec = (next - now) % NANOSEC;
                    }
                }
            }
            int n = wait_events(evs, 16, tp);
            const int err = errno;
            polled = monotonic_ns();
            if (slept) {
                std::lock_guard<std::mutex> g(mu);
                if (--sleepers == 0) {
                    sleep_until = kNever;
                }
            }
            if (n < 0) {
                if (err == EINTR) {
                    continue;
                }
                cmn_err(CE_WARN, "RtEngine: epoll_wait failed, errno %d", err);
                return;
            }
            for (int i = 0; i < n && !stopping.load(std::memory_order_acquire); ++i) {
                uint64_t key = evs[i].data.u64;
                if (key == kEventKey) {
                    uint64_t v;
                    ssize_t r = ::read(evfd, &v, sizeof v);
                    (void)r;
                    if (stopping.load(std::memory_order_acquire)) {
                        write_eventfd();  // the read may have taken the other workers' stop
                        return;
                    }
                    std::lock_guard<std::mutex> g(mu);
                    wake_pending = false;
                } else {
                    run_watch(key, evs[i].events);
                    busy_until = polled + horizon.load(std::memory_order_relaxed);
                }
            }
        }
    }

    uint64_t add_watch(int fd, uint32_t events, std::function<void(uint32_t)> cb) {
        std::lock_guard<std::mutex> g(mu);
        uint64_t key = next_key++;
        watches[key] = Watch{fd, events, std::make_shared<std::function<void(uint32_t)>>(std::move(cb))};
        key_of_fd[fd] = key;
        epoll_event ev{};
        ev.events = events | EPOLLONESHOT;
        ev.data.u64 = key;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            cmn_err(CE_WARN, "RtEngine: cannot watch descriptor %d, errno %d", fd, errno);
        }
        return key;
    }
};

RtEngine::RtEngine(int workers) : impl_(std::make_unique<Impl>()) {
    impl_->workers = workers > 0 ? workers : 1;
    impl_->epfd = epoll_create1(EPOLL_CLOEXEC);
    impl_->evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl_->epfd < 0 || impl_->evfd < 0) {
        cmn_err(CE_PANIC, "RtEngine: cannot create epoll or eventfd (errno %d)", errno);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kEventKey;
    epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, impl_->evfd, &ev);
    install_engine(this);
}

RtEngine::~RtEngine() {
    stop();
    uninstall_engine(this);
    // Dropped outside the lock: destroying a job frees what it owns
    // (messages of deferred puts and writer jobs), which may post again.
    std::deque<std::function<void()>> jobs;
    std::map<std::pair<hrtime_t, uint64_t>, std::function<void()>> timers;
    std::unordered_map<uint64_t, Impl::Watch> watches;
    {
        std::lock_guard<std::mutex> g(impl_->mu);
        jobs.swap(impl_->jobs);
        timers.swap(impl_->timers);
        watches.swap(impl_->watches);
        impl_->when_of.clear();
        impl_->key_of_fd.clear();
    }
    jobs.clear();
    timers.clear();
    watches.clear();
    ::close(impl_->evfd);
    ::close(impl_->epfd);
}

hrtime_t RtEngine::now() const noexcept {
    return monotonic_ns();
}

void RtEngine::post(std::function<void()> job) {
    bool wake;
    {
        std::lock_guard<std::mutex> g(impl_->mu);
        impl_->jobs.push_back(std::move(job));
        wake = impl_->must_wake_locked(0);
    }
    if (wake) {
        impl_->write_eventfd();
    }
}

uint64_t RtEngine::add_timer(hrtime_t when, std::function<void()> job) {
    uint64_t id;
    bool wake;
    {
        std::lock_guard<std::mutex> g(impl_->mu);
        id = impl_->next_timer++;
        impl_->timers.emplace(std::make_pair(when, id), std::move(job));
        impl_->when_of.emplace(id, when);
        wake = impl_->must_wake_locked(std::max<hrtime_t>(when, 1));
    }
    if (wake) {
        impl_->write_eventfd();
    }
    return id;
}

bool RtEngine::cancel_timer(uint64_t id) {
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

void RtEngine::start() {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (impl_->started) {
        return;
    }
    impl_->started = true;
    impl_->stopping.store(false, std::memory_order_release);
    // A stop() left the eventfd readable for its workers: drain it.
    uint64_t v;
    ssize_t r = ::read(impl_->evfd, &v, sizeof v);
    (void)r;
    impl_->wake_pending = false;
    // Jobs and timers set before the start are seen by the workers' first
    // rounds.
    // A lone worker runs every kernel entry of the engine: it is the sole
    // thread (<sys/ksynch.h>) while it runs.
    const bool sole = impl_->workers == 1;
    for (int i = 0; i < impl_->workers; ++i) {
        impl_->threads.emplace_back([this, sole] {
            const uint64_t claim = sole ? sole_claim() : 0;
            impl_->loop();
            if (sole) {
                sole_release(claim);
            }
        });
    }
}

void RtEngine::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(impl_->mu);
        if (!impl_->started) {
            return;
        }
        impl_->started = false;
        impl_->stopping.store(true, std::memory_order_release);
        threads.swap(impl_->threads);
    }
    // Level-triggered and never read once stopping is set: every worker
    // sees it, however many there are.
    impl_->write_eventfd();
    for (auto &t : threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();  // stop() from a job: the worker exits when it returns
        } else {
            t.join();
        }
    }
}

void RtEngine::watch_fd(int fd, std::function<void()> cb) {
    impl_->add_watch(fd, EPOLLIN, [cb = std::move(cb)](uint32_t) { cb(); });
}

void RtEngine::watch_fd(int fd, uint32_t events, std::function<void(uint32_t)> cb) {
    impl_->add_watch(fd, events, std::move(cb));
}

void RtEngine::set_watch_events(int fd, uint32_t events) {
    std::lock_guard<std::mutex> g(impl_->mu);
    auto k = impl_->key_of_fd.find(fd);
    if (k == impl_->key_of_fd.end()) {
        return;
    }
    auto it = impl_->watches.find(k->second);
    if (it == impl_->watches.end()) {
        return;
    }
    it->second.events = events;
    impl_->rearm_locked(k->second, it->second);
}

void RtEngine::unwatch_fd(int fd) {
    std::shared_ptr<std::function<void(uint32_t)>> dropped;  // released after the lock
    std::lock_guard<std::mutex> g(impl_->mu);
    auto it = impl_->key_of_fd.find(fd);
    if (it == impl_->key_of_fd.end()) {
        return;
    }
    epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, fd, nullptr);
    auto w = impl_->watches.find(it->second);
    if (w != impl_->watches.end()) {
        dropped = std::move(w->second.cb);
        impl_->watches.erase(w);
    }
    impl_->key_of_fd.erase(it);
}

int RtEngine::workers() const noexcept {
    return impl_->workers;
}

void RtEngine::set_horizon(hrtime_t horizon_ns, hrtime_t spin_ns) noexcept {
    horizon_ns = std::max<hrtime_t>(horizon_ns, 0);
    impl_->horizon.store(horizon_ns, std::memory_order_relaxed);
    impl_->spin.store(std::clamp<hrtime_t>(spin_ns, 0, horizon_ns), std::memory_order_relaxed);
}

hrtime_t RtEngine::horizon() const noexcept {
    return impl_->horizon.load(std::memory_order_relaxed);
}

hrtime_t RtEngine::spin() const noexcept {
    return impl_->spin.load(std::memory_order_relaxed);
}

RtEngine::Counters RtEngine::counters() const noexcept {
    return {impl_->sleeps.load(std::memory_order_relaxed), impl_->spins.load(std::memory_order_relaxed)};
}

}  // namespace kr
