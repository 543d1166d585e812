// korvo application-level classification.
//
// Theory.  What the module learns from the payload of the traffic it
// classifies: the HTTP URLs of web flows (so that URL items can match a
// request and every packet of its response) and the data connections of
// FTP and TFTP (so that a dynamic filter shapes them like the control
// traffic they belong to).  The watchers run on the packet path before
// classification, read only the packet's own bytes and never hold it up;
// what they learn is kept in the flow table (flows.cc).  The URL
// unescaping here is shared by the URL items of filters and the URL
// records of flows.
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

#include <cstddef>
#include <cstdio>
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

// ------------------------------------------------------------ URL texts

// Writes the text form of U at *w, never at or beyond r: each part whose raw
// token is set (scheme "://", user "@", host, ":" port, path), then a NUL
// when there is room, else the last byte written becomes the NUL.  *w moves
// past what was written.  Context: any; no lock.
void cbq_urltoa(const cbq_url *u, char **w, char *r) {
    if (u == NULL || w == NULL || *w == NULL) {
        return;
    }
    char *p = *w;
    auto put = [&p, r](const char *text, size_t n) {
        for (size_t i = 0; i < n && p < r; i++) {
            *p++ = text[i];
        }
    };
    const cbq_url_token *t = u->tok;
    if (t[CBQ_URL_PROTO].len != 0) {
        put(t[CBQ_URL_PROTO].text, t[CBQ_URL_PROTO].len);
        put("://", 3);
    }
    if (t[CBQ_URL_USER].len != 0) {
        put(t[CBQ_URL_USER].text, t[CBQ_URL_USER].len);
        put("@", 1);
    }
    if (t[CBQ_URL_HOST].len != 0) {
        put(t[CBQ_URL_HOST].text, t[CBQ_URL_HOST].len);
    }
    if (t[CBQ_URL_PORT].len != 0) {
        put(":", 1);
        put(t[CBQ_URL_PORT].text, t[CBQ_URL_PORT].len);
    }
    if (t[CBQ_URL_PATH].len != 0) {
        put(t[CBQ_URL_PATH].text, t[CBQ_URL_PATH].len);
    }
    if (p < r) {
        *p++ = '\0';
    } else if (p > *w) {
        p[-1] = '\0';
    }
    *w = p;
}

// ===================================================== HTTP URL extraction
//
// A web flow's URLs are learnt from its requests.  For every TCP packet of
// an established connection the payload in the block that holds the IP
// header is tried as a request line ("GET /a HTTP/1.1", with the Host
// header when the target is only a path), then as a response status line
// ("HTTP/1.1 200 OK"):
//
//   request             -> a new URL record at the tail of flow.urls for
//                          each request line of the segment; the packet
//                          carries the first (see "requests of a segment")
//   response            -> the URL of the request it answers: the first
//                          record at the first response, then the next one
//                          each time a response follows the final (>= 200)
//                          response of the current record
//   other data against  -> the current URL (body segments of a response)
//     the requests
//   requests' direction -> no URL (request bodies), nor pure ACKs
//
// So pipelined requests are answered in order and interim 1xx responses
// keep their request.  Segments seen before (retransmissions) of either
// side move nothing on.  A connection whose handshake was not seen never
// reaches ESTAB and is not parsed.
//
// Reading.  Every search runs within [payload, end), where end is the end
// of the datagram (its IP total length) inside the block: nothing beyond
// the packet is read, not even the padding of a short frame, and a zero
// byte in the data ends every search.  Later fragments carry no TCP header
// and are not looked at.
//
// Locking.  cbq_extract_url holds the interface lock while it looks at and
// changes the flow; the parsers below touch only the packet and the URL
// record being built.

static const char *const http_req[] = {"GET",   "POST",   "PUT",     "HEAD", "CONNECT",
                                       "TRACE", "DELETE", "OPTIONS", ""};
static const char HTTP_PROTO[] = "http";
static const char HTTP_VER[] = "HTTP/";
static const char LWS[] = " ";
static const char HOST[] = "\r\nHost: ";
static const char CRLF[] = "\r\n";
static const char COLON[] = ":";
static const char AMPERSAND[] = "@";
static const char PROTO_DELIM[] = "://";
static const char SLASH[] = "/";

// The first position p in [start, end) where the whole of pattern lies in
// [p, end) and equals the bytes there; NULL for a missing or empty pattern,
// for no such position, and at the first zero byte of the data.  Context:
// any; no lock.
const char *korvo_strstr(const char *start, const char *end, const char *pattern) {
    if (pattern == NULL || pattern[0] == '\0' || start == NULL || end == NULL) {
        return NULL;
    }
    const size_t n = std::strlen(pattern);
    for (const char *p = start; p < end; p++) {
        if (*p == '\0' || static_cast<size_t>(end - p) < n) {
            return NULL;
        }
        if (*p == pattern[0] && std::memcmp(p, pattern, n) == 0) {
            return p;
        }
    }
    return NULL;
}

// True when [p, end) begins with the bytes of s.  The first byte is tried
// first: most payloads (body segments) fail there.
static bool cbq_begins(const char *p, const char *end, const char *s) {
    if (p >= end || *p != s[0]) {
        return s[0] == '\0' && p <= end;
    }
    const size_t n = std::strlen(s);
    return static_cast<size_t>(end - p) >= n && std::memcmp(p, s, n) == 0;
}

// The TCP payload of the packet as the watchers read it: from after the
// IP and TCP headers (their lengths from the header length and data offset
// fields) to the end of the datagram by its total length, both within the
// block that holds the IP header.  Empty (start == end) when the headers do
// not fit.  Context: packet path; no lock.
static void cbq_tcp_payload(const pkt_info *pkt, const char **start, const char **end) {
    const uint8_t *h = pkt->iph;
    const uint8_t *de = pkt->data_end;
    *start = *end = reinterpret_cast<const char *>(h);
    if (h == NULL || de == NULL || de <= h) {
        return;
    }
    size_t dlen = static_cast<size_t>(de - h);
    if (dlen >= 4) {
        const size_t total = static_cast<size_t>(h[2]) << 8 | h[3];
        if (total < dlen) {
            dlen = total;  // what follows the datagram is not part of the packet
        }
    }
    *end = reinterpret_cast<const char *>(h + dlen);
    const size_t hlen = static_cast<size_t>(h[0] & 0x0f) * 4;
    if (hlen + 13 > dlen) {
        *start = *end;
        return;
    }
    const size_t off = hlen + static_cast<size_t>(h[hlen + 12] >> 4) * 4;
    *start = reinterpret_cast<const char *>(h + (off < dlen ? off : dlen));
}

static const char *cbq_tok_str(const cbq_url_token *t) {
    return t->len != 0 ? t->text : "";
}

// Frees the text of token t and leaves it unset.
static void cbq_drop_token(cbq_url_token *t) {
    if (t->len != 0) {
        kmem_free(t->text, static_cast<size_t>(t->len) + 1);
    }
    t->text = NULL;
    t->len = 0;
}

// Frees a URL record that no list holds yet, with its texts.  Records in a
// flow's urls go through cbq_free_url, which first clears the references
// of queued packets.
static void cbq_url_destroy(cbq_url *u) {
    for (cbq_url_token &t : u->tok) {
        cbq_drop_token(&t);
    }
    kmem_free(u, sizeof(cbq_url));
}

// Token tok gets a copy of [start, end) and its length.  An empty range
// leaves it unset; without memory it stays unset.  Context: packet path,
// interface lock held; allocates KM_NOSLEEP.
static void save_url_token(cbq_url_token *tok, const char *start, const char *end) {
    if (end <= start) {
        return;
    }
    const size_t n = static_cast<size_t>(end - start);
    char *text = static_cast<char *>(kmem_zalloc(n + 1, KM_NOSLEEP));
    if (text == NULL) {
        CBQ_TRACE(1, "save_url_token : no memory left");
        return;
    }
    std::memcpy(text, start, n);
    tok->text = text;
    tok->len = static_cast<uint32_t>(n);
}

// Stores part slot of u from [s, e) and, when it holds escapes that decode,
// its unescaped twin.  Returns the bytes stored (0 for an empty part or no
// memory).  name is the part's name in the traces.
static uint32_t cbq_store_part(cbq_url *u, int slot, const char *s, const char *e, const char *name) {
    cbq_url_token *t = &u->tok[slot];
    save_url_token(t, s, e);
    if (t->len == 0) {
        return 0;
    }
    cbq_url_token *d = &u->tok[CBQ_URL_UNESC + slot];
    if (cbq_unescape_token(t, d) == 0) {
        CBQ_TRACE(0x40, "extract_url : unesc_%s = %s", name, d->text);
    } else {
        CBQ_TRACE(0x40, "extract_url : %s = %s", name, t->text);
    }
    return t->len;
}

// Makes the unescaped twin of part slot anew (after the part changed).
static void cbq_reunescape(cbq_url *u, int slot) {
    cbq_url_token *d = &u->tok[CBQ_URL_UNESC + slot];
    cbq_drop_token(d);
    if (u->tok[slot].len != 0) {
        (void)cbq_unescape_token(&u->tok[slot], d);
    }
}

// Fills the packet's empty URL record from the request-target [s, e): an
// origin form ("/path") is of scheme http without authority; an absolute
// form ("scheme://user:password@host:port/path") gives every part but the
// password.  len grows by the length of the text form of each stored part,
// so that it is the length cbq_urltoa writes.  0, or -1 for a target that
// is neither.  Context: packet path, interface lock held.
int extract_url(const char *s, const char *e, pkt_info *pkt) {
    cbq_url *u = pkt->url;
    const char *proto_s = HTTP_PROTO;
    const char *proto_e = HTTP_PROTO + sizeof HTTP_PROTO - 1;
    const char *user_s = NULL, *user_e = NULL;
    const char *host_s = NULL, *host_e = NULL;
    const char *port_s = NULL, *port_e = NULL;
    const char *path_s = s;
    if (s >= e || *s != '/') {
        const char *d = korvo_strstr(s, e, PROTO_DELIM);
        if (d == NULL) {
            CBQ_TRACE(1, "extract_url : URL doesn't contain ://");
            return -1;
        }
        proto_s = s;
        proto_e = d;
        const char *auth = d + sizeof PROTO_DELIM - 1;
        const char *slash = korvo_strstr(auth, e, SLASH);
        if (slash == NULL) {
            CBQ_TRACE(1, "extract_url : cannot find / in URL");
            return -1;
        }
        path_s = slash;
        host_s = auth;
        const char *at = korvo_strstr(auth, slash, AMPERSAND);
        if (at != NULL) {
            // The password after a colon is not kept.
            const char *colon = korvo_strstr(auth, at, COLON);
            user_s = auth;
            user_e = colon != NULL ? colon : at;
            host_s = at + 1;
        }
        const char *colon = korvo_strstr(host_s, slash, COLON);
        host_e = colon != NULL ? colon : slash;
        if (colon != NULL) {
            port_s = colon + 1;
            port_e = slash;
        }
    }

    CBQ_TRACE(0x40, "extract_url : storing token of url 0x%p", static_cast<void *>(u));
    uint32_t n = cbq_store_part(u, CBQ_URL_PROTO, proto_s, proto_e, "proto");
    u->len += n != 0 ? n + 3 : 0;
    n = cbq_store_part(u, CBQ_URL_USER, user_s, user_e, "user");
    u->len += n != 0 ? n + 1 : 0;
    u->len += cbq_store_part(u, CBQ_URL_HOST, host_s, host_e, "host");
    n = cbq_store_part(u, CBQ_URL_PORT, port_s, port_e, "port");
    u->len += n != 0 ? n + 1 : 0;
    u->len += cbq_store_part(u, CBQ_URL_PATH, path_s, e, "path");
    CBQ_TRACE(0x40, "extract_url : url->len = %d", u->len);
    return 0;
}

