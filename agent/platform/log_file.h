#pragma once
// The files behind the log channels: where each formatted line goes, when
// a file is rotated or a new day's begun, and how many are kept.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/files.h"

namespace platform {

enum class FileKind { plain, rotating, daily };

// Every file, the first and each one a rotation starts, is opened by
// openForAppend: never blocking, regular files only (a FIFO put at the
// path would otherwise stall the writer and, through the channel's
// queue, every thread that logs). Naming follows the usual scheme:
// rotating "app.log" -> "app.1.log" ..., daily "app_YYYY-MM-DD.log".
// Not locked: its one user, the channel's sink, holds its own lock.
class LogFile {
 public:
  using Clock = std::chrono::system_clock;

  LogFile(FileKind kind, std::string path, std::size_t maxSize, std::size_t maxFiles)
      : kind_(kind), base_(std::move(path)), maxSize_(maxSize), maxFiles_(maxFiles) {}

  // The first file; its reason when it cannot be had.
  tl::expected<void, Error> start(Clock::time_point now);

  // Closes the file and opens it again by name, so that lines after this
  // go to a file an outside rotation put in place of the one renamed. A
  // file that cannot be had now is tried again with the next line.
  tl::expected<void, Error> reopen();

  // One formatted line, stamped `t`: a new day's file or a rotation first
  // where one is due.
  tl::expected<void, Error> write(std::string_view line, Clock::time_point t);

 private:
  std::string rotatedName(std::size_t index) const;
  std::string dailyName(Clock::time_point t) const;
  tl::expected<void, Error> open(const std::string& name, bool truncate);
  tl::expected<void, Error> writeAll(const char* p, std::size_t n);
  tl::expected<void, Error> rotate();
  tl::expected<void, Error> startDay(Clock::time_point t);
  void rememberEarlierDays(Clock::time_point now);

  FileKind kind_;
  std::string base_;
  std::size_t maxSize_;
  std::size_t maxFiles_;
  UniqueFd fd_;
  std::string current_;
  std::size_t size_ = 0;
  Clock::time_point nextDay_{};
  std::deque<std::string> days_;
};

}  // namespace platform
