#pragma once
// The metrics service: loads conf_jov.json, owns the pipeline's queues
// and starts its tasks (configuration-update listener, collection
// schedule, aggregation, aggregated-result consumer, reporter).

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "jov/model/metric.h"
#include "manager/servicemanager.h"

namespace jov {

inline constexpr std::size_t kPipelineQueueCapacity = 100;

class JovService : public manager::Service {
 public:
  // Loads conf_jov.json (waiting until it loads), then creates the three
  // pipeline queues, replacing any a getter created earlier.
  void Init() override;
  // Launches the tasks and returns without waiting for them.
  void Start() override;
};

// The pipeline queues; each is created with capacity 100 when missing.
std::shared_ptr<model::SampleQueue> getchRawData();
std::shared_ptr<model::BatchQueue> getchAgRawData();
std::shared_ptr<model::SampleQueue> getchAgResult();

// Applies one configuration-update message: sets Enable from its
// top-level "enable", or logs why the message is unusable.
void applyConfigUpdate(const std::string& message);

// The configuration-update listener: takes messages from
// chJovConfigChan for ever (or until `stop`) and applies each.
void updateConfig(std::stop_token stop = {});

}  // namespace jov
