// The upper modules "ip" and "arp": pushed on a DLPI stream (directly on a
// network driver, or above other modules such as korvo), they plumb the
// interface as an IP or ARP stream would (DL_ATTACH_REQ, DL_INFO_REQ,
// DL_BIND_REQ for SAP 0x800 or 0x806, and for ip the DL_IOC_HDR_INFO
// fast-path ioctl), consuming the acknowledgements themselves.  ip then runs
// traffic sources and counts what arrives; arp only counts.
//
// Every call takes the Stream the module is pushed on and finds the topmost
// instance of the module on it; a call for a stream without that module
// returns ENXIO or nothing.  Requests (plumb, add flow) are handed to the
// module and carried out by its write service procedure, inside its
// perimeter: under SimEngine they take effect in the next run_until_idle().
// Queries may be made at any time from any thread.
#pragma once

#include <platform/simeth.h>
#include <platform/stream_head.h>

#include <sys/ktypes.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace kr {

// Where plumbing stands.  The steps follow each other in this order; arp
// has no hdr_info step.
enum class PlumbStep : uint8_t {
    idle,      // not asked to plumb yet
    attach,    // DL_ATTACH_REQ sent, waiting for DL_OK_ACK
    info,      // DL_INFO_REQ sent, waiting for DL_INFO_ACK
    bind,      // DL_BIND_REQ sent, waiting for DL_BIND_ACK
    hdr_info,  // DL_IOC_HDR_INFO sent, waiting for M_IOCACK / M_IOCNAK
    done,      // plumbed
    failed,    // a DL_ERROR_ACK (or no memory) ended it
};

struct PlumbStatus {
    PlumbStep step = PlumbStep::idle;
    uint32_t ppa = 0;  // the unit asked for
    uint32_t sap = 0;  // 0x800 (ip) or 0x806 (arp)
    // From DL_INFO_ACK.
    uint32_t mac_type = 0;        // DL_ETHER, ...
    uint32_t max_sdu = 0;         // bytes
    uint32_t addr_length = 0;     // bytes of a DLSAP address
    int32_t sap_length = 0;       // bytes of its SAP part; negative: SAP last
    uint32_t provider_style = 0;  // DL_STYLE1 / DL_STYLE2
    // From DL_BIND_ACK: the stream's physical address.
    MacAddr local_mac{};
    // From the DL_IOC_HDR_INFO acknowledgement (ip only).
    std::vector<uint8_t> mac_hdr;  // the fast-path header; empty: none (NAK or not asked)
    int hdr_info_error = 0;        // ioc_error of an M_IOCNAK, else 0
    // Set when step is failed.
    uint32_t error_primitive = 0;  // the request that failed
    uint32_t dl_errno = 0;         // DL_BADPPA, ...
    uint32_t unix_errno = 0;       // DL_SYSERR: the errno; ENOMEM when a message could not be made

    bool done() const noexcept { return step == PlumbStep::done; }
    bool failed() const noexcept { return step == PlumbStep::failed; }
    size_t mac_hdr_len() const noexcept { return mac_hdr.size(); }
};

struct IpPlumbOptions {
    MacAddr dst_mac =
        kEtherBroadcast;              // next hop: destination of the fast-path header and of DL_UNITDATA_REQ
    bool hdr_info = true;             // ask for the fast path
    bool separate_mac_block = false;  // fast-path packets carry the MAC header in a block of its own
};

inline constexpr uint8_t kIpProtoIcmp = 1;
inline constexpr uint8_t kIpProtoTcp = 6;
inline constexpr uint8_t kIpProtoUdp = 17;

// A 5-tuple; addresses and ports in host byte order.  For protocols other
// than TCP and UDP the ports are 0.
struct IpTuple {
    uint32_t src = 0;
    uint32_t dst = 0;
    uint8_t proto = 0;
    uint16_t sport = 0;
    uint16_t dport = 0;
    auto operator<=>(const IpTuple &) const = default;
};

