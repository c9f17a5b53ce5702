#pragma once
// Leveled loggers built from a small configuration text. The logging
// library stays inside log.cpp; callers see only this interface.
//
// Configuration text: settings "key = value", one per line or separated
// by ';'; '#' starts a comment. Keys:
//   level       trace | debug | info | warn | error | critical | off   (default info)
//   sinks       comma list of stdout, stderr, file, rotating_file, daily_file (required)
//   path        file for the file sinks; relative to the working directory.
//               Only a regular file is used (or created): a FIFO, device or
//               directory there is refused ("open /x: is a FIFO") without
//               waiting. A plain file sink whose path names standard output
//               or error (/dev/stdout, /dev/stderr, /proc/self/fd/1, ...)
//               writes to that stream, like the stdout and stderr sinks.
//   max_size    rotation size, bytes or with a KiB / MiB suffix (default 10MiB)
//   max_files   rotated files kept (default 5)
//   pattern     line layout in the library's pattern syntax
//   mode        async | sync (default async: a background writer)
//   flush_level messages at or above it are flushed at once (default trace)

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/format.h"

namespace platform {

enum class LogLevel { trace, debug, info, warn, error, critical, off };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool shouldLog(LogLevel level) const = 0;
  virtual void write(LogLevel level, std::string_view message) = 0;
  virtual void flush() = 0;

  template <class... A>
  void debugf(FormatFor<A...> fmt, const A&... args) {
    if (shouldLog(LogLevel::debug)) write(LogLevel::debug, format<A...>(fmt, args...));
  }
  template <class... A>
  void infof(FormatFor<A...> fmt, const A&... args) {
    if (shouldLog(LogLevel::info)) write(LogLevel::info, format<A...>(fmt, args...));
  }
  template <class... A>
  void errorf(FormatFor<A...> fmt, const A&... args) {
    if (shouldLog(LogLevel::error)) write(LogLevel::error, format<A...>(fmt, args...));
  }

  void debug(std::string_view m) { log(LogLevel::debug, m); }
  void info(std::string_view m) { log(LogLevel::info, m); }
  void error(std::string_view m) { log(LogLevel::error, m); }

 private:
  void log(LogLevel level, std::string_view m) {
    if (shouldLog(level)) write(level, m);
  }
};

// A logger that accepts every call and writes nothing.
std::shared_ptr<Logger> disabledLogger();

// Builds a logger named `name` from a configuration text (see above).
// Fails with a readable reason on an empty or blank text, an unknown key,
// a bad value, or a file that cannot be opened. Two loggers that name the
// same file share one sink, so their lines never interleave.
tl::expected<std::shared_ptr<Logger>, Error> buildLogger(std::string_view name, std::string_view config);

// Checks a configuration text as buildLogger would, and lays out one line
// with its pattern, without opening any file or building a logger.
tl::expected<void, Error> checkLoggerConfig(std::string_view config);

// Writes out every line still held by any logger built so far, including
// those waiting for a background writer, and waits (bounded) until done.
void flushAllLoggers();

// Every log file in use is closed and opened again by its name (after an
// outside rotation moved it away); fails with the first file that cannot
// be opened, which is tried again with its next line.
tl::expected<void, Error> reopenLogFiles();

// "YYYY/MM/DD HH:MM:SS text\n" in local time on standard error, flushed.
void stderrLine(std::string_view text);

// "text\n" on standard output, flushed. Like stderrLine and every log
// line, the text is shown escaped (see platform/escape.h).
void stdoutLine(std::string_view text);

// Makes standard output and standard error reach pipes line by line.
void unbufferStdStreams();

}  // namespace platform
