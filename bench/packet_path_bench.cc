// Packets per second of the whole outbound module path on one core: the
// stream head's write, korvo's write put procedure, header extraction,
// classification, the class queue, the release loop and the driver below
// (the test sink, emptied as it fills).  A shaping direction with a
// three-level hierarchy of 16 classes and 32 filters, or with the root
// alone; 64-byte and 1514-byte frames.  Tracing is off; the simulation
// engine's clock moves ahead in steps so that the classes stay within
// their rates.  Reports kernel memory allocations per packet.
//
// With flows N the packets' source ports cycle through N values, so that
// the flow table holds N conversations per template and each packet finds
// its flow among them (64 buckets, N * templates / 64 flows per bucket).
//
// With backlog 1 one more class, which no packet is classified into, holds
// a packet it may never send: with a class of the direction backlogged,
// every arrival takes the queue (a queue element, the scheduler's choice)
// instead of leaving at once, as on a link that is kept busy.
#include <benchmark/benchmark.h>

#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/kmem_stats.h>
#include <platform/sinkdrv.h>
#include <platform/stream_head.h>

#include <sys/dlpi.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_iface.h"
#include "korvo.h"

namespace {

using korvo_bench::BenchIface;
using korvo_bench::check;
using korvo_bench::net16;
using korvo_bench::net32;

// The attached interface's outbound direction, with the builders of its
// hierarchy and filters.
class Iface : public BenchIface {
protected:
    // A fresh scheduler record: the link's rate, 1500-byte packets, WRR.
    void reset_ifd(uint32_t link_bps) {
        std::memset(&ifs_->ifd, 0, sizeof ifs_->ifd);
        ifs_->ifd.link_bits_per_sec = link_bps;
        ifs_->ifd.maxpkt_ = 1500;
        ifs_->ifd.wrr_mode = 1;
    }
    cbq_class *root(uint32_t bps) {
        cbq_class *r = cls("root", nullptr, bps, bps, 0);
        r->node->handle = CBQ_HDL_ROOT;
        ifs_->ifd.root_class = r;
        return r;
    }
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
    template <typename T>
    T *item(cbq_filter *f, int kind) {
        T *it = static_cast<T *>(kmem_zalloc(sizeof(T), KM_SLEEP));
        it->kind = kind;
        it->node = cbq_add_obj(&f->items, f->items.tail, it);
        return it;
    }
    // A filter in the global list with no items and no binding.
    cbq_filter *new_filter() {
        cbq_filter *f = static_cast<cbq_filter *>(kmem_zalloc(sizeof(cbq_filter), KM_SLEEP));
        f->kind = CBQ_OBJ_FILTER;
        std::snprintf(f->flname, sizeof f->flname, "f%u", cbq_filters.count);
        f->fllen = static_cast<uint16_t>(std::strlen(f->flname));
        cbq_init_list(&f->items);
        f->node = cbq_add_obj(&cbq_filters, cbq_filters.tail, f);
        return f;
    }
    // Binds f to cl as its newest binding, as the bind command does.
    // The trees are built record by record, as configuration commands
    // would: the classifier then compiles the bindings, as it does at the
    // end of every configuration command.
    void compile() {
        cbq_cls_changed();
        cbq_cls_sync();
        check(cbq_cls_ready(ifs_) != 0 || ifs_->ifd.root_class->childp == nullptr, "bindings not compiled");
    }
    static void bind(cbq_class *cl, cbq_filter *f) {
        cbq_node *b = cbq_add_obj(&cl->filters, nullptr, f);
        b->handle = f->node->handle;
        f->ref_count++;
    }
    cbq_filter *filter(cbq_class *cl) {
        cbq_filter *f = new_filter();
        bind(cl, f);
        return f;
    }
    cbq_filter *new_port_filter(uint16_t dport, uint8_t proto) {
        cbq_filter *f = new_filter();
        cbq_port_item *p = item<cbq_port_item>(f, CBQ_OBJ_PORT);
        p->rport = net16(dport);
        p->proto = proto;
        f->port_items = p;
        return f;
    }
    cbq_filter *new_subnet_filter(uint32_t net, uint32_t mask) {
        cbq_filter *f = new_filter();
        cbq_addr_item *a = item<cbq_addr_item>(f, CBQ_OBJ_LOC_ADDR);
        a->addr = net32(net);
        a->mask = net32(mask);
        f->loc_items = a;
        return f;
    }
    void port_filter(cbq_class *cl, uint16_t dport, uint8_t proto) {
        bind(cl, new_port_filter(dport, proto));
    }
    void subnet_filter(cbq_class *cl, uint32_t net, uint32_t mask) { bind(cl, new_subnet_filter(net, mask)); }
};

// The fixed cases: a three-level hierarchy of 16 classes and 32 filters, or
// the root alone, shaping.
class Env : public Iface {
public:
    Env(bool full, size_t frame, bool backlog, uint32_t flows, uint8_t qdisc = CBQ_QDISC_FIFO)
        : flows_(flows) {
        build(full);
        compile();
        ifs_->status = 3;
        if (qdisc != CBQ_QDISC_FIFO) {
            set_qdisc(qdisc);
        }
        make_templates(full, frame);
        if (backlog) {
            hold_one();
        }
        // Every conversation once before the measurement: it then shows a
        // table that holds them all, not the table filling up.
        for (size_t i = 0; i < templates_.size() * flows_; i++) {
            send(i);
            if (i % 256 == 255) {
                sink_->clear();
                engine_->advance(256 * 2000);
            }
        }
        sink_->clear();
    }

