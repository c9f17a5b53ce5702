#pragma once
// Stand-ins the benchmarks share: a clock that does not sleep, so runs
// measure the work and not the collectors' one-second windows, and file
// systems that answer at once with fixed figures; this process's memory
// figures; and a scratch directory holding a reporter's configuration.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// A fresh directory under the temporary one, removed afterwards.
struct ScratchDir {
  explicit ScratchDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) path = buf.data();
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path;
};

// conf.json and conf_jov.json in `dir`, as a reporter reads them: a
// made-up tenant uploading to `endpoint`.
inline void writeReporterConfig(const std::string& dir, const std::string& endpoint) {
  std::ofstream(dir + "/conf.json") << R"({"InstanceId":"bench-instance","ProjectId":"bench-project",)"
                                       R"("AccessKey":"bench-ak","SecretKey":"bench-sk","RegionId":"bench-region"})";
  std::ofstream(dir + "/conf_jov.json") << R"({"Endpoint":")" << endpoint << R"("})";
}

}  // namespace benchfakes
