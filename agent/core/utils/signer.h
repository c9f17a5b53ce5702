#pragma once
// The "SDK-HMAC-SHA256" request signer: a canonical text of the request,
// a day-scoped signing key derived from the secret key, and the
// "Authorization" header value. The server repeats the computation, so
// every separator and ordering here is part of the wire contract.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/secret.h"
#include "platform/time.h"
#include "utils/config.h"

namespace utils {

inline constexpr std::string_view kSignAlgorithm = "SDK-HMAC-SHA256";
// Prefixed to the secret key to form the first key of the signing-key
// chain; the monitoring service uses the same three letters.
inline constexpr std::string_view kSigningKeyPrefix = "SDK";
inline constexpr std::string_view kScopeTerminator = "sdk_request";
inline constexpr std::string_view kDateHeader = "x-sdk-date";
// Layout of the date header, e.g. 20260102T030405Z.
inline constexpr std::string_view kDateLayout = "YYYYMMDDTHHMMSSZ";

using Digest = platform::Sha256Digest;

// The signing key depends only on the request's UTC date, the region, the
// service and the secret key: one key serves a whole day of uploads, so it
// is derived again only when one of them changes. Holds the key and the
// secret it came from in secret pages. Safe to use from several threads.
class SigningKeyCache {
 public:
  // The key of step 5 for these inputs, byte for byte as generateSigningKey.
  tl::expected<Digest, platform::Error> get(std::string_view secretKey, std::string_view region,
                                            std::string_view service, platform::WallTime t);
  // How many keys were derived so far.
  std::uint64_t derivations() const;

 private:
  mutable std::mutex mutex_;
  platform::SecretText secret_;
  platform::SecretText key_;  // empty: none derived yet
  std::string date_;
  std::string region_;
  std::string service_;
  std::uint64_t derivations_ = 0;
};

// The process's signing keys, used by every Signer.
SigningKeyCache& signingKeys();

// One signing context, made for one request and dropped after it. Holds
// a copy of the secret key, in secret pages, only for its own life; it is
// neither copied nor printed.
struct Signer {
  Signer() = default;
  ~Signer() = default;
  Signer(Signer&& other) noexcept = default;
  Signer& operator=(Signer&&) = delete;
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  std::string AccessKey;
  platform::SecretText SecretKey;
  std::string Region;
  std::string Service;
  platform::WallTime reqTime{};

  // The header value for `req` (null: no request), steps 1 to 8 of the
  // scheme. Reads the date only from the request's "x-sdk-date".
  tl::expected<std::string, platform::Error> GetAuthorization(platform::HttpRequest* req);
  // The same with the signing key taken from `keys`.
  tl::expected<std::string, platform::Error> GetAuthorization(platform::HttpRequest* req, SigningKeyCache& keys);
  tl::expected<platform::WallTime, platform::Error> getReqTime(const platform::HttpRequest* req) const;
};

// A signer with the keys and region of the general configuration.
Signer NewSigner(std::string service);
Signer NewSigner(std::string service, const GeneralConfig& config);

// Parses a "x-sdk-date" value of the exact 16-character UTC layout.
tl::expected<platform::WallTime, platform::Error> parseSdkDate(std::string_view value);
// Formats a time as the 16-character UTC layout, whole seconds.
std::string formatSdkDate(platform::WallTime t);

tl::expected<std::string, platform::Error> CanonicalRequest(platform::HttpRequest& req);
tl::expected<std::string, platform::Error> requestPayload(platform::HttpRequest& req);
tl::expected<std::string, platform::Error> hexEncodeSHA256Hash(std::string_view data);
std::string canonicalURI(const platform::HttpRequest& req);
std::string canonicalQueryString(const platform::HttpRequest& req);
std::string canonicalHeaders(const platform::HttpRequest& req);
// Unlike platform::trimAsciiSpace, trims Unicode white space too, and
// folds runs of spaces outside double quotes into one.
std::string trimString(std::string_view value);
std::string signedHeaders(const platform::HttpRequest& req);
std::string credentialScope(platform::WallTime t, std::string_view region, std::string_view service);
tl::expected<std::string, platform::Error> stringToSign(std::string_view canonicalRequest,
                                                        std::string_view credentialScope, platform::WallTime t);
tl::expected<Digest, platform::Error> generateSigningKey(std::string_view secretKey, std::string_view region,
                                                         std::string_view service, platform::WallTime t);
tl::expected<Digest, platform::Error> hmacsha256(std::string_view key, std::string_view data);
tl::expected<std::string, platform::Error> signStringToSign(std::string_view sts, const Digest& key);
std::string AuthHeaderValue(std::string_view signature, std::string_view accessKey, std::string_view scope,
                            std::string_view signedHeaderList);

}  // namespace utils
