// Per-class rates of the sample policy scaled to fast roots, in virtual
// time: the same classes, filters and sources as the host runs them in
// real time (host_realtime_test), on simeth links of twice the root's rate
// (and the 100 Mbit/s link of the real-time test).  Underlimit classes get
// their rates, the borrower the rest of the root, within 1%.
#include <gtest/gtest.h>

#include <platform/engine.h>
#include <platform/ipmod.h>
#include <platform/simeth.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>

#include "korvo_config_fixture.h"
#include "scaled_policy.h"

namespace korvo_test {
namespace {

constexpr hrtime_t kSec = 1'000'000'000;

struct RateCase {
    const char *name;
    uint32_t root;      // bit/s
    uint64_t link;      // bit/s
    uint8_t qdisc = 0;  // every class's queue discipline (CBQ_QDISC_*)
};

void PrintTo(const RateCase &c, std::ostream *os) {
    *os << c.name;
}

std::string case_name(const ::testing::TestParamInfo<RateCase> &p) {
    return p.param.name;
}

// Two simulated links wired to each other at link bit/s, each with ip over
// korvo; the outbound direction of the first is the one measured.
class LinkPairFixture : public ConfigFixture {
protected:
    void wire(uint64_t link, uint8_t mac) {
        install_net();
        for (uint32_t u : {0u, 1u}) {
            kr::SimethUnitConfig c;
            c.mac = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(mac + u)};
            c.rate_bps = link;
            ASSERT_EQ(kr::simeth_add_unit(u, c), 0);
        }
        ASSERT_EQ(kr::simeth_connect(0, 1), 0);
        tx_ = open_interface(0, {"ip"});
        rx_ = open_interface(1, {"ip"});
        ASSERT_NE(tx_, nullptr);
        ASSERT_NE(rx_, nullptr);
        plumb_ip(*tx_, 0);
        plumb_ip(*rx_, 1);
        cbq_module *m = korvo_of(*tx_);
        ASSERT_NE(m, nullptr);
        ifs_ = &m->out;
    }

    kr::Stream *tx_ = nullptr;
    kr::Stream *rx_ = nullptr;
    ifstate *ifs_ = nullptr;
};

class RatesTest : public LinkPairFixture, public ::testing::WithParamInterface<RateCase> {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        wire(GetParam().link, 0x10);
    }

    // The scaled sample policy on simeth0 outbound, as korvoctl loads it:
    // the classes in file order, the filters, the bindings, the status.
    void configure() {
        const uint32_t ifh = ifs_->ifhandle;
        ASSERT_EQ(cmd(CBQ_ENTER_CONFIG, record(ifh)).error, 0);
        uint32_t prev = CBQ_HDL_NONE;  // the children in file order, each after the one before
        for (const ScaledClass &c : scaled_sample_classes(GetParam().root)) {
            const bool root = c.name == "root";
            cbq_add_class_req r = add_class_rec(ifh, c.name, root ? CBQ_HDL_NONE : CBQ_HDL_ROOT,
                                                root ? CBQ_HDL_NONE : prev, c.rate, c.max, c.priority);
            r.isdefault = c.is_default ? 1 : 0;
            const uint32_t clh = new_class(r);
            ASSERT_NE(clh, 0u) << c.name;
            handles_[c.name] = clh;
            if (!root) {
                prev = clh;
            }
            if (GetParam().qdisc != CBQ_QDISC_FIFO) {
                cbq_cl_qdisc_req q{};
                q.ifhandle = ifh;
                q.clhandle = clh;
                q.qdisc = GetParam().qdisc;
                q.ecn = 1;
                ASSERT_EQ(cmd(CBQ_SET_CL_QDISC, record(q)).error, 0) << c.name;
            }
            if (c.proto != 0) {
                const uint32_t flh = new_filter(FilterRequest(c.name).port(0, be16(c.port), c.proto));
                ASSERT_EQ(cmd(CBQ_ADD_CL_FILTER, bind_req(ifh, clh, {flh})).error, 0);
            }
        }
        ASSERT_EQ(cmd(CBQ_SET_IF_STATUS, record(cbq_if_status_req{ifh, 3})).error, 0);
        ASSERT_EQ(cmd(CBQ_LEAVE_CONFIG, record(ifh)).error, 0);
    }

