// Linkage, open and close, the control stream's write side and the control
// ioctl dispatcher.

#include <sys/ddi.h>
#include <sys/stropts.h>
#include <sys/sunddi.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <platform/sinkdrv.h>

#include "korvo_fixture.h"

namespace korvo_test {
namespace {

// ------------------------------------------------------------------ linkage

class LinkageTest : public KernelFixture {};

TEST_F(LinkageTest, RecordsCarryTheRegisteredValues) {
    const module_info *mi = cbq_info.st_rdinit->qi_minfo;
    EXPECT_EQ(mi, cbq_info.st_wrinit->qi_minfo);
    EXPECT_EQ(mi->mi_idnum, 0x4351);
    EXPECT_STREQ(mi->mi_idname, "korvo");
    EXPECT_EQ(mi->mi_minpsz, 1);
    EXPECT_EQ(mi->mi_maxpsz, INFPSZ);
    EXPECT_EQ(mi->mi_hiwat, 65536u);
    EXPECT_EQ(mi->mi_lowat, 16384u);
    EXPECT_EQ(cbq_info.st_rdinit->qi_putp, cbq_rput);
    EXPECT_EQ(cbq_info.st_rdinit->qi_srvp, cbq_rsrv);
    EXPECT_EQ(cbq_info.st_wrinit->qi_putp, cbq_wput);
    EXPECT_EQ(cbq_info.st_wrinit->qi_srvp, cbq_wsrv);
    EXPECT_EQ(cbq_info.st_wrinit->qi_qopen, cbq_open);
    EXPECT_EQ(cbq_info.st_rdinit->qi_qclose, cbq_close);
    EXPECT_EQ(cbq_info.st_muxrinit, nullptr);
    EXPECT_EQ(_mi_driver_ops.cb_flag, 0xd820);
    EXPECT_EQ(_mi_driver_ops.cb_str, &cbq_info);
    EXPECT_EQ(_mi_module_fmodsw.f_flag, 0xd820);
    EXPECT_STREQ(_mi_module_fmodsw.f_name, "korvo");
    EXPECT_EQ(cbq_d_ops.devo_rev, 3);
    EXPECT_EQ(cbq_d_ops.devo_cb_ops, &_mi_driver_ops);
}

TEST_F(LinkageTest, LoadAttachAndGetinfo) {
    ASSERT_EQ(kr::load_module(korvo_entry()), 0);
    korvo_debug = 3;

    // Before any attach there is no device information; the instance is 0.
    void *res = reinterpret_cast<void *>(1);
    EXPECT_EQ(kr::driver_getinfo("korvo", DDI_INFO_DEVT2DEVINFO, 0, &res), DDI_FAILURE);
    EXPECT_TRUE(has_trace("_mi_driver_info : _mi_driver_dev_info is NULL"));
    EXPECT_EQ(kr::driver_getinfo("korvo", DDI_INFO_DEVT2INSTANCE, 0, &res), DDI_SUCCESS);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(kr::driver_getinfo("korvo", 7, 0, &res), DDI_FAILURE);
    EXPECT_TRUE(has_trace("_mi_driver_info : unknown cmd : 7"));

    EXPECT_EQ(kr::driver_identify("korvo", "korvo"), DDI_IDENTIFIED);
    EXPECT_EQ(kr::driver_identify("korvo", "korv"), DDI_NOT_IDENTIFIED);

    ASSERT_EQ(kr::attach_driver("korvo"), DDI_SUCCESS);
    EXPECT_EQ(kr::driver_getinfo("korvo", DDI_INFO_DEVT2DEVINFO, 0, &res), DDI_SUCCESS);
    EXPECT_EQ(res, _mi_driver_dev_info);
    EXPECT_NE(res, nullptr);

    bool found = false;
    for (const kr::NodeInfo &n : kr::device_nodes()) {
        if (n.name == "korvo") {
            found = true;
            EXPECT_EQ(getminor(n.dev), 0u);
            EXPECT_EQ(static_cast<int>(getmajor(n.dev)), kr::driver_major("korvo"));
            EXPECT_EQ(n.spec_type, S_IFCHR);
            EXPECT_TRUE(n.clone);
        }
    }
    EXPECT_TRUE(found);
    std::vector<std::string> mods = kr::stream_modules();
    EXPECT_NE(std::find(mods.begin(), mods.end(), "korvo"), mods.end());

    // Only a plain detach is accepted.
    EXPECT_EQ(_mi_driver_detach(_mi_driver_dev_info, DDI_SUSPEND), DDI_FAILURE);
    EXPECT_EQ(kr::detach_driver("korvo"), DDI_SUCCESS);
    for (const kr::NodeInfo &n : kr::device_nodes()) {
        EXPECT_NE(n.name, "korvo");
    }
    EXPECT_EQ(kr::unload_module(korvo_entry()), 0);
    EXPECT_TRUE(has_trace("CBQ : _fini returning with 0"));
}

TEST_F(LinkageTest, InfoListsModuleThenDriver) {
    ASSERT_EQ(kr::load_module(korvo_entry()), 0);
    struct modinfo mi {};
    mi.mi_rev = MODREV_1;
    ASSERT_NE(_info(&mi), 0);
    EXPECT_STREQ(mi.mi_msinfo[0].msi_linkinfo, "KORVO Module1.6,REV=2000.02.24.00.00");
    EXPECT_STREQ(mi.mi_msinfo[1].msi_linkinfo, "KORVO Device1.6,REV=2000.02.24.00.00");
    EXPECT_EQ(kr::unload_module(korvo_entry()), 0);
}

// ------------------------------------------------------------- open/close

class ControlTest : public KorvoFixture {};

TEST_F(ControlTest, CloneMinorsRunUpTo32767ThenWrapToOne) {
    kr::Stream *s = open_control();
    ASSERT_NE(s, nullptr);
    minor_t prev = getminor(s->dev());
    EXPECT_EQ(driver_of(*s)->minor, prev);
    close(s);
    // The counter lives as long as the object; run it round once.
    for (int i = 0; i < 0x7fff; i++) {
        s = open_control();
        ASSERT_NE(s, nullptr);
        minor_t m = getminor(s->dev());
        ASSERT_EQ(m, prev == 0x7fff ? 1u : prev + 1) << "after " << prev;
        ASSERT_EQ(driver_of(*s)->minor, m);
        close(s);
        prev = m;
    }
}

// A clone open never hands out a minor that an open stream holds: once the
// counter comes round, the daemon's minor is passed over, and the daemon
// keeps the configuration through the closes of every stream opened
// meanwhile.
TEST_F(ControlTest, CloneMinorsPassOverMinorsStillOpen) {
    kr::Stream *d = open_daemon();
    ASSERT_NE(d, nullptr);
    const minor_t held = driver_of(*d)->minor;
    kr::Stream *w = open_control();
    subscribe(*w, CBQ_EV_DAEMON_GONE);
    const minor_t watcher = driver_of(*w)->minor;

    minor_t prev = watcher;
    for (int i = 0; i < 0x7fff + 2; i++) {
        kr::Stream *s = open_control();
        ASSERT_NE(s, nullptr);
        const minor_t m = getminor(s->dev());
        minor_t want = prev == 0x7fff ? 1 : prev + 1;
        while (want == held || want == watcher) {
            want = want == 0x7fff ? 1 : want + 1;
        }
        ASSERT_EQ(m, want) << "after " << prev;
        close(s);
        prev = m;
    }
    EXPECT_EQ(cbq_daemon_minor, static_cast<int32_t>(held));
    EXPECT_TRUE(take_events(*w).empty());
    kr::Stream *other = open_control();
    EXPECT_EQ(command(*other, CBQ_ENTER_CONFIG, {}).error, CBQ_E_NOT_OWNER);
    EXPECT_EQ(command(*d, CBQ_ENTER_CONFIG, {}).error, 0);
}

// With every clone minor held, a clone open fails with ENOMEM and leaves
// nothing behind; closing one stream frees its minor for the next open.
TEST_F(ControlTest, CloneOpenFailsWhenEveryMinorIsHeld) {
    std::vector<kr::Stream *> held;
    for (minor_t m = 1; m <= 0x7fff; m++) {
        held.push_back(open_control_minor(m));
        ASSERT_NE(held.back(), nullptr);
    }
    korvo_debug = 1;
    size_t before = kr::kmem_stats().bytes;
    int err = 0;
    EXPECT_EQ(open_control(root_cred(), &err), nullptr);
    EXPECT_EQ(err, ENOMEM);
    EXPECT_EQ(kr::kmem_stats().bytes, before);
    EXPECT_TRUE(has_trace("cbq_open : all 32767 clone minors are held by open streams"));
    close(held[4]);
    kr::Stream *s = open_control();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(getminor(s->dev()), 5u);
}

// A privileged stream opened plainly on the daemon's minor number is not the
// daemon: it is refused configuration, and its close leaves the daemon's
// configuration alone.
TEST_F(ControlTest, TheDaemonIsItsStreamNotItsMinorNumber) {
    kr::Stream *d = open_daemon();
    const minor_t daemon = driver_of(*d)->minor;
    kr::Stream *w = open_control();
    subscribe(*w, CBQ_EV_DAEMON_GONE);
    kr::Stream *twin = open_control_minor(daemon);
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(command(*twin, CBQ_ENTER_CONFIG, {}).error, CBQ_E_NOT_OWNER);
    close(twin);
    EXPECT_EQ(cbq_daemon_minor, static_cast<int32_t>(daemon));
    EXPECT_TRUE(take_events(*w).empty());
    EXPECT_EQ(command(*d, CBQ_ENTER_CONFIG, {}).error, 0);
    close(d);
    EXPECT_EQ(cbq_daemon_minor, -1);
    EXPECT_EQ(event_codes(take_events(*w)), std::vector<uint32_t>{CBQ_EV_DAEMON_GONE});
}

TEST_F(ControlTest, TwoOpensGetConsecutiveMinorsAndRecordsInOpenOrder) {
    kr::Stream *a = open_control();
    kr::Stream *b = open_control();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(getminor(b->dev()), getminor(a->dev()) == 0x7fff ? 1 : getminor(a->dev()) + 1);
    EXPECT_EQ(getmajor(a->dev()), static_cast<major_t>(major()));
    ASSERT_EQ(cbq_drivers.count, 2u);
    EXPECT_EQ(cbq_drivers.head->obj, driver_of(*a));
    EXPECT_EQ(cbq_drivers.tail->obj, driver_of(*b));
    cbq_driver *d = driver_of(*a);
    EXPECT_EQ(d->kind, CBQ_OBJ_DRIVER);
    EXPECT_EQ(d->node, cbq_drivers.head);
    EXPECT_EQ(d->event_mask, 0u);
    EXPECT_EQ(d->signo, 0);
    EXPECT_NE(d->proc, nullptr);
}

TEST_F(ControlTest, PlainOpenKeepsTheCallersMinor) {
    kr::Stream *s = open_control_minor(77);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(getminor(s->dev()), 77u);
    EXPECT_EQ(driver_of(*s)->minor, 77u);
}

TEST_F(ControlTest, FailedAllocationFailsTheOpenWithNothingLeft) {
    // 1: the driver record; 2: its node in cbq_drivers.
    for (uint64_t nth : {1u, 2u}) {
        size_t before = kr::kmem_stats().bytes;
        kr::fail_nth_alloc(nth, kr::FAULT_KMEM);
        int err = 0;
        kr::Stream *s = open_control(root_cred(), &err);
        kr::clear_alloc_faults();
        EXPECT_EQ(s, nullptr) << nth;
        EXPECT_EQ(err, ENOMEM) << nth;
        EXPECT_EQ(cbq_drivers.count, 0u) << nth;
        EXPECT_EQ(kr::kmem_stats().bytes, before) << nth;
    }
    EXPECT_NE(open_control(), nullptr);
}

TEST_F(ControlTest, CloseRemovesTheDriverInstance) {
    kr::Stream *a = open_control();
    kr::Stream *b = open_control();
    korvo_debug = 2;
    close(a);
    ASSERT_EQ(cbq_drivers.count, 1u);
    EXPECT_EQ(cbq_drivers.head->obj, driver_of(*b));
}

// ---------------------------------------------------------- write side

// An M_FLUSH message with the given flag byte.
mblk_t *flush_msg(uint8_t flags) {
    mblk_t *mp = allocb(1, BPRI_HI);
    DB_TYPE(mp) = M_FLUSH;
    *mp->b_wptr++ = flags;
    return mp;
}

// What reached the stream head's read put procedure, recorded in place of
// the head's own handling (which consumes M_FLUSH).
std::vector<std::pair<int, std::vector<uint8_t>>> g_at_head;
int record_at_head(queue_t *, mblk_t *mp) {
    g_at_head.emplace_back(DB_TYPE(mp), std::vector<uint8_t>(mp->b_rptr, mp->b_wptr));
    freemsg(mp);
    return 0;
}

TEST_F(ControlTest, FlushComesBackUpOnlyWithFlushR) {
    struct Case {
        uint8_t sent;
        bool back;
        uint8_t got;
    };
    const Case cases[] = {
        {FLUSHW, false, 0},
        {FLUSHR | FLUSHW, true, FLUSHR},
        {FLUSHR, true, FLUSHR},
    };
    kr::Stream *s = open_control();
    queue_t *hrq = s->head_rq();
    struct qinit *head_init = hrq->q_qinfo;
    struct qinit recorder = *head_init;
    recorder.qi_putp = record_at_head;
    for (const Case &c : cases) {
        // Something waiting on the control stream's write queue: FLUSHW
        // flushes it.
        mblk_t *waiting = allocb(4, BPRI_HI);
        waiting->b_wptr += 4;
        ASSERT_EQ(putq(s->top_wq(), waiting), 1);
        g_at_head.clear();
        hrq->q_qinfo = &recorder;
        s->write(flush_msg(c.sent));
        run();
        hrq->q_qinfo = head_init;

        EXPECT_EQ(qsize(s->top_wq()), (c.sent & FLUSHW) ? 0 : 1) << int(c.sent);
        flushq(s->top_wq(), FLUSHALL);
        if (c.back) {
            ASSERT_EQ(g_at_head.size(), 1u) << int(c.sent);
            EXPECT_EQ(g_at_head[0].first, M_FLUSH);
            EXPECT_EQ(g_at_head[0].second, std::vector<uint8_t>{c.got});
        } else {
            EXPECT_TRUE(g_at_head.empty()) << int(c.sent);
        }
        EXPECT_EQ(kr::kmem_stats().mblks, 0u) << int(c.sent);
    }
}

TEST_F(ControlTest, OtherMessagesAreFreed) {
    kr::Stream *s = open_control();
    for (uint8_t type : {M_DATA, M_PROTO, M_CTL}) {
        mblk_t *mp = allocb(8, BPRI_HI);
        DB_TYPE(mp) = type;
        mp->b_wptr += 8;
        s->write(mp);
        run();
        EXPECT_FALSE(s->read().has_value());
        EXPECT_EQ(kr::kmem_stats().mblks, 0u) << int(type);
    }
}

// ------------------------------------------------------------ dispatcher

const std::vector<uint8_t> kNone;
const std::vector<uint8_t> kFour(4, 0);

TEST_F(ControlTest, FirstPrivilegedConfigurationCommandClaimsTheDaemon) {
    kr::Stream *a = open_control();
    kr::Stream *b = open_control();

    kr::IoctlReply r = command(*a, CBQ_ENTER_CONFIG, kNone);
    EXPECT_EQ(r.type, M_IOCACK);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(cbq_daemon_minor, static_cast<int32_t>(driver_of(*a)->minor));

    r = command(*b, CBQ_ENTER_CONFIG, kNone);
    EXPECT_EQ(r.type, M_IOCACK);
    EXPECT_EQ(r.error, CBQ_E_NOT_OWNER);
    EXPECT_EQ(r.count, 96u);
    EXPECT_EQ(r.data, std::vector<uint8_t>(96, 0));

    // The owner keeps it on every further command.
    EXPECT_EQ(command(*a, CBQ_LEAVE_CONFIG, kNone).error, 0);

    close(a);
    EXPECT_EQ(cbq_daemon_minor, -1);
    r = command(*b, CBQ_ENTER_CONFIG, kNone);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(cbq_daemon_minor, static_cast<int32_t>(driver_of(*b)->minor));
}

TEST_F(ControlTest, UnprivilegedCallerIsRefusedEvenOnTheDaemonsMinor) {
    kr::Stream *a = open_control();
    ASSERT_EQ(command(*a, CBQ_ENTER_CONFIG, kNone).error, 0);
    const minor_t daemon = driver_of(*a)->minor;

    // A stream of an ordinary user on the daemon's minor number: privilege
    // is tested before ownership.
    kr::Stream *u = open_control_minor(daemon, user_cred());
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(driver_of(*u)->minor, daemon);
    kr::IoctlReply r = command(*u, CBQ_ENTER_CONFIG, kNone);
    EXPECT_EQ(r.error, CBQ_E_NOT_PRIV);
    EXPECT_EQ(r.count, 96u);
    EXPECT_EQ(cbq_daemon_minor, static_cast<int32_t>(daemon));
}

TEST_F(ControlTest, UnprivilegedCallerCannotClaim) {
    kr::Stream *u = open_control(user_cred());
    EXPECT_EQ(command(*u, CBQ_ENTER_CONFIG, kNone).error, CBQ_E_NOT_PRIV);
    EXPECT_EQ(cbq_daemon_minor, -1);
}

// The permission rule of every code, seen through empty requests (which run
// no handler) from an ordinary user while no daemon exists.
TEST_F(ControlTest, PermissionRuleOfEveryCode) {
    kr::Stream *u = open_control(user_cred());
    for (int code = 0x5100; code <= 0x5128; code++) {
        int expect;
        if (code >= CBQ_SET_EVENT_MASK && code <= CBQ_DISABLE_SIGNAL) {
            expect = 0;  // none
        } else if (code == CBQ_GET_IFACE || code == CBQ_GET_EVENT_MASK || code == CBQ_SET_BUF_SIZE) {
            expect = 0;  // none
        } else if ((code >= CBQ_GET_NUM_IFACES && code <= CBQ_GET_CL_FLOW_STATS)) {
            expect = CBQ_E_NO_DAEMON;  // daemon exists (0x511f: then privileged)
        } else {
            expect = CBQ_E_NOT_PRIV;  // owner, also for codes without an entry
        }
        kr::IoctlReply r = command(*u, code, kNone);
        EXPECT_EQ(r.type, M_IOCACK) << std::hex << code;
        EXPECT_EQ(r.error, expect) << std::hex << code;
        EXPECT_EQ(r.count, expect != 0 ? 96u : 0u) << std::hex << code;
    }
    EXPECT_EQ(cbq_daemon_minor, -1);
}

TEST_F(ControlTest, DaemonExistsRulesOnceADaemonIsThere) {
    kr::Stream *d = open_control();
    ASSERT_EQ(command(*d, CBQ_ENTER_CONFIG, kNone).error, 0);
    kr::Stream *u = open_control(user_cred());
    kr::Stream *other = open_control();

    EXPECT_EQ(command(*u, CBQ_GET_NUM_IFACES, kNone).error, 0);
    // Reset of class statistics: privilege, but not the daemon's stream.
    EXPECT_EQ(command(*u, CBQ_RESET_CL_STATS, kNone).error, CBQ_E_NOT_PRIV);
    EXPECT_EQ(command(*other, CBQ_RESET_CL_STATS, kNone).error, 0);
    EXPECT_EQ(command(*other, CBQ_ENTER_CONFIG, kNone).error, CBQ_E_NOT_OWNER);
}

TEST_F(ControlTest, EmptyRequestIsAcknowledgedWithCountZero) {
    kr::Stream *s = open_control();
    for (int code : {CBQ_ENTER_CONFIG, CBQ_ADD_FILTER, CBQ_GET_IFACE, CBQ_ATTACH, 0x5127, 0x5200}) {
        kr::IoctlReply r = command(*s, code, kNone);
        EXPECT_EQ(r.type, M_IOCACK) << std::hex << code;
        EXPECT_EQ(r.error, 0) << std::hex << code;
        EXPECT_EQ(r.rval, 0) << std::hex << code;
        EXPECT_EQ(r.count, 0u) << std::hex << code;
    }
}

TEST_F(ControlTest, CodeWithoutHandlerAnswersOnlyTheErrorBlock) {
    kr::Stream *s = open_control();
    // Module-stream codes and unknown codes never have a handler here;
    // whatever the request holds, a short record or many, only the zeroed
    // error block comes back.
    for (int code : {CBQ_ATTACH_LAN, CBQ_ATTACH_IF, CBQ_ATTACH, 0x5127}) {
        for (size_t n : {1u, 3u, 200u}) {
            std::vector<uint8_t> data(n, 0x5a);
            kr::IoctlReply r = command(*s, code, data);
            EXPECT_EQ(r.type, M_IOCACK);
            EXPECT_EQ(r.error, CBQ_E_INVAL) << std::hex << code << " " << n;
            EXPECT_EQ(r.rval, 0);
            EXPECT_EQ(r.count, 96u);
            EXPECT_EQ(r.data, std::vector<uint8_t>(96, 0));
        }
    }
}

TEST_F(ControlTest, PermissionFailureComesBeforeTheRecords) {
    kr::Stream *u = open_control(user_cred());
    std::vector<uint8_t> three(24, 0);
    kr::IoctlReply r = command(*u, CBQ_SET_IF_STATUS, three);
    EXPECT_EQ(r.error, CBQ_E_NOT_PRIV);
    EXPECT_EQ(r.count, 96u);
    EXPECT_EQ(r.data, std::vector<uint8_t>(96, 0));
}

TEST_F(ControlTest, RequestWithoutDataBlockIsRefused) {
    kr::Stream *s = open_control();
    kr::IoctlReply r = command(*s, CBQ_ENTER_CONFIG, kNone, false);
    EXPECT_EQ(r.type, M_IOCNAK);
    EXPECT_EQ(r.error, 71);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(cbq_daemon_minor, -1);  // no permission check ran
}

TEST_F(ControlTest, NoMemoryForTheErrorBlockIsRefused) {
    kr::Stream *s = open_control();
    // The stream head's own buffers are exempt: the next block is the
    // dispatcher's error block.
    kr::fail_nth_alloc(1, kr::FAULT_ALLOCB);
    kr::IoctlReply r = command(*s, CBQ_ENTER_CONFIG, kNone);
    EXPECT_EQ(r.type, M_IOCNAK);
    EXPECT_EQ(r.error, 12);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(cbq_daemon_minor, -1);  // refused before the permission check
}

// ------------------------------------------------------- module streams

class ModuleStreamTest : public KorvoFixture {
protected:
    void SetUp() override {
        KorvoFixture::SetUp();
        s_ = open_module_stream();
        ASSERT_NE(s_, nullptr);
        sink_ = kr::sink_of(*s_);
        ASSERT_NE(sink_, nullptr);
        m_ = module_of(*s_);
    }
    void TearDown() override {
        sink_->clear();
        KorvoFixture::TearDown();
    }
    // An M_DATA message of n bytes, the first byte tagging it.
    static mblk_t *data(size_t n, uint8_t tag) {
        mblk_t *mp = allocb(n, BPRI_HI);
        std::memset(mp->b_wptr, 0, n);
        mp->b_wptr[0] = tag;
        mp->b_wptr += n;
        return mp;
    }
    // The tags of the messages the sink kept, oldest first; frees them.
    std::vector<uint8_t> kept_tags() {
        std::vector<uint8_t> tags;
        for (mblk_t *mp : sink_->take()) {
            tags.push_back(mp->b_rptr[0]);
            freemsg(mp);
        }
        return tags;
    }

