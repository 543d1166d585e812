// The class flow statistics query: request records, the decoding of its
// pages, and the walk over every page of a class.
//
// A page is the request buffer as the kernel left it: a 24-byte header,
// then entries of 112 bytes, each followed by its URL text and NUL when
// the item has a URL.  Where the next entry starts depends on the text the
// kernel actually wrote, not on the URL length it reports (a URL record's
// length may count parts its text form leaves out), so the decoder finds
// each text's NUL.  An item with a URL always has a length above 0 (its
// text form has at least a scheme and a path), and the client sends the
// buffer zeroed, so a length of 0 means the item has no URL.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "client.h"

namespace kr {

namespace {

constexpr size_t kHdr = sizeof(cbq_cl_flow_stats_req);
constexpr size_t kEntry = sizeof(cbq_cl_flow_entry);

size_t align8(size_t off) noexcept {
    return (off + 7) & ~size_t{7};
}

}  // namespace

std::vector<uint8_t> num_cl_flows_record(uint32_t ifhandle, uint32_t clhandle) {
    return record_of(cbq_num_cl_flows_req{ifhandle, clhandle, 0});
}

std::optional<uint32_t> num_cl_flows_reply(std::span<const uint8_t> reply) noexcept {
    if (reply.size() < sizeof(cbq_num_cl_flows_req)) {
        return std::nullopt;
    }
    return cbq_wire_get<cbq_num_cl_flows_req>(reply.data()).count;
}

std::vector<uint8_t> cl_flow_stats_record(uint32_t ifhandle, uint32_t clhandle, uint32_t flhandle,
                                          uint32_t ithandle, size_t size) {
    cbq_cl_flow_stats_req h{};
    h.ifhandle = ifhandle;
    h.clhandle = clhandle;
    h.flhandle = flhandle;
    h.ithandle = ithandle;
    return record_of(h, size > kHdr ? size - kHdr : 0);
}

std::optional<ClFlowPage> parse_cl_flow_stats_reply(std::span<const uint8_t> reply, std::string *err) {
    if (reply.size() < kHdr) {
        *err = "reply of " + std::to_string(reply.size()) + " bytes is shorter than its header";
        return std::nullopt;
    }
    const auto h = cbq_wire_get<cbq_cl_flow_stats_req>(reply.data());
    ClFlowPage page;
    page.flhandle = h.flhandle;
    page.ithandle = h.ithandle;
    size_t at = kHdr;
    for (uint32_t k = 0; k < h.count; ++k) {
        if (reply.size() < kEntry || at > reply.size() - kEntry) {
            *err = "reply says " + std::to_string(h.count) + " entries but holds " + std::to_string(k);
            return std::nullopt;
        }
        const auto e = cbq_wire_get<cbq_cl_flow_entry>(reply.data() + at);
        ClFlowEntry out;
        out.ifname = name_text(e.ifname);
        out.clname = name_text(e.clname);
        out.laddr = e.laddr;
        out.raddr = e.raddr;
        out.proto = e.proto;
        out.lport = ntohs(e.lport);
        out.rport = ntohs(e.rport);
        out.tos = e.tos;
        out.npackets = e.npackets;
        out.nbytes = e.nbytes;
        out.first_time = e.first_time;
        out.last_time = e.last_time;
        size_t end = at + kEntry;
        if (e.url_len != 0) {
            const auto *text = reinterpret_cast<const char *>(reply.data() + end);
            const size_t room = reply.size() - end;
            const size_t n = strnlen(text, room);
            if (n == room) {
                *err = "the URL text of entry " + std::to_string(k + 1) + " has no NUL inside the reply";
                return std::nullopt;
            }
            out.has_url = true;
            out.url.assign(text, n);
            out.url_len = e.url_len;
            // Cut to the reply: only a first entry's text, whose NUL is then
            // the reply's last byte.
            out.url_truncated = n < e.url_len && end + n + 1 == reply.size();
            end += n + 1;
        }
        page.entries.push_back(std::move(out));
        at = align8(end);
    }
    return page;
}

bool read_cl_flows(Client &c, uint32_t ifhandle, uint32_t clhandle, std::vector<ClFlowEntry> *out,
                   std::string *err) {
    uint32_t fl = 0, it = 0;
    // A class's flows are bounded by the flow table; the cap only ends a
    // walk that a misbehaving kernel would never end.
    constexpr size_t kMaxEntries = 10'000'000;
    do {
        CtlReply r = c.ioctl(CBQ_GET_CL_FLOW_STATS, cl_flow_stats_record(ifhandle, clhandle, fl, it));
        if (!r.ok()) {
            char where[96] = "CBQ_GET_CL_FLOW_STATS";
            if (fl != 0 || it != 0) {
                std::snprintf(where, sizeof where, "CBQ_GET_CL_FLOW_STATS from flow 0x%x item 0x%x", fl, it);
            }
            *err = describe_failure(where, r);
            return false;
        }
        std::optional<ClFlowPage> page = parse_cl_flow_stats_reply(r.data, err);
        if (!page) {
            *err = "malformed CBQ_GET_CL_FLOW_STATS reply: " + *err;
            return false;
        }
        if (page->entries.empty() && !page->done() && page->flhandle == fl && page->ithandle == it) {
            char where[96];
            std::snprintf(where, sizeof where,
                          "CBQ_GET_CL_FLOW_STATS does not advance: flow 0x%x item 0x%x again with no entry",
                          fl, it);
            *err = where;
            return false;
        }
        out->insert(out->end(), std::make_move_iterator(page->entries.begin()),
                    std::make_move_iterator(page->entries.end()));
        fl = page->flhandle;
        it = page->ithandle;
    } while ((fl != 0 || it != 0) && out->size() < kMaxEntries);
    return true;
}

}  // namespace kr
