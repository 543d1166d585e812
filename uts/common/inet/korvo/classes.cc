// korvo class records and their CBQ parameters.
//
// Theory.  Each direction of an interface (an ifstate) that is not a
// LAN-side stream carries one class hierarchy: a tree under root_class,
// linked by childp / nextp / prevp / parentp, and at most one default
// class.  Every class also sits in exactly one priority ring of the
// direction's scheduler record ifd: a circle through prio_nextp whose head,
// prio_ring_[p], is the class the scheduler tries first.  New members join
// just before the head, so going round from the head visits them last.
// The class list ifstate.classes owns the records, in creation order; its
// handles are the clhandles (the root and the default class carry the
// fixed handles 0xfffe and 0xfffd instead).
//
// Rates.  A class has an allotted rate (bits_per_sec) and a maximum rate it
// may reach by borrowing from its parent (bits_per_sec_max).  The
// scheduler never divides by a rate per packet: cbq_set_cl_param turns each
// rate into a table of the transmission time of 0..255 bytes, each entry
// the exact time rounded to the ns, and the scheduler reads a packet's time
// from the table's last entry, which holds the time of one byte to 1/255 ns
// (cbq_len2time).  Whole ns per byte, or per bit, would be far too coarse
// on fast links: at 400 Mbit/s a byte takes 20 ns, while 2 ns per bit
// would charge 16 and let the class send 500 Mbit/s.  In WRR mode the
// classes of one priority also get a per-round allowance in proportion to
// their allotted rates (cbq_wrr_set_weights).
//
// Counters.  npackets, nbytes, drops and bdrops are hierarchical (a parent
// counts its descendants); all five count modulo 2^31 - 1 (cbq_ctr_add).
//
// Adding classes.  The daemon builds a hierarchy top-down, one add-class
// record per class: the root first (it resets ifd and fixes WRR or PRR),
// then the default class and the regular classes.  cbq_g_prevhandle
// remembers the class added last on any interface, so a batch of siblings
// can name "the one before" as 0xfffc without knowing its handle.
//
// Bindings.  A class receives packets only through the filters bound to
// it.  Its filters list refers to filter records of cbq_filters without
// owning them; each entry carries the filter's own flhandle as its handle,
// new entries go to the head (the classifier tries the newest binding
// first), and every entry counts once in the filter's ref_count, which
// keeps a bound filter from being deleted.  Deleting a class unbinds all
// its filters first, so no entry outlives its class.
//
// Locking.  Everything here but cbq_update_cl_stats runs in configuration
// commands, as exclusive writer of the outer perimeter, and takes no lock.
// cbq_update_cl_stats runs on the packet path under the interface lock.

#include <sys/debug.h>

#include <cstring>

#include "korvo.h"

#define CBQ_MAXIDLE 100000000LL  // ns: cap of both idle estimators (100 ms)

static uint32_t cbq_cl_handle(const cbq_class *cl) {
    return cl->node != NULL ? cl->node->handle : 0;
}

// ------------------------------------------------------- priority rings

// Links cl into the ring of its priority just before the head (an empty
// ring gets cl as head and only member, and sets the priority's bit in
// prio_mask_).  The head does not change.  Context: configuration.
void cbq_prio_ring_join(cbq_ifd *ifd, cbq_class *cl) {
    const int p = cl->priority;
    cbq_class *head = ifd->prio_ring_[p];
    if (head == NULL) {
        ifd->prio_ring_[p] = cl;
        cl->prio_nextp = cl;
        ifd->prio_mask_ |= 1U << p;
        cbq_sched_reindex(ifd);
        return;
    }
    cbq_class *pred = head;
    while (pred->prio_nextp != head) {
        pred = pred->prio_nextp;
    }
    cl->prio_nextp = head;
    pred->prio_nextp = cl;
    cbq_sched_reindex(ifd);
}

// Takes cl out of the ring of its priority.  The last member empties the
// ring and clears the priority's bit in prio_mask_; a head that leaves
// hands the headship to its successor.  Context: configuration.
void cbq_prio_ring_leave(cbq_ifd *ifd, cbq_class *cl) {
    const int p = cl->priority;
    cbq_class *head = ifd->prio_ring_[p];
    if (head == NULL) {
        return;
    }
    cbq_class *pred = head;
    while (pred->prio_nextp != cl) {
        pred = pred->prio_nextp;
        if (pred == head) {
            return;  // not a member: nothing to unlink
        }
    }
    if (pred == cl) {
        ifd->prio_ring_[p] = NULL;
        ifd->prio_mask_ &= ~(1U << p);
    } else {
        pred->prio_nextp = cl->prio_nextp;
        if (head == cl) {
            ifd->prio_ring_[p] = cl->prio_nextp;
        }
    }
    cl->prio_nextp = NULL;
    cl->sched_set = CBQ_SS_NONE;
    cbq_sched_reindex(ifd);
}

// Floors a WRR per-priority allotment sum at 1 once it has been touched.
static void cbq_alloc_floor(cbq_ifd *ifd, int p) {
    if (ifd->alloc_[p] <= 0) {
        ifd->alloc_[p] = 1;
    }
}

// ------------------------------------------------------------- creation

// Creates a class from an add-class request (already checked by the
// caller, except its priority), links it under parent after prev (NULL:
// first child), joins it to its priority ring and computes its scheduler
// parameters.  Returns the class, or NULL with *err set to 15 (priority
// above 7) or 23 (no memory); NULL without an error when prev is not a
// child of parent.  A failure leaves the hierarchy and ifd unchanged.
// Context: configuration command (outer perimeter); no lock.
cbq_class *cbq_newclass(ifstate *ifs, const cbq_add_class_req *req, cbq_class *parent, cbq_class *borrow,
                        cbq_class *prev, int *err) {
    cbq_ifd *ifd = &ifs->ifd;

    if (static_cast<uint32_t>(req->priority) > CBQ_NPRIO - 1) {
        *err = CBQ_E_PRIO;
        CBQ_TRACE(1, "cbq_newclass : prio too big (%d)", req->priority);
        return NULL;
    }

    cbq_class *cl = static_cast<cbq_class *>(kmem_zalloc(sizeof(cbq_class), KM_NOSLEEP));
    if (cl == NULL) {
        *err = CBQ_E_NOMEM;
        CBQ_TRACE(1, "cbq_newclass : no memory left");
        return NULL;
    }
    cbq_node *node = cbq_add_obj(&ifs->classes, ifs->classes.tail, cl);
    if (node == NULL) {
        kmem_free(cl, sizeof(cbq_class));
        *err = CBQ_E_NOMEM;
        CBQ_TRACE(1, "cbq_newclass : no memory left");
        return NULL;
    }
    cl->kind = CBQ_OBJ_CLASS;
    cl->node = node;

    // The request's name buffer holds at most 20 characters before its NUL;
    // never read past them.
    size_t n = strnlen(req->clname.name, CBQ_NAME_MAX);
    std::memcpy(cl->clname, req->clname.name, n);
    cl->clname[n] = '\0';
    cl->classlen = static_cast<uint16_t>(n);
    cl->ifd = ifd;
    cl->priority = req->priority;
    cl->tos_out_mask = req->tos_out_mask;
    cl->tos_out_mark = req->tos_out_mark;
    cl->bits_per_sec = req->bits_per_sec;
    cl->bits_per_sec_max = req->bits_per_sec_max;
    cl->send_fl_event = req->send_fl_event;
    cbq_init_list(&cl->filters);
    cbq_init_list(&cl->cl_flows);
    cbq_init_list(&cl->q_);
    mutex_init(&cl->q_.lock, "cbq_lock", MUTEX_DRIVER, NULL);
    cl->childp = NULL;
    cl->parentp = parent;
    cl->borrowp = borrow;

    if (parent != NULL) {
        if (parent->childp == NULL) {
            parent->childp = cl;
        } else if (prev == NULL) {
            cl->nextp = parent->childp;
            parent->childp->prevp = cl;
            parent->childp = cl;
        } else {
            cbq_class *sib = parent->childp;
            while (sib != NULL && sib != prev) {
                sib = sib->nextp;
            }
            if (sib == NULL) {
                // prev is not among parent's children: undo the creation.
                mutex_destroy(&cl->q_.lock);
                cbq_del_obj(&ifs->classes, node, 1);
                return NULL;
            }
            cl->prevp = prev;
            cl->nextp = prev->nextp;
            if (prev->nextp != NULL) {
                prev->nextp->prevp = cl;
            }
            prev->nextp = cl;
        }
    }

    cbq_cls_changed();
    cl->allotment_ = cl->bits_per_sec >> 3;
    CBQ_TRACE(2, "new class : allotment_ %d Bytes per sec", cl->allotment_);

    cbq_prio_ring_join(ifd, cl);

    if (ifd->wrr_mode) {
        const int p = cl->priority;
        ifd->num_[p] += 1;
        ifd->alloc_[p] += cl->allotment_;
        cbq_alloc_floor(ifd, p);
        CBQ_TRACE(2, "new class : ifd->alloc_[%d] : %lld", p, static_cast<long long>(ifd->alloc_[p]));
        cbq_wrr_set_weights(ifd);
    }

    cbq_set_cl_param(cl, req->bits_per_sec, req->bits_per_sec_max);
    return cl;
}

// ----------------------------------------------------------- parameters