    // Sends one packet down from the stream head.
    void send(size_t i) {
        const std::vector<uint8_t> &t = templates_[i % templates_.size()];
        mblk_t *mp = allocb(t.size(), BPRI_HI);
        std::memcpy(mp->b_wptr, t.data(), t.size());
        if (flows_ != 0) {
            const uint16_t sport = net16(static_cast<uint16_t>(10000 + (i / templates_.size()) % flows_));
            std::memcpy(mp->b_wptr + 14 + 20, &sport, 2);
        }
        mp->b_wptr += t.size();
        stream_->write(mp);
    }

private:
    // Every class's queue discipline, as CBQ_SET_CL_QDISC sets it.
    void set_qdisc(uint8_t qdisc) {
        for (cbq_node *n = ifs_->classes.head; n != nullptr; n = n->next) {
            cbq_class *cl = static_cast<cbq_class *>(n->obj);
            cbq_cl_qdisc_req r{};
            r.ifhandle = ifs_->ifhandle;
            r.clhandle = cl == ifs_->ifd.root_class ? CBQ_HDL_ROOT : n->handle;
            r.qdisc = qdisc;
            r.ecn = 1;
            uint8_t buf[sizeof r];
            std::memcpy(buf, &r, sizeof r);
            uint8_t *p = buf;
            cbq_errblk err{};
            check(cbq_set_cl_qdisc(&p, &err) == 0, "queue discipline");
        }
    }

    // Full: root; three inner classes by source subnet (two filters each);
    // four leaves under each by destination port (two filters each, UDP and
    // TCP), one leaf with two TOS filters more: 16 classes, 32 filters.
    void build(bool full) {
        reset_ifd(4000000000U);
        cbq_class *top = root(4000000000U);
        if (!full) {
            return;
        }
        for (uint32_t i = 0; i < 3; i++) {
            char name[8];
            std::snprintf(name, sizeof name, "in%u", i);
            cbq_class *inner = cls(name, top, 2000000000U, 4000000000U, 1);
            subnet_filter(inner, 0x0a000000 | (i << 16), 0xffff0000);
            subnet_filter(inner, 0xac100000 | (i << 16), 0xffff0000);
            for (uint32_t j = 0; j < 4; j++) {
                std::snprintf(name, sizeof name, "l%u.%u", i, j);
                cbq_class *leaf = cls(name, inner, 1000000000U, 4000000000U, static_cast<int>(j));
                const uint16_t port = static_cast<uint16_t>(6000 + 10 * i + j);
                port_filter(leaf, port, 17);
                port_filter(leaf, static_cast<uint16_t>(port + 1000), 6);
                if (i == 0 && j == 0) {
                    for (uint8_t tos : {0x10, 0x08}) {
                        cbq_filter *f = filter(leaf);
                        cbq_tos_item *t = item<cbq_tos_item>(f, CBQ_OBJ_TOS);
                        t->tos_in_mask = 0xff;
                        t->tos_in_match = tos;
                        f->tos_items = t;
                    }
                }
            }
        }
        check(ifs_->classes.count == 16 && cbq_filters.count == 32, "hierarchy size");
    }

