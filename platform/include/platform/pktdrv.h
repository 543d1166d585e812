// The packet-socket Ethernet driver "pkt": a DLPI style-2 provider whose
// units (pkt0, pkt1, ...) each stand for one Linux network interface,
// reached through an AF_PACKET socket.
//
// Streams: as simeth's.  Every open of the clone node "pkt" is a new stream;
// a DL_ATTACH_REQ names the unit (PPA), a DL_BIND_REQ the Ethernet type;
// DL_UNITDATA_REQ, the DL_IOC_HDR_INFO fast path, DL_PROMISCON_REQ and
// DLIOCRAW behave exactly as on simeth, so everything plumbed over simeth
// (ip, arp, korvo, the raw streams of the LAN mode) runs over pkt unchanged.
//
// Receiving: a TPACKET_V2 ring mapped from the socket, one slot per frame
// (ring_blocks blocks of ring_block_size bytes, slots sized to the MTU);
// the real-time engine watches the socket and hands the frames the kernel
// has placed to the streams a bounded batch at a time, one copy from the
// ring into a message block per frame, running the release loop between
// batches.  The kernel wakes the engine per frame, so the ring adds no
// latency of its own.  Frames shorter than a MAC header or longer than the
// MTU, and frames the ring truncated, are dropped and counted; frames the
// kernel could not place because the ring was full are counted from its
// socket statistics.  Frames this host sends itself on the interface are
// not received (PACKET_IGNORE_OUTGOING).
//
// Transmitting: the write service procedure takes frames off its queue
// while the line model (as simeth's, at rate_bps) lets them go and hands
// them to the kernel in batches (sendmmsg, up to kTxBatch frames, the
// message blocks as the I/O vector; the kernel's copy is the only one),
// bypassing the interface's queueing discipline.  A frame may leave up to
// the engine's horizon before its place on the line clock, so the horizon
// shapes no rate and the timer is armed only when the line is busy for
// longer than it.  When the socket refuses a batch for lack of room the frames stay
// queued and the driver waits for the socket to become writable.
//
// The interface going down or away is logged once per change; frames sent
// meanwhile are dropped and counted, the unit keeps its streams and
// resumes when the interface comes back up (a deleted interface does not
// come back: remove the unit).
//
// Every call here needs the real-time engine installed (ENOTSUP otherwise)
// and is callable from any thread that is not inside a put or service
// procedure of a pkt stream.
#pragma once

#include <platform/simeth.h>  // MacAddr, kEtherHeaderLen

#include <linux/filter.h>  // sock_filter

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kr {

inline constexpr size_t kPktTxBatch = 64;  // frames per sendmmsg

struct PktUnitConfig {
    std::string ifname;                   // the Linux interface, e.g. "eth1"
    uint64_t rate_bps = 0;                // line rate, bit/s; 0: the interface's speed (none known: no limit)
    uint32_t mtu = 0;                     // largest payload, bytes; 0: the interface's MTU
    size_t hiwat = 65536;                 // write queue high-water mark of each stream, bytes
    size_t lowat = 16384;                 // write queue low-water mark, bytes
    bool promiscuous = false;             // set the interface to take unicast for any MAC (only
                                          // DL_PROMISC_PHYS streams receive those)
    uint32_t ring_block_size = 1u << 18;  // bytes of one receive-ring block (a multiple of the page size)
    uint32_t ring_blocks = 16;            // blocks of the receive ring
    uint32_t ring_timeout_ms = 1;         // unused: the ring hands each frame over as it arrives (kept for
                                          // configurations that set it)
    std::vector<sock_filter> socket_filter;  // optional classic BPF filter on the socket: frames it
                                             // refuses never reach the ring
};

struct PktUnitStats {
    std::string ifname;
    MacAddr mac{};
    uint32_t mtu = 0;
    uint64_t rate_bps = 0;    // 0: no limit
    bool link_up = true;      // false after the interface went down or away
    bool gone = false;        // the interface was deleted
    uint64_t tx_packets = 0;  // frames handed to the kernel
    uint64_t tx_bytes = 0;    // their bytes, MAC header included
    uint64_t tx_errors = 0;   // frames refused by the driver (too long, unbound, short)
    uint64_t tx_dropped = 0;  // frames the kernel refused (interface down or away)
    uint64_t rx_packets = 0;  // frames read from the ring
    uint64_t rx_bytes = 0;
    uint64_t rx_delivered = 0;   // copies handed to streams
    uint64_t rx_unclaimed = 0;   // frames no bound stream wanted
    uint64_t rx_filtered = 0;    // unicast frames for another MAC
    uint64_t rx_dropped = 0;     // copies dropped: stream above full or no memory
    uint64_t rx_errors = 0;      // frames shorter than a MAC header
    uint64_t rx_oversize = 0;    // frames longer than the MTU, or truncated by the ring
    uint64_t rx_ring_drops = 0;  // frames lost because the ring was full (kernel's count)
    size_t streams = 0;          // streams attached now
};

// Registers the driver (clone node "pkt").  0 or an errno value.
int pktdrv_install();
// Unregisters it; EBUSY while a pkt stream is open.
int pktdrv_uninstall();

// Binds unit ppa (interface "pkt<ppa>") to cfg.ifname: opens the packet
// socket in the calling thread's network namespace, maps its ring, and
// starts receiving.  0, EEXIST when the unit exists, EINVAL for a bad
// configuration, ENOTSUP without the real-time engine, ENODEV for an
// unknown interface, or the errno of the socket call that failed (EPERM
// without the capability).  *why, when given, gets a message.
int pktdrv_add_unit(uint32_t ppa, const PktUnitConfig &cfg, std::string *why = nullptr);
// Stops receiving, closes the socket and unmaps the ring; ENXIO when
// unknown, EBUSY while a stream is attached.
int pktdrv_remove_unit(uint32_t ppa);
std::vector<uint32_t> pktdrv_units();
// "pkt<ppa>".
std::string pktdrv_ifname(uint32_t ppa);
std::optional<PktUnitStats> pktdrv_unit_stats(uint32_t ppa);

// Receives a frame on unit ppa as the ring walk does: wire_len is the
// frame's length on the wire, frame the bytes the ring holds (possibly
// fewer).  Returns the number of streams it reached, or -ENXIO / -ENOMEM.
int pktdrv_inject(uint32_t ppa, std::span<const uint8_t> frame, size_t wire_len);

}  // namespace kr
