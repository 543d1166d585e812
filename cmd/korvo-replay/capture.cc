// Classic pcap: a 24-byte file header (magic, version, zone, accuracy,
// snap length, link type), then records of a 16-byte header (seconds,
// micro- or nanoseconds, captured length, original length) and the
// captured bytes.  The magic's byte order is the file's.
#include "capture.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>

namespace korvo_replay {

namespace {

// Compared with the first four bytes as the host loads them. A match found only after swapping
// means the file has the other byte order, and u32() then swaps its header fields.
constexpr uint32_t kMagicUsec = 0xa1b2c3d4U;
constexpr uint32_t kMagicNsec = 0xa1b23c4dU;
constexpr size_t kFileHeader = 24;
constexpr size_t kRecordHeader = 16;
// No link frame is longer; a larger length is damage, and is not to be
// allocated when the file's size is unknown (a pipe).
constexpr uint32_t kMaxRecord = 262144;

uint32_t bswap(uint32_t v) noexcept {
    return __builtin_bswap32(v);
}

// The remainder is padded to nine digits, so 1000000005 gives "1.000000005 s" and not "1.5 s".
std::string seconds_text(int64_t ns) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld.%09lld s", static_cast<long long>(ns / 1000000000),
                  static_cast<long long>(ns % 1000000000));
    return buf;
}

}  // namespace

// open() returns false without closing the handle when the header is bad, so it is released here
// in that case too.
CaptureReader::~CaptureReader() {
    if (f_ != nullptr) {
        std::fclose(f_);
    }
}

// Copies the bytes because p may be unaligned. swapped_ must be settled first, so open() loads the
// magic itself without this method.
uint32_t CaptureReader::u32(const uint8_t *p) const noexcept {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return swapped_ ? bswap(v) : v;
}

// pos_ also advances by a short read, so it stays the true file offset. The count in got lets
// next() tell a clean end (0 bytes) from a cut header.
bool CaptureReader::read_exact(void *buf, size_t n, size_t *got) {
    *got = std::fread(buf, 1, n, f_);
    pos_ += *got;
    return *got == n;
}

