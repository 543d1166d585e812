// Filters through the control device: creating filters and adding items,
// the item records, URL tokens and their unescaping, reset and delete, the
// filter configuration bracket, malformed requests and the daemon's close.
#include <gtest/gtest.h>

#include <platform/sinkdrv.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "korvo_config_fixture.h"

namespace korvo_test {
namespace {

// Each test sends requests through the control device with cmd() or add_filter() and then looks at
// the kernel's own objects through filter() and cbq_filters, so the answer and the stored state
// are checked separately. Literal handles such as 1 in the expectations and traces depend on every
// test starting with fresh handle numbering. The static helpers turn linked lists into vectors so
// that order and content compare in one expectation.
class FiltersTest : public ConfigFixture {
protected:
    // Kinds of a filter's items, newest first.
    static std::vector<int32_t> kinds(const cbq_filter *f) {
        std::vector<int32_t> out;
        for (cbq_node *n = f->items.head; n != nullptr; n = n->next) {
            out.push_back(cbq_obj_kind(n->obj));
        }
        return out;
    }
    // Follows the items' own next pointers, the chain of one address direction, and not the common
    // item list. A null start gives an empty vector. Addresses come out as stored, so expectations
    // must use be32() where the request did.
    static std::vector<uint32_t> chain_addrs(const cbq_addr_item *it) {
        std::vector<uint32_t> out;
        for (; it != nullptr; it = it->next) {
            out.push_back(it->addr);
        }
        return out;
    }
    // An empty token has a null text, so the length is tested before a string is built from it.
    // The text is taken by length; the terminating NUL is checked separately by the tests.
    static std::string tok_text(const cbq_url_token &t) {
        return t.len != 0 ? std::string(t.text, t.len) : "";
    }
    // Binds filter flh to a fresh class "c" under a new root; returns the
    // class handle.
    uint32_t bind_to_new_class(uint32_t flh) {
        // The class is added below CBQ_HDL_ROOT and so needs a root; one is created only when the
        // interface has none, so a root made earlier is kept.
        if (out_->ifd.root_class == nullptr) {
            new_root();
        }
        const uint32_t clh = new_class(add_class_rec(ifh_, "c", CBQ_HDL_ROOT));
        // The bind raises the filter's ref_count, which later makes CBQ_DEL_FILTER refuse it.
        // EXPECT is needed here because gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_EQ(cmd(CBQ_ADD_CL_FILTER, bind_req(ifh_, clh, {flh})).error, 0);
        return clh;
    }
};

// ---------------------------------------------------------------- creation

TEST_F(FiltersTest, EmptyFilterHasNoItemsAndReturnsItsHandle) {
    // The trace level must be set before the request, as the message is written while it is
    // handled. The tests in this class use 2 for messages about successful work and 1 for those
    // about failures.
    korvo_debug = 2;
    kr::IoctlReply r = add_filter(FilterRequest("web"));
    ASSERT_EQ(r.type, M_IOCACK);
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.data.size(), sizeof(cbq_add_filter_req));  // the request comes back
    // The handle is passed back inside the returned request, in the four bytes at offset 28 of its
    // 36-byte header.
    const uint32_t flh = cbq_wire_get<uint32_t>(r.data.data() + 28);
    EXPECT_EQ(flh, 1u);
    EXPECT_TRUE(has_trace("cbq_add_filter : created filter web, handle 1"));

    cbq_filter *f = filter(flh);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, CBQ_OBJ_FILTER);
    EXPECT_EQ(f->node, cbq_filters.head);
    EXPECT_STREQ(f->flname, "web");
    EXPECT_EQ(f->fllen, 3);
    EXPECT_EQ(f->ref_count, 0);
    EXPECT_EQ(f->items.count, 0u);
    EXPECT_EQ(f->loc_items, nullptr);
    EXPECT_EQ(f->rem_items, nullptr);
    EXPECT_EQ(f->port_items, nullptr);
    EXPECT_EQ(f->tos_items, nullptr);
    EXPECT_EQ(f->url_items, nullptr);
}

