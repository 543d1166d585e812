// Replaying a capture file on a simeth link (see platform/pcapsrc.h).
//
// The file is read with libpcap, once to check it whole and then record by
// record as the replay goes (each round of a loop checks and opens it
// again).  The check also walks the record headers of a pcap file itself:
// libpcap silently cuts a record longer than the file's snap length.  One record is read
// ahead; an engine timer fires at its due time, sends it down the ip
// stream (from the stream head, through ip's write put procedure, which
// passes data on) or injects it into the unit as a received frame, reads
// the next record and arms the timer for it.
//
// Locking: State::mu guards everything of a replay; the timer callback
// holds it while it sends, so stop() returns only once no record is in
// flight, and a callback that fires after stop() finds stopped set and
// touches nothing.  No platform lock is held meanwhile: sending goes
// through the stream head and simeth_inject like any caller's.

#include <platform/engine.h>
#include <platform/ipmod.h>
#include <platform/pcapsrc.h>
#include <platform/simeth.h>

#include <sys/cmn_err.h>
#include <sys/dlpi.h>
#include <sys/stream.h>

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace kr {
namespace {

constexpr hrtime_t kMinLoopGap = 1'000'000;  // ns between the last record and the next round
constexpr MacAddr kRemoteMac = {0x02, 0x70, 0x63, 0x61, 0x70, 0x01};  // source of inbound frames

struct PcapCloser {
    void operator()(pcap_t *p) const noexcept { pcap_close(p); }
};
using PcapPtr = std::unique_ptr<pcap_t, PcapCloser>;

uint16_t be16_at(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t be32_at(const uint8_t *p) {
    return static_cast<uint32_t>(be16_at(p)) << 16 | be16_at(p + 2);
}

bool ip_linktype(int dlt) {
    return dlt == DLT_EN10MB || dlt == DLT_RAW
#ifdef DLT_IPV4
           || dlt == DLT_IPV4
#endif
        ;
}

PcapPtr open_capture(const std::string &path, std::string *err) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
    if (p == nullptr) {
        *err = path + ": not a readable pcap or pcapng capture: " + errbuf;
        return nullptr;
    }
    const int dlt = pcap_datalink(p);
    if (!ip_linktype(dlt)) {
        const char *name = pcap_datalink_val_to_name(dlt);
        *err = path + ": link type " + (name != nullptr ? name : "?") + " (" + std::to_string(dlt) +
               ") is neither Ethernet nor raw IP";
        pcap_close(p);
        return nullptr;
    }
    return PcapPtr(p);
}

// One record: 1 with *h and *data set, 0 at the end of the file, -1 with
// *err naming the file and the record (number recno, from 1).
int next_record(pcap_t *p, const std::string &path, uint64_t recno, pcap_pkthdr **h, const u_char **data,
                std::string *err) {
    const int rc = pcap_next_ex(p, h, data);
    if (rc == PCAP_ERROR_BREAK) {
        return 0;
    }
    if (rc != 1) {
        *err = path + ": record " + std::to_string(recno) + ": " + pcap_geterr(p);
        return -1;
    }
    return 1;
}

// libpcap cuts a record of a pcap file that is longer than the file's
// snap length to that length and skips the rest (it refuses such a record
// of a pcapng file itself), which makes it look like a packet captured
// short.  Such a file is broken: this walks the record headers of a pcap
// file that libpcap has accepted and finds the first such record.  true
// when there is none, and for pcapng files.
bool snap_lengths_hold(const std::string &path, std::string *err) {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) {
        *err = path + ": " + std::strerror(errno);
        return false;
    }
    auto read = [&f](void *buf, size_t n) { return std::fread(buf, 1, n, f.get()) == n; };
    uint8_t h[24];
    if (!read(h, sizeof h)) {
        return true;
    }
    const uint32_t magic = static_cast<uint32_t>(h[3]) << 24 | h[2] << 16 | h[1] << 8 | h[0];
    const bool swap = magic == 0xd4c3b2a1U || magic == 0x4d3cb2a1U;
    if (!swap && magic != 0xa1b2c3d4U && magic != 0xa1b23c4dU) {
        return true;  // pcapng
    }
    auto u32 = [swap](const uint8_t *p) {
        return swap ? static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]
                    : static_cast<uint32_t>(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
    };
    const uint32_t snap = u32(h + 16);
    uint8_t r[16];
    for (uint64_t rec = 1; read(r, sizeof r); rec++) {
        const uint32_t caplen = u32(r + 8);
        if (snap != 0 && caplen > snap) {
            *err = path + ": record " + std::to_string(rec) + ": " + std::to_string(caplen) +
                   " captured bytes, more than the snap length of " + std::to_string(snap);
            return false;
        }
        if (std::fseek(f.get(), caplen, SEEK_CUR) != 0) {
            return true;
        }
    }
    return true;
}

hrtime_t ts_ns(const pcap_pkthdr *h) {
    // Opened with nanosecond precision: tv_usec holds ns.
    return static_cast<hrtime_t>(h->ts.tv_sec) * 1'000'000'000 + static_cast<hrtime_t>(h->ts.tv_usec);
}

enum class Kind { ip, not_ip, cut };

// The IPv4 datagram of a record: its first `total length` bytes after the
// link header.  *src and *dst are its addresses (host order).
Kind datagram_of(int dlt, const pcap_pkthdr *h, const u_char *data, const uint8_t **dg, size_t *len,
                 uint32_t *src, uint32_t *dst) {
    const uint8_t *p = data;
    size_t n = h->caplen;
    if (dlt == DLT_EN10MB) {
        if (n < kEtherHeaderLen) {
            return Kind::not_ip;
        }
        uint16_t type = be16_at(p + 12);
        size_t off = kEtherHeaderLen;
        if (type == 0x8100 && n >= kEtherHeaderLen + 4) {  // one VLAN tag
            type = be16_at(p + 16);
            off += 4;
        }
        if (type != kEtherTypeIpv4) {
            return Kind::not_ip;
        }
        p += off;
        n -= off;
    }
    if (n < 20 || (p[0] >> 4) != 4) {
        return Kind::not_ip;
    }
    const size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
    const size_t total = be16_at(p + 2);
    if (ihl < 20 || total < ihl) {
        return Kind::not_ip;
    }
    *dg = p;
    *len = total;
    *src = be32_at(p + 12);
    *dst = be32_at(p + 16);
    return total <= n ? Kind::ip : Kind::cut;
}

}  // namespace

