/*
 * Binds a Unix datagram socket to a path or an abstract name and hands out one message per call,
 * polling first so that silence ends at the timeout.
 */
#include "support/notify_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace testsupport {

NotifyListener::NotifyListener(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Such a name leaves bound_ false. With the 108 bytes Linux gives sun_path, the longest accepted
  // name has 107.
  if (name.empty() || name.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // In an abstract name every byte counts, trailing zeros included, so the length stops at the
  // name's end: "@test" adds 5 to the offset.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  bound_ =
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

NotifyListener::~NotifyListener() { ::close(fd_); }

std::string NotifyListener::receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "<nothing>";
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("<nothing>");
}

}  // namespace testsupport
