// The simulated Ethernet driver "simeth": a DLPI style-2 provider whose
// units (simeth0, simeth1, ...) are configured from C++ and whose frames go
// to a configurable far end instead of a wire.
//
// Streams: every open of the clone node "simeth" is a new stream; a
// DL_ATTACH_REQ names the unit (PPA), a DL_BIND_REQ the Ethernet type.
//
// Line model: each unit has one line shared by the streams attached to it.
// A frame occupies the line for max(frame bytes, 60) * 8 / rate_bps seconds,
// where frame bytes count the 14-byte MAC header and the payload (preamble,
// frame check sequence and inter-frame gap are not modelled).  Frames wait
// on their stream's write queue while the line is busy, so the queue's water
// marks (and canputnext above the driver) show the real backlog.  A frame is
// handed to the far end when its transmission starts.
//
// Far ends: nothing (frames vanish; the default), a peer unit (frames are
// received there as from a wire), a segment of units (each frame of one
// reaches all the others, as on a hub), a counting sink, a pcap capture
// file, or a function that watches each frame go (a tap).
//
// Beyond the SAP it is bound to, a stream may ask for every SAP and every
// destination (DL_PROMISCON_REQ with DL_PROMISC_SAP, DL_PROMISC_PHYS) and
// for raw frames (the DLIOCRAW ioctl: frames come up whole, MAC header
// first, as M_DATA).
//
// Every call here is callable from any thread that is not inside a put or
// service procedure of a simeth stream; none blocks for long.
#pragma once

#include <sys/ktypes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kr {

using MacAddr = std::array<uint8_t, 6>;

inline constexpr size_t kEtherHeaderLen = 14;  // destination, source, type
inline constexpr size_t kEtherMinFrame = 60;   // shortest frame on the line, bytes
inline constexpr uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr uint16_t kEtherTypeArp = 0x0806;
inline constexpr MacAddr kEtherBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct SimethUnitConfig {
    MacAddr mac{0x02, 0, 0, 0, 0, 0};  // the unit's address
    uint64_t rate_bps = 10'000'000;    // line rate, bit/s (see the line model); 0 = no limit
    uint32_t mtu = 1500;               // largest payload (MAC header excluded), bytes
    size_t hiwat = 16384;              // write queue high-water mark of each stream, bytes
    size_t lowat = 4096;               // write queue low-water mark, bytes
    // The interface takes unicast frames for any MAC (as a bridge's ports
    // do).  Only streams that asked for DL_PROMISC_PHYS receive those; the
    // simulated line has no address filter of its own, so such a stream
    // receives them on any unit.
    bool promiscuous = false;
};

struct SimethCount {
    uint64_t packets = 0;
    uint64_t bytes = 0;  // frame bytes, MAC header included
};

struct SimethFrame {
    hrtime_t time = 0;           // gethrtime() when the frame reached the sink, ns
    std::vector<uint8_t> bytes;  // the whole frame, MAC header first
};

struct SimethSinkStats {
    uint64_t packets = 0;
    uint64_t bytes = 0;                       // frame bytes, MAC header included
    hrtime_t first = 0;                       // ns of the first frame (0: none yet)
    hrtime_t last = 0;                        // ns of the last frame
    std::map<uint16_t, SimethCount> by_type;  // by the type/length field of the frame
    std::vector<SimethFrame> frames;          // the last keep_frames frames, oldest first
};

struct SimethUnitStats {
    uint64_t tx_packets = 0;  // frames put on the line
    uint64_t tx_bytes = 0;    // their bytes, MAC header included
    uint64_t tx_errors = 0;   // frames refused by the driver (too long, unbound, short)
    uint64_t rx_packets = 0;  // frames that arrived from the wire
    uint64_t rx_bytes = 0;
    uint64_t rx_delivered = 0;  // copies handed to streams
    uint64_t rx_unclaimed = 0;  // frames no bound stream wanted
    uint64_t rx_filtered = 0;   // unicast frames for another MAC
    uint64_t rx_dropped = 0;    // copies dropped: stream above full or no memory
    uint64_t rx_errors = 0;     // frames shorter than a MAC header
    size_t streams = 0;         // streams attached now
};

// Registers the driver with the platform and attaches it (creates the
// clone node "simeth").  0 or an errno value.  Not thread-safe against
// simeth_uninstall.
int simeth_install();
// Detaches and unregisters it; EBUSY while a simeth stream is open.
int simeth_uninstall();

// Configures unit ppa (interface "simeth<ppa>").  0, EEXIST when it exists,
// EINVAL for a bad configuration (mtu 0, lowat above hiwat).
int simeth_add_unit(uint32_t ppa, const SimethUnitConfig &cfg);
// Removes a unit and closes its capture file; ENXIO when unknown, EBUSY
// while a stream is attached to it.
int simeth_remove_unit(uint32_t ppa);
// Configured units, ascending.
std::vector<uint32_t> simeth_units();
// "simeth<ppa>".
std::string simeth_ifname(uint32_t ppa);

// Far end of unit ppa.  Each call replaces the previous far end (closing a
// capture file).  0, ENXIO when a unit is unknown, or an errno value from
// opening the file.
int simeth_set_discard(uint32_t ppa);
// Frames of unit from arrive at unit to (which may be from itself).  The
// peer is looked up per frame: removing it later drops the frames.
int simeth_set_peer(uint32_t from, uint32_t to);
// simeth_set_peer both ways.
int simeth_connect(uint32_t a, uint32_t b);
// Makes the units one segment: a frame sent by any of them arrives at every
// other (copies).  EINVAL for fewer than two units or one given twice.
int simeth_set_segment(const std::vector<uint32_t> &units);
// Counts frames; keeps the last keep_frames of them.
int simeth_set_sink(uint32_t ppa, size_t keep_frames = 0);
// Hands every frame to a function as its transmission starts: the start
// time (ns), the frame's first block (the whole MAC header at least) and
// the frame's length in bytes.  For tools that follow frames through the
// line without copying them.  The function runs with the driver's lock
// held on the sending stream's engine thread: it must not call back into
// simeth.  EINVAL for an empty function.
using SimethTap = std::function<void(hrtime_t start, std::span<const uint8_t> head, size_t len)>;
int simeth_set_tap(uint32_t ppa, SimethTap tap);
// Writes frames to a new pcap file (link type Ethernet, microsecond
// timestamps from gethrtime).  The file is flushed by simeth_flush_capture
// and closed when the far end changes or the unit goes.
int simeth_set_pcap(uint32_t ppa, const std::string &path);
int simeth_flush_capture(uint32_t ppa);

// Counters of a sink far end (empty when the unit is unknown or its far end
// is not a sink) and their reset.
std::optional<SimethSinkStats> simeth_sink_stats(uint32_t ppa);
int simeth_clear_sink(uint32_t ppa);
std::optional<SimethUnitStats> simeth_unit_stats(uint32_t ppa);

// Receives a frame on unit ppa as if it came from the wire.  Returns the
// number of streams it was delivered to, or -ENXIO / -ENOMEM.
int simeth_inject(uint32_t ppa, std::span<const uint8_t> frame);

}  // namespace kr
