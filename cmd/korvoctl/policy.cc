// Reading, writing and applying korvoctl policies.
#include "policy.h"

#include <arpa/inet.h>

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>

#include "apply.h"
#include "conf_yaml.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace korvoctl {

namespace {

using korvo_conf::check_keys;
using korvo_conf::Ctx;
using korvo_conf::parse_mac;
using korvo_conf::parse_uint;
using korvo_conf::scalar;

// Reads the whole of s as a signed number with strtoll's base 0, so 0x10 gives 16, 010 gives 8 and
// a sign is taken. No range is applied beyond int64_t's own, and *v is written only on success.
bool parse_int(const std::string &s, int64_t *v) {
    errno = 0;
    char *end = nullptr;
    long long x = std::strtoll(s.c_str(), &end, 0);
    // strtoll turns an empty string into 0 with its end pointer at the terminator, so emptiness
    // needs its own test. Overflow shows in errno alone, which is why errno is cleared before the
    // call, and a tail such as the x of 12x shows in *end.
    if (s.empty() || errno != 0 || *end != '\0') {
        return false;
    }
    *v = x;
    return true;
}

// Dotted address to network byte order.
bool parse_addr(const std::string &s, uint32_t *net) {
    in_addr ia;
    // inet_pton takes four decimal parts and nothing shorter, so 10.1 is refused. On failure *net
    // keeps what it held, and callers can leave a default there.
    if (inet_pton(AF_INET, s.c_str(), &ia) != 1) {
        return false;
    }
    *net = ia.s_addr;
    return true;
}

// Two digits at least, so 4 gives 0x04. The longest text, 0x with eight digits and its terminator,
// takes 11 of the 16 bytes.
std::string hex_text(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02x", v);
    return buf;
}

// Names match in lower case only; other text has to be a number up to 255. The results overlap:
// tcp and 6 give the same value, as do any and 0, so policy_yaml can't tell which spelling a
// policy used.
bool parse_proto(const std::string &s, uint8_t *proto) {
    if (s == "tcp") {
        *proto = 6;
    } else if (s == "udp") {
        *proto = 17;
    } else if (s == "icmp") {
        *proto = 1;
    } else if (s == "any") {
        *proto = 0;
    } else {
        uint64_t v;
        if (!parse_uint(s, 255, &v)) {
            return false;
        }
        *proto = static_cast<uint8_t>(v);
    }
    return true;
}

// A refused value as messages echo it: quoted, and cut after 40 bytes, as
// a policy's scalars may be megabytes long and its messages go to logs.
std::string quoted(const std::string &v) {
    return "'" + (v.size() <= 40 ? v : v.substr(0, 40) + "...") + "'";
}

// ", not 'VALUE'" of a refused scalar, to echo it; empty for other nodes.
std::string not_text(const YAML::Node &n) {
    return n && n.IsScalar() ? ", not " + quoted(n.Scalar()) : std::string();
}

// Side of an address or subnet item: exactly one of local / remote.
bool side_of(const YAML::Node &n, const Ctx &c, bool *remote, std::string *value) {
    // Equal flags mean that both keys are there or neither is, and one test refuses both cases.
    // The text handed back is not examined as an address here; parse_item passes it to parse_addr,
    // after cutting any /LENGTH off it.
    bool l = static_cast<bool>(n["local"]), r = static_cast<bool>(n["remote"]);
    if (l == r) {
        return c.fail("give exactly one of local and remote");
    }
    *remote = r;
    if (!scalar(n[r ? "remote" : "local"], value)) {
        return c.fail("the address is a dotted IPv4 address");
    }
    return true;
}

Pos pos_of(const YAML::Node &n) {
    if (!n || !n.IsDefined()) {
        return {};
    }
    // Mark throws on the invalid node that a lookup of a missing key gives, so the undefined case
    // has to return before this.
    const YAML::Mark m = n.Mark();
    return m.line < 0 ? Pos{} : Pos{m.line + 1, m.column + 1};
}

// What a policy's walk has taken so far, against its limits, and where it
// is: the node read last, whose place a failure's message carries.
struct Tally {
    // Held by reference: the limits have to outlive the tally. parse_policy keeps both within one
    // call.
    const PolicyLimits &lim;
    size_t items = 0, filters = 0, classes = 0, class_filters = 0;
    Pos at;
    // A node without a place leaves the earlier one standing. Callers can therefore pass an
    // optional key's node unconditionally: with no parent key, here(n["parent"]) keeps pointing at
    // the class itself.
    void here(const YAML::Node &n) {
        if (Pos p = pos_of(n); p.line != 0) {
            at = p;
        }
    }
    // False with "policy too large: more than N WHAT" once *n passes max.
    bool take(size_t *n, size_t more, size_t max, const char *what, const Ctx &c) const {
        *n += more;
        // The count includes the new entries before they are read, and exactly max still passes.
        // The counters run over the whole policy, not one list: with a limit of 5 classes, two
        // interfaces of 3 classes each fail at the second, when 3 + 3 is compared with 5.
        if (*n > max) {
            *c.err = c.where + ": policy too large: more than " + std::to_string(max) + " " + what;
            return false;
        }
        return true;
    }
    bool in_time(const Ctx &c) const {
        // time_point::max() stands for no deadline, and the clock is then not read at all.
        if (lim.deadline != std::chrono::steady_clock::time_point::max() &&
            std::chrono::steady_clock::now() > lim.deadline) {
            *c.err = c.where + ": policy too large: its reading took longer than its time allowed";
            return false;
        }
        return true;
    }
};

// Counts the nodes and scalar bytes of the first document of a YAML text
// as if every alias were its anchored node written out again, from the
// parser's events: linear in the text, before anything is built from it.
// An alias stands for what its anchor held, so a few lines of aliases of
// aliases stand for millions of nodes; the counts saturate at the limits
// and the walk stops there.
class Expansion : public YAML::EventHandler {
public:
    // An event handler has no return value that could stop the parser, so add throws this to leave
    // HandleNextDocument. It carries nothing; parse_policy asks nodes() which limit was passed.
    struct Over {};
    explicit Expansion(const PolicyLimits &lim) : lim_(lim) {}

    // Valid also after Over was thrown, as add copies the count that passed its limit into total_
    // first.
    size_t nodes() const noexcept { return total_.nodes; }
    size_t bytes() const noexcept { return total_.bytes; }

    void OnDocumentStart(const YAML::Mark &) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark &, YAML::anchor_t a) override { leaf(a, Size{1, 0}); }
    void OnAlias(const YAML::Mark &, YAML::anchor_t a) override {
        // An anchor's size is entered when its node ends. An alias inside the very node it names
        // is thus not found yet and counts as one node. As an example, with a = [x, x, x] at 4
        // nodes, b = [*a, *a, *a] counts 1 + 3 * 4 = 13 and a list of three *b counts 40.
        auto it = anchors_.find(a);
        add(it != anchors_.end() ? it->second : Size{1, 0});
    }
    void OnScalar(const YAML::Mark &, const std::string &, YAML::anchor_t a, const std::string &v) override {
        leaf(a, Size{1, v.size()});
    }
    void OnSequenceStart(const YAML::Mark &, const std::string &, YAML::anchor_t a,
                         YAML::EmitterStyle::value) override {
        // A collection counts as one node itself, and what it holds is added until its end event.
        // Mapping keys arrive as scalar events of their own, so {a: b} comes to 3 nodes and 2
        // bytes.
        open_.push_back(Open{a, Size{1, 0}});
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark &, const std::string &, YAML::anchor_t a,
                    YAML::EmitterStyle::value) override {
        open_.push_back(Open{a, Size{1, 0}});
    }
    void OnMapEnd() override { close(); }

private:
    struct Size {
        size_t nodes = 0, bytes = 0;
    };
    struct Open {
        YAML::anchor_t anchor;
        Size size;
    };
    // A node without children: its size is known at once, so it is entered under its anchor, if it
    // has one, and added to whatever encloses it.
    void leaf(YAML::anchor_t a, Size s) {
        if (a != YAML::NullAnchor) {
            anchors_[a] = s;
        }
        add(s);
    }
    void close() {
        if (open_.empty()) {
            return;
        }
        // The entry is popped before add runs, as add writes to the back of open_: with the order
        // turned round, the node would be added to itself rather than to its parent.
        Open o = open_.back();
        open_.pop_back();
        if (o.anchor != YAML::NullAnchor) {
            anchors_[o.anchor] = o.size;
        }
        add(o.size);
    }
    // Adds to the innermost open node, or to the document; every open
    // node holds at least what it has been given so far, so a count above
    // a limit anywhere is above it for the document.
    void add(Size s) {
        // The sum is clamped to one above the limit, enough to tell that it was passed, and keeps
        // counts from growing without bound through nested aliases. With max_nodes 10, 8 + 7 is
        // stored as 11, and 11 > 10 ends the walk.
        Size &to = open_.empty() ? total_ : open_.back().size;
        to.nodes = std::min(to.nodes + s.nodes, lim_.max_nodes + 1);
        to.bytes = std::min(to.bytes + s.bytes, lim_.max_scalar_bytes + 1);
        if (to.nodes > lim_.max_nodes || to.bytes > lim_.max_scalar_bytes) {
            // The limit may have been passed in an inner node while total_ is still small. Copying
            // the count lets the caller's nodes() > max_nodes test choose the right message.
            total_ = to;
            throw Over{};
        }
    }

    // A reference, so the limits passed to the constructor have to live as long as the handler.
    const PolicyLimits &lim_;
    std::map<YAML::anchor_t, Size> anchors_;
    std::vector<Open> open_;
    Size total_;
};

// The position of a key is the index of its descriptor in FilterItem::url. Both parse_item and
// policy_yaml go through this table, so a change of order would move texts to other descriptors in
// reading and writing alike.
const char *const kUrlKeys[CBQ_FL_URL_NDESC] = {"proto", "user", "host", "port", "path_start", "path_end"};

