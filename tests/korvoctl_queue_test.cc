// The class queue keys of a policy: what they read as, what they refuse,
// how they are written back, and the plan that changes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apply.h"
#include "policy.h"

namespace {

// Feeds small YAML policies through the parser, the YAML writer and the planner, and checks what
// the per-class queue settings become at each stage. The policies share one text with two classes,
// root and web, and the caller's keys are appended at the very end, so they land in web. Such keys
// therefore need web's eight-space indent and a closing newline. The first test parses, writes and
// parses again, the second expects refusals, and the third compares pairs of parsed policies
// through their plans.
std::string with_class_keys(const std::string &keys) {
    return "interfaces:\n"
           "  - name: simeth0\n"
           "    direction: out\n"
           "    classes:\n"
           "      - name: root\n"
           "        rate: 10M\n"
           "      - name: web\n"
           "        parent: root\n"
           "        rate: 5M\n" +
           keys;
}

TEST(PolicyQueue, KeysReadAsTheKernelTakesThem) {
    const struct {
        const char *keys;
        uint8_t qdisc;
        // YAML gives milliseconds, fractions allowed, and the parsed fields hold microseconds: 2.5
        // becomes 2500 and 50 becomes 50000. Zero means the key was absent, even for codel and
        // fq_codel.
        uint32_t target_us, interval_us;
        // Stays true when the key is absent, even for a fifo class.
        bool ecn;
        // Zero in both means no queue_limit was given; a given limit fills one field and leaves
        // the other zero.
        uint32_t limit_bytes, limit_pkts;
    } cases[] = {
        {"", CBQ_QDISC_FIFO, 0, 0, true, 0, 0},
        {"        queue: codel\n", CBQ_QDISC_CODEL, 0, 0, true, 0, 0},
        {"        queue: fq_codel\n        codel_target: 2.5\n        codel_interval: 50\n        ecn: "
         "false\n",
         CBQ_QDISC_FQ_CODEL, 2500, 50000, false, 0, 0},
        {"        queue_limit: {bytes: 2097152}\n", CBQ_QDISC_FIFO, 0, 0, true, 2097152, 0},
        {"        queue: fq_codel\n        queue_limit: {packets: 1000}\n", CBQ_QDISC_FQ_CODEL, 0, 0, true, 0,
         1000},
    };
    for (const auto &c : cases) {
        korvoctl::Policy p;
        std::string err;
        // Must be fatal, since the next line indexes into the parsed classes.
        ASSERT_TRUE(korvoctl::parse_policy(with_class_keys(c.keys), "t.yaml", &p, &err)) << c.keys << err;
        const korvoctl::ClassSpec &web = p.interfaces[0].classes[1];
        EXPECT_EQ(web.qdisc, c.qdisc) << c.keys;
        EXPECT_EQ(web.codel_target_us, c.target_us) << c.keys;
        EXPECT_EQ(web.codel_interval_us, c.interval_us) << c.keys;
        EXPECT_EQ(web.ecn, c.ecn) << c.keys;
        EXPECT_EQ(web.limit_bytes, c.limit_bytes) << c.keys;
        EXPECT_EQ(web.limit_pkts, c.limit_pkts) << c.keys;

        // Written back and read again: the same settings.
        korvoctl::Policy again;
        ASSERT_TRUE(korvoctl::parse_policy(korvoctl::policy_yaml(p), "back.yaml", &again, &err)) << err;
        // Compares the printed form, so only settings that queue_text shows are covered by the
        // round trip.
        EXPECT_EQ(korvoctl::queue_text(again.interfaces[0].classes[1]), korvoctl::queue_text(web)) << c.keys;
    }
}

// Limits are probed just past their edges, such as 67108865 bytes against a maximum of 67108864. A
// codel_target of 200 fails with no codel_interval given, because it is held against the default
// of 100 ms.
TEST(PolicyQueue, BadValuesAreRefusedWithTheirRule) {
    const struct {
        const char *keys;
        const char *message;
    } cases[] = {
        {"        queue: red\n", "queue is fifo, codel or fq_codel"},
        {"        codel_target: 0\n", "codel_target is a time in ms from 0.1 to 10000"},
        {"        codel_interval: 5ms\n", "codel_interval is a time in ms from 0.1 to 10000"},
        {"        codel_target: 200\n", "codel_target must be below codel_interval"},
        {"        ecn: maybe\n", "ecn is true or false"},
        {"        queue_limit: {bytes: 67108865}\n",
         "queue_limit is {bytes: 1 .. 67108864} or {packets: 1 .. 1000000}"},
        {"        queue_limit: {packets: 0}\n",
         "queue_limit is {bytes: 1 .. 67108864} or {packets: 1 .. 1000000}"},
        {"        queue_limit: {bytes: 1000, packets: 10}\n",
         "queue_limit is {bytes: 1 .. 67108864} or {packets: 1 .. 1000000}"},
        {"        queue_limit: 65536\n", "queue_limit is {bytes: 1 .. 67108864} or {packets: 1 .. 1000000}"},
    };
    for (const auto &c : cases) {
        korvoctl::Policy p;
        std::string err;
        EXPECT_FALSE(korvoctl::parse_policy(with_class_keys(c.keys), "t.yaml", &p, &err)) << c.keys;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.keys << " gave: " << err;
        // The message must also name the class, so that a user can find the bad key in a policy
        // with many classes.
        EXPECT_NE(err.find("class web"), std::string::npos) << err;
    }
}

TEST(PolicyQueue, AChangedQueueIsAModifyOfTheClass) {
    korvoctl::Policy live;
    std::string err;
    ASSERT_TRUE(korvoctl::parse_policy(with_class_keys(""), "t.yaml", &live, &err)) << err;
    korvoctl::Policy wanted;
    ASSERT_TRUE(
        korvoctl::parse_policy(with_class_keys("        queue: fq_codel\n"), "t.yaml", &wanted, &err));
    std::vector<std::string> texts;
    for (const korvoctl::Change &c : korvoctl::plan_changes(live, wanted)) {
        texts.push_back(c.text);
        // Only the modify step may carry the queue flag; the enter and leave steps must not.
        EXPECT_EQ(c.set_queue, c.kind == korvoctl::Change::Kind::mod_class) << c.text;
    }
    // Defaults are spelled out here although the parsed fields hold zero: 65536 bytes, 5ms and
    // 100ms.
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "simeth0 out: enter config mode",
                  "simeth0 out: modify class web (queue fifo, limit 65536 bytes -> fq_codel target 5ms "
                  "interval 100ms ecn, limit 65536 bytes)",
                  "simeth0 out: leave config mode",
              }));
    // Equal policies give no steps at all, not even entering and leaving config mode.
    EXPECT_TRUE(korvoctl::plan_changes(wanted, wanted).empty());
    // A rate change alone leaves the queue (and its CoDel state) alone.
    korvoctl::Policy faster = wanted;
    faster.interfaces[0].classes[1].rate = 6000000;
    const std::vector<korvoctl::Change> plan = korvoctl::plan_changes(wanted, faster);
    // Enter, modify, leave; the size is asserted first because index 1 is read below.
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[1].kind, korvoctl::Change::Kind::mod_class);
    EXPECT_FALSE(plan[1].set_queue);
}

}  // namespace