TEST_F(FiltersTest, FiltersAndItemsRunNewestFirst) {
    const uint32_t a = new_filter("a");
    const uint32_t b = new_filter("b");
    // The second filter is put in front of the first, so the list reads 2, 1.
    EXPECT_EQ(handles(cbq_filters), (std::vector<uint32_t>{b, a}));

    // Items go to an existing filter; the request's name is not used, even
    // one that would be refused for a new filter.
    ASSERT_EQ(add_filter(FilterRequest("ignored-name-that-is-far-too-long", a)
                             .fllen(33)
                             .addr(be32(0x0a000001))
                             .addr(be32(0x0a000002)))
                  .error,
              0);
    cbq_filter *f = filter(a);
    EXPECT_STREQ(f->flname, "a");
    // Item handles count up in request order while both the common list and the address chain put
    // the newest in front: 0x0a000001 gets handle 1 and ends up last in each.
    EXPECT_EQ(handles(f->items), (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(chain_addrs(f->loc_items), (std::vector<uint32_t>{be32(0x0a000002), be32(0x0a000001)}));
    ASSERT_EQ(add_filter(FilterRequest("", a).port(0, 80, 6)).error, 0);
    // Numbering continues over separate requests and over kinds: the port item gets 3 although it
    // is the first of its kind.
    EXPECT_EQ(handles(f->items), (std::vector<uint32_t>{3, 2, 1}));
    EXPECT_EQ(kinds(f), (std::vector<int32_t>{CBQ_OBJ_PORT, CBQ_OBJ_LOC_ADDR, CBQ_OBJ_LOC_ADDR}));
}

TEST_F(FiltersTest, NamesNeedNotBeUnique) {
    const uint32_t a = new_filter("dup");
    const uint32_t b = new_filter("dup");
    EXPECT_NE(a, b);
    EXPECT_EQ(cbq_filters.count, 2u);
    // The answer is yes or no, not a count: two filters named "dup" still give 1. The whole name
    // must match, so neither the shorter "du" nor the longer "dupx" is found.
    EXPECT_EQ(cbq_does_filt_exist("dup", 3), 1);
    EXPECT_EQ(cbq_does_filt_exist("du", 2), 0);
    EXPECT_EQ(cbq_does_filt_exist("dupx", 4), 0);
}

TEST_F(FiltersTest, NameLengthIsCheckedForNewFiltersOnly) {
    // 20 characters is the longest name accepted; the case below goes one over.
    const std::string n20(20, 'n');
    EXPECT_NE(new_filter(FilterRequest(n20)), 0u);
    EXPECT_EQ(filter(cbq_filters.head->handle)->fllen, 20);

    korvo_debug = 1;
    // The name text still has 20 characters and only the length field says 21, so it is the field
    // that gets the request refused.
    kr::IoctlReply r = add_filter(FilterRequest(std::string(20, 'x')).fllen(21));
    EXPECT_EQ(r.error, CBQ_E_NAMELEN);
    EXPECT_TRUE(has_trace("cbq_add_filter : flname to long. length = 21"));
    const cbq_errblk e = errblk_of(r);
    EXPECT_STREQ(e.fl.name, std::string(20, 'x').c_str());
    // The error block reports the length of the name it holds, 20, and not the 21 that was asked
    // for.
    EXPECT_EQ(e.fl.len, 20);
    // Still only the filter from the start of the test: the refused request created none.
    EXPECT_EQ(cbq_filters.count, 1u);

    // With a handle the name is not looked at.
    EXPECT_EQ(add_filter(FilterRequest("y", cbq_filters.head->handle).fllen(21)).error, 0);
}

TEST_F(FiltersTest, UnknownHandleAnswers27) {
    korvo_debug = 1;
    // A handle other than zero selects an existing filter, so a miss is an error and does not fall
    // back to creating one. The trace prints the handle in hexadecimal without a prefix, hence
    // "42".
    kr::IoctlReply r = add_filter(FilterRequest("x", 0x42).addr(1));
    EXPECT_EQ(r.error, CBQ_E_NO_FILTER);
    EXPECT_EQ(errblk_of(r).fl.handle, 0x42u);
    EXPECT_TRUE(has_trace("cbq_add_filter : cannot find handle 42"));
}

// ------------------------------------------------------------------- items

TEST_F(FiltersTest, ItemRecordsHoldWhatTheRequestSays) {
    // The second argument of addr() and the third of subnet() choose the side: 0 is local and
    // another value is remote, which is why 7 is used here and not just 1. subnet() takes the mask
    // before the address.
    const uint32_t flh = new_filter(FilterRequest("items")
                                        .addr(be32(0x0a010203), 0)
                                        .addr(be32(0x0a010204), 7)
                                        .subnet(be32(0xffffff00), be32(0x0a010205), 0)
                                        .port(be16(1024), be16(80), 6)
                                        .tos(0xf0, 0x3c));
    cbq_filter *f = filter(flh);
    ASSERT_NE(f, nullptr);
    // Newest first, so the request reads backwards. The subnet becomes an ordinary
    // CBQ_OBJ_LOC_ADDR item that differs from a single address only in its mask.
    EXPECT_EQ(kinds(f), (std::vector<int32_t>{CBQ_OBJ_TOS, CBQ_OBJ_PORT, CBQ_OBJ_LOC_ADDR, CBQ_OBJ_REM_ADDR,
                                              CBQ_OBJ_LOC_ADDR}));

    // The subnet's address is kept as given, not masked.
    ASSERT_NE(f->loc_items, nullptr);
    EXPECT_EQ(f->loc_items->addr, be32(0x0a010205));
    EXPECT_EQ(f->loc_items->mask, be32(0xffffff00));
    ASSERT_NE(f->loc_items->next, nullptr);
    // The remote address was added between the two local ones but sits in its own chain, so the
    // subnet's next is the first local address directly. That item has a full mask because addr()
    // gives none.
    EXPECT_EQ(f->loc_items->next->addr, be32(0x0a010203));
    EXPECT_EQ(f->loc_items->next->mask, 0xffffffffu);
    EXPECT_EQ(f->loc_items->next->next, nullptr);
    ASSERT_NE(f->rem_items, nullptr);
    EXPECT_EQ(f->rem_items->kind, CBQ_OBJ_REM_ADDR);
    EXPECT_EQ(f->rem_items->addr, be32(0x0a010204));
    EXPECT_EQ(f->rem_items->next, nullptr);
    ASSERT_NE(f->port_items, nullptr);
    EXPECT_EQ(f->port_items->lport, be16(1024));
    EXPECT_EQ(f->port_items->rport, be16(80));
    EXPECT_EQ(f->port_items->proto, 6);
    ASSERT_NE(f->tos_items, nullptr);
    EXPECT_EQ(f->tos_items->tos_in_mask, 0xf0);
    // 0x3c & 0xf0 = 0x30: bits outside the mask are dropped when the item is stored.
    EXPECT_EQ(f->tos_items->tos_in_match, 0x30);  // stored under the mask
    EXPECT_EQ(f->url_items, nullptr);
    // Every item's node is its entry in items.
    for (cbq_node *n = f->items.head; n != nullptr; n = n->next) {
        // The object pointer does not tell the item's type, so only the header common to the item
        // records is copied out. Its node must lead back to the list entry, or the item and the
        // list would disagree about where it is linked.
        cbq_obj_hdr h;
        std::memcpy(&h, n->obj, sizeof h);
        EXPECT_EQ(h.node, n);
    }
}

TEST_F(FiltersTest, ItemTraces) {
    korvo_debug = 2;
    new_filter(FilterRequest("t").addr(0x0100000a, 1).tos(0xfc, 0x28).port(0, 0, 17));
    const std::vector<std::string> t = korvo_trace_texts();
    int seen = 0;
    for (const std::string &s : t) {
        // The prefix stops at the opening parenthesis and the suffixes below start at the closing
        // one, so the value printed between them is left open.
        if (s.rfind("add_fl_items : added item (", 0) == 0) {
            seen++;
        }
    }
    EXPECT_EQ(seen, 3);
    auto has_suffix = [&](const std::string &suffix) {
        for (const std::string &s : t) {
            // The size test must come first: for a shorter string the subtraction would wrap and
            // compare() would throw out_of_range.
            if (s.size() >= suffix.size() &&
                s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
                return true;
            }
        }
        return false;
    };
    // The address is printed as the plain stored number in hexadecimal, so 0x0100000a loses its
    // leading zero.
    EXPECT_TRUE(has_suffix(") addr = 100000a ,loc_rem = rem"));
    EXPECT_TRUE(has_suffix(") tos_in_mask = 252 (0xfc) tos_in_match = 40 (0x28)"));
    EXPECT_TRUE(has_suffix(") lport = 0, rport = 0, proto = 17"));
}

TEST_F(FiltersTest, UrlItemWithOnlyTheHostTakes80BytesAndTheNextStartsOn8) {
    // Header 36 + port item 8: the URL item starts at 44, its host text of 3
    // bytes ends it at 44 + 76 + 4 = 124, so the next item starts at 128 (a
    // multiple of 8 from the request start, not from the item start).
    FilterRequest req("u");
    req.port(0, be16(80), 6);
    ASSERT_EQ(req.size(), 44u);
    req.url_host("srv");
    ASSERT_EQ(req.size(), 128u);
    // This item shows where parsing goes on. The URL item's 80 bytes are already a multiple of 8,
    // so rounding from the item start would look for it at 124, inside the padding, and not at
    // 128.
    req.tos(0xff, 0x10);
    const uint32_t flh = new_filter(req);
    cbq_filter *f = filter(flh);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kinds(f), (std::vector<int32_t>{CBQ_OBJ_TOS, CBQ_OBJ_URL_ITEM, CBQ_OBJ_PORT}));
    ASSERT_NE(f->tos_items, nullptr);
    EXPECT_EQ(f->tos_items->tos_in_match, 0x10);
    ASSERT_NE(f->url_items, nullptr);
    const cbq_url &u = f->url_items->url;
    EXPECT_EQ(tok_text(u.tok[CBQ_URL_HOST]), "srv");
    EXPECT_EQ(u.tok[CBQ_URL_HOST].text[3], '\0');
    // Tokens the request leaves empty must have both length 0 and a null text, the pair that marks
    // a token as not set.
    for (int t = 0; t < CBQ_URL_NTOKENS; t++) {
        if (t != CBQ_URL_HOST) {
            EXPECT_EQ(u.tok[t].len, 0u) << t;
            EXPECT_EQ(u.tok[t].text, nullptr) << t;
        }
    }
}

TEST_F(FiltersTest, UrlItemOfSixTokens) {
    korvo_debug = 2;
    // The types differ from token to token, so a mix-up between descriptors would show. The second
    // token has a type but no text: its type must be stored all the same.
    std::array<UrlTok, CBQ_FL_URL_NDESC> t = {
        UrlTok{"http", 1}, UrlTok{"", 2},    UrlTok{"www.example.org", 3},
        UrlTok{"8080", 4}, UrlTok{"/a/", 5}, UrlTok{".gif", 0},
    };
    FilterRequest req("six");
    req.url(t).addr(0x01020304);
    const uint32_t flh = new_filter(req);
    const cbq_filter *f = filter(flh);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->url_items, nullptr);
    ASSERT_NE(f->loc_items, nullptr);
    EXPECT_EQ(f->loc_items->addr, 0x01020304u);
    const cbq_url &u = f->url_items->url;
    for (int i = 0; i < CBQ_FL_URL_NDESC; i++) {
        EXPECT_EQ(tok_text(u.tok[i]), t[i].text) << i;
        EXPECT_EQ(u.tok[i].type, t[i].type) << i;
    }
    // The traces are searched for the fragments in any position, so the order of the token
    // messages does not matter. A token without text is traced as "<not set>" but with its type.
    bool user_unset = false;
    bool host = false;
    for (const std::string &s : korvo_trace_texts()) {
        user_unset |= s.find(") url_user = '<not set>' (type = 2)") != std::string::npos;
        host |= s.find(") url_host = 'www.example.org' (type = 3)") != std::string::npos;
    }
    EXPECT_TRUE(user_unset);
    EXPECT_TRUE(host);
}

