// Reading a classic pcap capture record by record, for korvo-replay.
//
// The reader is our own rather than a capture library's, because a replay
// must say precisely what is wrong with a damaged file and where (record
// number and file offset), and must be able to step over one bad record
// and go on.  Both byte orders, microsecond and nanosecond time stamps;
// link types Ethernet and raw IPv4.
//
// Problems are of two strengths.  A bad file header (short, wrong magic,
// an unsupported link type) ends reading before the first record.  A bad
// record is reported with its number (the first record is record 1) and the
// offset of its header in the file; the caller may then skip it and ask
// for the next one, except where the file ends inside the record, which
// ends the capture either way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace korvo_replay {

inline constexpr uint32_t kLinkEthernet = 1;  // LINKTYPE_ETHERNET
inline constexpr uint32_t kLinkRaw = 101;     // LINKTYPE_RAW: IPv4 (or IPv6) from the first byte
inline constexpr uint32_t kLinkIpv4 = 228;    // LINKTYPE_IPV4

struct Record {
    uint64_t index = 0;         // 1 for the first record of the file
    uint64_t offset = 0;        // bytes from the start of the file to its record header
    int64_t time_ns = 0;        // capture clock, ns
    uint32_t orig_len = 0;      // bytes the packet had on the wire
    std::vector<uint8_t> data;  // the bytes captured (at most the snap length)
};

class CaptureReader {
public:
    enum class Result {
        record,  // *rec holds the next record
        end,     // the file ended cleanly
        bad,     // this record is bad (error() says why); next() goes on after it
        fatal,   // the file header is bad or the file ends inside a record: no more records
    };

    CaptureReader() = default;
    ~CaptureReader();
    CaptureReader(const CaptureReader &) = delete;
    CaptureReader &operator=(const CaptureReader &) = delete;

    // Opens the file and reads its header; false with error() set.
    bool open(const std::string &path);
    // The next record.  On bad and fatal, error() names the record and the
    // problem ("record 3 at offset 1056: ...").
    Result next(Record *rec);

    const std::string &error() const noexcept { return error_; }
    uint32_t linktype() const noexcept { return linktype_; }
    uint32_t snaplen() const noexcept { return snaplen_; }
    bool nanosecond() const noexcept { return nsec_; }
    // Bytes of the file and bytes read so far (for progress).
    uint64_t file_size() const noexcept { return size_; }
    uint64_t position() const noexcept { return pos_; }

private:
    bool read_exact(void *buf, size_t n, size_t *got);
    uint32_t u32(const uint8_t *p) const noexcept;

    std::FILE *f_ = nullptr;
    std::string error_;
    bool swapped_ = false;
    bool nsec_ = false;
    uint32_t linktype_ = 0;
    uint32_t snaplen_ = 0;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
    uint64_t index_ = 0;
    bool have_prev_ = false;
    int64_t prev_ns_ = 0;
    bool done_ = false;
};

}  // namespace korvo_replay
