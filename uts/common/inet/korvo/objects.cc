// korvo object lists and handles.
//
// Theory.  Everything korvo keeps (control streams, interface instances,
// classes, filters and their items, flows, queued packets, URL records) is
// an object: a zeroed kernel record whose first two fields are its kind and
// the node of the one list that owns it.  A list (cbq_list) is a doubly
// linked chain of nodes (cbq_node), one node per membership; it numbers
// its nodes with handles by which the daemon names objects in commands.
//
// Handles.  A list hands out fresh 32-bit handles from next_handle upwards
// and skips the reserved values: 0 never names an object, and 0xfffb ..
// 0xffff are fixed names in commands (none, root, default, last added,
// initial previous handle).  Handles grow through the life of a list; a
// freed handle comes back only after the counter has wrapped, so a stale
// handle held by the daemon does not silently name a newer object.
//
// Cost.  Finding a free handle walks the list, which for a packet queue
// (up to a thousand queue elements) or a flow list (a bucket, a busy
// class's flows: tens of thousands) would cost more than the rest of the
// packet path, or for the control streams (up to 32767).  Queue elements,
// control streams and the flow records (flows, cl_flows, items, URL
// records, and a class's references to its flows) all get their
// handles from their list's own counter, and nobody sets them otherwise,
// so while a list holds only such objects it counts in qrun how far its
// counter moved since the list was last empty: as long as that is less
// than the counter's cycle (every 32-bit value but the reserved ones),
// each value it gave out is still distinct from the next candidate, which
// is therefore free without a walk.  Any other object in the list (a class
// or filter binding, whose handles are set by their commands) makes qrun
// unknown until the list is empty again.  Both ways give the same handle.
//
// The filter list is the one list of configured objects that may grow to
// thousands (the kernel's dynamic filters among them): it keeps an index by
// handle and by name (filters.cc), which the insertion and removal here
// keep in step, so its lookups and its free-handle search take one chain.
//
// Ownership.  Removing a node with mode 1 frees the object by its kind; a
// membership in a list that does not own the object (a filter bound to a
// class, a flow in a class's flow list) is removed with mode 0 and frees
// only the node.  URL records own their token texts and free them first.
// Queue elements and the flow records keep the node of their owning list
// inside the record, which goes with it; the flow records' slots (korvo.h)
// are zeroed rather than freed.
//
// Locking.  The lists have no lock of their own.  Configuration changes
// them as exclusive writer of the outer perimeter; lists the packet path
// changes (flow buckets, class queues, flow lists) are guarded by their
// module's interface lock or by the queue's own lock, as their owners say.
//
// The error-block routines at the end fill the identification fields of a
// failing command's 96-byte error block.

#include <sys/debug.h>

#include <cstring>

#include "korvo.h"

// -------------------------------------------------------------- handles

// True for the values no list gives out.
static bool cbq_hdl_reserved(uint32_t h) {
    return h == 0 || (h >= CBQ_HDL_PREV_INIT && h <= CBQ_HDL_NONE);
}

// Values a list's counter gives out before it comes round again.
#define CBQ_HDL_CYCLE (0xffffffffU - (CBQ_HDL_NONE - CBQ_HDL_PREV_INIT + 1))

// Moves next_handle past cand and counts the move in qrun (saturating at
// CBQ_QRUN_UNKNOWN).
static uint32_t cbq_take_handle(cbq_list_base *list, uint32_t cand) {
    const uint32_t moved = cand + 1 - list->next_handle;
    if (list->qrun != CBQ_QRUN_UNKNOWN) {
        list->qrun = moved < CBQ_QRUN_UNKNOWN - list->qrun ? list->qrun + moved : CBQ_QRUN_UNKNOWN;
    }
    list->next_handle = cand + 1;
    return cand;
}

// Returns a handle no node of list has, and moves next_handle past it; 0 for
// a NULL list.  Context: whoever owns the list (see the theory above).
uint32_t find_free_handle(cbq_list_base *list) {
    if (list == NULL) {
        return 0;
    }
    uint32_t cand = list->next_handle;
    // The filter list answers from its index (cbq_obj_by_hdl below).
    while (cbq_hdl_reserved(cand) || cbq_obj_by_hdl(list, cand) != NULL) {
        cand++;  // wraps modulo 2^32
    }
    return cbq_take_handle(list, cand);
}

