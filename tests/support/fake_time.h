#pragma once
// A clock that only moves when someone sleeps on it (or the caller says so).
// How a sleep ends is chosen per clock: at once, when a test grants a step,
// or when a pace condition allows it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/time.h"

namespace testsupport {

enum class SleepMode {
  immediate,  // a sleep moves the clock on at once
  stepped,    // a sleep waits until step() grants it, then moves the clock on
  paced,      // a sleep waits until the pace condition holds, then moves the clock on
};

class FakeTime : public platform::TimeSource {
 public:
  explicit FakeTime(platform::WallTime start = platform::WallTime{}, SleepMode mode = SleepMode::immediate)
      : mode_(mode), now_(start) {}
  platform::WallTime now() override;
  void sleepFor(std::chrono::nanoseconds d) override;
  // Moves the clock without a sleep (a late wake-up, a suspended machine).
  void advance(std::chrono::nanoseconds d);
  void set(platform::WallTime t);
  std::vector<std::chrono::nanoseconds> sleeps() const;
  // From now on sleeps are not recorded, so a long soak does not grow.
  void stopRecording();
  // Runs after each sleep has moved the clock, outside the clock's lock
  // (e.g. to rewrite a fixture between two readings). Set it before
  // anything sleeps.
  std::function<void()> onSleep;

  // Stepped: lets `n` more sleeps end.
  void step(int n = 1);
  // Waits until `count` sleeps have been recorded; false after 60 s (a
  // generous bound: sanitizer builds on a busy machine are slow).
  bool waitForSleeps(std::size_t count);
  // Paced: the condition a sleep waits for; it is polled, outside the
  // clock's lock, so it may look at anything but this clock's sleeps.
  void paceBy(std::function<bool()> mayMoveOn);
  // Stepped or paced: every waiting and later sleep returns at once without
  // moving the clock, so whatever sleeps on it can be stopped.
  void release();

 private:
  bool waitPaced();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  const SleepMode mode_;
  platform::WallTime now_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  bool recording_ = true;
  int permits_ = 0;
  bool released_ = false;
  std::function<bool()> mayMoveOn_ = [] { return true; };
};

// A clock for driving schedulers step by step: every sleep is recorded and
// then waits until the test grants a step.
class StepClock : public FakeTime {
 public:
  explicit StepClock(platform::WallTime start) : FakeTime(start, SleepMode::stepped) {}
};

// A UTC calendar time as a wall-clock point.
platform::WallTime utcTime(int year, int month, int day, int hour, int minute, int second);

// Sets TZ for its lifetime and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_ = false;
  std::string previous_;
};

}  // namespace testsupport
