// The log of configuration changes of a control stream: see change_log.h.
#include "change_log.h"

#include "client.h"
#include "korvo_wire.h"

namespace korvo_host {

// Gates note(): a command missing from this list is neither counted nor able to end a change, so a
// new state-changing command must be added here.
bool ChangeTally::changes(int cmd) noexcept {
    switch (cmd) {
        case CBQ_ENTER_CONFIG:
        case CBQ_LEAVE_CONFIG:
        case CBQ_CLEAR_HIERARCHY:
        case CBQ_SET_IF_STATUS:
        case CBQ_SET_SHARING:
        case CBQ_SET_IF_INFO:
        case CBQ_FL_CONFIG_ENTER:
        case CBQ_FL_CONFIG_LEAVE:
        case CBQ_ADD_FILTER:
        case CBQ_RESET_FILTER:
        case CBQ_DEL_FILTER:
        case CBQ_ADD_CLASS:
        case CBQ_MOD_CLASS:
        case CBQ_DEL_CLASS:
        case CBQ_ADD_CL_FILTER:
        case CBQ_DEL_CL_FILTER:
        case CBQ_RESET_CL_STATS:
            return true;
        default:
            return false;
    }
}

std::string ChangeTally::note(int cmd, int64_t now_ns) {
    if (!changes(cmd)) {
        return {};
    }
    by_cmd_[cmd]++;
    total_++;
    if (cmd == CBQ_ENTER_CONFIG || cmd == CBQ_FL_CONFIG_ENTER) {
        depth_++;
        return {};
    }
    if (cmd == CBQ_LEAVE_CONFIG || cmd == CBQ_FL_CONFIG_LEAVE) {
        // Both bracket kinds share one depth, so a change ends only when the outermost closes. A
        // leave without an enter stays at 0 and ends a change by itself.
        depth_ = depth_ > 0 ? depth_ - 1 : 0;
    }
    if (depth_ > 0) {
        return {};  // the change goes on
    }
    changes_++;
    // The window starts at the first change ending after the old one expired, not on a fixed grid.
    if (now_ns - window_start_ >= kWindowNs) {
        window_start_ = now_ns;
        lines_ = 0;
    }
    // The counts stay: if changes 6 and 7 fall in one window, the next line covers both along with
    // its own.
    if (lines_ >= kLinesPerWindow) {
        return {};  // carried into the next line
    }
    lines_++;
    return flush();
}

// Leaves depth_ and lines_ alone, so a direct call is not rate limited.
std::string ChangeTally::flush() {
    if (total_ == 0) {
        return {};
    }
    std::string line =
        "configuration changed: " + std::to_string(total_) + " command" + (total_ == 1 ? "" : "s");
    if (changes_ > 1) {
        line += " in " + std::to_string(changes_) + " changes";
    }
    std::string sep = " (";
    for (const auto &[cmd, n] : by_cmd_) {
        line += sep + kr::cbq_command_name(cmd) + " " + std::to_string(n);
        sep = ", ";
    }
    // note() flushes only at depth 0, so the open-bracket ending comes only from a direct call.
    line += depth_ > 0 ? "; a config bracket was left open)" : ")";
    by_cmd_.clear();
    total_ = 0;
    changes_ = 0;
    return line;
}

}  // namespace korvo_host