// Reads one item, a mapping whose single key names its kind, and dispatches on that key. Fields
// are stored as they are read, so after a failure *it may be partly filled; parse_filter then
// drops it. Fields that the item does not mention keep FilterItem's defaults.
bool parse_item(const YAML::Node &n, const Ctx &c, kr::FilterItem *it) {
    if (!n.IsMap() || n.size() != 1) {
        return c.fail("an item is one of address, subnet, port, tos, url");
    }
    std::string kind = n.begin()->first.Scalar();
    const YAML::Node v = n.begin()->second;
    if (!v.IsMap()) {
        return c.fail(kind + " takes a mapping");
    }
    Ctx ic = c.sub(kind);
    std::string s;
    if (kind == "address") {
        if (!check_keys(v, {"local", "remote"}, ic) || !side_of(v, ic, &it->remote, &s)) {
            return false;
        }
        it->type = CBQ_FL_ITEM_ADDR;
        if (!parse_addr(s, &it->addr)) {
            return ic.fail(quoted(s) + " is no IPv4 address");
        }
    } else if (kind == "subnet") {
        if (!check_keys(v, {"local", "remote", "mask"}, ic) || !side_of(v, ic, &it->remote, &s)) {
            return false;
        }
        it->type = CBQ_FL_ITEM_SUBNET;
        std::string a = s;
        if (size_t sl = s.find('/'); sl != std::string::npos) {
            uint64_t len;
            if (v["mask"] || !parse_uint(s.substr(sl + 1), 32, &len)) {
                return ic.fail("give ADDRESS/LENGTH or a mask, not both");
            }
            a = s.substr(0, sl);
            it->mask = htonl(len == 0 ? 0 : 0xffffffffU << (32 - len));
        } else if (!scalar(v["mask"], &s) || !parse_addr(s, &it->mask)) {
            return ic.fail("a subnet needs ADDRESS/LENGTH or a dotted mask");
        }
        if (!parse_addr(a, &it->addr)) {
            return ic.fail(quoted(a) + " is no IPv4 address");
        }
    } else if (kind == "port") {
        if (!check_keys(v, {"local", "remote", "proto"}, ic)) {
            return false;
        }
        it->type = CBQ_FL_ITEM_PORT;
        uint64_t p;
        // Either side may be missing and then keeps its default. policy_yaml leaves out a side
        // that is 0, so a port given as 0 is not written back.
        for (const char *side : {"local", "remote"}) {
            if (!v[side]) {
                continue;
            }
            if (!scalar(v[side], &s) || !parse_uint(s, 65535, &p)) {
                return ic.fail(std::string(side) + (v[side].IsScalar() ? " " + quoted(s) : std::string()) +
                               " is not a port 0 .. 65535");
            }
            (side[0] == 'l' ? it->lport : it->rport) = static_cast<uint16_t>(p);
        }
        if (v["proto"] && (!scalar(v["proto"], &s) || !parse_proto(s, &it->proto))) {
            return ic.fail("proto is tcp, udp, icmp, any or a number" + not_text(v["proto"]));
        }
    } else if (kind == "tos") {
        if (!check_keys(v, {"mask", "match"}, ic)) {
            return false;
        }
        it->type = CBQ_FL_ITEM_TOS;
        uint64_t m = 0, x = 0;
        // mask is required. match may be left out and is then 0, from the initial value of x.
        if (!scalar(v["mask"], &s) || !parse_uint(s, 255, &m) ||
            (v["match"] && (!scalar(v["match"], &s) || !parse_uint(s, 255, &x)))) {
            return ic.fail("mask and match are bytes 0 .. 255");
        }
        it->tos_mask = static_cast<uint8_t>(m);
        it->tos_match = static_cast<uint8_t>(x);
    } else if (kind == "url") {
        it->type = CBQ_FL_ITEM_URL;
        if (!check_keys(v, {"proto", "user", "host", "port", "path_start", "path_end"}, ic)) {
            return false;
        }
        for (int t = 0; t < CBQ_FL_URL_NDESC; ++t) {
            // Keys are looked up by name in the table's order, so the order in which the policy
            // lists them has no effect on the descriptors.
            const YAML::Node tok = v[kUrlKeys[t]];
            if (!tok) {
                continue;
            }
            // The match type of a bare TEXT. host: shop therefore means the same as host: [shop,
            // exact], while host: [shop, prefix] replaces the word before it is looked up below.
            std::string match = "exact";
            if (tok.IsScalar()) {
                it->url[t].text = tok.Scalar();
            } else if (tok.IsSequence() && tok.size() == 2 && tok[0].IsScalar() && tok[1].IsScalar()) {
                it->url[t].text = tok[0].Scalar();
                match = tok[1].Scalar();
            } else {
                return ic.fail(std::string(kUrlKeys[t]) + " is TEXT or [TEXT, MATCH]");
            }
            // A negative result means an unknown word; anything else is stored as the descriptor's
            // match value, which policy_yaml turns back into a word with url_match_name.
            int mt = kr::url_match_type(match);
            if (mt < 0) {
                return ic.fail("unknown match type " + quoted(match) +
                               " (any, exact-or-absent, exact, prefix, suffix, absent)");
            }
            it->url[t].match = mt;
        }
    } else {
        return c.fail("unknown item '" + kind + "' (address, subnet, port, tos, url)");
    }
    return true;
}

bool parse_filter(const YAML::Node &n, const Ctx &c, Tally &tally, FilterSpec *f) {
    tally.here(n);
    // Kept for walk_policy, which finds a duplicate name after all filters are read, when the
    // tally's own place has long moved on.
    f->at = pos_of(n);
    if (!n.IsMap() || !check_keys(n, {"name", "items"}, c)) {
        // For a mapping it was check_keys that failed, and its message has to stand; only the
        // other case still needs one. parse_lan and parse_iface use the same form.
        return n.IsMap() ? false : c.fail("a filter is a mapping");
    }
    if (!scalar(n["name"], &f->name) || f->name.empty()) {
        return c.fail("a filter needs a name");
    }
    // items is optional: a filter without it is accepted and has an empty list.
    if (const YAML::Node items = n["items"]) {
        if (!items.IsSequence()) {
            return c.fail("items is a list");
        }
        if (!tally.take(&tally.items, items.size(), tally.lim.max_filter_items, "filter items", c)) {
            return false;
        }
        for (size_t i = 0; i < items.size(); ++i) {
            // The clock is read once per 256 items, to keep its cost small beside the parsing.
            // Index 0 is included, so a filter with any items tests the deadline at least once;
            // one with 600 items tests it at 0, 256 and 512.
            if (i % 256 == 0 && !tally.in_time(c)) {
                return false;
            }
            kr::FilterItem it;
            tally.here(items[i]);
            if (!parse_item(items[i], c.sub("items[" + std::to_string(i) + "]"), &it)) {
                return false;
            }
            f->items.push_back(it);
        }
    }
    return true;
}

// Works on the scalar's text rather than on yaml-cpp's own conversion, so exactly these six
// lower-case words are taken: True or 1 is refused. *b is not touched on failure.
bool parse_bool(const YAML::Node &n, bool *b) {
    std::string s;
    if (!scalar(n, &s)) {
        return false;
    }
    if (s == "true" || s == "yes" || s == "on") {
        *b = true;
    } else if (s == "false" || s == "no" || s == "off") {
        *b = false;
    } else {
        return false;
    }
    return true;
}

// A rate or max of a class: any rate parse_rate reads; what the kernel can
// hold is a question for the checks, which name its limit.
bool parse_class_rate(const YAML::Node &n, const char *key, const Ctx &c, uint64_t *v) {
    std::string s;
    if (!scalar(n, &s)) {
        return c.fail(std::string(key) + " is a rate such as 10M, 10mbit or 1.5gbit");
    }
    if (!kr::parse_rate(s, v)) {
        return c.fail(std::string(key) + " " + quoted(s) +
                      " is not a rate: give bit/s as 10M, 10mbit, 1.5 Gbit or 64000 (a bare number), or "
                      "bytes/s as tc reads them, 1mbps = 8M");
    }
    return true;
}

// The class queue's keys: queue, codel_target, codel_interval (ms, up to
// three decimals), ecn and queue_limit.
bool parse_class_queue(const YAML::Node &n, const Ctx &cc, ClassSpec *cl) {
    std::string s;
    if (n["queue"]) {
        // The index of the word is stored as the class's qdisc: fifo 0, codel 1, fq_codel 2. The
        // list has to keep the order of the CBQ_QDISC_ constants that the rest of the code
        // compares qdisc with.
        const char *names[] = {"fifo", "codel", "fq_codel"};
        if (!scalar(n["queue"], &s) || std::find(std::begin(names), std::end(names), s) == std::end(names)) {
            return cc.fail("queue is fifo, codel or fq_codel");
        }
        cl->qdisc =
            static_cast<uint8_t>(std::find(std::begin(names), std::end(names), s) - std::begin(names));
    }
    // Reads a time in ms into whole microseconds, 12.5 giving 12500. An absent key succeeds and
    // leaves *us alone, so that 0 goes on meaning unset. The 0.5 added before the cast rounds to
    // the nearest, as a decimal fraction times 1000 may land just below the whole number meant.
    auto ms = [&](const char *key, uint32_t *us) {
        if (!n[key]) {
            return true;
        }
        char *end = nullptr;
        const double v = scalar(n[key], &s) ? std::strtod(s.c_str(), &end) : -1;
        // end is still null when the key holds no scalar, so this one test covers a wrong node as
        // well as trailing text such as 5ms. The range is written as a negated condition so that
        // nan, which strtod reads, fails too: each comparison with it is false.
        if (end == nullptr || *end != '\0' ||
            !(v >= CBQ_CODEL_MIN_US / 1000.0 && v <= CBQ_CODEL_MAX_US / 1000.0)) {
            return cc.fail(std::string(key) + " is a time in ms from 0.1 to 10000");
        }
        *us = static_cast<uint32_t>(v * 1000 + 0.5);
        return true;
    };
    if (!ms("codel_target", &cl->codel_target_us) || !ms("codel_interval", &cl->codel_interval_us)) {
        return false;
    }
    // An unset time is compared as its default, 5 ms for the target and 100 ms for the interval,
    // because one key alone can break the order. codel_target: 150 by itself is refused, as 150000
    // >= 100000, and so is codel_interval: 5, as 5000 >= 5000. The class keeps the 0.
    const uint32_t t = cl->codel_target_us != 0 ? cl->codel_target_us : 5000;
    const uint32_t i = cl->codel_interval_us != 0 ? cl->codel_interval_us : 100000;
    if (t >= i) {
        return cc.fail("codel_target must be below codel_interval");
    }
    if (n["ecn"] && !parse_bool(n["ecn"], &cl->ecn)) {
        return cc.fail("ecn is true or false");
    }
    if (const YAML::Node q = n["queue_limit"]) {
        uint64_t v = 0;
        // The size test admits one key only, so a limit in both units is refused and at most one
        // of limit_bytes and limit_pkts gets set. Zero is refused as well, since 0 in those fields
        // means that no limit was given.
        const bool bytes = q.IsMap() && q.size() == 1 && q["bytes"];
        const bool pkts = q.IsMap() && q.size() == 1 && q["packets"];
        if ((!bytes && !pkts) || !scalar(q[bytes ? "bytes" : "packets"], &s) ||
            !parse_uint(s, bytes ? CBQ_QLIMIT_MAX_BYTES : CBQ_QLIMIT_MAX_PKTS, &v) || v == 0) {
            return cc.fail("queue_limit is {bytes: 1 .. 67108864} or {packets: 1 .. 1000000}");
        }
        (bytes ? cl->limit_bytes : cl->limit_pkts) = static_cast<uint32_t>(v);
    }
    return true;
}

