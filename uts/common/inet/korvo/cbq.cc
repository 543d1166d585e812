// korvo entry points: open and close, the put and service procedures of
// both faces, and the control ioctl dispatcher.
//
// Theory.
//
// Two faces, one set of routines.  Every stream's q_ptr (both queues) holds
// its per-stream record, whose first field is the object kind: 1 marks a
// control stream (cbq_driver), anything else a module stream (cbq_module;
// 0 while unattached).  Every entry point that must tell the faces apart
// tests the kind for 1.
//
// Perimeters (flags 0xd820).  Open and close run exclusive at the outer
// perimeter around all korvo streams; every control ioctl is handed from
// the write put procedure to cbq_ioctl through qwriter(PERIM_OUTER), so
// configuration never overlaps any other entry point, timer or packet of
// any korvo stream and takes no locks.  Inside one stream put procedures
// run shared; service procedures and timeouts of the stream run exclusive
// at its inner perimeter.  Nothing here holds a lock across putnext.
//
// Control streams.  Write side: M_IOCTL goes to the dispatcher, M_FLUSH is
// answered, anything else is freed.  Read side: events come up from
// cbq_really_send_event; nothing is below to read from.
//
// Module streams.  Messages keep their order: a message that finds its
// queue non-empty is queued behind the others.  Otherwise it is handled at
// once when the direction shapes (status 3: the scheduler does its own flow
// control when it releases packets) or the next queue accepts; else it is
// queued until the next queue back-enables the service procedure.
//
//   IP -> cbq_wput --(queue empty, status 3 or canputnext)--> packet path -> driver
//           |                                                  ^
//           +--(queue busy or next full)--> putq -> cbq_wsrv --+
//
// The read side mirrors it towards IP.
//
// Packet path.  cbq_write and cbq_read let every non-packet message by and
// route each packet (M_DATA, or the DLPI unit-data primitive with the
// packet behind it) by its direction's settings, with a zeroed pkt_info on
// the stack:
//
//   status 0 --> (watchers when the other direction is active) --> putnext
//   status 1-3 --> cbqenque --(config mode)--> holding queue, newest in front
//                     |--(no root class)--> putnext
//                     +--> cbq_class_queue: extract, classify, fragment table,
//                          class queue --> cbq_deque: scheduler --> putnext
//
// Statuses 1 and 2 count the packet in its class and send it from inside
// the queueing; status 3 queues it and the release loop sends what the
// scheduler allows now, the scheduler timer the rest.
//
// Paired streams.  The inbound side of a paired interface hands its packets
// to the other stream's write side, whose back-enabling cannot reach it.
// When that write side is full, cbq_rsrv stops its own re-scheduling and
// sends the one-byte M_CTL 0xba across; cbq_enable answers it on the write
// side, at once when the write queue is empty, else by setting enable so
// that cbq_write re-enables the inbound side once cbq_wsrv has drained the
// queue below its low-water mark.
//
// Control requests.  A string ioctl's data holds records of the command's
// type back to back.  cbq_ioctl applies the command's permission rule, runs
// the command's handler once per record (a record cut short by the end of
// the data answers 0x16 and is never read), stops at the first failing
// record (earlier records stay applied) and answers with one M_IOCACK that
// carries either the request buffer as the handlers left it (reply
// commands), nothing (count 0), or the 96-byte error block.  One control
// stream at a time owns the configuration (cbq_daemon_minor): the first
// privileged configuration command claims it until that stream closes.
//
// Attachment.  A pushed instance does not know its interface.  cbq_write
// and cbq_read watch what passes: DL_ATTACH_REQ (the unit), DL_INFO_ACK
// (the MAC type) and the DL_IOC_HDR_INFO answer (the link header size) are
// facts of this instance alone, learnt by cbq_ill_init as writer of the
// stream's inner perimeter; DL_BIND_ACK (with "ip" or "arp" above) and the
// module-stream ioctls CBQ_ATTACH_LAN, CBQ_ATTACH_IF and CBQ_ATTACH attach
// it to cbq_modules, cbq_arps or cbq_lans, which changes the global lists
// and so runs as writer of the outer perimeter.  Both are deferred jobs on
// a private copy: the watched message goes on unchanged (the ioctls are
// acknowledged at once, before the attach has run), and a copy that cannot
// be made loses only that trigger.  An instance attaches once in its life.
//
// Events.  An event is one 2760-byte message; every control stream whose
// mask selects its code gets a copy, in open order.  A stream that set a
// read buffer size and does not accept misses it and counts it in lost
// (under its lock, the only lock here: events are raised from any context);
// the next copy it gets carries that count.  A positive signo signals the
// opener once per delivered copy.

#include <sys/debug.h>
#include <sys/dlpi.h>
#include <sys/stropts.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "korvo.h"

// ----------------------------------------------------------------- records

// How a command's caller is checked before its handler runs.
enum cbq_perm {
    CBQ_PERM_NONE,         // no check
    CBQ_PERM_OWNER,        // check_perms: privileged, and the daemon's stream (claims it)
    CBQ_PERM_DAEMON,       // a daemon exists, else 1
    CBQ_PERM_DAEMON_PRIV,  // a daemon exists (else 1), then privileged (else 0x12)
};

// Handler of one command: the dispatcher's arguments in, 0 or a code out.
typedef int (*cbq_cmd_fn)(const cbq_cmd_args &a);

// One row of the command table.
struct cbq_cmd {
    int code;        // CBQ_*
    cbq_perm perm;   // permission rule
    bool reply;      // true: the request buffer goes back as reply data
    bool once;       // true: one call covers the whole buffer
    size_t rec_min;  // bytes a record needs at least; fewer left: 0x16
    cbq_cmd_fn fn;   // NULL: no handler (0x16)
};

// ------------------------------------------------------------------ tables

