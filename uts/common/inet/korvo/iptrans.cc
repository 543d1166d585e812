// korvo transparent LAN mode ("IPtrans"): admission of raw frames on the
// two sides of a paired interface, where admitted frames go, and their
// delivery up to this host's own IP and ARP streams.
//
// Theory.
//
// The box stands between a router and a LAN segment.  The interface that
// faces the router is an interface module whose two directions have
// iface_mode 3 (the router side); the stream that faces the LAN is a
// LAN-side module (cbq_lans) whose directions have iface_mode 2 (the
// network side).  The configuration pairs them: each inbound side's next_q
// leads to the other stream's write side, so a frame received on one side
// is put to the other side's write put procedure as if an upper layer had
// sent it.  Every message on these streams is a raw frame that begins with
// its MAC header.  No forwarding table is kept: every decision is made from
// the frame, its IP header and the configured addresses.
//
//   router --> router side in: cbq_keep_pkt (learns the router's MAC)
//          --> shaped on the router side's inbound classes when status 3
//          --> LAN side out: cbq_rcv_from_router --> LAN
//                                                +-> cbq_sendup: local IP / ARP
//   LAN    --> LAN side in: cbq_keep_pkt
//          --> router side out: cbq_rcv_from_network --> dropped
//                                                    +-> router, unshaped
//                                                    +-> shaped on the
//                                                        outbound classes
//
// In PROMISC mode (iptrans_mode 1) frames keep their addresses; the LAN
// reaches the router by the router's own MAC.  In NON_PROMISC mode the box
// stands for the router towards the LAN and for the LAN towards the router:
// frames from the LAN are readdressed to the router's MAC, frames from the
// router leave with this host's MAC as their source, ARP alike.
//
// The router's MAC is configured or learnt from traffic on the router side,
// and copied to the paired state; until then the network side drops every
// frame with a console warning.  With router addresses configured, only a
// frame that speaks for one of them teaches it (an ARP whose sender
// address, or an IPv4 packet whose source, is a router address), so that
// whatever else talks on the router side at start-up is not taken for the
// router; without any, the first frame does.  A learnt MAC follows the
// router: an ARP for a router address from another MAC (a replaced router,
// a standby taking over) re-learns it, with a console warning naming both
// MACs.  A configured MAC stays; such an ARP is warned about.  Frames from
// the LAN never teach it.
//
// Log bounds.  The console warnings that traffic can cause (the router
// unknown, a configured MAC contradicted) come at most once a second per
// interface state, and a re-learnt MAC holds for a second before it can
// change again, so that two stations claiming the router's address write
// at most one line a second between them.
//
// Bounds.  Frames are read and rewritten through helpers that walk the
// message's blocks and never touch a byte beyond their data.  A frame
// shorter than a MAC header, an IEEE 802.3 frame whose length field runs
// beyond its data, and an ARP frame too short for its IPv4 fields are
// malformed: each side drops them before any rule looks at them (or, for a
// frame of the router, before it could teach the router's MAC), traces it
// and counts it in the ifstate's iptrans_malformed.
//
// Locking.  The LAN-mode state of a direction (know_router, router_mac) is
// guarded by its module's interface lock.  Learning the router writes the
// router side's state under its own module's lock and then the paired
// state under the peer module's lock, one after the other, never nested.
// The forwarding decisions run under the deciding module's lock, which is
// released before the caller passes the frame on; cbq_sendup runs without
// any lock and puts copies on other streams' inbound queues (putq, whose
// queue lock is the platform's), scheduling their service procedures.

#include <sys/cmn_err.h>
#include <sys/debug.h>
#include <sys/dlpi.h>

#include <bit>
#include <cstring>

#include "korvo.h"

// ------------------------------------------------------------- constants

#define CBQ_ETHER_HDR 14          // bytes of an Ethernet II / 802.3 MAC header
#define CBQ_ETHER_MAXLEN 1500     // type field at or below: an 802.3 length
#define CBQ_ETHERTYPE_IP 0x0800   // IPv4
#define CBQ_ETHERTYPE_ARP 0x0806  // ARP
#define CBQ_LLC_SAP_IP 6          // LLC SAP of IPv4
#define CBQ_ARP_PTYPE 16          // frame offset: ARP protocol type (2 bytes)
#define CBQ_ARP_SHA 22            // frame offset: ARP sender hardware address (6)
#define CBQ_ARP_SPA 28            // frame offset: ARP sender protocol address (4)
#define CBQ_ARP_TPA 38            // frame offset: ARP target protocol address (4)
#define CBQ_ARP_FRAME_MIN 42      // bytes of an Ethernet frame holding an IPv4 ARP packet
#define CBQ_IP_VHL 14             // frame offset: IPv4 version and header length (Ethernet II)
#define CBQ_IP_SRC 26             // frame offset: IPv4 source address (Ethernet II)
#define CBQ_ROUTER_GAP NANOSEC    // ns between router-MAC warnings, and changes
#define CBQ_UDIND_BLOCK 80        // bytes allocated for a unit-data indication
#define CBQ_UDIND_LEN 40          // bytes of it used, at the end of its buffer
#define CBQ_UDIND_DST_OFF 24      // destination DLSAP offset inside the indication
#define CBQ_UDIND_SRC_OFF 32      // source DLSAP offset
#define CBQ_DLSAP_LEN 8           // MAC address and 16-bit SAP

