/*
 * Drives a collection schedule with five fake collectors and a clock moved by the tests, then
 * checks the raw-sample queue, the batch queue and the log. A run takes the collectors in list
 * order and posts samples as it goes; the sixth completed run also hands over one batch per
 * collector and sets the counter back to 0. Tests call run() first and advance the clock
 * afterwards, because the clock decides which minute the samples carry. The last test starts the
 * real scheduler on a stepped clock and checks when runs fire and how a failed one is reported.
 */
#include "jov/service/collect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_logger.h"
#include "support/fake_time.h"
#include "support/reporter_rig.h"

namespace {

using namespace std::chrono_literals;
using model::InputMetricPtr;
using model::InputMetricSlice;
using testsupport::utcTime;

// Returns a sample holding {name: call number}; can fail or hang on a
// chosen call.
class FakeCollector : public collectors::CollectorInterface {
 public:
  explicit FakeCollector(std::string name) : name_(std::move(name)) {}

  InputMetricPtr Collect(std::int64_t collectTime) override {
    // Call numbers start at 1, so the default 0 in the three switches matches no call. A call that
    // throws or returns nullptr still uses up its number: with failOnCall = 3, the next sample
    // holds 4.
    int n = ++calls_;
    if (n == failOnCall) throw std::runtime_error(name_ + " unavailable");
    if (n == hangOnCall) {
      // Tells the test that the run is now inside this collector, then blocks until the test sets
      // release. A promise can be set only once, which holds here because n differs from call to
      // call.
      entered.set_value();
      release.get_future().wait();
    }
    if (n == emptyOnCall) return nullptr;
    auto s = std::make_shared<model::InputMetric>();
    s->CollectTime = collectTime;
    s->Data[name_] = n;
    return s;
  }

  int calls() const { return calls_; }

  // Plain ints that Collect reads on whatever thread runs it, so they have to be set before the
  // run starts.
  int failOnCall = 0;
  int hangOnCall = 0;
  int emptyOnCall = 0;
  std::promise<void> entered;
  std::promise<void> release;

 private:
  std::string name_;
  // Atomic because a test reads the count while another thread is still inside Collect.
  std::atomic<int> calls_{0};
};

const std::vector<std::string> kNames = {"cpu", "mem", "disk", "net", "load"};

// Samples are stamped in whole seconds: a run at 10:01:00.700 is expected to carry the value for
// 10:01:00.
std::int64_t ms(platform::WallTime t) { return platform::wholeSecondMillis(t); }

// Gives each test its own queues, logs and five fakes. Both fakes and list point at the same
// objects, so a switch set through fakes changes what the schedule calls. A test that needs a
// smaller raw queue has to replace data before it builds its schedule.
class CollectRuns : public ::testing::Test {
 protected:
  CollectRuns() {
    for (const auto& n : kNames) {
      fakes.push_back(std::make_shared<FakeCollector>(n));
      list.push_back(fakes.back());
    }
  }

  // Takes exactly the samples waiting on the raw queue.
  std::vector<InputMetricPtr> drainRaw() {
    // The loop ends at the first empty answer, so an empty queue gives an empty vector. Draining
    // after a run keeps its samples apart from those of the next.
    std::vector<InputMetricPtr> out;
    while (auto s = data->tryTake()) out.push_back(*s);
    return out;
  }
  std::vector<InputMetricSlice> drainBatches() {
    std::vector<InputMetricSlice> out;
    while (auto b = agData->tryTake()) out.push_back(*b);
    return out;
  }

