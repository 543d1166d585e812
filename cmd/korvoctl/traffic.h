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
// `korvoctl events [--mask MASK] [--json]`: prints events as they come
// until SIGINT or SIGTERM (0) or the end of the connection (1).
int run_events(kr::Client &c, const char *prog, uint32_t mask, bool json);

}  // namespace korvoctl
