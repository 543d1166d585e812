/*
 * Starts programs as child processes for tests, gathers what they write through pipes and turns
 * the way they ended into one integer. The runners share spawn for the start, read_some for moving
 * pipe bytes into strings and decode_status for the result. Reading goes on while they wait for
 * text or for an exit, because a child blocks once its pipe is full. In the classes a descriptor
 * of -1 means closed, and a pid_ of -1 means there is nothing to signal or reap.
 */
#include "host_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

namespace korvo_test {

namespace {

using Clock = std::chrono::steady_clock;

// argv must not be empty, and argv[0] must be a path, since posix_spawn does not search PATH. A
// negative out_fd or err_fd leaves that stream shared with the parent. Returns -1 when the start
// fails.
pid_t spawn(const std::vector<std::string> &argv, int out_fd, int err_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        // The copy made by dup2 does not inherit O_CLOEXEC, so the child keeps descriptors 1 and 2
        // while the pipe originals close at exec.
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    }
    if (err_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    }
    std::vector<char *> args;
    for (const std::string &a : argv) {
        // The pointers borrow from argv, which outlives the call; the cast only satisfies the char
        // * signature.
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Exit code 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int st) {
    if (WIFEXITED(st)) {
        return WEXITSTATUS(st);
    }
    if (WIFSIGNALED(st)) {
        return 128 + WTERMSIG(st);
    }
    return -1;
}

// Reads what is there; false at end of file.
bool read_some(int fd, std::string *to) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        to->append(buf, static_cast<size_t>(n));
        return true;
    }
    // An interrupted or empty read counts as still open, so the caller polls again; other errors
    // are treated like end of file.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

RunResult run_program(const std::vector<std::string> &argv, std::chrono::milliseconds timeout) {
    RunResult r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return r;
    }
    // The parent closes its write ends right after the start; while it held them, the read ends
    // would never report end of file.
    pid_t pid = spawn(argv, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    auto deadline = Clock::now() + timeout;
    bool out_open = true, err_open = true;
    // Runs until both pipes reach end of file, which needs every holder of a write end to close
    // it, including processes the child started itself. With a failed start it is skipped and
    // status stays -1.
    while ((out_open || err_open) && pid > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        // poll ignores negative descriptors and sets their revents to 0, so a finished pipe drops
        // out without reordering the array.
        pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
            break;
        }
        // POLLHUP can come without POLLIN once the writer is gone; the read must still happen to
        // see the end of file.
        if (out_open && (p[0].revents & (POLLIN | POLLHUP)) != 0) {
            out_open = read_some(out[0], &r.out);
        }
        if (err_open && (p[1].revents & (POLLIN | POLLHUP)) != 0) {
            err_open = read_some(err[0], &r.err);
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    if (pid > 0) {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        // A pipe still open here means the loop was cut short, so -1 is reported instead of, say,
        // the 137 from the kill.
        r.status = (out_open || err_open) ? -1 : decode_status(st);
    }
    return r;
}

// ----------------------------------------------------- RunningProgram

RunningProgram::RunningProgram(const std::vector<std::string> &argv) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    pid_ = spawn(argv, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

RunningProgram::~RunningProgram() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
    for (int fd : {out_fd_, err_fd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool RunningProgram::drain(int timeout_ms) {
    if (out_fd_ < 0 && err_fd_ < 0) {
        return false;
    }
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // A timeout or an interrupted poll says nothing about the pipes, so they count as still open.
    if (::poll(p, 2, timeout_ms) <= 0) {
        return true;
    }
    int *fds[2] = {&out_fd_, &err_fd_};
    std::string *to[2] = {&r_.out, &r_.err};
    for (int k = 0; k < 2; ++k) {
        if (*fds[k] >= 0 && (p[k].revents & (POLLIN | POLLHUP)) != 0 && !read_some(*fds[k], to[k])) {
            ::close(*fds[k]);
            *fds[k] = -1;
        }
    }
    return true;
}

// where must point to r_.out or r_.err, the strings drain appends to. Each pass searches the whole
// text, so a match split over two reads is found, as is one that arrived before the call.
bool RunningProgram::wait_for(const std::string &text, const std::string *where,
                              std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (where->find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !drain(static_cast<int>(left))) {
            return where->find(text) != std::string::npos;
        }
    }
    return true;
}

bool RunningProgram::wait_for_out(const std::string &text, std::chrono::milliseconds timeout) {
    return wait_for(text, &r_.out, timeout);
}

bool RunningProgram::wait_for_err(const std::string &text, std::chrono::milliseconds timeout) {
    return wait_for(text, &r_.err, timeout);
}

// After a successful stop, further calls return the same stored result without sending a signal.
RunResult RunningProgram::stop(int sig) {
    if (pid_ <= 0) {
        return r_;
    }
    ::kill(pid_, sig);
    auto deadline = Clock::now() + std::chrono::seconds(20);
    // Slices of 100 ms let the deadline be checked often, while reading keeps the child from
    // blocking on its last output.
    while (Clock::now() < deadline && drain(100)) {
    }
    int st = 0;
    pid_t w;
    // With both pipes closed the exit is expected at once, so the wait may block; otherwise
    // WNOHANG keeps a child that ignored the signal from hanging the test.
    while ((w = waitpid(pid_, &st, out_fd_ < 0 && err_fd_ < 0 ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (w != pid_) {
        r_.status = -1;
        return r_;  // still running; the destructor kills it
    }
    // Once reaped, the number may be reused by the system, so it must not be signalled again by
    // the destructor.
    pid_ = -1;
    r_.status = decode_status(st);
    return r_;
}

// ------------------------------------------------------------ TempDir

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-test.XXXXXX").string();
    // mkdtemp replaces the X characters in place and needs a writable, null-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) {
        // Set only on success, so an empty path_ tells the destructor to remove nothing. mkdtemp
        // creates mode 0700; the chmod lets other users enter, such as children from spawn_as.
        path_ = buf.data();
        ::chmod(path_.c_str(), 0755);
    }
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
}

std::string TempDir::write(const std::string &name, const std::string &text) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before the path is returned.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0644);
    return p;
}

// -------------------------------------------------------- HostProcess

HostProcess::HostProcess(const std::string &host_bin, const std::string &topology,
                         std::vector<std::string> extra) {
    std::string topo = dir_.write("topology.yaml", topology);
    std::vector<std::string> argv = {host_bin,    "--topology", topo,      "--rundir",
                                     dir_.path(), "--log",      log_path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) {
        return;
    }
    // Only standard error is piped; standard output stays the parent's.
    pid_ = spawn(argv, -1, err[1]);
    ::close(err[1]);
    err_fd_ = err[0];
    ready_ = pid_ > 0 && wait_for("korvo-host: ready", std::chrono::seconds(20));
}

// This body runs before dir_ is destroyed, so the host is dead and reaped before its run directory
// is removed.
HostProcess::~HostProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
    if (err_fd_ >= 0) {
        ::close(err_fd_);
    }
}

void HostProcess::drain(int timeout_ms) {
    if (err_fd_ < 0) {
        return;
    }
    pollfd p{err_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) > 0 && !read_some(err_fd_, &err_)) {
        ::close(err_fd_);
        err_fd_ = -1;
    }
}

const std::string &HostProcess::err_text() {
    // Does at most one read of up to 4096 bytes without waiting. The returned reference is to the
    // live buffer, which later drains extend.
    drain(0);
    return err_;
}

bool HostProcess::wait_for(const std::string &text, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (err_.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || err_fd_ < 0) {
            return err_.find(text) != std::string::npos;
        }
        drain(static_cast<int>(left));
    }
    return true;
}

