// The host's simulated topology: Ethernet links of the "simeth" driver,
// their far ends, and traffic sources of the "ip" module on them, read from
// a YAML file.  docs/topology.md is the reference of the format, with a
// worked example; in short:
//
//   links:
//     - name: simeth0            # simeth<unit>
//       rate: 10M                # line rate, bit/s (k, M, G)
//       mac: 02:00:00:00:00:01   # optional
//       mtu: 1500                # optional
//       far_end: sink            # sink | discard | {peer: simeth1} | {pcap: FILE}
//                                # | {router: ...} | {stations: [...]}, below
//   sources:
//     - link: simeth0            # this host's ip on the link, or
//       from: pc1                # a far end: router, or a station's name
//       kind: greedy             # greedy | constant
//       proto: udp               # udp | tcp | icmp
//       src: 10.0.0.1:5000
//       dst: 10.0.1.1:80
//       size: 1500               # IP bytes
//       rate: 2M                 # constant only, bit/s of link frames
//       tos: 0
//       start: 0.5               # seconds after boot
//       stop: 10                 # seconds after boot; optional
//       packets: 0               # optional limit
//     - link: simeth0            # recorded traffic, both sides of it
//       kind: pcap
//       file: web.pcapng         # pcap or pcapng, Ethernet or raw IP; relative
//                                # to the topology file's folder
//       local: [10.0.0.0/24]     # optional: this host's addresses (ADDRESS or
//                                # ADDRESS/BITS); default: the first packet's source
//       speed: 1                 # optional: capture time runs this many times faster
//       loop: false              # optional: start over after the last record
//       start: 0.5               # seconds after boot
//   Packets from a local address leave through the link's outbound
//   direction, packets to one arrive through its inbound direction.  A
//   capture that cannot be replayed is refused with a message naming the
//   file and the record; the rest of the topology runs.
//
// A box between a router and a LAN (korvo's transparent LAN mode): the
// router-facing link ends in a simulated router, the LAN-facing link in a
// segment of stations, and the lan section names the two.
//
//   links:
//     - name: simeth0
//       far_end:
//         router:
//           mac: 02:00:00:00:01:01
//           addresses: [10.1.0.1]    # the first is announced
//           announce: 1s             # a gratuitous ARP at boot and every
//                                    # period (0: at boot only; default 1s)
//     - name: simeth1
//       mac: 02:00:00:00:00:aa       # the box's own MAC on the LAN
//       far_end:
//         stations:
//           - name: pc1
//             mac: 02:00:00:00:02:01
//             address: 10.1.0.51
//             gateway: 02:00:00:00:01:01   # where its frames go; default
//                                          # the router's MAC
//   lan:
//     router_link: simeth0
//     lan_link: simeth1
//
// A real link names a Linux interface instead of a far end; the packet
// driver's unit pkt<unit> stands for it (its MAC and MTU are the
// interface's; the rate defaults to the interface's speed).  The links of
// the LAN mode may be real ones: a transparent bridge between two
// interfaces (their interfaces are made promiscuous while the host runs).
//
//   links:
//     - name: pkt0
//       kind: packet             # simulated (the default) | packet
//       ifname: eth1
//       rate: 1G                 # optional
//       mtu: 1500                # optional
//
// A host link shapes a Linux interface's own traffic, this host's stack
// above korvo (normal mode) above the wire, both directions; what it sets
// up in the kernel is described in hostlink.h.  korvo sees whole frames;
// sources cannot name it (this host's programs are its traffic).
//
//   links:
//     - name: pkt0
//       kind: host
//       ifname: eth0
//       rate: 1G                 # optional, as for a packet link
//       mark: 0x6b760001         # optional: the mark of re-injected frames
//
// korvo's normal mode carries IPv4 only on an interface's stream (as ip
// binds it); ARP, IPv6 and every other frame, and VLAN-tagged frames, pass
// the hooks to and from the interface unshaped.
//
// Each far end is a simeth unit of its own (units 10000 and up), wired to
// its link (the stations and the link as one segment), with an ip stream
// that runs its sources and counts what reaches it: what reaches the
// router went to the internet.  The router sends to the station that has a
// packet's destination address, and to the box's LAN MAC for any other.
// In LAN mode the router link carries one raw stream with korvo attached
// as an interface (the router side) and no ip of its own; the LAN link a
// raw stream with korvo attached as the LAN-side stream, and this host's
// ip and arp streams.  korvoctl pairs the two (its policy's lan section).
#pragma once

#include <platform/ipmod.h>
#include <platform/pcapsrc.h>
#include <platform/pktdrv.h>
#include <platform/simeth.h>
#include <platform/stream_head.h>

#include "hostlink.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvo_host {

// A simulated router at the far end of a link.
struct RouterSpec {
    kr::MacAddr mac{};
    std::vector<uint32_t> addresses;    // host order; the first is announced
    hrtime_t announce = 1'000'000'000;  // ns between announcements; 0: at boot only
};

// A station of the segment at the far end of a link.
struct StationSpec {
    std::string name;
    kr::MacAddr mac{};
    uint32_t address = 0;                // host order
    std::optional<kr::MacAddr> gateway;  // default: the router's MAC
};

struct LinkSpec {
    std::string name;  // simeth<unit>, or pkt<unit> for a real link
    uint32_t unit = 0;
    kr::SimethUnitConfig cfg;
    bool packet = false;          // kind: packet, a Linux interface through the packet driver
    kr::PktUnitConfig pkt;        // packet: ifname, rate (0: the interface's), mtu (0: the interface's)
    bool host = false;            // kind: host (packet is set too: the wire side is a packet unit)
    uint32_t mark = 0x6b76'0001;  // host: the mark of frames korvo re-injects inbound
    const char *node() const noexcept { return packet ? "pkt" : "simeth"; }
    enum class FarEnd { discard, sink, peer, pcap, router, stations } far = FarEnd::discard;
    std::string peer;  // peer link name
    std::string pcap;  // capture file
    RouterSpec router;
    std::vector<StationSpec> stations;
};