// Where both strings are equal the text was either left raw because of a bad escape or had nothing
// to decode.
struct UnescapeCase {
    const char *text;  // as received
    const char *kept;  // as stored
};

TEST_F(FiltersTest, UrlTextsAreStoredUnescapedWhenTheyDecode) {
    const UnescapeCase cases[] = {
        {"%41", "A"},         {"/p?q=%41%62", "/p?q=Ab"},
        {"%2541", "%41"},      // a decoded "%" is not decoded again
        {"a%2f%2Fb", "a//b"},  // both cases of hex digits
        {"%4", "%4"},          // one digit at the end: kept as received
        {"%G1", "%G1"},        // not hexadecimal
        {"x%41%", "x%41%"},    // one bad escape keeps the whole text raw
        {"plain", "plain"},
    };
    for (const UnescapeCase &c : cases) {
        SCOPED_TRACE(c.text);
        std::array<UrlTok, CBQ_FL_URL_NDESC> t{};
        t[CBQ_URL_PATH].text = c.text;
        t[CBQ_URL_PATH].type = 2;
        t[CBQ_URL_HOST].text = "h";
        FilterRequest req("esc");
        req.url(t).tos(1, 1);  // the next item is found by the received lengths
        // The filters of earlier rounds stay in the list under the same name, which is allowed, so
        // each round looks its own up by handle.
        const uint32_t flh = new_filter(req);
        const cbq_filter *f = filter(flh);
        ASSERT_NE(f, nullptr);
        ASSERT_NE(f->url_items, nullptr);
        ASSERT_NE(f->tos_items, nullptr);
        const cbq_url_token &p = f->url_items->url.tok[CBQ_URL_PATH];
        EXPECT_EQ(tok_text(p), c.kept);
        // The stored length is that of the decoded text: "/p?q=%41%62" arrives with 11 bytes and
        // is kept as "/p?q=Ab" with 7. The terminating NUL must move along with it.
        EXPECT_EQ(p.len, std::strlen(c.kept));
        EXPECT_EQ(p.text[p.len], '\0');
        EXPECT_EQ(p.type, 2);
        EXPECT_EQ(tok_text(f->url_items->url.tok[CBQ_URL_HOST]), "h");
    }
}

