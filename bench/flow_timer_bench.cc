// How long one run of the periodic flow timer holds the interface lock
// (and, as a timeout of the stream, its put procedures) when everything
// in the table has expired at once:
//
//   urls/N   one established connection that sent N one-segment requests
//            ("GET /<n> HTTP/1.1") without an answer, as a passing
//            direction shows them to the watcher (URL records, no items);
//   flows/N  N connections with one request each, every packet classified
//            and counted (a flow, a cl_flow and an item per direction
//            and per URL).
//
// The inbound direction keeps a class queue of about a thousand small
// packets of other traffic, as a shaped link does.  The clock is moved
// past the flow timeout and the timer routine is called until the table
// is empty; each call is timed.  Reported per repetition: max_call_ms (the
// longest single call: the time the lock is held at once), max_but_last_ms
// (the same without the call that empties the table), calls, and total_ms;
// url_records is what the watcher kept of the requests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench_iface.h"
#include "korvo.h"
#include "net_packets.h"

namespace {

using korvo_bench::BenchIface;
using korvo_bench::check;
using korvo_test::Endpoints;
using korvo_test::TcpConv;

class Env : public BenchIface {
public:
    Env() {
        for (ifstate *s : {&m_->out, &m_->in}) {
            std::memset(&s->ifd, 0, sizeof s->ifd);
            s->ifd.link_bits_per_sec = 10000000;
            s->ifd.maxpkt_ = 1500;
            s->ifd.wrr_mode = 1;
            cbq_add_class_req r{};
            std::strcpy(r.clname.name, "root");
            r.clname.len = 4;
            r.bits_per_sec = 10000000;
            r.bits_per_sec_max = 10000000;
            int err = 0;
            cbq_class *cl = cbq_newclass(s, &r, nullptr, nullptr, nullptr, &err);
            check(cl != nullptr && err == 0, "class");
            cl->node->handle = CBQ_HDL_ROOT;
            s->ifd.root_class = cl;
        }
        // Other traffic waiting in the inbound class queue.
        cbq_class *in_root = m_->in.ifd.root_class;
        for (int i = 0; i < 2000; i++) {
            mblk_t *mp = allocb(60, BPRI_HI);
            mp->b_wptr += 60;
            pkt_info pi{};
            pi.len = 60;
            (void)cbq_addq(&in_root->q_, mp, nullptr, &pi, CBQ_Q_BACK);
        }
    }
    ~Env() {
        cbq_flush_flow_tbl(&m_->out, 2);
        for (ifstate *s : {&m_->out, &m_->in}) {
            cbq_class *cl = s->ifd.root_class;
            while (cl->q_.head != nullptr) {
                freemsg(cbq_getq(&cl->q_, CBQ_Q_FRONT, nullptr, nullptr, nullptr, nullptr));
            }
            cbq_delete_cl_flows(s, cl);
            cbq_del_obj(&s->classes, cl->node, 1);
            s->ifd.root_class = nullptr;
        }
    }

    // One packet through the watcher (and, with classify, through the flow
    // table update and the count as it leaves).
    void pass(bool inbound, const std::vector<uint8_t> &d, bool classify) {
        std::vector<uint8_t> f = inbound ? d : korvo_test::ether_frame(d);
        ifstate *s = inbound ? &m_->in : &m_->out;
        mblk_t *mp = allocb(f.size(), BPRI_HI);
        std::memcpy(mp->b_wptr, f.data(), f.size());
        mp->b_wptr += f.size();
        pkt_info pkt{};
        cbq_extract_header(s, mp, &pkt);
        cbq_extract_url(s, mp, &pkt);
        if (classify) {
            mutex_enter(&m_->lock);
            cbq_update_flows_tbl(s, s->ifd.root_class, &pkt, nullptr);
            cbq_update_flow_stats(s, s->ifd.root_class, pkt.flow, 60, cbq_pkt_tos(&pkt), pkt.url);
            mutex_exit(&m_->lock);
        }
        freemsg(mp);
    }
    void connect(TcpConv &c, bool classify) {
        const auto hs = c.handshake();
        pass(false, hs[0], classify);
        pass(true, hs[1], classify);
        pass(false, hs[2], classify);
    }

    uint32_t url_records() const {
        uint32_t n = 0;
        for (const cbq_list &b : m_->flows) {
            for (cbq_node *fn = b.head; fn != nullptr; fn = fn->next) {
                n += static_cast<cbq_flow *>(fn->obj)->urls.count;
            }
        }
        return n;
    }
    uint32_t nflows() const { return m_->nflows; }

    // Calls the outbound direction's timer until the table is empty (at
    // most limit calls); each call's time in ms.
    std::vector<double> expire(int limit) {
        engine().advance(61'000'000'000);
        std::vector<double> calls;
        ifstate *s = &m_->out;
        while (m_->nflows != 0 && static_cast<int>(calls.size()) < limit) {
            const auto t0 = std::chrono::steady_clock::now();
            cbq_flow_timer(s);
            const auto t1 = std::chrono::steady_clock::now();
            (void)quntimeout(s->q, s->flow_timer.id);
            s->flow_timer.id = 0;
            calls.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        return calls;
    }
};

void report(benchmark::State &state, const std::vector<double> &calls, uint32_t urls) {
    double total = 0, worst = 0, worst_before_last = 0;
    for (size_t i = 0; i < calls.size(); i++) {
        total += calls[i];
        worst = std::max(worst, calls[i]);
        if (i + 1 < calls.size()) {
            worst_before_last = std::max(worst_before_last, calls[i]);
        }
    }
    state.counters["max_call_ms"] = worst;
    // The call that frees the last flow also frees the table's 5-tuple
    // index, the first large block after many small ones.
    state.counters["max_but_last_ms"] = worst_before_last;
    state.counters["calls"] = static_cast<double>(calls.size());
    state.counters["total_ms"] = total;
    state.counters["url_records"] = urls;
}

void BM_ExpireUrls(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<double> calls;
        uint32_t urls = 0;
        {
            Env env;
            TcpConv c({0x0a000001, 0x0a000102, 40000, 80});
            env.connect(c, false);
            for (int i = 0; i < n; i++) {
                env.pass(false, c.from_client("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n"), false);
            }
            urls = env.url_records();
            calls = env.expire(1'000'000);
            check(env.nflows() == 0, "table not emptied");
        }
        report(state, calls, urls);
        state.ResumeTiming();
    }
}

void BM_ExpireFlows(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<double> calls;
        uint32_t urls = 0;
        {
            Env env;
            for (int i = 0; i < n; i++) {
                TcpConv c({0x0a000001, 0x0a010000u + static_cast<uint32_t>(i / 60000),
                           static_cast<uint16_t>(1024 + i % 60000), 80});
                env.connect(c, true);
                env.pass(false, c.from_client("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"), true);
            }
            urls = env.url_records();
            calls = env.expire(1'000'000);
            check(env.nflows() == 0, "table not emptied");
        }
        report(state, calls, urls);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_ExpireUrls)->Arg(100000)->Arg(300000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpireFlows)->Arg(100000)->Arg(300000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
