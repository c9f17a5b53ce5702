#pragma once
// The wall clock and sleeping, behind one seam so that tests can run
// minutes of schedule in milliseconds.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.h"

namespace platform {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual WallTime now() = 0;
  virtual void sleepFor(std::chrono::nanoseconds d) = 0;
};

// The real clock and the real sleep.
TimeSource& systemTime();

// Whole seconds since the epoch times 1000: the agent's collection and
// heartbeat times are always multiples of 1000.
std::int64_t wholeSecondMillis(WallTime t);

// The local calendar time of the whole second holding `t`.
std::tm localCalendar(WallTime t);

// "YYYY/MM/DD HH:MM:SS " in local time: the stamp that opens the lines the
// agent writes outside its loggers.
std::string localLineStamp(WallTime t);

// An HTTP "Date" value in the form every server sends,
// "Sun, 06 Nov 1994 08:49:37 GMT" (the weekday is not checked against the
// date). Anything else fails, with the reason.
tl::expected<WallTime, Error> parseHttpDate(std::string_view text);

}  // namespace platform
