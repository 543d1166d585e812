// What korvoctl check accepts, korvoctl load and apply load, with the same
// warnings, told once: every sample policy and a table of class trees,
// checked, then loaded into a running host without a daemon (load --once)
// and through a host's configuration daemon (load, then apply of the next
// one over it).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"

namespace {

using korvo_test::HostProcess;
using korvo_test::run_program;
using korvo_test::RunResult;
using korvo_test::TempDir;

std::string source_file(const std::string &rel) {
    std::ifstream in(std::string(KORVO_SOURCE_DIR) + "/" + rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Case {
    const char *what;
    std::string yaml;
    int warnings;  // lines of check's output that are warnings
};

// Class trees on simeth0 out of the sample topology.
std::vector<Case> trees() {
    const std::string head =
        "filters:\n"
        "  - {name: web, items: [{port: {remote: 80, proto: tcp}}]}\n"
        "  - {name: bulk, items: [{port: {remote: 20, proto: tcp}}]}\n"
        "  - {name: voice, items: [{port: {remote: 5004, proto: udp}}]}\n"
        "interfaces:\n"
        "  - name: simeth0\n"
        "    direction: out\n"
        "    status: shape\n"
        "    classes:\n"
        "      - {name: root, rate: 10mbit}\n";
    return {
        {"the default class first, its siblings after it (it takes their packets: a warning)",
         head + "      - {name: other, parent: root, rate: 1M, default: true}\n"
                "      - {name: web, parent: root, rate: 4M, max: 7M, filters: [web]}\n"
                "      - {name: bulk, parent: root, rate: 2M, max: 5M, filters: [bulk]}\n",
         1},
        {"the default class between siblings, over-subscribed",
         head + "      - {name: web, parent: root, rate: 6M, filters: [web]}\n"
                "      - {name: other, parent: root, rate: 2M, default: true}\n"
                "      - {name: bulk, parent: root, rate: 4M, filters: [bulk]}\n",
         2},
        {"a subtree after the default class, tc's units",
         head + "      - {name: other, parent: root, rate: 1mbit, default: true, filters: [bulk]}\n"
                "      - {name: media, parent: root, rate: 6 Mbit, max: 9m, filters: [voice]}\n"
                "      - {name: voice, parent: media, rate: 2000kbit, filters: [voice]}\n"
                "      - {name: bulk, parent: media, rate: 250kbps, filters: [bulk]}\n"
                "      - {name: web, parent: root, rate: 3M, filters: [web]}\n",
         0},
        {"an inner class without filters, and the default alone under the root",
         head + "      - {name: inner, parent: root, rate: 8M}\n"
                "      - {name: web, parent: inner, rate: 4M, filters: [web]}\n"
                "      - {name: other, parent: root, rate: 1M, default: true}\n",
         2},
    };
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The lines of a command's standard error about the file itself: its
// findings (not the summary of what was loaded).
std::string findings_of(const std::string &err, const std::string &file) {
    std::istringstream in(err);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("korvoctl: " + file + ":", 0) == 0) {
            out += line + "\n";
        }
    }
    return out;
}

// check's findings for the file; the policy is expected good.
std::string checked(const std::string &file, int warnings) {
    RunResult r = run_program({KORVOCTL_BIN, "check", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, ": warning: "), static_cast<size_t>(warnings)) << r.err;
    EXPECT_EQ(count_of(r.err, "\n"), static_cast<size_t>(warnings)) << "only warnings: " << r.err;
    return r.err;
}

TEST(PolicyModel, WhatCheckAcceptsLoadLoadsWithTheSameWarningsOnce) {
    TempDir d;
    HostProcess host(KORVO_HOST_BIN, source_file("examples/topology.yaml"), {"--workers", "2"});
    ASSERT_TRUE(host.ready()) << host.err_text();
    const std::string rd = host.rundir();
    std::vector<Case> cases = trees();
    cases.push_back({"examples/policy.yaml", source_file("examples/policy.yaml"), 0});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = d.write("p.yaml", c.yaml);
        const std::string findings = checked(file, c.warnings);
        RunResult r = run_program({KORVOCTL_BIN, "--rundir", rd, "load", "--once", file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(findings_of(r.err, file), findings) << r.err;
    }
    EXPECT_EQ(host.stop(), 0) << host.err_text();
}

TEST(PolicyModel, TheDaemonLoadsAndAppliesWhatCheckAccepts) {
    TempDir d;
    const std::string held = d.write("held.yaml", source_file("examples/policy.yaml"));
    HostProcess host(KORVO_HOST_BIN, source_file("examples/topology.yaml"),
                     {"--workers", "2", "--policy", held});
    ASSERT_TRUE(host.ready()) << host.err_text();
    const std::string rd = host.rundir();
    // Each one applied over the one before: classes added after the live
    // default class, moved around it, removed.
    for (const Case &c : trees()) {
        SCOPED_TRACE(c.what);
        const std::string file = d.write("p.yaml", c.yaml);
        const std::string findings = checked(file, c.warnings);
        RunResult r = run_program({KORVOCTL_BIN, "--rundir", rd, "apply", file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(findings_of(r.err, file), findings) << r.err;
        RunResult again = run_program({KORVOCTL_BIN, "--rundir", rd, "apply", "--dry-run", file});
        EXPECT_EQ(again.out, "") << "the kernel holds what was applied";
        r = run_program({KORVOCTL_BIN, "--rundir", rd, "load", held});
        EXPECT_EQ(r.status, 0) << r.err;
        r = run_program({KORVOCTL_BIN, "--rundir", rd, "load", file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(findings_of(r.err, file), findings) << r.err;
    }
    EXPECT_EQ(host.stop(), 0) << host.err_text();
}

// The LAN mode's sample on its topology, and the bridge's (real interfaces,
// checked only).
TEST(PolicyModel, TheLanSamplesCheckAndLoad) {
    TempDir d;
    const std::string lan = d.write("lan.yaml", source_file("examples/lan-policy.yaml"));
    const std::string bridge = d.write("bridge.yaml", source_file("examples/bridge-policy.yaml"));
    EXPECT_EQ(checked(bridge, 0), "");
    const std::string findings = checked(lan, 0);
    HostProcess host(KORVO_HOST_BIN, source_file("examples/lan-topology.yaml"), {"--workers", "2"});
    ASSERT_TRUE(host.ready()) << host.err_text();
    RunResult r = run_program({KORVOCTL_BIN, "--rundir", host.rundir(), "load", "--once", lan});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(findings_of(r.err, lan), findings) << r.err;
    EXPECT_EQ(host.stop(), 0) << host.err_text();
}

// ./demo.sh's topology and the sample policy: the host comes up holding it
// and the daemon's statistics show its classes (the rates it shows are
// measured by ./demo.sh itself, not asserted here).
TEST(PolicyModel, TheDemoTopologyHoldsTheSamplePolicy) {
    TempDir d;
    const std::string held = d.write("held.yaml", source_file("examples/policy.yaml"));
    HostProcess host(KORVO_HOST_BIN, source_file("examples/demo-topology.yaml"),
                     {"--workers", "2", "--policy", held});
    ASSERT_TRUE(host.ready()) << host.err_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    RunResult r = run_program({KORVOCTL_BIN, "--rundir", host.rundir(), "stats", "simeth0", "out", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *cls : {"\"voice\"", "\"web\"", "\"bulk\"", "\"other\""}) {
        EXPECT_NE(r.out.find(cls), std::string::npos) << r.out;
    }
    EXPECT_EQ(host.stop(), 0) << host.err_text();
}

}  // namespace
