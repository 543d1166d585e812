// The client library's pieces that need no host: rates, error texts, and
// request records checked against the kernel object itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "client.h"
#include "korvo_fixture.h"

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

}  // namespace