// The control commands.  A command whose area is not built yet has no
// handler and answers 0x16 like an unknown code; its permission rule and
// reply column already hold, so an empty request already behaves as it will.
// An area connects its handler by replacing NULL with a call in the form
// the comment shows, e.g.
//     [](const cbq_cmd_args &a) { return cbq_set_config(a.pp, a.cmd, a.err); }
// rec_min is the command's record size (the fixed header for records that
// run on: the handler checks the rest against end).
static const cbq_cmd cbq_cmds[] = {
    // Interface configuration.
    {CBQ_ENTER_CONFIG, CBQ_PERM_OWNER, false, false, 4,
     [](const cbq_cmd_args &a) { return cbq_set_config(a.pp, a.cmd, a.err); }},
    {CBQ_LEAVE_CONFIG, CBQ_PERM_OWNER, false, false, 4,
     [](const cbq_cmd_args &a) { return cbq_set_config(a.pp, a.cmd, a.err); }},
    {CBQ_CLEAR_HIERARCHY, CBQ_PERM_OWNER, false, false, 4,
     [](const cbq_cmd_args &a) { return cbq_clear_hierarchy(a.pp, a.err); }},
    {CBQ_SET_IF_STATUS, CBQ_PERM_OWNER, false, false, 8,
     [](const cbq_cmd_args &a) { return cbq_set_if_status(a.pp, a.err); }},
    {CBQ_SET_IF_INFO, CBQ_PERM_OWNER, true, false, 116,
     [](const cbq_cmd_args &a) { return cbq_set_if_info(a.pp, a.err); }},
    // Filters.
    {CBQ_FL_CONFIG_ENTER, CBQ_PERM_OWNER, false, false, 4,
     [](const cbq_cmd_args &a) { return cbq_set_fl_config(a.pp, a.cmd); }},
    {CBQ_FL_CONFIG_LEAVE, CBQ_PERM_OWNER, false, false, 4,
     [](const cbq_cmd_args &a) { return cbq_set_fl_config(a.pp, a.cmd); }},
    {CBQ_ADD_FILTER, CBQ_PERM_OWNER, true, true, 36,
     [](const cbq_cmd_args &a) { return cbq_add_filter(a.pp, a.end, a.err); }},
    {CBQ_RESET_FILTER, CBQ_PERM_OWNER, false, false, 4,
     [](const cbq_cmd_args &a) { return cbq_del_filter(a.pp, a.end, a.cmd, a.err); }},
    {CBQ_DEL_FILTER, CBQ_PERM_OWNER, false, false, 4,
     [](const cbq_cmd_args &a) { return cbq_del_filter(a.pp, a.end, a.cmd, a.err); }},
    // Classes and bindings.
    {CBQ_ADD_CLASS, CBQ_PERM_OWNER, true, false, 72,
     [](const cbq_cmd_args &a) { return cbq_add_class(a.pp, a.err); }},
    {CBQ_MOD_CLASS, CBQ_PERM_OWNER, false, false, 36,
     [](const cbq_cmd_args &a) { return cbq_mod_class(a.pp, a.err); }},
    {CBQ_DEL_CLASS, CBQ_PERM_OWNER, false, false, 8,
     [](const cbq_cmd_args &a) { return cbq_del_class(a.pp, a.err); }},
    {CBQ_SET_CL_QDISC, CBQ_PERM_OWNER, false, false, 36,
     [](const cbq_cmd_args &a) { return cbq_set_cl_qdisc(a.pp, a.err); }},
    {CBQ_ADD_CL_FILTER, CBQ_PERM_OWNER, false, false, 12,
     [](const cbq_cmd_args &a) { return cbq_add_cl_filter(a.pp, a.end, a.cmd, a.err); }},
    {CBQ_DEL_CL_FILTER, CBQ_PERM_OWNER, false, false, 12,
     [](const cbq_cmd_args &a) { return cbq_add_cl_filter(a.pp, a.end, a.cmd, a.err); }},
    // The control stream itself.
    {CBQ_SET_EVENT_MASK, CBQ_PERM_NONE, false, false, 4,
     [](const cbq_cmd_args &a) { return cbq_set_event_mask(a.q, a.pp); }},
    {CBQ_ENABLE_SIGNAL, CBQ_PERM_NONE, false, false, 4,
     [](const cbq_cmd_args &a) { return cbq_enable_signal(a.q, a.pp, a.cmd); }},
    {CBQ_DISABLE_SIGNAL, CBQ_PERM_NONE, false, false, 4,
     [](const cbq_cmd_args &a) { return cbq_enable_signal(a.q, a.pp, a.cmd); }},
    // Interface queries.
    {CBQ_GET_NUM_IFACES, CBQ_PERM_DAEMON, true, false, 4,
     [](const cbq_cmd_args &a) { return cbq_get_num_ifaces(a.pp); }},
    {CBQ_LIST_IFACES, CBQ_PERM_DAEMON, true, false, 8,
     [](const cbq_cmd_args &a) { return cbq_list_ifaces(a.pp, a.end, a.err); }},
    {CBQ_GET_IFACE, CBQ_PERM_NONE, true, false, 140,
     [](const cbq_cmd_args &a) { return cbq_get_iface(a.pp, a.err); }},
    {CBQ_GET_IF_COUNTERS, CBQ_PERM_NONE, true, false, 40,
     [](const cbq_cmd_args &a) { return cbq_get_if_counters(a.pp, a.err); }},
    {CBQ_SET_SHARING, CBQ_PERM_OWNER, false, false, 8,
     [](const cbq_cmd_args &a) { return cbq_sharing(a.pp, a.cmd, a.err); }},
    {CBQ_GET_SHARING, CBQ_PERM_NONE, true, false, 8,
     [](const cbq_cmd_args &a) { return cbq_sharing(a.pp, a.cmd, a.err); }},
    // Filter queries.
    {CBQ_GET_NUM_FL, CBQ_PERM_DAEMON, true, false, 4,
     [](const cbq_cmd_args &a) { return cbq_get_num_fl(a.pp); }},
    {CBQ_LIST_FL, CBQ_PERM_DAEMON, true, false, 8,
     [](const cbq_cmd_args &a) { return cbq_list_fl(a.pp, a.end, a.err); }},
    {CBQ_GET_FILTER, CBQ_PERM_DAEMON, true, false, 16,
     [](const cbq_cmd_args &a) { return cbq_get_filter(a.pp, a.end, a.err); }},
    // Class queries and statistics.
    {CBQ_GET_NUM_CLASSES, CBQ_PERM_DAEMON, true, false, 12,
     [](const cbq_cmd_args &a) { return cbq_get_num_classes(a.pp, a.err); }},
    {CBQ_LIST_CL_NAMES, CBQ_PERM_DAEMON, true, false, 16,
     [](const cbq_cmd_args &a) { return cbq_list_cl_names(a.pp, a.end, a.err); }},
    {CBQ_GET_CLASS, CBQ_PERM_DAEMON, true, false, 64,
     [](const cbq_cmd_args &a) { return cbq_get_class(a.pp, a.err); }},
    {CBQ_GET_NUM_CL_FL, CBQ_PERM_DAEMON, true, false, 12,
     [](const cbq_cmd_args &a) { return cbq_get_num_cl_fl(a.pp, a.err); }},
    {CBQ_GET_CL_FL, CBQ_PERM_DAEMON, true, false, 16,
     [](const cbq_cmd_args &a) { return cbq_get_cl_fl(a.pp, a.end, a.err); }},
    {CBQ_GET_CL_STATS, CBQ_PERM_DAEMON, true, false, 40,
     [](const cbq_cmd_args &a) { return cbq_get_cl_stats(a.pp, a.err); }},
    {CBQ_GET_CL_QUEUE, CBQ_PERM_DAEMON, true, false, 16,
     [](const cbq_cmd_args &a) { return cbq_get_cl_queue(a.pp, a.err); }},
    {CBQ_GET_CL_QDISC, CBQ_PERM_DAEMON, true, false, 36,
     [](const cbq_cmd_args &a) { return cbq_get_cl_qdisc(a.pp, a.err); }},
    {CBQ_GET_CL_QSTATS, CBQ_PERM_DAEMON, true, false, 80,
     [](const cbq_cmd_args &a) { return cbq_get_cl_qstats(a.pp, a.err); }},
    {CBQ_RESET_CL_STATS, CBQ_PERM_DAEMON_PRIV, true, false, 8,
     [](const cbq_cmd_args &a) { return cbq_reset_cl_stats(a.pp, a.err); }},
    {CBQ_GET_NUM_CL_FLOWS, CBQ_PERM_DAEMON, true, false, 12,
     [](const cbq_cmd_args &a) { return cbq_get_num_cl_flows(a.pp, a.err); }},
    {CBQ_GET_CL_FLOW_STATS, CBQ_PERM_DAEMON, true, false, 24,
     [](const cbq_cmd_args &a) { return cbq_get_cl_flow_stats(a.pp, a.end, a.err); }},
    {CBQ_GET_EVENT_MASK, CBQ_PERM_NONE, true, false, 4,
     [](const cbq_cmd_args &a) { return cbq_get_event_mask(a.q, a.pp); }},
    // Module-stream commands: never handled on a control stream.
    {CBQ_ATTACH_LAN, CBQ_PERM_OWNER, false, false, 0, NULL},
    {CBQ_ATTACH_IF, CBQ_PERM_OWNER, false, false, 0, NULL},
    {CBQ_SET_BUF_SIZE, CBQ_PERM_NONE, false, false, 4,
     [](const cbq_cmd_args &a) { return cbq_set_buf_size(a.q, a.pp); }},
};

