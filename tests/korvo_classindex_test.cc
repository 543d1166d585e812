// The compiled classifier against the walk it stands for: random
// hierarchies, filters and bindings built and changed through the control
// commands, random packets, and for every packet the same class and the
// same time stamps from both; then what happens when compiling runs out of
// memory, and that the compiled form goes with its configuration.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "korvo_config_fixture.h"

namespace korvo_test {
namespace {

class ClassIndexTest : public ConfigFixture {
protected:
    uint32_t add(const std::string &name, uint32_t parent, uint32_t prev = CBQ_HDL_NONE, bool dflt = false) {
        cbq_add_class_req r = add_class_rec(ifh_, name, parent, prev);
        r.isdefault = dflt ? 1 : 0;
        return new_class(r);
    }
    void bind(uint32_t clh, const std::vector<uint32_t> &flhs) {
        EXPECT_EQ(cmd(CBQ_ADD_CL_FILTER, bind_req(ifh_, clh, flhs)).error, 0);
    }

    // Every list entry the classifier may stamp: the classes, their
    // bindings and the filters.
    std::vector<cbq_node *> stampable() const {
        std::vector<cbq_node *> out;
        for (cbq_node *n = out_->classes.head; n != nullptr; n = n->next) {
            out.push_back(n);
            for (cbq_node *b = static_cast<cbq_class *>(n->obj)->filters.head; b != nullptr; b = b->next) {
                out.push_back(b);
            }
        }
        for (cbq_node *n = cbq_filters.head; n != nullptr; n = n->next) {
            out.push_back(n);
        }
        return out;
    }
    // The entries stamped at the current time.
    std::vector<cbq_node *> stamped_now() const {
        std::vector<cbq_node *> out;
        const int64_t now = gethrtime();
        for (cbq_node *n : stampable()) {
            if (n->time == now) {
                out.push_back(n);
            }
        }
        return out;
    }

