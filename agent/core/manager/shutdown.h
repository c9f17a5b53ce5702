#pragma once
// Signal-driven shutdown: the first interrupt or terminate signal leaves a
// final heartbeat record, a log line, a ten-second grace period and exit
// status 0. The terminate signal means the agent is being upgraded.

#include <cstdint>
#include <functional>

#include "heartbeat/heartbeat.h"
#include "platform/queue.h"
#include "platform/time.h"

namespace manager {

using SignalQueue = platform::BoundedQueue<int>;

// The signal queue (capacity 1), created on first use. Signals arriving
// while it holds one are dropped.
SignalQueue& getchOsSignal();

// Creates the heartbeat and signal queues, catches interrupt and terminate
// from now on, and starts the heartbeat consumer and the signal-handling
// task. Called once, after the general configuration has loaded.
void setupShutdown();

struct ShutdownSeams {
  platform::TimeSource* time = nullptr;  // null: the real clock and sleep
  // Builds the record; null: heartbeat::NewHBEntity with empty details.
  std::function<heartbeat::HBEntityPtr(heartbeat::StatusEnum, std::int64_t)> newRecord;
  // Ends the process; null: exitProcess. A test's version may return.
  std::function<void(int)> exit;
};

// Waits for the first signal and shuts down. Never returns.
[[noreturn]] void HandleOsSignal(SignalQueue& osSignal, heartbeat::HeartBeatQueue& hbCh);
// The same with replaceable clock, record and exit; returns only when the
// exit seam does.
void handleOsSignal(SignalQueue& osSignal, heartbeat::HeartBeatQueue& hbCh, const ShutdownSeams& seams);

// Writes out the log channels and standard streams, then ends the process
// with `status` without running destructors that other tasks may still
// depend on.
[[noreturn]] void exitProcess(int status);

// Local time as "2006-01-02 15:04:05.123 +0100 CET": the fraction without
// trailing zeros (no point when zero), numeric offset, zone abbreviation.
std::string localTimeText(platform::WallTime t);

}  // namespace manager
