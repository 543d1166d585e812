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
// Control requests.  A string ioctl's data holds records of the command's
// type back to back.  cbq_ioctl applies the command's permission rule, runs
// the command's handler once per record (a record cut short by the end of
// the data answers 0x16 and is never read), stops at the first failing
// record (earlier records stay applied) and answers with one M_IOCACK that
// carries either the request buffer as the handlers left it (reply
// commands), nothing (count 0), or the 96-byte error block.  One control
// stream at a time owns the configuration (cbq_daemon_minor): the first
// privileged configuration command claims it until that stream closes.

#include <sys/debug.h>
#include <sys/stropts.h>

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
    {CBQ_ENTER_CONFIG, CBQ_PERM_OWNER, false, false, 4, NULL},     // cbq_set_config(pp, cmd, err)
    {CBQ_LEAVE_CONFIG, CBQ_PERM_OWNER, false, false, 4, NULL},     // cbq_set_config(pp, cmd, err)
    {CBQ_CLEAR_HIERARCHY, CBQ_PERM_OWNER, false, false, 4, NULL},  // cbq_clear_hierarchy(pp, err)
    {CBQ_SET_IF_STATUS, CBQ_PERM_OWNER, false, false, 8, NULL},    // cbq_set_if_status(pp, err)
    {CBQ_SET_IF_INFO, CBQ_PERM_OWNER, true, false, 116, NULL},     // cbq_set_if_info(pp, err)
    // Filters.
    {CBQ_FL_CONFIG_ENTER, CBQ_PERM_OWNER, false, false, 4, NULL},  // cbq_set_fl_config(pp, cmd)
    {CBQ_FL_CONFIG_LEAVE, CBQ_PERM_OWNER, false, false, 4, NULL},  // cbq_set_fl_config(pp, cmd)
    {CBQ_ADD_FILTER, CBQ_PERM_OWNER, true, true, 36, NULL},        // cbq_add_filter(pp, err)
    {CBQ_RESET_FILTER, CBQ_PERM_OWNER, false, false, 4, NULL},     // cbq_del_filter(pp, cmd, err)
    {CBQ_DEL_FILTER, CBQ_PERM_OWNER, false, false, 4, NULL},       // cbq_del_filter(pp, cmd, err)
    // Classes and bindings.
    {CBQ_ADD_CLASS, CBQ_PERM_OWNER, true, false, 72, NULL},       // cbq_add_class(pp, err)
    {CBQ_MOD_CLASS, CBQ_PERM_OWNER, false, false, 36, NULL},      // cbq_mod_class(pp, err)
    {CBQ_DEL_CLASS, CBQ_PERM_OWNER, false, false, 8, NULL},       // cbq_del_class(pp, err)
    {CBQ_ADD_CL_FILTER, CBQ_PERM_OWNER, false, false, 12, NULL},  // cbq_add_cl_filter(pp, cmd, err)
    {CBQ_DEL_CL_FILTER, CBQ_PERM_OWNER, false, false, 12, NULL},  // cbq_add_cl_filter(pp, cmd, err)
    // The control stream itself.
    {CBQ_SET_EVENT_MASK, CBQ_PERM_NONE, false, false, 4, NULL},  // cbq_set_event_mask(q, pp)
    {CBQ_ENABLE_SIGNAL, CBQ_PERM_NONE, false, false, 4, NULL},   // cbq_enable_signal(q, pp, cmd)
    {CBQ_DISABLE_SIGNAL, CBQ_PERM_NONE, false, false, 4, NULL},  // cbq_enable_signal(q, pp, cmd)
    // Interface queries.
    {CBQ_GET_NUM_IFACES, CBQ_PERM_DAEMON, true, false, 4, NULL},  // cbq_get_num_ifaces(pp)
    {CBQ_LIST_IFACES, CBQ_PERM_DAEMON, true, false, 8, NULL},     // cbq_list_ifaces(pp, end, err)
    {CBQ_GET_IFACE, CBQ_PERM_NONE, true, false, 140, NULL},       // cbq_get_iface(pp, err)
    // Filter queries.
    {CBQ_GET_NUM_FL, CBQ_PERM_DAEMON, true, false, 4, NULL},   // cbq_get_num_fl(pp)
    {CBQ_LIST_FL, CBQ_PERM_DAEMON, true, false, 8, NULL},      // cbq_list_fl(pp, end, err)
    {CBQ_GET_FILTER, CBQ_PERM_DAEMON, true, false, 16, NULL},  // cbq_get_filter(pp, end, err)
    // Class queries and statistics.
    {CBQ_GET_NUM_CLASSES, CBQ_PERM_DAEMON, true, false, 12, NULL},     // cbq_get_num_classes(pp, err)
    {CBQ_LIST_CL_NAMES, CBQ_PERM_DAEMON, true, false, 16, NULL},       // cbq_list_cl_names(pp, end, err)
    {CBQ_GET_CLASS, CBQ_PERM_DAEMON, true, false, 64, NULL},           // cbq_get_class(pp, err)
    {CBQ_GET_NUM_CL_FL, CBQ_PERM_DAEMON, true, false, 12, NULL},       // cbq_get_num_cl_fl(pp, err)
    {CBQ_GET_CL_FL, CBQ_PERM_DAEMON, true, false, 16, NULL},           // cbq_get_cl_fl(pp, end, err)
    {CBQ_GET_CL_STATS, CBQ_PERM_DAEMON, true, false, 40, NULL},        // cbq_get_cl_stats(pp, err)
    {CBQ_RESET_CL_STATS, CBQ_PERM_DAEMON_PRIV, true, false, 8, NULL},  // cbq_reset_cl_stats(pp, err)
    {CBQ_GET_NUM_CL_FLOWS, CBQ_PERM_DAEMON, true, false, 12, NULL},    // cbq_get_num_cl_flows(pp, err)
    {CBQ_GET_CL_FLOW_STATS, CBQ_PERM_DAEMON, true, false, 24, NULL},   // cbq_get_cl_flow_stats(pp, end, err)
    {CBQ_GET_EVENT_MASK, CBQ_PERM_NONE, true, false, 4, NULL},         // cbq_get_event_mask(q, pp)
    // Module-stream commands: never handled on a control stream.
    {CBQ_ATTACH_LAN, CBQ_PERM_OWNER, false, false, 0, NULL},
    {CBQ_ATTACH_IF, CBQ_PERM_OWNER, false, false, 0, NULL},
    {CBQ_SET_BUF_SIZE, CBQ_PERM_NONE, false, false, 4, NULL},  // cbq_set_buf_size(q, pp)
};

