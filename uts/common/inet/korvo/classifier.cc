// korvo packet classification: header extraction, the classifier and the
// classification entry that ties them to the fragment table and the class
// queues.
//
// Theory.
//
// Header extraction.  Every packet that is classified, queued or inspected
// is first described by a pkt_info on the stack of whoever started its
// processing.  cbq_extract_header fills its IP and TCP part: it finds the
// IPv4 header in the message (after the MAC header of a fast-path M_DATA
// frame, in the block after a DLPI unit-data primitive, or after the MAC
// and LLC headers of a raw LAN-mode frame), pulls the blocks from there on
// into one so that the header is read in place, and records addresses and
// ports from this host's side: local is the source of an outbound packet
// and the destination of an inbound one.  Values stay in network byte
// order; only the fragment offset and the lengths are worked out as
// numbers.  Nothing is validated, but nothing is read beyond the data
// either: a field that does not lie whole within the block that holds the
// header keeps its zero value.
//
// Classifier.  classify_pkt walks the class tree from the children of the
// root downwards; at each level the first child in sibling order that
// accepts the packet is taken and its children are tried next.  A class
// accepts when it has no filter, or when one of its filters (newest
// binding first) matches.  A filter matches when each of its non-empty
// item chains has a matching item: items of one kind are alternatives,
// kinds must all hold.  The packet lands in the deepest class on that path;
// when no child of the root accepts it goes to the default class, or to the
// root without one.  While the filters are being reconfigured
// (cbq_fl_configuring) packets are parked in the holding queue instead.
//
// Classification entry.  cbq_class_queue is the road from the packet path
// (and from the holding queue's reclassification) into the class queues:
//
//   extract headers -> inspection -> unfragmented: classify -> cbq_queue_packet
//                                 -> fragment: first? classify -> fragment table
//                                    -> send now / store / release complete datagram
//
// Only the first fragment of a datagram carries ports and URL, so only it is
// classified; the fragment table gives every fragment the class of the
// first one and holds fragments back once one arrives out of order.
//
// Locking.  Extraction, inspection and classification run without the
// interface lock: the class tree and the filters change only inside the
// outer perimeter, which no packet path overlaps, and the classifier writes
// nothing but time stamps.  The fragment table and the queueing run under
// the interface lock (cbq_module.lock).  cbq_queue_packet drops and retakes
// that lock around passing a packet on in the statistics modes, so no
// datagram record is touched after a call that may have dropped it unless
// the record was taken out of its table first.

#include <sys/debug.h>
#include <sys/dlpi.h>

#include <atomic>
#include <cstring>

#include "korvo.h"

// ---------------------------------------------------------------- tables

// Case folding for URL comparisons: A..Z and the bytes 193..218 map 32
// higher, every other byte to itself.  Indexed by the byte's unsigned value.
// clang-format off
const uint8_t charmap[256] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,
    16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,
    32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,
    48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,
    64,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 91,  92,  93,  94,  95,
    96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
    128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143,
    144, 145, 146, 147, 148, 149, 150, 151, 152, 153, 154, 155, 156, 157, 158, 159,
    160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175,
    176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190, 191,
    192, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239,
    240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250, 219, 220, 221, 222, 223,
    224, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239,
    240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250, 251, 252, 253, 254, 255,
};
// clang-format on

// ---------------------------------------------------------------- helpers

#define CBQ_ETHER_HDR 14  // bytes of an Ethernet / 802.3 MAC header
#define CBQ_ETHER_MIN 60  // bytes of the shortest frame, without checksum
#define CBQ_IP_MF 0x2000  // more-fragments bit of the flags word
#define CBQ_IP_OFFMASK 0x1fff
#define CBQ_IP_MIN_HDR 20  // bytes of an IPv4 header without options

// Bytes between p and end, 0 when end is not after p.
static size_t cbq_avail(const uint8_t *p, const uint8_t *end) {
    return p != NULL && end > p ? static_cast<size_t>(end - p) : 0;
}

