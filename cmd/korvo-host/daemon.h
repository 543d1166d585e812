// The configuration daemon of korvo-host.
//
// With --policy FILE the host holds korvo's configuration itself for its
// whole life: a thread of its own opens a control stream on the host's own
// socket (as the host's uid, so privileged), becomes korvo's configuration
// daemon on it and loads the policy.  korvoctl's load, apply, status, reset,
// show and stats then ask this daemon (request frames KRF_DAEMON on the
// control socket) instead of owning the configuration themselves, so that a
// korvoctl that ends, or is killed, never changes the configuration.
//
// Every change is the plan of `korvoctl apply` between what the daemon
// holds and the new policy, so classes that stay keep their traffic and
// counters.  The daemon keeps the policy it applied last, with what the
// kernel's queries cannot return (URL items, the scheduler type), writes it
// to the run directory (policy.yaml) after every change, and answers show
// from it after checking it against the kernel.  It polls the class
// counters every second and keeps them in 64 bits across the kernel's
// 31-bit wrap.
//
// Threads: requests come from the control server's engine threads through
// submit() and run one at a time on the daemon's own thread, which is the
// only user of its connection; their answers go back through the callback,
// called on the daemon's thread.
//
// What a request may cost.  Any local user may ask for a dry run, show or
// stats, so those share a bounded slice of the daemon: privileged requests
// (and SIGHUP) always run before every unprivileged one that waits; the
// unprivileged ones wait in one queue per uid, served a request of each uid
// in turn, at most max_queued_per_uid of one uid and max_queued of all,
// their texts at most max_queued_bytes_per_uid and max_queued_bytes
// (beyond that a request is answered "busy" at once); the policy a request
// carries is bounded in size and in what it holds (korvoctl::PolicyLimits),
// and an unprivileged request's reading of it also in time (job_budget), so
// the one that runs while a privileged request comes in ends soon.  A
// request the host has no memory for is answered as failed; nothing it
// sends can end the host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "policy.h"

namespace korvohost {

struct DaemonRequest {
    uint32_t op = 0;     // KRF_DOP_*
    uint32_t flags = 0;  // KRF_DFL_*
    std::string text;    // the op's argument: a policy's text, "IFACE DIR STATUS", ...
    bool privileged = false;
    uint32_t uid = 0;  // the peer's, for its share of the daemon
    int32_t pid = 0;   // the peer's, for the log of changes
};

struct DaemonLimits {
    korvoctl::PolicyLimits policy;               // of the policy file and of every request's policy
    std::chrono::milliseconds job_budget{2000};  // an unprivileged request's reading of its policy
    size_t max_queued_per_uid = 64;              // unprivileged requests of one uid waiting
    size_t max_queued = 1024;                    // unprivileged requests of all uids waiting
    size_t max_queued_bytes_per_uid = 8U << 20;  // their texts, of one uid
    size_t max_queued_bytes = 32U << 20;         // their texts, of all uids
};

// One class's figures as a poll of the counters left them: what the host's
// metrics endpoint publishes.
struct ClassSample {
    std::string iface;      // simeth0
    std::string direction;  // in | out
    std::string name;       // the class's name
    uint64_t rate = 0;      // bit/s, as the kernel holds it
    uint64_t max = 0;       // bit/s
    uint64_t packets = 0;   // 64-bit totals across the kernel's 31-bit wrap
    uint64_t bytes = 0;
    uint64_t drops = 0;    // packets
    uint64_t borrows = 0;  // packets
    uint32_t qlen = 0;     // packets queued at the poll
    uint32_t qbytes = 0;   // bytes queued at the poll
    uint64_t drop_bytes = 0;
    std::string parent;     // the parent's name; empty for the root
    bool leaf = true;       // no class of the direction has it as parent
    int64_t polled_ns = 0;  // CLOCK_MONOTONIC when the counters were read
    // The class's own sojourn of its recent packets (CBQ_GET_CL_QSTATS),
    // ns; 0 with none (or a kernel without the command).
    uint64_t sojourn_p50_ns = 0;
    uint64_t sojourn_p99_ns = 0;
};
// Sets leaf to false for every class that a class of the same interface
// and direction names as its parent, true for the rest.
void mark_leaves(std::vector<ClassSample> &samples);

// The class's sojourn figures into *s (left alone when the kernel does not
// answer).
inline void read_sojourn(kr::Client &c, uint32_t ifh, uint32_t clh, ClassSample *s) {
    cbq_cl_qstats_req q{};
    q.ifhandle = ifh;
    q.clhandle = clh;
    kr::CtlReply r = c.ioctl(CBQ_GET_CL_QSTATS, kr::record_of(q));
    if (r.ok() && r.data.size() >= sizeof q) {
        q = cbq_wire_get<cbq_cl_qstats_req>(r.data.data());
        s->sojourn_p50_ns = q.sojourn_p50_ns;
        s->sojourn_p99_ns = q.sojourn_p99_ns;
    }
}

struct DaemonReply {
    int status = 0;   // 0 done, 1 refused or failed
    std::string out;  // for the client's standard output
    std::string err;  // for its standard error
};

// The change a request asks for, once prepared.
struct PreparedChange {
    bool change = false;  // a change to make: to wanted, named name in messages
    korvoctl::Policy wanted;
    std::string name;
    // For the log of changes: what was asked ("load of /tmp/p.yaml,
    // 812 bytes", "status simeth0 out off"), printable and bounded.
    std::string what;
};

// What a request comes to before the kernel is asked, against the policy
// held: the answer when it ends there (not privileged enough, a policy
// that is refused, a dry run's plan, with its policy in out->wanted, a
// status request that is malformed),
// else nothing, and *out says whether it is a change and to what.  Reload
// (op 0), hello, show and stats need the daemon.  No socket and no
// kernel: the control fuzzer drives it too.
std::optional<DaemonReply> prepare_request(const DaemonRequest &r, const korvoctl::Policy &held,
                                           const DaemonLimits &lim, PreparedChange *out);

class ConfigDaemon {
public:
    using Log = std::function<void(const std::string &)>;

