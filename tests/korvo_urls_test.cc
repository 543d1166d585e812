// HTTP URL extraction: request lines and their targets, the Host header,
// unescaping, the mapping of responses (pipelined, interim) to requests in
// order, body segments and acknowledgements, the passing direction's
// watchers, and malformed payloads of every watcher through the whole
// packet path.  Requests leave (outbound), responses arrive (inbound).
#include <gtest/gtest.h>

#include <platform/kmem_stats.h>

#include <string>
#include <vector>

#include "korvo_watch_fixture.h"

namespace korvo_test {
namespace {

class UrlTest : public WatchFixture {
protected:
    void SetUp() override {
        WatchFixture::SetUp();
        hierarchy(ifh_, 1);
        hierarchy(ifh_in_, 1);
    }

    // A new established connection from client port sport to the server's
    // port 80.
    TcpConv connect(uint16_t sport) {
        TcpConv c({kClientAddr, kServerAddr, sport, 80});
        const auto hs = c.handshake();
        out(hs[0]);
        in(hs[1]);
        out(hs[2]);
        return c;
    }
};

TEST_F(UrlTest, HostHeaderGivesHostAndPort) {
    TcpConv c = connect(1025);
    cbq_flow *f = flow(c.client());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->tcp_state, 0);
    out(c.from_client("GET /index.html HTTP/1.0\r\nHost: srv:8080\r\n\r\n"));
    ASSERT_EQ(urls(f).size(), 1u);
    const cbq_url *u = urls(f)[0];
    EXPECT_EQ(tok(u, CBQ_URL_PROTO), "http");
    EXPECT_EQ(tok(u, CBQ_URL_USER), "");
    EXPECT_EQ(tok(u, CBQ_URL_HOST), "srv");
    EXPECT_EQ(tok(u, CBQ_URL_PORT), "8080");
    EXPECT_EQ(tok(u, CBQ_URL_PATH), "/index.html");
    EXPECT_EQ(u->len, 26u);
    EXPECT_EQ(text(u), "http://srv:8080/index.html");
    EXPECT_EQ(f->req_dir, static_cast<uint32_t>(CBQ_DIR_OUT));
    EXPECT_EQ(f->current_url, nullptr);
    // The request itself is counted under its URL.
    EXPECT_EQ(packets_with(f, CBQ_DIR_OUT, u), 1u);
}

// Request lines and targets, each on a connection of its own.
TEST_F(UrlTest, RequestTargets) {
    struct Case {
        const char *payload;
        const char *trace;  // level-1 trace of a rejected request, or nullptr
        const char *proto, *user, *host, *port, *path;
        const char *unesc_path;  // "" when there is no unescaped twin
        const char *unesc_host;
        uint32_t len;
    } cases[] = {
        // User and password: the password is kept nowhere.
        {"GET http://u:pw@h/p?q=%41 HTTP/1.1\r\n\r\n", nullptr, "http", "u", "h", "", "/p?q=%41", "/p?q=A",
         "", 18},
        // The byte after the method is skipped unread.
        {"GET\t/x HTTP/1.0\r\n\r\n", nullptr, "http", "", "", "", "/x", "", "", 9},
        {"HEAD ftp://h:21/a HTTP/1.1\r\n", nullptr, "ftp", "", "h", "21", "/a", "", "", 12},
        // A user without password; the request line's host wins over Host.
        {"POST http://u@h:8/ HTTP/1.1\r\nHost: other:9\r\n\r\n", nullptr, "http", "u", "h", "8", "/", "", "",
         13},
        {"GET / HTTP/1.1\r\nHost: a%41\r\n\r\n", nullptr, "http", "", "a%41", "", "/", "", "aA", 12},
        {"GET /%2541 HTTP/1.1\r\n\r\n", nullptr, "http", "", "", "", "/%2541", "/%41", "", 13},
        // Bad escapes leave only the raw token.
        {"GET http://h:81/a%4 HTTP/1.0\r\n", nullptr, "http", "", "h", "81", "/a%4", "", "", 15},
        {"GET /a%G1b HTTP/1.0\r\n", nullptr, "http", "", "", "", "/a%G1b", "", "", 13},
        // Empty parts are not stored, and len counts only what is: it is
        // always the length of the text form.
        {"GET ://h/x HTTP/1.0\r\n", nullptr, "", "", "h", "", "/x", "", "", 3},
        {"GET http://@h:/ HTTP/1.0\r\n", nullptr, "http", "", "h", "", "/", "", "", 9},
        // Rejected.
        {"GET srv/x HTTP/1.0\r\n\r\n", "extract_url : URL doesn't contain ://"},
        {"OPTIONS * HTTP/1.1\r\n\r\n", "extract_url : URL doesn't contain ://"},
        {"GET http://h HTTP/1.0\r\n\r\n", "extract_url : cannot find / in URL"},
        {"GET /x\r\n", "extract_http_req : no URL found"},
        {"GET\r\n", "extract_http_req : no URL found"},
        {"GET /x HTTP\r\n", "extract_http_req : no http-version found"},
        {"get / HTTP/1.0\r\n", "extract_http_req : no method found"},
    };
    uint16_t port = 2000;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.payload);
        TcpConv c = connect(port++);
        kr::clear_strlog();
        korvo_debug = 0x41;
        out(c.from_client(k.payload));
        korvo_debug = 0;
        cbq_flow *f = flow(c.client());
        ASSERT_NE(f, nullptr);
        if (k.trace != nullptr) {
            EXPECT_TRUE(has_trace(k.trace));
            EXPECT_TRUE(urls(f).empty());
            EXPECT_EQ(f->req_dir, 0u);
            continue;
        }
        ASSERT_EQ(urls(f).size(), 1u);
        const cbq_url *u = urls(f)[0];
        EXPECT_EQ(tok(u, CBQ_URL_PROTO), k.proto);
        EXPECT_EQ(tok(u, CBQ_URL_USER), k.user);
        EXPECT_EQ(tok(u, CBQ_URL_HOST), k.host);
        EXPECT_EQ(tok(u, CBQ_URL_PORT), k.port);
        EXPECT_EQ(tok(u, CBQ_URL_PATH), k.path);
        EXPECT_EQ(tok(u, CBQ_URL_UNESC + CBQ_URL_PATH), k.unesc_path);
        EXPECT_EQ(tok(u, CBQ_URL_UNESC + CBQ_URL_HOST), k.unesc_host);
        EXPECT_EQ(tok(u, CBQ_URL_PATH_END), "");
        EXPECT_EQ(u->len, k.len);
        EXPECT_EQ(text(u).size(), u->len);
        for (const cbq_url_token &t : u->tok) {
            EXPECT_TRUE(t.len == 0 || std::string(t.text, t.len).find("pw") == std::string::npos);
        }
    }
}

