// Recorded traffic as a source of korvo-host's topology: a capture is
// replayed on its link, a broken one is refused with the file and the
// record named while the host runs on, and the topology file's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client.h"
#include "host_process.h"
#include "net_packets.h"
#include "pcap_writer.h"

namespace korvo_test {
namespace {

std::vector<CaptureRecord> exchange_records() {
    TcpConv c({0x0a000001, 0x0a000102, 1025, 80});
    std::vector<std::vector<uint8_t>> d = c.handshake();
    d.push_back(c.from_client("GET / HTTP/1.1\r\nHost: srv\r\n\r\n"));
    d.push_back(c.from_server("HTTP/1.1 200 OK\r\n\r\n"));
    d.push_back(c.from_client());
    std::vector<CaptureRecord> r;
    for (size_t i = 0; i < d.size(); i++) {
        // Times rise by 1,000,000 per frame, so the sixth record is stamped 1,005,000,000 and file
        // order is also time order.
        r.push_back({1'000'000'000 + static_cast<int64_t>(i) * 1'000'000, ether_frame(d[i])});
    }
    return r;
}

TEST(HostCaptures, ABrokenCaptureIsRefusedAndTheRestRuns) {
    TempDir caps;
    const std::vector<uint8_t> good = pcap_bytes(kLinkEthernet, 65535, exchange_records());
    const std::string good_path = caps.path() + "/web.pcap";
    const std::string bad_path = caps.path() + "/cut.pcap";
    ASSERT_TRUE(write_capture(good_path, good));
    // Dropping the last 5 bytes cuts into the final frame's data and leaves the five records
    // before it whole, hence the refusal at record 6.
    ASSERT_TRUE(write_capture(bad_path, std::vector<uint8_t>(good.begin(), good.end() - 5)));
    // The broken capture is listed first, so the good one replays only if the host carries on past
    // a refused source. The local prefix covers the client's address but not the server's, and so
    // decides which frames count as out and which as in.
    const std::string topology =
        "links:\n"
        "  - name: simeth0\n"
        "    rate: 10M\n"
        "    far_end: sink\n"
        "sources:\n"
        "  - link: simeth0\n"
        "    kind: pcap\n"
        "    file: " +
        bad_path +
        "\n"
        "  - link: simeth0\n"
        "    kind: pcap\n"
        "    file: " +
        good_path +
        "\n"
        "    local: 10.0.0.0/24\n"
        "    speed: 10\n";
    HostProcess host(KORVO_HOST_BIN, topology);
    ASSERT_TRUE(host.ready()) << host.err_text();
    EXPECT_NE(host.err_text().find("korvo-host: simeth0: capture refused: " + bad_path +
                                   ": record 6: truncated dump file"),
              std::string::npos)
        << host.err_text();
    // The refusal is expected in the log as soon as the host is ready, but the replay finishes at
    // its own pace and has to be waited for.
    ASSERT_TRUE(host.wait_for("korvo-host: simeth0: capture " + good_path +
                              " replayed: 4 out, 2 in, 0 not sent, 0 skipped"))
        << host.err_text();
    // The host serves on.
    std::string err;
    auto c = kr::Client::connect(host.socket_path(), &err);
    ASSERT_TRUE(c) << err;
    // An acknowledged command shows that the control socket still answers after the refusal.
    EXPECT_TRUE(c->ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(0)).ok());
    c->close();
    EXPECT_EQ(host.stop(), 0) << host.err_text();
    // Replayed frames are counted apart from packets handed down by sources, so that total stays 0
    // although six frames were replayed.
    EXPECT_NE(host.err_text().find("simeth0: sources handed down 0 packets (0 IP bytes), 0 not sent; capture "
                                   "replayed 4 out, 2 in, 0 not sent, 0 skipped"),
              std::string::npos)
        << host.err_text();
    EXPECT_NE(host.err_text().find("outstanding kernel memory: 0 bytes in 0 blocks, 0 message blocks"),
              std::string::npos);
}

TEST(HostCaptures, TopologyFileChecksThePcapSource) {
    TempDir d;
    struct Case {
        // The text is pasted right after "  - ", so its later lines carry four spaces to remain
        // keys of the same list entry.
        const char *source;
        const char *message;
    } cases[] = {
        {"kind: pcap\n    link: simeth0\n", "file names the capture to replay"},
        {"kind: pcap\n    link: simeth0\n    file: x.pcap\n    speed: 0\n",
         "speed is a factor above 0 such as 2 or 0.5"},
        {"kind: pcap\n    link: simeth0\n    file: x.pcap\n    local: 10.0.0.300\n",
         "local is ADDRESS[/BITS] or a list of them"},
        {"kind: pcap\n    link: simeth0\n    file: x.pcap\n    loop: yes please\n", "loop is true or false"},
        {"kind: pcap\n    link: simeth0\n    file: x.pcap\n    rate: 1M\n", "rate"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.source);
        // The links part is valid in each case, which leaves the source entry as the one thing to
        // refuse.
        const std::string t =
            d.write("t.yaml", std::string("links:\n  - name: simeth0\nsources:\n  - ") + k.source);
        RunResult r = run_program({KORVO_HOST_BIN, "--topology", t, "--rundir", d.path()});
        EXPECT_EQ(r.status, 1);
        // The location and the reason are searched for separately, so the wording between them may
        // change. The last case asks only that the word rate appear.
        EXPECT_NE(r.err.find(t + ": sources[0]: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace korvo_test
