#include "jov/aggregate/aggregate.h"

#include <string>
#include <unordered_map>

#include "utils/limit2decimal.h"

namespace aggregate {

model::InputMetricPtr AvgValue::Aggregate(const model::InputMetricSlice& input) {
  // Empty references never come from the schedule; skipping them keeps a
  // bad batch from crashing the aggregation task.
  const model::InputMetric* first = nullptr;
  std::size_t count = 0;
  std::unordered_map<std::string, double> sums;
  for (const auto& sample : input) {
    if (!sample) continue;
    if (!first) first = sample.get();
    ++count;
    for (const auto& [name, value] : sample->Data) sums[name] += value;
  }
  if (!first) {
    log_.error("Input slice is nil or empty");
    return nullptr;
  }

  auto result = std::make_shared<model::InputMetric>();
  result->CollectTime = first->CollectTime;
  const double n = static_cast<double>(count);
  for (const auto& entry : first->Data) {
    result->Data[entry.first] = utils::Limit2Decimal(sums[entry.first] / n);
  }
  return result;
}

}  // namespace aggregate
