#pragma once
// Whether data arrives: the agent's state from what its record holds, and
// the reason class of one upload's end. Both pure, so that the running
// agent and `-status` judge alike.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error.h"

namespace status {

// `stopping`: a stop signal came and the agent ends within its grace
// period; `unknown`: -status cannot tell (the record cannot be read, or
// its times are impossible). The rules below never give either.
enum class State { starting, ok, degraded, failing, notRunning, stopping, unknown };

// "ok", "degraded", "failing", "starting", "not running", "stopping",
// "unknown".
std::string_view stateName(State s);
// The plugin convention of monitoring systems: 0 ok, 1 degraded, starting
// or stopping, 2 failing, 3 not running or unknown. Stopping is a warning
// like starting: an ordered stop (a restart, an upgrade) that ends within
// seconds, neither a fault nor yet an agent that is gone.
int exitCode(State s);

inline constexpr std::chrono::minutes kRecentFailures{10};
inline constexpr std::chrono::minutes kNoSuccess{3};
inline constexpr std::chrono::minutes kNoCollection{2};

// What the rules look at, as of `now` (times in milliseconds since the
// epoch; none when it has not happened yet).
struct Facts {
  std::int64_t now = 0;
  std::int64_t started = 0;
  std::optional<std::int64_t> lastCollection;
  std::optional<std::int64_t> firstAttempt;  // the first upload attempt's end
  std::optional<std::int64_t> lastSuccess;   // a fresh or replayed upload taken
  // Whether an upload of the latest collection run that was tried failed.
  bool latestRunFailed = false;
  std::uint64_t failedRecently = 0;     // in the last kRecentFailures
  std::uint64_t succeededRecently = 0;  // likewise
  std::uint64_t droppedRecently = 0;    // likewise
  std::uint64_t spooled = 0;            // entries the spool holds now
};

// The first that applies:
//   failing  no collection for kNoCollection (since the start when none
//            ran yet), or samples dropped recently;
//   starting no upload attempt has ended yet;
//   failing  no success for kNoSuccess since the last success (or since
//            the first attempt, when none succeeded);
//   ok       every tried upload of the latest collection run was taken;
//   degraded data still arrives (a success recently) or waits in the spool;
//   failing  otherwise.
State decide(const Facts& f);

// Why an upload did not go through.
enum class Reason {
  accepted,        // 201
  nameResolution,  // no response: the name did not resolve
  connection,      // no response: refused, unreachable, reset
  tls,             // no response: handshake or certificate
  timeout,         // no response: a time limit ran out
  transport,       // no response, for another reason
  clientError,     // 4xx
  serverError,     // 5xx
  clockProblem,    // 401 or 403 while the service's Date is far from our clock
  otherStatus,     // any other status (1xx, 2xx but 201, 3xx)
};

// "accepted", "name resolution", "connection", "TLS", "time-out",
// "transport", "4xx", "5xx", "clock problem", "unexpected status".
std::string_view reasonName(Reason r);

// Past this offset between our clock and the service's, a refused
// signature is put down to the clock: the service refuses "x-sdk-date"
// values more than 15 minutes off, and an offset of a third of that is
// already far past any sound time synchronisation.
inline constexpr std::chrono::minutes kClockProblemOffset{5};

// One upload's end: `status` 0 when no response came (then `kind` says
// where it stopped); `clockOffset` how far the service's Date was from our
// clock, none when not known.
Reason classify(long status, platform::ErrorKind kind, std::optional<std::chrono::seconds> clockOffset);

}  // namespace status
