// Class-filter bindings through the control device: bind and unbind, the
// reference counts, unbind-all, refusals, malformed records, class deletion,
// and a randomised run of filter and binding requests.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "korvo_config_fixture.h"

namespace korvo_test {
namespace {

// Each test starts with a root, two classes under it and two unbound filters on the interface's
// ifh_ side. The helpers send whole requests through the control device, so the tests see the same
// error codes and error blocks as a caller would.
class BindingsTest : public ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        // The root comes first because both classes name it as their parent. The ASSERT ends the
        // set-up if that fails.
        ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
        a_ = new_class(add_class_rec(ifh_, "a", CBQ_HDL_ROOT));
        b_ = new_class(add_class_rec(ifh_, "b", CBQ_HDL_ROOT));
        f1_ = new_filter("f1");
        f2_ = new_filter("f2");
    }

    // Packs all the handles into a single record. An ifh of 0 stands for the fixture's own
    // interface handle, so handle 0 itself cannot be requested through this helper.
    kr::IoctlReply bind(uint32_t clh, const std::vector<uint32_t> &flhs, uint32_t ifh = 0) {
        return cmd(CBQ_ADD_CL_FILTER, bind_req(ifh != 0 ? ifh : ifh_, clh, flhs));
    }
    kr::IoctlReply unbind(uint32_t clh, const std::vector<uint32_t> &flhs, uint32_t ifh = 0) {
        return cmd(CBQ_DEL_CL_FILTER, bind_req(ifh != 0 ? ifh : ifh_, clh, flhs));
    }
    // The record is a 12-byte header with the special count, followed by one 4-byte slot, 16 bytes
    // in all. The slot holds a value that names no filter, so a lookup of it would end in an
    // error.
    static std::vector<uint8_t> unbind_all_req(uint32_t ifh, uint32_t clh) {
        std::vector<uint8_t> b;
        put_bytes(b, cbq_cl_filter_req{ifh, clh, CBQ_CL_FILTER_ALL});
        put_bytes(b, uint32_t{0xdeadbeef});  // the ignored slot
        return b;
    }
    // Looks the filter up by handle and dereferences the result, so the filter must still exist
    // when this is called.
    int32_t refs(uint32_t flh) { return filter(flh)->ref_count; }

    uint32_t a_ = 0;
    uint32_t b_ = 0;
    uint32_t f1_ = 0;
    uint32_t f2_ = 0;
};

TEST_F(BindingsTest, OneRequestBindsInOrderAndTheListRunsNewestFirst) {
    korvo_debug = 2;
    kr::IoctlReply r = bind(a_, {f1_, f2_});
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.count, 0u);  // nothing is written back
    const cbq_class *a = cls(a_);
    // Entries are added at the head: f1 goes in first, then f2 in front of it, which gives {f2,
    // f1}.
    EXPECT_EQ(handles(a->filters), (std::vector<uint32_t>{f2_, f1_}));
    // The entry points at the filter object itself, which lets the reference count live in one
    // place for all the classes.
    EXPECT_EQ(a->filters.head->obj, filter(f2_));
    EXPECT_EQ(a->filters.tail->obj, filter(f1_));
    EXPECT_EQ(refs(f1_), 1);
    EXPECT_EQ(refs(f2_), 1);
    EXPECT_TRUE(has_trace("cbq_add_cl_filter : flhandle 1 added to class a of iface krsink0,DOWN"));

    // The root and the default class are named by their fixed handles; the
    // inbound direction is "UP".
    cbq_add_class_req rr = add_class_rec(mod_->in.ifhandle, "inroot", CBQ_HDL_NONE);
    ASSERT_EQ(new_class(rr), CBQ_HDL_ROOT);
    ASSERT_EQ(bind(CBQ_HDL_ROOT, {f1_}, mod_->in.ifhandle).error, 0);
    EXPECT_TRUE(has_trace("cbq_add_cl_filter : flhandle 1 added to class inroot of iface krsink0,UP"));
    // The count covers bindings in both directions: one from class a and one from the inbound
    // root.
    EXPECT_EQ(refs(f1_), 2);
}

