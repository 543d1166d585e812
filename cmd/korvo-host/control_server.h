// The control device "korvo" served on a Unix stream socket: one accepted
// connection is one clone open of the device (protocol.h).
#pragma once

#include <platform/engine.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvo_host {

class ControlServer {
public:
    explicit ControlServer(kr::RtEngine &engine) noexcept : engine_(engine) {}
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Binds the socket at path (mode 0666; an existing socket nobody
    // listens on is replaced, anything else is an error), listens and
    // starts accepting on the engine.  Returns false with *err set.
    bool start(const std::string &path, std::string *err);
    // Stops accepting, removes the socket, closes every connection (and
    // with it its control stream) and waits for that, up to 10 s.  Called
    // from a thread that is not an engine worker.  Idempotent.
    void shutdown();
    // Connections open now.
    size_t connections() const;

    struct Conn;

private:
    void on_accept();
    void forget(uint64_t id);

    kr::RtEngine &engine_;
    int listen_fd_ = -1;
    std::string path_;
    mutable std::mutex mu_;
    std::condition_variable gone_;  // a connection was forgotten
    std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns_;
    uint64_t next_id_ = 1;
    bool stopping_ = false;
};

// Writes a line "korvo-host: <text>" to stderr and the log file.
void host_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Opens the log file (created without following links); false with *err.
bool open_log_file(const std::string &path, std::string *err);
void close_log_file();
// Writes a raw line to the log file only.
void log_file_line(const std::string &line);

}  // namespace korvo_host
