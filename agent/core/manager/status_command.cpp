#include "manager/status_command.h"

#include <chrono>

#include "platform/files.h"
#include "platform/format.h"
#include "status/record.h"
#include "status/rules.h"

namespace manager {
namespace {

// A record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kRecordLimit = std::size_t{64} * 1024;

}  // namespace

int runStatus(const StatusProbe& probe, const std::function<void(std::string_view line)>& print) {
  const std::string path = probe.tmpHome + "/" + status::kRecordName;
  auto notRunning = [&](const std::string& why) {
    print("state: " + std::string(status::stateName(status::State::notRunning)));
    print(why);
    return status::exitCode(status::State::notRunning);
  };
  auto text = platform::readFile(path, platform::ReadExtent::wholeFile, kRecordLimit);
  if (!text) return notRunning("no state record: " + text.error().message());
  auto record = status::parseRecord(*text);
  if (!record) return notRunning("the state record " + path + " cannot be read: " + record.error().message());

  const std::int64_t age = probe.now - record->writeTime;
  std::string gone;
  if (!probe.alive(record->pid)) {
    gone = platform::formatRuntime("the agent (process %d) that wrote %s has ended",
                                   static_cast<long long>(record->pid), path);
  } else if (age > std::chrono::milliseconds(status::kStaleRecord).count()) {
    gone = platform::formatRuntime("the state record %s was last written %d s ago: the agent has stopped or hangs",
                                   path, static_cast<long long>(age / 1000));
  }
  const status::State state =
      gone.empty() ? status::decide(status::factsOf(*record, probe.now)) : status::State::notRunning;
  print("state: " + std::string(status::stateName(state)));
  if (!gone.empty()) print(gone);
  for (const std::string& line : status::summary(*record, probe.now)) print(line);
  return status::exitCode(state);
}

}  // namespace manager
