// korvo class queue disciplines: CoDel and flow-fair CoDel inside a class.
//
// Theory.  The CBQ scheduler decides which class sends; a class's
// discipline decides only which of its packets leaves and which are
// dropped on the way.  Every packet stays a queue element of the class
// queue q_, in arrival order, with the FIFO's accounting (count, bytes,
// the TCP index, flow records); the discipline keeps its own order beside
// it.  So the holding queue, reclassification, deletion and the flow
// passes, which walk or empty q_ from either end, keep every flow's order
// without knowing the discipline.
//
// CoDel (codel): when a packet leaves, its sojourn (now less the time it
// was queued) is compared with the target.  Once the sojourn has stayed at
// or above the target for an interval, while more than one MTU stays
// queued, the queue enters the dropping state: it drops the packet at the
// head, and then one more each time the next drop time comes, which
// follows the control law: drop_next = t + interval / sqrt(count).  It
// leaves the state when a packet's sojourn is below the target again.  On
// re-entering soon after (within 16 intervals) count resumes from the
// drops of the last episode.  With ecn on, a packet whose IP header
// carries ECT(0) or ECT(1) is marked CE instead of dropped (its header
// checksum updated), and the drop schedule advances as for a drop.
//
// fq_codel: packets are spread over CBQ_FQ_NFLOWS flow queues by a salted
// hash of their 5-tuple (a fragment by its datagram's flow, so fragments
// stay together), each with its own CoDel state.  Flow queues with packets
// sit on one of two lists, new and old, served by deficit round robin with
// a quantum of one MTU: a flow queue that becomes active joins the new
// list with one quantum of credit, so a sparse flow (one that never builds
// a queue) is always served before the backlogged ones; a flow queue whose
// credit is spent gets another quantum at the tail of the old list; one
// that runs empty on the new list moves to the old list (once round, so
// the new list cannot starve the old one), on the old list it leaves.  A
// full class queue makes room at the head of its fattest flow queue
// (most bytes), up to half that queue's bytes and 64 packets at a time.
//
// Drops.  Head drops and the fattest flow's drops count in drops and
// bdrops of the class and its ancestors, as the FIFO's tail drops do, and
// besides in the discipline's own counters.  They never take a class's
// last packet: CoDel drops only while more than one MTU stays queued after
// the dropped packet, and the overflow stops at the last packet.  So a
// class the scheduler found backlogged still has a packet to send.
//
// Locking.  The discipline's state is the class queue's: it changes with
// q_ under the interface lock on the packet path (cbq_aqm_enqueue under
// the queue lock too), and in configuration, exclusive in the outer
// perimeter.

#include <sys/debug.h>

#include <cstring>

#include "korvo.h"

#define CBQ_FQ_NFLOWS 1024    // flow queues of a fq_codel class (a power of 2)
#define CBQ_AQM_MTU 1514      // bytes: the DRR quantum and CoDel's "one packet"
#define CBQ_FQ_DROP_BATCH 64  // packets the fattest flow loses at most per overflow

#define CBQ_FQ_LIST_NONE 0
#define CBQ_FQ_LIST_NEW 1
#define CBQ_FQ_LIST_OLD 2

// CoDel's state of one queue.
struct cbq_codel {
    int64_t first_above;  // ns: the sojourn has been above target since; it counts from here; 0: not above
    int64_t drop_next;    // ns: the next drop in the dropping state
    uint32_t count;       // drops (and marks) since the dropping state was entered
    uint32_t lastcount;   // count as the dropping state was last entered
    int32_t dropping;     // 1 in the dropping state
};

// One flow queue of fq_codel: its packets linked through fq_next.
struct cbq_fq_flow {
    cbq_qelem *head;    // oldest, or NULL
    cbq_qelem *tail;    // newest
    cbq_fq_flow *next;  // next on the new or old list
    uint32_t bytes;     // bytes queued
    uint32_t pkts;      // packets queued
    int32_t deficit;    // DRR credit, bytes
    int32_t list;       // CBQ_FQ_LIST_*
    cbq_codel cd;
};

