/*
 * Builds loggers from a settings text and runs them on spdlog. buildLogger parses the settings,
 * wraps each chosen output in a ChannelSink of the logger's own and returns a SpdLogger. A message
 * is escaped, passes the spdlog logger (for async channels also one queue and writer thread common
 * to them), gets the channel's pattern and ends in an output sink that channels may share. One
 * process-wide Registry holds those sinks, the thread pool and the loggers under a mutex, and
 * flushAllLoggers and reopenLogFiles work through it. stderrLine and stdoutLine go around all
 * this, straight to the C streams.
 */
#include "platform/log.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/escape.h"
#include "platform/files.h"
#include "platform/log_file.h"
#include "platform/text.h"
#include "platform/time.h"

namespace platform {
namespace {

constexpr const char* kDefaultPattern = "%Y-%m-%d %H:%M:%S.%e [%n] [%l] %v";

spdlog::level::level_enum toSpd(LogLevel l) {
  switch (l) {
    case LogLevel::trace: return spdlog::level::trace;
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::critical: return spdlog::level::critical;
    case LogLevel::off: return spdlog::level::off;
  }
  // Reached only by a value outside the enumeration.
  return spdlog::level::off;
}

class NullLogger final : public Logger {
 public:
  bool shouldLog(LogLevel) const override { return false; }
  void write(LogLevel, std::string_view) override {}
  void flush() override {}
};

class SpdLogger final : public Logger {
 public:
  explicit SpdLogger(std::shared_ptr<spdlog::logger> l) : l_(std::move(l)) {}
  bool shouldLog(LogLevel level) const override { return l_->should_log(toSpd(level)); }
  // Every channel's lines pass here, so this is where outside text that
  // found its way into a message is made harmless.
  void write(LogLevel level, std::string_view m) override {
    std::string shown = escapeLogText(m);
    // Passed as a string view, the text is logged as it stands: braces in it are not read as
    // format fields.
    l_->log(toSpd(level), spdlog::string_view_t(shown.data(), shown.size()));
  }
  void flush() override { l_->flush(); }

 private:
  std::shared_ptr<spdlog::logger> l_;
};

// Flushing this sink on the writer thread proves that everything queued
// before it has been written, since the one writer works in order.
class BarrierSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Must come before the flush is queued; otherwise `done_` left from an earlier round would end
  // the wait at once.
  void arm() {
    std::lock_guard l(m_);
    done_ = false;
  }
  bool waitFor(std::chrono::milliseconds t) {
    std::unique_lock l(m_);
    // The predicate covers a flush that finished before the wait began. The result is false when
    // the time runs out first.
    return cv_.wait_for(l, t, [&] { return done_; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg&) override {}
  void flush_() override {
    {
      std::lock_guard l(m_);
      done_ = true;
    }
    // Notifies after releasing `m_`, so the woken thread need not wait for it.
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

// One channel's way into a sink that other channels may share. The shared
// sink only ever sees finished lines (its own layout is the bare message),
// so each channel keeps its own pattern, and the shared sink's lock still
// writes every line whole.
class ChannelSink final : public spdlog::sinks::sink {
 public:
  explicit ChannelSink(spdlog::sink_ptr target)
      : target_(std::move(target)), formatter_(std::make_unique<spdlog::pattern_formatter>()) {}

  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    {
      // Synchronous channels format on their callers' threads.
      std::lock_guard l(mutex_);
      formatter_->format(msg, line);
    }
    std::size_t n = line.size();
    // The shared sink ends the line itself.
    if (n > 0 && line.data()[n - 1] == '\n') --n;
    // The copy keeps the level and time of the original, and LogFileSink passes that time on to
    // its file. Only the payload is replaced; it points into `line`, which lives until the
    // target's log call returns.
    spdlog::details::log_msg finished = msg;
    finished.payload = spdlog::string_view_t(line.data(), n);
    target_->log(finished);
  }
  void flush() override { target_->flush(); }
  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
    // The same lock as in log(), so a formatter is not replaced while another thread formats with
    // it.
    std::lock_guard l(mutex_);
    formatter_ = std::move(f);
  }

 private:
  spdlog::sink_ptr target_;
  std::mutex mutex_;
  std::unique_ptr<spdlog::formatter> formatter_;
};

// A channel's file: the line formatted, then handed to its LogFile, under
// the sink's lock. A failure reaches the logging library's error handler.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(FileKind kind, std::string path, std::size_t maxSize, std::size_t maxFiles)
      : file_(kind, std::move(path), maxSize, maxFiles) {}

  // Separate from the constructor so that a failure to open comes back as an Error. It takes the
  // clock that also stamps the messages, so file_ sees comparable times.
  tl::expected<void, Error> start() {
    std::lock_guard lock(mutex_);
    return file_.start(spdlog::log_clock::now());
  }
  tl::expected<void, Error> reopen() {
    std::lock_guard lock(mutex_);
    return file_.reopen();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (auto ok = file_.write(std::string_view(line.data(), line.size()), msg.time); !ok)
      throw spdlog::spdlog_ex(ok.error().message());
  }
  // This sink holds no lines back: sink_it_ hands each one to `file_` at once.
  void flush_() override {}

 private:
  LogFile file_;
};

// The standard stream that `path` names (/dev/stdout, /proc/self/fd/2, or
// the file standard output was sent to), or none. stat() of a FIFO or
// device does not block.
std::optional<int> standardStreamAt(const std::string& path) {
  struct stat target;
  if (::stat(path.c_str(), &target) != 0) return std::nullopt;
  // Compares device and inode, not names, so a link to the same file matches too. When both
  // streams lead to the same place, standard output wins.
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) return fd;
  }
  return std::nullopt;
}