// Nanoseconds that n bytes take at bps bits/s (bps > 0), rounded to the
// nearest ns: 8 * 10^9 * n / bps, formed in 64 bits (n <= 255 keeps the
// product below 2^41).
static int64_t cbq_bytes_time(uint64_t n, uint32_t bps) {
    return static_cast<int64_t>((n * 8000000000ULL + bps / 2) / bps);
}

// Stores the two rates of cl and recomputes the rate-derived scheduler
// fields: both time tables, the estimators (back to 0) and their caps.
// allotment_, the WRR fields and the last_time stamps are left alone.
// Context: configuration; no lock.
void cbq_set_cl_param(cbq_class *cl, uint32_t bps, uint32_t bps_max) {
    cl->bits_per_sec = bps;
    cl->bits_per_sec_max = bps_max;

    // A class without an allotted rate but with a maximum can only borrow:
    // 0x7fffffff ns per byte keeps it overlimit for good.
    const uint64_t nsec_per_byte = bps != 0       ? static_cast<uint64_t>(cbq_bytes_time(1, bps))
                                   : bps_max != 0 ? 0x7fffffff
                                                  : 0;
    CBQ_TRACE(2, "bitsPerSec %d", bps);
    CBQ_TRACE(2, "nsecPerByte %d", static_cast<int>(nsec_per_byte));

    for (int i = 0; i < 256; i++) {
        const int64_t t = bps != 0 ? cbq_bytes_time(static_cast<uint64_t>(i), bps)
                                   : static_cast<int64_t>(i * nsec_per_byte);
        const int64_t t_max = bps_max != 0 ? cbq_bytes_time(static_cast<uint64_t>(i), bps_max) : 0;
        cl->len2time_[i] = t;
        cl->len2time_max_[i] = t_max;
        if (i == 1 || i == 100 || i == 200) {
            CBQ_TRACE(2, "len %d -> time %llu v %llu", i, static_cast<unsigned long long>(t),
                      static_cast<unsigned long long>(i * nsec_per_byte));
            CBQ_TRACE(2, "len %d -> time_max %llu v %llu", i, static_cast<unsigned long long>(t_max),
                      static_cast<unsigned long long>(bps_max != 0 ? i * cbq_bytes_time(1, bps_max) : 0));
        }
    }

    cl->avgidle = 0;
    cl->avgidle_max = 0;
    cl->maxidle = CBQ_MAXIDLE;
    cl->maxidle_max = CBQ_MAXIDLE;
    CBQ_TRACE(2, "cbq_set_cl_param : class : 0x%x maxidle is %lld", cbq_cl_handle(cl),
              static_cast<long long>(cl->maxidle));
}

// Recomputes the WRR divisor of every priority and the per-round allowance
// of every class.  A class whose allotment equals its priority's average
// receives about maxpkt_ bytes per round, since bits_per_sec << 29 equals
// allotment_ << 32:
//     M_[p]         = alloc_[p] / (num_[p] * maxpkt_)            (>= 1)
//     w_allotment_  = (bits_per_sec << 29) / M_[p]   bytes in 32.32
// An allowance that would be 0 becomes 10 bytes (0xA00000000), so every
// class of a WRR ring makes progress.  Context: configuration; no lock.
void cbq_wrr_set_weights(cbq_ifd *ifd) {
    for (int p = 0; p < CBQ_NPRIO; p++) {
        if (ifd->alloc_[p] <= 0) {
            ifd->M_[p] = 0;
            continue;
        }
        CBQ_TRACE(2, "cbq_wrr_set_weights : i : %d ifd->num_[i] : %d ifd->maxpkt_ : %d ifd->M_[i] : %llu", p,
                  ifd->num_[p], ifd->maxpkt_, static_cast<unsigned long long>(ifd->M_[p]));
        const int32_t d =
            static_cast<int32_t>(static_cast<int64_t>(ifd->num_[p]) * static_cast<int64_t>(ifd->maxpkt_));
        if (d != 0) {
            ifd->M_[p] = ifd->alloc_[p] / d;
        }
        if (ifd->M_[p] == 0) {
            ifd->M_[p] = 1;
        }

        cbq_class *head = ifd->prio_ring_[p];
        if (head == NULL) {
            continue;
        }
        cbq_class *c = head;
        do {
            uint64_t w = (static_cast<uint64_t>(c->bits_per_sec) << 29) / static_cast<uint64_t>(ifd->M_[p]);
            if (w == 0) {
                w = 0xA00000000ULL;
            }
            c->w_allotment_ = static_cast<int64_t>(w);
            CBQ_TRACE(2, "class : %s w_allotment_ : %lld", c->clname,
                      static_cast<long long>(c->w_allotment_));
            c = c->prio_nextp;
        } while (c != NULL && c != head);
    }
}

// --------------------------------------------------------------- lookups

// Returns the class named by handle: 0xfffd the default class, 0xfffe the
// root, any other value a lookup in the class list.  On failure returns
// NULL and sets *err to 5; *err is written only then.  Context:
// configuration; no lock.
cbq_class *class_by_hdl(ifstate *ifs, uint32_t handle, int *err) {
    if (handle == CBQ_HDL_DEFAULT) {
        if (ifs->ifd.default_class == NULL) {
            CBQ_TRACE(1, "class_by_hdl : default class does not exist");
            *err = CBQ_E_NO_CLASS;
        }
        return ifs->ifd.default_class;
    }
    if (handle == CBQ_HDL_ROOT) {
        if (ifs->ifd.root_class == NULL) {
            CBQ_TRACE(1, "class_by_hdl : root class does not exist");
            *err = CBQ_E_NO_CLASS;
        }
        return ifs->ifd.root_class;
    }
    cbq_node *node = cbq_obj_by_hdl(&ifs->classes, handle);
    if (node == NULL) {
        CBQ_TRACE(1, "class_by_hdl : cannot find clhandle %x", handle);
        *err = CBQ_E_NO_CLASS;
        return NULL;
    }
    return static_cast<cbq_class *>(node->obj);
}

// The first class in creation order whose name has len characters equal to
// name (exact, case-sensitive); name need not be NUL-terminated.
cbq_class *class_by_name(ifstate *ifs, const char *name, uint16_t len) {
    for (cbq_node *n = ifs->classes.head; n != NULL; n = n->next) {
        cbq_class *cl = static_cast<cbq_class *>(n->obj);
        if (cl->classlen == len && std::memcmp(cl->clname, name, len) == 0) {
            return cl;
        }
    }
    return NULL;
}

// 1 when a class of the interface carries that name, else 0.
int does_class_exist(ifstate *ifs, const char *name, uint16_t len) {
    return class_by_name(ifs, name, len) != NULL ? 1 : 0;
}

// 1 when some class of the interface has cl as its parent, else 0.
int is_a_parent(ifstate *ifs, cbq_class *cl) {
    int found = 0;
    for (cbq_node *n = ifs->classes.head; n != NULL; n = n->next) {
        if (static_cast<cbq_class *>(n->obj)->parentp == cl) {
            found = 1;
        }
    }
    return found;
}

// ------------------------------------------------------------- deletion

// Removes a class without children and frees it: its queued packets go to
// the holding queue for reclassification while the interface is being
// configured and are passed on otherwise; it leaves the tree, its priority
// ring and the WRR sums.  Its ancestors keep the counts it contributed.
// No datagram of the fragment table refers to it afterwards: during a
// configuration the caller has moved the class's datagrams to the holding
// queue (cbq_xfer_frag), and any left are handled here like the queued
// packets.  Context: configuration command or interface clearing (outer
// perimeter); no lock held, since released packets are passed on.
void cbq_delete_class_t(ifstate *ifs, cbq_class *cl) {
    cbq_ifd *ifd = &ifs->ifd;
    ASSERT(cl->childp == NULL);

    CBQ_TRACE(2, "cbq_delete_class_t : deleting class %s(%p)", cl->clname, static_cast<void *>(cl));
    cbq_cls_changed();

    const uint32_t h = cbq_cl_handle(cl);
    if (h == CBQ_HDL_ROOT) {
        ifd->root_class = NULL;
    } else if (h == CBQ_HDL_DEFAULT) {
        ifd->default_class = NULL;
    }

    del_cl_filters(cl);

    // The class's stored fragments follow its queued packets: moved first
    // to the front of the holding queue, so that they end up behind them,
    // or passed on after them.
    if (ifs->configuring) {
        cbq_xfer_frag(ifs, cl);
    }

    const int p = cl->priority;
    if (cl->q_.count != 0) {
        if (ifs->configuring) {
            cbq_xferq(ifs, &cl->q_);
        } else {
            cbq_rmq(ifs, &cl->q_);
        }
        ifd->backlogged_[p] -= 1;
        ASSERT(ifd->backlogged_[p] >= 0);
        if (ifd->backlogged_[p] == 0) {
            ifd->backlog_mask_ &= ~(1U << p);
        }
    }
    if (!ifs->configuring) {
        cbq_flush_class_frags(ifs, cl);
    }

    if (cl->parentp != NULL) {
        if (cl->prevp != NULL) {
            cl->prevp->nextp = cl->nextp;
        } else if (cl->parentp->childp == cl) {
            cl->parentp->childp = cl->nextp;
        }
        if (cl->nextp != NULL) {
            cl->nextp->prevp = cl->prevp;
        }
        cl->nextp = NULL;
        cl->prevp = NULL;
    }

    cbq_prio_ring_leave(ifd, cl);

    if (ifd->wrr_mode) {
        ifd->alloc_[p] -= cl->allotment_;
        ifd->num_[p] -= 1;
        cbq_alloc_floor(ifd, p);
        cbq_wrr_set_weights(ifd);
    }

    // The class's flows are reported and removed while its queue lock
    // still exists: the removal clears references in the (now empty)
    // queue under that lock.
    cbq_delete_cl_flows(ifs, cl);
    mutex_destroy(&cl->q_.lock);

    cbq_del_obj(&ifs->classes, cl->node, 1);
}