    // socket: the host's control socket; rundir: where policy.yaml goes;
    // policy: the file to load at start and on reload (may be empty).
    ConfigDaemon(std::string socket, std::string rundir, std::string policy, Log log, DaemonLimits lim = {});
    ~ConfigDaemon();  // stops the thread; the connection closes with it
    ConfigDaemon(const ConfigDaemon &) = delete;
    ConfigDaemon &operator=(const ConfigDaemon &) = delete;

    // Starts the thread, which connects and loads the policy file.  Returns
    // once that is done; false with *err when the daemon could not start
    // (its policy is refused: the reason is in *err).
    bool start(std::string *err);
    // Queues a request; done is called with the answer on the daemon's
    // thread.  Callable from any thread; never blocks on the work.
    void submit(DaemonRequest r, std::function<void(DaemonReply)> done);
    // Re-reads the policy file and applies the difference (SIGHUP); a file
    // that fails to parse or check is refused with the reason in the log.
    // Callable from any thread.
    void reload();
    // Ends the thread.  Idempotent.
    void stop();
    // The classes' figures at the last poll (once a second), in policy
    // order.  Callable from any thread; copies under a lock of its own.
    std::vector<ClassSample> class_samples() const;

private:
    struct Job {
        DaemonRequest req;
        std::function<void(DaemonReply)> done;
    };
    // 64-bit counters of one class, and its rates.
    struct Counters {
        uint32_t last[5] = {};  // the kernel's npackets, nbytes, drops, borrows, bdrops at the last poll
        uint64_t total[5] = {};
        uint64_t base[2] = {};          // total packets and bytes at the start of the rate interval
        int64_t base_ns = 0;            // when that interval began
        double bps = 0, pps = 0;        // over the last whole interval
        double smooth_bps = 0;          // exponentially smoothed (a quarter of each new interval)
        uint32_t qlen = 0, qbytes = 0;  // backlog at the last poll
        ClassSample soj;                // sojourn figures at the last poll
        bool seen = false;
        // Set by a counter reset for the next poll: the class was reset
        // (its totals restart from the kernel's), or a descendant was
        // (its packets and bytes drop by what the kernel took out).
        enum class Rebase { none, zeroed, ancestor } rebase = Rebase::none;
    };

    void run();
    // The next job to run, under mu_: privileged first, then one of the
    // next uid in turn.  False when none waits.
    bool next_job(Job *job);
    // handle(), with allocation failure and any other exception of the
    // work answered as a failure of this request.
    DaemonReply handle_guarded(const DaemonRequest &r) noexcept;
    DaemonReply handle(const DaemonRequest &r);
    DaemonReply change_to(const korvoctl::Policy &wanted, const std::string &name);
    DaemonReply show();
    DaemonReply stats(const std::string &which, bool json);
    DaemonReply reset_counters(const std::string &which);
    void poll_counters();
    // The status the kernel holds for a direction of held_, if it answers.
    std::optional<int> live_status(const korvoctl::IfaceSpec &i);
    std::string refusal_notes();
    // One line of the log of configuration changes, within the uid's
    // allowance (kLoudPerWindow lines per window; the rest are counted
    // and told in one line when the window ends).
    void log_change(const DaemonRequest &r, const std::string &line);
    // The summaries of windows that have ended.  Daemon thread.
    void flush_change_log(int64_t now, bool all);
    void save();

    std::string socket_, rundir_, policy_path_;
    Log log_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    DaemonLimits lim_;
    std::deque<Job> privileged_;  // guarded by mu_
    struct UidQueue {
        std::deque<Job> jobs;
        size_t bytes = 0;  // of their texts
    };
    std::map<uint32_t, UidQueue> unprivileged_;  // by uid; guarded by mu_
    std::deque<uint32_t> turn_;                  // uids with jobs waiting, in serving order; mu_
    size_t unprivileged_queued_ = 0;             // guarded by mu_
    size_t unprivileged_bytes_ = 0;              // their texts; guarded by mu_
    bool stopping_ = false;
    bool started_ = false;
    bool start_ok_ = false;
    std::string start_err_;

    // Daemon thread only.
    std::optional<kr::Client> c_;
    korvoctl::IfhandleMap map_;
    korvoctl::Policy held_;                     // what the daemon applied last
    std::map<std::string, Counters> counters_;  // "simeth0_out/web"
    int64_t last_poll_ns_ = 0;
    struct LogShare {
        int64_t window_start = 0;
        unsigned logged = 0;  // lines of this window
        unsigned quiet = 0;   // requests of this window not logged one by one
    };
    std::map<uint32_t, LogShare> log_shares_;  // by uid; only uids of the last window

    // Written by the daemon's thread after each poll, read by others.
    mutable std::mutex samples_mu_;
    std::vector<ClassSample> samples_;  // guarded by samples_mu_
};

}  // namespace korvohost
