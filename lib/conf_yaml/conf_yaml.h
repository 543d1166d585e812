// Reading the YAML files of the tools (the host's topology, korvoctl's
// policies): where a failure is, scalars, numbers, and unknown keys.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace korvo_conf {

// Reads the whole file at path into *text; false with *err naming the path
// and the reason (missing, unreadable, a directory, a read error).
inline bool read_file(const std::string &path, std::string *text, std::string *err) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        *err = "cannot read " + path + ": it is a directory, not a file";
        return false;
    }
    text->clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *err = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        text->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// Reads the file at path into *text when it is a regular file (or a link
// to one) of at most max_bytes; false with *err otherwise: "<what>FILE:
// not a regular file", "<what>FILE: larger than N bytes", and as
// read_file says it for a missing or unreadable path and a directory.
// Nothing blocks on what the path names: a FIFO, a device or a socket is
// refused by stat before it is opened, the open does not wait
// (O_NONBLOCK), the descriptor is checked again, and at most max_bytes + 1
// bytes are read, once, whatever the file grows to meanwhile.
inline bool read_regular_file(const std::string &path, size_t max_bytes, const std::string &what,
                              std::string *text, std::string *err) {
    auto fail = [&](const std::string &why) {
        *err = "cannot read " + path + ": " + why;
        return false;
    };
    auto refuse = [&](const std::string &why) {
        *err = what + path + ": " + why;
        return false;
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return fail(std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        return fail("it is a directory, not a file");
    }
    if (!S_ISREG(st.st_mode)) {
        return refuse("not a regular file");
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return fail(std::strerror(errno));
    }
    const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse("not a regular file");
    }
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return refuse(too_large);
    }
    text->clear();
    text->resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
        if (got == text->size()) {
            if (got > max_bytes) {
                break;
            }
            text->resize(std::min(max_bytes + 1, got * 2 + 4096));
        }
        const ssize_t n = ::read(fd, text->data() + got, text->size() - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return fail(std::strerror(e));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got > max_bytes) {
        text->clear();
        return refuse(too_large);
    }
    text->resize(got);
    return true;
}

// Where in the file a value is ("links[0]: mtu"); fail() writes the
// message with that place to *err and returns false.
struct Ctx {
    std::string where;
    std::string *err;
    bool fail(const std::string &msg) const {
        *err = where + ": " + msg;
        return false;
    }
    Ctx sub(const std::string &w) const { return Ctx{where + ": " + w, err}; }
};

// The text of a scalar node; false for a missing or non-scalar node.
inline bool scalar(const YAML::Node &n, std::string *out) {
    if (!n || !n.IsScalar()) {
        return false;
    }
    *out = n.Scalar();
    return true;
}

// An unsigned number (decimal, 0x hex or 0 octal) of at most max; false
// for anything else, a sign included.
inline bool parse_uint(const std::string &s, uint64_t max, uint64_t *v) {
    if (s.empty() || s[0] == '-') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    unsigned long long x = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || x > max) {
        return false;
    }
    *v = x;
    return true;
}

// A MAC address written as six hex bytes with colons ("02:00:00:00:00:01");
// false for anything else.
inline bool parse_mac(const std::string &s, std::array<uint8_t, 6> *mac) {
    unsigned b[6];
    char tail;
    if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        if (b[i] > 255) {
            return false;
        }
        (*mac)[i] = static_cast<uint8_t>(b[i]);
    }
    return true;
}

// False, with the message "unknown key '<k>'", when the map n has a key
// not in keys.
inline bool check_keys(const YAML::Node &n, std::initializer_list<const char *> keys, const Ctx &c) {
    for (const auto &kv : n) {
        std::string k = kv.first.Scalar();
        bool known = false;
        for (const char *want : keys) {
            known = known || k == want;
        }
        if (!known) {
            return c.fail("unknown key '" + k + "'");
        }
    }
    return true;
}

}  // namespace korvo_conf
