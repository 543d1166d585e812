// Linkage, device nodes, streams (open, push, pop, close), ioctls and the
// stream head's read side, credentials and process signals.
#include <gtest/gtest.h>
#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/kmem.h>
#include <sys/modctl.h>
#include <sys/stream.h>
#include <sys/sunddi.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/devices.h"
#include "platform/engine.h"
#include "platform/kmem_stats.h"
#include "platform/log.h"
#include "platform/sinkdrv.h"
#include "platform/stream_head.h"

namespace {

// ---------------------------------------------------------------------------
// "tdrv": a loadable object with a driver face and a module face on one
// stream table, registered like korvo (0xd820).  Each open allocates a
// kmem record; the driver acknowledges ioctls by echoing their data
// reversed, and loops M_DATA back up; the module passes everything on.

struct TState {
    // Set by t_open from the open flag: nonzero for a driver open, zero for a module push. Both
    // faces share one set of procedures, so t_wput and t_close use this field to tell which role
    // the queue plays.
    int is_driver;
    minor_t minor;
    // Reference from proc_ref(), taken in t_open and given back in t_close. The signal tests
    // borrow it through q_ptr, so it is valid for them just while the stream is open.
    void *proc;
};

// One entry per t_open call, logged before any failure or clone handling. An open that fails is
// therefore recorded too, and dev holds the number the caller passed, not the one the driver
// chose.
struct OpenCall {
    int sflag;
    dev_t dev;
    pid_t cred_pid;
};
std::vector<OpenCall> g_opens;
std::vector<std::string> g_closes;  // "drv" / "mod"
// One-shot error for the next t_open, which resets it to 0 as it returns it. The open after the
// failed one succeeds again without any cleanup by the test.
int g_fail_next_open = 0;
// Last minor handed to a clone open. It is incremented before use, so after SetUp clears it the
// first clone gets minor 1 and the second gets 2, while 0 stays the minor of the node itself.
minor_t g_clone_minor = 0;
dev_info_t *g_dip = nullptr;

int t_open(queue_t *q, dev_t *devp, int, int sflag, cred_t *cr) {
    g_opens.push_back({sflag, *devp, cr->cr_pid});
    if (g_fail_next_open != 0) {
        // Leaves before anything is allocated or switched on, so there is nothing to undo on this
        // path.
        return std::exchange(g_fail_next_open, 0);
    }
    if (sflag == CLONEOPEN) {
        *devp = makedevice(getmajor(*devp), ++g_clone_minor);
    }
    // KM_NOSLEEP lets the allocation return null instead of waiting, which is how an injected kmem
    // fault turns into ENOMEM for the caller.
    auto *st = static_cast<TState *>(kmem_zalloc(sizeof(TState), KM_NOSLEEP));
    if (st == nullptr) {
        return ENOMEM;
    }
    st->is_driver = sflag != MODOPEN;
    st->minor = getminor(*devp);
    st->proc = proc_ref();
    // Both queues of the pair point at the same record, so either side can find it. It has to be
    // in place before qprocson, because messages may reach the put procedures from then on.
    q->q_ptr = WR(q)->q_ptr = st;
    qprocson(q);
    return 0;
}

// Undoes t_open in reverse. The put procedures are switched off first so that none can reach the
// record while it is being freed.
int t_close(queue_t *q, int, cred_t *) {
    qprocsoff(q);
    auto *st = static_cast<TState *>(q->q_ptr);
    // Logged while the record still exists; the order of these entries is what the lifecycle test
    // compares.
    g_closes.push_back(st->is_driver ? "drv" : "mod");
    proc_unref(st->proc);
    kmem_free(st, sizeof *st);
    q->q_ptr = WR(q)->q_ptr = nullptr;
    return 0;
}

// Reuses the ioctl message as its own reply. With data {1, 2, 3, 4} and command 0x5101 the same
// blocks go back up as M_IOCACK with data {4, 3, 2, 1}, count 4 and rval 0x5101.
void ack_reversed(queue_t *q, mblk_t *mp) {
    auto *ioc = reinterpret_cast<iocblk *>(mp->b_rptr);
    mblk_t *d = mp->b_cont;
    if (d != nullptr) {
        (void)pullupmsg(d, -1);
        // Reverses one contiguous range, which is why the data is pulled up into a single block
        // first.
        std::reverse(d->b_rptr, d->b_wptr);
    }
    ioc->ioc_count = d ? MBLKL(d) : 0;
    // Returning the command as the value lets a test with two ioctls in flight check that each
    // reply belongs to its own request.
    ioc->ioc_rval = ioc->ioc_cmd;
    ioc->ioc_error = 0;
    mp->b_datap->db_type = M_IOCACK;
    qreply(q, mp);
}

// As a module it hands everything to the next queue. As the driver it is the end of the stream, so
// each message must be either sent back up or freed here.
int t_wput(queue_t *q, mblk_t *mp) {
    auto *st = static_cast<TState *>(q->q_ptr);
    if (!st->is_driver) {
        putnext(q, mp);
        return 0;
    }
    switch (DB_TYPE(mp)) {
        case M_IOCTL:
            ack_reversed(q, mp);
            break;
        case M_DATA:
            qreply(q, mp);
            break;
        case M_FLUSH:
            if ((*mp->b_rptr & FLUSHW) != 0) {
                flushq(q, FLUSHDATA);
            }
            // FLUSHW is cleared before the message turns round, since the stream head sends a
            // flush that still carries it back down. FLUSHRW thus goes up as FLUSHR, while a
            // message with FLUSHW alone ends here and is freed.
            if ((*mp->b_rptr & FLUSHR) != 0) {
                *mp->b_rptr &= ~FLUSHW;
                qreply(q, mp);
            } else {
                freemsg(mp);
            }
            break;
        default:
            freemsg(mp);
    }
    return 0;
}

int t_rput(queue_t *q, mblk_t *mp) {
    putnext(q, mp);
    return 0;
}

struct module_info t_info = {0x7464, "tdrv", 1, INFPSZ, 65536, 16384};
struct qinit t_rinit = {t_rput, nullptr, t_open, t_close, nullptr, &t_info, nullptr};
struct qinit t_winit = {t_wput, nullptr, t_open, t_close, nullptr, &t_info, nullptr};
struct streamtab t_tab = {&t_rinit, &t_winit, nullptr, nullptr};

int t_attach(dev_info_t *dip, ddi_attach_cmd_t) {
    g_dip = dip;
    if (ddi_create_minor_node(dip, "tdrv", S_IFCHR, 0, nullptr, CLONE_DEV) != DDI_SUCCESS) {
        // A null name removes all minor nodes of this device, so a failed attach leaves none
        // behind.
        ddi_remove_minor_node(dip, nullptr);
        return DDI_FAILURE;
    }
    return DDI_SUCCESS;
}

// Refuses commands other than a full detach. The node created by t_attach goes away here, which is
// what removes tdrv from the device list.
int t_detach(dev_info_t *dip, ddi_detach_cmd_t cmd) {
    if (cmd != DDI_DETACH) {
        return DDI_FAILURE;
    }
    ddi_remove_minor_node(dip, nullptr);
    return DDI_SUCCESS;
}

// Answers instance 0, stored as a null pointer, for DDI_INFO_DEVT2INSTANCE. Other commands get the
// dev_info saved by t_attach, and fail if no attach has happened since SetUp cleared it.
int t_getinfo(dev_info_t *, ddi_info_cmd_t cmd, void *, void **result) {
    if (cmd == DDI_INFO_DEVT2INSTANCE) {
        *result = nullptr;
        return DDI_SUCCESS;
    }
    *result = g_dip;
    return g_dip ? DDI_SUCCESS : DDI_FAILURE;
}

int t_identify(dev_info_t *dip) {
    return std::strcmp(ddi_get_name(dip), "tdrv") == 0 ? DDI_IDENTIFIED : -1;
}

// The stream table is what makes this a STREAMS driver: opens and messages go through t_tab, and
// the character and block entry points are stubs.
struct cb_ops t_cb = {nulldev, nulldev, nodev, nodev,    nodev,       nodev,  nodev, nodev,
                      nodev,   nodev,   nodev, nochpoll, ddi_prop_op, &t_tab, 0xd820};
struct dev_ops t_ops = {DEVO_REV, 0,     t_getinfo, t_identify, nulldev, t_attach,
                        t_detach, nodev, &t_cb,     nullptr,    nullptr};
struct fmodsw t_fsw = {"tdrv", &t_tab, 0xd820};
struct modldrv t_modldrv = {&mod_driverops, "TDRV Device", &t_ops};
struct modlstrmod t_modlstrmod = {&mod_strmodops, "TDRV Module", &t_fsw};
// The list ends with a null entry. Its order shows in mod_info: the module is mi_msinfo[0] and the
// driver is mi_msinfo[1].
struct modlinkage t_linkage = {MODREV_1, {&t_modlstrmod, &t_modldrv, nullptr}};

int t_init() {
    return mod_install(&t_linkage);
}
int t_fini() {
    return mod_remove(&t_linkage);
}
int t_info_fn(struct modinfo *mi) {
    return mod_info(&t_linkage, mi);
}
const kr::ModuleEntry kTdrv = {"tdrv", t_init, t_fini, t_info_fn};

// ---------------------------------------------------------------------------

cred_t user_cred(uid_t uid = 4242, pid_t pid = 777) {
    return cred_t{uid, 100, pid};
}

// Loads and attaches tdrv before each test, then unloads it and compares kernel memory with the
// starting figures. A test must have closed its streams by the end of its body; holding them in
// locals does that.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        kr::set_console_stderr(false);
        g_opens.clear();
        g_closes.clear();
        g_clone_minor = 0;
        g_dip = nullptr;
        // Taken before the module loads, so memory that loading and attaching allocate must also
        // be returned by the unload.
        base_ = kr::kmem_stats();
        ASSERT_EQ(kr::load_module(kTdrv), 0);
        ASSERT_EQ(kr::attach_driver("tdrv"), DDI_SUCCESS);
    }
    void TearDown() override {
        // A fault still armed by the test must not strike during the unload.
        kr::clear_alloc_faults();
        // Doubles as a check for leaked streams, because an unload answers EBUSY while the driver
        // or module is in use.
        EXPECT_EQ(kr::unload_module(kTdrv), 0);
        kr::KmemStats s = kr::kmem_stats();
        EXPECT_EQ(s.bytes, base_.bytes);
        EXPECT_EQ(s.blocks, base_.blocks);
        EXPECT_EQ(s.mblks, base_.mblks);
        EXPECT_EQ(s.dblks, base_.dblks);
    }

    std::unique_ptr<kr::Stream> open_clone(const cred_t &cr = user_cred()) {
        int err = -1;
        auto s = kr::Stream::open_node("tdrv", cr, &err);
        EXPECT_EQ(err, 0);
        return s;
    }

    // A fixture member, so the engine exists before SetUp runs and outlives TearDown.
    kr::SimEngine eng_;
    kr::KmemStats base_{};
};

