// korvoctl's views of the traffic: the flows a class has carried
// (`flows`) and the event channel (`events`).
//
// Times.  The kernel's times are the host's monotonic clock, and neither a
// query reply nor an event says what time it is there.  Host and client run
// on the same machine, so korvoctl reads its own CLOCK_MONOTONIC right
// after the last reply (flows) or when an event arrives (events) and shows
// ages against it; JSON gives the raw nanoseconds and that reading as
// now_ns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client.h"
#include "output.h"
#include "policy.h"

namespace korvoctl {

// The rows of a class's flow statistics (one per item of a flow); a
// default entry gives the columns.
Row flow_row(const kr::ClFlowEntry &e, int64_t now_ns);
// The rows of one event: one per entry for flow events, else one.  A flow
// event whose body does not decode gives no row and *err.
std::vector<Row> event_rows(const kr::CtlEvent &e, int64_t now_ns, std::string *err);

// Passes every message that comes up to on_message until SIGINT or SIGTERM
// (true) or until the connection ends (false; c.last_error() says why, or
// *err when waiting failed).  The signals are blocked outside the wait.
bool watch(kr::Client &c, const std::function<void(const kr::CtlMessage &)> &on_message, std::string *err);

// `korvoctl flows IFACE in|out CLASS [--json]`: 0 or 1, messages on
// standard error prefixed with prog.
int run_flows(kr::Client &c, const char *prog, const std::string &iface, const std::string &dir,
              const std::string &clname, bool json, const IfhandleMap &map);
// A class whose counters were reset, with its subtree's.
struct ResetDone {
    std::string iface, dir, cls;
    std::string text;  // "simeth0 out: class root (the root) and its subtree"
};
// Zeroes the counters of classes of the configuration p (what the daemon
// holds, or what the kernel answered): of the root of every direction that
// has classes (iface empty), of one direction's root (clname empty), or of
// one class with its subtree.  *done gets the classes reset.  False with
// *err when the direction or class named is not in p, or when the kernel
// refuses (*done then lists what was reset before).
bool reset_counters(kr::Client &c, const Policy &p, const std::string &iface, const std::string &dir,
                    const std::string &clname, const IfhandleMap &map, std::vector<ResetDone> *done,
                    std::string *err);
// The directions of p, "simeth0 out, simeth1 in", for a message that a
// direction named is not among them (at most eight named, then a count).
std::string directions_text(const Policy &p);

// `korvoctl events [--mask MASK] [--json]`: prints events as they come
// until SIGINT or SIGTERM (0) or the end of the connection (1).
int run_events(kr::Client &c, const char *prog, uint32_t mask, bool json);

}  // namespace korvoctl
