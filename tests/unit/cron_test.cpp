/*
 * Checks a cron scheduler from its expression parser up to its threads. A table drives parse and
 * next over UTC instants under a chosen local zone, and a second group feeds parse text it must
 * refuse. The scheduler tests mostly run on a stepped clock: a test steps it, waits until the job
 * or sink log has grown, then waits for the scheduler's next sleep before stepping again. Job
 * threads write to the logs while the test thread reads them, so each log has its own mutex and
 * condition variable. The last tests use the default clock and the default sink.
 */
#include "platform/cron.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_time.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using platform::CronSchedule;
using platform::WallTime;
using testsupport::utcTime;

// One row: after and expected are UTC instants, while expression is matched against local time in
// tz. An empty expected means that no date ever matches, as with 30 February.
struct NextCase {
  const char* name;
  const char* tz;
  const char* expression;
  WallTime after;
  std::optional<WallTime> expected;
};

class NextFiring : public ::testing::TestWithParam<NextCase> {};

TEST_P(NextFiring, IsFirstMatchingSecondStrictlyAfter) {
  const NextCase& c = GetParam();
  // The zone must be in force while next runs. In Berlin in July, "0 0 12 * * *" means noon local
  // time, which is 10:00 UTC.
  testsupport::ScopedTimeZone tz(c.tz);
  auto schedule = CronSchedule::parse(c.expression);
  ASSERT_TRUE(schedule) << schedule.error().message();
  EXPECT_EQ(schedule->next(c.after), c.expected);
}