TEST_F(BindingsTest, AFilterOnTwoClassesCountsTwice) {
    ASSERT_EQ(bind(a_, {f1_}).error, 0);
    ASSERT_EQ(bind(b_, {f1_}).error, 0);
    EXPECT_EQ(refs(f1_), 2);
    // The count runs 2, 1, 0 through this test, and deletion is refused until it reaches 0. A
    // delete accepted earlier would leave a class entry pointing at a freed filter.
    EXPECT_EQ(cmd(CBQ_DEL_FILTER, handles_req({f1_})).error, CBQ_E_FILTER_BOUND);
    ASSERT_EQ(unbind(a_, {f1_}).error, 0);
    EXPECT_EQ(cmd(CBQ_DEL_FILTER, handles_req({f1_})).error, CBQ_E_FILTER_BOUND);
    ASSERT_EQ(unbind(b_, {f1_}).error, 0);
    EXPECT_EQ(cmd(CBQ_DEL_FILTER, handles_req({f1_})).error, 0);
}

TEST_F(BindingsTest, BindingTwiceMakesTwoEntriesAndOneUnbindRemovesOne) {
    ASSERT_EQ(bind(a_, {f1_}).error, 0);
    // f2 is put in front of the existing f1, then f1 in front of that, so the list becomes f1, f2,
    // f1. The same filter may appear twice, and each entry counts once.
    ASSERT_EQ(bind(a_, {f2_, f1_}).error, 0);
    EXPECT_EQ(handles(cls(a_)->filters), (std::vector<uint32_t>{f1_, f2_, f1_}));
    EXPECT_EQ(refs(f1_), 2);

    korvo_debug = 2;
    ASSERT_EQ(unbind(a_, {f1_}).error, 0);
    EXPECT_TRUE(has_trace("cbq_del_cl_filter : flhandle 1 deleted from class a"));
    // The first entry from the head goes.
    EXPECT_EQ(handles(cls(a_)->filters), (std::vector<uint32_t>{f2_, f1_}));
    EXPECT_EQ(refs(f1_), 1);
    EXPECT_EQ(refs(f2_), 1);
}

TEST_F(BindingsTest, UnbindAllTakesEveryEntryOff) {
    // Together with the binding on b this gives f1 a count of 2 and f2 a count of 2.
    ASSERT_EQ(bind(a_, {f1_, f2_, f1_}).error, 0);
    ASSERT_EQ(bind(b_, {f2_}).error, 0);
    korvo_debug = 2;
    // An unbind-all record of 16 bytes, then an ordinary record.
    std::vector<uint8_t> req = unbind_all_req(ifh_, a_);
    const std::vector<uint8_t> second = bind_req(ifh_, b_, {f2_});
    // The second record shows that the parser steps over the full 16 bytes. If it advanced by the
    // 12-byte header only, it would take the ignored slot for the next interface handle.
    req.insert(req.end(), second.begin(), second.end());
    ASSERT_EQ(cmd(CBQ_DEL_CL_FILTER, req).error, 0);
    EXPECT_TRUE(has_trace("cbq_add_cl_filter : deleting all filters"));
    EXPECT_TRUE(has_trace("del_cl_filters : deleting filter f1 of class a ref_count is now 1"));
    EXPECT_TRUE(has_trace("del_cl_filters : deleting filter f1 of class a ref_count is now 0"));
    // f2 is still at 1 here because class b holds it. The second record of the request then brings
    // it to 0.
    EXPECT_TRUE(has_trace("del_cl_filters : deleting filter f2 of class a ref_count is now 1"));
    EXPECT_EQ(cls(a_)->filters.count, 0u);
    EXPECT_EQ(cls(b_)->filters.count, 0u);
    EXPECT_EQ(refs(f1_), 0);
    EXPECT_EQ(refs(f2_), 0);

    // Binding with that count is no unbind-all: its handles do not fit.
    EXPECT_EQ(cmd(CBQ_ADD_CL_FILTER, unbind_all_req(ifh_, a_)).error, CBQ_E_INVAL);
    EXPECT_EQ(cls(a_)->filters.count, 0u);
    // The unbind-all form needs its slot.
    std::vector<uint8_t> short_all = unbind_all_req(ifh_, a_);
    // 12 bytes are the header alone, without the slot.
    short_all.resize(12);
    EXPECT_EQ(cmd(CBQ_DEL_CL_FILTER, short_all).error, CBQ_E_INVAL);
}

