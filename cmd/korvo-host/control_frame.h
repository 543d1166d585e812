// The frames of the control socket as the host reads and writes them, and
// the running of one request as one or more ioctls.  Nothing here touches
// a socket: the server feeds bytes in and takes bytes out, and the fuzzer
// and the tests drive the same code without one.
#pragma once

#include <platform/stream_head.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol.h"

namespace korvo_host {

// A request taken from a whole ioctl frame.  The frame's bytes stay in buf;
// the request data is buf[data_off, data_off + data_len).
struct Request {
    uint32_t tag = 0;
    int32_t cmd = 0;
    bool with_data = true;
    std::vector<uint8_t> buf;
    size_t data_off = 0;
    size_t data_len = 0;
    // Not to be sent down: answered at once with a KRF_NAK of this errno
    // (E2BIG: data above KRF_MAX_DATA).  0: to be sent.
    int refuse = 0;
    // A request to the configuration daemon (KRF_DAEMON) instead of an
    // ioctl: its op, flags and text.
    bool daemon = false;
    uint32_t dop = 0;
    uint32_t dflags = 0;
    std::string text;
};

// Assembles client frames from a byte stream, one at a time.  The caller
// asks want(), receives at most that many bytes into room(), and commits
// them; once want() is 0 a whole frame waits for take().
class FrameReader {
public:
    // Bytes still missing from the current frame (first its header, then
    // its payload); 0 when a whole frame is in.
    size_t want() const noexcept;
    // Whether the header is in (and was found sound).
    bool have_header() const noexcept { return have_header_; }
    // The whole frame's size once the header is in, else 0.
    size_t frame_size() const noexcept;
    // Bytes of the current frame received so far.
    size_t received() const noexcept { return buf_.size(); }
    // Space for n more bytes (n at most want()), to be committed.
    uint8_t *room(size_t n);
    // Takes got of the bytes written to room().  false when the header
    // they complete is unsound; *why then says how (for the log).
    bool commit(size_t got, std::string *why);
    // The whole frame as a request; false with *why when its payload is
    // unsound.  The reader is empty afterwards either way.
    bool take(Request *out, std::string *why);
    // Drops whatever is held and releases its memory.
    void clear() noexcept;

private:
    std::vector<uint8_t> buf_;
    size_t room_at_ = 0;  // buf_ size before room()
    bool have_header_ = false;
};

// Checks a client frame's header; nothing when sound, else why not.
std::optional<std::string> header_fault(const krf_header &h);

// How many bytes each record of cmd has when the host may send a long
// request of it down in pieces (commands any user may issue whose records
// all have one size), else 0: such a request goes down whole.
size_t piece_record_size(int cmd) noexcept;

// The most records, and the most bytes, one piece carries: a piece of the
// costliest of these commands (CBQ_SET_BUF_SIZE, a message up the stream
// per record) holds korvo's outer perimeter for well under a millisecond.
inline constexpr size_t kPieceRecords = 500;
inline constexpr size_t kPieceBytes = 32768;

// One request on its way through the kernel, one ioctl per piece.  The
// acknowledgements of the pieces are gathered into the answer the whole
// request would have had: reply data written back in place (for reply
// commands, the buffer as the handlers left it), or the first failure.
class RequestRun {
public:
    explicit RequestRun(Request r);

    struct Piece {
        int cmd;
        std::span<const uint8_t> data;
        bool with_data;
    };
    // The piece to send next (only while !done()).
    Piece next() const noexcept;
    // Pieces the request is sent in.
    size_t pieces() const noexcept;
    // Takes the acknowledgement of the piece next() gave.
    void answer(kr::IoctlReply r);
    bool done() const noexcept { return done_; }

    uint32_t tag() const noexcept { return req_.tag; }
    int cmd() const noexcept { return req_.cmd; }
    // The answer (once done()): type, error and rval, and its data.
    int type() const noexcept { return type_; }
    int error() const noexcept { return error_; }
    int rval() const noexcept { return rval_; }
    std::span<const uint8_t> data() const noexcept;
    // Bytes the run holds (the frame, and a failure's reply).
    size_t held() const noexcept { return req_.buf.capacity() + fail_.capacity(); }

private:
    size_t piece_len() const noexcept;

    Request req_;
    size_t rec_ = 0;             // record size when sent in pieces, else 0
    size_t sent_ = 0;            // request bytes whose pieces are answered
    size_t reply_len_ = 0;       // reply bytes gathered in place
    std::vector<uint8_t> fail_;  // the data of a failing piece's answer
    bool failed_ = false;
    bool done_ = false;
    int type_ = 0;
    int error_ = 0;
    int rval_ = 0;
};

// The header bytes (krf_header and krf_ack) of an acknowledgement frame
// carrying count data bytes after them.  A KRF_ACK whose data would not
// fit KRF_MAX_DATA becomes a KRF_NAK of EOVERFLOW with no data (*count is
// set to 0 then); the host never sends a frame above its own limit.
std::vector<uint8_t> ack_frame_head(uint32_t tag, bool ack, int error, int rval, size_t *count);
// The NAK frame that refuses a request without sending it down.
std::vector<uint8_t> nak_frame(uint32_t tag, int err);
// The answer frame of a daemon request (KRF_DAEMON_REPLY); the texts are
// cut to what fits a frame.
std::vector<uint8_t> daemon_reply_frame(uint32_t tag, int status, const std::string &out,
                                        const std::string &err);
// The whole frame of a message that came up the stream (KRF_DATA), cut to
// what fits a frame.
std::vector<uint8_t> data_frame(const kr::HeadMessage &m);

}  // namespace korvo_host
