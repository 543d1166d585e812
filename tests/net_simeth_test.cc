// The simulated Ethernet driver: DLPI requests and acknowledgements, the
// fast-path ioctl, receive forms, the line model with its water marks, and
// the far ends (peer, segment, sink, pcap file), promiscuous and raw
// streams.
#include <gtest/gtest.h>

#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/kmem_stats.h>
#include <platform/pcapsrc.h>
#include <platform/rawplumb.h>
#include <platform/simeth.h>
#include <platform/stream_head.h>

#include <sys/conf.h>
#include <sys/dlpi.h>
#include <sys/stream.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using kr::MacAddr;

// The first byte 0x02 has the group bit clear, so these are unicast addresses. The fixture gives
// kMac0 to unit 0 and kMac1 to unit 1. kOther belongs to neither, so it serves as a foreign
// address and as the MAC of units that single tests add.
constexpr MacAddr kMac0 = {0x02, 0, 0, 0, 0, 0x10};
constexpr MacAddr kMac1 = {0x02, 0, 0, 0, 0, 0x11};
constexpr MacAddr kOther = {0x02, 0, 0, 0, 0, 0x99};

// ------------------------------------------------ a probe module that
// records the shape of every message passing it, in both directions.

struct Seen {
    bool up;                     // read side
    uchar_t type;                // db_type of the first block
    // For a chain this is the type of the leading block, so a unit-data request counts as M_PROTO
    // although its payload block is M_DATA.
    uint32_t code;               // DLPI primitive or ioctl command (0 if none)
    // One entry per b_cont block, in chain order. An empty block still adds a 0, so the number of
    // entries is the length of the chain.
    std::vector<size_t> blocks;  // bytes of each block
    // The blocks joined without separators. Block n starts at the sum of the sizes before it in
    // blocks.
    std::vector<uint8_t> bytes;  // all bytes
};
// Shared by the probe's put procedure and the test bodies. The fixture empties it before and after
// each test, and a test may clear it to drop the setup traffic. A pointer to an element lasts only
// until the next message is recorded.
std::vector<Seen> g_seen;

// Serves both sides of the module, telling them apart by QREADR. It copies what it needs and
// passes the message on unchanged, so pushing the probe does not alter what the driver or the head
// sees.
int probe_put(queue_t *q, mblk_t *mp) {
    Seen s{(q->q_flag & QREADR) != 0, DB_TYPE(mp), 0, {}, {}};
    // The length test keeps a first block smaller than an iocblk from being read as one; such a
    // message is recorded with code 0.
    if ((s.type == M_IOCTL || s.type == M_IOCACK || s.type == M_IOCNAK) && MBLKL(mp) >= sizeof(iocblk)) {
        s.code = static_cast<uint32_t>(reinterpret_cast<const iocblk *>(mp->b_rptr)->ioc_cmd);
    } else if ((s.type == M_PROTO || s.type == M_PCPROTO) && MBLKL(mp) >= 4) {
        // DLPI records begin with a 4-byte primitive, which is enough to name the message without
        // knowing which record follows.
        std::memcpy(&s.code, mp->b_rptr, 4);
    }
    for (const mblk_t *b = mp; b != nullptr; b = b->b_cont) {
        s.blocks.push_back(MBLKL(b));
        s.bytes.insert(s.bytes.end(), b->b_rptr, b->b_wptr);
    }
    // The record must be complete before putnext, because the message then belongs to the next
    // queue and may already be freed when the call returns.
    g_seen.push_back(std::move(s));
    putnext(q, mp);
    return 0;
}
int probe_open(queue_t *q, dev_t *, int, int, cred_t *) {
    // Until qprocson the framework passes messages around the module, so the probe records nothing
    // before this call.
    qprocson(q);
    return 0;
}
int probe_close(queue_t *q, int, cred_t *) {
    // Must come before the close returns: it stops the put procedures, after which the queue pair
    // can be taken away.
    qprocsoff(q);
    return 0;
}
struct module_info probe_minfo = {0x7001, "netprobe", 0, INFPSZ, 65536, 1024};
// Open and close are looked up on the read side, so only this qinit carries them. Neither side has
// a service procedure, because the probe never queues a message; flow control looks past it to the
// next queue that has one.
struct qinit probe_rinit = {probe_put, nullptr, probe_open, probe_close, nullptr, &probe_minfo, nullptr};
struct qinit probe_winit = {probe_put, nullptr, nullptr, nullptr, nullptr, &probe_minfo, nullptr};
struct streamtab probe_info = {&probe_rinit, &probe_winit, nullptr, nullptr};

// ------------------------------------------------------------ messages

template <class T>
std::vector<uint8_t> bytes_of(const T &v) {
    // Copies the object as it lies in memory, host byte order and padding included, which is the
    // form DLPI records take inside a message. T must be trivially copyable.
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    return {p, p + sizeof v};
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, std::span<const uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds the 8-byte DLSAP address: 6 bytes of MAC, then the SAP in host byte order. On a
// little-endian machine SAP 0x800 ends the address with 00 08, whereas the type field of a frame
// holds 08 00, so the two must not be interchanged.
std::vector<uint8_t> dlsap(const MacAddr &mac, uint16_t sap) {
    std::vector<uint8_t> v(mac.begin(), mac.end());
    const auto *p = reinterpret_cast<const uint8_t *>(&sap);
    v.insert(v.end(), p, p + 2);
    return v;
}

// Builds a single-block message with a copy of b, so the caller's buffer may be a temporary. An
// empty span gives a block of length 0 and skips the memcpy, since its data pointer may be null.
// The type is set last because allocb hands out M_DATA blocks.
mblk_t *msg(uchar_t type, std::span<const uint8_t> b) {
    mblk_t *mp = allocb(b.size(), BPRI_HI);
    if (!b.empty()) {
        std::memcpy(mp->b_wptr, b.data(), b.size());
    }
    mp->b_wptr += b.size();
    DB_TYPE(mp) = type;
    return mp;
}

// A counting pattern that wraps at 256: payload(200, 3) starts 3, 4, 5. Different seeds let a test
// tell which of several frames it is looking at.
std::vector<uint8_t> payload(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = static_cast<uint8_t>(seed + i);
    }
    return v;
}

// len counts the bytes after the 14-byte header, so 1500 gives a frame of 1514 bytes and 0 gives
// the bare header, which tests use as the expected value. The type goes out high byte first, in
// network order, and the payload starts at 7.
std::vector<uint8_t> eth_frame(const MacAddr &dst, const MacAddr &src, uint16_t type, size_t len) {
    std::vector<uint8_t> f(dst.begin(), dst.end());
    f.insert(f.end(), src.begin(), src.end());
    f.push_back(static_cast<uint8_t>(type >> 8));
    f.push_back(static_cast<uint8_t>(type));
    return cat(f, payload(len, 7));
}

// The destination address is expected directly behind the record, which is why the offset is the
// record's own size. The length 8 is the 6-byte MAC plus the 2-byte SAP from dlsap. Error tests
// take this record and spoil one field.
dl_unitdata_req_t unitdata_req_rec() {
    dl_unitdata_req_t r{};
    r.dl_primitive = DL_UNITDATA_REQ;
    r.dl_dest_addr_length = 8;
    r.dl_dest_addr_offset = sizeof r;
    return r;
}

// Chains the two blocks of a DLPI datagram: an M_PROTO block with record and address, then an
// M_DATA block with the payload. The Ethernet header is not part of it; the driver builds that
// from the address.
mblk_t *unitdata_req(const MacAddr &dst, uint16_t sap, std::span<const uint8_t> data) {
    mblk_t *mp = msg(M_PROTO, cat(bytes_of(unitdata_req_rec()), dlsap(dst, sap)));
    mp->b_cont = msg(M_DATA, data);
    return mp;
}

