// libkorvo_client: the client side of the control device "korvo" as
// korvo-host serves it (protocol.h): connect, string ioctls, events, and
// builders for the request records of the commands (korvo_wire.h).
//
// A Client is used by one thread at a time.  Frames that arrive while an
// ioctl waits for its acknowledgement are kept, in order, for
// read_message()/read_event().
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvo_wire.h"
#include "protocol.h"

namespace kr {

// The host's run directory: $KORVO_RUNDIR if set, else /tmp/korvo-<uid>.
std::string default_rundir();
// The control device's socket in a run directory.
std::string control_socket_path(const std::string &rundir);

// The acknowledgement of one ioctl.
struct CtlReply {
    bool ack = false;           // M_IOCACK; false: M_IOCNAK, or the connection failed
    int error = 0;              // the module's code (ACK) or an errno (NAK)
    int rval = 0;               // ioc_rval
    std::vector<uint8_t> data;  // the reply's count bytes
    bool ok() const noexcept { return ack && error == 0; }
};

// A message that came up the control stream.
struct CtlMessage {
    uint32_t db_type = 0;
    std::vector<uint8_t> data;
};

// An event message, decoded: its first block of CBQ_EVENT_SIZE bytes
// (cbq_event_hdr first) and the bytes of the blocks behind it, which the
// host delivers joined in the same frame (the URL texts of a
// flow-statistics event).
struct CtlEvent {
    uint32_t code = 0;
    uint32_t lost = 0;
    std::string name;           // up to its NUL
    std::vector<uint8_t> raw;   // the first block, CBQ_EVENT_SIZE bytes
    std::vector<uint8_t> more;  // the further blocks' bytes
};
// Decodes an event message; nothing when it is not one (not M_DATA, or
// shorter than an event block).
std::optional<CtlEvent> decode_event(const CtlMessage &m);

// What a kernel counter (counting modulo 2^31 - 1, so that it never passes
// 0x7fffffff) grew by between two readings, across one wrap.  A reading
// below the previous one is a wrap only when the growth it implies is one
// a counter can make between polls (at most 2^30: more than eight Gbit/s of
// bytes for a second); otherwise the statistics were reset (the class's,
// or a descendant's taken out of its ancestors) and the counter starts
// again from this reading: it adds nothing, rather than 2^31.
constexpr uint64_t ctr31_delta(uint32_t prev, uint32_t cur) noexcept {
    if (cur >= prev) {
        return cur - prev;
    }
    const uint64_t wrapped = static_cast<uint64_t>(cur) + 0x7fffffffULL - prev;
    return wrapped <= (1ULL << 30) ? wrapped : 0;
}

// The answer of the host's configuration daemon.
struct DaemonAnswer {
    int status = 0;   // KRF_DST_*
    std::string out;  // for standard output
    std::string err;  // for standard error
};

class Client {
public:
    Client() = default;
    ~Client();
    Client(Client &&o) noexcept;
    Client &operator=(Client &&o) noexcept;
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Connects to the socket; *err receives a message on failure.
    static std::optional<Client> connect(const std::string &socket_path, std::string *err);
    // Takes over a connected stream socket (one end of a socketpair whose
    // other end serves the control device in-process); closes it when done.
    static Client adopt(int fd) noexcept { return Client(fd); }

    bool connected() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    // Closes the connection (the host closes the control stream).
    void close() noexcept;
    // Why the connection failed, if it did.
    const std::string &last_error() const noexcept { return error_; }

    // Sends a string ioctl and waits up to timeout_ms for its
    // acknowledgement.  A failed connection gives {ack false, error EIO or
    // ETIMEDOUT}; data above KRF_MAX_DATA is not sent ({ack false, E2BIG}).
    CtlReply ioctl(int cmd, std::span<const uint8_t> data, bool with_data = true, int timeout_ms = 30000);