// Reads a request line at [start, end): a method of http_req (the byte
// after it is skipped unread), the request-target up to the next space and
// "HTTP/" after it.  On success the packet's URL is a new record (no list
// holds it yet) filled from the target, with host and port from the Host
// header unless the target named a host, and the flow's req_dir is the
// direction of ifs.  0, or -1 with the packet's URL unchanged.  Context:
// packet path, interface lock held (pkt->flow is the packet's flow).
int extract_http_req(ifstate *ifs, const char *start, const char *end, pkt_info *pkt) {
    size_t mlen = 0;
    for (const char *const *m = http_req; (*m)[0] != '\0'; m++) {
        if (cbq_begins(start, end, *m)) {
            mlen = std::strlen(*m);
            break;
        }
    }
    if (mlen == 0) {
        CBQ_TRACE(1, "extract_http_req : no method found");
        return -1;
    }
    const char *target = start + mlen + 1;
    const char *sp = target <= end ? korvo_strstr(target, end, LWS) : NULL;
    if (sp == NULL) {
        CBQ_TRACE(1, "extract_http_req : no URL found");
        return -1;
    }
    if (!cbq_begins(sp + 1, end, HTTP_VER)) {
        CBQ_TRACE(1, "extract_http_req : no http-version found");
        return -1;
    }
    cbq_url *u = static_cast<cbq_url *>(cbq_new_record(sizeof(cbq_url), CBQ_OBJ_URL));
    if (u == NULL) {
        CBQ_TRACE(1, "extract_http_req : no memory left");
        return -1;
    }
    pkt->url = u;
    if (extract_url(target, sp, pkt) != 0) {
        cbq_url_destroy(u);
        pkt->url = NULL;
        return -1;
    }
    if (pkt->flow != NULL) {
        pkt->flow->req_dir = ifs->dir;
    }

    const char *h = korvo_strstr(sp + 1, end, HOST);
    if (h == NULL) {
        return 0;
    }
    const char *v = h + sizeof HOST - 1;
    const char *crlf = korvo_strstr(v, end, CRLF);
    if (crlf == NULL || u->tok[CBQ_URL_HOST].len != 0) {
        return 0;  // no complete header, or the request line named the host
    }
    const char *colon = korvo_strstr(v, crlf, COLON);
    save_url_token(&u->tok[CBQ_URL_HOST], v, colon != NULL ? colon : crlf);
    u->len += u->tok[CBQ_URL_HOST].len;
    CBQ_TRACE(0x40, "extract_http_req : host set to %s url->len = %d", cbq_tok_str(&u->tok[CBQ_URL_HOST]),
              u->len);
    cbq_reunescape(u, CBQ_URL_HOST);
    if (colon != NULL) {
        cbq_url_token *port = &u->tok[CBQ_URL_PORT];
        if (port->len != 0) {
            u->len -= port->len + 1;
            cbq_drop_token(port);
        }
        save_url_token(port, colon + 1, crlf);
        u->len += port->len != 0 ? port->len + 1 : 0;
        CBQ_TRACE(0x40, "extract_http_req : port set to %s url->len = %d", cbq_tok_str(port), u->len);
        cbq_reunescape(u, CBQ_URL_PORT);
    }
    return 0;
}

// Reads a response status line at [start, end): "HTTP/", a space, the
// status digits and another space (a status line without a reason phrase
// is not taken).  The status code (0 or more; digits beyond what 31 bits
// hold wrap), or -1.  Context: any; no lock.
int extract_http_resp(const char *start, const char *end) {
    if (!cbq_begins(start, end, HTTP_VER)) {
        CBQ_TRACE(1, "extract_http_resp : no http-version found");
        return -1;
    }
    const char *sp = korvo_strstr(start, end, LWS);
    if (sp == NULL) {
        CBQ_TRACE(1, "extract_http_resp : no status found");
        return -1;
    }
    const char *st = sp + 1;
    const char *st_end = korvo_strstr(st, end, LWS);
    if (st_end == NULL) {
        CBQ_TRACE(1, "extract_http_resp : end of status not found");
        return -1;
    }
    for (const char *p = st; p < st_end; p++) {
        if (*p < '0' || *p > '9') {
            CBQ_TRACE(1, "extract_http_resp : invalid status");
            return -1;
        }
    }
    const int32_t status = cbq_atoi(st, st_end, 10);
    CBQ_TRACE(0x40, "extract_http_resp : found resp with status = %d", status);
    return status;
}

// ------------------------------------------------ requests of a segment
//
// The request side of a connection is read segment by segment in sequence
// order, so that what the watcher records matches what the server answers:
//
//   - every complete request line of a segment is a request, in order: the
//     next one is looked for after the blank line that ends the headers of
//     the one before (pipelined requests); the packet carries the first;
//   - a segment whose bytes were all seen before (a retransmission) records
//     nothing; the packet carries the record its request line made then;
//     bytes of a segment already seen are skipped;
//   - a request line cut by the end of its segment is kept (at most
//     CBQ_CARRY_MAX bytes, in a carry record that exists only while a line
//     waits) and completed by the next in-order segment of that direction;
//     a gap in the sequence or an overlong line drops it;
//   - a flow keeps at most CBQ_URL_PENDING_MAX records without a final
//     response and CBQ_URL_KEEP_MAX records in all.  A request beyond them
//     gets no record but is counted (url_skipped), and so are the later
//     ones until the responses have caught up: a response to such a request
//     gets no URL, and the responses after it keep their order.
//
// Sequence numbers are compared modulo 2^32 (serial arithmetic).

static int32_t cbq_seq_diff(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b);
}

// True when [p, e) begins with a method name or is a non-empty beginning
// of one: what a request line cut after a few bytes looks like.
static bool cbq_may_begin_request(const char *p, const char *e) {
    // Most data (bodies) fails at the first byte.
    if (p >= e || std::memchr("GPHCTDO", *p, 7) == NULL) {
        return false;
    }
    const size_t have = static_cast<size_t>(e - p);
    for (const char *const *m = http_req; (*m)[0] != '\0'; m++) {
        if ((*m)[0] != *p) {
            continue;
        }
        const size_t n = std::strlen(*m);
        if (std::memcmp(p, *m, have < n ? have : n) == 0) {
            return true;
        }
    }
    return false;
}

static void cbq_carry_free(cbq_flow *f) {
    if (f->carry != NULL) {
        kmem_free(f->carry, sizeof(cbq_url_carry));
        f->carry = NULL;
    }
}

// Keeps [p, e), a request line cut by the end of its segment, as flow f's
// carry; the continuation is expected at sequence number next.
static void cbq_carry_keep(ifstate *ifs, cbq_flow *f, const char *p, const char *e, uint32_t next) {
    const size_t n = static_cast<size_t>(e - p);
    if (n > CBQ_CARRY_MAX) {
        CBQ_TRACE(1, "cbq_extract_url : request line of flow 0x%p longer than %d bytes, not carried",
                  static_cast<void *>(f), CBQ_CARRY_MAX);
        return;
    }
    cbq_url_carry *c = f->carry;
    if (c == NULL) {
        c = static_cast<cbq_url_carry *>(kmem_zalloc(sizeof(cbq_url_carry), KM_NOSLEEP));
        if (c == NULL) {
            CBQ_TRACE(1, "cbq_extract_url : no memory left to carry a request line of flow 0x%p",
                      static_cast<void *>(f));
            return;
        }
        f->carry = c;
    }
    std::memcpy(c->buf, p, n);
    c->len = static_cast<uint32_t>(n);
    c->dir = ifs->dir;
    c->seq = next;
    CBQ_TRACE(0x40, "cbq_extract_url : %d bytes of a request line carried for flow 0x%p of iface %s",
              static_cast<int>(n), static_cast<void *>(f), cbq_ifs_name(ifs));
}

// Gives request record u its place at the tail of f's urls, or, beyond the
// flow's bounds (or without memory for its node), frees it and counts the
// request as one without record.  True when u was kept.
static bool cbq_keep_url(ifstate *ifs, cbq_flow *f, cbq_url *u) {
    cbq_node *n = NULL;
    if (f->url_skipped == 0 && f->url_pending < CBQ_URL_PENDING_MAX && f->urls.count < CBQ_URL_KEEP_MAX) {
        n = cbq_add_obj(&f->urls, f->urls.tail, u);
        if (n == NULL) {
            CBQ_TRACE(1, "extract_http_req : no memory left");
        }
    } else if (f->url_skipped == 0) {
        // Once per run of requests without record: a flood traces one line.
        CBQ_TRACE(1,
                  "cbq_extract_url : flow 0x%p of iface %s holds %d urls, %d without response: requests not "
                  "recorded",
                  static_cast<void *>(f), cbq_ifs_name(ifs), f->urls.count, f->url_pending);
    }
    if (n == NULL) {
        cbq_url_destroy(u);
        if (f->url_skipped != UINT32_MAX) {
            f->url_skipped++;
        }
        return false;
    }
    u->kind = CBQ_OBJ_URL;
    u->node = n;
    f->url_pending++;
    f->node->time = n->time;
    CBQ_TRACE(0x40, "cbq_extract_url : url 0x%p stored in flow 0x%p of iface %s", static_cast<void *>(u),
              static_cast<void *>(f), cbq_ifs_name(ifs));
    return true;
}

