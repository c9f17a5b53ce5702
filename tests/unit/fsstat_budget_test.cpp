#include "platform/fsstat_budget.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_logger.h"
#include "support/hanging_mounts.h"

namespace {

using testsupport::threadCount;

using namespace std::chrono_literals;
using platform::FsStatBudget;
using platform::FsUsage;

// Polls `done` for up to 10 s; threads that end or log on their own time
// need a moment after the event that frees them.
template <class F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Stands in for statfs: a mount in `hanging` blocks until released; a
// mount in `throwing` throws; "/fail..." fails; any other answers with a
// total of 1000 times its length. Counts the calls per mount.
class Mounts : public testsupport::HangingMounts {
 public:
  FsStatBudget::Usage operator()(const std::string& m) {
    enter(m);
    if (m.rfind("/fail", 0) == 0) return platform::fail("statfs " + m + ": Permission denied");
    return FsUsage{1000 * m.size(), 10 * m.size()};
  }
};

// The budget is a shared_ptr to the fake so that a thread left behind by
// the budget's destructor can still use it.
FsStatBudget::UsageFn through(const std::shared_ptr<Mounts>& m) {
  return [m](const std::string& path) { return (*m)(path); };
}

std::string stoppedLine(const std::string& mount, int ms) {
  return "statfs of \"" + mount + "\" gave no answer within " + std::to_string(ms) +
         " ms; it is left out until the call returns";
}

bool isAnsweredAgainLine(const std::string& text, const std::string& mount) {
  std::string head = "statfs of \"" + mount + "\" answered again after ";
  return text.rfind(head, 0) == 0 && text.size() > head.size() + 3 && text.substr(text.size() - 3) == " ms";
}

TEST(FsStatBudget, AnswersInOrderAndAsksEachMountPointOnce) {
  auto mounts = std::make_shared<Mounts>();
  mounts->throwing = {"/boom"};
  testsupport::CaptureLogger log;
  FsStatBudget budget(through(mounts), log, 2000ms);
  auto answers = budget.usages({"/", "/data", "/", "/fail", "/boom"});
  ASSERT_EQ(answers.size(), 5u);
  ASSERT_TRUE(answers[0] && answers[1] && answers[2]);
  EXPECT_EQ(answers[0]->total, 1000u);
  EXPECT_EQ(answers[1]->total, 5000u);
  EXPECT_EQ(answers[1]->used, 50u);
  EXPECT_EQ(answers[2]->total, 1000u);
  ASSERT_FALSE(answers[3]);
  EXPECT_EQ(answers[3].error().message(), "statfs /fail: Permission denied");
  ASSERT_FALSE(answers[4]);
  EXPECT_EQ(answers[4].error().message(), "statfs /boom: no memory left");
  EXPECT_EQ(mounts->asked("/"), 1);
  EXPECT_TRUE(budget.usages({}).empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(FsStatBudget, HealthyRunsReuseOneThread) {
  auto mounts = std::make_shared<Mounts>();
  testsupport::CaptureLogger log;
  const std::size_t before = threadCount();
  FsStatBudget budget(through(mounts), log, 2000ms);
  EXPECT_EQ(threadCount(), before) << "no thread before the first run";
  budget.usages({"/", "/data"});
  const std::size_t afterFirst = threadCount();
  EXPECT_EQ(afterFirst, before + 1);
  for (int run = 0; run < 200; ++run) {
    auto a = budget.usages({"/", "/data", "/home"});
    ASSERT_TRUE(a[0] && a[1] && a[2]) << "run " << run;
  }
  EXPECT_EQ(threadCount(), afterFirst);
  EXPECT_EQ(mounts->asked("/home"), 200);
}

TEST(FsStatBudget, StuckMountIsSkippedUntilItAnswersAndLoggedOnceEachWay) {
  auto mounts = std::make_shared<Mounts>();
  mounts->hanging = {"/hung"};
  testsupport::CaptureLogger log;
  const std::size_t before = threadCount();
  FsStatBudget budget(through(mounts), log, 400ms);

  // The hung mount comes first: the mounts behind it are still answered.
  auto first = budget.usages({"/hung", "/a", "/bb"});
  ASSERT_FALSE(first[0]);
  EXPECT_EQ(first[0].error().message(), "statfs /hung: no answer within 400 ms");
  ASSERT_TRUE(first[1] && first[2]);
  EXPECT_EQ(first[2]->total, 3000u);
  EXPECT_EQ(log.lines(), (std::vector<testsupport::LogLine>{{platform::LogLevel::error, stoppedLine("/hung", 400)}}));

  // One thread is parked on the mount and one serves the rest; later runs
  // neither ask the mount again nor add threads.
  const std::size_t parked = threadCount();
  EXPECT_EQ(parked, before + 2);
  for (int run = 0; run < 5; ++run) {
    auto again = budget.usages({"/hung", "/a", "/bb"});
    ASSERT_FALSE(again[0]);
    EXPECT_EQ(again[0].error().message(), "statfs /hung: skipped, an earlier call has not returned");
    EXPECT_TRUE(again[1] && again[2]);
  }
  EXPECT_EQ(mounts->asked("/hung"), 1);
  EXPECT_EQ(mounts->asked("/a"), 6);
  EXPECT_EQ(threadCount(), parked);
  EXPECT_EQ(log.lines().size(), 1u);

  // It answers: one line says so, the next run asks it again, and the
  // thread it held goes away.
  mounts->release("/hung");
  ASSERT_TRUE(eventually([&] { return log.lines().size() == 2; }));
  auto back = log.lines()[1];
  EXPECT_EQ(back.level, platform::LogLevel::info);
  EXPECT_TRUE(isAnsweredAgainLine(back.text, "/hung")) << back.text;
  auto recovered = budget.usages({"/hung", "/a"});
  ASSERT_TRUE(recovered[0]);
  EXPECT_EQ(recovered[0]->total, 5000u);
  EXPECT_EQ(mounts->asked("/hung"), 2);
  EXPECT_TRUE(eventually([&] { return threadCount() == before + 1; }));
  EXPECT_EQ(log.lines().size(), 2u);
}

std::size_t countOf(const testsupport::CaptureLogger& log, const std::string& head) {
  std::size_t n = 0;
  for (const auto& t : log.texts()) n += t.rfind(head, 0) == 0;
  return n;
}

std::string notAskedHead(const std::string& mount) { return "statfs of \"" + mount + "\" was not asked: "; }

TEST(FsStatBudget, HungMountsPastTheCapLeaveTheHealthyOnesMeasured) {
  constexpr std::size_t kHung = FsStatBudget::kMaxHungThreads + 4;
  auto mounts = std::make_shared<Mounts>();
  // The usual layout: the root file system first, hung FUSE mounts later,
  // and one healthy mount behind them that has never answered yet.
  std::vector<std::string> list = {"/", "/data"};
  for (std::size_t i = 0; i < kHung; ++i) {
    list.push_back("/hung" + std::to_string(i));
    mounts->hanging.insert(list.back());
  }
  list.push_back("/late");
  testsupport::CaptureLogger log;
  const std::size_t before = threadCount();
  {
    FsStatBudget budget(through(mounts), log, 200ms);
    auto run = [&] {
      auto a = budget.usages(list);
      ASSERT_EQ(a.size(), list.size());
      // The healthy mounts known to answer are measured in every run.
      ASSERT_TRUE(a[0] && a[1]);
      EXPECT_EQ(a[1]->total, 5000u);
      for (std::size_t i = 2; i + 1 < list.size(); ++i) EXPECT_FALSE(a[i]) << list[i];
      EXPECT_LE(threadCount(), before + FsStatBudget::kMaxHungThreads + 1);
    };
    // Each run parks a few more threads until the hung mounts hold the
    // cap; runs after that add none.
    for (int n = 0; n < 40 && threadCount() < before + FsStatBudget::kMaxHungThreads + 1; ++n) run();
    ASSERT_EQ(threadCount(), before + FsStatBudget::kMaxHungThreads + 1);
    const auto linesAtCap = log.lines().size();
    for (int n = 0; n < 3; ++n) run();
    EXPECT_EQ(threadCount(), before + FsStatBudget::kMaxHungThreads + 1);
    EXPECT_EQ(log.lines().size(), linesAtCap) << "nothing is said twice";

    // Each parked thread is held by one hung mount, asked and named once;
    // the mounts that got no thread were never asked and are named once.
    std::size_t askedOnce = 0, neverAsked = 0;
    for (std::size_t i = 2; i < list.size(); ++i) {
      int n = mounts->asked(list[i]);
      EXPECT_LE(n, 1) << list[i];
      EXPECT_LE(countOf(log, notAskedHead(list[i])), 1u) << list[i];
      if (n == 1) {
        ++askedOnce;
        EXPECT_EQ(log.count(stoppedLine(list[i], 200)), 1u) << list[i];
      } else {
        ++neverAsked;
        EXPECT_EQ(countOf(log, notAskedHead(list[i])), 1u) << list[i];
      }
    }
    EXPECT_EQ(askedOnce, FsStatBudget::kMaxHungThreads);
    EXPECT_EQ(neverAsked, 5u);
    EXPECT_EQ(mounts->asked("/late"), 0);

    // A mount known to answer that hangs now takes the last thread: the
    // cap is reached, by hung mounts only, and then nothing is asked.
    mounts->hang("/");
    for (int n = 0; n < 2; ++n) {
      auto a = budget.usages(list);
      for (std::size_t i = 0; i < list.size(); ++i) EXPECT_FALSE(a[i]) << list[i];
      EXPECT_EQ(a[1].error().message(), "statfs /data: not asked, no thread was free for it");
      EXPECT_EQ(threadCount(), before + FsStatBudget::kMaxHungThreads + 1);
    }
    // Both were asked in every run before; the root once more, when it hung.
    EXPECT_EQ(mounts->asked("/"), mounts->asked("/data") + 1);
    EXPECT_EQ(log.count(stoppedLine("/", 200)), 1u);
    EXPECT_EQ(
        log.count(notAskedHead("/data") +
                  "no thread was free for it (17 held by mounts that do not answer); it is left out until one is"),
        1u);

    // All answer again: each left-out mount is measured and says so once.
    mounts->releaseAll();
    ASSERT_TRUE(eventually([&] { return threadCount() == before + 1; }));
    auto a = budget.usages(list);
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_TRUE(a[i]) << list[i];
    EXPECT_EQ(log.count("statfs of \"/late\" was asked again and answered"), 1u);
    EXPECT_EQ(log.count("statfs of \"/data\" was asked again and answered"), 1u);
    const auto settled = log.lines().size();
    budget.usages(list);
    EXPECT_EQ(log.lines().size(), settled);
    EXPECT_EQ(threadCount(), before + 1);
  }
  EXPECT_EQ(threadCount(), before);
}

TEST(FsStatBudget, GoingAwayDoesNotWaitForAStuckCall) {
  auto mounts = std::make_shared<Mounts>();
  mounts->hanging = {"/hung"};
  auto log = std::make_shared<testsupport::CaptureLogger>();
  const std::size_t before = threadCount();
  {
    FsStatBudget budget(through(mounts), *log, 100ms);
    EXPECT_FALSE(budget.usages({"/hung"})[0]);
  }
  // The thread left on the mount ends once the call returns, and does not
  // log to a logger that belonged to the budget's owner.
  EXPECT_EQ(threadCount(), before + 1);
  log->clear();
  mounts->release("/hung");
  EXPECT_TRUE(eventually([&] { return threadCount() == before; }));
  EXPECT_TRUE(log->lines().empty());
}

}  // namespace
