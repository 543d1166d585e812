// Trace logging: category selection, the record written, the 499-character
// cut, literal texts, and no evaluation while tracing is off.

#include <sys/strlog.h>

#include <string>

#include "korvo_fixture.h"

namespace korvo_test {
namespace {

// Each test sets korvo_debug, the mask of selected categories, traces through cbq_do_trace or the
// CBQ_TRACE macro, and reads back what was logged. korvo_traces gives whole records and
// korvo_trace_texts only their text. Records stay from one call to the next, so a test that checks
// a later call by count or by first entry clears the log before it.
class TraceTest : public KernelFixture {};

struct MaskCase {
    uint32_t debug;
    uint32_t level;
    bool written;
};

TEST_F(TraceTest, LevelIsWrittenWhenItSharesABitWithTheMask) {
    // One common bit is enough and size plays no part: 0x04 & 0x05 is 4, so written; 0x7f & 0x80
    // is 0, so not.
    const MaskCase cases[] = {
        {0x02, 0x40, false}, {0x44, 0x04, true},  {0x44, 0x40, true},  {0x44, 0x02, false},
        {0x01, 0x05, true},  {0x04, 0x05, true},  {0x02, 0x05, false}, {0x10, 0x50, true},
        {0xff, 0x80, true},  {0x7f, 0x80, false}, {0x00, 0x01, false},
    };
    for (const MaskCase &c : cases) {
        kr::clear_strlog();
        korvo_debug = c.debug;
        cbq_do_trace(c.level, "mask test %x", c.level);
        EXPECT_EQ(korvo_traces().size(), c.written ? 1u : 0u) << "debug " << c.debug << " level " << c.level;
    }
}

TEST_F(TraceTest, RecordCarriesModuleIdSubIdSignedLevelAndTraceFlag) {
    korvo_debug = 0xff;
    cbq_do_trace(0x02, "cbq_x : value %d", 7);
    cbq_do_trace(0x80, "query");
    std::vector<kr::LogRecord> r = korvo_traces();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].mid, 0x116);
    EXPECT_EQ(r[0].sid, 0);
    EXPECT_EQ(static_cast<signed char>(r[0].level), 2);
    EXPECT_EQ(r[0].flags, SL_TRACE);
    EXPECT_EQ(r[0].text, "cbq_x : value 7");
    // 0x80 in a signed eight-bit level reads as -128; the cast gives the same result where plain
    // char is unsigned.
    EXPECT_EQ(static_cast<signed char>(r[1].level), -128);
}

TEST_F(TraceTest, TextLongerThan499CharactersIsCut) {
    korvo_debug = 1;
    const std::string longname(600, 'n');
    cbq_do_trace(1, "x %s", longname.c_str());
    std::vector<std::string> t = korvo_trace_texts();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].size(), 499u);
    // Of 602 characters, the two of the prefix and 497 of the name remain.
    EXPECT_EQ(t[0], ("x " + longname).substr(0, 499));

    kr::clear_strlog();
    // The boundary itself: exactly 499 characters must survive whole.
    const std::string exact(499, 'e');
    cbq_do_trace(1, "%s", exact.c_str());
    EXPECT_EQ(korvo_trace_texts().at(0), exact);
}

TEST_F(TraceTest, PercentInANameIsLoggedLiterally) {
    korvo_debug = 2;
    // A second formatting pass over the finished text would take these as conversions and fetch
    // arguments that were never passed.
    cbq_do_trace(2, "cbq_add_class : class %s added", "web%s%d%n");
    EXPECT_EQ(korvo_trace_texts().at(0), "cbq_add_class : class web%s%d%n added");
}

TEST_F(TraceTest, MacroEvaluatesNothingWhileTracingIsOff) {
    int evaluated = 0;
    // Returns the new count, so the logged text also shows which evaluation produced it.
    auto arg = [&] { return ++evaluated; };

    korvo_debug = 0;
    CBQ_TRACE(2, "side effect %d", arg());
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(korvo_traces().empty());

    // With tracing on, the arguments are evaluated even for a category
    // that is not selected; only the record is left out.
    korvo_debug = 0x40;
    CBQ_TRACE(2, "side effect %d", arg());
    EXPECT_EQ(evaluated, 1);
    EXPECT_TRUE(korvo_traces().empty());

    korvo_debug = 2;
    CBQ_TRACE(2, "side effect %d", arg());
    EXPECT_EQ(evaluated, 2);
    EXPECT_EQ(korvo_trace_texts().at(0), "side effect 2");
}

}  // namespace
}  // namespace korvo_test