// -------------------------------------------------------- reset and delete

TEST_F(FiltersTest, DeletingABoundFilterWaitsForTheUnbind) {
    const uint32_t flh = new_filter(FilterRequest("bound").addr(1));
    const uint32_t clh = bind_to_new_class(flh);

    korvo_debug = 1;
    kr::IoctlReply r = cmd(CBQ_DEL_FILTER, handles_req({flh}));
    // One class holds the filter, so its ref_count is 1 and the delete is refused without removing
    // anything. Once the unbind below takes the count back to 0, the same request succeeds.
    EXPECT_EQ(r.error, CBQ_E_FILTER_BOUND);
    EXPECT_EQ(errblk_of(r).fl.handle, flh);
    EXPECT_TRUE(has_trace("cbq_del_filter : filter bound, handle 1 has a not null ref_count (1)"));
    EXPECT_NE(filter(flh), nullptr);

    ASSERT_EQ(cmd(CBQ_DEL_CL_FILTER, bind_req(ifh_, clh, {flh})).error, 0);
    korvo_debug = 2;
    EXPECT_EQ(cmd(CBQ_DEL_FILTER, handles_req({flh})).error, 0);
    EXPECT_TRUE(has_trace("cbq_del_filter : deleting filter bound flhandle 1"));
    EXPECT_EQ(filter(flh), nullptr);
    EXPECT_EQ(cbq_filters.count, 0u);
}