// The first "\r\n\r\n" in [lf - 1, e) whose first line feed is at or
// after lf (the end of a request line), or NULL; line feeds are found with
// memchr, which is what makes a long header block cheap.
static const char *cbq_hdr_end(const char *lf, const char *e) {
    for (const char *q = lf; q != NULL && e - q >= 3;
         q = static_cast<const char *>(std::memchr(q + 1, '\n', static_cast<size_t>(e - q - 1)))) {
        if (q[1] == '\r' && q[2] == '\n' && q[-1] == '\r') {
            return q - 1;
        }
    }
    return NULL;
}

// Reads the request lines of [start, e), the data of one segment from
// sequence number base on.  Each request found is recorded (cbq_keep_url);
// *first is the first record made.  With may_carry (e is the end of the
// segment, which does not travel against the requests) a cut request line
// at the end becomes the flow's carry.  True when the data began with a
// request or a carried line.  Context: packet path, interface lock held.
static bool cbq_scan_requests(ifstate *ifs, cbq_flow *f, pkt_info *pkt, const char *start, const char *e,
                              uint32_t base, bool may_carry, cbq_url **first) {
    bool any = false;
    const char *p = start;
    while (p < e) {
        if (!cbq_may_begin_request(p, e)) {
            CBQ_TRACE(1, "extract_http_req : no method found");
            break;
        }
        const char *lf = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(e - p)));
        if (lf == NULL && may_carry) {
            cbq_carry_keep(ifs, f, p, e, base + static_cast<uint32_t>(e - start));
            return true;
        }
        // The headers of this request end at the first blank line: the
        // Host header is looked for only up to there.
        const char *he = lf != NULL ? cbq_hdr_end(lf, e) : NULL;
        const char *hend = he != NULL ? he + 2 : e;
        cbq_url *saved = pkt->url;
        pkt->url = NULL;
        const int r = extract_http_req(ifs, p, hend, pkt);
        cbq_url *u = pkt->url;
        pkt->url = saved;
        if (r != 0) {
            break;  // no request (a body, or not HTTP): the rest is not read
        }
        any = true;
        u->seq = base + static_cast<uint32_t>(p - start);
        if (cbq_keep_url(ifs, f, u) && *first == NULL) {
            *first = u;
        }
        if (he == NULL) {
            break;
        }
        p = he + 4;  // past the blank line
    }
    return any;
}

// The earliest URL record of f whose request line began in [seq, seq + n),
// the requests of a segment seen again; NULL when none.  The records of a
// direction are in sequence order, so the walk from the tail stops at the
// first older one.
static cbq_url *cbq_url_at(cbq_flow *f, uint32_t seq, uint32_t n) {
    cbq_url *found = NULL;
    for (cbq_node *un = f->urls.tail; un != NULL; un = un->prev) {
        cbq_url *u = static_cast<cbq_url *>(un->obj);
        const int32_t d = cbq_seq_diff(u->seq, seq);
        if (d < 0) {
            break;
        }
        if (static_cast<uint32_t>(d) < n) {
            found = u;
        }
    }
    return found;
}

// The request side of a data segment of f (see above).  True when the
// segment was request data: the packet then carries the first request it
// completed (or, seen again, the one it carried then), else none.
static bool cbq_watch_requests(ifstate *ifs, cbq_flow *f, pkt_info *pkt, const char *payload,
                               const char *end) {
    const uint32_t n = static_cast<uint32_t>(end - payload);
    if (n == 0) {
        return false;
    }
    const uint32_t seq = cbq_net32(pkt->tcp_seq);
    const uint32_t dir = ifs->dir;
    // A response's body (data against the requests) is never carried.
    const bool may_carry = n == pkt->tcp_len && (f->req_dir == 0 || f->req_dir == dir);
    uint32_t skip = 0;
    if (f->req_seq_dir == dir) {
        if (cbq_seq_diff(seq + n, f->req_seq_next) <= 0) {
            pkt->url = cbq_url_at(f, seq, n);
            CBQ_TRACE(0x40, "cbq_extract_url : segment of flow 0x%p seen before, url 0x%p (retransmission)",
                      static_cast<void *>(f), static_cast<void *>(pkt->url));
            return true;
        }
        const int32_t seen = cbq_seq_diff(f->req_seq_next, seq);
        skip = seen > 0 ? static_cast<uint32_t>(seen) : 0;
    }

    const char *s = payload + skip;
    const char *e = end;
    uint32_t base = seq + skip;
    char *joined = NULL;
    size_t joined_size = 0;
    cbq_url_carry *c = f->carry;
    if (c != NULL && c->dir == dir) {
        if (c->seq == base) {
            // The cut line and this segment, read as one run of bytes.
            joined_size = c->len + static_cast<size_t>(e - s);
            joined = static_cast<char *>(kmem_zalloc(joined_size, KM_NOSLEEP));
            if (joined == NULL) {
                CBQ_TRACE(1, "cbq_extract_url : no memory left to complete the carried line of flow 0x%p",
                          static_cast<void *>(f));
            } else {
                std::memcpy(joined, c->buf, c->len);
                std::memcpy(joined + c->len, s, static_cast<size_t>(e - s));
                base = c->seq - c->len;
                s = joined;
                e = joined + joined_size;
            }
        } else {
            CBQ_TRACE(1, "cbq_extract_url : segment of flow 0x%p out of order, carried request line dropped",
                      static_cast<void *>(f));
        }
        cbq_carry_free(f);
    }

    cbq_url *first = NULL;
    const bool req = cbq_scan_requests(ifs, f, pkt, s, e, base, may_carry, &first);
    if (joined != NULL) {
        kmem_free(joined, joined_size);
    }
    if (req || joined != NULL || f->req_seq_dir == dir) {
        f->req_seq_dir = dir;
        f->req_seq_next = seq + n;
    }
    if (req) {
        pkt->url = first;
    }
    return req;
}

// A SYN on an established flow opens a new connection on the same
// addresses and ports: its sequence numbers start anew, and its first
// response answers its own first request.  The requests of the connection
// before are taken as answered.  At most CBQ_URL_KEEP_MAX records are
// touched.
static void cbq_conn_restart(ifstate *ifs, cbq_flow *f) {
    f->req_seq_dir = 0;
    f->resp_seq_dir = 0;
    cbq_carry_free(f);
    f->url_skipped = 0;
    f->url_lost = 0;
    f->url_pending = 0;
    for (cbq_node *un = f->urls.head; un != NULL; un = un->next) {
        static_cast<cbq_url *>(un->obj)->resp_seen = 1;
    }
    f->current_url = f->urls.tail != NULL ? static_cast<cbq_url *>(f->urls.tail->obj) : NULL;
    CBQ_TRACE(0x40, "cbq_extract_url : new connection on flow 0x%p of iface %s", static_cast<void *>(f),
              cbq_ifs_name(ifs));
}

// The HTTP watcher: gives the packet its flow and, for a request or the
// packets of its response, the URL record they belong to (see the theory
// above); a request's new record joins the flow's urls.  Never takes the
// message over, never drops or delays it.  Context: packet path (put or
// srv, the classification entry or a passing direction), reclassification;
// interface lock not held on entry, taken here.
KR_HOT void cbq_extract_url(ifstate *ifs, mblk_t *mp, pkt_info *pkt) {
    CBQ_TRACE(0x40,
              ifs->dir == CBQ_DIR_IN ? "cbq_extract_url : ***** incoming packet for interface %s *****"
                                     : "cbq_extract_url : ***** outgoing packet for interface %s *****",
              cbq_ifs_name(ifs));
    if (pkt->url != NULL) {
        return;
    }
    if (pkt->iph == NULL) {
        cbq_extract_header(ifs, mp, pkt);
    }
    if (pkt->proto != 6 || pkt->offset != 0) {
        return;
    }
    const char *payload;
    const char *end;
    cbq_tcp_payload(pkt, &payload, &end);

    cbq_module *m = ifs->module;
    ASSERT(MUTEX_NOT_HELD(&m->lock));
    mutex_enter(&m->lock);
    cbq_flow *f = add_global_flow(ifs, pkt);
    pkt->flow = f;
    if (f == NULL) {
        if (!cbq_flows_at_cap(m)) {  // refusals at the cap are traced per episode
            CBQ_TRACE(1, "cbq_extract_url : add_global_flow() returned NULL");
        }
        mutex_exit(&m->lock);
        return;
    }
    if (f->tcp_state != 0) {
        tcp_state_machine(f, pkt);
        if (f->tcp_state != 0) {
            CBQ_TRACE(1, "cbq_extract_url : TCP state != ESTAB");
            mutex_exit(&m->lock);
            return;
        }
    }

    if ((pkt->tcp_flags & (CBQ_TH_SYN | CBQ_TH_ACK)) == CBQ_TH_SYN) {
        cbq_conn_restart(ifs, f);
    }
    if (cbq_watch_requests(ifs, f, pkt, payload, end)) {
        mutex_exit(&m->lock);
        return;
    }
    // A response segment that begins with bytes seen before (retransmitted,
    // perhaps with new bytes after them) moves no request on: it belongs
    // to the response being received.
    const uint32_t n = static_cast<uint32_t>(end - payload);
    if (n != 0 && f->req_dir != 0 && f->req_dir != ifs->dir) {
        const uint32_t seq = cbq_net32(pkt->tcp_seq);
        const bool seen = f->resp_seq_dir == ifs->dir && cbq_seq_diff(seq, f->resp_seq_next) < 0;
        if (!seen || cbq_seq_diff(seq + n, f->resp_seq_next) > 0) {
            f->resp_seq_dir = ifs->dir;
            f->resp_seq_next = seq + n;
        }
        if (seen) {
            pkt->url = f->url_lost != 0 ? NULL : f->current_url;
            CBQ_TRACE(0x40, "cbq_extract_url : segment of flow 0x%p seen before, url 0x%p (retransmission)",
                      static_cast<void *>(f), static_cast<void *>(pkt->url));
            mutex_exit(&m->lock);
            return;
        }
    }

    const int status = extract_http_resp(payload, end);
    if (status > 0) {
        cbq_url *cur = f->current_url;
        if (f->url_lost == 1) {
            // Still the response of a request that got no record.
            pkt->url = NULL;
            CBQ_TRACE(0x40, "cbq_extract_url : response of an unrecorded request of flow 0x%p of iface %s",
                      static_cast<void *>(f), cbq_ifs_name(ifs));
            if (status >= 200) {
                f->url_lost = 2;
            }
            mutex_exit(&m->lock);
            return;
        }
        if (f->url_lost == 2 || cur == NULL || cur->resp_seen != 0) {
            // The next request: the next record, or past the records a
            // request that got none.  While a run of requests without
            // record is answered, cur stays the record before the run, so
            // that its successor is the first request recorded after it.
            cbq_node *next = NULL;
            if (f->url_lost != 2 || f->url_skipped == 0) {
                next = cur == NULL ? f->urls.head : cur->node->next;
            }
            if (next == NULL && f->url_skipped != 0) {
                f->url_skipped--;
                f->url_lost = status >= 200 ? 2 : 1;
                pkt->url = NULL;
                CBQ_TRACE(0x40,
                          "cbq_extract_url : response of an unrecorded request of flow 0x%p of iface %s",
                          static_cast<void *>(f), cbq_ifs_name(ifs));
                mutex_exit(&m->lock);
                return;
            }
            if (next == NULL) {
                CBQ_TRACE(1,
                          cur == NULL
                              ? "cbq_extract_url : current_url and urls.head NULL for flow 0x%p (lport = "
                                "%d) of iface %s"
                              : "cbq_extract_url : current_url->next NULL for flow 0x%p (lport = %d) of "
                                "iface %s",
                          static_cast<void *>(f), f->lport, cbq_ifs_name(ifs));
                mutex_exit(&m->lock);
                return;
            }
            f->url_lost = 0;
            cur = static_cast<cbq_url *>(next->obj);
            f->current_url = cur;
            CBQ_TRACE(0x40, "cbq_extract_url : current_url set to 0x%p for flow 0x%p of iface %s",
                      static_cast<void *>(cur), static_cast<void *>(f), cbq_ifs_name(ifs));
        } else {
            CBQ_TRACE(0x40, "cbq_extract_url : url used is 0x%p for flow 0x%p of iface %s",
                      static_cast<void *>(cur), static_cast<void *>(f), cbq_ifs_name(ifs));
        }
        pkt->url = cur;
        if (status >= 200) {
            // Interim responses leave it clear: the final response of the
            // same request still maps to the same URL.
            if (cur->resp_seen == 0 && f->url_pending != 0) {
                f->url_pending--;
            }
            cur->resp_seen = 1;
            CBQ_TRACE(0x40, "cbq_extract_url : resp_seen set to 1 for url 0x%p of flow 0x%p of iface %s",
                      static_cast<void *>(cur), static_cast<void *>(f), cbq_ifs_name(ifs));
        }
    } else if (pkt->tcp_len == 0) {
        CBQ_TRACE(0x40, "cbq_extract_url : found an ACK");
    } else if (f->req_dir != 0 && f->req_dir != ifs->dir) {
        // Data against the requests' direction continues a response (of a
        // request without record: none).
        pkt->url = f->url_lost != 0 ? NULL : f->current_url;
        CBQ_TRACE(0x40, "cbq_extract_url : url 0x%p is used (cont)", static_cast<void *>(pkt->url));
    }
    mutex_exit(&m->lock);
}

