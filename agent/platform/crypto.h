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

tl::expected<Sha256Digest, Error> sha256(std::string_view data);
// The library keeps no copy of `key` once the call returns.
tl::expected<Sha256Digest, Error> hmacSha256(std::string_view key, std::string_view data);

// A seed for a pseudo-random generator (jitter, not keys), from the
// kernel's random source; never blocks.
std::uint64_t randomSeed();

}  // namespace platform
