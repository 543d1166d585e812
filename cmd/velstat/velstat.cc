// velstat: polls the per-class statistics of shaped interfaces through
// libvel_stat and prints them as a table, one line per class and poll; or
// resets class statistics (-r).
//
// Events.  The module raises SIGUSR1 whenever it queues an event for us
// (codes 1 and 2: a direction enters or leaves configuration; 4: the
// configuration daemon went away).  The library is not async-signal-safe,
// so the signal handler only notes the signal: SIGUSR1 stays blocked
// except while the command sleeps between polls or waits for a signal
// (ppoll and sigsuspend unblock it atomically, so no signal is lost
// between the check and the wait), and the events are read right after
// the wait ends; a signal still ends the sleep early.  One that comes in
// the middle of a poll is taken before the next class line.
//
// Texts come from the catalog "velstat.cat", set 1, found through NLSPATH
// and the locale; every text has its default here.
#include <locale.h>
#include <nl_types.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vel_stat.h"
#include "velstat_delta.h"

namespace {

// ------------------------------------------------------------ catalog

nl_catd cat_id = reinterpret_cast<nl_catd>(-1);

const char *msg(int n, const char *dflt) {
    return catgets(cat_id, 1, n, dflt);
}

// The usage messages 1 to 23.
const char *const kUsage[] = {
    "Usage: velstat [-options...] [class1 class2...]\n",
    "where options include:\n",
    "    -I if1,if2,... interfaces to be polled (default: all interfaces)\n",
    "    -i interval\ttime in seconds between each poll (min=0.05 sec, default=1 sec)\n",
    "    -n number\tnumber of polls (default: poll forever)\n",
    "    -b\t\tdisplay the values in bits instead of bytes\n",
    "    -t\t\tdisplay the sums instead of the deltas\n",
    "    -o var1,var2,... list of variables to be printed (default: nbytes,rate)\n",
    "    where variables include:\n",
    "\tnpkts\t\tnumber of packets sent\n",
    "\tnbytes\t\tnumber of bytes sent\n",
    "\tborrows\t\tnumber of packets sent using bandwidth\n",
    "\t\t\tborrowed from the parent class\n",
    "\tdrops\t\tnumber of packets dropped\n",
    "\tbdrops\t\tnumber of bytes dropped\n",
    "\trate\t\taverage throughput in bytes per second\n",
    "\tparent\t\tdisplay the name of the parent class\n",
    "\tall\t\tdisplay all of the above variables\n",
    "    [-c|-s|-r]\tvelstat mode (default: poll only the given classes)\n",
    "    -c\t\tpoll the children of the given classes\n",
    "    -s\t\tpoll the subtree of the given classes\n",
    "    -r\t\treset the stats of the given classes (must be superuser)\n",
    "    class1...\tname of the classes to be polled (default: root class)\n",
};
static_assert(sizeof kUsage / sizeof kUsage[0] == 23);

// Column keywords 27..33 (indexes 0..6) and their defaults.
const char *const kOptionDefaults[7] = {"npkts", "nbytes", "borrows", "drops", "bdrops", "rate", "parent"};

// ------------------------------------------------------------- state

enum { COL_NPKTS, COL_NBYTES, COL_BORROWS, COL_DROPS, COL_BDROPS, COL_RATE, COL_PARENT };

struct iface_entry {
    std::string name;                                 // direction name
    int nclasses = 0;                                 // classes polled here
    std::vector<std::string> classes;                 // operands first, then expansion
    std::vector<std::optional<std::string>> parents;  // known in modes 1 and 2
    std::vector<vel_class_stats_v150> prev;           // previous poll's records
    int active = 1;                                   // 1 while polled
};

std::vector<iface_entry> ifaces;
std::vector<std::string> classes;  // operands, or "root"
int nclasses = 0;
int optlist[7];
int noptions = 0;
char *options[8];  // keywords 0..6, then NULL for getsubopt
int parentflag = 0;
int totalflag = 0;
int bitsflag = 0;
int mode = 0;  // 0 classes, 1 children, 2 subtrees, 3 reset
double interval = 1.0;
int numpolls = -1;
int firstpoll = 1;
const char *nbytes_heading = nullptr;  // heading of column 1

volatile sig_atomic_t event_signalled = 0;

[[noreturn]] void usage() {
    for (int i = 0; i < 23; i++) {
        std::fputs(msg(i + 1, kUsage[i]), stderr);
    }
    std::exit(1);
}

// Reports a library failure: the text formatted with the arguments, then
// vel_perror_v150.
template <typename... A>
void lib_error(int n, const char *dflt, A... args) {
    char text[512];
    std::snprintf(text, sizeof text, msg(n, dflt), args...);
    vel_perror_v150(text);
}

// ---------------------------------------------------------- options

void parse_o(char *arg) {
    if (std::strcmp(arg, msg(34, "all")) == 0) {
        for (int i = 0; i < 6; i++) {
            optlist[i] = i;
        }
        noptions = 6;
        parentflag = 1;
        return;
    }
    char *p = arg;
    while (*p != '\0') {
        char *value = nullptr;
        const int idx = getsubopt(&p, options, &value);
        if (idx < 0) {
            std::fprintf(stderr, msg(35, "velstat: illegal -o parameter -- %s\n"), value);
            usage();
        }
        if (idx == COL_PARENT) {
            parentflag = 1;
            continue;
        }
        if (noptions == 6) {
            std::fputs(msg(36, "velstat: too many parameters to -o"), stderr);
            usage();
        }
        optlist[noptions++] = idx;
    }
}

// Appends every comma-separated name of arg (empty ones too).
void parse_I(const char *arg) {
    const char *s = arg;
    for (;;) {
        const char *comma = std::strchr(s, ',');
        iface_entry e;
        e.name = comma != nullptr ? std::string(s, comma) : std::string(s);
        ifaces.push_back(std::move(e));
        if (comma == nullptr) {
            break;
        }
        s = comma + 1;
    }
}

void set_mode(int m) {
    if (mode != 0) {
        usage();
    }
    mode = m;
}

// ------------------------------------------------------ class lists

bool has_class(const iface_entry &I, const std::string &name) {
    for (const std::string &c : I.classes) {
        if (c == name) {
            return true;
        }
    }
    return false;
}

// Expands the class list of I with the children (mode 1) or subtrees
// (mode 2) of the classes it holds now; false when the library fails.
bool expand(iface_entry &I) {
    const size_t n0 = I.classes.size();
    for (size_t k = 0; k < n0; k++) {
        vel_class_v150 *list = nullptr;
        const int cnt = vel_list_classes_v150(I.name.c_str(), I.classes[k].c_str(), &list);
        if (cnt < 0) {
            vel_free_v150(list);
            return false;
        }
        if (cnt == 0) {
            std::fprintf(stderr, msg(24, "velstat: warning: no classes defined on interface %s\n"),
                         I.name.c_str());
            vel_free_v150(list);
            return true;
        }
        for (int i = 0; i < cnt; i++) {
            const std::string name(list[i].clname, strnlen(list[i].clname, sizeof list[i].clname));
            const std::string parent(list[i].parent, strnlen(list[i].parent, sizeof list[i].parent));
            if (name == I.classes[k]) {
                I.parents[k] = parent;
            } else if (mode == 2 || (mode == 1 && parent == I.classes[k])) {
                if (!has_class(I, name)) {
                    I.classes.push_back(name);
                    I.parents.emplace_back(parent);
                }
            }
        }
        vel_free_v150(list);
    }
    I.nclasses = static_cast<int>(I.classes.size());
    return true;
}

// Gives I the operand classes with unknown parents.
void reset_classes(iface_entry &I) {
    I.classes = classes;
    I.parents.assign(classes.size(), std::nullopt);
    I.nclasses = nclasses;
}

void zero_stats(iface_entry &I) {
    I.prev.assign(I.classes.size(), vel_class_stats_v150{});
}

// ------------------------------------------------------------ events

void on_sigusr1(int) {
    event_signalled = 1;
}

bool same_interface(const char *a, const char *b) {
    char pa[VEL_NAME_SIZE];
    char pb[VEL_NAME_SIZE];
    int na = 0;
    int nb = 0;
    if (vel_decode_ifname(a, pa, &na) != 0 || vel_decode_ifname(b, pb, &nb) != 0) {
        return false;
    }
    return na == nb && std::strcmp(pa, pb) == 0;
}

// Reads every waiting event and pauses, resumes or rebuilds the
// interfaces they name.
void handle_events() {
    const int saved = vel_errno;
    alignas(8) unsigned char buf[VEL_EVENT_SIZE];
    while (vel_get_next_event_v150(buf, 0) == 0) {
        uint32_t code;
        std::memcpy(&code, buf, sizeof code);
        char name[VEL_NAME_SIZE + 1];
        std::memcpy(name, buf + 8, VEL_NAME_SIZE);
        name[VEL_NAME_SIZE] = '\0';
        if (code == 4) {
            // The daemon went away with every configuration; the event
            // names no interface.
            for (iface_entry &I : ifaces) {
                I.active = 0;
            }
            continue;
        }
        iface_entry *I = nullptr;
        for (iface_entry &e : ifaces) {
            if (same_interface(e.name.c_str(), name)) {
                I = &e;
                break;
            }
        }
        if (I == nullptr) {
            continue;
        }
        if (code == 1) {
            I->active = 0;
        } else if (code == 2) {
            if (vel_get_num_classes_v150(name) > 0) {
                const std::vector<vel_class_stats_v150> old = I->prev;
                reset_classes(*I);
                I->prev = old;
                if ((mode == 1 || mode == 2) && !expand(*I)) {
                    continue;
                }
                zero_stats(*I);
                I->active = 1;
                firstpoll = 1;
            }
        }
    }
    vel_errno = saved;
}

// Waits for a signal (timeout_ms < 0) or up to timeout_ms, with SIGUSR1
// open only meanwhile; then handles the events it announced.
void wait_for(const sigset_t &open, long timeout_ms) {
    if (timeout_ms < 0) {
        if (event_signalled == 0) {
            sigsuspend(&open);
        }
    } else {
        timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
        (void)ppoll(nullptr, 0, &ts, &open);
    }
    if (event_signalled != 0) {
        event_signalled = 0;
        handle_events();
    }
}

// Handles the events of a signal that came while SIGUSR1 was blocked (in
// the middle of a poll), so that a direction paused meanwhile is not asked
// for its statistics again before the next wait.
void take_pending_events() {
    sigset_t pending;
    sigset_t usr1;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGUSR1) != 1) {
        return;
    }
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    const timespec none{0, 0};
    (void)sigtimedwait(&usr1, nullptr, &none);
    handle_events();
}