    // The topology's sources on simeth0.
    void start_sources() {
        int sport = 40000;
        for (const ScaledClass &c : scaled_sample_classes(GetParam().root)) {
            if (c.proto == 0) {
                continue;
            }
            kr::IpFlowConfig f;
            f.tuple = {kr::ipv4(10, 0, 0, 1), kr::ipv4(10, 0, 1, c.greedy ? 10 : 20), c.proto,
                       static_cast<uint16_t>(c.greedy ? sport++ : c.port), c.port};
            if (c.greedy) {
                f.kind = kr::IpFlowKind::greedy;
                f.size = kScaledGreedyIpBytes;
            } else {
                f.kind = kr::IpFlowKind::constant_rate;
                f.size = kScaledVoiceIpBytes;
                f.rate_bps = c.rate;
            }
            ASSERT_GT(kr::ip_add_flow(*tx_, f), 0) << c.name;
        }
        run();
    }

    // bit/s of each class over span, from its byte counter (frames, MAC
    // header included, as velstat reads it).
    std::map<std::string, double> rates(hrtime_t span) {
        std::map<std::string, uint32_t> before;
        for (const auto &[name, clh] : handles_) {
            before[name] = cls(clh, ifs_)->nbytes;
        }
        engine().advance(span);
        std::map<std::string, double> out;
        for (const auto &[name, clh] : handles_) {
            out[name] = static_cast<double>(cls(clh, ifs_)->nbytes - before[name]) * 8 * kSec / span;
        }
        return out;
    }

    std::map<std::string, uint32_t> handles_;
};

TEST_P(RatesTest, ClassesGetTheirShares) {
    configure();
    start_sources();
    engine().advance(kSec / 2);  // queues fill, the estimators settle
    const std::map<std::string, double> got = rates(1 * kSec);
    const std::map<std::string, double> want = scaled_sample_expected(GetParam().root);
    for (const char *name : {"root", "voice", "web", "bulk", "other"}) {
        const double g = got.at(name), w = want.at(name);
        std::printf("[ figures  ] %s %-5s %10.3f Mbit/s, expected %10.3f (%+.2f%%)\n", GetParam().name, name,
                    g / 1e6, w / 1e6, w > 0 ? (g - w) / w * 100 : 0.0);
        if (w == 0) {
            EXPECT_EQ(g, 0.0) << name;
        } else {
            EXPECT_NEAR(g, w, w * 0.01) << name;
        }
    }
    EXPECT_EQ(cls(handles_["voice"], ifs_)->drops, 0u);
    EXPECT_GT(cls(handles_["web"], ifs_)->borrows, 0u);
}

