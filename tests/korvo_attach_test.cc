// Interface attachment: what a module instance learns from the DLPI
// messages and the attach ioctls of its stream, and when it joins the
// interface, ARP or LAN-side list.

#include <sys/dlpi.h>
#include <sys/stream.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <platform/ipmod.h>
#include <platform/sinkdrv.h>

#include "korvo_fixture.h"

namespace korvo_test {
namespace {

// A DLPI message of the given type holding rec.
template <typename T>
mblk_t *dl_msg(uchar_t type, const T &rec) {
    mblk_t *mp = allocb(sizeof rec, BPRI_HI);
    DB_TYPE(mp) = type;
    std::memcpy(mp->b_wptr, &rec, sizeof rec);
    // allocb hands back an empty block with b_rptr equal to b_wptr. The write pointer has to move
    // past the copied bytes, or a receiver measuring b_wptr minus b_rptr would see a message of
    // length 0.
    mp->b_wptr += sizeof rec;
    return mp;
}

// The request travels down as an ordinary M_PROTO message. The acknowledgements built below are
// M_PCPROTO, the high-priority type DLPI uses for them.
mblk_t *attach_req(uint32_t ppa) {
    return dl_msg(M_PROTO, dl_attach_req_t{DL_ATTACH_REQ, ppa});
}
mblk_t *info_ack(uint32_t mac_type) {
    // Value-initialisation zeroes the fields not set here, so the lengths and offsets in the
    // acknowledgement read 0 instead of leftover stack bytes.
    dl_info_ack_t a{};
    a.dl_primitive = DL_INFO_ACK;
    a.dl_mac_type = mac_type;
    return dl_msg(M_PCPROTO, a);
}
// The sap tells the module what was bound: the tests use 0x800 for IP and 0x806 for ARP.
mblk_t *bind_ack(uint32_t sap) {
    dl_bind_ack_t a{};
    a.dl_primitive = DL_BIND_ACK;
    a.dl_sap = sap;
    return dl_msg(M_PCPROTO, a);
}

// An ioctl-type message (M_IOCACK, M_IOCNAK) for cmd with continuation
// blocks of the given sizes.
mblk_t *ioc_msg(uchar_t type, int cmd, std::initializer_list<size_t> conts) {
    iocblk ioc{};
    ioc.ioc_cmd = cmd;
    mblk_t *mp = dl_msg(type, ioc);
    for (size_t n : conts) {
        mblk_t *b = allocb(n, BPRI_HI);
        std::memset(b->b_wptr, 0, n);
        b->b_wptr += n;
        // linkb appends at the end of the chain, so sizes {20, 14} give the iocblk, then a 20-byte
        // block, then a 14-byte block. The order matters to readers that pick a block by position.
        linkb(mp, b);
    }
    return mp;
}

// Lays the record out as the flat bytes that CBQ_ATTACH carries as its data. Having a byte vector
// lets a test shorten the record before sending it.
std::vector<uint8_t> attach_rec(uint32_t ppa, uint32_t mac_type, uint32_t hdr, uint32_t sap) {
    return record(cbq_attach_req{ppa, mac_type, hdr, sap});
}

class AttachTest : public KorvoFixture {
protected:
    void SetUp() override {
        KorvoFixture::SetUp();
        install_net();
        // The tests below compare trace texts, so the level is raised before a test opens its
        // first stream.
        korvo_debug = 3;
    }

    // A module-stream ioctl; it must come back acknowledged, count 0.
    void module_ioctl(kr::Stream &s, int cmd, std::span<const uint8_t> data = {}, bool with_data = true) {
        // Callers look at the module straight after this returns, so s.ioctl has to let the
        // deferred attach run as well. The acknowledgement does not tell whether the instance
        // joined a list: refused and malformed attaches pass these checks too, and the caller must
        // look at node or kind.
        kr::IoctlReply r = s.ioctl(cmd, data, with_data);
        EXPECT_EQ(r.type, M_IOCACK) << std::hex << cmd;
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.rval, 0);
        EXPECT_EQ(r.count, 0u);
    }

