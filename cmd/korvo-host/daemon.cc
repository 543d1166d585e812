// The configuration daemon of korvo-host: see daemon.h.
#include "daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <set>
#include <sstream>
#include <string_view>
#include <tuple>

#include "apply.h"
#include "check.h"
#include "output.h"
#include "protocol.h"
#include "traffic.h"

namespace korvohost {

namespace {

constexpr int64_t kPollNs = 1'000'000'000;  // counters are read once a second

// The steady clock does not jump when the system time is set, so poll intervals and log windows
// stay right. Its origin is arbitrary: the value is good for differences only, which also holds
// for "time_ns" in the JSON stats.
int64_t mono_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Failures and warnings of the checks, one line each; true when none is an
// error.
bool checked(const korvoctl::Policy &p, const std::string &name, std::string *text) {
    // The loop does not stop at the first error, so the client sees every finding in one answer.
    // Text may be filled although the result is true, when there are only warnings; callers have
    // to look at both.
    bool ok = true;
    for (const korvoctl::Finding &f : korvoctl::check_policy(p)) {
        *text += korvoctl::finding_line(name, f) + "\n";
        ok = ok && !f.error;
    }
    return ok;
}

// Human-readable bit rate: "12.3 Mbit/s".
std::string human_rate(double bps) {
    // Steps are of 1000, not 1024, and end at Gbit/s. 12345678 is divided twice, to 12.345678, and
    // prints as "12.3 Mbit/s"; 999 is not divided at all and prints without a decimal as "999
    // bit/s".
    const char *unit[] = {"bit/s", "kbit/s", "Mbit/s", "Gbit/s"};
    int u = 0;
    while (bps >= 1000 && u < 3) {
        bps /= 1000;
        u++;
    }
    char b[32];
    std::snprintf(b, sizeof b, u == 0 ? "%.0f %s" : "%.1f %s", bps, unit[u]);
    return b;
}

// The counterpart of human_rate() for byte counts, in steps of 1000 as well: 1500 gives "1.5 kB"
// and 999 gives "999 B". TB is the last unit, so larger figures just grow in front of it.
std::string human_bytes(uint64_t n) {
    const char *unit[] = {"B", "kB", "MB", "GB", "TB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1000 && u < 4) {
        v /= 1000;
        u++;
    }
    char b[32];
    std::snprintf(b, sizeof b, u == 0 ? "%.0f %s" : "%.1f %s", v, unit[u]);
    return b;
}

std::string json_escape(const std::string &s) {
    std::string o;
    for (char ch : s) {
        if (ch == '"' || ch == '\\') {
            o += '\\';
        }
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // taken for control characters.
        if (static_cast<unsigned char>(ch) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", ch);
            o += b;
        } else {
            o += ch;
        }
    }
    return o;
}

// What an exception of a request's work tells its client.
std::string describe_exception(const std::exception &e) {
    // Running out of memory gets a fixed text of its own, since what() of bad_alloc tells a user
    // nothing useful.
    if (dynamic_cast<const std::bad_alloc *>(&e) != nullptr) {
        return "korvo-host: not enough memory for this request";
    }
    return std::string("korvo-host: the request failed: ") + e.what();
}

// Gives a job its answer; an answer that cannot be built for want of
// memory is given again without its texts, so that the client is never
// left waiting.
void answer(const std::function<void(DaemonReply)> &done, DaemonReply rep) noexcept {
    // The reply is moved into the first call, so the second attempt builds a new one instead of
    // reusing it. The function is noexcept because it runs on the daemon's thread outside any
    // other handler, where an escaping exception would end the process.
    try {
        done(std::move(rep));
    } catch (const std::exception &) {
        try {
            done(DaemonReply{KRF_DST_FAILED, "", ""});
        } catch (const std::exception &) {
        }
    }
}

constexpr int64_t kLogWindowNs = 10'000'000'000;  // the change log's allowance is per uid over this
constexpr unsigned kLoudPerWindow = 5;            // change lines of a uid logged one by one per window
constexpr size_t kLogTextMax = 200;               // bytes of a request's or an answer's text in a line

// A text from a client made fit for one log line: printable, bounded.
std::string log_text(std::string_view s) {
    // The cut comes before the text is made printable, so the limit counts the client's bytes and
    // a huge request is never converted whole. A text of 300 bytes is shown as its first 200
    // followed by "...".
    const bool cut = s.size() > kLogTextMax;
    std::string out = korvoctl::printable(std::string(s.substr(0, kLogTextMax)));
    return cut ? out + "..." : out;
}

// The first line of an answer's text.
std::string first_line(const std::string &s) {
    // Without a newline find() gives npos and substr() takes the whole text, so a one-line answer
    // needs no case of its own.
    return log_text(std::string_view(s).substr(0, s.find('\n')));
}

// The file name a load or apply carries before its policy (KRF_DFL_NAMED)
// and where the policy begins; false when the name line is malformed.
bool split_named(const DaemonRequest &r, std::string *name, size_t *off) {
    *off = 0;
    // Both outputs are set before the first return, so a request without a name line yields an
    // empty name and offset 0, and its policy is the whole text.
    name->clear();
    if ((r.flags & KRF_DFL_NAMED) == 0 || (r.op != KRF_DOP_LOAD && r.op != KRF_DOP_APPLY)) {
        return true;
    }
    // The newline itself has to lie within the limit. The search stops there, so a long policy
    // without a name line is not scanned to its end.
    const size_t room = std::min<size_t>(r.text.size(), KRF_MAX_NAME_LINE);
    const void *nl = std::memchr(r.text.data(), '\n', room);
    if (nl == nullptr) {
        return false;
    }
    // The prefix test comes before the name is cut out, because it proves that the newline is at
    // offset 2 or later; n - 2 could wrap around otherwise. For "# a.yaml\nrest", n is 8, the name
    // is the 6 bytes "a.yaml" and the policy begins at 9.
    const size_t n = static_cast<size_t>(static_cast<const char *>(nl) - r.text.data());
    if (r.text.compare(0, 2, "# ") != 0) {
        return false;
    }
    *name = log_text(std::string_view(r.text).substr(2, n - 2));
    *off = n + 1;
    return true;
}

// What a request that changes state asks for, for the log; empty for the
// others (queries, dry runs, the host's own reload, which logs itself).
std::string request_what(const DaemonRequest &r, const std::string &name, size_t off) {
    // An empty result is the signal to handle() to write no change line. A dry run of an apply
    // returns empty because it changes nothing.
    switch (r.op) {
        case KRF_DOP_LOAD:
        case KRF_DOP_APPLY:
            if (r.op == KRF_DOP_APPLY && (r.flags & KRF_DFL_DRY_RUN) != 0) {
                return {};
            }
            // The size is that of the policy alone: the name line, off bytes long, is taken off.
            // With a malformed name line off is 0 and the whole text counts.
            return std::string(r.op == KRF_DOP_LOAD ? "load" : "apply") + " of " +
                   (name.empty() ? std::string("a policy") : name) + " (" +
                   std::to_string(r.text.size() - off) + " bytes)";
        case KRF_DOP_STATUS:
            return "status " + log_text(r.text);
        case KRF_DOP_RESET:
            return "clear of the whole configuration";
        case KRF_DOP_RESET_COUNTERS:
            return "counter reset of " + (r.text.empty() ? std::string("every direction") : log_text(r.text));
        default:
            return {};
    }
}

}  // namespace

ConfigDaemon::ConfigDaemon(std::string socket, std::string rundir, std::string policy, Log log,
                           DaemonLimits lim)
    : socket_(std::move(socket)),
      rundir_(std::move(rundir)),
      policy_path_(std::move(policy)),
      log_(std::move(log)),
      lim_(lim) {}

// The thread uses this object's members, so it has to be joined before they are destroyed.
ConfigDaemon::~ConfigDaemon() {
    stop();
}

// Starts the daemon's thread and blocks until run() has connected, claimed the configuration and
// applied the startup policy, or failed at one of these. The outcome comes back through start_ok_
// and start_err_ under mu_. A false result means that the thread is leaving its function and will
// serve no requests.
bool ConfigDaemon::start(std::string *err) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return started_; });
    if (!start_ok_) {
        *err = start_err_;
    }
    return start_ok_;
}

