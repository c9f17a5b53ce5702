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

}  // namespace platform