// Any code not in the table (0x5126 CBQ_ATTACH included): owner rule, no
// handler.
static const cbq_cmd cbq_cmd_unknown = {0, CBQ_PERM_OWNER, false, false, 0, NULL};

// --------------------------------------------------------------- open/close

#define CBQ_MAX_CLONE_MINOR 0x7fff

// Minors held by open control streams, rebuilt from cbq_drivers by every
// clone open.  Only open touches it, and open is exclusive at the outer
// perimeter, so it needs no lock.
static uint8_t cbq_minors_held[(CBQ_MAX_CLONE_MINOR + 1 + 7) / 8];

// Advances the clone counter *last (1 .. 32767, wrapping) to the next minor
// that no open control stream holds and returns it; 0 when every one is
// held.  A counter that simply wrapped would hand out the minor of a stream
// that is still open, the daemon's among them.  Context: open.
static minor_t cbq_next_clone_minor(uint32_t *last) {
    std::memset(cbq_minors_held, 0, sizeof cbq_minors_held);
    for (cbq_node *n = cbq_drivers.head; n != NULL; n = n->next) {
        const minor_t m = static_cast<const cbq_driver *>(n->obj)->minor;
        if (m <= CBQ_MAX_CLONE_MINOR) {
            cbq_minors_held[m / 8] |= static_cast<uint8_t>(1u << (m % 8));
        }
    }
    for (uint32_t tries = 0; tries < CBQ_MAX_CLONE_MINOR; tries++) {
        *last = *last >= CBQ_MAX_CLONE_MINOR ? 1 : *last + 1;
        if ((cbq_minors_held[*last / 8] & (1u << (*last % 8))) == 0) {
            return *last;
        }
    }
    return 0;
}

// Open of either face; q is the new stream's read queue.  A clone open
// takes the next clone minor that no open control stream holds (1 ..
// 32767, wrapping) and becomes a driver open of it; with all of them held
// it fails with ENOMEM.  A module open creates a module instance.  On
// success the queue pair's procedures are switched on; on failure (ENOMEM)
// they stay off.  Context: open, exclusive at the outer perimeter (so the
// counter needs no lock).
int cbq_open(queue_t *q, dev_t *devp, int flag, int sflag, cred_t *credp) {
    static uint32_t clone_minor = 0;  // last clone minor given; 0 at load
    (void)flag;
    (void)credp;

    int ret;
    if (sflag == MODOPEN) {
        ret = cbq_add_mod(q);
    } else {
        if (sflag == CLONEOPEN) {
            const minor_t m = cbq_next_clone_minor(&clone_minor);
            if (m == 0) {
                CBQ_TRACE(1, "cbq_open : all %d clone minors are held by open streams", CBQ_MAX_CLONE_MINOR);
                return ENOMEM;
            }
            *devp = makedevice(getmajor(*devp), m);
        }
        ret = cbq_add_drv(q, getminor(*devp));
    }
    if (ret == 0) {
        qprocson(q);
    }
    return ret;
}

// Close of either face; q is the read queue.  The procedures go off before
// the record is torn down.  Context: close, exclusive at the outer
// perimeter.
int cbq_close(queue_t *q, int flag, cred_t *credp) {
    (void)flag;
    (void)credp;
    qprocsoff(q);
    if (cbq_obj_kind(q->q_ptr) == CBQ_OBJ_DRIVER) {
        cbq_del_drv(q);
    } else {
        cbq_del_mod(q);
    }
    return 0;
}

// ------------------------------------------------ put and service procedures

static bool cbq_is_control(queue_t *q) {
    return cbq_obj_kind(q->q_ptr) == CBQ_OBJ_DRIVER;
}

// True when a message of ifs may be handled now rather than wait in its
// STREAMS queue.  A shaping direction takes every message: its class
// queues (or, in config mode, its holding queue) hold what the stream below
// cannot take yet.  A shaping direction without a hierarchy passes packets
// straight on, so it follows the flow control of the stream below like an
// unshaped one; otherwise it would push everything its senders offer into
// the driver, and the next hierarchy would wait behind that backlog.
KR_HOT static bool cbq_may_pass(ifstate *ifs) {
    return (cbq_is_enabled(ifs) && (ifs->ifd.root_class != NULL || ifs->configuring)) ||
           canputnext(ifs->next_q);
}

// Control stream M_FLUSH: flush the write side as asked, then send the
// message back up with only FLUSHR, or free it.  An M_FLUSH without its flag
// byte is freed unread.
static void cbq_ctl_flush(queue_t *q, mblk_t *mp) {
    if (MBLKL(mp) < 1) {
        freemsg(mp);
        return;
    }
    if (*mp->b_rptr & FLUSHW) {
        flushq(q, FLUSHDATA);
    }
    if (*mp->b_rptr & FLUSHR) {
        *mp->b_rptr &= ~FLUSHW;
        qreply(q, mp);
    } else {
        freemsg(mp);
    }
}

// Write put procedure.  Control stream: ioctls to the dispatcher as outer
// writer, M_FLUSH answered, all else freed.  Module stream: outbound
// messages in order, now or through the queue.  Context: put, shared at the
// inner perimeter (several threads may be here for one stream).
KR_HOT int cbq_wput(queue_t *q, mblk_t *mp) {
    if (cbq_is_control(q)) {
        switch (DB_TYPE(mp)) {
            case M_IOCTL:
                qwriter(q, mp, cbq_ioctl, PERIM_OUTER);
                break;
            case M_FLUSH:
                cbq_ctl_flush(q, mp);
                break;
            default:
                freemsg(mp);
                break;
        }
        return 0;
    }

    ifstate *ifs = &static_cast<cbq_module *>(q->q_ptr)->out;
    if (ifs->iface_mode != CBQ_IFACE_NORMAL && DB_TYPE(mp) == M_CTL && cbq_enable(mp, ifs) == 0) {
        freemsg(mp);  // the peer's flow-control request, answered
        return 0;
    }
    if (kr_qwaiting(q)) {
        (void)putq(q, mp);  // keep the order behind what waits
    } else if (cbq_may_pass(ifs)) {
        cbq_write(ifs, mp, 0);
    } else {
        (void)putq(q, mp);
    }
    return 0;
}