// Reads the n bytes at offset at of a header of avail bytes into out, as
// they stand; false (out untouched) when they do not lie whole inside.
static bool cbq_rd(const uint8_t *h, size_t avail, size_t at, void *out, size_t n) {
    if (at > avail || n > avail - at) {
        return false;
    }
    std::memcpy(out, h + at, n);
    return true;
}

// Host value of the big-endian 16-bit field at h.
static uint16_t cbq_be16(const uint8_t *h) {
    return static_cast<uint16_t>((static_cast<uint16_t>(h[0]) << 8) | h[1]);
}

// --------------------------------------------------------- extraction

// Fills the IP and TCP members of pkt from the message: the role-swapped
// addresses and ports, protocol, fragment fields, TCP fields, the accounted
// length and the header's place (iph, data_end).  Does nothing but trace
// when iph is already set.  May pull the message's blocks together (the
// result of the pull-up is not needed: on failure the header is read from
// the blocks as they are).  Context: packet path (put or srv), fragment
// release, reclassification; no lock needed.
void cbq_extract_header(ifstate *ifs, mblk_t *mp, pkt_info *pkt) {
    if (pkt->iph != NULL) {
        CBQ_TRACE(0x04, "cbq_extract_header : IP header already extracted");
        return;
    }
    pkt->is_ip = 1;
    pkt->lport = 0;
    pkt->rport = 0;
    const bool in = ifs->dir == CBQ_DIR_IN;
    CBQ_TRACE(0x04,
              in ? "cbq_extract_header : incoming pkt for ifstate %p"
                 : "cbq_extract_header : outgoing pkt for ifstate %p",
              static_cast<void *>(ifs));

    const cbq_module *m = ifs->module;
    const uint32_t macsz = m->mac_addr_sz;
    mblk_t *ipb;     // the block that holds the IP header
    size_t off = 0;  // the header's offset in it

    if (ifs->iface_mode == CBQ_IFACE_NORMAL) {
        if (DB_TYPE(mp) == M_DATA) {
            if (MBLKL(mp) == macsz) {
                CBQ_TRACE(0x04, "cbq_extract_header : fastpath using b_cont");
                ipb = mp->b_cont;
            } else {
                CBQ_TRACE(0x04, "cbq_extract_header : fastpath using mac_addr_sz=%d", macsz);
                ipb = mp;
                off = in ? 0 : macsz;
            }
            pkt->len = static_cast<uint32_t>(msgdsize(mp)) + (in ? macsz : 0);
        } else {
            CBQ_TRACE(0x04, "cbq_extract_header : not fastpath. mac_addr_sz = %d", macsz);
            ipb = mp->b_cont;
            pkt->len = (ipb != NULL ? static_cast<uint32_t>(msgdsize(ipb)) : 0) + macsz;
            CBQ_TRACE(0x04, "cbq_extract_header : msgdsize = %d, len = %d", static_cast<int>(msgdsize(mp)),
                      pkt->len);
        }
        if (ipb != NULL && ipb->b_cont != NULL) {
            (void)pullupmsg(ipb, -1);  // a single block is whole already
        }
        if (!in && (m->dl_mac_type == DL_CSMACD || m->dl_mac_type == DL_ETHER) && pkt->len < CBQ_ETHER_MIN) {
            pkt->len = CBQ_ETHER_MIN;
        }
    } else {
        ipb = mp;
        (void)pullupmsg(mp, -1);
        off = CBQ_ETHER_HDR;
        if (pkt->frame_type == 2) {
            // LLC: one control octet in U format (both low bits of the
            // frame's byte 16 set), else two.
            uint8_t ctl = 0;
            const bool have = cbq_rd(mp->b_rptr, MBLKL(mp), 16, &ctl, 1);
            off = have && (ctl & 3) == 3 ? 17 : 18;
        }
        CBQ_TRACE(0x04, "cbq_extract_header : extracting IP header from a mac frame with pseudo_hdr_sz = %d",
                  static_cast<int>(off));
    }

    if (ipb == NULL) {
        // No block holds the header: nothing to read, every field stays 0.
        CBQ_TRACE(0x04, "cbq_extract_header : no IP header in message");
        pkt->dir = in ? CBQ_DIR_IN : CBQ_DIR_OUT;
        return;
    }
    // A header that would start beyond the data is taken to start at its
    // end: it has no readable field.
    const size_t blen = MBLKL(ipb);
    uint8_t *h = ipb->b_rptr + (off < blen ? off : blen);
    pkt->iph = h;
    pkt->data_end = ipb->b_wptr;
    const size_t avail = cbq_avail(h, ipb->b_wptr);

    CBQ_TRACE(0x04, (reinterpret_cast<uintptr_t>(h) & 3) == 0
                        ? "cbq_extract_header : extracting aligned header "
                        : "cbq_extract_header : extracting non aligned header ");

    // IPv4 header, from a copy of its fixed 20 bytes as far as they lie in
    // the block (byte-wise, so at any alignment); a field not wholly copied
    // stays 0.
    uint8_t ip[CBQ_IP_MIN_HDR] = {};
    const size_t got = avail < sizeof ip ? avail : sizeof ip;
    if (got == sizeof ip) {
        std::memcpy(ip, h, sizeof ip);  // the common case, a fixed-size copy
    } else if (got != 0) {
        std::memcpy(ip, h, got);
    }
    const uint32_t hlen = got >= 1 ? static_cast<uint32_t>(ip[0] & 0x0f) * 4 : 0;
    const bool have_total = got >= 4;
    const uint16_t total = cbq_be16(ip + 2);
    if (got >= 6) {
        std::memcpy(&pkt->ident, ip + 4, 2);
    }
    const uint16_t u2 = cbq_be16(ip + 6);
    if (got >= 8) {
        pkt->mflag = static_cast<uint16_t>(u2 & CBQ_IP_MF);
        pkt->offset = static_cast<uint16_t>((u2 & CBQ_IP_OFFMASK) * 8);
        pkt->end = static_cast<uint16_t>(pkt->offset + total - hlen);
    }
    const bool have_proto = got >= 10;
    pkt->proto = ip[9];
    if (got >= 16) {
        std::memcpy(&pkt->laddr, ip + 12, 4);
    }
    if (got >= 20) {
        std::memcpy(&pkt->raddr, ip + 16, 4);
    }

    // Transport fields: first fragment or unfragmented datagram only.
    if (pkt->offset == 0 && have_proto && (pkt->proto == 6 || pkt->proto == 17)) {
        if (avail >= hlen + 4) {
            std::memcpy(&pkt->lport, h + hlen, 2);
            std::memcpy(&pkt->rport, h + hlen + 2, 2);
        } else {
            (void)cbq_rd(h, avail, hlen, &pkt->lport, 2);
            (void)cbq_rd(h, avail, hlen + 2, &pkt->rport, 2);
        }
        if (pkt->proto == 6) {
            (void)cbq_rd(h, avail, hlen + 4, &pkt->tcp_seq, 4);
            (void)cbq_rd(h, avail, hlen + 8, &pkt->tcp_ack, 4);
            (void)cbq_rd(h, avail, hlen + 13, &pkt->tcp_flags, 1);
            uint8_t doff = 0;
            if (have_total && cbq_rd(h, avail, hlen + 12, &doff, 1)) {
                pkt->tcp_len = (static_cast<uint32_t>(total) - hlen) - static_cast<uint32_t>(doff >> 4) * 4;
            }
        }
    }

    if (in) {
        const uint32_t a = pkt->laddr;
        pkt->laddr = pkt->raddr;
        pkt->raddr = a;
        const uint16_t p = pkt->lport;
        pkt->lport = pkt->rport;
        pkt->rport = p;
        pkt->dir = CBQ_DIR_IN;
    } else {
        pkt->dir = CBQ_DIR_OUT;
    }

    uint8_t tos = 0;
    (void)cbq_rd(h, avail, 1, &tos, 1);
    CBQ_TRACE(0x04, "cbq_extract_header : laddr=%x, raddr=%x, lport=%d rport=%d, proto=%d tos=%x", pkt->laddr,
              pkt->raddr, pkt->lport, pkt->rport, pkt->proto, tos);
    CBQ_TRACE(0x04, "cbq_extract_header : ident=0x%x, u2=0x%x ,u1=0x%x ,mflag=0x%x , offset=0x%x, end=0x%x",
              pkt->ident, u2, u2 & 0x3fff, pkt->mflag, pkt->offset, pkt->end);
}

