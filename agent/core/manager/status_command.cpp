#include "manager/status_command.h"

#include <chrono>

#include "platform/files.h"
#include "platform/format.h"
#include "status/record.h"
#include "status/rules.h"

namespace manager {

tl::expected<std::string, platform::Error> readRecordFile(const std::string& path) {
  return platform::readFileNoFollow(path, kRecordLimit);
}

std::optional<std::string> implausibleTimes(const status::Record& r, std::int64_t now) {
  const std::int64_t ahead = std::chrono::milliseconds(kRecordAhead).count();
  // now is the clock's, far from either end of the range.
  if (r.writeTime < 0)
    return platform::formatRuntime("it was written at %s, before 1970", status::utcText(r.writeTime));
  if (r.writeTime > now + ahead)
    return platform::formatRuntime("it was written at %s, ahead of this host's clock (%s)",
                                   status::utcText(r.writeTime), status::utcText(now));
  // Other times only need to be within reach of arithmetic: one ahead of
  // the clock (set back since) is only a negative age.
  auto fits = [](std::int64_t t) { return t >= 0 && t <= kLatestTime; };
  auto event = [&](const std::optional<std::int64_t>& t) { return !t || fits(*t); };
  auto upload = [&](const std::optional<status::UploadEnd>& u) { return !u || fits(u->time); };
  auto reload = [&](const std::optional<status::Reload>& l) { return !l || fits(l->time); };
  if (!fits(r.startTime) || !event(r.lastCollection) || !event(r.firstAttempt) || !event(r.lastSuccess) ||
      !upload(r.lastUpload) || !upload(r.lastFailure) || !reload(r.lastReload))
    return "it holds a time before 1970 or after the year 9999";
  return std::nullopt;
}

int runStatus(const StatusProbe& probe, const std::function<void(std::string_view line)>& print) {
  const std::string path = probe.tmpHome + "/" + status::kRecordName;
  auto say = [&](status::State state, const std::string& why) {
    print("state: " + std::string(status::stateName(state)));
    print(why);
    return status::exitCode(state);
  };
  auto text = probe.read(path);
  // Only a record that is not there means no agent has written one; one
  // that is there but cannot be read (no permission, a link, a directory)
  // says nothing about the agent either way.
  if (!text && text.error().kind() == platform::ErrorKind::notOpened)
    return say(status::State::notRunning, "no state record: " + text.error().message());
  if (!text) return say(status::State::unknown, "cannot read the state record: " + text.error().message());
  auto record = status::parseRecord(*text);
  if (!record)
    return say(status::State::notRunning, "the state record " + path + " cannot be read: " + record.error().message());
  if (auto why = implausibleTimes(*record, probe.now))
    return say(status::State::unknown, "the state record " + path + " cannot be believed: " + *why);

  const std::int64_t age = probe.now - record->writeTime;
  std::string gone;
  if (!probe.alive(record->pid)) {
    gone = platform::formatRuntime("the agent (process %d) that wrote %s has ended",
                                   static_cast<long long>(record->pid), path);
  } else if (age > std::chrono::milliseconds(status::kStaleRecord).count()) {
    gone = platform::formatRuntime("the state record %s was last written %d s ago: the agent has stopped or hangs",
                                   path, static_cast<long long>(age / 1000));
  }
  status::State state = status::State::notRunning;
  if (gone.empty())
    state = record->state == status::State::stopping ? status::State::stopping
                                                     : status::decide(status::factsOf(*record, probe.now));
  print("state: " + std::string(status::stateName(state)));
  if (!gone.empty()) print(gone);
  for (const std::string& line : status::summary(*record, probe.now)) print(line);
  return status::exitCode(state);
}

}  // namespace manager
