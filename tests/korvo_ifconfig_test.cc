// The interface configuration commands: config mode, clearing, status and
// its timers, pairing and LAN-mode parameters, and the control stream's own
// event mask, signal and read buffer.

#include <sys/stream.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <platform/sinkdrv.h>

#include "korvo_fixture.h"
#include "korvo_shaping_fixture.h"

namespace korvo_test {
namespace {

constexpr uint32_t kNoSuchHandle = 0x63;

// A CBQ_SET_IF_INFO record.
cbq_if_info_req if_info(uint32_t ifhandle, int32_t mode, const std::string &peer) {
    cbq_if_info_req r{};
    r.ifhandle = ifhandle;
    r.iface_mode = mode;
    r.peer_dev = counted_name(peer);
    return r;
}

// The bytes of an ifstate, to show that a command changed nothing.
std::vector<uint8_t> bytes_of(const ifstate &ifs) {
    std::vector<uint8_t> b(sizeof ifs);
    std::memcpy(b.data(), &ifs, sizeof ifs);
    return b;
}

// An interface "krsink0" in cbq_modules (in 2, out 3, from the shaping
// fixture) and a daemon stream.
class IfConfigTest : public ShapingFixture {
protected:
    void SetUp() override {
        ShapingFixture::SetUp();
        d_ = open_daemon();
        ASSERT_NE(d_, nullptr);
    }
    kr::IoctlReply cmd(int code, std::span<const uint8_t> data) { return command(*d_, code, data); }

    // A second module stream attached to the list of kind as name.
    kr::Stream *other_stream(int kind, const std::string &name) {
        kr::Stream *s = open_module_stream();
        EXPECT_NE(s, nullptr);
        attach_by_list(module_of(*s), kind, name);
        return s;
    }
    // What the sink below s kept, freed; their sizes.
    static std::vector<size_t> kept(kr::Stream &s) {
        std::vector<size_t> sizes;
        for (mblk_t *mp : kr::sink_of(s)->take()) {
            sizes.push_back(msgdsize(mp));
            freemsg(mp);
        }
        return sizes;
    }

