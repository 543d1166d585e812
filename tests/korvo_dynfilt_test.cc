// Dynamic FTP and TFTP filters: the passive- and active-mode lines and the
// TFTP request through the packet path, the writer job that creates,
// reports and binds the filter, its name, the data connection that the
// filter then classifies, the replies and jobs that must come to nothing,
// the per-interface table that makes one filter per data connection, its
// cap, the reaping of idle filters, and the filter index.
#include <gtest/gtest.h>

#include <platform/kmem_stats.h>
#include <platform/log.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "korvo_watch_fixture.h"

namespace korvo_test {
namespace {

constexpr const char *kPasv = "227 Entering Passive Mode (10,0,0,2,4,1)\r\n";

struct DynFilterEvent {
    std::string name;
    uint32_t flhandle, laddr, raddr;
    uint8_t proto;
    uint16_t lport, rport;
};
struct DynBindEvent {
    std::string ifname;
    uint32_t dir;
    std::string clname, flname;
    bool operator==(const DynBindEvent &) const = default;
};

std::string name_of(const cbq_name &n) {
    return std::string(n.name, strnlen(n.name, sizeof n.name));
}

class DynFilterTest : public WatchFixture {
protected:
    void SetUp() override {
        WatchFixture::SetUp();
        subscribe(*ctl_, CBQ_EV_DYN_FILTER | CBQ_EV_DYN_BIND);
    }

    // Classes "ftp" outbound and "ftp_in" inbound for the control
    // connection (TCP, remote port 21), both directions counting.
    void ftp_hierarchy(int32_t out_status = 1, int32_t in_status = 1) {
        hierarchy(ifh_, out_status, [this] {
            ftp_ = klass(ifh_, "ftp");
            bind(ifh_, ftp_, FilterRequest("ctl").port(0, be16(21), 6));
        });
        hierarchy(ifh_in_, in_status, [this] {
            ftp_in_ = klass(ifh_in_, "ftp_in");
            bind(ifh_in_, ftp_in_, FilterRequest("ctl_in").port(0, be16(21), 6));
        });
    }
    // The control connection's login exchange, classified both ways.
    void login(TcpConv &c) {
        in(c.from_server("220 ready\r\n"));
        out(c.from_client("USER anonymous\r\n"));
        in(c.from_server("331 ok\r\n"));
        out(c.from_client("PASV\r\n"));
    }

    void take(std::vector<DynFilterEvent> *filters, std::vector<DynBindEvent> *binds) {
        for (const Event &e : take_events(*ctl_)) {
            if (e.code == CBQ_EV_DYN_FILTER) {
                const auto d = cbq_wire_get<cbq_event_dyn_filter>(e.raw.data());
                filters->push_back({e.name, d.flhandle, d.laddr, d.raddr, d.proto, d.lport, d.rport});
                EXPECT_EQ(e.len, e.name.size());
            } else if (e.code == CBQ_EV_DYN_BIND) {
                const auto b = cbq_wire_get<cbq_event_dyn_bind>(e.raw.data());
                binds->push_back({e.name, b.dir, name_of(b.clname), name_of(b.flname)});
            }
        }
    }
    static cbq_filter *by_name(const std::string &name) {
        for (cbq_node *n = cbq_filters.head; n != nullptr; n = n->next) {
            cbq_filter *f = static_cast<cbq_filter *>(n->obj);
            if (f->flname == name) {
                return f;
            }
        }
        return nullptr;
    }
    static size_t dyn_filters() {
        size_t n = 0;
        for (cbq_node *x = cbq_filters.head; x != nullptr; x = x->next) {
            n += std::string(static_cast<cbq_filter *>(x->obj)->flname).rfind("intern_filt", 0) == 0;
        }
        return n;
    }
    // Trace records holding text.
    static size_t traces(const std::string &text) {
        size_t n = 0;
        for (const kr::LogRecord &r : kr::strlog_records()) {
            n += r.text.find(text) != std::string::npos;
        }
        return n;
    }
    // Sends dg up from the driver without running what it schedules: the
    // writer jobs it asked for are then engine().pending_jobs().
    void in_unsettled(const std::vector<uint8_t> &dg) { kr::sink_of(*stream_)->send_up(block(dg)); }
    // The names of the filters bound to class clh of direction ifs.
    std::vector<std::string> bound(ifstate *ifs, uint32_t clh) {
        std::vector<std::string> out;
        for (cbq_node *n = cls(clh, ifs)->filters.head; n != nullptr; n = n->next) {
            out.push_back(static_cast<cbq_filter *>(n->obj)->flname);
        }
        return out;
    }

    uint32_t ftp_ = 0;
    uint32_t ftp_in_ = 0;
};

// The inbound "227" reply (the server is remote) yields intern_filt1, the
// first after loading, numbered after the existing filters: local and
// remote address, remote port 4 x 256 + 1, TCP; bound to the control
// connection's class in each direction, with an event for each step.  The
// data connection that follows is shaped in those classes.
TEST_F(DynFilterTest, PassiveReplyMakesTheDataFilterOfTheControlClasses) {
    ftp_hierarchy(3, 3);
    TcpConv c({kClientAddr, kServerAddr, 1030, 21});
    login(c);
    const uint32_t last = cbq_filters.head->handle;  // the newest filter so far
    in(c.from_server(kPasv));

    cbq_filter *f = by_name("intern_filt1");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->node->handle, last + 1);
    ASSERT_NE(f->loc_items, nullptr);
    EXPECT_EQ(f->loc_items->addr, be32(kClientAddr));
    EXPECT_EQ(f->loc_items->mask, 0xffffffffU);
    ASSERT_NE(f->rem_items, nullptr);
    EXPECT_EQ(f->rem_items->addr, be32(kServerAddr));
    ASSERT_NE(f->port_items, nullptr);
    EXPECT_EQ(f->port_items->proto, 6);
    EXPECT_EQ(f->port_items->lport, 0);
    EXPECT_EQ(f->port_items->rport, be16(1025));
    EXPECT_EQ(f->ref_count, 2);
    EXPECT_EQ(bound(out_, ftp_)[0], "intern_filt1");
    EXPECT_EQ(bound(in_, ftp_in_)[0], "intern_filt1");

