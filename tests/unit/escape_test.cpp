#include "platform/escape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/log.h"
#include "platform/proc_parsers.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;

struct EscapeCase {
  const char* name;
  std::string in;
  std::string quoted;  // quoteText
  std::string line;    // escapeLogText
};

TEST(Escape, ControlCharactersAndBadUtf8BecomeVisible) {
  const std::vector<EscapeCase> cases = {
      {"plain", "MemTotal", R"("MemTotal")", "MemTotal"},
      {"esc_colour", "\x1b[31mred\x1b[0m", R"("\x1b[31mred\x1b[0m")", R"(\x1b[31mred\x1b[0m)"},
      {"forged_line", "1\r\n2026/01/01 00:00:00 fake", R"("1\r\n2026/01/01 00:00:00 fake")",
       R"(1\r\n2026/01/01 00:00:00 fake)"},
      {"nul", "a\0b"s, R"("a\x00b")", R"(a\x00b)"},
      {"del_tab_bell", "\x7f\t\a", R"("\x7f\t\x07")", R"(\x7f\t\x07)"},
      {"quote_and_backslash", R"(a"b\c)", R"("a\"b\\c")", R"(a"b\c)"},
      {"c1_control_csi",
       "x\xc2\x9b"
       "2J",
       R"("x\u009b2J")", R"(x\u009b2J)"},
      {"stray_continuation", "\x80z", R"("\x80z")", R"(\x80z)"},
      {"truncated_sequence", "\xe2\x82", R"("\xe2\x82")", R"(\xe2\x82)"},
      {"overlong_slash", "\xc0\xaf", R"("\xc0\xaf")", R"(\xc0\xaf)"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")", R"(\xed\xa0\x80)"},
      {"past_max_code_point", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"(\xf4\x90\x80\x80)"},
      {"bad_lead_byte", "\xff\xfe", R"("\xff\xfe")", R"(\xff\xfe)"},
      {"valid_utf8_unchanged",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe6\x97\xa5 \xf0\x9f\x99\x82 \xc2\xa0",
       "\"Gr\xc3\xbc\xc3\x9f"
       "e \xe6\x97\xa5 \xf0\x9f\x99\x82 \xc2\xa0\"",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe6\x97\xa5 \xf0\x9f\x99\x82 \xc2\xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::quoteText(c.in), c.quoted) << c.name;
    EXPECT_EQ(platform::escapeLogText(c.in), c.line) << c.name;
  }
}

// What the escaper gives holds nothing it would escape again (apart from
// the quote form's own '"' and '\'), is valid UTF-8 and is bounded.
bool clean(const std::string& s) { return platform::escapeLogText(s, s.size() + 1) == s; }

TEST(Escape, OutputIsCleanAndBoundedForAnyBytes) {
  std::mt19937 rng(7);  // NOLINT(cert-msc51-cpp): the same inputs on every run
  for (int round = 0; round < 2000; ++round) {
    std::string in(rng() % 300, '\0');
    for (char& c : in) c = static_cast<char>(rng());
    std::string q = platform::quoteText(in);
    std::string l = platform::escapeLogText(in, 100);
    EXPECT_TRUE(clean(q)) << q;
    EXPECT_TRUE(clean(l)) << l;
    EXPECT_LE(q.size(), platform::kQuotedFieldLimit + 5);
    EXPECT_LE(l.size(), 100u + 3);
    // A message built of quoted fields passes the line pass unchanged.
    EXPECT_EQ(platform::escapeLogText("value of " + q), "value of " + q);
  }
}

TEST(Escape, LongInputIsCutOnAWholeEscape) {
  std::string esc(1 << 20, '\x1b');
  std::string q = platform::quoteText(esc);
  // 16 escapes of 4 bytes fill 64 bytes exactly; then the mark.
  std::string want = "\"";
  for (int i = 0; i < 16; ++i) want += R"(\x1b)";
  EXPECT_EQ(q, want + "...\"");
  std::string l = platform::escapeLogText("ab" + esc);
  EXPECT_LE(l.size(), platform::kLogMessageLimit + 3);
  EXPECT_EQ(l.substr(l.size() - 7), R"(\x1b...)");
  // A multi-byte character is never split.
  std::string cut = platform::quoteText(std::string(63, 'a') + "\xe6\x97\xa5");
  EXPECT_EQ(cut, "\"" + std::string(63, 'a') + "...\"");
  EXPECT_EQ(platform::quoteText(std::string(64, 'a')), "\"" + std::string(64, 'a') + "\"");
}

// The messages that quote proc contents use it.
TEST(Escape, ProcReasonsQuoteTheFieldEscaped) {
  auto m = platform::parseMemInfo("MemTotal: 100 kB\n\x1b]0;pwned\x07\x1b[2J: x\r\n");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), R"(meminfo: value of "\x1b]0;pwned\x07\x1b[2J" is not a number)");
  auto l = platform::parseLoadAvg(std::string(5000, '\xff') + " 1 1 1/1 1\n");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message().find('\xff'), std::string::npos);
  EXPECT_LT(l.error().message().size(), 300u);
}

// The sink is the one place every channel's lines pass: whatever a message
// holds, the file gets one line per message, escaped and bounded.
TEST(Escape, LogSinkWritesOneEscapedLinePerMessage) {
  testsupport::TempDir dir;
  std::string path = dir.file("x.log");
  auto l = platform::buildLogger("esc", "sinks = file; path = " + path + "; mode = sync; pattern = [%l] %v");
  ASSERT_TRUE(l.has_value()) << l.error().message();
  (*l)->errorf("request error %s", std::string("bad\n[info] forged \x1b[8m\xc3"));
  (*l)->info(std::string(100000, 'z'));
  std::string content = testsupport::slurp(path);
  std::string first = content.substr(0, content.find('\n') + 1);
  EXPECT_EQ(first, "[error] request error bad\\n[info] forged \\x1b[8m\\xc3\n");
  EXPECT_EQ(testsupport::countOf(content, "\n"), 2u);
  EXPECT_LT(content.size(), platform::kLogMessageLimit + 128);
}

// A JSON fault inside a string value must not put the value (a secret key,
// say) into the reason that ends up in the log.
TEST(Escape, JsonReasonsLeaveTheTokenOut) {
  for (const char* text : {"{\"SecretKey\":\"s3cr3t-value\x01\"}", "{\"SecretKey\":\"s3cr3t-value",
                           R"({"SecretKey":"s3cr3t-value\q"})", R"({"SecretKey":s3cr3t-value})"}) {
    auto r = platform::parseFirstJsonValue(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message().find("s3cr3t"), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("line 1, column"), std::string::npos) << r.error().message();
  }
}

}  // namespace
