// korvo: the records every area of the kernel object shares, the global
// state and the routines one area calls in another.
//
// Ownership: every object begins with its kind and a pointer to the node of
// the one list that owns it; it is freed through that list by kind.
// Memberships in further lists have nodes of their own that free only
// themselves.
//
// Locking (outermost first): the outer perimeter (configuration, open and
// close run exclusive there and take no lock); the interface lock
// cbq_module.lock (class queues, scheduler state, fragment and flow tables,
// LAN-mode state of both directions); a packet queue's own lock
// (cbq_list.lock); a control stream's lock (cbq_driver.lock, guards lost).
// No lock is held while a message is passed on with putnext.
#pragma once

#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/kmem.h>
#include <sys/ksynch.h>
#include <sys/modctl.h>
#include <sys/stream.h>
#include <sys/sunddi.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "korvo_wire.h"

// ------------------------------------------------------------ object kinds

#define CBQ_OBJ_DRIVER 1
#define CBQ_OBJ_MODULE 2
#define CBQ_OBJ_CLASS 3
#define CBQ_OBJ_FILTER 4
#define CBQ_OBJ_LOC_ADDR 5
#define CBQ_OBJ_REM_ADDR 6
#define CBQ_OBJ_PORT 7
#define CBQ_OBJ_TOS 8
#define CBQ_OBJ_URL_ITEM 9
#define CBQ_OBJ_FLOW 10
#define CBQ_OBJ_QELEM 11
#define CBQ_OBJ_ARP_MODULE 12
#define CBQ_OBJ_LAN_MODULE 13
#define CBQ_OBJ_CL_FLOW 14
#define CBQ_OBJ_URL 15
#define CBQ_OBJ_ITEM 16

// Reserved handles: never given out by any list.
#define CBQ_HDL_NONE 0xffffU          // no object
#define CBQ_HDL_ROOT 0xfffeU          // the root class
#define CBQ_HDL_DEFAULT 0xfffdU       // the default class
#define CBQ_HDL_LAST 0xfffcU          // add-class prevhandle: the class added last
#define CBQ_HDL_PREV_INIT 0xfffbU     // initial value of cbq_g_prevhandle
#define CBQ_QRUN_UNKNOWN 0xffffffffU  // cbq_list.qrun: a node may hold any handle

#define CBQ_NAME_MAX 20  // characters of a name, without the NUL

struct cbq_node;
struct cbq_class;
struct cbq_dtgm;
struct cbq_flow;
struct cbq_cl_flow;
struct cbq_item;
struct cbq_url;
struct ifstate;
struct cbq_module;
struct cbq_clsidx;
struct cbq_dyn_ent;

// ------------------------------------------------------ lists and objects

// List node, one per membership; traces call it "hdrp".
struct cbq_node {
    cbq_node *next;   // towards the tail
    cbq_node *prev;   // towards the head
    uint32_t handle;  // the object's handle in this list
    int64_t time;     // ns (gethrtime) at insertion; flows: last use
    void *obj;        // the object
};

// List head without a lock: what the list routines need.  The flow
// records, tens of thousands of them, embed their lists as this (a lock
// would be most of a flow's bytes and nothing locks them).
struct cbq_list_base {
    cbq_node *head;        // first node, NULL when empty
    cbq_node *tail;        // last node, NULL when empty
    uint32_t next_handle;  // next candidate handle; 1 after initialisation
    uint32_t count;        // nodes
    uint32_t bytes;        // packet queues only: bytes held (qbytes)
    uint32_t qrun;         // handles counted out since the list was last empty while
                           // it held only queue elements; CBQ_QRUN_UNKNOWN otherwise
};

// List head, embedded in globals and records.
struct cbq_list : cbq_list_base {
    kmutex_t lock;  // packet queues and holding queues only
};

// The two fields every object begins with.
struct cbq_obj_hdr {
    int32_t kind;    // CBQ_OBJ_*
    cbq_node *node;  // node of the owning list
};

// The kind of any object (or per-stream record), read without assuming
// which record type it is.
inline int32_t cbq_obj_kind(const void *obj) {
    int32_t kind;
    std::memcpy(&kind, obj, sizeof kind);
    return kind;
}

// ----------------------------------------------------- URL tokens/records

// One part of a URL: match type, length and an owned text of len + 1 bytes.
struct cbq_url_token {
    int32_t type;  // match type (filter items); 0 in flow URL records
    uint32_t len;  // bytes of text; 0 = not set, text NULL
    char *text;    // len bytes and a NUL, kmem block of len + 1 bytes
};

// Token slots of a URL record, in order.
enum {
    CBQ_URL_PROTO = 0,
    CBQ_URL_USER = 1,
    CBQ_URL_HOST = 2,
    CBQ_URL_PORT = 3,
    CBQ_URL_PATH = 4,      // filter items: url_path_start
    CBQ_URL_PATH_END = 5,  // filter items: url_path_end; flows: empty
    CBQ_URL_UNESC = 6,     // unescaped copies of slots 0..5 follow
    CBQ_URL_NTOKENS = 12,
};

// URL record (kind 15), owned by a flow's urls list.
struct cbq_url {
    int32_t kind;                        // CBQ_OBJ_URL
    cbq_node *node;                      // node in the flow's urls list
    cbq_url_token tok[CBQ_URL_NTOKENS];  // proto, user, host, port, path, 6th; unescaped
    uint32_t len;                        // length of the URL's text form
    uint32_t resp_seen;                  // 1 once a final response was seen
    // Request bookkeeping of the HTTP watcher and the flow timer pass.
    uint32_t seq;       // host order: sequence number of the request line's segment
    uint32_t ref_mark;  // == module ref_mark: a queued packet may name this record
    uint32_t use_mark;  // == module ref_mark: an item of the flow counts into it
};

// ----------------------------------------------------------- filter items

struct cbq_addr_item {  // kinds 5 and 6
    int32_t kind;
    cbq_node *node;
    cbq_addr_item *next;  // next item of the same chain
    uint32_t addr;        // network byte order
    uint32_t mask;        // network byte order
};

struct cbq_port_item {  // kind 7
    int32_t kind;
    cbq_node *node;
    cbq_port_item *next;
    uint16_t lport;  // network byte order; 0 = any
    uint16_t rport;  // network byte order; 0 = any
    uint8_t proto;   // 0 = any
};

struct cbq_tos_item {  // kind 8
    int32_t kind;
    cbq_node *node;
    cbq_tos_item *next;
    uint8_t tos_in_mask;   // 0 = any
    uint8_t tos_in_match;  // stored ANDed with the mask
};

struct cbq_url_item {  // kind 9
    int32_t kind;
    cbq_node *node;
    cbq_url_item *next;
    cbq_url url;  // tokens 0..5 set; url.kind/node unused
};

// Filter record (kind 4), owned by cbq_filters.  Every item sits in items
// (which owns it) and in the chain of its kind; both run newest first.  A
// filter with ref_count above 0 is bound to classes and cannot be deleted.
struct cbq_filter {
    int32_t kind;                   // CBQ_OBJ_FILTER
    cbq_node *node;                 // node in cbq_filters: flhandle, time of last match (ns)
    char flname[CBQ_NAME_MAX + 1];  // at most 20 characters, NUL-terminated; not unique
    uint16_t fllen;                 // characters of flname
    int32_t ref_count;              // class bindings (one per entry in a class's filters)
    cbq_list items;                 // every item, kinds 5..9; node handles are ithandles
    cbq_addr_item *loc_items;       // kind 5 chain: local addresses and subnets
    cbq_addr_item *rem_items;       // kind 6 chain: remote addresses and subnets
    cbq_port_item *port_items;      // kind 7 chain
    cbq_tos_item *tos_items;        // kind 8 chain
    cbq_url_item *url_items;        // kind 9 chain

    // Index and dynamic filters (filters.cc, appclass.cc).  The index
    // chains are kept by the list layer: every filter of cbq_filters is in
    // both while the index exists.
    cbq_filter *ix_hnext;  // next filter of the same chain by handle
    cbq_filter *ix_nnext;  // next filter of the same chain by name
    cbq_dyn_ent *dyn;      // a dynamic filter: its entry in its module's table; NULL for the others
};

// ------------------------------------------------------- class and ifd

#define CBQ_NPRIO 8               // priorities 0 (most urgent) .. 7
#define CBQ_QLIMIT 65536          // bytes: a packet queue is full at this total
#define CBQ_CTR_WRAP 0x7fffffffU  // class and flow counters count modulo this
#define CBQ_TCP_IDX 128           // chains of a class's index of queued TCP segments, at first
#define CBQ_TCP_IDX_MAX 2048      // chains at most, once its queue grows

struct cbq_qelem;
struct cbq_aqm;

// Sojourn histogram of a class (aqm.cc): log-linear buckets of the time a
// sent packet spent queued, in units of 1,024 ns: 16 exact buckets, then 8
// per doubling, the last one open.  Counts are halved when the total
// reaches CBQ_SOJ_DECAY, so the figures follow the recent packets.
#define CBQ_SOJ_NBUCKETS 272
#define CBQ_SOJ_DECAY 65536U

// Standing of a class in the scheduler's index (cbq_class.sched_set).
#define CBQ_SS_NONE 0      // not indexed (no packets, or served at once)
#define CBQ_SS_UNDER 1     // set: believed underlimit
#define CBQ_SS_BORROW 2    // set: believed able to borrow (WRR: allowance not positive)
#define CBQ_SS_BORROW_P 3  // set, WRR only: believed able to borrow, allowance positive
#define CBQ_SS_WAIT 4      // heap only: may send no earlier than sched_wake
#define CBQ_SS_NSETS 3     // standings with a set: UNDER .. BORROW_P
#define CBQ_SS_NEW 5       // list only: backlogged since the last decision, not yet filed
#define CBQ_SS_NGRP 64     // lender groups of borrowers, slot 0 meaning none

// The scheduler index's sets of one priority ring, by ring position: per
// standing UNDER .. BORROW_P a bitmap of the members in blocks of 64
// positions, with per block the lender groups of its members (bit
// sched_grp of each; it may hold groups that have left, which a search
// clears) and a bitmap of the blocks that hold members, so that filing a
// class and a search touch these words, not the class records.  Sized
// when the index is rebuilt (scheduler.cc).
struct cbq_ss_set {
    uint64_t *occ;    // nblk words, bit per position: a member
    uint64_t *grpm;   // nblk words: per block, the groups of its members (or more)
    uint64_t *top;    // ntop words, bit per block: the block has members
    uint64_t groups;  // the groups of all blocks (or more)
};

