// URL parsing, query escaping and the signer's canonical request. The
// input supplies the URL, the body, the date header, the keys and a few
// extra headers.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/http.h"
#include "platform/url.h"
#include "utils/signer.h"

namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Every byte is unreserved, one of `extra`, or part of a %XX escape with
// upper-case hex digits.
bool escapedOnly(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (unreserved(c) || extra.find(c) != std::string_view::npos) continue;
    // Two digits must follow the percent sign. In "%4" the index i + 2 equals the size and the
    // text is refused; "%41" just fits.
    if (c != '%' || i + 2 >= s.size()) return false;
    for (char h : {s[i + 1], s[i + 2]})
      if (!((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'))) return false;
    // Skips the two digits; the loop's own increment steps past the percent sign.
    i += 2;
  }
  return true;
}

void checkEscaping(const std::string& raw) {
  std::string escaped = platform::queryEscape(raw);
  FUZZ_CHECK(escapedOnly(escaped, "+"), escaped);
  // Reading back exactly means no two raw texts may share an escaped form: a space and a literal
  // plus have to come out differently.
  auto back = platform::percentDecode(escaped, true);
  FUZZ_CHECK(back && *back == raw, "escaping does not read back: " + escaped);
}

void checkDates(const std::string& raw, std::int64_t secs) {
  // Random text need not be a date, but whatever the parser accepts must be spelled exactly as the
  // formatter would write it.
  if (auto t = utils::parseSdkDate(raw)) FUZZ_CHECK(utils::formatSdkDate(*t) == raw, raw);
  // The other direction has no exemption: every formatted moment must parse, and to the same
  // second.
  const platform::WallTime t{std::chrono::seconds(secs)};
  std::string text = utils::formatSdkDate(t);
  auto back = utils::parseSdkDate(text);
  FUZZ_CHECK(back && *back == t, "date does not read back: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Years 1700 to 2261: within what the clock's time points hold.
  const std::int64_t secs = in.ConsumeIntegralInRange<std::int64_t>(-8520336000, 9214646399);
  const bool rawDate = in.ConsumeBool();
  // Random text seldom forms a valid date, so the formatted branch is what regularly gets past the
  // date to a signature.
  std::string date =
      rawDate ? in.ConsumeRandomLengthString(24) : utils::formatSdkDate(platform::WallTime{std::chrono::seconds(secs)});
  std::string url = in.ConsumeRandomLengthString(512);
  std::string body = in.ConsumeRandomLengthString(256);
  const bool hasBody = in.ConsumeBool();

  utils::GeneralConfig keys;
  keys.AccessKey = in.ConsumeRandomLengthString(32);
  keys.SecretKey = in.ConsumeRandomLengthString(32);
  keys.RegionId = in.ConsumeRandomLengthString(32);
  std::string service = in.ConsumeRandomLengthString(16);

  // Neither check needs a request, so both run before a refused URL ends the input.
  checkEscaping(body);
  checkDates(date, secs);

  // An absent body and an empty one are different inputs, so the flag is drawn apart from the
  // text.
  auto req = platform::newRequest("POST", url, hasBody ? std::optional<std::string>(body) : std::nullopt);
  if (!req) return 0;
  // Header values go through the canonical form's trimming.
  const int extra = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < extra; ++i) {
    // With three headers the names are x-extra-0, X-Extra and x-extra-2, which mixes upper and
    // lower case.
    std::string value = in.ConsumeRandomLengthString(64);
    req->header.add(i % 2 ? "X-Extra" : "x-extra-" + std::to_string(i), value);
  }
  req->header.set("Content-Type", "application/json");
  req->header.set(utils::kDateHeader, date);

  std::string uri = utils::canonicalURI(*req);
  // The canonical path starts and ends with a slash and has no empty segment; the root is a single
  // slash.
  FUZZ_CHECK(uri.front() == '/' && uri.back() == '/' && uri.find("//") == std::string::npos, uri);
  FUZZ_CHECK(escapedOnly(uri, "/"), uri);
  std::string query = utils::canonicalQueryString(*req);
  // Unlike in the escaper's own output, a plus is not allowed here, so a space must appear as %20.
  FUZZ_CHECK(escapedOnly(query, "=&"), query);

  auto canonical = utils::CanonicalRequest(*req);
  FUZZ_CHECK(canonical.has_value(), "canonical request failed");

  utils::Signer signer = utils::NewSigner(service, keys);
  auto auth = signer.GetAuthorization(&*req);
  // The date header alone decides whether signing succeeds: odd keys, regions, service names or
  // extra headers must not make it fail.
  FUZZ_CHECK(auth.has_value() == utils::parseSdkDate(date).has_value(), "signing and the date disagree");
  if (auth) {
    FUZZ_CHECK(auth->rfind("SDK-HMAC-SHA256 Credential=" + keys.AccessKey + "/", 0) == 0, *auth);
    // The signer gets a pointer through which it could change the request. An equal second result
    // shows that the first call left nothing behind that alters the signature.
    auto again = signer.GetAuthorization(&*req);
    FUZZ_CHECK(again && *again == *auth, "signing the same request twice differs");
  }
  return 0;
}
