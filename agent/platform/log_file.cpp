/*
 * Appends finished lines to a log file and settles, before each one, whether a new file is due.
 * start comes first, as it names the file in current_; write then begins a new day, rotates by
 * size or retries a failed open, and hands the bytes to writeAll. Each opening goes through open,
 * which closes the old descriptor first, so an empty fd_ marks a file still to be opened. Failures
 * come back as Error values.
 */
#include "platform/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <utility>

#include "platform/text.h"

namespace platform {
namespace {

// "/var/log/app.log" gives "/var/log/app" and ".log", so that a number or date can go between
// them; the two parts joined are the whole path again.
std::pair<std::string, std::string> splitExtension(const std::string& path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // No extension: none at all, a leading dot ("/x/.log") or one in a directory name.
  if (dot == std::string::npos || dot == 0 || dot == path.size() - 1 ||
      (slash != std::string::npos && dot <= slash + 1))
    return {path, ""};
  return {path.substr(0, dot), path.substr(dot)};
}

LogFile::Clock::time_point nextMidnight(LogFile::Clock::time_point t) {
  std::time_t secs = LogFile::Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // mktime turns 32 January into 1 February, and a tm_isdst of -1 makes it work out daylight
  // saving for that date, so a day of 23 or 25 hours still ends at local midnight.
  tm.tm_mday += 1;
  tm.tm_isdst = -1;
  return LogFile::Clock::from_time_t(std::mktime(&tm));
}

}  // namespace

tl::expected<void, Error> LogFile::start(Clock::time_point now) {
  std::string name = base_;
  if (kind_ == FileKind::daily) {
    name = dailyName(now);
    nextDay_ = nextMidnight(now);
    rememberEarlierDays(now);
  }
  if (auto ok = open(name, false); !ok) return ok;
  if (kind_ == FileKind::daily) days_.push_back(name);
  return {};
}

tl::expected<void, Error> LogFile::reopen() { return open(current_, false); }

tl::expected<void, Error> LogFile::write(std::string_view line, Clock::time_point t) {
  if (kind_ == FileKind::daily && t >= nextDay_) {
    if (auto ok = startDay(t); !ok) return ok;
  }
  // With maxSize_ 100 and size_ 90, a line of 20 bytes rotates first. A line of 150 bytes in an
  // empty file is written whole, since rotating could not make it fit.
  if (kind_ == FileKind::rotating && size_ + line.size() > maxSize_ && size_ > 0) {
    if (auto ok = rotate(); !ok) return ok;
  }
  if (!fd_) {
    // The file could not be (re)opened: try again with this line.
    if (auto ok = open(current_, false); !ok) return ok;
  }
  return writeAll(line.data(), line.size());
}

std::string LogFile::rotatedName(std::size_t index) const {
  if (index == 0) return base_;
  auto [stem, ext] = splitExtension(base_);
  return stem + "." + std::to_string(index) + ext;
}

std::string LogFile::dailyName(Clock::time_point t) const {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "_%Y-%m-%d", &tm);
  auto [stem, ext] = splitExtension(base_);
  return stem + date + ext;
}

tl::expected<void, Error> LogFile::open(const std::string& name, bool truncate) {
  fd_ = UniqueFd();
  // Set before anything can fail, because write and reopen try again under this name.
  current_ = name;
  std::error_code ec;
  auto dir = std::filesystem::path(name).parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  auto f = openForAppend(name, truncate);
  if (!f) return tl::unexpected(f.error());
  struct stat st;
  // Bytes already in the file count towards maxSize_, so a restart does not begin a fresh
  // allowance.
  size_ = ::fstat(f->get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  fd_ = std::move(*f);
  return {};
}

tl::expected<void, Error> LogFile::writeAll(const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_.get(), p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return tl::unexpected(Error::make("write " + current_ + ": " + errnoText(errno)));
    p += w;
    n -= static_cast<std::size_t>(w);
    size_ += static_cast<std::size_t>(w);
  }
  return {};
}

// app.log -> app.1.log -> ... -> app.<maxFiles>.log (dropped), then a
// new, empty app.log.
tl::expected<void, Error> LogFile::rotate() {
  fd_ = UniqueFd();
  for (std::size_t i = maxFiles_; i > 0; --i) {
    std::string from = rotatedName(i - 1), to = rotatedName(i);
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) continue;
    ::unlink(to.c_str());
    ::rename(from.c_str(), to.c_str());
  }
  // Emptied in case the rename failed: the file must not grow past its cap.
  return open(base_, true);
}

tl::expected<void, Error> LogFile::startDay(Clock::time_point t) {
  nextDay_ = nextMidnight(t);
  std::string name = dailyName(t);
  if (auto ok = open(name, false); !ok) return ok;
  days_.push_back(name);
  while (maxFiles_ > 0 && days_.size() > maxFiles_) {
    ::unlink(days_.front().c_str());
    days_.pop_front();
  }
  return {};
}

// The files of the days before, newest first back to the first gap, so
// that the cap counts them.
void LogFile::rememberEarlierDays(Clock::time_point now) {
  // A cap of 5 looks back 4 days at most, which leaves room for today's file. push_front keeps the
  // oldest name at the front, where startDay deletes.
  for (std::size_t back = 1; back < maxFiles_; ++back) {
    std::string name = dailyName(now - std::chrono::hours(24 * back));
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0) break;
    days_.push_front(name);
  }
}

}  // namespace platform
