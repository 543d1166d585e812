// Reading the topology file and building the simulated network.
#include "topology.h"

#include <arpa/inet.h>

#include <sys/stream.h>

#include <platform/devices.h>
#include <platform/engine.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <platform/rawplumb.h>
#include <sys/dlpi.h>

#include "client.h"
#include "conf_yaml.h"
#include "control_server.h"
#include "korvo_wire.h"

namespace korvo_host {

namespace {

// --------------------------------------------------------------- parsing

using korvo_conf::check_keys;
using korvo_conf::Ctx;
using korvo_conf::parse_mac;
using korvo_conf::parse_uint;
using korvo_conf::scalar;

// Seconds (a number, or with a suffix ms or s) to ns.
bool parse_time(const std::string &s, hrtime_t *ns) {
    // The suffix sets the scale and the rest must parse as one whole number: "250ms" leaves 250
    // with scale 1e6 and gives 250000000 ns, while "1.5s" and "1.5" both give 1500000000 ns. "ms"
    // is tested first because such a string ends in 's' too.
    std::string num = s;
    double scale = 1e9;
    if (num.size() > 2 && num.compare(num.size() - 2, 2, "ms") == 0) {
        num.resize(num.size() - 2);
        scale = 1e6;
    } else if (num.size() > 1 && num.back() == 's') {
        num.pop_back();
    }
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(num.c_str(), &end);
    // The form !(v >= 0) also refuses NaN, which a plain v < 0 would let through. The upper limit
    // applies to the number before scaling, so the largest product is 1e9 * 1e9 = 1e18, which
    // still fits a signed 64-bit count of nanoseconds.
    if (num.empty() || errno != 0 || *end != '\0' || !(v >= 0) || v > 1e9) {
        return false;
    }
    *ns = static_cast<hrtime_t>(std::llround(v * scale));
    return true;
}

// "10.0.0.1:80" (port optional) to a host-order address and port.
bool parse_endpoint(const std::string &s, uint32_t *addr, uint16_t *port) {
    std::string a = s;
    *port = 0;
    if (size_t c = s.find(':'); c != std::string::npos) {
        a = s.substr(0, c);
        uint64_t p;
        if (!parse_uint(s.substr(c + 1), 65535, &p)) {
            return false;
        }
        *port = static_cast<uint16_t>(p);
    }
    in_addr ia;
    if (inet_pton(AF_INET, a.c_str(), &ia) != 1) {
        return false;
    }
    *addr = ntohl(ia.s_addr);
    return true;
}

// Takes the digits behind the prefix as the unit, so "simeth12" gives 12. The limit of 9999 is
// what keeps configured units apart from the far ends' units, which build_far_ends numbers from
// 10000, and from the host side units, which start at 20000.
bool unit_of(const std::string &name, uint32_t *unit, const std::string &pfx = "simeth") {
    uint64_t u;
    // The prefix comparison has to come first: it ensures that substr gets a position inside the
    // name. The length test likewise precedes the look at the first character after the prefix,
    // which must be a digit, so a suffix that begins with a sign or a blank is refused.
    if (name.compare(0, pfx.size(), pfx) != 0 || !parse_uint(name.substr(pfx.size()), 9999, &u) ||
        name.size() == pfx.size() || !std::isdigit(static_cast<unsigned char>(name[pfx.size()]))) {
        return false;
    }
    *unit = static_cast<uint32_t>(u);
    return true;
}

// A dotted IPv4 address without a port, host order.
bool parse_address(const std::string &s, uint32_t *addr) {
    // parse_endpoint would accept a port, so a colon is ruled out beforehand and the port it then
    // reports is 0 and ignored.
    uint16_t port = 0;
    return s.find(':') == std::string::npos && parse_endpoint(s, addr, &port);
}

// Fills r step by step and stops at the first error, so a refused router may be partly filled.
// announce keeps its default when the key is absent.
bool parse_router(const YAML::Node &n, const Ctx &c, RouterSpec *r) {
    if (!n.IsMap() || !check_keys(n, {"mac", "addresses", "announce"}, c)) {
        // check_keys gets the same context to report a bad key with, so only the case of a node
        // that is no mapping needs a message here. The same pattern recurs in the other parsers.
        return n.IsMap() ? false : c.fail("a router is a mapping with mac, addresses and announce");
    }
    std::string s;
    if (!scalar(n["mac"], &s) || !parse_mac(s, &r->mac)) {
        return c.fail("mac is six hexadecimal bytes such as 02:00:00:00:01:01");
    }
    const YAML::Node a = n["addresses"];
    // At least one address is required because build_far_ends and the announcements take
    // addresses.front() without a further test. The order in the file matters for the same reason:
    // the first address is the one the router's stream and its ARP requests use.
    if (!a || !a.IsSequence() || a.size() == 0 || a.size() > 10) {
        return c.fail("addresses is a list of 1 to 10 IPv4 addresses");
    }
    for (size_t i = 0; i < a.size(); ++i) {
        uint32_t v;
        if (!scalar(a[i], &s) || !parse_address(s, &v)) {
            return c.fail("addresses[" + std::to_string(i) + "] is a dotted IPv4 address");
        }
        r->addresses.push_back(v);
    }
    if (n["announce"] && (!scalar(n["announce"], &s) || !parse_time(s, &r->announce))) {
        return c.fail("announce is seconds between announcements (0: at boot only)");
    }
    return true;
}

// Reads one station into st. The gateway stays unset when it is not given, which is different from
// any address: build_far_ends then falls back to the MAC of the topology's router.
bool parse_station(const YAML::Node &n, const Ctx &c, StationSpec *st) {
    if (!n.IsMap() || !check_keys(n, {"name", "mac", "address", "gateway"}, c)) {
        return n.IsMap() ? false : c.fail("a station is a mapping with name, mac, address and gateway");
    }
    std::string s;
    // "router" is reserved because far ends share one name space: a source's from, the lookup in
    // start_sources and the announcement code all find the router by that string.
    if (!scalar(n["name"], &st->name) || st->name.empty() || st->name == "router") {
        return c.fail("a station needs a name (not \"router\")");
    }
    if (!scalar(n["mac"], &s) || !parse_mac(s, &st->mac)) {
        return c.fail("mac is six hexadecimal bytes such as 02:00:00:00:02:01");
    }
    if (!scalar(n["address"], &s) || !parse_address(s, &st->address)) {
        return c.fail("address is a dotted IPv4 address");
    }
    if (n["gateway"]) {
        kr::MacAddr g;
        if (!scalar(n["gateway"], &s) || !parse_mac(s, &g)) {
            return c.fail("gateway is a MAC address");
        }
        st->gateway = g;
    }
    return true;
}

// A real link: a unit of the packet driver bound to a Linux interface.
bool parse_packet_link(const YAML::Node &n, const Ctx &c, LinkSpec *l) {
    // Set before anything can fail, and also for host links, which come through here first. Later
    // code tests packet to choose between the packet driver and simeth, and host only for what a
    // host link needs in addition.
    l->packet = true;
    if (!scalar(n["name"], &l->name) || !unit_of(l->name, &l->unit, "pkt")) {
        return c.fail("the name of a packet link must be pkt<unit>");
    }
    // Linux keeps an interface name in 16 bytes including the terminating zero, so 15 characters
    // are the most that fit.
    if (!scalar(n["ifname"], &l->pkt.ifname) || l->pkt.ifname.empty() || l->pkt.ifname.size() >= 16) {
        return c.fail("a packet link needs ifname, a Linux interface's name");
    }
    if (n["mac"] || n["far_end"]) {
        return c.fail("a packet link takes its MAC from the interface and has the wire as its far end");
    }
    std::string s;
    if (n["rate"] && (!scalar(n["rate"], &s) || !kr::parse_rate(s, &l->pkt.rate_bps))) {
        return c.fail("rate is a bit rate such as 1G (default: the interface's speed)");
    }
    // An mtu of 0 is refused when written out, so a 0 in the configuration can only mean that the
    // key was absent. add_host_unit copies the value to the host side's unit, so both ends of a
    // host link get the same setting.
    uint64_t m = 0;
    if (n["mtu"] && (!scalar(n["mtu"], &s) || !parse_uint(s, 65535, &m) || m == 0)) {
        return c.fail("mtu is 1 .. 65535");
    }
    l->pkt.mtu = static_cast<uint32_t>(m);
    return true;
}

// A host link: a packet link whose interface's own traffic korvo shapes.
bool parse_host_link(const YAML::Node &n, const Ctx &c, LinkSpec *l) {
    if (!parse_packet_link(n, c, l)) {
        return false;
    }
    // The link keeps packet set as well, so a host link passes through every packet branch of
    // build, the counters and teardown and gets its extra steps there.
    l->host = true;
    std::string s;
    // As with mtu, an explicit 0 is refused, so the field keeps its default only when no mark was
    // given.
    if (n["mark"]) {
        uint64_t v = 0;
        if (!scalar(n["mark"], &s) || !parse_uint(s, UINT32_MAX, &v) || v == 0) {
            return c.fail("mark is a packet mark, 1 .. 0xffffffff");
        }
        l->mark = static_cast<uint32_t>(v);
    }
    return true;
}

// Settles the kind first and hands packet and host links to their own parsers; the remainder deals
// with simulated links alone. The key check covers the union of all kinds, so keys that do not
// suit the kind are refused one by one: mark here, ifname below, mac and far_end in
// parse_packet_link.
bool parse_link(const YAML::Node &n, const Ctx &c, LinkSpec *l) {
    if (!n.IsMap()) {
        return c.fail("a link is a mapping");
    }
    if (!check_keys(n, {"name", "kind", "ifname", "rate", "mac", "mtu", "far_end", "mark"}, c)) {
        return false;
    }
    std::string kind = "simulated";
    if (n["kind"] &&
        (!scalar(n["kind"], &kind) || (kind != "simulated" && kind != "packet" && kind != "host"))) {
        return c.fail("kind is simulated, packet or host");
    }
    if (kind != "host" && n["mark"]) {
        return c.fail("mark is for links of kind host");
    }
    if (kind == "host") {
        return parse_host_link(n, c, l);
    }
    if (kind == "packet") {
        return parse_packet_link(n, c, l);
    }
    if (n["ifname"]) {
        return c.fail("ifname is for links of kind packet or host");
    }
    if (!scalar(n["name"], &l->name) || !unit_of(l->name, &l->unit)) {
        return c.fail("name must be simeth<unit>");
    }
    // A default MAC that differs from unit to unit, with the locally administered bit set by the
    // leading 02. Unit 0 gets 02:00:00:00:00:01; unit 300 is 0x12c and gets 02:00:00:00:01:2d, as
    // the high byte comes from the unit itself and the low byte from the unit plus one. A mac key
    // below replaces it.
    l->cfg.mac = {0x02, 0, 0, 0, static_cast<uint8_t>(l->unit >> 8), static_cast<uint8_t>(l->unit + 1)};
    std::string s;
    if (n["rate"]) {
        uint64_t r;
        if (!scalar(n["rate"], &s) || !kr::parse_rate(s, &r)) {
            return c.fail("rate is a bit rate such as 10M");
        }
        l->cfg.rate_bps = r;
    }
    if (n["mac"] && (!scalar(n["mac"], &s) || !parse_mac(s, &l->cfg.mac))) {
        return c.fail("mac is six hexadecimal bytes such as 02:00:00:00:00:01");
    }
    if (n["mtu"]) {
        uint64_t m;
        if (!scalar(n["mtu"], &s) || !parse_uint(s, 65535, &m) || m == 0) {
            return c.fail("mtu is 1 .. 65535");
        }
        l->cfg.mtu = static_cast<uint32_t>(m);
    }
    const YAML::Node f = n["far_end"];
    // A link without far_end discards what it sends, the same as an explicit "discard". The
    // mapping forms must have exactly one key, so that a far end cannot be two things at once.
    if (!f) {
        l->far = LinkSpec::FarEnd::discard;
    } else if (f.IsScalar() && f.Scalar() == "sink") {
        l->far = LinkSpec::FarEnd::sink;
    } else if (f.IsScalar() && f.Scalar() == "discard") {
        l->far = LinkSpec::FarEnd::discard;
    } else if (f.IsMap() && f.size() == 1 && f["peer"] && scalar(f["peer"], &l->peer)) {
        // Only the name is stored. Whether such a link exists is tested by load_topology after all
        // links have been read, so a link may name a peer that stands further down in the file.
        l->far = LinkSpec::FarEnd::peer;
    } else if (f.IsMap() && f.size() == 1 && f["pcap"] && scalar(f["pcap"], &l->pcap) && !l->pcap.empty()) {
        l->far = LinkSpec::FarEnd::pcap;
    } else if (f.IsMap() && f.size() == 1 && f["router"]) {
        l->far = LinkSpec::FarEnd::router;
        // The sub-context extends the path shown in messages, so an error inside the router names
        // the link and the router both.
        return parse_router(f["router"], c.sub("router"), &l->router);
    } else if (f.IsMap() && f.size() == 1 && f["stations"]) {
        l->far = LinkSpec::FarEnd::stations;
        const YAML::Node st = f["stations"];
        if (!st.IsSequence() || st.size() == 0) {
            return c.fail("stations is a list of at least one station");
        }
        for (size_t i = 0; i < st.size(); ++i) {
            StationSpec one;
            if (!parse_station(st[i], c.sub("stations[" + std::to_string(i) + "]"), &one)) {
                return false;
            }
            l->stations.push_back(std::move(one));
        }
    } else {
        return c.fail(
            "far_end is sink, discard, {peer: LINK}, {pcap: FILE}, {router: ...} or {stations: [...]}");
    }
    return true;
}

// "10.0.0.1" or "10.0.0.0/24".
bool parse_net(const std::string &s, kr::Ipv4Net *net) {
    std::string a = s;
    // Without a slash the prefix is 32 bits, a single host.
    uint64_t bits = 32;
    if (size_t c = s.find('/'); c != std::string::npos) {
        a = s.substr(0, c);
        if (!parse_uint(s.substr(c + 1), 32, &bits)) {
            return false;
        }
    }
    uint16_t port;
    if (a.find(':') != std::string::npos || !parse_endpoint(a, &net->addr, &port)) {
        return false;
    }
    // Shifting a 32-bit value by 32 is undefined in C++, so a prefix of 0 is handled apart. For 24
    // bits the shift is 8 and the mask 0xffffff00. The address is stored as written, with any host
    // bits it has.
    net->mask = bits == 0 ? 0 : ~0U << (32 - bits);
    return true;
}

// The caller has already established that n is a mapping. Only the keys of a replay are accepted,
// so a flow's keys such as src or rate are errors here, and there is no from: a capture is
// replayed on one of this host's links.
bool parse_pcap_source(const YAML::Node &n, const Ctx &c, SourceSpec *src) {
    if (!check_keys(n, {"link", "kind", "file", "local", "speed", "loop", "start"}, c)) {
        return false;
    }
    src->replay = true;
    kr::PcapReplayConfig &p = src->pcap;
    if (!scalar(n["link"], &src->link)) {
        return c.fail("link is missing");
    }
    if (!scalar(n["file"], &p.path) || p.path.empty()) {
        return c.fail("file names the capture to replay");
    }
    if (const YAML::Node l = n["local"]) {
        // A single address and a list are brought to the same form, so that one loop parses both.
        std::vector<YAML::Node> items;
        if (l.IsSequence()) {
            for (size_t i = 0; i < l.size(); ++i) {
                items.push_back(l[i]);
            }
        } else {
            items.push_back(l);
        }
        for (const YAML::Node &i : items) {
            std::string s;
            kr::Ipv4Net net;
            if (!scalar(i, &s) || !parse_net(s, &net)) {
                return c.fail("local is ADDRESS[/BITS] or a list of them");
            }
            p.local.push_back(net);
        }
    }
    std::string s;
    if (n["speed"]) {
        char *end = nullptr;
        const bool ok = scalar(n["speed"], &s) && !s.empty();
        p.speed = ok ? std::strtod(s.c_str(), &end) : 0;
        // When the key is no usable scalar, end is still null; testing ok first keeps it from
        // being read. !(speed > 0) refuses zero, negative numbers and NaN together, and the upper
        // limit refuses infinity.
        if (!ok || *end != '\0' || !(p.speed > 0) || p.speed > 1e6) {
            return c.fail("speed is a factor above 0 such as 2 or 0.5");
        }
    }
    if (n["loop"]) {
        if (!scalar(n["loop"], &s) || (s != "true" && s != "false")) {
            return c.fail("loop is true or false");
        }
        p.loop = s == "true";
    }
    if (n["start"] && (!scalar(n["start"], &s) || !parse_time(s, &p.start))) {
        return c.fail("start is seconds after boot");
    }
    return true;
}

// Splits off replays first, since their set of keys differs, and then fills a flow description.
// Times stay relative to boot here; start_sources adds the engine's clock. src->link is left empty
// for a source with from, and load_topology fills it in.
bool parse_source(const YAML::Node &n, const Ctx &c, SourceSpec *src) {
    if (!n.IsMap()) {
        return c.fail("a source is a mapping");
    }
    if (n["kind"] && n["kind"].IsScalar() && n["kind"].Scalar() == "pcap") {
        return parse_pcap_source(n, c, src);
    }
    if (!check_keys(n,
                    {"link", "from", "kind", "proto", "src", "dst", "size", "rate", "tos", "start", "stop",
                     "packets"},
                    c)) {
        return false;
    }
    std::string s;
    // Equal truth values mean that both keys or neither were given, so this one comparison covers
    // the two wrong cases.
    if (static_cast<bool>(n["link"]) == static_cast<bool>(n["from"])) {
        return c.fail("give exactly one of link (this host) and from (a far end)");
    }
    // The conditional takes the whole || expression as its last operand, so the test for an empty
    // name belongs to from alone. An empty link name is caught later, when load_topology looks it
    // up among the links.
    if (n["link"] ? !scalar(n["link"], &src->link) : !scalar(n["from"], &src->from) || src->from.empty()) {
        return c.fail(n["link"] ? "link is a link's name" : "from is router or a station's name");
    }
    kr::IpFlowConfig &f = src->flow;
    if (!scalar(n["kind"], &s) || (s != "greedy" && s != "constant")) {
        return c.fail("kind is greedy, constant or pcap");
    }
    f.kind = s == "greedy" ? kr::IpFlowKind::greedy : kr::IpFlowKind::constant_rate;
    std::string proto = "udp";
    if (n["proto"] && !scalar(n["proto"], &proto)) {
        return c.fail("proto is udp, tcp or icmp");
    }
    if (proto == "udp") {
        f.tuple.proto = kr::kIpProtoUdp;
    } else if (proto == "tcp") {
        f.tuple.proto = kr::kIpProtoTcp;
    } else if (proto == "icmp") {
        f.tuple.proto = kr::kIpProtoIcmp;
    } else {
        return c.fail("proto is udp, tcp or icmp");
    }
    if (!scalar(n["src"], &s) || !parse_endpoint(s, &f.tuple.src, &f.tuple.sport)) {
        return c.fail("src is ADDRESS[:PORT]");
    }
    if (!scalar(n["dst"], &s) || !parse_endpoint(s, &f.tuple.dst, &f.tuple.dport)) {
        return c.fail("dst is ADDRESS[:PORT]");
    }
    uint64_t v;
    if (n["size"]) {
        if (!scalar(n["size"], &s) || !parse_uint(s, 65535, &v)) {
            return c.fail("size is the IP datagram's bytes");
        }
        f.size = static_cast<uint32_t>(v);
    }
    if (n["rate"]) {
        if (!scalar(n["rate"], &s) || !kr::parse_rate(s, &v)) {
            return c.fail("rate is a bit rate such as 2M");
        }
        f.rate_bps = v;
    }
    // Has to follow the reading of rate: it refuses both a rate that was never given and one that
    // was given as 0. A greedy source may go without.
    if (f.kind == kr::IpFlowKind::constant_rate && f.rate_bps == 0) {
        return c.fail("a constant source needs a rate");
    }
    if (n["tos"]) {
        if (!scalar(n["tos"], &s) || !parse_uint(s, 255, &v)) {
            return c.fail("tos is 0 .. 255");
        }
        f.tos = static_cast<uint8_t>(v);
    }
    f.start = 0;
    if (n["start"] && (!scalar(n["start"], &s) || !parse_time(s, &f.start))) {
        return c.fail("start is seconds after boot");
    }
    if (n["stop"]) {
        if (!scalar(n["stop"], &s) || !parse_time(s, &f.stop)) {
            return c.fail("stop is seconds after boot");
        }
        // Recorded apart from the value because a stop of 0 is a valid time; start_sources copies
        // the stop time only when this is set.
        src->has_stop = true;
    }
    if (n["packets"]) {
        if (!scalar(n["packets"], &s) || !parse_uint(s, UINT64_MAX, &v)) {
            return c.fail("packets is a count");
        }
        f.max_packets = v;
    }
    return true;
}

}  // namespace

// Works in passes: all links, then the references between them, then lan, then sources, since each
// pass looks up names the earlier ones collected. Results go into t as they are read, so after a
// failure t may hold part of the file. Loading adds to the lists of t and does not clear them.
bool load_topology(const std::string &path, Topology *t, std::string *err) {
    std::string text;
    if (!korvo_conf::read_file(path, &text, err)) {
        *err = "topology: " + *err;
        return false;
    }
    YAML::Node root;
    // yaml-cpp reports errors by exception. Syntax errors surface here; the second try block
    // catches those thrown while nodes are read, so neither kind leaves this function.
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception &e) {
        *err = path + ": " + e.what();
        return false;
    }
    try {
        Ctx c{path, err};
        // An empty file is a valid topology without links, and t stays as it was passed in.
        if (root.IsNull()) {
            return true;
        }
        if (!root.IsMap() || !check_keys(root, {"links", "sources", "lan"}, c)) {
            return root.IsMap() ? false : c.fail("the topology is a mapping with links, sources and lan");
        }
        std::set<std::string> names;
        if (const YAML::Node links = root["links"]) {
            if (!links.IsSequence()) {
                return c.fail("links is a list");
            }
            for (size_t i = 0; i < links.size(); ++i) {
                LinkSpec l;
                if (!parse_link(links[i], Ctx{path + ": links[" + std::to_string(i) + "]", err}, &l)) {
                    return false;
                }
                // Names are unique over all kinds of link. Since the unit is part of the name,
                // this also catches most repeated units before a driver sees them.
                if (!names.insert(l.name).second) {
                    return Ctx{path + ": links[" + std::to_string(i) + "]", err}.fail("link " + l.name +
                                                                                      " given twice");
                }
                t->links.push_back(std::move(l));
            }
        }
        // Far ends: one router at most, stations named once.
        std::map<std::string, std::string> far_names;  // far end -> its link
        // A second pass, because names is complete only now: links[0] may have links[1] as its
        // peer. far_names then serves the sources below, where a from of "router" or of a
        // station's name is turned into the link it sits on.
        for (size_t i = 0; i < t->links.size(); ++i) {
            const LinkSpec &l = t->links[i];
            Ctx lc{path + ": links[" + std::to_string(i) + "]", err};
            if (l.far == LinkSpec::FarEnd::peer && names.count(l.peer) == 0) {
                return lc.fail("peer " + l.peer + " is no link of this file");
            }
            if (l.far == LinkSpec::FarEnd::router && !far_names.emplace("router", l.name).second) {
                return lc.fail("a topology has one router at most");
            }
            for (const StationSpec &st : l.stations) {
                // Stations must be unique across the entire file and not just on their link,
                // because a source names a station without its link.
                if (!far_names.emplace(st.name, l.name).second) {
                    return lc.fail("station " + st.name + " given twice");
                }
            }
        }
        if (const YAML::Node lan = root["lan"]) {
            Ctx lc = c.sub("lan");
            if (!lan.IsMap() || !check_keys(lan, {"router_link", "lan_link"}, lc)) {
                return lan.IsMap() ? false : lc.fail("lan is a mapping with router_link and lan_link");
            }
            LanSpec ls;
            if (!scalar(lan["router_link"], &ls.router_link) || names.count(ls.router_link) == 0) {
                return lc.fail("router_link is a link of this file");
            }
            if (!scalar(lan["lan_link"], &ls.lan_link) || names.count(ls.lan_link) == 0) {
                return lc.fail("lan_link is a link of this file");
            }
            if (ls.router_link == ls.lan_link) {
                return lc.fail("router_link and lan_link are two different links");
            }
            // A host link gets its streams from plumb_host and has no ip stream, while the two LAN
            // roles are plumbed by plumb_raw, so the two uses exclude each other.
            for (const LinkSpec &l : t->links) {
                if (l.host && (l.name == ls.router_link || l.name == ls.lan_link)) {
                    return lc.fail("link " + l.name + " is of kind host; a LAN-mode link is of kind packet");
                }
            }
            t->lan = ls;
        }
        if (const YAML::Node srcs = root["sources"]) {
            if (!srcs.IsSequence()) {
                return c.fail("sources is a list");
            }
            for (size_t i = 0; i < srcs.size(); ++i) {
                SourceSpec s;
                Ctx sc{path + ": sources[" + std::to_string(i) + "]", err};
                if (!parse_source(srcs[i], sc, &s)) {
                    return false;
                }
                // The tests form one chain. A far end's source gets its link from far_names, which
                // holds only links of this file, so it skips the tests for link. Those tests
                // refuse an unknown link, then a host link, then the router side of LAN mode; the
                // latter two have no ip stream to start a flow on.
                if (!s.from.empty()) {
                    auto it = far_names.find(s.from);
                    if (it == far_names.end()) {
                        return sc.fail("from: no far end named " + s.from);
                    }
                    s.link = it->second;
                } else if (names.count(s.link) == 0) {
                    return sc.fail("link " + s.link + " is no link of this file");
                } else if (std::any_of(t->links.begin(), t->links.end(),
                                       [&](const LinkSpec &l) { return l.host && l.name == s.link; })) {
                    return sc.fail("link " + s.link +
                                   " is of kind host: this host's own programs are its traffic");
                } else if (t->lan && s.link == t->lan->router_link) {
                    return sc.fail(
                        "link " + s.link +
                        " faces the router in LAN mode and has no ip of this host (use from: router)");
                }
                // A relative capture name is taken from the directory of the topology file, not
                // from the working directory: with conf/net.yaml, "day.pcap" becomes
                // "conf/day.pcap". Without a slash in path the name stays as it is. Reading the
                // first character is fine, as the parser refuses an empty file name.
                if (s.replay && s.pcap.path[0] != '/') {
                    const size_t slash = path.rfind('/');
                    s.pcap.path = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + s.pcap.path;
                }
                t->sources.push_back(std::move(s));
            }
        }
    } catch (const YAML::Exception &e) {
        *err = path + ": " + e.what();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- network

namespace {

// Waits until ready() or timeout; the engine's workers do the work.
template <typename F>
bool wait_until(F ready, std::chrono::milliseconds timeout) {
    // ready() runs on the calling thread, about once a millisecond, and is called at least once
    // even with a timeout of zero. It is tried again after each sleep before the clock is looked
    // at, so a condition met during a late wakeup still counts as success.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Opens the link's driver node, builds the module stack on it and waits until the plumbing has
// ended one way or the other. Returns null with *err set on failure; the half-built stream then
// goes with the unique_ptr.
std::unique_ptr<kr::Stream> open_plumbed(const LinkSpec &l, const char *upper, std::string *err) {
    int e = 0;
    std::unique_ptr<kr::Stream> s = kr::Stream::open_node(l.node(), kr::self_cred(), &e);
    if (!s) {
        *err = l.name + ": cannot open " + l.node() + ": " + std::strerror(e);
        return nullptr;
    }
    // The order of the pushes makes the stack: a STREAMS push places the module directly below the
    // stream head, so korvo ends up between the driver and ip or arp. The || stops at the first
    // failure, so e keeps that push's error.
    if ((e = s->push("korvo")) != 0 || (e = s->push(upper)) != 0) {
        *err = l.name + ": cannot push korvo and " + upper + ": " + std::strerror(e);
        return nullptr;
    }
    bool ip = std::strcmp(upper, "ip") == 0;
    e = ip ? kr::ip_plumb(*s, l.unit) : kr::arp_plumb(*s, l.unit);
    if (e != 0) {
        *err = l.name + ": cannot plumb " + upper + ": " + std::strerror(e);
        return nullptr;
    }
    std::optional<kr::PlumbStatus> st;
    bool done = wait_until(
        [&] {
            // Plumbing goes on after the plumb call returns, hence the polling. An ended plumbing
            // counts as ready whether it succeeded or failed, so that a failure is reported at
            // once and not after the full five seconds.
            st = ip ? kr::ip_plumb_status(*s) : kr::arp_plumb_status(*s);
            return st && (st->done() || st->failed());
        },
        std::chrono::seconds(5));
    // When done is true, st holds a status, so reading it is valid; when done is false the ||
    // keeps it from being read. The message tells the two cases apart.
    if (!done || !st->done()) {
        *err = l.name + ": plumbing " + upper + (done ? " failed" : " timed out");
        return nullptr;
    }
    return s;
}

}  // namespace

// The router's gratuitous ARP requests: at boot and then every period.
// The timer jobs hold the record; teardown switches it off under its lock
// before the router's stream closes, so a job that runs late sends nothing.
struct Network::Announcer {
    std::mutex mu;
    bool on = true;            // mu
    uint64_t timer = 0;        // mu: the pending timer, 0 none
    RouterSpec router;         // fixed after the start
    kr::Stream *ip = nullptr;  // the router's ip stream (mu while on)
    // Atomic because summary reads it without taking mu.
    std::atomic<uint64_t> sent{0};

    // Arms the next announcement at when.  mu held.
    static void arm(const std::shared_ptr<Announcer> &a, hrtime_t when) {
        // The job holds a shared_ptr to the record, so the record outlives Network if a job is
        // still queued. The record itself keeps only the timer's number, so there is no ownership
        // cycle. As mu is held here and fire takes it, the job must not run inside add_timer.
        a->timer = kr::current_engine().add_timer(when, [a] { a->fire(a); });
    }
    void fire(const std::shared_ptr<Announcer> &self) {
        std::lock_guard g(mu);
        // Cleared first, since this timer is spent; teardown would otherwise cancel a number that
        // no longer stands for a pending job. Returning on !on also ends the chain, because
        // nothing arms the next timer.
        timer = 0;
        if (!on) {
            return;
        }
        // Broadcast, for the router's own address, padded to the shortest
        // frame.
        std::vector<uint8_t> f(kr::kEtherMinFrame, 0);
        std::memcpy(f.data(), kr::kEtherBroadcast.data(), 6);
        std::memcpy(f.data() + 6, router.mac.data(), 6);
        // These ten bytes fill offsets 12 to 21: EtherType ARP, hardware type Ethernet, protocol
        // type IPv4, address lengths 6 and 4, operation 1 for a request. The sender's MAC follows
        // at 22, its address at 28 and the target address at 38. The target MAC at 32 stays zero,
        // and equal sender and target addresses make the request gratuitous.
        const uint8_t arp_head[10] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
        std::memcpy(f.data() + 12, arp_head, sizeof arp_head);
        std::memcpy(f.data() + 22, router.mac.data(), 6);
        const uint32_t addr = htonl(router.addresses.front());
        std::memcpy(f.data() + 28, &addr, 4);
        std::memcpy(f.data() + 38, &addr, 4);
        // When no buffer can be had, this announcement is skipped and not counted, but the next
        // one is still armed below.
        if (mblk_t *mp = allocb(f.size(), BPRI_MED)) {
            std::memcpy(mp->b_wptr, f.data(), f.size());
            mp->b_wptr += f.size();
            ip->write(mp);
            sent++;
        }
        // The next time is counted from now and not from the planned time, so delays add up but
        // missed announcements are not sent in a burst. With announce at 0 the router announces
        // itself just once.
        if (router.announce > 0) {
            arm(self, kr::current_engine().now() + router.announce);
        }
    }
};

// build returns early on errors without undoing its work; this call is what releases whatever had
// been set up by then.
Network::~Network() {
    teardown();
}

// Brings the network up in an order that matters: drivers and modules, units, far ends, then the
// streams with korvo on them, after that the host links' hooks, and the sources last. A false
// return leaves the parts made so far in place for teardown.
bool Network::build(const Topology &t, std::string *err) {
    int rc = kr::simeth_install();
    if (rc != 0) {
        *err = std::string("cannot install simeth: ") + std::strerror(rc);
        return false;
    }
    // This flag and those like it are set only after the installation succeeded, so teardown
    // uninstalls exactly what was installed.
    simeth_ = true;
    rc = kr::ipmod_install();
    if (rc != 0) {
        *err = std::string("cannot install the ip and arp modules: ") + std::strerror(rc);
        return false;
    }
    ipmod_ = true;
    for (const LinkSpec &l : t.links) {
        if (l.packet) {
            // Stored before its unit is added, because add_host_unit works on the stored element:
            // it creates the hook there and changes its conf. It also lets teardown find the hook
            // when a later step fails.
            links_.push_back(Link{l, nullptr, nullptr, nullptr, {}});
            if (l.host ? !add_host_unit(links_.back(), err) : !add_packet_unit(l, t, err)) {
                return false;
            }
            continue;
        }
        if ((rc = kr::simeth_add_unit(l.unit, l.cfg)) != 0) {
            *err = l.name + ": cannot configure the unit: " + std::strerror(rc);
            return false;
        }
        links_.push_back(Link{l, nullptr, nullptr, nullptr, {}, {}});
    }
    // A loop of its own, since every simulated unit must exist before the wiring: a link's peer
    // may come later in the list.
    for (const LinkSpec &l : t.links) {
        if (l.packet) {
            continue;  // the wire is its far end
        }
        switch (l.far) {
            case LinkSpec::FarEnd::discard:
                rc = kr::simeth_set_discard(l.unit);
                break;
            case LinkSpec::FarEnd::sink:
                rc = kr::simeth_set_sink(l.unit);
                break;
            case LinkSpec::FarEnd::peer: {
                uint32_t to = 0;
                // load_topology has made sure that the peer's name occurs in the list, so the
                // search finds it and to is not left at its starting value.
                for (const LinkSpec &p : t.links) {
                    if (p.name == l.peer) {
                        to = p.unit;
                    }
                }
                rc = kr::simeth_set_peer(l.unit, to);
                break;
            }
            case LinkSpec::FarEnd::pcap:
                rc = kr::simeth_set_pcap(l.unit, l.pcap);
                break;
            case LinkSpec::FarEnd::router:
            case LinkSpec::FarEnd::stations:
                rc = 0;  // units of their own, below
                break;
        }
        if (rc != 0) {
            *err = l.name + ": cannot set the far end: " + std::strerror(rc);
            return false;
        }
    }
    if (!build_far_ends(t, err)) {
        return false;
    }

    // The host's own control stream watches the attachments: each ip
    // stream attaches as an interface module when its bind is acknowledged
    // (event 8, named "<link>_in"), and so does the router side of the LAN
    // mode when it is attached explicitly.
    int e = 0;
    std::unique_ptr<kr::Stream> mon = kr::Stream::open_node("korvo", kr::self_cred(), &e);
    if (!mon) {
        *err = std::string("cannot open the control device: ") + std::strerror(e);
        return false;
    }
    // The subscription is made before any link is plumbed, because the loop below waits for one
    // attachment event per link.
    std::vector<uint8_t> mask = kr::u32_record(CBQ_EV_IF_ATTACH);
    kr::IoctlReply r = mon->ioctl(CBQ_SET_EVENT_MASK, mask);
    if (r.type != M_IOCACK || r.error != 0) {
        *err = "cannot subscribe to attachment events";
        return false;
    }
    // Four arrangements arise here. A host link gets its two relayed streams, the router side of
    // LAN mode a raw stream only, the LAN side a raw stream and in addition ip and arp, and any
    // other link ip and arp alone.
    for (Link &l : links_) {
        const bool router_side = t.lan && l.conf.name == t.lan->router_link;
        const bool lan_side = t.lan && l.conf.name == t.lan->lan_link;
        if (l.conf.host) {
            if (!plumb_host(l, err)) {
                return false;
            }
        } else if (router_side) {
            if (!plumb_raw(l, CBQ_SAP_IP, err)) {
                return false;
            }
        } else {
            if (lan_side && !plumb_raw(l, CBQ_SAP_LAN, err)) {
                return false;
            }
            if (!(l.ip = open_plumbed(l.conf, "ip", err)) || !(l.arp = open_plumbed(l.conf, "arp", err))) {
                return false;
            }
        }
        std::string want = l.conf.name + "_in";
        bool seen = wait_until(
            [&] {
                // Drains all waiting messages on each poll and drops those that do not match. That
                // is fine because links are plumbed one after another and each event is awaited
                // before the next link starts.
                while (auto m = mon->read()) {
                    kr::CtlMessage cm{static_cast<uint32_t>(m->type), std::move(m->data)};
                    if (auto ev = kr::decode_event(cm);
                        ev && ev->code == CBQ_EV_IF_ATTACH && ev->name == want) {
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(5));
        if (!seen) {
            // Handles are information for the user, so a missing event or a failed query is logged
            // and the build goes on; no later step here depends on them.
            host_log("%s: no attachment event; its interface handles are unknown", l.conf.name.c_str());
            continue;
        }
        // The interface handles of both directions, by the kernel's
        // interface query (by name, no daemon needed).
        for (uint32_t dir : {1u, 2u}) {
            cbq_get_iface_req q{};
            q.ifname = kr::make_name(l.conf.name);
            q.dir = dir;
            std::vector<uint8_t> req(sizeof q);
            std::memcpy(req.data(), &q, sizeof q);
            kr::IoctlReply a = mon->ioctl(CBQ_GET_IFACE, req);
            if (a.type != M_IOCACK || a.error != 0 || a.data.size() < sizeof q) {
                host_log("%s: the interface query failed (%s); its interface handles are unknown",
                         l.conf.name.c_str(), kr::cbq_error_text(a.error));
                break;
            }
            uint32_t h = cbq_wire_get<cbq_get_iface_req>(a.data.data()).ifhandle;
            ifhandles_.push_back(l.conf.name + (dir == 1 ? " in " : " out ") + std::to_string(h));
        }
    }
    (void)mon->close();
    // Only now that korvo reads both ends does the interface's traffic
    // turn to it.
    for (Link &l : links_) {
        if (l.hook && !l.hook->attach(err)) {
            *err = l.conf.name + ": " + *err;
            return false;
        }
    }
    return start_sources(t, err);
}

// The raw stream of a link in LAN mode: simeth plumbed for raw frames,
// korvo above it attached explicitly, by sap, as the router side
// (CBQ_SAP_IP, the interface list) or as the LAN-side stream (CBQ_SAP_LAN).
// Frames that come up before korvoctl pairs the two sides are dropped.
bool Network::plumb_raw(Link &l, uint32_t sap, std::string *err) {
    int e = 0;
    std::unique_ptr<kr::Stream> s = kr::Stream::open_node(l.conf.node(), kr::self_cred(), &e);
    if (!s) {
        *err = l.conf.name + ": cannot open " + l.conf.node() + ": " + std::strerror(e);
        return false;
    }
    if ((e = s->push("korvo")) != 0) {
        *err = l.conf.name + ": cannot push korvo: " + std::strerror(e);
        return false;
    }
    std::string why;
    if ((e = kr::raw_plumb(*s, l.conf.unit, &why)) != 0) {
        *err = l.conf.name + ": cannot plumb the raw stream: " + why;
        return false;
    }
    // The explicit attachment stands in for the one that comes with an ip stream's bind, since no
    // ip module sits on this stream. sap decides which of korvo's two lists the stream joins.
    const cbq_attach_req rec{l.conf.unit, DL_ETHER, static_cast<uint32_t>(kr::kEtherHeaderLen), sap};
    kr::IoctlReply a = s->ioctl(CBQ_ATTACH, kr::record_of(rec));
    if (a.type != M_IOCACK) {
        *err = l.conf.name + ": CBQ_ATTACH was refused";
        return false;
    }
    // The callback keeps a plain pointer, which stays valid when s is moved into l.raw, since the
    // Stream object itself does not move. Reading until nothing is left keeps unclaimed frames
    // from piling up at the stream head.
    kr::Stream *raw = s.get();
    s->set_arrival_callback([raw] {
        while (raw->read()) {
        }
    });
    if (sap == CBQ_SAP_LAN) {
        // The LAN list has no query and no event: its handles follow from
        // the order of attachment (each attachment takes one value of the
        // list's counter for its node, then one each for in and out).
        const uint32_t k = lan_attached_++;
        // With k = 0 the node takes 1, so in is 2 and out is 3; with k = 1 they are 5 and 6. This
        // holds only while lan_attached_ counts every attachment to the LAN list, so a new place
        // that attaches with CBQ_SAP_LAN must advance it too.
        ifhandles_.push_back(l.conf.name + " lan_in " + std::to_string(3 * k + 2));
        ifhandles_.push_back(l.conf.name + " lan_out " + std::to_string(3 * k + 3));
    }
    l.raw = std::move(s);
    return true;
}

// Each router and station of the topology: a unit of its own (10000 and
// up) with the link's rate and MTU, wired to its link, and an ip stream on
// it.
bool Network::build_far_ends(const Topology &t, std::string *err) {
    // The first number above the largest unit a name in the file can carry. It runs on across
    // links, so two links with a router and two stations use 10000 for the first and 10001 and
    // 10002 for the second.
    uint32_t next_unit = 10000;
    for (const LinkSpec &l : t.links) {
        if (l.far != LinkSpec::FarEnd::router && l.far != LinkSpec::FarEnd::stations) {
            continue;
        }
        // Router and stations are brought to one form, so that the code below sets both up alike.
        // They differ just in the next hop.
        struct One {
            std::string name;
            kr::MacAddr mac;
            uint32_t address;
            kr::MacAddr next_hop;
        };
        std::vector<One> ones;
        if (l.far == LinkSpec::FarEnd::router) {
            // The router's stream is plumbed with the broadcast MAC as next hop because it has no
            // single neighbour; start_sources sets the destination MAC flow by flow.
            ones.push_back({"router", l.router.mac, l.router.addresses.front(), kr::kEtherBroadcast});
        }
        // All links are searched, because in LAN mode the router sits on another link than the
        // stations. A topology without a router leaves broadcast, so a station's frames still
        // reach whoever is on its link. load_topology admits one router at most, so the result
        // does not depend on the order.
        kr::MacAddr router_mac = kr::kEtherBroadcast;
        for (const LinkSpec &o : t.links) {
            if (o.far == LinkSpec::FarEnd::router) {
                router_mac = o.router.mac;
            }
        }
        for (const StationSpec &st : l.stations) {
            ones.push_back({st.name, st.mac, st.address, st.gateway.value_or(router_mac)});
        }
        std::vector<uint32_t> segment{l.unit};
        for (const One &o : ones) {
            kr::SimethUnitConfig cfg = l.cfg;
            cfg.mac = o.mac;
            const uint32_t unit = next_unit++;
            int rc = kr::simeth_add_unit(unit, cfg);
            if (rc != 0) {
                *err = l.name + ": cannot configure the unit of " + o.name + ": " + std::strerror(rc);
                return false;
            }
            segment.push_back(unit);
            // Recorded as soon as the unit exists and before its stream does, so that teardown
            // removes the unit if a later step fails. The ip pointer stays null until the stream
            // is plumbed.
            far_.push_back(FarHost{l.name, o.name, unit, o.address, nullptr, {}});
        }
        // The segment starts with the link's own unit, so a size of 2 means one far end and a
        // point-to-point connection. A link with three stations has four units, which share one
        // segment.
        int rc = segment.size() == 2 ? kr::simeth_connect(segment[0], segment[1])
                                     : kr::simeth_set_segment(segment);
        if (rc != 0) {
            *err = l.name + ": cannot wire its far end: " + std::strerror(rc);
            return false;
        }
        for (size_t i = 0; i < ones.size(); i++) {
            // The entries of this link are the last ones.size() of far_, in the same order as
            // ones. With five entries and three stations they are far_[2] to far_[4]. The
            // reference stays valid because far_ does not grow in this loop.
            FarHost &f = far_[far_.size() - ones.size() + i];
            int e = 0;
            std::unique_ptr<kr::Stream> s = kr::Stream::open_node("simeth", kr::self_cred(), &e);
            // Only ip is pushed here, without korvo: a far end stands for another machine, whose
            // traffic is not shaped by this host.
            if (!s || (e = s->push("ip")) != 0) {
                *err = l.name + ": cannot open the stream of " + f.name + ": " + std::strerror(e);
                return false;
            }
            kr::IpPlumbOptions opt;
            opt.dst_mac = ones[i].next_hop;
            if ((e = kr::ip_plumb(*s, f.unit, opt)) != 0) {
                *err = l.name + ": cannot plumb " + f.name + ": " + std::strerror(e);
                return false;
            }
            std::optional<kr::PlumbStatus> st;
            if (!wait_until(
                    [&] {
                        st = kr::ip_plumb_status(*s);
                        return st && (st->done() || st->failed());
                    },
                    std::chrono::seconds(5)) ||
                !st->done()) {
                *err = l.name + ": plumbing " + f.name + " failed";
                return false;
            }
            f.ip = std::move(s);
        }
    }
    return true;
}

// Starts replays and flows and then the router's announcements. It needs the streams from build
// and build_far_ends. The clock is read once, so that start and stop times of all sources count
// from the same moment and keep their relation to each other.
bool Network::start_sources(const Topology &t, std::string *err) {
    hrtime_t boot = kr::current_engine().now();
    // Where the router sends: the station with the destination address,
    // else the box's own MAC on the LAN link.
    kr::MacAddr box_mac = kr::kEtherBroadcast;
    for (const LinkSpec &l : t.links) {
        if (t.lan && l.name == t.lan->lan_link) {
            box_mac = l.cfg.mac;
        }
    }
    // Without a match it returns box_mac, which is still broadcast when there is no LAN mode. The
    // lambda reads box_mac by reference, so it must be called after the loop above has set it.
    auto station_mac = [&](uint32_t addr) {
        for (const LinkSpec &l : t.links) {
            for (const StationSpec &st : l.stations) {
                if (st.address == addr) {
                    return st.mac;
                }
            }
        }
        return box_mac;
    };
    for (const SourceSpec &s : t.sources) {
        if (s.replay) {
            // A capture that cannot be replayed costs only this source.
            for (Link &l : links_) {
                if (l.conf.name != s.link || !l.ip) {
                    continue;
                }
                kr::PcapReplayConfig cfg = s.pcap;
                cfg.ppa = l.conf.unit;
                cfg.start = boot + s.pcap.start;
                // The link's name and the file are captured by value, because the callback runs
                // when the replay ends, long after this loop's variables are gone.
                cfg.on_end = [name = l.conf.name, file = cfg.path](const kr::PcapReplayStats &st) {
                    if (st.error.empty()) {
                        host_log("%s: capture %s replayed: %llu out, %llu in, %llu not sent, %llu skipped",
                                 name.c_str(), file.c_str(), static_cast<unsigned long long>(st.sent_out),
                                 static_cast<unsigned long long>(st.sent_in),
                                 static_cast<unsigned long long>(st.not_sent),
                                 static_cast<unsigned long long>(st.oversize + st.skipped));
                    } else {
                        host_log("%s: capture replay stopped: %s", name.c_str(), st.error.c_str());
                    }
                };
                std::string why;
                std::unique_ptr<kr::PcapReplay> rp = kr::PcapReplay::start(*l.ip, cfg, &why);
                if (!rp) {
                    host_log("%s: capture refused: %s", l.conf.name.c_str(), why.c_str());
                    continue;
                }
                l.replays.push_back(std::move(rp));
            }
            continue;
        }
        kr::IpFlowConfig f = s.flow;
        // The copy f gets absolute times, while the topology keeps the relative ones: with boot at
        // 7 s, a start of 2 s becomes 9 s. A flow without a stop keeps the default of its
        // configuration.
        f.start = boot + s.flow.start;
        if (s.has_stop) {
            f.stop = boot + s.flow.stop;
        }
        kr::Stream *ip = nullptr;
        std::vector<int> *flows = nullptr;
        if (s.from.empty()) {
            for (Link &l : links_) {
                if (l.conf.name == s.link && l.ip) {
                    ip = l.ip.get();
                    flows = &l.flows;
                }
            }
        } else {
            for (FarHost &h : far_) {
                if (h.name == s.from) {
                    ip = h.ip.get();
                    flows = &h.flows;
                }
            }
            // Overrides the broadcast next hop the router's stream was plumbed with. For a
            // station's address the frame carries that station's MAC; for another destination in
            // LAN mode it carries the MAC of this host's LAN link.
            if (s.from == "router") {
                f.next_hop = station_mac(f.tuple.dst);
            }
        }
        if (ip == nullptr) {
            continue;
        }
        // The flow's number and an error share the return value: positive numbers are flows, and a
        // negative one is an errno with its sign turned. The number is kept beside the stream it
        // belongs to, since the statistics are asked for by that pair.
        int id = kr::ip_add_flow(*ip, f);
        if (id <= 0) {
            *err = (s.from.empty() ? s.link : s.from) + ": cannot add a source: " + std::strerror(-id);
            return false;
        }
        flows->push_back(id);
    }
    // The router announces itself, so that a LAN-mode box learns its MAC.
    for (size_t i = 0; i < far_.size(); i++) {
        for (const LinkSpec &l : t.links) {
            if (far_[i].name == "router" && l.far == LinkSpec::FarEnd::router) {
                announcer_ = std::make_shared<Announcer>();
                announcer_->router = l.router;
                announcer_->ip = far_[i].ip.get();
                // Held while arming, because the timer is due at once and a worker may run fire
                // right away. fire then waits for mu, so its reset of timer comes after arm has
                // stored the number and not before.
                std::lock_guard g(announcer_->mu);
                announcer_->arm(announcer_, boot);
            }
        }
    }
    return true;
}

// Builds one line per link and then one per far end from counters read at this moment. The figures
// come from separate calls while traffic runs, so they need not add up exactly. It expects a build
// that succeeded, as each far end's stream is used without a test for null.
std::vector<std::string> Network::summary() const {
    std::vector<std::string> out;
    for (const Link &l : links_) {
        uint64_t pk = 0, by = 0, dr = 0;
        if (l.ip) {
            for (int id : l.flows) {
                if (auto st = kr::ip_flow_stats(*l.ip, id)) {
                    pk += st->packets;
                    by += st->bytes;
                    dr += st->dropped;
                }
            }
        }
        std::string line = l.conf.name + ": sources handed down " + std::to_string(pk) + " packets (" +
                           std::to_string(by) + " IP bytes), " + std::to_string(dr) + " not sent";
        for (const auto &r : l.replays) {
            const kr::PcapReplayStats st = r->stats();
            line += "; capture replayed " + std::to_string(st.sent_out) + " out, " +
                    std::to_string(st.sent_in) + " in, " + std::to_string(st.not_sent) + " not sent, " +
                    std::to_string(st.oversize + st.skipped) + " skipped";
            if (!st.error.empty()) {
                line += " (" + st.error + ")";
            }
        }
        if (l.conf.packet) {
            line += packet_summary(l.conf);
        } else if (auto u = kr::simeth_unit_stats(l.conf.unit)) {
            line += "; line sent " + std::to_string(u->tx_packets) + " frames, refused " +
                    std::to_string(u->tx_errors) + ", received " + std::to_string(u->rx_packets);
        }
        // A packet link skips the query, because its unit number belongs to the packet driver and
        // could match a simeth unit of the same number.
        if (auto sk = l.conf.packet ? std::nullopt : kr::simeth_sink_stats(l.conf.unit)) {
            line += "; sink counted " + std::to_string(sk->packets) + " frames (" +
                    std::to_string(sk->bytes) + " bytes)";
        }
        // Only the LAN side of LAN mode has both streams: a host link and the router side have raw
        // without ip, and ordinary links have ip without raw.
        if (l.raw && l.ip) {
            // The LAN link of the LAN mode: what reached this host.
            const auto rx = kr::ip_rx_totals(*l.ip);
            line += "; this host's ip received " + std::to_string(rx ? rx->packets : 0) + " packets";
        }
        out.push_back(line);
    }
    for (const FarHost &h : far_) {
        uint64_t pk = 0, by = 0;
        for (int id : h.flows) {
            if (auto st = kr::ip_flow_stats(*h.ip, id)) {
                pk += st->packets;
                by += st->bytes;
            }
        }
        const auto rx = kr::ip_rx_totals(*h.ip);
        char addr[INET_ADDRSTRLEN] = "";
        const in_addr ia{htonl(h.address)};
        (void)inet_ntop(AF_INET, &ia, addr, sizeof addr);
        std::string line = h.link + " far end " + h.name + " (" + addr + "): sent " + std::to_string(pk) +
                           " packets (" + std::to_string(by) + " IP bytes), received " +
                           std::to_string(rx ? rx->packets : 0) + " (" + std::to_string(rx ? rx->bytes : 0) +
                           " IP bytes)";
        if (h.name == "router" && announcer_) {
            line += ", announced itself " + std::to_string(announcer_->sent.load()) + " times";
        }
        out.push_back(line);
    }
    return out;
}

// Gives the figures as numbers where summary gives text, one entry per link in the order of the
// topology. Values whose flow or unit has no statistics keep the defaults of LinkCounters, so an
// entry is present even then.
std::vector<LinkCounters> Network::link_counters() const {
    std::vector<LinkCounters> out;
    out.reserve(links_.size());
    for (const Link &l : links_) {
        LinkCounters c;
        c.name = l.conf.name;
        if (l.ip) {
            for (int id : l.flows) {
                if (auto st = kr::ip_flow_stats(*l.ip, id)) {
                    c.source_packets += st->packets;
                    c.source_bytes += st->bytes;
                    c.source_not_sent += st->dropped;
                }
            }
        }
        if (l.conf.packet) {
            if (auto u = kr::pktdrv_unit_stats(l.conf.unit)) {
                c.up = u->link_up;
                c.tx_frames = u->tx_packets;
                c.tx_bytes = u->tx_bytes;
                // The two drivers count losses differently. For a packet link, errors and drops on
                // sending are added up, and frames lost in the receive ring count as dropped on
                // receiving; a simulated link reports its refused frames as tx_dropped.
                c.tx_dropped = packet_tx_dropped(*u);
                c.rx_frames = u->rx_packets;
                c.rx_bytes = u->rx_bytes;
                c.rx_dropped = u->rx_dropped + u->rx_ring_drops;
            }
        } else if (auto u = kr::simeth_unit_stats(l.conf.unit)) {
            c.tx_frames = u->tx_packets;
            c.tx_bytes = u->tx_bytes;
            c.tx_dropped = u->tx_errors;
            c.rx_frames = u->rx_packets;
            c.rx_bytes = u->rx_bytes;
            c.rx_dropped = u->rx_dropped;
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Takes the network down from the traffic sources inward: replays and hooks, the announcer,
// streams, units, and the drivers and modules at the end. It also has to cope with a build that
// stopped halfway, hence the tests for streams, hooks and flags that may not be set.
void Network::teardown() {
    for (Link &l : links_) {
        l.replays.clear();  // before their streams close
        if (l.hook) {
            l.hook->detach();  // the interface works unshaped from here on
        }
    }
    if (announcer_) {
        std::lock_guard g(announcer_->mu);
        // Cancelling alone is not enough: a job may already have started and be waiting for mu. It
        // then finds on false and leaves without touching the router's stream, which is closed
        // further down.
        announcer_->on = false;
        if (announcer_->timer != 0) {
            (void)kr::current_engine().cancel_timer(announcer_->timer);
        }
    }
    for (Link &l : links_) {
        for (std::unique_ptr<kr::Stream> *s : {&l.arp, &l.ip, &l.raw, &l.host}) {
            if (*s) {
                (*s)->set_arrival_callback({});
                (void)(*s)->close();
                s->reset();
            }
        }
    }
    for (FarHost &h : far_) {
        if (h.ip) {
            (void)h.ip->close();
            h.ip.reset();
        }
    }
    // Units are removed in a loop after all the streams on them have closed, and the entries are
    // dropped only once their unit numbers have been used.
    for (const FarHost &h : far_) {
        (void)kr::simeth_remove_unit(h.unit);
    }
    far_.clear();
    for (Link &l : links_) {
        if (l.conf.packet) {
            (void)kr::pktdrv_remove_unit(l.conf.unit);
            // The host side's unit is bound to the interface the hook named, so it is removed
            // before the hook's own teardown.
            if (l.conf.host) {
                remove_host_unit(l);
            }
            if (l.hook) {
                l.hook->teardown();
            }
            continue;
        }
        (void)kr::simeth_flush_capture(l.conf.unit);
        (void)kr::simeth_remove_unit(l.conf.unit);
    }
    links_.clear();
    // By now no stream uses the modules and no unit of the topology is left in the drivers. Each
    // flag is cleared after its uninstall, so when teardown is called explicitly and again from
    // the destructor, nothing is uninstalled twice.
    if (ipmod_) {
        (void)kr::ipmod_uninstall();
        ipmod_ = false;
    }
    if (simeth_) {
        (void)kr::simeth_uninstall();
        simeth_ = false;
    }
    if (pktdrv_) {
        (void)kr::pktdrv_uninstall();
        pktdrv_ = false;
    }
}

}  // namespace korvo_host
