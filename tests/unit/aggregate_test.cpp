/*
 * Checks how a batch of samples is averaged into one, then how the tasks around that step pass
 * data on. Batches go from a batch queue through runAggregation into a result queue, and
 * consumeResults turns the results into debug lines. An empty batch travels the same path as a
 * null result and leaves an error line instead. The threaded tests let their threads stop and join
 * before they look at the final queues and logs.
 */
#include "jov/aggregate/aggregate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include "jov/service/aggregate_task.h"
#include "support/capture_logger.h"

namespace {

using namespace std::chrono_literals;
using model::InputMetricPtr;
using model::InputMetricSlice;
using model::MetricDataMap;
using platform::LogLevel;
using testsupport::LogLine;

InputMetricPtr sample(std::int64_t t, MetricDataMap data) {
  auto s = std::make_shared<model::InputMetric>();
  s->CollectTime = t;
  s->Data = std::move(data);
  return s;
}

// Samples lie one minute apart: with the default start, index 2 is collected at 1765792860000 +
// 120000.
InputMetricSlice batchOf(const std::vector<MetricDataMap>& maps, std::int64_t firstTime = 1765792860000) {
  InputMetricSlice b;
  for (std::size_t i = 0; i < maps.size(); ++i)
    b.push_back(sample(firstTime + static_cast<std::int64_t>(i) * 60000, maps[i]));
  return b;
}

// The cpu values add up to 211, and 211 / 6 = 35.1667 gives 35.17. The mean of the mem values is
// exactly 0.125, a tie that goes to 0.12. The result takes the collection time of the first
// sample.
TEST(AvgValue, AveragesEachMetricOfTheFirstSampleToTwoDecimals) {
  testsupport::CapturedChannels logs;
  auto batch = batchOf({{{"cpu_util", 10}, {"mem_util", 0.125}},
                        {{"cpu_util", 20}, {"mem_util", 0.125}},
                        {{"cpu_util", 30}, {"mem_util", 0.125}},
                        {{"cpu_util", 40}, {"mem_util", 0.125}},
                        {{"cpu_util", 50}, {"mem_util", 0.125}},
                        {{"cpu_util", 61}, {"mem_util", 0.125}}});
  auto result = aggregate::AvgValue(*logs.jov).Aggregate(batch);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->CollectTime, 1765792860000);
  EXPECT_EQ(result->Data, (MetricDataMap{{"cpu_util", 35.17}, {"mem_util", 0.12}}));
  EXPECT_TRUE(logs.jov->lines().empty());
}

// Uses fractions that binary floating point holds exactly, so the ties are real: 37.5 hundredths
// go up to 38, 12.5 go down to 12.
TEST(AvgValue, ExactHalfRoundsToTheEvenDigit) {
  auto result = aggregate::AvgValue().Aggregate(batchOf({{{"a", 0.375}, {"b", 0.25}}, {{"a", 0.375}, {"b", 0.0}}}));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->Data, (MetricDataMap{{"a", 0.38}, {"b", 0.12}}));  // 0.375 and 0.125
}

// The divisor is the number of samples, not the number that carry the name: "a" occurs once and
// gives 6 / 6 = 1, "b" gives 18 / 6 = 3. "late" is missing from the first sample and is dropped.
TEST(AvgValue, ResultCarriesOnlyTheFirstSamplesNamesMissingValuesCountAsZero) {
  auto result = aggregate::AvgValue().Aggregate(
      batchOf({{{"a", 6}, {"b", 3}}, {{"b", 3}, {"late", 100}}, {{"b", 3}}, {{"b", 3}}, {{"b", 3}}, {{"b", 3}}}));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->Data, (MetricDataMap{{"a", 1}, {"b", 3}}));
}

TEST(AvgValue, LeavesTheBatchUnchangedAndReturnsANewSample) {
  auto batch = batchOf({{{"x", 1.234}}, {{"x", 5.678}}, {{"x", 9.999}}});
  // The batch holds shared pointers, so the maps themselves are copied to have something to
  // compare with afterwards.
  std::vector<MetricDataMap> before;
  for (const auto& s : batch) before.push_back(s->Data);
  auto result = aggregate::AvgValue().Aggregate(batch);
  ASSERT_NE(result, nullptr);
  // 16.911 / 3 = 5.637, rounded to 5.64.
  EXPECT_EQ(result->Data, (MetricDataMap{{"x", 5.64}}));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(batch[i]->Data, before[i]);
    EXPECT_NE(batch[i], result);
  }
}