// ------------------------------------------------------ token compares

// Prefix comparison: 0 when the NUL-terminated pattern p is a prefix of the
// packet text t, else -1.  A missing text counts as empty.  Context: any.
int fstrcmp(const char *p, const char *t) {
    if (p == NULL) {
        return 0;
    }
    if (t == NULL) {
        t = "";
    }
    for (;; p++, t++) {
        if (*p == '\0') {
            return 0;
        }
        if (*t == '\0' || *p != *t) {
            return -1;
        }
    }
}

// fstrcmp with both sides folded through charmap.
int fstrcasecmp(const char *p, const char *t) {
    if (p == NULL) {
        return 0;
    }
    if (t == NULL) {
        t = "";
    }
    for (;; p++, t++) {
        if (*p == '\0') {
            return 0;
        }
        if (*t == '\0' || charmap[static_cast<uint8_t>(*p)] != charmap[static_cast<uint8_t>(*t)]) {
            return -1;
        }
    }
}

// Comparison from the end: walks pattern p and packet token t backwards by
// their lengths; 0 when all the characters they have in common from the
// end agree (whichever token runs out first), else -1.  Context: any.
static int cbq_bstr(const cbq_url_token *p, const cbq_url_token *t, bool fold) {
    const char *ps = p->text;
    const char *ts = t->text;
    uint32_t i = ps != NULL ? p->len : 0;
    uint32_t j = ts != NULL ? t->len : 0;
    while (i > 0 && j > 0) {
        uint8_t a = static_cast<uint8_t>(ps[i - 1]);
        uint8_t b = static_cast<uint8_t>(ts[j - 1]);
        if (fold) {
            a = charmap[a];
            b = charmap[b];
        }
        if (a != b) {
            return -1;
        }
        i--;
        j--;
    }
    return 0;
}

