// korvo class queues, the holding queue and the drop policy.
//
// Theory.  Every class holds the packets the classifier gave it in its own
// queue q_ until the scheduler releases them; every direction has a holding
// queue holdq of the same form for packets that arrive while it is being
// configured.  A queue is a cbq_list of queue elements (kind 11), front at
// the head; each element owns one message and remembers what the
// scheduler and the flow accounting need of it (accounted length, flow,
// URL, IP header, TCP sequence numbers).  The list's bytes field is the
// queue's byte total (qbytes).
//
// Admission.  A queue is full at 65,536 bytes; there is no packet limit.
// The fragments of one datagram are kept or dropped together through two
// marks of its datagram record: to_keep (a fragment was admitted, so the
// others are admitted even to a full queue) and to_delete (a fragment was
// dropped, so the others are refused and its stored fragments freed).  A
// full queue drops at the tail, the arriving packet, which keeps it O(1).
// A TCP segment that repeats one still queued (same flow and sequence
// number, no newer acknowledgement) is not queued twice: it is freed, or,
// when it carries more payload, takes the queued copy's place.
//
// Accounting.  Drops by the byte limit and by to_delete count in drops and
// bdrops of the class and its ancestors; refusals inside cbq_addq, drops
// for a class without bandwidth and duplicate TCP segments do not count.
//
// Locking.  cbq_queue_packet runs under the interface lock (the module's
// lock); cbq_addq and cbq_getq take the queue's own lock for the list
// change, so the order is interface lock, then queue lock.  No lock is held
// while a message is passed on: the statistics modes drop the interface
// lock around putnext, and the routines that release whole queues
// (cbq_rmq, cbq_flush_classq, cbq_reclassq) run in configuration commands,
// as exclusive writer of the outer perimeter, with no lock held.
//
// Backlog.  A class is backlogged from the moment a packet enters its empty
// queue until the queue is emptied; ifd.backlogged_ counts such classes per
// priority and ifd.backlog_mask_ mirrors which counts are non-zero.

#include <sys/debug.h>

#include <cstring>

#include "korvo.h"

static const char *cbq_dir_name(const ifstate *ifs) {
    return ifs->dir == CBQ_DIR_IN ? "UP" : "DOWN";
}

static const char *cbq_if_name(const ifstate *ifs) {
    return ifs->module != NULL && ifs->module->ifname_len != 0 ? ifs->module->ifname : "<not set>";
}

// Host value of a 32-bit field kept in network byte order.
static uint32_t cbq_net32(uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, sizeof b);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

// Bytes accounted for a packet: its pkt_info length, or the message's byte
// count when that is 0 or there is no pkt_info.
static uint32_t cbq_pkt_len(const pkt_info *pkt, mblk_t *mp) {
    if (pkt != NULL && pkt->len != 0) {
        return pkt->len;
    }
    return static_cast<uint32_t>(msgdsize(mp));
}

// Passes a released packet on: to the next queue when it accepts, freed
// otherwise.  Called with no lock held.
static void cbq_pass_on(ifstate *ifs, mblk_t *mp) {
    if (canputnext(ifs->next_q)) {
        putnext(ifs->next_q, mp);
    } else {
        freemsg(mp);
    }
}

// Marks a class backlogged after a packet entered its empty queue.
// Interface lock held.
static void cbq_set_backlogged(cbq_class *cl) {
    cbq_ifd *ifd = cl->ifd;
    const int p = cl->priority;
    ifd->backlogged_[p] += 1;
    if (ifd->backlogged_[p] == 1) {
        ifd->backlog_mask_ |= 1U << p;
    }
}

// ----------------------------------------------------------- add / take

