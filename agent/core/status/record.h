#pragma once
// The state record: a small JSON file the running agent rewrites after
// every collection and every upload attempt, and `-status` reads. It holds
// no secret: no key, no password, no proxy credentials. Times are
// milliseconds since the epoch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "status/rules.h"

namespace status {

inline constexpr const char* kRecordName = "status.json";
// A record this old is from an agent that stopped or hangs: the running
// agent rewrites it at least once a minute.
inline constexpr std::chrono::minutes kStaleRecord{3};

// One upload attempt's end.
struct UploadEnd {
  std::int64_t time = 0;  // when it ended
  std::int64_t collectTime = 0;
  bool replay = false;  // a spooled sample sent again
  long status = 0;      // 0: no response came
  Reason reason = Reason::accepted;
  std::string detail;  // why no response came; empty otherwise
};

struct Counts {
  std::uint64_t collected = 0;  // samples the collection runs made
  std::uint64_t uploaded = 0;   // fresh uploads taken
  std::uint64_t failed = 0;     // fresh uploads not taken
  std::uint64_t spooled = 0;    // samples written to the spool
  std::uint64_t replayed = 0;   // spooled samples taken
  std::uint64_t dropped = 0;    // samples lost for good
  bool operator==(const Counts&) const = default;
};

struct SpoolView {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  // Age of the oldest entry by its collection time; none when not known
  // (entries an earlier run left, until the first of them is replayed).
  std::optional<std::int64_t> oldestAgeSeconds;
};

struct Reload {
  std::int64_t time = 0;
  bool ok = false;
  std::string detail;  // which files loaded, or why one did not
};

struct Handshakes {
  std::uint64_t full = 0;
  std::uint64_t resumed = 0;
};

struct Record {
  std::string version;
  std::int64_t pid = 0;
  std::int64_t startTime = 0;
  std::int64_t writeTime = 0;
  State state = State::starting;
  std::optional<std::int64_t> lastCollection;
  std::optional<std::int64_t> firstAttempt;
  std::optional<UploadEnd> lastUpload;
  std::optional<std::int64_t> lastSuccess;
  std::optional<UploadEnd> lastFailure;
  Counts lastHour;
  Counts lastTenMinutes;  // the rules' window
  bool latestRunFailed = false;
  std::optional<SpoolView> spool;    // none: no spool
  std::optional<std::string> proxy;  // its address, without credentials
  std::optional<Reload> lastReload;
  // Written only when set.
  std::optional<std::int64_t> uploadOffsetSeconds;  // the second of the minute uploads wait for
  std::optional<Handshakes> handshakes;             // TLS handshakes since the start
};

// The rules' inputs as of `now`.
Facts factsOf(const Record& r, std::int64_t now);

// The record's JSON text: every member always present (null when not
// known) but the two written only when set.
std::string toJson(const Record& r);
// Reads what toJson wrote; fails on anything else, with the reason.
tl::expected<Record, platform::Error> parseRecord(std::string_view text);

// What `-status` prints after its first line: the last success, the last
// failure with its reason, the spool and the hour's counts; times in UTC.
std::vector<std::string> summary(const Record& r, std::int64_t now);

// "2026-12-18 12:03:00 UTC".
std::string utcText(std::int64_t ms);

}  // namespace status