    // A last class of the lowest priority, matched by no packet (UDP to
    // port 1), holding one packet and too far over its rate ever to send it.
    void hold_one() {
        cbq_class *held = cls("held", ifs_->ifd.root_class, 1000, 1000, 7);
        port_filter(held, 1, 17);
        held->avgidle = INT64_MIN / 4;
        held->avgidle_max = INT64_MIN / 4;
        pkt_info pkt{};
        pkt.proto = 17;
        pkt.len = 64;
        mblk_t *mp = allocb(64, BPRI_HI);
        mp->b_wptr += 64;
        mutex_enter(&m_->lock);
        cbq_queue_packet(ifs_, held, mp, nullptr, &pkt);
        mutex_exit(&m_->lock);
        check(held->q_.count == 1 && ifs_->ifd.backlog_mask_ != 0, "held packet");
    }

    // Fast-path frames (MAC header in front) of frame bytes: UDP to the
    // leaves' ports from both subnets of each inner class.
    void make_templates(bool full, size_t frame) {
        for (uint32_t i = 0; i < (full ? 3u : 1u); i++) {
            for (uint32_t j = 0; j < (full ? 4u : 1u); j++) {
                for (uint32_t net : {0x0a000000u, 0xac100000u}) {
                    templates_.push_back(korvo_bench::ip_frame(frame, 17, net | (i << 16) | 5, 0xc0a80001,
                                                               40000,
                                                               static_cast<uint16_t>(6000 + 10 * i + j)));
                }
            }
        }
    }

    std::vector<std::vector<uint8_t>> templates_;
    uint32_t flows_ = 0;  // source ports per template; 0: the template's own
};

// args: classes (16: the full hierarchy, 1: the root alone); frame bytes;
// backlog (1: a class of the direction is backlogged throughout); flows
// (source ports cycled per template, 0: one each); qdisc (every class's
// queue discipline, CBQ_QDISC_*).
void BM_PacketPath(benchmark::State &state) {
    const bool full = state.range(0) == 16;
    const size_t frame = static_cast<size_t>(state.range(1));
    Env env(full, frame, state.range(2) != 0, static_cast<uint32_t>(state.range(3)),
            static_cast<uint8_t>(state.range(4)));
    constexpr size_t kBatch = 256;
    // Virtual time per batch: enough for every class to stay within its
    // rate (the 4 Gbit/s root takes 3,028 ns for a 1514-byte frame).
    const hrtime_t step = static_cast<hrtime_t>(kBatch) * (frame < 200 ? 200 : 3100);
    size_t n = 0;
    const uint64_t allocs0 = kr::kmem_stats().allocs;
    const uint32_t sent0 = env.ifs()->ifd.root_class->npackets;  // before: the warm-up's
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; i++) {
            env.send(n++);
        }
        env.sink().clear();
        env.engine().advance(step);
    }
    const uint64_t allocs = kr::kmem_stats().allocs - allocs0;
    state.SetItemsProcessed(static_cast<int64_t>(n));
    state.counters["pps"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    state.counters["kmem_allocs_per_pkt"] = n != 0 ? static_cast<double>(allocs) / static_cast<double>(n) : 0;
    cbq_class *root = env.ifs()->ifd.root_class;
    state.counters["sent_fraction"] =
        n != 0 ? static_cast<double>(root->npackets - sent0) / static_cast<double>(n) : 0;
}
BENCHMARK(BM_PacketPath)
    ->ArgNames({"classes", "frame", "backlog", "flows", "qdisc"})
    ->Args({16, 64, 0, 0, 0})
    ->Args({16, 1514, 0, 0, 0})
    ->Args({1, 64, 0, 0, 0})
    ->Args({1, 1514, 0, 0, 0})
    ->Args({16, 64, 1, 0, 0})
    ->Args({1, 64, 1, 0, 0})
    ->Args({1, 64, 0, 1000, 0})
    ->Args({16, 64, 0, 1000, 0})
    // The queue disciplines: released at once, and queued behind a
    // backlogged class (every packet through the class queue).
    ->Args({1, 64, 0, 0, 2})
    ->Args({16, 64, 0, 0, 2})
    ->Args({1, 64, 1, 0, 1})
    ->Args({1, 64, 1, 0, 2})
    ->Args({16, 64, 1, 0, 1})
    ->Args({16, 64, 1, 0, 2})
    ->Args({16, 64, 1, 1000, 0})
    ->Args({16, 64, 1, 1000, 2})
    ->Unit(benchmark::kMillisecond);

