#include "platform/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "platform/queue.h"

namespace {

using namespace std::chrono_literals;

// Forwarding is process-wide and set up once, so one test tells the story:
// before, during and after registration, on threads old and new.
TEST(ForwardSignals, CaughtOnEveryThreadAndForwarded) {
  // A thread that exists before registration, like a library's writer.
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread early([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return stop; });
  });

  // Outlives the test: forwarding goes on as long as the process.
  auto& got = *new platform::BoundedQueue<int>(1000);
  auto ok = platform::forwardSignals({SIGINT, SIGTERM}, [&got](int s) { got.tryPost(s); });
  ASSERT_TRUE(ok) << ok.error().message();

  ASSERT_EQ(::pthread_kill(early.native_handle(), SIGTERM), 0);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  EXPECT_EQ(got.takeFor(5s), std::optional<int>(SIGTERM));

  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(got.takeFor(5s), std::optional<int>(SIGINT));

  std::thread later([] { ::kill(::getpid(), SIGTERM); });
  later.join();
  EXPECT_EQ(got.takeFor(5s), std::optional<int>(SIGTERM));

  // A burst never blocks the handler nor ends the process.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(::kill(::getpid(), i % 2 ? SIGINT : SIGTERM), 0);
  EXPECT_TRUE(got.takeFor(5s).has_value());

  // A second set-up is refused rather than silently replacing the first.
  auto again = platform::forwardSignals({SIGINT}, [](int) {});
  EXPECT_FALSE(again);

  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_all();
  early.join();
}

TEST(SignalDescription, OperatingSystemTexts) {
  EXPECT_EQ(platform::signalDescription(SIGINT), "interrupt");
  EXPECT_EQ(platform::signalDescription(SIGTERM), "terminated");
  EXPECT_EQ(platform::signalDescription(SIGKILL), "killed");
  EXPECT_EQ(platform::signalDescription(99), "signal 99");
}

}  // namespace

namespace {

// In a child of its own: the disposition is process-wide.
TEST(IgnoreHangupAndPipe, NeitherSignalNorAWriteToAClosedPipeEndsTheProcess) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::ignoreHangupAndPipe();
    ::raise(SIGHUP);
    ::raise(SIGPIPE);
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(3);
    ::close(fds[0]);
    char b = 'x';
    // EPIPE instead of a deadly SIGPIPE.
    bool epipe = ::write(fds[1], &b, 1) < 0 && errno == EPIPE;
    ::_exit(epipe ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
