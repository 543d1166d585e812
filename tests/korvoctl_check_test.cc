// korvoctl check: the mistakes of a policy found without a host.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "check.h"
#include "policy.h"

namespace {

using korvoctl::ClassSpec;
using korvoctl::Policy;

// Feeds mistaken and oversized policies to the checker and the reader and expects each to be
// reported or refused in the right words. The first tests build a Policy in memory with cls() and
// one_dir() and look through the findings of check_policy. The limit tests generate YAML text
// instead, written out or folded into aliases, and pass it to parse_policy. The last one goes a
// step further down and gives read_policy_file and load_policy real paths in a temporary
// directory.
ClassSpec cls(const std::string &name, const std::string &parent, uint64_t rate, uint64_t max = 0,
              std::vector<std::string> filters = {"f"}) {
    ClassSpec c;
    c.name = name;
    c.parent = parent;
    c.rate = rate;
    // A max of 0 stands for "same as the rate". The case with rate 0 therefore gets max 0 too,
    // which is the combination it needs.
    c.max = max != 0 ? max : rate;
    c.priority = 1;
    // The default argument binds a filter named f, so that classes are not reported for having
    // none; a case about missing filters passes an empty list.
    c.filters = std::move(filters);
    return c;
}

// With a single interface in the policy, findings on its classes begin with interfaces[0], and the
// name and direction set here appear in the one about a missing root.
Policy one_dir(std::vector<ClassSpec> classes) {
    Policy p;
    korvoctl::IfaceSpec i;
    i.name = "simeth0";
    i.direction = "out";
    i.classes = std::move(classes);
    p.interfaces.push_back(i);
    return p;
}

TEST(PolicyCheck, EachMistakeIsNamedWithItsEntry) {
    // The error flag tells a mistake that makes the policy wrong from a mere warning, and text is
    // the complete finding. Positions in it count from 0, so classes[2] is the third entry of the
    // list.
    struct Case {
        const char *what;
        std::vector<ClassSpec> classes;
        bool error;
        std::string text;
    };
    // These classes are made outside the table because cls() has no parameter for the default
    // flag, the priority or the queue limit.
    ClassSpec dflt = cls("other", "root", 1000000);
    dflt.is_default = true;
    ClassSpec dflt2 = cls("rest", "root", 1000000);
    dflt2.is_default = true;
    ClassSpec prio = cls("p", "root", 1000000);
    // One above the highest priority allowed, 7.
    prio.priority = 8;
    ClassSpec deep = cls("deep", "root", 1000000);
    // 2097152 bytes are 16777216 bits, which take about 16.8 seconds at 1M: the 1.68e+04 ms of the
    // expected text.
    deep.limit_bytes = 2U << 20;
    ClassSpec shallow = cls("shallow", "root", 1000000000);
    // 65536 bytes are 524288 bits, which a class of 1G sends in about 0.524 ms.
    shallow.limit_bytes = 65536;
    // One child faster than its parent is an error, but children that only exceed it together, 6M
    // + 6M against 10M, are a warning. Where two entries clash, as with two roots, two defaults or
    // a repeated name, the finding points at the later one. The missing root comes from two
    // classes naming each other as parent. The rate of 10G needs the 64-bit field to reach the
    // check at all, and the long filter name has 21 characters, one too many.
    const Case cases[] = {
        {"rate above the parent's",
         {cls("root", "", 10000000), cls("voice", "root", 3000000), cls("web", "root", 30000000)},
         true,
         "interfaces[0].classes[2] (web): rate 30M above its parent's 10M"},
        {"children above the parent",
         {cls("root", "", 10000000), cls("a", "root", 6000000), cls("b", "root", 6000000)},
         false,
         "interfaces[0].classes[0] (root): its children's rates add up to 12M, above its rate 10M"},
        {"max below rate",
         {cls("root", "", 10000000), cls("a", "root", 4000000, 2000000)},
         true,
         "interfaces[0].classes[1] (a): max 2M below its rate 4M"},
        {"rate 0 without borrowing",
         {cls("root", "", 10000000), cls("a", "root", 0, 0)},
         true,
         "interfaces[0].classes[1] (a): rate 0 without borrowing (max 0): the class can send nothing"},
        {"two default classes",
         {cls("root", "", 10000000), dflt, dflt2},
         true,
         "interfaces[0].classes[2] (rest): a second default class; the default is other"},
        {"an inner class without filters",
         {cls("root", "", 10000000), cls("inner", "root", 5000000, 0, {}), cls("leaf", "inner", 1000000)},
         false,
         "interfaces[0].classes[1] (inner): has children but no filters: it keeps every packet that reaches "
         "it "
         "and that none of its children match"},
        {"a child above its parent in the list",
         {cls("root", "", 10000000), cls("leaf", "inner", 1000000), cls("inner", "root", 5000000)},
         true,
         "interfaces[0].classes[1] (leaf): parent inner comes after it; list a parent before its children"},
        {"an unknown parent",
         {cls("root", "", 10000000), cls("leaf", "nosuch", 1000000)},
         true,
         "interfaces[0].classes[1] (leaf): parent nosuch is not a class of this direction"},
        {"two roots",
         {cls("root", "", 10000000), cls("top", "", 1000000)},
         true,
         "interfaces[0].classes[1] (top): a second root class (a class without parent); the root is root"},
        {"no root",
         {cls("a", "b", 1000000), cls("b", "a", 1000000)},
         true,
         "interfaces[0] (simeth0 out): no root class (a class without parent)"},
        {"a name given twice",
         {cls("root", "", 10000000), cls("a", "root", 1000000), cls("a", "root", 1000000)},
         true,
         "interfaces[0].classes[2] (a): the class name is given twice in this direction"},
        {"priority 8",
         {cls("root", "", 10000000), prio},
         true,
         "interfaces[0].classes[1] (p): priority 8 is not in 0..7"},
        {"a child of the default class",
         {cls("root", "", 10000000), dflt, cls("sub", "other", 1000)},
         true,
         "interfaces[0].classes[2] (sub): its parent other is the default class, which has no children"},
        {"a class without filters before its siblings",
         {cls("root", "", 10000000), cls("other", "root", 1000000, 0, {}), cls("web", "root", 1000000),
          cls("bulk", "root", 1000000)},
         false,
         "interfaces[0].classes[1] (other): has no filters, so it takes every packet that reaches it, and "
         "web "
         "and the siblings after it get none; list it after them"},
        {"a rate the kernel cannot hold",
         {cls("root", "", 10000000000ULL), cls("a", "root", 1000000)},
         true,
         "interfaces[0].classes[0] (root): rate 10G is above 4294967295 bit/s (4.29 Gbit/s), the most a "
         "class "
         "can have"},
        {"a filter name too long",
         {cls("root", "", 10000000), cls("a", "root", 1000000, 0, {"abcdefghijklmnopqrstu"})},
         true,
         "filters[0] (abcdefghijklmnopqrstu): the name is longer than 20 characters"},
        {"a queue limit of seconds",
         {cls("root", "", 1000000000), deep},
         false,
         "interfaces[0].classes[1] (deep): queue_limit 2097152 bytes holds 1.68e+04 ms at 1M (a long "
         "queueing "
         "delay)"},
        {"a queue limit too short for TCP",
         {cls("root", "", 1000000000), shallow},
         false,
         "interfaces[0].classes[1] (shallow): queue_limit 65536 bytes holds 0.524 ms at 1G (too short for "
         "TCP to "
         "fill the class)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Policy p = one_dir(c.classes);
        for (const ClassSpec &k : c.classes) {
            for (const std::string &name : k.filters) {
                // Defines the filters a case names itself, so that the overlong name also appears
                // in the policy's filter list and is reported there as filters[0].
                if (name != "f") {
                    p.filters.push_back(korvoctl::FilterSpec{name, {}, {}, {}});
                }
            }
        }
        std::vector<korvoctl::Finding> f = korvoctl::check_policy(p);
        bool found = false;
        for (const korvoctl::Finding &x : f) {
            // Text and severity must match in the same finding. Further findings are allowed,
            // because one bad policy can break several rules at once.
            found = found || (x.text == c.text && x.error == c.error);
        }
        EXPECT_TRUE(found) << (f.empty() ? std::string("no finding") : f[0].text);
    }
}

// Sits close to several of the warnings without causing one: the root has children but no filters,
// the default class has no filters but comes last, web's max lies above its rate, and the rates
// add up to 8M of 10M. voice and web bind f, which the policy does not define, so an undefined
// filter is no finding of check_policy either.
TEST(PolicyCheck, AGoodPolicyHasNoFinding) {
    ClassSpec dflt = cls("other", "root", 1000000, 0, {});
    dflt.is_default = true;
    Policy p = one_dir({cls("root", "", 10000000, 0, {}), cls("voice", "root", 3000000),
                        cls("web", "root", 4000000, 7000000), dflt});
    EXPECT_TRUE(korvoctl::check_policy(p).empty());
}

// A list of n port items, one a line, indented for a filter's items.
std::string port_items(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // Ports run from 1 to 60000 and then start again, which keeps them within 16 bits however
        // long the list gets. Item 2, for example, has port 3.
        s += "      - port: {remote: " + std::to_string(i % 60000 + 1) + "}\n";
    }
    return s;
}

// filters filters, each of whose item lists is the first one's again.
std::string aliased_filters(size_t filters, size_t items) {
    std::string s = "filters:\n  - name: f0\n    items: &i\n" + port_items(items);
    // Starts at 1 because f0 is written out above and carries the anchor. Each further filter
    // costs one short line of text but stands for the full list again.
    for (size_t k = 1; k < filters; k++) {
        s += "  - {name: f" + std::to_string(k) + ", items: *i}\n";
    }
    return s;
}

// Nine levels of ten aliases each of the level below: 10^9 items in 400
// bytes.
std::string nested_aliases() {
    std::string s = "a0: &a0 {port: {remote: 80}}\n";
    // Each level refers only to the one written just before it, as YAML needs an anchor to come
    // before its aliases. a1 stands for 10 items, a2 for 100, and a9 for 10^9.
    for (int k = 1; k < 10; k++) {
        s += "a" + std::to_string(k) + ": &a" + std::to_string(k) + " [";
        for (int j = 0; j < 10; j++) {
            s += std::string(j != 0 ? ", " : "") + "*a" + std::to_string(k - 1);
        }
        s += "]\n";
    }
    return s;
}

std::string classes_of(size_t n) {
    std::string s =
        "interfaces:\n  - name: simeth0\n    direction: out\n    classes:\n"
        "      - {name: root, rate: 10M}\n";
    // n includes the root, so the loop adds n - 1 classes: 4096 gives the root and c1 to c4095.
    for (size_t i = 1; i < n; i++) {
        s += "      - {name: c" + std::to_string(i) + ", parent: root, rate: 1k}\n";
    }
    return s;
}

// What a policy may cost is bounded, whether the text spells it out or its
// aliases stand for it, and the refusal names the limit; small aliases are
// still read as before.
TEST(PolicyLimits, PoliciesBeyondABoundAreRefusedNamingIt) {
    struct Case {
        const char *what;
        std::string text;
        std::string error;  // empty: accepted
    };
    // Left at its defaults, so the numbers in the expected texts are the default bounds of
    // PolicyLimits and have to change with them.
    korvoctl::PolicyLimits small;
    // The cases are sized so that the intended bound is the one that refuses. 500 filters of 250
    // items make 125000 items, over the item bound but still below the node bound. The list
    // written out has 100001 items, just one too many. The oversized text is a single comment, so
    // nothing but its length can be at fault. The class count is tried on both sides of its bound,
    // 4097 and 4096.
    const Case cases[] = {
        {"1000 filters aliasing 1000 items (a million items in 40 kB)", aliased_filters(1000, 1000),
         "policy too large: more than 2000000 YAML nodes with its aliases written out"},
        {"aliases of aliases", nested_aliases() + "filters:\n  - name: x\n    items: *a9\n",
         "policy too large: more than 2000000 YAML nodes with its aliases written out"},
        {"aliases below the node bound but above the item bound", aliased_filters(500, 250),
         "policy too large: more than 100000 filter items"},
        {"items written out", "filters:\n  - name: f\n    items:\n" + port_items(100001),
         "policy too large: more than 100000 filter items"},
        {"a long scalar aliased many times",
         "n: &n " + std::string(1 << 20, 'x') + "\nfilters: [" +
             [] {
                 std::string s;
                 // Twenty aliases of a scalar of 1048576 bytes stand for 20971520 bytes, more than
                 // the 16777216 allowed, while the text itself stays far below the byte bound.
                 for (int i = 0; i < 20; i++) {
                     s += std::string(i != 0 ? ", " : "") + "{name: *n}";
                 }
                 return s;
             }() +
             "]\n",
         "policy too large: more than 16777216 bytes of YAML scalars with its aliases written out"},
        {"too many classes", classes_of(4097), "policy too large: more than 4096 classes"},
        {"too many filters",
         [] {
             std::string s = "filters:\n";
             for (int i = 0; i < 4097; i++) {
                 s += "  - {name: f" + std::to_string(i) + "}\n";
             }
             return s;
         }(),
         "policy too large: more than 4096 filters"},
        {"a text above the byte bound", "# " + std::string(4U << 20, 'x') + "\n",
         "policy too large: more than 4194304 bytes"},
        {"small aliases", aliased_filters(10, 3), ""},
        {"the most classes", classes_of(4096), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        korvoctl::Policy p;
        std::string err;
        // Taken right before the parse, so building the text is not counted; the cases were
        // already built with the table. The time is only printed and no expectation depends on it.
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = korvoctl::parse_policy(c.text, "policy", &p, &err, small);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (c.error.empty()) {
            EXPECT_TRUE(ok) << err;
        } else {
            EXPECT_FALSE(ok);
            // Searches within the message, so the reader may put other words around the limit.
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
        }
        std::printf("%-62s %.3f s\n", c.what, s);
    }
    // The small aliases stand for what they name.
    korvoctl::Policy p;
    std::string err;
    ASSERT_TRUE(korvoctl::parse_policy(aliased_filters(10, 3), "policy", &p, &err)) << err;
    // Looks at the last filter, which has nothing but an alias for its items. It must hold all
    // three of f0's items, the third with port 3.
    ASSERT_EQ(p.filters.size(), 10u);
    EXPECT_EQ(p.filters[9].items.size(), 3u);
    EXPECT_EQ(p.filters[9].items[2].rport, 3);
}

TEST(PolicyLimits, AReadingPastItsDeadlineStops) {
    korvoctl::PolicyLimits lim;
    // The deadline has already passed when the reading starts, so the outcome does not depend on
    // the speed of the machine. 300 filters of 300 items make 90000, below the item bound, which
    // leaves the deadline as the reason for the refusal.
    lim.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    korvoctl::Policy p;
    std::string err;
    EXPECT_FALSE(korvoctl::parse_policy(aliased_filters(300, 300), "policy", &p, &err, lim));
    EXPECT_NE(err.find("took longer than its time allowed"), std::string::npos) << err;
}

// The policy file is opened only when it is a regular file (or a link to
// one) within the bound: a FIFO would block the reader, a device would
// never end.
TEST(PolicyLimits, OnlyARegularFileWithinTheBoundIsRead) {
    // A writable array, because mkdtemp puts the name it chose in place of the X characters. For
    // the same reason dir is copied from it only after the call.
    char tmpl[] = "/tmp/korvoctl-check-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string good = dir + "/good.yaml", fifo = dir + "/fifo", zero = dir + "/zero",
                      big = dir + "/big.yaml", link = dir + "/link.yaml";
    // The temporary stream is closed at the end of the statement, so the contents are in the file
    // before anything reads it.
    std::ofstream(good) << "filters:\n  - name: f\n";
    std::ofstream(big) << std::string(5000, '#') << "\n";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // One link leads to a device and the other to a regular file, and only the second may be read:
    // what counts is the target, not that the path is a link.
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    korvoctl::PolicyLimits lim;
    // Lowered so that the 5001 bytes of big.yaml are already too many.
    lim.max_bytes = 4096;
    struct Case {
        std::string path;
        std::string error;  // empty: read
    };
    // Unlike the limit tests, these compare the whole message, path included. A directory has its
    // own wording, and a missing file carries the system's error text.
    const Case cases[] = {
        {good, ""},
        {link, ""},
        {fifo, "policy " + fifo + ": not a regular file"},
        {zero, "policy " + zero + ": not a regular file"},
        {dir, "cannot read " + dir + ": it is a directory, not a file"},
        {big, "policy " + big + ": larger than 4096 bytes"},
        {dir + "/missing", "cannot read " + dir + "/missing: No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string text, err;
        const bool ok = korvoctl::read_policy_file(c.path, lim, &text, &err);
        EXPECT_EQ(ok, c.error.empty()) << err;
        // On success the expected text is empty, so this also checks that a good read leaves no
        // message behind.
        EXPECT_EQ(err, c.error);
    }
    korvoctl::Policy p;
    std::string err;
    // Runs reading and parsing together, through the link and under the lowered bound.
    EXPECT_TRUE(korvoctl::load_policy(link, &p, &err, lim)) << err;
    EXPECT_EQ(p.filters.size(), 1u);
    // rmdir removes only an empty directory, so the entries go first. unlink removes a link itself
    // and leaves its target alone, /dev/zero included.
    for (const std::string &f : {good, fifo, zero, big, link}) {
        ::unlink(f.c_str());
    }
    ::rmdir(dir.c_str());
}

}  // namespace