// Builds a host-order IPv4 address from its dotted parts.
constexpr uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) noexcept {
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

enum class IpFlowKind : uint8_t {
    constant_rate,  // one packet every size_bits / rate_bps seconds
    greedy,         // as fast as the stream below accepts (canputnext)
};

// A traffic source.  Packets are IPv4 with DF clear, TTL 64, an identifier
// that grows by one per packet of the module, a valid header checksum, and
// a UDP header (checksum 0), a TCP header (PSH|ACK, sequence number growing
// by the payload, valid checksum) or an ICMP echo request (identifier sport,
// sequence growing, valid checksum).  The payload is a byte pattern.
struct IpFlowConfig {
    IpFlowKind kind = IpFlowKind::constant_rate;
    IpTuple tuple;         // the packets' addresses, protocol and ports
    uint8_t tos = 0;       // type-of-service byte
    uint32_t size = 1500;  // IP datagram bytes, headers included
    // Constant rate only: bit/s of link frames, that is (size + link header)
    // * 8 per packet, the link header being the fast-path header learnt or
    // 14 bytes on Ethernet without one.  Matches the simeth line rate for
    // frames of 60 bytes and more.
    uint64_t rate_bps = 0;
    hrtime_t start = 0;                                    // first packet, ns on the engine clock
    hrtime_t stop = std::numeric_limits<hrtime_t>::max();  // no packet at or after this ns
    uint64_t max_packets = 0;                              // 0: no limit
    // Destination MAC of this flow's frames (a router sending to several
    // hosts of one segment); none: the stream's next hop.
    std::optional<MacAddr> next_hop;
};

struct IpFlowStats {
    uint64_t packets = 0;   // sent down
    uint64_t bytes = 0;     // IP bytes sent
    uint64_t dropped = 0;   // due but not sent: stream below full for 10 ms, not plumbed, or no memory
    hrtime_t first = 0;     // ns of the first packet sent (0: none)
    hrtime_t last = 0;      // ns of the last
    bool finished = false;  // stop time, packet limit reached
};

// What arrived for one 5-tuple.
struct IpRxCount {
    uint64_t packets = 0;
    uint64_t bytes = 0;  // IP bytes (from the IP header on)
    hrtime_t first = 0;  // ns of the first arrival
    hrtime_t last = 0;   // ns of the last
};

struct IpRxTotals {
    uint64_t packets = 0;  // IPv4 packets counted by tuple
    uint64_t bytes = 0;
    uint64_t fastpath = 0;   // of them arrived as M_DATA
    uint64_t unitdata = 0;   // of them arrived as DL_UNITDATA_IND
    uint64_t not_ip = 0;     // data that was no IPv4 packet (freed)
    uint64_t untracked = 0;  // packets beyond the tuple table's size (counted here only)
};

// Registers the modules "ip" and "arp" with the platform.  0 or an errno
// value.  Not thread-safe against ipmod_uninstall.
int ipmod_install();
// Unregisters them; EBUSY while either is pushed anywhere.
int ipmod_uninstall();

// Starts plumbing unit ppa through the stream's ip module.  0; ENXIO (no
// ip module); EBUSY (plumbing already started).
int ip_plumb(Stream &s, uint32_t ppa, const IpPlumbOptions &opt = {});
std::optional<PlumbStatus> ip_plumb_status(Stream &s);

// Adds a traffic source; returns its id (> 0), or -ENXIO / -EINVAL (a size
// below the headers or above 65535, a constant-rate flow without a rate).
int ip_add_flow(Stream &s, const IpFlowConfig &cfg);
std::optional<IpFlowStats> ip_flow_stats(Stream &s, int id);

// What ip received, by tuple (ascending), for one tuple, and in total.
std::vector<std::pair<IpTuple, IpRxCount>> ip_rx_counts(Stream &s);
std::optional<IpRxCount> ip_rx_count(Stream &s, const IpTuple &t);
std::optional<IpRxTotals> ip_rx_totals(Stream &s);

// The same plumbing for arp (SAP 0x806, no fast path).
int arp_plumb(Stream &s, uint32_t ppa);
std::optional<PlumbStatus> arp_plumb_status(Stream &s);

struct ArpRxCounts {
    uint64_t packets = 0;  // data messages that arrived (DL_UNITDATA_IND or M_DATA)
    uint64_t bytes = 0;    // their data bytes, without DLPI headers
};
std::optional<ArpRxCounts> arp_rx_counts(Stream &s);

}  // namespace kr