int bstrcmp(const cbq_url_token *p, const cbq_url_token *t) {
    return cbq_bstr(p, t, false);
}

int bstrcasecmp(const cbq_url_token *p, const cbq_url_token *t) {
    return cbq_bstr(p, t, true);
}

static bool cbq_tok_empty(const cbq_url_token *t) {
    return t->len == 0 || t->text == NULL;
}

// Exact comparison of two non-empty tokens.
static bool cbq_tok_equal(const cbq_url_token *p, const cbq_url_token *t, bool fold) {
    if (p->len != t->len) {
        return false;
    }
    for (uint32_t i = 0; i < p->len; i++) {
        uint8_t a = static_cast<uint8_t>(p->text[i]);
        uint8_t b = static_cast<uint8_t>(t->text[i]);
        if (fold) {
            a = charmap[a];
            b = charmap[b];
        }
        if (a != b) {
            return false;
        }
    }
    return true;
}

// One pattern token p against a packet token t by p's match type; 0 on a
// match, 1 otherwise.
static int cbq_tok(const cbq_url_token *p, const cbq_url_token *t, bool fold) {
    if (cbq_tok_empty(p)) {
        if (p->type == 5) {
            return cbq_tok_empty(t) ? 0 : 1;
        }
        return 0;
    }
    if (cbq_tok_empty(t)) {
        return p->type == 1 ? 0 : 1;
    }
    switch (p->type) {
        case 0:
            return 0;
        case 1:
        case 2:
            return cbq_tok_equal(p, t, fold) ? 0 : 1;
        case 3:
            return (fold ? fstrcasecmp(p->text, t->text) : fstrcmp(p->text, t->text)) == 0 ? 0 : 1;
        case 4:
            return cbq_bstr(p, t, fold) == 0 ? 0 : 1;
        default:  // 5 and undefined types: no non-empty token matches
            return 1;
    }
}

