// Fixture for the class, queue and scheduler tests: korvo pushed on a test
// sink stream, the module attached through the list operations, and the
// outbound direction of that interface ready for a class hierarchy built
// with cbq_newclass the way the add-class command builds it.
#pragma once

#include <sys/stream.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <platform/sinkdrv.h>

#include "korvo_fixture.h"

namespace korvo_test {

// An add-class request record.
inline cbq_add_class_req class_req(const std::string &name, uint32_t bps, uint32_t bps_max, int32_t prio,
                                   uint8_t tos_mask = 0, uint8_t tos_mark = 0) {
    cbq_add_class_req r{};
    r.clname = counted_name(name);
    r.bits_per_sec = bps;
    r.bits_per_sec_max = bps_max;
    r.priority = prio;
    r.tos_out_mask = tos_mask;
    r.tos_out_mark = tos_mark;
    r.parhandle = CBQ_HDL_NONE;
    r.prevhandle = CBQ_HDL_NONE;
    return r;
}

// A 20-byte IPv4 header with a valid checksum.
inline std::vector<uint8_t> ipv4_header(uint8_t tos, uint8_t proto = 17, uint16_t total_len = 20) {
    std::vector<uint8_t> h = {0x45,
                              tos,
                              static_cast<uint8_t>(total_len >> 8),
                              static_cast<uint8_t>(total_len),
                              0x12,
                              0x34,
                              0x40,
                              0x00,
                              64,
                              proto,
                              0,
                              0,
                              10,
                              0,
                              0,
                              1,
                              10,
                              0,
                              0,
                              2};
    uint32_t sum = 0;
    for (size_t i = 0; i < h.size(); i += 2) {
        sum += (static_cast<uint32_t>(h[i]) << 8) | h[i + 1];
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    const uint16_t ck = static_cast<uint16_t>(~sum);
    h[10] = static_cast<uint8_t>(ck >> 8);
    h[11] = static_cast<uint8_t>(ck);
    return h;
}

// True when the ones-complement sum over the header's 16-bit words is
// 0xffff, i.e. its checksum verifies.
inline bool ipv4_checksum_ok(const uint8_t *h, size_t len = 20) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) {
        sum += (static_cast<uint32_t>(h[i]) << 8) | h[i + 1];
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return sum == 0xffff;
}

// Network byte order of a 32-bit value, as packets carry it.
inline uint32_t net32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    uint32_t out;
    std::memcpy(&out, b, sizeof out);
    return out;
}

class ShapingFixture : public KorvoFixture {
protected:
    void SetUp() override {
        KorvoFixture::SetUp();
        ASSERT_EQ(kr::sink_install(), 0);  // 0 also when registered already
        stream_ = open_module_stream();
        ASSERT_NE(stream_, nullptr);
        mod_ = module_of(*stream_);
        ASSERT_NE(mod_, nullptr);
        attach_by_list(mod_, CBQ_OBJ_MODULE, "krsink0");
        ifs_ = &mod_->out;
    }

    // Creates the root class the way the add-class command does: the
    // direction's scheduler record is reset first, the class gets the root
    // handle.
    cbq_class *add_root(uint32_t bps, bool wrr, int32_t prio = 0, uint32_t bps_max = 0) {
        std::memset(&ifs_->ifd, 0, sizeof ifs_->ifd);
        ifs_->ifd.link_bits_per_sec = bps;
        ifs_->ifd.maxpkt_ = 1500;
        ifs_->ifd.wrr_mode = wrr ? 1 : 0;
        cbq_add_class_req r = class_req("root", bps, bps_max != 0 ? bps_max : bps, prio);
        int err = 0;
        cbq_class *cl = cbq_newclass(ifs_, &r, nullptr, nullptr, nullptr, &err);
        EXPECT_NE(cl, nullptr);
        EXPECT_EQ(err, 0);
        if (cl != nullptr) {
            cl->node->handle = CBQ_HDL_ROOT;
            ifs_->ifd.root_class = cl;
        }
        return cl;
    }

    // A class under parent; it borrows from parent when bps < bps_max, as
    // the add-class command decides.
    cbq_class *add_class(const std::string &name, cbq_class *parent, uint32_t bps, uint32_t bps_max,
                         int32_t prio, cbq_class *prev = nullptr, uint8_t tos_mask = 0,
                         uint8_t tos_mark = 0) {
        cbq_add_class_req r = class_req(name, bps, bps_max, prio, tos_mask, tos_mark);
        int err = 0;
        cbq_class *cl = cbq_newclass(ifs_, &r, parent, bps < bps_max ? parent : nullptr, prev, &err);
        EXPECT_NE(cl, nullptr) << name;
        EXPECT_EQ(err, 0) << name;
        return cl;
    }

    // An M_DATA message of n bytes (filled with fill).
    static mblk_t *packet(size_t n, uint8_t fill = 0) {
        mblk_t *mp = allocb(n, BPRI_HI);
        EXPECT_NE(mp, nullptr);
        if (mp != nullptr) {
            std::memset(mp->b_wptr, fill, n);
            mp->b_wptr += n;
        }
        return mp;
    }

    // An M_DATA message holding an IPv4 header at its start; pkt describes
    // it (iph, data_end, proto, len).
    static mblk_t *ip_packet(uint8_t tos, uint8_t proto, uint32_t len, pkt_info *pkt) {
        std::vector<uint8_t> h = ipv4_header(tos, proto);
        mblk_t *mp = allocb(h.size(), BPRI_HI);
        EXPECT_NE(mp, nullptr);
        std::memcpy(mp->b_wptr, h.data(), h.size());
        mp->b_wptr += h.size();
        *pkt = pkt_info{};
        pkt->iph = mp->b_rptr;
        pkt->data_end = mp->b_wptr;
        pkt->proto = proto;
        pkt->len = len;
        pkt->is_ip = 1;
        return mp;
    }

    // cbq_queue_packet under the interface lock, as the classification
    // entry calls it.
    void queue(cbq_class *cl, mblk_t *mp, pkt_info *pkt, cbq_dtgm *dtgm = nullptr) {
        mutex_enter(&mod_->lock);
        cbq_queue_packet(ifs_, cl, mp, dtgm, pkt);
        mutex_exit(&mod_->lock);
    }

    // Queues a non-TCP packet accounted as len bytes; the message itself
    // holds msg_bytes (default: len).
    void queue_len(cbq_class *cl, uint32_t len, size_t msg_bytes = 0, cbq_dtgm *dtgm = nullptr) {
        pkt_info pkt{};
        pkt.proto = 17;
        pkt.len = len;
        queue(cl, packet(msg_bytes != 0 ? msg_bytes : len), &pkt, dtgm);
    }

    // Gives the class full estimator credits, as after a long idle time.
    void set_credit(cbq_class *cl, int64_t credit, int64_t credit_max) {
        const int64_t now = gethrtime();
        cl->avgidle = credit;
        cl->last_time = now;
        cl->avgidle_max = credit_max;
        cl->last_time_max = now;
    }

    // The test sink below korvo: what korvo passed on.
    kr::Sink *sink() const { return kr::sink_of(*stream_); }

    cbq_module *mod() const { return mod_; }
    ifstate *ifs() const { return ifs_; }

    kr::Stream *stream_ = nullptr;
    cbq_module *mod_ = nullptr;
    ifstate *ifs_ = nullptr;
};

}  // namespace korvo_test