// A class's discipline (cbq_class.aqm_), one block; an fq_codel's flow
// queues in a second one.
struct cbq_aqm {
    int32_t qdisc;     // CBQ_QDISC_CODEL or CBQ_QDISC_FQ_CODEL
    int32_t ecn;       // 1: mark ECT packets instead of dropping
    int64_t target;    // ns
    int64_t interval;  // ns
    cbq_codel cd;      // codel: the class queue's state
    cbq_fq_flow *flows;
    uint32_t nflows;
    uint32_t busy;  // flow queues holding packets
    cbq_fq_flow *new_head, *new_tail;
    cbq_fq_flow *old_head, *old_tail;
    uint64_t codel_drops;
    uint64_t ecn_marks;
    uint64_t overlimit_drops;
};

uint32_t korvo_fq_salt = 0;

// ------------------------------------------------------------- sojourn

// Halves every bucket of cl's histogram: older packets weigh half.
void cbq_soj_decay(cbq_class *cl) {
    uint32_t total = 0;
    for (uint32_t &b : cl->soj_hist_) {
        b >>= 1;
        total += b;
    }
    cl->soj_total_ = total;
}

// The lower bound of bucket b, in units of 1,024 ns, and its width.
static void cbq_soj_bounds(uint32_t b, uint64_t *lo, uint64_t *width) {
    if (b < 16) {
        *lo = b;
        *width = 1;
        return;
    }
    const uint32_t e = 4 + (b - 16) / 8;
    const uint64_t step = uint64_t{1} << (e - 3);
    *lo = (uint64_t{1} << e) + static_cast<uint64_t>((b - 16) % 8) * step;
    *width = step;
}

uint64_t cbq_soj_percentile(const cbq_class *cl, uint32_t permille) {
    uint64_t total = 0;
    for (uint32_t b : cl->soj_hist_) {
        total += b;
    }
    if (total == 0) {
        return 0;
    }
    // The smallest bucket at which at least permille/1000 of the samples
    // lie at or below.
    const uint64_t want = (total * permille + 999) / 1000;
    uint64_t seen = 0;
    for (uint32_t b = 0; b < CBQ_SOJ_NBUCKETS; b++) {
        seen += cl->soj_hist_[b];
        if (seen >= want && cl->soj_hist_[b] != 0) {
            uint64_t lo;
            uint64_t width;
            cbq_soj_bounds(b, &lo, &width);
            if (b == 0) {
                return 0;  // below 1 us: sent without waiting, as good as
            }
            return (lo * 2 + width) * 512;  // the bucket's middle, ns
        }
    }
    return 0;
}

// --------------------------------------------------------------- helpers

uint32_t cbq_fq_index(uint32_t laddr, uint32_t raddr, uint16_t lport, uint16_t rport, uint8_t proto,
                      uint32_t salt, uint32_t nflows) {
    uint64_t h = ((static_cast<uint64_t>(laddr) << 32) | raddr) * 0x9e3779b97f4a7c15ULL;
    h ^= ((static_cast<uint64_t>(lport) << 40) | (static_cast<uint64_t>(rport) << 24) |
          (static_cast<uint64_t>(proto) << 16) | (salt >> 16)) *
         0xbf58476d1ce4e5b9ULL;
    h ^= static_cast<uint64_t>(salt) << 32 | salt;
    h ^= h >> 31;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 29;
    return static_cast<uint32_t>(h) & (nflows - 1);
}