// The in-memory value of the IPv4 address a.b.c.d in network byte order,
// as packets and configured addresses hold it.
static constexpr uint32_t cbq_net_addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return std::endian::native == std::endian::big
               ? (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
                     (static_cast<uint32_t>(c) << 8) | d
               : (static_cast<uint32_t>(d) << 24) | (static_cast<uint32_t>(c) << 16) |
                     (static_cast<uint32_t>(b) << 8) | a;
}

static const uint8_t ether_broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// With local_mask, the link-local multicast block 224.0.0.0 .. 224.0.0.255.
static const uint32_t local_multicast = cbq_net_addr(224, 0, 0, 0);
static const uint32_t local_mask = cbq_net_addr(0, 0, 0, 255);
static const uint32_t cbq_all_ones = 0xffffffffU;

// ------------------------------------------------------- frame access

// Copies up to n bytes of the frame from offset off into out, walking the
// message's blocks; returns how many bytes it copied (fewer when the
// message ends first).  Context: any.
static size_t cbq_frame_copy(const mblk_t *mp, size_t off, void *out, size_t n) {
    uint8_t *o = static_cast<uint8_t *>(out);
    size_t got = 0;
    for (const mblk_t *b = mp; b != NULL && got < n; b = b->b_cont) {
        const size_t len = MBLKL(b);
        if (off >= len) {
            off -= len;
            continue;
        }
        const size_t take = len - off < n - got ? len - off : n - got;
        std::memcpy(o + got, b->b_rptr + off, take);
        got += take;
        off = 0;
    }
    return got;
}

// Reads exactly n bytes at off; false (out untouched or partly written)
// when the frame is shorter.
static bool cbq_frame_get(const mblk_t *mp, size_t off, void *out, size_t n) {
    return cbq_frame_copy(mp, off, out, n) == n;
}

// Overwrites n bytes of the frame at off with in, as far as the frame holds
// them.  Context: any; the caller owns the message.
static void cbq_frame_put(mblk_t *mp, size_t off, const void *in, size_t n) {
    const uint8_t *s = static_cast<const uint8_t *>(in);
    for (mblk_t *b = mp; b != NULL && n > 0; b = b->b_cont) {
        const size_t len = MBLKL(b);
        if (off >= len) {
            off -= len;
            continue;
        }
        const size_t take = len - off < n ? len - off : n;
        std::memcpy(b->b_rptr + off, s, take);
        s += take;
        n -= take;
        off = 0;
    }
}

// Bytes of the frame: every block of the message.
static size_t cbq_frame_len(const mblk_t *mp) {
    size_t n = 0;
    for (const mblk_t *b = mp; b != NULL; b = b->b_cont) {
        n += MBLKL(b);
    }
    return n;
}

static bool cbq_mac_eq(const uint8_t *a, const uint8_t *b) {
    return std::memcmp(a, b, 6) == 0;
}

// A multicast destination (broadcast included): the group bit of its first
// byte.
static bool cbq_is_mcast(const pkt_info *pkt) {
    return (pkt->ether_dst[0] & 1) != 0;
}

static bool cbq_is_ether_arp(const pkt_info *pkt) {
    return pkt->frame_type == 1 && pkt->ether_type == CBQ_ETHERTYPE_ARP;
}

// An Ethernet ARP frame for IPv4 (protocol type 0x0800).  The caller has
// checked that the frame holds the ARP fields.
static bool cbq_is_arp_ipv4(const mblk_t *mp, const pkt_info *pkt) {
    uint8_t pt[2];
    return cbq_is_ether_arp(pkt) && cbq_frame_get(mp, CBQ_ARP_PTYPE, pt, 2) &&
           ((pt[0] << 8) | pt[1]) == CBQ_ETHERTYPE_IP;
}

// An IPv4 address field of an ARP frame (network byte order), 0 when the
// frame is too short for it.
static uint32_t cbq_arp_addr(const mblk_t *mp, size_t off) {
    uint32_t a = 0;
    if (!cbq_frame_get(mp, off, &a, sizeof a)) {
        a = 0;  // a partial copy means nothing
    }
    return a;
}

// Entries that are 0 were never given (repeated configuration can count
// more entries than it set): they stand for no router address.
static bool cbq_is_router_addr(const ifstate *ifs, uint32_t a) {
    const uint32_t n = ifs->nrouter_addr < CBQ_MAX_ROUTER_ADDR ? ifs->nrouter_addr : CBQ_MAX_ROUTER_ADDR;
    for (uint32_t i = 0; i < n; i++) {
        if (ifs->router_addr[i] == a && a != 0) {
            return true;
        }
    }
    return false;
}

