// The real links of a topology: units of the packet driver, one per Linux
// interface named in the file.
#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/pktdrv.h>
#include <platform/rawplumb.h>

#include <sys/dlpi.h>
#include <sys/stream.h>

#include <algorithm>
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
constexpr uint32_t kEtherTypeIpv4 = 0x0800;

// What the arrival callbacks of a host link's two streams share, and the
// conversions between them.  The wire's stream is bound to IPv4 as ip
// binds an interface without the fast path, with korvo above the driver:
// its inbound packets come up as DL_UNITDATA_IND (the frame's addresses in
// the indication, the IP packet after it), and this host's outbound ones
// go down as DL_UNITDATA_REQ, the two forms korvo's normal mode reads.  The
// host side's stream is raw: whole frames both ways.  One callback per
// direction at a time, so that a direction keeps its order.
struct Network::Link::Relay {
    kr::Stream *wire = nullptr;  // korvo above the interface's unit
    kr::Stream *host = nullptr;  // the veth peer's unit: this host's stack
    std::mutex up;               // wire -> host
    std::mutex down;             // host -> wire

    // An indication to the whole frame it came as; null when it is none or
    // memory is short.
    static mblk_t *frame_of(const kr::HeadMessage &m) {
        dl_unitdata_ind_t u;
        if (m.type != M_PROTO || m.data.size() < sizeof u) {
            return nullptr;
        }
        std::memcpy(&u, m.data.data(), sizeof u);
        const size_t n = m.data.size();
        if (u.dl_primitive != DL_UNITDATA_IND || u.dl_dest_addr_length < 6 || u.dl_src_addr_length < 6 ||
            u.dl_dest_addr_offset > n || u.dl_dest_addr_length > n - u.dl_dest_addr_offset ||
            u.dl_src_addr_offset > n || u.dl_src_addr_length > n - u.dl_src_addr_offset) {
            return nullptr;
        }
        const size_t body = std::max<size_t>({sizeof u, size_t{u.dl_dest_addr_offset} + u.dl_dest_addr_length,
                                              size_t{u.dl_src_addr_offset} + u.dl_src_addr_length});
        mblk_t *mp = allocb(kr::kEtherHeaderLen + (n - body), BPRI_MED);
        if (mp == nullptr) {
            return nullptr;
        }
        std::memcpy(mp->b_wptr, m.data.data() + u.dl_dest_addr_offset, 6);
        std::memcpy(mp->b_wptr + 6, m.data.data() + u.dl_src_addr_offset, 6);
        mp->b_wptr[12] = 0x08;
        mp->b_wptr[13] = 0x00;
        std::memcpy(mp->b_wptr + kr::kEtherHeaderLen, m.data.data() + body, n - body);
        mp->b_wptr += kr::kEtherHeaderLen + (n - body);
        return mp;
    }
    // A whole IPv4 frame to a request for its destination; null when it is
    // none or memory is short.
    static mblk_t *request_of(const kr::HeadMessage &m) {
        const size_t n = m.data.size();
        if (m.type != M_DATA || n <= kr::kEtherHeaderLen || m.data[12] != 0x08 || m.data[13] != 0x00) {
            return nullptr;
        }
        dl_unitdata_req_t r{};
        r.dl_primitive = DL_UNITDATA_REQ;
        r.dl_dest_addr_length = 6;
        r.dl_dest_addr_offset = sizeof r;
        // Room for the MAC header the driver writes over the request.
        mblk_t *req = allocb(std::max<size_t>(sizeof r + 6, kr::kEtherHeaderLen), BPRI_MED);
        mblk_t *data = allocb(n - kr::kEtherHeaderLen, BPRI_MED);
        if (req == nullptr || data == nullptr) {
            if (req != nullptr) {
                freeb(req);
            }
            if (data != nullptr) {
                freeb(data);
            }
            return nullptr;
        }
        DB_TYPE(req) = M_PROTO;
        std::memcpy(req->b_wptr, &r, sizeof r);
        std::memcpy(req->b_wptr + sizeof r, m.data.data(), 6);
        req->b_wptr += sizeof r + 6;
        std::memcpy(data->b_wptr, m.data.data() + kr::kEtherHeaderLen, n - kr::kEtherHeaderLen);
        data->b_wptr += n - kr::kEtherHeaderLen;
        req->b_cont = data;
        return req;
    }
    static void pass(kr::Stream *from, kr::Stream *to, std::mutex &mu,
                     mblk_t *(*convert)(const kr::HeadMessage &)) {
        std::lock_guard g(mu);
        while (std::optional<kr::HeadMessage> m = from->read()) {
            if (mblk_t *mp = convert(*m)) {
                to->write(mp);  // otherwise lost, as on a full ring
            }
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
    if ((e = kr::bind_plumb(*wire, l.conf.unit, kEtherTypeIpv4, &why)) != 0 ||
        (e = kr::raw_plumb(*host, kHostUnitBase + l.conf.unit, &why)) != 0) {
        *err = l.conf.name + ": cannot plumb the host link's streams: " + why;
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
    wire->set_arrival_callback(
        [r = l.relay] { Link::Relay::pass(r->wire, r->host, r->up, Link::Relay::frame_of); });
    host->set_arrival_callback(
        [r = l.relay] { Link::Relay::pass(r->host, r->wire, r->down, Link::Relay::request_of); });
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
