#pragma once

#include <cstdint>
#include <memory>
#include <vector>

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

// The running agent's five collectors in collection order (processor,
// memory, disk, network, load) over its proc root, statfs, clock and
// processor count.
std::vector<std::shared_ptr<CollectorInterface>> NewCollectorList();

}  // namespace collectors
