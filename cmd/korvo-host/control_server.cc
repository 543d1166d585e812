// The control device on a Unix stream socket.
//
// Each connection (Conn) owns one control stream.  All work on a
// connection -- reading frames, sending ioctls down, moving messages from
// the stream head to the socket, closing -- happens in Conn::service(),
// which runs on an engine worker, one call at a time per connection (the
// running/again flags), so the stream is never sent down, read or closed by
// two threads at once.  The stream head's arrival callback runs inside the
// kernel (in a put procedure, a writer job or a timeout): it collects an
// ioctl acknowledgement, enforces the limits on what waits at the head (by
// flushing it and asking for a close) and posts one service run; it never
// touches the socket and never closes.
//
// Ordering: messages that reached the stream head before an ioctl's
// acknowledgement are written before the acknowledgement.  When the
// acknowledgement arrives the callback notes how many bytes wait at the
// head; service() writes that many bytes of messages first.
//
// Flow control: at most one frame waits in user space per connection.  A
// message is taken off the stream head only when that frame has gone into
// the socket, so a client that stops reading leaves the messages at the
// head, whose read queue fills to its water marks (M_SETOPTS from
// CBQ_SET_BUF_SIZE), and the kernel's canputnext on the control stream sees
// the backlog.  The socket's send buffer is kept small for the same reason.
// A client's next frame is read only once the answer to the previous one
// has gone into the socket, so one connection has at most one request in
// the host.
//
// Fairness: a control ioctl runs alone at korvo's outer perimeter, so the
// packet path and its timers wait while it runs.  The server therefore
// lets one piece of one request into the kernel at a time (a turn), grants
// the turns to connections in the order they asked, and grants the next
// turn from a posted job, behind the packet work that queued meanwhile.
// Long requests of the commands any user may issue go down in pieces of at
// most kPieceRecords records (control_frame.h).
//
// Limits: a frame being assembled reserves from the host-wide budget
// (ControlLimits::max_buffered) the bytes of it that wait in the socket
// before it reads them -- a header alone reserves nothing -- and keeps
// them until its answer has been written.  The frames of one unprivileged
// uid hold at most uid_share() of the budget.  A frame that does not fit
// waits, without being read; the uids waiting take turns at the room that
// frees, one piece of one frame each, so one uid's many connections wait
// behind another's one no longer than a round.  Its timeout stops while it
// waits for other uids to give room back, and runs while its own uid holds
// its share (the uid is the slow sender then).  Events waiting at a stream
// head count against the budget too (at twice their bytes, what their
// blocks may take of the allocator); a client that lets them pile up is
// cut off.  Privileged clients are counted but never made to wait, nor cut
// off for the host-wide budget.
//
// Logs: the lines about connections are the ones a client can make the
// host write at will; per uid a few connections of each window are logged
// one by one and the others counted in one summary line, and with a log
// file they go there alone (client_log).
//
// Lock order: ControlServer::mu_, then Conn::mu, then the stream head's own
// locks (taking an ioctl reply, reading the head's byte count).  Conn::mu
// is never held while a message travels (send_ioctl, read, close), which
// may run kernel code and the arrival callback.
#include "control_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/ddi.h>
#include <sys/stream.h>

#include <platform/kmem_stats.h>
#include <platform/stream_head.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "change_log.h"
#include "control_frame.h"
#include "korvo_wire.h"
#include "protocol.h"

namespace korvo_host {
// ------------------------------------------------------------------ log

namespace {
std::mutex g_log_mu;
int g_log_fd = -1;
}  // namespace

bool open_log_file(const std::string &path, std::string *err) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = "cannot open log file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::lock_guard<std::mutex> g(g_log_mu);
    if (g_log_fd >= 0) {
        ::close(g_log_fd);
    }
    g_log_fd = fd;
    return true;
}

void close_log_file() {
    std::lock_guard<std::mutex> g(g_log_mu);
    if (g_log_fd >= 0) {
        ::close(g_log_fd);
        g_log_fd = -1;
    }
}

void log_file_line(const std::string &line) {
    std::lock_guard<std::mutex> g(g_log_mu);
    if (g_log_fd < 0) {
        return;
    }
    std::string l = line;
    if (l.empty() || l.back() != '\n') {
        l += '\n';
    }
    ssize_t n = ::write(g_log_fd, l.data(), l.size());
    (void)n;
}

void host_log(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string line = std::string("korvo-host: ") + buf;
    std::fprintf(stderr, "%s\n", line.c_str());
    log_file_line(line);
}

void client_log(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string line = std::string("korvo-host: ") + buf + "\n";
    std::lock_guard<std::mutex> g(g_log_mu);
    ssize_t n = ::write(g_log_fd >= 0 ? g_log_fd : STDERR_FILENO, line.data(), line.size());
    (void)n;
}

// ------------------------------------------------------------ connection

namespace {

constexpr int kSndBuf = 16384;                      // bytes; Linux doubles it
constexpr size_t kReadChunk = 65536;                // bytes per recv
constexpr size_t kHeadLimit = 16u << 20;            // bytes at the head before we give up on a reader
constexpr size_t kEventHog = 64u << 10;             // events a client may leave unread when the host is full
constexpr int kAcceptBudget = 64;                   // connections accepted per readiness of the socket
constexpr int kAcceptorNice = 10;                   // the acceptor thread gives way to the engine
constexpr size_t kFdHeadroom = 8;                   // descriptors kept free below the limit
constexpr int64_t kShortPauseNs = 200'000'000;      // no accepting for this long after EMFILE
constexpr int64_t kShortEndNs = 2'000'000'000;      // no failure for this long ends the shortage
constexpr int64_t kRefusalLineNs = 10'000'000'000;  // at most one line per uid this often
constexpr int64_t kLogWindowNs = 10'000'000'000;    // connection lines are counted per uid over this
constexpr unsigned kLoudPerWindow = 5;              // connections of a uid logged one by one per window
constexpr size_t kShareDiv = 4;                     // an unprivileged uid's frames: 1/4 of the budget
constexpr size_t kTrimAfter = 8u << 20;             // give memory back after holding this much

std::string seconds_text(unsigned ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", ms / 1000.0);
    return b;
}

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

struct ControlServer::Conn : std::enable_shared_from_this<ControlServer::Conn> {
    // Why a connection is closed on request from outside service().
    enum class Why { none, shutdown, frame_timeout, reply_timeout, head_limit, host_full };

    ControlServer *server = nullptr;
    kr::RtEngine *engine = nullptr;
    uint64_t id = 0;
    int fd = -1;
    cred_t cred{};
    bool priv = false;  // drv_priv passes for the peer
    // Logged line by line; else only counted in its uid's summary (the
    // per-uid rate limit of connection lines, ControlServer::admit_lines).
    bool loud = true;
    std::unique_ptr<kr::Stream> stream;
    unsigned minor = 0;

