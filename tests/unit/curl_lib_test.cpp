// libcurl loaded at run time: the table is whole or empty, and an empty
// one says which library and why.

#include "platform/curl_lib.h"

#include <gtest/gtest.h>

#include "platform/http.h"

namespace {

// Whether every function pointer of the table is set (true) or none is
// (false); anything in between fails the test.
bool allResolved(const platform::curl::Api& api) {
  int set = 0;
  int total = 0;
#define AGENT_CURL_COUNT(name) \
  ++total;                     \
  set += api.name != nullptr ? 1 : 0;
  AGENT_CURL_FUNCTIONS(AGENT_CURL_COUNT)
#undef AGENT_CURL_COUNT
  EXPECT_TRUE(set == 0 || set == total) << set << " of " << total << " functions resolved";
  return set == total;
}

TEST(CurlLibrary, LoadsWholeOrSaysWhichLibraryAndWhy) {
  struct Case {
    const char* soname;
    std::string error;   // the start of the error; empty: loads
    std::string reason;  // from the loader, somewhere after it
  };
  const Case cases[] = {
      {platform::curl::kSoname, "", ""},
      {"libhostagent-absent.so.4",
       "cannot load the HTTP library libhostagent-absent.so.4: ", "cannot open shared object file"},
      // A library that is there but is no libcurl: the first function of
      // the list is missing.
      {"libc.so.6", "the HTTP library libc.so.6 lacks curl_easy_cleanup: ", "undefined symbol: curl_easy_cleanup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    platform::curl::Api api = platform::curl::load(c.soname);
    EXPECT_EQ(api.ok(), c.error.empty()) << api.error;
    EXPECT_EQ(allResolved(api), c.error.empty());
    if (c.error.empty()) continue;
    EXPECT_EQ(api.error.rfind(c.error, 0), 0u) << api.error;
    EXPECT_NE(api.error.find(c.reason, c.error.size()), std::string::npos) << api.error;
  }
}

TEST(CurlLibrary, TheProcessTableIsLoadedOnceAndUsable) {
  ASSERT_TRUE(platform::loadHttpLibrary().has_value());
  const platform::curl::Api& api = platform::curl::api();
  EXPECT_EQ(&api, &platform::curl::api());
  ASSERT_TRUE(allResolved(api));
  // Called through the table, the library works.
  CURLU* url = api.url();
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(api.url_set(url, CURLUPART_URL, "https://example.org:8443/a", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(api.url_get(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "example.org");
  api.free(host);
  api.url_cleanup(url);
}

}  // namespace
