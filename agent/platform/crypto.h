#pragma once
// SHA-256, HMAC-SHA256 and random seeds. Safe to call from several
// threads at once.

#include <array>
#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.h"

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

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

// A seed for a pseudo-random generator (jitter, not keys), from the
// kernel's random source; never blocks.
std::uint64_t randomSeed();

}  // namespace platform
