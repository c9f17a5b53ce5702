#pragma once
// A clock that only moves when someone sleeps on it (or the test says so).

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/time.h"

namespace testsupport {

class FakeTime : public platform::TimeSource {
 public:
  explicit FakeTime(platform::WallTime start = platform::WallTime{}) : now_(start) {}
  platform::WallTime now() override;
  void sleepFor(std::chrono::nanoseconds d) override;  // advances the clock at once
  void advance(std::chrono::nanoseconds d);
  void set(platform::WallTime t);
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  mutable std::mutex mutex_;
  platform::WallTime now_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// A UTC calendar time as a wall-clock point.
platform::WallTime utcTime(int year, int month, int day, int hour, int minute, int second);

}  // namespace testsupport