// The integer square root of x (the largest r with r * r <= x).
static uint64_t cbq_isqrt(uint64_t x) {
    uint64_t r = 0;
    uint64_t bit = uint64_t{1} << 62;
    while (bit > x) {
        bit >>= 2;
    }
    while (bit != 0) {
        if (x >= r + bit) {
            x -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

// CoDel's control law: the next drop after t, interval / sqrt(count) on.
static int64_t cbq_codel_next(const cbq_aqm *a, int64_t t, uint32_t count) {
    const uint64_t s = cbq_isqrt(static_cast<uint64_t>(count == 0 ? 1 : count) << 32);  // sqrt * 2^16
    return t + static_cast<int64_t>((static_cast<uint64_t>(a->interval) << 16) / s);
}

// Sets CE in the IPv4 header iph (a whole header in its block) when it
// carries ECT, keeping its header checksum right; false for a not-ECT
// packet, which must be dropped instead.
static bool cbq_set_ce(uint8_t *iph) {
    const uint8_t old_tos = iph[1];
    if ((old_tos & 3) == 0) {
        return false;
    }
    if ((old_tos & 3) == 3) {
        return true;  // already marked
    }
    cbq_ip_set_tos(iph, static_cast<uint8_t>(old_tos | 3));
    return true;
}

static void cbq_fq_push(cbq_fq_flow **head, cbq_fq_flow **tail, cbq_fq_flow *f) {
    f->next = NULL;
    if (*tail != NULL) {
        (*tail)->next = f;
    } else {
        *head = f;
    }
    *tail = f;
}

static cbq_fq_flow *cbq_fq_pop(cbq_fq_flow **head, cbq_fq_flow **tail) {
    cbq_fq_flow *f = *head;
    *head = f->next;
    if (*head == NULL) {
        *tail = NULL;
    }
    f->next = NULL;
    return f;
}

// Files element e into flow queue f at its tail.
static void cbq_fq_append(cbq_aqm *a, cbq_fq_flow *f, cbq_qelem *e) {
    e->fq_next = NULL;
    if (f->tail != NULL) {
        f->tail->fq_next = e;
    } else {
        f->head = e;
    }
    f->tail = e;
    if (f->pkts++ == 0) {
        a->busy++;
    }
    f->bytes += e->len;
    if (f->list == CBQ_FQ_LIST_NONE) {
        f->list = CBQ_FQ_LIST_NEW;
        f->deficit = CBQ_AQM_MTU;
        cbq_fq_push(&a->new_head, &a->new_tail, f);
    }
}

// Takes the head element off flow queue f (not empty).
static cbq_qelem *cbq_fq_unhead(cbq_aqm *a, cbq_fq_flow *f) {
    cbq_qelem *e = f->head;
    f->head = e->fq_next;
    if (f->head == NULL) {
        f->tail = NULL;
    }
    e->fq_next = NULL;
    f->bytes -= e->len;
    if (--f->pkts == 0) {
        a->busy--;
    }
    return e;
}

// The flow queue of element e, from its flow's 5-tuple (a fragment's
// datagram flow included) or, without a flow, the packet's (a fragment
// without one by its addresses and protocol alone).
static uint32_t cbq_fq_of(const cbq_aqm *a, const cbq_qelem *e, const pkt_info *pkt) {
    if (e->flow != NULL) {
        const cbq_flow *f = e->flow;
        return cbq_fq_index(f->laddr, f->raddr, f->lport, f->rport, f->proto, korvo_fq_salt, a->nflows);
    }
    if (pkt == NULL) {
        return 0;
    }
    const bool frag = pkt->offset != 0 || pkt->mflag != 0;
    return cbq_fq_index(pkt->laddr, pkt->raddr, frag ? 0 : pkt->lport, frag ? 0 : pkt->rport, pkt->proto,
                        korvo_fq_salt, a->nflows);
}

// ------------------------------------------------------------ packet path

void cbq_aqm_enqueue(cbq_class *cl, cbq_qelem *e, const pkt_info *pkt) {
    cbq_aqm *a = cl->aqm_;
    if (a->qdisc != CBQ_QDISC_FQ_CODEL) {
        return;  // codel serves q_ itself
    }
    e->fq_idx = static_cast<uint16_t>(cbq_fq_of(a, e, pkt));
    cbq_fq_append(a, &a->flows[e->fq_idx], e);
}

void cbq_aqm_resize(cbq_class *cl, const cbq_qelem *e, uint32_t len) {
    cbq_aqm *a = cl->aqm_;
    if (a->qdisc == CBQ_QDISC_FQ_CODEL) {
        cbq_fq_flow *f = &a->flows[e->fq_idx];
        f->bytes = f->bytes - e->len + len;
    }
}

// Takes element e (in q_) out of the class queue: its message, and what
// the scheduler counts it by.  Interface lock held.
static mblk_t *cbq_aqm_take(cbq_class *cl, cbq_qelem *e, cbq_flow **flow, uint8_t **iph, cbq_url **url,
                            uint32_t *len, cbq_flow_ref *ref, int64_t *qtime) {
    mutex_enter(&cl->q_.lock);
    mblk_t *mp = cbq_q_take(&cl->q_, e->node, flow, iph, url, len, ref, qtime);
    mutex_exit(&cl->q_.lock);
    return mp;
}

// Drops the element e just taken off its discipline's order: out of the
// class queue, freed and counted.  Interface lock held.
static void cbq_aqm_drop(cbq_class *cl, cbq_qelem *e) {
    uint32_t len = 0;
    mblk_t *mp = cbq_aqm_take(cl, e, NULL, NULL, NULL, &len, NULL, NULL);
    cbq_drop_action(cl, mp, NULL, len);
}

// The head of the queue CoDel works on: q_'s for codel, flow queue f's
// for fq_codel (taken off it here), or NULL when that queue is empty.
// *ok_to_drop: the sojourn has been at or above target for an interval
// with more than one MTU left queued behind the head.
static cbq_qelem *cbq_codel_head(cbq_class *cl, cbq_aqm *a, cbq_fq_flow *f, cbq_codel *cd, int64_t now,
                                 bool *ok_to_drop) {
    *ok_to_drop = false;
    cbq_qelem *e;
    if (f == NULL) {
        e = cl->q_.head != NULL ? static_cast<cbq_qelem *>(cl->q_.head->obj) : NULL;
    } else {
        e = f->head != NULL ? cbq_fq_unhead(a, f) : NULL;
    }
    if (e == NULL) {
        cd->first_above = 0;
        return NULL;
    }
    const int64_t sojourn = now - e->qnode.time;
    if (sojourn < a->target || cl->q_.bytes - e->len <= CBQ_AQM_MTU) {
        cd->first_above = 0;
    } else if (cd->first_above == 0) {
        cd->first_above = now + a->interval;
    } else if (now >= cd->first_above) {
        *ok_to_drop = true;
    }
    return e;
}

// Marks e when it may be marked; else drops it.  True when it was marked
// (and so is to be sent).
static bool cbq_codel_signal(cbq_class *cl, cbq_aqm *a, cbq_qelem *e) {
    if (a->ecn && e->ip4 && e->iph != NULL && cbq_set_ce(e->iph)) {
        a->ecn_marks++;
        CBQ_TRACE(0x08, "cbq_aqm_getq : marking CE in class %s, sojourn above target", cl->clname);
        return true;
    }
    a->codel_drops++;
    CBQ_TRACE(0x08, "cbq_aqm_getq : dropping at the head of class %s (qlen = %u)", cl->clname, cl->q_.count);
    cbq_aqm_drop(cl, e);
    return false;
}

// CoDel's dequeue (with its drops and marks) on the queue of f (NULL: the
// class queue): the element to send, still in q_, or NULL when the queue
// is empty or emptied.  Interface lock held.
static cbq_qelem *cbq_codel_dequeue(cbq_class *cl, cbq_aqm *a, cbq_fq_flow *f, int64_t now) {
    cbq_codel *cd = f != NULL ? &f->cd : &a->cd;
    bool ok;
    cbq_qelem *e = cbq_codel_head(cl, a, f, cd, now, &ok);
    if (e == NULL) {
        cd->dropping = 0;
        return NULL;
    }
    if (cd->dropping) {
        if (!ok) {
            cd->dropping = 0;
        }
        while (cd->dropping && now >= cd->drop_next) {
            cd->count++;
            if (cbq_codel_signal(cl, a, e)) {
                cd->drop_next = cbq_codel_next(a, cd->drop_next, cd->count);
                return e;
            }
            e = cbq_codel_head(cl, a, f, cd, now, &ok);
            if (e == NULL || !ok) {
                cd->dropping = 0;
            } else {
                cd->drop_next = cbq_codel_next(a, cd->drop_next, cd->count);
            }
        }
        return e;
    }
    if (ok) {
        const bool marked = cbq_codel_signal(cl, a, e);
        if (!marked) {
            e = cbq_codel_head(cl, a, f, cd, now, &ok);
        }
        cd->dropping = 1;
        // Resume from the last episode's rate when it ended lately.
        const uint32_t delta = cd->count - cd->lastcount;
        cd->count = 1;
        if (delta > 1 && now - cd->drop_next < 16 * a->interval) {
            cd->count = delta;
        }
        cd->drop_next = cbq_codel_next(a, now, cd->count);
        cd->lastcount = cd->count;
    }
    return e;
}

// fq_codel's choice: DRR over the new, then the old flow queues.
static cbq_qelem *cbq_fq_dequeue(cbq_class *cl, cbq_aqm *a, int64_t now) {
    for (;;) {
        const bool from_new = a->new_head != NULL;
        cbq_fq_flow *f = from_new ? a->new_head : a->old_head;
        if (f == NULL) {
            return NULL;
        }
        if (f->deficit <= 0) {
            f->deficit += CBQ_AQM_MTU;
            from_new ? (void)cbq_fq_pop(&a->new_head, &a->new_tail)
                     : (void)cbq_fq_pop(&a->old_head, &a->old_tail);
            f->list = CBQ_FQ_LIST_OLD;
            cbq_fq_push(&a->old_head, &a->old_tail, f);
            continue;
        }
        cbq_qelem *e = cbq_codel_dequeue(cl, a, f, now);
        if (e == NULL) {
            if (from_new) {
                (void)cbq_fq_pop(&a->new_head, &a->new_tail);
                if (a->old_head != NULL) {
                    f->list = CBQ_FQ_LIST_OLD;
                    cbq_fq_push(&a->old_head, &a->old_tail, f);
                } else {
                    f->list = CBQ_FQ_LIST_NONE;
                }
            } else {
                (void)cbq_fq_pop(&a->old_head, &a->old_tail);
                f->list = CBQ_FQ_LIST_NONE;
            }
            continue;
        }
        f->deficit -= static_cast<int32_t>(e->len);
        return e;
    }
}

mblk_t *cbq_aqm_getq(cbq_class *cl, int64_t now, cbq_flow **flow, uint8_t **iph, cbq_url **url, uint32_t *len,
                     cbq_flow_ref *ref, int64_t *qtime) {
    cbq_aqm *a = cl->aqm_;
    cbq_qelem *e =
        a->qdisc == CBQ_QDISC_FQ_CODEL ? cbq_fq_dequeue(cl, a, now) : cbq_codel_dequeue(cl, a, NULL, now);
    if (e == NULL) {
        return NULL;
    }
    return cbq_aqm_take(cl, e, flow, iph, url, len, ref, qtime);
}

void cbq_aqm_overflow(cbq_class *cl) {
    cbq_aqm *a = cl->aqm_;
    if (a->qdisc != CBQ_QDISC_FQ_CODEL) {
        return;  // codel drops the arriving packet, as the FIFO
    }
    // The fattest flow queue: a scan of them all, made once per batch.
    cbq_fq_flow *fat = NULL;
    for (uint32_t i = 0; i < a->nflows; i++) {
        if (a->flows[i].pkts != 0 && (fat == NULL || a->flows[i].bytes > fat->bytes)) {
            fat = &a->flows[i];
        }
    }
    if (fat == NULL) {
        return;
    }
    const uint32_t goal = fat->bytes / 2;
    uint32_t dropped = 0;
    for (uint32_t n = 0; n < CBQ_FQ_DROP_BATCH && fat->head != NULL && cl->q_.count > 1; n++) {
        cbq_qelem *e = cbq_fq_unhead(a, fat);
        dropped += e->len;
        a->overlimit_drops++;
        cbq_aqm_drop(cl, e);
        if (dropped >= goal && !cbq_cl_full(cl)) {
            break;
        }
    }
    CBQ_TRACE(0x08, "cbq_aqm_overflow : class %s full, %u bytes dropped from its fattest flow", cl->clname,
              dropped);
}

void cbq_aqm_reset(cbq_class *cl) {
    cbq_aqm *a = cl->aqm_;
    if (a == NULL) {
        return;
    }
    a->cd = cbq_codel{};
    if (a->flows != NULL) {
        std::memset(a->flows, 0, a->nflows * sizeof(cbq_fq_flow));
    }
    a->busy = 0;
    a->new_head = a->new_tail = a->old_head = a->old_tail = NULL;
}

static uint64_t cbq_aqm_mem(const cbq_aqm *a) {
    return a == NULL ? 0 : sizeof(cbq_aqm) + static_cast<uint64_t>(a->nflows) * sizeof(cbq_fq_flow);
}

static void cbq_aqm_destroy(cbq_aqm *a) {
    if (a == NULL) {
        return;
    }
    if (a->flows != NULL) {
        kmem_free(a->flows, a->nflows * sizeof(cbq_fq_flow));
    }
    kmem_free(a, sizeof(cbq_aqm));
}

void cbq_aqm_free(cbq_class *cl) {
    cbq_aqm_destroy(cl->aqm_);
    cl->aqm_ = NULL;
}

// ---------------------------------------------------------- configuration

// The salt of the flow hash, once per load.
static void cbq_fq_pick_salt() {
    if (korvo_fq_salt != 0) {
        return;
    }
    uint64_t x = static_cast<uint64_t>(gethrtime()) ^ reinterpret_cast<uintptr_t>(&korvo_fq_salt);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    korvo_fq_salt = static_cast<uint32_t>(x) | 1U;
}

// Checks a request's parameters: 0, or CBQ_E_INVAL.
static int cbq_qdisc_check(const cbq_cl_qdisc_req &r, uint32_t *target, uint32_t *interval) {
    if (r.qdisc > CBQ_QDISC_FQ_CODEL || r.ecn > 1) {
        return CBQ_E_INVAL;
    }
    if (r.limit_bytes != 0 && r.limit_pkts != 0) {
        return CBQ_E_INVAL;
    }
    if (r.limit_bytes > CBQ_QLIMIT_MAX_BYTES || r.limit_pkts > CBQ_QLIMIT_MAX_PKTS) {
        return CBQ_E_INVAL;
    }
    *target = r.target_us != 0 ? r.target_us : 5000;
    *interval = r.interval_us != 0 ? r.interval_us : 100000;
    if (*target < CBQ_CODEL_MIN_US || *target > CBQ_CODEL_MAX_US || *interval < CBQ_CODEL_MIN_US ||
        *interval > CBQ_CODEL_MAX_US || *target >= *interval) {
        return CBQ_E_INVAL;
    }
    return 0;
}

// CBQ_SET_CL_QDISC (0x5142).  The new discipline is built whole before it
// replaces the old one, and files the packets already queued in their
// order, so a failure (no memory) changes nothing.  Context: ioctl
// (outer perimeter, exclusive); no lock.
int cbq_set_cl_qdisc(uint8_t **pp, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    const cbq_cl_qdisc_req req = cbq_wire_get<cbq_cl_qdisc_req>(*pp);
    ifstate *ifs = cbq_ifstate_by_hdl(&cbq_modules, req.ifhandle);
    if (ifs == NULL) {
        CBQ_TRACE(1, "cbq_set_cl_qdisc : ifhandle %x not found", req.ifhandle);
        cbq_set_ifh(err, req.ifhandle);
        return CBQ_E_IFSTATE;
    }
    if (ifs->ifd.root_class == NULL) {
        CBQ_TRACE(1, "cbq_set_cl_qdisc : no root class for iface %s", cbq_ifs_name(ifs));
        cbq_set_ifh(err, req.ifhandle);
        return CBQ_E_NO_ROOT;
    }
    int lookup_err = 0;
    cbq_class *cl = class_by_hdl(ifs, req.clhandle, &lookup_err);
    if (cl == NULL) {
        CBQ_TRACE(1, "cbq_set_cl_qdisc : classp to handle %x not found", req.clhandle);
        cbq_set_ifh_clh(err, req.ifhandle, req.clhandle);
        return lookup_err;
    }
    uint32_t target = 0;
    uint32_t interval = 0;
    if (cbq_qdisc_check(req, &target, &interval) != 0) {
        CBQ_TRACE(1, "cbq_set_cl_qdisc : bad discipline %u, target %u us, interval %u us or limit %u/%u",
                  req.qdisc, req.target_us, req.interval_us, req.limit_bytes, req.limit_pkts);
        cbq_set_ifh_class(err, req.ifhandle, cl->clname);
        return CBQ_E_INVAL;
    }

    cbq_aqm *a = NULL;
    if (req.qdisc != CBQ_QDISC_FIFO) {
        a = static_cast<cbq_aqm *>(kmem_zalloc(sizeof(cbq_aqm), KM_NOSLEEP));
        if (a == NULL) {
            cbq_set_ifh_class(err, req.ifhandle, cl->clname);
            return CBQ_E_NOMEM;
        }
        a->qdisc = req.qdisc;
        a->ecn = req.ecn;
        a->target = static_cast<int64_t>(target) * 1000;
        a->interval = static_cast<int64_t>(interval) * 1000;
        if (req.qdisc == CBQ_QDISC_FQ_CODEL) {
            a->nflows = CBQ_FQ_NFLOWS;
            a->flows = static_cast<cbq_fq_flow *>(kmem_zalloc(a->nflows * sizeof(cbq_fq_flow), KM_NOSLEEP));
            if (a->flows == NULL) {
                kmem_free(a, sizeof(cbq_aqm));
                cbq_set_ifh_class(err, req.ifhandle, cl->clname);
                return CBQ_E_NOMEM;
            }
            cbq_fq_pick_salt();
        }
    }
    // The counters go on across a change of parameters of one discipline.
    if (a != NULL && cl->aqm_ != NULL) {
        a->codel_drops = cl->aqm_->codel_drops;
        a->ecn_marks = cl->aqm_->ecn_marks;
        a->overlimit_drops = cl->aqm_->overlimit_drops;
    }
    cbq_aqm_destroy(cl->aqm_);
    cl->aqm_ = a;
    if (a != NULL && a->flows != NULL) {
        for (cbq_node *n = cl->q_.head; n != NULL; n = n->next) {
            cbq_qelem *e = static_cast<cbq_qelem *>(n->obj);
            e->fq_idx = static_cast<uint16_t>(cbq_fq_of(a, e, NULL));
            cbq_fq_append(a, &a->flows[e->fq_idx], e);
        }
    }
    cl->qlimit_bytes_ = req.limit_bytes;
    cl->qlimit_pkts_ = req.limit_pkts;
    CBQ_TRACE(2,
              "cbq_set_cl_qdisc : class %s : discipline %u, target %u us, interval %u us, ecn %u, limit %u "
              "bytes %u packets",
              cl->clname, req.qdisc, target, interval, req.ecn, req.limit_bytes, req.limit_pkts);
    *pp += sizeof(cbq_cl_qdisc_req);
    return 0;
}

// CBQ_GET_CL_QDISC (0x5143).  Context: ioctl (outer); no lock.
int cbq_get_cl_qdisc(uint8_t **pp, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    *pp += sizeof(cbq_cl_qdisc_req);
    const cbq_cl_qdisc_req req = cbq_wire_get<cbq_cl_qdisc_req>(rec);
    int rc = 0;
    ifstate *ifs = NULL;
    const cbq_class *cl = cbq_query_target("cbq_get_cl_qdisc", req.ifhandle, req.clhandle, err, &rc, &ifs);
    if (cl == NULL) {
        return rc;
    }
    const cbq_aqm *a = cl->aqm_;
    cbq_cl_qdisc_req out{};
    out.ifhandle = req.ifhandle;
    out.clhandle = req.clhandle;
    out.qdisc = static_cast<uint8_t>(a != NULL ? a->qdisc : CBQ_QDISC_FIFO);
    out.ecn = static_cast<uint8_t>(a != NULL ? a->ecn : 0);
    out.target_us = a != NULL ? static_cast<uint32_t>(a->target / 1000) : 0;
    out.interval_us = a != NULL ? static_cast<uint32_t>(a->interval / 1000) : 0;
    out.limit_pkts = cl->qlimit_pkts_;
    out.limit_bytes = cl->qlimit_pkts_ != 0 ? 0 : (cl->qlimit_bytes_ != 0 ? cl->qlimit_bytes_ : CBQ_QLIMIT);
    out.flows = a != NULL ? a->nflows : 0;
    out.quantum = a != NULL && a->nflows != 0 ? CBQ_AQM_MTU : 0;
    cbq_wire_put<cbq_cl_qdisc_req>(rec, out);
    return 0;
}

// CBQ_GET_CL_QSTATS (0x5144).  Read without the queue's lock, as the
// counters are: figures for display.  Context: ioctl (outer); no lock.
int cbq_get_cl_qstats(uint8_t **pp, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    *pp += sizeof(cbq_cl_qstats_req);
    const cbq_cl_qstats_req req = cbq_wire_get<cbq_cl_qstats_req>(rec);
    int rc = 0;
    ifstate *ifs = NULL;
    const cbq_class *cl = cbq_query_target("cbq_get_cl_qstats", req.ifhandle, req.clhandle, err, &rc, &ifs);
    if (cl == NULL) {
        return rc;
    }
    const cbq_aqm *a = cl->aqm_;
    cbq_cl_qstats_req out{};
    out.ifhandle = req.ifhandle;
    out.clhandle = req.clhandle;
    out.sojourn_p50_ns = cbq_soj_percentile(cl, 500);
    out.sojourn_p99_ns = cbq_soj_percentile(cl, 990);
    uint64_t samples = 0;
    for (uint32_t b : cl->soj_hist_) {
        samples += b;
    }
    out.sojourn_samples = samples;
    out.codel_drops = a != NULL ? a->codel_drops : 0;
    out.ecn_marks = a != NULL ? a->ecn_marks : 0;
    out.overlimit_drops = a != NULL ? a->overlimit_drops : 0;
    out.qlen = cl->q_.count;
    out.qbytes = cl->q_.bytes;
    out.elem_bytes = cbq_elem_bytes();
    out.active_flows = a != NULL ? a->busy : 0;
    out.qdisc_mem_bytes = cbq_aqm_mem(a);
    cbq_wire_put<cbq_cl_qstats_req>(rec, out);
    return 0;
}
