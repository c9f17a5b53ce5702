#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A URL the parser refuses says why in the agent's own words (the EL9
// build's curl has no text of its own for it), after the quoted URL. The
// port's code is the same in every curl since 7.62; others differ.
TEST(ParseUrl, RefusalsSayWhy) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"https://host:99999/", "the port must be a decimal number between 0 and 65535"},
      {"https://host:12x/", "the port must be a decimal number between 0 and 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = platform::parseUrl(c.text);
    ASSERT_FALSE(u.has_value()) << u->host;
    EXPECT_EQ(u.error().message(), "invalid URL \"" + std::string(c.text) + "\": " + c.reason);
  }
}

TEST(ParseUrl, KeepsWhatIsSigned) {
  auto u = platform::parseUrl("https://Example.org:8443/a/../b%20c?x=1&y=2");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Example.org:8443");
  EXPECT_EQ(u->path, "/a/../b c");
  EXPECT_EQ(u->rawQuery, "x=1&y=2");
}

}  // namespace
