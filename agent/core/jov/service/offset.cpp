/*
 * Derives a host's upload second and its connection lifetime from one hash over machine id, host
 * name and access key. Nothing is drawn at random, so equal inputs give equal results, and a new
 * access key may move both. The configured mode decides whether the hash is used at all, and the
 * description is worded from that same decision, so the two cannot disagree.
 */
#include "jov/service/offset.h"

#include "platform/files.h"
#include "platform/text.h"

namespace service {
namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// SplitMix64's finaliser: every input bit reaches every output bit.
constexpr std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31U);
}

}  // namespace

HostIdentity readHostIdentity(const std::string& root) {
  HostIdentity id;
  // With trailing slashes dropped, "/" becomes "" and "/host/" becomes "/host", so either joins
  // cleanly with the absolute paths below.
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = platform::readFile(base + path);
    if (!text) continue;
    std::string_view trimmed = platform::trimAsciiSpace(*text);
    // A blank file counts as a missing one and the next path is tried; if neither helps, the id
    // stays empty.
    if (trimmed.empty()) continue;
    id.machineId = std::string(trimmed);
    break;
  }
  id.hostName = platform::hostName();
  return id;
}

std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash) {
  for (char c : bytes) {
    // Without the cast, a byte from 0x80 up would be sign-extended where char is signed, and the
    // hash would differ between platforms.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

std::uint64_t hostHash(std::string_view machineId, std::string_view hostName, std::string_view accessKey) {
  // The length is given because a view made from the literal alone would stop at the zero byte and
  // be empty.
  static constexpr std::string_view kEnd("\0", 1);
  std::uint64_t h = kFnvOffsetBasis;
  for (std::string_view part : {machineId, hostName, accessKey}) h = fnv1a64(kEnd, fnv1a64(part, h));
  return mix(h);
}

std::chrono::seconds autoUploadOffset(std::string_view machineId, std::string_view hostName,
                                      std::string_view accessKey) {
  // Remainders 0 to 49 give seconds 4 to 53.
  return std::chrono::seconds(kAutoOffsetFirst +
                              static_cast<std::int64_t>(hostHash(machineId, hostName, accessKey) % kAutoOffsetSpan));
}

std::chrono::seconds connectionLifetime(const HostIdentity& host, std::string_view accessKey) {
  // The remainder, 0 to 599, is added to 1200 s, so lifetimes run from 1200 to 1799 s.
  const std::uint64_t high = hostHash(host.machineId, host.hostName, accessKey) >> 32U;
  return kLifetimeFirst + std::chrono::seconds(static_cast<std::int64_t>(high % kLifetimeSpan.count()));
}

std::optional<std::chrono::seconds> uploadOffsetInUse(const jov::config::UploadOffset& setting,
                                                      const HostIdentity& host, std::string_view accessKey) {
  using Mode = jov::config::UploadOffset::Mode;
  switch (setting.mode) {
    case Mode::automatic: return autoUploadOffset(host.machineId, host.hostName, accessKey);
    case Mode::fixed: return std::chrono::seconds(setting.seconds);
    case Mode::off: break;
  }
  return std::nullopt;
}

std::string describeOffsetInUse(const jov::config::UploadOffset& setting, const HostIdentity& host,
                                std::string_view accessKey) {
  auto offset = uploadOffsetInUse(setting, host, accessKey);
  if (!offset) return "off";
  const bool automatic = setting.mode == jov::config::UploadOffset::Mode::automatic;
  return std::to_string(offset->count()) + (automatic ? " s (auto)" : " s (fixed)");
}

}  // namespace service