TEST_F(StreamTest, LinkageRegistersBothFacesAndTheCloneNode) {
    int major = kr::driver_major("tdrv");
    ASSERT_GT(major, 0);
    auto mods = kr::stream_modules();
    EXPECT_NE(std::find(mods.begin(), mods.end(), "tdrv"), mods.end());
    bool found = false;
    for (const auto &n : kr::device_nodes()) {
        if (n.name == "tdrv") {
            found = true;
            EXPECT_TRUE(n.clone);
            EXPECT_EQ(n.spec_type, S_IFCHR);
            EXPECT_EQ(getmajor(n.dev), static_cast<major_t>(major));
            EXPECT_EQ(getminor(n.dev), 0u);
        }
    }
    EXPECT_TRUE(found);
    struct modinfo mi;
    ASSERT_NE(t_info_fn(&mi), 0);
    EXPECT_STREQ(mi.mi_name, "tdrv");
    EXPECT_STREQ(mi.mi_msinfo[0].msi_linkinfo, "TDRV Module");
    // A module has no major number and reports -1; the driver entry below reports its major.
    EXPECT_EQ(mi.mi_msinfo[0].msi_p0, -1);
    EXPECT_STREQ(mi.mi_msinfo[1].msi_linkinfo, "TDRV Device");
    EXPECT_EQ(mi.mi_msinfo[1].msi_p0, major);
    // A second install of the same names registers nothing.
    EXPECT_EQ(kr::load_module(kTdrv), EEXIST);
    EXPECT_EQ(kr::driver_major("tdrv"), major);
    // Identify and getinfo reach the driver.
    EXPECT_EQ(kr::driver_identify("tdrv", "tdrv"), DDI_IDENTIFIED);
    EXPECT_EQ(kr::driver_identify("tdrv", "other"), -1);
    void *res = nullptr;
    EXPECT_EQ(kr::driver_getinfo("tdrv", DDI_INFO_DEVT2DEVINFO, makedevice(major, 0), &res), DDI_SUCCESS);
    EXPECT_EQ(res, g_dip);
    EXPECT_STREQ(ddi_get_name(g_dip), "tdrv");
    EXPECT_EQ(ddi_get_instance(g_dip), 0);
}