// Kinds whose handles only their list's counter gives (see the theory).
static bool cbq_counter_handled(int32_t kind) {
    return kind == CBQ_OBJ_QELEM || kind == CBQ_OBJ_DRIVER || kind == CBQ_OBJ_FLOW ||
           kind == CBQ_OBJ_CL_FLOW || kind == CBQ_OBJ_ITEM || kind == CBQ_OBJ_URL;
}

// find_free_handle for a queue element or flow record joining list: without the walk when
// qrun shows that the next non-reserved candidate cannot be taken (see the
// theory above).
static uint32_t cbq_qelem_handle(cbq_list_base *list) {
    if (list->qrun >= CBQ_HDL_CYCLE - 8) {
        return find_free_handle(list);  // unknown, or the counter may have come round
    }
    uint32_t cand = list->next_handle;
    while (cbq_hdl_reserved(cand)) {
        cand++;
    }
    return cbq_take_handle(list, cand);
}

// Empties a list head for first use: no nodes, next_handle 1.  The lock is
// the owner's to initialise.
void cbq_init_list(cbq_list_base *list) {
    list->head = NULL;
    list->tail = NULL;
    list->next_handle = 1;
    list->count = 0;
    list->bytes = 0;
    list->qrun = 0;
}

// ------------------------------------------------------------- insertion

// Inserts obj into list after the node after (NULL: at the head) under a
// fresh handle and returns its node, or NULL when no memory is left (the
// caller still owns obj and frees it).  The caller stores the node in the
// object's node field when list owns the object.  Context: as the list's
// owner says; allocates with KM_NOSLEEP, so callable from put procedures.
cbq_node *cbq_add_obj(cbq_list_base *list, cbq_node *after, void *obj) {
    if (list == NULL) {
        return NULL;
    }
    cbq_node *node = static_cast<cbq_node *>(kmem_zalloc(sizeof(cbq_node), KM_NOSLEEP));
    if (node == NULL) {
        CBQ_TRACE(1, "cbq_add_obj : no memory left");
        return NULL;
    }
    cbq_link_obj(list, after, obj, node);
    return node;
}

KR_HOT void cbq_link_obj(cbq_list_base *list, cbq_node *after, void *obj, cbq_node *node) {
    node->time = gethrtime();
    node->obj = obj;
    if (cbq_counter_handled(cbq_obj_kind(obj))) {
        node->handle = cbq_qelem_handle(list);
    } else {
        list->qrun = CBQ_QRUN_UNKNOWN;
        node->handle = find_free_handle(list);
    }
    list->count++;

    if (after == NULL) {
        node->next = list->head;
        if (list->head != NULL) {
            list->head->prev = node;
        } else {
            list->tail = node;
        }
        list->head = node;
    } else if (after == list->tail) {
        node->prev = after;
        after->next = node;
        list->tail = node;
    } else {
        node->prev = after;
        node->next = after->next;
        after->next->prev = node;
        after->next = node;
    }
    if (list == &cbq_filters) {
        // Every path that adds a filter comes here: its index entry too.
        cbq_filter *f = static_cast<cbq_filter *>(obj);
        ASSERT(f->kind == CBQ_OBJ_FILTER);
        f->node = node;
        cbq_fl_index_add(f);
    }
}

// --------------------------------------------------------------- freeing

// Frees the token texts a URL record owns: each text of a token whose
// length is not 0 is a block of len + 1 bytes.
static void cbq_free_url_tokens(cbq_url *url) {
    for (cbq_url_token &tok : url->tok) {
        if (tok.len != 0) {
            ASSERT(tok.text != NULL);
            kmem_free(tok.text, static_cast<size_t>(tok.len) + 1);
            tok.text = NULL;
            tok.len = 0;
        }
    }
}

