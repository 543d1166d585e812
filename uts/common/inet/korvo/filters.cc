// korvo filters: the filter records, their match items, the filter
// commands and the filter queries.
//
// Theory.  A filter is a named, global set of match items kept in
// cbq_filters, newest first, and bound to classes of any interface (the
// class-filter bindings in classes.cc).  Its items are owned by its items
// list and also linked into one of five chains by kind, so the classifier
// tests each kind without looking at the others:
//
//   loc_items  kind 5  local address (mask 0xffffffff) or subnet
//   rem_items  kind 6  remote address or subnet
//   port_items kind 7  local port, remote port, protocol (0 = any)
//   tos_items  kind 8  TOS mask and the match, stored already masked
//   url_items  kind 9  URL tokens: proto, user, host, port, path start/end
//
// A filter matches a packet when every non-empty chain holds a matching
// item, so a filter without items matches every packet.  Items only grow
// (add-filter requests naming the filter) and only shrink all at once
// (reset or deletion).  Addresses, masks and ports are stored as they
// arrive, in network byte order.
//
// Requests.  An add-filter request is one 36-byte header and count item
// records; a URL item is followed by its texts and the next item starts on
// the next 8-byte boundary counted from the start of the request.  Every
// item, and every text a URL descriptor points to, is checked against the
// end of the request before it is read; an item that does not lie inside
// answers 0x16 and keeps the items added before it, as any failing item
// does.  Reset and delete requests name their filters by handle; a count
// whose handles do not fit answers 0x16 before any filter is touched.
//
// Lifetime.  A bound filter (ref_count above 0) cannot be deleted, so no
// class entry ever names a freed filter; resetting keeps name, handle and
// bindings.  When the daemon goes away every interface is cleared first
// (and with it every binding), then cbq_clear_filters frees all filters.
//
// Locking.  The commands run as exclusive writer of the outer perimeter
// (control ioctls, and the writer job that creates dynamic filters) and
// take no lock.  The packet path reads the filters and cbq_fl_configuring
// without a lock; while cbq_fl_configuring is set it parks its packets
// instead of classifying them, so filters can be rebuilt under it.

#include <sys/debug.h>

#include <cstring>

#include "korvo.h"

// Boundary the item after a URL item is aligned to, from the request start.
#define CBQ_FL_URL_ALIGN 8

static const char *const cbq_url_tok_names[CBQ_FL_URL_NDESC] = {
    "url_proto", "url_user", "url_host", "url_port", "url_path_start", "url_path_end",
};

static const char *cbq_tok_text(const cbq_url_token *t) {
    return t->len != 0 ? t->text : "<not set>";
}

// Frees every item of f (with its URL texts) and empties the five chains.
// Context: configuration; no lock.
static void cbq_free_fl_items(cbq_filter *f) {
    cbq_del_list(&f->items);
    f->loc_items = NULL;
    f->rem_items = NULL;
    f->port_items = NULL;
    f->tos_items = NULL;
    f->url_items = NULL;
}

// Allocates a zeroed item record of kind and inserts it at the head of f's
// items under a fresh ithandle; NULL when no memory is left.
template <typename T>
static T *cbq_new_fl_item(cbq_filter *f, int32_t kind) {
    T *item = static_cast<T *>(kmem_zalloc(sizeof(T), KM_NOSLEEP));
    if (item == NULL) {
        return NULL;
    }
    cbq_node *node = cbq_add_obj(&f->items, NULL, item);
    if (node == NULL) {
        kmem_free(item, sizeof(T));
        return NULL;
    }
    item->kind = kind;
    item->node = node;
    return item;
}

// Fills token tok of a URL item from its descriptor: match type, length and
// an owned copy of the text at item + offset, replaced by its decoded twin
// when the text holds escapes that decode.  *text_size grows by the received
// length + 1.  0, or 23 with the token left unset when no memory is left.
// The caller has checked that the text lies inside the request.  Context:
// configuration; no lock.
static int save_url_token(const uint8_t *item, const cbq_url_desc *desc, cbq_url_token *tok,
                          uint32_t *text_size) {
    tok->type = desc->type;
    tok->len = desc->len;
    if (desc->len == 0) {
        tok->text = NULL;
        return 0;
    }
    const size_t size = static_cast<size_t>(desc->len) + 1;
    tok->text = static_cast<char *>(kmem_zalloc(size, KM_NOSLEEP));
    if (tok->text == NULL) {
        // An unset token owns no text: freeing the item must not find a
        // length without a block.
        tok->len = 0;
        CBQ_TRACE(1, "save_url_token : no memory left");
        return CBQ_E_NOMEM;
    }
    std::memcpy(tok->text, item + desc->offset, desc->len);
    *text_size += desc->len + 1;

    cbq_url_token decoded;
    if (cbq_unescape_token(tok, &decoded) == 0) {
        kmem_free(tok->text, size);
        *tok = decoded;
    }
    return 0;
}