// ------------------------------------------------------------ statistics

// Counts one packet of len bytes in cl and every ancestor (statistics and
// TOS modes, where packets are sent at once).  Context: packet path, with
// the interface lock held by the caller.
void cbq_update_cl_stats(cbq_class *cl, uint32_t len) {
    for (cbq_class *c = cl; c != NULL; c = c->parentp) {
        if (cbq_ctr_add(&c->npackets, 1)) {
            CBQ_TRACE(0x40, "cbq_update_cl_stats : npackets overflow");
        }
        if (cbq_ctr_add(&c->nbytes, len)) {
            CBQ_TRACE(0x40, "cbq_update_cl_stats : nbytes overflow");
        }
        CBQ_TRACE(0x44, "cbq_update_cl_stats : class %s npackets %d, nbytes %d", c->clname, c->npackets,
                  c->nbytes);
    }
}

// -------------------------------------------------------- adding classes

// CBQ_ADD_CLASS handler: creates the class of the 72-byte record at *pp
// (the dispatcher guarantees its length) and writes its handle into the
// record's clhandle.  The root (parhandle 0xffff) resets the direction's
// scheduler record, fixes WRR (schedtype 0) or PRR and gets handle 0xfffe;
// the default class gets 0xfffd; a regular class the next handle of the
// class list.  Every check runs before the first change; on failure *pp
// stays and err names the interface and the class.  Context: ioctl,
// exclusive at the outer perimeter; no lock.
int cbq_add_class(uint8_t **pp, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    cbq_add_class_req req = cbq_wire_get<cbq_add_class_req>(*pp);
    // Names in traces and lookups come from this copy: its buffer holds 24
    // bytes, so a name without a NUL is read no further than that.
    char clname[sizeof req.clname.name + 1];
    std::memcpy(clname, req.clname.name, sizeof req.clname.name);
    clname[sizeof req.clname.name] = '\0';

    if (req.clname.len > CBQ_NAME_MAX) {
        CBQ_TRACE(1, "cbq_add_class : class name too long. classlen=%d", req.clname.len);
        cbq_set_ifh_class(err, req.ifhandle, clname);
        return CBQ_E_NAMELEN;
    }
    if (req.prevhandle == CBQ_HDL_LAST) {
        req.prevhandle = cbq_g_prevhandle;
    }
    if (req.prevhandle == CBQ_HDL_DEFAULT || req.prevhandle == CBQ_HDL_ROOT) {
        CBQ_TRACE(1, "cbq_add_class : invalid prevhandle (root_class or default_class)");
        cbq_set_ifh_class_clh(err, req.ifhandle, clname, req.prevhandle);
        return CBQ_E_PREV;
    }
    if (req.parhandle == CBQ_HDL_DEFAULT) {
        CBQ_TRACE(1, "cbq_add_class : cannot add a child to the default_class");
        cbq_set_ifh_class_clh(err, req.ifhandle, clname, req.parhandle);
        return CBQ_E_PARENT;
    }

    ifstate *ifs = cbq_ifstate_by_hdl(&cbq_modules, req.ifhandle);
    if (ifs == NULL) {
        CBQ_TRACE(1, "cbq_add_class : ifhandle %x not found", req.ifhandle);
        cbq_set_ifh(err, req.ifhandle);
        return CBQ_E_IFSTATE;
    }
    if (ifs->iface_mode == CBQ_LAN_MODE) {
        CBQ_TRACE(1, "cbq_add_class : ifstate %s (%p) of type CBQ_LAN_MODE", cbq_ifs_name(ifs),
                  static_cast<void *>(ifs));
        cbq_set_ifh(err, req.ifhandle);
        return CBQ_E_IFSTATE;
    }

    int lookup_err = 0;
    cbq_class *parent = NULL;
    if (req.parhandle != CBQ_HDL_NONE) {
        parent = class_by_hdl(ifs, req.parhandle, &lookup_err);
        if (parent == NULL) {
            CBQ_TRACE(1, "cbq_add_class : classp to parent handle %x not found", req.parhandle);
            cbq_set_ifh_class_clh(err, req.ifhandle, clname, req.parhandle);
            return CBQ_E_PARENT;
        }
    }

    // Borrowing needs room above the allotted rate.
    cbq_class *borrow = req.bits_per_sec < req.bits_per_sec_max ? parent : NULL;
    CBQ_TRACE(2, "cbq_add_class : bps = %d, bps_max = %d => borrowp = %x", req.bits_per_sec,
              req.bits_per_sec_max, borrow != NULL ? cbq_cl_handle(borrow) : 0);

    cbq_class *prev = NULL;
    if (req.prevhandle != CBQ_HDL_NONE) {
        prev = class_by_hdl(ifs, req.prevhandle, &lookup_err);
        if (prev == NULL) {
            CBQ_TRACE(1, "cbq_add_class : classp to previous handle %x not found", req.prevhandle);
            cbq_set_ifh_class_clh(err, req.ifhandle, clname, req.prevhandle);
            return CBQ_E_PREV;
        }
    }
    if (parent != NULL && prev != NULL && prev->parentp != parent) {
        CBQ_TRACE(1, "cbq_add_class : parentp (%p) of  prevp (%p) doesn't match parentp passed (%p)",
                  static_cast<void *>(prev->parentp), static_cast<void *>(prev), static_cast<void *>(parent));
        cbq_set_ifh_class_clh(err, req.ifhandle, clname, req.parhandle);
        return CBQ_E_PARENT;
    }

    cbq_ifd *ifd = &ifs->ifd;
    cbq_class *cl;
    int rc = 0;
    if (parent == NULL) {
        if (ifd->root_class != NULL) {
            CBQ_TRACE(1, "cbq_add_class: class must have a parent class or root class already exists");
            cbq_set_ifh_class(err, req.ifhandle, clname);
            return CBQ_E_ROOT_EXISTS;
        }
        CBQ_TRACE(1, "cbq_add_class: root class schedtype : %d", req.schedtype);
        // The root fixes the direction's scheduler: no class exists yet,
        // so nothing refers to the old figures.
        cbq_sched_free(ifd);
        const int32_t sharing = ifd->sharing_;  // set apart from the classes: kept
        std::memset(ifd, 0, sizeof *ifd);
        ifd->sharing_ = sharing;
        ifd->link_bits_per_sec = req.bits_per_sec;
        ifd->maxpkt_ = 1500;
        ifd->wrr_mode = req.schedtype == 0 ? 1 : 0;
        cl = cbq_newclass(ifs, &req, NULL, NULL, NULL, &rc);
        if (cl == NULL) {
            CBQ_TRACE(1, "cbq_add_class : error while creating the root class");
            cbq_set_ifh_class(err, req.ifhandle, clname);
            return rc != 0 ? rc : CBQ_E_NOMEM;
        }
        cl->node->handle = CBQ_HDL_ROOT;
        ifd->root_class = cl;
    } else if (req.isdefault == 1) {
        if (ifd->default_class != NULL) {
            CBQ_TRACE(1, "cbq_add_class: default class already defined");
            cbq_set_ifh_class(err, req.ifhandle, clname);
            return CBQ_E_DEFAULT_EXISTS;
        }
        cl = cbq_newclass(ifs, &req, parent, borrow, prev, &rc);
        if (cl == NULL) {
            CBQ_TRACE(1, "cbq_add_class : error while creating the default class");
            cbq_set_ifh_class(err, req.ifhandle, clname);
            return rc != 0 ? rc : CBQ_E_PARENT;
        }
        cl->node->handle = CBQ_HDL_DEFAULT;
        ifd->default_class = cl;
    } else {
        if (ifd->root_class == NULL) {
            CBQ_TRACE(1, "cbq_add_class : trying to create a regular class before the root class");
            cbq_set_ifh_class(err, req.ifhandle, clname);
            return CBQ_E_NO_ROOT;
        }
        if (does_class_exist(ifs, clname, req.clname.len)) {
            CBQ_TRACE(1, "cbq_add_class : classs already exists");
            cbq_set_ifh_class(err, req.ifhandle, clname);
            return CBQ_E_NAME_IN_USE;
        }
        cl = cbq_newclass(ifs, &req, parent, borrow, prev, &rc);
        if (cl == NULL) {
            CBQ_TRACE(1, "cbq_add_class : error while creating new class %s", clname);
            cbq_set_ifh_class(err, req.ifhandle, clname);
            return rc != 0 ? rc : CBQ_E_PARENT;
        }
    }

    const uint32_t h = cbq_cl_handle(cl);
    cbq_wire_put<uint32_t>(*pp + offsetof(cbq_add_class_req, clhandle), h);
    cbq_g_prevhandle = h;
    CBQ_TRACE(2,
              "cbq_add_class : class %s created. classh=%x, classp=%p prevh=%x tos_out_mask= %d (0x%x) "
              "tos_out_mark=%d (0x%x)",
              cl->clname, h, static_cast<void *>(cl), req.prevhandle, cl->tos_out_mask, cl->tos_out_mask,
              cl->tos_out_mark, cl->tos_out_mark);
    *pp += sizeof(cbq_add_class_req);
    return 0;
}

// ------------------------------------------------- class-filter bindings