// The same path while another thread is in the kernel (it holds a foreign
// entry throughout), as with an engine of several workers: every lock
// operation of the path is atomic again.  args: classes, frame bytes.
void BM_PacketPathShared(benchmark::State &state) {
    const bool full = state.range(0) == 16;
    const size_t frame = static_cast<size_t>(state.range(1));
    Env env(full, frame, false, 0);
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, done = false;
    std::thread other([&] {
        kr::ForeignEntry e;
        std::unique_lock<std::mutex> l(mu);
        entered = true;
        cv.notify_all();
        cv.wait(l, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return entered; });
    }
    check(!kr::sole_mode(), "shared mode");
    constexpr size_t kBatch = 256;
    const hrtime_t step = static_cast<hrtime_t>(kBatch) * (frame < 200 ? 200 : 3100);
    size_t n = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; i++) {
            env.send(n++);
        }
        env.sink().clear();
        env.engine().advance(step);
    }
    {
        std::lock_guard<std::mutex> l(mu);
        done = true;
    }
    cv.notify_all();
    other.join();
    state.SetItemsProcessed(static_cast<int64_t>(n));
    state.counters["pps"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PacketPathShared)
    ->ArgNames({"classes", "frame"})
    ->Args({16, 64})
    ->Args({1, 64})
    ->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ scaling table
//
// classes = (k + 1)^2: the root, k inner classes by local subnet 10.i/16
// and k + 1 leaves under each by remote port 6000 + j.  Leaf j of every
// inner class is bound to the same port filter, so 2k + 1 filters tell the
// leaves apart (fewer filters than that cannot); the other filters of the
// case match no packet (local subnets 172.16.x/24 on inner classes, remote
// ports 20000 + x on leaves) and are bound round robin over the inner
// classes and the leaves, so that every level has filters to try.  With
// the root alone, all filters are bound to it (the root's own filters are
// never consulted).  late 0: each class's matching filter is its newest
// binding, tried first; late 1: its oldest, tried after all the others.
//
// 1,024 conversations in the table's cases (so the flow table is the same
// in all), spread over the leaves and sent in a fixed shuffled order.  A
// few cases run with 16 conversations as well: the few leaves they reach
// keep their records in the cache, as the fixed cases' leaves do, so the
// difference is what the working set of a thousand busy leaves costs.  TCP:
// each connection's handshake goes by before the measurement, and every
// segment then carries a sequence number of its own (an ACK with 10 bytes
// of data), so none is a duplicate of a queued one and the queue's walk
// for retransmissions runs in full.
//
// The link is kept busy: every class below the root has run ahead of its
// allotment and sends only by borrowing, and the root (the link, 500
// Mbit/s: 1,024 ns per 64-byte frame) has no credit left.  The clock then
// moves by exactly one frame time per arrival, in batches of 16: the root
// lets 16 packets leave per batch, one per arrival, as fast as they come.
// With depth d the queues hold d - 1 packets before the measurement (d - 16
// to d during it): every arrival is queued behind them and the scheduler
// chooses among the backlogged classes.  Depth 0 is the idle link instead:
// the classes stay within their rates (the clock moves four frame times
// per arrival, more with few conversations) and every arrival leaves as it
// comes.  With the root alone (which never borrows) an arrival that finds
// the queue empty and the root within its rate leaves at once, without a
// queue element.
class ScaleEnv : public Iface {
public:
    static constexpr uint32_t kLinkBps = 500000000U;
    static constexpr size_t kFrame = 64;
    static constexpr size_t kConversations = 1024;  // the table's cases