TEST_F(BindingsTest, UnbindingAFilterThatIsNotBoundAnswers27) {
    ASSERT_EQ(bind(a_, {f1_}).error, 0);
    korvo_debug = 1;
    // f2 exists in the global list but not on class a. The answer is the same code as for an
    // unknown filter, and only the trace text tells the two cases apart.
    kr::IoctlReply r = unbind(a_, {f1_, f2_});
    EXPECT_EQ(r.error, CBQ_E_NO_FILTER);
    EXPECT_TRUE(has_trace("cbq_add_cl_filter : flhandle 2 not found in class list"));
    const cbq_errblk e = errblk_of(r);
    EXPECT_EQ(e.ifc.handle, ifh_);
    EXPECT_EQ(e.fl.handle, f2_);
    // The handle before the failing one was unbound.
    EXPECT_EQ(refs(f1_), 0);
    EXPECT_EQ(cls(a_)->filters.count, 0u);
}

TEST_F(BindingsTest, Refusals) {
    korvo_debug = 1;
    // The interface, the class and the filter are looked up in that order. The error block carries
    // the handle that failed and the interface handle; the traces print the handles in
    // hexadecimal.
    kr::IoctlReply r = bind(a_, {f1_}, 0x4242);
    EXPECT_EQ(r.error, CBQ_E_IFSTATE);
    EXPECT_TRUE(has_trace("cbq_add_cl_filter : ifhandle 4242 not found"));
    EXPECT_EQ(errblk_of(r).ifc.handle, 0x4242u);

    r = bind(0x99, {f1_});
    EXPECT_EQ(r.error, CBQ_E_NO_CLASS);
    EXPECT_TRUE(has_trace("cbq_add_cl_filter : classp to handle 99 not found"));
    EXPECT_EQ(errblk_of(r).ifc.handle, ifh_);
    EXPECT_EQ(errblk_of(r).cl.handle, 0x99u);
    // The default class has a fixed handle, but the handle resolves only once such a class has
    // been added.
    r = bind(CBQ_HDL_DEFAULT, {f1_});  // no default class yet
    EXPECT_EQ(r.error, CBQ_E_NO_CLASS);

    // An unknown filter stops the record; those before it stay bound.
    r = bind(a_, {f1_, 0x77, f2_});
    EXPECT_EQ(r.error, CBQ_E_NO_FILTER);
    EXPECT_TRUE(has_trace("cbq_add_cl_filter : flhandle 77 not found in global list"));
    EXPECT_EQ(errblk_of(r).fl.handle, 0x77u);
    EXPECT_EQ(errblk_of(r).ifc.handle, ifh_);
    EXPECT_EQ(handles(cls(a_)->filters), (std::vector<uint32_t>{f1_}));
    EXPECT_EQ(refs(f2_), 0);
}

TEST_F(BindingsTest, AcceptedWhileTheInterfaceIsBeingConfigured) {
    // The flag is set directly on the interface side. Bind and unbind requests have to succeed
    // regardless of it, and it is put back to 0 before the fixture is torn down.
    out_->configuring = 1;
    EXPECT_EQ(bind(a_, {f1_}).error, 0);
    EXPECT_EQ(unbind(a_, {f1_}).error, 0);
    out_->configuring = 0;
}