// Reads a record from the start of a head message. If the message is too short the expectation
// fails, but the copy is cut to the bytes present and the remaining fields stay zero, so the test
// goes on without reading past the end.
template <class T>
T rec_of(const kr::HeadMessage &m) {
    T r{};
    EXPECT_GE(m.data.size(), sizeof r);
    std::memcpy(&r, m.data.data(), std::min(sizeof r, m.data.size()));
    return r;
}

uint32_t prim_of(const kr::HeadMessage &m) {
    return m.data.size() >= 4 ? rec_of<uint32_t>(m) : ~0u;
}

// ------------------------------------------------------------- fixture

class SimethTest : public ::testing::Test {
protected:
    // Gives each test a fresh simulated clock, the driver, the probe module and two units that
    // differ only in their MAC. The units keep the default configuration, and the timing tests
    // count on its 10 Mbit/s line and 1500-byte MTU.
    void SetUp() override {
        engine_ = std::make_unique<kr::SimEngine>();
        g_seen.clear();
        ASSERT_EQ(kr::simeth_install(), 0);
        ASSERT_EQ(kr::register_module("netprobe", &probe_info, D_MP | D_MTQPAIR), 0);
        kr::SimethUnitConfig c;
        c.mac = kMac0;
        ASSERT_EQ(kr::simeth_add_unit(0, c), 0);
        c.mac = kMac1;
        ASSERT_EQ(kr::simeth_add_unit(1, c), 0);
    }

    // The order matters: a unit with an attached stream refuses removal with EBUSY, so the streams
    // close first and run() lets the remaining work finish. Asking for the list of units also
    // catches those a test added itself. The engine goes last, after the driver is uninstalled.
    void TearDown() override {
        streams_.clear();
        run();
        for (uint32_t ppa : kr::simeth_units()) {
            EXPECT_EQ(kr::simeth_remove_unit(ppa), 0);
        }
        EXPECT_EQ(kr::unregister_module("netprobe"), 0);
        EXPECT_EQ(kr::simeth_uninstall(), 0);
        engine_.reset();
        g_seen.clear();
        // Checked after everything is torn down, so a message block that any path of a test failed
        // to free shows up here as a non-zero count.
        const kr::KmemStats k = kr::kmem_stats();
        EXPECT_EQ(k.bytes, 0u);
        EXPECT_EQ(k.mblks, 0u);
        EXPECT_EQ(k.dblks, 0u);
    }

    // Handles the work that is due now but does not wait for the line: after 20 writes and a
    // run(), a sink has just one frame. Tests that need queued frames to leave must also call
    // advance.
    void run() { engine_->run_until_idle(); }
    void advance(hrtime_t ns) { engine_->advance(ns); }

    // The fixture owns the stream. The vector holds pointers, so the returned reference stays
    // valid while more streams are opened, and ends when streams_ is cleared.
    kr::Stream &open() {
        int err = 0;
        auto s = kr::Stream::open_node("simeth", cred_t{0, 0, 0}, &err);
        EXPECT_NE(s, nullptr) << "open error " << err;
        streams_.push_back(std::move(s));
        return *streams_.back();
    }

    // Sends a DLPI request from the head and returns the one reply.
    kr::HeadMessage request(kr::Stream &s, std::span<const uint8_t> rec, uchar_t type = M_PROTO) {
        s.write(msg(type, rec));
        // The reply is produced by the engine's work, so it must run before the read. A message
        // still waiting at the head from earlier would be taken for the reply, so callers read
        // such messages first.
        run();
        auto m = s.read();
        EXPECT_TRUE(m.has_value());
        EXPECT_FALSE(s.read().has_value()) << "more than one reply";
        // Stands in when no reply came; its empty data makes the caller's checks fail instead of
        // dereferencing nothing.
        return m.value_or(kr::HeadMessage{-1, {}});
    }

    // A failed ASSERT in a helper returns from the helper only, so the test itself goes on and
    // reports follow-up failures. The same holds for bind.
    void attach(kr::Stream &s, uint32_t ppa) {
        ASSERT_EQ(prim_of(request(s, bytes_of(dl_attach_req_t{DL_ATTACH_REQ, ppa}))), (uint32_t)DL_OK_ACK);
    }

    // Asks for connectionless service; the other fields stay zero. The stream must already be
    // attached, or the driver answers DL_OUTSTATE.
    void bind(kr::Stream &s, uint32_t sap) {
        dl_bind_req_t b{};
        b.dl_primitive = DL_BIND_REQ;
        b.dl_sap = sap;
        b.dl_service_mode = DL_CLDLS;
        ASSERT_EQ(prim_of(request(s, bytes_of(b))), (uint32_t)DL_BIND_ACK);
    }

    // The usual start of a test: a stream taken through open, attach and bind to the idle state.
    // Several streams may be bound to one unit, even to the same SAP.
    kr::Stream &bound(uint32_t ppa, uint32_t sap) {
        kr::Stream &s = open();
        attach(s, ppa);
        bind(s, sap);
        return s;
    }

    // The same bytes as the first block of unitdata_req, 28 in all: the fast-path ioctl describes
    // a destination by a sample datagram request.
    std::vector<uint8_t> hdr_info_data(const MacAddr &dst, uint16_t sap) {
        return cat(bytes_of(unitdata_req_rec()), dlsap(dst, sap));
    }

    // Enables the fast path; returns the header the driver gave.
    std::vector<uint8_t> fastpath(kr::Stream &s, const MacAddr &dst, uint16_t sap) {
        kr::IoctlReply r = s.ioctl(DL_IOC_HDR_INFO, hdr_info_data(dst, sap));
        EXPECT_EQ(r.type, M_IOCACK);
        // The acknowledgement repeats the 28-byte request (a 20-byte dl_unitdata_req_t and the
        // 8-byte address) and puts the MAC header behind it, so 42 bytes of reply yield a header
        // of 14. A refusal or a shorter reply yields an empty vector.
        if (r.data.size() < 28) {
            return {};
        }
        return {r.data.begin() + 28, r.data.end()};
    }

    // The write queue of the driver at the bottom of s.
    static queue_t *driver_wq(kr::Stream &s) {
        // Follows q_next down the write side until it ends, which is at the driver, however many
        // modules are pushed. The queue is valid only while the stream is open.
        queue_t *q = s.top_wq();
        while (q->q_next != nullptr) {
            q = q->q_next;
        }
        return q;
    }

    std::unique_ptr<kr::SimEngine> engine_;
    // Declared after engine_, so it is also destroyed first should TearDown not have emptied it.
    std::vector<std::unique_ptr<kr::Stream>> streams_;
};

// ---------------------------------------------------------------- tests

