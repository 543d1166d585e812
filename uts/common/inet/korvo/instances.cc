// korvo driver and module instances.
//
// Theory.  Every korvo stream has one per-stream record, reachable from
// q_ptr of both its queues, created by open and destroyed by close:
//
//   cbq_driver  (kind 1)  a control stream; owned by cbq_drivers.
//   cbq_module  (kind 0 until attached, then 2, 12 or 13) a stream the
//               module is pushed on; owned by cbq_modules, cbq_arps or
//               cbq_lans once attached, by nobody before.  It embeds two
//               ifstate records: in (read side, dir 1, "UP") and out
//               (write side, dir 2, "DOWN").
//
// One control stream may own the configuration (cbq_daemon_minor).  When
// it closes, the configuration of every interface module is reset: timers
// cancelled, status and config mode 0, classes deleted, flows and filters
// dropped, the daemon's claim freed.  ARP and LAN-side modules keep theirs.
//
// Interface handles.  An attached module's two ifstates take their handles
// from the same counter that numbers the nodes of its list: attaching takes
// one value for the node and one each for in and out, so in an empty
// cbq_modules the first module gets ifhandles 2 and 3, the second 5 and 6.
// Handles are unique within one list only.
//
// Locking.  Creation and destruction run inside open and close, exclusive
// at the outer perimeter: no other entry point of any korvo stream runs, so
// the daemon reset walks every list without locks.  A module's lock is the
// interface lock of the packet path (not taken here); a driver's lock
// guards only its lost-event count.  Timers are cancelled before anything
// they use is freed.

#include <sys/debug.h>

#include <cerrno>
#include <cstring>

#include "korvo.h"

// Age limit (ns) and period (us) of the fragment and flow timers.
#define CBQ_TIMER_AGE (60LL * NANOSEC)
#define CBQ_TIMER_PERIOD (15LL * MICROSEC)

// ---------------------------------------------------------------- helpers

// The interface name for traces, or "<not set>" before it is learnt.
static const char *cbq_ifname(const ifstate *ifs) {
    return ifs->module->ifname_len != 0 ? ifs->module->ifname : "<not set>";
}

static const char *cbq_dirname(const ifstate *ifs) {
    return ifs->dir == CBQ_DIR_IN ? "UP" : "DOWN";
}

// A counted name from a request need not hold a NUL: traces print a
// terminated copy (the temporary lives until the end of the trace call).
struct cbq_name_buf {
    char s[sizeof(cbq_name::name) + 1];
};
static cbq_name_buf cbq_name_text(const cbq_name *name) {
    cbq_name_buf b;
    std::memcpy(b.s, name->name, sizeof name->name);
    b.s[sizeof name->name] = '\0';
    return b;
}

// Cancels the timers of one direction that are set.  Context: open/close or
// ioctl (exclusive at the outer perimeter).
static void cbq_cancel_timers(ifstate *ifs) {
    cbq_timer *timers[] = {&ifs->sched_timer, &ifs->frag_timer, &ifs->flow_timer};
    for (cbq_timer *t : timers) {
        if (t->id != 0) {
            (void)quntimeout(ifs->q, t->id);
            t->id = 0;
        }
    }
}

// Sets up one direction of a fresh module instance; q is this side's queue.
static void cbq_init_ifstate(cbq_module *m, ifstate *ifs, queue_t *q, uint32_t dir) {
    cbq_init_list(&ifs->holdq);
    mutex_init(&ifs->holdq.lock, "cbq lock", MUTEX_DRIVER, NULL);
    cbq_init_list(&ifs->classes);
    ifs->q = q;
    ifs->next_q = q;
    ifs->dir = dir;
    ifs->module = m;
    ifs->status = 0;
    ifs->enable = 0;
    ifs->iface_mode = CBQ_IFACE_NORMAL;
    ifs->sched_timer = cbq_timer{0, 0, 1};
    ifs->frag_timer = cbq_timer{0, CBQ_TIMER_AGE, CBQ_TIMER_PERIOD};
    ifs->flow_timer = cbq_timer{0, CBQ_TIMER_AGE, CBQ_TIMER_PERIOD};
}

