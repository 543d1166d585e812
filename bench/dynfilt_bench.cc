// The dynamic TFTP filters under load.
//
// BM_TftpWatcher: the per-packet cost of the TFTP watcher
// (cbq_extract_tftp_port) on an outbound request whose data connection the
// interface has already made a filter for, with 1 or 1,024 such filters in
// the interface's table (the lookup under the interface lock), with the
// packet's headers already extracted as the classification entry has them.
// Beside it the two cases that return early: a UDP packet to another port,
// and a TFTP request on an interface where no class has a port 69 item.
//
// BM_TftpFlood: 100,000 requests from distinct client ports written down
// the stream (status 1: classified and counted, the flow table included),
// with the writer jobs they ask for, then two minutes of idle virtual time
// (the reaping and the flow timer).  Counters: the dynamic filters left
// after the flood, the kernel memory before it (base_kib), at its peak
// (peak_kib, sampled every 1,000 requests) and after expiry (after_kib),
// with the cap at 0 (no dynamic filters: what the flood costs the flow
// table alone), at its default (1,024) and lifted to 200,000; the second
// argument is the cap on flows (korvo_max_flows: its default 65,536, or
// 0, no limit), with the flows at the peak and the flows refused.  The
// cap-0 pair shows the flow table's peak with and without its cap.
//
// BM_FilterLife: a dynamic filter's life in the filter list (named,
// created, found by handle, deleted) beside 10 or 10,000 other filters.
//
//   taskset -c 2 build/release/dynfilt_bench --benchmark_repetitions=10
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_iface.h"
#include "korvo.h"

namespace {

using korvo_bench::BenchIface;
using korvo_bench::check;
using korvo_bench::net16;
using korvo_bench::net32;

constexpr uint32_t kClient = 0x0a000001;  // 10.0.0.1, this host
constexpr uint32_t kServer = 0x0a000102;

class Env : public BenchIface {
public:
    // A root, a default class and, with tftp_class, a class whose filter
    // has a UDP remote port 69 item; counting.
    explicit Env(bool tftp_class) {
        std::memset(&ifs_->ifd, 0, sizeof ifs_->ifd);
        ifs_->ifd.link_bits_per_sec = 100000000;
        ifs_->ifd.maxpkt_ = 1500;
        ifs_->ifd.wrr_mode = 1;
        cbq_class *root = cls("root", nullptr, 0);
        root->node->handle = CBQ_HDL_ROOT;
        ifs_->ifd.root_class = root;
        cbq_class *dflt = cls("other", root, 0);
        ifs_->ifd.default_class = dflt;
        if (tftp_class) {
            cbq_class *t = cls("tftp", root, 0);
            cbq_filter *f = static_cast<cbq_filter *>(kmem_zalloc(sizeof(cbq_filter), KM_SLEEP));
            f->kind = CBQ_OBJ_FILTER;
            std::strcpy(f->flname, "tftp");
            f->fllen = 4;
            cbq_init_list(&f->items);
            f->node = cbq_add_obj(&cbq_filters, cbq_filters.tail, f);
            cbq_port_item *p = static_cast<cbq_port_item *>(kmem_zalloc(sizeof(cbq_port_item), KM_SLEEP));
            p->kind = CBQ_OBJ_PORT;
            p->node = cbq_add_obj(&f->items, nullptr, p);
            p->rport = net16(69);
            p->proto = 17;
            f->port_items = p;
            cbq_node *b = cbq_add_obj(&t->filters, nullptr, f);
            b->handle = f->node->handle;
            f->ref_count++;
        }
        cbq_cls_changed();
        cbq_cls_sync();
        ifs_->status = 1;
        ifs_->flow_timer.id = qtimeout(ifs_->q, cbq_flow_timer, ifs_, drv_usectohz(15000000));
    }
    ~Env() {
        cbq_daemon_gone();
        if (ifs_->flow_timer.id != 0) {
            (void)quntimeout(ifs_->q, ifs_->flow_timer.id);
            ifs_->flow_timer.id = 0;
        }
    }

