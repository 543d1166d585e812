// Wire layouts of the control device, shared by the kernel object and its
// clients: command codes, error codes, the counted name, the error block
// and the request and reply records.  Integers are in host byte order,
// IPv4 addresses and ports in network byte order.  Records carry no
// pointers, so 32- and 64-bit callers share them.  Request data is not
// guaranteed to be aligned: read records with memcpy (cbq_wire_get /
// cbq_wire_put), never through a cast pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// ------------------------------------------------------------- commands

#define CBQ_IOC(n) (0x5100 + (n))

#define CBQ_ENTER_CONFIG 0x5101
#define CBQ_LEAVE_CONFIG 0x5102
#define CBQ_CLEAR_HIERARCHY 0x5103
#define CBQ_SET_IF_STATUS 0x5104
#define CBQ_SET_IF_INFO 0x5105
#define CBQ_FL_CONFIG_ENTER 0x5106
#define CBQ_FL_CONFIG_LEAVE 0x5107
#define CBQ_ADD_FILTER 0x5108
#define CBQ_RESET_FILTER 0x5109
#define CBQ_DEL_FILTER 0x510a
#define CBQ_ADD_CLASS 0x510b
#define CBQ_MOD_CLASS 0x510c
#define CBQ_DEL_CLASS 0x510d
#define CBQ_ADD_CL_FILTER 0x510e
#define CBQ_DEL_CL_FILTER 0x510f
#define CBQ_SET_EVENT_MASK 0x5110
#define CBQ_ENABLE_SIGNAL 0x5111
#define CBQ_DISABLE_SIGNAL 0x5112
#define CBQ_GET_NUM_IFACES 0x5113
#define CBQ_LIST_IFACES 0x5114
#define CBQ_GET_IFACE 0x5115
#define CBQ_GET_NUM_FL 0x5116
#define CBQ_LIST_FL 0x5117
#define CBQ_GET_FILTER 0x5118
#define CBQ_GET_NUM_CLASSES 0x5119
#define CBQ_LIST_CL_NAMES 0x511a
#define CBQ_GET_CLASS 0x511b
#define CBQ_GET_NUM_CL_FL 0x511c
#define CBQ_GET_CL_FL 0x511d
#define CBQ_GET_CL_STATS 0x511e
#define CBQ_RESET_CL_STATS 0x511f
#define CBQ_GET_NUM_CL_FLOWS 0x5120
#define CBQ_GET_CL_FLOW_STATS 0x5121
#define CBQ_GET_EVENT_MASK 0x5122
#define CBQ_ATTACH_LAN 0x5123
#define CBQ_ATTACH_IF 0x5124
#define CBQ_SET_BUF_SIZE 0x5125
#define CBQ_ATTACH 0x5126
// Beyond the daemon's original set: what an operator's view needs besides
// the counters.  Codes from 0x5140 on, clear of the attachment commands.
#define CBQ_GET_CL_QUEUE 0x5140
#define CBQ_GET_IF_COUNTERS 0x5141
// A class's queue discipline and queue limit (cbq_cl_qdisc_req), and what
// its queue has done (cbq_cl_qstats_req).
#define CBQ_SET_CL_QDISC 0x5142
#define CBQ_GET_CL_QDISC 0x5143
#define CBQ_GET_CL_QSTATS 0x5144

// How a direction shares spare bandwidth: set, and read back.
#define CBQ_SET_SHARING 0x5150
#define CBQ_GET_SHARING 0x5151

// ---------------------------------------------------------- error codes

#define CBQ_E_NO_DAEMON 1
#define CBQ_E_IFNAME 2
#define CBQ_E_NO_ROOT 3
#define CBQ_E_NO_CLASS 5
#define CBQ_E_PARENT 6
#define CBQ_E_PREV 7
#define CBQ_E_NAMELEN 9
#define CBQ_E_ROOT_EXISTS 10
#define CBQ_E_DEFAULT_EXISTS 11
#define CBQ_E_NAME_IN_USE 12
#define CBQ_E_HAS_CHILDREN 14
#define CBQ_E_PRIO 15
#define CBQ_E_NOT_OWNER 0x10
#define CBQ_E_CLNAME 17
#define CBQ_E_NOT_PRIV 0x12
#define CBQ_E_SIGNO 0x15
#define CBQ_E_INVAL 0x16
#define CBQ_E_NOMEM 0x17
#define CBQ_E_CONFIGURING 0x18
#define CBQ_E_IFSTATE 0x19
#define CBQ_E_NO_FILTER 27
#define CBQ_E_NO_FLOW 28
#define CBQ_E_FILTER_BOUND 29

// Only the dispatcher's two negative acknowledgements (M_IOCNAK) carry the
// platform's numbers instead of the codes above.
#define CBQ_NAK_NO_DATA 71  // the request has no data block
#define CBQ_NAK_NO_MEM 12   // no memory for the error block

// Size of the error block that replaces the data of a failed request.
#define CBQ_ERRBLK_SIZE 96

// ------------------------------------------------------- common records

// Counted name: at most 20 characters and a NUL in 24 bytes, then the
// length.
struct cbq_name {
    char name[24];
    uint16_t len;
};
static_assert(sizeof(cbq_name) == 26);
static_assert(offsetof(cbq_name, len) == 24);

// One slot of the error block.
struct cbq_errslot {
    char name[24];
    uint16_t len;
    uint16_t pad;  // zero
    uint32_t handle;
};
static_assert(sizeof(cbq_errslot) == 32);

// The 96-byte error block of a failed command.
struct cbq_errblk {
    cbq_errslot ifc;  // interface name and ifhandle
    cbq_errslot fl;   // filter name and flhandle
    cbq_errslot cl;   // class name and clhandle
};
static_assert(sizeof(cbq_errblk) == 96);
static_assert(offsetof(cbq_errblk, ifc) + offsetof(cbq_errslot, handle) == 28);
static_assert(offsetof(cbq_errblk, fl) == 32);
static_assert(offsetof(cbq_errblk, fl) + offsetof(cbq_errslot, handle) == 60);
static_assert(offsetof(cbq_errblk, cl) == 64);
static_assert(offsetof(cbq_errblk, cl) + offsetof(cbq_errslot, len) == 88);
static_assert(offsetof(cbq_errblk, cl) + offsetof(cbq_errslot, handle) == 92);

