// The scheduler's cost per packet on a busy link in either sharing mode:
// a two-level tree (k inner classes of k + 1 leaves each, the leaves at
// priorities 0 .. 7 in turn; 16, 256 or 1,024 classes with the root) whose
// every leaf is backlogged and sends only by borrowing, from its inner
// class while that one has room, else from the root.  The root (the link,
// 500 Mbit/s: 1,024 ns per 64-byte frame) has no credit: the clock moves by
// one frame time per arrival, in batches of 16, and the release loop lets
// one packet leave per arrival.  The inner classes' allotments add up to
// the link, so they swing between lending and not, which is what the
// hierarchical mode looks at on every borrowing decision.  Packets go
// straight into the leaves' queues (no classifier): what is measured is
// the queueing, the decision and the charge.
//
//   args: classes (16, 256, 1024); sharing (0 priority, 1 hierarchical);
//         wrr (1 WRR, 0 PRR)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_iface.h"
#include "korvo.h"

namespace {

using korvo_bench::BenchIface;
using korvo_bench::check;

class SharingEnv : public BenchIface {
public:
    static constexpr uint32_t kLinkBps = 500000000U;
    static constexpr uint32_t kFrame = 64;
    static constexpr uint32_t kDepth = 8;  // packets queued per leaf

    SharingEnv(uint32_t classes, int32_t sharing, bool wrr) {
        std::memset(&ifs_->ifd, 0, sizeof ifs_->ifd);
        ifs_->ifd.link_bits_per_sec = kLinkBps;
        ifs_->ifd.maxpkt_ = 1500;
        ifs_->ifd.wrr_mode = wrr ? 1 : 0;
        ifs_->ifd.sharing_ = sharing;
        ifs_->status = 3;
        cbq_class *top = cls("root", nullptr, kLinkBps, kLinkBps, 0);
        top->node->handle = CBQ_HDL_ROOT;
        ifs_->ifd.root_class = top;
        uint32_t k = 0;
        while ((k + 2) * (k + 2) <= classes) {
            k++;
        }
        check((k + 1) * (k + 1) == classes, "tree shape");
        std::vector<cbq_class *> inner;
        for (uint32_t i = 0; i < k; i++) {
            char name[16];
            std::snprintf(name, sizeof name, "in%u", i);
            inner.push_back(cls(name, top, kLinkBps / k, kLinkBps, 1));
            for (uint32_t j = 0; j <= k; j++) {
                std::snprintf(name, sizeof name, "l%u.%u", i, j);
                leaves_.push_back(
                    cls(name, inner.back(), kLinkBps / (k * (k + 1)), kLinkBps, static_cast<int>(j % 8)));
            }
        }
        check(ifs_->classes.count == classes, "hierarchy size");
        cbq_sched_reindex(&ifs_->ifd);

        const int64_t now = gethrtime();
        for (cbq_class *l : leaves_) {
            l->avgidle = INT64_MIN / 4;  // never underlimit here: borrows every packet
            l->last_time = now;
        }
        for (cbq_class *c : inner) {
            c->avgidle = 0;
            c->last_time = now;
        }
        top->avgidle = -1;
        top->last_time = now;
        for (cbq_class *l : leaves_) {
            for (uint32_t d = 0; d < kDepth; d++) {
                push(l);
            }
        }
        order_.resize(leaves_.size());
        for (size_t i = 0; i < order_.size(); i++) {
            order_[i] = i;
        }
        std::mt19937 rng(19);
        std::shuffle(order_.begin(), order_.end(), rng);
        const uint64_t per255 = static_cast<uint64_t>(top->len2time_[255]);
        frame_ns_ = static_cast<hrtime_t>(kFrame * (per255 / 255) + (kFrame * (per255 % 255) + 127) / 255);
    }

    ~SharingEnv() {
        // Every queued packet goes before the classes do.
        for (int i = 0; queued() != 0; i++) {
            check(i < 100000, "drain");
            engine_->advance(1000000);
            cbq_deque(ifs_);
            sink_->clear();
        }
    }

    // Queues one frame on the next leaf of the shuffled order.
    void arrive() { push(leaves_[order_[next_++ % order_.size()]]); }
    hrtime_t frame_ns() const { return frame_ns_; }
    size_t queued() const {
        size_t q = 0;
        for (const cbq_class *l : leaves_) {
            q += l->q_.count;
        }
        return q;
    }

private:
    cbq_class *cls(const char *name, cbq_class *parent, uint32_t bps, uint32_t bps_max, int prio) {
        cbq_add_class_req r{};
        std::strcpy(r.clname.name, name);
        r.clname.len = static_cast<uint16_t>(std::strlen(name));
        r.bits_per_sec = bps;
        r.bits_per_sec_max = bps_max;
        r.priority = prio;
        cbq_class *prev = nullptr;
        if (parent != nullptr) {
            for (prev = parent->childp; prev != nullptr && prev->nextp != nullptr; prev = prev->nextp) {
            }
        }
        int err = 0;
        cbq_class *cl = cbq_newclass(ifs_, &r, parent, bps < bps_max ? parent : nullptr, prev, &err);
        check(cl != nullptr && err == 0, "class");
        return cl;
    }

    void push(cbq_class *cl) {
        mblk_t *mp = allocb(kFrame, BPRI_HI);
        std::memset(mp->b_wptr, 0, kFrame);
        mp->b_wptr += kFrame;
        pkt_info pkt{};
        pkt.proto = 17;
        pkt.len = kFrame;
        mutex_enter(&m_->lock);
        cbq_queue_packet(ifs_, cl, mp, nullptr, &pkt);
        mutex_exit(&m_->lock);
    }

    std::vector<cbq_class *> leaves_;
    std::vector<size_t> order_;
    size_t next_ = 0;
    hrtime_t frame_ns_ = 0;
};

void BM_SchedulerSharing(benchmark::State &state) {
    SharingEnv env(static_cast<uint32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                   state.range(2) != 0);
    constexpr uint32_t kBatch = 16;
    const hrtime_t step = static_cast<hrtime_t>(kBatch) * env.frame_ns();
    uint64_t pkts = 0;
    const uint32_t sent0 = env.ifs()->ifd.root_class->npackets;
    for (auto _ : state) {
        env.engine().advance(step);
        for (uint32_t i = 0; i < kBatch; i++) {
            env.arrive();
            cbq_deque(env.ifs());
        }
        env.sink().clear();
        pkts += kBatch;
    }
    state.SetItemsProcessed(static_cast<int64_t>(pkts));
    state.counters["ns_per_pkt"] = benchmark::Counter(
        static_cast<double>(pkts) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["sent_fraction"] =
        pkts != 0
            ? static_cast<double>(env.ifs()->ifd.root_class->npackets - sent0) / static_cast<double>(pkts)
            : 0;
}

BENCHMARK(BM_SchedulerSharing)
    ->ArgNames({"classes", "sharing", "wrr"})
    ->ArgsProduct({{16, 256, 1024}, {0, 1}, {1, 0}})
    ->MinTime(0.1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