struct SourceSpec {
    std::string link;       // this host's ip on that link, or the far end's link
    std::string from;       // empty: this host; "router" or a station's name
    kr::IpFlowConfig flow;  // start/stop relative to boot, ns
    bool has_stop = false;
    bool replay = false;        // kind pcap: replay is used, not flow
    kr::PcapReplayConfig pcap;  // start relative to boot, ns; ppa set when built
};

// The two links of the transparent LAN mode.
struct LanSpec {
    std::string router_link;
    std::string lan_link;
};

struct Topology {
    std::vector<LinkSpec> links;
    std::vector<SourceSpec> sources;
    std::optional<LanSpec> lan;
};

// What one link counts, as the host's closing summary reports it.
struct LinkCounters {
    std::string name;              // simeth0, pkt0
    bool up = true;                // a packet link's interface is up
    uint64_t tx_frames = 0;        // put on the line
    uint64_t tx_bytes = 0;         // their bytes, MAC header included
    uint64_t tx_dropped = 0;       // refused by the driver or the interface
    uint64_t rx_frames = 0;        // arrived from the line
    uint64_t rx_bytes = 0;         // their bytes
    uint64_t rx_dropped = 0;       // not delivered: stream above full, no memory, ring full
    uint64_t source_packets = 0;   // handed down by this host's sources on the link
    uint64_t source_bytes = 0;     // their IP bytes
    uint64_t source_not_sent = 0;  // due but not sent
};

// Reads a topology file; false with *err ("FILE: links[1]: ...").
// "; <ifname> sent ... received ..." for a packet link's summary line.
std::string packet_summary(const LinkSpec &l);
// The frames a packet link did not send, every kind: refused by the driver
// (too long, unbound) or by the interface (down, away, queue full).  The
// summary line and the metrics count these.
uint64_t packet_tx_dropped(const kr::PktUnitStats &st);

bool load_topology(const std::string &path, Topology *t, std::string *err);

// The running topology: installed drivers and modules, plumbed streams,
// sources started.  Built and torn down from the main thread while the
// engine runs.
class Network {
public:
    Network() = default;
    ~Network();
    Network(const Network &) = delete;
    Network &operator=(const Network &) = delete;

    // Installs simeth and ip/arp, creates the units and their far ends,
    // plumbs every link (an ip stream and an arp stream, korvo below each)
    // in file order, and starts the sources.  false with *err.
    bool build(const Topology &t, std::string *err);
    // Where host links record what they set up (before build()).
    void set_rundir(std::string dir) { rundir_ = std::move(dir); }
    // Lines for the log about stale setups that build() removed.
    const std::vector<std::string> &notes() const noexcept { return notes_; }
    // Interface directions and their interface handles, as "simeth0 in 2";
    // the LAN-side stream's as "simeth1 lan_in 2".
    const std::vector<std::string> &ifhandle_lines() const noexcept { return ifhandles_; }
    // One line per link with what was sent and what the far end saw.
    std::vector<std::string> summary() const;
    // The counters of every link, in file order.  Callable from any thread
    // between build() and teardown(); each figure is copied under its
    // driver's or module's lock.
    std::vector<LinkCounters> link_counters() const;
    // Closes every stream, removes the units, uninstalls the drivers.
    void teardown();

private:
    struct Link {
        LinkSpec conf;
        std::unique_ptr<kr::Stream> ip;
        std::unique_ptr<kr::Stream> arp;
        std::unique_ptr<kr::Stream> raw;  // LAN mode: the stream korvo forwards on
        std::vector<int> flows;
        std::vector<std::unique_ptr<kr::PcapReplay>> replays;
        // Host links: the stream of the veth peer (this host's stack), the
        // kernel hooks, and what the two streams' arrival callbacks share.
        std::unique_ptr<kr::Stream> host{};
        std::unique_ptr<HostHook> hook{};
        struct Relay;
        std::shared_ptr<Relay> relay{};
    };
    // A far end: its own unit and an ip stream on it.
    struct FarHost {
        std::string link;  // the link it is the far end of
        std::string name;  // "router" or the station's name
        uint32_t unit = 0;
        uint32_t address = 0;  // host order; the router's first
        std::unique_ptr<kr::Stream> ip;
        std::vector<int> flows;
    };
    // Plumbing of one link in LAN mode; false with *err.
    bool plumb_raw(Link &l, uint32_t sap, std::string *err);
    bool build_far_ends(const Topology &t, std::string *err);
    // The unit of a packet link (installing the driver first); false with *err.
    bool add_packet_unit(const LinkSpec &l, const Topology &t, std::string *err);
    bool start_sources(const Topology &t, std::string *err);
    // The host side's unit of a host link (after its wire unit).
    bool add_host_unit(Link &l, std::string *err);
    // The two streams of a host link and the relay between them.
    bool plumb_host(Link &l, std::string *err);
    void remove_host_unit(const Link &l);

    std::vector<Link> links_;
    std::vector<FarHost> far_;
    std::vector<std::string> ifhandles_;
    std::vector<std::string> notes_;
    std::string rundir_ = ".";
    bool simeth_ = false;
    bool pktdrv_ = false;
    bool ipmod_ = false;
    uint32_t lan_attached_ = 0;  // LAN-side streams attached so far
    // The router's announcements, shared with their timer jobs.
    struct Announcer;
    std::shared_ptr<Announcer> announcer_;
};

}  // namespace korvo_host