// Reads one class into *cl, in stages: its name, the places of keys that later messages may point
// at, the rates, then the optional parts. Filter names and the parent are stored as text only.
// walk_policy looks the filter names up, and apply_policy resolves both to handles.
bool parse_class(const YAML::Node &n, const Ctx &c, Tally &tally, ClassSpec *cl) {
    tally.here(n);
    cl->at = pos_of(n);
    if (!n.IsMap()) {
        return c.fail("a class is a mapping");
    }
    if (!check_keys(n,
                    {"name", "parent", "rate", "max", "priority", "tos_mark", "flow_reports", "default",
                     "filters", "queue", "codel_target", "codel_interval", "ecn", "queue_limit"},
                    c)) {
        return false;
    }
    std::string s;
    if (!scalar(n["name"], &cl->name) || cl->name.empty()) {
        return c.fail("a class needs a name");
    }
    // From here on messages name the class, which could not be done before its name was known to
    // be there.
    Ctx cc = c.sub("class " + cl->name);
    cl->parent_at = pos_of(n["parent"]);
    cl->rate_at = pos_of(n["rate"]);
    cl->max_at = pos_of(n["max"]);
    cl->priority_at = pos_of(n["priority"]);
    // The place is moved to each value before it is read, so that a refusal points at that value
    // and not at the start of the class.
    tally.here(n["parent"]);
    if (n["parent"] && !scalar(n["parent"], &cl->parent)) {
        return cc.fail("parent is a class name");
    }
    tally.here(n["rate"]);
    // Called without testing for the key first, unlike max below: a class has to give its rate.
    if (!parse_class_rate(n["rate"], "rate", cc, &cl->rate)) {
        return false;
    }
    // Without a max the class's ceiling is its rate, and a message about the ceiling then points
    // at the rate's place. A max key overwrites the value below. policy_yaml relies on this
    // default when it leaves out a max equal to the rate.
    cl->max = cl->rate;
    cl->max_at = cl->max_at.line != 0 ? cl->max_at : cl->rate_at;
    tally.here(n["max"]);
    if (n["max"] && !parse_class_rate(n["max"], "max", cc, &cl->max)) {
        return false;
    }
    tally.here(n["priority"]);
    if (n["priority"]) {
        if (!scalar(n["priority"], &s)) {
            return cc.fail("priority is a number 0 .. 7");
        }
        // Only the form is tested at this point, so priority: 9 is stored as 9 and pos_of's record
        // in priority_at keeps the place for whoever judges the range.
        if (!parse_int(s, &cl->priority)) {
            return cc.fail("priority " + quoted(s) + " is not a number (0 .. 7)");
        }
    }
    // Back to the class itself: the keys below don't move the place one by one, and would
    // otherwise be reported at the rate or priority.
    tally.here(n);
    if (const YAML::Node t = n["tos_mark"]) {
        // Both bytes are required. has_tos records that the key was given, so that a mark with
        // mask 0 and mark 0 differs from none.
        uint64_t m, k;
        if (!t.IsMap() || !check_keys(t, {"mask", "mark"}, cc) || !scalar(t["mask"], &s) ||
            !parse_uint(s, 255, &m) || !scalar(t["mark"], &s) || !parse_uint(s, 255, &k)) {
            return cc.fail("tos_mark is {mask: BYTE, mark: BYTE}");
        }
        cl->has_tos = true;
        cl->tos_mask = static_cast<uint8_t>(m);
        cl->tos_mark = static_cast<uint8_t>(k);
    }
    if (n["flow_reports"] && !parse_bool(n["flow_reports"], &cl->flow_reports)) {
        return cc.fail("flow_reports is true or false");
    }
    if (n["default"] && !parse_bool(n["default"], &cl->is_default)) {
        return cc.fail("default is true or false");
    }
    if (!parse_class_queue(n, cc, cl)) {
        return false;
    }
    if (const YAML::Node f = n["filters"]) {
        if (!f.IsSequence()) {
            return cc.fail("filters is a list of filter names");
        }
        // The names are counted over all classes before the first is copied, so a list above the
        // limit costs no more than its size.
        if (!tally.take(&tally.class_filters, f.size(), tally.lim.max_class_filters,
                        "filter names of classes", cc)) {
            return false;
        }
        for (const auto &e : f) {
            if (!scalar(e, &s)) {
                return cc.fail("filters is a list of filter names");
            }
            cl->filters.push_back(s);
        }
    }
    return true;
}

// Six pairs and five colons make 17 characters, which fit the buffer with the terminator.
std::string mac_text(const std::array<uint8_t, 6> &m) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

// Inverse of parse_lan's mapping, where promisc is 1 and non_promisc is 2. A value outside the
// two, which read_live may pass on from a reply, reads as non_promisc.
const char *iptrans_name(int32_t v) {
    return v == 1 ? "promisc" : "non_promisc";
}
const char *nonip_name(int32_t v) {
    return v == 2 ? "direct" : "korvo";
}
// parse_lan stores drop as 1, shape as 2 and pass as 3. Anything but the first two reads as pass,
// including 0.
const char *mcast_name(uint32_t v) {
    return v == 1 ? "drop" : v == 2 ? "shape" : "pass";
}

// Reads one pairing. It takes no tally, so its caller sets the place, and a failure is reported at
// the start of the entry. Modes that are not given keep the defaults of LanSpec, as do the
// addresses.
bool parse_lan(const YAML::Node &n, const Ctx &c, LanSpec *l) {
    if (!n.IsMap() ||
        !check_keys(n,
                    {"router_side", "lan_side", "iptrans_mode", "nonip_mode", "mcast_mode",
                     "router_addresses", "router_mac", "our_mac", "local_address", "local_netmask"},
                    c)) {
        return n.IsMap() ? false : c.fail("a lan entry is a mapping");
    }
    std::string s;
    if (!scalar(n["router_side"], &l->router_side) || l->router_side.empty()) {
        return c.fail("router_side is the interface facing the router");
    }
    if (!scalar(n["lan_side"], &l->lan_side) || l->lan_side.empty()) {
        return c.fail("lan_side is the LAN-side stream's interface");
    }
    Ctx lc = c.sub("lan " + l->router_side + "/" + l->lan_side);
    if (l->lan_side.size() > 20 || l->router_side.size() > 20) {
        return lc.fail("interface names have at most 20 characters");
    }
    if (n["iptrans_mode"]) {
        if (!scalar(n["iptrans_mode"], &s) || (s != "promisc" && s != "non_promisc")) {
            return lc.fail("iptrans_mode is promisc or non_promisc");
        }
        l->iptrans_mode = s == "promisc" ? 1 : 2;
    }
    if (n["nonip_mode"]) {
        if (!scalar(n["nonip_mode"], &s) || (s != "direct" && s != "korvo")) {
            return lc.fail("nonip_mode is direct or korvo");
        }
        l->nonip_mode = s == "direct" ? 2 : 0;
    }
    if (n["mcast_mode"]) {
        if (!scalar(n["mcast_mode"], &s) || (s != "drop" && s != "shape" && s != "pass")) {
            return lc.fail("mcast_mode is drop, shape or pass");
        }
        l->mcast_mode = s == "drop" ? 1 : s == "shape" ? 2 : 3;
    }
    if (const YAML::Node a = n["router_addresses"]) {
        // The bound is the size of the fixed array in the kernel's record, into which apply_lans
        // copies the list slot by slot.
        if (!a.IsSequence() || a.size() > CBQ_NROUTER_ADDR) {
            return lc.fail("router_addresses is a list of at most 10 addresses");
        }
        for (const auto &e : a) {
            uint32_t v;
            if (!scalar(e, &s) || !parse_addr(s, &v) || v == 0) {
                return lc.fail("router_addresses holds dotted IPv4 addresses other than 0.0.0.0");
            }
            l->router_addresses.push_back(v);
        }
    }
    if (n["router_mac"]) {
        // Parsed into a local first, so that the optional router_mac is set only by a complete
        // address. our_mac below is a plain array instead, and all zeros there mean that it was
        // not given.
        std::array<uint8_t, 6> m;
        if (!scalar(n["router_mac"], &s) || !parse_mac(s, &m)) {
            return lc.fail("router_mac is six hexadecimal bytes such as 02:00:00:00:01:01");
        }
        l->router_mac = m;
    }
    if (n["our_mac"] && (!scalar(n["our_mac"], &s) || !parse_mac(s, &l->our_mac))) {
        return lc.fail("our_mac is six hexadecimal bytes such as 02:00:00:00:00:aa");
    }
    if (n["local_address"] && (!scalar(n["local_address"], &s) || !parse_addr(s, &l->local_address))) {
        return lc.fail("local_address is a dotted IPv4 address");
    }
    if (n["local_netmask"] && (!scalar(n["local_netmask"], &s) || !parse_addr(s, &l->local_netmask))) {
        return lc.fail("local_netmask is a dotted IPv4 netmask");
    }
    return true;
}

// Reads one direction of one interface, so an interface shaped both ways has two entries. status
// and sharing are optional values: left out, they stay empty, and apply_policy then sends no
// command for them.
bool parse_iface(const YAML::Node &n, const Ctx &c, Tally &tally, IfaceSpec *i) {
    tally.here(n);
    i->at = pos_of(n);
    if (!n.IsMap() || !check_keys(n, {"name", "direction", "status", "scheduler", "sharing", "classes"}, c)) {
        return n.IsMap() ? false : c.fail("an interface is a mapping");
    }
    std::string s;
    if (!scalar(n["name"], &i->name) || i->name.empty()) {
        return c.fail("an interface needs a name");
    }
    if (!scalar(n["direction"], &i->direction) || (i->direction != "in" && i->direction != "out")) {
        return c.fail("interface " + i->name + ": direction is in or out" + not_text(n["direction"]));
    }
    Ctx ic = c.sub("interface " + i->name + " " + i->direction);
    if (n["status"]) {
        // Both a node that is no scalar and an unknown word come out as -1, so one message serves
        // for the two.
        int v = scalar(n["status"], &s) ? status_value(s) : -1;
        if (v < 0) {
            return ic.fail("status is off, stats, tos or shape" + not_text(n["status"]));
        }
        i->status = v;
    }
    if (n["scheduler"]) {
        if (!scalar(n["scheduler"], &s) || (s != "wrr" && s != "prr")) {
            return ic.fail("scheduler is wrr or prr" + not_text(n["scheduler"]));
        }
        i->schedtype = s == "wrr" ? 0 : 1;
    }
    if (n["sharing"]) {
        if (!scalar(n["sharing"], &s) || (s != "priority" && s != "hierarchical")) {
            return ic.fail("sharing is priority or hierarchical");
        }
        i->sharing = s == "hierarchical" ? CBQ_SHARING_HIERARCHICAL : CBQ_SHARING_PRIORITY;
    }
    if (const YAML::Node cls = n["classes"]) {
        if (!cls.IsSequence()) {
            return ic.fail("classes is a list");
        }
        // Added to the count of the interfaces before it: the limit is on the classes of the whole
        // policy.
        if (!tally.take(&tally.classes, cls.size(), tally.lim.max_classes, "classes", ic)) {
            return false;
        }
        for (size_t k = 0; k < cls.size(); ++k) {
            // Tested at every 64th class, the first included. This is more often than for filter
            // items, as a class has many more keys to look up.
            if (k % 64 == 0 && !tally.in_time(ic)) {
                return false;
            }
            ClassSpec cl;
            if (!parse_class(cls[k], ic.sub("classes[" + std::to_string(k) + "]"), tally, &cl)) {
                return false;
            }
            i->classes.push_back(std::move(cl));
        }
    }
    return true;
}

}  // namespace