    // Walks the list and compares object pointers instead of relying on m->node, so that the
    // list's contents and the module's back pointer are checked independently.
    static bool in_list(const cbq_list &list, const cbq_module *m) {
        for (cbq_node *n = list.head; n != nullptr; n = n->next) {
            if (n->obj == m) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(AttachTest, IpPlumbingAttachesAnInterfaceAndTellsTheSubscribers) {
    // The subscriber is opened and given the full mask before the interface is plumbed, since the
    // attach event is raised during plumbing.
    kr::Stream *sub = open_control();
    subscribe(*sub, 0xffffffff);
    kr::Stream *s = open_interface(0, {"ip"});
    cbq_module *m = korvo_of(*s);
    plumb_ip(*s, 0);

    EXPECT_EQ(m->kind, CBQ_OBJ_MODULE);
    EXPECT_TRUE(in_list(cbq_modules, m));
    // The list was empty before, so the one node added is also its head, and the module's back
    // pointer must refer to that same node.
    EXPECT_EQ(m->node, cbq_modules.head);
    EXPECT_STREQ(m->ifname, "simeth0");
    EXPECT_EQ(m->ifname_len, 7u);
    EXPECT_EQ(m->ppa, 0u);
    EXPECT_EQ(m->dl_mac_type, static_cast<uint32_t>(DL_ETHER));
    // 14 is the length of an Ethernet header: two 6-byte addresses and a 2-byte type.
    EXPECT_EQ(m->mac_addr_sz, 14u);
    EXPECT_EQ(m->in.ifhandle, 2u);
    EXPECT_EQ(m->out.ifhandle, 3u);

    std::vector<Event> evs = take_events(*sub);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].code, CBQ_EV_IF_ATTACH);
    EXPECT_EQ(evs[0].name, "simeth0_in");
    // One event covers the attach although two handles were given out. It carries the inbound
    // name, whose length is 7 for "simeth0" plus 3 for "_in".
    EXPECT_EQ(evs[0].len, 10u);
    EXPECT_EQ(evs[0].lost, 0u);

    // The bind acknowledgement attached it; the fast-path answer came later.
    std::vector<std::string> t = korvo_trace_texts();
    // Gives the index of the first trace text starting with prefix. When there is none it records
    // a failure and returns t.size(), which is larger than any real index.
    auto at = [&](const std::string &prefix) {
        for (size_t i = 0; i < t.size(); i++) {
            if (t[i].rfind(prefix, 0) == 0) {
                return i;
            }
        }
        ADD_FAILURE() << "no trace " << prefix;
        return t.size();
    };
    // The ppa is learnt from the attach request, the MAC type from the info acknowledgement, and
    // the bind acknowledgement follows both. The 4 in the text is the value of DL_ETHER.
    EXPECT_LT(at("cbq_ill_init : module->ppa = 0"), at("cbq_ill_init : setting dl_mac_type to 4 for module"));
    EXPECT_LT(at("cbq_ill_init : setting dl_mac_type"), at("cbq_ill_init : called for module 0x"));
    EXPECT_TRUE(has_trace("cbq_ill_init : going up to ip"));
    EXPECT_LT(at("cbq_ill_init: adding module simeth0 ("), at("cbq_ill_init : setting mac_addr_sz to 14"));
    EXPECT_TRUE(has_trace_prefix("cbq_ill_init: adding module simeth0 ("));
    const std::string &added = t[at("cbq_ill_init: adding module simeth0 (")];
    EXPECT_NE(added.find(") to modules list. rd_handle = 2, wr_handle = 3"), std::string::npos) << added;
}

TEST_F(AttachTest, ArpPlumbingAttachesToTheArpListWithoutEvent) {
    kr::Stream *sub = open_control();
    // The full mask is used so that an event raised by the ARP attach would show up here next to
    // the one from ip.
    subscribe(*sub, 0xffffffff);
    kr::Stream *ip = open_interface(0, {"ip"});
    kr::Stream *arp = open_interface(0, {"arp"});
    plumb_ip(*ip, 0);
    plumb_arp(*arp, 0);

    cbq_module *m = korvo_of(*arp);
    EXPECT_EQ(m->kind, CBQ_OBJ_ARP_MODULE);
    EXPECT_TRUE(in_list(cbq_arps, m));
    EXPECT_STREQ(m->ifname, "simeth0");
    EXPECT_EQ(m->mac_addr_sz, 0u);  // arp asks for no fast path
    // Each list numbers its own handles.
    EXPECT_EQ(m->in.ifhandle, 2u);
    EXPECT_EQ(m->out.ifhandle, 3u);
    EXPECT_TRUE(has_trace("cbq_ill_init : going up to arp"));
    EXPECT_TRUE(has_trace_prefix("cbq_ill_init: adding module simeth0 ("));
    EXPECT_EQ(event_codes(take_events(*sub)), std::vector<uint32_t>{CBQ_EV_IF_ATTACH});  // ip's only
    EXPECT_EQ(cbq_modules.count, 1u);
    EXPECT_EQ(cbq_arps.count, 1u);
}

TEST_F(AttachTest, BindAckWithoutIpOrArpAboveAttachesNothing) {
    // Nothing is pushed above the module, so its upper neighbour is the stream head. The same bind
    // acknowledgement attaches the instance when ip sits there.
    kr::Stream *s = open_module_stream();
    kr::Sink *sink = kr::sink_of(*s);
    cbq_module *m = module_of(*s);
    // 5 differs from the 0 an untaught module holds, so the later check shows that the number
    // really came from this request.
    s->write(attach_req(5));
    sink->send_up(info_ack(DL_ETHER));
    sink->send_up(bind_ack(0x800));
    run();
    sink->clear();

    // The facts are learnt all the same.
    EXPECT_EQ(m->ppa, 5u);
    EXPECT_EQ(m->dl_mac_type, static_cast<uint32_t>(DL_ETHER));
    EXPECT_TRUE(has_trace_prefix("cbq_ill_init : called for module 0x"));
    EXPECT_TRUE(has_trace("cbq_ill_init : going up to strhead"));
    EXPECT_EQ(m->kind, 0);
    EXPECT_EQ(m->node, nullptr);
    EXPECT_EQ(m->in.ifhandle, 0u);
    EXPECT_EQ(cbq_modules.count + cbq_arps.count + cbq_lans.count, 0u);
    // The acknowledgements went on up.
    int up = 0;
    // Reads until the stream head is empty, which shows that the info and bind acknowledgements
    // were passed on and that nothing extra was sent up.
    while (std::optional<kr::HeadMessage> msg = s->read()) {
        EXPECT_EQ(msg->type, M_PCPROTO);
        up++;
    }
    EXPECT_EQ(up, 2);
}

TEST_F(AttachTest, AnInstanceAttachesOnlyOnce) {
    kr::Stream *s = open_module_stream();
    ASSERT_EQ(s->push("ip"), 0);  // ip stays idle: it passes the DLPI messages on
    kr::Sink *sink = kr::sink_of(*s);
    cbq_module *m = korvo_of(*s);
    s->write(attach_req(1));
    // No info acknowledgement is sent first: the bind acknowledgement alone triggers the attach,
    // and the ppa from the attach request supplies the 1 in "krsink1".
    sink->send_up(bind_ack(0x800));
    run();
    ASSERT_EQ(m->kind, CBQ_OBJ_MODULE);
    EXPECT_STREQ(m->ifname, "krsink1");

    // A second bind, an ARP bind and the attach ioctls change nothing but
    // the trace.
    kr::clear_strlog();
    // The trace is cleared just before, so the four triggers from here on must account for the
    // whole of it: two bind acknowledgements, CBQ_ATTACH and CBQ_ATTACH_LAN, with one "already
    // bound" text apiece.
    sink->send_up(bind_ack(0x800));
    sink->send_up(bind_ack(0x806));
    run();
    // ppa 9 and sap 2 both disagree with the present state, so a record applied by mistake would
    // change m->ppa or fill the LAN list.
    module_ioctl(*s, CBQ_ATTACH, attach_rec(9, DL_ETHER, 14, 2));
    module_ioctl(*s, CBQ_ATTACH_LAN);
    EXPECT_EQ(korvo_trace_texts(),
              std::vector<std::string>(4, "cbq_ill_init : module krsink1 already bound"));
    EXPECT_EQ(m->kind, CBQ_OBJ_MODULE);
    EXPECT_EQ(m->ppa, 1u);  // the record's facts come after the bound check
    EXPECT_EQ(m->in.ifhandle, 2u);
    EXPECT_EQ(cbq_modules.count, 1u);
    EXPECT_EQ(cbq_arps.count + cbq_lans.count, 0u);
    sink->clear();
}

TEST_F(AttachTest, SecondInterfaceWithTheSameNameStaysUnattached) {
    kr::Stream *sub = open_control();
    subscribe(*sub, CBQ_EV_IF_ATTACH);
    kr::Stream *first = open_interface(0, {"ip"});
    kr::Stream *again = open_interface(0, {"ip"});  // re-plumbing while the old stream exists
    plumb_ip(*first, 0);
    plumb_ip(*again, 0);

    cbq_module *m = korvo_of(*again);
    EXPECT_TRUE(has_trace("cbq_ill_init: error interface simeth0 already exists in modules list"));
    EXPECT_EQ(m->kind, 0);
    EXPECT_EQ(m->node, nullptr);
    EXPECT_EQ(m->in.ifhandle, 0u);
    EXPECT_EQ(cbq_modules.count, 1u);
    // Two plumbings but one event: the refused instance is not announced to subscribers.
    EXPECT_EQ(take_events(*sub).size(), 1u);

    // Once the first is gone the name is free again, for a later trigger.
    close(first);
    // CBQ_ATTACH_IF carries no record. The refused instance still holds the ppa it learnt during
    // plumbing, so this trigger alone can build the name "simeth0" again.
    module_ioctl(*again, CBQ_ATTACH_IF);
    EXPECT_EQ(m->kind, CBQ_OBJ_MODULE);
    EXPECT_STREQ(m->ifname, "simeth0");
}

TEST_F(AttachTest, DuplicateCheckIsPerList) {
    struct Case {
        uint32_t sap;
        const char *trace;
    };
    const Case cases[] = {
        {0x806, "cbq_ill_init: error interface simeth0 already exists in arps list"},
        {2, "cbq_ill_init: error interface simeth0 already exists in lans list"},
    };
    for (const Case &c : cases) {
        // Both streams use unit 0 and are not plumbed, so they stay unattached until the ioctls
        // below give them the same name in the same list. The first one wins.
        kr::Stream *a = open_interface(0);
        kr::Stream *b = open_interface(0);
        module_ioctl(*a, CBQ_ATTACH, attach_rec(0, DL_ETHER, 14, c.sap));
        module_ioctl(*b, CBQ_ATTACH, attach_rec(0, DL_ETHER, 14, c.sap));
        EXPECT_NE(korvo_of(*a)->node, nullptr) << c.sap;
        EXPECT_EQ(korvo_of(*b)->node, nullptr) << c.sap;
        // The trace is not cleared between the cases. The texts name different lists, so one case
        // cannot be satisfied by the other's text.
        EXPECT_TRUE(has_trace(c.trace)) << c.sap;
        close(a);
        close(b);
    }
}

TEST_F(AttachTest, CbqAttachChoosesTheListBySap) {
    struct Case {
        uint32_t sap;
        int kind;  // 0: nothing
        cbq_list *list;
        bool event;
        const char *list_name;
    };
    // Saps 0, 3 and 0x800 lead to the modules list, 0x806 to the ARP list and 2 to the LAN list. 5
    // and 0x801 stand for values that choose no list, the latter being a near miss of 0x800.
    const Case cases[] = {
        {0, CBQ_OBJ_MODULE, &cbq_modules, true, "modules"},
        {3, CBQ_OBJ_MODULE, &cbq_modules, true, "modules"},
        {0x800, CBQ_OBJ_MODULE, &cbq_modules, true, "modules"},
        {0x806, CBQ_OBJ_ARP_MODULE, &cbq_arps, false, "arps"},
        {2, CBQ_OBJ_LAN_MODULE, &cbq_lans, false, "lans"},
        {5, 0, nullptr, false, ""},
        {0x801, 0, nullptr, false, ""},
    };
    kr::Stream *sub = open_control();
    subscribe(*sub, 0xffffffff);
    // A fresh unit for each case keeps the names apart. With a fixed unit the second case would be
    // refused as a duplicate of the first in the modules list.
    uint32_t ppa = 0;
    for (const Case &c : cases) {
        kr::Stream *s = open_interface(ppa);
        cbq_module *m = korvo_of(*s);
        module_ioctl(*s, CBQ_ATTACH, attach_rec(ppa, DL_ETHER, 14, c.sap));
        // The record's facts are taken whatever the sap.
        EXPECT_EQ(m->ppa, ppa) << c.sap;
        EXPECT_EQ(m->dl_mac_type, static_cast<uint32_t>(DL_ETHER)) << c.sap;
        EXPECT_EQ(m->mac_addr_sz, 14u) << c.sap;
        EXPECT_EQ(m->kind, c.kind) << c.sap;
        const std::string name = "simeth" + std::to_string(ppa);
        if (c.list != nullptr) {
            EXPECT_TRUE(in_list(*c.list, m)) << c.sap;
            EXPECT_EQ(m->ifname, name);
            EXPECT_NE(m->in.ifhandle, 0u);
            EXPECT_NE(m->out.ifhandle, m->in.ifhandle);
            EXPECT_TRUE(has_trace_prefix("cbq_ill_init: adding module " + name + " (")) << c.sap;
            // Taking the events also empties the queue, so the count belongs to this case alone.
            // The ASSERT that follows protects the access to evs[0].
            std::vector<Event> evs = take_events(*sub);
            ASSERT_EQ(evs.size(), c.event ? 1u : 0u) << c.sap;
            if (c.event) {
                EXPECT_EQ(evs[0].name, name + "_in");
            }
        } else {
            EXPECT_EQ(m->node, nullptr) << c.sap;
            EXPECT_EQ(m->in.ifhandle, 0u);
            EXPECT_TRUE(take_events(*sub).empty());
        }
        ppa++;
    }
    // The streams are left open, so the attached instances add up: three, one and one from the
    // five accepted saps out of seven.
    EXPECT_EQ(cbq_modules.count, 3u);
    EXPECT_EQ(cbq_arps.count, 1u);
    EXPECT_EQ(cbq_lans.count, 1u);
}

TEST_F(AttachTest, AttachIoctlsAreAcknowledgedBeforeTheAttachRuns) {
    struct Case {
        int cmd;
        int kind;
    };
    const Case cases[] = {
        {CBQ_ATTACH_IF, CBQ_OBJ_MODULE},
        {CBQ_ATTACH_LAN, CBQ_OBJ_LAN_MODULE},
        {CBQ_ATTACH, CBQ_OBJ_ARP_MODULE},
    };
    uint32_t ppa = 0;
    for (const Case &c : cases) {
        kr::Stream *s = open_interface(ppa);
        cbq_module *m = korvo_of(*s);
        // CBQ_ATTACH_IF and CBQ_ATTACH_LAN bring no data, so the unit in the name has to come from
        // the module itself.
        m->ppa = ppa;  // as a DL_ATTACH_REQ would have taught it
        std::vector<uint8_t> data;
        if (c.cmd == CBQ_ATTACH) {
            data = attach_rec(ppa, DL_ETHER, 14, 0x806);
        }
        // Unlike ioctl(), send_ioctl does not run the deferred work. The reply can be taken while
        // the instance is still unattached, and run() then performs the attach.
        const uint32_t id = s->send_ioctl(c.cmd, data, c.cmd == CBQ_ATTACH);
        std::optional<kr::IoctlReply> r = s->take_ioctl_reply(id);
        ASSERT_TRUE(r.has_value()) << std::hex << c.cmd;
        EXPECT_EQ(r->type, M_IOCACK);
        EXPECT_EQ(r->count, 0u);
        EXPECT_EQ(r->rval, 0);
        EXPECT_EQ(m->node, nullptr) << "attached before the acknowledgement";
        run();
        EXPECT_EQ(m->kind, c.kind) << std::hex << c.cmd;
        EXPECT_EQ(m->ifname, "simeth" + std::to_string(ppa));
        ppa++;
    }
}

TEST_F(AttachTest, MalformedCbqAttachIsAcknowledgedAndAttachesNothing) {
    kr::Stream *s = open_interface(0);
    cbq_module *m = korvo_of(*s);
    // With with_data false the message has no continuation block at all, which is a different case
    // from a block that is too short.
    module_ioctl(*s, CBQ_ATTACH, {}, false);
    EXPECT_TRUE(has_trace("cbq_ill_init : CBQ_ATTACH ioctl without b_cont"));
    // A record cut short is never read.
    std::vector<uint8_t> rec = attach_rec(7, DL_ETHER, 14, 0x800);
    rec.resize(12);
    module_ioctl(*s, CBQ_ATTACH, rec);
    EXPECT_TRUE(has_trace("cbq_ill_init : CBQ_ATTACH record too short (12 bytes)"));
    EXPECT_EQ(m->node, nullptr);
    EXPECT_EQ(m->ppa, 0u);
    EXPECT_EQ(m->mac_addr_sz, 0u);
}

TEST_F(AttachTest, HdrInfoAnswersSetTheLinkHeaderSize) {
    kr::Stream *s = open_module_stream();
    kr::Sink *sink = kr::sink_of(*s);
    cbq_module *m = module_of(*s);

    // The header is the second continuation block of the acknowledgement.
    sink->send_up(ioc_msg(M_IOCACK, DL_IOC_HDR_INFO, {20, 14}));
    run();
    EXPECT_EQ(m->mac_addr_sz, 14u);
    EXPECT_TRUE(has_trace_prefix("cbq_ill_init : setting mac_addr_sz to 14 for module "));
    // Without it nothing changes; other ioctls' answers are not looked at.
    sink->send_up(ioc_msg(M_IOCACK, DL_IOC_HDR_INFO, {20}));
    // The 22-byte second block would change the size to 22 if the command were not checked first.
    sink->send_up(ioc_msg(M_IOCACK, 0x4242, {20, 22}));
    sink->send_up(ioc_msg(M_IOCNAK, 0x4242, {}));
    run();
    EXPECT_EQ(m->mac_addr_sz, 14u);

    // A refusal resets it, even after a positive answer: the sink refuses
    // every ioctl.
    kr::IoctlReply r = s->ioctl(DL_IOC_HDR_INFO, std::vector<uint8_t>(20, 0));
    EXPECT_EQ(r.type, M_IOCNAK);
    EXPECT_EQ(m->mac_addr_sz, 0u);
    EXPECT_TRUE(has_trace_prefix("cbq_ill_init : resetting mac_addr_sz to 0 for module "));
    EXPECT_EQ(m->node, nullptr);
    while (s->read()) {
    }
}

// The driver's name in its module information names the interface: none
// never attaches, a long one is cut to 20 characters with the unit.
TEST_F(AttachTest, DriverNameDecidesTheInterfaceName) {
    struct Case {
        const char *driver;
        const char *ifname;  // nullptr: stays unattached
    };
    // "averyveryverylongdriver" has 23 characters, so the cut at 20 leaves no room for the unit.
    // "eighteencharacters" has 18, and the unit 12 fills it up to exactly 20.
    const Case cases[] = {
        {"", nullptr},
        {nullptr, nullptr},
        {"averyveryverylongdriver", "averyveryverylongdri"},
        {"eighteencharacters", "eighteencharacters12"},
    };
    for (const Case &c : cases) {
        kr::Stream *s = open_module_stream();
        cbq_module *m = module_of(*s);
        queue_t *drv = s->driver_wq();
        struct qinit *orig = drv->q_qinfo;
        // Other queues of the driver may refer to the same qinit and module_info, so local copies
        // are changed and this one queue is pointed at them.
        struct qinit renamed = *orig;
        struct module_info mi = *orig->qi_minfo;
        mi.mi_idname = c.driver;
        renamed.qi_minfo = &mi;
        drv->q_qinfo = &renamed;

        module_ioctl(*s, CBQ_ATTACH, attach_rec(12, DL_ETHER, 14, 0x800));
        // The original has to be back before the stream is closed and before renamed and mi go out
        // of scope, or the queue would point at dead stack memory.
        drv->q_qinfo = orig;
        if (c.ifname == nullptr) {
            EXPECT_EQ(m->node, nullptr);
            EXPECT_EQ(m->ifname_len, 0u);
        } else {
            EXPECT_EQ(m->kind, CBQ_OBJ_MODULE);
            EXPECT_STREQ(m->ifname, c.ifname);
            EXPECT_EQ(m->ifname_len, 20u);
        }
        close(s);
    }
}

TEST_F(AttachTest, TriggerLostForWantOfMemoryLeavesTheInstanceUnattached) {
    kr::Stream *s = open_interface(0);
    cbq_module *m = korvo_of(*s);
    // No copy of the trigger: the ioctl is still acknowledged.
    kr::fail_nth_alloc(1, kr::FAULT_COPYMSG);
    module_ioctl(*s, CBQ_ATTACH_IF);
    kr::clear_alloc_faults();
    EXPECT_TRUE(has_trace("cbq_learn : cannot copy message for cbq_ill_init"));
    EXPECT_EQ(m->node, nullptr);
    // No node in the list.
    kr::fail_nth_alloc(1, kr::FAULT_KMEM);
    module_ioctl(*s, CBQ_ATTACH_IF);
    kr::clear_alloc_faults();
    EXPECT_EQ(m->node, nullptr);
    EXPECT_EQ(m->kind, 0);
    EXPECT_EQ(cbq_modules.count, 0u);
    // The next trigger attaches.
    module_ioctl(*s, CBQ_ATTACH_IF);
    EXPECT_EQ(m->kind, CBQ_OBJ_MODULE);
}

}  // namespace
}  // namespace korvo_test