struct cbq_ss_ring {
    uint32_t nblk;                 // blocks of 64 positions over the ring; 0: no sets
    uint32_t ntop;                 // words of a block bitmap
    cbq_ss_set set[CBQ_SS_NSETS];  // per standing - 1
    cbq_class **at;                // the class at each position (nblk * 64 entries)
    uint8_t *grp;                  // per position: sched_grp of the member filed there
};

// Per-direction scheduler record, embedded in ifstate; zeroed when the
// root class is created.  Guarded by the interface lock on the packet path;
// configuration changes it inside the outer perimeter.
struct cbq_ifd {
    int32_t wrr_mode;                  // 1 WRR, 0 PRR
    int32_t sharing_;                  // CBQ_SHARING_* (korvo_wire.h): who borrows spare bandwidth first
    uint64_t share_epoch_;             // hierarchical sharing: stamp of the current decision
    uint32_t link_bits_per_sec;        // bits/s of the root at creation
    int32_t maxpkt_;                   // bytes; 1500 once the root exists
    cbq_class *prio_ring_[CBQ_NPRIO];  // per priority: ring head, the class tried first
    int32_t backlogged_[CBQ_NPRIO];    // per priority: classes with a non-empty queue
    int32_t num_[CBQ_NPRIO];           // per priority: classes (WRR only)
    int64_t alloc_[CBQ_NPRIO];         // per priority: sum of allotment_, bytes/s, >= 1 once touched (WRR)
    int64_t M_[CBQ_NPRIO];             // per priority: WRR divisor, bytes/s per round byte
    cbq_class *default_class;          // or NULL
    cbq_class *root_class;             // or NULL
    uint32_t backlog_mask_;            // bit p: backlogged_[p] > 0
    uint32_t prio_mask_;               // bit p: prio_ring_[p] not empty
    // No backlogged class may send before this time (ns): without the
    // index learnt when the last two scans found none (INT64_MIN after one
    // that found none), with it when the last decision found none; 0 when
    // the last found one or nothing is known.
    // A class that starts a backlog lowers it to its own time; cleared when
    // the rings or rates change (cbq_sched_reindex); a charge leaves it a
    // lower bound.
    int64_t sched_quiet_;
    // Without the index: no backlogged class is underlimit before this
    // time (ns), learnt when the last underlimit pass found none; 0 when
    // not known.  Cleared when a class starts a backlog and by
    // cbq_sched_reindex; a charge leaves it a lower bound.
    int64_t sched_under_;
    // The scheduler's index of the backlogged classes (scheduler.cc): per
    // standing and priority a set of classes ordered by ring position, and
    // one heap of the classes that wait for a time.
    int32_t sched_indexed_;               // 1: decisions use the index; 0: they scan the rings
    cbq_ss_ring sched_ring_[CBQ_NPRIO];   // per priority: the sets, in sched_mem_
    uint32_t sched_pmask_[CBQ_SS_NSETS];  // per standing - 1: bit p while ring p's groups are not 0
    void *sched_mem_;                     // the sets of every priority, or NULL
    size_t sched_memsz_;                  // bytes of sched_mem_
    cbq_class *sched_wait_;               // heap root (earliest sched_wake), or NULL
    cbq_class *sched_new_;                // classes backlogged since the last decision
    // Borrowers are filed by the lender they borrow from (a group, by slot
    // 1 .. CBQ_SS_NGRP - 1; slot 0: filed alone), so that a lender's change
    // of standing hides or shows its whole group at once.
    uint64_t sched_live_;                    // bit s: group s believed able to lend (bit 0 always)
    uint64_t sched_gused_;                   // bit s: slot s holds a group
    uint64_t sched_gwait_;                   // bit s: group s hidden until sched_gwake_[s]
    int64_t sched_gmin_;                     // ns: no hidden group wakes before this
    cbq_class *sched_glender_[CBQ_SS_NGRP];  // per slot: the lender, or NULL
    int32_t sched_gcount_[CBQ_SS_NGRP];      // per slot: members filed in the sets
    int64_t sched_gwake_[CBQ_SS_NGRP];       // ns: per hidden group, earliest time it may lend
};

// Class record (kind 3), owned by its ifstate's classes list.  The tree
// links, rates and WRR weights change only in configuration; the
// estimators, allowances, counters and the queue change on the packet path
// under the interface lock.
struct cbq_class {
    int32_t kind;                      // CBQ_OBJ_CLASS
    cbq_node *node;                    // node in ifstate.classes: clhandle, time of last use (ns)
    char clname[CBQ_NAME_MAX + 1];     // at most 20 characters, NUL-terminated
    uint16_t classlen;                 // characters of clname
    cbq_ifd *ifd;                      // scheduler record of the class's direction
    int32_t priority;                  // 0 (highest) .. 7
    uint8_t tos_out_mask;              // TOS bits rewritten on sent packets
    uint8_t tos_out_mark;              // value written under tos_out_mask
    uint32_t bits_per_sec;             // bits/s, allotted
    uint32_t bits_per_sec_max;         // bits/s, maximum with borrowing
    int32_t send_fl_event;             // non-zero: report this class's flows
    uint32_t allotment_;               // bytes/s: bits_per_sec >> 3
    int64_t w_allotment_;              // WRR allowance per round, bytes in 32.32 fixed point
    int64_t bytes_alloc_;              // WRR credit left, bytes in 32.32 fixed point
    int64_t avgidle;                   // ns: idle credit at the allotted rate
    int64_t avgidle_max;               // ns: idle credit at the maximum rate
    int64_t maxidle;                   // ns: cap of avgidle
    int64_t maxidle_max;               // ns: cap of avgidle_max
    int64_t last_time;                 // ns: clock at the last avgidle update
    int64_t last_time_max;             // ns: clock at the last avgidle_max update
    cbq_class *childp;                 // first child, or NULL
    cbq_class *nextp;                  // next sibling, or NULL
    cbq_class *prevp;                  // previous sibling, or NULL
    cbq_class *prio_nextp;             // next class of the same priority ring (circular)
    cbq_class *borrowp;                // lender (the parent) or NULL
    cbq_class *parentp;                // NULL for the root
    uint32_t npackets;                 // packets sent, with descendants (wraps at 2^31-1)
    uint32_t nbytes;                   // bytes sent, with descendants (wraps)
    uint32_t borrows;                  // packets sent by borrowing (wraps)
    uint32_t drops;                    // packets dropped, with descendants (wraps)
    uint32_t bdrops;                   // bytes dropped, with descendants (wraps)
    cbq_list filters;                  // bound filters (nodes refer, not own)
    cbq_list cl_flows;                 // flows with a cl_flow for this class (nodes refer)
    cbq_list q_;                       // class queue of cbq_qelem; its lock "cbq_lock"
    cbq_qelem *tcp_idx_[CBQ_TCP_IDX];  // queued TCP segments by flow and sequence number,
                                       // chains newest first (queues.cc); queue lock
    cbq_qelem **tcp_big_;              // the chains once the queue outgrew tcp_idx_, or NULL
    uint32_t tcp_nbig_;                // chains in tcp_big_ (a power of 2), 0 without
    // The queue's discipline (aqm.cc): NULL for the FIFO; and its limit,
    // set in configuration: full at qlimit_pkts_ packets when that is not
    // 0, else at qlimit_bytes_ bytes (0: CBQ_QLIMIT).
    cbq_aqm *aqm_;
    uint32_t qlimit_bytes_;
    uint32_t qlimit_pkts_;
    // Scheduler index (scheduler.cc); rebuilt whenever a ring or a rate
    // changes, interface lock on the packet path.
    int32_t sched_set;         // CBQ_SS_*; BORROW and BORROW_P also sit in the heap
    uint32_t ring_pos;         // position in its priority ring, counted from an anchor
    int64_t sched_wake;        // ns: heap key, the earliest time the standing may improve
    cbq_class *hp_child;       // heap: first child
    cbq_class *hp_next;        // heap: next sibling
    cbq_class *hp_prev;        // heap: previous sibling, or the parent for a first child
    int32_t sched_grp;         // group slot this class is filed in as a borrower, 0 for none
    int32_t grp_slot;          // group slot of the borrowers that this class lends to, 0 for none
    cbq_class *sched_newnext;  // next on ifd.sched_new_ (CBQ_SS_NEW)
    uint64_t share_stamp;      // hierarchical sharing: ifd.share_epoch_ while a lender below
                               // this class wants to lend (this class may not lend then)
    int32_t share_holds;       // hierarchical sharing: 1 while a child of this class has children,
                               // so that a lender below it may hold it back (cbq_sched_reindex)
    // The time tables last: what the classifier and the scheduler read of
    // every class they pass lies in the record's first cache lines.
    int64_t len2time_max_[256];  // ns for n bytes at bits_per_sec_max
    int64_t len2time_[256];      // ns for n bytes at bits_per_sec
    // Sojourn of the packets sent (cbq_soj_record), interface lock.
    uint32_t soj_total_;
    uint32_t soj_hist_[CBQ_SOJ_NBUCKETS];
};

// Queue element (kind 11): one queued packet, owned by its queue (a class
// queue or a holding queue); freed when the packet leaves.
struct cbq_qelem {
    int32_t kind;      // CBQ_OBJ_QELEM
    uint32_t len;      // bytes accounted: pkt_info len, or the message's byte count
    uint32_t tcp_seq;  // network byte order, from pkt_info
    uint32_t tcp_ack;  // network byte order, from pkt_info
    uint32_t tcp_len;  // bytes of TCP payload
    uint16_t fq_idx;   // fq_codel: the packet's flow queue
    uint8_t ip4;       // 1: iph holds a whole IPv4 header in its block (ECN can mark it)
    uint8_t pad;
    cbq_node *node;  // node in the queue: &qnode
    mblk_t *mp;      // the queued message, owned
    cbq_flow *flow;  // the packet's flow (or its datagram's), or NULL
    uint8_t *iph;    // the packet's IP header inside mp, or NULL
    cbq_url *url;    // the packet's URL record, or NULL
    // The element's node in its queue, allocated with it: one block per
    // queued packet, not two.  cbq_del_obj frees it with the element.
    cbq_node qnode;
    cbq_qelem *tcp_next;    // next (older) segment of its chain in the class's tcp_idx_
    cbq_qelem **tcp_pprev;  // the link that points to it there; NULL when not indexed
    // The flow records the packet was filed under when it was queued, so
    // that it counts in them as it leaves without searching its flow again.
    // Trusted only while cbq_flow_epoch still equals fl_epoch (no cl_flow
    // or item has been freed since); fl_it NULL: none.
    struct cbq_cl_flow *fl_l;
    struct cbq_item *fl_it;
    uint64_t fl_epoch;
    cbq_qelem *fq_next;  // fq_codel: next (newer) packet of its flow queue
};