  testsupport::CapturedChannels logs;
  std::vector<std::shared_ptr<FakeCollector>> fakes;
  service::CollectorList list;
  std::shared_ptr<model::SampleQueue> data = std::make_shared<model::SampleQueue>(100);
  std::shared_ptr<model::BatchQueue> agData = std::make_shared<model::BatchQueue>(100);
};

TEST_F(CollectRuns, TwelveRunsPostSamplesAndHandOverWindowsEverySixthRun) {
  // The 700 ms stay in place through the 60 s steps, so the CollectTime checks also cover the
  // dropping of the fraction.
  testsupport::FakeTime clock(utcTime(2026, 12, 15, 10, 1, 0) + 700ms);
  service::CollectSchedule schedule(list, data, agData, clock, *logs.jov);

  // rawByRun[run][collector]
  std::vector<std::vector<InputMetricPtr>> rawByRun(13);
  InputMetricSlice keptBatch;  // collector 0's first batch, checked again at the end
  for (int run = 1; run <= 12; ++run) {
    const std::int64_t runTime = ms(utcTime(2026, 12, 15, 10, run, 0));
    schedule.run();

    auto raw = drainRaw();
    ASSERT_EQ(raw.size(), 5u) << "run " << run;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      EXPECT_EQ(raw[i]->CollectTime, runTime) << "run " << run << " collector " << i;
      EXPECT_EQ(raw[i]->Data.count(kNames[i]), 1u) << "collectors are called in list order";
    }
    // Index 0 stays unused so that run numbers can be used as they are.
    rawByRun[run] = raw;

    auto batches = drainBatches();
    if (run % 6 != 0) {
      EXPECT_TRUE(batches.empty()) << "run " << run;
      EXPECT_EQ(schedule.counter(), run % 6);
    } else {
      ASSERT_EQ(batches.size(), 5u) << "run " << run;
      for (std::size_t i = 0; i < 5; ++i) {
        InputMetricSlice expected;
        // Run 12 hands over runs 7 to 12, so windows do not overlap. The elements are shared
        // pointers, so equality means the very same sample objects, not equal copies.
        for (int r = run - 5; r <= run; ++r) expected.push_back(rawByRun[r][i]);
        EXPECT_EQ(batches[i], expected) << "batch " << i << " holds the same samples, oldest first";
      }
      EXPECT_EQ(schedule.counter(), 0);
      if (run == 6) keptBatch = batches[0];
    }
    clock.advance(60s);
  }

  ASSERT_EQ(keptBatch.size(), 6u);
  // Six more runs have gone by since this batch was handed over. Its samples must still carry the
  // values and minutes of runs 1 to 6; sample r holds r because cpu was called once per run.
  for (int r = 1; r <= 6; ++r) {
    EXPECT_EQ(keptBatch[r - 1], rawByRun[r][0]);
    EXPECT_EQ(keptBatch[r - 1]->Data, (model::MetricDataMap{{"cpu", r}}));
    EXPECT_EQ(keptBatch[r - 1]->CollectTime, ms(utcTime(2026, 12, 15, 10, r, 0)));
  }
  EXPECT_TRUE(logs.jov->lines().empty());
}

TEST_F(CollectRuns, FailingCollectorEndsTheRunWithoutAdvancingTheCounter) {
  testsupport::FakeTime clock(utcTime(2026, 12, 15, 10, 1, 0));
  service::CollectSchedule schedule(list, data, agData, clock, *logs.jov);
  fakes[2]->failOnCall = 3;

  for (int run = 1; run <= 7; ++run) {
    if (run == 3) {
      EXPECT_THROW(schedule.run(), std::runtime_error);
      auto raw = drainRaw();
      ASSERT_EQ(raw.size(), 2u) << "samples taken before the failure stay posted";
      EXPECT_EQ(fakes[3]->calls(), 2) << "collectors after the failing one are not called";
      // Run 3 does not count, so runs 4, 5 and 6 leave the counter at 3, 4 and 5, and the
      // hand-over slips from run 6 to run 7.
      EXPECT_EQ(schedule.counter(), 2);
    } else {
      schedule.run();
      EXPECT_EQ(drainRaw().size(), 5u);
    }
    if (run < 7) {
      EXPECT_TRUE(drainBatches().empty()) << "run " << run;
    }
    clock.advance(60s);
  }
  auto batches = drainBatches();
  ASSERT_EQ(batches.size(), 5u);
  // cpu and mem come before the failing collector and have a sample from all seven runs. disk
  // threw in run 3, and net and load were not reached, so these have six. A batch can therefore
  // hold more than six samples.
  EXPECT_EQ(batches[0].size(), 7u);
  EXPECT_EQ(batches[1].size(), 7u);
  EXPECT_EQ(batches[2].size(), 6u);
  EXPECT_EQ(batches[3].size(), 6u);
  EXPECT_EQ(batches[4].size(), 6u);
  EXPECT_EQ(schedule.counter(), 0);
}