// Token comparison, case-sensitive: 0 when packet token t satisfies
// pattern token p, non-zero otherwise.  Context: any.
int tokcmp(const cbq_url_token *p, const cbq_url_token *t) {
    return cbq_tok(p, t, false);
}

// Token comparison ignoring letter case (through charmap).
int tokcasecmp(const cbq_url_token *p, const cbq_url_token *t) {
    return cbq_tok(p, t, true);
}

// URL test of a filter's URL pattern against the packet's URL record: 0
// when every token agrees, -1 at the first that does not.  Each part of the
// packet's URL is taken unescaped when the record has that form.  Context:
// packet path, no lock.
int urlcmp(const cbq_url *pattern, const cbq_url *url) {
    if (pattern == NULL || url == NULL) {
        return -1;
    }
    // The packet's form of a part: unescaped when present.
    auto part = [url](int slot) -> const cbq_url_token * {
        const cbq_url_token *u = &url->tok[CBQ_URL_UNESC + slot];
        return u->text != NULL ? u : &url->tok[slot];
    };
    if (tokcasecmp(&pattern->tok[CBQ_URL_PROTO], part(CBQ_URL_PROTO)) != 0) {
        CBQ_TRACE(0x05, "urlcmp : proto doesn't match");
        return -1;
    }
    if (tokcmp(&pattern->tok[CBQ_URL_USER], part(CBQ_URL_USER)) != 0) {
        CBQ_TRACE(0x05, "urlcmp : user doesn't match");
        return -1;
    }
    if (tokcasecmp(&pattern->tok[CBQ_URL_HOST], part(CBQ_URL_HOST)) != 0) {
        CBQ_TRACE(0x05, "urlcmp : host doesn't match");
        return -1;
    }
    if (tokcmp(&pattern->tok[CBQ_URL_PORT], part(CBQ_URL_PORT)) != 0) {
        CBQ_TRACE(0x05, "urlcmp : port doesn't match");
        return -1;
    }
    if (tokcmp(&pattern->tok[CBQ_URL_PATH], part(CBQ_URL_PATH)) != 0) {
        CBQ_TRACE(0x05, "urlcmp : path_start doesn't match");
        return -1;
    }
    if (tokcmp(&pattern->tok[CBQ_URL_PATH_END], part(CBQ_URL_PATH)) != 0) {
        CBQ_TRACE(0x05, "urlcmp : path_end doesn't match");
        return -1;
    }
    return 0;
}

// --------------------------------------------------------- classifier

// True when an item of the address chain it matches addr (an item of
// address 0 matches any).  side and kind name the chain in the traces.
__attribute__((always_inline)) static inline bool cbq_addr_chain_match(const cbq_addr_item *it, uint32_t addr,
                                                                       const char *side, const char *kind) {
    for (; it != NULL; it = it->next) {
        if (it->addr == 0 || (addr & it->mask) == it->addr) {
            CBQ_TRACE(0x04, "check_one_filter : MATCH FOUND for %s=0x%x", side, addr);
            return true;
        }
        CBQ_TRACE(0x04, "check_one_filter : no match for %s item %p", kind, static_cast<const void *>(it));
    }
    return false;
}