TEST_F(SimethTest, PlumbSequenceAcknowledgements) {
    kr::Stream &s = open();
    // Each call sends a new DL_INFO_REQ, so the state it reports is the driver's at that moment.
    // The request goes as M_PCPROTO, and the acknowledgement must be high priority too.
    auto info = [&] {
        kr::HeadMessage m = request(s, bytes_of(dl_info_req_t{DL_INFO_REQ}), M_PCPROTO);
        EXPECT_EQ(m.type, M_PCPROTO);
        return m;
    };

    kr::HeadMessage m = info();
    auto a = rec_of<dl_info_ack_t>(m);
    EXPECT_EQ(a.dl_primitive, (uint32_t)DL_INFO_ACK);
    EXPECT_EQ(a.dl_current_state, (uint32_t)DL_UNATTACHED);
    EXPECT_EQ(a.dl_mac_type, (uint32_t)DL_ETHER);
    EXPECT_EQ(a.dl_addr_length, 8u);
    // A negative SAP length means that the SAP follows the physical address: 8 bytes of address
    // less 2 bytes of SAP leave the 6 bytes of the MAC.
    EXPECT_EQ(a.dl_sap_length, -2);
    EXPECT_EQ(a.dl_provider_style, (uint32_t)DL_STYLE2);
    EXPECT_EQ(a.dl_service_mode, (uint32_t)DL_CLDLS);
    EXPECT_EQ(a.dl_version, (uint32_t)DL_VERSION_2);
    EXPECT_EQ(a.dl_max_sdu, 1500u);
    // A style 2 provider has no unit, and therefore no address, until it is attached. An offset of
    // 0 says so.
    EXPECT_EQ(a.dl_addr_offset, 0u);
    ASSERT_EQ(a.dl_brdcst_addr_length, 6u);
    // The offset comes from the driver, so it is held against the message size before iterators
    // are formed from it. The address checks below do the same.
    ASSERT_LE(a.dl_brdcst_addr_offset + 6, m.data.size());
    EXPECT_EQ(std::vector<uint8_t>(m.data.begin() + a.dl_brdcst_addr_offset,
                                   m.data.begin() + a.dl_brdcst_addr_offset + 6),
              std::vector<uint8_t>(6, 0xff));

    m = request(s, bytes_of(dl_attach_req_t{DL_ATTACH_REQ, 0}));
    EXPECT_EQ(m.type, M_PCPROTO);
    auto ok = rec_of<dl_ok_ack_t>(m);
    EXPECT_EQ(ok.dl_primitive, (uint32_t)DL_OK_ACK);
    EXPECT_EQ(ok.dl_correct_primitive, (uint32_t)DL_ATTACH_REQ);

    m = info();
    a = rec_of<dl_info_ack_t>(m);
    EXPECT_EQ(a.dl_current_state, (uint32_t)DL_UNBOUND);
    // Attaching supplies the MAC, but without a bind the SAP part of the address is still 0.
    ASSERT_NE(a.dl_addr_offset, 0u);
    ASSERT_LE(a.dl_addr_offset + 8, m.data.size());
    EXPECT_EQ(std::vector<uint8_t>(m.data.begin() + a.dl_addr_offset, m.data.begin() + a.dl_addr_offset + 8),
              dlsap(kMac0, 0));

    dl_bind_req_t b{};
    b.dl_primitive = DL_BIND_REQ;
    b.dl_sap = 0x800;
    b.dl_service_mode = DL_CLDLS;
    m = request(s, bytes_of(b));
    EXPECT_EQ(m.type, M_PCPROTO);
    auto ba = rec_of<dl_bind_ack_t>(m);
    EXPECT_EQ(ba.dl_primitive, (uint32_t)DL_BIND_ACK);
    EXPECT_EQ(ba.dl_sap, 0x800u);
    ASSERT_EQ(ba.dl_addr_length, 8u);
    ASSERT_LE(ba.dl_addr_offset + 8, m.data.size());
    EXPECT_EQ(
        std::vector<uint8_t>(m.data.begin() + ba.dl_addr_offset, m.data.begin() + ba.dl_addr_offset + 8),
        dlsap(kMac0, 0x800));

    a = rec_of<dl_info_ack_t>(info());
    EXPECT_EQ(a.dl_current_state, (uint32_t)DL_IDLE);

    m = request(s, bytes_of(dl_phys_addr_req_t{DL_PHYS_ADDR_REQ, DL_CURR_PHYS_ADDR}), M_PCPROTO);
    auto pa = rec_of<dl_phys_addr_ack_t>(m);
    EXPECT_EQ(pa.dl_primitive, (uint32_t)DL_PHYS_ADDR_ACK);
    ASSERT_EQ(pa.dl_addr_length, 6u);
    EXPECT_EQ(
        std::vector<uint8_t>(m.data.begin() + pa.dl_addr_offset, m.data.begin() + pa.dl_addr_offset + 6),
        std::vector<uint8_t>(kMac0.begin(), kMac0.end()));

    // The way back runs in reverse, unbind before detach. A bound stream may not detach, as
    // ErrorAcknowledgements shows.
    EXPECT_EQ(rec_of<dl_ok_ack_t>(request(s, bytes_of(dl_unbind_req_t{DL_UNBIND_REQ}))).dl_correct_primitive,
              (uint32_t)DL_UNBIND_REQ);
    EXPECT_EQ(rec_of<dl_ok_ack_t>(request(s, bytes_of(dl_detach_req_t{DL_DETACH_REQ}))).dl_correct_primitive,
              (uint32_t)DL_DETACH_REQ);
    EXPECT_EQ(rec_of<dl_info_ack_t>(info()).dl_current_state, (uint32_t)DL_UNATTACHED);
    // The stream is still open here, so this counter counts attached streams, not open ones.
    EXPECT_EQ(kr::simeth_unit_stats(0)->streams, 0u);
}

struct ErrorCase {
    const char *name;
    // attach and bind bring the stream into the state the request is tried in. A case with bind
    // set needs attach as well.
    bool attach;
    bool bind;
    std::vector<uint8_t> req;
    uint32_t prim;   // expected dl_error_primitive
    uint32_t error;  // expected dl_errno
};

TEST_F(SimethTest, ErrorAcknowledgements) {
    dl_bind_req_t bind_ip{};
    bind_ip.dl_primitive = DL_BIND_REQ;
    bind_ip.dl_sap = 0x800;
    dl_bind_req_t bind_big = bind_ip;
    // One more than the largest 16-bit value, so it does not fit the 2-byte SAP of an address.
    bind_big.dl_sap = 0x10000;
    dl_bind_req_t bind_co = bind_ip;
    bind_co.dl_service_mode = DL_CODLS;
    // Sent alone it is a 4-byte message: the primitive is valid but the ppa field is missing.
    const uint32_t attach_prim = DL_ATTACH_REQ;
    const uint32_t unknown = 0x77;
    const ErrorCase cases[] = {
        {"unknown ppa", false, false, bytes_of(dl_attach_req_t{DL_ATTACH_REQ, 7}), DL_ATTACH_REQ, DL_BADPPA},
        {"attach twice", true, false, bytes_of(dl_attach_req_t{DL_ATTACH_REQ, 1}), DL_ATTACH_REQ,
         DL_OUTSTATE},
        {"short attach", false, false, bytes_of(attach_prim), DL_ATTACH_REQ, DL_BADPRIM},
        {"bind unattached", false, false, bytes_of(bind_ip), DL_BIND_REQ, DL_OUTSTATE},
        {"bind twice", true, true, bytes_of(bind_ip), DL_BIND_REQ, DL_BOUND},
        {"sap too large", true, false, bytes_of(bind_big), DL_BIND_REQ, DL_BADSAP},
        {"connection mode", true, false, bytes_of(bind_co), DL_BIND_REQ, DL_UNSUPPORTED},
        {"unbind unbound", true, false, bytes_of(dl_unbind_req_t{DL_UNBIND_REQ}), DL_UNBIND_REQ, DL_OUTSTATE},
        {"detach bound", true, true, bytes_of(dl_detach_req_t{DL_DETACH_REQ}), DL_DETACH_REQ, DL_OUTSTATE},
        {"detach unattached", false, false, bytes_of(dl_detach_req_t{DL_DETACH_REQ}), DL_DETACH_REQ,
         DL_OUTSTATE},
        {"phys addr unattached", false, false, bytes_of(dl_phys_addr_req_t{DL_PHYS_ADDR_REQ, 2}),
         DL_PHYS_ADDR_REQ, DL_OUTSTATE},
        {"unknown primitive", false, false, bytes_of(unknown), 0x77, DL_BADPRIM},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new stream per case keeps the state left by one case from changing the error of the
        // next. The streams stay open until TearDown.
        kr::Stream &s = open();
        if (c.attach) {
            attach(s, 0);
        }
        if (c.bind) {
            bind(s, 0x800);
        }
        kr::HeadMessage m = request(s, c.req);
        EXPECT_EQ(m.type, M_PCPROTO);
        auto e = rec_of<dl_error_ack_t>(m);
        EXPECT_EQ(e.dl_primitive, (uint32_t)DL_ERROR_ACK);
        EXPECT_EQ(e.dl_error_primitive, c.prim);
        EXPECT_EQ(e.dl_errno, c.error);
    }
}

