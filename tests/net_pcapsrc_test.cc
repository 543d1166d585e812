// Recorded traffic as a source: captures written by the test (pcap and
// pcapng, Ethernet and raw IP) replayed on simeth0 with korvo and ip above
// it: each side of the conversation through its own direction, at the
// capture's times or scaled, looped; oversized, foreign and cut records
// skipped; broken files refused with the file and the record named.
#include <gtest/gtest.h>

#include <platform/ipmod.h>
#include <platform/log.h>
#include <platform/pcapsrc.h>
#include <platform/simeth.h>

#include <sys/cmn_err.h>

#include <cstdio>
#include <string>
#include <vector>

#include "korvo_fixture.h"
#include "net_packets.h"
#include "pcap_writer.h"

namespace korvo_test {
namespace {

constexpr int64_t kMs = 1'000'000;
const uint32_t kLocal = kr::ipv4(10, 0, 0, 1);
const uint32_t kRemote = kr::ipv4(10, 0, 1, 2);

class PcapReplayTest : public KorvoFixture {
protected:
    void SetUp() override {
        KorvoFixture::SetUp();
        install_net();
        kr::SimethUnitConfig c;
        c.mac = {0x02, 0, 0, 0, 0, 0x10};
        c.rate_bps = 100'000'000;
        ASSERT_EQ(kr::simeth_add_unit(0, c), 0);
        ASSERT_EQ(kr::simeth_set_sink(0, 64), 0);
        ip_ = open_interface(0, {"ip"});
        ASSERT_NE(ip_, nullptr);
        plumb_ip(*ip_, 0);
        path_ = ::testing::TempDir() + "net_pcapsrc_test_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".cap";
        t0_ = gethrtime() + 1'000'000'000;
    }
    void TearDown() override {
        replay_.reset();
        std::remove(path_.c_str());
        KorvoFixture::TearDown();
    }