TEST_F(CollectRuns, CollectorReturningNoSampleFailsTheRun) {
  testsupport::FakeTime clock(utcTime(2026, 12, 15, 10, 1, 0));
  service::CollectSchedule schedule(list, data, agData, clock, *logs.jov);
  fakes[1]->emptyOnCall = 1;
  // The null pointer from mem becomes an exception inside run(), so cpu's sample is the only one
  // posted and no null reaches the queue.
  EXPECT_THROW(schedule.run(), std::runtime_error);
  auto raw = drainRaw();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_NE(raw[0], nullptr);
  EXPECT_EQ(schedule.counter(), 0);
}

TEST_F(CollectRuns, FiringDuringARunningRunIsSkippedAndLoggedOnce) {
  testsupport::FakeTime clock(utcTime(2026, 12, 15, 10, 1, 0));
  service::CollectSchedule schedule(list, data, agData, clock, *logs.jov);
  fakes[0]->hangOnCall = 1;

  std::thread first([&] { schedule.run(); });
  // Without this wait the second firing could come before the first run has started, and nothing
  // would be skipped.
  fakes[0]->entered.get_future().wait();

  clock.advance(60s);
  schedule.run();  // the next minute's firing
  // Up to the join only EXPECT is used: an ASSERT would return with a joinable std::thread, whose
  // destructor terminates the process.
  EXPECT_EQ(logs.jov->lines(),
            (std::vector<testsupport::LogLine>{
                {platform::LogLevel::error, "Collection run skipped: the previous run is still in progress"}}));
  EXPECT_EQ(fakes[1]->calls(), 0);

  fakes[0]->release.set_value();
  first.join();
  EXPECT_EQ(schedule.counter(), 1);
  auto raw = drainRaw();
  ASSERT_EQ(raw.size(), 5u);
  // The clock moved on to 10:02 while the run was stalled, yet its samples carry 10:01: a run
  // takes its time once, at its start.
  for (const auto& s : raw) EXPECT_EQ(s->CollectTime, ms(utcTime(2026, 12, 15, 10, 1, 0)));

  schedule.run();  // the run after the stalled one goes ahead
  EXPECT_EQ(schedule.counter(), 2);
  EXPECT_EQ(logs.jov->lines().size(), 1u);
}

TEST_F(CollectRuns, FullRawQueueDropsTheOldestAndLogsEachEpisodeOnceWithItsCount) {
  testsupport::FakeTime clock(utcTime(2026, 12, 15, 10, 1, 0));
  data = std::make_shared<model::SampleQueue>(10);  // two runs' worth
  service::CollectSchedule schedule(list, data, agData, clock, *logs.jov);
  auto runMinute = [&] {
    schedule.run();
    clock.advance(60s);
  };
  // Takes `n` samples, checking the minute each was collected in.
  auto take = [&](const std::vector<int>& minutes) {
    // ASSERT_TRUE leaves only the lambda, so the test body goes on after a missing sample.
    for (int m : minutes) {
      auto s = data->tryTake();
      ASSERT_TRUE(s);
      EXPECT_EQ((*s)->CollectTime, ms(utcTime(2026, 12, 15, 10, m, 0)));
    }
  };
  const testsupport::LogLine dropping{
      platform::LogLevel::error, "Raw-sample queue full: dropping the oldest pending samples until uploads catch up"};

  runMinute();
  runMinute();
  EXPECT_TRUE(logs.jov->lines().empty());
  runMinute();  // each sample of minute 3 pushes out one of minute 1
  runMinute();
  // Minute 3 pushed out the five of minute 1 and minute 4 the five of minute 2, which makes 10
  // dropped samples but a single log line.
  EXPECT_EQ(schedule.droppedSamples(), 10u);
  EXPECT_EQ(logs.jov->lines(), std::vector<testsupport::LogLine>{dropping});

  take({3, 3});
  runMinute();  // two fit, three push out the rest of minute 3: the same episode
  EXPECT_EQ(schedule.droppedSamples(), 13u);
  EXPECT_EQ(logs.jov->lines(), std::vector<testsupport::LogLine>{dropping});

  // Leaves four samples of minute 5. The next five fit, making 9 of 10, and a run that drops
  // nothing is what closes the episode.
  take({4, 4, 4, 4, 4, 5});
  runMinute();  // the uploader has caught up: the episode ends with its count
  EXPECT_EQ(logs.jov->lines(),
            (std::vector<testsupport::LogLine>{
                dropping, {platform::LogLevel::error, "Raw-sample queue has room again; 13 samples were dropped"}}));
  runMinute();  // 9 waiting + 5: a new episode
  // 9 + 5 is four over the limit, so the four left from minute 5 go: 13 + 4 = 17. The total runs
  // on across episodes, unlike the count in the log line.
  EXPECT_EQ(schedule.droppedSamples(), 17u);
  EXPECT_EQ(logs.jov->lines().size(), 3u);
  EXPECT_EQ(logs.jov->lines().back(), dropping);
  EXPECT_EQ(data->size(), 10u);
  take({6, 6, 6, 6, 6, 7, 7, 7, 7, 7});
  EXPECT_EQ(schedule.counter(), 1) << "every run counted, none skipped";
  EXPECT_EQ(drainBatches().size(), 5u);
}

