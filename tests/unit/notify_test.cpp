// The service manager's notification datagrams: to a socket path and to an
// abstract name, and which watchdog settings apply.

#include "platform/notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/notify_listener.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(ServiceNotifier, SendsOneDatagramToAPathOrAnAbstractName) {
  testsupport::TempDir dir;
  // A leading @ marks a name in the abstract socket namespace, which has no file in the temporary
  // directory. The process id keeps test programs running side by side from taking the same name.
  const std::string names[] = {dir.file("notify"), "@hostagent-notify-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    testsupport::NotifyListener listener(name);
    ASSERT_TRUE(listener.bound()) << name;
    platform::ServiceNotifier notifier(name, "", "");
    ASSERT_TRUE(notifier.send("READY=1\nSTATUS=starting")) << name;
    EXPECT_EQ(listener.receive(), "READY=1\nSTATUS=starting") << name;
    ASSERT_TRUE(notifier.send("WATCHDOG=1")) << name;
    EXPECT_EQ(listener.receive(), "WATCHDOG=1") << name;
  }
}

TEST(ServiceNotifier, ANameNoOneListensOnOrOfNoKindFails) {
  testsupport::TempDir dir;
  EXPECT_FALSE(platform::ServiceNotifier(dir.file("nobody"), "", "").send("READY=1"));
  // This name starts with neither / nor @, so it is no kind of address the notifier accepts.
  EXPECT_FALSE(platform::ServiceNotifier("relative/name", "", "").send("READY=1"));
}

TEST(ServiceNotifier, TheWatchdogAppliesToAPositivePeriodForThisProcess) {
  const std::string self = std::to_string(::getpid());
  // The period is in microseconds, so 30000000 is 30s and 2000 is 2ms. An empty pid applies to
  // whichever process asks, while another process's id or a text that is no number turns the
  // watchdog off. So does a period that is zero, negative, empty or followed by other characters.
  const struct {
    const char* usec;
    std::string pid;
    std::optional<std::chrono::microseconds> want;
  } cases[] = {
      {"30000000", "", 30s},  {"2000", self, 2ms},       {"2000", "1", std::nullopt}, {"0", "", std::nullopt},
      {"", "", std::nullopt}, {"12x", "", std::nullopt}, {"-5", "", std::nullopt},    {"2000", "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    platform::ServiceNotifier n("/run/x", c.usec, c.pid);
    EXPECT_EQ(n.watchdogPeriod(), c.want) << c.usec << " pid " << c.pid;
  }
}

// A third of the period, but never faster than the floor: WATCHDOG_USEC=1
// once meant a ping every millisecond.
TEST(ServiceNotifier, TheWatchdogIsFedAtAThirdOfThePeriodAndNeverFasterThanTheFloor) {
  using std::chrono::microseconds;
  // The floor is 100ms. A period of 300ms meets it exactly, and 299ms would give just under 100ms
  // and is raised to it, as are the much shorter periods.
  const struct {
    microseconds period;
    microseconds every;
  } cases[] = {
      {60s, 20s}, {3s, 1s}, {300ms, 100ms}, {299ms, 100ms}, {2ms, 100ms}, {microseconds(1), 100ms},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::watchdogPingEvery(c.period), c.every) << c.period.count() << " us";
}

}  // namespace