    // The walk's class and stamps, then classify_pkt's, for one packet.
    void expect_same_choice(const pkt_info &p, const std::string &what) {
        engine().advance(1000);
        pkt_info pw = p;
        cbq_class *walk = cbq_classify_walk(out_, &pw);
        const std::vector<cbq_node *> walk_stamps = stamped_now();
        engine().advance(1000);
        pkt_info pc = p;
        mblk_t *mp = allocb(1, BPRI_HI);
        cbq_class *compiled = classify_pkt(out_, mp, &pc);
        freemsg(mp);
        ASSERT_EQ(compiled, walk) << what << ": walk " << (walk != nullptr ? walk->clname : "-")
                                  << ", compiled " << (compiled != nullptr ? compiled->clname : "-");
        ASSERT_EQ(stamped_now().size(), walk_stamps.size()) << what;
        // Same entries: both runs stamp in one tree, so compare positions.
        const std::vector<cbq_node *> c = stamped_now();
        ASSERT_EQ(c, walk_stamps) << what;
    }
};

// ------------------------------------------------- random configurations

// Value pools small enough that filters and packets meet often.
const uint32_t kAddrs[] = {0x0a000001, 0x0a000102, 0x0a010203, 0xac100001, 0xc0a80101, 0xc0a801fe};
const uint32_t kMasks[] = {0xffffffff, 0xffffff00, 0xffff0000, 0xff000000, 0xff00ff00, 0xfffffff0, 0};
const uint16_t kPorts[] = {0, 20, 21, 53, 69, 80, 443, 8080};
const uint8_t kProtos[] = {0, 6, 17, 1};
const uint8_t kTosMasks[] = {0, 0xfc, 0xe0, 0xff, 0x10};
const char *const kHosts[] = {"a", "b", "ab"};

template <typename T, size_t N>
T pick(std::mt19937 &rng, const T (&pool)[N]) {
    return pool[rng() % N];
}

// A random filter: each kind of item absent or present with a few items of
// every form (addresses, subnets with contiguous and other masks, addresses
// outside their mask, wildcards, port and protocol combinations, TOS
// patterns, URL host patterns of every match type).
FilterRequest random_filter(std::mt19937 &rng, int n) {
    FilterRequest r("r" + std::to_string(n));
    const int shape = static_cast<int>(rng() % 10);
    if (shape == 0) {
        return r;  // no items: matches everything
    }
    for (uint16_t side : {uint16_t{0}, uint16_t{1}}) {
        if (rng() % 3 == 0) {
            const int items = 1 + static_cast<int>(rng() % 3);
            for (int i = 0; i < items; i++) {
                const uint32_t a = pick(rng, kAddrs);
                switch (rng() % 5) {
                    case 0:
                        r.addr(be32(a), side);
                        break;
                    case 1:
                        r.addr(rng() % 4 == 0 ? 0 : be32(a), side);
                        break;
                    default: {
                        const uint32_t m = pick(rng, kMasks);
                        // Mostly the masked address; sometimes bits outside.
                        r.subnet(be32(m), be32(rng() % 6 == 0 ? a : (a & m)), side);
                    }
                }
            }
        }
    }
    if (rng() % 2 == 0) {
        const int items = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < items; i++) {
            r.port(rng() % 3 == 0 ? be16(pick(rng, kPorts)) : 0, be16(pick(rng, kPorts)), pick(rng, kProtos));
        }
    }
    if (rng() % 5 == 0) {
        const uint8_t m = pick(rng, kTosMasks);
        r.tos(m, static_cast<uint8_t>(rng()));
    }
    if (rng() % 8 == 0) {
        std::array<UrlTok, CBQ_FL_URL_NDESC> t{};
        t[CBQ_URL_HOST] = {rng() % 4 == 0 ? "" : pick(rng, kHosts), static_cast<int32_t>(rng() % 6)};
        r.url(t);
    }
    return r;
}

// A random packet with its TOS byte in hdr and, sometimes, a URL.
pkt_info random_packet(std::mt19937 &rng, uint8_t *hdr, cbq_url *url) {
    pkt_info p{};
    p.laddr = be32(pick(rng, kAddrs) ^ (rng() % 3 == 0 ? (rng() & 0xff) : 0));
    p.raddr = be32(pick(rng, kAddrs) ^ (rng() % 3 == 0 ? (rng() & 0xff) : 0));
    p.proto = pick(rng, kProtos);
    p.lport = be16(pick(rng, kPorts));
    p.rport = be16(pick(rng, kPorts));
    hdr[0] = 0x45;
    hdr[1] = static_cast<uint8_t>(rng());
    p.iph = hdr;
    p.data_end = hdr + 20;
    if (rng() % 3 == 0) {
        *url = cbq_url{};
        const char *h = rng() % 4 == 0 ? "" : pick(rng, kHosts);
        if (*h != '\0') {
            url->tok[CBQ_URL_HOST].text = const_cast<char *>(h);
            url->tok[CBQ_URL_HOST].len = static_cast<uint32_t>(std::strlen(h));
        }
        p.url = url;
    }
    return p;
}

// Thousands of hierarchies, each classified before and after changes made
// by every command that alters a choice: bind, unbind, unbind-all, added
// and reset items of bound filters, class moves and deletions.
TEST_F(ClassIndexTest, ChoosesAsTheWalkDoesForRandomConfigurations) {
    std::mt19937 rng(19);
    uint8_t hdr[20] = {};
    cbq_url url{};
    int compared = 0;
    for (int round = 0; round < 2000; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
        // Classes: random parents and sibling places; a default class now
        // and then.
        std::vector<uint32_t> classes{CBQ_HDL_ROOT};
        std::vector<std::vector<uint32_t>> children(1);
        const int nclasses = 1 + static_cast<int>(rng() % 14);
        bool have_default = false;
        for (int i = 0; i < nclasses; i++) {
            size_t pi = rng() % classes.size();
            if (classes[pi] == CBQ_HDL_DEFAULT) {
                pi = 0;  // the default class takes no children
            }
            const std::vector<uint32_t> sibs = children[pi];
            const uint32_t prev = sibs.empty() || rng() % 3 == 0 ? CBQ_HDL_NONE : sibs[rng() % sibs.size()];
            const bool dflt = !have_default && pi == 0 && rng() % 6 == 0;
            const uint32_t h = add("c" + std::to_string(i), classes[pi], prev, dflt);
            ASSERT_NE(h, 0u);
            have_default = have_default || dflt;
            if (!dflt) {
                children[pi].push_back(h);  // the default class is never a previous sibling
            }
            classes.push_back(h);
            children.emplace_back();
        }
        std::vector<uint32_t> filters;
        const int nfilters = 1 + static_cast<int>(rng() % 16);
        for (int i = 0; i < nfilters; i++) {
            filters.push_back(new_filter(random_filter(rng, i)));
        }
        // Bindings: most classes get one to three filters (repeats too).
        for (size_t c = 1; c < classes.size(); c++) {
            if (rng() % 6 == 0) {
                continue;  // no filter: takes everything at its level
            }
            std::vector<uint32_t> flhs;
            for (int k = 1 + static_cast<int>(rng() % 3); k > 0; k--) {
                flhs.push_back(filters[rng() % filters.size()]);
            }
            bind(classes[c], flhs);
        }

        for (int phase = 0; phase < 3; phase++) {
            ASSERT_EQ(cbq_cls_ready(out_), 1);
            for (int i = 0; i < 24; i++) {
                const pkt_info p = random_packet(rng, hdr, &url);
                expect_same_choice(p, "phase " + std::to_string(phase) + " packet " + std::to_string(i));
                compared++;
            }
            // A change the compiled form must follow.
            const uint32_t clh = classes[1 + rng() % (classes.size() - 1)];
            const uint32_t flh = filters[rng() % filters.size()];
            switch (rng() % 6) {
                case 0:
                    (void)cmd(CBQ_ADD_CL_FILTER, bind_req(ifh_, clh, {flh}));  // 5 when deleted before
                    break;
                case 1:
                    (void)cmd(CBQ_DEL_CL_FILTER, bind_req(ifh_, clh, {flh}));  // 27 when not bound
                    break;
                case 2:
                    (void)cmd(CBQ_DEL_CL_FILTER, bind_req(ifh_, clh, {0xffffffffU}));
                    break;
                case 3: {
                    FilterRequest more = random_filter(rng, 99);
                    std::vector<uint8_t> b = more.bytes();
                    std::memcpy(b.data() + offsetof(cbq_add_filter_req, flhandle), &flh, 4);
                    (void)cmd(CBQ_ADD_FILTER, b);
                    break;
                }
                case 4:
                    (void)cmd(CBQ_RESET_FILTER, handles_req({flh}));
                    break;
                default: {
                    // Move the class under another (refused when that lies
                    // in its subtree) or delete it (refused with children).
                    if (rng() % 2 == 0) {
                        cbq_mod_class_req m{};
                        m.ifhandle = ifh_;
                        m.clhandle = clh;
                        m.bits_per_sec = 1000000;
                        m.bits_per_sec_max = 1000000;
                        m.parhandle = classes[rng() % classes.size()];
                        m.prevhandle = CBQ_HDL_NONE;
                        m.priority = 1;
                        (void)cmd(CBQ_MOD_CLASS, record(m));
                    } else {
                        (void)cmd(CBQ_DEL_CLASS, record(cbq_cl_req{ifh_, clh}));
                    }
                }
            }
            if (cls(CBQ_HDL_ROOT)->childp == nullptr) {
                break;  // nothing left to compile
            }
        }

        ASSERT_EQ(cmd(CBQ_CLEAR_HIERARCHY, record(cbq_ifh_req{ifh_})).error, 0);
        EXPECT_EQ(out_->clsidx, nullptr);
        ASSERT_EQ(cmd(CBQ_DEL_FILTER, handles_req(filters)).error, 0);
    }
    EXPECT_GT(compared, 50000);
}

// ------------------------------------------------------- larger levels

// Many classes at one level, each by its own port, address or subnet, with
// a few that only the residual walk can answer (TOS, wildcards): the
// compiled form still takes the first match in the walk's order, also when
// a later class holds the same key as an earlier one.
TEST_F(ClassIndexTest, WideLevelsKeepTheWalksOrder) {
    ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
    std::vector<uint32_t> classes;
    uint32_t prev = CBQ_HDL_NONE;
    for (int i = 0; i < 300; i++) {
        prev = add("w" + std::to_string(i), CBQ_HDL_ROOT, prev);
        classes.push_back(prev);
        FilterRequest f("w" + std::to_string(i));
        switch (i % 5) {
            case 0:
                f.port(0, be16(static_cast<uint16_t>(1000 + i % 97)), 17);
                break;
            case 1:
                f.port(be16(static_cast<uint16_t>(2000 + i)), 0, 0);
                break;
            case 2:
                f.addr(be32(0x0a000000U + static_cast<uint32_t>(i % 50)));
                break;
            case 3:
                f.subnet(be32(0xffffff00), be32(0xac100000U + (static_cast<uint32_t>(i % 40) << 8)), 1);
                break;
            default:
                f.tos(0xfc, static_cast<uint8_t>(i));
        }
        bind(prev, {new_filter(f)});
    }
    ASSERT_EQ(cbq_cls_ready(out_), 1);
    std::mt19937 rng(300);
    uint8_t hdr[20] = {0x45};
    for (int i = 0; i < 3000; i++) {
        pkt_info p{};
        p.proto = rng() % 2 == 0 ? 17 : 6;
        p.rport = be16(static_cast<uint16_t>(1000 + rng() % 110));
        p.lport = be16(static_cast<uint16_t>(2000 + rng() % 310));
        p.laddr = be32(0x0a000000U + rng() % 60);
        p.raddr = be32(0xac100000U + ((rng() % 50) << 8) + rng() % 3);
        hdr[1] = static_cast<uint8_t>(rng());
        p.iph = hdr;
        p.data_end = hdr + sizeof hdr;
        expect_same_choice(p, "packet " + std::to_string(i));
    }
}

// ------------------------------------------------------ memory and life

// Every allocation of compiling failing in turn: each time the direction
// classifies by the walk, says so in the trace, leaks nothing, and the
// next change compiles it again.
TEST_F(ClassIndexTest, CompilingWithoutMemoryFallsBackToTheWalk) {
    ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
    const uint32_t a = add("a", CBQ_HDL_ROOT);
    const uint32_t b = add("b", CBQ_HDL_ROOT, a);
    const uint32_t b1 = add("b1", b);
    bind(a, {new_filter(FilterRequest("a").port(0, be16(80), 6))});
    bind(b, {new_filter(FilterRequest("b").subnet(be32(0xffff0000), be32(0x0a010000), 0))});
    bind(b1, {new_filter(FilterRequest("b1").tos(0xff, 0x10))});
    const uint32_t late = new_filter(FilterRequest("late").port(0, be16(53), 17));
    ASSERT_EQ(cbq_cls_ready(out_), 1);

    uint8_t hdr[20] = {0x45, 0x10};
    const auto expect_all = [&](const std::string &what) {
        for (uint16_t port : {80, 53, 1}) {
            for (uint32_t laddr : {0x0a010203U, 0x0b000001U}) {
                pkt_info p{};
                p.proto = port == 80 ? 6 : 17;
                p.rport = be16(port);
                p.laddr = be32(laddr);
                p.iph = hdr;
                p.data_end = hdr + sizeof hdr;
                expect_same_choice(p, what + " port " + std::to_string(port));
            }
        }
    };

    bool compiled = false, fell_back = false;
    for (uint64_t nth = 2; !compiled && nth < 64; nth++) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        korvo_debug = 1;
        // The binding's node is the request's first allocation; the rest
        // are compiling's.
        kr::fail_nth_alloc(nth, kr::FAULT_KMEM);
        bind(a, {late});
        kr::clear_alloc_faults();
        korvo_debug = 0;
        compiled = cbq_cls_ready(out_) == 1;
        fell_back = fell_back || !compiled;
        EXPECT_EQ(has_trace("cbq_cls_sync : no memory left, iface krsink0,DOWN classifies by walking"),
                  !compiled);
        kr::clear_strlog();
        expect_all("after the bind");
        ASSERT_EQ(cmd(CBQ_DEL_CL_FILTER, bind_req(ifh_, a, {late})).error, 0);
        ASSERT_EQ(cbq_cls_ready(out_), 1);
        expect_all("after the unbind");
    }
    EXPECT_TRUE(fell_back);
    EXPECT_TRUE(compiled);
}

