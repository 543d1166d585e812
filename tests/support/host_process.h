// Running korvo-host and korvoctl as a user does: child processes with
// their standard output and error caught, waited for with timeouts on
// their pipes (never fixed sleeps).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvo_test {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv[0] with argv, waiting up to timeout for it to end (it is killed
// then, and status is -1).
RunResult run_program(const std::vector<std::string> &argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A program that keeps running (korvoctl events): started as a child with
// its standard output and error caught, read while the test waits for
// text, stopped with a signal.
class RunningProgram {
public:
    explicit RunningProgram(const std::vector<std::string> &argv);
    ~RunningProgram();  // SIGKILL if still running
    RunningProgram(const RunningProgram &) = delete;
    RunningProgram &operator=(const RunningProgram &) = delete;

    bool started() const noexcept { return pid_ > 0; }
    // Waits until its standard output (wait_for_out) or error (wait_for_err)
    // holds text; false after timeout or when the program ended without it.
    bool wait_for_out(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_for_err(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends sig and waits up to 20 s for the exit; everything it wrote and
    // its exit status (-1 on timeout: it is killed then).
    RunResult stop(int sig);

private:
    bool wait_for(const std::string &text, const std::string *where, std::chrono::milliseconds timeout);
    // Reads what is waiting on either pipe, waiting up to timeout_ms; false
    // when both are closed.
    bool drain(int timeout_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    RunResult r_;
};

// A temporary directory (mode 0755), removed with its files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const noexcept { return path_; }
    // Writes a file in the directory; returns its path.
    std::string write(const std::string &name, const std::string &text) const;

private:
    std::string path_;
};

// korvo-host as a child process with its own run directory.
class HostProcess {
public:
    // Starts host_bin with --rundir, --log and the given topology text and
    // extra arguments; waits up to 20 s for its "ready" line.
    HostProcess(const std::string &host_bin, const std::string &topology,
                std::vector<std::string> extra = {});
    ~HostProcess();  // SIGKILL if still running
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

    bool ready() const noexcept { return ready_; }
    const std::string &rundir() const noexcept { return dir_.path(); }
    std::string socket_path() const { return dir_.path() + "/korvo"; }
    std::string log_path() const { return dir_.path() + "/host.log"; }
    const TempDir &dir() const noexcept { return dir_; }
    pid_t pid() const noexcept { return pid_; }
    // What the host wrote to standard error so far (reads what is waiting).
    const std::string &err_text();
    // Waits until its standard error holds text; false after timeout.
    bool wait_for(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The log file's contents.
    std::string log_text() const;
    // Sends sig (SIGTERM or SIGINT) and waits up to 20 s for the exit; the
    // exit status (-1 on timeout).
    int stop(int sig = 15);

private:
    void drain(int timeout_ms);

    TempDir dir_;
    pid_t pid_ = -1;
    int err_fd_ = -1;
    std::string err_;
    bool ready_ = false;
};

// Runs fn in a child process under uid and gid uid (supplementary groups
// dropped; root only); its exit status is fn's result, 90 when the switch
// failed.
pid_t spawn_as(uid_t uid, const std::function<int()> &fn);
// Waits for child pid, reading what host writes meanwhile (a host whose
// standard error fills up would stop).  The child's exit status (128 +
// signal when killed), or -1 when it had to be killed after limit.
int wait_child(HostProcess &host, pid_t pid, std::chrono::seconds limit);

}  // namespace korvo_test
