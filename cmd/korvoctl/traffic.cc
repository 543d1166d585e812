// korvoctl flows and korvoctl events, and the loop that waits on the
// connection until a signal.
#include "traffic.h"

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace korvoctl {

namespace {

// Set by the handler and tested by watch. Volatile sig_atomic_t is what a signal handler may
// portably write. Nothing sets it back to 0, so once a signal has arrived, a later watch in this
// process also stops after its first drain.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

// Event buffer of an events stream: while korvoctl falls behind by this
// much, the kernel counts the events it cannot deliver as lost instead of
// queueing them without bound.
constexpr uint32_t kEventBuffer = 1U << 20;  // bytes

// Text shows the protocol's name, JSON its number. The second half of each JSON pair is ready-made
// JSON, which is why numbers and null go in bare while strings pass through json_string first.
Field proto_field(uint8_t proto) {
    return Field{"proto", kr::proto_name(proto), {{"proto", std::to_string(proto)}}, false};
}

// A zero count leaves the text empty, but JSON carries the number either way, so the key is there
// in each row.
Field lost_field(uint32_t lost) {
    return Field{"lost", lost != 0 ? std::to_string(lost) : "", {{"lost", std::to_string(lost)}}, false};
}

// The event's name, code and lost count lead every row; now_ns ends it.
Row event_head(const kr::CtlEvent &e) {
    return Row{Field{"", kr::event_name(e.code), {{"event", json_string(kr::event_name(e.code))}}, false},
               json_field("code", std::to_string(e.code))};
}

// One half of a flow-event entry, as a nested field; counters and times
// only where the event has them (new-flow events carry none).
Field half_field(const std::string &dir, const kr::FlowHalf &h, bool counters, int64_t now_ns) {
    // An unused direction still yields its key, with null as the value, so a reader can tell it
    // from a direction with zero counts.
    if (!h.used()) {
        return Field{dir, "", {{dir, "null"}}, false};
    }
    // Class and tos must stay the first two fields, because the cut below keeps exactly those for
    // events without counters.
    Row r{text_field("", "class", h.clname),
          hex_field("tos", "tos", h.tos),
          count_field("packets", "packets", h.npackets),
          count_field("bytes", "bytes", h.nbytes),
          age_field("first", "first_ns", h.first_time, now_ns),
          age_field("last", "last_ns", h.last_time, now_ns)};
    // Built before the cut, so the nested JSON object holds all six fields even when counters is
    // false; only the text is shortened.
    std::string json = json_object(r);
    if (!counters) {
        r.resize(2);
    }
    return Field{dir, line_text(r), {{dir, json}}, false};
}

}  // namespace

// Hands each message to on_message until SIGINT or SIGTERM (true), or until the connection or the
// wait fails (false). *err is written only when ppoll fails; after a lost connection the caller
// has to ask the client for the reason.
bool watch(kr::Client &c, const std::function<void(const kr::CtlMessage &)> &on_message, std::string *err) {
    sigset_t block, orig;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Both signals stay blocked except inside ppoll, which swaps the mask atomically. A signal
    // that arrives between the g_stop test and the wait therefore stays pending and interrupts
    // ppoll at once; unblocked, it could be handled just before the wait, which would then sleep
    // on with g_stop already set.
    sigprocmask(SIG_BLOCK, &block, &orig);
    // Starts from the caller's mask so that its other blocked signals stay blocked during the
    // wait. The two stop signals are removed even if the caller had blocked them, or ppoll could
    // not be interrupted by them.
    sigset_t wait_mask = orig;
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    for (;;) {
        // Messages kept while an ioctl waited come first: poll would not
        // report them.
        while (c.connected()) {
            std::optional<kr::CtlMessage> m = c.read_message(0);
            if (!m) {
                break;
            }
            on_message(*m);
        }
        // Tested before g_stop, so a lost connection is reported as a failure even when a signal
        // has arrived too.
        if (!c.connected()) {
            return false;
        }
        // Comes after the drain, so messages already at hand reach on_message before the loop
        // ends.
        if (g_stop != 0) {
            return true;
        }
        pollfd pfd{c.fd(), POLLIN, 0};
        // There is no timeout, and revents is not looked at: input, a hangup and EINTR all lead
        // back to the top, where the drain and the two tests tell them apart.
        if (ppoll(&pfd, 1, nullptr, &wait_mask) < 0 && errno != EINTR) {
            *err = std::string("poll: ") + std::strerror(errno);
            return false;
        }
    }
}

Row flow_row(const kr::ClFlowEntry &e, int64_t now_ns) {
    // The defaults for a flow without a URL. JSON keeps the same three url keys in both cases.
    Field url{"url", "-", {{"url", "null"}, {"url_len", "0"}, {"url_truncated", "false"}}, false};
    if (e.has_url) {
        // The "..." mark is for the text only; JSON gives the URL as received and reports the cut
        // in url_truncated.
        url.text = printable(e.url) + (e.url_truncated ? "..." : "");
        url.json = {{"url", json_string(e.url)},
                    {"url_len", std::to_string(e.url_len)},
                    {"url_truncated", e.url_truncated ? "true" : "false"}};
    }
    return Row{endpoint_field("local", "local", e.laddr, e.lport),
               endpoint_field("remote", "remote", e.raddr, e.rport),
               proto_field(e.proto),
               hex_field("tos", "tos", e.tos),
               count_field("packets", "packets", e.npackets),
               count_field("bytes", "bytes", e.nbytes),
               age_field("first", "first_ns", e.first_time, now_ns),
               age_field("last", "last_ns", e.last_time, now_ns),
               url};
}

// Gives one row per entry for the flow events and at most one for the others. A body that cannot
// be decoded gives no rows, and only the flow decoder is handed err, so for the other codes an
// empty result comes without a reason.
std::vector<Row> event_rows(const kr::CtlEvent &e, int64_t now_ns, std::string *err) {
    std::vector<Row> rows;
    const Field now = json_field("now_ns", std::to_string(now_ns));
    // Every row is completed here, which keeps lost and now_ns at its end. The lost count belongs
    // to the event: one with three entries and 5 lost gives three rows that each say 5, so the
    // rows must not be summed.
    auto finish = [&](Row r) {
        r.push_back(lost_field(e.lost));
        r.push_back(now);
        rows.push_back(std::move(r));
    };
    switch (e.code) {
        case CBQ_EV_NEW_FLOW:
        case CBQ_EV_FLOW_STATS: {
            std::optional<kr::FlowEvent> f = kr::decode_flow_event(e, err);
            if (!f) {
                return rows;
            }
            const bool stats = e.code == CBQ_EV_FLOW_STATS;
            const size_t n = f->entries.size();
            for (size_t k = 0; k < n; ++k) {
                const kr::FlowEventEntry &en = f->entries[k];
                Row r = event_head(e);
                r.push_back(text_field("", "interface", f->ifname));
                // Numbered from 1: the second of three entries reads "2/3" in text, with entry 2
                // and entries 3 in JSON. A lone entry has no text.
                r.push_back(Field{"entry",
                                  n > 1 ? std::to_string(k + 1) + "/" + std::to_string(n) : "",
                                  {{"entry", std::to_string(k + 1)}, {"entries", std::to_string(n)}},
                                  false});
                r.push_back(proto_field(en.proto));
                r.push_back(endpoint_field("local", "local", en.laddr, en.lport));
                r.push_back(endpoint_field("remote", "remote", en.raddr, en.rport));
                r.push_back(half_field("in", en.in, stats, now_ns));
                r.push_back(half_field("out", en.out, stats, now_ns));
                r.push_back(en.has_url ? text_field("url", "url", en.url)
                                       : Field{"url", "", {{"url", "null"}}, false});
                finish(std::move(r));
            }
            return rows;
        }
        case CBQ_EV_CL_STATS:
            if (auto s = kr::decode_cl_stats_event(e)) {
                Row r = event_head(e);
                r.push_back(text_field("", "interface", s->ifname));
                r.push_back(text_field("class", "class", s->clname));
                r.push_back(count_field("packets", "packets", s->npackets));
                r.push_back(count_field("bytes", "bytes", s->nbytes));
                r.push_back(count_field("borrows", "borrows", s->borrows));
                r.push_back(count_field("drops", "drops", s->drops));
                r.push_back(count_field("bdrops", "bdrops", s->bdrops));
                r.push_back(age_field("created", "created_ns", s->created, now_ns));
                finish(std::move(r));
            }
            return rows;
        case CBQ_EV_DYN_FILTER:
            if (auto d = kr::decode_dyn_filter_event(e)) {
                Row r = event_head(e);
                r.push_back(text_field("", "filter", d->flname));
                r.push_back(hex_field("flhandle", "flhandle", d->flhandle));
                r.push_back(proto_field(d->proto));
                r.push_back(endpoint_field("local", "local", d->laddr, d->lport));
                r.push_back(endpoint_field("remote", "remote", d->raddr, d->rport));
                finish(std::move(r));
            }
            return rows;
        case CBQ_EV_DYN_BIND:
            if (auto b = kr::decode_dyn_bind_event(e)) {
                Row r = event_head(e);
                r.push_back(text_field("", "interface", b->ifname));
                // 1 is in and 2 is out; any other value gives empty text and a JSON null.
                const char *dir = b->dir == 1 ? "in" : b->dir == 2 ? "out" : "";
                r.push_back(Field{
                    "", dir, {{"direction", b->dir == 1 || b->dir == 2 ? json_string(dir) : "null"}}, false});
                r.push_back(text_field("class", "class", b->clname));
                r.push_back(text_field("filter", "filter", b->flname));
                finish(std::move(r));
            }
            return rows;
        default: {
            // Codes 1, 2, 4, 8 and 0x10 have no body; unknown codes show
            // their header the same way.
            Row r = event_head(e);
            // With no decoded body to take it from, the name comes from the event itself.
            r.push_back(text_field("", "interface", e.name));
            finish(std::move(r));
            return rows;
        }
    }
}

// Turns the interface direction into a handle, then the class name into a handle, then reads that
// class's flows. Each step needs the one before, and the first failure is printed to stderr and
// returns 1.
int run_flows(kr::Client &c, const char *prog, const std::string &iface, const std::string &dir,
              const std::string &clname, bool json, const IfhandleMap &map) {
    std::string err;
    std::optional<uint32_t> ifh = resolve_ifhandle(c, iface, dir, map, &err);
    if (!ifh) {
        std::fprintf(stderr, "%s: flows: %s\n", prog, err.c_str());
        return 1;
    }
    const std::string where = "interface " + iface + " " + dir + ", class " + clname;
    // CBQ_GET_CLASS with clhandle 0 finds the class by its name.
    cbq_get_class_req q{};
    q.ifhandle = *ifh;
    q.clname = kr::make_name(clname);
    kr::CtlReply r = c.ioctl(CBQ_GET_CLASS, kr::record_of(q));
    if (!r.ok()) {
        std::fprintf(stderr, "%s: flows: %s\n", prog, kr::describe_failure(where, r).c_str());
        return 1;
    }
    // Must precede the read below, which takes a whole cbq_get_class_req from the reply's bytes.
    if (r.data.size() < sizeof q) {
        std::fprintf(stderr, "%s: flows: %s: short reply to CBQ_GET_CLASS\n", prog, where.c_str());
        return 1;
    }
    const uint32_t clh = cbq_wire_get<cbq_get_class_req>(r.data.data()).clhandle;
    std::vector<kr::ClFlowEntry> entries;
    if (!kr::read_cl_flows(c, *ifh, clh, &entries, &err)) {
        std::fprintf(stderr, "%s: flows: %s: %s\n", prog, where.c_str(), err.c_str());
        return 1;
    }
    // Taken once, after the flows are read, so all ages refer to one instant, the same one JSON
    // gives as now_ns.
    const int64_t now = monotonic_now_ns();
    std::vector<Row> rows;
    for (const kr::ClFlowEntry &e : entries) {
        rows.push_back(flow_row(e, now));
    }
    if (json) {
        // One object on a single line; a class without flows gives an empty flows array.
        std::string out = "{\"interface\":" + json_string(iface) + ",\"direction\":" + json_string(dir) +
                          ",\"class\":" + json_string(clname) + ",\"now_ns\":" + std::to_string(now) +
                          ",\"flows\":[";
        for (size_t k = 0; k < rows.size(); ++k) {
            out += (k == 0 ? "" : ",") + json_object(rows[k]);
        }
        std::printf("%s]}\n", out.c_str());
    } else {
        // The row made from an empty entry supplies the columns, so the table's layout is known
        // even when there are no flows.
        print_table(stdout, flow_row(kr::ClFlowEntry{}, now), rows);
    }
    return 0;
}

std::string directions_text(const Policy &p) {
    constexpr size_t kNamed = 8;
    std::string out;
    for (size_t k = 0; k < p.interfaces.size() && k < kNamed; ++k) {
        out += (k == 0 ? "" : ", ") + printable(p.interfaces[k].name) + " " + p.interfaces[k].direction;
    }
    if (p.interfaces.size() > kNamed) {
        out += " and " + std::to_string(p.interfaces.size() - kNamed) + " more";
    }
    return out.empty() ? "none" : out;
}

bool reset_counters(kr::Client &c, const Policy &p, const std::string &iface, const std::string &dir,
                    const std::string &clname, const IfhandleMap &map, std::vector<ResetDone> *done,
                    std::string *err) {
    struct Target {
        const IfaceSpec *i;
        std::string cls;
    };
    std::vector<Target> targets;
    for (const IfaceSpec &i : p.interfaces) {
        if (!iface.empty() && (i.name != iface || i.direction != dir)) {
            continue;
        }
        const ClassSpec *root = nullptr;
        const ClassSpec *named = nullptr;
        for (const ClassSpec &cl : i.classes) {
            if (cl.parent.empty() && root == nullptr) {
                root = &cl;
            }
            if (cl.name == clname) {
                named = &cl;
            }
        }
        if (!clname.empty()) {
            if (named == nullptr) {
                *err = "interface " + printable(iface) + " " + dir + " has no class " + printable(clname);
                return false;
            }
            targets.push_back(Target{&i, named->name});
        } else if (root != nullptr) {
            targets.push_back(Target{&i, root->name});
        } else if (!iface.empty()) {
            *err = "interface " + printable(iface) + " " + dir + " has no classes";
            return false;
        }
    }
    if (!iface.empty() && targets.empty()) {
        *err = "no interface " + printable(iface) + " " + dir +
               " in the configuration (there: " + directions_text(p) + ")";
        return false;
    }
    if (targets.empty()) {
        *err = "nothing is configured: no class has counters";
        return false;
    }
    for (const Target &t : targets) {
        const std::string where = "interface " + t.i->name + " " + t.i->direction + ", class " + t.cls;
        std::optional<uint32_t> ifh = resolve_ifhandle(c, t.i->name, t.i->direction, map, err);
        if (!ifh) {
            return false;
        }
        cbq_get_class_req q{};
        q.ifhandle = *ifh;
        q.clname = kr::make_name(t.cls);
        kr::CtlReply r = c.ioctl(CBQ_GET_CLASS, kr::record_of(q));
        if (!r.ok() || r.data.size() < sizeof q) {
            *err = r.ok() ? where + ": short reply to CBQ_GET_CLASS" : kr::describe_failure(where, r);
            return false;
        }
        const uint32_t clh = cbq_wire_get<cbq_get_class_req>(r.data.data()).clhandle;
        r = c.ioctl(CBQ_RESET_CL_STATS, kr::record_of(cbq_cl_req{*ifh, clh}));
        if (!r.ok()) {
            *err = kr::describe_failure(where + ": resetting its counters", r);
            return false;
        }
        done->push_back(ResetDone{t.i->name, t.i->direction, t.cls,
                                  t.i->name + " " + t.i->direction + ": class " + t.cls +
                                      (t.cls == clname ? "" : " (the root)") + " and its subtree"});
    }
    return true;
}

int run_events(kr::Client &c, const char *prog, uint32_t mask, bool json) {
    // Set before the event mask, so the limit is already in force when the first event can arrive.
    kr::CtlReply r = c.ioctl(CBQ_SET_BUF_SIZE, kr::u32_record(kEventBuffer));
    if (!r.ok()) {
        std::fprintf(stderr, "%s: events: %s\n", prog,
                     kr::describe_failure("setting the event buffer", r).c_str());
        return 1;
    }
    r = c.ioctl(CBQ_SET_EVENT_MASK, kr::u32_record(mask));
    if (!r.ok()) {
        std::fprintf(stderr, "%s: events: %s\n", prog, kr::describe_failure("subscribing", r).c_str());
        return 1;
    }
    // Scripts wait for this line before they cause the events they expect.
    std::fprintf(stderr, "%s: events: listening for event mask 0x%x\n", prog, mask);
    std::string err;
    bool signalled = watch(
        c,
        [&](const kr::CtlMessage &m) {
            std::optional<kr::CtlEvent> e = kr::decode_event(m);
            if (!e) {
                return;  // not an event (stream options and the like)
            }
            std::string why;
            std::vector<Row> rows = event_rows(*e, monotonic_now_ns(), &why);
            // An event that decodes to zero entries also gives no rows, but leaves why empty and
            // is passed over silently.
            if (rows.empty() && !why.empty()) {
                std::fprintf(stderr, "%s: events: %s event from %s: %s\n", prog,
                             kr::event_name(e->code).c_str(), printable(e->name).c_str(), why.c_str());
            }
            for (const Row &row : rows) {
                if (json) {
                    std::printf("%s\n", json_object(row).c_str());
                } else {
                    print_line(stdout, row);
                }
            }
            // Stdout is fully buffered when it is a pipe or a file; flushing after each event lets
            // the reader see it at once.
            std::fflush(stdout);
        },
        &err);
    if (signalled) {
        return 0;
    }
    // While still connected, the failure came from ppoll and is in err; otherwise the client holds
    // the reason.
    std::fprintf(stderr, "%s: events: %s\n", prog, c.connected() ? err.c_str() : c.last_error().c_str());
    return 1;
}

}  // namespace korvoctl
