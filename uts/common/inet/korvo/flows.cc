// korvo flows.
//
// Theory.  This file holds the flow table the module keeps of the traffic
// it sees: flows, their per-class records and items, the events that
// report them, the flow timers that age them and the TCP handshake state
// that the watchers of application traffic wait for.  What is learnt from
// the payload (URLs, dynamic FTP and TFTP filters) lives in appclass.cc.
//

#include <sys/debug.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "korvo.h"

// ============================================================ flow table
//
// Every attached interface keeps the flows it has seen in 64 buckets
// (cbq_module.flows), one flow per 5-tuple as pkt_info names it (local and
// remote, so both directions of a conversation meet in one flow).  Below a
// flow, per direction, one cl_flow per class that carried it, and below
// that one item per TOS byte and URL record with the counters.  Each
// cl_flow has a reference node in its class's cl_flows list; the class's
// flow handles are the handles of those nodes.
//
//   module.flows[b] -> flow -> in_cl_flows  -> cl_flow -> items -> item
//                           -> out_cl_flows -> cl_flow -> items -> item
//                           -> urls (URL records, oldest first)
//   class.cl_flows -> node(obj = flow)  (one per cl_flow of the class)
//
// The lists give the records' order and handles; the packet path does not
// walk them.  A flow's first cl_flow of each direction and a cl_flow's
// first item live inside the record above them (slots, korvo.h), and the
// rest are found through the module's record index (below), so that
// recording or counting a packet touches the flow's own lines and, only
// beyond the slots, one chain.
//
// Records are created when a packet is classified (cbq_update_flows_tbl),
// counted when it leaves (cbq_update_flow_stats), aged by the flow timer
// of each direction and flushed when an interface stops or goes away.
// Node times are rewritten with the time of last use; ageing reads them.
//
// References that outlive nothing: queued packets (class queues, holding
// queues) and fragment datagrams name their flow and URL record.  Before
// an item goes, the packets of its class queue that carry its flow and URL
// lose those references (rm_item_from_q); before a flow or URL record is
// freed, every queue and fragment table of the interface forgets it
// (cbq_forget_flow), so that a later release never counts into freed
// records.  Passes walk the queues only for records that a walk at the
// start of the slice found named (see "references of a flow pass").
//
// Locking.  Everything here is guarded by the interface lock.  The packet
// path holds it when it records or counts a packet; the periodic pass takes
// it for each of its slices (a paired peer's put procedures can reach this
// interface's records from outside its perimeter); the flushes and the
// class commands run exclusive at the outer perimeter, where no packet is
// in flight, and take no lock.  Queue walks take the queue's own lock after
// the interface lock.  Events are handed to the event channel during a
// pass; the channel copies them and never blocks.

// Flow-timer pass modes.
#define CBQ_PASS_ONE 1       // flush of one direction: no pairing, no flow freed
#define CBQ_PASS_BOTH 2      // flush of both directions: every flow freed
#define CBQ_PASS_PERIODIC 3  // periodic pass: queued packets keep their items

static ifstate *cbq_other_ifs(ifstate *ifs) {
    return ifs->dir == CBQ_DIR_IN ? &ifs->module->out : &ifs->module->in;
}

// The flow's cl_flow list of a direction: inbound for 1, outbound otherwise.
cbq_list_base *cbq_dir_cl_flows(cbq_flow *f, uint32_t dir) {
    return dir == CBQ_DIR_IN ? &f->in_cl_flows : &f->out_cl_flows;
}

// A zeroed record of size bytes carrying its kind from the start (its
// list then gives its handle without a walk), or NULL.
void *cbq_new_record(size_t size, int32_t kind) {
    void *obj = kmem_zalloc(size, KM_NOSLEEP);
    if (obj != NULL) {
        std::memcpy(obj, &kind, sizeof kind);
    }
    return obj;
}

static uint32_t cbq_flow_bucket_of(const cbq_flow *f) {
    return cbq_tuple_bucket(f->laddr, f->raddr, f->proto, f->lport, f->rport);
}

// Marks a use at now on an item, its cl_flow, its flow and its URL record.
static void cbq_touch(cbq_item *it, cbq_cl_flow *l, cbq_flow *f, int64_t now) {
    it->node->time = now;
    l->node->time = now;
    f->node->time = now;
    if (it->url != NULL) {
        it->url->node->time = now;
    }
}

// ------------------------------------------------------ 5-tuple index
//
// The 64 buckets fix the order in which passes and reports meet flows; a
// busy interface holds tens of thousands of flows, so looking a packet's
// flow up by walking its bucket would cost hundreds of dependent loads per
// packet.  Beside the buckets the module keeps an index: chains of flows by
// a hash of the whole 5-tuple, about one flow per chain (the chain array
// doubles when the flows outnumber its chains).  Without memory for a
// larger array the chains only grow longer; without any array the lookup
// walks the bucket.  Guarded like the table (interface lock).

static bool cbq_flow_is(const cbq_flow *f, const pkt_info *pkt) {
    return f->laddr == pkt->laddr && f->raddr == pkt->raddr && f->proto == pkt->proto &&
           f->lport == pkt->lport && f->rport == pkt->rport;
}