// True when the text of every set descriptor of the URL item at item lies
// inside [item, end).
static bool cbq_url_texts_inside(const uint8_t *item, const uint8_t *end, const cbq_fl_item_url *u) {
    const size_t room = static_cast<size_t>(end - item);
    for (const cbq_url_desc &d : u->tok) {
        if (d.len == 0) {
            continue;
        }
        if (d.offset > room || d.len > room - d.offset) {
            return false;
        }
    }
    return true;
}

// Adds a URL item at p (whose 76 bytes and texts the caller has checked) to
// f.  0, or 23.
static int cbq_add_url_item(cbq_filter *f, const uint8_t *p, const cbq_fl_item_url *u, uint32_t *text_size,
                            cbq_errblk *err) {
    cbq_url_item *it = cbq_new_fl_item<cbq_url_item>(f, CBQ_OBJ_URL_ITEM);
    if (it == NULL) {
        CBQ_TRACE(1, "add_fl_items : no memory left for url item");
        cbq_set_fl(err, f->flname);
        return CBQ_E_NOMEM;
    }
    it->next = f->url_items;
    f->url_items = it;
    for (int t = 0; t < CBQ_FL_URL_NDESC; t++) {
        if (save_url_token(p, &u->tok[t], &it->url.tok[t], text_size) != 0) {
            return CBQ_E_NOMEM;
        }
        CBQ_TRACE(2, "add_fl_items : added item (%p) %s = '%s' (type = %d)", static_cast<void *>(it),
                  cbq_url_tok_names[t], cbq_tok_text(&it->url.tok[t]), it->url.tok[t].type);
    }
    return 0;
}