// ============================================== dynamic FTP and TFTP filters
//
// The data connections of FTP and of TFTP use ports chosen at run time.
// The watchers learn them from the control traffic and prepare a filter
// for the data connection: local address, remote address and a port item
// (protocol 6 with the data port for FTP, protocol 17 with the client's
// port for TFTP).  The filter is made by a writer job, exclusive at the
// outer perimeter like a control command, because it changes the global
// filter list and the classes' bindings:
//
//   packet path: on port 21 the server's "227 ... (h1,h2,h3,h4,p1,p2)" or
//                "229 ... (|||port|)", the client's "PORT h1,...,p2" or
//                "EPRT |1|addr|port|"; any UDP packet on port 69
//                -> the module's table: known -> nothing; else a pending
//                entry, a request (an mblk) -> qwriter
//   writer job:  find_dyn_filt names it "intern_filt<n>" -> cbq_add_filter
//                -> event 0x100 -> binds it (event 0x200 each) to the
//                classes of the FTP control connection (root and default
//                class excepted), or for TFTP to every class with a UDP
//                port 69 item
//   reaping:     a timer of the module, every 15 s while it has dynamic
//                filters, runs a writer job that deletes (bindings first)
//                those that matched no packet for 60 s
//
// What a LAN host can make this cost is bounded.  A data connection has
// one entry in its module's table (a hash by addresses, protocol and
// ports, looked up under the interface lock): retransmissions and repeated
// replies find it and schedule nothing, so a writer job runs only when a
// filter is to be made.  An interface holds at most korvo_max_dyn_filters
// entries, pending or made; beyond that requests are refused, counted
// (dyn_refused, cbq_dyn_refused_total) and traced once until the table
// has room again.  Nothing is made that no class would take: TFTP only
// while some class of the interface has a UDP port 69 item, FTP only for a
// control connection that a class other than the root and the default
// class carries.  The numbers of a reply or command are checked whole
// (decimal digits only, octets 0..255, ports 1..65535); PORT and EPRT are
// followed only for the control connection's own client address.
//
// A dynamic filter is marked by its entry (cbq_filter.dyn), not by its
// name: users may name filters as they like.  The queries report the mark
// (CBQ_FLF_DYNAMIC), so that tools reading the configuration leave these
// filters to the kernel.  The daemon may still delete one; every path that
// frees a filter drops its entry (cbq_free_filter), and closing the
// daemon's stream frees them with all the others.
//
// The request names the FTP control connection by its 5-tuple, and the job
// looks the flow up again: between the packet and the job a flush (an
// interface stopped or cleared) may have freed the flow the packet saw.  A
// job whose stream has gone meanwhile is dropped with its request by the
// platform; the module's table went with the module.
//
// Locking.  The watchers read the packet and take the interface lock for
// the control flow and the table.  The jobs, the reaping and the close run
// exclusive at the outer perimeter and take no lock; the timer callback
// only schedules the job.

#define DYN_FILT_NAME "intern_filt"
#define CBQ_DYN_FILT_WRAP 100000000       // dynamic filter numbers run 0 .. 99,999,999
#define CBQ_DYN_IDLE (60LL * NANOSEC)     // a dynamic filter unmatched this long goes
#define CBQ_DYN_PERIOD (15LL * MICROSEC)  // us between reaping passes
#define CBQ_DYN_REAP_MAX 256              // filters deleted by one reaping job
#define CBQ_DYN_TBL_MIN 16                // chains of a module's table at first
#define CBQ_DYN_BATCH 64                  // requests one filter job serves

uint32_t korvo_max_dyn_filters = 1024;
uint64_t cbq_dyn_refused_total;

// A dynamic filter request, the data of an M_DATA block: this head, then
// the add-filter request (header and three items) as the add-filter
// command takes it.
struct cbq_dyn_req {
    uint32_t laddr;  // FTP: the control connection, as pkt_info names it
    uint32_t raddr;
    uint16_t lport;
    uint16_t rport;
    uint8_t proto;
    uint8_t pad[3];
};

#define CBQ_DYN_DEF_SIZE \
    (sizeof(cbq_add_filter_req) + 2 * sizeof(cbq_fl_item_addr) + sizeof(cbq_fl_item_port))
#define CBQ_DYN_PORT_OFF (sizeof(cbq_add_filter_req) + 2 * sizeof(cbq_fl_item_addr))