    kr::Stream *d_ = nullptr;
};

// ------------------------------------------------------------ config mode

TEST_F(IfConfigTest, ConfigModeIsEnteredAndLeftWithEvents) {
    kr::Stream *sub = open_control();
    subscribe(*sub, CBQ_EV_ENTER_CONFIG | CBQ_EV_LEAVE_CONFIG);
    korvo_debug = 3;
    ifstate *out = &mod()->out;

    // Entering twice is allowed and tells twice.
    EXPECT_EQ(cmd(CBQ_ENTER_CONFIG, record(out->ifhandle)).error, 0);
    EXPECT_EQ(cmd(CBQ_ENTER_CONFIG, record(out->ifhandle)).error, 0);
    EXPECT_EQ(out->configuring, 1);
    EXPECT_EQ(mod()->in.configuring, 0);
    char want[128];
    std::snprintf(want, sizeof want, "cbq_set_config : iface krsink0,DOWN (%p) entering config mode",
                  static_cast<void *>(out));
    EXPECT_TRUE(has_trace(want));

    // Held packets are classified again before config mode ends; with no
    // classifier yet they go on.
    (void)cbq_addq(&out->holdq, packet(300), nullptr, nullptr, CBQ_Q_FRONT);
    kr::IoctlReply r = cmd(CBQ_LEAVE_CONFIG, record(out->ifhandle));
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(out->configuring, 0);
    EXPECT_EQ(out->holdq.count, 0u);
    EXPECT_EQ(kept(*stream_), std::vector<size_t>{300});
    std::snprintf(want, sizeof want, "cbq_set_config : iface krsink0,DOWN (%p) leaving config mode",
                  static_cast<void *>(out));
    EXPECT_TRUE(has_trace(want));

    std::vector<Event> evs = take_events(*sub);
    EXPECT_EQ(event_codes(evs), (std::vector<uint32_t>{1, 1, 2}));
    for (const Event &e : evs) {
        EXPECT_EQ(e.name, "krsink0_out");
    }
}

TEST_F(IfConfigTest, UnknownHandlesAnswer0x19) {
    struct Case {
        int code;
        std::vector<uint8_t> rec;
        const char *trace;
    };
    const Case cases[] = {
        {CBQ_ENTER_CONFIG, record(kNoSuchHandle), "cbq_set_config : invalid iface hdl 63"},
        {CBQ_LEAVE_CONFIG, record(kNoSuchHandle), "cbq_set_config : invalid iface hdl 63"},
        {CBQ_CLEAR_HIERARCHY, record(kNoSuchHandle), "cbq_clr_hierar : invalid iface hdl 63"},
        {CBQ_SET_IF_STATUS, record(kNoSuchHandle, int32_t{3}), "cbq_set_if_status : invalid iface hdl 63"},
        {CBQ_SET_IF_INFO, record(if_info(kNoSuchHandle, 1, "")), "cbq_set_if_info : invalid iface hdl 63"},
        // Handle 0 is never an interface's.
        {CBQ_SET_IF_STATUS, record(uint32_t{0}, int32_t{3}), "cbq_set_if_status : invalid iface hdl 0"},
    };
    korvo_debug = 1;
    for (const Case &c : cases) {
        kr::IoctlReply r = cmd(c.code, c.rec);
        EXPECT_EQ(r.error, CBQ_E_IFSTATE) << std::hex << c.code;
        EXPECT_EQ(r.count, 96u);
        uint32_t h;
        std::memcpy(&h, c.rec.data(), 4);
        EXPECT_EQ(errblk_of(r).ifc.handle, h);
        EXPECT_TRUE(has_trace(c.trace)) << c.trace;
    }
    EXPECT_EQ(mod()->out.status, 0);
    EXPECT_EQ(mod()->out.configuring, 0);
}

// ---------------------------------------------------------------- clearing

TEST_F(IfConfigTest, ClearHierarchyDeletesEveryClassOfTheDirection) {
    cbq_class *root = add_root(10000000, false);
    add_class("a", root, 1000000, 1000000, 1);
    queue_len(add_class("b", root, 1000000, 1000000, 2), 200);
    ASSERT_EQ(ifs()->classes.count, 3u);
    korvo_debug = 2;
    EXPECT_EQ(cmd(CBQ_CLEAR_HIERARCHY, record(ifs()->ifhandle)).error, 0);
    EXPECT_EQ(ifs()->classes.count, 0u);
    EXPECT_EQ(ifs()->ifd.root_class, nullptr);
    EXPECT_EQ(kept(*stream_), std::vector<size_t>{200});  // through the holding queue
    EXPECT_TRUE(has_trace("cbq_clear_hierarchy : called for interface krsink0"));
}

// ------------------------------------------------------------------ status

TEST_F(IfConfigTest, ShapingArmsTheSchedulerTimerOnce) {
    korvo_debug = 0x22;
    EXPECT_EQ(cmd(CBQ_SET_IF_STATUS, record(ifs()->ifhandle, int32_t{3})).error, 0);
    EXPECT_EQ(ifs()->status, 3);
    const timeout_id_t id = ifs()->sched_timer.id;
    ASSERT_NE(id, nullptr);
    const size_t timers = engine().pending_timers();
    EXPECT_TRUE(has_trace("cbq_set_if_status : interface krsink0 status set to 3"));

    // Again: no second timer.
    EXPECT_EQ(cmd(CBQ_SET_IF_STATUS, record(ifs()->ifhandle, int32_t{3})).error, 0);
    EXPECT_EQ(ifs()->sched_timer.id, id);
    EXPECT_EQ(engine().pending_timers(), timers);
    // The fragment and flow timers run too.
    EXPECT_NE(ifs()->frag_timer.id, nullptr);
    EXPECT_NE(ifs()->flow_timer.id, nullptr);

    // First tick after 5 clock ticks, then every tick.
    const hrtime_t tick = NANOSEC / kr::hz();
    engine().advance(4 * tick);
    EXPECT_FALSE(has_trace("cbq_sched_timer : popped"));
    engine().advance(tick);
    EXPECT_TRUE(has_trace("cbq_sched_timer : popped"));
    EXPECT_NE(ifs()->sched_timer.id, nullptr);
    EXPECT_EQ(engine().pending_timers(), timers);

    // Any other value is stored and changes no timer.
    const timeout_id_t running = ifs()->sched_timer.id;
    EXPECT_EQ(cmd(CBQ_SET_IF_STATUS, record(ifs()->ifhandle, int32_t{7})).error, 0);
    EXPECT_EQ(ifs()->status, 7);
    EXPECT_EQ(ifs()->sched_timer.id, running);
    EXPECT_EQ(engine().pending_timers(), timers);
    EXPECT_TRUE(has_trace("cbq_set_if_status : interface krsink0 status set to 7"));
    EXPECT_EQ(mod()->in.status, 0);
    EXPECT_EQ(mod()->in.sched_timer.id, nullptr);
}

// The flow timer pops every 15 s and re-arms itself; status 0 stops it.
TEST_F(IfConfigTest, FlowTimerPopsEveryPeriodUntilStatusZero) {
    korvo_debug = 0x20;
    EXPECT_EQ(cmd(CBQ_SET_IF_STATUS, record(ifs()->ifhandle, int32_t{1})).error, 0);
    ASSERT_NE(ifs()->flow_timer.id, nullptr);
    const auto pops = [] {
        int n = 0;
        for (const auto &t : korvo_trace_texts()) {
            n += t.rfind("cbq_flow_timer : popped for iface krsink0,DOWN", 0) == 0;
        }
        return n;
    };
    engine().advance(15 * NANOSEC - 1);
    EXPECT_EQ(pops(), 0);
    engine().advance(1);
    EXPECT_EQ(pops(), 1);
    engine().advance(15 * NANOSEC);
    EXPECT_EQ(pops(), 2);
    EXPECT_NE(ifs()->flow_timer.id, nullptr);

    EXPECT_EQ(cmd(CBQ_SET_IF_STATUS, record(ifs()->ifhandle, int32_t{0})).error, 0);
    EXPECT_EQ(ifs()->flow_timer.id, nullptr);
    EXPECT_EQ(ifs()->frag_timer.id, nullptr);
    engine().advance(60 * NANOSEC);
    EXPECT_EQ(pops(), 2);
}

// Leaving shaping stops the scheduler timer and releases what the class
// queues hold, unshaped; the status is stored either way.
TEST_F(IfConfigTest, LeavingShapingReleasesTheClassQueues) {
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 1000000, 1000000, 1);
    for (int32_t status : {0, 1, 2}) {
        ASSERT_EQ(cmd(CBQ_SET_IF_STATUS, record(ifs()->ifhandle, int32_t{3})).error, 0);
        ASSERT_NE(ifs()->sched_timer.id, nullptr);
        queue_len(a, 100);
        queue_len(a, 120);
        ASSERT_EQ(a->q_.count, 2u);

        EXPECT_EQ(cmd(CBQ_SET_IF_STATUS, record(ifs()->ifhandle, status)).error, 0);
        EXPECT_EQ(ifs()->status, status);
        EXPECT_EQ(ifs()->sched_timer.id, nullptr) << status;
        EXPECT_EQ(a->q_.count, 0u) << status;
        EXPECT_EQ(ifs()->ifd.backlog_mask_, 0u) << status;
        EXPECT_EQ(kept(*stream_), (std::vector<size_t>{100, 120})) << status;
    }
    // No cancelled timer fires.
    engine().advance(NANOSEC);
    EXPECT_EQ(ifs()->sched_timer.id, nullptr);
}

TEST_F(IfConfigTest, RecordListStopsAtTheFirstFailingRecord) {
    std::vector<uint8_t> req =
        record(mod()->out.ifhandle, int32_t{1}, kNoSuchHandle, int32_t{2}, mod()->in.ifhandle, int32_t{2});
    kr::IoctlReply r = cmd(CBQ_SET_IF_STATUS, req);
    EXPECT_EQ(r.type, M_IOCACK);
    EXPECT_EQ(r.error, CBQ_E_IFSTATE);
    EXPECT_EQ(r.count, 96u);
    EXPECT_EQ(errblk_of(r).ifc.handle, kNoSuchHandle);
    EXPECT_EQ(mod()->out.status, 1);  // applied
    EXPECT_EQ(mod()->in.status, 0);   // never looked at

    // All three good: all applied, acknowledged without data.
    req = record(mod()->out.ifhandle, int32_t{2}, mod()->in.ifhandle, int32_t{1}, mod()->out.ifhandle,
                 int32_t{0});
    r = cmd(CBQ_SET_IF_STATUS, req);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(mod()->out.status, 0);
    EXPECT_EQ(mod()->in.status, 1);
}

// ----------------------------------------------------------------- pairing

TEST_F(IfConfigTest, PairingSetsTheParametersAndRedirectsInboundTraffic) {
    kr::Stream *lan = other_stream(CBQ_OBJ_LAN_MODULE, "krsink1");
    cbq_module *l = module_of(*lan);
    korvo_debug = 2;

    // The LAN side names its interface.
    cbq_if_info_req rec = if_info(l->in.ifhandle, CBQ_LAN_MODE, "krsink0");
    const uint32_t a0 = net32(0x0a000001), a2 = net32(0x0a000102), mask = net32(0xffffff00);
    rec.router_addr[0] = a0;
    rec.router_addr[2] = a2;
    rec.local_netmask = mask;
    rec.local_addr = net32(0x0a000005);
    const uint8_t rmac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55}, omac[6] = {2, 0, 0, 0, 0, 9};
    std::memcpy(rec.router_mac, rmac, 6);
    std::memcpy(rec.our_mac, omac, 6);
    rec.mcast_mode = 4;
    rec.iptrans_mode = 1;
    rec.nonip_mode = 2;
    kr::IoctlReply r = cmd(CBQ_SET_IF_INFO, record(rec));
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.count, 116u);
    cbq_if_info_req back;
    std::memcpy(&back, r.data.data(), sizeof back);
    EXPECT_EQ(back.peer_ifhandle, mod()->in.ifhandle);
    back.peer_ifhandle = 0;
    EXPECT_EQ(std::memcmp(&back, &rec, sizeof rec), 0);  // nothing else written

    ifstate *li = &l->in;
    EXPECT_EQ(li->iface_mode, CBQ_LAN_MODE);
    EXPECT_EQ(li->peer_ifhandle, mod()->in.ifhandle);
    EXPECT_EQ(li->peer_ifstate, &mod()->in);
    EXPECT_EQ(li->nrouter_addr, 2u);
    EXPECT_EQ(li->router_addr[0], a0);
    EXPECT_EQ(li->router_addr[1], 0u);
    EXPECT_EQ(li->router_addr[2], a2);
    EXPECT_EQ(li->router_net[0], a0 & mask);
    EXPECT_EQ(li->router_net[2], a2 & mask);
    EXPECT_EQ(li->know_router, 1);
    EXPECT_EQ(std::memcmp(li->router_mac, rmac, 6), 0);
    EXPECT_EQ(std::memcmp(li->our_mac, omac, 6), 0);
    EXPECT_STREQ(li->peer_dev.name, "krsink0");
    EXPECT_EQ(li->peer_dev.len, 7u);
    EXPECT_EQ(li->mcast_mode, 4u);
    EXPECT_EQ(li->local_addr, rec.local_addr);
    EXPECT_EQ(li->local_netmask, mask);
    EXPECT_EQ(li->iptrans_mode, 1);
    EXPECT_EQ(li->nonip_mode, 2);
    EXPECT_TRUE(has_trace("cbq_set_if_info : router_mac = 0:11:22:33:44:55, know_router = 1"));
    EXPECT_TRUE(has_trace("cbq_set_if_info : peer_dev = krsink0"));
    char want[160];
    std::snprintf(
        want, sizeof want,
        "cbq_set_if_info : local_addr = %x, local_netmask = %x iptrans_mode = PROMISC nonip_mode = DIRECT",
        rec.local_addr, mask);
    EXPECT_TRUE(has_trace(want));
    // Its inbound frames now go to the interface's write side, as if IP had
    // sent them.
    EXPECT_EQ(li->next_q, stream_->head_wq());

    // The interface names its LAN side, here through its outbound direction:
    // the inbound side is redirected all the same.
    r = cmd(CBQ_SET_IF_INFO, record(if_info(mod()->out.ifhandle, CBQ_IFACE_PAIRED, "krsink1")));
    ASSERT_EQ(r.error, 0);
    std::memcpy(&back, r.data.data(), sizeof back);
    EXPECT_EQ(back.peer_ifhandle, l->out.ifhandle);
    EXPECT_EQ(mod()->out.peer_ifstate, &l->out);
    EXPECT_EQ(mod()->out.next_q, mod()->out.q);
    EXPECT_EQ(mod()->in.next_q, lan->head_wq());
    EXPECT_EQ(mod()->out.know_router, 0);  // an all-zero MAC is still to be learnt
    EXPECT_EQ(mod()->out.nrouter_addr, 0u);

    // Frames cross: what either driver receives leaves by the other (the
    // LAN side admits, in PROMISC mode, what is addressed to the router).
    kr::sink_of(*stream_)->send_up(packet(77));
    mblk_t *to_router = packet(88);
    std::memcpy(to_router->b_rptr, rmac, sizeof rmac);
    kr::sink_of(*lan)->send_up(to_router);
    run();
    EXPECT_EQ(kept(*lan), std::vector<size_t>{77});
    EXPECT_EQ(kept(*stream_), std::vector<size_t>{88});
    EXPECT_FALSE(stream_->read().has_value());
    EXPECT_FALSE(lan->read().has_value());
}