// A service procedure of a shaping direction also runs when the queue
// below back-enables it: the release loop stopped because that queue was
// full, and it has drained below its low-water mark.  The packets wait in
// the class queues, not in this queue, so the release loop runs again now
// instead of at the next scheduler tick, which would leave the link idle
// meanwhile.  Context: srv, exclusive at the stream's inner perimeter (as
// the scheduler timer); no lock.
static void cbq_release_backenabled(ifstate *ifs) {
    if (cbq_is_enabled(ifs) && ifs->ifd.root_class != NULL) {
        cbq_deque(ifs);
    }
}

// Write service procedure: drains the queue while the direction shapes or
// the next queue accepts.  Control stream: nothing to do.  Context: srv,
// exclusive at the stream's inner perimeter.
int cbq_wsrv(queue_t *q) {
    if (cbq_is_control(q)) {
        return 0;
    }
    ifstate *ifs = &static_cast<cbq_module *>(q->q_ptr)->out;
    if (ifs->iface_mode != CBQ_IFACE_NORMAL && q->q_count >= q->q_hiwat) {
        // Paired: re-enable the peer's inbound side once this queue drains.
        ifs->enable = 1;
        CBQ_TRACE(0x40, "cbq_wsrv : queue %p sets enable=%d", static_cast<void *>(q), ifs->enable);
    }
    mblk_t *mp;
    while ((mp = getq(q)) != NULL) {
        if (!cbq_may_pass(ifs)) {
            (void)putbq(q, mp);
            return 0;
        }
        cbq_write(ifs, mp, 1);
    }
    cbq_release_backenabled(ifs);
    return 0;
}

// Read put procedure: inbound messages of a module stream, in order, now or
// through the queue.  Nothing is below a control stream's read queue; a
// message that reached it anyway goes on up.  Context: put, shared at the
// inner perimeter.
int cbq_rput(queue_t *q, mblk_t *mp) {
    if (cbq_is_control(q)) {
        putnext(q, mp);
        return 0;
    }
    ifstate *ifs = &static_cast<cbq_module *>(q->q_ptr)->in;
    if (kr_qwaiting(q) || !cbq_may_pass(ifs)) {
        (void)putq(q, mp);
        return 0;
    }
    cbq_read(ifs, mp);
    return 0;
}

// Read service procedure: drains the inbound queue while the direction
// shapes or the next queue accepts.  Control stream: nothing to do.
// Context: srv, exclusive at the stream's inner perimeter.
int cbq_rsrv(queue_t *q) {
    if (cbq_is_control(q)) {
        return 0;
    }
    ifstate *ifs = &static_cast<cbq_module *>(q->q_ptr)->in;
    mblk_t *mp;
    while ((mp = getq(q)) != NULL) {
        if (!cbq_may_pass(ifs)) {
            if (ifs->iface_mode != CBQ_IFACE_NORMAL) {
                // The paired stream's write side cannot back-enable this
                // queue: stop re-scheduling it and ask the peer to enable it
                // when it drains (cbq_enable).  Without the request ordinary
                // re-scheduling stays on.
                noenable(q);
                if (putnextctl1(ifs->next_q, M_CTL, 0xba)) {
                    CBQ_TRACE(0x40, "cbq_rsrv : M_CTL packet sent from %p to %p", static_cast<void *>(q),
                              static_cast<void *>(ifs->next_q));
                } else {
                    enableok(q);
                    CBQ_TRACE(0x40, "cbq_rsrv : allocb failed : M_CTL packet not sent from %p to %p",
                              static_cast<void *>(q), static_cast<void *>(ifs->next_q));
                }
            }
            (void)putbq(q, mp);
            return 0;
        }
        cbq_read(ifs, mp);
    }
    cbq_release_backenabled(ifs);
    return 0;
}

// ------------------------------------------------------ control dispatcher

// The table row of a command code; the unknown row for codes not listed.
static const cbq_cmd *cbq_cmd_lookup(int code) {
    for (const cbq_cmd &c : cbq_cmds) {
        if (c.code == code) {
            return &c;
        }
    }
    return &cbq_cmd_unknown;
}

// The daemon is its stream: cbq_daemon_minor records the claim and its
// number, cbq_daemon_drv which driver instance made it.  A minor number
// alone could be held by another stream (a plain open names any minor), and
// that stream must neither configure nor, by closing, reset the
// configuration.  Context: ioctl or close, exclusive at the outer perimeter.
bool cbq_is_daemon(const cbq_driver *drv) {
    return cbq_daemon_minor != -1 && drv == cbq_daemon_drv;
}

// The configuration permission check: privileged callers only (also on the
// daemon's own stream); the first one claims the configuration for its
// stream, later ones on other streams are refused while it stays open.
// 0, 0x10 (another stream owns it) or 0x12 (not privileged).  Context:
// ioctl, exclusive at the outer perimeter.
int check_perms(cbq_driver *drv, cred_t *cred) {
    if (drv_priv(cred) != 0) {
        return CBQ_E_NOT_PRIV;
    }
    if (cbq_daemon_minor == -1) {
        cbq_daemon_minor = static_cast<int32_t>(drv->minor);
        cbq_daemon_drv = drv;
        return 0;
    }
    return cbq_is_daemon(drv) ? 0 : CBQ_E_NOT_OWNER;
}

// Applies a command's permission rule for the stream drv and the caller's
// credentials: 0 or the refusal's code.
static int cbq_check_perm(const cbq_cmd *c, cbq_driver *drv, cred_t *cr) {
    switch (c->perm) {
        case CBQ_PERM_OWNER:
            return check_perms(drv, cr);
        case CBQ_PERM_DAEMON:
            return cbq_daemon_minor == -1 ? CBQ_E_NO_DAEMON : 0;
        case CBQ_PERM_DAEMON_PRIV:
            if (cbq_daemon_minor == -1) {
                return CBQ_E_NO_DAEMON;
            }
            return drv_priv(cr) != 0 ? CBQ_E_NOT_PRIV : 0;
        case CBQ_PERM_NONE:
            break;
    }
    return 0;
}

// Sends the ioctl back as an acknowledgement of the given type.
static void cbq_ioc_answer(queue_t *q, mblk_t *mp, int type, int error, size_t count) {
    iocblk *ioc = reinterpret_cast<iocblk *>(mp->b_rptr);
    DB_TYPE(mp) = static_cast<uchar_t>(type);
    ioc->ioc_error = error;
    ioc->ioc_count = count;
    ioc->ioc_rval = 0;
    qreply(q, mp);
}

