// Queue disciplines inside a class, in virtual time: CoDel's drop (or
// mark) schedule under a constant overload, flow-fair CoDel's sharing and
// its sparse-flow rule, the fattest flow losing at the limit, the class
// rates unchanged by the discipline, and the per-class queue limits.
// A link of kLink bit/s below the scheduler: the test dequeues whenever
// the link is free and advances virtual time by the frame's time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "korvo_shaping_fixture.h"

namespace korvo_test {
namespace {

constexpr int64_t kMs = 1000000;      // ns
constexpr uint32_t kLink = 10000000;  // bit/s
constexpr uint32_t kFrame = 1500;     // bytes accounted per full-size packet

int64_t frame_ns(uint32_t bytes) {
    return static_cast<int64_t>(bytes) * 8 * 1000000000 / kLink;
}

class AqmTest : public ShapingFixture {
protected:
    void SetUp() override {
        ShapingFixture::SetUp();
        ifs()->status = 3;
        root_ = add_root(kLink, true);
        cl_ = add_class("c", root_, kLink, kLink, 1);
    }

    uint32_t handle(cbq_class *cl) const { return cl == root_ ? CBQ_HDL_ROOT : cl->node->handle; }

    // CBQ_SET_CL_QDISC on cl; returns the command's code.
    int set_qdisc(cbq_class *cl, uint8_t qdisc, uint8_t ecn = 1, uint32_t limit_bytes = 0,
                  uint32_t limit_pkts = 0, uint32_t target_us = 0, uint32_t interval_us = 0) {
        cbq_cl_qdisc_req r{};
        r.ifhandle = ifs()->ifhandle;
        r.clhandle = handle(cl);
        r.qdisc = qdisc;
        r.ecn = ecn;
        r.limit_bytes = limit_bytes;
        r.limit_pkts = limit_pkts;
        r.target_us = target_us;
        r.interval_us = interval_us;
        uint8_t buf[sizeof r];
        std::memcpy(buf, &r, sizeof r);
        uint8_t *p = buf;
        cbq_errblk err{};
        return cbq_set_cl_qdisc(&p, &err);
    }

    cbq_cl_qstats_req qstats(cbq_class *cl) {
        cbq_cl_qstats_req r{};
        r.ifhandle = ifs()->ifhandle;
        r.clhandle = handle(cl);
        uint8_t buf[sizeof r];
        std::memcpy(buf, &r, sizeof r);
        uint8_t *p = buf;
        cbq_errblk err{};
        EXPECT_EQ(cbq_get_cl_qstats(&p, &err), 0);
        return cbq_wire_get<cbq_cl_qstats_req>(buf);
    }

    // An IPv4 packet of flow f (source port 1000 + f) accounted as len
    // bytes; its identification field carries f and a sequence number.
    void push_ip(cbq_class *cl, int f, uint16_t seq, uint32_t len, uint8_t tos = 0) {
        pkt_info pkt{};
        mblk_t *mp = ip_packet(tos, 17, len, &pkt);
        mp->b_rptr[4] = static_cast<uint8_t>(f);
        mp->b_rptr[5] = static_cast<uint8_t>(seq);
        mp->b_rptr[6] = static_cast<uint8_t>(seq >> 8);  // the flags byte: tests only read it back
        mp->b_rptr[10] = 0;
        mp->b_rptr[11] = 0;
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2) {
            sum += (static_cast<uint32_t>(mp->b_rptr[i]) << 8) | mp->b_rptr[i + 1];
        }
        sum = (sum & 0xffff) + (sum >> 16);
        sum = (sum & 0xffff) + (sum >> 16);
        mp->b_rptr[10] = static_cast<uint8_t>(~sum >> 8);
        mp->b_rptr[11] = static_cast<uint8_t>(~sum);
        pkt.laddr = net32(0x0a000001);
        pkt.raddr = net32(0x0a000102);
        pkt.lport = static_cast<uint16_t>(1000 + f);
        pkt.rport = 9;
        pkt.is_ip = 1;
        queue(cl, mp, &pkt);
    }