// Unbinds every filter of cl, newest binding first, lowering each filter's
// ref_count; the filters themselves stay.  Context: configuration (unbind
// command, class deletion, interface clearing) at the outer perimeter; no
// lock.
void del_cl_filters(cbq_class *cl) {
    if (cl->filters.head != NULL) {
        cbq_cls_changed();
    }
    while (cl->filters.head != NULL) {
        cbq_node *entry = cl->filters.head;
        cbq_filter *f = static_cast<cbq_filter *>(entry->obj);
        f->ref_count -= 1;
        ASSERT(f->ref_count >= 0);
        CBQ_TRACE(2, "del_cl_filters : deleting filter %s of class %s ref_count is now %d", f->flname,
                  cl->clname, f->ref_count);
        cbq_del_obj(&cl->filters, entry, 0);
    }
}

// Removes every binding of f from the classes of ifs (from the tail: the
// oldest bindings, which an idle filter's are, come first) while some
// remain.
static void cbq_unbind_in(ifstate *ifs, cbq_filter *f) {
    for (cbq_node *cn = ifs->classes.head; cn != NULL && f->ref_count > 0; cn = cn->next) {
        cbq_class *cl = static_cast<cbq_class *>(cn->obj);
        cbq_node *prev;
        for (cbq_node *b = cl->filters.tail; b != NULL && f->ref_count > 0; b = prev) {
            prev = b->prev;
            if (b->obj == f) {
                f->ref_count -= 1;
                CBQ_TRACE(2, "cbq_unbind_filter : filter %s unbound from class %s ref_count is now %d",
                          f->flname, cl->clname, f->ref_count);
                cbq_del_obj(&cl->filters, b, 0);
                cbq_cls_changed();
            }
        }
    }
}

// Removes every binding of f.  A dynamic filter is bound only on its own
// interface unless the daemon bound it elsewhere: that interface first,
// every other one only while bindings remain.  Context: exclusive (writer
// job, close); no lock.
void cbq_unbind_filter(cbq_filter *f) {
    if (f->ref_count > 0 && f->dyn != NULL) {
        cbq_unbind_in(&f->dyn->m->in, f);
        cbq_unbind_in(&f->dyn->m->out, f);
    }
    cbq_list *lists[] = {&cbq_modules, &cbq_lans};
    for (cbq_list *list : lists) {
        for (cbq_node *n = list->head; n != NULL && f->ref_count > 0; n = n->next) {
            cbq_module *m = static_cast<cbq_module *>(n->obj);
            cbq_unbind_in(&m->in, f);
            cbq_unbind_in(&m->out, f);
        }
    }
    ASSERT(f->ref_count == 0);
}

// CBQ_ADD_CL_FILTER (0x510e) / CBQ_DEL_CL_FILTER (0x510f) handler: binds the
// filters of the record at *pp to the class, or unbinds them (count
// 0xffffffff with 0x510f: all of the class's filters).  A binding is an
// entry at the head of the class's filters whose handle is the flhandle;
// binding twice makes two entries.  0 with *pp past the record, or 22 (the
// handles do not fit before end), 25, 5 or 27 with *pp unchanged; the
// flhandles before the failing one stay bound or unbound.  Accepted
// whatever the interface's state.  Context: ioctl or the dynamic-filter
// writer job, exclusive at the outer perimeter; no lock.
int cbq_add_cl_filter(uint8_t **pp, uint8_t *end, int cmd, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL || end < *pp ||
        static_cast<size_t>(end - *pp) < sizeof(cbq_cl_filter_req)) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    const cbq_cl_filter_req req = cbq_wire_get<cbq_cl_filter_req>(rec);
    const uint8_t *handles = rec + sizeof(cbq_cl_filter_req);
    const size_t room = static_cast<size_t>(end - handles) / sizeof(uint32_t);
    const bool all = cmd == CBQ_DEL_CL_FILTER && req.count == CBQ_CL_FILTER_ALL;
    // The all-filters form carries one ignored slot.
    const size_t nslots = all ? 1 : req.count;
    if (nslots > room) {
        CBQ_TRACE(1, "cbq_add_cl_filter : %u flhandles do not fit in the request", req.count);
        return CBQ_E_INVAL;
    }

    ifstate *ifs = cbq_ifstate_by_hdl(&cbq_modules, req.ifhandle);
    if (ifs == NULL) {
        CBQ_TRACE(1, "cbq_add_cl_filter : ifhandle %x not found", req.ifhandle);
        cbq_set_ifh(err, req.ifhandle);
        return CBQ_E_IFSTATE;
    }
    int rc = 0;
    cbq_class *cl = class_by_hdl(ifs, req.clhandle, &rc);
    if (cl == NULL) {
        CBQ_TRACE(1, "cbq_add_cl_filter : classp to handle %x not found", req.clhandle);
        cbq_set_ifh_clh(err, req.ifhandle, req.clhandle);
        return rc;
    }

    if (all) {
        CBQ_TRACE(2, "cbq_add_cl_filter : deleting all filters");
        del_cl_filters(cl);
        *pp = const_cast<uint8_t *>(handles) + sizeof(uint32_t);
        return 0;
    }

    for (uint32_t i = 0; i < req.count; i++) {
        const uint32_t flh = cbq_wire_get<uint32_t>(handles + static_cast<size_t>(i) * sizeof(uint32_t));
        cbq_node *fnode = cbq_obj_by_hdl(&cbq_filters, flh);
        if (fnode == NULL) {
            CBQ_TRACE(1, "cbq_add_cl_filter : flhandle %x not found in global list", flh);
            cbq_set_ifh_flh(err, req.ifhandle, flh);
            return CBQ_E_NO_FILTER;
        }
        cbq_filter *f = static_cast<cbq_filter *>(fnode->obj);
        if (cmd == CBQ_DEL_CL_FILTER) {
            cbq_node *entry = cbq_obj_by_hdl(&cl->filters, flh);
            if (entry == NULL) {
                CBQ_TRACE(1, "cbq_add_cl_filter : flhandle %x not found in class list", flh);
                cbq_set_ifh_flh(err, req.ifhandle, flh);
                return CBQ_E_NO_FILTER;
            }
            f->ref_count -= 1;
            CBQ_TRACE(2, "cbq_del_cl_filter : flhandle %x deleted from class %s", flh, cl->clname);
            cbq_del_obj(&cl->filters, entry, 0);
            cbq_cls_changed();
        } else {
            cbq_node *entry = cbq_add_obj(&cl->filters, NULL, f);
            if (entry == NULL) {
                cbq_set_ifh_clh_flh(err, req.ifhandle, req.clhandle, flh);
                return CBQ_E_NOMEM;
            }
            entry->handle = flh;
            f->ref_count += 1;
            cbq_cls_changed();
            CBQ_TRACE(2, "cbq_add_cl_filter : flhandle %x added to class %s of iface %s,%s", flh, cl->clname,
                      cbq_ifs_name(ifs), ifs->dir == CBQ_DIR_IN ? "UP" : "DOWN");
        }
    }
    *pp = const_cast<uint8_t *>(handles) + static_cast<size_t>(req.count) * sizeof(uint32_t);
    return 0;
}

// ------------------------------------------------ queries and statistics
//
// The handlers below answer the class queries of the control device and
// reset class counters.  They run in the dispatcher, as exclusive writer of
// the outer perimeter, and take no lock: no packet of any stream is in
// flight meanwhile, so the counters they read or clear are still.  Each
// writes only the reply fields of its record, through memcpy (the request
// data need not be aligned).

// Copies at most 20 characters of the NUL-terminated src into the 24-byte
// name field at dst, zero after them and a NUL at position 20; bytes 21 to
// 23 of the field keep what the caller put there.
static void cbq_put_name20(uint8_t *dst, const char *src) {
    const size_t n = strnlen(src, CBQ_NAME_MAX);
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, CBQ_NAME_MAX + 1 - n);
}

// Takes v out of a counter that counts modulo 2^31 - 1 (cbq_ctr_add): an
// ancestor whose counter wrapped after its descendant's may hold less than
// the descendant, and the difference is then taken modulo 0x7fffffff too,
// so the counter stays below the wrap limit and equal to what it would
// have counted without the descendant's share.
static void cbq_ctr_sub(uint32_t *ctr, uint32_t v) {
    const uint64_t c = *ctr % CBQ_CTR_WRAP;
    const uint64_t d = v % CBQ_CTR_WRAP;
    *ctr = static_cast<uint32_t>(c >= d ? c - d : c + CBQ_CTR_WRAP - d);
}

// True when cl is root or one of its descendants.
static bool cbq_in_subtree(const cbq_class *cl, const cbq_class *root) {
    for (const cbq_class *c = cl; c != NULL; c = c->parentp) {
        if (c == root) {
            return true;
        }
    }
    return false;
}

// The common checks of the class queries, in order: the direction by
// ifhandle (25), not being configured (24), with a root class (3).  NULL
// with *rc set, the refusal traced under fn's name and the ifhandle in the
// error block.
static ifstate *cbq_query_ifstate(const char *fn, uint32_t ifhandle, cbq_errblk *err, int *rc) {
    ifstate *ifs = cbq_ifstate_by_hdl(&cbq_modules, ifhandle);
    if (ifs == NULL) {
        CBQ_TRACE(1, "%s : ifhandle %x not found", fn, ifhandle);
        *rc = CBQ_E_IFSTATE;
    } else if (ifs->configuring) {
        CBQ_TRACE(1, "%s : iface %s being configured", fn, cbq_ifs_name(ifs));
        *rc = CBQ_E_CONFIGURING;
    } else if (ifs->ifd.root_class == NULL) {
        CBQ_TRACE(1, "%s : no root class for iface %s", fn, cbq_ifs_name(ifs));
        *rc = CBQ_E_NO_ROOT;
    } else {
        return ifs;
    }
    cbq_set_ifh(err, ifhandle);
    return NULL;
}

