// The class queries and statistics through the control device: counts,
// paged lists of class names and of bindings, one class's parameters, the
// counters with their hierarchy, the reset with its events, and the checks
// every query makes first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvo_config_fixture.h"

namespace korvo_test {
namespace {

// One class pair entry of a list reply.
struct Pair {
    std::string name;
    uint32_t handle;
    std::string parent;
    // The handle in the parent field of the list entry. For the root, lists put its own handle
    // here, while get-class answers CBQ_HDL_NONE for the same class.
    uint32_t parhandle;
    // The defaulted comparison covers all four fields, so a test can compare a whole expected list
    // in one EXPECT_EQ, order included.
    bool operator==(const Pair &) const = default;
};

// Builds one small hierarchy for each test and wraps the query commands. The helpers fill result
// fields and spare room with marker values before sending, so that a field the command did not
// write shows up as a wrong value and not as a plausible zero.
class ClassQueryTest : public ConfigFixture {
protected:
    // root (0xfffe), then A and B under the root, C under A, and the
    // default class under the root last.
    void SetUp() override {
        // The base set-up goes first because the requests below already use the inherited ifh_.
        ConfigFixture::SetUp();
        ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
        // A is given rates and a priority of its own, which the get-class test reads back as
        // 4000000, 8000000 and 2.
        a_ = new_class(add_class_rec(ifh_, "A", CBQ_HDL_ROOT, CBQ_HDL_NONE, 4000000, 8000000, 2));
        b_ = new_class(add_class_rec(ifh_, "B", CBQ_HDL_ROOT, a_));
        c_ = new_class(add_class_rec(ifh_, "C", a_));
        // The default class takes B as its previous sibling and is answered with the fixed handle
        // CBQ_HDL_DEFAULT, not a newly numbered one, so no member is kept for it.
        cbq_add_class_req d = add_class_rec(ifh_, "default", CBQ_HDL_ROOT, b_);
        d.isdefault = 1;
        ASSERT_EQ(new_class(d), CBQ_HDL_DEFAULT);
    }

    // Asks one of the count commands about clh. The reply is decoded only when the command
    // succeeded; on an error the result is 0xffffffff, which matches no count expected here, and
    // the code goes to err if the caller passed one.
    uint32_t count(int code, uint32_t clh, int *err = nullptr) {
        kr::IoctlReply r = cmd(code, record(cbq_cl_count_req{ifh_, clh, 0xdeadbeef}));
        if (err != nullptr) {
            *err = r.error;
        }
        return r.error == 0 ? cbq_wire_get<cbq_cl_count_req>(r.data.data()).num : 0xffffffffU;
    }

    // One list request of a header and room for n entries of esize bytes.
    kr::IoctlReply list(int code, uint32_t clh, uint32_t start, size_t n, size_t esize) {
        std::vector<uint8_t> b = record(cbq_cl_list_req{ifh_, clh, start, 0xdeadbeef});
        // The room for entries is filled with 0xee, so a test can tell bytes the command wrote
        // from bytes it left alone. With n at 0 the request is just the header.
        b.resize(b.size() + n * esize, 0xee);
        return cmd(code, b);
    }
    // In a reply, count is the number of entries written and start is the handle the next page
    // begins with, or 0 when the list is finished. Check r.error first: a failed command answers
    // with an error block instead of this record.
    static cbq_cl_list_req header(const kr::IoctlReply &r) {
        return cbq_wire_get<cbq_cl_list_req>(r.data.data());
    }
    // Steps through the entries behind the header, as many as the reply's count says. Names are
    // cut by their len field, not at the NUL, so a wrong length makes the comparison fail.
    static std::vector<Pair> pairs(const kr::IoctlReply &r) {
        std::vector<Pair> out;
        for (uint32_t i = 0; i < header(r).count; i++) {
            const uint8_t *e = r.data.data() + sizeof(cbq_cl_list_req) + i * sizeof(cbq_cl_pair);
            const cbq_cl_pair p = cbq_wire_get<cbq_cl_pair>(e);
            out.push_back({std::string(p.clname.name, p.clname.len), p.clhandle,
                           std::string(p.parname.name, p.parname.len), p.parhandle});
        }
        return out;
    }

