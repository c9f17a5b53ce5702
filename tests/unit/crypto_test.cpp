#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace {

std::string hex(const platform::Sha256Digest& d) {
  return platform::hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

TEST(Sha256, KnownDigests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [in, want] : cases) {
    auto d = platform::sha256(in);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(hex(*d), want) << in.size();
  }
}

// RFC 4231 test cases 1, 2, 6 and 7 (keys shorter than, and longer than,
// the hash block), and the empty key.
TEST(HmacSha256, KnownMacs) {
  struct Case {
    std::string key, data, want;
  };
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
       "be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    auto mac = platform::hmacSha256(c.key, c.data);
    ASSERT_TRUE(mac) << mac.error().message();
    EXPECT_EQ(hex(*mac), c.want) << c.data;
  }
}

// The algorithms are shared by every caller: threads keyed differently
// must each get their own result, never a neighbour's key.
TEST(HmacSha256, ConcurrentCallersKeepTheirKeys) {
  const std::string data = "what do ya want for nothing?";
  std::vector<std::string> want;
  for (int t = 0; t < 4; ++t) want.push_back(hex(*platform::hmacSha256("key-" + std::to_string(t), data)));
  ASSERT_NE(want[0], want[1]);
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto mac = platform::hmacSha256("key-" + std::to_string(t), data);
        if (!mac || hex(*mac) != want[static_cast<std::size_t>(t)]) ++wrong[static_cast<std::size_t>(t)];
        auto d = platform::sha256(data);
        if (!d || hex(*d) != "b381e7fec653fc3ab9b178272366b8ac87fed8d31cb25ed1d0e1f3318644c89c")
          ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Two agents started together on one network must not draw the same
// jitter: every seed differs from the others.
TEST(RandomSeed, DiffersFromCallToCall) {
  std::set<std::uint64_t> seeds;
  for (int i = 0; i < 16; ++i) seeds.insert(platform::randomSeed());
  EXPECT_EQ(seeds.size(), 16u);
}

// The proxy's Basic credentials are written with this.
TEST(Base64, EncodesWithPaddingAndNoLineBreaks) {
  std::string longPlain(60, 'a');
  std::string longCoded;
  for (int i = 0; i < 20; ++i) longCoded += "YWFh";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"user:p\xC3\xA4ss\xFF", "dXNlcjpww6Rzc/8="},
      // Longer than a PEM line (64 characters): still one line.
      {longPlain, longCoded},
  };
  for (const auto& [plain, coded] : cases) {
    SCOPED_TRACE(plain);
    // Room as the header says, filled with a mark to see what is written.
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '#');
    std::size_t n = platform::base64Encode(plain, out.data());
    EXPECT_EQ(out.substr(0, n), coded);
    EXPECT_EQ(out.size(), n + 1);
  }
}

TEST(CryptoLibraries, LoadOrSayWhichLibraryAndWhy) {
  struct Case {
    const char* crypto;
    const char* ssl;
    std::string error;   // the start of the error; empty: they load
    std::string reason;  // the loader's, after that start
  };
  const Case cases[] = {
      {"libcrypto.so.3", "libssl.so.3", "", ""},
      {"libhostagent-absent.so.3", "libssl.so.3",
       "cannot load the cryptography library libhostagent-absent.so.3: ", "cannot open shared object file"},
      {"libcrypto.so.3", "libhostagent-absent.so.3",
       "cannot load the cryptography library libhostagent-absent.so.3: ", "cannot open shared object file"},
      // Libraries that are there but are not OpenSSL's: the first function
      // of each list is missing.
      {"libc.so.6", "libssl.so.3", "the cryptography library libc.so.6 lacks CRYPTO_secure_malloc_init: ",
       "undefined symbol: CRYPTO_secure_malloc_init"},
      {"libcrypto.so.3", "libc.so.6",
       "the cryptography library libc.so.6 lacks SSL_session_reused: ", "undefined symbol: SSL_session_reused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.crypto) + " " + c.ssl);
    auto loaded = platform::probeCryptoLibraries(c.crypto, c.ssl);
    ASSERT_EQ(loaded.has_value(), c.error.empty()) << (loaded ? "" : loaded.error().message());
    if (loaded) continue;
    const std::string& text = loaded.error().message();
    EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    EXPECT_NE(text.find(c.reason, c.error.size()), std::string::npos) << text;
  }
  // The process's own libraries are unaffected by the failed probes.
  EXPECT_TRUE(platform::loadCryptoLibraries().has_value());
  EXPECT_TRUE(platform::sha256("abc").has_value());
}

}  // namespace
