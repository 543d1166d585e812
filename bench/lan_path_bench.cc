// The per-frame cost of two steps of the transparent bridge, on one core:
//
// - BM_RouterAdmission: korvo's admission of a frame received on the router
//   side (cbq_keep_pkt, PROMISC, the router's MAC learnt and its address
//   configured), for an IPv4 frame from the router and for its ARP, the
//   frames the router-MAC learning looks at.
// - BM_BridgePortReceive: a frame for another host reaching the LAN port of
//   a bridge, a promiscuous simeth unit with the bridge's raw stream
//   (DL_PROMISC_PHYS) and this host's own ip stream (SAP 0x800, fast path
//   off) bound to it: the driver's receive path, the copies it hands up and
//   the stream heads that take them.  Reports the messages that reached the
//   ip stream per frame (0: it sees none of the bridged unicast).
//
// Tracing is off; the simulation engine runs the stream heads' work.
#include <benchmark/benchmark.h>

#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/rawplumb.h>
#include <platform/simeth.h>
#include <platform/stream_head.h>

#include <sys/dlpi.h>
#include <sys/kmem.h>
#include <sys/stream.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_iface.h"
#include "korvo.h"

namespace {

using korvo_bench::check;
using korvo_bench::net32;

constexpr uint8_t kRouterMac[6] = {0x02, 0, 0, 0, 0x01, 0x01};
constexpr uint8_t kStationMac[6] = {0x02, 0, 0, 0, 0x02, 0x33};
constexpr uint32_t kRouterIp = 0x0a010001;  // 10.1.0.1

// A 64-byte frame from the router: IPv4 (from a host beyond it) or its ARP.
std::vector<uint8_t> router_frame(bool arp) {
    std::vector<uint8_t> f(64, 0);
    std::memcpy(f.data(), kStationMac, 6);
    std::memcpy(f.data() + 6, kRouterMac, 6);
    if (arp) {
        const uint8_t body[] = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 2};
        std::memcpy(f.data() + 12, body, sizeof body);
        std::memcpy(f.data() + 22, kRouterMac, 6);
        const uint32_t spa = net32(kRouterIp);
        std::memcpy(f.data() + 28, &spa, 4);
    } else {
        const uint8_t ip[] = {0x08, 0x00, 0x45, 0,   0, 50, 0, 0,  0, 0, 64,
                              17,   0,    0,    192, 0, 2,  7, 10, 1, 0, 51};
        std::memcpy(f.data() + 12, ip, sizeof ip);
    }
    return f;
}

void BM_RouterAdmission(benchmark::State &state) {
    kr::SimEngine engine;
    auto *m = static_cast<cbq_module *>(kmem_zalloc(sizeof(cbq_module), KM_SLEEP));
    mutex_init(&m->lock, nullptr, MUTEX_DRIVER, nullptr);
    m->dl_mac_type = DL_ETHER;
    m->mac_addr_sz = 14;
    ifstate *in = &m->in;
    in->module = m;
    in->dir = CBQ_DIR_IN;
    in->iface_mode = CBQ_IFACE_PAIRED;
    in->iptrans_mode = 1;
    in->know_router = 1;
    std::memcpy(in->router_mac, kRouterMac, 6);
    in->nrouter_addr = 1;
    in->router_addr[0] = net32(kRouterIp);
    const std::vector<uint8_t> f = router_frame(state.range(0) != 0);
    mblk_t *mp = allocb(f.size(), BPRI_HI);
    check(mp != nullptr, "allocb");
    std::memcpy(mp->b_wptr, f.data(), f.size());
    mp->b_wptr += f.size();
    int kept = 0;
    for (auto _ : state) {
        pkt_info p{};
        kept += cbq_keep_pkt(in, mp, &p);
        benchmark::DoNotOptimize(p);
    }
    check(kept == static_cast<int>(state.iterations()), "a router frame was dropped");
    freemsg(mp);
    mutex_destroy(&m->lock);
    kmem_free(m, sizeof *m);
    state.SetLabel(state.range(0) != 0 ? "arp" : "ip");
}
BENCHMARK(BM_RouterAdmission)->Arg(0)->Arg(1);

// A DLPI request of one record, as an M_PROTO message.
template <typename T>
mblk_t *proto(const T &rec) {
    mblk_t *mp = allocb(sizeof rec, BPRI_HI);
    check(mp != nullptr, "allocb");
    DB_TYPE(mp) = M_PROTO;
    std::memcpy(mp->b_wptr, &rec, sizeof rec);
    mp->b_wptr += sizeof rec;
    return mp;
}

void BM_BridgePortReceive(benchmark::State &state) {
    kr::SimEngine engine;
    check(kr::simeth_install() == 0, "simeth");
    kr::SimethUnitConfig c;
    c.mac = {0x02, 0, 0, 0, 0, 0xaa};
    c.promiscuous = true;
    check(kr::simeth_add_unit(0, c) == 0, "unit");
    int err = 0;
    const cred_t root{0, 0, 0};
    std::unique_ptr<kr::Stream> raw = kr::Stream::open_node("simeth", root, &err);
    std::unique_ptr<kr::Stream> ip = kr::Stream::open_node("simeth", root, &err);
    check(raw && ip, "open");
    std::string why;
    check(kr::raw_plumb(*raw, 0, &why) == 0, "raw plumbing");
    dl_attach_req_t a{};
    a.dl_primitive = DL_ATTACH_REQ;
    dl_bind_req_t b{};
    b.dl_primitive = DL_BIND_REQ;
    b.dl_sap = 0x800;
    b.dl_service_mode = DL_CLDLS;
    ip->write(proto(a));
    ip->write(proto(b));
    engine.run_until_idle();
    while (ip->read()) {
    }
    const std::vector<uint8_t> f = router_frame(false);  // to a station: another host
    uint64_t at_ip = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kr::simeth_inject(0, f));
        engine.run_until_idle();
        while (raw->read()) {
        }
        while (ip->read()) {
            at_ip++;
        }
    }
    state.counters["ip_msgs_per_frame"] =
        benchmark::Counter(static_cast<double>(at_ip) / static_cast<double>(state.iterations()));
    (void)raw->close();
    (void)ip->close();
    raw.reset();
    ip.reset();
    check(kr::simeth_remove_unit(0) == 0, "remove unit");
    check(kr::simeth_uninstall() == 0, "uninstall");
}
BENCHMARK(BM_BridgePortReceive);

}  // namespace
