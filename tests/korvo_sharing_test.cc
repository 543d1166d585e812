// Hierarchical link sharing in virtual time: a tenant's spare bandwidth
// goes to the tenant's own classes before any other tenant's, in PRR and
// WRR, with and without the scheduler index; the default mode keeps the
// priority order across the whole tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "korvo_config_fixture.h"
#include "korvo_shaping_fixture.h"

namespace korvo_test {
namespace {

constexpr int64_t kMs = 1000000;     // ns
constexpr uint32_t kLink = 1500000;  // bit/s
constexpr uint32_t kPkt = 1500;      // bytes
constexpr int64_t kTick = 1 * kMs;   // HZ 1000

// (WRR, indexed)
using Mode = std::tuple<bool, bool>;

std::string mode_name(const ::testing::TestParamInfo<Mode> &p) {
    return std::string(std::get<0>(p.param) ? "Wrr" : "Prr") + (std::get<1>(p.param) ? "Index" : "Scan");
}

// A link of kLink below the scheduler: the test dequeues whenever the link
// is free and advances virtual time by the packet's transmission time, or
// to the next clock tick when the scheduler has nothing to send.
class SharingTest : public ShapingFixture, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override {
        index_min_ = korvo_sched_index_min;
        // Seven classes scan by default; 0 makes every tree keep an index.
        korvo_sched_index_min = std::get<1>(GetParam()) ? 0 : UINT32_MAX;
        ShapingFixture::SetUp();
        ifs()->status = 3;
    }
    void TearDown() override {
        ShapingFixture::TearDown();
        korvo_sched_index_min = index_min_;
    }

    cbq_class *root(int32_t sharing) {
        cbq_class *r = add_root(kLink, std::get<0>(GetParam()));
        ifs()->ifd.sharing_ = sharing;
        return r;
    }

    cbq_class *leaf(const char *name, cbq_class *parent, double share, int32_t prio) {
        return add_class(name, parent, static_cast<uint32_t>(kLink * share), kLink, prio);
    }

    void push(cbq_class *cl) {
        pkt_info pkt{};
        pkt.proto = 17;
        pkt.len = kPkt;
        queue(cl, packet(64, 0), &pkt);
    }

    // Runs for duration ns keeping the queues of the greedy classes
    // non-empty; the percentage of the link each class of measured sent.
    std::vector<double> run(int64_t duration, const std::vector<cbq_class *> &greedy,
                            const std::vector<cbq_class *> &measured) {
        std::vector<uint32_t> start;
        for (cbq_class *c : measured) {
            start.push_back(c->nbytes);
        }
        const int64_t end = gethrtime() + duration;
        while (gethrtime() < end) {
            for (cbq_class *c : greedy) {
                while (c->q_.count < 4) {
                    push(c);
                }
            }
            mblk_t *mp = cbq_dequeue_next(ifs());
            if (mp != nullptr) {
                freemsg(mp);
                engine().advance(static_cast<int64_t>(kPkt) * 8 * 1000000000 / kLink);
            } else {
                engine().advance(kTick - gethrtime() % kTick);
            }
        }
        std::vector<double> out;
        for (size_t i = 0; i < measured.size(); i++) {
            const double bits = (measured[i]->nbytes - start[i]) * 8.0;
            out.push_back(100.0 * bits / (static_cast<double>(kLink) * duration / 1e9));
        }
        return out;
    }

    // Runs phase after phase, each with the leaves of its mask greedy (bit i:
    // leaves[i]) and the others idle (their queues drain during a settling
    // second that is not measured); the shares of every phase.
    std::vector<std::vector<double>> phases(const std::vector<cbq_class *> &leaves,
                                            const std::vector<unsigned> &masks) {
        std::vector<std::vector<double>> out;
        for (unsigned m : masks) {
            std::vector<cbq_class *> greedy;
            for (size_t i = 0; i < leaves.size(); i++) {
                if ((m >> i & 1) != 0) {
                    greedy.push_back(leaves[i]);
                }
            }
            run(1000 * kMs, greedy, leaves);
            out.push_back(run(20000 * kMs, greedy, leaves));
        }
        return out;
    }

    static std::string show(const std::vector<double> &v) {
        std::string s;
        for (double x : v) {
            char b[16];
            std::snprintf(b, sizeof b, " %5.1f", x);
            s += b;
        }
        return s;
    }

