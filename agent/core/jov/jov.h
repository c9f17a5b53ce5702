#pragma once
// The metrics service: a thin service over the agent, which loads
// conf_jov.json, owns the pipeline's queues and starts its tasks
// (configuration-update listener, collection schedule, aggregation,
// aggregated-result consumer, reporter).

#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "channel/channel.h"
#include "jov/config/config.h"
#include "jov/model/metric.h"
#include "manager/servicemanager.h"
#include "platform/log.h"

namespace manager {
class Agent;
}

namespace jov {

inline constexpr std::size_t kPipelineQueueCapacity = 100;

class JovService : public manager::Service {
 public:
  explicit JovService(manager::Agent& agent) : agent_(agent) {}
  // Loads conf_jov.json (waiting until it loads), then creates the three
  // pipeline queues, replacing any a getter created earlier.
  void Init() override;
  // Launches the tasks and returns without waiting for them.
  void Start() override;

 private:
  manager::Agent& agent_;
};

// One agent's pipeline queues.
class PipelineQueues {
 public:
  // Three new queues of capacity 100, replacing any there were.
  void create();
  // Each getter creates its queue with capacity 100 when missing.
  std::shared_ptr<model::SampleQueue> rawData();
  std::shared_ptr<model::BatchQueue> agRawData();
  std::shared_ptr<model::SampleQueue> agResult();

 private:
  std::mutex mutex_;
  std::shared_ptr<model::SampleQueue> chRawData_;
  std::shared_ptr<model::BatchQueue> chAgRawData_;
  std::shared_ptr<model::SampleQueue> chAgResult_;
};

// The running agent's pipeline queues.
std::shared_ptr<model::SampleQueue> getchRawData();
std::shared_ptr<model::BatchQueue> getchAgRawData();
std::shared_ptr<model::SampleQueue> getchAgResult();

// Applies one configuration-update message to `config`: sets Enable from
// its top-level "enable", or logs on `log` why the message is unusable.
void applyConfigUpdate(config::JOVConfig& config, const std::string& message, platform::Logger& log);

// The configuration-update listener: takes messages from `queue` for ever
// (or until `stop`) and applies each.
void listenForUpdates(channel::ConfigQueue& queue, config::JOVConfig& config, platform::Logger& log,
                      std::stop_token stop = {});
// The same on the running agent's chJovConfigChan.
void updateConfig(std::stop_token stop = {});

}  // namespace jov