// ------------------------------------------------------------ output

int lines = 0;

void heading() {
    std::fputs("\n", stdout);
    std::fputs(msg(46, "iface       class name"), stdout);
    if (parentflag) {
        std::printf(" (%s)\t", options[COL_PARENT]);
    } else {
        std::fputs("\t\t", stdout);
    }
    for (int i = 0; i < noptions; i++) {
        const int c = optlist[i];
        const char *h = c == COL_NBYTES ? nbytes_heading : options[c];
        if (c == COL_NBYTES || c == COL_BDROPS || c == COL_RATE) {
            std::printf("%12s", h);
        } else {
            std::printf("%8s", h);
        }
    }
    std::fputs("\n", stdout);
    lines += 2;
}

uint32_t counter(const vel_class_stats_v150 &s, int col) {
    switch (col) {
        case COL_NPKTS:
            return s.npackets;
        case COL_NBYTES:
            return s.nbytes;
        case COL_BORROWS:
            return s.borrows;
        case COL_DROPS:
            return s.drops;
        case COL_BDROPS:
            return s.bdrops;
        default:
            return 0;
    }
}

// One line of class k of I.
void one_line(iface_entry &I, size_t k) {
    const vel_class_stats_v150 prev = k < I.prev.size() ? I.prev[k] : vel_class_stats_v150{};
    if (!I.active) {
        return;
    }
    vel_class_stats_v150 cur{};
    if (vel_get_class_stats_v150(I.name.c_str(), I.classes[k].c_str(), &cur) < 0) {
        if (firstpoll) {
            lib_error(25, "velstat: warning: vel_get_class_stats: %s %s", I.name.c_str(),
                      I.classes[k].c_str());
            return;
        }
        if (vel_errno == 17 || vel_errno == 2 || vel_errno == 24) {
            return;
        }
        lib_error(26, "velstat: vel_get_class_stats: %s %s", I.name.c_str(), I.classes[k].c_str());
        std::exit(1);
    }
    std::printf("%-12s", cur.ifname);
    if (parentflag && k < I.parents.size() && I.parents[k]) {
        const std::string both = std::string(cur.clname) + " (" + *I.parents[k] + ")";
        std::printf("%-23s ", both.c_str());
    } else {
        std::printf("%-23s ", cur.clname);
    }
    for (int i = 0; i < noptions; i++) {
        const int c = optlist[i];
        if (c == COL_RATE) {
            if (firstpoll) {
                std::fputs("         ***", stdout);
                continue;
            }
            uint32_t rate =
                static_cast<uint32_t>(static_cast<double>(velstat_delta(cur.nbytes, prev.nbytes)) / interval);
            if (bitsflag) {
                rate *= 8;
            }
            std::printf("%12u", rate);
            continue;
        }
        uint32_t v = totalflag ? counter(cur, c) : velstat_delta(counter(cur, c), counter(prev, c));
        if (bitsflag && (c == COL_NBYTES || c == COL_BDROPS)) {
            v *= 8;
        }
        std::printf(c == COL_NBYTES || c == COL_BDROPS ? "%12u" : "%8u", v);
    }
    std::fputs("\n", stdout);
    lines++;
    if (k < I.prev.size()) {
        I.prev[k] = cur;
    }
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setvbuf(stderr, nullptr, _IOLBF, 0);
    setlocale(LC_ALL, "");
    cat_id = catopen("velstat.cat", NL_CAT_LOCALE);

    for (int i = 0; i < 7; i++) {
        options[i] = const_cast<char *>(msg(27 + i, kOptionDefaults[i]));
    }
    options[7] = nullptr;

    int ch;
    while ((ch = getopt(argc, argv, "bchi:I:n:o:rst")) != -1) {
        switch (ch) {
            case 'b':
                bitsflag = 1;
                break;
            case 'c':
                set_mode(1);
                break;
            case 's':
                set_mode(2);
                break;
            case 'r':
                set_mode(3);
                break;
            case 'i':
                interval = std::atof(optarg);
                if (interval < 0.05) {
                    usage();
                }
                break;
            case 'I':
                parse_I(optarg);
                break;
            case 'n':
                numpolls = std::atoi(optarg);
                if (numpolls == 0) {
                    usage();
                }
                break;
            case 'o':
                parse_o(optarg);
                break;
            case 't':
                totalflag = 1;
                break;
            default:  // -h and unknown letters
                usage();
        }
    }
    for (int i = optind; i < argc; i++) {
        classes.emplace_back(argv[i]);
    }
    nclasses = static_cast<int>(classes.size());

    if (noptions == 0 && !parentflag) {
        optlist[0] = COL_NBYTES;
        optlist[1] = COL_RATE;
        noptions = 2;
    }
    nbytes_heading = bitsflag ? msg(37, "nbits") : options[COL_NBYTES];

    if (ifaces.empty()) {
        vel_iface_v150 *list = nullptr;
        const int cnt = vel_list_interface_config_v150(&list);
        if (cnt < 0) {
            vel_perror_v150(msg(38, "velstat: vel_list_interface_config"));
            std::exit(1);
        }
        if (cnt == 0) {
            std::fputs(msg(39, "velstat: VEL not installed on any interface\n"), stderr);
            std::exit(1);
        }
        for (int i = 0; i < cnt; i++) {
            iface_entry e;
            e.name.assign(list[i].ifname, strnlen(list[i].ifname, sizeof list[i].ifname));
            ifaces.push_back(std::move(e));
        }
        vel_free_v150(list);
    }

    if (nclasses == 0) {
        if (mode == 3) {
            std::fputs(msg(40, "velstat: at least one class name must be specified with option -r\n"),
                       stderr);
            std::exit(1);
        }
        classes.emplace_back("root");
        nclasses = 1;
    }
    for (iface_entry &I : ifaces) {
        reset_classes(I);
    }

    if (mode == 3) {
        for (iface_entry &I : ifaces) {
            for (const std::string &c : I.classes) {
                if (vel_reset_class_stats_v150(I.name.c_str(), c.c_str()) < 0) {
                    if (vel_errno == 17) {
                        lib_error(42, "velstat: warning: vel_reset_class_stats: %s %s", I.name.c_str(),
                                  c.c_str());
                        continue;
                    }
                    lib_error(43, "velstat: vel_reset_class_stats: %s %s", I.name.c_str(), c.c_str());
                    std::exit(1);
                }
            }
        }
        std::exit(0);
    }

    if (mode == 1 || mode == 2) {
        for (iface_entry &I : ifaces) {
            if (!expand(I)) {
                lib_error(41, "velstat: vel_list_classes: interface %s", I.name.c_str());
                std::exit(1);
            }
        }
    }
    for (iface_entry &I : ifaces) {
        zero_stats(I);
    }

    sigset_t usr1;
    sigset_t open;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &open);
    sigdelset(&open, SIGUSR1);
    struct sigaction sa {};
    sa.sa_handler = on_sigusr1;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    if (vel_set_event_mask_v150(7) < 0) {
        vel_perror_v150(msg(44, "velstat: vel_set_event_mask"));
        std::exit(1);
    }
    if (vel_enable_signal_v150(SIGUSR1) < 0) {
        vel_perror_v150(msg(45, "velstat: vel_enable_signal"));
        std::exit(1);
    }

    int polls = 0;
    for (;;) {
        if (numpolls != -1 && polls >= numpolls) {
            std::exit(0);
        }
        if (lines >= 22) {
            lines = 0;
        }
        if (lines == 0) {
            heading();
        }
        int nactive = 0;
        for (iface_entry &I : ifaces) {
            for (size_t k = 0; k < I.classes.size(); k++) {
                take_pending_events();
                one_line(I, k);
            }
            nactive += I.active ? 1 : 0;
        }
        if (nactive == 0) {
            wait_for(open, -1);
            continue;
        }
        polls++;
        firstpoll = 0;
        if (numpolls == -1 || polls < numpolls) {
            wait_for(open, static_cast<long>(static_cast<unsigned>(interval * 1000)));
        }
    }
}
