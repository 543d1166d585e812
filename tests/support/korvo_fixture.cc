/*
 * Builds the korvo tests' environment on a simulated STREAMS kernel and offers helpers to open
 * streams, send ioctls and decode what comes back. Setup works upward: clear logs and faults,
 * reset globals, start an engine, load korvo, attach its driver, install the sink. Teardown goes
 * the other way and ends by checking that kernel memory and message blocks are back to zero.
 * Streams opened through KorvoFixture live in streams_, so tests hold plain pointers that last
 * until close() or teardown. Opens, closes and plumbs run the engine until idle before returning,
 * so a test sees their posted work finished.
 */
#include "korvo_fixture.h"

#include <sys/ddi.h>

#include <platform/ipmod.h>
#include <platform/simeth.h>
#include <platform/sinkdrv.h>

#include <algorithm>
#include <optional>

namespace korvo_test {

const kr::ModuleEntry &korvo_entry() {
    static const kr::ModuleEntry e = {"korvo", _init, _fini, _info};
    return e;
}

cred_t root_cred() {
    cred_t c{};
    c.cr_uid = 0;
    c.cr_gid = 0;
    c.cr_pid = 0;
    return c;
}

cred_t user_cred(uid_t uid) {
    cred_t c{};
    c.cr_uid = uid;
    c.cr_gid = uid;
    c.cr_pid = 0;
    return c;
}

cbq_errblk errblk_of(const kr::IoctlReply &r) {
    cbq_errblk b{};
    if (r.data.size() >= sizeof b) {
        std::memcpy(&b, r.data.data(), sizeof b);
    }
    return b;
}

// The text is cut to the name field, but len keeps the full size of s, reduced to 16 bits. A
// string longer than the field therefore gives a record whose len exceeds the bytes it carries,
// and one that fills the field has no NUL.
cbq_name counted_name(const std::string &s) {
    cbq_name n{};
    std::memcpy(n.name, s.data(), std::min(s.size(), sizeof n.name));
    n.len = static_cast<uint16_t>(s.size());
    return n;
}

std::vector<kr::LogRecord> korvo_traces() {
    std::vector<kr::LogRecord> out;
    for (kr::LogRecord &r : kr::strlog_records()) {
        if (r.mid == CBQ_TRACE_MID) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

std::vector<std::string> korvo_trace_texts() {
    std::vector<std::string> out;
    for (kr::LogRecord &r : korvo_traces()) {
        out.push_back(std::move(r.text));
    }
    return out;
}

bool has_trace(const std::string &text) {
    std::vector<std::string> t = korvo_trace_texts();
    return std::find(t.begin(), t.end(), text) != t.end();
}

bool has_trace_prefix(const std::string &prefix) {
    for (const std::string &t : korvo_trace_texts()) {
        // With a start position of 0, rfind can match only at the beginning, so the rest of the
        // text is not searched. An empty prefix matches as soon as one trace exists.
        if (t.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Drains the stream head: messages that are not events are read and dropped too, so a test that
// also needs those must read them before calling this.
std::vector<Event> take_events(kr::Stream &s) {
    std::vector<Event> out;
    while (std::optional<kr::HeadMessage> m = s.read()) {
        if (m->type != M_DATA || m->data.size() < CBQ_EVENT_SIZE) {
            continue;
        }
        cbq_event_hdr h;
        std::memcpy(&h, m->data.data(), sizeof h);
        // strnlen bounds the name when the field has no NUL. The header was copied into h, so
        // moving the message data into the event leaves the other values intact.
        Event e{h.code, h.lost, std::string(h.name.name, strnlen(h.name.name, sizeof h.name.name)),
                h.name.len, std::move(m->data)};
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<uint32_t> event_codes(const std::vector<Event> &evs) {
    std::vector<uint32_t> out;
    for (const Event &e : evs) {
        out.push_back(e.code);
    }
    return out;
}

// ----------------------------------------------------------- KernelFixture

// What loading gives the object's statically initialised globals.  The
// tests load korvo many times into one process, so each load starts from
// them again as a fresh load would.
static void reset_load_state() {
    korvo_debug = 0;
    cbq_daemon_minor = -1;
    cbq_daemon_drv = NULL;
    cbq_g_prevhandle = CBQ_HDL_PREV_INIT;
    cbq_fl_configuring = 0;
    cbq_g_dyn_filt = 0;
    _mi_driver_dev_info = NULL;
}

void KernelFixture::SetUp() {
    kr::set_console_stderr(false);
    kr::clear_alloc_faults();
    kr::clear_strlog();
    kr::clear_console();
    reset_load_state();
    engine_ = std::make_unique<kr::SimEngine>();
}

void KernelFixture::TearDown() {
    // Jobs still queued may hold memory or message blocks, so they run before the counters are
    // read.
    engine_->run_until_idle();
    kr::clear_alloc_faults();
    korvo_debug = 0;
    kr::KmemStats st = kr::kmem_stats();
    EXPECT_EQ(st.bytes, 0u) << "kernel memory left after teardown";
    EXPECT_EQ(st.blocks, 0u);
    EXPECT_EQ(st.mblks, 0u) << "message blocks left after teardown";
    engine_.reset();
}

// ---------------------------------------------------------- RtKorvoFixture

void RtKorvoFixture::SetUp() {
    kr::set_console_stderr(false);
    kr::clear_console();
    korvo_debug = 0;
    cbq_daemon_minor = -1;
    cbq_g_prevhandle = CBQ_HDL_PREV_INIT;
    engine_ = std::make_unique<kr::RtEngine>(4);
    engine_->start();
    ASSERT_EQ(kr::load_module(korvo_entry()), 0);
    ASSERT_EQ(kr::attach_driver("korvo"), DDI_SUCCESS);
    ASSERT_EQ(kr::sink_install(), 0);
}

void RtKorvoFixture::TearDown() {
    EXPECT_EQ(kr::sink_uninstall(), 0);
    EXPECT_EQ(kr::detach_driver("korvo"), DDI_SUCCESS);
    EXPECT_EQ(kr::unload_module(korvo_entry()), 0);
    // The workers are stopped before the counters are read, so none of them can still be
    // allocating or freeing while the totals are compared.
    engine_->stop();
    engine_.reset();
    const kr::KmemStats st = kr::kmem_stats();
    EXPECT_EQ(st.bytes, 0u) << "kernel memory left after teardown";
    EXPECT_EQ(st.mblks, 0u) << "message blocks left after teardown";
}

// ------------------------------------------------------------ KorvoFixture

void KorvoFixture::SetUp() {
    KernelFixture::SetUp();
    ASSERT_EQ(kr::load_module(korvo_entry()), 0);
    // Each flag is set only once its step has succeeded. A failed ASSERT leaves SetUp early but
    // googletest still calls TearDown, which then undoes just the steps that were done.
    loaded_ = true;
    ASSERT_EQ(kr::attach_driver("korvo"), DDI_SUCCESS);
    attached_ = true;
    major_ = kr::driver_major("korvo");
    ASSERT_GE(major_, 0);
    ASSERT_EQ(kr::sink_install(), 0);
}

// The order matters: streams close first, since they use the driver, the sink and the network
// modules; those go next, then korvo. The base teardown comes last because its memory check must
// also cover what korvo frees while unloading.
void KorvoFixture::TearDown() {
    for (auto &s : streams_) {
        if (s) {
            s->close();
        }
    }
    streams_.clear();
    run();
    if (net_) {
        for (uint32_t ppa : kr::simeth_units()) {
            EXPECT_EQ(kr::simeth_remove_unit(ppa), 0);
        }
        EXPECT_EQ(kr::ipmod_uninstall(), 0);
        EXPECT_EQ(kr::simeth_uninstall(), 0);
        net_ = false;
    }
    // With every stream closed, no driver or module record may remain on the lists and no control
    // stream may still own the configuration.
    EXPECT_EQ(cbq_drivers.count, 0u);
    EXPECT_EQ(cbq_modules.count + cbq_arps.count + cbq_lans.count, 0u);
    EXPECT_EQ(cbq_daemon_minor, -1);
    EXPECT_EQ(kr::sink_uninstall(), 0);
    if (attached_) {
        EXPECT_EQ(kr::detach_driver("korvo"), DDI_SUCCESS);
    }
    if (loaded_) {
        EXPECT_EQ(kr::unload_module(korvo_entry()), 0);
    }
    KernelFixture::TearDown();
}

// Takes ownership and hands back the raw pointer. A null stream passes through without being
// stored, so callers can forward a failed open directly.
kr::Stream *KorvoFixture::keep(std::unique_ptr<kr::Stream> s) {
    kr::Stream *raw = s.get();
    if (s) {
        streams_.push_back(std::move(s));
    }
    return raw;
}

kr::Stream *KorvoFixture::open_control(const cred_t &cr, int *err) {
    int e = 0;
    kr::Stream *s = keep(kr::Stream::open_node("korvo", cr, &e));
    if (err != nullptr) {
        *err = s != nullptr ? 0 : e;
    }
    run();
    return s;
}

// Needs major_, which SetUp fills in after the driver is attached.
kr::Stream *KorvoFixture::open_control_minor(minor_t minor, const cred_t &cr, int *err) {
    int e = 0;
    kr::Stream *s = keep(kr::Stream::open_dev(makedevice(static_cast<major_t>(major_), minor), cr, &e));
    if (err != nullptr) {
        *err = s != nullptr ? 0 : e;
    }
    run();
    return s;
}

kr::Stream *KorvoFixture::open_module_stream(int *err) {
    int e = 0;
    std::unique_ptr<kr::Stream> s = kr::Stream::open_node(kr::kSinkName, root_cred(), &e);
    // A failed push leaves an open sink stream without korvo. It is closed and dropped here, so
    // the caller gets nullptr and, through err, the push error.
    if (s && (e = s->push("korvo")) != 0) {
        s->close();
        s.reset();
    }
    if (err != nullptr) {
        *err = s ? 0 : e;
    }
    run();
    return keep(std::move(s));
}

// The stream must be one the fixture holds; for another pointer the assertion returns before
// anything is touched. Erasing the entry destroys the stream, so s must not be used afterwards.
void KorvoFixture::close(kr::Stream *s) {
    auto it = std::find_if(streams_.begin(), streams_.end(), [s](const auto &p) { return p.get() == s; });
    ASSERT_NE(it, streams_.end());
    (*it)->close();
    streams_.erase(it);
    run();
}

kr::IoctlReply KorvoFixture::command(kr::Stream &s, int cmd, std::span<const uint8_t> data, bool with_data) {
    return s.ioctl(cmd, data, with_data);
}

cbq_driver *KorvoFixture::driver_of(kr::Stream &s) {
    return static_cast<cbq_driver *>(s.top_wq()->q_ptr);
}

// The cast is unchecked: korvo must be the topmost module. With ip or arp pushed above it, use
// korvo_of instead.
cbq_module *KorvoFixture::module_of(kr::Stream &s) {
    return static_cast<cbq_module *>(s.top_wq()->q_ptr);
}

void KorvoFixture::attach_by_list(cbq_module *m, int kind, const std::string &ifname) {
    // A kind other than the module and ARP module kinds selects the LAN list.
    cbq_list *list = kind == CBQ_OBJ_MODULE       ? &cbq_modules
                     : kind == CBQ_OBJ_ARP_MODULE ? &cbq_arps
                                                  : &cbq_lans;
    cbq_node *node = cbq_add_obj(list, list->tail, m);
    ASSERT_NE(node, nullptr);
    m->node = node;
    m->kind = kind;
    // Both calls are given only the list, so the module is already on it, and the in handle is
    // stored, before the out handle is requested.
    m->in.ifhandle = cbq_free_ifhandle(list);
    m->out.ifhandle = cbq_free_ifhandle(list);
    std::memset(m->ifname, 0, sizeof m->ifname);
    std::memcpy(m->ifname, ifname.data(), std::min<size_t>(ifname.size(), CBQ_NAME_MAX));
    // Unlike counted_name, the stored length is clipped together with the text.
    m->ifname_len = static_cast<uint16_t>(std::min<size_t>(ifname.size(), CBQ_NAME_MAX));
}

kr::Stream *KorvoFixture::open_daemon() {
    kr::Stream *s = open_control();
    // Functions that return a value cannot use the ASSERT macros, hence EXPECT and an explicit
    // null check. The stream is returned even if the command fails.
    EXPECT_NE(s, nullptr);
    if (s != nullptr) {
        EXPECT_EQ(command(*s, CBQ_ENTER_CONFIG, {}).error, 0);
    }
    return s;
}

void KorvoFixture::subscribe(kr::Stream &s, uint32_t mask) {
    kr::IoctlReply r = command(s, CBQ_SET_EVENT_MASK, record(mask));
    EXPECT_EQ(r.type, M_IOCACK);
    EXPECT_EQ(r.error, 0);
}

void KorvoFixture::install_net() {
    ASSERT_FALSE(net_);
    ASSERT_EQ(kr::simeth_install(), 0);
    ASSERT_EQ(kr::ipmod_install(), 0);
    net_ = true;
}

kr::Stream *KorvoFixture::open_interface(uint32_t ppa, std::initializer_list<const char *> above) {
    const std::vector<uint32_t> units = kr::simeth_units();
    // An existing unit is reused, so an IP and an ARP stream can share one ppa.
    if (std::find(units.begin(), units.end(), ppa) == units.end()) {
        kr::SimethUnitConfig cfg;
        // Only the low byte of ppa enters the MAC: unit 1 ends in 01, while unit 258 ends in 02
        // just as unit 2 does.
        cfg.mac = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(ppa)};
        EXPECT_EQ(kr::simeth_add_unit(ppa, cfg), 0);
    }
    int err = 0;
    std::unique_ptr<kr::Stream> s = kr::Stream::open_node("simeth", root_cred(), &err);
    EXPECT_NE(s, nullptr) << "open error " << err;
    if (!s) {
        return nullptr;
    }
    // korvo goes on first and so sits directly above the driver. A failed push is recorded as a
    // test failure, but the stream is still returned.
    EXPECT_EQ(s->push("korvo"), 0);
    for (const char *m : above) {
        EXPECT_EQ(s->push(m), 0) << m;
    }
    run();
    return keep(std::move(s));
}

void KorvoFixture::plumb_ip(kr::Stream &s, uint32_t ppa) {
    ASSERT_EQ(kr::ip_plumb(s, ppa), 0);
    run();
    // The plumb only completes while the engine runs, so its status is read after run().
    std::optional<kr::PlumbStatus> st = kr::ip_plumb_status(s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->done());
}

void KorvoFixture::plumb_arp(kr::Stream &s, uint32_t ppa) {
    ASSERT_EQ(kr::arp_plumb(s, ppa), 0);
    run();
    std::optional<kr::PlumbStatus> st = kr::arp_plumb_status(s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->done());
}

cbq_module *KorvoFixture::korvo_of(kr::Stream &s) {
    // Walks the write side from the top towards the driver and recognises korvo by its write-side
    // qinit, so modules above it do not matter. If korvo were pushed twice, the upper instance
    // would be returned.
    for (queue_t *q = s.top_wq(); q != nullptr; q = q->q_next) {
        if (q->q_qinfo == cbq_info.st_wrinit) {
            return static_cast<cbq_module *>(q->q_ptr);
        }
    }
    return nullptr;
}

}  // namespace korvo_test
