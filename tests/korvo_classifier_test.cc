// The classifier: the walk down the class tree with its fallbacks, filter
// chains, address, port and TOS items, URL items and the token rules, the
// time stamps of a match, and parking while filters are reconfigured.
// Hierarchies and filters come from the control commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "korvo_config_fixture.h"

namespace korvo_test {
namespace {

// A URL token pointing at a literal (tests only: never freed).
cbq_url_token tok(const char *text, int32_t type = 0) {
    // The token starts zeroed, so a null or empty text leaves a null pointer with length 0, just
    // like a slot that was never filled.
    cbq_url_token t{};
    t.type = type;
    if (text != nullptr && *text != '\0') {
        t.text = const_cast<char *>(text);
        t.len = static_cast<uint32_t>(std::strlen(text));
    }
    return t;
}

// Classes and filters are set up through control commands, while packets are only described by a
// pkt_info and handed to classify_pkt directly. Test results are compared by class name, which
// keeps them independent of handle values.
class ClassifierTest : public ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        root_ = new_root();
        // A fatal failure in SetUp keeps the test body from running, so the tests can use root_
        // without checking it.
        ASSERT_EQ(root_, CBQ_HDL_ROOT);
    }

    uint32_t add(const std::string &name, uint32_t parent, uint32_t prev = CBQ_HDL_NONE, bool dflt = false,
                 uint32_t ifh = 0) {
        // An interface handle of 0 stands for the default ifh_. With CBQ_HDL_NONE as prev no
        // sibling is named; tests that depend on sibling order pass a handle or CBQ_HDL_LAST.
        cbq_add_class_req r = add_class_rec(ifh != 0 ? ifh : ifh_, name, parent, prev);
        r.isdefault = dflt ? 1 : 0;
        return new_class(r);
    }
    void bind(uint32_t clh, uint32_t flh, uint32_t ifh = 0) {
        // One filter may be bound more than once, even to classes of different interfaces, as the
        // direction test does.
        kr::IoctlReply r = cmd(CBQ_ADD_CL_FILTER, bind_req(ifh != 0 ? ifh : ifh_, clh, {flh}));
        EXPECT_EQ(r.error, 0);
    }
    // A filter of one port item with remote port rport (host order), bound
    // to clh.
    uint32_t port_filter(uint32_t clh, uint16_t rport, uint8_t proto = 17) {
        // The local port is left at 0, which matches any port. The remote port is converted
        // because items and packets both hold ports in network order.
        const uint32_t flh = new_filter(FilterRequest("p").port(0, be16(rport), proto));
        bind(clh, flh);
        return flh;
    }

    // The class a packet described by p lands in on ifs (out_ by default).
    std::string classify(pkt_info p, ifstate *ifs = nullptr) {
        // The message is only a carrier, since the decision rests on p. It is freed below, so
        // tests in which holdq takes over the message call classify_pkt themselves.
        mblk_t *mp = allocb(1, BPRI_HI);
        cbq_class *cl = classify_pkt(ifs != nullptr ? ifs : out_, mp, &p);
        freemsg(mp);
        return cl != nullptr ? cl->clname : "(parked)";
    }
    static pkt_info udp(uint16_t rport, uint32_t laddr = 0, uint32_t raddr = 0) {
        pkt_info p{};
        p.proto = 17;
        p.rport = be16(rport);
        // The local port is fixed at 40000, which no filter in these tests asks for. Addresses are
        // taken as given, so callers convert them with be32.
        p.lport = be16(40000);
        p.laddr = laddr;
        p.raddr = raddr;
        return p;
    }

    uint32_t root_ = 0;
};

// ---------------------------------------------------------- tree walk

TEST_F(ClassifierTest, FallbacksWithoutAMatchingChild) {
    korvo_debug = 0x04;
    EXPECT_EQ(classify(udp(1)), "root");  // no child, no default
    EXPECT_TRUE(has_trace_prefix("classify_pkt : packet sent to root class root"));

    const uint32_t a = add("a", root_);
    port_filter(a, 5000);
    EXPECT_EQ(classify(udp(1)), "root");  // the root's own filters are never asked
    EXPECT_EQ(classify(udp(5000)), "a");

    add("dflt", root_, CBQ_HDL_LAST, true);
    // The new class would accept everything while it has no filter. This one asks for protocol 6
    // and so refuses the UDP packet below despite the equal port, which makes landing in dflt the
    // work of the fallback.
    const uint32_t flh = new_filter(FilterRequest("never").port(0, be16(1), 6));
    bind(CBQ_HDL_DEFAULT, flh);  // its filters do not matter as the fallback
    EXPECT_EQ(classify(udp(1)), "dflt");
    EXPECT_EQ(classify(udp(5000)), "a");
}

