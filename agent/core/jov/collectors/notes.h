#pragma once
// Why a metric is missing or odd, said once: a reading that cannot give a
// sound figure would otherwise repeat the same line every minute.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace collectors {

class ReadingNotes {
 public:
  // `metric` starts every line. `log` must outlive the notes.
  ReadingNotes(platform::Logger& log, std::string metric) : log_(&log), metric_(std::move(metric)) {}

  // The reading was odd for `reason`, a fixed text such as "left out:
  // MemTotal is 0". Logged at error the first time since the readings were
  // last sound; a handful of reasons at most, so the record stays small.
  void odd(std::string_view reason);
  // The reading was sound. Logged at info once when odd ones came before.
  void sound();

 private:
  static constexpr std::size_t kReasons = 8;

  platform::Logger* log_;
  const std::string metric_;
  std::mutex mutex_;
  std::vector<std::string> reasons_;  // said since the last sound reading
};

}  // namespace collectors
