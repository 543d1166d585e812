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
KR_HOT void cbq_extract_header(ifstate *ifs, mblk_t *mp, pkt_info *pkt) {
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

// The reference walk: the deepest class on the path of first accepting
// children below the root, else the default class, else the root (NULL
// without a root).  Context: packet path or reclassification, interface
// lock not held.
__attribute__((always_inline)) static inline cbq_class *cbq_walk(ifstate *ifs, const pkt_info *pkt) {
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
    return cand != NULL ? cand : root;
}

cbq_class *cbq_classify_walk(ifstate *ifs, const pkt_info *pkt) {
    return cbq_walk(ifs, pkt);
}

// ------------------------------------------------- compiled classifier
//
// The walk costs one filter test per binding it passes: a packet that
// matches the last of a thousand port filters pays a thousand tests.  The
// compiled form answers the same question from an index built when the
// configuration changes.
//
// Each sibling group of the tree (the children of one class) is a level.
// The bindings of a level, in the walk's order (sibling order, then newest
// binding first), are its rules; a class without filters is a rule that
// accepts everything, and so is a filter without items.  The walk takes the
// first rule that matches, so a level's answer is the rule of the lowest
// index that matches.  Only levels the walk can reach are compiled, and a
// level's rules stop at its first rule that accepts everything.
//
// Every rule is entered under one of its filter's item chains, the most
// selective of those the index can hold:
//   ports     every port item names a port or the protocol: the item's
//             fields that are not 0 form an exact key, probed once per
//             combination of named fields that occurs at the level;
//   addresses every item has a non-zero address: the key is the masked
//             address with its mask, probed once per mask that occurs at
//             the level (at most CBQ_CLS_MASKS per side; items whose
//             address has bits outside the mask never match and are left
//             out);
// and otherwise stays on the level's residual list.  A rule can match a
// packet only if its chain has a matching item, so the rules found under
// the packet's keys plus the residual ones hold every rule that can match.
// Each candidate is then confirmed with the walk's own filter test, in
// index order, stopping at the first that holds: the index only rules out,
// it never decides.  The level's answer is then stamped exactly as the
// walk stamps it.
//
// One open-addressing table per direction holds every key (level, chain,
// pattern or mask, value) with its rules in ascending order.
//
// Validity.  cbq_cls_gen counts configuration changes; a compiled form
// answers only while it carries the current count, and only with tracing
// of the classifier off (the walk's traces are then written as ever).
// Compiling needs memory; without it the direction keeps classifying by
// the walk.  Compiled forms change and are freed only inside the outer
// perimeter, exclusive of every packet path.

#define CBQ_CLS_NONE 0xffffffffU  // no rule, no level
#define CBQ_CLS_MASKS 16          // distinct masks probed per side and level

// Key kinds (byte 1 of a key's first word).
#define CBQ_CLS_K_PORT 1
#define CBQ_CLS_K_LOC 2
#define CBQ_CLS_K_REM 3

// One binding of a reachable class, in the walk's order.  The list entries
// the lookup stamps are copied in (they are fixed from the creation of
// their records until the records go, and the records go only by commands
// that recompile), so that a lookup loads neither the class nor the filter.
struct cbq_cls_rule {
    cbq_class *cl;         // the class
    cbq_node *binding;     // its entry in cl->filters; NULL: cl has no filter
    cbq_filter *fl;        // the bound filter; NULL with binding NULL
    cbq_node *cl_node;     // cl->node
    cbq_node *fl_node;     // fl->node, or NULL
    uint32_t child_level;  // level of cl's children, or CBQ_CLS_NONE
    uint32_t exact;        // 1: filed under the filter's only item chain, so a key found is a match
};

// The children of one class.
struct cbq_cls_level {
    uint32_t always;     // first rule that accepts every packet, or CBQ_CLS_NONE
    uint32_t resid_off;  // residual rules: resid[resid_off .. + resid_cnt)
    uint32_t resid_cnt;
    uint32_t mask_off;  // masks[mask_off ..]: nloc local masks, then nrem remote
    uint16_t nloc;
    uint16_t nrem;
    uint32_t port_pats;  // bit p: port pattern p probed (1 lport, 2 rport, 4 proto)
};

// Table slot: a key and its rules post[off .. + cnt), ascending; cnt 0 empty.
// The first of them and whether it is exact are copied in: most keys of a
// large table have one rule, and a probe that finds an exact first rule
// answers from the slot without loading post or the rule.
struct cbq_cls_slot {
    uint64_t k1;  // level << 32 | kind << 8 | port pattern
    uint64_t k2;  // ports and protocol, or mask << 32 | masked address
    uint32_t off;
    uint32_t cnt;
    uint32_t first;        // post[off]
    uint32_t first_exact;  // rules[first].exact
};

// A direction's compiled bindings; every array is a kmem block of cap
// elements.
struct cbq_clsidx {
    uint32_t gen;         // cbq_cls_gen it was compiled at
    cbq_class *root;      // root_class it was compiled for
    cbq_class *first;     // root_class->childp then
    cbq_node *root_node;  // root->node
    uint32_t nslots;      // power of 2
    cbq_cls_slot *slots;
    cbq_cls_rule *rules;
    cbq_cls_level *levels;
    uint32_t *resid;
    uint32_t *masks;
    uint32_t *post;
    uint32_t nrules, cap_rules;
    uint32_t nlevels, cap_levels;
    uint32_t nresid, cap_resid;
    uint32_t nmasks, cap_masks;
    uint32_t npost;
};

uint32_t cbq_cls_gen;            // configuration changes that can alter a class choice
static uint32_t cbq_cls_synced;  // cbq_cls_gen at the last cbq_cls_sync

static inline uint32_t cbq_cls_hash(uint64_t k1, uint64_t k2, uint32_t nslots) {
    uint64_t h = (k1 * 0x9e3779b97f4a7c15ULL) ^ k2;
    h *= 0xc2b2ae3d27d4eb4fULL;
    return static_cast<uint32_t>(h >> 32) & (nslots - 1);
}

static inline const cbq_cls_slot *cbq_cls_find(const cbq_clsidx *x, uint64_t k1, uint64_t k2) {
    for (uint32_t i = cbq_cls_hash(k1, k2, x->nslots);; i = (i + 1) & (x->nslots - 1)) {
        const cbq_cls_slot *s = &x->slots[i];
        if (s->cnt == 0) {
            return NULL;
        }
        if (s->k1 == k1 && s->k2 == k2) {
            return s;
        }
    }
}

static inline uint64_t cbq_cls_port_k2(uint16_t lport, uint16_t rport, uint8_t proto) {
    return (static_cast<uint64_t>(lport) << 32) | (static_cast<uint64_t>(rport) << 16) | proto;
}

static inline uint64_t cbq_cls_addr_k2(uint32_t mask, uint32_t addr) {
    return (static_cast<uint64_t>(mask) << 32) | addr;
}

// The first of the n ascending rules in list, below best, whose filter
// matches; best when none does.  An exact rule found under a key of the
// packet matches without its filter's test; residual rules are never exact.
KR_HOT static uint32_t cbq_cls_first(const cbq_clsidx *x, const uint32_t *list, uint32_t n, uint32_t best,
                                     const pkt_info *pkt) {
    for (uint32_t i = 0; i < n && list[i] < best; i++) {
        const cbq_cls_rule *r = &x->rules[list[i]];
        if (r->exact != 0 || cbq_filter_test(r->fl, pkt)) {
            return list[i];
        }
    }
    return best;
}

static inline uint32_t cbq_cls_probe(const cbq_clsidx *x, uint64_t k1, uint64_t k2, uint32_t best,
                                     const pkt_info *pkt) {
    const cbq_cls_slot *s = cbq_cls_find(x, k1, k2);
    if (s == NULL || s->first >= best) {
        return best;
    }
    if (s->first_exact != 0) {
        return s->first;  // what cbq_cls_first answers: its first rule matches
    }
    return cbq_cls_first(x, x->post + s->off, s->cnt, best, pkt);
}

// The port pattern p of a packet's key: the fields that p names.
static inline uint64_t cbq_cls_port_key(uint32_t p, const pkt_info *pkt) {
    return cbq_cls_port_k2((p & 1) != 0 ? pkt->lport : 0, (p & 2) != 0 ? pkt->rport : 0,
                           (p & 4) != 0 ? pkt->proto : 0);
}

// Fetches ahead the first table slot of every key level lv probes for pkt.
// With many filters the table and the packets queued on a busy link do not
// fit the cache together, and the probes of a level are independent: their
// misses overlap instead of following one another.  A fetch is a hint and
// changes nothing.
__attribute__((always_inline)) static inline void cbq_cls_fetch_level(const cbq_clsidx *x,
                                                                      const cbq_cls_level *lv, uint64_t lk,
                                                                      const pkt_info *pkt) {
    for (uint32_t pats = lv->port_pats; pats != 0; pats &= pats - 1) {
        const uint32_t p = static_cast<uint32_t>(__builtin_ctz(pats));
        __builtin_prefetch(
            &x->slots[cbq_cls_hash(lk | (CBQ_CLS_K_PORT << 8) | p, cbq_cls_port_key(p, pkt), x->nslots)]);
    }
    const uint32_t *m = x->masks + lv->mask_off;
    for (uint32_t i = 0; i < lv->nloc; i++) {
        __builtin_prefetch(&x->slots[cbq_cls_hash(lk | (CBQ_CLS_K_LOC << 8),
                                                  cbq_cls_addr_k2(m[i], pkt->laddr & m[i]), x->nslots)]);
    }
    m += lv->nloc;
    for (uint32_t i = 0; i < lv->nrem; i++) {
        __builtin_prefetch(&x->slots[cbq_cls_hash(lk | (CBQ_CLS_K_REM << 8),
                                                  cbq_cls_addr_k2(m[i], pkt->raddr & m[i]), x->nslots)]);
    }
}

// The walk answered from the compiled form x; stamps what the walk stamps.
// The walk reads the clock at every level it accepts and stamps the whole
// chain of ancestors each time; here the clock is read once, at the first
// acceptance, so each accepted class is stamped once and the root (the
// only ancestor not accepted at some level) once at the end, when a filter
// accepted at some level.  The entries end with the same time as the
// walk's last stamp would give them, up to the nanoseconds between its
// clock reads.
KR_HOT __attribute__((noinline)) static cbq_class *cbq_cls_lookup(const cbq_clsidx *x, ifstate *ifs,
                                                                  const pkt_info *pkt) {
    cbq_class *cand = ifs->ifd.default_class;
    int64_t now = 0;
    bool stamped = false, chain = false;
    uint32_t li = x->nlevels != 0 ? 0 : CBQ_CLS_NONE;
    while (li != CBQ_CLS_NONE) {
        const cbq_cls_level *lv = &x->levels[li];
        const uint64_t lk = static_cast<uint64_t>(li) << 32;
        cbq_cls_fetch_level(x, lv, lk, pkt);
        uint32_t best = lv->always;
        best = cbq_cls_first(x, x->resid + lv->resid_off, lv->resid_cnt, best, pkt);
        for (uint32_t pats = lv->port_pats; pats != 0; pats &= pats - 1) {
            const uint32_t p = static_cast<uint32_t>(__builtin_ctz(pats));
            best = cbq_cls_probe(x, lk | (CBQ_CLS_K_PORT << 8) | p, cbq_cls_port_key(p, pkt), best, pkt);
        }
        const uint32_t *m = x->masks + lv->mask_off;
        for (uint32_t i = 0; i < lv->nloc; i++) {
            best = cbq_cls_probe(x, lk | (CBQ_CLS_K_LOC << 8), cbq_cls_addr_k2(m[i], pkt->laddr & m[i]), best,
                                 pkt);
        }
        m += lv->nloc;
        for (uint32_t i = 0; i < lv->nrem; i++) {
            best = cbq_cls_probe(x, lk | (CBQ_CLS_K_REM << 8), cbq_cls_addr_k2(m[i], pkt->raddr & m[i]), best,
                                 pkt);
        }
        if (best == CBQ_CLS_NONE) {
            break;
        }
        const cbq_cls_rule *r = &x->rules[best];
        if (!stamped) {
            now = gethrtime();
            stamped = true;
        }
        cbq_touch(r->cl_node, now);
        if (r->binding != NULL) {
            chain = true;
            cbq_touch(r->binding, now);
            if (r->fl_node != NULL) {
                cbq_touch(r->fl_node, now);
            }
        }
        cand = r->cl;
        li = r->child_level;
    }
    if (chain) {
        cbq_touch(x->root_node, now);
    }
    return cand != NULL ? cand : ifs->ifd.root_class;
}

// 1 when classify_pkt answers ifs's packets from its compiled form.
int cbq_cls_ready(const ifstate *ifs) {
    const cbq_clsidx *x = ifs->clsidx;
    return x != NULL && x->gen == cbq_cls_gen && x->root == ifs->ifd.root_class && x->root != NULL &&
                   x->first == x->root->childp
               ? 1
               : 0;
}

// ------------------------------------------------------------ compiling

// Grows the kmem array *p of *cap elements of size sz to hold need; false
// without memory (the array stays).
static bool cbq_cls_grow(void **p, uint32_t *cap, uint32_t need, size_t sz) {
    if (need <= *cap) {
        return true;
    }
    uint32_t ncap = *cap != 0 ? *cap : 16;
    while (ncap < need) {
        ncap *= 2;
    }
    void *n = kmem_alloc(static_cast<size_t>(ncap) * sz, KM_NOSLEEP);
    if (n == NULL) {
        return false;
    }
    if (*p != NULL) {
        std::memcpy(n, *p, static_cast<size_t>(*cap) * sz);
        kmem_free(*p, static_cast<size_t>(*cap) * sz);
    }
    *p = n;
    *cap = ncap;
    return true;
}

template <typename T>
static bool cbq_cls_push(T **arr, uint32_t *n, uint32_t *cap, const T &v) {
    void *p = *arr;
    if (!cbq_cls_grow(&p, cap, *n + 1, sizeof(T))) {
        return false;
    }
    *arr = static_cast<T *>(p);
    (*arr)[(*n)++] = v;
    return true;
}

template <typename T>
static void cbq_cls_release(T *arr, uint32_t cap) {
    if (arr != NULL) {
        kmem_free(arr, static_cast<size_t>(cap) * sizeof(T));
    }
}

static void cbq_cls_destroy(cbq_clsidx *x) {
    cbq_cls_release(x->slots, x->nslots);
    cbq_cls_release(x->rules, x->cap_rules);
    cbq_cls_release(x->levels, x->cap_levels);
    cbq_cls_release(x->resid, x->cap_resid);
    cbq_cls_release(x->masks, x->cap_masks);
    cbq_cls_release(x->post, x->npost);
    kmem_free(x, sizeof *x);
}

// One key of a rule, before the table is built.
struct cbq_cls_key {
    uint64_t k1;
    uint64_t k2;
    uint32_t rule;
};

// What compiling holds besides the result.
struct cbq_cls_work {
    cbq_clsidx *x;
    cbq_class **firsts;  // per level: the first class of the sibling group
    uint32_t cap_firsts;
    cbq_cls_key *keys;
    uint32_t nkeys, cap_keys;
    // The level being compiled: its distinct masks per side.
    uint32_t lmask[CBQ_CLS_MASKS], rmask[CBQ_CLS_MASKS];
    uint32_t nlmask, nrmask;
};

static uint32_t cbq_cls_popcount(uint32_t v) {
    return static_cast<uint32_t>(__builtin_popcount(v));
}

// The selectivity of an address chain as a key (the fewest mask bits of an
// item that can match; 33 when none can), 0 when the index cannot hold it:
// an item of address 0, or more distinct masks at the level than may be
// probed (masks[0 .. n) are the level's so far).
static uint32_t cbq_cls_addr_score(const cbq_addr_item *it, const uint32_t *masks, uint32_t n) {
    uint32_t score = 33;
    uint32_t extra[CBQ_CLS_MASKS];
    uint32_t nextra = 0;
    for (; it != NULL; it = it->next) {
        if (it->addr == 0) {
            return 0;
        }
        if ((it->addr & ~it->mask) != 0) {
            continue;  // never matches
        }
        const uint32_t bits = cbq_cls_popcount(it->mask);
        score = bits < score ? bits : score;
        bool known = false;
        for (uint32_t i = 0; i < n && !known; i++) {
            known = masks[i] == it->mask;
        }
        for (uint32_t i = 0; i < nextra && !known; i++) {
            known = extra[i] == it->mask;
        }
        if (!known) {
            if (n + nextra == CBQ_CLS_MASKS) {
                return 0;
            }
            extra[nextra++] = it->mask;
        }
    }
    return score;
}

// The selectivity of a port chain as a key (16 per named port, 1 for the
// protocol, the least over its items), 0 when an item names nothing.
static uint32_t cbq_cls_port_score(const cbq_port_item *it) {
    uint32_t score = 64;
    for (; it != NULL; it = it->next) {
        const uint32_t s =
            (it->lport != 0 ? 16U : 0U) + (it->rport != 0 ? 16U : 0U) + (it->proto != 0 ? 1U : 0U);
        if (s == 0) {
            return 0;
        }
        score = s < score ? s : score;
    }
    return score;
}

static bool cbq_cls_key_add(cbq_cls_work *w, uint64_t k1, uint64_t k2, uint32_t rule) {
    return cbq_cls_push(&w->keys, &w->nkeys, &w->cap_keys, cbq_cls_key{k1, k2, rule});
}

// Enters the address chain it of rule under its masked addresses, adding
// new masks to the level's masks[*n].
static bool cbq_cls_addr_keys(cbq_cls_work *w, const cbq_addr_item *it, uint32_t kind, uint32_t level,
                              uint32_t rule, uint32_t *masks, uint32_t *n) {
    for (; it != NULL; it = it->next) {
        if ((it->addr & ~it->mask) != 0) {
            continue;
        }
        bool known = false;
        for (uint32_t i = 0; i < *n && !known; i++) {
            known = masks[i] == it->mask;
        }
        if (!known) {
            masks[(*n)++] = it->mask;
        }
        if (!cbq_cls_key_add(w, (static_cast<uint64_t>(level) << 32) | (kind << 8),
                             cbq_cls_addr_k2(it->mask, it->addr), rule)) {
            return false;
        }
    }
    return true;
}

// Enters rule (of filter fl, at level li) under its most selective chain,
// or on the level's residual list.
static bool cbq_cls_enter(cbq_cls_work *w, uint32_t li, uint32_t rule, const cbq_filter *fl) {
    cbq_clsidx *x = w->x;
    const uint32_t sp = fl->port_items != NULL ? cbq_cls_port_score(fl->port_items) : 0;
    const uint32_t sl = fl->loc_items != NULL ? cbq_cls_addr_score(fl->loc_items, w->lmask, w->nlmask) : 0;
    const uint32_t sr = fl->rem_items != NULL ? cbq_cls_addr_score(fl->rem_items, w->rmask, w->nrmask) : 0;
    const uint64_t lk = static_cast<uint64_t>(li) << 32;
    // A rule filed under the filter's only chain needs no test: every key
    // of the chain stands for an item, and a packet found under one
    // matches that item, so the chain and the whole filter.
    const uint32_t chains = (fl->loc_items != NULL ? 1U : 0U) | (fl->rem_items != NULL ? 2U : 0U) |
                            (fl->port_items != NULL ? 4U : 0U) | (fl->tos_items != NULL ? 8U : 0U) |
                            (fl->url_items != NULL ? 16U : 0U);
    if (sp != 0 && sp >= sl && sp >= sr) {
        x->rules[rule].exact = chains == 4U ? 1U : 0U;
        for (const cbq_port_item *it = fl->port_items; it != NULL; it = it->next) {
            const uint32_t p =
                (it->lport != 0 ? 1U : 0U) | (it->rport != 0 ? 2U : 0U) | (it->proto != 0 ? 4U : 0U);
            x->levels[li].port_pats |= 1U << p;
            if (!cbq_cls_key_add(w, lk | (CBQ_CLS_K_PORT << 8) | p,
                                 cbq_cls_port_k2(it->lport, it->rport, it->proto), rule)) {
                return false;
            }
        }
        return true;
    }
    if (sl != 0 && sl >= sr) {
        x->rules[rule].exact = chains == 1U ? 1U : 0U;
        return cbq_cls_addr_keys(w, fl->loc_items, CBQ_CLS_K_LOC, li, rule, w->lmask, &w->nlmask);
    }
    if (sr != 0) {
        x->rules[rule].exact = chains == 2U ? 1U : 0U;
        return cbq_cls_addr_keys(w, fl->rem_items, CBQ_CLS_K_REM, li, rule, w->rmask, &w->nrmask);
    }
    return cbq_cls_push(&x->resid, &x->nresid, &x->cap_resid, rule);
}

// A new level for the sibling group that starts at first; its number in
// *li.
static bool cbq_cls_new_level(cbq_cls_work *w, cbq_class *first, uint32_t *li) {
    cbq_clsidx *x = w->x;
    uint32_t nfirsts = x->nlevels;
    if (!cbq_cls_push(&w->firsts, &nfirsts, &w->cap_firsts, first)) {
        return false;
    }
    cbq_cls_level lv{};
    lv.always = CBQ_CLS_NONE;
    *li = x->nlevels;
    return cbq_cls_push(&x->levels, &x->nlevels, &x->cap_levels, lv);
}

// The rules of level li, in the walk's order, up to its first rule that
// accepts everything; the levels of their classes' children are queued.
static bool cbq_cls_level_rules(cbq_cls_work *w, uint32_t li) {
    cbq_clsidx *x = w->x;
    w->nlmask = 0;
    w->nrmask = 0;
    x->levels[li].resid_off = x->nresid;
    bool stop = false;
    for (cbq_class *c = w->firsts[li]; c != NULL && !stop; c = c->nextp) {
        const uint32_t lo = x->nrules;
        if (c->filters.head == NULL) {
            x->levels[li].always = x->nrules;
            if (!cbq_cls_push(&x->rules, &x->nrules, &x->cap_rules,
                              cbq_cls_rule{c, NULL, NULL, c->node, NULL, CBQ_CLS_NONE, 0})) {
                return false;
            }
            stop = true;
        }
        for (cbq_node *b = c->filters.head; b != NULL && !stop; b = b->next) {
            cbq_filter *fl = static_cast<cbq_filter *>(b->obj);
            if (fl == NULL) {
                continue;  // the walk passes over it
            }
            const uint32_t r = x->nrules;
            if (!cbq_cls_push(&x->rules, &x->nrules, &x->cap_rules,
                              cbq_cls_rule{c, b, fl, c->node, fl->node, CBQ_CLS_NONE, 0})) {
                return false;
            }
            if (fl->loc_items == NULL && fl->rem_items == NULL && fl->port_items == NULL &&
                fl->tos_items == NULL && fl->url_items == NULL) {
                x->levels[li].always = r;
                stop = true;
            } else if (!cbq_cls_enter(w, li, r, fl)) {
                return false;
            }
        }
        if (x->nrules != lo && c->childp != NULL) {
            uint32_t child;
            if (!cbq_cls_new_level(w, c->childp, &child)) {
                return false;
            }
            for (uint32_t r = lo; r < x->nrules; r++) {
                x->rules[r].child_level = child;
            }
        }
    }
    cbq_cls_level *lv = &x->levels[li];
    lv->resid_cnt = x->nresid - lv->resid_off;
    lv->mask_off = x->nmasks;
    lv->nloc = static_cast<uint16_t>(w->nlmask);
    lv->nrem = static_cast<uint16_t>(w->nrmask);
    for (uint32_t i = 0; i < w->nlmask; i++) {
        if (!cbq_cls_push(&x->masks, &x->nmasks, &x->cap_masks, w->lmask[i])) {
            return false;
        }
    }
    for (uint32_t i = 0; i < w->nrmask; i++) {
        if (!cbq_cls_push(&x->masks, &x->nmasks, &x->cap_masks, w->rmask[i])) {
            return false;
        }
    }
    return true;
}

// The slot of key (k1, k2): its own, or the empty one where it belongs.
static cbq_cls_slot *cbq_cls_slot_of(cbq_clsidx *x, uint64_t k1, uint64_t k2) {
    for (uint32_t i = cbq_cls_hash(k1, k2, x->nslots);; i = (i + 1) & (x->nslots - 1)) {
        cbq_cls_slot *s = &x->slots[i];
        if (s->cnt == 0 || (s->k1 == k1 && s->k2 == k2)) {
            return s;
        }
    }
}

// The table of the collected keys: each key's rules ascending, once each.
static bool cbq_cls_table(cbq_cls_work *w) {
    cbq_clsidx *x = w->x;
    uint32_t n = 16;
    while (n < 2 * w->nkeys) {
        n *= 2;
    }
    x->slots =
        static_cast<cbq_cls_slot *>(kmem_zalloc(static_cast<size_t>(n) * sizeof(cbq_cls_slot), KM_NOSLEEP));
    if (x->slots == NULL) {
        return false;
    }
    x->nslots = n;
    // Count: keys come in ascending rule order, so a repeat of a rule under
    // one key is the slot's last one (kept in off meanwhile, plus 1).
    uint32_t npost = 0;
    for (uint32_t i = 0; i < w->nkeys; i++) {
        const cbq_cls_key &k = w->keys[i];
        cbq_cls_slot *s = cbq_cls_slot_of(x, k.k1, k.k2);
        if (s->cnt != 0 && s->off == k.rule + 1) {
            continue;
        }
        s->k1 = k.k1;
        s->k2 = k.k2;
        s->cnt++;
        s->off = k.rule + 1;
        npost++;
    }
    if (npost != 0) {
        x->post =
            static_cast<uint32_t *>(kmem_alloc(static_cast<size_t>(npost) * sizeof(uint32_t), KM_NOSLEEP));
        if (x->post == NULL) {
            return false;
        }
        x->npost = npost;
    }
    uint32_t off = 0;
    for (uint32_t i = 0; i < n; i++) {
        cbq_cls_slot *s = &x->slots[i];
        if (s->cnt != 0) {
            s->off = off;
            off += s->cnt;
            s->cnt = 0;  // refilled below: a slot's key is found by k1 first
        }
    }
    // Fill.  A slot emptied above still holds its key; cbq_cls_slot_of
    // would stop at it as empty, so look the keys up by a probe that only
    // compares keys.
    for (uint32_t i = 0; i < w->nkeys; i++) {
        const cbq_cls_key &k = w->keys[i];
        uint32_t j = cbq_cls_hash(k.k1, k.k2, n);
        while (x->slots[j].k1 != k.k1 || x->slots[j].k2 != k.k2) {
            j = (j + 1) & (n - 1);
        }
        cbq_cls_slot *s = &x->slots[j];
        if (s->cnt != 0 && x->post[s->off + s->cnt - 1] == k.rule) {
            continue;
        }
        x->post[s->off + s->cnt++] = k.rule;
    }
    for (uint32_t i = 0; i < n; i++) {
        cbq_cls_slot *s = &x->slots[i];
        if (s->cnt != 0) {
            s->first = x->post[s->off];
            s->first_exact = x->rules[s->first].exact;
        }
    }
    return true;
}

// The compiled form of ifs's bindings, or NULL when the tree has no level
// or memory is short.
static cbq_clsidx *cbq_cls_compile(ifstate *ifs) {
    cbq_class *root = ifs->ifd.root_class;
    if (root == NULL || root->childp == NULL) {
        return NULL;
    }
    cbq_clsidx *x = static_cast<cbq_clsidx *>(kmem_zalloc(sizeof(cbq_clsidx), KM_NOSLEEP));
    if (x == NULL) {
        return NULL;
    }
    x->gen = cbq_cls_gen;
    x->root = root;
    x->first = root->childp;
    x->root_node = root->node;
    cbq_cls_work w{};
    w.x = x;
    uint32_t li;
    bool ok = cbq_cls_new_level(&w, root->childp, &li);
    for (li = 0; ok && li < x->nlevels; li++) {
        ok = cbq_cls_level_rules(&w, li);
    }
    ok = ok && cbq_cls_table(&w);
    cbq_cls_release(w.firsts, w.cap_firsts);
    cbq_cls_release(w.keys, w.cap_keys);
    if (!ok) {
        cbq_cls_destroy(x);
        return NULL;
    }
    return x;
}

// Notes a configuration change that can alter a class choice.
void cbq_cls_changed(void) {
    cbq_cls_gen++;
}

// Drops ifs's compiled form.
void cbq_cls_free(ifstate *ifs) {
    if (ifs->clsidx != NULL) {
        cbq_cls_destroy(ifs->clsidx);
        ifs->clsidx = NULL;
    }
}

static void cbq_cls_sync_list(cbq_list *list) {
    for (cbq_node *n = list->head; n != NULL; n = n->next) {
        cbq_module *m = static_cast<cbq_module *>(n->obj);
        ifstate *sides[] = {&m->in, &m->out};
        for (ifstate *ifs : sides) {
            if (ifs->clsidx != NULL && ifs->clsidx->gen == cbq_cls_gen) {
                continue;
            }
            cbq_cls_free(ifs);
            ifs->clsidx = cbq_cls_compile(ifs);
            if (ifs->clsidx == NULL && ifs->ifd.root_class != NULL && ifs->ifd.root_class->childp != NULL) {
                CBQ_TRACE(1, "cbq_cls_sync : no memory left, iface %s,%s classifies by walking",
                          cbq_ifs_name(ifs), cbq_ifs_dir(ifs));
            }
        }
    }
}

// Compiles every direction whose compiled form is out of date, once per
// change: a direction whose compiling failed classifies by the walk until
// the next change.  Context: end of a control request, of a dynamic-filter
// job or of the daemon's close (outer perimeter, exclusive); no lock.
void cbq_cls_sync(void) {
    if (cbq_cls_synced == cbq_cls_gen) {
        return;
    }
    cbq_cls_synced = cbq_cls_gen;
    cbq_cls_sync_list(&cbq_modules);
    cbq_cls_sync_list(&cbq_lans);
}

// The class of the direction's hierarchy that receives the packet: the
// deepest class on the path of first accepting children below the root,
// else the default class, else the root.  NULL when the filters are being
// reconfigured: the packet was then parked at the front of the holding
// queue (or freed when that is full) and the caller must not touch it.
// The compiled form answers when it is current and the classifier does not
// trace; the walk otherwise.  Context: packet path or reclassification,
// interface lock not held.
KR_HOT cbq_class *classify_pkt(ifstate *ifs, mblk_t *mp, pkt_info *pkt) {
    if (cbq_fl_configuring) {
        // The packet keeps its flow and URL for its reclassification.
        (void)cbq_addq(&ifs->holdq, mp, NULL, pkt, CBQ_Q_FRONT);
        return NULL;
    }
    cbq_class *root = ifs->ifd.root_class;
    cbq_class *cl;
    if (root == NULL || root->childp == NULL) {
        // Nothing to walk: the default class, else the root.
        cl = ifs->ifd.default_class != NULL ? ifs->ifd.default_class : root;
    } else {
        cl = (korvo_debug & 0x05) == 0 && cbq_cls_ready(ifs) ? cbq_cls_lookup(ifs->clsidx, ifs, pkt)
                                                             : cbq_walk(ifs, pkt);
    }
    if (cl != root) {
        CBQ_TRACE(0x04, "classify_pkt : packet sent to class %s (0x%p)", cl->clname, static_cast<void *>(cl));
        return cl;
    }
    CBQ_TRACE(0x04, "classify_pkt : packet sent to root class %s (0x%p)", root != NULL ? root->clname : "",
              static_cast<void *>(root));
    return root;
}

// ------------------------------------------------- classification entry

// Queues mp on cl under the interface lock, without a datagram; from the
// packet path (release 1) it may leave at once instead.  1 when the release
// loop has nothing to do after it: it left, or it was queued while the
// scheduler lets nothing leave before a time still to come.  On a busy
// link that is most arrivals, and the release loop's decision, which
// would take the lock again only to answer the same, is saved.
static int cbq_queue_locked(ifstate *ifs, cbq_class *cl, mblk_t *mp, pkt_info *pkt, int release) {
    mblk_t *now = NULL;
    bool quiet = false;
    mutex_enter(&ifs->module->lock);
    if (release) {
        now = cbq_queue_or_release(ifs, cl, mp, pkt);
        quiet = now == NULL && cbq_sched_quiet_now(ifs) && ifs->status == 3;
    } else {
        cbq_queue_packet(ifs, cl, mp, NULL, pkt);
    }
    mutex_exit(&ifs->module->lock);
    if (now == NULL) {
        return quiet ? 1 : 0;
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

KR_HOT int cbq_class_queue_rel(ifstate *ifs, mblk_t *mp, pkt_info *pkt, int release) {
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
