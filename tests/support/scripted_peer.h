// A stand-in for korvo-host on a Unix socket, for tests of the client side
// that need replies the kernel cannot be made to give (or does not give
// yet): each ioctl frame is answered through a script, which may also have
// event messages sent up after the acknowledgement.  Frames go out in two
// pieces, split inside the header, as a host whose socket is full writes
// them.
//
// Header-only: it needs the framing of lib/korvo_client, which the test
// support library does not link.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "korvo_wire.h"
#include "protocol.h"

namespace korvo_test {

class ScriptedPeer {
public:
    struct Answer {
        int error = 0;                                  // the module's code
        std::vector<uint8_t> data;                      // reply data
        std::vector<std::vector<uint8_t>> then_events;  // messages sent up after the ACK
    };
    using Script = std::function<Answer(int cmd, const std::vector<uint8_t> &request)>;

    explicit ScriptedPeer(Script script) : script_(std::move(script)) {
        path_ = dir_.path() + "/korvo";
        lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
        EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(lfd_, 1), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        ::shutdown(lfd_, SHUT_RDWR);
        if (int fd = cfd_.load(); fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);  // a client that is still connected
        }
        thread_.join();
        ::close(lfd_);
    }
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    const std::string &path() const noexcept { return path_; }
    const std::string &dir() const noexcept { return dir_.path(); }

private:
    static bool read_all(int fd, void *p, size_t n) {
        auto *b = static_cast<uint8_t *>(p);
        while (n > 0) {
            ssize_t r = ::recv(fd, b, n, 0);
            if (r <= 0) {
                return false;
            }
            b += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    static bool send_split(int fd, const std::vector<uint8_t> &frame) {
        const size_t cut = std::min<size_t>(5, frame.size());
        if (::send(fd, frame.data(), cut, MSG_NOSIGNAL) != static_cast<ssize_t>(cut)) {
            return false;
        }
        // Long enough for the reader to see the first piece alone.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        size_t off = cut;
        while (off < frame.size()) {
            ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            off += static_cast<size_t>(n);
        }
        return true;
    }
    template <typename T>
    static void append(std::vector<uint8_t> &out, const T &v) {
        const size_t at = out.size();
        out.resize(at + sizeof v);
        std::memcpy(out.data() + at, &v, sizeof v);
    }
    void serve() {
        int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        cfd_.store(fd);
        krf_header h;
        while (read_all(fd, &h, sizeof h)) {
            std::vector<uint8_t> payload(h.length);
            if (!read_all(fd, payload.data(), payload.size()) || payload.size() < sizeof(krf_ioctl)) {
                break;
            }
            const auto io = cbq_wire_get<krf_ioctl>(payload.data());
            Answer a =
                script_(io.cmd, std::vector<uint8_t>(payload.begin() + sizeof(krf_ioctl), payload.end()));
            std::vector<uint8_t> out;
            append(out, krf_header{KRF_MAGIC, KRF_VERSION, KRF_ACK,
                                   static_cast<uint32_t>(sizeof(krf_ack) + a.data.size()), h.tag});
            append(out, krf_ack{a.error, 0, static_cast<uint32_t>(a.data.size()), 0});
            out.insert(out.end(), a.data.begin(), a.data.end());
            bool ok = send_split(fd, out);
            for (const std::vector<uint8_t> &ev : a.then_events) {
                std::vector<uint8_t> f;
                append(f, krf_header{KRF_MAGIC, KRF_VERSION, KRF_DATA,
                                     static_cast<uint32_t>(sizeof(krf_data) + ev.size()), 0});
                append(f, krf_data{0 /* M_DATA */, 0});
                f.insert(f.end(), ev.begin(), ev.end());
                ok = ok && send_split(fd, f);
            }
            if (!ok) {
                break;
            }
        }
        cfd_.store(-1);
        ::close(fd);
    }

    Script script_;
    TempDir dir_;
    std::string path_;
    int lfd_ = -1;
    std::atomic<int> cfd_{-1};
    std::thread thread_;
};

}  // namespace korvo_test
