/*
 * Passes delivery events on to the Keeper, which holds the state record, and drops them while
 * there is none. The same Keeper drives what a service manager hears: its run summaries become
 * STATUS lines and its view of progress decides whether the watchdog is fed. So startRecord() has
 * to come before announceReady(), which otherwise sends READY but sets up neither. The watchdog
 * runs on a detached thread that uses this object, so a Health that announced itself must live
 * until the process ends.
 */
#include "status/health.h"

#include <algorithm>
#include <csignal>
#include <thread>
#include <utility>

#include "platform/http.h"
#include "platform/thread_name.h"

namespace status {

void Health::startRecord(const std::string& directory, const std::string& version, std::int64_t pid) {
  if (keeper_) return;
  keeper_ = std::make_unique<Keeper>(Keeper::Setup{directory, version, pid, time_, log_});
  keeper_->setHandshakeProbe([] {
    platform::HandshakeCounts n = platform::tlsHandshakes();
    return Handshakes{n.full, n.resumed};
  });
  // Comes after the probe is set, so that the first record can already use it.
  keeper_->write();
}

void Health::collected(std::int64_t collectTime, std::size_t samples) {
  if (keeper_) keeper_->collected(collectTime, samples);
}
void Health::turned() {
  if (keeper_) keeper_->turned();
}
void Health::attempted(std::int64_t collectTime, bool replay, const report::Delivery& delivery) {
  if (keeper_) keeper_->attempted(collectTime, replay, delivery);
}
void Health::spooled(std::int64_t collectTime) {
  if (keeper_) keeper_->spooled(collectTime);
}
void Health::spoolHolds(const spool::Holding& held) {
  if (keeper_) keeper_->spoolHolds(held);
}
void Health::routed(const std::optional<std::string>& proxy, std::optional<std::int64_t> offsetSeconds) {
  if (keeper_) keeper_->routed(proxy, offsetSeconds);
}
void Health::dropped(service::Loss why, std::uint64_t samples) {
  if (keeper_) keeper_->dropped(why, samples);
}
void Health::reloaded(bool ok, std::string detail) {
  if (keeper_) keeper_->reloaded(ok, std::move(detail));
}

void Health::announceReady() {
  notifier_ = platform::ServiceNotifier::fromEnvironment();
  if (!notifier_) return;
  // Said once: the manager may have gone away, and every message after
  // this would fail the same way.
  auto send = [this, said = std::make_shared<std::atomic<bool>>(false)](const std::string& message) {
    auto sent = notifier_->send(message);
    // Copies of send share one flag, and exchange() lets a single caller see false, so even
    // failures on several threads at once log one line.
    if (!sent && !said->exchange(true)) log_.errorf("Notifying the service manager failed: %s", sent.error());
  };
  send("READY=1\nSTATUS=starting: the first uploads follow the first collection run");
  {
    // Published only after READY went out: a stop signal before this point finds notify_ empty and
    // sends nothing, so STOPPING cannot overtake READY.
    std::lock_guard lock(notifyMutex_);
    notify_ = send;
  }
  if (keeper_) keeper_->setRunSink([send](const std::string& line) { send("STATUS=" + line); });
  auto period = notifier_->watchdogPeriod();
  if (!period || !keeper_) return;
  const auto every = platform::watchdogPingEvery(*period);
  // True when the pace had to be slower than a third of the period, which leaves less room for a
  // late ping.
  if (every > *period / 3)
    log_.errorf(
        "The service manager's watchdog period of %d us is shorter than any sound pace; the watchdog is fed "
        "every %d ms, and the service manager may end the agent",
        static_cast<long long>(period->count()), static_cast<long long>(platform::kWatchdogFloor.count()));
  log_.infof("The service manager's watchdog is fed every %d ms while collection and uploads make progress",
             static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(every).count()));
  std::thread([this, every, send] {
    platform::nameThisThread("watchdog");
    feedWatchdog(every, send);
  }).detach();
}

void Health::feedWatchdog(std::chrono::microseconds every, const std::function<void(const std::string&)>& send) {
  // Starts as true, so a first check without progress is reported, while a first check with
  // progress logs no "again".
  bool fed = true;
  for (;;) {
    const bool progressing = keeper_->progressing();
    if (progressing) send("WATCHDOG=1");
    // Only a change is logged; the ping above goes out on every round with progress.
    if (progressing != fed) {
      if (progressing) log_.info("Collection and uploads make progress again; the watchdog is fed again");
      else {
        log_.error("The collection schedule or the reporter task makes no progress; the watchdog is no longer fed");
        send("STATUS=failing: the collection schedule or the reporter task makes no progress");
      }
      fed = progressing;
    }
    time_.sleepFor(every);
  }
}

void Health::announceStopping(int sig) {
  // The record is marked first, and even when no service manager is listening.
  if (keeper_) keeper_->stopping();
  std::lock_guard lock(notifyMutex_);
  if (!notify_) return;
  notify_(sig == SIGTERM ? "STOPPING=1\nSTATUS=stopping: terminated (upgrade); waiting samples are kept"
                         : "STOPPING=1\nSTATUS=stopping: interrupted; waiting samples are kept");
}

}  // namespace status