    // An outbound TFTP read request from client port sport of address src,
    // as a frame.
    static std::vector<uint8_t> request(uint16_t sport, uint16_t dport = 69, uint32_t src = kClient) {
        std::vector<uint8_t> f = korvo_bench::ip_frame(14 + 20 + 8 + 13, 17, src, kServer, sport, dport);
        f[14 + 24] = 0;
        f[14 + 25] = 21;  // UDP length
        std::memcpy(f.data() + 14 + 28, "\0\1file\0octet\0", 13);
        return f;
    }
    static mblk_t *block(const std::vector<uint8_t> &f) {
        mblk_t *mp = allocb(f.size(), BPRI_HI);
        check(mp != nullptr, "allocb");
        std::memcpy(mp->b_wptr, f.data(), f.size());
        mp->b_wptr += f.size();
        return mp;
    }
    // Down the stream: classified, counted and sent; what the watcher asks
    // for runs.
    void write(uint16_t sport, uint32_t src = kClient) {
        stream_->write(block(request(sport, 69, src)));
        engine_->run_until_idle();
    }
    void clear_sink() { sink_->clear(); }
    void idle(int64_t ns) {
        engine_->advance(ns);
        sink_->clear();
    }
    cbq_module *mod() { return m_; }

private:
    // Clears what the bench made before the interface goes (the daemon's
    // close would).
    void cbq_daemon_gone() { cbq_flush_flow_tbl(&m_->out, 2); }
    cbq_class *cls(const char *name, cbq_class *parent, int prio) {
        cbq_add_class_req r{};
        std::strcpy(r.clname.name, name);
        r.clname.len = static_cast<uint16_t>(std::strlen(name));
        r.bits_per_sec = 100000000;
        r.bits_per_sec_max = 100000000;
        r.priority = prio;
        cbq_class *prev = nullptr;
        if (parent != nullptr) {
            for (prev = parent->childp; prev != nullptr && prev->nextp != nullptr; prev = prev->nextp) {
            }
        }
        int err = 0;
        cbq_class *cl = cbq_newclass(ifs_, &r, parent, nullptr, prev, &err);
        check(cl != nullptr && err == 0, "class");
        return cl;
    }
};

double min_of(const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
}
double max_of(const std::vector<double> &v) {
    return *std::max_element(v.begin(), v.end());
}

// The watcher alone on one request: kind 0 its filter exists (range(1)
// filters in the table), 1 UDP to port 53, 2 no class with a port 69 item.
void BM_TftpWatcher(benchmark::State &state) {
    const int kind = static_cast<int>(state.range(0));
    const int filters = static_cast<int>(state.range(1));
    Env env(kind != 2);
    for (int i = 0; i < filters; i++) {
        env.write(static_cast<uint16_t>(20000 + i));
        env.clear_sink();
    }
    check(kind == 2 || env.mod()->dyn_count == static_cast<uint32_t>(filters), "filters made");
    mblk_t *mp = Env::block(Env::request(20000, kind == 1 ? 53 : 69));
    pkt_info base{};
    cbq_extract_header(env.ifs(), mp, &base);
    for (auto _ : state) {
        pkt_info pkt = base;
        cbq_extract_tftp_port(env.ifs(), mp, &pkt);
        benchmark::ClobberMemory();
    }
    check(env.engine().pending_jobs() == 0, "a job per packet");
    freemsg(mp);
    state.SetItemsProcessed(state.iterations());
}

// 100,000 distinct requests (50,000 client ports of two addresses), then
// idle: memory at the peak and after.
void BM_TftpFlood(benchmark::State &state) {
    const uint32_t saved = korvo_max_dyn_filters;
    const uint32_t saved_flows = korvo_max_flows;
    korvo_max_dyn_filters = static_cast<uint32_t>(state.range(0));
    korvo_max_flows = static_cast<uint32_t>(state.range(1));
    double base = 0, peak = 0, after = 0, left = 0, refused = 0, flows = 0, flows_refused = 0;
    for (auto _ : state) {
        Env env(true);
        base = static_cast<double>(kr::kmem_stats().bytes);
        peak = base;
        for (uint32_t i = 0; i < 100000; i++) {
            env.write(static_cast<uint16_t>(1024 + i % 50000), kClient + i / 50000);
            if (i % 1000 == 999) {
                env.clear_sink();
                peak = std::max(peak, static_cast<double>(kr::kmem_stats().bytes));
                flows = std::max(flows, static_cast<double>(env.mod()->nflows));
            }
        }
        left = env.mod()->dyn_count;
        flows_refused = static_cast<double>(env.mod()->flows_refused);
        refused = static_cast<double>(env.mod()->dyn_refused);
        state.PauseTiming();
        env.idle(120LL * 1000000000LL);
        after = static_cast<double>(kr::kmem_stats().bytes);
        state.ResumeTiming();
    }
    korvo_max_dyn_filters = saved;
    korvo_max_flows = saved_flows;
    state.counters["filters"] = left;
    state.counters["refused"] = refused;
    state.counters["flows"] = flows;
    state.counters["flows_refused"] = flows_refused;
    state.counters["base_kib"] = base / 1024;
    state.counters["peak_kib"] = peak / 1024;
    state.counters["after_kib"] = after / 1024;
}

// A dynamic filter's life in the filter list beside range(0) other
// filters: named (the name check), created with its three items, found by
// handle, deleted.  With the index the figure does not grow with the list.
void BM_FilterLife(benchmark::State &state) {
    Env env(false);
    const int others = static_cast<int>(state.range(0));
    std::vector<uint8_t> other(sizeof(cbq_add_filter_req), 0);
    for (int i = 0; i < others; i++) {
        cbq_add_filter_req h{};
        const int len = std::snprintf(h.flname.name, sizeof h.flname.name, "user%d", i);
        h.flname.len = static_cast<uint16_t>(len);
        std::memcpy(other.data(), &h, sizeof h);
        uint8_t *pp = other.data();
        cbq_errblk err{};
        check(cbq_add_filter(&pp, other.data() + other.size(), &err) == 0, "filter");
    }
    std::vector<uint8_t> def(sizeof(cbq_add_filter_req) + 2 * sizeof(cbq_fl_item_addr) +
                             sizeof(cbq_fl_item_port));
    cbq_add_filter_req h{};
    h.count = 3;
    std::memcpy(def.data(), &h, sizeof h);
    const cbq_fl_item_addr l{CBQ_FL_ITEM_ADDR, 0, net32(kClient)};
    const cbq_fl_item_addr r{CBQ_FL_ITEM_ADDR, 1, net32(kServer)};
    const cbq_fl_item_port p{CBQ_FL_ITEM_PORT, net16(3000), 0, 17, 0};
    std::memcpy(def.data() + sizeof h, &l, sizeof l);
    std::memcpy(def.data() + sizeof h + sizeof l, &r, sizeof r);
    std::memcpy(def.data() + sizeof h + 2 * sizeof l, &p, sizeof p);
    for (auto _ : state) {
        std::memcpy(def.data(), &h, sizeof h);
        check(find_dyn_filt(def.data()) == 0, "name");
        uint8_t *pp = def.data();
        cbq_errblk err{};
        check(cbq_add_filter(&pp, def.data() + def.size(), &err) == 0, "add");
        uint32_t del[2] = {1, 0};
        std::memcpy(&del[1], def.data() + offsetof(cbq_add_filter_req, flhandle), 4);
        check(cbq_obj_by_hdl(&cbq_filters, del[1]) != nullptr, "lookup");
        uint8_t *dp = reinterpret_cast<uint8_t *>(del);
        check(cbq_del_filter(&dp, dp + sizeof del, CBQ_DEL_FILTER, &err) == 0, "delete");
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FilterLife)
    ->Arg(10)
    ->Arg(10000)
    ->Unit(benchmark::kNanosecond)
    ->ComputeStatistics("min", min_of)
    ->ComputeStatistics("max", max_of);
BENCHMARK(BM_TftpWatcher)
    ->ArgsProduct({{0}, {1, 1024}})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Unit(benchmark::kNanosecond)
    ->ComputeStatistics("min", min_of)
    ->ComputeStatistics("max", max_of);
BENCHMARK(BM_TftpFlood)
    ->ArgNames({"dyn_cap", "flow_cap"})
    ->ArgsProduct({{0, 1024, 200000}, {65536}})
    ->Args({0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