// Sinks shared between channels write the message as it comes.
spdlog::sink_ptr sharedSink(spdlog::sink_ptr s) {
  s->set_pattern("%v");
  return s;
}

// The kind is kept so that fileSink can refuse a path already open under another kind, say a daily
// file asked for as a plain one.
struct SinkEntry {
  std::string kind;
  spdlog::sink_ptr sink;
};

// Process-wide state of the facility. Never destroyed: loggers may still be
// in use by other threads while the process ends.
struct Registry {
  std::mutex mutex;
  std::map<std::string, SinkEntry> fileSinks;  // by absolute path
  spdlog::sink_ptr stdoutSink;
  spdlog::sink_ptr stderrSink;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<BarrierSink> barrierSink;
  std::shared_ptr<spdlog::async_logger> barrier;
  // Holds a reference to each logger built, so flushAllLoggers reaches it even after its user has
  // let go of it.
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::optional<LogLevel> parseLevel(std::string_view v) {
  static const std::pair<const char*, LogLevel> names[] = {
      {"trace", LogLevel::trace}, {"debug", LogLevel::debug},       {"info", LogLevel::info}, {"warn", LogLevel::warn},
      {"error", LogLevel::error}, {"critical", LogLevel::critical}, {"off", LogLevel::off}};
  for (const auto& [n, l] : names)
    if (v == n) return l;
  return std::nullopt;
}

// A size in bytes, with an optional KiB or MiB suffix. Example: "512 KiB" loses its suffix and
// then the space, leaving 512 * 1024 = 524288. Zero, signs, fractions and other units give none.
std::optional<std::size_t> parseSize(std::string_view v) {
  std::size_t mult = 1;
  std::string s(trimAsciiSpace(v));
  auto endsWith = [&](std::string_view suf) {
    // The text must be longer than the suffix, so a bare "KiB" keeps its letters and fails as a
    // number.
    return s.size() > suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
  };
  if (endsWith("KiB")) {
    mult = 1024;
    s.resize(s.size() - 3);
  } else if (endsWith("MiB")) {
    mult = std::size_t{1024} * 1024;
    s.resize(s.size() - 3);
  }
  s = std::string(trimAsciiSpace(s));
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n == 0) return std::nullopt;
  // Checked by division before multiplying, since the product itself would wrap around unnoticed.
  if (n > SIZE_MAX / mult) return std::nullopt;
  return n * mult;
}