// Adds a packet at the front (pos 1) or the back (any other pos) of q.
// Admission: a datagram marked to_delete is refused, one marked to_keep is
// admitted, anything else is refused when q holds 65,536 bytes or more.  A
// refused packet, or one for which no element can be made, is freed
// silently.  Returns 1 when the packet was added, else 0.  An admitted
// fragment marks its datagram to_keep and travels with the datagram's flow.
// Context: any; takes the queue lock.  With a datagram the caller holds the
// interface lock, which guards the datagram's marks.
int cbq_addq(cbq_list *q, mblk_t *mp, cbq_dtgm *dtgm, pkt_info *pkt, int pos) {
    mutex_enter(&q->lock);

    bool admit;
    if (dtgm != NULL && dtgm->to_delete) {
        admit = false;
    } else if (dtgm != NULL && dtgm->to_keep) {
        admit = true;
    } else {
        admit = q->bytes < CBQ_QLIMIT;
    }
    if (!admit) {
        mutex_exit(&q->lock);
        freemsg(mp);
        return 0;
    }

    cbq_qelem *e = static_cast<cbq_qelem *>(kmem_zalloc(sizeof(cbq_qelem), KM_NOSLEEP));
    cbq_node *node = NULL;
    if (e != NULL) {
        e->kind = CBQ_OBJ_QELEM;
        node = cbq_add_obj(q, pos == CBQ_Q_FRONT ? NULL : q->tail, e);
    }
    if (node == NULL) {
        mutex_exit(&q->lock);
        if (e != NULL) {
            kmem_free(e, sizeof(cbq_qelem));
        }
        freemsg(mp);
        return 0;
    }
    e->node = node;
    e->mp = mp;
    e->len = cbq_pkt_len(pkt, mp);
    if (pkt != NULL) {
        e->tcp_seq = pkt->tcp_seq;
        e->tcp_ack = pkt->tcp_ack;
        e->tcp_len = pkt->tcp_len;
        e->flow = pkt->flow;
        e->iph = pkt->iph;
        e->url = pkt->url;
    }
    q->bytes += e->len;

    if (dtgm != NULL) {
        dtgm->to_keep = 1;
        CBQ_TRACE(0x08, "setting to_keep on ident 0x%x", dtgm->ident);
        if (dtgm->flow != NULL) {
            e->flow = dtgm->flow;
        }
    }
    mutex_exit(&q->lock);
    return 1;
}

// Takes one packet from the front (end 1) or the back (any other end) of q
// and returns its message, or NULL when q is empty.  The non-NULL out
// arguments receive the packet's flow, IP header, URL and accounted length.
// Context: any; takes the queue lock.
mblk_t *cbq_getq(cbq_list *q, int end, cbq_flow **flow, uint8_t **iph, cbq_url **url, uint32_t *len) {
    mutex_enter(&q->lock);
    cbq_node *node = end == CBQ_Q_FRONT ? q->head : q->tail;
    if (node == NULL) {
        mutex_exit(&q->lock);
        return NULL;
    }
    cbq_qelem *e = static_cast<cbq_qelem *>(node->obj);
    q->bytes -= e->len;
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
    mutex_exit(&q->lock);
    return mp;
}

// ------------------------------------------------------ whole queues

// Empties q from the front, passing each packet on (freed when the next
// queue does not accept).  The caller fixes the backlog counts.  Context:
// configuration (outer perimeter); no lock held, packets go down the
// stream from here.
void cbq_rmq(ifstate *ifs, cbq_list *q) {
    ASSERT(ifs->module == NULL || MUTEX_NOT_HELD(&ifs->module->lock));
    mblk_t *mp;
    while ((mp = cbq_getq(q, CBQ_Q_FRONT, NULL, NULL, NULL, NULL)) != NULL) {
        cbq_pass_on(ifs, mp);
    }
}

// Moves every packet of q to the front of the holding queue, keeping their
// order (the oldest ends in front), with its flow, URL and length for the
// reclassification.  What no longer fits the holding queue is freed.
// The caller fixes the backlog counts.  Context: configuration; no lock.
void cbq_xferq(ifstate *ifs, cbq_list *q) {
    CBQ_TRACE(0x02, "cbq_xferq : xfering %d msgs (%d bytes)  upward", q->count, q->bytes);
    pkt_info pi;
    mblk_t *mp;
    for (;;) {
        std::memset(&pi, 0, sizeof pi);
        mp = cbq_getq(q, CBQ_Q_BACK, &pi.flow, NULL, &pi.url, &pi.len);
        if (mp == NULL) {
            break;
        }
        (void)cbq_addq(&ifs->holdq, mp, NULL, &pi, CBQ_Q_FRONT);
    }
}