// Three pipelined requests answered by 100, 200, 200 and 200: the interim
// response and the first final one map to the first URL, the next two to
// the second and third; body data follows the current one.
TEST_F(UrlTest, PipelinedRequestsAndAnInterimResponseMapInOrder) {
    TcpConv c = connect(1025);
    cbq_flow *f = flow(c.client());
    out(c.from_client("GET /1 HTTP/1.1\r\nHost: s\r\n\r\n"));
    out(c.from_client("GET /2 HTTP/1.1\r\nHost: s\r\n\r\n"));
    out(c.from_client("GET /3 HTTP/1.1\r\nHost: s\r\n\r\n"));
    const std::vector<cbq_url *> u = urls(f);
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(tok(u[2], CBQ_URL_PATH), "/3");

    in(c.from_server("HTTP/1.1 100 Continue\r\n\r\n"));
    EXPECT_EQ(f->current_url, u[0]);
    EXPECT_EQ(u[0]->resp_seen, 0u);
    in(c.from_server("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA"));
    EXPECT_EQ(u[0]->resp_seen, 1u);
    in(c.from_server("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nB"));
    in(c.from_server("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"));
    in(c.from_server("more body"));
    EXPECT_EQ(f->current_url, u[2]);
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, u[0]), 2u);
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, u[1]), 1u);
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, u[2]), 2u);

    // A response beyond the last request finds none.
    korvo_debug = 0x41;
    in(c.from_server("HTTP/1.1 200 OK\r\n\r\n"));
    EXPECT_TRUE(has_trace_prefix("cbq_extract_url : current_url->next NULL for flow"));
}