    std::vector<DynFilterEvent> fe;
    std::vector<DynBindEvent> be;
    take(&fe, &be);
    ASSERT_EQ(fe.size(), 1u);
    EXPECT_EQ(fe[0].name, "intern_filt1");
    EXPECT_EQ(fe[0].flhandle, f->node->handle);
    EXPECT_EQ(fe[0].laddr, be32(kClientAddr));
    EXPECT_EQ(fe[0].raddr, be32(kServerAddr));
    EXPECT_EQ(fe[0].proto, 6);
    EXPECT_EQ(fe[0].lport, 0);
    EXPECT_EQ(fe[0].rport, be16(1025));
    EXPECT_EQ(be, (std::vector<DynBindEvent>{{"krsink0", 1, "ftp_in", "intern_filt1"},
                                             {"krsink0", 2, "ftp", "intern_filt1"}}));

    // The data connection, client port 1031 to the server's 1025.
    TcpConv data({kClientAddr, kServerAddr, 1031, 1025});
    const uint32_t out_before = cls(ftp_)->npackets;
    const uint32_t in_before = cls(ftp_in_, in_)->npackets;
    for (const auto &d : data.handshake()) {
        d[15] == 1 ? out(d) : in(d);  // from 10.0.0.1: leaves; else arrives
    }
    in(data.from_server(std::string(1000, 'd')));
    engine().advance(100'000'000);
    settle();
    EXPECT_EQ(cls(ftp_)->npackets - out_before, 2u);
    EXPECT_EQ(cls(ftp_in_, in_)->npackets - in_before, 2u);
    EXPECT_EQ(cls(CBQ_HDL_DEFAULT)->npackets, 0u);
}

// Replies that are not passive-mode announcements, or are malformed, make
// nothing: no filter, no job, no event.
TEST_F(DynFilterTest, MalformedRepliesMakeNothing) {
    ftp_hierarchy();
    struct Case {
        const char *reply;
        const char *trace;  // or nullptr: silent
    } cases[] = {
        {"227 Entering Passive Mode 10,0,0,2,4,1\r\n", "cbq_extract_ftp_port : no address in 227 reply"},
        {"227 Entering Passive Mode (10, 0, 0, 2, 4, 1)\r\n", "cbq_extract_ftp_port : malformed 227 reply"},
        {"227 Entering Passive Mode (10,0,0,2,4,x)\r\n", "cbq_extract_ftp_port : invalid lo-port"},
        {"227 Entering Passive Mode (10,0,0,2,4,1)", "cbq_extract_ftp_port : CRLF not found after 227"},
        {"227 Entering Passive Mode (10,0,0,2)\r\n", "cbq_extract_ftp_port : malformed 227 reply"},
        {"227 (10,0,0,2,4\r\n,1)\r\n", "cbq_extract_ftp_port : invalid hi-port"},
        {"22", nullptr},
        {"200 (10,0,0,2,4,1)\r\n", nullptr},
        {"", nullptr},
    };
    TcpConv c({kClientAddr, kServerAddr, 1030, 21});
    login(c);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.reply);
        kr::clear_strlog();
        korvo_debug = 0x41;
        in(c.from_server(k.reply));
        korvo_debug = 0;
        if (k.trace != nullptr) {
            EXPECT_TRUE(has_trace(k.trace));
        }
    }
    // On another port the reply is not looked at.
    TcpConv other({kClientAddr, kServerAddr, 1032, 2121});
    in(other.from_server(kPasv));
    EXPECT_EQ(dyn_filters(), 0u);
    EXPECT_TRUE(take_events(*ctl_).empty());
}

// A reply on a control connection that no class carries yet (the inbound
// direction passes, the login was never classified) would make a filter
// nothing is bound to: none is made, no job runs, no event.
TEST_F(DynFilterTest, ControlFlowThatNoClassCarriesMakesNothing) {
    ftp_hierarchy(1, 0);
    TcpConv c({kClientAddr, kServerAddr, 1030, 21});
    in_unsettled(c.from_server(kPasv));
    EXPECT_EQ(engine().pending_jobs(), 0u);
    settle();
    EXPECT_EQ(dyn_filters(), 0u);
    EXPECT_EQ(mod_->dyn_count, 0u);
    EXPECT_TRUE(take_events(*ctl_).empty());
}

// Three identical replies, and a retransmitted one, make one filter: the
// later ones find the data connection in the interface's table and
// schedule no job.
TEST_F(DynFilterTest, RepeatedRepliesMakeOneFilter) {
    ftp_hierarchy();
    TcpConv c({kClientAddr, kServerAddr, 1030, 21});
    login(c);
    in(c.from_server(kPasv));
    ASSERT_EQ(dyn_filters(), 1u);
    for (int i = 0; i < 3; i++) {
        in_unsettled(c.from_server(kPasv));
        EXPECT_EQ(engine().pending_jobs(), 0u);
        settle();
    }
    EXPECT_EQ(dyn_filters(), 1u);
    EXPECT_EQ(mod_->dyn_count, 1u);
    // Another data port is another data connection.
    in(c.from_server("227 Entering Passive Mode (10,0,0,2,4,2)\r\n"));
    EXPECT_EQ(dyn_filters(), 2u);
}

