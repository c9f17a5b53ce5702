/*
 * Supplies the process-wide clock, turns instants into epoch milliseconds, local calendar fields
 * and line stamps, and reads HTTP dates. A date takes two steps: parseHttpDate matches the text
 * against one of three fixed layouts and yields checked calendar fields, and instantOf turns those
 * into a point on the wall clock. The current year matters only for placing a two-digit one.
 */
#include "platform/time.h"

#include <thread>

namespace platform {
namespace {
class SystemTime final : public TimeSource {
 public:
  WallTime now() override { return WallClock::now(); }
  void sleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

TimeSource& systemTime() {
  // Built on the first call, which C++ makes thread-safe, and shared by every caller.
  static SystemTime instance;
  return instance;
}

std::int64_t wholeSecondMillis(WallTime t) {
  // Floor rounds towards the past before the epoch too, where a plain cast would round towards it:
  // -1.5 s gives -2000, not -1000.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<std::int64_t>(secs) * 1000;
}

std::tm localCalendar(WallTime t) {
  std::time_t tt = WallClock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string localLineStamp(WallTime t) {
  std::tm tm = localCalendar(t);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(stamp, n);
}

}  // namespace platform

namespace platform {
namespace {

// The value of `n` digits at `at`, or -1.
int digitsAt(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    // Signs and spaces fail as well, so -1 can only mean failure.
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

tl::expected<HttpDate, Error> parseHttpDate(std::string_view text, int thisYear) {
  auto bad = [] {
    return fail(std::string(
        "not an HTTP date (expected \"Sun, 06 Nov 1994 08:49:37 GMT\", \"Sunday, 06-Nov-94 08:49:37 GMT\" or \"Sun "
        "Nov  6 08:49:37 1994\")"));
  };
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kLongDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                   "Friday", "Saturday", "Sunday"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto known = [](std::string_view word, const auto& names) {
    for (std::string_view n : names)
      if (word == n) return true;
    return false;
  };
  auto monthAt = [&](std::size_t at) -> unsigned {
    for (unsigned i = 0; i < 12; ++i)
      if (text.substr(at, 3) == kMonths[i]) return i + 1;
    return 0;
  };
  // "HH:MM:SS" at `at`.
  auto clockAt = [&](std::size_t at, HttpDate& d) {
    if (text.size() < at + 8 || text[at + 2] != ':' || text[at + 5] != ':') return false;
    d.hour = digitsAt(text, at, 2);
    d.minute = digitsAt(text, at + 3, 2);
    d.second = digitsAt(text, at + 6, 2);
    return d.hour >= 0 && d.minute >= 0 && d.second >= 0;
  };
  HttpDate d;
  int day = -1;
  // The comma picks the layout: at 3 after a short weekday, elsewhere after a long one, absent in
  // the form that ends with the year.
  const std::size_t comma = text.find(',');
  if (comma == 3) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    if (text.size() != 29 || !known(text.substr(0, 3), kDays) || text.substr(3, 2) != ", " || text[7] != ' ' ||
        text[11] != ' ' || text[16] != ' ' || text.substr(25) != " GMT" || !clockAt(17, d))
      return bad();
    day = digitsAt(text, 5, 2);
    d.month = monthAt(8);
    d.year = digitsAt(text, 12, 4);
  } else if (comma != std::string_view::npos) {
    // "Sunday, 06-Nov-94 08:49:37 GMT"
    std::string_view rest = text.substr(comma);
    // From the comma on, this form has 24 characters, so the offsets below hold whatever the
    // weekday's length.
    if (!known(text.substr(0, comma), kLongDays) || rest.size() != 24 || rest.substr(0, 2) != ", " || rest[4] != '-' ||
        rest[8] != '-' || rest[11] != ' ' || rest.substr(20) != " GMT")
      return bad();
    // monthAt and clockAt capture `text` by reference, so from here they too count from the comma:
    // month at 5, clock at 12.
    text = rest;
    if (!clockAt(12, d)) return bad();
    day = digitsAt(text, 2, 2);
    d.month = monthAt(5);
    int yy = digitsAt(text, 9, 2);
    // Left unchecked, -1 would pass for a year: 2000 - 1 is 1999.
    if (yy < 0) return bad();
    d.year = thisYear - thisYear % 100 + yy;
    // With thisYear 2024, 94 starts as 2094, past 2074, and becomes 1994, while 74 stays 2074.
    // With thisYear 2080, 10 starts as 2010, not after 2030, and becomes 2110.
    if (d.year > thisYear + 50) d.year -= 100;
    else if (d.year <= thisYear - 50) d.year += 100;  // nearer ahead than behind
  } else {
    // "Sun Nov  6 08:49:37 1994"
    if (text.size() != 24 || !known(text.substr(0, 3), kDays) || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' ||
        text[19] != ' ' || !clockAt(11, d))
      return bad();
    day = text[8] == ' ' ? digitsAt(text, 9, 1) : digitsAt(text, 8, 2);
    d.month = monthAt(4);
    d.year = digitsAt(text, 20, 4);
  }
  // Catches the helpers' failure marks, 0 and -1, before `day` is cast to unsigned.
  if (d.month == 0 || day < 0 || d.year < 0) return bad();
  // 60 is a leap second.
  if (d.hour > 23 || d.minute > 59 || d.second > 60) return fail(std::string("HTTP date with a time out of range"));
  d.day = static_cast<unsigned>(day);
  std::chrono::year_month_day ymd{std::chrono::year{d.year}, std::chrono::month{d.month}, std::chrono::day{d.day}};
  // Refuses day 0, 31 April, or 29 February outside a leap year.
  if (!ymd.ok()) return fail(std::string("HTTP date with a day that does not exist"));
  return d;
}

tl::expected<WallTime, Error> instantOf(const HttpDate& date) {
  if (date.year < 1900 || date.year > 2200)
    return fail("HTTP date in the year " + std::to_string(date.year) + ", out of range");
  std::chrono::year_month_day ymd{std::chrono::year{date.year}, std::chrono::month{date.month},
                                  std::chrono::day{date.day}};
  // The fields add up as durations, so a leap second runs on: 23:59:60 gives midnight of the next
  // day.
  return WallTime(std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(date.hour) +
                  std::chrono::minutes(date.minute) + std::chrono::seconds(date.second));
}

}  // namespace platform