bool pcap_check(const std::string &path, PcapSummary *sum, std::string *err) {
    PcapPtr p = open_capture(path, err);
    if (!p) {
        return false;
    }
    *sum = PcapSummary{};
    sum->linktype = pcap_datalink(p.get());
    for (;;) {
        pcap_pkthdr *h = nullptr;
        const u_char *data = nullptr;
        const int rc = next_record(p.get(), path, sum->records + 1, &h, &data, err);
        if (rc < 0) {
            return false;
        }
        if (rc == 0) {
            return snap_lengths_hold(path, err);
        }
        const hrtime_t t = ts_ns(h);
        if (sum->records == 0) {
            sum->first = t;
        }
        sum->last = t;
        sum->records++;
        const uint8_t *dg;
        size_t len;
        uint32_t src, dst;
        if (!sum->have_source && datagram_of(sum->linktype, h, data, &dg, &len, &src, &dst) != Kind::not_ip) {
            sum->have_source = true;
            sum->first_source = src;
        }
    }
}

struct PcapReplay::State {
    std::mutex mu;
    Stream *ip = nullptr;
    PcapReplayConfig cfg;
    PcapSummary sum;
    uint32_t mtu = 0;
    MacAddr local_mac{};
    std::vector<uint8_t> mac_hdr;  // the fast-path header; empty: DL_UNITDATA_REQ
    PcapPtr pc;                    // the file being replayed
    uint64_t recno = 0;            // records read in this round
    hrtime_t base = 0;             // engine ns of the capture's first time in this round
    hrtime_t period = 0;           // engine ns from one round to the next
    pcap_pkthdr head{};            // the record read ahead
    std::vector<uint8_t> data;     // its bytes
    uint64_t timer = 0;            // pending engine timer, 0 none
    bool stopped = false;
    bool warned = false;  // the MTU warning was given
    PcapReplayStats stats;

    hrtime_t due(const pcap_pkthdr &h) const {
        return base + static_cast<hrtime_t>(static_cast<double>(ts_ns(&h) - sum.first) / cfg.speed);
    }
    void end(const std::string &error);
    bool read_ahead();
    void arm(const std::shared_ptr<State> &self);
    void send();
    void fire(const std::shared_ptr<State> &self);
};

