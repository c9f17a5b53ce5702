// `-once` on a test agent: one collection over a small proc tree, the
// bodies it prints, and its failures.

#include "manager/once.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jov/model/catalogue.h"
#include "support/test_agent.h"

namespace {

using namespace std::chrono_literals;

struct Printed {
  std::vector<std::string> bodies, problems;
};

int once(testsupport::TestAgent& t, Printed& p) {
  return manager::runOnce(
      t.agent.generalConfig(), *t.agent.metrics(), [&](std::string_view b) { p.bodies.emplace_back(b); },
      [&](std::string_view l) { p.problems.emplace_back(l); });
}

TEST(Once, PrintsTheBodyOfEachSampleWithMetricsAndSendsNothing) {
  model::InitCatalogue();
  testsupport::TestAgent t;
  t.time.set(platform::WallTime(1'800'000'000s + 123ms));
  t.dir.write("conf.json", R"({"InstanceId":"i-once","ProjectId":"p","AccessKey":"a","SecretKey":"s","RegionId":"r"})");
  t.dir.write("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\n");
  t.dir.write("proc/loadavg", "0.50 0.40 0.30 1/100 1234\n");
  Printed p;
  EXPECT_EQ(once(t, p), 0);
  EXPECT_TRUE(p.problems.empty());
  // Memory and load have readings; processor, disk and network do not,
  // and an empty sample is not a body (the reporter sends none either).
  ASSERT_EQ(p.bodies.size(), 2u);
  std::vector<std::string> names;
  for (const auto& b : p.bodies) {
    EXPECT_EQ(b.find('\n'), std::string::npos) << "one line per body";
    auto j = nlohmann::json::parse(b);
    ASSERT_TRUE(j.is_array());
    for (const auto& r : j) {
      EXPECT_EQ(r["metric"]["dimensions"][0]["value"], "i-once");
      EXPECT_EQ(r["collect_time"], 1'800'000'000'000LL) << "now, in whole seconds";
      names.push_back(r["metric"]["metric_name"]);
    }
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "mem_util"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "load_average1"), names.end());
  // No time waited for second 0 beyond the collectors' own readings.
  for (auto d : t.time.sleeps()) EXPECT_LE(d, std::chrono::nanoseconds(2s));
}

TEST(Once, WithoutConfJsonItFailsAtOnceAndCollectsNothing) {
  testsupport::TestAgent t;
  t.dir.write("conf.json", R"({"InstanceId": 3})");
  Printed p;
  EXPECT_EQ(once(t, p), 1);
  EXPECT_TRUE(p.bodies.empty());
  ASSERT_EQ(p.problems.size(), 1u);
  EXPECT_EQ(p.problems[0].rfind("conf.json did not load: ", 0), 0u) << p.problems[0];
  // One attempt, no retry.
  EXPECT_TRUE(t.time.sleeps().empty());
}

}  // namespace