// Any code not in the table (0x5126 CBQ_ATTACH included): owner rule, no
// handler.
static const cbq_cmd cbq_cmd_unknown = {0, CBQ_PERM_OWNER, false, false, 0, NULL};

// --------------------------------------------------------------- open/close

// Open of either face; q is the new stream's read queue.  A clone open
// takes the next clone minor (1 .. 32767, wrapping; whether a minor is
// still open is not checked) and becomes a driver open of it; a module open
// creates a module instance.  On success the queue pair's procedures are
// switched on; on failure (ENOMEM) they stay off.  Context: open, exclusive
// at the outer perimeter (so the counter needs no lock).
int cbq_open(queue_t *q, dev_t *devp, int flag, int sflag, cred_t *credp) {
    static uint32_t clone_minor = 0;  // last clone minor given; 0 at load
    (void)flag;
    (void)credp;

    int ret;
    if (sflag == MODOPEN) {
        ret = cbq_add_mod(q);
    } else {
        if (sflag == CLONEOPEN) {
            clone_minor++;
            if (clone_minor > 0x7fff) {
                clone_minor = 1;
            }
            *devp = makedevice(getmajor(*devp), clone_minor);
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
// STREAMS queue.
static bool cbq_may_pass(ifstate *ifs) {
    return cbq_is_enabled(ifs) || canputnext(ifs->next_q);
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
int cbq_wput(queue_t *q, mblk_t *mp) {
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
    if (ifs->iface_mode != CBQ_IFACE_NORMAL && DB_TYPE(mp) == M_CTL) {
        // Seam: cbq_enable(mp, ifs) connects here with the packet path: on a
        // paired interface it answers the peer's one-byte flow-control
        // request (0: handled, free mp and return).  Until then every M_CTL
        // travels on like any other message.
    }
    if (q->q_first != NULL) {
        (void)putq(q, mp);  // keep the order behind what waits
    } else if (cbq_may_pass(ifs)) {
        // Seam: cbq_write(ifs, mp, 0) connects here with the packet path.
        // Until then a module stream passes every message straight on.
        putnext(ifs->next_q, mp);
    } else {
        (void)putq(q, mp);
    }
    return 0;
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
        // Seam: cbq_write(ifs, mp, 1) connects here with the packet path.
        putnext(ifs->next_q, mp);
    }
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
    if (q->q_first != NULL || !cbq_may_pass(ifs)) {
        (void)putq(q, mp);
        return 0;
    }
    // Seam: cbq_read(ifs, mp) connects here with the packet path.  Until
    // then a module stream passes every message straight on.
    putnext(ifs->next_q, mp);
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
                // Seam: the cross-stream flow-control request of the packet
                // path connects here (noenable(q), then the one-byte M_CTL
                // 0xba towards the paired stream, enableok(q) again when it
                // cannot be sent).
            }
            (void)putbq(q, mp);
            return 0;
        }
        // Seam: cbq_read(ifs, mp) connects here with the packet path.
        putnext(ifs->next_q, mp);
    }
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
        return 0;
    }
    return cbq_daemon_minor == static_cast<int32_t>(drv->minor) ? 0 : CBQ_E_NOT_OWNER;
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
