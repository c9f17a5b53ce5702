/*
 * Turns a status code and two detail texts into a heartbeat record, and a record into one JSON
 * text on a log channel. A built record is shared read-only, so it can pass through the queue to
 * consumeHeartBeats, which serialises each one with ToJSON by way of reportHeartBeat.
 */
#include "heartbeat/heartbeat.h"

#include "platform/json_writer.h"
#include "platform/version.h"

namespace heartbeat {
namespace {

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
    // Codes outside 0 to 2, such as 3 or -1, still give a record, with this text as its status.
    default: return "unknown";
  }
}

HBEntityPtr HBEntityBuilder::build(StatusEnum status, std::int64_t time, const std::string& wubDetails,
                                   const std::string& jovDetails) const {
  // Filled through a non-const pointer; the conversion on return makes it const for every holder.
  auto e = std::make_shared<HBEntity>();
  e->InstanceId = instanceId_;
  e->Status = statusText(status);
  e->TimeStamp = time;
  e->MetaData.Version = platform::kAgentVersion;
  e->MetaData.OSName = kOSName;
  e->MetaData.OSArch = kOSArch;
  e->MetaData.WUB = WubMetaData{wubEnable_, wubDetails};
  // The metrics service's state is not tracked in the record.
  e->MetaData.JOV = JovMetaData{false, jovDetails};
  return e;
}

std::string ToJSON(const HBEntity& e) {
  // Texts come from configuration files: a bad byte is replaced, never
  // fatal.
  platform::JsonObjectWriter w(platform::JsonStringStyle::minimal);
  w.string("instance_id", e.InstanceId).string("status", e.Status).integer("time", e.TimeStamp);
  // This object stays open until the last endObject, so that WUB and JOV nest inside it.
  w.beginObject("meta_data")
      .string("version", e.MetaData.Version)
      .string("os_name", e.MetaData.OSName)
      .string("os_arch", e.MetaData.OSArch);
  w.beginObject("WUB").boolean("enable", e.MetaData.WUB.Enable).string("detail", e.MetaData.WUB.Detail).endObject();
  w.beginObject("JOV").boolean("enable", e.MetaData.JOV.Enable).string("detail", e.MetaData.JOV.Detail).endObject();
  w.endObject();
  return std::move(w).finish();
}

void reportHeartBeat(const HBEntity& entity, platform::Logger& channel) { channel.info(ToJSON(entity)); }

void consumeHeartBeats(HeartBeatQueue& queue, platform::Logger& channel) {
  for (;;) {
    HBEntityPtr e = queue.take();
    // An empty reference is skipped, as reportHeartBeat needs a record to refer to; the loop then
    // goes on.
    if (e) reportHeartBeat(*e, channel);
  }
}

}  // namespace heartbeat
