#pragma once
// SHA-256, HMAC-SHA256, base64, random seeds, and the loading of the
// cryptography libraries behind them. Safe to call from several threads
// at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.h"

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Loads OpenSSL (libcrypto.so.3 and libssl.so.3) unless it is loaded
// already, and says why it cannot be used: the library's name and the
// loader's reason. Every function here loads it at its first use anyway;
// a program calls this at its start, before any thread, to learn of a
// missing library at once. Until then it is not mapped at all, so it
// costs nothing while the program loader runs, before main() can set a
// signal's disposition. Without it hashes fail, base64Encode writes
// nothing and no session counts as resumed.
tl::expected<void, Error> loadCryptoLibraries();
// The same for the library files named, loaded afresh and apart from the
// process's own: for tests of the failures.
tl::expected<void, Error> probeCryptoLibraries(const char* cryptoSoname, const char* sslSoname);

// Fetches the algorithms now rather than at the first hash; for a program's
// start, before it starts threads. The library builds its method stores
// (and their locks) lazily and hands them to other threads through its own
// synchronisation, which a thread sanitizer cannot see: a store first made
// on one worker and then locked by another reads as a data race, and the
// sanitized program (the agent, or the receiver that tests it) is ended.
// Made before any thread exists, the stores reach every thread through its
// creation.
void prepareCrypto();

tl::expected<Sha256Digest, Error> sha256(std::string_view data);
// The library keeps no copy of `key` once the call returns.
tl::expected<Sha256Digest, Error> hmacSha256(std::string_view key, std::string_view data);

// Writes `plain` in base64 (with padding, no line breaks) at `out`, which
// holds 4 * ((plain.size() + 2) / 3) + 1 bytes, and returns the length
// written before the closing NUL.
std::size_t base64Encode(std::string_view plain, char* out);

// Whether the TLS connection `connection` (OpenSSL's SSL object, as libcurl
// hands it out) resumed an earlier session.
bool tlsSessionResumed(void* connection);

// A seed for a pseudo-random generator (jitter, not keys), from the
// kernel's random source; never blocks.
std::uint64_t randomSeed();

}  // namespace platform