// The control ioctl dispatcher; q is the control stream's write queue, mp
// the M_IOCTL.  Answers with exactly one qreply.  Only the first data block
// of the request is looked at.  Context: writer job, exclusive at the outer
// perimeter (handlers take no locks).
void cbq_ioctl(queue_t *q, mblk_t *mp) {
    iocblk *ioc = reinterpret_cast<iocblk *>(mp->b_rptr);
    ASSERT(MBLKL(mp) >= sizeof(iocblk));
    cbq_driver *drv = static_cast<cbq_driver *>(q->q_ptr);
    mblk_t *data = mp->b_cont;

    if (data == NULL) {
        cbq_ioc_answer(q, mp, M_IOCNAK, CBQ_NAK_NO_DATA, 0);
        return;
    }
    mblk_t *errmp = allocb(CBQ_ERRBLK_SIZE, BPRI_HI);
    if (errmp == NULL) {
        cbq_ioc_answer(q, mp, M_IOCNAK, CBQ_NAK_NO_MEM, 0);
        return;
    }
    DB_TYPE(errmp) = M_DATA;
    std::memset(errmp->b_rptr, 0, CBQ_ERRBLK_SIZE);
    errmp->b_wptr = errmp->b_rptr + CBQ_ERRBLK_SIZE;
    ASSERT(reinterpret_cast<uintptr_t>(errmp->b_rptr) % alignof(cbq_errblk) == 0);
    cbq_errblk *err = reinterpret_cast<cbq_errblk *>(errmp->b_rptr);

    uint8_t *p = data->b_rptr;
    uint8_t *end = data->b_wptr;
    size_t len = static_cast<size_t>(end - p);

    const cbq_cmd *c = cbq_cmd_lookup(ioc->ioc_cmd);
    int rc = cbq_check_perm(c, drv, ioc->ioc_cr);

    cbq_cmd_args args = {&p, end, err, q, ioc->ioc_cmd};
    while (p < end && rc == 0) {
        if (c->fn == NULL) {
            rc = CBQ_E_INVAL;
        } else if (static_cast<size_t>(end - p) < c->rec_min) {
            rc = CBQ_E_INVAL;  // a record cut short is never read
        } else {
            uint8_t *before = p;
            rc = c->fn(args);
            if (c->once) {
                p = end;
            }
            // A handler that succeeds consumes its record and stays inside.
            VERIFY(p <= end);
            VERIFY(rc != 0 || p > before);
        }
        if (!c->reply) {
            len = 0;
        }
    }

    // The records applied (a failing request keeps those before its error)
    // are compiled for the packet path before it runs again.
    cbq_cls_sync();
    if (rc != 0) {
        freemsg(data);
        mp->b_cont = errmp;
        cbq_ioc_answer(q, mp, M_IOCACK, rc, CBQ_ERRBLK_SIZE);
        return;
    }
    freeb(errmp);
    // The error field stays as it came.
    DB_TYPE(mp) = M_IOCACK;
    ioc->ioc_count = len;
    ioc->ioc_rval = 0;
    qreply(q, mp);
}

// ------------------------------------------------------------- packet path

// The DLPI primitive at the start of a message's first block; false when
// the block is too short to hold one.
static bool cbq_dl_prim(const mblk_t *mp, t_uscalar_t *prim) {
    if (MBLKL(mp) < sizeof *prim) {
        return false;
    }
    std::memcpy(prim, mp->b_rptr, sizeof *prim);
    return true;
}

// The command of an ioctl-type message (M_IOCTL, M_IOCACK, M_IOCNAK);
// false when its first block cannot hold the ioctl header.
static bool cbq_ioc_cmd(const mblk_t *mp, int *cmd) {
    if (MBLKL(mp) < sizeof(iocblk)) {
        return false;
    }
    *cmd = reinterpret_cast<const iocblk *>(mp->b_rptr)->ioc_cmd;
    return true;
}

// Hands a private copy of a watched message to cbq_ill_init as writer of
// the given perimeter of the stream (wq: its write queue); mp itself stays
// the caller's.  Without memory the trigger is lost.  Context: put or srv;
// the writer job runs after the caller returns.
static void cbq_learn(queue_t *wq, mblk_t *mp, int perimeter) {
    mblk_t *copy = copymsg(mp);
    if (copy == NULL) {
        CBQ_TRACE(1, "cbq_learn : cannot copy message for cbq_ill_init");
        return;
    }
    qwriter(wq, copy, cbq_ill_init, perimeter);
}

// True when mp is a packet: M_DATA, or M_PROTO / M_PCPROTO carrying the
// unit-data primitive prim (DL_UNITDATA_REQ down, DL_UNITDATA_IND up).
static bool cbq_is_packet(const mblk_t *mp, t_uscalar_t prim) {
    if (DB_TYPE(mp) == M_DATA) {
        return true;
    }
    t_uscalar_t p;
    return (DB_TYPE(mp) == M_PROTO || DB_TYPE(mp) == M_PCPROTO) && cbq_dl_prim(mp, &p) && p == prim;
}

// Flow-control release of a paired stream's write side: once the write
// service procedure has drained the queue below its low-water mark after
// the peer's inbound side was stopped (enable set), that side is enabled
// again.  Context: put or srv of the write side; no lock.
static void cbq_fc_release(ifstate *out, int from_service) {
    if (from_service == 1 && out->enable == 1 && cbq_is_peer_ifstate_valid(out) &&
        out->peer_ifstate != NULL && out->q->q_count < out->q->q_lowat) {
        queue_t *peer_in = out->peer_ifstate->module->in.q;
        enableok(peer_in);
        qenable(peer_in);
        out->enable = 0;
        CBQ_TRACE(0x40, "cbq_write : queue %p enables queue %p, enable=%d", static_cast<void *>(out->q),
                  static_cast<void *>(peer_in), out->enable);
    }
}