    // Looks a class up by handle, or by name when clh is 0 and a name is given.
    kr::IoctlReply get_class(uint32_t clh, const std::string &name = "") {
        cbq_get_class_req q{};
        q.ifhandle = ifh_;
        q.clhandle = clh;
        q.clname = counted_name(name);
        return cmd(CBQ_GET_CLASS, record(q));
    }
    // A failed query marks the test as failed but still returns a zeroed record, so the caller's
    // remaining checks run without reading a reply that is not there.
    cbq_cl_stats_req stats(uint32_t clh) {
        kr::IoctlReply r = cmd(CBQ_GET_CL_STATS, record(cbq_cl_stats_req{ifh_, clh}));
        EXPECT_EQ(r.error, 0);
        return r.error == 0 ? cbq_wire_get<cbq_cl_stats_req>(r.data.data()) : cbq_cl_stats_req{};
    }

    uint32_t a_ = 0, b_ = 0, c_ = 0;
};

// ----------------------------------------------------------------- counts

TEST_F(ClassQueryTest, CountsByListAndBySubtree) {
    // Handle 0 and the root handle both cover the whole hierarchy: root, A, B, C and default make
    // 5. A counts itself and C, hence 2, and a leaf counts itself.
    EXPECT_EQ(count(CBQ_GET_NUM_CLASSES, 0), 5u);
    EXPECT_EQ(count(CBQ_GET_NUM_CLASSES, CBQ_HDL_ROOT), 5u);
    EXPECT_EQ(count(CBQ_GET_NUM_CLASSES, a_), 2u);
    EXPECT_EQ(count(CBQ_GET_NUM_CLASSES, c_), 1u);
    EXPECT_EQ(count(CBQ_GET_NUM_CLASSES, CBQ_HDL_DEFAULT), 1u);
}

// ---------------------------------------------------------------- listing

TEST_F(ClassQueryTest, ListsTheSubtreeInCreationOrderWithParents) {
    kr::IoctlReply r = list(CBQ_LIST_CL_NAMES, 0, 0, 10, sizeof(cbq_cl_pair));
    ASSERT_EQ(r.error, 0);
    // The reply keeps the size of the request, ten entries of room, although five are used; count
    // tells how far to read.
    ASSERT_EQ(r.data.size(), sizeof(cbq_cl_list_req) + 10 * sizeof(cbq_cl_pair));
    EXPECT_EQ(header(r).start, 0u);
    // C comes after B although it is A's child, because the order is that of creation and not of
    // the tree. The root is listed as its own parent.
    EXPECT_EQ(pairs(r), (std::vector<Pair>{{"root", CBQ_HDL_ROOT, "root", CBQ_HDL_ROOT},
                                           {"A", a_, "root", CBQ_HDL_ROOT},
                                           {"B", b_, "root", CBQ_HDL_ROOT},
                                           {"C", c_, "A", a_},
                                           {"default", CBQ_HDL_DEFAULT, "root", CBQ_HDL_ROOT}}));
    // NUL at 20, bytes 21..23 untouched; the room after the entries too.
    const uint8_t *e = r.data.data() + sizeof(cbq_cl_list_req);
    EXPECT_EQ(e[20], 0);
    EXPECT_EQ(e[21], 0xee);
    EXPECT_EQ(e[23], 0xee);
    // This byte keeps its fill as well, so clearing or copying entries as whole blocks would fail
    // here.
    EXPECT_EQ(e[26], 0xee);
    // Five entries are written, so this is the first byte of the unused sixth place.
    EXPECT_EQ(r.data[sizeof(cbq_cl_list_req) + 5 * sizeof(cbq_cl_pair)], 0xee);

    // B was created between A and C but lies outside A's subtree, so it is passed over and the two
    // remaining entries sit next to each other.
    r = list(CBQ_LIST_CL_NAMES, a_, 0, 10, sizeof(cbq_cl_pair));
    EXPECT_EQ(pairs(r), (std::vector<Pair>{{"A", a_, "root", CBQ_HDL_ROOT}, {"C", c_, "A", a_}}));
    // A leaf lists itself, and its parent is still named even though A is outside the listed
    // subtree.
    r = list(CBQ_LIST_CL_NAMES, c_, 0, 10, sizeof(cbq_cl_pair));
    EXPECT_EQ(pairs(r), (std::vector<Pair>{{"C", c_, "A", a_}}));
    EXPECT_EQ(header(r).start, 0u);
}

// Five classes in pages of two come as root and A, then B and C, then default alone. The start
// handles returned are therefore B, default and 0.
TEST_F(ClassQueryTest, ListsInPagesOfTwo) {
    std::vector<Pair> all;
    std::vector<uint32_t> starts;
    uint32_t start = 0;
    // A start of 0 means both "from the beginning" in a request and "finished" in a reply, so the
    // loop has to send one request before it tests the value. The limit of ten pages ends the test
    // if the list never finishes.
    do {
        kr::IoctlReply r = list(CBQ_LIST_CL_NAMES, 0, start, 2, sizeof(cbq_cl_pair));
        ASSERT_EQ(r.error, 0);
        ASSERT_LE(header(r).count, 2u);
        for (const Pair &p : pairs(r)) {
            all.push_back(p);
        }
        start = header(r).start;
        starts.push_back(start);
    } while (start != 0 && starts.size() < 10);
    EXPECT_EQ(starts, (std::vector<uint32_t>{b_, CBQ_HDL_DEFAULT, 0}));
    ASSERT_EQ(all.size(), 5u);
    // Entry 2 opens the second page; finding B there shows that no class is repeated or dropped at
    // the page border.
    EXPECT_EQ(all[2].name, "B");
    EXPECT_EQ(all[4].name, "default");
}

// No room is not an error: count is 0 and start names the root, the first class that did not fit,
// so the caller can go on from there.
TEST_F(ClassQueryTest, AListWithoutRoomWritesOnlyItsHeader) {
    kr::IoctlReply r = list(CBQ_LIST_CL_NAMES, 0, 0, 0, 0);
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.data.size(), sizeof(cbq_cl_list_req));
    EXPECT_EQ(header(r).count, 0u);
    EXPECT_EQ(header(r).start, CBQ_HDL_ROOT);
    // A header cut short is refused unread.
    std::vector<uint8_t> b = record(cbq_cl_list_req{ifh_, 0, 0, 0});
    b.resize(12);
    EXPECT_EQ(cmd(CBQ_LIST_CL_NAMES, b).error, CBQ_E_INVAL);
    EXPECT_EQ(cmd(CBQ_GET_CL_FL, b).error, CBQ_E_INVAL);
}

TEST_F(ClassQueryTest, AStartClassThatIsGoneAnswers5) {
    kr::IoctlReply r = list(CBQ_LIST_CL_NAMES, 0, 77, 2, sizeof(cbq_cl_pair));
    EXPECT_EQ(r.error, CBQ_E_NO_CLASS);
    const cbq_errblk e = errblk_of(r);
    EXPECT_EQ(e.ifc.handle, ifh_);
    // The error block carries the start handle that was not found, not the 0 given as the subtree.
    EXPECT_EQ(e.cl.handle, 77u);
}

// -------------------------------------------------------------- get-class

TEST_F(ClassQueryTest, GetClassByHandleAndByName) {
    // With handle 0 the name decides, and the reply fills in the handle along with the parent and
    // the previous sibling.
    kr::IoctlReply r = get_class(0, "default");
    ASSERT_EQ(r.error, 0);
    cbq_get_class_req g = cbq_wire_get<cbq_get_class_req>(r.data.data());
    EXPECT_EQ(g.clhandle, CBQ_HDL_DEFAULT);
    EXPECT_EQ(g.parhandle, CBQ_HDL_ROOT);
    EXPECT_EQ(g.prevhandle, b_);

    g = cbq_wire_get<cbq_get_class_req>(get_class(CBQ_HDL_ROOT).data.data());
    EXPECT_EQ(g.parhandle, CBQ_HDL_NONE);
    EXPECT_EQ(g.prevhandle, CBQ_HDL_NONE);
    EXPECT_EQ(g.bits_per_sec, 10000000u);

    g = cbq_wire_get<cbq_get_class_req>(get_class(a_).data.data());
    EXPECT_EQ(g.clhandle, a_);
    EXPECT_EQ(g.parhandle, CBQ_HDL_ROOT);
    // A is the first child of the root, so it has no previous sibling; B, below, names A.
    EXPECT_EQ(g.prevhandle, CBQ_HDL_NONE);
    EXPECT_EQ(g.bits_per_sec, 4000000u);
    EXPECT_EQ(g.bits_per_sec_max, 8000000u);
    EXPECT_EQ(g.priority, 2);

    g = cbq_wire_get<cbq_get_class_req>(get_class(b_).data.data());
    EXPECT_EQ(g.prevhandle, a_);
}

TEST_F(ClassQueryTest, GetClassByAnUnknownNameAnswers17WithTheName) {
    // Switched on before the request so that its trace line can be checked at the end.
    korvo_debug = 1;
    kr::IoctlReply r = get_class(0, "nosuch");
    EXPECT_EQ(r.error, CBQ_E_CLNAME);
    const cbq_errblk e = errblk_of(r);
    EXPECT_EQ(e.ifc.handle, ifh_);
    EXPECT_STREQ(e.cl.name, "nosuch");
    // The length counts the six letters of the name without the NUL.
    EXPECT_EQ(e.cl.len, 6u);
    EXPECT_TRUE(has_trace("cbq_get_class : classp to clname nosuch not found"));
}

// ---------------------------------------------------------------- filters

TEST_F(ClassQueryTest, BindingsMostRecentFirstInPages) {
    const uint32_t f1 = new_filter("web");
    const uint32_t f2 = new_filter("mail");
    // Both filters are bound in one request, in the order f1, f2. The later one ends up at the
    // head of the class's list, so "mail" is listed before "web".
    ASSERT_EQ(cmd(CBQ_ADD_CL_FILTER, bind_req(ifh_, a_, {f1, f2})).error, 0);
    EXPECT_EQ(count(CBQ_GET_NUM_CL_FL, a_), 2u);
    EXPECT_EQ(count(CBQ_GET_NUM_CL_FL, b_), 0u);

    kr::IoctlReply r = list(CBQ_GET_CL_FL, a_, 0, 1, sizeof(cbq_cl_fl_entry));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(header(r).count, 1u);
    // The page holds one entry, f2, so start names f1 as the place to continue.
    EXPECT_EQ(header(r).start, f1);
    cbq_cl_fl_entry e = cbq_wire_get<cbq_cl_fl_entry>(r.data.data() + sizeof(cbq_cl_list_req));
    EXPECT_STREQ(e.flname.name, "mail");
    EXPECT_EQ(e.flname.len, 4u);
    EXPECT_EQ(e.flhandle, f2);
    // The time comes from the binding's own list node. The head of A's list is the binding of f2,
    // the entry just read.
    EXPECT_EQ(e.time, cls(a_)->filters.head->time);

    r = list(CBQ_GET_CL_FL, a_, f1, 1, sizeof(cbq_cl_fl_entry));
    EXPECT_EQ(header(r).count, 1u);
    EXPECT_EQ(header(r).start, 0u);
    e = cbq_wire_get<cbq_cl_fl_entry>(r.data.data() + sizeof(cbq_cl_list_req));
    EXPECT_STREQ(e.flname.name, "web");

    // A start filter that is not bound to the class is an error, and the block names both the
    // class and the filter.
    r = list(CBQ_GET_CL_FL, a_, 999, 1, sizeof(cbq_cl_fl_entry));
    EXPECT_EQ(r.error, CBQ_E_NO_FILTER);
    EXPECT_EQ(errblk_of(r).cl.handle, a_);
    EXPECT_EQ(errblk_of(r).fl.handle, 999u);
    ASSERT_EQ(cmd(CBQ_DEL_CL_FILTER, bind_req(ifh_, a_, {f1, f2})).error, 0);
}

// ------------------------------------------------------------- statistics

TEST_F(ClassQueryTest, ParentStatisticsIncludeDescendants) {
    // Each update also counts in the ancestors: C's 3 packets of 100 bytes give A 3 and 300, and
    // B's one packet of 50 brings the root to 4 and 350.
    for (int i = 0; i < 3; i++) {
        cbq_update_cl_stats(cls(c_), 100);
    }
    cbq_update_cl_stats(cls(b_), 50);
    cls(c_)->drops = 2;
    const cbq_cl_stats_req root = stats(CBQ_HDL_ROOT);
    EXPECT_EQ(root.npackets, 4u);
    EXPECT_EQ(root.nbytes, 350u);
    EXPECT_EQ(root.time, out_->ifd.root_class->node->time);
    const cbq_cl_stats_req a = stats(a_);
    EXPECT_EQ(a.npackets, 3u);
    EXPECT_EQ(a.nbytes, 300u);
    EXPECT_EQ(stats(c_).drops, 2u);
}

// The backlog of a subtree, as the operator's views show it beside the
// counters.  (The queue counters are set by hand and put back: the queues
// hold no real elements here.)
TEST_F(ClassQueryTest, QueueAnswersTheBacklogOfTheSubtree) {
    cls(c_)->q_.count = 3;
    cls(c_)->q_.bytes = 3000;
    cls(b_)->q_.count = 1;
    cls(b_)->q_.bytes = 60;
    // The two result fields go in as 0xdead and 0xbeef, so a reply that leaves them unset cannot
    // pass for an empty queue.
    auto queued = [this](uint32_t clh) {
        kr::IoctlReply r = cmd(CBQ_GET_CL_QUEUE, record(cbq_cl_queue_req{ifh_, clh, 0xdead, 0xbeef}));
        EXPECT_EQ(r.error, 0);
        const auto q = cbq_wire_get<cbq_cl_queue_req>(r.data.data());
        return std::pair<uint32_t, uint32_t>{q.qlen, q.qbytes};
    };
    // Only C and B were given a backlog, so the root's 3 + 1 elements and 3000 + 60 bytes must be
    // summed over the subtree by the query; no total is kept in the parents.
    EXPECT_EQ(queued(CBQ_HDL_ROOT), (std::pair<uint32_t, uint32_t>{4, 3060}));
    EXPECT_EQ(queued(a_), (std::pair<uint32_t, uint32_t>{3, 3000}));
    EXPECT_EQ(queued(b_), (std::pair<uint32_t, uint32_t>{1, 60}));
    EXPECT_EQ(queued(CBQ_HDL_DEFAULT), (std::pair<uint32_t, uint32_t>{0, 0}));
    cls(c_)->q_.count = cls(c_)->q_.bytes = 0;
    cls(b_)->q_.count = cls(b_)->q_.bytes = 0;
}

TEST_F(ClassQueryTest, ACounterAtTheWrapLimitGoesOnAtOne) {
    // One packet more would give 0x80000000; the counter continues at 1, not at 0.
    cls(c_)->npackets = 0x7fffffff;
    cbq_update_cl_stats(cls(c_), 1);
    EXPECT_EQ(stats(c_).npackets, 1u);
}

// Before the reset A holds 4 packets and 310 bytes, C's 3 and 300 among them, and the root 5 and
// 360. Resetting A takes its totals off the root, which leaves 1 packet and 50 bytes, B's share.
TEST_F(ClassQueryTest, ResetClearsTheSubtreeTellsPerClassAndFixesAncestors) {
    for (int i = 0; i < 3; i++) {
        cbq_update_cl_stats(cls(c_), 100);
    }
    cbq_update_cl_stats(cls(a_), 10);
    cbq_update_cl_stats(cls(b_), 50);
    cls(a_)->borrows = 7;
    // Set on the root alone. A has no drops to take off, so these 9 must survive the reset.
    out_->ifd.root_class->drops = 9;
    // The events are read from a second control stream, which has to be subscribed before the
    // reset is sent.
    kr::Stream *sub = open_control();
    subscribe(*sub, CBQ_EV_CL_STATS);

    ASSERT_EQ(cmd(CBQ_RESET_CL_STATS, record(cbq_cl_req{ifh_, a_})).error, 0);

    std::vector<Event> evs = take_events(*sub);
    // One event for each class of the subtree, A and then C, carrying the counters as they stood
    // before being cleared.
    ASSERT_EQ(evs.size(), 2u);
    const cbq_event_cl_stats ea = cbq_wire_get<cbq_event_cl_stats>(evs[0].raw.data());
    const cbq_event_cl_stats ec = cbq_wire_get<cbq_event_cl_stats>(evs[1].raw.data());
    EXPECT_EQ(evs[0].code, CBQ_EV_CL_STATS);
    EXPECT_EQ(evs[0].name, "krsink0_out");
    EXPECT_STREQ(ea.clname.name, "A");
    EXPECT_EQ(ea.npackets, 4u);
    EXPECT_EQ(ea.nbytes, 310u);
    EXPECT_EQ(ea.borrows, 7u);
    EXPECT_STREQ(ec.clname.name, "C");
    EXPECT_EQ(ec.npackets, 3u);

    for (uint32_t h : {a_, c_}) {
        const cbq_cl_stats_req s = stats(h);
        EXPECT_EQ(s.npackets + s.nbytes + s.borrows + s.drops + s.bdrops, 0u) << h;
    }
    const cbq_cl_stats_req root = stats(CBQ_HDL_ROOT);
    EXPECT_EQ(root.npackets, 1u);
    EXPECT_EQ(root.nbytes, 50u);
    EXPECT_EQ(root.drops, 9u);
    EXPECT_EQ(stats(b_).npackets, 1u);
}

TEST_F(ClassQueryTest, ResetAfterTheAncestorWrappedStaysBelowTheWrapLimit) {
    // The root wrapped after A's 20 packets had been counted in both.
    out_->ifd.root_class->npackets = 10;
    cls(a_)->npackets = 20;
    ASSERT_EQ(cmd(CBQ_RESET_CL_STATS, record(cbq_cl_req{ifh_, a_})).error, 0);
    // Plain subtraction would go below zero, since 10 is less than 20. Adding the wrap limit
    // 0x7fffffff brings the unsigned result to 2147483637, back within the counter's range.
    EXPECT_EQ(stats(CBQ_HDL_ROOT).npackets, 10u - 20u + 0x7fffffffu);
}

TEST_F(ClassQueryTest, ResetNeedsAPrivilegedCaller) {
    int err = 0;
    // An unprivileged user can open the control device; the refusal comes with the single command.
    kr::Stream *u = open_control(user_cred(), &err);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(command(*u, CBQ_RESET_CL_STATS, record(cbq_cl_req{ifh_, a_})).error, CBQ_E_NOT_PRIV);
    // Reading needs only a daemon.
    EXPECT_EQ(command(*u, CBQ_GET_CL_STATS, record(cbq_cl_stats_req{ifh_, a_})).error, 0);
}

// ---------------------------------------------------------- common checks

TEST_F(ClassQueryTest, TheCommonChecksInTheirOrder) {
    // A command with a request size that is large enough for its record, so that a handle check
    // answers and not a size check.
    struct Case {
        int code;
        size_t size;
    };
    const Case cases[] = {
        {CBQ_GET_NUM_CLASSES, sizeof(cbq_cl_count_req)},
        {CBQ_LIST_CL_NAMES, sizeof(cbq_cl_list_req) + 64},
        {CBQ_GET_CLASS, sizeof(cbq_get_class_req)},
        {CBQ_GET_NUM_CL_FL, sizeof(cbq_cl_count_req)},
        {CBQ_GET_CL_FL, sizeof(cbq_cl_list_req) + 40},
        {CBQ_GET_CL_STATS, sizeof(cbq_cl_stats_req)},
        {CBQ_GET_CL_QUEUE, sizeof(cbq_cl_queue_req)},
        {CBQ_RESET_CL_STATS, sizeof(cbq_cl_req)},
        {CBQ_GET_NUM_CL_FLOWS, sizeof(cbq_num_cl_flows_req)},
        {CBQ_GET_CL_FLOW_STATS, sizeof(cbq_cl_flow_stats_req) + sizeof(cbq_cl_flow_entry)},
    };
    // ifhandle, clhandle at 0 and 4 in every record.
    auto req = [](const Case &c, uint32_t ifh, uint32_t clh) {
        // Everything but the two handles is zero, which lets one builder serve records of
        // different layouts.
        std::vector<uint8_t> b(c.size, 0);
        std::memcpy(b.data(), &ifh, 4);
        std::memcpy(b.data() + 4, &clh, 4);
        return b;
    };
    const uint32_t in_ifh = mod_->in.ifhandle;  // attached, no classes
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // Each request goes one check further than the last. An unknown interface is reported
        // first, then an interface without a root, even though a_ does not exist there either, and
        // last an unknown class under a good interface.
        kr::IoctlReply r = cmd(c.code, req(c, 4711, a_));
        EXPECT_EQ(r.error, CBQ_E_IFSTATE);
        EXPECT_EQ(errblk_of(r).ifc.handle, 4711u);
        r = cmd(c.code, req(c, in_ifh, a_));
        EXPECT_EQ(r.error, CBQ_E_NO_ROOT);
        EXPECT_EQ(errblk_of(r).ifc.handle, in_ifh);
        r = cmd(c.code, req(c, ifh_, 4242));
        EXPECT_EQ(r.error, CBQ_E_NO_CLASS);
        EXPECT_EQ(errblk_of(r).cl.handle, 4242u);
    }

    // Gives A one packet, so that a reset carried out during configuration would show in the last
    // check.
    cbq_update_cl_stats(cls(a_), 10);
    korvo_debug = 1;
    ASSERT_EQ(cmd(CBQ_ENTER_CONFIG, record(cbq_ifh_req{ifh_})).error, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // Both handles are valid here, so the configuring state alone is what refuses the command.
        kr::IoctlReply r = cmd(c.code, req(c, ifh_, a_));
        EXPECT_EQ(r.error, CBQ_E_CONFIGURING);
        EXPECT_EQ(errblk_of(r).ifc.handle, ifh_);
    }
    EXPECT_TRUE(has_trace("cbq_get_cl_stats : iface krsink0 being configured"));
    // Configuration has to be left first, because the statistics query below would be refused as
    // well.
    ASSERT_EQ(cmd(CBQ_LEAVE_CONFIG, record(cbq_ifh_req{ifh_})).error, 0);
    EXPECT_EQ(stats(a_).npackets, 1u);  // the refused reset changed nothing
}

}  // namespace
}  // namespace korvo_test
