// korvoctl: loads a class and filter policy into korvo through the control
// device, shows what the kernel can tell about the live configuration, sets
// a direction's status, zeroes counters, clears the configuration, lists
// the flows of a class and prints events.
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

#include <algorithm>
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

// Every message in this program starts with this name, and it is also passed to run_flows and
// run_events, so that output from all the commands carries the same prefix.
constexpr const char *kProg = "korvoctl";

// One subcommand: its synopsis (after "korvoctl [OPTIONS] ") and what it
// does, for `korvoctl --help` and `korvoctl SUBCOMMAND --help`.
struct Subcommand {
    // Compared as a whole word by find_subcommand, and again as a literal in main's parsing and
    // dispatch. A new entry therefore needs its own branch in main: a name that no branch returns
    // for runs on to the end of main, which is the load path.
    const char *name;
    const char *synopsis;
    const char *about;  // lines, each indented by the caller
};

// The table decides which command words are accepted, and its order is the order of the help text.
// The about texts end each line with a newline and carry no left margin, because print_indented
// adds one of a different width for the full help and for a single subcommand.
const Subcommand kSubcommands[] = {
    {"load", "load [--once | --background] FILE",
     "apply a YAML policy in one config-mode bracket, then hold the configuration\n"
     "(without the host's daemon korvo clears it when this connection closes)\n"
     "--once        give the configuration up at once instead of holding it\n"
     "--background  hold the configuration in a background process\n"},
    {"apply", "apply [--dry-run] [--once | --background] FILE",
     "change the live configuration into the policy's with the smallest set of\n"
     "commands (classes modified in place keep their traffic and counters), then hold it\n"
     "--dry-run     print the commands, one line each, and change nothing\n"
     "--once, --background  as for load\n"},
    {"check", "check FILE",
     "find the mistakes of a policy without a host (load and apply check first too);\n"
     "exit 1 when any is an error\n"},
    {"show", "show",
     "print the live configuration as YAML, as far as the kernel answers, with each\n"
     "direction's status\n"},
    {"stats", "stats [IFACE in|out] [--watch SECONDS] [--json]",
     "per class: the direction's status, configured rate and max, sent rate (smoothed)\n"
     "and packets/s, packets, bytes, drops, borrows in 64 bits (the host's daemon);\n"
     "a direction whose status is stats or tos counts its packets but does not shape\n"
     "--watch SECONDS  repeat every SECONDS until interrupted\n"
     "--json           one JSON object per poll\n"},
    {"reset-counters", "reset-counters [IFACE in|out [CLASS]]",
     "zero the counters (packets, bytes, drops, borrows) of every class, of one\n"
     "direction's, or of one class and its subtree; the configuration stays\n"},
    {"clear", "clear",
     "clear the whole configuration: every direction's classes and every filter (the\n"
     "host's daemon; without it the configuration goes when its holder ends)\n"},
    {"reset", "reset [--yes]",
     "the same as clear: asks first on a terminal, else needs --yes (to zero the\n"
     "counters instead: reset-counters)\n"},
    {"status", "status IFACE in|out off|stats|tos|shape [--once | --background]",
     "set what one direction does with its packets, then hold (without the host's daemon):\n"
     "off    pass them on, neither counted nor shaped\n"
     "stats  classify and count them, send them at once (no shaping)\n"
     "tos    as stats, and rewrite their TOS byte\n"
     "shape  classify, count, mark and shape them to the classes' rates\n"},
    {"flows", "flows IFACE in|out CLASS [--json]",
     "print the flows a class has carried, one line per flow item (first and last seen\n"
     "as ages; --json: raw ns of the host's monotonic clock, with now_ns)\n"},
    {"events", "events [--mask MASK] [--json]",
     "print events as they come, one line each, until interrupted\n"
     "--mask MASK  events to print: a number (0x60) or names joined by commas: config,\n"
     "             daemon, attach, detach, newflow, flowstats, flows, stats, dynfilter,\n"
     "             dynbind, dynamic, all (the default)\n"
     "--json       one JSON object per line\n"},
};