INSTANTIATE_TEST_SUITE_P(ScaledSample, RatesTest,
                         ::testing::Values(RateCase{"Root10MLink20M", 10'000'000, 20'000'000},
                                           RateCase{"Root90MLink100M", 90'000'000, 100'000'000},
                                           RateCase{"Root90MLink180M", 90'000'000, 180'000'000},
                                           RateCase{"Root400MLink800M", 400'000'000, 800'000'000},
                                           RateCase{"Root400MLink1G", 400'000'000, 1'000'000'000},
                                           RateCase{"Root1GLink2G", 1'000'000'000, 2'000'000'000},
                                           // The same under CoDel and flow-fair CoDel: the
                                           // discipline picks packets, not classes.
                                           RateCase{"Root10MLink20MCodel", 10'000'000, 20'000'000, 1},
                                           RateCase{"Root10MLink20MFqCodel", 10'000'000, 20'000'000, 2},
                                           RateCase{"Root400MLink800MFqCodel", 400'000'000, 800'000'000, 2}),
                         case_name);

// Rate accuracy in virtual time: one greedy UDP flow (1514-byte frames) in
// one class under a root of the same rate, on a simeth link of twice that
// rate, so that only the class's estimator holds it back.  Past the burst
// its idle credit allows (100 ms of credit spent at twice the rate), the
// class sends its rate to 0.1% at every rate a class can have, from 1
// Mbit/s to 4 Gbit/s.  The span is a whole number of clock ticks (the
// scheduler timer and the virtual-clock greedy source both go by the tick),
// at least 2,000 ticks (a burst of a tick is then 0.05%) and 2,000 frames,
// starting mid-tick.
//
// The clock rate is a column: under a virtual clock the greedy source
// offers its packets in one burst per tick and the class queue keeps 64 KB
// of each, so one class fed by one such source cannot pass more than about
// 64 KB and the driver's queue a tick (about 670 Mbit/s at 1000 Hz).  From
// 700 Mbit/s on the cases run the clock at 10,000 Hz, as korvo-host --hz
// does for fast links.
struct AccuracyCase {
    const char *name;
    uint32_t rate;      // bit/s
    int hz;             // clock ticks per second
    uint8_t qdisc = 0;  // the class's queue discipline (CBQ_QDISC_*)
};

void PrintTo(const AccuracyCase &c, std::ostream *os) {
    *os << c.name;
}

class RateAccuracyTest : public LinkPairFixture, public ::testing::WithParamInterface<AccuracyCase> {
protected:
    static constexpr uint32_t kFrame = 1514;  // bytes, MAC header included

    void SetUp() override {
        kr::set_hz(GetParam().hz);
        ConfigFixture::SetUp();
        wire(2 * static_cast<uint64_t>(GetParam().rate), 0x20);
    }

    void TearDown() override {
        ConfigFixture::TearDown();
        kr::set_hz(1000);
    }
};

TEST_P(RateAccuracyTest, OneBackloggedClassSendsItsRate) {
    const uint32_t rate = GetParam().rate;
    const uint32_t ifh = ifs_->ifhandle;
    ASSERT_EQ(cmd(CBQ_ENTER_CONFIG, record(ifh)).error, 0);
    ASSERT_NE(new_class(add_class_rec(ifh, "root", CBQ_HDL_NONE, CBQ_HDL_NONE, rate, rate, 0)), 0u);
    cbq_add_class_req r = add_class_rec(ifh, "one", CBQ_HDL_ROOT, CBQ_HDL_NONE, rate, rate, 1);
    r.isdefault = 1;
    const uint32_t clh = new_class(r);
    ASSERT_NE(clh, 0u);
    if (GetParam().qdisc != CBQ_QDISC_FIFO) {
        cbq_cl_qdisc_req q{};
        q.ifhandle = ifh;
        q.clhandle = clh;
        q.qdisc = GetParam().qdisc;
        q.ecn = 1;
        ASSERT_EQ(cmd(CBQ_SET_CL_QDISC, record(q)).error, 0);
    }
    ASSERT_EQ(cmd(CBQ_SET_IF_STATUS, record(cbq_if_status_req{ifh, 3})).error, 0);
    ASSERT_EQ(cmd(CBQ_LEAVE_CONFIG, record(ifh)).error, 0);

    kr::IpFlowConfig f;
    f.tuple = {kr::ipv4(10, 0, 0, 1), kr::ipv4(10, 0, 1, 10), 17, 40000, 9};
    f.kind = kr::IpFlowKind::greedy;
    f.size = kScaledGreedyIpBytes;
    ASSERT_GT(kr::ip_add_flow(*tx_, f), 0);
    run();

    const hrtime_t frame_time = static_cast<hrtime_t>(kFrame) * 8 * kSec / rate;
    const hrtime_t tick = kSec / GetParam().hz;
    engine().advance(kSec / 5 + 10 * frame_time);  // the idle credit spent, the queue full
    engine().advance(tick - engine().now() % tick + tick / 2);
    cbq_class *one = cls(clh, ifs_);
    const uint32_t before = one->nbytes;
    const hrtime_t span = std::max<hrtime_t>(2000, (2000 * frame_time + tick - 1) / tick) * tick;
    engine().advance(span);
    const double got = static_cast<double>(one->nbytes - before) * 8 * kSec / static_cast<double>(span);
    std::printf("[ figures  ] %-6s %12.6f Mbit/s, expected %12.6f (%+.4f%%)\n", GetParam().name, got / 1e6,
                rate / 1e6, (got - rate) / rate * 100);
    EXPECT_NEAR(got, rate, rate * 0.001);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, RateAccuracyTest,
    ::testing::Values(AccuracyCase{"1M", 1'000'000, 1000}, AccuracyCase{"10M", 10'000'000, 1000},
                      AccuracyCase{"100M", 100'000'000, 1000}, AccuracyCase{"150M", 150'000'000, 1000},
                      AccuracyCase{"300M", 300'000'000, 1000}, AccuracyCase{"700M", 700'000'000, 10000},
                      AccuracyCase{"1G", 1'000'000'000, 10000}, AccuracyCase{"2G", 2'000'000'000, 10000},
                      AccuracyCase{"4G", 4'000'000'000U, 10000},
                      AccuracyCase{"1MFqCodel", 1'000'000, 1000, 2},
                      AccuracyCase{"10MCodel", 10'000'000, 1000, 1},
                      AccuracyCase{"10MFqCodel", 10'000'000, 1000, 2},
                      AccuracyCase{"1GFqCodel", 1'000'000'000, 10000, 2}),
    [](const ::testing::TestParamInfo<AccuracyCase> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvo_test