// The owning list of an attached module, by its kind; NULL otherwise.
static cbq_list *cbq_list_of_kind(int kind) {
    switch (kind) {
        case CBQ_OBJ_MODULE:
            return &cbq_modules;
        case CBQ_OBJ_ARP_MODULE:
            return &cbq_arps;
        case CBQ_OBJ_LAN_MODULE:
            return &cbq_lans;
        default:
            return NULL;
    }
}

// --------------------------------------------------------- driver instances

// Creates the driver instance of a control stream (q: its read queue) and
// appends it to cbq_drivers.  0, or ENOMEM with nothing created.  A stream
// that has its record already keeps it.  Context: open.
int cbq_add_drv(queue_t *q, uint32_t minor) {
    if (q->q_ptr != NULL) {
        return 0;
    }
    cbq_driver *drv = static_cast<cbq_driver *>(kmem_zalloc(sizeof(cbq_driver), KM_NOSLEEP));
    if (drv == NULL) {
        return ENOMEM;
    }
    // A driver instance that is in no list would get no events and never be
    // freed by close: without a node the open fails like without a record.
    cbq_node *node = cbq_add_obj(&cbq_drivers, cbq_drivers.tail, drv);
    if (node == NULL) {
        kmem_free(drv, sizeof(cbq_driver));
        return ENOMEM;
    }
    q->q_ptr = drv;
    WR(q)->q_ptr = drv;
    drv->node = node;
    drv->kind = CBQ_OBJ_DRIVER;
    drv->rq = q;
    drv->minor = minor;
    drv->proc = proc_ref();
    mutex_init(&drv->lock, "cbq lock", MUTEX_DRIVER, NULL);
    CBQ_TRACE(2, "cbq_add_drv : added a driver instance. hdrp = %p, driverp = %p, rq = %p, minor = %u",
              static_cast<void *>(node), static_cast<void *>(drv), static_cast<void *>(q), minor);
    return 0;
}

// Resets the configuration when the daemon's stream closes: every interface
// module's directions are switched off and emptied; ARP and LAN-side
// modules keep their settings.  Context: close (exclusive, outer).
static void cbq_daemon_reset(void) {
    for (cbq_node *n = cbq_modules.head; n != NULL; n = n->next) {
        cbq_module *m = static_cast<cbq_module *>(n->obj);
        ifstate *sides[] = {&m->in, &m->out};
        for (ifstate *ifs : sides) {
            ifs->status = 0;
            cbq_cancel_timers(ifs);
            cbq_clear_interface(ifs);
            ifs->configuring = 0;
        }
        // Seam: the flow table's flush, cbq_flush_flow_tbl(&m->out, 2),
        // connects here with the flow timers; until then no flow exists.
    }
    // Seam: cbq_clear_filters() connects here with the filter commands; until
    // then no filter exists.
    // Seam: cbq_send_event(4, NULL, NULL) connects here with the event
    // channel: the remaining subscribers learn that the daemon went away.
    cbq_daemon_minor = -1;
    cbq_fl_configuring = 0;
    cbq_g_prevhandle = CBQ_HDL_PREV_INIT;
}

// Destroys the driver instance of a control stream (q: its read queue); the
// daemon's stream resets the configuration first.  Context: close.
void cbq_del_drv(queue_t *q) {
    cbq_driver *drv = static_cast<cbq_driver *>(q->q_ptr);
    ASSERT(drv != NULL && drv->kind == CBQ_OBJ_DRIVER);

    proc_unref(drv->proc);
    drv->proc = NULL;
    if (cbq_daemon_minor != -1 && static_cast<uint32_t>(cbq_daemon_minor) == drv->minor) {
        cbq_daemon_reset();
    }
    mutex_destroy(&drv->lock);
    CBQ_TRACE(2, "cbq_del_drv : deleting a driver instance. hdrp = %p, driverp = %p, rq = %p, minor = %u",
              static_cast<void *>(drv->node), static_cast<void *>(drv), static_cast<void *>(drv->rq),
              drv->minor);
    cbq_del_obj(&cbq_drivers, drv->node, 1);
    q->q_ptr = NULL;
    WR(q)->q_ptr = NULL;
}

// --------------------------------------------------------- module instances