TEST_F(IfConfigTest, RouterAddressesNeverCountBeyondTen) {
    cbq_if_info_req rec = if_info(ifs()->ifhandle, CBQ_IFACE_NORMAL, "");
    for (uint32_t i = 0; i < CBQ_NROUTER_ADDR; i++) {
        rec.router_addr[i] = net32(0x0a000001 + i);
    }
    ASSERT_EQ(cmd(CBQ_SET_IF_INFO, record(rec)).error, 0);
    EXPECT_EQ(ifs()->nrouter_addr, 10u);
    // A second record overwrites by index and adds nothing past ten.
    rec = if_info(ifs()->ifhandle, CBQ_IFACE_NORMAL, "");
    rec.router_addr[3] = net32(0x0b000001);
    ASSERT_EQ(cmd(CBQ_SET_IF_INFO, record(rec)).error, 0);
    EXPECT_EQ(ifs()->nrouter_addr, 10u);
    EXPECT_EQ(ifs()->router_addr[3], net32(0x0b000001));
    EXPECT_EQ(ifs()->router_addr[4], net32(0x0a000005));
}

TEST_F(IfConfigTest, FailedPairingChangesNothing) {
    kr::Stream *lan = other_stream(CBQ_OBJ_LAN_MODULE, "krsink1");
    cbq_module *l = module_of(*lan);
    struct Case {
        cbq_if_info_req rec;
        int error;
        const char *ifname;  // error block's interface name
        const char *clname;  // error block's class name
        bool ifh;            // error block holds the record's ifhandle
    };
    cbq_if_info_req too_long = if_info(l->in.ifhandle, CBQ_LAN_MODE, "krsink0");
    std::memcpy(too_long.peer_dev.name, "abcdefghijklmnopqrstuvw", 24);
    too_long.peer_dev.len = 21;
    const Case cases[] = {
        {too_long, CBQ_E_NAMELEN, "", "abcdefghijklmnopqrst", true},
        {if_info(l->in.ifhandle, CBQ_LAN_MODE, "nosuch0"), CBQ_E_IFNAME, "nosuch0", "", false},
        // The peer must be in the other list.
        {if_info(ifs()->ifhandle, CBQ_IFACE_PAIRED, "krsink0"), CBQ_E_IFNAME, "krsink0", "", false},
        {if_info(kNoSuchHandle, CBQ_LAN_MODE, "krsink0"), CBQ_E_IFSTATE, "", "", true},
        {if_info(kNoSuchHandle, CBQ_IFACE_PAIRED, "krsink1"), CBQ_E_IFSTATE, "", "", true},
        {if_info(ifs()->ifhandle, 0, ""), CBQ_E_INVAL, "", "", true},
        {if_info(ifs()->ifhandle, 4, "krsink1"), CBQ_E_INVAL, "", "", true},
    };
    korvo_debug = 1;
    for (const Case &c : cases) {
        const std::vector<uint8_t> before[] = {bytes_of(mod()->in), bytes_of(mod()->out), bytes_of(l->in),
                                               bytes_of(l->out)};
        cbq_if_info_req rec = c.rec;
        rec.router_addr[0] = net32(0x0a000001);
        rec.router_mac[0] = 1;
        kr::IoctlReply r = cmd(CBQ_SET_IF_INFO, record(rec));
        EXPECT_EQ(r.error, c.error) << c.ifname << c.clname;
        ASSERT_EQ(r.count, 96u);
        cbq_errblk e = errblk_of(r);
        EXPECT_STREQ(e.ifc.name, c.ifname);
        EXPECT_EQ(e.ifc.len, std::strlen(c.ifname));
        EXPECT_STREQ(e.cl.name, c.clname);
        EXPECT_EQ(e.cl.len, std::strlen(c.clname));
        EXPECT_EQ(e.ifc.handle, c.ifh ? rec.ifhandle : 0u);
        EXPECT_EQ(before[0], bytes_of(mod()->in));
        EXPECT_EQ(before[1], bytes_of(mod()->out));
        EXPECT_EQ(before[2], bytes_of(l->in));
        EXPECT_EQ(before[3], bytes_of(l->out));
    }
    EXPECT_TRUE(has_trace("cbq_set_if_info : peer_dev too long. length = 21"));
    EXPECT_TRUE(has_trace("cbq_set_if_info : iface nosuch0 not found in modules list"));
    EXPECT_TRUE(has_trace("cbq_set_if_info : iface krsink0 not found in lans list"));
}