    // Whether a hierarchy of classes can tell its leaves apart with filters.
    static bool feasible(uint32_t classes, uint32_t filters) {
        const uint32_t k = inner_count(classes);
        return (k + 1) * (k + 1) == classes && (classes == 1 || filters >= 2 * k + 1);
    }

    ScaleEnv(uint32_t classes, uint32_t filters, uint32_t depth, uint8_t proto, bool late,
             uint32_t conversations)
        : proto_(proto), conversations_(conversations) {
        check(feasible(classes, filters), "scaling shape");
        build(classes, filters, late);
        compile();
        check(ifs_->classes.count == classes && cbq_filters.count == filters, "hierarchy size");
        ifs_->status = 3;
        make_templates(classes);

        // Every conversation once (TCP: its handshake) while the classes are
        // within their rates, then everything queued drains.
        const size_t rounds = proto_ == 6 ? 3 : 1;
        static const uint8_t kHandshake[3] = {0x02, 0x12, 0x10};
        size_t sent = 0;
        for (size_t r = 0; r < rounds; r++) {
            for (size_t t = 0; t < templates_.size(); t++) {
                send_template(t, 0xf0000000U + static_cast<uint32_t>(sent), kHandshake[r + 3 - rounds]);
                if (++sent % 256 == 0) {
                    sink_->clear();
                    engine_->advance(256 * 2000);
                }
            }
        }
        for (int i = 0; queued() != 0; i++) {
            check(i < 10000, "warm-up drains");
            sink_->clear();
            engine_->advance(1000000);
            cbq_deque(ifs_);  // the scheduler timer's work: no timer runs here
        }
        sink_->clear();

        cbq_class *top = ifs_->ifd.root_class;
        const uint64_t per255 = static_cast<uint64_t>(top->len2time_[255]);
        frame_ns_ = static_cast<hrtime_t>(kFrame * (per255 / 255) + (kFrame * (per255 % 255) + 127) / 255);
        if (depth == 0) {
            return;  // an idle link: the clock moves four frame times per arrival
        }
        // The busy link: classes below the root borrow, the root has no
        // credit, and packets wait until the clock gives it some.
        const int64_t now = gethrtime();
        for (cbq_node *n = ifs_->classes.head; n != nullptr; n = n->next) {
            cbq_class *cl = static_cast<cbq_class *>(n->obj);
            if (cl != top) {
                cl->avgidle = INT64_MIN / 4;
            }
        }
        top->avgidle = -1;
        top->last_time = now;
        for (uint32_t i = 0; i + 1 < depth; i++) {
            send(next_++);
        }
        check(queued() + 1 == depth, "initial depth");
    }

    // Sends packet n of the measurement down from the stream head.
    void send(uint32_t n) { send_template(order_[n % order_.size()], n, 0x10); }
    hrtime_t frame_ns() const { return frame_ns_; }
    // Frame times per arrival on the idle link: four, and with fewer
    // conversations than leaves as many more as keep each reached leaf
    // within its rate.
    hrtime_t idle_frames() const {
        const uint32_t leaves = k_ == 0 ? 1 : k_ * (k_ + 1);
        return 4 * (conversations_ >= leaves ? 1 : leaves / conversations_);
    }
    uint32_t next() const { return next_; }
    // Packets waiting in the class queues.
    size_t queued() const {
        size_t q = 0;
        for (cbq_node *n = ifs_->classes.head; n != nullptr; n = n->next) {
            q += static_cast<cbq_class *>(n->obj)->q_.count;
        }
        return q;
    }

private:
    static uint32_t inner_count(uint32_t classes) {
        uint32_t k = 0;
        while ((k + 2) * (k + 2) <= classes) {
            k++;
        }
        return k;
    }