// Queues a request for the daemon's thread, callable from other threads. The callback runs later
// on that thread with the result, or right here in the caller's thread when the request is
// refused. Privileged requests have a queue of their own without limits; the others are bounded in
// number and bytes, per uid and all together.
void ConfigDaemon::submit(DaemonRequest r, std::function<void(DaemonReply)> done) {
    const char *refused = "korvo-host: the configuration daemon is stopping\n";
    {
        std::lock_guard<std::mutex> l(mu_);
        if (!stopping_) {
            if (r.privileged) {
                privileged_.push_back(Job{std::move(r), std::move(done)});
                cv_.notify_all();
                return;
            }
            auto q = unprivileged_.find(r.uid);
            // The counts are looked up with find() rather than operator[], so that a refused
            // request leaves no empty queue behind for its uid.
            const size_t of_uid = q == unprivileged_.end() ? 0 : q->second.jobs.size();
            const size_t bytes_of_uid = q == unprivileged_.end() ? 0 : q->second.bytes;
            const size_t n = r.text.size();
            // All four limits must hold before anything is changed. The byte limits may be met
            // exactly, while the job counts are compared before the new job is added: with a
            // per-uid limit of 4, the fourth job is taken and the fifth refused.
            if (of_uid < lim_.max_queued_per_uid && unprivileged_queued_ < lim_.max_queued &&
                bytes_of_uid + n <= lim_.max_queued_bytes_per_uid &&
                unprivileged_bytes_ + n <= lim_.max_queued_bytes) {
                // The uid is copied first because the request is moved into the queue just below.
                const uint32_t uid = r.uid;
                UidQueue &uq = unprivileged_[uid];
                uq.jobs.push_back(Job{std::move(r), std::move(done)});
                uq.bytes += n;
                // A uid enters the turn list only when its queue goes from empty to one job. That
                // keeps it there once however many jobs it has, and next_job() relies on this.
                if (uq.jobs.size() == 1) {
                    turn_.push_back(uid);
                }
                unprivileged_queued_++;
                unprivileged_bytes_ += n;
                cv_.notify_all();
                return;
            }
            refused =
                "korvo-host: the configuration daemon is busy with this user's and others' requests; "
                "try again later\n";
        }
    }
    // The callback is called after the lock is released, so it may take its time or submit again
    // without blocking on mu_.
    done(DaemonReply{KRF_DST_FAILED, "", refused});
}

// Takes the next job, false when there is none. Privileged jobs go first, in order; the other uids
// then take turns, one job each. If uid 1000 has queued three jobs and uid 1001 one, the order is
// 1000, 1001, 1000, 1000. Called with mu_ held as long as submit() may still add jobs.
bool ConfigDaemon::next_job(Job *job) {
    if (!privileged_.empty()) {
        *job = std::move(privileged_.front());
        privileged_.pop_front();
        return true;
    }
    if (turn_.empty()) {
        return false;
    }
    const uint32_t uid = turn_.front();
    turn_.pop_front();
    // A uid in turn_ has a queue with at least one job, so neither the lookup nor front() needs a
    // check. Code that changes one of the two has to change the other with it.
    auto q = unprivileged_.find(uid);
    *job = std::move(q->second.jobs.front());
    q->second.jobs.pop_front();
    // The size is read from the job after the move, since the queue's own element no longer holds
    // the text. It must be the same figure that submit() added, or the byte limits would drift.
    q->second.bytes -= job->req.text.size();
    unprivileged_queued_--;
    unprivileged_bytes_ -= job->req.text.size();
    // An emptied queue is erased, so the map holds only uids that have something waiting.
    // Otherwise the uid goes to the back of the line.
    if (q->second.jobs.empty()) {
        unprivileged_.erase(q);
    } else {
        turn_.push_back(uid);
    }
    return true;
}

// Asks for the policy file to be read again. It goes through the queue like a client's request, so
// it cannot overlap a change in progress, and being privileged it overtakes the waiting
// unprivileged ones. The caller does not wait; the outcome goes to the log.
void ConfigDaemon::reload() {
    DaemonRequest r;
    r.op = 0;  // the policy file again
    r.privileged = true;
    submit(std::move(r), [this](DaemonReply rep) {
        log_(rep.status == 0 ? "SIGHUP: " + rep.out
                             : "SIGHUP: policy refused, the running configuration stays: " + rep.err);
    });
}

