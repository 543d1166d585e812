// Filter queries through the control device: the number of filters, the
// paged filter list and the paged item list of one filter, the item
// entries of each kind, and the answers to unknown handles and to buffers
// too short for their header.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "korvo_config_fixture.h"

namespace korvo_test {
namespace {

// A byte the kernel never writes, to see which bytes a reply touched.
constexpr uint8_t kFill = 0xee;

struct ListedFilter {
    std::string name;  // the name field up to its NUL
    uint16_t len;
    uint32_t flhandle;
    int64_t time;
};

class FilterQueryTest : public ConfigFixture {
protected:
    // Makes ctl_ the daemon without creating anything.
    void claim() { ASSERT_EQ(cmd(CBQ_FL_CONFIG_LEAVE, {}).error, 0); }

    // A list request: the header and room for n entries, filled with kFill.
    static std::vector<uint8_t> list_req(uint32_t start, size_t n, size_t extra = 0) {
        std::vector<uint8_t> b(sizeof(cbq_list_fl_req) + n * sizeof(cbq_fl_entry) + extra, kFill);
        cbq_wire_put(b.data(), cbq_list_fl_req{kFill * 0x01010101U, start});
        return b;
    }
    static std::vector<uint8_t> items_req(uint32_t flh, uint32_t start, size_t n, size_t extra = 0) {
        std::vector<uint8_t> b(sizeof(cbq_get_filter_req) + n * sizeof(cbq_fl_item_entry) + extra, kFill);
        const uint32_t fill = kFill * 0x01010101U;
        cbq_wire_put(b.data(), cbq_get_filter_req{flh, start, fill, fill});
        return b;
    }

    static std::vector<ListedFilter> listed(const kr::IoctlReply &r) {
        std::vector<ListedFilter> out;
        const auto h = cbq_wire_get<cbq_list_fl_req>(r.data.data());
        for (uint32_t i = 0; i < h.count; i++) {
            const auto e = cbq_wire_get<cbq_fl_entry>(r.data.data() + sizeof h + i * sizeof(cbq_fl_entry));
            out.push_back(
                {std::string(e.flname.name, strnlen(e.flname.name, 21)), e.flname.len, e.flhandle, e.time});
        }
        return out;
    }
    static std::vector<cbq_fl_item_entry> items_of(const kr::IoctlReply &r) {
        std::vector<cbq_fl_item_entry> out;
        const auto h = cbq_wire_get<cbq_get_filter_req>(r.data.data());
        for (uint32_t i = 0; i < h.count; i++) {
            out.push_back(
                cbq_wire_get<cbq_fl_item_entry>(r.data.data() + sizeof h + i * sizeof(cbq_fl_item_entry)));
        }
        return out;
    }
    static std::vector<uint32_t> ithandles(const cbq_filter *f) { return handles(f->items); }