TEST(AvgValue, EmptyBatchLogsAndGivesTheEmptyResult) {
  testsupport::CapturedChannels logs;
  EXPECT_EQ(aggregate::AvgValue(*logs.jov).Aggregate({}), nullptr);
  // A batch of nothing but null references counts as empty too, and logs the same line.
  EXPECT_EQ(aggregate::AvgValue(*logs.jov).Aggregate(InputMetricSlice{nullptr, nullptr}), nullptr);
  EXPECT_EQ(logs.jov->lines(), (std::vector<LogLine>{{LogLevel::error, "Input slice is nil or empty"},
                                                     {LogLevel::error, "Input slice is nil or empty"}}));
}

// With the null counted the mean would be 6 / 3 = 2; skipping it gives 6 / 2 = 3. The collection
// time comes from the first real sample, now at index 1.
TEST(AvgValue, EmptyReferencesInsideABatchAreNotCounted) {
  auto batch = batchOf({{{"x", 2}}, {{"x", 4}}});
  batch.insert(batch.begin(), nullptr);
  auto result = aggregate::AvgValue().Aggregate(batch);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->Data, (MetricDataMap{{"x", 3}}));
  EXPECT_EQ(result->CollectTime, batch[1]->CollectTime);
}

TEST(AggregateTask, PostsOneResultPerBatchTheEmptyOneIncluded) {
  testsupport::CapturedChannels logs;
  auto agRes = std::make_shared<model::SampleQueue>(100);
  auto agData = std::make_shared<model::BatchQueue>(100);
  {
    // The thread stops and joins at the end of the block, also when an ASSERT returns early, so it
    // cannot outlive the queues it refers to.
    std::jthread task([&](std::stop_token st) { service::runAggregation(*agRes, *agData, *logs.jov, st); });
    agData->post(InputMetricSlice{});
    agData->post(batchOf({{{"cpu_util", 1}}, {{"cpu_util", 2}}}));
    auto empty = agRes->takeFor(10s);
    ASSERT_TRUE(empty);
    // Two layers: the optional is empty on a timeout, while a null pointer inside it is the result
    // of the empty batch.
    EXPECT_EQ(*empty, nullptr);
    auto avg = agRes->takeFor(10s);
    ASSERT_TRUE(avg);
    ASSERT_NE(*avg, nullptr);
    EXPECT_EQ((*avg)->Data, (MetricDataMap{{"cpu_util", 1.5}}));
  }
  EXPECT_EQ(agRes->size(), 0u);
  EXPECT_EQ(logs.jov->lines(), (std::vector<LogLine>{{LogLevel::error, "Input slice is nil or empty"}}));
}

TEST(ResultConsumer, LogsResultsAtDebugAndSkipsEmptyOnes) {
  testsupport::CapturedChannels logs;
  service::consumeAggregatedResult(nullptr, *logs.jov);
  // The names come out sorted, cpu before mem, although they are given the other way round.
  service::consumeAggregatedResult(sample(1765792860000, {{"mem_util", 41.5}, {"cpu_util", 35.17}}), *logs.jov);
  EXPECT_EQ(logs.jov->lines(),
            (std::vector<LogLine>{
                {LogLevel::debug, "Aggregated result collected at 1765792860000: cpu_util=35.17, mem_util=41.5"}}));
}

TEST(ResultConsumer, DrainsTheQueueSoAggregationNeverStalls) {
  testsupport::CapturedChannels logs;
  auto agRes = std::make_shared<model::SampleQueue>(100);
  auto agData = std::make_shared<model::BatchQueue>(100);
  {
    // Declared before the aggregator and therefore joined after it: results are still drained
    // while the aggregator winds down.
    std::jthread consumer([&](std::stop_token st) { service::consumeResults(*agRes, *logs.jov, st); });
    std::jthread aggregator([&](std::stop_token st) { service::runAggregation(*agRes, *agData, *logs.jov, st); });
    // Three times the capacity of both queues: only a draining consumer
    // lets every post go through.
    for (int i = 0; i < 300; ++i) agData->post(i % 10 == 0 ? InputMetricSlice{} : batchOf({{{"v", double(i)}}}));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Empty queues are not enough, since a task may have taken an item and not yet logged it; the
    // line count covers that. The deadline keeps a stalled task from hanging the test.
    while ((agData->size() > 0 || agRes->size() > 0 || logs.jov->lines().size() < 300) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(agData->size(), 0u);
  EXPECT_EQ(agRes->size(), 0u);
  auto lines = logs.jov->lines();
  // Every batch leaves one line: those with i divisible by 10 are empty and logged as errors, and
  // their null results add no line of their own.
  ASSERT_EQ(lines.size(), 300u);  // 30 empty batches logged by the aggregator, 270 results
  std::size_t debug = 0;
  for (const auto& l : lines) debug += l.level == LogLevel::debug;
  EXPECT_EQ(debug, 270u);
}

}  // namespace
