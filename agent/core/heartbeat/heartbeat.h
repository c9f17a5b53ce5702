#pragma once
// The heartbeat record: which instance the agent runs on, its state, when,
// and the state of its two services. Records travel on the heartbeat queue
// from whoever notices a change of state to the consumer that reports them.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/log.h"
#include "platform/queue.h"

namespace heartbeat {

// The status text of a record.
using AgentStatus = std::string;
// The code a status text is chosen from.
using StatusEnum = std::int64_t;

inline constexpr StatusEnum StatusRunning = 0;
inline constexpr StatusEnum StatusStopped = 1;
inline constexpr StatusEnum StatusUpgrading = 2;

// "running", "stopped", "upgrading"; "unknown" for any other code.
AgentStatus statusText(StatusEnum status);

struct WubMetaData {
  bool Enable = false;
  std::string Detail;
};

struct JovMetaData {
  bool Enable = false;
  std::string Detail;
};

struct MetaData {
  std::string Version;
  std::string OSName;
  std::string OSArch;
  WubMetaData WUB;
  JovMetaData JOV;
};

struct HBEntity {
  std::string InstanceId;
  AgentStatus Status;
  std::int64_t TimeStamp = 0;  // milliseconds since the Unix epoch
  ::heartbeat::MetaData MetaData;
};

using HBEntityPtr = std::shared_ptr<const HBEntity>;
using HeartBeatQueue = platform::BoundedQueue<HBEntityPtr>;

// Builds records for one instance and one log-shipping state.
class HBEntityBuilder {
 public:
  HBEntityBuilder(std::string instanceId, bool wubEnable) : instanceId_(std::move(instanceId)), wubEnable_(wubEnable) {}

  // The record: version and platform of this build, JOV.Enable false.
  HBEntityPtr build(StatusEnum status, std::int64_t time, const std::string& wubDetails,
                    const std::string& jovDetails) const;

 private:
  std::string instanceId_;
  bool wubEnable_;
};

// A record for the running agent's configuration: the instance from conf.json,
// WUB.Enable from conf_wub.json (false when it cannot be loaded: one
// attempt only, given at most wub::config::kShutdownReadBudget, so that a
// shutdown is never held up), JOV.Enable false.
HBEntityPtr NewHBEntity(StatusEnum status, std::int64_t time, const std::string& wubDetails,
                        const std::string& jovDetails);

// The record as one JSON object: keys in field order, nested records as
// objects.
std::string ToJSON(const HBEntity& entity);

// The running agent's heartbeat queue (capacity 1).
HeartBeatQueue& GetchHeartBeat();

// Writes one record's JSON text on `channel` at info level.
void reportHeartBeat(const HBEntity& entity, platform::Logger& channel);
// Takes records off `queue` for ever, reporting each on `channel`.
[[noreturn]] void consumeHeartBeats(HeartBeatQueue& queue, platform::Logger& channel);

}  // namespace heartbeat