// Whether any router address was configured.
static bool cbq_has_router_addr(const ifstate *ifs) {
    const uint32_t n = ifs->nrouter_addr < CBQ_MAX_ROUTER_ADDR ? ifs->nrouter_addr : CBQ_MAX_ROUTER_ADDR;
    for (uint32_t i = 0; i < n; i++) {
        if (ifs->router_addr[i] != 0) {
            return true;
        }
    }
    return false;
}

// The IPv4 address a frame speaks for (network byte order): the sender
// protocol address of an Ethernet ARP frame for IPv4 (*arp4 set), the
// source of an Ethernet II IPv4 packet; 0 for anything else or a frame too
// short for it.  One walk over the frame's first bytes.
static uint32_t cbq_sender_addr(const mblk_t *mp, const pkt_info *pkt, bool *arp4) {
    *arp4 = false;
    if (pkt->frame_type != 1) {
        return 0;
    }
    uint8_t h[CBQ_ARP_SPA + 4];
    const size_t got = cbq_frame_copy(mp, 0, h, sizeof h);
    uint32_t a = 0;
    if (pkt->ether_type == CBQ_ETHERTYPE_ARP) {
        if (got >= CBQ_ARP_SPA + 4 && ((h[CBQ_ARP_PTYPE] << 8) | h[CBQ_ARP_PTYPE + 1]) == CBQ_ETHERTYPE_IP) {
            *arp4 = true;
            std::memcpy(&a, h + CBQ_ARP_SPA, sizeof a);
        }
    } else if (pkt->ether_type == CBQ_ETHERTYPE_IP && got >= CBQ_IP_SRC + 4 && (h[CBQ_IP_VHL] >> 4) == 4) {
        std::memcpy(&a, h + CBQ_IP_SRC, sizeof a);
    }
    return a;
}

// True when a warning that traffic can cause may be written on ifs now
// (at most one a second), and notes it.  Interface lock held.
static bool cbq_router_warn_due(ifstate *ifs, int64_t now) {
    ASSERT(MUTEX_HELD(&ifs->module->lock));
    if (ifs->router_warned_at != 0 && now - ifs->router_warned_at < CBQ_ROUTER_GAP) {
        return false;
    }
    ifs->router_warned_at = now != 0 ? now : 1;
    return true;
}

// The IP time-to-live of a frame whose IP header was extracted; 0 when the
// header is too short to hold it.
static uint8_t cbq_ip_ttl(const pkt_info *pkt) {
    if (pkt->iph == NULL || pkt->data_end <= pkt->iph || pkt->data_end - pkt->iph < 9) {
        return 0;
    }
    return pkt->iph[8];
}

// Why an extracted frame cannot be handled, or NULL when it can: shorter
// than a MAC header, an 802.3 length field beyond its data, or an ARP frame
// too short for its IPv4 fields.  Only Ethernet frames are judged.
static const char *cbq_frame_fault(const ifstate *ifs, const mblk_t *mp, const pkt_info *pkt) {
    const uint32_t mt = ifs->module->dl_mac_type;
    if (mt != DL_CSMACD && mt != DL_ETHER) {
        return NULL;
    }
    const size_t len = cbq_frame_len(mp);
    if (len < CBQ_ETHER_HDR) {
        return "shorter than a MAC header";
    }
    if (pkt->frame_type == 2) {
        uint8_t f[2];
        (void)cbq_frame_get(mp, 12, f, 2);
        if (static_cast<size_t>((f[0] << 8) | f[1]) > len - CBQ_ETHER_HDR) {
            return "802.3 length beyond the data";
        }
    }
    if (cbq_is_ether_arp(pkt) && len < CBQ_ARP_FRAME_MIN) {
        return "truncated ARP";
    }
    return NULL;
}

// True when the frame may be handled; otherwise traces and counts it in
// ifs (the caller drops it).  who: the routine's name for the trace.
static bool cbq_frame_sound(ifstate *ifs, const mblk_t *mp, const pkt_info *pkt, const char *who) {
    const char *fault = cbq_frame_fault(ifs, mp, pkt);
    if (fault == NULL) {
        return true;
    }
    mutex_enter(&ifs->module->lock);
    (void)cbq_ctr_add(&ifs->iptrans_malformed, 1);
    mutex_exit(&ifs->module->lock);
    CBQ_TRACE(1, "%s : iface %s dropping a malformed frame (%s)", who, cbq_ifs_name(ifs), fault);
    return false;
}

// Sets the destination MAC of the frame and of pkt.
static void cbq_set_dst(mblk_t *mp, pkt_info *pkt, const uint8_t *mac) {
    cbq_frame_put(mp, 0, mac, 6);
    std::memcpy(pkt->ether_dst, mac, 6);
}

// ------------------------------------------------------- frame header

