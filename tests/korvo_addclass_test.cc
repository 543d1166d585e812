// The add-class command through the control device: the root with its
// scheduling mode, the default class, regular classes, sibling placement
// with prevhandle 0xfffc, borrowing, names and the refusals in their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvo_config_fixture.h"

namespace korvo_test {
namespace {

// Sends add-class records through the control device and checks both the answer and the hierarchy
// the driver then holds in out_. A successful reply returns the records with clhandle filled in,
// while a refused one returns an error block, read with errblk_of, that says which interface or
// class was at fault. The helpers build records for the root and the default class. Order matters
// throughout: other classes need a root to hang from, and tests that look for a trace set
// korvo_debug before sending the command.
class AddClassTest : public ConfigFixture {
protected:
    // Names of a class's children, first child first.
    static std::vector<std::string> children(const cbq_class *cl) {
        std::vector<std::string> out;
        // Follows one level of sibling links, so grandchildren do not appear. The order of the
        // result is the order of the links, which the placement tests rely on.
        for (const cbq_class *c = cl->childp; c != nullptr; c = c->nextp) {
            out.emplace_back(c->clname);
        }
        return out;
    }
    // CBQ_HDL_NONE as the parent is what asks for a root. The two rates are equal, 10 Mbit/s, and
    // the priority is 0.
    cbq_add_class_req root_rec(int32_t schedtype = 0) {
        cbq_add_class_req r = add_class_rec(ifh_, "root", CBQ_HDL_NONE, CBQ_HDL_NONE, 10000000, 10000000, 0);
        r.schedtype = schedtype;
        return r;
    }
    // The isdefault flag makes this the default class, not its name, so tests may pass a name that
    // is already taken. The parent is the root, which must exist by then.
    cbq_add_class_req default_rec(const std::string &name = "default") {
        cbq_add_class_req r = add_class_rec(ifh_, name, CBQ_HDL_ROOT);
        r.isdefault = 1;
        return r;
    }
};

// ------------------------------------------------------------------- root

TEST_F(AddClassTest, TheRootGetsFffeWhateverTheListAssigned) {
    // A first root, deleted again, makes the class list hand out a later
    // handle next time; the root still gets 0xfffe.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        korvo_debug = 3;
        kr::IoctlReply r = add_classes({root_rec()});
        ASSERT_EQ(r.error, 0);
        ASSERT_EQ(r.data.size(), sizeof(cbq_add_class_req));
        EXPECT_EQ(cbq_wire_get<cbq_add_class_req>(r.data.data()).clhandle, CBQ_HDL_ROOT);
        ASSERT_NE(out_->ifd.root_class, nullptr);
        EXPECT_EQ(out_->ifd.root_class->node->handle, CBQ_HDL_ROOT);
        EXPECT_EQ(out_->ifd.root_class->parentp, nullptr);
        // The root also counts as the class added last, so a following record with CBQ_HDL_LAST
        // resolves to it.
        EXPECT_EQ(cbq_g_prevhandle, CBQ_HDL_ROOT);
        EXPECT_TRUE(has_trace("cbq_add_class: root class schedtype : 0"));
        // Without this the second round would be refused with CBQ_E_ROOT_EXISTS. Clearing removes
        // the classes but does not rewind the list's handle counter.
        cbq_clear_interface(out_);
    }
    // Each root used up one list handle before getting 0xfffe: 1 in the first round and 2 in the
    // second, so 3 is next.
    EXPECT_EQ(out_->classes.next_handle, 3u);
}

TEST_F(AddClassTest, ASecondRootAnswers10) {
    ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
    korvo_debug = 1;
    kr::IoctlReply r = add_classes({add_class_rec(ifh_, "again", CBQ_HDL_NONE)});
    EXPECT_EQ(r.error, CBQ_E_ROOT_EXISTS);
    EXPECT_TRUE(has_trace("cbq_add_class: class must have a parent class or root class already exists"));
    const cbq_errblk e = errblk_of(r);
    EXPECT_EQ(e.ifc.handle, ifh_);
    EXPECT_STREQ(e.cl.name, "again");
    // The refused record left nothing behind: the one class counted is the first root.
    EXPECT_EQ(out_->classes.count, 1u);
}

TEST_F(AddClassTest, SchedtypeOfTheRootChoosesTheMode) {
    struct Case {
        int32_t schedtype;
        int32_t wrr_mode;
    };
    // Zero selects wrr_mode 1 and a nonzero value selects 0. The -7 shows that the test is against
    // zero, not for the value 1 or for a positive number.
    for (const Case c : {Case{0, 1}, Case{1, 0}, Case{-7, 0}}) {
        SCOPED_TRACE(c.schedtype);
        // Leftovers of an earlier hierarchy are wiped by the root.
        out_->ifd.backlog_mask_ = 0xff;
        out_->ifd.maxpkt_ = 9;
        ASSERT_EQ(new_class(root_rec(c.schedtype)), CBQ_HDL_ROOT);
        EXPECT_EQ(out_->ifd.wrr_mode, c.wrr_mode);
        EXPECT_EQ(out_->ifd.link_bits_per_sec, 10000000u);
        EXPECT_EQ(out_->ifd.maxpkt_, 1500);
        EXPECT_EQ(out_->ifd.backlog_mask_, 0u);
        // schedtype means nothing below the root.
        cbq_add_class_req a = add_class_rec(ifh_, "a", CBQ_HDL_ROOT);
        a.schedtype = 1 - c.wrr_mode;
        ASSERT_NE(new_class(a), 0u);
        EXPECT_EQ(out_->ifd.wrr_mode, c.wrr_mode);
        // Each case needs a root of its own, and an interface holds one root at a time.
        cbq_clear_interface(out_);
    }
}

// ------------------------------------------------------------- prevhandle

TEST_F(AddClassTest, PrevhandleFffcNamesTheClassAddedLast) {
    korvo_debug = 1;
    // Before any class it is still 0xfffb, which names no class.
    kr::IoctlReply r = add_classes({add_class_rec(ifh_, "root", CBQ_HDL_NONE, CBQ_HDL_LAST)});
    // The previous handle is looked up even for a root record, so this fails although the record
    // is otherwise a valid root.
    EXPECT_EQ(r.error, CBQ_E_PREV);
    EXPECT_TRUE(has_trace("cbq_add_class : classp to previous handle fffb not found"));
    // The error block carries the handle that 0xfffc was resolved to, 0xfffb, and not the 0xfffc
    // that was sent.
    EXPECT_EQ(errblk_of(r).cl.handle, CBQ_HDL_PREV_INIT);

    // Right after the root (and after the default class) it names them,
    // which the check of reserved previous siblings refuses.
    ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
    kr::clear_strlog();
    r = add_classes({add_class_rec(ifh_, "a", CBQ_HDL_ROOT, CBQ_HDL_LAST)});
    EXPECT_EQ(r.error, CBQ_E_PREV);
    EXPECT_TRUE(has_trace("cbq_add_class : invalid prevhandle (root_class or default_class)"));
    // The block mixes two classes here: the handle is that of the refused sibling, the root, while
    // the name is that of the class being added.
    EXPECT_EQ(errblk_of(r).cl.handle, CBQ_HDL_ROOT);
    EXPECT_STREQ(errblk_of(r).cl.name, "a");

    ASSERT_EQ(new_class(default_rec()), CBQ_HDL_DEFAULT);
    r = add_classes({add_class_rec(ifh_, "a", CBQ_HDL_ROOT, CBQ_HDL_LAST)});
    EXPECT_EQ(r.error, CBQ_E_PREV);
    // Adding the default class moved the last-added handle on from the root, so the same record
    // now fails on a different sibling.
    EXPECT_EQ(errblk_of(r).cl.handle, CBQ_HDL_DEFAULT);
}

TEST_F(AddClassTest, ABatchPlacesSiblingsInOrder) {
    // The records are handled in order, and CBQ_HDL_LAST is resolved anew for each: B goes after A
    // (handle 2), then C after B (handle 3). Had it been resolved once for the whole batch, C
    // could not land behind B.
    kr::IoctlReply r = add_classes({
        root_rec(),
        add_class_rec(ifh_, "A", CBQ_HDL_ROOT, CBQ_HDL_NONE),
        add_class_rec(ifh_, "B", CBQ_HDL_ROOT, CBQ_HDL_LAST),
        add_class_rec(ifh_, "C", CBQ_HDL_ROOT, CBQ_HDL_LAST),
    });
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.data.size(), 4 * sizeof(cbq_add_class_req));
    std::vector<uint32_t> h;
    for (size_t i = 0; i < 4; i++) {
        h.push_back(cbq_wire_get<cbq_add_class_req>(r.data.data() + i * sizeof(cbq_add_class_req)).clhandle);
    }
    // A starts at 2 because the root took 1 from the list before it was given 0xfffe.
    EXPECT_EQ(h, (std::vector<uint32_t>{CBQ_HDL_ROOT, 2, 3, 4}));
    EXPECT_EQ(children(out_->ifd.root_class), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(cbq_g_prevhandle, 4u);

    // Without a previous sibling a class becomes the first child; with one
    // it goes right after it.
    ASSERT_NE(new_class(add_class_rec(ifh_, "first", CBQ_HDL_ROOT, CBQ_HDL_NONE)), 0u);
    // The 2 is A's handle from the batch above. Since "first" has just been put in front of A,
    // this also shows that the sibling is found by handle and not by position.
    ASSERT_NE(new_class(add_class_rec(ifh_, "afterA", CBQ_HDL_ROOT, 2)), 0u);
    EXPECT_EQ(children(out_->ifd.root_class), (std::vector<std::string>{"first", "A", "afterA", "B", "C"}));
}

TEST_F(AddClassTest, ThePreviousSiblingMustBeAChildOfTheParent) {
    ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
    const uint32_t a = new_class(add_class_rec(ifh_, "a", CBQ_HDL_ROOT));
    const uint32_t a1 = new_class(add_class_rec(ifh_, "a1", a));
    korvo_debug = 1;
    // Here a1 is an existing class, but its parent is a, not the root. The lookup of the previous
    // sibling therefore succeeds and the comparison of parents fails, giving CBQ_E_PARENT; an
    // unknown sibling, tried below, gives CBQ_E_PREV.
    kr::IoctlReply r = add_classes({add_class_rec(ifh_, "x", CBQ_HDL_ROOT, a1)});
    EXPECT_EQ(r.error, CBQ_E_PARENT);
    EXPECT_EQ(errblk_of(r).cl.handle, CBQ_HDL_ROOT);  // the parent handle
    bool traced = false;
    for (const std::string &s : korvo_trace_texts()) {
        // The text in the parentheses is not compared, only the fixed parts around it; rfind with
        // position 0 tests for a prefix.
        traced |= s.rfind("cbq_add_class : parentp (", 0) == 0 &&
                  s.find(") doesn't match parentp passed (") != std::string::npos;
    }
    EXPECT_TRUE(traced);
    r = add_classes({add_class_rec(ifh_, "x", 0x999)});
    EXPECT_EQ(r.error, CBQ_E_PARENT);
    EXPECT_TRUE(has_trace("cbq_add_class : classp to parent handle 999 not found"));
    r = add_classes({add_class_rec(ifh_, "x", CBQ_HDL_ROOT, 0x999)});
    EXPECT_EQ(r.error, CBQ_E_PREV);
    EXPECT_EQ(errblk_of(r).cl.handle, 0x999u);
    // The root, a and a1 remain; none of the three attempts to add x left a class behind.
    EXPECT_EQ(out_->classes.count, 3u);
}

// -------------------------------------------------------------- borrowing

TEST_F(AddClassTest, BorrowingOnlyBelowTheMaximum) {
    ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
    struct Case {
        uint32_t bps;
        uint32_t bps_max;
        bool borrows;
    };
    // A class borrows from its parent when bps is strictly less than bps_max, so equal rates do
    // not borrow. Read as signed numbers, 0x80000000 would be negative and the last two cases
    // would swap their results.
    const Case cases[] = {
        {1000000, 2000000, true},        {2000000, 2000000, false},
        {3000000, 2000000, false},       {0x7fffffff, 0x80000000, true},  // compared unsigned
        {0x80000000, 0x7fffffff, false},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(i);
        // The counter gives the classes different names, c0 to c4, since a regular class with a
        // name in use is refused.
        const uint32_t h = new_class(
            add_class_rec(ifh_, "c" + std::to_string(i++), CBQ_HDL_ROOT, CBQ_HDL_NONE, c.bps, c.bps_max));
        cbq_class *cl = cls(h);
        ASSERT_NE(cl, nullptr);
        EXPECT_EQ(cl->borrowp, c.borrows ? out_->ifd.root_class : nullptr);
        EXPECT_EQ(cl->parentp, out_->ifd.root_class);
    }
    korvo_debug = 2;
    new_class(add_class_rec(ifh_, "t", CBQ_HDL_ROOT, CBQ_HDL_NONE, 100, 200));
    // The trace shows borrowp as the handle of the class borrowed from, fffe for the root, because
    // 100 is below 200.
    EXPECT_TRUE(has_trace("cbq_add_class : bps = 100, bps_max = 200 => borrowp = fffe"));
}

// ------------------------------------------------------------------ names

TEST_F(AddClassTest, ClassNameLength) {
    ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
    // Twenty characters is the longest name accepted; the record with 21 below is the first length
    // refused.
    const std::string n20(20, 'k');
    const uint32_t h = new_class(add_class_rec(ifh_, n20, CBQ_HDL_ROOT));
    ASSERT_NE(h, 0u);
    EXPECT_STREQ(cls(h)->clname, n20.c_str());
    EXPECT_EQ(cls(h)->classlen, 20);

    korvo_debug = 1;
    cbq_add_class_req r = add_class_rec(ifh_, std::string(21, 'l'), CBQ_HDL_ROOT);
    kr::IoctlReply rep = add_classes({r});
    EXPECT_EQ(rep.error, CBQ_E_NAMELEN);
    EXPECT_TRUE(has_trace("cbq_add_class : class name too long. classlen=21"));
    EXPECT_EQ(errblk_of(rep).ifc.handle, ifh_);
    EXPECT_EQ(errblk_of(rep).cl.len, 20);  // the error block holds at most 20
    EXPECT_EQ(out_->classes.count, 2u);
}

TEST_F(AddClassTest, OnlyRegularClassesNeedAFreeName) {
    ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
    ASSERT_NE(new_class(add_class_rec(ifh_, "web", CBQ_HDL_ROOT)), 0u);
    // The default class may be named like an existing class ...
    EXPECT_EQ(new_class(default_rec("web")), CBQ_HDL_DEFAULT);
    // ... a regular class may not, nor like the default class.
    korvo_debug = 1;
    kr::IoctlReply r = add_classes({add_class_rec(ifh_, "web", CBQ_HDL_ROOT)});
    EXPECT_EQ(r.error, CBQ_E_NAME_IN_USE);
    EXPECT_TRUE(has_trace("cbq_add_class : classs already exists"));
    EXPECT_STREQ(errblk_of(r).cl.name, "web");
    // The root's name is taken too: the check covers the whole class list, not just the regular
    // classes.
    r = add_classes({add_class_rec(ifh_, "root", CBQ_HDL_ROOT)});
    EXPECT_EQ(r.error, CBQ_E_NAME_IN_USE);
    // The root, the regular "web" and the default "web" are the three, so the two refused records
    // added nothing.
    EXPECT_EQ(out_->classes.count, 3u);
}

// ---------------------------------------------------------- default class

TEST_F(AddClassTest, TheDefaultClass) {
    ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
    EXPECT_EQ(new_class(default_rec()), CBQ_HDL_DEFAULT);
    ASSERT_NE(out_->ifd.default_class, nullptr);
    EXPECT_EQ(out_->ifd.default_class->node->handle, CBQ_HDL_DEFAULT);
    EXPECT_EQ(cbq_g_prevhandle, CBQ_HDL_DEFAULT);

    korvo_debug = 1;
    kr::IoctlReply r = add_classes({default_rec("other")});
    EXPECT_EQ(r.error, CBQ_E_DEFAULT_EXISTS);
    EXPECT_TRUE(has_trace("cbq_add_class: default class already defined"));
    EXPECT_STREQ(errblk_of(r).cl.name, "other");

    // It never gets children.
    r = add_classes({add_class_rec(ifh_, "kid", CBQ_HDL_DEFAULT)});
    // The default class exists, so the parent lookup itself succeeds. The refusal shares its error
    // code with an unknown parent, and the trace tells the two apart.
    EXPECT_EQ(r.error, CBQ_E_PARENT);
    EXPECT_TRUE(has_trace("cbq_add_class : cannot add a child to the default_class"));
    EXPECT_EQ(errblk_of(r).cl.handle, CBQ_HDL_DEFAULT);
    // A regular class can go after it among the root's children.
    const uint32_t x = new_class(add_class_rec(ifh_, "x", CBQ_HDL_ROOT, CBQ_HDL_NONE));
    // Added without a previous sibling, x becomes the first child and pushes the default class to
    // second place.
    EXPECT_EQ(children(out_->ifd.root_class), (std::vector<std::string>{"x", "default"}));
    // The root used up 1 and the default class 2, although both carry reserved handles, so x gets
    // 3.
    EXPECT_EQ(x, 3u);  // the list's own handles go on from where the default's was taken
}

// -------------------------------------------------------------- refusals

TEST_F(AddClassTest, RegularClassBeforeTheRoot) {
    // Only reachable with a parent that exists without a root, which the
    // hierarchy never allows: with the parent named as the root the lookup
    // fails first.
    korvo_debug = 1;
    kr::IoctlReply r = add_classes({add_class_rec(ifh_, "a", CBQ_HDL_ROOT)});
    EXPECT_EQ(r.error, CBQ_E_PARENT);
    EXPECT_TRUE(has_trace("class_by_hdl : root class does not exist"));
    EXPECT_TRUE(has_trace("cbq_add_class : classp to parent handle fffe not found"));
}

TEST_F(AddClassTest, PriorityAbove7Answers15) {
    ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
    korvo_debug = 1;
    kr::IoctlReply r =
        add_classes({add_class_rec(ifh_, "fast", CBQ_HDL_ROOT, CBQ_HDL_NONE, 1000000, 1000000, CBQ_NPRIO)});
    EXPECT_EQ(r.error, CBQ_E_PRIO);
    EXPECT_TRUE(has_trace("cbq_newclass : prio too big (8)"));
    EXPECT_TRUE(has_trace("cbq_add_class : error while creating new class fast"));
    const cbq_errblk e = errblk_of(r);
    EXPECT_EQ(e.ifc.handle, ifh_);
    EXPECT_STREQ(e.cl.name, "fast");
    EXPECT_EQ(e.cl.len, 4);
    // Just the root is left: a class whose creation fails does not stay in the list.
    EXPECT_EQ(out_->classes.count, 1u);

    // A root with a bad priority fails the same way and leaves ifd reset.
    cbq_clear_interface(out_);
    // A value the reset would not produce, so that the 1500 checked below proves the interface
    // state was reset even though no root came of it.
    out_->ifd.maxpkt_ = 7;
    cbq_add_class_req root = root_rec();
    // The other end of the range: a negative priority is refused with the same code as one that is
    // too big.
    root.priority = -1;
    r = add_classes({root});
    EXPECT_EQ(r.error, CBQ_E_PRIO);
    EXPECT_TRUE(has_trace("cbq_add_class : error while creating the root class"));
    EXPECT_EQ(out_->ifd.root_class, nullptr);
    EXPECT_EQ(out_->ifd.maxpkt_, 1500);
}

TEST_F(AddClassTest, UnknownOrLanModeInterfaceAnswers25) {
    korvo_debug = 1;
    kr::IoctlReply r = add_classes({add_class_rec(0x4242, "root", CBQ_HDL_NONE)});
    EXPECT_EQ(r.error, CBQ_E_IFSTATE);
    EXPECT_TRUE(has_trace("cbq_add_class : ifhandle 4242 not found"));
    EXPECT_EQ(errblk_of(r).ifc.handle, 0x4242u);

    out_->iface_mode = CBQ_LAN_MODE;
    // No root exists here, so the record for "a" would otherwise fail with CBQ_E_PARENT. Getting
    // CBQ_E_IFSTATE for all three shows that the interface mode is checked before the parent.
    const std::vector<cbq_add_class_req> recs = {root_rec(), default_rec(),
                                                 add_class_rec(ifh_, "a", CBQ_HDL_ROOT)};
    for (const cbq_add_class_req &rec : recs) {
        SCOPED_TRACE(rec.clname.name);
        r = add_classes({rec});
        EXPECT_EQ(r.error, CBQ_E_IFSTATE);
        EXPECT_EQ(errblk_of(r).ifc.handle, ifh_);
        // The class part of the error block stays empty, as the fault lies with the interface.
        EXPECT_EQ(errblk_of(r).cl.len, 0);
    }
    bool traced = false;
    for (const std::string &s : korvo_trace_texts()) {
        traced |= s.rfind("cbq_add_class : ifstate krsink0 (", 0) == 0 &&
                  s.find(") of type CBQ_LAN_MODE") != std::string::npos;
    }
    EXPECT_TRUE(traced);
    EXPECT_EQ(out_->classes.count, 0u);
    out_->iface_mode = CBQ_IFACE_NORMAL;
}

TEST_F(AddClassTest, TheFirstFailingRecordStopsTheBatch) {
    kr::IoctlReply r = add_classes({
        root_rec(),
        add_class_rec(ifh_, "a", CBQ_HDL_ROOT),
        add_class_rec(ifh_, "a", CBQ_HDL_ROOT),  // name in use
        add_class_rec(ifh_, "b", CBQ_HDL_ROOT),
    });
    EXPECT_EQ(r.error, CBQ_E_NAME_IN_USE);
    // The reply is the error block alone: the records that succeeded before the failure are not
    // returned, so the caller does not get their handles from it.
    EXPECT_EQ(r.data.size(), static_cast<size_t>(CBQ_ERRBLK_SIZE));
    // There is no rollback: the root and the first "a" stay. There is no going on either, as "b"
    // would have been valid but was not added.
    EXPECT_EQ(children(out_->ifd.root_class), (std::vector<std::string>{"a"}));

    // A record cut short is not read.
    std::vector<uint8_t> b;
    put_bytes(b, add_class_rec(ifh_, "c", CBQ_HDL_ROOT));
    // One byte short of a full record is enough for CBQ_E_INVAL, and the class count stays at 2,
    // the root and "a".
    b.resize(b.size() - 1);
    EXPECT_EQ(cmd(CBQ_ADD_CLASS, b).error, CBQ_E_INVAL);
    EXPECT_EQ(out_->classes.count, 2u);
}

TEST_F(AddClassTest, TheCreatedTraceAndTheInboundDirection) {
    korvo_debug = 2;
    cbq_add_class_req r = root_rec();
    // The interface handle alone picks the direction: root_rec fills in the outbound one, and
    // replacing it puts the root into mod_->in while out_ keeps none.
    r.ifhandle = mod_->in.ifhandle;
    r.tos_out_mask = 0xfc;
    r.tos_out_mark = 0x28;
    ASSERT_EQ(new_class(r), CBQ_HDL_ROOT);
    EXPECT_NE(mod_->in.ifd.root_class, nullptr);
    EXPECT_EQ(out_->ifd.root_class, nullptr);
    bool traced = false;
    for (const std::string &s : korvo_trace_texts()) {
        // The trace prints the mask and mark in decimal and hex, 0xfc as 252 and 0x28 as 40, and
        // the absent previous sibling as ffff. What follows classp= is not compared.
        traced |= s.rfind("cbq_add_class : class root created. classh=fffe, classp=", 0) == 0 &&
                  s.find(" prevh=ffff tos_out_mask= 252 (0xfc) tos_out_mark=40 (0x28)") != std::string::npos;
    }
    EXPECT_TRUE(traced);
}

}  // namespace
}  // namespace korvo_test