// The index in the list is the status as the kernel has it, off 0 to shape 3, and -1 means an
// unknown word. status_name holds the same list for the way back, so the two have to change
// together.
int status_value(const std::string &s) noexcept {
    static const char *const names[] = {"off", "stats", "tos", "shape"};
    for (int i = 0; i < 4; ++i) {
        if (s == names[i]) {
            return i;
        }
    }
    return -1;
}

const char *sharing_name(int v) noexcept {
    return v == CBQ_SHARING_HIERARCHICAL ? "hierarchical" : "priority";
}

const char *status_name(int v) noexcept {
    static const char *const names[] = {"off", "stats", "tos", "shape"};
    // A value outside 0 .. 3 reads as off instead of indexing past the list.
    return v >= 0 && v < 4 ? names[v] : "off";
}

bool read_policy_file(const std::string &path, const PolicyLimits &lim, std::string *text, std::string *err) {
    return korvo_conf::read_regular_file(path, lim.max_bytes, "policy ", text, err);
}

bool load_policy(const std::string &path, Policy *p, std::string *err, const PolicyLimits &lim) {
    // The file is read here, so that a directory or an unreadable path is
    // named with its reason rather than met as a stream error in the parser.
    std::string text;
    if (!read_policy_file(path, lim, &text, err)) {
        return false;
    }
    return parse_policy(text, path, p, err, lim);
}

namespace {

// The walk over a parsed policy's nodes into *p.
bool walk_policy(const YAML::Node &root, const std::string &path, Policy *p, std::string *err,
                 const PolicyLimits &lim, Tally &t) {
    // yaml-cpp reports misuse of a node by throwing, and the parse functions don't catch.
    // Everything they throw of that kind ends in the handler below, as an ordinary failure with a
    // message.
    try {
        Ctx c{path, err};
        // A text that is empty or holds nothing but comments loads as a null node. It is refused
        // rather than read as a policy without interfaces, for which 'interfaces: []' has to be
        // written out.
        if (root.IsNull()) {
            return c.fail(
                "the policy is empty: it configures nothing (write 'interfaces: []' to clear every "
                "direction)");
        }
        if (!root.IsMap()) {
            return c.fail("a policy is a mapping with filters, interfaces and lan");
        }
        if (!check_keys(root, {"filters", "interfaces", "lan"}, c)) {
            return false;
        }
        // The sections are read in the order lan, filters, interfaces, whatever their order in the
        // text, because classes refer to filters by name.
        if (const YAML::Node ls = root["lan"]) {
            if (!ls.IsSequence()) {
                return c.fail("lan is a list");
            }
            if (ls.size() > lim.max_lans) {
                return c.fail("policy too large: more than " + std::to_string(lim.max_lans) + " lan entries");
            }
            // One set serves both sides. The suffix keeps them apart, so a name may appear once as
            // a router side and once as a LAN side, but not twice in the same role.
            std::set<std::string> seen;
            for (size_t i = 0; i < ls.size(); ++i) {
                LanSpec l;
                Ctx lc = c.sub("lan[" + std::to_string(i) + "]");
                t.here(ls[i]);
                if (!parse_lan(ls[i], lc, &l)) {
                    return false;
                }
                if (!seen.insert(l.router_side).second || !seen.insert(l.lan_side + " (LAN side)").second) {
                    return lc.fail("each interface is paired once");
                }
                p->lans.push_back(std::move(l));
            }
        }
        if (const YAML::Node fs = root["filters"]) {
            if (!fs.IsSequence()) {
                return c.fail("filters is a list");
            }
            if (!t.take(&t.filters, fs.size(), lim.max_filters, "filters", c)) {
                return false;
            }
            // The items of all filters are counted before any is read, so
            // that a policy above the bound costs no more than its count.
            size_t items = 0;
            for (const auto &f : fs) {
                // A filter that is no mapping, or whose items are no list, adds nothing here;
                // parse_filter refuses it below with a better message. The tally counts the items
                // again as it reads them.
                const YAML::Node it = f.IsMap() ? f["items"] : YAML::Node();
                items += it && it.IsSequence() ? it.size() : 0;
            }
            if (items > lim.max_filter_items) {
                return c.fail("policy too large: more than " + std::to_string(lim.max_filter_items) +
                              " filter items");
            }
            for (size_t i = 0; i < fs.size(); ++i) {
                if (!t.in_time(c)) {
                    return false;
                }
                FilterSpec f;
                if (!parse_filter(fs[i], c.sub("filters[" + std::to_string(i) + "]"), t, &f)) {
                    return false;
                }
                p->filters.push_back(std::move(f));
            }
        }
        // Used twice: to refuse a second filter of the same name now, and below to check the names
        // that classes list.
        std::set<std::string> fnames;
        for (const FilterSpec &f : p->filters) {
            if (!fnames.insert(f.name).second) {
                // By now the place is at the end of what was read, so it is set back to the filter
                // at fault. The duplicate interface and the unknown filter name below do the same.
                t.at = f.at;
                return c.fail("filter " + f.name + " given twice");
            }
        }
        if (const YAML::Node is = root["interfaces"]) {
            if (!is.IsSequence()) {
                return c.fail("interfaces is a list");
            }
            if (is.size() > lim.max_directions) {
                return c.fail("policy too large: more than " + std::to_string(lim.max_directions) +
                              " interface directions");
            }
            std::set<std::string> seen;
            for (size_t i = 0; i < is.size(); ++i) {
                IfaceSpec s;
                Ctx ic = c.sub("interfaces[" + std::to_string(i) + "]");
                if (!parse_iface(is[i], ic, t, &s)) {
                    return false;
                }
                // The key joins name and direction, so simeth0 in and simeth0 out may both appear
                // but neither of them twice.
                if (!seen.insert(s.name + "_" + s.direction).second) {
                    t.at = s.at;
                    return ic.fail("interface " + s.name + " " + s.direction + " given twice");
                }
                // Done here because all filters are known by now. apply_policy depends on it: it
                // looks up filter handles by name without a further test.
                for (const ClassSpec &cl : s.classes) {
                    for (const std::string &f : cl.filters) {
                        if (fnames.count(f) == 0) {
                            t.at = cl.at;
                            return ic.fail("class " + cl.name + ": no filter named " + f);
                        }
                    }
                }
                p->interfaces.push_back(std::move(s));
            }
        }
    } catch (const YAML::Exception &e) {
        *err = path + ": " + e.what();
        return false;
    }
    return true;
}

}  // namespace

// Goes from cheap to costly: the size of the text, then a count of its nodes with aliases
// expanded, then the node tree, then the walk that fills *p. The walk appends to *p and does not
// clear it, so callers pass an empty policy, and after a failure it may hold the sections read so
// far.
bool parse_policy(const std::string &text, const std::string &path, Policy *p, std::string *err,
                  const PolicyLimits &lim) {
    // load_policy has read the file under the same bound already; this covers a text that is
    // handed in directly.
    if (text.size() > lim.max_bytes) {
        *err = path + ": policy too large: more than " + std::to_string(lim.max_bytes) + " bytes";
        return false;
    }
    YAML::Node root;
    try {
        // What the aliases expand to is counted before the document is
        // built, and the walk below counts what it takes.
        std::istringstream in(text);
        // The text is parsed twice, first for its events alone and then by YAML::Load. Both stop
        // after the first document, so what is counted is what gets built.
        YAML::Parser parser(in);
        Expansion x(lim);
        try {
            (void)parser.HandleNextDocument(x);
        } catch (const Expansion::Over &) {
            *err = path + ": policy too large: " +
                   (x.nodes() > lim.max_nodes
                        ? "more than " + std::to_string(lim.max_nodes) + " YAML nodes"
                        : "more than " + std::to_string(lim.max_scalar_bytes) + " bytes of YAML scalars") +
                   " with its aliases written out";
            return false;
        }
        root = YAML::Load(text);
    } catch (const YAML::Exception &e) {
        *err = path + ": " + e.what();
        return false;
    }
    // Starts with no place, so a refusal that comes before any node is noted keeps its message
    // without line and column.
    Tally t{lim};
    // Messages of the walk start with the path; the place of the node read
    // last goes after it, as compilers write it.
    if (walk_policy(root, path, p, err, lim, t)) {
        return true;
    }
    // The place is inserted between path and message: "p.yaml: policy too large" with the place
    // 12:5 becomes "p.yaml:12:5: policy too large". A message that does not start with the path is
    // left as it is.
    if (t.at.line != 0 && err->compare(0, path.size(), path) == 0) {
        *err = path + ":" + std::to_string(t.at.line) + ":" + std::to_string(t.at.column) +
               err->substr(path.size());
    }
    return false;
}

