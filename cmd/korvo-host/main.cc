// korvo-host: the kernel of a korvo box.  It boots the real-time engine,
// loads korvo (_init and the driver attach), builds the simulated network
// of its topology file (simeth links with korvo and "ip" / "arp" above),
// and serves the control device "korvo" on a Unix stream socket in its run
// directory until SIGINT or SIGTERM; then it closes every stream, unloads
// korvo and reports the kernel memory still outstanding (zero).
//
// `korvo-host --demo` runs the simulated demonstration job instead.

#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/ddi.h>

#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/kmem_stats.h>
#include <platform/log.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "client.h"
#include "control_server.h"
#include "daemon.h"
#include "host.h"
#include "metrics.h"
#include "topology.h"

namespace korvo_host {
namespace {

// Prints to standard output when help was asked for and to standard error after a bad command
// line. The four trailing arguments fill the placeholders in order: the program name three times,
// then the socket name inside the --rundir text, so a new placeholder needs its argument at the
// matching position.
void usage(FILE *out) {
    std::fprintf(out,
                 "usage: %s [--topology FILE] [--policy FILE] [--rundir DIR] [--log FILE] [--debug MASK]\n"
                 "                  [--workers N] [--hz N] [--horizon US] [--privileged-uid UID]\n"
                 "                  [--max-buffered BYTES]\n"
                 "                  [--max-connections-per-uid N] [--frame-timeout SECONDS]\n"
                 "                  [--max-policy-bytes BYTES] [--metrics ADDR:PORT]\n"
                 "                  [--metrics-max-connections N] [--metrics-max-per-peer N]\n"
                 "                  [--max-dyn-filters N] [--max-flows N]\n"
                 "       %s --demo\n"
                 "       %s --help | --version\n"
                 "\n"
                 "  --topology FILE       simulated and real links, traffic sources (YAML)\n"
                 "  --policy FILE         hold korvo's configuration in the host: load this policy\n"
                 "                        (korvoctl's format), re-read it on SIGHUP and apply the\n"
                 "                        difference; korvoctl load, apply, status, reset, show and\n"
                 "                        stats then ask the host\n"
                 "  --rundir DIR          where the control device socket \"%s\" lives\n"
                 "                        (default $KORVO_RUNDIR, else /tmp/korvo-<uid>)\n"
                 "  --log FILE            also write log lines and console messages here, and the\n"
                 "                        traces and the lines about clients' connections (rate\n"
                 "                        limited per uid) only here (else to standard error)\n"
                 "  --debug MASK          trace categories of korvo (korvo_debug), e.g. 0x3\n"
                 "  --workers N           engine worker threads (default 1)\n"
                 "  --hz N                the engine's clock ticks per second (default 1000)\n"
                 "  --horizon US          frames and constant-rate packets due within this many\n"
                 "                        microseconds leave together, early by at most that\n"
                 "                        (0 .. 1000; default 50; 0: each at its time)\n"
                 "  --privileged-uid UID  the uid besides 0 that counts as privileged\n"
                 "                        (default: the uid running the host)\n"
                 "  --max-buffered BYTES  cap on what the control socket buffers for all clients\n"
                 "                        together: frames being read, replies, events waiting\n"
                 "                        (k, M, G: powers of 1024; default 128M)\n"
                 "  --max-connections-per-uid N\n"
                 "                        connections one unprivileged uid may have open\n"
                 "                        (default 256; 0: no limit)\n"
                 "  --frame-timeout SECONDS\n"
                 "                        a frame must arrive whole, and a reply be taken whole,\n"
                 "                        within this (default 10)\n"
                 "  --max-policy-bytes BYTES\n"
                 "                        the largest policy the daemon reads, from its file or a\n"
                 "                        request (k, M, G: powers of 1024; default 4M)\n"
                 "  --metrics ADDR:PORT   serve the class and link counters over HTTP at\n"
                 "                        http://ADDR:PORT/metrics (e.g. 127.0.0.1:9100, [::1]:9100;\n"
                 "                        port 0: a free port, shown in the ready line), and a\n"
                 "                        live page of the classes at http://ADDR:PORT/\n"
                 "  --max-dyn-filters N   dynamic FTP/TFTP data filters korvo makes at most per\n"
                 "                        interface (korvo_max_dyn_filters; default 1024; 0: none)\n"
                 "  --max-flows N         flows korvo keeps at most per interface (korvo_max_flows;\n"
                 "                        default 65536; 0: no limit); packets of further\n"
                 "                        conversations are shaped without flow statistics\n"
                 "  --metrics-max-connections N\n"
                 "                        connections the metrics endpoint keeps open at once\n"
                 "                        (default 64; further ones are closed at once)\n"
                 "  --metrics-max-per-peer N\n"
                 "                        of those, connections of one local uid or one remote\n"
                 "                        address (default 8)\n"
                 "  --demo                boot a simulated kernel, load korvo, show what it\n"
                 "                        registered, talk to the control device, unload\n"
                 "  --help                print this text\n"
                 "  --version             print the version\n",
                 kProg, kProg, kProg, KRF_SOCKET_NAME);
}

// What main gathers from the command line and hands to serve. Not every option passes through
// here: --hz, --max-dyn-filters and --max-flows are stored straight into the engine's or korvo's
// own settings while parsing.
struct Options {
    std::string topology;
    std::string policy;
    std::string rundir;
    std::string log;
    uint32_t debug = 0;
    int workers = 1;
    // Kept in nanoseconds although the option is given in microseconds; main multiplies, so
    // --horizon 50 is stored as 50000.
    hrtime_t horizon_ns = kr::RtEngine::kDefaultHorizon;
    // A separate flag, because 0 is itself a valid uid and so cannot stand for "not given".
    bool priv_uid_set = false;
    uid_t priv_uid = 0;
    ControlLimits limits;
    // Empty means that no metrics endpoint was asked for; serve then creates neither the poller
    // nor a listening endpoint.
    std::optional<MetricsAddress> metrics;
    MetricsLimits metrics_limits;
    korvohost::DaemonLimits daemon_limits;
};

// Reads a whole string as one unsigned number of at most max. Base 0 lets the prefix choose: "0x3"
// is 3, "010" is octal and gives 8, "10" is ten. On failure *v keeps its old value, so callers may
// look at it only after a true result. The leading minus is refused by hand because strtoull
// accepts "-1" and turns it into a huge positive number.
bool parse_number(const char *s, unsigned long long max, unsigned long long *v) {
    if (s == nullptr || *s == '\0' || *s == '-') {
        return false;
    }
    // strtoull reports overflow only through errno and leaves errno alone on success, so a stale
    // value from an earlier call would make a good number look bad.
    errno = 0;
    char *end = nullptr;
    unsigned long long x = std::strtoull(s, &end, 0);
    // A string without digits, such as "abc", leaves end at its start, so the test for the
    // terminator refuses it along with trailing text such as "12x".
    if (errno != 0 || *end != '\0' || x > max) {
        return false;
    }
    *v = x;
    return true;
}

// "64M" -> 67108864 (k, M, G: powers of 1024).
bool parse_bytes(const char *s, unsigned long long *v) {
    std::string t = s != nullptr ? s : "";
    unsigned long long mult = 1;
    if (!t.empty()) {
        switch (t.back()) {
            case 'k':
            case 'K':
                mult = 1ULL << 10;
                break;
            case 'M':
                mult = 1ULL << 20;
                break;
            case 'G':
                mult = 1ULL << 30;
                break;
        }
        // Only a recognised suffix is cut off. A lower-case "m" or "g" stays in the string and is
        // refused by parse_number, and a lone "k" becomes the empty string, which is refused too.
        if (mult != 1) {
            t.pop_back();
        }
    }
    unsigned long long x;
    // The limit is divided by the multiplier before parsing, so the product stays within 2^46 and
    // cannot overflow. For "64M" the multiplier is 1048576, the limit for the digits is 67108864,
    // and 64 passes.
    if (!parse_number(t.c_str(), (1ULL << 46) / mult, &x)) {
        return false;
    }
    *v = x * mult;
    return true;
}

// Makes (or checks) the run directory: a real directory owned by us that
// nobody else may write to.
bool prepare_rundir(const std::string &dir, std::string *err) {
    // An existing path is no error at this point: whether it is usable is decided by the checks
    // below, which a freshly made directory goes through as well.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *err = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    // O_NOFOLLOW refuses a symbolic link as the last component and O_DIRECTORY refuses anything
    // but a directory. Owner and mode are then read from the descriptor, so they belong to the
    // very object that was opened and not to whatever the path names a moment later.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *err = dir + " is not a directory we can use: " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // 022 is the write bit of group and others: mode 0755 passes, while 0775 leaves 020 and is
    // refused. A failed fstat counts as a refusal, and the short-circuit keeps st from being read
    // in that case.
    bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
    ::close(fd);
    if (!ok) {
        *err = dir + " must be a directory owned by uid " + std::to_string(::geteuid()) +
               " and writable by nobody else";
        return false;
    }
    return true;
}

// The file a host wrote, by identity: removed on the way out only while it
// is still that file, never one a later host put at the same path.
struct OwnFile {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    // Stays false until the file has been created and its identity read. A default OwnFile
    // therefore makes remove_own_file do nothing, which is what a host that never got as far as
    // serving relies on.
    bool made = false;
};

// Writes the interface-handle map next to the socket, never through a link.
// Only a host that serves the socket writes it (the caller's order).
OwnFile write_ifhandles(const std::string &dir, const std::vector<std::string> &lines) {
    OwnFile f;
    f.path = dir + "/" KRF_IFHANDLES_NAME;
    (void)::unlink(f.path.c_str());
    // O_EXCL insists on creating a new file, which is why an old one is unlinked just before. If
    // something appears at the path in between, the open fails instead of writing into it.
    int fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Failing to write the map is not fatal: the reason is logged and the host goes on serving,
    // with made still false so that nothing is removed at the end.
    if (fd < 0) {
        host_log("cannot write %s: %s", f.path.c_str(), std::strerror(errno));
        return f;
    }
    std::string text = "# interface handles of the plumbed interface directions\n";
    for (const std::string &l : lines) {
        text += l + "\n";
    }
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    struct stat st;
    // The identity comes from the open descriptor and not from the path, so it is that of the file
    // written here even if the path has been replaced meanwhile.
    if (::fstat(fd, &st) == 0) {
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        f.made = true;
    }
    ::close(fd);
    return f;
}

// Compares device and inode together, since inode numbers are unique only within one file system.
// lstat looks at the path itself, so a symbolic link put there later is compared as a link and not
// as its target.
void remove_own_file(const OwnFile &f) {
    struct stat st;
    if (f.made && ::lstat(f.path.c_str(), &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino) {
        (void)::unlink(f.path.c_str());
    }
}

// Goes through unsigned char because plain char may be signed: a level byte of 0xff prints as 255
// and not as -1.
std::string level_name(char level) {
    return std::to_string(static_cast<int>(static_cast<unsigned char>(level)));
}

// Runs the host from start to shutdown and returns the exit code of the process. Things are
// brought up in order of dependence: logging, topology, run directory, signal mask, engine, korvo,
// network, control socket, policy daemon, metrics. They are taken down starting from the metrics
// end. Failures before korvo is attached return at once; later ones clear ok and fall through to
// the common teardown.
int serve(const Options &o) {
    const auto started = std::chrono::steady_clock::now();
    // Log sinks first, so that everything below is recorded.
    std::string err;
    // The log file is not open yet when this fails, so the message goes to standard error
    // directly.
    if (!o.log.empty() && !open_log_file(o.log, &err)) {
        std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
        return 1;
    }
    // Traces go to the log file, or to standard error without one.
    bool to_file = !o.log.empty();
    kr::set_strlog_sink([to_file](const kr::LogRecord &r) {
        std::string line = "strlog " + std::to_string(r.mid) + "/" + std::to_string(r.sid) + " level " +
                           level_name(r.level) + ": " + r.text;
        if (to_file) {
            log_file_line(line);
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    });
    kr::set_console_sink([](const kr::ConsoleRecord &r) { log_file_line("console: " + r.text); });
    // Set before the module is loaded, so the mask already applies while korvo's _init and attach
    // run.
    korvo_debug = o.debug;
    kr::set_real_signals(true);
    if (o.priv_uid_set) {
        kr::set_privileged_uid(o.priv_uid);
    }

    Topology topo;
    // Without --topology the default Topology is used as it stands. Loading it here, before the
    // engine exists, means that a bad file ends the run with no kernel state to undo.
    if (!o.topology.empty() && !load_topology(o.topology, &topo, &err)) {
        host_log("%s", err.c_str());
        return 1;
    }
    std::string rundir = o.rundir.empty() ? kr::default_rundir() : o.rundir;
    if (!prepare_rundir(rundir, &err)) {
        host_log("%s", err.c_str());
        return 1;
    }

    // SIGINT, SIGTERM and SIGHUP are taken by the main thread only.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGHUP);
    // Must come before the engine and the servers create their threads, since a new thread
    // inherits the mask of its creator. A thread with one of these signals unblocked could receive
    // it, and the default action would end the process without any teardown. Blocked everywhere,
    // the signal stays pending until sigtimedwait below takes it.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    // With SIGPIPE ignored, writing to a socket whose client has gone fails with EPIPE instead of
    // ending the host.
    std::signal(SIGPIPE, SIG_IGN);
    // Frame buffers (up to a MiB each) are mapped for themselves and so go
    // back to the system when freed; without a fixed threshold the
    // allocator raises it after the first such free and keeps them.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    // Declared outside the block that follows, because the engine has to be destroyed at the end
    // of that block before the outstanding kernel memory is counted.
    int status = 0;
    {
        kr::RtEngine engine(o.workers);
        engine.set_horizon(o.horizon_ns);
        // This thread loads korvo, builds and tears down the network beside
        // the engine's worker: meanwhile the worker takes its locks
        // atomically.  Between the two it only waits for signals.
        std::optional<kr::ForeignEntry> in_kernel;
        in_kernel.emplace();
        engine.start();
        int rc = kr::load_module(kKorvo);
        if (rc != 0) {
            host_log("cannot load korvo: _init returned %d", rc);
            return 1;
        }
        // Attaching needs the loaded module. If it fails, the module is unloaded again before
        // leaving, as no common teardown covers this stage.
        if (kr::attach_driver("korvo") != DDI_SUCCESS) {
            host_log("cannot attach the korvo driver");
            (void)kr::unload_module(kKorvo);
            return 1;
        }
        // From here on a failure no longer returns. It clears ok, the remaining startup steps are
        // skipped, and control reaches the same teardown that a normal shutdown uses.
        bool ok = true;
        {
            // The order of declaration matters: locals are destroyed in reverse, so the daemon
            // goes before the server, and the server before the network it serves. The inner scope
            // also ends all of them before the driver is detached.
            Network net;
            ControlServer server(engine, o.limits);
            // Written once this host serves the socket; a host refused on a
            // busy run directory leaves the running one's file alone.
            OwnFile ifhandles;
            std::unique_ptr<korvohost::ConfigDaemon> daemon;
            if (!o.policy.empty()) {
                daemon = std::make_unique<korvohost::ConfigDaemon>(
                    kr::control_socket_path(rundir), rundir, o.policy,
                    [](const std::string &l) { host_log("daemon: %s", l.c_str()); }, o.daemon_limits);
                korvohost::ConfigDaemon *d = daemon.get();
                // Hands requests for the daemon from the control server to ConfigDaemon and
                // carries the reply back through the answer callback. The lambda holds a plain
                // pointer, which stays valid because the daemon object lives until the end of this
                // scope, after server.shutdown() has run. The handler is installed before the
                // server starts, so the first client already finds it.
                server.set_daemon([d](uint32_t op, uint32_t flags, std::string text, bool priv, uint32_t uid,
                                      int32_t pid, ControlServer::DaemonAnswerFn answer) {
                    korvohost::DaemonRequest r{op, flags, std::move(text), priv, uid, pid};
                    d->submit(std::move(r), [answer = std::move(answer)](korvohost::DaemonReply rep) {
                        answer(rep.status, std::move(rep.out), std::move(rep.err));
                    });
                });
            }
            net.set_rundir(rundir);
            const bool built = net.build(topo, &err);
            // The notes are logged before the result is looked at, so they also appear when the
            // build failed and may help to explain the error.
            for (const std::string &l : net.notes()) {
                host_log("%s", l.c_str());
            }
            if (!built) {
                host_log("%s", err.c_str());
                ok = false;
            } else if (!server.start(kr::control_socket_path(rundir), &err)) {
                host_log("%s", err.c_str());
                ok = false;
            } else {
                ifhandles = write_ifhandles(rundir, net.ifhandle_lines());
                for (const std::string &l : net.ifhandle_lines()) {
                    host_log("interface %s", l.c_str());
                }
                // The daemon was given the path of this host's own control socket, so it can start
                // only once the server is listening there. A refused policy stops the whole host:
                // ok is cleared, the wait loop is skipped and the exit code is 1.
                if (daemon && !daemon->start(&err)) {
                    host_log("policy %s refused: %s", o.policy.c_str(), err.c_str());
                    ok = false;
                }
            }
            // The metrics endpoint: the daemon's class counters, or those
            // of its own poller without a daemon; the interfaces' counters
            // from the poller either way.
            std::unique_ptr<ClassPoller> poller;
            // Declared after the poller and so destroyed before it, because its page callback
            // reads from the poller.
            MetricsServer metrics;
            if (ok && o.metrics) {
                poller = std::make_unique<ClassPoller>(
                    kr::control_socket_path(rundir), net.ifhandle_lines(),
                    [](const std::string &l) { host_log("%s", l.c_str()); }, !daemon);
                if (!poller->start(&err)) {
                    host_log("metrics: cannot open a control stream: %s", err.c_str());
                    ok = false;
                }
                // The page callback takes plain pointers to the daemon, the poller and the
                // network. All three outlive the scrapes, as metrics.stop() runs before any of
                // them is stopped or torn down. The daemon pointer is null without --policy, and
                // the callback tests for that.
                korvohost::ConfigDaemon *d = daemon.get();
                ClassPoller *p = poller.get();
                const Network *n = &net;
                auto page = [d, p, n, started] {
                    MetricsPage pg;
                    pg.version = KORVO_VERSION;
                    pg.uptime_s =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                    const kr::KmemStats km = kr::kmem_stats();
                    pg.kmem_bytes = km.bytes;
                    pg.kmem_mblks = km.mblks;
                    pg.classes = d != nullptr ? d->class_samples() : p->samples();
                    pg.ifaces = p->iface_samples();
                    {
                        // The drivers' counters, under their locks: this
                        // thread enters the kernel beside the worker.
                        kr::ForeignEntry reading;
                        pg.links = n->link_counters();
                    }
                    pg.process = read_process_figures();
                    return pg;
                };
                auto log_line = [](const std::string &l) { host_log("%s", l.c_str()); };
                // Tests ok again because a poller that failed to start has cleared it just above;
                // the endpoint must not serve pages from such a poller.
                if (ok && !metrics.start(*o.metrics, page, o.metrics_limits, log_line, &err)) {
                    host_log("%s", err.c_str());
                    ok = false;
                }
            }
            if (ok) {
                // Asked for only after the endpoint has started, so that with port 0 the address
                // shown carries the port really in use.
                const std::string metrics_text = o.metrics ? ", metrics " + metrics.url() : "";
                host_log("ready: control device %s, %zu links, %d worker%s%s",
                         kr::control_socket_path(rundir).c_str(), topo.links.size(), o.workers,
                         o.workers == 1 ? "" : "s", metrics_text.c_str());
                // Leaves the kernel for the long wait, so the worker can drop the costlier
                // locking. If startup failed, this branch is skipped and the thread is still
                // inside when the teardown begins.
                in_kernel.reset();
                for (;;) {
                    // Waits at most 250 ms. On a timeout sigtimedwait returns -1, which matches
                    // none of the signals, so the work at the end of the loop is done about four
                    // times a second even when no signal arrives.
                    timespec ts{0, 250'000'000};
                    int sig = sigtimedwait(&sigs, nullptr, &ts);
                    if (sig == SIGINT || sig == SIGTERM) {
                        host_log("%s: shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
                        break;
                    }
                    if (sig == SIGHUP) {
                        if (daemon) {
                            host_log("SIGHUP: re-reading the policy %s", o.policy.c_str());
                            daemon->reload();
                        } else {
                            host_log("SIGHUP: no --policy to re-read; ignored");
                        }
                    }
                    // proc_signal keeps a record of every signal it sends.
                    kr::clear_signal_records();
                    server.housekeeping();
                }
                // Enters the kernel again before anything is taken down, so that the teardown runs
                // under the same locking rule as the startup, whichever way this point is reached.
                in_kernel.emplace();
            }
            // Scrapes end before what they read goes away.
            metrics.stop();
            if (poller) {
                poller->stop();
            }
            // The daemon's stream closes first: korvo clears the
            // configuration as it does for any daemon that goes away.
            if (daemon) {
                daemon->stop();
            }
            // Comes after the daemon has closed its stream and before the network is torn down, so
            // that no client is still being served while the links disappear.
            server.shutdown();
            // Has to be read while the network still stands; the teardown follows directly.
            for (const std::string &l : net.summary()) {
                host_log("%s", l.c_str());
            }
            net.teardown();
            // Does nothing if this host never wrote the file, for instance when it was refused
            // because another one already serves the directory.
            remove_own_file(ifhandles);
        }
        if (kr::detach_driver("korvo") != DDI_SUCCESS) {
            host_log("cannot detach the korvo driver");
            ok = false;
        }
        // Tried even if the detach failed, so that both problems are logged. The engine is stopped
        // only afterwards and is thus still running while _fini does its work.
        rc = kr::unload_module(kKorvo);
        if (rc != 0) {
            host_log("cannot unload korvo: _fini returned %d", rc);
            ok = false;
        }
        engine.stop();
        status = ok ? 0 : 1;
    }
    // Counted after the engine, the network and korvo are gone, so whatever is left here was never
    // given back.
    kr::KmemStats st = kr::kmem_stats();
    host_log("stopped; outstanding kernel memory: %zu bytes in %zu blocks, %zu message blocks", st.bytes,
             st.blocks, st.mblks);
    // Both sinks may write to the log file, so they are removed before it is closed.
    kr::set_strlog_sink({});
    kr::set_console_sink({});
    close_log_file();
    // Success needs a run without failures and also nothing left over: a shutdown that went well
    // but leaves 64 bytes outstanding exits with 1.
    return status == 0 && st.bytes == 0 && st.mblks == 0 ? 0 : 1;
}

}  // namespace
}  // namespace korvo_host

// Parses the options and then runs either the demonstration or the host. A bad value prints its
// reason and the usage text and returns 1 before anything is booted. Options are handled in the
// order given, so --help or --version ends the program without looking at those after it.
int main(int argc, char **argv) {
    using namespace korvo_host;
    enum {
        // Numbering starts at 1 and ends at 21, below the printable characters, so no code can be
        // mistaken for 'h', for the '?' that getopt_long returns on an error, or for its final -1.
        OPT_TOPOLOGY = 1,
        OPT_RUNDIR,
        OPT_LOG,
        OPT_DEBUG,
        OPT_WORKERS,
        OPT_PRIV,
        OPT_MAX_BUFFERED,
        OPT_MAX_CONNS,
        OPT_FRAME_TIMEOUT,
        OPT_DEMO,
        OPT_HELP,
        OPT_POLICY,
        OPT_VERSION,
        OPT_HZ,
        OPT_HORIZON,
        OPT_METRICS,
        OPT_MAX_DYN,
        OPT_METRICS_MAX_CONNS,
        OPT_METRICS_MAX_PER_PEER,
        OPT_MAX_FLOWS,
        OPT_MAX_POLICY
    };
    // With a null flag pointer in each row, getopt_long returns the code from the last column. The
    // all-zero row marks the end of the table and must stay last.
    static const option opts[] = {
        {"topology", required_argument, nullptr, OPT_TOPOLOGY},
        {"rundir", required_argument, nullptr, OPT_RUNDIR},
        {"log", required_argument, nullptr, OPT_LOG},
        {"debug", required_argument, nullptr, OPT_DEBUG},
        {"workers", required_argument, nullptr, OPT_WORKERS},
        {"privileged-uid", required_argument, nullptr, OPT_PRIV},
        {"max-buffered", required_argument, nullptr, OPT_MAX_BUFFERED},
        {"max-policy-bytes", required_argument, nullptr, OPT_MAX_POLICY},
        {"max-connections-per-uid", required_argument, nullptr, OPT_MAX_CONNS},
        {"frame-timeout", required_argument, nullptr, OPT_FRAME_TIMEOUT},
        {"demo", no_argument, nullptr, OPT_DEMO},
        {"help", no_argument, nullptr, OPT_HELP},
        {"policy", required_argument, nullptr, OPT_POLICY},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"hz", required_argument, nullptr, OPT_HZ},
        {"horizon", required_argument, nullptr, OPT_HORIZON},
        {"metrics", required_argument, nullptr, OPT_METRICS},
        {"max-dyn-filters", required_argument, nullptr, OPT_MAX_DYN},
        {"max-flows", required_argument, nullptr, OPT_MAX_FLOWS},
        {"metrics-max-connections", required_argument, nullptr, OPT_METRICS_MAX_CONNS},
        {"metrics-max-per-peer", required_argument, nullptr, OPT_METRICS_MAX_PER_PEER},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    bool demo = false;
    // Silences getopt's own messages; the default case below prints them in this program's style.
    opterr = 0;
    int c;
    // Shared by the numeric options. It is set only when parsing succeeds, so the range tests
    // below stand to the right of the || and are reached only with a fresh value.
    unsigned long long v;
    while ((c = getopt_long(argc, argv, "h", opts, nullptr)) != -1) {
        switch (c) {
            case OPT_TOPOLOGY:
                o.topology = optarg;
                break;
            case OPT_RUNDIR:
                o.rundir = optarg;
                break;
            case OPT_LOG:
                o.log = optarg;
                break;
            case OPT_DEBUG:
                if (!parse_number(optarg, 0xffffffffULL, &v)) {
                    std::fprintf(stderr, "%s: --debug needs a mask such as 0x3, not '%s'\n", kProg, optarg);
                    usage(stderr);
                    return 1;
                }
                o.debug = static_cast<uint32_t>(v);
                break;
            case OPT_MAX_DYN:
                if (!parse_number(optarg, 1000000, &v)) {
                    std::fprintf(stderr, "%s: --max-dyn-filters needs 0 .. 1000000, not '%s'\n", kProg,
                                 optarg);
                    usage(stderr);
                    return 1;
                }
                // Written straight into korvo's own variable; as parsing ends before the module is
                // loaded, korvo finds the value in place from the start.
                korvo_max_dyn_filters = static_cast<uint32_t>(v);
                break;
            case OPT_MAX_FLOWS:
                if (!parse_number(optarg, 100000000, &v)) {
                    std::fprintf(stderr, "%s: --max-flows needs 0 .. 100000000, not '%s'\n", kProg, optarg);
                    usage(stderr);
                    return 1;
                }
                korvo_max_flows = static_cast<uint32_t>(v);
                break;
            case OPT_WORKERS:
                if (!parse_number(optarg, 64, &v) || v == 0) {
                    std::fprintf(stderr, "%s: --workers needs 1 .. 64, not '%s'\n", kProg, optarg);
                    usage(stderr);
                    return 1;
                }
                o.workers = static_cast<int>(v);
                break;
            case OPT_PRIV:
                // The limit stops one short of the 32-bit maximum because (uid_t)-1, 0xffffffff,
                // is reserved by the system calls to mean "no uid".
                if (!parse_number(optarg, 0xfffffffeULL, &v)) {
                    std::fprintf(stderr, "%s: --privileged-uid needs a uid, not '%s'\n", kProg, optarg);
                    usage(stderr);
                    return 1;
                }
                o.priv_uid_set = true;
                o.priv_uid = static_cast<uid_t>(v);
                break;
            case OPT_MAX_BUFFERED:
                // The lower bound is 1048576, so "1M" and "1024k" just pass while "1023k" is
                // refused. The upper bound is the 2^46 built into parse_bytes.
                if (!parse_bytes(optarg, &v) || v < (1ULL << 20)) {
                    std::fprintf(stderr, "%s: --max-buffered needs a size of at least 1M, not '%s'\n", kProg,
                                 optarg);
                    usage(stderr);
                    return 1;
                }
                o.limits.max_buffered = static_cast<size_t>(v);
                break;
            case OPT_MAX_POLICY:
                if (!parse_bytes(optarg, &v) || v < 1024 || v > (1ULL << 30)) {
                    std::fprintf(stderr, "%s: --max-policy-bytes needs a size of 1k .. 1G, not '%s'\n", kProg,
                                 optarg);
                    usage(stderr);
                    return 1;
                }
                o.daemon_limits.policy.max_bytes = static_cast<size_t>(v);
                break;
            case OPT_MAX_CONNS:
                if (!parse_number(optarg, 1000000, &v)) {
                    std::fprintf(stderr, "%s: --max-connections-per-uid needs 0 .. 1000000, not '%s'\n",
                                 kProg, optarg);
                    usage(stderr);
                    return 1;
                }
                o.limits.max_conns_per_uid = static_cast<unsigned>(v);
                break;
            case OPT_FRAME_TIMEOUT:
                if (!parse_number(optarg, 3600, &v) || v == 0) {
                    std::fprintf(stderr, "%s: --frame-timeout needs 1 .. 3600 seconds, not '%s'\n", kProg,
                                 optarg);
                    usage(stderr);
                    return 1;
                }
                // Seconds become milliseconds; the largest accepted value, 3600, gives 3600000 and
                // fits easily into an unsigned int.
                o.limits.frame_timeout_ms = static_cast<unsigned>(v * 1000);
                break;
            case OPT_DEMO:
                demo = true;
                break;
            case OPT_POLICY:
                o.policy = optarg;
                break;
            case OPT_HZ:
                if (!parse_number(optarg, 100000, &v) || v < 10) {
                    std::fprintf(stderr, "%s: --hz needs 10 .. 100000 ticks per second, not '%s'\n", kProg,
                                 optarg);
                    usage(stderr);
                    return 1;
                }
                // Takes effect at once, which is early enough because the engine is constructed
                // only later, in serve.
                kr::set_hz(static_cast<int>(v));
                break;
            case OPT_HORIZON:
                if (!parse_number(optarg, 1000, &v)) {
                    std::fprintf(stderr, "%s: --horizon needs 0 .. 1000 microseconds, not '%s'\n", kProg,
                                 optarg);
                    usage(stderr);
                    return 1;
                }
                o.horizon_ns = static_cast<hrtime_t>(v) * 1000;
                break;
            // The braces are needed because a string is constructed here: without them the jumps
            // to the later case labels would cross its initialisation, which C++ does not allow.
            case OPT_METRICS: {
                std::string why;
                o.metrics = parse_metrics_address(optarg, &why);
                if (!o.metrics) {
                    std::fprintf(stderr, "%s: %s\n", kProg, why.c_str());
                    usage(stderr);
                    return 1;
                }
                break;
            }
            case OPT_METRICS_MAX_CONNS:
                if (!parse_number(optarg, 4096, &v) || v == 0) {
                    std::fprintf(stderr, "%s: --metrics-max-connections needs 1 .. 4096, not '%s'\n", kProg,
                                 optarg);
                    usage(stderr);
                    return 1;
                }
                o.metrics_limits.max_connections = static_cast<unsigned>(v);
                break;
            case OPT_METRICS_MAX_PER_PEER:
                if (!parse_number(optarg, 4096, &v) || v == 0) {
                    std::fprintf(stderr, "%s: --metrics-max-per-peer needs 1 .. 4096, not '%s'\n", kProg,
                                 optarg);
                    usage(stderr);
                    return 1;
                }
                o.metrics_limits.max_per_peer = static_cast<unsigned>(v);
                break;
            case OPT_VERSION:
                std::printf("%s %s\n", kProg, KORVO_VERSION);
                return 0;
            case OPT_HELP:
            case 'h':
                usage(stdout);
                return 0;
            default:
                if (optopt != 0 && optopt < OPT_TOPOLOGY) {
                    std::fprintf(stderr, "%s: unknown option '-%c'\n", kProg, optopt);
                } else if (optopt >= OPT_TOPOLOGY && optopt != OPT_HELP && optopt != OPT_DEMO) {
                    std::fprintf(stderr, "%s: option '%s' needs a value\n", kProg, argv[optind - 1]);
                } else {
                    std::fprintf(stderr, "%s: unknown option '%s'\n", kProg, argv[optind - 1]);
                }
                usage(stderr);
                return 1;
        }
    }
    // getopt_long has stopped at the first argument that is not an option. None are accepted, so a
    // forgotten "--" in front of an option name is reported instead of being silently ignored.
    if (optind < argc) {
        std::fprintf(stderr, "%s: unexpected argument '%s'\n", kProg, argv[optind]);
        usage(stderr);
        return 1;
    }
    // Decided only after the whole line has been parsed, so a bad option is reported even with
    // --demo. The collected Options are not passed on; only the settings already stored globally,
    // such as --hz, are in place for the demonstration.
    if (demo) {
        return run_demo();
    }
    return serve(o);
}
