#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ParseHttpProxy, AcceptedForms) {
  struct Case {
    const char* text;
    const char* address;
    const char* basic;  // null: no credentials
  };
  const Case cases[] = {
      {"http://proxy.corp.example:3128", "http://proxy.corp.example:3128", nullptr},
      {"HTTP://Proxy.Corp.Example:3128/", "http://proxy.corp.example:3128", nullptr},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", nullptr},
      {"http://[::1]:8080", "http://[::1]:8080", nullptr},
      {"http://alice:s3cret@10.0.0.1:3128", "http://10.0.0.1:3128", "alice:s3cret"},
      // Escapes let the password hold what the URL form reserves.
      {"http://bob:p%40ss%3Aw%2Frd@proxy:1", "http://proxy:1", "bob:p@ss:w/rd"},
      {"http://carol:@proxy:65535", "http://proxy:65535", "carol:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = platform::parseHttpProxy(c.text);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->address, c.address);
    if (c.basic) {
      ASSERT_NE(p->credentials, nullptr);
      EXPECT_EQ(p->credentials->basic(), c.basic);
    } else {
      EXPECT_EQ(p->credentials, nullptr);
    }
  }
}

TEST(ParseHttpProxy, RefusedFormsSayWhyWithoutRepeatingTheText) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"https://alice:hunter2@proxy:3128", "only http:// proxies are supported"},
      {"socks5://proxy:1080", "must begin with http://"},
      {"proxy:3128", "must begin with http://"},
      {"", "must begin with http://"},
      {" http://proxy:3128", "must begin with http://"},
      {"http://proxy", "a port is required"},
      {"http://proxy:", "the port must be"},
      {"http://proxy:0", "the port must be"},
      {"http://proxy:65536", "the port must be"},
      {"http://proxy:31x8", "the port must be"},
      {"http://proxy:+3128", "the port must be"},
      {"http://:3128", "the host is empty"},
      {"http://pro xy:3128", "the host must be"},
      {"http://[::1:3128", "closed by ']'"},
      {"http://[::1]", "a port is required"},
      {"http://[zz]:1", "IPv6 address is malformed"},
      {"http://proxy:3128/path", "path, query or fragment"},
      {"http://proxy:3128?x=1", "path, query or fragment"},
      {"http://proxy:3128#top", "path, query or fragment"},
      {"http://proxy:3128//", "path, query or fragment"},
      {"http://alice@proxy:3128", "user:password@"},
      {"http://:hunter2@proxy:3128", "the user name is empty"},
      {"http://al%3Aice:hunter2@proxy:3128", "must not contain ':'"},
      {"http://alice:hunter2%0d%0aX:@proxy:3128", "control character"},
      {"http://alice:hunter2%4@proxy:3128", "broken escape"},
      {"http://alice:hun ter2@proxy:3128", "percent-encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = platform::parseHttpProxy(c.text);
    ASSERT_FALSE(p.has_value()) << p->address;
    const std::string& m = p.error().message();
    EXPECT_NE(m.find("invalid proxy address: "), std::string::npos) << m;
    EXPECT_NE(m.find(c.reason), std::string::npos) << m;
    EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
    EXPECT_EQ(m.find("alice"), std::string::npos) << m;
  }
}

TEST(ParseHttpProxy, CopiesShareTheOneCredentialsObject) {
  auto p = platform::parseHttpProxy("http://u:p@proxy:3128");
  ASSERT_TRUE(p.has_value());
  platform::HttpProxy copy = *p;
  EXPECT_EQ(copy.credentials.get(), p->credentials.get());
}

}  // namespace
