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

#include <sys/ddi.h>
#include <sys/kmem.h>
#include <sys/ksynch.h>
#include <sys/stream.h>

#include <cstdint>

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
#define CBQ_HDL_NONE 0xffffU       // no object
#define CBQ_HDL_ROOT 0xfffeU       // the root class
#define CBQ_HDL_DEFAULT 0xfffdU    // the default class
#define CBQ_HDL_LAST 0xfffcU       // add-class prevhandle: the class added last
#define CBQ_HDL_PREV_INIT 0xfffbU  // initial value of cbq_g_prevhandle

#define CBQ_NAME_MAX 20  // characters of a name, without the NUL

struct cbq_node;
struct cbq_class;
struct cbq_dtgm;
struct cbq_flow;
struct cbq_url;
struct ifstate;
struct cbq_module;

// ------------------------------------------------------ lists and objects

// List node, one per membership; traces call it "hdrp".
struct cbq_node {
    cbq_node *next;  // towards the tail
    cbq_node *prev;  // towards the head
    uint32_t handle; // the object's handle in this list
    int64_t time;    // ns (gethrtime) at insertion; flows: last use
    void *obj;       // the object
};

// List head, embedded in globals and records.
struct cbq_list {
    cbq_node *head;        // first node, NULL when empty
    cbq_node *tail;        // last node, NULL when empty
    uint32_t next_handle;  // next candidate handle; 1 after initialisation
    uint32_t count;        // nodes
    uint32_t bytes;        // packet queues only: bytes held (qbytes)
    kmutex_t lock;         // packet queues and holding queues only
};

// The two fields every object begins with.
struct cbq_obj_hdr {
    int32_t kind;    // CBQ_OBJ_*
    cbq_node *node;  // node of the owning list
};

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
    CBQ_URL_PATH = 4,        // filter items: url_path_start
    CBQ_URL_PATH_END = 5,    // filter items: url_path_end; flows: empty
    CBQ_URL_UNESC = 6,       // unescaped copies of slots 0..5 follow
    CBQ_URL_NTOKENS = 12,
};

// URL record (kind 15), owned by a flow's urls list.
struct cbq_url {
    int32_t kind;                       // CBQ_OBJ_URL
    cbq_node *node;                     // node in the flow's urls list
    cbq_url_token tok[CBQ_URL_NTOKENS]; // proto, user, host, port, path, 6th; unescaped
    uint32_t len;                       // length of the URL's text form
    uint32_t resp_seen;                 // 1 once a final response was seen
};

// ----------------------------------------------------------- filter items

struct cbq_addr_item {        // kinds 5 and 6
    int32_t kind;
    cbq_node *node;
    cbq_addr_item *next;      // next item of the same chain
    uint32_t addr;            // network byte order
    uint32_t mask;            // network byte order
};

struct cbq_port_item {        // kind 7
    int32_t kind;
    cbq_node *node;
    cbq_port_item *next;
    uint16_t lport;           // network byte order; 0 = any
    uint16_t rport;           // network byte order; 0 = any
    uint8_t proto;            // 0 = any
};

struct cbq_tos_item {         // kind 8
    int32_t kind;
    cbq_node *node;
    cbq_tos_item *next;
    uint8_t tos_in_mask;      // 0 = any
    uint8_t tos_in_match;     // stored ANDed with the mask
};

struct cbq_url_item {         // kind 9
    int32_t kind;
    cbq_node *node;
    cbq_url_item *next;
    cbq_url url;              // tokens 0..5 set; url.kind/node unused
};

// Filter record (kind 4), owned by cbq_filters.
struct cbq_filter {
    int32_t kind;                 // CBQ_OBJ_FILTER
    cbq_node *node;               // node in cbq_filters (flhandle)
    char flname[CBQ_NAME_MAX + 1];
    uint16_t fllen;
    int32_t ref_count;            // class bindings
    cbq_list items;               // every item; node handles are ithandles
    cbq_addr_item *loc_items;
    cbq_addr_item *rem_items;
    cbq_port_item *port_items;
    cbq_tos_item *tos_items;
    cbq_url_item *url_items;
};

// ------------------------------------------------------- class and ifd

#define CBQ_NPRIO 8

// Per-direction scheduler record, embedded in ifstate; zeroed when the
// root class is created.
struct cbq_ifd {
    int32_t wrr_mode;              // 1 WRR, 0 PRR
    uint32_t link_bits_per_sec;    // bits/s of the root at creation
    int32_t maxpkt_;               // bytes; 1500 once the root exists
    cbq_class *prio_ring_[CBQ_NPRIO];  // ring heads per priority
    int32_t backlogged_[CBQ_NPRIO];    // classes with a non-empty queue
    int32_t num_[CBQ_NPRIO];           // classes per priority (WRR)
    int64_t alloc_[CBQ_NPRIO];         // sum of allotment_, bytes/s (WRR)
    int64_t M_[CBQ_NPRIO];             // WRR divisor
    cbq_class *default_class;
    cbq_class *root_class;
    uint32_t backlog_mask_;        // bit p: backlogged_[p] > 0
    uint32_t prio_mask_;           // bit p: prio_ring_[p] not empty
};