// ------------------------------------------------------- packet records

// Per-packet record of extracted header fields.  Lives on the stack of
// whoever starts a packet's processing and is zeroed before use; its
// pointers point into the message and are valid only while the message is
// unchanged.  Multi-byte header values stay in network byte order.
struct pkt_info {
    uint8_t *iph;          // IPv4 header inside the message; NULL = not extracted
    int32_t dir;           // CBQ_DIR_IN or CBQ_DIR_OUT
    uint32_t len;          // bytes accounted, whole frame with MAC header; 0 = message byte count
    uint32_t laddr;        // local IPv4 address (source outbound, destination inbound)
    uint32_t raddr;        // remote IPv4 address
    uint16_t lport;        // local TCP/UDP port; 0 when none
    uint16_t rport;        // remote TCP/UDP port; 0 when none
    uint16_t mflag;        // more-fragments bit in place: 0x2000 or 0
    uint16_t ident;        // IP identification
    uint16_t offset;       // fragment offset, bytes
    uint16_t end;          // offset + IP payload length, bytes
    uint8_t proto;         // IP protocol
    uint8_t tcp_flags;     // TCP flags byte (first fragment only)
    uint32_t tcp_seq;      // network byte order
    uint32_t tcp_ack;      // network byte order
    uint32_t tcp_len;      // bytes of TCP payload
    cbq_flow *flow;        // the packet's flow record, or NULL
    uint8_t ether_src[6];  // MAC source (LAN mode)
    uint8_t ether_dst[6];  // MAC destination (LAN mode)
    uint8_t frame_type;    // 0 not extracted, 1 Ethernet II, 2 IEEE 802.3 + LLC
    uint16_t ether_type;   // Ethernet II type field, as a number (0x0800, 0x0806 ...)
    uint8_t ether_dsap;    // LLC destination SAP (IEEE frames)
    uint8_t flow_refused;  // 1 once add_global_flow refused the packet a flow at the cap
    int32_t is_ip;         // 1 for IPv4
    cbq_url *url;          // URL record of an HTTP request in the packet, or NULL
    uint8_t *data_end;     // end of data of the block holding the IP header
};

// Fragment entry: one fragment seen of a datagram, in offset order.
struct cbq_frag {
    cbq_frag *next;   // higher offset, or NULL
    cbq_frag *prev;   // lower offset, or NULL
    uint16_t offset;  // first byte of the fragment's data in the datagram
    uint16_t end;     // one past its last byte
    mblk_t *mp;       // the stored fragment, or NULL when sent on or freed
};

// Datagram record of the fragment table (one per datagram in progress),
// owned by its ifstate's frag_tbl; guarded by the interface lock.
struct cbq_dtgm {
    cbq_dtgm *next;     // next datagram of the chain
    cbq_dtgm *prev;     // previous datagram, NULL for the first of the chain
    uint32_t laddr;     // key
    uint32_t raddr;     // key
    uint8_t proto;      // key
    uint16_t ident;     // key
    int64_t created;    // ns at creation
    int32_t holes;      // gaps while in reassembly state; 0 otherwise
    cbq_frag *first;    // entry with the lowest offset
    cbq_frag *last;     // entry with the highest offset
    cbq_class *cl;      // class of the first fragment; NULL until known
    uint16_t expected;  // in-order state: offset the next fragment must start at; 0 in reassembly
    int32_t complete;   // 1 once seen whole
    int32_t to_keep;    // a fragment was admitted to a class queue: admit the others
    int32_t to_delete;  // a fragment was dropped: drop the others
    cbq_dtgm **bucket;  // the chain's anchor in frag_tbl
    cbq_flow *flow;     // the datagram's flow, or NULL
};

// ------------------------------------------------------------ instances

// Timer record: timeout id, then an age limit and a period.
struct cbq_timer {
    timeout_id_t id;  // 0 = not set
    int64_t age;      // ns
    int64_t period;   // us
};

#define CBQ_FRAG_BUCKETS 64
#define CBQ_FLOW_BUCKETS 64
#define CBQ_MAX_ROUTER_ADDR 10

#define CBQ_DIR_IN 1   // traced "UP"
#define CBQ_DIR_OUT 2  // traced "DOWN"

#define CBQ_IFACE_NORMAL 1
#define CBQ_LAN_MODE 2
#define CBQ_IFACE_PAIRED 3

// Per-direction interface state, embedded in its module instance.
struct ifstate {
    uint32_t ifhandle;    // 0 until attached
    uint32_t dir;         // CBQ_DIR_IN / CBQ_DIR_OUT
    cbq_module *module;   // owner
    queue_t *q;           // this side's queue
    queue_t *next_q;      // putnext/canputnext go through it
    int32_t configuring;  // 1 in config mode
    int32_t status;       // 0 off, 1 stats, 2 tos, 3 shaping
    int32_t enable;       // paired: re-enable the peer on drain
    cbq_ifd ifd;
    cbq_timer sched_timer;
    cbq_timer frag_timer;
    cbq_timer flow_timer;
    int32_t iface_mode;    // CBQ_IFACE_NORMAL, CBQ_LAN_MODE, CBQ_IFACE_PAIRED
    int32_t iptrans_mode;  // 1 "PROMISC"
    int32_t nonip_mode;    // 2 "DIRECT"
    int32_t know_router;
    uint8_t router_mac[6];
    uint32_t nrouter_addr;                      // entries of router_addr in use, <= 10
    uint32_t router_addr[CBQ_MAX_ROUTER_ADDR];  // network byte order
    uint32_t router_net[CBQ_MAX_ROUTER_ADDR];   // router_addr & local_netmask
    uint32_t mcast_mode;
    cbq_name peer_dev;  // name of the paired interface
    uint32_t peer_ifhandle;
    ifstate *peer_ifstate;
    uint8_t our_mac[6];
    uint32_t local_addr;                   // network byte order
    uint32_t local_netmask;                // network byte order
    cbq_list classes;                      // kind 3, creation order
    cbq_list holdq;                        // packets held during configuration
    cbq_dtgm *frag_tbl[CBQ_FRAG_BUCKETS];  // chain anchors
    uint32_t iptrans_malformed;            // LAN mode: malformed frames dropped here (wraps)
    cbq_clsidx *clsidx;                    // compiled bindings of the class tree, or NULL (classifier)
    // LAN mode, the router's MAC (iptrans.cc; interface lock): 1 once it
    // was learnt from traffic rather than configured (only a learnt MAC is
    // re-learnt), when that happened, and when the last console warning
    // about the router's MAC was written on this state (warnings that
    // traffic can cause come at most once a second).
    int32_t router_mac_learnt;
    int64_t router_learnt_at;  // ns (gethrtime)
    int64_t router_warned_at;  // ns (gethrtime); 0: never
    // The periodic flow pass in progress (flows.cc): it runs in slices of
    // bounded work, one per clock tick, from a cursor over the flow table.
    int32_t ft_phase;    // 0 no pass, 1 items without URL, 2 the rest
    uint32_t ft_bucket;  // bucket of the cursor
    cbq_flow *ft_next;   // next flow of that bucket; NULL: the bucket's head
};

// Module instance: one per stream the module is pushed on.
struct cbq_module {
    int32_t kind;                      // 0 unattached, 2, 12 or 13
    cbq_node *node;                    // NULL until attached
    char ifname[24];                   // "%s%d", at most 20 characters
    uint16_t ifname_len;               // 0 = not learnt ("<not set>")
    uint32_t ppa;                      // unit number
    uint32_t dl_mac_type;              // DLPI MAC type
    uint32_t mac_addr_sz;              // bytes of link header in front of IP; 0 = not learnt
    kmutex_t lock;                     // the interface lock
    cbq_list flows[CBQ_FLOW_BUCKETS];  // flow table of both directions
    cbq_flow **flow_idx;               // 5-tuple index of the flows: flow_idx_size chains, or NULL
    uint32_t flow_idx_size;            // chains of flow_idx, a power of 2; 0 = no index
    uint32_t nflows;                   // flows in the table: at most korvo_max_flows (0: no limit)
    uint32_t ref_mark;                 // mark of the flow pass's latest reference scan
    uint64_t ft_work;                  // work of the running flow pass slice (records, queue elements)
    ifstate out;                       // write side
    ifstate in;                        // read side

    // Dynamic FTP and TFTP filters of this interface (appclass.cc).  The
    // table and its counts are guarded by the interface lock (the packet
    // path looks entries up and adds pending ones); made entries change,
    // and the timer fields, only in writer jobs or close (exclusive).
    cbq_dyn_ent **dyn_tbl;     // chains by data connection, dyn_tbl_size of them; NULL while empty
    uint32_t dyn_tbl_size;     // a power of 2; 0 without a table
    uint32_t dyn_count;        // entries, pending and made: at most korvo_max_dyn_filters
    uint32_t dyn_full;         // 1 from the first refusal until the table has room again
    uint64_t dyn_refused;      // requests refused at the cap since the module was pushed
    uint32_t dyn_tftp_gen;     // cbq_cls_gen when dyn_tftp_any was found
    uint32_t dyn_tftp_any;     // 1 when some class of the module has a UDP port 69 item
    timeout_id_t dyn_tid;      // the reaping timer; 0 when not set
    uint32_t dyn_reap_cursor;  // chain the next reaping pass starts at
    // Requests waiting for the module's filter job (b_next chain, oldest
    // first; interface lock) and whether that job is scheduled: a flood of
    // new data connections costs one exclusive job per batch, not one per
    // filter.
    mblk_t *dyn_reqs_head;
    mblk_t *dyn_reqs_tail;
    uint32_t dyn_job_queued;
    timeout_id_t dyn_kick_tid;  // the tick after a full batch that schedules the next; 0 when not set