    // Owned by service() (one runner at a time).
    FrameReader reader;                 // the frame being read
    size_t reserved = 0;                // bytes of the host-wide budget this connection holds
    bool waiting_space = false;         // the frame waits for room in the budget
    bool waiting_own = false;           // ... because its uid holds its share (the clock runs)
    int64_t frame_start = 0;            // the frame's clock, less the waits for room (ns)
    int64_t paused_at = 0;              // when its wait for room began (ns)
    std::optional<RequestRun> req;      // the request being run, until its answer is written
    bool asked_turn = false;            // in the server's queue for a turn
    bool in_kernel = false;             // a piece was sent down, its acknowledgement not yet taken
    bool final_pending = false;         // req is answered; its frame waits behind final_before
    size_t final_before = 0;            // head bytes to write before the answer
    std::vector<uint8_t> out;           // the frame being written (or its head)
    std::span<const uint8_t> out_tail;  // and the rest of it, in req
    size_t out_off = 0;
    bool out_is_answer = false;  // out is req's answer
    bool said_too_big = false;   // an answer above a frame's limit was logged
    bool dpending = false;       // a daemon request is out, its answer not yet written
    ChangeTally changes;         // the configuration commands it carried out, for the log
    uint32_t ioc_id = 0;
    bool closed = false;

    // Read by housekeeping() on another thread.
    std::atomic<int64_t> frame_since{0};  // first byte of the frame being read; 0: none
    std::atomic<int64_t> out_since{0};    // the frame being written stalled since; 0: not stalled
    std::atomic<size_t> head_seen{0};     // head bytes counted in the server's budget
    std::atomic<bool> gone_flag{false};   // finish() ran

    // Guarded by mu.
    std::mutex mu;
    bool running = false;
    bool again = false;
    bool posted = false;  // a service run is posted and has not started
    Why close_why = Why::none;
    bool peer_gone = false;
    bool discarding = false;                      // cut off: whatever reaches the head is flushed
    size_t discard_head = 0;                      // head bytes when it was cut off
    size_t discard_total = 0;                     // the host's buffered bytes then
    bool turn = false;                            // granted a turn and not yet done with it
    size_t space_offered = 0;                     // budget reserved on our behalf while we waited
    std::optional<kr::IoctlReply> ack;            // collected by the arrival callback
    std::optional<std::vector<uint8_t>> danswer;  // the daemon's answer frame, once it came
    size_t before_ack = 0;                        // head bytes that precede the ack
    uint32_t want_id = 0;                         // ioc_id the callback looks for (0: none)

    // A line about this connection (client_log).  A connection over its
    // uid's allowance of lines is only counted, and of its lines only why
    // the host closed it is kept, for the summary.
    void log(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        if (!loud) {
            return;
        }
        client_log("connection %llu (uid %u, pid %d): %s", static_cast<unsigned long long>(id),
                   static_cast<unsigned>(cred.cr_uid), static_cast<int>(cred.cr_pid), buf);
    }

    // Counts what waits at the head in the server's budget.  Any thread.
    // Messages are charged twice their bytes: a message block of an event's
    // size takes up to that much of the allocator (its size class).
    void count_head() {
        size_t now = gone_flag.load() ? 0 : 2 * stream->read_queue_bytes();
        size_t was = head_seen.exchange(now, std::memory_order_relaxed);
        if (now != was) {
            server->adjust(static_cast<int64_t>(now) - static_cast<int64_t>(was));
        }
    }

    // Arrival callback: runs inside the kernel, once per message that
    // reaches the head.
    void on_arrival() {
        bool flush = false;
        {
            std::lock_guard<std::mutex> g(mu);
            if (want_id != 0 && !ack) {
                if (auto r = stream->take_ioctl_reply(want_id)) {
                    ack = std::move(*r);
                    before_ack = stream->read_queue_bytes();
                    want_id = 0;
                }
            }
            // Limits on the events that wait here, enforced as they come:
            // a single ioctl of the daemon may raise thousands of them
            // before any service run could look.
            size_t head = stream->read_queue_bytes();
            if (discarding) {
                flush = head != 0;
            } else if (head > kHeadLimit) {
                discarding = true;
                discard_head = head;
                close_why = Why::head_limit;
                flush = true;
            } else if (!priv && head >= kEventHog && server->over_cap()) {
                discarding = true;
                discard_head = head;
                discard_total = server->buffered();
                close_why = Why::host_full;
                flush = true;
            }
        }
        if (flush) {
            flushq(stream->head_rq(), FLUSHALL);
        }
        count_head();
        schedule();
    }

    // Posts one service run; further calls until it starts add nothing.
    void schedule() {
        {
            std::lock_guard<std::mutex> g(mu);
            if (posted) {
                return;
            }
            posted = true;
        }
        auto self = shared_from_this();
        engine->post([self] { self->run(); });
    }

    void on_events(uint32_t ev) {
        if ((ev & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) != 0) {
            std::lock_guard<std::mutex> g(mu);
            peer_gone = true;
        }
        run();
    }

    void ask_close(Why why) {
        {
            std::lock_guard<std::mutex> g(mu);
            if (close_why == Why::none) {
                close_why = why;
            }
        }
        schedule();
    }

    // The server grants a turn: the next piece may go down.
    bool grant() {
        {
            std::lock_guard<std::mutex> g(mu);
            if (gone_flag.load()) {
                return false;
            }
            turn = true;
        }
        schedule();
        return true;
    }

    // The server reserved need bytes for us while we waited.
    bool offer_space(size_t need) {
        {
            std::lock_guard<std::mutex> g(mu);
            if (gone_flag.load()) {
                return false;
            }
            space_offered += need;
        }
        schedule();
        return true;
    }

    void run() {
        for (;;) {
            {
                std::lock_guard<std::mutex> g(mu);
                posted = false;
                if (running) {
                    again = true;
                    return;
                }
                running = true;
                again = false;
            }
            service();
            std::lock_guard<std::mutex> g(mu);
            running = false;
            if (!again) {
                return;
            }
        }
    }