// Class record (kind 3), owned by its ifstate's classes list.
struct cbq_class {
    int32_t kind;                  // CBQ_OBJ_CLASS
    cbq_node *node;                // node in ifstate.classes (clhandle)
    char clname[CBQ_NAME_MAX + 1];
    uint16_t classlen;
    cbq_ifd *ifd;
    int32_t priority;              // 0 (highest) .. 7
    uint8_t tos_out_mask;
    uint8_t tos_out_mark;
    uint32_t bits_per_sec;         // bits/s, allotted
    uint32_t bits_per_sec_max;     // bits/s, maximum with borrowing
    int32_t send_fl_event;
    uint32_t allotment_;           // bytes/s
    int64_t w_allotment_;          // WRR bytes per round, 32.32 fixed point
    int64_t bytes_alloc_;          // WRR credit left, 32.32 fixed point
    int64_t avgidle;               // ns
    int64_t avgidle_max;           // ns
    int64_t maxidle;               // ns
    int64_t maxidle_max;           // ns
    int64_t last_time;             // ns
    int64_t last_time_max;         // ns
    cbq_class *childp;
    cbq_class *nextp;
    cbq_class *prevp;
    cbq_class *prio_nextp;
    cbq_class *borrowp;
    cbq_class *parentp;
    uint32_t npackets;             // packets, with descendants (wrap 2^31-1)
    uint32_t nbytes;               // bytes, with descendants
    uint32_t borrows;
    uint32_t drops;                // packets, with descendants
    uint32_t bdrops;               // bytes, with descendants
    int64_t len2time_max_[256];    // ns for n bytes at bits_per_sec_max
    int64_t len2time_[256];        // ns for n bytes at bits_per_sec
    cbq_list filters;              // bound filters (nodes refer, not own)
    cbq_list cl_flows;             // flows with a cl_flow for this class
    cbq_list q_;                   // class queue of cbq_qelem; lock "cbq_lock"
};

// Queue element (kind 11): one queued packet.
struct cbq_qelem {
    int32_t kind;      // CBQ_OBJ_QELEM
    cbq_node *node;
    uint32_t len;      // bytes accounted
    mblk_t *mp;        // owned
    uint32_t tcp_seq;
    uint32_t tcp_ack;
    uint32_t tcp_len;  // bytes of TCP payload
    cbq_flow *flow;
    void *iph;         // the packet's IP header inside mp
    cbq_url *url;
};

// ------------------------------------------------------------ instances

// Timer record: timeout id, then an age limit and a period.
struct cbq_timer {
    timeout_id_t id;   // 0 = not set
    int64_t age;       // ns
    int64_t period;    // us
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
    uint32_t ifhandle;             // 0 until attached
    uint32_t dir;                  // CBQ_DIR_IN / CBQ_DIR_OUT
    cbq_module *module;            // owner
    queue_t *q;                    // this side's queue
    queue_t *next_q;               // putnext/canputnext go through it
    int32_t configuring;           // 1 in config mode
    int32_t status;                // 0 off, 1 stats, 2 tos, 3 shaping
    int32_t enable;                // paired: re-enable the peer on drain
    cbq_ifd ifd;
    cbq_timer sched_timer;
    cbq_timer frag_timer;
    cbq_timer flow_timer;
    int32_t iface_mode;            // CBQ_IFACE_NORMAL, CBQ_LAN_MODE, CBQ_IFACE_PAIRED
    int32_t iptrans_mode;          // 1 "PROMISC"
    int32_t nonip_mode;            // 2 "DIRECT"
    int32_t know_router;
    uint8_t router_mac[6];
    uint32_t nrouter_addr;         // entries of router_addr in use, <= 10
    uint32_t router_addr[CBQ_MAX_ROUTER_ADDR];  // network byte order
    uint32_t router_net[CBQ_MAX_ROUTER_ADDR];   // router_addr & local_netmask
    uint32_t mcast_mode;
    cbq_name peer_dev;             // name of the paired interface
    uint32_t peer_ifhandle;
    ifstate *peer_ifstate;
    uint8_t our_mac[6];
    uint32_t local_addr;           // network byte order
    uint32_t local_netmask;        // network byte order
    cbq_list classes;              // kind 3, creation order
    cbq_list holdq;                // packets held during configuration
    cbq_dtgm *frag_tbl[CBQ_FRAG_BUCKETS];  // chain anchors
};

// Module instance: one per stream the module is pushed on.
struct cbq_module {
    int32_t kind;              // 0 unattached, 2, 12 or 13
    cbq_node *node;            // NULL until attached
    char ifname[24];           // "%s%d", at most 20 characters
    uint16_t ifname_len;       // 0 = not learnt ("<not set>")
    uint32_t ppa;              // unit number
    uint32_t dl_mac_type;      // DLPI MAC type
    uint32_t mac_addr_sz;      // bytes of link header in front of IP; 0 = not learnt
    kmutex_t lock;             // the interface lock
    cbq_list flows[CBQ_FLOW_BUCKETS];  // flow table of both directions
    ifstate out;               // write side
    ifstate in;                // read side
};

