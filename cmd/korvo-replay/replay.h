// korvo-replay: a capture replayed through a policy on the simulation
// engine, and what each class did with it.
//
// The kernel runs as on a host, but on the virtual clock: one simulated
// Ethernet link (simeth0, at the link rate given) with korvo pushed under
// the "ip" module; the policy goes in through a control stream exactly as
// `korvoctl load` sends it; each capture record is written down the
// interface stream at its recorded time, so it enters korvo's outbound
// direction, and a tap at the far end of the line sees each frame leave.
//
// Following packets.  Every frame fed carries a 40-bit sequence number in
// its source MAC address (korvo reads no MAC field on an interface that
// is not in LAN mode), so the tap knows which record left and when.  Which
// class the classifier chose is learnt from the packet path itself: the
// kernel tells a watcher (cbq_queue_watch) each class it gives a packet
// to, and the packet went to the deepest of those whose sent + dropped +
// queued count grew over the feed, read from the class records directly.
// A feed so costs the same whatever the number of classes.  All classes
// are queried (CBQ_GET_CL_STATS and CBQ_GET_CL_QUEUE, one request each)
// once per interval, and after every 1 GiB fed, so their 31-bit counters
// are extended to 64 bits across every wrap.
//
// Gaps.  Once the queues are empty and every frame released has left,
// nothing changes until the next record: the intervals up to the one
// holding it are written as one span (an interval row whose end is that
// record's interval), so a gap of any length costs one sample.  The
// kernel's clock runs the first 80 s of such a gap (every flow and
// fragment ages out) and skips the rest; the summary says how much.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "policy.h"

namespace korvo_replay {

enum class OnError { stop, skip };

struct Options {
    std::string capture;
    std::string policy;
    uint64_t link_bps = 100'000'000;  // the simulated line
    double until_s = 0;               // 0: the whole capture
    double speed = 0;                 // 0: as fast as possible; else virtual time = speed x real time
    double interval_s = 1.0;
    OnError on_error = OnError::stop;
    std::string iface;  // the policy's interface replayed as the link; empty: its first outbound one
    bool progress = false;
};

// One class of the replayed direction, in policy order.
struct ClassInfo {
    std::string name;
    int parent = -1;    // index, -1 for the root
    uint64_t rate = 0;  // bit/s
    uint64_t max = 0;   // bit/s
    uint32_t handle = 0;
    int depth = 0;
};

// What one class did in one interval.
struct ClassSample {
    uint64_t sent_packets = 0;  // released by the scheduler
    uint64_t sent_bytes = 0;    // frame bytes, MAC header included
    uint64_t drops = 0;
    uint64_t drop_bytes = 0;
    uint64_t borrows = 0;
    uint64_t offered_packets = 0;  // fed and classified here (or below)
    uint64_t offered_bytes = 0;
    uint32_t qlen = 0;  // backlog at the interval's end
    uint32_t qbytes = 0;
    uint64_t delays = 0;  // packets that left the link in the interval
    int64_t p50_ns = -1;  // -1: none left
    int64_t p99_ns = -1;
};

struct Interval {
    int64_t start_ns = 0;  // from the first record
    int64_t end_ns = 0;
    std::vector<ClassSample> classes;
};

struct ClassSummary {
    uint64_t offered_bytes = 0;  // over the whole replay
    uint64_t offered_packets = 0;
    uint64_t sent_bytes = 0;  // released by the end of the capture's span
    uint64_t drops = 0;       // all of the replay
    uint64_t delays = 0;
    int64_t p50_ns = -1;  // from a histogram of 1/64 relative resolution
    int64_t p99_ns = -1;
    // The kernel's own sojourn figures of the class at the end (its
    // recent packets, CBQ_GET_CL_QSTATS); -1: not known.
    int64_t sojourn_p50_ns = -1;
    int64_t sojourn_p99_ns = -1;
    double offered_bps = 0;
    double sent_bps = 0;
};

struct CaptureCounts {
    uint64_t records = 0;       // read from the file
    uint64_t fed = 0;           // written into korvo
    uint64_t bad = 0;           // bad records (skipped or stopping)
    uint64_t too_short = 0;     // shorter than a frame's MAC header: not fed
    uint64_t oversize = 0;      // longer than the link's frames: not fed
    uint64_t unclassified = 0;  // fed, but no class counted it (freed by korvo)
    uint64_t padded = 0;        // cut by the snap length, fed at their original length
};

struct Result {
    std::string link_name;  // simeth0
    std::string iface;      // the policy's name for it
    uint64_t link_bps = 0;
    double interval_s = 0;
    std::vector<ClassInfo> classes;
    std::vector<Interval> intervals;
    std::vector<ClassSummary> summary;
    CaptureCounts counts;
    int64_t span_ns = 0;        // first to last record fed (or --until)
    int64_t end_ns = 0;         // the replay's end, queues drained
    bool stopped = false;       // a bad record ended it (--on-error stop)
    int64_t skipped_ns = 0;     // of idle gaps, not run by the kernel's clock
    uint64_t gaps_skipped = 0;  // idle gaps longer than the kernel's clock runs
    double wall_s = 0;          // real time the replay took (not written to files)
};

// Loads and checks the policy, runs the replay.  Returns the process exit
// status: 0, or 1 after a message on standard error (a policy refused, a
// capture that could not be read at all).  *res is filled as far as the
// replay got, also when a bad record stopped it (status 1 then too).
int run_replay(const Options &o, Result *res);

// Output files; false with *err.
bool write_csv(const Result &r, const std::string &path, std::string *err);
bool write_json(const Result &r, const std::string &path, std::string *err);
bool write_svg(const Result &r, const std::string &path, std::string *err);
// The summary table for standard output.
std::string summary_table(const Result &r);

}  // namespace korvo_replay
