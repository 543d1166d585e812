// Object lists: handles, insertion, removal and freeing by kind, and the
// error-block routines.

#include <cstdio>
#include <string>
#include <vector>

#include "korvo_fixture.h"

namespace korvo_test {
namespace {

// Two lists with different ownership. list_ owns what add() puts in it and frees nodes and objects
// together; refs_ holds only nodes that point to objects owned elsewhere.
class ObjectsTest : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        cbq_init_list(&list_);
        cbq_init_list(&refs_);
    }
    void TearDown() override {
        cbq_del_list(&list_);
        // Mode 0 frees the node and leaves the object alone. cbq_del_list here would free objects
        // a second time, since list_ has just freed them.
        while (refs_.tail != nullptr) {
            cbq_del_obj(&refs_, refs_.tail, 0);
        }
        KernelFixture::TearDown();
    }

    // A small object of kind 8, owned by list_ when added with add().
    static cbq_tos_item *new_item() {
        auto *o = static_cast<cbq_tos_item *>(kmem_zalloc(sizeof(cbq_tos_item), KM_SLEEP));
        // The kind has to be set before the object is deleted with mode 1, because the kind
        // selects the size that is freed.
        o->kind = CBQ_OBJ_TOS;
        return o;
    }
    // Links both ways: the node points to its object and the object back to its node. A null after
    // puts the node at the head, list_.tail puts it at the end.
    cbq_node *add(cbq_node *after) {
        cbq_tos_item *o = new_item();
        cbq_node *n = cbq_add_obj(&list_, after, o);
        o->node = n;
        return n;
    }
    std::vector<uint32_t> handles() const {
        std::vector<uint32_t> h;
        for (cbq_node *n = list_.head; n != nullptr; n = n->next) {
            h.push_back(n->handle);
        }
        return h;
    }
    // The handles walked from the tail, to check the back links.
    std::vector<uint32_t> handles_backwards() const {
        std::vector<uint32_t> h;
        for (cbq_node *n = list_.tail; n != nullptr; n = n->prev) {
            // Each handle goes in front of the ones before it, so sound back links give the same
            // vector as handles().
            h.insert(h.begin(), n->handle);
        }
        return h;
    }

    cbq_list list_{};
    cbq_list refs_{};
};