// The class named by clhandle on ifs (class_by_hdl), or NULL with *rc 5,
// the refusal traced under fn's name and both handles in the error block.
static cbq_class *cbq_query_class(const char *fn, ifstate *ifs, uint32_t clhandle, cbq_errblk *err, int *rc) {
    int e = 0;
    cbq_class *cl = class_by_hdl(ifs, clhandle, &e);
    if (cl == NULL) {
        CBQ_TRACE(1, "%s : classp to handle %x not found", fn, clhandle);
        cbq_set_ifh_clh(err, ifs->ifhandle, clhandle);
        *rc = CBQ_E_NO_CLASS;
    }
    return cl;
}

// The interface state and class of a class query (cbq_query_ifstate, then
// cbq_query_class), or NULL with *rc and the error block set.
cbq_class *cbq_query_target(const char *fn, uint32_t ifhandle, uint32_t clhandle, cbq_errblk *err, int *rc,
                            ifstate **ifs) {
    *ifs = cbq_query_ifstate(fn, ifhandle, err, rc);
    return *ifs != NULL ? cbq_query_class(fn, *ifs, clhandle, err, rc) : NULL;
}

// Fills the 64-byte class pair entry at entry: the class's name, length and
// handle, then the same for its parent (for the root, itself again).
// Context: ioctl (outer); no lock.
void set_pairp(uint8_t *entry, const cbq_class *cl) {
    const cbq_class *par = cl->parentp != NULL ? cl->parentp : cl;
    cbq_put_name20(entry + offsetof(cbq_cl_pair, clname), cl->clname);
    cbq_wire_put<uint16_t>(entry + offsetof(cbq_cl_pair, clname) + offsetof(cbq_name, len), cl->classlen);
    cbq_wire_put<uint32_t>(entry + offsetof(cbq_cl_pair, clhandle), cbq_cl_handle(cl));
    cbq_put_name20(entry + offsetof(cbq_cl_pair, parname), par->clname);
    cbq_wire_put<uint16_t>(entry + offsetof(cbq_cl_pair, parname) + offsetof(cbq_name, len), par->classlen);
    cbq_wire_put<uint32_t>(entry + offsetof(cbq_cl_pair, parhandle), cbq_cl_handle(par));
}

// CBQ_GET_NUM_CLASSES (0x5119): the number of classes of the subtree under
// clhandle, or of the whole class list for clhandle 0.  Context: ioctl
// (outer); no lock.
int cbq_get_num_classes(uint8_t **pp, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    *pp += sizeof(cbq_cl_count_req);
    const cbq_cl_count_req req = cbq_wire_get<cbq_cl_count_req>(rec);
    int rc = 0;
    ifstate *ifs = cbq_query_ifstate("cbq_get_num_classes", req.ifhandle, err, &rc);
    if (ifs == NULL) {
        return rc;
    }
    const cbq_class *top = ifs->ifd.root_class;
    uint32_t num = 0;
    if (req.clhandle == 0) {
        num = ifs->classes.count;
    } else {
        top = cbq_query_class("cbq_get_num_classes", ifs, req.clhandle, err, &rc);
        if (top == NULL) {
            return rc;
        }
        for (cbq_node *n = ifs->classes.head; n != NULL; n = n->next) {
            if (cbq_in_subtree(static_cast<cbq_class *>(n->obj), top)) {
                num++;
            }
        }
    }
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_cl_count_req, num), num);
    CBQ_TRACE(0x80, "cbq_get_num_classes : found %d classes under class %s of iface %s", num, top->clname,
              cbq_ifs_name(ifs));
    return 0;
}

// CBQ_LIST_CL_NAMES (0x511a): one page of the classes of a subtree, in
// creation order, as class pair entries behind the 16-byte header up to
// end.  The walk stops at the first class for which no further entry fits,
// whether or not it belongs to the subtree, and hands that class back as
// the place to go on.  Context: ioctl (outer); no lock.
int cbq_list_cl_names(uint8_t **pp, uint8_t *end, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    if (end < rec || static_cast<size_t>(end - rec) < sizeof(cbq_cl_list_req)) {
        return CBQ_E_INVAL;  // a header cut short is never read
    }
    *pp = end;
    const cbq_cl_list_req req = cbq_wire_get<cbq_cl_list_req>(rec);
    int rc = 0;
    ifstate *ifs = cbq_query_ifstate("cbq_list_cl_names", req.ifhandle, err, &rc);
    if (ifs == NULL) {
        return rc;
    }
    const cbq_class *top = ifs->ifd.root_class;
    if (req.clhandle != 0) {
        top = cbq_query_class("cbq_list_cl_names", ifs, req.clhandle, err, &rc);
        if (top == NULL) {
            return rc;
        }
    }
    cbq_node *n = ifs->classes.head;
    if (req.start != 0) {
        const cbq_class *from = cbq_query_class("cbq_list_cl_names", ifs, req.start, err, &rc);
        if (from == NULL) {
            return rc;
        }
        n = from->node;
    }

    uint8_t *entry = rec + sizeof(cbq_cl_list_req);
    uint32_t count = 0;
    for (; n != NULL; n = n->next) {
        if (static_cast<size_t>(end - entry) < sizeof(cbq_cl_pair)) {
            break;
        }
        const cbq_class *cl = static_cast<cbq_class *>(n->obj);
        if (!cbq_in_subtree(cl, top)) {
            continue;
        }
        CBQ_TRACE(0x80, "cbq_list_cl_names : found class %s in class %s subtree", cl->clname, top->clname);
        set_pairp(entry, cl);
        entry += sizeof(cbq_cl_pair);
        count++;
    }
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_cl_list_req, count), count);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_cl_list_req, start), n != NULL ? n->handle : 0U);
    return 0;
}

// CBQ_GET_CLASS (0x511b): a class's place in the tree and its parameters,
// by handle, or by name (the first class in creation order with that name)
// when clhandle is 0.  Context: ioctl (outer); no lock.
int cbq_get_class(uint8_t **pp, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    *pp += sizeof(cbq_get_class_req);
    cbq_get_class_req req = cbq_wire_get<cbq_get_class_req>(rec);
    int rc = 0;
    ifstate *ifs = cbq_query_ifstate("cbq_get_class", req.ifhandle, err, &rc);
    if (ifs == NULL) {
        return rc;
    }
    cbq_class *cl;
    if (req.clhandle == 0) {
        // The request's name need not be terminated: compare by its length
        // (no class name is longer than 20, so at most 20 bytes are read)
        // and print a terminated copy.
        char name[sizeof req.clname.name + 1];
        std::memcpy(name, req.clname.name, sizeof req.clname.name);
        name[sizeof req.clname.name] = '\0';
        cl = class_by_name(ifs, req.clname.name, req.clname.len);
        if (cl == NULL) {
            CBQ_TRACE(1, "cbq_get_class : classp to clname %s not found", name);
            cbq_set_ifh_class(err, req.ifhandle, name);
            return CBQ_E_CLNAME;
        }
    } else {
        cl = cbq_query_class("cbq_get_class", ifs, req.clhandle, err, &rc);
        if (cl == NULL) {
            return rc;
        }
    }
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_get_class_req, clhandle), cbq_cl_handle(cl));
    const uint32_t parh = cl->parentp != NULL ? cbq_cl_handle(cl->parentp) : CBQ_HDL_NONE;
    const uint32_t prevh = cl->prevp != NULL ? cbq_cl_handle(cl->prevp) : CBQ_HDL_NONE;
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_get_class_req, parhandle), parh);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_get_class_req, prevhandle), prevh);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_get_class_req, bits_per_sec), cl->bits_per_sec);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_get_class_req, bits_per_sec_max), cl->bits_per_sec_max);
    cbq_wire_put<int32_t>(rec + offsetof(cbq_get_class_req, priority), cl->priority);
    cbq_wire_put<uint8_t>(rec + offsetof(cbq_get_class_req, tos_out_mask), cl->tos_out_mask);
    cbq_wire_put<uint8_t>(rec + offsetof(cbq_get_class_req, tos_out_mark), cl->tos_out_mark);
    cbq_wire_put<int32_t>(rec + offsetof(cbq_get_class_req, send_fl_event), cl->send_fl_event);
    CBQ_TRACE(0x80, "cbq_get_class : class %s of interface %s,%s has the following params :", cl->clname,
              cbq_ifs_name(ifs), cbq_ifs_dir(ifs));
    CBQ_TRACE(0x80,
              "cbq_get_class :  parhandle %x prevhandle %x bits_per_sec %d bits_per_sec_max %d priority %d "
              "tos_out_mask %x tos_out_mark = %x send_fl_event %d",
              parh, prevh, cl->bits_per_sec, cl->bits_per_sec_max, cl->priority, cl->tos_out_mask,
              cl->tos_out_mark, cl->send_fl_event);
    return 0;
}