// "HTTP/1.1 200" directly followed by CRLF is no response: without a
// second space on the line, the status runs into the headers.
TEST_F(UrlTest, StatusLineWithoutReasonPhraseIsNoResponse) {
    TcpConv c = connect(1025);
    cbq_flow *f = flow(c.client());
    out(c.from_client("GET /a HTTP/1.1\r\n\r\n"));
    korvo_debug = 0x41;
    in(c.from_server("HTTP/1.1 200\r\nContent-Type: text/plain\r\n\r\n"));
    EXPECT_TRUE(has_trace("extract_http_resp : invalid status"));
    in(c.from_server("HTTP/1.1 200\r\n\r\n"));
    EXPECT_TRUE(has_trace("extract_http_resp : end of status not found"));
    korvo_debug = 0;
    EXPECT_EQ(f->current_url, nullptr);
    EXPECT_EQ(urls(f)[0]->resp_seen, 0u);
    // As data against the requests they carry the current URL: none yet.
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, nullptr), 3u);  // SYN+ACK and the two
    in(c.from_server("HTTP/1.1 200 OK\r\n\r\n"));
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, urls(f)[0]), 1u);
}

TEST_F(UrlTest, ResponseOnAConnectionWithoutRequests) {
    TcpConv c = connect(1025);
    korvo_debug = 0x41;
    in(c.from_server("HTTP/1.0 200 OK\r\n\r\nbody"));
    EXPECT_TRUE(has_trace_prefix("cbq_extract_url : current_url and urls.head NULL for flow"));
    cbq_flow *f = flow(c.client());
    EXPECT_EQ(f->current_url, nullptr);
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, nullptr), 2u);
}

// Body segments against the requests' direction carry the current URL;
// pure acknowledgements either way and data in the requests' direction
// (a request body) carry none.
TEST_F(UrlTest, BodySegmentsAndAcknowledgements) {
    TcpConv c = connect(1025);
    cbq_flow *f = flow(c.client());
    out(c.from_client("POST /up HTTP/1.1\r\nHost: s\r\nContent-Length: 4\r\n\r\n"));
    out(c.from_client("data"));  // the request's body
    cbq_url *u = urls(f)[0];
    in(c.from_server("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n"));
    in(c.from_server("1234"));
    out(c.from_client());  // ACK
    in(c.from_server("5678"));
    in(c.from_server());  // the server acknowledging
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, u), 3u);
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, nullptr), 2u);   // SYN+ACK, ACK
    EXPECT_EQ(packets_with(f, CBQ_DIR_OUT, u), 1u);        // the request line only
    EXPECT_EQ(packets_with(f, CBQ_DIR_OUT, nullptr), 4u);  // SYN, ACK, body, ACK
}

