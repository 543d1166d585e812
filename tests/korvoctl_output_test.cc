// korvoctl's print path without a host: the flow table and its JSON, the
// event lines and their JSON, from records and events built by hand.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client.h"
#include "output.h"
#include "traffic.h"

namespace {

using korvoctl::Row;

// Times are nanoseconds. "Now" is fixed at 1000 seconds, so every age and every absolute time in
// the expected strings can be worked out exactly.
constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kNow = 1000 * kSec;

std::string captured(const std::function<void(FILE *)> &print) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    print(f);
    // open_memstream settles buf and len only on a flush or close, so the stream is closed before
    // they are read. The buffer was allocated by the library and is freed here after the copy.
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

// Addresses are in network byte order but ports are plain host numbers, unlike the raw
// cbq_flow_entry records further down, whose ports go through htons. The flow began 12.345 s ago
// and was last seen 0.85 s ago.
kr::ClFlowEntry web_entry() {
    kr::ClFlowEntry e;
    e.ifname = "simeth0_out";
    e.clname = "web";
    e.laddr = htonl(0x0a000001);
    e.raddr = htonl(0x0a00010a);
    e.proto = 6;
    e.lport = 40000;
    e.rport = 80;
    e.npackets = 1234;
    e.nbytes = 1851000;
    e.first_time = kNow - 12'345'000'000;
    e.last_time = kNow - 850'000'000;
    return e;
}

TEST(KorvoctlOutput, FlowTableAndJson) {
    kr::ClFlowEntry a = web_entry();
    kr::ClFlowEntry b = web_entry();
    b.lport = 40002;
    b.tos = 0x28;
    b.npackets = 7;
    b.nbytes = 900;
    b.first_time = kNow - 312 * kSec;
    b.last_time = kNow - 3 * kSec;
    b.has_url = true;
    b.url = "http://example.com/a\tb";
    b.url_len = 40;
    b.url_truncated = true;
    std::vector<Row> rows{korvoctl::flow_row(a, kNow), korvoctl::flow_row(b, kNow)};
    // The row made from an empty entry supplies the column headings, so the header can be printed
    // even when there are no rows. Column widths follow the widest cell.
    EXPECT_EQ(captured([&](FILE *f) {
                  korvoctl::print_table(f, korvoctl::flow_row(kr::ClFlowEntry{}, kNow), rows);
              }),
              "LOCAL           REMOTE        PROTO  TOS   PACKETS    BYTES      FIRST       LAST  URL\n"
              "10.0.0.1:40000  10.0.1.10:80  tcp    0x00     1234  1851000  12.3s ago  850ms ago  -\n"
              "10.0.0.1:40002  10.0.1.10:80  tcp    0x28        7      900  5m12s ago   3.0s ago  "
              "http://example.com/a\\x09b...\n");
    // JSON carries raw values where the table carries readable ones: 1000 s - 12.345 s gives
    // first_ns 987655000000. Address and port become separate keys, and a missing URL is null
    // instead of "-".
    EXPECT_EQ(
        korvoctl::json_object(rows[0]),
        "{\"local_addr\":\"10.0.0.1\",\"local_port\":40000,\"remote_addr\":\"10.0.1.10\",\"remote_port\":80,"
        "\"proto\":6,\"tos\":0,\"packets\":1234,\"bytes\":1851000,\"first_ns\":987655000000,"
        "\"last_ns\":999150000000,\"url\":null,\"url_len\":0,\"url_truncated\":false}");
    // The search string includes the closing quote, so it finds the url key and not url_len; the
    // comparison runs from there to the end of the object.
    EXPECT_EQ(korvoctl::json_object(rows[1]).substr(korvoctl::json_object(rows[1]).find("\"url\"")),
              "\"url\":\"http://example.com/a\\u0009b\",\"url_len\":40,\"url_truncated\":true}");
    // No flows: the header alone.
    EXPECT_EQ(
        captured([&](FILE *f) { korvoctl::print_table(f, korvoctl::flow_row(kr::ClFlowEntry{}, kNow), {}); }),
        "LOCAL  REMOTE  PROTO  TOS  PACKETS  BYTES  FIRST  LAST  URL\n");
}

TEST(KorvoctlOutput, AgesAndEscapes) {
    struct Case {
        int64_t ago;
        const char *text;
    };
    // Ages are cut, not rounded: 59.99 s prints as 59.9s, so it never reads 60.0s. From a minute
    // on, two units are shown, the second padded to two digits. A time in the future counts as
    // 0ms.
    const Case cases[] = {
        {850'000'000, "850ms ago"},
        {12'345'000'000, "12.3s ago"},
        {59'990'000'000, "59.9s ago"},
        {312 * kSec, "5m12s ago"},
        {2 * 3600 * kSec + 180 * kSec, "2h03m ago"},
        {(3 * 86400 + 4 * 3600) * kSec, "3d04h ago"},
        {-5 * kSec, "0ms ago"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(korvoctl::age_text(kNow - c.ago, kNow), c.text) << c.ago;
    }
    // Time 0 means that no time was recorded; taken as a real time it would read as an age of 1000
    // s.
    EXPECT_EQ(korvoctl::age_text(0, kNow), "-");
    EXPECT_EQ(korvoctl::json_string(std::string("a\"b\\c\n\x01\xff", 8)),
              "\"a\\\"b\\\\c\\u000a\\u0001\\u00ff\"");
    // Spaces pass unchanged, but the backslash is escaped too, so a literal one can't be mistaken
    // for the start of an escape.
    EXPECT_EQ(korvoctl::printable(std::string("a b\\\x7f\xc3", 6)), "a b\\x5c\\x7f\\xc3");
}

// Events built the way the kernel sends them.
kr::CtlEvent event_of(const void *body, size_t size, const std::vector<uint8_t> &more = {}) {
    // One sized vector filled by copies: GCC 12 at -O2 misreports an insert
    // behind a block of this size as out of bounds.
    kr::CtlMessage m{0, std::vector<uint8_t>(CBQ_EVENT_SIZE + more.size(), 0)};
    // The body goes at the front and whatever it leaves of the fixed block stays zero. Extra bytes
    // always begin at CBQ_EVENT_SIZE, however short the body is.
    std::memcpy(m.data.data(), body, size);
    if (!more.empty()) {
        std::memcpy(m.data.data() + CBQ_EVENT_SIZE, more.data(), more.size());
    }
    // The result is dereferenced directly, so callers must pass a body that decode_event accepts.
    return *kr::decode_event(m);
}

kr::CtlEvent header_event(uint32_t code, const char *name, uint32_t lost = 0) {
    cbq_event_hdr h{};
    h.code = code;
    h.lost = lost;
    h.name = kr::make_name(name);
    return event_of(&h, sizeof h);
}

// text joins all lines of one event, each ended by a newline; json holds one object per row, in
// the same order.
struct Rendered {
    std::string text;
    std::vector<std::string> json;
};

Rendered render(const kr::CtlEvent &e) {
    Rendered r;
    std::string err;
    for (const Row &row : korvoctl::event_rows(e, kNow, &err)) {
        r.text += korvoctl::line_text(row) + "\n";
        r.json.push_back(korvoctl::json_object(row));
    }
    // An event rendered here must decode without complaint. The malformed case at the end calls
    // event_rows itself because it expects a message.
    EXPECT_EQ(err, "");
    return r;
}

TEST(KorvoctlOutput, EventLines) {
    cbq_event_flows flows{};
    flows.hdr.code = CBQ_EV_FLOW_STATS;
    flows.hdr.name = kr::make_name("simeth0");
    flows.count = 2;
    // Every slot gets the same endpoints, but count decides how many are printed. Ports are in
    // network byte order here, as in the kernel's record.
    for (cbq_flow_entry &e : flows.entry) {
        e.laddr = htonl(0x0a000001);
        e.raddr = htonl(0x0a00010a);
        e.proto = 6;
        e.lport = htons(40000);
        e.rport = htons(80);
    }
    // Only the out side has a class name, so the line for this entry has no "in" part. The second
    // entry names both sides and prints both.
    flows.entry[0].out_clname = kr::make_name("web");
    flows.entry[0].out_tos = 0x28;
    flows.entry[0].out_npackets = 10;
    flows.entry[0].out_nbytes = 15000;
    flows.entry[0].out_first_time = kNow - 70 * kSec;
    // 60.2 s ago prints as 1m00s, since ages over a minute drop the fraction.
    flows.entry[0].out_last_time = kNow - 60 * kSec - 200'000'000;
    flows.entry[1].in_clname = kr::make_name("root");
    flows.entry[1].in_npackets = 4;
    flows.entry[1].in_nbytes = 240;
    flows.entry[1].in_first_time = kNow - 65 * kSec;
    flows.entry[1].in_last_time = kNow - 61 * kSec;
    flows.entry[1].out_clname = kr::make_name("web");
    flows.entry[1].out_npackets = 2;
    flows.entry[1].out_nbytes = 3000;
    flows.entry[1].out_first_time = kNow - 64 * kSec;
    flows.entry[1].out_last_time = kNow - 62 * kSec;
    // The length counts the 18 characters of the URL without its closing zero byte. The first
    // entry announces 0 and so has no text in the block.
    flows.entry[1].url_len = 18;
    const std::string url = "http://a.example/x";
    std::vector<uint8_t> texts(url.begin(), url.end());
    texts.push_back(0);

    cbq_event_flows fresh{};
    fresh.hdr.code = CBQ_EV_NEW_FLOW;
    fresh.hdr.name = kr::make_name("simeth0");
    fresh.hdr.lost = 2;
    fresh.count = 1;
    // The endpoints, class and tos are taken from the finished first entry, then the counters are
    // cleared. The text line of a new flow leaves the counters out, while its JSON keeps them as
    // zeros.
    fresh.entry[0] = flows.entry[0];
    fresh.entry[0].out_npackets = fresh.entry[0].out_nbytes = 0;
    fresh.entry[0].out_first_time = fresh.entry[0].out_last_time = 0;

    cbq_event_cl_stats cs{};
    cs.hdr.code = CBQ_EV_CL_STATS;
    cs.hdr.name = kr::make_name("simeth0_out");
    cs.clname = kr::make_name("bulk");
    cs.npackets = 100;
    cs.nbytes = 150000;
    cs.borrows = 7;
    cs.drops = 3;
    cs.bdrops = 4500;
    cs.created = kNow - 30 * kSec;

    cbq_event_dyn_filter df{};
    df.hdr.code = CBQ_EV_DYN_FILTER;
    df.hdr.name = kr::make_name("ftp-data-1");
    df.flhandle = 0x12;
    df.laddr = htonl(0x0a000001);
    df.raddr = htonl(0x0a00011e);
    df.proto = 6;
    df.lport = htons(0);
    df.rport = htons(20);

    cbq_event_dyn_bind db{};
    db.hdr.code = CBQ_EV_DYN_BIND;
    db.hdr.name = kr::make_name("simeth0");
    // Direction 2 prints as "out".
    db.dir = 2;
    db.clname = kr::make_name("bulk");
    db.flname = kr::make_name("ftp-data-1");

    struct Case {
        kr::CtlEvent ev;
        const char *text;
    };
    // "lost" ends the line only when it isn't 0. An event with an empty name prints its kind
    // alone, and a code with no known kind is shown as a number in place of being dropped.
    const Case cases[] = {
        {header_event(CBQ_EV_ENTER_CONFIG, "simeth0_out"), "config-enter simeth0_out\n"},
        {header_event(CBQ_EV_LEAVE_CONFIG, "simeth0_in", 3), "config-leave simeth0_in lost 3\n"},
        {header_event(CBQ_EV_DAEMON_GONE, ""), "daemon-gone\n"},
        {header_event(CBQ_EV_IF_ATTACH, "simeth1_in"), "attach simeth1_in\n"},
        {header_event(CBQ_EV_IF_DETACH, "simeth1_in"), "detach simeth1_in\n"},
        {header_event(0x400, "x"), "event 0x400 x\n"},
        {event_of(&fresh, sizeof fresh),
         "new-flow simeth0 proto tcp local 10.0.0.1:40000 remote 10.0.1.10:80 out web tos 0x28 lost 2\n"},
        {event_of(&flows, sizeof flows, texts),
         "flow-stats simeth0 entry 1/2 proto tcp local 10.0.0.1:40000 remote 10.0.1.10:80 out web tos 0x28 "
         "packets 10 bytes 15000 first 1m10s ago last 1m00s ago\n"
         "flow-stats simeth0 entry 2/2 proto tcp local 10.0.0.1:40000 remote 10.0.1.10:80 in root tos 0x00 "
         "packets 4 bytes 240 first 1m05s ago last 1m01s ago out web tos 0x00 packets 2 bytes 3000 first "
         "1m04s "
         "ago last 1m02s ago url http://a.example/x\n"},
        {event_of(&cs, sizeof cs),
         "class-stats simeth0_out class bulk packets 100 bytes 150000 borrows 7 drops 3 bdrops 4500 created "
         "30.0s ago\n"},
        {event_of(&df, sizeof df),
         "dyn-filter ftp-data-1 flhandle 0x12 proto tcp local 10.0.0.1:0 remote 10.0.1.30:20\n"},
        {event_of(&db, sizeof db), "dyn-bind simeth0 out class bulk filter ftp-data-1\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(render(c.ev).text, c.text);
    }

    // The JSON shows what the text leaves out: the side without a class is null, tos 0x28 is 40,
    // and now_ns is the time the ages are measured from.
    Rendered nf = render(event_of(&fresh, sizeof fresh));
    ASSERT_EQ(nf.json.size(), 1u);
    EXPECT_EQ(
        nf.json[0],
        "{\"event\":\"new-flow\",\"code\":32,\"interface\":\"simeth0\",\"entry\":1,\"entries\":1,\"proto\":6,"
        "\"local_addr\":\"10.0.0.1\",\"local_port\":40000,\"remote_addr\":\"10.0.1.10\",\"remote_port\":80,"
        "\"in\":null,\"out\":{\"class\":\"web\",\"tos\":40,\"packets\":0,\"bytes\":0,\"first_ns\":0,"
        "\"last_ns\":0},\"url\":null,\"lost\":2,\"now_ns\":1000000000000}");
    Rendered fs = render(event_of(&flows, sizeof flows, texts));
    ASSERT_EQ(fs.json.size(), 2u);
    EXPECT_NE(fs.json[1].find("\"entry\":2,\"entries\":2,"), std::string::npos) << fs.json[1];
    // The times are absolute: 1000 s - 65 s is 935 s and 1000 s - 61 s is 939 s. Entry numbers
    // count from 1.
    EXPECT_NE(fs.json[1].find("\"in\":{\"class\":\"root\",\"tos\":0,\"packets\":4,\"bytes\":240,\"first_ns\":"
                              "935000000000,\"last_ns\":939000000000},\"out\":{\"class\":\"web\""),
              std::string::npos)
        << fs.json[1];
    EXPECT_NE(fs.json[1].find("\"url\":\"http://a.example/x\",\"lost\":0,"), std::string::npos) << fs.json[1];
    EXPECT_EQ(
        render(event_of(&db, sizeof db)).json[0],
        "{\"event\":\"dyn-bind\",\"code\":512,\"interface\":\"simeth0\",\"direction\":\"out\",\"class\":"
        "\"bulk\",\"filter\":\"ftp-data-1\",\"lost\":0,\"now_ns\":1000000000000}");

    // A flow event whose texts do not match its entries gives no line but
    // the reason.
    flows.entry[1].url_len = 30;
    std::string err;
    // The block still holds 18 characters and a zero byte, fewer than the 30 now announced. Entry
    // 1 is well formed, yet it gives no row either: one bad entry rejects the whole event. As
    // flows is altered for this, the check has to come after every other use of it.
    EXPECT_TRUE(korvoctl::event_rows(event_of(&flows, sizeof flows, texts), kNow, &err).empty());
    EXPECT_EQ(err,
              "entry 2 announces a URL of 30 characters that the text blocks behind the event do not hold");
}

}  // namespace
