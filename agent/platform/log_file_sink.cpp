/*
 * Formats spdlog messages and appends them to a plain, size-rotated or daily file. spdlog's
 * base_sink takes mutex_ before it calls sink_it_, so sink_it_ and the private helpers run under
 * that lock and must not take it again, while start and reopen lock for themselves. start comes
 * first, as it sets the current_ that later openings rely on. sink_it_ returns nothing, so its
 * failures leave as spdlog_ex, whereas start and reopen return theirs.
 */
#include "platform/log_file_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <utility>

#include "platform/text.h"

namespace platform {
namespace {

std::pair<std::string, std::string> splitExtension(const std::string& path) {
  auto dot = path.rfind('.');
  // "/srv/a.d/app" has its last dot before its last slash, so it has no extension and a rotation
  // number goes at the very end.
  auto slash = path.rfind('/');
  // No extension: none at all, a leading dot ("/x/.log") or one in a directory name.
  if (dot == std::string::npos || dot == 0 || dot == path.size() - 1 ||
      (slash != std::string::npos && dot <= slash + 1))
    return {path, ""};
  return {path.substr(0, dot), path.substr(dot)};
}

spdlog::log_clock::time_point nextMidnight(spdlog::log_clock::time_point t) {
  std::time_t secs = spdlog::log_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_mday += 1;
  tm.tm_isdst = -1;
  return spdlog::log_clock::from_time_t(std::mktime(&tm));
}

}  // namespace

tl::expected<void, Error> LogFileSink::start() {
  std::lock_guard lock(mutex_);
  std::string name = base_;
  if (kind_ == FileKind::daily) {
    auto now = spdlog::log_clock::now();
    name = dailyName(now);
    nextDay_ = nextMidnight(now);
    rememberEarlierDays(now);
  }
  if (auto ok = open(name, false); !ok) return ok;
  if (kind_ == FileKind::daily) days_.push_back(name);
  return {};
}

tl::expected<void, Error> LogFileSink::reopen() {
  std::lock_guard lock(mutex_);
  return open(current_, false);
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // The message's own time decides, not the clock: a line stamped before midnight but written
  // after it does not begin the new day.
  if (kind_ == FileKind::daily && msg.time >= nextDay_) startDay(msg.time);
  if (kind_ == FileKind::rotating && size_ + line.size() > maxSize_ && size_ > 0) rotate();
  if (!fd_) {
    // The file could not be (re)opened: try again with this line.
    if (auto ok = open(current_, false); !ok) throw spdlog::spdlog_ex(ok.error().message());
  }
  writeAll(line.data(), line.size());
}

std::string LogFileSink::rotatedName(std::size_t index) const {
  if (index == 0) return base_;
  auto [stem, ext] = splitExtension(base_);
  return stem + "." + std::to_string(index) + ext;
}

std::string LogFileSink::dailyName(spdlog::log_clock::time_point t) const {
  std::time_t secs = spdlog::log_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "_%Y-%m-%d", &tm);
  auto [stem, ext] = splitExtension(base_);
  return stem + date + ext;
}

tl::expected<void, Error> LogFileSink::open(const std::string& name, bool truncate) {
  fd_ = UniqueFd();
  current_ = name;
  std::error_code ec;
  auto dir = std::filesystem::path(name).parent_path();
  // ec is not looked at: if the directory is still missing, openForAppend fails and gives the
  // reason.
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  auto f = openForAppend(name, truncate);
  if (!f) return tl::unexpected(f.error());
  struct stat st;
  size_ = ::fstat(f->get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  fd_ = std::move(*f);
  return {};
}

void LogFileSink::writeAll(const char* p, std::size_t n) {
  // write may take only part of the bytes, so the rest follows in further calls. size_ grows by
  // what was really written, even when a later part fails.
  while (n > 0) {
    ssize_t w = ::write(fd_.get(), p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw spdlog::spdlog_ex("write " + current_ + ": " + errnoText(errno));
    p += w;
    n -= static_cast<std::size_t>(w);
    size_ += static_cast<std::size_t>(w);
  }
}

// app.log -> app.1.log -> ... -> app.<maxFiles>.log (dropped), then a
// new, empty app.log.
void LogFileSink::rotate() {
  fd_ = UniqueFd();
  // Highest index first, so that each target has already been moved on: with maxFiles_ 3, file 2
  // becomes 3, 1 becomes 2, then the base file becomes 1. With 0 nothing is moved.
  for (std::size_t i = maxFiles_; i > 0; --i) {
    std::string from = rotatedName(i - 1), to = rotatedName(i);
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) continue;
    ::unlink(to.c_str());
    ::rename(from.c_str(), to.c_str());
  }
  // Emptied in case the rename failed: the file must not grow past its cap.
  if (auto ok = open(base_, true); !ok) throw spdlog::spdlog_ex(ok.error().message());
}

void LogFileSink::startDay(spdlog::log_clock::time_point t) {
  // Moved on before the open, so that after a failure the next line retries current_ instead of
  // beginning the day again.
  nextDay_ = nextMidnight(t);
  std::string name = dailyName(t);
  if (auto ok = open(name, false); !ok) throw spdlog::spdlog_ex(ok.error().message());
  days_.push_back(name);
  // The new file is already counted here; a cap of 0 deletes nothing.
  while (maxFiles_ > 0 && days_.size() > maxFiles_) {
    ::unlink(days_.front().c_str());
    days_.pop_front();
  }
}

// The files of the days before, newest first back to the first gap, so
// that the cap counts them.
void LogFileSink::rememberEarlierDays(spdlog::log_clock::time_point now) {
  for (std::size_t back = 1; back < maxFiles_; ++back) {
    std::string name = dailyName(now - std::chrono::hours(24 * back));
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0) break;
    days_.push_front(name);
  }
}

}  // namespace platform