    uint32_t index_min_ = 0;
};

// The two-tenant tree: tenant A 70% (video 30% at priority 1, data 40% at
// priority 2), tenant B 30% (video 10% at 1, data 20% at 2); every class may
// borrow up to the link through its tenant.  Leaves in the order vA dA vB dB.
struct Tenants {
    cbq_class *a, *b;
    std::vector<cbq_class *> leaves;
};

// The phases: all active; each leaf idle in turn; both video classes idle.
const std::vector<unsigned> kTenantPhases = {0xf, 0xe, 0xd, 0xb, 0x7, 0xa};

class TenantSharing : public SharingTest {
protected:
    Tenants tenants(int32_t sharing) {
        cbq_class *r = root(sharing);
        Tenants t{};
        t.a = leaf("A", r, 0.70, 1);
        t.b = leaf("B", r, 0.30, 1);
        t.leaves = {leaf("videoA", t.a, 0.30, 1), leaf("dataA", t.a, 0.40, 2), leaf("videoB", t.b, 0.10, 1),
                    leaf("dataB", t.b, 0.20, 2)};
        return t;
    }
};

TEST_P(TenantSharing, SpareStaysInsideTheTenantFirst) {
    Tenants t = tenants(CBQ_SHARING_HIERARCHICAL);
    // What the link-sharing model gives each leaf, % of the link.
    const std::vector<std::vector<double>> model = {
        {30, 40, 10, 20}, {0, 70, 10, 20}, {70, 0, 10, 20}, {30, 40, 0, 30}, {30, 40, 30, 0}, {0, 70, 0, 30},
    };
    std::vector<std::vector<double>> got = phases(t.leaves, kTenantPhases);
    for (size_t ph = 0; ph < model.size(); ph++) {
        std::printf("[ figures  ] phase %zu: vA dA vB dB%s (model%s)\n", ph, show(got[ph]).c_str(),
                    show(model[ph]).c_str());
        for (size_t i = 0; i < model[ph].size(); i++) {
            EXPECT_NEAR(got[ph][i], model[ph][i], 3.0) << "phase " << ph << " leaf " << i;
        }
    }
}

TEST_P(TenantSharing, DefaultModeLetsTheMostUrgentBorrowerAnywhereGoFirst) {
    Tenants t = tenants(CBQ_SHARING_PRIORITY);
    std::vector<std::vector<double>> got = phases(t.leaves, kTenantPhases);
    for (size_t ph = 0; ph < got.size(); ph++) {
        std::printf("[ figures  ] phase %zu: vA dA vB dB%s\n", ph, show(got[ph]).c_str());
    }
    // The shares the default mode has always given: the most urgent
    // borrower anywhere first, so A's idle video allotment serves B's video
    // (priority 1) ahead of A's own data class; WRR splits what borrowers of
    // one priority get by their allotments.
    const std::vector<std::vector<double>> prr = {
        {30, 40, 10, 20}, {0, 40, 40, 20}, {40, 0, 40, 20}, {40, 40, 0, 20}, {30, 40, 30, 0}, {0, 60, 0, 40},
    };
    const std::vector<std::vector<double>> wrr = {
        {30, 40, 10, 20}, {0, 40, 40, 20}, {60, 0, 20, 20},
        {40, 40, 0, 20},  {45, 40, 15, 0}, {0, 66.7, 0, 33.3},
    };
    const std::vector<std::vector<double>> &today = std::get<0>(GetParam()) ? wrr : prr;
    for (size_t ph = 0; ph < today.size(); ph++) {
        for (size_t i = 0; i < today[ph].size(); i++) {
            EXPECT_NEAR(got[ph][i], today[ph][i], 1.0) << "phase " << ph << " leaf " << i;
        }
    }
}

// Delete and modify while the queues hold packets: deleting A's video
// class (its queued packets passed on) leaves its share to A's data class;
// lowering B's data class to 10% leaves B's spare to B's video class first.
TEST_P(TenantSharing, DeleteAndModifyUnderTraffic) {
    Tenants t = tenants(CBQ_SHARING_HIERARCHICAL);
    cbq_class *va = t.leaves[0], *da = t.leaves[1], *vb = t.leaves[2], *db = t.leaves[3];
    run(2000 * kMs, t.leaves, t.leaves);
    ASSERT_NE(va->q_.count, 0U);
    cbq_delete_class_t(ifs(), va);
    sink()->clear();
    const std::vector<cbq_class *> rest = {da, vb, db};
    run(1000 * kMs, rest, rest);
    std::vector<double> got = run(20000 * kMs, rest, rest);
    std::printf("[ figures  ] videoA deleted: dA vB dB%s\n", show(got).c_str());
    EXPECT_NEAR(got[0], 70.0, 3.0);
    EXPECT_NEAR(got[1], 10.0, 3.0);
    EXPECT_NEAR(got[2], 20.0, 3.0);

    cbq_set_cl_param(db, static_cast<uint32_t>(kLink * 0.10), kLink);
    cbq_wrr_set_weights(&ifs()->ifd);
    cbq_sched_reindex(&ifs()->ifd);
    run(1000 * kMs, rest, rest);
    got = run(20000 * kMs, rest, rest);
    std::printf("[ figures  ] dataB at 10%%: dA vB dB%s\n", show(got).c_str());
    EXPECT_NEAR(got[0], 70.0, 3.0);
    EXPECT_NEAR(got[1], 20.0, 3.0);
    EXPECT_NEAR(got[2], 10.0, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, TenantSharing, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         mode_name);

// A flat tree (audio 3%, video 32%, data 65%, priorities 1, 2, 3, all
// borrowing from the root): the root is every class's only lender, so
// both modes make the same decisions, also while classes are idle (the
// tree switches mode with its credits as they stand, hence the margin).
class FlatSharing : public SharingTest {};

TEST_P(FlatSharing, BothModesGiveTheSameShares) {
    const std::vector<unsigned> masks = {0x7, 0x6, 0x5, 0x3};
    cbq_class *r = root(CBQ_SHARING_PRIORITY);
    std::vector<cbq_class *> leaves = {leaf("audio", r, 0.03, 1), leaf("video", r, 0.32, 2),
                                       leaf("data", r, 0.65, 3)};
    std::vector<std::vector<std::vector<double>>> by_mode;
    by_mode.push_back(phases(leaves, masks));
    ifs()->ifd.sharing_ = CBQ_SHARING_HIERARCHICAL;  // the same tree, while its queues hold packets
    by_mode.push_back(phases(leaves, masks));
    for (size_t ph = 0; ph < masks.size(); ph++) {
        std::printf("[ figures  ] phase %zu: audio video data%s / hierarchical%s\n", ph,
                    show(by_mode[0][ph]).c_str(), show(by_mode[1][ph]).c_str());
        for (size_t i = 0; i < 3; i++) {
            EXPECT_NEAR(by_mode[1][ph][i], by_mode[0][ph][i], 0.5) << "phase " << ph << " class " << i;
        }
    }
    EXPECT_NEAR(by_mode[1][0][0], 3.0, 0.5);
    EXPECT_NEAR(by_mode[1][0][1], 32.0, 1.0);
    EXPECT_NEAR(by_mode[1][0][2], 65.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, FlatSharing, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         mode_name);

// The control commands: a direction's mode is set and read back by its
// handle, outlives the root being made again, and a value that is not a
// mode or a handle that is not a direction is refused, changing nothing.
class SharingCommandTest : public ConfigFixture {
protected:
    kr::IoctlReply sharing(int code, uint32_t ifh, uint32_t mode) {
        cbq_sharing_req q{};
        q.ifhandle = ifh;
        q.sharing = mode;
        return cmd(code, record(q));
    }
    uint32_t mode() {
        kr::IoctlReply r = sharing(CBQ_GET_SHARING, ifh_, 7);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.data.size(), sizeof(cbq_sharing_req));
        return r.data.size() == sizeof(cbq_sharing_req)
                   ? cbq_wire_get<uint32_t>(r.data.data() + offsetof(cbq_sharing_req, sharing))
                   : 99;
    }
};

TEST_F(SharingCommandTest, SetReadBackAndRefusals) {
    EXPECT_EQ(mode(), 0u);  // the default: priority
    ASSERT_NE(new_root(), 0u);
    EXPECT_EQ(sharing(CBQ_SET_SHARING, ifh_, 1).error, 0);
    EXPECT_EQ(mode(), 1u);
    EXPECT_EQ(out_->ifd.sharing_, CBQ_SHARING_HIERARCHICAL);

    struct Bad {
        uint32_t ifh, mode;
        int error;
    };
    for (const Bad &b :
         {Bad{ifh_, 2, CBQ_E_INVAL}, Bad{ifh_, 0xffffffffu, CBQ_E_INVAL}, Bad{4711, 0, CBQ_E_IFSTATE}}) {
        EXPECT_EQ(sharing(CBQ_SET_SHARING, b.ifh, b.mode).error, b.error) << b.ifh << " " << b.mode;
        EXPECT_EQ(mode(), 1u);
    }
    EXPECT_EQ(sharing(CBQ_GET_SHARING, 4711, 0).error, CBQ_E_IFSTATE);

    // Clearing the hierarchy and making the root again keeps the mode.
    cbq_cl_req clr{};
    clr.ifhandle = ifh_;
    EXPECT_EQ(cmd(CBQ_CLEAR_HIERARCHY, record(clr.ifhandle)).error, 0);
    ASSERT_NE(new_root(), 0u);
    EXPECT_EQ(mode(), 1u);
    EXPECT_EQ(sharing(CBQ_SET_SHARING, ifh_, 0).error, 0);
    EXPECT_EQ(out_->ifd.sharing_, CBQ_SHARING_PRIORITY);
}

}  // namespace
}  // namespace korvo_test
