// The control device "korvo" served on a Unix stream socket: one accepted
// connection is one clone open of the device (protocol.h).
#pragma once

#include <platform/engine.h>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvo_host {

// What one client, one uid and all clients together may make the host
// hold.  Privileged clients (drv_priv) are bound by the per-connection
// limits only.
struct ControlLimits {
    // Bytes of frames being assembled, of requests and their replies and of
    // events waiting for their readers, all connections together.  A frame
    // is charged for the bytes of it that have come, and the frames of one
    // unprivileged uid together for at most a quarter of this (uid_share).
    size_t max_buffered = size_t{128} << 20;
    // Connections one unprivileged uid may have open; 0: no limit.
    unsigned max_conns_per_uid = 256;
    // A frame must arrive whole within this, and a frame the host writes
    // must be taken whole by its client within it.  The time a frame waits
    // for others to give room in the budget back does not count.
    unsigned frame_timeout_ms = 10000;
};

class ControlServer {
public:
    explicit ControlServer(kr::RtEngine &engine, ControlLimits limits = {});
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Binds the socket at path (mode 0666; an existing socket nobody
    // listens on is replaced, anything else is an error), listens and
    // starts accepting.  Returns false with *err set.
    bool start(const std::string &path, std::string *err);
    // Stops accepting, removes the socket, closes every connection (and
    // with it its control stream) and waits for that, up to 10 s.  Called
    // from a thread that is not an engine worker.  Idempotent.
    void shutdown();
    // Connections open now.
    size_t connections() const;

    // Who answers the configuration daemon's requests (KRF_DAEMON frames):
    // called on an engine thread with the request, whether its peer is
    // privileged, its uid and pid, and where to send the answer (callable from any thread,
    // once).  Without one, such requests are answered KRF_DST_NO_DAEMON.
    // Set before start().
    using DaemonAnswerFn = std::function<void(int status, std::string out, std::string err)>;
    using DaemonFn = std::function<void(uint32_t op, uint32_t flags, std::string text, bool privileged,
                                        uint32_t uid, int32_t pid, DaemonAnswerFn answer)>;
    void set_daemon(DaemonFn fn) { daemon_ = std::move(fn); }
    // Bytes buffered for all connections now (see ControlLimits).
    size_t buffered() const noexcept { return buffered_.load(std::memory_order_relaxed); }
    // What the frames of one unprivileged uid may hold of the budget.
    size_t uid_share() const noexcept;
    // Periodic work, about four times a second, from a thread that is not
    // an engine worker: closes connections whose frames are overdue, logs
    // the refused connections of the period, and gives memory back to the
    // system after a flood.
    void housekeeping();

    struct Conn;

private:
    // Keeps posted jobs and timers from reaching a server that is gone.
    struct Anchor {
        std::mutex mu;
        ControlServer *server = nullptr;
    };
    struct Waiter {
        std::weak_ptr<Conn> conn;
        size_t need;
    };
    struct UidState {
        unsigned open = 0;
        uint64_t refused = 0;        // refused since the last line about it
        uint64_t refused_total = 0;  // in this episode
        int64_t last_line = 0;       // ns
        int64_t last_refusal = 0;    // ns
        bool refusing = false;
        // The budget its frames hold, and its frames waiting for room, in
        // order; queued: in wait_order_ (else, with waiters, it holds its
        // share and waits for its own frames to give room back).
        size_t frame_bytes = 0;
        std::deque<Waiter> waiting;
        bool queued = false;
        // Connection lines of the current window (kLogWindowNs): how many
        // connections were logged one by one, how many only counted, and
        // of those how many the host closed, with the first reason.
        int64_t window = 0;  // ns; 0: none open
        unsigned loud = 0;
        uint64_t quiet = 0;
        uint64_t quiet_closed = 0;
        uint64_t quiet_by[5] = {};  // closed: frame timeout, reply timeout, head limit, host full, other
        std::string quiet_why;      // the first of the others
    };
    // How a frame's request for room in the budget went.
    enum class Room { granted, wait, wait_own };

    // A connection accepted and admitted by the acceptor, to be given its
    // stream on an engine worker.
    struct Admitted {
        int fd;
        uid_t uid;
        gid_t gid;
        pid_t pid;
        bool priv;
        bool loud;
        uint64_t id;
    };
    void accept_loop();                       // the acceptor thread
    void on_accept();                         // on the acceptor thread
    void admit(std::vector<Admitted> batch);  // on an engine worker
    // Closes a client's descriptor on the acceptor thread (the engine's
    // workers do not spend their time in the kernel's socket teardown), or
    // at once when there is no acceptor any more.
    void defer_close(int fd);
    void wake_acceptor();
    void descriptors_short(int err, bool shed_one);
    void note_fd_limit();
    void forget(uint64_t id, uid_t uid);

    // Whether a new connection of u is logged line by line.  Under mu_.
    bool admit_lines(UidState &u, int64_t now);
    static constexpr int kQuietKinds = 5;
    static constexpr int kQuietOther = 4;
    void note_quiet_close(uid_t uid, int kind, const std::string &why);
    std::string quiet_summary(uid_t uid, const UidState &u, int64_t now) const;
    bool uid_idle(const UidState &u, int64_t now) const noexcept;

    // Host-wide buffering (ControlLimits::max_buffered).  Frame bytes are
    // reserved and released per uid; waiting uids take turns at the room
    // that frees, one frame's piece each.
    Room reserve(const std::shared_ptr<Conn> &c, size_t n);
    void release_frame(uid_t uid, bool priv, size_t n);
    void release(size_t n);
    void serve_waiters();             // under mu_
    void purge_waiters(UidState &u);  // drops those closed meanwhile; under mu_
    void drop_waiters(uid_t uid);
    void adjust(int64_t delta);
    bool over_cap() const noexcept { return buffered() > limits_.max_buffered; }
    void note_peak() noexcept;

    // Control work: one piece of one request in the kernel at a time.
    void want_turn(std::shared_ptr<Conn> c);
    void post_turn();
    void grant_turn();
    void turn_done();

    kr::RtEngine &engine_;
    const ControlLimits limits_;
    DaemonFn daemon_;
    std::shared_ptr<Anchor> anchor_;
    int listen_fd_ = -1;
    int reserve_fd_ = -1;  // spent to shed waiting connections when descriptors run out
    int wake_fd_ = -1;     // eventfd: the acceptor looks at closes, the pause and stopping
    std::thread acceptor_;
    std::mutex close_mu_;        // leaf lock
    std::vector<int> to_close_;  // descriptors the acceptor closes
    bool acceptor_gone_ = true;  // under close_mu_: defer_close() closes at once
    std::string path_;
    dev_t sock_dev_ = 0;  // the socket node bound at path_
    ino_t sock_ino_ = 0;

    mutable std::mutex mu_;         // before any Conn::mu
    std::condition_variable gone_;  // a connection was forgotten
    std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns_;
    std::unordered_map<uid_t, UidState> uids_;
    std::deque<uid_t> wait_order_;  // uids whose frames wait for room, in turn
    uint64_t next_id_ = 1;
    bool stopping_ = false;
    size_t conn_peak_ = 0;    // most connections since memory was last given back
    bool trim_next_ = false;  // housekeeping(): the heap's free pages go back next time

    // Descriptor shortage (accept failing with EMFILE and the like).
    std::mutex accept_mu_;
    bool short_ = false;
    int short_errno_ = 0;
    int64_t short_since_ = 0;
    int64_t short_last_ = 0;        // ns of the last failure
    bool batch_in_flight_ = false;  // admitted connections wait for a worker
    bool short_paused_ = false;     // the acceptor leaves the socket until housekeeping() resumes it
    uint64_t short_failures_ = 0;
    uint64_t short_shed_ = 0;

    std::mutex turn_mu_;
    std::deque<std::shared_ptr<Conn>> ready_;  // connections with a piece to send, in order
    bool turn_busy_ = false;                   // a turn is posted or a piece is in the kernel

    std::atomic<size_t> nofile_limit_{SIZE_MAX};  // RLIMIT_NOFILE, as last looked at
    std::atomic<size_t> buffered_{0};
    std::atomic<size_t> peak_{0};  // most buffered since memory was last given back
};

// Writes a line "korvo-host: <text>" to stderr and the log file.
void host_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A line clients cause at will (their connections and what became of
// them, rate limited per uid): to the log file alone when there is one,
// else to stderr.
void client_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Opens the log file (created without following links); false with *err.
bool open_log_file(const std::string &path, std::string *err);
void close_log_file();
// Writes a raw line to the log file only.
void log_file_line(const std::string &line);

}  // namespace korvo_host
