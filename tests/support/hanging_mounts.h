#pragma once
// A stand-in for statfs calls that hang: calls for the mount points in
// `hanging` block until released, calls for those in `throwing` throw, and
// every call is counted. Fakes of the statfs seam put one in front of
// their answers. Also the thread count that shows whether stuck calls
// leave threads behind.

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace testsupport {

class HangingMounts {
 public:
  HangingMounts() = default;
  explicit HangingMounts(std::set<std::string> hang) : hanging(std::move(hang)) {}

  // Set before the first call; hang() adds to `hanging` later.
  std::set<std::string> hanging, throwing;

  // Counts the call, blocks while `mount` hangs, throws std::runtime_error
  // ("no memory left") for a throwing one.
  void enter(const std::string& mount);
  void release(const std::string& mount);
  // Makes `mount` hang from its next call on, even if released before.
  void hang(const std::string& mount);
  // Releases every mount that hangs now.
  void releaseAll();
  int asked(const std::string& mount);

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> free_;
  std::map<std::string, int> asked_;
};

// Threads of this process right now.
std::size_t threadCount();

}  // namespace testsupport
