#pragma once
// The sink behind the log channels' files. It is a logging library sink,
// so only the platform layer's log facility includes this header.

#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/files.h"

namespace platform {

enum class FileKind { plain, rotating, daily };

// The log files. Every file, the first and each one a rotation starts, is
// opened by openForAppend: never blocking, regular files only. (The
// library's own file sinks open by name with a blocking fopen, so a FIFO
// put at the path would stall the writer and, through the full queue,
// every thread that logs.) Naming follows the usual scheme: rotating
// "app.log" -> "app.1.log" ..., daily "app_YYYY-MM-DD.log".
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(FileKind kind, std::string path, std::size_t maxSize, std::size_t maxFiles)
      : kind_(kind), base_(std::move(path)), maxSize_(maxSize), maxFiles_(maxFiles) {}

  // The first file; its reason when it cannot be had.
  tl::expected<void, Error> start();

  // Closes the file and opens it again by name, so that lines after this
  // go to a file an outside rotation put in place of the one renamed. A
  // file that cannot be had now is tried again with the next line.
  tl::expected<void, Error> reopen();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::string rotatedName(std::size_t index) const;
  std::string dailyName(spdlog::log_clock::time_point t) const;
  tl::expected<void, Error> open(const std::string& name, bool truncate);
  void writeAll(const char* p, std::size_t n);
  void rotate();
  void startDay(spdlog::log_clock::time_point t);
  void rememberEarlierDays(spdlog::log_clock::time_point now);

  FileKind kind_;
  std::string base_;
  std::size_t maxSize_;
  std::size_t maxFiles_;
  UniqueFd fd_;
  std::string current_;
  std::size_t size_ = 0;
  spdlog::log_clock::time_point nextDay_{};
  std::deque<std::string> days_;
};

}  // namespace platform