TEST_F(ClassifierTest, FirstAcceptingSiblingWinsAndInnerClassesKeepPackets) {
    const uint32_t a = add("a", root_);
    // Passing a as the previous sibling fixes the order a, b. The result for port 5000 depends on
    // it.
    const uint32_t b = add("b", root_, a);
    const uint32_t a1 = add("a1", a);
    port_filter(a, 5000);
    port_filter(b, 5000);  // same filter later in sibling order: never reached
    port_filter(a1, 5000);
    const uint32_t a2 = add("a2", a, a1);
    port_filter(a2, 6000);
    // a2 can never see 6000: its parent a takes only 5000.
    EXPECT_EQ(classify(udp(5000)), "a1");
    // Port 6000 is refused by a and then by b at the top level, so the walk ends at the root
    // without ever looking at a2.
    EXPECT_EQ(classify(udp(6000)), "root");

    // An inner class keeps what none of its children accepts.
    const uint32_t flh = new_filter(FilterRequest("wide").port(0, 0, 17));
    // Both ports 0 with protocol 17 accept any UDP packet. As a second filter on a it is an
    // alternative to the first: port 7000 now enters a and stays there, and port 6000 gets through
    // to a2.
    bind(a, flh);
    EXPECT_EQ(classify(udp(7000)), "a");
    EXPECT_EQ(classify(udp(6000)), "a2");
    (void)b;
}

TEST_F(ClassifierTest, ClassWithoutFilterTakesEverythingAtItsLevel) {
    add("open", root_);
    // b has to come after open. In the other order, port 5000 would be taken by b before open is
    // asked.
    const uint32_t b = add("b", root_, CBQ_HDL_LAST);
    port_filter(b, 5000);
    for (uint16_t port : {5000, 1, 80}) {
        EXPECT_EQ(classify(udp(port)), "open") << port;
    }
}

// ------------------------------------------------------------- items

TEST_F(ClassifierTest, LocalAndRemoteAddressItemsFollowTheDirection) {
    const uint32_t net = be32(0x0a010000), mask = be32(0xffff0000);
    const uint32_t host = be32(0x0a010203), other = be32(0xac100001);
    const uint32_t in_ifh = mod_->in.ifhandle;
    // The incoming side has a class tree of its own, so it needs its own root before a class can
    // be added there.
    ASSERT_EQ(new_class(add_class_rec(in_ifh, "root", CBQ_HDL_NONE, CBQ_HDL_NONE, 10000000, 10000000, 0)),
              CBQ_HDL_ROOT);
    const uint32_t lo = add("lo", root_);
    const uint32_t lo_in = add("lo", CBQ_HDL_ROOT, CBQ_HDL_NONE, false, in_ifh);
    const uint32_t rem = add("rem", root_, lo);
    // The last argument picks the side: 0 compares the local address and 1 the remote one. Mask
    // and network are the same in both filters, so only the side can make the difference.
    const uint32_t fl_loc = new_filter(FilterRequest("loc").subnet(mask, net, 0));
    const uint32_t fl_rem = new_filter(FilterRequest("rem").subnet(mask, net, 1));
    bind(lo, fl_loc);
    bind(lo_in, fl_loc, in_ifh);
    bind(rem, fl_rem);

    // Outgoing from 10.1.2.3: local.  Incoming to 10.1.2.3: local too
    // (pkt_info holds the swapped roles).  Outgoing from 172.16.0.1 to
    // 10.1.2.3: remote.
    EXPECT_EQ(classify(udp(1, host, other)), "lo");
    EXPECT_EQ(classify(udp(1, host, other), &mod_->in), "lo");
    EXPECT_EQ(classify(udp(1, other, host)), "rem");
    EXPECT_EQ(classify(udp(1, other, other)), "root");
}