// A peer that goes away takes its side of the pairing with it, also when it
// was never paired back: the interface's inbound traffic returns to its own
// stream instead of a closed one.
TEST_F(IfConfigTest, ClosingThePeerEndsTheRedirection) {
    for (bool both : {false, true}) {
        kr::Stream *lan = other_stream(CBQ_OBJ_LAN_MODULE, "krsink1");
        cbq_module *l = module_of(*lan);
        ASSERT_EQ(cmd(CBQ_SET_IF_INFO, record(if_info(ifs()->ifhandle, CBQ_IFACE_PAIRED, "krsink1"))).error,
                  0);
        if (both) {
            ASSERT_EQ(cmd(CBQ_SET_IF_INFO, record(if_info(l->out.ifhandle, CBQ_LAN_MODE, "krsink0"))).error,
                      0);
        }
        ASSERT_EQ(mod()->in.next_q, lan->head_wq());
        close(lan);
        EXPECT_EQ(mod()->in.next_q, mod()->in.q) << both;
        EXPECT_EQ(mod()->out.peer_ifstate, nullptr) << both;
        EXPECT_EQ(cbq_is_peer_ifstate_valid(&mod()->out), 0);

        kr::sink_of(*stream_)->send_up(packet(50));
        run();
        std::optional<kr::HeadMessage> up = stream_->read();
        ASSERT_TRUE(up.has_value()) << both;
        EXPECT_EQ(up->data.size(), 50u);
    }
}

