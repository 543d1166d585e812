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
// Configuration commands (config mode, clearing, status and its timers,
// pairing, a control stream's event mask, signal and read buffer) run in
// the dispatcher, exclusive at the outer perimeter.  Pairing sends an
// interface's inbound traffic into its peer's stream; a module that goes
// away first gives every module paired with it its own stream back.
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

// Pairing points a module's inbound next_q into its peer's stream and keeps
// a pointer to the peer's ifstate; the pairing of one side alone does both.
// Before m goes, every other module paired with one of m's directions
// (whatever its mode now: a return to mode 1 keeps the redirection) gets its
// inbound traffic back on its own stream and forgets the pointer, so that
// neither outlives the stream and the record it points into.  The peer's
// handle stays: it no longer names an ifstate of the list, which is what
// cbq_is_peer_ifstate_valid tests.  Context: close (exclusive, outer).
static void cbq_unpair_from(cbq_module *m) {
    cbq_list *lists[] = {&cbq_modules, &cbq_lans};
    for (cbq_list *list : lists) {
        for (cbq_node *n = list->head; n != NULL; n = n->next) {
            cbq_module *x = static_cast<cbq_module *>(n->obj);
            if (x == m) {
                continue;
            }
            ifstate *sides[] = {&x->in, &x->out};
            for (ifstate *ifs : sides) {
                if (ifs->peer_ifstate == &m->in || ifs->peer_ifstate == &m->out) {
                    ifs->peer_ifstate = NULL;
                    x->in.next_q = x->in.q;
                }
            }
        }
    }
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
    // Its kind first: the list then gives its handle without a walk.
    drv->kind = CBQ_OBJ_DRIVER;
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
        cbq_flush_flow_tbl(&m->out, 2);
    }
    // Every binding went with its class above, so no class refers to a
    // filter any more.
    cbq_clear_filters();
    // The remaining subscribers learn that the daemon went away.
    cbq_send_event(CBQ_EV_DAEMON_GONE, NULL, NULL);
    cbq_daemon_minor = -1;
    cbq_daemon_drv = NULL;
    cbq_fl_configuring = 0;
    cbq_g_prevhandle = CBQ_HDL_PREV_INIT;
    cbq_cls_sync();  // frees the compiled forms of the cleared directions
}