// Adds the count items of the add-filter request that starts at req (and
// ends at end) to f, in order.  0, or at the first failing item 22 (a type
// above 4, or an item or URL text that does not lie inside the request) or
// 23; the items before it stay.  Context: configuration; no lock.
static int add_fl_items(uint8_t *req, uint8_t *end, cbq_filter *f, cbq_errblk *err) {
    const cbq_add_filter_req hdr = cbq_wire_get<cbq_add_filter_req>(req);
    uint8_t *p = req + sizeof(cbq_add_filter_req);

    for (uint32_t i = 0; i < hdr.count; i++) {
        const size_t left = static_cast<size_t>(end - p);
        if (left < sizeof(uint16_t)) {
            CBQ_TRACE(1, "add_fl_items : item %u beyond the end of the request", i);
            return CBQ_E_INVAL;
        }
        const uint16_t type = cbq_wire_get<uint16_t>(p);
        static const size_t sizes[] = {sizeof(cbq_fl_item_addr), sizeof(cbq_fl_item_subnet),
                                       sizeof(cbq_fl_item_port), sizeof(cbq_fl_item_tos),
                                       sizeof(cbq_fl_item_url)};
        if (type > CBQ_FL_ITEM_URL) {
            return CBQ_E_INVAL;
        }
        if (left < sizes[type]) {
            CBQ_TRACE(1, "add_fl_items : item %u cut short by the end of the request", i);
            return CBQ_E_INVAL;
        }

        switch (type) {
            case CBQ_FL_ITEM_ADDR:
            case CBQ_FL_ITEM_SUBNET: {
                uint16_t loc_rem;
                uint32_t addr;
                uint32_t mask;
                if (type == CBQ_FL_ITEM_ADDR) {
                    const cbq_fl_item_addr a = cbq_wire_get<cbq_fl_item_addr>(p);
                    loc_rem = a.loc_rem;
                    addr = a.addr;
                    mask = 0xffffffffU;
                } else {
                    const cbq_fl_item_subnet s = cbq_wire_get<cbq_fl_item_subnet>(p);
                    loc_rem = s.loc_rem;
                    addr = s.addr;
                    mask = s.mask;
                }
                const int32_t kind = loc_rem == 0 ? CBQ_OBJ_LOC_ADDR : CBQ_OBJ_REM_ADDR;
                cbq_addr_item *it = cbq_new_fl_item<cbq_addr_item>(f, kind);
                if (it == NULL) {
                    if (type == CBQ_FL_ITEM_ADDR) {
                        CBQ_TRACE(1, "add_fl_items : no memory left for addr item");
                    } else {
                        CBQ_TRACE(1, "add_fl_items : no memory left for subnet item");
                    }
                    cbq_set_fl(err, f->flname);
                    return CBQ_E_NOMEM;
                }
                it->addr = addr;
                it->mask = mask;
                cbq_addr_item **chain = loc_rem == 0 ? &f->loc_items : &f->rem_items;
                it->next = *chain;
                *chain = it;
                const char *side = loc_rem == 0 ? "loc" : "rem";
                if (type == CBQ_FL_ITEM_ADDR) {
                    CBQ_TRACE(2, "add_fl_items : added item (%p) addr = %x ,loc_rem = %s",
                              static_cast<void *>(it), it->addr, side);
                } else {
                    CBQ_TRACE(2, "add_fl_items : added item (%p) addr = %x ,subnet = %x, loc_rem = %s",
                              static_cast<void *>(it), it->addr, it->mask, side);
                }
                break;
            }
            case CBQ_FL_ITEM_PORT: {
                const cbq_fl_item_port w = cbq_wire_get<cbq_fl_item_port>(p);
                cbq_port_item *it = cbq_new_fl_item<cbq_port_item>(f, CBQ_OBJ_PORT);
                if (it == NULL) {
                    CBQ_TRACE(1, "add_fl_items : no memory left for addr item");
                    cbq_set_fl(err, f->flname);
                    return CBQ_E_NOMEM;
                }
                it->lport = w.lport;
                it->rport = w.rport;
                it->proto = w.proto;
                it->next = f->port_items;
                f->port_items = it;
                CBQ_TRACE(2, "add_fl_items : added item (%p) lport = %d, rport = %d, proto = %d",
                          static_cast<void *>(it), it->lport, it->rport, it->proto);
                break;
            }
            case CBQ_FL_ITEM_TOS: {
                const cbq_fl_item_tos w = cbq_wire_get<cbq_fl_item_tos>(p);
                cbq_tos_item *it = cbq_new_fl_item<cbq_tos_item>(f, CBQ_OBJ_TOS);
                if (it == NULL) {
                    CBQ_TRACE(1, "add_fl_items : no memory left for tos item");
                    cbq_set_fl(err, f->flname);
                    return CBQ_E_NOMEM;
                }
                it->tos_in_mask = w.tos_in_mask;
                it->tos_in_match = static_cast<uint8_t>(w.tos_in_match & w.tos_in_mask);
                it->next = f->tos_items;
                f->tos_items = it;
                CBQ_TRACE(2,
                          "add_fl_items : added item (%p) tos_in_mask = %d (0x%x) tos_in_match = %d (0x%x)",
                          static_cast<void *>(it), it->tos_in_mask, it->tos_in_mask, it->tos_in_match,
                          it->tos_in_match);
                break;
            }
            case CBQ_FL_ITEM_URL: {
                const cbq_fl_item_url u = cbq_wire_get<cbq_fl_item_url>(p);
                if (!cbq_url_texts_inside(p, end, &u)) {
                    CBQ_TRACE(1, "add_fl_items : url item %u has a text beyond the end of the request", i);
                    return CBQ_E_INVAL;
                }
                uint32_t text_size = 0;
                const int rc = cbq_add_url_item(f, p, &u, &text_size, err);
                if (rc != 0) {
                    return rc;
                }
                // The next item starts at the first 8-byte boundary (from
                // the request start) not below the item and its texts.  Past
                // the end it is simply not there: the next item, if any, is
                // refused above without being read.
                const size_t span = static_cast<size_t>(p - req) + sizeof(cbq_fl_item_url) + text_size;
                const size_t next = (span + CBQ_FL_URL_ALIGN - 1) / CBQ_FL_URL_ALIGN * CBQ_FL_URL_ALIGN;
                const size_t total = static_cast<size_t>(end - req);
                p = req + (next < total ? next : total);
                continue;
            }
        }
        p += sizes[type];
    }
    return 0;
}

// ---------------------------------------------------------------- index
//
// Finding a filter by handle (every command that names one, and the list's
// own search for a free handle when a filter is added) and by name (the
// dynamic filters' free name) would walk cbq_filters; with thousands of
// filters that walk was most of the cost of adding one.  The index holds
// every filter of cbq_filters twice, chained by handle and by name, in two
// arrays of cbq_fl_ix_size chains.  The list layer (objects.cc) adds a
// filter after it joins cbq_filters and removes it before it leaves, so no
// add or delete path can leave the two out of step.  The arrays grow with
// the list (more than two filters per chain) and shrink again (fewer than
// one per eight chains), and go when the list is empty, so the index costs
// nothing once the filters are gone.  Without memory for its arrays the
// index is simply absent (cbq_fl_ix NULL) and lookups walk the list; the
// next filter added tries again, rebuilding from the list.
//
// Locking: as for cbq_filters, exclusive at the outer perimeter.

