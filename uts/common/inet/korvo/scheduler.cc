// korvo CBQ scheduler: which class of a direction sends next.
//
// Principles.
//
// Link sharing.  Every class has an allotted rate r (bits_per_sec) and a
// maximum rate R (bits_per_sec_max).  A class that has not sent faster than
// r is underlimit and may always send.  A class above r may send only by
// borrowing along its chain of lenders (borrowp, its parent when r < R):
// every class on the chain up to the lender must be within its own maximum,
// and the first underlimit class on the chain lends.  The lender and every
// class above it pay for the packet; the classes below the lender count a
// borrow and are not charged, so a borrower does not use up its own
// allotment.  Nothing else happens to an overlimit class: when no class
// may send, the answer is NULL and the packets wait for the next arrival or
// scheduler tick.
//
// Estimator.  Per class and per rate there is an idle-time credit in ns of
// the monotonic clock:
//
//     credit(now) = avgidle + (now - last_time)        underlimit: credit > 0
//
// Charging a packet of len bytes at time now (cbq_update_util):
//
//     avgidle   = min(avgidle - t(len) + (now - last_time), maxidle)
//     last_time = now
//     t(len)    = len * len2time_[255] / 255  =  len * 8 * 10^9 / r
//
// (len2time_[n] is the time of n bytes at r, rounded to the ns, so entry
// 255 carries the time of a byte to 1/255 ns; the same with len2time_max_
// at R.)
//
// The credit grows by 1 ns per ns of time and shrinks by each packet's
// transmission time at the class's rate.  Sending at exactly r keeps it
// constant, faster drains it, slower refills it up to maxidle (100 ms): a
// class that was idle may run ahead of its rate by 100 ms, never more.
// Example: r = 1 Mbit/s gives 8,000 ns per byte and a 1,500-byte packet costs
// 12,000,000 ns; on a 10 Mbit/s link that packet leaves in 1.2 ms, so a
// greedy class loses 10.8 ms of credit per packet and is overlimit after
// about nine packets from a full credit.  avgidle_max, last_time_max and
// maxidle_max apply the same rule at R ("within its maximum": credit_max >
// 0).  A class with r = 0 and R > 0 has 0x7fffffff ns per byte (2.1 s per
// byte): it sends only by borrowing.
//
// Priorities.  Among the classes that may send, priority 0 goes first.
// backlog_mask_ has bit p set while some class of priority p has packets;
// rmc_mask2pri gives its lowest set bit, the most urgent priority.  Within a
// priority the classes form a ring; the ring head moves past every class
// served, so the next search starts after it.
//
// PRR: one packet per class per turn: first among the underlimit classes,
// else among those that can borrow.
//
// WRR: underlimit classes are served first, as in PRR, without touching
// their allowance.  Classes that must borrow spend a byte allowance
// bytes_alloc_, kept in 32.32 fixed point (1 byte = 2^32):
//
//     w_allotment_ = (bits_per_sec << 29) / M_[p]      per round
//     M_[p]        = alloc_[p] / (num_[p] * maxpkt_)
//
// so a class gets per round about maxpkt_ bytes times its allotment over
// the average allotment of its priority.  A borrower with bytes_alloc_ > 0
// sends and loses len << 32.  When every borrower of every backlogged
// priority is in deficit, a new round starts, but only when the root is
// underlimit (the link itself has room): each priority's borrowers are
// credited n rounds at once, n = (-bytes_alloc_) / w_allotment_ + 1 of the
// borrower nearest to a positive balance, so that one can send again.
// Borrowed bandwidth is thus shared in proportion to allotted rates.
// Example: two classes of one priority at 2 and 1 Mbit/s: alloc_ 375,000
// bytes/s, M_ = 375,000 / (2 * 1500) = 125, allowances 2,000 and 1,000
// bytes (2,000 << 32 and 1,000 << 32) per round.
//
// Clock.  One decision reads the monotonic clock once, when
// cbq_dequeue_next has the interface lock, and every test and charge of
// that decision uses the reading.  The simulation's clock does not move
// within a call, so this is exactly the per-test reading it replaces; in
// real time the tests of one decision would otherwise see readings a few
// hundred ns apart, far below any class's packet time.  A clock read costs
// more than the test it feeds, and a decision makes up to a few dozen.
//
// Locking.  cbq_dequeue_next takes the interface lock (the module's lock)
// around one decision; everything below it runs with that lock held and
// takes each class queue's own lock inside it.  The release loop cbq_deque
// passes packets on with no lock held.  The scheduler timer runs inside the
// stream's inner perimeter and takes no lock itself.

#include <sys/debug.h>

#include "korvo.h"

// Lowest set bit of each byte value; entry 0 is 0.
// clang-format off
const uint8_t rmc_mask2pri[256] = {
    0, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    6, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    7, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    6, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
};
// clang-format on

// Transmission time in ns of len bytes from a class's time table, rounded
// to the ns.  Entry n of a table is the time of n bytes rounded to the ns
// (cbq_set_cl_param), so entry 255 is the time of one byte times 255 to
// within half a ns, and len * tbl[255] / 255 is the time of len bytes to
// within len / 510 ns: exact enough at any rate a class can have, where
// summing entries (tbl[len >> 8] * 256 + tbl[len & 0xff]) would multiply
// the rounding of the first by 256.  Valid for every length, also beyond
// the table's reach (65,536 bytes and more).  The quotient and remainder
// by 255 keep the product in 64 bits for the largest entries (0x7fffffff
// ns per byte); 255 is a constant, so they cost multiplications, not a
// division.
__attribute__((always_inline)) static inline int64_t cbq_len2time(const int64_t *tbl, uint32_t len) {
    const uint64_t per255 = static_cast<uint64_t>(tbl[255]);
    const uint64_t whole = per255 / 255;
    const uint64_t part = per255 % 255;
    return static_cast<int64_t>(len * whole + (len * part + 127) / 255);
}

static bool cbq_underlimit(const cbq_class *cl, int64_t now) {
    return cl->avgidle + (now - cl->last_time) > 0;
}

static bool cbq_within_max(const cbq_class *cl, int64_t now) {
    return cl->avgidle_max + (now - cl->last_time_max) > 0;
}

// ------------------------------------------------------------- borrowing

// 1 when cl may send at time now, with *lender the class that pays for
// it: cl itself when it is underlimit, else the first underlimit class up
// its borrowp chain, every class below the lender being within its
// maximum.  0 otherwise.  Context: under the interface lock.
KR_HOT static int cbq_can_borrow_at(cbq_class *cl, cbq_class **lender, int64_t now) {
    if (cl == NULL) {
        CBQ_TRACE(0x10, "rmc cannot borrow %s", "(null)");
        return 0;
    }
    cbq_class *x = cl;
    for (;;) {
        CBQ_TRACE(0x10, "rmc_can_borrow : class : %s avgidle now %lldavgidle_max now %lld", x->clname,
                  static_cast<long long>(x->avgidle + (now - x->last_time)),
                  static_cast<long long>(x->avgidle_max + (now - x->last_time_max)));
        if (cbq_underlimit(x, now)) {
            *lender = x;
            return 1;
        }
        if (x->borrowp == NULL || !cbq_within_max(x, now)) {
            CBQ_TRACE(0x10, "rmc cannot borrow %s", cl->clname);
            return 0;
        }
        x = x->borrowp;
    }
}

// cbq_can_borrow_at now.  Context: under the interface lock.
int rmc_can_borrow(cbq_class *cl, cbq_class **lender) {
    return cbq_can_borrow_at(cl, lender, gethrtime());
}

// Charges one packet of len bytes sent at time now: cl and its ancestors
// count it; the classes below the lender count a borrow, the lender and
// those above it pay its transmission time at their allotted rate; every
// class on the path pays it at its maximum rate.  Context: under the
// interface lock.
KR_HOT static void cbq_charge(cbq_class *cl, uint32_t len, cbq_class *lender, int64_t now) {
    bool borrowing = true;
    for (cbq_class *x = cl; x != NULL; x = x->parentp) {
        if (x == lender) {
            borrowing = false;
        }
        if (borrowing) {
            if (cbq_ctr_add(&x->borrows, 1)) {
                CBQ_TRACE(0x40, "cbq_update_util : borrows overflow");
            }
        } else {
            x->avgidle -= cbq_len2time(x->len2time_, len);
            const int64_t idle = now - x->last_time;
            if (idle > 0) {
                x->avgidle += idle;
                if (x->avgidle > x->maxidle) {
                    x->avgidle = x->maxidle;
                }
            }
            x->last_time = now;
            CBQ_TRACE(0x10, "cbq_update_util : class : %s avgidle now %lld len2time_1 %lld len2time_2 %lld ",
                      x->clname, static_cast<long long>(x->avgidle),
                      static_cast<long long>(x->len2time_[len & 0xff]),
                      static_cast<long long>(cbq_len2time(x->len2time_, len & ~0xffU)));
        }

        if (cbq_ctr_add(&x->npackets, 1)) {
            CBQ_TRACE(0x40, "cbq_update_util : npackets overflow");
        }
        if (cbq_ctr_add(&x->nbytes, len)) {
            CBQ_TRACE(0x40, "cbq_update_util : nbytes overflow");
        }
        CBQ_TRACE(0x50, "cbq_update_util : class %s npackets %d, nbytes %d", x->clname, x->npackets,
                  x->nbytes);

        x->avgidle_max -= cbq_len2time(x->len2time_max_, len);
        const int64_t idle_max = now - x->last_time_max;
        if (idle_max > 0) {
            x->avgidle_max += idle_max;
            if (x->avgidle_max > x->maxidle_max) {
                x->avgidle_max = x->maxidle_max;
            }
        }
        x->last_time_max = now;
        CBQ_TRACE(0x10, "cbq_update_util : class : %s avgidle_max now %lld len2time_1 %lld len2time_2 %lld ",
                  x->clname, static_cast<long long>(x->avgidle_max),
                  static_cast<long long>(x->len2time_max_[len & 0xff]),
                  static_cast<long long>(cbq_len2time(x->len2time_max_, len & ~0xffU)));
    }
}

// cbq_charge now.  Context: under the interface lock.
void cbq_update_util(cbq_class *cl, uint32_t len, cbq_class *lender) {
    cbq_charge(cl, len, lender, gethrtime());
}

// ------------------------------------------------------------- the index
//
// A decision looks only at classes that may send.  Every backlogged class
// of a ring has a standing: UNDER (believed underlimit), BORROW or
// BORROW_P (believed able to borrow; in WRR split by the sign of its
// allowance) or WAIT (can send no earlier than sched_wake).  The three
// believed standings are sets per priority ordered by ring position, so
// the first member from the ring head on is a bit search; BORROW*, which turn
// UNDER at the class's own underlimit time, and WAIT sit in one heap keyed
// on the time from which their standing may improve.
//
// Why a key may be early but never late.  A class is underlimit from
// under_from = last_time - avgidle + 1 on and within its maximum from
// within_from likewise; charging a packet only moves either later.  It may
// send (own or borrowed) from
//
//     send_from = min over the lender chain X0 = cl, X1 = X0->borrowp, ...
//                 of max(under_from(Xk), within_from(X0 .. Xk-1))
//
// which also moves only later while the classes on its chain are charged,
// also by the packets of other classes that an ancestor lends to: an
// ancestor that is underlimit earlier than the class itself is in the
// minimum.  So a key taken when a class was filed is a lower bound of the
// time at which its standing can improve; popped at its key the class is
// filed again by its standing at that time.  What a charge makes worse is
// found when a decision looks at the class: a member whose standing no
// longer holds is filed again and the search goes on; a borrower whose
// lender can no longer lend hides its lender's whole group of borrowers
// instead (lender groups, below).  Each such refiling costs O(log n) (the
// heap) and happens once per change of standing of a class or of a
// lender, so a decision costs O(log n) amortised plus one heap pop per
// class whose time came, also when a lender that many classes borrow from
// swings.
// Configuration (rings, rates, lenders) rebuilds the index from the rings.
//
// The sets are bitmaps over the ring positions (cbq_ss_ring), kept in one
// block that is sized when the index is rebuilt (when it cannot be had,
// the direction scans instead), so that filing a class costs a few stores
// and a search reads a few words of that block and the one class found,
// not the records of the classes it passes; the heap is a pairing heap
// linked through the class records.  The packet path never allocates for
// the index.