// Destroys the driver instance of a control stream (q: its read queue); the
// daemon's stream resets the configuration first.  Context: close.
void cbq_del_drv(queue_t *q) {
    cbq_driver *drv = static_cast<cbq_driver *>(q->q_ptr);
    ASSERT(drv != NULL && drv->kind == CBQ_OBJ_DRIVER);

    proc_unref(drv->proc);
    drv->proc = NULL;
    if (cbq_is_daemon(drv)) {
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
        cbq_send_event(CBQ_EV_IF_DETACH, &m->in, NULL);
    }
    // A paired peer hands its inbound packets to this stream: stop it first.
    if ((m->in.iface_mode == CBQ_LAN_MODE || m->in.iface_mode == CBQ_IFACE_PAIRED) &&
        cbq_is_peer_ifstate_valid(&m->in)) {
        m->in.peer_ifstate->next_q = m->in.peer_ifstate->q;
    }
    cbq_unpair_from(m);
    ifstate *sides[] = {&m->in, &m->out};
    for (ifstate *ifs : sides) {
        cbq_cancel_timers(ifs);
        ifs->status = 0;
        cbq_clear_interface(ifs);
        cbq_cls_free(ifs);
        // Datagrams whose first fragment never came have no class and
        // survive the clearing: their stored fragments leave unshaped.
        cbq_flush_frag_tbl(ifs);
    }
    // Its dynamic filters, unbound now, go with it.
    cbq_dyn_module_gone(m);
    cbq_flush_flow_tbl(&m->in, 2);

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
        ifstate *sides[] = {&m->in, &m->out};
        for (ifstate *ifs : sides) {
            if (ifs->ifhandle == ifhandle) {
                return ifs;
            }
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
    CBQ_TRACE(2, "cbq_clear_interface : clearing iface %s,%s", cbq_ifs_name(ifs), cbq_ifs_dir(ifs));

    cbq_class *cl = ifs->ifd.root_class;
    while (cl != NULL) {
        while (cl->childp != NULL) {
            cl = cl->childp;
        }
        cbq_class *parent = cl->parentp;
        // The stored fragments of the class's datagrams move to the holding
        // queue before the class goes, so no datagram refers to it.
        cbq_xfer_frag(ifs, cl);
        cbq_delete_class_t(ifs, cl);  // unlinks cl from parent
        cl = parent;
    }
    cbq_reclassq(ifs, 1);

    CBQ_TRACE(2, "cbq_clear_interface : iface %s,%s cleared", cbq_ifs_name(ifs), cbq_ifs_dir(ifs));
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

// ------------------------------------------------- configuration commands
//
// The handlers below run inside the dispatcher, as exclusive writer of the
// outer perimeter: no packet, service procedure or timer of any stream runs
// meanwhile, so status, config mode, timers, next_q and the pairing fields
// change without locks and the packet path sees them change only between
// messages.  Each validates its record before the first change.

// Clock ticks before the first scheduler tick of a direction that starts
// shaping; the timer then re-arms itself every tick.
#define CBQ_SCHED_FIRST_TICKS 5

// The ifstate of an attached interface module with the record's handle, or
// NULL after the handler's refusal trace (fmt takes the handle) with the
// handle in the error block.
static ifstate *cbq_cmd_ifstate(cbq_list *list, uint32_t ifhandle, cbq_errblk *err, const char *fmt) {
    ifstate *ifs = cbq_ifstate_by_hdl(list, ifhandle);
    if (ifs == NULL) {
        CBQ_TRACE(1, fmt, ifhandle);
        cbq_set_ifh(err, ifhandle);
    }
    return ifs;
}

// Cancels one timer of a direction if it is set.
static void cbq_cancel_timer(ifstate *ifs, cbq_timer *t) {
    if (t->id != 0) {
        (void)quntimeout(ifs->q, t->id);
        t->id = 0;
    }
}

// Enters (CBQ_ENTER_CONFIG) or leaves (CBQ_LEAVE_CONFIG) config mode on one
// direction and tells the subscribers (event 1 or 2).  While in config mode
// the direction holds its packets; leaving classifies the held ones against
// the new hierarchy before the next packet is handled.  Entering twice is
// allowed and tells twice.  0 or 0x19.  Context: ioctl (outer).
int cbq_set_config(uint8_t **pp, int cmd, cbq_errblk *err) {
    const cbq_ifh_req rec = cbq_wire_get<cbq_ifh_req>(*pp);
    ifstate *ifs = cbq_cmd_ifstate(&cbq_modules, rec.ifhandle, err, "cbq_set_config : invalid iface hdl %x");
    if (ifs == NULL) {
        return CBQ_E_IFSTATE;
    }
    if (cmd == CBQ_ENTER_CONFIG) {
        CBQ_TRACE(2, "cbq_set_config : iface %s,%s (%p) entering config mode", cbq_ifs_name(ifs),
                  cbq_ifs_dir(ifs), static_cast<void *>(ifs));
        ifs->configuring = 1;
        cbq_send_event(CBQ_EV_ENTER_CONFIG, ifs, NULL);
    } else {
        CBQ_TRACE(2, "cbq_set_config : iface %s,%s (%p) leaving config mode", cbq_ifs_name(ifs),
                  cbq_ifs_dir(ifs), static_cast<void *>(ifs));
        cbq_reclassq(ifs, 0);
        ifs->configuring = 0;
        cbq_send_event(CBQ_EV_LEAVE_CONFIG, ifs, NULL);
    }
    *pp += sizeof rec;
    return 0;
}

// Deletes every class of one direction (CBQ_CLEAR_HIERARCHY) and forgets
// its flows.  0 or 0x19.  Context: ioctl (outer).
int cbq_clear_hierarchy(uint8_t **pp, cbq_errblk *err) {
    const cbq_ifh_req rec = cbq_wire_get<cbq_ifh_req>(*pp);
    ifstate *ifs = cbq_cmd_ifstate(&cbq_modules, rec.ifhandle, err, "cbq_clr_hierar : invalid iface hdl %x");
    if (ifs == NULL) {
        return CBQ_E_IFSTATE;
    }
    CBQ_TRACE(2, "cbq_clear_hierarchy : called for interface %s", cbq_ifs_name(ifs));
    cbq_clear_interface(ifs);
    cbq_flush_flow_tbl(ifs, 1);
    *pp += sizeof rec;
    return 0;
}

// Arms the direction's fragment timer unless it is set: after its period
// (microseconds, in clock ticks), then re-arming itself.  Context: ioctl
// (outer).
static void cbq_arm_frag_timer(ifstate *ifs) {
    if (ifs->frag_timer.id == 0) {
        ifs->frag_timer.id =
            qtimeout(ifs->q, cbq_frag_timer, ifs, drv_usectohz(static_cast<clock_t>(ifs->frag_timer.period)));
    }
}

// The same for the flow timer (cbq_flow_timer).  Context: ioctl (outer).
static void cbq_arm_flow_timer(ifstate *ifs) {
    if (ifs->flow_timer.id == 0) {
        ifs->flow_timer.id =
            qtimeout(ifs->q, cbq_flow_timer, ifs, drv_usectohz(static_cast<clock_t>(ifs->flow_timer.period)));
    }
}

// Sets the traffic handling of one direction (CBQ_SET_IF_STATUS): 0 off,
// 1 stats, 2 tos, 3 shaping; any other value is stored and changes nothing
// more.  Starting to shape arms the scheduler timer (5 ticks, then every
// tick) unless it runs; 1 and 2 stop it and release the class queues
// unshaped; 0 stops every timer, forgets the direction's flows (the whole
// interface's when the other direction is off too), releases the class
// queues and empties the fragment table.  Needs no hierarchy and ignores
// config mode.  0 or 0x19.  Context: ioctl (outer).
int cbq_set_if_status(uint8_t **pp, cbq_errblk *err) {
    const cbq_if_status_req rec = cbq_wire_get<cbq_if_status_req>(*pp);
    ifstate *ifs =
        cbq_cmd_ifstate(&cbq_modules, rec.ifhandle, err, "cbq_set_if_status : invalid iface hdl %x");
    if (ifs == NULL) {
        return CBQ_E_IFSTATE;
    }
    ifs->status = rec.status;

    // The fragment timer (cbq_frag_timer) and the flow timer
    // (cbq_flow_timer) are armed unless set and re-arm themselves.
    switch (rec.status) {
        case 0:
            cbq_cancel_timer(ifs, &ifs->flow_timer);
            cbq_cancel_timer(ifs, &ifs->sched_timer);
            cbq_cancel_timer(ifs, &ifs->frag_timer);
            // This direction's flows, or the whole interface's when the
            // other direction is off too.
            cbq_flush_flow_tbl(
                ifs, (ifs->dir == CBQ_DIR_IN ? ifs->module->out : ifs->module->in).status != 0 ? 1 : 2);
            cbq_flush_classq(ifs);
            cbq_flush_frag_tbl(ifs);  // stored fragments leave unshaped
            break;
        case 1:
        case 2:
            cbq_cancel_timer(ifs, &ifs->sched_timer);
            cbq_arm_frag_timer(ifs);
            cbq_arm_flow_timer(ifs);
            cbq_flush_classq(ifs);
            break;
        case 3:
            if (ifs->sched_timer.id == 0) {
                ifs->sched_timer.id = qtimeout(ifs->q, cbq_sched_timer, ifs, CBQ_SCHED_FIRST_TICKS);
            }
            cbq_arm_frag_timer(ifs);
            cbq_arm_flow_timer(ifs);
            break;
        default:
            break;
    }
    CBQ_TRACE(2, "cbq_set_if_status : interface %s status set to %x", cbq_ifs_name(ifs), rec.status);
    *pp += sizeof rec;
    return 0;
}

// Mode names of the LAN-mode trace.
static const char *cbq_iptrans_name(int32_t mode) {
    return mode == 1 ? "PROMISC" : "NON_PROMISC";
}
static const char *cbq_nonip_name(int32_t mode) {
    return mode == 2 ? "DIRECT" : "KORVO";
}

// Pairs a direction with a LAN-side stream and sets its LAN-mode parameters
// (CBQ_SET_IF_INFO).  Mode 1 finds the ifstate in cbq_modules; mode 2 (a
// LAN-side stream) finds its peer interface module by peer_dev in
// cbq_modules and the ifstate in cbq_lans; mode 3 (an interface) the peer
// in cbq_lans and the ifstate in cbq_modules.  Paired modes send this
// module's inbound traffic into the peer's stream, to its write side as if
// the layer above the peer had sent it, and write the peer's handle into
// the record.  Router addresses given in the record overwrite their entries
// by index; nrouter_addr counts them but never passes the ten entries the
// array has, so no reader looks beyond it.  0, 9 (peer_dev too long), 0x16
// (no such mode), 2 (no such peer) or 0x19, changing nothing on failure.
// Context: ioctl (outer).
int cbq_set_if_info(uint8_t **pp, cbq_errblk *err) {
    cbq_if_info_req rec = cbq_wire_get<cbq_if_info_req>(*pp);

    // The peer's name as text: terminated within the buffer, and at its
    // length when that is valid.
    char peer_text[sizeof rec.peer_dev.name + 1];
    std::memcpy(peer_text, rec.peer_dev.name, sizeof rec.peer_dev.name);
    peer_text[sizeof rec.peer_dev.name] = '\0';
    if (rec.peer_dev.len > CBQ_NAME_MAX) {
        CBQ_TRACE(1, "cbq_set_if_info : peer_dev too long. length = %d", rec.peer_dev.len);
        cbq_set_ifh_class(err, rec.ifhandle, peer_text);
        return CBQ_E_NAMELEN;
    }
    peer_text[rec.peer_dev.len] = '\0';
    cbq_name peer_name{};
    std::memcpy(peer_name.name, peer_text, rec.peer_dev.len);
    peer_name.len = rec.peer_dev.len;

    cbq_module *peer = NULL;
    cbq_list *list;
    switch (rec.iface_mode) {
        case CBQ_IFACE_NORMAL:
            list = &cbq_modules;
            break;
        case CBQ_LAN_MODE:
            peer = cbq_mod_by_name(CBQ_OBJ_MODULE, &peer_name);
            if (peer == NULL) {
                CBQ_TRACE(1, "cbq_set_if_info : iface %s not found in modules list", peer_text);
                cbq_set_if(err, peer_text);
                return CBQ_E_IFNAME;
            }
            list = &cbq_lans;
            break;
        case CBQ_IFACE_PAIRED:
            peer = cbq_mod_by_name(CBQ_OBJ_LAN_MODULE, &peer_name);
            if (peer == NULL) {
                CBQ_TRACE(1, "cbq_set_if_info : iface %s not found in lans list", peer_text);
                cbq_set_if(err, peer_text);
                return CBQ_E_IFNAME;
            }
            list = &cbq_modules;
            break;
        default:
            CBQ_TRACE(1, "cbq_set_if_info : invalid iface_mode %d", rec.iface_mode);
            cbq_set_ifh(err, rec.ifhandle);
            return CBQ_E_INVAL;
    }
    ifstate *ifs = cbq_cmd_ifstate(list, rec.ifhandle, err, "cbq_set_if_info : invalid iface hdl %x");
    if (ifs == NULL) {
        return CBQ_E_IFSTATE;
    }

    ifs->iface_mode = rec.iface_mode;
    CBQ_TRACE(2, "cbq_set_if_info : configuring ifstate %s (%p) iface_mode = %d", cbq_ifs_name(ifs),
              static_cast<void *>(ifs), ifs->iface_mode);
    for (uint32_t i = 0; i < CBQ_NROUTER_ADDR; i++) {
        if (rec.router_addr[i] == 0) {
            continue;
        }
        ifs->router_addr[i] = rec.router_addr[i];
        ifs->router_net[i] = rec.router_addr[i] & rec.local_netmask;
        if (ifs->nrouter_addr < CBQ_MAX_ROUTER_ADDR) {
            ifs->nrouter_addr++;
        }
        CBQ_TRACE(2, "cbq_set_if_info : router_addr[%d] = %x", i, ifs->router_addr[i]);
    }
    std::memcpy(ifs->router_mac, rec.router_mac, sizeof ifs->router_mac);
    for (uint8_t b : rec.router_mac) {
        if (b != 0) {
            ifs->know_router = 1;        // an all-zero MAC leaves it to be learnt from traffic
            ifs->router_mac_learnt = 0;  // configured: traffic does not re-learn it
        }
    }
    CBQ_TRACE(2, "cbq_set_if_info : router_mac = %x:%x:%x:%x:%x:%x, know_router = %d", ifs->router_mac[0],
              ifs->router_mac[1], ifs->router_mac[2], ifs->router_mac[3], ifs->router_mac[4],
              ifs->router_mac[5], ifs->know_router);
    ifs->peer_dev = peer_name;
    CBQ_TRACE(2, "cbq_set_if_info : peer_dev = %s", ifs->peer_dev.name);
    ifs->mcast_mode = rec.mcast_mode;
    CBQ_TRACE(2, "cbq_set_if_info : mcast_mode = %d", ifs->mcast_mode);
    std::memcpy(ifs->our_mac, rec.our_mac, sizeof ifs->our_mac);
    CBQ_TRACE(2, "cbq_set_if_info : our_mac = %x:%x:%x:%x:%x:%x", ifs->our_mac[0], ifs->our_mac[1],
              ifs->our_mac[2], ifs->our_mac[3], ifs->our_mac[4], ifs->our_mac[5]);
    ifs->local_addr = rec.local_addr;
    ifs->local_netmask = rec.local_netmask;
    ifs->iptrans_mode = rec.iptrans_mode;
    ifs->nonip_mode = rec.nonip_mode;
    CBQ_TRACE(2, "cbq_set_if_info : local_addr = %x, local_netmask = %x iptrans_mode = %s nonip_mode = %s",
              ifs->local_addr, ifs->local_netmask, cbq_iptrans_name(ifs->iptrans_mode),
              cbq_nonip_name(ifs->nonip_mode));

    if (peer != NULL) {
        ifstate *pifs = ifs->dir == CBQ_DIR_IN ? &peer->in : &peer->out;
        ifs->peer_ifhandle = pifs->ifhandle;
        ifs->peer_ifstate = pifs;
        cbq_wire_put(*pp + offsetof(cbq_if_info_req, peer_ifhandle), pifs->ifhandle);
        CBQ_TRACE(2, "cbq_set_if_info : peer_ifhandle = %x", ifs->peer_ifhandle);
        CBQ_TRACE(2, "cbq_set_if_info : peer_ifstate = %p", static_cast<void *>(ifs->peer_ifstate));
        // The write queue just above the peer: putnext from it reaches the
        // peer's write put procedure.  An attached module always has the
        // stream head at least above it.
        queue_t *above = peer->in.q->q_next;
        if (above != NULL) {
            cbq_module *m = ifs->module;
            m->in.next_q = WR(above);
            CBQ_TRACE(2, "cbq_set_if_info : set next_q to %p", static_cast<void *>(m->in.next_q));
        }
    }
    *pp += sizeof rec;
    return 0;
}

// Chooses the events the control stream receives (CBQ_SET_EVENT_MASK); q is
// its write queue.  Context: ioctl (outer).
int cbq_set_event_mask(queue_t *q, uint8_t **pp) {
    cbq_driver *drv = static_cast<cbq_driver *>(q->q_ptr);
    drv->event_mask = cbq_wire_get<cbq_u32_req>(*pp).value;
    CBQ_TRACE(2, "cbq_set_event_mask : event mask for wq %p set to 0x%x", static_cast<void *>(q),
              drv->event_mask);
    *pp += sizeof(cbq_u32_req);
    return 0;
}

// Chooses the signal sent to the stream's opener with each event
// (CBQ_ENABLE_SIGNAL; 0 none, negative refused with 0x15) or switches it
// off (CBQ_DISABLE_SIGNAL, record not read).  Context: ioctl (outer).
int cbq_enable_signal(queue_t *q, uint8_t **pp, int cmd) {
    cbq_driver *drv = static_cast<cbq_driver *>(q->q_ptr);
    int32_t signo = 0;
    if (cmd == CBQ_ENABLE_SIGNAL) {
        signo = cbq_wire_get<cbq_signo_req>(*pp).signo;
        if (signo < 0) {
            return CBQ_E_SIGNO;
        }
    }
    drv->signo = signo;
    CBQ_TRACE(2, "cbq_enable_signal : signo for wq %p set to %d", static_cast<void *>(q), drv->signo);
    *pp += sizeof(cbq_signo_req);
    return 0;
}

// Sets the stream's read buffer (CBQ_SET_BUF_SIZE): events then respect its
// flow control and are counted lost when they cannot go up (0: always
// sent); the stream head is told to hold that many bytes, with half of it
// as its low-water mark.  0, or 0x17 with nothing changed.  Context: ioctl
// (outer).
int cbq_set_buf_size(queue_t *q, uint8_t **pp) {
    static_assert(sizeof(stroptions) <= 64);
    mblk_t *mp = allocb(64, BPRI_HI);
    if (mp == NULL) {
        return CBQ_E_NOMEM;
    }
    cbq_driver *drv = static_cast<cbq_driver *>(q->q_ptr);
    drv->buf_size = cbq_wire_get<cbq_u32_req>(*pp).value;

    stroptions so{};
    so.so_flags = SO_HIWAT | SO_LOWAT;
    so.so_hiwat = drv->buf_size;
    so.so_lowat = drv->buf_size / 2;
    DB_TYPE(mp) = M_SETOPTS;
    std::memcpy(mp->b_wptr, &so, sizeof so);
    mp->b_wptr += sizeof so;
    qreply(q, mp);

    CBQ_TRACE(2, "cbq_set_buf_size : buffer size for driver 0x%p is %d", static_cast<void *>(drv),
              drv->buf_size);
    *pp += sizeof(cbq_u32_req);
    return 0;
}

// ------------------------------------------------------ interface queries
//
// The handlers below let the daemon and the statistics library find the
// configured directions (those with a root class) of the interface modules
// and read one direction's settings.  They run in the dispatcher, as
// exclusive writer of the outer perimeter, read without locks and change
// nothing but the reply fields of their records (written through memcpy:
// request data need not be aligned).

// Copies at most 20 characters of the NUL-terminated src into the 24-byte
// name field at dst, zero after them up to and with position 20; bytes 21
// to 23 keep what the caller put there.
static void cbq_put_ifname20(uint8_t *dst, const char *src) {
    const size_t n = strnlen(src, CBQ_NAME_MAX);
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, CBQ_NAME_MAX + 1 - n);
}

// CBQ_GET_NUM_IFACES (0x5113): the number of configured directions of all
// interface modules.  Context: ioctl (outer).
int cbq_get_num_ifaces(uint8_t **pp) {
    uint32_t num = 0;
    for (cbq_node *n = cbq_modules.head; n != NULL; n = n->next) {
        const cbq_module *m = static_cast<cbq_module *>(n->obj);
        num += m->in.ifd.root_class != NULL ? 1 : 0;
        num += m->out.ifd.root_class != NULL ? 1 : 0;
    }
    cbq_wire_put<uint32_t>(*pp, num);
    CBQ_TRACE(0x80, "cbq_get_num_ifaces : num ifaces %d", num);
    *pp += sizeof(cbq_u32_req);
    return 0;
}

// Fills one list entry at entry from a configured direction.
static void cbq_put_iface_entry(uint8_t *entry, const ifstate *ifs) {
    const cbq_module *m = ifs->module;
    cbq_put_ifname20(entry + offsetof(cbq_iface_entry, ifname), m->ifname);
    cbq_wire_put<uint16_t>(entry + offsetof(cbq_iface_entry, ifname) + offsetof(cbq_name, len),
                           m->ifname_len);
    cbq_wire_put<uint32_t>(entry + offsetof(cbq_iface_entry, dir), ifs->dir);
    cbq_wire_put<uint32_t>(entry + offsetof(cbq_iface_entry, ifhandle), ifs->ifhandle);
    cbq_wire_put<uint32_t>(entry + offsetof(cbq_iface_entry, bandwidth), ifs->ifd.link_bits_per_sec);
    cbq_wire_put<int32_t>(entry + offsetof(cbq_iface_entry, status), ifs->status);
}

// CBQ_LIST_IFACES (0x5114): one page of the configured directions, each
// module's in before its out, in list order, as 44-byte entries behind the
// 8-byte header up to end.  The walk stops at the first direction for
// which no further entry fits, configured or not, and hands its ifhandle
// back as the place to go on; 0 once every module was visited.  0 or 0x19
// (start handle unknown).  Context: ioctl (outer).
int cbq_list_ifaces(uint8_t **pp, uint8_t *end, cbq_errblk *err) {
    uint8_t *rec = *pp;
    if (end < rec || static_cast<size_t>(end - rec) < sizeof(cbq_list_ifaces_req)) {
        return CBQ_E_INVAL;  // a header cut short is never written
    }
    const uint32_t start = cbq_wire_get<cbq_list_ifaces_req>(rec).start;
    ifstate *from = NULL;
    if (start != 0) {
        from = cbq_ifstate_by_hdl(&cbq_modules, start);
        if (from == NULL) {
            CBQ_TRACE(1, "cbq_list_ifaces : invalid first hdl %x", start);
            cbq_set_ifh(err, start);
            return CBQ_E_IFSTATE;
        }
    }

    uint8_t *entry = rec + sizeof(cbq_list_ifaces_req);
    uint32_t count = 0;
    uint32_t next = 0;
    cbq_node *n = from != NULL ? from->module->node : cbq_modules.head;
    bool skip_in = from != NULL && from == &from->module->out;
    for (; n != NULL && next == 0; n = n->next) {
        cbq_module *m = static_cast<cbq_module *>(n->obj);
        ifstate *dirs[2] = {&m->in, &m->out};
        for (int i = skip_in ? 1 : 0; i < 2; i++) {
            ifstate *ifs = dirs[i];
            if (static_cast<size_t>(end - entry) < sizeof(cbq_iface_entry)) {
                next = ifs->ifhandle;
                break;
            }
            if (ifs->ifd.root_class == NULL) {
                continue;
            }
            cbq_put_iface_entry(entry, ifs);
            CBQ_TRACE(0x80, "cbq_list_ifaces : found iface %s, dir %s, ifhandle %x, bandwidth %d, status %x",
                      cbq_ifs_name(ifs), cbq_ifs_dir(ifs), ifs->ifhandle, ifs->ifd.link_bits_per_sec,
                      ifs->status);
            entry += sizeof(cbq_iface_entry);
            count++;
        }
        skip_in = false;
    }
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_list_ifaces_req, count), count);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_list_ifaces_req, start), next);
    *pp = end;
    CBQ_TRACE(0x80, "cbq_list_ifaces : returns ninterfaces = %d", count);
    return 0;
}

