// The event channel: which control streams receive which events, the
// message layout, lost-event counting under flow control, and signals.

#include <sys/stream.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <platform/sinkdrv.h>

#include "korvo_fixture.h"
#include "korvo_shaping_fixture.h"

namespace korvo_test {
namespace {

// Raises events, by driver commands, by closing streams or by direct calls to cbq_send_event, and
// compares what subscribed control streams then read. A subscription mask picks the codes a stream
// gets, and its buffer size decides how many unread events it holds before further ones count as
// lost. Since reading with take_events also drains the stream, the place of those calls decides
// whether the next event is delivered or missed. The fixture's helpers attach modules, set the
// buffer size and raise an event that names no interface. The derived class at the end uses the
// shaping fixture to check the class-statistics body.
class EventsTest : public KorvoFixture {
protected:
    // A module stream attached as interface module name.
    cbq_module *interface(const std::string &name, int kind = CBQ_OBJ_MODULE) {
        kr::Stream *s = open_module_stream();
        EXPECT_NE(s, nullptr);
        cbq_module *m = module_of(*s);
        attach_by_list(m, kind, name);
        return m;
    }
    void set_buf_size(kr::Stream &s, uint32_t n) {
        // At 4096 bytes a stream takes two of the 2760-byte events: after the first, 2760 is still
        // below the limit, after the second, 5520 is above it, so a third is missed until the
        // stream is read.
        EXPECT_EQ(command(s, CBQ_SET_BUF_SIZE, record(n)).error, 0);
    }
    // An event without interface, raised as the daemon's close raises it.
    static void raise() { cbq_send_event(CBQ_EV_DAEMON_GONE, nullptr, nullptr); }
    static std::vector<uint32_t> losts(const std::vector<Event> &evs) {
        std::vector<uint32_t> out;
        for (const Event &e : evs) {
            out.push_back(e.lost);
        }
        return out;
    }
};

TEST_F(EventsTest, EachStreamReceivesTheCodesItsMaskSelects) {
    kr::Stream *a = open_control();
    // Mask 7 is 1 | 2 | 4, so this stream must miss the attach (8) and detach (0x10) events that
    // the 0x3ff stream gets.
    subscribe(*a, 7);
    kr::Stream *b = open_control();
    subscribe(*b, 0x3ff);
    kr::Stream *none = open_control();  // mask 0 at open
    kr::Stream *d = open_daemon();

    kr::Stream *s = open_module_stream();
    kr::IoctlReply r = s->ioctl(CBQ_ATTACH_IF, {});  // "krsink0": event 8
    ASSERT_EQ(r.type, M_IOCACK);
    cbq_module *m = module_of(*s);
    ASSERT_EQ(m->kind, CBQ_OBJ_MODULE);
    EXPECT_EQ(command(*d, CBQ_ENTER_CONFIG, record(m->out.ifhandle)).error, 0);
    EXPECT_EQ(command(*d, CBQ_LEAVE_CONFIG, record(m->out.ifhandle)).error, 0);
    // The module closes before the daemon, which fixes the order of the last two codes as 0x10,
    // then 4.
    close(s);  // 0x10
    close(d);  // 4

    EXPECT_EQ(event_codes(take_events(*a)), (std::vector<uint32_t>{1, 2, 4}));
    EXPECT_TRUE(take_events(*none).empty());
    std::vector<Event> evs = take_events(*b);
    ASSERT_EQ(event_codes(evs), (std::vector<uint32_t>{8, 1, 2, 0x10, 4}));
    // Parallel to the codes above: attach and detach carry the incoming direction's name, the two
    // configuration events the direction whose handle was passed (out), and the daemon's close has
    // no interface, hence the empty name.
    const char *names[] = {"krsink0_in", "krsink0_out", "krsink0_out", "krsink0_in", ""};
    for (size_t i = 0; i < evs.size(); i++) {
        EXPECT_EQ(evs[i].name, names[i]) << i;
        EXPECT_EQ(evs[i].len, std::strlen(names[i])) << i;
        EXPECT_EQ(evs[i].lost, 0u);
        ASSERT_EQ(evs[i].raw.size(), 2760u);
        // Nothing but the header is written for these codes: the name's
        // buffer is zero after it, and everything after the length field.
        const std::vector<uint8_t> &raw = evs[i].raw;
        // The name's buffer spans bytes 8 to 31. For "krsink0_in", 10 characters long, bytes 18 to
        // 31 must be zero.
        EXPECT_TRUE(
            std::all_of(raw.begin() + 8 + evs[i].len, raw.begin() + 32, [](uint8_t v) { return v == 0; }));
        EXPECT_TRUE(std::all_of(raw.begin() + 34, raw.end(), [](uint8_t v) { return v == 0; })) << i;
    }
}

TEST_F(EventsTest, NameIsTheDirectionsNameCutToTwentyCharacters) {
    struct Case {
        const char *ifname;
        bool in;
        const char *name;
    };
    // The cut falls on the joined string, so the suffix suffers first: 17 characters plus "_out"
    // make 21, and the final t is dropped.
    const Case cases[] = {
        {"simeth0", true, "simeth0_in"},
        {"simeth0", false, "simeth0_out"},
        {"abcdefghijklmnop", false, "abcdefghijklmnop_out"},     // 16 + 4: just fits
        {"abcdefghijklmnopq", false, "abcdefghijklmnopq_ou"},    // 17
        {"abcdefghijklmnopqr", true, "abcdefghijklmnopqr_i"},    // 18
        {"abcdefghijklmnopqrst", true, "abcdefghijklmnopqrst"},  // 20: no room left
    };
    kr::Stream *sub = open_control();
    subscribe(*sub, CBQ_EV_ENTER_CONFIG);
    for (const Case &c : cases) {
        cbq_module *m = interface(c.ifname);
        // Sent straight for the chosen direction, without a daemon or a configuration command, so
        // one event per case is expected.
        cbq_send_event(CBQ_EV_ENTER_CONFIG, c.in ? &m->in : &m->out, nullptr);
        std::vector<Event> evs = take_events(*sub);
        ASSERT_EQ(evs.size(), 1u);
        EXPECT_EQ(evs[0].name, c.name);
        EXPECT_EQ(evs[0].len, std::strlen(c.name));
        // Even a full 20-character name leaves room: its NUL is byte 28, still inside the buffer
        // that ends at 32.
        EXPECT_EQ(evs[0].raw[8 + evs[0].len], 0);  // NUL after the name
    }
}

TEST_F(EventsTest, StreamsAreServedInOpenOrderWithTheirOwnLostCounts) {
    kr::Stream *a = open_control();
    kr::Stream *b = open_control();
    for (kr::Stream *s : {a, b}) {
        subscribe(*s, CBQ_EV_DAEMON_GONE);
        set_buf_size(*s, 4096);
    }
    korvo_debug = 2;
    // a stops reading: two events fill its 4096 bytes, the next two are
    // missed.  b reads each one.
    for (int i = 0; i < 4; i++) {
        raise();
        EXPECT_EQ(take_events(*b).size(), 1u) << i;
    }
    // The count is kept per stream: b kept up and stays at 0 although a missed the same events.
    EXPECT_EQ(driver_of(*a)->lost, 2u);
    EXPECT_EQ(driver_of(*b)->lost, 0u);
    // These two were queued before anything was missed, so they still say 0; the loss shows up in
    // the next event that gets through.
    EXPECT_EQ(losts(take_events(*a)), (std::vector<uint32_t>{0, 0}));

    raise();
    // Delivery hands the count over and clears it, as the check of lost == 0 below confirms.
    EXPECT_EQ(losts(take_events(*a)), std::vector<uint32_t>{2});
    EXPECT_EQ(losts(take_events(*b)), std::vector<uint32_t>{0});
    EXPECT_EQ(driver_of(*a)->lost, 0u);

    // Delivery follows the order of cbq_drivers.
    std::vector<std::string> to;
    const std::string prefix = "cbq_really_send_event: sending event to driver ";
    for (const std::string &t : korvo_trace_texts()) {
        if (t.rfind(prefix, 0) == 0) {
            to.push_back(t);
        }
    }
    // The last raise reached both streams, so the final two entries belong to it: a's comes second
    // to last because a was opened first.
    ASSERT_GE(to.size(), 2u);
    char want[128];
    std::snprintf(want, sizeof want, "%s%p rq %p", prefix.c_str(), static_cast<void *>(driver_of(*a)),
                  static_cast<void *>(driver_of(*a)->rq));
    EXPECT_EQ(to[to.size() - 2], want);
    EXPECT_TRUE(has_trace("cbq_really_send_event: sending event 4"));
}

TEST_F(EventsTest, MissedFlowStatisticsCountTheirEntries) {
    kr::Stream *a = open_control();
    subscribe(*a, CBQ_EV_DAEMON_GONE | CBQ_EV_FLOW_STATS);
    set_buf_size(*a, 4096);
    raise();
    raise();  // full now

    // Built by hand because cbq_really_send_event takes a finished message. The block is cleared
    // first, as allocb does not zero its data.
    mblk_t *mp = allocb(CBQ_EVENT_SIZE, BPRI_HI);
    std::memset(mp->b_wptr, 0, CBQ_EVENT_SIZE);
    const uint32_t code = CBQ_EV_FLOW_STATS, entries = 5;
    std::memcpy(mp->b_wptr, &code, 4);
    std::memcpy(mp->b_wptr + CBQ_EV_FLOW_COUNT_OFF, &entries, 4);
    // Without this advance the message would have no data, since its length is b_wptr - b_rptr.
    mp->b_wptr += CBQ_EVENT_SIZE;
    cbq_really_send_event(mp);
    freemsg(mp);  // the caller keeps its message
    raise();
    // 5 entries of the missed statistics event plus 1 for the plain event after it.
    EXPECT_EQ(driver_of(*a)->lost, 6u);

    // Drains the stream so that the next event is accepted and can carry the count.
    EXPECT_EQ(take_events(*a).size(), 2u);
    raise();
    EXPECT_EQ(losts(take_events(*a)), std::vector<uint32_t>{6});
}

TEST_F(EventsTest, BufferSizeZeroIgnoresFlowControl) {
    kr::Stream *a = open_control();
    subscribe(*a, CBQ_EV_DAEMON_GONE);
    set_buf_size(*a, 4096);
    for (int i = 0; i < 4; i++) {
        raise();
    }
    // Size 0: the stream head's high-water mark becomes 0 as well, so the
    // stream never accepts, and yet every event goes up.
    set_buf_size(*a, 0);
    EXPECT_EQ(a->read_hiwat(), 0u);
    EXPECT_EQ(driver_of(*a)->buf_size, 0u);
    for (int i = 0; i < 3; i++) {
        raise();
    }
    // Two events queued at size 4096, then two missed. The first one sent at size 0 reports those
    // 2, and the last two have nothing to report.
    EXPECT_EQ(losts(take_events(*a)), (std::vector<uint32_t>{0, 0, 2, 0, 0}));
}

TEST_F(EventsTest, APositiveSignalNumberSignalsOncePerDeliveredEvent) {
    cred_t cr = root_cred();
    // Signals go to the process id in the opener's credentials, so a distinctive value is set
    // before the open.
    cr.cr_pid = 4321;
    kr::Stream *a = open_control(cr);
    subscribe(*a, CBQ_EV_DAEMON_GONE);
    kr::clear_signal_records();
    korvo_debug = 2;

    raise();  // signo 0 at open
    EXPECT_EQ(command(*a, CBQ_ENABLE_SIGNAL, record(int32_t{0})).error, 0);
    raise();
    EXPECT_TRUE(kr::signal_records().empty());
    // Both events arrived, so the absence of signals comes from signal number 0 and not from a
    // failed delivery. Reading them also empties the stream, which the count of two below relies
    // on.
    EXPECT_EQ(take_events(*a).size(), 2u);

    EXPECT_EQ(command(*a, CBQ_ENABLE_SIGNAL, record(int32_t{10})).error, 0);
    set_buf_size(*a, 4096);
    raise();
    raise();
    raise();  // missed: no signal
    std::vector<kr::SignalRecord> sigs = kr::signal_records();
    ASSERT_EQ(sigs.size(), 2u);  // the two events that went up
    for (const kr::SignalRecord &r : sigs) {
        EXPECT_EQ(r.pid, 4321);
        EXPECT_EQ(r.sig, 10);
    }
    char want[96];
    std::snprintf(want, sizeof want, "cbq_send_event: sending signal 10 to driver %p ",
                  static_cast<void *>(driver_of(*a)));
    EXPECT_TRUE(has_trace(want));

    EXPECT_EQ(command(*a, CBQ_DISABLE_SIGNAL, record(int32_t{10})).error, 0);
    // Makes room again: on a full stream the next event would be missed, and a missing signal
    // would prove nothing about the disable command.
    take_events(*a);
    raise();
    EXPECT_EQ(kr::signal_records().size(), 2u);
    take_events(*a);
}

TEST_F(EventsTest, NoMemoryLosesTheEventUncounted) {
    kr::Stream *a = open_control();
    kr::Stream *b = open_control();
    subscribe(*a, CBQ_EV_DAEMON_GONE);
    subscribe(*b, CBQ_EV_DAEMON_GONE);
    korvo_debug = 1;

    // Armed after the opens and subscriptions, so that the first allocb to fail is the one made
    // for the event. No stream gets anything then.
    kr::fail_nth_alloc(1, kr::FAULT_ALLOCB);  // the event itself
    raise();
    kr::clear_alloc_faults();
    EXPECT_TRUE(has_trace("cbq_send_event: cannot allocate mblk"));
    EXPECT_TRUE(take_events(*a).empty());
    EXPECT_TRUE(take_events(*b).empty());

    // Each subscriber gets its own copy, made in open order. Failing the first copy hits a, and
    // delivery still goes on to b.
    kr::fail_nth_alloc(1, kr::FAULT_COPYMSG);  // a's copy only
    raise();
    kr::clear_alloc_faults();
    EXPECT_TRUE(has_trace("cbq_really_send_event: cannot allocate new mblk"));
    EXPECT_TRUE(take_events(*a).empty());
    EXPECT_EQ(take_events(*b).size(), 1u);

    raise();
    // A failed allocation, unlike a full stream, leaves the lost count alone, so neither of the
    // two failures appears here.
    EXPECT_EQ(losts(take_events(*a)), std::vector<uint32_t>{0});
}

TEST_F(EventsTest, ClosingTheDaemonTellsTheOthersAndResetsEveryInterface) {
    cbq_module *m = interface("krsink0");
    cbq_module *n = interface("krsink1");
    kr::Stream *sub = open_control();
    subscribe(*sub, 0xffffffff);
    kr::Stream *d = open_daemon();
    // The daemon's own stream is still subscribed while it closes: its copy
    // goes to a stream head that is going away, and its opener is no longer
    // referenced.
    subscribe(*d, 0xffffffff);
    ASSERT_EQ(command(*d, CBQ_ENABLE_SIGNAL, record(int32_t{10})).error, 0);
    // One direction of each module enters configuration, and the same two get a nonzero status
    // below, so the close has state to reset on both interfaces.
    ASSERT_EQ(command(*d, CBQ_ENTER_CONFIG, record(m->out.ifhandle, n->in.ifhandle)).error, 0);
    ASSERT_EQ(command(*d, CBQ_SET_IF_STATUS, record(m->out.ifhandle, int32_t{3})).error, 0);
    ASSERT_EQ(command(*d, CBQ_SET_IF_STATUS, record(n->in.ifhandle, int32_t{1})).error, 0);
    // The subscription takes all codes, so events raised by the setup are discarded here. What is
    // read after the close then comes from the close alone.
    take_events(*sub);

    close(d);
    std::vector<Event> evs = take_events(*sub);
    // Exactly one event: the directions still in configuration are reset without a leave event of
    // their own.
    ASSERT_EQ(event_codes(evs), std::vector<uint32_t>{CBQ_EV_DAEMON_GONE});
    EXPECT_EQ(evs[0].name, "");
    EXPECT_EQ(evs[0].len, 0u);
    for (ifstate *ifs : {&m->in, &m->out, &n->in, &n->out}) {
        EXPECT_EQ(ifs->status, 0);
        EXPECT_EQ(ifs->configuring, 0);
        EXPECT_EQ(ifs->sched_timer.id, nullptr);
    }
    // -1 stands for no daemon being open.
    EXPECT_EQ(cbq_daemon_minor, -1);
}

TEST_F(EventsTest, OnlyAnAttachedInterfaceModuleSaysItWentAway) {
    kr::Stream *sub = open_control();
    subscribe(*sub, CBQ_EV_IF_DETACH);
    kr::Stream *unattached = open_module_stream();
    kr::Stream *arp = open_module_stream();
    // Attached under the same interface name as the module below, so the object kind alone makes
    // the difference.
    attach_by_list(module_of(*arp), CBQ_OBJ_ARP_MODULE, "krsink0");
    kr::Stream *ifc = open_module_stream();
    attach_by_list(module_of(*ifc), CBQ_OBJ_MODULE, "krsink0");
    close(unattached);
    close(arp);
    EXPECT_TRUE(take_events(*sub).empty());
    close(ifc);
    std::vector<Event> evs = take_events(*sub);
    ASSERT_EQ(event_codes(evs), std::vector<uint32_t>{CBQ_EV_IF_DETACH});
    EXPECT_EQ(evs[0].name, "krsink0_in");
}

// The class-statistics body, as class deletion and statistics reset send it.
class ClassEventTest : public ShapingFixture {};

TEST_F(ClassEventTest, CarriesTheClassCountersAndCreationTime) {
    // Moves the clock off its start before the classes are created, so that the creation time is a
    // known value.
    engine().advance(123456789);
    cbq_class *root = add_root(10000000, false);
    cbq_class *cl = add_class("abcdefghijklmnopqrst", root, 1000000, 1000000, 1);
    // The counters all differ, so a field copied to the wrong place would show.
    cl->npackets = 11;
    cl->nbytes = 2222;
    cl->borrows = 3;
    cl->drops = 4;
    cl->bdrops = 555;
    kr::Stream *sub = open_control();
    subscribe(*sub, CBQ_EV_CL_STATS);

    cbq_send_event(CBQ_EV_CL_STATS, ifs(), cl);
    std::vector<Event> evs = take_events(*sub);
    ASSERT_EQ(evs.size(), 1u);
    // Copied out of the byte vector instead of cast, which avoids any alignment demand on the raw
    // data.
    cbq_event_cl_stats ev;
    std::memcpy(&ev, evs[0].raw.data(), sizeof ev);
    EXPECT_EQ(ev.hdr.code, CBQ_EV_CL_STATS);
    EXPECT_EQ(evs[0].name, "krsink0_out");
    // The class name fills 20 characters and is still NUL-terminated, as the string comparison
    // needs.
    EXPECT_STREQ(ev.clname.name, "abcdefghijklmnopqrst");
    EXPECT_EQ(ev.clname.len, 20u);
    EXPECT_EQ(ev.pad0, 0u);
    EXPECT_EQ(ev.npackets, 11u);
    EXPECT_EQ(ev.nbytes, 2222u);
    EXPECT_EQ(ev.borrows, 3u);
    EXPECT_EQ(ev.drops, 4u);
    EXPECT_EQ(ev.bdrops, 555u);
    EXPECT_EQ(ev.pad1, 0u);
    EXPECT_EQ(ev.created, cl->node->time);
    EXPECT_EQ(ev.created, 123456789);
    // The message keeps the common 2760-byte size, and what lies past this body must be zero.
    EXPECT_EQ(std::vector<uint8_t>(evs[0].raw.begin() + sizeof ev, evs[0].raw.end()),
              std::vector<uint8_t>(2760 - sizeof ev, 0));
}

}  // namespace
}  // namespace korvo_test