TEST_F(FiltersTest, ResetKeepsNameHandleAndBindings) {
    std::array<UrlTok, CBQ_FL_URL_NDESC> t{};
    t[CBQ_URL_PATH].text = "/x%41";
    const uint32_t flh = new_filter(FilterRequest("keep").addr(1).addr(2, 1).port(1, 2, 6).tos(3, 3).url(t));
    const uint32_t clh = bind_to_new_class(flh);
    // Taken after the bind, so the class and its binding are already in the figure and the drop
    // measured later comes from the reset alone.
    const size_t before = kr::kmem_stats().bytes;

    korvo_debug = 2;
    ASSERT_EQ(cmd(CBQ_RESET_FILTER, handles_req({flh})).error, 0);
    EXPECT_TRUE(has_trace("cbq_reset_filter : reseting filter keep flhandle 1"));
    cbq_filter *f = filter(flh);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->flname, "keep");
    // The class still refers to the filter, so the reset must leave this count alone and the
    // filter object in place; f stays usable for the checks that follow.
    EXPECT_EQ(f->ref_count, 1);
    EXPECT_EQ(f->items.count, 0u);
    EXPECT_EQ(f->loc_items, nullptr);
    EXPECT_EQ(f->rem_items, nullptr);
    EXPECT_EQ(f->port_items, nullptr);
    EXPECT_EQ(f->tos_items, nullptr);
    EXPECT_EQ(f->url_items, nullptr);
    EXPECT_LT(kr::kmem_stats().bytes, before);  // items and texts freed
    EXPECT_EQ(handles(cls(clh)->filters), (std::vector<uint32_t>{flh}));

    // Items can be added again; their handles keep growing.
    ASSERT_EQ(add_filter(FilterRequest("", flh).addr(5)).error, 0);
    // The first request made five items with handles 1 to 5. The reset empties the list but does
    // not restart the numbering, so an old handle is not given to a new item.
    EXPECT_EQ(handles(f->items), (std::vector<uint32_t>{6}));
}

TEST_F(FiltersTest, AnUnknownHandleStopsResetAndDeleteInTheMiddle) {
    for (int code : {CBQ_DEL_FILTER, CBQ_RESET_FILTER}) {
        SCOPED_TRACE(code);
        const uint32_t a = new_filter(FilterRequest("a").addr(1));
        const uint32_t c = new_filter(FilterRequest("c").addr(3));
        korvo_debug = 1;
        // Handles are worked through in order: a is handled, 0x777 stops the request, and c is not
        // reached. There is no rollback, so a stays deleted or emptied although the answer is an
        // error.
        kr::IoctlReply r = cmd(code, handles_req({a, 0x777, c}));
        EXPECT_EQ(r.error, CBQ_E_NO_FILTER);
        EXPECT_EQ(errblk_of(r).fl.handle, 0x777u);
        EXPECT_TRUE(has_trace("cbq_del_filter : cannot find handle 777"));
        if (code == CBQ_DEL_FILTER) {
            EXPECT_EQ(filter(a), nullptr);
        } else {
            ASSERT_NE(filter(a), nullptr);
            EXPECT_EQ(filter(a)->items.count, 0u);
        }
        ASSERT_NE(filter(c), nullptr);
        EXPECT_EQ(filter(c)->items.count, 1u);
        // Removes what this round left over, which is c after a delete and both filters after a
        // reset.
        cbq_clear_filters();
    }
}

TEST_F(FiltersTest, SeveralRecordsInOneDeleteRequest) {
    const uint32_t a = new_filter("a");
    const uint32_t b = new_filter("b");
    const uint32_t c = new_filter("c");
    // Two records back to back, one with two handles and one with a single handle: the count of
    // the first decides where the second begins.
    std::vector<uint8_t> req = handles_req({a, b});
    std::vector<uint8_t> second = handles_req({c});
    req.insert(req.end(), second.begin(), second.end());
    kr::IoctlReply r = cmd(CBQ_DEL_FILTER, req);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.count, 0u);  // no reply data
    EXPECT_EQ(cbq_filters.count, 0u);
    // count 0 is a record of its own.
    EXPECT_EQ(cmd(CBQ_DEL_FILTER, handles_req({})).error, 0);
}