// last - idle + 1, the first ns at which idle + (now - last) > 0,
// saturated to the int64_t range.
static inline int64_t cbq_credit_from(int64_t last, int64_t idle) {
    int64_t d;
    if (__builtin_sub_overflow(last, idle, &d)) {
        return idle < 0 ? INT64_MAX : INT64_MIN;
    }
    return d == INT64_MAX ? INT64_MAX : d + 1;
}

// First ns at which cl is underlimit / within its maximum, in its current
// state (INT64_MAX: not in this clock's range).
static int64_t cbq_under_from(const cbq_class *cl) {
    return cbq_credit_from(cl->last_time, cl->avgidle);
}

static int64_t cbq_within_from(const cbq_class *cl) {
    return cbq_credit_from(cl->last_time_max, cl->avgidle_max);
}

// First ns at which cbq_can_borrow_at(cl) succeeds, in the current states of
// cl's lender chain.
static int64_t cbq_send_from(const cbq_class *cl) {
    int64_t best = INT64_MAX;
    int64_t gate = INT64_MIN;  // latest within_from of the classes below x
    for (const cbq_class *x = cl; x != NULL; x = x->borrowp) {
        const int64_t u = cbq_under_from(x);
        const int64_t t = u > gate ? u : gate;
        if (t < best) {
            best = t;
        }
        if (x->borrowp == NULL) {
            break;
        }
        const int64_t w = cbq_within_from(x);
        if (w > gate) {
            gate = w;
        }
        if (gate >= best) {
            break;  // every later term is at least gate
        }
    }
    return best;
}

// The sets (cbq_ss_ring).  Invariants: bit pos & 63 of occ[pos >> 6] is set
// exactly while the class at pos is a member; grp[pos] is its group then;
// grpm of a block holds the group of every member in it (and perhaps
// groups that have left it), and groups those of every block; bit b & 63
// of top[b >> 6] is set exactly while block b has a member.  Filing costs
// a few stores; a search looks at one word per block that may hold a live
// member, and at the group of each member it passes in such a block.

// Files c, not a member, in set set of its priority.
static void cbq_bm_insert(cbq_ifd *ifd, int set, const cbq_class *c) {
    cbq_ss_ring *r = &ifd->sched_ring_[c->priority];
    cbq_ss_set *st = &r->set[set - 1];
    const uint32_t q = c->ring_pos;
    const uint32_t b = q >> 6;
    const uint64_t g = 1ULL << c->sched_grp;
    st->occ[b] |= 1ULL << (q & 63);
    st->grpm[b] |= g;
    st->groups |= g;
    ifd->sched_pmask_[set - 1] |= 1U << c->priority;
    st->top[b >> 6] |= 1ULL << (b & 63);
    r->grp[q] = static_cast<uint8_t>(c->sched_grp);
}

// Takes member c out of set set of its priority.
static void cbq_bm_erase(cbq_ifd *ifd, int set, const cbq_class *c) {
    cbq_ss_set *st = &ifd->sched_ring_[c->priority].set[set - 1];
    const uint32_t q = c->ring_pos;
    const uint32_t b = q >> 6;
    st->occ[b] &= ~(1ULL << (q & 63));
    if (st->occ[b] == 0) {
        st->grpm[b] = 0;
        st->top[b >> 6] &= ~(1ULL << (b & 63));
    }
}

// The first member among bits (members of block b, in position order)
// whose group is in live, or NULL.  When bits are all
// of the block's members and none is live, the block's groups are made
// exact, so that groups that have left it are not looked for again.
__attribute__((noinline)) static cbq_class *cbq_bm_in_block(const cbq_ss_ring *r, cbq_ss_set *st, uint32_t b,
                                                            uint64_t bits, uint64_t live) {
    const bool whole = bits == st->occ[b];
    uint64_t groups = 0;
    for (; bits != 0; bits &= bits - 1) {
        const uint32_t q = b * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
        const uint64_t g = 1ULL << r->grp[q];
        if ((g & live) != 0) {
            return r->at[q];
        }
        groups |= g;
    }
    if (whole) {
        st->grpm[b] = groups;
    }
    return NULL;
}

// The next block after b that holds members, or UINT32_MAX.
__attribute__((always_inline)) static inline uint32_t cbq_bm_next_block(const cbq_ss_ring *r,
                                                                        const cbq_ss_set *st, uint32_t b) {
    b++;
    uint32_t w = b >> 6;
    if (w >= r->ntop) {
        return UINT32_MAX;
    }
    uint64_t t = st->top[w] & (~0ULL << (b & 63));
    while (t == 0) {
        if (++w >= r->ntop) {
            return UINT32_MAX;
        }
        t = st->top[w];
    }
    return w * 64 + static_cast<uint32_t>(__builtin_ctzll(t));
}

// The member of set set with the smallest ring_pos at or after pos whose
// group is in live, or NULL.
__attribute__((always_inline)) static inline cbq_class *cbq_bm_ge_live(cbq_ss_ring *r, int set, uint32_t pos,
                                                                       uint64_t live) {
    uint32_t b = pos >> 6;
    if (b >= r->nblk) {
        return NULL;
    }
    cbq_ss_set *st = &r->set[set - 1];
    uint64_t bits = st->occ[b] & (~0ULL << (pos & 63));
    for (;;) {
        if (bits != 0 && (st->grpm[b] & live) != 0) {
            const uint32_t q = b * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
            if ((live >> r->grp[q] & 1) != 0) {
                return r->at[q];
            }
            cbq_class *c = cbq_bm_in_block(r, st, b, bits, live);
            if (c != NULL) {
                return c;
            }
        }
        b = cbq_bm_next_block(r, st, b);
        if (b == UINT32_MAX) {
            return NULL;
        }
        bits = st->occ[b];
    }
}

// The first live member of set set in ring order from position pos on,
// going round, or NULL.  Most searches on a busy link find no live group
// in the whole set (no member, or every lender unable to lend): one test.
// A search that finds none makes groups the union of the blocks' groups,
// so that groups that have left the set are not looked for again (and
// clears the ring's bit in sched_pmask_ when none is left).
static cbq_class *cbq_bm_from(cbq_ifd *ifd, int p, int set, uint32_t pos, uint64_t live) {
    cbq_ss_ring *r = &ifd->sched_ring_[p];
    cbq_ss_set *st = &r->set[set - 1];
    if ((st->groups & live) == 0) {
        return NULL;
    }
    cbq_class *c = cbq_bm_ge_live(r, set, pos, live);
    if (c == NULL && pos != 0) {
        c = cbq_bm_ge_live(r, set, 0, live);
    }
    if (c == NULL) {
        uint64_t groups = 0;
        for (uint32_t b = 0; b < r->nblk; b++) {
            groups |= st->grpm[b];  // 0 for a block without members
        }
        st->groups = groups;
        if (groups == 0) {
            ifd->sched_pmask_[set - 1] &= ~(1U << p);
        }
    }
    return c;
}

// Pairing heap by sched_wake.  cbq_hp_meld takes two roots.
static cbq_class *cbq_hp_meld(cbq_class *a, cbq_class *b) {
    if (a == NULL) {
        return b;
    }
    if (b == NULL) {
        return a;
    }
    if (b->sched_wake < a->sched_wake) {
        cbq_class *t = a;
        a = b;
        b = t;
    }
    b->hp_prev = a;
    b->hp_next = a->hp_child;
    if (a->hp_child != NULL) {
        a->hp_child->hp_prev = b;
    }
    a->hp_child = b;
    a->hp_next = NULL;
    a->hp_prev = NULL;
    return a;
}

// Melds a list of siblings into one root: pairs left to right, then the
// pairs right to left, which keeps removals O(log n) amortised.
static cbq_class *cbq_hp_pairs(cbq_class *first) {
    cbq_class *stack = NULL;
    while (first != NULL) {
        cbq_class *a = first;
        cbq_class *b = a->hp_next;
        first = b != NULL ? b->hp_next : NULL;
        a->hp_next = NULL;
        a->hp_prev = NULL;
        if (b != NULL) {
            b->hp_next = NULL;
            b->hp_prev = NULL;
        }
        cbq_class *m = cbq_hp_meld(a, b);
        m->hp_next = stack;
        stack = m;
    }
    cbq_class *root = NULL;
    while (stack != NULL) {
        cbq_class *n = stack->hp_next;
        stack->hp_next = NULL;
        root = cbq_hp_meld(root, stack);
        stack = n;
    }
    return root;
}

static void cbq_hp_insert(cbq_ifd *ifd, cbq_class *c, int64_t wake) {
    c->sched_wake = wake;
    c->hp_child = NULL;
    c->hp_next = NULL;
    c->hp_prev = NULL;
    ifd->sched_wait_ = cbq_hp_meld(ifd->sched_wait_, c);
}

static void cbq_hp_remove(cbq_ifd *ifd, cbq_class *c) {
    if (c == ifd->sched_wait_) {
        ifd->sched_wait_ = cbq_hp_pairs(c->hp_child);
    } else {
        if (c->hp_prev->hp_child == c) {
            c->hp_prev->hp_child = c->hp_next;
        } else {
            c->hp_prev->hp_next = c->hp_next;
        }
        if (c->hp_next != NULL) {
            c->hp_next->hp_prev = c->hp_prev;
        }
        ifd->sched_wait_ = cbq_hp_meld(ifd->sched_wait_, cbq_hp_pairs(c->hp_child));
    }
    c->hp_child = NULL;
    c->hp_next = NULL;
    c->hp_prev = NULL;
}

// ------------------------------------------------------ lender groups
//
// cbq_can_borrow_at(c) for a borrower c (not underlimit, within its
// maximum) is true exactly when c's lender chain from c->borrowp on can
// lend; so every borrower whose first underlimit class on the chain is L
// can send while L can lend (cbq_lends_at(L)) and the classes between c and
// L stay within their maximum, or earlier still when one of those classes
// becomes underlimit.  Such a borrower is filed in L's group: it stays in
// its set while L swings, and the decision sees it only while the group's
// bit is in sched_live_.  Its heap key is the first time any class below L
// on its chain may become underlimit (cbq_below_from), which is when its
// standing may improve without L.  A group whose lender is found unable to
// lend is hidden until cbq_send_from(L), the earliest time it may lend
// again, a lower bound like every key of the index; at that time it is
// tested again.  A member that fails its own test while its lender can
// lend is filed again alone.  So a lender's change of standing costs one
// bit and one key, whatever the number of its borrowers.  Slots are few
// (CBQ_SS_NGRP - 1); a borrower whose lender finds none free is filed
// alone (slot 0), with its own underlimit time as key, as before groups.