// Each line of the table, on a control connection that class "ftp" (and
// "ftp_in") carries, makes the filter it describes or none.  Passive
// replies come from the server, active commands from the client; the data
// port is on the listening side, and an active command must name the
// client's own address.  Both directions: this host as the client (the
// server remote) and as the server.
TEST_F(DynFilterTest, FtpAnnouncementsAreCheckedWhole) {
    uint32_t srv_out = 0;
    hierarchy(ifh_, 1, [&] {
        ftp_ = klass(ifh_, "ftp");
        bind(ifh_, ftp_, FilterRequest("ctl").port(0, be16(21), 6));
        srv_out = klass(ifh_, "srv");
        bind(ifh_, srv_out, FilterRequest("srv").port(be16(21), 0, 6));
    });
    hierarchy(ifh_in_, 1, [this] {
        ftp_in_ = klass(ifh_in_, "ftp_in");
        bind(ifh_in_, ftp_in_, FilterRequest("ctl_in").port(0, be16(21), 6));
    });
    enum Side { kServerLine, kClientLine };
    struct Case {
        const char *line;
        Side side;
        int port;       // the data port the filter names, 0: no filter
        bool on_local;  // the port item's side: local (lport) or remote
    };
    // kClientAddr is 10.0.0.1 (this host in the first half of the rows).
    const Case cases[] = {
        {"227 Entering Passive Mode (10,0,0,2,4,1)\r\n", kServerLine, 1025, false},
        {"227 Entering Passive Mode (10,0,0,2,255,255).\r\n", kServerLine, 65535, false},
        {"227 Entering Passive Mode (010,000,000,002,0,21)\r\n", kServerLine, 21, false},
        {"227 Entering Passive Mode (,,,,,)\r\n", kServerLine, 0, false},
        {"227 Entering Passive Mode (10,77,2,2,,)\r\n", kServerLine, 0, false},
        {"227 Entering Passive Mode (10,0,0,2,300,1)\r\n", kServerLine, 0, false},
        {"227 Entering Passive Mode (10,0,0,2,4,256)\r\n", kServerLine, 0, false},
        {"227 Entering Passive Mode (10,0,0,2,1a,1)\r\n", kServerLine, 0, false},
        {"227 Entering Passive Mode (10,0,0,2,0x4,1)\r\n", kServerLine, 0, false},
        {"227 Entering Passive Mode (10,0,0,2,0,0)\r\n", kServerLine, 0, false},
        {"227 Entering Passive Mode (10,0,0,2,4,1,7)\r\n", kServerLine, 0, false},
        {"227 Entering Passive Mode (10,0,0,2,-4,1)\r\n", kServerLine, 0, false},
        {"227 Entering Passive Mode (10,0,0,2,4,1)\r\n", kClientLine, 0, false},  // not the server
        {"229 Entering Extended Passive Mode (|||6446|)\r\n", kServerLine, 6446, false},
        {"229 Entering Extended Passive Mode (!!!1!)\r\n", kServerLine, 1, false},
        {"229 Entering Extended Passive Mode (|||65534|)\r\n", kServerLine, 65534, false},
        {"229 Entering Extended Passive Mode (|||65536|)\r\n", kServerLine, 0, false},
        {"229 Entering Extended Passive Mode (|||0|)\r\n", kServerLine, 0, false},
        {"229 Entering Extended Passive Mode (||||)\r\n", kServerLine, 0, false},
        {"229 Entering Extended Passive Mode (|!|6446|)\r\n", kServerLine, 0, false},
        {"229 Entering Extended Passive Mode (|||6446!)\r\n", kServerLine, 0, false},
        {"229 Entering Extended Passive Mode (|||6446|\r\n", kServerLine, 0, false},
        {"229 Entering Extended Passive Mode (11164461)\r\n", kServerLine, 0, false},
        {"229 Entering Extended Passive Mode |||6446|\r\n", kServerLine, 0, false},
        {"PORT 10,0,0,1,7,208\r\n", kClientLine, 2000, true},
        {"port 10,0,0,1,7,209\r\n", kClientLine, 2001, true},
        {"PORT 10,0,0,9,7,208\r\n", kClientLine, 0, true},  // a third party
        {"PORT 10,0,0,1,7\r\n", kClientLine, 0, true},
        {"PORT 10,0,0,1,7,208,1\r\n", kClientLine, 0, true},
        {"PORT 10,0,0,1,0,0\r\n", kClientLine, 0, true},
        {"PORT 10,0,0,1, 7,208\r\n", kClientLine, 0, true},
        {"PORT 10,0,0,1,7,208\r\n", kServerLine, 0, true},  // not the client
        {"EPRT |1|10.0.0.1|6275|\r\n", kClientLine, 6275, true},
        {"EPRT !1!10.0.0.1!6276!\r\n", kClientLine, 6276, true},
        {"EPRT |1|10.0.0.9|6275|\r\n", kClientLine, 0, true},  // a third party
        {"EPRT |2|::1|6275|\r\n", kClientLine, 0, true},       // IPv6: not followed
        {"EPRT |3|10.0.0.1|6275|\r\n", kClientLine, 0, true},
        {"EPRT |1|10.0.0|6275|\r\n", kClientLine, 0, true},
        {"EPRT |1|10.0.0.256|6275|\r\n", kClientLine, 0, true},
        {"EPRT |1|10.0.0.1|70000|\r\n", kClientLine, 0, true},
        {"EPRT |1|10.0.0.1|6275\r\n", kClientLine, 0, true},
        {"EPRT |1|10.0.0.1|6275||\r\n", kClientLine, 0, true},
        {"EPRT 1|10.0.0.1|6275|\r\n", kClientLine, 0, true},
    };
    // This host as the client: the server (port 21) is remote.  Then this
    // host as the server (local port 21, the client remote at 10.0.0.2).
    for (bool local_server : {false, true}) {
        const Endpoints ctl = local_server ? Endpoints{kClientAddr, kServerAddr, 21, 1030}
                                           : Endpoints{kClientAddr, kServerAddr, 1030, 21};
        const uint32_t client_addr = local_server ? kServerAddr : kClientAddr;
        const uint32_t carrier = local_server ? srv_out : ftp_;
        // The control connection is carried by a class.
        out(tcp_datagram(ctl, kTcpAck, 1, 1, "NOOP\r\n"));
        ASSERT_GT(cls(carrier)->npackets, 0u);
        for (const Case &k : cases) {
            const std::string text = k.line;
            SCOPED_TRACE(text + (local_server ? " (local server)" : " (local client)"));
            // Lines naming 10.0.0.1 as the client's address stand for the
            // client at 10.0.0.2 when this host serves.
            std::string line = text;
            if (local_server) {
                for (const char *from : {"10,0,0,1,", "10.0.0.1|", "10.0.0.1!"}) {
                    const size_t at = line.find(from);
                    if (at != std::string::npos) {
                        line[at + 7] = '2';
                    }
                }
            }
            const bool server_is_source = k.side == kServerLine;
            // The line's source: the server or the client, whichever end
            // of the control connection that is here.
            const bool source_local = server_is_source == local_server;
            const size_t before = dyn_filters();
            if (source_local) {
                out(tcp_datagram(ctl, kTcpAck | kTcpPsh, 100, 1, line));
            } else {
                in(tcp_datagram(ctl.reversed(), kTcpAck | kTcpPsh, 1, 100, line));
            }
            if (k.port == 0) {
                EXPECT_EQ(dyn_filters(), before);
                continue;
            }
            ASSERT_EQ(dyn_filters(), before + 1);
            cbq_filter *f = static_cast<cbq_filter *>(cbq_filters.head->obj);
            ASSERT_NE(f->dyn, nullptr);
            EXPECT_EQ(f->loc_items->addr, be32(kClientAddr));
            EXPECT_EQ(f->rem_items->addr, be32(kServerAddr));
            EXPECT_EQ(f->port_items->proto, 6);
            // The listening side: the server for passive lines, the
            // client for active ones; local when that end is this host.
            const bool listener_local = (k.side == kServerLine) == local_server;
            EXPECT_EQ(f->port_items->lport, listener_local ? be16(static_cast<uint16_t>(k.port)) : 0);
            EXPECT_EQ(f->port_items->rport, listener_local ? 0 : be16(static_cast<uint16_t>(k.port)));
            EXPECT_GT(f->ref_count, 0);
            (void)client_addr;
            (void)k.on_local;
        }
    }
}