TEST_F(StreamTest, InstallIsAllOrNothing) {
    // The module name is taken by tdrv: neither face of this linkage lands.
    static struct fmodsw fsw = {"tdrv", &t_tab, D_MP};
    static struct modlstrmod lm = {&mod_strmodops, "dup", &fsw};
    static struct modldrv ld = {&mod_driverops, "other", &t_ops};
    // The driver comes first and the clashing module second. An install that merely stopped at the
    // clash would leave the driver registered, which the -1 from driver_major rules out.
    static struct modlinkage ml = {MODREV_1, {&ld, &lm, nullptr}};
    kr::ModuleEntry e{"tdrv2", [] { return mod_install(&ml); }, nullptr, nullptr};
    EXPECT_EQ(kr::load_module(e), EEXIST);
    EXPECT_EQ(kr::driver_major("tdrv2"), -1);
    // Nothing of this linkage was installed, so there is nothing to remove.
    EXPECT_EQ(mod_remove(&ml), EINVAL);
}

TEST_F(StreamTest, CloneOpenGetsTheDriversNewMinor) {
    cred_t cr = user_cred();
    auto a = open_clone(cr);
    auto b = open_clone(cr);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(g_opens.size(), 2u);
    major_t major = static_cast<major_t>(kr::driver_major("tdrv"));
    EXPECT_EQ(g_opens[0].sflag, CLONEOPEN);
    // The driver was asked with minor 0, the node's own number; the stream reports the minor that
    // t_open wrote back, 1 for the first clone and 2 for the second.
    EXPECT_EQ(g_opens[0].dev, makedevice(major, 0));
    EXPECT_EQ(g_opens[0].cred_pid, 777);
    EXPECT_EQ(a->dev(), makedevice(major, 1));
    EXPECT_EQ(b->dev(), makedevice(major, 2));
    // Plain open passes the caller's device number.
    int err = -1;
    // Without CLONEOPEN t_open leaves the device number alone, so 55 must come through unchanged.
    auto c = kr::Stream::open_dev(makedevice(major, 55), cr, &err);
    ASSERT_TRUE(c);
    EXPECT_EQ(g_opens[2].sflag, DRVOPEN);
    EXPECT_EQ(c->dev(), makedevice(major, 55));
    EXPECT_EQ(kr::Stream::open_node("nosuch", cr, &err), nullptr);
    EXPECT_EQ(err, ENOENT);
    // An unknown major gives ENXIO, whereas an unknown node name gives ENOENT.
    EXPECT_EQ(kr::Stream::open_dev(makedevice(major + 100, 0), cr, &err), nullptr);
    EXPECT_EQ(err, ENXIO);
}