TEST_F(SimethTest, HdrInfoAckCarriesRequestThenMacHeader) {
    kr::Stream &s = open();
    // Pushed before attach, so the probe sits between head and driver and sees the driver's own
    // message blocks; the head's reply alone would not show how they are divided.
    ASSERT_EQ(s.push("netprobe"), 0);
    attach(s, 0);
    bind(s, 0x800);
    // Drops the attach and bind traffic, so that the search below finds the acknowledgement of
    // this ioctl.
    g_seen.clear();

    const std::vector<uint8_t> data = hdr_info_data(kMac1, 0x800);
    kr::IoctlReply r = s.ioctl(DL_IOC_HDR_INFO, data);
    EXPECT_EQ(r.type, M_IOCACK);
    EXPECT_EQ(r.error, 0);
    // 28 bytes of request and 14 of header make 42.
    EXPECT_EQ(r.count, data.size() + 14);

    const Seen *ack = nullptr;
    for (const Seen &m : g_seen) {
        if (m.up && m.type == M_IOCACK) {
            ack = &m;
        }
    }
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->code, (uint32_t)DL_IOC_HDR_INFO);
    // Block 0 is the iocblk, followed by the request and the header in blocks of their own.
    ASSERT_EQ(ack->blocks.size(), 3u);
    EXPECT_EQ(ack->blocks[1], data.size());  // the request, unchanged
    EXPECT_EQ(ack->blocks[2], 14u);          // the fast-path header
    // The request starts right after the first block, whose size therefore serves as its offset
    // into the joined bytes.
    const size_t at = ack->blocks[0];
    EXPECT_EQ(std::vector<uint8_t>(ack->bytes.begin() + at, ack->bytes.begin() + at + data.size()), data);
    const std::vector<uint8_t> hdr(ack->bytes.end() - 14, ack->bytes.end());
    // The destination comes from the request and the source is the unit's own MAC.
    EXPECT_EQ(hdr, eth_frame(kMac1, kMac0, 0x800, 0));
}

