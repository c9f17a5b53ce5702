/*
 * Checks the processor, memory, disk, network and load collectors against small proc-style files
 * in a temporary directory and a scripted statfs. The processor, disk and network collectors read,
 * sleep one second and read again; the fake clock's sleep hook rewrites the file in between, so a
 * test prepares both readings before it calls Collect. A figure that cannot be measured is
 * expected to be missing from Data, while the sample itself still comes back with its CollectTime.
 * Log tests keep one collector across their steps, because it remembers which reason it has
 * already given.
 */
#include "jov/collectors/collectors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/capture_logger.h"
#include "support/fake_time.h"
#include "support/hanging_mounts.h"
#include "support/temp_dir.h"
#include "support/test_agent.h"

namespace {

using collectors::HostStatsPtr;
using model::MetricDataMap;

// statfs answers by mount point; a mount point not listed fails.
class FakeFs : public platform::FsStatSource {
 public:
  std::map<std::string, platform::FsStats> answers;
  // Keeps the paths in call order, so a test can check which mounts were asked and that the others
  // were not.
  std::vector<std::string> asked;
  tl::expected<platform::FsStats, platform::Error> statfs(const std::string& path) override {
    asked.push_back(path);
    auto it = answers.find(path);
    if (it == answers.end()) return platform::fail("statfs " + path + ": no such mount");
    return it->second;
  }
};

// Runs `f` on a thread of its own. When it has not finished within
// `limit`, the test fails and `unblock` is called until `f` has finished.
template <class F>
void finishesWithin(std::chrono::seconds limit, F f, const std::function<void()>& unblock) {
  // f runs on another thread, so what it writes may be read by the caller only after this function
  // has returned.
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish within " << limit.count() << " s";
    // Repeats the unblocking every 10 ms because one call may come too early or f may block again.
    // It cannot simply give up: the destructor of a future from std::async waits for the thread.
    do unblock();
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
  }
  // Rethrows in the test an exception that f ended with.
  done.get();
}

// Points a HostStats at a temporary directory that stands for the proc tree, with a fake clock and
// a fake statfs. Tests write the files a collector reads, call Collect, and look at the names and
// values in Data.
class Collectors : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  // Its sleep hook rewrites the fixture files between the two readings of
  // one Collect call.
  testsupport::FakeTime time;
  FakeFs fs;
  // The order of the members matters: stats is initialised from dir and fs, so both have to be
  // declared before it.
  HostStatsPtr stats = std::make_shared<const platform::HostStats>(dir.path(), fs);

  // Writes `before` now and `after` when the collector sleeps; nullopt
  // removes the file at that point.
  void twoReadings(const std::string& file, const std::optional<std::string>& before,
                   const std::optional<std::string>& after) {
    put(file, before);
    // The hook runs later, inside Collect, so it captures the name and the content by value.
    // Setting it replaces the hook of the case before.
    time.onSleep = [this, file, after] { put(file, after); };
  }
  void put(const std::string& file, const std::optional<std::string>& content) {
    if (content) dir.write(file, *content);
    else std::remove(dir.file(file).c_str());
  }
  // Gives the names alone, sorted, so a test can compare exactly which metrics are present and not
  // just look up those it expects.
  std::set<std::string> keys(const model::InputMetricPtr& m) {
    std::set<std::string> out;
    for (const auto& [k, v] : m->Data) out.insert(k);
    return out;
  }
  void expectOneSecondSleep() {
    // ASSERT returns before the index below when no sleep was recorded. With a sleep of one
    // second, the difference of two counters is already the rate per second.
    ASSERT_EQ(time.sleeps().size(), 1u);
    EXPECT_EQ(time.sleeps()[0], std::chrono::seconds(1));
  }
};

// ---- processor ------------------------------------------------------------------