// True when cbq_can_borrow_at(l) would succeed at now; traces nothing, as
// the lender is not a class the decision is about.
static bool cbq_lends_at(const cbq_class *l, int64_t now) {
    for (const cbq_class *x = l;; x = x->borrowp) {
        if (cbq_underlimit(x, now)) {
            return true;
        }
        if (x->borrowp == NULL || !cbq_within_max(x, now)) {
            return false;
        }
    }
}

// The lender of cl at now (the first underlimit class up its chain, every
// class below it within its maximum: what cbq_can_borrow_at reports), or
// NULL when cl cannot send at now; traces nothing.  With a lender, *below
// is the first time a class between cl (included) and the lender may
// become underlimit with the classes below it within their maximum, that
// is cbq_send_from over the chain below the lender.
static cbq_class *cbq_lender_at(const cbq_class *cl, int64_t now, int64_t *below) {
    int64_t best = INT64_MAX;
    int64_t gate = INT64_MIN;
    for (const cbq_class *x = cl;; x = x->borrowp) {
        if (cbq_underlimit(x, now)) {
            *below = best;
            return const_cast<cbq_class *>(x);
        }
        if (x->borrowp == NULL || !cbq_within_max(x, now)) {
            return NULL;
        }
        const int64_t u = cbq_under_from(x);
        const int64_t t = u > gate ? u : gate;
        if (t < best) {
            best = t;
        }
        const int64_t w = cbq_within_from(x);
        if (w > gate) {
            gate = w;
        }
    }
}

// The slot of the group of borrowers of l, which can lend at now; made
// (and shown) on demand.  0 when every slot is taken.
static int cbq_grp_get(cbq_ifd *ifd, cbq_class *l) {
    int s = l->grp_slot;
    if (s == 0) {
        const uint64_t free = ~ifd->sched_gused_ & ~1ULL;
        if (free == 0) {
            return 0;
        }
        s = __builtin_ctzll(free);
        ifd->sched_gused_ |= 1ULL << s;
        ifd->sched_glender_[s] = l;
        ifd->sched_gcount_[s] = 0;
        l->grp_slot = s;
    }
    ifd->sched_live_ |= 1ULL << s;
    ifd->sched_gwait_ &= ~(1ULL << s);
    return s;
}

// A member of group s leaves the sets; the last one frees the slot.
static void cbq_grp_put(cbq_ifd *ifd, int s) {
    if (s == 0 || --ifd->sched_gcount_[s] > 0) {
        return;
    }
    ifd->sched_glender_[s]->grp_slot = 0;
    ifd->sched_glender_[s] = NULL;
    ifd->sched_gused_ &= ~(1ULL << s);
    ifd->sched_live_ &= ~(1ULL << s);
    ifd->sched_gwait_ &= ~(1ULL << s);  // sched_gmin_ may stay early
}

// Hides group s, whose lender cannot lend at now, until it may.
static void cbq_grp_sleep(cbq_ifd *ifd, int s, int64_t now) {
    int64_t wake = cbq_send_from(ifd->sched_glender_[s]);
    if (wake <= now) {
        wake = now + 1;
    }
    ifd->sched_live_ &= ~(1ULL << s);
    ifd->sched_gwait_ |= 1ULL << s;
    ifd->sched_gwake_[s] = wake;
    if (wake < ifd->sched_gmin_) {
        ifd->sched_gmin_ = wake;
    }
}

// Tests every hidden group whose time has come: shown when its lender can
// lend at now, else hidden until the lender's next possible time.
static void cbq_grp_wake(cbq_ifd *ifd, int64_t now) {
    int64_t next = INT64_MAX;
    uint64_t w = ifd->sched_gwait_;
    while (w != 0) {
        const int s = __builtin_ctzll(w);
        w &= w - 1;
        if (ifd->sched_gwake_[s] <= now) {
            const cbq_class *l = ifd->sched_glender_[s];
            if (cbq_lends_at(l, now)) {
                ifd->sched_gwait_ &= ~(1ULL << s);
                ifd->sched_live_ |= 1ULL << s;
                continue;
            }
            const int64_t wake = cbq_send_from(l);
            ifd->sched_gwake_[s] = wake > now ? wake : now + 1;
        }
        if (ifd->sched_gwake_[s] < next) {
            next = ifd->sched_gwake_[s];
        }
    }
    ifd->sched_gmin_ = next;
}

// Takes cl out of the index.
static void cbq_ss_drop(cbq_ifd *ifd, cbq_class *cl) {
    const int set = cl->sched_set;
    if (set == CBQ_SS_NEW) {
        return;  // stays listed: filed by its queue, or left out, when the list is
                 // drained (only the reference scan serves listed classes)
    }
    if (set >= CBQ_SS_UNDER && set <= CBQ_SS_BORROW_P) {
        cbq_bm_erase(ifd, set, cl);
    }
    if (set == CBQ_SS_BORROW || set == CBQ_SS_BORROW_P || set == CBQ_SS_WAIT) {
        cbq_hp_remove(ifd, cl);
    }
    cbq_grp_put(ifd, cl->sched_grp);
    cl->sched_grp = 0;
    cl->sched_set = CBQ_SS_NONE;
}

// Files cl, not in the index, by its standing at now; a class without
// packets stays out.
static void cbq_ss_place(cbq_ifd *ifd, cbq_class *cl, int64_t now) {
    if (cl->q_.count == 0) {
        return;
    }
    const int64_t under = cbq_under_from(cl);
    if (now >= under) {
        cl->sched_set = CBQ_SS_UNDER;
        cbq_bm_insert(ifd, CBQ_SS_UNDER, cl);
        return;
    }
    int64_t below = under;
    cbq_class *lender = cbq_lender_at(cl, now, &below);
    if (lender != NULL) {
        const int s = cbq_grp_get(ifd, lender);
        cl->sched_grp = s;
        if (s != 0) {
            ifd->sched_gcount_[s]++;
        } else {
            below = under;
        }
        cl->sched_set = ifd->wrr_mode && cl->bytes_alloc_ > 0 ? CBQ_SS_BORROW_P : CBQ_SS_BORROW;
        cbq_bm_insert(ifd, cl->sched_set, cl);
        cbq_hp_insert(ifd, cl, below);
        return;
    }
    cl->sched_set = CBQ_SS_WAIT;
    cbq_hp_insert(ifd, cl, cbq_send_from(cl));
}

// Moves a borrower between the two borrowing sets (its heap key stays).
static void cbq_ss_move(cbq_ifd *ifd, cbq_class *cl, int set) {
    cbq_bm_erase(ifd, cl->sched_set, cl);
    cl->sched_set = set;
    cbq_bm_insert(ifd, set, cl);
}

// Files again every class whose key has come: afterwards every backlogged
// class that is underlimit at now is in an UNDER set and every one that
// can borrow at now in an UNDER or BORROW* set.
static void cbq_ss_wake(cbq_ifd *ifd, int64_t now) {
    while (ifd->sched_new_ != NULL) {
        cbq_class *cl = ifd->sched_new_;
        ifd->sched_new_ = cl->sched_newnext;
        cl->sched_newnext = NULL;
        cl->sched_set = CBQ_SS_NONE;
        cbq_ss_place(ifd, cl, now);
    }
    if (ifd->sched_gmin_ <= now) {
        cbq_grp_wake(ifd, now);
    }
    while (ifd->sched_wait_ != NULL && ifd->sched_wait_->sched_wake <= now) {
        cbq_class *cl = ifd->sched_wait_;
        cbq_ss_drop(ifd, cl);
        cbq_ss_place(ifd, cl, now);
    }
}

// A class that starts a backlog while no class may send before
// sched_quiet_: nothing may send before the earlier of its time and the
// others'.  Apart from cbq_sched_activate, which the queueing path inlines.
__attribute__((noinline)) static void cbq_quiet_lower(cbq_ifd *ifd, const cbq_class *cl) {
    const int64_t t = cbq_send_from(cl);
    if (t < ifd->sched_quiet_) {
        ifd->sched_quiet_ = t;
    }
}

void cbq_sched_activate(cbq_class *cl) {
    cbq_ifd *ifd = cl->ifd;
    // The next underlimit pass looks at every class again: cheaper here
    // than lowering the time, and that pass learns it anew at no cost.
    ifd->sched_under_ = 0;
    if (ifd->sched_quiet_ > 0) {
        cbq_quiet_lower(ifd, cl);
    }
    if (cl->sched_set == CBQ_SS_NONE && ifd->sched_indexed_ != 0) {
        // Listed: the next decision files it by its standing at its clock
        // reading, which the queueing path does not have.
        cl->sched_set = CBQ_SS_NEW;
        cl->sched_newnext = ifd->sched_new_;
        ifd->sched_new_ = cl;
    }
}

// A scan of the rings tests every class of each backlogged priority, the
// index a few per decision at the price of filing every class that starts
// or stops waiting.  With a few dozen classes the scan is the cheaper of
// the two (both choose the same class), so a direction with fewer than
// korvo_sched_index_min classes in its rings keeps no index and scans.
uint32_t korvo_sched_index_min = 32;

void cbq_sched_free(cbq_ifd *ifd) {
    if (ifd->sched_mem_ != NULL) {
        kmem_free(ifd->sched_mem_, ifd->sched_memsz_);
    }
    ifd->sched_mem_ = NULL;
    ifd->sched_memsz_ = 0;
    std::memset(ifd->sched_ring_, 0, sizeof ifd->sched_ring_);
}

// Makes the sets of rings of len[p] classes: empty, positions not yet
// filled in.  A block whose shape fits is kept.  False when the memory is
// not there (the caller then scans).
static bool cbq_sched_size(cbq_ifd *ifd, const uint32_t *len) {
    uint32_t nblk[CBQ_NPRIO];
    size_t bytes = 0;
    bool same = ifd->sched_mem_ != NULL;
    for (int p = 0; p < CBQ_NPRIO; p++) {
        nblk[p] = static_cast<uint32_t>((static_cast<uint64_t>(len[p]) + 63) / 64);
        const size_t ntop = (nblk[p] + 63) / 64;
        bytes += CBQ_SS_NSETS * (2 * nblk[p] + ntop) * sizeof(uint64_t) +
                 static_cast<size_t>(nblk[p]) * 64 * (sizeof(cbq_class *) + sizeof(uint8_t));
        same = same && ifd->sched_ring_[p].nblk == nblk[p];
    }
    if (same) {
        std::memset(ifd->sched_mem_, 0, ifd->sched_memsz_);
        for (cbq_ss_ring &r : ifd->sched_ring_) {
            for (cbq_ss_set &st : r.set) {
                st.groups = 0;
            }
        }
        return true;
    }
    cbq_sched_free(ifd);
    void *mem = kmem_zalloc(bytes, KM_NOSLEEP);
    if (mem == NULL) {
        return false;
    }
    ifd->sched_mem_ = mem;
    ifd->sched_memsz_ = bytes;
    // The words first, then the class pointers, then the group bytes: each
    // at its own alignment.
    char *at = static_cast<char *>(mem);
    for (int p = 0; p < CBQ_NPRIO; p++) {
        cbq_ss_ring *r = &ifd->sched_ring_[p];
        r->nblk = nblk[p];
        r->ntop = (nblk[p] + 63) / 64;
        for (int set = 0; set < CBQ_SS_NSETS && nblk[p] != 0; set++) {
            cbq_ss_set *st = &r->set[set];
            st->occ = reinterpret_cast<uint64_t *>(at);
            at += sizeof(uint64_t) * nblk[p];
            st->grpm = reinterpret_cast<uint64_t *>(at);
            at += sizeof(uint64_t) * nblk[p];
            st->top = reinterpret_cast<uint64_t *>(at);
            at += sizeof(uint64_t) * r->ntop;
        }
    }
    for (int p = 0; p < CBQ_NPRIO; p++) {
        if (nblk[p] != 0) {
            ifd->sched_ring_[p].at = reinterpret_cast<cbq_class **>(at);
            at += sizeof(cbq_class *) * 64 * nblk[p];
        }
    }
    for (int p = 0; p < CBQ_NPRIO; p++) {
        if (nblk[p] != 0) {
            ifd->sched_ring_[p].grp = reinterpret_cast<uint8_t *>(at);
            at += 64 * nblk[p];
        }
    }
    return true;
}