// Writes a policy as text that parse_policy reads. Values equal to what parsing would supply are
// mostly left out, which keeps the text short, and optional ones appear only when set. The rules
// for leaving out have to match the defaults on the parsing side.
std::string policy_yaml(const Policy &p) {
    YAML::Emitter y;
    y << YAML::BeginMap;
    if (!p.lans.empty()) {
        y << YAML::Key << "lan" << YAML::Value << YAML::BeginSeq;
        for (const LanSpec &l : p.lans) {
            y << YAML::BeginMap << YAML::Key << "router_side" << YAML::Value << l.router_side;
            // A note becomes a YAML comment. It informs the reader of the text and is gone once
            // the text is parsed again.
            if (!l.note.empty()) {
                y << YAML::Comment(l.note);
            }
            y << YAML::Key << "lan_side" << YAML::Value << l.lan_side;
            y << YAML::Key << "iptrans_mode" << YAML::Value << iptrans_name(l.iptrans_mode);
            y << YAML::Key << "nonip_mode" << YAML::Value << nonip_name(l.nonip_mode);
            y << YAML::Key << "mcast_mode" << YAML::Value << mcast_name(l.mcast_mode);
            if (!l.router_addresses.empty()) {
                std::vector<std::string> a;
                for (uint32_t v : l.router_addresses) {
                    a.push_back(kr::addr_text(v));
                }
                y << YAML::Key << "router_addresses" << YAML::Value << YAML::Flow << a;
            }
            if (l.router_mac) {
                y << YAML::Key << "router_mac" << YAML::Value << mac_text(*l.router_mac);
            }
            if (l.our_mac != std::array<uint8_t, 6>{}) {
                y << YAML::Key << "our_mac" << YAML::Value << mac_text(l.our_mac);
            }
            if (l.local_address != 0) {
                y << YAML::Key << "local_address" << YAML::Value << kr::addr_text(l.local_address);
            }
            if (l.local_netmask != 0) {
                y << YAML::Key << "local_netmask" << YAML::Value << kr::addr_text(l.local_netmask);
            }
            y << YAML::EndMap;
        }
        y << YAML::EndSeq;
    }
    if (!p.filters.empty()) {
        y << YAML::Key << "filters" << YAML::Value << YAML::BeginSeq;
        for (const FilterSpec &f : p.filters) {
            y << YAML::BeginMap << YAML::Key << "name" << YAML::Value << f.name;
            if (!f.note.empty()) {
                y << YAML::Comment(f.note);
            }
            if (!f.items.empty()) {
                y << YAML::Key << "items" << YAML::Value << YAML::BeginSeq;
                for (const kr::FilterItem &it : f.items) {
                    y << YAML::Flow << YAML::BeginMap;
                    switch (it.type) {
                        case CBQ_FL_ITEM_ADDR:
                            y << YAML::Key << "address" << YAML::Value << YAML::Flow << YAML::BeginMap
                              << YAML::Key << (it.remote ? "remote" : "local") << YAML::Value
                              << kr::addr_text(it.addr) << YAML::EndMap;
                            break;
                        // Written with a dotted mask even if the policy gave ADDRESS/LENGTH, as
                        // the item keeps only the mask and not each mask has a length.
                        case CBQ_FL_ITEM_SUBNET:
                            y << YAML::Key << "subnet" << YAML::Value << YAML::Flow << YAML::BeginMap
                              << YAML::Key << (it.remote ? "remote" : "local") << YAML::Value
                              << kr::addr_text(it.addr) << YAML::Key << "mask" << YAML::Value
                              << kr::addr_text(it.mask) << YAML::EndMap;
                            break;
                        case CBQ_FL_ITEM_PORT:
                            y << YAML::Key << "port" << YAML::Value << YAML::Flow << YAML::BeginMap;
                            // Zero means not restricted in these three fields, so they are left
                            // out; the item may then come out as port: {}, which parse_item
                            // accepts.
                            if (it.lport != 0) {
                                y << YAML::Key << "local" << YAML::Value << it.lport;
                            }
                            if (it.rport != 0) {
                                y << YAML::Key << "remote" << YAML::Value << it.rport;
                            }
                            if (it.proto != 0) {
                                y << YAML::Key << "proto" << YAML::Value << kr::proto_name(it.proto);
                            }
                            y << YAML::EndMap;
                            break;
                        case CBQ_FL_ITEM_TOS:
                            y << YAML::Key << "tos" << YAML::Value << YAML::Flow << YAML::BeginMap
                              << YAML::Key << "mask" << YAML::Value << hex_text(it.tos_mask) << YAML::Key
                              << "match" << YAML::Value << hex_text(it.tos_match) << YAML::EndMap;
                            break;
                        case CBQ_FL_ITEM_URL:
                            y << YAML::Key << "url" << YAML::Value << YAML::Flow << YAML::BeginMap;
                            for (int t = 0; t < CBQ_FL_URL_NDESC; ++t) {
                                // Written as a pair [TEXT, MATCH] even for an exact match, where
                                // the bare text would do, so the reader sees the match type.
                                if (!it.url[t].text.empty()) {
                                    y << YAML::Key << kUrlKeys[t] << YAML::Value << YAML::Flow
                                      << YAML::BeginSeq << it.url[t].text
                                      << kr::url_match_name(it.url[t].match) << YAML::EndSeq;
                                }
                            }
                            y << YAML::EndMap;
                            break;
                        default:
                            break;
                    }
                    y << YAML::EndMap;
                }
                y << YAML::EndSeq;
            }
            y << YAML::EndMap;
        }
        y << YAML::EndSeq;
    }
    // Written also when the list is empty: the output is then 'interfaces: []' at the least, never
    // the empty text that parse_policy refuses.
    y << YAML::Key << "interfaces" << YAML::Value << YAML::BeginSeq;
    for (const IfaceSpec &i : p.interfaces) {
        y << YAML::BeginMap << YAML::Key << "name" << YAML::Value << i.name << YAML::Key << "direction"
          << YAML::Value << i.direction;
        if (i.status) {
            y << YAML::Key << "status" << YAML::Value << status_name(*i.status);
        }
        if (i.sharing) {
            y << YAML::Key << "sharing" << YAML::Value << sharing_name(*i.sharing);
        }
        // The scheduler depends on there being classes, because apply_policy sends it as a field
        // of each class it adds. A direction without classes has no command that would carry it.
        if (!i.classes.empty()) {
            y << YAML::Key << "scheduler" << YAML::Value << (i.schedtype == 0 ? "wrr" : "prr");
            y << YAML::Key << "classes" << YAML::Value << YAML::BeginSeq;
            for (const ClassSpec &c : i.classes) {
                y << YAML::BeginMap << YAML::Key << "name" << YAML::Value << c.name;
                if (!c.parent.empty()) {
                    y << YAML::Key << "parent" << YAML::Value << c.parent;
                }
                y << YAML::Key << "rate" << YAML::Value << kr::format_rate(c.rate);
                if (c.max != c.rate) {
                    y << YAML::Key << "max" << YAML::Value << kr::format_rate(c.max);
                }
                if (c.priority != 0) {
                    y << YAML::Key << "priority" << YAML::Value << c.priority;
                }
                if (c.has_tos) {
                    y << YAML::Key << "tos_mark" << YAML::Value << YAML::Flow << YAML::BeginMap << YAML::Key
                      << "mask" << YAML::Value << hex_text(c.tos_mask) << YAML::Key << "mark" << YAML::Value
                      << hex_text(c.tos_mark) << YAML::EndMap;
                }
                if (c.flow_reports) {
                    y << YAML::Key << "flow_reports" << YAML::Value << true;
                }
                if (c.is_default) {
                    y << YAML::Key << "default" << YAML::Value << true;
                }
                if (!c.filters.empty()) {
                    y << YAML::Key << "filters" << YAML::Value << YAML::Flow << c.filters;
                }
                // The CoDel keys are written only for the two queues that use them. Times that
                // equal the defaults of 5000 and 100000 us are left out, others go back to ms,
                // 12500 giving 12.5, and ecn appears only when it is off.
                if (c.qdisc != CBQ_QDISC_FIFO) {
                    y << YAML::Key << "queue" << YAML::Value
                      << (c.qdisc == CBQ_QDISC_CODEL ? "codel" : "fq_codel");
                    if (c.codel_target_us != 0 && c.codel_target_us != 5000) {
                        y << YAML::Key << "codel_target" << YAML::Value << c.codel_target_us / 1000.0;
                    }
                    if (c.codel_interval_us != 0 && c.codel_interval_us != 100000) {
                        y << YAML::Key << "codel_interval" << YAML::Value << c.codel_interval_us / 1000.0;
                    }
                    if (!c.ecn) {
                        y << YAML::Key << "ecn" << YAML::Value << false;
                    }
                }
                // A packet limit takes precedence if both are set, as in queue_record, and only
                // one key is written, since parse_class_queue accepts just one. A byte limit equal
                // to the default is left out.
                if (c.limit_pkts != 0 || (c.limit_bytes != 0 && c.limit_bytes != CBQ_QLIMIT_DEFAULT)) {
                    y << YAML::Key << "queue_limit" << YAML::Value << YAML::Flow << YAML::BeginMap
                      << YAML::Key << (c.limit_pkts != 0 ? "packets" : "bytes") << YAML::Value
                      << (c.limit_pkts != 0 ? c.limit_pkts : c.limit_bytes) << YAML::EndMap;
                }
                y << YAML::EndMap;
            }
            y << YAML::EndSeq;
        }
        y << YAML::EndMap;
    }
    y << YAML::EndSeq << YAML::EndMap;
    // The emitter does not end its output with a newline, so one is added.
    return std::string(y.c_str()) + "\n";
}

// ----------------------------------------------------------- ifhandles

bool IfhandleMap::add_option(const std::string &opt, std::string *err) {
    // The handle follows the first '=' and the direction follows the last '_' before it, so
    // interface names may contain underscores: br_lab_out=3 gives br_lab and out.
    size_t eq = opt.find('=');
    size_t us = opt.rfind('_', eq);
    uint64_t h;
    // Besides a malformed text this refuses an empty name and handle 0, which the kernel queries
    // here use for "not given". The upper bound is what the 32-bit handle can hold.
    if (eq == std::string::npos || us == std::string::npos || us == 0 ||
        !parse_uint(opt.substr(eq + 1), 0xffffffffULL, &h) || h == 0) {
        *err = "--ifhandle takes NAME_DIR=HANDLE, e.g. simeth0_out=3, not '" + opt + "'";
        return false;
    }
    std::string name = opt.substr(0, us), dir = opt.substr(us + 1, eq - us - 1);
    // The split at the last '_' takes simeth0_lan_in=5 apart as simeth0_lan and in, so the _lan
    // moves over to give simeth0 and lan_in. The size test keeps an interface called just _lan
    // from losing its whole name.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, "_lan") == 0) {
        name.resize(name.size() - 4);  // a LAN-side stream's direction
        dir = "lan_" + dir;
    }
    if (dir != "in" && dir != "out" && dir != "lan_in" && dir != "lan_out") {
        *err = "--ifhandle: the direction of '" + opt + "' is in, out, lan_in or lan_out";
        return false;
    }
    // A repeated option replaces the earlier handle. order_ then lists the direction twice, which
    // directions() evens out.
    explicit_[name + "_" + dir] = static_cast<uint32_t>(h);
    order_.emplace_back(name, dir);
    return true;
}

// Reads lines of the form NAME DIR HANDLE, such as simeth0 lan_in 5. A file that can't be opened
// gives no lines, and lines of another form are passed over, so this reports nothing: a handle
// that is missing shows when it is looked for.
void IfhandleMap::add_file(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream ls(line);
        std::string name, dir;
        uint32_t h = 0;
        if (ls >> name >> dir >> h && (dir == "in" || dir == "out" || dir == "lan_in" || dir == "lan_out") &&
            h != 0) {
            // The first line for a direction wins, in contrast to the options, where the last one
            // does.
            if (file_.emplace(name + "_" + dir, h).second) {
                order_.emplace_back(name, dir);
            }
        }
    }
}

// Options come before the file, so a handle given on the command line overrides the host's map.
// The caller gets nullopt when neither knows the direction.
std::optional<uint32_t> IfhandleMap::find(const std::string &name, const std::string &dir) const {
    std::string k = name + "_" + dir;
    if (auto it = explicit_.find(k); it != explicit_.end()) {
        return it->second;
    }
    if (auto it = file_.find(k); it != file_.end()) {
        return it->second;
    }
    return std::nullopt;
}

std::optional<uint32_t> IfhandleMap::find_explicit(const std::string &name, const std::string &dir) const {
    if (auto it = explicit_.find(name + "_" + dir); it != explicit_.end()) {
        return it->second;
    }
    return std::nullopt;
}

// Directions in the order in which they were first mentioned, options and file entries alike, each
// one once.
std::vector<std::pair<std::string, std::string>> IfhandleMap::directions() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::set<std::string> seen;
    for (const auto &d : order_) {
        if (seen.insert(d.first + "_" + d.second).second) {
            out.push_back(d);
        }
    }
    return out;
}

// ------------------------------------------------------------- applying

