// velstat as a user runs it: against a korvo-host child process with two
// simulated links, configured by this test through the control device the
// way a daemon does.  Standard output, standard error and exit status are
// compared with the expected text.  The waits here are for the child
// processes (output to appear, a process to end), each with a deadline;
// nothing waits for time to pass.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client.h"
#include "korvo_wire.h"
#include "vel_stat.h"
#include "velstat_delta.h"

// The fixture starts a host, reads the interface handles it publishes and builds classes over one
// control connection; tests then run velstat on the same run directory. Child serves both
// programs: it spawns, gathers output through pump and turns the exit into one number. The control
// connection must stay open while velstat polls, since closing it clears the configuration. Short
// runs give an Outcome through velstat(), while tests that change the configuration under a
// running velstat hold a Child from start() and match its growing output. The delta and name tests
// call functions directly and need no host.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
// An upper bound that a passing run should not come near: the waits return as soon as their
// condition holds, so a large value costs time only when something has failed.
constexpr int kDeadlineMs = 20000;

// ---------------------------------------------------------- processes

// A child process with its standard output and error on pipes.
class Child {
public:
    // log: a file for both outputs instead of the pipes (for a child whose
    // output nobody reads as it comes).
    Child(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
          const std::string &log = "") {
        int out[2];
        int err[2];
        // Close-on-exec keeps the child from inheriting the pipe ends themselves; the copies that
        // dup2 puts on 1 and 2 do not carry the flag. A write end left open in the child or in
        // another one started meanwhile would hold back the end of file that pump waits for.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // With a log file the pipes are made all the same but the child never gets them. Once the
        // parent closes its write ends below, the read ends are at end of file, so pump closes
        // them on its first reads and finish goes straight to waiting for the exit.
        if (log.empty()) {
            posix_spawn_file_actions_adddup2(&fa, out[1], 1);
            posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        } else {
            // Opened once and then copied to 2, so both outputs share one file offset and appear
            // in the order written.
            posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
        }
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // The child gets the test's own environment less the names given in env, so that no name
        // appears twice. NLSPATH and KORVO_RUNDIR are dropped even when env does not name them: a
        // message catalog or run directory from the caller's shell would change the texts or the
        // host that velstat finds.
        std::vector<std::string> envs;
        for (char **e = environ; *e != nullptr; e++) {
            const std::string s = *e;
            const std::string key = s.substr(0, s.find('='));
            if (env.count(key) == 0 && key != "NLSPATH" && key != "KORVO_RUNDIR") {
                envs.push_back(s);
            }
        }
        for (const auto &[k, v] : env) {
            envs.push_back(k + "=" + v);
        }
        std::vector<char *> av;
        for (const std::string &a : argv) {
            av.push_back(const_cast<char *>(a.c_str()));
        }
        av.push_back(nullptr);
        // The pointers are taken only now that envs is complete: a push_back can move the strings
        // and leave earlier pointers dangling. Both arrays end in a null pointer, as posix_spawn
        // requires.
        std::vector<char *> ev;
        for (std::string &e : envs) {
            ev.push_back(e.data());
        }
        ev.push_back(nullptr);
        // The path is used as given, with no search of PATH. posix_spawn returns the error number
        // itself instead of setting errno, so 0 is the only success.
        EXPECT_EQ(posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, av.data(), ev.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }
    // Also ends a velstat that polls forever, so a test may just drop its Child. pid_ is -1 once
    // the process has been reaped, which keeps the kill from reaching a process that later got the
    // same number. The wait leaves no zombie behind.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait_exit(kDeadlineMs);
        }
        ::close(out_fd_);
        ::close(err_fd_);
    }
    // A copy would kill the same process and close the same descriptors a second time.
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Reads what is there, waiting up to timeout_ms for something; false
    // once both pipes are closed.
    bool pump(int timeout_ms) {
        // poll skips entries with a negative descriptor and sets their revents to 0, so a pipe
        // that is already closed needs no further case in the loop below.
        pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        int open = 0;
        for (pollfd &x : p) {
            if (x.fd < 0) {
                x.events = 0;
            } else {
                open++;
            }
        }
        // A timeout with a pipe still open gives true, meaning that more may come. The count is
        // taken before the reads, so the call that closes the last pipe still returns true and the
        // next one returns false.
        if (open == 0 || ::poll(p, 2, timeout_ms) <= 0) {
            return open != 0;
        }
        for (int i = 0; i < 2; i++) {
            // Not a test for POLLIN alone: a closed write end may show only as POLLHUP, and the
            // read must still happen to see the end of file. Data left in the pipe is returned
            // before that end, so no output is lost.
            if (p[i].revents == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(p[i].fd);
                (i == 0 ? out_fd_ : err_fd_) = -1;
            } else {
                (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
            }
        }
        return true;
    }
    // Reads until pred holds for the standard output read so far.
    template <typename P>
    bool read_until(P pred, int timeout_ms = kDeadlineMs) {
        // The deadline is fixed at the start and each pump gets only what is left of it, so output
        // that trickles in cannot stretch the wait. A child that closes both pipes early ends it
        // at once, with false if the text never came.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred(out_)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || !pump(static_cast<int>(left))) {
                return pred(out_);
            }
        }
        return true;
    }
    bool read_until_text(const std::string &text, size_t from = 0) {
        return read_until([&](const std::string &o) { return o.find(text, from) != std::string::npos; });
    }
    // Reads everything and waits for the exit; the exit status, or -1.
    int finish(int timeout_ms = kDeadlineMs) {
        // The output is drained before the wait because a child blocked on a full pipe would never
        // exit. The wait then gets a fresh timeout, so the whole call can take up to about twice
        // timeout_ms.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < deadline && pump(50)) {
        }
        return wait_exit(timeout_ms);
    }
    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