// Sets share_holds of every class of the tree: 1 when one of its children
// has children of its own.  Configuration.
static void cbq_share_mark_holders(cbq_ifd *ifd) {
    cbq_class *c = ifd->root_class;
    while (c != NULL) {
        c->share_holds = 0;
        for (const cbq_class *k = c->childp; k != NULL; k = k->nextp) {
            if (k->childp != NULL) {
                c->share_holds = 1;
                break;
            }
        }
        if (c->childp != NULL) {
            c = c->childp;
            continue;
        }
        while (c != NULL && c->nextp == NULL) {
            c = c->parentp;
        }
        if (c != NULL) {
            c = c->nextp;
        }
    }
}

void cbq_sched_reindex(cbq_ifd *ifd) {
    uint32_t len[CBQ_NPRIO];
    uint32_t nclasses = 0;
    for (int p = 0; p < CBQ_NPRIO; p++) {
        len[p] = 0;
        const cbq_class *head = ifd->prio_ring_[p];
        for (const cbq_class *c = head; c != NULL;) {
            len[p]++;
            c = c->prio_nextp;
            if (c == head) {
                break;
            }
        }
        nclasses += len[p];
    }
    ifd->sched_indexed_ = 0;
    if (nclasses != 0 && nclasses >= korvo_sched_index_min) {
        if (cbq_sched_size(ifd, len)) {
            ifd->sched_indexed_ = 1;
        } else {
            CBQ_TRACE(1, "cbq_sched_reindex : no memory for the index of %u classes: scanning", nclasses);
        }
    } else {
        cbq_sched_free(ifd);
    }
    ifd->sched_quiet_ = 0;
    ifd->sched_under_ = 0;
    ifd->sched_wait_ = NULL;
    ifd->sched_new_ = NULL;
    ifd->sched_live_ = 1;
    ifd->sched_gused_ = 1;  // slot 0 is "no group"
    ifd->sched_gwait_ = 0;
    ifd->sched_gmin_ = INT64_MAX;
    std::memset(ifd->sched_glender_, 0, sizeof ifd->sched_glender_);
    std::memset(ifd->sched_gcount_, 0, sizeof ifd->sched_gcount_);
    std::memset(ifd->sched_pmask_, 0, sizeof ifd->sched_pmask_);
    for (int p = 0; p < CBQ_NPRIO; p++) {
        cbq_class *head = ifd->prio_ring_[p];
        cbq_class *c = head;
        uint32_t pos = 0;
        while (c != NULL) {
            if (ifd->sched_indexed_ != 0) {
                ifd->sched_ring_[p].at[pos] = c;
            }
            c->ring_pos = pos;
            pos++;
            c->sched_set = CBQ_SS_NONE;
            c->sched_grp = 0;
            c->grp_slot = 0;
            c->sched_newnext = NULL;
            c->hp_child = NULL;
            c->hp_next = NULL;
            c->hp_prev = NULL;
            if (c->q_.count != 0) {
                cbq_sched_activate(c);
            }
            c = c->prio_nextp;
            if (c == head) {
                break;
            }
        }
    }
    cbq_share_mark_holders(ifd);
}

// A member of a set whose standing no longer holds at now: when it is a
// borrower whose lender cannot lend, its whole group is hidden (and it
// stays filed); otherwise it is filed again by its own standing.
static void cbq_ss_refile(cbq_ifd *ifd, cbq_class *c, int64_t now) {
    const int s = c->sched_grp;
    if (s != 0 && c->q_.count != 0 && !cbq_lends_at(ifd->sched_glender_[s], now)) {
        cbq_grp_sleep(ifd, s, now);
        return;
    }
    cbq_ss_drop(ifd, c);
    cbq_ss_place(ifd, c, now);
}

// True when borrower c, filed in a group, may not borrow from lender at
// this decision under hierarchical sharing: a lender below it wants to lend
// (cbq_share_allowed stamped it).  Always false in the default mode.
static inline bool cbq_share_blocked(const cbq_ifd *ifd, const cbq_class *c, const cbq_class *lender) {
    return ifd->sharing_ != CBQ_SHARING_PRIORITY && c->sched_grp != 0 &&
           lender->share_stamp == ifd->share_epoch_;
}

// Borrower c, filed in a group of allowed, was found to borrow from a lender
// that may not lend now (its group's lender swung): filed again by its
// standing, in its lender's group, which this decision does not look at.
__attribute__((noinline)) static uint64_t cbq_share_refile(cbq_ifd *ifd, cbq_class *c, int64_t now,
                                                           uint64_t allowed) {
    cbq_ss_drop(ifd, c);
    cbq_ss_place(ifd, c, now);
    return c->sched_grp != 0 ? allowed & ~(1ULL << c->sched_grp) : allowed;
}

// The first member of set set of priority p, in ring order from the ring
// head, whose standing holds at now (UNDER: underlimit; BORROW*: can
// borrow, BORROW_P with a positive allowance), with its lender; members
// found otherwise are filed again on the way.  Only the groups in allowed
// are looked at (hierarchical sharing; all of them otherwise).  Interface
// lock held.
static cbq_class *cbq_ss_first(cbq_ifd *ifd, int set, int p, int64_t now, cbq_class **lender,
                               uint64_t allowed) {
    const cbq_class *head = ifd->prio_ring_[p];
    if (head == NULL) {
        return NULL;
    }
    for (;;) {
        cbq_class *c = cbq_bm_from(ifd, p, set, head->ring_pos, (ifd->sched_live_ | 1) & allowed);
        if (c == NULL) {
            return NULL;
        }
        if (c->q_.count != 0) {
            if (set == CBQ_SS_UNDER) {
                if (cbq_underlimit(c, now)) {
                    *lender = c;
                    return c;
                }
            } else if ((set == CBQ_SS_BORROW || c->bytes_alloc_ > 0) && cbq_can_borrow_at(c, lender, now)) {
                if (!cbq_share_blocked(ifd, c, *lender)) {
                    return c;
                }
                allowed = cbq_share_refile(ifd, c, now, allowed);
                continue;
            }
        }
        cbq_ss_refile(ifd, c, now);
    }
}

// The first class of any backlogged priority, most urgent first, that
// cbq_ss_first finds in set set among the groups in allowed.
static cbq_class *cbq_ss_find(cbq_ifd *ifd, int set, int64_t now, cbq_class **lender,
                              uint64_t allowed = ~0ULL) {
    // A ring whose set holds no group is skipped: it has no member.  A
    // search changes only the sets of the priority searched.
    uint32_t mask = ifd->backlog_mask_ & ifd->sched_pmask_[set - 1] & 0xff;
    while (mask != 0) {
        const int p = rmc_mask2pri[mask];
        mask &= ~(1U << p);
        cbq_class *c = cbq_ss_first(ifd, set, p, now, lender, allowed);
        if (c != NULL) {
            return c;
        }
    }
    return NULL;
}

// ----------------------------------------------------------- serving

// Which test a ring walk applies to a backlogged class.
enum cbq_pass { CBQ_PASS_UNDERLIMIT, CBQ_PASS_BORROW };

// Walks the backlogged priorities, most urgent first, and each ring from
// its head; returns the first class with packets that passes the test,
// with its lender, or NULL; tests at time now.  Interface lock held.
KR_HOT static cbq_class *cbq_find_class(cbq_ifd *ifd, cbq_pass pass, cbq_class **lender, int64_t now) {
    uint32_t mask = ifd->backlog_mask_ & 0xff;
    while (mask != 0) {
        const int p = rmc_mask2pri[mask];
        mask &= ~(1U << p);
        cbq_class *head = ifd->prio_ring_[p];
        cbq_class *c = head;
        while (c != NULL) {
            if (c->q_.count != 0) {
                if (pass == CBQ_PASS_UNDERLIMIT) {
                    if (cbq_underlimit(c, now)) {
                        *lender = c;
                        return c;
                    }
                } else if (cbq_can_borrow_at(c, lender, now)) {
                    return c;
                }
            }
            c = c->prio_nextp;
            if (c == head) {
                break;
            }
        }
    }
    return NULL;
}

// Serves the chosen class cl, whose packet mp (len bytes) has just been
// taken from its queue: the ring head moves past cl, an emptied queue ends
// its backlog, and the packet is charged at time now.  Interface lock held.
KR_HOT static mblk_t *cbq_serve(ifstate *ifs, cbq_class *cl, cbq_class *lender, mblk_t *mp, uint32_t len,
                                cbq_flow *flow, uint8_t *iph, cbq_url *url, int64_t now,
                                const cbq_flow_ref *ref = NULL) {
    cbq_ifd *ifd = &ifs->ifd;
    const int p = cl->priority;
    const bool empty = cl->q_.count == 0;
    if (ifd->wrr_mode && empty) {
        CBQ_TRACE(0x10, "WRR : class : %s Empty ", cl->clname);
    }
    ifd->prio_ring_[p] = cl->prio_nextp;
    if (empty) {
        if (cl->sched_set != CBQ_SS_NONE) {
            cbq_ss_drop(ifd, cl);
        }
        ifd->backlogged_[p] -= 1;
        ASSERT(ifd->backlogged_[p] >= 0);
        if (ifd->backlogged_[p] == 0) {
            ifd->backlog_mask_ &= ~(1U << p);
        }
    }
    if (ifd->wrr_mode) {
        CBQ_TRACE(0x10, "sending on class %s len : %d ", cl->clname, len);
    }
    cbq_charge(cl, len, lender, now);
    // The packet counts in its flow item as it leaves; a packet without a
    // flow (not IP, or its flow was flushed meanwhile) counts in none.
    cbq_count_flow_ref(ifs, cl, ref, flow, len, iph != NULL ? iph[1] : 0, url, now);
    return mp;
}

KR_HOT bool cbq_idle_may_send(ifstate *ifs, cbq_class *cl, int64_t *now) {
    if (ifs->ifd.backlog_mask_ != 0 || !canputnext(ifs->next_q)) {
        return false;
    }
    *now = gethrtime();
    return cbq_underlimit(cl, *now);
}

KR_HOT mblk_t *cbq_serve_now(ifstate *ifs, cbq_class *cl, mblk_t *mp, uint32_t len, cbq_flow *flow,
                             uint8_t *iph, cbq_url *url, int64_t now, const cbq_flow_ref *ref) {
    cbq_soj_record(cl, 0);
    return cbq_serve(ifs, cl, cl, mp, len, flow, iph, url, now, ref);
}

// How a packet taken for service is paid for besides the estimators.
enum cbq_take_charge {
    CBQ_TAKE_PLAIN,      // underlimit: nothing more
    CBQ_TAKE_ALLOWANCE,  // WRR allowance pass: the packet's bytes off bytes_alloc_
    CBQ_TAKE_INDEXED,    // the same, and a spent allowance moves the class in the index
};

