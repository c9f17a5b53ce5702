#pragma once
// A logger that keeps every line it is given, for assertions; and three of
// them, one for each of the agent's channels, to hand to the parts a test
// builds.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace testsupport {

struct LogLine {
  platform::LogLevel level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

class CaptureLogger : public platform::Logger {
 public:
  explicit CaptureLogger(platform::LogLevel min = platform::LogLevel::trace) : min_(min) {}
  bool shouldLog(platform::LogLevel level) const override { return level >= min_ && level != platform::LogLevel::off; }
  void write(platform::LogLevel level, std::string_view message) override;
  void flush() override {}

  std::vector<LogLine> lines() const;
  std::vector<std::string> texts() const;
  std::size_t count(const std::string& text) const;
  void clear();

 private:
  platform::LogLevel min_;
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

struct CapturedChannels {
  std::shared_ptr<CaptureLogger> common = std::make_shared<CaptureLogger>();
  std::shared_ptr<CaptureLogger> jov = std::make_shared<CaptureLogger>();
  std::shared_ptr<CaptureLogger> wub = std::make_shared<CaptureLogger>();
};

}  // namespace testsupport