// Frees an object by its kind, with what it owns besides the record.
// Objects release their sub-lists and messages through their own areas
// before they are deleted; this frees only the record (and URL texts).
static void cbq_free_obj(void *obj) {
    size_t size = 0;
    switch (cbq_obj_kind(obj)) {
        case CBQ_OBJ_DRIVER:
            size = sizeof(cbq_driver);
            break;
        case CBQ_OBJ_MODULE:
        case CBQ_OBJ_ARP_MODULE:
        case CBQ_OBJ_LAN_MODULE:
            size = sizeof(cbq_module);
            break;
        case CBQ_OBJ_CLASS:
            cbq_tcp_idx_free(static_cast<cbq_class *>(obj));
            cbq_aqm_free(static_cast<cbq_class *>(obj));
            size = sizeof(cbq_class);
            break;
        case CBQ_OBJ_FILTER:
            size = sizeof(cbq_filter);
            break;
        case CBQ_OBJ_LOC_ADDR:
        case CBQ_OBJ_REM_ADDR:
            size = sizeof(cbq_addr_item);
            break;
        case CBQ_OBJ_PORT:
            size = sizeof(cbq_port_item);
            break;
        case CBQ_OBJ_TOS:
            size = sizeof(cbq_tos_item);
            break;
        case CBQ_OBJ_URL_ITEM:
            cbq_free_url_tokens(&static_cast<cbq_url_item *>(obj)->url);
            size = sizeof(cbq_url_item);
            break;
        case CBQ_OBJ_FLOW:
            size = sizeof(cbq_flow);
            break;
        case CBQ_OBJ_QELEM:
            size = sizeof(cbq_qelem);
            break;
        case CBQ_OBJ_CL_FLOW:
            std::atomic_ref<uint64_t>(cbq_flow_epoch).fetch_add(1, std::memory_order_relaxed);
            if (cbq_flow_rec_release(obj)) {
                return;  // a slot of its flow
            }
            size = sizeof(cbq_cl_flow);
            break;
        case CBQ_OBJ_URL:
            cbq_free_url_tokens(static_cast<cbq_url *>(obj));
            size = sizeof(cbq_url);
            break;
        case CBQ_OBJ_ITEM:
            std::atomic_ref<uint64_t>(cbq_flow_epoch).fetch_add(1, std::memory_order_relaxed);
            if (cbq_flow_rec_release(obj)) {
                return;  // the slot of its cl_flow
            }
            size = sizeof(cbq_item);
            break;
        default:
            // A record of unknown kind cannot be freed with its size: keep
            // it (a leak) rather than corrupt the allocator.
            WARN_ONCE(0, "cbq_del_obj: object of unknown kind not freed");
            ASSERT(0);
            return;
    }
    kmem_free(obj, size);
}

// The node that obj's record keeps inside it for its owning list (queue
// elements and the flow records), or NULL.
static const cbq_node *cbq_own_node(const void *obj) {
    switch (cbq_obj_kind(obj)) {
        case CBQ_OBJ_QELEM:
            return &static_cast<const cbq_qelem *>(obj)->qnode;
        case CBQ_OBJ_FLOW:
            return &static_cast<const cbq_flow *>(obj)->own;
        case CBQ_OBJ_CL_FLOW:
            return &static_cast<const cbq_cl_flow *>(obj)->own;
        case CBQ_OBJ_ITEM:
            return &static_cast<const cbq_item *>(obj)->own;
        default:
            return NULL;
    }
}

// Unlinks node from list and frees it; mode 1 also frees its object by
// kind, mode 0 leaves the object to its other lists.  node must belong to
// list (not searched).  NULL list or node: nothing.  Context: as the list's
// owner says.
KR_HOT void cbq_del_obj(cbq_list_base *list, cbq_node *node, int mode) {
    if (list == NULL || node == NULL) {
        return;
    }
    ASSERT(list->count > 0);
    if (list == &cbq_filters) {
        cbq_fl_index_del(static_cast<cbq_filter *>(node->obj));  // while node is still its entry
    }
    list->count--;
    if (list->count == 0) {
        list->qrun = 0;  // empty: every handle is free again
    }
    if (node->prev != NULL) {
        node->prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next != NULL) {
        node->next->prev = node->prev;
    } else {
        list->tail = node->prev;
    }

    // A node kept inside its record goes with the record, never alone.
    void *obj = node->obj;
    const bool inside = obj != NULL && node == cbq_own_node(obj);
    ASSERT(!inside || mode == 1);
    if (mode == 1 && obj != NULL) {
        cbq_free_obj(obj);
    }
    if (!inside) {
        kmem_free(node, sizeof(cbq_node));
    }
}