    // Reads what the socket has of the current frame, never beyond it.
    // Returns false when the connection is to be closed (*why says why).
    bool read_input(bool *eof, std::string *why) {
        while (!req && !out_is_answer && !waiting_space) {
            size_t want = reader.want();
            if (want == 0) {
                return true;  // a whole frame
            }
            size_t n = std::min(want, kReadChunk);
            if (reader.have_header()) {
                // The payload is read only into room the budget has, and
                // only as much of it as has come: a frame announced and not
                // sent holds nothing of the budget.
                int queued = 0;
                if (::ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0) {
                    char probe;
                    ssize_t got = ::recv(fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
                    if (got > 0) {
                        continue;  // it came meanwhile
                    }
                    if (got == 0) {
                        *eof = true;
                        return true;
                    }
                    if (errno == EINTR) {
                        continue;
                    }
                    if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        return true;
                    }
                    *why = std::string("receive failed: ") + std::strerror(errno);
                    return false;
                }
                n = std::min(n, static_cast<size_t>(queued));
                const size_t upto = reader.received() + n;
                if (reserved < upto) {
                    Room r = server->reserve(shared_from_this(), upto - reserved);
                    if (r != Room::granted) {
                        waiting_space = true;
                        waiting_own = r == Room::wait_own;
                        if (!waiting_own) {
                            // Waiting for others to give room back is not
                            // being slow to send: the clock stops.
                            paused_at = now_ns();
                            frame_since.store(0, std::memory_order_relaxed);
                        }
                        return true;
                    }
                    reserved = upto;
                }
                n = std::min(n, reserved - reader.received());
            }
            bool first = reader.received() == 0;
            uint8_t *p = reader.room(n);
            ssize_t got = ::recv(fd, p, n, MSG_DONTWAIT);
            if (got <= 0) {
                int e = errno;
                reader.commit(0, why);
                if (got == 0) {
                    *eof = true;
                    return true;
                }
                if (e == EINTR) {
                    continue;
                }
                if (e == EAGAIN || e == EWOULDBLOCK) {
                    return true;
                }
                *why = std::string("receive failed: ") + std::strerror(e);
                return false;
            }
            if (first) {
                frame_start = now_ns();
                frame_since.store(frame_start, std::memory_order_relaxed);
            }
            if (!reader.commit(static_cast<size_t>(got), why)) {
                return false;
            }
        }
        return true;
    }

    // Takes the whole frame the reader holds as the next request.  Returns
    // false when it is malformed.
    bool take_frame(std::string *why) {
        Request r;
        frame_since.store(0, std::memory_order_relaxed);
        frame_start = 0;
        if (!reader.take(&r, why)) {
            return false;
        }
        if (r.daemon) {
            // The daemon answers on its own thread; until then nothing more
            // is read, as for an ioctl.
            if (!server->daemon_) {
                out = daemon_reply_frame(r.tag, KRF_DST_NO_DAEMON, "",
                                         "no configuration daemon: korvo-host runs without --policy\n");
                out_tail = {};
                out_off = 0;
                out_is_answer = true;
                return true;
            }
            dpending = true;
            std::weak_ptr<Conn> w = shared_from_this();
            const uint32_t tag = r.tag;
            server->daemon_(r.dop, r.dflags, std::move(r.text), priv, cred.cr_uid, cred.cr_pid,
                            [w, tag](int status, std::string o, std::string e) {
                                if (auto c = w.lock()) {
                                    {
                                        std::lock_guard<std::mutex> g(c->mu);
                                        c->danswer = daemon_reply_frame(tag, status, o, e);
                                    }
                                    c->schedule();
                                }
                            });
            return true;
        }
        if (r.refuse != 0) {
            // Its answer could not fit a frame: refused, not sent down.
            out = nak_frame(r.tag, r.refuse);
            out_tail = {};
            out_off = 0;
            out_is_answer = true;
            return true;
        }
        req.emplace(std::move(r));
        return true;
    }

    // Sends the next piece of req down.  Holds the turn.
    void send_piece() {
        RequestRun::Piece p = req->next();
        {
            // The id is not known before send_ioctl returns, and the
            // acknowledgement may arrive before that: the callback looks it
            // up once want_id is set, and we look once more below.
            std::lock_guard<std::mutex> g(mu);
            ack.reset();
            want_id = 0;
        }
        in_kernel = true;
        ioc_id = stream->send_ioctl(p.cmd, p.data, p.with_data);
        std::lock_guard<std::mutex> g(mu);
        if (!ack) {
            if (auto r = stream->take_ioctl_reply(ioc_id)) {
                ack = std::move(*r);
                before_ack = stream->read_queue_bytes();
            } else {
                want_id = ioc_id;
            }
        }
    }

    // Takes the acknowledgement of the piece in the kernel, if it came.
    void take_piece_answer() {
        std::optional<kr::IoctlReply> r;
        size_t before = 0;
        {
            std::lock_guard<std::mutex> g(mu);
            if (!ack) {
                return;
            }
            r = std::move(ack);
            ack.reset();
            before = before_ack;
            turn = false;
        }
        in_kernel = false;
        server->turn_done();
        req->answer(std::move(*r));
        if (req->done()) {
            final_pending = true;
            final_before = before;
            if (req->type() == M_IOCACK && req->error() == 0) {
                const std::string line = changes.note(req->cmd(), now_ns());
                if (!line.empty()) {
                    log("%s", line.c_str());
                }
            }
        }
    }