    kr::Stream *s_ = nullptr;
    kr::Sink *sink_ = nullptr;
    cbq_module *m_ = nullptr;
};

TEST_F(ModuleStreamTest, MessagesPassDownAndUp) {
    s_->write(data(100, 1));
    run();
    EXPECT_EQ(kept_tags(), std::vector<uint8_t>{1});

    sink_->send_up(data(50, 2));
    run();
    std::optional<kr::HeadMessage> up = s_->read();
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->type, M_DATA);
    EXPECT_EQ(up->data.size(), 50u);
    EXPECT_EQ(up->data[0], 2);
}

TEST_F(ModuleStreamTest, WaitingMessagesKeepTheirOrder) {
    // One message waits on korvo's write queue (service not scheduled): a
    // new one goes behind it although the driver below would take it.
    noenable(m_->out.q);
    ASSERT_EQ(putq(m_->out.q, data(10, 1)), 1);
    s_->write(data(10, 2));
    run();
    EXPECT_EQ(sink_->count(), 0u);
    EXPECT_EQ(qsize(m_->out.q), 2);
    enableok(m_->out.q);
    qenable(m_->out.q);
    run();
    EXPECT_EQ(kept_tags(), (std::vector<uint8_t>{1, 2}));
}

TEST_F(ModuleStreamTest, FullDriverHoldsMessagesUntilItDrains) {
    sink_->set_held(true);
    s_->write(data(3000, 1));
    s_->write(data(3000, 2));  // the sink's queue is now above its high-water mark
    s_->write(data(100, 3));
    run();
    EXPECT_EQ(sink_->queued(), 2u);
    EXPECT_EQ(qsize(m_->out.q), 1);  // korvo holds the third

    sink_->release(2);  // drains below the low-water mark: korvo is back-enabled
    run();
    EXPECT_EQ(qsize(m_->out.q), 0);
    sink_->release(1);
    run();
    EXPECT_EQ(kept_tags(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(ModuleStreamTest, ShapingDirectionIsNotHeldBackByTheNextQueue) {
    sink_->set_held(true);
    s_->write(data(3000, 1));
    s_->write(data(3000, 2));  // the stream below is full now
    // A shaping direction holds what it takes itself (here in config mode,
    // in its holding queue): the next queue does not hold it back.
    m_->out.status = 3;
    m_->out.configuring = 1;
    s_->write(data(100, 3));
    run();
    EXPECT_EQ(qsize(m_->out.q), 0);
    EXPECT_EQ(m_->out.holdq.count, 1u);
    // Without a hierarchy it would pass packets straight on: it waits for
    // the stream below like an unshaped direction.
    m_->out.configuring = 0;
    s_->write(data(100, 4));
    run();
    EXPECT_EQ(qsize(m_->out.q), 1);
    EXPECT_EQ(sink_->queued(), 2u);
    m_->out.status = 0;
    sink_->set_held(false);
    run();
    EXPECT_EQ(kept_tags(), (std::vector<uint8_t>{1, 2, 4}));
}

TEST_F(ModuleStreamTest, FullStreamHeadHoldsInboundMessages) {
    // The head's read side stops accepting at its high-water mark.
    for (uint8_t tag = 1; tag <= 3; tag++) {
        sink_->send_up(data(3000, tag));
    }
    run();
    EXPECT_GE(qsize(m_->in.q), 1);
    std::vector<uint8_t> tags;
    while (std::optional<kr::HeadMessage> up = s_->read()) {
        tags.push_back(up->data[0]);
        run();  // reading drains the head and back-enables korvo's read side
    }
    EXPECT_EQ(tags, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(qsize(m_->in.q), 0);
}

}  // namespace
}  // namespace korvo_test