TEST_F(ClassifierTest, ChainsAreAlternativesWithinAKindAndAllKindsMustHold) {
    const uint32_t a = add("a", root_);
    // Local 10.0.0.1 or 10.0.0.2, and remote port 80 over TCP.
    const uint32_t flh =
        new_filter(FilterRequest("f").addr(be32(0x0a000001)).addr(be32(0x0a000002)).port(0, be16(80), 6));
    bind(a, flh);
    // Each failing row breaks exactly one condition: the address, the protocol or the port. The
    // second row passes by the second address item although the first one refuses it.
    struct Case {
        uint32_t laddr;
        uint8_t proto;
        uint16_t rport;
        bool match;
    } cases[] = {
        {0x0a000001, 6, 80, true},   {0x0a000002, 6, 80, true},  {0x0a000003, 6, 80, false},
        {0x0a000001, 17, 80, false}, {0x0a000001, 6, 81, false},
    };
    for (const Case &c : cases) {
        // The table holds addresses in host order for reading, so they are converted here.
        pkt_info p = udp(c.rport, be32(c.laddr));
        p.proto = c.proto;
        EXPECT_EQ(classify(p), c.match ? "a" : "root") << std::hex << c.laddr << " " << int(c.proto);
    }
}

TEST_F(ClassifierTest, AddressOutsideItsMaskNeverMatchesButZeroMatchesAll) {
    const uint32_t a = add("a", root_);
    const uint32_t b = add("b", root_, a);
    bind(a, new_filter(FilterRequest("odd").subnet(be32(0xffff0000), be32(0x0a010001), 0)));
    // Address 0 accepts every packet, so b collects what the item of a refuses.
    bind(b, new_filter(FilterRequest("any").addr(0)));
    EXPECT_EQ(classify(udp(1, be32(0x0a010001))), "b");
    EXPECT_EQ(classify(udp(1, be32(0x0a010000))), "b");
}

TEST_F(ClassifierTest, PortItemsNeverMatchLaterFragments) {
    const uint32_t web = add("web", root_);
    bind(web, new_filter(FilterRequest("http").port(0, be16(80), 6)));
    pkt_info p = udp(80);
    p.proto = 6;
    EXPECT_EQ(classify(p), "web");
    pkt_info frag{};  // a later fragment: extraction leaves the ports 0
    // The protocol is the one the filter asks for, so only the port can fail: 0 is not 80. Traffic
    // whose later fragments must stay with the first needs a filter without a port item.
    frag.proto = 6;
    frag.offset = 1480;
    EXPECT_EQ(classify(frag), "root");
}

TEST_F(ClassifierTest, TosItems) {
    const uint32_t a = add("a", root_);
    // The arguments are mask and value. 0xb9 & 0xfc is 0xb8 and matches, while 0x28 & 0xfc stays
    // 0x28 and does not.
    bind(a, new_filter(FilterRequest("ef").tos(0xfc, 0xb8)));
    // 0x45 is an IPv4 header of five 32-bit words, which is 20 bytes, and the TOS is its second
    // byte.
    uint8_t hdr[20] = {0x45, 0xb8};
    pkt_info p = udp(1);
    // The packet record only points to the header. Writing to hdr[1] between the calls therefore
    // changes the TOS seen by the next one, although classify copies p.
    p.iph = hdr;
    p.data_end = hdr + sizeof hdr;
    EXPECT_EQ(classify(p), "a");
    hdr[1] = 0xb9;  // low bits outside the mask
    EXPECT_EQ(classify(p), "a");
    hdr[1] = 0x28;
    EXPECT_EQ(classify(p), "root");
    pkt_info none = udp(1);  // no header: TOS 0
    EXPECT_EQ(classify(none), "root");
}

TEST_F(ClassifierTest, UrlItemsNeedAUrl) {
    korvo_debug = 0x04;
    const uint32_t a = add("a", root_);
    bind(a, new_filter(FilterRequest("u").url_host("example")));
    // With no URL attached the item refuses the packet instead of being skipped, so the class
    // cannot take it.
    EXPECT_EQ(classify(udp(80)), "root");
    EXPECT_TRUE(has_trace("check_one_filter : no url match as no url rcvd"));

    cbq_url url{};
    url.tok[CBQ_URL_HOST] = tok("example");
    pkt_info p = udp(80);
    p.url = &url;
    EXPECT_EQ(classify(p), "a");
}

// ------------------------------------------------------ time stamps