// A class's next packets leave at its coming turns, after the other
// backlogged classes have had theirs, and on a deep queue what they were
// queued with has long left the cache by then.  So each turn fetches ahead
// what the class's next turn reads: the next packet's message, IP header
// and flow records, whose addresses its queue element holds (fetched the
// turn before), and the queue element of the packet after it, which holds
// the node that links it.  A fetch is a hint: it never faults and changes
// nothing, so an address that is stale or NULL costs nothing.  Reads the
// queue under the interface lock, as every test of a class queue here
// does: the packet path changes class queues only under it.
__attribute__((always_inline)) static inline void cbq_fetch_ahead(const cbq_list *q) {
    const cbq_node *n = q->head;
    if (n == NULL) {
        return;
    }
    const cbq_qelem *e = static_cast<const cbq_qelem *>(n->obj);
    __builtin_prefetch(e->mp);
    __builtin_prefetch(e->iph);
    __builtin_prefetch(e->flow);
    __builtin_prefetch(e->fl_l);
    __builtin_prefetch(e->fl_it);
    if (n->next != NULL) {
        const uintptr_t after = reinterpret_cast<uintptr_t>(n->next) - offsetof(cbq_qelem, qnode);
        __builtin_prefetch(reinterpret_cast<const void *>(after));
        __builtin_prefetch(reinterpret_cast<const void *>(after + 64));
        __builtin_prefetch(reinterpret_cast<const void *>(after + 128));
    }
}

// Takes the first packet of cl's queue and serves it at time now.
// Interface lock held.
KR_HOT static mblk_t *cbq_take_and_serve(ifstate *ifs, cbq_class *cl, cbq_class *lender, int64_t now,
                                         cbq_take_charge charge = CBQ_TAKE_PLAIN) {
    cbq_flow *flow = NULL;
    uint8_t *iph = NULL;
    cbq_url *url = NULL;
    uint32_t len = 0;
    cbq_flow_ref ref;
    int64_t qtime = now;
    mblk_t *mp = cl->aqm_ == NULL ? cbq_getq_ref(&cl->q_, CBQ_Q_FRONT, &flow, &iph, &url, &len, &ref, &qtime)
                                  : cbq_aqm_getq(cl, now, &flow, &iph, &url, &len, &ref, &qtime);
    ASSERT(mp != NULL);
    cbq_soj_record(cl, now - qtime);
    cbq_fetch_ahead(&cl->q_);
    if (charge != CBQ_TAKE_PLAIN) {
        cl->bytes_alloc_ -= static_cast<int64_t>(static_cast<uint64_t>(len) << 32);
        CBQ_TRACE(0x10, "WRR : class :  %s bytes_alloc_ now %lld", cl->clname,
                  static_cast<long long>(cl->bytes_alloc_));
        if (charge == CBQ_TAKE_INDEXED && cl->bytes_alloc_ <= 0 && cl->q_.count != 0) {
            cbq_ss_move(&ifs->ifd, cl, CBQ_SS_BORROW);
        }
    }
    return cbq_serve(ifs, cl, lender, mp, len, flow, iph, url, now, &ref);
}

// ------------------------------------------------- dequeueing by a scan
//
// The decisions as every class of every backlogged priority is tested in
// ring order: what the index below must choose, kept as the reference.

// The first backlogged class that is underlimit at now, in priority and
// ring order (cbq_find_class's underlimit pass), or NULL.  With kLearn
// (decisions without the index, not the reference) a pass that finds none
// also keeps in sched_under_ the first ns at which one of the backlogged
// classes will be underlimit: the least last_time - avgidle + 1, which
// is now less the largest credit seen, plus 1.  Until then the pass is
// skipped.  A charge only moves that time later; a class that starts a
// backlog (cbq_sched_activate) and configuration (cbq_sched_reindex)
// forget it.  This pass traces nothing, so skipping it changes no trace.
// Interface lock held.
template <bool kLearn>
KR_HOT static cbq_class *cbq_find_underlimit(cbq_ifd *ifd, cbq_class **lender, int64_t now) {
    if (!kLearn) {
        return cbq_find_class(ifd, CBQ_PASS_UNDERLIMIT, lender, now);
    }
    if (now < ifd->sched_under_) {
        return NULL;
    }
    int64_t best = INT64_MIN;  // largest credit seen, all <= 0
    uint32_t mask = ifd->backlog_mask_ & 0xff;
    while (mask != 0) {
        const int p = rmc_mask2pri[mask];
        mask &= ~(1U << p);
        cbq_class *head = ifd->prio_ring_[p];
        for (cbq_class *c = head; c != NULL;) {
            if (c->q_.count != 0) {
                const int64_t credit = c->avgidle + (now - c->last_time);
                if (credit > 0) {
                    ifd->sched_under_ = 0;
                    *lender = c;
                    return c;
                }
                if (credit > best) {
                    best = credit;
                }
            }
            c = c->prio_nextp;
            if (c == head) {
                break;
            }
        }
    }
    ifd->sched_under_ = best == INT64_MIN ? 0 : cbq_credit_from(now, best);
    return NULL;
}

// One packet by packet-by-packet round robin, or NULL when no class may
// send at time now.  Context: under the interface lock.
template <bool kLearn>
KR_HOT static mblk_t *cbq_prr_scan(ifstate *ifs, int64_t now) {
    cbq_ifd *ifd = &ifs->ifd;
    cbq_class *lender = NULL;
    cbq_class *cl = cbq_find_underlimit<kLearn>(ifd, &lender, now);
    if (cl == NULL) {
        cl = cbq_find_class(ifd, CBQ_PASS_BORROW, &lender, now);
    }
    if (cl == NULL) {
        return NULL;
    }
    return cbq_take_and_serve(ifs, cl, lender, now);
}

// The fewest of the rounds a borrower in deficit needs for a positive
// allowance: min is the fewest found so far, 0 for none.
static int64_t cbq_wrr_fewer_rounds(const cbq_class *c, int64_t min) {
    ASSERT(c->w_allotment_ > 0);
    const int64_t n = static_cast<int64_t>(static_cast<uint64_t>(-c->bytes_alloc_) /
                                           static_cast<uint64_t>(c->w_allotment_)) +
                      1;
    return min == 0 || n < min ? n : min;
}

// A new round for borrower c: a positive allowance restarts at one round's,
// a deficit is credited rounds of them.  True when the allowance is then
// positive.
static bool cbq_wrr_credit(cbq_class *c, int64_t rounds) {
    if (c->bytes_alloc_ > 0) {
        c->bytes_alloc_ = c->w_allotment_;
    } else {
        c->bytes_alloc_ += rounds * c->w_allotment_;
    }
    CBQ_TRACE(0x10, "WRR : class : %s bytes_alloc_now %lld", c->clname,
              static_cast<long long>(c->bytes_alloc_));
    return c->bytes_alloc_ > 0;
}

// One packet by weighted round robin, or NULL when no class may send now.
// Underlimit classes first; then borrowers with allowance left; then, if
// the root has room, a new round of allowance and another try.  Each new
// round makes at least one borrower's allowance positive and that borrower
// is served on the next try, so the loop ends.  Every test is at time now.
// Context: under the interface lock.
template <bool kLearn>
static mblk_t *cbq_wrr_scan(ifstate *ifs, int64_t now) {
    cbq_ifd *ifd = &ifs->ifd;
    int64_t rounds[CBQ_NPRIO] = {};
    cbq_class *lender = NULL;

    for (;;) {
        cbq_class *cl = cbq_find_underlimit<kLearn>(ifd, &lender, now);
        if (cl != NULL) {
            return cbq_take_and_serve(ifs, cl, lender, now);
        }

        // Allowance pass: the first borrower with a positive allowance
        // sends; the others tell how many rounds their deficit needs.
        uint32_t mask = ifd->backlog_mask_ & 0xff;
        while (mask != 0) {
            const int p = rmc_mask2pri[mask];
            mask &= ~(1U << p);
            rounds[p] = 0;
            cbq_class *head = ifd->prio_ring_[p];
            cbq_class *c = head;
            while (c != NULL) {
                if (c->q_.count != 0 && cbq_can_borrow_at(c, &lender, now)) {
                    if (c->bytes_alloc_ > 0) {
                        return cbq_take_and_serve(ifs, c, lender, now, CBQ_TAKE_ALLOWANCE);
                    }
                    rounds[p] = cbq_wrr_fewer_rounds(c, rounds[p]);
                }
                c = c->prio_nextp;
                if (c == head) {
                    break;
                }
            }
        }

        // New round, only while the link itself has room.
        cbq_class *root = ifd->root_class;
        if (root == NULL || !cbq_underlimit(root, now)) {
            return NULL;
        }
        bool refilled = false;
        mask = ifd->backlog_mask_ & 0xff;
        while (mask != 0 && !refilled) {
            const int p = rmc_mask2pri[mask];
            mask &= ~(1U << p);
            if (rounds[p] <= 0) {
                continue;
            }
            int count = 0;
            cbq_class *head = ifd->prio_ring_[p];
            cbq_class *c = head;
            while (c != NULL) {
                if (c->q_.count != 0 && cbq_can_borrow_at(c, &lender, now) && cbq_wrr_credit(c, rounds[p])) {
                    count++;
                }
                c = c->prio_nextp;
                if (c == head) {
                    break;
                }
            }
            refilled = count > 0;
        }
        if (!refilled) {
            return NULL;
        }
    }
}

// The fewest rounds any borrower of priority p in deficit that can borrow
// at now needs for a positive allowance, 0 for none.
static int64_t cbq_wrr_rounds(cbq_ifd *ifd, int p, int64_t now) {
    int64_t rounds = 0;
    cbq_class *lender = NULL;
    cbq_class *head = ifd->prio_ring_[p];
    for (cbq_class *c = head; c != NULL;) {
        if (c->q_.count != 0 && c->bytes_alloc_ <= 0 && cbq_can_borrow_at(c, &lender, now)) {
            rounds = cbq_wrr_fewer_rounds(c, rounds);
        }
        c = c->prio_nextp;
        if (c == head) {
            break;
        }
    }
    return rounds;
}

// cbq_wrr_scan's new round, for the most urgent of the priorities in
// deficit (a mask) that has a borrower in deficit that can borrow at now.
// False when none has.
static bool cbq_wrr_new_round(cbq_ifd *ifd, uint32_t deficit, int64_t now) {
    cbq_class *lender = NULL;
    while (deficit != 0) {
        const int p = rmc_mask2pri[deficit];
        deficit &= ~(1U << p);
        const int64_t rounds = cbq_wrr_rounds(ifd, p, now);
        if (rounds <= 0) {
            continue;
        }
        int count = 0;
        cbq_class *head = ifd->prio_ring_[p];
        for (cbq_class *c = head; c != NULL;) {
            if (c->q_.count != 0 && cbq_can_borrow_at(c, &lender, now) && cbq_wrr_credit(c, rounds)) {
                count++;
            }
            c = c->prio_nextp;
            if (c == head) {
                break;
            }
        }
        if (count > 0) {
            return true;
        }
    }
    return false;
}

