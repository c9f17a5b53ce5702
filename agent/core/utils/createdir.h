#pragma once

#include <string>

#include "platform/error.h"
#include "platform/log.h"

namespace utils {

// Creates `dir` as one directory (mode 0777 less the umask) unless an entry
// of any kind is already there. On failure logs "Create agent tmp dir
// failed, err:%s" on `log` and returns the error, whose text
// is "mkdir <dir>: <reason>".
tl::expected<void, platform::Error> CreateDir(const std::string& dir, platform::Logger& log);
// The same, logging on the running agent's common channel.
tl::expected<void, platform::Error> CreateDir(const std::string& dir);

}  // namespace utils