// Empties the holding queue from the front.  With pass flag 0, on a
// direction that has a root class and a non-zero status, each packet is to
// be classified again; otherwise (pass flag 1: the hierarchy is being
// cleared) it is passed on.  Context: configuration (end of an interface
// or filter configuration, clearing of an interface); no lock held.
void cbq_reclassq(ifstate *ifs, int pass) {
    ASSERT(ifs->module == NULL || MUTEX_NOT_HELD(&ifs->module->lock));
    CBQ_TRACE(0x02, "cbq_reclassq : qlen = %d, qbytes = %d", ifs->holdq.count, ifs->holdq.bytes);
    mblk_t *mp;
    while ((mp = cbq_getq(&ifs->holdq, CBQ_Q_FRONT, NULL, NULL, NULL, NULL)) != NULL) {
        if (pass == 0 && ifs->ifd.root_class != NULL && ifs->status != 0) {
            CBQ_TRACE(0x04, "cbq_reclassq :");
            // Classification entry: cbq_class_queue(ifs, mp, &pi) connects
            // here, with a zeroed pkt_info pi holding the packet's flow, url
            // and len (taken from the holding queue with cbq_getq); it
            // extracts the headers, classifies the packet anew and queues
            // it, followed by the release loop.  Until that entry exists
            // every held packet is passed on, whatever the pass flag.
        }
        cbq_pass_on(ifs, mp);
    }
}

// Releases the packets of every class queue of the direction unshaped
// (status set to 0, 1 or 2) and clears the backlog counts they held, so
// that ifd.backlogged_ keeps counting only non-empty queues.  Context:
// configuration; no lock held.
void cbq_flush_classq(ifstate *ifs) {
    cbq_ifd *ifd = &ifs->ifd;
    for (cbq_node *n = ifs->classes.head; n != NULL; n = n->next) {
        cbq_class *cl = static_cast<cbq_class *>(n->obj);
        if (cl->q_.count == 0) {
            continue;
        }
        cbq_rmq(ifs, &cl->q_);
        const int p = cl->priority;
        ifd->backlogged_[p] -= 1;
        ASSERT(ifd->backlogged_[p] >= 0);
        if (ifd->backlogged_[p] == 0) {
            ifd->backlog_mask_ &= ~(1U << p);
        }
    }
}

// -------------------------------------------------------------- dropping

// Drops a packet of class cl and counts it in drops and bdrops of cl and
// every ancestor (len 0: the message's byte count).  With a datagram, its
// stored fragments are freed as well and it is marked to_delete, so its
// later fragments are refused; its fragments already queued stay queued.
// Context: packet path, interface lock held.
void cbq_drop_action(cbq_class *cl, mblk_t *mp, cbq_dtgm *dtgm, uint32_t len) {
    if (len == 0) {
        len = static_cast<uint32_t>(msgdsize(mp));
    }
    CBQ_TRACE(0x08,
              "cbq_drop_action : dropping from queue of class %s. qlen = %u,qbytes = %u, avgidle_ = %lu, "
              "avgidle_max_ = %lu, bytes_alloc = %lld",
              cl->clname, cl->q_.count, cl->q_.bytes, static_cast<unsigned long>(cl->avgidle),
              static_cast<unsigned long>(cl->avgidle_max), static_cast<long long>(cl->bytes_alloc_));
    freemsg(mp);

    for (cbq_class *c = cl; c != NULL; c = c->parentp) {
        if (cbq_ctr_add(&c->drops, 1)) {
            CBQ_TRACE(0x40, "cbq_drop_action : drops overflow");
        }
        if (cbq_ctr_add(&c->bdrops, len)) {
            CBQ_TRACE(0x40, "cbq_drop_action : bdrops overflow");
        }
    }

    if (dtgm != NULL) {
        for (cbq_frag *f = dtgm->first; f != NULL; f = f->next) {
            if (f->mp != NULL) {
                freemsg(f->mp);
                f->mp = NULL;
            }
        }
        dtgm->to_delete = 1;
        CBQ_TRACE(0x08, "setting to_delete on ident 0x%x", dtgm->ident);
    }
}

