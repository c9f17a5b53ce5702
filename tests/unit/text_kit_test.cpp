// The line, field and number helpers the proc and sysfs parsers share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

// Runs the text helpers over tables of input and expected result. nextLine and nextField cut one
// piece off the front of the view they are given and leave the rest in it, so the two collectors
// here call them until the text is used up. The pieces are views into the caller's text, which
// must outlive them. The number tests then check that a parser takes the whole text or nothing.
std::vector<std::string_view> allLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) out.push_back(platform::nextLine(text));
  return out;
}

std::vector<std::string_view> allFields(std::string_view text) {
  std::vector<std::string_view> out;
  // An empty field can serve as the end mark because a field is a run of at least one character;
  // blanks at the end of the text yield it too.
  for (std::string_view f = platform::nextField(text); !f.empty(); f = platform::nextField(text)) out.push_back(f);
  return out;
}

using Views = std::vector<std::string_view>;

// "a\n\nb\n\n" gives four lines: "a", the blank one, "b", and a blank one ended by the last break.
// Nothing follows that break, so there is no fifth.
TEST(TextKitLines, AFinalLineBreakEndsTheTextInnerBlankLinesStay) {
  struct Case {
    std::string_view text;
    Views lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\n\nb\n\n", {"a", "", "b", ""}},
      {"a\r\nb", {"a\r", "b"}},  // only \n breaks a line
  };
  for (const auto& c : cases) EXPECT_EQ(allLines(c.text), c.lines) << '"' << c.text << '"';
}

TEST(TextKitFields, RunsOfNonSpaceAsViewsIntoTheText) {
  struct Case {
    std::string_view text;
    Views fields;
  } cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"a", {"a"}},
      {"  lo:  1\t2\r\n", {"lo:", "1", "2"}},
      {"x\vy\fz", {"x", "y", "z"}},
      {"\xff\x01 \xfe", {"\xff\x01", "\xfe"}},  // only ASCII white space separates
  };
  for (const auto& c : cases) EXPECT_EQ(allFields(c.text), c.fields) << '"' << c.text << '"';

  const std::string text = "  8 0 sda";
  std::string_view rest = text;
  // Comparing addresses shows that the field is a view and not a copy: "8" sits at offset 2, after
  // the two blanks. The rest begins right behind it, with its separator still in place.
  EXPECT_EQ(platform::nextField(rest).data(), text.data() + 2);
  EXPECT_EQ(rest, " 0 sda");
}

TEST(TextKitFields, TakeFieldsFillsNoMoreThanThereIsRoomFor) {
  std::string_view f[3];
  EXPECT_EQ(platform::takeFields("", f), 0u);
  EXPECT_EQ(platform::takeFields(" a  b ", f), 2u);
  // Only the two slots that were filled are compared; the return value tells how many are valid.
  EXPECT_EQ(Views(f, f + 2), (Views{"a", "b"}));
  // Five fields meet room for three: the first three are kept and the count is 3, not 5.
  EXPECT_EQ(platform::takeFields("1 2 3 4 5", f), 3u);
  EXPECT_EQ(Views(f, f + 3), (Views{"1", "2", "3"}));
}

TEST(TextKitNumbers, UnsignedFillsTheWholeTextWithinItsType) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
  } cases[] = {
      {"0", 0, 0},
      {"007", 7, 7},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967296u, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},  // one past 64 bits
      {"99999999999999999999999999", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1\n", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"12kB", std::nullopt, std::nullopt},
  };
  // Each text is parsed at both widths, so a value such as 4294967296, one past 32 bits, must
  // succeed as 64 bits and fail as 32 instead of wrapping to 0.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::parseUnsigned<std::uint64_t>(c.text), c.u64) << '"' << c.text << '"';
    EXPECT_EQ(platform::parseUnsigned<std::uint32_t>(c.text), c.u32) << '"' << c.text << '"';
  }
}

TEST(TextKitNumbers, FiniteDoubleFillsTheWholeText) {
  struct Case {
    std::string_view text;
    std::optional<double> value;
  } cases[] = {
      {"0.58", 0.58},
      {"2", 2},
      {"-1.5", -1.5},
      {"2e3", 2000},
      {"1e308", 1e308},
      {"1e309", std::nullopt},  // past double's range
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"-infinity", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"1,5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1.5.2", std::nullopt},
  };
  // Exact comparison is fine here, as the expected values are the same decimals written as
  // literals. A number out of range, such as 1e309, must give no value rather than infinity.
  for (const auto& c : cases) EXPECT_EQ(platform::parseFiniteDouble(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
