// The STREAMS log ring, console messages and the consistency-check hooks.
//
// Both rings are guarded by their own mutex, held only to copy a record in
// or out; sinks are called after the lock is dropped so that a sink may log.
#include <sys/cmn_err.h>
#include <sys/debug.h>
#include <sys/strlog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/log.h"

namespace kr {
namespace {

// Keeps bounded in-memory histories of strlog and console messages, and passes each new message to
// an optional sink. strlog and cmn_err both format through vformat before taking the lock, append
// the record, copy the sink pointer and call the sink once unlocked. Console text may also go to
// stderr, and a panic aborts the process after its message has been delivered. Failed assertions
// and consistency warnings take the same path through cmn_err.
constexpr size_t kStrlogRing = 8192;
constexpr size_t kConsoleRing = 4096;

struct Rings {
    // Covers both rings and both sink pointers.
    std::mutex mu;
    std::deque<LogRecord> strlog;
    std::deque<ConsoleRecord> console;
    // Held through a shared_ptr so that a writer can copy it under the lock and call it
    // afterwards, even if another thread replaces the sink in between.
    std::shared_ptr<const std::function<void(const LogRecord &)>> strlog_sink;
    std::shared_ptr<const std::function<void(const ConsoleRecord &)>> console_sink;
};

Rings &rings() {
    static Rings *r = new Rings;  // never destroyed: logging may run during exit
    return *r;
}

// Kept outside the mutex; relaxed access is enough because no other data depends on its order.
std::atomic<bool> g_console_stderr{true};

std::string vformat(const char *fmt, va_list ap) {
    va_list ap2;
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_copy(ap2, ap);
    char buf[512];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) {
        va_end(ap2);
        return std::string(fmt);
    }
    // n excludes the terminating null. A result of 511 characters fits buf; one of 512 does not,
    // and is formatted again into 513 bytes.
    if (static_cast<size_t>(n) < sizeof buf) {
        va_end(ap2);
        return std::string(buf, static_cast<size_t>(n));
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    vsnprintf(big.data(), big.size(), fmt, ap2);
    va_end(ap2);
    return std::string(big.data(), static_cast<size_t>(n));
}

void console_write(int level, const std::string &raw) {
    // A leading '!' sends the line to the log only, '^' to the console only;
    // '?' (boot-verbose) is treated like '!'.
    const char *p = raw.c_str();
    bool to_stderr = true;
    if (*p == '!' || *p == '?') {
        to_stderr = false;
        ++p;
    } else if (*p == '^') {
        ++p;
    }
    // The length drops by the one prefix character skipped, if any: "!abc" has size 4 and leaves
    // the 3 characters "abc".
    std::string text(p, raw.size() - static_cast<size_t>(p - raw.c_str()));
    Rings &r = rings();
    std::shared_ptr<const std::function<void(const ConsoleRecord &)>> sink;
    ConsoleRecord rec{level, text};
    {
        std::lock_guard<std::mutex> g(r.mu);
        // The oldest record makes room first, so the ring never exceeds kConsoleRing. Every
        // message is recorded, whatever its prefix character; that only affects stderr.
        if (r.console.size() == kConsoleRing) {
            r.console.pop_front();
        }
        r.console.push_back(rec);
        sink = r.console_sink;
    }
    if (to_stderr && g_console_stderr.load(std::memory_order_relaxed)) {
        const char *prefix = "";
        switch (level) {
            case CE_NOTE:
                prefix = "NOTICE: ";
                break;
            case CE_WARN:
                prefix = "WARNING: ";
                break;
            case CE_PANIC:
                prefix = "panic: ";
                break;
            default:
                break;
        }
        // CE_CONT continues a line, so it gets no newline. Other levels get one unless the text
        // already ends in it.
        bool nl = level != CE_CONT && (text.empty() || text.back() != '\n');
        fprintf(stderr, "%s%s%s", prefix, text.c_str(), nl ? "\n" : "");
    }
    if (sink && *sink) {
        (*sink)(rec);
    }
}

}  // namespace

// Returns a copy, oldest record first, which later logging does not change.
std::vector<LogRecord> strlog_records() {
    Rings &r = rings();
    std::lock_guard<std::mutex> g(r.mu);
    return {r.strlog.begin(), r.strlog.end()};
}

void clear_strlog() {
    Rings &r = rings();
    std::lock_guard<std::mutex> g(r.mu);
    r.strlog.clear();
}

// An empty function turns the sink off. A call already under way on another thread may still run
// the old sink after this returns.
void set_strlog_sink(std::function<void(const LogRecord &)> sink) {
    Rings &r = rings();
    auto p = sink ? std::make_shared<const std::function<void(const LogRecord &)>>(std::move(sink)) : nullptr;
    std::lock_guard<std::mutex> g(r.mu);
    r.strlog_sink = std::move(p);
}

std::vector<ConsoleRecord> console_records() {
    Rings &r = rings();
    std::lock_guard<std::mutex> g(r.mu);
    return {r.console.begin(), r.console.end()};
}

void clear_console() {
    Rings &r = rings();
    std::lock_guard<std::mutex> g(r.mu);
    r.console.clear();
}

void set_console_stderr(bool on) noexcept {
    g_console_stderr.store(on, std::memory_order_relaxed);
}

void set_console_sink(std::function<void(const ConsoleRecord &)> sink) {
    Rings &r = rings();
    auto p =
        sink ? std::make_shared<const std::function<void(const ConsoleRecord &)>>(std::move(sink)) : nullptr;
    std::lock_guard<std::mutex> g(r.mu);
    r.console_sink = std::move(p);
}

}  // namespace kr

// Level and flags are only stored with the record; they do not filter it. The result is always 1.
int strlog(short mid, short sid, char level, ushort_t flags, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kr::LogRecord rec{mid, sid, level, flags, kr::vformat(fmt, ap)};
    va_end(ap);
    kr::Rings &r = kr::rings();
    std::shared_ptr<const std::function<void(const kr::LogRecord &)>> sink;
    {
        std::lock_guard<std::mutex> g(r.mu);
        if (r.strlog.size() == kr::kStrlogRing) {
            r.strlog.pop_front();
        }
        r.strlog.push_back(rec);
        sink = r.strlog_sink;
    }
    if (sink && *sink) {
        (*sink)(rec);
    }
    return 1;
}

// CE_IGNORE returns before any formatting, so such a message reaches neither the ring nor the
// sink.
void cmn_err(int level, const char *fmt, ...) {
    if (level == CE_IGNORE) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    std::string text = kr::vformat(fmt, ap);
    va_end(ap);
    kr::console_write(level, text);
    // Comes after console_write, so the panic text has reached the ring, stderr and the sink
    // before the process stops.
    if (level == CE_PANIC) {
        std::abort();
    }
}

[[noreturn]] void kr_assfail(const char *expr, const char *file, int line) {
    cmn_err(CE_PANIC, "assertion failed: %s, file: %s, line: %d", expr, file, line);
    std::abort();  // cmn_err(CE_PANIC) does not return; keeps the compiler informed
}

// Keeps no record of earlier calls: each call prints, so limiting the number of warnings is up to
// the caller.
void kr_warn_once(const char *msg, const char *file, int line) {
    cmn_err(CE_WARN, "%s (%s:%d)", msg, file, line);
}
