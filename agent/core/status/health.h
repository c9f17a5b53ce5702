#pragma once
// The one account of deliveries: the state record's keeper, fed by the
// events the collection schedule and the reporter task push
// (service::Watch), and what is told to a service manager from it: READY,
// a STATUS line after each collection run, the watchdog while collection
// and uploads make progress, and STOPPING on a stop signal.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "jov/service/watch.h"
#include "platform/log.h"
#include "platform/notify.h"
#include "platform/time.h"
#include "status/keeper.h"

namespace status {

class Health final : public service::Watch {
 public:
  // `log` says why the record or a notification failed.
  Health(platform::TimeSource& time, platform::Logger& log) : time_(time), log_(log) {}
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // The state record in `directory` (the agent's temporary directory),
  // written now (state "starting") and from then on after every collection
  // run and upload end; once. Events before it are not kept.
  void startRecord(const std::string& directory, const std::string& version, std::int64_t pid);
  // Made by startRecord; none before.
  Keeper* keeper() { return keeper_.get(); }

  void collected(std::int64_t collectTime, std::size_t samples) override;
  void turned() override;
  void attempted(std::int64_t collectTime, bool replay, const report::Delivery& delivery) override;
  void spooled(std::int64_t collectTime) override;
  void spoolHolds(const spool::Holding& held) override;
  void routed(const std::optional<std::string>& proxy, std::optional<std::int64_t> offsetSeconds) override;
  void dropped(service::Loss why, std::uint64_t samples) override;
  // A reload of the configuration ended.
  void reloaded(bool ok, std::string detail);

  // Once "Agent starts successfully." is out: when a service manager asked
  // for notifications (NOTIFY_SOCKET), says READY=1, from now on a STATUS=
  // line after each collection run's uploads, and WATCHDOG=1 at least
  // every third of the period it asked for, while the collection schedule
  // and the reporter task both make progress. Without one, nothing.
  void announceReady();
  // A stop signal came: the state record says "stopping" from now on, and
  // the service manager hears STOPPING=1 (when it asked for
  // notifications), so that both show the agent ending through the grace
  // period rather than running.
  void announceStopping(int sig);

 private:
  // Feeds the watchdog through `send` for the life of the process.
  [[noreturn]] void feedWatchdog(std::chrono::microseconds every, const std::function<void(const std::string&)>& send);

  platform::TimeSource& time_;
  platform::Logger& log_;
  std::unique_ptr<Keeper> keeper_;
  std::optional<platform::ServiceNotifier> notifier_;
  // Sends to the service manager once announceReady has found one; the
  // shutdown task may use it at any moment, hence the lock.
  std::mutex notifyMutex_;
  std::function<void(const std::string&)> notify_;
};

}  // namespace status
