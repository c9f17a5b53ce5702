/*
 * Accepts TCP connections on loopback and copies bytes both ways between each client and a backend
 * port, cutting connections by idle time. open() binds the listener and starts one accepting
 * thread, which starts a relay thread per connection and keeps it in relays_ under mutex_.
 * stopping_ is the shared end signal: the loops look at it between polls of at most 200 ms, so
 * stop() can join them.
 */
#include "front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace receiver {
namespace {

using Steady = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// send() may take only part of the buffer, so this goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a gone peer into a false return instead of a SIGPIPE that would end the
// process.
bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void say(const char* format, int id, double idle) {
  std::printf(format, id, idle);
  std::fflush(stdout);
}

}  // namespace

bool Front::open(int port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr = loopback(port);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    listener_ = -1;
    return false;
  }
  // With port 0 the kernel picks the port, so the number is read back from what getsockname()
  // filled in.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

void Front::stop() {
  stopping_.store(true);
  // Joined first: after this nothing polls listener_ or adds to relays_. A second stop(), as from
  // the destructor, finds nothing left to do.
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(mutex_);
    relays.swap(relays_);
  }
  for (auto& t : relays) t.join();
}

void Front::acceptLoop() {
  int next = 0;
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int id = ++next;
    std::lock_guard lock(mutex_);
    relays_.emplace_back([this, client, id] { relay(client, id); });
  }
}

// One thread per connection, which alone reads, forwards and cuts, so
// that a cut never falls between a request's arrival and its forwarding:
// what the backend has seen, the client gets the answer to, unless the
// client itself goes.
void Front::relay(int client, int id) {
  int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(backendPort_);
  if (backend < 0 || ::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (backend >= 0) ::close(backend);
    ::close(client);
    return;
  }
  std::printf("receiver: connection %d opened\n", id);
  std::fflush(stdout);
  auto last = Steady::now();
  auto idleFor = [&] { return std::chrono::duration<double>(Steady::now() - last).count(); };
  std::array<char, 16384> buf{};
  while (!stopping_.load()) {
    auto wait = std::chrono::milliseconds(200);
    if (rules_.closeIdle.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last + rules_.closeIdle - Steady::now());
      // Wakes when the idle limit falls due: with a 5 s limit and 4.95 s idle it waits 50 ms, with
      // 3 s idle the full 200 ms, and 0 once overdue, since a negative timeout would make poll()
      // wait for ever.
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    // Built afresh each turn, so revents stay zero when a signal interrupts poll() and neither
    // side is read.
    std::array<pollfd, 2> p{pollfd{client, POLLIN, 0}, pollfd{backend, POLLIN, 0}};
    if (::poll(p.data(), p.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) break;
    if (rules_.closeIdle.count() > 0 && Steady::now() - last >= rules_.closeIdle) {
      say("receiver: connection %d closed (FIN) after %.1f s idle\n", id, idleFor());
      break;
    }
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // Tested before recv(), so the bytes that trigger the reset never reach the backend.
      if (rules_.resetIdle.count() > 0 && Steady::now() - last >= rules_.resetIdle) {
        // A zero linger makes close() send RST, dropping what was sent.
        linger hard{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        say("receiver: connection %d reset (RST) at its next request after %.1f s idle\n", id, idleFor());
        break;
      }
      ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
      if (n <= 0 || !writeAll(backend, buf.data(), static_cast<std::size_t>(n))) {
        say("receiver: connection %d ended by the client after %.1f s idle\n", id, idleFor());
        break;
      }
      last = Steady::now();
    }
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = ::recv(backend, buf.data(), buf.size(), 0);
      if (n <= 0 || !writeAll(client, buf.data(), static_cast<std::size_t>(n))) {
        say("receiver: connection %d ended by the server after %.1f s idle\n", id, idleFor());
        break;
      }
      // Answers restart the idle clock as requests do, so idle time counts from the last bytes in
      // either direction.
      last = Steady::now();
    }
  }
  ::close(client);
  ::close(backend);
}

}  // namespace receiver
