// Fixture for tests of the configuration commands (classes, filters,
// bindings): korvo loaded, one control stream that becomes the daemon, one
// module stream attached as interface "krsink0", and builders for the
// request records of the filter, class and binding commands.
#pragma once

#include <sys/stream.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korvo_fixture.h"

namespace korvo_test {

// Network byte order of 16- and 32-bit values, as packets and requests
// carry addresses and ports.
inline uint16_t be16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    uint16_t out;
    std::memcpy(&out, b, sizeof out);
    return out;
}
inline uint32_t be32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    uint32_t out;
    std::memcpy(&out, b, sizeof out);
    return out;
}

// Appends the bytes of v to buf.
template <typename T>
inline void put_bytes(std::vector<uint8_t> &buf, const T &v) {
    const auto *b = reinterpret_cast<const uint8_t *>(&v);
    buf.insert(buf.end(), b, b + sizeof v);
}

// One URL token of a URL item: empty text = not set.
struct UrlTok {
    std::string text;
    int32_t type = 0;
};

// Builds an add-filter request: the 36-byte header and items back to back,
// laid out as the command reads them (the item after a URL item on the next
// 8-byte boundary from the request start).
class FilterRequest {
public:
    explicit FilterRequest(const std::string &name = "f", uint32_t flhandle = 0) {
        cbq_add_filter_req h{};
        h.flname = counted_name(name);
        h.flhandle = flhandle;
        put_bytes(buf_, h);
    }
    // Sets the name length field to any value (the name text stays).
    FilterRequest &fllen(uint16_t len) {
        std::memcpy(buf_.data() + offsetof(cbq_add_filter_req, flname) + offsetof(cbq_name, len), &len, 2);
        return *this;
    }
    FilterRequest &addr(uint32_t a, uint16_t loc_rem = 0) {
        put_bytes(buf_, cbq_fl_item_addr{CBQ_FL_ITEM_ADDR, loc_rem, a});
        return counted();
    }
    FilterRequest &subnet(uint32_t mask, uint32_t a, uint16_t loc_rem = 0) {
        put_bytes(buf_, cbq_fl_item_subnet{CBQ_FL_ITEM_SUBNET, loc_rem, mask, a});
        return counted();
    }
    FilterRequest &port(uint16_t lport, uint16_t rport, uint8_t proto) {
        put_bytes(buf_, cbq_fl_item_port{CBQ_FL_ITEM_PORT, lport, rport, proto, 0});
        return counted();
    }
    FilterRequest &tos(uint8_t mask, uint8_t match) {
        put_bytes(buf_, cbq_fl_item_tos{CBQ_FL_ITEM_TOS, mask, match});
        return counted();
    }
    // A URL item: descriptors for the six tokens, texts back to back after
    // them (each with a NUL), then padding to the next 8-byte boundary.
    FilterRequest &url(const std::array<UrlTok, CBQ_FL_URL_NDESC> &toks) {
        const size_t start = buf_.size();
        cbq_fl_item_url u{};
        u.type = CBQ_FL_ITEM_URL;
        std::vector<uint8_t> texts;
        for (int i = 0; i < CBQ_FL_URL_NDESC; i++) {
            u.tok[i].type = toks[i].type;
            if (toks[i].text.empty()) {
                continue;
            }
            u.tok[i].offset = static_cast<uint32_t>(sizeof u + texts.size());
            u.tok[i].len = static_cast<uint32_t>(toks[i].text.size());
            texts.insert(texts.end(), toks[i].text.begin(), toks[i].text.end());
            texts.push_back(0);
        }
        put_bytes(buf_, u);
        buf_.insert(buf_.end(), texts.begin(), texts.end());
        last_url_ = start;
        pad8();
        return counted();
    }
    // A URL item with only its host set.
    FilterRequest &url_host(const std::string &host) {
        std::array<UrlTok, CBQ_FL_URL_NDESC> t{};
        t[CBQ_URL_HOST].text = host;
        return url(t);
    }
    // Raw bytes (an item of a made-up type, a truncated item ...).
    FilterRequest &raw(const std::vector<uint8_t> &bytes, bool is_item = true) {
        buf_.insert(buf_.end(), bytes.begin(), bytes.end());
        return is_item ? counted() : *this;
    }
    // Pads with zero bytes to the next multiple of 8 from the start.
    FilterRequest &pad8() {
        while (buf_.size() % 8 != 0) {
            buf_.push_back(0);
        }
        return *this;
    }
    // Overrides the header's item count.
    FilterRequest &count(uint32_t n) {
        std::memcpy(buf_.data() + offsetof(cbq_add_filter_req, count), &n, 4);
        return *this;
    }
    // Rewrites one descriptor of the last URL item.
    FilterRequest &url_desc(int tok, uint32_t offset, uint32_t len) {
        cbq_url_desc d{offset, len, 0};
        std::memcpy(buf_.data() + last_url_ + offsetof(cbq_fl_item_url, tok) + tok * sizeof d, &d, 8);
        return *this;
    }
    // Cuts the request to n bytes.
    FilterRequest &truncate(size_t n) {
        buf_.resize(n);
        return *this;
    }
    size_t size() const { return buf_.size(); }
    const std::vector<uint8_t> &bytes() const { return buf_; }

private:
    FilterRequest &counted() {
        uint32_t n;
        std::memcpy(&n, buf_.data() + offsetof(cbq_add_filter_req, count), 4);
        return count(n + 1);
    }