#define CBQ_FL_IX_MIN 64  // chains at first

static cbq_filter **cbq_fl_ix;    // by handle: [0, size); by name: [size, 2 size)
static uint32_t cbq_fl_ix_size;   // chains of each half, a power of 2; 0 without an index
static uint32_t cbq_fl_ix_count;  // filters in the index

static uint32_t cbq_fl_hash_hdl(uint32_t h) {
    return h * 2654435761U;
}

static uint32_t cbq_fl_hash_name(const char *name, uint16_t len) {
    uint32_t x = 2166136261U;
    for (uint16_t i = 0; i < len; i++) {
        x = (x ^ static_cast<uint8_t>(name[i])) * 16777619U;
    }
    return x;
}

// The filter's name as the name check compares it: fllen characters.
static uint16_t cbq_fl_len(const cbq_filter *f) {
    return f->fllen <= CBQ_NAME_MAX ? f->fllen : static_cast<uint16_t>(CBQ_NAME_MAX);
}

static void cbq_fl_ix_link(cbq_filter **tbl, uint32_t size, cbq_filter *f) {
    cbq_filter **h = &tbl[cbq_fl_hash_hdl(f->node->handle) & (size - 1)];
    f->ix_hnext = *h;
    *h = f;
    cbq_filter **n = &tbl[size + (cbq_fl_hash_name(f->flname, cbq_fl_len(f)) & (size - 1))];
    f->ix_nnext = *n;
    *n = f;
}

// Replaces the arrays by size chains each, filled from cbq_filters; false
// (the old ones kept) without memory.
static bool cbq_fl_ix_build(uint32_t size) {
    cbq_filter **tbl = static_cast<cbq_filter **>(kmem_zalloc(2 * size * sizeof(cbq_filter *), KM_NOSLEEP));
    if (tbl == NULL) {
        return false;
    }
    uint32_t count = 0;
    for (cbq_node *n = cbq_filters.head; n != NULL; n = n->next) {
        cbq_filter *f = static_cast<cbq_filter *>(n->obj);
        f->node = n;
        cbq_fl_ix_link(tbl, size, f);
        count++;
    }
    if (cbq_fl_ix != NULL) {
        kmem_free(cbq_fl_ix, 2 * cbq_fl_ix_size * sizeof(cbq_filter *));
    }
    cbq_fl_ix = tbl;
    cbq_fl_ix_size = size;
    cbq_fl_ix_count = count;
    return true;
}

static void cbq_fl_ix_drop(void) {
    if (cbq_fl_ix != NULL) {
        kmem_free(cbq_fl_ix, 2 * cbq_fl_ix_size * sizeof(cbq_filter *));
    }
    cbq_fl_ix = NULL;
    cbq_fl_ix_size = 0;
    cbq_fl_ix_count = 0;
}

// f has just joined cbq_filters (f->node its entry, its name written).
void cbq_fl_index_add(cbq_filter *f) {
    if (cbq_fl_ix == NULL) {
        (void)cbq_fl_ix_build(CBQ_FL_IX_MIN);  // f included; without memory: no index
        return;
    }
    cbq_fl_ix_link(cbq_fl_ix, cbq_fl_ix_size, f);
    cbq_fl_ix_count++;
    if (cbq_fl_ix_count > 2 * cbq_fl_ix_size && cbq_fl_ix_size < (1U << 24)) {
        (void)cbq_fl_ix_build(cbq_fl_ix_size * 2);  // without memory the chains grow longer
    }
}

static void cbq_fl_ix_unlink(cbq_filter **chain, cbq_filter *f, cbq_filter *cbq_filter::*next) {
    for (cbq_filter **pp = chain; *pp != NULL; pp = &((*pp)->*next)) {
        if (*pp == f) {
            *pp = f->*next;
            f->*next = NULL;
            return;
        }
    }
    ASSERT(0);  // every filter of the list is in the index
}