// A connection whose handshake was not seen is never parsed.
TEST_F(UrlTest, ConnectionPickedUpLateIsNotParsed) {
    TcpConv c({kClientAddr, kServerAddr, 1025, 80});
    korvo_debug = 0x41;
    out(c.from_client("GET /a HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(has_trace("cbq_extract_url : TCP state != ESTAB"));
    EXPECT_EQ(flow(c.client())->tcp_state, -3);
    EXPECT_TRUE(urls(flow(c.client())).empty());
}

// With the outbound direction off and the inbound one counting, outgoing
// packets are shown to the watchers as they pass: requests are learnt and
// their responses classified with their URLs.
TEST_F(UrlTest, PassingDirectionFeedsTheWatchers) {
    status(ifh_, 0);
    TcpConv c = connect(1025);
    cbq_flow *f = flow(c.client());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->tcp_state, 0);
    out(c.from_client("GET /a HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(urls(f).size(), 1u);
    in(c.from_server("HTTP/1.1 200 OK\r\n\r\n"));
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, urls(f)[0]), 1u);
    EXPECT_EQ(f->out_cl_flows.count, 0u);  // nothing outbound was classified
}

// Bytes after the datagram in its block (the padding of a short frame, or
// anything else) are not part of the packet: a pure ACK followed by a
// request line there is still a pure ACK.
TEST_F(UrlTest, BytesAfterTheDatagramAreNotRead) {
    TcpConv c = connect(1025);
    std::vector<uint8_t> ack = c.from_client();
    const std::string junk = "GET /x HTTP/1.0\r\n";
    ack.insert(ack.end(), junk.begin(), junk.end());
    out(ack);
    EXPECT_TRUE(urls(flow(c.client())).empty());
}

// A later fragment carries no TCP header: it is not read as one, and makes
// no flow of its own.
TEST_F(UrlTest, LaterFragmentsAreNotInspected) {
    std::vector<uint8_t> d =
        tcp_datagram({kClientAddr, kServerAddr, 1025, 80}, kTcpAck, 1, 1, "GET /x HTTP/1.0\r\n\r\n");
    d[6] = 0x00;
    d[7] = 0x04;  // offset 32 bytes
    out(d);
    size_t n = 0;
    for (const cbq_list &b : mod_->flows) {
        n += b.count;
    }
    EXPECT_EQ(n, 0u);
}

// A packet parked while the filters are reconfigured was inspected on its
// way in; its reclassification does not inspect it again, so each request
// and response counts once in its flow.
TEST_F(UrlTest, PacketParkedDuringFilterConfigurationIsInspectedOnce) {
    TcpConv c = connect(1025);
    cbq_flow *f = flow(c.client());
    ASSERT_EQ(cmd(CBQ_FL_CONFIG_ENTER, record(uint32_t{0})).error, 0);
    out(c.from_client("GET /1 HTTP/1.1\r\n\r\n"));
    in(c.from_server("HTTP/1.1 200 OK\r\n\r\n"));
    EXPECT_EQ(out_->holdq.count + in_->holdq.count, 2u);
    ASSERT_EQ(cmd(CBQ_FL_CONFIG_LEAVE, record(uint32_t{0})).error, 0);
    settle();
    ASSERT_EQ(urls(f).size(), 1u);
    EXPECT_EQ(packets_with(f, CBQ_DIR_OUT, urls(f)[0]), 1u);
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, urls(f)[0]), 1u);
    // The next exchange maps to its own request.
    out(c.from_client("GET /2 HTTP/1.1\r\n\r\n"));
    in(c.from_server("HTTP/1.1 200 OK\r\n\r\n"));
    ASSERT_EQ(urls(f).size(), 2u);
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, urls(f)[1]), 1u);
}

// Without memory for the URL record (or its tokens) the packet simply goes
// on without a URL, or with the parts that could be stored.
TEST_F(UrlTest, ShortMemoryLosesOnlyTheUrl) {
    TcpConv c = connect(1025);
    cbq_flow *f = flow(c.client());
    kr::fail_all_allocs(kr::FAULT_KMEM);
    out(c.from_client("GET /a HTTP/1.1\r\n\r\n"));
    kr::clear_alloc_faults();
    EXPECT_TRUE(urls(f).empty());
    for (uint64_t n = 1; n <= 8; n++) {
        SCOPED_TRACE(n);
        kr::fail_nth_alloc(n, kr::FAULT_KMEM);
        out(c.from_client("GET /b%41 HTTP/1.1\r\nHost: h\r\n\r\n"));
        kr::clear_alloc_faults();
    }
    for (const cbq_url *u : urls(f)) {
        EXPECT_EQ(text(u).size(), u->len);
    }
}

// ------------------------------------------------------------------------
// The handshake by sides, and the request side read segment by segment.

// Segments of one end of a connection with a sequence number of its own:
// seg() sends the next bytes, at() any bytes at a given sequence number.
struct Sender {
    Endpoints e;
    uint32_t seq;
    std::vector<uint8_t> seg(std::string_view payload) {
        auto d = at(seq, payload);
        seq += static_cast<uint32_t>(payload.size());
        return d;
    }
    std::vector<uint8_t> at(uint32_t s, std::string_view payload) const {
        return tcp_datagram(e, kTcpPsh | kTcpAck, s, 1, payload);
    }
};

