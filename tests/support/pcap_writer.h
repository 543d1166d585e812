// Writes small capture files for tests, byte by byte as the formats lay
// them out: pcap (microsecond or nanosecond time stamps) and pcapng (one
// section, one interface, enhanced packet blocks), so that tests need no
// binary fixtures and can also write what a broken capture looks like.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace korvo_test {

inline constexpr uint16_t kLinkEthernet = 1;
inline constexpr uint16_t kLinkRaw = 101;

struct CaptureRecord {
    int64_t t = 0;               // ns
    std::vector<uint8_t> bytes;  // what was captured
    uint32_t orig_len = 0;       // length on the wire; 0: bytes.size()
};

namespace capture_detail {
inline void le16(std::vector<uint8_t> &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void le32(std::vector<uint8_t> &b, uint32_t v) {
    le16(b, v & 0xffff);
    le16(b, v >> 16);
}
}  // namespace capture_detail

// A pcap file: global header, then each record's header and bytes.
inline std::vector<uint8_t> pcap_bytes(uint16_t linktype, uint32_t snaplen,
                                       const std::vector<CaptureRecord> &recs, bool nano = false) {
    using namespace capture_detail;
    std::vector<uint8_t> b;
    le32(b, nano ? 0xa1b23c4dU : 0xa1b2c3d4U);
    le16(b, 2);
    le16(b, 4);
    le32(b, 0);
    le32(b, 0);
    le32(b, snaplen);
    le32(b, linktype);
    for (const CaptureRecord &r : recs) {
        le32(b, static_cast<uint32_t>(r.t / 1'000'000'000));
        le32(b, static_cast<uint32_t>(r.t % 1'000'000'000 / (nano ? 1 : 1000)));
        le32(b, static_cast<uint32_t>(r.bytes.size()));
        le32(b, r.orig_len != 0 ? r.orig_len : static_cast<uint32_t>(r.bytes.size()));
        b.insert(b.end(), r.bytes.begin(), r.bytes.end());
    }
    return b;
}

// A pcapng file: section header, one interface (microsecond resolution),
// an enhanced packet block per record.
inline std::vector<uint8_t> pcapng_bytes(uint16_t linktype, uint32_t snaplen,
                                         const std::vector<CaptureRecord> &recs) {
    using namespace capture_detail;
    std::vector<uint8_t> b;
    le32(b, 0x0a0d0d0a);
    le32(b, 28);
    le32(b, 0x1a2b3c4d);
    le16(b, 1);
    le16(b, 0);
    le32(b, 0xffffffff);  // section length unknown
    le32(b, 0xffffffff);
    le32(b, 28);
    le32(b, 1);  // interface description block
    le32(b, 20);
    le16(b, linktype);
    le16(b, 0);
    le32(b, snaplen);
    le32(b, 20);
    for (const CaptureRecord &r : recs) {
        const uint32_t pad = static_cast<uint32_t>((4 - r.bytes.size() % 4) % 4);
        const uint32_t total = 32 + static_cast<uint32_t>(r.bytes.size()) + pad;
        const uint64_t us = static_cast<uint64_t>(r.t) / 1000;
        le32(b, 6);  // enhanced packet block
        le32(b, total);
        le32(b, 0);
        le32(b, static_cast<uint32_t>(us >> 32));
        le32(b, static_cast<uint32_t>(us));
        le32(b, static_cast<uint32_t>(r.bytes.size()));
        le32(b, r.orig_len != 0 ? r.orig_len : static_cast<uint32_t>(r.bytes.size()));
        b.insert(b.end(), r.bytes.begin(), r.bytes.end());
        b.insert(b.end(), pad, 0);
        le32(b, total);
    }
    return b;
}

// Writes bytes to path; false when it cannot.
inline bool write_capture(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace korvo_test