struct Settings {
  LogLevel level = LogLevel::info;
  std::vector<std::string> sinks;
  std::string path;
  std::size_t maxSize = std::size_t{10} * 1024 * 1024;
  std::size_t maxFiles = 5;
  std::string pattern = kDefaultPattern;
  bool async = true;
  // The lowest level, so by default each line logged is followed by a flush.
  LogLevel flushLevel = LogLevel::trace;
};

// Reads `key = value` entries into Settings, starting from the defaults. The first bad entry ends
// it with an error; rules that span several keys are checked after the loop, so the order of the
// entries does not matter.
tl::expected<Settings, Error> parseSettings(std::string_view text) {
  Settings s;
  bool any = false;
  std::map<std::string, bool> seen;
  for (std::string_view piece : splitPieces(text, ";\n")) {
    std::string item(trimAsciiSpace(piece));
    if (item.empty() || item[0] == '#') continue;
    // The first '=' divides the entry, so a value may hold more of them: `pattern = a=%v` gives
    // the value `a=%v`.
    auto eq = item.find('=');
    if (eq == std::string::npos) return fail("setting without '=': " + quoteText(item));
    std::string key(trimAsciiSpace(std::string_view(item).substr(0, eq)));
    std::string value(trimAsciiSpace(std::string_view(item).substr(eq + 1)));
    // Looking up a new key creates it as false, so only a repeated key is refused here.
    if (seen[key]) return fail("key " + quoteText(key) + " is set twice");
    seen[key] = true;
    // Set only by real entries; a text of nothing but blanks and comments is reported as empty.
    any = true;
    if (key == "level" || key == "flush_level") {
      auto l = parseLevel(value);
      if (!l)
        return fail("bad " + key + " " + quoteText(value) +  // NOLINT(performance-inefficient-string-concatenation)
                    " (expected trace, debug, info, warn, error, critical or off)");
      (key == "level" ? s.level : s.flushLevel) = *l;
    } else if (key == "sinks") {
      for (std::string_view piece : splitPieces(value, ",")) {
        std::string name(trimAsciiSpace(piece));
        if (name != "stdout" && name != "stderr" && name != "file" && name != "rotating_file" && name != "daily_file")
          return fail("unknown sink " + quoteText(name) +
                      " (expected stdout, stderr, file, rotating_file or daily_file)");
        for (auto& existing : s.sinks)
          if (existing == name) return fail("sink " + quoteText(name) + " is listed twice");
        s.sinks.push_back(name);
      }
    } else if (key == "path") {
      if (value.empty()) return fail(std::string("path is empty"));
      s.path = value;
    } else if (key == "max_size") {
      auto n = parseSize(value);
      if (!n) return fail("bad max_size " + quoteText(value) + " (expected e.g. 1048576, 512KiB or 10MiB)");
      s.maxSize = *n;
    } else if (key == "max_files") {
      std::size_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || n == 0 || n > 200000)
        return fail("bad max_files " + quoteText(value) + " (expected a whole number from 1)");
      s.maxFiles = n;
    } else if (key == "pattern") {
      if (value.empty()) return fail(std::string("pattern is empty"));
      s.pattern = value;
    } else if (key == "mode") {
      if (value != "async" && value != "sync")
        return fail("bad mode " + quoteText(value) + " (expected async or sync)");
      s.async = value == "async";
    } else {
      return fail("unknown key " + quoteText(key));
    }
  }
  if (!any) return fail(std::string("empty logger configuration"));
  if (s.sinks.empty()) return fail(std::string("no sinks given (set sinks = stdout, file, ...)"));
  int fileSinks = 0;
  for (auto& n : s.sinks) fileSinks += (n == "file" || n == "rotating_file" || n == "daily_file");
  // There is a single path, size and count setting, so two file sinks could not be told apart.
  if (fileSinks > 1) return fail(std::string("only one of file, rotating_file and daily_file may be used"));
  if (fileSinks == 1 && s.path.empty()) return fail(std::string("a file sink needs a path"));
  // A path that would have no effect is refused rather than ignored.
  if (fileSinks == 0 && !s.path.empty()) return fail(std::string("path is set but no file sink is listed"));
  return s;
}