// One host playing both ends of a handshake (all its segments with the
// conversation's own addresses, passing one direction) never makes the
// flow established, in either direction; the real handshake does, opened
// from the local end (a LAN host behind the outbound side) and from the
// remote end (this host serving).
TEST_F(UrlTest, HandshakeStepsCountOnlyFromTheExpectedSide) {
    struct Case {
        const char *what;
        bool client_local;  // the connecting end is the local one
        bool self_made;     // the client sends all three segments itself
    } cases[] = {
        {"local host plays both ends", true, true},
        {"remote host plays both ends", false, true},
        {"opened from the local end", true, false},
        {"opened from the remote end", false, false},
    };
    uint16_t port = 3000;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const Endpoints cl = k.client_local ? Endpoints{kClientAddr, kServerAddr, port, 80}
                                            : Endpoints{kServerAddr, kClientAddr, port, 80};
        port++;
        // The client's segments pass outbound when it is local.
        auto from_client = [&](const std::vector<uint8_t> &d) { k.client_local ? out(d) : in(d); };
        auto from_server = [&](const std::vector<uint8_t> &d) { k.client_local ? in(d) : out(d); };
        from_client(tcp_datagram(cl, kTcpSyn, 1000, 0));
        if (k.self_made) {
            from_client(tcp_datagram(cl, kTcpSyn | kTcpAck, 5000, 1001));
        } else {
            from_server(tcp_datagram(cl.reversed(), kTcpSyn | kTcpAck, 5000, 1001));
        }
        from_client(tcp_datagram(cl, kTcpAck, 1001, 5001));
        Sender c{cl, 1001};
        for (int i = 0; i < 3; i++) {
            from_client(c.seg("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
        }
        const Endpoints local = k.client_local ? cl : cl.reversed();
        cbq_flow *f = flow(local);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->tcp_state, k.self_made ? -2 : 0);
        EXPECT_EQ(urls(f).size(), k.self_made ? 0u : 3u);
        if (!k.self_made) {
            EXPECT_EQ(f->req_dir, static_cast<uint32_t>(k.client_local ? CBQ_DIR_OUT : CBQ_DIR_IN));
        }
    }
}

// Three requests sent at once arrive in one segment: each is recorded, in
// order, with the Host header of its own header block; the segment's
// packet carries the first, and the three responses count to the three.
TEST_F(UrlTest, PipelinedRequestsInOneSegmentAreEachRecorded) {
    TcpConv c = connect(1025);
    cbq_flow *f = flow(c.client());
    out(
        c.from_client("GET /1 HTTP/1.1\r\n\r\n"
                      "GET /2 HTTP/1.1\r\nHost: two\r\nAccept: */*\r\n\r\n"
                      "HEAD http://three:81/3 HTTP/1.1\r\nHost: other\r\n\r\n"));
    const std::vector<cbq_url *> u = urls(f);
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(text(u[0]), "http:///1");  // the next request's Host is not its own
    EXPECT_EQ(text(u[1]), "http://two/2");
    EXPECT_EQ(text(u[2]), "http://three:81/3");
    EXPECT_EQ(packets_with(f, CBQ_DIR_OUT, u[0]), 1u);
    EXPECT_EQ(packets_with(f, CBQ_DIR_OUT, u[1]), 0u);

    in(c.from_server("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA"));
    in(c.from_server("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"));
    in(c.from_server("more body"));
    in(c.from_server("HTTP/1.1 200 OK\r\n\r\n"));
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, u[0]), 1u);
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, u[1]), 2u);
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, u[2]), 1u);
    EXPECT_EQ(f->current_url, u[2]);
}

// A retransmitted request segment adds no record (it carries the one it
// made the first time), and neither does the part of a segment already
// seen; the responses stay aligned with their requests.
TEST_F(UrlTest, RetransmittedRequestsAddNoRecord) {
    TcpConv c = connect(1025);
    cbq_flow *f = flow(c.client());
    Sender cl{c.client(), 1001};
    const std::vector<uint8_t> first = cl.seg("GET /1 HTTP/1.1\r\n\r\n");
    out(first);
    out(first);  // retransmitted
    ASSERT_EQ(urls(f).size(), 1u);
    const std::string two = "GET /2 HTTP/1.1\r\n\r\n";
    const std::string three = "GET /3 HTTP/1.1\r\n\r\n";
    const uint32_t at2 = cl.seq;
    out(cl.seg(two));
    // Repacketized: the bytes of /2 again, with /3 after them.
    out(cl.at(at2, two + three));
    cl.seq = at2 + static_cast<uint32_t>(two.size() + three.size());
    out(cl.at(at2, two));  // and an old copy of /2 once more
    const std::vector<cbq_url *> u = urls(f);
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(tok(u[1], CBQ_URL_PATH), "/2");
    EXPECT_EQ(tok(u[2], CBQ_URL_PATH), "/3");
    EXPECT_EQ(packets_with(f, CBQ_DIR_OUT, u[0]), 2u);  // both copies
    EXPECT_EQ(packets_with(f, CBQ_DIR_OUT, u[1]), 2u);  // the first and the old copy
    EXPECT_EQ(packets_with(f, CBQ_DIR_OUT, u[2]), 1u);

    for (int i = 0; i < 3; i++) {
        in(c.from_server("HTTP/1.1 200 OK\r\n\r\n"));
    }
    for (const cbq_url *r : u) {
        EXPECT_EQ(packets_with(f, CBQ_DIR_IN, r), 1u);
    }
}

