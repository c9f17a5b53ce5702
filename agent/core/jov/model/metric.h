#pragma once
// A sample: one collection time and the collector's metrics. Once a
// collector returns it, a sample is shared and never changed.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/queue.h"

namespace model {

using MetricDataMap = std::unordered_map<std::string, double>;

struct InputMetric {
  std::int64_t CollectTime = 0;  // milliseconds since the epoch
  MetricDataMap Data;
};

using InputMetricPtr = std::shared_ptr<const InputMetric>;

// Consecutive samples of one collector, oldest first; shares the samples.
using InputMetricSlice = std::vector<InputMetricPtr>;

// The pipeline's queues carry samples or batches of samples.
using SampleQueue = platform::BoundedQueue<InputMetricPtr>;
using BatchQueue = platform::BoundedQueue<InputMetricSlice>;

}  // namespace model
