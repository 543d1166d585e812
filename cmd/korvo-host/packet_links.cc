// The real links of a topology: units of the packet driver, one per Linux
// interface named in the file.
#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/pktdrv.h>
#include <platform/rawplumb.h>

#include <sys/dlpi.h>
#include <sys/stream.h>

#include <cstring>
#include <mutex>
#include <string>

#include "client.h"
#include "control_server.h"
#include "korvo_wire.h"
#include "topology.h"

namespace korvo_host {

bool Network::add_packet_unit(const LinkSpec &l, const Topology &t, std::string *err) {
    if (!pktdrv_) {
        if (int rc = kr::pktdrv_install(); rc != 0) {
            *err = std::string("cannot install the packet driver: ") + std::strerror(rc);
            return false;
        }
        pktdrv_ = true;
    }
    kr::PktUnitConfig cfg = l.pkt;
    // A link of the LAN mode forwards frames for every address: its
    // interface must hand them over (the socket's membership ends with it).
    cfg.promiscuous = t.lan && (l.name == t.lan->router_link || l.name == t.lan->lan_link);
    std::string why;
    if (kr::pktdrv_add_unit(l.unit, cfg, &why) != 0) {
        *err = l.name + ": cannot bind to " + cfg.ifname + ": " + why;
        return false;
    }
    return true;
}

// Host links: the unit of the veth peer is this one above the wire's.
constexpr uint32_t kHostUnitBase = 20000;

// What the arrival callbacks of a host link's two streams share: frames
// that reach one stream's head go down the other, one callback per
// direction at a time (so that a direction keeps its order).
struct Network::Link::Relay {
    kr::Stream *wire = nullptr;  // korvo above the interface's unit
    kr::Stream *host = nullptr;  // the veth peer's unit: this host's stack
    std::mutex up;               // wire -> host
    std::mutex down;             // host -> wire

    static void pass(kr::Stream *from, kr::Stream *to, std::mutex &mu) {
        std::lock_guard g(mu);
        while (std::optional<kr::HeadMessage> m = from->read()) {
            if (m->type != M_DATA || m->data.empty()) {
                continue;
            }
            mblk_t *mp = allocb(m->data.size(), BPRI_MED);
            if (mp == nullptr) {
                continue;  // lost, as on a full ring
            }
            std::memcpy(mp->b_wptr, m->data.data(), m->data.size());
            mp->b_wptr += m->data.size();
            to->write(mp);
        }
    }
};

bool Network::add_host_unit(Link &l, std::string *err) {
    l.hook = std::make_unique<HostHook>();
    const HostLinkConfig hc{l.conf.name, l.conf.pkt.ifname, l.conf.mark};
    const bool ok = l.hook->prepare(hc, rundir_, err);
    for (const std::string &n : l.hook->notes()) {
        notes_.push_back(l.conf.name + ": " + n);
    }
    if (!ok) {
        *err = l.conf.name + ": " + *err;
        return false;
    }
    l.conf.pkt.socket_filter = l.hook->wire_filter();
    if (!add_packet_unit(l.conf, Topology{}, err)) {
        return false;
    }
    kr::PktUnitConfig hcfg;
    hcfg.ifname = l.hook->peer_name();
    hcfg.mtu = l.conf.pkt.mtu;
    std::string why;
    const uint32_t unit = kHostUnitBase + l.conf.unit;
    const int rc = l.hook->in_peer_namespace([&] { return kr::pktdrv_add_unit(unit, hcfg, &why); });
    if (rc != 0) {
        *err = l.conf.name + ": cannot bind to the host side " + hcfg.ifname + ": " +
               (why.empty() ? std::strerror(rc) : why);
        return false;
    }
    return true;
}

bool Network::plumb_host(Link &l, std::string *err) {
    int e = 0;
    std::unique_ptr<kr::Stream> wire = kr::Stream::open_node("pkt", kr::self_cred(), &e);
    std::unique_ptr<kr::Stream> host = kr::Stream::open_node("pkt", kr::self_cred(), &e);
    if (!wire || !host) {
        *err = l.conf.name + ": cannot open pkt: " + std::strerror(e);
        return false;
    }
    if ((e = wire->push("korvo")) != 0) {
        *err = l.conf.name + ": cannot push korvo: " + std::strerror(e);
        return false;
    }
    std::string why;
    if ((e = kr::raw_plumb(*wire, l.conf.unit, &why)) != 0 ||
        (e = kr::raw_plumb(*host, kHostUnitBase + l.conf.unit, &why)) != 0) {
        *err = l.conf.name + ": cannot plumb the raw streams: " + why;
        return false;
    }
    // korvo as the interface module of the wire's stream, as if this
    // host's ip had bound it: normal mode, both directions.
    const cbq_attach_req rec{l.conf.unit, DL_ETHER, static_cast<uint32_t>(kr::kEtherHeaderLen), CBQ_SAP_IP};
    kr::IoctlReply a = wire->ioctl(CBQ_ATTACH, kr::record_of(rec));
    if (a.type != M_IOCACK) {
        *err = l.conf.name + ": CBQ_ATTACH was refused";
        return false;
    }
    l.relay = std::make_shared<Link::Relay>();
    l.relay->wire = wire.get();
    l.relay->host = host.get();
    wire->set_arrival_callback([r = l.relay] { Link::Relay::pass(r->wire, r->host, r->up); });
    host->set_arrival_callback([r = l.relay] { Link::Relay::pass(r->host, r->wire, r->down); });
    l.raw = std::move(wire);
    l.host = std::move(host);
    return true;
}

void Network::remove_host_unit(const Link &l) {
    (void)kr::pktdrv_remove_unit(kHostUnitBase + l.conf.unit);
}

uint64_t packet_tx_dropped(const kr::PktUnitStats &st) {
    return st.tx_errors + st.tx_dropped;
}

std::string packet_summary(const LinkSpec &l) {
    const auto st = kr::pktdrv_unit_stats(l.unit);
    if (!st) {
        return "";
    }
    return "; " + st->ifname +
           (st->link_up ? ""
            : st->gone  ? " (gone)"
                        : " (down)") +
           " sent " + std::to_string(st->tx_packets) + " frames (" + std::to_string(packet_tx_dropped(*st)) +
           " dropped), received " + std::to_string(st->rx_packets) + " (" +
           std::to_string(st->rx_ring_drops) + " lost in the ring, " +
           std::to_string(st->rx_errors + st->rx_oversize) + " malformed)";
}

}  // namespace korvo_host
