// The whole outbound module path on one core (as packet_path_bench) for
// large hierarchies, classified by the walk or by the compiled form of the
// bindings: classes leaves under the root (depth 1) or a chain of classes
// each the only child of the one before (depth = classes), with filters
// port filters spread over them in order (UDP and TCP alternating; a class
// left without one gets a filter that never matches), and the packets
// matching the last filter in the walk's order, the worst case of the
// walk.  compiled 1: the bindings are compiled as a configuration
// command would leave them; 0: the walk.  Tracing is off; the simulation
// engine's clock moves ahead so that the classes stay within their rates.
#include <benchmark/benchmark.h>

#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/kmem_stats.h>
#include <platform/sinkdrv.h>
#include <platform/stream_head.h>

#include <sys/dlpi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_iface.h"
#include "korvo.h"

namespace {

using korvo_bench::BenchIface;
using korvo_bench::check;
using korvo_bench::net16;

// korvo loaded, pushed on a sink stream, attached, shaping its outbound
// direction with the hierarchy of the arguments.
class Env : public BenchIface {
public:
    Env(uint32_t nclasses, uint32_t nfilters, bool chain, bool compiled, int32_t status) {
        build(nclasses, nfilters, chain);
        if (compiled) {
            cbq_cls_sync();
            check(cbq_cls_ready(ifs_) == 1, "compiled");
        } else {
            check(cbq_cls_ready(ifs_) == 0, "walk");
        }
        ifs_->status = status;
        make_template();
        for (int i = 0; i < 256; i++) {
            send();
        }
        sink_->clear();
        engine_->advance(256 * 2000);
    }

    void send() {
        mblk_t *mp = allocb(frame_.size(), BPRI_HI);
        std::memcpy(mp->b_wptr, frame_.data(), frame_.size());
        mp->b_wptr += frame_.size();
        stream_->write(mp);
    }

private:
    cbq_class *cls(uint32_t i, cbq_class *parent, uint32_t bps) {
        cbq_add_class_req r{};
        std::snprintf(r.clname.name, sizeof r.clname.name, "c%u", i);
        r.clname.len = static_cast<uint16_t>(std::strlen(r.clname.name));
        r.bits_per_sec = bps;
        r.bits_per_sec_max = 4000000000U;
        r.priority = parent == nullptr ? 0 : 1;
        cbq_class *prev = nullptr;
        if (parent != nullptr) {
            for (prev = parent->childp; prev != nullptr && prev->nextp != nullptr; prev = prev->nextp) {
            }
        }
        int err = 0;
        cbq_class *cl =
            cbq_newclass(ifs_, &r, parent, bps < r.bits_per_sec_max ? parent : nullptr, prev, &err);
        check(cl != nullptr && err == 0, "class");
        return cl;
    }
    // A filter of one port item on rport and proto, bound to cl (newest
    // binding first, as the bind command leaves it).
    void port_filter(cbq_class *cl, uint16_t rport, uint8_t proto) {
        cbq_filter *f = static_cast<cbq_filter *>(kmem_zalloc(sizeof(cbq_filter), KM_SLEEP));
        f->kind = CBQ_OBJ_FILTER;
        std::snprintf(f->flname, sizeof f->flname, "f%u", cbq_filters.count);
        f->fllen = static_cast<uint16_t>(std::strlen(f->flname));
        cbq_init_list(&f->items);
        f->node = cbq_add_obj(&cbq_filters, cbq_filters.tail, f);
        cbq_node *b = cbq_add_obj(&cl->filters, nullptr, f);
        b->handle = f->node->handle;
        f->ref_count++;
        cbq_port_item *p = static_cast<cbq_port_item *>(kmem_zalloc(sizeof(cbq_port_item), KM_SLEEP));
        p->kind = CBQ_OBJ_PORT;
        p->node = cbq_add_obj(&f->items, f->items.tail, p);
        p->rport = net16(rport);
        p->proto = proto;
        f->port_items = p;
    }