// f is about to leave cbq_filters (f->node still its entry).
void cbq_fl_index_del(cbq_filter *f) {
    if (cbq_fl_ix == NULL) {
        return;
    }
    const uint32_t size = cbq_fl_ix_size;
    cbq_fl_ix_unlink(&cbq_fl_ix[cbq_fl_hash_hdl(f->node->handle) & (size - 1)], f, &cbq_filter::ix_hnext);
    cbq_fl_ix_unlink(&cbq_fl_ix[size + (cbq_fl_hash_name(f->flname, cbq_fl_len(f)) & (size - 1))], f,
                     &cbq_filter::ix_nnext);
    cbq_fl_ix_count--;
    if (cbq_fl_ix_count == 0) {
        cbq_fl_ix_drop();
    } else if (size > CBQ_FL_IX_MIN && cbq_fl_ix_count < size / 8) {
        // Rebuilt from the list, which still holds f: take it out after.
        if (cbq_fl_ix_build(size / 2)) {
            cbq_fl_ix_unlink(&cbq_fl_ix[cbq_fl_hash_hdl(f->node->handle) & (size / 2 - 1)], f,
                             &cbq_filter::ix_hnext);
            cbq_fl_ix_unlink(
                &cbq_fl_ix[size / 2 + (cbq_fl_hash_name(f->flname, cbq_fl_len(f)) & (size / 2 - 1))], f,
                &cbq_filter::ix_nnext);
            cbq_fl_ix_count--;
        }
    }
}

// The entry of cbq_filters with that handle, or NULL.
cbq_node *cbq_fl_node_by_hdl(uint32_t handle) {
    if (cbq_fl_ix == NULL) {
        for (cbq_node *n = cbq_filters.head; n != NULL; n = n->next) {
            if (n->handle == handle) {
                return n;
            }
        }
        return NULL;
    }
    for (cbq_filter *f = cbq_fl_ix[cbq_fl_hash_hdl(handle) & (cbq_fl_ix_size - 1)]; f != NULL;
         f = f->ix_hnext) {
        if (f->node->handle == handle) {
            return f->node;
        }
    }
    return NULL;
}

// ------------------------------------------------------------- commands

// CBQ_ADD_FILTER handler: creates a filter (flhandle 0; its handle is
// written back into the request) or finds the one named, then adds the
// request's items.  The request runs from *pp to end; *pp is not advanced
// (the caller sets it to end).  0 or 9, 22, 23, 27; a filter created by the
// request stays when an item fails.  Context: ioctl or the dynamic-filter
// writer job, exclusive at the outer perimeter; no lock.
int cbq_add_filter(uint8_t **pp, uint8_t *end, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL || end < *pp ||
        static_cast<size_t>(end - *pp) < sizeof(cbq_add_filter_req)) {
        return CBQ_E_INVAL;
    }
    uint8_t *req = *pp;
    const cbq_add_filter_req hdr = cbq_wire_get<cbq_add_filter_req>(req);

    cbq_filter *f;
    if (hdr.flhandle == 0) {
        if (hdr.flname.len > CBQ_NAME_MAX) {
            CBQ_TRACE(1, "cbq_add_filter : flname to long. length = %d", hdr.flname.len);
            cbq_set_fl(err, hdr.flname.name);
            return CBQ_E_NAMELEN;
        }
        f = static_cast<cbq_filter *>(kmem_zalloc(sizeof(cbq_filter), KM_NOSLEEP));
        if (f != NULL) {
            // Kind and name first: the index files the filter by both as
            // it joins the list.
            f->kind = CBQ_OBJ_FILTER;
            cbq_init_list(&f->items);
            const size_t n = strnlen(hdr.flname.name, CBQ_NAME_MAX);
            std::memcpy(f->flname, hdr.flname.name, n);
            f->flname[n] = '\0';
            f->fllen = static_cast<uint16_t>(n);
        }
        cbq_node *node = f != NULL ? cbq_add_obj(&cbq_filters, NULL, f) : NULL;
        if (node == NULL) {
            if (f != NULL) {
                kmem_free(f, sizeof(cbq_filter));
            }
            CBQ_TRACE(1, "cbq_add_filter : no memory left");
            cbq_set_fl(err, hdr.flname.name);
            return CBQ_E_NOMEM;
        }
        f->node = node;
        cbq_wire_put<uint32_t>(req + offsetof(cbq_add_filter_req, flhandle), node->handle);
        CBQ_TRACE(2, "cbq_add_filter : created filter %s, handle %x", f->flname, node->handle);
    } else {
        cbq_node *node = cbq_obj_by_hdl(&cbq_filters, hdr.flhandle);
        if (node == NULL) {
            CBQ_TRACE(1, "cbq_add_filter : cannot find handle %x", hdr.flhandle);
            cbq_set_flh(err, hdr.flhandle);
            return CBQ_E_NO_FILTER;
        }
        f = static_cast<cbq_filter *>(node->obj);
    }
    const int rc = add_fl_items(req, end, f, err);
    if (f->ref_count != 0) {
        cbq_cls_changed();  // items of a bound filter: the classes it serves see them
    }
    return rc;
}