// Creates the module instance of a stream the module is pushed on (q: its
// read queue), unattached and in no list.  0, or ENOMEM with nothing
// created.  Context: open (module open).
int cbq_add_mod(queue_t *q) {
    if (q->q_ptr != NULL) {
        return 0;
    }
    cbq_module *m = static_cast<cbq_module *>(kmem_zalloc(sizeof(cbq_module), KM_NOSLEEP));
    if (m == NULL) {
        return ENOMEM;
    }
    q->q_ptr = m;
    WR(q)->q_ptr = m;
    mutex_init(&m->lock, "cbq lock", MUTEX_DRIVER, NULL);
    for (cbq_list &bucket : m->flows) {
        cbq_init_list(&bucket);
    }
    CBQ_TRACE(2, "cbq_add_mod : added a module instance. hdrp = %p, modulep = %p, in = %x out = %x",
              static_cast<void *>(m->node), static_cast<void *>(m), m->in.ifhandle, m->out.ifhandle);

    cbq_init_ifstate(m, &m->in, RD(q), CBQ_DIR_IN);
    CBQ_TRACE(2, "cbq_add_mod : added an in ifstate (%p). q = %p, next_q = %p", static_cast<void *>(&m->in),
              static_cast<void *>(m->in.q), static_cast<void *>(m->in.next_q));
    cbq_init_ifstate(m, &m->out, WR(q), CBQ_DIR_OUT);
    CBQ_TRACE(2, "cbq_add_mod : added an out ifstate (%p). q = %p, next_q = %p", static_cast<void *>(&m->out),
              static_cast<void *>(m->out.q), static_cast<void *>(m->out.next_q));
    return 0;
}

// Destroys the module instance of a stream (q: its read queue) with all
// that is configured on it.  Context: close (module pop or stream close).
void cbq_del_mod(queue_t *q) {
    cbq_module *m = static_cast<cbq_module *>(q->q_ptr);
    ASSERT(m != NULL && m->kind != CBQ_OBJ_DRIVER);

    if (m->in.ifhandle != 0 && m->kind == CBQ_OBJ_MODULE) {
        // Seam: cbq_send_event(0x10, &m->in, NULL) connects here with the
        // event channel: subscribers learn that the interface went away.
    }
    // A paired peer hands its inbound packets to this stream: stop it first.
    if ((m->in.iface_mode == CBQ_LAN_MODE || m->in.iface_mode == CBQ_IFACE_PAIRED) &&
        cbq_is_peer_ifstate_valid(&m->in)) {
        m->in.peer_ifstate->next_q = m->in.peer_ifstate->q;
    }
    ifstate *sides[] = {&m->in, &m->out};
    for (ifstate *ifs : sides) {
        cbq_cancel_timers(ifs);
        ifs->status = 0;
        cbq_clear_interface(ifs);
    }
    // Seam: the flow table's flush, cbq_flush_flow_tbl(&m->in, 2), connects
    // here with the flow timers; until then no flow exists.

    mutex_destroy(&m->in.holdq.lock);
    mutex_destroy(&m->out.holdq.lock);
    mutex_destroy(&m->lock);
    CBQ_TRACE(2, "cbq_del_mod : deleting a module instance. hdrp = %p, modulep = %p",
              static_cast<void *>(m->node), static_cast<void *>(m));

    cbq_list *list = cbq_list_of_kind(m->kind);
    if (m->node != NULL && list != NULL) {
        cbq_del_obj(list, m->node, 1);
    } else {
        kmem_free(m, sizeof(cbq_module));
    }
    q->q_ptr = NULL;
    WR(q)->q_ptr = NULL;
}

// ---------------------------------------------------------------- lookups

// The module of the list selected by kind (2 cbq_modules, 12 cbq_arps, 13
// cbq_lans) whose name has name's length and characters; NULL otherwise.
// name must be a properly aligned record (callers copy request names out of
// the request buffer first).  Context: ioctl or writer job (outer).
cbq_module *cbq_mod_by_name(int kind, const cbq_name *name) {
    cbq_list *list;
    switch (kind) {
        case CBQ_OBJ_MODULE:
            list = &cbq_modules;
            CBQ_TRACE(2, "cbq_mod_by_name : looking for %s in modules list", cbq_name_text(name).s);
            break;
        case CBQ_OBJ_LAN_MODULE:
            list = &cbq_lans;
            CBQ_TRACE(2, "cbq_mod_by_name : looking for %s in lans list", cbq_name_text(name).s);
            break;
        case CBQ_OBJ_ARP_MODULE:
            list = &cbq_arps;
            CBQ_TRACE(2, "cbq_mod_by_name : looking for %s in arps list", cbq_name_text(name).s);
            break;
        default:
            return NULL;
    }
    for (cbq_node *n = list->head; n != NULL; n = n->next) {
        cbq_module *m = static_cast<cbq_module *>(n->obj);
        // m->ifname is terminated within 21 bytes, so strcmp stops inside
        // name->name even when that holds no NUL.
        if (m->ifname_len == name->len && std::strcmp(m->ifname, name->name) == 0) {
            CBQ_TRACE(2, "cbq_mod_by_name : found it");
            return m;
        }
    }
    return NULL;
}