// CBQ_GET_NUM_CL_FL (0x511c): the number of bindings of a class (a filter
// bound twice counts twice).  Context: ioctl (outer); no lock.
int cbq_get_num_cl_fl(uint8_t **pp, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    *pp += sizeof(cbq_cl_count_req);
    const cbq_cl_count_req req = cbq_wire_get<cbq_cl_count_req>(rec);
    int rc = 0;
    ifstate *ifs = NULL;
    const cbq_class *cl = cbq_query_target("cbq_get_num_cl_fl", req.ifhandle, req.clhandle, err, &rc, &ifs);
    if (cl == NULL) {
        return rc;
    }
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_cl_count_req, num), cl->filters.count);
    CBQ_TRACE(0x80, "cbq_get_num_cl_fl : class %s of iface %s,%s has %d filters", cl->clname,
              cbq_ifs_name(ifs), cbq_ifs_dir(ifs), cl->filters.count);
    return 0;
}

// CBQ_GET_CL_FL (0x511d): one page of a class's bindings, most recent
// first, as 40-byte entries behind the 16-byte header up to end.  Context:
// ioctl (outer); no lock.
int cbq_get_cl_fl(uint8_t **pp, uint8_t *end, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    if (end < rec || static_cast<size_t>(end - rec) < sizeof(cbq_cl_list_req)) {
        return CBQ_E_INVAL;  // a header cut short is never read
    }
    *pp = end;
    const cbq_cl_list_req req = cbq_wire_get<cbq_cl_list_req>(rec);
    int rc = 0;
    ifstate *ifs = NULL;
    const cbq_class *cl = cbq_query_target("cbq_get_cl_fl", req.ifhandle, req.clhandle, err, &rc, &ifs);
    if (cl == NULL) {
        return rc;
    }
    cbq_node *n = cl->filters.head;
    if (req.start != 0) {
        while (n != NULL && n->handle != req.start) {
            n = n->next;
        }
        if (n == NULL) {
            CBQ_TRACE(1, "cbq_get_cl_fl : cannot find flhandle %x", req.start);
            cbq_set_ifh_clh_flh(err, req.ifhandle, req.clhandle, req.start);
            return CBQ_E_NO_FILTER;
        }
    }

    uint8_t *entry = rec + sizeof(cbq_cl_list_req);
    uint32_t count = 0;
    for (; n != NULL; n = n->next) {
        if (static_cast<size_t>(end - entry) < sizeof(cbq_cl_fl_entry)) {
            break;
        }
        const cbq_filter *f = static_cast<cbq_filter *>(n->obj);
        cbq_put_name20(entry + offsetof(cbq_cl_fl_entry, flname), f->flname);
        cbq_wire_put<uint16_t>(entry + offsetof(cbq_cl_fl_entry, flname) + offsetof(cbq_name, len), f->fllen);
        if (f->dyn != NULL) {
            cbq_wire_put<uint16_t>(entry + offsetof(cbq_cl_fl_entry, pad), cbq_fl_flags(f));
        }
        cbq_wire_put<uint32_t>(entry + offsetof(cbq_cl_fl_entry, flhandle), n->handle);
        cbq_wire_put<int64_t>(entry + offsetof(cbq_cl_fl_entry, time), n->time);
        CBQ_TRACE(0x80, "cbq_get_cl_fl : filter %s, flhandle %x", f->flname, n->handle);
        entry += sizeof(cbq_cl_fl_entry);
        count++;
    }
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_cl_list_req, count), count);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_cl_list_req, start), n != NULL ? n->handle : 0U);
    return 0;
}

// CBQ_GET_CL_STATS (0x511e): a class's counters (its descendants included)
// and its time stamp.  Context: ioctl (outer); no lock.
int cbq_get_cl_stats(uint8_t **pp, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    *pp += sizeof(cbq_cl_stats_req);
    const cbq_cl_stats_req req = cbq_wire_get<cbq_cl_stats_req>(rec);
    int rc = 0;
    ifstate *ifs = NULL;
    const cbq_class *cl = cbq_query_target("cbq_get_cl_stats", req.ifhandle, req.clhandle, err, &rc, &ifs);
    if (cl == NULL) {
        return rc;
    }
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_cl_stats_req, npackets), cl->npackets);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_cl_stats_req, nbytes), cl->nbytes);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_cl_stats_req, borrows), cl->borrows);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_cl_stats_req, drops), cl->drops);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_cl_stats_req, bdrops), cl->bdrops);
    cbq_wire_put<int64_t>(rec + offsetof(cbq_cl_stats_req, time), cl->node->time);
    CBQ_TRACE(0x80, "cbq_get_cl_stats : stats for class %s of iface %s,%s :", cl->clname, cbq_ifs_name(ifs),
              cbq_ifs_dir(ifs));
    CBQ_TRACE(0x80, "cbq_get_cl_stats : npackets %d nbytes %d borrows %d drops %d bdrops %d", cl->npackets,
              cl->nbytes, cl->borrows, cl->drops, cl->bdrops);
    return 0;
}

// CBQ_GET_CL_QUEUE (0x5140): the packets and bytes queued in a class and
// its descendants.  The counts are read without the queues' locks, as the
// counters are: a figure for display, not for decisions.  Context: ioctl
// (outer); no lock.
int cbq_get_cl_queue(uint8_t **pp, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    *pp += sizeof(cbq_cl_queue_req);
    const cbq_cl_queue_req req = cbq_wire_get<cbq_cl_queue_req>(rec);
    int rc = 0;
    ifstate *ifs = NULL;
    const cbq_class *top = cbq_query_target("cbq_get_cl_queue", req.ifhandle, req.clhandle, err, &rc, &ifs);
    if (top == NULL) {
        return rc;
    }
    uint32_t qlen = 0;
    uint32_t qbytes = 0;
    for (cbq_node *n = ifs->classes.head; n != NULL; n = n->next) {
        const cbq_class *cl = static_cast<const cbq_class *>(n->obj);
        if (cbq_in_subtree(cl, top)) {
            qlen += cl->q_.count;
            qbytes += cl->q_.bytes;
        }
    }
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_cl_queue_req, qlen), qlen);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_cl_queue_req, qbytes), qbytes);
    CBQ_TRACE(0x80, "cbq_get_cl_queue : class %s of iface %s,%s holds %u packets, %u bytes", top->clname,
              cbq_ifs_name(ifs), cbq_ifs_dir(ifs), qlen, qbytes);
    return 0;
}

// CBQ_RESET_CL_STATS (0x511f): clears the counters of a class and its
// subtree and takes the class's packets and bytes out of its ancestors, so
// the hierarchy stays consistent (a parent counts its descendants).  Each
// reset class is first reported with its counters (event 0x80), in
// creation order.  The ancestors' borrows and drops stay: those counters
// are not reported per subtree.  Nothing is written back.  Context: ioctl
// (outer); no lock (no packet is counted meanwhile).
int cbq_reset_cl_stats(uint8_t **pp, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    *pp += sizeof(cbq_cl_req);
    const cbq_cl_req req = cbq_wire_get<cbq_cl_req>(rec);
    int rc = 0;
    ifstate *ifs = NULL;
    cbq_class *top = cbq_query_target("cbq_reset_cl_stats", req.ifhandle, req.clhandle, err, &rc, &ifs);
    if (top == NULL) {
        return rc;
    }
    const uint32_t npackets = top->npackets;
    const uint32_t nbytes = top->nbytes;
    for (cbq_node *n = ifs->classes.head; n != NULL; n = n->next) {
        cbq_class *cl = static_cast<cbq_class *>(n->obj);
        if (!cbq_in_subtree(cl, top)) {
            continue;
        }
        cbq_send_event(CBQ_EV_CL_STATS, ifs, cl);
        cl->npackets = 0;
        cl->nbytes = 0;
        cl->borrows = 0;
        cl->drops = 0;
        cl->bdrops = 0;
        cbq_delete_cl_flows(ifs, cl);
    }
    for (cbq_class *a = top->parentp; a != NULL; a = a->parentp) {
        cbq_ctr_sub(&a->npackets, npackets);
        cbq_ctr_sub(&a->nbytes, nbytes);
    }
    return 0;
}

// ------------------------------------------------- class flow statistics

// CBQ_GET_NUM_CL_FLOWS (0x5120): the number of flows of a class (entries
// of its cl_flows list).  Context: ioctl (outer); no lock.
int cbq_get_num_cl_flows(uint8_t **pp, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    *pp += sizeof(cbq_num_cl_flows_req);
    const cbq_num_cl_flows_req req = cbq_wire_get<cbq_num_cl_flows_req>(rec);
    int rc = 0;
    ifstate *ifs = NULL;
    const cbq_class *cl =
        cbq_query_target("cbq_get_num_cl_flows", req.ifhandle, req.clhandle, err, &rc, &ifs);
    if (cl == NULL) {
        return rc;
    }
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_num_cl_flows_req, count), cl->cl_flows.count);
    CBQ_TRACE(0x80, "cbq_get_num_cl_flows : class %s of iface %s,%s has %d flows", cl->clname,
              cbq_ifs_name(ifs), cbq_ifs_dir(ifs), cl->cl_flows.count);
    return 0;
}