// Fills the MAC members of pkt from the frame: both addresses, then by the
// type/length field either Ethernet II (above 1500: the type) or IEEE 802.3
// (the LLC destination SAP); is_ip for type 0x0800 and for SAP 6.  Fields
// the frame does not hold keep their values.  ether_type is kept as a
// number.  Context: packet path; no lock needed.
void extract_ether_header(mblk_t *mp, pkt_info *pkt) {
    uint8_t h[CBQ_ETHER_HDR + 1];
    const size_t got = cbq_frame_copy(mp, 0, h, sizeof h);
    if (got >= 6) {
        std::memcpy(pkt->ether_dst, h, 6);
    }
    if (got >= 12) {
        std::memcpy(pkt->ether_src, h + 6, 6);
    }
    if (got < CBQ_ETHER_HDR) {
        return;
    }
    const uint16_t field = static_cast<uint16_t>((h[12] << 8) | h[13]);
    if (field > CBQ_ETHER_MAXLEN) {
        pkt->frame_type = 1;
        pkt->ether_type = field;
        if (field == CBQ_ETHERTYPE_IP) {
            pkt->is_ip = 1;
        }
    } else {
        pkt->frame_type = 2;
        if (got > CBQ_ETHER_HDR) {
            pkt->ether_dsap = h[CBQ_ETHER_HDR];
            if (pkt->ether_dsap == CBQ_LLC_SAP_IP) {
                pkt->is_ip = 1;
            }
        }
    }
}

// The MAC part of pkt once per packet (Ethernet interfaces only) and the
// accounted length, the whole frame.  Context: packet path; no lock.
void cbq_extract_frame_header(ifstate *ifs, mblk_t *mp, pkt_info *pkt) {
    if (pkt->frame_type != 0) {
        CBQ_TRACE(2, "cbq_extract_frame_header : frame header already extracted");
        return;
    }
    const uint32_t mt = ifs->module->dl_mac_type;
    if (mt == DL_CSMACD || mt == DL_ETHER) {
        extract_ether_header(mp, pkt);
    }
    pkt->len = static_cast<uint32_t>(msgdsize(mp));
    const uint8_t *d = pkt->ether_dst, *s = pkt->ether_src;
    CBQ_TRACE(2, "cbq_extract_frame_header : ether_dst = %x:%x:%x:%x:%x:%x", d[0], d[1], d[2], d[3], d[4],
              d[5]);
    CBQ_TRACE(2, "cbq_extract_frame_header : ether_src = %x:%x:%x:%x:%x:%x", s[0], s[1], s[2], s[3], s[4],
              s[5]);
    // The second value has always been the type field, also for IEEE frames.
    CBQ_TRACE(2, "cbq_extract_frame_header : ether_type = %s, ether_dsap = 0x%x",
              pkt->frame_type == 1 ? "ETHER" : "IEEE", pkt->ether_type);
}

// ----------------------------------------------------------- admission

// Network side (iface_mode 2, the LAN-side stream's inbound state).
static int cbq_keep_from_lan(ifstate *ifs, mblk_t *mp, pkt_info *pkt) {
    cbq_module *m = ifs->module;
    int32_t know_router;
    uint8_t router_mac[6];
    bool warn = false;
    mutex_enter(&m->lock);
    know_router = ifs->know_router;
    std::memcpy(router_mac, ifs->router_mac, sizeof router_mac);
    if (know_router == 0) {
        warn = cbq_router_warn_due(ifs, gethrtime());
    }
    mutex_exit(&m->lock);
    if (know_router == 0) {
        if (warn) {
            cmn_err(CE_WARN, "korvo : Router mac_addr unknown for interface %s. Dropping packet.",
                    cbq_ifs_name(ifs));
        } else {
            CBQ_TRACE(2, "cbq_keep_pkt : router mac_addr unknown. dropping it");
        }
        return 0;
    }
    cbq_extract_frame_header(ifs, mp, pkt);
    if (!cbq_frame_sound(ifs, mp, pkt, "cbq_keep_pkt")) {
        return 0;
    }
    const bool mcast = cbq_is_mcast(pkt);

    if (ifs->iptrans_mode == 1) {
        if (mcast && cbq_is_arp_ipv4(mp, pkt) && cbq_arp_addr(mp, CBQ_ARP_TPA) == ifs->local_addr) {
            CBQ_TRACE(
                2,
                "cbq_keep_pkt : network side receive an ARP request to get the local mac addr. dropping it");
            return 0;
        }
        if (cbq_mac_eq(pkt->ether_src, router_mac)) {
            CBQ_TRACE(2, "cbq_keep_pkt : received a pkt from the router on the network side. dropping it");
            return 0;
        }
        if (!mcast && !cbq_mac_eq(pkt->ether_dst, router_mac)) {
            CBQ_TRACE(2, "cbq_keep_pkt : network side received a unicast not for the router. dropping it.");
            return 0;
        }
        CBQ_TRACE(2, "cbq_keep_pkt : network side received a valid pkt");
        return 1;
    }

    if (mcast) {
        if (cbq_is_arp_ipv4(mp, pkt)) {
            const uint32_t tpa = cbq_arp_addr(mp, CBQ_ARP_TPA);
            if (cbq_is_router_addr(ifs, tpa)) {
                CBQ_TRACE(
                    2,
                    "cbq_keep_pkt : network side received an ARP bcast to get the router mac. dropping it");
                return 0;
            }
            if (tpa == ifs->local_addr) {
                CBQ_TRACE(
                    2, "cbq_keep_pkt : network side received an ARP bcast to get our mac addr. dropping it");
                return 0;
            }
        }
        CBQ_TRACE(2, "cbq_keep_pkt : network side received a mcast/bcast. sending it ");
        return 1;
    }
    if (cbq_is_ether_arp(pkt)) {
        if (cbq_is_arp_ipv4(mp, pkt) && cbq_arp_addr(mp, CBQ_ARP_SPA) == ifs->local_addr) {
            CBQ_TRACE(2, "cbq_keep_pkt : network side received an ARP reply that we sent. dropping it");
            return 0;
        }
        cbq_set_dst(mp, pkt, router_mac);
        CBQ_TRACE(2, "cbq_keep_pkt : network side received an ARP pkt. sending it");
        return 1;
    }
    if (!pkt->is_ip) {
        CBQ_TRACE(2, "cbq_keep_pkt : network side received a non IP pkt. dropping it");
        return 0;
    }
    cbq_extract_header(ifs, mp, pkt);
    if (pkt->laddr == ifs->local_addr) {
        CBQ_TRACE(2, "cbq_keep_pkt : network side  received a pkt for us. dropping it");
        return 0;
    }
    cbq_set_dst(mp, pkt, router_mac);
    CBQ_TRACE(2, "cbq_keep_pkt : network side received a valid pkt");
    return 1;
}