TEST_F(BindingsTest, CountsThatDoNotFitAnswer22BeforeAnyChange) {
    for (int code : {CBQ_ADD_CL_FILTER, CBQ_DEL_CL_FILTER}) {
        SCOPED_TRACE(code);
        std::vector<uint8_t> req = bind_req(ifh_, a_, {f1_, f2_});
        // The record shrinks from 20 to 18 bytes: count 2 asks for 8 bytes of handles and 6 are
        // left. The first handle is complete, yet it must not be applied either.
        req.resize(req.size() - 2);  // the second handle is cut short
        EXPECT_EQ(cmd(code, req).error, CBQ_E_INVAL);
        std::vector<uint8_t> huge;
        // 4 x 0x40000001 is 0x100000004, which is 4 when kept in 32 bits. Exactly 4 bytes of
        // handles follow, so a size check done in 32 bits would accept this count.
        put_bytes(huge, cbq_cl_filter_req{ifh_, a_, 0x40000001});  // 4 x count wraps in 32 bits
        put_bytes(huge, f1_);
        EXPECT_EQ(cmd(code, huge).error, CBQ_E_INVAL);
        EXPECT_EQ(cls(a_)->filters.count, 0u);
        EXPECT_EQ(refs(f1_), 0);
    }
    // A complete record before the faulty one is applied; count 0 is a
    // record of 12 bytes.
    std::vector<uint8_t> req = bind_req(ifh_, a_, {f1_});
    const std::vector<uint8_t> empty = bind_req(ifh_, a_, {});
    req.insert(req.end(), empty.begin(), empty.end());
    // The request now holds a full record, an empty one and a header that announces one handle
    // without bringing it. Sizes are checked record by record, so the first has taken effect when
    // the third is refused.
    put_bytes(req, cbq_cl_filter_req{ifh_, a_, 1});
    EXPECT_EQ(cmd(CBQ_ADD_CL_FILTER, req).error, CBQ_E_INVAL);
    EXPECT_EQ(refs(f1_), 1);
    EXPECT_EQ(cmd(CBQ_ADD_CL_FILTER, empty).error, 0);
}

TEST_F(BindingsTest, NoMemoryForAnEntryKeepsTheCountRight) {
    ASSERT_EQ(bind(a_, {f1_}).error, 0);
    // Makes the first kernel allocation of the bind fail, which is the one for the list entry. The
    // count of f2 must end at 0; otherwise the filter could not be deleted, although no class
    // refers to it.
    kr::fail_nth_alloc(1, kr::FAULT_KMEM);
    kr::IoctlReply r = bind(a_, {f2_});
    kr::clear_alloc_faults();
    EXPECT_EQ(r.error, CBQ_E_NOMEM);
    EXPECT_EQ(errblk_of(r).fl.handle, f2_);
    EXPECT_EQ(refs(f2_), 0);
    EXPECT_EQ(handles(cls(a_)->filters), (std::vector<uint32_t>{f1_}));
}

TEST_F(BindingsTest, DeletingAClassLowersTheReferenceCounts) {
    ASSERT_EQ(bind(a_, {f1_, f2_, f1_}).error, 0);
    ASSERT_EQ(bind(b_, {f1_}).error, 0);
    EXPECT_EQ(refs(f1_), 3);
    // Called directly instead of through a command. Class a holds f1 twice and f2 once, so f1
    // falls from 3 to 1 and f2 from 1 to 0.
    cbq_delete_class_t(out_, cls(a_));
    EXPECT_EQ(refs(f1_), 1);
    EXPECT_EQ(refs(f2_), 0);
    EXPECT_EQ(cmd(CBQ_DEL_FILTER, handles_req({f2_})).error, 0);

    // Closing the interface's stream deletes its classes with their
    // bindings; the filter can go then.
    close(stream_);
    // The stream is gone, so the fixture must not keep a pointer to it. Only the global filter
    // list is used from here on.
    stream_ = nullptr;
    EXPECT_EQ(refs(f1_), 0);
    EXPECT_EQ(cmd(CBQ_DEL_FILTER, handles_req({f1_})).error, 0);
}

// ---------------------------------------------------------- random requests

// Random add-filter, bind, unbind, reset and delete requests, most of them
// malformed in some way.  Under the sanitizers a read beyond a request's
// data faults (its data block is an allocation of exactly its size); the
// bookkeeping is checked as the run goes, memory at teardown.
class RandomRequestsTest : public BindingsTest {
protected:
    // Gives a number from 0 to n - 1. n must be at least 1, since n - 1 would wrap for 0. As a
    // condition, pick(rng, n) is false once in n draws.
    uint32_t pick(std::mt19937 &rng, uint32_t n) {
        return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
    }
    uint32_t any32(std::mt19937 &rng) { return static_cast<uint32_t>(rng()); }