// ------------------------------------------------------ malformed requests

TEST_F(FiltersTest, ItemsBeyondTheEndAnswer22AndKeepTheEarlierOnes) {
    // Each request creates its own filter and then fails on an item; kept is the number of items
    // parsed before that one.
    struct Case {
        const char *what;
        FilterRequest req;
        size_t kept;  // items of the new filter after the failure
    };
    std::vector<Case> cases;
    cases.push_back({"count above the items", FilterRequest("a").addr(1).addr(2).count(3), 2});
    // The end of the data, not the count, has to stop the walk: one item is there, and the second
    // is already missing.
    cases.push_back({"count far above", FilterRequest("a").tos(1, 1).count(0xffffffff), 1});
    // After the 36-byte header and the 4-byte TOS item only 6 of the address item's 8 bytes are
    // left.
    cases.push_back({"address item cut short", FilterRequest("a").tos(1, 1).addr(5).truncate(36 + 4 + 6), 1});
    cases.push_back({"subnet item cut short", FilterRequest("a").subnet(1, 2).truncate(36 + 11), 0});
    cases.push_back({"port item cut short", FilterRequest("a").port(1, 2, 3).truncate(36 + 7), 0});
    cases.push_back({"type byte only", FilterRequest("a").addr(1).raw({0}), 1});
    cases.push_back(
        {"url header cut short", FilterRequest("a").addr(1).url_host("abc").truncate(36 + 8 + 70), 1});
    cases.push_back(
        {"url text offset outside", FilterRequest("a").url_host("abc").url_desc(CBQ_URL_HOST, 4000, 3), 0});
    cases.push_back(
        {"url text runs past the end", FilterRequest("a").url_host("abc").url_desc(CBQ_URL_HOST, 76, 45), 0});
    // Added in 32 bits, 76 + 0xffffffff gives 75 and, in the next case, 0xfffffffe + 3 gives 1.
    // Both sums look as if they lay inside the request, so offset and length cannot be checked by
    // their plain sum.
    cases.push_back(
        {"url length wraps", FilterRequest("a").url_host("abc").url_desc(CBQ_URL_HOST, 76, 0xffffffff), 0});
    cases.push_back(
        {"url offset wraps", FilterRequest("a").url_host("abc").url_desc(CBQ_URL_HOST, 0xfffffffe, 3), 0});
    // The texts lie inside, but the item they make ends beyond the data.
    cases.push_back({"item after a url past the end",
                     FilterRequest("a").url_host("abc").url_desc(CBQ_URL_HOST, 0, 84).count(2), 1});
    // The first address is kept, the unknown type 5 ends the parsing, and the valid address behind
    // it is not added.
    cases.push_back({"type above 4", FilterRequest("a").addr(1).raw({5, 0, 0, 0, 0, 0, 0, 0}).addr(2), 1});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kr::IoctlReply r = add_filter(c.req);
        EXPECT_EQ(r.type, M_IOCACK);
        EXPECT_EQ(r.error, CBQ_E_INVAL);
        EXPECT_EQ(r.data.size(), static_cast<size_t>(CBQ_ERRBLK_SIZE));
        // The filter created by the request stays, with the items before
        // the faulty one.
        ASSERT_EQ(cbq_filters.count, 1u);
        EXPECT_EQ(filter(cbq_filters.head->handle)->items.count, c.kept);
        // The count of 1 above holds only if every case starts with an empty filter list.
        cbq_clear_filters();
    }
}

TEST_F(FiltersTest, AHeaderCutShortIsNeverRead) {
    std::vector<uint8_t> b = FilterRequest("a").bytes();
    // One byte less than the 36-byte header: the request is refused before a filter is created.
    b.resize(35);
    EXPECT_EQ(cmd(CBQ_ADD_FILTER, b).error, CBQ_E_INVAL);
    EXPECT_EQ(cbq_filters.count, 0u);
}