// cbq_wrr_scan's decision as a direction without the index makes it while
// tracing is off.  The allowance pass tests only the borrowers with
// allowance left, and the rounds the others need are counted only when a
// new round is due: on a busy link most borrowers are in deficit, and
// testing each of them on every decision was most of its cost.  The
// answer is the same, since nothing between the two tests changes what a
// class may borrow at now.  Only the traces would differ, so tracing
// decides by cbq_wrr_scan.  Context: under the interface lock.
KR_HOT static mblk_t *cbq_wrr_scan_quick(ifstate *ifs, int64_t now) {
    cbq_ifd *ifd = &ifs->ifd;
    cbq_class *lender = NULL;
    for (;;) {
        cbq_class *cl = cbq_find_underlimit<true>(ifd, &lender, now);
        if (cl != NULL) {
            return cbq_take_and_serve(ifs, cl, lender, now);
        }
        uint32_t deficit = 0;  // priorities with a borrower in deficit
        uint32_t mask = ifd->backlog_mask_ & 0xff;
        while (mask != 0) {
            const int p = rmc_mask2pri[mask];
            mask &= ~(1U << p);
            cbq_class *head = ifd->prio_ring_[p];
            for (cbq_class *c = head; c != NULL;) {
                if (c->q_.count != 0) {
                    if (c->bytes_alloc_ <= 0) {
                        // Noted only when it may borrow at all: one over its
                        // rate with no lender, or over its maximum, fails
                        // cbq_can_borrow_at's first step and needs no round.
                        if (cbq_underlimit(c, now) || (c->borrowp != NULL && cbq_within_max(c, now))) {
                            deficit |= 1U << p;
                        }
                    } else if (cbq_can_borrow_at(c, &lender, now)) {
                        return cbq_take_and_serve(ifs, c, lender, now, CBQ_TAKE_ALLOWANCE);
                    }
                }
                c = c->prio_nextp;
                if (c == head) {
                    break;
                }
            }
        }
        // New round, only while the link itself has room.
        cbq_class *root = ifd->root_class;
        if (deficit == 0 || root == NULL || !cbq_underlimit(root, now) ||
            !cbq_wrr_new_round(ifd, deficit, now)) {
            return NULL;
        }
    }
}

// ----------------------------------------------- dequeueing by the index

// One packet by packet-by-packet round robin, or NULL when no class may
// send at time now: the first underlimit class, else the first that can
// borrow, in priority and ring order.  Context: under the interface lock.
static mblk_t *cbq_prr_next(ifstate *ifs, int64_t now) {
    cbq_ifd *ifd = &ifs->ifd;
    cbq_ss_wake(ifd, now);
    cbq_class *lender = NULL;
    cbq_class *cl = cbq_ss_find(ifd, CBQ_SS_UNDER, now, &lender);
    if (cl == NULL) {
        cl = cbq_ss_find(ifd, CBQ_SS_BORROW, now, &lender);
    }
    if (cl == NULL) {
        return NULL;
    }
    return cbq_take_and_serve(ifs, cl, lender, now);
}

// ------------------------------------------------ a scan that found none
//
// On a busy link most arrivals find that no class may send: the link is
// overlimit until its next packet time, and every class either waits for
// its own rate or borrows from it.  Without an index each of those
// decisions would test every backlogged class again.  A scan that finds
// none right after another that found none therefore learns the earliest
// time at which one of the backlogged classes may send, the least
// cbq_send_from among them, and decisions before that time answer NULL at
// once.  Not the first: a lone failure, as when the release loop has sent
// what an arrival allowed and asks once more, is the common case, and
// learning would cost it a second pass over the classes.
//
// Why that answer is the scan's.  Every way a class is served (underlimit;
// borrowing; in WRR borrowing with an allowance, or after a new round)
// needs cbq_can_borrow_at to succeed, and it succeeds exactly from
// cbq_send_from on in the current states of the class's lender chain.
// Those states change on a charge, which only moves the time later (see
// the index above), on configuration, which calls cbq_sched_reindex and
// forgets what was learnt, and when a class starts a backlog
// (cbq_sched_activate), which brings the time down to the new class's own
// when that is earlier.  A failed scan changes nothing: WRR credits a new
// round only when that lets a borrower send.  With tracing on every
// decision scans, so that the traces of each decision stay as they were.

// The least cbq_send_from of the backlogged classes (INT64_MAX: none).
// Interface lock held.
static int64_t cbq_quiet_until(const cbq_ifd *ifd) {
    int64_t until = INT64_MAX;
    uint32_t mask = ifd->backlog_mask_ & 0xff;
    while (mask != 0) {
        const int p = rmc_mask2pri[mask];
        mask &= ~(1U << p);
        const cbq_class *head = ifd->prio_ring_[p];
        for (const cbq_class *c = head; c != NULL;) {
            if (c->q_.count != 0) {
                const int64_t t = cbq_send_from(c);
                if (t < until) {
                    until = t;
                }
            }
            c = c->prio_nextp;
            if (c == head) {
                break;
            }
        }
    }
    return until;
}

// sched_quiet_ after one scan that found none.  Below every clock reading,
// as is 0, the value when nothing is known.
static const int64_t CBQ_QUIET_ONE_MISS = INT64_MIN;

// A decision without the index at now by scan (cbq_prr_scan,
// cbq_wrr_scan_quick or cbq_wrr_scan): NULL at once while no class may
// send, else the scan's choice, and what it tells the decisions after it.
__attribute__((always_inline)) static inline mblk_t *cbq_scan_choose(ifstate *ifs, int64_t now,
                                                                     mblk_t *(*scan)(ifstate *, int64_t)) {
    cbq_ifd *ifd = &ifs->ifd;
    if (now < ifd->sched_quiet_ && korvo_debug == 0) {
        return NULL;
    }
    mblk_t *mp = scan(ifs, now);
    if (mp != NULL) {
        ifd->sched_quiet_ = 0;
    } else {
        ifd->sched_quiet_ = ifd->sched_quiet_ == 0 ? CBQ_QUIET_ONE_MISS : cbq_quiet_until(ifd);
    }
    return mp;
}

bool cbq_sched_quiet_now(const ifstate *ifs) {
    const cbq_ifd *ifd = &ifs->ifd;
    // The clock is never negative: a learnt time that is not positive (0 and
    // CBQ_QUIET_ONE_MISS among them) has come, and the clock is not read.
    return ifd->sched_quiet_ > 0 && korvo_debug == 0 && gethrtime() < ifd->sched_quiet_;
}

static mblk_t *cbq_share_choose(ifstate *ifs, int64_t now);

// The index after a decision at now that found none: the earliest time at
// which a decision may find a class, or 0 when that time has come or is
// not known.  No member is left in an UNDER set then, and every borrower
// whose group is shown has failed its test or, in WRR, waits for a new
// round; so a class may send no earlier than the heap's first key (the
// classes that wait, and each borrower's own way to underlimit), the first
// wake of a hidden group (their lenders), or, in WRR, the time the root
// has room for a new round.  Keys are lower bounds (see the index above),
// a charge only moves them later, and a class that starts a backlog lowers
// the time to its own (cbq_sched_activate), as for the scan.
static int64_t cbq_ss_quiet_until(const cbq_ifd *ifd, int64_t now) {
    if (ifd->sched_new_ != NULL) {
        return 0;
    }
    int64_t t = ifd->sched_gmin_;
    if (ifd->sched_wait_ != NULL && ifd->sched_wait_->sched_wake < t) {
        t = ifd->sched_wait_->sched_wake;
    }
    if (ifd->wrr_mode && ifd->root_class != NULL) {
        const int64_t r = cbq_under_from(ifd->root_class);
        if (r < t) {
            t = r;
        }
    }
    return t > now ? t : 0;
}

// A decision with the index at now (cbq_prr_next or cbq_wrr_next): NULL at
// once before the time a decision that found none learnt, else next's
// choice.  The release loop asks once more after every packet it sends, and
// on a busy link that question finds none; learning costs two reads, so
// every miss learns.  With tracing on every decision runs, as for the scan.
__attribute__((always_inline)) static inline mblk_t *cbq_index_choose(ifstate *ifs, int64_t now,
                                                                      mblk_t *(*next)(ifstate *, int64_t)) {
    cbq_ifd *ifd = &ifs->ifd;
    if (now < ifd->sched_quiet_ && korvo_debug == 0) {
        return NULL;
    }
    mblk_t *mp = next(ifs, now);
    ifd->sched_quiet_ = mp != NULL ? 0 : cbq_ss_quiet_until(ifd, now);
    return mp;
}

// cbq_prr_next, or the scan of the rings without an index, at now.
KR_HOT static mblk_t *cbq_prr_choose(ifstate *ifs, int64_t now) {
    if (ifs->ifd.sharing_ != CBQ_SHARING_PRIORITY) {
        return cbq_share_choose(ifs, now);
    }
    return ifs->ifd.sched_indexed_ != 0 ? cbq_index_choose(ifs, now, cbq_prr_next)
                                        : cbq_scan_choose(ifs, now, cbq_prr_scan<true>);
}

// cbq_prr_choose now.  Context: under the interface lock.
mblk_t *_rmc_prr_dequeue_next(ifstate *ifs) {
    return cbq_prr_choose(ifs, gethrtime());
}

// The next member of set set in ring order from position start: a walk
// starts with *lap 0 and *pos start, goes to the end of the ring, then
// from 0 to before start.  The walk's cursor is a position, not a member,
// so members may leave the set on the way.  NULL at the end.
static cbq_class *cbq_bm_ring_next(cbq_ss_ring *r, int set, uint32_t start, uint64_t live, int *lap,
                                   uint32_t *pos) {
    for (; *lap < 2; (*lap)++, *pos = 0) {
        cbq_class *c = cbq_bm_ge_live(r, set, *pos, live);
        if (c != NULL && (*lap == 0 || c->ring_pos < start)) {
            *pos = c->ring_pos + 1;
            return c;
        }
        if (*lap == 1) {
            break;
        }
    }
    *lap = 2;
    return NULL;
}

// Priority p's new round: every borrower of p that can borrow at now is
// credited the rounds the one nearest to a positive allowance needs (a
// positive one restarts at one round's allowance), in ring order from the
// head; those now positive move to the BORROW_P set.  False when p has no
// such borrower.  Only the groups in allowed take part (hierarchical
// sharing; all of them otherwise).  Interface lock held.
static bool cbq_wrr_refill(cbq_ifd *ifd, int p, int64_t now, uint64_t allowed = ~0ULL) {
    const cbq_class *head = ifd->prio_ring_[p];
    if (head == NULL) {
        return false;
    }
    const uint32_t start = head->ring_pos;
    cbq_ss_ring *r = &ifd->sched_ring_[p];
    cbq_class *lender = NULL;

    // The members in ring order: from the head's position to the end, then
    // from 0 to before the head.  Members that cannot borrow are filed
    // again (and leave the set) on the first walk.
    int64_t rounds = 0;
    int lap = 0;
    uint32_t pos = start;
    for (cbq_class *c; (c = cbq_bm_ring_next(r, CBQ_SS_BORROW, start, (ifd->sched_live_ | 1) & allowed, &lap,
                                             &pos)) != NULL;) {
        if (c->q_.count != 0 && cbq_can_borrow_at(c, &lender, now)) {
            if (!cbq_share_blocked(ifd, c, lender)) {
                if (c->bytes_alloc_ <= 0) {
                    rounds = cbq_wrr_fewer_rounds(c, rounds);
                }
                continue;
            }
            allowed = cbq_share_refile(ifd, c, now, allowed);
            continue;
        }
        cbq_ss_refile(ifd, c, now);
    }
    if (rounds <= 0) {
        return false;
    }

    int count = 0;
    lap = 0;
    pos = start;
    for (cbq_class *c; (c = cbq_bm_ring_next(r, CBQ_SS_BORROW, start, (ifd->sched_live_ | 1) & allowed, &lap,
                                             &pos)) != NULL;) {
        if (cbq_wrr_credit(c, rounds)) {
            count++;
            cbq_ss_move(ifd, c, CBQ_SS_BORROW_P);
        }
    }
    return count > 0;
}