TEST_F(SimethTest, IoctlRefusals) {
    kr::Stream &unbound = open();
    attach(unbound, 0);
    kr::Stream &s = bound(0, 0x800);

    dl_unitdata_req_t far = unitdata_req_rec();
    // The request is 28 bytes long, so an address at offset 400 would lie outside it. The driver
    // must check the offset before it reads the address.
    far.dl_dest_addr_offset = 400;
    dl_unitdata_req_t odd = unitdata_req_rec();
    odd.dl_dest_addr_length = 3;
    const std::vector<uint8_t> good = hdr_info_data(kMac1, 0x800);
    struct Case {
        const char *name;
        kr::Stream *s;
        int cmd;
        std::vector<uint8_t> data;
        bool with_data;
    } cases[] = {
        {"not bound", &unbound, DL_IOC_HDR_INFO, good, true},
        {"no data", &s, DL_IOC_HDR_INFO, {}, false},
        {"short request", &s, DL_IOC_HDR_INFO, std::vector<uint8_t>(good.begin(), good.begin() + 10), true},
        {"address outside", &s, DL_IOC_HDR_INFO, cat(bytes_of(far), dlsap(kMac1, 0x800)), true},
        {"address length", &s, DL_IOC_HDR_INFO, cat(bytes_of(odd), dlsap(kMac1, 0x800)), true},
        {"other ioctl", &s, 0x1234, good, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // with_data tells an ioctl without a data block from one with data; a stream that is
        // attached but not bound is refused even for a good request.
        kr::IoctlReply r = c.s->ioctl(c.cmd, c.data, c.with_data);
        EXPECT_EQ(r.type, M_IOCNAK);
        EXPECT_EQ(r.error, EINVAL);
    }
}

// What a bound stream receives for a frame from the wire.
TEST_F(SimethTest, ReceiveForms) {
    // Two streams share SAP 0x800 and differ only in the fast path, so one injected frame shows
    // both receive forms side by side.
    kr::Stream &fast = bound(0, 0x800);
    EXPECT_EQ(fastpath(fast, kMac1, 0x800).size(), 14u);
    kr::Stream &plain = bound(0, 0x800);
    kr::Stream &arp = bound(0, 0x806);

    // What a stream should get: nothing, the bare payload as M_DATA, or a unit-data indication
    // with the group flag clear (unitdata) or set (group). The fast path changes unicast frames
    // alone; a broadcast reaches the fast stream as an indication, too.
    enum Form { none, data, unitdata, group };
    struct Case {
        const char *name;
        std::vector<uint8_t> frame;
        int delivered;
        Form at_fast, at_plain, at_arp;
    } cases[] = {
        {"unicast ip", eth_frame(kMac0, kMac1, 0x800, 46), 2, data, unitdata, none},
        {"broadcast ip", eth_frame(kr::kEtherBroadcast, kMac1, 0x800, 46), 2, group, group, none},
        {"broadcast arp", eth_frame(kr::kEtherBroadcast, kMac1, 0x806, 28), 1, none, none, group},
        {"other mac", eth_frame(kOther, kMac1, 0x800, 46), 0, none, none, none},
        {"unknown type", eth_frame(kMac0, kMac1, 0x86dd, 46), 0, none, none, none},
        {"runt", std::vector<uint8_t>(10, 0), 0, none, none, none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The return value is the number of streams the frame was given to, so 2 for an IP frame
        // to this unit and 0 for one that is dropped.
        EXPECT_EQ(kr::simeth_inject(0, c.frame), c.delivered);
        run();
        // A frame shorter than the 14-byte header has no body; starting at end() yields an empty
        // vector instead of an iterator past the end.
        const std::vector<uint8_t> body(c.frame.size() >= 14 ? c.frame.begin() + 14 : c.frame.end(),
                                        c.frame.end());
        const std::pair<kr::Stream *, Form> checks[] = {
            {&fast, c.at_fast}, {&plain, c.at_plain}, {&arp, c.at_arp}};
        for (auto [s, form] : checks) {
            auto m = s->read();
            if (form == none) {
                EXPECT_FALSE(m.has_value());
                continue;
            }
            ASSERT_TRUE(m.has_value());
            if (form == data) {
                EXPECT_EQ(m->type, M_DATA);
                EXPECT_EQ(m->data, body);
                continue;
            }
            EXPECT_EQ(m->type, M_PROTO);
            auto u = rec_of<dl_unitdata_ind_t>(*m);
            EXPECT_EQ(u.dl_primitive, (uint32_t)DL_UNITDATA_IND);
            EXPECT_EQ(u.dl_group_address, form == group ? 1u : 0u);
            // The type is in network order in the frame: 0x08 and 0x06 give 0x806. dlsap then lays
            // it out in host order for the comparison.
            const uint16_t type = static_cast<uint16_t>(c.frame[12] << 8 | c.frame[13]);
            MacAddr dst, src;
            std::copy_n(c.frame.begin(), 6, dst.begin());
            std::copy_n(c.frame.begin() + 6, 6, src.begin());
            ASSERT_EQ(u.dl_dest_addr_length, 8u);
            ASSERT_EQ(u.dl_src_addr_length, 8u);
            EXPECT_EQ(std::vector<uint8_t>(m->data.begin() + u.dl_dest_addr_offset,
                                           m->data.begin() + u.dl_dest_addr_offset + 8),
                      dlsap(dst, type));
            EXPECT_EQ(std::vector<uint8_t>(m->data.begin() + u.dl_src_addr_offset,
                                           m->data.begin() + u.dl_src_addr_offset + 8),
                      dlsap(src, type));
            // The payload follows the record and two 8-byte addresses, hence the 16.
            EXPECT_EQ(std::vector<uint8_t>(m->data.begin() + sizeof(dl_unitdata_ind_t) + 16, m->data.end()),
                      body);
        }
    }
    const kr::SimethUnitStats st = *kr::simeth_unit_stats(0);
    // Six frames came in, and they were delivered 2 + 2 + 1 = 5 times. Each of the other three
    // falls under one counter: the foreign MAC is filtered, type 0x86dd is unclaimed and the
    // 10-byte runt is an error.
    EXPECT_EQ(st.rx_packets, 6u);
    EXPECT_EQ(st.rx_delivered, 5u);
    EXPECT_EQ(st.rx_filtered, 1u);
    EXPECT_EQ(st.rx_unclaimed, 1u);
    EXPECT_EQ(st.rx_errors, 1u);
}

// A promiscuous unit (a bridge's port) takes unicast frames for any MAC,
// but only the streams that asked for DL_PROMISC_PHYS receive those: an ip
// bound beside them gets what is addressed to the unit, broadcast and
// multicast, not the traffic the bridge forwards.
TEST_F(SimethTest, OnAPromiscuousUnitOnlyPromiscuousStreamsTakeOtherUnicast) {
    kr::SimethUnitConfig c;
    c.mac = kOther;
    c.promiscuous = true;
    ASSERT_EQ(kr::simeth_add_unit(5, c), 0);
    kr::Stream &raw = open();
    std::string err;
    ASSERT_EQ(kr::raw_plumb(raw, 5, &err), 0) << err;
    kr::Stream &ip = bound(5, 0x800);
    // The lowest bit of the first byte is set, which marks a group address.
    const MacAddr group = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    const struct Case {
        const char *name;
        std::vector<uint8_t> frame;
        bool at_ip;
    } cases[] = {
        {"unicast to another MAC", eth_frame(kMac1, kMac0, 0x800, 46), false},
        {"unicast to the unit", eth_frame(kOther, kMac0, 0x800, 46), true},
        {"broadcast", eth_frame(kr::kEtherBroadcast, kMac0, 0x800, 46), true},
        {"multicast", eth_frame(group, kMac0, 0x800, 46), true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The raw stream takes all four frames, so the count is 1 without the ip stream and 2 with
        // it.
        EXPECT_EQ(kr::simeth_inject(5, k.frame), k.at_ip ? 2 : 1);
        run();
        EXPECT_TRUE(raw.read().has_value());
        EXPECT_EQ(ip.read().has_value(), k.at_ip);
    }
    // Deliveries, not frames: 1 + 2 + 2 + 2 from the four cases.
    EXPECT_EQ(kr::simeth_unit_stats(5)->rx_delivered, 7u);
}

// A frame with an 802.1Q tag carries 4 bytes beyond the MTU: the longest
// tagged frame (1,518 bytes on a 1,500-byte MTU) leaves as a raw frame and
// as a unit-data request of SAP 0x8100; one byte more is refused and
// counted, as is an untagged frame of 1,515 bytes.
TEST_F(SimethTest, TaggedFramesMayCarryTheirTagBeyondTheMtu) {
    ASSERT_EQ(kr::simeth_set_sink(0, 4), 0);
    kr::Stream &raw = open();
    std::string err;
    ASSERT_EQ(kr::raw_plumb(raw, 0, &err), 0) << err;
    kr::Stream &vlan = bound(0, 0x8100);
    const auto tagged = [](size_t len) {
        // len is the whole frame. The tag's type 0x8100 sits at bytes 12 and 13 as the frame's
        // type, so the tag value and the inner type take the first 4 bytes of the payload, and
        // tagged(1518) has a payload of 1504.
        std::vector<uint8_t> f = eth_frame(kMac1, kMac0, 0x8100, len - 14);
        f[14] = 0x20;  // priority 1, VLAN 5
        f[15] = 0x05;
        f[16] = 0x08;  // the inner type
        f[17] = 0x00;
        return f;
    };
    const struct Case {
        const char *name;
        // Built with the table and given away by raw.write, so each case can be sent only once.
        mblk_t *mp;
        size_t sent;  // bytes on the line; 0: refused
    } cases[] = {
        {"tagged, 1518 bytes", msg(M_DATA, tagged(1518)), 1518},
        {"tagged, 1519 bytes", msg(M_DATA, tagged(1519)), 0},
        {"untagged, 1514 bytes", msg(M_DATA, eth_frame(kMac1, kMac0, 0x800, 1500)), 1514},
        {"untagged, 1515 bytes", msg(M_DATA, eth_frame(kMac1, kMac0, 0x800, 1501)), 0},
        {"802.1ad, 1518 bytes", msg(M_DATA, eth_frame(kMac1, kMac0, 0x88a8, 1504)), 1518},
    };
    uint64_t refused = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        raw.write(c.mp);
        // 1518 bytes take about 1.21 ms at 10 Mbit/s, so after 2 ms the line is free again and the
        // next case does not have to wait.
        advance(2'000'000);
        const kr::SimethSinkStats k = *kr::simeth_sink_stats(0);
        if (c.sent != 0) {
            ASSERT_FALSE(k.frames.empty());
            EXPECT_EQ(k.frames.back().bytes.size(), c.sent);
        } else {
            refused++;
        }
        // tx_errors adds up over the cases, so it is compared with a running count rather than
        // with 0 or 1.
        EXPECT_EQ(kr::simeth_unit_stats(0)->tx_errors, refused);
        // Emptying the sink makes frames.back() in the next round the frame of that case, not a
        // leftover.
        ASSERT_EQ(kr::simeth_clear_sink(0), 0);
    }
    vlan.write(unitdata_req(kMac1, 0x8100, payload(1504)));
    advance(2'000'000);
    ASSERT_EQ(kr::simeth_sink_stats(0)->frames.size(), 1u);
    EXPECT_EQ(kr::simeth_sink_stats(0)->frames[0].bytes.size(), 1518u);
    // One byte over the limit. Unlike the raw stream, a unit-data sender is told of the refusal,
    // with a DL_UDERROR_IND.
    vlan.write(unitdata_req(kMac1, 0x8100, payload(1505)));
    run();
    auto m = vlan.read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(rec_of<dl_uderror_ind_t>(*m).dl_errno, (uint32_t)DL_BADDATA);
    EXPECT_EQ(kr::simeth_unit_stats(0)->tx_errors, refused + 1);
}

// A raw promiscuous stream takes every frame of its unit whole, whatever
// its destination or type, beside a stream bound to one SAP; what it sends
// goes out as it wrote it.
TEST_F(SimethTest, RawPromiscuousStreamTakesEveryFrameWhole) {
    kr::Stream &raw = open();
    std::string err;
    ASSERT_EQ(kr::raw_plumb(raw, 0, &err), 0) << err;
    kr::Stream &ip = bound(0, 0x800);
    // The type field holds 40, below 1536, so by IEEE 802.3 it is a length and the frame has no
    // type that a SAP could match.
    std::vector<uint8_t> ieee = eth_frame(kOther, kMac1, 40, 40);
    const struct Case {
        const char *name;
        std::vector<uint8_t> frame;
        bool at_ip;
    } cases[] = {
        {"unicast ip", eth_frame(kMac0, kMac1, 0x800, 46), true},
        {"ip for another mac", eth_frame(kOther, kMac1, 0x800, 46), false},
        {"broadcast arp", eth_frame(kr::kEtherBroadcast, kMac1, 0x806, 28), false},
        {"802.3", ieee, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kr::simeth_inject(0, c.frame), c.at_ip ? 2 : 1);
        run();
        auto m = raw.read();
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->type, M_DATA);
        // The whole frame, MAC header included, whereas a bound stream gets the payload alone or
        // behind an indication.
        EXPECT_EQ(m->data, c.frame);
        EXPECT_EQ(ip.read().has_value(), c.at_ip);
    }

    ASSERT_EQ(kr::simeth_set_sink(0, 1), 0);
    // The source is not the unit's MAC, and the sink must still see it unchanged: the driver does
    // not rewrite the header of a raw frame.
    const std::vector<uint8_t> foreign = eth_frame(kMac1, kOther, 0x800, 46);  // another source
    raw.write(msg(M_DATA, foreign));
    run();
    ASSERT_EQ(kr::simeth_sink_stats(0)->frames.size(), 1u);
    EXPECT_EQ(kr::simeth_sink_stats(0)->frames[0].bytes, foreign);

    // Promiscuous levels: on an attached stream only, off only when on.
    const auto promisc = [&](kr::Stream &s, uint32_t prim, uint32_t level) {
        kr::HeadMessage m = request(s, bytes_of(dl_promiscon_req_t{prim, level}));
        return prim_of(m) == DL_OK_ACK ? ~0u : rec_of<dl_error_ack_t>(m).dl_errno;
    };
    EXPECT_EQ(promisc(raw, DL_PROMISCOFF_REQ, DL_PROMISC_MULTI), (uint32_t)DL_NOTENAB);
    EXPECT_EQ(promisc(raw, DL_PROMISCON_REQ, 9), (uint32_t)DL_UNSUPPORTED);
    EXPECT_EQ(promisc(open(), DL_PROMISCON_REQ, DL_PROMISC_PHYS), (uint32_t)DL_OUTSTATE);
    EXPECT_EQ(promisc(raw, DL_PROMISCOFF_REQ, DL_PROMISC_PHYS), ~0u);
    // With the physical level off nothing takes a foreign unicast frame any more. It is the first
    // to count as filtered; the earlier one did not, because the raw stream had received it.
    EXPECT_EQ(kr::simeth_inject(0, eth_frame(kOther, kMac1, 0x800, 46)), 0);
    EXPECT_EQ(kr::simeth_unit_stats(0)->rx_filtered, 1u);
}

// Each frame sent on a segment reaches every other unit of it.
TEST_F(SimethTest, SegmentCarriesEachFrameToEveryOtherUnit) {
    kr::SimethUnitConfig c;
    c.mac = kOther;
    ASSERT_EQ(kr::simeth_add_unit(2, c), 0);
    // A segment needs at least two different units, and each must exist. The refused calls come
    // before the valid one, so they also must not get in its way.
    EXPECT_EQ(kr::simeth_set_segment({0}), EINVAL);
    EXPECT_EQ(kr::simeth_set_segment({0, 0}), EINVAL);
    EXPECT_EQ(kr::simeth_set_segment({0, 7}), ENXIO);
    ASSERT_EQ(kr::simeth_set_segment({0, 1, 2}), 0);
    kr::Stream *s[3] = {&bound(0, 0x800), &bound(1, 0x800), &bound(2, 0x800)};

    s[0]->write(unitdata_req(kr::kEtherBroadcast, 0x800, payload(50)));
    run();
    // The sender does not hear its own broadcast.
    EXPECT_FALSE(s[0]->read().has_value());
    EXPECT_TRUE(s[1]->read().has_value());
    EXPECT_TRUE(s[2]->read().has_value());

    s[2]->write(unitdata_req(kMac1, 0x800, payload(50)));
    run();
    EXPECT_FALSE(s[0]->read().has_value());
    EXPECT_TRUE(s[1]->read().has_value());
    // Unit 0 is handed the frame for kMac1 as well and drops it by its MAC filter, so the segment
    // behaves like a shared cable, not a switch.
    EXPECT_EQ(kr::simeth_unit_stats(0)->rx_filtered, 1u);
}

TEST_F(SimethTest, PeerLinkCarriesUnitdataAndFastPath) {
    ASSERT_EQ(kr::simeth_connect(0, 1), 0);
    kr::Stream &a = bound(0, 0x800);
    kr::Stream &b = bound(1, 0x800);
    const std::vector<uint8_t> body = payload(100);

    // The line is idle, so this frame leaves during run() with no advance of the clock.
    a.write(unitdata_req(kMac1, 0x800, body));
    run();
    auto m = b.read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, M_PROTO);
    auto u = rec_of<dl_unitdata_ind_t>(*m);
    EXPECT_EQ(u.dl_group_address, 0u);
    EXPECT_EQ(std::vector<uint8_t>(m->data.begin() + u.dl_src_addr_offset,
                                   m->data.begin() + u.dl_src_addr_offset + 8),
              dlsap(kMac0, 0x800));
    EXPECT_EQ(std::vector<uint8_t>(m->data.begin() + sizeof u + 16, m->data.end()), body);

    const std::vector<uint8_t> hdr = fastpath(a, kMac1, 0x800);
    ASSERT_EQ(hdr.size(), 14u);
    a.write(msg(M_DATA, cat(hdr, body)));
    run();
    EXPECT_FALSE(b.read().has_value());  // the line is still busy with the first frame
    // The first frame's 114 bytes hold the line for 91.2 us, so 1 ms is ample for the second to
    // leave.
    advance(1'000'000);
    m = b.read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, M_PROTO);  // b has no fast path
    EXPECT_EQ(std::vector<uint8_t>(m->data.begin() + sizeof u + 16, m->data.end()), body);
    EXPECT_EQ(kr::simeth_unit_stats(0)->tx_packets, 2u);
    EXPECT_EQ(kr::simeth_unit_stats(1)->rx_delivered, 2u);
}