bool CaptureReader::open(const std::string &path) {
    f_ = std::fopen(path.c_str(), "rb");
    if (f_ == nullptr) {
        error_ = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // A pipe reports size 0, which next() takes as "size unknown". The directory test is needed
    // because fopen() can succeed on a directory for reading.
    if (fstat(fileno(f_), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error_ = "it is a directory, not a capture";
            return false;
        }
        size_ = static_cast<uint64_t>(st.st_size);
    }
    uint8_t h[kFileHeader];
    size_t got = 0;
    if (!read_exact(h, sizeof h, &got)) {
        error_ = "truncated file header (" + std::to_string(got) + " of 24 bytes)";
        return false;
    }
    uint32_t magic;
    std::memcpy(&magic, h, sizeof magic);
    if (magic == kMagicUsec || magic == kMagicNsec) {
        swapped_ = false;
    } else if (bswap(magic) == kMagicUsec || bswap(magic) == kMagicNsec) {
        swapped_ = true;
        // Brought to host order so that the nanosecond test below holds for either byte order.
        magic = bswap(magic);
    } else {
        char buf[96];
        std::snprintf(buf, sizeof buf, "not a pcap capture (magic 0x%08x at offset 0)", magic);
        error_ = buf;
        return false;
    }
    nsec_ = magic == kMagicNsec;
    snaplen_ = u32(h + 16);
    linktype_ = u32(h + 20) & 0x0fffffffU;  // the upper bits carry FCS flags
    if (linktype_ != kLinkEthernet && linktype_ != kLinkRaw && linktype_ != kLinkIpv4) {
        error_ = "link type " + std::to_string(linktype_) +
                 " is not supported (Ethernet 1 and raw IP 101 or 228 are)";
        return false;
    }
    return true;
}

// Fatal checks come before or during the data read, "bad" ones after it. By then the record's
// bytes are consumed and the file stands at the next header, which is what lets a caller go on
// after bad.
CaptureReader::Result CaptureReader::next(Record *rec) {
    if (done_) {
        return Result::end;
    }
    const uint64_t at = pos_;
    // Bad records are counted too. The first header is at offset 24; if it captured 1000 bytes,
    // record 2 is at 24 + 16 + 1000 = 1040.
    const uint64_t index = ++index_;
    const std::string where = "record " + std::to_string(index) + " at offset " + std::to_string(at) + ": ";
    uint8_t h[kRecordHeader];
    size_t got = 0;
    if (!read_exact(h, sizeof h, &got)) {
        done_ = true;
        if (got == 0) {
            return Result::end;
        }
        error_ = where + "truncated record header (" + std::to_string(got) + " of 16 bytes)";
        return Result::fatal;
    }
    const uint32_t sec = u32(h);
    const uint32_t frac = u32(h + 4);
    const uint32_t incl = u32(h + 8);
    const uint32_t orig = u32(h + 12);
    // Records that promise more than the file holds end the capture, whatever
    // else is wrong with them: their length cannot be trusted to find the next.
    const uint64_t left = size_ > pos_ ? size_ - pos_ : 0;
    // In a 100-byte file the first record's header ends at 40, leaving 60: a length of 61 is
    // fatal, 60 passes.
    if (size_ != 0 && incl > left) {
        done_ = true;
        error_ = where + "truncated record data (" + std::to_string(left) + " of " + std::to_string(incl) +
                 " bytes)";
        return Result::fatal;
    }
    if (incl > kMaxRecord) {
        done_ = true;
        error_ = where + "captured length " + std::to_string(incl) + " is not a packet's";
        return Result::fatal;
    }
    // The caller's buffer is overwritten here even if the record then proves bad, while the other
    // fields keep their old values. Use *rec only after Result::record.
    rec->data.resize(incl);
    if (!read_exact(rec->data.data(), incl, &got)) {
        done_ = true;
        error_ = where + "truncated record data (" + std::to_string(got) + " of " + std::to_string(incl) +
                 " bytes)";
        return Result::fatal;
    }
    if (incl == 0) {
        error_ = where + "captured length 0: the record holds no packet";
        return Result::bad;
    }
    // A snap length of 0 in the file header means no limit is checked.
    if (snaplen_ != 0 && incl > snaplen_) {
        error_ = where + "captured length " + std::to_string(incl) + " above the snap length " +
                 std::to_string(snaplen_);
        return Result::bad;
    }
    if (incl > orig) {
        error_ = where + "captured length " + std::to_string(incl) + " above the original length " +
                 std::to_string(orig);
        return Result::bad;
    }
    if (frac >= (nsec_ ? 1000000000U : 1000000U)) {
        error_ = where + "time stamp fraction " + std::to_string(frac) + " is not below one second";
        return Result::bad;
    }
    // Widened before multiplying: the largest 32-bit second count gives about 4.3e18 ns, which
    // fits in int64_t. Second 2 with fraction 500000 in a microsecond file gives 2500000000.
    const int64_t ns =
        static_cast<int64_t>(sec) * 1000000000 + (nsec_ ? frac : static_cast<int64_t>(frac) * 1000);
    // Equal times pass. prev_ns_ moves only on good records, so after times 5, 3, 4 both 3 and 4
    // are bad against 5.
    if (have_prev_ && ns < prev_ns_) {
        error_ = where + "time stamp " + seconds_text(ns) + " goes back before the previous record's " +
                 seconds_text(prev_ns_);
        return Result::bad;
    }
    have_prev_ = true;
    prev_ns_ = ns;
    rec->index = index;
    rec->offset = at;
    rec->time_ns = ns;
    rec->orig_len = orig;
    return Result::record;
}

}  // namespace korvo_replay
