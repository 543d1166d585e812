// The framing of the control device "korvo" on the host's Unix stream
// socket, shared by korvo-host and its clients.
//
// One connection is one clone open of the control device: one control
// stream, opened with the credentials the host reads from SO_PEERCRED, and
// closed when the connection closes (a configuration daemon that dies
// releases the configuration).
//
// Every frame is a 16-byte header followed by `length` payload bytes.
// Integers are in the host's byte order (both ends run on the same
// machine), records in the payload as korvo_wire.h lays them out.
//
//   client -> host   KRF_IOCTL   payload: krf_ioctl, then the request data
//   host -> client   KRF_ACK     payload: krf_ack, then `count` reply bytes
//   host -> client   KRF_NAK     payload: krf_ack (error holds the errno), no data
//   host -> client   KRF_DATA    payload: krf_data, then the message's bytes
//
// An ioctl frame carries the string-ioctl semantics: the request data goes
// down as the ioctl's one data block, and the acknowledgement brings back
// the first `count` bytes the driver left there.  The host handles one
// ioctl of a connection at a time and reads the next frame only after the
// acknowledgement of the previous one is on its way; `tag` comes back in
// the acknowledgement unchanged.
//
// Limits.  No frame's payload exceeds KRF_MAX_PAYLOAD.  Request data and
// reply data are both at most KRF_MAX_DATA bytes, so that a reply that
// gives a request's whole buffer back still fits its frame; the host
// answers a request with more data with a KRF_NAK of E2BIG without sending
// it down, and the client library refuses to send one.
//
// A long request of a command that any user may issue and whose records
// all have one size (the stream's own settings and the counted queries)
// goes down in pieces of whole records, one ioctl each, so that control
// work never holds up the packet path for long; the acknowledgement is the
// one the whole request would have had, except that its records no longer
// see one instant of the configuration.
//
// Messages that travel up the control stream (event messages) come as
// KRF_DATA frames, in the order they reached the stream head and
// interleaved with acknowledgements in that same order.  The host moves a
// message from the stream head to the socket only while the socket accepts
// it, so a client that stops reading leaves the messages at the stream
// head, whose read queue then fills up to the water marks that
// CBQ_SET_BUF_SIZE set; events that do not fit are counted as lost by the
// kernel and reported with the next event the client reads.
//
// A frame with a wrong magic or version, an unknown type, a payload above
// KRF_MAX_PAYLOAD, a payload too short for its type, or a connection that
// ends inside a frame, closes that connection (the host logs why).  So does
// a frame that does not arrive whole within the host's frame timeout, and
// a client that holds more of the host's buffers than its limits allow.
#pragma once

#include <cstddef>
#include <cstdint>

#define KRF_MAGIC 0x4b52564fU  // "KRVO" read as a big-endian word
#define KRF_VERSION 1

#define KRF_IOCTL 1
#define KRF_ACK 2
#define KRF_NAK 3
#define KRF_DATA 4

#define KRF_MAX_PAYLOAD (1U << 20)  // bytes after the header, either direction

// Name of the control device's socket in the host's run directory.
#define KRF_SOCKET_NAME "korvo"
// The host's file in the run directory that lists the interface handles of
// the directions it plumbed (lines "simeth0 out 3"), written once plumbing
// is done; for clients that cannot ask the kernel.
#define KRF_IFHANDLES_NAME "ifhandles"

struct krf_header {
    uint32_t magic;    // KRF_MAGIC
    uint16_t version;  // KRF_VERSION
    uint16_t type;     // KRF_IOCTL, KRF_ACK, KRF_NAK, KRF_DATA
    uint32_t length;   // payload bytes that follow, at most KRF_MAX_PAYLOAD
    uint32_t tag;      // ioctl: chosen by the client, echoed in its ACK/NAK; else 0
};
static_assert(sizeof(krf_header) == 16);
static_assert(offsetof(krf_header, type) == 6);
static_assert(offsetof(krf_header, length) == 8);
static_assert(offsetof(krf_header, tag) == 12);

