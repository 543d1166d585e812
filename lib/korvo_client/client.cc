// The client side of the control device: connection, framing, events,
// request records and the readable texts of the module's result codes.
#include "client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kr {

namespace {

using Clock = std::chrono::steady_clock;

// Each poll inside a started frame gets this much anew, so it limits the silence between two
// pieces and not the time the whole frame may take.
constexpr int kInFrameMs = 30000;  // the longest wait for the rest of a started frame

// Copies the bytes of v as they lie in memory, in host byte order and with any padding, so T has
// to be a plain wire struct or integer. The old size is taken as an index before the resize,
// because growing the vector may move its storage.
template <typename T>
void append(std::vector<uint8_t> &out, const T &v) {
    size_t at = out.size();
    out.resize(at + sizeof v);
    std::memcpy(out.data() + at, &v, sizeof v);
}

// The message a data frame's payload carries (at least a krf_data long).
CtlMessage data_message(const std::vector<uint8_t> &payload) {
    // The bytes behind the krf_data header become the message's data. A payload of exactly that
    // header's size gives a message with empty data.
    const auto d = cbq_wire_get<krf_data>(payload.data());
    return CtlMessage{d.db_type, std::vector<uint8_t>(payload.begin() + sizeof(krf_data), payload.end())};
}

// Turns a fixed deadline into a timeout for poll: -1 waits without limit, and a deadline already
// past gives 0, so poll still picks up what has arrived. Loops that skip frames call it again on
// each round, and so the skipped frames do not extend the caller's wait.
int remaining_ms(Clock::time_point deadline, bool forever) {
    if (forever) {
        return -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// An empty KORVO_RUNDIR counts as unset. The fallback contains the numeric user id, so user 1000
// gets /tmp/korvo-1000 and another user a different directory.
std::string default_rundir() {
    if (const char *d = std::getenv("KORVO_RUNDIR"); d != nullptr && *d != '\0') {
        return d;
    }
    return "/tmp/korvo-" + std::to_string(::getuid());
}

std::string control_socket_path(const std::string &rundir) {
    return rundir + "/" KRF_SOCKET_NAME;
}

// The length test has to come first, since the header copy and the raw copy both read from the
// fixed part of CBQ_EVENT_SIZE bytes. What lies behind that part goes to more, which is empty for
// a message of exactly that size. The name is bounded by its array, so it needs no terminating
// zero.
std::optional<CtlEvent> decode_event(const CtlMessage &m) {
    if (m.db_type != 0 /* M_DATA */ || m.data.size() < CBQ_EVENT_SIZE) {
        return std::nullopt;
    }
    auto h = cbq_wire_get<cbq_event_hdr>(m.data.data());
    CtlEvent e;
    e.code = h.code;
    e.lost = h.lost;
    e.name.assign(h.name.name, strnlen(h.name.name, sizeof h.name.name));
    e.raw.assign(m.data.begin(), m.data.begin() + CBQ_EVENT_SIZE);
    e.more.assign(m.data.begin() + CBQ_EVENT_SIZE, m.data.end());
    return e;
}

// ------------------------------------------------------------- Client

Client::~Client() {
    close();
}

// The source's descriptor is set to -1 because its destructor closes what it still holds, which
// would otherwise end the connection that now belongs to the new object.
Client::Client(Client &&o) noexcept
    : fd_(o.fd_), next_tag_(o.next_tag_), kept_(std::move(o.kept_)), error_(std::move(o.error_)) {
    o.fd_ = -1;
}

// The connection held so far is closed before the other one is taken over. Without the self test,
// assigning an object to itself would close its own descriptor.
Client &Client::operator=(Client &&o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
        next_tag_ = o.next_tag_;
        kept_ = std::move(o.kept_);
        error_ = std::move(o.error_);
    }
    return *this;
}

std::optional<Client> Client::connect(const std::string &socket_path, std::string *err) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // With >= one byte stays free for the terminating zero, which the copy below includes. Where
    // sun_path has 108 bytes, as on Linux, the longest path accepted is 107 characters.
    if (socket_path.size() >= sizeof sa.sun_path) {
        *err = "socket path too long: " + socket_path;
        return std::nullopt;
    }
    std::memcpy(sa.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = std::string("socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    // The message is built before the descriptor is closed, since close may overwrite errno.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        *err = "cannot connect to " + socket_path + ": " + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    return Client(fd);
}

// May be called repeatedly: fd_ of -1 marks a closed connection, and the sending and reading loops
// test for it. Messages in kept_ are left alone, so read_message can still hand them out
// afterwards.
void Client::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Keeps the first reason and drops later ones, as the first is nearest to the cause. When the host
// closes in the middle of a payload, read_full records "the host closed the connection", and the
// more general text that read_frame passes right after it changes nothing. Any failure reported
// here ends the connection.
void Client::fail(const std::string &why) noexcept {
    if (error_.empty()) {
        error_ = why;
    }
    close();
}

// Repeats until all bytes are handed over, as a stream socket may take just a part of them. An
// error closes the connection, because the host may by then hold half a frame and the next one
// could not be told from its rest.
bool Client::send_raw(std::span<const uint8_t> bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        if (fd_ < 0) {
            return false;
        }
        // MSG_NOSIGNAL turns writing to a host that is gone into an EPIPE error, where the default
        // would be a SIGPIPE that ends the process.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(std::string("send: ") + std::strerror(errno));
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly n bytes. A false result has two meanings, told apart by fd_: still open means that
// nothing arrived in time and the stream is intact, while -1 means that the connection has ended.
// ioctl relies on this to choose between ETIMEDOUT and EIO.
bool Client::read_full(void *buf, size_t n, int timeout_ms) {
    auto *p = static_cast<uint8_t *>(buf);
    bool forever = timeout_ms < 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    size_t got = 0;
    while (got < n) {
        if (fd_ < 0) {
            return false;
        }
        pollfd pfd{fd_, POLLIN, 0};
        // Inside a frame the rest is due at once, whatever the caller was
        // willing to wait for its start: the host may have written the
        // frame in pieces.
        int pr = ::poll(&pfd, 1, got == 0 ? remaining_ms(deadline, forever) : kInFrameMs);
        if (pr < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(std::string("poll: ") + std::strerror(errno));
            return false;
        }
        if (pr == 0) {
            // Bytes already taken from the socket cannot be put back, so a later read would start
            // in the middle of this frame. A timeout is therefore fatal once a byte has been read,
            // and harmless before that.
            if (got != 0) {
                fail("timed out inside a frame");
            }
            return false;
        }
        ssize_t r = ::recv(fd_, p + got, n - got, 0);
        if (r < 0) {
            // EAGAIN leads back to poll, which waits again, so a wakeup without data is not taken
            // for an error.
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            fail(std::string("recv: ") + std::strerror(errno));
            return false;
        }
        // At least one byte is still wanted here, so a result of 0 can only mean that the peer has
        // ended the stream.
        if (r == 0) {
            fail("the host closed the connection");
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

// The caller's timeout applies to the start of the header alone. False with the connection still
// open means that no frame had begun.
bool Client::read_frame(int timeout_ms, krf_header *h, std::vector<uint8_t> *payload) {
    if (!read_full(h, sizeof *h, timeout_ms)) {
        return false;
    }
    // The length is checked before the payload is resized, so a corrupt header cannot ask for more
    // than KRF_MAX_PAYLOAD bytes of memory. The stream has no marker to search for the next frame,
    // which is why a bad header closes the connection.
    if (h->magic != KRF_MAGIC || h->version != KRF_VERSION || h->length > KRF_MAX_PAYLOAD) {
        fail("malformed frame from the host");
        return false;
    }
    payload->resize(h->length);
    // The payload follows its header at once.
    if (h->length != 0 && !read_full(payload->data(), h->length, kInFrameMs)) {
        // Needed for the case in which no payload byte comes at all: read_full then reports a
        // plain timeout and leaves the connection open, although the header has already been
        // consumed. In its other failures it has recorded its own reason, which stays.
        fail("connection ended inside a frame");
        return false;
    }
    return true;
}

// Sends one daemon request and waits for the reply with its tag. Nothing is returned when the
// connection is closed, the text exceeds KRF_MAX_DATA, the time runs out or the stream fails;
// after a timeout or an oversized text the connection stays usable. Messages that arrive during
// the wait go to kept_, where read_message finds them.
std::optional<DaemonAnswer> Client::daemon(uint32_t op, uint32_t flags, const std::string &text,
                                           int timeout_ms) {
    if (fd_ < 0 || text.size() > KRF_MAX_DATA) {
        return std::nullopt;
    }
    uint32_t tag = next_tag_++;
    std::vector<uint8_t> frame;
    krf_header h{KRF_MAGIC, KRF_VERSION, KRF_DAEMON, static_cast<uint32_t>(sizeof(krf_daemon) + text.size()),
                 tag};
    krf_daemon d{op, flags};
    append(frame, h);
    append(frame, d);
    frame.insert(frame.end(), text.begin(), text.end());
    if (!send_raw(frame)) {
        return std::nullopt;
    }
    bool forever = timeout_ms < 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    for (;;) {
        krf_header in;
        std::vector<uint8_t> payload;
        if (!read_frame(remaining_ms(deadline, forever), &in, &payload)) {
            return std::nullopt;
        }
        // The host may send messages ahead of the reply. They are queued in order of arrival
        // instead of being lost.
        if (in.type == KRF_DATA && payload.size() >= sizeof(krf_data)) {
            kept_.push_back(data_message(payload));
            continue;
        }
        if (in.type != KRF_DAEMON_REPLY || payload.size() < sizeof(krf_daemon_reply)) {
            fail("unexpected frame from the host");
            return std::nullopt;
        }
        // A reply with a different tag belongs to a call that stopped waiting earlier. It is
        // dropped and the wait goes on under the same deadline.
        if (in.tag != tag) {
            continue;
        }
        auto r = cbq_wire_get<krf_daemon_reply>(payload.data());
        const size_t body = payload.size() - sizeof r;
        // The reply body holds the output text followed by the error text, and out_len says where
        // to cut. It is limited to what arrived: with a body of 10 bytes, an out_len of 4 gives 4
        // and 6 bytes, and an out_len of 50 gives all 10 to out and leaves err empty.
        const size_t n = std::min<size_t>(r.out_len, body);
        DaemonAnswer a;
        a.status = r.status;
        a.out.assign(reinterpret_cast<const char *>(payload.data()) + sizeof r, n);
        a.err.assign(reinterpret_cast<const char *>(payload.data()) + sizeof r + n, body - n);
        return a;
    }
}

// Sends one command and waits for its ACK or NAK. The meaning of error depends on ack: after an
// ACK it is a result code of the module, 0 for success, and otherwise an errno, either from the
// host's NAK or set here (EIO, E2BIG, ETIMEDOUT). Callers must look at ack first, as
// describe_failure does.
CtlReply Client::ioctl(int cmd, std::span<const uint8_t> data, bool with_data, int timeout_ms) {
    CtlReply r;
    if (fd_ < 0) {
        r.error = EIO;
        return r;
    }
    if (data.size() > KRF_MAX_DATA) {
        // The host would refuse it: its reply could not fit a frame.
        r.error = E2BIG;
        return r;
    }
    uint32_t tag = next_tag_++;
    std::vector<uint8_t> frame;
    frame.reserve(sizeof(krf_header) + sizeof(krf_ioctl) + data.size());
    krf_header h{KRF_MAGIC, KRF_VERSION, KRF_IOCTL, static_cast<uint32_t>(sizeof(krf_ioctl) + data.size()),
                 tag};
    // The flag says that the command has no data argument. An empty data with with_data set goes
    // out without the flag, so the host can tell an argument of length zero from none.
    krf_ioctl io{cmd, with_data || !data.empty() ? 0U : static_cast<uint32_t>(KRF_IOC_NODATA)};
    append(frame, h);
    append(frame, io);
    frame.insert(frame.end(), data.begin(), data.end());
    if (!send_raw(frame)) {
        r.error = EIO;
        return r;
    }
    bool forever = timeout_ms < 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    for (;;) {
        krf_header in;
        std::vector<uint8_t> payload;
        if (!read_frame(remaining_ms(deadline, forever), &in, &payload)) {
            // An open descriptor means that the wait ran out between two frames. The connection
            // can still be used then, and the late answer is recognised by its tag and skipped.
            r.error = fd_ < 0 ? EIO : ETIMEDOUT;
            return r;
        }
        if (in.type == KRF_DATA) {
            if (payload.size() < sizeof(krf_data)) {
                fail("short data frame from the host");
                r.error = EIO;
                return r;
            }
            kept_.push_back(data_message(payload));
            continue;
        }
        if ((in.type != KRF_ACK && in.type != KRF_NAK) || payload.size() < sizeof(krf_ack)) {
            fail("unexpected frame from the host");
            r.error = EIO;
            return r;
        }
        if (in.tag != tag) {
            continue;  // the answer to an ioctl given up on earlier
        }
        auto a = cbq_wire_get<krf_ack>(payload.data());
        r.ack = in.type == KRF_ACK;
        r.error = a.error;
        r.rval = a.rval;
        // The count in the reply is limited to the bytes really present behind the krf_ack, so a
        // count that is too large cannot make the copy run past the payload.
        size_t n = std::min<size_t>(a.count, payload.size() - sizeof(krf_ack));
        r.data.assign(payload.begin() + sizeof(krf_ack),
                      payload.begin() + static_cast<long>(sizeof(krf_ack) + n));
        return r;
    }
}

// Kept messages come before those on the socket, since they arrived earlier; this preserves the
// order in which the host sent them. They are handed out without any wait and even after the
// connection has closed. An empty result means a timeout or a closed connection.
std::optional<CtlMessage> Client::read_message(int timeout_ms) {
    if (!kept_.empty()) {
        CtlMessage m = std::move(kept_.front());
        kept_.pop_front();
        return m;
    }
    bool forever = timeout_ms < 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    for (;;) {
        krf_header in;
        std::vector<uint8_t> payload;
        if (!read_frame(remaining_ms(deadline, forever), &in, &payload)) {
            return std::nullopt;
        }
        if (in.type == KRF_DATA && payload.size() >= sizeof(krf_data)) {
            return data_message(payload);
        }
        // A late acknowledgement of an ioctl given up on: skip it.
    }
}

// Messages that decode_event does not accept are consumed and dropped. One deadline covers the
// whole search, so a run of such messages does not lengthen it, and with a timeout of 0 the kept
// messages are still searched.
std::optional<CtlEvent> Client::read_event(int timeout_ms) {
    bool forever = timeout_ms < 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    for (;;) {
        auto m = read_message(remaining_ms(deadline, forever));
        if (!m) {
            return std::nullopt;
        }
        if (auto e = decode_event(*m)) {
            return e;
        }
    }
}

// ---------------------------------------------------------- error texts

const char *cbq_error_text(int code) noexcept {
    // The results are string literals, so they are never null and must not be freed. A code
    // without a case gives "unknown code"; describe_failure prints the number beside the text, so
    // it is not lost.
    switch (code) {
        case 0:
            return "success";
        case CBQ_E_NO_DAEMON:
            return "no configuration daemon";
        case CBQ_E_IFNAME:
            return "interface name not found";
        case CBQ_E_NO_ROOT:
            return "no root class";
        case CBQ_E_NO_CLASS:
            return "class not found";
        case CBQ_E_PARENT:
            return "invalid parent class";
        case CBQ_E_PREV:
            return "invalid previous sibling";
        case CBQ_E_NAMELEN:
            return "name longer than 20 characters";
        case CBQ_E_ROOT_EXISTS:
            return "root class exists";
        case CBQ_E_DEFAULT_EXISTS:
            return "default class exists";
        case CBQ_E_NAME_IN_USE:
            return "class name in use";
        case CBQ_E_HAS_CHILDREN:
            return "class has children";
        case CBQ_E_PRIO:
            return "priority above 7";
        case CBQ_E_NOT_OWNER:
            return "another control stream owns the configuration";
        case CBQ_E_CLNAME:
            return "class name not found";
        case CBQ_E_NOT_PRIV:
            return "not privileged";
        case CBQ_E_SIGNO:
            return "negative signal number";
        case CBQ_E_INVAL:
            return "no such command, or a malformed request";
        case CBQ_E_NOMEM:
            return "no memory";
        case CBQ_E_CONFIGURING:
            return "interface in config mode";
        case CBQ_E_IFSTATE:
            return "no such interface state";
        case CBQ_E_NO_FILTER:
            return "filter not found";
        case CBQ_E_NO_FLOW:
            return "flow or item not found";
        case CBQ_E_FILTER_BOUND:
            return "filter still bound to a class";
        default:
            return "unknown code";
    }
}

// A reply too short for the block gives one of all zeros, for which describe_errblk returns an
// empty text. Callers need not check the reply's length themselves.
cbq_errblk errblk_of(const CtlReply &r) noexcept {
    cbq_errblk e{};
    if (r.data.size() >= sizeof e) {
        std::memcpy(&e, r.data.data(), sizeof e);
    }
    return e;
}

namespace {
std::string slot_name(const cbq_errslot &s) {
    return std::string(s.name, strnlen(s.name, sizeof s.name));
}
}  // namespace

// Joins the filled slots with commas. A class slot with name "web" and handle 0x12 gives "class
// web (clhandle 0x12)", the same slot without a name gives "clhandle 0x12", and a slot with
// neither is left out.
std::string describe_errblk(const cbq_errblk &e) {
    std::string out;
    auto add = [&](const char *what, const char *hname, const cbq_errslot &s) {
        std::string n = slot_name(s);
        if (n.empty() && s.handle == 0) {
            return;
        }
        char h[48] = "";
        if (s.handle != 0) {
            std::snprintf(h, sizeof h, "%s 0x%x", hname, s.handle);
        }
        if (!out.empty()) {
            out += ", ";
        }
        out += what;
        if (!n.empty()) {
            out += " " + n;
            if (s.handle != 0) {
                out += std::string(" (") + h + ")";
            }
        } else {
            // Takes back the word appended just above, since the handle's own label already says
            // what kind of object it is.
            out.resize(out.size() - std::strlen(what));
            out += h;
        }
    };
    add("interface", "ifhandle", e.ifc);
    add("filter", "flhandle", e.fl);
    add("class", "clhandle", e.cl);
    return out;
}

// Without an ACK the error is an errno and strerror explains it; with one it is a module code, and
// the reply's data may name the objects concerned. A class not found could read "WHAT: class not
// found (code 0x..): class web".
std::string describe_failure(const std::string &what, const CtlReply &r) {
    char buf[64];
    if (!r.ack) {
        std::snprintf(buf, sizeof buf, " (errno %d)", r.error);
        return what + ": " + std::strerror(r.error) + buf;
    }
    std::snprintf(buf, sizeof buf, " (code 0x%x)", r.error);
    std::string out = what + ": " + cbq_error_text(r.error) + buf;
    std::string blk = describe_errblk(errblk_of(r));
    if (!blk.empty()) {
        out += ": " + blk;
    }
    return out;
}

// ------------------------------------------------------------- records

cbq_name make_name(const std::string &s) noexcept {
    cbq_name n{};
    // A name that is too long is cut to leave the last byte zero, while len keeps the full length
    // up to 65535. The record thus still shows that the name was longer than what it carries.
    size_t copy = std::min(s.size(), sizeof n.name - 1);
    std::memcpy(n.name, s.data(), copy);
    n.len = static_cast<uint16_t>(std::min<size_t>(s.size(), 0xffff));
    return n;
}

std::vector<uint8_t> ifh_record(uint32_t ifhandle) {
    std::vector<uint8_t> out;
    append(out, cbq_ifh_req{ifhandle});
    return out;
}

std::vector<uint8_t> if_status_record(uint32_t ifhandle, int32_t status) {
    std::vector<uint8_t> out;
    append(out, cbq_if_status_req{ifhandle, status});
    return out;
}

std::vector<uint8_t> u32_record(uint32_t value) {
    std::vector<uint8_t> out;
    append(out, cbq_u32_req{value});
    return out;
}

std::vector<uint8_t> signo_record(int32_t signo) {
    std::vector<uint8_t> out;
    append(out, cbq_signo_req{signo});
    return out;
}

std::vector<uint8_t> fl_config_record() {
    return u32_record(0);
}

std::vector<uint8_t> if_info_record(const IfInfo &i) {
    // Starting from zeros gives a defined value to any field not assigned below. Addresses are
    // copied as they stand, so the caller supplies them in the byte order the record uses.
    cbq_if_info_req r{};
    r.ifhandle = i.ifhandle;
    r.iface_mode = i.iface_mode;
    r.iptrans_mode = i.iptrans_mode;
    std::memcpy(r.router_addr, i.router_addr, sizeof r.router_addr);
    std::memcpy(r.router_mac, i.router_mac, sizeof r.router_mac);
    r.peer_dev = make_name(i.peer_dev);
    r.mcast_mode = i.mcast_mode;
    r.nonip_mode = i.nonip_mode;
    std::memcpy(r.our_mac, i.our_mac, sizeof r.our_mac);
    r.local_addr = i.local_addr;
    r.local_netmask = i.local_netmask;
    std::vector<uint8_t> out;
    append(out, r);
    return out;
}

std::vector<uint8_t> add_class_record(const ClassSpec &c) {
    // clhandle is not assigned and goes out as 0. The reply has the same layout, and
    // add_class_reply_handle reads the new class's handle from that field.
    cbq_add_class_req r{};
    r.ifhandle = c.ifhandle;
    r.clname = make_name(c.name);
    r.bits_per_sec = c.bits_per_sec;
    r.bits_per_sec_max = c.bits_per_sec_max;
    r.tos_out_mask = c.tos_out_mask;
    r.tos_out_mark = c.tos_out_mark;
    r.priority = c.priority;
    r.send_fl_event = c.send_fl_event ? 1 : 0;
    r.parhandle = c.parhandle;
    r.prevhandle = c.prevhandle;
    r.schedtype = c.schedtype;
    r.isdefault = c.isdefault ? 1 : 0;
    std::vector<uint8_t> out;
    append(out, r);
    return out;
}

// The record is expected off bytes into the reply. A reply too short to hold it gives 0, so a
// caller has to treat 0 as having no handle.
uint32_t add_class_reply_handle(std::span<const uint8_t> reply, size_t off) noexcept {
    if (reply.size() < off + sizeof(cbq_add_class_req)) {
        return 0;
    }
    return cbq_wire_get<uint32_t>(reply.data() + off + offsetof(cbq_add_class_req, clhandle));
}

// Writes a fixed header and then the items one behind the other, each with the size of its own
// type. A reader finds the next item from the type of the current one, so the order of the fields
// and the padding are part of the format.
std::vector<uint8_t> add_filter_record(const std::string &name, uint32_t flhandle,
                                       std::span<const FilterItem> items) {
    std::vector<uint8_t> out;
    cbq_add_filter_req h{};
    h.flname = make_name(name);
    h.flhandle = flhandle;
    h.count = static_cast<uint32_t>(items.size());
    append(out, h);
    for (const FilterItem &it : items) {
        switch (it.type) {
            case CBQ_FL_ITEM_ADDR:
                append(out,
                       cbq_fl_item_addr{CBQ_FL_ITEM_ADDR, static_cast<uint16_t>(it.remote ? 1 : 0), it.addr});
                break;
            case CBQ_FL_ITEM_SUBNET:
                append(out, cbq_fl_item_subnet{CBQ_FL_ITEM_SUBNET, static_cast<uint16_t>(it.remote ? 1 : 0),
                                               it.mask, it.addr});
                break;
            case CBQ_FL_ITEM_PORT:
                // Ports are converted to network byte order here, and decode_fl_item converts them
                // back. Addresses and masks are passed on unchanged.
                append(out,
                       cbq_fl_item_port{CBQ_FL_ITEM_PORT, htons(it.lport), htons(it.rport), it.proto, 0});
                break;
            case CBQ_FL_ITEM_TOS:
                append(out, cbq_fl_item_tos{CBQ_FL_ITEM_TOS, it.tos_mask, it.tos_match});
                break;
            case CBQ_FL_ITEM_URL: {
                size_t start = out.size();
                cbq_fl_item_url u{};
                u.type = CBQ_FL_ITEM_URL;
                // Token offsets count from the start of this item, so the first text lies right
                // behind the descriptor table. With the tokens "abc" and "de" the offsets are
                // sizeof u and sizeof u + 4: the length excludes the terminating zero, but the
                // offset steps over it. An empty token keeps offset and length 0.
                uint32_t off = sizeof u;
                for (int t = 0; t < CBQ_FL_URL_NDESC; ++t) {
                    const UrlToken &tok = it.url[t];
                    u.tok[t].type = tok.match;
                    if (!tok.text.empty()) {
                        u.tok[t].offset = off;
                        u.tok[t].len = static_cast<uint32_t>(tok.text.size());
                        off += static_cast<uint32_t>(tok.text.size() + 1);
                    }
                }
                append(out, u);
                // This loop must visit the tokens in the same order and skip the same empty ones
                // as the loop that computed the offsets, or the descriptors would point at the
                // wrong texts.
                for (const UrlToken &tok : it.url) {
                    if (!tok.text.empty()) {
                        out.insert(out.end(), tok.text.begin(), tok.text.end());
                        out.push_back(0);
                    }
                }
                // The next item starts at a multiple of 8 from the start of
                // the request.
                (void)start;
                // A size of 61 is filled up to 64 with three zeros, and a size that is already a
                // multiple of 8 gets none. These bytes are not part of any token's length.
                while (out.size() % 8 != 0) {
                    out.push_back(0);
                }
                break;
            }
            default:
                break;
        }
    }
    return out;
}

// The reply repeats the request's layout with the handle filled in. As with classes, 0 stands for
// a reply too short to hold it.
uint32_t add_filter_reply_handle(std::span<const uint8_t> reply) noexcept {
    if (reply.size() < sizeof(cbq_add_filter_req)) {
        return 0;
    }
    return cbq_wire_get<uint32_t>(reply.data() + offsetof(cbq_add_filter_req, flhandle));
}

// The count goes first and the handles follow in the order given. An empty list makes a record of
// the count 0 alone.
std::vector<uint8_t> fl_handles_record(std::span<const uint32_t> flhandles) {
    std::vector<uint8_t> out;
    append(out, cbq_fl_handles_req{static_cast<uint32_t>(flhandles.size())});
    for (uint32_t h : flhandles) {
        append(out, h);
    }
    return out;
}

std::vector<uint8_t> num_fl_record() {
    return u32_record(0);
}

// An empty result marks a reply that is too short, which keeps it apart from a valid count of 0.
std::optional<uint32_t> num_fl_reply(std::span<const uint8_t> reply) noexcept {
    if (reply.size() < sizeof(cbq_u32_req)) {
        return std::nullopt;
    }
    return cbq_wire_get<uint32_t>(reply.data());
}

// The zero bytes behind the header make space for room entries, which the reply carries in the
// same place. The whole record must stay within KRF_MAX_DATA, or ioctl refuses it with E2BIG.
std::vector<uint8_t> list_fl_record(uint32_t start, size_t room) {
    std::vector<uint8_t> out;
    append(out, cbq_list_fl_req{0, start});
    out.resize(out.size() + room * sizeof(cbq_fl_entry), 0);
    return out;
}

// Appends to *out without clearing it, so several replies can be collected in one list. *next gets
// the reply's start field, the one that list_fl_record fills in a request. On false neither of
// them has been changed.
bool parse_list_fl_reply(std::span<const uint8_t> reply, std::vector<FilterListEntry> *out, uint32_t *next) {
    if (reply.size() < sizeof(cbq_list_fl_req)) {
        return false;
    }
    const auto h = cbq_wire_get<cbq_list_fl_req>(reply.data());
    // Dividing the space avoids a product that a huge count could make overflow. If the bytes
    // behind the header hold three and a half entries, a count of 3 passes and 4 is refused.
    if (h.count > (reply.size() - sizeof h) / sizeof(cbq_fl_entry)) {
        return false;
    }
    for (uint32_t k = 0; k < h.count; ++k) {
        const auto e = cbq_wire_get<cbq_fl_entry>(reply.data() + sizeof h + k * sizeof(cbq_fl_entry));
        out->push_back(
            FilterListEntry{std::string(e.flname.name, strnlen(e.flname.name, sizeof e.flname.name)),
                            e.flhandle, e.time, e.pad});
    }
    *next = h.start;
    return true;
}

std::vector<uint8_t> get_filter_record(uint32_t flhandle, uint32_t start, size_t room) {
    std::vector<uint8_t> out;
    append(out, cbq_get_filter_req{flhandle, start, 0, 0});
    out.resize(out.size() + room * sizeof(cbq_fl_item_entry), 0);
    return out;
}

// The entry has no type field, so the kind is worked out from which fields are set, and the first
// match wins: local address, remote address, ports or protocol, then TOS. An entry with both a
// local and a remote address is therefore shown as local. If none of these is set, known is not
// set here either and just the handle is useful.
FilterItemEntry decode_fl_item(const cbq_fl_item_entry &e) noexcept {
    FilterItemEntry d;
    d.ithandle = e.ithandle;
    FilterItem &it = d.item;
    auto side = [&](uint32_t addr, uint32_t mask, bool remote) {
        // A mask of all ones means a single host, so the item becomes an address with mask 0, the
        // form add_filter_record uses. A mask such as that of a /24 makes it a subnet and is kept.
        it.type = mask == 0xffffffffU ? CBQ_FL_ITEM_ADDR : CBQ_FL_ITEM_SUBNET;
        it.remote = remote;
        it.addr = addr;
        it.mask = it.type == CBQ_FL_ITEM_SUBNET ? mask : 0;
        d.known = true;
    };
    // The mask is tested as well as the address, so that a subnet whose address is 0 is still
    // recognised.
    if (e.loc_addr != 0 || e.loc_mask != 0) {
        side(e.loc_addr, e.loc_mask, false);
    } else if (e.rem_addr != 0 || e.rem_mask != 0) {
        side(e.rem_addr, e.rem_mask, true);
    } else if (e.lport != 0 || e.rport != 0 || e.proto != 0) {
        it.type = CBQ_FL_ITEM_PORT;
        it.lport = ntohs(e.lport);
        it.rport = ntohs(e.rport);
        it.proto = e.proto;
        d.known = true;
    } else if (e.tos_in_mask != 0) {
        it.type = CBQ_FL_ITEM_TOS;
        it.tos_mask = e.tos_in_mask;
        it.tos_match = e.tos_in_match;
        d.known = true;
    }
    return d;
}

// Works like parse_list_fl_reply, with the same limits and the same appending. Entries of unknown
// kind are added too, so the list grows by exactly the reply's count.
bool parse_get_filter_reply(std::span<const uint8_t> reply, std::vector<FilterItemEntry> *out,
                            uint32_t *next) {
    if (reply.size() < sizeof(cbq_get_filter_req)) {
        return false;
    }
    const auto h = cbq_wire_get<cbq_get_filter_req>(reply.data());
    if (h.count > (reply.size() - sizeof h) / sizeof(cbq_fl_item_entry)) {
        return false;
    }
    for (uint32_t k = 0; k < h.count; ++k) {
        out->push_back(decode_fl_item(
            cbq_wire_get<cbq_fl_item_entry>(reply.data() + sizeof h + k * sizeof(cbq_fl_item_entry))));
    }
    *next = h.start;
    return true;
}

std::vector<uint8_t> cl_filter_record(uint32_t ifhandle, uint32_t clhandle,
                                      std::span<const uint32_t> flhandles) {
    std::vector<uint8_t> out;
    append(out, cbq_cl_filter_req{ifhandle, clhandle, static_cast<uint32_t>(flhandles.size())});
    for (uint32_t h : flhandles) {
        append(out, h);
    }
    return out;
}

std::vector<uint8_t> unbind_all_record(uint32_t ifhandle, uint32_t clhandle) {
    std::vector<uint8_t> out;
    // CBQ_CL_FILTER_ALL stands in the count field but is not a length: a single zero handle
    // follows it.
    append(out, cbq_cl_filter_req{ifhandle, clhandle, CBQ_CL_FILTER_ALL});
    append(out, uint32_t{0});
    return out;
}

namespace {
// A name's position is its match number, which url_match_type returns and url_match_name takes.
// Reordering the list would change the numbers put into URL items, and both functions have the
// length 6 written out.
constexpr const char *kMatchNames[] = {"any", "exact-or-absent", "exact", "prefix", "suffix", "absent"};
}

int url_match_type(const std::string &name) noexcept {
    for (int i = 0; i < 6; ++i) {
        if (name == kMatchNames[i]) {
            return i;
        }
    }
    return -1;
}

// Numbers outside 0 to 5 read as "any", so the result is never null: 5 gives "absent" and 6 gives
// "any".
const char *url_match_name(int type) noexcept {
    return type >= 0 && type < 6 ? kMatchNames[type] : "any";
}

namespace {

// A rate's unit after its number: an optional SI (k, m, g, t: powers of
// 1000) or binary (ki, mi, gi, ti: powers of 1024) prefix, then "bit",
// "bit/s", "bps" (bytes per second, as tc reads it) or nothing, in any
// case.  A binary prefix needs "bit" or "bps".  *mult is bit/s per unit.
bool rate_unit(std::string u, uint64_t *mult) {
    // Lowers ASCII letters without the locale, so "Mbit" and "mbit" are the same, and "m" stands
    // for a million in either case.
    for (char &ch : u) {
        ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    }
    uint64_t bytes = 1;
    bool named = true;
    // The ending is cut off first, so that what remains must be a prefix and nothing else. For
    // "kibps" that leaves "ki" with 8 bits per byte, which gives 1024 * 8 = 8192. The size tests
    // keep the start position of each comparison from going below zero.
    if (u.size() >= 5 && u.compare(u.size() - 5, 5, "bit/s") == 0) {
        u.resize(u.size() - 5);
    } else if (u.size() >= 3 && u.compare(u.size() - 3, 3, "bit") == 0) {
        u.resize(u.size() - 3);
    } else if (u.size() >= 3 && u.compare(u.size() - 3, 3, "bps") == 0) {
        u.resize(u.size() - 3);
        bytes = 8;
    } else {
        named = false;
    }
    static const struct {
        const char *prefix;
        uint64_t mult;
        bool needs_unit;
    } prefixes[] = {
        // (a bare number is bit/s, where tc reads bytes/s: files written
        // before these units keep their meaning)
        {"", 1, false},           {"k", 1000, false},          {"m", 1000000, false},
        {"g", 1000000000, false}, {"t", 1000000000000, false}, {"ki", 1ULL << 10, true},
        {"mi", 1ULL << 20, true}, {"gi", 1ULL << 30, true},    {"ti", 1ULL << 40, true},
    };
    for (const auto &p : prefixes) {
        // The whole rest has to equal a prefix, so "kk" or a misspelt unit matches nothing. A bare
        // "k" is accepted as 1000, while a bare "ki" is refused.
        if (u == p.prefix && (named || !p.needs_unit)) {
            *mult = p.mult * bytes;
            return true;
        }
    }
    return false;
}

}  // namespace

// Works in integers throughout, so no rounding can slip in. For "2.5mbit" whole is 2, frac 5 and
// scale 10; with a multiplier of 1000000 this gives 2000000 + 5000000 / 10 = 2500000. *bps is
// written on success alone.
bool parse_rate(const std::string &s, uint64_t *bps) {
    // The number: digits, and an optional fraction of at most 18 digits.
    size_t i = 0;
    uint64_t whole = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Tested before multiplying and with room for the largest digit, so neither the product
        // nor the sum can wrap.
        if (whole > (UINT64_MAX - 9) / 10) {
            return false;
        }
        whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    // At least one digit must come first, which refuses an empty text, a sign, a leading blank and
    // ".5mbit".
    if (i == 0) {
        return false;
    }
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
        ++i;
        size_t digits = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
            // With at most 18 digits both frac and scale, which reaches 10^18, fit in 64 bits.
            if (digits == 18) {
                return false;
            }
            frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
        }
        if (digits == 0) {
            return false;
        }
    }
    // Blanks between the number and its unit, as "10 mbit".
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
        ++i;
    }
    uint64_t mult = 1;
    // Everything left over is given to rate_unit, so text or even a blank behind the unit makes
    // the rate invalid.
    if (!rate_unit(s.substr(i), &mult)) {
        return false;
    }
    // whole * mult + frac * mult / scale, exactly: a rate finer than one
    // bit/s, or beyond 64 bits, is refused.
    uint64_t w = 0, f = 0, total = 0;
    // The remainder test is what refuses fractions of a bit: "1.5" without a unit gives 5 % 10,
    // which is not 0, while "0.001k" gives 1000 / 1000 and is accepted as 1.
    if (__builtin_mul_overflow(whole, mult, &w) || __builtin_mul_overflow(frac, mult, &f) || f % scale != 0 ||
        __builtin_add_overflow(w, f / scale, &total)) {
        return false;
    }
    *bps = total;
    return true;
}

// Picks the largest unit that divides the rate without remainder, so no digit is lost: 1000000
// gives "1M", 1500000 gives "1500k" and 1500 stays "1500". Zero is divisible by every unit and is
// excluded, to be shown as plain "0". parse_rate reads these texts back to the same value.
std::string format_rate(uint64_t bps) {
    if (bps != 0 && bps % 1000000000 == 0) {
        return std::to_string(bps / 1000000000) + "G";
    }
    if (bps != 0 && bps % 1000000 == 0) {
        return std::to_string(bps / 1000000) + "M";
    }
    if (bps != 0 && bps % 1000 == 0) {
        return std::to_string(bps / 1000) + "k";
    }
    return std::to_string(bps);
}

std::string cbq_command_name(int cmd) {
    static const struct {
        int cmd;
        const char *name;
    } names[] = {
        {CBQ_ENTER_CONFIG, "CBQ_ENTER_CONFIG"},
        {CBQ_LEAVE_CONFIG, "CBQ_LEAVE_CONFIG"},
        {CBQ_CLEAR_HIERARCHY, "CBQ_CLEAR_HIERARCHY"},
        {CBQ_SET_IF_STATUS, "CBQ_SET_IF_STATUS"},
        {CBQ_SET_IF_INFO, "CBQ_SET_IF_INFO"},
        {CBQ_FL_CONFIG_ENTER, "CBQ_FL_CONFIG_ENTER"},
        {CBQ_FL_CONFIG_LEAVE, "CBQ_FL_CONFIG_LEAVE"},
        {CBQ_ADD_FILTER, "CBQ_ADD_FILTER"},
        {CBQ_RESET_FILTER, "CBQ_RESET_FILTER"},
        {CBQ_DEL_FILTER, "CBQ_DEL_FILTER"},
        {CBQ_ADD_CLASS, "CBQ_ADD_CLASS"},
        {CBQ_MOD_CLASS, "CBQ_MOD_CLASS"},
        {CBQ_DEL_CLASS, "CBQ_DEL_CLASS"},
        {CBQ_ADD_CL_FILTER, "CBQ_ADD_CL_FILTER"},
        {CBQ_DEL_CL_FILTER, "CBQ_DEL_CL_FILTER"},
        {CBQ_SET_EVENT_MASK, "CBQ_SET_EVENT_MASK"},
        {CBQ_ENABLE_SIGNAL, "CBQ_ENABLE_SIGNAL"},
        {CBQ_DISABLE_SIGNAL, "CBQ_DISABLE_SIGNAL"},
        {CBQ_GET_NUM_IFACES, "CBQ_GET_NUM_IFACES"},
        {CBQ_LIST_IFACES, "CBQ_LIST_IFACES"},
        {CBQ_GET_IFACE, "CBQ_GET_IFACE"},
        {CBQ_GET_NUM_FL, "CBQ_GET_NUM_FL"},
        {CBQ_LIST_FL, "CBQ_LIST_FL"},
        {CBQ_GET_FILTER, "CBQ_GET_FILTER"},
        {CBQ_GET_NUM_CLASSES, "CBQ_GET_NUM_CLASSES"},
        {CBQ_LIST_CL_NAMES, "CBQ_LIST_CL_NAMES"},
        {CBQ_GET_CLASS, "CBQ_GET_CLASS"},
        {CBQ_GET_NUM_CL_FL, "CBQ_GET_NUM_CL_FL"},
        {CBQ_GET_CL_FL, "CBQ_GET_CL_FL"},
        {CBQ_GET_CL_STATS, "CBQ_GET_CL_STATS"},
        {CBQ_GET_CL_QUEUE, "CBQ_GET_CL_QUEUE"},
        {CBQ_SET_CL_QDISC, "CBQ_SET_CL_QDISC"},
        {CBQ_GET_CL_QDISC, "CBQ_GET_CL_QDISC"},
        {CBQ_GET_CL_QSTATS, "CBQ_GET_CL_QSTATS"},
        {CBQ_GET_IF_COUNTERS, "CBQ_GET_IF_COUNTERS"},
        {CBQ_SET_SHARING, "CBQ_SET_SHARING"},
        {CBQ_GET_SHARING, "CBQ_GET_SHARING"},
        {CBQ_RESET_CL_STATS, "CBQ_RESET_CL_STATS"},
        {CBQ_GET_NUM_CL_FLOWS, "CBQ_GET_NUM_CL_FLOWS"},
        {CBQ_GET_CL_FLOW_STATS, "CBQ_GET_CL_FLOW_STATS"},
        {CBQ_GET_EVENT_MASK, "CBQ_GET_EVENT_MASK"},
        {CBQ_SET_BUF_SIZE, "CBQ_SET_BUF_SIZE"},
    };
    for (const auto &n : names) {
        if (n.cmd == cmd) {
            return n.name;
        }
    }
    // A number that is not in the table is still shown, in hex, so messages about it remain
    // usable: 0x1f gives "command 0x1f".
    char buf[32];
    std::snprintf(buf, sizeof buf, "command 0x%x", cmd);
    return buf;
}

std::string addr_text(uint32_t net) {
    char buf[INET_ADDRSTRLEN];
    in_addr ia{net};
    inet_ntop(AF_INET, &ia, buf, sizeof buf);
    return buf;
}

// A protocol without a name here is shown by its decimal number, so 47 gives "47" and 0 gives "0".
std::string proto_name(uint8_t proto) {
    switch (proto) {
        case 6:
            return "tcp";
        case 17:
            return "udp";
        case 1:
            return "icmp";
        default:
            return std::to_string(proto);
    }
}

std::string name_text(const cbq_name &n) {
    // Stops at the first zero byte, after 21 bytes or at the end of the array, whichever comes
    // first. The record's len is not consulted, so a length larger than the text cannot lead past
    // the array.
    return std::string(n.name, strnlen(n.name, std::min<size_t>(sizeof n.name, 21)));
}

}  // namespace kr
