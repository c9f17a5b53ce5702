#pragma once

#include <cstdint>
#include <memory>

#include "jov/model/metric.h"

namespace collectors {

// One source of metrics. Collect returns a new sample carrying
// `collectTime`; it may block (some collectors measure over one second).
// A reading that fails leaves its metrics out of the sample; should a
// collector throw anyway, the collection run ends and the scheduler
// reports it.
class CollectorInterface {
 public:
  virtual ~CollectorInterface() = default;
  virtual model::InputMetricPtr Collect(std::int64_t collectTime) = 0;
};

}  // namespace collectors
