/*
 * Two blocking loops join the queues: one turns each batch from `agData` into an averaged sample
 * on `agRes`, the other takes those samples off again and logs them at debug level. They have to
 * run side by side, since posting waits while `agRes` is full. Without a stop request neither loop
 * ends.
 */
#include "jov/service/aggregate_task.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "platform/format.h"

namespace service {
namespace {

constexpr auto kStopPoll = std::chrono::milliseconds(50);

}  // namespace

void aggregateBatch(const AggregatorList& aggregatorList, const model::InputMetricSlice& batch,
                    model::SampleQueue& agRes) {
  for (const auto& aggregator : aggregatorList) agRes.post(aggregator->Aggregate(batch));
}

void runAggregation(model::SampleQueue& agRes, model::BatchQueue& agData, platform::Logger& log, std::stop_token stop) {
  const AggregatorList aggregatorList{std::make_shared<aggregate::AvgValue>(log)};
  while (auto batch = agData.takeUntilStopped(stop, kStopPoll)) aggregateBatch(aggregatorList, *batch, agRes);
}

void consumeAggregatedResult(const model::InputMetricPtr& result, platform::Logger& log) {
  if (!result) return;
  // Asked before the copy and the sort, so that a result costs next to nothing while debug logging
  // is off.
  if (!log.shouldLog(platform::LogLevel::debug)) return;
  std::vector<std::pair<std::string, double>> metrics(result->Data.begin(), result->Data.end());
  // Sorted by name, so that lines can be compared whatever order `Data` yields: b and a are logged
  // as a, then b.
  std::sort(metrics.begin(), metrics.end());
  std::string text;
  for (const auto& [name, value] : metrics) {
    if (!text.empty()) text.append(", ");
    text.append(name).push_back('=');
    platform::formatValue(text, value);
  }
  log.debugf("Aggregated result collected at %d: %s", result->CollectTime, text);
}

void consumeResults(model::SampleQueue& agRes, platform::Logger& log, std::stop_token stop) {
  while (auto result = agRes.takeUntilStopped(stop, kStopPoll)) consumeAggregatedResult(*result, log);
}

}  // namespace service