TEST_F(StreamTest, FailedOpenReturnsTheErrorAndLeavesNothing) {
    g_fail_next_open = ENOMEM;
    int err = 0;
    EXPECT_EQ(kr::Stream::open_node("tdrv", user_cred(), &err), nullptr);
    EXPECT_EQ(err, ENOMEM);
    // Out of memory inside the driver's open.
    kr::fail_nth_alloc(1, kr::FAULT_KMEM);
    EXPECT_EQ(kr::Stream::open_node("tdrv", user_cred(), &err), nullptr);
    EXPECT_EQ(err, ENOMEM);
    // Nothing holds the driver: it unloads (TearDown) and no memory is left.
}

TEST_F(StreamTest, FullLifecycleLeavesNoKernelMemory) {
    {
        auto s = open_clone();
        ASSERT_TRUE(s);
        // Two modules go on so that one can be popped by hand and the other is left for close() to
        // remove.
        EXPECT_EQ(s->push("tdrv"), 0);
        EXPECT_EQ(s->push("tdrv"), 0);
        EXPECT_EQ(g_opens.back().sflag, MODOPEN);
        EXPECT_EQ(g_opens.back().dev, s->dev());
        EXPECT_EQ(s->push("nosuch"), EINVAL);
        // Busy while open or pushed.
        EXPECT_EQ(kr::unload_module(kTdrv), EBUSY);
        EXPECT_EQ(s->pop(), 0);
        EXPECT_EQ(g_closes, std::vector<std::string>{"mod"});
        // Traffic through the remaining module and back.
        mblk_t *mp = allocb(3, BPRI_HI);
        std::memcpy(mp->b_wptr, "abc", 3);
        mp->b_wptr += 3;
        // The write goes down through the module, the driver's qreply turns it round, and t_rput
        // passes it up to the head. All of it happens within the call; the test reads without
        // running the engine.
        s->write(mp);
        auto m = s->read();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, M_DATA);
        EXPECT_EQ(std::string(m->data.begin(), m->data.end()), "abc");
        // Leave a message at the head: close frees it.
        mp = allocb(8, BPRI_HI);
        mp->b_wptr += 8;
        s->write(mp);
        EXPECT_EQ(s->read_queue_bytes(), 8u);
        EXPECT_EQ(s->close(), 0);
        // The first "mod" is from the earlier pop. Close then takes the stream apart from the top,
        // so the remaining module goes before the driver.
        EXPECT_EQ(g_closes, (std::vector<std::string>{"mod", "mod", "drv"}));
        EXPECT_FALSE(s->is_open());
        // Closing again succeeds and does nothing more.
        EXPECT_EQ(s->close(), 0);
    }
    EXPECT_EQ(kr::detach_driver("tdrv"), DDI_SUCCESS);
    for (const auto &n : kr::device_nodes()) {
        EXPECT_NE(n.name, "tdrv");
    }
    // Compared here as well as in TearDown, to show that the memory is back while the module is
    // still loaded.
    EXPECT_EQ(kr::kmem_stats().bytes, base_.bytes);
}