TEST_F(SimethTest, RefusedDatagrams) {
    kr::Stream &s = bound(0, 0x800);
    // One byte over the default MTU of 1500, which counts the payload without the MAC header.
    s.write(unitdata_req(kMac1, 0x800, payload(1501)));
    run();
    auto m = s.read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, M_PROTO);
    auto e = rec_of<dl_uderror_ind_t>(*m);
    EXPECT_EQ(e.dl_primitive, (uint32_t)DL_UDERROR_IND);
    EXPECT_EQ(e.dl_errno, (uint32_t)DL_BADDATA);

    dl_unitdata_req_t bad = unitdata_req_rec();
    bad.dl_dest_addr_length = 2;
    mblk_t *mp = msg(M_PROTO, cat(bytes_of(bad), dlsap(kMac1, 0x800)));
    mp->b_cont = msg(M_DATA, payload(10));
    s.write(mp);
    run();
    m = s.read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(rec_of<dl_uderror_ind_t>(*m).dl_errno, (uint32_t)DL_BADADDR);

    // Fast-path frames too long, too short, and on an unbound stream vanish.
    s.write(msg(M_DATA, eth_frame(kMac1, kMac0, 0x800, 1501)));
    // One byte short of a MAC header.
    s.write(msg(M_DATA, std::vector<uint8_t>(13, 1)));
    kr::Stream &unbound = open();
    attach(unbound, 0);
    unbound.write(msg(M_DATA, eth_frame(kMac1, kMac0, 0x800, 46)));
    // Of the two writes on the unbound stream only this one is answered, since an M_DATA frame
    // carries no request to report an error on. The single read below therefore gets the reply to
    // this write.
    unbound.write(unitdata_req(kMac1, 0x800, payload(46)));
    run();
    EXPECT_FALSE(s.read().has_value());
    m = unbound.read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(rec_of<dl_uderror_ind_t>(*m).dl_errno, (uint32_t)DL_OUTSTATE);
    const kr::SimethUnitStats st = *kr::simeth_unit_stats(0);
    // The long datagram, the bad address, the long and the short fast-path frame, and the two
    // writes on the unbound stream: 1 + 1 + 2 + 2. None of them reached the line.
    EXPECT_EQ(st.tx_errors, 6u);
    EXPECT_EQ(st.tx_packets, 0u);
}