// ------------------------------------------------- the control stream's own

TEST_F(IfConfigTest, EventMaskAndSignalBelongToTheStream) {
    kr::Stream *s = open_control(user_cred());  // no privilege needed
    cbq_driver *drv = driver_of(*s);
    korvo_debug = 2;
    EXPECT_EQ(command(*s, CBQ_SET_EVENT_MASK, record(uint32_t{7})).error, 0);
    EXPECT_EQ(drv->event_mask, 7u);
    char want[96];
    std::snprintf(want, sizeof want, "cbq_set_event_mask : event mask for wq %p set to 0x7",
                  static_cast<void *>(s->top_wq()));
    EXPECT_TRUE(has_trace(want));

    EXPECT_EQ(command(*s, CBQ_ENABLE_SIGNAL, record(int32_t{5})).error, 0);
    EXPECT_EQ(drv->signo, 5);
    kr::IoctlReply r = command(*s, CBQ_ENABLE_SIGNAL, record(int32_t{-1}));
    EXPECT_EQ(r.error, CBQ_E_SIGNO);
    EXPECT_EQ(r.count, 96u);
    EXPECT_EQ(drv->signo, 5);
    // Disabling does not read the record.
    EXPECT_EQ(command(*s, CBQ_DISABLE_SIGNAL, record(int32_t{0x7fffffff})).error, 0);
    EXPECT_EQ(drv->signo, 0);
    std::snprintf(want, sizeof want, "cbq_enable_signal : signo for wq %p set to 0",
                  static_cast<void *>(s->top_wq()));
    EXPECT_TRUE(has_trace(want));
    EXPECT_EQ(driver_of(*d_)->event_mask, 0u);
}

