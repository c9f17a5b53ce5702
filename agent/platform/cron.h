#pragma once
// A small cron-style scheduler working in the host's local time zone.
//
// Expressions have six blank-separated fields: second, minute, hour, day
// of month, month, day of week (0-6, Sunday 0; 7 also means Sunday). The
// day-of-week field may be left out. Each field is a comma list of items;
// an item is "*" (or "?"), a number, a range "a-b", optionally followed
// by "/n" (every n-th value of the range; "a/n" runs from a to the field's
// maximum). When both day fields are restricted a day matching either one
// matches, as in classic cron; a field written as a bare "*" does not
// restrict.
//
// A firing never waits for a job. It hands the job to the scheduler's
// standing job thread when that is idle (the usual case: a job done
// within the minute), and starts a thread of its own for it only while
// the standing one is still busy with an earlier job. A job that throws is contained: one entry goes to the error sink
// (standard error by default) and the scheduler carries on.

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/time.h"

namespace platform {

class CronSchedule {
 public:
  static tl::expected<CronSchedule, Error> parse(std::string_view expression);

  // The first whole second strictly after `after` that matches, in local
  // time; none when nothing matches within the next five years.
  std::optional<WallTime> next(WallTime after) const;

 private:
  bool dayMatches(int mday, int wday) const;

  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> daysOfMonth_;
  std::bitset<13> months_;
  std::bitset<7> daysOfWeek_;
  bool domStar_ = false;
  bool dowStar_ = false;
};

// Longest trace written after a failed job.
inline constexpr std::size_t kCronTraceLimit = 65536;

// The entry written for a job that failed: local "YYYY/MM/DD HH:MM:SS ",
// the fixed text, the description, a line break and the trace (cut to
// kCronTraceLimit bytes).
std::string cronFailureEntry(WallTime when, std::string_view description, std::string_view trace);

class Cron {
 public:
  struct Options {
    TimeSource* time = nullptr;                            // null: the real clock
    std::function<void(std::string_view)> errorSink = {};  // null: standard error
    // Its threads' name: the loop's, and with "-job" the jobs'.
    std::string name = "cron";
  };

  Cron();
  explicit Cron(Options options);
  ~Cron();  // stop()
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds a job; fails with a readable reason for a malformed expression.
  // Jobs added after start() take effect from the next wake-up.
  tl::expected<void, Error> addFunc(std::string_view expression, std::function<void()> job);

  // Starts firing on a thread of its own and returns at once.
  void start();

  // Stops firing, then waits for the scheduler thread and every job
  // still running. Used by tests and tools; the agent never stops it.
  void stop();

  // Job threads started and not yet joined: the standing one once it is
  // started, and those of firings that found it busy (finished ones are
  // joined at the next firing).
  std::size_t jobThreads() const;

  // Jobs started whose function has not returned yet.
  std::size_t runningJobs() const { return running_.load(std::memory_order_acquire); }

 private:
  struct Entry {
    CronSchedule schedule;
    std::function<void()> job;
    std::optional<WallTime> next;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void loop();
  void launch(const std::function<void()>& job);
  void standingLoop();
  void runJob(const std::function<void()>& job);
  void reapFinished();
  void waitFor(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d);

  Options options_;
  TimeSource& time_;
  bool realClock_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> entries_;
  std::list<Worker> workers_;
  std::atomic<std::size_t> running_{0};
  bool started_ = false;
  bool stopping_ = false;
  std::thread loopThread_;
  // The standing job thread and the job handed to it, under mutex_.
  std::thread standing_;
  std::condition_variable standingWake_;
  std::function<void()> handed_;
  bool standingBusy_ = false;
};

}  // namespace platform