static uint16_t cbq_port_be(uint16_t port) {
    const uint8_t b[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    uint16_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

// --------------------------------------------------------- the table

// The key of a data connection's entry: what its filter's items hold.
static cbq_dyn_ent cbq_dyn_key(uint32_t laddr, uint32_t raddr, uint8_t proto, uint16_t lport,
                               uint16_t rport) {
    cbq_dyn_ent k{};
    k.laddr = laddr;
    k.raddr = raddr;
    k.proto = proto;
    k.lport = lport;
    k.rport = rport;
    return k;
}

static uint32_t cbq_dyn_hash(const cbq_dyn_ent *k) {
    uint64_t x = (static_cast<uint64_t>(k->laddr) << 32 | k->raddr) * 0x9e3779b97f4a7c15ULL;
    x ^= (static_cast<uint64_t>(k->lport) << 24 | static_cast<uint64_t>(k->rport) << 8 | k->proto) *
         0xc2b2ae3d27d4eb4fULL;
    return static_cast<uint32_t>(x >> 32);
}

static bool cbq_dyn_same(const cbq_dyn_ent *a, const cbq_dyn_ent *b) {
    return a->laddr == b->laddr && a->raddr == b->raddr && a->proto == b->proto && a->lport == b->lport &&
           a->rport == b->rport;
}

// The entry of m for key k, or NULL.  Interface lock held, or exclusive.
static cbq_dyn_ent *cbq_dyn_find(const cbq_module *m, const cbq_dyn_ent *k) {
    if (m->dyn_tbl == NULL) {
        return NULL;
    }
    for (cbq_dyn_ent *e = m->dyn_tbl[cbq_dyn_hash(k) & (m->dyn_tbl_size - 1)]; e != NULL; e = e->next) {
        if (cbq_dyn_same(e, k)) {
            return e;
        }
    }
    return NULL;
}

// Moves m's entries to a table of size chains; false (the old one kept)
// without memory.  Interface lock held, or exclusive.
static bool cbq_dyn_resize(cbq_module *m, uint32_t size) {
    cbq_dyn_ent **tbl = static_cast<cbq_dyn_ent **>(kmem_zalloc(size * sizeof(cbq_dyn_ent *), KM_NOSLEEP));
    if (tbl == NULL) {
        return false;
    }
    for (uint32_t i = 0; i < m->dyn_tbl_size; i++) {
        cbq_dyn_ent *next;
        for (cbq_dyn_ent *e = m->dyn_tbl[i]; e != NULL; e = next) {
            next = e->next;
            cbq_dyn_ent **c = &tbl[cbq_dyn_hash(e) & (size - 1)];
            e->next = *c;
            *c = e;
        }
    }
    if (m->dyn_tbl != NULL) {
        kmem_free(m->dyn_tbl, m->dyn_tbl_size * sizeof(cbq_dyn_ent *));
    }
    m->dyn_tbl = tbl;
    m->dyn_tbl_size = size;
    m->dyn_reap_cursor = 0;
    return true;
}

// A pending entry of m for key k, or NULL without memory.  Interface lock
// held.
static cbq_dyn_ent *cbq_dyn_insert(cbq_module *m, const cbq_dyn_ent *k) {
    if (m->dyn_tbl == NULL && !cbq_dyn_resize(m, CBQ_DYN_TBL_MIN)) {
        return NULL;
    }
    if (m->dyn_count >= 2 * m->dyn_tbl_size && m->dyn_tbl_size < (1U << 24)) {
        (void)cbq_dyn_resize(m, 2 * m->dyn_tbl_size);  // without memory the chains grow longer
    }
    cbq_dyn_ent *e = static_cast<cbq_dyn_ent *>(kmem_zalloc(sizeof(cbq_dyn_ent), KM_NOSLEEP));
    if (e == NULL) {
        return NULL;
    }
    *e = *k;
    e->m = m;
    e->fl = NULL;
    cbq_dyn_ent **c = &m->dyn_tbl[cbq_dyn_hash(e) & (m->dyn_tbl_size - 1)];
    e->next = *c;
    *c = e;
    m->dyn_count++;
    return e;
}

// Unlinks and frees entry e (its filter, if any, is the caller's).  The
// table keeps its size (cbq_dyn_fit shrinks it).  Interface lock held, or
// exclusive.
static void cbq_dyn_remove(cbq_dyn_ent *e) {
    cbq_module *m = e->m;
    for (cbq_dyn_ent **pp = &m->dyn_tbl[cbq_dyn_hash(e) & (m->dyn_tbl_size - 1)]; *pp != NULL;
         pp = &(*pp)->next) {
        if (*pp == e) {
            *pp = e->next;
            m->dyn_count--;
            kmem_free(e, sizeof(cbq_dyn_ent));
            return;
        }
    }
    ASSERT(0);  // an entry is in its module's table
}

// Gives m's table back when empty and shrinks it when sparse, so that the
// memory of a flood goes with its entries.  Exclusive.
static void cbq_dyn_fit(cbq_module *m) {
    if (m->dyn_tbl == NULL) {
        return;
    }
    if (m->dyn_count == 0) {
        kmem_free(m->dyn_tbl, m->dyn_tbl_size * sizeof(cbq_dyn_ent *));
        m->dyn_tbl = NULL;
        m->dyn_tbl_size = 0;
        m->dyn_reap_cursor = 0;
        return;
    }
    uint32_t size = m->dyn_tbl_size;
    while (size > CBQ_DYN_TBL_MIN && m->dyn_count < size / 8) {
        size /= 2;
    }
    if (size != m->dyn_tbl_size) {
        (void)cbq_dyn_resize(m, size);
    }
}

// Admits a request for the data connection k on m: true when a pending
// entry was made for it (the caller then schedules the job, or takes the
// entry back with cbq_dyn_unadmit), false when one exists already, the
// interface is at its cap (counted; traced once until there is room again)
// or no memory is left.  who names the watcher in traces.  Interface lock
// held.
static bool cbq_dyn_admit(cbq_module *m, const cbq_dyn_ent *k, const char *who) {
    if (cbq_dyn_find(m, k) != NULL) {
        return false;
    }
    if (m->dyn_count >= korvo_max_dyn_filters) {
        m->dyn_refused++;
        // Modules count under their own locks: the total is shared.
        std::atomic_ref<uint64_t>(cbq_dyn_refused_total).fetch_add(1, std::memory_order_relaxed);
        if (m->dyn_full == 0) {
            m->dyn_full = 1;
            CBQ_TRACE(1, "%s : iface %s has %u dynamic filters, its limit: refusing new ones", who,
                      m->ifname_len != 0 ? m->ifname : "<not set>", m->dyn_count);
        }
        return false;
    }
    if (cbq_dyn_insert(m, k) == NULL) {
        CBQ_TRACE(1, "%s : cannot alloc dynamic filter entry", who);
        cbq_dyn_fit(m);  // a table made for this entry alone goes again
        return false;
    }
    return true;
}

// Takes back the pending entry that cbq_dyn_admit made for k.  Context:
// packet path, interface lock not held.
static void cbq_dyn_unadmit(cbq_module *m, const cbq_dyn_ent *k) {
    mutex_enter(&m->lock);
    cbq_dyn_ent *e = cbq_dyn_find(m, k);
    if (e != NULL && e->fl == NULL) {
        cbq_dyn_remove(e);
        cbq_dyn_fit(m);
    }
    mutex_exit(&m->lock);
}

void cbq_dyn_filter_gone(cbq_filter *f) {
    cbq_dyn_ent *e = f->dyn;
    if (e == NULL) {
        return;
    }
    ASSERT(e->fl == f);
    f->dyn = NULL;
    cbq_dyn_remove(e);
}

// ------------------------------------------------------- the requests

// A request for the filter of key k, with the packet's 5-tuple (the FTP
// control connection), or NULL without memory.
static mblk_t *cbq_dyn_request(const pkt_info *pkt, const cbq_dyn_ent *k) {
    mblk_t *mp = allocb(sizeof(cbq_dyn_req) + CBQ_DYN_DEF_SIZE, BPRI_HI);
    if (mp == NULL) {
        return NULL;
    }
    uint8_t *p = mp->b_wptr;
    std::memset(p, 0, sizeof(cbq_dyn_req) + CBQ_DYN_DEF_SIZE);
    cbq_dyn_req r{};
    r.laddr = pkt->laddr;
    r.raddr = pkt->raddr;
    r.lport = pkt->lport;
    r.rport = pkt->rport;
    r.proto = pkt->proto;
    cbq_wire_put(p, r);
    uint8_t *def = p + sizeof(cbq_dyn_req);
    cbq_add_filter_req h{};
    h.count = 3;
    cbq_wire_put(def, h);
    cbq_wire_put(def + sizeof h, cbq_fl_item_addr{CBQ_FL_ITEM_ADDR, 0, k->laddr});
    cbq_wire_put(def + sizeof h + sizeof(cbq_fl_item_addr), cbq_fl_item_addr{CBQ_FL_ITEM_ADDR, 1, k->raddr});
    cbq_wire_put(def + CBQ_DYN_PORT_OFF, cbq_fl_item_port{CBQ_FL_ITEM_PORT, k->lport, k->rport, k->proto, 0});
    mp->b_wptr += sizeof(cbq_dyn_req) + CBQ_DYN_DEF_SIZE;
    return mp;
}

// The key of the filter a request's definition describes.
static cbq_dyn_ent cbq_dyn_req_key(const uint8_t *def) {
    const cbq_fl_item_addr l = cbq_wire_get<cbq_fl_item_addr>(def + sizeof(cbq_add_filter_req));
    const cbq_fl_item_addr r =
        cbq_wire_get<cbq_fl_item_addr>(def + sizeof(cbq_add_filter_req) + sizeof(cbq_fl_item_addr));
    const cbq_fl_item_port p = cbq_wire_get<cbq_fl_item_port>(def + CBQ_DYN_PORT_OFF);
    return cbq_dyn_key(l.addr, r.addr, p.proto, p.lport, p.rport);
}

// Admits key k on ifs's module (the interface lock held by the caller) and
// releases the lock; then builds the request and hands it to job.  The
// packet goes on unchanged whatever happens.
static void cbq_dyn_submit(ifstate *ifs, const pkt_info *pkt, const cbq_dyn_ent *k, const char *who) {
    cbq_module *m = ifs->module;
    const bool admitted = cbq_dyn_admit(m, k, who);
    mutex_exit(&m->lock);
    if (!admitted) {
        return;
    }
    mblk_t *req = cbq_dyn_request(pkt, k);
    if (req == NULL) {
        CBQ_TRACE(1, "%s : cannot alloc mp", who);
        cbq_dyn_unadmit(m, k);
        return;
    }
    // While the module's job is scheduled, the request waits for it; else
    // it schedules the job itself.
    mutex_enter(&m->lock);
    const bool queued = m->dyn_job_queued != 0;
    if (queued) {
        req->b_next = NULL;
        if (m->dyn_reqs_tail != NULL) {
            m->dyn_reqs_tail->b_next = req;
        } else {
            m->dyn_reqs_head = req;
        }
        m->dyn_reqs_tail = req;
    } else {
        m->dyn_job_queued = 1;
    }
    mutex_exit(&m->lock);
    if (!queued) {
        qwriter(ifs->q, req, cbq_dyn_batch, PERIM_OUTER);
    }
}

// ------------------------------------------------------------ parsing
//
// The numbers of the replies and commands, read strictly within their
// line: decimal digits only, no sign, no spaces.

// Reads a decimal number of at most max at *p (before end) and advances *p
// past its digits; false when there is no digit or the value is above max.
static bool cbq_dec(const char **p, const char *end, uint32_t max, uint32_t *v) {
    const char *c = *p;
    uint32_t x = 0;
    while (c < end && *c >= '0' && *c <= '9') {
        x = x * 10 + static_cast<uint32_t>(*c - '0');
        if (x > max) {
            return false;
        }
        c++;
    }
    if (c == *p) {
        return false;
    }
    *p = c;
    *v = x;
    return true;
}

static bool cbq_expect(const char **p, const char *end, char ch) {
    if (*p < end && **p == ch) {
        (*p)++;
        return true;
    }
    return false;
}

// The six numbers "h1,h2,h3,h4,p1,p2" at *p: octets of an address (as the
// packet holds it) and the port, host order.  0, or the 1-based number of
// the field that is missing, not decimal or above 255 (7: what follows the
// sixth is not term, where term is not 0).
static int cbq_six(const char **p, const char *end, char term, uint32_t *addr, uint16_t *port) {
    uint32_t v[6];
    for (int i = 0; i < 6; i++) {
        if (!cbq_dec(p, end, 255, &v[i]) || (i < 5 && !cbq_expect(p, end, ','))) {
            return i + 1;
        }
    }
    if (term != 0 && !cbq_expect(p, end, term)) {
        return 7;
    }
    const uint8_t b[4] = {static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2]),
                          static_cast<uint8_t>(v[3])};
    std::memcpy(addr, b, sizeof b);
    *port = static_cast<uint16_t>(v[4] * 256 + v[5]);
    return 0;
}

// True when [p, end) begins with the letters of cmd, in either case.
static bool cbq_begins_nocase(const char *p, const char *end, const char *cmd) {
    const size_t n = std::strlen(cmd);
    if (static_cast<size_t>(end - p) < n) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        const char c = p[i] >= 'a' && p[i] <= 'z' ? static_cast<char>(p[i] - 'a' + 'A') : p[i];
        if (c != cmd[i]) {
            return false;
        }
    }
    return true;
}

// What an FTP control line announces.
enum cbq_ftp_kind {
    CBQ_FTP_NONE = 0,     // nothing to follow (traced where malformed)
    CBQ_FTP_PASSIVE = 1,  // the server listens on port (227, 229)
    CBQ_FTP_ACTIVE = 2,   // the client listens on port at addr (PORT, EPRT)
};