TEST_F(IfConfigTest, BufferSizeSetsTheStreamHeadsWaterMarks) {
    kr::Stream *s = open_control(user_cred());
    cbq_driver *drv = driver_of(*s);
    korvo_debug = 2;
    for (uint32_t size : {8192u, 8193u}) {
        kr::IoctlReply r = command(*s, CBQ_SET_BUF_SIZE, record(size));
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.count, 0u);
        EXPECT_EQ(drv->buf_size, size);
        EXPECT_EQ(s->read_hiwat(), size);
        EXPECT_EQ(s->read_lowat(), 4096u);  // half, the fraction dropped
    }
    char want[96];
    std::snprintf(want, sizeof want, "cbq_set_buf_size : buffer size for driver 0x%p is 8193",
                  static_cast<void *>(drv));
    EXPECT_TRUE(has_trace(want));

    // No memory for the options: nothing changes.  The first block is the
    // dispatcher's error block.
    kr::fail_nth_alloc(2, kr::FAULT_ALLOCB);
    kr::IoctlReply r = command(*s, CBQ_SET_BUF_SIZE, record(uint32_t{100}));
    kr::clear_alloc_faults();
    EXPECT_EQ(r.error, CBQ_E_NOMEM);
    EXPECT_EQ(drv->buf_size, 8193u);
    EXPECT_EQ(s->read_hiwat(), 8193u);
}

}  // namespace
}  // namespace korvo_test
