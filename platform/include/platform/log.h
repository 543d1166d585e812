// The strlog ring and console messages, as tests and the host see them.
#pragma once

#include <sys/ktypes.h>

#include <functional>
#include <string>
#include <vector>

namespace kr {

struct LogRecord {
    short mid;
    short sid;
    char level;
    ushort_t flags;
    std::string text;
};

// The last records (ring of 8192), oldest first.
std::vector<LogRecord> strlog_records();
void clear_strlog();
// Called for every record as it is written (host: its log file); empty
// function to remove.  Called with no platform lock held.
void set_strlog_sink(std::function<void(const LogRecord &)> sink);

struct ConsoleRecord {
    int level;  // CE_*
    std::string text;
};
std::vector<ConsoleRecord> console_records();
void clear_console();
// Console lines also go to stderr unless turned off (tests turn it off).
void set_console_stderr(bool on) noexcept;
void set_console_sink(std::function<void(const ConsoleRecord &)> sink);

}  // namespace kr
