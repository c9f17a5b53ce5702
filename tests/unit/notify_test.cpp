// The service manager's notification datagrams: to a socket path and to an
// abstract name, and which watchdog settings apply.

#include "platform/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A datagram socket bound to `name` ('@': abstract), as a service manager
// listens.
class Listener {
 public:
  explicit Listener(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;  // NOLINT
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool bound() const { return bound_; }
  std::string receive() {
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("<nothing>");
  }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(ServiceNotifier, SendsOneDatagramToAPathOrAnAbstractName) {
  testsupport::TempDir dir;
  const std::string names[] = {dir.file("notify"), "@hostagent-notify-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    Listener listener(name);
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
  EXPECT_FALSE(platform::ServiceNotifier("relative/name", "", "").send("READY=1"));
}

TEST(ServiceNotifier, TheWatchdogAppliesToAPositivePeriodForThisProcess) {
  const std::string self = std::to_string(::getpid());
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

}  // namespace
