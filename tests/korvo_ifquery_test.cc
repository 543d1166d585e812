// The interface queries through the control device: counting and listing
// the configured directions in pages, one direction's settings by handle
// or by name, and a stream's own event mask.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvo_config_fixture.h"

namespace korvo_test {
namespace {

// One listed direction as decoded from a reply, with the name cut to its counted length. The
// defaulted equality lets a test compare a whole page in one go, so the order, the count and the
// fields must all match, while name bytes past the length stay out of it.
struct Entry {
    std::string name;
    uint32_t dir;
    uint32_t ifhandle;
    uint32_t bandwidth;
    int32_t status;
    bool operator==(const Entry &) const = default;
};

// Three interface modules krsink0 (the fixture's), krsink1 and krsink2.
class IfQueryTest : public ConfigFixture {
protected:
    // The base SetUp must run first because mod_ is read right after it. The loop starts at 1 so
    // that mods_[i] is the module named "krsink" plus i.
    void SetUp() override {
        ConfigFixture::SetUp();
        mods_.push_back(mod_);
        for (int i = 1; i < 3; i++) {
            kr::Stream *s = open_module_stream();
            ASSERT_NE(s, nullptr);
            cbq_module *m = module_of(*s);
            attach_by_list(m, CBQ_OBJ_MODULE, "krsink" + std::to_string(i));
            mods_.push_back(m);
        }
    }
    // A root of bps on one direction (claims the daemon for ctl_).
    void configure(ifstate *ifs, uint32_t bps) {
        ASSERT_EQ(new_class(add_class_rec(ifs->ifhandle, "root", CBQ_HDL_NONE, CBQ_HDL_NONE, bps, bps, 0)),
                  CBQ_HDL_ROOT);
    }
    kr::IoctlReply list(uint32_t start, size_t n) {
        // The second word is junk that the driver must overwrite with the number of entries;
        // entries() loops up to it. The room behind the header is filled with 0xee so that a test
        // can tell which bytes the driver left alone.
        std::vector<uint8_t> b = record(cbq_list_ifaces_req{start, 0xdeadbeef});
        b.resize(b.size() + n * sizeof(cbq_iface_entry), 0xee);
        return cmd(CBQ_LIST_IFACES, b);
    }
    static std::vector<Entry> entries(const kr::IoctlReply &r) {
        std::vector<Entry> out;
        const auto h = cbq_wire_get<cbq_list_ifaces_req>(r.data.data());
        for (uint32_t i = 0; i < h.count; i++) {
            const auto e =
                cbq_wire_get<cbq_iface_entry>(r.data.data() + sizeof h + i * sizeof(cbq_iface_entry));
            out.push_back(
                {std::string(e.ifname.name, e.ifname.len), e.dir, e.ifhandle, e.bandwidth, e.status});
        }
        return out;
    }
    // The reply reuses the start field as the point to resume from: pass it to list() for the next
    // page. 0 means the walk has reached the end.
    static uint32_t next_of(const kr::IoctlReply &r) {
        return cbq_wire_get<cbq_list_ifaces_req>(r.data.data()).start;
    }
    // The length is separate from the text so that a test can send one that disagrees with it,
    // such as 0 or 21 for "krsink0".
    kr::IoctlReply get_iface(uint32_t ifh, const std::string &name, uint32_t dir, uint16_t len) {
        cbq_get_iface_req q{};
        q.ifhandle = ifh;
        q.ifname = counted_name(name);
        q.ifname.len = len;
        q.dir = dir;
        return cmd(CBQ_GET_IFACE, record(q));
    }
    // The default name is there because a zero length is refused even when the handle is valid.
    kr::IoctlReply get_iface(uint32_t ifh, const std::string &name = "x", uint32_t dir = 0) {
        return get_iface(ifh, name, dir, static_cast<uint16_t>(name.size()));
    }

