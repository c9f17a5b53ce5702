#include "platform/crypto.h"

#include "platform/library.h"
#include "platform/sanitizer.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/ssl.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>

namespace platform {
namespace {

// OpenSSL is loaded at run time rather than linked: the program loader
// would otherwise map it and resolve its twenty thousand relocations
// before main() can ignore a hangup. libcurl, loaded later, finds these
// same libraries already mapped and shares them.
constexpr const char* kCryptoSoname = "libcrypto.so.3";
constexpr const char* kSslSoname = "libssl.so.3";

// Every OpenSSL function the agent calls, by library.
// clang-format off
#define AGENT_CRYPTO_FUNCTIONS(X)       \
  X(CRYPTO_secure_malloc_init)          \
  X(CRYPTO_secure_malloc_initialized)   \
  X(ERR_clear_error)                    \
  X(EVP_Digest)                         \
  X(EVP_EncodeBlock)                    \
  X(EVP_MAC_CTX_dup)                    \
  X(EVP_MAC_CTX_free)                   \
  X(EVP_MAC_CTX_new)                    \
  X(EVP_MAC_fetch)                      \
  X(EVP_MAC_final)                      \
  X(EVP_MAC_init)                       \
  X(EVP_MAC_update)                     \
  X(EVP_MD_fetch)                       \
  X(OSSL_PARAM_construct_end)           \
  X(OSSL_PARAM_construct_utf8_string)
#define AGENT_SSL_FUNCTIONS(X)          \
  X(SSL_session_reused)
// clang-format on

// The functions, typed as OpenSSL's headers declare them. Either every
// pointer is set and `error` is empty, or none is and `error` says why.
struct OpenSslApi {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a member's name, no expression
#define AGENT_OPENSSL_POINTER(name) decltype(&::name) name = nullptr;
  AGENT_CRYPTO_FUNCTIONS(AGENT_OPENSSL_POINTER)
  AGENT_SSL_FUNCTIONS(AGENT_OPENSSL_POINTER)
#undef AGENT_OPENSSL_POINTER
  std::string error;
  bool ok() const { return error.empty(); }
};

// Opens the two libraries and resolves every function, afresh on each call.
OpenSslApi loadOpenSsl(const char* cryptoSoname, const char* sslSoname) {
  auto crypto = RuntimeLibrary::open(cryptoSoname, "the cryptography library");
  if (!crypto) return OpenSslApi{.error = crypto.error()};
  auto ssl = RuntimeLibrary::open(sslSoname, "the cryptography library");
  if (!ssl) return OpenSslApi{.error = ssl.error()};
  OpenSslApi api;
  std::string missing;
#define AGENT_OPENSSL_RESOLVE_CRYPTO(name) crypto->resolve(api.name, #name, missing);
#define AGENT_OPENSSL_RESOLVE_SSL(name) ssl->resolve(api.name, #name, missing);
  AGENT_CRYPTO_FUNCTIONS(AGENT_OPENSSL_RESOLVE_CRYPTO)
  AGENT_SSL_FUNCTIONS(AGENT_OPENSSL_RESOLVE_SSL)
#undef AGENT_OPENSSL_RESOLVE_CRYPTO
#undef AGENT_OPENSSL_RESOLVE_SSL
  if (!missing.empty()) return OpenSslApi{.error = missing};
  // Never closed once complete: the pointers live as long as the process.
  crypto->keep();
  ssl->keep();
  return api;
}

// The process's table, loaded by the first call from any thread and never
// changed afterwards.
const OpenSslApi& openSsl() {
  static const OpenSslApi loaded = loadOpenSsl(kCryptoSoname, kSslSoname);
  return loaded;
}

// The empty key as a non-null pointer: a null key would keep the old one.
const unsigned char kNoKey[1] = {0};

// With the secure heap on, the library's random generators (made once per
// process by the first TLS connection) are never given back at exit, and
// LeakSanitizer reports them in every test that connects. The AddressSanitizer
// build goes without it; the released build, and the test that looks for the
// key in a core of it, keep it.
constexpr bool kUseSecureHeap = !kAddressSanitizer;

// Looking an algorithm up by name takes the library's method store lock
// and costs more than hashing a short text, so both are fetched once. The
// HMAC template is keyed with the empty key so that copies of it carry a
// ready digest; each call copies it and sets its own key.
struct Algorithms {
  EVP_MD* sha256 = nullptr;
  EVP_MAC* hmac = nullptr;
  EVP_MAC_CTX* hmacTemplate = nullptr;

