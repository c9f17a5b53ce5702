#include "manager/shutdown.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "jov/jov.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "status/health.h"

namespace manager {

void ShutdownHandler::handle(SignalQueue& osSignal, heartbeat::HeartBeatQueue& hbCh) const {
  // Only this one signal is ever taken; later ones stay in, or are dropped
  // from, the queue and change nothing.
  int sig = osSignal.take();
  std::int64_t time = platform::wholeSecondMillis(time_.now());
  heartbeat::StatusEnum status = sig == SIGTERM ? heartbeat::StatusUpgrading : heartbeat::StatusStopped;
  hbCh.post(newRecord_(status, time));

  std::string when = localTimeText(time_.now());
  std::string what = platform::signalDescription(sig);
  if (sig == SIGTERM) log_.infof("Agent is upgrading at: %v, signal is %v", when, what);
  else log_.infof("Shutdown agent at: %v, signal is %v", when, what);
  if (health_) health_->announceStopping(sig);

  // The metrics service's reporter is looked up at each step: the signal
  // may come before the service has made it. Nothing collected before the
  // signal is lost...
  if (metrics_) metrics_->keepPending(false);
  time_.sleepFor(std::chrono::seconds(10));
  // ...nor what came during the grace period.
  if (metrics_) {
    metrics_->keepPending(true);
    metrics_->logTally();
  }
  exit_(0);
}

void exitProcess(int status) {
  platform::flushAllLoggers();
  std::fflush(stdout);
  std::fflush(stderr);
  // Other tasks keep running until the very end; running static
  // destructors under them could crash, so none are run.
  ::_exit(status);
}

std::string localTimeText(platform::WallTime t) {
  using namespace std::chrono;
  auto secs = floor<std::chrono::seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (!::localtime_r(&tt, &tm)) return std::to_string(static_cast<long long>(tt)) + " (no local time)";

  char base[64];
  std::size_t n = std::strftime(base, sizeof base, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(base, n);
  if (nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  char zone[64];
  n = std::strftime(zone, sizeof zone, " %z %Z", &tm);
  out.append(zone, n);
  return out;
}

}  // namespace manager
