#pragma once
// `-status`: what a monitoring system runs as a probe. Reads the state
// record the running agent keeps in its home's .tmp and prints a short
// summary whose first line is "state: <state>"; the exit status follows
// the plugin convention (status::exitCode). Needs no network, writes
// nothing, prints no secret (the record holds none).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "status/record.h"

namespace manager {

// A record is a few hundred bytes; anything far larger is not one.
inline constexpr std::size_t kRecordLimit = std::size_t{64} * 1024;

// The record's file as platform::readFileNoFollow reads it: a symbolic
// link in its place is refused, and only a missing file is
// ErrorKind::notOpened.
using RecordReader = std::function<tl::expected<std::string, platform::Error>(const std::string& path)>;
tl::expected<std::string, platform::Error> readRecordFile(const std::string& path);

// A record written this far ahead of our clock is not believed (a clock
// stepped back by less shows the agent's record until its next write).
inline constexpr std::chrono::minutes kRecordAhead{1};

struct StatusProbe {
  std::string tmpHome;                          // the agent's .tmp
  std::int64_t now = 0;                         // milliseconds since the epoch
  std::function<bool(std::int64_t pid)> alive;  // whether that process exists
  RecordReader read = readRecordFile;
};

// The last millisecond of the year 9999.
inline constexpr std::int64_t kLatestTime = 253'402'300'799'999;

// Why the record's times cannot be believed as of `now`: written before
// 1970 or ahead of now by more than kRecordAhead, or holding a time before
// 1970 or after kLatestTime. None when they can: then every age -status
// works out (now minus a time of the record) fits.
std::optional<std::string> implausibleTimes(const status::Record& record, std::int64_t now);

// Prints through `print`, one line per call; returns the exit status.
int runStatus(const StatusProbe& probe, const std::function<void(std::string_view line)>& print);

}  // namespace manager