private:
    int wait_exit(int timeout_ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                // Marks the process as reaped for the destructor. A death by signal is reported
                // the way a shell does it: SIGTERM, signal 15, gives 128 + 15 = 143.
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (r < 0 || Clock::now() >= deadline) {
                return -1;
            }
            // Keeps reading while waiting, so that a child with more to write than a pipe holds
            // can still reach its exit.
            pump(10);
        }
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

// What a finished run left behind. The status is the exit code, 128 plus the signal number after a
// death by signal, or -1 if the process did not end in time.
struct Outcome {
    std::string out;
    std::string err;
    int status;
};

// ---------------------------------------------------------- expected text

const char *const kUsageText =
    "Usage: velstat [-options...] [class1 class2...]\n"
    "where options include:\n"
    "    -I if1,if2,... interfaces to be polled (default: all interfaces)\n"
    "    -i interval\ttime in seconds between each poll (min=0.05 sec, default=1 sec)\n"
    "    -n number\tnumber of polls (default: poll forever)\n"
    "    -b\t\tdisplay the values in bits instead of bytes\n"
    "    -t\t\tdisplay the sums instead of the deltas\n"
    "    -o var1,var2,... list of variables to be printed (default: nbytes,rate)\n"
    "    where variables include:\n"
    "\tnpkts\t\tnumber of packets sent\n"
    "\tnbytes\t\tnumber of bytes sent\n"
    "\tborrows\t\tnumber of packets sent using bandwidth\n"
    "\t\t\tborrowed from the parent class\n"
    "\tdrops\t\tnumber of packets dropped\n"
    "\tbdrops\t\tnumber of bytes dropped\n"
    "\trate\t\taverage throughput in bytes per second\n"
    "\tparent\t\tdisplay the name of the parent class\n"
    "\tall\t\tdisplay all of the above variables\n"
    "    [-c|-s|-r]\tvelstat mode (default: poll only the given classes)\n"
    "    -c\t\tpoll the children of the given classes\n"
    "    -s\t\tpoll the subtree of the given classes\n"
    "    -r\t\treset the stats of the given classes (must be superuser)\n"
    "    class1...\tname of the classes to be polled (default: root class)\n";

// The heading begins with an empty line and so counts as two lines wherever the tests count output
// lines. The last two titles are right-aligned in 12 characters, the width of the numbers below
// them.
const std::string kHeadDefault = "\niface       class name\t\t      nbytes        rate\n";

// One table line: interface, class and the column texts.
std::string line(const std::string &ifname, const std::string &cls, const std::string &cols) {
    // The interface is padded to 12 characters and the class to 23, with one space before the
    // columns. Since simeth0_out has 11 characters, one space follows it. Padding never shortens a
    // longer name, and empty cols still leave the space at the end of the line.
    char b[256];
    std::snprintf(b, sizeof b, "%-12s%-23s %s\n", ifname.c_str(), cls.c_str(), cols.c_str());
    return b;
}

// The same without its line end.
std::string row(const std::string &ifname, const std::string &cls, const std::string &cols) {
    // For comparison with results of split_lines, which carry no line ends.
    std::string l = line(ifname, cls, cols);
    l.pop_back();
    return l;
}

