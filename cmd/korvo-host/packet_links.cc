// The real links of a topology: units of the packet driver, one per Linux
// interface named in the file.
#include <platform/pktdrv.h>

#include <cstring>
#include <string>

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
