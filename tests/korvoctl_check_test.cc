// korvoctl check: the mistakes of a policy found without a host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check.h"

namespace {

using korvoctl::ClassSpec;
using korvoctl::Policy;

// The default filter list gives every class a filter, so the cases don't draw the finding about
// inner classes without filters by accident; a test passes {} when it wants none.
ClassSpec cls(const std::string &name, const std::string &parent, uint64_t rate, uint64_t max = 0,
              std::vector<std::string> filters = {"f"}) {
    ClassSpec c;
    c.name = name;
    c.parent = parent;
    c.rate = rate;
    // A max of 0 stands for "same as rate". With rate 0 as well the result stays 0, which is how
    // the case of a class that can send nothing is built.
    c.max = max != 0 ? max : rate;
    c.priority = 1;
    c.filters = std::move(filters);
    return c;
}

// The policy has a single interface entry, so the expected texts all begin with interfaces[0], and
// the number in classes[n] is the position in the list passed here.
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
    struct Case {
        const char *what;
        std::vector<ClassSpec> classes;
        bool error;
        std::string text;
    };
    // These classes are built apart because cls has no argument for the default flag or the
    // priority.
    ClassSpec dflt = cls("other", "root", 1000000);
    dflt.is_default = true;
    ClassSpec dflt2 = cls("rest", "root", 1000000);
    dflt2.is_default = true;
    ClassSpec prio = cls("p", "root", 1000000);
    // One above the top of the accepted range 0..7.
    prio.priority = 8;
    // The error flag is part of what is checked. Two cases expect false: children whose rates
    // together exceed the parent's (6M + 6M = 12M over 10M) and an inner class without filters.
    // The others are errors.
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
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<korvoctl::Finding> f = korvoctl::check_policy(one_dir(c.classes));
        bool found = false;
        // A case may break more than one rule, so one finding that matches in both text and error
        // flag is enough. In the first case, for instance, the children add up to 33M under a 10M
        // root, which is also the condition of the second case.
        for (const korvoctl::Finding &x : f) {
            found = found || (x.text == c.text && x.error == c.error);
        }
        // On failure only the first finding is printed; the empty check keeps f[0] from being read
        // when there is none.
        EXPECT_TRUE(found) << (f.empty() ? std::string("no finding") : f[0].text);
    }
}

TEST(PolicyCheck, AGoodPolicyHasNoFinding) {
    // Neither the default class nor the root has filters here, and the root has children, so this
    // also pins that the finding about filterless inner classes spares the root.
    ClassSpec dflt = cls("other", "root", 1000000, 0, {});
    dflt.is_default = true;
    // The children add up to 3M + 4M + 1M = 8M, within the root's 10M. web may borrow up to 7M,
    // above its own rate but below its parent's.
    Policy p = one_dir({cls("root", "", 10000000, 0, {}), cls("voice", "root", 3000000),
                        cls("web", "root", 4000000, 7000000), dflt});
    EXPECT_TRUE(korvoctl::check_policy(p).empty());
}

}  // namespace