TEST_F(Collectors, CpuUtilFromTwoReadings) {
  // The columns are user, nice, system, idle, iowait, irq, softirq and steal, then two guest
  // columns. The figure is busy growth over total growth, where busy is everything but idle. In
  // the first case user +30, system +10 and iowait +10 are busy and idle +50 is not: 50 of 100. A
  // column that steps back counts 0 on both sides, so "user back" loses 30 from each: 60 of 110.
  struct Case {
    const char* name;
    // nullopt means that the file does not exist at that reading.
    std::optional<std::string> a, b;
    // nullopt means that cpu_util is left out. The jump cases show why growth is bounded: 2^64 - 1
    // user plus 100 idle wraps a 64-bit sum to 99. The largest growth accepted here is 2^39 user
    // plus 2^39 idle, 2^40 in all; one more is refused.
    std::optional<double> util;
  } cases[] = {
      // busy grows by 50 and total by 100; iowait counted as idle would give 40.
      {"iowait is busy", "cpu 100 0 50 800 50 0 0 0 0 0\n", "cpu 130 0 60 850 60 0 0 0 0 0\n", 50.0},
      {"seven fields: steal 0", "cpu 100 0 50 800 50 0 0\n", "cpu 130 0 60 850 60 0 0\n", 50.0},
      {"steal is busy", "cpu 100 0 50 800 50 0 0 0\n", "cpu 130 0 60 850 60 0 0 50\n", 100.0 * 100 / 150},
      {"guest ignored", "cpu 100 0 50 800 50 0 0 0 0 0\n", "cpu 130 0 60 850 60 0 0 0 500 300\n", 50.0},
      {"nice irq softirq busy", "cpu 0 0 0 0 0 0 0\n", "cpu 0 10 0 70 0 10 10\n", 30.0},
      {"equal totals", "cpu 1 2 3 4 5 6 7\n", "cpu 1 2 3 4 5 6 7\n", std::nullopt},
      // Every time grows (busy 90 of 140) except the one that steps back,
      // which counts as no time at all.
      {"all grow", "cpu 100 10 50 800 50 10 10 10\n", "cpu 130 20 60 850 60 20 20 20\n", 100.0 * 90 / 140},
      {"user back", "cpu 100 10 50 800 50 10 10 10\n", "cpu 99 20 60 850 60 20 20 20\n", 100.0 * 60 / 110},
      {"nice back", "cpu 100 10 50 800 50 10 10 10\n", "cpu 130 0 60 850 60 20 20 20\n", 100.0 * 80 / 130},
      {"system back", "cpu 100 10 50 800 50 10 10 10\n", "cpu 130 20 0 850 60 20 20 20\n", 100.0 * 80 / 130},
      {"idle back", "cpu 100 10 50 800 50 10 10 10\n", "cpu 130 20 60 0 60 20 20 20\n", 100.0},
      {"iowait back", "cpu 100 10 50 800 50 10 10 10\n", "cpu 130 20 60 850 49 20 20 20\n", 100.0 * 80 / 130},
      {"irq back", "cpu 100 10 50 800 50 10 10 10\n", "cpu 130 20 60 850 60 0 20 20\n", 100.0 * 80 / 130},
      {"softirq back", "cpu 100 10 50 800 50 10 10 10\n", "cpu 130 20 60 850 60 20 0 20\n", 100.0 * 80 / 130},
      {"steal back", "cpu 100 10 50 800 50 10 10 10\n", "cpu 130 20 60 850 60 20 20 0\n", 100.0 * 80 / 130},
      {"all back", "cpu 100 10 50 800 50 10 10 10\n", "cpu 1 1 1 1 1 1 1 1\n", std::nullopt},
      // A jump no host can run in a second: a counter that wrapped or was
      // rewritten, not time spent.
      {"user jumps by 2^64 - 1", "cpu 0 0 0 100 0 0 0\n", "cpu 18446744073709551615 0 0 200 0 0 0\n", std::nullopt},
      {"two times jump, sum wraps", "cpu 1 0 0 100 0 0 0\n",
       "cpu 9223372036854775808 0 9223372036854775808 200 0 0 0\n", std::nullopt},
      {"idle jumps by 2^63", "cpu 10 0 0 0 0 0 0\n", "cpu 20 0 0 9223372036854775808 0 0 0\n", std::nullopt},
      {"just within the bound", "cpu 0 0 0 0 0 0 0\n", "cpu 549755813888 0 0 549755813888 0 0 0\n", 50.0},
      {"just past the bound", "cpu 0 0 0 0 0 0 0\n", "cpu 549755813888 0 0 549755813889 0 0 0\n", std::nullopt},
      // Idle stepping back must not push busy past the total.
      {"idle back, busy grows", "cpu 1000 0 500 8000 100 0 0\n", "cpu 1100 0 500 7000 150 0 0\n", 100.0},
      {"first reading missing", std::nullopt, "cpu 1 2 3 4 5 6 7\n", std::nullopt},
      {"second reading missing", "cpu 1 2 3 4 5 6 7\n", std::nullopt, std::nullopt},
      {"not a processor line", "intr 1 2 3 4 5 6 7\n", "cpu 1 2 3 4 5 6 7\n", std::nullopt},
      {"time not a number", "cpu 1 2 3 4 5 6 7\n", "cpu 1 2 3 4 x 6 7\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    twoReadings("stat", c.a, c.b);
    // A new collector per case, so nothing remembered from one case can affect the next.
    collectors::CpuCollector cpu(stats, time);
    auto m = cpu.Collect(1700000000000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->CollectTime, 1700000000000);
    if (c.util) {
      EXPECT_EQ(keys(m), std::set<std::string>{"cpu_util"});
      EXPECT_DOUBLE_EQ(m->Data.at("cpu_util"), *c.util);
    } else {
      // A missing figure is an absent name, not a 0, which would read as an idle processor.
      EXPECT_TRUE(m->Data.empty());
    }
  }
  // One sleep per case, the one whose first reading is missing included.
  EXPECT_EQ(time.sleeps().size(), std::size(cases));
  for (auto s : time.sleeps()) EXPECT_EQ(s, std::chrono::seconds(1));
}

// ---- memory ---------------------------------------------------------------------

TEST_F(Collectors, MemUtil) {
  // Used memory is the total less what is available. With MemAvailable that is 1000 - 700 = 300,
  // so 30 %. Without it free, buffers and cached are added up: 200 + 100 + 300 = 600 available, so
  // 40 %. Where more is available than the total, the figure is held at 0 instead of going
  // negative.
  struct Case {
    const char* name;
    std::optional<std::string> meminfo;
    // nullopt means that mem_util is left out: without a usable total or a free figure there is
    // nothing to divide.
    std::optional<double> util;
  } cases[] = {
      {"no MemAvailable", "MemTotal: 1000 kB\nMemFree: 200 kB\nBuffers: 100 kB\nCached: 300 kB\n", 40.0},
      {"MemAvailable", "MemTotal: 1000 kB\nMemFree: 200 kB\nMemAvailable: 700 kB\nBuffers: 100 kB\nCached: 300 kB\n",
       30.0},
      {"zero total", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt},
      {"available above total", "MemTotal: 1000 kB\nMemAvailable: 1200 kB\n", 0.0},
      {"free buffers cached above total", "MemTotal: 1000 kB\nMemFree: 800 kB\nBuffers: 100 kB\nCached: 300 kB\n", 0.0},
      {"value not a number", "MemTotal: 1000 kB\nMemFree: ? kB\n", std::nullopt},
      {"no MemTotal", "MemFree: 200 kB\nMemAvailable: 700 kB\nBuffers: 100 kB\nCached: 300 kB\n", std::nullopt},
      {"empty file", "", std::nullopt},
      {"no free memory given", "MemTotal: 1000 kB\nBuffers: 100 kB\n", std::nullopt},
      {"missing file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("meminfo", c.meminfo);
    auto m = collectors::MemCollector(stats).Collect(42000);
    EXPECT_EQ(m->CollectTime, 42000);
    if (c.util) {
      EXPECT_EQ(keys(m), std::set<std::string>{"mem_util"});
      EXPECT_DOUBLE_EQ(m->Data.at("mem_util"), *c.util);
    } else {
      EXPECT_TRUE(m->Data.empty());
    }
  }
  // Memory is a single reading, so this collector must not spend a second asleep.
  EXPECT_TRUE(time.sleeps().empty());
}

// ---- odd readings are said once ---------------------------------------------------

TEST_F(Collectors, OddReadingsAreLoggedOncePerReasonAndOnceWhenSoundAgain) {
  using platform::LogLevel;
  // The expected lines come in two kinds: errors that name a reason and an info line once the
  // readings are sound. A reason is said again only after a sound reading has come in between.
  const testsupport::LogLine memZero{LogLevel::error, "mem_util left out: MemTotal is 0"};
  const testsupport::LogLine memAbove{LogLevel::error, "mem_util is 0: more memory is available than MemTotal"};
  const testsupport::LogLine memSound{LogLevel::info, "mem_util: readings are sound again"};
  const testsupport::LogLine cpuFlat{LogLevel::error,
                                     "cpu_util left out: the processor times did not grow between the two readings"};
  const testsupport::LogLine cpuJump{
      LogLevel::error, "cpu_util left out: the processor times grew by more than any host can run in the interval"};
  const testsupport::LogLine cpuSound{LogLevel::info, "cpu_util: readings are sound again"};
  const std::string zero = "MemTotal: 0 kB\nMemAvailable: 0 kB\n", above = "MemTotal: 100 kB\nMemAvailable: 200 kB\n",
                    fine = "MemTotal: 100 kB\nMemAvailable: 60 kB\n";
  // From flat to grown, user and idle rise by 1 each, so 1 of 2 is busy and the figure is 50. From
  // grown to flat both step back, which leaves a total growth of 0, the same reason as no change
  // at all.
  const std::string flat = "cpu 1 2 3 4 5 6 7\n", grown = "cpu 2 2 3 5 5 6 7\n",
                    jumped = "cpu 18446744073709551615 2 3 4 5 6 7\n";
  // One Collect call with the figure it should give and the lines it should add to the log. The
  // steps build on each other: "total 0 once more" is silent because that reason was given before
  // and no sound reading has come since.
  struct Step {
    const char* name;
    bool cpu;          // else memory
    std::string a, b;  // b: the processor reading after the sleep
    // A figure and a complaint can come together: available memory above the total gives 0.0 and a
    // line.
    std::optional<double> figure;
    std::vector<testsupport::LogLine> newLines;
  } steps[] = {
      {"total 0", false, zero, "", std::nullopt, {memZero}},
      {"total 0 again: said already", false, zero, "", std::nullopt, {}},
      {"available above total: a figure, and a line", false, above, "", 0.0, {memAbove}},
      {"total 0 once more: said already", false, zero, "", std::nullopt, {}},
      {"sound", false, fine, "", 40.0, {memSound}},
      {"sound again: nothing to say", false, fine, "", 40.0, {}},
      {"available above total after sound", false, above, "", 0.0, {memAbove}},
      {"times did not grow", true, flat, flat, std::nullopt, {cpuFlat}},
      {"all stepped back: the same reason", true, grown, flat, std::nullopt, {}},
      {"a jump by 2^64 - 1", true, flat, jumped, std::nullopt, {cpuJump}},
      {"sound", true, flat, grown, 50.0, {cpuSound}},
      {"did not grow after sound", true, grown, grown, std::nullopt, {cpuFlat}},
  };
  testsupport::CaptureLogger log;
  // Both collectors live through all the steps, since the reasons already given are remembered
  // from call to call. Their memories are separate: the memory steps do not silence the
  // processor's first line.
  collectors::MemCollector mem(stats, log);
  collectors::CpuCollector cpu(stats, time, log);
  std::size_t seen = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    model::InputMetricPtr m;
    if (s.cpu) {
      twoReadings("stat", s.a, s.b);
      m = cpu.Collect(60000);
    } else {
      put("meminfo", s.a);
      m = mem.Collect(60000);
    }
    const char* name = s.cpu ? "cpu_util" : "mem_util";
    if (s.figure) {
      // Checked first because at() throws on a missing name.
      ASSERT_EQ(m->Data.count(name), 1u);
      EXPECT_DOUBLE_EQ(m->Data.at(name), *s.figure);
    } else {
      EXPECT_TRUE(m->Data.empty());
    }
    auto lines = log.lines();
    // Compares only the lines added by this step. The min keeps the start iterator inside the
    // vector even if the log were shorter than before.
    EXPECT_EQ(
        std::vector<testsupport::LogLine>(lines.begin() + static_cast<long>(std::min(seen, lines.size())), lines.end()),
        s.newLines);
    seen = lines.size();
  }
}

// Uses the factory instead of building collectors directly, which checks that the log handed to
// the factory reaches the collectors it makes.
TEST_F(Collectors, TheFactorysCollectorsSayWhyOnItsChannel) {
  // Processor times that do not move, no memory total, nothing mounted.
  dir.write("stat", "cpu 1 0 1 2 0 0 0\n");
  dir.write("meminfo", "MemTotal: 0 kB\nMemAvailable: 0 kB\n");
  dir.write("filesystems", "\text4\n");
  // ext4 is a known disk type here, but the mount list is empty, so the reason is that nothing is
  // mounted and not that the list could not be read.
  dir.write("self/mounts", "");
  testsupport::CaptureLogger log;
  auto list = collectors::CollectorFactory(stats, time, 4, log).newList();
  // The first three in the list are the processor, memory and disk collectors, so the lines come
  // in that order. No sleep hook is set, so the processor file reads the same twice.
  for (std::size_t i = 0; i < 3; ++i) list[i]->Collect(60000);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "cpu_util left out: the processor times did not grow between the two readings",
                             "mem_util left out: MemTotal is 0",
                             "disk_util left out: no disk file system is mounted",
                         }));
}