// CBQ_RESET_FILTER / CBQ_DEL_FILTER handler: for each handle of the record
// at *pp in order, resets (0x5109: items freed; name, handle, ref_count and
// bindings kept) or deletes (0x510a: only while unbound) the filter.  0 with
// *pp past the record, or 22 (the handles do not fit before end), 27 or 29
// with *pp unchanged; the handles before the failing one stay processed.
// Context: ioctl, exclusive at the outer perimeter; no lock.
int cbq_del_filter(uint8_t **pp, uint8_t *end, int cmd, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL || end < *pp ||
        static_cast<size_t>(end - *pp) < sizeof(cbq_fl_handles_req)) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    const uint32_t count = cbq_wire_get<cbq_fl_handles_req>(rec).count;
    const uint8_t *handles = rec + sizeof(cbq_fl_handles_req);
    if (count > static_cast<size_t>(end - handles) / sizeof(uint32_t)) {
        CBQ_TRACE(1, "cbq_del_filter : %u handles do not fit in the request", count);
        return CBQ_E_INVAL;
    }

    for (uint32_t i = 0; i < count; i++) {
        const uint32_t flh = cbq_wire_get<uint32_t>(handles + i * sizeof(uint32_t));
        cbq_node *node = cbq_obj_by_hdl(&cbq_filters, flh);
        if (node == NULL) {
            CBQ_TRACE(1, "cbq_del_filter : cannot find handle %x", flh);
            cbq_set_flh(err, flh);
            return CBQ_E_NO_FILTER;
        }
        cbq_filter *f = static_cast<cbq_filter *>(node->obj);
        if (cmd == CBQ_DEL_FILTER) {
            if (f->ref_count != 0) {
                CBQ_TRACE(1, "cbq_del_filter : filter %s, handle %x has a not null ref_count (%d)", f->flname,
                          flh, f->ref_count);
                cbq_set_flh(err, flh);
                return CBQ_E_FILTER_BOUND;
            }
            CBQ_TRACE(2, "cbq_del_filter : deleting filter %s flhandle %x", f->flname, flh);
            cbq_free_filter(f);
        } else {
            cbq_free_fl_items(f);
            if (f->ref_count != 0) {
                cbq_cls_changed();
            }
            CBQ_TRACE(2, "cbq_reset_filter : reseting filter %s flhandle %x", f->flname, flh);
        }
    }
    *pp = const_cast<uint8_t *>(handles) + static_cast<size_t>(count) * sizeof(uint32_t);
    return 0;
}

// CBQ_FL_CONFIG_ENTER / CBQ_FL_CONFIG_LEAVE handler (4-byte record, contents
// ignored): 0x5106 makes the packet path park its packets; any other code
// ends that and reclassifies the held packets of every direction of every
// interface module that is not in config mode itself.  Always 0, *pp
// advanced by 4.  Context: ioctl, exclusive at the outer perimeter; no lock
// held (released packets are passed on).
int cbq_set_fl_config(uint8_t **pp, int cmd) {
    if (cmd == CBQ_FL_CONFIG_ENTER) {
        CBQ_TRACE(2, "cbq_set_fl_config : entering config state");
        cbq_fl_configuring = 1;
    } else {
        CBQ_TRACE(2, "cbq_set_fl_config : leaving config state");
        cbq_fl_configuring = 0;
        for (cbq_node *n = cbq_modules.head; n != NULL; n = n->next) {
            cbq_module *m = static_cast<cbq_module *>(n->obj);
            ifstate *sides[] = {&m->in, &m->out};
            for (ifstate *ifs : sides) {
                if (!cbq_is_configuring(ifs)) {
                    cbq_reclassq(ifs, 0);
                }
            }
        }
    }
    *pp += sizeof(uint32_t);
    return 0;
}

// 1 when some filter has exactly len characters equal to name, else 0.
// One chain of the index, or the list without one.  Context: configuration
// or the dynamic-filter writer job; no lock.
int cbq_does_filt_exist(const char *name, uint16_t len) {
    if (len > CBQ_NAME_MAX) {
        return 0;  // no filter has a longer name
    }
    if (cbq_fl_ix == NULL) {
        for (cbq_node *n = cbq_filters.head; n != NULL; n = n->next) {
            const cbq_filter *f = static_cast<const cbq_filter *>(n->obj);
            if (f->fllen == len && std::memcmp(f->flname, name, len) == 0) {
                return 1;
            }
        }
        return 0;
    }
    const uint32_t c = cbq_fl_hash_name(name, len) & (cbq_fl_ix_size - 1);
    for (const cbq_filter *f = cbq_fl_ix[cbq_fl_ix_size + c]; f != NULL; f = f->ix_nnext) {
        if (f->fllen == len && std::memcmp(f->flname, name, len) == 0) {
            return 1;
        }
    }
    return 0;
}