    // A handle that usually names something of the list.
    uint32_t some_handle(std::mt19937 &rng, const cbq_list &l, std::initializer_list<uint32_t> extra = {}) {
        std::vector<uint32_t> hs = handles(l);
        hs.insert(hs.end(), extra);
        if (hs.empty() || pick(rng, 8) == 0) {
            // Taken for an empty list and otherwise once in eight draws. Half of these are
            // arbitrary 32-bit values and half lie below 16, where a small handle may happen to be
            // in use.
            return pick(rng, 2) ? any32(rng) : pick(rng, 16);
        }
        return hs[pick(rng, static_cast<uint32_t>(hs.size()))];
    }

    std::vector<uint8_t> random_filter_req(std::mt19937 &rng) {
        // The fixed part is 36 bytes: the name at 0, its length at 24, the filter handle at 28 and
        // the item count at 32. The items follow.
        std::vector<uint8_t> b(36);
        for (size_t i = 0; i < 24; i++) {
            b[i] = static_cast<uint8_t>(pick(rng, 3) ? 'a' + pick(rng, 26) : rng());
        }
        const uint16_t fllen = static_cast<uint16_t>(pick(rng, 24));
        std::memcpy(&b[24], &fllen, 2);
        const uint32_t flh = pick(rng, 2) ? 0 : some_handle(rng, cbq_filters);
        std::memcpy(&b[28], &flh, 4);
        const uint32_t nitems = pick(rng, 6);
        // One request in six announces an arbitrary item count, so the parser has to stop at the
        // end of the data and not rely on the count.
        const uint32_t count = pick(rng, 6) ? nitems : any32(rng);
        std::memcpy(&b[32], &count, 4);
        for (uint32_t i = 0; i < nitems; i++) {
            const uint16_t type = static_cast<uint16_t>(pick(rng, 12) ? pick(rng, 5) : pick(rng, 0x10000));
            const size_t start = b.size();
            switch (type) {
                case CBQ_FL_ITEM_ADDR:
                case CBQ_FL_ITEM_SUBNET:
                case CBQ_FL_ITEM_PORT:
                case CBQ_FL_ITEM_TOS: {
                    // Indexed by the item type, so this relies on the four constants being 0 to 3
                    // in the order address, subnet, port, TOS.
                    const size_t sz[] = {8, 12, 8, 4};
                    b.resize(start + sz[type]);
                    for (size_t k = start; k < b.size(); k++) {
                        b[k] = static_cast<uint8_t>(rng());
                    }
                    break;
                }
                case CBQ_FL_ITEM_URL: {
                    b.resize(start + sizeof(cbq_fl_item_url));
                    cbq_fl_item_url u{};
                    // Offsets count from the start of the item, so the first text lies directly
                    // behind the fixed structure. A 5-character text takes 6 bytes with its
                    // terminator and moves the next offset on by 6.
                    uint32_t text_at = sizeof u;
                    std::vector<uint8_t> texts;
                    for (cbq_url_desc &d : u.tok) {
                        if (pick(rng, 2)) {
                            continue;
                        }
                        // Nine lengths in ten are 0 to 11, the rest arbitrary. The offset is
                        // likewise replaced by a value below 400 once in eight.
                        d.len = pick(rng, 10) ? pick(rng, 12) : any32(rng);
                        d.type = static_cast<int32_t>(pick(rng, 6));
                        d.offset = pick(rng, 8) ? text_at : any32(rng) % 400;
                        // A length of 64 or more gets just 8 bytes of text, so the announced
                        // length usually runs far beyond the item without making the request
                        // large.
                        const uint32_t n = d.len < 64 ? d.len : 8;
                        for (uint32_t k = 0; k < n; k++) {
                            // Rich in percent signs and hex digits, to produce complete escapes
                            // such as %41 as well as broken ones such as %% or %G. The terminating
                            // zero is left out of the draw.
                            static const char kAlpha[] = "%%%41aZ/2f.G0";
                            texts.push_back(static_cast<uint8_t>(kAlpha[pick(rng, sizeof kAlpha - 1)]));
                        }
                        texts.push_back(0);
                        text_at += n + 1;
                    }
                    std::memcpy(&b[start], &u, sizeof u);
                    std::memcpy(&b[start], &type, 2);
                    b.insert(b.end(), texts.begin(), texts.end());
                    // Pads towards a multiple of 8 but may stop at any step, so that the following
                    // item sometimes starts unaligned.
                    while (pick(rng, 4) != 0 && b.size() % 8 != 0) {
                        b.push_back(0);
                    }
                    break;
                }
                default:
                    // At least 2 bytes are added, because the type is written into them after the
                    // switch.
                    b.resize(start + 2 + pick(rng, 12));
                    break;
            }
            // Has to come after the switch: the random fill above has overwritten the first two
            // bytes of the item.
            std::memcpy(&b[start], &type, 2);
        }
        if (pick(rng, 4) == 0) {
            // The new length may be anything from 0 to the full size, so the cut can fall inside
            // the fixed part, inside an item or between two items.
            b.resize(pick(rng, static_cast<uint32_t>(b.size()) + 1));
        }
        return b;
    }