// A retransmitted response segment (alone, or repacketized with new bytes
// after the old ones) belongs to the response being received: it moves no
// request on, and the next response maps to the next request.
TEST_F(UrlTest, RetransmittedResponsesMoveNoRequestOn) {
    TcpConv c = connect(1025);
    cbq_flow *f = flow(c.client());
    out(c.from_client("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n"));
    const std::vector<cbq_url *> u = urls(f);
    ASSERT_EQ(u.size(), 2u);
    Sender srv{c.client().reversed(), 5001};
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n";
    const std::vector<uint8_t> status = srv.seg(head);
    in(status);
    in(status);                       // retransmitted
    in(srv.at(5001, head + "1234"));  // repacketized with new body bytes
    srv.seq += 4;
    in(srv.seg("5678"));
    in(srv.seg("HTTP/1.1 200 OK\r\n\r\n"));  // the second response
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, u[0]), 4u);
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, u[1]), 1u);
    EXPECT_EQ(f->current_url, u[1]);
}

// A new connection on the same addresses and ports (a SYN on the
// established flow) starts its sequence numbers anew: its requests, below
// the old connection's sequence numbers, are no retransmissions, and its
// first response answers its own first request, not one left unanswered
// before.
TEST_F(UrlTest, ANewConnectionOnTheSameTupleStartsAfresh) {
    TcpConv c = connect(1025);
    cbq_flow *f = flow(c.client());
    Sender first{c.client(), 90000};
    out(first.seg("GET /old HTTP/1.1\r\n\r\n"));
    out(first.seg("GET /cut"));
    ASSERT_NE(f->carry, nullptr);
    out(tcp_datagram(c.client(), kTcpSyn, 99, 0));
    EXPECT_EQ(f->carry, nullptr);
    in(tcp_datagram(c.client().reversed(), kTcpSyn | kTcpAck, 7000, 100));
    out(tcp_datagram(c.client(), kTcpAck, 100, 7001));
    Sender second{c.client(), 100};
    out(second.seg("GET /new HTTP/1.1\r\n\r\n"));
    const std::vector<cbq_url *> u = urls(f);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(tok(u[1], CBQ_URL_PATH), "/new");
    in(tcp_datagram(c.client().reversed(), kTcpPsh | kTcpAck, 7001, 123, "HTTP/1.1 200 OK\r\n\r\n"));
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, u[1]), 1u);
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, u[0]), 0u);
}

