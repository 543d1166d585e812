// korvoctl apply's plans: the smallest set of commands between a live
// configuration and a wanted one, in an order the kernel accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apply.h"

namespace {

using korvoctl::ClassSpec;
using korvoctl::FilterSpec;
using korvoctl::IfaceSpec;
using korvoctl::Policy;

// Builds small policies in memory and compares the plan that turns a live one into a wanted one
// with the commands expected, text by text and in order. The usual path is to take sample() for
// both sides, alter one or both, and hand them to plan_changes through texts(). Other tests call
// build_order, lans_agree_as_reported or the YAML reader and writer directly and check their
// results field by field. No state is shared between tests, since each call of sample() returns a
// fresh Policy that a test may change freely.
ClassSpec cls(const std::string &name, const std::string &parent, uint64_t rate, int prio = 1,
              std::vector<std::string> filters = {}) {
    ClassSpec c;
    c.name = name;
    c.parent = parent;
    c.rate = rate;
    // The maximum starts equal to the rate, so a test that wants the two to differ sets max itself
    // after the call.
    c.max = rate;
    c.priority = prio;
    c.filters = std::move(filters);
    return c;
}

// Gives a filter exactly one item, so two filters of the same name built with different ports
// differ in that item alone.
FilterSpec port_filter(const std::string &name, uint16_t rport) {
    FilterSpec f;
    f.name = name;
    kr::FilterItem it;
    it.type = CBQ_FL_ITEM_PORT;
    it.rport = rport;
    it.proto = 6;
    f.items.push_back(it);
    return f;
}

// The sample's shape: root, voice, web, bulk, other (default).
Policy sample() {
    Policy p;
    p.filters = {port_filter("voice", 5060), port_filter("web", 80), port_filter("bulk", 20)};
    IfaceSpec i;
    i.name = "simeth0";
    i.direction = "out";
    // Status 3 is what the plans below print as "shape"; status 1 is printed as "stats".
    i.status = 3;
    // Tests reach into this list by position: 0 root, 1 voice, 2 web, 3 bulk, 4 other. Reordering
    // it would make them change the wrong class. The children's rates fill the root exactly: 3M +
    // 4M + 2M + 1M = 10M.
    i.classes = {cls("root", "", 10000000, 0), cls("voice", "root", 3000000, 0, {"voice"}),
                 cls("web", "root", 4000000, 1, {"web"}), cls("bulk", "root", 2000000, 2, {"bulk"}),
                 cls("other", "root", 1000000, 3)};
    // Marks the last class, so other has to stay at the end of the list above. The flag is set
    // before the interface is copied into the policy; set later on i, it would not reach p.
    i.classes.back().is_default = true;
    p.interfaces.push_back(i);
    return p;
}

// Reduces a plan to its texts in plan order, so that comparing two vectors checks the sequence of
// commands as well as their wording.
std::vector<std::string> texts(const Policy &live, const Policy &wanted) {
    std::vector<std::string> out;
    for (const korvoctl::Change &c : korvoctl::plan_changes(live, wanted)) {
        out.push_back(c.text);
    }
    return out;
}

// The plan must be wholly empty: even the commands that enter and leave config mode are left out
// when there is nothing to put between them.
TEST(ApplyPlan, NothingChangedSendsNothing) {
    EXPECT_TRUE(korvoctl::plan_changes(sample(), sample()).empty());
}

TEST(ApplyPlan, OneRateIsOneModifyInOneBracket) {
    Policy w = sample();
    // Class 2 is web, at 4M for both values in the sample. Both are changed to show that two
    // differing fields of one class end up in a single modify command.
    w.interfaces[0].classes[2].rate = 6000000;
    w.interfaces[0].classes[2].max = 7000000;
    EXPECT_EQ(texts(sample(), w), (std::vector<std::string>{
                                      "simeth0 out: enter config mode",
                                      "simeth0 out: modify class web (rate 4M -> 6M, max 4M -> 7M)",
                                      "simeth0 out: leave config mode",
                                  }));
}

TEST(ApplyPlan, SubtreesAreAddedParentsFirstAndDeletedLeavesFirst) {
    Policy l = sample();
    // Position 4 is just behind bulk, so ftp lands between bulk and other. The next insert puts
    // ftp-data at 5, behind its parent, and other moves on to 6.
    l.interfaces[0].classes.insert(l.interfaces[0].classes.begin() + 4, cls("ftp", "bulk", 1000000));
    l.interfaces[0].classes.insert(l.interfaces[0].classes.begin() + 5, cls("ftp-data", "ftp", 500000));
    // ftp and its child go; video and hd come; web moves under video,
    // after hd.
    Policy w = sample();
    std::vector<ClassSpec> &c = w.interfaces[0].classes;
    // Copied out before the erase, because c refers to the list itself and the entry is about to
    // go. Once erased and appended again, web keeps its rate and filters and differs only in
    // parent and place.
    ClassSpec web = c[2];
    web.parent = "video";
    c.erase(c.begin() + 2);
    c.push_back(cls("video", "root", 2000000, 2));
    c.push_back(cls("hd", "video", 1000000, 2));
    c.push_back(web);
    std::vector<std::string> t = texts(l, w);
    ASSERT_GE(t.size(), 6u);
    // The wanted children of root are voice, bulk, other, video. Live they are voice, web, bulk,
    // other; adding video after bulk and then moving other after bulk gives voice, web, bulk,
    // other, video, and web's move under video leaves the wanted order. hd has to exist before web
    // can be placed after it, and ftp-data goes before ftp because it is ftp's child.
    const std::vector<std::string> want = {
        "simeth0 out: enter config mode",
        // The kernel adds no class after the default class (other): video
        // goes in before it, and other moves before video.
        "simeth0 out: add class video under root after bulk (rate 2M, max 2M, priority 2)",
        "simeth0 out: add class hd under video (rate 1M, max 1M, priority 2)",
        "simeth0 out: modify class other (move under root after bulk)",
        "simeth0 out: modify class web (move under video after hd)",
        "simeth0 out: delete class ftp-data",
        "simeth0 out: delete class ftp",
        "simeth0 out: leave config mode",
    };
    EXPECT_EQ(t, want);
}

TEST(ApplyPlan, SiblingOrderIsKept) {
    Policy w = sample();
    // Whole entries are swapped, filters and rates included, so only the places among the siblings
    // differ.
    std::swap(w.interfaces[0].classes[1], w.interfaces[0].classes[3]);  // bulk, web, voice
    std::vector<std::string> t = texts(sample(), w);
    // Two moves are enough. From voice, web, bulk, other, moving bulk to the front gives bulk,
    // voice, web, other; moving web after bulk gives bulk, web, voice, other. voice and other are
    // then in place without a command of their own.
    EXPECT_EQ(t, (std::vector<std::string>{
                     "simeth0 out: enter config mode",
                     "simeth0 out: modify class bulk (move under root as first child)",
                     "simeth0 out: modify class web (move under root after bulk)",
                     "simeth0 out: leave config mode",
                 }));
}

TEST(ApplyPlan, ANewRootOrDefaultRebuildsTheDirection) {
    Policy w = sample();
    // The default flag passes from other to bulk while names, parents and rates stay the same, so
    // the flag alone must cause the rebuild.
    w.interfaces[0].classes[4].is_default = false;
    w.interfaces[0].classes[3].is_default = true;
    std::vector<std::string> t = texts(sample(), w);
    // Guards the indexing of t[1] and t[2] below: a shorter plan ends the test here instead of
    // reading past the vector.
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[1], "simeth0 out: clear the hierarchy (its default class changes)");
    EXPECT_EQ(t[2], "simeth0 out: add class root as the root (rate 10M, max 10M, priority 0)");
    // Neither this binding nor the status differs between the two policies. They must still be in
    // the plan, because the clearing makes the direction start over. They are searched for
    // anywhere in it, as this test does not fix their place.
    EXPECT_NE(std::find(t.begin(), t.end(), "simeth0 out: bind class web to filters web"), t.end());
    EXPECT_NE(std::find(t.begin(), t.end(), "simeth0 out: set status shape"), t.end());
}