    std::vector<uint8_t> random_bind_req(std::mt19937 &rng, bool unbind) {
        ifstate *ifs = pick(rng, 3) ? out_ : &mod_->in;
        const uint32_t ifh = pick(rng, 10) ? ifs->ifhandle : any32(rng);
        // The class is drawn from the chosen side even when the interface handle is arbitrary. The
        // fixed handles are added to improve the odds of naming an existing class.
        const uint32_t clh = some_handle(rng, ifs->classes, {CBQ_HDL_ROOT, CBQ_HDL_DEFAULT});
        const uint32_t nh = pick(rng, 5);
        uint32_t count = nh;
        if (pick(rng, 6) == 0) {
            // The special count is drawn only for unbind requests. With no handles behind it the
            // slot is missing, which makes the request malformed.
            count = unbind && pick(rng, 2) ? CBQ_CL_FILTER_ALL : any32(rng);
        }
        std::vector<uint8_t> b;
        put_bytes(b, cbq_cl_filter_req{ifh, clh, count});
        for (uint32_t i = 0; i < nh; i++) {
            put_bytes(b, some_handle(rng, cbq_filters));
        }
        if (pick(rng, 5) == 0) {
            b.resize(pick(rng, static_cast<uint32_t>(b.size()) + 1));
        }
        return b;
    }

    std::vector<uint8_t> random_handles_req(std::mt19937 &rng) {
        const uint32_t nh = pick(rng, 4);
        std::vector<uint8_t> b;
        // One count in six is arbitrary, which also covers counts whose byte size does not fit in
        // 32 bits.
        put_bytes(b, cbq_fl_handles_req{pick(rng, 6) ? nh : any32(rng)});
        for (uint32_t i = 0; i < nh; i++) {
            put_bytes(b, some_handle(rng, cbq_filters));
        }
        if (pick(rng, 5) == 0) {
            b.resize(pick(rng, static_cast<uint32_t>(b.size()) + 1));
        }
        return b;
    }

    // Every filter's ref_count equals its entries in class lists; every
    // entry names a live filter by its handle; every item is on its chain.
    void check_books() {
        // Only this module's two sides are searched, so the totals agree as long as no other
        // interface holds bindings.
        std::vector<ifstate *> sides = {&mod_->in, &mod_->out};
        for (cbq_node *fn = cbq_filters.head; fn != nullptr; fn = fn->next) {
            const cbq_filter *f = static_cast<const cbq_filter *>(fn->obj);
            int32_t entries = 0;
            for (ifstate *ifs : sides) {
                for (cbq_node *cn = ifs->classes.head; cn != nullptr; cn = cn->next) {
                    const cbq_class *cl = static_cast<const cbq_class *>(cn->obj);
                    for (cbq_node *e = cl->filters.head; e != nullptr; e = e->next) {
                        // Entries are compared by object pointer, and a filter bound twice to a
                        // class adds 2, matching how the count is kept.
                        entries += e->obj == f ? 1 : 0;
                    }
                }
            }
            ASSERT_EQ(f->ref_count, entries) << f->flname;
            size_t chained = 0;
            for (const cbq_addr_item *i = f->loc_items; i != nullptr; i = i->next) {
                chained++;
            }
            for (const cbq_addr_item *i = f->rem_items; i != nullptr; i = i->next) {
                chained++;
            }
            for (const cbq_port_item *i = f->port_items; i != nullptr; i = i->next) {
                chained++;
            }
            for (const cbq_tos_item *i = f->tos_items; i != nullptr; i = i->next) {
                chained++;
            }
            for (const cbq_url_item *i = f->url_items; i != nullptr; i = i->next) {
                for (const cbq_url_token &t : i->url.tok) {
                    // An empty token has no text and a non-empty one must have it, so readers may
                    // test either field.
                    ASSERT_EQ(t.len == 0, t.text == nullptr);
                }
                chained++;
            }
            // An item sits on one of five chains: local address, remote address, port, TOS or URL.
            // Their lengths must add up to the number of items the filter owns.
            ASSERT_EQ(chained, f->items.count);
        }
        for (ifstate *ifs : sides) {
            for (cbq_node *cn = ifs->classes.head; cn != nullptr; cn = cn->next) {
                const cbq_class *cl = static_cast<const cbq_class *>(cn->obj);
                for (cbq_node *e = cl->filters.head; e != nullptr; e = e->next) {
                    // The handle stored in an entry must still resolve, and to the very object the
                    // entry points at. This catches an entry that outlived its filter.
                    cbq_node *fn = cbq_obj_by_hdl(&cbq_filters, e->handle);
                    ASSERT_NE(fn, nullptr);
                    ASSERT_EQ(fn->obj, e->obj);
                }
            }
        }
    }

