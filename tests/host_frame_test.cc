// The host's control-socket frames and the running of long requests in
// pieces, against korvo in the simulation engine: a request sent in pieces
// must leave the same state and get the same answer as the same request
// sent whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "control_frame.h"
#include "korvo_config_fixture.h"

namespace korvo_test {
namespace {

using korvo_host::RequestRun;

template <typename T>
std::vector<uint8_t> repeat(const T &rec, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; i++) {
        put_bytes(out, rec);
    }
    return out;
}

class PiecesTest : public ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        root_ = new_root();
        ASSERT_NE(root_, 0u);
        cbq_add_class_req d = add_class_rec(ifh_, "other", root_);
        d.isdefault = 1;
        ASSERT_NE(new_class(d), 0u);
        whole_ = open_control();
        pieces_ = open_control();
    }

    // The request through RequestRun, one ioctl per piece.
    static kr::IoctlReply in_pieces(kr::Stream &s, int cmd, const std::vector<uint8_t> &data, size_t *n) {
        korvo_host::Request r;
        r.cmd = cmd;
        r.data_off = sizeof(krf_header) + sizeof(krf_ioctl);
        r.buf.assign(r.data_off, 0);
        r.buf.insert(r.buf.end(), data.begin(), data.end());
        r.data_len = data.size();
        RequestRun run(std::move(r));
        *n = 0;
        while (!run.done()) {
            RequestRun::Piece p = run.next();
            run.answer(s.ioctl(p.cmd, p.data, p.with_data));
            ++*n;
        }
        EXPECT_EQ(*n <= run.pieces(), true);
        std::span<const uint8_t> d = run.data();
        return kr::IoctlReply{run.type(), run.error(), run.rval(), d.size(), {d.begin(), d.end()}};
    }

    uint32_t root_ = 0;
    kr::Stream *whole_ = nullptr;
    kr::Stream *pieces_ = nullptr;
};

