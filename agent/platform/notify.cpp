/*
 * Sends short status messages to a service manager over a Unix datagram socket and works out how
 * often its watchdog must be pinged. fromEnvironment reads the settings, the constructor decides
 * whether the watchdog applies, and send opens a new socket for each message, so no connection is
 * kept between calls.
 */
#include "platform/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>

#include "platform/files.h"
#include "platform/text.h"

namespace platform {
namespace {

std::string envText(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once, at start-up
  return v ? v : "";
}

std::optional<unsigned long long> positiveNumber(std::string_view text) {
  unsigned long long n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // The whole text must be digits: "30000000" is taken, while "5s", "-1", "0", an empty text and a
  // number too large for the type give nothing.
  if (ec != std::errc() || ptr != end || n == 0) return std::nullopt;
  return n;
}

}  // namespace

std::optional<ServiceNotifier> ServiceNotifier::fromEnvironment() {
  std::string socket = envText("NOTIFY_SOCKET");
  if (socket.empty()) return std::nullopt;
  return ServiceNotifier(std::move(socket), envText("WATCHDOG_USEC"), envText("WATCHDOG_PID"));
}

ServiceNotifier::ServiceNotifier(std::string socketName, std::string_view watchdogUsec, std::string_view watchdogPid)
    : socket_(std::move(socketName)) {
  auto usec = positiveNumber(watchdogUsec);
  // Each early return leaves watchdog_ empty, which watchdogPeriod reports as no watchdog wanted;
  // messages can still be sent.
  if (!usec) return;
  if (!watchdogPid.empty()) {
    auto pid = positiveNumber(watchdogPid);
    // Meant for another process (a parent that passed its environment on).
    if (!pid || *pid != static_cast<unsigned long long>(::getpid())) return;
  }
  watchdog_ = std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*usec));
}

tl::expected<void, Error> ServiceNotifier::send(std::string_view message) const {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name must be shorter than sun_path, so that a path keeps its closing NUL from the zeroed
  // addr. An empty name is refused too, as its [0] is NUL.
  if (socket_.size() >= sizeof(addr.sun_path) || (socket_[0] != '/' && socket_[0] != '@')) {
    return fail("NOTIFY_SOCKET " + socket_ + ": not a socket path or an abstract name");
  }
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  if (socket_[0] == '@') addr.sun_path[0] = '\0';
  // An abstract name is exactly its bytes; a path ends at its NUL.
  socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() + (socket_[0] == '/' ? 1 : 0));

  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(std::string("socket: ") + errnoText(errno));
  // With MSG_DONTWAIT a full receive queue is an error, not a wait, and MSG_NOSIGNAL keeps a
  // broken peer from raising SIGPIPE.
  ssize_t n =
      ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&addr), len);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  if (n < 0) return fail("send to " + socket_ + ": " + errnoText(errno));
  return {};
}

std::chrono::microseconds watchdogPingEvery(std::chrono::microseconds period) {
  // A period of 30 s gives 10 s; one of 0.2 s would give about 67 ms and is raised to 100 ms.
  return std::max<std::chrono::microseconds>(period / 3, kWatchdogFloor);
}

}  // namespace platform
