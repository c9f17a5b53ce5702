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

// The calendar fields of an HTTP "Date" value, in UTC.
struct HttpDate {
  int year = 0;
  unsigned month = 0;  // 1 to 12
  unsigned day = 0;    // a day that exists in that month
  int hour = 0, minute = 0, second = 0;
};

// An HTTP "Date" value in any of the three forms a recipient must accept:
// "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete "Sunday, 06-Nov-94
// 08:49:37 GMT" (a two-digit year is taken for the one within 50 years of
// `thisYear`, never more than 50 years ahead) and "Sun Nov  6 08:49:37 1994".
// The weekday is not checked against the date. Anything else fails, with
// the reason.
tl::expected<HttpDate, Error> parseHttpDate(std::string_view text, int thisYear);

// The instant of `date`; fails for a year out of the clock's range (the
// nanosecond clock ends before 1678 and after 2261; this takes 1900 to 2200).
tl::expected<WallTime, Error> instantOf(const HttpDate& date);

}  // namespace platform
