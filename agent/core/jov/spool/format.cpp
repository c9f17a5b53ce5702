/*
 * Converts a spool entry to the bytes of its file and back, and an id to its file names and back.
 * The checksum runs over the first 24 header bytes and carries on through the body, so encodeEntry
 * and decodeEntry must feed it in the same order. Nothing here touches the disk: the store writes
 * and reads the bytes, and recognises its own files by the name functions.
 */
#include "jov/spool/format.h"

#include <array>

namespace spool {

namespace {

constexpr std::string_view kMagic = "SPL1";
constexpr std::string_view kEntrySuffix = ".entry";
constexpr std::string_view kTempPrefix = ".partial-";

// Slot i holds the effect of shifting byte i out bit by bit, so crc32c can take a whole byte per
// step.
constexpr std::array<std::uint32_t, 256> makeCrcTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;  // Castagnoli, reflected
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = makeCrcTable();

void putLe(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t getLe(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  // Without the cast through unsigned char, a byte of 0x80 or more could sign-extend and set every
  // higher bit. The caller must have checked that `at + bytes` lies inside `in`.
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

std::string hex16(std::uint64_t id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, id >>= 4) s[static_cast<std::size_t>(i)] = digits[id & 0xf];
  return s;
}

std::optional<std::uint64_t> parseHex16(std::string_view s) {
  // Sixteen digits fill 64 bits exactly, so the shift below loses nothing.
  if (s.size() != 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

}  // namespace

std::uint32_t crc32c(std::string_view data, std::uint32_t crc) {
  // Inverting on entry and exit lets a result be passed back in as `crc`: crc32c(b, crc32c(a))
  // equals the checksum of a followed by b.
  crc = ~crc;
  for (char ch : data) crc = kCrcTable[(crc ^ static_cast<unsigned char>(ch)) & 0xff] ^ (crc >> 8);
  return ~crc;
}

std::string encodeEntry(const Entry& entry) {
  std::string out;
  out.reserve(kHeaderSize + entry.body.size());
  out.append(kMagic);
  putLe(out, entry.body.size(), 4);
  putLe(out, entry.id, 8);
  putLe(out, static_cast<std::uint64_t>(entry.collectTime), 8);
  // `out` must hold exactly the 24 bytes before the checksum field here.
  std::uint32_t crc = crc32c(entry.body, crc32c(out));
  putLe(out, crc, 4);
  out.append(entry.body);
  return out;
}

tl::expected<Entry, platform::Error> decodeEntry(std::string_view bytes) {
  // Comes first because the reads at fixed offsets below rely on all 28 bytes being there.
  if (bytes.size() < kHeaderSize)
    return platform::fail("torn: " + std::to_string(bytes.size()) + " of " + std::to_string(kHeaderSize) +
                          " header bytes");
  if (bytes.substr(0, kMagic.size()) != kMagic) return platform::fail("not a spool entry (bad magic)");
  std::uint64_t length = getLe(bytes, 4, 4);
  if (length > kMaxBody)
    return platform::fail("body length " + std::to_string(length) + " over the cap of " + std::to_string(kMaxBody));
  std::size_t have = bytes.size() - kHeaderSize;
  if (have < length)
    return platform::fail("torn: " + std::to_string(have) + " of " + std::to_string(length) + " body bytes");
  if (have > length)
    return platform::fail(std::to_string(have - length) + " bytes after a body of " + std::to_string(length));
  std::string_view body = bytes.substr(kHeaderSize);
  auto stored = static_cast<std::uint32_t>(getLe(bytes, 24, 4));
  if (crc32c(body, crc32c(bytes.substr(0, 24))) != stored) return platform::fail("checksum mismatch");
  Entry e;
  e.id = getLe(bytes, 8, 8);
  e.collectTime = static_cast<std::int64_t>(getLe(bytes, 16, 8));
  e.body.assign(body);
  return e;
}

std::string entryFileName(std::uint64_t id) { return hex16(id) + std::string(kEntrySuffix); }

std::optional<std::uint64_t> entryIdOf(std::string_view fileName) {
  if (fileName.size() != 16 + kEntrySuffix.size() || fileName.substr(16) != kEntrySuffix) return std::nullopt;
  auto id = parseHex16(fileName.substr(0, 16));
  // The store's scan takes 0 to mean none found, and sets the next id to the highest plus one,
  // which this bound keeps within kMaxId.
  if (!id || *id == 0 || *id >= kMaxId) return std::nullopt;
  return id;
}

std::string tempFileName(std::uint64_t id) { return std::string(kTempPrefix) + hex16(id); }

bool isTempFileName(std::string_view fileName) {
  // The size test also keeps substr within range; the full form matters because scan removes files
  // so named.
  return fileName.size() == kTempPrefix.size() + 16 && fileName.substr(0, kTempPrefix.size()) == kTempPrefix &&
         parseHex16(fileName.substr(kTempPrefix.size())).has_value();
}

}  // namespace spool
