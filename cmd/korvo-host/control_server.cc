// The control device on a Unix stream socket.
//
// Each connection (Conn) owns one control stream.  All work on a
// connection -- reading frames, sending ioctls down, moving messages from
// the stream head to the socket, closing -- happens in Conn::service(),
// which runs on an engine worker, one call at a time per connection (the
// running/again flags), so the stream is never sent down, read or closed by
// two threads at once.  The stream head's arrival callback runs inside the
// kernel (in a put procedure, a writer job or a timeout): it only collects
// an ioctl acknowledgement and posts a service run; it never touches the
// socket and never closes.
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
//
// Lock order: Conn::mu, then the stream head's own locks (taking an ioctl
// reply, reading the head's byte count).  Conn::mu is never held while a
// message travels (send_ioctl, read, close), which may run kernel code and
// the arrival callback.
#include "control_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/ddi.h>
#include <sys/stream.h>

#include <platform/stream_head.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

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

// ------------------------------------------------------------ connection

namespace {

constexpr int kSndBuf = 16384;            // bytes; Linux doubles it
constexpr size_t kReadChunk = 65536;      // bytes per recv
constexpr size_t kHeadLimit = 16u << 20;  // bytes at the head before we give up on a reader
constexpr size_t kMaxFrame = sizeof(krf_header) + KRF_MAX_PAYLOAD;

template <typename T>
void append(std::vector<uint8_t> &out, const T &v) {
    size_t at = out.size();
    out.resize(at + sizeof v);
    std::memcpy(out.data() + at, &v, sizeof v);
}

}  // namespace

struct ControlServer::Conn : std::enable_shared_from_this<ControlServer::Conn> {
    ControlServer *server = nullptr;
    kr::RtEngine *engine = nullptr;
    uint64_t id = 0;
    int fd = -1;
    cred_t cred{};
    std::unique_ptr<kr::Stream> stream;
    unsigned minor = 0;

    // Owned by service() (one runner at a time).
    std::vector<uint8_t> in;   // bytes read, not yet a whole frame
    std::vector<uint8_t> out;  // the frame being written
    size_t out_off = 0;
    bool ioctl_pending = false;  // sent down, acknowledgement not yet written
    uint32_t ioc_id = 0;
    uint32_t tag = 0;
    bool closed = false;

    // Guarded by mu.
    std::mutex mu;
    bool running = false;
    bool again = false;
    bool close_asked = false;
    bool peer_gone = false;
    std::optional<kr::IoctlReply> ack;  // collected by the arrival callback
    size_t before_ack = 0;              // head bytes that precede the ack
    uint32_t want_id = 0;               // ioc_id the callback looks for (0: none)

    void log(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        host_log("connection %llu (uid %u, pid %d): %s", static_cast<unsigned long long>(id),
                 static_cast<unsigned>(cred.cr_uid), static_cast<int>(cred.cr_pid), buf);
    }

    // Arrival callback: runs inside the kernel.
    void on_arrival() {
        bool post = false;
        {
            std::lock_guard<std::mutex> g(mu);
            if (want_id != 0 && !ack) {
                if (auto r = stream->take_ioctl_reply(want_id)) {
                    ack = std::move(*r);
                    before_ack = stream->read_queue_bytes();
                    want_id = 0;
                }
            }
            post = true;
        }
        if (post) {
            schedule();
        }
    }