    std::vector<uint8_t> buf_;
    size_t last_url_ = 0;
};

// A reset or delete request: the count, then the handles.
inline std::vector<uint8_t> handles_req(const std::vector<uint32_t> &handles) {
    std::vector<uint8_t> b;
    put_bytes(b, cbq_fl_handles_req{static_cast<uint32_t>(handles.size())});
    for (uint32_t h : handles) {
        put_bytes(b, h);
    }
    return b;
}

// A bind or unbind record; count defaults to the number of handles.
inline std::vector<uint8_t> bind_req(uint32_t ifh, uint32_t clh, const std::vector<uint32_t> &flhs) {
    std::vector<uint8_t> b;
    put_bytes(b, cbq_cl_filter_req{ifh, clh, static_cast<uint32_t>(flhs.size())});
    for (uint32_t h : flhs) {
        put_bytes(b, h);
    }
    return b;
}

// An add-class record for interface ifh.
inline cbq_add_class_req add_class_rec(uint32_t ifh, const std::string &name, uint32_t parh,
                                       uint32_t prevh = CBQ_HDL_NONE, uint32_t bps = 1000000,
                                       uint32_t bps_max = 1000000, int32_t prio = 1) {
    cbq_add_class_req r{};
    r.ifhandle = ifh;
    r.clname = counted_name(name);
    r.bits_per_sec = bps;
    r.bits_per_sec_max = bps_max;
    r.priority = prio;
    r.parhandle = parh;
    r.prevhandle = prevh;
    return r;
}

class ConfigFixture : public KorvoFixture {
protected:
    void SetUp() override {
        KorvoFixture::SetUp();
        ctl_ = open_control();
        ASSERT_NE(ctl_, nullptr);
        stream_ = open_module_stream();
        ASSERT_NE(stream_, nullptr);
        mod_ = module_of(*stream_);
        attach_by_list(mod_, CBQ_OBJ_MODULE, "krsink0");
        out_ = &mod_->out;
        ifh_ = out_->ifhandle;
    }

    kr::IoctlReply cmd(int code, const std::vector<uint8_t> &data) { return command(*ctl_, code, data); }

    // Sends an add-filter request; returns the reply.
    kr::IoctlReply add_filter(const FilterRequest &r) { return cmd(CBQ_ADD_FILTER, r.bytes()); }
    // Creates a filter from r and returns its handle (0 on failure).
    uint32_t new_filter(const FilterRequest &r) {
        kr::IoctlReply rep = add_filter(r);
        EXPECT_EQ(rep.type, M_IOCACK);
        EXPECT_EQ(rep.error, 0);
        if (rep.error != 0 || rep.data.size() < sizeof(cbq_add_filter_req)) {
            return 0;
        }
        return cbq_wire_get<uint32_t>(rep.data.data() + offsetof(cbq_add_filter_req, flhandle));
    }
    uint32_t new_filter(const std::string &name) { return new_filter(FilterRequest(name)); }

    // Sends add-class records in one request.
    kr::IoctlReply add_classes(const std::vector<cbq_add_class_req> &recs) {
        std::vector<uint8_t> b;
        for (const cbq_add_class_req &r : recs) {
            put_bytes(b, r);
        }
        return cmd(CBQ_ADD_CLASS, b);
    }
    // Adds one class; returns its handle (0 on failure).
    uint32_t new_class(const cbq_add_class_req &r) {
        kr::IoctlReply rep = add_classes({r});
        EXPECT_EQ(rep.error, 0) << r.clname.name;
        if (rep.error != 0 || rep.data.size() < sizeof r) {
            return 0;
        }
        return cbq_wire_get<cbq_add_class_req>(rep.data.data()).clhandle;
    }
    // A WRR root of 10 Mbit/s on the outbound direction.
    uint32_t new_root() {
        return new_class(add_class_rec(ifh_, "root", CBQ_HDL_NONE, CBQ_HDL_NONE, 10000000, 10000000, 0));
    }

    static cbq_filter *filter(uint32_t flh) {
        cbq_node *n = cbq_obj_by_hdl(&cbq_filters, flh);
        return n != nullptr ? static_cast<cbq_filter *>(n->obj) : nullptr;
    }
    cbq_class *cls(uint32_t clh, ifstate *ifs = nullptr) {
        int err = 0;
        return class_by_hdl(ifs != nullptr ? ifs : out_, clh, &err);
    }
    // The handles of a list from its head.
    static std::vector<uint32_t> handles(const cbq_list &l) {
        std::vector<uint32_t> out;
        for (cbq_node *n = l.head; n != nullptr; n = n->next) {
            out.push_back(n->handle);
        }
        return out;
    }

    kr::Stream *ctl_ = nullptr;
    kr::Stream *stream_ = nullptr;
    cbq_module *mod_ = nullptr;
    ifstate *out_ = nullptr;
    uint32_t ifh_ = 0;
};

}  // namespace korvo_test