// ---- load -----------------------------------------------------------------------

TEST_F(Collectors, LoadDividedByProcessorCount) {
  put("loadavg", std::string("2.00 1.00 0.50 3/120 999\n"));
  struct Case {
    // Each load is divided by this count: 2.00 on 4 processors is 0.5.
    int processors;
    double l1, l5, l15;
  } cases[] = {{4, 0.5, 0.25, 0.125}, {2, 1, 0.5, 0.25}, {1, 2, 1, 0.5}};
  for (const auto& c : cases) {
    auto m = collectors::LoadAvgCollector(stats, c.processors).Collect(7000);
    EXPECT_EQ(m->CollectTime, 7000);
    ASSERT_EQ(keys(m), (std::set<std::string>{"load_average1", "load_average5", "load_average15"}));
    EXPECT_DOUBLE_EQ(m->Data.at("load_average1"), c.l1);
    EXPECT_DOUBLE_EQ(m->Data.at("load_average5"), c.l5);
    EXPECT_DOUBLE_EQ(m->Data.at("load_average15"), c.l15);
  }
}

TEST_F(Collectors, LoadLeftOutWhenTheReadingFails) {
  // A line with too few figures, one with a word in place of a number, and no file at all. A
  // single bad figure drops the three loads together, even though the first one could be read.
  for (const std::optional<std::string>& text :
       {std::optional<std::string>("2.00 1.00\n"), std::optional<std::string>("2.00 oops 0.5 1/2 3\n"),
        std::optional<std::string>()}) {
    put("loadavg", text);
    auto m = collectors::LoadAvgCollector(stats, 4).Collect(7000);
    EXPECT_EQ(m->CollectTime, 7000);
    EXPECT_TRUE(m->Data.empty()) << text.value_or("(missing)");
  }
}

// ---- network ----------------------------------------------------------------------

std::string netDev(const std::string& lines) {
  // Puts the two heading lines in front of the interface lines, as the kernel does. With an empty
  // argument the file has headings but no interfaces.
  return "Inter-|   Receive                                                |  Transmit\n"
         " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
         "carrier compressed\n" +
         lines;
}

TEST_F(Collectors, NetRatesAreDifferencesOverTheSleep) {
  // Per column, lo grows by 600 bytes and 6 packets each way, and eth0 by 100 bytes and 1 packet
  // in, 2000 bytes and 3 packets out. The sums are 700, 7, 2600 and 9.
  twoReadings("net/dev",
              netDev("    lo:    1000  10 0 0 0 0 0 0    1000  10 0 0 0 0 0 0\n"
                     "  eth0:    5000  50 0 0 0 0 0 0    7000  70 0 0 0 0 0 0\n"
                     "      :  999999 999 0 0 0 0 0 0  999999 999 0 0 0 0 0 0\n"),
              netDev("    lo:    1600  16 0 0 0 0 0 0    1600  16 0 0 0 0 0 0\n"
                     "  eth0:    5100  51 0 0 0 0 0 0    9000  73 0 0 0 0 0 0\n"
                     "      :       0   0 0 0 0 0 0 0       0   0 0 0 0 0 0 0\n"));
  auto m = collectors::NetCollector(stats, time).Collect(60000);
  EXPECT_EQ(m->CollectTime, 60000);
  ASSERT_EQ(keys(m), (std::set<std::string>{"network_incoming_bytes_rate", "network_outgoing_bytes_rate",
                                            "network_outgoing_packets_rate", "network_incoming_packets_rate"}));
  // Loopback counts like any other interface; the blank name is ignored.
  EXPECT_EQ(m->Data.at("network_incoming_bytes_rate"), 700);
  EXPECT_EQ(m->Data.at("network_incoming_packets_rate"), 7);
  EXPECT_EQ(m->Data.at("network_outgoing_bytes_rate"), 2600);
  EXPECT_EQ(m->Data.at("network_outgoing_packets_rate"), 9);
  expectOneSecondSleep();
}

std::string ifLine(const std::string& name, std::uint64_t bytesIn, std::uint64_t packetsIn, std::uint64_t bytesOut,
                   std::uint64_t packetsOut) {
  // Bytes and packets are the first two of the eight receive columns and the first two of the
  // eight transmit columns. The other columns stay 0.
  return name + ": " + std::to_string(bytesIn) + " " + std::to_string(packetsIn) + " 0 0 0 0 0 0 " +
         std::to_string(bytesOut) + " " + std::to_string(packetsOut) + " 0 0 0 0 0 0\n";
}

