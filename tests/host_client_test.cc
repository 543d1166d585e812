// The client library's pieces that need no host: rates, error texts,
// request records checked against the kernel object itself, and the
// decoding of flow statistics pages and event bodies from buffers laid out
// by hand (the paging walk against a scripted peer on a socket).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>

#include "client.h"
#include "host_process.h"
#include "korvo_fixture.h"
#include "scripted_peer.h"

namespace {

TEST(ClientRates, ParseAndFormat) {
    struct Case {
        const char *text;
        bool ok;
        uint64_t bps;
    };
    const Case cases[] = {
        {"10M", true, 10'000'000},
        {"1.5k", true, 1500},
        {"64000", true, 64000},
        {"2G", true, 2'000'000'000},
        {"0.25M", true, 250'000},
        {"1K", true, 1000},
        {"", false, 0},
        {"M", false, 0},
        {"10X", false, 0},
        {"1.2.3", false, 0},
        {"-1", false, 0},
        {"1.5", false, 0},
        {"0.0001k", false, 0},
        {"99999999999999999999", false, 0},
        {"1.", false, 0},
        // As tc users type them: units in any case, with or without a
        // blank, and bytes per second for bps.
        {"10mbit", true, 10'000'000},
        {"4Mbit", true, 4'000'000},
        {"4m", true, 4'000'000},
        {"10 mbit", true, 10'000'000},
        {"512Kbit", true, 512'000},
        {"1gbit", true, 1'000'000'000},
        {"1Gbit/s", true, 1'000'000'000},
        {"2.5 G", true, 2'500'000'000},
        {"6gbit", true, 6'000'000'000},
        {"100kbps", true, 800'000},
        {"1mbps", true, 8'000'000},
        {"1.5 MBps", true, 12'000'000},
        {"1000bps", true, 8000},
        {"512kibit", true, 524'288},
        {"1mibps", true, 8'388'608},
        {"1bit", true, 1},
        {"10mbitz", false, 0},
        {"10 mb", false, 0},
        {"1ki", false, 0},
        {"mbit", false, 0},
        {"0.1kibit", false, 0},
        {"3000000000000 tbit", false, 0},
    };
    for (const Case &c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(kr::parse_rate(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.bps) << c.text;
        }
    }
    EXPECT_EQ(kr::format_rate(10'000'000), "10M");
    EXPECT_EQ(kr::format_rate(1500), "1500");
    EXPECT_EQ(kr::format_rate(3'000'000'000), "3G");
    EXPECT_EQ(kr::format_rate(0), "0");
}

TEST(ClientErrors, TextsAndErrorBlocks) {
    EXPECT_STREQ(kr::cbq_error_text(CBQ_E_PRIO), "priority above 7");
    EXPECT_STREQ(kr::cbq_error_text(CBQ_E_NOT_OWNER), "another control stream owns the configuration");
    EXPECT_STREQ(kr::cbq_error_text(0x7777), "unknown code");
    kr::CtlReply r;
    r.ack = true;
    r.error = CBQ_E_NO_CLASS;
    cbq_errblk e{};
    std::memcpy(e.ifc.name, "simeth0", 7);
    e.ifc.len = 7;
    e.ifc.handle = 3;
    e.cl.handle = 0x12;
    r.data.resize(sizeof e);
    std::memcpy(r.data.data(), &e, sizeof e);
    EXPECT_EQ(kr::describe_failure("bind", r),
              "bind: class not found (code 0x5): interface simeth0 (ifhandle 0x3), clhandle 0x12");
    r.ack = false;
    r.error = 71;
    r.data.clear();
    EXPECT_EQ(kr::describe_failure("x", r).rfind("x: ", 0), 0u);
}

// The builders' records as the kernel reads them.
class ClientRecords : public korvo_test::KorvoFixture {};

TEST_F(ClientRecords, AFilterWithEveryItemKindIsAccepted) {
    kr::Stream *d = open_daemon();
    ASSERT_NE(d, nullptr);
    std::vector<kr::FilterItem> items(6);
    items[0].type = CBQ_FL_ITEM_ADDR;
    items[0].addr = htonl(0x0a000001);
    items[1].type = CBQ_FL_ITEM_SUBNET;
    items[1].remote = true;
    items[1].addr = htonl(0x0a010000);
    items[1].mask = htonl(0xffff0000);
    items[2].type = CBQ_FL_ITEM_URL;
    items[2].url[2] = {"abc", 2};
    items[3].type = CBQ_FL_ITEM_PORT;
    items[3].rport = 80;
    items[3].proto = 6;
    items[4].type = CBQ_FL_ITEM_TOS;
    items[4].tos_mask = 0xf0;
    items[4].tos_match = 0x30;
    items[5].type = CBQ_FL_ITEM_URL;
    items[5].url[4] = {"/img", 3};
    items[5].url[5] = {".gif", 4};
    std::vector<uint8_t> req = kr::add_filter_record("mixed", 0, items);
    // The URL item after the header, the subnet and the address: 36 + 8 +
    // 12 = 56; 76 + 4 bytes of it; the port item at the next multiple of 8.
    EXPECT_EQ(cbq_wire_get<uint16_t>(req.data() + 56), CBQ_FL_ITEM_URL);
    EXPECT_EQ(cbq_wire_get<uint32_t>(req.data() + 56 + 4 + 2 * 12), 76u);  // host's text offset
    EXPECT_EQ(std::memcmp(req.data() + 56 + 76, "abc", 4), 0);
    EXPECT_EQ(cbq_wire_get<uint16_t>(req.data() + 136), CBQ_FL_ITEM_PORT);
    EXPECT_EQ(cbq_wire_get<uint16_t>(req.data() + 136 + 2), htons(0));
    EXPECT_EQ(cbq_wire_get<uint16_t>(req.data() + 136 + 4), htons(80));

    ASSERT_TRUE(command(*d, CBQ_FL_CONFIG_ENTER, kr::fl_config_record()).error == 0);
    kr::IoctlReply r = command(*d, CBQ_ADD_FILTER, req);
    ASSERT_EQ(r.type, M_IOCACK);
    ASSERT_EQ(r.error, 0);
    EXPECT_NE(kr::add_filter_reply_handle(r.data), 0u);
    ASSERT_EQ(command(*d, CBQ_FL_CONFIG_LEAVE, kr::fl_config_record()).error, 0);
    uint32_t h = kr::add_filter_reply_handle(r.data);
    r = command(*d, CBQ_DEL_FILTER, kr::fl_handles_record(std::span(&h, 1)));
    EXPECT_EQ(r.error, 0);
}

// ------------------------------------------------- class flow statistics

using korvo_test::ScriptedPeer;
using Answer = ScriptedPeer::Answer;

struct Item {
    const char *ifname = "simeth0_out";
    const char *clname = "web";
    uint32_t laddr = 0x0a000001;  // host order here
    uint32_t raddr = 0x0a00010a;
    uint8_t proto = 6;
    uint16_t lport = 40000;
    uint16_t rport = 80;
    uint8_t tos = 0;
    uint32_t npackets = 0;
    uint32_t nbytes = 0;
    uint32_t url_len = 0;  // written only with a URL, as the kernel does
    int64_t first = 0;
    int64_t last = 0;
};

// Writes an entry's fixed part at `at` as the kernel lays it out.
void put_entry(std::vector<uint8_t> &buf, size_t at, const Item &it) {
    cbq_cl_flow_entry e{};
    e.ifname = kr::make_name(it.ifname);
    e.clname = kr::make_name(it.clname);
    e.laddr = htonl(it.laddr);
    e.raddr = htonl(it.raddr);
    e.proto = it.proto;
    e.lport = htons(it.lport);
    e.rport = htons(it.rport);
    e.tos = it.tos;
    e.npackets = it.npackets;
    e.nbytes = it.nbytes;
    e.url_len = it.url_len;
    e.first_time = it.first;
    e.last_time = it.last;
    ASSERT_LE(at + sizeof e, buf.size());
    std::memcpy(buf.data() + at, &e, sizeof e);
}

void put_text(std::vector<uint8_t> &buf, size_t at, const std::string &text) {
    ASSERT_LE(at + text.size() + 1, buf.size());
    std::memcpy(buf.data() + at, text.c_str(), text.size() + 1);
}

void put_header(std::vector<uint8_t> &buf, uint32_t count, uint32_t flhandle, uint32_t ithandle) {
    cbq_cl_flow_stats_req h{3, 5, count, flhandle, ithandle, 0};
    std::memcpy(buf.data(), &h, sizeof h);
}

TEST(ClientFlowStats, RecordsCarryTheHandlesAndRoom) {
    std::vector<uint8_t> req = kr::cl_flow_stats_record(3, 5, 0x11, 0x22);
    ASSERT_EQ(req.size(), kr::kClFlowStatsSize);
    const auto h = cbq_wire_get<cbq_cl_flow_stats_req>(req.data());
    EXPECT_EQ(h.ifhandle, 3u);
    EXPECT_EQ(h.clhandle, 5u);
    EXPECT_EQ(h.count, 0u);
    EXPECT_EQ(h.flhandle, 0x11u);
    EXPECT_EQ(h.ithandle, 0x22u);
    EXPECT_TRUE(std::all_of(req.begin() + 24, req.end(), [](uint8_t b) { return b == 0; }));

    std::vector<uint8_t> n = kr::num_cl_flows_record(3, 5);
    ASSERT_EQ(n.size(), 12u);
    cbq_wire_put<uint32_t>(n.data() + 8, 7);
    EXPECT_EQ(kr::num_cl_flows_reply(n), 7u);
    EXPECT_FALSE(kr::num_cl_flows_reply(std::span(n.data(), 11)));
}

// Entries start at 24 and every next one at the first multiple of 8 at or
// after the end of the previous entry's fixed part or URL text and NUL.
TEST(ClientFlowStats, EntriesAndUrlTextsAtTheirOffsets) {
    {
        // The first item without a URL, the second with 30 characters, in
        // 24 + 112 + 112 + 31 bytes: the text and NUL fill the last 31.
        std::vector<uint8_t> buf(24 + 112 + 112 + 31, 0);
        const std::string url = "http://example.com/abcdefghijk";
        ASSERT_EQ(url.size(), 30u);
        put_header(buf, 2, 0, 0);
        Item a;
        a.tos = 0x10;
        a.npackets = 12;
        a.nbytes = 18000;
        a.first = 1'000'000'000;
        a.last = 2'500'000'000;
        put_entry(buf, 24, a);
        Item b;
        b.url_len = 30;
        b.npackets = 3;
        put_entry(buf, 136, b);
        put_text(buf, 248, url);
        std::string err;
        auto page = kr::parse_cl_flow_stats_reply(buf, &err);
        ASSERT_TRUE(page) << err;
        EXPECT_TRUE(page->done());
        ASSERT_EQ(page->entries.size(), 2u);
        const kr::ClFlowEntry &e0 = page->entries[0];
        EXPECT_EQ(e0.ifname, "simeth0_out");
        EXPECT_EQ(e0.clname, "web");
        EXPECT_EQ(e0.laddr, htonl(0x0a000001));
        EXPECT_EQ(e0.raddr, htonl(0x0a00010a));
        EXPECT_EQ(e0.proto, 6);
        EXPECT_EQ(e0.lport, 40000);
        EXPECT_EQ(e0.rport, 80);
        EXPECT_EQ(e0.tos, 0x10);
        EXPECT_EQ(e0.npackets, 12u);
        EXPECT_EQ(e0.nbytes, 18000u);
        EXPECT_EQ(e0.first_time, 1'000'000'000);
        EXPECT_EQ(e0.last_time, 2'500'000'000);
        EXPECT_FALSE(e0.has_url);
        const kr::ClFlowEntry &e1 = page->entries[1];
        EXPECT_TRUE(e1.has_url);
        EXPECT_EQ(e1.url, url);
        EXPECT_EQ(e1.url_len, 30u);
        EXPECT_FALSE(e1.url_truncated);
        EXPECT_EQ(e1.npackets, 3u);
    }
    {
        // URLs that move the next entry to a multiple of 8: a text of 9
        // characters ends at 146, the next entry starts at 152.  That one's
        // length counts more than its text (a URL record may count a part
        // its text form leaves out): the text's NUL places the third entry
        // (at 280; its length would have put it at 288).
        std::vector<uint8_t> buf(400, 0);
        put_header(buf, 3, 9, 0);
        Item a;
        a.url_len = 9;
        a.lport = 1;
        put_entry(buf, 24, a);
        put_text(buf, 136, "http://a/");
        Item b;
        b.lport = 2;
        b.url_len = 20;
        put_entry(buf, 152, b);
        put_text(buf, 264, "http://b/x");
        Item c;
        c.lport = 3;
        put_entry(buf, 280, c);
        std::string err;
        auto page = kr::parse_cl_flow_stats_reply(buf, &err);
        ASSERT_TRUE(page) << err;
        ASSERT_EQ(page->entries.size(), 3u);
        EXPECT_EQ(page->flhandle, 9u);
        EXPECT_FALSE(page->done());
        EXPECT_EQ(page->entries[0].url, "http://a/");
        EXPECT_EQ(page->entries[1].lport, 2);
        EXPECT_EQ(page->entries[1].url, "http://b/x");
        EXPECT_EQ(page->entries[1].url_len, 20u);
        EXPECT_FALSE(page->entries[1].url_truncated);
        EXPECT_EQ(page->entries[2].lport, 3);
        EXPECT_FALSE(page->entries[2].has_url);
    }
}

// A first entry whose URL does not fit comes cut, its NUL the reply's last
// byte and the full length in its field.
TEST(ClientFlowStats, ATruncatedFirstUrlKeepsItsFullLength) {
    std::vector<uint8_t> buf(24 + 112 + 20, 0);
    put_header(buf, 1, 0, 0);
    Item a;
    a.url_len = 30;
    put_entry(buf, 24, a);
    put_text(buf, 136, "http://example.com/");  // 19 characters and the NUL
    std::string err;
    auto page = kr::parse_cl_flow_stats_reply(buf, &err);
    ASSERT_TRUE(page) << err;
    ASSERT_EQ(page->entries.size(), 1u);
    EXPECT_EQ(page->entries[0].url, "http://example.com/");
    EXPECT_EQ(page->entries[0].url_len, 30u);
    EXPECT_TRUE(page->entries[0].url_truncated);
}

TEST(ClientFlowStats, MalformedRepliesAreRefused) {
    struct Case {
        const char *name;
        std::function<std::vector<uint8_t>()> build;
        const char *error;
    };
    const Case cases[] = {
        {"shorter than the header", [] { return std::vector<uint8_t>(23, 0); },
         "reply of 23 bytes is shorter than its header"},
        {"more entries than bytes",
         [] {
             std::vector<uint8_t> b(24 + 112 + 50, 0);
             put_header(b, 2, 0, 0);
             put_entry(b, 24, Item{});
             return b;
         },
         "reply says 2 entries but holds 1"},
        {"a URL without its NUL",
         [] {
             std::vector<uint8_t> b(24 + 112 + 8, 0);
             put_header(b, 1, 0, 0);
             Item a;
             a.url_len = 8;
             put_entry(b, 24, a);
             std::memcpy(b.data() + 136, "http://x", 8);
             return b;
         },
         "the URL text of entry 1 has no NUL inside the reply"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_FALSE(kr::parse_cl_flow_stats_reply(c.build(), &err));
        EXPECT_EQ(err, c.error);
    }
}

// The walk repeats the request with the handles each reply returns until
// both are 0; an item whose URL did not fit opens the next page.
TEST(ClientFlowStats, TheWalkReadsEveryPage) {
    const std::string url = "http://example.com/a-long-enough-path";
    std::mutex mu;  // the peer's thread records, the test reads
    std::vector<cbq_cl_flow_stats_req> asked;
    ScriptedPeer peer([&](int cmd, const std::vector<uint8_t> &req) {
        EXPECT_EQ(cmd, CBQ_GET_CL_FLOW_STATS);
        EXPECT_EQ(req.size(), kr::kClFlowStatsSize);
        const auto h = cbq_wire_get<cbq_cl_flow_stats_req>(req.data());
        {
            std::lock_guard<std::mutex> g(mu);
            asked.push_back(h);
        }
        std::vector<uint8_t> buf = req;
        if (h.flhandle == 0) {
            // First page: one item; the flow's second did not fit.
            put_header(buf, 1, 4, 2);
            Item a;
            a.lport = 1;
            put_entry(buf, 24, a);
        } else if (h.flhandle == 4 && h.ithandle == 2) {
            put_header(buf, 2, 0, 0);
            Item b;
            b.lport = 1;
            b.url_len = static_cast<uint32_t>(url.size());
            put_entry(buf, 24, b);
            put_text(buf, 136, url);
            Item c;
            c.lport = 2;
            put_entry(buf, (136 + url.size() + 1 + 7) / 8 * 8, c);
        } else {
            ADD_FAILURE() << "unexpected request from flow " << h.flhandle << " item " << h.ithandle;
        }
        return Answer{0, buf, {}};
    });
    std::string err;
    auto c = kr::Client::connect(peer.path(), &err);
    ASSERT_TRUE(c) << err;
    std::vector<kr::ClFlowEntry> got;
    ASSERT_TRUE(kr::read_cl_flows(*c, 3, 5, &got, &err)) << err;
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].ifhandle, 3u);
    EXPECT_EQ(asked[1].clhandle, 5u);
    EXPECT_EQ(asked[1].flhandle, 4u);
    EXPECT_EQ(asked[1].ithandle, 2u);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[0].has_url);
    EXPECT_EQ(got[1].url, url);
    EXPECT_FALSE(got[1].url_truncated);
    EXPECT_EQ(got[2].lport, 2);
}

// A failing reply names the page; a reply that returns the handles it was
// asked with and no entry would loop for ever and is refused.
TEST(ClientFlowStats, TheWalkStopsOnFailuresAndOnNoProgress) {
    std::atomic<int> calls = 0;
    ScriptedPeer peer([&](int, const std::vector<uint8_t> &req) {
        ++calls;
        const auto h = cbq_wire_get<cbq_cl_flow_stats_req>(req.data());
        std::vector<uint8_t> buf = req;
        if (h.clhandle == 5) {
            if (h.flhandle == 0) {
                put_header(buf, 1, 8, 0);
                put_entry(buf, 24, Item{});
                return Answer{0, buf, {}};
            }
            cbq_errblk e{};
            e.ifc.handle = 3;
            std::vector<uint8_t> blk(sizeof e);
            std::memcpy(blk.data(), &e, sizeof e);
            return Answer{CBQ_E_NO_FLOW, blk, {}};
        }
        put_header(buf, 0, 6, 1);  // clhandle 6: no entry, handles as asked
        return Answer{0, buf, {}};
    });
    std::string err;
    auto c = kr::Client::connect(peer.path(), &err);
    ASSERT_TRUE(c) << err;
    std::vector<kr::ClFlowEntry> got;
    EXPECT_FALSE(kr::read_cl_flows(*c, 3, 5, &got, &err));
    EXPECT_EQ(
        err,
        "CBQ_GET_CL_FLOW_STATS from flow 0x8 item 0x0: flow or item not found (code 0x1c): ifhandle 0x3");
    // Its first request (flow 0) answers flow 6 item 1; asked again there
    // it answers the same with no entry.
    calls = 0;
    got.clear();
    EXPECT_FALSE(kr::read_cl_flows(*c, 3, 6, &got, &err));
    EXPECT_EQ(err, "CBQ_GET_CL_FLOW_STATS does not advance: flow 0x6 item 0x1 again with no entry");
    EXPECT_EQ(calls, 2);
}

// ------------------------------------------------------------- events

// A flow event as the kernel sends it: the 2760-byte block, then the URL
// text blocks; the host joins the blocks in one frame.
struct FlowEventBuilder {
    cbq_event_flows ev{};
    std::vector<uint8_t> texts;
    FlowEventBuilder(uint32_t code, const char *ifname) {
        ev.hdr.code = code;
        ev.hdr.name = kr::make_name(ifname);
    }
    cbq_flow_entry &add(uint16_t lport, const std::string &url = "") {
        cbq_flow_entry &e = ev.entry[ev.count++];
        e.laddr = htonl(0x0a000001);
        e.raddr = htonl(0x0a00010a);
        e.proto = 6;
        e.lport = htons(lport);
        e.rport = htons(80);
        if (!url.empty()) {
            e.url_len = static_cast<uint32_t>(url.size());
            texts.insert(texts.end(), url.begin(), url.end());
            texts.push_back(0);
        }
        return e;
    }
    kr::CtlMessage message() const {
        kr::CtlMessage m{0, std::vector<uint8_t>(sizeof ev)};
        std::memcpy(m.data.data(), &ev, sizeof ev);
        m.data.insert(m.data.end(), texts.begin(), texts.end());
        return m;
    }
};

TEST(ClientEvents, AMessageSplitsIntoItsBlockAndTheBytesBehind) {
    FlowEventBuilder b(CBQ_EV_FLOW_STATS, "simeth0");
    b.add(1, "http://a/");
    b.ev.hdr.lost = 4;
    auto e = kr::decode_event(b.message());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, uint32_t{CBQ_EV_FLOW_STATS});
    EXPECT_EQ(e->lost, 4u);
    EXPECT_EQ(e->name, "simeth0");
    EXPECT_EQ(e->raw.size(), size_t{CBQ_EVENT_SIZE});
    EXPECT_EQ(std::string(e->more.begin(), e->more.end()), std::string("http://a/\0", 10));

    EXPECT_FALSE(kr::decode_event(kr::CtlMessage{0, std::vector<uint8_t>(CBQ_EVENT_SIZE - 1)}));
    EXPECT_FALSE(kr::decode_event(kr::CtlMessage{1 /* M_PROTO */, std::vector<uint8_t>(CBQ_EVENT_SIZE)}));
}

// Twenty entries, some with URLs: each text goes to its own entry, in
// order; the head names the bare interface; halves as filled.
TEST(ClientEvents, AFullFlowStatisticsEventWithItsUrlTexts) {
    FlowEventBuilder b(CBQ_EV_FLOW_STATS, "simeth0");
    auto url_of = [](int k) { return "http://host" + std::to_string(k) + "/" + std::string(k * 7, 'p'); };
    for (int k = 0; k < CBQ_FLOW_EV_MAX; ++k) {
        cbq_flow_entry &e = b.add(static_cast<uint16_t>(1000 + k), k % 3 == 1 ? url_of(k) : "");
        if (k % 2 == 0) {
            e.out_clname = kr::make_name("web");
            e.out_tos = 0x28;
            e.out_npackets = 10u + k;
            e.out_nbytes = 15000u + k;
            e.out_first_time = 1000 + k;
            e.out_last_time = 2000 + k;
        } else {
            e.in_clname = kr::make_name("abcdefghijklmnopqrst");  // 20 characters
            e.in_tos = 0x10;
            e.in_npackets = 20u + k;
            e.in_nbytes = 30000u + k;
            e.in_first_time = 3000 + k;
            e.in_last_time = 4000 + k;
        }
    }
    auto e = kr::decode_event(b.message());
    ASSERT_TRUE(e);
    std::string err;
    auto f = kr::decode_flow_event(*e, &err);
    ASSERT_TRUE(f) << err;
    EXPECT_EQ(f->ifname, "simeth0");
    ASSERT_EQ(f->entries.size(), size_t{CBQ_FLOW_EV_MAX});
    for (int k = 0; k < CBQ_FLOW_EV_MAX; ++k) {
        SCOPED_TRACE(k);
        const kr::FlowEventEntry &en = f->entries[k];
        EXPECT_EQ(en.lport, 1000 + k);
        EXPECT_EQ(en.rport, 80);
        EXPECT_EQ(en.laddr, htonl(0x0a000001));
        EXPECT_EQ(en.proto, 6);
        EXPECT_EQ(en.has_url, k % 3 == 1);
        EXPECT_EQ(en.url, k % 3 == 1 ? url_of(k) : "");
        const kr::FlowHalf &used = k % 2 == 0 ? en.out : en.in;
        const kr::FlowHalf &unused = k % 2 == 0 ? en.in : en.out;
        EXPECT_FALSE(unused.used());
        EXPECT_EQ(used.clname, k % 2 == 0 ? "web" : "abcdefghijklmnopqrst");
        EXPECT_EQ(used.tos, k % 2 == 0 ? 0x28 : 0x10);
        EXPECT_EQ(used.npackets, k % 2 == 0 ? 10u + k : 20u + k);
        EXPECT_EQ(used.nbytes, k % 2 == 0 ? 15000u + k : 30000u + k);
        EXPECT_EQ(used.first_time, k % 2 == 0 ? 1000 + k : 3000 + k);
        EXPECT_EQ(used.last_time, k % 2 == 0 ? 2000 + k : 4000 + k);
    }

    // A new-flow event: one entry, no texts.
    FlowEventBuilder n(CBQ_EV_NEW_FLOW, "simeth0");
    n.add(40000).out_clname = kr::make_name("web");
    e = kr::decode_event(n.message());
    ASSERT_TRUE(e);
    f = kr::decode_flow_event(*e, &err);
    ASSERT_TRUE(f) << err;
    ASSERT_EQ(f->entries.size(), 1u);
    EXPECT_EQ(f->entries[0].out.clname, "web");
    EXPECT_FALSE(f->entries[0].has_url);
}

TEST(ClientEvents, FlowEventsWhoseTextsDoNotMatchAreRefused) {
    struct Case {
        const char *name;
        std::function<kr::CtlMessage()> build;
        const char *error;
    };
    const Case cases[] = {
        {"a text shorter than its length",
         [] {
             FlowEventBuilder b(CBQ_EV_FLOW_STATS, "simeth0");
             b.add(1, "http://a/").url_len = 12;
             return b.message();
         },
         "entry 1 announces a URL of 12 characters that the text blocks behind the event do not hold"},
        {"a text longer than its length",
         [] {
             FlowEventBuilder b(CBQ_EV_FLOW_STATS, "simeth0");
             b.add(1, "http://a/").url_len = 5;
             return b.message();
         },
         "entry 1 announces a URL of 5 characters that the text blocks behind the event do not hold"},
        {"texts missing",
         [] {
             FlowEventBuilder b(CBQ_EV_FLOW_STATS, "simeth0");
             b.add(1, "http://a/");
             b.add(2, "http://b/");
             b.texts.resize(10);
             return b.message();
         },
         "entry 2 announces a URL of 9 characters that the text blocks behind the event do not hold"},
        {"bytes left over",
         [] {
             FlowEventBuilder b(CBQ_EV_FLOW_STATS, "simeth0");
             b.add(1, "http://a/");
             b.texts.push_back('x');
             return b.message();
         },
         "1 bytes follow the URL texts of the entries"},
        {"21 entries",
         [] {
             FlowEventBuilder b(CBQ_EV_FLOW_STATS, "simeth0");
             b.ev.count = 21;
             return b.message();
         },
         "entry count 21 is above 20"},
        {"not a flow event",
         [] {
             FlowEventBuilder b(CBQ_EV_CL_STATS, "simeth0_out");
             return b.message();
         },
         "not a flow event"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto e = kr::decode_event(c.build());
        ASSERT_TRUE(e);
        std::string err;
        EXPECT_FALSE(kr::decode_flow_event(*e, &err));
        EXPECT_EQ(err, c.error);
    }
}

TEST(ClientEvents, EventMasksByNumberAndName) {
    struct Case {
        const char *text;
        bool ok;
        uint32_t mask;
    };
    const Case cases[] = {
        {"flows,stats,config", true, 0x20 | 0x40 | 0x80 | 0x1 | 0x2},
        {"0x60", true, 0x60},
        {"96", true, 0x60},
        {"all", true, 0x3ff},
        {"newflow,dynbind", true, 0x220},
        {"new-flow,daemon-gone", true, 0x24},
        {"attach,detach,dynamic", true, 0x318},
        {"", false, 0},
        {"0", false, 0},
        {"0x400", false, 0},
        {"12abc", false, 0},
        {"flows,,stats", false, 0},
        {"bogus", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t m = 0;
        std::string err;
        EXPECT_EQ(kr::parse_event_mask(c.text, &m, &err), c.ok) << err;
        if (c.ok) {
            EXPECT_EQ(m, c.mask);
        } else {
            EXPECT_FALSE(err.empty());
        }
    }
}

}  // namespace

namespace {

// The daemon's 64-bit counters: a kernel counter that wraps (it counts
// modulo 2^31 - 1) keeps growing in the sum of its deltas.
TEST(CounterExtension, AWrapKeepsTheSumGrowing) {
    const uint32_t readings[] = {0x7ffffff0U, 0x7ffffffeU, 5U, 100U, 100U};
    uint64_t total = readings[0];
    for (size_t i = 1; i < sizeof readings / sizeof readings[0]; i++) {
        total += kr::ctr31_delta(readings[i - 1], readings[i]);
    }
    EXPECT_EQ(total, 0x7fffffffULL + 100);
    static_assert(kr::ctr31_delta(10, 10) == 0);
}

// A reset (to 0, or an ancestor losing a descendant's counts) is no wrap:
// the sum stays where it was instead of jumping by 2^31.
TEST(CounterExtension, AResetAddsNothing) {
    struct Case {
        uint32_t prev, cur;
        uint64_t delta;
    };
    const Case cases[] = {
        {5000, 0, 0},                         // reset of the class
        {5000, 3000, 0},                      // a descendant's reset taken out of the ancestor
        {0x7fffff00U, 0x10U, 0xffU + 0x10U},  // a wrap
        {0x40000000U, 0x3fffffffU, 0},        // a drop by one: no counter grows by 2^31 - 2
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kr::ctr31_delta(c.prev, c.cur), c.delta) << c.prev << " -> " << c.cur;
    }
}

}  // namespace