TEST_F(CollectRuns, SamplesPushedOutOfTheFullQueueGoToTheReportersSpoolWhileItTakesThem) {
  testsupport::FakeTime clock(utcTime(2026, 12, 15, 10, 1, 0));
  data = std::make_shared<model::SampleQueue>(5);  // one run's worth
  testsupport::ReporterRig rig;                    // the spool takes them, then fails
  service::CollectSchedule schedule(list, data, agData, clock, *logs.jov, &rig.reporter());
  schedule.run();
  clock.advance(60s);
  schedule.run();  // pushes out the whole first run
  EXPECT_EQ(rig.store->times(), std::vector<std::int64_t>(5, ms(utcTime(2026, 12, 15, 10, 1, 0))));
  rig.store->failAppends = true;
  clock.advance(60s);
  schedule.run();  // pushes out the second, which is lost
  EXPECT_EQ(rig.store->times().size(), 5u);
  // Counts what was pushed out of the queue whether or not the spool took it: 5 spooled + 5 lost =
  // 10. The reporter's tally keeps the two apart.
  EXPECT_EQ(schedule.droppedSamples(), 10u);
  EXPECT_EQ(rig.reporter().tally(), (service::TallyCounts{.spooled = 5, .droppedQueue = 5}));
  // Makes room, so the next run pushes nothing out and closes the episode with both counts.
  drainRaw();
  clock.advance(60s);
  schedule.run();
  EXPECT_EQ(logs.jov->lines(),
            (std::vector<testsupport::LogLine>{
                {platform::LogLevel::error,
                 "Raw-sample queue full: moving the oldest pending samples to the spool until uploads catch up"},
                {platform::LogLevel::error,
                 "Raw-sample queue has room again; 5 samples were moved to the spool, 5 dropped"}}));
}

