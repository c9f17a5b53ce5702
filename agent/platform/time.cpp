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
