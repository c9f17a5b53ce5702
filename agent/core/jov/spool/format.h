#pragma once
// The spool's on-disk form: one file per entry, named by its id, holding a
// fixed header and the body.
//
//   offset  size  field
//        0     4  "SPL1"
//        4     4  body length, little-endian
//        8     8  id, little-endian
//       16     8  collection time in ms since the epoch, little-endian, signed
//       24     4  CRC-32C of bytes 0..23 and the body, little-endian
//       28     n  body
//
// A file is an entry only when its length is exactly 28 + n, n is within
// kMaxBody and the checksum holds; anything else (a torn write, a flipped
// bit, a stray file) is corrupt.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "jov/spool/spool.h"
#include "platform/error.h"

namespace spool {

inline constexpr std::size_t kHeaderSize = 28;
// An upload body is a few KiB; anything near this is not one of ours.
inline constexpr std::size_t kMaxBody = 4u << 20;
inline constexpr std::size_t kMaxEntryFile = kHeaderSize + kMaxBody;
// Ids stay below this, so that the next id never wraps round.
inline constexpr std::uint64_t kMaxId = 1ULL << 62;

std::uint32_t crc32c(std::string_view data, std::uint32_t crc = 0);

std::string encodeEntry(const Entry& entry);
// The entry in `bytes`, or why it is not one ("torn: 12 of 28 header
// bytes", "checksum mismatch", ...). Never reads outside `bytes`.
tl::expected<Entry, platform::Error> decodeEntry(std::string_view bytes);

// "<16 lower-case hex digits>.entry"; and back, for names of exactly that
// form with an id below kMaxId.
std::string entryFileName(std::uint64_t id);
std::optional<std::uint64_t> entryIdOf(std::string_view fileName);
// The name an entry is written under before it is renamed into place.
std::string tempFileName(std::uint64_t id);
bool isTempFileName(std::string_view fileName);

}  // namespace spool