    // A request to the host's configuration daemon (protocol.h, KRF_DOP_*)
    // and its answer; nothing when the connection failed or the answer did
    // not come within timeout_ms.
    std::optional<DaemonAnswer> daemon(uint32_t op, uint32_t flags, const std::string &text,
                                       int timeout_ms = 120000);

    // The next message that came up (kept or from the socket), waiting up
    // to timeout_ms (0: do not wait; negative: forever).
    std::optional<CtlMessage> read_message(int timeout_ms);
    // The next event (other messages are skipped).
    std::optional<CtlEvent> read_event(int timeout_ms);
    // Messages received and kept, not yet read.
    size_t pending_messages() const noexcept { return kept_.size(); }

    // Low level, for tests of the framing: writes raw bytes to the socket.
    bool send_raw(std::span<const uint8_t> bytes);

private:
    explicit Client(int fd) noexcept : fd_(fd) {}
    // Reads one frame, waiting up to timeout_ms; false on timeout or failure.
    bool read_frame(int timeout_ms, krf_header *h, std::vector<uint8_t> *payload);
    bool read_full(void *buf, size_t n, int timeout_ms);
    void fail(const std::string &why) noexcept;

    int fd_ = -1;
    uint32_t next_tag_ = 1;
    std::deque<CtlMessage> kept_;
    std::string error_;
};

// ---------------------------------------------------------- error texts

// Readable text of one of the module's result codes ("class not found").
const char *cbq_error_text(int code) noexcept;
// The error block of a failed reply (all zero when the reply is shorter).
cbq_errblk errblk_of(const CtlReply &r) noexcept;
// "interface simeth0 (ifhandle 0x3), filter web (flhandle 0x2), class
// bulk (clhandle 0x5)": the slots the error block fills ("ifhandle 0x3"
// for a slot with a handle and no name), or "".
std::string describe_errblk(const cbq_errblk &e);
// "<what>: <error text> (code 0x..)[: <error block>]" for a failed reply.
std::string describe_failure(const std::string &what, const CtlReply &r);

// ------------------------------------------------------------- records

// A counted name; names above 20 characters keep their length so that the
// kernel can refuse them (the text is cut to the buffer).
cbq_name make_name(const std::string &s) noexcept;

// The bytes of one wire record, followed by extra zero bytes (room for a
// reply's entries).
template <typename T>
std::vector<uint8_t> record_of(const T &v, size_t extra = 0) {
    std::vector<uint8_t> out(sizeof v + extra, 0);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

std::vector<uint8_t> ifh_record(uint32_t ifhandle);  // enter/leave config, clear hierarchy
std::vector<uint8_t> if_status_record(uint32_t ifhandle, int32_t status);
std::vector<uint8_t> u32_record(uint32_t value);   // event mask, buffer size
std::vector<uint8_t> signo_record(int32_t signo);  // enable signal
std::vector<uint8_t> fl_config_record();           // CBQ_FL_CONFIG_ENTER / _LEAVE

struct IfInfo {
    uint32_t ifhandle = 0;
    int32_t iface_mode = 1;
    int32_t iptrans_mode = 0;
    uint32_t router_addr[CBQ_NROUTER_ADDR] = {};  // network byte order
    uint8_t router_mac[6] = {};
    std::string peer_dev;
    uint32_t mcast_mode = 0;
    int32_t nonip_mode = 0;
    uint8_t our_mac[6] = {};
    uint32_t local_addr = 0;     // network byte order
    uint32_t local_netmask = 0;  // network byte order
};
std::vector<uint8_t> if_info_record(const IfInfo &i);

// Reserved class handles.
inline constexpr uint32_t kClNone = 0xffff;
inline constexpr uint32_t kClRoot = 0xfffe;
inline constexpr uint32_t kClDefault = 0xfffd;
inline constexpr uint32_t kClLastAdded = 0xfffc;

struct ClassSpec {
    uint32_t ifhandle = 0;
    std::string name;
    uint32_t bits_per_sec = 0;
    uint32_t bits_per_sec_max = 0;
    uint8_t tos_out_mask = 0;
    uint8_t tos_out_mark = 0;
    int32_t priority = 0;
    bool send_fl_event = false;
    uint32_t parhandle = kClNone;
    uint32_t prevhandle = kClNone;
    int32_t schedtype = 0;  // root only: 0 WRR, 1 PRR
    bool isdefault = false;
};
std::vector<uint8_t> add_class_record(const ClassSpec &c);
// clhandle of an add-class reply record at offset off.
uint32_t add_class_reply_handle(std::span<const uint8_t> reply, size_t off = 0) noexcept;

// Filter items.  Addresses in network byte order, ports in host order
// (converted by the builder).
struct UrlToken {
    std::string text;   // empty: not set
    int32_t match = 0;  // match type 0..5
};
struct FilterItem {
    uint16_t type = CBQ_FL_ITEM_ADDR;
    bool remote = false;  // address and subnet items
    uint32_t addr = 0;    // network byte order
    uint32_t mask = 0;    // subnet: network byte order
    uint16_t lport = 0;   // port item, host order
    uint16_t rport = 0;   // host order
    uint8_t proto = 0;
    uint8_t tos_mask = 0;  // TOS item
    uint8_t tos_match = 0;
    UrlToken url[CBQ_FL_URL_NDESC];  // URL item: proto, user, host, port, path start, path end
};
// CBQ_ADD_FILTER: flhandle 0 creates a filter named name.
std::vector<uint8_t> add_filter_record(const std::string &name, uint32_t flhandle,
                                       std::span<const FilterItem> items);
uint32_t add_filter_reply_handle(std::span<const uint8_t> reply) noexcept;
// CBQ_RESET_FILTER / CBQ_DEL_FILTER.
std::vector<uint8_t> fl_handles_record(std::span<const uint32_t> flhandles);

// Filter queries.  CBQ_GET_NUM_FL: num_fl_record() asks, num_fl_reply reads
// the answer (nothing when the reply is too short).
std::vector<uint8_t> num_fl_record();
std::optional<uint32_t> num_fl_reply(std::span<const uint8_t> reply) noexcept;

// One filter of a CBQ_LIST_FL reply.
struct FilterListEntry {
    std::string name;
    uint32_t flhandle = 0;
    int64_t time = 0;    // ns: created, or last matched a packet
    uint16_t flags = 0;  // CBQ_FLF_*: CBQ_FLF_DYNAMIC for the kernel's own FTP/TFTP data filters
    bool dynamic() const noexcept { return (flags & CBQ_FLF_DYNAMIC) != 0; }
};
// CBQ_LIST_FL from filter start (0: the newest) with room for room entries.
std::vector<uint8_t> list_fl_record(uint32_t start, size_t room);
// Appends the entries of a CBQ_LIST_FL reply (newest first) to *out and sets
// *next to the handle the next page starts at (0: the list is complete);
// false when the reply is shorter than it says.
bool parse_list_fl_reply(std::span<const uint8_t> reply, std::vector<FilterListEntry> *out, uint32_t *next);

// One item of a CBQ_GET_FILTER reply.  The query describes address, subnet,
// port and TOS items; an entry that carries only its ithandle (known false)
// is a URL item, whose tokens the query does not return, or an item whose
// fields are all zero and which therefore matches every packet (ports and
// protocol 0, TOS mask 0, subnet 0/0).
struct FilterItemEntry {
    uint32_t ithandle = 0;
    bool known = false;
    FilterItem item;  // when known; ports in host order as for add_filter_record
};
// CBQ_GET_FILTER: the items of flhandle from item start (0: the newest) with
// room for room entries.
std::vector<uint8_t> get_filter_record(uint32_t flhandle, uint32_t start, size_t room);
// The item an entry describes.
FilterItemEntry decode_fl_item(const cbq_fl_item_entry &e) noexcept;
// Appends the items of a CBQ_GET_FILTER reply (newest first) to *out and
// sets *next to the ithandle the next page starts at (0: complete); false
// when the reply is shorter than it says.
bool parse_get_filter_reply(std::span<const uint8_t> reply, std::vector<FilterItemEntry> *out,
                            uint32_t *next);
// CBQ_ADD_CL_FILTER / CBQ_DEL_CL_FILTER; unbind_all_record for the
// all-filters form of CBQ_DEL_CL_FILTER.
std::vector<uint8_t> cl_filter_record(uint32_t ifhandle, uint32_t clhandle,
                                      std::span<const uint32_t> flhandles);
std::vector<uint8_t> unbind_all_record(uint32_t ifhandle, uint32_t clhandle);

// Match types of URL tokens, by name: any, exact-or-absent, exact, prefix,
// suffix, absent.  -1 for an unknown name.
int url_match_type(const std::string &name) noexcept;
const char *url_match_name(int type) noexcept;

// A rate as tc users write it -> bit/s: "10M", "1.5k", "64000", "2G",
// "10mbit", "4Mbit", "4m", "10 mbit", "1gbit/s", "512kibit" (k, m, g, t:
// powers of 1000, ki .. ti of 1024, any case, blanks before the unit), and
// bytes per second as tc reads "kbps", "mbps" ("1mbps" = 8,000,000 bit/s).
// A bare number is bit/s.  false when s is none of these, is finer than
// one bit/s ("1.5") or does not fit 64 bits.
bool parse_rate(const std::string &s, uint64_t *bps);
// 10000000 -> "10M", 1500 -> "1500" (exact values only use a suffix).
std::string format_rate(uint64_t bps);

// Names of the command codes ("CBQ_ADD_CLASS"), or "command 0x....".
std::string cbq_command_name(int cmd);

// "10.0.0.1" for an address in network byte order.
std::string addr_text(uint32_t net);
// "tcp", "udp", "icmp", else the protocol's number.
std::string proto_name(uint8_t proto);
// The text of a counted name the kernel wrote: up to its NUL, at most 20
// characters (the bytes after the NUL are not always written).
std::string name_text(const cbq_name &n);

// -------------------------------------------------- class flow statistics

// CBQ_GET_NUM_CL_FLOWS: the request and the count of its reply (nothing
// when the reply is too short).
std::vector<uint8_t> num_cl_flows_record(uint32_t ifhandle, uint32_t clhandle);
std::optional<uint32_t> num_cl_flows_reply(std::span<const uint8_t> reply) noexcept;

// One entry of a CBQ_GET_CL_FLOW_STATS reply: one item (a TOS byte, and a
// URL for a web request) of one flow of the class.
struct ClFlowEntry {
    std::string ifname;  // the direction, "simeth0_out" (cut to 20 characters)
    std::string clname;
    uint32_t laddr = 0;  // network byte order
    uint32_t raddr = 0;  // network byte order
    uint8_t proto = 0;
    uint16_t lport = 0;  // host order
    uint16_t rport = 0;  // host order
    uint8_t tos = 0;     // the TOS byte as sent
    uint32_t npackets = 0;
    uint32_t nbytes = 0;
    int64_t first_time = 0;  // ns, the host's monotonic clock: item created
    int64_t last_time = 0;   // ns: its last packet
    bool has_url = false;
    std::string url;             // the text the reply holds
    uint32_t url_len = 0;        // the URL's length as the kernel gives it
    bool url_truncated = false;  // the text was cut at the end of the reply
};

// One reply: its entries and where the next request starts.
struct ClFlowPage {
    std::vector<ClFlowEntry> entries;
    uint32_t flhandle = 0;  // flow to continue from
    uint32_t ithandle = 0;  // item to continue from (0: the flow's first)
    bool done() const noexcept { return flhandle == 0 && ithandle == 0; }
};

// Request data for one page of CBQ_GET_CL_FLOW_STATS.
inline constexpr size_t kClFlowStatsSize = 64 * 1024;  // bytes
std::vector<uint8_t> cl_flow_stats_record(uint32_t ifhandle, uint32_t clhandle, uint32_t flhandle,
                                          uint32_t ithandle, size_t size = kClFlowStatsSize);
// Decodes one reply.  Entries start at 24 and each next one at the first
// multiple of 8 at or after the end of the previous entry's fixed part or
// its URL text and NUL.  Nothing, with *err, when the reply is shorter
// than its count says or a URL text has no NUL inside the reply.
std::optional<ClFlowPage> parse_cl_flow_stats_reply(std::span<const uint8_t> reply, std::string *err);

// Reads every page of a class's flow statistics, repeating the request
// with the returned flow and item handles until both are 0.  False with
// *err on a failed or malformed reply, or a reply that does not advance.
bool read_cl_flows(Client &c, uint32_t ifhandle, uint32_t clhandle, std::vector<ClFlowEntry> *out,
                   std::string *err);

// ------------------------------------------------------------ event bodies

// One direction's half of a flow-event entry; unused when clname is empty.
struct FlowHalf {
    std::string clname;
    uint8_t tos = 0;
    uint32_t npackets = 0;
    uint32_t nbytes = 0;
    int64_t first_time = 0;  // ns, the host's monotonic clock
    int64_t last_time = 0;   // ns
    bool used() const noexcept { return !clname.empty(); }
};

// One entry of a new-flow (0x20) or flow-statistics (0x40) event.
struct FlowEventEntry {
    uint32_t laddr = 0;  // network byte order
    uint32_t raddr = 0;  // network byte order
    uint8_t proto = 0;
    uint16_t lport = 0;  // host order
    uint16_t rport = 0;  // host order
    FlowHalf in;
    FlowHalf out;
    bool has_url = false;
    std::string url;  // its URL text block
};

struct FlowEvent {
    std::string ifname;  // the bare interface name
    std::vector<FlowEventEntry> entries;
};
// Decodes a flow event with the URL text blocks behind it (one per entry
// with a URL length, in entry order: the text and a NUL).  Nothing, with
// *err, when the code is not 0x20 or 0x40, the count is above 20, or the
// text blocks do not match the entries.
std::optional<FlowEvent> decode_flow_event(const CtlEvent &e, std::string *err);

// Class-statistics event (0x80).
struct ClStatsEvent {
    std::string ifname;  // the direction, "simeth0_out"
    std::string clname;
    uint32_t npackets = 0;
    uint32_t nbytes = 0;
    uint32_t borrows = 0;
    uint32_t drops = 0;
    uint32_t bdrops = 0;
    int64_t created = 0;  // ns, the host's monotonic clock
};
std::optional<ClStatsEvent> decode_cl_stats_event(const CtlEvent &e);

// Dynamic-filter event (0x100).
struct DynFilterEvent {
    std::string flname;
    uint32_t flhandle = 0;
    uint32_t laddr = 0;  // network byte order
    uint32_t raddr = 0;  // network byte order
    uint8_t proto = 0;
    uint16_t lport = 0;  // host order; 0 any
    uint16_t rport = 0;  // host order; 0 any
};
std::optional<DynFilterEvent> decode_dyn_filter_event(const CtlEvent &e);

// Dynamic-binding event (0x200).
struct DynBindEvent {
    std::string ifname;  // the bare interface name
    uint32_t dir = 0;    // 1 inbound, 2 outbound
    std::string clname;
    std::string flname;
};
std::optional<DynBindEvent> decode_dyn_bind_event(const CtlEvent &e);

// Event mask from "0x60", "96" or names joined by commas: config (1, 2),
// daemon (4), attach (8), detach (0x10), newflow (0x20), flowstats (0x40),
// flows (both), stats (0x80), dynfilter (0x100), dynbind (0x200), dynamic
// (both), all.  False with *err for an unknown name, a mask of 0 or bits
// that are no event code.
bool parse_event_mask(const std::string &s, uint32_t *mask, std::string *err);
inline constexpr uint32_t kAllEvents = 0x3ff;
// "new-flow", "config-enter", ...; "event 0x400" for an unknown code.
std::string event_name(uint32_t code);

}  // namespace kr