// CBQ_GET_IFACE (0x5115): the settings of one direction, by ifhandle or,
// for ifhandle 0, by interface name and dir (1 inbound, anything else
// outbound).  Needs no daemon.  0, or 2, 9, 0x18 or 0x19 with *pp left on
// the record.  Context: ioctl (outer).
int cbq_get_iface(uint8_t **pp, cbq_errblk *err) {
    uint8_t *rec = *pp;
    const cbq_get_iface_req req = cbq_wire_get<cbq_get_iface_req>(rec);
    if (req.ifname.len == 0) {
        return CBQ_E_IFNAME;
    }
    ifstate *ifs;
    if (req.ifhandle == 0) {
        const cbq_name_buf name = cbq_name_text(&req.ifname);
        if (req.ifname.len > CBQ_NAME_MAX) {
            CBQ_TRACE(1, "cbq_get_iface : ifname too long. iflen %d", req.ifname.len);
            cbq_set_if(err, name.s);
            return CBQ_E_NAMELEN;
        }
        cbq_module *m = cbq_mod_by_name(CBQ_OBJ_MODULE, &req.ifname);
        if (m == NULL) {
            CBQ_TRACE(1, "cbq_get_iface : iface %s not found", name.s);
            cbq_set_if(err, name.s);
            return CBQ_E_IFNAME;
        }
        ifs = req.dir == CBQ_DIR_IN ? &m->in : &m->out;
    } else {
        ifs = cbq_ifstate_by_hdl(&cbq_modules, req.ifhandle);
        if (ifs == NULL) {
            CBQ_TRACE(1, "cbq_get_iface : ifhandle %x not found", req.ifhandle);
            cbq_set_ifh(err, req.ifhandle);
            return CBQ_E_IFSTATE;
        }
    }
    if (ifs->configuring) {
        CBQ_TRACE(1, "cbq_get_iface : iface %s being configured", cbq_ifs_name(ifs));
        cbq_set_ifh(err, ifs->ifhandle);
        return CBQ_E_CONFIGURING;
    }

    const cbq_module *m = ifs->module;
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_get_iface_req, ifhandle), ifs->ifhandle);
    cbq_put_ifname20(rec + offsetof(cbq_get_iface_req, ifname), m->ifname);
    cbq_wire_put<uint16_t>(rec + offsetof(cbq_get_iface_req, ifname) + offsetof(cbq_name, len),
                           m->ifname_len);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_get_iface_req, dir), ifs->dir);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_get_iface_req, bandwidth), ifs->ifd.link_bits_per_sec);
    cbq_wire_put<int32_t>(rec + offsetof(cbq_get_iface_req, status), ifs->status);
    cbq_wire_put<int32_t>(rec + offsetof(cbq_get_iface_req, iface_mode), ifs->iface_mode);
    cbq_wire_put<int32_t>(rec + offsetof(cbq_get_iface_req, iptrans_mode), ifs->iptrans_mode);
    std::memcpy(rec + offsetof(cbq_get_iface_req, router_addr), ifs->router_addr, sizeof req.router_addr);
    std::memcpy(rec + offsetof(cbq_get_iface_req, router_mac), ifs->router_mac, sizeof req.router_mac);
    // peer_dev is a counted name that need not be terminated: at most 20
    // of its characters go out.
    const cbq_name_buf peer = cbq_name_text(&ifs->peer_dev);
    cbq_put_ifname20(rec + offsetof(cbq_get_iface_req, peer_dev), peer.s);
    cbq_wire_put<uint16_t>(rec + offsetof(cbq_get_iface_req, peer_dev) + offsetof(cbq_name, len),
                           ifs->peer_dev.len);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_get_iface_req, peer_ifhandle), ifs->peer_ifhandle);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_get_iface_req, mcast_mode), ifs->mcast_mode);
    cbq_wire_put<int32_t>(rec + offsetof(cbq_get_iface_req, nonip_mode), ifs->nonip_mode);
    if (m->dyn_refused != 0) {
        // An addition in a slot otherwise not written: what the cap on
        // dynamic filters has turned away on this interface.
        const uint64_t n = m->dyn_refused;
        cbq_wire_put<uint32_t>(rec + offsetof(cbq_get_iface_req, unused0),
                               n > 0xffffffffULL ? 0xffffffffU : static_cast<uint32_t>(n));
    }

    CBQ_TRACE(0x80, "cbq_get_iface : iface %s ifhandle %p, dir %s, bandwidth %d, status %x, iface_mode %x",
              cbq_ifs_name(ifs), static_cast<void *>(ifs), cbq_ifs_dir(ifs), ifs->ifd.link_bits_per_sec,
              ifs->status, ifs->iface_mode);
    for (int i = 0; i < CBQ_MAX_ROUTER_ADDR; i++) {
        CBQ_TRACE(0x80, "cbq_get_iface : router_addr[%d] %x", i, ifs->router_addr[i]);
    }
    CBQ_TRACE(0x80,
              "cbq_get_iface : router_mac %x:%x:%x:%x:%x:%x, peer_dev %s, peer_ifhandle %x, mcast_mode %x",
              ifs->router_mac[0], ifs->router_mac[1], ifs->router_mac[2], ifs->router_mac[3],
              ifs->router_mac[4], ifs->router_mac[5], peer.s, ifs->peer_ifhandle, ifs->mcast_mode);
    CBQ_TRACE(0x80, "cbq_get_iface : iptrans_mode = %d, nonip_mode = %d", ifs->iptrans_mode, ifs->nonip_mode);
    *pp += sizeof(cbq_get_iface_req);
    return 0;
}

