// korvoctl: loads a class and filter policy into korvo through the control
// device, shows what the kernel can tell about the live configuration, and
// sets a direction's status.
//
// The stream that configures korvo owns the configuration until it
// closes; when it closes, korvo clears every interface's configuration and
// all filters.  So `load` and `status` keep their connection open after
// they succeed (in the foreground, or in the background with
// --background) until SIGINT or SIGTERM, and --once gives the
// configuration up at once.

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client.h"
#include "policy.h"

namespace {

constexpr const char *kProg = "korvoctl";

void usage(FILE *out) {
    std::fprintf(out,
                 "usage: %s [OPTIONS] load [--once | --background] FILE\n"
                 "       %s [OPTIONS] show\n"
                 "       %s [OPTIONS] status IFACE in|out off|stats|tos|shape [--once | --background]\n"
                 "       %s --help\n"
                 "\n"
                 "  load FILE     apply a YAML policy in one config-mode bracket, then hold the\n"
                 "                configuration (korvo clears it when this connection closes)\n"
                 "  show          print the live configuration as YAML, as far as the kernel answers\n"
                 "  status        set the status of one direction of an interface, then hold\n"
                 "  --once        give the configuration up at once instead of holding it\n"
                 "  --background  hold the configuration in a background process\n"
                 "\n"
                 "options:\n"
                 "  --rundir DIR          the host's run directory (default $KORVO_RUNDIR, else\n"
                 "                        /tmp/korvo-<uid>)\n"
                 "  --socket PATH         the control device's socket (default DIR/korvo)\n"
                 "  --ifhandle NAME_DIR=N interface handle of a direction, e.g. simeth0_out=3, or of\n"
                 "                        a LAN-side stream's, e.g. simeth1_lan_in=2 (used before the\n"
                 "                        host's map in DIR/ifhandles)\n",
                 kProg, kProg, kProg, kProg);
}

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

// Keeps the connection (and with it the configuration) until a signal or
// until the host goes away.
int hold(kr::Client &c) {
    sigset_t block, orig;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigprocmask(SIG_BLOCK, &block, &orig);
    sigset_t wait_mask = orig;
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    while (g_stop == 0) {
        pollfd pfd{c.fd(), POLLIN, 0};
        int n = ppoll(&pfd, 1, nullptr, &wait_mask);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "%s: poll: %s\n", kProg, std::strerror(errno));
            return 1;
        }
        // Messages that come up (none unless subscribed) are read and
        // dropped; an end of the connection ends the hold.
        while (c.connected() && c.read_message(0)) {
        }
        if (!c.connected()) {
            std::fprintf(stderr, "%s: %s; the configuration is gone\n", kProg, c.last_error().c_str());
            return 1;
        }
    }
    c.close();
    return 0;
}

enum class Keep { hold, once, background };

int finish(kr::Client &c, Keep keep, const std::string &what) {
    switch (keep) {
        case Keep::once:
            std::fprintf(stderr, "%s: %s; released again as korvoctl exits (--once)\n", kProg, what.c_str());
            return 0;
        case Keep::background: {
            std::fflush(nullptr);
            pid_t pid = fork();
            if (pid < 0) {
                std::fprintf(stderr, "%s: fork: %s\n", kProg, std::strerror(errno));
                return 1;
            }
            if (pid > 0) {
                std::printf("%s: %s; holding the configuration in process %d\n", kProg, what.c_str(),
                            static_cast<int>(pid));
                std::fflush(stdout);
                _exit(0);
            }
            (void)setsid();
            // A daemon's standard streams lead nowhere: whoever started it
            // must not wait for them to close.
            int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
                ::close(null);
            }
            return hold(c);
        }
        case Keep::hold:
        default:
            std::fprintf(stderr, "%s: %s; holding the configuration until interrupted\n", kProg,
                         what.c_str());
            return hold(c);
    }
}

int show(kr::Client &c) {
    korvoctl::Policy p;
    std::vector<std::string> missing;
    std::string err;
    if (!korvoctl::read_live(c, &p, &missing, &err)) {
        std::fprintf(stderr, "%s: show: %s\n", kProg, err.c_str());
        return 1;
    }
    std::fputs(korvoctl::policy_yaml(p).c_str(), stdout);
    for (const std::string &m : missing) {
        std::fprintf(stderr, "%s: show: not shown: %s\n", kProg, m.c_str());
    }
    return 0;
}