// ------------------------------------------------------------- queueing

// The flow table meets cbq_queue_packet before every admission: at each
// site marked "Flow table" below, cbq_update_flows_tbl(ifs, cl, pkt, dtgm)
// connects.  It records the packet's flow (pkt->flow, and dtgm->flow for
// the datagram's later fragments) and, in TOS and shaping mode, applies the
// class's TOS marking (cbq_mod_tos_out) before the packet is counted or
// queued.  Until the flow table exists packets keep the flow their caller
// preset, and are not marked.

// True when queued element e holds an earlier copy of TCP segment pkt: the
// same flow 5-tuple and sequence number, and an acknowledgement that is not
// newer.  Queue lock held.
static bool cbq_tcp_dup(const cbq_qelem *e, const pkt_info *pkt) {
    const cbq_flow *f = e->flow;
    if (f == NULL) {
        return false;
    }
    if (f->laddr != pkt->laddr || f->raddr != pkt->raddr || f->lport != pkt->lport ||
        f->rport != pkt->rport || f->proto != pkt->proto) {
        return false;
    }
    // Sequence numbers travel in network byte order; order them as numbers.
    return e->tcp_seq == pkt->tcp_seq && cbq_net32(e->tcp_ack) <= cbq_net32(pkt->tcp_ack);
}

// Shaping mode, the queue already holds packets and pkt is a TCP segment:
// look for an earlier copy of it.  A copy with at least as much payload
// makes the new segment redundant (freed); a shorter one is replaced in
// place by the new segment, which keeps the copy's place, flow and URL.
// Returns true when the packet was consumed this way.  Interface lock held.
static bool cbq_tcp_retransmission(ifstate *ifs, cbq_class *cl, mblk_t *mp, pkt_info *pkt) {
    cbq_list *q = &cl->q_;
    CBQ_TRACE(0x08, "cbq_queue_packet : walking thru TCP class for tcp_seq = %u, tcp_ack = %u tcp_len = %u",
              pkt->tcp_seq, pkt->tcp_ack, pkt->tcp_len);

    mutex_enter(&q->lock);
    cbq_qelem *dup = NULL;
    for (cbq_node *n = q->head; n != NULL; n = n->next) {
        cbq_qelem *e = static_cast<cbq_qelem *>(n->obj);
        CBQ_TRACE(0x08, "cbq_queue_packet : tcp_seq = %u, tcp_ack = %u, tcp_len = %u", e->tcp_seq, e->tcp_ack,
                  e->tcp_len);
        if (cbq_tcp_dup(e, pkt)) {
            dup = e;
            break;
        }
    }
    if (dup == NULL) {
        mutex_exit(&q->lock);
        return false;
    }

    mblk_t *stale;
    if (dup->tcp_len >= pkt->tcp_len) {
        CBQ_TRACE(0x08, "cbq_queue_packet : dropping a TCP retransmission");
        stale = mp;
    } else {
        CBQ_TRACE(0x08, "cbq_queue_packet : keeping the new TCP retransmission");
        const uint32_t len = cbq_pkt_len(pkt, mp);
        q->bytes = q->bytes - dup->len + len;
        dup->len = len;
        stale = dup->mp;
        dup->mp = mp;
        dup->tcp_ack = pkt->tcp_ack;
        dup->tcp_len = pkt->tcp_len;
        dup->iph = pkt->iph;
        // The replacement skips the flow-table update that marks admitted
        // packets, so it is marked here.  The header must lie whole inside
        // its block.
        if (ifs->status >= 2 && cl->tos_out_mask != 0 && pkt->iph != NULL && pkt->data_end != NULL &&
            pkt->data_end - pkt->iph >= 20) {
            cbq_mod_tos_out(cl, pkt->iph);
        }
        CBQ_TRACE(0x08, "cbq_queue_packet : new qlen = %d, new qbytes = %d", q->count, q->bytes);
    }
    mutex_exit(&q->lock);
    freemsg(stale);
    return true;
}

