#include "platform/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include "platform/text.h"
#include "platform/thread_name.h"

namespace platform {
namespace {

// Written by the handler; an always-lock-free atomic is safe to read there.
std::atomic<int> writeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onSignal(int sig) {
  int saved = errno;
  int fd = writeFd.load(std::memory_order_relaxed);
  unsigned char b = static_cast<unsigned char>(sig);
  // Non-blocking: with the pipe full the signal is dropped, never waited on.
  if (fd >= 0 && ::write(fd, &b, 1) < 0) {
  }
  errno = saved;
}

std::string sysError(const char* what) { return std::string(what) + ": " + errnoText(errno); }

void forward(int readFd, const std::function<void(int)>& deliver) {
  nameThisThread("sigforward");
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(readFd, &b, 1);
    if (n == 1) {
      deliver(b);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // the write end never closes; nothing else can happen
    }
  }
}

}  // namespace

tl::expected<void, Error> forwardSignals(const std::vector<int>& signals, std::function<void(int)> deliver) {
  static std::mutex m;
  static bool done = false;
  std::lock_guard lock(m);
  if (done) return fail(std::string("signal forwarding is already set up"));
  for (int s : signals)
    if (s <= 0 || s > 255) return fail("cannot forward signal " + std::to_string(s));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe"));
  int flags = ::fcntl(fds[1], F_GETFL);
  if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    std::string err = sysError("fcntl");
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(err);
  }
  writeFd.store(fds[1]);
  done = true;
  // The reader starts before the first handler can fire, so nothing waits
  // in the pipe longer than it takes to wake it.
  std::thread(forward, fds[0], std::move(deliver)).detach();

  for (int s : signals) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(s, &sa, nullptr) != 0) return fail(sysError("sigaction"));
  }
  return {};
}

void ignoreHangupAndPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  // Cannot fail for these two signals and a valid action.
  (void)::sigaction(SIGHUP, &sa, nullptr);
  (void)::sigaction(SIGPIPE, &sa, nullptr);
}

std::string signalDescription(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

bool processExists(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace platform