TEST_F(FiltersTest, HandlesThatDoNotFitAnswer22BeforeAnyChange) {
    const uint32_t a = new_filter(FilterRequest("a").addr(1));
    for (int code : {CBQ_DEL_FILTER, CBQ_RESET_FILTER}) {
        SCOPED_TRACE(code);
        std::vector<uint8_t> cut = handles_req({a, a});
        cut.resize(cut.size() - 1);  // the second handle is cut short
        EXPECT_EQ(cmd(code, cut).error, CBQ_E_INVAL);
        std::vector<uint8_t> huge;
        // One handle follows a count of 0xffffffff. In 32 bits that many 4-byte handles plus a
        // 4-byte count come to 0, so a length computed that way would seem to fit.
        put_bytes(huge, cbq_fl_handles_req{0xffffffff});
        put_bytes(huge, a);
        EXPECT_EQ(cmd(code, huge).error, CBQ_E_INVAL);

        // A complete record before the faulty one is applied.
        const uint32_t b = new_filter(FilterRequest("b").addr(2));
        // The first record is complete; the second announces two handles and brings only one.
        // Records are checked one at a time, so b is already deleted or emptied when the second is
        // refused.
        std::vector<uint8_t> two = handles_req({b});
        put_bytes(two, cbq_fl_handles_req{2});
        put_bytes(two, a);
        EXPECT_EQ(cmd(code, two).error, CBQ_E_INVAL);
        if (code == CBQ_DEL_FILTER) {
            EXPECT_EQ(filter(b), nullptr);
        } else {
            ASSERT_NE(filter(b), nullptr);
            EXPECT_EQ(filter(b)->items.count, 0u);
        }
        ASSERT_NE(filter(a), nullptr);
        // The handle of a was present and valid in each faulty record, yet its item is still
        // there: a record is checked as a whole before its first handle is acted on.
        EXPECT_EQ(filter(a)->items.count, 1u);
    }
}

// ------------------------------------------------------------ no memory

TEST_F(FiltersTest, NoMemoryForAnItemKeepsTheEarlierItems) {
    const uint32_t flh = new_filter("m");
    struct Case {
        const char *what;
        FilterRequest req;
        uint64_t nth;  // failing kmem allocation: item 2 (1, 2 are item 1 and its node)
        const char *trace;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"addr", FilterRequest("", flh).addr(1).addr(2), 3, "add_fl_items : no memory left for addr item"});
    // Here the second item itself is allocated and only its list node fails, so the item has to be
    // given up again for the count to stay at 1.
    cases.push_back({"addr node", FilterRequest("", flh).addr(1).addr(2), 4,
                     "add_fl_items : no memory left for addr item"});
    cases.push_back({"subnet", FilterRequest("", flh).addr(1).subnet(1, 2), 3,
                     "add_fl_items : no memory left for subnet item"});
    cases.push_back({"port", FilterRequest("", flh).addr(1).port(1, 2, 3), 3,
                     "add_fl_items : no memory left for addr item"});
    cases.push_back(
        {"tos", FilterRequest("", flh).addr(1).tos(1, 2), 3, "add_fl_items : no memory left for tos item"});
    cases.push_back({"url", FilterRequest("", flh).addr(1).url_host("h"), 3,
                     "add_fl_items : no memory left for url item"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        korvo_debug = 1;
        // Several cases expect the same message, so the log is emptied to keep an earlier one from
        // satisfying the check.
        kr::clear_strlog();
        // Armed right before the request and cleared right after it, so that the count starts with
        // the request's own allocations and later calls cannot fail by accident.
        kr::fail_nth_alloc(c.nth, kr::FAULT_KMEM);
        kr::IoctlReply r = add_filter(c.req);
        kr::clear_alloc_faults();
        EXPECT_EQ(r.error, CBQ_E_NOMEM);
        EXPECT_TRUE(has_trace(c.trace));
        // The request carries an empty name, so the "m" in the error block comes from the filter
        // that the handle selected.
        EXPECT_STREQ(errblk_of(r).fl.name, "m");
        EXPECT_EQ(filter(flh)->items.count, 1u);
        ASSERT_EQ(cmd(CBQ_RESET_FILTER, handles_req({flh})).error, 0);
    }
}

TEST_F(FiltersTest, NoMemoryForAUrlTextLeavesAConsistentItem) {
    const uint32_t flh = new_filter("m");
    std::array<UrlTok, CBQ_FL_URL_NDESC> t{};
    t[CBQ_URL_PROTO].text = "http";
    t[CBQ_URL_HOST].text = "h";
    t[CBQ_URL_PATH].text = "/%41";
    // kmem allocations: 1 item, 2 node, 3 proto text, 4 host text, 5 path
    // text, 6 path working copy, 7 decoded path.
    for (uint64_t nth : {3, 4, 5}) {
        SCOPED_TRACE(nth);
        korvo_debug = 1;
        kr::clear_strlog();
        kr::fail_nth_alloc(nth, kr::FAULT_KMEM);
        kr::IoctlReply r = add_filter(FilterRequest("", flh).url(t));
        kr::clear_alloc_faults();
        EXPECT_EQ(r.error, CBQ_E_NOMEM);
        EXPECT_TRUE(has_trace("save_url_token : no memory left"));
        const cbq_filter *f = filter(flh);
        ASSERT_NE(f->url_items, nullptr);
        for (const cbq_url_token &tok : f->url_items->url.tok) {
            // Length and text must be set or unset together; a length with a null text would send
            // readers of the token to a null pointer.
            EXPECT_EQ(tok.len == 0, tok.text == nullptr);
        }
        ASSERT_EQ(cmd(CBQ_RESET_FILTER, handles_req({flh})).error, 0);  // frees without a fault
    }
    // Without memory for unescaping the text stays as received.
    for (uint64_t nth : {6, 7}) {
        SCOPED_TRACE(nth);
        korvo_debug = 1;
        kr::clear_strlog();
        kr::fail_nth_alloc(nth, kr::FAULT_KMEM);
        kr::IoctlReply r = add_filter(FilterRequest("", flh).url(t));
        kr::clear_alloc_faults();
        // Unescaping is optional: a lack of memory for it is traced but does not fail the request,
        // and the path stays "/%41" where it would otherwise become "/A".
        EXPECT_EQ(r.error, 0);
        EXPECT_TRUE(has_trace("cbq_unescape_token : no memeory left"));
        EXPECT_EQ(tok_text(filter(flh)->url_items->url.tok[CBQ_URL_PATH]), "/%41");
        ASSERT_EQ(cmd(CBQ_RESET_FILTER, handles_req({flh})).error, 0);
    }
}

