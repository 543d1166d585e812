// Recorded traffic as a source: the IPv4 packets of a capture file (pcap
// or pcapng, as tcpdump and Wireshark write them; link type Ethernet or raw
// IP), replayed on a simeth link plumbed through the "ip" module.
//
// Sides: a packet whose source address is local is sent down the ip
// stream, through whatever sits between ip and the driver (korvo's
// outbound direction) to the link's far end; a packet whose destination is
// local arrives on the unit as from the wire and goes up through the
// inbound direction to ip, which counts it.  So both directions of a
// conversation pass the interface on their own side.  The local addresses
// are given, or else the source of the capture's first IPv4 packet.
//
// Timing: record i is due at start + (t_i - t_first) / speed; with loop the
// capture starts over one period later (its span plus its mean gap between
// records, at least 1 ms).  Each record goes at its own timer expiry, in
// file order.  A packet the stream below does not accept at its time is
// counted as not sent, as ip's own sources do.
//
// Checking: the whole file is read when the replay starts and before each
// further round of a loop.  A file
// libpcap cannot read (wrong magic, truncated header or record), of
// another link type, or with a record longer than its snap length is
// refused with a message naming the file and the record.  Records whose
// packet is longer than the link's MTU (captures of segmentation offload)
// are counted and skipped, with one console warning per replay; records
// that are not IPv4, or hold only part of their datagram, or have no local
// side, are counted and skipped silently.
#pragma once

#include <platform/stream_head.h>

#include <sys/ktypes.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kr {

// A local network: an address and its mask, host byte order.
struct Ipv4Net {
    uint32_t addr = 0;
    uint32_t mask = 0xffffffffU;
    bool contains(uint32_t a) const noexcept { return (a & mask) == (addr & mask); }
};

struct PcapReplayStats {
    uint64_t records = 0;   // records taken from the file (all rounds)
    uint64_t sent_out = 0;  // packets sent down the ip stream
    uint64_t sent_in = 0;   // packets received on the unit
    uint64_t bytes = 0;     // IP bytes of both
    uint64_t not_sent = 0;  // stream below full, unit refused, or no memory
    uint64_t oversize = 0;  // longer than the MTU: skipped
    uint64_t skipped = 0;   // not IPv4, datagram cut short, or no local side
    uint64_t rounds = 0;    // passes over the file begun
    bool finished = false;  // the last record of the last round is done, or an error ended it
    std::string error;      // why the replay ended early; empty otherwise
};

struct PcapReplayConfig {
    std::string path;            // the capture file
    uint32_t ppa = 0;            // the simeth unit the ip stream is plumbed on
    std::vector<Ipv4Net> local;  // empty: the source of the first IPv4 packet
    double speed = 1.0;          // > 0: capture time runs this many times faster
    bool loop = false;           // start over after the last record
    hrtime_t start = 0;          // engine ns of the first record (earlier: at once)
    // Called once, on an engine thread with no lock held, when the replay
    // has ended by itself (the last record done, or an error); not after
    // stop().
    std::function<void(const PcapReplayStats &)> on_end;
};

// Reads the whole capture once: its link type, record count, first and
// last time and first IPv4 source.  false with *err ("FILE: record N: ...")
// when it is refused.  Callable from any thread.
struct PcapSummary {
    int linktype = 0;  // DLT_EN10MB or DLT_RAW
    uint64_t records = 0;
    hrtime_t first = 0;  // ns, capture clock
    hrtime_t last = 0;
    bool have_source = false;
    uint32_t first_source = 0;  // host byte order
};
bool pcap_check(const std::string &path, PcapSummary *sum, std::string *err);

class PcapReplay {
public:
    // Checks the capture (pcap_check), then arms its first record on ip, a
    // plumbed stream with the ip module on unit cfg.ppa.  nullptr with *err
    // when the file is refused, the stream is not plumbed or the speed is
    // not positive.  Call from the thread that owns the stream, with the
    // engine installed.
    static std::unique_ptr<PcapReplay> start(Stream &ip, const PcapReplayConfig &cfg, std::string *err);
    // Stops and waits for a record in progress; the stream may then close.
    ~PcapReplay();
    PcapReplay(const PcapReplay &) = delete;
    PcapReplay &operator=(const PcapReplay &) = delete;

    // Stops for good; idempotent.
    void stop();
    // Counters so far; callable from any thread.
    PcapReplayStats stats() const;

    struct State;

private:
    explicit PcapReplay(std::shared_ptr<State> st);
    std::shared_ptr<State> st_;
};

}  // namespace kr