// Routes one outbound message of a module stream (out: the write side's
// ifstate).  The attach ioctls are answered here at once and never go down;
// their copy reaches cbq_ill_init later, so the caller sees the
// acknowledgement before the attach has run.  A DL_ATTACH_REQ is shown to
// cbq_ill_init and goes on.  Context: put or srv (from_service 1) of the
// write side; no lock held.
KR_HOT void cbq_write(ifstate *out, mblk_t *mp, int from_service) {
    int cmd;
    t_uscalar_t prim;
    switch (DB_TYPE(mp)) {
        case M_IOCTL:
            if (cbq_ioc_cmd(mp, &cmd) &&
                (cmd == CBQ_ATTACH_LAN || cmd == CBQ_ATTACH_IF || cmd == CBQ_ATTACH)) {
                cbq_learn(out->q, mp, PERIM_OUTER);
                iocblk *ioc = reinterpret_cast<iocblk *>(mp->b_rptr);
                DB_TYPE(mp) = M_IOCACK;
                ioc->ioc_count = 0;
                ioc->ioc_rval = 0;
                qreply(out->q, mp);
                return;
            }
            break;
        case M_PROTO:
            if (cbq_dl_prim(mp, &prim) && prim == DL_ATTACH_REQ) {
                cbq_learn(out->q, mp, PERIM_INNER);
            }
            break;
        default:
            break;
    }
    if (!cbq_is_packet(mp, DL_UNITDATA_REQ)) {
        putnext(out->next_q, mp);
        return;
    }
    pkt_info info;
    std::memset(&info, 0, sizeof info);

    if (out->iface_mode == CBQ_LAN_MODE) {
        // A frame from the router, handed over by the peer stream.
        CBQ_TRACE(2, "cbq_write : pkt from the router ");
        const int bits = cbq_rcv_from_router(out, mp, &info);
        if (bits & CBQ_RTR_IP) {
            CBQ_TRACE(2, "cbq_write : iface %s sending IPtrans pkt to IP", cbq_ifs_name(out));
            cbq_sendup(&cbq_modules, mp, &info);
        }
        if (bits & CBQ_RTR_ARP) {
            CBQ_TRACE(2, "cbq_write : iface %s sending IPtrans pkt to ARP", cbq_ifs_name(out));
            cbq_sendup(&cbq_arps, mp, &info);
        }
        if (bits & CBQ_RTR_NET) {
            CBQ_TRACE(2, "cbq_write : iface %s sending IPtrans pkt", cbq_ifs_name(out));
            putnext(out->next_q, mp);
        } else {
            freemsg(mp);  // delivered up only, or malformed
        }
        cbq_fc_release(out, from_service);
        return;
    }
    if (out->iface_mode == CBQ_IFACE_PAIRED) {
        cbq_fc_release(out, from_service);
    }
    if (out->status != 0) {
        cbqenque(out, mp, &info);
        return;
    }
    if (out->module->in.status != 0 &&
        (out->iface_mode == CBQ_IFACE_NORMAL || out->iface_mode == CBQ_IFACE_PAIRED)) {
        // Application watchers, so that the replies to an inbound shaped
        // direction are seen.
        cbq_extract_url(out, mp, &info);
        cbq_extract_ftp_port(out, mp, &info);
        cbq_extract_tftp_port(out, mp, &info);
    }
    putnext(out->next_q, mp);
}

// Routes one inbound message of a module stream (in: the read side's
// ifstate).  The DLPI acknowledgements the attachment learns from are
// shown to cbq_ill_init (on the stream's write queue) and go on.  Context:
// put or srv of the read side; no lock held.
void cbq_read(ifstate *in, mblk_t *mp) {
    int cmd;
    t_uscalar_t prim;
    switch (DB_TYPE(mp)) {
        case M_IOCACK:
        case M_IOCNAK:
            if (cbq_ioc_cmd(mp, &cmd) && cmd == DL_IOC_HDR_INFO) {
                cbq_learn(WR(in->q), mp, PERIM_INNER);
            }
            break;
        case M_PCPROTO:
            if (cbq_dl_prim(mp, &prim)) {
                if (prim == DL_BIND_ACK) {
                    cbq_learn(WR(in->q), mp, PERIM_OUTER);  // may attach: global lists
                } else if (prim == DL_INFO_ACK) {
                    cbq_learn(WR(in->q), mp, PERIM_INNER);
                }
            }
            break;
        default:
            break;
    }
    if (!cbq_is_packet(mp, DL_UNITDATA_IND)) {
        putnext(in->next_q, mp);
        return;
    }
    pkt_info info;
    std::memset(&info, 0, sizeof info);

    if (in->iface_mode != CBQ_IFACE_NORMAL) {
        if (cbq_keep_pkt(in, mp, &info) == 0) {
            CBQ_TRACE(2, "cbq_read : iface %s dropping IPtrans pkt", cbq_ifs_name(in));
            freemsg(mp);
            return;
        }
        CBQ_TRACE(2, "cbq_read : iface %s sending IPtrans pkt", cbq_ifs_name(in));
    }
    if (in->status != 0) {
        cbqenque(in, mp, &info);
        return;
    }
    if (in->module->out.status != 0 &&
        (in->iface_mode == CBQ_IFACE_NORMAL || in->iface_mode == CBQ_IFACE_PAIRED)) {
        // Application watchers, as on the write side.
        cbq_extract_url(in, mp, &info);
        cbq_extract_ftp_port(in, mp, &info);
        cbq_extract_tftp_port(in, mp, &info);
    }
    putnext(in->next_q, mp);
}

// Hands a packet of a direction with a non-zero status to the shaping
// machinery: held during config mode (front of the holding queue, so held
// packets leave newest first), passed on without a root class, else
// classified and queued (on the router side of a paired interface by the
// LAN-mode rules), followed by the release loop.  Context: put or srv; no
// lock held.
KR_HOT void cbqenque(ifstate *ifs, mblk_t *mp, pkt_info *info) {
    if (ifs->configuring == 1) {
        (void)cbq_addq(&ifs->holdq, mp, NULL, NULL, CBQ_Q_FRONT);
        return;
    }
    if (ifs->ifd.root_class == NULL) {
        putnext(ifs->next_q, mp);
        return;
    }
    int left = 0;  // 1: nothing for the release loop to do (the packet left, or nothing may leave yet)
    if (ifs->iface_mode == CBQ_IFACE_PAIRED) {
        if (ifs->dir == CBQ_DIR_OUT) {
            // Frames from the LAN, handed over by the peer stream.
            CBQ_TRACE(2, "cbq_enque : pkt from network");
            switch (cbq_rcv_from_network(ifs, mp, info)) {
                case CBQ_NET_DROP:
                    freemsg(mp);
                    break;
                case CBQ_NET_ROUTER:
                    putnext(ifs->next_q, mp);
                    break;
                default:
                    left = cbq_class_queue_rel(ifs, mp, info, 1);
                    break;
            }
        } else if (info->is_ip) {
            CBQ_TRACE(2, "cbqenque : IP pkt from router sent to korvo");
            left = cbq_class_queue_rel(ifs, mp, info, 1);
        } else if (ifs->nonip_mode == 2) {
            CBQ_TRACE(2, "cbqenque : non IP pkt from router sent to LAN side");
            putnext(ifs->next_q, mp);
        } else {
            CBQ_TRACE(2, "cbqenque : non IP pkt from router sent to korvo");
            left = cbq_class_queue_rel(ifs, mp, info, 1);
        }
    } else {
        left = cbq_class_queue_rel(ifs, mp, info, 1);
    }
    if (!left) {
        cbq_deque(ifs);
    }
}

// Answers the peer's flow-control request on the write side of a paired
// stream (out: its outbound ifstate): for the one-byte M_CTL 0xba from a
// valid peer, the peer's inbound queue is enabled again at once when this
// write queue is empty, else when it drains below its low-water mark
// (cbq_write).  0 when mp was that request (the caller frees it), -1 for
// any other M_CTL (it travels on).  Context: write put procedure; no lock.
int cbq_enable(mblk_t *mp, ifstate *out) {
    if (msgsize(mp) == 1 && MBLKL(mp) == 1 && *mp->b_rptr == 0xba && cbq_is_peer_ifstate_valid(out) &&
        out->peer_ifstate != NULL) {
        queue_t *peer_in = out->peer_ifstate->module->in.q;
        if (out->q->q_count == 0) {
            enableok(peer_in);
            qenable(peer_in);
            CBQ_TRACE(0x40, "cbq_enable : queue %p enables queue %p", static_cast<void *>(out->q),
                      static_cast<void *>(peer_in));
        } else {
            out->enable = 1;
            CBQ_TRACE(0x40, "cbq_enable : queue %p not empty: q_count=%d, enable=%d",
                      static_cast<void *>(out->q), static_cast<int>(out->q->q_count), out->enable);
        }
        return 0;
    }
    CBQ_TRACE(0x40, "cbq_enable : M_CTL to queue %p, remote queue not enabled", static_cast<void *>(out->q));
    return -1;
}