    uint32_t num_fl() {
        kr::IoctlReply r = cmd(CBQ_GET_NUM_FL, record(uint32_t{kFill}));
        EXPECT_EQ(r.error, 0);
        return r.data.size() == 4 ? cbq_wire_get<uint32_t>(r.data.data()) : 0xdeadU;
    }
};

// ------------------------------------------------------------ permissions

TEST_F(FilterQueryTest, EveryQueryNeedsADaemon) {
    for (int code : {CBQ_GET_NUM_FL, CBQ_LIST_FL, CBQ_GET_FILTER}) {
        SCOPED_TRACE(code);
        kr::IoctlReply r = cmd(code, std::vector<uint8_t>(64, 0));
        EXPECT_EQ(r.type, M_IOCACK);
        EXPECT_EQ(r.error, CBQ_E_NO_DAEMON);
        EXPECT_EQ(r.data.size(), size_t{CBQ_ERRBLK_SIZE});
    }
    // Any control stream may ask once a daemon exists.
    new_filter("a");
    kr::Stream *other = open_control(user_cred());
    ASSERT_NE(other, nullptr);
    kr::IoctlReply r = command(*other, CBQ_GET_NUM_FL, record(uint32_t{0}));
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(cbq_wire_get<uint32_t>(r.data.data()), 1u);
}

// ---------------------------------------------------------- filter list

TEST_F(FilterQueryTest, NoFiltersCountZeroAndAnEmptyList) {
    claim();
    EXPECT_EQ(num_fl(), 0u);
    kr::IoctlReply r = cmd(CBQ_LIST_FL, list_req(0, 2));
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.data.size(), sizeof(cbq_list_fl_req) + 2 * sizeof(cbq_fl_entry));  // all of it comes back
    const auto h = cbq_wire_get<cbq_list_fl_req>(r.data.data());
    EXPECT_EQ(h.count, 0u);
    EXPECT_EQ(h.start, 0u);
    for (size_t i = sizeof h; i < r.data.size(); i++) {
        EXPECT_EQ(r.data[i], kFill) << i;
    }
}

TEST_F(FilterQueryTest, FiltersAreCountedAndListedNewestFirst) {
    const uint32_t a = new_filter("a");
    engine().advance(1000);
    const uint32_t b = new_filter("twenty_characters_ab");
    engine().advance(1000);
    const uint32_t c = new_filter("c");
    new_filter("gone");
    ASSERT_EQ(cmd(CBQ_DEL_FILTER, handles_req({4})).error, 0);
    EXPECT_EQ(num_fl(), 3u);
    // Several count records in one request are each answered.
    kr::IoctlReply two = cmd(CBQ_GET_NUM_FL, record(uint32_t{0}, uint32_t{0}));
    ASSERT_EQ(two.error, 0);
    EXPECT_EQ(cbq_wire_get<uint32_t>(two.data.data() + 4), 3u);

    korvo_debug = 0x80;
    kr::IoctlReply r = cmd(CBQ_LIST_FL, list_req(0, 4));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(cbq_wire_get<cbq_list_fl_req>(r.data.data()).start, 0u);
    const std::vector<ListedFilter> got = listed(r);
    ASSERT_EQ(got.size(), 3u);
    const uint32_t want_h[] = {c, b, a};
    const char *const want_n[] = {"c", "twenty_characters_ab", "a"};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].flhandle, want_h[i]);
        EXPECT_EQ(got[i].name, want_n[i]);
        EXPECT_EQ(got[i].len, std::strlen(want_n[i]));
        EXPECT_EQ(got[i].time, cbq_obj_by_hdl(&cbq_filters, want_h[i])->time);
        // NUL at 20, the three bytes after it and the pad not written.
        const uint8_t *e = r.data.data() + sizeof(cbq_list_fl_req) + i * sizeof(cbq_fl_entry);
        EXPECT_EQ(e[20], 0);
        for (int k : {21, 22, 23, 26, 27}) {
            EXPECT_EQ(e[k], kFill) << k;
        }
    }
    EXPECT_LT(got[2].time, got[1].time);
    EXPECT_LT(got[1].time, got[0].time);
    // The unused fourth entry is not written.
    for (size_t i = sizeof(cbq_list_fl_req) + 3 * sizeof(cbq_fl_entry); i < r.data.size(); i++) {
        EXPECT_EQ(r.data[i], kFill) << i;
    }
    EXPECT_TRUE(has_trace("cbq_list_fl : filter twenty_characters_ab, flhandle 2"));
}

TEST_F(FilterQueryTest, AShortListIsPagedByHandle) {
    const uint32_t a = new_filter("a");
    const uint32_t b = new_filter("b");
    const uint32_t c = new_filter("c");

    // Room for two entries and most of a third: two entries, go on at a.
    kr::IoctlReply r = cmd(CBQ_LIST_FL, list_req(0, 2, sizeof(cbq_fl_entry) - 1));
    ASSERT_EQ(r.error, 0);
    auto got = listed(r);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].flhandle, c);
    EXPECT_EQ(got[1].flhandle, b);
    const uint32_t next = cbq_wire_get<cbq_list_fl_req>(r.data.data()).start;
    EXPECT_EQ(next, a);
    for (size_t i = r.data.size() - (sizeof(cbq_fl_entry) - 1); i < r.data.size(); i++) {
        EXPECT_EQ(r.data[i], kFill) << i;
    }

    r = cmd(CBQ_LIST_FL, list_req(next, 2));
    ASSERT_EQ(r.error, 0);
    got = listed(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flhandle, a);
    EXPECT_EQ(cbq_wire_get<cbq_list_fl_req>(r.data.data()).start, 0u);

    // A header alone: no entry, and the walk stops where it started.
    r = cmd(CBQ_LIST_FL, list_req(b, 0));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(cbq_wire_get<cbq_list_fl_req>(r.data.data()).count, 0u);
    EXPECT_EQ(cbq_wire_get<cbq_list_fl_req>(r.data.data()).start, b);
}

TEST_F(FilterQueryTest, ListingFromAHandleThatIsGoneFailsWith27) {
    new_filter("a");
    const uint32_t b = new_filter("b");
    ASSERT_EQ(cmd(CBQ_DEL_FILTER, handles_req({b})).error, 0);
    korvo_debug = 1;
    kr::IoctlReply r = cmd(CBQ_LIST_FL, list_req(b, 2));
    EXPECT_EQ(r.error, CBQ_E_NO_FILTER);
    const cbq_errblk e = errblk_of(r);
    EXPECT_EQ(e.fl.handle, b);
    EXPECT_EQ(e.fl.len, 0);
    EXPECT_EQ(e.ifc.handle, 0u);
    EXPECT_EQ(e.cl.handle, 0u);
    EXPECT_TRUE(has_trace("cbq_list_fl : cannot find flhandle 2"));
}

