#include "platform/crypto.h"

#include "platform/sanitizer.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace platform {
namespace {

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
    // The HMAC implementation keeps its copy of each key in the library's
    // secure heap when there is one: locked pages left out of core dumps,
    // like platform::SecretText. 64 KiB holds many keys at any page size.
    if (kUseSecureHeap && CRYPTO_secure_malloc_initialized() == 0)
      (void)CRYPTO_secure_malloc_init(std::size_t{64} << 10, 16);
    sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (sha256 == nullptr || hmac == nullptr) return;
    EVP_MAC_CTX* t = EVP_MAC_CTX_new(hmac);
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                                 OSSL_PARAM_construct_end()};
    if (t != nullptr && EVP_MAC_init(t, kNoKey, 0, params) == 1) {
      hmacTemplate = t;
    } else {
      EVP_MAC_CTX_free(t);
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
  ERR_clear_error();
  return tl::unexpected(Error::make(what));
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

}  // namespace

void prepareCrypto() { (void)algorithms(); }

tl::expected<Sha256Digest, Error> sha256(std::string_view data) {
  const Algorithms& a = algorithms();
  Sha256Digest out{};
  unsigned int len = 0;
  if (a.sha256 == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &len, a.sha256, nullptr) != 1 ||
      len != out.size()) {
    return failure<Sha256Digest>("SHA-256 digest failed");
  }
  return out;
}

tl::expected<Sha256Digest, Error> hmacSha256(std::string_view key, std::string_view data) {
  const Algorithms& a = algorithms();
  if (a.hmacTemplate == nullptr) return failure<Sha256Digest>("HMAC-SHA256 failed");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_dup(a.hmacTemplate));
  const auto* k = key.empty() ? kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  Sha256Digest out{};
  std::size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), k, key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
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