// An exact, case-sensitive match; abbreviations are not accepted. The pointer returned points into
// the constant table, so it stays valid for the whole run, and nullptr means the word is no
// command.
const Subcommand *find_subcommand(const std::string &name) {
    for (const Subcommand &s : kSubcommands) {
        if (name == s.name) {
            return &s;
        }
    }
    return nullptr;
}

// The lines of text, each indented.
void print_indented(FILE *out, const char *text, const char *indent) {
    // Walks from newline to newline without copying. "a\nb\n" prints two lines and no empty third
    // one, because the final newline is stepped over and the loop then meets the terminator. A
    // last line without a newline is still printed and gets one.
    for (const char *p = text; *p != '\0';) {
        const char *nl = std::strchr(p, '\n');
        const size_t n = nl != nullptr ? static_cast<size_t>(nl - p) : std::strlen(p);
        std::fprintf(out, "%s%.*s\n", indent, static_cast<int>(n), p);
        p += n + (nl != nullptr ? 1 : 0);
    }
}

const char *const kOptions =
    "options (before the subcommand):\n"
    "  --rundir DIR          the host's run directory (default $KORVO_RUNDIR, else\n"
    "                        /tmp/korvo-<uid>)\n"
    "  --socket PATH         the control device's socket (default DIR/korvo)\n"
    "  --max-policy-bytes BYTES\n"
    "                        the largest policy file read (k, M, G: powers of 1024;\n"
    "                        default 4M)\n"
    "  --ifhandle NAME_DIR=N interface handle of a direction, e.g. simeth0_out=3, or of\n"
    "                        a LAN-side stream's, e.g. simeth1_lan_in=2 (used before the\n"
    "                        host's map in DIR/ifhandles)\n";

void usage(FILE *out) {
    bool first = true;
    for (const Subcommand &s : kSubcommands) {
        // The six spaces are as wide as "usage:", so the synopses of all subcommands line up under
        // the first.
        std::fprintf(out, "%s %s [OPTIONS] %s\n", first ? "usage:" : "      ", kProg, s.synopsis);
        first = false;
    }
    std::fprintf(out, "       %s --help | --version | SUBCOMMAND --help\n\n", kProg);
    for (const Subcommand &s : kSubcommands) {
        std::fprintf(out, "  %s\n", s.name);
        print_indented(out, s.about, "      ");
    }
    std::fprintf(out, "\n%s", kOptions);
}

void subcommand_usage(FILE *out, const Subcommand &s) {
    std::fprintf(out, "usage: %s [OPTIONS] %s\n\n", kProg, s.synopsis);
    print_indented(out, s.about, "  ");
    std::fprintf(out, "\n%s", kOptions);
}

// A mistake on the command line: one line, and where to read more.
int usage_error(const std::string &cmd, const std::string &what) {
    // With an empty cmd the hint points to the general help. That form serves mistakes made before
    // a valid subcommand is known.
    if (cmd.empty()) {
        std::fprintf(stderr, "%s: %s; see %s --help\n", kProg, what.c_str(), kProg);
    } else {
        std::fprintf(stderr, "%s: %s; see %s %s --help\n", kProg, what.c_str(), kProg, cmd.c_str());
    }
    // Returned rather than exited with, so that main can write "return usage_error(...)" and the
    // mistake becomes exit status 1.
    return 1;
}

// Keeps the connection (and with it the configuration) until a signal or
// until the host goes away.  Messages that come up (none unless
// subscribed) are dropped.
int hold(kr::Client &c) {
    std::string err;
    // The empty handler discards what arrives; the call is made only to wait. A true result is the
    // orderly end and gives exit status 0, and false means that waiting itself failed.
    if (korvoctl::watch(
            c, [](const kr::CtlMessage &) {}, &err)) {
        // Closing the connection is what gives the configuration up, so this must stay the last
        // thing done with the client.
        c.close();
        return 0;
    }
    // Separates a lost connection, where the reason is in the client and the configuration went
    // with it, from a failure of watch with the connection still up, where the reason is in err.
    if (!c.connected()) {
        std::fprintf(stderr, "%s: %s; the configuration is gone\n", kProg, c.last_error().c_str());
    } else {
        std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
    }
    return 1;
}