TEST(ApplyPlan, FiltersAreAddedReplacedAndDeletedAroundTheirBindings) {
    Policy w = sample();
    w.filters[1] = port_filter("web", 8080);          // items change
    w.filters.erase(w.filters.begin() + 2);           // bulk goes
    w.filters.push_back(port_filter("backup", 873));  // new
    w.interfaces[0].classes[3].filters = {"backup"};
    // Class bulk lets go of filter bulk before that filter is deleted, and is bound to backup only
    // once backup has been added. Class web needs no command at all: its filter keeps its name and
    // only the items are replaced, so the binding stays. The filter bracket lies inside the
    // interface's config bracket.
    EXPECT_EQ(texts(sample(), w), (std::vector<std::string>{
                                      "simeth0 out: enter config mode",
                                      "simeth0 out: unbind filters bulk from class bulk",
                                      "filters: enter filter configuration",
                                      "filters: replace the items of filter web",
                                      "filters: add filter backup",
                                      "filters: delete filter bulk",
                                      "filters: leave filter configuration",
                                      "simeth0 out: bind class bulk to filters backup",
                                      "simeth0 out: leave config mode",
                                  }));
    // A filter whose items the kernel could not show is always replaced.
    Policy l = sample();
    // The items are equal on both sides here, so the note on the live filter is the only thing
    // that can bring about the replacement.
    l.filters[0].note = "items known by their handle only";
    std::vector<std::string> t = texts(l, sample());
    EXPECT_NE(std::find(t.begin(), t.end(), "filters: replace the items of filter voice"), t.end());
}

