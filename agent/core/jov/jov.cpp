#include "jov/jov.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "channel/channel.h"
#include "jov/config/config.h"
#include "jov/service/aggregate_task.h"
#include "jov/service/collect.h"
#include "jov/service/reporter.h"
#include "logs/logs.h"
#include "platform/jsonkey.h"

namespace jov {
namespace {

std::mutex queuesMutex;
std::shared_ptr<model::SampleQueue> chRawData;
std::shared_ptr<model::BatchQueue> chAgRawData;
std::shared_ptr<model::SampleQueue> chAgResult;

template <class Q>
std::shared_ptr<Q> getOrCreate(std::shared_ptr<Q>& queue) {
  std::lock_guard lock(queuesMutex);
  if (!queue) queue = std::make_shared<Q>(kPipelineQueueCapacity);
  return queue;
}

}  // namespace

void JovService::Init() {
  config::InitConfig();
  std::lock_guard lock(queuesMutex);
  chRawData = std::make_shared<model::SampleQueue>(kPipelineQueueCapacity);
  chAgRawData = std::make_shared<model::BatchQueue>(kPipelineQueueCapacity);
  chAgResult = std::make_shared<model::SampleQueue>(kPipelineQueueCapacity);
}

void JovService::Start() {
  // The tasks run for the life of the process; none is ever joined.
  std::thread([] { updateConfig(); }).detach();
  std::thread([data = getchRawData(), agData = getchAgRawData()] {
    service::StartMetricCollectTask(data, agData);
  }).detach();
  std::thread([agRes = getchAgResult(), agData = getchAgRawData()] {
    service::StartAggregateTask(agRes, agData);
  }).detach();
  std::thread([data = getchRawData(), agRes = getchAgResult()] { service::SendMetricTask(data, agRes); }).detach();
  // Aggregated results are not uploaded; draining them keeps aggregation
  // and collection from stalling.
  std::thread([agRes = getchAgResult()] { service::StartResultConsumerTask(agRes); }).detach();
}

std::shared_ptr<model::SampleQueue> getchRawData() { return getOrCreate(chRawData); }
std::shared_ptr<model::BatchQueue> getchAgRawData() { return getOrCreate(chAgRawData); }
std::shared_ptr<model::SampleQueue> getchAgResult() { return getOrCreate(chAgResult); }

void applyConfigUpdate(const std::string& message) {
  auto enable = platform::lookupTopLevelBool(message, "enable");
  if (!enable) {
    logs::jovLogger().errorf("Failed to parse config :[%s], error is %s", message, enable.error());
    return;
  }
  auto cfg = config::GetConfig();
  if (cfg->Enable.load() != *enable) cfg->Enable.store(*enable);
}

void updateConfig(std::stop_token stop) {
  auto queue = channel::getchJovConfigChan();
  while (auto message = queue->takeUntilStopped(stop, std::chrono::milliseconds(50))) applyConfigUpdate(*message);
}

}  // namespace jov