  Algorithms() {
    const OpenSslApi& api = openSsl();
    if (!api.ok()) return;
    // The HMAC implementation keeps its copy of each key in the library's
    // secure heap when there is one: locked pages left out of core dumps,
    // like platform::SecretText. 64 KiB holds many keys at any page size.
    if (kUseSecureHeap && api.CRYPTO_secure_malloc_initialized() == 0)
      (void)api.CRYPTO_secure_malloc_init(std::size_t{64} << 10, 16);
    sha256 = api.EVP_MD_fetch(nullptr, "SHA256", nullptr);
    hmac = api.EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (sha256 == nullptr || hmac == nullptr) return;
    EVP_MAC_CTX* t = api.EVP_MAC_CTX_new(hmac);
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {api.OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                                 api.OSSL_PARAM_construct_end()};
    if (t != nullptr && api.EVP_MAC_init(t, kNoKey, 0, params) == 1) {
      hmacTemplate = t;
    } else {
      api.EVP_MAC_CTX_free(t);
    }
  }
  // Lives as long as the process: threads may hash while it ends.
  Algorithms(const Algorithms&) = delete;
  Algorithms& operator=(const Algorithms&) = delete;
};

const Algorithms& algorithms() {
  static const auto* a = new Algorithms;
  return *a;
}

// The library queues its error reasons per thread; a failure reported
// here must not leave them for an unrelated later call.
template <class T>
tl::expected<T, Error> failure(const char* what) {
  if (openSsl().ok()) openSsl().ERR_clear_error();
  return tl::unexpected(Error::make(what));
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { openSsl().EVP_MAC_CTX_free(c); }
};

}  // namespace

tl::expected<void, Error> loadCryptoLibraries() {
  if (const OpenSslApi& api = openSsl(); !api.ok()) return fail(api.error);
  return {};
}

tl::expected<void, Error> probeCryptoLibraries(const char* cryptoSoname, const char* sslSoname) {
  if (OpenSslApi api = loadOpenSsl(cryptoSoname, sslSoname); !api.ok()) return fail(api.error);
  return {};
}

void prepareCrypto() { (void)algorithms(); }

std::size_t base64Encode(std::string_view plain, char* out) {
  // The library counts both lengths in int.
  constexpr std::size_t kLongest = std::size_t{std::numeric_limits<int>::max()} / 4 * 3;
  if (!openSsl().ok() || plain.size() > kLongest) return 0;
  int n =
      openSsl().EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool tlsSessionResumed(void* connection) {
  return connection != nullptr && openSsl().ok() && openSsl().SSL_session_reused(static_cast<SSL*>(connection)) == 1;
}

tl::expected<Sha256Digest, Error> sha256(std::string_view data) {
  const Algorithms& a = algorithms();
  Sha256Digest out{};
  unsigned int len = 0;
  if (a.sha256 == nullptr || openSsl().EVP_Digest(data.data(), data.size(), out.data(), &len, a.sha256, nullptr) != 1 ||
      len != out.size()) {
    return failure<Sha256Digest>("SHA-256 digest failed");
  }
  return out;
}

tl::expected<Sha256Digest, Error> hmacSha256(std::string_view key, std::string_view data) {
  const Algorithms& a = algorithms();
  if (a.hmacTemplate == nullptr) return failure<Sha256Digest>("HMAC-SHA256 failed");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(openSsl().EVP_MAC_CTX_dup(a.hmacTemplate));
  const auto* k = key.empty() ? kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  Sha256Digest out{};
  std::size_t len = 0;
  if (!ctx || openSsl().EVP_MAC_init(ctx.get(), k, key.size(), nullptr) != 1 ||
      openSsl().EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      openSsl().EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    return failure<Sha256Digest>("HMAC-SHA256 failed");
  }
  return out;
}

std::uint64_t randomSeed() {
  // Not std::random_device: libstdc++ 12 built on glibc 2.36 reaches it
  // through arc4random, which EL9's glibc 2.34 lacks, and the EL9 build
  // links libstdc++ in.
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) return seed;
  // Early in boot the pool may not be ready yet: the clock and the process
  // still set agents on one network apart.
  auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return now ^ (static_cast<std::uint64_t>(::getpid()) << 32);
}

}  // namespace platform
