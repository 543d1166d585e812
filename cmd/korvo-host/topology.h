// The host's simulated topology: Ethernet links of the "simeth" driver,
// their far ends, and traffic sources of the "ip" module on them, read from
// a YAML file.
//
//   links:
//     - name: simeth0            # simeth<unit>
//       rate: 10M                # line rate, bit/s (k, M, G)
//       mac: 02:00:00:00:00:01   # optional
//       mtu: 1500                # optional
//       far_end: sink            # sink | discard | {peer: simeth1} | {pcap: FILE}
//   sources:
//     - link: simeth0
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
#pragma once

#include <platform/ipmod.h>
#include <platform/pcapsrc.h>
#include <platform/simeth.h>
#include <platform/stream_head.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvo_host {

struct LinkSpec {
    std::string name;  // simeth<unit>
    uint32_t unit = 0;
    kr::SimethUnitConfig cfg;
    enum class FarEnd { discard, sink, peer, pcap } far = FarEnd::discard;
    std::string peer;  // peer link name
    std::string pcap;  // capture file
};

struct SourceSpec {
    std::string link;
    kr::IpFlowConfig flow;  // start/stop relative to boot, ns
    bool has_stop = false;
    bool replay = false;        // kind pcap: replay is used, not flow
    kr::PcapReplayConfig pcap;  // start relative to boot, ns; ppa set when built
};

struct Topology {
    std::vector<LinkSpec> links;
    std::vector<SourceSpec> sources;
};

// Reads a topology file; false with *err ("FILE: links[1]: ...").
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
    // Interface directions and their interface handles, as "simeth0 in 2".
    const std::vector<std::string> &ifhandle_lines() const noexcept { return ifhandles_; }
    // One line per link with what was sent and what the far end saw.
    std::vector<std::string> summary() const;
    // Closes every stream, removes the units, uninstalls the drivers.
    void teardown();

private:
    struct Link {
        LinkSpec conf;
        std::unique_ptr<kr::Stream> ip;
        std::unique_ptr<kr::Stream> arp;
        std::vector<int> flows;
        std::vector<std::unique_ptr<kr::PcapReplay>> replays;
    };
    std::vector<Link> links_;
    std::vector<std::string> ifhandles_;
    bool simeth_ = false;
    bool ipmod_ = false;
};

}  // namespace korvo_host