    // Writes what is due.  Returns false when the connection is to be
    // closed; *blocked when the socket is full.
    bool pump(bool *blocked, std::string *why) {
        *blocked = false;
        for (;;) {
            size_t total = out.size() + out_tail.size();
            if (out_off < total) {
                iovec iov[2];
                int n_iov = 0;
                if (out_off < out.size()) {
                    iov[n_iov++] = {out.data() + out_off, out.size() - out_off};
                    if (!out_tail.empty()) {
                        iov[n_iov++] = {const_cast<uint8_t *>(out_tail.data()), out_tail.size()};
                    }
                } else {
                    size_t at = out_off - out.size();
                    iov[n_iov++] = {const_cast<uint8_t *>(out_tail.data()) + at, out_tail.size() - at};
                }
                msghdr mh{};
                mh.msg_iov = iov;
                mh.msg_iovlen = static_cast<size_t>(n_iov);
                ssize_t n = ::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        if (out_since.load(std::memory_order_relaxed) == 0) {
                            out_since.store(now_ns(), std::memory_order_relaxed);
                        }
                        *blocked = true;
                        return true;
                    }
                    if (errno != EPIPE && errno != ECONNRESET) {
                        *why = std::string("send failed: ") + std::strerror(errno);
                    }
                    return false;
                }
                out_off += static_cast<size_t>(n);
                out_since.store(0, std::memory_order_relaxed);
                continue;
            }
            if (!out.empty() || !out_tail.empty()) {
                std::vector<uint8_t>().swap(out);
                out_tail = {};
                out_off = 0;
                if (out_is_answer) {
                    // The answer is out: the request and its room go.
                    out_is_answer = false;
                    req.reset();
                    server->release_frame(cred.cr_uid, priv, reserved);
                    reserved = 0;
                }
            }
            if (dpending) {
                std::lock_guard<std::mutex> g(mu);
                if (danswer) {
                    out = std::move(*danswer);
                    danswer.reset();
                    out_tail = {};
                    out_off = 0;
                    out_is_answer = true;
                    dpending = false;
                    continue;
                }
            }
            if (final_pending && final_before == 0) {
                final_pending = false;
                size_t count = req->data().size();
                out = ack_frame_head(req->tag(), req->type() == M_IOCACK, req->error(), req->rval(), &count);
                if (count != req->data().size() && !said_too_big) {
                    // Once per connection: a client may ask again and again.
                    said_too_big = true;
                    log("the answer to ioctl 0x%x has %zu bytes, above the most a frame carries; refused",
                        static_cast<unsigned>(req->cmd()), req->data().size());
                }
                out_tail = req->data().first(count);
                out_off = 0;
                out_is_answer = true;
                continue;
            }
            std::optional<kr::HeadMessage> m = stream->read();
            if (final_pending) {
                final_before = m ? (final_before > m->data.size() ? final_before - m->data.size() : 0) : 0;
            } else {
                std::lock_guard<std::mutex> g(mu);
                if (ack) {
                    before_ack = m ? (before_ack > m->data.size() ? before_ack - m->data.size() : 0) : 0;
                }
            }
            if (m) {
                out = data_frame(*m);
                continue;
            }
            if (!final_pending) {
                return true;
            }
        }
    }

    void service() {
        if (closed) {
            return;
        }
        for (;;) {
            Why why;
            bool gone;
            size_t offered;
            {
                std::lock_guard<std::mutex> g(mu);
                why = close_why;
                gone = peer_gone;
                offered = space_offered;
                space_offered = 0;
            }
            if (offered != 0) {
                // Room reserved for us while we waited (ours to give back
                // even when we close now).
                reserved += offered;
                if (waiting_space && !waiting_own && frame_start != 0) {
                    frame_start += now_ns() - paused_at;
                    frame_since.store(frame_start, std::memory_order_relaxed);
                }
                waiting_space = false;
                waiting_own = false;
            }
            if (why != Why::none) {
                finish(why, "");
                return;
            }
            bool eof = false;
            std::string fault;
            if ((!req && !dpending) || gone) {
                if (!read_input(&eof, &fault)) {
                    finish(Why::none, fault);
                    return;
                }
            }
            if (eof || gone) {
                if (reader.received() != 0 && reader.want() != 0) {
                    finish(Why::none, "connection ended inside a frame (" +
                                          std::to_string(reader.received()) + " bytes of it received)");
                } else if (req || dpending || reader.received() != 0) {
                    finish(Why::none, "client went away with a request in progress");
                } else {
                    finish(Why::none, "");
                }
                return;
            }
            bool progress = false;
            if (!req && !dpending && !out_is_answer && reader.have_header() && reader.want() == 0) {
                if (!take_frame(&fault)) {
                    finish(Why::none, fault);
                    return;
                }
                progress = true;
            }
            if (req && !req->done()) {
                if (in_kernel) {
                    take_piece_answer();
                }
                if (!req->done() && !in_kernel) {
                    bool my_turn;
                    {
                        std::lock_guard<std::mutex> g(mu);
                        my_turn = turn;
                    }
                    if (my_turn) {
                        asked_turn = false;
                        send_piece();
                        take_piece_answer();  // answered at once when the writer ran inline
                    } else if (!asked_turn) {
                        asked_turn = true;
                        server->want_turn(shared_from_this());
                    }
                }
            }
            bool blocked;
            if (!pump(&blocked, &fault)) {
                finish(Why::none, fault);
                return;
            }
            count_head();
            if (!req && !dpending && !out_is_answer && reader.have_header() && reader.want() == 0) {
                continue;  // a whole frame is already in
            }
            uint32_t events = EPOLLRDHUP;
            if (!req && !dpending && !out_is_answer && !waiting_space) {
                events |= EPOLLIN;
            }
            if (blocked) {
                events |= EPOLLOUT;
            }
            engine->set_watch_events(fd, events);
            if (!progress || req || dpending) {
                return;
            }
        }
    }

    // Closes the control stream and the socket, logging why.  In service().
    void finish(Why why, const std::string &fault) {
        if (closed) {
            return;
        }
        std::string text = fault;
        switch (why) {
            case Why::none:
            case Why::shutdown:
                break;
            case Why::frame_timeout:
                text = "no whole frame within " + seconds_text(server->limits_.frame_timeout_ms) + " s (" +
                       std::to_string(reader.received()) + " of " +
                       std::to_string(reader.have_header() ? reader.frame_size() : sizeof(krf_header)) +
                       " bytes received" +
                       (waiting_own ? ", waiting for room in the host's buffers, of which uid " +
                                          std::to_string(cred.cr_uid) + " holds its share of " +
                                          std::to_string(server->uid_share()) + " bytes"
                        : waiting_space ? ", waiting for room in the host's buffers"
                                        : "") +
                       ")";
                break;
            case Why::reply_timeout:
                text = "the client did not take a frame within " +
                       seconds_text(server->limits_.frame_timeout_ms) + " s (" + std::to_string(out_off) +
                       " of " + std::to_string(out.size() + out_tail.size()) + " bytes taken)";
                break;
            case Why::head_limit: {
                char b[160];
                std::snprintf(b, sizeof b,
                              "%zu bytes wait at the stream head and the client does not read them",
                              discard_head);
                text = b;
                break;
            }
            case Why::host_full: {
                char b[256];
                std::snprintf(b, sizeof b,
                              "the host's buffers hold %zu bytes, above their cap of %zu, and %zu bytes of "
                              "events wait for this client",
                              discard_total, server->limits_.max_buffered, discard_head);
                text = b;
                break;
            }
        }
        if (!text.empty()) {
            if (loud) {
                log("%s; closing", text.c_str());
            } else {
                const int kind = why == Why::frame_timeout   ? 0
                                 : why == Why::reply_timeout ? 1
                                 : why == Why::head_limit    ? 2
                                 : why == Why::host_full     ? 3
                                                             : kQuietOther;
                server->note_quiet_close(cred.cr_uid, kind, text);
            }
        }
        bool had_turn;
        {
            std::lock_guard<std::mutex> g(mu);
            gone_flag.store(true);
            had_turn = turn;
            turn = false;
            reserved += space_offered;
            space_offered = 0;
        }
        closed = true;
        engine->unwatch_fd(fd);
        stream->set_arrival_callback({});
        (void)stream->close();
        server->defer_close(fd);
        fd = -1;
        count_head();
        if (had_turn) {
            server->turn_done();
        }
        req.reset();
        reader.clear();
        std::vector<uint8_t>().swap(out);
        out_tail = {};
        if (waiting_space && !priv) {
            // Its place in the queue goes now: a waiter keeps the whole
            // record of its connection allocated (its weak reference).
            server->drop_waiters(cred.cr_uid);
        }
        server->release_frame(cred.cr_uid, priv, reserved);
        reserved = 0;
        if (const std::string line = changes.flush(); !line.empty()) {
            log("%s", line.c_str());
        }
        server->forget(id, cred.cr_uid);
    }
};