// CBQ_GET_IF_COUNTERS (0x5141): the refusals of the caps on flows and
// dynamic filters of the interface of either direction, with the tables'
// fill.  Answers while a direction is configured too: the figures are the
// module's, not the configuration's.  The counts are read as the counters
// are, without the interface lock: figures for display.  Context: ioctl
// (outer).
int cbq_get_if_counters(uint8_t **pp, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    const cbq_if_counters_req req = cbq_wire_get<cbq_if_counters_req>(rec);
    const ifstate *ifs = cbq_ifstate_by_hdl(&cbq_modules, req.ifhandle);
    if (ifs == NULL) {
        CBQ_TRACE(1, "cbq_get_if_counters : ifhandle %x not found", req.ifhandle);
        cbq_set_ifh(err, req.ifhandle);
        return CBQ_E_IFSTATE;
    }
    const cbq_module *m = ifs->module;
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_if_counters_req, nflows), m->nflows);
    cbq_wire_put<uint64_t>(rec + offsetof(cbq_if_counters_req, flows_refused), m->flows_refused);
    cbq_wire_put<uint64_t>(rec + offsetof(cbq_if_counters_req, dyn_refused), m->dyn_refused);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_if_counters_req, max_flows), korvo_max_flows);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_if_counters_req, dyn_count), m->dyn_count);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_if_counters_req, max_dyn_filters), korvo_max_dyn_filters);
    CBQ_TRACE(0x80,
              "cbq_get_if_counters : iface %s: %u flows, %llu refused; %u dynamic filters, %llu refused",
              cbq_ifs_name(ifs), m->nflows, static_cast<unsigned long long>(m->flows_refused), m->dyn_count,
              static_cast<unsigned long long>(m->dyn_refused));
    *pp += sizeof(cbq_if_counters_req);
    return 0;
}

// CBQ_GET_EVENT_MASK (0x5122): the control stream's own event mask; q is its
// write queue.  Context: ioctl (outer).
int cbq_get_event_mask(queue_t *q, uint8_t **pp) {
    const cbq_driver *drv = static_cast<cbq_driver *>(q->q_ptr);
    cbq_wire_put<uint32_t>(*pp, drv->event_mask);
    CBQ_TRACE(0x80, "cbq_get_event_mask : event mask for wq %p is %x", static_cast<void *>(q),
              drv->event_mask);
    *pp += sizeof(cbq_u32_req);
    return 0;
}
