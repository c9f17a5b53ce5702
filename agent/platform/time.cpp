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
  static SystemTime instance;
  return instance;
}

std::int64_t wholeSecondMillis(WallTime t) {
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
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

tl::expected<WallTime, Error> parseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions, 29 characters.
  constexpr std::string_view kShape = "Www, DD Mmm YYYY HH:MM:SS GMT";
  auto bad = [&] { return fail("not an HTTP date (expected the form \"" + std::string(kShape) + "\")"); };
  if (text.size() != kShape.size()) return bad();
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  bool dayKnown = false;
  for (auto d : kDays) dayKnown = dayKnown || text.substr(0, 3) == d;
  if (!dayKnown || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return bad();
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (text.substr(8, 3) == kMonths[i]) month = i + 1;
  int day = digitsAt(text, 5, 2), year = digitsAt(text, 12, 4);
  int hour = digitsAt(text, 17, 2), minute = digitsAt(text, 20, 2), second = digitsAt(text, 23, 2);
  if (month == 0 || day < 0 || year < 0 || hour < 0 || minute < 0 || second < 0) return bad();
  // The clock's own range (nanoseconds in 64 bits) ends before 1678 and
  // after 2261; a server's date far outside today's is no date at all.
  if (year < 1900 || year > 2200) return fail(std::string("HTTP date with a year out of range"));
  // 60 is a leap second.
  if (hour > 23 || minute > 59 || second > 60) return fail(std::string("HTTP date with a time out of range"));
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return fail(std::string("HTTP date with a day that does not exist"));
  return WallTime(std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(hour) +
                  std::chrono::minutes(minute) + std::chrono::seconds(second));
}

}  // namespace platform