// Filter test: 1 when every non-empty item chain of fl has an item that
// matches the packet, else 0; chains are tried in the order local
// addresses, remote addresses, ports, TOS, URL and the first failing one
// ends the test.  Context: packet path, no lock (filters change only in
// the outer perimeter).  Inlined into the class test, which runs it about
// ten times per packet in a hierarchy of a few dozen filters: the call
// itself would cost a third of the test.
__attribute__((always_inline)) static inline int cbq_filter_test(const cbq_filter *fl, const pkt_info *pkt) {
    CBQ_TRACE(0x04, "check_one_filter : checking filter %s (0x%p)", fl->flname,
              static_cast<const void *>(fl));

    if (fl->loc_items != NULL && !cbq_addr_chain_match(fl->loc_items, pkt->laddr, "src", "laddr")) {
        return 0;
    }
    if (fl->rem_items != NULL && !cbq_addr_chain_match(fl->rem_items, pkt->raddr, "dst", "raddr")) {
        return 0;
    }
    if (fl->port_items != NULL) {
        const cbq_port_item *it = fl->port_items;
        for (; it != NULL; it = it->next) {
            if ((it->lport == 0 || it->lport == pkt->lport) && (it->rport == 0 || it->rport == pkt->rport) &&
                (it->proto == 0 || it->proto == pkt->proto)) {
                CBQ_TRACE(0x04, "check_one_filter : MATCH FOUND for sport=%d, dport=%d, proto=%d", pkt->lport,
                          pkt->rport, pkt->proto);
                break;
            }
            CBQ_TRACE(0x04, "check_one_filter : no match for srv item %p", static_cast<const void *>(it));
        }
        if (it == NULL) {
            return 0;
        }
    }
    if (fl->tos_items != NULL) {
        uint8_t tos = 0;
        (void)cbq_rd(pkt->iph, cbq_avail(pkt->iph, pkt->data_end), 1, &tos, 1);
        const cbq_tos_item *it = fl->tos_items;
        for (; it != NULL; it = it->next) {
            if (it->tos_in_mask == 0 || (tos & it->tos_in_mask) == it->tos_in_match) {
                CBQ_TRACE(0x04, "check_one_filter : MATCH FOUND for tos=%d", tos);
                break;
            }
            CBQ_TRACE(0x04, "check_one_filter : no match for tos item %p", static_cast<const void *>(it));
        }
        if (it == NULL) {
            return 0;
        }
    }
    if (fl->url_items != NULL) {
        if (pkt->url == NULL) {
            CBQ_TRACE(0x04, "check_one_filter : no url match as no url rcvd");
            return 0;
        }
        const cbq_url_item *it = fl->url_items;
        for (; it != NULL; it = it->next) {
            if (urlcmp(&it->url, pkt->url) == 0) {
                CBQ_TRACE(0x04, "check_one_filter : MATCH FOUND for url_item %p",
                          static_cast<const void *>(it));
                break;
            }
            CBQ_TRACE(0x04, "check_one_filter : no match for url_item %p", static_cast<const void *>(it));
        }
        if (it == NULL) {
            return 0;
        }
    }
    return 1;
}

// The filter test above, for callers outside the class test.  Context:
// packet path, no lock.
int check_one_filter(cbq_filter *fl, pkt_info *pkt) {
    if (fl == NULL) {
        return 0;
    }
    return cbq_filter_test(fl, pkt);
}

// Sets a list entry's last-use time.  Put procedures of one stream (and of
// several streams sharing a filter) run concurrently and classify without a
// lock, so the store is atomic; readers (queries, expiry) need only some
// recent value.  Context: packet path, no lock.
static inline void cbq_touch(cbq_node *n, int64_t now) {
    std::atomic_ref<int64_t>(n->time).store(now, std::memory_order_relaxed);
}

// Class test: 1 when cl accepts the packet (it has no filter, or one of
// its filters matches, newest binding first), else 0.  On acceptance the
// list entries of the class (and, through a filter, of its ancestors, the
// binding and the filter) get the time of the test as their last use.
// The clock is read once, when the class accepts: a refusing test, the
// common case, costs no clock read.  Inlined into the classifier's walk
// like the filter test.  cl is not NULL.  Context: packet path, no lock.
__attribute__((always_inline)) static inline int cbq_class_test(cbq_class *cl, const pkt_info *pkt) {
    CBQ_TRACE(0x04, "check_one_class : checking class %s (0x%p)", cl->clname, static_cast<void *>(cl));
    if (cl->filters.head == NULL) {
        CBQ_TRACE(0x04, "check_one_class : NO FILTER -> MATCH FOUND");
        cbq_touch(cl->node, gethrtime());
        return 1;
    }
    for (cbq_node *b = cl->filters.head; b != NULL; b = b->next) {
        cbq_filter *fl = static_cast<cbq_filter *>(b->obj);
        if (fl != NULL && cbq_filter_test(fl, pkt)) {
            const int64_t now = gethrtime();
            CBQ_TRACE(0x04, "check_one_class : MATCH FOUND");
            for (cbq_class *c = cl; c != NULL; c = c->parentp) {
                cbq_touch(c->node, now);
            }
            cbq_touch(b, now);
            if (fl->node != NULL) {
                cbq_touch(fl->node, now);
            }
            return 1;
        }
    }
    return 0;
}

