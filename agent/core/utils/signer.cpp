/*
 * Turns an HTTP request into the value of its Authorization header. GetAuthorization drives the
 * work: it reads the time from the date header, builds the canonical text, hashes that into the
 * string to sign, takes the day's signing key from a SigningKeyCache and joins signature, scope
 * and header names. One parsed time feeds the scope, the string to sign and the key, so the three
 * agree on the date. The first failed step ends the chain and its error is returned.
 */
#include "utils/signer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/crypto.h"
#include "platform/text.h"
#include "platform/wipe.h"

namespace utils {
namespace {

platform::Error fail(std::string message) { return platform::Error::make(std::move(message)); }

void wipe(Digest& d) { platform::secureZero(d.data(), d.size()); }

// The view carries the raw digest bytes, zeros included, and only borrows them, so d must outlive
// it.
std::string_view asText(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// Query escaping writes a space as "+"; the scheme wants "%20" (a literal
// "+" is already escaped as "%2B" by then).
std::string plusAsPercent20(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size() + 8);
  for (char c : escaped) {
    if (c == '+') out += "%20";
    else out += c;
  }
  return out;
}

// Sorts in byte order and joins with `sep`, as every canonical list of
// the scheme is built.
std::string sortedJoin(std::vector<std::string> items, char sep) {
  std::sort(items.begin(), items.end());
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Length of the UTF-8 white-space character ending at `end` (exclusive), or 0.
std::size_t spaceBefore(std::string_view s, std::size_t end);
// Length of the UTF-8 white-space character starting at `pos`, or 0.
std::size_t spaceAt(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Reads past the end give 0, which matches none of the tested bytes, so a sequence cut off by
  // the end of the text is not taken for white space.
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (c == 0xC2 && (at(pos + 1) == 0x85 || at(pos + 1) == 0xA0)) return 2;  // NEL, NBSP
  if (c == 0xE1 && at(pos + 1) == 0x9A && at(pos + 2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && at(pos + 1) == 0x80) {
    unsigned t = at(pos + 2);
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && at(pos + 1) == 0x81 && at(pos + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(pos + 1) == 0x80 && at(pos + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::size_t spaceBefore(std::string_view s, std::size_t end) {
  // Tries the shortest length first and accepts only an exact fit. For a text ending in C2 A0,
  // length 1 tests the lone A0 and fails, then length 2 matches the pair.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

Signer NewSigner(std::string service) {
  auto config = GetConfig();
  return NewSigner(std::move(service), *config);
}

Signer NewSigner(std::string service, const GeneralConfig& config) {
  Signer s;
  s.AccessKey = config.AccessKey;
  s.SecretKey = config.SecretKey;
  s.Region = config.RegionId;
  s.Service = std::move(service);
  return s;
}

// Checks the shape before any number is read, then the ranges, then whether the clock can hold the
// result. For 20260102T030405Z the date gives 20455 days and the time 11045 seconds, so the result
// is 20455 * 86400 + 11045 = 1767323045 seconds after 1970.
tl::expected<platform::WallTime, platform::Error> parseSdkDate(std::string_view value) {
  auto bad = [&](const std::string& why) {
    return tl::unexpected(
        fail("parsing time \"" + std::string(value) + "\" as \"" + std::string(kDateLayout) + "\": " + why));
  };
  if (value.size() != kDateLayout.size()) return bad("wrong length");
  for (std::size_t i = 0; i < kDateLayout.size(); ++i) {
    char want = kDateLayout[i];
    char c = value[i];
    // Layout letters other than T and Z stand for a digit; T at index 8 and Z at index 15 must
    // appear literally.
    bool digitSlot = want != 'T' && want != 'Z';
    if (digitSlot ? (c < '0' || c > '9') : c != want) {
      return bad("unexpected \"" + std::string(1, c) + "\" at position " + std::to_string(i + 1));
    }
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int n = 0;
    for (std::size_t i = 0; i < len; ++i) n = n * 10 + (value[pos + i] - '0');
    return n;
  };
  int year = num(0, 4), month = num(4, 2), day = num(6, 2);
  int hour = num(9, 2), minute = num(11, 2), second = num(13, 2);
  using namespace std::chrono;
  if (month < 1 || month > 12) return bad("month out of range");
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days the month lacks: 20230229 is refused, 20240229 passes.
  if (!date.ok()) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  std::int64_t secs = std::int64_t{sys_days{date}.time_since_epoch().count()} * 86400 + std::int64_t{hour} * 3600 +
                      std::int64_t{minute} * 60 + second;
  // The clock counts nanoseconds in 64 bits, about 292 years either side
  // of 1970; a date beyond that would overflow the conversion.
  if (secs < floor<seconds>(platform::WallTime::min().time_since_epoch()).count() + 1 ||
      secs > floor<seconds>(platform::WallTime::max().time_since_epoch()).count())
    return bad("year out of range");
  // The lower limit above has 1 added because floor rounds the clock's minimum down to a second
  // that starts before it; the next whole second is the first one that fits.
  return platform::WallTime{seconds(secs)};
}

std::string formatSdkDate(platform::WallTime t) {
  // Floor rounds towards the past. Half a second before 1970 becomes -1 and prints
  // 19691231T235959Z, where truncation would print 19700101T000000Z.
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

tl::expected<platform::WallTime, platform::Error> Signer::getReqTime(const platform::HttpRequest* req) const {
  // GetAuthorization relies on this null check: it calls here before it dereferences the request.
  if (req == nullptr) return tl::unexpected(fail("Verify failed, req is nil."));
  std::string date = req->header.get(kDateHeader);
  if (date.empty()) return tl::unexpected(fail("No x-sdk-date in request."));
  return parseSdkDate(date);
}

// The lock is held through a derivation, so threads asking for the same new key at once derive it
// a single time and the later ones find it stored. Only the latest set of inputs is kept; callers
// that alternate between two regions cause a derivation on each switch.
tl::expected<Digest, platform::Error> SigningKeyCache::get(std::string_view secretKey, std::string_view region,
                                                           std::string_view service, platform::WallTime t) {
  std::string date = formatSdkDate(t).substr(0, 8);
  std::lock_guard lock(mutex_);
  if (key_.size() == sizeof(Digest) && date == date_ && region == region_ && service == service_ &&
      secretKey == secret_.view()) {
    Digest key{};
    std::memcpy(key.data(), key_.data(), key.size());
    return key;
  }
  auto key = generateSigningKey(secretKey, region, service, t);
  // A failed derivation leaves the stored key and its inputs as they were, and is not counted.
  if (!key) return key;
  ++derivations_;
  secret_ = secretKey;
  key_ = std::string_view(reinterpret_cast<const char*>(key->data()), key->size());
  date_ = std::move(date);
  region_ = std::string(region);
  service_ = std::string(service);
  return key;
}

std::uint64_t SigningKeyCache::derivations() const {
  std::lock_guard lock(mutex_);
  return derivations_;
}

SigningKeyCache& signingKeys() {
  // Lives as long as the process: a request may be signed while it ends.
  static auto* keys = new SigningKeyCache;
  return *keys;
}

tl::expected<std::string, platform::Error> Signer::GetAuthorization(platform::HttpRequest* req) {
  return GetAuthorization(req, signingKeys());
}

tl::expected<std::string, platform::Error> Signer::GetAuthorization(platform::HttpRequest* req, SigningKeyCache& keys) {
  auto t = getReqTime(req);
  if (!t) return tl::unexpected(t.error());
  reqTime = *t;
  auto canonical = CanonicalRequest(*req);
  if (!canonical) return tl::unexpected(canonical.error());
  std::string scope = credentialScope(reqTime, Region, Service);
  auto sts = stringToSign(*canonical, scope, reqTime);
  if (!sts) return tl::unexpected(sts.error());
  auto key = keys.get(SecretKey.view(), Region, Service, reqTime);
  if (!key) return tl::unexpected(key.error());
  auto signature = signStringToSign(*sts, *key);
  // Wiped before the signature is examined, so this local copy of the key is cleared on the
  // failure path as well.
  wipe(*key);
  if (!signature) return tl::unexpected(signature.error());
  return AuthHeaderValue(*signature, AccessKey, scope, signedHeaders(*req));
}

// Joins six parts with line feeds: method, path, query, headers, signed names and payload hash.
// canonicalHeaders ends with a line feed of its own, so an empty line stands between the headers
// and the signed names.
tl::expected<std::string, platform::Error> CanonicalRequest(platform::HttpRequest& req) {
  auto payload = requestPayload(req);
  if (!payload) return tl::unexpected(payload.error());
  auto hash = hexEncodeSHA256Hash(*payload);
  if (!hash) return tl::unexpected(hash.error());
  std::string out;
  out.reserve(256 + req.url.path.size() + req.url.rawQuery.size());
  out += req.method;
  out += '\n';
  out += canonicalURI(req);
  out += '\n';
  out += canonicalQueryString(req);
  out += '\n';
  out += canonicalHeaders(req);
  out += '\n';
  out += signedHeaders(req);
  out += '\n';
  out += *hash;
  return out;
}

tl::expected<std::string, platform::Error> requestPayload(platform::HttpRequest& req) {
  // The body is held in memory: reading it cannot fail and leaves it in place.
  return req.body ? *req.body : std::string();
}

tl::expected<std::string, platform::Error> hexEncodeSHA256Hash(std::string_view data) {
  auto digest = platform::sha256(data);
  if (!digest) return tl::unexpected(digest.error());
  return platform::hexEncode(asText(*digest));
}

// Resolves the path piece by piece. For "/a/./b/../c d" the "." is skipped, ".." removes b, and
// the result is "/a/c%20d/". A ".." with nothing left to remove is ignored, and an empty path
// gives "/".
std::string canonicalURI(const platform::HttpRequest& req) {
  std::vector<std::string> kept;
  for (std::string_view piece : platform::splitPieces(req.url.path, "/")) {
    if (piece == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(platform::queryEscape(piece));
    }
  }
  std::string out = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  std::string replaced = plusAsPercent20(out);
  if (replaced.back() != '/') replaced += '/';
  return replaced;
}

// Pairs are sorted after escaping, as whole texts with their "=": a1=x comes before a=x because
// "1" (0x31) is below "=" (0x3D). A name with several values gives one pair for each, and an empty
// value keeps the "=".
std::string canonicalQueryString(const platform::HttpRequest& req) {
  std::vector<std::string> pairs;
  for (const auto& [name, values] : platform::parseQuery(req.url.rawQuery)) {
    std::string escapedName = platform::queryEscape(name);
    for (const auto& v : values) {
      std::string pair = escapedName + "=";
      if (!v.empty()) pair += platform::queryEscape(v);
      pairs.push_back(plusAsPercent20(pair));
    }
  }
  return sortedJoin(std::move(pairs), '&');
}

std::string trimString(std::string_view value) {
  std::size_t begin = 0, end = value.size();
  while (begin < end) {
    std::size_t n = spaceAt(value, begin);
    if (n == 0 || begin + n > end) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t n = spaceBefore(value, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  std::string out;
  out.reserve(end - begin);
  bool inQuotes = false;
  for (std::size_t i = begin; i < end; ++i) {
    char c = value[i];
    if (c == '"') inQuotes = !inQuotes;
    // Only the plain space is folded; an inner tab stays. In a   "b  c" the three spaces after a
    // become one, while the two inside the quotes remain.
    if (c == ' ' && !inQuotes && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

std::string canonicalHeaders(const platform::HttpRequest& req) {
  std::vector<std::string> lines;
  lines.reserve(req.header.entries().size() + 1);
  for (const auto& e : req.header.entries()) {
    std::vector<std::string> values = e.values;
    std::sort(values.begin(), values.end());
    std::string line = lower(e.name) + ":";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) line += ',';
      line += trimString(values[i]);
    }
    lines.push_back(std::move(line));
  }
  // The host line is taken from the URL, not from the header entries. signedHeaders adds the
  // matching name, so the two must change together.
  lines.push_back("host:" + req.url.host);
  return sortedJoin(std::move(lines), '\n') + '\n';
}

std::string signedHeaders(const platform::HttpRequest& req) {
  std::vector<std::string> names;
  names.reserve(req.header.entries().size() + 1);
  for (const auto& e : req.header.entries()) names.push_back(lower(e.name));
  names.emplace_back("host");
  return sortedJoin(std::move(names), ';');
}

// Gives, for example, 20260102/region/service/sdk_request. Date, region and service must be the
// ones the signing key was derived from.
std::string credentialScope(platform::WallTime t, std::string_view region, std::string_view service) {
  std::string out = formatSdkDate(t).substr(0, 8);
  out += '/';
  out += region;
  out += '/';
  out += service;
  out += '/';
  out += kScopeTerminator;
  return out;
}

tl::expected<std::string, platform::Error> stringToSign(std::string_view canonicalRequest, std::string_view scope,
                                                        platform::WallTime t) {
  auto hash = hexEncodeSHA256Hash(canonicalRequest);
  if (!hash) return tl::unexpected(hash.error());
  std::string out(kSignAlgorithm);
  out += '\n';
  out += formatSdkDate(t);
  out += '\n';
  out += scope;
  out += '\n';
  out += *hash;
  return out;
}

tl::expected<Digest, platform::Error> hmacsha256(std::string_view key, std::string_view data) {
  return platform::hmacSha256(key, data);
}

// Chains four HMACs: the prefixed secret is the key for the date, and each digest is then the key
// for the next text, in the order region, service, terminator. Another order gives another key.
tl::expected<Digest, platform::Error> generateSigningKey(std::string_view secretKey, std::string_view region,
                                                         std::string_view service, platform::WallTime t) {
  // The first key of the chain is the secret itself: secret pages too.
  platform::SecretText first = platform::SecretText::withCapacity(kSigningKeyPrefix.size() + secretKey.size());
  first.append(kSigningKeyPrefix);
  first.append(secretKey);
  std::string date = formatSdkDate(t).substr(0, 8);
  const std::string_view steps[] = {date, region, service, kScopeTerminator};
  auto key = hmacsha256(first.view(), steps[0]);
  if (!key) return key;
  for (std::size_t i = 1; i < std::size(steps); ++i) {
    // This copy holds the old link while key is overwritten, so that it can be wiped once the next
    // link has been computed.
    Digest previous = *key;
    key = hmacsha256(asText(previous), steps[i]);
    wipe(previous);
    if (!key) return key;
  }
  return key;
}

tl::expected<std::string, platform::Error> signStringToSign(std::string_view sts, const Digest& key) {
  auto mac = hmacsha256(asText(key), sts);
  if (!mac) return tl::unexpected(mac.error());
  return platform::hexEncode(asText(*mac));
}

// The result reads SDK-HMAC-SHA256 Credential=accessKey/scope, SignedHeaders=a;host,
// Signature=hex, with a comma and a space between the fields.
std::string AuthHeaderValue(std::string_view signature, std::string_view accessKey, std::string_view scope,
                            std::string_view signedHeaderList) {
  std::string out(kSignAlgorithm);
  out += " Credential=";
  out += accessKey;
  out += '/';
  out += scope;
  out += ", SignedHeaders=";
  out += signedHeaderList;
  out += ", Signature=";
  out += signature;
  return out;
}

}  // namespace utils