// Unaligned access to a record in a byte buffer.
template <typename T>
inline T cbq_wire_get(const void *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
inline void cbq_wire_put(void *p, const T &v) {
    std::memcpy(p, &v, sizeof v);
}

// ------------------------------------------------------ command records
// Each later area adds its request and reply records below, with
// static_asserts on their sizes and offsets.

// CBQ_ADD_CLASS (0x510b): one 72-byte record per class; clhandle is written
// back.
struct cbq_add_class_req {
    uint32_t ifhandle;  // interface state
    cbq_name clname;    // class name, at most 20 characters, and its length
    uint16_t pad0;
    uint32_t bits_per_sec;      // allotted rate, bits/s
    uint32_t bits_per_sec_max;  // maximum rate, bits/s
    uint8_t tos_out_mask;       // TOS bits to rewrite
    uint8_t tos_out_mark;       // value under the mask
    uint16_t pad1;
    int32_t priority;       // 0..7
    int32_t send_fl_event;  // non-zero: report flows of this class
    uint32_t parhandle;     // parent; 0xffff: none (the root)
    uint32_t prevhandle;    // previous sibling; 0xffff: first child; 0xfffc: the class added last
    int32_t schedtype;      // root only: 0 WRR, other PRR
    int32_t isdefault;      // 1: the default class
    uint32_t clhandle;      // out: handle of the new class
};
static_assert(sizeof(cbq_add_class_req) == 72);
static_assert(offsetof(cbq_add_class_req, clname) == 4);
static_assert(offsetof(cbq_add_class_req, clname) + offsetof(cbq_name, len) == 28);
static_assert(offsetof(cbq_add_class_req, bits_per_sec) == 32);
static_assert(offsetof(cbq_add_class_req, bits_per_sec_max) == 36);
static_assert(offsetof(cbq_add_class_req, tos_out_mask) == 40);
static_assert(offsetof(cbq_add_class_req, tos_out_mark) == 41);
static_assert(offsetof(cbq_add_class_req, priority) == 44);
static_assert(offsetof(cbq_add_class_req, send_fl_event) == 48);
static_assert(offsetof(cbq_add_class_req, parhandle) == 52);
static_assert(offsetof(cbq_add_class_req, prevhandle) == 56);
static_assert(offsetof(cbq_add_class_req, schedtype) == 60);
static_assert(offsetof(cbq_add_class_req, isdefault) == 64);
static_assert(offsetof(cbq_add_class_req, clhandle) == 68);

// CBQ_ADD_FILTER (0x5108): one request per ioctl covering the whole data: a
// 36-byte header, then count item records back to back.  flhandle 0 creates
// a filter and receives its handle.
struct cbq_add_filter_req {
    cbq_name flname;  // name of a new filter, at most 20 characters, and its length
    uint16_t pad0;
    uint32_t flhandle;  // 0: new filter; else the filter the items go to; out: the handle
    uint32_t count;     // item records that follow
};
static_assert(sizeof(cbq_add_filter_req) == 36);
static_assert(offsetof(cbq_add_filter_req, flname) + offsetof(cbq_name, len) == 24);
static_assert(offsetof(cbq_add_filter_req, flhandle) == 28);
static_assert(offsetof(cbq_add_filter_req, count) == 32);

// Item types; every item record starts with its u16 type.
#define CBQ_FL_ITEM_ADDR 0    // cbq_fl_item_addr
#define CBQ_FL_ITEM_SUBNET 1  // cbq_fl_item_subnet
#define CBQ_FL_ITEM_PORT 2    // cbq_fl_item_port
#define CBQ_FL_ITEM_TOS 3     // cbq_fl_item_tos
#define CBQ_FL_ITEM_URL 4     // cbq_fl_item_url, then the token texts

struct cbq_fl_item_addr {
    uint16_t type;     // CBQ_FL_ITEM_ADDR
    uint16_t loc_rem;  // 0 local, otherwise remote
    uint32_t addr;     // network byte order; 0 = any
};
static_assert(sizeof(cbq_fl_item_addr) == 8);
static_assert(offsetof(cbq_fl_item_addr, loc_rem) == 2);
static_assert(offsetof(cbq_fl_item_addr, addr) == 4);

struct cbq_fl_item_subnet {
    uint16_t type;     // CBQ_FL_ITEM_SUBNET
    uint16_t loc_rem;  // 0 local, otherwise remote
    uint32_t mask;     // network byte order
    uint32_t addr;     // network byte order, stored as given (not masked)
};
static_assert(sizeof(cbq_fl_item_subnet) == 12);
static_assert(offsetof(cbq_fl_item_subnet, loc_rem) == 2);
static_assert(offsetof(cbq_fl_item_subnet, mask) == 4);
static_assert(offsetof(cbq_fl_item_subnet, addr) == 8);

struct cbq_fl_item_port {
    uint16_t type;   // CBQ_FL_ITEM_PORT
    uint16_t lport;  // network byte order; 0 = any
    uint16_t rport;  // network byte order; 0 = any
    uint8_t proto;   // IP protocol; 0 = any
    uint8_t pad;
};
static_assert(sizeof(cbq_fl_item_port) == 8);
static_assert(offsetof(cbq_fl_item_port, lport) == 2);
static_assert(offsetof(cbq_fl_item_port, rport) == 4);
static_assert(offsetof(cbq_fl_item_port, proto) == 6);

struct cbq_fl_item_tos {
    uint16_t type;         // CBQ_FL_ITEM_TOS
    uint8_t tos_in_mask;   // 0 = any
    uint8_t tos_in_match;  // compared under the mask
};
static_assert(sizeof(cbq_fl_item_tos) == 4);
static_assert(offsetof(cbq_fl_item_tos, tos_in_mask) == 2);
static_assert(offsetof(cbq_fl_item_tos, tos_in_match) == 3);

// One token of a URL item: where its text lies and how it is compared.
struct cbq_url_desc {
    uint32_t offset;  // bytes from the start of the URL item to the text
    uint32_t len;     // bytes of text; 0 = not set
    int32_t type;     // match type
};
static_assert(sizeof(cbq_url_desc) == 12);

#define CBQ_FL_URL_NDESC 6  // url_proto, url_user, url_host, url_port, url_path_start, url_path_end

// A URL item: the descriptors, then the texts back to back, each followed by
// a NUL.  The next item starts at the first multiple of 8 from the start of
// the request at or after 76 + the sum of (len + 1) over the set tokens.
struct cbq_fl_item_url {
    uint16_t type;  // CBQ_FL_ITEM_URL
    uint16_t pad;
    cbq_url_desc tok[CBQ_FL_URL_NDESC];
};
static_assert(sizeof(cbq_fl_item_url) == 76);
static_assert(offsetof(cbq_fl_item_url, tok) == 4);

// CBQ_RESET_FILTER (0x5109) and CBQ_DEL_FILTER (0x510a): a count, then count
// u32 flhandles.
struct cbq_fl_handles_req {
    uint32_t count;  // flhandles that follow
};
static_assert(sizeof(cbq_fl_handles_req) == 4);

// Filter queries.  CBQ_GET_NUM_FL (0x5116) answers in a cbq_u32_req.
// CBQ_LIST_FL (0x5117): one header filling the whole buffer with the
// filters that fit behind it, newest first.
struct cbq_list_fl_req {
    uint32_t count;  // out: entries written
    uint32_t start;  // in: flhandle to start at (0 = the newest); out: where to go on, 0 = done
};
static_assert(sizeof(cbq_list_fl_req) == 8);
static_assert(offsetof(cbq_list_fl_req, start) == 4);

// One filter of a CBQ_LIST_FL reply.
struct cbq_fl_entry {
    cbq_name flname;    // at most 20 characters, NUL at 20; bytes 21..23 not written
    uint16_t pad;       // not written; CBQ_FLF_* flags for a dynamic filter
    uint32_t flhandle;  // the filter
    int64_t time;       // ns: creation, renewed whenever the filter matches a packet
};
static_assert(sizeof(cbq_fl_entry) == 40);
static_assert(offsetof(cbq_fl_entry, flname) + offsetof(cbq_name, len) == 24);
static_assert(offsetof(cbq_fl_entry, flhandle) == 28);
static_assert(offsetof(cbq_fl_entry, time) == 32);

// Flags of a filter in the pad field of the filter list and class-filter
// list entries, an addition: the field is written only for a dynamic
// filter, so a client that zeroes its request buffer reads 0 for every
// other.  Dynamic: made by the kernel for an FTP or TFTP data connection
// and deleted by it when idle; tools that read the configuration leave it
// and its bindings out.
#define CBQ_FLF_DYNAMIC 0x0001

// CBQ_GET_FILTER (0x5118): the items of one filter, newest first, filling
// the buffer behind the header.
struct cbq_get_filter_req {
    uint32_t flhandle;  // the filter
    uint32_t start;     // in: ithandle to start at (0 = the newest); out: where to go on, 0 = done
    uint32_t count;     // out: entries written
    uint32_t pad;       // not written
};
static_assert(sizeof(cbq_get_filter_req) == 16);
static_assert(offsetof(cbq_get_filter_req, start) == 4);
static_assert(offsetof(cbq_get_filter_req, count) == 8);

// One item of a CBQ_GET_FILTER reply: zero except the ithandle and the
// fields of the item's kind.  A URL item carries its ithandle only, and so
// does, in effect, an item whose fields are all zero (a port item matching
// any ports and protocol, a TOS item with mask 0, a subnet 0/0).
struct cbq_fl_item_entry {
    uint32_t ithandle;     // every item
    uint32_t loc_addr;     // local address or subnet item; network byte order
    uint32_t loc_mask;     // 0xffffffff for an address item
    uint32_t rem_addr;     // remote address or subnet item
    uint32_t rem_mask;     // 0xffffffff for an address item
    uint16_t lport;        // port item; network byte order
    uint16_t rport;        // port item; network byte order
    uint8_t proto;         // port item
    uint8_t tos_in_mask;   // TOS item
    uint8_t tos_in_match;  // TOS item, as stored (already masked)
    uint8_t zero[13];      // zero
};
static_assert(sizeof(cbq_fl_item_entry) == 40);
static_assert(offsetof(cbq_fl_item_entry, loc_addr) == 4);
static_assert(offsetof(cbq_fl_item_entry, loc_mask) == 8);
static_assert(offsetof(cbq_fl_item_entry, rem_addr) == 12);
static_assert(offsetof(cbq_fl_item_entry, rem_mask) == 16);
static_assert(offsetof(cbq_fl_item_entry, lport) == 20);
static_assert(offsetof(cbq_fl_item_entry, rport) == 22);
static_assert(offsetof(cbq_fl_item_entry, proto) == 24);
static_assert(offsetof(cbq_fl_item_entry, tos_in_mask) == 25);
static_assert(offsetof(cbq_fl_item_entry, tos_in_match) == 26);
static_assert(offsetof(cbq_fl_item_entry, zero) == 27);

// CBQ_ADD_CL_FILTER (0x510e) and CBQ_DEL_CL_FILTER (0x510f): a 12-byte header,
// then count u32 flhandles.  Unbinding with count CBQ_CL_FILTER_ALL takes every
// filter off the class; that form carries one ignored 4-byte slot.
struct cbq_cl_filter_req {
    uint32_t ifhandle;  // interface state
    uint32_t clhandle;  // class (0xfffe root, 0xfffd default)
    uint32_t count;     // flhandles that follow
};
static_assert(sizeof(cbq_cl_filter_req) == 12);
static_assert(offsetof(cbq_cl_filter_req, clhandle) == 4);
static_assert(offsetof(cbq_cl_filter_req, count) == 8);

#define CBQ_CL_FILTER_ALL 0xffffffffU

// Interface configuration.  CBQ_ENTER_CONFIG (0x5101), CBQ_LEAVE_CONFIG
// (0x5102) and CBQ_CLEAR_HIERARCHY (0x5103): one ifhandle per record.
struct cbq_ifh_req {
    uint32_t ifhandle;  // interface state
};
static_assert(sizeof(cbq_ifh_req) == 4);

// CBQ_SET_IF_STATUS (0x5104).
struct cbq_if_status_req {
    uint32_t ifhandle;  // interface state
    int32_t status;     // 0 off, 1 stats, 2 tos, 3 shaping; any value is stored
};
static_assert(sizeof(cbq_if_status_req) == 8);
static_assert(offsetof(cbq_if_status_req, status) == 4);

#define CBQ_NROUTER_ADDR 10  // router addresses of a CBQ_SET_IF_INFO record

// CBQ_SET_IF_INFO (0x5105): pairing and LAN-mode parameters of one
// direction; peer_ifhandle is written back for modes 2 and 3.
struct cbq_if_info_req {
    uint32_t ifhandle;                       // interface state to set
    int32_t iface_mode;                      // 1 normal, 2 LAN-side stream, 3 paired interface
    int32_t iptrans_mode;                    // 1 promiscuous
    uint32_t router_addr[CBQ_NROUTER_ADDR];  // network byte order; 0 = entry not given
    uint8_t router_mac[6];                   // all zero: not known
    cbq_name peer_dev;                       // the peer interface, at most 20 characters
    uint32_t unused0;                        // not read
    uint32_t mcast_mode;                     // multicast handling in LAN mode
    int32_t nonip_mode;                      // 2: non-IP frames bypass the classifier
    uint8_t our_mac[6];                      // this box's MAC address on the segment
    uint16_t unused1;                        // not read
    uint32_t local_addr;                     // network byte order
    uint32_t local_netmask;                  // network byte order
    uint32_t peer_ifhandle;                  // out (modes 2 and 3): the paired ifstate
};
static_assert(sizeof(cbq_if_info_req) == 116);
static_assert(offsetof(cbq_if_info_req, iface_mode) == 4);
static_assert(offsetof(cbq_if_info_req, iptrans_mode) == 8);
static_assert(offsetof(cbq_if_info_req, router_addr) == 12);
static_assert(offsetof(cbq_if_info_req, router_mac) == 52);
static_assert(offsetof(cbq_if_info_req, peer_dev) == 58);
static_assert(offsetof(cbq_if_info_req, peer_dev) + offsetof(cbq_name, len) == 82);
static_assert(offsetof(cbq_if_info_req, mcast_mode) == 88);
static_assert(offsetof(cbq_if_info_req, nonip_mode) == 92);
static_assert(offsetof(cbq_if_info_req, our_mac) == 96);
static_assert(offsetof(cbq_if_info_req, local_addr) == 104);
static_assert(offsetof(cbq_if_info_req, local_netmask) == 108);
static_assert(offsetof(cbq_if_info_req, peer_ifhandle) == 112);

// CBQ_SET_EVENT_MASK (0x5110), CBQ_ENABLE_SIGNAL (0x5111), CBQ_DISABLE_SIGNAL
// (0x5112, not read) and CBQ_SET_BUF_SIZE (0x5125): one 32-bit value.
struct cbq_u32_req {
    uint32_t value;  // event mask, or read buffer size in bytes
};
static_assert(sizeof(cbq_u32_req) == 4);
struct cbq_signo_req {
    int32_t signo;  // signal number; 0 switches signalling off, negative is refused
};
static_assert(sizeof(cbq_signo_req) == 4);

// Interface queries.  CBQ_GET_NUM_IFACES (0x5113) and CBQ_GET_EVENT_MASK
// (0x5122) answer in a cbq_u32_req.  CBQ_LIST_IFACES (0x5114): one header
// filling the whole buffer with the entries that fit behind it.
struct cbq_list_ifaces_req {
    uint32_t start;  // in: ifhandle to start at (0 = the beginning); out: where to go on, 0 = done
    uint32_t count;  // out: entries written
};
static_assert(sizeof(cbq_list_ifaces_req) == 8);
static_assert(offsetof(cbq_list_ifaces_req, count) == 4);

// One configured direction of a CBQ_LIST_IFACES reply.
struct cbq_iface_entry {
    cbq_name ifname;     // at most 20 characters, NUL after them; bytes 21..23 not written
    uint16_t pad;        // not written
    uint32_t dir;        // 1 inbound, 2 outbound
    uint32_t ifhandle;   // the direction
    uint32_t bandwidth;  // bits/s of the root class at creation
    int32_t status;      // 0 off, 1 stats, 2 tos, 3 shaping
};
static_assert(sizeof(cbq_iface_entry) == 44);
static_assert(offsetof(cbq_iface_entry, ifname) + offsetof(cbq_name, len) == 24);
static_assert(offsetof(cbq_iface_entry, dir) == 28);
static_assert(offsetof(cbq_iface_entry, ifhandle) == 32);
static_assert(offsetof(cbq_iface_entry, bandwidth) == 36);
static_assert(offsetof(cbq_iface_entry, status) == 40);

// CBQ_GET_IFACE (0x5115): the settings of one direction, found by ifhandle,
// or by name and dir when ifhandle is 0.
struct cbq_get_iface_req {
    uint32_t ifhandle;                       // in: the direction, 0 = by name; out: the direction
    cbq_name ifname;                         // in: name to look up (len 1..20); out: the name
    uint16_t pad0;                           // not written
    uint32_t dir;                            // in (by name): 1 inbound, other outbound; out: dir
    uint32_t bandwidth;                      // out: bits/s of the root class at creation
    int32_t status;                          // out
    int32_t iface_mode;                      // out: 1 normal, 2 LAN-side stream, 3 paired
    int32_t iptrans_mode;                    // out
    uint32_t router_addr[CBQ_NROUTER_ADDR];  // out: network byte order
    uint8_t router_mac[6];                   // out
    cbq_name peer_dev;                       // out: the paired interface
    uint32_t unused0;                        // not written; out once the interface has refused dynamic
                                             // FTP/TFTP filters at its cap: how many (saturating)
    uint32_t peer_ifhandle;                  // out
    uint32_t mcast_mode;                     // out
    int32_t nonip_mode;                      // out
};
static_assert(sizeof(cbq_get_iface_req) == 140);
static_assert(offsetof(cbq_get_iface_req, ifname) == 4);
static_assert(offsetof(cbq_get_iface_req, ifname) + offsetof(cbq_name, len) == 28);
static_assert(offsetof(cbq_get_iface_req, dir) == 32);
static_assert(offsetof(cbq_get_iface_req, bandwidth) == 36);
static_assert(offsetof(cbq_get_iface_req, status) == 40);
static_assert(offsetof(cbq_get_iface_req, iface_mode) == 44);
static_assert(offsetof(cbq_get_iface_req, iptrans_mode) == 48);
static_assert(offsetof(cbq_get_iface_req, router_addr) == 52);
static_assert(offsetof(cbq_get_iface_req, router_mac) == 92);
static_assert(offsetof(cbq_get_iface_req, peer_dev) == 98);
static_assert(offsetof(cbq_get_iface_req, peer_dev) + offsetof(cbq_name, len) == 122);
static_assert(offsetof(cbq_get_iface_req, peer_ifhandle) == 128);
static_assert(offsetof(cbq_get_iface_req, mcast_mode) == 132);
static_assert(offsetof(cbq_get_iface_req, nonip_mode) == 136);

// Class queries.  CBQ_GET_NUM_CLASSES (0x5119) and CBQ_GET_NUM_CL_FL
// (0x511c): a class (0 = all classes, counting only) and the answer.
struct cbq_cl_count_req {
    uint32_t ifhandle;  // interface state
    uint32_t clhandle;  // class (0xfffe root, 0xfffd default); 0: the whole class list
    uint32_t num;       // out: classes of the subtree, or bindings of the class
};
static_assert(sizeof(cbq_cl_count_req) == 12);
static_assert(offsetof(cbq_cl_count_req, clhandle) == 4);
static_assert(offsetof(cbq_cl_count_req, num) == 8);

// CBQ_LIST_CL_NAMES (0x511a) and CBQ_GET_CL_FL (0x511d): the header of a
// paged list; the entries fill the rest of the request data.
struct cbq_cl_list_req {
    uint32_t ifhandle;  // interface state
    uint32_t clhandle;  // subtree root (class names; 0 = the root) or the class (filters)
    uint32_t start;     // in: entry to start at (0 = the first); out: where to go on, 0 = done
    uint32_t count;     // out: entries written
};
static_assert(sizeof(cbq_cl_list_req) == 16);
static_assert(offsetof(cbq_cl_list_req, clhandle) == 4);
static_assert(offsetof(cbq_cl_list_req, start) == 8);
static_assert(offsetof(cbq_cl_list_req, count) == 12);

// A class and its parent (the root pairs with itself), written by set_pairp.
struct cbq_cl_pair {
    cbq_name clname;     // at most 20 characters, NUL at 20; bytes 21..23 not written
    uint16_t pad0;       // not written
    uint32_t clhandle;   // the class
    cbq_name parname;    // the parent's name, written the same way
    uint16_t pad1;       // not written
    uint32_t parhandle;  // the parent (the root: 0xfffe)
};
static_assert(sizeof(cbq_cl_pair) == 64);
static_assert(offsetof(cbq_cl_pair, clname) + offsetof(cbq_name, len) == 24);
static_assert(offsetof(cbq_cl_pair, clhandle) == 28);
static_assert(offsetof(cbq_cl_pair, parname) == 32);
static_assert(offsetof(cbq_cl_pair, parname) + offsetof(cbq_name, len) == 56);
static_assert(offsetof(cbq_cl_pair, parhandle) == 60);

// One binding of a CBQ_GET_CL_FL reply, most recent binding first.
struct cbq_cl_fl_entry {
    cbq_name flname;    // at most 20 characters, NUL at 20; bytes 21..23 not written
    uint16_t pad;       // not written; CBQ_FLF_* flags for a dynamic filter
    uint32_t flhandle;  // the filter
    int64_t time;       // ns: binding made, or last match through it
};
static_assert(sizeof(cbq_cl_fl_entry) == 40);
static_assert(offsetof(cbq_cl_fl_entry, flname) + offsetof(cbq_name, len) == 24);
static_assert(offsetof(cbq_cl_fl_entry, flhandle) == 28);
static_assert(offsetof(cbq_cl_fl_entry, time) == 32);

// CBQ_GET_CLASS (0x511b): what a modify request needs to keep the class in
// place.  clhandle 0 looks the class up by clname.
struct cbq_get_class_req {
    uint32_t ifhandle;  // interface state
    uint32_t clhandle;  // in: the class, 0 = by name; out: the class's handle
    cbq_name clname;    // in when clhandle is 0; not written
    uint16_t pad0;
    uint32_t parhandle;         // out: 0xffff for the root
    uint32_t prevhandle;        // out: previous sibling, 0xffff for a first child
    uint32_t bits_per_sec;      // out: bits/s
    uint32_t bits_per_sec_max;  // out: bits/s
    int32_t priority;           // out
    uint8_t tos_out_mask;       // out
    uint8_t tos_out_mark;       // out
    uint16_t pad1;
    int32_t send_fl_event;  // out
};
static_assert(sizeof(cbq_get_class_req) == 64);
static_assert(offsetof(cbq_get_class_req, clname) == 8);
static_assert(offsetof(cbq_get_class_req, clname) + offsetof(cbq_name, len) == 32);
static_assert(offsetof(cbq_get_class_req, parhandle) == 36);
static_assert(offsetof(cbq_get_class_req, prevhandle) == 40);
static_assert(offsetof(cbq_get_class_req, bits_per_sec) == 44);
static_assert(offsetof(cbq_get_class_req, bits_per_sec_max) == 48);
static_assert(offsetof(cbq_get_class_req, priority) == 52);
static_assert(offsetof(cbq_get_class_req, tos_out_mask) == 56);
static_assert(offsetof(cbq_get_class_req, tos_out_mark) == 57);
static_assert(offsetof(cbq_get_class_req, send_fl_event) == 60);

// CBQ_GET_CL_STATS (0x511e): a class's counters (with its descendants').
struct cbq_cl_stats_req {
    uint32_t ifhandle;  // interface state
    uint32_t clhandle;  // class
    uint32_t npackets;  // out: packets sent (wraps at 0x7fffffff)
    uint32_t nbytes;    // out: bytes sent (wraps)
    uint32_t borrows;   // out: packets sent by borrowing (wraps)
    uint32_t drops;     // out: packets dropped (wraps)
    uint32_t bdrops;    // out: bytes dropped (wraps)
    uint32_t pad;       // not written
    int64_t time;       // out: ns, creation or the last packet accepted
};
static_assert(sizeof(cbq_cl_stats_req) == 40);
static_assert(offsetof(cbq_cl_stats_req, npackets) == 8);
static_assert(offsetof(cbq_cl_stats_req, nbytes) == 12);
static_assert(offsetof(cbq_cl_stats_req, borrows) == 16);
static_assert(offsetof(cbq_cl_stats_req, drops) == 20);
static_assert(offsetof(cbq_cl_stats_req, bdrops) == 24);
static_assert(offsetof(cbq_cl_stats_req, time) == 32);

// CBQ_MOD_CLASS (0x510c): a class's new rates, marking, flow-report flag,
// place and priority.  Keeping a class in place repeats its parent and
// previous sibling.  Nothing is written back.
struct cbq_mod_class_req {
    uint32_t ifhandle;          // interface state
    uint32_t clhandle;          // the class (0xfffe root, 0xfffd default)
    uint32_t bits_per_sec;      // new allotted rate, bits/s
    uint32_t bits_per_sec_max;  // new maximum rate, bits/s
    uint8_t tos_out_mask;       // new TOS mask
    uint8_t tos_out_mark;       // new TOS mark
    uint16_t pad;
    int32_t send_fl_event;  // new flow-report flag
    uint32_t parhandle;     // parent after the change; 0xffff none
    uint32_t prevhandle;    // previous sibling after the change; 0xffff first child
    int32_t priority;       // new priority 0..7
};
static_assert(sizeof(cbq_mod_class_req) == 36);
static_assert(offsetof(cbq_mod_class_req, tos_out_mask) == 16);
static_assert(offsetof(cbq_mod_class_req, send_fl_event) == 20);
static_assert(offsetof(cbq_mod_class_req, parhandle) == 24);
static_assert(offsetof(cbq_mod_class_req, prevhandle) == 28);
static_assert(offsetof(cbq_mod_class_req, priority) == 32);

// CBQ_GET_CL_QUEUE (0x5140): what a class's subtree holds queued right now
// (the class and its descendants, as the counters of CBQ_GET_CL_STATS).
struct cbq_cl_queue_req {
    uint32_t ifhandle;  // interface state
    uint32_t clhandle;  // class
    uint32_t qlen;      // out: packets queued
    uint32_t qbytes;    // out: bytes queued
};
static_assert(sizeof(cbq_cl_queue_req) == 16);
static_assert(offsetof(cbq_cl_queue_req, qlen) == 8);
static_assert(offsetof(cbq_cl_queue_req, qbytes) == 12);

// CBQ_GET_IF_COUNTERS (0x5141): what the kernel's caps on an interface
// have turned away, and how full its tables are.  The figures belong to the
// interface (its module instance): either direction's ifhandle names them.
// Any user may ask, as for CBQ_GET_IFACE.
struct cbq_if_counters_req {
    uint32_t ifhandle;         // in: either direction of the interface
    uint32_t nflows;           // out: flows in the interface's table
    uint64_t flows_refused;    // out: packets refused a new flow at korvo_max_flows
    uint64_t dyn_refused;      // out: dynamic FTP/TFTP filters refused at korvo_max_dyn_filters
    uint32_t max_flows;        // out: korvo_max_flows (0: no limit)
    uint32_t dyn_count;        // out: dynamic filters, pending and made
    uint32_t max_dyn_filters;  // out: korvo_max_dyn_filters
    uint32_t pad;              // not written
};
static_assert(sizeof(cbq_if_counters_req) == 40);
static_assert(offsetof(cbq_if_counters_req, nflows) == 4);
static_assert(offsetof(cbq_if_counters_req, flows_refused) == 8);
static_assert(offsetof(cbq_if_counters_req, dyn_refused) == 16);
static_assert(offsetof(cbq_if_counters_req, max_flows) == 24);
static_assert(offsetof(cbq_if_counters_req, dyn_count) == 28);
static_assert(offsetof(cbq_if_counters_req, max_dyn_filters) == 32);

// Queue disciplines of a class queue (cbq_cl_qdisc_req.qdisc).
#define CBQ_QDISC_FIFO 0      // tail drop at the limit: the default
#define CBQ_QDISC_CODEL 1     // one queue, head drop (or ECN mark) by sojourn time
#define CBQ_QDISC_FQ_CODEL 2  // hashed flow queues under DRR, CoDel in each

// Bounds of the discipline's parameters, as the kernel checks them.
#define CBQ_QLIMIT_DEFAULT 65536U         // bytes: the limit of a class that sets none
#define CBQ_QLIMIT_MAX_BYTES (64U << 20)  // queue_limit bytes: 1 .. 64 MiB
#define CBQ_QLIMIT_MAX_PKTS 1000000U      // queue_limit packets: 1 .. 1,000,000
#define CBQ_CODEL_MIN_US 100U             // target and interval: 0.1 ms ..
#define CBQ_CODEL_MAX_US 10000000U        // .. 10 s, target below interval

// CBQ_SET_CL_QDISC (0x5142): sets a class's queue discipline and its queue
// limit; packets already queued stay queued, in their order, under the new
// discipline.  Zero target/interval take the defaults (5 ms / 100 ms);
// limit_bytes and limit_pkts 0 both: the default 65,536-byte limit; at most
// one of them non-zero.  Nothing is written back.  CBQ_GET_CL_QDISC
// (0x5143): the same record read back, every field written (the defaults
// filled in; flows and quantum: the flow queues and DRR quantum of
// fq_codel, else 0).
struct cbq_cl_qdisc_req {
    uint32_t ifhandle;     // interface state
    uint32_t clhandle;     // the class (0xfffe root, 0xfffd default)
    uint8_t qdisc;         // CBQ_QDISC_*
    uint8_t ecn;           // codel, fq_codel: 1 mark ECT packets instead of dropping them
    uint16_t pad;          // zero
    uint32_t target_us;    // codel, fq_codel: sojourn target, us
    uint32_t interval_us;  // codel, fq_codel: interval, us
    uint32_t limit_bytes;  // full at this many bytes (0: not by bytes)
    uint32_t limit_pkts;   // full at this many packets (0: not by packets)
    uint32_t flows;        // out: flow queues (fq_codel)
    uint32_t quantum;      // out: DRR quantum, bytes (fq_codel)
};
static_assert(sizeof(cbq_cl_qdisc_req) == 36);
static_assert(offsetof(cbq_cl_qdisc_req, qdisc) == 8);
static_assert(offsetof(cbq_cl_qdisc_req, ecn) == 9);
static_assert(offsetof(cbq_cl_qdisc_req, target_us) == 12);
static_assert(offsetof(cbq_cl_qdisc_req, interval_us) == 16);
static_assert(offsetof(cbq_cl_qdisc_req, limit_bytes) == 20);
static_assert(offsetof(cbq_cl_qdisc_req, limit_pkts) == 24);
static_assert(offsetof(cbq_cl_qdisc_req, flows) == 28);
static_assert(offsetof(cbq_cl_qdisc_req, quantum) == 32);

// CBQ_GET_CL_QSTATS (0x5144): one class's own queue (not its subtree's):
// sojourn time of the packets it sent lately (a histogram whose counts are
// halved every 32,768 packets, so about the last 32,768 to 65,536 packets
// weigh; a packet sent without waiting counts 0), what the discipline
// dropped or marked, and the kernel memory it holds.
struct cbq_cl_qstats_req {
    uint32_t ifhandle;         // interface state
    uint32_t clhandle;         // class
    uint64_t sojourn_p50_ns;   // out: median sojourn, ns (0 with no sample)
    uint64_t sojourn_p99_ns;   // out: 99th percentile, ns
    uint64_t sojourn_samples;  // out: packets in the histogram now
    uint64_t codel_drops;      // out: packets dropped at the head by CoDel
    uint64_t ecn_marks;        // out: packets marked CE instead
    uint64_t overlimit_drops;  // out: fq_codel: packets dropped from the fattest flow at the limit
    uint32_t qlen;             // out: packets queued in this class
    uint32_t qbytes;           // out: bytes queued in this class
    uint32_t elem_bytes;       // out: kernel bytes per queued packet besides its message
    uint32_t active_flows;     // out: fq_codel flow queues holding packets
    uint64_t qdisc_mem_bytes;  // out: kernel bytes of the discipline's own state
};
static_assert(sizeof(cbq_cl_qstats_req) == 80);
static_assert(offsetof(cbq_cl_qstats_req, sojourn_p50_ns) == 8);
static_assert(offsetof(cbq_cl_qstats_req, sojourn_p99_ns) == 16);
static_assert(offsetof(cbq_cl_qstats_req, sojourn_samples) == 24);
static_assert(offsetof(cbq_cl_qstats_req, codel_drops) == 32);
static_assert(offsetof(cbq_cl_qstats_req, ecn_marks) == 40);
static_assert(offsetof(cbq_cl_qstats_req, overlimit_drops) == 48);
static_assert(offsetof(cbq_cl_qstats_req, qlen) == 56);
static_assert(offsetof(cbq_cl_qstats_req, qbytes) == 60);
static_assert(offsetof(cbq_cl_qstats_req, elem_bytes) == 64);
static_assert(offsetof(cbq_cl_qstats_req, active_flows) == 68);
static_assert(offsetof(cbq_cl_qstats_req, qdisc_mem_bytes) == 72);
// CBQ_SET_SHARING (0x5150, owner) and CBQ_GET_SHARING (0x5151, any user):
// how a direction shares spare bandwidth among borrowers.  sharing 0
// (priority, the default): the most urgent class that may borrow goes
// first, wherever it is in the tree; 1 (hierarchical): a class lends only
// while no class below it has a borrower that wants it, so a subtree's
// spare serves that subtree first.  The mode belongs to the direction, not
// to its classes: it stays when the hierarchy is cleared or the root made
// again, and may change while traffic flows.  GET writes sharing back;
// SET refuses another value with 0x16.
#define CBQ_SHARING_PRIORITY 0      // the most urgent borrower anywhere goes first (default)
#define CBQ_SHARING_HIERARCHICAL 1  // a lender lends only while no lender below it wants to
struct cbq_sharing_req {
    uint32_t ifhandle;  // direction
    uint32_t sharing;   // 0 priority, 1 hierarchical (GET: out)
};
static_assert(sizeof(cbq_sharing_req) == 8);
static_assert(offsetof(cbq_sharing_req, sharing) == 4);

// CBQ_DEL_CLASS (0x510d) uses cbq_cl_req.  CBQ_RESET_CL_STATS (0x511f):
// nothing is written back.
struct cbq_cl_req {
    uint32_t ifhandle;  // interface state
    uint32_t clhandle;  // class: it and its subtree are reset
};
static_assert(sizeof(cbq_cl_req) == 8);
static_assert(offsetof(cbq_cl_req, clhandle) == 4);

// -------------------------------------------------- module-stream ioctls

// CBQ_ATTACH (0x5126), sent down a module stream: the interface facts, then
// the list to attach to by sap.
#define CBQ_SAP_LAN 2      // cbq_lans
#define CBQ_SAP_IF 3       // cbq_modules (also 0 and 0x800)
#define CBQ_SAP_IP 0x800   // cbq_modules
#define CBQ_SAP_ARP 0x806  // cbq_arps
struct cbq_attach_req {
    uint32_t ppa;          // unit number
    uint32_t dl_mac_type;  // DLPI MAC type
    uint32_t mac_addr_sz;  // bytes of link header in front of IP packets
    uint32_t sap;          // 0, 3 or 0x800 interface; 0x806 ARP; 2 LAN; others attach nothing
};
static_assert(sizeof(cbq_attach_req) == 16);
static_assert(offsetof(cbq_attach_req, dl_mac_type) == 4);
static_assert(offsetof(cbq_attach_req, mac_addr_sz) == 8);
static_assert(offsetof(cbq_attach_req, sap) == 12);

// ---------------------------------------------------------------- events

// An event is one M_DATA block of CBQ_EVENT_SIZE bytes sent up a control
// stream, zero wherever nothing is written.  Each code is one bit of the
// stream's event mask.
#define CBQ_EVENT_SIZE 2760

#define CBQ_EV_ENTER_CONFIG 0x01  // a direction entered config mode
#define CBQ_EV_LEAVE_CONFIG 0x02  // a direction left config mode
#define CBQ_EV_DAEMON_GONE 0x04   // the daemon's stream closed; configuration cleared
#define CBQ_EV_IF_ATTACH 0x08     // an interface module attached
#define CBQ_EV_IF_DETACH 0x10     // an attached interface module went away
#define CBQ_EV_NEW_FLOW 0x20      // a new flow
#define CBQ_EV_FLOW_STATS 0x40    // flow statistics; body starts with an entry count
#define CBQ_EV_CL_STATS 0x80      // a class is deleted or its statistics reset
#define CBQ_EV_DYN_FILTER 0x100   // a dynamic filter was created
#define CBQ_EV_DYN_BIND 0x200     // a dynamic filter was bound to a class

// Header of every event.  The name is the direction's interface name with
// "_in" or "_out" appended, cut to 20 characters; empty without a direction.
struct cbq_event_hdr {
    uint32_t code;  // CBQ_EV_*
    uint32_t lost;  // events this stream missed since the one it received before
    cbq_name name;  // at most 20 characters, NUL after them
    uint16_t pad;   // zero
};
static_assert(sizeof(cbq_event_hdr) == 36);
static_assert(offsetof(cbq_event_hdr, lost) == 4);
static_assert(offsetof(cbq_event_hdr, name) == 8);
static_assert(offsetof(cbq_event_hdr, name) + offsetof(cbq_name, len) == 32);

// Offset of the 32-bit entry count of a flow-statistics event: a stream that
// misses one counts that many events lost.
#define CBQ_EV_FLOW_COUNT_OFF 36

// Class-statistics event (code 0x80): the counters just before the class
// was deleted or its statistics reset.
struct cbq_event_cl_stats {
    cbq_event_hdr hdr;
    cbq_name clname;    // at most 20 characters, NUL after them
    uint16_t pad0;      // zero
    uint32_t npackets;  // packets sent, with descendants
    uint32_t nbytes;    // bytes sent, with descendants
    uint32_t borrows;   // packets sent by borrowing
    uint32_t drops;     // packets dropped, with descendants
    uint32_t bdrops;    // bytes dropped, with descendants
    uint32_t pad1;      // zero
    int64_t created;    // ns (high-resolution clock) when the class was created
};
static_assert(sizeof(cbq_event_cl_stats) == 96);
static_assert(offsetof(cbq_event_cl_stats, clname) == 36);
static_assert(offsetof(cbq_event_cl_stats, clname) + offsetof(cbq_name, len) == 60);
static_assert(offsetof(cbq_event_cl_stats, npackets) == 64);
static_assert(offsetof(cbq_event_cl_stats, nbytes) == 68);
static_assert(offsetof(cbq_event_cl_stats, borrows) == 72);
static_assert(offsetof(cbq_event_cl_stats, drops) == 76);
static_assert(offsetof(cbq_event_cl_stats, bdrops) == 80);
static_assert(offsetof(cbq_event_cl_stats, created) == 88);
static_assert(sizeof(cbq_event_cl_stats) <= CBQ_EVENT_SIZE);

// ----------------------------------------------------------- flow events

// Flow events (codes 0x20 and 0x40): the header, whose name is the bare
// interface name (no "_in"/"_out": the filled half tells the direction),
// an entry count and up to 20 entries.  A flow-statistics event is followed
// by one URL text block (text and NUL) per entry with a URL length, in
// entry order.
#define CBQ_FLOW_EV_MAX 20      // entries per message
#define CBQ_FLOW_URL_MAX 16383  // characters of a URL text block, without its NUL

// One flow entry: an inbound and an outbound half, each describing one item
// of the flow in its direction (a half not used stays zero).
struct cbq_flow_entry {
    cbq_name in_clname;      // inbound class; at most 20 characters, then zero bytes
    uint16_t pad0;           // zero
    cbq_name out_clname;     // outbound class, likewise
    uint16_t pad1;           // zero
    uint32_t laddr;          // network byte order
    uint32_t raddr;          // network byte order
    uint8_t proto;           // IP protocol
    uint8_t pad2;            // zero
    uint16_t lport;          // network byte order
    uint16_t rport;          // network byte order
    uint8_t in_tos;          // inbound TOS byte (new-flow events: before marking)
    uint8_t out_tos;         // outbound TOS byte
    uint32_t in_npackets;    // inbound packets
    uint32_t in_nbytes;      // inbound bytes
    uint32_t out_npackets;   // outbound packets
    uint32_t out_nbytes;     // outbound bytes
    uint32_t url_len;        // characters of this entry's URL text block; 0 none
    uint8_t reserved[12];    // zero
    int64_t in_first_time;   // ns: inbound item created
    int64_t in_last_time;    // ns: inbound item's last packet
    int64_t out_first_time;  // ns: outbound item created
    int64_t out_last_time;   // ns: outbound item's last packet
};
static_assert(sizeof(cbq_flow_entry) == 136);
static_assert(offsetof(cbq_flow_entry, in_clname) + offsetof(cbq_name, len) == 24);
static_assert(offsetof(cbq_flow_entry, out_clname) == 28);
static_assert(offsetof(cbq_flow_entry, out_clname) + offsetof(cbq_name, len) == 52);
static_assert(offsetof(cbq_flow_entry, laddr) == 56);
static_assert(offsetof(cbq_flow_entry, raddr) == 60);
static_assert(offsetof(cbq_flow_entry, proto) == 64);
static_assert(offsetof(cbq_flow_entry, lport) == 66);
static_assert(offsetof(cbq_flow_entry, rport) == 68);
static_assert(offsetof(cbq_flow_entry, in_tos) == 70);
static_assert(offsetof(cbq_flow_entry, out_tos) == 71);
static_assert(offsetof(cbq_flow_entry, in_npackets) == 72);
static_assert(offsetof(cbq_flow_entry, in_nbytes) == 76);
static_assert(offsetof(cbq_flow_entry, out_npackets) == 80);
static_assert(offsetof(cbq_flow_entry, out_nbytes) == 84);
static_assert(offsetof(cbq_flow_entry, url_len) == 88);
static_assert(offsetof(cbq_flow_entry, in_first_time) == 104);
static_assert(offsetof(cbq_flow_entry, in_last_time) == 112);
static_assert(offsetof(cbq_flow_entry, out_first_time) == 120);
static_assert(offsetof(cbq_flow_entry, out_last_time) == 128);

struct cbq_event_flows {
    cbq_event_hdr hdr;
    uint32_t count;                         // entries that follow, 1..20
    cbq_flow_entry entry[CBQ_FLOW_EV_MAX];  // entries past count are zero
};
static_assert(offsetof(cbq_event_flows, count) == CBQ_EV_FLOW_COUNT_OFF);
static_assert(offsetof(cbq_event_flows, entry) == 40);
static_assert(sizeof(cbq_event_flows) == CBQ_EVENT_SIZE);

// Dynamic-filter event (code 0x100); the header names the new filter.
struct cbq_event_dyn_filter {
    cbq_event_hdr hdr;
    uint32_t flhandle;  // the new filter
    uint32_t laddr;     // its local address item, network byte order
    uint32_t raddr;     // its remote address item, network byte order
    uint8_t proto;      // its port item: 6 FTP data, 17 TFTP
    uint8_t pad;        // zero
    uint16_t lport;     // network byte order; 0 any
    uint16_t rport;     // network byte order; 0 any
};
static_assert(offsetof(cbq_event_dyn_filter, flhandle) == 36);
static_assert(offsetof(cbq_event_dyn_filter, laddr) == 40);
static_assert(offsetof(cbq_event_dyn_filter, raddr) == 44);
static_assert(offsetof(cbq_event_dyn_filter, proto) == 48);
static_assert(offsetof(cbq_event_dyn_filter, lport) == 50);
static_assert(offsetof(cbq_event_dyn_filter, rport) == 52);

// Dynamic-binding event (code 0x200); the header names the interface.
struct cbq_event_dyn_bind {
    cbq_event_hdr hdr;
    uint32_t dir;     // 1 inbound, 2 outbound
    cbq_name clname;  // at most 20 characters, then zero bytes
    uint16_t pad0;    // zero
    cbq_name flname;  // likewise
};
static_assert(offsetof(cbq_event_dyn_bind, dir) == 36);
static_assert(offsetof(cbq_event_dyn_bind, clname) == 40);
static_assert(offsetof(cbq_event_dyn_bind, clname) + offsetof(cbq_name, len) == 64);
static_assert(offsetof(cbq_event_dyn_bind, flname) == 68);
static_assert(offsetof(cbq_event_dyn_bind, flname) + offsetof(cbq_name, len) == 92);

// ------------------------------------------------ class flow statistics

// CBQ_GET_NUM_CL_FLOWS (0x5120): the flows of a class.
struct cbq_num_cl_flows_req {
    uint32_t ifhandle;  // interface state
    uint32_t clhandle;  // class
    uint32_t count;     // out: entries of the class's flow list
};
static_assert(sizeof(cbq_num_cl_flows_req) == 12);

// CBQ_GET_CL_FLOW_STATS (0x5121): a 24-byte header, then entries up to the
// end of the request data.  Each entry is 112 bytes, followed by its URL
// text and NUL when the item has a URL; the next entry starts at the next
// multiple of 8 (from the start of the request) at or after that.
struct cbq_cl_flow_stats_req {
    uint32_t ifhandle;  // interface state
    uint32_t clhandle;  // class
    uint32_t count;     // out: entries written
    uint32_t flhandle;  // in: flow to start at (0 first); out: where to continue, 0 done
    uint32_t ithandle;  // in: item to start at (0 first); out: where to continue (0 first)
    uint32_t pad;       // not written
};
static_assert(sizeof(cbq_cl_flow_stats_req) == 24);
static_assert(offsetof(cbq_cl_flow_stats_req, count) == 8);
static_assert(offsetof(cbq_cl_flow_stats_req, flhandle) == 12);
static_assert(offsetof(cbq_cl_flow_stats_req, ithandle) == 16);

struct cbq_cl_flow_entry {
    cbq_name ifname;     // interface name + "_in"/"_out", cut to 20 characters
    uint16_t pad0;       // not written
    cbq_name clname;     // class name
    uint16_t pad1;       // not written
    uint32_t laddr;      // network byte order
    uint32_t raddr;      // network byte order
    uint8_t proto;       // IP protocol
    uint8_t pad2;        // not written
    uint16_t lport;      // network byte order
    uint16_t rport;      // network byte order
    uint8_t tos;         // the item's TOS byte as sent
    uint8_t pad3;        // not written
    uint32_t npackets;   // packets sent
    uint32_t nbytes;     // bytes sent
    uint32_t url_len;    // characters of the URL text that follows; written only with a URL
    uint8_t pad4[12];    // not written
    int64_t first_time;  // ns: item created
    int64_t last_time;   // ns: the item's last packet
};
static_assert(sizeof(cbq_cl_flow_entry) == 112);
static_assert(offsetof(cbq_cl_flow_entry, ifname) + offsetof(cbq_name, len) == 24);
static_assert(offsetof(cbq_cl_flow_entry, clname) == 28);
static_assert(offsetof(cbq_cl_flow_entry, clname) + offsetof(cbq_name, len) == 52);
static_assert(offsetof(cbq_cl_flow_entry, laddr) == 56);
static_assert(offsetof(cbq_cl_flow_entry, proto) == 64);
static_assert(offsetof(cbq_cl_flow_entry, lport) == 66);
static_assert(offsetof(cbq_cl_flow_entry, tos) == 70);
static_assert(offsetof(cbq_cl_flow_entry, npackets) == 72);
static_assert(offsetof(cbq_cl_flow_entry, url_len) == 80);
static_assert(offsetof(cbq_cl_flow_entry, first_time) == 96);
static_assert(offsetof(cbq_cl_flow_entry, last_time) == 104);
