// The log of configuration changes of a control stream that configures
// korvo itself (no configuration daemon): the commands that changed state
// and succeeded, counted as they come and told as one line per change.
//
// A change ends when its config-mode brackets close (CBQ_LEAVE_CONFIG,
// CBQ_FL_CONFIG_LEAVE), or with a command outside any bracket (a status,
// a pairing, a counter reset).  A stream gets kLinesPerWindow lines per
// kWindowNs; what it changes beyond them is carried into the next line
// after the window, and whatever is left when it closes into a last one,
// so a stream that loops costs a bounded number of lines.
//
// Owned by one connection, used by whoever runs it (one thread at a time).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace korvo_host {

class ChangeTally {
public:
    static constexpr int64_t kWindowNs = 10'000'000'000;
    static constexpr unsigned kLinesPerWindow = 5;

    // Whether a command changes korvo's configuration or counters.
    static bool changes(int cmd) noexcept;
    // Counts a command that succeeded; the line to log now, or "".
    std::string note(int cmd, int64_t now_ns);
    // What is counted and not yet told, as a line ("" when nothing is).
    std::string flush();

private:
    std::map<int, unsigned> by_cmd_;  // at most one entry per changing command
    unsigned total_ = 0;
    unsigned changes_ = 0;  // ends of a change counted into this line
    int depth_ = 0;         // config brackets open
    int64_t window_start_ = 0;
    unsigned lines_ = 0;  // lines told in this window
};

}  // namespace korvo_host