const NextCase kNextCases[] = {
    {"EveryMinuteFromMidMinute", "UTC", "*/60 * * * * *", utcTime(2026, 12, 15, 10, 0, 15) + 400ms,
     utcTime(2026, 12, 15, 10, 1, 0)},
    {"EveryMinuteStrictlyAfterAFiring", "UTC", "*/60 * * * * *", utcTime(2026, 12, 15, 10, 1, 0),
     utcTime(2026, 12, 15, 10, 2, 0)},
    {"EveryMinuteJustBeforeTheMinute", "UTC", "*/60 * * * * *", utcTime(2026, 12, 15, 10, 0, 59) + 999ms,
     utcTime(2026, 12, 15, 10, 1, 0)},
    {"EveryMinuteAcrossNewYear", "UTC", "*/60 * * * * *", utcTime(2026, 12, 31, 23, 59, 30),
     utcTime(2027, 1, 1, 0, 0, 0)},
    {"CommaList", "UTC", "0,30 * * * * *", utcTime(2026, 12, 15, 10, 0, 10), utcTime(2026, 12, 15, 10, 0, 30)},
    {"RangeWithStep", "UTC", "5 10-20/5 * * * *", utcTime(2026, 12, 15, 10, 11, 0), utcTime(2026, 12, 15, 10, 15, 5)},
    {"RangeWithStepWrapsToNextHour", "UTC", "5 10-20/5 * * * *", utcTime(2026, 12, 15, 10, 20, 5),
     utcTime(2026, 12, 15, 11, 10, 5)},
    {"StartWithStepRunsToMaximum", "UTC", "0 0 18/3 * * *", utcTime(2026, 12, 15, 21, 0, 0),
     utcTime(2026, 12, 16, 18, 0, 0)},
    {"DayOfWeekMonday", "UTC", "0 0 0 * * 1", utcTime(2026, 12, 15, 0, 0, 0), utcTime(2026, 12, 21, 0, 0, 0)},
    {"DayOfWeekSevenIsSunday", "UTC", "0 0 0 * * 7", utcTime(2026, 12, 15, 0, 0, 0), utcTime(2026, 12, 20, 0, 0, 0)},
    {"DayOfWeekRangeWeekdays", "UTC", "0 0 9 * * 1-5", utcTime(2026, 12, 18, 10, 0, 0), utcTime(2026, 12, 21, 9, 0, 0)},
    {"BothDayFieldsMatchEither", "UTC", "0 0 0 13 * 5", utcTime(2026, 1, 2, 0, 0, 0), utcTime(2026, 1, 9, 0, 0, 0)},
    {"DayOfWeekLeftOut", "UTC", "0 30 8 * *", utcTime(2026, 12, 15, 9, 0, 0), utcTime(2026, 12, 16, 8, 30, 0)},
    {"Day31SkipsShortMonths", "UTC", "0 0 0 31 * *", utcTime(2026, 4, 1, 0, 0, 0), utcTime(2026, 5, 31, 0, 0, 0)},
    {"LastSecondOfMonth", "UTC", "59 59 23 30 * *", utcTime(2026, 4, 30, 12, 0, 0), utcTime(2026, 4, 30, 23, 59, 59)},
    {"February29WaitsForLeapYear", "UTC", "0 0 12 29 2 *", utcTime(2026, 1, 1, 0, 0, 0),
     utcTime(2028, 2, 29, 12, 0, 0)},
    {"NeverMatches", "UTC", "0 0 0 30 2 *", utcTime(2026, 1, 1, 0, 0, 0), std::nullopt},
    // Berlin, spring: 02:00 CET becomes 03:00 CEST on 2026-03-29 (01:00 UTC).
    {"EveryMinuteOverSpringGap", "Europe/Berlin", "*/60 * * * * *", utcTime(2026, 3, 29, 0, 59, 30),
     utcTime(2026, 3, 29, 1, 0, 0)},
    {"LocalThreeOClockAfterSpringGap", "Europe/Berlin", "0 0 3 * * *", utcTime(2026, 3, 28, 23, 0, 0),
     utcTime(2026, 3, 29, 1, 0, 0)},
    {"MissingLocalTimeSkipsTheDay", "Europe/Berlin", "0 30 2 * * *", utcTime(2026, 3, 28, 12, 0, 0),
     utcTime(2026, 3, 30, 0, 30, 0)},
    {"LocalMidnightAfterShortDay", "Europe/Berlin", "0 0 0 30 * *", utcTime(2026, 3, 29, 0, 30, 0),
     utcTime(2026, 3, 29, 22, 0, 0)},
    // Berlin, autumn: 03:00 CEST becomes 02:00 CET on 2026-10-25 (01:00 UTC).
    {"RepeatedLocalTimeFirstPass", "Europe/Berlin", "0 30 2 * * *", utcTime(2026, 10, 24, 23, 0, 0),
     utcTime(2026, 10, 25, 0, 30, 0)},
    {"RepeatedLocalTimeSecondPass", "Europe/Berlin", "0 30 2 * * *", utcTime(2026, 10, 25, 0, 30, 0),
     utcTime(2026, 10, 25, 1, 30, 0)},
    {"EveryMinuteOverFallBack", "Europe/Berlin", "*/60 * * * * *", utcTime(2026, 10, 25, 0, 59, 30),
     utcTime(2026, 10, 25, 1, 0, 0)},
    {"LocalNoonInSummerTime", "Europe/Berlin", "0 0 12 * * *", utcTime(2026, 7, 1, 0, 0, 0),
     utcTime(2026, 7, 1, 10, 0, 0)},
    // The largest step an int holds: only the first value of the range
    // matches, and stepping past the end must not overflow.
    {"LargestStepFromLastSecond", "UTC", "59/2147483647 * * * * *", utcTime(2026, 12, 15, 10, 0, 15),
     utcTime(2026, 12, 15, 10, 0, 59)},
    {"LargestStepOverWholeField", "UTC", "*/2147483647 * * * * *", utcTime(2026, 12, 15, 10, 0, 15),
     utcTime(2026, 12, 15, 10, 1, 0)},
    {"LargestStepOnRangeAndLastDay", "UTC", "0 30-59/2147483647 23/2147483647 31/2147483647 12/2147483647 *",
     utcTime(2026, 1, 1, 0, 0, 0), utcTime(2026, 12, 31, 23, 30, 0)},
    {"LargestStepInDayOfWeek", "UTC", "0 0 0 * * 6/2147483647", utcTime(2026, 12, 15, 0, 0, 0),
     utcTime(2026, 12, 19, 0, 0, 0)},
};

// The row's name becomes part of the test name, so googletest needs it to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, NextFiring, ::testing::ValuesIn(kNextCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CronParse, RejectsMalformedExpressions) {
  // Four fields are too few and seven too many, but five are accepted, as DayOfWeekLeftOut shows.
  // Most of the others sit just outside a limit: second 60, day 0, month 13, weekday 8, and step
  // 2147483648, one above the largest step the table accepts.
  const char* bad[] = {"",
                       "* * * *",
                       "* * * * * * *",
                       "60 * * * * *",
                       "*/0 * * * * *",
                       "a * * * * *",
                       "5-1 * * * * *",
                       "* * * 0 * *",
                       "* * * * 13 *",
                       "* * * * * 8",
                       "1,,2 * * * * *",
                       "1-2-3 * * * * *",
                       "*/x * * * * *",
                       "-1 * * * * *",
                       "1/2/3 * * * * *",
                       "*/2147483648 * * * * *",
                       "*/-1 * * * * *"};
  for (const char* expr : bad) {
    auto r = CronSchedule::parse(expr);
    EXPECT_FALSE(r) << "accepted: \"" << expr << "\"";
    // EXPECT_FALSE does not end the test, so error() is read only when parsing really failed.
    if (!r) {
      EXPECT_NE(r.error().message().find("bad cron expression"), std::string::npos) << r.error().message();
    }
  }
}