// Router side (iface_mode 3, the interface's inbound state): learns the
// router's MAC (see the theory above), keeps only the router's frames.
static int cbq_keep_from_router(ifstate *ifs, mblk_t *mp, pkt_info *pkt) {
    cbq_extract_frame_header(ifs, mp, pkt);
    if (!cbq_frame_sound(ifs, mp, pkt, "cbq_keep_pkt")) {
        return 0;
    }
    cbq_module *m = ifs->module;
    uint8_t router_mac[6], old_mac[6];
    enum { KEPT, LEARNT, CHANGED, PINNED } what = KEPT;
    bool arp4 = false, claims = false;
    int64_t now = 0;  // read only when the MAC may change: not per frame
    mutex_enter(&m->lock);
    const bool differs = !cbq_mac_eq(pkt->ether_src, ifs->router_mac);
    // A frame of the known router, or one that is no ARP from another MAC,
    // cannot change what is known: the common case costs one comparison.
    if (ifs->know_router == 0 || (differs && cbq_is_ether_arp(pkt))) {
        claims = cbq_is_router_addr(ifs, cbq_sender_addr(mp, pkt, &arp4));
    }
    std::memcpy(old_mac, ifs->router_mac, sizeof old_mac);
    if (ifs->know_router == 0) {
        if (claims || !cbq_has_router_addr(ifs)) {
            what = LEARNT;
            now = gethrtime();
        }
    } else if (arp4 && claims && differs) {
        now = gethrtime();
        if (ifs->router_mac_learnt == 0) {
            what = cbq_router_warn_due(ifs, now) ? PINNED : KEPT;
        } else if (now - ifs->router_learnt_at >= CBQ_ROUTER_GAP) {
            what = CHANGED;
        } else {
            CBQ_TRACE(2, "cbq_keep_pkt : router mac_addr changed less than a second ago. dropping it");
        }
    }
    if (what == LEARNT || what == CHANGED) {
        std::memcpy(ifs->router_mac, pkt->ether_src, sizeof ifs->router_mac);
        ifs->know_router = 1;
        ifs->router_mac_learnt = 1;
        ifs->router_learnt_at = now;
    }
    std::memcpy(router_mac, ifs->router_mac, sizeof router_mac);
    const int32_t known = ifs->know_router;
    mutex_exit(&m->lock);
    const uint8_t *r = router_mac, *o = old_mac, *s = pkt->ether_src;
    switch (what) {
        case LEARNT:
            cmn_err(CE_WARN, "korvo : Router mac_addr for interface %s set to %x:%x:%x:%x:%x:%x",
                    cbq_ifs_name(ifs), r[0], r[1], r[2], r[3], r[4], r[5]);
            break;
        case CHANGED:
            cmn_err(CE_WARN,
                    "korvo : Router mac_addr for interface %s changed from %x:%x:%x:%x:%x:%x to "
                    "%x:%x:%x:%x:%x:%x",
                    cbq_ifs_name(ifs), o[0], o[1], o[2], o[3], o[4], o[5], r[0], r[1], r[2], r[3], r[4],
                    r[5]);
            break;
        case PINNED:
            cmn_err(CE_WARN,
                    "korvo : Router mac_addr for interface %s is configured as %x:%x:%x:%x:%x:%x; "
                    "%x:%x:%x:%x:%x:%x announcing a router address is ignored",
                    cbq_ifs_name(ifs), r[0], r[1], r[2], r[3], r[4], r[5], s[0], s[1], s[2], s[3], s[4],
                    s[5]);
            break;
        case KEPT:
            break;
    }
    if ((what == LEARNT || what == CHANGED) && cbq_is_peer_ifstate_valid(ifs) && ifs->peer_ifstate != NULL) {
        // Not nested in this side's lock: a later learning may overtake
        // this copy, and the paired state keeps the newest one.
        ifstate *peer = ifs->peer_ifstate;
        mutex_enter(&peer->module->lock);
        if (peer->router_mac_learnt == 0 || peer->router_learnt_at <= now) {
            std::memcpy(peer->router_mac, router_mac, sizeof peer->router_mac);
            peer->know_router = 1;
            peer->router_mac_learnt = 1;
            peer->router_learnt_at = now;
        }
        mutex_exit(&peer->module->lock);
    }
    if (known == 0 || !cbq_mac_eq(pkt->ether_src, router_mac)) {
        CBQ_TRACE(
            2,
            "cbq_keep_pkt : received a pkt on the router side which wasn't sent by the router. dropping it.");
        return 0;
    }
    if (ifs->iptrans_mode == 2) {
        const bool arp = cbq_is_ether_arp(pkt);
        if (!pkt->is_ip && !arp) {
            CBQ_TRACE(2, "cbq_keep_pkt : router side received neither an ARP nor an IP pkt. dropping it");
            return 0;
        }
        cbq_frame_put(mp, 6, ifs->our_mac, 6);
        std::memcpy(pkt->ether_src, ifs->our_mac, 6);
        if (arp) {
            cbq_frame_put(mp, CBQ_ARP_SHA, ifs->our_mac, 6);
        }
    }
    CBQ_TRACE(2, "cbq_keep_pkt : router side received a valid pkt");
    return 1;
}