// Ends the replay (error: why, traced on the console).  mu held.
void PcapReplay::State::end(const std::string &error) {
    stats.finished = true;
    stats.error = error;
    pc.reset();
    if (!error.empty()) {
        cmn_err(CE_WARN, "pcap replay stopped: %s", error.c_str());
    }
}

// Reads the next record into head and data, opening the file again for
// the next round at its end when looping.  false when the replay ended.
// mu held.
bool PcapReplay::State::read_ahead() {
    for (int tries = 0; tries < 2; tries++) {
        if (!pc) {
            // Each round checks the file whole again: it may have changed.
            std::string err;
            PcapSummary again;
            if (stats.rounds != 0 && !pcap_check(cfg.path, &again, &err)) {
                end(err);
                return false;
            }
            pc = open_capture(cfg.path, &err);
            if (!pc) {
                end(err);
                return false;
            }
            recno = 0;
            if (stats.rounds != 0) {
                base += period;
            }
            stats.rounds++;
        }
        pcap_pkthdr *h = nullptr;
        const u_char *d = nullptr;
        std::string err;
        const int rc = next_record(pc.get(), cfg.path, recno + 1, &h, &d, &err);
        if (rc < 0) {
            end(err);
            return false;
        }
        if (rc == 1) {
            recno++;
            stats.records++;
            head = *h;
            data.assign(d, d + h->caplen);
            return true;
        }
        pc.reset();
        if (!cfg.loop || recno == 0) {
            end("");
            return false;
        }
    }
    end("");
    return false;
}

void PcapReplay::State::arm(const std::shared_ptr<State> &self) {
    std::weak_ptr<State> w = self;
    timer = current_engine().add_timer(std::max(due(head), current_engine().now()), [w] {
        if (std::shared_ptr<State> s = w.lock()) {
            s->fire(s);
        }
    });
}

// Sends the record read ahead on its side.  mu held.
void PcapReplay::State::send() {
    const uint8_t *dg;
    size_t len;
    uint32_t src, dst;
    const Kind k = datagram_of(sum.linktype, &head, data.data(), &dg, &len, &src, &dst);
    if (k == Kind::not_ip) {
        stats.skipped++;
        return;
    }
    if (len > mtu) {
        stats.oversize++;
        if (!warned) {
            warned = true;
            cmn_err(CE_WARN,
                    "pcap replay %s: record %llu: a %zu-byte packet is longer than the MTU of %s (%u bytes); "
                    "such records are skipped",
                    cfg.path.c_str(), static_cast<unsigned long long>(recno), len,
                    simeth_ifname(cfg.ppa).c_str(), mtu);
        }
        return;
    }
    if (k == Kind::cut) {
        stats.skipped++;
        return;
    }
    auto local = [this](uint32_t a) {
        return std::any_of(cfg.local.begin(), cfg.local.end(),
                           [a](const Ipv4Net &n) { return n.contains(a); });
    };
    if (local(src)) {
        if (canputnext(ip->top_wq()) == 0) {
            stats.not_sent++;
            return;
        }
        mblk_t *mp = nullptr;
        if (!mac_hdr.empty()) {
            mp = allocb(mac_hdr.size() + len, BPRI_MED);
            if (mp != nullptr) {
                std::memcpy(mp->b_wptr, mac_hdr.data(), mac_hdr.size());
                std::memcpy(mp->b_wptr + mac_hdr.size(), dg, len);
                mp->b_wptr += mac_hdr.size() + len;
            }
        } else {
            const size_t addr_off = sizeof(dl_unitdata_req_t);
            mp = allocb(addr_off + 8, BPRI_MED);
            mblk_t *d = allocb(len, BPRI_MED);
            if (mp == nullptr || d == nullptr) {
                if (mp != nullptr) {
                    freemsg(mp);
                }
                if (d != nullptr) {
                    freemsg(d);
                }
                mp = nullptr;
            } else {
                DB_TYPE(mp) = M_PROTO;
                dl_unitdata_req_t r{};
                r.dl_primitive = DL_UNITDATA_REQ;
                r.dl_dest_addr_length = 8;
                r.dl_dest_addr_offset = addr_off;
                std::memcpy(mp->b_wptr, &r, sizeof r);
                std::memcpy(mp->b_wptr + addr_off, kEtherBroadcast.data(), 6);
                const uint16_t sap = kEtherTypeIpv4;
                std::memcpy(mp->b_wptr + addr_off + 6, &sap, sizeof sap);
                mp->b_wptr += addr_off + 8;
                std::memcpy(d->b_wptr, dg, len);
                d->b_wptr += len;
                mp->b_cont = d;
            }
        }
        if (mp == nullptr) {
            stats.not_sent++;
            return;
        }
        ip->write(mp);
        stats.sent_out++;
        stats.bytes += len;
    } else if (local(dst)) {
        std::vector<uint8_t> frame(kEtherHeaderLen + len);
        std::memcpy(frame.data(), local_mac.data(), 6);
        std::memcpy(frame.data() + 6, kRemoteMac.data(), 6);
        frame[12] = static_cast<uint8_t>(kEtherTypeIpv4 >> 8);
        frame[13] = static_cast<uint8_t>(kEtherTypeIpv4 & 0xff);
        std::memcpy(frame.data() + kEtherHeaderLen, dg, len);
        if (simeth_inject(cfg.ppa, frame) <= 0) {
            stats.not_sent++;
            return;
        }
        stats.sent_in++;
        stats.bytes += len;
    } else {
        stats.skipped++;
    }
}