// An empty line counts, and so does an unfinished last line, but a final line end adds none:
// "\na\nb" and "\na\nb\n" both give three entries.
std::vector<std::string> split_lines(const std::string &s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

// ----------------------------------------------------------- the fixture

// A host with links simeth0 and simeth1.  The outbound direction of each
// gets root / A, B / C (under A) on simeth0 and root / B on simeth1, built
// by the test's daemon connection, which stays open.
class VelstatTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, but TearDown still runs and stops
    // whatever was started.
    void SetUp() override {
        char tmpl[] = "/tmp/velstat-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        rundir_ = tmpl;
        const std::string topo = rundir_ + "/topology.yaml";
        // The stream is a temporary, closed at the end of this statement, so the whole topology is
        // on disk before the host is started. sources() is virtual and reaches a derived fixture
        // because SetUp runs after construction.
        std::ofstream(topo) << "links:\n"
                               "  - name: simeth0\n"
                               "    rate: 10M\n"
                               "    far_end: sink\n"
                               "  - name: simeth1\n"
                               "    rate: 10M\n"
                               "    far_end: sink\n"
                            << sources();
        host_ = std::make_unique<Child>(
            std::vector<std::string>{KORVO_HOST_BIN, "--topology", topo, "--rundir", rundir_}, env(),
            host_log());
        const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (host_text().find("ready:") == std::string::npos) {
            ASSERT_LT(Clock::now(), deadline) << "host did not come up: " << host_text();
            // Nothing to read from a child with a log file: this only paces
            // the wait for the host's ready line.
            (void)::poll(nullptr, 0, 10);
        }
        // Each line holds an interface, a direction and a handle. A line such as "simeth0 out 3"
        // is stored as ifh_["simeth0_out"] = 3, keyed by the name that velstat takes with -I.
        std::ifstream in(rundir_ + "/" KRF_IFHANDLES_NAME);
        for (std::string l; std::getline(in, l);) {
            if (l.empty() || l[0] == '#') {
                continue;
            }
            std::istringstream ls(l);
            std::string name, dir;
            uint32_t h = 0;
            ls >> name >> dir >> h;
            ifh_[name + "_" + dir] = h;
        }
        // The index operator adds a missing name with handle 0, so this also catches a file that
        // lacks the direction.
        ASSERT_NE(ifh_["simeth0_out"], 0u);
        daemon_ = connect();
        ASSERT_TRUE(daemon_.has_value());
        configure(*daemon_, "simeth0_out", {{"A", "root"}, {"B", "root"}, {"C", "A"}});
        configure(*daemon_, "simeth1_out", {{"B", "root"}});
    }
    // The connection is closed first, then the host is asked to stop and must exit with 0, not die
    // from the signal. The directory goes last because the host's log is in it and the failure
    // message reads that log.
    void TearDown() override {
        daemon_.reset();
        if (host_) {
            host_->signal(SIGTERM);
            EXPECT_EQ(host_->finish(), 0) << host_text();
        }
        std::string cmd = "rm -rf '" + rundir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    // Traffic sources of the topology, none here.
    virtual std::string sources() const { return ""; }
    std::map<std::string, std::string> env() const { return {{"KORVO_RUNDIR", rundir_}}; }
    std::string host_log() const { return rundir_ + "/host.log"; }
    std::string host_text() const {
        std::ifstream in(host_log());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::optional<kr::Client> connect() {
        std::string why;
        auto c = kr::Client::connect(kr::control_socket_path(rundir_), &why);
        EXPECT_TRUE(c.has_value()) << why;
        return c;
    }
    // ASSERT leaves only this helper, not its caller. The test fails, but the caller runs on with
    // its next statement unless it asks HasFatalFailure().
    void ok(kr::Client &c, int cmd, const std::vector<uint8_t> &data) {
        kr::CtlReply r = c.ioctl(cmd, data);
        ASSERT_TRUE(r.ok()) << kr::describe_failure(kr::cbq_command_name(cmd), r);
    }
    // A class and its parent's name.
    struct Cls {
        std::string name;
        std::string parent;
    };
    // Builds root and classes on a direction inside a config-mode bracket
    // (events 1 and 2).
    void configure(kr::Client &c, const std::string &dir, const std::vector<Cls> &classes) {
        const uint32_t ifh = ifh_[dir];
        ok(c, CBQ_ENTER_CONFIG, kr::ifh_record(ifh));
        ok(c, CBQ_CLEAR_HIERARCHY, kr::ifh_record(ifh));
        kr::ClassSpec root;
        root.ifhandle = ifh;
        root.name = "root";
        root.bits_per_sec = root.bits_per_sec_max = 10000000;
        ok(c, CBQ_ADD_CLASS, kr::add_class_record(root));
        // Classes name their parents, while the records need handles, which the host assigns in
        // its replies. A parent must therefore stand before its children in the list: C under A
        // works because A's handle was stored a step earlier. An unknown parent makes at() throw.
        // An empty list leaves the direction with its root alone.
        std::map<std::string, uint32_t> handles{{"root", kr::kClRoot}};
        for (const Cls &k : classes) {
            kr::ClassSpec s;
            s.ifhandle = ifh;
            s.name = k.name;
            s.bits_per_sec = s.bits_per_sec_max = 1000000;
            s.priority = 1;
            s.parhandle = handles.at(k.parent);
            kr::CtlReply r = c.ioctl(CBQ_ADD_CLASS, kr::add_class_record(s));
            ASSERT_TRUE(r.ok()) << kr::describe_failure("add " + k.name, r);
            handles[k.name] = kr::add_class_reply_handle(r.data);
        }
        ok(c, CBQ_LEAVE_CONFIG, kr::ifh_record(ifh));
    }
    // Sends no config-mode bracket of its own, so the caller has to enter before and leave after.
    // The new class goes directly under the root.
    void add_class(kr::Client &c, const std::string &dir, const std::string &name) {
        kr::ClassSpec s;
        s.ifhandle = ifh_[dir];
        s.name = name;
        s.bits_per_sec = s.bits_per_sec_max = 1000000;
        s.priority = 1;
        s.parhandle = kr::kClRoot;
        ok(c, CBQ_ADD_CLASS, kr::add_class_record(s));
    }

    // Runs velstat to its end, so the arguments must limit the polls with -n, or be ones that make
    // it exit by themselves. Otherwise the call lasts until the deadline and the status is -1.
    Outcome velstat(const std::vector<std::string> &args, std::map<std::string, std::string> extra = {}) {
        Child c(argv(args), merged(extra));
        const int st = c.finish();
        return {c.out(), c.err(), st};
    }
    // Returns while velstat is still running. Destroying the result kills it, which happens at the
    // end of the test body, before TearDown stops the host.
    std::unique_ptr<Child> start(const std::vector<std::string> &args) {
        return std::make_unique<Child>(argv(args), env());
    }
    std::vector<std::string> argv(const std::vector<std::string> &args) const {
        std::vector<std::string> a{VELSTAT_BIN};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }
    // emplace does not replace an existing entry, so a KORVO_RUNDIR passed in extra wins over the
    // fixture's.
    std::map<std::string, std::string> merged(std::map<std::string, std::string> extra) const {
        extra.emplace("KORVO_RUNDIR", rundir_);
        return extra;
    }

    std::string rundir_;
    std::unique_ptr<Child> host_;
    std::map<std::string, uint32_t> ifh_;
    std::optional<kr::Client> daemon_;
};

// --------------------------------------------------------------- options

TEST(VelstatDelta, WrapsAtTheCounterLimit) {
    // The fields are in time order, but velstat_delta takes the current value first. Counters wrap
    // at 2147483647: from 2147483600 to 20 is 47 up to the limit plus 20, which makes 67, and from
    // 2147483646 to 0 is a single step.
    struct Case {
        uint32_t prev, cur, want;
    };
    const Case cases[] = {
        {0, 0, 0}, {10, 25, 15}, {2147483600, 20, 67}, {2147483646, 0, 1}, {5, 5, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(velstat_delta(c.cur, c.prev), c.want) << c.prev << " -> " << c.cur;
    }
}

TEST(VelDecodeIfname, DirectionNamesOfOneInterfaceMatch) {
    struct Case {
        const char *name;
        const char *part;
        int num;
    };
    // The number is cut out of the name and the direction kept, so simeth12_in gives simeth_in and
    // 12. A name without a direction is taken as outbound, and one without a number gives -1.
    // "_in" has nothing before the suffix, so it counts as a plain name and gets _out added.
    const Case cases[] = {
        {"simeth0_out", "simeth_out", 0}, {"simeth0", "simeth_out", 0},
        {"simeth12_in", "simeth_in", 12}, {"lo", "lo_out", -1},
        {"_in", "_in_out", -1},
    };
    for (const Case &c : cases) {
        char part[VEL_NAME_SIZE];
        // A value that no case expects, so a number left unset shows up as a failure.
        int num = 99;
        ASSERT_EQ(vel_decode_ifname(c.name, part, &num), 0) << c.name;
        EXPECT_STREQ(part, c.part) << c.name;
        EXPECT_EQ(num, c.num) << c.name;
    }
    char part[VEL_NAME_SIZE];
    int num = 0;
    EXPECT_EQ(vel_decode_ifname("a_very_long_interface_name0_out", part, &num), -1);
    EXPECT_EQ(vel_errno, VEL_E_INVAL);
}

TEST_F(VelstatTest, UsageCases) {
    const std::vector<std::vector<std::string>> cases = {
        {"-i", "0.01"}, {"-c", "-s"}, {"-r", "-c"}, {"-h"}, {"-n", "0"},
    };
    for (const auto &args : cases) {
        // The modulo keeps the index in range for a single argument: with {"-h"}, 1 % 1 is 0 and
        // the option is just shown twice.
        SCOPED_TRACE(args[0] + " " + args[1 % args.size()]);
        Outcome r = velstat(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kUsageText);
    }
    // Repeated names count towards the limit: these are seven entries with only three different
    // variables. The message has no line end, so the usage text follows on the same line, unlike
    // the one for an illegal name.
    Outcome r = velstat({"-o", "npkts,drops,npkts,npkts,npkts,npkts,rate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("velstat: too many parameters to -o") + kUsageText);
    r = velstat({"-o", "npkts,bogus"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("velstat: illegal -o parameter -- bogus\n") + kUsageText);
}

TEST_F(VelstatTest, NoOptionsPollsRootOfEveryShapedDirectionEverySecond) {
    std::unique_ptr<Child> v = start({});
    // The first poll has no earlier sample to compute a rate from and prints *** in its place; the
    // second can print 0. Inbound directions such as simeth0_in have no classes here and give
    // neither a line nor a warning when they are not named with -I.
    const std::string first = kHeadDefault + line("simeth0_out", "root", "           0         ***") +
                              line("simeth1_out", "root", "           0         ***");
    const std::string second = line("simeth0_out", "root", "           0           0") +
                               line("simeth1_out", "root", "           0           0");
    // The comparison below is exact although velstat goes on polling: it relies on the third poll
    // being a full second away when the second has been read.
    ASSERT_TRUE(v->read_until([&](const std::string &o) { return o.size() >= first.size() + second.size(); }))
        << v->out() << v->err();
    EXPECT_EQ(v->out(), first + second);
    EXPECT_EQ(v->err(), "");
}

TEST_F(VelstatTest, ColumnsAndParents) {
    Outcome r = velstat({"-n", "1", "-I", "simeth0_out", "-o", "npkts,parent"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "\niface       class name (parent)\t   npkts\n" + line("simeth0_out", "root", "       0"));

    // -c lists the class itself and its direct children, so C, which is under A, is missing. The
    // root is shown as its own parent here, while the run without -c prints plain "root" although
    // parent was asked for.
    r = velstat({"-n", "1", "-I", "simeth0_out", "-c", "-o", "npkts,parent", "root"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\niface       class name (parent)\t   npkts\n" +
                         line("simeth0_out", "root (root)", "       0") +
                         line("simeth0_out", "A (root)", "       0") +
                         line("simeth0_out", "B (root)", "       0"));

    // With no numeric column the heading ends in its tab and the row in the space after the padded
    // class name.
    r = velstat({"-n", "1", "-I", "simeth0_out", "-o", "parent"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\niface       class name (parent)\t\n" + line("simeth0_out", "root", ""));

    r = velstat({"-n", "1", "-I", "simeth0_out", "-s", "-o", "all", "A"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "\niface       class name (parent)\t   npkts      nbytes borrows   drops      bdrops        rate\n" +
            line("simeth0_out", "A (root)", "       0           0       0       0           0         ***") +
            line("simeth0_out", "C (A)", "       0           0       0       0           0         ***"));
}

TEST_F(VelstatTest, IntervalCountBitsAndTotals) {
    // -t turns the counts into sums but leaves the rate as it was, with *** on the first poll. -b
    // changes the title to nbits as well as the values.
    Outcome r = velstat({"-i", "0.05", "-n", "3", "-I", "simeth1_out", "-b", "-t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\niface       class name\t\t       nbits        rate\n" +
                         line("simeth1_out", "root", "           0         ***") +
                         line("simeth1_out", "root", "           0           0") +
                         line("simeth1_out", "root", "           0           0"));
    EXPECT_EQ(r.err, "");
}

TEST_F(VelstatTest, TwoInterfacesAndTheHeadingAfter22Lines) {
    Outcome r = velstat({"-i", "0.05", "-n", "11", "-I", "simeth0_out,simeth1_out", "-o", "npkts", "B"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string head = "\niface       class name\t\t   npkts\n";
    const std::string poll = line("simeth0_out", "B", "       0") + line("simeth1_out", "B", "       0");
    std::string want = head;
    for (int i = 0; i < 10; i++) {
        want += poll;  // 2 + 20 lines
    }
    // The heading is two lines and each poll two more, so ten polls fill 22 lines and the eleventh
    // starts with a new heading.
    want += head + poll;
    EXPECT_EQ(r.out, want);
}

TEST_F(VelstatTest, MissingInterfaceOrClassOnTheFirstPollWarns) {
    Outcome r = velstat({"-n", "1", "-I", "simeth1_out", "-o", "npkts", "A", "B"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\niface       class name\t\t   npkts\n" + line("simeth1_out", "B", "       0"));
    EXPECT_EQ(r.err, "velstat: warning: vel_get_class_stats: simeth1_out A: class name not found\n");
}

// A class that only some directions have: the others warn that they have
// no such classes and go on; a direction without any class is skipped
// after the first poll's warning.
TEST_F(VelstatTest, AClassOrHierarchyADirectionLacksIsSkipped) {
    // Two polls but one set of warnings: simeth1_out is dropped after the first. The exit status
    // stays 0 because simeth0_out could be polled.
    Outcome r = velstat({"-n", "2", "-i", "1", "-c", "-I", "simeth0_out,simeth1_out", "-o", "npkts", "A"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string head = "\niface       class name\t\t   npkts\n";
    const std::string poll = line("simeth0_out", "A", "       0") + line("simeth0_out", "C", "       0");
    EXPECT_EQ(r.out, head + poll + poll);
    EXPECT_EQ(r.err,
              "velstat: warning: no classes defined on interface simeth1_out\n"
              "velstat: warning: vel_get_class_stats: simeth1_out A: class name not found\n");

    // Here the only direction asked for has no classes. velstat still prints its heading and exits
    // with 0, with no table lines for either poll.
    r = velstat({"-n", "2", "-i", "1", "-I", "simeth0_in", "-o", "npkts"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, head);
    EXPECT_EQ(r.err, "velstat: warning: vel_get_class_stats: simeth0_in root: class name not found\n");
}

TEST_F(VelstatTest, ResetNeedsClassesAndWarnsForAMissingOne) {
    Outcome r = velstat({"-r"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "velstat: at least one class name must be specified with option -r\n");

    r = velstat({"-r", "-I", "simeth0_out,simeth1_out", "A", "B"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "velstat: warning: vel_reset_class_stats: simeth1_out A: class name not found\n");

    // A missing class is only a warning and the reset goes on with the others, but an unknown
    // interface ends the run with status 1.
    r = velstat({"-r", "-I", "nosuch0_out", "A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velstat: vel_reset_class_stats: nosuch0_out A: interface not found\n");
}

TEST_F(VelstatTest, CatalogTextsReplaceTheDefaults) {
    // A catalog of our own with a changed heading and keyword.
    const std::string src = rundir_ + "/velstat.msg";
    std::ifstream in(VELSTAT_MSG);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Changes the first match only. The ASSERT leaves just the lambda, so a text that is not found
    // fails the test while the code after the call still runs.
    const auto replace = [&](const std::string &from, const std::string &to) {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    replace("46 \"iface       class name\"", "46 \"schnittstelle klasse\"");
    replace("28 \"nbytes\"", "28 \"oktette\"");
    std::ofstream(src) << text;
    const std::string cat = rundir_ + "/velstat.cat";
    ASSERT_EQ(std::system((std::string(KORVO_GENCAT) + " " + cat + " " + src).c_str()), 0);

    // %N in NLSPATH stands for the catalog's name. The changed keyword is used both to parse -o
    // and as the column title, which is again right-aligned to 12 characters: five spaces and the
    // seven letters of oktette.
    Outcome r = velstat({"-n", "1", "-I", "simeth1_out", "-o", "oktette"}, {{"NLSPATH", rundir_ + "/%N"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "\nschnittstelle klasse\t\t     oktette\n" + line("simeth1_out", "root", "           0"));
    // The catalog as built is the defaults.
    r = velstat(
        {"-n", "1", "-I", "simeth1_out", "-o", "nbytes"},
        {{"NLSPATH", std::string(VELSTAT_CAT).substr(0, std::string(VELSTAT_CAT).rfind('/')) + "/%N"}});
    EXPECT_EQ(r.out,
              "\niface       class name\t\t      nbytes\n" + line("simeth1_out", "root", "           0"));
}

// --------------------------------------------------------------- traffic

// Five UDP packets leave simeth0 one second after boot; its outbound
// direction counts them (status 1) in a default class under the root.
class VelstatTrafficTest : public VelstatTest {
protected:
    std::string sources() const override {
        return "sources:\n"
               "  - link: simeth0\n"
               "    kind: constant\n"
               "    proto: udp\n"
               "    src: 10.0.0.1:5000\n"
               "    dst: 10.0.1.1:80\n"
               "    size: 100\n"
               "    rate: 1M\n"
               "    start: 1\n"
               "    packets: 5\n";
    }
    void SetUp() override {
        VelstatTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, and daemon_ may then
        // be empty, so going on would use a connection that does not exist.
        if (HasFatalFailure()) {
            return;
        }
        // The default class and the status have to be in place before the source starts, one
        // second after boot. The wait below needs all five packets counted and would otherwise run
        // into its deadline.
        const uint32_t ifh = ifh_["simeth0_out"];
        ok(*daemon_, CBQ_ENTER_CONFIG, kr::ifh_record(ifh));
        kr::ClassSpec d;
        d.ifhandle = ifh;
        d.name = "default";
        d.bits_per_sec = d.bits_per_sec_max = 1000000;
        d.priority = 1;
        d.parhandle = kr::kClRoot;
        d.isdefault = true;
        ok(*daemon_, CBQ_ADD_CLASS, kr::add_class_record(d));
        ok(*daemon_, CBQ_SET_IF_STATUS, kr::if_status_record(ifh, 1));
        ok(*daemon_, CBQ_LEAVE_CONFIG, kr::ifh_record(ifh));
        // Wait for the host to send them all.
        const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
        // Each round stores the newest counters, so root_ holds the final ones for the tests when
        // the loop ends. Packets in the default class count for the root too, as it is the parent.
        while ((root_ = stats(kr::kClRoot)).npackets < 5) {
            ASSERT_LT(Clock::now(), deadline) << host_text();
            (void)::poll(nullptr, 0, 20);
        }
    }
    // The same record is request and reply: it goes out with the direction and class handle filled
    // in and comes back with the counters. A failed query gives a zeroed record, so a loop that
    // waits for packets keeps waiting.
    cbq_cl_stats_req stats(uint32_t clh) {
        std::vector<uint8_t> b(sizeof(cbq_cl_stats_req), 0);
        cbq_wire_put(b.data(), cbq_cl_stats_req{ifh_["simeth0_out"], clh});
        kr::CtlReply r = daemon_->ioctl(CBQ_GET_CL_STATS, b);
        EXPECT_TRUE(r.ok()) << kr::describe_failure("stats", r);
        return r.ok() ? cbq_wire_get<cbq_cl_stats_req>(r.data.data()) : cbq_cl_stats_req{};
    }
    static std::string u(const char *fmt, uint32_t v) {
        char b[32];
        std::snprintf(b, sizeof b, fmt, v);
        return b;
    }

    cbq_cl_stats_req root_{};
};

TEST_F(VelstatTrafficTest, BitsTotalsAndDeltasOfTheHierarchy) {
    // Five packets of size 100 make 500, and the counter must be above that. The exact sum is
    // taken from the host, so the expected text does not depend on how much is added to each
    // packet.
    ASSERT_EQ(root_.npackets, 5u);
    ASSERT_GT(root_.nbytes, 500u);
    const uint32_t n = root_.nbytes;
    // The first poll shows the counters as they stand, the second the change since then, which is
    // 0 as the source has finished. With -b a sum of 640 bytes would be printed as 5120. C is left
    // out because -c stops at the root's children.
    Outcome r = velstat(
        {"-n", "2", "-i", "0.05", "-I", "simeth0_out", "-c", "-b", "-o", "npkts,nbytes,rate", "root"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string head = "\niface       class name\t\t   npkts       nbits        rate\n";
    const std::string zero = "       0           0";
    EXPECT_EQ(r.out, head + line("simeth0_out", "root", "       5" + u("%12u", n * 8) + "         ***") +
                         line("simeth0_out", "A", zero + "         ***") +
                         line("simeth0_out", "B", zero + "         ***") +
                         line("simeth0_out", "default", "       5" + u("%12u", n * 8) + "         ***") +
                         line("simeth0_out", "root", zero + "           0") +
                         line("simeth0_out", "A", zero + "           0") +
                         line("simeth0_out", "B", zero + "           0") +
                         line("simeth0_out", "default", zero + "           0"));

    // With -t the second poll repeats the sum where the deltas above fell to 0.
    r = velstat({"-n", "2", "-i", "0.05", "-I", "simeth0_out", "-t", "-o", "nbytes", "default"});
    EXPECT_EQ(r.out, "\niface       class name\t\t      nbytes\n" +
                         line("simeth0_out", "default", u("%12u", n)) +
                         line("simeth0_out", "default", u("%12u", n)));
}

// Only the default class is named, yet the root must read 0 afterwards as well. The counters are
// queried straight from the host, not through velstat.
TEST_F(VelstatTrafficTest, ResetClearsTheClassAndItsAncestors) {
    Outcome r = velstat({"-r", "-I", "simeth0_out", "default"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(stats(kr::kClDefault).npackets, 0u);
    EXPECT_EQ(stats(kr::kClRoot).npackets, 0u);
    EXPECT_EQ(stats(kr::kClRoot).nbytes, 0u);
}

// ----------------------------------------------------------------- events

// Lines of the output that name a direction, from line index from on.
std::vector<std::string> lines_of(const std::string &out, const std::string &dir, size_t from) {
    // from is an index into the lines, not a character position, and it counts the lines of other
    // directions and headings too. Output only grows, so an index noted earlier still points to
    // the same line later.
    std::vector<std::string> all = split_lines(out);
    std::vector<std::string> got;
    for (size_t i = from; i < all.size(); i++) {
        if (all[i].rfind(dir, 0) == 0) {
            got.push_back(all[i]);
        }
    }
    return got;
}

TEST_F(VelstatTest, AReconfigurationPausesAndRebuildsThatDirection) {
    std::unique_ptr<Child> v =
        start({"-i", "0.05", "-c", "-I", "simeth0_out,simeth1_out", "-o", "npkts", "root"});
    // Two polls: root, A, B on simeth0; root, B on simeth1.
    ASSERT_TRUE(v->read_until([](const std::string &o) { return split_lines(o).size() >= 2 + 10; }))
        << v->err();
    ASSERT_EQ(lines_of(v->out(), "simeth0_out", 0)[1], row("simeth0_out", "A", "       0"));

    ok(*daemon_, CBQ_ENTER_CONFIG, kr::ifh_record(ifh_["simeth0_out"]));
    // Wait for two polls in a row with only simeth1 lines: the direction is
    // paused (and so is not asked any more).
    size_t paused_at = 0;
    ASSERT_TRUE(v->read_until([&](const std::string &o) {
        const std::vector<std::string> ls = split_lines(o);
        // Normally simeth0's three lines stand between the two simeth1 lines of one poll and those
        // of the next, so four in a row prove a poll without simeth0. A heading that falls in
        // between only breaks this run, and a later one is found. paused_at is kept so that the
        // check for the rebuilt list ignores lines from before the pause.
        for (size_t i = 0; i + 3 < ls.size(); i++) {
            bool only1 = true;
            for (size_t j = i; j < i + 4; j++) {
                only1 = only1 && ls[j].rfind("simeth1_out", 0) == 0;
            }
            if (only1) {
                paused_at = i;
                return true;
            }
        }
        return false;
    })) << v->out();
    // Added while velstat has the direction paused. It takes up the new class when the bracket is
    // left, without being restarted.
    add_class(*daemon_, "simeth0_out", "D");
    ok(*daemon_, CBQ_LEAVE_CONFIG, kr::ifh_record(ifh_["simeth0_out"]));
    // The rebuilt list: root, A, B and the new D.
    ASSERT_TRUE(v->read_until([&](const std::string &o) {
        return lines_of(o, "simeth0_out", paused_at).size() >= 4;
    })) << v->out();
    std::vector<std::string> rebuilt = lines_of(v->out(), "simeth0_out", paused_at);
    // More polls may have been read by now; the first four lines are the first poll after the
    // rebuild.
    rebuilt.resize(4);
    EXPECT_EQ(rebuilt, (std::vector<std::string>{
                           row("simeth0_out", "root", "       0"), row("simeth0_out", "A", "       0"),
                           row("simeth0_out", "B", "       0"), row("simeth0_out", "D", "       0")}));
    v->signal(SIGTERM);
    // velstat runs until it is stopped, so the expected status is that of a death by SIGTERM, 143.
    EXPECT_EQ(v->finish(), 128 + SIGTERM);
    EXPECT_EQ(v->err(), "");
}

TEST_F(VelstatTest, TheDaemonGoingAwayPausesAllUntilConfiguredAgain) {
    std::unique_ptr<Child> v = start({"-i", "0.2", "-I", "simeth0_out,simeth1_out", "-o", "npkts"});
    ASSERT_TRUE(v->read_until([](const std::string &o) { return split_lines(o).size() >= 2 + 4; }))
        << v->err();

    // Closing the daemon's connection clears every configuration (event 4).
    // A velstat that went on polling would fail: queries need a daemon.
    daemon_.reset();
    // The length of the output read so far. Searching from here keeps the lines of the first polls
    // from passing as the return of simeth1.
    const size_t before = v->out().size();
    daemon_ = connect();
    ASSERT_TRUE(daemon_.has_value());
    // Without classes this builds only the root, which is what velstat polls when no class is
    // given.
    configure(*daemon_, "simeth1_out", {});
    // Only the reconfigured direction comes back, as a first poll again.
    ASSERT_TRUE(v->read_until([&](const std::string &o) {
        return o.find(line("simeth1_out", "root", "       0"), before) != std::string::npos;
    })) << v->out()
        << v->err();
    // simeth0 stays paused while simeth1 is polled.
    const size_t back = v->out().find(line("simeth1_out", "root", "       0"), before);
    // Three more polls of simeth1 give simeth0 time to appear if it were wrongly resumed; only
    // then does its absence after back mean something.
    ASSERT_TRUE(v->read_until(
        [&](const std::string &o) { return lines_of(o.substr(back), "simeth1_out", 0).size() >= 3; }));
    EXPECT_EQ(v->out().find("simeth0_out", back), std::string::npos) << v->out();
    configure(*daemon_, "simeth0_out", {});
    // Taken after the check above, so the line searched for can only come from simeth0's return.
    const size_t mid = v->out().size();
    ASSERT_TRUE(v->read_until([&](const std::string &o) {
        return o.find(line("simeth0_out", "root", "       0"), mid) != std::string::npos;
    })) << v->out();
    v->signal(SIGTERM);
    EXPECT_EQ(v->finish(), 128 + SIGTERM);
    EXPECT_EQ(v->err(), "");
}

}  // namespace
