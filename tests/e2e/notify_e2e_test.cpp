// The agent under a service manager that listens on NOTIFY_SOCKET and asks
// for a watchdog: READY=1 once it has started, then WATCHDOG=1 at least
// every half of the period it was given, and STOPPING=1 as soon as a stop
// signal comes. No real minute is needed: the pings start with the agent.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "support/notify_listener.h"
#include "upload_support.h"

namespace {

using namespace e2e;

TEST(NotifyEndToEnd, ReadyThenWatchdogPingsWithinHalfThePeriod) {
  const std::string socket = "@hostagent-notify-e2e-" + std::to_string(::getpid());
  testsupport::NotifyListener manager(socket);
  ASSERT_TRUE(manager.bound());
  RunDir run("http://127.0.0.1:1");
  constexpr std::chrono::milliseconds kPeriod = 3s;
  auto agent = startAgent(
      run, {{"NOTIFY_SOCKET", socket}, {"WATCHDOG_USEC", std::to_string(std::chrono::microseconds(kPeriod).count())}});
  std::string first = manager.receive(30s);
  EXPECT_EQ(first.rfind("READY=1\nSTATUS=starting", 0), 0U) << first << agent->out();
  EXPECT_NE(agent->out().find("Agent starts successfully."), std::string::npos);

  // Eight pings; each comes within half the period of the one before.
  std::vector<std::chrono::steady_clock::time_point> pings;
  while (pings.size() < 8) {
    std::string m = manager.receive(kPeriod);
    if (m == "<nothing>") break;
    if (m == "WATCHDOG=1") pings.push_back(std::chrono::steady_clock::now());
  }
  ASSERT_EQ(pings.size(), 8U) << agent->out();
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_LE(pings[i] - pings[i - 1], kPeriod / 2) << "ping " << i;
  }

  // A stop signal: the manager hears STOPPING=1 at once, not after the
  // grace period.
  ASSERT_TRUE(agent->signal(SIGTERM));
  const auto signalled = std::chrono::steady_clock::now();
  std::string stopping;
  while (stopping.empty() && std::chrono::steady_clock::now() - signalled < 5s) {
    std::string m = manager.receive(1s);
    if (m.rfind("STOPPING=1\n", 0) == 0) stopping = m;
  }
  EXPECT_EQ(stopping, "STOPPING=1\nSTATUS=stopping: terminated (upgrade); waiting samples are kept") << agent->out();
}

}  // namespace