// The admission test of every frame received on a paired direction (ifs:
// the inbound state, iface_mode 2 or 3): 1 keep, 0 drop (the caller frees
// the frame).  A kept frame may have been readdressed (NON_PROMISC).
// Other modes keep everything.  Context: read put or srv; takes the
// interface lock briefly.
int cbq_keep_pkt(ifstate *ifs, mblk_t *mp, pkt_info *pkt) {
    CBQ_TRACE(2, "cbq_keep_pkt : iptrans_mode = %s", ifs->iptrans_mode == 1 ? "PROMISC" : "NON_PROMISC");
    switch (ifs->iface_mode) {
        case CBQ_LAN_MODE:
            return cbq_keep_from_lan(ifs, mp, pkt);
        case CBQ_IFACE_PAIRED:
            return cbq_keep_from_router(ifs, mp, pkt);
        default:
            return 1;
    }
}

// ----------------------------------------------------------- forwarding

// A broadcast IP frame from the LAN: to the router when it cannot leave the
// segment (TTL 1 or less) or is a broadcast of the sender's subnet or of a
// router's subnet; else to the shaper.  Interface lock held.
int broadcast_from_network(ifstate *ifs, pkt_info *pkt) {
    ASSERT(MUTEX_HELD(&ifs->module->lock));
    const uint32_t mask = ifs->local_netmask;
    bool router = cbq_ip_ttl(pkt) <= 1 || (pkt->raddr & mask) == (pkt->laddr & mask);
    const uint32_t n = ifs->nrouter_addr < CBQ_MAX_ROUTER_ADDR ? ifs->nrouter_addr : CBQ_MAX_ROUTER_ADDR;
    for (uint32_t i = 0; !router && i < n; i++) {
        router = ifs->router_addr[i] != 0 && (pkt->raddr & mask) == ifs->router_net[i];
    }
    if (router) {
        CBQ_TRACE(2, "broadcast_from_network : sent to the router");
        return CBQ_NET_ROUTER;
    }
    CBQ_TRACE(2, "broadcast_from_network : sent to korvo");
    return CBQ_NET_SHAPE;
}

// A multicast IP frame from the LAN: link-local groups and frames that
// cannot leave the segment go to the router; others by mcast_mode (1 drop,
// 2 shape, anything else the router).  Interface lock held.
int multicast_from_network(ifstate *ifs, pkt_info *pkt) {
    ASSERT(MUTEX_HELD(&ifs->module->lock));
    if (cbq_ip_ttl(pkt) < 2 || (pkt->raddr | local_mask) == (local_multicast | local_mask)) {
        CBQ_TRACE(2, "multicast_from_network : sent to the router");
        return CBQ_NET_ROUTER;
    }
    switch (ifs->mcast_mode) {
        case 1:
            CBQ_TRACE(2, "multicast_from_network : pkt dropped");
            return CBQ_NET_DROP;
        case 2:
            CBQ_TRACE(2, "multicast_from_network : sent to korvo");
            return CBQ_NET_SHAPE;
        default:
            CBQ_TRACE(2, "multicast_from_network : sent to the router");
            return CBQ_NET_ROUTER;
    }
}

