#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/thread_name.h"

namespace {

// What the kernel shows for the calling thread.
std::string ownName() {
  std::ifstream in("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(ThreadName, TheKernelShowsTheNameCutAtFifteenBytes) {
  struct Case {
    std::string given;
    std::string shown;
  };
  const Case cases[] = {
      {"reporter", "reporter"},
      {"exactly-15-char", "exactly-15-char"},
      {"sixteen-bytes-xx", "sixteen-bytes-x"},
      {"a name far longer than the kernel keeps", "a name far long"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // A thread of its own: the test runner's own name stays as it was.
    std::thread([&] {
      platform::nameThisThread(c.given);
      shown = ownName();
    }).join();
    EXPECT_EQ(shown, c.shown) << c.given;
  }
}

}  // namespace