// Addresses and ports are held as they stand in packets, so on this host
// the bytes that differ between flows (the low bytes of an address, the
// low byte of a port) sit in the high bits of the words.  A multiply only
// carries bits upwards, so the words are mixed to the last bit before the
// low bits choose the chain.
static uint32_t cbq_mix(uint64_t a, uint64_t b) {
    uint64_t h = a * 0x9e3779b97f4a7c15ULL;
    h ^= b;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

static uint32_t cbq_tuple_hash(uint32_t laddr, uint32_t raddr, uint8_t proto, uint16_t lport,
                               uint16_t rport) {
    return cbq_mix(static_cast<uint64_t>(laddr) << 32 | raddr,
                   static_cast<uint64_t>(proto) << 32 | static_cast<uint32_t>(lport) << 16 | rport);
}

static uint32_t cbq_flow_hash(const cbq_flow *f) {
    return cbq_tuple_hash(f->laddr, f->raddr, f->proto, f->lport, f->rport);
}

// Chained hash indexes of records (T has idx_next; Hash is its key's
// hash): *count records, *size chains (a power of 2) in *idx.  The chain
// array doubles when the records outnumber its chains; without memory for
// a larger one the chains only grow longer, and without any array (NULL)
// the record is counted but not entered -- the owner of the index then
// finds its records another way.  An index without an array gets one only
// while it is empty: an array made later would lack the records counted
// before it, and their lookups would miss.  The last record takes the
// array with it.
template <typename T, uint32_t (*Hash)(const T *)>
static void cbq_chain_insert(T ***idx, uint32_t *size, uint32_t *count, T *r) {
    if (*count >= *size && (*idx != NULL || *count == 0)) {
        const uint32_t nsize = *size != 0 ? *size * 2 : CBQ_FLOW_BUCKETS;
        T **nidx = static_cast<T **>(kmem_zalloc(nsize * sizeof(T *), KM_NOSLEEP));
        if (nidx != NULL) {
            for (uint32_t i = 0; i < *size; i++) {
                T *next;
                for (T *g = (*idx)[i]; g != NULL; g = next) {
                    next = g->idx_next;
                    T **chain = &nidx[Hash(g) & (nsize - 1)];
                    g->idx_next = *chain;
                    *chain = g;
                }
            }
            if (*idx != NULL) {
                kmem_free(*idx, *size * sizeof(T *));
            }
            *idx = nidx;
            *size = nsize;
        }
    }
    (*count)++;
    if (*idx != NULL) {
        T **chain = &(*idx)[Hash(r) & (*size - 1)];
        r->idx_next = *chain;
        *chain = r;
    }
}

template <typename T, uint32_t (*Hash)(const T *)>
static void cbq_chain_remove(T ***idx, uint32_t *size, uint32_t *count, T *r) {
    ASSERT(*count > 0);
    (*count)--;
    if (*idx == NULL) {
        return;
    }
    for (T **pp = &(*idx)[Hash(r) & (*size - 1)]; *pp != NULL; pp = &(*pp)->idx_next) {
        if (*pp == r) {
            *pp = r->idx_next;
            break;
        }
    }
    if (*count == 0) {
        kmem_free(*idx, *size * sizeof(T *));
        *idx = NULL;
        *size = 0;
    }
}

// Enters new flow f into the 5-tuple index.
static void cbq_idx_insert(cbq_module *m, cbq_flow *f) {
    cbq_chain_insert<cbq_flow, cbq_flow_hash>(&m->flow_idx, &m->flow_idx_size, &m->nflows, f);
}

// Takes flow f out of the index.
static void cbq_idx_remove(cbq_module *m, cbq_flow *f) {
    cbq_chain_remove<cbq_flow, cbq_flow_hash>(&m->flow_idx, &m->flow_idx_size, &m->nflows, f);
}

KR_HOT cbq_flow *does_flow_exist(cbq_module *m, uint32_t idx, const pkt_info *pkt) {
    if (m->flow_idx != NULL) {
        const uint32_t h = cbq_tuple_hash(pkt->laddr, pkt->raddr, pkt->proto, pkt->lport, pkt->rport);
        for (cbq_flow *f = m->flow_idx[h & (m->flow_idx_size - 1)]; f != NULL; f = f->idx_next) {
            if (cbq_flow_is(f, pkt)) {
                return f;
            }
        }
        return NULL;
    }
    for (cbq_node *n = m->flows[idx].head; n != NULL; n = n->next) {
        cbq_flow *f = static_cast<cbq_flow *>(n->obj);
        if (cbq_flow_is(f, pkt)) {
            return f;
        }
    }
    return NULL;
}

// ------------------------------------------------------ the cap on flows
//
// A host on the wire makes a flow with every new 5-tuple, so one sender
// of distinct ports could fill the kernel with flows (about 780 bytes
// each with a cl_flow and an item) that go only when idle for the flow
// timeout.  An interface therefore holds at most korvo_max_flows; at the
// cap a new conversation gets no flow: its packets are classified, queued
// and sent as before, and only what hangs off a flow (statistics, URL
// records, FTP and TFTP following) is not kept for them.  Refusals are
// counted (flows_refused, cbq_flows_refused_total) and traced once per
// episode: at the first refusal, and when a complete periodic pass or a
// flush leaves room again -- so a flood that keeps the table full costs
// at most two trace lines per pass of either direction, never one per
// packet.  A packet
// whose flow exists never reaches the test; a new one pays one compare
// below the cap.
//
// No share per address: in LAN mode the box forwards what LAN hosts send
// with any source address, and a flood of the wire chooses both addresses
// freely, so a share per address would bound nothing that the cap does not
// while costing a second table on the packet path.

uint32_t korvo_max_flows = 65536;
uint64_t cbq_flows_refused_total;

// Counts a packet refused a new flow at the cap; the first of an episode
// is traced.  Interface lock held, or exclusive.
__attribute__((noinline, cold)) static void cbq_flow_refuse(cbq_module *m) {
    m->flows_refused++;
    // Modules count under their own locks: the total is shared.
    std::atomic_ref<uint64_t>(cbq_flows_refused_total).fetch_add(1, std::memory_order_relaxed);
    if (m->flows_full == 0) {
        m->flows_full = 1;
        CBQ_TRACE(1, "add_global_flow : iface %s has %u flows, its limit: refusing new ones",
                  m->ifname_len != 0 ? m->ifname : "<not set>", m->nflows);
    }
}

// Ends a refusal episode once the table has room again (who: the pass or
// flush that found it).  Interface lock held, or exclusive.
static void cbq_flows_room(cbq_module *m, const char *who) {
    if (m->flows_full != 0 && !cbq_flows_at_cap(m)) {
        m->flows_full = 0;
        CBQ_TRACE(1, "%s : iface %s takes new flows again (%u flows), %llu refused so far", who,
                  m->ifname_len != 0 ? m->ifname : "<not set>", m->nflows,
                  static_cast<unsigned long long>(m->flows_refused));
    }
}

// The packet's flow: the one pkt names, else the table's flow of its
// 5-tuple, else a new one at the tail of its bucket (NULL at the flow cap,
// see cbq_flows_at_cap, or without memory).  Does not store it into pkt.
// Interface lock held (or exclusive).
KR_HOT cbq_flow *add_global_flow(ifstate *ifs, pkt_info *pkt) {
    cbq_module *m = ifs->module;
    cbq_flow *f = pkt->flow;
    const uint32_t idx = cbq_flow_bucket(pkt);
    if (f == NULL) {
        f = does_flow_exist(m, idx, pkt);
    }
    if (f != NULL) {
        CBQ_TRACE(0x40, "add_global_flow : found existing flow 0x%p for iface %s", static_cast<void *>(f),
                  cbq_ifs_name(ifs));
        return f;
    }
    if (__builtin_expect(cbq_flows_at_cap(m), 0)) {
        // A packet asks at the watchers and again when classified: it is
        // counted once.
        if (pkt->flow_refused == 0) {
            pkt->flow_refused = 1;
            cbq_flow_refuse(m);
        }
        return NULL;
    }
    f = static_cast<cbq_flow *>(cbq_new_record(sizeof(cbq_flow), CBQ_OBJ_FLOW));
    if (f == NULL) {
        CBQ_TRACE(1, "add_global_flow : cannot alloc memory");
        return NULL;
    }
    cbq_link_obj(&m->flows[idx], m->flows[idx].tail, f, &f->own);
    f->node = &f->own;
    f->module = m;
    f->laddr = pkt->laddr;
    f->raddr = pkt->raddr;
    f->proto = pkt->proto;
    f->lport = pkt->lport;
    f->rport = pkt->rport;
    f->tcp_state = -3;
    cbq_init_list(&f->in_cl_flows);
    cbq_init_list(&f->out_cl_flows);
    cbq_init_list(&f->urls);
    cbq_idx_insert(m, f);
    CBQ_TRACE(
        0x40,
        "add_global_flow : created a new flow 0x%p for iface %s. laddr=%x, raddr=%x, proto=%d, lport=%d, "
        "rport=%d",
        static_cast<void *>(f), cbq_ifs_name(ifs), f->laddr, f->raddr, f->proto, f->lport, f->rport);
    return f;
}

// ------------------------------------------------------ record index
//
// A packet's cl_flow and item are found from its flow record: the
// direction's cl_flow slot and that cl_flow's item slot sit in the flow's
// own allocation (korvo.h), so a conversation of one class per direction
// and one TOS byte costs no load outside the flow.  The records that did
// not find their slot free -- a second class of a direction, a second TOS
// byte or URL record of a class -- are entered in the module's record index, chains by
// a hash of the record's key (flow, class and direction; cl_flow, TOS byte
// and URL record), about one record per chain.  A search so costs the slot
// and, only while the module has such records at all, one chain: never a
// walk of a list whose length a sender chooses.  Without memory for the
// chain array the search walks the owner's list (the records are still
// counted).  Guarded like the table (interface lock).

// Directions as cl_flows keep them: inbound for 1, outbound otherwise.
static uint8_t cbq_clf_dir(uint32_t dir) {
    return static_cast<uint8_t>(dir == CBQ_DIR_IN ? CBQ_DIR_IN : CBQ_DIR_OUT);
}

// Flow f's cl_flow slot of direction dir.
static cbq_cl_flow *cbq_clf_slot(cbq_flow *f, uint32_t dir) {
    return &f->slots[dir == CBQ_DIR_IN ? 1 : 0];
}

static uint32_t cbq_clf_key(const cbq_flow *f, const cbq_class *cl, uint32_t dir) {
    return cbq_mix(reinterpret_cast<uintptr_t>(f), reinterpret_cast<uintptr_t>(cl) ^ dir);
}

static uint32_t cbq_clf_hash(const cbq_cl_flow *l) {
    return cbq_clf_key(l->flow, l->cl, l->dir);
}

static uint32_t cbq_item_key(const cbq_cl_flow *l, uint32_t tos, const cbq_url *url) {
    return cbq_mix(reinterpret_cast<uintptr_t>(l), reinterpret_cast<uintptr_t>(url) ^ tos);
}

static uint32_t cbq_item_hash(const cbq_item *it) {
    return cbq_item_key(it->owner, it->tos, it->url);
}

// True when the record was entered in the index: made by the packet path
// outside its slot (records built elsewhere carry no owner).
static bool cbq_clf_indexed(const cbq_cl_flow *l) {
    return l->slot == 0 && l->flow != NULL;
}

static bool cbq_item_indexed(const cbq_item *it) {
    return it->slot == 0 && it->owner != NULL;
}

KR_HOT cbq_cl_flow *cbq_find_cl_flow(cbq_flow *f, cbq_class *cl, uint32_t dir) {
    const uint8_t d = cbq_clf_dir(dir);
    cbq_cl_flow *s = cbq_clf_slot(f, dir);
    if (s->kind != 0 && s->cl == cl) {
        return s;
    }
    cbq_module *m = f->module;
    if (m != NULL && m->nclf_idx == 0) {
        return NULL;
    }
    if (m != NULL && m->clf_idx != NULL) {
        for (cbq_cl_flow *l = m->clf_idx[cbq_clf_key(f, cl, d) & (m->clf_idx_size - 1)]; l != NULL;
             l = l->idx_next) {
            if (l->flow == f && l->cl == cl && l->dir == d) {
                return l;
            }
        }
        return NULL;
    }
    for (cbq_node *n = cbq_dir_cl_flows(f, dir)->head; n != NULL; n = n->next) {
        cbq_cl_flow *l = static_cast<cbq_cl_flow *>(n->obj);
        if (l->cl == cl) {
            return l;
        }
    }
    return NULL;
}

KR_HOT cbq_item *is_item_in_cl_flow(cbq_cl_flow *l, uint8_t tos, const cbq_url *url) {
    cbq_item *s = &l->first;
    if (s->kind != 0 && s->tos == tos && s->url == url) {
        return s;
    }
    cbq_module *m = l->flow != NULL ? l->flow->module : NULL;
    if (m != NULL && m->nitem_idx == 0) {
        return NULL;
    }
    if (m != NULL && m->item_idx != NULL) {
        for (cbq_item *it = m->item_idx[cbq_item_key(l, tos, url) & (m->item_idx_size - 1)]; it != NULL;
             it = it->idx_next) {
            if (it->owner == l && it->tos == tos && it->url == url) {
                return it;
            }
        }
        return NULL;
    }
    for (cbq_node *n = l->items.head; n != NULL; n = n->next) {
        cbq_item *it = static_cast<cbq_item *>(n->obj);
        if (it->tos == tos && it->url == url) {
            return it;
        }
    }
    return NULL;
}

// A record for a new cl_flow of flow f in direction dir: the direction's
// slot when free, else a new allocation (NULL without memory).  Its kind
// is set; the rest is zero.
static cbq_cl_flow *cbq_claim_cl_flow(cbq_flow *f, uint32_t dir) {
    cbq_cl_flow *s = cbq_clf_slot(f, dir);
    if (s->kind == 0) {
        s->kind = CBQ_OBJ_CL_FLOW;
        s->slot = 1;
        return s;
    }
    return static_cast<cbq_cl_flow *>(cbq_new_record(sizeof(cbq_cl_flow), CBQ_OBJ_CL_FLOW));
}

// The same for a new item of cl_flow l.
static cbq_item *cbq_claim_item(cbq_cl_flow *l) {
    cbq_item *s = &l->first;
    if (s->kind == 0) {
        s->kind = CBQ_OBJ_ITEM;
        s->slot = 1;
        return s;
    }
    return static_cast<cbq_item *>(cbq_new_record(sizeof(cbq_item), CBQ_OBJ_ITEM));
}

// Called by the free of a cl_flow or item record (objects.cc), after its
// node left its list: the record leaves the index, and a slot is zeroed
// (free again).  True when the record was a slot and is not to be freed.
bool cbq_flow_rec_release(void *obj) {
    if (cbq_obj_kind(obj) == CBQ_OBJ_CL_FLOW) {
        cbq_cl_flow *l = static_cast<cbq_cl_flow *>(obj);
        ASSERT(l->first.kind == 0);
        if (cbq_clf_indexed(l)) {
            cbq_module *m = l->flow->module;
            cbq_chain_remove<cbq_cl_flow, cbq_clf_hash>(&m->clf_idx, &m->clf_idx_size, &m->nclf_idx, l);
        }
        if (l->slot != 0) {
            std::memset(l, 0, sizeof *l);
            return true;
        }
        return false;
    }
    cbq_item *it = static_cast<cbq_item *>(obj);
    ASSERT(cbq_obj_kind(obj) == CBQ_OBJ_ITEM);
    if (cbq_item_indexed(it)) {
        cbq_module *m = it->owner->flow->module;
        cbq_chain_remove<cbq_item, cbq_item_hash>(&m->item_idx, &m->item_idx_size, &m->nitem_idx, it);
    }
    if (it->slot != 0) {
        std::memset(it, 0, sizeof *it);
        return true;
    }
    return false;
}

// ------------------------------------------------------ queue references

int is_item_in_q(cbq_list *q, const cbq_flow *f, const cbq_url *url) {
    int found = 0;
    mutex_enter(&q->lock);
    for (cbq_node *n = q->head; n != NULL && !found; n = n->next) {
        const cbq_qelem *e = static_cast<cbq_qelem *>(n->obj);
        found = e->flow == f && e->url == url;
    }
    mutex_exit(&q->lock);
    return found;
}

void rm_item_from_q(cbq_list *q, const cbq_flow *f, const cbq_url *url) {
    mutex_enter(&q->lock);
    for (cbq_node *n = q->head; n != NULL; n = n->next) {
        cbq_qelem *e = static_cast<cbq_qelem *>(n->obj);
        if (e->flow == f && e->url == url) {
            CBQ_TRACE(0x40, "rm_item_from_q : found pkt in queue");
            e->flow = NULL;
            e->url = NULL;
        }
    }
    mutex_exit(&q->lock);
}

// Clears, in every packet queue of one direction, the references to flow f
// (with any URL) or, when f is NULL, to URL record u.
static void cbq_forget_in_queues(ifstate *ifs, const cbq_flow *f, const cbq_url *u) {
    auto clear = [f, u](cbq_list *q) {
        mutex_enter(&q->lock);
        for (cbq_node *n = q->head; n != NULL; n = n->next) {
            cbq_qelem *e = static_cast<cbq_qelem *>(n->obj);
            if ((f != NULL && e->flow == f) || (f == NULL && e->url == u)) {
                e->flow = f != NULL ? NULL : e->flow;
                e->url = NULL;
            }
        }
        mutex_exit(&q->lock);
    };
    clear(&ifs->holdq);
    for (cbq_node *n = ifs->classes.head; n != NULL; n = n->next) {
        clear(&static_cast<cbq_class *>(n->obj)->q_);
    }
}

void del_flow_from_frag_tbl(ifstate *ifs, const cbq_flow *f) {
    for (cbq_dtgm *chain : ifs->frag_tbl) {
        for (cbq_dtgm *d = chain; d != NULL; d = d->next) {
            if (d->flow == f) {
                CBQ_TRACE(0x40,
                          "del_flow_from_frag_tbl : removing ref of flow 0x%p in dtgm (0x%p) ident = 0x%x of "
                          "iface %s,%s",
                          static_cast<const void *>(f), static_cast<void *>(d), d->ident, cbq_ifs_name(ifs),
                          cbq_ifs_dir(ifs));
                d->flow = NULL;
            }
        }
    }
}

// ---------------------------------------------- references of a flow pass
//
// A pass (and a flush) frees records that queued packets and fragment
// datagrams may name, and before each free those references must go.
// Walking every queue of the interface for each record freed would make a
// pass over n records cost n times the packets queued; instead each slice
// of a pass first marks, in one walk of the queues and fragment tables of
// both directions, the flows and URL records that something names (the
// module's ref_mark, a new value per walk).  A record without the mark is
// named by nothing and is freed without a walk; the marks only err towards
// walking, since a pass adds no reference while it holds the lock.

static void cbq_mark_refs(cbq_module *m) {
    const uint32_t mk = ++m->ref_mark;
    uint64_t work = 0;
    auto mark = [mk, &work](cbq_list *q) {
        mutex_enter(&q->lock);
        for (cbq_node *n = q->head; n != NULL; n = n->next) {
            const cbq_qelem *e = static_cast<cbq_qelem *>(n->obj);
            if (e->flow != NULL) {
                e->flow->ref_mark = mk;
                if (e->url == NULL) {
                    e->flow->nourl_mark = mk;
                }
            }
            if (e->url != NULL) {
                e->url->ref_mark = mk;
            }
        }
        work += q->count;
        mutex_exit(&q->lock);
    };
    for (ifstate *ifs : {&m->out, &m->in}) {
        mark(&ifs->holdq);
        for (cbq_node *n = ifs->classes.head; n != NULL; n = n->next) {
            mark(&static_cast<cbq_class *>(n->obj)->q_);
        }
        for (cbq_dtgm *chain : ifs->frag_tbl) {
            for (cbq_dtgm *d = chain; d != NULL; d = d->next) {
                if (d->flow != NULL) {
                    d->flow->ref_mark = mk;
                }
                work++;
            }
        }
    }
    m->ft_work += work;
}

// Whether a queued packet may name flow f with URL record u (u NULL: a
// packet of f without URL), by the marks of the latest walk.
static bool cbq_may_be_queued(const cbq_module *m, const cbq_flow *f, const cbq_url *u) {
    return u != NULL ? u->ref_mark == m->ref_mark : f->nourl_mark == m->ref_mark;
}

// is_item_in_q and rm_item_from_q of a pass: no walk for what no packet
// names.
static bool cbq_pass_item_in_q(cbq_module *m, cbq_list *q, const cbq_flow *f, const cbq_url *u) {
    if (!cbq_may_be_queued(m, f, u)) {
        return false;
    }
    m->ft_work += q->count;
    return is_item_in_q(q, f, u) != 0;
}

static void cbq_pass_rm_item_from_q(cbq_module *m, cbq_list *q, const cbq_flow *f, const cbq_url *u) {
    if (cbq_may_be_queued(m, f, u)) {
        m->ft_work += q->count;
        rm_item_from_q(q, f, u);
    }
}

// Queued packets of both directions of the interface.
static uint64_t cbq_queued(const cbq_module *m) {
    uint64_t n = 0;
    for (const ifstate *ifs : {&m->out, &m->in}) {
        n += ifs->holdq.count;
        for (const cbq_node *c = ifs->classes.head; c != NULL; c = c->next) {
            n += static_cast<const cbq_class *>(c->obj)->q_.count;
        }
    }
    return n;
}

// Frees URL record u of flow f, after every queue of the interface forgot
// it.  Inside a pass or a flush (marks taken).
static void cbq_free_url(ifstate *ifs, cbq_flow *f, cbq_url *u) {
    if (f->current_url == u) {
        f->current_url = NULL;
    }
    if (u->resp_seen == 0 && f->url_pending != 0) {
        f->url_pending--;
    }
    cbq_module *m = ifs->module;
    if (u->ref_mark == m->ref_mark) {
        m->ft_work += cbq_queued(m);
        cbq_forget_in_queues(ifs, NULL, u);
        cbq_forget_in_queues(cbq_other_ifs(ifs), NULL, u);
    }
    cbq_del_obj(&f->urls, u->node, 1);
}

// Removes cl_flow l of direction dir from flow f: its reference node in its
// class's list, then the record.  Its items are gone already.
static void cbq_free_cl_flow(cbq_flow *f, cbq_cl_flow *l, uint32_t dir) {
    ASSERT(l->items.count == 0);
    cbq_del_obj(&l->cl->cl_flows, l->class_node, 0);
    cbq_del_obj(cbq_dir_cl_flows(f, dir), l->node, 1);
}

// Moves the cursor of a pass of ifs off flow f, which is about to go.
static void cbq_ft_skip(ifstate *ifs, const cbq_flow *f) {
    if (ifs->ft_phase != 0 && ifs->ft_next == f) {
        if (f->node->next != NULL) {
            ifs->ft_next = static_cast<cbq_flow *>(f->node->next->obj);
        } else {
            ifs->ft_bucket++;
            ifs->ft_next = NULL;
        }
    }
}

// Frees flow f of ifs's module with whatever it still owns: the fragment
// tables and packet queues of both directions forget it first (when the
// marks say that they may name it).  A cl_flow left without items (its
// item could not be allocated) goes with it.  Inside a pass or a flush.
static void cbq_forget_flow(ifstate *ifs, cbq_flow *f) {
    ifstate *other = cbq_other_ifs(ifs);
    cbq_module *m = ifs->module;
    if (f->ref_mark == m->ref_mark) {
        m->ft_work += cbq_queued(m);
        del_flow_from_frag_tbl(ifs, f);
        del_flow_from_frag_tbl(other, f);
        cbq_forget_in_queues(ifs, f, NULL);
        cbq_forget_in_queues(other, f, NULL);
    }
    const uint32_t dirs[] = {CBQ_DIR_IN, CBQ_DIR_OUT};
    for (uint32_t dir : dirs) {
        cbq_list_base *list = cbq_dir_cl_flows(f, dir);
        while (list->head != NULL) {
            cbq_cl_flow *l = static_cast<cbq_cl_flow *>(list->head->obj);
            cbq_del_list(&l->items);
            cbq_free_cl_flow(f, l, dir);
        }
    }
    cbq_del_list(&f->urls);
    f->current_url = NULL;
    if (f->carry != NULL) {
        kmem_free(f->carry, sizeof(cbq_url_carry));
        f->carry = NULL;
    }
    cbq_ft_skip(&m->out, f);
    cbq_ft_skip(&m->in, f);
    cbq_idx_remove(m, f);
    cbq_del_obj(&m->flows[cbq_flow_bucket_of(f)], f->node, 1);
}

// ============================================================ flow events
//
// Flow events are one 2760-byte block (cbq_event_flows).  A producer of
// flow-statistics events keeps one such message for its whole pass and a
// chain of URL text blocks for the entries that have a URL; at 20 entries
// the message is sent with its chain and the entries are cleared for the
// next batch.  A batch without a message (none could be had) still lets a
// flush or a class deletion do its work; it reports nothing.

struct cbq_fl_batch {
    mblk_t *mp;    // the event message, or NULL: nothing is reported
    mblk_t *urls;  // URL text blocks of the entries so far, in entry order
};

static uint32_t cbq_ev_count(const mblk_t *mp) {
    return cbq_wire_get<uint32_t>(mp->b_rptr + offsetof(cbq_event_flows, count));
}

static void cbq_ev_set_count(mblk_t *mp, uint32_t count) {
    cbq_wire_put<uint32_t>(mp->b_rptr + offsetof(cbq_event_flows, count), count);
}

static uint8_t *cbq_ev_entry(mblk_t *mp, uint32_t i) {
    return mp->b_rptr + offsetof(cbq_event_flows, entry) + static_cast<size_t>(i) * sizeof(cbq_flow_entry);
}

// Stores at most 20 characters of a class name and its length in a name
// field, zero bytes after them.
void cbq_put_clname(cbq_name *dst, const cbq_class *cl) {
    std::memset(dst, 0, sizeof *dst);
    const size_t n = cl->classlen < CBQ_NAME_MAX ? cl->classlen : CBQ_NAME_MAX;
    std::memcpy(dst->name, cl->clname, n);
    dst->len = static_cast<uint16_t>(n);
}

void init_event(mblk_t *mp, ifstate *ifs, uint32_t code) {
    std::memset(mp->b_rptr, 0, CBQ_EVENT_SIZE);
    mp->b_wptr = mp->b_rptr + CBQ_EVENT_SIZE;
    cbq_event_hdr hdr{};
    hdr.code = code;
    const cbq_module *m = ifs->module;
    const size_t n = m->ifname_len < CBQ_NAME_MAX ? m->ifname_len : CBQ_NAME_MAX;
    std::memcpy(hdr.name.name, m->ifname, n);
    hdr.name.len = static_cast<uint16_t>(n);
    std::memcpy(mp->b_rptr, &hdr, sizeof hdr);
}

// A flow event message initialised for ifs, or NULL without memory.
static mblk_t *cbq_fl_event_alloc(ifstate *ifs, uint32_t code) {
    mblk_t *mp = allocb(CBQ_EVENT_SIZE, BPRI_HI);
    if (mp != NULL) {
        init_event(mp, ifs, code);
    }
    return mp;
}

void add_cl_flow_to_event(mblk_t *mp, const cbq_flow *f, const cbq_cl_flow *l, const cbq_item *it,
                          uint32_t dir) {
    if (l == NULL || it == NULL) {
        return;
    }
    uint8_t *p = cbq_ev_entry(mp, cbq_ev_count(mp));
    cbq_flow_entry e = cbq_wire_get<cbq_flow_entry>(p);
    e.laddr = f->laddr;
    e.raddr = f->raddr;
    e.proto = f->proto;
    e.lport = f->lport;
    e.rport = f->rport;
    if (dir == CBQ_DIR_IN) {
        cbq_put_clname(&e.in_clname, l->cl);
        e.in_tos = static_cast<uint8_t>(it->tos);
        e.in_npackets = it->npackets;
        e.in_nbytes = it->nbytes;
        e.in_first_time = it->first_time;
        e.in_last_time = it->node->time;
    } else {
        cbq_put_clname(&e.out_clname, l->cl);
        e.out_tos = static_cast<uint8_t>(it->tos);
        e.out_npackets = it->npackets;
        e.out_nbytes = it->nbytes;
        e.out_first_time = it->first_time;
        e.out_last_time = it->node->time;
    }
    cbq_wire_put(p, e);
}

// Fills one half of the batch's next entry from item it (nothing without a
// message).
static void cbq_batch_half(cbq_fl_batch *b, const cbq_flow *f, const cbq_cl_flow *l, const cbq_item *it,
                           uint32_t dir) {
    if (b->mp != NULL) {
        add_cl_flow_to_event(b->mp, f, l, it, dir);
    }
}

// Appends the text block of URL record u for the batch's next entry and
// stores its length there; on failure traces fail_msg and leaves the
// length 0.
static void cbq_batch_url(cbq_fl_batch *b, const cbq_url *u, const char *fail_msg) {
    if (b->mp == NULL || u == NULL) {
        return;
    }
    const size_t size = u->len < CBQ_FLOW_URL_MAX ? static_cast<size_t>(u->len) + 1 : CBQ_FLOW_URL_MAX + 1;
    mblk_t *tb = allocb(size, BPRI_HI);
    if (tb == NULL) {
        CBQ_TRACE(1, "%s", fail_msg);
        return;
    }
    char *w = reinterpret_cast<char *>(tb->b_wptr);
    cbq_urltoa(u, &w, w + size);
    tb->b_wptr = reinterpret_cast<uint8_t *>(w);
    const uint32_t len = static_cast<uint32_t>(MBLKL(tb)) - 1;
    if (len == 0) {
        freeb(tb);
        return;
    }
    uint8_t *p = cbq_ev_entry(b->mp, cbq_ev_count(b->mp));
    cbq_wire_put<uint32_t>(p + offsetof(cbq_flow_entry, url_len), len);
    if (b->urls == NULL) {
        b->urls = tb;
    } else {
        linkb(b->urls, tb);
    }
}

// Sends the batch's entries with their URL texts and clears them, keeping
// the head.  The channel copies the message for each subscriber.
static void cbq_batch_send(cbq_fl_batch *b) {
    if (b->mp == NULL) {
        return;
    }
    b->mp->b_cont = b->urls;
    cbq_really_send_event(b->mp);
    b->mp->b_cont = NULL;
    if (b->urls != NULL) {
        freemsg(b->urls);
        b->urls = NULL;
    }
    cbq_ev_set_count(b->mp, 0);
    std::memset(cbq_ev_entry(b->mp, 0), 0, CBQ_FLOW_EV_MAX * sizeof(cbq_flow_entry));
}

// Counts the entry being filled; the 20th sends the batch.
static void cbq_batch_close(cbq_fl_batch *b) {
    if (b->mp == NULL) {
        return;
    }
    const uint32_t count = cbq_ev_count(b->mp) + 1;
    cbq_ev_set_count(b->mp, count);
    if (count >= CBQ_FLOW_EV_MAX) {
        cbq_batch_send(b);
    }
}

// Ends a producer's pass: what remains is sent (with trace msg), then the
// message is released.
static void cbq_batch_end(cbq_fl_batch *b, const char *msg) {
    if (b->mp == NULL) {
        return;
    }
    if (cbq_ev_count(b->mp) != 0) {
        if (msg != NULL) {
            CBQ_TRACE(0x40, "%s", msg);
        }
        cbq_batch_send(b);
    }
    freemsg(b->mp);
    b->mp = NULL;
}

// The new-flow event of a cl_flow just created: entry 0 names the class in
// the direction's half with the packet's TOS byte as it arrived.
static void cbq_new_flow_event(mblk_t *mp, ifstate *ifs, const cbq_class *cl, const cbq_flow *f,
                               uint8_t tos) {
    init_event(mp, ifs, CBQ_EV_NEW_FLOW);
    cbq_ev_set_count(mp, 1);
    uint8_t *p = cbq_ev_entry(mp, 0);
    cbq_flow_entry e{};
    e.laddr = f->laddr;
    e.raddr = f->raddr;
    e.proto = f->proto;
    e.lport = f->lport;
    e.rport = f->rport;
    if (ifs->dir == CBQ_DIR_IN) {
        cbq_put_clname(&e.in_clname, cl);
        e.in_tos = tos;
    } else {
        cbq_put_clname(&e.out_clname, cl);
        e.out_tos = tos;
    }
    cbq_wire_put(p, e);
    cbq_really_send_event(mp);
}

// ------------------------------------------------------ flow-table update

// Records a packet that is about to be sent or queued on class cl: its
// flow (stored into pkt->flow, and into dtgm's flow for the datagram's
// later fragments), the class's cl_flow in the direction (with a new-flow
// event when the class reports flows) and the item of the packet's TOS
// byte and URL.  In TOS and shaping mode the class's marking is applied
// first, so the item counts the byte as sent.  Counts nothing: packets are
// counted as they leave.  A shortage of memory leaves what was made so far
// and never stops the packet.  Context: packet path, interface lock held.
// Bumped by every free of a cl_flow or an item (objects.cc): a queued
// packet's references to the records it was filed under hold while the
// count has not moved.  64 bits: it does not come round while a packet
// waits.
uint64_t cbq_flow_epoch;

void cbq_update_flows_tbl(ifstate *ifs, cbq_class *cl, pkt_info *pkt, cbq_dtgm *dtgm) {
    cbq_flow_ref ref;
    cbq_update_flows_tbl_ref(ifs, cl, pkt, dtgm, &ref);
}

KR_HOT void cbq_update_flows_tbl_ref(ifstate *ifs, cbq_class *cl, pkt_info *pkt, cbq_dtgm *dtgm,
                                     cbq_flow_ref *ref) {
    ASSERT(MUTEX_HELD(&ifs->module->lock));
    *ref = cbq_flow_ref{NULL, NULL, NULL};
    const int64_t now = gethrtime();
    if (pkt->is_ip == 0) {
        CBQ_TRACE(0x40, "cbq_update_flows_tbl : non IP pkt. Don't update flows");
        return;
    }

    cbq_flow *f = add_global_flow(ifs, pkt);
    pkt->flow = f;
    if (dtgm != NULL) {
        dtgm->flow = f;
    }
    if (f == NULL) {
        if (!cbq_flows_at_cap(ifs->module)) {  // refusals at the cap are traced per episode
            CBQ_TRACE(1, "cbq_update_flows_tbl : add_global_flow() returned a NULL flow");
        }
        return;
    }

    cbq_cl_flow *l = cbq_find_cl_flow(f, cl, ifs->dir);
    if (l == NULL) {
        // The event buffer is needed only for a class that reports its
        // flows; without it the packet is not recorded in the class.
        mblk_t *ev = NULL;
        if (cl->send_fl_event != 0) {
            ev = allocb(CBQ_EVENT_SIZE, BPRI_HI);
            if (ev == NULL) {
                CBQ_TRACE(1, "cbq_update_flows_tbl: cannot allocate mblk");
                return;
            }
        }
        cbq_list_base *dl = cbq_dir_cl_flows(f, ifs->dir);
        cbq_node *cn = cbq_add_obj(&cl->cl_flows, cl->cl_flows.tail, f);
        l = cn != NULL ? cbq_claim_cl_flow(f, ifs->dir) : NULL;
        if (l == NULL) {
            CBQ_TRACE(1, "cbq_update_flow_tbl : cannot alloc memory");
            cbq_del_obj(&cl->cl_flows, cn, 0);
            if (ev != NULL) {
                freemsg(ev);
            }
            return;
        }
        cbq_link_obj(dl, dl->tail, l, &l->own);
        l->node = &l->own;
        l->cl = cl;
        l->dir = cbq_clf_dir(ifs->dir);
        l->flow = f;
        l->class_node = cn;
        cbq_init_list(&l->items);
        if (cbq_clf_indexed(l)) {
            cbq_module *m = ifs->module;
            cbq_chain_insert<cbq_cl_flow, cbq_clf_hash>(&m->clf_idx, &m->clf_idx_size, &m->nclf_idx, l);
        }
        CBQ_TRACE(
            0x40,
            "cbq_update_flows_tbl : created cl_flow 0x%p (class=%s, url = 0x%p) for flow 0x%p of iface %s,%s",
            static_cast<void *>(l), cl->clname, static_cast<void *>(pkt->url), static_cast<void *>(f),
            cbq_ifs_name(ifs), cbq_ifs_dir(ifs));
        if (ev != NULL) {
            cbq_new_flow_event(ev, ifs, cl, f, cbq_pkt_tos(pkt));
            freemsg(ev);
        }
    }

    // The header must lie whole inside its block to be rewritten.
    if ((ifs->status == 2 || ifs->status == 3) && cl->tos_out_mask != 0 && pkt->iph != NULL &&
        pkt->data_end != NULL && pkt->data_end - pkt->iph >= 20) {
        cbq_mod_tos_out(cl, pkt->iph);
    }

    const uint8_t tos = cbq_pkt_tos(pkt);
    cbq_item *it = is_item_in_cl_flow(l, tos, pkt->url);
    if (it == NULL) {
        it = cbq_claim_item(l);
        if (it == NULL) {
            CBQ_TRACE(1, "cbq_update_flows_tbl : cannot alloc memory");
            return;
        }
        cbq_link_obj(&l->items, l->items.tail, it, &it->own);
        it->node = &it->own;
        it->tos = tos;
        it->url = pkt->url;
        it->first_time = now;
        it->owner = l;
        if (cbq_item_indexed(it)) {
            cbq_module *m = ifs->module;
            cbq_chain_insert<cbq_item, cbq_item_hash>(&m->item_idx, &m->item_idx_size, &m->nitem_idx, it);
        }
        CBQ_TRACE(
            0x40,
            "cbq_update_flows_tbl : created item 0x%p (class=%s, url = 0x%p) for flow 0x%p of iface %s,%s",
            static_cast<void *>(it), cl->clname, static_cast<void *>(pkt->url), static_cast<void *>(f),
            cbq_ifs_name(ifs), cbq_ifs_dir(ifs));
    }
    cbq_touch(it, l, f, now);
    *ref = cbq_flow_ref{f, l, it};
}

// Counts a packet of len bytes at time now in item it of cl_flow l of flow f.
__attribute__((always_inline)) static inline void cbq_count_in(ifstate *ifs, cbq_flow *f, cbq_cl_flow *l,
                                                               cbq_item *it, uint32_t len, int64_t now) {
    // npackets is tested before the addition, nbytes after it.
    const uint32_t before = it->npackets;
    it->npackets = before + 1;
    if (before > CBQ_CTR_WRAP) {
        CBQ_TRACE(0x40, "cbq_update_flow_stats : npackets overflow");
        it->npackets %= CBQ_CTR_WRAP;
    }
    if (cbq_ctr_add(&it->nbytes, len)) {
        CBQ_TRACE(0x40, "cbq_update_flow_stats : nbytes overflow");
    }
    cbq_touch(it, l, f, now);
    CBQ_TRACE(0x40,
              "cbq_update_flow_stats : item 0x%p, cl_flow 0x%p, flow 0x%p, iface %s updated. npackets=%d, "
              "nbytes=%d",
              static_cast<void *>(it), static_cast<void *>(l), static_cast<void *>(f), cbq_ifs_name(ifs),
              it->npackets, it->nbytes);
}

KR_HOT void cbq_count_flow_ref(ifstate *ifs, cbq_class *cl, const cbq_flow_ref *ref, cbq_flow *f,
                               uint32_t len, uint8_t tos, cbq_url *url, int64_t now) {
    if (ref != NULL && ref->it != NULL && ref->f == f && ref->it->tos == tos && ref->it->url == url) {
        cbq_count_in(ifs, f, ref->l, ref->it, len, now);
        return;
    }
    cbq_count_flow_pkt(ifs, cl, f, len, tos, url, now);
}

// Counts a packet of len bytes leaving class cl at time now in its item of
// flow f (TOS byte tos, URL record url).  A packet whose flow, cl_flow or
// item is gone is not counted.  Context: packet path, interface lock held.
void cbq_count_flow_pkt(ifstate *ifs, cbq_class *cl, cbq_flow *f, uint32_t len, uint8_t tos, cbq_url *url,
                        int64_t now) {
    if (f == NULL) {
        if (!cbq_flows_at_cap(ifs->module)) {  // refusals at the cap are traced per episode
            CBQ_TRACE(1, "cbq_update_flow_stats : null flow.");
        }
        return;
    }
    cbq_cl_flow *l = cbq_find_cl_flow(f, cl, ifs->dir);
    if (l == NULL) {
        CBQ_TRACE(1, "cbq_update_flow_stats : no cl_flow exists for this class");
        return;
    }
    cbq_item *it = is_item_in_cl_flow(l, tos, url);
    if (it == NULL) {
        CBQ_TRACE(1,
                  "cbq_update_flow_stats : no item exists for this cl_flow 0x%p flow 0x%p tos 0x%x url 0x%p",
                  static_cast<void *>(l), static_cast<void *>(f), tos, static_cast<void *>(url));
        return;
    }
    cbq_count_in(ifs, f, l, it, len, now);
}

void cbq_update_flow_stats(ifstate *ifs, cbq_class *cl, cbq_flow *f, uint32_t len, uint8_t tos,
                           cbq_url *url) {
    cbq_count_flow_pkt(ifs, cl, f, len, tos, url, gethrtime());
}

// ---------------------------------------------------------- class flows

// Reports every item with packets of class cl's flows in ifs's direction
// (flow-statistics events, 20 entries each) and removes the class's
// cl_flow records; the flows stay in the table.  Without an event message
// the records are removed unreported: the class is about to go and must
// leave nothing that names it.  Context: class commands (exclusive at the
// outer perimeter), before the class is freed or after its reset.
void cbq_delete_cl_flows(ifstate *ifs, cbq_class *cl) {
    if (ifs == NULL || cl == NULL || cl->cl_flows.head == NULL) {
        return;
    }
    cbq_fl_batch b{cbq_fl_event_alloc(ifs, CBQ_EV_FLOW_STATS), NULL};
    if (b.mp == NULL) {
        CBQ_TRACE(1, "cbq_delete_cl_flows: cannot allocate mblk");
    }
    while (cl->cl_flows.head != NULL) {
        cbq_node *e = cl->cl_flows.head;
        cbq_flow *f = static_cast<cbq_flow *>(e->obj);
        cbq_cl_flow *l = cbq_find_cl_flow(f, cl, ifs->dir);
        if (l == NULL) {
            // Every reference node has its cl_flow; drop the stray node
            // rather than leave it to a freed class.
            CBQ_TRACE(1, "cbq_delete_cl_flows : cannot find cl_flow for flow %p", static_cast<void *>(f));
            cbq_del_obj(&cl->cl_flows, e, 0);
            continue;
        }
        while (l->items.head != NULL) {
            cbq_item *it = static_cast<cbq_item *>(l->items.head->obj);
            if (it->npackets != 0) {
                cbq_batch_half(&b, f, l, it, ifs->dir);
                if (it->url != NULL) {
                    cbq_batch_url(&b, it->url, "cbq_delete_cl_flows : cannot allocate memory");
                }
                cbq_batch_close(&b);
            }
            rm_item_from_q(&cl->q_, f, it->url);
            CBQ_TRACE(0x40,
                      "cbq_delete_cl_flows : deleting item 0x%p of cl_flow 0x%p of class %s of iface %s,%s",
                      static_cast<void *>(it), static_cast<void *>(l), cl->clname, cbq_ifs_name(ifs),
                      cbq_ifs_dir(ifs));
            cbq_del_obj(&l->items, it->node, 1);
        }
        cbq_free_cl_flow(f, l, ifs->dir);
    }
    cbq_batch_end(&b, NULL);
}

// ============================================================ flow timers
//
// A pass reports items idle longer than the flow timeout (their node time
// older than now - timeout) and removes them, then URL records and flows
// that are idle and empty.  Items without URL are paired across the two
// directions of a flow by flow_timer1 (one entry: an inbound and an
// outbound item); items with a URL are paired with the item of the other
// direction that has the same URL record by flow_timer2, so one entry shows
// a request and its response.  The flushes are the same passes with a
// timeout of 0, where every item counts as idle and nothing is protected.
//
// A flow being read by the class flow statistics query is protected: while
// its reader count is raised and its last read is at most a quarter of the
// timeout old, no pass removes anything of it.
//
// The periodic pass runs in slices (cbq_ft_slice): a cursor in the
// ifstate (phase, bucket, next flow) says where the next slice goes on,
// first over every flow for the items without URL, then over every flow
// again for the rest.  Each slice does a bounded amount of work and sends
// the entries it made; the timer comes back a tick later until the pass is
// done.  Whatever frees a flow moves a cursor that points at it
// (cbq_forget_flow), so flushes and class commands between slices leave
// the cursor sound.  The flushes run whole, in one go.

// Idle longer than timeout at now; with a timeout of 0 (the flushes)
// everything counts as idle, also what was used in this very instant.
static bool cbq_idle(const cbq_node *n, int64_t timeout, int64_t now) {
    return timeout == 0 || now - n->time > timeout;
}

// True when flow f is protected by a statistics read idle ns old.
static bool cbq_protected(const cbq_flow *f, int64_t timeout, int64_t idle) {
    return timeout != 0 && f->stats_readers != 0 && idle <= timeout / 4;
}

static bool cbq_flow_empty(const cbq_flow *f) {
    return f->in_cl_flows.count == 0 && f->out_cl_flows.count == 0 && f->urls.count == 0;
}

// The state of flow_timer1 on one flow.  Side 0 is the pass's direction,
// side 1 the other one (empty in a one-direction flush).  Each side has a
// cursor over every item of every cl_flow of its list, in list order.
struct cbq_ft1 {
    ifstate *ifs[2];    // the direction of each side
    cbq_flow *f;        // the flow
    cbq_fl_batch *b;    // the pass's event batch
    cbq_cl_flow *l[2];  // cursor: cl_flow, NULL once the side has run out
    cbq_item *it[2];    // cursor: item of l
    int halves;         // halves of the open entry filled: 0, 1 or 2
    bool filled[2];     // the side has filled its half of the open entry
};

// Places side s's cursor on the first item at or after cl_flow node n.
static void ft1_seek(cbq_ft1 *st, int s, cbq_node *n) {
    for (; n != NULL; n = n->next) {
        cbq_cl_flow *l = static_cast<cbq_cl_flow *>(n->obj);
        if (l->items.head != NULL) {
            st->l[s] = l;
            st->it[s] = static_cast<cbq_item *>(l->items.head->obj);
            return;
        }
    }
    st->l[s] = NULL;
    st->it[s] = NULL;
}

// Moves side s's cursor past its item (next_item: that item's successor,
// NULL when it was the last of its cl_flow).
static void ft1_advance(cbq_ft1 *st, int s, cbq_node *next_item, cbq_node *next_cl_flow) {
    if (next_item != NULL) {
        st->it[s] = static_cast<cbq_item *>(next_item->obj);
    } else {
        ft1_seek(st, s, next_cl_flow);
    }
}

static void ft1_close(cbq_ft1 *st) {
    st->halves = 0;
    st->filled[0] = st->filled[1] = false;
    cbq_batch_close(st->b);
}

// Reports (when it has packets) and removes side s's expired item, and its
// cl_flow when that is left empty.
static void item_in_timeout(cbq_ft1 *st, int s) {
    ifstate *ifs = st->ifs[s];
    cbq_flow *f = st->f;
    cbq_cl_flow *l = st->l[s];
    cbq_item *it = st->it[s];
    if (it->npackets != 0) {
        cbq_batch_half(st->b, f, l, it, ifs->dir);
        st->halves++;
        st->filled[s] = true;
        if (st->halves == 2 || st->l[1 - s] == NULL) {
            ft1_close(st);
        }
    }
    cbq_pass_rm_item_from_q(ifs->module, &l->cl->q_, f, NULL);
    cbq_node *next_item = it->node->next;
    cbq_node *next_cl_flow = l->node->next;
    cbq_del_obj(&l->items, it->node, 1);
    if (l->items.count == 0) {
        CBQ_TRACE(0x40,
                  "item_in_timeout : no items left in cl_flow 0x%p (class=%s) of flow 0x%p. removing it.",
                  static_cast<void *>(l), l->cl->clname, static_cast<void *>(f));
        cbq_free_cl_flow(f, l, ifs->dir);
        next_item = NULL;
    }
    ft1_advance(st, s, next_item, next_cl_flow);
}

// Whether side s's item has expired: idle, without URL, flow unprotected,
// and in a periodic pass no packet of the flow without URL waits in the
// item's class queue.
static bool ft1_expired(const cbq_ft1 *st, int s, int64_t timeout, int mode, int64_t now, bool prot) {
    const cbq_item *it = st->it[s];
    return cbq_idle(it->node, timeout, now) && it->url == NULL && !prot &&
           (mode != CBQ_PASS_PERIODIC ||
            !cbq_pass_item_in_q(st->ifs[0]->module, &st->l[s]->cl->q_, st->f, NULL));
}

// flow_timer1 on one flow f: its expired items without URL, paired across
// the two directions, and f itself when that leaves it idle and empty.
static void ft1_flow(ifstate *ifs, int64_t timeout, int mode, cbq_fl_batch *b, int64_t now, cbq_flow *f) {
    ifstate *other = cbq_other_ifs(ifs);
    const bool prot = cbq_protected(f, timeout, now - f->stats_read_time);
    cbq_ft1 st{{ifs, other}, f, b, {NULL, NULL}, {NULL, NULL}, 0, {false, false}};
    ft1_seek(&st, 0, cbq_dir_cl_flows(f, ifs->dir)->head);
    if (mode != CBQ_PASS_ONE) {
        ft1_seek(&st, 1, cbq_dir_cl_flows(f, other->dir)->head);
    }
    static const char *const msgs[2] = {
        "flow_timer1 : item 0x%p of cl_flow 0x%p of flow 0x%p of iface %s,%s has timedout",
        "flow_timer1 : item 0x%p cl_flow 0x%p of flow 0x%p of iface %s,%s has timedout"};
    while (st.l[0] != NULL || st.l[1] != NULL) {
        for (int s = 0; s < 2; s++) {
            if (st.l[s] == NULL || st.filled[s]) {
                continue;
            }
            if (ft1_expired(&st, s, timeout, mode, now, prot)) {
                CBQ_TRACE(0x40, msgs[s], static_cast<void *>(st.it[s]), static_cast<void *>(st.l[s]),
                          static_cast<void *>(f), cbq_ifs_name(st.ifs[s]), cbq_ifs_dir(st.ifs[s]));
                item_in_timeout(&st, s);
            } else {
                ft1_advance(&st, s, st.it[s]->node->next, st.l[s]->node->next);
                if (st.l[s] == NULL && st.halves != 0) {
                    ft1_close(&st);
                }
            }
        }
        // A half waits for the other side only while that side has items
        // to offer; a side that ran out inside item_in_timeout ends the
        // open entry here.
        const bool stuck0 = st.l[0] == NULL || st.filled[0];
        const bool stuck1 = st.l[1] == NULL || st.filled[1];
        if (stuck0 && stuck1 && st.halves != 0) {
            ft1_close(&st);
        }
    }
    if (st.halves != 0) {
        ft1_close(&st);
    }
    if (mode != CBQ_PASS_ONE && cbq_idle(f->node, timeout, now) && !prot && cbq_flow_empty(f)) {
        CBQ_TRACE(0x40, "flow_timer1 : removing flow 0x%p of iface %s", static_cast<void *>(f),
                  cbq_ifs_name(ifs));
        cbq_forget_flow(ifs, f);
    }
}

// What remains of a batch after flow_timer1 is sent, so that the entries
// with URL that follow start a new message.
static void ft1_end(cbq_fl_batch *b) {
    if (b->mp != NULL && cbq_ev_count(b->mp) != 0) {
        cbq_batch_send(b);
    }
}

static void flow_timer1(ifstate *ifs, int64_t timeout, int mode, cbq_fl_batch *b, int64_t now) {
    for (cbq_list &bucket : ifs->module->flows) {
        cbq_node *next;
        for (cbq_node *n = bucket.head; n != NULL; n = next) {
            next = n->next;
            ft1_flow(ifs, timeout, mode, b, now, static_cast<cbq_flow *>(n->obj));
        }
    }
    ft1_end(b);
}

// The first item of flow f in direction other whose URL record is u and
// which is idle longer than other's flow timeout, with its cl_flow; NULL
// when there is none.
static cbq_item *find_peer(ifstate *other, cbq_flow *f, const cbq_url *u, int64_t now, cbq_cl_flow **lp) {
    for (cbq_node *ln = cbq_dir_cl_flows(f, other->dir)->head; ln != NULL; ln = ln->next) {
        cbq_cl_flow *l = static_cast<cbq_cl_flow *>(ln->obj);
        for (cbq_node *n = l->items.head; n != NULL; n = n->next) {
            cbq_item *it = static_cast<cbq_item *>(n->obj);
            if (it->url == u && cbq_idle(n, other->flow_timer.age, now)) {
                *lp = l;
                return it;
            }
        }
    }
    return NULL;
}

// Frees item it of cl_flow l (direction ifs), and l when it is left empty.
static void ft2_free_item(ifstate *ifs, cbq_flow *f, cbq_cl_flow *l, cbq_item *it) {
    cbq_del_obj(&l->items, it->node, 1);
    if (l->items.count == 0) {
        CBQ_TRACE(0x40, "flow_timer2 : no items left in cl_flow 0x%p (class=%s) of flow 0x%p. removing it.",
                  static_cast<void *>(l), l->cl->clname, static_cast<void *>(f));
        cbq_free_cl_flow(f, l, ifs->dir);
    }
}

static void flow_timer2(ifstate *ifs, int64_t timeout, int mode, cbq_flow *f, cbq_fl_batch *b, int64_t now,
                        int64_t idle) {
    ifstate *other = cbq_other_ifs(ifs);
    const bool prot = cbq_protected(f, timeout, idle);
    cbq_node *lnext;
    for (cbq_node *ln = cbq_dir_cl_flows(f, ifs->dir)->head; ln != NULL; ln = lnext) {
        lnext = ln->next;
        cbq_cl_flow *l = static_cast<cbq_cl_flow *>(ln->obj);
        cbq_node *inext;
        for (cbq_node *in = l->items.head; in != NULL; in = inext) {
            inext = in->next;
            cbq_item *it = static_cast<cbq_item *>(in->obj);
            cbq_url *u = it->url;
            if (!cbq_idle(in, timeout, now) || u == NULL || prot) {
                continue;
            }
            if (mode == CBQ_PASS_PERIODIC && cbq_pass_item_in_q(ifs->module, &l->cl->q_, f, u)) {
                cbq_touch(it, l, f, now);
                continue;
            }
            CBQ_TRACE(0x40, "flow_timer2 : found item 0x%p of class %s of iface %s,%s in timeout",
                      static_cast<void *>(it), l->cl->clname, cbq_ifs_name(ifs), cbq_ifs_dir(ifs));
            bool filled = false;
            if (it->npackets != 0) {
                cbq_batch_half(b, f, l, it, ifs->dir);
                filled = true;
            }
            cbq_pass_rm_item_from_q(ifs->module, &l->cl->q_, f, u);

            cbq_cl_flow *q = NULL;
            cbq_item *peer = mode != CBQ_PASS_ONE ? find_peer(other, f, u, now, &q) : NULL;
            if (peer != NULL) {
                CBQ_TRACE(0x40, "flow_timer2 : found other item 0x%p of class %s of iface %s,%s in timeout",
                          static_cast<void *>(peer), q->cl->clname, cbq_ifs_name(other), cbq_ifs_dir(other));
                if (peer->npackets != 0) {
                    cbq_batch_half(b, f, q, peer, other->dir);
                    filled = true;
                }
                cbq_pass_rm_item_from_q(ifs->module, &q->cl->q_, f, u);
            }
            if (filled) {
                cbq_batch_url(b, u, "flow_timer2 : cannot allocate memory");
                cbq_batch_close(b);
            }
            const bool last = l->items.count == 1;
            ft2_free_item(ifs, f, l, it);
            if (peer != NULL) {
                ft2_free_item(other, f, q, peer);
            }
            if (last) {
                break;  // l is gone
            }
        }
    }
}

// Marks (use_mark) the URL records of flow f that an item counts into.
static void cbq_mark_urls_in_use(cbq_module *m, cbq_flow *f) {
    const uint32_t dirs[] = {CBQ_DIR_IN, CBQ_DIR_OUT};
    for (uint32_t dir : dirs) {
        for (cbq_node *ln = cbq_dir_cl_flows(f, dir)->head; ln != NULL; ln = ln->next) {
            const cbq_cl_flow *l = static_cast<cbq_cl_flow *>(ln->obj);
            for (cbq_node *n = l->items.head; n != NULL; n = n->next) {
                cbq_url *u = static_cast<cbq_item *>(n->obj)->url;
                if (u != NULL) {
                    u->use_mark = m->ref_mark;
                }
            }
        }
    }
}

// The second half of a periodic pass on one flow f: its expired items with
// URL in both directions, then its idle URL records that no item counts
// into, then f itself when it is idle and empty.
static void ft2_flow(ifstate *ifs, int64_t timeout, cbq_fl_batch *b, int64_t now, cbq_flow *f) {
    ifstate *other = cbq_other_ifs(ifs);
    cbq_module *m = ifs->module;
    const int64_t idle = now - f->stats_read_time;
    flow_timer2(ifs, timeout, CBQ_PASS_PERIODIC, f, b, now, idle);
    flow_timer2(other, other->flow_timer.age, CBQ_PASS_PERIODIC, f, b, now, idle);
    const bool prot = cbq_protected(f, timeout, idle);
    if (!prot && f->urls.head != NULL) {
        cbq_mark_urls_in_use(m, f);
        cbq_node *unext;
        for (cbq_node *un = f->urls.head; un != NULL; un = unext) {
            unext = un->next;
            cbq_url *u = static_cast<cbq_url *>(un->obj);
            // An item that still counts into the record keeps it.
            if (cbq_idle(un, timeout, now) && u->use_mark != m->ref_mark) {
                CBQ_TRACE(0x40, "cbq_flow_timer : removing url 0x%p of flow 0x%p of iface %s,%s",
                          static_cast<void *>(u), static_cast<void *>(f), cbq_ifs_name(ifs),
                          cbq_ifs_dir(ifs));
                cbq_free_url(ifs, f, u);
            }
        }
    }
    if (cbq_idle(f->node, timeout, now) && !prot && cbq_flow_empty(f)) {
        CBQ_TRACE(0x40, "cbq_flow_timer : removing flow 0x%p of iface %s", static_cast<void *>(f),
                  cbq_ifs_name(ifs));
        cbq_forget_flow(ifs, f);
    }
}

// Work of one flow in a pass: the flow, its URL records and its items.
static uint64_t cbq_flow_work(cbq_flow *f) {
    uint64_t w = 1 + f->urls.count;
    const uint32_t dirs[] = {CBQ_DIR_IN, CBQ_DIR_OUT};
    for (uint32_t dir : dirs) {
        for (cbq_node *ln = cbq_dir_cl_flows(f, dir)->head; ln != NULL; ln = ln->next) {
            w += 1 + static_cast<cbq_cl_flow *>(ln->obj)->items.count;
        }
    }
    return w;
}

// The flow under the cursor of ifs's pass, the cursor moving over empty
// buckets; NULL once the last bucket is done.
static cbq_flow *cbq_ft_cursor(ifstate *ifs) {
    cbq_module *m = ifs->module;
    while (ifs->ft_bucket < CBQ_FLOW_BUCKETS) {
        if (ifs->ft_next != NULL) {
            return ifs->ft_next;
        }
        cbq_node *n = m->flows[ifs->ft_bucket].head;
        if (n != NULL) {
            return static_cast<cbq_flow *>(n->obj);
        }
        ifs->ft_bucket++;
    }
    return NULL;
}

// One slice of the periodic pass of ifs: the flows from the cursor on
// until CBQ_FT_WORK units of work are done (flows, items and URL records
// visited, queue elements walked), at least one flow, after the walk that
// marks what the queues name.  True when the pass is complete.
#define CBQ_FT_WORK 2048
static bool cbq_ft_slice(ifstate *ifs, cbq_fl_batch *b, int64_t now) {
    cbq_module *m = ifs->module;
    const int64_t timeout = ifs->flow_timer.age;
    m->ft_work = 0;
    cbq_mark_refs(m);
    const uint64_t budget = m->ft_work + CBQ_FT_WORK;
    do {
        cbq_flow *f = cbq_ft_cursor(ifs);
        if (f == NULL) {
            if (ifs->ft_phase == 1) {
                ft1_end(b);
                ifs->ft_phase = 2;
                ifs->ft_bucket = 0;
                ifs->ft_next = NULL;
                continue;
            }
            ifs->ft_phase = 0;
            return true;
        }
        // The cursor moves on first: f may go.
        if (f->node->next != NULL) {
            ifs->ft_next = static_cast<cbq_flow *>(f->node->next->obj);
        } else {
            ifs->ft_bucket++;
            ifs->ft_next = NULL;
        }
        m->ft_work += cbq_flow_work(f);
        if (ifs->ft_phase == 1) {
            ft1_flow(ifs, timeout, CBQ_PASS_PERIODIC, b, now, f);
        } else {
            ft2_flow(ifs, timeout, b, now, f);
        }
    } while (m->ft_work < budget);
    return false;
}

// Periodic flow pass of one direction: every flow timer period (15 s) it
// reports and removes what has been idle longer than the flow timeout
// (60 s).  The pass runs in slices of bounded work, one per clock tick,
// each holding the interface lock only for its own part, so that a table
// of any size never holds the packet path for long; once the pass is done
// the next one is armed a period later.  A run while either direction is
// configured, or without an event message, does nothing but re-arm a
// period later (a pass in progress then goes on from its cursor).  Armed
// by the interface status command, cancelled by it and by teardown before
// the ifstate goes.  Context: timeout, inside the stream's inner
// perimeter; takes the interface lock for the slice.
void cbq_flow_timer(void *arg) {
    ifstate *ifs = static_cast<ifstate *>(arg);
    if (ifs == NULL) {
        CBQ_TRACE(1, "cbq_flow_timer: ifstate null");
        return;
    }
    if (ifs->ft_phase == 0) {
        CBQ_TRACE(0x20, "cbq_flow_timer : popped for iface %s,%s", cbq_ifs_name(ifs), cbq_ifs_dir(ifs));
    } else {
        CBQ_TRACE(0x20, "cbq_flow_timer : pass continued for iface %s,%s", cbq_ifs_name(ifs),
                  cbq_ifs_dir(ifs));
    }
    ifstate *other = cbq_other_ifs(ifs);
    bool done = true;
    if (ifs->configuring == 0 && other->configuring == 0) {
        cbq_fl_batch b{cbq_fl_event_alloc(ifs, CBQ_EV_FLOW_STATS), NULL};
        if (b.mp == NULL) {
            CBQ_TRACE(1, "cbq_flow_timer: cannot allocate mblk");
        } else {
            cbq_module *m = ifs->module;
            mutex_enter(&m->lock);
            const int64_t now = gethrtime();
            if (ifs->ft_phase == 0) {
                ifs->ft_phase = 1;
                ifs->ft_bucket = 0;
                ifs->ft_next = NULL;
            }
            done = cbq_ft_slice(ifs, &b, now);
            cbq_batch_end(&b, "cbq_flow_timer : sending event");
            if (done) {
                cbq_flows_room(m, "cbq_flow_timer");
            }
            mutex_exit(&m->lock);
        }
    }
    const clock_t delay = done ? drv_usectohz(static_cast<clock_t>(ifs->flow_timer.period)) : 1;
    ifs->flow_timer.id = qtimeout(ifs->q, cbq_flow_timer, ifs, delay);
}

// Flushes the flows of one direction (mode 1: its items and cl_flow
// records; flows and URL records stay) or of the whole interface (mode 2:
// everything, the table is left empty), reporting every item with packets.
// Without an event message the flush still removes, unreported: a module
// that goes away must leave no record behind.  Context: configuration
// command or close (exclusive at the outer perimeter); no lock.
void cbq_flush_flow_tbl(ifstate *ifs, int mode) {
    cbq_module *m = ifs->module;
    if (m->ifname_len == 0) {
        return;
    }
    cbq_fl_batch b{cbq_fl_event_alloc(ifs, CBQ_EV_FLOW_STATS), NULL};
    if (b.mp == NULL) {
        CBQ_TRACE(1, "cbq_flush_flow_tbl: cannot allocate mblk");
    }
    ifstate *other = cbq_other_ifs(ifs);
    const int64_t now = gethrtime();
    cbq_mark_refs(m);
    flow_timer1(ifs, 0, mode, &b, now);
    for (cbq_list &bucket : m->flows) {
        cbq_node *next;
        for (cbq_node *n = bucket.head; n != NULL; n = next) {
            next = n->next;
            cbq_flow *f = static_cast<cbq_flow *>(n->obj);
            flow_timer2(ifs, 0, mode, f, &b, now, now);
            if (mode != CBQ_PASS_BOTH) {
                continue;
            }
            flow_timer2(other, 0, mode, f, &b, now, now);
            while (f->urls.head != NULL) {
                CBQ_TRACE(0x40, "cbq_flush_flow_tbl: removing url 0x%p of flow 0x%p of iface %s,%s",
                          f->urls.head->obj, static_cast<void *>(f), cbq_ifs_name(ifs), cbq_ifs_dir(ifs));
                cbq_free_url(ifs, f, static_cast<cbq_url *>(f->urls.head->obj));
            }
            CBQ_TRACE(0x40, "cbq_flush_flow_tbl : removing flow 0x%p of iface %s", static_cast<void *>(f),
                      cbq_ifs_name(ifs));
            cbq_forget_flow(ifs, f);
        }
    }
    cbq_batch_end(&b, "cbq_flush_flow_tbl: sending event");
    cbq_flows_room(m, "cbq_flush_flow_tbl");
}

// TCP handshake progress of flow f from a packet's SYN and ACK bits and
// the side that sent it (the direction the packet passes: outbound the
// local end, inbound the remote end): SYN from the initial state, SYN+ACK
// after it from the other side, ACK after that from the SYN's side reaches
// ESTAB, which is never left; anything else changes nothing.  So a host
// that plays both ends of a handshake itself never establishes a flow.
// Context: packet path, interface lock held.
void tcp_state_machine(cbq_flow *f, const pkt_info *pkt) {
    const uint8_t bits = pkt->tcp_flags & (CBQ_TH_SYN | CBQ_TH_ACK);
    const uint32_t side = static_cast<uint32_t>(pkt->dir);
    if (f->tcp_state == -3 && bits == CBQ_TH_SYN) {
        f->tcp_state = -2;
        f->syn_dir = side;
    } else if (f->tcp_state == -2 && bits == (CBQ_TH_SYN | CBQ_TH_ACK) && side != f->syn_dir) {
        f->tcp_state = -1;
    } else if (f->tcp_state == -1 && bits == CBQ_TH_ACK && side == f->syn_dir) {
        f->tcp_state = 0;
    }
}