// A request line cut by the end of its segment is completed by the next
// segments; the packet that completes it carries its URL.  Nothing is
// carried once the line is complete.
TEST_F(UrlTest, RequestLineSplitAcrossSegmentsGetsItsUrl) {
    const std::vector<std::vector<std::string>> splits = {
        {"GET /spl", "it HTTP/1.1\r\nHost: s\r\n\r\n"},
        {"G", "ET /a/b", " HTTP/1.1\r\nHost: s\r\n\r\n"},
        {"GET /x HTTP/1.1", "\r\nHost: s\r\n\r\nGET /y HTTP/1.1\r\n\r\nGET /z"},
    };
    uint16_t port = 2000;
    for (const auto &parts : splits) {
        SCOPED_TRACE(parts[0]);
        TcpConv c = connect(port++);
        cbq_flow *f = flow(c.client());
        for (size_t i = 0; i + 1 < parts.size(); i++) {
            out(c.from_client(parts[i]));
            EXPECT_TRUE(urls(f).empty());
            EXPECT_NE(f->carry, nullptr);
        }
        out(c.from_client(parts.back()));
        const std::vector<cbq_url *> u = urls(f);
        ASSERT_FALSE(u.empty());
        EXPECT_EQ(tok(u[0], CBQ_URL_HOST), "s");
        EXPECT_EQ(packets_with(f, CBQ_DIR_OUT, u[0]), 1u);
        if (parts.size() == 2 && u.size() == 1) {
            EXPECT_EQ(f->carry, nullptr);
            EXPECT_EQ(text(u[0]), "http://s/split");
        } else if (parts.size() == 3) {
            EXPECT_EQ(text(u[0]), "http://s/a/b");
            EXPECT_EQ(f->carry, nullptr);
        } else {
            // Two complete requests and a third cut again.
            ASSERT_EQ(u.size(), 2u);
            EXPECT_EQ(tok(u[1], CBQ_URL_PATH), "/y");
            ASSERT_NE(f->carry, nullptr);
            out(c.from_client(" HTTP/1.1\r\n\r\n"));
            ASSERT_EQ(urls(f).size(), 3u);
            EXPECT_EQ(tok(urls(f)[2], CBQ_URL_PATH), "/z");
            EXPECT_EQ(f->carry, nullptr);
        }
    }
}

// The carry gives up cleanly: a line longer than 2 KiB, and a segment out
// of order (a gap before it) drop it with a trace; the connection's later
// requests are read as before, and the carry goes with its flow.
TEST_F(UrlTest, CarriedRequestLinesAreBoundedAndDroppedOnReordering) {
    const std::string longpath = "GET /" + std::string(1500, 'p');
    struct Case {
        const char *what;
        std::vector<std::string> parts;
        uint32_t gap;  // bytes left out before the last part
        const char *trace;
    } cases[] = {
        {"one segment beyond 2 KiB",
         {"GET /" + std::string(3000, 'p'), " HTTP/1.1\r\n\r\n"},
         0,
         "cbq_extract_url : request line of flow"},
        {"beyond 2 KiB over two segments",
         {longpath, std::string(1000, 'q'), " HTTP/1.1\r\n\r\n"},
         0,
         "cbq_extract_url : request line of flow"},
        {"out of order", {"GET /a", "b HTTP/1.1\r\n\r\n"}, 7, "cbq_extract_url : segment of flow"},
    };
    uint16_t port = 2100;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TcpConv c = connect(port++);
        cbq_flow *f = flow(c.client());
        Sender cl{c.client(), 1001};
        kr::clear_strlog();
        korvo_debug = 0x41;
        for (size_t i = 0; i + 1 < k.parts.size(); i++) {
            out(cl.seg(k.parts[i]));
        }
        cl.seq += k.gap;
        out(cl.seg(k.parts.back()));
        korvo_debug = 0;
        EXPECT_TRUE(has_trace_prefix(k.trace));
        EXPECT_TRUE(urls(f).empty());
        EXPECT_EQ(f->carry, nullptr);
        out(cl.seg("GET /next HTTP/1.1\r\n\r\n"));
        ASSERT_EQ(urls(f).size(), 1u);
        EXPECT_EQ(tok(urls(f)[0], CBQ_URL_PATH), "/next");
    }
    // A carry still pending is freed with its flow (the fixture checks that
    // no kernel memory is left).
    TcpConv c = connect(port++);
    out(c.from_client("GET /pending"));
    EXPECT_NE(flow(c.client())->carry, nullptr);
}