// --------------------------------------------------------------- server

ControlServer::ControlServer(kr::RtEngine &engine, ControlLimits limits)
    : engine_(engine), limits_(limits), anchor_(std::make_shared<Anchor>()) {
    anchor_->server = this;
}

ControlServer::~ControlServer() {
    shutdown();
    {
        // Posted turns and timers that still come find no server.
        std::lock_guard<std::mutex> g(anchor_->mu);
        anchor_->server = nullptr;
    }
    if (acceptor_.joinable()) {
        acceptor_.join();  // only when start() ran and shutdown() did not join it
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
    }
    if (reserve_fd_ >= 0) {
        ::close(reserve_fd_);
    }
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

bool ControlServer::start(const std::string &path, std::string *err) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        *err = "socket path too long: " + path;
        return false;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *err = path + " exists and is not a socket";
            return false;
        }
        // A live host answers; a stale socket is replaced.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) {
            ::close(probe);
            *err = "another host serves " + path;
            return false;
        }
        if (probe >= 0) {
            ::close(probe);
        }
        if (::unlink(path.c_str()) != 0) {
            *err = "cannot remove the stale socket " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *err = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // bind creates the node and never follows a link at the path; the mode
    // is that of a clone device, 0666: privilege is checked per command.
    mode_t old = ::umask(0111);
    int rc = ::bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
    int bind_errno = errno;
    ::umask(old);
    if (rc != 0) {
        *err = "cannot bind " + path + ": " + std::strerror(bind_errno);
        ::close(fd);
        return false;
    }
    if (::listen(fd, 64) != 0) {
        *err = "cannot listen on " + path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    struct stat bound;
    if (::lstat(path.c_str(), &bound) == 0) {
        sock_dev_ = bound.st_dev;
        sock_ino_ = bound.st_ino;
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        *err = std::string("eventfd: ") + std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    // Kept for the day descriptors run out (descriptors_short).
    reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    note_fd_limit();
    listen_fd_ = fd;
    path_ = path;
    {
        std::lock_guard<std::mutex> g(close_mu_);
        acceptor_gone_ = false;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

// Accepting a connection and closing it again is kernel work for the
// socket (allocation, the peer's credentials, teardown) that a client can
// ask for tens of thousands of times a second.  It is done here, on a
// thread of its own that gives way to the engine's, so that a local user's
// connect/close loop slows down its own connections rather than the
// engine's workers, which send the links' frames.  The workers get the
// admitted connections in batches and give their descriptors back here to
// be closed.
void ControlServer::accept_loop() {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kAcceptorNice);
    std::vector<int> closing;
    for (;;) {
        bool paused;
        {
            std::lock_guard<std::mutex> g(accept_mu_);
            paused = short_paused_ || batch_in_flight_;
        }
        pollfd pf[2] = {{wake_fd_, POLLIN, 0}, {paused ? -1 : listen_fd_, POLLIN, 0}};
        if (::poll(pf, 2, -1) < 0 && errno != EINTR) {
            host_log("the control socket's acceptor: poll: %s", std::strerror(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (pf[0].revents != 0) {
            uint64_t v;
            (void)!::read(wake_fd_, &v, sizeof v);
        }
        {
            std::lock_guard<std::mutex> g(close_mu_);
            closing.swap(to_close_);
        }
        for (int cfd : closing) {
            ::close(cfd);
        }
        closing.clear();
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopping_) {
                break;
            }
        }
        if (pf[1].revents != 0) {
            on_accept();
        }
    }
    // From here on closes are done by whoever asks for them.
    std::lock_guard<std::mutex> g(close_mu_);
    acceptor_gone_ = true;
    for (int cfd : to_close_) {
        ::close(cfd);
    }
    to_close_.clear();
}

void ControlServer::wake_acceptor() {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void ControlServer::defer_close(int fd) {
    bool wake;
    {
        std::lock_guard<std::mutex> g(close_mu_);
        if (acceptor_gone_) {
            ::close(fd);
            return;
        }
        wake = to_close_.empty();
        to_close_.push_back(fd);
    }
    if (wake) {
        wake_acceptor();
    }
}

void ControlServer::on_accept() {
    // A bounded number per batch: the workers get them in pieces, and the
    // wake-ups for closes are looked at in between.
    std::vector<Admitted> batch;
    for (int budget = kAcceptBudget; budget > 0; --budget) {
        int cfd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd < 0) {
            int e = errno;
            if (e == EINTR || e == ECONNABORTED) {
                continue;
            }
            if (e != EAGAIN && e != EWOULDBLOCK) {
                descriptors_short(e, false);
            }
            break;
        }
        // Descriptors are handed out lowest first, so none above cfd is
        // free that was not free before: when cfd comes near the limit the
        // process is about to run out.  It stops short of that, so that
        // what it does meanwhile (a pidfd for a stream, a pipe the
        // sanitizers open for some checks) still finds one.  The
        // connections of this batch have yet to open their streams, each
        // of which may take a descriptor of its own (the peer's process
        // reference): they are counted as taken.
        if (static_cast<size_t>(cfd) + kFdHeadroom + batch.size() >=
            nofile_limit_.load(std::memory_order_relaxed)) {
            ::close(cfd);
            descriptors_short(EMFILE, true);
            break;
        }
        ucred uc{};
        socklen_t len = sizeof uc;
        if (::getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) {
            host_log("cannot read the credentials of a new connection: %s", std::strerror(errno));
            ::close(cfd);
            continue;
        }
        cred_t cred{uc.uid, uc.gid, uc.pid};
        const bool priv = drv_priv(&cred) == 0;
        uint64_t id;
        bool loud;
        {
            std::unique_lock<std::mutex> g(mu_);
            if (stopping_) {
                g.unlock();
                ::close(cfd);
                break;
            }
            UidState &u = uids_[uc.uid];
            if (!priv && limits_.max_conns_per_uid != 0 && u.open >= limits_.max_conns_per_uid) {
                // Refused before it costs a stream.  The first refusal of an
                // episode is logged at once, the rest as counts
                // (housekeeping).
                u.last_refusal = now_ns();
                bool first = !u.refusing;
                if (first) {
                    u.refusing = true;
                    u.last_line = u.last_refusal;
                    u.refused_total = 1;
                } else {
                    u.refused++;
                    u.refused_total++;
                }
                g.unlock();
                ::close(cfd);
                if (first) {
                    client_log("uid %u has %u connections open, its limit: refusing its further connections",
                               static_cast<unsigned>(uc.uid), limits_.max_conns_per_uid);
                }
                continue;
            }
            u.open++;
            id = next_id_++;
            loud = priv || admit_lines(u, now_ns());
        }
        int sndbuf = kSndBuf;
        (void)::setsockopt(cfd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        batch.push_back(Admitted{cfd, uc.uid, uc.gid, uc.pid, priv, loud, id});
    }
    if (!batch.empty()) {
        // Privileged connections first: an operator's command is not
        // queued behind another user's batch.
        std::stable_partition(batch.begin(), batch.end(), [](const Admitted &a) { return a.priv; });
        {
            // One batch at a time: the acceptor never runs ahead of the
            // workers by more than that, so a client that connects and
            // closes one at a time never finds its connections counted
            // against its limit while they wait to be opened; the rest
            // waits in the kernel's backlog, and the clients in connect.
            std::lock_guard<std::mutex> g(accept_mu_);
            batch_in_flight_ = true;
        }
        engine_.post([this, b = std::move(batch)]() mutable { admit(std::move(b)); });
    }
}

void ControlServer::admit(std::vector<Admitted> batch) {
    for (const Admitted &a : batch) {
        auto c = std::make_shared<Conn>();
        c->server = this;
        c->engine = &engine_;
        c->fd = a.fd;
        c->cred = cred_t{a.uid, a.gid, a.pid};
        c->priv = a.priv;
        c->loud = a.loud;
        c->id = a.id;
        // One connection is one clone open: the stream's credentials (and
        // those of its ioctls) are the peer's.
        int err = 0;
        c->stream = kr::Stream::open_node("korvo", c->cred, &err);
        if (!c->stream) {
            c->log("cannot open the control device: %s; closing", std::strerror(err));
            defer_close(a.fd);
            std::lock_guard<std::mutex> g(mu_);
            uids_[a.uid].open--;
            continue;
        }
        c->minor = getminor(c->stream->dev());
        {
            // Registered, or refused, in one step with shutdown()'s look
            // at the table, so that no connection escapes it.
            std::unique_lock<std::mutex> g(mu_);
            if (stopping_) {
                uids_[a.uid].open--;
                g.unlock();
                (void)c->stream->close();
                defer_close(a.fd);
                continue;
            }
            conns_.emplace(c->id, c);
            conn_peak_ = std::max(conn_peak_, conns_.size());
            c->stream->set_arrival_callback([c] { c->on_arrival(); });
            engine_.watch_fd(a.fd, EPOLLIN | EPOLLRDHUP, [c](uint32_t ev) { c->on_events(ev); });
        }
        c->log("control stream opened, minor %u", c->minor);
        // A client that has already gone (connect and close, the commonest
        // flood) is closed now rather than after the engine next looks at
        // its descriptors, which under load can be several batches later:
        // until then it would count against its uid's limit.
        char byte;
        if (::recv(a.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            c->on_events(EPOLLRDHUP);
        }
    }
    {
        std::lock_guard<std::mutex> g(accept_mu_);
        batch_in_flight_ = false;
    }
    wake_acceptor();
}

// accept failed for want of descriptors or memory, or (shed_one) took one
// of the last descriptors, closed again.  Without care the
// listening socket would fire again at once and the host spin, logging a
// line each time: instead one line starts the episode, the connections
// waiting in the backlog are accepted with the reserve descriptor and
// closed at once (their clients see the end rather than hang), accepting
// pauses for a while, and the line that ends the episode gives the counts.
void ControlServer::descriptors_short(int err, bool shed_one) {
    bool first = false;
    {
        std::lock_guard<std::mutex> g(accept_mu_);
        short_last_ = now_ns();
        short_paused_ = true;
        if (!short_) {
            short_ = first = true;
            short_errno_ = err;
            short_since_ = short_last_;
            short_failures_ = 0;
            short_shed_ = 0;
        }
        short_failures_++;
        short_shed_ += shed_one ? 1 : 0;
        if (reserve_fd_ >= 0) {
            ::close(reserve_fd_);
            reserve_fd_ = -1;
            for (int i = 0; i < kAcceptBudget; i++) {
                int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    break;
                }
                ::close(fd);
                short_shed_++;
            }
            reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        // The acceptor leaves the socket alone until housekeeping()
        // resumes it.  (Nothing on this path may need a descriptor:
        // sanitizers too want one for some first checks.)
    }
    if (first) {
        host_log("running out of descriptors (%s): refusing new connections until some are free again",
                 shed_one ? "the last few are kept" : std::strerror(err));
    }
}

void ControlServer::note_fd_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
        nofile_limit_.store(r.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(r.rlim_cur),
                            std::memory_order_relaxed);
    }
}

void ControlServer::forget(uint64_t id, uid_t uid) {
    std::shared_ptr<Conn> c;
    {
        // Notified under the lock: once shutdown() sees the table empty it
        // may destroy the server, so nothing here touches it afterwards.
        std::lock_guard<std::mutex> g(mu_);
        auto it = conns_.find(id);
        if (it == conns_.end()) {
            return;
        }
        c = std::move(it->second);
        conns_.erase(it);
        auto u = uids_.find(uid);
        if (u != uids_.end() && u->second.open > 0) {
            u->second.open--;
            if (uid_idle(u->second, now_ns())) {
                uids_.erase(u);
            }
        }
        gone_.notify_all();
    }
    c->log("control stream closed");
}

// Connection lines are what a client makes the host write at will: per
// uid, the first kLoudPerWindow connections of a window are logged line by
// line, the rest counted, and the counts written once when the window ends
// (housekeeping).
bool ControlServer::admit_lines(UidState &u, int64_t now) {
    if (u.window == 0 || (now - u.window >= kLogWindowNs && u.quiet == 0 && u.quiet_closed == 0)) {
        u.window = now;
        u.loud = 0;
    }
    if (u.loud < kLoudPerWindow && u.quiet == 0) {
        u.loud++;
        return true;
    }
    u.quiet++;
    return false;
}

void ControlServer::note_quiet_close(uid_t uid, int kind, const std::string &why) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = uids_.find(uid);
    if (it == uids_.end()) {
        return;
    }
    UidState &u = it->second;
    u.quiet_closed++;
    if (u.quiet_by[kind]++ == 0 && kind == kQuietOther) {
        u.quiet_why = why.substr(0, 300);
    }
}

// "N more connections from uid U in the last S s; the host closed K of
// its connections not logged (n1 ..., n2 ...)", or without the first part
// when only closings were counted.
std::string ControlServer::quiet_summary(uid_t uid, const UidState &u, int64_t now) const {
    const double secs = static_cast<double>(now - u.window) / 1e9;
    char b[200];
    std::string l;
    if (u.quiet != 0) {
        std::snprintf(b, sizeof b, "%llu more connections from uid %u in the last %.0f s",
                      static_cast<unsigned long long>(u.quiet), static_cast<unsigned>(uid), secs);
        l = b;
        if (u.quiet_closed != 0) {
            std::snprintf(b, sizeof b, "; the host closed %llu of its connections not logged (",
                          static_cast<unsigned long long>(u.quiet_closed));
            l += b;
        }
    } else {
        std::snprintf(b, sizeof b,
                      "uid %u: the host closed %llu of its connections not logged in the last %.0f s (",
                      static_cast<unsigned>(uid), static_cast<unsigned long long>(u.quiet_closed), secs);
        l = b;
    }
    if (u.quiet_closed == 0) {
        return l;
    }
    static const char *const kinds[kQuietKinds] = {"no whole frame in time", "a frame not taken in time",
                                                   "events piling up at the stream head",
                                                   "events over the host's cap", "other faults"};
    bool first = true;
    for (int k = 0; k < kQuietKinds; k++) {
        if (u.quiet_by[k] != 0) {
            std::snprintf(b, sizeof b, "%s%llu %s", first ? "" : ", ",
                          static_cast<unsigned long long>(u.quiet_by[k]), kinds[k]);
            l += b;
            first = false;
        }
    }
    if (u.quiet_by[kQuietOther] != 0) {
        l += ", the first: " + u.quiet_why;
    }
    return l + ")";
}

bool ControlServer::uid_idle(const UidState &u, int64_t now) const noexcept {
    return u.open == 0 && !u.refusing && u.frame_bytes == 0 && u.waiting.empty() && !u.queued &&
           u.quiet == 0 && u.quiet_closed == 0 && (u.window == 0 || now - u.window >= kLogWindowNs);
}

size_t ControlServer::connections() const {
    std::lock_guard<std::mutex> g(mu_);
    return conns_.size();
}

// ------------------------------------------------------------- buffering

void ControlServer::note_peak() noexcept {
    size_t now = buffered_.load(std::memory_order_relaxed);
    size_t p = peak_.load(std::memory_order_relaxed);
    while (now > p && !peak_.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
    }
}

size_t ControlServer::uid_share() const noexcept {
    return limits_.max_buffered / kShareDiv;
}

// Privileged clients are counted and never wait.  An unprivileged uid's
// frame waits behind the uid's own waiting frames, behind its share, and
// behind the other uids waiting, who all take turns at the room that frees
// (serve_waiters): one uid with many connections gets one turn per round,
// as a uid with one does.
ControlServer::Room ControlServer::reserve(const std::shared_ptr<Conn> &c, size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    if (c->priv) {
        buffered_.fetch_add(n, std::memory_order_relaxed);
        note_peak();
        return Room::granted;
    }
    UidState &u = uids_[c->cred.cr_uid];
    if (!u.waiting.empty()) {
        u.waiting.push_back(Waiter{c, n});
        return u.queued ? Room::wait : Room::wait_own;
    }
    if (u.frame_bytes + n > uid_share()) {
        u.waiting.push_back(Waiter{c, n});
        return Room::wait_own;
    }
    if (!wait_order_.empty() || buffered() + n > limits_.max_buffered) {
        u.waiting.push_back(Waiter{c, n});
        u.queued = true;
        wait_order_.push_back(c->cred.cr_uid);
        return Room::wait;
    }
    buffered_.fetch_add(n, std::memory_order_relaxed);
    u.frame_bytes += n;
    note_peak();
    return Room::granted;
}

void ControlServer::release_frame(uid_t uid, bool priv, size_t n) {
    if (n == 0) {
        return;
    }
    buffered_.fetch_sub(n, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(mu_);
    if (!priv) {
        auto it = uids_.find(uid);
        if (it != uids_.end()) {
            UidState &u = it->second;
            u.frame_bytes -= std::min(n, u.frame_bytes);
            if (!u.queued && !u.waiting.empty()) {
                // Room of its own again: back in the round.
                u.queued = true;
                wait_order_.push_back(uid);
            }
        }
    }
    serve_waiters();
}

void ControlServer::release(size_t n) {
    buffered_.fetch_sub(n, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(mu_);
    serve_waiters();
}

void ControlServer::purge_waiters(UidState &u) {
    std::erase_if(u.waiting, [](const Waiter &w) {
        auto c = w.conn.lock();
        return !c || c->gone_flag.load();
    });
    if (u.waiting.empty()) {
        std::deque<Waiter>().swap(u.waiting);
    }
}

void ControlServer::drop_waiters(uid_t uid) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = uids_.find(uid);
    if (it != uids_.end()) {
        purge_waiters(it->second);
    }
}

// Hands the room there is to the waiting uids in turn, reserving it on
// their behalf, so that nobody takes it before they run.
void ControlServer::serve_waiters() {
    while (!wait_order_.empty()) {
        const uid_t id = wait_order_.front();
        auto it = uids_.find(id);
        if (it == uids_.end()) {
            wait_order_.pop_front();
            continue;
        }
        UidState &u = it->second;
        std::shared_ptr<Conn> c;
        while (!u.waiting.empty()) {
            c = u.waiting.front().conn.lock();
            if (c && !c->gone_flag.load()) {
                break;
            }
            c.reset();
            u.waiting.pop_front();  // closed while it waited
        }
        if (!c || u.frame_bytes + u.waiting.front().need > uid_share()) {
            // Nothing left, or it holds its share: out of the round until
            // its own frames give room back (release_frame).
            u.queued = false;
            wait_order_.pop_front();
            continue;
        }
        const size_t need = u.waiting.front().need;
        if (buffered() + need > limits_.max_buffered) {
            return;
        }
        u.waiting.pop_front();
        wait_order_.pop_front();
        buffered_.fetch_add(need, std::memory_order_relaxed);
        u.frame_bytes += need;
        note_peak();
        if (!c->offer_space(need)) {
            buffered_.fetch_sub(need, std::memory_order_relaxed);
            u.frame_bytes -= need;
        }
        if (u.waiting.empty()) {
            u.queued = false;
        } else {
            wait_order_.push_back(id);
        }
    }
}

void ControlServer::adjust(int64_t delta) {
    if (delta >= 0) {
        buffered_.fetch_add(static_cast<size_t>(delta), std::memory_order_relaxed);
        note_peak();
    } else {
        release(static_cast<size_t>(-delta));
    }
}

// --------------------------------------------------------------- turns

void ControlServer::want_turn(std::shared_ptr<Conn> c) {
    std::lock_guard<std::mutex> g(turn_mu_);
    ready_.push_back(std::move(c));
    if (!turn_busy_) {
        turn_busy_ = true;
        post_turn();
    }
}

// The next turn is granted from a job of its own, so that what the engine
// queued meanwhile (service procedures, timers, sockets) runs first.
void ControlServer::post_turn() {
    std::weak_ptr<Anchor> a = anchor_;
    engine_.post([a] {
        if (auto an = a.lock()) {
            std::lock_guard<std::mutex> g(an->mu);
            if (an->server != nullptr) {
                an->server->grant_turn();
            }
        }
    });
}

void ControlServer::grant_turn() {
    for (;;) {
        std::shared_ptr<Conn> c;
        {
            std::lock_guard<std::mutex> g(turn_mu_);
            if (ready_.empty()) {
                turn_busy_ = false;
                return;
            }
            c = std::move(ready_.front());
            ready_.pop_front();
        }
        if (c->grant()) {
            return;  // turn_done() when its piece is answered
        }
    }
}

void ControlServer::turn_done() {
    std::lock_guard<std::mutex> g(turn_mu_);
    if (ready_.empty()) {
        turn_busy_ = false;
    } else {
        post_turn();
    }
}

// --------------------------------------------------------- housekeeping

void ControlServer::housekeeping() {
    const int64_t now = now_ns();
    note_fd_limit();  // it may be changed from outside (prlimit)
    const int64_t timeout = static_cast<int64_t>(limits_.frame_timeout_ms) * 1'000'000;
    std::vector<std::shared_ptr<Conn>> all;
    std::vector<std::string> lines;
    std::vector<std::string> quiet_lines;
    size_t conns;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (stopping_) {
            return;
        }
        all.reserve(conns_.size());
        for (auto &[id, c] : conns_) {
            all.push_back(c);
        }
        conns = conns_.size();
        for (auto it = uids_.begin(); it != uids_.end();) {
            UidState &u = it->second;
            purge_waiters(u);
            if (u.refusing && u.refused != 0 && now - u.last_line >= kRefusalLineNs) {
                char b[200];
                std::snprintf(b, sizeof b, "uid %u: %llu further connections refused over its limit of %u",
                              static_cast<unsigned>(it->first), static_cast<unsigned long long>(u.refused),
                              limits_.max_conns_per_uid);
                quiet_lines.emplace_back(b);
                u.refused = 0;
                u.last_line = now;
            }
            if (u.refusing && u.refused == 0 && now - u.last_refusal >= kRefusalLineNs) {
                u.refusing = false;  // the episode is over; the next refusal is logged again
            }
            if ((u.quiet != 0 || u.quiet_closed != 0) && now - u.window >= kLogWindowNs) {
                quiet_lines.push_back(quiet_summary(it->first, u, now));
                u.quiet = 0;
                u.quiet_closed = 0;
                std::fill(std::begin(u.quiet_by), std::end(u.quiet_by), 0);
                std::string().swap(u.quiet_why);
                u.window = now;
                u.loud = 0;
            }
            if (uid_idle(u, now)) {
                it = uids_.erase(it);
            } else {
                ++it;
            }
        }
    }
    {
        // Accepting resumes after the pause; a shortage of descriptors ends
        // when accept has not failed for a while, so that a client that
        // keeps taking what frees up stays in one episode, and one line
        // ends it with the counts.
        std::lock_guard<std::mutex> g(accept_mu_);
        if (short_ && short_paused_ && now - short_last_ >= kShortPauseNs) {
            short_paused_ = false;
            wake_acceptor();
        }
        if (short_ && !short_paused_ && now - short_last_ >= kShortEndNs) {
            short_ = false;
            char b[300];
            std::snprintf(b, sizeof b,
                          "descriptors available again after %.1f s: %llu times out of them (%s), %llu "
                          "waiting connections closed unserved",
                          static_cast<double>(short_last_ - short_since_) / 1e9,
                          static_cast<unsigned long long>(short_failures_), std::strerror(short_errno_),
                          static_cast<unsigned long long>(short_shed_));
            lines.emplace_back(b);
        }
    }
    for (const std::string &l : lines) {
        host_log("%s", l.c_str());
    }
    for (const std::string &l : quiet_lines) {
        client_log("%s", l.c_str());
    }
    for (auto &c : all) {
        int64_t f = c->frame_since.load(std::memory_order_relaxed);
        int64_t o = c->out_since.load(std::memory_order_relaxed);
        if (f != 0 && now - f > timeout) {
            c->ask_close(Conn::Why::frame_timeout);
        } else if (o != 0 && now - o > timeout) {
            c->ask_close(Conn::Why::reply_timeout);
        }
    }
    all.clear();
    // After a flood: what was freed goes back to the system, not only to
    // the allocator's free lists.
    size_t peak = peak_.load(std::memory_order_relaxed);
    size_t cp;
    {
        std::lock_guard<std::mutex> g(mu_);
        cp = conn_peak_;
    }
    //
    // Two steps, a period apart.  First every thread gives back the kernel
    // blocks it keeps for reuse (a flood of connections leaves thousands of
    // them, scattered among live ones, and they pin whole pages of the
    // heap); the workers do so in a job of their own.  Then the heap's
    // free pages go back to the system.
    if (trim_next_) {
        trim_next_ = false;
        ::malloc_trim(0);
    }
    if ((peak >= kTrimAfter && buffered() < peak / 4) || cp >= conns + 256) {
        kr::kmem_reap();
        for (int i = 0; i < engine_.workers(); i++) {
            engine_.post([] { kr::kmem_reap_here(); });
        }
        trim_next_ = true;
        peak_.store(buffered(), std::memory_order_relaxed);
        std::lock_guard<std::mutex> g(mu_);
        conn_peak_ = conns_.size();
    }
}

void ControlServer::shutdown() {
    std::vector<std::shared_ptr<Conn>> all;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        for (auto &[id, c] : conns_) {
            all.push_back(c);
        }
        for (auto &[uid, u] : uids_) {
            u.waiting.clear();
            u.queued = false;
        }
        wait_order_.clear();
    }
    if (acceptor_.joinable()) {
        wake_acceptor();
        acceptor_.join();
    }
    if (listen_fd_ >= 0) {
        // The descriptor itself stays open until the destructor.
        (void)::shutdown(listen_fd_, SHUT_RDWR);
        // Only the socket this server bound: never one another host put
        // at the path since.
        struct stat st;
        if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == sock_dev_ && st.st_ino == sock_ino_) {
            ::unlink(path_.c_str());
        }
    }
    for (auto &c : all) {
        c->ask_close(Conn::Why::shutdown);
    }
    all.clear();
    std::unique_lock<std::mutex> l(mu_);
    if (!gone_.wait_for(l, std::chrono::seconds(10), [&] { return conns_.empty(); })) {
        host_log("%zu connections did not close in time", conns_.size());
    }
}

}  // namespace korvo_host
