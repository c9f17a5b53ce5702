/*
 * Keeps a settable time that sleepers move forward by the length of their sleep, and holds them
 * back until a permit, a pace condition or a release lets them go. Steps, releases and recorded
 * sleeps share one mutex and one condition variable, while the pace condition is polled without
 * the lock.
 */
#include "support/fake_time.h"

#include <cstdlib>
#include <ctime>
#include <thread>

namespace testsupport {

platform::WallTime FakeTime::now() {
  std::lock_guard l(mutex_);
  return now_;
}

void FakeTime::sleepFor(std::chrono::nanoseconds d) {
  if (mode_ == SleepMode::paced && !waitPaced()) return;
  {
    std::unique_lock l(mutex_);
    // In immediate mode release() changes nothing. In the others a released sleep ends here,
    // before it is recorded.
    if (mode_ != SleepMode::immediate && released_) return;
    // Recorded before the wait, so once waitForSleeps() sees the count, the test knows the sleeper
    // has arrived and can grant it a step.
    if (recording_) sleeps_.push_back(d);
    if (mode_ == SleepMode::stepped) {
      changed_.notify_all();
      changed_.wait(l, [&] { return permits_ > 0 || released_; });
      if (released_) return;
      // One permit ends one sleep, and permits add up: after step(2) two sleeps pass and the third
      // waits.
      --permits_;
    }
    now_ += std::chrono::duration_cast<platform::WallClock::duration>(d);
    changed_.notify_all();
  }
  if (onSleep) onSleep();
}

// False when the clock was released while waiting.
bool FakeTime::waitPaced() {
  std::function<bool()> mayMoveOn;
  {
    std::lock_guard l(mutex_);
    // Copied so the condition runs without the lock and may itself call now().
    mayMoveOn = mayMoveOn_;
  }
  for (;;) {
    {
      std::lock_guard l(mutex_);
      if (released_) return false;
    }
    if (mayMoveOn()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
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

void FakeTime::stopRecording() {
  std::lock_guard l(mutex_);
  recording_ = false;
}

void FakeTime::step(int n) {
  std::lock_guard l(mutex_);
  permits_ += n;
  changed_.notify_all();
}

bool FakeTime::waitForSleeps(std::size_t count) {
  std::unique_lock l(mutex_);
  return changed_.wait_for(l, std::chrono::seconds(60), [&] { return sleeps_.size() >= count; });
}

void FakeTime::paceBy(std::function<bool()> mayMoveOn) {
  std::lock_guard l(mutex_);
  mayMoveOn_ = std::move(mayMoveOn);
}

void FakeTime::release() {
  std::lock_guard l(mutex_);
  released_ = true;
  changed_.notify_all();
}

platform::WallTime utcTime(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  // sys_days counts from 1970-01-01, so 1970-01-02 00:00:01 becomes 86401 seconds after the epoch.
  auto d = sys_days{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                    std::chrono::day{static_cast<unsigned>(day)}};
  return platform::WallTime{d + hours{hour} + minutes{minute} + seconds{second}};
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  // had_ tells an unset TZ from an empty one, so the destructor knows whether to restore or unset
  // it.
  if (const char* old = std::getenv("TZ")) {
    had_ = true;
    previous_ = old;
  }
  ::setenv("TZ", tz, 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_) {
    ::setenv("TZ", previous_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace testsupport
