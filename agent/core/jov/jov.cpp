/*
 * Hands out the three pipeline queues under one mutex, made all at once or singly on first
 * request, and turns an update message into a change of the Enable flag. A queue obtained before
 * create() is not the one later callers get.
 */
#include "jov/jov.h"

#include <chrono>

#include "platform/jsonkey.h"

namespace jov {
namespace {

template <class Q>
std::shared_ptr<Q> makeQueue() {
  return std::make_shared<Q>(kPipelineQueueCapacity);
}

}  // namespace

void PipelineQueues::create() {
  std::lock_guard lock(mutex_);
  chRawData_ = makeQueue<model::SampleQueue>();
  chAgRawData_ = makeQueue<model::BatchQueue>();
  chAgResult_ = makeQueue<model::SampleQueue>();
}

std::shared_ptr<model::SampleQueue> PipelineQueues::rawData() {
  std::lock_guard lock(mutex_);
  if (!chRawData_) chRawData_ = makeQueue<model::SampleQueue>();
  return chRawData_;
}

std::shared_ptr<model::BatchQueue> PipelineQueues::agRawData() {
  std::lock_guard lock(mutex_);
  if (!chAgRawData_) chAgRawData_ = makeQueue<model::BatchQueue>();
  return chAgRawData_;
}

std::shared_ptr<model::SampleQueue> PipelineQueues::agResult() {
  std::lock_guard lock(mutex_);
  if (!chAgResult_) chAgResult_ = makeQueue<model::SampleQueue>();
  return chAgResult_;
}

void applyConfigUpdate(config::JOVConfig& config, const std::string& message, platform::Logger& log) {
  auto enable = platform::lookupTopLevelBool(message, "enable");
  if (!enable) {
    log.errorf("Failed to parse config :[%s], error is %s", message, enable.error());
    return;
  }
  // An unreadable message has already returned, leaving Enable as it was. The comparison and the
  // store are two steps; JovService holds enableMutex_ around this call.
  if (config.Enable.load() != *enable) config.Enable.store(*enable);
}

}  // namespace jov
