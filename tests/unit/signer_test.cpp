/*
 * Checks request signing from its parts up to the finished authorization text: path, query and
 * header forms, value trimming, dates, key derivation and the payload hash. Tables of input and
 * expected text drive the smaller checks, on requests built by one shared helper. Data flows one
 * way: the request becomes a canonical text, its hash joins the time and scope in the string to
 * sign, and a key derived from secret, day, region and service signs that. The cache test compares
 * the signer with this chain run step by step, and the last test pins each stage to fixed values.
 */
#include "utils/signer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/text.h"
#include "support/example_config.h"
#include "support/fake_time.h"

namespace {

using platform::HttpRequest;

// Returns a value, so it can only use EXPECT: ASSERT returns without a value and does not compile
// here. A URL that fails to parse is recorded as a failure and the test goes on with an empty
// request.
HttpRequest request(const std::string& url, std::optional<std::string> body = std::nullopt,
                    const std::string& method = "POST") {
  auto r = platform::newRequest(method, url, std::move(body));
  EXPECT_TRUE(r.has_value()) << url << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : HttpRequest{};
}

using testsupport::exampleConfig;

// The expected path ends in a slash even where the URL has none, so "/a/../b" must come out as
// "/b/".
struct UriCase {
  std::string url;
  std::string canonical;
};

class CanonicalUriTest : public ::testing::TestWithParam<UriCase> {};

TEST_P(CanonicalUriTest, DropsEmptyAndDotSegmentsAndEscapes) {
  auto req = request(GetParam().url);
  EXPECT_EQ(utils::canonicalURI(req), GetParam().canonical) << GetParam().url;
}

// Escapes are undone before the path is split, so "x%2Fy/z" yields three segments, "/x/y/z/". A
// plus sign is an ordinary character in a path and comes out as %2B, unlike in a query. Going up
// from the root stays at the root: "/../a" gives "/a/".
INSTANTIATE_TEST_SUITE_P(Paths, CanonicalUriTest,
                         ::testing::Values(UriCase{"http://h", "/"}, UriCase{"http://h/", "/"},
                                           UriCase{"http://h/a/./b", "/a/b/"}, UriCase{"http://h/a/../b", "/b/"},
                                           UriCase{"http://h/../a", "/a/"}, UriCase{"http://h//a//b/", "/a/b/"},
                                           UriCase{"http://h/a%20b", "/a%20b/"}, UriCase{"http://h/a+b", "/a%2Bb/"},
                                           UriCase{"http://h/V1.0/p/metric-data", "/V1.0/p/metric-data/"},
                                           UriCase{"http://h//V1.0/p/metric-data", "/V1.0/p/metric-data/"},
                                           UriCase{"http://h/x%2Fy/z", "/x/y/z/"},
                                           UriCase{"http://h/%C3%A9~_-", "/%C3%A9~_-/"}));

struct QueryCase {
  std::string query;
  std::string canonical;
};

class CanonicalQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(CanonicalQueryTest, SortsEscapedPairs) {
  std::string url = "http://h/p";
  // The question mark is added only with a query, so the empty case covers a URL that has none at
  // all.
  if (!GetParam().query.empty()) url += "?" + GetParam().query;
  auto req = request(url);
  EXPECT_EQ(utils::canonicalQueryString(req), GetParam().canonical) << GetParam().query;
}

// Pairs sort by name and then by value, so "k=b&k=a" becomes "k=a&k=b". A name alone gets an
// equals sign, a semicolon separates like an ampersand, and only the first equals sign splits:
// "x=a/b=c" has the value "a/b=c". A plus sign means a space and is written %20. A pair with a
// broken escape is left out while the others stay.
INSTANTIATE_TEST_SUITE_P(Queries, CanonicalQueryTest,
                         ::testing::Values(QueryCase{"", ""}, QueryCase{"b=2&a=&a=1", "a=&a=1&b=2"},
                                           QueryCase{"flag", "flag="}, QueryCase{"a=x+y", "a=x%20y"},
                                           QueryCase{"a=x%2By", "a=x%2By"}, QueryCase{"a=1;b=2", "a=1&b=2"},
                                           QueryCase{"bad=%zz&ok=1", "ok=1"}, QueryCase{"k=b&k=a", "k=a&k=b"},
                                           QueryCase{"x=a/b=c", "x=a%2Fb%3Dc"}));

struct TrimCase {
  std::string in;
  std::string out;
};

class TrimStringTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimStringTest, Normalises) { EXPECT_EQ(utils::trimString(GetParam().in), GetParam().out); }