    std::vector<cbq_module *> mods_;
};

TEST_F(IfQueryTest, OnlyTheConfiguredDirectionIsCountedAndListed) {
    configure(&mods_[1]->out, 2000000);
    // The 77 sent in must be replaced by the count. One of the six directions has a root, so the
    // answer is 1.
    kr::IoctlReply r = cmd(CBQ_GET_NUM_IFACES, record(uint32_t{77}));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(cbq_wire_get<uint32_t>(r.data.data()), 1u);

    r = list(0, 10);
    ASSERT_EQ(r.error, 0);
    // The reply keeps the full size of the request, ten entries of room, although one is filled.
    ASSERT_EQ(r.data.size(), sizeof(cbq_list_ifaces_req) + 10 * sizeof(cbq_iface_entry));
    EXPECT_EQ(next_of(r), 0u);
    EXPECT_EQ(entries(r), (std::vector<Entry>{{"krsink1", CBQ_DIR_OUT, mods_[1]->out.ifhandle, 2000000, 0}}));
    const uint8_t *e = r.data.data() + sizeof(cbq_list_ifaces_req);
    EXPECT_EQ(e[20], 0);
    EXPECT_EQ(e[21], 0xee);  // the last 3 name bytes are not written
    EXPECT_EQ(e[26], 0xee);
}

TEST_F(IfQueryTest, ListsInPagesOfOneEntry) {
    configure(&mods_[0]->in, 1000000);
    configure(&mods_[2]->out, 3000000);
    kr::IoctlReply r = list(0, 1);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(entries(r), (std::vector<Entry>{{"krsink0", CBQ_DIR_IN, mods_[0]->in.ifhandle, 1000000, 0}}));
    // The next direction visited, configured or not.
    EXPECT_EQ(next_of(r), mods_[0]->out.ifhandle);

    // Resuming at krsink0's outbound side, the walk passes that one, both sides of krsink1 and
    // krsink2's inbound side, none of which has a root, before it fills the page.
    r = list(next_of(r), 1);
    EXPECT_EQ(entries(r), (std::vector<Entry>{{"krsink2", CBQ_DIR_OUT, mods_[2]->out.ifhandle, 3000000, 0}}));
    EXPECT_EQ(next_of(r), 0u);

    // No room at all: nothing written beyond the header, the first direction back.
    r = list(0, 0);
    ASSERT_EQ(r.data.size(), sizeof(cbq_list_ifaces_req));
    EXPECT_TRUE(entries(r).empty());
    EXPECT_EQ(next_of(r), mods_[0]->in.ifhandle);

    // An unknown start handle is an error, not an empty page, and the error block carries the
    // handle back.
    r = list(4711, 1);
    EXPECT_EQ(r.error, CBQ_E_IFSTATE);
    EXPECT_EQ(errblk_of(r).ifc.handle, 4711u);
    // A header cut short is refused unread.
    EXPECT_EQ(cmd(CBQ_LIST_IFACES, std::vector<uint8_t>(6, 0)).error, CBQ_E_INVAL);
}

TEST_F(IfQueryTest, ListingAndCountingNeedADaemon) {
    EXPECT_EQ(cmd(CBQ_GET_NUM_IFACES, record(uint32_t{0})).error, CBQ_E_NO_DAEMON);
    EXPECT_EQ(list(0, 1).error, CBQ_E_NO_DAEMON);
}

TEST_F(IfQueryTest, GetIfaceWithoutADaemonByHandleAndByName) {
    ifstate *ifs = &mods_[1]->out;
    ifs->status = 1;
    ifs->iface_mode = CBQ_IFACE_NORMAL;
    ifs->router_addr[3] = 0x0a000001;
    ifs->mcast_mode = 5;
    ifs->nonip_mode = 2;
    ifs->peer_dev = counted_name("krsink2");
    ifs->peer_ifhandle = mods_[2]->in.ifhandle;
    // The queries go over a second control stream while cbq_daemon_minor is -1, so neither a claim
    // nor the daemon's own stream is needed.
    kr::Stream *other = open_control(user_cred());
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(cbq_daemon_minor, -1);

    struct Case {
        uint32_t ifh;
        std::string name;
        uint32_t dir;
        ifstate *want;
    };
    // A nonzero handle decides alone, so the wrong name and direction 0 do no harm in the first
    // case. With handle 0 the name is looked up and the direction picks the side: 1 gives inbound,
    // while 2 and 5 both give outbound.
    const Case cases[] = {
        {ifs->ifhandle, "ignored", 0, ifs},
        {0, "krsink1", 2, ifs},
        {0, "krsink1", 5, ifs},
        {0, "krsink1", 1, &mods_[1]->in},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + std::to_string(c.dir));
        cbq_get_iface_req q{};
        q.ifhandle = c.ifh;
        q.ifname = counted_name(c.name);
        q.dir = c.dir;
        kr::IoctlReply r = command(*other, CBQ_GET_IFACE, record(q));
        ASSERT_EQ(r.error, 0);
        ASSERT_EQ(r.data.size(), sizeof q);
        const auto g = cbq_wire_get<cbq_get_iface_req>(r.data.data());
        EXPECT_EQ(g.ifhandle, c.want->ifhandle);
        // The name comes from the interface found, not from the request: the first case sent
        // "ignored".
        EXPECT_STREQ(g.ifname.name, "krsink1");
        EXPECT_EQ(g.ifname.len, 7u);
        EXPECT_EQ(g.dir, c.want->dir);
        EXPECT_EQ(g.status, c.want->status);
        if (c.want == ifs) {
            EXPECT_EQ(g.iface_mode, CBQ_IFACE_NORMAL);
            EXPECT_EQ(g.router_addr[3], 0x0a000001u);
            EXPECT_STREQ(g.peer_dev.name, "krsink2");
            EXPECT_EQ(g.peer_dev.len, 7u);
            EXPECT_EQ(g.peer_ifhandle, mods_[2]->in.ifhandle);
            EXPECT_EQ(g.mcast_mode, 5u);
            EXPECT_EQ(g.nonip_mode, 2);
        }
    }
}

TEST_F(IfQueryTest, GetIfaceRefusals) {
    const uint32_t ifh = mods_[0]->out.ifhandle;
    // The handle is valid here, yet a name length of 0 is refused.
    EXPECT_EQ(get_iface(ifh, "krsink0", 2, 0).error, CBQ_E_IFNAME);
    EXPECT_EQ(errblk_of(get_iface(ifh, "krsink0", 2, 0)).ifc.len, 0u);

    kr::IoctlReply r = get_iface(0, "nosuch0", 2);
    EXPECT_EQ(r.error, CBQ_E_IFNAME);
    EXPECT_STREQ(errblk_of(r).ifc.name, "nosuch0");

    r = get_iface(0, "krsink0", 2, 21);
    EXPECT_EQ(r.error, CBQ_E_NAMELEN);

    r = get_iface(4711);
    EXPECT_EQ(r.error, CBQ_E_IFSTATE);
    EXPECT_EQ(errblk_of(r).ifc.handle, 4711u);

    // This puts a single direction into configuration, after which lookups by handle and by name
    // are both refused for it.
    ASSERT_EQ(cmd(CBQ_ENTER_CONFIG, record(cbq_ifh_req{ifh})).error, 0);
    r = get_iface(ifh);
    EXPECT_EQ(r.error, CBQ_E_CONFIGURING);
    EXPECT_EQ(errblk_of(r).ifc.handle, ifh);
    EXPECT_EQ(get_iface(0, "krsink0", 2).error, CBQ_E_CONFIGURING);
    EXPECT_EQ(get_iface(0, "krsink0", 1).error, 0);  // the other direction is not
}

TEST_F(IfQueryTest, EventMaskOfTheAskingStream) {
    kr::Stream *other = open_control(user_cred());
    subscribe(*ctl_, 0x87);
    // The request carries 0, so 0x87 can come only from the asking stream's subscription. The
    // second stream never subscribed and reads 0.
    kr::IoctlReply r = cmd(CBQ_GET_EVENT_MASK, record(uint32_t{0}));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(cbq_wire_get<uint32_t>(r.data.data()), 0x87u);
    r = command(*other, CBQ_GET_EVENT_MASK, record(uint32_t{0}));
    EXPECT_EQ(cbq_wire_get<uint32_t>(r.data.data()), 0u);
}

}  // namespace
}  // namespace korvo_test