TEST_F(StreamTest, FailedPushRemovesTheModule) {
    auto s = open_clone();
    queue_t *top = s->top_wq();
    g_fail_next_open = EIO;
    EXPECT_EQ(s->push("tdrv"), EIO);
    // The write queue on top is the one from before the push, and the pop below finds no module to
    // remove.
    EXPECT_EQ(s->top_wq(), top);
    EXPECT_EQ(s->pop(), EINVAL);
    s.reset();
}

TEST_F(StreamTest, IoctlRoundTripCapturesTheAcknowledgement) {
    auto s = open_clone();
    ASSERT_EQ(s->push("tdrv"), 0);
    const uint8_t in[] = {1, 2, 3, 4};
    kr::IoctlReply r = s->ioctl(0x5101, in);
    EXPECT_EQ(r.type, M_IOCACK);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.rval, 0x5101);
    EXPECT_EQ(r.count, 4u);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{4, 3, 2, 1}));
    r = s->ioctl(0x5102, {}, false);
    EXPECT_EQ(r.type, M_IOCACK);
    EXPECT_EQ(r.count, 0u);
    // Two in flight are told apart by their ids.
    uint32_t a = s->send_ioctl(1, in);
    uint32_t b = s->send_ioctl(2, in);
    EXPECT_NE(a, b);
    // Taken in the opposite order to sending, so handing out replies first come, first served
    // would fail here.
    auto rb = s->take_ioctl_reply(b);
    auto ra = s->take_ioctl_reply(a);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->rval, 1);
    EXPECT_EQ(rb->rval, 2);
    // Taking a reply removes it; the same id yields nothing the second time.
    EXPECT_FALSE(s->take_ioctl_reply(a));
}

TEST_F(StreamTest, IoctlsFromTheHeadAreExemptFromFaultInjection) {
    auto s = open_clone();
    kr::fail_nth_alloc(1, kr::FAULT_ALLOCB);
    const uint8_t in[] = {9};
    kr::IoctlReply r = s->ioctl(7, in);
    EXPECT_EQ(r.type, M_IOCACK);
    // The armed fault is still waiting for the kernel's first allocb.
    EXPECT_EQ(allocb(1, BPRI_HI), nullptr);
}