// ----------------------------------------------------------- item list

TEST_F(FilterQueryTest, ItemsAreListedNewestFirstWithTheFieldsOfTheirKind) {
    // x: an address and a remote subnet, then in a second request y: the
    // other kinds, URL last.
    const uint32_t flh =
        new_filter(FilterRequest("mix").addr(be32(0x0a000001)).subnet(be32(0xffffff00), be32(0xc0a80105), 1));
    ASSERT_NE(flh, 0u);
    ASSERT_EQ(add_filter(FilterRequest("", flh)
                             .port(be16(80), be16(1024), 6)
                             .tos(0xf0, 0x3c)
                             .addr(0, 1)
                             .port(0, 0, 0)
                             .tos(0, 0x3c)
                             .subnet(0, 0)
                             .url_host("a.b"))
                  .error,
              0);
    const std::vector<uint32_t> ith = ithandles(filter(flh));
    ASSERT_EQ(ith.size(), 9u);

    auto entry = [](uint32_t h) {
        cbq_fl_item_entry e;
        std::memset(&e, 0, sizeof e);
        e.ithandle = h;
        return e;
    };
    std::vector<cbq_fl_item_entry> want;
    want.push_back(entry(ith[0]));  // URL: its handle only
    want.push_back(entry(ith[1]));  // local subnet 0/0
    want.push_back(entry(ith[2]));  // TOS mask 0
    want.push_back(entry(ith[3]));  // port 0, 0, 0
    want.push_back(entry(ith[4]));  // remote address 0
    want.back().rem_mask = 0xffffffffU;
    want.push_back(entry(ith[5]));  // TOS: the match as stored, masked
    want.back().tos_in_mask = 0xf0;
    want.back().tos_in_match = 0x30;
    want.push_back(entry(ith[6]));  // port
    want.back().lport = be16(80);
    want.back().rport = be16(1024);
    want.back().proto = 6;
    want.push_back(entry(ith[7]));  // remote subnet, its own mask, address as given
    want.back().rem_addr = be32(0xc0a80105);
    want.back().rem_mask = be32(0xffffff00);
    want.push_back(entry(ith[8]));  // local address
    want.back().loc_addr = be32(0x0a000001);
    want.back().loc_mask = 0xffffffffU;

    kr::IoctlReply r = cmd(CBQ_GET_FILTER, items_req(flh, 0, 10));
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.data.size(), sizeof(cbq_get_filter_req) + 10 * sizeof(cbq_fl_item_entry));
    const auto h = cbq_wire_get<cbq_get_filter_req>(r.data.data());
    EXPECT_EQ(h.flhandle, flh);
    EXPECT_EQ(h.start, 0u);
    EXPECT_EQ(h.pad, kFill * 0x01010101U);  // not written
    const std::vector<cbq_fl_item_entry> got = items_of(r);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(std::memcmp(&got[i], &want[i], sizeof want[i]), 0) << "entry " << i;
    }
    for (size_t i = sizeof(cbq_get_filter_req) + 9 * sizeof(cbq_fl_item_entry); i < r.data.size(); i++) {
        EXPECT_EQ(r.data[i], kFill) << i;
    }
}

TEST_F(FilterQueryTest, ItemsArePagedByIthandle) {
    const uint32_t flh = new_filter(FilterRequest("p").tos(1, 1).tos(2, 2).tos(4, 4));
    const std::vector<uint32_t> ith = ithandles(filter(flh));  // newest first: masks 4, 2, 1

    kr::IoctlReply r = cmd(CBQ_GET_FILTER, items_req(flh, 0, 2, 39));
    ASSERT_EQ(r.error, 0);
    auto got = items_of(r);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].tos_in_mask, 4);
    EXPECT_EQ(got[1].tos_in_mask, 2);
    const uint32_t next = cbq_wire_get<cbq_get_filter_req>(r.data.data()).start;
    EXPECT_EQ(next, ith[2]);

    r = cmd(CBQ_GET_FILTER, items_req(flh, next, 2));
    ASSERT_EQ(r.error, 0);
    got = items_of(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ithandle, ith[2]);
    EXPECT_EQ(got[0].tos_in_mask, 1);
    EXPECT_EQ(cbq_wire_get<cbq_get_filter_req>(r.data.data()).start, 0u);

    // An empty filter: no entries, start 0.
    const uint32_t empty = new_filter("e");
    r = cmd(CBQ_GET_FILTER, items_req(empty, 0, 1));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(cbq_wire_get<cbq_get_filter_req>(r.data.data()).count, 0u);
    EXPECT_EQ(cbq_wire_get<cbq_get_filter_req>(r.data.data()).start, 0u);
}

