// Client frames in, acknowledgement and data frames out, and requests run
// in pieces (control_frame.h).
#include "control_frame.h"

#include <sys/stream.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "korvo_wire.h"

namespace korvo_host {

namespace {

// Copies the raw bytes of v, so T must be trivially copyable. memcpy is used because the end of
// out need not be aligned for T.
template <typename T>
void append(std::vector<uint8_t> &out, const T &v) {
    size_t at = out.size();
    out.resize(at + sizeof v);
    std::memcpy(out.data() + at, &v, sizeof v);
}

// Each fmt may use at most two conversions, both unsigned. When it uses one, the surplus b is
// ignored, and text past 127 characters is cut.
std::string format(const char *fmt, unsigned a, unsigned b = 0) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

}  // namespace

// -------------------------------------------------------------- reading

std::optional<std::string> header_fault(const krf_header &h) {
    // Magic and version come first: the other fields have no agreed meaning until these match.
    if (h.magic != KRF_MAGIC || h.version != KRF_VERSION) {
        return format("malformed frame (magic 0x%08x, version %u)", h.magic, h.version);
    }
    if (h.type != KRF_IOCTL && h.type != KRF_DAEMON) {
        return format("malformed frame (type %u where an ioctl was expected)", h.type);
    }
    // This bound also limits what commit() reserves for a frame, since frame_size() is computed
    // from the same length.
    if (h.length > KRF_MAX_PAYLOAD) {
        return format("malformed frame (length %u above the limit of %u)", h.length, KRF_MAX_PAYLOAD);
    }
    // The two minimum lengths are what let take() read the fixed part of the payload and subtract
    // its size without wrapping below zero.
    if (h.type == KRF_DAEMON && h.length < sizeof(krf_daemon)) {
        return format("malformed frame (daemon request payload of %u bytes)", h.length);
    }
    if (h.type == KRF_IOCTL && h.length < sizeof(krf_ioctl)) {
        return format("malformed frame (ioctl payload of %u bytes)", h.length);
    }
    return std::nullopt;
}

size_t FrameReader::frame_size() const noexcept {
    if (!have_header_) {
        return 0;
    }
    return sizeof(krf_header) + cbq_wire_get<krf_header>(buf_.data()).length;
}

// Until the header is in, only the header's missing bytes are asked for, because the payload
// length is still unknown. The subtractions cannot wrap as long as the caller commits no more than
// this.
size_t FrameReader::want() const noexcept {
    if (!have_header_) {
        return sizeof(krf_header) - buf_.size();
    }
    return frame_size() - buf_.size();
}

uint8_t *FrameReader::room(size_t n) {
    room_at_ = buf_.size();
    if (have_header_ && buf_.capacity() < frame_size()) {
        // One allocation for the whole frame once its payload comes (a
        // header alone costs nothing); its pages are only touched as the
        // bytes arrive.
        buf_.reserve(frame_size());
    }
    buf_.resize(room_at_ + n);
    return buf_.data() + room_at_;
}

bool FrameReader::commit(size_t got, std::string *why) {
    buf_.resize(room_at_ + got);
    if (!have_header_ && buf_.size() == sizeof(krf_header)) {
        if (auto f = header_fault(cbq_wire_get<krf_header>(buf_.data()))) {
            *why = *f;
            return false;
        }
        have_header_ = true;
    }
    return true;
}

// Call only with a sound header in and want() at 0; neither is checked again here.
bool FrameReader::take(Request *out, std::string *why) {
    auto h = cbq_wire_get<krf_header>(buf_.data());
    if (h.type == KRF_DAEMON) {
        auto d = cbq_wire_get<krf_daemon>(buf_.data() + sizeof h);
        out->tag = h.tag;
        out->daemon = true;
        out->dop = d.op;
        out->dflags = d.flags;
        out->text.assign(reinterpret_cast<const char *>(buf_.data()) + sizeof h + sizeof d,
                         h.length - sizeof d);
        clear();
        return true;
    }
    auto io = cbq_wire_get<krf_ioctl>(buf_.data() + sizeof h);
    const size_t len = h.length - sizeof io;
    const bool with_data = (io.flags & KRF_IOC_NODATA) == 0;
    bool ok = true;
    if ((io.flags & ~static_cast<uint32_t>(KRF_IOC_NODATA)) != 0) {
        *why = format("malformed frame (ioctl flags 0x%x)", io.flags);
        ok = false;
    } else if (!with_data && len != 0) {
        *why = format("malformed frame (ioctl without a data block carries %u bytes)",
                      static_cast<unsigned>(len));
        ok = false;
    } else {
        out->tag = h.tag;
        out->cmd = io.cmd;
        out->with_data = with_data;
        out->data_off = sizeof h + sizeof io;
        out->data_len = len;
        // An oversized request still counts as well formed. Its tag is kept, so the server can
        // answer it with a NAK and leave the connection open.
        out->refuse = len > KRF_MAX_DATA ? E2BIG : 0;
        // The bytes are moved, not copied. data_off is an offset, so it holds in the new owner,
        // and clear() then resets the moved-from vector.
        out->buf = std::move(buf_);
    }
    clear();
    return ok;
}

void FrameReader::clear() noexcept {
    // Swapping with a temporary frees the capacity, which vector::clear() would keep.
    std::vector<uint8_t>().swap(buf_);
    room_at_ = 0;
    have_header_ = false;
}

// -------------------------------------------------------------- pieces

size_t piece_record_size(int cmd) noexcept {
    // Commands without a permission rule, or that only need a daemon to
    // exist, and whose handler takes exactly one record of this size per
    // call.  They change nothing but the caller's own stream, so sending a
    // request of them in pieces is seen by nobody else.  Configuration
    // commands (the daemon's, all or nothing as one ioctl) and the list
    // queries (one call for the whole buffer) are not among them.
    switch (cmd) {
        case CBQ_SET_EVENT_MASK:
        case CBQ_SET_BUF_SIZE:
        case CBQ_GET_EVENT_MASK:
        case CBQ_GET_NUM_IFACES:
        case CBQ_GET_NUM_FL:
            return sizeof(cbq_u32_req);
        case CBQ_ENABLE_SIGNAL:
        case CBQ_DISABLE_SIGNAL:
            return sizeof(cbq_signo_req);
        case CBQ_GET_IFACE:
            return sizeof(cbq_get_iface_req);
        case CBQ_GET_NUM_CLASSES:
        case CBQ_GET_NUM_CL_FL:
            return sizeof(cbq_cl_count_req);
        case CBQ_GET_CLASS:
            return sizeof(cbq_get_class_req);
        case CBQ_GET_CL_STATS:
            return sizeof(cbq_cl_stats_req);
        default:
            return 0;
    }
}

RequestRun::RequestRun(Request r) : req_(std::move(r)) {
    const size_t rec = piece_record_size(req_.cmd);
    if (rec != 0 && req_.with_data) {
        rec_ = rec;
    }
}

// With 100-byte records most is 327 * 100 = 32700. A request of 65450 bytes goes as 32700 and then
// 32750: after the first piece only 50 bytes would lie beyond a second full one, less than a
// record, so they join it. A record size must not exceed kPieceBytes, or most would be 0 and
// pieces() would divide by it.
size_t RequestRun::piece_len() const noexcept {
    const size_t left = req_.data_len - sent_;
    if (rec_ == 0) {
        return left;
    }
    const size_t most = std::min(kPieceRecords, kPieceBytes / rec_) * rec_;
    if (left <= most || left - most < rec_) {
        // The last piece.  A cut-short record at the end goes with the last
        // whole ones, so that the kernel sees it as in the whole request.
        return left;
    }
    return most;
}

size_t RequestRun::pieces() const noexcept {
    if (rec_ == 0 || req_.data_len == 0) {
        return 1;
    }
    const size_t most = std::min(kPieceRecords, kPieceBytes / rec_) * rec_;
    size_t n = req_.data_len / most;
    // Follows the rule of piece_len(): a remainder shorter than a record adds no piece, unless it
    // is the whole request.
    return req_.data_len % most >= rec_ || n == 0 ? n + 1 : n;
}

// Does not advance; repeated calls give the same piece until answer() is called. The span points
// into the run's own buffer.
RequestRun::Piece RequestRun::next() const noexcept {
    return Piece{req_.cmd, std::span<const uint8_t>(req_.buf.data() + req_.data_off + sent_, piece_len()),
                 req_.with_data};
}

void RequestRun::answer(kr::IoctlReply r) {
    // Taken before sent_ moves, so it is the length of the piece next() gave.
    const size_t len = piece_len();
    // Overwritten by each piece, so a successful request reports the rval of its last piece, not a
    // sum.
    type_ = r.type;
    error_ = r.error;
    rval_ = r.rval;
    // The first failure ends the run: later pieces are not sent, and data() returns this reply
    // instead of what was gathered before.
    if (r.type != M_IOCACK || r.error != 0) {
        failed_ = true;
        fail_ = std::move(r.data);
        done_ = true;
        return;
    }
    // The piece's reply is its own records as the handlers left them (or
    // nothing): it goes where the request's reply would have had it.  It
    // never reaches bytes not yet sent, since reply_len_ <= sent_.
    const size_t n = std::min(r.data.size(), len);
    // Replies are packed one after another, so a piece with a short reply leaves no gap before the
    // next.
    if (n != 0) {
        std::memcpy(req_.buf.data() + req_.data_off + reply_len_, r.data.data(), n);
        reply_len_ += n;
    }
    sent_ += len;
    // An empty request is done here after its one answer, as 0 >= 0.
    done_ = sent_ >= req_.data_len;
}

std::span<const uint8_t> RequestRun::data() const noexcept {
    if (failed_) {
        return fail_;
    }
    return std::span<const uint8_t>(req_.buf.data() + req_.data_off, reply_len_);
}

// -------------------------------------------------------------- writing

std::vector<uint8_t> ack_frame_head(uint32_t tag, bool ack, int error, int rval, size_t *count) {
    // An oversized answer turns into a NAK before the count is cleared below, so the header never
    // announces data that will not follow.
    if (ack && *count > KRF_MAX_DATA) {
        ack = false;
        error = EOVERFLOW;
        rval = -1;
    }
    if (!ack) {
        *count = 0;
    }
    std::vector<uint8_t> out;
    out.reserve(sizeof(krf_header) + sizeof(krf_ack));
    // The length includes the data the caller writes separately. It must send exactly *count bytes
    // next, or the reader loses the frame boundary.
    append(out, krf_header{KRF_MAGIC, KRF_VERSION, static_cast<uint16_t>(ack ? KRF_ACK : KRF_NAK),
                           static_cast<uint32_t>(sizeof(krf_ack) + *count), tag});
    append(out, krf_ack{error, rval, static_cast<uint32_t>(*count), 0});
    return out;
}

std::vector<uint8_t> daemon_reply_frame(uint32_t tag, int status, const std::string &out,
                                        const std::string &err) {
    const size_t room = KRF_MAX_PAYLOAD - sizeof(krf_daemon_reply);
    // out is served first and err gets what is left, so an out that fills the room drops err
    // entirely. The reply carries n_out, which marks where err begins.
    const size_t n_out = std::min(out.size(), room);
    const size_t n_err = std::min(err.size(), room - n_out);
    krf_header h{KRF_MAGIC, KRF_VERSION, KRF_DAEMON_REPLY,
                 static_cast<uint32_t>(sizeof(krf_daemon_reply) + n_out + n_err), tag};
    krf_daemon_reply r{status, static_cast<uint32_t>(n_out)};
    std::vector<uint8_t> f(sizeof h + sizeof r);
    std::memcpy(f.data(), &h, sizeof h);
    std::memcpy(f.data() + sizeof h, &r, sizeof r);
    f.insert(f.end(), out.begin(), out.begin() + static_cast<long>(n_out));
    f.insert(f.end(), err.begin(), err.begin() + static_cast<long>(n_err));
    return f;
}

std::vector<uint8_t> nak_frame(uint32_t tag, int err) {
    size_t none = 0;
    return ack_frame_head(tag, false, err, -1, &none);
}

std::vector<uint8_t> data_frame(const kr::HeadMessage &m) {
    const size_t len = std::min<size_t>(m.data.size(), KRF_MAX_PAYLOAD - sizeof(krf_data));
    std::vector<uint8_t> out;
    out.reserve(sizeof(krf_header) + sizeof(krf_data) + len);
    // The tag is 0 because this frame answers no request.
    append(out,
           krf_header{KRF_MAGIC, KRF_VERSION, KRF_DATA, static_cast<uint32_t>(sizeof(krf_data) + len), 0});
    append(out, krf_data{static_cast<uint32_t>(m.type), 0});
    out.insert(out.end(), m.data.begin(), m.data.begin() + static_cast<long>(len));
    return out;
}

}  // namespace korvo_host