    // Classes below the root (leaves, or a chain); filter k goes to class
    // k * nclasses / nfilters, binding in reverse so that the walk tries
    // them in k order; the packet matches the last, UDP to port 1000 +
    // nfilters - 1.
    void build(uint32_t nclasses, uint32_t nfilters, bool chain) {
        std::memset(&ifs_->ifd, 0, sizeof ifs_->ifd);
        ifs_->ifd.link_bits_per_sec = 4000000000U;
        ifs_->ifd.maxpkt_ = 1500;
        ifs_->ifd.wrr_mode = 1;
        cbq_class *root = cls(0, nullptr, 4000000000U);
        root->node->handle = CBQ_HDL_ROOT;
        ifs_->ifd.root_class = root;
        std::vector<cbq_class *> classes;
        cbq_class *parent = root;
        for (uint32_t i = 0; i < nclasses; i++) {
            cbq_class *c = cls(i + 1, parent, chain ? 4000000000U / 2 : 4000000000U / nclasses);
            classes.push_back(c);
            if (chain) {
                parent = c;
            }
        }
        for (uint32_t k = nfilters; k-- > 0;) {
            cbq_class *c = classes[static_cast<size_t>(k) * nclasses / nfilters];
            // In a chain every class must pass the packet on: the classes
            // above the last one take every UDP packet, the last its port.
            const bool last = static_cast<size_t>(k) * nclasses / nfilters == nclasses - 1;
            port_filter(c, static_cast<uint16_t>(chain && !last ? 0 : 1000 + k),
                        chain && !last ? 17 : (k % 2 == 0 ? 6 : 17));
        }
        // A class no filter falls to (filters fewer than classes) gets one
        // that never matches, as it would take every packet without one.
        for (cbq_class *c : classes) {
            if (c->filters.head == nullptr) {
                port_filter(c, 1, 17);
            }
        }
        rport_ = static_cast<uint16_t>(1000 + nfilters - 1);
        proto_ = (nfilters - 1) % 2 == 0 ? 6 : 17;
    }

    void make_template() {
        frame_ = korvo_bench::ip_frame(64, proto_, 0x0a000005, 0xc0a80001, 40000, rport_);
    }

    std::vector<uint8_t> frame_;
    uint16_t rport_ = 0;
    uint8_t proto_ = 17;
};

// args: classes; filters; depth (1 leaves, else a chain of all classes);
// compiled; status (3 shaping, 1 counting: classified, counted and sent at
// once, without the scheduler).
void BM_ClassifiedPath(benchmark::State &state) {
    const uint32_t nclasses = static_cast<uint32_t>(state.range(0));
    const uint32_t nfilters = static_cast<uint32_t>(state.range(1));
    Env env(nclasses, nfilters, state.range(2) != 1, state.range(3) != 0,
            static_cast<int32_t>(state.range(4)));
    constexpr size_t kBatch = 256;
    size_t n = 0;
    cbq_class *root = env.ifs()->ifd.root_class;
    const uint32_t sent0 = root->npackets;
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; i++) {
            env.send();
        }
        n += kBatch;
        env.sink().clear();
        env.engine().advance(static_cast<hrtime_t>(kBatch) * 200);
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
    state.counters["ns_per_pkt"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["sent_fraction"] =
        n != 0 ? static_cast<double>(root->npackets - sent0) / static_cast<double>(n) : 0;
}
BENCHMARK(BM_ClassifiedPath)
    ->ArgNames({"classes", "filters", "depth", "compiled", "status"})
    ->ArgsProduct({{16, 256, 1024}, {32, 1024}, {1}, {0, 1}, {3}})
    ->ArgsProduct({{1024}, {1024}, {1}, {0, 1}, {1}})
    ->Args({1000, 1000, 1000, 0, 3})
    ->Args({1000, 1000, 1000, 1, 3})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