// Gives an empty string when the log file cannot be opened.
std::string HostProcess::log_text() const {
    std::ifstream in(log_path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns -1 as well when the host never started or was already stopped; the status is handed out
// once.
int HostProcess::stop(int sig) {
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, sig);
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (err_fd_ >= 0 && Clock::now() < deadline) {
        drain(100);
    }
    int st = 0;
    pid_t r;
    while ((r = waitpid(pid_, &st, err_fd_ >= 0 ? WNOHANG : 0)) < 0 && errno == EINTR) {
    }
    if (r != pid_) {
        return -1;  // still running; the destructor kills it
    }
    pid_ = -1;
    return decode_status(st);
}

pid_t spawn_as(uid_t uid, const std::function<int()> &fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Order matters: after setuid gives up root, the process could no longer change its
        // groups. uid also serves as the group number.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            _exit(90);
        }
        // _exit skips the exit handlers and stdio buffers copied from the parent. Only the low 8
        // bits of the result survive, so 256 reads as 0.
        _exit(fn());
    }
    return pid;
}

// Alternates a non-blocking check of the child with a short read of the host's standard error. The
// wait_for call there is made for its draining and its pause of up to 20 ms, so its result is
// dropped.
int wait_child(HostProcess &host, pid_t pid, std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;;) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            return -1;
        }
        (void)host.wait_for("\x01", std::chrono::milliseconds(20));
    }
}

}  // namespace korvo_test