// The shared sink for standard output or, for any other `fd`, standard error, made on first use.
// The result refers to the registry's own slot, so the caller must hold the registry lock.
spdlog::sink_ptr& streamSink(Registry& r, int fd) {
  if (fd == STDOUT_FILENO) {
    if (!r.stdoutSink) r.stdoutSink = sharedSink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    return r.stdoutSink;
  }
  if (!r.stderrSink) r.stderrSink = sharedSink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  return r.stderrSink;
}

// Caller holds the registry lock.
tl::expected<spdlog::sink_ptr, Error> fileSink(Registry& r, const std::string& kind, const Settings& s) {
  // A plain file sink that names standard output or error (/dev/stdout,
  // /dev/stderr, /proc/self/fd/1, or where the stream was sent) writes to
  // that stream, as the stdout or stderr sink would: reopening it by name
  // fails when the stream is a socket and would give the same pipe a
  // second writer. Rotating and daily files must be regular files.
  if (kind == "file") {
    if (auto fd = standardStreamAt(s.path)) return streamSink(r, *fd);
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(s.path, ec);
  // Normalizing lets different spellings share one sink: /var/log/../log/a.log and /var/log/a.log
  // get the same key. It works on the text alone, so two names joined by a symbolic link stay
  // separate. If the absolute path can't be had, the path is used as given.
  std::string key = (ec ? std::filesystem::path(s.path) : abs).lexically_normal().string();
  if (auto it = r.fileSinks.find(key); it != r.fileSinks.end()) {
    if (it->second.kind != kind)
      return fail("log file " + quoteText(s.path, kQuotedPathLimit) + " is already used by a " + it->second.kind +
                  " sink");
    // The sink keeps the size and count limits of the channel that opened it first; those in `s`
    // are not applied.
    return it->second.sink;
  }
  FileKind fk = kind == "file" ? FileKind::plain : kind == "rotating_file" ? FileKind::rotating : FileKind::daily;
  auto sink = std::make_shared<LogFileSink>(fk, key, s.maxSize, s.maxFiles);
  // Opened before it is registered, so a failure leaves no entry behind and a later call can try
  // the same path again.
  if (auto ok = sink->start(); !ok) return fail("cannot open log file: " + ok.error().message());
  sharedSink(sink);
  r.fileSinks.emplace(key, SinkEntry{kind, sink});
  return spdlog::sink_ptr(sink);
}

}  // namespace

std::shared_ptr<Logger> disabledLogger() {
  static const auto instance = std::make_shared<NullLogger>();
  return instance;
}