    void schedule() {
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

    void ask_close() {
        {
            std::lock_guard<std::mutex> g(mu);
            close_asked = true;
        }
        schedule();
    }

    void run() {
        for (;;) {
            {
                std::lock_guard<std::mutex> g(mu);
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

    // Reads what the socket has, up to one whole frame beyond what is
    // kept.  Returns false when the connection is to be closed.
    bool read_input(bool *eof) {
        while (in.size() < kMaxFrame) {
            size_t room = std::min(kReadChunk, kMaxFrame - in.size());
            size_t old = in.size();
            in.resize(old + room);
            ssize_t n = ::recv(fd, in.data() + old, room, MSG_DONTWAIT);
            if (n < 0) {
                in.resize(old);
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return true;
                }
                log("receive failed: %s; closing", std::strerror(errno));
                return false;
            }
            in.resize(old + static_cast<size_t>(n));
            if (n == 0) {
                *eof = true;
                return true;
            }
            if (complete_frame()) {
                return true;
            }
        }
        return true;
    }

    bool complete_frame() const {
        if (in.size() < sizeof(krf_header)) {
            return false;
        }
        auto h = cbq_wire_get<krf_header>(in.data());
        return h.length <= KRF_MAX_PAYLOAD && in.size() >= sizeof h + h.length;
    }

    // Checks the frame at the front of in and, when whole, sends its ioctl
    // down.  Returns false when the frame is malformed.
    bool take_frame(bool *sent) {
        *sent = false;
        if (in.size() < sizeof(krf_header)) {
            return true;
        }
        auto h = cbq_wire_get<krf_header>(in.data());
        if (h.magic != KRF_MAGIC || h.version != KRF_VERSION) {
            log("malformed frame (magic 0x%08x, version %u); closing", h.magic, h.version);
            return false;
        }
        if (h.type != KRF_IOCTL) {
            log("malformed frame (type %u where an ioctl was expected); closing", h.type);
            return false;
        }
        if (h.length > KRF_MAX_PAYLOAD) {
            log("malformed frame (length %u above the limit of %u); closing", h.length, KRF_MAX_PAYLOAD);
            return false;
        }
        if (h.length < sizeof(krf_ioctl)) {
            log("malformed frame (ioctl payload of %u bytes); closing", h.length);
            return false;
        }
        if (in.size() < sizeof h + h.length) {
            return true;  // the rest is still on its way
        }
        auto io = cbq_wire_get<krf_ioctl>(in.data() + sizeof h);
        if ((io.flags & ~static_cast<uint32_t>(KRF_IOC_NODATA)) != 0) {
            log("malformed frame (ioctl flags 0x%x); closing", io.flags);
            return false;
        }
        const uint8_t *data = in.data() + sizeof h + sizeof io;
        size_t len = h.length - sizeof io;
        bool with_data = (io.flags & KRF_IOC_NODATA) == 0;
        if (!with_data && len != 0) {
            log("malformed frame (ioctl without a data block carries %zu bytes); closing", len);
            return false;
        }
        tag = h.tag;
        ioctl_pending = true;
        {
            // The id is not known before send_ioctl returns, and the
            // acknowledgement may arrive before that: the callback looks it
            // up once want_id is set, and we look once more below.
            std::lock_guard<std::mutex> g(mu);
            ack.reset();
            want_id = 0;
        }
        ioc_id = stream->send_ioctl(io.cmd, std::span<const uint8_t>(data, len), with_data);
        {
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
        in.erase(in.begin(), in.begin() + static_cast<long>(sizeof h + h.length));
        *sent = true;
        return true;
    }

    void frame_ack(const kr::IoctlReply &r) {
        out.clear();
        out_off = 0;
        bool is_ack = r.type == M_IOCACK;
        uint32_t count = is_ack ? static_cast<uint32_t>(r.data.size()) : 0;
        krf_header h{KRF_MAGIC, KRF_VERSION, static_cast<uint16_t>(is_ack ? KRF_ACK : KRF_NAK),
                     static_cast<uint32_t>(sizeof(krf_ack) + count), tag};
        append(out, h);
        append(out, krf_ack{r.error, r.rval, count, 0});
        if (is_ack) {
            out.insert(out.end(), r.data.begin(), r.data.end());
        }
    }

    void frame_data(const kr::HeadMessage &m) {
        out.clear();
        out_off = 0;
        size_t len = std::min<size_t>(m.data.size(), KRF_MAX_PAYLOAD - sizeof(krf_data));
        krf_header h{KRF_MAGIC, KRF_VERSION, KRF_DATA, static_cast<uint32_t>(sizeof(krf_data) + len), 0};
        append(out, h);
        append(out, krf_data{static_cast<uint32_t>(m.type), 0});
        out.insert(out.end(), m.data.begin(), m.data.begin() + static_cast<long>(len));
    }

    // Writes what is due.  Returns false when the connection is to be
    // closed; *blocked when the socket is full.
    bool pump(bool *blocked) {
        *blocked = false;
        for (;;) {
            if (out_off < out.size()) {
                ssize_t n =
                    ::send(fd, out.data() + out_off, out.size() - out_off, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        *blocked = true;
                        return true;
                    }
                    if (errno != EPIPE && errno != ECONNRESET) {
                        log("send failed: %s; closing", std::strerror(errno));
                    }
                    return false;
                }
                out_off += static_cast<size_t>(n);
                continue;
            }
            out.clear();
            out_off = 0;
            std::optional<kr::IoctlReply> r;
            bool ack_first = false;
            {
                std::lock_guard<std::mutex> g(mu);
                if (ack && before_ack == 0) {
                    r = std::move(ack);
                    ack.reset();
                    ack_first = true;
                }
            }
            if (ack_first) {
                frame_ack(*r);
                ioctl_pending = false;
                continue;
            }
            std::optional<kr::HeadMessage> m = stream->read();
            {
                std::lock_guard<std::mutex> g(mu);
                if (ack) {
                    before_ack = m ? (before_ack > m->data.size() ? before_ack - m->data.size() : 0) : 0;
                }
            }
            if (m) {
                frame_data(*m);
                continue;
            }
            std::lock_guard<std::mutex> g(mu);
            if (!ack) {
                return true;
            }
        }
    }

    void service() {
        if (closed) {
            return;
        }
        for (;;) {
            bool close_now, gone;
            {
                std::lock_guard<std::mutex> g(mu);
                close_now = close_asked;
                gone = peer_gone;
            }
            if (close_now) {
                finish();
                return;
            }
            // Without a read buffer (CBQ_SET_BUF_SIZE) korvo ignores flow
            // control and the head keeps every event: a client that never
            // reads is cut off before it costs the host unbounded memory.
            if (size_t queued = stream->read_queue_bytes(); queued > kHeadLimit) {
                log("%zu bytes wait at the stream head and the client does not read them; closing", queued);
                finish();
                return;
            }
            bool eof = false;
            if (!ioctl_pending || gone) {
                if (!read_input(&eof)) {
                    finish();
                    return;
                }
            }
            if (eof || gone) {
                if (!in.empty() && !complete_frame()) {
                    log("connection ended inside a frame (%zu bytes of it received); closing", in.size());
                } else if (ioctl_pending || !in.empty()) {
                    log("client went away with a request in progress; closing");
                }
                finish();
                return;
            }
            bool progress = false;
            if (!ioctl_pending) {
                bool sent;
                if (!take_frame(&sent)) {
                    finish();
                    return;
                }
                progress = sent;
            }
            bool blocked;
            if (!pump(&blocked)) {
                finish();
                return;
            }
            uint32_t events = EPOLLRDHUP;
            if (!ioctl_pending) {
                events |= EPOLLIN;
            }
            if (blocked) {
                events |= EPOLLOUT;
            }
            engine->set_watch_events(fd, events);
            // A whole frame may already wait in `in` once the previous
            // acknowledgement is out.
            if (!ioctl_pending && complete_frame()) {
                continue;
            }
            if (!progress || ioctl_pending) {
                return;
            }
        }
    }

    // Closes the control stream and the socket.  In service().
    void finish() {
        if (closed) {
            return;
        }
        closed = true;
        engine->unwatch_fd(fd);
        stream->set_arrival_callback({});
        (void)stream->close();
        ::close(fd);
        fd = -1;
        server->forget(id);
    }
};

ControlServer::~ControlServer() {
    shutdown();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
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
    listen_fd_ = fd;
    path_ = path;
    engine_.watch_fd(fd, EPOLLIN, [this](uint32_t) { on_accept(); });
    return true;
}

void ControlServer::on_accept() {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopping_) {
                return;
            }
        }
        int cfd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                host_log("accept failed: %s", std::strerror(errno));
            }
            return;
        }
        ucred uc{};
        socklen_t len = sizeof uc;
        if (::getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) {
            host_log("cannot read the credentials of a new connection: %s", std::strerror(errno));
            ::close(cfd);
            continue;
        }
        int sndbuf = kSndBuf;
        (void)::setsockopt(cfd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        auto c = std::make_shared<Conn>();
        c->server = this;
        c->engine = &engine_;
        c->fd = cfd;
        c->cred = cred_t{uc.uid, uc.gid, uc.pid};
        {
            std::lock_guard<std::mutex> g(mu_);
            c->id = next_id_++;
        }
        // One connection is one clone open: the stream's credentials (and
        // those of its ioctls) are the peer's.
        int err = 0;
        c->stream = kr::Stream::open_node("korvo", c->cred, &err);
        if (!c->stream) {
            c->log("cannot open the control device: %s; closing", std::strerror(err));
            ::close(cfd);
            continue;
        }
        c->minor = getminor(c->stream->dev());
        {
            // Registered, or refused, in one step with shutdown()'s look
            // at the table, so that no connection escapes it.
            std::unique_lock<std::mutex> g(mu_);
            if (stopping_) {
                g.unlock();
                (void)c->stream->close();
                ::close(cfd);
                return;
            }
            conns_.emplace(c->id, c);
            c->stream->set_arrival_callback([c] { c->on_arrival(); });
            engine_.watch_fd(cfd, EPOLLIN | EPOLLRDHUP, [c](uint32_t ev) { c->on_events(ev); });
        }
        c->log("control stream opened, minor %u", c->minor);
    }
}

void ControlServer::forget(uint64_t id) {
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
        gone_.notify_all();
    }
    c->log("control stream closed");
}

size_t ControlServer::connections() const {
    std::lock_guard<std::mutex> g(mu_);
    return conns_.size();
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
    }
    if (listen_fd_ >= 0) {
        // The descriptor itself stays open until the destructor: an accept
        // callback may still be running on a worker.
        engine_.unwatch_fd(listen_fd_);
        (void)::shutdown(listen_fd_, SHUT_RDWR);
        ::unlink(path_.c_str());
    }
    for (auto &c : all) {
        c->ask_close();
    }
    all.clear();
    std::unique_lock<std::mutex> l(mu_);
    if (!gone_.wait_for(l, std::chrono::seconds(10), [&] { return conns_.empty(); })) {
        host_log("%zu connections did not close in time", conns_.size());
    }
}

}  // namespace korvo_host