// The class test above, for callers outside the classifier's walk.
// Context: packet path, no lock.
int check_one_class(cbq_class *cl, pkt_info *pkt) {
    if (cl == NULL) {
        return 0;
    }
    return cbq_class_test(cl, pkt);
}

// The class of the direction's hierarchy that receives the packet: the
// deepest class on the path of first accepting children below the root,
// else the default class, else the root.  NULL when the filters are being
// reconfigured: the packet was then parked at the front of the holding
// queue (or freed when that is full) and the caller must not touch it.
// Context: packet path or reclassification, interface lock not held.
cbq_class *classify_pkt(ifstate *ifs, mblk_t *mp, pkt_info *pkt) {
    if (cbq_fl_configuring) {
        // The packet keeps its flow and URL for its reclassification.
        (void)cbq_addq(&ifs->holdq, mp, NULL, pkt, CBQ_Q_FRONT);
        return NULL;
    }
    cbq_class *root = ifs->ifd.root_class;
    cbq_class *cand = ifs->ifd.default_class;
    cbq_class *level = root != NULL ? root->childp : NULL;
    while (level != NULL) {
        cbq_class *c = level;
        while (c != NULL && !cbq_class_test(c, pkt)) {
            c = c->nextp;
        }
        if (c == NULL) {
            break;
        }
        cand = c;
        level = c->childp;
    }
    if (cand != NULL) {
        CBQ_TRACE(0x04, "classify_pkt : packet sent to class %s (0x%p)", cand->clname,
                  static_cast<void *>(cand));
        return cand;
    }
    CBQ_TRACE(0x04, "classify_pkt : packet sent to root class %s (0x%p)", root != NULL ? root->clname : "",
              static_cast<void *>(root));
    return root;
}

// ------------------------------------------------- classification entry

// Queues mp on cl under the interface lock, without a datagram; from the
// packet path (release 1) it may leave at once instead.  1 when it left.
static int cbq_queue_locked(ifstate *ifs, cbq_class *cl, mblk_t *mp, pkt_info *pkt, int release) {
    mblk_t *now = NULL;
    mutex_enter(&ifs->module->lock);
    if (release) {
        now = cbq_queue_or_release(ifs, cl, mp, pkt);
    } else {
        cbq_queue_packet(ifs, cl, mp, NULL, pkt);
    }
    mutex_exit(&ifs->module->lock);
    if (now == NULL) {
        return 0;
    }
    putnext(ifs->next_q, now);
    return 1;
}

// The entry from the packet path (and the holding queue's reclassification)
// into the class queues: extracts the headers, lets the application
// inspection see the packet, finds its class (the classifier, or for later
// fragments the fragment table) and queues it.  The message is taken over
// in every case: queued, parked, stored, passed on or freed.  pkt is the
// caller's zeroed record, possibly with flow, url and len preset.
// Context: packet path (put or srv) or configuration (reclassification);
// the interface lock is not held on entry and is taken here for the
// fragment table and the queueing.
void cbq_class_queue(ifstate *ifs, mblk_t *mp, pkt_info *pkt) {
    (void)cbq_class_queue_rel(ifs, mp, pkt, 0);
}