TEST(CronFailureEntry, HasLocalStampFixedTextDescriptionAndBoundedTrace) {
  testsupport::ScopedTimeZone tz("Europe/Berlin");
  std::string trace(200000, 't');
  // 10:02:03 UTC in July is 12:02:03 in Berlin, which shows that the stamp is local time.
  std::string entry = platform::cronFailureEntry(utcTime(2026, 7, 1, 10, 2, 3), "disk exploded", trace);
  const std::string head = "2026/07/01 12:02:03 cron: running a scheduled job failed: disk exploded\n";
  ASSERT_EQ(entry.substr(0, head.size()), head);
  // The 200000 characters are cut to exactly the limit. The limit covers the trace alone, not the
  // head, and nothing is added after the cut.
  EXPECT_EQ(entry.size() - head.size(), platform::kCronTraceLimit);
}

// Records what a job saw; lets the test wait for the n-th run.
struct JobLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<WallTime> runs;

  void record(WallTime t) {
    std::lock_guard l(mutex);
    runs.push_back(t);
    changed.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock l(mutex);
    // The predicate also counts runs recorded before the wait began, so no wake-up can be missed.
    // After ten seconds the result is false, and the test fails instead of hanging. True means at
    // least n runs, not exactly n.
    return changed.wait_for(l, 10s, [&] { return runs.size() >= n; });
  }
  std::vector<WallTime> snapshot() {
    std::lock_guard l(mutex);
    return runs;
  }
};