#define KRF_IOC_NODATA 1  // flags: send the ioctl without a data block

struct krf_ioctl {
    int32_t cmd;     // ioctl command code (CBQ_*)
    uint32_t flags;  // KRF_IOC_NODATA
    // then the request data: the rest of the payload
};
static_assert(sizeof(krf_ioctl) == 8);

struct krf_ack {
    int32_t error;   // ioc_error: the module's code for an ACK, an errno for a NAK
    int32_t rval;    // ioc_rval
    uint32_t count;  // reply bytes that follow (ACK only)
    uint32_t pad;    // zero
};
static_assert(sizeof(krf_ack) == 16);

// The most data an ioctl carries either way: a reply of that many bytes
// behind its krf_ack fills KRF_MAX_PAYLOAD exactly.
#define KRF_MAX_DATA (KRF_MAX_PAYLOAD - 16U)
static_assert(KRF_MAX_DATA + sizeof(krf_ack) == KRF_MAX_PAYLOAD);
static_assert(KRF_MAX_DATA + sizeof(krf_ioctl) <= KRF_MAX_PAYLOAD);

struct krf_data {
    uint32_t db_type;  // type of the message's first block (M_DATA for events)
    uint32_t pad;      // zero
    // then the bytes of all blocks of the message
};
static_assert(sizeof(krf_data) == 8);

// Requests to the host's configuration daemon (korvo-host --policy), beside
// the device frames on the same socket.  The frame's tag comes back in the
// reply.  A host without a daemon answers status KRF_DST_NO_DAEMON.  Ops that
// change the configuration need a privileged peer (uid 0 or the host's).
//
//   client -> host   KRF_DAEMON        payload: krf_daemon, then the op's text
//   host -> client   KRF_DAEMON_REPLY  payload: krf_daemon_reply, then out_len
//                                      bytes of output, then the error text
#define KRF_DAEMON 5
#define KRF_DAEMON_REPLY 6

#define KRF_DOP_HELLO 1   // is there a daemon?  out: its policy file
#define KRF_DOP_LOAD 2    // text: a policy; applied as the difference to what is held
#define KRF_DOP_APPLY 3   // the same (KRF_DFL_DRY_RUN: only the plan, one line a command)
#define KRF_DOP_STATUS 4  // text: "IFACE in|out off|stats|tos|shape"
#define KRF_DOP_RESET 5   // clear every direction and filter
#define KRF_DOP_SHOW 6    // out: the held policy as YAML, checked against the kernel
#define KRF_DOP_STATS 7   // text: "" or "IFACE in|out"; out: the statistics view

// text: "", "IFACE in|out" or "IFACE in|out CLASS": zeroes the counters of
// every direction's classes, of one direction's, or of a class's subtree.
#define KRF_DOP_RESET_COUNTERS 8

#define KRF_DFL_DRY_RUN 1
#define KRF_DFL_JSON 2
// load and apply: the text begins with a line "# " and the policy file's
// name (at most KRF_MAX_NAME_LINE bytes with its newline), for the host's
// log; a YAML comment, so a host that does not know the flag reads the
// same policy.
#define KRF_DFL_NAMED 4
#define KRF_MAX_NAME_LINE 256

#define KRF_DST_OK 0
#define KRF_DST_FAILED 1
#define KRF_DST_NO_DAEMON 2
#define KRF_DST_NOT_PRIV 3

struct krf_daemon {
    uint32_t op;     // KRF_DOP_*
    uint32_t flags;  // KRF_DFL_*
    // then the op's text: the rest of the payload
};
static_assert(sizeof(krf_daemon) == 8);

struct krf_daemon_reply {
    int32_t status;    // KRF_DST_*
    uint32_t out_len;  // bytes of output that follow; the error text after them
    // then the output, then the error text: the rest of the payload
};
static_assert(sizeof(krf_daemon_reply) == 8);