// Frees an unbound filter with its items and its entry in cbq_filters (the
// list layer takes it out of the index); a dynamic filter's entry in its
// module's table goes first.  Context: exclusive; no lock.
void cbq_free_filter(cbq_filter *f) {
    ASSERT(f->ref_count == 0);
    if (f->dyn != NULL) {
        cbq_dyn_filter_gone(f);
    }
    cbq_free_fl_items(f);
    cbq_del_obj(&cbq_filters, f->node, 1);
}

// The CBQ_FLF_* flags the queries report for f.
uint16_t cbq_fl_flags(const cbq_filter *f) {
    return f->dyn != NULL ? CBQ_FLF_DYNAMIC : 0;
}

// Frees every filter with its items, newest first.  The caller (the
// daemon's close) has cleared every interface and with it every binding.
// Context: close, exclusive at the outer perimeter; no lock.
void cbq_clear_filters(void) {
    while (cbq_filters.head != NULL) {
        cbq_node *node = cbq_filters.head;
        cbq_filter *f = static_cast<cbq_filter *>(node->obj);
        ASSERT(f->ref_count == 0);
        CBQ_TRACE(2, "cbq_clear_filters : deleting filter %s", f->flname);
        f->node = node;
        cbq_free_filter(f);
    }
    cbq_dyn_tables_fit();
}

// -------------------------------------------------------------- queries
//
// The queries read cbq_filters and write only the reply fields of the
// request in place.  The two lists are paged: each fills the entries that
// fit between its header and end and names, in the start field, the entry
// the next request goes on from (0 when the walk reached the list's end).
// Between pages the lists may change; a page resumes at the named entry
// wherever it now is and fails when it is gone.

// Copies at most 20 characters of the NUL-terminated src into the 24-byte
// name field at dst, zero after them and a NUL at position 20; bytes 21 to
// 23 of the field are not written.  Context: ioctl; no lock.
static void cbq_put_flname20(uint8_t *dst, const char *src) {
    const size_t n = strnlen(src, CBQ_NAME_MAX);
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, CBQ_NAME_MAX + 1 - n);
}

// The reply entry of one filter item: zero but for the ithandle and the
// fields of the item's kind.  A URL item is described by its ithandle only.
// Context: ioctl; no lock.
static cbq_fl_item_entry cbq_fl_item_to_entry(const cbq_node *n) {
    cbq_fl_item_entry e;
    std::memset(&e, 0, sizeof e);
    e.ithandle = n->handle;
    switch (cbq_obj_kind(n->obj)) {
        case CBQ_OBJ_LOC_ADDR: {
            const cbq_addr_item *it = static_cast<const cbq_addr_item *>(n->obj);
            e.loc_addr = it->addr;
            e.loc_mask = it->mask;
            break;
        }
        case CBQ_OBJ_REM_ADDR: {
            const cbq_addr_item *it = static_cast<const cbq_addr_item *>(n->obj);
            e.rem_addr = it->addr;
            e.rem_mask = it->mask;
            break;
        }
        case CBQ_OBJ_PORT: {
            const cbq_port_item *it = static_cast<const cbq_port_item *>(n->obj);
            e.lport = it->lport;
            e.rport = it->rport;
            e.proto = it->proto;
            break;
        }
        case CBQ_OBJ_TOS: {
            const cbq_tos_item *it = static_cast<const cbq_tos_item *>(n->obj);
            e.tos_in_mask = it->tos_in_mask;
            e.tos_in_match = it->tos_in_match;
            break;
        }
        default:  // CBQ_OBJ_URL_ITEM: its tokens are not returned
            break;
    }
    return e;
}

// CBQ_GET_NUM_FL handler: writes the number of filters into the 4-byte
// record at *pp (the dispatcher has checked that it fits) and advances *pp
// past it.  0, or 22 without a cursor.  Context: ioctl, exclusive at the
// outer perimeter; no lock.
int cbq_get_num_fl(uint8_t **pp) {
    if (pp == NULL || *pp == NULL) {
        return CBQ_E_INVAL;
    }
    cbq_wire_put<uint32_t>(*pp, cbq_filters.count);
    *pp += sizeof(cbq_u32_req);
    return 0;
}