// The timer: sends the record that is due, reads the next one and arms
// for it.  Engine timer context.
void PcapReplay::State::fire(const std::shared_ptr<State> &self) {
    PcapReplayStats done;
    {
        std::lock_guard g(mu);
        timer = 0;
        if (stopped || stats.finished) {
            return;
        }
        send();
        if (read_ahead()) {
            arm(self);
            return;
        }
        done = stats;
    }
    if (cfg.on_end) {
        cfg.on_end(done);
    }
}

PcapReplay::PcapReplay(std::shared_ptr<State> st) : st_(std::move(st)) {}

std::unique_ptr<PcapReplay> PcapReplay::start(Stream &ip, const PcapReplayConfig &cfg, std::string *err) {
    if (!(cfg.speed > 0)) {
        *err = cfg.path + ": the speed must be above 0";
        return nullptr;
    }
    std::optional<PlumbStatus> ps = ip_plumb_status(ip);
    if (!ps || !ps->done()) {
        *err = cfg.path + ": the ip stream of " + simeth_ifname(cfg.ppa) + " is not plumbed";
        return nullptr;
    }
    auto st = std::make_shared<State>();
    if (!pcap_check(cfg.path, &st->sum, err)) {
        return nullptr;
    }
    st->ip = &ip;
    st->cfg = cfg;
    if (st->cfg.local.empty() && st->sum.have_source) {
        st->cfg.local.push_back(Ipv4Net{st->sum.first_source, 0xffffffffU});
    }
    st->mtu = ps->max_sdu;
    st->local_mac = ps->local_mac;
    st->mac_hdr = ps->mac_hdr;
    const hrtime_t span = st->sum.last - st->sum.first;
    const hrtime_t gap = st->sum.records > 1 ? span / static_cast<hrtime_t>(st->sum.records - 1) : 0;
    st->period = static_cast<hrtime_t>(static_cast<double>(span) / cfg.speed) +
                 std::max(static_cast<hrtime_t>(static_cast<double>(gap) / cfg.speed), kMinLoopGap);
    st->base = std::max(cfg.start, current_engine().now());
    bool ended = false;
    {
        std::lock_guard g(st->mu);
        if (st->read_ahead()) {
            st->arm(st);
        } else {
            ended = true;  // no record at all
        }
    }
    if (ended && st->cfg.on_end) {
        st->cfg.on_end(st->stats);
    }
    return std::unique_ptr<PcapReplay>(new PcapReplay(std::move(st)));
}

PcapReplay::~PcapReplay() {
    stop();
}

void PcapReplay::stop() {
    std::lock_guard g(st_->mu);
    if (st_->stopped) {
        return;
    }
    st_->stopped = true;
    if (st_->timer != 0 && have_engine()) {
        (void)current_engine().cancel_timer(st_->timer);
    }
    st_->timer = 0;
    st_->pc.reset();
}

PcapReplayStats PcapReplay::stats() const {
    std::lock_guard g(st_->mu);
    return st_->stats;
}

}  // namespace kr