// Writes the fixed 112 bytes of one flow statistics entry at entry.
static void cbq_put_cl_flow_entry(uint8_t *entry, ifstate *ifs, const cbq_class *cl, const cbq_flow *f,
                                  const cbq_item *it) {
    char name[CBQ_NAME_MAX + 1];
    const size_t len = cbq_dir_name(ifs, name);
    cbq_put_name20(entry + offsetof(cbq_cl_flow_entry, ifname), name);
    cbq_wire_put<uint16_t>(entry + offsetof(cbq_cl_flow_entry, ifname) + offsetof(cbq_name, len),
                           static_cast<uint16_t>(len));
    cbq_put_name20(entry + offsetof(cbq_cl_flow_entry, clname), cl->clname);
    cbq_wire_put<uint16_t>(entry + offsetof(cbq_cl_flow_entry, clname) + offsetof(cbq_name, len),
                           cl->classlen);
    cbq_wire_put<uint32_t>(entry + offsetof(cbq_cl_flow_entry, laddr), f->laddr);
    cbq_wire_put<uint32_t>(entry + offsetof(cbq_cl_flow_entry, raddr), f->raddr);
    cbq_wire_put<uint8_t>(entry + offsetof(cbq_cl_flow_entry, proto), f->proto);
    cbq_wire_put<uint16_t>(entry + offsetof(cbq_cl_flow_entry, lport), f->lport);
    cbq_wire_put<uint16_t>(entry + offsetof(cbq_cl_flow_entry, rport), f->rport);
    cbq_wire_put<uint8_t>(entry + offsetof(cbq_cl_flow_entry, tos), static_cast<uint8_t>(it->tos));
    cbq_wire_put<uint32_t>(entry + offsetof(cbq_cl_flow_entry, npackets), it->npackets);
    cbq_wire_put<uint32_t>(entry + offsetof(cbq_cl_flow_entry, nbytes), it->nbytes);
    cbq_wire_put<int64_t>(entry + offsetof(cbq_cl_flow_entry, first_time), it->first_time);
    cbq_wire_put<int64_t>(entry + offsetof(cbq_cl_flow_entry, last_time), it->node->time);
    CBQ_TRACE(0x80, "cbq_get_cl_flow_stats : found flow 0x%p of iface %s. class=%s",
              static_cast<const void *>(f), cbq_ifs_name(ifs), cl->clname);
    CBQ_TRACE(0x80, "cbq_get_cl_flow_stats : laddr=%x, raddr=%x, proto=%d, lport=%d, rport=%d", f->laddr,
              f->raddr, f->proto, f->lport, f->rport);
    CBQ_TRACE(0x80, "cbq_get_cl_flow_stats : npackets=%d, nbytes=%d, tos_sent=%d", it->npackets, it->nbytes,
              it->tos);
}

// CBQ_GET_CL_FLOW_STATS (0x5121): one page of a class's flow items, one
// entry per item (with its URL text behind it), walking the class's flows
// from the request's flow and item handles up to the end of the request
// data.  The reply names where the next page starts (0 and 0 when the walk
// is complete).  A flow begun at its first item counts one more reader
// until a page delivers its last item; a read marks the flow, so that the
// flow timers leave it alone for a while.  Context: ioctl (outer); no lock.
int cbq_get_cl_flow_stats(uint8_t **pp, uint8_t *end, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    if (end < rec || static_cast<size_t>(end - rec) < sizeof(cbq_cl_flow_stats_req)) {
        return CBQ_E_INVAL;  // a header cut short is never read
    }
    *pp = end;
    const cbq_cl_flow_stats_req req = cbq_wire_get<cbq_cl_flow_stats_req>(rec);
    int rc = 0;
    ifstate *ifs = NULL;
    cbq_class *cl = cbq_query_target("cbq_get_cl_flow_stats", req.ifhandle, req.clhandle, err, &rc, &ifs);
    if (cl == NULL) {
        return rc;
    }
    const int64_t now = gethrtime();

    cbq_node *e = cl->cl_flows.head;
    if (req.flhandle != 0) {
        e = cbq_obj_by_hdl(&cl->cl_flows, req.flhandle);
        if (e == NULL) {
            CBQ_TRACE(1, "cbq_get_cl_flow_stats : cannot find flow %x", req.flhandle);
            cbq_set_ifh_clh_flh(err, req.ifhandle, req.clhandle, req.flhandle);
            return CBQ_E_NO_FLOW;
        }
    }

    uint32_t count = 0;
    cbq_node *in = NULL;  // the item the walk is at
    uint8_t *w = rec + sizeof(cbq_cl_flow_stats_req);
    bool stopped = false;
    bool first_flow = true;
    while (e != NULL) {
        cbq_flow *f = static_cast<cbq_flow *>(e->obj);
        cbq_cl_flow *l = cbq_find_cl_flow(f, cl, ifs->dir);
        if (l == NULL) {
            CBQ_TRACE(1, "cbq_get_cl_flow_stats : cannot find cl_flow for flow %p of class %s of iface %s,%s",
                      static_cast<void *>(f), cl->clname, cbq_ifs_name(ifs), cbq_ifs_dir(ifs));
            cbq_set_ifh_clh_flh(err, req.ifhandle, req.clhandle, req.flhandle);
            return CBQ_E_NO_FLOW;
        }
        in = l->items.head;
        if (first_flow && req.ithandle != 0) {
            in = cbq_obj_by_hdl(&l->items, req.ithandle);
            if (in == NULL) {
                CBQ_TRACE(1, "cbq_get_cl_flow_stats : cannot find cl_flow item %x", req.ithandle);
                cbq_set_ifh_clh_flh(err, req.ifhandle, req.clhandle, req.ithandle);
                return CBQ_E_NO_FLOW;
            }
        } else {
            f->stats_readers++;
        }
        // Every flow the page reaches is marked read now, so that one begun
        // here is protected until the next page continues it.
        f->stats_read_time = now;
        first_flow = false;

        for (; in != NULL; in = in->next) {
            if (static_cast<size_t>(end - w) < sizeof(cbq_cl_flow_entry)) {
                stopped = true;
                break;
            }
            const cbq_item *it = static_cast<cbq_item *>(in->obj);
            uint8_t *fixed_end = w + sizeof(cbq_cl_flow_entry);
            uint8_t *written = fixed_end;
            if (it->url != NULL) {
                const uint32_t ulen = it->url->len;
                char *tw = reinterpret_cast<char *>(fixed_end);
                if (static_cast<size_t>(end - fixed_end) >= static_cast<size_t>(ulen) + 1) {
                    cbq_urltoa(it->url, &tw, tw + ulen + 1);
                } else if (count == 0) {
                    cbq_urltoa(it->url, &tw, reinterpret_cast<char *>(end));
                    CBQ_TRACE(0x80, "cbq_get_cl_flow_stats : 1st URL trucated in buffer");
                } else {
                    CBQ_TRACE(0x80, "cbq_get_cl_flow_stats : cannot put URL in buffer. use next one");
                    stopped = true;
                    break;
                }
                cbq_put_cl_flow_entry(w, ifs, cl, f, it);
                cbq_wire_put<uint32_t>(w + offsetof(cbq_cl_flow_entry, url_len), ulen);
                CBQ_TRACE(
                    0x80, "cbq_get_cl_flow_stats : URL in buffer is '%s'",
                    tw > reinterpret_cast<char *>(fixed_end) ? reinterpret_cast<char *>(fixed_end) : "");
                written = reinterpret_cast<uint8_t *>(tw);
            } else {
                cbq_put_cl_flow_entry(w, ifs, cl, f, it);
            }
            count++;
            // The next entry starts at the next multiple of 8 from the
            // start of the request.
            const size_t off = static_cast<size_t>(written - rec);
            const size_t next = (off + 7) & ~static_cast<size_t>(7);
            w = static_cast<size_t>(end - rec) < next ? end : rec + next;
        }
        if (stopped) {
            break;
        }
        if (f->stats_readers != 0) {
            f->stats_readers--;
        }
        e = e->next;
    }

    cbq_wire_put<uint32_t>(rec + offsetof(cbq_cl_flow_stats_req, count), count);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_cl_flow_stats_req, flhandle), e != NULL ? e->handle : 0U);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_cl_flow_stats_req, ithandle),
                           e != NULL && in != NULL ? in->handle : 0U);
    return 0;
}

// ------------------------------------------------ modifying and deleting

// Changes the number held by a class's counters in every ancestor of cl:
// they lose cl's packets and bytes when it leaves a subtree (modulo the
// wrap, so they stay consistent) and gain them, by plain addition, when it
// joins one (the next increment brings a value above the limit back).
static void cbq_ancestors_sub(cbq_class *cl) {
    for (cbq_class *a = cl->parentp; a != NULL; a = a->parentp) {
        cbq_ctr_sub(&a->npackets, cl->npackets);
        cbq_ctr_sub(&a->nbytes, cl->nbytes);
    }
}
static void cbq_ancestors_add(cbq_class *cl) {
    for (cbq_class *a = cl->parentp; a != NULL; a = a->parentp) {
        a->npackets += cl->npackets;
        a->nbytes += cl->nbytes;
    }
}

