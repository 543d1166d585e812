// korvo-host as a shaping bridge between real interfaces: tools/netns-lab
// builds client, box and server namespaces on veth pairs, runs the host in
// the box over the packet driver and iperf3 between the ends.  Three TCP
// flows reach their classes' rates, a borrowing class takes what idle ones
// leave, UDP at twice a class's rate is held to it, and korvoctl and
// velstat read the classes; SIGTERM leaves nothing of the lab behind.
// Skipped (with the reason) where the machine allows no network namespaces
// or lacks iperf3.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_process.h"

namespace {

const std::string kLab = std::string(KORVO_SOURCE_DIR) + "/tools/netns-lab";

std::string build_dir() {
    std::string bin = KORVO_HOST_BIN;
    return bin.substr(0, bin.rfind('/'));
}

// A prefix for the lab's names that no other run uses.
std::string prefix(const char *what) {
    return std::string("kvlt") + what + std::to_string(getpid());
}

// The lines of `ip netns list`, and the temporary directories, that carry
// the prefix.
std::string leftovers(const std::string &pfx) {
    korvo_test::RunResult r =
        korvo_test::run_program({"/bin/sh", "-c", "ip netns list; ls -d /tmp/* 2>/dev/null"});
    std::string out;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        std::string line = r.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (line.find(pfx) != std::string::npos) {
            out += line + "\n";
        }
        at = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    return out;
}

bool skipped(const korvo_test::RunResult &r) {
    if (r.status == 77) {
        std::printf("%s", r.out.c_str());  // "SKIPPED: <reason>"
        return true;
    }
    return false;
}

TEST(HostLab, ThreeTcpFlowsBorrowingAndUdpAreShapedOnTheRealBridge) {
    const std::string pfx = prefix("c");
    korvo_test::RunResult r = korvo_test::run_program(
        {"/usr/bin/env", "LAB_PFX=" + pfx, kLab, "--build", build_dir(), "--seconds", "5", "check"},
        std::chrono::seconds(90));
    if (skipped(r)) {
        GTEST_SKIP() << r.out;
    }
    std::printf("%s", r.out.c_str());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("pkt0 out       shape  c20"), std::string::npos)
        << "korvoctl stats did not show the classes";
    EXPECT_NE(r.out.find("pkt0_out    c5"), std::string::npos) << "velstat did not show the classes";
    EXPECT_EQ(leftovers(pfx), "");
}

TEST(HostLab, SigtermLeavesNoNamespaceProcessOrFileBehind) {
    const std::string pfx = prefix("t");
    korvo_test::RunningProgram lab({"/usr/bin/env", "LAB_PFX=" + pfx, kLab, "--build", build_dir(), "up"});
    ASSERT_TRUE(lab.started());
    if (!lab.wait_for_err("lab up (korvo)", std::chrono::seconds(30))) {
        korvo_test::RunResult r = lab.stop(SIGTERM);
        if (skipped(r)) {
            GTEST_SKIP() << r.out;
        }
        FAIL() << "the lab did not come up: " << r.out << r.err;
    }
    ASSERT_NE(leftovers(pfx), "");  // it made what it is to remove
    // Every process in the lab's namespaces: korvo-host, the iperf3 servers.
    std::vector<pid_t> inside;
    for (const char *ns : {"c", "b", "s"}) {
        korvo_test::RunResult p = korvo_test::run_program({"/bin/sh", "-c", "ip netns pids " + pfx + ns});
        for (size_t at = 0; at < p.out.size();) {
            inside.push_back(static_cast<pid_t>(std::atoi(p.out.c_str() + at)));
            const size_t nl = p.out.find('\n', at);
            at = nl == std::string::npos ? p.out.size() : nl + 1;
        }
    }
    EXPECT_GE(inside.size(), 5u) << "korvo-host and four iperf3 servers";
    korvo_test::RunResult r = lab.stop(SIGTERM);
    EXPECT_EQ(r.status, 143) << r.err;
    const size_t at = r.err.find("host pid ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const pid_t host = static_cast<pid_t>(std::atoi(r.err.c_str() + at + 9));
    EXPECT_NE(std::find(inside.begin(), inside.end(), host), inside.end()) << "korvo-host runs in the box";
    for (pid_t p : inside) {
        EXPECT_NE(kill(p, 0), 0) << "process " << p << " of the lab still runs";
    }
    EXPECT_EQ(leftovers(pfx), "");
}

// As the README runs it: no --build, from a checkout whose build/release
// holds the programs (here a link to this build), under sudo's bare
// environment.  The lab finds the build itself and the host comes up;
// --help is answered with exit 0 and an unknown argument with 2.
TEST(HostLab, FindsTheCheckoutsBuildWithoutBuildOption) {
    char tmpl[] = "/tmp/kvltbXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string tree = tmpl;
    const std::string pfx = prefix("b");
    korvo_test::RunResult setup = korvo_test::run_program(
        {"/bin/sh", "-c",
         "mkdir -p '" + tree + "/tools' '" + tree + "/build' && cp '" + kLab + "' '" + tree +
             "/tools/netns-lab' && ln -s '" + build_dir() + "' '" + tree + "/build/release'"});
    ASSERT_EQ(setup.status, 0) << setup.err;
    const std::string lab = tree + "/tools/netns-lab";

    korvo_test::RunResult help = korvo_test::run_program({lab, "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("tools/netns-lab [options] check"), std::string::npos) << help.out;
    korvo_test::RunResult bad = korvo_test::run_program({lab, "--bogus"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("unknown argument '--bogus'"), std::string::npos) << bad.err;

    {
        korvo_test::RunningProgram up(
            {"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LAB_PFX=" + pfx, lab, "up"});
        ASSERT_TRUE(up.started());
        if (!up.wait_for_err("lab up (korvo)", std::chrono::seconds(30))) {
            korvo_test::RunResult r = up.stop(SIGTERM);
            korvo_test::run_program({"/bin/rm", "-rf", tree});
            if (skipped(r)) {
                GTEST_SKIP() << r.out;
            }
            FAIL() << "the lab did not come up without --build: " << r.out << r.err;
        }
        korvo_test::RunResult r = up.stop(SIGTERM);
        EXPECT_EQ(r.status, 143) << r.err;
        EXPECT_EQ(r.err.find("host pid none"), std::string::npos) << r.err;
    }
    EXPECT_EQ(leftovers(pfx), "");
    korvo_test::run_program({"/bin/rm", "-rf", tree});
}

}  // namespace