// A flow records at most 64 requests without a final response: the ones
// beyond get no record (traced once), their responses get no URL, and the
// responses after them still count to their own requests.
TEST_F(UrlTest, UrlRecordsWithoutResponseAreBounded) {
    TcpConv c = connect(1025);
    cbq_flow *f = flow(c.client());
    kr::clear_strlog();
    korvo_debug = 0x41;
    for (int i = 0; i < 70; i++) {
        out(c.from_client("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
    }
    korvo_debug = 0;
    EXPECT_TRUE(has_trace_prefix("cbq_extract_url : flow "));
    const std::vector<cbq_url *> u = urls(f);
    ASSERT_EQ(u.size(), static_cast<size_t>(CBQ_URL_PENDING_MAX));
    EXPECT_EQ(tok(u.back(), CBQ_URL_PATH), "/63");

    // Answers to all 70; the next request is recorded again and its
    // response maps to it.
    for (int i = 0; i < 70; i++) {
        in(c.from_server("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n"));
        in(c.from_server("body"));
    }
    out(c.from_client("GET /after HTTP/1.1\r\n\r\n"));
    in(c.from_server("HTTP/1.1 200 OK\r\n\r\n"));
    const std::vector<cbq_url *> v = urls(f);
    ASSERT_EQ(v.size(), static_cast<size_t>(CBQ_URL_PENDING_MAX) + 1);
    for (size_t i = 0; i < u.size(); i++) {
        EXPECT_EQ(packets_with(f, CBQ_DIR_IN, u[i]), 2u) << i;
    }
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, v.back()), 1u);
    EXPECT_EQ(tok(v.back(), CBQ_URL_PATH), "/after");
    // SYN+ACK, and the six unrecorded requests' responses with their bodies.
    EXPECT_EQ(packets_with(f, CBQ_DIR_IN, nullptr), 1u + 12u);

    // And no more than 512 records in all, answered or not.
    for (int i = 0; i < CBQ_URL_KEEP_MAX; i++) {
        out(c.from_client("GET /k HTTP/1.1\r\n\r\n"));
        in(c.from_server("HTTP/1.1 204 No Content\r\n\r\n"));
    }
    EXPECT_EQ(urls(f).size(), static_cast<size_t>(CBQ_URL_KEEP_MAX));
}

// ------------------------------------------------------------------------
// Malformed payloads of every watcher, through the whole path of both
// directions: every cut of valid exchanges (the datagram shortened, and its
// header claiming the whole length while the block ends early), huge
// tokens and missing line ends.  Nothing is read beyond a packet (the
// address sanitizer would stop the test) and the flow records stay sound.

TEST_F(UrlTest, MalformedPayloadsNeverReadBeyondThePacket) {
    TcpConv web = connect(1025);
    TcpConv ftp({kClientAddr, kServerAddr, 1026, 21});
    const std::string request = "GET http://u:p@h:8/a%41?b HTTP/1.1\r\nHost: srv:8080\r\n\r\n";
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    const std::string pasv = "227 Entering Passive Mode (10,0,0,2,4,1)\r\n";
    const std::string rrq = std::string("\0\1file\0octet\0", 13);
    auto cuts = [this](const std::vector<uint8_t> &whole, bool inbound) {
        for (size_t n = 0; n < whole.size(); n++) {
            std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(n));
            inbound ? in(cut) : out(cut);
            if (n >= 40) {  // the header then names the cut length
                cut[2] = static_cast<uint8_t>(n >> 8);
                cut[3] = static_cast<uint8_t>(n);
                inbound ? in(cut) : out(cut);
            }
        }
    };
    cuts(web.from_client(request), false);
    cuts(web.from_server(response), true);
    cuts(ftp.from_server(pasv), true);
    cuts(ftp.from_client(pasv), false);
    cuts(udp_datagram({kClientAddr, kServerAddr, 3000, 69}, rrq), false);
    cuts(udp_datagram({kServerAddr, kClientAddr, 69, 3000}, rrq), true);

    // Huge tokens, and lines that never end.
    const std::string big(15000, 'x');  // four of them still fit a datagram
    out(web.from_client("GET /" + big + " HTTP/1.1\r\nHost: " + big + ":" + big + "\r\n\r\n"));
    out(web.from_client("GET http://" + big + "@" + big + ":" + big + "/" + big));
    out(web.from_client("GET / HTTP/1.1\r\nHost: " + big));
    in(web.from_server("HTTP/1.1 " + big));
    in(web.from_server("HTTP/1.1 200 " + big));
    in(ftp.from_server("227 (" + big));
    in(ftp.from_server("227 (1,2,3,4,5," + big + ")\r\n"));
    in(ftp.from_server("227 (1,2,3,4," + big + ",6)\r\n"));
    in(ftp.from_server("227" + big));
    run();

    cbq_flow *f = flow(web.client());
    ASSERT_NE(f, nullptr);
    for (const cbq_url *u : urls(f)) {
        EXPECT_EQ(text(u).size(), u->len);
    }
}

}  // namespace
}  // namespace korvo_test