struct SinkLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entries;

  // The returned function keeps a pointer to this object, so the log must outlive whatever holds
  // the function.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view e) {
      std::lock_guard l(mutex);
      // Stores a copy of the text, so an entry stays valid when the buffer behind the view is
      // gone.
      entries.emplace_back(e);
      changed.notify_all();
    };
  }
  bool waitFor(std::size_t n) {
    std::unique_lock l(mutex);
    return changed.wait_for(l, 10s, [&] { return entries.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard l(mutex);
    return entries;
  }
};

class CronRun : public ::testing::Test {
 protected:
  // Ends the scheduler while all members still exist. This matters for jobs, which is declared
  // after cron and so is destroyed before it, though job threads write to it. The two counts check
  // that stop left no thread behind.
  void TearDown() override {
    clock.release();
    cron.stop();
    EXPECT_EQ(cron.jobThreads(), 0u);
    EXPECT_EQ(cron.runningJobs(), 0u);
  }

  testsupport::ScopedTimeZone tz{"UTC"};
  // Starting off a minute boundary makes the first sleep shorter than the later ones.
  testsupport::StepClock clock{utcTime(2026, 12, 15, 10, 0, 15) + 400ms};
  SinkLog sink;
  // Must come after clock and sink: it is given pointers to both, and members are destroyed in
  // reverse order.
  platform::Cron cron{platform::Cron::Options{&clock, sink.sink()}};
  JobLog jobs;
};

TEST_F(CronRun, FiresAtEveryMinuteStartOnItsOwnThread) {
  // Despite its name, this is the id of the test's own thread, on which the job must not run.
  const auto loopThread = std::this_thread::get_id();
  std::atomic<bool> ranOnTestThread{false};
  ASSERT_TRUE(cron.addFunc("*/60 * * * * *", [&] {
    if (std::this_thread::get_id() == loopThread) ranOnTestThread = true;
    jobs.record(clock.now());
  }));
  cron.start();
  // The scheduler sleeps on another thread, so its first sleep has to be awaited before it can be
  // read.
  ASSERT_TRUE(clock.waitForSleeps(1));
  // From 10:00:15.400 to 10:01:00 is 44.6 seconds.
  EXPECT_EQ(clock.sleeps()[0], 44600ms);

  // Step i causes run i and then sleep i + 1. Waiting for the run keeps the clock still until the
  // job has read it; waiting for the sleep makes sure that the next step finds the scheduler
  // asleep again.
  for (int i = 1; i <= 3; ++i) {
    clock.step();
    ASSERT_TRUE(jobs.waitFor(i));
    ASSERT_TRUE(clock.waitForSleeps(i + 1));
  }
  EXPECT_EQ(jobs.snapshot(), (std::vector<WallTime>{utcTime(2026, 12, 15, 10, 1, 0), utcTime(2026, 12, 15, 10, 2, 0),
                                                    utcTime(2026, 12, 15, 10, 3, 0)}));
  EXPECT_FALSE(ranOnTestThread);
  EXPECT_TRUE(sink.snapshot().empty());
}

TEST_F(CronRun, OneStandingThreadServesFiringsThatFindItIdle) {
  std::mutex m;
  std::vector<pid_t> threads;  // kernel thread ids: never handed out again soon, unlike std::thread ids
  ASSERT_TRUE(cron.addFunc("*/60 * * * * *", [&] {
    {
      // The id is stored before the run is recorded, so once waitFor(i) succeeds, i ids are
      // present.
      std::lock_guard l(m);
      threads.push_back(::gettid());
    }
    jobs.record(clock.now());
  }));
  cron.start();
  for (int i = 1; i <= 4; ++i) {
    clock.step();
    ASSERT_TRUE(jobs.waitFor(i));
    ASSERT_TRUE(clock.waitForSleeps(i + 1));
    // A run is recorded from inside the job, so its thread may still be busy when waitFor returns.
    // The next firing would then find no idle thread and start a second one, so wait until no job
    // is running.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (cron.runningJobs() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(cron.jobThreads(), 1u);
  }
  std::lock_guard l(m);
  ASSERT_EQ(threads.size(), 4u);
  for (pid_t t : threads) EXPECT_EQ(t, threads[0]);
  EXPECT_NE(threads[0], ::gettid());
}

TEST_F(CronRun, LateFiringRunsOnceAndNextIsCountedFromActualTime) {
  ASSERT_TRUE(cron.addFunc("*/60 * * * * *", [&] { jobs.record(clock.now()); }));
  cron.start();
  clock.step();
  ASSERT_TRUE(jobs.waitFor(1));
  ASSERT_TRUE(clock.waitForSleeps(2));  // sleeping towards 10:02:00

  // The clock goes from 10:01:00 to 10:06:30, and the step adds the 60 seconds of the pending
  // sleep, giving 10:07:30. The minutes from 10:02 to 10:07 thus result in one run, not six.
  clock.advance(5min + 30s);  // the machine was suspended
  clock.step();               // wakes at 10:07:30
  ASSERT_TRUE(jobs.waitFor(2));
  ASSERT_TRUE(clock.waitForSleeps(3));
  EXPECT_EQ(clock.sleeps()[2], 30s);  // towards 10:08:00
  clock.step();
  ASSERT_TRUE(jobs.waitFor(3));
  EXPECT_EQ(jobs.snapshot(), (std::vector<WallTime>{utcTime(2026, 12, 15, 10, 1, 0), utcTime(2026, 12, 15, 10, 7, 30),
                                                    utcTime(2026, 12, 15, 10, 8, 0)}));
}

TEST_F(CronRun, ThrowingJobIsReportedOnceAndSchedulerGoesOn) {
  std::atomic<int> calls{0};
  ASSERT_TRUE(cron.addFunc("*/60 * * * * *", [&] {
    int n = ++calls;
    // Recorded before the throw, so the failing run counts as the first and waitFor(2) means the
    // run after it.
    jobs.record(clock.now());
    if (n == 1) throw std::runtime_error("collector exploded");
  }));
  cron.start();
  clock.step();
  // The clock must not move before the entry is written, since its stamp is expected to be
  // 10:01:00.
  ASSERT_TRUE(sink.waitFor(1));
  clock.step();
  ASSERT_TRUE(jobs.waitFor(2));
  ASSERT_TRUE(clock.waitForSleeps(3));

  auto entries = sink.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  const std::string head = "2026/12/15 10:01:00 cron: running a scheduled job failed: collector exploded\n";
  ASSERT_EQ(entries[0].substr(0, head.size()), head);
  // The trace's content is not fixed, so only its presence and its upper limit are checked.
  std::string trace = entries[0].substr(head.size());
  EXPECT_FALSE(trace.empty());
  EXPECT_LE(trace.size(), platform::kCronTraceLimit);
}

TEST_F(CronRun, NonStandardExceptionIsContainedToo) {
  // An int is not a std::exception and has no what(), so the entry carries a fixed description
  // instead.
  ASSERT_TRUE(cron.addFunc("*/60 * * * * *", [] { throw 42; }));
  cron.start();
  clock.step();
  ASSERT_TRUE(sink.waitFor(1));
  EXPECT_NE(sink.snapshot()[0].find("running a scheduled job failed: unknown exception\n"), std::string::npos);
}

TEST_F(CronRun, DoesNotWaitForARunningJobAndJoinsFinishedOnes) {
  std::mutex gate;
  // Taken before the scheduler starts, so the first run is sure to block. Declared after gate, it
  // also unlocks before gate is destroyed when an ASSERT leaves the test early.
  std::unique_lock holdFirst(gate);
  std::atomic<int> started{0};
  ASSERT_TRUE(cron.addFunc("*/60 * * * * *", [&] {
    // The guard lives only for this if statement: the first run passes through the gate and
    // records itself afterwards, without holding it.
    if (++started == 1) std::lock_guard wait(gate);  // the first run hangs until released
    jobs.record(clock.now());
  }));
  cron.start();
  clock.step();
  ASSERT_TRUE(clock.waitForSleeps(2));
  for (int i = 0; i < 20; ++i) {
    clock.step();
    // The hung first run has not recorded anything, so after this step i + 1 runs are logged. Two
    // sleeps were already counted before the loop, hence i + 3.
    ASSERT_TRUE(jobs.waitFor(i + 1));
    ASSERT_TRUE(clock.waitForSleeps(i + 3));
  }
  // Only the hung run is still going; its finished successors are joined
  // when the next firing starts a thread.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cron.runningJobs() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(cron.runningJobs(), 1u);
  clock.step();
  ASSERT_TRUE(jobs.waitFor(21));
  EXPECT_EQ(cron.jobThreads(), 2u);  // the hung run and the newest one
  holdFirst.unlock();
  // There were 22 firings: the hung one, 20 in the loop and one more. The last record comes from
  // the hung run, which must be past the local gate before this body returns.
  ASSERT_TRUE(jobs.waitFor(22));
}

TEST_F(CronRun, JobAddedBadlyIsRefused) {
  // Four fields are refused when the job is added, and the message gives the count. The scheduler
  // is never started here, so TearDown also covers stop without start.
  auto r = cron.addFunc("*/60 * * *", [] {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("found 4"), std::string::npos) << r.error().message();
}

TEST(CronRealClock, StopEndsAWaitingSchedulerPromptly) {
  platform::Cron cron;
  // Matches only midnight on 1 January, so the scheduler has a long real wait ahead.
  ASSERT_TRUE(cron.addFunc("0 0 0 1 1 *", [] {}));
  cron.start();
  cron.stop();  // would hang for up to a year if the real wait could not be interrupted
  EXPECT_EQ(cron.jobThreads(), 0u);
}

TEST(CronDefaultSink, WritesTheEntryToStandardError) {
  testsupport::TempDir dir;
  std::string path = dir.file("stderr.txt");
  // Sends anything still buffered to the old target before descriptor 2 is pointed at the file.
  std::fflush(stderr);
  int saved = ::dup(2);
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ::dup2(::fileno(f), 2);
  {
    // This block ends the scheduler before standard error is restored, so the entry lands in the
    // file.
    testsupport::StepClock clock(utcTime(2026, 12, 15, 10, 0, 15));
    // The empty sink selects the default one, which writes to standard error.
    platform::Cron cron(platform::Cron::Options{&clock, {}});
    std::atomic<bool> ran{false};
    ASSERT_TRUE(cron.addFunc("*/60 * * * * *", [&] {
      ran = true;
      throw std::runtime_error("boom");
    }));
    cron.start();
    clock.step();
    // The second sleep shows that the first firing has been handled.
    ASSERT_TRUE(clock.waitForSleeps(2));
    clock.release();
    cron.stop();
    EXPECT_TRUE(ran);
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(f);
  std::string text = dir.read("stderr.txt");
  // "YYYY/MM/DD HH:MM:SS " then the fixed text.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  // Also makes sure that text[i] below stays within the string.
  ASSERT_GT(text.size(), shape.size()) << text;
  // No zone is set in this test, so the local hour depends on the machine; only digits and
  // separators are compared.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
    } else {
      EXPECT_EQ(text[i], shape[i]) << text;
    }
  }
  // rfind with position 0 matches only at the start, so a trace may follow the fixed text.
  EXPECT_EQ(text.substr(shape.size()).rfind("cron: running a scheduled job failed: boom\n", 0), 0u) << text;
}

}  // namespace