// The compiled form lives as long as its hierarchy: clearing the
// configuration (the daemon's close) and closing the module stream free
// it, and an unchanged configuration is not compiled again.
TEST_F(ClassIndexTest, GoesWithItsConfiguration) {
    ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
    const uint32_t a = add("a", CBQ_HDL_ROOT);
    bind(a, {new_filter(FilterRequest("a").port(0, be16(80), 6))});
    ASSERT_EQ(cbq_cls_ready(out_), 1);
    cbq_clsidx *before = out_->clsidx;
    const uint64_t allocs = kr::kmem_stats().allocs;
    ASSERT_EQ(cmd(CBQ_GET_NUM_CLASSES, record(cbq_cl_count_req{ifh_, 0, 0})).error, 0);
    EXPECT_EQ(out_->clsidx, before);
    EXPECT_EQ(kr::kmem_stats().allocs, allocs);
    EXPECT_EQ(mod_->in.clsidx, nullptr);  // no hierarchy there

    close(ctl_);
    ctl_ = nullptr;
    EXPECT_EQ(out_->clsidx, nullptr);
    EXPECT_EQ(out_->ifd.root_class, nullptr);

    // A new daemon's hierarchy, then the module stream closes with it.
    ctl_ = open_control();
    ASSERT_NE(ctl_, nullptr);
    ASSERT_EQ(new_root(), CBQ_HDL_ROOT);
    add("b", CBQ_HDL_ROOT);
    ASSERT_EQ(cbq_cls_ready(out_), 1);
    close(stream_);
    stream_ = nullptr;
    // The fixture's teardown finds every byte returned.
}

}  // namespace
}  // namespace korvo_test