    void build(uint32_t classes, uint32_t filters, bool late) {
        reset_ifd(kLinkBps);
        cbq_class *top = root(kLinkBps);
        k_ = inner_count(classes);
        // Per class: the filter its packets match, then those they do not.
        std::vector<cbq_class *> below;
        std::vector<cbq_filter *> match;
        std::vector<cbq_filter *> leaf_ports;
        for (uint32_t j = 0; j <= k_ && k_ != 0; j++) {
            leaf_ports.push_back(new_port_filter(static_cast<uint16_t>(6000 + j), proto_));
        }
        for (uint32_t i = 0; i < k_; i++) {
            char name[16];
            std::snprintf(name, sizeof name, "in%u", i);
            cbq_class *inner = cls(name, top, kLinkBps / k_, kLinkBps, 1);
            below.push_back(inner);
            match.push_back(new_subnet_filter(0x0a000000 | (i << 16), 0xffff0000));
            for (uint32_t j = 0; j <= k_; j++) {
                std::snprintf(name, sizeof name, "l%u.%u", i, j);
                below.push_back(
                    cls(name, inner, kLinkBps / (k_ * (k_ + 1)), kLinkBps, static_cast<int>(j % 8)));
                match.push_back(leaf_ports[j]);
            }
        }
        const uint32_t others = filters - static_cast<uint32_t>(cbq_filters.count);
        std::vector<std::vector<cbq_filter *>> rest(below.size());
        for (uint32_t x = 0; x < others; x++) {
            if (below.empty()) {
                bind(top, new_subnet_filter(0xac100000 | (x << 8), 0xffffff00));
                continue;
            }
            const size_t c = x % below.size();
            const bool leaf = below[c]->childp == nullptr;
            rest[c].push_back(leaf ? new_port_filter(static_cast<uint16_t>(20000 + x), proto_)
                                   : new_subnet_filter(0xac100000 | (x << 8), 0xffffff00));
        }
        // Bindings go in at the head: the last bound is tried first.
        for (size_t c = 0; c < below.size(); c++) {
            if (late) {
                bind(below[c], match[c]);
            }
            for (cbq_filter *f : rest[c]) {
                bind(below[c], f);
            }
            if (!late) {
                bind(below[c], match[c]);
            }
        }
    }

    // One 64-byte frame per conversation: from 10.i.x.y (inner class i) to
    // 192.168.0.1 port 6000 + j (leaf j).
    void make_templates(uint32_t classes) {
        const uint32_t leaves = classes == 1 ? 1 : k_ * (k_ + 1);
        const size_t iplen = kFrame - 14;
        for (uint32_t t = 0; t < conversations_; t++) {
            // Fewer conversations than leaves: spread evenly over the tree.
            const uint32_t leaf = conversations_ >= leaves ? t % leaves : t * (leaves / conversations_);
            const uint32_t i = classes == 1 ? 0 : leaf / (k_ + 1), j = classes == 1 ? 0 : leaf % (k_ + 1);
            std::vector<uint8_t> f =
                korvo_bench::ip_frame(kFrame, proto_, 0x0a000000 | (i << 16) | (t + 1), 0xc0a80001, 40000,
                                      static_cast<uint16_t>(6000 + j));
            uint8_t *h = f.data() + 14;
            if (proto_ == 6) {
                const uint32_t ack = net32(1);
                std::memcpy(h + 28, &ack, 4);
                h[32] = 0x50;  // 20-byte header
                h[34] = 0xff;  // window
            } else {
                h[24] = static_cast<uint8_t>((iplen - 20) >> 8);
                h[25] = static_cast<uint8_t>(iplen - 20);
            }
            templates_.push_back(std::move(f));
        }
        order_.resize(conversations_);
        for (size_t t = 0; t < order_.size(); t++) {
            order_[t] = t;
        }
        std::mt19937 rng(19);
        std::shuffle(order_.begin(), order_.end(), rng);
    }