// Runs of spaces shrink to one outside double quotes; an unclosed quote protects everything up to
// the end. Multi-byte white space goes at the ends but stays between letters, as does a single
// tab. The literal before "b" is split because a hex escape takes every hex digit that follows,
// and "b" would be read as part of it.
INSTANTIATE_TEST_SUITE_P(Values, TrimStringTest,
                         ::testing::Values(TrimCase{"  x   y  ", "x y"}, TrimCase{"\"a   b\"   c", "\"a   b\" c"},
                                           TrimCase{"", ""}, TrimCase{"\t x\ty \n", "x\ty"},
                                           TrimCase{"\xC2\xA0v\xE3\x80\x80", "v"},
                                           TrimCase{"\xE2\x80\x83v  w\xC2\x85", "v w"},
                                           TrimCase{"a\xC2\xA0\xC2\xA0"
                                                    "b",
                                                    "a\xC2\xA0\xC2\xA0"
                                                    "b"},
                                           TrimCase{"\"open   quote", "\"open   quote"}, TrimCase{"   ", ""}));

TEST(CanonicalHeaders, SortsValuesLowerCasesNamesAndAddsHost) {
  auto req = request("https://Example.com:8443/p");
  // Names differing only in case are one header: the two values share a line, sorted to "a,b"
  // although "b" was added first. The host comes from the URL, with its upper-case letter and port
  // kept.
  req.header.add("X-Multi", "b");
  req.header.add("x-multi", "a");
  req.header.set("Content-Type", "application/json");
  EXPECT_EQ(utils::canonicalHeaders(req), "content-type:application/json\nhost:Example.com:8443\nx-multi:a,b\n");
  EXPECT_EQ(utils::signedHeaders(req), "content-type;host;x-multi");
}

TEST(CanonicalHeaders, AHostEntrySignsTwoHostLines) {
  auto req = request("http://127.0.0.1:80/p");
  // An explicit Host entry neither replaces the URL's host nor joins it with a comma. Each gets
  // its own line, and the name is listed twice among the signed headers.
  req.header.set("Host", "other");
  EXPECT_EQ(utils::canonicalHeaders(req), "host:127.0.0.1:80\nhost:other\n");
  EXPECT_EQ(utils::signedHeaders(req), "host;host");
}

// This text goes into the signed host line, so a change in how ports or IPv6 brackets are kept
// changes signatures too.
TEST(Url, HostKeepsWrittenPortAndDropsEmptyPort) {
  EXPECT_EQ(request("http://127.0.0.1:8080/x").url.host, "127.0.0.1:8080");
  EXPECT_EQ(request("https://example.com/x").url.host, "example.com");
  EXPECT_EQ(request("http://example.com:/x").url.host, "example.com");
  EXPECT_EQ(request("http://[::1]:9/x").url.host, "[::1]:9");
}

TEST(Url, TextThatIsNotAUrlFails) {
  EXPECT_FALSE(platform::newRequest("POST", "not a url", std::nullopt).has_value());
  // A broken escape in the path fails the whole URL, whereas in the query it costs only its own
  // pair.
  EXPECT_FALSE(platform::newRequest("POST", "http://h/%zz", std::nullopt).has_value());
  EXPECT_FALSE(platform::newRequest("POST", "", std::nullopt).has_value());
}

