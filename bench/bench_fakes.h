#pragma once
// Stand-ins the benchmarks share: a clock that does not sleep, so runs
// measure the work and not the collectors' one-second windows, and file
// systems that answer at once with fixed figures.
#include <chrono>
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

}  // namespace benchfakes
