#pragma once
// The upload offset: the second of its minute at which the minute's
// samples are uploaded. On a fleet whose clocks agree, every agent
// collects at second 0; were all to upload then, the service would take a
// minute's requests in a few seconds. "auto" spreads them by a hash of
// what tells one host from another, so that each host keeps its second
// across restarts and an overload recurs as a pattern one can recognise.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jov/config/config.h"

namespace service {

// "auto" offsets lie in [kAutoOffsetFirst, kAutoOffsetFirst +
// kAutoOffsetSpan): they start once the minute's collection is over (an
// earlier second would find no sample yet, and every host drawn there
// would upload the moment its collection ends, all in one second), and
// span 50 seconds, as fixed offsets may, so that the busiest second stays
// within 1.3 times the minute's mean (45 seconds could not do better than
// 60/45). The last of them ends 6 s before the next collection.
inline constexpr int kAutoOffsetFirst = 4;
inline constexpr int kAutoOffsetSpan = 50;

// What tells this host from others besides its access key.
struct HostIdentity {
  std::string machineId;  // empty when the host has none
  std::string hostName;
};

// The identity of the host whose root file system is seen at `root`
// (HOST_ROOT in a container, so that pods made from one image on
// different nodes differ): /etc/machine-id (else
// /var/lib/dbus/machine-id) below `root`, trimmed, and the host name. Not
// below HOST_PROC: that tree is the host's proc file system, which holds
// no machine id.
HostIdentity readHostIdentity(const std::string& root = "/");

// 64-bit FNV-1a over `bytes`, continuing from `hash` (the FNV offset basis
// to start). Fixed by its published definition, so that offsets stay the
// same across builds and library versions.
inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash = kFnvOffsetBasis);

// A host's hash: FNV-1a over the machine id, the host name and the access
// key, each followed by a zero byte (so that no two splits of one text
// hash alike), then the SplitMix64 finaliser (so that inputs differing in
// one last character still land far apart). Hosts cloned from one image
// share a machine id but differ in name or key; one host keeps all three
// across restarts.
std::uint64_t hostHash(std::string_view machineId, std::string_view hostName, std::string_view accessKey);

// The "auto" offset of a host: kAutoOffsetFirst plus its hash modulo
// kAutoOffsetSpan seconds.
std::chrono::seconds autoUploadOffset(std::string_view machineId, std::string_view hostName,
                                      std::string_view accessKey);

// How long this host keeps a connection to the service before it opens a
// new one (see platform::HttpClientOptions::maxLifetime): from
// kLifetimeFirst to kLifetimeFirst + kLifetimeSpan, a second of the span
// drawn by the host's hash. A service that scales out has its new
// backends reached by every host within 30 minutes, well inside the
// time a scale-out is meant to relieve, while a host makes one new
// connection (one handshake) per some 25 minutes instead of per upload.
// The spread keeps a fleet that started together, or that lost its
// connections together, from reconnecting together at every lifetime.
// The hash's upper half draws the second, so that it does not repeat the
// upload offset, drawn from the lower bits.
inline constexpr std::chrono::seconds kLifetimeFirst{20 * 60};
inline constexpr std::chrono::seconds kLifetimeSpan{10 * 60};
std::chrono::seconds connectionLifetime(const HostIdentity& host, std::string_view accessKey);

// The offset `setting` gives this host with `accessKey`; none when off.
std::optional<std::chrono::seconds> uploadOffsetInUse(const jov::config::UploadOffset& setting,
                                                      const HostIdentity& host, std::string_view accessKey);

// How -check and the logs say it: "off", "17 s (fixed)", "17 s (auto)".
std::string describeOffsetInUse(const jov::config::UploadOffset& setting, const HostIdentity& host,
                                std::string_view accessKey);

}  // namespace service
