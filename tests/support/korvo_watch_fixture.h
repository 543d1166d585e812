// Fixture for the application watchers (HTTP URLs, FTP and TFTP): the
// configuration fixture's module stream with a 14-byte Ethernet header
// below IP, both directions given a hierarchy by the control commands, and
// packets written down the stream (outbound, with a MAC header) or sent up
// from the driver (inbound), each at the end of a data block of its own so
// that a read beyond the packet is caught by the address sanitizer.
#pragma once

#include <sys/dlpi.h>

#include <platform/sinkdrv.h>

#include <string>
#include <utility>
#include <vector>

#include "korvo_config_fixture.h"
#include "net_packets.h"

namespace korvo_test {

inline constexpr uint32_t kClientAddr = 0x0a000001;  // 10.0.0.1, the local host
inline constexpr uint32_t kServerAddr = 0x0a000002;  // 10.0.0.2

class WatchFixture : public ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        engine().advance(1'000'000'000);  // node times are then never 0
        mod_->mac_addr_sz = 14;
        mod_->dl_mac_type = DL_ETHER;
        in_ = &mod_->in;
        ifh_in_ = in_->ifhandle;
    }

    void config(uint32_t ifh, int code) { ASSERT_EQ(cmd(code, record(ifh)).error, 0); }
    void status(uint32_t ifh, int32_t st) {
        ASSERT_EQ(cmd(CBQ_SET_IF_STATUS, record(cbq_if_status_req{ifh, st})).error, 0);
    }
    // A class of direction ifh under parent (the root by default).
    uint32_t klass(uint32_t ifh, const std::string &name, uint32_t parent = CBQ_HDL_ROOT, bool dflt = false,
                   uint32_t bps = 1000000) {
        cbq_add_class_req r = add_class_rec(ifh, name, parent, CBQ_HDL_NONE, bps, bps, 1);
        r.isdefault = dflt ? 1 : 0;
        return new_class(r);
    }
    // Creates a filter from r and binds it to class clh of direction ifh.
    uint32_t bind(uint32_t ifh, uint32_t clh, const FilterRequest &r) {
        const uint32_t flh = new_filter(r);
        EXPECT_EQ(cmd(CBQ_ADD_CL_FILTER, bind_req(ifh, clh, {flh})).error, 0);
        return flh;
    }
    // A 10 Mbit/s root and the default class "rest" on direction ifh,
    // classes made by more(), then the status; all inside config mode.
    template <typename F>
    void hierarchy(uint32_t ifh, int32_t st, F more) {
        config(ifh, CBQ_ENTER_CONFIG);
        ASSERT_EQ(new_class(add_class_rec(ifh, "root", CBQ_HDL_NONE, CBQ_HDL_NONE, 10000000, 10000000, 0)),
                  CBQ_HDL_ROOT);
        klass(ifh, "rest", CBQ_HDL_ROOT, true);
        more();
        status(ifh, st);
        config(ifh, CBQ_LEAVE_CONFIG);
    }
    void hierarchy(uint32_t ifh, int32_t st) {
        hierarchy(ifh, st, [] {});
    }

    // A message holding bytes at the very end of its data block.
    static mblk_t *block(const std::vector<uint8_t> &bytes) {
        mblk_t *mp = allocb(bytes.size() + 8192, BPRI_HI);
        EXPECT_NE(mp, nullptr);
        mp->b_wptr = mp->b_datap->db_lim;
        mp->b_rptr = mp->b_wptr - bytes.size();
        if (!bytes.empty()) {
            std::memcpy(mp->b_rptr, bytes.data(), bytes.size());
        }
        return mp;
    }
    // An IP datagram leaving (with its MAC header) / arriving, run until
    // idle; what reaches the driver or the stream head is freed.
    void out(const std::vector<uint8_t> &dg) {
        stream_->write(block(ether_frame(dg)));
        settle();
    }
    void in(const std::vector<uint8_t> &dg) {
        kr::sink_of(*stream_)->send_up(block(dg));
        settle();
    }
    void settle() {
        run();
        kr::sink_of(*stream_)->clear();
        while (stream_->read()) {
        }
    }

    // The flow of a conversation whose local end is c.src (outbound view).
    cbq_flow *flow(const Endpoints &c, uint8_t proto = 6) {
        pkt_info k{};
        k.laddr = be32(c.src);
        k.raddr = be32(c.dst);
        k.proto = proto;
        k.lport = be16(c.sport);
        k.rport = be16(c.dport);
        const uint32_t idx = (c.src + c.dst + proto + c.sport + c.dport) & (CBQ_FLOW_BUCKETS - 1);
        return does_flow_exist(mod_, idx, &k);
    }
    static std::vector<cbq_url *> urls(const cbq_flow *f) {
        std::vector<cbq_url *> out;
        for (cbq_node *n = f != nullptr ? f->urls.head : nullptr; n != nullptr; n = n->next) {
            out.push_back(static_cast<cbq_url *>(n->obj));
        }
        return out;
    }
    // Packets counted, in direction dir, under URL record u (nullptr: none).
    static uint32_t packets_with(const cbq_flow *f, uint32_t dir, const cbq_url *u) {
        uint32_t n = 0;
        const cbq_list_base &l = dir == CBQ_DIR_IN ? f->in_cl_flows : f->out_cl_flows;
        for (cbq_node *ln = l.head; ln != nullptr; ln = ln->next) {
            for (cbq_node *i = static_cast<cbq_cl_flow *>(ln->obj)->items.head; i != nullptr; i = i->next) {
                const cbq_item *it = static_cast<cbq_item *>(i->obj);
                n += it->url == u ? it->npackets : 0;
            }
        }
        return n;
    }
    static std::string tok(const cbq_url *u, int slot) {
        const cbq_url_token &t = u->tok[slot];
        return t.len != 0 ? std::string(t.text, t.len) : std::string();
    }
    static std::string text(const cbq_url *u) {
        std::vector<char> buf(u->len + 16);
        char *w = buf.data();
        cbq_urltoa(u, &w, buf.data() + buf.size());
        return std::string(buf.data());
    }

    ifstate *in_ = nullptr;
    uint32_t ifh_in_ = 0;
};

}  // namespace korvo_test