// Every command the host may send in pieces, with a request long enough
// for several pieces; some fail in a later piece, one ends in a record cut
// short.  Stream settings are compared through what the two streams show
// afterwards.
TEST_F(PiecesTest, APieceByPieceRequestAnswersAsTheWholeOne) {
    const size_t many = 3 * korvo_host::kPieceRecords + 7;
    auto u32s = [&](uint32_t first) {
        std::vector<uint8_t> b;
        for (size_t i = 0; i < many; i++) {
            put_bytes(b, static_cast<uint32_t>(first + i));
        }
        return b;
    };
    std::vector<uint8_t> signals = repeat(cbq_signo_req{10}, many);
    std::memcpy(signals.data() + 4 * (2 * korvo_host::kPieceRecords + 3), "\xff\xff\xff\xff", 4);  // -1
    cbq_get_iface_req gi{};
    gi.ifhandle = ifh_;
    gi.ifname = counted_name("x");  // a length is needed, even when looking up by handle
    std::vector<uint8_t> ifaces = repeat(gi, 400);
    gi.ifhandle = 0x7777;  // no such direction: the 301st record fails
    std::memcpy(ifaces.data() + 300 * sizeof gi, &gi, sizeof gi);
    cbq_get_class_req gc{};
    gc.ifhandle = ifh_;
    gc.clhandle = CBQ_HDL_DEFAULT;
    cbq_cl_stats_req cs{};
    cs.ifhandle = ifh_;
    cs.clhandle = root_;
    std::vector<uint8_t> cut = u32s(1);
    cut.resize(cut.size() + 2);

    struct Case {
        const char *name;
        int cmd;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {"event masks", CBQ_SET_EVENT_MASK, u32s(0x100)},
        {"event masks, the last record cut short", CBQ_SET_EVENT_MASK, cut},
        {"read buffer sizes", CBQ_SET_BUF_SIZE, u32s(4096)},
        {"signals, one of them negative", CBQ_ENABLE_SIGNAL, signals},
        {"signals off", CBQ_DISABLE_SIGNAL, repeat(cbq_signo_req{0}, many)},
        {"event mask read back", CBQ_GET_EVENT_MASK, u32s(0)},
        {"interface counts", CBQ_GET_NUM_IFACES, u32s(0)},
        {"filter counts", CBQ_GET_NUM_FL, u32s(0)},
        {"interfaces, one unknown", CBQ_GET_IFACE, ifaces},
        {"class counts", CBQ_GET_NUM_CLASSES, repeat(cbq_cl_count_req{ifh_, 0, 0}, many)},
        {"binding counts", CBQ_GET_NUM_CL_FL, repeat(cbq_cl_count_req{ifh_, root_, 0}, many)},
        {"classes", CBQ_GET_CLASS, repeat(gc, 1200)},
        {"class statistics", CBQ_GET_CL_STATS, repeat(cs, 2000)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NE(korvo_host::piece_record_size(k.cmd), 0u);
        kr::IoctlReply w = command(*whole_, k.cmd, k.data);
        size_t n = 0;
        kr::IoctlReply p = in_pieces(*pieces_, k.cmd, k.data, &n);
        EXPECT_GT(n, 1u);
        EXPECT_EQ(p.type, w.type);
        EXPECT_EQ(p.error, w.error);
        EXPECT_EQ(p.data, w.data);
        const std::vector<uint8_t> ask(4, 0);
        EXPECT_EQ(command(*pieces_, CBQ_GET_EVENT_MASK, ask).data,
                  command(*whole_, CBQ_GET_EVENT_MASK, ask).data);
        EXPECT_EQ(pieces_->read_hiwat(), whole_->read_hiwat());
        EXPECT_EQ(driver_of(*pieces_)->signo, driver_of(*whole_)->signo);
    }
}

// What the host never sends in pieces: the daemon's configuration
// commands (one ioctl, all of it or up to the failing record) and the list
// queries (one call covers the buffer).
TEST_F(PiecesTest, ConfigurationAndListsGoDownWhole) {
    for (int cmd : {CBQ_ENTER_CONFIG, CBQ_ADD_CLASS, CBQ_SET_IF_STATUS, CBQ_RESET_CL_STATS, CBQ_LIST_IFACES,
                    CBQ_LIST_CL_NAMES, CBQ_GET_FILTER, 0x5126}) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(korvo_host::piece_record_size(cmd), 0u);
        korvo_host::Request r;
        r.cmd = cmd;
        r.buf.assign(24 + 65536, 0);
        r.data_off = 24;
        r.data_len = 65536;
        RequestRun run(std::move(r));
        EXPECT_EQ(run.pieces(), 1u);
        EXPECT_EQ(run.next().data.size(), 65536u);
    }
}

// The host never writes a frame above its own limit: an acknowledgement
// whose data would not fit becomes a NAK of EOVERFLOW.
TEST(AckFrames, TheLargestFitsAndOneMoreIsRefused) {
    struct Case {
        size_t count;
        bool ack;
        uint16_t type;
        int error;
        uint32_t length;
    };
    const Case cases[] = {
        {0, true, KRF_ACK, 0, sizeof(krf_ack)},
        {96, true, KRF_ACK, 0, sizeof(krf_ack) + 96},
        {KRF_MAX_DATA, true, KRF_ACK, 0, KRF_MAX_PAYLOAD},
        {KRF_MAX_DATA + 1, true, KRF_NAK, EOVERFLOW, sizeof(krf_ack)},
        {500, false, KRF_NAK, 0, sizeof(krf_ack)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.count);
        size_t count = k.count;
        std::vector<uint8_t> f = korvo_host::ack_frame_head(9, k.ack, 0, 0, &count);
        ASSERT_EQ(f.size(), sizeof(krf_header) + sizeof(krf_ack));
        auto h = cbq_wire_get<krf_header>(f.data());
        auto a = cbq_wire_get<krf_ack>(f.data() + sizeof h);
        EXPECT_EQ(h.type, k.type);
        EXPECT_EQ(h.length, k.length);
        EXPECT_LE(h.length, KRF_MAX_PAYLOAD);
        EXPECT_EQ(h.tag, 9u);
        EXPECT_EQ(a.error, k.error);
        EXPECT_EQ(a.count, count);
        EXPECT_EQ(h.length, sizeof(krf_ack) + count);
    }
}

}  // namespace
}  // namespace korvo_test
