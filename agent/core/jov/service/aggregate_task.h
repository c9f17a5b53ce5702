#pragma once
// The aggregation task (batches in, one averaged sample per batch and
// aggregator out) and the consumer that drains the aggregated results.

#include <memory>
#include <stop_token>
#include <vector>

#include "jov/aggregate/aggregate.h"
#include "jov/model/metric.h"
#include "platform/log.h"

namespace service {

using AggregatorList = std::vector<std::shared_ptr<aggregate::AggregatorInterface>>;

// Runs every aggregator on one batch and posts each result, the empty
// one included, to `agRes` (waiting while it is full).
void aggregateBatch(const AggregatorList& aggregatorList, const model::InputMetricSlice& batch,
                    model::SampleQueue& agRes);

// Takes batches from `agData` for ever, averaging each with an AvgValue
// that logs on `log`. With a stop token that can be stopped, it ends soon
// after a stop request (tests and tools).
void runAggregation(model::SampleQueue& agRes, model::BatchQueue& agData, platform::Logger& log,
                    std::stop_token stop = {});
// runAggregation on the running agent's metrics channel.
void StartAggregateTask(std::shared_ptr<model::SampleQueue> agRes, std::shared_ptr<model::BatchQueue> agData,
                        std::stop_token stop = {});

// Logs one aggregated result at debug level on `log`; skips the empty one.
void consumeAggregatedResult(const model::InputMetricPtr& result, platform::Logger& log);

// Drains `agRes` for ever (or until `stop`), so that aggregation and
// collection never stall on a full queue.
void consumeResults(model::SampleQueue& agRes, platform::Logger& log, std::stop_token stop = {});

}  // namespace service