// Where a frame from the LAN goes on the router side's write side (ifs: its
// outbound state): CBQ_NET_DROP, CBQ_NET_ROUTER (unshaped) or CBQ_NET_SHAPE.
// ARP and, with nonip_mode 2, other non-IP frames pass unshaped; IP frames
// to a router address and the broadcasts and multicasts that belong to the
// segment too.  Context: write put or srv; takes the interface lock.
int cbq_rcv_from_network(ifstate *ifs, mblk_t *mp, pkt_info *pkt) {
    cbq_extract_frame_header(ifs, mp, pkt);
    if (!cbq_frame_sound(ifs, mp, pkt, "cbq_rcv_from_network")) {
        return CBQ_NET_DROP;
    }
    cbq_module *m = ifs->module;
    int disp;
    mutex_enter(&m->lock);
    if (cbq_is_ether_arp(pkt)) {
        disp = CBQ_NET_ROUTER;
    } else if (!pkt->is_ip) {
        disp = ifs->nonip_mode == 2 ? CBQ_NET_ROUTER : CBQ_NET_SHAPE;
    } else {
        cbq_extract_header(ifs, mp, pkt);
        if (cbq_mac_eq(pkt->ether_dst, ether_broadcast)) {
            disp = broadcast_from_network(ifs, pkt);
        } else if (cbq_is_mcast(pkt)) {
            disp = multicast_from_network(ifs, pkt);
        } else if (cbq_is_router_addr(ifs, pkt->raddr)) {
            CBQ_TRACE(2, "cbq_rcv_from_network : pkt for router's IP address");
            disp = CBQ_NET_ROUTER;
        } else {
            disp = CBQ_NET_SHAPE;
        }
    }
    mutex_exit(&m->lock);
    if (disp == CBQ_NET_ROUTER) {
        CBQ_TRACE(2, "cbq_rcv_from_network : pkt sent to the router");
    } else if (disp == CBQ_NET_SHAPE) {
        CBQ_TRACE(2, "cbq_rcv_from_network : pkt sent to korvo");
    }
    return disp;
}

// Where a frame from the router goes on the LAN side's write side (ifs: its
// outbound state): bits CBQ_RTR_NET (to the LAN), CBQ_RTR_IP and
// CBQ_RTR_ARP (copies up to this host's IP or ARP streams).  Every sound
// frame gets at least one destination; a malformed one gets none and the
// caller frees it.  Context: write put or srv; takes the interface lock.
int cbq_rcv_from_router(ifstate *ifs, mblk_t *mp, pkt_info *pkt) {
    cbq_extract_frame_header(ifs, mp, pkt);
    if (!cbq_frame_sound(ifs, mp, pkt, "cbq_rcv_from_router")) {
        return 0;
    }
    const bool arp = cbq_is_ether_arp(pkt);
    cbq_module *m = ifs->module;
    int bits;
    mutex_enter(&m->lock);
    if (!pkt->is_ip && !arp) {
        bits = CBQ_RTR_NET;
    } else {
        if (pkt->is_ip) {
            cbq_extract_header(ifs, mp, pkt);
        }
        if (cbq_mac_eq(pkt->ether_dst, ether_broadcast)) {
            if (pkt->is_ip && (pkt->raddr | ifs->local_netmask) == cbq_all_ones) {
                CBQ_TRACE(2, "cbq_rcv_from_router : IP bcast sent up to IP");
                bits = CBQ_RTR_NET | CBQ_RTR_IP;
            } else if (arp && cbq_is_arp_ipv4(mp, pkt) && cbq_arp_addr(mp, CBQ_ARP_TPA) == ifs->local_addr) {
                CBQ_TRACE(2, "cbq_rcv_from_router : ARP bcast to get our mac addr. send it up to ARP");
                bits = CBQ_RTR_ARP;
            } else if (arp) {
                CBQ_TRACE(2, "cbq_rcv_from_router : ARP bcast sent up to ARP");
                bits = CBQ_RTR_NET | CBQ_RTR_ARP;
            } else {
                CBQ_TRACE(2, "cbq_rcv_from_router : bcast sent to the network");
                bits = pkt->raddr == ifs->local_addr ? CBQ_RTR_IP : CBQ_RTR_NET;
            }
        } else if (cbq_is_mcast(pkt)) {
            CBQ_TRACE(2, "cbq_rcv_from_router : mcast sent to IP");
            bits = CBQ_RTR_NET | CBQ_RTR_IP;
        } else if (!cbq_mac_eq(pkt->ether_dst, ifs->our_mac)) {
            bits = CBQ_RTR_NET;
        } else if (pkt->is_ip && pkt->raddr == ifs->local_addr) {
            CBQ_TRACE(2, "cbq_rcv_from_router : unicast sent up to IP");
            bits = CBQ_RTR_IP;
        } else if (arp && cbq_is_arp_ipv4(mp, pkt) && cbq_arp_addr(mp, CBQ_ARP_TPA) == ifs->local_addr) {
            CBQ_TRACE(2, "cbq_rcv_from_router : unicast sent up to ARP");
            bits = CBQ_RTR_ARP;
        } else {
            bits = CBQ_RTR_NET;
        }
    }
    mutex_exit(&m->lock);
    if (bits == CBQ_RTR_NET) {
        CBQ_TRACE(2, "cbq_rcv_from_router : pkt sent to the network");
    }
    return bits;
}