// "229 ... (<d><d><d>port<d>)" with any printable delimiter d that is not a
// digit.  The port, or 0 (traced).
static uint16_t cbq_epsv_port(const char *p, const char *eol) {
    const char *c = korvo_strstr(p, eol, "(");
    if (c == NULL || eol - c < 6) {
        CBQ_TRACE(1, "cbq_extract_ftp_port : malformed 229 reply");
        return 0;
    }
    c++;
    const char d = *c;
    uint32_t port = 0;
    if (d < 33 || d > 126 || (d >= '0' && d <= '9') || c[1] != d || c[2] != d) {
        CBQ_TRACE(1, "cbq_extract_ftp_port : malformed 229 reply");
        return 0;
    }
    c += 3;
    if (!cbq_dec(&c, eol, 65535, &port) || !cbq_expect(&c, eol, d) || !cbq_expect(&c, eol, ')')) {
        CBQ_TRACE(1, "cbq_extract_ftp_port : invalid port in 229 reply");
        return 0;
    }
    return static_cast<uint16_t>(port);
}

// "EPRT <d>1<d>a.b.c.d<d>port<d>": the port and *addr, or 0 (traced; an
// IPv6 address, family 2, is not followed).
static uint16_t cbq_eprt_port(const char *p, const char *eol, uint32_t *addr) {
    const char *c = p + 5;
    if (c >= eol) {
        CBQ_TRACE(1, "cbq_extract_ftp_port : malformed EPRT command");
        return 0;
    }
    const char d = *c++;
    uint32_t af = 0;
    if (d < 33 || d > 126 || (d >= '0' && d <= '9') || !cbq_dec(&c, eol, 9, &af) || !cbq_expect(&c, eol, d)) {
        CBQ_TRACE(1, "cbq_extract_ftp_port : malformed EPRT command");
        return 0;
    }
    if (af == 2) {
        CBQ_TRACE(0x40, "cbq_extract_ftp_port : EPRT for IPv6 not followed");
        return 0;
    }
    uint32_t v[4];
    uint32_t port = 0;
    bool ok = af == 1;
    for (int i = 0; ok && i < 4; i++) {
        ok = cbq_dec(&c, eol, 255, &v[i]) && cbq_expect(&c, eol, i < 3 ? '.' : d);
    }
    if (!ok || !cbq_dec(&c, eol, 65535, &port) || !cbq_expect(&c, eol, d) || c != eol) {
        CBQ_TRACE(1, "cbq_extract_ftp_port : malformed EPRT command");
        return 0;
    }
    const uint8_t b[4] = {static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2]),
                          static_cast<uint8_t>(v[3])};
    std::memcpy(addr, b, sizeof b);
    return static_cast<uint16_t>(port);
}

// Reads the first line [p, eol) of an FTP control segment: from the server
// (from_server) a "227" or "229" reply, from the client a PORT or EPRT
// command.  The kind, with the data port (host order, not 0) and for the
// active kinds the address the client named.
static cbq_ftp_kind cbq_ftp_line(const char *p, const char *eol, bool from_server, uint16_t *port,
                                 uint32_t *addr) {
    *port = 0;
    *addr = 0;
    if (from_server && cbq_begins(p, eol, "227")) {
        const char *c = korvo_strstr(p, eol, "(");
        if (c == NULL) {
            CBQ_TRACE(1, "cbq_extract_ftp_port : no address in 227 reply");
            return CBQ_FTP_NONE;
        }
        c++;
        const int bad = cbq_six(&c, eol, ')', addr, port);
        if (bad == 5) {
            CBQ_TRACE(1, "cbq_extract_ftp_port : invalid hi-port");
        } else if (bad == 6) {
            CBQ_TRACE(1, "cbq_extract_ftp_port : invalid lo-port");
        } else if (bad != 0) {
            CBQ_TRACE(1, "cbq_extract_ftp_port : malformed 227 reply");
        }
        if (bad != 0) {
            return CBQ_FTP_NONE;
        }
        *addr = 0;  // the server's own address is not followed: the filter names the control connection's
        return CBQ_FTP_PASSIVE;
    }
    if (from_server && cbq_begins(p, eol, "229")) {
        *port = cbq_epsv_port(p, eol);
        return CBQ_FTP_PASSIVE;
    }
    if (!from_server && cbq_begins_nocase(p, eol, "PORT ")) {
        const char *c = p + 5;
        if (cbq_six(&c, eol, 0, addr, port) != 0 || c != eol) {
            CBQ_TRACE(1, "cbq_extract_ftp_port : malformed PORT command");
            *port = 0;
        }
        return CBQ_FTP_ACTIVE;
    }
    if (!from_server && cbq_begins_nocase(p, eol, "EPRT ")) {
        *port = cbq_eprt_port(p, eol, addr);
        return CBQ_FTP_ACTIVE;
    }
    return CBQ_FTP_NONE;
}

// True when some class other than the root and the default class carries
// flow f in either direction.  Interface lock held.
static bool cbq_ftp_carried(cbq_flow *f) {
    cbq_list_base *lists[] = {&f->in_cl_flows, &f->out_cl_flows};
    for (cbq_list_base *l : lists) {
        for (cbq_node *n = l->head; n != NULL; n = n->next) {
            const cbq_class *cl = static_cast<cbq_cl_flow *>(n->obj)->cl;
            if (cl->node->handle != CBQ_HDL_ROOT && cl->node->handle != CBQ_HDL_DEFAULT) {
                return true;
            }
        }
    }
    return false;
}

// ----------------------------------------------------------- watchers

// The FTP watcher: on the control connection (port 21) the server's
// passive-mode replies and the client's active-mode commands announce the
// data connection; a request for its filter is handed to add_dyn_ftp_filt
// unless the interface has it already.  The filter names the control
// connection's two addresses, protocol 6, and the data port on the side
// that listens: the server's for 227/229, the client's for PORT/EPRT.
// The packet goes on unchanged.  Context: packet path, reclassification;
// interface lock not held, taken here for the control flow and the table.
KR_HOT void cbq_extract_ftp_port(ifstate *ifs, mblk_t *mp, pkt_info *pkt) {
    if (pkt->iph == NULL) {
        cbq_extract_header(ifs, mp, pkt);
    }
    const uint16_t ftp = cbq_port_be(21);
    if (pkt->proto != 6 || pkt->offset != 0 || (pkt->lport != ftp && pkt->rport != ftp)) {
        return;
    }
    const char *p;
    const char *end;
    cbq_tcp_payload(pkt, &p, &end);
    if (p == end) {
        return;  // an acknowledgement: most segments
    }
    // The packet's source: the remote end inbound, the local end outbound.
    const bool src_remote = ifs->dir == CBQ_DIR_IN;
    const bool from_server = (src_remote ? pkt->rport : pkt->lport) == ftp;
    if (!(from_server ? cbq_begins(p, end, "22")
                      : end - p >= 4 && (p[0] == 'P' || p[0] == 'p' || p[0] == 'E' || p[0] == 'e'))) {
        return;
    }
    const char *eol = korvo_strstr(p, end, CRLF);
    if (eol == NULL) {
        if (from_server && cbq_begins(p, end, "227")) {
            CBQ_TRACE(1, "cbq_extract_ftp_port : CRLF not found after 227");
        }
        return;
    }
    uint16_t port;
    uint32_t addr;
    const cbq_ftp_kind kind = cbq_ftp_line(p, eol, from_server, &port, &addr);
    if (kind == CBQ_FTP_NONE || port == 0) {
        if (kind != CBQ_FTP_NONE) {
            CBQ_TRACE(1, "cbq_extract_ftp_port : no data port announced");
        }
        return;
    }
    if (kind == CBQ_FTP_ACTIVE && addr != (src_remote ? pkt->raddr : pkt->laddr)) {
        CBQ_TRACE(1, "cbq_extract_ftp_port : active mode for another host's address not followed");
        return;
    }
    CBQ_TRACE(0x40, "cbq_extract_ftp_port : dynamic ftp port = %d", port);

    // The port is on the side of the packet's source in every kind: the
    // server announces its own, the client names its own.
    const uint16_t dp = cbq_port_be(port);
    const cbq_dyn_ent k = src_remote ? cbq_dyn_key(pkt->laddr, pkt->raddr, 6, 0, dp)
                                     : cbq_dyn_key(pkt->laddr, pkt->raddr, 6, dp, 0);
    cbq_module *m = ifs->module;
    ASSERT(MUTEX_NOT_HELD(&m->lock));
    mutex_enter(&m->lock);
    cbq_flow *f = add_global_flow(ifs, pkt);
    if (f == NULL) {
        const bool at_cap = cbq_flows_at_cap(m);
        mutex_exit(&m->lock);
        if (!at_cap) {  // refusals at the cap are traced per episode
            CBQ_TRACE(1, "cbq_extract_ftp_port : flow doesn't exist");
        }
        return;
    }
    if (!cbq_ftp_carried(f)) {
        mutex_exit(&m->lock);
        CBQ_TRACE(0x40, "cbq_extract_ftp_port : no class of the control connection to bind to");
        return;
    }
    cbq_dyn_submit(ifs, pkt, &k, "cbq_extract_ftp_port");  // releases the lock
}

// True when some filter bound to cl, other than the dynamic ones, has a UDP
// port item for port 69.  Oldest binding first: the configured filters of
// a class that takes dynamic ones are behind all of those.
static bool cbq_has_tftp_item(const cbq_class *cl) {
    const uint16_t tftp = cbq_port_be(69);
    for (const cbq_node *b = cl->filters.tail; b != NULL; b = b->prev) {
        const cbq_filter *fl = static_cast<const cbq_filter *>(b->obj);
        if (fl == NULL || fl->dyn != NULL) {
            continue;
        }
        for (const cbq_port_item *pi = fl->port_items; pi != NULL; pi = pi->next) {
            if (pi->proto == 17 && (pi->lport == tftp || pi->rport == tftp)) {
                return true;
            }
        }
    }
    return false;
}

// True when some class of m has a UDP port 69 item, found again after each
// change of the configuration.  Interface lock held (or exclusive).
static bool cbq_tftp_wanted(cbq_module *m) {
    if (m->dyn_tftp_gen != cbq_cls_gen || m->dyn_tftp_gen == 0) {
        bool any = false;
        ifstate *sides[] = {&m->in, &m->out};
        for (ifstate *ifs : sides) {
            for (cbq_node *n = ifs->classes.head; n != NULL && !any; n = n->next) {
                any = cbq_has_tftp_item(static_cast<cbq_class *>(n->obj));
            }
        }
        m->dyn_tftp_any = any ? 1 : 0;
        m->dyn_tftp_gen = cbq_cls_gen;
    }
    return m->dyn_tftp_any != 0;
}