// The sleep ends at second 59.000 whatever the start's fraction of a
// second, a second before the minute's boundary.
TEST(Alignment, SleepsUntilSecondFiftyNineUnlessAtSecondZero) {
  using std::chrono::nanoseconds;
  // The wait is 59 s less the time already gone: 59 - 15.4 = 43.6 s, and 1 ns from 58.999999999.
  // Seconds 0 and 59 give no wait, whatever the fraction.
  const struct {
    int second;
    nanoseconds fraction;
    nanoseconds wait;
  } cases[] = {
      {0, 0ms, 0ms},       {0, 700ms, 0ms},        {1, 0ms, 58s},  {15, 0ms, 44s},   {15, 400ms, 43600ms},
      {6, 997ms, 52003ms}, {58, 999999999ns, 1ns}, {59, 0ms, 0ms}, {59, 500ms, 0ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::alignmentWait(c.second, c.fraction), c.wait) << c.second << " s + " << c.fraction.count();
}

// A start time and the sleeps expected up to the first run: the alignment sleep to second 59, if
// there is one, then the scheduler's own wait for the full minute.
struct StartCase {
  const char* name;
  platform::WallTime start;
  std::vector<std::chrono::nanoseconds> sleepsBeforeFirstRun;
};

class ScheduledStart : public ::testing::TestWithParam<StartCase> {};

// The scheduler works on threads of its own, so the test moves in step with it: waitForSleeps
// shows that it has gone to sleep, step lets a sleep pass, and takeFor and waitIdle show that a
// run has posted and ended.
TEST_P(ScheduledStart, FirstRunComesAtTheNextMinute) {
  const StartCase& c = GetParam();
  // Pins the zone so that the expected stamp in the failure report does not depend on the machine.
  testsupport::ScopedTimeZone tz("UTC");
  testsupport::CapturedChannels logs;
  testsupport::StepClock clock(c.start);
  auto data = std::make_shared<model::SampleQueue>(100);
  auto agData = std::make_shared<model::BatchQueue>(100);
  std::vector<std::shared_ptr<FakeCollector>> fakes;
  std::mutex sinkMutex;
  std::vector<std::string> entries;
  const service::CollectTask task(
      clock,
      [&] {
        service::CollectorList l;
        for (const auto& n : kNames) {
          fakes.push_back(std::make_shared<FakeCollector>(n));
          l.push_back(fakes.back());
        }
        fakes[2]->failOnCall = 2;  // the second run fails at the disk
        return l;
      }(),
      *logs.jov,
      [&](std::string_view e) {
        // The sink is called while the test thread polls entries, hence the lock.
        std::lock_guard l(sinkMutex);
        entries.emplace_back(e);
      });

  clock.step(static_cast<int>(c.sleepsBeforeFirstRun.size()));  // lets alignment and the first wait pass
  auto cron = task.startSchedule(data, agData);
  // A failed assertion returns early: release the clock before the scheduler
  // is destroyed, or its destructor waits for runs asleep on the clock.
  struct ReleaseOnExit {
    testsupport::StepClock& clock;
    // releaseOnExit is declared after cron and so is destroyed before it, which gives the order
    // needed here.
    ~ReleaseOnExit() { clock.release(); }
  } releaseOnExit{clock};
  ASSERT_TRUE(clock.waitForSleeps(c.sleepsBeforeFirstRun.size() + 1));  // waiting for the second run
  auto sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.back(), 60s);
  sleeps.pop_back();
  EXPECT_EQ(sleeps, c.sleepsBeforeFirstRun);

  std::vector<InputMetricPtr> firstRun;
  for (int i = 0; i < 5; ++i) {
    auto s = data->takeFor(60s);
    ASSERT_TRUE(s);
    firstRun.push_back(*s);
  }
  for (const auto& s : firstRun) EXPECT_EQ(s->CollectTime, ms(utcTime(2026, 12, 15, 10, 1, 0)));

  // A run posts its last sample before it ends: let it end, or the next
  // firing finds it still going and is skipped.
  auto waitIdle = [&] {
    // Measured in real time, so a run that never ends fails the test after 60 s instead of hanging
    // it.
    auto until = std::chrono::steady_clock::now() + 60s;
    while (cron->runningJobs() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return cron->runningJobs() == 0;
  };
  ASSERT_TRUE(waitIdle());

  // Second run (10:02) fails at the disk collector; the scheduler reports
  // it and fires again at 10:03.
  clock.step();
  // cpu and mem post their samples before disk throws, so the failed run yields two.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(data->takeFor(60s));
  ASSERT_TRUE(clock.waitForSleeps(c.sleepsBeforeFirstRun.size() + 2));
  auto reported = [&] {
    std::lock_guard l(sinkMutex);
    return !entries.empty();
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!reported() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The report and the end of the job are separate events; both are awaited before the next
  // firing.
  ASSERT_TRUE(waitIdle());
  clock.step();
  for (int i = 0; i < 5; ++i) {
    auto s = data->takeFor(60s);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->CollectTime, ms(utcTime(2026, 12, 15, 10, 3, 0)));
  }

  clock.release();
  cron->stop();
  EXPECT_EQ(cron->jobThreads(), 0u);
  ASSERT_EQ(entries.size(), 1u);
  // rfind with position 0 tests for a prefix, so text after the first line of the report does not
  // matter.
  EXPECT_EQ(entries[0].rfind("2026/12/15 10:02:00 cron: running a scheduled job failed: disk unavailable\n", 0), 0u)
      << entries[0];
  EXPECT_EQ(data->size(), 0u);
  // Two runs completed, fewer than the six that fill a window.
  EXPECT_EQ(agData->size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScheduledStart,
    ::testing::Values(StartCase{"AtSecondFifteen", utcTime(2026, 12, 15, 10, 0, 15) + 400ms, {43600ms, 1s}},
                      // Whole seconds from here would end 3 ms before the boundary.
                      StartCase{"AtSecondSixPoint997", utcTime(2026, 12, 15, 10, 0, 6) + 997ms, {52003ms, 1s}},
                      StartCase{"AtSecondZero", utcTime(2026, 12, 15, 10, 0, 0) + 700ms, {59300ms}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
