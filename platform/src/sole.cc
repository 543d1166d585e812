// The sole thread and foreign threads: see "sole thread" in <sys/ksynch.h>.
//
// Mode changes are rare (an engine starts or stops, a foreign thread
// arrives or leaves) and go through g_mode_mu; the fast paths only read
// g_sole_owner and g_sole_on and write g_sole_busy (the owner alone).
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/ksynch.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "kr_impl.h"
#include "platform/engine.h"

namespace kr {

constinit std::atomic<const void *> g_sole_owner{nullptr};
constinit std::atomic<bool> g_sole_on{false};
constinit std::atomic<uint32_t> g_sole_busy{0};
constinit thread_local int t_foreign_depth = 0;
constinit std::atomic<bool> g_membarrier_ok{false};

namespace {

std::mutex g_mode_mu;
int g_foreign = 0;      // threads with t_foreign_depth > 0; g_mode_mu
uint64_t g_claims = 0;  // claims made; the latest one's number is the owner's; g_mode_mu

// Whether this process can make every thread pass a memory barrier; sole
// mode is never entered without it, and visits fence without it.
bool barrier_ready() noexcept {
    static const bool ok = [] {
        const bool r = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
        g_membarrier_ok.store(r, std::memory_order_seq_cst);
        return r;
    }();
    return ok;
}
// Registered before main; until then visits fence.
const bool g_barrier_at_start = barrier_ready();

// Ends sole mode and waits until the owner is outside every plain
// operation: after this, its operations are atomic and all it did plainly
// is visible here.  g_mode_mu held.
void end_sole_mode_locked() noexcept {
    if (!g_sole_on.load(std::memory_order_relaxed)) {
        return;
    }
    g_sole_on.store(false, std::memory_order_seq_cst);
    membarrier_all();
    // A plain operation is a few instructions; the owner may have been
    // preempted inside one.
    for (int spins = 0; g_sole_busy.load(std::memory_order_acquire) != 0; ++spins) {
        if (spins > 64) {
            std::this_thread::yield();
        }
    }
}

// Resumes sole mode when an owner is set and no foreign thread is left.
// What the foreign threads did happens before the owner's next plain
// operation (release here, acquire in sole_begin).  g_mode_mu held.
void maybe_resume_locked() noexcept {
    if (g_foreign == 0 && g_sole_owner.load(std::memory_order_relaxed) != nullptr && barrier_ready()) {
        g_sole_on.store(true, std::memory_order_release);
    }
}

void foreign_end() noexcept {
    std::lock_guard<std::mutex> g(g_mode_mu);
    if (--t_foreign_depth == 0 && --g_foreign == 0) {
        maybe_resume_locked();
    }
}

// An unannounced foreign thread stays foreign until it exits.
struct UnannouncedUntilExit {
    ~UnannouncedUntilExit() { foreign_end(); }
};

}  // namespace

void membarrier_all() noexcept {
    if (!barrier_ready() || syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
        full_fence();
    }
}

void foreign_begin() noexcept {
    std::lock_guard<std::mutex> g(g_mode_mu);
    if (t_foreign_depth++ == 0 && g_foreign++ == 0) {
        end_sole_mode_locked();
    }
}

void foreign_unannounced() noexcept {
    foreign_begin();
    static thread_local UnannouncedUntilExit until_exit;
    (void)until_exit;
}

uint64_t sole_claim() noexcept {
    std::lock_guard<std::mutex> g(g_mode_mu);
    end_sole_mode_locked();  // a previous owner's plain operations end first
    g_sole_owner.store(self_thread(), std::memory_order_relaxed);
    maybe_resume_locked();
    return ++g_claims;
}

void sole_release(uint64_t claim) noexcept {
    std::lock_guard<std::mutex> g(g_mode_mu);
    if (claim != g_claims || g_sole_owner.load(std::memory_order_relaxed) == nullptr) {
        return;  // a later claim holds it, or it was released
    }
    end_sole_mode_locked();
    g_sole_owner.store(nullptr, std::memory_order_relaxed);
}

bool sole_mode() noexcept {
    return g_sole_on.load(std::memory_order_acquire);
}

ForeignEntry::ForeignEntry() noexcept {
    foreign_begin();
}

ForeignEntry::~ForeignEntry() {
    foreign_end();
}

}  // namespace kr