// One packet by weighted round robin, or NULL when no class may send now.
// Underlimit classes first; then borrowers with allowance left; then, if
// the root has room, a new round of allowance for the most urgent priority
// with borrowers (all of them in deficit by then) and another try, which
// serves the borrower the round made positive.  Context: under the
// interface lock.
static mblk_t *cbq_wrr_next(ifstate *ifs, int64_t now) {
    cbq_ifd *ifd = &ifs->ifd;
    cbq_ss_wake(ifd, now);
    cbq_class *lender = NULL;

    for (;;) {
        cbq_class *cl = cbq_ss_find(ifd, CBQ_SS_UNDER, now, &lender);
        if (cl != NULL) {
            return cbq_take_and_serve(ifs, cl, lender, now);
        }

        cl = cbq_ss_find(ifd, CBQ_SS_BORROW_P, now, &lender);
        if (cl != NULL) {
            return cbq_take_and_serve(ifs, cl, lender, now, CBQ_TAKE_INDEXED);
        }

        // New round, only while the link itself has room.
        cbq_class *root = ifd->root_class;
        if (root == NULL || !cbq_underlimit(root, now)) {
            return NULL;
        }
        bool refilled = false;
        uint32_t mask = ifd->backlog_mask_ & 0xff;
        while (mask != 0 && !refilled) {
            const int p = rmc_mask2pri[mask];
            mask &= ~(1U << p);
            refilled = cbq_wrr_refill(ifd, p, now);
        }
        if (!refilled) {
            return NULL;
        }
    }
}

static mblk_t *cbq_wrr_choose(ifstate *ifs, int64_t now) {
    if (ifs->ifd.sharing_ != CBQ_SHARING_PRIORITY) {
        return cbq_share_choose(ifs, now);
    }
    if (ifs->ifd.sched_indexed_ != 0) {
        return cbq_index_choose(ifs, now, cbq_wrr_next);
    }
    return korvo_debug == 0 ? cbq_scan_choose(ifs, now, cbq_wrr_scan_quick)
                            : cbq_scan_choose(ifs, now, cbq_wrr_scan<true>);
}

// ------------------------------------------------ hierarchical sharing
//
// With sharing_ CBQ_SHARING_HIERARCHICAL a lender L lends only while no
// lender strictly below L (in L's subtree of parentp links) wants to lend,
// that is has a backlogged borrower whose chain reaches it: so the spare
// of a class goes first to the classes below it that want it, and only
// what they leave goes further up, to the other subtrees of the nearest
// common ancestor that has room.  Among the borrowers of the lenders that
// may lend, priorities and the PRR/WRR rules choose as in the default
// mode, and underlimit classes go first as always.
//
// Each borrowing decision works out afresh which lenders want to lend, at
// its own clock reading: share_epoch_ is advanced, and every class above a
// lender that wants is stamped with it; a borrower whose lender carries the
// stamp waits.  Without the index the decision finds the lenders by the
// chains of the backlogged classes (what the scan costs anyway); with it,
// the lenders are those of the live groups, at most CBQ_SS_NGRP - 1, so
// the decision stays O(log n) in the classes plus O(groups * depth).  A
// borrower filed alone (every slot taken) is neither held back nor holds
// others back.  Every rule of the index stays as it is: the shares only
// narrow which groups a search looks at, so keys stay lower bounds.
// Modify and delete rebuild the index (cbq_sched_reindex), which forgets
// the groups; stamps are compared only with the current epoch, so a stale
// stamp, or none on a new class, never holds anything back.

// The class that lends to a borrower whose chain goes on at x (x
// included) at now: the first underlimit class, those below it within their
// maximum; NULL when the chain cannot lend.
static cbq_class *cbq_share_lender(cbq_class *x, int64_t now) {
    for (;; x = x->borrowp) {
        if (cbq_underlimit(x, now)) {
            return x;
        }
        if (x->borrowp == NULL || !cbq_within_max(x, now)) {
            return NULL;
        }
    }
}

// Stamps every class above l (not l): none of them may lend at this decision.
static void cbq_share_stamp_above(cbq_class *l, uint64_t epoch) {
    for (cbq_class *y = l->parentp; y != NULL && y->share_stamp != epoch; y = y->parentp) {
        y->share_stamp = epoch;  // the classes above y are stamped with it
    }
}

// True when group g (its lender lends through l at now) has a member that
// can borrow at now: the first found in any priority's borrowing sets.
// Members found unable on the way are filed again, as any search does; a
// group left without members, or hidden, is not wanting.  Runs before the
// decision's stamps are made, so that no member is held back here.
static bool cbq_share_wants(cbq_ifd *ifd, int g, int64_t now) {
    cbq_class *lender = NULL;
    if (cbq_ss_find(ifd, CBQ_SS_BORROW, now, &lender, 1ULL << g) != NULL) {
        return true;
    }
    return ifd->wrr_mode != 0 && cbq_ss_find(ifd, CBQ_SS_BORROW_P, now, &lender, 1ULL << g) != NULL;
}

// The index's groups whose lenders may lend at now under hierarchical
// sharing, with slot 0 (borrowers filed alone).  A group whose lender l has
// a parent holds the classes above l back once it is made sure of having a
// member that can borrow now (a member may have gone over its maximum since
// it was filed); one such group is enough for each chain, so a group whose
// lender's parent is held back already is not searched.  Stamps mark every
// class held back: the classes above a stamped class are stamped too.  So
// a lender whose groups are held back by one of many groups below it costs
// one search, not one per group.  A group whose lender cannot lend now is
// left out here and found by the search as before.
static uint64_t cbq_share_allowed(cbq_ifd *ifd, int64_t now) {
    const uint64_t epoch = ++ifd->share_epoch_;
    cbq_class *lends[CBQ_SS_NGRP];  // per slot checked: what its lender lends through
    uint64_t checked = 1;
    for (;;) {
        const uint64_t todo = ifd->sched_live_ & ifd->sched_gused_ & ~checked;
        if (todo == 0) {
            break;
        }
        for (uint64_t w = todo; w != 0; w &= w - 1) {
            const int g = __builtin_ctzll(w);
            checked |= 1ULL << g;
            cbq_class *l = cbq_share_lender(ifd->sched_glender_[g], now);
            lends[g] = l;
            // l is not stamped when its parent is not: its members are not
            // held back by the search that makes sure of them.
            if (l != NULL && l->parentp != NULL && l->parentp->share_stamp != epoch &&
                cbq_share_wants(ifd, g, now)) {
                cbq_share_stamp_above(l, epoch);
            }
        }
    }
    uint64_t allowed = 1;
    for (uint64_t w = ifd->sched_live_ & ifd->sched_gused_ & ~1ULL; w != 0; w &= w - 1) {
        const int g = __builtin_ctzll(w);
        if (lends[g] != NULL && lends[g]->share_stamp != epoch) {
            allowed |= 1ULL << g;
        }
    }
    return allowed;
}

// The groups in the sets that are believed able to lend: what
// cbq_share_allowed depends on besides the clock.
static inline uint64_t cbq_share_groups(const cbq_ifd *ifd) {
    return ifd->sched_live_ & ifd->sched_gused_;
}

// cbq_ss_find for a borrowing set under hierarchical sharing.  A search
// that finds none may have emptied or hidden groups, which can free
// lenders above them; it is repeated while that changed the groups and
// brings in groups not yet searched, at most once per group.
static cbq_class *cbq_share_find(cbq_ifd *ifd, int set, int64_t now, cbq_class **lender) {
    // First the search with nothing held back (a new epoch has no stamps):
    // none found there, none may send; and most decisions find a borrower
    // whose lender no lender below it can hold back, which is the answer.
    ifd->share_epoch_++;
    cbq_class *c = cbq_ss_find(ifd, set, now, lender);
    if (c == NULL || c->sched_grp == 0 || (*lender)->share_holds == 0) {
        return c;
    }
    uint64_t tried = 0;
    for (;;) {
        const uint64_t allowed = cbq_share_allowed(ifd, now);
        if ((allowed & ~tried) == 0) {
            return NULL;
        }
        tried |= allowed;
        const uint64_t groups = cbq_share_groups(ifd);
        c = cbq_ss_find(ifd, set, now, lender, allowed);
        if (c != NULL || cbq_share_groups(ifd) == groups) {
            return c;
        }
    }
}

// cbq_prr_next under hierarchical sharing.  Interface lock held.
static mblk_t *cbq_share_prr_next(ifstate *ifs, int64_t now) {
    cbq_ifd *ifd = &ifs->ifd;
    cbq_ss_wake(ifd, now);
    cbq_class *lender = NULL;
    cbq_class *cl = cbq_ss_find(ifd, CBQ_SS_UNDER, now, &lender);
    if (cl == NULL) {
        cl = cbq_share_find(ifd, CBQ_SS_BORROW, now, &lender);
    }
    if (cl == NULL) {
        return NULL;
    }
    return cbq_take_and_serve(ifs, cl, lender, now);
}

// cbq_wrr_next under hierarchical sharing: a new round goes to the
// borrowers of the lenders that may lend.  Interface lock held.
static mblk_t *cbq_share_wrr_next(ifstate *ifs, int64_t now) {
    cbq_ifd *ifd = &ifs->ifd;
    cbq_ss_wake(ifd, now);
    cbq_class *lender = NULL;
    for (;;) {
        cbq_class *cl = cbq_ss_find(ifd, CBQ_SS_UNDER, now, &lender);
        if (cl != NULL) {
            return cbq_take_and_serve(ifs, cl, lender, now);
        }
        cl = cbq_share_find(ifd, CBQ_SS_BORROW_P, now, &lender);
        if (cl != NULL) {
            return cbq_take_and_serve(ifs, cl, lender, now, CBQ_TAKE_INDEXED);
        }
        cbq_class *root = ifd->root_class;
        if (root == NULL || !cbq_underlimit(root, now)) {
            return NULL;
        }
        bool refilled = false;
        uint64_t tried = 0;
        while (!refilled) {
            const uint64_t allowed = cbq_share_allowed(ifd, now);
            if ((allowed & ~tried) == 0) {
                break;
            }
            tried |= allowed;
            const uint64_t groups = cbq_share_groups(ifd);
            uint32_t mask = ifd->backlog_mask_ & 0xff;
            while (mask != 0 && !refilled) {
                const int p = rmc_mask2pri[mask];
                mask &= ~(1U << p);
                refilled = cbq_wrr_refill(ifd, p, now, allowed);
            }
            if (cbq_share_groups(ifd) == groups) {
                break;
            }
        }
        if (!refilled) {
            return NULL;
        }
    }
}

// Stamps, for a decision without the index, every class above a lender
// that some backlogged class borrows from at now.
static void cbq_share_stamp_scan(cbq_ifd *ifd, int64_t now) {
    const uint64_t epoch = ++ifd->share_epoch_;
    uint32_t mask = ifd->backlog_mask_ & 0xff;
    while (mask != 0) {
        const int p = rmc_mask2pri[mask];
        mask &= ~(1U << p);
        cbq_class *head = ifd->prio_ring_[p];
        for (cbq_class *c = head; c != NULL;) {
            if (c->q_.count != 0) {
                cbq_class *l = cbq_share_lender(c, now);
                if (l != NULL && l != c) {
                    cbq_share_stamp_above(l, epoch);
                }
            }
            c = c->prio_nextp;
            if (c == head) {
                break;
            }
        }
    }
}

// cbq_can_borrow_at under hierarchical sharing, after cbq_share_stamp_scan.
static bool cbq_share_may_borrow(const cbq_ifd *ifd, cbq_class *c, cbq_class **lender, int64_t now) {
    return cbq_can_borrow_at(c, lender, now) != 0 && (*lender)->share_stamp != ifd->share_epoch_;
}