// Frames that have waited leave back to back at the line rate; the queue
// fills to its high-water mark and drains below the low-water mark.
TEST_F(SimethTest, LineRateAndWaterMarks) {
    ASSERT_EQ(kr::simeth_set_sink(0), 0);
    kr::Stream &s = bound(0, 0x800);
    const std::vector<uint8_t> hdr = fastpath(s, kMac1, 0x800);
    queue_t *dq = driver_wq(s);
    const std::vector<uint8_t> frame = cat(hdr, payload(1500));  // 1514 bytes: 1211.2 us at 10 Mbit/s
    for (int i = 0; i < 20; i++) {
        s.write(msg(M_DATA, frame));
    }
    run();
    // The writes above ignored flow control, so the queue holds all that has not left. QFULL is
    // what makes canputnext report to the head that it must wait.
    EXPECT_NE(dq->q_flag & QFULL, 0u);
    EXPECT_EQ(canputnext(s.head_wq()), 0);
    EXPECT_EQ(kr::simeth_sink_stats(0)->packets, 1u);  // the rest wait for the line
    // Read after the first frame has left, so it covers the frames still queued.
    const size_t full = dq->q_count;

    advance(10'000'000);
    const uint64_t mid = kr::simeth_sink_stats(0)->packets;
    // Frames leave at 0, 1.2112, 2.4224 ms and so on, so by 10 ms there are 1 + 8 = 9. The bounds
    // allow one either way.
    EXPECT_GE(mid, 8u);
    EXPECT_LE(mid, 10u);
    // The first frame was gone before full was read, so mid frames at the sink mean mid - 1 taken
    // from the queue; 9 sent leaves full less 8 * 1514.
    EXPECT_EQ(dq->q_count, full - (mid - 1) * 1514);

    advance(20'000'000);
    const kr::SimethSinkStats k = *kr::simeth_sink_stats(0);
    EXPECT_EQ(k.packets, 20u);
    EXPECT_EQ(k.bytes, 20u * 1514);
    // 20 frames have 19 gaps of 1514 * 8 bits at 100 ns a bit, 1,211,200 ns each. An exact match
    // means that no time is lost between frames; the 30 ms advanced cover the 23.0 ms needed.
    EXPECT_EQ(k.last - k.first, 19 * 1'211'200);
    EXPECT_EQ(dq->q_count, 0u);
    EXPECT_EQ(dq->q_flag & QFULL, 0u);
    EXPECT_NE(canputnext(s.head_wq()), 0);
    EXPECT_EQ(k.by_type.at(0x800).packets, 20u);
}

