/*
 * Makes a single directory level when stat finds nothing at the path. Parents are not created, so
 * a missing one makes mkdir fail.
 */
#include "utils/createdir.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/text.h"

namespace utils {

tl::expected<void, platform::Error> CreateDir(const std::string& dir, platform::Logger& log) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  if (::mkdir(dir.c_str(), 0777) != 0) {
    auto err = platform::Error::make("mkdir " + dir + ": " + platform::errnoText(errno));
    log.errorf("Create agent tmp dir failed, err:%s", err);
    return tl::unexpected(err);
  }
  return {};
}

}  // namespace utils