TEST(Payload, NoBodyHashesTheEmptyInput) {
  auto req = request("http://h/p");
  auto cr = utils::CanonicalRequest(req);
  ASSERT_TRUE(cr.has_value());
  // The payload hash is the last line, so the text after the final newline is the hash alone.
  EXPECT_EQ(cr->substr(cr->rfind('\n') + 1), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The first blank line is the empty query. The second appears because the header block ends in
  // its own newline and another one separates it from the signed names.
  EXPECT_EQ(*cr, "POST\n/p/\n\nhost:h\n\nhost\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Payload, BodyIsLeftInPlaceAfterSigning) {
  auto req = request("http://h/p", std::string("abc"));
  req.header.set("x-sdk-date", "20250101T000000Z");
  auto s = utils::NewSigner("JOV", exampleConfig());
  ASSERT_TRUE(s.GetAuthorization(&req).has_value());
  // The signer gets a pointer it could change the request through. A body moved out would leave
  // the optional set but its text empty, so both are checked.
  ASSERT_TRUE(req.body.has_value());
  EXPECT_EQ(*req.body, "abc");
}

struct DateCase {
  std::string value;  // empty: header absent
  bool setEmpty;
  std::string error;  // prefix of the expected error
};

class DateErrorTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateErrorTest, FailsWithoutHeaderText) {
  auto req = request("http://h/p");
  // An empty value with setEmpty false leaves the header out, while true sends it with no text.
  // Both must give the same error.
  if (!GetParam().value.empty() || GetParam().setEmpty) req.header.set("X-Sdk-Date", GetParam().value);
  auto s = utils::NewSigner("JOV", exampleConfig());
  auto auth = s.GetAuthorization(&req);
  ASSERT_FALSE(auth.has_value()) << GetParam().value;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(auth.error().message().rfind(GetParam().error, 0), 0u) << auth.error().message();
}

// The format is strict: the trailing Z and the capital T are required, and month 13, 30 February,
// hour 24 and minute 60 are refused rather than carried over. Two of the dates lie one second
// outside the edges that the next test reads back.
INSTANTIATE_TEST_SUITE_P(
    Dates, DateErrorTest,
    ::testing::Values(
        DateCase{"", false, "No x-sdk-date in request."}, DateCase{"", true, "No x-sdk-date in request."},
        DateCase{"2025-01-01T00:00:00Z", false, "parsing time \"2025-01-01T00:00:00Z\""},
        DateCase{"20250101T000000", false, "parsing time"}, DateCase{"20250101t000000Z", false, "parsing time"},
        DateCase{"20251301T000000Z", false, "parsing time"}, DateCase{"20250230T000000Z", false, "parsing time"},
        DateCase{"20250101T240000Z", false, "parsing time"}, DateCase{"20250101T006000Z", false, "parsing time"},
        // Beyond what the clock holds: refused, not overflowed.
        DateCase{"99991231T235959Z", false, "parsing time"}, DateCase{"22620411T234717Z", false, "parsing time"},
        DateCase{"16770921T001243Z", false, "parsing time"}, DateCase{"00000101T000000Z", false, "parsing time"}));

TEST(Dates, EdgesOfTheClockReadBack) {
  // The first two are the outermost whole seconds of a signed 64-bit count of nanoseconds around
  // 1970. It reaches about 9223372036.85 seconds each way, so 23:47:16 fits and 23:47:17 does not.
  for (const char* text : {"22620411T234716Z", "16770921T001244Z", "19700101T000000Z"}) {
    auto t = utils::parseSdkDate(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().message();
    EXPECT_EQ(utils::formatSdkDate(*t), text);
  }
}

TEST(GetAuthorization, NoRequest) {
  auto s = utils::NewSigner("JOV", exampleConfig());
  auto auth = s.GetAuthorization(nullptr);
  ASSERT_FALSE(auth.has_value());
  EXPECT_EQ(auth.error().message(), "Verify failed, req is nil.");
}

TEST(Dates, LeapDayAndScopeComeFromTheHeaderWhateverTheTimeZone) {
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: the local day differs
  // Makes the C library read the changed variable; the parsed time, its text and the scope must
  // still follow the header's UTC.
  tzset();
  auto t = utils::parseSdkDate("20240229T060708Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, testsupport::utcTime(2024, 2, 29, 6, 7, 8));
  EXPECT_EQ(utils::formatSdkDate(*t), "20240229T060708Z");
  EXPECT_EQ(utils::credentialScope(*t, "r", "JOV"), "20240229/r/JOV/sdk_request");
  auto sts = utils::stringToSign("x", "20240229/r/JOV/sdk_request", *t);
  ASSERT_TRUE(sts.has_value());
  // Fifty characters are 16 for the algorithm line, 17 for the time line and 17 of the scope, so
  // the comparison stops before the hash.
  EXPECT_EQ(sts->substr(0, 50), "SDK-HMAC-SHA256\n20240229T060708Z\n20240229/r/JOV/sd");
  // The environment belongs to the whole process, so the zone is dropped and read again before
  // other tests run.
  unsetenv("TZ");
  tzset();
}

TEST(Signer, MoveLeavesNoSecretBehind) {
  auto s = utils::NewSigner("JOV", exampleConfig());
  utils::Signer moved(std::move(s));
  // A moved-from standard string is only promised to be valid, not empty, so clearing the source
  // is a rule the signer has to keep by itself.
  EXPECT_TRUE(s.SecretKey.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(moved.SecretKey, "example-secret-key-change-me");
}

// Steps share one cache and run in order, so whether a step derives depends on the step before it.
// Inserting or moving one can change the expected value of the next.
struct CachedKeyStep {
  const char* name;
  const char* secret;
  const char* region;
  const char* date;
  bool derives;  // a new key must be derived for this request
};

// The request signed with a key derived afresh, step by step.
std::string freshAuthorization(HttpRequest& req, const utils::GeneralConfig& config) {
  auto t = utils::parseSdkDate(req.header.get("x-sdk-date"));
  auto cr = utils::CanonicalRequest(req);
  // Failures return an empty text, which cannot equal a real authorization, so the caller's
  // comparison fails instead of passing unnoticed.
  if (!t || !cr) return "";
  std::string scope = utils::credentialScope(*t, config.RegionId, "JOV");
  auto sts = utils::stringToSign(*cr, scope, *t);
  auto key = utils::generateSigningKey(config.SecretKey.view(), config.RegionId, "JOV", *t);
  if (!sts || !key) return "";
  auto signature = utils::signStringToSign(*sts, *key);
  return signature ? utils::AuthHeaderValue(*signature, config.AccessKey, scope, utils::signedHeaders(req)) : "";
}

TEST(SigningKeyCache, SignsByteForByteAsAFreshKeyAcrossDaysAndKeyChanges) {
  // The key lasts for one UTC day, secret and region. "secret-two" has the length of "secret-one"
  // and "secret-tw" is its beginning, so comparing lengths or prefixes would wrongly reuse a key.
  // Going back to "secret-one" on the same day derives again, because only the latest key is kept.
  // Eight of the eleven steps derive.
  const CachedKeyStep steps[] = {
      {"first", "secret-one", "region-a", "20251215T000000Z", true},
      {"same_day_last_second", "secret-one", "region-a", "20251215T235959Z", false},
      {"next_day", "secret-one", "region-a", "20251216T000000Z", true},
      {"next_day_later", "secret-one", "region-a", "20251216T120000Z", false},
      {"secret_changed_same_length", "secret-two", "region-a", "20251216T120100Z", true},
      {"secret_cut_short", "secret-tw", "region-a", "20251216T120200Z", true},
      {"secret_back_to_the_first", "secret-one", "region-a", "20251216T120300Z", true},
      {"region_changed", "secret-one", "region-b", "20251216T120400Z", true},
      {"year_end", "secret-one", "region-b", "20251231T235959Z", true},
      {"new_year", "secret-one", "region-b", "20260101T000000Z", true},
      {"new_year_again", "secret-one", "region-b", "20260101T000001Z", false},
  };
  // Lives outside the loop while each step makes a new signer, so a key can be carried over only
  // through this cache.
  utils::SigningKeyCache keys;
  const std::string body = R"([{"metric":{"metric_name":"cpu_util"},"value":1}])";
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    utils::GeneralConfig config = exampleConfig();
    config.SecretKey = step.secret;
    config.RegionId = step.region;
    auto req = request("https://127.0.0.1:8443/V1.0/example-project/metric-data", body);
    req.header.set("Content-Type", "application/json; charset=UTF-8");
    req.header.set("x-sdk-date", step.date);
    // The counter runs on over the steps, so each one is judged by the difference.
    const std::uint64_t before = keys.derivations();
    auto cached = utils::NewSigner("JOV", config).GetAuthorization(&req, keys);
    ASSERT_TRUE(cached.has_value()) << cached.error().message();
    EXPECT_EQ(keys.derivations() - before, step.derives ? 1u : 0u);
    // Recomputed from the same request after signing, so this also fails if signing changed a
    // header or the body.
    EXPECT_EQ(*cached, freshAuthorization(req, config));
  }
}

// Golden vector for one whole upload request. Every expected value below
// was derived with the openssl command line, not with this code:
//
//   BODY='<the body below>'
//   PAYLOAD=$(printf '%s' "$BODY" | openssl dgst -sha256 -r | cut -d' ' -f1)
//   CR=$(printf 'POST\n/V1.0/example-project/metric-data/\n\ncontent-type:application/json;
//   charset=UTF-8\nhost:127.0.0.1:8443\nx-sdk-date:20251215T040506Z\n\ncontent-type;host;x-sdk-date\n%s' "$PAYLOAD")
//   CRHASH=$(printf '%s' "$CR" | openssl dgst -sha256 -r | cut -d' ' -f1)
//   STS=$(printf 'SDK-HMAC-SHA256\n20251215T040506Z\n20251215/example-region-1/JOV/sdk_request\n%s' "$CRHASH")
//   hmac() { printf '%s' "$2" | openssl dgst -sha256 -mac HMAC -macopt "$1" -r | cut -d' ' -f1; }
//   K1=$(hmac key:SDKexample-secret-key-change-me 20251215)
//   K2=$(hmac hexkey:$K1 example-region-1)
//   K3=$(hmac hexkey:$K2 JOV)
//   KEY=$(hmac hexkey:$K3 sdk_request)
//   SIG=$(hmac hexkey:$KEY "$STS")
TEST(GoldenVector, UploadRequest) {
  const std::string body =
      R"([{"metric":{"namespace":"SERVICE.HOV","dimensions":[{"name":"instance_id","value":"example-instance-0001"}],"metric_name":"cpu_util"},"ttl":604800,"collect_time":1765771500000,"value":12.35,"unit":"%","type":"float"}])";
  const std::string payloadHash = "009c6d1856f339829e947412e4f1877a5993400f42ba15d12dba294a87c0aae2";
  // The URL has no final slash, yet the signed path does. The header value keeps its case while
  // its name is lowered.
  const std::string canonical =
      "POST\n/V1.0/example-project/metric-data/\n\ncontent-type:application/json; "
      "charset=UTF-8\nhost:127.0.0.1:8443\nx-sdk-date:20251215T040506Z\n\ncontent-type;host;x-sdk-date\n" +
      payloadHash;
  const std::string sts =
      "SDK-HMAC-SHA256\n20251215T040506Z\n20251215/example-region-1/JOV/"
      "sdk_request\nab7c0365377a12946253c53894cc4b3e3b4722d204dc0a85fdcb40f85ea924f4";
  const std::string signingKey = "0f11bb904ee40ec2812b3d3167950edef6df21924bf7fa9e17c602b69ea8cc8d";
  const std::string authorization =
      "SDK-HMAC-SHA256 Credential=EXAMPLEACCESSKEY/20251215/example-region-1/JOV/sdk_request, "
      "SignedHeaders=content-type;host;x-sdk-date, "
      "Signature=9a51c4f56db11cb339746f441ea9de5d75ded333dd4abff2b50871050feaf8d4";

  auto req = request("https://127.0.0.1:8443/V1.0/example-project/metric-data", body);
  req.header.set("Content-Type", "application/json; charset=UTF-8");
  req.header.set("x-sdk-date", "20251215T040506Z");

  // Each stage is compared before the next one uses it, so the first mismatch shows where the
  // chain went wrong.
  auto cr = utils::CanonicalRequest(req);
  ASSERT_TRUE(cr.has_value());
  EXPECT_EQ(*cr, canonical);
  auto t = utils::parseSdkDate("20251215T040506Z");
  ASSERT_TRUE(t.has_value());
  std::string scope = utils::credentialScope(*t, "example-region-1", "JOV");
  auto stringToSign = utils::stringToSign(*cr, scope, *t);
  ASSERT_TRUE(stringToSign.has_value());
  EXPECT_EQ(*stringToSign, sts);
  auto key = utils::generateSigningKey("example-secret-key-change-me", "example-region-1", "JOV", *t);
  ASSERT_TRUE(key.has_value());
  // The key is raw bytes and may contain zeros, so the view is given its size instead of relying
  // on a terminator.
  EXPECT_EQ(platform::hexEncode(std::string_view(reinterpret_cast<const char*>(key->data()), key->size())), signingKey);

  auto s = utils::NewSigner("JOV", exampleConfig());
  auto auth = s.GetAuthorization(&req);
  ASSERT_TRUE(auth.has_value()) << auth.error().message();
  // Holds only while the example configuration has the same access key, secret and region as the
  // literals above; changing it means deriving these values again.
  EXPECT_EQ(*auth, authorization);
  // The signer keeps the time parsed from the header, not the moment of signing.
  EXPECT_EQ(s.reqTime, *t);
  EXPECT_EQ(auth->find(exampleConfig().SecretKey.view()), std::string::npos);
}

}  // namespace