// The TFTP watcher: a UDP packet to or from port 69 asks for a filter of
// the transfer, with the client's port (the local port when it is not 69,
// else the remote one), unless the interface has it already or no class
// would take it.  Context: packet path, reclassification; interface lock
// not held, taken here for the table.
KR_HOT void cbq_extract_tftp_port(ifstate *ifs, mblk_t *mp, pkt_info *pkt) {
    if (pkt->iph == NULL) {
        cbq_extract_header(ifs, mp, pkt);
    }
    const uint16_t tftp = cbq_port_be(69);
    if (pkt->proto != 17 || pkt->offset != 0 || (pkt->lport != tftp && pkt->rport != tftp)) {
        return;
    }
    const cbq_dyn_ent k = pkt->lport != tftp ? cbq_dyn_key(pkt->laddr, pkt->raddr, 17, pkt->lport, 0)
                                             : cbq_dyn_key(pkt->laddr, pkt->raddr, 17, 0, pkt->rport);
    if (k.lport == 0 && k.rport == 0) {
        // Port 0 would be a filter for every UDP packet between the two.
        CBQ_TRACE(1, "cbq_extract_tftp_port : client port 0 not followed");
        return;
    }
    cbq_module *m = ifs->module;
    ASSERT(MUTEX_NOT_HELD(&m->lock));
    mutex_enter(&m->lock);
    if (!cbq_tftp_wanted(m)) {
        mutex_exit(&m->lock);
        return;
    }
    cbq_dyn_submit(ifs, pkt, &k, "cbq_extract_tftp_port");  // releases the lock
}

// ---------------------------------------------------------------- jobs

// Writes the name "intern_filt<n>" of the current counter value and its
// length into the filter definition def.
static void cbq_dyn_name(uint8_t *def) {
    cbq_name n{};
    const int len = snprintf(n.name, sizeof n.name, "%s%d", DYN_FILT_NAME, static_cast<int>(cbq_g_dyn_filt));
    n.len = static_cast<uint16_t>(len);
    cbq_wire_put(def + offsetof(cbq_add_filter_req, flname), n);
}

// Names the dynamic filter of definition def after the next value of
// cbq_g_dyn_filt whose name no filter has.  0, or -1 when every number is
// taken.  Each try is one chain of the filter index.  Context: writer job
// (exclusive at the outer perimeter).
int find_dyn_filt(uint8_t *def) {
    cbq_g_dyn_filt = (cbq_g_dyn_filt + 1) % CBQ_DYN_FILT_WRAP;
    const int32_t first = cbq_g_dyn_filt;
    cbq_dyn_name(def);
    for (;;) {
        const cbq_name n = cbq_wire_get<cbq_name>(def + offsetof(cbq_add_filter_req, flname));
        if (!cbq_does_filt_exist(n.name, n.len)) {
            return 0;
        }
        cbq_g_dyn_filt = (cbq_g_dyn_filt + 1) % CBQ_DYN_FILT_WRAP;
        if (cbq_g_dyn_filt == first) {
            CBQ_TRACE(1, "find_dyn_filt : no filter available");
            return -1;
        }
        cbq_dyn_name(def);
    }
}

// What a dynamic filter job holds while it binds.
struct cbq_dyn_job {
    const char *who;    // the job's name in traces
    uint8_t *def;       // the filter definition; its handle once created
    cbq_errblk *err;    // error block of the commands, discarded
    mblk_t *ev;         // event message, reused for every event
    uint32_t flhandle;  // the new filter
    cbq_name flname;    // its name
    cbq_filter *fl;     // the new filter
};

// Arms m's reaping timer unless it is set.  Exclusive.
static void cbq_dyn_arm(cbq_module *m, clock_t ticks) {
    if (m->dyn_tid == 0) {
        m->dyn_tid = qtimeout(m->in.q, cbq_dyn_timer, m, ticks);
    }
}

// Steps common to both jobs: names and creates the filter of the pending
// entry e, marks it dynamic and sends its dynamic-filter event.  0 when
// the bindings may follow; otherwise the failure was traced and nothing
// was made (the entry is the caller's to remove).
static int cbq_dyn_create(cbq_dyn_job *j, cbq_dyn_ent *e) {
    if (find_dyn_filt(j->def) != 0) {
        CBQ_TRACE(1, "%s : no filter available", j->who);
        return -1;
    }
    j->err = static_cast<cbq_errblk *>(kmem_zalloc(sizeof(cbq_errblk), KM_NOSLEEP));
    if (j->err == NULL) {
        CBQ_TRACE(1, "%s : cannot allocate memory", j->who);
        return -1;
    }
    // The event message before the filter: a filter without its event
    // would be one the daemon never hears of.
    j->ev = allocb(CBQ_EVENT_SIZE, BPRI_HI);
    if (j->ev == NULL) {
        CBQ_TRACE(1, "%s : cannot allocate mblk", j->who);
        return -1;
    }
    uint8_t *pp = j->def;
    if (cbq_add_filter(&pp, j->def + CBQ_DYN_DEF_SIZE, j->err) != 0) {
        CBQ_TRACE(1, "%s : cbq_add_filter() returned in error", j->who);
        // A filter created before an item failed goes again.
        const uint32_t flh = cbq_wire_get<cbq_add_filter_req>(j->def).flhandle;
        cbq_node *n = flh != 0 ? cbq_obj_by_hdl(&cbq_filters, flh) : NULL;
        if (n != NULL) {
            cbq_free_filter(static_cast<cbq_filter *>(n->obj));
        }
        return -1;
    }
    const cbq_add_filter_req h = cbq_wire_get<cbq_add_filter_req>(j->def);
    j->flhandle = h.flhandle;
    j->flname = h.flname;
    j->fl = static_cast<cbq_filter *>(cbq_obj_by_hdl(&cbq_filters, h.flhandle)->obj);
    j->fl->dyn = e;
    e->fl = j->fl;
    const cbq_fl_item_addr l = cbq_wire_get<cbq_fl_item_addr>(j->def + sizeof h);
    const cbq_fl_item_addr r = cbq_wire_get<cbq_fl_item_addr>(j->def + sizeof h + sizeof l);
    const cbq_fl_item_port p = cbq_wire_get<cbq_fl_item_port>(j->def + CBQ_DYN_PORT_OFF);
    std::memset(j->ev->b_rptr, 0, CBQ_EVENT_SIZE);
    j->ev->b_wptr = j->ev->b_rptr + CBQ_EVENT_SIZE;
    cbq_event_dyn_filter ev{};
    ev.hdr.code = CBQ_EV_DYN_FILTER;
    ev.hdr.name = j->flname;
    ev.flhandle = j->flhandle;
    ev.laddr = l.addr;
    ev.raddr = r.addr;
    ev.proto = p.proto;
    ev.lport = p.lport;
    ev.rport = p.rport;
    cbq_wire_put(j->ev->b_rptr, ev);
    cbq_really_send_event(j->ev);
    return 0;
}

// Binds the job's filter to class cl of direction ifs and sends its
// dynamic-binding event; a refused binding is traced and leaves the
// others.
static void cbq_dyn_bind(cbq_dyn_job *j, ifstate *ifs, cbq_class *cl) {
    uint8_t rec[sizeof(cbq_cl_filter_req) + sizeof(uint32_t)];
    cbq_wire_put(rec, cbq_cl_filter_req{ifs->ifhandle, cl->node->handle, 1});
    cbq_wire_put(rec + sizeof(cbq_cl_filter_req), j->flhandle);
    uint8_t *pp = rec;
    if (cbq_add_cl_filter(&pp, rec + sizeof rec, CBQ_ADD_CL_FILTER, j->err) != 0) {
        CBQ_TRACE(1, "%s : cbq_add_cl_filter() returned in error", j->who);
        return;
    }
    init_event(j->ev, ifs, CBQ_EV_DYN_BIND);
    cbq_event_dyn_bind e = cbq_wire_get<cbq_event_dyn_bind>(j->ev->b_rptr);
    e.dir = ifs->dir;
    cbq_put_clname(&e.clname, cl);
    e.flname = j->flname;
    cbq_wire_put(j->ev->b_rptr, e);
    cbq_really_send_event(j->ev);
}

// Ends a job: a filter that no binding took is not kept, a pending entry
// that made no filter goes, and the reaping timer runs while the module
// has dynamic filters.  Releases what the job held, the request included.
static void cbq_dyn_done(cbq_dyn_job *j, cbq_module *m, cbq_dyn_ent *e, mblk_t *req) {
    if (j->fl != NULL && j->fl->ref_count == 0) {
        CBQ_TRACE(1, "%s : filter %s bound to no class, deleted", j->who, j->fl->flname);
        cbq_free_filter(j->fl);  // drops e
        j->fl = NULL;
    } else if (j->fl == NULL && e != NULL) {
        cbq_dyn_remove(e);
    }
    cbq_dyn_fit(m);
    if (m->dyn_count != 0) {
        cbq_dyn_arm(m, drv_usectohz(static_cast<clock_t>(CBQ_DYN_PERIOD)));
    }
    if (j->ev != NULL) {
        freemsg(j->ev);
    }
    if (j->err != NULL) {
        kmem_free(j->err, sizeof(cbq_errblk));
    }
    freemsg(req);
}

// The pending entry a job's request was admitted under, or NULL (traced)
// when it is gone: the request is then dropped.
static cbq_dyn_ent *cbq_dyn_job_entry(cbq_module *m, const uint8_t *def, const char *who) {
    const cbq_dyn_ent k = cbq_dyn_req_key(def);
    cbq_dyn_ent *e = cbq_dyn_find(m, &k);
    if (e == NULL || e->fl != NULL) {
        CBQ_TRACE(1, "%s : request without its pending entry dropped", who);
        return NULL;
    }
    return e;
}

// The classes of the control flow f that the FTP data filter is bound to
// in direction ifs: all but the root and the default class.
static bool cbq_ftp_bindable(const cbq_class *cl) {
    return cl->node->handle != CBQ_HDL_ROOT && cl->node->handle != CBQ_HDL_DEFAULT;
}