    // The cap on flows (flows.cc), interface lock; kept apart from the
    // table's hot fields above, which the packet path reads.
    uint32_t flows_full;     // 1 from the first refusal at the cap until a pass finds room
    uint64_t flows_refused;  // packets refused a new flow at the cap since the module was pushed

    // The record index (flows.cc), interface lock: the cl_flows and items
    // outside their slots, read by a lookup only when the slot misses.
    cbq_cl_flow **clf_idx;   // clf_idx_size chains, or NULL
    uint32_t clf_idx_size;   // a power of 2; 0 = no array
    uint32_t nclf_idx;       // cl_flows outside their flow's slots
    cbq_item **item_idx;     // item_idx_size chains, or NULL
    uint32_t item_idx_size;  // a power of 2; 0 = no array
    uint32_t nitem_idx;      // items outside their cl_flow's slot
};

// Driver instance: one per control stream.
struct cbq_driver {
    int32_t kind;    // CBQ_OBJ_DRIVER
    cbq_node *node;  // node in cbq_drivers
    queue_t *rq;     // read queue: events go up from here
    uint32_t minor;
    uint32_t event_mask;  // event codes this stream receives
    int32_t signo;        // signal per event; 0 none
    void *proc;           // proc_ref of the opener
    kmutex_t lock;        // guards lost
    uint32_t lost;        // events dropped since the last delivered
    uint32_t buf_size;    // read buffer size; 0 = ignore flow control
};

// ----------------------------------------------------------------- flows

// Flow records.  The packet path reaches a packet's counters from its flow
// record without a list walk: each record keeps its own list node inside
// it (node points at own), every flow holds one cl_flow slot per direction
// and every cl_flow one item slot, so the first class of each direction
// and the first item of a class -- all a conversation has, unless its TOS
// byte or URL varies or it is reclassified -- live in the flow's own
// allocation, in the lines right after its 5-tuple.  Records beyond the
// slots are allocated as before and found by cbq_find_cl_flow /
// is_item_in_cl_flow through the module's record index (flows.cc).  A slot
// is in use while its kind is set; freeing a slot's record zeroes it (it
// is never passed to kmem_free).  Records join their lists as any others,
// so list order and handles, and with them every query and event, are as
// with separate allocations.  Their lists have no lock (cbq_list_base), so
// a flow with both slots takes less memory than a flow, a cl_flow and an
// item did apart.

// Flow item (kind 16): counters per TOS byte and URL record of a cl_flow.
struct cbq_item {
    int32_t kind;               // CBQ_OBJ_ITEM; 0: a free slot
    cbq_node *node;             // node in the cl_flow's items (&own); time = last packet
    int64_t first_time;         // ns at creation
    uint32_t npackets;          // packets sent
    uint32_t nbytes;            // bytes sent
    uint32_t tos;               // TOS byte as sent, after any marking
    uint8_t slot;               // 1: the item slot of its cl_flow, not allocated alone
    cbq_url *url;               // URL record (by identity), or NULL
    cbq_node own;               // that node
    struct cbq_cl_flow *owner;  // the cl_flow it counts in (the record index's key)
    cbq_item *idx_next;         // next item of the same chain of the record index
};

// cl_flow (kind 14): one flow within one class and direction; owns its
// items.  The fields the lookup reads come before the item slot, the
// list of items (read only beyond the slot) last.
struct cbq_cl_flow {
    int32_t kind;           // CBQ_OBJ_CL_FLOW; 0: a free slot
    cbq_node *node;         // node in the flow's in_ or out_cl_flows (&own)
    cbq_class *cl;          // the class
    cbq_node *class_node;   // the node in cl->cl_flows created with this record
    uint8_t slot;           // 1: a cl_flow slot of its flow, not allocated alone
    uint8_t dir;            // CBQ_DIR_IN or CBQ_DIR_OUT (the record index's key)
    cbq_node own;           // that node
    cbq_item first;         // item slot
    struct cbq_flow *flow;  // the flow it belongs to (the record index's key)
    cbq_cl_flow *idx_next;  // next cl_flow of the same chain of the record index
    cbq_list_base items;    // kind 16
};

// Flow (kind 10), owned by a bucket of its module's flow table.  The node's
// time is the flow's last activity.  The flow owns its cl_flow records and
// its URL records; the 5-tuple never changes after creation.  The lookup's
// fields (5-tuple, chain, node) come first; the cl_flow slots follow.
struct cbq_flow {
    int32_t kind;                // CBQ_OBJ_FLOW
    cbq_node *node;              // node in the flow-table bucket (&own)
    uint32_t laddr;              // local IPv4 address, as pkt_info holds it
    uint32_t raddr;              // remote IPv4 address
    uint8_t proto;               // IP protocol
    uint16_t lport;              // local port; 0 without ports
    uint16_t rport;              // remote port
    cbq_flow *idx_next;          // next flow of the same chain of the module's 5-tuple index
    cbq_node own;                // that node
    struct cbq_module *module;   // the module whose table holds it
    int32_t tcp_state;           // -3 no SYN, -2 SYN, -1 SYN+ACK, 0 established
    cbq_cl_flow slots[2];        // cl_flow slots: [0] outbound (next to the lookup's
                                 // lines: its packets are filed when queued and
                                 // counted when they leave), [1] inbound
    cbq_list_base in_cl_flows;   // kind 14, inbound direction
    cbq_list_base out_cl_flows;  // kind 14, outbound direction
    cbq_list_base urls;          // kind 15, oldest first
    cbq_url *current_url;        // request whose response is being received
    uint32_t req_dir;            // direction of the last HTTP request; 0 none
    uint32_t stats_readers;      // class-flow statistics reads in progress
    int64_t stats_read_time;     // ns of the last statistics read
    // TCP handshake and HTTP request tracking (appclass.cc, flows.cc);
    // interface lock.
    uint32_t syn_dir;             // direction the handshake's SYN passed; 0 before it
    uint32_t req_seq_next;        // host order: end of the request data seen so far
    uint32_t req_seq_dir;         // direction req_seq_next follows; 0 none yet
    uint32_t resp_seq_next;       // host order: end of the response data seen so far
    uint32_t resp_seq_dir;        // direction resp_seq_next follows; 0 none yet
    uint32_t url_pending;         // URL records without a final response yet
    uint32_t url_skipped;         // requests refused a record, not yet reached by a response
    uint32_t url_lost;            // the response being received answers a refused request:
                                  // 1 until its final response, 2 after it; 0 otherwise
    struct cbq_url_carry *carry;  // a request line cut at a segment's end, or NULL
    // Marks of the flow timer pass (== module ref_mark: may be named).
    uint32_t ref_mark;    // by a queued packet or a fragment datagram
    uint32_t nourl_mark;  // by a queued packet without URL
};

// A request line cut at the end of its segment, waiting for the rest of
// the line in the next in-order segment of the same direction.  Allocated
// only while a line is pending; freed with its flow.
#define CBQ_CARRY_MAX 2048  // bytes of one request line that may be carried
struct cbq_url_carry {
    uint32_t dir;  // direction of the segments
    uint32_t seq;  // host order: sequence number the continuation starts at
    uint32_t len;  // bytes held
    char buf[CBQ_CARRY_MAX];
};

// Requests of one flow that get a URL record: at most this many without
// a final response, and at most this many records kept in all.
#define CBQ_URL_PENDING_MAX 64
#define CBQ_URL_KEEP_MAX 512

