#pragma once
// `-check`: what an operator runs before going live. Loads the four
// files as the agent would, once each, prints the upload address and
// offset, then tries the endpoint without uploading anything: name,
// connection, TLS with verification (through the proxy when one is set)
// and how far this host's clock is from the server's. Never waits or retries the way the
// agent's start does, and never prints a secret.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "manager/agent.h"

namespace manager {

// The service refuses a signature whose "x-sdk-date" is more than this
// far from its own clock.
inline constexpr std::chrono::seconds kServiceClockWindow{15 * 60};
// Past this offset the check says the clock is drifting, though uploads
// still go through.
inline constexpr std::chrono::seconds kClockNotice{60};

// How far the server's clock is ahead of ours (negative: behind), and how
// much that reading may be wrong by.
struct ClockOffset {
  std::chrono::milliseconds offset;
  std::chrono::milliseconds uncertainty;
};

// The offset from a "Date" value (whole seconds, truncated) read between
// `sent` and `answered` by our clock.
ClockOffset clockOffset(platform::WallTime serverDate, platform::WallTime sent, platform::WallTime answered);

// Runs the check over `outside` (its working directory, clock and HTTP
// client factory; nothing else is used) and the agent's temporary
// directory `tmpHome` (where a spool without a Dir of its own goes),
// writing each line through `print`. Returns the exit status: 0 when
// everything passed.
int runCheck(const Outside& outside, const std::string& tmpHome,
             const std::function<void(std::string_view line)>& print);

}  // namespace manager