TEST(ApplyPlan, StatusAndDirectionsNoLongerNamed) {
    Policy l = sample();
    // A copy, not a reference: the push_back below may reallocate the vector it comes from.
    IfaceSpec in = l.interfaces[0];
    in.direction = "in";
    in.status = 1;
    l.interfaces.push_back(in);
    Policy w = sample();
    // The wanted policy lists only the out direction, with a new status, and says nothing of in.
    w.interfaces[0].status = 1;
    // The direction that is no longer named is emptied first and then switched off. The one that
    // stays goes from shape to stats with its classes untouched. Both config brackets are opened
    // before the first change and closed after the last one.
    EXPECT_EQ(texts(l, w), (std::vector<std::string>{
                               "simeth0 out: enter config mode",
                               "simeth0 in: enter config mode",
                               "simeth0 in: clear the hierarchy (the policy no longer names it)",
                               "simeth0 out: set status stats",
                               "simeth0 in: set status off",
                               "simeth0 out: leave config mode",
                               "simeth0 in: leave config mode",
                           }));
}

// A pairing read back agrees with the wanted one in what the kernel
// reports; this host's MAC and addresses, which it does not report, never
// make it differ.
TEST(ApplyPlan, PairingsAgreeInWhatTheKernelReports) {
    korvoctl::LanSpec w;
    w.router_side = "simeth0";
    w.lan_side = "simeth1";
    w.router_addresses = {0x0101000aU};
    w.our_mac = {2, 0, 0, 0, 0, 0xaa};
    w.local_address = 0x0201000aU;
    w.local_netmask = 0x00ffffffU;
    korvoctl::LanSpec l = w;  // as read back
    l.our_mac = {};
    l.local_address = 0;
    l.local_netmask = 0;
    // The wanted pairing names no router MAC, so a learnt one must not count as a difference. The
    // last case of the table covers the opposite, where the policy names one that does not match.
    l.router_mac = std::array<uint8_t, 6>{2, 0, 0, 0, 1, 1};  // learnt
    l.note = "not reported";
    EXPECT_TRUE(korvoctl::lans_agree_as_reported({l}, {w}));
    EXPECT_FALSE(korvoctl::lans_agree_as_reported({}, {w}));

    // Each change has to give a value that differs from the one LanSpec starts with, or its case
    // fails at the second expectation. Keep that in mind when changing a default there. The
    // lambdas capture nothing, which is what lets them convert to plain function pointers.
    struct Case {
        const char *what;
        void (*change)(korvoctl::LanSpec *);
    } cases[] = {
        {"LAN side", [](korvoctl::LanSpec *x) { x->lan_side = "simeth2"; }},
        {"router side", [](korvoctl::LanSpec *x) { x->router_side = "simeth2"; }},
        {"iptrans mode", [](korvoctl::LanSpec *x) { x->iptrans_mode = 2; }},
        {"non-IP mode", [](korvoctl::LanSpec *x) { x->nonip_mode = 0; }},
        {"multicast mode", [](korvoctl::LanSpec *x) { x->mcast_mode = 1; }},
        {"router addresses", [](korvoctl::LanSpec *x) { x->router_addresses.push_back(0x0301000aU); }},
        {"router MAC the policy names",
         [](korvoctl::LanSpec *x) { x->router_mac = std::array<uint8_t, 6>{2, 0, 0, 0, 9, 9}; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        korvoctl::LanSpec want = w;
        // Taking over the learnt MAC makes both sides name the same one. The check before the
        // change shows that they agree, so the single field changed afterwards must be what makes
        // them differ.
        want.router_mac = l.router_mac;
        EXPECT_TRUE(korvoctl::lans_agree_as_reported({l}, {want}));
        c.change(&want);
        EXPECT_FALSE(korvoctl::lans_agree_as_reported({l}, {want}));
    }
}

// Wherever the default class stands among its siblings, the adds that build
// a direction put every class where the policy lists it, parents first, and
// none names the root or the default class as the sibling it follows (the
// kernel refuses both).
TEST(ApplyPlan, ABuiltDirectionKeepsTheListedOrderAroundTheDefaultClass) {
    // The default class stands first, in the middle, last and alone. The lone one leaves no
    // sibling that could serve as a place to follow.
    const std::vector<std::vector<std::string>> orders = {
        {"other", "voice", "web", "bulk"},
        {"voice", "other", "web", "bulk"},
        {"voice", "web", "bulk", "other"},
        {"other"},
    };
    for (const auto &order : orders) {
        IfaceSpec i;
        i.classes.push_back(cls("root", "", 10000000, 0));
        for (const std::string &n : order) {
            i.classes.push_back(cls(n, "root", 1000000));
            i.classes.back().is_default = n == "other";
        }
        // Adds a second level where web exists, to test that a child comes after its parent even
        // though the order under test is that of root's children.
        if (std::find(order.begin(), order.end(), "web") != order.end()) {
            i.classes.push_back(cls("hd", "web", 500000));
        }
        // Replays the adds the way the kernel would see them: children holds the siblings of each
        // parent in their current order, and added the names that exist so far.
        std::map<std::string, std::vector<std::string>> children;
        std::set<std::string> added;
        for (const korvoctl::ClassAdd &a : korvoctl::build_order(i)) {
            const ClassSpec &c = i.classes[a.index];
            SCOPED_TRACE(c.name);
            EXPECT_TRUE(c.parent.empty() || added.count(c.parent) != 0) << "parent first";
            EXPECT_NE(a.prev, "root");
            EXPECT_NE(a.prev, "other");
            std::vector<std::string> &sib = children[c.parent];
            // An empty prev means first among the siblings; otherwise the class goes directly
            // behind the one named.
            auto at = a.prev.empty() ? sib.begin() : std::find(sib.begin(), sib.end(), a.prev);
            // Has to stop the test, not just record a failure: the insert below steps one past the
            // position found, which is not allowed from end().
            ASSERT_TRUE(a.prev.empty() || at != sib.end()) << "after a sibling already added: " << a.prev;
            // Later adds can land in front of earlier ones. If web was added after voice and other
            // then also goes after voice, the list reads voice, other, web.
            sib.insert(a.prev.empty() ? at : at + 1, c.name);
            added.insert(c.name);
        }
        EXPECT_EQ(children["root"], order);
        // The comparison above covers only root's children. Counting the distinct names takes in
        // root and hd as well: 6 for the orders with web, 2 for other alone.
        EXPECT_EQ(added.size(), i.classes.size());
    }
}

// The sharing mode is set only where the policy names it and the direction
// differs (a direction without the key keeps its mode; one that reads back
// without it has the default); it changes inside the config bracket.
TEST(ApplyPlan, SharingIsSetWhereNamedAndDifferent) {
    struct Case {
        std::optional<int> live, wanted;
        std::vector<std::string> texts;
    };
    const std::vector<std::string> none;
    const std::vector<std::string> to_hier = {"simeth0 out: enter config mode",
                                              "simeth0 out: set sharing hierarchical",
                                              "simeth0 out: leave config mode"};
    const std::vector<std::string> to_prio = {"simeth0 out: enter config mode",
                                              "simeth0 out: set sharing priority",
                                              "simeth0 out: leave config mode"};
    // An unset live mode counts as priority, so asking for priority there sends nothing, while
    // asking for hierarchical does. An unset wanted mode sends nothing even where the live one is
    // hierarchical.
    const Case cases[] = {
        {std::nullopt, std::nullopt, none},
        {std::nullopt, CBQ_SHARING_PRIORITY, none},
        {std::nullopt, CBQ_SHARING_HIERARCHICAL, to_hier},
        {CBQ_SHARING_HIERARCHICAL, CBQ_SHARING_HIERARCHICAL, none},
        {CBQ_SHARING_HIERARCHICAL, std::nullopt, none},
        {CBQ_SHARING_HIERARCHICAL, CBQ_SHARING_PRIORITY, to_prio},
    };
    for (const Case &c : cases) {
        Policy l = sample(), w = sample();
        l.interfaces[0].sharing = c.live;
        w.interfaces[0].sharing = c.wanted;
        EXPECT_EQ(texts(l, w), c.texts) << c.live.value_or(-1) << " -> " << c.wanted.value_or(-1);
    }
    // A direction built from nothing gets its mode with its classes.
    Policy w = sample();
    w.interfaces[0].sharing = CBQ_SHARING_HIERARCHICAL;
    // Starting from an empty policy, the mode must be set exactly once. Kind and value are
    // compared here rather than the text.
    const std::vector<korvoctl::Change> plan = korvoctl::plan_changes(Policy{}, w);
    EXPECT_EQ(std::count_if(plan.begin(), plan.end(),
                            [](const korvoctl::Change &ch) {
                                return ch.kind == korvoctl::Change::Kind::sharing &&
                                       ch.sharing == CBQ_SHARING_HIERARCHICAL;
                            }),
              1);
}

// The key reads, writes back only where not the default, and refuses
// another value by name.
TEST(ApplyPlan, SharingKeyReadsAndWritesBack) {
    struct Case {
        const char *value;  // nullptr: no key
        bool ok;
        std::optional<int> sharing;
        // True for each value the reader accepts, priority included: only a field left unset keeps
        // the key out of the YAML.
        bool shown;
    };
    const Case cases[] = {
        {nullptr, true, std::nullopt, false},
        {"priority", true, CBQ_SHARING_PRIORITY, true},
        {"hierarchical", true, CBQ_SHARING_HIERARCHICAL, true},
        {"fair", false, std::nullopt, false},
        {"1", false, std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(none)");
        std::string text = "interfaces:\n  - name: simeth0\n    direction: out\n";
        if (c.value != nullptr) {
            // Four spaces put the key inside the single interface entry, next to direction.
            text += std::string("    sharing: ") + c.value + "\n";
        }
        Policy p;
        std::string err;
        ASSERT_EQ(korvoctl::parse_policy(text, "policy", &p, &err), c.ok) << err;
        if (!c.ok) {
            // The message has to list the accepted words. The number 1 is refused like any other
            // unknown word, so the kernel's numeric values cannot be used in a policy.
            EXPECT_NE(err.find("sharing is priority or hierarchical"), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(p.interfaces[0].sharing, c.sharing);
        const std::string y = korvoctl::policy_yaml(p);
        // Without a key the search is for the bare "sharing: ", which would find the key with
        // whatever value it was written.
        EXPECT_EQ(y.find(std::string("sharing: ") + (c.value != nullptr ? c.value : "")) != std::string::npos,
                  c.shown)
            << y;
        // What was written must read back to the same optional, so an unset mode stays unset
        // instead of turning into an explicit default.
        Policy again;
        ASSERT_TRUE(korvoctl::parse_policy(y, "policy", &again, &err)) << err;
        EXPECT_EQ(again.interfaces[0].sharing, c.sharing);
    }
}

}  // namespace