TEST_F(FiltersTest, NoMemoryForANewFilter) {
    // Creating a filter takes two allocations. Whichever fails, no filter may appear in the list,
    // even though the first had succeeded when the second fails.
    for (uint64_t nth : {1, 2}) {
        korvo_debug = 1;
        kr::clear_strlog();
        kr::fail_nth_alloc(nth, kr::FAULT_KMEM);
        kr::IoctlReply r = add_filter(FilterRequest("nomem").addr(1));
        kr::clear_alloc_faults();
        EXPECT_EQ(r.error, CBQ_E_NOMEM);
        EXPECT_TRUE(has_trace("cbq_add_filter : no memory left"));
        EXPECT_STREQ(errblk_of(r).fl.name, "nomem");
        EXPECT_EQ(cbq_filters.count, 0u);
    }
}

// ------------------------------------------------- configuration bracket

TEST_F(FiltersTest, LeavingTheFilterConfigurationReleasesHeldPackets) {
    korvo_debug = 2;
    EXPECT_EQ(cmd(CBQ_FL_CONFIG_ENTER, {0, 0, 0, 0}).error, 0);
    EXPECT_EQ(cbq_fl_configuring, 1);
    EXPECT_TRUE(has_trace("cbq_set_fl_config : entering config state"));

    // Puts a packet straight into a direction's hold queue. allocb() returns an empty message, so
    // the write pointer is moved to give it 60 bytes of length.
    auto hold = [](ifstate *ifs) {
        mblk_t *mp = allocb(60, BPRI_HI);
        mp->b_wptr += 60;
        (void)cbq_addq(&ifs->holdq, mp, nullptr, nullptr, CBQ_Q_FRONT);
    };
    hold(&mod_->out);
    hold(&mod_->in);
    mod_->in.configuring = 1;  // a direction in config mode keeps its packets

    kr::Sink *sink = kr::sink_of(*stream_);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(cmd(CBQ_FL_CONFIG_LEAVE, {0, 0, 0, 0}).error, 0);
    EXPECT_EQ(cbq_fl_configuring, 0);
    EXPECT_TRUE(has_trace("cbq_set_fl_config : leaving config state"));
    EXPECT_EQ(mod_->out.holdq.count, 0u);
    // Of the two held packets only the outbound one reaches the sink; the inbound one waits until
    // its own direction leaves configuration mode.
    EXPECT_EQ(sink->count(), 1u);
    EXPECT_EQ(mod_->in.holdq.count, 1u);
}

// ------------------------------------------------------------ daemon close

TEST_F(FiltersTest, TheDaemonsCloseFreesEveryFilter) {
    std::array<UrlTok, CBQ_FL_URL_NDESC> t{};
    t[CBQ_URL_HOST].text = "a%41";
    const uint32_t a = new_filter(FilterRequest("a").addr(1).url(t));
    new_filter(FilterRequest("b").port(1, 2, 3));
    // A bound filter would be refused by CBQ_DEL_FILTER; the close has to free it all the same,
    // together with the class tree that refers to it.
    bind_to_new_class(a);
    EXPECT_EQ(cmd(CBQ_FL_CONFIG_ENTER, {0, 0, 0, 0}).error, 0);

    korvo_debug = 2;
    close(ctl_);
    ctl_ = nullptr;
    EXPECT_EQ(cbq_filters.count, 0u);
    // The bracket was entered and not left, so the close itself must end it; otherwise filter
    // configuration would stay on with no daemon to finish it.
    EXPECT_EQ(cbq_fl_configuring, 0);
    EXPECT_TRUE(has_trace("cbq_clear_filters : deleting filter b"));
    EXPECT_TRUE(has_trace("cbq_clear_filters : deleting filter a"));
    EXPECT_EQ(out_->ifd.root_class, nullptr);
}

}  // namespace
}  // namespace korvo_test