// Removes and frees every object of list, tail first.  Context: as the
// list's owner says.
void cbq_del_list(cbq_list_base *list) {
    while (list->tail != NULL) {
        CBQ_TRACE(2, "cbq_del_list : deleting object %p", list->tail->obj);
        cbq_del_obj(list, list->tail, 1);
    }
}

// ---------------------------------------------------------------- lookup

// The node of list with that handle, or NULL (also for a NULL list).
// Linear walk from the head; the filter list answers from its index.
cbq_node *cbq_obj_by_hdl(cbq_list_base *list, uint32_t handle) {
    if (list == NULL) {
        return NULL;
    }
    if (list == &cbq_filters) {
        return cbq_fl_node_by_hdl(handle);
    }
    for (cbq_node *n = list->head; n != NULL; n = n->next) {
        if (n->handle == handle) {
            return n;
        }
    }
    return NULL;
}

// ------------------------------------------------------------ error block

// Sets a name slot: at most 20 characters of name, NUL after them, the rest
// of the 24 bytes zero; the length field gets the copied length.  Reads at
// most 20 bytes of name, so a name buffer without a NUL is safe.
static void cbq_set_name(cbq_errslot *slot, const char *name) {
    size_t n = strnlen(name, CBQ_NAME_MAX);
    std::memset(slot->name, 0, sizeof slot->name);
    std::memcpy(slot->name, name, n);
    slot->len = static_cast<uint16_t>(n);
}

// The routines below fill the error block of a failing command (ioctl
// context, exclusive at the outer perimeter); each sets only its fields.

void cbq_set_if(cbq_errblk *blk, const char *name) {
    cbq_set_name(&blk->ifc, name);
}

void cbq_set_ifh(cbq_errblk *blk, uint32_t ifhandle) {
    blk->ifc.handle = ifhandle;
}

void cbq_set_ifh_class(cbq_errblk *blk, uint32_t ifhandle, const char *clname) {
    blk->ifc.handle = ifhandle;
    cbq_set_name(&blk->cl, clname);
}

void cbq_set_ifh_clh(cbq_errblk *blk, uint32_t ifhandle, uint32_t clhandle) {
    blk->ifc.handle = ifhandle;
    blk->cl.handle = clhandle;
}

void cbq_set_ifh_class_clh(cbq_errblk *blk, uint32_t ifhandle, const char *clname, uint32_t clhandle) {
    blk->ifc.handle = ifhandle;
    cbq_set_name(&blk->cl, clname);
    blk->cl.handle = clhandle;
}

void cbq_set_flh(cbq_errblk *blk, uint32_t flhandle) {
    blk->fl.handle = flhandle;
}

void cbq_set_ifh_flh(cbq_errblk *blk, uint32_t ifhandle, uint32_t flhandle) {
    blk->ifc.handle = ifhandle;
    blk->fl.handle = flhandle;
}

void cbq_set_fl(cbq_errblk *blk, const char *flname) {
    cbq_set_name(&blk->fl, flname);
}

void cbq_set_flh_clh(cbq_errblk *blk, uint32_t flhandle, uint32_t clhandle) {
    blk->fl.handle = flhandle;
    blk->cl.handle = clhandle;
}

void cbq_set_ifh_clh_flh(cbq_errblk *blk, uint32_t ifhandle, uint32_t clhandle, uint32_t flhandle) {
    blk->ifc.handle = ifhandle;
    blk->cl.handle = clhandle;
    blk->fl.handle = flhandle;
}
