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
// Admission.  A holding queue is full at 65,536 bytes; a class queue at
// its limit (cbq_cl_full: 65,536 bytes unless the class sets a byte or a
// packet limit).
// The fragments of one datagram are kept or dropped together through two
// marks of its datagram record: to_keep (a fragment was admitted, so the
// others are admitted even to a full queue) and to_delete (a fragment was
// dropped, so the others are refused and its stored fragments freed).  A
// full queue drops at the tail, the arriving packet, which keeps it O(1);
// a fq_codel class first makes room at the head of its fattest flow
// (aqm.cc), and its discipline may drop at the head as packets leave.
// A TCP segment that repeats one still queued (same flow and sequence
// number, no newer acknowledgement) is not queued twice: it is freed, or,
// when it carries more payload, takes the queued copy's place.
//
// Accounting.  Drops by the limit, by to_delete and by the discipline
// count in drops and bdrops of the class and its ancestors; refusals inside cbq_addq, drops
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

void (*cbq_queue_watch)(const cbq_class *cl, const mblk_t *mp) = NULL;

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

// Counts a class backlogged whose empty queue is receiving a packet.
// Interface lock held.
static void cbq_count_backlogged(cbq_class *cl) {
    cbq_ifd *ifd = cl->ifd;
    const int p = cl->priority;
    ifd->backlogged_[p] += 1;
    if (ifd->backlogged_[p] == 1) {
        ifd->backlog_mask_ |= 1U << p;
    }
}

// Marks a class backlogged after a packet entered its empty queue, and
// tells the scheduler's index.  Interface lock held.
static void cbq_set_backlogged(cbq_class *cl) {
    cbq_count_backlogged(cl);
    cbq_sched_activate(cl);
}

// ----------------------------------------------------------- add / take

static cbq_qelem **cbq_tcp_chain(cbq_class *cl, const cbq_flow *f, uint32_t seq);
static void cbq_tcp_grow(cbq_class *cl);

// Adds a packet at the front (pos 1) or the back (any other pos) of q.
// Admission: a datagram marked to_delete is refused, one marked to_keep is
// admitted, anything else is refused when q holds 65,536 bytes or more.  A
// refused packet, or one for which no element can be made, is freed
// silently.  Returns 1 when the packet was added, else 0.  An admitted
// fragment marks its datagram to_keep and travels with the datagram's flow.
// Context: any; takes the queue lock.  With a datagram the caller holds the
// interface lock, which guards the datagram's marks.
// With cl, q is cl's queue and an element of a TCP flow enters cl's TCP
// index in the same critical section (cbq_addq passes no class).
// ref: the flow records cbq_update_flows_tbl_ref filed the packet under,
// kept with the element when they are its flow's, or NULL.
KR_HOT static int cbq_add_elem(cbq_list *q, mblk_t *mp, cbq_dtgm *dtgm, pkt_info *pkt, int pos, cbq_class *cl,
                               const cbq_flow_ref *ref) {
    mutex_enter(&q->lock);

    bool admit;
    if (dtgm != NULL && dtgm->to_delete) {
        admit = false;
    } else if (dtgm != NULL && dtgm->to_keep) {
        admit = true;
    } else if (cl != NULL) {
        admit = !cbq_cl_full(cl);
    } else {
        admit = q->bytes < CBQ_QLIMIT;
    }
    if (!admit) {
        mutex_exit(&q->lock);
        freemsg(mp);
        return 0;
    }

    // One allocation per queued packet: the element's list node is inside
    // it.  It is zeroed as a record (a few stores, not the allocator's
    // call) and its fields written after.
    cbq_qelem *e = static_cast<cbq_qelem *>(kmem_alloc(sizeof(cbq_qelem), KM_NOSLEEP));
    if (e == NULL) {
        mutex_exit(&q->lock);
        freemsg(mp);
        return 0;
    }
    *e = cbq_qelem{};
    e->kind = CBQ_OBJ_QELEM;
    cbq_link_obj(q, pos == CBQ_Q_FRONT ? NULL : q->tail, e, &e->qnode);
    e->node = &e->qnode;
    e->mp = mp;
    e->len = cbq_pkt_len(pkt, mp);
    if (pkt != NULL) {
        e->tcp_seq = pkt->tcp_seq;
        e->tcp_ack = pkt->tcp_ack;
        e->tcp_len = pkt->tcp_len;
        e->flow = pkt->flow;
        e->iph = cbq_pkt_tos_hdr(pkt);
        e->url = pkt->url;
        e->ip4 = pkt->iph != NULL && pkt->data_end != NULL && pkt->data_end - pkt->iph >= 20 &&
                 (pkt->iph[0] >> 4) == 4;
    }
    q->bytes += e->len;

    if (dtgm != NULL) {
        dtgm->to_keep = 1;
        CBQ_TRACE(0x08, "setting to_keep on ident 0x%x", dtgm->ident);
        if (dtgm->flow != NULL) {
            e->flow = dtgm->flow;
        }
    }
    if (ref != NULL && ref->it != NULL && ref->f == e->flow) {
        e->fl_l = ref->l;
        e->fl_it = ref->it;
        e->fl_epoch = cbq_flow_epoch_now();
    }
    if (cl != NULL && e->flow != NULL && e->flow->proto == 6) {
        const uint32_t nchains = cl->tcp_big_ != NULL ? cl->tcp_nbig_ : CBQ_TCP_IDX;
        if (q->count > nchains && nchains < CBQ_TCP_IDX_MAX) {
            cbq_tcp_grow(cl);
        }
        cbq_qelem **chain = cbq_tcp_chain(cl, e->flow, e->tcp_seq);
        e->tcp_next = *chain;
        e->tcp_pprev = chain;
        if (*chain != NULL) {
            (*chain)->tcp_pprev = &e->tcp_next;
        }
        *chain = e;
    }
    if (cl != NULL && cl->aqm_ != NULL) {
        cbq_aqm_enqueue(cl, e, pkt);
    }
    mutex_exit(&q->lock);
    return 1;
}