    // A short HTTP exchange: handshake, request, response, at 0, 10, 20,
    // ... ms of capture time (from 1000 s on the capture's clock).
    static std::vector<std::vector<uint8_t>> exchange() {
        TcpConv c({kLocal, kRemote, 1025, 80});
        std::vector<std::vector<uint8_t>> d = c.handshake();
        d.push_back(c.from_client("GET /a HTTP/1.1\r\nHost: srv\r\n\r\n"));
        d.push_back(c.from_server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
        d.push_back(c.from_client());
        return d;
    }
    static std::vector<CaptureRecord> records(const std::vector<std::vector<uint8_t>> &dgs, bool ether,
                                              int64_t step = 10 * kMs) {
        std::vector<CaptureRecord> r;
        for (size_t i = 0; i < dgs.size(); i++) {
            r.push_back(
                {1000'000'000'000 + static_cast<int64_t>(i) * step, ether ? ether_frame(dgs[i]) : dgs[i]});
        }
        return r;
    }

    bool start(kr::PcapReplayConfig cfg, std::string *err = nullptr) {
        cfg.path = path_;
        cfg.ppa = 0;
        if (cfg.start == 0) {
            cfg.start = t0_;
        }
        std::string e;
        replay_ = kr::PcapReplay::start(*ip_, cfg, &e);
        if (err != nullptr) {
            *err = e;
        }
        return replay_ != nullptr;
    }
    // The sink's frames: their times relative to t0 and their datagrams.
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> sent() {
        std::vector<std::pair<int64_t, std::vector<uint8_t>>> out;
        const kr::SimethSinkStats st = *kr::simeth_sink_stats(0);
        for (const kr::SimethFrame &f : st.frames) {
            out.push_back({f.time - t0_, std::vector<uint8_t>(f.bytes.begin() + 14, f.bytes.end())});
        }
        return out;
    }
    uint64_t received() {
        std::optional<kr::IpRxCount> c = kr::ip_rx_count(*ip_, {kRemote, kLocal, kr::kIpProtoTcp, 80, 1025});
        return c ? c->packets : 0;
    }
    static size_t warnings() {
        size_t n = 0;
        for (const kr::ConsoleRecord &r : kr::console_records()) {
            n += r.level == CE_WARN;
        }
        return n;
    }

    kr::Stream *ip_ = nullptr;
    std::string path_;
    hrtime_t t0_ = 0;
    std::unique_ptr<kr::PcapReplay> replay_;
};

// The local host is the source of the first packet: its packets leave
// through the outbound direction at their capture times, the server's
// arrive on the unit and reach ip through the inbound direction.
TEST_F(PcapReplayTest, EthernetCaptureBothSidesAtTheirTimes) {
    const auto dgs = exchange();
    ASSERT_TRUE(write_capture(path_, pcap_bytes(kLinkEthernet, 65535, records(dgs, true))));
    ASSERT_TRUE(start({}));
    engine().advance_to(t0_ + 200 * kMs);
    const auto s = sent();
    ASSERT_EQ(s.size(), 4u);  // SYN, ACK, request, ACK
    const size_t at[] = {0, 2, 3, 5};
    for (size_t i = 0; i < s.size(); i++) {
        EXPECT_EQ(s[i].first, static_cast<int64_t>(at[i]) * 10 * kMs) << i;
        EXPECT_EQ(s[i].second, dgs[at[i]]) << i;
    }
    EXPECT_EQ(received(), 2u);  // SYN+ACK, response
    const kr::PcapReplayStats st = replay_->stats();
    EXPECT_EQ(st.records, 6u);
    EXPECT_EQ(st.sent_out, 4u);
    EXPECT_EQ(st.sent_in, 2u);
    EXPECT_EQ(st.rounds, 1u);
    EXPECT_TRUE(st.finished);
    EXPECT_TRUE(st.error.empty());
}

// pcapng with raw IP records, twice as fast, looped: the second round
// starts one period (the span plus the mean gap) after the first.
TEST_F(PcapReplayTest, PcapngRawScaledAndLooped) {
    const auto dgs = exchange();
    ASSERT_TRUE(write_capture(path_, pcapng_bytes(kLinkRaw, 65535, records(dgs, false))));
    kr::PcapReplayConfig cfg;
    cfg.speed = 2;
    cfg.loop = true;
    ASSERT_TRUE(start(cfg));
    engine().advance_to(t0_ + 55 * kMs);  // the span is 25 ms, the period 30 ms
    const auto s = sent();
    ASSERT_EQ(s.size(), 8u);
    const int64_t want[] = {0, 10, 15, 25, 30, 40, 45, 55};
    for (size_t i = 0; i < s.size(); i++) {
        EXPECT_EQ(s[i].first, want[i] * kMs) << i;
    }
    EXPECT_EQ(received(), 4u);
    replay_->stop();
    engine().advance(kMs * 1000);
    EXPECT_EQ(sent().size(), 8u);
    EXPECT_EQ(replay_->stats().rounds, 3u);  // the third had begun: its first record was read
    EXPECT_FALSE(replay_->stats().finished);
}

// Given local networks decide the sides: with the server's network local,
// the roles turn round; packets of neither side are skipped.
TEST_F(PcapReplayTest, LocalNetworksDecideTheSides) {
    auto dgs = exchange();
    dgs.push_back(udp_datagram({kr::ipv4(192, 168, 0, 1), kr::ipv4(192, 168, 0, 2), 1, 2}, "x"));
    ASSERT_TRUE(write_capture(path_, pcap_bytes(kLinkRaw, 65535, records(dgs, false), true)));
    kr::PcapReplayConfig cfg;
    cfg.local = {{kr::ipv4(10, 0, 1, 0), 0xffffff00U}};
    ASSERT_TRUE(start(cfg));
    engine().advance_to(t0_ + kMs * 1000);
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(replay_->stats().sent_in, 4u);
    EXPECT_EQ(replay_->stats().skipped, 1u);
}

// Records longer than the link's MTU (segmentation offload) are counted
// and skipped with one warning; non-IP frames and records holding only
// part of their datagram are skipped.
TEST_F(PcapReplayTest, OversizedForeignAndCutRecordsAreSkipped) {
    std::vector<CaptureRecord> r = records(exchange(), true);
    const auto big = tcp_datagram({kLocal, kRemote, 1025, 80}, kTcpAck, 1, 1, std::string(2960, 'b'));
    r.push_back({r.back().t + kMs, ether_frame(big)});
    r.push_back({r.back().t + kMs, ether_frame(big)});
    std::vector<uint8_t> arp = ether_frame(std::vector<uint8_t>(28, 0));
    arp[12] = 0x08;
    arp[13] = 0x06;
    r.push_back({r.back().t + kMs, arp});
    std::vector<uint8_t> cut = ether_frame(tcp_datagram({kLocal, kRemote, 1025, 80}, kTcpAck, 1, 1, "xyz"));
    cut.resize(cut.size() - 2);
    r.push_back({r.back().t + kMs, cut, static_cast<uint32_t>(cut.size() + 2)});
    ASSERT_TRUE(write_capture(path_, pcap_bytes(kLinkEthernet, 65535, r)));
    kr::clear_console();
    ASSERT_TRUE(start({}));
    engine().advance_to(t0_ + kMs * 1000);
    const kr::PcapReplayStats st = replay_->stats();
    EXPECT_EQ(st.oversize, 2u);
    EXPECT_EQ(st.skipped, 2u);
    EXPECT_EQ(st.sent_out + st.sent_in, 6u);
    EXPECT_EQ(sent().size(), 4u);
    EXPECT_EQ(warnings(), 1u);
    EXPECT_NE(kr::console_records().back().text.find("record 7"), std::string::npos);
}

// Broken files are refused, naming the file and, where one is at fault,
// the record.
TEST_F(PcapReplayTest, BrokenCapturesAreRefused) {
    const std::vector<uint8_t> good = pcap_bytes(kLinkEthernet, 65535, records(exchange(), true));
    std::vector<uint8_t> magic = good;
    magic[0] = 0x00;
    std::vector<uint8_t> short_header(good.begin(), good.begin() + 10);
    std::vector<uint8_t> cut_record(good.begin(), good.end() - 5);
    std::vector<uint8_t> cut_record_header(good.begin(), good.begin() + 24 + 16 + 54 + 8);
    std::vector<uint8_t> snap = pcap_bytes(kLinkEthernet, 60, records(exchange(), true));
    std::vector<uint8_t> snap_ng = pcapng_bytes(kLinkEthernet, 60, records(exchange(), true));
    std::vector<uint8_t> linktype = pcap_bytes(113, 65535, records(exchange(), true));
    struct Case {
        const char *name;
        const std::vector<uint8_t> *bytes;
        const char *want;  // part of the message after the file name
    } cases[] = {
        {"wrong magic", &magic, ": not a readable pcap or pcapng capture: "},
        {"file header cut", &short_header, ": not a readable pcap or pcapng capture: "},
        {"last record cut", &cut_record, ": record 6: truncated"},
        {"record header cut", &cut_record_header, ": record 2: truncated"},
        {"record beyond the snap length", &snap,
         ": record 4: 84 captured bytes, more than the snap length of 60"},
        {"pcapng record beyond the snap length", &snap_ng, ": record 4: invalid packet capture length 84"},
        {"other link type", &linktype, ": link type LINUX_SLL (113) is neither Ethernet nor raw IP"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(write_capture(path_, *k.bytes));
        std::string err;
        EXPECT_FALSE(start({}, &err));
        EXPECT_EQ(err.rfind(path_ + k.want, 0), 0u) << err;
    }
    std::string err;
    std::remove(path_.c_str());
    EXPECT_FALSE(start({}, &err));
    EXPECT_EQ(err.rfind(path_ + ": not a readable", 0), 0u) << err;
    ASSERT_TRUE(write_capture(path_, good));
    kr::PcapReplayConfig cfg;
    cfg.speed = 0;
    EXPECT_FALSE(start(cfg, &err));
    EXPECT_TRUE(sent().empty());
}

// A file that breaks between two rounds ends the replay with a warning;
// what was sent stays sent.
TEST_F(PcapReplayTest, AFileBrokenDuringTheReplayEndsIt) {
    const std::vector<uint8_t> good = pcap_bytes(kLinkEthernet, 65535, records(exchange(), true));
    ASSERT_TRUE(write_capture(path_, good));
    kr::PcapReplayConfig cfg;
    cfg.loop = true;
    ASSERT_TRUE(start(cfg));
    engine().advance_to(t0_ + 30 * kMs);
    // A new file in its place (the replay reads the old one to its end).
    ASSERT_TRUE(write_capture(path_ + ".new", std::vector<uint8_t>(good.begin(), good.begin() + 100)));
    ASSERT_EQ(std::rename((path_ + ".new").c_str(), path_.c_str()), 0);
    kr::clear_console();
    engine().advance_to(t0_ + kMs * 1000);
    const kr::PcapReplayStats st = replay_->stats();
    EXPECT_TRUE(st.finished);
    EXPECT_EQ(st.error.rfind(path_ + ": record 2: truncated", 0), 0u) << st.error;
    EXPECT_EQ(warnings(), 1u);
    EXPECT_EQ(st.rounds, 1u);  // the second never began
}

}  // namespace
}  // namespace korvo_test