std::optional<uint32_t> resolve_ifhandle(kr::Client &c, const std::string &name, const std::string &dir,
                                         const IfhandleMap &map, std::string *err) {
    // An explicit handle is used as it is, without asking the kernel. The file's entries are not
    // consulted yet: they count only if the kernel can't answer.
    if (auto h = map.find_explicit(name, dir)) {
        return h;
    }
    // CBQ_GET_IFACE by name: ifhandle 0, the counted name at 4, dir at 32;
    // the reply's ifhandle at 0.
    cbq_get_iface_req q{};
    q.ifname = kr::make_name(name);
    q.dir = dir == "in" ? 1 : 2;
    kr::CtlReply r = c.ioctl(CBQ_GET_IFACE, kr::record_of(q));
    // The size is tested before the record is taken out of the reply, so that a short answer is
    // not read past its end.
    if (r.ok() && r.data.size() >= sizeof q) {
        return cbq_wire_get<cbq_get_iface_req>(r.data.data()).ifhandle;
    }
    // Only this refusal leads to the host's map. Any other failure is reported, as a kernel that
    // knows the query gave a real answer about the interface.
    if (r.ack && r.error == CBQ_E_INVAL) {
        // No handler for the query yet: the host's map of its plumbing.
        if (auto h = map.find(name, dir)) {
            return h;
        }
        *err = "interface " + name + " " + dir +
               ": no interface handle known (the kernel does not answer CBQ_GET_IFACE yet and the host's "
               "ifhandles file does not list it; give --ifhandle " +
               name + "_" + dir + "=N)";
    } else {
        *err = kr::describe_failure("interface " + name + " " + dir, r);
    }
    return std::nullopt;
}

namespace {

// What apply_policy keeps per direction between its stages. conf points into the policy, which has
// to stay unchanged meanwhile; classes fills up as the kernel hands out handles.
struct Dir {
    const IfaceSpec *conf;
    uint32_t ifh;
    std::map<std::string, uint32_t> classes;  // name -> clhandle
    // Set once config mode was entered, so that the last stage leaves it for these directions and
    // no others.
    bool entered = false;
};

}  // namespace

// Pairs the two sides of each lan entry, both directions each: the LAN-side
// stream's (iface_mode 2, peer the router side) first, then the router
// side's (iface_mode 3, peer the LAN side).
bool apply_lans(kr::Client &c, const Policy &p, const IfhandleMap &map, std::string *err) {
    for (const LanSpec &l : p.lans) {
        const std::string what = "lan " + l.router_side + "/" + l.lan_side;
        struct Side {
            std::string name, dir;
            uint32_t ifh;
            int32_t mode;
            std::string peer;
        };
        // All four handles are found before the first command of an entry goes out, so an unknown
        // one leaves that pair untouched. Entries before it have been sent by then and stay.
        std::vector<Side> sides;
        for (const char *dir : {"lan_in", "lan_out"}) {
            // The LAN-side directions come from the options or the host's file alone.
            // resolve_ifhandle has no code for them: it sends 1 for in and 2 for whatever else it
            // is given.
            auto h = map.find(l.lan_side, dir);
            if (!h) {
                *err = what + ": LAN-side stream " + l.lan_side + " " + dir +
                       ": no interface handle known (the host's ifhandles file lists it as '" + l.lan_side +
                       " " + dir + " N'; or give --ifhandle " + l.lan_side + "_" + dir + "=N)";
                return false;
            }
            sides.push_back(Side{l.lan_side, dir, *h, 2, l.router_side});
        }
        for (const char *dir : {"in", "out"}) {
            auto h = resolve_ifhandle(c, l.router_side, dir, map, err);
            if (!h) {
                *err = what + ": " + *err;
                return false;
            }
            sides.push_back(Side{l.router_side, dir, *h, 3, l.lan_side});
        }
        for (const Side &s : sides) {
            kr::IfInfo info;
            info.ifhandle = s.ifh;
            info.iface_mode = s.mode;
            info.iptrans_mode = l.iptrans_mode;
            // Bounded by the array as well as the list, since a Policy need not have come through
            // parse_lan.
            for (size_t i = 0; i < l.router_addresses.size() && i < CBQ_NROUTER_ADDR; ++i) {
                info.router_addr[i] = l.router_addresses[i];
            }
            // Without a router_mac the field keeps IfInfo's default.
            if (l.router_mac) {
                std::memcpy(info.router_mac, l.router_mac->data(), 6);
            }
            info.peer_dev = s.peer;
            info.mcast_mode = l.mcast_mode;
            info.nonip_mode = l.nonip_mode;
            std::memcpy(info.our_mac, l.our_mac.data(), 6);
            info.local_addr = l.local_address;
            info.local_netmask = l.local_netmask;
            kr::CtlReply r = c.ioctl(CBQ_SET_IF_INFO, kr::if_info_record(info));
            if (!r.ok()) {
                *err = kr::describe_failure(what + ", " + s.name + " " + s.dir + ": pairing", r);
                return false;
            }
        }
    }
    return true;
}

// Sends a whole policy in stages that depend on each other: pairings, handles, config mode,
// clearing, classes, filters, bindings, then sharing and status. The first failure sets ok to
// false and its text is what the caller sees. Later stages are skipped except for those that leave
// a mode, and what was already sent is not taken back.
bool apply_policy(kr::Client &c, const Policy &p, const IfhandleMap &map, std::string *err) {
    if (!apply_lans(c, p, map, err)) {
        return false;
    }
    std::vector<Dir> dirs;
    // All handles are resolved before any direction enters config mode, so an unknown interface
    // fails before a hierarchy has been cleared.
    for (const IfaceSpec &i : p.interfaces) {
        auto h = resolve_ifhandle(c, i.name, i.direction, map, err);
        if (!h) {
            return false;
        }
        dirs.push_back(Dir{&i, *h, {}, false});
    }
    bool fl_entered = false;
    bool ok = true;
    // Sends one command and records a failure in *err and ok. The reply is handed over only to
    // callers that pass out, which are those that need the new handle. A break after run leaves
    // just the innermost loop, so the outer loops test ok again.
    auto run = [&](int cmd, const std::vector<uint8_t> &rec, const std::string &what, kr::CtlReply *out) {
        kr::CtlReply r = c.ioctl(cmd, rec);
        if (!r.ok()) {
            *err = kr::describe_failure(what, r);
            ok = false;
            return false;
        }
        if (out != nullptr) {
            *out = std::move(r);
        }
        return true;
    };
    auto where = [](const Dir &d) { return "interface " + d.conf->name + " " + d.conf->direction; };

    for (Dir &d : dirs) {
        if (!run(CBQ_ENTER_CONFIG, kr::ifh_record(d.ifh), where(d) + ": entering config mode", nullptr)) {
            break;
        }
        d.entered = true;
    }
    // Runs after all directions are in config mode. A direction listed without classes is cleared
    // too, and that is how a policy empties it.
    for (Dir &d : dirs) {
        if (!ok || !run(CBQ_CLEAR_HIERARCHY, kr::ifh_record(d.ifh), where(d) + ": clearing the hierarchy",
                        nullptr)) {
            break;
        }
    }
    for (Dir &d : dirs) {
        if (!ok) {
            break;
        }
        // In the order apply builds a direction in (the default class after
        // its siblings), which every tree that check accepts can be sent in.
        for (const ClassAdd &add : build_order(*d.conf)) {
            // build_order gives positions in the policy's list, not copies, so the tree can be
            // sent in another order than it was written in.
            const ClassSpec &cl = d.conf->classes[add.index];
            kr::ClassSpec k;
            k.ifhandle = d.ifh;
            k.name = cl.name;
            // The policy keeps 64 bits and the record has 32, so rates have to be within the
            // kernel's limit before they get here: 5000000000 would be cut to 705032704.
            k.bits_per_sec = static_cast<uint32_t>(cl.rate);
            k.bits_per_sec_max = static_cast<uint32_t>(cl.max);
            k.tos_out_mask = cl.tos_mask;
            k.tos_out_mark = cl.tos_mark;
            k.priority = static_cast<int32_t>(cl.priority);
            k.send_fl_event = cl.flow_reports;
            k.isdefault = cl.is_default;
            k.schedtype = d.conf->schedtype;
            std::string what = where(d) + ", class " + cl.name;
            if (!cl.parent.empty()) {
                // A parent's handle exists only after the kernel has added it, so parents have to
                // come first in the order. A parent not met yet is reported with the kernel's own
                // error for it, without sending the class.
                auto par = d.classes.find(cl.parent);
                if (par == d.classes.end()) {
                    char code[16];
                    std::snprintf(code, sizeof code, "0x%x", CBQ_E_PARENT);
                    *err = what + ": " + kr::cbq_error_text(CBQ_E_PARENT) + " (code " + code +
                           "): no class '" + cl.parent + "' before it";
                    ok = false;
                    break;
                }
                k.parhandle = par->second;
                // prev is the sibling after which the class goes. With none named, or none added
                // yet, kClNone puts it first.
                auto prev = add.prev.empty() ? d.classes.end() : d.classes.find(add.prev);
                k.prevhandle = prev == d.classes.end() ? kr::kClNone : prev->second;
            }
            kr::CtlReply r;
            if (!run(CBQ_ADD_CLASS, kr::add_class_record(k), what, &r)) {
                break;
            }
            uint32_t h = kr::add_class_reply_handle(r.data);
            // Children and siblings later in this loop need the handle, and so does the stage that
            // binds filters.
            d.classes[cl.name] = h;
            // The queue has a command of its own, which needs the handle just received. It is left
            // out for a class that asks for nothing but the default.
            if (!queue_is_default(cl) && !run(CBQ_SET_CL_QDISC, queue_record(d.ifh, h, cl), what, nullptr)) {
                break;
            }
        }
    }
    std::map<std::string, uint32_t> flhandles;
    if (ok && run(CBQ_FL_CONFIG_ENTER, kr::fl_config_record(), "entering filter configuration", nullptr)) {
        // Set only after the kernel accepted the enter command, so that a refused one is not
        // followed by a leave.
        fl_entered = true;
        for (const FilterSpec &f : p.filters) {
            kr::CtlReply r;
            if (!run(CBQ_ADD_FILTER, kr::add_filter_record(f.name, 0, f.items), "filter " + f.name, &r)) {
                break;
            }
            // Names are unique within a policy, as walk_policy refuses duplicates, so the name can
            // serve as the key.
            flhandles[f.name] = kr::add_filter_reply_handle(r.data);
        }
    }
    // Left even if a filter failed, or the kernel would stay in filter configuration. A failure to
    // leave is reported only when no earlier error stands in *err.
    if (fl_entered) {
        kr::CtlReply r = c.ioctl(CBQ_FL_CONFIG_LEAVE, kr::fl_config_record());
        if (ok && !r.ok()) {
            *err = kr::describe_failure("leaving filter configuration", r);
            ok = false;
        }
    }
    for (Dir &d : dirs) {
        if (!ok) {
            break;
        }
        for (const ClassSpec &cl : d.conf->classes) {
            if (cl.filters.empty()) {
                continue;
            }
            std::vector<uint32_t> hs;
            for (const std::string &f : cl.filters) {
                // The index operator would enter 0 for an unknown name, so this relies on each
                // name having been checked against the policy's filters beforehand.
                hs.push_back(flhandles[f]);
            }
            if (!run(CBQ_ADD_CL_FILTER, kr::cl_filter_record(d.ifh, d.classes[cl.name], hs),
                     where(d) + ", class " + cl.name + ": binding its filters", nullptr)) {
                break;
            }
        }
    }
    // Comes after classes, filters and bindings, so a direction's status changes only when its
    // tree is complete. Sharing is set before status for the same reason. Values that the policy
    // does not give are left as the kernel has them.
    for (Dir &d : dirs) {
        if (!ok) {
            break;
        }
        if (d.conf->sharing &&
            !run(CBQ_SET_SHARING,
                 kr::record_of(cbq_sharing_req{d.ifh, static_cast<uint32_t>(*d.conf->sharing)}),
                 where(d) + ": setting sharing " + sharing_name(*d.conf->sharing), nullptr)) {
            break;
        }
        if (d.conf->status && !run(CBQ_SET_IF_STATUS, kr::if_status_record(d.ifh, *d.conf->status),
                                   where(d) + ": setting status " + status_name(*d.conf->status), nullptr)) {
            break;
        }
    }
    // Config mode ends also after a failure, so that held packets move on.
    for (Dir &d : dirs) {
        if (!d.entered) {
            continue;
        }
        kr::CtlReply r = c.ioctl(CBQ_LEAVE_CONFIG, kr::ifh_record(d.ifh));
        // Leaving is tried for each direction that was entered, whatever the others answered, and
        // only the first error is kept.
        if (ok && !r.ok()) {
            *err = kr::describe_failure(where(d) + ": leaving config mode", r);
            ok = false;
        }
    }
    return ok;
}

