// Per-packet cost of the HTTP watcher (cbq_extract_url) on an established
// connection, with the packet's headers already extracted as the
// classification entry has them: a request line with a browser's headers
// (each one a new URL record in the flow), a response status line (an
// interim one, which maps to the current request without moving on), a
// body segment of the response (the current URL) and a pure
// acknowledgement.
// The interface lock, the flow lookup and the parsing are measured; what a
// request adds to the flow is cleared every 32 requests (below the flow's
// bound on requests without response) outside the measurement.  Every
// packet of a kind comes with the next sequence number, as a new segment
// does: a segment seen before would be taken for a retransmission.
// Tracing is off.  Report min / median / max over
// repetitions, pinned to one core:
//   taskset -c 2 build/release/url_extract_bench --benchmark_repetitions=10
#include <benchmark/benchmark.h>

#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/kmem_stats.h>
#include <platform/sinkdrv.h>
#include <platform/stream_head.h>

#include <sys/dlpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// One packet as the watcher sees it: its message and its extracted headers.
struct Packet {
    ifstate *ifs;
    mblk_t *mp;
    pkt_info pkt;
};

class Env : public BenchIface {
public:
    Env() {
        TcpConv c({0x0a000001, 0x0a000102, 40000, 80});
        for (const auto &d : c.handshake()) {
            handshake_.push_back(make(d[15] != 1, d));  // the server's packets arrive
        }
        const std::string headers =
            "Host: www.example.com\r\n"
            "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
            "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8\r\n"
            "Accept-Language: en-US,en;q=0.5\r\n"
            "Accept-Encoding: gzip, deflate\r\n"
            "Connection: keep-alive\r\n"
            "Cookie: session=4f3a2b1c9d8e7f6a5b4c3d2e1f0a9b8c; theme=dark\r\n\r\n";
        request_ =
            make(false, c.from_client("GET /video/2023/clip-1080p.mp4?start=120 HTTP/1.1\r\n" + headers));
        response_ = make(true, c.from_server("HTTP/1.1 100 Continue\r\n\r\n"));
        body_ = make(true, c.from_server(std::string(1400, 'b')));
        ack_ = make(false, c.from_client());
        reset();
    }

    ~Env() {
        cbq_flush_flow_tbl(&m_->out, 2);
        for (Packet *p : all()) {
            freemsg(p->mp);
        }
    }

    // The packet through the watcher, from its extracted headers.
    static void watch(const Packet &p, uint32_t n = 0) {
        pkt_info pkt = p.pkt;
        pkt.tcp_seq = korvo_bench::net32(cbq_net32(pkt.tcp_seq) + n * pkt.tcp_len);
        cbq_extract_url(p.ifs, p.mp, &pkt);
        benchmark::DoNotOptimize(pkt.url);
    }

    // The connection established, with one request being answered: its
    // URL is the current one and its body segments carry it.
    void reset() {
        cbq_flush_flow_tbl(&m_->out, 2);
        for (const Packet &p : handshake_) {
            watch(p);
        }
        watch(request_);
        watch(response_);
    }

    const Packet &request() const { return request_; }
    const Packet &response() const { return response_; }
    const Packet &body() const { return body_; }
    const Packet &ack() const { return ack_; }

private:
    Packet make(bool in, const std::vector<uint8_t> &datagram) {
        std::vector<uint8_t> f = in ? datagram : korvo_test::ether_frame(datagram);
        Packet p{in ? &m_->in : &m_->out, allocb(f.size(), BPRI_HI), {}};
        std::memcpy(p.mp->b_wptr, f.data(), f.size());
        p.mp->b_wptr += f.size();
        cbq_extract_header(p.ifs, p.mp, &p.pkt);
        return p;
    }
    std::vector<Packet *> all() {
        std::vector<Packet *> v{&request_, &response_, &body_, &ack_};
        for (Packet &p : handshake_) {
            v.push_back(&p);
        }
        return v;
    }

    std::vector<Packet> handshake_;
    Packet request_{}, response_{}, body_{}, ack_{};
};

double min_of(const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
}
double max_of(const std::vector<double> &v) {
    return *std::max_element(v.begin(), v.end());
}

// A request line with its headers: parsing, a URL record of five tokens
// with one unescaped twin, its node in the flow.
void BM_Request(benchmark::State &state) {
    Env env;
    size_t n = 0;
    for (auto _ : state) {
        Env::watch(env.request(), static_cast<uint32_t>(n % 32) + 1);
        if (++n % 32 == 0) {
            state.PauseTiming();
            env.reset();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

// The response packets, against an answered request.
void BM_Response(benchmark::State &state, int which) {
    Env env;
    const Packet &p = which == 0 ? env.response() : which == 1 ? env.body() : env.ack();
    uint32_t n = 1;
    for (auto _ : state) {
        Env::watch(p, n++);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_StatusLine(benchmark::State &state) {
    BM_Response(state, 0);
}
void BM_BodySegment(benchmark::State &state) {
    BM_Response(state, 1);
}
void BM_PureAck(benchmark::State &state) {
    BM_Response(state, 2);
}

#define URL_BENCH(fn)                      \
    BENCHMARK(fn)                          \
        ->Unit(benchmark::kNanosecond)     \
        ->ComputeStatistics("min", min_of) \
        ->ComputeStatistics("max", max_of)

URL_BENCH(BM_Request);
URL_BENCH(BM_StatusLine);
URL_BENCH(BM_BodySegment);
URL_BENCH(BM_PureAck);

}  // namespace