// Turns a settings text into a working logger, or an error. Settings are parsed before the lock is
// taken; from there on the registry stays locked, so two threads cannot each create a sink for the
// same file or a pool of their own.
tl::expected<std::shared_ptr<Logger>, Error> buildLogger(std::string_view name, std::string_view config) {
  auto settings = parseSettings(config);
  if (!settings) return tl::unexpected(settings.error());
  const Settings& s = *settings;

  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<spdlog::sink_ptr> sinks;
  for (const auto& kind : s.sinks) {
    if (kind == "stdout") {
      sinks.push_back(std::make_shared<ChannelSink>(streamSink(r, STDOUT_FILENO)));
    } else if (kind == "stderr") {
      sinks.push_back(std::make_shared<ChannelSink>(streamSink(r, STDERR_FILENO)));
    } else {
      auto f = fileSink(r, kind, s);
      if (!f) return tl::unexpected(f.error());
      sinks.push_back(std::make_shared<ChannelSink>(*f));
    }
  }

  std::shared_ptr<spdlog::logger> l;
  // Starting the pool's thread and building the loggers can throw; callers get an Error instead.
  try {
    if (s.async) {
      // The first async logger creates the pool with its single writer thread, and later ones join
      // it. The barrier must use this same pool, since its proof rests on one queue worked in
      // order.
      if (!r.pool) {
        // 256 slots of about 400 bytes each, preallocated: the agent logs a few
        // lines a minute. Producers wait when it is full.
        r.pool = std::make_shared<spdlog::details::thread_pool>(256, 1);
        r.barrierSink = std::make_shared<BarrierSink>();
        r.barrier = std::make_shared<spdlog::async_logger>("flush-barrier", r.barrierSink, r.pool,
                                                           spdlog::async_overflow_policy::block);
      }
      l = std::make_shared<spdlog::async_logger>(std::string(name), sinks.begin(), sinks.end(), r.pool,
                                                 spdlog::async_overflow_policy::block);
    } else {
      l = std::make_shared<spdlog::logger>(std::string(name), sinks.begin(), sinks.end());
    }
    // Reaches this logger's own ChannelSinks only; the shared sinks behind them keep their bare
    // layout.
    l->set_pattern(s.pattern);
  } catch (const std::exception& e) {
    return fail(std::string("cannot build logger: ") + e.what());
  }
  l->set_level(toSpd(s.level));
  l->flush_on(toSpd(s.flushLevel));
  // The registry takes its copy first, as the next line moves `l` away.
  r.loggers.push_back(l);
  return std::make_shared<SpdLogger>(std::move(l));
}

// Tests a configuration without creating a logger, opening a file or touching the registry.
// Formatting one sample line brings out pattern errors that parseSettings does not look for.
tl::expected<void, Error> checkLoggerConfig(std::string_view config) {
  auto settings = parseSettings(config);
  if (!settings) return tl::unexpected(settings.error());
  try {
    spdlog::pattern_formatter formatter(settings->pattern);
    spdlog::details::log_msg msg("check", spdlog::level::info, "a line");
    spdlog::memory_buf_t out;
    formatter.format(msg, out);
  } catch (const std::exception& e) {
    return fail(std::string("cannot build logger: ") + e.what());
  }
  return {};
}

void flushAllLoggers() {
  Registry& r = registry();
  // Held during the wait as well, so a second caller cannot re-arm the barrier while the first
  // still waits on it.
  std::lock_guard lock(r.mutex);
  for (auto& l : r.loggers) l->flush();
  if (r.barrier) {
    // The order matters: the loggers' flushes come first, then the barrier is armed, then its own
    // flush joins the queue behind them. Once that one has run, the earlier entries have been
    // worked off.
    r.barrierSink->arm();
    r.barrier->flush();
    // The wait is bounded, so a stuck output delays the caller by three seconds here and not for
    // good. A timeout is not reported.
    r.barrierSink->waitFor(std::chrono::seconds(3));
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

tl::expected<void, Error> reopenLogFiles() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  tl::expected<void, Error> result;
  for (auto& [path, entry] : r.fileSinks) {
    auto file = std::dynamic_pointer_cast<LogFileSink>(entry.sink);
    if (!file) continue;
    // Goes on after a failure, so one bad file does not keep the others from being reopened; the
    // first error is the one returned.
    if (auto ok = file->reopen(); !ok && result) result = tl::unexpected(ok.error());
  }
  return result;
}

// Writes one stamped line without any logger, so it also works before one is built. The text is
// escaped as in SpdLogger, and the finished line goes out in a single fwrite.
void stderrLine(std::string_view text) {
  std::string line = localLineStamp(WallClock::now());
  line.append(escapeLogText(text));
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Like stderrLine but without the time stamp.
void stdoutLine(std::string_view text) {
  std::string line = escapeLogText(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Standard output becomes line buffered, standard error unbuffered. Call it before anything is
// written to either stream, since setvbuf is only defined for a stream not yet used.
void unbufferStdStreams() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace platform
