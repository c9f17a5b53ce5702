/*
 * Checks the text that format and formatRuntime produce: how values are spelled, and how a
 * mismatch between verbs and arguments shows up inside the result.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

struct Custom {
  int a;
};
}  // namespace

namespace {
// Found by argument-dependent lookup because it shares the unnamed namespace with Custom; declared
// after the header, it is out of reach of ordinary lookup from there.
void formatValue(std::string& out, const Custom& c) { out += "custom(" + std::to_string(c.a) + ")"; }
}  // namespace

TEST(Format, VerbsAndValues) {
  EXPECT_EQ(platform::format("a %s b", std::string("x")), "a x b");
  // The largest 64-bit unsigned value would print as -1 if it went through a signed type.
  EXPECT_EQ(platform::format("%d|%d|%d", -5, std::uint64_t{18446744073709551615u}, short{7}),
            "-5|18446744073709551615|7");
  EXPECT_EQ(platform::format("%v %v %v", true, 2.5, "lit"), "true 2.5 lit");
  EXPECT_EQ(platform::format("100%% of %v", 3), "100% of 3");
  EXPECT_EQ(platform::format("no placeholders"), "no placeholders");
  EXPECT_EQ(platform::format("%s", std::string_view("view")), "view");
}

TEST(Format, DoublesUseShortestRoundTripText) {
  EXPECT_EQ(platform::format("%v", 0.1), "0.1");
  // Sixteen digits are enough to read the same double back.
  EXPECT_EQ(platform::format("%v", 1.0 / 3.0), "0.3333333333333333");
  EXPECT_EQ(platform::format("%v", 100.0), "100");
  EXPECT_EQ(platform::format("%v", -0.0), "-0");
  EXPECT_EQ(platform::format("%v", std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(platform::format("%v", -std::numeric_limits<double>::infinity()), "-inf");
}

TEST(Format, ErrorsPrintTheirMessage) {
  auto e = platform::Error::make("disk on fire");
  EXPECT_EQ(platform::format("err:%s", e), "err:disk on fire");
  EXPECT_EQ(platform::format("err:%v", platform::Error{}), "err:<nil>");
}

TEST(Format, CustomTypesFoundByLookup) { EXPECT_EQ(platform::format("[%v]", Custom{4}), "[custom(4)]"); }

TEST(Format, RuntimeFormatsReportMismatchesInline) {
  EXPECT_EQ(platform::formatRuntime("%d", std::string("x")), "<not an integer: x>");
  EXPECT_EQ(platform::formatRuntime("%s and %s", std::string("one")), "one and <missing>");
  EXPECT_EQ(platform::formatRuntime("%s", 1, 2), "1 <extra: 2>");
  // Neither the unknown verb nor the lone percent sign takes an argument: both stay as text, and
  // the 1 is left over.
  EXPECT_EQ(platform::formatRuntime("%q %", 1), "%q % <extra: 1>");
}