// A driver that answers with messages the head consumes.
mblk_t *g_up_msg = nullptr;
// Any write acts as a trigger: the message prepared in g_up_msg goes up and the trigger itself is
// freed. The exchange clears the pointer before the reply is sent, so a message is sent just once.
int u_wput(queue_t *q, mblk_t *mp) {
    if (g_up_msg != nullptr) {
        qreply(q, std::exchange(g_up_msg, nullptr));
    }
    freemsg(mp);
    return 0;
}
int u_rput(queue_t *q, mblk_t *mp) {
    putnext(q, mp);
    return 0;
}
int u_open(queue_t *q, dev_t *, int, int, cred_t *) {
    qprocson(q);
    return 0;
}
int u_close(queue_t *q, int, cred_t *) {
    qprocsoff(q);
    return 0;
}
struct module_info u_info = {1, "udrv", 0, INFPSZ, 1024, 256};
struct qinit u_rinit = {u_rput, nullptr, u_open, u_close, nullptr, &u_info, nullptr};
// Open and close are left null here because STREAMS calls them through the read side's qinit.
struct qinit u_winit = {u_wput, nullptr, nullptr, nullptr, nullptr, &u_info, nullptr};
struct streamtab u_tab = {&u_rinit, &u_winit, nullptr, nullptr};

TEST_F(StreamTest, HeadHandlesSetoptsFlushAndHangup) {
    ASSERT_EQ(kr::register_driver("udrv", &u_tab, D_MP), 0);
    int err;
    auto s = kr::Stream::open_node("udrv", user_cred(), &err);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->read_hiwat(), 5120u);
    // Hands mp over to the stream and kicks the driver with an empty message. Once this returns
    // the test must not touch mp again.
    auto send_up = [&](mblk_t *mp) {
        g_up_msg = mp;
        mblk_t *kick = allocb(0, BPRI_HI);
        s->write(kick);
    };
    // M_SETOPTS sets the head's water marks.
    mblk_t *mp = allocb(sizeof(stroptions), BPRI_HI);
    DB_TYPE(mp) = M_SETOPTS;
    stroptions so{};
    so.so_flags = SO_HIWAT | SO_LOWAT;
    so.so_hiwat = 8192;
    so.so_lowat = 4096;
    std::memcpy(mp->b_wptr, &so, sizeof so);
    mp->b_wptr += sizeof so;
    send_up(mp);
    EXPECT_EQ(s->read_hiwat(), 8192u);
    EXPECT_EQ(s->read_lowat(), 4096u);
    // The head acts on M_SETOPTS and consumes it; nothing is left for read().
    EXPECT_EQ(s->read_queue_bytes(), 0u);

    // Data waits at the head; FLUSHR throws it away.
    mp = allocb(100, BPRI_HI);
    mp->b_wptr += 100;
    send_up(mp);
    EXPECT_EQ(s->read_queue_bytes(), 100u);
    mp = allocb(1, BPRI_HI);
    DB_TYPE(mp) = M_FLUSH;
    *mp->b_wptr++ = FLUSHR;
    send_up(mp);
    EXPECT_EQ(s->read_queue_bytes(), 0u);
    EXPECT_FALSE(s->read());

    // Other types are queued for read() with their type.
    mp = allocb(2, BPRI_HI);
    DB_TYPE(mp) = M_PROTO;
    *mp->b_wptr++ = 7;
    *mp->b_wptr++ = 8;
    // An empty second block checks that read() gathers the whole chain: the result is still {7,
    // 8}.
    linkb(mp, allocb(0, BPRI_HI));
    send_up(mp);
    auto m = s->read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, M_PROTO);
    EXPECT_EQ(m->data, (std::vector<uint8_t>{7, 8}));

    EXPECT_FALSE(s->hung_up());
    mp = allocb(0, BPRI_HI);
    DB_TYPE(mp) = M_HANGUP;
    send_up(mp);
    EXPECT_TRUE(s->hung_up());
    // The stream has to close before the driver is unregistered.
    s.reset();
    EXPECT_EQ(kr::unregister_driver("udrv"), 0);
}

TEST_F(StreamTest, FlushWithFlushwComesBackDownWithoutFlushr) {
    ASSERT_EQ(kr::sink_install(), 0);
    int err;
    auto s = kr::Stream::open_node(kr::kSinkName, user_cred(), &err);
    ASSERT_TRUE(s);
    kr::Sink *sink = kr::sink_of(*s);
    ASSERT_NE(sink, nullptr);
    // A tdrv stream is not a sink. The temporary stream lives to the end of this statement and
    // closes there.
    EXPECT_EQ(kr::sink_of(*open_clone()), nullptr);
    // Sent up FLUSHRW from the driver: the head flushes its read side and
    // sends FLUSHW back down, where the sink counts it.
    mblk_t *mp = allocb(1, BPRI_HI);
    DB_TYPE(mp) = M_FLUSH;
    *mp->b_wptr++ = FLUSHRW;
    sink->send_up(mp);
    EXPECT_EQ(sink->flushes(), 1u);
    // The sink naks ioctls.
    kr::IoctlReply r = s->ioctl(5, {}, false);
    EXPECT_EQ(r.type, M_IOCNAK);
    EXPECT_EQ(r.error, EINVAL);
    EXPECT_EQ(sink->ioctls(), 1u);
    EXPECT_EQ(kr::sink_uninstall(), EBUSY);
    s.reset();
    EXPECT_EQ(kr::sink_uninstall(), 0);
}