// The in or out ifstate of a module of list with that handle (in tested
// first), or NULL; NULL for handle 0 or a NULL list.
ifstate *cbq_ifstate_by_hdl(cbq_list *list, uint32_t ifhandle) {
    if (ifhandle == 0 || list == NULL) {
        return NULL;
    }
    for (cbq_node *n = list->head; n != NULL; n = n->next) {
        cbq_module *m = static_cast<cbq_module *>(n->obj);
        if (m->in.ifhandle == ifhandle) {
            return &m->in;
        }
        if (m->out.ifhandle == ifhandle) {
            return &m->out;
        }
    }
    return NULL;
}

// A fresh interface handle for list: not 0 and held by no ifstate of the
// list; takes it from the list's node counter.  Context: writer job (outer).
uint32_t cbq_free_ifhandle(cbq_list *list) {
    uint32_t cand = list->next_handle;
    cbq_node *n = list->head;
    while (n != NULL) {
        cbq_module *m = static_cast<cbq_module *>(n->obj);
        if (cand == 0) {
            cand = 1;
        }
        if (cand == m->in.ifhandle || cand == m->out.ifhandle) {
            cand++;
            n = list->head;
            continue;
        }
        n = n->next;
    }
    // 0 means "unattached": never give it, even from an empty list after
    // the counter wrapped.
    if (cand == 0) {
        cand = 1;
    }
    list->next_handle = cand + 1;
    return cand;
}

// 1 when ifs is paired and its peer's handle still names an ifstate of the
// peer's list, else 0 (also for NULL).  Context: any; reads the lists,
// which change only at the outer perimeter.
int cbq_is_peer_ifstate_valid(ifstate *ifs) {
    if (ifs == NULL) {
        return 0;
    }
    switch (ifs->iface_mode) {
        case CBQ_LAN_MODE:
            return cbq_ifstate_by_hdl(&cbq_modules, ifs->peer_ifhandle) != NULL ? 1 : 0;
        case CBQ_IFACE_PAIRED:
            return cbq_ifstate_by_hdl(&cbq_lans, ifs->peer_ifhandle) != NULL ? 1 : 0;
        default:
            return 0;
    }
}

// --------------------------------------------------------------- clearing

// Deletes the whole class hierarchy of one direction, leaves first and the
// root last, then empties the holding queue without classifying.  Context:
// ioctl or close (exclusive at the outer perimeter: no packet runs).
void cbq_clear_interface(ifstate *ifs) {
    CBQ_TRACE(2, "cbq_clear_interface : clearing iface %s,%s", cbq_ifname(ifs), cbq_dirname(ifs));

    cbq_class *cl = ifs->ifd.root_class;
    while (cl != NULL) {
        while (cl->childp != NULL) {
            cl = cl->childp;
        }
        cbq_class *parent = cl->parentp;
        // Seam: cbq_xfer_frag(ifs, cl) connects here with the fragment
        // table: the stored fragments of the class's datagrams move to the
        // holding queue before the class goes.  Until then none are stored.
        cbq_delete_class_t(ifs, cl);  // unlinks cl from parent
        cl = parent;
    }
    cbq_reclassq(ifs, 1);

    CBQ_TRACE(2, "cbq_clear_interface : iface %s,%s cleared", cbq_ifname(ifs), cbq_dirname(ifs));
}

// ------------------------------------------------------------ predicates

// 1 when the direction shapes (status 3), else 0.  Context: any.
int cbq_is_enabled(ifstate *ifs) {
    return ifs->status == 3 ? 1 : 0;
}

// The direction's config-mode flag.  Context: any.
int cbq_is_configuring(ifstate *ifs) {
    return ifs->configuring;
}