// Gives a classified packet to its class, by the direction's status.
// Statistics (1) and TOS (2) modes count the packet and send it at once;
// shaping mode (3) queues it for the scheduler under the admission rule,
// drops it at the tail when the queue is full, and filters repeated TCP
// segments.  The message is taken over in every case.  Context: packet
// path (classification entry, fragment release), with the interface lock
// held; the lock is dropped and retaken around passing a packet on.
void cbq_queue_packet(ifstate *ifs, cbq_class *cl, mblk_t *mp, cbq_dtgm *dtgm, pkt_info *pkt) {
    cbq_module *m = ifs->module;
    ASSERT(MUTEX_HELD(&m->lock));
    ASSERT(pkt != NULL);

    if (cl == NULL || ifs->status < 1 || ifs->status > 3) {
        // Reached only in statuses 1 to 3 with a class; anything else leaves
        // unshaped, as it came.
        mutex_exit(&m->lock);
        cbq_pass_on(ifs, mp);
        mutex_enter(&m->lock);
        return;
    }

    if (ifs->status == 1 || ifs->status == 2) {
        CBQ_TRACE(0x08, "cbq_queue_packet: sending packet (%s mode)", ifs->status == 1 ? "stats" : "tos");
        // Flow table: cbq_update_flows_tbl(ifs, cl, pkt, dtgm) connects here.
        cbq_update_cl_stats(cl, cbq_pkt_len(pkt, mp));
        // Flow statistics: cbq_update_flow_stats(ifs, cl, pkt->flow, len,
        // the TOS byte at pkt->iph[1] (0 without iph), pkt->url) connects
        // here, counting the packet in its flow item as it leaves.
        mutex_exit(&m->lock);
        putnext(ifs->next_q, mp);
        mutex_enter(&m->lock);
        return;
    }

    cbq_list *q = &cl->q_;
    CBQ_TRACE(0x08, "cbq_queue_packet : pkt to queue for class %s of iface %s,%s", cl->clname,
              cbq_if_name(ifs), cbq_dir_name(ifs));
    CBQ_TRACE(0x08, "cbq_queue_packet : qlen(cl->q_) = %d, qbytes(cl->q_) = %d", q->count, q->bytes);

    if (cl->bits_per_sec == 0 && cl->bits_per_sec_max == 0) {
        CBQ_TRACE(0x08, "cbq_queue_packet : dropping packet (null bandwidth)");
        freemsg(mp);
        return;
    }

    if (q->count == 0) {
        CBQ_TRACE(0x08, "cbq_queue_packet : adding pkt to empty queue");
        // Flow table: cbq_update_flows_tbl(ifs, cl, pkt, dtgm) connects here.
        if (cbq_addq(q, mp, dtgm, pkt, CBQ_Q_BACK)) {
            cbq_set_backlogged(cl);
        }
        return;
    }

    if ((dtgm != NULL && dtgm->to_delete) || (q->bytes >= CBQ_QLIMIT && (dtgm == NULL || !dtgm->to_keep))) {
        CBQ_TRACE(0x08, "cbq_queue_packet : dropping packet with dtgm ident 0x%x. canputnext = %u",
                  pkt->ident, static_cast<unsigned>(canputnext(ifs->next_q)));
        cbq_drop_action(cl, mp, dtgm, pkt->len);
        return;
    }

    if (pkt->proto != 6) {
        CBQ_TRACE(0x08, "cbq_queue_packet : queueing unconditionnaly (not a TCP flow)");
        // Flow table: cbq_update_flows_tbl(ifs, cl, pkt, dtgm) connects here.
        (void)cbq_addq(q, mp, dtgm, pkt, CBQ_Q_BACK);
        return;
    }

    if (cbq_tcp_retransmission(ifs, cl, mp, pkt)) {
        return;
    }
    CBQ_TRACE(0x08, "cbq_queue_packet : no duplicate TCP segment found. Queueing");
    // Flow table: cbq_update_flows_tbl(ifs, cl, pkt, dtgm) connects here.
    (void)cbq_addq(q, mp, dtgm, pkt, CBQ_Q_BACK);
    CBQ_TRACE(0x08, "cbq_queue_packet : new qlen = %d, new qbytes = %d", q->count, q->bytes);
}
