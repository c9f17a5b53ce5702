#pragma once
// A fake clock for driving schedulers step by step: every sleepFor call
// is recorded and then waits until the test grants a step, after which
// the clock moves on by the requested time. Once released, sleeps return
// at once without moving the clock (so a scheduler can be stopped).

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/time.h"

namespace testsupport {

class StepClock : public platform::TimeSource {
 public:
  explicit StepClock(platform::WallTime start) : now_(start) {}

  platform::WallTime now() override {
    std::lock_guard l(mutex_);
    return now_;
  }

  void sleepFor(std::chrono::nanoseconds d) override {
    std::unique_lock l(mutex_);
    if (released_) return;
    sleeps_.push_back(d);
    changed_.notify_all();
    changed_.wait(l, [&] { return permits_ > 0 || released_; });
    if (released_) return;
    --permits_;
    now_ += std::chrono::duration_cast<platform::WallClock::duration>(d);
  }

  // Lets `n` more sleeps end.
  void step(int n = 1) {
    std::lock_guard l(mutex_);
    permits_ += n;
    changed_.notify_all();
  }

  // Moves the clock without a sleep (a late wake-up, a suspended machine).
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard l(mutex_);
    now_ += std::chrono::duration_cast<platform::WallClock::duration>(d);
  }

  // Waits until `count` sleeps have been requested; false after 60 s (a
  // generous bound: sanitizer builds on a busy machine are slow).
  bool waitForSleeps(std::size_t count) {
    std::unique_lock l(mutex_);
    return changed_.wait_for(l, std::chrono::seconds(60), [&] { return sleeps_.size() >= count; });
  }

  void release() {
    std::lock_guard l(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard l(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  platform::WallTime now_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  int permits_ = 0;
  bool released_ = false;
};

// Sets TZ for its lifetime and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      had_ = true;
      previous_ = old;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      ::setenv("TZ", previous_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_ = false;
  std::string previous_;
};

}  // namespace testsupport
