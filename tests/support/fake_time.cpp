#include "support/fake_time.h"

namespace testsupport {

platform::WallTime FakeTime::now() {
  std::lock_guard l(mutex_);
  return now_;
}

void FakeTime::sleepFor(std::chrono::nanoseconds d) {
  std::lock_guard l(mutex_);
  sleeps_.push_back(d);
  now_ += std::chrono::duration_cast<platform::WallClock::duration>(d);
}

void FakeTime::advance(std::chrono::nanoseconds d) {
  std::lock_guard l(mutex_);
  now_ += std::chrono::duration_cast<platform::WallClock::duration>(d);
}

void FakeTime::set(platform::WallTime t) {
  std::lock_guard l(mutex_);
  now_ = t;
}

std::vector<std::chrono::nanoseconds> FakeTime::sleeps() const {
  std::lock_guard l(mutex_);
  return sleeps_;
}

platform::WallTime utcTime(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  auto d = sys_days{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                    std::chrono::day{static_cast<unsigned>(day)}};
  return platform::WallTime{d + hours{hour} + minutes{minute} + seconds{second}};
}

}  // namespace testsupport