// On a fast line a waiting frame leaves the moment the one before has
// left, to the ns, not at the next clock tick: on 1 Gbit/s a 1514-byte
// frame takes 12,112 ns, and the far end has k + 1 frames after k of them.
TEST_F(SimethTest, FramesLeaveWhenTheLineFrees) {
    // Unit 0 is removed and added again to change its rate; this works because no stream is
    // attached to it yet.
    ASSERT_EQ(kr::simeth_remove_unit(0), 0);
    kr::SimethUnitConfig c;
    c.mac = kMac0;
    c.rate_bps = 1'000'000'000;
    ASSERT_EQ(kr::simeth_add_unit(0, c), 0);
    ASSERT_EQ(kr::simeth_set_sink(0), 0);
    kr::Stream &s = bound(0, 0x800);
    const std::vector<uint8_t> frame = cat(fastpath(s, kMac1, 0x800), payload(1500));
    for (int i = 0; i < 8; i++) {
        s.write(msg(M_DATA, frame));
    }
    run();
    EXPECT_EQ(kr::simeth_sink_stats(0)->packets, 1u);
    for (uint64_t k = 1; k < 8; k++) {
        // One ns short of a frame time the count must still be k, and the next ns brings k + 1.
        // The two steps together make 12,112 ns, so the loop stays in step with the line for all
        // seven waiting frames.
        advance(12'111);
        EXPECT_EQ(kr::simeth_sink_stats(0)->packets, k) << k;
        advance(1);
        EXPECT_EQ(kr::simeth_sink_stats(0)->packets, k + 1) << k;
    }
    EXPECT_EQ(kr::simeth_sink_stats(0)->last - kr::simeth_sink_stats(0)->first, 7 * 12'112);
}

TEST_F(SimethTest, ShortFramesOccupyMinimumFrame) {
    ASSERT_EQ(kr::simeth_set_sink(0), 0);
    kr::Stream &s = bound(0, 0x800);
    for (int i = 0; i < 10; i++) {
        s.write(unitdata_req(kMac1, 0x800, payload(28)));  // 42-byte frames
    }
    run();
    advance(5'000'000);
    const kr::SimethSinkStats k = *kr::simeth_sink_stats(0);
    EXPECT_EQ(k.packets, 10u);
    // The sink counts the frames' real size, 14 + 28 = 42 bytes each; the 60-byte minimum affects
    // the time on the line but not the byte count.
    EXPECT_EQ(k.bytes, 420u);
    EXPECT_EQ(k.last - k.first, 9 * 48'000);  // 60 bytes at 10 Mbit/s
}

TEST_F(SimethTest, StreamsOfOneUnitShareItsLine) {
    ASSERT_EQ(kr::simeth_set_sink(0), 0);
    kr::Stream &a = bound(0, 0x800);
    kr::Stream &b = bound(0, 0x806);
    for (int i = 0; i < 5; i++) {
        a.write(unitdata_req(kMac1, 0x800, payload(1500)));
        b.write(unitdata_req(kMac1, 0x806, payload(1500)));
    }
    run();
    advance(50'000'000);
    const kr::SimethSinkStats k = *kr::simeth_sink_stats(0);
    EXPECT_EQ(k.packets, 10u);
    // Ten frames from two queues are 9 frame times apart from first to last, the same as from one
    // queue. Separate lines would finish in about half the time.
    EXPECT_EQ(k.last - k.first, 9 * 1'211'200);
}

TEST_F(SimethTest, FlushEmptiesWriteQueue) {
    ASSERT_EQ(kr::simeth_set_sink(0), 0);
    kr::Stream &s = bound(0, 0x800);
    for (int i = 0; i < 8; i++) {
        s.write(unitdata_req(kMac1, 0x800, payload(1500)));
    }
    run();
    // The frame that left during run() is beyond the reach of a flush, so the count is taken first
    // and must stay as it is.
    const uint64_t sent = kr::simeth_sink_stats(0)->packets;
    ASSERT_GT(driver_wq(s)->q_count, 0u);
    const uint8_t flag = FLUSHRW;
    // An M_FLUSH message carries its flags in the first byte; FLUSHRW asks for both sides. msg
    // copies the byte, so the local variable may go out of scope.
    s.write(msg(M_FLUSH, std::span<const uint8_t>(&flag, 1)));
    run();
    EXPECT_EQ(driver_wq(s)->q_count, 0u);
    // Far longer than the 9.7 ms the eight frames would need, so a frame that survived the flush
    // would have shown up.
    advance(100'000'000);
    EXPECT_EQ(kr::simeth_sink_stats(0)->packets, sent);
}

TEST_F(SimethTest, SinkKeepsLastFramesAndCountsByType) {
    ASSERT_EQ(kr::simeth_set_sink(0, 2), 0);
    kr::Stream &s = bound(0, 0x800);
    s.write(unitdata_req(kMac1, 0x800, payload(100, 1)));
    // The stream is bound to 0x800, but the frame's type is taken from the SAP in the destination
    // address, so this one goes out as 0x806.
    s.write(unitdata_req(kMac1, 0x806, payload(50, 2)));
    s.write(unitdata_req(kMac1, 0x800, payload(200, 3)));
    run();
    advance(10'000'000);
    const kr::SimethSinkStats k = *kr::simeth_sink_stats(0);
    EXPECT_EQ(k.packets, 3u);
    // The totals cover all three frames although only two are kept: three 14-byte headers and 100
    // + 50 + 200 bytes of payload.
    EXPECT_EQ(k.bytes, 3u * 14 + 350);
    EXPECT_EQ(k.by_type.at(0x800).packets, 2u);
    EXPECT_EQ(k.by_type.at(0x800).bytes, 2u * 14 + 300);
    EXPECT_EQ(k.by_type.at(0x806).packets, 1u);
    ASSERT_EQ(k.frames.size(), 2u);
    // Kept frames are in order of departure, oldest first; the first of the three has been pushed
    // out.
    EXPECT_EQ(k.frames[0].bytes, cat(eth_frame(kMac1, kMac0, 0x806, 0), payload(50, 2)));
    EXPECT_EQ(k.frames[1].bytes, cat(eth_frame(kMac1, kMac0, 0x800, 0), payload(200, 3)));
    EXPECT_EQ(k.frames[1].time, k.last);

    ASSERT_EQ(kr::simeth_clear_sink(0), 0);
    EXPECT_EQ(kr::simeth_sink_stats(0)->packets, 0u);
    // Choosing another far end ends the sink, and its statistics go with it: the call returns no
    // value instead of zeros.
    ASSERT_EQ(kr::simeth_set_discard(0), 0);
    EXPECT_FALSE(kr::simeth_sink_stats(0).has_value());
}

TEST_F(SimethTest, PcapCaptureFile) {
    const std::string path = ::testing::TempDir() + "net_simeth_test.pcap";
    ASSERT_EQ(kr::simeth_set_pcap(0, path), 0);
    kr::Stream &s = bound(0, 0x800);
    // Moves the simulated clock off zero, so that the seconds field of the record header is
    // checked as well.
    advance(3'000'000'000);
    s.write(unitdata_req(kMac1, 0x800, payload(100)));
    run();
    advance(5'000'000);
    s.write(unitdata_req(kMac1, 0x806, payload(30)));
    run();
    ASSERT_EQ(kr::simeth_set_discard(0), 0);  // closes the file

    // libpcap reads it back.
    kr::PcapSummary sum;
    std::string err;
    EXPECT_TRUE(kr::pcap_check(path, &sum, &err)) << err;
    EXPECT_EQ(sum.records, 2u);
    EXPECT_EQ(sum.linktype, 1);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The contents are already in f, so the file can go before the checks, and a failed ASSERT
    // leaves nothing behind.
    std::remove(path.c_str());
    // Copies instead of casting, since the second record starts at 154, which is not a multiple of
    // 4. Values are read in host order, as the file is written.
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, f.data() + at, 4);
        return v;
    };
    auto u16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, f.data() + at, 2);
        return v;
    };
    // A 24-byte file header, then for each frame a 16-byte record header and its bytes: 14 + 100
    // and 14 + 30. These sizes give the offsets used below.
    ASSERT_EQ(f.size(), 24u + 16 + 114 + 16 + 44);
    // This magic number marks a pcap file with microsecond timestamps; the version that follows is
    // 2.4.
    EXPECT_EQ(u32(0), 0xa1b2c3d4u);
    EXPECT_EQ(u16(4), 2u);
    EXPECT_EQ(u16(6), 4u);
    EXPECT_EQ(u32(8), 0u);
    EXPECT_EQ(u32(16), 65535u);
    EXPECT_EQ(u32(20), 1u);  // Ethernet
    // Each frame found the line idle: it left at once.
    const uint64_t t1 = uint64_t{u32(24)} * 1'000'000 + u32(28);
    EXPECT_EQ(t1, 3'000'000u);
    // The captured and the original length are equal because the frame was not cut.
    EXPECT_EQ(u32(32), 114u);
    EXPECT_EQ(u32(36), 114u);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 40, f.begin() + 154),
              cat(eth_frame(kMac1, kMac0, 0x800, 0), payload(100)));
    const uint64_t t2 = uint64_t{u32(154)} * 1'000'000 + u32(158);
    // 3 s plus the 5 ms advanced between the two writes, in microseconds.
    EXPECT_EQ(t2, 3'005'000u);
    EXPECT_EQ(u32(162), 44u);
    EXPECT_EQ(u32(166), 44u);
}

TEST_F(SimethTest, UnitConfiguration) {
    kr::SimethUnitConfig c;
    EXPECT_EQ(kr::simeth_add_unit(0, c), EEXIST);
    c.mtu = 0;
    EXPECT_EQ(kr::simeth_add_unit(3, c), EINVAL);
    // Restored so that the next refusal can only come from the water marks.
    c.mtu = 1500;
    c.lowat = c.hiwat + 1;
    EXPECT_EQ(kr::simeth_add_unit(3, c), EINVAL);
    EXPECT_EQ(kr::simeth_remove_unit(3), ENXIO);
    EXPECT_EQ(kr::simeth_set_peer(0, 3), ENXIO);
    EXPECT_EQ(kr::simeth_set_sink(3), ENXIO);
    // The result is negative because 0 and above are delivery counts.
    EXPECT_EQ(kr::simeth_inject(3, eth_frame(kMac0, kMac1, 0x800, 46)), -ENXIO);
    EXPECT_EQ(kr::simeth_ifname(3), "simeth3");
    // The refused additions above must not have left a unit 3 behind.
    EXPECT_EQ(kr::simeth_units(), (std::vector<uint32_t>{0, 1}));

    kr::Stream &s = open();
    attach(s, 1);
    // An attached stream is enough to hold its unit, and with it the driver; a bind is not needed.
    EXPECT_EQ(kr::simeth_remove_unit(1), EBUSY);
    EXPECT_EQ(kr::simeth_uninstall(), EBUSY);
    EXPECT_EQ(kr::simeth_unit_stats(1)->streams, 1u);
}

// Closing with frames queued and the line timer armed frees everything
// (checked by the fixture); a frame in flight to a removed peer is dropped.
TEST_F(SimethTest, CloseWithBacklog) {
    kr::SimethUnitConfig c;
    c.mac = kOther;
    ASSERT_EQ(kr::simeth_add_unit(2, c), 0);
    ASSERT_EQ(kr::simeth_set_peer(0, 2), 0);
    // Unit 0 keeps sending although its peer is gone, so its frames have nowhere to arrive.
    ASSERT_EQ(kr::simeth_remove_unit(2), 0);
    kr::Stream &s = bound(0, 0x800);
    for (int i = 0; i < 10; i++) {
        s.write(unitdata_req(kMac1, 0x800, payload(1500)));
    }
    run();
    EXPECT_GT(driver_wq(s)->q_count, 0u);
    // Closes the stream while its queue is still full, so s and its queues must not be used from
    // here on.
    streams_.clear();
    run();
    // Runs the clock well past the time the armed line timer was due, so a timer that outlived its
    // stream would act within the test.
    advance(100'000'000);
    EXPECT_EQ(kr::simeth_unit_stats(0)->streams, 0u);
}

}  // namespace