// Writer job of the FTP watcher: creates the data connection's filter,
// reports it and binds it, in each direction, to the classes that carry
// the control connection (root and default class excepted); without such a
// class, or when the control flow is gone, nothing is made.  q: the queue
// of the direction that saw the line; consumes mp.  Context: writer job,
// exclusive at the outer perimeter; no lock.
static void cbq_dyn_ftp_one(cbq_module *m, mblk_t *mp) {
    cbq_dyn_job j{"add_dyn_ftp_filt", mp->b_rptr + sizeof(cbq_dyn_req), NULL, NULL, 0, {}, NULL};
    cbq_dyn_ent *e = cbq_dyn_job_entry(m, j.def, j.who);
    cbq_flow *f = NULL;
    if (e != NULL) {
        const cbq_dyn_req r = cbq_wire_get<cbq_dyn_req>(mp->b_rptr);
        pkt_info key{};
        key.laddr = r.laddr;
        key.raddr = r.raddr;
        key.proto = r.proto;
        key.lport = r.lport;
        key.rport = r.rport;
        f = does_flow_exist(m, cbq_flow_bucket(&key), &key);
        if (f == NULL) {
            CBQ_TRACE(1, "add_dyn_ftp_filt : control flow is gone");
        } else if (!cbq_ftp_carried(f)) {
            CBQ_TRACE(1, "add_dyn_ftp_filt : no class of the control connection to bind to");
            f = NULL;
        }
    }
    if (f != NULL && cbq_dyn_create(&j, e) == 0) {
        ifstate *sides[] = {&m->in, &m->out};
        for (ifstate *ifs : sides) {
            for (cbq_node *n = cbq_dir_cl_flows(f, ifs->dir)->head; n != NULL; n = n->next) {
                cbq_class *cl = static_cast<cbq_cl_flow *>(n->obj)->cl;
                if (cbq_ftp_bindable(cl)) {
                    cbq_dyn_bind(&j, ifs, cl);
                }
            }
        }
    }
    cbq_dyn_done(&j, m, e, mp);
}

// Writer job of the TFTP watcher: creates the transfer's filter, reports
// it and binds it to every class of either direction that has a filter
// with a UDP port 69 item; without such a class nothing is made.  q: the
// queue of the direction that saw the request; consumes mp.  Context:
// writer job, exclusive at the outer perimeter; no lock.
static void cbq_dyn_tftp_one(cbq_module *m, mblk_t *mp) {
    cbq_dyn_job j{"add_dyn_tftp_filt", mp->b_rptr + sizeof(cbq_dyn_req), NULL, NULL, 0, {}, NULL};
    cbq_dyn_ent *e = cbq_dyn_job_entry(m, j.def, j.who);
    if (e != NULL && !cbq_tftp_wanted(m)) {
        CBQ_TRACE(1, "add_dyn_tftp_filt : no class with a tftp item to bind to");
    } else if (e != NULL && cbq_dyn_create(&j, e) == 0) {
        ifstate *sides[] = {&m->in, &m->out};
        for (ifstate *ifs : sides) {
            for (cbq_node *n = ifs->classes.head; n != NULL; n = n->next) {
                cbq_class *cl = static_cast<cbq_class *>(n->obj);
                if (cbq_has_tftp_item(cl)) {
                    cbq_dyn_bind(&j, ifs, cl);
                }
            }
        }
    }
    cbq_dyn_done(&j, m, e, mp);
}

// The classes bound by a job classify by their index again once it has
// been rebuilt: the public jobs rebuild it after their one request, the
// module's batch job once after all of its requests.
void add_dyn_ftp_filt(queue_t *q, mblk_t *mp) {
    cbq_dyn_ftp_one(static_cast<cbq_module *>(q->q_ptr), mp);
    cbq_cls_sync();
}

void add_dyn_tftp_filt(queue_t *q, mblk_t *mp) {
    cbq_dyn_tftp_one(static_cast<cbq_module *>(q->q_ptr), mp);
    cbq_cls_sync();
}

// The next request waiting for m's job, or NULL; the job is then no longer
// scheduled.  Context: writer job.
static mblk_t *cbq_dyn_next_req(cbq_module *m) {
    mutex_enter(&m->lock);
    mblk_t *mp = m->dyn_reqs_head;
    if (mp != NULL) {
        m->dyn_reqs_head = mp->b_next;
        if (m->dyn_reqs_head == NULL) {
            m->dyn_reqs_tail = NULL;
        }
        mp->b_next = NULL;
    } else {
        m->dyn_job_queued = 0;
    }
    mutex_exit(&m->lock);
    return mp;
}

// Each exclusive job stops the whole module's packet path while it runs:
// a batch keeps the number of jobs of a flood small, and its bound keeps
// each job short.  The requests of one batch share one rebuild of the
// classes' index.
void cbq_dyn_batch(queue_t *q, mblk_t *mp) {
    cbq_module *m = static_cast<cbq_module *>(q->q_ptr);
    for (uint32_t n = 0; mp != NULL; n++) {
        if (n == CBQ_DYN_BATCH) {
            // The rest waits a tick, so that the packets queued behind
            // this job go first (a writer job scheduled from here would
            // run at once, inside this one).  The job stays scheduled.
            mutex_enter(&m->lock);
            mp->b_next = m->dyn_reqs_head;
            m->dyn_reqs_head = mp;
            if (m->dyn_reqs_tail == NULL) {
                m->dyn_reqs_tail = mp;
            }
            mutex_exit(&m->lock);
            m->dyn_kick_tid = qtimeout(q, cbq_dyn_kick, m, 1);
            break;
        }
        // The FTP watcher asks with its control connection's 5-tuple
        // (protocol 6), the TFTP watcher with its datagram's (17).
        if (cbq_wire_get<cbq_dyn_req>(mp->b_rptr).proto == 6) {
            cbq_dyn_ftp_one(m, mp);
        } else {
            cbq_dyn_tftp_one(m, mp);
        }
        mp = cbq_dyn_next_req(m);
    }
    cbq_cls_sync();
}

// The tick after a full batch: schedules the module's job with the next
// request waiting for it.  Context: timeout, inside the stream's
// perimeters.
void cbq_dyn_kick(void *arg) {
    cbq_module *m = static_cast<cbq_module *>(arg);
    m->dyn_kick_tid = 0;
    mblk_t *mp = cbq_dyn_next_req(m);
    if (mp != NULL) {
        qwriter(m->in.q, mp, cbq_dyn_batch, PERIM_OUTER);
    }
}

// ------------------------------------------------------------- reaping

// Deletes dynamic filter f with its bindings (its entry goes with it).
// Exclusive.
static void cbq_dyn_delete(cbq_filter *f, const char *who) {
    CBQ_TRACE(0x40, "%s : deleting dynamic filter %s flhandle %x", who, f->flname, f->node->handle);
    cbq_unbind_filter(f);
    cbq_free_filter(f);
}

// The reaping timer of module arg: hands the pass to a writer job (the
// filters and bindings are global).  Context: timeout, inside the
// stream's perimeters; no lock.
void cbq_dyn_timer(void *arg) {
    cbq_module *m = static_cast<cbq_module *>(arg);
    m->dyn_tid = 0;
    mblk_t *mp = allocb(sizeof(uint32_t), BPRI_HI);
    if (mp == NULL) {
        CBQ_TRACE(1, "cbq_dyn_timer : cannot alloc mp");
        m->dyn_tid = qtimeout(m->in.q, cbq_dyn_timer, m, drv_usectohz(static_cast<clock_t>(CBQ_DYN_PERIOD)));
        return;
    }
    qwriter(m->in.q, mp, cbq_dyn_reap, PERIM_OUTER);
}

// Reaping pass over the module's table: deletes, bindings first, every
// dynamic filter that has matched no packet (its entry's time, renewed by
// the classifier on each match) for CBQ_DYN_IDLE.  At most
// CBQ_DYN_REAP_MAX deletions per job: the next job, one tick later, goes
// on from the chain this one stopped at.  Re-arms while filters remain.
// Context: writer job, exclusive at the outer perimeter; no lock.
void cbq_dyn_reap(queue_t *q, mblk_t *mp) {
    freemsg(mp);
    cbq_module *m = static_cast<cbq_module *>(q->q_ptr);
    const int64_t now = gethrtime();
    uint32_t deleted = 0;
    uint32_t i = m->dyn_reap_cursor;
    for (; i < m->dyn_tbl_size && deleted < CBQ_DYN_REAP_MAX; i++) {
        cbq_dyn_ent *next;
        for (cbq_dyn_ent *e = m->dyn_tbl[i]; e != NULL; e = next) {
            next = e->next;
            if (e->fl != NULL && now - e->fl->node->time >= CBQ_DYN_IDLE) {
                cbq_dyn_delete(e->fl, "cbq_dyn_reap");
                deleted++;
            }
        }
    }
    const bool more = i < m->dyn_tbl_size;
    m->dyn_reap_cursor = more ? i : 0;
    if (deleted != 0) {
        CBQ_TRACE(0x40, "cbq_dyn_reap : iface %s: %u idle dynamic filters deleted, %u left",
                  m->ifname_len != 0 ? m->ifname : "<not set>", deleted, m->dyn_count);
    }
    if (!more) {
        cbq_dyn_fit(m);
    }
    if (m->dyn_full != 0 && m->dyn_count < korvo_max_dyn_filters) {
        m->dyn_full = 0;
        CBQ_TRACE(1, "cbq_dyn_reap : iface %s takes dynamic filters again, %llu refused so far",
                  m->ifname_len != 0 ? m->ifname : "<not set>",
                  static_cast<unsigned long long>(m->dyn_refused));
    }
    if (m->dyn_count != 0) {
        cbq_dyn_arm(m, more ? 1 : drv_usectohz(static_cast<clock_t>(CBQ_DYN_PERIOD)));
    }
    cbq_cls_sync();
}

void cbq_dyn_module_gone(cbq_module *m) {
    if (m->dyn_tid != 0) {
        (void)quntimeout(m->in.q, m->dyn_tid);
        m->dyn_tid = 0;
    }
    if (m->dyn_kick_tid != 0) {
        (void)quntimeout(m->in.q, m->dyn_kick_tid);
        m->dyn_kick_tid = 0;
    }
    // Requests that waited for the module's job go with it; their pending
    // entries go below.
    while (m->dyn_reqs_head != NULL) {
        mblk_t *mp = m->dyn_reqs_head;
        m->dyn_reqs_head = mp->b_next;
        mp->b_next = NULL;
        freemsg(mp);
    }
    m->dyn_reqs_tail = NULL;
    for (uint32_t i = 0; i < m->dyn_tbl_size; i++) {
        while (m->dyn_tbl[i] != NULL) {
            cbq_dyn_ent *e = m->dyn_tbl[i];
            if (e->fl != NULL) {
                cbq_dyn_delete(e->fl, "cbq_dyn_module_gone");  // drops e
            } else {
                cbq_dyn_remove(e);
            }
        }
    }
    cbq_dyn_fit(m);
}

void cbq_dyn_tables_fit(void) {
    cbq_list *lists[] = {&cbq_modules, &cbq_lans};
    for (cbq_list *list : lists) {
        for (cbq_node *n = list->head; n != NULL; n = n->next) {
            cbq_dyn_fit(static_cast<cbq_module *>(n->obj));
        }
    }
}