// The first backlogged class in priority and ring order that can borrow
// at now (with wrr, also with allowance left), with its lender, or NULL;
// nothing held back.
static cbq_class *cbq_share_first_borrower(cbq_ifd *ifd, bool wrr, cbq_class **lender, int64_t now) {
    uint32_t mask = ifd->backlog_mask_ & 0xff;
    while (mask != 0) {
        const int p = rmc_mask2pri[mask];
        mask &= ~(1U << p);
        cbq_class *head = ifd->prio_ring_[p];
        for (cbq_class *c = head; c != NULL;) {
            if (c->q_.count != 0 && (!wrr || c->bytes_alloc_ > 0) && cbq_can_borrow_at(c, lender, now)) {
                return c;
            }
            c = c->prio_nextp;
            if (c == head) {
                break;
            }
        }
    }
    return NULL;
}

// One packet under hierarchical sharing without the index, PRR or WRR
// (cbq_prr_scan, cbq_wrr_scan with borrowing narrowed to the lenders that
// may lend), or NULL when no class may send at now.  Interface lock held.
static mblk_t *cbq_share_scan(ifstate *ifs, int64_t now) {
    cbq_ifd *ifd = &ifs->ifd;
    const bool wrr = ifd->wrr_mode != 0;
    cbq_class *lender = NULL;
    for (;;) {
        cbq_class *cl = cbq_find_underlimit<true>(ifd, &lender, now);
        if (cl != NULL) {
            return cbq_take_and_serve(ifs, cl, lender, now);
        }
        // The first borrower in order (WRR: with allowance left) whose
        // lender has no lender below it is the answer without the stamps.
        cbq_class *first = cbq_share_first_borrower(ifd, wrr, &lender, now);
        if (first != NULL && lender->share_holds == 0) {
            return cbq_take_and_serve(ifs, first, lender, now, wrr ? CBQ_TAKE_ALLOWANCE : CBQ_TAKE_PLAIN);
        }
        if (first == NULL && !wrr) {
            return NULL;
        }
        cbq_share_stamp_scan(ifd, now);
        int64_t rounds[CBQ_NPRIO] = {};
        uint32_t mask = ifd->backlog_mask_ & 0xff;
        while (mask != 0) {
            const int p = rmc_mask2pri[mask];
            mask &= ~(1U << p);
            cbq_class *head = ifd->prio_ring_[p];
            for (cbq_class *c = head; c != NULL;) {
                if (c->q_.count != 0 && cbq_share_may_borrow(ifd, c, &lender, now)) {
                    if (!wrr) {
                        return cbq_take_and_serve(ifs, c, lender, now);
                    }
                    if (c->bytes_alloc_ > 0) {
                        return cbq_take_and_serve(ifs, c, lender, now, CBQ_TAKE_ALLOWANCE);
                    }
                    rounds[p] = cbq_wrr_fewer_rounds(c, rounds[p]);
                }
                c = c->prio_nextp;
                if (c == head) {
                    break;
                }
            }
        }
        // New round, only while the link itself has room.
        cbq_class *root = ifd->root_class;
        if (!wrr || root == NULL || !cbq_underlimit(root, now)) {
            return NULL;
        }
        bool refilled = false;
        mask = ifd->backlog_mask_ & 0xff;
        while (mask != 0 && !refilled) {
            const int p = rmc_mask2pri[mask];
            mask &= ~(1U << p);
            if (rounds[p] <= 0) {
                continue;
            }
            cbq_class *head = ifd->prio_ring_[p];
            for (cbq_class *c = head; c != NULL;) {
                if (c->q_.count != 0 && cbq_share_may_borrow(ifd, c, &lender, now) &&
                    cbq_wrr_credit(c, rounds[p])) {
                    refilled = true;
                }
                c = c->prio_nextp;
                if (c == head) {
                    break;
                }
            }
        }
        if (!refilled) {
            return NULL;
        }
    }
}

// A decision under hierarchical sharing at now.  Interface lock held.
static mblk_t *cbq_share_choose(ifstate *ifs, int64_t now) {
    if (ifs->ifd.sched_indexed_ != 0) {
        return ifs->ifd.wrr_mode ? cbq_share_wrr_next(ifs, now) : cbq_share_prr_next(ifs, now);
    }
    return cbq_scan_choose(ifs, now, cbq_share_scan);
}

// CBQ_SET_SHARING (0x5150) / CBQ_GET_SHARING (0x5151) on the direction
// req.ifhandle.  A change takes effect at the next decision; the index is
// rebuilt under the interface lock, so that no decision sees groups filed
// under the other mode's rules.  Context: ioctl (outer); takes the
// interface lock.
int cbq_sharing(uint8_t **pp, int cmd, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    const cbq_sharing_req req = cbq_wire_get<cbq_sharing_req>(rec);
    ifstate *ifs = cbq_ifstate_by_hdl(&cbq_modules, req.ifhandle);
    if (ifs == NULL) {
        CBQ_TRACE(1, "cbq_sharing : ifhandle %x not found", req.ifhandle);
        cbq_set_ifh(err, req.ifhandle);
        return CBQ_E_IFSTATE;
    }
    cbq_ifd *ifd = &ifs->ifd;
    if (cmd == CBQ_GET_SHARING) {
        cbq_wire_put<uint32_t>(rec + offsetof(cbq_sharing_req, sharing),
                               static_cast<uint32_t>(ifd->sharing_));
    } else {
        if (req.sharing != CBQ_SHARING_PRIORITY && req.sharing != CBQ_SHARING_HIERARCHICAL) {
            CBQ_TRACE(1, "cbq_sharing : sharing %u is not 0 or 1", req.sharing);
            cbq_set_ifh(err, req.ifhandle);
            return CBQ_E_INVAL;
        }
        mutex_enter(&ifs->module->lock);
        if (ifd->sharing_ != static_cast<int32_t>(req.sharing)) {
            ifd->sharing_ = static_cast<int32_t>(req.sharing);
            cbq_sched_reindex(ifd);
        }
        mutex_exit(&ifs->module->lock);
        CBQ_TRACE(0x80, "cbq_sharing : iface %s sharing %s", cbq_ifs_name(ifs),
                  req.sharing == CBQ_SHARING_HIERARCHICAL ? "hierarchical" : "priority");
    }
    *pp += sizeof(cbq_sharing_req);
    return 0;
}

// cbq_wrr_choose now.  Context: under the interface lock.
mblk_t *_rmc_wrr_dequeue_next(ifstate *ifs) {
    return cbq_wrr_choose(ifs, gethrtime());
}

static mblk_t *cbq_dequeue_one(ifstate *ifs, bool *more);

// The next message the scheduler lets this direction send, or NULL.  The
// clock is read once, under the lock, for the whole decision.  Context:
// packet path and scheduler timer; takes and releases the interface lock,
// so the caller holds none.
mblk_t *cbq_dequeue_next(ifstate *ifs) {
    bool more;
    return cbq_dequeue_one(ifs, &more);
}

mblk_t *cbq_dequeue_next_scan(ifstate *ifs) {
    cbq_module *m = ifs->module;
    mutex_enter(&m->lock);
    const int64_t now = gethrtime();
    mblk_t *mp = ifs->ifd.sharing_ != CBQ_SHARING_PRIORITY ? cbq_share_scan(ifs, now)
                 : ifs->ifd.wrr_mode                       ? cbq_wrr_scan<false>(ifs, now)
                                                           : cbq_prr_scan<false>(ifs, now);
    mutex_exit(&m->lock);
    return mp;
}

// cbq_dequeue_next that also tells, read under the same lock, whether any
// class still holds packets (*more), so that the release loop does not
// take the lock once more only to find every queue empty.
KR_HOT static mblk_t *cbq_dequeue_one(ifstate *ifs, bool *more) {
    cbq_module *m = ifs->module;
    mutex_enter(&m->lock);
    const int64_t now = gethrtime();
    mblk_t *mp = ifs->ifd.wrr_mode ? cbq_wrr_choose(ifs, now) : cbq_prr_choose(ifs, now);
    *more = ifs->ifd.backlog_mask_ != 0;
    mutex_exit(&m->lock);
    return mp;
}

// The release loop: while the queue after next_q accepts, passes on each
// packet the scheduler allows; stops at the first refusal of either.  Runs
// after a classified packet that may let something leave (packet path) and
// on every scheduler tick.
// Context: put or service procedure, or the scheduler timer; no lock held,
// since packets go down the stream from here.
KR_HOT void cbq_deque(ifstate *ifs) {
    ASSERT(MUTEX_NOT_HELD(&ifs->module->lock));
    bool more = true;
    while (more && canputnext(ifs->next_q)) {
        mblk_t *mp = cbq_dequeue_one(ifs, &more);
        if (mp == NULL) {
            break;
        }
        putnext(ifs->next_q, mp);
    }
}

// Scheduler timer of a shaping direction (arg: its ifstate): releases what
// the scheduler allows now and re-arms itself every clock tick.  Armed
// first with 5 ticks when the status becomes 3, cancelled when it leaves 3.
// Context: timeout, exclusive in the stream's inner perimeter; no lock.
void cbq_sched_timer(void *arg) {
    ifstate *ifs = static_cast<ifstate *>(arg);
    CBQ_TRACE(0x20, "cbq_sched_timer : popped");
    if (ifs == NULL) {
        return;
    }
    if (ifs->ifd.root_class != NULL) {
        cbq_deque(ifs);
    }
    ifs->sched_timer.id = qtimeout(ifs->q, cbq_sched_timer, ifs, 1);
}

// --------------------------------------------------------------- marking

// Sets the type-of-service byte of the IP header at iph to tos and updates
// the header checksum incrementally (RFC 1624, equation 3) over the 16-bit
// word of header bytes 0 and 1:
//     HC' = ~(~HC + ~m + m')
// so the header still verifies.  iph points to at least 12 writable header
// bytes (callers check).
void cbq_ip_set_tos(uint8_t *iph, uint8_t tos) {
    const uint32_t old_word = (static_cast<uint32_t>(iph[0]) << 8) | iph[1];
    const uint32_t new_word = (static_cast<uint32_t>(iph[0]) << 8) | tos;
    const uint32_t old_sum = (static_cast<uint32_t>(iph[10]) << 8) | iph[11];
    iph[1] = tos;
    uint32_t sum = (~old_sum & 0xffff) + (~old_word & 0xffff) + new_word;
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t new_sum = static_cast<uint16_t>(~sum & 0xffff);
    iph[10] = static_cast<uint8_t>(new_sum >> 8);
    iph[11] = static_cast<uint8_t>(new_sum & 0xff);
}

// Rewrites the type-of-service byte of the IP header at iph by the class's
// mask and mark, the checksum kept right (cbq_ip_set_tos).  Nothing without
// a header.  iph points to
// at least 12 writable header bytes (callers check).  Context: packet path,
// under the interface lock.
void cbq_mod_tos_out(cbq_class *cl, uint8_t *iph) {
    if (iph == NULL) {
        return;
    }
    const uint8_t old_tos = iph[1];
    CBQ_TRACE(0x04, "cbq_mod_tos_out : mask = %d (0x%x), mark = %d (0x%x)tos before = %d (0x%x)",
              cl->tos_out_mask, cl->tos_out_mask, cl->tos_out_mark, cl->tos_out_mark, old_tos, old_tos);

    const uint8_t new_tos =
        static_cast<uint8_t>((old_tos & ~cl->tos_out_mask) | (cl->tos_out_mark & cl->tos_out_mask));
    cbq_ip_set_tos(iph, new_tos);

    CBQ_TRACE(0x04, "cbq_mod_tos_out tos after = %d (0x%x)", new_tos, new_tos);
}