// A control connection carried by two classes in one direction yields two
// bindings there; the default class that also carried it is skipped.
TEST_F(DynFilterTest, EveryClassOfTheControlFlowButRootAndDefault) {
    uint32_t a = 0, b = 0;
    hierarchy(ifh_, 1, [&] {
        a = klass(ifh_, "a");
        bind(ifh_, a, FilterRequest("ta").port(0, be16(21), 6).tos(0xff, 0x10));
        b = klass(ifh_, "b");
        bind(ifh_, b, FilterRequest("tb").port(0, be16(21), 6).tos(0xff, 0x08));
    });
    hierarchy(ifh_in_, 1);
    const Endpoints ctl{kClientAddr, kServerAddr, 1030, 21};
    out(tcp_datagram(ctl, kTcpAck, 1, 1, "USER a\r\n", 0x10));
    out(tcp_datagram(ctl, kTcpAck, 9, 1, "PASS b\r\n", 0x08));
    out(tcp_datagram(ctl, kTcpAck, 17, 1, "PASV\r\n", 0x00));  // the default class
    in(tcp_datagram(ctl.reversed(), kTcpAck, 1, 23, kPasv));   // inbound: the default class
    std::vector<DynFilterEvent> fe;
    std::vector<DynBindEvent> be;
    take(&fe, &be);
    ASSERT_EQ(fe.size(), 1u);
    EXPECT_EQ(be, (std::vector<DynBindEvent>{{"krsink0", 2, "a", "intern_filt1"},
                                             {"krsink0", 2, "b", "intern_filt1"}}));
    EXPECT_TRUE(bound(out_, CBQ_HDL_DEFAULT).empty());
}

// The reply seen outbound (this host is the server): the data port is the
// local one.
TEST_F(DynFilterTest, OutboundReplyNamesTheLocalPort) {
    hierarchy(ifh_, 1, [this] { bind(ifh_, klass(ifh_, "srv"), FilterRequest("srv").port(be16(21), 0, 6)); });
    const Endpoints srv{kClientAddr, kServerAddr, 21, 40000};  // we serve FTP
    out(tcp_datagram(srv, kTcpAck, 1, 1, "220 ready\r\n"));
    out(tcp_datagram(srv, kTcpAck, 12, 1, "227 Entering Passive Mode (10,0,0,1,200,10)\r\n"));
    cbq_filter *f = by_name("intern_filt1");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->port_items->lport, be16(200 * 256 + 10));
    EXPECT_EQ(f->port_items->rport, 0);
}

// The name is the next free number: with intern_filt7 taken and the
// counter at 6, intern_filt8.  The counter wraps after 99,999,999.
TEST_F(DynFilterTest, NamesSkipTakenNumbersAndWrap) {
    ftp_hierarchy();
    new_filter("intern_filt7");
    cbq_g_dyn_filt = 6;
    TcpConv c({kClientAddr, kServerAddr, 1030, 21});
    login(c);
    in(c.from_server(kPasv));
    EXPECT_NE(by_name("intern_filt8"), nullptr);
    EXPECT_EQ(cbq_g_dyn_filt, 8);
    cbq_g_dyn_filt = 99999999;
    in(c.from_server("227 Entering Passive Mode (10,0,0,2,4,2)\r\n"));
    EXPECT_NE(by_name("intern_filt0"), nullptr);
}

