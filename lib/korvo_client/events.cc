// The bodies of event messages, and event masks by name.
//
// A flow-statistics event is one 2760-byte block followed by one URL text
// block per entry whose URL length is not 0, in entry order; the host
// joins a message's blocks in one frame, so the texts arrive as the
// CtlEvent's further bytes, each the text of the entry's length and a NUL.
// Any other event is the one block.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client.h"

namespace kr {

namespace {

// Runs twice per flow entry, once with the in_ fields and once with the out_ fields, so both
// directions are filled by one rule. Counters and times pass through unchanged; only the class
// name is converted.
FlowHalf half_of(const cbq_name &clname, uint8_t tos, uint32_t npackets, uint32_t nbytes, int64_t first,
                 int64_t last) {
    FlowHalf h;
    h.clname = name_text(clname);
    h.tos = tos;
    h.npackets = npackets;
    h.nbytes = nbytes;
    h.first_time = first;
    h.last_time = last;
    return h;
}

struct MaskName {
    const char *name;
    uint32_t mask;
};

// parse_event_mask tries these words before the names event_name gives. A row may cover several
// bits: "flows" sets the same mask as "newflow,flowstats". The unknown-name error there spells
// this list out by hand, so a new row has to be added to that text too.
constexpr MaskName kMaskNames[] = {
    {"config", CBQ_EV_ENTER_CONFIG | CBQ_EV_LEAVE_CONFIG},
    {"daemon", CBQ_EV_DAEMON_GONE},
    {"attach", CBQ_EV_IF_ATTACH},
    {"detach", CBQ_EV_IF_DETACH},
    {"newflow", CBQ_EV_NEW_FLOW},
    {"flowstats", CBQ_EV_FLOW_STATS},
    {"flows", CBQ_EV_NEW_FLOW | CBQ_EV_FLOW_STATS},
    {"stats", CBQ_EV_CL_STATS},
    {"dynfilter", CBQ_EV_DYN_FILTER},
    {"dynbind", CBQ_EV_DYN_BIND},
    {"dynamic", CBQ_EV_DYN_FILTER | CBQ_EV_DYN_BIND},
    {"all", kAllEvents},
};

}  // namespace

// Both flow codes share one layout, so they are decoded alike. Any inconsistency rejects the whole
// event: the caller gets nullopt with the reason in *err, never a partial list of entries.
std::optional<FlowEvent> decode_flow_event(const CtlEvent &e, std::string *err) {
    if ((e.code != CBQ_EV_NEW_FLOW && e.code != CBQ_EV_FLOW_STATS) ||
        e.raw.size() < sizeof(cbq_event_flows)) {
        *err = "not a flow event";
        return std::nullopt;
    }
    const auto m = cbq_wire_get<cbq_event_flows>(e.raw.data());
    // The loop below indexes m.entry by this count, so the bound must hold before it starts.
    if (m.count > CBQ_FLOW_EV_MAX) {
        *err = "entry count " + std::to_string(m.count) + " is above " + std::to_string(CBQ_FLOW_EV_MAX);
        return std::nullopt;
    }
    FlowEvent ev;
    ev.ifname = name_text(m.hdr.name);
    size_t at = 0;  // into the URL text blocks
    for (uint32_t k = 0; k < m.count; ++k) {
        const cbq_flow_entry &en = m.entry[k];
        FlowEventEntry out;
        out.laddr = en.laddr;
        out.raddr = en.raddr;
        out.proto = en.proto;
        // Ports arrive in network byte order and are swapped here; the addresses are copied as
        // they come.
        out.lport = ntohs(en.lport);
        out.rport = ntohs(en.rport);
        out.in =
            half_of(en.in_clname, en.in_tos, en.in_npackets, en.in_nbytes, en.in_first_time, en.in_last_time);
        out.out = half_of(en.out_clname, en.out_tos, en.out_npackets, en.out_nbytes, en.out_first_time,
                          en.out_last_time);
        if (en.url_len != 0) {
            // Cannot wrap: `at` only advances after the check below has shown that the text and
            // its NUL lie inside e.more.
            const size_t left = e.more.size() - at;
            const auto *text = reinterpret_cast<const char *>(e.more.data() + at);
            // The order matters: the two length tests come first, so that strnlen and
            // text[en.url_len] stay inside the buffer. A url_len of 5 needs at least 6 bytes left,
            // no NUL among the first five and a NUL as the sixth.
            if (en.url_len > CBQ_FLOW_URL_MAX || left <= en.url_len ||
                strnlen(text, en.url_len) != en.url_len || text[en.url_len] != '\0') {
                *err = "entry " + std::to_string(k + 1) + " announces a URL of " +
                       std::to_string(en.url_len) +
                       " characters that the text blocks behind the event do not hold";
                return std::nullopt;
            }
            out.has_url = true;
            out.url.assign(text, en.url_len);
            // Texts are packed without padding, so after a 5-character URL the next one starts 6
            // bytes on.
            at += en.url_len + 1;
        }
        ev.entries.push_back(std::move(out));
    }
    // The entries must account for every further byte; an event whose entries have no URL must
    // therefore come with e.more empty.
    if (at != e.more.size()) {
        *err = std::to_string(e.more.size() - at) + " bytes follow the URL texts of the entries";
        return std::nullopt;
    }
    return ev;
}

// Returns nullopt for another event code or a block that is too short, without saying which. A
// longer block passes, and its extra bytes are not looked at.
std::optional<ClStatsEvent> decode_cl_stats_event(const CtlEvent &e) {
    if (e.code != CBQ_EV_CL_STATS || e.raw.size() < sizeof(cbq_event_cl_stats)) {
        return std::nullopt;
    }
    const auto m = cbq_wire_get<cbq_event_cl_stats>(e.raw.data());
    ClStatsEvent ev;
    ev.ifname = name_text(m.hdr.name);
    ev.clname = name_text(m.clname);
    ev.npackets = m.npackets;
    ev.nbytes = m.nbytes;
    ev.borrows = m.borrows;
    ev.drops = m.drops;
    ev.bdrops = m.bdrops;
    ev.created = m.created;
    return ev;
}

std::optional<DynFilterEvent> decode_dyn_filter_event(const CtlEvent &e) {
    if (e.code != CBQ_EV_DYN_FILTER || e.raw.size() < sizeof(cbq_event_dyn_filter)) {
        return std::nullopt;
    }
    const auto m = cbq_wire_get<cbq_event_dyn_filter>(e.raw.data());
    DynFilterEvent ev;
    // In this event the header's name is the filter's, not an interface's as in the other
    // decoders.
    ev.flname = name_text(m.hdr.name);
    ev.flhandle = m.flhandle;
    ev.laddr = m.laddr;
    ev.raddr = m.raddr;
    ev.proto = m.proto;
    ev.lport = ntohs(m.lport);
    ev.rport = ntohs(m.rport);
    return ev;
}

std::optional<DynBindEvent> decode_dyn_bind_event(const CtlEvent &e) {
    if (e.code != CBQ_EV_DYN_BIND || e.raw.size() < sizeof(cbq_event_dyn_bind)) {
        return std::nullopt;
    }
    const auto m = cbq_wire_get<cbq_event_dyn_bind>(e.raw.data());
    DynBindEvent ev;
    ev.ifname = name_text(m.hdr.name);
    ev.dir = m.dir;
    ev.clname = name_text(m.clname);
    ev.flname = name_text(m.flname);
    return ev;
}

// Takes either one number or a comma-separated list of names, not a mix. *mask is written only on
// success; on failure it keeps its old value and *err says why.
bool parse_event_mask(const std::string &s, uint32_t *mask, std::string *err) {
    if (s.empty()) {
        *err = "empty event mask";
        return false;
    }
    uint32_t m = 0;
    // The first character picks the form. It also keeps signs and leading blanks, which strtoul
    // would accept, away from it: "-1" is looked up as a name and fails.
    if (s[0] >= '0' && s[0] <= '9') {
        // strtoul sets errno on overflow but does not clear it on success, so a stale value would
        // look like a failure.
        errno = 0;
        char *end = nullptr;
        // Base 0 takes the base from the prefix: "0x60" is hexadecimal, and "010" is octal, giving
        // 8.
        unsigned long v = std::strtoul(s.c_str(), &end, 0);
        if (errno != 0 || *end != '\0' || v > 0xffffffffUL) {
            *err = "event mask '" + s + "' is not a number";
            return false;
        }
        m = static_cast<uint32_t>(v);
    } else {
        size_t from = 0;
        for (;;) {
            // An empty word matches no name, so "flows,,stats" and a trailing comma are both
            // refused.
            size_t comma = s.find(',', from);
            std::string word = s.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            bool found = false;
            for (const MaskName &n : kMaskNames) {
                if (word == n.name) {
                    m |= n.mask;
                    found = true;
                }
            }
            // Falls back to the names event_name prints, so "class-stats" works as well as
            // "stats". The doubling relies on each code being a single bit and on CBQ_EV_DYN_BIND
            // being the highest; a higher code would need a new limit.
            for (uint32_t code = 1; code <= CBQ_EV_DYN_BIND && !found; code <<= 1) {
                if (word == event_name(code)) {
                    m |= code;
                    found = true;
                }
            }
            if (!found) {
                *err = "unknown event name '" + word +
                       "' (config, daemon, attach, detach, newflow, flowstats, flows, stats, dynfilter, "
                       "dynbind, dynamic, all)";
                return false;
            }
            if (comma == std::string::npos) {
                break;
            }
            from = comma + 1;
        }
    }
    if (m == 0) {
        *err = "event mask 0 selects no event";
        return false;
    }
    // One stray bit refuses the whole mask: 0x401 fails although 0x1 alone is accepted.
    if ((m & ~kAllEvents) != 0) {
        char buf[96];
        std::snprintf(buf, sizeof buf,
                      "event mask 0x%x has bits that are no event code (codes are 0x1 .. 0x200)", m);
        *err = buf;
        return false;
    }
    *mask = m;
    return true;
}

// These names are also input to parse_event_mask, so renaming one changes which words it accepts.
std::string event_name(uint32_t code) {
    switch (code) {
        case CBQ_EV_ENTER_CONFIG:
            return "config-enter";
        case CBQ_EV_LEAVE_CONFIG:
            return "config-leave";
        case CBQ_EV_DAEMON_GONE:
            return "daemon-gone";
        case CBQ_EV_IF_ATTACH:
            return "attach";
        case CBQ_EV_IF_DETACH:
            return "detach";
        case CBQ_EV_NEW_FLOW:
            return "new-flow";
        case CBQ_EV_FLOW_STATS:
            return "flow-stats";
        case CBQ_EV_CL_STATS:
            return "class-stats";
        case CBQ_EV_DYN_FILTER:
            return "dyn-filter";
        case CBQ_EV_DYN_BIND:
            return "dyn-bind";
        // Only single codes match above; a combined mask such as 0x3 comes out as "event 0x3".
        default: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "event 0x%x", code);
            return buf;
        }
    }
}

}  // namespace kr