// Driver instance: one per control stream.
struct cbq_driver {
    int32_t kind;        // CBQ_OBJ_DRIVER
    cbq_node *node;      // node in cbq_drivers
    queue_t *rq;         // read queue: events go up from here
    uint32_t minor;
    uint32_t event_mask; // event codes this stream receives
    int32_t signo;       // signal per event; 0 none
    void *proc;          // proc_ref of the opener
    kmutex_t lock;       // guards lost
    uint32_t lost;       // events dropped since the last delivered
    uint32_t buf_size;   // read buffer size; 0 = ignore flow control
};

// ---------------------------------------------------------------- globals

extern cbq_list cbq_drivers;
extern cbq_list cbq_modules;
extern cbq_list cbq_arps;
extern cbq_list cbq_lans;
extern cbq_list cbq_filters;
extern int32_t cbq_daemon_minor;    // -1: no daemon
extern uint32_t korvo_debug;        // trace category mask
extern uint32_t cbq_g_prevhandle;   // handle of the class added last
extern int32_t cbq_fl_configuring;  // 1 inside a filter configuration
extern int32_t cbq_g_dyn_filt;

// ----------------------------------------------------------------- trace

#define CBQ_TRACE_MID 0x116

void cbq_do_trace(uint32_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Call sites test the mask first so that with tracing off no argument is
// evaluated.
#define CBQ_TRACE(level, ...)                 \
    do {                                      \
        if (korvo_debug != 0) {               \
            cbq_do_trace((level), __VA_ARGS__); \
        }                                     \
    } while (0)

// -------------------------------------------------------- entry points

int _init(void);
int _fini(void);
int _info(struct modinfo *modinfop);

int cbq_open(queue_t *q, dev_t *devp, int flag, int sflag, cred_t *credp);
int cbq_close(queue_t *q, int flag, cred_t *credp);
int cbq_wput(queue_t *q, mblk_t *mp);
int cbq_wsrv(queue_t *q);
int cbq_rput(queue_t *q, mblk_t *mp);
int cbq_rsrv(queue_t *q);
void cbq_ioctl(queue_t *q, mblk_t *mp);
int check_perms(cbq_driver *drv, cred_t *cred);

// --------------------------------------------------------------- objects

cbq_node *cbq_add_obj(cbq_list *list, cbq_node *after, void *obj);
void cbq_del_obj(cbq_list *list, cbq_node *node, int mode);
cbq_node *cbq_obj_by_hdl(cbq_list *list, uint32_t handle);
uint32_t find_free_handle(cbq_list *list);
void cbq_del_list(cbq_list *list);
// Empties a list head: head and tail NULL, next_handle 1, count and bytes 0.
void cbq_init_list(cbq_list *list);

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

// --------------------------------------------------------------- classes

cbq_class *cbq_newclass(ifstate *ifs, const cbq_add_class_req *req, cbq_class *parent,
                        cbq_class *borrow, cbq_class *prev, int *err);
void cbq_set_cl_param(cbq_class *cl, uint32_t bps, uint32_t bps_max);
void cbq_wrr_set_weights(cbq_ifd *ifd);
cbq_class *class_by_hdl(ifstate *ifs, uint32_t handle, int *err);
cbq_class *class_by_name(ifstate *ifs, const char *name, uint16_t len);
int does_class_exist(ifstate *ifs, const char *name, uint16_t len);
int is_a_parent(ifstate *ifs, cbq_class *cl);
void cbq_delete_class_t(ifstate *ifs, cbq_class *cl);
void cbq_update_cl_stats(cbq_class *cl, uint32_t len);

// ---------------------------------------------------------------- queues

int cbq_addq(cbq_list *q, mblk_t *mp, cbq_dtgm *dtgm, struct pkt_info *pkt, int pos);
mblk_t *cbq_getq(cbq_list *q, int end, cbq_flow **flow, void **iph, cbq_url **url, uint32_t *len);
void cbq_rmq(ifstate *ifs, cbq_list *q);
void cbq_xferq(ifstate *ifs, cbq_list *q);
void cbq_reclassq(ifstate *ifs, int pass);
void cbq_flush_classq(ifstate *ifs);
void cbq_drop_action(cbq_class *cl, mblk_t *mp, cbq_dtgm *dtgm, uint32_t len);
void cbq_queue_packet(ifstate *ifs, cbq_class *cl, mblk_t *mp, cbq_dtgm *dtgm, struct pkt_info *pkt);

// ------------------------------------------------------------- scheduler

mblk_t *cbq_dequeue_next(ifstate *ifs);
int rmc_can_borrow(cbq_class *cl, int64_t now);
void cbq_update_util(cbq_class *cl, uint32_t len, int64_t now);
void cbq_sched_timer(void *arg);
void cbq_mod_tos_out(cbq_class *cl, void *iph);
int rmc_mask2pri(uint32_t mask);