// The job finds the control flow again by its addresses and ports: a flush
// that freed the flow between the reply and the job (an interface stopped)
// makes nothing (a filter would have no binding), nothing reads the freed
// flow, and the pending entry goes.
TEST_F(DynFilterTest, ControlFlowFreedBeforeTheJob) {
    ftp_hierarchy();
    TcpConv c({kClientAddr, kServerAddr, 1030, 21});
    login(c);
    kr::sink_of(*stream_)->send_up(block(c.from_server(kPasv)));  // the job waits
    ASSERT_NE(engine().pending_jobs(), 0u);
    cbq_flush_flow_tbl(out_, 2);
    ASSERT_EQ(flow(c.client()), nullptr);
    korvo_debug = 0x41;
    settle();
    EXPECT_TRUE(has_trace("add_dyn_ftp_filt : control flow is gone"));
    EXPECT_EQ(dyn_filters(), 0u);
    EXPECT_EQ(mod_->dyn_count, 0u);
    EXPECT_EQ(mod_->dyn_tbl, nullptr);
}

// A job whose stream closed before it ran is dropped with its request.
TEST_F(DynFilterTest, StreamClosedBeforeTheJob) {
    ftp_hierarchy();
    TcpConv c({kClientAddr, kServerAddr, 1030, 21});
    login(c);
    kr::sink_of(*stream_)->send_up(block(c.from_server(kPasv)));
    ASSERT_NE(engine().pending_jobs(), 0u);
    close(stream_);
    stream_ = nullptr;
    EXPECT_EQ(dyn_filters(), 0u);
}

// A reply parked while the filters are reconfigured makes one filter, not
// one more when it is reclassified.
TEST_F(DynFilterTest, ParkedReplyMakesOneFilter) {
    ftp_hierarchy();
    TcpConv c({kClientAddr, kServerAddr, 1030, 21});
    login(c);
    ASSERT_EQ(cmd(CBQ_FL_CONFIG_ENTER, record(uint32_t{0})).error, 0);
    in(c.from_server(kPasv));
    ASSERT_EQ(cmd(CBQ_FL_CONFIG_LEAVE, record(uint32_t{0})).error, 0);
    settle();
    EXPECT_EQ(dyn_filters(), 1u);
}

// Dynamic filters are ordinary filters: they go with all the others when
// the daemon's control stream closes.
TEST_F(DynFilterTest, DynamicFiltersGoWhenTheDaemonCloses) {
    ftp_hierarchy();
    TcpConv c({kClientAddr, kServerAddr, 1030, 21});
    login(c);
    in(c.from_server(kPasv));
    ASSERT_EQ(dyn_filters(), 1u);
    close(ctl_);
    ctl_ = nullptr;
    EXPECT_EQ(cbq_filters.count, 0u);
    EXPECT_EQ(mod_->dyn_count, 0u);
    EXPECT_EQ(mod_->dyn_tbl, nullptr);
}

// Without memory at each step the request or the job loses the filter
// (and its entry), or loses one binding; it always releases what it took.
TEST_F(DynFilterTest, ShortMemoryInTheJob) {
    ftp_hierarchy();
    TcpConv c({kClientAddr, kServerAddr, 1030, 21});
    login(c);
    struct Case {
        unsigned kinds;
        uint64_t nth;
        const char *trace;
        size_t made;  // dynamic filters after it
    } cases[] = {
        {kr::FAULT_ALLOCB, 1, "cbq_extract_ftp_port : cannot alloc mp", 0},
        {kr::FAULT_KMEM, 1, "cbq_extract_ftp_port : cannot alloc dynamic filter entry", 0},  // the table
        {kr::FAULT_KMEM, 2, "cbq_extract_ftp_port : cannot alloc dynamic filter entry", 0},  // the entry
        {kr::FAULT_KMEM, 3, "add_dyn_ftp_filt : cannot allocate memory", 0},
        {kr::FAULT_ALLOCB, 2, "add_dyn_ftp_filt : cannot allocate mblk", 0},
        {kr::FAULT_KMEM, 4, "add_dyn_ftp_filt : cbq_add_filter() returned in error", 0},
        {kr::FAULT_KMEM, 8, "add_dyn_ftp_filt : cbq_add_filter() returned in error", 0},  // an item
        {kr::FAULT_KMEM, 12, "add_dyn_ftp_filt : cbq_add_cl_filter() returned in error", 1},
    };
    const size_t filters = cbq_filters.count;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.trace);
        kr::clear_strlog();
        korvo_debug = 0x41;
        mblk_t *mp = block(c.from_server(kPasv));
        kr::fail_nth_alloc(k.nth, k.kinds);
        kr::sink_of(*stream_)->send_up(mp);
        settle();
        kr::clear_alloc_faults();
        korvo_debug = 0;
        EXPECT_TRUE(has_trace(k.trace));
        EXPECT_EQ(dyn_filters(), k.made);
        EXPECT_EQ(cbq_filters.count, filters + k.made);
        EXPECT_EQ(mod_->dyn_count, k.made);
    }
    // The one made lost one of its two bindings.
    cbq_filter *f = by_name("intern_filt" + std::to_string(cbq_g_dyn_filt));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ref_count, 1);
}

// ------------------------------------------------------------------ TFTP

class TftpTest : public DynFilterTest {
protected:
    void SetUp() override {
        DynFilterTest::SetUp();
        hierarchy(ifh_, 1, [this] {
            tftp_ = klass(ifh_, "tftp");
            bind(ifh_, tftp_, FilterRequest("t").port(0, be16(69), 17));
            // Not for TFTP: TCP port 69, UDP port 68.
            bind(ifh_, klass(ifh_, "tcp69"), FilterRequest("x").port(0, be16(69), 6));
            bind(ifh_, klass(ifh_, "udp68"), FilterRequest("y").port(be16(68), 0, 17));
        });
        hierarchy(ifh_in_, 1, [this] {
            tftp_in_ = klass(ifh_in_, "tftp_in");
            bind(ifh_in_, tftp_in_, FilterRequest("t_in").addr(be32(kServerAddr), 1).port(be16(69), 0, 17));
        });
    }
    uint32_t tftp_ = 0;
    uint32_t tftp_in_ = 0;
};

