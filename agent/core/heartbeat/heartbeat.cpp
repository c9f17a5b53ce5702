#include "heartbeat/heartbeat.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "logs/logs.h"
#include "utils/config.h"
#include "wub/config/config.h"

namespace heartbeat {
namespace {

constexpr const char* kVersion = "1.0.0";
constexpr const char* kOSName = "linux";
// The processor architecture this binary is built for, in the words the
// monitoring service knows.
constexpr const char* kOSArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

}  // namespace

AgentStatus statusText(StatusEnum status) {
  switch (status) {
    case StatusRunning: return "running";
    case StatusStopped: return "stopped";
    case StatusUpgrading: return "upgrading";
    default: return "unknown";
  }
}

HBEntityPtr HBEntityBuilder::build(StatusEnum status, std::int64_t time, const std::string& wubDetails,
                                   const std::string& jovDetails) const {
  auto e = std::make_shared<HBEntity>();
  e->InstanceId = instanceId_;
  e->Status = statusText(status);
  e->TimeStamp = time;
  e->MetaData.Version = kVersion;
  e->MetaData.OSName = kOSName;
  e->MetaData.OSArch = kOSArch;
  e->MetaData.WUB = WubMetaData{wubEnable_, wubDetails};
  // The metrics service's state is not tracked in the record.
  e->MetaData.JOV = JovMetaData{false, jovDetails};
  return e;
}

HBEntityPtr NewHBEntity(StatusEnum status, std::int64_t time, const std::string& wubDetails,
                        const std::string& jovDetails) {
  auto wub = wub::config::TryGetConfig();
  bool wubEnable = wub && wub->Enable;
  auto general = utils::GetConfig();
  return HBEntityBuilder(general->InstanceId, wubEnable).build(status, time, wubDetails, jovDetails);
}

std::string ToJSON(const HBEntity& e) {
  nlohmann::ordered_json j;
  j["instance_id"] = e.InstanceId;
  j["status"] = e.Status;
  j["time"] = e.TimeStamp;
  auto& m = j["meta_data"];
  m["version"] = e.MetaData.Version;
  m["os_name"] = e.MetaData.OSName;
  m["os_arch"] = e.MetaData.OSArch;
  m["WUB"]["enable"] = e.MetaData.WUB.Enable;
  m["WUB"]["detail"] = e.MetaData.WUB.Detail;
  m["JOV"]["enable"] = e.MetaData.JOV.Enable;
  m["JOV"]["detail"] = e.MetaData.JOV.Detail;
  // Texts come from configuration files: never let a bad byte throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

HeartBeatQueue& GetchHeartBeat() {
  // Never destroyed: tasks may still use it while the process ends.
  static auto* ChHeartBeat = new HeartBeatQueue(1);
  return *ChHeartBeat;
}

void reportHeartBeat(const HBEntity& entity, platform::Logger& channel) { channel.info(ToJSON(entity)); }

void consumeHeartBeats(HeartBeatQueue& queue) {
  for (;;) {
    HBEntityPtr e = queue.take();
    if (e) reportHeartBeat(*e, logs::logger());
  }
}

void StartHeartBeatConsumer() {
  static std::once_flag started;
  std::call_once(started, [] { std::thread([] { consumeHeartBeats(GetchHeartBeat()); }).detach(); });
}

}  // namespace heartbeat
