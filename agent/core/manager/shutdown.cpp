#include "manager/shutdown.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "logs/logs.h"
#include "platform/log.h"
#include "platform/signals.h"

namespace manager {

SignalQueue& getchOsSignal() {
  // Never destroyed: tasks may still use it while the process ends.
  static auto* chOsSignal = new SignalQueue(1);
  return *chOsSignal;
}

namespace {

void startShutdownHandling() {
  auto& hbCh = heartbeat::GetchHeartBeat();
  auto& osSignal = getchOsSignal();
  // The kill signal cannot be caught; only interrupt and terminate can be.
  auto registered = platform::forwardSignals({SIGINT, SIGTERM}, [&osSignal](int sig) {
    // Deliveries never wait: with a signal already queued this one is dropped.
    osSignal.tryPost(sig);
  });
  if (!registered) logs::logger().errorf("Register for signals failed: %s", registered.error());
  heartbeat::StartHeartBeatConsumer();
  std::thread([&osSignal, &hbCh] { HandleOsSignal(osSignal, hbCh); }).detach();
}

}  // namespace

void setupShutdown() {
  static std::once_flag once;
  std::call_once(once, startShutdownHandling);
}

void HandleOsSignal(SignalQueue& osSignal, heartbeat::HeartBeatQueue& hbCh) {
  const ShutdownHandler handler(
      platform::systemTime(),
      [](heartbeat::StatusEnum status, std::int64_t time) { return heartbeat::NewHBEntity(status, time, "", ""); },
      exitProcess);
  handler.handle(osSignal, hbCh);
  exitProcess(0);  // unreachable: exitProcess does not return
}

void ShutdownHandler::handle(SignalQueue& osSignal, heartbeat::HeartBeatQueue& hbCh) const {
  // Only this one signal is ever taken; later ones stay in, or are dropped
  // from, the queue and change nothing.
  int sig = osSignal.take();
  std::int64_t time = platform::wholeSecondMillis(time_.now());
  heartbeat::StatusEnum status = sig == SIGTERM ? heartbeat::StatusUpgrading : heartbeat::StatusStopped;
  hbCh.post(newRecord_(status, time));

  std::string when = localTimeText(time_.now());
  std::string what = platform::signalDescription(sig);
  if (sig == SIGTERM) logs::logger().infof("Agent is upgrading at: %v, signal is %v", when, what);
  else logs::logger().infof("Shutdown agent at: %v, signal is %v", when, what);

  time_.sleepFor(std::chrono::seconds(10));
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
  auto secs = floor<seconds>(t);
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
