#pragma once
// Signal-driven shutdown: the first interrupt or terminate signal leaves a
// final heartbeat record, a log line, a ten-second grace period and exit
// status 0. The terminate signal means the agent is being upgraded. With a
// spool, no sample still waiting for the reporter is lost.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "heartbeat/heartbeat.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/time.h"

namespace jov {
class JovService;
}
namespace status {
class Health;
}

namespace manager {

using SignalQueue = platform::BoundedQueue<int>;

// The running agent's signal queue (capacity 1). Signals arriving while it
// holds one are dropped.
SignalQueue& getchOsSignal();

// The shutdown over its clock, its record maker, its channel and its way
// of ending the process.
class ShutdownHandler {
 public:
  using RecordMaker = std::function<heartbeat::HBEntityPtr(heartbeat::StatusEnum status, std::int64_t time)>;
  using Exit = std::function<void(int status)>;

  // The samples still waiting in the metrics service's raw-sample queue
  // or in flight go to its reporter's spool: right after the signal's log
  // line, and again (with the tally line) at the end of the grace period
  // just before the exit; `health` tells the service manager the agent is
  // stopping. `metrics` none: the shutdown keeps no samples.
  ShutdownHandler(platform::TimeSource& time, RecordMaker newRecord, platform::Logger& log, Exit exit,
                  jov::JovService* metrics = nullptr, status::Health* health = nullptr)
      : time_(time),
        newRecord_(std::move(newRecord)),
        log_(log),
        exit_(std::move(exit)),
        metrics_(metrics),
        health_(health) {}

  // Waits for the first signal and shuts down; returns only if `exit` does.
  void handle(SignalQueue& osSignal, heartbeat::HeartBeatQueue& hbCh) const;

 private:
  platform::TimeSource& time_;
  RecordMaker newRecord_;
  platform::Logger& log_;
  Exit exit_;
  jov::JovService* metrics_;
  status::Health* health_;
};

// The running agent's shutdown set-up: catches interrupt, terminate and
// hangup from now on and starts the heartbeat consumer and the
// signal-handling task; once.
void setUpShutdown();

// Waits for the first signal and shuts down with the running agent's
// clock, a record from NewHBEntity with empty details and exitProcess.
// Never returns.
[[noreturn]] void HandleOsSignal(SignalQueue& osSignal, heartbeat::HeartBeatQueue& hbCh);

// Writes out the log channels and standard streams, then ends the process
// with `status` without running destructors that other tasks may still
// depend on.
[[noreturn]] void exitProcess(int status);

// Local time as "2006-01-02 15:04:05.123 +0100 CET": the fraction without
// trailing zeros (no point when zero), numeric offset, zone abbreviation.
std::string localTimeText(platform::WallTime t);

}  // namespace manager
