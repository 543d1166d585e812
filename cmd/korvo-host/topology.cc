// Reading the topology file and building the simulated network.
#include "topology.h"

#include <arpa/inet.h>

#include <sys/stream.h>

#include <platform/devices.h>
#include <platform/engine.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>

#include "client.h"
#include "conf_yaml.h"
#include "control_server.h"
#include "korvo_wire.h"

namespace korvo_host {

namespace {

// --------------------------------------------------------------- parsing

using korvo_conf::check_keys;
using korvo_conf::Ctx;
using korvo_conf::parse_uint;
using korvo_conf::scalar;

bool parse_mac(const std::string &s, kr::MacAddr *mac) {
    unsigned b[6];
    char tail;
    if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        if (b[i] > 255) {
            return false;
        }
        (*mac)[i] = static_cast<uint8_t>(b[i]);
    }
    return true;
}

// Seconds (a number, or with a suffix ms or s) to ns.
bool parse_time(const std::string &s, hrtime_t *ns) {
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

bool unit_of(const std::string &name, uint32_t *unit) {
    const std::string pfx = "simeth";
    uint64_t u;
    if (name.compare(0, pfx.size(), pfx) != 0 || !parse_uint(name.substr(pfx.size()), 9999, &u) ||
        name.size() == pfx.size() || !std::isdigit(static_cast<unsigned char>(name[pfx.size()]))) {
        return false;
    }
    *unit = static_cast<uint32_t>(u);
    return true;
}

bool parse_link(const YAML::Node &n, const Ctx &c, LinkSpec *l) {
    if (!n.IsMap()) {
        return c.fail("a link is a mapping");
    }
    if (!check_keys(n, {"name", "rate", "mac", "mtu", "far_end"}, c)) {
        return false;
    }
    if (!scalar(n["name"], &l->name) || !unit_of(l->name, &l->unit)) {
        return c.fail("name must be simeth<unit>");
    }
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
    if (!f) {
        l->far = LinkSpec::FarEnd::discard;
    } else if (f.IsScalar() && f.Scalar() == "sink") {
        l->far = LinkSpec::FarEnd::sink;
    } else if (f.IsScalar() && f.Scalar() == "discard") {
        l->far = LinkSpec::FarEnd::discard;
    } else if (f.IsMap() && f.size() == 1 && f["peer"] && scalar(f["peer"], &l->peer)) {
        l->far = LinkSpec::FarEnd::peer;
    } else if (f.IsMap() && f.size() == 1 && f["pcap"] && scalar(f["pcap"], &l->pcap) && !l->pcap.empty()) {
        l->far = LinkSpec::FarEnd::pcap;
    } else {
        return c.fail("far_end is sink, discard, {peer: LINK} or {pcap: FILE}");
    }
    return true;
}

// "10.0.0.1" or "10.0.0.0/24".
bool parse_net(const std::string &s, kr::Ipv4Net *net) {
    std::string a = s;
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
    net->mask = bits == 0 ? 0 : ~0U << (32 - bits);
    return true;
}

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

bool parse_source(const YAML::Node &n, const Ctx &c, SourceSpec *src) {
    if (!n.IsMap()) {
        return c.fail("a source is a mapping");
    }
    if (n["kind"] && n["kind"].IsScalar() && n["kind"].Scalar() == "pcap") {
        return parse_pcap_source(n, c, src);
    }
    if (!check_keys(
            n, {"link", "kind", "proto", "src", "dst", "size", "rate", "tos", "start", "stop", "packets"},
            c)) {
        return false;
    }
    std::string s;
    if (!scalar(n["link"], &src->link)) {
        return c.fail("link is missing");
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

bool load_topology(const std::string &path, Topology *t, std::string *err) {
    YAML::Node root;
    try {
        root = YAML::LoadFile(path);
    } catch (const YAML::BadFile &) {
        *err = "cannot read topology file " + path;
        return false;
    } catch (const YAML::Exception &e) {
        *err = path + ": " + e.what();
        return false;
    }
    try {
        Ctx c{path, err};
        if (root.IsNull()) {
            return true;
        }
        if (!root.IsMap() || !check_keys(root, {"links", "sources"}, c)) {
            return root.IsMap() ? false : c.fail("the topology is a mapping with links and sources");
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
                if (!names.insert(l.name).second) {
                    return Ctx{path + ": links[" + std::to_string(i) + "]", err}.fail("link " + l.name +
                                                                                      " given twice");
                }
                t->links.push_back(std::move(l));
            }
        }
        for (size_t i = 0; i < t->links.size(); ++i) {
            const LinkSpec &l = t->links[i];
            if (l.far == LinkSpec::FarEnd::peer && names.count(l.peer) == 0) {
                return Ctx{path + ": links[" + std::to_string(i) + "]", err}.fail("peer " + l.peer +
                                                                                  " is no link of this file");
            }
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
                if (names.count(s.link) == 0) {
                    return sc.fail("link " + s.link + " is no link of this file");
                }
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
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::unique_ptr<kr::Stream> open_plumbed(const LinkSpec &l, const char *upper, std::string *err) {
    int e = 0;
    std::unique_ptr<kr::Stream> s = kr::Stream::open_node("simeth", kr::self_cred(), &e);
    if (!s) {
        *err = l.name + ": cannot open simeth: " + std::strerror(e);
        return nullptr;
    }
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
            st = ip ? kr::ip_plumb_status(*s) : kr::arp_plumb_status(*s);
            return st && (st->done() || st->failed());
        },
        std::chrono::seconds(5));
    if (!done || !st->done()) {
        *err = l.name + ": plumbing " + upper + (done ? " failed" : " timed out");
        return nullptr;
    }
    return s;
}

}  // namespace

Network::~Network() {
    teardown();
}

bool Network::build(const Topology &t, std::string *err) {
    int rc = kr::simeth_install();
    if (rc != 0) {
        *err = std::string("cannot install simeth: ") + std::strerror(rc);
        return false;
    }
    simeth_ = true;
    rc = kr::ipmod_install();
    if (rc != 0) {
        *err = std::string("cannot install the ip and arp modules: ") + std::strerror(rc);
        return false;
    }
    ipmod_ = true;
    for (const LinkSpec &l : t.links) {
        if ((rc = kr::simeth_add_unit(l.unit, l.cfg)) != 0) {
            *err = l.name + ": cannot configure the unit: " + std::strerror(rc);
            return false;
        }
        links_.push_back(Link{l, nullptr, nullptr, {}, {}});
    }
    for (const LinkSpec &l : t.links) {
        switch (l.far) {
            case LinkSpec::FarEnd::discard:
                rc = kr::simeth_set_discard(l.unit);
                break;
            case LinkSpec::FarEnd::sink:
                rc = kr::simeth_set_sink(l.unit);
                break;
            case LinkSpec::FarEnd::peer: {
                uint32_t to = 0;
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
        }
        if (rc != 0) {
            *err = l.name + ": cannot set the far end: " + std::strerror(rc);
            return false;
        }
    }

    // The host's own control stream watches the attachments: each ip
    // stream attaches as an interface module when its bind is acknowledged
    // (event 8, named "<link>_in").
    int e = 0;
    std::unique_ptr<kr::Stream> mon = kr::Stream::open_node("korvo", kr::self_cred(), &e);
    if (!mon) {
        *err = std::string("cannot open the control device: ") + std::strerror(e);
        return false;
    }
    std::vector<uint8_t> mask = kr::u32_record(CBQ_EV_IF_ATTACH);
    kr::IoctlReply r = mon->ioctl(CBQ_SET_EVENT_MASK, mask);
    if (r.type != M_IOCACK || r.error != 0) {
        *err = "cannot subscribe to attachment events";
        return false;
    }
    for (Link &l : links_) {
        if (!(l.ip = open_plumbed(l.conf, "ip", err)) || !(l.arp = open_plumbed(l.conf, "arp", err))) {
            return false;
        }
        std::string want = l.conf.name + "_in";
        bool seen = wait_until(
            [&] {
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

    hrtime_t boot = kr::current_engine().now();
    for (const SourceSpec &s : t.sources) {
        for (Link &l : links_) {
            if (l.conf.name != s.link) {
                continue;
            }
            if (s.replay) {
                // A capture that cannot be replayed costs only this source.
                kr::PcapReplayConfig cfg = s.pcap;
                cfg.ppa = l.conf.unit;
                cfg.start = boot + s.pcap.start;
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
                continue;
            }
            kr::IpFlowConfig f = s.flow;
            f.start = boot + s.flow.start;
            if (s.has_stop) {
                f.stop = boot + s.flow.stop;
            }
            int id = kr::ip_add_flow(*l.ip, f);
            if (id <= 0) {
                *err = l.conf.name + ": cannot add a source: " + std::strerror(-id);
                return false;
            }
            l.flows.push_back(id);
        }
    }
    return true;
}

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
        if (auto u = kr::simeth_unit_stats(l.conf.unit)) {
            line += "; line sent " + std::to_string(u->tx_packets) + " frames, received " +
                    std::to_string(u->rx_packets);
        }
        if (auto sk = kr::simeth_sink_stats(l.conf.unit)) {
            line += "; sink counted " + std::to_string(sk->packets) + " frames (" +
                    std::to_string(sk->bytes) + " bytes)";
        }
        out.push_back(line);
    }
    return out;
}

void Network::teardown() {
    for (Link &l : links_) {
        l.replays.clear();  // before their streams close
    }
    for (Link &l : links_) {
        if (l.arp) {
            (void)l.arp->close();
            l.arp.reset();
        }
        if (l.ip) {
            (void)l.ip->close();
            l.ip.reset();
        }
    }
    for (Link &l : links_) {
        (void)kr::simeth_flush_capture(l.conf.unit);
        (void)kr::simeth_remove_unit(l.conf.unit);
    }
    links_.clear();
    if (ipmod_) {
        (void)kr::ipmod_uninstall();
        ipmod_ = false;
    }
    if (simeth_) {
        (void)kr::simeth_uninstall();
        simeth_ = false;
    }
}

}  // namespace korvo_host
