// The real-time engine: CLOCK_MONOTONIC, one epoll set watched by the
// worker threads, an eventfd that announces posted jobs and a timerfd armed
// for the earliest timer.
//
// The job list, the timer set and the watch table are guarded by mu_;
// jobs, timers and watch callbacks run with no engine lock held.  Watched
// descriptors are registered EPOLLONESHOT, so one worker at a time runs a
// descriptor's callback; it is re-armed after the callback returns.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <sys/cmn_err.h>

#include <atomic>
#include <cerrno>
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
constexpr uint64_t kTimerKey = 1;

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
    int tfd = -1;
    std::mutex mu;
    std::deque<std::function<void()>> jobs;
    std::map<std::pair<hrtime_t, uint64_t>, std::function<void()>> timers;  // (when, id)
    std::unordered_map<uint64_t, hrtime_t> when_of;
    uint64_t next_timer = 1;
    struct Watch {
        int fd;
        std::shared_ptr<std::function<void()>> cb;
    };
    std::unordered_map<uint64_t, Watch> watches;  // key -> watch
    std::unordered_map<int, uint64_t> key_of_fd;
    uint64_t next_key = 2;
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    bool started = false;

    void wake() {
        uint64_t one = 1;
        ssize_t n = ::write(evfd, &one, sizeof one);
        (void)n;
    }

    // Arms the timerfd for the earliest timer.  mu held.
    void arm_locked() {
        itimerspec its{};
        if (!timers.empty()) {
            hrtime_t when = timers.begin()->first.first;
            if (when <= 0) {
                when = 1;
            }
            its.it_value.tv_sec = when / NANOSEC;
            its.it_value.tv_nsec = when % NANOSEC;
        }
        timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, nullptr);
    }

    void run_jobs() {
        for (;;) {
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

    void run_timers() {
        uint64_t expirations;
        ssize_t n = ::read(tfd, &expirations, sizeof expirations);
        (void)n;
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard<std::mutex> g(mu);
                auto it = timers.begin();
                if (it == timers.end() || it->first.first > monotonic_ns() ||
                    stopping.load(std::memory_order_relaxed)) {
                    arm_locked();
                    return;
                }
                job = std::move(it->second);
                when_of.erase(it->first.second);
                timers.erase(it);
            }
            job();
        }
    }

    void run_watch(uint64_t key) {
        std::shared_ptr<std::function<void()>> cb;
        int fd = -1;
        {
            std::lock_guard<std::mutex> g(mu);
            auto it = watches.find(key);
            if (it == watches.end()) {
                return;
            }
            cb = it->second.cb;
            fd = it->second.fd;
        }
        (*cb)();
        std::lock_guard<std::mutex> g(mu);
        if (watches.count(key) != 0) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLONESHOT;
            ev.data.u64 = key;
            epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
        }
    }

    void loop() {
        epoll_event evs[16];
        while (!stopping.load(std::memory_order_acquire)) {
            int n = epoll_wait(epfd, evs, 16, -1);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                cmn_err(CE_WARN, "RtEngine: epoll_wait failed, errno %d", errno);
                return;
            }
            for (int i = 0; i < n && !stopping.load(std::memory_order_acquire); ++i) {
                uint64_t key = evs[i].data.u64;
                if (key == kEventKey) {
                    uint64_t v;
                    ssize_t r = ::read(evfd, &v, sizeof v);
                    (void)r;
                    run_jobs();
                } else if (key == kTimerKey) {
                    run_timers();
                } else {
                    run_watch(key);
                }
            }
        }
    }
};

RtEngine::RtEngine(int workers) : impl_(std::make_unique<Impl>()) {
    impl_->workers = workers > 0 ? workers : 1;
    impl_->epfd = epoll_create1(EPOLL_CLOEXEC);
    impl_->evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    impl_->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (impl_->epfd < 0 || impl_->evfd < 0 || impl_->tfd < 0) {
        cmn_err(CE_PANIC, "RtEngine: cannot create epoll, eventfd or timerfd (errno %d)", errno);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kEventKey;
    epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, impl_->evfd, &ev);
    ev.data.u64 = kTimerKey;
    epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, impl_->tfd, &ev);
    install_engine(this);
}

RtEngine::~RtEngine() {
    stop();
    uninstall_engine(this);
    ::close(impl_->tfd);
    ::close(impl_->evfd);
    ::close(impl_->epfd);
}

hrtime_t RtEngine::now() const noexcept {
    return monotonic_ns();
}

void RtEngine::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> g(impl_->mu);
        impl_->jobs.push_back(std::move(job));
    }
    impl_->wake();
}

uint64_t RtEngine::add_timer(hrtime_t when, std::function<void()> job) {
    std::lock_guard<std::mutex> g(impl_->mu);
    uint64_t id = impl_->next_timer++;
    bool earliest = impl_->timers.empty() || when < impl_->timers.begin()->first.first;
    impl_->timers.emplace(std::make_pair(when, id), std::move(job));
    impl_->when_of.emplace(id, when);
    if (earliest) {
        impl_->arm_locked();
    }
    return id;
}

bool RtEngine::cancel_timer(uint64_t id) {
    std::function<void()> dropped;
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
    for (int i = 0; i < impl_->workers; ++i) {
        impl_->threads.emplace_back([this] { impl_->loop(); });
    }
    // Jobs posted before the start are announced again.
    impl_->wake();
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
    for (size_t i = 0; i < threads.size(); ++i) {
        impl_->wake();
    }
    for (auto &t : threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();  // stop() from a job: the worker exits when it returns
        } else {
            t.join();
        }
    }
}

void RtEngine::watch_fd(int fd, std::function<void()> cb) {
    std::lock_guard<std::mutex> g(impl_->mu);
    uint64_t key = impl_->next_key++;
    impl_->watches[key] = Impl::Watch{fd, std::make_shared<std::function<void()>>(std::move(cb))};
    impl_->key_of_fd[fd] = key;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = key;
    epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, fd, &ev);
}

void RtEngine::unwatch_fd(int fd) {
    std::lock_guard<std::mutex> g(impl_->mu);
    auto it = impl_->key_of_fd.find(fd);
    if (it == impl_->key_of_fd.end()) {
        return;
    }
    epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, fd, nullptr);
    impl_->watches.erase(it->second);
    impl_->key_of_fd.erase(it);
}

}  // namespace kr
