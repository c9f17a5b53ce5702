#pragma once
// Aggregators turn one collector's batch of consecutive samples into one
// new sample. They keep no state between calls and never change the
// samples they read.

#include "jov/model/metric.h"
#include "platform/log.h"

namespace aggregate {

class AggregatorInterface {
 public:
  virtual ~AggregatorInterface() = default;
  // A new sample, or the empty reference when the batch holds no samples.
  virtual model::InputMetricPtr Aggregate(const model::InputMetricSlice& input) = 0;
};

// For every metric of the batch's first sample, the mean over the whole
// batch (a sample lacking the metric counts as 0), rounded to two
// decimals. The result carries the first sample's collection time.
// An empty batch is logged on `log`.
class AvgValue : public AggregatorInterface {
 public:
  explicit AvgValue(platform::Logger& log = *platform::disabledLogger()) : log_(log) {}
  model::InputMetricPtr Aggregate(const model::InputMetricSlice& input) override;

 private:
  platform::Logger& log_;
};

}  // namespace aggregate
