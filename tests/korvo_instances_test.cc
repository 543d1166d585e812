// Driver and module instances: creation and destruction, interface handles,
// lookups, and the reset when the daemon's control stream closes.

#include <algorithm>
#include <string>
#include <vector>

#include <platform/sinkdrv.h>

#include "korvo_shaping_fixture.h"

namespace korvo_test {
namespace {

// Helpers for tests that follow an instance from push to pop. attached_module() pushes korvo on a
// new stream and puts it in the list for its kind, where handles are given; daemon() claims the
// configuration, and closing the stream it returns triggers the reset. The lists, cbq_daemon_minor
// and the other cbq_ globals are shared by all instances, so the exact handles and counts expected
// below depend on the order of attachment within a test.
class InstancesTest : public KorvoFixture {
protected:
    // A module stream with korvo attached as an interface of kind.
    cbq_module *attached_module(int kind, const std::string &ifname, kr::Stream **sp = nullptr) {
        kr::Stream *s = open_module_stream();
        EXPECT_NE(s, nullptr);
        // The ASSERT macros return without a value and so cannot be used in a function that
        // returns a pointer. The failure is recorded by EXPECT and the null is handed to the
        // caller.
        if (s == nullptr) {
            return nullptr;
        }
        cbq_module *m = module_of(*s);
        attach_by_list(m, kind, ifname);
        if (sp != nullptr) {
            *sp = s;
        }
        return m;
    }
    // Claims the configuration for a new control stream.
    kr::Stream *daemon() {
        kr::Stream *d = open_control();
        EXPECT_NE(d, nullptr);
        // An empty ENTER_CONFIG makes this stream's minor the value of cbq_daemon_minor.
        EXPECT_EQ(command(*d, CBQ_ENTER_CONFIG, {}).error, 0);
        return d;
    }
};

TEST_F(InstancesTest, PushCreatesAnUnattachedInstanceWithTwoDirections) {
    kr::Stream *s = open_module_stream();
    ASSERT_NE(s, nullptr);
    cbq_module *m = module_of(*s);
    // Kind and node are filled in by attaching, not by the push, so the instance is in no list yet
    // and has no name.
    EXPECT_EQ(m->kind, 0);
    EXPECT_EQ(m->node, nullptr);
    EXPECT_EQ(m->ifname_len, 0);
    EXPECT_EQ(cbq_modules.count, 0u);

    const queue_t *wq = s->top_wq();
    struct Expect {
        const ifstate *ifs;
        uint32_t dir;
        const queue_t *q;
    };
    // The inbound side works on the read queue of the pair and the outbound side on the write
    // queue; RD() gets from the one to the other.
    const Expect sides[] = {{&m->in, CBQ_DIR_IN, RD(const_cast<queue_t *>(wq))}, {&m->out, CBQ_DIR_OUT, wq}};
    for (const Expect &e : sides) {
        EXPECT_EQ(e.ifs->dir, e.dir);
        EXPECT_EQ(e.ifs->module, m);
        EXPECT_EQ(e.ifs->q, e.q);
        // Forwarding starts at the side's own queue. Pairing points next_q elsewhere, and the loss
        // of the peer must bring it back to this value.
        EXPECT_EQ(e.ifs->next_q, e.q);
        EXPECT_EQ(e.ifs->ifhandle, 0u);
        EXPECT_EQ(e.ifs->status, 0);
        EXPECT_EQ(e.ifs->iface_mode, CBQ_IFACE_NORMAL);
        EXPECT_EQ(e.ifs->sched_timer.id, nullptr);
        EXPECT_EQ(e.ifs->sched_timer.age, 0);
        EXPECT_EQ(e.ifs->sched_timer.period, 1);
        EXPECT_EQ(e.ifs->frag_timer.age, 60000000000LL);
        EXPECT_EQ(e.ifs->frag_timer.period, 15000000);
        EXPECT_EQ(e.ifs->flow_timer.age, 60000000000LL);
        EXPECT_EQ(e.ifs->flow_timer.period, 15000000);
        EXPECT_EQ(e.ifs->classes.next_handle, 1u);
        EXPECT_EQ(cbq_is_enabled(const_cast<ifstate *>(e.ifs)), 0);
        EXPECT_EQ(cbq_is_configuring(const_cast<ifstate *>(e.ifs)), 0);
    }
}

TEST_F(InstancesTest, NoMemoryFailsThePush) {
    // The first kernel memory allocation fails, so the push has to fail and hand ENOMEM to the
    // opener. The fault is cleared before the checks so that teardown allocates normally.
    kr::fail_nth_alloc(1, kr::FAULT_KMEM);
    int err = 0;
    EXPECT_EQ(open_module_stream(&err), nullptr);
    kr::clear_alloc_faults();
    EXPECT_EQ(err, ENOMEM);
}

TEST_F(InstancesTest, ModulesAttachedInARowGetHandlesTwoThreeThenFiveSix) {
    cbq_module *a = attached_module(CBQ_OBJ_MODULE, "krsink0");
    cbq_module *b = attached_module(CBQ_OBJ_MODULE, "krsink1");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The node and its two directions draw on one counter per list: the first module takes 1 for
    // the node, 2 for inbound and 3 for outbound, and the second goes on with 4, 5 and 6.
    EXPECT_EQ(a->node->handle, 1u);
    EXPECT_EQ(a->in.ifhandle, 2u);
    EXPECT_EQ(a->out.ifhandle, 3u);
    EXPECT_EQ(b->node->handle, 4u);
    EXPECT_EQ(b->in.ifhandle, 5u);
    EXPECT_EQ(b->out.ifhandle, 6u);

    EXPECT_EQ(cbq_ifstate_by_hdl(&cbq_modules, 2), &a->in);
    EXPECT_EQ(cbq_ifstate_by_hdl(&cbq_modules, 6), &b->out);
    EXPECT_EQ(cbq_ifstate_by_hdl(&cbq_modules, 4), nullptr);  // a node handle, not an ifhandle
    EXPECT_EQ(cbq_ifstate_by_hdl(&cbq_arps, 2), nullptr);     // lists count separately
    EXPECT_EQ(cbq_ifstate_by_hdl(nullptr, 2), nullptr);
}

TEST_F(InstancesTest, HandleZeroFindsNothing) {
    kr::Stream *s = open_module_stream();
    cbq_module *m = module_of(*s);
    // An instance in the list whose handles are still 0.
    m->node = cbq_add_obj(&cbq_modules, nullptr, m);
    m->kind = CBQ_OBJ_MODULE;
    // Both directions of the listed instance hold 0, so a plain comparison would match. The lookup
    // has to turn 0 away itself, since 0 means that no handle has been given.
    EXPECT_EQ(cbq_ifstate_by_hdl(&cbq_modules, 0), nullptr);
}

TEST_F(InstancesTest, InboundSideIsTestedFirst) {
    cbq_module *m = attached_module(CBQ_OBJ_MODULE, "krsink0");
    // A duplicate handle is forced here because cbq_free_ifhandle() skips handles in use. It makes
    // the order of the two comparisons visible.
    m->out.ifhandle = m->in.ifhandle;
    EXPECT_EQ(cbq_ifstate_by_hdl(&cbq_modules, m->in.ifhandle), &m->in);
}

TEST_F(InstancesTest, InterfaceHandlesSkipOnlyZeroAndHandlesInUse) {
    cbq_module *a = attached_module(CBQ_OBJ_MODULE, "krsink0");  // 2, 3
    // The next candidate is held by an ifstate: skipped.
    cbq_modules.next_handle = 3;
    // Candidate 3 belongs to the outbound side, so 4 is returned and the counter moves on to 5.
    EXPECT_EQ(cbq_free_ifhandle(&cbq_modules), 4u);
    EXPECT_EQ(cbq_modules.next_handle, 5u);
    // The reserved object handles are fine for interfaces.
    cbq_modules.next_handle = 0xfffb;
    EXPECT_EQ(cbq_free_ifhandle(&cbq_modules), 0xfffbu);
    // 0 is never given; the walk restarts after each skip.
    cbq_modules.next_handle = 0;
    // 1 is already the handle of this module's node, but the search looks at the handles of
    // directions, so it counts as free.
    EXPECT_EQ(cbq_free_ifhandle(&cbq_modules), 1u);
    // With inbound at 2 and outbound at 1, candidate 1 passes the inbound test and hits outbound,
    // which moves it to 2. Without starting over, the inbound side would not be tested again and 2
    // would be given out twice; the restart finds it and ends at 3.
    a->in.ifhandle = 2;
    a->out.ifhandle = 1;
    cbq_modules.next_handle = 0;
    EXPECT_EQ(cbq_free_ifhandle(&cbq_modules), 3u);
}

TEST_F(InstancesTest, NameLookupNeedsTheLengthAndTheCharacters) {
    attached_module(CBQ_OBJ_MODULE, "krsink0");
    // The same name is used in two lists on purpose: the kind passed to the lookup decides which
    // instance is found.
    cbq_module *arp = attached_module(CBQ_OBJ_ARP_MODULE, "krsink0");
    korvo_debug = 2;

    cbq_name n = counted_name("krsink0");
    cbq_module *found = cbq_mod_by_name(CBQ_OBJ_MODULE, &n);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->kind, CBQ_OBJ_MODULE);
    EXPECT_TRUE(has_trace("cbq_mod_by_name : looking for krsink0 in modules list"));
    EXPECT_TRUE(has_trace("cbq_mod_by_name : found it"));
    EXPECT_EQ(cbq_mod_by_name(CBQ_OBJ_ARP_MODULE, &n), arp);
    EXPECT_TRUE(has_trace("cbq_mod_by_name : looking for krsink0 in arps list"));
    EXPECT_EQ(cbq_mod_by_name(CBQ_OBJ_LAN_MODULE, &n), nullptr);
    EXPECT_TRUE(has_trace("cbq_mod_by_name : looking for krsink0 in lans list"));
    // A class is not a module kind, so there is no list to search and the answer is null.
    EXPECT_EQ(cbq_mod_by_name(CBQ_OBJ_CLASS, &n), nullptr);

