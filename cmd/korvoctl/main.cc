// korvoctl: loads a class and filter policy into korvo through the control
// device, shows what the kernel can tell about the live configuration, sets
// a direction's status, lists the flows of a class and prints events.
//
// The stream that configures korvo owns the configuration until it
// closes; when it closes, korvo clears every interface's configuration and
// all filters.  So `load` and `status` keep their connection open after
// they succeed (in the foreground, or in the background with
// --background) until SIGINT or SIGTERM, and --once gives the
// configuration up at once.

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "apply.h"
#include "check.h"
#include "client.h"
#include "conf_yaml.h"
#include "policy.h"
#include "traffic.h"

namespace {

constexpr const char *kProg = "korvoctl";

void usage(FILE *out) {
    std::fprintf(out,
                 "usage: %s [OPTIONS] load [--once | --background] FILE\n"
                 "       %s [OPTIONS] apply [--dry-run] [--once | --background] FILE\n"
                 "       %s check FILE\n"
                 "       %s [OPTIONS] reset\n"
                 "       %s [OPTIONS] stats [IFACE in|out] [--watch SECONDS] [--json]\n"
                 "       %s [OPTIONS] show\n"
                 "       %s [OPTIONS] status IFACE in|out off|stats|tos|shape [--once | --background]\n"
                 "       %s [OPTIONS] flows IFACE in|out CLASS [--json]\n"
                 "       %s [OPTIONS] events [--mask MASK] [--json]\n"
                 "       %s --help | --version\n"
                 "\n"
                 "  load FILE     apply a YAML policy in one config-mode bracket, then hold the\n"
                 "                configuration (korvo clears it when this connection closes)\n"
                 "  apply FILE    change the live configuration into the policy's with the\n"
                 "                smallest set of commands (classes modified in place keep their\n"
                 "                traffic and counters), then hold it; --dry-run prints the\n"
                 "                commands, one line each, and changes nothing\n"
                 "  check FILE    find the mistakes of a policy without a host (load and apply\n"
                 "                check first too); exit 1 when any is an error\n"
                 "  reset         clear every direction and filter (the host's daemon)\n"
                 "  stats         per class: configured rate and max, sent rate (smoothed) and\n"
                 "                packets/s, packets, bytes, drops, borrows in 64 bits (the host's\n"
                 "                daemon); --watch repeats every SECONDS until interrupted\n"
                 "  show          print the live configuration as YAML, as far as the kernel answers\n"
                 "  status        set the status of one direction of an interface, then hold\n"
                 "  flows         print the flows a class has carried, one line per flow item\n"
                 "                (first and last seen as ages; --json: raw ns of the host's\n"
                 "                monotonic clock, with now_ns)\n"
                 "  events        print events as they come, one line each, until interrupted\n"
                 "  --once        give the configuration up at once instead of holding it\n"
                 "  --background  hold the configuration in a background process\n"
                 "  --mask MASK   events to print: a number (0x60) or names joined by commas:\n"
                 "                config, daemon, attach, detach, newflow, flowstats, flows,\n"
                 "                stats, dynfilter, dynbind, dynamic, all (the default)\n"
                 "  --json        print JSON (events: one object per line)\n"
                 "\n"
                 "options:\n"
                 "  --rundir DIR          the host's run directory (default $KORVO_RUNDIR, else\n"
                 "                        /tmp/korvo-<uid>)\n"
                 "  --socket PATH         the control device's socket (default DIR/korvo)\n"
                 "  --max-policy-bytes BYTES\n"
                 "                        the largest policy file read (k, M, G: powers of 1024;\n"
                 "                        default 4M)\n"
                 "  --ifhandle NAME_DIR=N interface handle of a direction, e.g. simeth0_out=3, or of\n"
                 "                        a LAN-side stream's, e.g. simeth1_lan_in=2 (used before the\n"
                 "                        host's map in DIR/ifhandles)\n",
                 kProg, kProg, kProg, kProg, kProg, kProg, kProg, kProg, kProg, kProg);
}

// Keeps the connection (and with it the configuration) until a signal or
// until the host goes away.  Messages that come up (none unless
// subscribed) are dropped.
int hold(kr::Client &c) {
    std::string err;
    if (korvoctl::watch(
            c, [](const kr::CtlMessage &) {}, &err)) {
        c.close();
        return 0;
    }
    if (!c.connected()) {
        std::fprintf(stderr, "%s: %s; the configuration is gone\n", kProg, c.last_error().c_str());
    } else {
        std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
    }
    return 1;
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

// True when another control stream owns the configuration: the daemon's
// queries answer only while some stream owns it, and this one owns none yet.
bool held_elsewhere(kr::Client &c) {
    kr::CtlReply r = c.ioctl(CBQ_GET_NUM_IFACES, kr::u32_record(0));
    return r.ack && r.error != CBQ_E_NO_DAEMON;
}

volatile sig_atomic_t g_stop = 0;
void on_stop(int) {
    g_stop = 1;
}

// The commands a host with a configuration daemon answers itself: the
// daemon holds the configuration, so nothing here needs to stay connected.
// policy_text: the text of the policy file of load and apply, as it was
// read and checked here.
int ask_daemon(kr::Client &c, const std::string &cmd, const std::vector<std::string> &pos, bool dry_run,
               bool json, int watch, const std::string &policy_text) {
    uint32_t op = 0, flags = 0;
    std::string text;
    if (cmd == "load" || cmd == "apply") {
        op = cmd == "load" ? KRF_DOP_LOAD : KRF_DOP_APPLY;
        flags = dry_run ? KRF_DFL_DRY_RUN : 0;
        if (policy_text.size() > KRF_MAX_DATA) {
            std::fprintf(
                stderr,
                "%s: %s: %s: the policy has %zu bytes, more than a request to the host carries (%u)\n", kProg,
                cmd.c_str(), pos[0].c_str(), policy_text.size(), static_cast<unsigned>(KRF_MAX_DATA));
            return 1;
        }
        text = policy_text;
    } else if (cmd == "status") {
        op = KRF_DOP_STATUS;
        text = pos[0] + " " + pos[1] + " " + pos[2];
    } else if (cmd == "reset") {
        op = KRF_DOP_RESET;
    } else if (cmd == "show") {
        op = KRF_DOP_SHOW;
    } else {
        op = KRF_DOP_STATS;
        flags = json ? KRF_DFL_JSON : 0;
        text = pos.empty() ? "" : pos[0] + " " + pos[1];
        if (watch > 0) {
            std::signal(SIGINT, on_stop);
            std::signal(SIGTERM, on_stop);
        }
    }
    // A change whose answer never came may have been made all the same:
    // the host may have applied (and saved) it before it went away.
    const bool changes = op == KRF_DOP_LOAD || op == KRF_DOP_STATUS || op == KRF_DOP_RESET ||
                         (op == KRF_DOP_APPLY && !dry_run);
    for (;;) {
        std::optional<kr::DaemonAnswer> a = c.daemon(op, flags, text);
        if (!a && changes) {
            const std::string why = c.connected() ? "the host did not answer in time"
                                    : c.last_error() == "the host closed the connection"
                                        ? "the host closed before answering"
                                        : "the host closed before answering (" + c.last_error() + ")";
            std::fprintf(
                stderr, "%s: %s: %s; the change may or may not have been applied: check with korvoctl show\n",
                kProg, cmd.c_str(), why.c_str());
            return 1;
        }
        if (!a) {
            std::fprintf(stderr, "%s: %s: the host did not answer: %s\n", kProg, cmd.c_str(),
                         c.last_error().c_str());
            return 1;
        }
        std::fputs(a->out.c_str(), stdout);
        std::fflush(stdout);
        std::istringstream lines(a->err);
        for (std::string l; std::getline(lines, l);) {
            std::fprintf(stderr, "%s: %s: %s\n", kProg, cmd.c_str(), l.c_str());
        }
        if (a->status != KRF_DST_OK) {
            return 1;
        }
        if (op != KRF_DOP_STATS || watch <= 0) {
            return 0;
        }
        for (int ms = 0; ms < watch * 1000 && !g_stop; ms += 100) {
            ::usleep(100000);
        }
        if (g_stop) {
            return 0;
        }
    }
}

// korvoctl apply: the plan between the live configuration and the policy,
// printed (dry run) or sent, then held.
int apply(kr::Client &c, const std::string &file, const korvoctl::Policy &wanted,
          const korvoctl::IfhandleMap &map, bool dry_run, Keep keep) {
    korvoctl::Policy live;
    std::vector<std::string> missing;
    std::string err;
    if (!korvoctl::read_live(c, &live, &missing, &err)) {
        std::fprintf(stderr, "%s: apply: reading the live configuration: %s\n", kProg, err.c_str());
        return 1;
    }
    const std::vector<korvoctl::Change> plan = korvoctl::plan_changes(live, wanted);
    if (dry_run) {
        for (const korvoctl::Change &ch : plan) {
            std::printf("%s\n", ch.text.c_str());
        }
        if (plan.empty()) {
            std::fprintf(stderr, "%s: apply: %s: nothing to change\n", kProg, file.c_str());
        }
        return 0;
    }
    std::vector<std::string> done;
    if (!korvoctl::run_plan(c, plan, map, &done, &err)) {
        std::fprintf(stderr, "%s: apply: %s: %s\n", kProg, file.c_str(), err.c_str());
        if (err.find("(code 0x10)") != std::string::npos) {
            std::fprintf(stderr,
                         "%s: apply: the configuration belongs to another control stream; only that stream "
                         "can change it\n",
                         kProg);
        }
        if (done.empty()) {
            std::fprintf(stderr, "%s: apply: nothing was changed\n", kProg);
        } else {
            std::fprintf(stderr, "%s: apply: already changed:\n", kProg);
            for (const std::string &d : done) {
                std::fprintf(stderr, "  %s\n", d.c_str());
            }
        }
        return 1;
    }
    return finish(c, keep, "policy " + file + " applied: " + std::to_string(done.size()) + " commands");
}

// A size in bytes with an optional k, M or G (powers of 1024), 1k .. 1G.
bool parse_size(const char *s, size_t *out) {
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (end == s || errno != 0 || *s == '-') {
        return false;
    }
    const std::string unit = end;
    const int shift = unit.empty() ? 0 : unit == "k" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
    if (shift < 0 || v > (1ULL << 30) >> shift) {
        return false;
    }
    v <<= shift;
    if (v < 1024) {
        return false;
    }
    *out = static_cast<size_t>(v);
    return true;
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
    enum { OPT_RUNDIR = 1, OPT_SOCKET, OPT_IFHANDLE, OPT_MAX_POLICY, OPT_HELP, OPT_VERSION };
    static const option opts[] = {
        {"rundir", required_argument, nullptr, OPT_RUNDIR},
        {"socket", required_argument, nullptr, OPT_SOCKET},
        {"ifhandle", required_argument, nullptr, OPT_IFHANDLE},
        {"max-policy-bytes", required_argument, nullptr, OPT_MAX_POLICY},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    std::string rundir, socket;
    korvoctl::IfhandleMap map;
    korvoctl::PolicyLimits limits;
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
            case OPT_MAX_POLICY:
                if (!parse_size(optarg, &limits.max_bytes)) {
                    std::fprintf(stderr, "%s: --max-policy-bytes needs a size of 1k .. 1G, not '%s'\n", kProg,
                                 optarg);
                    return 1;
                }
                break;
            case OPT_VERSION:
                std::printf("%s %s\n", kProg, KORVO_VERSION);
                return 0;
            case OPT_HELP:
            case 'h':
                usage(stdout);
                return 0;
            default:
                if (optopt >= OPT_RUNDIR && optopt <= OPT_MAX_POLICY) {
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
    bool json = false;
    bool dry_run = false;
    int watch = 0;
    std::string mask_text;
    std::vector<std::string> pos;
    for (size_t k = 0; k < args.size(); ++k) {
        const std::string &a = args[k];
        if (a.size() < 2 || a[0] != '-') {
            pos.push_back(a);
            continue;
        }
        if ((cmd == "load" || cmd == "status" || cmd == "apply") && parse_keep(a, &keep)) {
            continue;
        }
        if (cmd == "apply" && a == "--dry-run") {
            dry_run = true;
            continue;
        }
        if ((cmd == "flows" || cmd == "events" || cmd == "stats") && a == "--json") {
            json = true;
            continue;
        }
        if (cmd == "stats" && (a == "--watch" || a.rfind("--watch=", 0) == 0)) {
            std::string v = a != "--watch" ? a.substr(8) : (k + 1 < args.size() ? args[++k] : "");
            char *end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 1 || n > 3600) {
                std::fprintf(stderr, "%s: stats: --watch needs 1 .. 3600 seconds\n", kProg);
                usage(stderr);
                return 1;
            }
            watch = static_cast<int>(n);
            continue;
        }
        if (cmd == "events" && (a == "--mask" || a.rfind("--mask=", 0) == 0)) {
            if (a != "--mask") {
                mask_text = a.substr(7);
            } else if (k + 1 < args.size()) {
                mask_text = args[++k];
            } else {
                std::fprintf(stderr, "%s: events: option '--mask' needs a value\n", kProg);
                usage(stderr);
                return 1;
            }
            continue;
        }
        std::fprintf(stderr, "%s: %s: unknown option '%s'\n", kProg, cmd.c_str(), a.c_str());
        usage(stderr);
        return 1;
    }
    uint32_t mask = kr::kAllEvents;
    korvoctl::Policy policy;
    std::string policy_text;
    int status = -1;
    if (cmd == "load" || cmd == "apply" || cmd == "check") {
        if (pos.size() != 1) {
            std::fprintf(stderr, "%s: %s takes one policy file\n", kProg, cmd.c_str());
            usage(stderr);
            return 1;
        }
        // Read once, bounded, and what was checked here is what is sent.
        if (!korvoctl::read_policy_file(pos[0], limits, &policy_text, &err) ||
            !korvoctl::parse_policy(policy_text, pos[0], &policy, &err, limits)) {
            std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
            return 1;
        }
        // The same checks before anything is sent: errors stop here,
        // warnings are told and the policy goes on.
        bool bad = false;
        for (const korvoctl::Finding &f : korvoctl::check_policy(policy)) {
            std::fprintf(stderr, "%s: %s\n", kProg, korvoctl::finding_line(pos[0], f).c_str());
            bad = bad || f.error;
        }
        if (bad) {
            return 1;
        }
        if (cmd == "check") {
            size_t classes = 0;
            for (const auto &i : policy.interfaces) {
                classes += i.classes.size();
            }
            std::printf("%s: %s: %zu interface directions, %zu classes, %zu filters\n", pos[0].c_str(),
                        "good", policy.interfaces.size(), classes, policy.filters.size());
            return 0;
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
    } else if (cmd == "flows") {
        if (pos.size() != 3 || (pos[1] != "in" && pos[1] != "out")) {
            std::fprintf(stderr, "%s: flows takes IFACE in|out CLASS\n", kProg);
            usage(stderr);
            return 1;
        }
    } else if (cmd == "reset") {
        if (!pos.empty()) {
            std::fprintf(stderr, "%s: reset takes no arguments\n", kProg);
            usage(stderr);
            return 1;
        }
    } else if (cmd == "stats") {
        if ((pos.size() != 0 && pos.size() != 2) || (pos.size() == 2 && pos[1] != "in" && pos[1] != "out")) {
            std::fprintf(stderr, "%s: stats takes nothing or IFACE in|out\n", kProg);
            usage(stderr);
            return 1;
        }
    } else if (cmd == "events") {
        if (!pos.empty()) {
            std::fprintf(stderr, "%s: events takes no arguments but its options\n", kProg);
            usage(stderr);
            return 1;
        }
        if (!mask_text.empty() && !kr::parse_event_mask(mask_text, &mask, &err)) {
            std::fprintf(stderr, "%s: events: %s\n", kProg, err.c_str());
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
        std::fprintf(stderr, "%s: %s (is korvo-host running with --rundir %s?)\n", kProg, err.c_str(),
                     rundir.c_str());
        return 1;
    }
    // A host that holds the configuration itself answers these commands.
    const bool daemon_cmd = cmd == "load" || cmd == "apply" || cmd == "status" || cmd == "reset" ||
                            cmd == "show" || cmd == "stats";
    if (daemon_cmd) {
        std::optional<kr::DaemonAnswer> hello = c->daemon(KRF_DOP_HELLO, 0, "", 10000);
        if (!hello) {
            std::fprintf(stderr, "%s: %s: the host at %s did not answer: %s\n", kProg, cmd.c_str(),
                         socket.c_str(), c->last_error().c_str());
            return 1;
        }
        if (hello->status == KRF_DST_OK) {
            return ask_daemon(*c, cmd, pos, dry_run, json, watch, policy_text);
        }
        if (cmd == "reset" || cmd == "stats") {
            std::fprintf(
                stderr,
                "%s: %s: the host at %s has no configuration daemon; start korvo-host with --policy FILE\n",
                kProg, cmd.c_str(), socket.c_str());
            return 1;
        }
    }
    if (cmd == "show") {
        return show(*c);
    }
    if (cmd == "flows") {
        return korvoctl::run_flows(*c, kProg, pos[0], pos[1], pos[2], json, map);
    }
    if (cmd == "events") {
        return korvoctl::run_events(*c, kProg, mask, json);
    }
    if (cmd == "status") {
        if (!korvoctl::set_status(*c, pos[0], pos[1], status, map, &err)) {
            std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
            return 1;
        }
        return finish(*c, keep, pos[0] + " " + pos[1] + " status " + pos[2]);
    }
    if (cmd == "apply") {
        return apply(*c, pos[0], policy, map, dry_run, keep);
    }
    if (held_elsewhere(*c)) {
        std::fprintf(stderr,
                     "%s: load: the host already holds a configuration (another control stream owns it); "
                     "change it with 'korvoctl apply %s'\n",
                     kProg, pos[0].c_str());
        return 1;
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