// Host values of fields kept in network byte order.
inline uint32_t cbq_net32(uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, sizeof b);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}
inline uint16_t cbq_net16(uint16_t v) {
    uint8_t b[2];
    std::memcpy(b, &v, sizeof b);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// TCP flag bits the handshake tracker reads.
#define CBQ_TH_SYN 0x02
#define CBQ_TH_ACK 0x10

// The packet's type-of-service byte, 0 when its IP header does not reach it.
inline uint8_t cbq_pkt_tos(const pkt_info *pkt) {
    return pkt->iph != NULL && pkt->data_end != NULL && pkt->data_end - pkt->iph >= 2 ? pkt->iph[1] : 0;
}

// The IP header a queued packet keeps for reading its TOS byte when it
// leaves: NULL when the header does not reach that byte.
inline uint8_t *cbq_pkt_tos_hdr(const pkt_info *pkt) {
    return pkt->iph != NULL && pkt->data_end != NULL && pkt->data_end - pkt->iph >= 2 ? pkt->iph : NULL;
}

// Flow table (interface lock held on the packet path; exclusive in
// configuration).  cbq_update_flows_tbl records a packet about to be sent
// or queued on cl (flow, cl_flow, item; TOS marking in modes 2 and 3);
// cbq_update_flow_stats counts one leaving packet (cbq_count_flow_pkt with
// the caller's clock reading).

// Bucket of a 5-tuple: the sum of the numeric values of its addresses,
// protocol and ports.  The fields are kept in network byte order; they are
// summed as numbers, so that consecutive ports or addresses fall into
// consecutive buckets (summing the stored words would, on a little-endian
// host, put 256 consecutive ports into one bucket).
inline uint32_t cbq_tuple_bucket(uint32_t laddr, uint32_t raddr, uint8_t proto, uint16_t lport,
                                 uint16_t rport) {
    return (cbq_net32(laddr) + cbq_net32(raddr) + proto + cbq_net16(lport) + cbq_net16(rport)) &
           (CBQ_FLOW_BUCKETS - 1);
}
// The flow-table bucket of the packet's 5-tuple (the idx of does_flow_exist).
inline uint32_t cbq_flow_bucket(const pkt_info *pkt) {
    return cbq_tuple_bucket(pkt->laddr, pkt->raddr, pkt->proto, pkt->lport, pkt->rport);
}
cbq_flow *does_flow_exist(cbq_module *m, uint32_t idx, const pkt_info *pkt);
cbq_flow *add_global_flow(ifstate *ifs, pkt_info *pkt);
void cbq_update_flows_tbl(ifstate *ifs, cbq_class *cl, pkt_info *pkt, cbq_dtgm *dtgm);
void cbq_update_flow_stats(ifstate *ifs, cbq_class *cl, cbq_flow *f, uint32_t len, uint8_t tos, cbq_url *url);
void cbq_count_flow_pkt(ifstate *ifs, cbq_class *cl, cbq_flow *f, uint32_t len, uint8_t tos, cbq_url *url,
                        int64_t now);
// The records cbq_update_flows_tbl filed a packet under (NULL members:
// none), for a packet that leaves under the same hold of the interface
// lock: counting it then needs no second search.  Valid only while that
// hold lasts.
struct cbq_flow_ref {
    cbq_flow *f;
    cbq_cl_flow *l;
    cbq_item *it;
};
void cbq_update_flows_tbl_ref(ifstate *ifs, cbq_class *cl, pkt_info *pkt, cbq_dtgm *dtgm, cbq_flow_ref *ref);
// Counts the cl_flow and item records freed (relaxed atomic): a reference
// to such records taken at epoch e is good while the count is still e.
extern uint64_t cbq_flow_epoch;
inline uint64_t cbq_flow_epoch_now() {
    return std::atomic_ref<uint64_t>(cbq_flow_epoch).load(std::memory_order_relaxed);
}
// cbq_count_flow_pkt, through ref when it names the item the packet counts in.
void cbq_count_flow_ref(ifstate *ifs, cbq_class *cl, const cbq_flow_ref *ref, cbq_flow *f, uint32_t len,
                        uint8_t tos, cbq_url *url, int64_t now);
cbq_cl_flow *cbq_find_cl_flow(cbq_flow *f, cbq_class *cl, uint32_t dir);
// Shared by the flow table and the application watchers: the flow's
// cl_flow list of a direction (inbound for 1, outbound otherwise), a zeroed
// record carrying its kind (or NULL), and a class's name as events carry it.
cbq_list_base *cbq_dir_cl_flows(cbq_flow *f, uint32_t dir);
void *cbq_new_record(size_t size, int32_t kind);
void cbq_put_clname(cbq_name *dst, const cbq_class *cl);
cbq_item *is_item_in_cl_flow(cbq_cl_flow *l, uint8_t tos, const cbq_url *url);
// The free of a cl_flow or item record: leaves the record index; true for
// a slot, which is zeroed instead of freed.
bool cbq_flow_rec_release(void *obj);
// Reports and removes the cl_flow records of cl in ifs's direction.
void cbq_delete_cl_flows(ifstate *ifs, cbq_class *cl);
// Class queue q: 1 when a queued packet carries exactly flow f and URL url /
// clears those references of every such packet.  Take the queue lock.
int is_item_in_q(cbq_list *q, const cbq_flow *f, const cbq_url *url);
void rm_item_from_q(cbq_list *q, const cbq_flow *f, const cbq_url *url);
void del_flow_from_frag_tbl(ifstate *ifs, const cbq_flow *f);
void tcp_state_machine(cbq_flow *f, const pkt_info *pkt);
// Flow timers: the periodic pass (arg: the ifstate) and the flushes (mode 1
// one direction, 2 the whole interface).
void cbq_flow_timer(void *arg);
void cbq_flush_flow_tbl(ifstate *ifs, int mode);
// Flow events: clears a 2760-byte event block and names ifs's interface
// (bare name) with code; fills one half (dir) of the next free entry.
void init_event(mblk_t *mp, ifstate *ifs, uint32_t code);
void add_cl_flow_to_event(mblk_t *mp, const cbq_flow *f, const cbq_cl_flow *l, const cbq_item *it,
                          uint32_t dir);
// Writes URL record u's text form at *w (before r), a NUL last; advances *w.
void cbq_urltoa(const cbq_url *u, char **w, char *r);

// Application watchers, in this order for every packet that is classified
// and for every packet of a passing direction whose other direction is
// active.  They look at the packet without taking it over: the HTTP
// watcher sets pkt->flow and pkt->url; the FTP and TFTP watchers hand a
// dynamic filter to a writer job (add_dyn_ftp_filt, add_dyn_tftp_filt,
// which consume the request).  Interface lock not held by the caller.
void cbq_extract_url(ifstate *ifs, mblk_t *mp, pkt_info *pkt);
void cbq_extract_ftp_port(ifstate *ifs, mblk_t *mp, pkt_info *pkt);
void cbq_extract_tftp_port(ifstate *ifs, mblk_t *mp, pkt_info *pkt);
void add_dyn_ftp_filt(queue_t *q, mblk_t *mp);
void add_dyn_tftp_filt(queue_t *q, mblk_t *mp);
// The module's filter job: the request it was scheduled with, then those
// that waited meanwhile, CBQ_DYN_BATCH at most, with one recompilation of
// the classes' index at the end.  Consumes mp.  Writer job.
void cbq_dyn_batch(queue_t *q, mblk_t *mp);
void cbq_dyn_kick(void *arg);
// The HTTP parsers over [start, end) of a payload: a request line (0, the
// packet's URL then a new record not yet in any list; -1), a status line
// (its status code, or -1), a request-target into the packet's URL record
// (0 or -1).  Interface lock held for the first and the last.
int extract_http_req(ifstate *ifs, const char *start, const char *end, pkt_info *pkt);
int extract_http_resp(const char *start, const char *end);
int extract_url(const char *s, const char *e, pkt_info *pkt);
// First occurrence of pattern inside [start, end), or NULL (also at a zero
// byte of the data).
const char *korvo_strstr(const char *start, const char *end, const char *pattern);
// Names the add-filter request def after the next free dynamic filter
// number: 0, or -1 when none is free.  Writer job.
int find_dyn_filt(uint8_t *def);

// Dynamic filters: bounded, looked up by data connection, reaped when idle.
// One entry per data connection for which a filter is pending (its writer
// job not run yet) or made.
struct cbq_dyn_ent {
    cbq_dyn_ent *next;  // next entry of the same chain of the module's table
    cbq_module *m;      // the module whose table holds it
    uint32_t laddr;     // the filter's items, as the packet holds them
    uint32_t raddr;
    uint16_t lport;  // of its port item: 0 any
    uint16_t rport;
    uint8_t proto;
    cbq_filter *fl;  // the filter once made; NULL while pending
};
// Forgets a dynamic filter's entry (the filter is being freed).  Context:
// exclusive (command, writer job, close); no lock held.
void cbq_dyn_filter_gone(cbq_filter *f);
// Deletes the module's dynamic filters with their bindings, cancels its
// reaping timer and frees its table.  Context: close (exclusive).
void cbq_dyn_module_gone(cbq_module *m);
// Gives back the tables of every module that has no dynamic filter left
// (after all filters were cleared).  Exclusive.
void cbq_dyn_tables_fit(void);
// The reaping timer (arg: the module) and its writer job.
void cbq_dyn_timer(void *arg);
void cbq_dyn_reap(queue_t *q, mblk_t *mp);
// Dynamic filters at most per interface (entries pending or made); beyond
// it new ones are refused and counted.
extern uint32_t korvo_max_dyn_filters;
// Requests refused at the cap, over all interfaces since loading.
extern uint64_t cbq_dyn_refused_total;
// Flows at most per interface (module instance, both directions); 0: no
// limit.  Beyond it a packet of a new conversation is classified, queued
// and sent as any other, but gets no flow (no flow statistics, no URL, no
// FTP or TFTP following), and is counted.
extern uint32_t korvo_max_flows;
// Packets refused a new flow at the cap, over all interfaces since loading.
extern uint64_t cbq_flows_refused_total;
// Whether m's flow table is at korvo_max_flows, so that add_global_flow
// makes no flow (one compare: a cap of 0 wraps to the largest value).
// Interface lock held, or exclusive.
inline bool cbq_flows_at_cap(const cbq_module *m) {
    return korvo_max_flows - 1U < m->nflows;
}
// Configuration changes that can alter a class choice (classifier.cc).
extern uint32_t cbq_cls_gen;

// ---------------------------------------------------------------- globals

extern cbq_list cbq_drivers;
extern cbq_list cbq_modules;
extern cbq_list cbq_arps;
extern cbq_list cbq_lans;
extern cbq_list cbq_filters;
extern int32_t cbq_daemon_minor;        // -1: no daemon
extern cbq_driver *cbq_daemon_drv;      // the daemon's driver instance (identity); valid while minor != -1
extern uint32_t korvo_debug;            // trace category mask
extern uint32_t korvo_sched_index_min;  // classes in its rings from which a direction schedules by its index
extern uint32_t cbq_g_prevhandle;       // handle of the class added last
extern int32_t cbq_fl_configuring;      // 1 inside a filter configuration
extern int32_t cbq_g_dyn_filt;
extern dev_info_t *_mi_driver_dev_info;  // saved by _mi_driver_attach; NULL before

// ------------------------------------------------------ trace helpers

// The interface name of a direction for traces: "<not set>" until learnt.
inline const char *cbq_ifs_name(const ifstate *ifs) {
    return ifs->module != NULL && ifs->module->ifname_len != 0 ? ifs->module->ifname : "<not set>";
}

// "UP" for the inbound direction, "DOWN" for the outbound one.
inline const char *cbq_ifs_dir(const ifstate *ifs) {
    return ifs->dir == CBQ_DIR_IN ? "UP" : "DOWN";
}

// The direction's name in events and replies: the interface name with
// "_in" or "_out", cut to 20 characters (a long interface name loses its
// suffix in part or whole), NUL-terminated in buf; returns its length.
inline size_t cbq_dir_name(const ifstate *ifs, char (&buf)[CBQ_NAME_MAX + 1]) {
    char name[CBQ_NAME_MAX + sizeof "_out"];
    const size_t n = strnlen(ifs->module->ifname, CBQ_NAME_MAX);
    std::memcpy(name, ifs->module->ifname, n);
    const char *suffix = ifs->dir == CBQ_DIR_IN ? "_in" : ifs->dir == CBQ_DIR_OUT ? "_out" : "";
    std::memcpy(name + n, suffix, std::strlen(suffix) + 1);
    name[CBQ_NAME_MAX] = '\0';
    const size_t len = std::strlen(name);
    std::memcpy(buf, name, len + 1);
    return len;
}

// ----------------------------------------------------------------- trace

#define CBQ_TRACE_MID 0x116

void cbq_do_trace(uint32_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Call sites test the mask first so that with tracing off no argument is
// evaluated; the test is marked unlikely so that the traced code stays out
// of the packet path's straight line.
#define CBQ_TRACE(level, ...)                        \
    do {                                             \
        if (__builtin_expect(korvo_debug != 0, 0)) { \
            cbq_do_trace((level), __VA_ARGS__);      \
        }                                            \
    } while (0)

// -------------------------------------------------------- entry points

int _init(void);
int _fini(void);
int _info(struct modinfo *modinfop);

int _mi_driver_attach(dev_info_t *devinfo, ddi_attach_cmd_t cmd);
int _mi_driver_detach(dev_info_t *devinfo, ddi_detach_cmd_t cmd);
int _mi_driver_info(dev_info_t *devinfo, ddi_info_cmd_t infocmd, void *arg, void **result);
int _mi_driver_identify(dev_info_t *devinfo);

// Linkage records of both faces (the stream table they share, the driver's
// character and device operations, the module switch entry).
extern struct streamtab cbq_info;
extern struct cb_ops _mi_driver_ops;
extern struct dev_ops cbq_d_ops;
extern struct fmodsw _mi_module_fmodsw;

int cbq_open(queue_t *q, dev_t *devp, int flag, int sflag, cred_t *credp);
int cbq_close(queue_t *q, int flag, cred_t *credp);
int cbq_wput(queue_t *q, mblk_t *mp);
int cbq_wsrv(queue_t *q);
int cbq_rput(queue_t *q, mblk_t *mp);
int cbq_rsrv(queue_t *q);
void cbq_ioctl(queue_t *q, mblk_t *mp);
int check_perms(cbq_driver *drv, cred_t *cred);
// True when drv is the daemon's stream (by identity, not by minor number).
bool cbq_is_daemon(const cbq_driver *drv);

// The packet path of a module stream: every outbound message (from_service
// 1 when the write service procedure calls) and every inbound message.
void cbq_write(ifstate *out, mblk_t *mp, int from_service);
void cbq_read(ifstate *in, mblk_t *mp);
// A packet of a direction whose status is not 0: held, passed on, or
// classified and queued, then the release loop.  No lock held.
void cbqenque(ifstate *ifs, mblk_t *mp, pkt_info *info);
// Paired streams' flow control: the write side's answer to the peer's
// one-byte M_CTL 0xba; 0 when handled (the caller frees mp), else -1.
int cbq_enable(mblk_t *mp, ifstate *out);
// Learns the interface facts from a private copy of a watched message and
// attaches the instance on an attach trigger; always frees mp.  q: the
// module stream's write queue.  Writer job only (qwriter from the packet
// path): inner perimeter for facts, outer for attach triggers.
void cbq_ill_init(queue_t *q, mblk_t *mp);

// Events to the control streams.  cbq_send_event builds and delivers an
// event of code 1, 2, 4, 8, 0x10 or 0x80 (ifs may be NULL; cl is read for
// 0x80 only).  cbq_really_send_event delivers a built event message to
// every subscribed control stream; the caller keeps mp and frees it.
void cbq_send_event(uint32_t code, ifstate *ifs, cbq_class *cl);
void cbq_really_send_event(mblk_t *mp);

// What the dispatcher offers a control command's handler; each handler takes
// the arguments its command needs.  The handler reads the record at *pp,
// writes reply fields into it in place and advances *pp past it; it never
// reads at or beyond end.  The dispatcher calls it only with at least the
// command's minimum record size left, so a handler of fixed-size records
// needs no check of its own; one whose record is longer than that minimum
// (counts, items, list entries) checks the rest against end.
struct cbq_cmd_args {
    uint8_t **pp;     // request cursor
    uint8_t *end;     // end of the request data
    cbq_errblk *err;  // the error block, zeroed per request
    queue_t *q;       // the control stream's write queue
    int cmd;          // the command code
};

// --------------------------------------------------------------- objects

cbq_node *cbq_add_obj(cbq_list_base *list, cbq_node *after, void *obj);
// cbq_add_obj through a node the caller provides, zeroed, inside obj (a
// queue element's qnode); cannot fail.
void cbq_link_obj(cbq_list_base *list, cbq_node *after, void *obj, cbq_node *node);
void cbq_del_obj(cbq_list_base *list, cbq_node *node, int mode);
cbq_node *cbq_obj_by_hdl(cbq_list_base *list, uint32_t handle);
uint32_t find_free_handle(cbq_list_base *list);
void cbq_del_list(cbq_list_base *list);
// Empties a list head: head and tail NULL, next_handle 1, count and bytes 0.
void cbq_init_list(cbq_list_base *list);

void cbq_set_if(cbq_errblk *blk, const char *name);
void cbq_set_ifh(cbq_errblk *blk, uint32_t ifhandle);
void cbq_set_ifh_class(cbq_errblk *blk, uint32_t ifhandle, const char *clname);
void cbq_set_ifh_clh(cbq_errblk *blk, uint32_t ifhandle, uint32_t clhandle);
void cbq_set_ifh_class_clh(cbq_errblk *blk, uint32_t ifhandle, const char *clname, uint32_t clhandle);
void cbq_set_flh(cbq_errblk *blk, uint32_t flhandle);
void cbq_set_ifh_flh(cbq_errblk *blk, uint32_t ifhandle, uint32_t flhandle);
void cbq_set_fl(cbq_errblk *blk, const char *flname);
void cbq_set_flh_clh(cbq_errblk *blk, uint32_t flhandle, uint32_t clhandle);
void cbq_set_ifh_clh_flh(cbq_errblk *blk, uint32_t ifhandle, uint32_t clhandle, uint32_t flhandle);

// ------------------------------------------------------------- instances

int cbq_add_drv(queue_t *q, uint32_t minor);
void cbq_del_drv(queue_t *q);
int cbq_add_mod(queue_t *q);
void cbq_del_mod(queue_t *q);
cbq_module *cbq_mod_by_name(int kind, const cbq_name *name);
ifstate *cbq_ifstate_by_hdl(cbq_list *list, uint32_t ifhandle);
uint32_t cbq_free_ifhandle(cbq_list *list);
int cbq_is_peer_ifstate_valid(ifstate *ifs);
void cbq_clear_interface(ifstate *ifs);
int cbq_is_enabled(ifstate *ifs);
int cbq_is_configuring(ifstate *ifs);

// Interface configuration commands.  Each reads one record at *pp (the
// dispatcher guarantees the record size), advances *pp past it and returns
// 0, or leaves *pp and returns an error code with err filled.
int cbq_set_config(uint8_t **pp, int cmd, cbq_errblk *err);
int cbq_clear_hierarchy(uint8_t **pp, cbq_errblk *err);
int cbq_set_if_status(uint8_t **pp, cbq_errblk *err);
int cbq_set_if_info(uint8_t **pp, cbq_errblk *err);
// Commands on the control stream itself; q is its write queue.
int cbq_set_event_mask(queue_t *q, uint8_t **pp);
int cbq_enable_signal(queue_t *q, uint8_t **pp, int cmd);
int cbq_set_buf_size(queue_t *q, uint8_t **pp);
// Interface queries: they change nothing but the reply fields of their
// records.  0 or an error code with err filled.
int cbq_get_num_ifaces(uint8_t **pp);
int cbq_list_ifaces(uint8_t **pp, uint8_t *end, cbq_errblk *err);
int cbq_get_iface(uint8_t **pp, cbq_errblk *err);
int cbq_get_if_counters(uint8_t **pp, cbq_errblk *err);
int cbq_sharing(uint8_t **pp, int cmd, cbq_errblk *err);  // CBQ_SET_SHARING, CBQ_GET_SHARING
int cbq_get_event_mask(queue_t *q, uint8_t **pp);

// --------------------------------------------------------------- classes

// Adds v to a class or flow counter that counts modulo 2^31 - 1: a result
// above 0x7fffffff is replaced by its remainder modulo 0x7fffffff (so
// 0x80000000 becomes 1).  Returns true when it wrapped, for the caller's
// overflow trace.  The sum is formed in 64 bits, so no addend is lost.
inline bool cbq_ctr_add(uint32_t *ctr, uint32_t v) {
    uint64_t sum = static_cast<uint64_t>(*ctr) + v;
    if (sum > CBQ_CTR_WRAP) {
        *ctr = static_cast<uint32_t>(sum % CBQ_CTR_WRAP);
        return true;
    }
    *ctr = static_cast<uint32_t>(sum);
    return false;
}

cbq_class *cbq_newclass(ifstate *ifs, const cbq_add_class_req *req, cbq_class *parent, cbq_class *borrow,
                        cbq_class *prev, int *err);
void cbq_set_cl_param(cbq_class *cl, uint32_t bps, uint32_t bps_max);
void cbq_wrr_set_weights(cbq_ifd *ifd);
cbq_class *class_by_hdl(ifstate *ifs, uint32_t handle, int *err);
cbq_class *class_by_name(ifstate *ifs, const char *name, uint16_t len);
int does_class_exist(ifstate *ifs, const char *name, uint16_t len);
int is_a_parent(ifstate *ifs, cbq_class *cl);
void cbq_delete_class_t(ifstate *ifs, cbq_class *cl);
void cbq_update_cl_stats(cbq_class *cl, uint32_t len);
// Priority rings: link cl in just before the head of its priority's ring /
// take it out (shared by creation, modification and deletion).
void cbq_prio_ring_join(cbq_ifd *ifd, cbq_class *cl);
void cbq_prio_ring_leave(cbq_ifd *ifd, cbq_class *cl);

// Class commands.  Each reads one record at *pp (never at or beyond end),
// advances *pp past it on success and returns 0, or leaves *pp and returns
// an error code with err filled.
int cbq_add_class(uint8_t **pp, cbq_errblk *err);
int cbq_mod_class(uint8_t **pp, cbq_errblk *err);
int cbq_del_class(uint8_t **pp, cbq_errblk *err);
int cbq_add_cl_filter(uint8_t **pp, uint8_t *end, int cmd, cbq_errblk *err);
// Unbinds every filter of cl, lowering each filter's ref_count.
void del_cl_filters(cbq_class *cl);
// Removes every binding of filter f, in every class of every interface,
// until its ref_count is 0.  Context: exclusive; no lock.
void cbq_unbind_filter(cbq_filter *f);
// Class queries and statistics.  The fixed-size handlers advance *pp past
// their record whatever they answer; the list handlers set it to end.
int cbq_get_num_classes(uint8_t **pp, cbq_errblk *err);
int cbq_list_cl_names(uint8_t **pp, uint8_t *end, cbq_errblk *err);
int cbq_get_class(uint8_t **pp, cbq_errblk *err);
int cbq_get_num_cl_fl(uint8_t **pp, cbq_errblk *err);
int cbq_get_cl_fl(uint8_t **pp, uint8_t *end, cbq_errblk *err);
int cbq_get_cl_stats(uint8_t **pp, cbq_errblk *err);
int cbq_get_cl_queue(uint8_t **pp, cbq_errblk *err);
int cbq_reset_cl_stats(uint8_t **pp, cbq_errblk *err);
// Class flow statistics: the number of a class's flows, and one page of its
// items (entries with their URL texts) from a flow and item handle on.
int cbq_get_num_cl_flows(uint8_t **pp, cbq_errblk *err);
int cbq_get_cl_flow_stats(uint8_t **pp, uint8_t *end, cbq_errblk *err);
// Fills one class pair entry at entry (64 bytes, unaligned) from cl.
void set_pairp(uint8_t *entry, const cbq_class *cl);

// --------------------------------------------------------------- filters

// Filter commands, in the form of the class commands above.  cbq_add_filter
// takes the whole request from *pp to end and does not advance *pp.
int cbq_add_filter(uint8_t **pp, uint8_t *end, cbq_errblk *err);
int cbq_del_filter(uint8_t **pp, uint8_t *end, int cmd, cbq_errblk *err);
int cbq_set_fl_config(uint8_t **pp, int cmd);
// 1 when a filter has exactly len characters equal to name, else 0.
int cbq_does_filt_exist(const char *name, uint16_t len);
// The filter index by handle and by name (filters.cc), kept in step with
// cbq_filters by the list layer: cbq_fl_index_add after a filter joins the
// list (its name already written), cbq_fl_index_del before it leaves.
void cbq_fl_index_add(cbq_filter *f);
void cbq_fl_index_del(cbq_filter *f);
cbq_node *cbq_fl_node_by_hdl(uint32_t handle);
// Frees a filter that no class binds, with its items; its entry in
// cbq_filters goes.  Context: exclusive; no lock.
void cbq_free_filter(cbq_filter *f);
// The CBQ_FLF_* flags the filter queries report for f.
uint16_t cbq_fl_flags(const cbq_filter *f);
// Frees every filter; the caller has removed every class binding first.
void cbq_clear_filters(void);
// Filter queries.  cbq_get_num_fl advances *pp past its 4-byte record; the
// list handlers take the rest of the buffer and set *pp to end on success.
int cbq_get_num_fl(uint8_t **pp);
int cbq_list_fl(uint8_t **pp, uint8_t *end, cbq_errblk *err);
int cbq_get_filter(uint8_t **pp, uint8_t *end, cbq_errblk *err);

// ------------------------------------------------------- URL unescaping

// raw's text with its %XX escapes decoded into a new token *unesc_tok: 0
// when a decoded copy was made; -1 (unesc_tok untouched) for an empty
// token, a text without "%", an invalid escape or no memory.
int cbq_unescape_token(const cbq_url_token *raw, cbq_url_token *unesc_tok);
// Decodes the escape whose "%" is at byte pos of the working token w in
// place: 0, or -1 when the two bytes after it are not hexadecimal digits.
int unesc(cbq_url_token *w, uint32_t pos);
// The number written in [start, end) in base (digits 0-9, A-F, a-f whatever
// the base), in unsigned 32-bit arithmetic; -1 for any other byte.
int32_t cbq_atoi(const char *start, const char *end, uint32_t base);

// ---------------------------------------------------------------- queues

#define CBQ_Q_FRONT 1  // cbq_addq position / cbq_getq end: the front
#define CBQ_Q_BACK 2   // any other value: the back

int cbq_addq(cbq_list *q, mblk_t *mp, cbq_dtgm *dtgm, pkt_info *pkt, int pos);
mblk_t *cbq_getq(cbq_list *q, int end, cbq_flow **flow, uint8_t **iph, cbq_url **url, uint32_t *len);
// cbq_getq that also gives, in *ref, the flow records the packet was filed
// under while they are sure to exist (else NULL members).  Interface lock
// held.
mblk_t *cbq_getq_ref(cbq_list *q, int end, cbq_flow **flow, uint8_t **iph, cbq_url **url, uint32_t *len,
                     cbq_flow_ref *ref, int64_t *qtime = NULL);
// Frees the chains a class's TCP index grew to; the class is being freed.
void cbq_tcp_idx_free(cbq_class *cl);
void cbq_rmq(ifstate *ifs, cbq_list *q);
void cbq_xferq(ifstate *ifs, cbq_list *q);
void cbq_reclassq(ifstate *ifs, int pass);
void cbq_flush_classq(ifstate *ifs);
void cbq_drop_action(cbq_class *cl, mblk_t *mp, cbq_dtgm *dtgm, uint32_t len);
void cbq_queue_packet(ifstate *ifs, cbq_class *cl, mblk_t *mp, cbq_dtgm *dtgm, pkt_info *pkt);
// Packet path: queues a whole datagram as cbq_queue_packet does, or, when
// the scheduler would release it the moment it was queued, serves it at
// once and returns it for the caller to pass on after dropping the lock.
// Interface lock held.
mblk_t *cbq_queue_or_release(ifstate *ifs, cbq_class *cl, mblk_t *mp, pkt_info *pkt);
// Watcher of the packet path, NULL unless a program that runs the kernel
// in its own process sets it (the replay tool learns from it which class
// took each frame it feeds).  Called with every class a packet is given to
// (cbq_queue_packet, cbq_queue_or_release), before the admission decision,
// interface lock held: it must not block, nor call into the kernel.  Unset
// it costs one load and test per packet.
extern void (*cbq_queue_watch)(const cbq_class *cl, const mblk_t *mp);

// ------------------------------------------------------- fragment table

// Who has a fragment's message after insert_frag_in_tbl / cbq_ip_reassemble.
#define CBQ_FRAG_CALLER 0  // still the caller's: send it now, or free it (to_delete)
#define CBQ_FRAG_TAKEN 1   // stored in the datagram, or freed as a duplicate
#define CBQ_FRAG_QUEUED 2  // queued on the root class; leave the datagram alone

// Release actions of cbq_delete_dtgm, applied to each stored message.
#define CBQ_DTGM_QUEUE 0    // queued with the datagram on its class (or the root)
#define CBQ_DTGM_PASS 1     // passed on, freed when the next queue does not accept
#define CBQ_DTGM_DISCARD 2  // freed
#define CBQ_DTGM_FORGET 3   // left alone: its ownership moved elsewhere

cbq_dtgm *insert_frag_in_tbl(ifstate *ifs, mblk_t *mp, pkt_info *pkt, int *disp);
int cbq_ip_reassemble(ifstate *ifs, mblk_t *mp, cbq_dtgm *dtgm, uint16_t mflag, uint16_t offset, uint16_t end,
                      pkt_info *pkt);
cbq_dtgm *cbq_delete_dtgm(ifstate *ifs, cbq_dtgm *dtgm, int action);
void cbq_frag_timer(void *arg);  // arg: the ifstate
void cbq_flush_frag_tbl(ifstate *ifs);
void cbq_xfer_frag(ifstate *ifs, cbq_class *cl);
void cbq_flush_class_frags(ifstate *ifs, cbq_class *cl);

// ------------------------------------------------------------ classifier

// Case folding of the URL comparisons: A..Z and 193..218 map 32 higher.
extern const uint8_t charmap[256];

void cbq_extract_header(ifstate *ifs, mblk_t *mp, pkt_info *pkt);
cbq_class *classify_pkt(ifstate *ifs, mblk_t *mp, pkt_info *pkt);
int check_one_class(cbq_class *cl, pkt_info *pkt);
int check_one_filter(cbq_filter *fl, pkt_info *pkt);
int urlcmp(const cbq_url *pattern, const cbq_url *url);
int tokcmp(const cbq_url_token *p, const cbq_url_token *t);
int tokcasecmp(const cbq_url_token *p, const cbq_url_token *t);
int fstrcmp(const char *p, const char *t);
int fstrcasecmp(const char *p, const char *t);
int bstrcmp(const cbq_url_token *p, const cbq_url_token *t);
int bstrcasecmp(const cbq_url_token *p, const cbq_url_token *t);
// The walk of the class tree that classify_pkt answers for: the class that
// receives the packet (the default or the root class when no child of the
// root accepts), NULL only without a root.  Stamps like classify_pkt;
// parks nothing.  Packet path, no lock.
cbq_class *cbq_classify_walk(ifstate *ifs, const pkt_info *pkt);
// Compiled classification.  Configuration code that changes what the walk
// would choose (the class tree, a binding, the items of a bound filter)
// calls cbq_cls_changed; from then on every direction classifies by the
// walk until cbq_cls_sync, at the end of the exclusive section, compiles
// the directions again.  cbq_cls_free drops a direction's compiled form
// (teardown).  cbq_cls_ready is 1 when classify_pkt would use it.  All but
// cbq_cls_ready: outer perimeter, exclusive; no lock.
void cbq_cls_changed(void);
void cbq_cls_sync(void);
void cbq_cls_free(ifstate *ifs);
int cbq_cls_ready(const ifstate *ifs);
// The classification entry: headers, inspection, class, fragment table,
// queue.  Takes the message over.  Called with no lock held.
void cbq_class_queue(ifstate *ifs, mblk_t *mp, pkt_info *pkt);
// The same from the packet path (release 1): a whole datagram that the
// scheduler would release at once leaves here, and the answer is 1 when
// the release loop has nothing to do after it: nothing was queued, or the
// scheduler, asked under the same lock hold, lets nothing leave yet.
// release 0 is cbq_class_queue.  Called with no lock held.
int cbq_class_queue_rel(ifstate *ifs, mblk_t *mp, pkt_info *pkt, int release);

// ------------------------------------------------------- LAN mode

// Dispositions of a frame from the LAN (cbq_rcv_from_network).
#define CBQ_NET_DROP 1    // freed
#define CBQ_NET_ROUTER 2  // to the router, unshaped
#define CBQ_NET_SHAPE 8   // classified and queued on the router side
// Destinations of a frame from the router (bits of cbq_rcv_from_router).
#define CBQ_RTR_NET 0x04  // on to the LAN
#define CBQ_RTR_IP 0x10   // a copy up to this host's IP (cbq_modules)
#define CBQ_RTR_ARP 0x20  // copies up to this host's ARP streams (cbq_arps)

void extract_ether_header(mblk_t *mp, pkt_info *pkt);
void cbq_extract_frame_header(ifstate *ifs, mblk_t *mp, pkt_info *pkt);
// 1 keep, 0 drop (the caller frees).  ifs: a paired inbound state.
int cbq_keep_pkt(ifstate *ifs, mblk_t *mp, pkt_info *pkt);
int cbq_rcv_from_network(ifstate *ifs, mblk_t *mp, pkt_info *pkt);
int broadcast_from_network(ifstate *ifs, pkt_info *pkt);
int multicast_from_network(ifstate *ifs, pkt_info *pkt);
int cbq_rcv_from_router(ifstate *ifs, mblk_t *mp, pkt_info *pkt);
// Copies of mp up to the local streams of list; mp stays the caller's.
void cbq_sendup(cbq_list *list, mblk_t *mp, pkt_info *pkt);
mblk_t *leaddudind(mblk_t *mp, const uint8_t *src, const uint8_t *dst, uint16_t sap, int group);

// ------------------------------------------------------------- scheduler

// Lowest set bit of each byte value (entry 0 is 0): the most urgent
// backlogged priority of a backlog mask.
extern const uint8_t rmc_mask2pri[256];

mblk_t *cbq_dequeue_next(ifstate *ifs);
// The same decision by testing every class of every backlogged priority,
// as the index stands in for: the reference the tests compare the index
// with.  Takes and releases the interface lock.
mblk_t *cbq_dequeue_next_scan(ifstate *ifs);
// The index of backlogged classes: rebuilt from the rings after a ring, a
// rate or a lender changed (configuration), and told of a class whose
// queue has just received its first packet (interface lock held).
void cbq_sched_reindex(cbq_ifd *ifd);
void cbq_sched_activate(cbq_class *cl);
// Frees the index's sets (before the record is zeroed for a new root).
void cbq_sched_free(cbq_ifd *ifd);
mblk_t *_rmc_prr_dequeue_next(ifstate *ifs);
mblk_t *_rmc_wrr_dequeue_next(ifstate *ifs);
int rmc_can_borrow(cbq_class *cl, cbq_class **lender);
void cbq_update_util(cbq_class *cl, uint32_t len, cbq_class *lender);
void cbq_sched_timer(void *arg);  // arg: the ifstate
void cbq_ip_set_tos(uint8_t *iph, uint8_t tos);
void cbq_mod_tos_out(cbq_class *cl, uint8_t *iph);
// The release loop: while the queue after next_q accepts, pass on what the
// scheduler allows.  Run after each classified packet that did not leave at
// once (unless the scheduler, asked as it was queued, let nothing leave
// yet) and by the scheduler timer; no lock held by the caller.
void cbq_deque(ifstate *ifs);
// True when a decision of ifs now would answer that nothing may leave,
// without scanning: what the release loop would find at once.  Reads the
// clock only when the scheduler has learnt a time.  Interface lock held.
bool cbq_sched_quiet_now(const ifstate *ifs);
// True when cl, about to receive a packet into its empty queue while no
// class of ifs holds packets, may send it at once: underlimit at *now (the
// clock read for the decision) and the next queue accepting.  Interface
// lock held.
bool cbq_idle_may_send(ifstate *ifs, cbq_class *cl, int64_t *now);
// Serves cl's packet mp (len bytes) at time now as the scheduler serves a
// packet taken from its queue, cl lending to itself; cl counts as
// backlogged on entry.  flow, url and iph (NULL or a header whose TOS byte
// lies in its block, cbq_pkt_tos_hdr) count it in its flow item.  Returns
// mp.  ref: what cbq_update_flows_tbl_ref filed it under, or NULL.
// Interface lock held.
mblk_t *cbq_serve_now(ifstate *ifs, cbq_class *cl, mblk_t *mp, uint32_t len, cbq_flow *flow, uint8_t *iph,
                      cbq_url *url, int64_t now, const cbq_flow_ref *ref);

// Inline: every packet the scheduler serves is taken through it.
// cbq_q_take: takes the element of node out of q (queue lock held) and
// returns its message, filling the non-NULL out arguments as cbq_getq_ref
// does; *qtime receives when the packet was queued.
inline mblk_t *cbq_q_take(cbq_list *q, cbq_node *node, cbq_flow **flow, uint8_t **iph, cbq_url **url,
                          uint32_t *len, cbq_flow_ref *ref, int64_t *qtime) {
    cbq_qelem *e = static_cast<cbq_qelem *>(node->obj);
    if (qtime != NULL) {
        *qtime = node->time;
    }
    if (e->tcp_pprev != NULL) {
        *e->tcp_pprev = e->tcp_next;
        if (e->tcp_next != NULL) {
            e->tcp_next->tcp_pprev = e->tcp_pprev;
        }
    }
    q->bytes -= e->len;
    if (ref != NULL) {
        *ref = e->fl_it != NULL && e->flow != NULL && e->fl_epoch == cbq_flow_epoch_now()
                   ? cbq_flow_ref{e->flow, e->fl_l, e->fl_it}
                   : cbq_flow_ref{NULL, NULL, NULL};
    }
    if (flow != NULL) {
        *flow = e->flow;
    }
    if (iph != NULL) {
        *iph = e->iph;
    }
    if (url != NULL) {
        *url = e->url;
    }
    if (len != NULL) {
        *len = e->len;
    }
    mblk_t *mp = e->mp;
    cbq_del_obj(q, node, 1);
    return mp;
}

inline mblk_t *cbq_getq_ref(cbq_list *q, int end, cbq_flow **flow, uint8_t **iph, cbq_url **url,
                            uint32_t *len, cbq_flow_ref *ref, int64_t *qtime) {
    mutex_enter(&q->lock);
    cbq_node *node = end == CBQ_Q_FRONT ? q->head : q->tail;
    if (node == NULL) {
        mutex_exit(&q->lock);
        if (ref != NULL) {
            *ref = cbq_flow_ref{NULL, NULL, NULL};
        }
        return NULL;
    }
    mblk_t *mp = cbq_q_take(q, node, flow, iph, url, len, ref, qtime);
    mutex_exit(&q->lock);
    return mp;
}

// ------------------------------------------------------ queue disciplines
//
// aqm.cc.  A class's discipline only chooses which of its queued packets
// leaves when the scheduler serves the class, and which are dropped on
// the way; its packets stay in q_ in arrival order, with the same
// accounting, so everything that walks or empties a class queue works as
// for the FIFO.  Interface lock held on the packet path; configuration
// (exclusive in the outer perimeter) changes and frees it.

// Whether cl's queue is full by its limit.
inline bool cbq_cl_full(const cbq_class *cl) {
    if (cl->qlimit_pkts_ != 0) {
        return cl->q_.count >= cl->qlimit_pkts_;
    }
    return cl->q_.bytes >= (cl->qlimit_bytes_ != 0 ? cl->qlimit_bytes_ : CBQ_QLIMIT);
}

// The bucket of a sojourn of ns nanoseconds in a class's histogram.
inline uint32_t cbq_soj_bucket(int64_t ns) {
    const uint64_t v = ns > 0 ? static_cast<uint64_t>(ns) >> 10 : 0;
    if (v < 16) {
        return static_cast<uint32_t>(v);
    }
    const uint32_t e = 63U - static_cast<uint32_t>(__builtin_clzll(v));  // >= 4
    const uint32_t b = 16U + (e - 4U) * 8U + static_cast<uint32_t>((v >> (e - 3U)) & 7U);
    return b < CBQ_SOJ_NBUCKETS ? b : CBQ_SOJ_NBUCKETS - 1U;
}
void cbq_soj_decay(cbq_class *cl);
// Counts a sent packet's sojourn.  Interface lock held.
inline void cbq_soj_record(cbq_class *cl, int64_t ns) {
    cl->soj_hist_[cbq_soj_bucket(ns)] += 1;
    if (++cl->soj_total_ >= CBQ_SOJ_DECAY) {
        cbq_soj_decay(cl);
    }
}
// The permille-th permille of cl's sojourn histogram, ns (the middle of
// its bucket); 0 when it is empty.
uint64_t cbq_soj_percentile(const cbq_class *cl, uint32_t permille);

// The salt of the flow-queue hash, chosen at the first fq_codel
// configuration after load (a test may set it before).
extern uint32_t korvo_fq_salt;
// The flow queue of a 5-tuple among nflows (a power of 2) under salt.
uint32_t cbq_fq_index(uint32_t laddr, uint32_t raddr, uint16_t lport, uint16_t rport, uint8_t proto,
                      uint32_t salt, uint32_t nflows);
// A new element e of cl's queue (queue lock held) joins its flow queue.
void cbq_aqm_enqueue(cbq_class *cl, cbq_qelem *e, const pkt_info *pkt);
// cl's queue is full (and not empty) as a packet arrives: fq_codel drops
// from the head of its fattest flow queue, never the class's last packet.
void cbq_aqm_overflow(cbq_class *cl);
// The packet the discipline sends next when cl is served at now (its
// CoDel drops and marks made on the way), taken from the queue as
// cbq_getq_ref takes one; never NULL while the queue holds a packet.
mblk_t *cbq_aqm_getq(cbq_class *cl, int64_t now, cbq_flow **flow, uint8_t **iph, cbq_url **url, uint32_t *len,
                     cbq_flow_ref *ref, int64_t *qtime);
// Queued element e of cl is about to account len bytes instead of e->len
// (a TCP segment replaced in place); queue lock held.
void cbq_aqm_resize(cbq_class *cl, const cbq_qelem *e, uint32_t len);
// cl's queue was emptied as a whole (the elements are gone): forget them.
void cbq_aqm_reset(cbq_class *cl);
// The class is being freed.
void cbq_aqm_free(cbq_class *cl);
// Bytes of kernel memory a queue element holds besides its message.
inline uint32_t cbq_elem_bytes() {
    return static_cast<uint32_t>(sizeof(cbq_qelem));
}
// The discipline's commands (CBQ_SET_CL_QDISC, CBQ_GET_CL_QDISC,
// CBQ_GET_CL_QSTATS); fixed-size handlers as the class commands are.
int cbq_set_cl_qdisc(uint8_t **pp, cbq_errblk *err);
int cbq_get_cl_qdisc(uint8_t **pp, cbq_errblk *err);
int cbq_get_cl_qstats(uint8_t **pp, cbq_errblk *err);
// The interface state and class a class query names, or NULL with *rc
// and the error block set (classes.cc).
cbq_class *cbq_query_target(const char *fn, uint32_t ifhandle, uint32_t clhandle, cbq_errblk *err, int *rc,
                            ifstate **ifs);