// CBQ_LIST_FL handler: the filters from the one named in the header's start
// field (0: the newest), in list order, one 40-byte entry each for as many
// as fit before end; then the count and the handle to go on from (0 when
// the list ended).  0 with *pp set to end; 22 (no cursor, or a buffer
// shorter than its header, which is then not written) or 27 (start not
// found) with *pp unchanged.  Context: ioctl, exclusive at the outer
// perimeter; no lock.
int cbq_list_fl(uint8_t **pp, uint8_t *end, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL || end < *pp || static_cast<size_t>(end - *pp) < sizeof(cbq_list_fl_req)) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    const cbq_list_fl_req req = cbq_wire_get<cbq_list_fl_req>(rec);
    cbq_node *n = cbq_filters.head;
    if (req.start != 0) {
        n = cbq_obj_by_hdl(&cbq_filters, req.start);
        if (n == NULL) {
            CBQ_TRACE(1, "cbq_list_fl : cannot find flhandle %x", req.start);
            cbq_set_flh(err, req.start);
            return CBQ_E_NO_FILTER;
        }
    }

    uint8_t *entry = rec + sizeof(cbq_list_fl_req);
    uint32_t count = 0;
    for (; n != NULL && static_cast<size_t>(end - entry) >= sizeof(cbq_fl_entry); n = n->next) {
        const cbq_filter *f = static_cast<const cbq_filter *>(n->obj);
        cbq_put_flname20(entry + offsetof(cbq_fl_entry, flname), f->flname);
        cbq_wire_put<uint16_t>(entry + offsetof(cbq_fl_entry, flname) + offsetof(cbq_name, len), f->fllen);
        if (f->dyn != NULL) {
            cbq_wire_put<uint16_t>(entry + offsetof(cbq_fl_entry, pad), cbq_fl_flags(f));
        }
        cbq_wire_put<uint32_t>(entry + offsetof(cbq_fl_entry, flhandle), n->handle);
        cbq_wire_put<int64_t>(entry + offsetof(cbq_fl_entry, time), n->time);
        CBQ_TRACE(0x80, "cbq_list_fl : filter %s, flhandle %x", f->flname, n->handle);
        entry += sizeof(cbq_fl_entry);
        count++;
    }
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_list_fl_req, count), count);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_list_fl_req, start), n != NULL ? n->handle : 0U);
    *pp = end;
    return 0;
}

// CBQ_GET_FILTER handler: the items of the filter named in the header, from
// the item named in its start field (0: the newest), newest first, one
// 40-byte entry each for as many as fit before end; then the count and the
// ithandle to go on from (0 when the items ended).  0 with *pp set to end;
// 22 (no cursor, or a buffer shorter than its header, which is then not
// written), 27 (filter not found) or 28 (start item not found in that
// filter) with *pp unchanged.  Context: ioctl, exclusive at the outer
// perimeter; no lock.
int cbq_get_filter(uint8_t **pp, uint8_t *end, cbq_errblk *err) {
    if (pp == NULL || *pp == NULL || end < *pp ||
        static_cast<size_t>(end - *pp) < sizeof(cbq_get_filter_req)) {
        return CBQ_E_INVAL;
    }
    uint8_t *rec = *pp;
    const cbq_get_filter_req req = cbq_wire_get<cbq_get_filter_req>(rec);
    cbq_node *fn = cbq_obj_by_hdl(&cbq_filters, req.flhandle);
    if (fn == NULL) {
        CBQ_TRACE(1, "cbq_get_filter : flhandle %x not found", req.flhandle);
        cbq_set_flh(err, req.flhandle);
        return CBQ_E_NO_FILTER;
    }
    cbq_filter *f = static_cast<cbq_filter *>(fn->obj);
    cbq_node *n = f->items.head;
    if (req.start != 0) {
        n = cbq_obj_by_hdl(&f->items, req.start);
        if (n == NULL) {
            CBQ_TRACE(1, "cbq_get_filter : ithandle %x of filter %s not found", req.start, f->flname);
            cbq_set_flh_clh(err, req.flhandle, req.start);
            return CBQ_E_NO_FLOW;
        }
    }

    uint8_t *entry = rec + sizeof(cbq_get_filter_req);
    uint32_t count = 0;
    for (; n != NULL && static_cast<size_t>(end - entry) >= sizeof(cbq_fl_item_entry); n = n->next) {
        cbq_wire_put<cbq_fl_item_entry>(entry, cbq_fl_item_to_entry(n));
        entry += sizeof(cbq_fl_item_entry);
        count++;
    }
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_get_filter_req, count), count);
    cbq_wire_put<uint32_t>(rec + offsetof(cbq_get_filter_req, start), n != NULL ? n->handle : 0U);
    *pp = end;
    return 0;
}
