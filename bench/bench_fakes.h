#pragma once
// Stand-ins the benchmarks share: a clock that does not sleep, so runs
// measure the work and not the collectors' one-second windows, and file
// systems that answer at once with fixed figures; and this process's
// memory figures.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/hoststats.h"
#include "platform/time.h"

namespace benchfakes {

class NoSleep final : public platform::TimeSource {
 public:
  platform::WallTime now() override { return platform::WallClock::now(); }
  void sleepFor(std::chrono::nanoseconds) override {}
};

class ConstFs final : public platform::FsStatSource {
 public:
  tl::expected<platform::FsStats, platform::Error> statfs(const std::string&) override {
    return platform::FsStats{4096, 1000000, 400000, 100000, 50000};
  }
};

// "VmRSS" or "VmHWM" of this process, in KiB; -1 when not found.
inline long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string head = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(head, 0) == 0) return std::strtol(line.c_str() + head.size(), nullptr, 10);
  return -1;
}

}  // namespace benchfakes