TEST_F(ClassifierTest, AMatchStampsClassAncestorsBindingAndFilter) {
    const uint32_t a = add("a", root_);
    const uint32_t a1 = add("a1", a);
    const uint32_t b = add("b", root_, a);
    bind(a, new_filter(FilterRequest("all").addr(0)));
    const uint32_t flh = port_filter(a1, 5000);
    bind(b, new_filter(FilterRequest("b").addr(0)));

    // The clock is moved on first, so that stamps from the setup differ from t and an equal value
    // proves a new stamp.
    engine().advance(5'000'000'000);
    const int64_t t = gethrtime();
    cbq_class *ca = cls(a), *ca1 = cls(a1), *cb = cls(b), *root = cls(root_);
    const int64_t b_time = cb->node->time;
    // The walk enters a and then a1. b would accept the packet as well, but a stands before it.
    EXPECT_EQ(classify(udp(5000)), "a1");
    EXPECT_EQ(ca1->node->time, t);
    EXPECT_EQ(ca->node->time, t);
    EXPECT_EQ(root->node->time, t);
    // The binding in the class's filter list and the filter record have separate stamps, and a
    // match has to set both.
    EXPECT_EQ(ca1->filters.head->time, t);
    EXPECT_EQ(filter(flh)->node->time, t);
    EXPECT_EQ(cb->node->time, b_time);  // never tried

    // A class without filters stamps only itself.
    const uint32_t open = add("open", a1);
    engine().advance(1'000'000'000);
    EXPECT_EQ(classify(udp(5000)), "open");
    EXPECT_EQ(cls(open)->node->time, gethrtime());
    EXPECT_EQ(ca1->node->time, gethrtime());  // a1 matched again on the way
}

// ------------------------------------------------------------ parking

TEST_F(ClassifierTest, ParksWhileFiltersAreReconfigured) {
    // The flag is switched by the control command and not by hand, so that the classifier sees the
    // same state as in use.
    ASSERT_EQ(cmd(CBQ_FL_CONFIG_ENTER, record(uint32_t{0})).error, 0);
    ASSERT_NE(cbq_fl_configuring, 0);
    mblk_t *first = allocb(10, BPRI_HI);
    mblk_t *second = allocb(10, BPRI_HI);
    pkt_info p = udp(1);
    // A null return means that the packet was put on holdq. The caller must not free or use the
    // message after that, so this test does not free the two.
    EXPECT_EQ(classify_pkt(out_, first, &p), nullptr);
    EXPECT_EQ(classify_pkt(out_, second, &p), nullptr);
    ASSERT_EQ(out_->holdq.count, 2u);
    EXPECT_EQ(static_cast<cbq_qelem *>(out_->holdq.head->obj)->mp, second);  // newest in front
    // Packets are parked as long as this state lasts, so the test leaves it before it ends.
    ASSERT_EQ(cmd(CBQ_FL_CONFIG_LEAVE, record(uint32_t{0})).error, 0);
}

// ------------------------------------------------------------- tokens

TEST(TokenCompare, Rules) {
    // An empty pattern accepts anything, except that type 5 wants an empty token. For other
    // patterns, type 0 asks for some text, type 1 for equal or no text, type 2 for equal text,
    // type 3 for its start and type 4 for its end. Other types refuse.
    struct Case {
        const char *p;
        int32_t type;
        const char *t;
        bool match;
        bool casematch;
    } cases[] = {
        {"", 0, "x", true, true},
        {"", 5, "x", false, false},
        {"", 5, "", true, true},
        {"a", 0, "", false, false},
        {"a", 1, "", true, true},
        {"a", 2, "", false, false},
        {"abc", 0, "zzz", true, true},
        {"abc", 1, "abc", true, true},
        {"abc", 2, "ABC", false, true},
        {"abc", 2, "abcd", false, false},
        {"/img", 3, "/img/a.gif", true, true},
        {"/img", 3, "/img", true, true},
        {"/img", 3, "/im", false, false},
        {"/IMG", 3, "/img/x", false, true},
        {".gif", 4, "/a.gif", true, true},
        {".gif", 4, "gif", true, true},
        {".gif", 4, "/a.jpg", false, false},
        {".GIF", 4, "/a.gif", false, true},
        {"x", 5, "x", false, false},
        {"x", 9, "x", false, false},
    };
    for (const Case &c : cases) {
        const cbq_url_token p = tok(c.p, c.type), t = tok(c.t);
        // The pattern comes first and the packet token second, and the types make the order
        // matter. Only zero or non-zero is compared here, as zero means a match.
        EXPECT_EQ(tokcmp(&p, &t) == 0, c.match) << c.p << " " << c.type << " " << c.t;
        EXPECT_EQ(tokcasecmp(&p, &t) == 0, c.casematch) << c.p << " " << c.type << " " << c.t;
    }
}

TEST(TokenCompare, PrefixAndSuffixHelpers) {
    // The first argument is the wanted start of the second. An empty start fits anything, and a
    // text shorter than the start fails.
    EXPECT_EQ(fstrcmp("ab", "abc"), 0);
    EXPECT_EQ(fstrcmp("abc", "ab"), -1);
    EXPECT_EQ(fstrcmp("", "ab"), 0);
    EXPECT_EQ(fstrcasecmp("AB", "abc"), 0);
    EXPECT_EQ(fstrcmp("AB", "abc"), -1);
    const cbq_url_token bc = tok("bc"), abc = tok("abc"), xbc = tok("xbc"), empty = tok("");
    // Two tokens are equal when the shorter one is the tail of the longer, whichever comes first.
    // abc and xbc agree in "bc" but differ in the letter before it.
    EXPECT_EQ(bstrcmp(&bc, &abc), 0);
    EXPECT_EQ(bstrcmp(&abc, &bc), 0);  // the packet token is the pattern's tail
    EXPECT_EQ(bstrcmp(&abc, &xbc), -1);
    EXPECT_EQ(bstrcmp(&empty, &abc), 0);
    const cbq_url_token up = tok("BC");
    EXPECT_EQ(bstrcasecmp(&up, &abc), 0);
    EXPECT_EQ(bstrcmp(&up, &abc), -1);
}

TEST(TokenCompare, Charmap) {
    for (int b = 0; b < 256; b++) {
        // Two ranges move up by 32, for example 65 to 97 and 193 to 225. All other bytes map to
        // themselves, 192 and 219 included.
        const bool upper = (b >= 65 && b <= 90) || (b >= 193 && b <= 218);
        EXPECT_EQ(charmap[b], upper ? b + 32 : b) << b;
    }
}

TEST(UrlCompare, TokensInOrderAndTheUnescapedForm) {
    cbq_url url{};
    url.tok[CBQ_URL_PROTO] = tok("HTTP");
    url.tok[CBQ_URL_USER] = tok("intranet");
    url.tok[CBQ_URL_HOST] = tok("INTRANET");
    url.tok[CBQ_URL_PATH] = tok("/img/a%2egif");
    // The unescaped tokens use the same slot numbers shifted by CBQ_URL_UNESC. Only the path has
    // one here, since only the path contains an escape.
    url.tok[CBQ_URL_UNESC + CBQ_URL_PATH] = tok("/img/a.gif");

    struct Case {
        const char *name;
        // slot is where the token sits in the pattern. CBQ_URL_PATH_END has no token of its own in
        // the URL: it is compared with the path, here in its unescaped form, which is why "%2egif"
        // fails.
        int slot;
        cbq_url_token p;
        bool match;
    } cases[] = {
        {"scheme ignores case", CBQ_URL_PROTO, tok("http", 2), true},
        {"host ignores case", CBQ_URL_HOST, tok("Intranet", 2), true},
        {"user keeps case", CBQ_URL_USER, tok("Intranet", 2), false},
        {"port type 1, none given", CBQ_URL_PORT, tok("80", 1), true},
        {"port type 2, none given", CBQ_URL_PORT, tok("80", 2), false},
        {"path start", CBQ_URL_PATH, tok("/img", 3), true},
        {"path start, other", CBQ_URL_PATH, tok("/im/", 3), false},
        {"path end, unescaped", CBQ_URL_PATH_END, tok(".gif", 4), true},
        {"path end, as received", CBQ_URL_PATH_END, tok("%2egif", 4), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pattern leaves the other slots empty with type 0, which accepts anything, so the
        // result depends on the one token under test.
        cbq_url pattern{};
        pattern.tok[c.slot] = c.p;
        EXPECT_EQ(urlcmp(&pattern, &url) == 0, c.match);
    }
    cbq_url all{};
    all.tok[CBQ_URL_HOST] = tok("intranet", 2);
    all.tok[CBQ_URL_PATH] = tok("/img", 3);
    all.tok[CBQ_URL_PATH_END] = tok(".gif", 4);
    EXPECT_EQ(urlcmp(&all, &url), 0);
    // A single refusing token is enough to fail the whole pattern, even though host, path start
    // and path end still match.
    all.tok[CBQ_URL_USER] = tok("nobody", 2);
    EXPECT_EQ(urlcmp(&all, &url), -1);
}

}  // namespace
}  // namespace korvo_test