int cbq_class_queue_rel(ifstate *ifs, mblk_t *mp, pkt_info *pkt, int release) {
    cbq_module *m = ifs->module;
    ASSERT(MUTEX_NOT_HELD(&m->lock));

    if (ifs->iface_mode == CBQ_IFACE_PAIRED) {
        // The MAC members and is_ip; frames that are not IP are not
        // classified.
        cbq_extract_frame_header(ifs, mp, pkt);
        if (!pkt->is_ip) {
            cbq_class *cl = ifs->ifd.default_class;
            if (cl != NULL) {
                CBQ_TRACE(0x02, "cbq_class_queue : non IP pkt sent to default class of iface %s",
                          cbq_ifs_name(ifs));
            } else {
                cl = ifs->ifd.root_class;
                CBQ_TRACE(0x02, "cbq_class_queue : non IP pkt sent to root class of iface %s",
                          cbq_ifs_name(ifs));
            }
            cbq_queue_locked(ifs, cl, mp, pkt, 0);
            return 0;
        }
    }

    if (ifs->ifd.root_class == NULL) {
        // No hierarchy to classify into (callers test this first): the
        // packet goes on unshaped rather than be lost.
        putnext(ifs->next_q, mp);
        return 0;
    }
    cbq_extract_header(ifs, mp, pkt);
    // Application inspection, without the interface lock; it may set
    // pkt->flow and pkt->url and create dynamic filters.  A packet that
    // already names its flow was inspected before it was parked in the
    // holding queue: seeing it again would count its request or response
    // twice in the flow.
    if (pkt->flow == NULL) {
        cbq_extract_url(ifs, mp, pkt);
        cbq_extract_ftp_port(ifs, mp, pkt);
        cbq_extract_tftp_port(ifs, mp, pkt);
    }

    if (pkt->mflag == 0 && pkt->offset == 0) {
        CBQ_TRACE(0x04, "cbq_class_queue : classifying an IP datagram");
        cbq_class *cl = classify_pkt(ifs, mp, pkt);
        if (cl == NULL) {
            return 0;  // parked
        }
        return cbq_queue_locked(ifs, cl, mp, pkt, release);
    }

    CBQ_TRACE(0x04, "cbq_class_queue : classifying an IP fragment");
    const bool first = pkt->offset == 0;
    cbq_class *cl = NULL;
    if (first) {
        cl = classify_pkt(ifs, mp, pkt);
        if (cl == NULL) {
            return 0;  // parked
        }
    }

    mutex_enter(&m->lock);
    int disp = CBQ_FRAG_CALLER;
    cbq_dtgm *d = insert_frag_in_tbl(ifs, mp, pkt, &disp);
    if (d == NULL) {
        CBQ_TRACE(0x01, "cbq_class_queue : insert_frag_in_tbl() returned NULL");
        cbq_queue_packet(ifs, ifs->ifd.root_class, mp, NULL, pkt);
        mutex_exit(&m->lock);
        return 0;
    }
    if (disp == CBQ_FRAG_QUEUED) {
        // Queued on the root with its datagram; the lock may have been
        // dropped meanwhile, so the record is not looked at again.
        mutex_exit(&m->lock);
        return 0;
    }

    CBQ_TRACE(0x04, "cbq_class_queue : to_keep=%d to_delete=%d", d->to_keep, d->to_delete);
    // Whether this fragment completed the datagram is read before anything
    // may drop the lock: the one fragment that completes a datagram
    // releases it, and a datagram it does not complete is not looked at
    // after its fragment was queued.
    const bool complete = d->complete != 0;
    if (d->cl != NULL) {
        pkt->flow = d->flow;
    } else if (first) {
        d->cl = cl;
    }
    cbq_class *dcl = d->cl;
    bool send = false;
    cbq_dtgm *sd = NULL;
    if (disp == CBQ_FRAG_CALLER) {
        if (d->to_delete) {
            CBQ_TRACE(0x04, "cbq_class_queue : freeing the frag marked to delete");
            freemsg(mp);
        } else {
            // In order behind a classified first fragment: it goes now, with
            // its datagram.  Any other fragment the table did not keep (only
            // a malformed one, of zero length) follows the datagram's class
            // alone rather than be lost.
            send = true;
            if (d->expected != 0 && !complete) {
                sd = d;
            }
        }
    }
    if (complete) {
        CBQ_TRACE(0x04, "cbq_class_queue : reassembly done");
        (void)cbq_delete_dtgm(ifs, d, CBQ_DTGM_QUEUE);
    }
    if (send) {
        cbq_queue_packet(ifs, dcl != NULL ? dcl : ifs->ifd.root_class, mp, sd, pkt);
    }
    mutex_exit(&m->lock);
    return 0;
}