// Builds a policy from the kernel's answers, to be shown or compared. What the queries can't tell
// goes to missing as text and does not count as a failure; false means that a query the result
// depends on was refused. It asks for interfaces, then pairings, classes and bindings, and at last
// the filters.
bool read_live(kr::Client &c, Policy *p, std::vector<std::string> *missing, std::string *err) {
    auto query = [&](int cmd, const std::vector<uint8_t> &req, const std::string &what, kr::CtlReply *r) {
        *r = c.ioctl(cmd, req);
        if (!r->ok()) {
            *err = kr::describe_failure(what + " (" + kr::cbq_command_name(cmd) + ")", *r);
            return false;
        }
        return true;
    };
    // The configured directions (those with a root class).
    struct Found {
        std::string name;
        uint32_t dir, ifhandle;
        int32_t status;
    };
    std::vector<Found> found;
    // start is a cursor: each reply tells where the next request has to begin, and 0 means that
    // the list is complete. The same scheme serves for classes, bindings, filters and items below.
    uint32_t start = 0;
    do {
        constexpr size_t kRoom = 32;
        kr::CtlReply r;
        if (!query(CBQ_LIST_IFACES,
                   kr::record_of(cbq_list_ifaces_req{start, 0}, kRoom * sizeof(cbq_iface_entry)),
                   "listing the interfaces", &r)) {
            // Without a daemon there is nothing to list, which is an answer and not an error.
            // query has already filled *err, so it is cleared before the empty policy is returned
            // as a success.
            if (r.ack && r.error == CBQ_E_NO_DAEMON) {
                err->clear();
                missing->push_back("no configuration daemon: nothing is configured");
                return true;
            }
            return false;
        }
        if (r.data.size() < sizeof(cbq_list_ifaces_req)) {
            *err = "short reply to CBQ_LIST_IFACES";
            return false;
        }
        auto h = cbq_wire_get<cbq_list_ifaces_req>(r.data.data());
        // Bounded by the room that was asked for as well as by the reply's count, so that no entry
        // is read beyond the space provided.
        for (uint32_t k = 0; k < h.count && k < kRoom; ++k) {
            auto e = cbq_wire_get<cbq_iface_entry>(r.data.data() + sizeof h + k * sizeof(cbq_iface_entry));
            found.push_back(Found{kr::name_text(e.ifname), e.dir, e.ifhandle, e.status});
        }
        start = h.start;
    } while (start != 0);

    // The pairings, as far as the interface query tells them: the router
    // side's parameters (the LAN side and this host's addresses are not
    // reported).
    std::set<std::string> refusals_told;
    for (const Found &f : found) {
        cbq_get_iface_req q{};
        q.ifhandle = f.ifhandle;
        q.ifname = kr::make_name(f.name);
        kr::CtlReply r = c.ioctl(CBQ_GET_IFACE, kr::record_of(q));
        if (!r.ok() || r.data.size() < sizeof q) {
            // A pairing that can't be read is noted and passed over: the classes of the interface
            // can still be shown.
            missing->push_back(kr::describe_failure("interface " + f.name + ": its pairing", r));
            continue;
        }
        const auto g = cbq_wire_get<cbq_get_iface_req>(r.data.data());
        // found usually has an interface twice, once per direction. The set lets the first one
        // with refusals speak for both.
        if (g.unused0 != 0 && refusals_told.insert(f.name).second) {  // one count per interface
            missing->push_back("interface " + f.name + ": " + std::to_string(g.unused0) +
                               " dynamic FTP/TFTP filters refused at the kernel's cap");
        }
        // The key NAME/flows shares the set with the plain names above. It is entered as soon as
        // the counters were read, even with no refusals, so the second direction asks again only
        // if the first got no answer.
        if (refusals_told.count(f.name + "/flows") == 0) {
            cbq_if_counters_req cq{};
            cq.ifhandle = f.ifhandle;
            kr::CtlReply cr = c.ioctl(CBQ_GET_IF_COUNTERS, kr::record_of(cq));
            if (cr.ok() && cr.data.size() >= sizeof cq) {
                const auto k = cbq_wire_get<cbq_if_counters_req>(cr.data.data());
                refusals_told.insert(f.name + "/flows");
                if (k.flows_refused != 0) {
                    missing->push_back("interface " + f.name + ": " + std::to_string(k.flows_refused) +
                                       " packets refused a new flow at the kernel's cap of " +
                                       std::to_string(k.max_flows) +
                                       " (their packets were shaped, without flow statistics)");
                }
            }
        }
        // Only the router side, mode 3, is turned into an entry, as it names its peer; taking mode
        // 2 as well would list the pair twice. Both directions of the router side report it, so a
        // pair that is already in the list is skipped.
        if (g.iface_mode != 3 || std::any_of(p->lans.begin(), p->lans.end(),
                                             [&](const LanSpec &l) { return l.router_side == f.name; })) {
            continue;
        }
        LanSpec l;
        l.router_side = f.name;
        l.lan_side = kr::name_text(g.peer_dev);
        l.iptrans_mode = g.iptrans_mode;
        l.nonip_mode = g.nonip_mode;
        l.mcast_mode = g.mcast_mode;
        for (uint32_t a : g.router_addr) {
            if (a != 0) {
                l.router_addresses.push_back(a);
            }
        }
        std::array<uint8_t, 6> m;
        std::memcpy(m.data(), g.router_mac, 6);
        // All zeros mean that the kernel has no router address, and the optional value then stays
        // empty.
        if (m != std::array<uint8_t, 6>{}) {
            l.router_mac = m;  // configured, or learnt from the router
        }
        l.note = "our_mac, local_address and local_netmask are not reported by the kernel";
        missing->push_back("lan " + l.router_side + "/" + l.lan_side + ": " + l.note);
        p->lans.push_back(std::move(l));
    }

    for (const Found &f : found) {
        IfaceSpec i;
        i.name = f.name;
        i.direction = f.dir == 1 ? "in" : "out";
        // A status outside the four known ones is left empty, so that it is neither shown nor sent
        // under a wrong name.
        i.status = f.status >= 0 && f.status <= 3 ? std::optional<int>(f.status) : std::nullopt;
        std::string where = "interface " + i.name + " " + i.direction;
        {
            // Shown only when not the default, so that a direction reads
            // back as it always has; a kernel without the query has none.
            kr::CtlReply sr = c.ioctl(CBQ_GET_SHARING, kr::record_of(cbq_sharing_req{f.ifhandle, 0}));
            if (sr.ok() && sr.data.size() >= sizeof(cbq_sharing_req)) {
                const auto sh = cbq_wire_get<cbq_sharing_req>(sr.data.data());
                if (sh.sharing == CBQ_SHARING_HIERARCHICAL) {
                    i.sharing = CBQ_SHARING_HIERARCHICAL;
                }
            }
        }
        // Every class of the direction with its parent.
        kr::CtlReply r;
        if (!query(CBQ_GET_NUM_CLASSES, kr::record_of(cbq_cl_count_req{f.ifhandle, 0, 0}), where, &r)) {
            return false;
        }
        uint32_t n = cbq_wire_get<cbq_cl_count_req>(r.data.data()).num;
        std::vector<cbq_cl_pair> pairs;
        uint32_t from = 0;
        do {
            // Room for one entry at least, even if the count was 0. The count is only a guess at
            // the size: classes added since then are fetched by another round, as the cursor is
            // then not 0.
            size_t room = std::max<uint32_t>(n, 1);
            if (!query(CBQ_LIST_CL_NAMES,
                       kr::record_of(cbq_cl_list_req{f.ifhandle, 0, from, 0}, room * sizeof(cbq_cl_pair)),
                       where, &r)) {
                return false;
            }
            auto h = cbq_wire_get<cbq_cl_list_req>(r.data.data());
            for (uint32_t k = 0; k < h.count && k < room; ++k) {
                pairs.push_back(
                    cbq_wire_get<cbq_cl_pair>(r.data.data() + sizeof h + k * sizeof(cbq_cl_pair)));
            }
            from = h.start;
        } while (from != 0 && pairs.size() < 100000);
        // Parameters and siblings of each class.
        struct Cl {
            // A class with the handles that fix its place in the tree. The policy's own form has
            // no sibling link, only the order of the list, which is worked out below.
            ClassSpec conf;
            uint32_t handle, parhandle, prevhandle;
        };
        std::vector<Cl> cls;
        std::map<uint32_t, std::string> names;
        for (const cbq_cl_pair &pr : pairs) {
            cbq_get_class_req q{};
            q.ifhandle = f.ifhandle;
            q.clhandle = pr.clhandle;
            std::string cname = kr::name_text(pr.clname);
            if (!query(CBQ_GET_CLASS, kr::record_of(q), where + ", class " + cname, &r)) {
                return false;
            }
            auto g = cbq_wire_get<cbq_get_class_req>(r.data.data());
            Cl cl;
            cl.conf.name = cname;
            cl.conf.rate = g.bits_per_sec;
            cl.conf.max = g.bits_per_sec_max;
            cl.conf.priority = g.priority;
            // The kernel has no flag for it, so a mark counts as given if either byte is set. A
            // policy's explicit mark of 0 and 0 thus reads back as none.
            cl.conf.has_tos = g.tos_out_mask != 0 || g.tos_out_mark != 0;
            cl.conf.tos_mask = g.tos_out_mask;
            cl.conf.tos_mark = g.tos_out_mark;
            cl.conf.flow_reports = g.send_fl_event != 0;
            // The default class is known by its fixed handle, not by a field of the reply.
            cl.conf.is_default = pr.clhandle == kr::kClDefault;
            {  // the class queue; a kernel without the command shows the FIFO
                cbq_cl_qdisc_req qr{};
                qr.ifhandle = f.ifhandle;
                qr.clhandle = pr.clhandle;
                kr::CtlReply qrep = c.ioctl(CBQ_GET_CL_QDISC, kr::record_of(qr));
                if (qrep.ok() && qrep.data.size() >= sizeof qr) {
                    qr = cbq_wire_get<cbq_cl_qdisc_req>(qrep.data.data());
                    cl.conf.qdisc = qr.qdisc;
                    // For a FIFO the CoDel fields are set to fixed values whatever the reply
                    // holds, and a byte limit at its default becomes 0. A class with nothing
                    // special about its queue then looks the same whether or not the kernel knows
                    // the query.
                    cl.conf.ecn = qr.qdisc == CBQ_QDISC_FIFO || qr.ecn != 0;
                    cl.conf.codel_target_us = qr.qdisc != CBQ_QDISC_FIFO ? qr.target_us : 0;
                    cl.conf.codel_interval_us = qr.qdisc != CBQ_QDISC_FIFO ? qr.interval_us : 0;
                    cl.conf.limit_pkts = qr.limit_pkts;
                    cl.conf.limit_bytes = qr.limit_bytes == CBQ_QLIMIT_DEFAULT ? 0 : qr.limit_bytes;
                }
            }
            cl.handle = pr.clhandle;
            cl.parhandle = g.parhandle;
            cl.prevhandle = g.prevhandle;
            names[pr.clhandle] = cname;
            // Bindings, most recent first: the policy binds in list order.
            if (!query(CBQ_GET_NUM_CL_FL, kr::record_of(cbq_cl_count_req{f.ifhandle, pr.clhandle, 0}),
                       where + ", class " + cname, &r)) {
                return false;
            }
            // Sizes the requests below and counts the kernel's own filters too, so bound may end
            // up shorter than nf.
            uint32_t nf = cbq_wire_get<cbq_cl_count_req>(r.data.data()).num;
            if (nf != 0) {
                std::vector<std::string> bound;
                uint32_t fl_from = 0;
                do {
                    if (!query(CBQ_GET_CL_FL,
                               kr::record_of(cbq_cl_list_req{f.ifhandle, pr.clhandle, fl_from, 0},
                                             nf * sizeof(cbq_cl_fl_entry)),
                               where + ", class " + cname, &r)) {
                        return false;
                    }
                    auto h = cbq_wire_get<cbq_cl_list_req>(r.data.data());
                    for (uint32_t k = 0; k < h.count && k < nf; ++k) {
                        auto e = cbq_wire_get<cbq_cl_fl_entry>(r.data.data() + sizeof h +
                                                               k * sizeof(cbq_cl_fl_entry));
                        // The kernel's own FTP/TFTP data filters are no part of a policy.
                        if ((e.pad & CBQ_FLF_DYNAMIC) == 0) {
                            bound.push_back(kr::name_text(e.flname));
                        }
                    }
                    fl_from = h.start;
                } while (fl_from != 0 && bound.size() < 100000);
                // Turned round to oldest first, the order in which a policy lists them: bindings
                // made as a, b, c are reported as c, b, a.
                cl.conf.filters.assign(bound.rbegin(), bound.rend());
            }
            cls.push_back(std::move(cl));
        }
        // Parents before children, siblings in their order.
        std::function<void(uint32_t)> emit = [&](uint32_t parent) {
            // Follows the sibling chain: the first child has prevhandle kClNone, each next one
            // names the sibling before it. With root 1 and children 2 and 3, where 3 names 2, the
            // order is 1, 2, all below 2, then 3. The guard ends a chain that runs in a circle,
            // and a class that names itself as parent is not taken as its own child.
            uint32_t prev = kr::kClNone;
            for (size_t guard = 0; guard <= cls.size(); ++guard) {
                auto it = std::find_if(cls.begin(), cls.end(), [&](const Cl &x) {
                    return x.parhandle == parent && x.prevhandle == prev && x.handle != parent;
                });
                if (it == cls.end()) {
                    return;
                }
                ClassSpec s = it->conf;
                s.parent = parent == kr::kClNone ? "" : names[parent];
                i.classes.push_back(s);
                uint32_t h = it->handle;
                emit(h);
                prev = h;
            }
        };
        emit(kr::kClNone);
        // A class whose parent or sibling is not in the list is never reached from the root, which
        // shows as a difference in the counts.
        if (i.classes.size() != cls.size()) {
            missing->push_back(where + ": the class tree could not be put in order");
        }
        p->interfaces.push_back(std::move(i));
    }
    // Every filter with its items.  Both lists run newest first; the policy
    // lists filters and items oldest first, so loading it again creates
    // them in the same order.
    std::vector<kr::FilterListEntry> fls;
    uint32_t fl_from = 0;
    do {
        constexpr size_t kRoom = 32;
        kr::CtlReply r;
        if (!query(CBQ_LIST_FL, kr::list_fl_record(fl_from, kRoom), "listing the filters", &r)) {
            return false;
        }
        if (!kr::parse_list_fl_reply(r.data, &fls, &fl_from)) {
            *err = "short reply to CBQ_LIST_FL";
            return false;
        }
    } while (fl_from != 0 && fls.size() < 100000);
    // Dynamic FTP and TFTP filters are the kernel's own: it makes them for
    // data connections and deletes them when idle, so they are neither
    // shown nor compared, and apply leaves them alone.
    const size_t dynamic = static_cast<size_t>(
        std::count_if(fls.begin(), fls.end(), [](const kr::FilterListEntry &e) { return e.dynamic(); }));
    if (dynamic != 0) {
        missing->push_back(
            std::to_string(dynamic) +
            " dynamic FTP/TFTP data filters of the kernel's own, with their bindings, left out");
    }
    std::map<std::string, int> seen_names;
    // Walked from the back, so that the oldest filter comes first. Items are treated the same way
    // below, within each filter.
    for (auto fl = fls.rbegin(); fl != fls.rend(); ++fl) {
        if (fl->dynamic()) {
            continue;
        }
        const std::string what = "filter " + fl->name;
        std::vector<kr::FilterItemEntry> items;
        uint32_t it_from = 0;
        do {
            constexpr size_t kRoom = 64;
            kr::CtlReply r;
            if (!query(CBQ_GET_FILTER, kr::get_filter_record(fl->flhandle, it_from, kRoom), what, &r)) {
                return false;
            }
            if (!kr::parse_get_filter_reply(r.data, &items, &it_from)) {
                *err = "short reply to CBQ_GET_FILTER";
                return false;
            }
        } while (it_from != 0 && items.size() < 1000000);
        FilterSpec fs{fl->name, {}, {}};
        std::string unknown;
        bool first = true;
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            if (it->known) {
                fs.items.push_back(it->item);
            } else {
                // Handles are joined with commas for the note. Such items can't be written in a
                // policy, so the filter is shown without them and marked as incomplete.
                unknown += (first ? "" : ", ") + std::to_string(it->ithandle);
                first = false;
            }
        }
        if (!unknown.empty()) {
            // The query gives a URL item's handle only; an item whose fields
            // are all zero (it matches every packet, as an absent one does)
            // looks the same.
            fs.note = "items known by their handle only (ithandle " + unknown +
                      "): URL items, whose tokens the kernel does not return, or items that match every "
                      "packet";
            missing->push_back(what + ": " + fs.note);
        }
        // Tested for exactly 2, so a name is reported once however many filters carry it. All of
        // them are still added, and a policy written from this would be refused for the duplicate.
        if (++seen_names[fl->name] == 2) {
            missing->push_back(what +
                               ": more than one filter has this name; a policy names each filter once");
        }
        p->filters.push_back(std::move(fs));
    }
    if (!p->interfaces.empty()) {
        missing->push_back("the scheduler (wrr or prr) of a direction: no query reports it; shown as wrr");
    }
    return true;
}
bool set_status(kr::Client &c, const std::string &name, const std::string &dir, int status,
                const IfhandleMap &map, std::string *err) {
    // Sends the one command without entering config mode, so classes and filters of the direction
    // are left as they are.
    auto h = resolve_ifhandle(c, name, dir, map, err);
    if (!h) {
        return false;
    }
    kr::CtlReply r = c.ioctl(CBQ_SET_IF_STATUS, kr::if_status_record(*h, status));
    if (!r.ok()) {
        *err = kr::describe_failure(
            "interface " + name + " " + dir + ": setting status " + status_name(status), r);
        return false;
    }
    return true;
}

