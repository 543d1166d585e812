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

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "korvo.h"

namespace {

const kr::ModuleEntry kKorvo = {"korvo", _init, _fini, _info};

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "packet_path_bench: %s\n", what);
        std::abort();
    }
}

uint32_t net32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    uint32_t out;
    std::memcpy(&out, b, 4);
    return out;
}
uint16_t net16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    uint16_t out;
    std::memcpy(&out, b, 2);
    return out;
}

// korvo loaded, pushed on a sink stream, attached, shaping its outbound
// direction.
class Env {
public:
    Env(bool full, size_t frame, bool backlog, uint32_t flows) : flows_(flows) {
        engine_ = std::make_unique<kr::SimEngine>();
        korvo_debug = 0;
        cbq_daemon_minor = -1;
        cbq_g_prevhandle = CBQ_HDL_PREV_INIT;
        cbq_fl_configuring = 0;
        check(kr::load_module(kKorvo) == 0, "load");
        check(kr::attach_driver("korvo") == DDI_SUCCESS, "attach");
        check(kr::sink_install() == 0, "sink");
        int err = 0;
        cred_t cr{};
        stream_ = kr::Stream::open_node(kr::kSinkName, cr, &err);
        check(stream_ != nullptr && stream_->push("korvo") == 0, "stream");
        engine_->run_until_idle();
        m_ = static_cast<cbq_module *>(stream_->top_wq()->q_ptr);
        sink_ = kr::sink_of(*stream_);

        // Attached as an interface, as the bind acknowledgement would.
        m_->node = cbq_add_obj(&cbq_modules, cbq_modules.tail, m_);
        m_->kind = CBQ_OBJ_MODULE;
        m_->in.ifhandle = cbq_free_ifhandle(&cbq_modules);
        m_->out.ifhandle = cbq_free_ifhandle(&cbq_modules);
        std::strcpy(m_->ifname, "bench0");
        m_->ifname_len = 6;
        m_->mac_addr_sz = 14;
        m_->dl_mac_type = DL_ETHER;
        ifs_ = &m_->out;

        build(full);
        ifs_->status = 3;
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

    ~Env() {
        sink_->clear();
        stream_->close();
        engine_->run_until_idle();
        cbq_clear_filters();
        check(kr::sink_uninstall() == 0, "sink uninstall");
        check(kr::detach_driver("korvo") == DDI_SUCCESS, "detach");
        check(kr::unload_module(kKorvo) == 0, "unload");
        engine_.reset();
        check(kr::kmem_stats().bytes == 0 && kr::kmem_stats().mblks == 0, "leak");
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
    kr::Sink &sink() { return *sink_; }
    kr::SimEngine &engine() { return *engine_; }
    ifstate *ifs() { return ifs_; }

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
    template <typename T>
    T *item(cbq_filter *f, int kind) {
        T *it = static_cast<T *>(kmem_zalloc(sizeof(T), KM_SLEEP));
        it->kind = kind;
        it->node = cbq_add_obj(&f->items, f->items.tail, it);
        return it;
    }
    cbq_filter *filter(cbq_class *cl) {
        cbq_filter *f = static_cast<cbq_filter *>(kmem_zalloc(sizeof(cbq_filter), KM_SLEEP));
        f->kind = CBQ_OBJ_FILTER;
        std::snprintf(f->flname, sizeof f->flname, "f%u", cbq_filters.count);
        f->fllen = static_cast<uint16_t>(std::strlen(f->flname));
        cbq_init_list(&f->items);
        f->node = cbq_add_obj(&cbq_filters, cbq_filters.tail, f);
        cbq_node *b = cbq_add_obj(&cl->filters, nullptr, f);
        b->handle = f->node->handle;
        f->ref_count++;
        return f;
    }
    void port_filter(cbq_class *cl, uint16_t dport, uint8_t proto) {
        cbq_filter *f = filter(cl);
        cbq_port_item *p = item<cbq_port_item>(f, CBQ_OBJ_PORT);
        p->rport = net16(dport);
        p->proto = proto;
        f->port_items = p;
    }
    void subnet_filter(cbq_class *cl, uint32_t net, uint32_t mask) {
        cbq_filter *f = filter(cl);
        cbq_addr_item *a = item<cbq_addr_item>(f, CBQ_OBJ_LOC_ADDR);
        a->addr = net32(net);
        a->mask = net32(mask);
        f->loc_items = a;
    }

    // Full: root; three inner classes by source subnet (two filters each);
    // four leaves under each by destination port (two filters each, UDP and
    // TCP), one leaf with two TOS filters more: 16 classes, 32 filters.
    void build(bool full) {
        std::memset(&ifs_->ifd, 0, sizeof ifs_->ifd);
        ifs_->ifd.link_bits_per_sec = 4000000000U;
        ifs_->ifd.maxpkt_ = 1500;
        ifs_->ifd.wrr_mode = 1;
        cbq_class *root = cls("root", nullptr, 4000000000U, 4000000000U, 0);
        root->node->handle = CBQ_HDL_ROOT;
        ifs_->ifd.root_class = root;
        if (!full) {
            return;
        }
        for (uint32_t i = 0; i < 3; i++) {
            char name[8];
            std::snprintf(name, sizeof name, "in%u", i);
            cbq_class *inner = cls(name, root, 2000000000U, 4000000000U, 1);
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
        cbq_class *root = ifs_->ifd.root_class;
        cbq_class *held = cls("held", root, 1000, 1000, 7);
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
        const size_t iplen = frame - 14;
        for (uint32_t i = 0; i < (full ? 3u : 1u); i++) {
            for (uint32_t j = 0; j < (full ? 4u : 1u); j++) {
                for (uint32_t net : {0x0a000000u, 0xac100000u}) {
                    std::vector<uint8_t> f(frame, 0);
                    f[12] = 0x08;
                    uint8_t *h = f.data() + 14;
                    h[0] = 0x45;
                    h[2] = static_cast<uint8_t>(iplen >> 8);
                    h[3] = static_cast<uint8_t>(iplen);
                    h[8] = 64;
                    h[9] = 17;
                    const uint32_t src = net | (i << 16) | 5, dst = 0xc0a80001;
                    const uint32_t nsrc = net32(src), ndst = net32(dst);
                    std::memcpy(h + 12, &nsrc, 4);
                    std::memcpy(h + 16, &ndst, 4);
                    const uint16_t sport = net16(40000),
                                   dport = net16(static_cast<uint16_t>(6000 + 10 * i + j));
                    std::memcpy(h + 20, &sport, 2);
                    std::memcpy(h + 22, &dport, 2);
                    templates_.push_back(std::move(f));
                }
            }
        }
    }

    std::unique_ptr<kr::SimEngine> engine_;
    std::unique_ptr<kr::Stream> stream_;
    cbq_module *m_ = nullptr;
    ifstate *ifs_ = nullptr;
    kr::Sink *sink_ = nullptr;
    std::vector<std::vector<uint8_t>> templates_;
    uint32_t flows_ = 0;  // source ports per template; 0: the template's own
};

// args: classes (16: the full hierarchy, 1: the root alone); frame bytes;
// backlog (1: a class of the direction is backlogged throughout); flows
// (source ports cycled per template, 0: one each).
void BM_PacketPath(benchmark::State &state) {
    const bool full = state.range(0) == 16;
    const size_t frame = static_cast<size_t>(state.range(1));
    Env env(full, frame, state.range(2) != 0, static_cast<uint32_t>(state.range(3)));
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
    ->ArgNames({"classes", "frame", "backlog", "flows"})
    ->Args({16, 64, 0, 0})
    ->Args({16, 1514, 0, 0})
    ->Args({1, 64, 0, 0})
    ->Args({1, 1514, 0, 0})
    ->Args({16, 64, 1, 0})
    ->Args({1, 64, 1, 0})
    ->Args({1, 64, 0, 1000})
    ->Args({16, 64, 0, 1000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