// CBQ_MOD_CLASS (0x510c): new rates, TOS marking, flow-report flag,
// priority and place in the tree of an existing class.  Every check comes
// before the first change.  A class other than the root cannot be left
// without a parent (the tree would split): such a request is refused as an
// invalid parent.  Context: ioctl (outer); no lock.
int cbq_mod_class(uint8_t **pp, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    const cbq_mod_class_req req = cbq_wire_get<cbq_mod_class_req>(*pp);
    ifstate *ifs = cbq_ifstate_by_hdl(&cbq_modules, req.ifhandle);
    if (ifs == NULL) {
        CBQ_TRACE(1, "cbq_mod_class : ifhandle %x not found", req.ifhandle);
        cbq_set_ifh(err, req.ifhandle);
        return CBQ_E_IFSTATE;
    }
    cbq_ifd *ifd = &ifs->ifd;
    if (ifd->root_class == NULL) {
        CBQ_TRACE(1, "cbq_mod_class : no root class for iface %s", cbq_ifs_name(ifs));
        cbq_set_ifh(err, req.ifhandle);
        return CBQ_E_NO_ROOT;
    }
    int lookup_err = 0;
    cbq_class *cl = class_by_hdl(ifs, req.clhandle, &lookup_err);
    if (cl == NULL) {
        CBQ_TRACE(1, "cbq_mod_class : classp to handle %x not found", req.clhandle);
        cbq_set_ifh_clh(err, req.ifhandle, req.clhandle);
        return lookup_err;
    }
    if (static_cast<uint32_t>(req.priority) >= CBQ_NPRIO) {
        CBQ_TRACE(1, "cbq_mod_class : priority too big (%d)", req.priority);
        cbq_set_ifh_class(err, req.ifhandle, cl->clname);
        return CBQ_E_PRIO;
    }
    cbq_class *parent = NULL;
    if (req.parhandle != CBQ_HDL_NONE) {
        parent = class_by_hdl(ifs, req.parhandle, &lookup_err);
        if (parent == NULL) {
            CBQ_TRACE(1, "cbq_mod_class : classp to parent handle %x not found", req.parhandle);
            cbq_set_ifh_class_clh(err, req.ifhandle, cl->clname, req.parhandle);
            return CBQ_E_PARENT;
        }
    }
    cbq_class *prev = NULL;
    if (req.prevhandle != CBQ_HDL_NONE) {
        prev = class_by_hdl(ifs, req.prevhandle, &lookup_err);
        if (prev == NULL) {
            CBQ_TRACE(1, "cbq_add_class : classp to previous handle %x not found", req.prevhandle);
            cbq_set_ifh_class_clh(err, req.ifhandle, cl->clname, req.prevhandle);
            return CBQ_E_PREV;
        }
    }
    if (parent != NULL && prev != NULL && prev->parentp != parent) {
        CBQ_TRACE(1, "cbq_mod_class : parentp (%p) of  prevp (%p) doesn't match parentp passed (%p)",
                  static_cast<void *>(prev->parentp), static_cast<void *>(prev), static_cast<void *>(parent));
        cbq_set_ifh_class_clh(err, req.ifhandle, cl->clname, req.parhandle);
        return CBQ_E_PARENT;
    }
    if (parent != NULL && cbq_in_subtree(parent, cl)) {
        CBQ_TRACE(
            1,
            "cbq_mod_class : class %s (handle=0x%x) has a new parent %s (handle=0x%x) which is one of its "
            "children",
            cl->clname, cbq_cl_handle(cl), parent->clname, cbq_cl_handle(parent));
        cbq_set_ifh_class_clh(err, req.ifhandle, cl->clname, req.parhandle);
        return CBQ_E_PARENT;
    }
    if (prev == cl) {
        CBQ_TRACE(1, "cbq_mod_class : previous class %s is not a child of %s", prev->clname,
                  parent != NULL ? parent->clname : "<null>");
        cbq_set_ifh_class_clh(err, req.ifhandle, cl->clname, req.prevhandle);
        return CBQ_E_PREV;
    }
    // Only the root lives without a parent; a sibling needs a parent too.
    if (parent == NULL && cl->parentp != NULL) {
        CBQ_TRACE(1, "cbq_mod_class : class %s (handle=0x%x) cannot be left without a parent", cl->clname,
                  cbq_cl_handle(cl));
        cbq_set_ifh_class_clh(err, req.ifhandle, cl->clname, req.parhandle);
        return CBQ_E_PARENT;
    }
    if (parent == NULL && prev != NULL) {
        CBQ_TRACE(1, "cbq_mod_class : previous class %s is not a child of %s", prev->clname, "<null>");
        cbq_set_ifh_class_clh(err, req.ifhandle, cl->clname, req.prevhandle);
        return CBQ_E_PREV;
    }
    CBQ_TRACE(2, "cbq_mod_class : class %s (handle = %x) bps %d, bps_max %d, pri %d", cl->clname,
              cbq_cl_handle(cl), req.bits_per_sec, req.bits_per_sec_max, req.priority);
    CBQ_TRACE(2,
              "cbq_mod_class : tos_mask = 0x%x, tos_mark = 0x%x, send_fl_event = %d, parent = %s, prev = %s",
              req.tos_out_mask, req.tos_out_mark, req.send_fl_event,
              parent != NULL ? parent->clname : "<null>", prev != NULL ? prev->clname : "<null>");

    // The move: out of the old subtree's counters and sibling list, into
    // the new ones.
    if (parent != cl->parentp || prev != cl->prevp) {
        CBQ_TRACE(2, "cbq_mod_class : class has to be moved");
        cbq_cls_changed();
        cbq_ancestors_sub(cl);
        if (cl->parentp != NULL) {
            if (cl->prevp != NULL) {
                cl->prevp->nextp = cl->nextp;
            } else if (cl->parentp->childp == cl) {
                cl->parentp->childp = cl->nextp;
            }
            if (cl->nextp != NULL) {
                cl->nextp->prevp = cl->prevp;
            }
        }
        cl->parentp = parent;
        cl->nextp = NULL;
        cl->prevp = NULL;
        if (parent != NULL) {
            if (parent->childp == NULL) {
                parent->childp = cl;
            } else if (prev == NULL) {
                cl->nextp = parent->childp;
                parent->childp->prevp = cl;
                parent->childp = cl;
            } else {
                cl->prevp = prev;
                cl->nextp = prev->nextp;
                if (prev->nextp != NULL) {
                    prev->nextp->prevp = cl;
                }
                prev->nextp = cl;
            }
        }
        cbq_ancestors_add(cl);
    }

    cl->borrowp = req.bits_per_sec != req.bits_per_sec_max ? parent : NULL;

    const int old_p = cl->priority;
    const int new_p = req.priority;
    const bool backlogged = cl->q_.count != 0;
    if (new_p != old_p) {
        CBQ_TRACE(2, "cbq_mod_class : priority needs to be changed");
        if (backlogged) {
            ifd->backlogged_[old_p] -= 1;
            ASSERT(ifd->backlogged_[old_p] >= 0);
            if (ifd->backlogged_[old_p] == 0) {
                ifd->backlog_mask_ &= ~(1U << old_p);
            }
        }
        cbq_prio_ring_leave(ifd, cl);
    }
    if (ifd->wrr_mode) {
        ifd->alloc_[old_p] -= cl->allotment_;
        ifd->num_[old_p] -= 1;
        cbq_alloc_floor(ifd, old_p);
        cl->allotment_ = req.bits_per_sec >> 3;
        ifd->alloc_[new_p] += cl->allotment_;
        cbq_alloc_floor(ifd, new_p);
        ifd->num_[new_p] += 1;
    } else {
        cl->allotment_ = req.bits_per_sec >> 3;
    }
    cbq_set_cl_param(cl, req.bits_per_sec, req.bits_per_sec_max);
    if (new_p != old_p) {
        cl->priority = new_p;
        if (backlogged) {
            ifd->backlogged_[new_p] += 1;
            if (ifd->backlogged_[new_p] == 1) {
                ifd->backlog_mask_ |= 1U << new_p;
            }
        }
        cbq_prio_ring_join(ifd, cl);
    }
    if (ifd->wrr_mode) {
        cbq_wrr_set_weights(ifd);
    }
    // New rates, lender or ring: the scheduler files its classes anew.
    cbq_sched_reindex(ifd);
    cl->tos_out_mask = req.tos_out_mask;
    cl->tos_out_mark = req.tos_out_mark;
    cl->send_fl_event = req.send_fl_event;
    *pp += sizeof req;
    return 0;
}

// CBQ_DEL_CLASS (0x510d): removes a class without children, reporting its
// counters first (event 0x80).  While the interface is being configured its
// datagrams and queued packets wait in the holding queue for
// reclassification.  Context: ioctl (outer); no lock.
int cbq_del_class(uint8_t **pp, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    const cbq_cl_req req = cbq_wire_get<cbq_cl_req>(*pp);
    ifstate *ifs = cbq_ifstate_by_hdl(&cbq_modules, req.ifhandle);
    if (ifs == NULL) {
        CBQ_TRACE(1, "cbq_del_class : ifhandle %x not found", req.ifhandle);
        cbq_set_ifh(err, req.ifhandle);
        return CBQ_E_IFSTATE;
    }
    int lookup_err = 0;
    cbq_class *cl = class_by_hdl(ifs, req.clhandle, &lookup_err);
    if (cl == NULL) {
        CBQ_TRACE(1, "cbq_del_class : classp to handle %x not found", req.clhandle);
        cbq_set_ifh_clh(err, req.ifhandle, req.clhandle);
        return lookup_err;
    }
    if (is_a_parent(ifs, cl)) {
        CBQ_TRACE(1, "cbq_del_class : class %s(%p) still has children", cl->clname, static_cast<void *>(cl));
        cbq_set_ifh_clh(err, req.ifhandle, req.clhandle);
        return CBQ_E_HAS_CHILDREN;
    }
    // Its datagrams go to the holding queue with its queued packets while
    // configuring (cbq_delete_class_t moves both).
    CBQ_TRACE(2, "cbq_del_class : class %s classp %p clhandle %x deleted", cl->clname,
              static_cast<void *>(cl), cbq_cl_handle(cl));
    cbq_send_event(CBQ_EV_CL_STATS, ifs, cl);
    cbq_delete_class_t(ifs, cl);
    *pp += sizeof req;
    return 0;
}