    cbq_name shorter = n;
    // All six counted characters match, but the stored length is 7, so a prefix is not enough.
    shorter.len = 6;
    EXPECT_EQ(cbq_mod_by_name(CBQ_OBJ_MODULE, &shorter), nullptr);
    cbq_name other = counted_name("krsink9");
    EXPECT_EQ(cbq_mod_by_name(CBQ_OBJ_MODULE, &other), nullptr);

    // A name buffer without a NUL is neither traced nor compared beyond it.
    cbq_name raw;
    std::memset(raw.name, 'k', sizeof raw.name);
    raw.len = 24;
    EXPECT_EQ(cbq_mod_by_name(CBQ_OBJ_MODULE, &raw), nullptr);
}

TEST_F(InstancesTest, PeerValidityFollowsTheModeAndThePeersList) {
    cbq_module *ifm = attached_module(CBQ_OBJ_MODULE, "krsink0");
    cbq_module *lan = attached_module(CBQ_OBJ_LAN_MODULE, "krsink1");
    EXPECT_EQ(cbq_is_peer_ifstate_valid(nullptr), 0);
    EXPECT_EQ(cbq_is_peer_ifstate_valid(&ifm->in), 0);  // mode 1

    lan->in.iface_mode = CBQ_LAN_MODE;  // its peer is an interface module
    // The mode selects the list in which the peer's handle is looked up. 77 was given to nobody,
    // so it stands for a peer that has gone.
    lan->in.peer_ifhandle = ifm->in.ifhandle;
    EXPECT_EQ(cbq_is_peer_ifstate_valid(&lan->in), 1);
    lan->in.peer_ifhandle = 77;
    EXPECT_EQ(cbq_is_peer_ifstate_valid(&lan->in), 0);

    ifm->in.iface_mode = CBQ_IFACE_PAIRED;  // its peer is a LAN-side stream
    ifm->in.peer_ifhandle = lan->in.ifhandle;
    EXPECT_EQ(cbq_is_peer_ifstate_valid(&ifm->in), 1);
    ifm->in.peer_ifhandle = 77;
    EXPECT_EQ(cbq_is_peer_ifstate_valid(&ifm->in), 0);
    ifm->in.iface_mode = 4;
    EXPECT_EQ(cbq_is_peer_ifstate_valid(&ifm->in), 0);
    // The mode goes back to normal so that teardown does not pop a paired module whose peer handle
    // names nothing.
    ifm->in.iface_mode = CBQ_IFACE_NORMAL;
}

TEST_F(InstancesTest, PoppingAPairedModuleResetsThePeersForwarding) {
    kr::Stream *ls = nullptr;
    cbq_module *ifm = attached_module(CBQ_OBJ_MODULE, "krsink0");
    cbq_module *lan = attached_module(CBQ_OBJ_LAN_MODULE, "krsink1", &ls);
    // The interface's inbound side hands its packets into the LAN stream.
    ifm->in.iface_mode = CBQ_IFACE_PAIRED;
    ifm->in.peer_ifhandle = lan->in.ifhandle;
    ifm->in.peer_ifstate = &lan->in;
    // The target is the LAN stream's write queue, so what comes in on the interface goes down the
    // other stream.
    ifm->in.next_q = lan->out.q;
    // The LAN side's inbound side hands its packets into the interface.
    lan->in.iface_mode = CBQ_LAN_MODE;
    lan->in.peer_ifhandle = ifm->in.ifhandle;
    lan->in.peer_ifstate = &ifm->in;
    lan->in.next_q = ifm->out.q;

    // Closing the stream pops the LAN module and its queues go away. The interface's next_q still
    // points at one of them, so the pop must set it back to the interface's own queue.
    close(ls);
    EXPECT_EQ(ifm->in.next_q, ifm->in.q);
    EXPECT_EQ(cbq_lans.count, 0u);
    ifm->in.iface_mode = CBQ_IFACE_NORMAL;
}

TEST_F(InstancesTest, PoppingAnUnattachedModuleFreesItDirectly) {
    size_t before = kr::kmem_stats().bytes;
    kr::Stream *s = open_module_stream();
    ASSERT_NE(s, nullptr);
    EXPECT_GT(kr::kmem_stats().bytes, before);
    korvo_debug = 2;
    ASSERT_EQ(s->pop(), 0);
    run();
    // Returning to the byte count taken before the push shows that the pop released all that the
    // push had allocated.
    EXPECT_EQ(kr::kmem_stats().bytes, before);
    EXPECT_EQ(cbq_modules.count + cbq_arps.count + cbq_lans.count, 0u);
    bool traced = false;
    for (const std::string &t : korvo_trace_texts()) {
        // The message ends in an address that differs between runs, so only its beginning is
        // compared; rfind() with position 0 is a test for a prefix.
        traced |= t.rfind("cbq_del_mod : deleting a module instance. hdrp = ", 0) == 0;
    }
    EXPECT_TRUE(traced);
}

TEST_F(InstancesTest, PoppingAnAttachedModuleTakesItOutOfItsList) {
    for (int kind : {CBQ_OBJ_MODULE, CBQ_OBJ_ARP_MODULE, CBQ_OBJ_LAN_MODULE}) {
        kr::Stream *s = nullptr;
        attached_module(kind, "krsink0", &s);
        close(s);
        // With one module attached at a time, a sum of 0 over the three lists means that it left
        // its own list, whichever that was.
        EXPECT_EQ(cbq_modules.count + cbq_arps.count + cbq_lans.count, 0u) << kind;
    }
}

// Fills a direction with settings a daemon would have made, and a timer.
void configure(ifstate *ifs, int status) {
    ifs->status = status;
    ifs->configuring = 1;
    // The callback fails the test if it ever runs. Clearing the id without cancelling the timer
    // would therefore show up once the clock is advanced.
    ifs->flow_timer.id = qtimeout(
        ifs->q, [](void *) { FAIL() << "a cancelled timer fired"; }, nullptr, 1000);
}

TEST_F(InstancesTest, ClosingAnotherControlStreamLeavesTheConfiguration) {
    cbq_module *m = attached_module(CBQ_OBJ_MODULE, "krsink0");
    kr::Stream *d = daemon();
    kr::Stream *other = open_control();
    configure(&m->out, 3);
    cbq_fl_configuring = 1;
    cbq_g_prevhandle = 12;

    // The reset depends on whose stream closes. This one's minor is not cbq_daemon_minor, so
    // status, flags, timer and globals must all keep the values set above.
    close(other);
    EXPECT_EQ(cbq_daemon_minor, static_cast<int32_t>(driver_of(*d)->minor));
    EXPECT_EQ(m->out.status, 3);
    EXPECT_EQ(m->out.configuring, 1);
    EXPECT_NE(m->out.flow_timer.id, nullptr);
    EXPECT_EQ(cbq_fl_configuring, 1);
    EXPECT_EQ(cbq_g_prevhandle, 12u);

    close(d);  // the daemon's close cancels the timer before the test ends
    EXPECT_EQ(m->out.flow_timer.id, nullptr);
    engine().advance(2 * NANOSEC);
}

TEST_F(InstancesTest, ClosingTheDaemonsStreamResetsEveryInterface) {
    cbq_module *a = attached_module(CBQ_OBJ_MODULE, "krsink0");
    cbq_module *b = attached_module(CBQ_OBJ_MODULE, "krsink1");
    cbq_module *arp = attached_module(CBQ_OBJ_ARP_MODULE, "krsink0");
    kr::Stream *d = daemon();
    configure(&a->in, 1);
    configure(&a->out, 3);
    configure(&b->out, 2);
    arp->out.status = 1;
    arp->out.configuring = 1;
    cbq_fl_configuring = 1;
    // 12 is a marker that differs from the value after a reset, 0xfffb, so the check below can
    // tell whether the reset took place.
    cbq_g_prevhandle = 12;
    korvo_debug = 2;

    close(d);
    EXPECT_EQ(cbq_daemon_minor, -1);
    EXPECT_EQ(cbq_fl_configuring, 0);
    EXPECT_EQ(cbq_g_prevhandle, 0xfffbu);
    // krsink1's inbound side was never configured and is checked along with the rest, since the
    // reset covers both directions of an interface module whatever their status.
    for (ifstate *ifs : {&a->in, &a->out, &b->in, &b->out}) {
        EXPECT_EQ(ifs->status, 0);
        EXPECT_EQ(ifs->configuring, 0);
        EXPECT_EQ(ifs->flow_timer.id, nullptr);
    }
    // ARP and LAN-side streams keep theirs.
    EXPECT_EQ(arp->out.status, 1);
    EXPECT_EQ(arp->out.configuring, 1);
    EXPECT_EQ(cbq_arps.count, 1u);

    // Every direction of every interface module is cleared, in list order.
    std::vector<std::string> cleared;
    for (const std::string &t : korvo_trace_texts()) {
        if (t.rfind("cbq_clear_interface : clearing iface ", 0) == 0) {
            cleared.push_back(t);
        }
    }
    // UP is the inbound side and DOWN the outbound one. Comparing the whole vector fixes the order
    // and shows that no direction is cleared twice and no ARP module is cleared at all.
    EXPECT_EQ(cleared, (std::vector<std::string>{
                           "cbq_clear_interface : clearing iface krsink0,UP",
                           "cbq_clear_interface : clearing iface krsink0,DOWN",
                           "cbq_clear_interface : clearing iface krsink1,UP",
                           "cbq_clear_interface : clearing iface krsink1,DOWN",
                       }));
    EXPECT_TRUE(has_trace("cbq_clear_interface : iface krsink1,DOWN cleared"));
    engine().advance(2 * NANOSEC);  // no cancelled timer fires

    // The next privileged command claims the configuration again.
    kr::Stream *next = daemon();
    EXPECT_EQ(cbq_daemon_minor, static_cast<int32_t>(driver_of(*next)->minor));
}

TEST_F(InstancesTest, ClearingAnInterfaceWithoutNameOrRootEmptiesTheHoldingQueue) {
    kr::Stream *s = open_module_stream();
    cbq_module *m = module_of(*s);
    mblk_t *mp = allocb(64, BPRI_HI);
    // allocb() returns an empty block; moving the write pointer gives the message its 64 bytes of
    // data.
    mp->b_wptr += 64;
    (void)cbq_addq(&m->out.holdq, mp, nullptr, nullptr, CBQ_Q_FRONT);
    EXPECT_EQ(m->out.holdq.count, 1u);
    korvo_debug = 2;
    // The function is called directly on an instance that was never attached, so it has to cope
    // with a missing name and a null root class and still empty the queue.
    cbq_clear_interface(&m->out);
    EXPECT_EQ(m->out.holdq.count, 0u);
    EXPECT_TRUE(has_trace("cbq_clear_interface : clearing iface <not set>,DOWN"));
    EXPECT_TRUE(has_trace("cbq_clear_interface : iface <not set>,DOWN cleared"));
    run();
}

// The daemon's close deletes the class trees too: every class once, each
// after its descendants, the root last; their queued packets leave through
// the holding queue.
class DaemonResetTest : public ShapingFixture {};

TEST_F(DaemonResetTest, DeletesEveryClassAfterItsDescendants) {
    // The tree is root with children a and b, and a has children a1 and a2. That makes five
    // classes, and two levels in which the order of deletion matters.
    cbq_class *root = add_root(10000000, false);
    cbq_class *a = add_class("a", root, 1000000, 1000000, 1);
    add_class("b", root, 1000000, 1000000, 2);
    cbq_class *a1 = add_class("a1", a, 500000, 500000, 1);
    add_class("a2", a, 500000, 500000, 1);
    // A packet waits in a leaf, so deleting a1 has to move it out before the class goes.
    queue_len(a1, 100);
    ASSERT_EQ(ifs()->classes.count, 5u);

    kr::Stream *d = open_control();
    ASSERT_EQ(command(*d, CBQ_ENTER_CONFIG, {}).error, 0);
    ifs()->status = 3;
    ifs()->configuring = 1;
    korvo_debug = 2;
    close(d);

    EXPECT_EQ(ifs()->classes.count, 0u);
    EXPECT_EQ(ifs()->ifd.root_class, nullptr);
    EXPECT_EQ(ifs()->holdq.count, 0u);
    // The holding queue is empty and the sink has one packet, so the packet was sent on and not
    // dropped with its class.
    EXPECT_EQ(kr::sink_of(*stream_)->count(), 1u);  // the queued packet went on

    std::vector<std::string> order;
    const std::string prefix = "cbq_delete_class_t : deleting class ";
    for (const std::string &t : korvo_trace_texts()) {
        if (t.rfind(prefix, 0) == 0) {
            // The class name stands between the prefix and the opening parenthesis, so the length
            // is the position of '(' less the length of the prefix.
            order.push_back(t.substr(prefix.size(), t.find('(') - prefix.size()));
        }
    }
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order.back(), "root");
    // This gives a name's position in the order of deletion. A missing name would give 5, the size
    // of the vector; the full comparison at the end rules that out.
    auto at = [&](const char *n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    // Siblings may go in either order, so the test fixes just the relation between parent and
    // child.
    EXPECT_LT(at("a1"), at("a"));
    EXPECT_LT(at("a2"), at("a"));
    // Sorting must wait until the position checks are done, because at() reads the same vector by
    // reference. The sorted list then shows that every class was deleted exactly once.
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a1", "a2", "b", "root"}));
}

}  // namespace
}  // namespace korvo_test