TEST_F(StreamTest, ProcRefFollowsTheOpenersCredentials) {
    kr::clear_signal_records();
    auto s = open_clone(user_cred(4242, 31337));
    // tdrv took a reference during open; a signal to it is recorded.
    auto *st = static_cast<TState *>(s->top_wq()->q_ptr);
    EXPECT_EQ(proc_signal(st->proc, SIGUSR1), 0);
    auto recs = kr::signal_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].pid, 31337);
    EXPECT_EQ(recs[0].sig, SIGUSR1);
    EXPECT_TRUE(recs[0].delivered);
    // Outside any open there is no caller: the reference goes nowhere.
    void *nobody = proc_ref();
    EXPECT_EQ(proc_signal(nobody, SIGUSR1), -1);
    proc_unref(nobody);
    proc_unref(nullptr);
}

TEST_F(StreamTest, RealSignalsReachTheOpenerAndNeverAReusedPid) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child just waits for the signal. Should pause() return, _exit ends it without
        // running the parent's exit handlers or the remaining tests.
        pause();
        _exit(0);
    }
    kr::set_real_signals(true);
    kr::clear_signal_records();
    auto s = open_clone(user_cred(4242, child));
    auto self = open_clone(user_cred(4242, getpid()));
    auto *st = static_cast<TState *>(s->top_wq()->q_ptr);
    auto *self_st = static_cast<TState *>(self->top_wq()->q_ptr);
    // A real SIGTERM here would end the test program, so reaching the next line is part of the
    // check.
    EXPECT_EQ(proc_signal(self_st->proc, SIGTERM), 0);  // ourselves: recorded only
    EXPECT_EQ(proc_signal(st->proc, SIGTERM), 0);
    int status = 0;
    // Reaping matters: until it is waited for, a dead child still holds its pid and the last check
    // would not cover a pid that is free for reuse.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // Gone and reaped: whoever gets the pid next is never signalled.
    EXPECT_EQ(proc_signal(st->proc, SIGTERM), -1);
    kr::set_real_signals(false);
    auto recs = kr::signal_records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_TRUE(recs[0].delivered);
    EXPECT_TRUE(recs[1].delivered);
    // The refused signal is recorded too, with the child's pid but marked undelivered.
    EXPECT_FALSE(recs[2].delivered);
    EXPECT_EQ(recs[2].pid, child);
}

TEST(CredTest, DrvPrivAcceptsRootAndTheHostUid) {
    cred_t root{0, 0, 1};
    cred_t self = kr::self_cred();
    // Adding 1000 keeps this uid apart from the host's even when the tests run as root, where it
    // becomes 1000.
    cred_t other{static_cast<uid_t>(::getuid() + 1000), 0, 1};
    EXPECT_EQ(drv_priv(&root), 0);
    EXPECT_EQ(drv_priv(&self), 0);
    EXPECT_EQ(drv_priv(&other), EPERM);
    kr::set_privileged_uid(other.cr_uid);
    EXPECT_EQ(drv_priv(&other), 0);
    // The privileged uid is global state, so it is put back for the tests that follow.
    kr::set_privileged_uid(::getuid());
}

TEST(DevTest, DeviceNumbersRoundTrip) {
    dev_t d = makedevice(12, 32767);
    EXPECT_EQ(getmajor(d), 12u);
    EXPECT_EQ(getminor(d), 32767u);
    // The largest minor must survive the packing without spilling into the major's bits.
    EXPECT_EQ(getminor(makedevice(3, L_MAXMIN)), static_cast<minor_t>(L_MAXMIN));
    EXPECT_EQ(nulldev(), 0);
    EXPECT_EQ(nodev(), ENXIO);
    EXPECT_EQ(ddi_prop_op(), DDI_FAILURE);
}

}  // namespace
