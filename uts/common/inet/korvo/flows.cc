// korvo flows and application-level classification.
//
// Theory.  This file holds what the module learns from the traffic itself:
// the flow table, the HTTP URLs of web flows and the dynamic filters of FTP
// and TFTP data connections.  So far it holds the URL unescaping shared by
// the URL items of filters and the URL records of flows.
//
// URL unescaping.  A URL token keeps the text as it was received; a token
// whose text holds %XX escapes also gets a decoded twin, so that a filter
// written with "A" matches a request for "%41".  Decoding is one pass from
// left to right: each "%" and the two hexadecimal digits after it become
// the byte of that value, and the scan goes on after the decoded byte, so
// "%2541" decodes to "%41" and not to "A".  A "%" not followed by two
// hexadecimal digits makes the whole text undecodable: the token then has
// no twin and is compared as received.
//
// Locking.  The unescaping routines touch only the tokens they are given
// and take no lock; they run in configuration commands (filter items) and
// on the packet path (flow URL records).

#include <sys/debug.h>

#include <cstring>

#include "korvo.h"

// ------------------------------------------------------- URL unescaping

// The number written in [start, end) in base: each byte is a digit, "0".."9"
// for 0..9 and "A".."F" or "a".."f" for 10..15 whatever the base; the value
// is formed in unsigned 32-bit arithmetic (it wraps).  An empty range is 0;
// any other byte traces and gives -1.  Context: any; no lock.
int32_t cbq_atoi(const char *start, const char *end, uint32_t base) {
    uint32_t value = 0;
    for (const char *p = start; p < end; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            CBQ_TRACE(1, "cbq_atoi : invalid digit found (0x%x)", c);
            return -1;
        }
        value = value * base + digit;
    }
    return static_cast<int32_t>(value);
}

// Decodes, in the working token w, the escape whose "%" is at byte pos: the
// "%" becomes the byte the two hexadecimal digits after it name, the rest of
// the text (with its NUL) moves two bytes to the left and w->len drops by 2.
// -1, with w unchanged, when fewer than two bytes follow the "%" or they are
// not hexadecimal digits.  Context: any; no lock.
int unesc(cbq_url_token *w, uint32_t pos) {
    ASSERT(pos < w->len && w->text[pos] == '%');
    if (w->len - pos < 3) {
        return -1;  // "%" or "%X" at the end of the text
    }
    char *esc = w->text + pos;
    const int32_t code = cbq_atoi(esc + 1, esc + 3, 16);
    if (code < 0) {
        return -1;
    }
    CBQ_TRACE(0x40, "unesc : ascii code found = 0x%x", code);
    *esc = static_cast<char>(code);
    // Bytes after the two digits, the NUL included.
    std::memmove(esc + 1, esc + 3, w->len - pos - 3 + 1);
    w->len -= 2;
    return 0;
}

