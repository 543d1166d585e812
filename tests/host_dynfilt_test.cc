// The kernel's dynamic TFTP filters in a running korvo-host: korvoctl show,
// apply and the configuration daemon's show check leave them out, and
// --max-dyn-filters bounds them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "host_process.h"

namespace {

using korvo_test::HostProcess;
using korvo_test::run_program;
using korvo_test::RunResult;

// Two TFTP clients on simeth0 (this host, ports 3000 and 3001) asking a
// server behind the link, a few requests a second each.
const char *const kTopology = R"(links:
  - name: simeth0
    rate: 100M
    far_end: {peer: simeth1}
  - name: simeth1
    rate: 100M
    far_end: {peer: simeth0}
sources:
  - link: simeth0
    kind: constant
    proto: udp
    src: 10.0.0.1:3000
    dst: 10.0.1.5:69
    size: 60
    rate: 20k
    start: 0.2
  - link: simeth0
    kind: constant
    proto: udp
    src: 10.0.0.1:3001
    dst: 10.0.1.5:69
    size: 60
    rate: 20k
    start: 0.2
)";

// A class for TFTP (a UDP port 69 item) and a default one.
const char *const kPolicy = R"(filters:
  - name: tftp
    items:
      - port: {remote: 69, proto: udp}
interfaces:
  - name: simeth0
    direction: out
    status: stats
    classes:
      - name: root
        rate: 10M
      - name: tftp
        parent: root
        rate: 1M
        filters: [tftp]
      - name: other
        parent: root
        rate: 1M
        default: true
)";

class HostDynFilterTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> args) {
        host_ = std::make_unique<HostProcess>(KORVO_HOST_BIN, kTopology, args);
        ASSERT_TRUE(host_->ready()) << host_->err_text();
    }
    RunResult ctl(std::vector<std::string> args) {
        args.insert(args.begin(), {KORVOCTL_BIN, "--rundir", host_->rundir()});
        return run_program(args);
    }
    // The filters the kernel reports as dynamic, asked as any user may.
    size_t dynamic_filters() {
        std::string err;
        auto c = kr::Client::connect(host_->socket_path(), &err);
        EXPECT_TRUE(c) << err;
        if (!c) {
            return 0;
        }
        std::vector<kr::FilterListEntry> fls;
        uint32_t from = 0;
        do {
            kr::CtlReply r = c->ioctl(CBQ_LIST_FL, kr::list_fl_record(from, 32));
            if (!r.ok() || !kr::parse_list_fl_reply(r.data, &fls, &from)) {
                return 0;
            }
        } while (from != 0);
        size_t n = 0;
        for (const kr::FilterListEntry &e : fls) {
            n += e.dynamic();
        }
        return n;
    }
    // Waits until the kernel has made want dynamic filters.
    bool wait_dynamic(size_t want) {
        for (int i = 0; i < 100; i++) {
            if (dynamic_filters() == want) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void stop() {
        EXPECT_EQ(host_->stop(), 0) << host_->err_text();
        EXPECT_NE(host_->err_text().find("outstanding kernel memory: 0 bytes in 0 blocks, 0 message blocks"),
                  std::string::npos)
            << host_->err_text();
    }

    korvo_test::TempDir dir_;
    std::unique_ptr<HostProcess> host_;
};

// With the configuration daemon: show answers (exit 0) with the held
// policy, and apply of the same policy has nothing to do, while the
// kernel holds a dynamic filter per TFTP client.
TEST_F(HostDynFilterTest, TheDaemonsShowAndApplyLeaveThemOut) {
    const std::string policy = dir_.write("policy.yaml", kPolicy);
    start({"--workers", "2", "--policy", policy});
    ASSERT_TRUE(wait_dynamic(2)) << host_->err_text();
    RunResult shown = ctl({"show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out.find("intern_filt"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("filters: [tftp]"), std::string::npos) << shown.out;
    RunResult dry = ctl({"apply", "--dry-run", policy});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, "");
    RunResult applied = ctl({"apply", policy});
    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_NE(applied.out.find("applied: 0 commands"), std::string::npos) << applied.out;
    // The daemon's show still agrees with the kernel after the apply.
    EXPECT_EQ(ctl({"show"}).status, 0);
    EXPECT_EQ(dynamic_filters(), 2u);  // apply left them alone
    stop();
}

// Without the daemon korvoctl reads the kernel itself: show says what it
// left out, apply --dry-run plans nothing; --max-dyn-filters 1 keeps the
// second client's filter from being made, and --max-flows 1 its flow (show
// tells both refusals).
TEST_F(HostDynFilterTest, KorvoctlReadsTheKernelAndTheCapHolds) {
    start({"--max-dyn-filters", "1", "--max-flows", "1"});
    const std::string policy = dir_.write("policy.yaml", kPolicy);
    RunResult loaded = ctl({"load", "--background", policy});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    ASSERT_TRUE(wait_dynamic(1)) << host_->err_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(dynamic_filters(), 1u);
    RunResult shown = ctl({"show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out.find("intern_filt"), std::string::npos) << shown.out;
    EXPECT_NE(shown.err.find("not shown: 1 dynamic FTP/TFTP data filters of the kernel's own"),
              std::string::npos)
        << shown.err;
    EXPECT_NE(shown.err.find("interface simeth0: "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find(" dynamic FTP/TFTP filters refused at the kernel's cap"), std::string::npos)
        << shown.err;
    EXPECT_NE(shown.err.find(" packets refused a new flow at the kernel's cap of 1"), std::string::npos)
        << shown.err;
    RunResult dry = ctl({"apply", "--dry-run", policy});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.err.find("nothing to change"), std::string::npos) << dry.out << dry.err;
    stop();
}

TEST(HostDynFilterOption, RefusesABadCap) {
    struct Case {
        const char *option, *value, *message;
    };
    for (const Case &c : {Case{"--max-dyn-filters", "-1", "--max-dyn-filters needs 0 .. 1000000"},
                          Case{"--max-flows", "-1", "--max-flows needs 0 .. 100000000"},
                          Case{"--max-flows", "100000001", "--max-flows needs 0 .. 100000000"},
                          Case{"--max-flows", "12k", "--max-flows needs 0 .. 100000000"}}) {
        RunResult r = run_program({KORVO_HOST_BIN, c.option, c.value});
        EXPECT_EQ(r.status, 1) << c.option << " " << c.value;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