    // Unbinds everything and deletes every filter through the commands.
    void clean_up() {
        // Unbinding comes first, since a filter with a reference left would make the delete
        // request fail.
        for (ifstate *ifs : {&mod_->in, &mod_->out}) {
            for (uint32_t h : handles(ifs->classes)) {
                ASSERT_EQ(cmd(CBQ_DEL_CL_FILTER, unbind_all_req(ifs->ifhandle, h)).error, 0);
            }
        }
        ASSERT_EQ(cmd(CBQ_DEL_FILTER, handles_req(handles(cbq_filters))).error, 0);
        ASSERT_EQ(cbq_filters.count, 0u);
    }
};

TEST_F(RandomRequestsTest, SurviveRandomRequests) {
    // Gives the inbound side a class as well, so requests aimed at either direction can succeed.
    cbq_add_class_req in_root = add_class_rec(mod_->in.ifhandle, "inroot", CBQ_HDL_NONE);
    ASSERT_EQ(new_class(in_root), CBQ_HDL_ROOT);
    cbq_add_class_req def = add_class_rec(ifh_, "default", CBQ_HDL_ROOT);
    def.isdefault = 1;
    ASSERT_EQ(new_class(def), CBQ_HDL_DEFAULT);

    // The seed is fixed, so a failing run can be repeated with the same build.
    std::mt19937 rng(20240229);
    int ok = 0;
    for (int i = 0; i < 4000; i++) {
        // Of ten draws, five add a filter, two bind, one unbinds and two delete or reset. Adding
        // and binding outweigh removal, so there is usually something to act on.
        const uint32_t op = pick(rng, 10);
        kr::IoctlReply r;
        if (op < 5) {
            r = cmd(CBQ_ADD_FILTER, random_filter_req(rng));
        } else if (op < 8) {
            const bool unbind = op == 7;
            r = cmd(unbind ? CBQ_DEL_CL_FILTER : CBQ_ADD_CL_FILTER, random_bind_req(rng, unbind));
        } else {
            r = cmd(pick(rng, 2) ? CBQ_DEL_FILTER : CBQ_RESET_FILTER, random_handles_req(rng));
        }
        // A malformed request is still answered with M_IOCACK; its failure is reported in the
        // error field.
        ASSERT_EQ(r.type, M_IOCACK);
        ok += r.error == 0 ? 1 : 0;
        if (i % 50 == 0) {
            check_books();
        }
        // True at i = 699, 1399, 2099, 2799 and 3499. Emptying the books now and then keeps the
        // lists short, and shows that whatever state the requests left can be undone by commands.
        if (i % 700 == 699) {
            clean_up();
        }
    }
    check_books();
    // Both outcomes occur often enough for the run to mean something.
    EXPECT_GT(ok, 400);
    EXPECT_LT(ok, 3600);
}

}  // namespace
}  // namespace korvo_test