// Interfaces are matched by name, not by line position, and one seen in a single reading adds
// nothing: counting a new one from zero would report its whole history as one second of traffic.
TEST_F(Collectors, NetCountsEachInterfacePresentInBothReadingsThatDidNotGoBack) {
  // Loopback grows by 600 bytes and 6 packets each way in every case.
  const std::string loA = ifLine("lo", 1000, 10, 1000, 10), loB = ifLine("lo", 1600, 16, 1600, 16);
  const std::string eth0A = ifLine("eth0", 5000, 50, 7000, 70), eth0B = ifLine("eth0", 5100, 51, 9000, 73);
  // eth1 grows by 10 bytes and 1 packet in and by 20 bytes and 2 packets out, which turns 700, 7,
  // 2600 and 9 into 710, 8, 2620 and 11.
  const std::string eth1A = ifLine("eth1", 10, 1, 10, 1), eth1B = ifLine("eth1", 20, 2, 30, 3);
  // Large enough that counting it by mistake would swamp the small expected figures.
  const std::string big = ifLine("veth0", 9000000000, 9000000, 9000000000, 9000000);
  struct Case {
    const char* name;
    std::string a, b;
    // The sums over the interfaces that count. Each counter is judged by itself: in "32-bit wrap"
    // the bytes of eth0 go back and add 0, while its packets add 5 in and 7 out, giving 6 + 5 = 11
    // and 6 + 7 = 13.
    double bytesIn, packetsIn, bytesOut, packetsOut;
  } cases[] = {
      {"all present", loA + eth0A, loB + eth0B, 700, 7, 2600, 9},
      {"in the first reading only", loA + eth0A + big, loB + eth0B, 700, 7, 2600, 9},
      {"in the second reading only", loA + eth0A, loB + eth0B + big, 700, 7, 2600, 9},
      {"only one, gone", loA + big, loB, 600, 6, 600, 6},
      {"only one, new", loA, big + loB, 600, 6, 600, 6},
      {"new one before the others", loA + eth0A + eth1A, loB + big + eth0B + eth1B, 710, 8, 2620, 11},
      {"one gone before the others", loA + big + eth0A + eth1A, loB + eth0B + eth1B, 710, 8, 2620, 11},
      {"order changed", loA + eth0A + eth1A, eth1B + eth0B + loB, 710, 8, 2620, 11},
      {"counters reset", loA + eth0A, loB + ifLine("eth0", 40, 1, 60, 1), 600, 6, 600, 6},
      // A driver's 32-bit byte counter wraps; its packets still count.
      {"32-bit wrap", loA + ifLine("eth0", 4294967000, 50, 4294966000, 70), loB + ifLine("eth0", 200, 55, 100, 77), 600,
       11, 600, 13},
      {"no change", loA + eth0A, loA + eth0A, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    twoReadings("net/dev", netDev(c.a), netDev(c.b));
    auto m = collectors::NetCollector(stats, time).Collect(0);
    // All four names are present even when nothing moved; an unchanged counter is a measured 0,
    // not a missing figure.
    ASSERT_EQ(m->Data.size(), 4u);
    EXPECT_EQ(m->Data.at("network_incoming_bytes_rate"), c.bytesIn);
    EXPECT_EQ(m->Data.at("network_incoming_packets_rate"), c.packetsIn);
    EXPECT_EQ(m->Data.at("network_outgoing_bytes_rate"), c.bytesOut);
    EXPECT_EQ(m->Data.at("network_outgoing_packets_rate"), c.packetsOut);
  }
}

// A reading without interfaces counts as failed, and so does one with a single counter that is not
// a number. Either reading failing drops the four rates together, since a difference needs both.
TEST_F(Collectors, NetLeftOutWhenEitherReadingFails) {
  const std::string good = netDev("eth0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
  struct Case {
    const char* name;
    std::optional<std::string> a, b;
  } cases[] = {
      {"no interfaces", good, netDev("")},
      {"missing first", std::nullopt, good},
      {"missing second", good, std::nullopt},
      {"counter not a number", good, netDev("eth0: 1 1 0 0 0 0 0 0 x 1 0 0 0 0 0 0\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    twoReadings("net/dev", c.a, c.b);
    auto m = collectors::NetCollector(stats, time).Collect(5000);
    EXPECT_EQ(m->CollectTime, 5000);
    EXPECT_TRUE(m->Data.empty());
  }
}

// ---- disk names ---------------------------------------------------------------------

TEST(diskNameOf, MapsPartitionsToTheirDisks) {
  // Every entry has the same counters, so a result can depend on the names alone.
  platform::DiskCounters c{1, 1, 1, 1};
  platform::DiskStats a{{"sda", c},     {"sda1", c},    {"sda10", c},     {"vda", c},  {"xvda", c},
                        {"nvme0n1", c}, {"mmcblk0", c}, {"mmcblk0p2", c}, {"dm-0", c}, {"md127", c},
                        {"loop0", c},   {"sdc1", c},    {"nvme1n1p1", c}};
  platform::DiskStats b{{"sdb", c}};  // a disk only present in the second reading
  // The "/dev/" prefix goes first, then a partition suffix, but only if what remains is a disk in
  // one of the two readings; otherwise the name stays whole. So sda10 becomes sda although it has
  // a line of its own, while sdc1 stays because there is no sdc. After a digit the suffix needs a
  // "p", which keeps nvme0n1 from being cut.
  struct Row {
    const char* device;
    const char* disk;
  } rows[] = {
      {"/dev/sda1", "sda"},
      {"/dev/sda10", "sda"},  // not sda1
      {"/dev/vda1", "vda"},
      {"/dev/vda", "vda"},  // whole disk mounted directly
      {"/dev/xvda1", "xvda"},
      {"/dev/nvme0n1p1", "nvme0n1"},
      {"/dev/nvme0n1", "nvme0n1"},
      {"/dev/mmcblk0p2", "mmcblk0"},
      {"/dev/mmcblk0", "mmcblk0"},
      {"/dev/sdb3", "sdb"},
      {"sda2", "sda"},                  // no "/dev/" prefix
      {"/dev/sdc1", "sdc1"},            // its disk has no counters line: the partition's own
      {"/dev/nvme1n1p1", "nvme1n1p1"},  // likewise
      {"/dev/dm-0", "dm-0"},
      {"/dev/md127", "md127"},
      {"/dev/loop0", "loop0"},
      {"/dev/sdap1", "sdap1"},  // "p" after a letter is not a partition separator
      {"/dev/mapper/vg0-root", "mapper/vg0-root"},
      {"tank/home", "tank/home"},
      {"/dev/root", "root"},
      {"/dev/1", "1"},
      {"/dev", "/dev"},
      {"/dev/", ""},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(collectors::diskNameOf(r.device, a, b), r.disk) << r.device;
}

// ---- disk collector -----------------------------------------------------------------

std::string diskLine(const std::string& name, unsigned reads, unsigned sectorsRead, unsigned writes,
                     unsigned sectorsWritten) {
  // Columns in the kernel's order: reads, merged, sectors read, time, then the same for writes.
  // The device numbers are equal on all lines, so disks can be told apart by name only.
  return "   8       0 " + name + " " + std::to_string(reads) + " 0 " + std::to_string(sectorsRead) + " 0 " +
         std::to_string(writes) + " 0 " + std::to_string(sectorsWritten) + " 0 0 0 0 0 0 0 0 0 0\n";
}

platform::FsStats fsOf(std::uint64_t blocks, std::uint64_t freeBlocks) {
  // Only the block count and the free count vary between calls, so a test's disk_util follows from
  // those two: used is blocks less free.
  return platform::FsStats{1024, blocks, freeBlocks, 100, 50};
}

// Adds a list of file system types to the base fixture. ext4 and xfs are listed without "nodev";
// zfs carries it, yet its mounts are expected to count.
class DiskCollectorTest : public Collectors {
 protected:
  void SetUp() override { put("filesystems", std::string("nodev\tsysfs\nnodev\ttmpfs\n\text4\n\txfs\nnodev\tzfs\n")); }
  // Builds a new collector per call, so tests about reasons remembered between runs make their own
  // instead.
  model::InputMetricPtr collect() { return collectors::DiskCollector(stats, time).Collect(123000); }
};

TEST_F(DiskCollectorTest, EveryPartitionCountsInSpaceEachDiskOnceInRates) {
  put("self/mounts", std::string("/dev/sda1 / ext4 rw 0 0\n"
                                 "/dev/sdb1 /data xfs rw 0 0\n"
                                 "/dev/sda2 /home ext4 rw 0 0\n"
                                 "/dev/sdb1 /data2 xfs rw 0 0\n"));  // same device mounted twice
  fs.answers = {{"/", fsOf(100, 50)}, {"/data", fsOf(200, 200)}, {"/home", fsOf(300, 0)}, {"/data2", fsOf(200, 200)}};
  // The +3 reads of sda already contain the +1 of sda1 and the +2 of sda2. Adding up the partition
  // lines as well would give 8 read requests instead of 4.
  twoReadings("diskstats",
              diskLine("sda", 10, 100, 20, 200) + diskLine("sda1", 5, 50, 10, 100) + diskLine("sda2", 5, 50, 10, 100) +
                  diskLine("sdb", 1, 8, 2, 16) + diskLine("sdb1", 1, 8, 2, 16),
              diskLine("sda", 13, 130, 24, 240) + diskLine("sda1", 6, 60, 12, 120) + diskLine("sda2", 7, 70, 12, 120) +
                  diskLine("sdb", 2, 16, 5, 56) + diskLine("sdb1", 2, 16, 5, 56));
  auto m = collect();
  EXPECT_EQ(m->CollectTime, 123000);
  ASSERT_EQ(keys(m), (std::set<std::string>{"disk_util", "disk_read_bytes_rate", "disk_read_requests_rate",
                                            "disk_write_bytes_rate", "disk_write_requests_rate"}));
  // One question per mount, in the order of the mount list. /data and /data2 are the same device,
  // yet both are asked and both count in space.
  EXPECT_EQ(fs.asked, (std::vector<std::string>{"/", "/data", "/home", "/data2"}));
  // used 50 + 0 + 300 + 0 of 800 blocks
  EXPECT_DOUBLE_EQ(m->Data.at("disk_util"), 350.0 / 800.0 * 100);
  // sda +3 reads, +30 sectors, +4 writes, +40 sectors; sdb +1, +8, +3, +40; each once.
  EXPECT_EQ(m->Data.at("disk_read_requests_rate"), 4);
  // diskstats counts in sectors of 512 bytes: 30 + 8 = 38 sectors read.
  EXPECT_EQ(m->Data.at("disk_read_bytes_rate"), 38 * 512);
  EXPECT_EQ(m->Data.at("disk_write_requests_rate"), 7);
  EXPECT_EQ(m->Data.at("disk_write_bytes_rate"), 80 * 512);
  expectOneSecondSleep();
}

TEST_F(DiskCollectorTest, NvmeMmcAndTwoDigitPartitionsReachTheirDisks) {
  put("self/mounts", std::string("/dev/nvme0n1p1 / ext4 rw 0 0\n"
                                 "/dev/mmcblk0p2 /boot ext4 rw 0 0\n"
                                 "/dev/sda10 /srv ext4 rw 0 0\n"));
  fs.answers = {{"/", fsOf(10, 5)}, {"/boot", fsOf(10, 5)}, {"/srv", fsOf(10, 5)}};
  // Each disk moves in a column the others leave alone, so every rate checked below can be traced
  // to one disk. The whole-disk line and the partition line grow alike, so counting both would
  // double the figure.
  twoReadings("diskstats",
              diskLine("nvme0n1", 100, 0, 0, 0) + diskLine("nvme0n1p1", 100, 0, 0, 0) +
                  diskLine("mmcblk0", 0, 0, 100, 0) + diskLine("mmcblk0p2", 0, 0, 100, 0) +
                  diskLine("sda", 0, 100, 0, 0) + diskLine("sda1", 0, 1000, 0, 0) + diskLine("sda10", 0, 100, 0, 0),
              diskLine("nvme0n1", 110, 0, 0, 0) + diskLine("nvme0n1p1", 110, 0, 0, 0) +
                  diskLine("mmcblk0", 0, 0, 120, 0) + diskLine("mmcblk0p2", 0, 0, 120, 0) +
                  diskLine("sda", 0, 130, 0, 0) + diskLine("sda1", 0, 9000, 0, 0) + diskLine("sda10", 0, 130, 0, 0));
  auto m = collect();
  EXPECT_EQ(m->Data.at("disk_read_requests_rate"), 10);
  EXPECT_EQ(m->Data.at("disk_write_requests_rate"), 20);
  // sda's 30 sectors, not sda1's 8000.
  EXPECT_EQ(m->Data.at("disk_read_bytes_rate"), 30 * 512);
  EXPECT_DOUBLE_EQ(m->Data.at("disk_util"), 50);
}

TEST_F(DiskCollectorTest, OnlyDiskTypesAndRealDevicesCount) {
  // The first two types are "nodev", "none" is no device path, and EXT4 does not match ext4
  // because case matters. The zfs mount has no "/dev/" in front and still counts.
  put("self/mounts", std::string("sysfs /sys sysfs rw 0 0\n"
                                 "tmpfs /run tmpfs rw 0 0\n"
                                 "none /mnt/none ext4 rw 0 0\n"
                                 "tank/home /home zfs rw 0 0\n"
                                 "/dev/sda1 / ext4 rw 0 0\n"
                                 "/dev/sdb1 /odd EXT4 rw 0 0\n"));
  // The mounts that must not count are full with 1000 blocks each, so a single one let through
  // would pull the figure far from 50, which is 100 used of 200.
  fs.answers = {{"/sys", fsOf(1000, 0)},   {"/run", fsOf(1000, 0)}, {"/mnt/none", fsOf(1000, 0)},
                {"/home", fsOf(100, 100)}, {"/", fsOf(100, 0)},     {"/odd", fsOf(1000, 0)}};
  twoReadings("diskstats", diskLine("sda", 1, 1, 1, 1), diskLine("sda", 2, 1, 1, 1));
  auto m = collect();
  EXPECT_EQ(fs.asked, (std::vector<std::string>{"/home", "/"}));
  EXPECT_DOUBLE_EQ(m->Data.at("disk_util"), 50);
  EXPECT_EQ(m->Data.at("disk_read_requests_rate"), 1);
}

TEST_F(DiskCollectorTest, ReservedBlocksCountAsFree) {
  put("self/mounts", std::string("/dev/sda1 / ext4 rw 0 0\n"));
  // 1000 blocks, the only free ones the 50 reserved for the superuser.
  fs.answers = {{"/", platform::FsStats{4096, 1000, 50, 100, 10}}};
  auto m = collect();
  // 1000 - 50 = 950 used of 1000. Going by what an ordinary user may still write would give 100.
  EXPECT_DOUBLE_EQ(m->Data.at("disk_util"), 95);
}

TEST_F(DiskCollectorTest, FailingStatfsAddsNoSpaceButTheDiskStillCountsInRates) {
  put("self/mounts", std::string("/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /gone ext4 rw 0 0\n"));
  // /gone has no answer, so its statfs fails and the space is that of the root alone: 25 of 100.
  // The reads are +1 from sda and +4 from sdb.
  fs.answers = {{"/", fsOf(100, 75)}};
  twoReadings("diskstats", diskLine("sda", 1, 0, 0, 0) + diskLine("sdb", 1, 0, 0, 0),
              diskLine("sda", 2, 0, 0, 0) + diskLine("sdb", 5, 0, 0, 0));
  auto m = collect();
  EXPECT_DOUBLE_EQ(m->Data.at("disk_util"), 25);
  EXPECT_EQ(m->Data.at("disk_read_requests_rate"), 5);
}

// There are three reasons for having no figure, and each is said once until a sound reading comes.
// A change from one reason to another is logged at once, without a recovery line in between.
TEST_F(DiskCollectorTest, NoSpaceMeasuredLeavesDiskUtilOutWithOneLineAndKeepsTheRates) {
  using platform::LogLevel;
  const std::string none = "disk_util left out: no disk file system is mounted";
  const std::string unmeasured = "disk_util left out: no mounted disk file system could be measured";
  const std::string empty = "disk_util left out: the measured disk file systems report no space";
  const std::string sound = "disk_util: readings are sound again";
  // The steps share one collector, so a step's expected lines depend on those before it. The empty
  // mount list is silent because it gives the same reason as the step with only a tmpfs.
  struct Step {
    const char* name;
    std::string mounts;
    std::optional<double> util;
    std::vector<testsupport::LogLine> newLines;
  } steps[] = {
      {"no partitions", "tmpfs /run tmpfs rw 0 0\n", std::nullopt, {{LogLevel::error, none}}},
      {"empty mount list", "", std::nullopt, {}},
      {"statfs fails", "/dev/sda1 /nope ext4 rw 0 0\n", std::nullopt, {{LogLevel::error, unmeasured}}},
      {"statfs fails again", "/dev/sda1 /nope ext4 rw 0 0\n", std::nullopt, {}},
      {"no space reported", "/dev/sda1 /zero ext4 rw 0 0\n", std::nullopt, {{LogLevel::error, empty}}},
      {"one measured among failing",
       "/dev/sda1 /nope ext4 rw 0 0\n/dev/sda2 / ext4 rw 0 0\n",
       25.0,
       {{LogLevel::info, sound}}},
      {"measured again", "/dev/sda2 / ext4 rw 0 0\n", 25.0, {}},
      {"none mounted after sound", "", std::nullopt, {{LogLevel::error, none}}},
  };
  fs.answers = {{"/", fsOf(100, 75)}, {"/zero", fsOf(0, 0)}};
  testsupport::CaptureLogger log;
  // Made once, outside the loop, so that it remembers the reasons already given.
  collectors::DiskCollector disk(stats, time, log);
  std::size_t seen = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    put("self/mounts", s.mounts);
    twoReadings("diskstats", diskLine("sda", 1, 0, 0, 0), diskLine("sda", 4, 0, 0, 0));
    auto m = disk.Collect(123000);
    // The rates stay, whatever became of the space.
    const std::set<std::string> rates = {"disk_read_bytes_rate", "disk_read_requests_rate", "disk_write_bytes_rate",
                                         "disk_write_requests_rate"};
    // The four rate names are expected even with no disk mounted; only disk_util comes and goes.
    std::set<std::string> expected = rates;
    if (s.util) expected.insert("disk_util");
    EXPECT_EQ(keys(m), expected);
    if (s.util) {
      EXPECT_DOUBLE_EQ(m->Data.at("disk_util"), *s.util);
    }
    auto lines = log.lines();
    EXPECT_EQ(
        std::vector<testsupport::LogLine>(lines.begin() + static_cast<long>(std::min(seen, lines.size())), lines.end()),
        s.newLines);
    seen = lines.size();
  }
}

// Without the type list or the mount list there is no telling which disks count, so the rates go
// too, although diskstats can be read. The sample still carries its time.
TEST_F(DiskCollectorTest, UnreadablePartitionListLeavesEverythingOut) {
  struct Case {
    const char* name;
    std::optional<std::string> filesystems, mounts;
  } cases[] = {
      {"no filesystems", std::nullopt, std::string("/dev/sda1 / ext4 rw 0 0\n")},
      {"no mounts", std::string("\text4\n"), std::nullopt},
  };
  fs.answers = {{"/", fsOf(100, 20)}};
  put("diskstats", diskLine("sda", 1, 1, 1, 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("filesystems", c.filesystems);
    put("self/mounts", c.mounts);
    auto m = collect();
    EXPECT_EQ(m->CollectTime, 123000);
    EXPECT_TRUE(m->Data.empty());
  }
}

TEST_F(DiskCollectorTest, UnreadableDiskstatsLeavesTheRatesOut) {
  put("self/mounts", std::string("/dev/sda1 / ext4 rw 0 0\n"));
  fs.answers = {{"/", fsOf(100, 20)}};
  const std::string good = diskLine("sda", 1, 1, 1, 1);
  struct Case {
    const char* name;
    std::optional<std::string> a, b;
  } cases[] = {
      {"missing in both", std::nullopt, std::nullopt},
      {"missing first", std::nullopt, good},
      {"missing second", good, std::nullopt},
  };
  // 80 of 100 blocks are used, and that needs no diskstats. The rates need both readings, so
  // losing either one drops all four.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    twoReadings("diskstats", c.a, c.b);
    auto m = collect();
    EXPECT_EQ(keys(m), std::set<std::string>{"disk_util"});
    EXPECT_DOUBLE_EQ(m->Data.at("disk_util"), 80);
  }
}

TEST_F(DiskCollectorTest, DevicesWithoutCountersAddZero) {
  // A mapper name that matches no line, a disk with zeros only, and a device name that is empty
  // once "/dev/" is removed. None of them may fail the run or keep sda's one read from counting.
  put("self/mounts", std::string("/dev/mapper/vg0-root / ext4 rw 0 0\n"
                                 "/dev/sdb1 /idle ext4 rw 0 0\n"
                                 "/dev/ / ext4 rw 0 0\n"
                                 "/dev/sda1 /busy ext4 rw 0 0\n"));
  fs.answers = {{"/", fsOf(100, 50)}, {"/idle", fsOf(100, 50)}, {"/busy", fsOf(100, 50)}};
  // sdb never did any I/O: its line of zeros is left out, the same as no line.
  twoReadings("diskstats", diskLine("sdb", 0, 0, 0, 0) + diskLine("sda", 3, 0, 0, 0),
              diskLine("sdb", 0, 0, 0, 0) + diskLine("sda", 4, 0, 0, 0));
  auto m = collect();
  // The mapper device and the bare "/dev/" still count in space.
  EXPECT_DOUBLE_EQ(m->Data.at("disk_util"), 50);
  EXPECT_EQ(m->Data.at("disk_read_requests_rate"), 1);
}

TEST_F(DiskCollectorTest, RatesCountEachDiskPresentInBothReadingsThatDidNotGoBack) {
  // One mounted partition per disk; the diskstats lines are for the whole disks alone.
  put("self/mounts", std::string("/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /data ext4 rw 0 0\n"));
  fs.answers = {{"/", fsOf(100, 50)}, {"/data", fsOf(100, 50)}};
  // sda grows by 3 reads, 30 sectors, 4 writes, 40 sectors in every case.
  const std::string sdaA = diskLine("sda", 10, 100, 20, 200), sdaB = diskLine("sda", 13, 130, 24, 240);
  // sdb adds 1 read, 8 sectors, 3 writes and 40 sectors, which with sda's share gives 4, 38, 7 and
  // 80.
  const std::string sdbA = diskLine("sdb", 1, 8, 2, 16), sdbB = diskLine("sdb", 2, 16, 5, 56);
  // Close to the top of a 32-bit unsigned, the type diskLine takes, so a count from zero could not
  // go unnoticed.
  const std::string busy = diskLine("sdb", 4000000000, 4000000000, 4000000000, 4000000000);
  struct Case {
    const char* name;
    std::string a, b;
    // Counters are judged one by one: in "one counter back" sdb's reads fall from 1 to 0 and add
    // nothing, leaving 3, while its sectors and writes still count.
    double reads, readSectors, writes, writeSectors;
  } cases[] = {
      {"both present", sdaA + sdbA, sdaB + sdbB, 4, 38, 7, 80},
      {"in the first reading only", sdaA + busy, sdaB, 3, 30, 4, 40},
      // A disk's first input or output (no line before) is not counted from zero.
      {"in the second reading only", sdaA, sdaB + busy, 3, 30, 4, 40},
      {"counters reset", sdaA + busy, sdaB + sdbB, 3, 30, 4, 40},
      {"one counter back", sdaA + sdbA, sdaB + diskLine("sdb", 0, 16, 5, 56), 3, 38, 7, 80},
      {"no change", sdaA + sdbA, sdaA + sdbA, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    twoReadings("diskstats", c.a, c.b);
    auto m = collect();
    ASSERT_EQ(m->Data.size(), 5u);
    EXPECT_DOUBLE_EQ(m->Data.at("disk_util"), 50);
    EXPECT_EQ(m->Data.at("disk_read_requests_rate"), c.reads);
    EXPECT_EQ(m->Data.at("disk_read_bytes_rate"), c.readSectors * 512);
    EXPECT_EQ(m->Data.at("disk_write_requests_rate"), c.writes);
    EXPECT_EQ(m->Data.at("disk_write_bytes_rate"), c.writeSectors * 512);
  }
}

// statfs that blocks for the mount points in `hang` until released.
class HangingFs : public platform::FsStatSource {
 public:
  HangingFs(std::map<std::string, platform::FsStats> answers, std::set<std::string> hang)
      : mounts_(std::move(hang)), answers_(std::move(answers)) {}
  tl::expected<platform::FsStats, platform::Error> statfs(const std::string& path) override {
    // Blocks here for a mount in the hang set until release. The answer is looked up only
    // afterwards, so a call that was stuck still returns a real result.
    mounts_.enter(path);
    auto it = answers_.find(path);
    if (it == answers_.end()) return platform::fail("statfs " + path + ": no such mount");
    return it->second;
  }
  void release() { mounts_.releaseAll(); }
  int asked(const std::string& path) { return mounts_.asked(path); }

 private:
  testsupport::HangingMounts mounts_;
  // Never changed after construction, so calls on several threads can read it without a lock.
  const std::map<std::string, platform::FsStats> answers_;
};

using testsupport::threadCount;

// Follows one stuck mount through its life: left out once the budget is spent, not asked again
// while its call hangs, and counted once more after the call returns.
TEST_F(DiskCollectorTest, MountThatNeverAnswersIsLeftOutWithinTheBudget) {
  put("self/mounts", std::string("/dev/sda1 / ext4 rw 0 0\n"
                                 "/dev/sdb1 /stuck ext4 rw 0 0\n"
                                 "/dev/sda2 /data ext4 rw 0 0\n"));
  twoReadings("diskstats", diskLine("sda", 1, 0, 0, 0) + diskLine("sdb", 1, 0, 0, 0),
              diskLine("sda", 2, 0, 0, 0) + diskLine("sdb", 5, 0, 0, 0));
  HangingFs hanging({{"/", fsOf(100, 75)}, {"/stuck", fsOf(1000, 0)}, {"/data", fsOf(100, 25)}}, {"/stuck"});
  testsupport::CaptureLogger log;
  collectors::DiskCollector disk(std::make_shared<const platform::HostStats>(dir.path(), hanging), time, log);
  // Lets the stuck call return before the collector goes, so its thread
  // can be joined.
  struct Release {
    HangingFs& fs;
    // atEnd is declared after the collector and so is destroyed first. The other way round,
    // joining the stuck thread would wait forever.
    ~Release() { fs.release(); }
  } atEnd{hanging};

  // The budget is 2 s for all mounts together; the limit only tells a
  // hang apart, with room for sanitizers on a busy machine.
  const auto limit = std::chrono::seconds(30);
  model::InputMetricPtr m;
  finishesWithin(
      limit, [&] { m = disk.Collect(123000); }, [&] { hanging.release(); });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->CollectTime, 123000);
  // Used 25 + 75 of 200 blocks; with the stuck mount it would be 1100 of 1200.
  EXPECT_DOUBLE_EQ(m->Data.at("disk_util"), 50);
  // Its disk still counts in the rates.
  EXPECT_EQ(m->Data.at("disk_read_requests_rate"), 5);
  const std::string stopped =
      "statfs of \"/stuck\" gave no answer within 2000 ms; it is left out until the call returns";
  EXPECT_EQ(log.lines(), (std::vector<testsupport::LogLine>{{platform::LogLevel::error, stopped}}));

  // Later runs do not ask it again, take no time waiting for it and add
  // no threads.
  const std::size_t threads = threadCount();
  for (int run = 0; run < 5; ++run) {
    finishesWithin(
        limit, [&] { m = disk.Collect(183000); }, [&] { hanging.release(); });
    EXPECT_DOUBLE_EQ(m->Data.at("disk_util"), 50);
  }
  EXPECT_EQ(threadCount(), threads);
  // The one question is the call that still hangs.
  EXPECT_EQ(hanging.asked("/stuck"), 1);
  EXPECT_EQ(log.lines().size(), 1u);

  // Once it answers that is logged, and it counts again.
  hanging.release();
  // The late answer is logged on the other thread, some time after release, so the test polls for
  // the second line, for at least ten seconds before it gives up.
  for (int i = 0; i < 10000 && log.lines().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, platform::LogLevel::info);
  // Only the start of the line is compared, since the time it took differs from run to run.
  EXPECT_EQ(lines[1].text.rfind("statfs of \"/stuck\" answered again after ", 0), 0u) << lines[1].text;
  m = disk.Collect(243000);
  EXPECT_DOUBLE_EQ(m->Data.at("disk_util"), 1100.0 / 1200.0 * 100);
  // The second question is from the last run, so the mount's 1000 used blocks come from a new
  // call. With 25 + 75 from the others that is 1100 of 1200.
  EXPECT_EQ(hanging.asked("/stuck"), 2);
}

TEST_F(DiskCollectorTest, HungFuseMountsPastTheThreadCapLeaveTheRootMeasured) {
  // The probe: the root file system 7.3 % used, then 20 FUSE mounts whose
  // statfs never returns (the type is listed without "nodev").
  put("filesystems", std::string("\text4\n\tfuseblk\n"));
  std::string mounts = "/dev/sda1 / ext4 rw 0 0\n";
  // 1000 - 927 = 73 blocks used, 7.3 %. The hung mounts would report 1000 of 1000 used, so even
  // one of them in the sum would lift the figure above 50.
  std::map<std::string, platform::FsStats> answers = {{"/", fsOf(1000, 927)}};
  std::set<std::string> hang;
  for (int i = 0; i < 20; ++i) {
    std::string m = "/mnt/fuse" + std::to_string(i);
    mounts += "/dev/fuse " + m + " fuseblk rw 0 0\n";
    hang.insert(m);
    answers[m] = fsOf(1000, 0);
  }
  put("self/mounts", mounts);
  HangingFs hanging(answers, hang);
  testsupport::CaptureLogger log;
  // A budget of 200 ms in place of the default, as the hung mounts may use it up in several of the
  // eight runs.
  collectors::DiskCollector disk(std::make_shared<const platform::HostStats>(dir.path(), hanging), time, log,
                                 std::chrono::milliseconds(200));
  struct Release {
    HangingFs& fs;
    ~Release() { fs.release(); }
  } atEnd{hanging};

  // Past the point where the hung mounts hold every thread they may have,
  // the root is still measured in every run.
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE(run);
    model::InputMetricPtr m;
    finishesWithin(
        std::chrono::seconds(30), [&] { m = disk.Collect(123000); }, [&] { hanging.release(); });
    ASSERT_EQ(m->Data.count("disk_util"), 1u);
    EXPECT_DOUBLE_EQ(m->Data.at("disk_util"), 7.3);
  }
  // One question per run: the root is not crowded out by the mounts that hold the threads.
  EXPECT_EQ(hanging.asked("/"), 8);
  // Every hung mount is named once: asked and stuck, or given no thread.
  for (const auto& m : hang) {
    std::size_t named = 0;
    // The closing quote in the prefix keeps /mnt/fuse1 from matching /mnt/fuse10 as well. A match
    // adds 1, the value of the comparison.
    for (const auto& t : log.texts()) named += t.rfind("statfs of \"" + m + "\" ", 0) == 0;
    EXPECT_GE(named, 1u) << m;
    EXPECT_LE(named, 2u) << m;  // left out for want of a thread, then asked and stuck
    // It may be 0, for a mount that was never given a thread.
    EXPECT_LE(hanging.asked(m), 1) << m;
  }
}

// ---- unreadable proc files ----------------------------------------------------------

TEST_F(Collectors, FifoOrEndlessProcFileLeavesOutOnlyItsOwnMetrics) {
  const std::set<std::string> netNames = {"network_incoming_bytes_rate", "network_outgoing_bytes_rate",
                                          "network_outgoing_packets_rate", "network_incoming_packets_rate"};
  enum Kind { fifo, endless };
  struct Case {
    const char* file;
    Kind kind;
    // The names that must be absent because their source file is the bad one.
    std::set<std::string> missing;
  } cases[] = {
      {"stat", fifo, {"cpu_util"}},
      {"meminfo", fifo, {"mem_util"}},
      {"stat", endless, {"cpu_util"}},
      {"net/dev", endless, netNames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.kind == fifo ? " as a FIFO" : " endless"));
    dir.write("stat", "cpu 1 0 1 2 0 0 0\n");
    dir.write("meminfo", "MemTotal: 100 kB\nMemAvailable: 50 kB\n");
    dir.write("loadavg", "4 4 4 1/1 1\n");
    dir.write("net/dev", netDev("lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"));
    dir.write("filesystems", "\text4\n");
    dir.write("self/mounts", "/dev/sda1 / ext4 rw 0 0\n");
    dir.write("diskstats", diskLine("sda", 1, 1, 1, 1));
    fs.answers = {{"/", fsOf(10, 5)}};
    const std::string path = dir.file(c.file);
    // The name has to be free first: mkfifo fails on an existing path.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    if (c.kind == fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      // A regular file that never ends as far as a reader can tell: 1 TiB
      // of zeros without a line break, taking no space.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      // The cast makes the shift 64 bits wide where off_t is; a plain int cannot hold 1 << 40.
      ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
      ::close(fd);
    }

    // The processor times grow over the sleep, unless they are the file under test.
    time.onSleep = [&] {
      // Writing to the file under test would replace the endless file's content or block on a FIFO
      // that has no reader. The hook refers to this pass's case, so it is set anew in each pass.
      if (std::string(c.file) != "stat") dir.write("stat", "cpu 2 0 1 3 0 0 0\n");
    };
    // Filled on the other thread and read below only after finishesWithin has returned.
    std::set<std::string> present;
    auto list = collectors::CollectorFactory(stats, time, 4).newList();
    // An endless file costs reading up to the size limit, slow under
    // sanitizers on a busy machine; the limit only tells a hang apart.
    finishesWithin(
        std::chrono::seconds(120),
        [&] {
          for (auto& collector : list) {
            auto sample = collector->Collect(60000);
            for (const auto& [name, value] : sample->Data) present.insert(name);
          }
        },
        [&] {
          // A reader blocked on the FIFO sees its end once a writer comes and goes.
          int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          // A non-blocking open for writing fails while no reader has the FIFO open. That is
          // skipped, and finishesWithin tries again 10 ms later.
          if (w >= 0) ::close(w);
        });
    // A good tree gives 14 names: 1 processor, 1 memory, 5 disk, 4 network and 3 load. Present and
    // missing must add up to that, so no other collector may lose a name.
    EXPECT_EQ(present.size() + c.missing.size(), 14u);
    for (const auto& name : c.missing) EXPECT_EQ(present.count(name), 0u) << name;
    for (const char* name : {"disk_util", "disk_read_bytes_rate", "load_average1"})
      EXPECT_EQ(present.count(name), 1u) << name;
  }
}

// ---- the list ---------------------------------------------------------------------

TEST_F(Collectors, ListHasTheFiveInCollectionOrder) {
  auto list = collectors::CollectorFactory(stats, time, 4).newList();
  ASSERT_EQ(list.size(), 5u);
  // The casts check the concrete type at each place. Other tests pick collectors out of the list
  // by index, so they depend on this order.
  EXPECT_TRUE(dynamic_cast<collectors::CpuCollector*>(list[0].get()));
  EXPECT_TRUE(dynamic_cast<collectors::MemCollector*>(list[1].get()));
  EXPECT_TRUE(dynamic_cast<collectors::DiskCollector*>(list[2].get()));
  EXPECT_TRUE(dynamic_cast<collectors::NetCollector*>(list[3].get()));
  EXPECT_TRUE(dynamic_cast<collectors::LoadAvgCollector*>(list[4].get()));

  // Over one fixture tree every collector yields all its names.
  dir.write("stat", "cpu 1 0 1 2 0 0 0\n");
  dir.write("meminfo", "MemTotal: 100 kB\nMemAvailable: 50 kB\n");
  dir.write("loadavg", "4 4 4 1/1 1\n");
  dir.write("net/dev", netDev("lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"));
  dir.write("filesystems", "\text4\n");
  dir.write("self/mounts", "/dev/sda1 / ext4 rw 0 0\n");
  dir.write("diskstats", diskLine("sda", 1, 1, 1, 1));
  fs.answers = {{"/", fsOf(10, 5)}};
  // Only the processor file has to change, as without growth it gives no figure. The disk and
  // network files stay the same and still yield their names, with rates of 0.
  time.onSleep = [&] { dir.write("stat", "cpu 2 0 1 3 0 0 0\n"); };
  std::size_t names = 0;
  for (auto& c : list) {
    auto m = c->Collect(60000);
    EXPECT_EQ(m->CollectTime, 60000);
    names += m->Data.size();
  }
  EXPECT_EQ(names, 14u);
  // Processor, disk and network sleep once each; memory and load read once and do not sleep.
  EXPECT_EQ(time.sleeps().size(), 3u);
}

// The whole host changes under one collection run: a processor's times
// restart, an interface goes, another is reset, a disk is pulled. Every
// figure stays within what is physically possible and counts only what
// was really measured.
TEST_F(Collectors, HostChangingBetweenTheReadingsOfARunGivesSoundFigures) {
  // The 2 is the processor count, which turns the load of 1 into 0.5.
  auto list = collectors::CollectorFactory(stats, time, 2).newList();
  dir.write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 1500 kB\n");
  dir.write("loadavg", "1 1 1 1/1 1\n");
  dir.write("filesystems", "\text4\n");
  dir.write("self/mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /usb ext4 rw 0 0\n");
  fs.answers = {{"/", fsOf(100, 25)}, {"/usb", fsOf(100, 25)}};
  // The state before the change. It is written again ahead of each collector, because the sleep
  // hook of the one before has left the changed files behind.
  auto before = [this] {
    dir.write("stat", "cpu 1000 0 500 8000 100 0 0 0\n");
    dir.write("net/dev", netDev(ifLine("lo", 1000, 10, 1000, 10) + ifLine("eth0", 5000000, 500, 7000000, 700) +
                                ifLine("veth0", 8000000, 800, 9000000, 900)));
    dir.write("diskstats", diskLine("sda", 10, 100, 20, 200) + diskLine("sdb", 900, 9000, 900, 9000));
  };
  time.onSleep = [this] {
    dir.write("stat", "cpu 1100 0 400 7000 150 0 0 0\n");
    dir.write("net/dev", netDev(ifLine("lo", 1600, 16, 1600, 16) + ifLine("eth0", 300, 3, 400, 4)));
    // sdb is gone from this reading, so its counters add nothing. Its mount is still listed and
    // answers statfs, so it stays in the space figure: 150 used of 200.
    dir.write("diskstats", diskLine("sda", 13, 130, 24, 240));
  };
  model::MetricDataMap all;
  for (auto& c : list) {
    before();
    auto m = c->Collect(60000);
    EXPECT_EQ(m->CollectTime, 60000);
    // insert keeps a value already present, which is harmless here since each collector yields
    // names of its own.
    all.insert(m->Data.begin(), m->Data.end());
  }
  EXPECT_EQ(all, (model::MetricDataMap{
                     // user +100 and iowait +50; system and idle went back and count as 0.
                     {"cpu_util", 100},
                     {"mem_util", 0},
                     {"disk_util", 75},
                     {"disk_read_bytes_rate", 30 * 512},
                     {"disk_read_requests_rate", 3},
                     {"disk_write_bytes_rate", 40 * 512},
                     {"disk_write_requests_rate", 4},
                     // Loopback only: veth0 went away, eth0 was reset.
                     {"network_incoming_bytes_rate", 600},
                     {"network_incoming_packets_rate", 6},
                     {"network_outgoing_bytes_rate", 600},
                     {"network_outgoing_packets_rate", 6},
                     {"load_average1", 0.5},
                     {"load_average5", 0.5},
                     {"load_average15", 0.5},
                 }));
  EXPECT_EQ(time.sleeps().size(), 3u);
}

TEST(CollectorList, AgentsListSaysOnTheMetricsChannelWhyAMetricIsMissing) {
  testsupport::TestAgent t;
  testsupport::CapturedChannels& channels = t.logs;
  auto list = t.agent.metrics()->newCollectors();
  ASSERT_EQ(list.size(), 5u);
  auto& mem = list[1];
  // Does not exist at first, which is the reason expected in the log.
  const std::string path = t.dir.file("proc/meminfo");

  // Minute after minute the memory figure is missing; the reason is told once.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(mem->Collect(60000)->Data.empty());
  t.dir.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  EXPECT_DOUBLE_EQ(mem->Collect(60000)->Data.at("mem_util"), 75);
  // Read twice so that the check below also shows the recovery line coming once, not after every
  // good reading.
  EXPECT_DOUBLE_EQ(mem->Collect(60000)->Data.at("mem_util"), 75);
  EXPECT_EQ(
      channels.jov->lines(),
      (std::vector<testsupport::LogLine>{
          {platform::LogLevel::warn, "no reading from " + path + ": open " + path + ": No such file or directory"},
          {platform::LogLevel::warn, path + " reads well again"},
      }));
  // The reason belongs on one channel alone; the other two stay empty.
  EXPECT_TRUE(channels.common->lines().empty());
  EXPECT_TRUE(channels.wub->lines().empty());
}

// The figures match the files written below the agent's own directory: 750 of 1000 kB used is 75
// %.
TEST(CollectorList, AgentsListReadsUnderItsProcRoot) {
  testsupport::TestAgent t;
  t.dir.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  t.dir.write("proc/loadavg", "0 0 0 1/1 1\n");
  auto list = t.agent.metrics()->newCollectors();
  ASSERT_EQ(list.size(), 5u);
  // The memory and load collectors do not sleep.
  auto mem = list[1]->Collect(1000);
  EXPECT_DOUBLE_EQ(mem->Data.at("mem_util"), 75);
  auto load = list[4]->Collect(1000);
  // A load of 0 is a real reading. at() throws if the name is missing, so this also shows that it
  // was not left out.
  EXPECT_EQ(load->Data.at("load_average1"), 0);
}

}  // namespace