// A read request from local port 3000 to remote port 69 yields a filter
// for local port 3000, any remote port, UDP, bound to every class with a
// UDP port 69 item; the transfer from the server's own port then lands in
// those classes.  A retransmitted request makes a further filter.
TEST_F(TftpTest, ReadRequestBindsToEveryClassWithAUdpPort69Item) {
    const std::string rrq = std::string("\0\1file\0octet\0", 13);
    out(udp_datagram({kClientAddr, kServerAddr, 3000, 69}, rrq));
    cbq_filter *f = by_name("intern_filt1");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->port_items->proto, 17);
    EXPECT_EQ(f->port_items->lport, be16(3000));
    EXPECT_EQ(f->port_items->rport, 0);
    EXPECT_EQ(f->loc_items->addr, be32(kClientAddr));
    EXPECT_EQ(f->rem_items->addr, be32(kServerAddr));
    std::vector<DynFilterEvent> fe;
    std::vector<DynBindEvent> be;
    take(&fe, &be);
    ASSERT_EQ(fe.size(), 1u);
    EXPECT_EQ(fe[0].proto, 17);
    EXPECT_EQ(fe[0].lport, be16(3000));
    EXPECT_EQ(fe[0].rport, 0);
    EXPECT_EQ(be, (std::vector<DynBindEvent>{{"krsink0", 1, "tftp_in", "intern_filt1"},
                                             {"krsink0", 2, "tftp", "intern_filt1"}}));

    in(udp_datagram({kServerAddr, kClientAddr, 4000, 3000}, std::string("\0\3\0\1data", 8)));
    out(udp_datagram({kClientAddr, kServerAddr, 3000, 4000}, std::string("\0\4\0\1", 4)));
    EXPECT_EQ(cls(tftp_in_, in_)->npackets, 1u);
    EXPECT_EQ(cls(tftp_)->npackets, 2u);  // the request and the acknowledgement

    // Retransmitted requests find the filter: no job, no further filter.
    for (int i = 0; i < 5; i++) {
        in_unsettled(udp_datagram({kServerAddr, kClientAddr, 4000, 3000}, std::string("\0\3\0\1data", 8)));
        stream_->write(block(ether_frame(udp_datagram({kClientAddr, kServerAddr, 3000, 69}, rrq))));
        EXPECT_EQ(engine().pending_jobs(), 0u);
        settle();
    }
    EXPECT_EQ(dyn_filters(), 1u);
    EXPECT_EQ(mod_->dyn_count, 1u);
    take(&fe, &be);
    EXPECT_EQ(fe.size(), 1u);  // the first one's only
}

// This host serving TFTP: the request arrives on local port 69; the filter
// names the client's remote port.
TEST_F(TftpTest, RequestToTheLocalServerNamesTheRemotePort) {
    in(udp_datagram({kServerAddr, kClientAddr, 5000, 69}, std::string("\0\2f\0octet\0", 10)));
    cbq_filter *f = by_name("intern_filt1");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->port_items->lport, 0);
    EXPECT_EQ(f->port_items->rport, be16(5000));
}

// A TFTP read request from client port port.
std::vector<uint8_t> rrq_from(uint16_t port) {
    return udp_datagram({kClientAddr, kServerAddr, port, 69}, std::string("\0\1file\0octet\0", 13));
}

// Without a class that has a UDP port 69 item no TFTP packet makes a filter
// or schedules a job; once such a class is bound the next request does.
TEST_F(DynFilterTest, NoTftpClassNoFilterAndNoJob) {
    hierarchy(ifh_, 1,
              [this] { bind(ifh_, klass(ifh_, "dns"), FilterRequest("dns").port(0, be16(53), 17)); });
    hierarchy(ifh_in_, 1);
    for (uint16_t p = 3000; p < 3100; p++) {
        stream_->write(block(ether_frame(rrq_from(p))));
        in_unsettled(udp_datagram({kServerAddr, kClientAddr, 5000, 69}, std::string("\0\1f\0octet\0", 10)));
        EXPECT_EQ(engine().pending_jobs(), 0u);
        settle();
    }
    EXPECT_EQ(dyn_filters(), 0u);
    EXPECT_EQ(mod_->dyn_count, 0u);
    EXPECT_EQ(mod_->dyn_tbl, nullptr);
    uint32_t t = 0;
    config(ifh_, CBQ_ENTER_CONFIG);
    t = klass(ifh_, "tftp");
    bind(ifh_, t, FilterRequest("t").port(0, be16(69), 17));
    config(ifh_, CBQ_LEAVE_CONFIG);
    out(rrq_from(3000));
    EXPECT_EQ(dyn_filters(), 1u);
    EXPECT_EQ(bound(out_, t).front(), "intern_filt1");
}

