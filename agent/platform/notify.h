#pragma once
// The service manager's notification protocol: one datagram per message
// ("READY=1", "STATUS=...", "WATCHDOG=1") to the socket named by
// NOTIFY_SOCKET, and the watchdog period passed in WATCHDOG_USEC.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.h"

namespace platform {

// The shortest pause between two "WATCHDOG=1": ten a second cost nothing
// to speak of (each is one datagram and a look at the agent's progress),
// and every period from 0.3 s on is still served at a third of it. A
// shorter period than the floor allows (WATCHDOG_USEC=1) is a mistake no
// pace could serve; without the floor it meant a ping every millisecond.
inline constexpr std::chrono::milliseconds kWatchdogFloor{100};

// How often to ping for `period`: a third of it, so that a ping late by a
// scheduling hiccup still comes within half of it, but never more often
// than kWatchdogFloor.
std::chrono::microseconds watchdogPingEvery(std::chrono::microseconds period);

class ServiceNotifier {
 public:
  // From the environment: none when NOTIFY_SOCKET is unset or empty (not
  // run by a service manager, or by one that wants no messages). A name
  // starting with '@' is an abstract socket.
  static std::optional<ServiceNotifier> fromEnvironment();
  // `watchdogUsec`: WATCHDOG_USEC's text; `watchdogPid`: WATCHDOG_PID's
  // (empty when unset). The watchdog applies only when the period is a
  // positive number and the pid, if given, is this process's.
  ServiceNotifier(std::string socketName, std::string_view watchdogUsec, std::string_view watchdogPid);

  // Sends one message; never waits for a reader.
  tl::expected<void, Error> send(std::string_view message) const;

  // The period within which the manager wants a "WATCHDOG=1"; none when it
  // wants none.
  std::optional<std::chrono::microseconds> watchdogPeriod() const { return watchdog_; }
  const std::string& socketName() const { return socket_; }

 private:
  std::string socket_;
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace platform
