/*
 * Passes upload bodies to a disk store and turns its errors into plain results, an empty optional
 * or false, so that a failing disk never stops the caller. Writes and removals share one flag that
 * limits the log to changes between working and failing. At start-up the settings pass through
 * three steps, each needing the one before: a path is worked out, its directory is checked, and
 * only then is a store opened on it.
 */
#include "jov/service/spooling.h"

#include <chrono>
#include <utility>

namespace service {

// The id returned is what a caller needs to find this entry again. An empty result means the
// sample is not on disk, so the caller still has to account for it.
std::optional<std::uint64_t> Spooling::keep(std::int64_t collectTime, std::string_view body) {
  auto appended = store_->append(collectTime, body);
  if (!appended) {
    failed("written", appended.error());
    return std::nullopt;
  }
  works();
  return *appended;
}

bool Spooling::remove(const spool::Entry& entry) {
  if (auto removed = store_->remove(entry); !removed) {
    failed("updated", removed.error());
    return false;
  }
  works();
  return true;
}

// exchange sets the flag and returns its old value in one atomic step, so of several failures in a
// row, even from different tasks, only the first is logged.
void Spooling::failed(std::string_view what, const platform::Error& error) {
  if (!broken_.exchange(true))
    log_.errorf("Spool %s cannot be %s, samples the service does not take are lost until it can: %s", where_, what,
                error);
}

// Called after every success: a removal that succeeds also ends a failure that began with a write.
void Spooling::works() {
  if (broken_.exchange(false)) log_.infof("Spool %s works again", where_);
}

std::string spoolDirectory(const std::string& dir, const std::string& tmpHome, const std::string& workingDirectory) {
  if (dir.empty()) return tmpHome.empty() ? std::string() : tmpHome + "/spool";
  if (dir.front() == '/') return dir;
  // A Dir of "data/spool" with the working directory "/opt/agent" gives "/opt/agent/data/spool".
  return workingDirectory + "/" + dir;
}

tl::expected<std::string, platform::Error> spoolPlace(const jov::config::SpoolConfig& settings,
                                                      const std::string& tmpHome, const std::string& workingDirectory) {
  std::string where = spoolDirectory(settings.Dir, tmpHome, workingDirectory);
  if (where.empty())
    return platform::fail("the agent's temporary directory is not known and conf_jov.json names no Spool Dir");
  if (auto ok = spool::checkDirectory(where); !ok) return tl::unexpected(ok.error());
  return where;
}

std::unique_ptr<Spooling> openSpooling(const std::optional<jov::config::SpoolConfig>& settings,
                                       const std::string& tmpHome, const std::string& workingDirectory,
                                       platform::TimeSource& time, platform::Logger& log) {
  if (!settings) return nullptr;
  auto place = spoolPlace(*settings, tmpHome, workingDirectory);
  if (!place) {
    log.errorf("Spool off: %s", place.error());
    return nullptr;
  }
  std::string where = std::move(*place);
  spool::Limits limits;
  // A MaxMB of 2 gives 2097152 bytes, and a MaxAgeHours of 2 gives 7200 seconds.
  limits.maxBytes = static_cast<std::uint64_t>(settings->MaxMB * 1024 * 1024);
  limits.maxAge = std::chrono::seconds(static_cast<std::int64_t>(settings->MaxAgeHours * 3600));
  auto store = std::make_unique<spool::DiskStore>(where, limits, time, log);
  log.infof("Spool on: %s keeps at most %v MB of samples, none older than %v hours", where, settings->MaxMB,
            settings->MaxAgeHours);
  // The path is moved only here, since the store and the log line above still read it.
  return std::make_unique<Spooling>(std::move(store), std::move(where), log);
}

}  // namespace service