int cbq_addq(cbq_list *q, mblk_t *mp, cbq_dtgm *dtgm, pkt_info *pkt, int pos) {
    return cbq_add_elem(q, mp, dtgm, pkt, pos, NULL, NULL);
}

// Takes one packet from the front (end 1) or the back (any other end) of q
// and returns its message, or NULL when q is empty.  The non-NULL out
// arguments receive the packet's flow, IP header, URL and accounted length.
// Context: any; takes the queue lock.
mblk_t *cbq_getq(cbq_list *q, int end, cbq_flow **flow, uint8_t **iph, cbq_url **url, uint32_t *len) {
    return cbq_getq_ref(q, end, flow, iph, url, len, NULL);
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
// direction that has a root class and a non-zero status, each packet is
// classified again and queued (cbq_class_queue) with the flow, URL and
// length it was held with; otherwise (pass flag 1: the hierarchy is being
// cleared) it is passed on.  While the filters are being reconfigured the
// classifier would only park each packet at the front again: the packets
// then stay held until the filter configuration ends and reclassifies them.
// Context: configuration (end of an interface or filter configuration,
// clearing of an interface); no lock held.
void cbq_reclassq(ifstate *ifs, int pass) {
    ASSERT(ifs->module == NULL || MUTEX_NOT_HELD(&ifs->module->lock));
    CBQ_TRACE(0x02, "cbq_reclassq : qlen = %d, qbytes = %d", ifs->holdq.count, ifs->holdq.bytes);
    for (;;) {
        const bool classify = pass == 0 && ifs->ifd.root_class != NULL && ifs->status != 0;
        if (classify && cbq_fl_configuring) {
            break;
        }
        pkt_info pi;
        std::memset(&pi, 0, sizeof pi);
        mblk_t *mp = cbq_getq(&ifs->holdq, CBQ_Q_FRONT, &pi.flow, NULL, &pi.url, &pi.len);
        if (mp == NULL) {
            break;
        }
        if (classify) {
            CBQ_TRACE(0x04, "cbq_reclassq :");
            cbq_class_queue(ifs, mp, &pi);
        } else {
            cbq_pass_on(ifs, mp);
        }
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
        cbq_aqm_reset(cl);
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

// The flow table meets cbq_queue_packet before every admission:
// cbq_update_flows_tbl records the packet's flow, cl_flow and item
// (pkt->flow, and dtgm->flow for the datagram's later fragments) and, in
// TOS and shaping mode, applies the class's TOS marking (cbq_mod_tos_out)
// before the packet is counted or queued.  Packets sent at once are
// counted in their item here; queued ones when the scheduler releases
// them.

// The TCP index of a class.  Every queued element whose flow is a TCP flow
// sits in the chain of its flow and sequence number, newest first; the
// element leaves it when it leaves the queue (cbq_getq, the one way out of
// a queue), and a replacement in place keeps flow and sequence number.  An
// element whose flow is cleared later (rm_item_from_q) stays in its chain
// and matches nothing, as it matched nothing in a walk.  So the segments a
// retransmission can repeat are found in one chain instead of the whole
// queue.  Queue lock held.
//
// A queue of small segments holds over a thousand of them (64 KB of 54-byte
// frames), ten to a chain of the first 128; each link of a chain is a
// queued element that has long left the cache.  So when a TCP element
// joins a queue holding more elements than the index has chains, the
// chains double (up to CBQ_TCP_IDX_MAX), and stay so until the class goes:
// a queue that filled once is likely to fill again.  Without memory for
// more chains the chains only grow longer.
static cbq_qelem **cbq_tcp_chain_in(cbq_qelem **chains, uint32_t n, const cbq_flow *f, uint32_t seq) {
    uint64_t h = reinterpret_cast<uintptr_t>(f) ^ (static_cast<uint64_t>(seq) * 0x9e3779b97f4a7c15ULL);
    h ^= h >> 29;
    return &chains[(h * 0xbf58476d1ce4e5b9ULL) >> 40 & (n - 1)];
}

static cbq_qelem **cbq_tcp_chain(cbq_class *cl, const cbq_flow *f, uint32_t seq) {
    return cl->tcp_big_ != NULL ? cbq_tcp_chain_in(cl->tcp_big_, cl->tcp_nbig_, f, seq)
                                : cbq_tcp_chain_in(cl->tcp_idx_, CBQ_TCP_IDX, f, seq);
}

// Refiles cl's indexed elements into twice as many chains.  Walking the
// queue from the front and entering each at the head of its chain keeps
// every chain newest first (indexed elements only ever join at the back).
// Queue lock held.
static void cbq_tcp_grow(cbq_class *cl) {
    const uint32_t n = cl->tcp_big_ != NULL ? cl->tcp_nbig_ * 2 : CBQ_TCP_IDX * 2;
    cbq_qelem **chains = static_cast<cbq_qelem **>(kmem_zalloc(n * sizeof(cbq_qelem *), KM_NOSLEEP));
    if (chains == NULL) {
        return;
    }
    for (cbq_node *node = cl->q_.head; node != NULL; node = node->next) {
        cbq_qelem *e = static_cast<cbq_qelem *>(node->obj);
        if (e->tcp_pprev == NULL) {
            continue;
        }
        cbq_qelem **chain = cbq_tcp_chain_in(chains, n, e->flow, e->tcp_seq);
        e->tcp_next = *chain;
        e->tcp_pprev = chain;
        if (*chain != NULL) {
            (*chain)->tcp_pprev = &e->tcp_next;
        }
        *chain = e;
    }
    if (cl->tcp_big_ != NULL) {
        kmem_free(cl->tcp_big_, cl->tcp_nbig_ * sizeof(cbq_qelem *));
    } else {
        std::memset(cl->tcp_idx_, 0, sizeof cl->tcp_idx_);
    }
    cl->tcp_big_ = chains;
    cl->tcp_nbig_ = n;
}

void cbq_tcp_idx_free(cbq_class *cl) {
    if (cl->tcp_big_ != NULL) {
        kmem_free(cl->tcp_big_, cl->tcp_nbig_ * sizeof(cbq_qelem *));
        cl->tcp_big_ = NULL;
        cl->tcp_nbig_ = 0;
    }
}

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

    // Only elements of the flow of the packet's 5-tuple can repeat it (a
    // module has one flow per 5-tuple); without such a flow none can.
    cbq_flow *f = pkt->flow;
    if (f == NULL || f->laddr != pkt->laddr || f->raddr != pkt->raddr || f->lport != pkt->lport ||
        f->rport != pkt->rport || f->proto != pkt->proto) {
        f = does_flow_exist(ifs->module, cbq_flow_bucket(pkt), pkt);
    }
    if (f == NULL) {
        return false;
    }
    mutex_enter(&q->lock);
    // The chain runs newest first: the last match is the one nearest the
    // front, the one a walk from the front finds first.
    cbq_qelem *dup = NULL;
    for (cbq_qelem *e = *cbq_tcp_chain(cl, f, pkt->tcp_seq); e != NULL; e = e->tcp_next) {
        CBQ_TRACE(0x08, "cbq_queue_packet : tcp_seq = %u, tcp_ack = %u, tcp_len = %u", e->tcp_seq, e->tcp_ack,
                  e->tcp_len);
        if (e->flow == f && cbq_tcp_dup(e, pkt)) {
            dup = e;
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
        if (cl->aqm_ != NULL) {
            cbq_aqm_resize(cl, dup, len);
        }
        dup->len = len;
        stale = dup->mp;
        dup->mp = mp;
        dup->tcp_ack = pkt->tcp_ack;
        dup->tcp_len = pkt->tcp_len;
        dup->iph = cbq_pkt_tos_hdr(pkt);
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

static void cbq_trace_queueing(ifstate *ifs, cbq_class *cl) {
    CBQ_TRACE(0x08, "cbq_queue_packet : pkt to queue for class %s of iface %s,%s", cl->clname,
              cbq_ifs_name(ifs), cbq_ifs_dir(ifs));
    CBQ_TRACE(0x08, "cbq_queue_packet : qlen(cl->q_) = %d, qbytes(cl->q_) = %d", cl->q_.count, cl->q_.bytes);
}

// Gives a classified packet to its class, by the direction's status.
// Statistics (1) and TOS (2) modes count the packet and send it at once;
// shaping mode (3) queues it for the scheduler under the admission rule,
// drops it at the tail when the queue is full, and filters repeated TCP
// segments.  The message is taken over in every case.  Context: packet
// path (classification entry, fragment release), with the interface lock
// held; the lock is dropped and retaken around passing a packet on.
KR_HOT void cbq_queue_packet(ifstate *ifs, cbq_class *cl, mblk_t *mp, cbq_dtgm *dtgm, pkt_info *pkt) {
    cbq_module *m = ifs->module;
    ASSERT(MUTEX_HELD(&m->lock));
    ASSERT(pkt != NULL);
    if (__builtin_expect(cbq_queue_watch != NULL, 0) && cl != NULL) {
        cbq_queue_watch(cl, mp);
    }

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
        cbq_flow_ref ref;
        cbq_update_flows_tbl_ref(ifs, cl, pkt, dtgm, &ref);
        const uint32_t len = cbq_pkt_len(pkt, mp);
        cbq_update_cl_stats(cl, len);
        cbq_count_flow_ref(ifs, cl, &ref, pkt->flow, len, cbq_pkt_tos(pkt), pkt->url, gethrtime());
        mutex_exit(&m->lock);
        putnext(ifs->next_q, mp);
        mutex_enter(&m->lock);
        return;
    }

    cbq_list *q = &cl->q_;
    cbq_trace_queueing(ifs, cl);

    if (cl->bits_per_sec == 0 && cl->bits_per_sec_max == 0) {
        CBQ_TRACE(0x08, "cbq_queue_packet : dropping packet (null bandwidth)");
        freemsg(mp);
        return;
    }

    if (q->count == 0) {
        CBQ_TRACE(0x08, "cbq_queue_packet : adding pkt to empty queue");
        cbq_flow_ref ref;
        cbq_update_flows_tbl_ref(ifs, cl, pkt, dtgm, &ref);
        if (cbq_add_elem(q, mp, dtgm, pkt, CBQ_Q_BACK, cl, &ref)) {
            cbq_set_backlogged(cl);
        }
        return;
    }

    const bool keep = dtgm != NULL && dtgm->to_keep;
    if (cl->aqm_ != NULL && !keep && (dtgm == NULL || !dtgm->to_delete) && cbq_cl_full(cl)) {
        cbq_aqm_overflow(cl);  // fq_codel: the fattest flow makes room
    }
    if ((dtgm != NULL && dtgm->to_delete) || (!keep && cbq_cl_full(cl))) {
        CBQ_TRACE(0x08, "cbq_queue_packet : dropping packet with dtgm ident 0x%x. canputnext = %u",
                  pkt->ident, static_cast<unsigned>(canputnext(ifs->next_q)));
        cbq_drop_action(cl, mp, dtgm, pkt->len);
        return;
    }

    if (pkt->proto != 6) {
        CBQ_TRACE(0x08, "cbq_queue_packet : queueing unconditionnaly (not a TCP flow)");
        cbq_flow_ref ref;
        cbq_update_flows_tbl_ref(ifs, cl, pkt, dtgm, &ref);
        // A later fragment of a TCP datagram carries its flow and is indexed.
        (void)cbq_add_elem(q, mp, dtgm, pkt, CBQ_Q_BACK, cl, &ref);
        return;
    }

    if (cbq_tcp_retransmission(ifs, cl, mp, pkt)) {
        return;
    }
    CBQ_TRACE(0x08, "cbq_queue_packet : no duplicate TCP segment found. Queueing");
    cbq_flow_ref ref;
    cbq_update_flows_tbl_ref(ifs, cl, pkt, dtgm, &ref);
    (void)cbq_add_elem(q, mp, dtgm, pkt, CBQ_Q_BACK, cl, &ref);
    CBQ_TRACE(0x08, "cbq_queue_packet : new qlen = %d, new qbytes = %d", q->count, q->bytes);
}

// The packet path's cbq_queue_packet for a whole datagram (no fragment
// record).  When the datagram reaches an empty class of a shaping
// direction in which no class holds packets, the class is underlimit and
// the next queue accepts, the scheduler would pick exactly this packet as
// soon as it was queued: it is then served at once, with the same
// accounting, backlog counts, ring movement and traces, and returned for
// the caller to pass on once it has dropped the lock, without a queue
// element made and freed for it.  Otherwise it is queued as by
// cbq_queue_packet and NULL is returned.  Interface lock held.
KR_HOT mblk_t *cbq_queue_or_release(ifstate *ifs, cbq_class *cl, mblk_t *mp, pkt_info *pkt) {
    ASSERT(MUTEX_HELD(&ifs->module->lock));
    int64_t now;
    if (cl == NULL || ifs->status != 3 || cl->q_.count != 0 ||
        (cl->bits_per_sec == 0 && cl->bits_per_sec_max == 0) || !cbq_idle_may_send(ifs, cl, &now)) {
        cbq_queue_packet(ifs, cl, mp, NULL, pkt);
        return NULL;
    }
    if (__builtin_expect(cbq_queue_watch != NULL, 0)) {
        cbq_queue_watch(cl, mp);
    }
    cbq_trace_queueing(ifs, cl);
    CBQ_TRACE(0x08, "cbq_queue_packet : adding pkt to empty queue");
    cbq_flow_ref ref;
    cbq_update_flows_tbl_ref(ifs, cl, pkt, NULL, &ref);
    cbq_count_backlogged(cl);  // served at once: the index never holds it
    return cbq_serve_now(ifs, cl, mp, cbq_pkt_len(pkt, mp), pkt->flow, cbq_pkt_tos_hdr(pkt), pkt->url, now,
                         &ref);
}

// ============================================================ fragments
//
// The fragment table.  Each direction keeps, per fragmented datagram in
// progress, a record of the class its first fragment received and of the
// parts seen (frag_tbl: 64 chains of cbq_dtgm, keyed by local and remote
// address, protocol and identification).  Fragments are never joined: each
// stays its own message.
//
// In-order state (expected != 0): the first fragment came first and every
// fragment since continued where the previous ended.  Such fragments are
// sent on by the classification entry as they come, on the first
// fragment's class; the table keeps place markers without messages, and
// only the final fragment is stored, to be queued when the datagram is
// released.  Reassembly state (expected == 0): a fragment came before the
// first or out of order.  From then on every fragment is stored, sorted by
// offset, overlaps trimmed and duplicates discarded, and holes counts the
// gaps still open (including the one after the last fragment seen while
// the final fragment is missing).  When holes reaches 0 the datagram is
// complete and is released with the queueing action: every stored fragment
// is queued in offset order on the datagram's class.
//
// Ownership.  The table owns its datagram records and their entries, and
// the messages stored in entries.  A datagram is released through
// cbq_delete_dtgm, which takes it out of its chain before it hands any
// message on, so nothing finds a record that is being released.
//
// Locking.  The packet path runs every table operation under the interface
// lock.  The fragment timer runs exclusive in the stream's inner perimeter
// and takes no lock; flushing and moving run in configuration commands
// (outer perimeter) with no lock held, since they pass packets on.

// The chain a datagram with these keys belongs to.
static cbq_dtgm **cbq_frag_bucket(ifstate *ifs, uint16_t ident, uint32_t laddr) {
    const uint32_t h = (static_cast<uint32_t>(ident >> 8) ^ ident ^ laddr) & (CBQ_FRAG_BUCKETS - 1);
    return &ifs->frag_tbl[h];
}

// A zeroed fragment entry [o, e), or NULL when memory is short.
static cbq_frag *cbq_new_frag(uint16_t o, uint16_t e, mblk_t *mp) {
    cbq_frag *f = static_cast<cbq_frag *>(kmem_zalloc(sizeof(cbq_frag), KM_NOSLEEP));
    if (f != NULL) {
        f->offset = o;
        f->end = e;
        f->mp = mp;
    }
    return f;
}

// Links n into d's entry list after p (at the front when p is NULL).
static void cbq_frag_link_after(cbq_dtgm *d, cbq_frag *p, cbq_frag *n) {
    n->prev = p;
    n->next = p != NULL ? p->next : d->first;
    if (n->next != NULL) {
        n->next->prev = n;
    } else {
        d->last = n;
    }
    if (p != NULL) {
        p->next = n;
    } else {
        d->first = n;
    }
}

// Takes x out of d's entry list and frees it with its message.
static void cbq_frag_remove(cbq_dtgm *d, cbq_frag *x) {
    if (x->prev != NULL) {
        x->prev->next = x->next;
    } else {
        d->first = x->next;
    }
    if (x->next != NULL) {
        x->next->prev = x->prev;
    } else {
        d->last = x->prev;
    }
    if (x->mp != NULL) {
        freemsg(x->mp);
    }
    kmem_free(x, sizeof(cbq_frag));
}

// Takes d out of its chain.
static void cbq_dtgm_unlink(cbq_dtgm *d) {
    if (d->prev != NULL) {
        d->prev->next = d->next;
    } else if (d->bucket != NULL && *d->bucket == d) {
        *d->bucket = d->next;
    }
    if (d->next != NULL) {
        d->next->prev = d->prev;
    }
    d->next = NULL;
    d->prev = NULL;
}

// Trims the new entry n (flag M) against x and the entries after it, which
// n overlaps (its end lies beyond x's offset): n stops where a partly
// covered entry begins; wholly covered entries go.  Interface lock held.
static void cbq_frag_trim(cbq_dtgm *d, cbq_frag *n, cbq_frag *x, bool more) {
    while (x != NULL) {
        if (n->end < x->end) {
            n->end = x->offset;
            return;
        }
        cbq_frag *y = x->next;
        if (y != NULL && y->offset > x->end && n->end >= y->offset) {
            d->holes -= 1;  // the gap between x and y is closed
        } else if (!more) {
            d->holes -= 1;  // the final fragment closes the gap after the last
        }
        cbq_frag_remove(d, x);
        if (y == NULL || n->end <= y->offset) {
            return;
        }
        x = y;
    }
}

// Records fragment mp [o, e) with more-fragments flag M in datagram d in
// reassembly state: stored in offset order (not stored when d is marked
// to_delete), overlaps trimmed, duplicates discarded, holes kept; d becomes
// complete when no gap is left.  Returns who has the message now:
// CBQ_FRAG_TAKEN (stored, or freed as a duplicate), CBQ_FRAG_CALLER (not
// stored: d is to_delete) or CBQ_FRAG_QUEUED (no memory for an entry: the
// fragment was queued on the root class with d, and the interface lock may
// have been dropped meanwhile).  Context: packet path, interface lock held.
int cbq_ip_reassemble(ifstate *ifs, mblk_t *mp, cbq_dtgm *d, uint16_t mflag, uint16_t o, uint16_t e,
                      pkt_info *pkt) {
    ASSERT(MUTEX_HELD(&ifs->module->lock));
    const bool more = mflag != 0;
    if (d->expected != 0) {
        d->expected = 0;
        d->holes = 1;  // the gap after the fragments seen so far
    }

    mblk_t *keep = d->to_delete ? NULL : mp;
    const int disp = keep != NULL ? CBQ_FRAG_TAKEN : CBQ_FRAG_CALLER;
    cbq_frag *n = cbq_new_frag(o, e, keep);
    if (n == NULL) {
        pkt->flow = d->flow;
        cbq_queue_packet(ifs, ifs->ifd.root_class, mp, d, pkt);
        return CBQ_FRAG_QUEUED;
    }

    cbq_frag *first = d->first;
    cbq_frag *last = d->last;
    if (first == NULL) {
        d->first = n;
        d->last = n;
        d->holes = o == 0 ? 1 : (more ? 2 : 1);
        return disp;
    }

    if (o >= last->end) {
        if (more) {
            if (o > last->end) {
                d->holes += 1;
            }
        } else if (o == last->end) {
            d->holes -= 1;
        }
        cbq_frag_link_after(d, last, n);
    } else if (o < first->offset) {
        if (o == 0) {
            if (e >= first->offset) {
                d->holes -= 1;
            }
        } else if (e < first->offset) {
            d->holes += 1;
        }
        cbq_frag_link_after(d, NULL, n);
        if (e > first->offset) {
            cbq_frag_trim(d, n, first, more);
        }
    } else {
        // o lies at or after the first entry's offset and before the last
        // entry's end: find the entry it falls in or after.
        cbq_frag *cur = first;
        for (;;) {
            if (n->offset < cur->end) {
                // Inside cur.
                if (n->end <= cur->end) {
                    // Nothing new: a duplicate.
                    if (n->mp != NULL) {
                        freemsg(n->mp);
                    }
                    kmem_free(n, sizeof(cbq_frag));
                    return disp;
                }
                n->offset = cur->end;
                if (cur->next == NULL) {
                    if (!more) {
                        d->holes -= 1;
                    }
                    cbq_frag_link_after(d, cur, n);
                    break;
                }
            }
            // n starts at or after cur's end.
            cbq_frag *s = cur->next;
            if (s == NULL) {
                // Only entries out of order (malformed offsets) lead here:
                // n goes last, as after the last entry.
                if (more && n->offset > cur->end) {
                    d->holes += 1;
                } else if (!more && n->offset == cur->end) {
                    d->holes -= 1;
                }
                cbq_frag_link_after(d, cur, n);
                break;
            }
            if (n->offset < s->offset) {
                if (n->offset > cur->end) {
                    d->holes += 1;
                }
                cbq_frag_link_after(d, cur, n);
                if (n->end >= s->offset) {
                    d->holes -= 1;  // the gap before s is closed
                    if (n->end > s->offset) {
                        cbq_frag_trim(d, n, s, more);
                    }
                }
                break;
            }
            cur = s;
        }
    }

    if (d->holes == 0) {
        d->complete = 1;
    }
    return disp;
}

// Records a fragment (offset, end and more-fragments flag from pkt) in the
// fragment table and returns its datagram record, creating it when this is
// the datagram's first fragment to arrive; NULL when memory is short (the
// message is then still the caller's and no record refers to it).  *disp
// tells who has the message: CBQ_FRAG_CALLER (a place marker was recorded
// or nothing stored; the caller sends or frees it), CBQ_FRAG_TAKEN (stored
// or discarded by the table) or CBQ_FRAG_QUEUED (already queued on the root
// class; the caller leaves the record alone).  Context: packet path,
// interface lock held.
cbq_dtgm *insert_frag_in_tbl(ifstate *ifs, mblk_t *mp, pkt_info *pkt, int *disp) {
    ASSERT(MUTEX_HELD(&ifs->module->lock));
    const uint16_t o = pkt->offset;
    const uint16_t e = pkt->end;
    const bool more = pkt->mflag != 0;
    *disp = CBQ_FRAG_CALLER;

    cbq_dtgm **bucket = cbq_frag_bucket(ifs, pkt->ident, pkt->laddr);
    cbq_dtgm *tail = NULL;
    for (cbq_dtgm *d = *bucket; d != NULL; d = d->next) {
        tail = d;
        if (d->laddr != pkt->laddr || d->raddr != pkt->raddr || d->proto != pkt->proto ||
            d->ident != pkt->ident) {
            continue;
        }
        if (o != 0 && o == d->expected) {
            cbq_frag *f = cbq_new_frag(o, e, NULL);
            if (f == NULL) {
                return NULL;
            }
            cbq_frag_link_after(d, d->last, f);
            d->expected = e;
            if (!more) {
                if (!d->to_delete) {
                    f->mp = mp;
                    *disp = CBQ_FRAG_TAKEN;
                }
                d->complete = 1;
            }
            return d;
        }
        *disp = cbq_ip_reassemble(ifs, mp, d, pkt->mflag, o, e, pkt);
        return d;
    }

    cbq_dtgm *d = static_cast<cbq_dtgm *>(kmem_zalloc(sizeof(cbq_dtgm), KM_NOSLEEP));
    if (d == NULL) {
        return NULL;
    }
    d->laddr = pkt->laddr;
    d->raddr = pkt->raddr;
    d->proto = pkt->proto;
    d->ident = pkt->ident;
    d->created = gethrtime();
    d->bucket = bucket;
    // The first fragment gets a place marker (the caller sends it); any
    // other fragment is stored and puts the datagram in reassembly state
    // with the gap before it, and the one after it unless it is the final
    // fragment.  A record that cannot get its first entry is not kept:
    // later fragments would find a datagram that knows nothing.
    cbq_frag *f = cbq_new_frag(o, e, o == 0 ? NULL : mp);
    if (f == NULL) {
        kmem_free(d, sizeof(cbq_dtgm));
        return NULL;
    }
    d->first = f;
    d->last = f;
    if (o == 0) {
        d->expected = e;
    } else {
        d->holes = more ? 2 : 1;
        *disp = CBQ_FRAG_TAKEN;
    }
    d->prev = tail;
    if (tail != NULL) {
        tail->next = d;
    } else {
        *bucket = d;
    }
    return d;
}

// Releases datagram d: takes it out of its chain, applies action to each
// stored message in offset order (CBQ_DTGM_QUEUE: queued with d on its
// class, or on the root class when none was recorded; CBQ_DTGM_PASS: passed
// on, freed when the next queue does not accept; CBQ_DTGM_DISCARD: freed;
// CBQ_DTGM_FORGET: left alone), frees every entry and the record.  Each
// entry leaves the list before its message is handled, so a drop while
// queueing (which frees the stored fragments of d) sees only the rest.
// Returns the datagram that followed d in its chain.  Context: QUEUE on
// the packet path with the interface lock held; PASS in configuration with
// no lock held; DISCARD and FORGET either way.
cbq_dtgm *cbq_delete_dtgm(ifstate *ifs, cbq_dtgm *d, int action) {
    cbq_dtgm *next = d->next;
    cbq_dtgm_unlink(d);
    cbq_class *cl = d->cl != NULL ? d->cl : ifs->ifd.root_class;

    cbq_frag *f;
    while ((f = d->first) != NULL) {
        d->first = f->next;
        if (d->first != NULL) {
            d->first->prev = NULL;
        } else {
            d->last = NULL;
        }
        mblk_t *mp = f->mp;
        kmem_free(f, sizeof(cbq_frag));
        if (mp == NULL) {
            continue;
        }
        switch (action) {
            case CBQ_DTGM_QUEUE: {
                ASSERT(MUTEX_HELD(&ifs->module->lock));
                pkt_info pi;
                std::memset(&pi, 0, sizeof pi);
                cbq_extract_header(ifs, mp, &pi);
                pi.flow = d->flow;
                cbq_queue_packet(ifs, cl, mp, d, &pi);
                break;
            }
            case CBQ_DTGM_PASS:
                cbq_pass_on(ifs, mp);
                break;
            case CBQ_DTGM_DISCARD:
                freemsg(mp);
                break;
            default:  // CBQ_DTGM_FORGET: owned elsewhere now
                break;
        }
    }
    kmem_free(d, sizeof(cbq_dtgm));
    return next;
}

// Fragment timer of a direction (arg: its ifstate): discards the datagrams
// created at least the fragment timeout (frag_timer.age, 60 s) ago and
// re-arms itself after frag_timer.period (15 s), so a datagram that never
// completes goes 60 to 75 s after its first fragment arrived.  Armed when
// the status becomes 1, 2 or 3, cancelled when it becomes 0.  Context:
// timeout, exclusive in the stream's inner perimeter; no lock.
void cbq_frag_timer(void *arg) {
    ifstate *ifs = static_cast<ifstate *>(arg);
    CBQ_TRACE(0x20, "cbq_frag_timer : popped for iface %s,%s", cbq_ifs_name(ifs), cbq_ifs_dir(ifs));
    const int64_t now = gethrtime();
    for (cbq_dtgm *&head : ifs->frag_tbl) {
        cbq_dtgm *d = head;
        while (d != NULL) {
            if (now - d->created >= ifs->frag_timer.age) {
                CBQ_TRACE(0x20, "cbq_frag_timer : found obsolete datagram (0x%p) ident = 0x%x",
                          static_cast<void *>(d), d->ident);
                d = cbq_delete_dtgm(ifs, d, CBQ_DTGM_DISCARD);
            } else {
                d = d->next;
            }
        }
    }
    ifs->frag_timer.id =
        qtimeout(ifs->q, cbq_frag_timer, ifs, drv_usectohz(static_cast<clock_t>(ifs->frag_timer.period)));
}

// Releases every datagram of the direction with the pass-on action: stored
// fragments leave unshaped.  Used when the status becomes 0 and when the
// module instance goes.  Context: configuration or close (outer
// perimeter); no lock held.
void cbq_flush_frag_tbl(ifstate *ifs) {
    ASSERT(ifs->module == NULL || MUTEX_NOT_HELD(&ifs->module->lock));
    for (cbq_dtgm *&head : ifs->frag_tbl) {
        cbq_dtgm *d = head;
        while (d != NULL) {
            d = cbq_delete_dtgm(ifs, d, CBQ_DTGM_PASS);
        }
    }
}

// Before class cl goes: the stored fragments of its datagrams move to the
// front of the holding queue, lowest offset first, with the datagram's
// flow (what does not fit the holding queue is freed), and those
// datagrams are released; a datagram of cl without entries is discarded.
// Context: configuration (outer perimeter); no lock held.
void cbq_xfer_frag(ifstate *ifs, cbq_class *cl) {
    for (cbq_dtgm *&head : ifs->frag_tbl) {
        cbq_dtgm *d = head;
        while (d != NULL) {
            if (d->cl != cl) {
                d = d->next;
                continue;
            }
            if (d->first == NULL) {
                d = cbq_delete_dtgm(ifs, d, CBQ_DTGM_DISCARD);
                continue;
            }
            for (cbq_frag *f = d->last; f != NULL; f = f->prev) {
                if (f->mp == NULL) {
                    continue;
                }
                CBQ_TRACE(0x02, "cbq_xfer_frag : found fragments to move to global queue");
                pkt_info pi;
                std::memset(&pi, 0, sizeof pi);
                pi.flow = d->flow;
                mblk_t *mp = f->mp;
                f->mp = NULL;
                (void)cbq_addq(&ifs->holdq, mp, NULL, &pi, CBQ_Q_FRONT);
            }
            d = cbq_delete_dtgm(ifs, d, CBQ_DTGM_FORGET);
        }
    }
}

// A class goes outside a configuration: its datagrams are released with the
// pass-on action, so their stored fragments leave unshaped like the class's
// queued packets and no datagram keeps referring to the class.  Context:
// configuration command (outer perimeter); no lock held.
void cbq_flush_class_frags(ifstate *ifs, cbq_class *cl) {
    for (cbq_dtgm *&head : ifs->frag_tbl) {
        cbq_dtgm *d = head;
        while (d != NULL) {
            d = d->cl == cl ? cbq_delete_dtgm(ifs, d, CBQ_DTGM_PASS) : d->next;
        }
    }
}
