// What the benchmarks share: korvo loaded on the simulation engine, pushed
// on a test-sink stream and attached as an interface (as the bind
// acknowledgement would leave it), torn down with a check that no kernel
// memory is left.
#pragma once

#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/kmem_stats.h>
#include <platform/sinkdrv.h>
#include <platform/stream_head.h>

#include <sys/dlpi.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "korvo.h"

namespace korvo_bench {

inline const kr::ModuleEntry kKorvo = {"korvo", _init, _fini, _info};

// A benchmark cannot go on from a setup that failed.
inline void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
        std::abort();
    }
}

// Host values in the byte order of packets.
inline uint32_t net32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    uint32_t out;
    std::memcpy(&out, b, 4);
    return out;
}
inline uint16_t net16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    uint16_t out;
    std::memcpy(&out, b, 2);
    return out;
}

// An Ethernet II frame of frame bytes, zero but for an IPv4 header (total
// length frame - 14, TTL 64) of protocol proto from src to dst and the
// transport ports sport and dport after it (all in host order here).
inline std::vector<uint8_t> ip_frame(size_t frame, uint8_t proto, uint32_t src, uint32_t dst, uint16_t sport,
                                     uint16_t dport) {
    std::vector<uint8_t> f(frame, 0);
    f[12] = 0x08;
    uint8_t *h = f.data() + 14;
    const size_t iplen = frame - 14;
    h[0] = 0x45;
    h[2] = static_cast<uint8_t>(iplen >> 8);
    h[3] = static_cast<uint8_t>(iplen);
    h[8] = 64;
    h[9] = proto;
    const uint32_t nsrc = net32(src), ndst = net32(dst);
    std::memcpy(h + 12, &nsrc, 4);
    std::memcpy(h + 16, &ndst, 4);
    const uint16_t nsport = net16(sport), ndport = net16(dport);
    std::memcpy(h + 20, &nsport, 2);
    std::memcpy(h + 22, &ndport, 2);
    return f;
}

class BenchIface {
public:
    BenchIface() {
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
    }

    ~BenchIface() {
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
    BenchIface(const BenchIface &) = delete;
    BenchIface &operator=(const BenchIface &) = delete;

    kr::Sink &sink() { return *sink_; }
    kr::SimEngine &engine() { return *engine_; }
    ifstate *ifs() { return ifs_; }

protected:
    std::unique_ptr<kr::SimEngine> engine_;
    std::unique_ptr<kr::Stream> stream_;
    cbq_module *m_ = nullptr;
    kr::Sink *sink_ = nullptr;
    ifstate *ifs_ = nullptr;
};

}  // namespace korvo_bench