// Lets the job in progress finish, has the waiting ones answered as failed and joins the thread. A
// second call finds nothing to join, so the destructor may follow an explicit stop. It must not be
// called on the daemon's own thread, which cannot join itself.
void ConfigDaemon::stop() {
    {
        std::lock_guard<std::mutex> l(mu_);
        // Set under the lock, so that the thread cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
        cv_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

// The body of the daemon's thread. The stream to the host, the held policy, the counters and the
// log shares are used from here and from what it calls, so they need no lock; jobs come in under
// mu_ and samples go out under samples_mu_. It sets up, reports to start(), then alternates
// between jobs and polling until stopped.
void ConfigDaemon::run() {
    std::string err;
    bool ok = false;
    c_ = kr::Client::connect(socket_, &err);
    if (c_) {
        map_.add_file(rundir_ + "/" KRF_IFHANDLES_NAME);
        // The daemon's stream: no events (it reads the counters itself),
        // no flow control on what comes up.
        (void)c_->ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(0));
        // The first privileged configuration command makes this stream the
        // configuration's owner.
        kr::CtlReply r = c_->ioctl(CBQ_FL_CONFIG_ENTER, kr::fl_config_record());
        // Entering is only needed to make the claim, so the configuration is left again at once. A
        // refused claim ends the start with the reason.
        if (r.ok()) {
            (void)c_->ioctl(CBQ_FL_CONFIG_LEAVE, kr::fl_config_record());
            ok = true;
        } else {
            err = kr::describe_failure("claiming the configuration", r);
        }
    }
    // An exception leaving a thread's function ends the process, so those of the startup policy
    // are caught and turned into a failed start.
    try {
        korvoctl::Policy p;
        if (ok && !policy_path_.empty()) {
            ok = korvoctl::load_policy(policy_path_, &p, &err, lim_.policy);
            std::string findings;
            if (ok && !checked(p, policy_path_, &findings)) {
                err = findings;
                // A startup policy with errors keeps the daemon from starting, with the findings
                // as the reason. Warnings alone are logged and the policy is applied.
                ok = false;
            } else if (!findings.empty()) {
                log_(findings);
            }
            if (ok) {
                DaemonReply rep = change_to(p, policy_path_);
                ok = rep.status == 0;
                if (ok) {
                    log_(rep.out);
                } else {
                    err = rep.err;
                }
            }
        }
    } catch (const std::exception &e) {
        ok = false;
        err = describe_exception(e);
    }
    {
        std::lock_guard<std::mutex> l(mu_);
        // Reached on success and failure alike, because start() waits for this flag and would
        // otherwise block for good.
        started_ = true;
        start_ok_ = ok;
        start_err_ = err;
        cv_.notify_all();
    }
    if (!ok) {
        return;
    }
    // The first periodic poll comes one interval from now.
    last_poll_ns_ = mono_ns();
    for (;;) {
        Job job;
        {
            // Sleeps until there is work or 200 ms have passed. The timeout is what lets the
            // counters be polled and the stream be drained while no requests come in. Without a
            // job, the callback below stays empty.
            std::unique_lock<std::mutex> l(mu_);
            (void)cv_.wait_for(l, std::chrono::milliseconds(200),
                               [this] { return stopping_ || !privileged_.empty() || !turn_.empty(); });
            if (stopping_) {
                // Stopping is tested before a job is taken, so the jobs still queued are answered
                // by the loop at the end and not carried out.
                break;
            }
            (void)next_job(&job);
        }
        if (job.done) {
            // The job runs with mu_ released, so submit() does not have to wait for a long
            // request.
            answer(job.done, handle_guarded(job.req));
        }
        // Tested after each job too, so a steady flow of requests cannot hold the polling back for
        // longer than one job takes.
        if (mono_ns() - last_poll_ns_ >= kPollNs) {
            poll_counters();
            flush_change_log(mono_ns(), false);
        }
        // Whatever comes up the stream (nothing is subscribed) is dropped.
        while (c_ && c_->read_message(0)) {
        }
    }
    // No lock is needed here: stopping_ is set, and submit() adds nothing to the queues after
    // that. Each waiting callback still gets its one answer.
    for (Job job; next_job(&job);) {
        answer(job.done, DaemonReply{KRF_DST_FAILED, "", "korvo-host: the configuration daemon stopped\n"});
    }
    // Writes the summaries of windows that are still open, which would be lost with the thread.
    flush_change_log(mono_ns(), true);
    c_.reset();
}

// Runs a request so that no exception can leave it: the client gets a failure and the daemon lives
// on. Building the failure text may itself run out of memory, in which case the reply falls back
// to one without texts.
DaemonReply ConfigDaemon::handle_guarded(const DaemonRequest &r) noexcept {
    try {
        return handle(r);
    } catch (const std::exception &e) {
        try {
            std::string what = describe_exception(e);
            log_("request " + std::to_string(r.op) + " of uid " + std::to_string(r.uid) + " failed: " + what);
            return DaemonReply{KRF_DST_FAILED, "", what + "\n"};
        } catch (...) {
        }
    }
    return DaemonReply{KRF_DST_FAILED, "", ""};
}

// Does the part of a request that needs no kernel: checking rights and syntax and working out the
// policy wanted. A reply returned means that the request is answered already. With nullopt the
// caller goes on, applying out->wanted when out->change is set. The held policy is read and never
// modified.
std::optional<DaemonReply> prepare_request(const DaemonRequest &r, const korvoctl::Policy &held,
                                           const DaemonLimits &lim, PreparedChange *out) {
    const bool dry_run = r.op == KRF_DOP_APPLY && (r.flags & KRF_DFL_DRY_RUN) != 0;
    // A dry run does not count as a change, so unprivileged clients may ask for one.
    const bool changes = r.op == 0 || r.op == KRF_DOP_LOAD || r.op == KRF_DOP_STATUS ||
                         r.op == KRF_DOP_RESET || r.op == KRF_DOP_RESET_COUNTERS ||
                         (r.op == KRF_DOP_APPLY && !dry_run);
    out->change = false;
    std::string file;
    size_t policy_at = 0;
    const bool named_ok = split_named(r, &file, &policy_at);
    // Set before the first refusal, so that refused attempts to change something can be logged
    // too.
    out->what = request_what(r, file, policy_at);
    // Rights come before the contents, so an unprivileged client's policy is not even parsed when
    // it asks for a real change.
    if (changes && !r.privileged) {
        return DaemonReply{KRF_DST_NOT_PRIV, "",
                           "only uid 0 or the host's uid may change the configuration\n"};
    }
    switch (r.op) {
        case KRF_DOP_LOAD:
        case KRF_DOP_APPLY: {
            korvoctl::Policy p;
            std::string err, findings;
            korvoctl::PolicyLimits pl = lim.policy;
            if (!r.privileged) {
                // Only unprivileged requests have a time budget. All jobs share one thread, so a
                // policy that is slow to parse would hold up everyone else's requests.
                pl.deadline = std::chrono::steady_clock::now() + lim.job_budget;
            }
            if (!named_ok) {
                return DaemonReply{KRF_DST_FAILED, "",
                                   "the request's file name line (\"# NAME\") is missing or longer than " +
                                       std::to_string(KRF_MAX_NAME_LINE) + " bytes\n"};
            }
            if (!korvoctl::parse_policy(policy_at == 0 ? r.text : r.text.substr(policy_at), "policy", &p,
                                        &err, pl)) {
                return DaemonReply{KRF_DST_FAILED, "", err + "\n"};
            }
            // korvoctl told its user the warnings already; errors it would
            // have stopped at are answered again for other clients.
            if (!checked(p, "policy", &findings)) {
                return DaemonReply{KRF_DST_FAILED, "", findings};
            }
            if (dry_run) {
                DaemonReply rep;
                // The answer to a dry run lists the changes that would lead from the held policy
                // to the new one, one per line. An empty answer means that nothing would change.
                for (const korvoctl::Change &ch : korvoctl::plan_changes(held, p)) {
                    rep.out += ch.text + "\n";
                }
                out->wanted = std::move(p);  // for the daemon to check its directions
                return rep;
            }
            out->change = true;
            out->wanted = std::move(p);
            out->name = "policy";
            return std::nullopt;
        }
        case KRF_DOP_STATUS: {
            std::istringstream in(r.text);
            std::string iface, dir, value;
            in >> iface >> dir >> value;
            const int st = korvoctl::status_value(value);
            if (iface.empty() || (dir != "in" && dir != "out") || st < 0) {
                return DaemonReply{KRF_DST_FAILED, "", "status takes IFACE in|out off|stats|tos|shape\n"};
            }
            // The request is turned into a whole policy: a copy of the held one with this status
            // altered. change_to() then sends down only the difference, and a failure leaves the
            // held policy as it was.
            out->wanted = held;
            bool found = false;
            for (korvoctl::IfaceSpec &i : out->wanted.interfaces) {
                if (i.name == iface && i.direction == dir) {
                    i.status = st;
                    found = true;
                }
            }
            // A direction the policy does not mention gets an entry without classes, only to carry
            // the status.
            if (!found) {
                korvoctl::IfaceSpec i;
                i.name = iface;
                i.direction = dir;
                i.status = st;
                out->wanted.interfaces.push_back(i);
            }
            out->change = true;
            out->name = iface + " " + dir + " status " + value;
            return std::nullopt;
        }
        case KRF_DOP_RESET:
            // Clearing is a change to an empty policy, so the removal goes through the same plan
            // as other changes.
            out->wanted = korvoctl::Policy{};
            out->change = true;
            out->name = "clear";
            return std::nullopt;
        case KRF_DOP_RESET_COUNTERS: {
            std::istringstream in(r.text);
            std::string iface, dir, cls, more;
            in >> iface >> dir >> cls >> more;
            // Any fourth word is refused, and so is an interface without a valid direction. No
            // words at all are accepted and mean every direction. Whether the names exist is left
            // to the reset itself.
            if (!more.empty() || (!iface.empty() && dir != "in" && dir != "out")) {
                return DaemonReply{KRF_DST_FAILED, "",
                                   "reset-counters takes nothing, IFACE in|out or IFACE in|out CLASS\n"};
            }
            return std::nullopt;
        }
        case 0:
        case KRF_DOP_HELLO:
        case KRF_DOP_SHOW:
        case KRF_DOP_STATS:
            return std::nullopt;
        default:
            return DaemonReply{KRF_DST_FAILED, "", "unknown daemon request " + std::to_string(r.op) + "\n"};
    }
}

// Carries out one request on the daemon's thread. prepare_request() judges it first, then changes
// and counter resets are made, and both kinds of result land in early so that they are logged in
// one place. Requests still without a reply after that are the reload and the queries.
DaemonReply ConfigDaemon::handle(const DaemonRequest &r) {
    PreparedChange ch;
    std::optional<DaemonReply> early = prepare_request(r, held_, lim_, &ch);
    if (!early && ch.change) {
        early = change_to(ch.wanted, ch.name);
    } else if (!early && r.op == KRF_DOP_RESET_COUNTERS) {
        early = reset_counters(r.text);
    }
    if (early && early->status == KRF_DST_OK && r.op == KRF_DOP_APPLY && (r.flags & KRF_DFL_DRY_RUN) != 0) {
        // Nothing is sent down, so nothing else would tell that a
        // direction the plan is for is not there.
        for (const korvoctl::IfaceSpec &i : ch.wanted.interfaces) {
            // A plan is worked out from the two policies alone, so the directions are resolved
            // here. One unknown direction turns the whole dry run into a failure.
            std::string err;
            if (!korvoctl::resolve_ifhandle(*c_, i.name, i.direction, map_, &err)) {
                return DaemonReply{KRF_DST_FAILED, "", "policy: " + err + "\n"};
            }
        }
    }
    if (early) {
        // Logged as "load of NAME (N bytes): outcome". Queries and dry runs have an empty text and
        // leave no line.
        if (!ch.what.empty()) {
            log_change(r, ch.what + ": " +
                              (early->status == KRF_DST_OK ? first_line(early->out)
                               : early->status == KRF_DST_NOT_PRIV
                                   ? std::string("refused, not privileged")
                                   : "refused or failed: " + first_line(early->err)));
        }
        return std::move(*early);
    }
    switch (r.op) {
        case 0: {  // reload
            korvoctl::Policy p;
            std::string err, findings;
            if (policy_path_.empty()) {
                return DaemonReply{KRF_DST_FAILED, "", "the host was started without --policy\n"};
            }
            if (!korvoctl::load_policy(policy_path_, &p, &err, lim_.policy)) {
                return DaemonReply{KRF_DST_FAILED, "", err + "\n"};
            }
            if (!checked(p, policy_path_, &findings)) {
                return DaemonReply{KRF_DST_FAILED, "", findings};
            }
            DaemonReply rep = change_to(p, policy_path_);
            // Warnings of the checks go in front of whatever the change reports, so they are not
            // lost when it succeeds.
            rep.err = findings + rep.err;
            return rep;
        }
        case KRF_DOP_HELLO:
            return DaemonReply{KRF_DST_OK, policy_path_ + "\n", ""};
        case KRF_DOP_SHOW:
            return show();
        case KRF_DOP_STATS:
            return stats(r.text, (r.flags & KRF_DFL_JSON) != 0);
        default:
            return DaemonReply{KRF_DST_FAILED, "", "unknown daemon request " + std::to_string(r.op) + "\n"};
    }
}

// Brings the kernel from the held policy to the wanted one by sending only the differences, then
// keeps and saves what is in force. A plan can fail halfway, and the commands before the failure
// stay in effect; the reply lists them.
DaemonReply ConfigDaemon::change_to(const korvoctl::Policy &wanted, const std::string &name) {
    const std::vector<korvoctl::Change> plan = korvoctl::plan_changes(held_, wanted);
    DaemonReply rep;
    std::vector<std::string> done;
    std::string err;
    if (!korvoctl::run_plan(*c_, plan, map_, &done, &err)) {
        rep.status = KRF_DST_FAILED;
        rep.err = name + ": " + err + "\n";
        if (done.empty()) {
            rep.err += "nothing was changed\n";
        } else {
            rep.err += "already changed:\n";
            for (const std::string &d : done) {
                rep.err += "  " + d + "\n";
            }
        }
        // What the kernel now holds, as far as its queries tell.
        korvoctl::Policy live;
        std::vector<std::string> missing;
        if (korvoctl::read_live(*c_, &live, &missing, &err)) {
            // After a partial failure neither the old nor the wanted policy is true, and the next
            // plan would start from a wrong state. If the kernel cannot be read either, the old
            // policy is kept as the best known.
            held_ = live;
        }
        save();
        log_("configuration change failed: " + rep.err);
        return rep;
    }
    // Taken over only after the whole plan went through, since later plans are computed against
    // it.
    held_ = wanted;
    save();
    rep.out = name + " applied: " + std::to_string(done.size()) + " commands\n";
    return rep;
}

// Logs a uid's change requests one by one up to the allowance and counts the rest. Eight requests
// within one window give five lines and later a single line about "3 more". Each uid has its own
// share, so one busy uid does not silence the others.
void ConfigDaemon::log_change(const DaemonRequest &r, const std::string &line) {
    const int64_t now = mono_ns();
    // Expired windows are closed first, so this request starts a new one instead of being counted
    // into an old one.
    flush_change_log(now, false);
    LogShare &u = log_shares_[r.uid];
    if (u.logged == 0 && u.quiet == 0) {
        u.window_start = now;
    }
    if (u.logged >= kLoudPerWindow) {
        u.quiet++;
        return;
    }
    u.logged++;
    log_("uid " + std::to_string(r.uid) + ", pid " + std::to_string(r.pid) + ": " + line);
}

// Closes windows that have run out, or every window when all is set, and writes the summary of
// those that left something uncounted in single lines. Erasing the entry renews the uid's
// allowance and keeps the map from growing with uids that are gone.
void ConfigDaemon::flush_change_log(int64_t now, bool all) {
    for (auto it = log_shares_.begin(); it != log_shares_.end();) {
        LogShare &u = it->second;
        if (!all && now - u.window_start < kLogWindowNs) {
            ++it;
            continue;
        }
        if (u.quiet != 0) {
            char b[160];
            std::snprintf(b, sizeof b,
                          "uid %u: %u more configuration requests in the last %.0f s, not logged one by one",
                          static_cast<unsigned>(it->first), u.quiet,
                          static_cast<double>(now - u.window_start) / 1e9);
            log_(b);
        }
        it = log_shares_.erase(it);
    }
}

// Resets the kernel's counters for everything, a direction or one class, and keeps the daemon's
// own totals in step. The order matters: poll, reset, mark the affected classes, poll again.
DaemonReply ConfigDaemon::reset_counters(const std::string &which) {
    std::istringstream in(which);
    std::string iface, dir, cls;
    in >> iface >> dir >> cls;
    // Fresh figures just before, so that what the kernel's counters lose
    // below is the reset's alone and not traffic since the last poll.
    poll_counters();
    std::vector<korvoctl::ResetDone> done;
    std::string err;
    const bool ok = korvoctl::reset_counters(*c_, held_, iface, dir, cls, map_, &done, &err);
    // The kernel's counters of a reset class and its subtree start again
    // from 0, and its ancestors lose what it had sent: the 64-bit totals
    // follow them rather than take the drop for a wrap.
    std::set<std::string> zeroed, touched;
    for (const korvoctl::ResetDone &d : done) {
        for (const korvoctl::IfaceSpec &i : held_.interfaces) {
            if (i.name != d.iface || i.direction != d.dir) {
                continue;
            }
            // Collects the class and all its descendants. Classes may be listed in any order, so
            // the list is gone through until a pass adds nothing. With c under b and b under a,
            // listed c first, a reset of a finds b in the first pass and c in the second.
            std::set<std::string> sub{d.cls};
            for (bool grew = true; grew;) {
                grew = false;
                for (const korvoctl::ClassSpec &c : i.classes) {
                    if (sub.count(c.parent) != 0 && sub.insert(c.name).second) {
                        grew = true;
                    }
                }
            }
            for (const std::string &n : sub) {
                zeroed.insert(i.name + "_" + i.direction + "/" + n);
            }
            // The prefix ends in the slash, as in "eth0_in/", so it matches this direction only
            // and not another whose name merely begins the same way.
            touched.insert(i.name + "_" + i.direction + "/");
        }
    }
    // Only marks are set here; the poll below reads the new kernel figures and acts on them. This
    // also holds after a partial failure, for the classes that were reset before it.
    for (auto &[key, c] : counters_) {
        if (touched.count(key.substr(0, key.find('/') + 1)) != 0) {
            c.rebase = zeroed.count(key) != 0 ? Counters::Rebase::zeroed : Counters::Rebase::ancestor;
        }
    }
    poll_counters();
    DaemonReply rep;
    if (!ok) {
        rep.status = KRF_DST_FAILED;
        rep.err = err + "\n" + (done.empty() ? "nothing was reset\n" : "already reset:\n");
    }
    // The same lines serve success and failure: on success they are the output, on failure they
    // are indented below "already reset:" in the error text.
    for (const korvoctl::ResetDone &d : done) {
        (ok ? rep.out : rep.err) += std::string(ok ? "" : "  ") + "counters reset: " + d.text + "\n";
    }
    return rep;
}

// Answers with the configuration as YAML. The kernel is asked first, and the held policy is shown
// only if the two agree, because it knows things the queries cannot return.
DaemonReply ConfigDaemon::show() {
    korvoctl::Policy live;
    std::vector<std::string> missing;
    std::string err;
    if (!korvoctl::read_live(*c_, &live, &missing, &err)) {
        return DaemonReply{KRF_DST_FAILED, "", err + "\n"};
    }
    // The held policy is shown when the kernel agrees with it in all it
    // can tell: the only differences allowed are the filters whose items
    // the queries cannot return, and the pairings' addresses of this host,
    // which the interface query does not report.
    for (const korvoctl::Change &ch : korvoctl::plan_changes(live, held_)) {
        const bool unknowable = ch.kind == korvoctl::Change::Kind::reset_filter ||
                                (ch.kind == korvoctl::Change::Kind::lans &&
                                 korvoctl::lans_agree_as_reported(live.lans, held_.lans));
        if (!unknowable && ch.kind != korvoctl::Change::Kind::enter &&
            ch.kind != korvoctl::Change::Kind::leave && ch.kind != korvoctl::Change::Kind::fl_enter &&
            ch.kind != korvoctl::Change::Kind::fl_leave) {
            return DaemonReply{KRF_DST_FAILED, korvoctl::policy_yaml(live),
                               "the kernel's configuration differs from what the daemon applied (" + ch.text +
                                   "); shown as the kernel tells it, which may not load back the same\n"};
        }
    }
    // Every direction shows what it does with its packets: the status the
    // kernel holds where the policy left it to the kernel's default.
    korvoctl::Policy shown = held_;
    for (korvoctl::IfaceSpec &i : shown.interfaces) {
        if (!i.status) {
            i.status = live_status(i);
        }
    }
    return DaemonReply{KRF_DST_OK, korvoctl::policy_yaml(shown), refusal_notes()};
}

// Asks the kernel for a direction's current status. Nullopt stands for any way of not knowing: an
// unresolved direction, a failed or short reply, or a value outside 0 to 3.
std::optional<int> ConfigDaemon::live_status(const korvoctl::IfaceSpec &i) {
    std::string err;
    auto ifh = korvoctl::resolve_ifhandle(*c_, i.name, i.direction, map_, &err);
    if (!ifh) {
        return std::nullopt;
    }
    cbq_get_iface_req q{};
    q.ifhandle = *ifh;
    q.ifname = kr::make_name(i.name);  // the query wants a name, though it goes by the handle
    const kr::CtlReply r = c_->ioctl(CBQ_GET_IFACE, kr::record_of(q));
    if (!r.ok() || r.data.size() < sizeof q) {
        return std::nullopt;
    }
    const int32_t st = cbq_wire_get<cbq_get_iface_req>(r.data.data()).status;
    return st >= 0 && st <= 3 ? std::optional<int>(st) : std::nullopt;
}

// Totals are read fresh on every poll, so a stats request sees the
// counters as they are; the rates move only once a whole poll interval has
// passed, so that two requests close together do not make a rate out of a
// few milliseconds.
void ConfigDaemon::poll_counters() {
    const int64_t now = mono_ns();
    // Set by polls made for a request as well, so these push the next periodic one back by a full
    // interval.
    last_poll_ns_ = now;
    // The new state is built aside and swapped in at the end. A class that left the configuration
    // or could not be read is not carried over, and if it turns up again it counts as newly seen.
    std::map<std::string, Counters> next;
    std::vector<ClassSample> samples;
    for (const korvoctl::IfaceSpec &i : held_.interfaces) {
        std::string err;
        auto ifh = korvoctl::resolve_ifhandle(*c_, i.name, i.direction, map_, &err);
        if (!ifh) {
            continue;
        }
        for (const korvoctl::ClassSpec &cl : i.classes) {
            cbq_get_class_req q{};
            q.ifhandle = *ifh;
            q.clname = kr::make_name(cl.name);
            kr::CtlReply r = c_->ioctl(CBQ_GET_CLASS, kr::record_of(q));
            // The size is checked before the reply is decoded, as a short one would be read past
            // its end. The class is then skipped for this round.
            if (!r.ok() || r.data.size() < sizeof q) {
                continue;
            }
            const auto cls = cbq_wire_get<cbq_get_class_req>(r.data.data());
            const uint32_t clh = cls.clhandle;
            r = c_->ioctl(CBQ_GET_CL_STATS, kr::record_of(cbq_cl_stats_req{*ifh, clh}));
            if (!r.ok() || r.data.size() < sizeof(cbq_cl_stats_req)) {
                continue;
            }
            const auto s = cbq_wire_get<cbq_cl_stats_req>(r.data.data());
            const std::string key = i.name + "_" + i.direction + "/" + cl.name;
            Counters c = counters_.count(key) != 0 ? counters_[key] : Counters{};
            const uint32_t cur[5] = {s.npackets, s.nbytes, s.drops, s.borrows, s.bdrops};
            for (int k = 0; k < 5; k++) {
                // After a reset of this class the total becomes the kernel's new figure, however
                // much lower it is.
                if (c.rebase == Counters::Rebase::zeroed) {
                    c.total[k] = cur[k];
                } else if (c.rebase == Counters::Rebase::ancestor && k < 2 && cur[k] < c.last[k]) {
                    // A descendant's packets and bytes were taken out.
                    c.total[k] -= std::min<uint64_t>(c.total[k], c.last[k] - cur[k]);
                } else {
                    // A class seen for the first time starts with the kernel's whole count, so
                    // traffic from before the daemon's start is in the totals. Later only the
                    // growth since the last poll is added.
                    c.total[k] += c.seen ? kr::ctr31_delta(c.last[k], cur[k]) : cur[k];
                }
                c.last[k] = cur[k];
            }
            if (c.rebase != Counters::Rebase::none) {
                // The rate interval starts again from the new totals.
                c.rebase = Counters::Rebase::none;
                c.base[0] = c.total[0];
                c.base[1] = c.total[1];
                c.base_ns = now;
            }
            // The first sight only sets the starting point. Dividing the count so far by one
            // interval would show a burst that never happened.
            if (!c.seen) {
                c.base[0] = c.total[0];
                c.base[1] = c.total[1];
                c.base_ns = now;
            } else if (now - c.base_ns >= kPollNs * 9 / 10) {
                const double dt = static_cast<double>(now - c.base_ns) / 1e9;
                // Bytes become bits: 125000 bytes more after exactly 1 s are 1000000 bit/s.
                c.bps = static_cast<double>(c.total[1] - c.base[1]) * 8 / dt;
                c.pps = static_cast<double>(c.total[0] - c.base[0]) / dt;
                // A moving average that goes a quarter of the way to each new rate: from 1000, a
                // rate of 2000 gives 1250. At 0 it takes the new rate at once instead of climbing
                // up slowly.
                c.smooth_bps = c.smooth_bps == 0 ? c.bps : c.smooth_bps + (c.bps - c.smooth_bps) / 4;
                c.base[0] = c.total[0];
                c.base[1] = c.total[1];
                c.base_ns = now;
            }
            r = c_->ioctl(CBQ_GET_CL_QUEUE, kr::record_of(cbq_cl_queue_req{*ifh, clh, 0, 0}));
            if (r.ok() && r.data.size() >= sizeof(cbq_cl_queue_req)) {
                const auto qr = cbq_wire_get<cbq_cl_queue_req>(r.data.data());
                c.qlen = qr.qlen;
                c.qbytes = qr.qbytes;
            }
            read_sojourn(*c_, *ifh, clh, &c.soj);
            c.seen = true;
            next[key] = c;
            samples.push_back(ClassSample{i.name, i.direction, cl.name, cls.bits_per_sec,
                                          cls.bits_per_sec_max, c.total[0], c.total[1], c.total[2],
                                          c.total[3], c.qlen, c.qbytes, c.total[4], cl.parent, true, now,
                                          c.soj.sojourn_p50_ns, c.soj.sojourn_p99_ns});
        }
    }
    mark_leaves(samples);
    counters_ = std::move(next);
    // The lock covers only the handover, not the kernel queries above, so readers are never held
    // up by a slow poll.
    std::lock_guard<std::mutex> l(samples_mu_);
    samples_ = std::move(samples);
}

// A class is a leaf when no sample of the same interface and direction names it as parent. All
// parents are gathered first, so the order of the samples does not matter. Equal class names in
// another direction do not interfere, as the direction is part of the key.
void mark_leaves(std::vector<ClassSample> &samples) {
    std::set<std::tuple<std::string, std::string, std::string>> parents;
    for (const ClassSample &s : samples) {
        if (!s.parent.empty()) {
            parents.emplace(s.iface, s.direction, s.parent);
        }
    }
    for (ClassSample &s : samples) {
        s.leaf = parents.count({s.iface, s.direction, s.name}) == 0;
    }
}

// Returns a copy, since the daemon's thread may replace the vector as soon as the lock is
// released. Callable from other threads.
std::vector<ClassSample> ConfigDaemon::class_samples() const {
    std::lock_guard<std::mutex> l(samples_mu_);
    return samples_;
}

// The class queue as the stats show it: its discipline and its limit.
static const char *queue_name(const korvoctl::ClassSpec &c) {
    return c.qdisc == CBQ_QDISC_CODEL ? "codel" : c.qdisc == CBQ_QDISC_FQ_CODEL ? "fq_codel" : "fifo";
}
static uint32_t limit_bytes(const korvoctl::ClassSpec &c) {
    return c.limit_bytes != 0 ? c.limit_bytes : CBQ_QLIMIT_DEFAULT;
}
// A limit in packets takes precedence over one in bytes: 50 packets on a plain queue give
// "fifo/50p", while 64000 bytes on codel give "codel/64.0 kB".
static std::string queue_column(const korvoctl::ClassSpec &c) {
    return std::string(queue_name(c)) + "/" +
           (c.limit_pkts != 0 ? std::to_string(c.limit_pkts) + "p" : human_bytes(limit_bytes(c)));
}

// Reports the classes of all held directions, or of the one named, as a table or as one JSON
// object. It polls first and then prints from the counters, so the totals are fresh while the
// rates may be from up to about an interval ago.
DaemonReply ConfigDaemon::stats(const std::string &which, bool json) {
    std::istringstream in(which);
    std::string iface, dir;
    in >> iface >> dir;
    // An interface without its direction matches nothing and is refused too; the error lists the
    // directions there are.
    if (!iface.empty() &&
        std::none_of(held_.interfaces.begin(), held_.interfaces.end(),
                     [&](const korvoctl::IfaceSpec &i) { return i.name == iface && i.direction == dir; })) {
        return DaemonReply{KRF_DST_FAILED, "",
                           "no interface " + log_text(iface) + " " + log_text(dir) +
                               " in the configuration (there: " + korvoctl::directions_text(held_) + ")\n"};
    }
    poll_counters();
    std::string out;
    if (json) {
        char head[64];
        std::snprintf(head, sizeof head, "{\"time_ns\":%" PRId64 ",\"classes\":[", mono_ns());
        out = head;
    } else {
        char head[256];
        // The widths here have to match those of the row format below, or the columns no longer
        // line up.
        std::snprintf(head, sizeof head,
                      "%-14s %-6s %-16s %11s %11s %13s %13s %10s %11s %11s %9s %9s %7s %9s %9s %9s %s\n",
                      "DIRECTION", "STATUS", "CLASS", "RATE", "MAX", "SENT", "SMOOTHED", "PKT/S", "PACKETS",
                      "BYTES", "DROPS", "BORROWS", "QLEN", "QBYTES", "SOJ50MS", "SOJ99MS", "QUEUE");
        out = head;
    }
    bool first = true;
    for (const korvoctl::IfaceSpec &i : held_.interfaces) {
        if (!iface.empty() && (i.name != iface || i.direction != dir)) {
            continue;
        }
        // What the direction does with its packets: with "stats" or "off"
        // the rates are counted, not enforced.
        const std::optional<int> st = live_status(i);
        const std::string status = st ? korvoctl::status_name(*st) : "?";
        for (const korvoctl::ClassSpec &cl : i.classes) {
            const std::string key = i.name + "_" + i.direction + "/" + cl.name;
            // A class the poll could not read is still listed, with its configured rates and
            // counters of zero.
            const Counters c = counters_.count(key) != 0 ? counters_.at(key) : Counters{};
            if (json) {
                char b[896];
                std::snprintf(
                    b, sizeof b,
                    "%s{\"interface\":\"%s\",\"direction\":\"%s\",\"class\":\"%s\",\"rate\":%" PRIu64
                    ",\"max\":%" PRIu64
                    ",\"bps\":%.0f,\"smoothed_bps\":%.0f,\"pps\":%.1f,\"packets\":%" PRIu64
                    ",\"bytes\":%" PRIu64 ",\"drops\":%" PRIu64 ",\"borrows\":%" PRIu64
                    ",\"backlog_packets\":%u,\"backlog_bytes\":%u,\"sojourn_p50_ns\":%" PRIu64
                    ",\"sojourn_p99_ns\":%" PRIu64
                    ",\"queue\":\"%s\",\"queue_limit_bytes\":%u,\"queue_limit_packets\":%u,\"status\":%s}",
                    first ? "" : ",", json_escape(i.name).c_str(), i.direction.c_str(),
                    json_escape(cl.name).c_str(), cl.rate, cl.max, c.bps, c.smooth_bps, c.pps, c.total[0],
                    c.total[1], c.total[2], c.total[3], c.qlen, c.qbytes, c.soj.sojourn_p50_ns,
                    c.soj.sojourn_p99_ns, queue_name(cl), cl.limit_pkts != 0 ? 0 : limit_bytes(cl),
                    cl.limit_pkts, st ? ("\"" + status + "\"").c_str() : "null");
                out += b;
            } else {
                char b[512];
                std::snprintf(b, sizeof b,
                              "%-14s %-6s %-16s %11s %11s %13s %13s %10.1f %11" PRIu64 " %11s %9" PRIu64
                              " %9" PRIu64 " %7u %9s %9.3f %9.3f %s\n",
                              (i.name + " " + i.direction).c_str(), status.c_str(), cl.name.c_str(),
                              kr::format_rate(cl.rate).c_str(), kr::format_rate(cl.max).c_str(),
                              human_rate(c.bps).c_str(), human_rate(c.smooth_bps).c_str(), c.pps, c.total[0],
                              human_bytes(c.total[1]).c_str(), c.total[2], c.total[3], c.qlen,
                              human_bytes(c.qbytes).c_str(), c.soj.sojourn_p50_ns / 1e6,
                              c.soj.sojourn_p99_ns / 1e6, queue_column(cl).c_str());
                out += b;
            }
            // Cleared per class and not per direction, so that the comma is right even when the
            // first directions have no classes.
            first = false;
        }
    }
    if (json) {
        out += "]}\n";
    }
    return DaemonReply{KRF_DST_OK, out, refusal_notes()};
}

// One line per held interface whose kernel caps have turned something
// away (new flows, dynamic FTP/TFTP filters), for standard error beside a
// show or stats answer; empty when nothing was refused.
std::string ConfigDaemon::refusal_notes() {
    std::string notes;
    std::set<std::string> told;
    for (const korvoctl::IfaceSpec &i : held_.interfaces) {
        // Marked by name, so an interface held in both directions is asked and reported once.
        if (!told.insert(i.name).second) {
            continue;  // the figures are the interface's, not a direction's
        }
        std::string err;
        auto ifh = korvoctl::resolve_ifhandle(*c_, i.name, i.direction, map_, &err);
        if (!ifh) {
            continue;
        }
        cbq_if_counters_req q{};
        q.ifhandle = *ifh;
        const kr::CtlReply r = c_->ioctl(CBQ_GET_IF_COUNTERS, kr::record_of(q));
        if (!r.ok() || r.data.size() < sizeof q) {
            continue;
        }
        const auto k = cbq_wire_get<cbq_if_counters_req>(r.data.data());
        if (k.flows_refused != 0) {
            notes += "interface " + i.name + ": " + std::to_string(k.flows_refused) +
                     " packets refused a new flow at the kernel's cap of " + std::to_string(k.max_flows) +
                     " (their packets were shaped, without flow statistics)\n";
        }
        if (k.dyn_refused != 0) {
            notes += "interface " + i.name + ": " + std::to_string(k.dyn_refused) +
                     " dynamic FTP/TFTP filters refused at the kernel's cap\n";
        }
    }
    return notes;
}

// Writes the held policy to policy.yaml in the run directory, after successful and failed changes
// alike. Failing to write is logged and does not undo or fail the change, which the kernel already
// has.
void ConfigDaemon::save() {
    const std::string path = rundir_ + "/policy.yaml";
    const std::string tmp = path + ".new";
    // Written beside, then renamed over: a reader never sees half a file;
    // O_NOFOLLOW so that a link planted in the run directory is not
    // followed.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_("cannot write " + tmp + ": " + std::strerror(errno));
        return;
    }
    const std::string text =
        "# The policy korvo-host's configuration daemon applied last.\n" + korvoctl::policy_yaml(held_);
    // A short write counts as a failure, and the rename is then skipped, so the earlier
    // policy.yaml stays in place.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        log_("cannot write " + path + ": " + std::strerror(errno));
    }
}

}  // namespace korvohost