TEST_F(FilterQueryTest, UnknownFiltersAndItemsNameWhatWasAskedFor) {
    const uint32_t f1 = new_filter(FilterRequest("one").tos(1, 1).tos(2, 2));
    const uint32_t f2 = new_filter(FilterRequest("two").addr(1).addr(2).addr(3));
    ASSERT_EQ(ithandles(filter(f1)), (std::vector<uint32_t>{2, 1}));
    ASSERT_EQ(ithandles(filter(f2)), (std::vector<uint32_t>{3, 2, 1}));
    const uint32_t f2_old = 2;
    korvo_debug = 1;

    // No such filter.
    kr::IoctlReply r = cmd(CBQ_GET_FILTER, items_req(9, 0, 1));
    EXPECT_EQ(r.error, CBQ_E_NO_FILTER);
    EXPECT_EQ(errblk_of(r).fl.handle, 9u);
    EXPECT_EQ(errblk_of(r).cl.handle, 0u);
    EXPECT_TRUE(has_trace("cbq_get_filter : flhandle 9 not found"));

    // An ithandle of another filter: not an item of this one.
    r = cmd(CBQ_GET_FILTER, items_req(f1, 3, 1));
    EXPECT_EQ(r.error, CBQ_E_NO_FLOW);
    cbq_errblk e = errblk_of(r);
    EXPECT_EQ(e.fl.handle, f1);
    EXPECT_EQ(e.cl.handle, 3u);
    EXPECT_EQ(e.fl.len, 0);
    EXPECT_EQ(e.cl.len, 0);
    EXPECT_TRUE(has_trace("cbq_get_filter : ithandle 3 of filter one not found"));

    // A page resumes only while its item is still there: a reset in
    // between removes it.
    r = cmd(CBQ_GET_FILTER, items_req(f2, 0, 1));
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(cbq_wire_get<cbq_get_filter_req>(r.data.data()).start, f2_old);
    ASSERT_EQ(cmd(CBQ_RESET_FILTER, handles_req({f2})).error, 0);
    r = cmd(CBQ_GET_FILTER, items_req(f2, f2_old, 1));
    EXPECT_EQ(r.error, CBQ_E_NO_FLOW);
    e = errblk_of(r);
    EXPECT_EQ(e.fl.handle, f2);
    EXPECT_EQ(e.cl.handle, f2_old);
}

// ------------------------------------------------- malformed buffers

// Called directly: a buffer shorter than its command's header is answered
// 22 and not written, and without a cursor nothing is touched.
TEST_F(FilterQueryTest, ShortBuffersAndMissingCursorsAre22AndUntouched) {
    new_filter(FilterRequest("f").addr(1));
    struct Case {
        const char *name;
        size_t size;
        int (*call)(uint8_t **pp, uint8_t *end, cbq_errblk *err);
    };
    const Case cases[] = {
        {"list, 7 bytes", sizeof(cbq_list_fl_req) - 1,
         [](uint8_t **pp, uint8_t *end, cbq_errblk *err) { return cbq_list_fl(pp, end, err); }},
        {"items, 15 bytes", sizeof(cbq_get_filter_req) - 1,
         [](uint8_t **pp, uint8_t *end, cbq_errblk *err) { return cbq_get_filter(pp, end, err); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> buf(k.size + 8, kFill);
        buf[0] = 1;  // flhandle 1 for the item query, were it read
        for (size_t i = 1; i < 4; i++) {
            buf[i] = 0;
        }
        const std::vector<uint8_t> before = buf;
        uint8_t *p = buf.data();
        cbq_errblk err{};
        EXPECT_EQ(k.call(&p, buf.data() + k.size, &err), CBQ_E_INVAL);
        EXPECT_EQ(p, buf.data());
        EXPECT_EQ(buf, before);
        EXPECT_EQ(k.call(nullptr, buf.data() + k.size, &err), CBQ_E_INVAL);
        uint8_t *none = nullptr;
        EXPECT_EQ(k.call(&none, buf.data() + k.size, &err), CBQ_E_INVAL);
        EXPECT_EQ(err.fl.handle, 0u);
    }
    EXPECT_EQ(cbq_get_num_fl(nullptr), CBQ_E_INVAL);

    // Through the dispatcher the short buffers get the error block.
    for (int code : {CBQ_GET_NUM_FL, CBQ_LIST_FL, CBQ_GET_FILTER}) {
        kr::IoctlReply r = cmd(code, std::vector<uint8_t>(3, 0));
        EXPECT_EQ(r.error, CBQ_E_INVAL) << code;
        EXPECT_EQ(r.data.size(), size_t{CBQ_ERRBLK_SIZE});
    }
}

}  // namespace
}  // namespace korvo_test
