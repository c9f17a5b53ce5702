/*
 * Appends log lines to a vector in arrival order and answers assertions from it. One mutex covers
 * writing, reading and clearing, so threads may log while a test looks.
 */
#include "support/capture_logger.h"

#include <algorithm>

namespace testsupport {

void CaptureLogger::write(platform::LogLevel level, std::string_view message) {
  std::lock_guard l(mutex_);
  lines_.push_back(LogLine{level, std::string(message)});
}

// The copy is made under the lock, so later writes do not change what the caller holds.
std::vector<LogLine> CaptureLogger::lines() const {
  std::lock_guard l(mutex_);
  return lines_;
}

std::vector<std::string> CaptureLogger::texts() const {
  std::lock_guard l(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) out.push_back(line.text);
  return out;
}

// Compares whole texts: a line "started ok" does not count for "started".
std::size_t CaptureLogger::count(const std::string& text) const {
  std::lock_guard l(mutex_);
  return static_cast<std::size_t>(
      std::count_if(lines_.begin(), lines_.end(), [&](const LogLine& x) { return x.text == text; }));
}

void CaptureLogger::clear() {
  std::lock_guard l(mutex_);
  lines_.clear();
}

}  // namespace testsupport