// ------------------------------------------------------- local delivery

// Wraps a frame's payload in a DLPI unit-data indication for an upper
// stream without the fast path: the 14-byte MAC header is removed and an
// M_PROTO block of 40 bytes, at the end of its buffer, goes in front with
// both DLSAP addresses (MAC and sap) and the group flag.  Consumes mp;
// NULL when memory is short or the frame has no MAC header.  Context: any.
mblk_t *leaddudind(mblk_t *mp, const uint8_t *src, const uint8_t *dst, uint16_t sap, int group) {
    if (adjmsg(mp, CBQ_ETHER_HDR) == 0) {
        freemsg(mp);
        return NULL;
    }
    mblk_t *bp = allocb(CBQ_UDIND_BLOCK, BPRI_LO);
    if (bp == NULL) {
        freemsg(mp);
        return NULL;
    }
    static_assert(sizeof(dl_unitdata_ind_t) <= CBQ_UDIND_DST_OFF);
    DB_TYPE(bp) = M_PROTO;
    bp->b_wptr = bp->b_datap->db_lim;
    bp->b_rptr = bp->b_wptr - CBQ_UDIND_LEN;
    std::memset(bp->b_rptr, 0, CBQ_UDIND_LEN);
    dl_unitdata_ind_t ind{};
    ind.dl_primitive = DL_UNITDATA_IND;
    ind.dl_dest_addr_length = CBQ_DLSAP_LEN;
    ind.dl_dest_addr_offset = CBQ_UDIND_DST_OFF;
    ind.dl_src_addr_length = CBQ_DLSAP_LEN;
    ind.dl_src_addr_offset = CBQ_UDIND_SRC_OFF;
    ind.dl_group_address = group != 0 ? 1 : 0;
    std::memcpy(bp->b_rptr, &ind, sizeof ind);
    std::memcpy(bp->b_rptr + CBQ_UDIND_DST_OFF, dst, 6);
    std::memcpy(bp->b_rptr + CBQ_UDIND_DST_OFF + 6, &sap, sizeof sap);
    std::memcpy(bp->b_rptr + CBQ_UDIND_SRC_OFF, src, 6);
    std::memcpy(bp->b_rptr + CBQ_UDIND_SRC_OFF + 6, &sap, sizeof sap);
    bp->b_cont = mp;
    return bp;
}

// Delivers copies of a frame from the router to this host's own streams of
// list (cbq_modules: the first IP interface that takes it; cbq_arps: every
// ARP stream), skipping the router side and streams that do not accept.
// A unicast Ethernet II frame goes up to a fast-path instance without its
// MAC header, anything else in a unit-data indication.  Each copy is put on
// the instance's inbound queue, whose service procedure passes it up.  The
// frame stays the caller's.  Context: write put or srv; no lock held.
void cbq_sendup(cbq_list *list, mblk_t *mp, pkt_info *pkt) {
    ASSERT(list == &cbq_modules || list == &cbq_arps);
    const bool mcast = cbq_is_mcast(pkt);
    for (cbq_node *n = list->head; n != NULL; n = n->next) {
        cbq_module *m = static_cast<cbq_module *>(n->obj);
        ifstate *s = &m->in;
        if (s->iface_mode == CBQ_IFACE_PAIRED || !canput(s->q)) {
            continue;
        }
        mblk_t *copy = copymsg(mp);
        if (copy == NULL) {
            CBQ_TRACE(1, "cbq_sendup : copymsg() failed ");
            continue;
        }
        if (m->mac_addr_sz != 0 && !mcast && pkt->frame_type == 1) {
            (void)adjmsg(copy, CBQ_ETHER_HDR);
            CBQ_TRACE(2, "cbq_sendup : sending fastpath pkt up to ifstate %s (0x%p)", cbq_ifs_name(s),
                      static_cast<void *>(s));
        } else {
            CBQ_TRACE(2, "cbq_sendup : sending DL_UNITDATA_REQ up to ifstate %s (0x%p)", cbq_ifs_name(s),
                      static_cast<void *>(s));
            copy = leaddudind(copy, pkt->ether_src, pkt->ether_dst, pkt->ether_type, mcast ? 1 : 0);
            if (copy == NULL) {
                CBQ_TRACE(1, "cbq_sendup : error creating DL_UNITDATA");
                continue;
            }
        }
        (void)putq(s->q, copy);
        qenable(s->q);
        if (list == &cbq_modules) {
            break;
        }
    }
}
