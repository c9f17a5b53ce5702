#pragma once

#include <string>

#include "platform/error.h"

namespace utils {

// Creates `dir` as one directory (mode 0777 less the umask) unless an entry
// of any kind is already there. On failure logs "Create agent tmp dir
// failed, err:%s" on the common channel and returns the error, whose text
// is "mkdir <dir>: <reason>".
tl::expected<void, platform::Error> CreateDir(const std::string& dir);

}  // namespace utils