// -------------------------------------------------------------- attachment

// The name in the module information of a queue, or NULL.
static const char *cbq_queue_name(const queue_t *q) {
    if (q->q_qinfo == NULL || q->q_qinfo->qi_minfo == NULL) {
        return NULL;
    }
    return q->q_qinfo->qi_minfo->mi_idname;
}

// The name of the driver at the bottom of the stream whose write queue is
// wq, or NULL.
static const char *cbq_driver_name(queue_t *wq) {
    while (wq->q_next != NULL) {
        wq = wq->q_next;
    }
    return cbq_queue_name(wq);
}

// True when a module named exactly "ip" or "arp" sits above the module
// whose write queue is wq; traces each module passed on the way up.
static bool cbq_ip_or_arp_above(queue_t *wq) {
    for (queue_t *rq = RD(wq)->q_next; rq != NULL; rq = rq->q_next) {
        const char *name = cbq_queue_name(rq);
        if (name == NULL) {
            name = "";
        }
        CBQ_TRACE(2, "cbq_ill_init : going up to %s", name);
        if (std::strcmp(name, "ip") == 0 || std::strcmp(name, "arp") == 0) {
            return true;
        }
    }
    return false;
}

// Takes the interface facts a watched message carries: the unit of a
// DL_ATTACH_REQ, the link header size of a DL_IOC_HDR_INFO answer, the MAC
// type of a DL_INFO_ACK.  True when mp was such a message (the call ends
// there); false for an attach trigger (M_IOCTL, DL_BIND_ACK).  A record too
// short for its field teaches nothing.  Context: writer job, inner
// perimeter at least.
static bool cbq_ill_facts(cbq_module *m, mblk_t *mp) {
    t_uscalar_t prim;
    switch (DB_TYPE(mp)) {
        case M_PROTO:  // DL_ATTACH_REQ
            if (MBLKL(mp) >= sizeof(dl_attach_req_t)) {
                m->ppa = cbq_wire_get<dl_attach_req_t>(mp->b_rptr).dl_ppa;
                CBQ_TRACE(2, "cbq_ill_init : module->ppa = %x", m->ppa);
            }
            return true;
        case M_IOCACK: {
            // The link header the driver would put in front of a datagram
            // is the second continuation block.
            const mblk_t *hdr = mp->b_cont != NULL ? mp->b_cont->b_cont : NULL;
            if (hdr != NULL) {
                m->mac_addr_sz = static_cast<uint32_t>(MBLKL(hdr));
                CBQ_TRACE(2, "cbq_ill_init : setting mac_addr_sz to %d for module %p", m->mac_addr_sz,
                          static_cast<void *>(m));
            }
            return true;
        }
        case M_IOCNAK:
            m->mac_addr_sz = 0;
            CBQ_TRACE(2, "cbq_ill_init : resetting mac_addr_sz to 0 for module %p", static_cast<void *>(m));
            return true;
        case M_PCPROTO:
            if (!cbq_dl_prim(mp, &prim)) {
                return true;
            }
            if (prim == DL_INFO_ACK) {
                if (MBLKL(mp) >= offsetof(dl_info_ack_t, dl_mac_type) + sizeof(t_uscalar_t)) {
                    m->dl_mac_type =
                        cbq_wire_get<t_uscalar_t>(mp->b_rptr + offsetof(dl_info_ack_t, dl_mac_type));
                    CBQ_TRACE(2, "cbq_ill_init : setting dl_mac_type to %d for module %p", m->dl_mac_type,
                              static_cast<void *>(m));
                }
                return true;
            }
            return false;
        case M_IOCTL:
            return false;
        default:
            return true;
    }
}

// The sap of an attach trigger and whether the stream must be IP's or
// ARP's: -1 when the trigger attaches nothing (the call ends).  CBQ_ATTACH
// sets the facts from its record first.  Context: writer job, outer
// perimeter.
static int64_t cbq_ill_sap(cbq_module *m, mblk_t *mp, int *ckup) {
    *ckup = 0;
    if (DB_TYPE(mp) == M_PCPROTO) {  // DL_BIND_ACK
        if (MBLKL(mp) < offsetof(dl_bind_ack_t, dl_sap) + sizeof(t_uscalar_t)) {
            return -1;
        }
        *ckup = 1;
        return cbq_wire_get<t_uscalar_t>(mp->b_rptr + offsetof(dl_bind_ack_t, dl_sap));
    }
    int cmd;
    if (!cbq_ioc_cmd(mp, &cmd)) {
        return -1;
    }
    switch (cmd) {
        case CBQ_ATTACH_LAN:
            return CBQ_SAP_LAN;
        case CBQ_ATTACH_IF:
            return CBQ_SAP_IF;
        case CBQ_ATTACH:
            break;
        default:
            return -1;
    }
    if (mp->b_cont == NULL) {
        CBQ_TRACE(2, "cbq_ill_init : CBQ_ATTACH ioctl without b_cont");
        return -1;
    }
    // Only the first data block holds the record; a shorter one is never
    // read beyond its end.
    if (MBLKL(mp->b_cont) < sizeof(cbq_attach_req)) {
        CBQ_TRACE(1, "cbq_ill_init : CBQ_ATTACH record too short (%d bytes)",
                  static_cast<int>(MBLKL(mp->b_cont)));
        return -1;
    }
    const cbq_attach_req rec = cbq_wire_get<cbq_attach_req>(mp->b_cont->b_rptr);
    m->ppa = rec.ppa;
    m->dl_mac_type = rec.dl_mac_type;
    m->mac_addr_sz = rec.mac_addr_sz;
    return rec.sap;
}