// ------------------------------------------------------- the class queue

bool queue_is_default(const ClassSpec &c) {
    // The default has two spellings, a byte limit of 0 and the default written out. The CoDel
    // times and ecn are not looked at, as a FIFO makes no use of them. apply_policy sends no queue
    // command for such a class.
    return c.qdisc == CBQ_QDISC_FIFO && c.limit_pkts == 0 &&
           (c.limit_bytes == 0 || c.limit_bytes == CBQ_QLIMIT_DEFAULT);
}

// One line of text for a class's queue, with defaults filled in for what was not given. A codel
// class with nothing else set reads "codel target 5ms interval 100ms", then " ecn" if it is on,
// then the limit, which is in packets if that one is set.
std::string queue_text(const ClassSpec &c) {
    std::string s = c.qdisc == CBQ_QDISC_CODEL      ? "codel"
                    : c.qdisc == CBQ_QDISC_FQ_CODEL ? "fq_codel"
                                                    : "fifo";
    if (c.qdisc != CBQ_QDISC_FIFO) {
        char t[96];
        std::snprintf(t, sizeof t, " target %.3gms interval %.4gms%s",
                      (c.codel_target_us != 0 ? c.codel_target_us : 5000) / 1000.0,
                      (c.codel_interval_us != 0 ? c.codel_interval_us : 100000) / 1000.0,
                      c.ecn ? " ecn" : "");
        s += t;
    }
    if (c.limit_pkts != 0) {
        s += ", limit " + std::to_string(c.limit_pkts) + " packets";
    } else {
        s += ", limit " + std::to_string(c.limit_bytes != 0 ? c.limit_bytes : CBQ_QLIMIT_DEFAULT) + " bytes";
    }
    return s;
}

std::vector<uint8_t> queue_record(uint32_t ifhandle, uint32_t clhandle, const ClassSpec &c) {
    cbq_cl_qdisc_req r{};
    r.ifhandle = ifhandle;
    r.clhandle = clhandle;
    r.qdisc = c.qdisc;
    r.ecn = c.ecn ? 1 : 0;
    r.target_us = c.codel_target_us;
    r.interval_us = c.codel_interval_us;
    // Only one limit is sent and the packet limit wins, so the record does not hold both units.
    // Zero in the times or limits is passed on as unset.
    r.limit_bytes = c.limit_pkts != 0 ? 0 : c.limit_bytes;
    r.limit_pkts = c.limit_pkts;
    return kr::record_of(r);
}

}  // namespace korvoctl
