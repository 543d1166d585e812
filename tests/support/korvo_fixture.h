// Fixtures for tests of the korvo kernel object.
//
// KernelFixture: a simulation engine, clean logs and fault switches, and at
// teardown the check that all kernel memory and message blocks came back.
// KorvoFixture adds korvo itself: loaded, its driver attached, helpers to
// open control streams and module streams and to send commands; teardown
// closes every stream it opened, detaches and unloads korvo.
#pragma once

#include <gtest/gtest.h>

#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/kmem_stats.h>
#include <platform/log.h>
#include <platform/stream_head.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "korvo.h"

namespace korvo_test {

// The korvo object as the platform loads it.
const kr::ModuleEntry &korvo_entry();

// Credentials: the superuser, and an ordinary user drv_priv refuses.
cred_t root_cred();
cred_t user_cred(uid_t uid = 4242);

// The error block of a failed command's reply (all zero when the reply
// holds fewer than 96 bytes).
cbq_errblk errblk_of(const kr::IoctlReply &r);

// Request bytes: the bytes of each value, back to back.
template <typename... T>
std::vector<uint8_t> record(const T &...v) {
    std::vector<uint8_t> out;
    (
        [&] {
            // resize + memcpy rather than insert: GCC 12 at -O2 reports a
            // false stringop-overflow for the range insert.
            const size_t at = out.size();
            out.resize(at + sizeof v);
            std::memcpy(out.data() + at, &v, sizeof v);
        }(),
        ...);
    return out;
}

// A counted name as request records carry it.
cbq_name counted_name(const std::string &s);

// The strlog records of module id 0x116 (korvo's traces), oldest first.
std::vector<kr::LogRecord> korvo_traces();
// Their texts only.
std::vector<std::string> korvo_trace_texts();
// True when some korvo trace equals text.
bool has_trace(const std::string &text);
// True when some korvo trace begins with prefix.
bool has_trace_prefix(const std::string &prefix);

// One event message as a control stream receives it.
struct Event {
    uint32_t code;             // CBQ_EV_*
    uint32_t lost;             // events missed before this one
    std::string name;          // the name field up to its NUL
    uint16_t len;              // the name's length field
    std::vector<uint8_t> raw;  // the whole message
};
// Takes every message waiting at the stream head and returns the events
// among them (M_DATA messages of the event size), oldest first.
std::vector<Event> take_events(kr::Stream &s);
// Their codes.
std::vector<uint32_t> event_codes(const std::vector<Event> &evs);

class KernelFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    kr::SimEngine &engine() { return *engine_; }
    // Runs posted jobs (service procedures, writer jobs) until idle.
    void run() { engine_->run_until_idle(); }

private:
    std::unique_ptr<kr::SimEngine> engine_;
};

// korvo on the real-time engine with four workers, for tests whose threads
// drive streams at once: loaded, its driver attached, the sink installed.
// The test closes its streams; teardown unloads korvo, stops the engine and
// checks that all kernel memory and message blocks came back.
class RtKorvoFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::unique_ptr<kr::RtEngine> engine_;
};

class KorvoFixture : public KernelFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Clone open of the control device "korvo"; nullptr with *err set on
    // failure.  The fixture owns the stream.
    kr::Stream *open_control(const cred_t &cr = root_cred(), int *err = nullptr);
    // Plain open of the control device with the given minor.
    kr::Stream *open_control_minor(minor_t minor, const cred_t &cr = root_cred(), int *err = nullptr);
    // A stream on the platform's test sink driver with korvo pushed on it;
    // nullptr with *err set on failure.
    kr::Stream *open_module_stream(int *err = nullptr);
    // Closes a stream the fixture opened (its record goes with it).
    void close(kr::Stream *s);

    // A string ioctl with the given data, answered before it returns.
    kr::IoctlReply command(kr::Stream &s, int cmd, std::span<const uint8_t> data = {}, bool with_data = true);

    // The per-stream records, through q_ptr of the top write queue.
    static cbq_driver *driver_of(kr::Stream &s);
    static cbq_module *module_of(kr::Stream &s);

    // Attaches a module instance through the list operations the way the
    // attachment does: appended to the list of kind (2, 12 or 13), then an
    // interface handle each for in and out; sets the interface name.
    static void attach_by_list(cbq_module *m, int kind, const std::string &ifname);

    // A control stream that owns the configuration (its first privileged
    // configuration command, with empty data, claimed it).
    kr::Stream *open_daemon();
    // Sets a control stream's event mask with CBQ_SET_EVENT_MASK.
    void subscribe(kr::Stream &s, uint32_t mask);

    // Installs the simulated Ethernet driver and the "ip" and "arp" modules
    // for tests that plumb interface streams; teardown removes them after
    // every stream is closed.
    void install_net();
    // A stream on unit ppa of the simulated Ethernet driver (the unit, MAC
    // 02:00:00:00:00:ppa, is created on first use) with korvo pushed on it,
    // then the modules above, lowest first.  Not plumbed.  nullptr on
    // failure.
    kr::Stream *open_interface(uint32_t ppa, std::initializer_list<const char *> above = {});
    // Plumbs the stream through its ip (SAP 0x800) or arp (0x806) module as
    // an interface plumb does, and runs until that is done.
    void plumb_ip(kr::Stream &s, uint32_t ppa);
    void plumb_arp(kr::Stream &s, uint32_t ppa);
    // korvo's instance on a stream, wherever korvo sits in it; nullptr when
    // it is not pushed.
    static cbq_module *korvo_of(kr::Stream &s);

    int major() const { return major_; }

private:
    kr::Stream *keep(std::unique_ptr<kr::Stream> s);

    std::vector<std::unique_ptr<kr::Stream>> streams_;
    int major_ = -1;
    bool loaded_ = false;
    bool attached_ = false;
    bool net_ = false;
};

}  // namespace korvo_test