// What happens to the connection after a change has succeeded: keep it in this process, drop it on
// exit, or hand it to a child process. Without an option main uses hold.
enum class Keep { hold, once, background };

// The common end of load, apply and status on a host without a daemon. It must be called only
// after the change succeeded, since it reports "what" as done, and its result is the exit status
// of the program.
int finish(kr::Client &c, Keep keep, const std::string &what) {
    switch (keep) {
        case Keep::once:
            std::fprintf(stderr, "%s: %s; released again as korvoctl exits (--once)\n", kProg, what.c_str());
            // Nothing is closed by hand here: the connection ends with the process, and the
            // configuration goes with it.
            return 0;
        case Keep::background: {
            // Output still sitting in stdio buffers would be copied by fork and could then be
            // written by both processes.
            std::fflush(nullptr);
            pid_t pid = fork();
            if (pid < 0) {
                std::fprintf(stderr, "%s: fork: %s\n", kProg, std::strerror(errno));
                return 1;
            }
            // The parent reports the child's process number, which is what the user needs later to
            // end the hold with a signal.
            if (pid > 0) {
                std::printf("%s: %s; holding the configuration in process %d\n", kProg, what.c_str(),
                            static_cast<int>(pid));
                // _exit does not flush stdio, so without this the line above would be lost
                // whenever stdout is not a terminal.
                std::fflush(stdout);
                // _exit and not return: the parent runs no destructors or exit handlers, so its
                // copy of the client is not torn down while the child goes on using the same
                // connection.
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
            // From here the child is the holder. Its standard error now leads to /dev/null, so a
            // message from hold about a vanished host is not seen by the user who started it.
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
    // The YAML goes to stdout and the remarks on what could not be read go to stderr, so that
    // redirecting the output to a file gives YAML alone. Gaps are not a failure: the status is 0
    // even when something is missing.
    std::fputs(korvoctl::policy_yaml(p).c_str(), stdout);
    for (const std::string &m : missing) {
        std::fprintf(stderr, "%s: show: not shown: %s\n", kProg, m.c_str());
    }
    return 0;
}

// True when another control stream owns the configuration: the daemon's
// queries answer only while some stream owns it, and this one owns none yet.
bool held_elsewhere(kr::Client &c) {
    // A query used as a probe; the count it returns is not looked at. It has to be asked before
    // this stream configures anything, because afterwards the stream's own ownership would make
    // the query answer as well.
    kr::CtlReply r = c.ioctl(CBQ_GET_NUM_IFACES, kr::u32_record(0));
    // An error other than CBQ_E_NO_DAEMON still counts as held, since it shows that the query got
    // past the ownership test. A request that got no acknowledgement counts as not held.
    return r.ack && r.error != CBQ_E_NO_DAEMON;
}

// What works when another control stream holds the configuration of a
// host without a daemon: neither load nor apply nor status from a second
// stream can change it.
void held_hint(const char *cmd) {
    // Only prints. Each caller has already printed, or prints first, the error itself and then
    // returns 1.
    std::fprintf(stderr,
                 "%s: %s: another control stream holds the configuration (a korvoctl load or status that "
                 "holds it); only it can change it: end that korvoctl and run this again, or start "
                 "korvo-host with --policy FILE so that load, apply and status change what the host holds\n",
                 kProg, cmd);
}

// Written by a signal handler and read by the waiting loop of ask_daemon, hence volatile
// sig_atomic_t. The handler does nothing but set it, because little else is allowed inside a
// handler.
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
    // Each command becomes one request made of an operation, flags and a text. The words in pos
    // have already been counted and checked by main, so they are indexed here without another
    // test.
    uint32_t op = 0, flags = 0;
    std::string text;
    if (cmd == "load" || cmd == "apply") {
        op = cmd == "load" ? KRF_DOP_LOAD : KRF_DOP_APPLY;
        // The file's name goes first, for the host's log of changes, as a
        // YAML comment line: a host that does not know the flag reads the
        // policy the same.
        std::string name = "# " + pos[0].substr(0, KRF_MAX_NAME_LINE - 3);
        // A newline inside the file's name would end the YAML comment early, and the rest of the
        // name would be read as part of the policy. The cut above leaves room for "# " and the
        // newline added later, three bytes, so the whole line fits in KRF_MAX_NAME_LINE.
        std::replace(name.begin(), name.end(), '\n', '?');
        flags = (dry_run ? KRF_DFL_DRY_RUN : 0) | KRF_DFL_NAMED;
        // The 1 is the newline put between the name line and the policy. The limit printed is what
        // remains for the policy itself, so it is smaller when the file's name is longer.
        if (policy_text.size() + name.size() + 1 > KRF_MAX_DATA) {
            std::fprintf(
                stderr,
                "%s: %s: %s: the policy has %zu bytes, more than a request to the host carries (%u)\n", kProg,
                cmd.c_str(), pos[0].c_str(), policy_text.size(),
                static_cast<unsigned>(KRF_MAX_DATA - name.size() - 1));
            return 1;
        }
        text = name + "\n" + policy_text;
    } else if (cmd == "status") {
        op = KRF_DOP_STATUS;
        text = pos[0] + " " + pos[1] + " " + pos[2];
    } else if (cmd == "clear") {
        op = KRF_DOP_RESET;
    } else if (cmd == "reset-counters") {
        op = KRF_DOP_RESET_COUNTERS;
        // Joins the words with single spaces: no words give an empty text, and "simeth0", "in"
        // give "simeth0 in", which narrows the reset to that direction.
        for (const std::string &p : pos) {
            text += (text.empty() ? "" : " ") + p;
        }
    } else if (cmd == "show") {
        op = KRF_DOP_SHOW;
    } else {
        // The branch for stats, and also for any command not named above, so a new daemon command
        // needs its own branch before this one.
        op = KRF_DOP_STATS;
        flags = json ? KRF_DFL_JSON : 0;
        text = pos.empty() ? "" : pos[0] + " " + pos[1];
        // Only a repeating poll takes over the signals. A single poll keeps their default action,
        // so an interrupt ends it even while it waits for the host.
        if (watch > 0) {
            std::signal(SIGINT, on_stop);
            std::signal(SIGTERM, on_stop);
        }
    }
    // A change whose answer never came may have been made all the same:
    // the host may have applied (and saved) it before it went away.
    const bool changes = op == KRF_DOP_LOAD || op == KRF_DOP_STATUS || op == KRF_DOP_RESET ||
                         op == KRF_DOP_RESET_COUNTERS || (op == KRF_DOP_APPLY && !dry_run);
    // Runs once for every request except stats with --watch, which sends the same request again
    // after each pause.
    for (;;) {
        std::optional<kr::DaemonAnswer> a = c.daemon(op, flags, text);
        if (!a && changes) {
            // A client that is still connected means the wait ran out; otherwise the connection
            // ended. The plain closing message is not repeated in brackets, while any other reason
            // is added to the text.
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
        // The host's output is printed before its status is looked at, so whatever it sent along
        // with a failure is shown too. The flush makes each poll visible at once when stdout is a
        // pipe or a file.
        std::fputs(a->out.c_str(), stdout);
        std::fflush(stdout);
        // The host's messages may span several lines; each one gets the prefix, so no line on
        // stderr appears without its origin.
        std::istringstream lines(a->err);
        for (std::string l; std::getline(lines, l);) {
            std::fprintf(stderr, "%s: %s: %s\n", kProg, cmd.c_str(), l.c_str());
        }
        // Only adds advice. The next test still returns 1, as for any status other than
        // KRF_DST_OK.
        if (a->status == KRF_DST_NOT_PRIV) {
            std::fprintf(stderr, "%s: %s: run it as root or as the user korvo-host runs as\n", kProg,
                         cmd.c_str());
        }
        if (a->status != KRF_DST_OK) {
            return 1;
        }
        if (op != KRF_DOP_STATS || watch <= 0) {
            return 0;
        }
        // The pause is cut into steps of 100 ms so that a signal ends it soon: --watch 2 makes 20
        // steps. With the upper limit of 3600 set in main, the product is 3600000 and fits an int.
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
    // Nothing has been sent to change anything yet, so a failure here leaves the configuration as
    // it was. The plan is the difference from this snapshot, which is why it must be read first.
    if (!korvoctl::read_live(c, &live, &missing, &err)) {
        std::fprintf(stderr, "%s: apply: reading the live configuration: %s\n", kProg, err.c_str());
        return 1;
    }
    const std::vector<korvoctl::Change> plan = korvoctl::plan_changes(live, wanted);
    if (dry_run) {
        // Nothing is sent down, so nothing else would tell that a
        // direction the plan is for is not there.
        for (const korvoctl::IfaceSpec &i : wanted.interfaces) {
            // The handle found is thrown away; only whether there is one matters. The loop covers
            // all directions of the policy, also those for which the plan has no command.
            if (!korvoctl::resolve_ifhandle(c, i.name, i.direction, map, &err)) {
                std::fprintf(stderr, "%s: apply: %s: %s\n", kProg, file.c_str(), err.c_str());
                return 1;
            }
        }
        for (const korvoctl::Change &ch : plan) {
            std::printf("%s\n", ch.text.c_str());
        }
        // Said on stderr, so that stdout holds commands only and stays empty when there are none.
        if (plan.empty()) {
            std::fprintf(stderr, "%s: apply: %s: nothing to change\n", kProg, file.c_str());
        }
        return 0;
    }
    std::vector<std::string> done;
    // done collects what was carried out even when the plan fails part of the way. Nothing here
    // undoes those commands, so the list is shown to tell the user where the plan stopped.
    if (!korvoctl::run_plan(c, plan, map, &done, &err)) {
        std::fprintf(stderr, "%s: apply: %s: %s\n", kProg, file.c_str(), err.c_str());
        // Recognised by the wording of the error and not by a number: if the format of that text
        // changes, the hint silently disappears. The status command in main makes the same test.
        if (err.find("(code 0x10)") != std::string::npos) {
            held_hint("apply");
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
    // The first test catches text without digits, the second a value too large for the type. A
    // minus sign needs its own test because strtoull accepts it and wraps the value round to a
    // large positive one.
    if (end == s || errno != 0 || *s == '-') {
        return false;
    }
    // Everything after the digits must be exactly one known letter or nothing: "4M" gives a shift
    // of 20, while "4MB" and "4m" give -1 and are refused.
    const std::string unit = end;
    const int shift = unit.empty() ? 0 : unit == "k" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
    // The limit is shifted down instead of the value up, so the comparison cannot overflow. For M
    // the limit becomes 1024: 1024M passes as exactly 1G, and 1025M is refused.
    if (shift < 0 || v > (1ULL << 30) >> shift) {
        return false;
    }
    v <<= shift;
    // Tested after scaling, so that "1k" and "1024" both pass while "1000" and "0M" do not. *out
    // is written only on success, which lets main pass in a field that holds the default.
    if (v < 1024) {
        return false;
    }
    *out = static_cast<size_t>(v);
    return true;
}

// False means "not one of mine" and leaves *k alone, so the caller can go on trying other options.
// When both options are given, the last one wins.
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

// Reset, asked on a terminal: true when the user says yes.
bool confirm_reset(const std::string &socket) {
    std::fprintf(stderr,
                 "%s: reset clears the whole configuration of the host at %s (every direction and filter; "
                 "reset-counters zeroes the counters only). Clear it? [y/N] ",
                 kProg, socket.c_str());
    std::fflush(stderr);
    char line[16] = {};
    // End of input counts as no. So does a bare Enter, which leaves a newline as the first
    // character, and only that first character is judged.
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        return false;
    }
    return line[0] == 'y' || line[0] == 'Y';
}

bool is_direction(const std::string &d) {
    return d == "in" || d == "out";
}

}  // namespace

// Works in stages: options before the command word, the subcommand's own words, then every check
// possible without a host, and only then the connection. Next it asks whether the host has a
// configuration daemon; if so, ask_daemon does the rest. Otherwise the commands run here over this
// stream, which must stay open to keep what it configured.
int main(int argc, char **argv) {
    // The values start at 1, clear of the 0 that ends the table and of the characters 'h' and '?'.
    // The options that need a value must stay together from OPT_RUNDIR to OPT_MAX_POLICY, because
    // the error branch below tests that range.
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
    // Silences getopt's own messages; the default branch prints them in this program's form.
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
                    return usage_error("", err);
                }
                break;
            case OPT_MAX_POLICY:
                if (!parse_size(optarg, &limits.max_bytes)) {
                    return usage_error(
                        "", std::string("--max-policy-bytes needs a size of 1k .. 1G, not '") + optarg + "'");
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
                // For a known option without its value getopt_long leaves that option's number in
                // optopt, which separates "needs a value" from "unknown option".
                if (optopt >= OPT_RUNDIR && optopt <= OPT_MAX_POLICY) {
                    return usage_error("", std::string("option '") + argv[optind - 1] + "' needs a value");
                }
                return usage_error("", std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    std::vector<std::string> args(argv + optind, argv + argc);
    if (args.empty()) {
        return usage_error("", "no command given");
    }
    std::string cmd = args[0];
    args.erase(args.begin());
    // "help load" is rewritten as "load --help" and then takes the ordinary route, so an unknown
    // word after help gets the same error as an unknown command.
    if (cmd == "help") {  // korvoctl help [SUBCOMMAND]
        if (args.empty()) {
            usage(stdout);
            return 0;
        }
        cmd = args[0];
        args = {"--help"};
    }
    const Subcommand *sub = find_subcommand(cmd);
    if (sub == nullptr) {
        return usage_error("", "unknown command '" + cmd + "'");
    }
    // Looked for before any other word is judged, so help is printed even when the rest of the
    // line is wrong, as in "load --bogus --help".
    for (const std::string &a : args) {
        if (a == "--help" || a == "-h") {
            subcommand_usage(stdout, *sub);
            return 0;
        }
    }
    Keep keep = Keep::hold;
    bool json = false;
    bool dry_run = false;
    bool yes = false;
    int watch = 0;
    std::string mask_text;
    std::vector<std::string> pos;
    for (size_t k = 0; k < args.size(); ++k) {
        const std::string &a = args[k];
        // Options and plain words may be mixed in any order. A lone "-" and an empty word count as
        // plain words.
        if (a.size() < 2 || a[0] != '-') {
            pos.push_back(a);
            continue;
        }
        // Each option is tied to the commands that know it. Used with another command it matches
        // nothing here and ends in the "unknown option" error below the tests.
        if ((cmd == "load" || cmd == "status" || cmd == "apply") && parse_keep(a, &keep)) {
            continue;
        }
        if (cmd == "apply" && a == "--dry-run") {
            dry_run = true;
            continue;
        }
        if ((cmd == "reset" || cmd == "clear") && a == "--yes") {
            yes = true;
            continue;
        }
        if ((cmd == "flows" || cmd == "events" || cmd == "stats") && a == "--json") {
            json = true;
            continue;
        }
        if (cmd == "stats" && (a == "--watch" || a.rfind("--watch=", 0) == 0)) {
            // "--watch=" is 8 characters long, so "--watch=5" yields "5"; the separate form takes
            // the next word and steps over it. If there is no next word, v stays empty and the
            // test below refuses it.
            std::string v = a != "--watch" ? a.substr(8) : (k + 1 < args.size() ? args[++k] : "");
            char *end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            // The test of *end refuses trailing text such as "5s".
            if (v.empty() || *end != '\0' || n < 1 || n > 3600) {
                return usage_error(cmd, "stats: --watch needs 1 .. 3600 seconds");
            }
            watch = static_cast<int>(n);
            continue;
        }
        if (cmd == "events" && (a == "--mask" || a.rfind("--mask=", 0) == 0)) {
            if (a != "--mask") {
                mask_text = a.substr(7);
            } else if (k + 1 < args.size()) {
                // An empty value, by either form, leaves mask_text empty; it is then not parsed
                // and the mask stays at all events.
                mask_text = args[++k];
            } else {
                return usage_error(cmd, "events: option '--mask' needs a value");
            }
            continue;
        }
        return usage_error(cmd, cmd + ": unknown option '" + a + "'");
    }
    uint32_t mask = kr::kAllEvents;
    korvoctl::Policy policy;
    std::string policy_text;
    int status = -1;
    if (cmd == "load" || cmd == "apply" || cmd == "check") {
        if (pos.size() != 1) {
            return usage_error(cmd, cmd + " takes one policy file");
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
        // The loop does not stop at the first error, so one run shows all findings of the policy.
        for (const korvoctl::Finding &f : korvoctl::check_policy(policy)) {
            std::fprintf(stderr, "%s: %s\n", kProg, korvoctl::finding_line(pos[0], f).c_str());
            bad = bad || f.error;
        }
        if (bad) {
            return 1;
        }
        // check ends here, before any socket is opened, which is why it works without a host.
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
        // The order of the tests matters: the words are indexed only once their number is known to
        // be 3. The assignment inside the condition keeps the numeric status for set_status later,
        // while the daemon is sent the word itself.
        if (pos.size() != 3 || !is_direction(pos[1]) || (status = korvoctl::status_value(pos[2])) < 0) {
            return usage_error(cmd, "status takes IFACE in|out off|stats|tos|shape");
        }
    } else if (cmd == "flows") {
        if (pos.size() != 3 || !is_direction(pos[1])) {
            return usage_error(cmd, "flows takes IFACE in|out CLASS");
        }
    } else if (cmd == "stats") {
        if ((pos.size() != 0 && pos.size() != 2) || (pos.size() == 2 && !is_direction(pos[1]))) {
            return usage_error(cmd, "stats takes nothing or IFACE in|out");
        }
    } else if (cmd == "reset-counters") {
        // A single word is refused because an interface alone does not name a direction.
        if (pos.size() == 1 || pos.size() > 3 || (pos.size() >= 2 && !is_direction(pos[1]))) {
            return usage_error(cmd, "reset-counters takes nothing, IFACE in|out or IFACE in|out CLASS");
        }
    } else if (cmd == "events") {
        if (!pos.empty()) {
            return usage_error(cmd, "events takes no arguments but its options");
        }
        if (!mask_text.empty() && !kr::parse_event_mask(mask_text, &mask, &err)) {
            std::fprintf(stderr, "%s: events: %s\n", kProg, err.c_str());
            return 1;
        }
    } else if (!pos.empty()) {  // show, clear, reset
        return usage_error(cmd, cmd + " takes no arguments");
    }

    // Needed even when --socket is given, since the map of interface handles is read from this
    // directory too.
    if (rundir.empty()) {
        rundir = kr::default_rundir();
    }
    if (socket.empty()) {
        socket = kr::control_socket_path(rundir);
    }
    if (cmd == "reset") {
        // Beside stats and velstat -r, "reset" reads as a counter reset:
        // the whole configuration goes only when the user says so.
        if (!yes && !(isatty(STDIN_FILENO) && confirm_reset(socket))) {
            std::fprintf(stderr,
                         "%s: reset clears the whole configuration and %s; nothing was changed (korvoctl "
                         "reset-counters zeroes the counters, korvoctl clear clears the configuration)\n",
                         kProg, isatty(STDIN_FILENO) ? "was not confirmed" : "needs --yes");
            return 1;
        }
        // From here on reset is handled and reported as clear, so the later branches need not know
        // it.
        cmd = "clear";
    }
    map.add_file(rundir + "/" KRF_IFHANDLES_NAME);
    std::optional<kr::Client> c = kr::Client::connect(socket, &err);
    if (!c) {
        std::fprintf(stderr, "%s: %s (is korvo-host running with --rundir %s?)\n", kProg, err.c_str(),
                     rundir.c_str());
        return 1;
    }
    // A host that holds the configuration itself answers these commands.
    const bool daemon_cmd = cmd == "load" || cmd == "apply" || cmd == "status" || cmd == "clear" ||
                            cmd == "reset-counters" || cmd == "show" || cmd == "stats";
    if (daemon_cmd) {
        // No answer at all is an error. An answer with a status other than KRF_DST_OK means there
        // is no daemon to do the work, and the commands go on over this stream.
        std::optional<kr::DaemonAnswer> hello = c->daemon(KRF_DOP_HELLO, 0, "", 10000);
        if (!hello) {
            std::fprintf(stderr, "%s: %s: the host at %s did not answer: %s\n", kProg, cmd.c_str(),
                         socket.c_str(), c->last_error().c_str());
            return 1;
        }
        if (hello->status == KRF_DST_OK) {
            // keep is not passed on: with a daemon the configuration does not depend on this
            // connection, so --once and --background make no difference.
            return ask_daemon(*c, cmd, pos, dry_run, json, watch, policy_text);
        }
        if (cmd == "stats") {
            std::fprintf(stderr,
                         "%s: %s: the host at %s has no configuration daemon; start korvo-host with --policy "
                         "FILE (velstat reads the counters without it)\n",
                         kProg, cmd.c_str(), socket.c_str());
            return 1;
        }
        if (cmd == "clear") {
            // Nothing held is already the wanted result, so the status is 0. A configuration held
            // by another stream cannot be cleared from here, and that gives 1.
            if (!held_elsewhere(*c)) {
                std::fprintf(stderr, "%s: clear: nothing is configured\n", kProg);
                return 0;
            }
            std::fprintf(stderr,
                         "%s: clear: the host at %s has no configuration daemon, and the configuration "
                         "belongs to the control stream that loaded it: korvo clears it when that korvoctl "
                         "ends (interrupt it)\n",
                         kProg, socket.c_str());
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
    if (cmd == "reset-counters") {
        korvoctl::Policy live;
        std::vector<std::string> missing;
        std::vector<korvoctl::ResetDone> done;
        // The live classes are read first because the reset works from them. If the reading fails,
        // the reset is not tried and done stays empty; if the reset fails midway, done names what
        // was already zeroed.
        if (!korvoctl::read_live(*c, &live, &missing, &err) ||
            !korvoctl::reset_counters(*c, live, pos.size() > 0 ? pos[0] : "", pos.size() > 1 ? pos[1] : "",
                                      pos.size() > 2 ? pos[2] : "", map, &done, &err)) {
            std::fprintf(stderr, "%s: reset-counters: %s\n", kProg, err.c_str());
            for (const korvoctl::ResetDone &d : done) {
                std::fprintf(stderr, "%s: reset-counters: already reset: %s\n", kProg, d.text.c_str());
            }
            return 1;
        }
        for (const korvoctl::ResetDone &d : done) {
            std::printf("counters reset: %s\n", d.text.c_str());
        }
        return 0;
    }
    if (cmd == "status") {
        // With no daemon this stream itself becomes the owner, so a success must go through
        // finish, which decides how long the status lasts.
        if (!korvoctl::set_status(*c, pos[0], pos[1], status, map, &err)) {
            std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
            if (err.find("(code 0x10)") != std::string::npos) {
                held_hint("status");
            }
            return 1;
        }
        return finish(*c, keep, pos[0] + " " + pos[1] + " status " + pos[2]);
    }
    if (cmd == "apply") {
        return apply(*c, pos[0], policy, map, dry_run, keep);
    }
    // Only load is left at this point. The question is asked before the first command is sent, so
    // a configuration held by someone else is refused without an attempt to change it.
    if (held_elsewhere(*c)) {
        std::fprintf(stderr, "%s: load: the host already holds a configuration\n", kProg);
        held_hint("load");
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
    // The LAN part appears only when the policy has such pairings: with one, the line ends in "3
    // filters, 1 LAN-mode pairing", and with two in "2 LAN-mode pairings".
    return finish(*c, keep,
                  "policy " + pos[0] + " loaded: " + std::to_string(policy.interfaces.size()) +
                      " interface directions, " + std::to_string(classes) + " classes, " +
                      std::to_string(policy.filters.size()) + " filters" +
                      (policy.lans.empty() ? ""
                                           : ", " + std::to_string(policy.lans.size()) + " LAN-mode pairing" +
                                                 (policy.lans.size() == 1 ? "" : "s")));
}