    void send_template(size_t t, uint32_t seq, uint8_t tcp_flags) {
        const std::vector<uint8_t> &tpl = templates_[t];
        mblk_t *mp = allocb(tpl.size(), BPRI_HI);
        std::memcpy(mp->b_wptr, tpl.data(), tpl.size());
        if (proto_ == 6) {
            const uint32_t nseq = net32(seq);
            std::memcpy(mp->b_wptr + 14 + 20 + 4, &nseq, 4);
            mp->b_wptr[14 + 20 + 13] = tcp_flags;
        }
        mp->b_wptr += tpl.size();
        stream_->write(mp);
    }

    uint8_t proto_;
    uint32_t conversations_;
    uint32_t k_ = 0;
    std::vector<std::vector<uint8_t>> templates_;
    std::vector<size_t> order_;  // template of each packet, cycled
    hrtime_t frame_ns_ = 0;
    uint32_t next_ = 0;  // packets sent since the warm-up
};

// args: classes (1, 16, 256, 1024); filters; depth (queued packets an
// arrival finds, itself included); proto (17 UDP, 6 TCP); late (1: the
// matching filter is each class's oldest binding); conversations.
void BM_Scaling(benchmark::State &state) {
    ScaleEnv env(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)),
                 static_cast<uint32_t>(state.range(2)), static_cast<uint8_t>(state.range(3)),
                 state.range(4) != 0, static_cast<uint32_t>(state.range(5)));
    constexpr uint32_t kBatch = 16;
    const hrtime_t step =
        static_cast<hrtime_t>(kBatch) * env.frame_ns() * (state.range(2) == 0 ? env.idle_frames() : 1);
    uint32_t n = env.next();
    const uint32_t first = n;
    const uint64_t allocs0 = kr::kmem_stats().allocs;
    const uint32_t sent0 = env.ifs()->ifd.root_class->npackets;
    for (auto _ : state) {
        env.engine().advance(step);
        for (uint32_t i = 0; i < kBatch; i++) {
            env.send(n++);
        }
        env.sink().clear();
    }
    const double pkts = static_cast<double>(n - first);
    const uint64_t allocs = kr::kmem_stats().allocs - allocs0;
    state.SetItemsProcessed(static_cast<int64_t>(n - first));
    // Seconds per 10^-9 packets: ns per packet.
    state.counters["ns_per_pkt"] =
        benchmark::Counter(pkts * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["kmem_allocs_per_pkt"] = pkts != 0 ? static_cast<double>(allocs) / pkts : 0;
    state.counters["sent_fraction"] =
        pkts != 0 ? static_cast<double>(env.ifs()->ifd.root_class->npackets - sent0) / pkts : 0;
    state.counters["queued_at_end"] = static_cast<double>(env.queued());
}

void ScalingArgs(benchmark::internal::Benchmark *b) {
    b->ArgNames({"classes", "filters", "depth", "proto", "late", "conv"});
    for (int64_t classes : {1, 16, 256, 1024}) {
        for (int64_t filters : {32, 256, 1024}) {
            if (!ScaleEnv::feasible(static_cast<uint32_t>(classes), static_cast<uint32_t>(filters))) {
                continue;
            }
            for (int64_t depth : {0, 1, 32, 1000}) {
                // Depth 32, every arrival queued behind a short queue (and, from
                // 256 classes, a few dozen classes waiting their turn): against
                // depth 1,000 it shows what the depth costs apart from what
                // queueing behind others and choosing among them cost.
                const bool short_queue = depth == 32;
                const bool small_tree = classes <= 16 && filters == 32;
                if (short_queue && !small_tree && !(classes >= 256 && filters == 1024)) {
                    continue;
                }
                for (int64_t proto : {17, 6}) {
                    b->Args({classes, filters, depth, proto, 0, ScaleEnv::kConversations});
                }
                if (short_queue) {
                    continue;
                }
                if (classes > 1 && filters == 1024) {
                    b->Args({classes, filters, depth, 17, 1, ScaleEnv::kConversations});
                }
                if ((classes == 16 && filters == 32) || (classes == 1024 && filters == 1024)) {
                    b->Args({classes, filters, depth, 17, 0, 16});
                }
            }
        }
    }
}
BENCHMARK(BM_Scaling)->Apply(ScalingArgs)->MinTime(0.1)->Unit(benchmark::kMicrosecond);

}  // namespace