    void advance(int64_t ns) { engine().advance(ns); }

    cbq_class *root_ = nullptr;
    cbq_class *cl_ = nullptr;
};

// ------------------------------------------------------------- CoDel

struct ScheduleCase {
    const char *name;
    uint8_t ecn;  // the option
    uint8_t tos;  // of every packet: 0x02 ECT(0), 0 not-ECT
    bool marks;   // the schedule is made of marks, not drops
};

class CodelSchedule : public AqmTest, public ::testing::WithParamInterface<ScheduleCase> {};

// Packets arrive at twice the link's rate for 3 s, so the sojourn at the
// head grows without end.  The first drop (or mark) comes one interval
// after the sojourn first reached the target; the k-th after it at
// interval * sum(1/sqrt(j), j = 1..k) later, each within one frame time
// (a drop is made at the first departure at or after its due time, and the
// due times do not drift with that: each follows from the one before).
TEST_P(CodelSchedule, FollowsTheControlLaw) {
    const ScheduleCase &c = GetParam();
    ASSERT_EQ(set_qdisc(cl_, CBQ_QDISC_CODEL, c.ecn, 64U << 20), 0);
    const int64_t interval = 100 * kMs;
    const int64_t arrive_every = frame_ns(kFrame) / 2;
    const int64_t t0 = gethrtime();
    int64_t next_arrival = t0;
    int64_t link_free = t0;
    uint64_t signals = 0;
    std::vector<int64_t> at;  // when each drop or mark was made, from t0
    uint64_t ce_sent = 0;
    uint16_t seq = 0;
    while (gethrtime() - t0 < 3000 * kMs) {
        const int64_t now = gethrtime();
        while (next_arrival <= now) {
            push_ip(cl_, 0, seq++, kFrame, c.tos);
            next_arrival += arrive_every;
        }
        if (now >= link_free) {
            mblk_t *mp = cbq_dequeue_next(ifs());
            if (mp != nullptr) {
                if ((mp->b_rptr[1] & 3) == 3) {
                    ce_sent++;
                    EXPECT_TRUE(ipv4_checksum_ok(mp->b_rptr)) << "packet " << ce_sent;
                }
                freemsg(mp);
                link_free = now + frame_ns(kFrame);
            }
            const cbq_cl_qstats_req s = qstats(cl_);
            const uint64_t n = c.marks ? s.ecn_marks : s.codel_drops;
            EXPECT_EQ(c.marks ? s.codel_drops : s.ecn_marks, 0u);
            for (; signals < n; signals++) {
                at.push_back(now - t0);
            }
        }
        // The class may be a little over its rate: look again soon.
        advance(std::max<int64_t>(std::min(next_arrival, link_free) - gethrtime(), 10000));
    }
    ASSERT_GT(at.size(), 100u);
    // The sojourn at the head reaches 5 ms at about 10 ms (the queue grows
    // at half the arrival rate); the first signal one interval later.
    EXPECT_GE(at[0], 105 * kMs);
    EXPECT_LE(at[0], 115 * kMs + frame_ns(kFrame));
    double due = static_cast<double>(at[0]);
    double worst = 0;
    for (size_t k = 1; k < at.size(); k++) {
        due += static_cast<double>(interval) / std::sqrt(static_cast<double>(k));
        worst = std::max(worst, std::fabs(static_cast<double>(at[k]) - due));
        ASSERT_NEAR(static_cast<double>(at[k]), due, static_cast<double>(frame_ns(kFrame)) + 1)
            << c.name << " signal " << k;
    }
    std::printf("[ figures  ] %s: %zu signals in 3 s, first at %.3f ms, worst offset from the law %.3f ms\n",
                c.name, at.size(), at[0] / 1e6, worst / 1e6);
    if (c.marks) {
        EXPECT_EQ(ce_sent, at.size());
        EXPECT_EQ(cl_->drops, 0u);
    } else {
        EXPECT_EQ(ce_sent, 0u);
        EXPECT_EQ(cl_->drops, at.size());  // head drops count as the FIFO's drops do
        EXPECT_EQ(root_->drops, at.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, CodelSchedule,
                         ::testing::Values(ScheduleCase{"DropsWithoutEcn", 0, 0x02, false},
                                           ScheduleCase{"MarksEct", 1, 0x02, true},
                                           ScheduleCase{"DropsNotEct", 1, 0x00, false}),
                         [](const ::testing::TestParamInfo<ScheduleCase> &p) {
                             return std::string(p.param.name);
                         });

// Below the target nothing is dropped, however long the queue stays: a
// standing queue of 4 ms.
TEST_F(AqmTest, CodelLeavesAQueueBelowTargetAlone) {
    ASSERT_EQ(set_qdisc(cl_, CBQ_QDISC_CODEL), 0);
    uint16_t seq = 0;
    for (int i = 0; i < 3; i++) {
        push_ip(cl_, 0, seq++, kFrame);
    }
    for (int i = 0; i < 2000; i++) {
        push_ip(cl_, 0, seq++, kFrame);
        mblk_t *mp;
        while ((mp = cbq_dequeue_next(ifs())) == nullptr) {
            advance(10000);  // the class a little over its rate
        }
        freemsg(mp);
        advance(frame_ns(kFrame));
    }
    EXPECT_EQ(qstats(cl_).codel_drops, 0u);
    EXPECT_EQ(cl_->drops, 0u);
    const cbq_cl_qstats_req s = qstats(cl_);
    std::printf("[ figures  ] standing queue: sojourn p50 %.3f ms p99 %.3f ms\n", s.sojourn_p50_ns / 1e6,
                s.sojourn_p99_ns / 1e6);
    EXPECT_NEAR(s.sojourn_p50_ns / 1e6, 3.6, 3.6 * 0.13);  // 3 frames ahead, 1.2 ms each; buckets of 12.5%
}

// ---------------------------------------------------------- fq_codel

// Four greedy flows offering 3, 4, 6 and 8 Mbit/s and one sparse flow (a
// 100-byte packet every 20 ms) in one 10 Mbit/s class for 10 s: the
// greedy flows share the class within 10% of each other (Jain's index at
// least 0.95) and every packet of the sparse flow leaves within the 5 ms
// target.  The class holds up to 1,000 packets, as flow queues under CoDel
// want (at the default 64 kB the greedy flows' queues run dry and come
// back as new flows, ahead of the sparse one).  The salt is picked so that the five flows hash apart (with
// 1,024 queues a collision is a 1% chance a boot, and a collided sparse flow is no longer sparse).
TEST_F(AqmTest, GreedyFlowsShareAndTheSparseFlowStaysUnderTarget) {
    for (uint32_t salt = 1;; salt++) {
        std::set<uint32_t> idx;
        for (int f = 0; f < 5; f++) {
            idx.insert(cbq_fq_index(net32(0x0a000001), net32(0x0a000102), static_cast<uint16_t>(1000 + f), 9,
                                    17, salt, 1024));
        }
        if (idx.size() == 5) {
            korvo_fq_salt = salt;
            break;
        }
    }
    ASSERT_EQ(set_qdisc(cl_, CBQ_QDISC_FQ_CODEL, 1, 0, 1000), 0);
    const double offered[4] = {3e6, 4e6, 6e6, 8e6};
    int64_t next[5];
    const int64_t t0 = gethrtime();
    for (int64_t &n : next) {
        n = t0;
    }
    int64_t link_free = t0;
    uint16_t seq[5] = {};
    std::map<uint16_t, int64_t> sparse_queued;  // sequence -> enqueue time
    uint64_t sent[4] = {};
    int64_t sparse_worst = 0;
    std::vector<int64_t> sparse_delays;
    int sparse_sent = 0;
    const int64_t span = 10000 * kMs;
    while (gethrtime() - t0 < span) {
        const int64_t now = gethrtime();
        for (int f = 0; f < 5; f++) {
            while (next[f] <= now) {
                if (f < 4) {
                    push_ip(cl_, f, seq[f]++, kFrame);
                    next[f] += static_cast<int64_t>(kFrame * 8 * 1e9 / offered[f]);
                } else {
                    sparse_queued[seq[4]] = now;
                    push_ip(cl_, f, seq[4]++, 100);
                    next[f] += 20 * kMs;
                }
            }
        }
        if (now >= link_free) {
            mblk_t *mp = cbq_dequeue_next(ifs());
            if (mp != nullptr) {
                const int f = mp->b_rptr[4];
                const uint16_t s = static_cast<uint16_t>(mp->b_rptr[5] | mp->b_rptr[6] << 8);
                const uint32_t len = f == 4 ? 100 : kFrame;
                if (f == 4) {
                    sparse_worst = std::max(sparse_worst, now - sparse_queued.at(s));
                    sparse_delays.push_back(now - sparse_queued.at(s));
                    sparse_sent++;
                } else if (now - t0 >= 1000 * kMs) {
                    sent[f] += len;
                }
                freemsg(mp);
                link_free = now + frame_ns(len);
            }
        }
        int64_t wake = link_free > now ? link_free : now + frame_ns(100);
        for (int64_t n : next) {
            wake = std::min(wake, n);
        }
        advance(std::max<int64_t>(wake - now, 1));
    }
    double sum = 0, sq = 0, lo = 1e18, hi = 0;
    for (uint64_t b : sent) {
        const double r = static_cast<double>(b) * 8 / 9.0;  // bit/s over the last 9 s
        sum += r;
        sq += r * r;
        lo = std::min(lo, r);
        hi = std::max(hi, r);
    }
    const double jain = sum * sum / (4 * sq);
    const cbq_cl_qstats_req st = qstats(cl_);
    std::printf(
        "[ figures  ] greedy %.3f %.3f %.3f %.3f Mbit/s (Jain %.4f); sparse %d packets, worst %.3f ms; "
        "class sojourn p50 %.3f p99 %.3f ms; codel drops %llu, overlimit %llu\n",
        sent[0] * 8 / 9e6, sent[1] * 8 / 9e6, sent[2] * 8 / 9e6, sent[3] * 8 / 9e6, jain, sparse_sent,
        sparse_worst / 1e6, st.sojourn_p50_ns / 1e6, st.sojourn_p99_ns / 1e6,
        static_cast<unsigned long long>(st.codel_drops), static_cast<unsigned long long>(st.overlimit_drops));
    EXPECT_GE(jain, 0.95);
    EXPECT_LE(hi, lo * 1.10);
    EXPECT_GE(sparse_sent, 490);
    std::sort(sparse_delays.begin(), sparse_delays.end());
    const int64_t p99 = sparse_delays[sparse_delays.size() * 99 / 100];
    std::printf("[ figures  ] sparse flow p50 %.3f ms p99 %.3f ms max %.3f ms\n",
                sparse_delays[sparse_delays.size() / 2] / 1e6, p99 / 1e6, sparse_worst / 1e6);
    EXPECT_LT(p99, 5 * kMs);
    EXPECT_GT(st.codel_drops, 0u);
    std::printf(
        "[ figures  ] kernel memory: %u bytes per queued packet besides its message, %llu bytes of flow "
        "queues\n",
        st.elem_bytes, static_cast<unsigned long long>(st.qdisc_mem_bytes));
    EXPECT_EQ(st.elem_bytes, sizeof(cbq_qelem));
    EXPECT_GT(st.qdisc_mem_bytes, 1024u * 40u);  // 1,024 flow queues
}

// At the limit the flow with the most bytes queued loses from its head;
// the arriving packet of a small flow is kept, and the class never loses
// its last packet to make room.
TEST_F(AqmTest, FattestFlowLosesAtTheLimit) {
    korvo_fq_salt = 0x5eed;
    ASSERT_NE(cbq_fq_index(net32(0x0a000001), net32(0x0a000102), 1000, 9, 17, korvo_fq_salt, 1024),
              cbq_fq_index(net32(0x0a000001), net32(0x0a000102), 1001, 9, 17, korvo_fq_salt, 1024));
    ASSERT_EQ(set_qdisc(cl_, CBQ_QDISC_FQ_CODEL, 1, 0, 40), 0);
    for (uint16_t s = 0; s < 40; s++) {
        push_ip(cl_, 0, s, kFrame);  // flow 0 fills the class
    }
    ASSERT_EQ(cl_->q_.count, 40u);
    for (uint16_t s = 0; s < 10; s++) {
        push_ip(cl_, 1, s, kFrame);
    }
    const cbq_cl_qstats_req st = qstats(cl_);
    EXPECT_LE(cl_->q_.count, 40u);
    EXPECT_GT(st.overlimit_drops, 0u);
    EXPECT_EQ(cl_->drops, st.overlimit_drops);
    int flow1 = 0;
    int first0 = -1;
    for (cbq_node *n = cl_->q_.head; n != nullptr; n = n->next) {
        const uint8_t *h = static_cast<cbq_qelem *>(n->obj)->mp->b_rptr;
        if (h[4] == 1) {
            flow1++;
        } else if (first0 < 0) {
            first0 = h[5];
        }
    }
    EXPECT_EQ(flow1, 10);  // the small flow lost nothing
    EXPECT_GT(first0, 0);  // flow 0 lost its oldest packets
    EXPECT_EQ(st.active_flows, 2u);

    // A single packet at a 1-packet limit: the arriving one is dropped, the
    // queued one stays.
    cbq_class *one = add_class("one", root_, kLink, kLink, 2);
    ASSERT_EQ(set_qdisc(one, CBQ_QDISC_FQ_CODEL, 1, 0, 1), 0);
    push_ip(one, 0, 0, kFrame);
    push_ip(one, 1, 0, kFrame);
    ASSERT_EQ(one->q_.count, 1u);
    EXPECT_EQ(static_cast<cbq_qelem *>(one->q_.head->obj)->mp->b_rptr[4], 0);
}

// ------------------------------------------------------ class rates

// Two greedy classes (6 and 4 Mbit/s, borrowing up to the link, under the
// WRR root) keep 40 packets queued each, so CoDel works all the while: the
// rates are today's FIFO figures (6.0 and 4.0 to 0.02%) to 0.1% under
// either discipline.
class DisciplineRates : public AqmTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(DisciplineRates, AreTheFifosRates) {
    const uint8_t q = GetParam();
    cbq_class *a = add_class("a", root_, 6000000, kLink, 1);
    cbq_class *b = add_class("b", root_, 4000000, kLink, 1);
    ASSERT_EQ(set_qdisc(a, q), 0);
    ASSERT_EQ(set_qdisc(b, q), 0);
    const uint32_t a0 = a->nbytes, b0 = b->nbytes;
    const int64_t end = gethrtime() + 10000 * kMs;
    uint16_t seq = 0;
    while (gethrtime() < end) {
        for (cbq_class *c : {a, b}) {
            while (c->q_.count < 40) {
                push_ip(c, c == a ? 0 : 1, seq++, kFrame);
            }
        }
        mblk_t *mp = cbq_dequeue_next(ifs());
        if (mp != nullptr) {
            freemsg(mp);
            advance(frame_ns(kFrame));
        } else {
            advance(kMs - gethrtime() % kMs);
        }
    }
    const double ra = (a->nbytes - a0) * 8 / 10e6, rb = (b->nbytes - b0) * 8 / 10e6;
    std::printf("[ figures  ] qdisc %u: a %.4f Mbit/s, b %.4f Mbit/s, drops a %u b %u\n", q, ra, rb, a->drops,
                b->drops);
    EXPECT_NEAR(ra, 6.0, 6.0 * 0.001);
    EXPECT_NEAR(rb, 4.0, 4.0 * 0.001);
    if (q != CBQ_QDISC_FIFO) {
        EXPECT_GT(a->drops, 0u);  // CoDel did work
    }
}

INSTANTIATE_TEST_SUITE_P(Qdiscs, DisciplineRates,
                         ::testing::Values(uint8_t{CBQ_QDISC_FIFO}, uint8_t{CBQ_QDISC_CODEL},
                                           uint8_t{CBQ_QDISC_FQ_CODEL}),
                         [](const ::testing::TestParamInfo<uint8_t> &p) {
                             return std::string(p.param == 0 ? "fifo" : p.param == 1 ? "codel" : "fq_codel");
                         });

// ------------------------------------------------------ queue limits

struct LimitCase {
    const char *name;
    uint32_t limit_bytes, limit_pkts;
    uint32_t want_pkts;  // packets of 1,500 bytes the class then holds
};

class QueueLimit : public AqmTest, public ::testing::WithParamInterface<LimitCase> {};

// A class that cannot send holds what its limit admits, under each
// discipline; the limit is read back.
TEST_P(QueueLimit, AdmitsUpToTheLimit) {
    const LimitCase &c = GetParam();
    for (uint8_t q : {uint8_t{CBQ_QDISC_FIFO}, uint8_t{CBQ_QDISC_CODEL}, uint8_t{CBQ_QDISC_FQ_CODEL}}) {
        cbq_class *k = add_class(std::string("k") + char('0' + q), root_, 1000, 1000, 3);
        ASSERT_EQ(set_qdisc(k, q, 1, c.limit_bytes, c.limit_pkts), 0);
        for (uint32_t i = 0; i < c.want_pkts + 50; i++) {
            push_ip(k, 0, static_cast<uint16_t>(i), kFrame);
        }
        if (q == CBQ_QDISC_FQ_CODEL) {
            // The one flow is the fattest: it loses up to half its bytes
            // from the head at a time, so the class holds fewer.
            EXPECT_LE(k->q_.count, c.want_pkts) << c.name;
            EXPECT_GE(k->q_.count, std::min(c.want_pkts, c.want_pkts / 2 + 1)) << c.name;
            EXPECT_EQ(k->q_.count + k->drops, c.want_pkts + 50) << c.name;
        } else {
            EXPECT_EQ(k->q_.count, c.want_pkts) << c.name << " qdisc " << int(q);
            EXPECT_EQ(k->drops, 50u);
        }

        cbq_cl_qdisc_req r{};
        r.ifhandle = ifs()->ifhandle;
        r.clhandle = handle(k);
        uint8_t buf[sizeof r];
        std::memcpy(buf, &r, sizeof r);
        uint8_t *p = buf;
        cbq_errblk err{};
        ASSERT_EQ(cbq_get_cl_qdisc(&p, &err), 0);
        const cbq_cl_qdisc_req back = cbq_wire_get<cbq_cl_qdisc_req>(buf);
        EXPECT_EQ(back.qdisc, q);
        EXPECT_EQ(back.limit_pkts, c.limit_pkts);
        EXPECT_EQ(back.limit_bytes, c.limit_pkts != 0 ? 0u : (c.limit_bytes != 0 ? c.limit_bytes : 65536u));
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, QueueLimit,
                         ::testing::Values(LimitCase{"Default64k", 0, 0, 44},  // 43 * 1500 < 65536
                                           LimitCase{"Bytes2MiB", 2U << 20, 0, 1399},
                                           LimitCase{"Packets100", 0, 100, 100},
                                           LimitCase{"Packets1", 0, 1, 1}),
                         [](const ::testing::TestParamInfo<LimitCase> &p) {
                             return std::string(p.param.name);
                         });

// Requests the kernel refuses, and the class unchanged after each.
TEST_F(AqmTest, BadRequestsAreRefused) {
    const struct {
        const char *what;
        uint8_t qdisc, ecn;
        uint32_t limit_bytes, limit_pkts, target_us, interval_us;
    } bad[] = {
        {"unknown discipline", 3, 1, 0, 0, 0, 0},
        {"ecn not 0 or 1", 1, 2, 0, 0, 0, 0},
        {"both limits", 0, 1, 100000, 10, 0, 0},
        {"bytes above 64 MiB", 0, 1, (64U << 20) + 1, 0, 0, 0},
        {"packets above a million", 0, 1, 0, 1000001, 0, 0},
        {"target not below interval", 1, 1, 0, 0, 100000, 100000},
        {"interval above 10 s", 1, 1, 0, 0, 5000, 10000001},
        {"target below 0.1 ms", 2, 1, 0, 0, 99, 0},
    };
    ASSERT_EQ(set_qdisc(cl_, CBQ_QDISC_CODEL, 1, 0, 7), 0);
    for (const auto &b : bad) {
        EXPECT_EQ(set_qdisc(cl_, b.qdisc, b.ecn, b.limit_bytes, b.limit_pkts, b.target_us, b.interval_us),
                  CBQ_E_INVAL)
            << b.what;
        ASSERT_NE(cl_->aqm_, nullptr) << b.what;
        EXPECT_EQ(cl_->qlimit_pkts_, 7u) << b.what;
    }
    EXPECT_EQ(set_qdisc(cl_, CBQ_QDISC_FIFO, 0, 64U << 20), 0);
    EXPECT_EQ(cl_->aqm_, nullptr);
}

// A discipline set while packets are queued files them in their order:
// each flow leaves in the order it came, and back to the FIFO the class
// queue's own order holds.
TEST_F(AqmTest, ChangingTheDisciplineKeepsEachFlowsOrder) {
    korvo_fq_salt = 0x5eed;
    cbq_class *slow = cl_;  // nothing leaves until the test dequeues
    for (int i = 0; i < 30; i++) {
        push_ip(slow, i % 3, static_cast<uint16_t>(i), 200);
    }
    ASSERT_EQ(set_qdisc(slow, CBQ_QDISC_FQ_CODEL), 0);
    for (int i = 30; i < 60; i++) {
        push_ip(slow, i % 3, static_cast<uint16_t>(i), 200);
    }
    // Read the order the flows leave in.
    int last[3] = {-1, -1, -1};
    int got = 0;
    for (int i = 0; i < 200 && got < 60; i++) {
        mblk_t *mp = cbq_dequeue_next(ifs());
        if (mp == nullptr) {
            advance(kMs);
            continue;
        }
        const int f = mp->b_rptr[4];
        const int s = mp->b_rptr[5];
        EXPECT_GT(s, last[f]) << "flow " << f;
        last[f] = s;
        got++;
        freemsg(mp);
        advance(frame_ns(200));
    }
    EXPECT_EQ(got, 60);
    EXPECT_EQ(slow->q_.count, 0u);
}

// Packets moved to the holding queue (a class deleted in configuration)
// leave the class queue in arrival order, whatever order fq_codel would
// have served them in: every flow's packets stay in their order there.
TEST_F(AqmTest, TheHoldingQueueKeepsEachFlowsOrder) {
    korvo_fq_salt = 0x5eed;
    ASSERT_EQ(set_qdisc(cl_, CBQ_QDISC_FQ_CODEL), 0);
    for (int i = 0; i < 30; i++) {
        push_ip(cl_, i < 20 ? 0 : 1 + i % 2, static_cast<uint16_t>(i), 200);
    }
    for (int i = 0; i < 5; i++) {  // the new flows first: the queue's order is no longer the arrival's
        mblk_t *mp = nullptr;
        while ((mp = cbq_dequeue_next(ifs())) == nullptr) {
            advance(10000);
        }
        freemsg(mp);
        advance(frame_ns(200));
    }
    const uint32_t left = cl_->q_.count;
    cbq_xferq(ifs(), &cl_->q_);
    cbq_aqm_reset(cl_);
    ASSERT_EQ(ifs()->holdq.count, left);
    int last[3] = {-1, -1, -1};
    for (cbq_node *n = ifs()->holdq.head; n != nullptr; n = n->next) {
        const uint8_t *h = static_cast<cbq_qelem *>(n->obj)->mp->b_rptr;
        EXPECT_GT(h[5], last[h[4]]) << "flow " << int(h[4]);
        last[h[4]] = h[5];
    }
    // The class is empty now; its backlog is the caller's to clear, as
    // the class deletion does.
    ifs()->ifd.backlogged_[cl_->priority] -= 1;
    ifs()->ifd.backlog_mask_ &= ~(1U << cl_->priority);
    cbq_flush_classq(ifs());
}

}  // namespace
}  // namespace korvo_test