// Builds in *unesc_tok the decoded twin of raw: raw's type and a new text
// of the decoded bytes (a kmem block of its length + 1).  Returns 0 when it
// made one; -1, leaving *unesc_tok untouched, when raw is empty, holds no
// "%", holds an invalid escape or memory is short.  raw is not changed.
// Context: configuration command or packet path; allocates KM_NOSLEEP; no
// lock.
int cbq_unescape_token(const cbq_url_token *raw, cbq_url_token *unesc_tok) {
    if (raw->len == 0 || raw->text == NULL) {
        return -1;
    }

    // The scan runs in raw's text until the first "%", then in a working
    // copy that shrinks as escapes are decoded.
    cbq_url_token w = {raw->type, raw->len, NULL};
    const size_t copy_size = static_cast<size_t>(raw->len) + 1;
    for (uint32_t i = 0; i < w.len; i++) {
        const char *text = w.text != NULL ? w.text : raw->text;
        if (text[i] != '%') {
            continue;
        }
        if (w.text == NULL) {
            w.text = static_cast<char *>(kmem_zalloc(copy_size, KM_NOSLEEP));
            if (w.text == NULL) {
                CBQ_TRACE(1, "cbq_unescape_token : no memeory left");
                return -1;
            }
            std::memcpy(w.text, raw->text, raw->len);
        }
        if (unesc(&w, i) != 0) {
            kmem_free(w.text, copy_size);
            return -1;
        }
        // The loop goes on after the decoded byte at i.
    }

    if (w.text == NULL) {
        CBQ_TRACE(0x40, "cbq_unescape_token : no esc char found");
        return -1;
    }

    char *text = static_cast<char *>(kmem_zalloc(static_cast<size_t>(w.len) + 1, KM_NOSLEEP));
    if (text == NULL) {
        CBQ_TRACE(1, "cbq_unescape_token : no memeory left");
        kmem_free(w.text, copy_size);
        return -1;
    }
    std::memcpy(text, w.text, w.len);
    unesc_tok->type = raw->type;
    unesc_tok->len = w.len;
    unesc_tok->text = text;
    CBQ_TRACE(0x40, "cbq_unescape_token : tok unescaped '%s' (len=%d)", unesc_tok->text, unesc_tok->len);
    kmem_free(w.text, copy_size);
    return 0;
}

// ------------------------------------------------------------ flow timer

// Periodic flow pass of one direction: every flow timer period (15 s) it
// reports and removes what has been idle longer than the flow timeout
// (60 s), then re-arms itself on the direction's queue.  Armed by the
// interface status command, cancelled by it and by teardown before the
// ifstate goes.  Context: timeout, inside the stream's inner perimeter.
void cbq_flow_timer(void *arg) {
    ifstate *ifs = static_cast<ifstate *>(arg);
    if (ifs == NULL) {
        CBQ_TRACE(1, "cbq_flow_timer: ifstate null");
        return;
    }
    CBQ_TRACE(0x20, "cbq_flow_timer : popped for iface %s,%s", cbq_ifs_name(ifs), cbq_ifs_dir(ifs));
    const ifstate *other = ifs->dir == CBQ_DIR_IN ? &ifs->module->out : &ifs->module->in;
    if (ifs->configuring == 0 && other->configuring == 0) {
        // Seam: the expiry pass over the interface's flow table (items
        // reported in flow-statistics events, idle URL records and idle,
        // empty flows freed) connects here with the flow table.  Until then
        // no flow is ever recorded, so there is nothing to age.
    }
    ifs->flow_timer.id =
        qtimeout(ifs->q, cbq_flow_timer, ifs, drv_usectohz(static_cast<clock_t>(ifs->flow_timer.period)));
}

// ------------------------------------------------------ flow-table update

// Records a packet that is about to be sent or queued on class cl in the
// interface's flow table and, in TOS and shaping mode, applies the class's
// type-of-service marking, so that every admitted packet leaves with its
// marked byte.  Counts nothing: packets are counted as they leave.
// Context: packet path (cbq_queue_packet), interface lock held.
void cbq_update_flows_tbl(ifstate *ifs, cbq_class *cl, pkt_info *pkt, cbq_dtgm *dtgm) {
    ASSERT(MUTEX_HELD(&ifs->module->lock));
    (void)dtgm;
    if (pkt->is_ip == 0) {
        CBQ_TRACE(0x40, "cbq_update_flows_tbl : non IP pkt. Don't update flows");
        return;
    }
    // Seam: the flow itself (the global flow of the packet's 5-tuple stored
    // into pkt->flow and dtgm->flow, the class's cl_flow with its new-flow
    // event) connects here with the flow table.

    // The header must lie whole inside its block to be rewritten.
    if ((ifs->status == 2 || ifs->status == 3) && cl->tos_out_mask != 0 && pkt->iph != NULL &&
        pkt->data_end != NULL && pkt->data_end - pkt->iph >= 20) {
        cbq_mod_tos_out(cl, pkt->iph);
    }
    // Seam: the flow item for the packet's TOS byte and URL, and the time
    // stamps of item, cl_flow and flow, connect here with the flow table.
}
