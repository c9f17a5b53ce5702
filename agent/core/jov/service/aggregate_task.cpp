#include "jov/service/aggregate_task.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "logs/logs.h"
#include "platform/format.h"

namespace service {
namespace {

constexpr auto kStopPoll = std::chrono::milliseconds(50);

}  // namespace

void aggregateBatch(const AggregatorList& aggregatorList, const model::InputMetricSlice& batch,
                    model::SampleQueue& agRes) {
  for (const auto& aggregator : aggregatorList) agRes.post(aggregator->Aggregate(batch));
}

void StartAggregateTask(std::shared_ptr<model::SampleQueue> agRes, std::shared_ptr<model::BatchQueue> agData,
                        std::stop_token stop) {
  const AggregatorList aggregatorList{std::make_shared<aggregate::AvgValue>()};
  while (auto batch = agData->takeUntilStopped(stop, kStopPoll)) aggregateBatch(aggregatorList, *batch, *agRes);
}

void consumeAggregatedResult(const model::InputMetricPtr& result) {
  if (!result) return;
  platform::Logger& log = logs::jovLogger();
  if (!log.shouldLog(platform::LogLevel::debug)) return;
  std::vector<std::pair<std::string, double>> metrics(result->Data.begin(), result->Data.end());
  std::sort(metrics.begin(), metrics.end());
  std::string text;
  for (const auto& [name, value] : metrics) {
    if (!text.empty()) text.append(", ");
    text.append(name).push_back('=');
    platform::formatValue(text, value);
  }
  log.debugf("Aggregated result collected at %d: %s", result->CollectTime, text);
}

void StartResultConsumerTask(std::shared_ptr<model::SampleQueue> agRes, std::stop_token stop) {
  while (auto result = agRes->takeUntilStopped(stop, kStopPoll)) consumeAggregatedResult(*result);
}

}  // namespace service