// A flood of 10,000 distinct requests leaves exactly the cap of filters,
// counts the rest as refused and traces the episode once; the reaping
// ends the episode and the interface takes requests again.
TEST_F(TftpTest, TheCapBoundsAFloodWithOneTrace) {
    ASSERT_EQ(korvo_max_dyn_filters, 1024u);
    kr::clear_strlog();
    korvo_debug = 0x01;
    for (uint32_t i = 0; i < 10000; i++) {
        out(rrq_from(static_cast<uint16_t>(10000 + i)));
    }
    korvo_debug = 0;
    EXPECT_EQ(dyn_filters(), 1024u);
    EXPECT_EQ(mod_->dyn_count, 1024u);
    EXPECT_EQ(mod_->dyn_refused, 10000u - 1024u);
    EXPECT_EQ(traces("has 1024 dynamic filters, its limit: refusing new ones"), 1u);
    EXPECT_EQ(cls(tftp_)->filters.count, 1 + 1024u);
    // The interface query tells an operator how many were refused.
    cbq_get_iface_req q{};
    q.ifhandle = ifh_;
    q.ifname = cbq_name{};
    q.ifname.len = 7;
    std::memcpy(q.ifname.name, "krsink0", 7);
    kr::IoctlReply g = cmd(CBQ_GET_IFACE, record(q));
    ASSERT_EQ(g.error, 0);
    EXPECT_EQ(cbq_wire_get<cbq_get_iface_req>(g.data.data()).unused0, 10000u - 1024u);

    // Idle past the timeout, they go; the next request is taken.
    kr::clear_strlog();
    korvo_debug = 0x01;
    engine().advance(80LL * 1'000'000'000);
    settle();
    korvo_debug = 0;
    EXPECT_EQ(dyn_filters(), 0u);
    EXPECT_EQ(mod_->dyn_full, 0u);
    EXPECT_EQ(traces("takes dynamic filters again, 8976 refused so far"), 1u);
    out(rrq_from(9000));
    EXPECT_EQ(dyn_filters(), 1u);
}

// A flood of new transfers costs a few exclusive jobs, not one per filter:
// the requests that arrive while the module's job is scheduled wait for it,
// and one job serves a bounded batch of them.
TEST_F(TftpTest, AFloodOfNewTransfersIsServedInBatches) {
    for (uint16_t p = 0; p < 200; p++) {
        in_unsettled(udp_datagram({kServerAddr, kClientAddr, static_cast<uint16_t>(20000 + p), 69},
                                  std::string("\0\2f\0octet\0", 10)));
    }
    // The requests wait for the one job the first of them scheduled.
    EXPECT_LE(engine().pending_jobs(), 2u);
    EXPECT_NE(mod_->dyn_reqs_head, nullptr);
    EXPECT_EQ(dyn_filters(), 0u);
    // A job serves 64 of them; the next batch follows a tick later.
    settle();
    EXPECT_EQ(dyn_filters(), 64u);
    engine().advance(10'000'000);
    settle();
    EXPECT_EQ(engine().pending_jobs(), 0u);
    EXPECT_EQ(dyn_filters(), 200u);
    EXPECT_EQ(mod_->dyn_count, 200u);
    EXPECT_EQ(mod_->dyn_reqs_head, nullptr);
    EXPECT_EQ(mod_->dyn_job_queued, 0u);
    // A request after the batch schedules the job again.
    in_unsettled(udp_datagram({kServerAddr, kClientAddr, 30000, 69}, std::string("\0\2f\0octet\0", 10)));
    EXPECT_EQ(mod_->dyn_job_queued, 1u);
    settle();
    EXPECT_EQ(dyn_filters(), 201u);
}

// The cap is a tunable: 0 follows nothing.
TEST_F(TftpTest, TheCapIsATunable) {
    const uint32_t saved = korvo_max_dyn_filters;
    korvo_max_dyn_filters = 3;
    for (uint16_t p = 3000; p < 3010; p++) {
        out(rrq_from(p));
    }
    EXPECT_EQ(dyn_filters(), 3u);
    EXPECT_EQ(mod_->dyn_refused, 7u);
    korvo_max_dyn_filters = 0;
    out(rrq_from(4000));
    EXPECT_EQ(dyn_filters(), 3u);
    korvo_max_dyn_filters = saved;
}

// A dynamic filter that matches no packet for the flow timeout goes with
// its bindings (in reaping passes of bounded size), and kernel memory is
// back at its level before the flood; one whose transfer goes on stays.
TEST_F(TftpTest, IdleFiltersAreReapedBackToTheBaseline) {
    engine().advance(100'000'000);
    settle();
    const kr::KmemStats base = kr::kmem_stats();
    const size_t filters = cbq_filters.count;
    for (uint16_t p = 0; p < 1000; p++) {
        out(rrq_from(static_cast<uint16_t>(20000 + p)));
    }
    ASSERT_EQ(dyn_filters(), 1000u);
    const kr::KmemStats peak = kr::kmem_stats();
    EXPECT_GT(peak.bytes, base.bytes);
    // The transfer of client port 20000 goes on: its data arrives every
    // 10 s and matches its filter.
    const auto data = [] {
        return udp_datagram({kServerAddr, kClientAddr, 4000, 20000}, std::string(8, 'd'));
    };
    for (int s = 0; s < 12; s++) {
        engine().advance(10LL * 1'000'000'000);
        in(data());
        if (s == 6) {
            // Reaping runs while idle ones remain.
            EXPECT_EQ(dyn_filters(), 1u);
            EXPECT_EQ(cls(tftp_)->filters.count, 2u);
            EXPECT_EQ(cls(tftp_in_, in_)->filters.count, 2u);
        }
    }
    EXPECT_EQ(dyn_filters(), 1u);
    cbq_filter *alive = static_cast<cbq_filter *>(cbq_filters.head->obj);
    EXPECT_EQ(alive->port_items->lport, be16(20000));
    EXPECT_EQ(alive->ref_count, 2);
    // Then it too falls idle; the flows expire on their own timer.
    engine().advance(100LL * 1'000'000'000);
    settle();
    EXPECT_EQ(dyn_filters(), 0u);
    EXPECT_EQ(cbq_filters.count, filters);
    EXPECT_EQ(cls(tftp_)->filters.count, 1u);
    EXPECT_EQ(mod_->dyn_count, 0u);
    EXPECT_EQ(mod_->dyn_tbl, nullptr);
    EXPECT_EQ(mod_->dyn_tid, timeout_id_t{0});
    (void)take_events(*ctl_);  // the events of the flood, waiting at the stream head
    const kr::KmemStats after = kr::kmem_stats();
    EXPECT_EQ(after.bytes, base.bytes);
    EXPECT_EQ(after.blocks, base.blocks);
    EXPECT_EQ(after.mblks, base.mblks);
}

// The daemon may delete a dynamic filter itself (after unbinding it): its
// entry goes, and the next request for the transfer makes a new filter.
TEST_F(TftpTest, DaemonDeletesADynamicFilter) {
    out(rrq_from(3000));
    cbq_filter *f = by_name("intern_filt1");
    ASSERT_NE(f, nullptr);
    const uint32_t flh = f->node->handle;
    ASSERT_EQ(cmd(CBQ_DEL_CL_FILTER, bind_req(ifh_, tftp_, {flh})).error, 0);
    ASSERT_EQ(cmd(CBQ_DEL_CL_FILTER, bind_req(ifh_in_, tftp_in_, {flh})).error, 0);
    ASSERT_EQ(cmd(CBQ_DEL_FILTER, handles_req({flh})).error, 0);
    EXPECT_EQ(mod_->dyn_count, 0u);
    out(rrq_from(3000));
    EXPECT_NE(by_name("intern_filt2"), nullptr);
    EXPECT_EQ(mod_->dyn_count, 1u);
}

// Popping the module takes its dynamic filters, unbound with its classes,
// and its table and timer with it.
TEST_F(TftpTest, ModuleCloseTakesItsDynamicFilters) {
    for (uint16_t p = 3000; p < 3100; p++) {
        out(rrq_from(p));
    }
    ASSERT_EQ(dyn_filters(), 100u);
    close(stream_);
    stream_ = nullptr;
    EXPECT_EQ(dyn_filters(), 0u);
    for (cbq_node *n = cbq_filters.head; n != nullptr; n = n->next) {
        EXPECT_EQ(static_cast<cbq_filter *>(n->obj)->ref_count, 0);
    }
}

// The filter list and the class-filter list mark dynamic filters (in the
// formerly unwritten pad, zeroed by the caller) and only them.
TEST_F(TftpTest, QueriesMarkDynamicFilters) {
    out(rrq_from(3000));
    std::vector<uint8_t> req = record(cbq_list_fl_req{0, 0});
    req.resize(req.size() + 16 * sizeof(cbq_fl_entry), 0);
    kr::IoctlReply r = cmd(CBQ_LIST_FL, req);
    ASSERT_EQ(r.error, 0);
    const auto h = cbq_wire_get<cbq_list_fl_req>(r.data.data());
    ASSERT_EQ(h.count, cbq_filters.count);
    size_t dynamic = 0;
    for (uint32_t i = 0; i < h.count; i++) {
        const auto e = cbq_wire_get<cbq_fl_entry>(r.data.data() + sizeof h + i * sizeof(cbq_fl_entry));
        const bool is_dyn = std::string(e.flname.name) == "intern_filt1";
        EXPECT_EQ(e.pad, is_dyn ? CBQ_FLF_DYNAMIC : 0) << e.flname.name;
        dynamic += is_dyn;
    }
    EXPECT_EQ(dynamic, 1u);
    // A user filter of the same name is not dynamic.
    new_filter("intern_filt1");
    std::vector<uint8_t> creq = record(cbq_cl_list_req{ifh_, tftp_, 0, 0});
    creq.resize(creq.size() + 2 * sizeof(cbq_cl_fl_entry), 0);
    kr::IoctlReply c = cmd(CBQ_GET_CL_FL, creq);
    ASSERT_EQ(c.error, 0);
    const auto ch = cbq_wire_get<cbq_cl_list_req>(c.data.data());
    ASSERT_EQ(ch.count, 2u);
    const auto first = cbq_wire_get<cbq_cl_fl_entry>(c.data.data() + sizeof ch);
    const auto second = cbq_wire_get<cbq_cl_fl_entry>(c.data.data() + sizeof ch + sizeof(cbq_cl_fl_entry));
    EXPECT_EQ(first.pad, CBQ_FLF_DYNAMIC);  // the newest binding
    EXPECT_EQ(second.pad, 0);
}

// The filter index answers every handle and name lookup as a walk of the
// list would, through growth past thousands of filters, deletions in
// random order, shrinking, and emptying (when it goes entirely).
TEST_F(DynFilterTest, FilterIndexAgreesWithTheListThroughGrowthAndShrinking) {
    {
        std::mt19937 rng(7);
        std::vector<uint32_t> live;
        const auto check = [&] {
            for (cbq_node *n = cbq_filters.head; n != nullptr; n = n->next) {
                ASSERT_EQ(cbq_obj_by_hdl(&cbq_filters, n->handle), n);
                const cbq_filter *f = static_cast<cbq_filter *>(n->obj);
                ASSERT_EQ(cbq_does_filt_exist(f->flname, f->fllen), 1);
            }
            ASSERT_EQ(cbq_obj_by_hdl(&cbq_filters, 0x7fffffff), nullptr);
            ASSERT_EQ(cbq_does_filt_exist("nosuchname", 10), 0);
        };
        for (int round = 0; round < 2; round++) {
            for (int i = 0; i < 3000; i++) {
                live.push_back(new_filter("f" + std::to_string(rng() % 5000)));
            }
            check();
            std::shuffle(live.begin(), live.end(), rng);
            while (live.size() > 10) {
                ASSERT_EQ(cmd(CBQ_DEL_FILTER, handles_req({live.back()})).error, 0);
                live.pop_back();
                if (live.size() % 500 == 0) {
                    check();
                }
            }
            check();
        }
        const kr::KmemStats with_ten = kr::kmem_stats();
        while (!live.empty()) {
            ASSERT_EQ(cmd(CBQ_DEL_FILTER, handles_req({live.back()})).error, 0);
            live.pop_back();
        }
        EXPECT_EQ(cbq_filters.count, 0u);
        EXPECT_LT(kr::kmem_stats().bytes, with_ten.bytes);
    }
}

}  // namespace
}  // namespace korvo_test