bool parse_keep(const std::string &a, Keep *k) {
    if (a == "--once") {
        *k = Keep::once;
    } else if (a == "--background") {
        *k = Keep::background;
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    enum { OPT_RUNDIR = 1, OPT_SOCKET, OPT_IFHANDLE, OPT_HELP };
    static const option opts[] = {
        {"rundir", required_argument, nullptr, OPT_RUNDIR},
        {"socket", required_argument, nullptr, OPT_SOCKET},
        {"ifhandle", required_argument, nullptr, OPT_IFHANDLE},
        {"help", no_argument, nullptr, OPT_HELP},
        {nullptr, 0, nullptr, 0},
    };
    std::string rundir, socket;
    korvoctl::IfhandleMap map;
    std::string err;
    opterr = 0;
    int ch;
    // "+": options end at the command word.
    while ((ch = getopt_long(argc, argv, "+h", opts, nullptr)) != -1) {
        switch (ch) {
            case OPT_RUNDIR:
                rundir = optarg;
                break;
            case OPT_SOCKET:
                socket = optarg;
                break;
            case OPT_IFHANDLE:
                if (!map.add_option(optarg, &err)) {
                    std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
                    return 1;
                }
                break;
            case OPT_HELP:
            case 'h':
                usage(stdout);
                return 0;
            default:
                if (optopt >= OPT_RUNDIR && optopt <= OPT_IFHANDLE) {
                    std::fprintf(stderr, "%s: option '%s' needs a value\n", kProg, argv[optind - 1]);
                } else {
                    std::fprintf(stderr, "%s: unknown option '%s'\n", kProg, argv[optind - 1]);
                }
                usage(stderr);
                return 1;
        }
    }
    std::vector<std::string> args(argv + optind, argv + argc);
    if (args.empty()) {
        std::fprintf(stderr, "%s: no command given\n", kProg);
        usage(stderr);
        return 1;
    }
    std::string cmd = args[0];
    args.erase(args.begin());
    Keep keep = Keep::hold;
    std::vector<std::string> pos;
    for (const std::string &a : args) {
        if (a.size() > 1 && a[0] == '-' && (cmd == "load" || cmd == "status")) {
            if (!parse_keep(a, &keep)) {
                std::fprintf(stderr, "%s: %s: unknown option '%s'\n", kProg, cmd.c_str(), a.c_str());
                usage(stderr);
                return 1;
            }
        } else {
            pos.push_back(a);
        }
    }
    korvoctl::Policy policy;
    int status = -1;
    if (cmd == "load") {
        if (pos.size() != 1) {
            std::fprintf(stderr, "%s: load takes one policy file\n", kProg);
            usage(stderr);
            return 1;
        }
        if (!korvoctl::load_policy(pos[0], &policy, &err)) {
            std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
            return 1;
        }
    } else if (cmd == "status") {
        if (pos.size() != 3 || (pos[1] != "in" && pos[1] != "out") ||
            (status = korvoctl::status_value(pos[2])) < 0) {
            std::fprintf(stderr, "%s: status takes IFACE in|out off|stats|tos|shape\n", kProg);
            usage(stderr);
            return 1;
        }
    } else if (cmd == "show") {
        if (!pos.empty()) {
            std::fprintf(stderr, "%s: show takes no arguments\n", kProg);
            usage(stderr);
            return 1;
        }
    } else {
        std::fprintf(stderr, "%s: unknown command '%s'\n", kProg, cmd.c_str());
        usage(stderr);
        return 1;
    }

    if (rundir.empty()) {
        rundir = kr::default_rundir();
    }
    if (socket.empty()) {
        socket = kr::control_socket_path(rundir);
    }
    map.add_file(rundir + "/" KRF_IFHANDLES_NAME);
    std::optional<kr::Client> c = kr::Client::connect(socket, &err);
    if (!c) {
        std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
        return 1;
    }
    if (cmd == "show") {
        return show(*c);
    }
    if (cmd == "status") {
        if (!korvoctl::set_status(*c, pos[0], pos[1], status, map, &err)) {
            std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
            return 1;
        }
        return finish(*c, keep, pos[0] + " " + pos[1] + " status " + pos[2]);
    }
    if (!korvoctl::apply_policy(*c, policy, map, &err)) {
        std::fprintf(stderr, "%s: %s: %s\n", kProg, pos[0].c_str(), err.c_str());
        return 1;
    }
    size_t classes = 0;
    for (const auto &i : policy.interfaces) {
        classes += i.classes.size();
    }
    return finish(*c, keep,
                  "policy " + pos[0] + " loaded: " + std::to_string(policy.interfaces.size()) +
                      " interface directions, " + std::to_string(classes) + " classes, " +
                      std::to_string(policy.filters.size()) + " filters" +
                      (policy.lans.empty() ? ""
                                           : ", " + std::to_string(policy.lans.size()) + " LAN-mode pairing" +
                                                 (policy.lans.size() == 1 ? "" : "s")));
}