// Learns the interface of a module stream from a private copy of a watched
// message (q: the stream's write queue; mp always freed).  Facts are taken
// at any time; an attach trigger names the interface ("%s%d" of the
// driver's name and the unit) and puts the instance into the list its sap
// chooses, once in the instance's life, unless another instance of that
// list already has the name.  An interface module attaching sends event 8.
// Context: writer job: inner perimeter for facts (only this instance
// changes), outer for attach triggers (the global lists change and other
// instances are read).  Takes no lock.
void cbq_ill_init(queue_t *q, mblk_t *mp) {
    cbq_module *m = static_cast<cbq_module *>(q->q_ptr);
    ASSERT(m != NULL && m->kind != CBQ_OBJ_DRIVER);

    if (cbq_ill_facts(m, mp)) {
        freemsg(mp);
        return;
    }
    if (m->node != NULL) {
        CBQ_TRACE(2, "cbq_ill_init : module %s already bound", m->ifname);
        freemsg(mp);
        return;
    }
    int ckup;
    const int64_t sap = cbq_ill_sap(m, mp, &ckup);
    freemsg(mp);
    if (sap < 0) {
        return;
    }
    CBQ_TRACE(2, "cbq_ill_init : called for module 0x%p sap = 0x%x ckup = %d", static_cast<void *>(m),
              static_cast<uint32_t>(sap), ckup);

    const char *drvname = cbq_driver_name(q);
    if (drvname == NULL || drvname[0] == '\0') {
        return;
    }
    if (ckup && !cbq_ip_or_arp_above(q)) {
        return;  // neither IP's nor ARP's stream
    }

    char name[CBQ_NAME_MAX + 1];  // "%s%d" cut to 20 characters
    (void)snprintf(name, sizeof name, "%s%d", drvname, static_cast<int>(m->ppa));
    const size_t len = std::strlen(name);
    std::memset(m->ifname, 0, sizeof m->ifname);
    std::memcpy(m->ifname, name, len);
    m->ifname_len = static_cast<uint16_t>(len);

    cbq_list *list;
    int kind;
    const char *what;  // the list's name in traces
    switch (sap) {
        case 0:
        case CBQ_SAP_IF:
        case CBQ_SAP_IP:
            list = &cbq_modules;
            kind = CBQ_OBJ_MODULE;
            what = "modules";
            break;
        case CBQ_SAP_ARP:
            list = &cbq_arps;
            kind = CBQ_OBJ_ARP_MODULE;
            what = "arps";
            break;
        case CBQ_SAP_LAN:
            list = &cbq_lans;
            kind = CBQ_OBJ_LAN_MODULE;
            what = "lans";
            break;
        default:
            return;
    }
    cbq_name key{};
    std::memcpy(key.name, m->ifname, len);
    key.len = m->ifname_len;
    const cbq_module *other = cbq_mod_by_name(kind, &key);
    if (other != NULL && other->in.ifhandle != 0) {
        CBQ_TRACE(1, "cbq_ill_init: error interface %s already exists in %s list", m->ifname, what);
        return;
    }

    cbq_node *node = cbq_add_obj(list, list->tail, m);
    if (node == NULL) {
        return;  // stays unattached; a later trigger may try again
    }
    m->node = node;
    m->kind = kind;
    m->in.ifhandle = cbq_free_ifhandle(list);
    m->out.ifhandle = cbq_free_ifhandle(list);
    CBQ_TRACE(2, "cbq_ill_init: adding module %s (%p) to %s list. rd_handle = %x, wr_handle = %x", m->ifname,
              static_cast<void *>(m), what, m->in.ifhandle, m->out.ifhandle);
    if (kind == CBQ_OBJ_MODULE) {
        cbq_send_event(CBQ_EV_IF_ATTACH, &m->in, NULL);
    }
}

// ------------------------------------------------------------------ events

// Builds an event of code 1, 2, 4, 8, 0x10 or 0x80 and delivers it to every
// subscribed control stream.  The name is the direction's interface name
// with "_in" or "_out", cut to 20 characters (empty without ifs); code 0x80
// carries cl's name, counters and creation time.  Without memory the event
// is lost for every stream and not counted.  Context: any (ioctl, open or
// close, writer job, packet path, timeout); no lock held by the caller.
void cbq_send_event(uint32_t code, ifstate *ifs, cbq_class *cl) {
    mblk_t *mp = allocb(CBQ_EVENT_SIZE, BPRI_HI);
    if (mp == NULL) {
        CBQ_TRACE(1, "cbq_send_event: cannot allocate mblk");
        return;
    }
    std::memset(mp->b_rptr, 0, CBQ_EVENT_SIZE);
    mp->b_wptr = mp->b_rptr + CBQ_EVENT_SIZE;

    cbq_event_cl_stats ev{};
    ev.hdr.code = code;
    if (ifs != NULL) {
        char name[CBQ_NAME_MAX + 1];
        const size_t len = cbq_dir_name(ifs, name);
        std::memcpy(ev.hdr.name.name, name, len);
        ev.hdr.name.len = static_cast<uint16_t>(len);
    }
    if (code == CBQ_EV_CL_STATS && cl != NULL) {
        const size_t n = cl->classlen < CBQ_NAME_MAX ? cl->classlen : CBQ_NAME_MAX;
        std::memcpy(ev.clname.name, cl->clname, n);
        ev.clname.len = static_cast<uint16_t>(n);
        ev.npackets = cl->npackets;
        ev.nbytes = cl->nbytes;
        ev.borrows = cl->borrows;
        ev.drops = cl->drops;
        ev.bdrops = cl->bdrops;
        ev.created = cl->node != NULL ? cl->node->time : 0;
    }
    std::memcpy(mp->b_rptr, &ev, sizeof ev);

    cbq_really_send_event(mp);
    freemsg(mp);
}

// Delivers a built event message to every control stream whose event mask
// selects its code, in the order the streams were opened: each gets its own
// copy carrying the number of events it missed since its last one.  A
// stream with a buffer size that does not accept now misses the event (a
// flow-statistics message counts as many as it has entries); a stream with
// buffer size 0 always gets it.  A positive signo signals the opener once
// per delivered event.  mp stays the caller's.  Context: any; the walk of
// cbq_drivers needs no lock (it changes only in open and close, which
// exclude every other entry point); each stream's lost count is changed
// under its lock, never held across putnext.
void cbq_really_send_event(mblk_t *mp) {
    VERIFY(MBLKL(mp) >= sizeof(cbq_event_hdr));
    const uint32_t code = cbq_wire_get<uint32_t>(mp->b_rptr);
    CBQ_TRACE(2, "cbq_really_send_event: sending event %d", code);

    for (cbq_node *n = cbq_drivers.head; n != NULL; n = n->next) {
        cbq_driver *drv = static_cast<cbq_driver *>(n->obj);
        if ((drv->event_mask & code) == 0) {
            continue;
        }
        if (drv->buf_size != 0 && !canputnext(drv->rq)) {
            uint32_t missed = 1;
            if (code == CBQ_EV_FLOW_STATS && MBLKL(mp) >= CBQ_EV_FLOW_COUNT_OFF + sizeof missed) {
                missed = cbq_wire_get<uint32_t>(mp->b_rptr + CBQ_EV_FLOW_COUNT_OFF);
            }
            mutex_enter(&drv->lock);
            drv->lost += missed;
            mutex_exit(&drv->lock);
            continue;
        }
        mblk_t *copy = copymsg(mp);
        if (copy == NULL) {
            CBQ_TRACE(1, "cbq_really_send_event: cannot allocate new mblk");
            continue;
        }
        mutex_enter(&drv->lock);
        cbq_wire_put(copy->b_rptr + offsetof(cbq_event_hdr, lost), drv->lost);
        drv->lost = 0;
        mutex_exit(&drv->lock);

        putnext(drv->rq, copy);
        CBQ_TRACE(2, "cbq_really_send_event: sending event to driver %p rq %p", static_cast<void *>(drv),
                  static_cast<void *>(drv->rq));
        if (drv->signo > 0) {
            CBQ_TRACE(2, "cbq_send_event: sending signal %d to driver %p ", drv->signo,
                      static_cast<void *>(drv));
            (void)proc_signal(drv->proc, drv->signo);
        }
    }
}
