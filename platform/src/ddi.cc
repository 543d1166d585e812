// DDI/DKI services: device numbers, the clock, privilege, process
// references and signals, and the generic device-switch routines.
//
// A process reference records the pid of the caller's credentials.  When
// real signals are on at the time of proc_ref, it also holds a pidfd, so a
// later signal reaches that very process or nobody, even if the pid has been
// reused.  Every proc_signal is recorded for tests.
#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/sunddi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <memory>
#include <mutex>

#include "kr_impl.h"
#include "platform/devices.h"
#include "platform/engine.h"

namespace kr {
namespace {

constexpr int kMinorBits = 18;  // L_MAXMIN is the largest minor

// Starts as the real uid of the process, while self_cred reports the effective one. drv_priv
// accepts this uid besides 0.
std::atomic<uid_t> g_priv_uid{::getuid()};
std::atomic<bool> g_real_signals{false};

struct ProcRef {
    pid_t pid;
    int pidfd;  // -1: none
};

struct SignalLog {
    std::mutex mu;
    std::vector<SignalRecord> records;
};
SignalLog &signal_log() {
    // Never deleted, so the log can still be used while static objects are being destroyed at
    // exit.
    static SignalLog *l = new SignalLog;
    return *l;
}

// Returns -1 with errno set on failure, also where the headers lack the call. proc_ref stores that
// -1 as is, which means "no pidfd".
int sys_pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int sys_pidfd_send_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    (void)pidfd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

void set_privileged_uid(uid_t uid) noexcept {
    g_priv_uid.store(uid, std::memory_order_relaxed);
}

cred_t self_cred() noexcept {
    return cred_t{::geteuid(), ::getegid(), ::getpid()};
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// signalling.
std::vector<SignalRecord> signal_records() {
    SignalLog &l = signal_log();
    std::lock_guard<std::mutex> g(l.mu);
    return l.records;
}

void clear_signal_records() {
    SignalLog &l = signal_log();
    std::lock_guard<std::mutex> g(l.mu);
    l.records.clear();
}

void set_real_signals(bool on) noexcept {
    g_real_signals.store(on, std::memory_order_relaxed);
}

}  // namespace kr

major_t getmajor(dev_t dev) {
    return static_cast<major_t>(dev >> kr::kMinorBits);
}

minor_t getminor(dev_t dev) {
    return static_cast<minor_t>(dev & L_MAXMIN);
}

// The mask keeps an oversized minor from spilling into the major's bits. Major 5 and minor 3 give
// 5 * 262144 + 3 = 1310723, which getmajor and getminor take apart again.
dev_t makedevice(major_t maj, minor_t min) {
    return (static_cast<dev_t>(maj) << kr::kMinorBits) | static_cast<dev_t>(min & L_MAXMIN);
}

KR_HOT hrtime_t gethrtime(void) {
    // While a simulated clock is published, the time is read straight from it, without going
    // through the engine.
    if (const std::atomic<hrtime_t> *c = kr::g_sim_clock.load(std::memory_order_acquire)) {
        return c->load(std::memory_order_acquire);
    }
    return kr::current_engine().now();
}

// Rounds up, so a positive time never becomes 0 ticks: at 100 Hz, 1 usec gives 1 tick and 10001
// usec give 2. The 128-bit product cannot overflow before the clamp to LONG_MAX.
clock_t drv_usectohz(clock_t usec) {
    if (usec <= 0) {
        return 0;
    }
    __int128 t = (static_cast<__int128>(usec) * kr::hz() + MICROSEC - 1) / MICROSEC;
    return t > LONG_MAX ? LONG_MAX : static_cast<clock_t>(t);
}

// Rounds down, unlike drv_usectohz: at 60 Hz one tick gives 16666 usec.
clock_t drv_hztousec(clock_t ticks) {
    if (ticks <= 0) {
        return 0;
    }
    __int128 u = static_cast<__int128>(ticks) * MICROSEC / kr::hz();
    return u > LONG_MAX ? LONG_MAX : static_cast<clock_t>(u);
}

clock_t ddi_get_lbolt(void) {
    // At 100 Hz a 64-bit product of nanoseconds and hz would overflow after about 2.9 years of
    // clock time, hence 128 bits.
    __int128 t = static_cast<__int128>(gethrtime()) * kr::hz() / NANOSEC;
    return static_cast<clock_t>(t);
}

int drv_priv(cred_t *cr) {
    if (cr != nullptr && (cr->cr_uid == 0 || cr->cr_uid == kr::g_priv_uid.load(std::memory_order_relaxed))) {
        return 0;
    }
    return EPERM;
}

// The caller owns the result and must hand it to proc_unref, which closes the pidfd and frees it.
// Without current credentials the pid is 0, and proc_signal then fails for this reference.
void *proc_ref(void) {
    const cred_t *cr = kr::current_cred();
    pid_t pid = cr != nullptr ? cr->cr_pid : 0;
    int fd = -1;
    if (pid > 0 && pid != ::getpid() && kr::g_real_signals.load(std::memory_order_relaxed)) {
        fd = kr::sys_pidfd_open(pid);
    }
    return std::make_unique<kr::ProcRef>(kr::ProcRef{pid, fd}).release();
}

int proc_signal(void *pref, int sig) {
    if (pref == nullptr) {
        return -1;
    }
    auto *p = static_cast<kr::ProcRef *>(pref);
    bool delivered;
    if (p->pid <= 0) {
        delivered = false;  // the kernel itself: nobody to signal
    } else if (!kr::g_real_signals.load(std::memory_order_relaxed) || p->pid == ::getpid()) {
        delivered = true;  // recorded only
    } else {
        // There is no fallback to kill() by pid, which could hit a process that has reused the
        // number. A reference taken while real signals were off has no pidfd, so signalling
        // another process through it fails once they are on.
        delivered = p->pidfd >= 0 && kr::sys_pidfd_send_signal(p->pidfd, sig) == 0;
    }
    {
        // Failed attempts are logged too, with delivered false; only a null reference leaves no
        // record. The lock covers just the log, not the sending.
        kr::SignalLog &l = kr::signal_log();
        std::lock_guard<std::mutex> g(l.mu);
        l.records.push_back(kr::SignalRecord{p->pid, sig, delivered});
    }
    return delivered ? 0 : -1;
}

void proc_unref(void *pref) {
    if (pref == nullptr) {
        return;
    }
    std::unique_ptr<kr::ProcRef> p(static_cast<kr::ProcRef *>(pref));
    if (p->pidfd >= 0) {
        ::close(p->pidfd);
    }
}

int nulldev(void) {
    return 0;
}
int nodev(void) {
    return ENXIO;
}
int nochpoll(void) {
    return ENXIO;
}
int ddi_prop_op(void) {
    return DDI_FAILURE;
}
