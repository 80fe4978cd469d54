// The tests' shorter waits (WEAPON_DETECT_TEST_LIMITS): each key lands in its own limit, what
// is not given stays unset (the program's own value), and every mistake is refused naming the
// variable and the key.
#include <gtest/gtest.h>

#include <stdexcept>

#include "util/test_limits.h"

using namespace weapon_detect;
using std::chrono::milliseconds;

TEST(TestLimitsTest, EachKeySetsItsOwnLimitAndTheRestStayTheProgramsOwn) {
    // An empty setting parses without error and leaves the limits unset, checked here on
    // requestTime.
    EXPECT_EQ(ParseTestLimits("").requestTime, std::nullopt);
    // Each key gets a different number, so a key stored in another key's field fails one of the
    // checks below. probe-down takes 3600000, the top of the range the refusal messages quote.
    const TestLimits all = ParseTestLimits(
        "request-time=1,write-stall=2,answer-time=3,still-wait=4,stop-grace=5,worker-give-up=6,probe-up=7,"
        "probe-down=3600000,stop-drain=8");
    EXPECT_EQ(all.requestTime, milliseconds(1));
    EXPECT_EQ(all.writeStall, milliseconds(2));
    EXPECT_EQ(all.answerTime, milliseconds(3));
    EXPECT_EQ(all.stillWait, milliseconds(4));
    EXPECT_EQ(all.stopGrace, milliseconds(5));
    EXPECT_EQ(all.workerGiveUp, milliseconds(6));
    EXPECT_EQ(all.probeUp, milliseconds(7));
    EXPECT_EQ(all.probeDown, milliseconds(3600000));
    EXPECT_EQ(all.stopDrain, milliseconds(8));

    // A single key sets only its own field; the others, first and last alike, stay std::nullopt.
    const TestLimits one = ParseTestLimits("still-wait=200");
    EXPECT_EQ(one.stillWait, milliseconds(200));
    EXPECT_EQ(one.requestTime, std::nullopt);
    EXPECT_EQ(one.stopDrain, std::nullopt);
    // LimitOr gives the set limit over the fallback. For the unset writeStall it gives the
    // fallback: 5 seconds, which compares equal to 5000 milliseconds.
    EXPECT_EQ(LimitOr(one.stillWait, milliseconds(1000)), milliseconds(200));
    EXPECT_EQ(LimitOr(one.writeStall, std::chrono::seconds(5)), milliseconds(5000));
}

// Each case pairs a refused text with a piece of the message it must produce. Empty keys, empty
// items from stray commas, zero, signs, fractions, units, spaces, values past the range or past
// any integer, and repeats are all covered.
TEST(TestLimitsTest, MistakesAreRefusedNamingTheVariableAndTheKey) {
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"request-tme=300", "unknown key 'request-tme' (known: request-time, "},
        {"Request-Time=300", "unknown key 'Request-Time'"},
        {"=300", "unknown key ''"},
        {"request-time", "'request-time' is not key=milliseconds"},
        {"request-time=300,", "'' is not key=milliseconds"},
        {"request-time=300,,write-stall=1", "'' is not key=milliseconds"},
        {"write-stall=", "write-stall: '' is not a whole number of milliseconds from 1 to 3600000"},
        {"write-stall=0", "write-stall: '0' is not a whole number"},
        {"write-stall=-5", "write-stall: '-5' is not a whole number"},
        {"write-stall=1.5", "write-stall: '1.5' is not a whole number"},
        {"write-stall=300ms", "write-stall: '300ms' is not a whole number"},
        {"write-stall= 300", "write-stall: ' 300' is not a whole number"},
        {"write-stall=3600001", "write-stall: '3600001' is not a whole number"},
        {"write-stall=99999999999999999999", "write-stall: '99999999999999999999' is not a whole number"},
        {"still-wait=1,still-wait=2", "still-wait: given twice"},
    };
    // Every text must throw std::invalid_argument; returning at all means it was accepted, which
    // fails that case.
    for (const auto& c : cases) {
        try {
            ParseTestLimits(c.text);
            ADD_FAILURE() << c.text << " was taken";
        } catch (const std::invalid_argument& e) {
            const std::string said = e.what();
            // rfind at position 0 is a prefix test: the message must start with the variable's
            // name, hold the expected piece, and fit on one line.
            EXPECT_EQ(said.rfind("WEAPON_DETECT_TEST_LIMITS: ", 0), 0u) << c.text << ": " << said;
            EXPECT_NE(said.find(c.says), std::string::npos) << c.text << ": " << said;
            EXPECT_EQ(said.find('\n'), std::string::npos) << c.text << ": " << said;
        }
    }
}