TEST_F(ObjectsTest, FreshListGivesHandlesOneTwoThree) {
    add(list_.tail);
    add(list_.tail);
    add(list_.tail);
    EXPECT_EQ(handles(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(list_.count, 3u);
    EXPECT_EQ(list_.next_handle, 4u);
}

TEST_F(ObjectsTest, ReservedHandlesAreSkipped) {
    struct Case {
        uint32_t next;
        std::vector<uint32_t> given;
    };
    // Zero and the values 0xfffb to 0xffff are not given out. After 0xfffa the counter stands at
    // 0xfffb and moves on to 0x10000; after 0xffffffff it wraps to 0 and moves on to 1.
    const Case cases[] = {
        {0xfffa, {0xfffa, 0x10000}},   {0xfffb, {0x10000, 0x10001}}, {0xffff, {0x10000}}, {0, {1, 2}},
        {0xffffffff, {0xffffffff, 1}},  // wraps past 0
    };
    for (const Case &c : cases) {
        // Empties the list first, or nodes of the previous case would show up in handles() and
        // could themselves cause a handle to be skipped.
        cbq_del_list(&list_);
        list_.next_handle = c.next;
        for (size_t i = 0; i < c.given.size(); i++) {
            add(list_.tail);
        }
        EXPECT_EQ(handles(), c.given) << "next_handle " << c.next;
    }
}

TEST_F(ObjectsTest, DeletedHandleIsNotGivenAgain) {
    add(list_.tail);
    cbq_node *two = add(list_.tail);
    add(list_.tail);
    // The counter is already at 4 and a deletion does not turn it back, so the next object gets 4
    // and the gap at 2 stays. A stale handle therefore does not soon name another object.
    cbq_del_obj(&list_, two, 1);
    add(list_.tail);
    EXPECT_EQ(handles(), (std::vector<uint32_t>{1, 3, 4}));
}

TEST_F(ObjectsTest, HandleHeldByANodeIsSkipped) {
    add(list_.tail);         // 1
    list_.head->handle = 2;  // a node already holds the next candidate
    // The counter stands at 2, which the head now holds, so the search goes on to 3. The call
    // itself moves the counter to 4, although no node is added.
    EXPECT_EQ(find_free_handle(&list_), 3u);
    EXPECT_EQ(list_.next_handle, 4u);
}

// Queue elements are numbered without searching the queue; the handles are
// those the search gives: fresh, across the reserved values and the wrap,
// never one still queued, also once the counter may have come round.  Any
// other object in a list brings the search back.
TEST_F(ObjectsTest, QueueElementHandlesAreThoseOfTheSearch) {
    cbq_list q{};
    cbq_init_list(&q);
    mutex_init(&q.lock, "queue", MUTEX_DRIVER, nullptr);
    pkt_info pi{};
    pi.len = 1;
    // Queues a one-byte message at the given end; cbq_addq returns 1 when it has queued it.
    auto put = [&](int pos) { EXPECT_EQ(cbq_addq(&q, allocb(1, BPRI_HI), nullptr, &pi, pos), 1); };
    // cbq_getq hands the message to its caller, who has to free it.
    auto take = [&] { freemsg(cbq_getq(&q, CBQ_Q_FRONT, nullptr, nullptr, nullptr, nullptr)); };
    auto drain = [&] {
        while (q.count != 0) {
            take();
        }
    };
    auto queued = [&] {
        std::vector<uint32_t> h;
        for (cbq_node *n = q.head; n != nullptr; n = n->next) {
            h.push_back(n->handle);
        }
        return h;
    };

    put(CBQ_Q_BACK);
    put(CBQ_Q_BACK);
    put(CBQ_Q_FRONT);
    take();
    put(CBQ_Q_BACK);
    // The third element gets 3 although it goes to the front, and it is the one taken off again.
    // The next gets 4: handles follow the order of arrival, not the position in the queue.
    EXPECT_EQ(queued(), (std::vector<uint32_t>{1, 2, 4}));

    struct Case {
        uint32_t next;
        std::vector<uint32_t> given;
    };
    const Case cases[] = {{0xfffa, {0xfffa, 0x10000, 0x10001}}, {0xffffffff, {0xffffffff, 1, 2}}};
    for (const Case &c : cases) {
        // An empty queue lets the counter be set to any value without meeting a handle that is
        // still in use.
        drain();
        q.next_handle = c.next;
        for (size_t i = 0; i < c.given.size(); i++) {
            put(CBQ_Q_BACK);
        }
        EXPECT_EQ(queued(), c.given) << "next_handle " << c.next;
    }

    // A deep queue turning over: every handle fresh, in order.
    drain();
    for (int i = 0; i < 1000; i++) {
        put(CBQ_Q_BACK);
    }
    // The depth stays at 1000 while 3000 more handles are given. By the end no element of the
    // first fill is left, so the run checked below was numbered entirely during the turnover.
    for (int i = 0; i < 3000; i++) {
        take();
        put(CBQ_Q_BACK);
    }
    std::vector<uint32_t> h = queued();
    ASSERT_EQ(h.size(), 1000u);
    for (size_t i = 1; i < h.size(); i++) {
        EXPECT_EQ(h[i], h[i - 1] + 1);
    }

    // The counter as if it had come round onto the queued handles: the
    // search skips them.
    q.qrun = CBQ_QRUN_UNKNOWN;
    q.next_handle = h[0];
    put(CBQ_Q_BACK);
    EXPECT_EQ(q.tail->handle, h.back() + 1);
    // The queue is a local list that TearDown does not know of, so its elements and messages have
    // to be freed here, before the lock goes.
    drain();
    mutex_destroy(&q.lock);

    // Another kind of object: a handle set by its owner is respected.
    add(list_.tail);         // 1
    list_.head->handle = 2;  // e.g. a binding named like its filter
    add(list_.tail);
    // The counter stood at 2, the value the first object was given by hand, so the second object
    // gets 3.
    EXPECT_EQ(handles(), (std::vector<uint32_t>{2, 3}));
}

TEST_F(ObjectsTest, InsertionAtHeadTailAndAfterANode) {
    cbq_node *a = add(nullptr);  // [1]
    add(list_.tail);             // [1 2]
    add(nullptr);                // [3 1 2]: NULL pushes at the head
    add(a);                      // [3 1 4 2]: after a node in the middle
    add(list_.tail);             // [3 1 4 2 5]
    EXPECT_EQ(handles(), (std::vector<uint32_t>{3, 1, 4, 2, 5}));
    // An insertion that sets only the forward links would pass the check above and fail here.
    EXPECT_EQ(handles_backwards(), handles());
    EXPECT_EQ(list_.head->prev, nullptr);
    EXPECT_EQ(list_.tail->next, nullptr);
    EXPECT_EQ(list_.count, 5u);
}

TEST_F(ObjectsTest, DeleteFixesLinksAtBothEnds) {
    cbq_node *first = add(list_.tail);
    cbq_node *mid = add(list_.tail);
    cbq_node *last = add(list_.tail);
    cbq_del_obj(&list_, mid, 1);
    EXPECT_EQ(handles(), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(handles_backwards(), handles());
    cbq_del_obj(&list_, first, 1);
    // Removing the head has to move it to the next node. When the last node goes, head and tail
    // both have to become null, or a later insertion at the tail would follow a freed node.
    EXPECT_EQ(list_.head, last);
    cbq_del_obj(&list_, last, 1);
    EXPECT_EQ(list_.head, nullptr);
    EXPECT_EQ(list_.tail, nullptr);
    EXPECT_EQ(list_.count, 0u);
}

TEST_F(ObjectsTest, NullListsAndNodes) {
    // Zero is not a valid handle, so it can stand for failure.
    EXPECT_EQ(find_free_handle(nullptr), 0u);
    EXPECT_EQ(cbq_obj_by_hdl(nullptr, 1), nullptr);
    cbq_tos_item *o = new_item();
    // A refused object still belongs to the caller, which is why the test frees it itself at the
    // end.
    EXPECT_EQ(cbq_add_obj(nullptr, nullptr, o), nullptr);
    cbq_del_obj(nullptr, nullptr, 1);
    cbq_del_obj(&list_, nullptr, 1);
    EXPECT_EQ(list_.count, 0u);
    kmem_free(o, sizeof *o);
}

TEST_F(ObjectsTest, LookupByHandle) {
    add(list_.tail);
    cbq_node *two = add(list_.tail);
    EXPECT_EQ(cbq_obj_by_hdl(&list_, 2), two);
    EXPECT_EQ(cbq_obj_by_hdl(&list_, 7), nullptr);
}

TEST_F(ObjectsTest, ModeZeroLeavesTheObjectInItsOwningList) {
    cbq_node *owner = add(list_.tail);
    // One object, two nodes: refs_ gets a node of its own, and the object's back pointer still
    // names the node in list_.
    cbq_node *ref = cbq_add_obj(&refs_, nullptr, owner->obj);
    ASSERT_NE(ref, nullptr);
    // Taken while both nodes and the object exist. Mode 0 then gives back one node, and mode 1 the
    // second node and the object, which makes two nodes and one item in the last check.
    size_t before = kr::kmem_stats().bytes;

    cbq_del_obj(&refs_, ref, 0);
    EXPECT_EQ(kr::kmem_stats().bytes, before - sizeof(cbq_node));  // only the node
    EXPECT_EQ(refs_.count, 0u);
    ASSERT_EQ(cbq_obj_by_hdl(&list_, owner->handle), owner);
    EXPECT_EQ(static_cast<cbq_tos_item *>(owner->obj)->kind, CBQ_OBJ_TOS);

    cbq_del_obj(&list_, owner, 1);
    EXPECT_EQ(kr::kmem_stats().bytes, before - 2 * sizeof(cbq_node) - sizeof(cbq_tos_item));
}

TEST_F(ObjectsTest, NoMemoryForTheNodeLeavesTheListUnchanged) {
    add(list_.tail);
    korvo_debug = 1;
    // Allocated before the fault is armed; otherwise this allocation would be the one to fail and
    // not the node inside cbq_add_obj.
    cbq_tos_item *o = new_item();
    kr::fail_nth_alloc(1, kr::FAULT_KMEM);
    EXPECT_EQ(cbq_add_obj(&list_, list_.tail, o), nullptr);
    EXPECT_EQ(list_.count, 1u);
    // The failed call uses up no handle: the counter still stands at 2, after the one object that
    // was added.
    EXPECT_EQ(list_.next_handle, 2u);
    EXPECT_TRUE(has_trace("cbq_add_obj : no memory left"));
    kmem_free(o, sizeof *o);
}

// Every kind is freed with the size of its record: the platform verifies
// the size on free, and the count returns to where it was.
TEST_F(ObjectsTest, ModeOneFreesEveryKindWithItsSize) {
    struct Kind {
        int kind;
        size_t size;
    };
    const Kind kinds[] = {
        {CBQ_OBJ_DRIVER, sizeof(cbq_driver)},
        {CBQ_OBJ_MODULE, sizeof(cbq_module)},
        {CBQ_OBJ_CLASS, sizeof(cbq_class)},
        {CBQ_OBJ_FILTER, sizeof(cbq_filter)},
        {CBQ_OBJ_LOC_ADDR, sizeof(cbq_addr_item)},
        {CBQ_OBJ_REM_ADDR, sizeof(cbq_addr_item)},
        {CBQ_OBJ_PORT, sizeof(cbq_port_item)},
        {CBQ_OBJ_TOS, sizeof(cbq_tos_item)},
        {CBQ_OBJ_URL_ITEM, sizeof(cbq_url_item)},
        {CBQ_OBJ_FLOW, sizeof(cbq_flow)},
        {CBQ_OBJ_QELEM, sizeof(cbq_qelem)},
        {CBQ_OBJ_ARP_MODULE, sizeof(cbq_module)},
        {CBQ_OBJ_LAN_MODULE, sizeof(cbq_module)},
        {CBQ_OBJ_CL_FLOW, sizeof(cbq_cl_flow)},
        {CBQ_OBJ_URL, sizeof(cbq_url)},
        {CBQ_OBJ_ITEM, sizeof(cbq_item)},
    };
    for (const Kind &k : kinds) {
        size_t before = kr::kmem_stats().bytes;
        void *obj = kmem_zalloc(k.size, KM_SLEEP);
        // Each record starts with its kind as an int, so the value can be written to the first
        // bytes without knowing the type. The rest is zero, so the record owns no texts and only
        // the record and its node have to be freed.
        std::memcpy(obj, &k.kind, sizeof k.kind);
        cbq_node *n = cbq_add_obj(&list_, nullptr, obj);
        ASSERT_NE(n, nullptr);
        cbq_del_obj(&list_, n, 1);
        EXPECT_EQ(kr::kmem_stats().bytes, before) << "kind " << k.kind;
    }
}

// Sets token i of url to text (len 0 for an empty text: nothing owned).
void set_token(cbq_url &url, int i, const std::string &text) {
    // The length leaves out the terminating NUL and the allocation includes it: "http" has length
    // 4 and takes 5 bytes. Whoever frees the text has to use the length plus one, as the size is
    // checked. The url owns the text from here on.
    url.tok[i].len = static_cast<uint32_t>(text.size());
    if (!text.empty()) {
        url.tok[i].text = static_cast<char *>(kmem_zalloc(text.size() + 1, KM_SLEEP));
        std::memcpy(url.tok[i].text, text.c_str(), text.size() + 1);
    }
}

TEST_F(ObjectsTest, FreeingAUrlRecordFreesExactlyTheTextsThatAreSet) {
    size_t before = kr::kmem_stats().bytes;
    size_t blocks_before = kr::kmem_stats().blocks;

    auto *url = static_cast<cbq_url *>(kmem_zalloc(sizeof(cbq_url), KM_SLEEP));
    url->kind = CBQ_OBJ_URL;
    set_token(*url, CBQ_URL_PROTO, "http");
    set_token(*url, CBQ_URL_HOST, "www.example.com");
    set_token(*url, CBQ_URL_PATH, "/index.html");
    // The unescaped texts have their own slots, CBQ_URL_UNESC further on, so this path is a second
    // allocation beside the one above.
    set_token(*url, CBQ_URL_UNESC + CBQ_URL_PATH, "/a b");
    // The last slot, to catch a loop that stops one short. The slots in between stay null and have
    // to be passed over.
    set_token(*url, CBQ_URL_NTOKENS - 1, "x");
    url->node = cbq_add_obj(&list_, nullptr, url);
    // Checked before the deletion, to show that the texts really are separate blocks and the
    // totals below prove that each was freed.
    EXPECT_EQ(kr::kmem_stats().blocks, blocks_before + 7);  // record, node, five texts

    cbq_del_obj(&list_, url->node, 1);
    EXPECT_EQ(kr::kmem_stats().bytes, before);
    EXPECT_EQ(kr::kmem_stats().blocks, blocks_before);
}

TEST_F(ObjectsTest, FreeingAUrlItemFreesItsUrlTexts) {
    size_t before = kr::kmem_stats().bytes;
    auto *item = static_cast<cbq_url_item *>(kmem_zalloc(sizeof(cbq_url_item), KM_SLEEP));
    item->kind = CBQ_OBJ_URL_ITEM;
    // The url is a member of the item and not a record of its own: its texts are freed one by one,
    // its own memory goes with the item.
    set_token(item->url, CBQ_URL_HOST, "host");
    set_token(item->url, CBQ_URL_PATH_END, ".gif");
    item->node = cbq_add_obj(&list_, nullptr, item);
    cbq_del_obj(&list_, item->node, 1);
    EXPECT_EQ(kr::kmem_stats().bytes, before);
}

TEST_F(ObjectsTest, DelListFreesFromTheTailWithOneTraceEach) {
    korvo_debug = 2;
    // An empty list has nothing to delete and leaves no trace.
    cbq_del_list(&list_);
    EXPECT_TRUE(korvo_traces().empty());

    // The addresses are kept because the nodes and objects are gone when the expected texts are
    // made; they are only printed, not followed.
    std::vector<void *> objs;
    for (int i = 0; i < 3; i++) {
        objs.push_back(add(list_.tail)->obj);
    }
    cbq_del_list(&list_);
    EXPECT_EQ(list_.count, 0u);
    EXPECT_EQ(list_.head, nullptr);
    std::vector<std::string> expect;
    // Counts down, since the last object added is at the tail and is deleted first.
    for (int i = 2; i >= 0; i--) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "cbq_del_list : deleting object %p", objs[i]);
        expect.push_back(buf);
    }
    EXPECT_EQ(korvo_trace_texts(), expect);
}

TEST_F(ObjectsTest, InitListEmptiesTheHead) {
    cbq_list l;
    // Filled with a pattern first, so a field that cbq_init_list does not write cannot pass as
    // zero by chance.
    std::memset(&l, 0xa5, sizeof l);
    cbq_init_list(&l);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
    EXPECT_EQ(l.next_handle, 1u);
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(l.bytes, 0u);
}

// ------------------------------------------------------------ error block

std::string slot_name(const cbq_errslot &s) {
    // Reads no further than the array, so a name that fills it without a NUL is still handled.
    return std::string(s.name, strnlen(s.name, sizeof s.name));
}

TEST_F(ObjectsTest, ErrorBlockNamesAreCutToTwentyAndTerminated) {
    cbq_errblk b;
    // Any byte the routines leave alone stays 0xee. That shows both that the rest of the name is
    // cleared and that the handle is not touched.
    std::memset(&b, 0xee, sizeof b);
    cbq_set_if(&b, "an_interface_name_longer_than_twenty");
    EXPECT_EQ(slot_name(b.ifc), "an_interface_name_lo");
    EXPECT_EQ(b.ifc.len, 20);
    // Everything behind the 20 characters has to be zero, not just the first byte, so nothing that
    // was in the block before is left in the name field.
    for (size_t i = 20; i < sizeof b.ifc.name; i++) {
        EXPECT_EQ(b.ifc.name[i], '\0') << i;
    }
    EXPECT_EQ(b.ifc.handle, 0xeeeeeeeeu);  // only the named fields change

    // A request's 24-byte name without a NUL is read no further than 20.
    char raw[24];
    std::memset(raw, 'z', sizeof raw);
    cbq_set_fl(&b, raw);
    EXPECT_EQ(slot_name(b.fl), std::string(20, 'z'));
    EXPECT_EQ(b.fl.len, 20);

    cbq_set_ifh_class(&b, 5, "web");
    EXPECT_EQ(slot_name(b.cl), "web");
    EXPECT_EQ(b.cl.len, 3);
}

TEST_F(ObjectsTest, EachErrorBlockRoutineSetsOnlyItsFields) {
    struct Case {
        const char *what;
        void (*set)(cbq_errblk *);
        uint32_t ifh, flh, clh;
        const char *ifname, *flname, *clname;
    };
    // Interface, filter and class always use 7, 3 and 9, so a handle stored in the wrong slot
    // shows up. The columns here are in the order interface, filter, class, while
    // cbq_set_ifh_clh_flh takes the class before the filter.
    const Case cases[] = {
        {"set_if", [](cbq_errblk *b) { cbq_set_if(b, "simeth0"); }, 0, 0, 0, "simeth0", "", ""},
        {"set_ifh", [](cbq_errblk *b) { cbq_set_ifh(b, 7); }, 7, 0, 0, "", "", ""},
        {"set_ifh_class", [](cbq_errblk *b) { cbq_set_ifh_class(b, 7, "web"); }, 7, 0, 0, "", "", "web"},
        {"set_ifh_clh", [](cbq_errblk *b) { cbq_set_ifh_clh(b, 7, 9); }, 7, 0, 9, "", "", ""},
        {"set_ifh_class_clh", [](cbq_errblk *b) { cbq_set_ifh_class_clh(b, 7, "web", 9); }, 7, 0, 9, "", "",
         "web"},
        {"set_flh", [](cbq_errblk *b) { cbq_set_flh(b, 3); }, 0, 3, 0, "", "", ""},
        {"set_ifh_flh", [](cbq_errblk *b) { cbq_set_ifh_flh(b, 7, 3); }, 7, 3, 0, "", "", ""},
        {"set_fl", [](cbq_errblk *b) { cbq_set_fl(b, "ftp"); }, 0, 0, 0, "", "ftp", ""},
        {"set_flh_clh", [](cbq_errblk *b) { cbq_set_flh_clh(b, 3, 9); }, 0, 3, 9, "", "", ""},
        {"set_ifh_clh_flh", [](cbq_errblk *b) { cbq_set_ifh_clh_flh(b, 7, 9, 3); }, 7, 3, 9, "", "", ""},
    };
    for (const Case &c : cases) {
        // A fresh zeroed block for each case: whatever the routine does not set has to read as 0
        // or an empty name, which is what the unused columns hold.
        cbq_errblk b{};
        c.set(&b);
        EXPECT_EQ(b.ifc.handle, c.ifh) << c.what;
        EXPECT_EQ(b.fl.handle, c.flh) << c.what;
        EXPECT_EQ(b.cl.handle, c.clh) << c.what;
        EXPECT_EQ(slot_name(b.ifc), c.ifname) << c.what;
        EXPECT_EQ(slot_name(b.fl), c.flname) << c.what;
        EXPECT_EQ(slot_name(b.cl), c.clname) << c.what;
        EXPECT_EQ(b.ifc.len, std::strlen(c.ifname)) << c.what;
        EXPECT_EQ(b.fl.len, std::strlen(c.flname)) << c.what;
        EXPECT_EQ(b.cl.len, std::strlen(c.clname)) << c.what;
        // Joined with OR, the three are zero only if each of them is.
        EXPECT_EQ(b.ifc.pad | b.fl.pad | b.cl.pad, 0) << c.what;
    }
}

}  // namespace
}  // namespace korvo_test
