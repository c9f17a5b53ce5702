/*
 * Blocks callers on one shared condition variable until their mount is in the released set, and
 * counts arrivals per mount. The thread count comes from the entries of /proc/self/task.
 */
#include "support/hanging_mounts.h"

#include <dirent.h>

#include <stdexcept>

namespace testsupport {

void HangingMounts::enter(const std::string& mount) {
  std::unique_lock l(mutex_);
  // Counted before the wait, so asked() also shows calls that are still stuck.
  ++asked_[mount];
  // A release is remembered in free_, so later calls pass too until hang() erases it. A mount in
  // both sets blocks first and throws once released.
  if (hanging.contains(mount)) released_.wait(l, [&] { return free_.contains(mount); });
  if (throwing.contains(mount)) throw std::runtime_error("no memory left");
}

void HangingMounts::release(const std::string& mount) {
  std::lock_guard l(mutex_);
  free_.insert(mount);
  released_.notify_all();
}

void HangingMounts::hang(const std::string& mount) {
  std::lock_guard l(mutex_);
  hanging.insert(mount);
  free_.erase(mount);
}

void HangingMounts::releaseAll() {
  std::lock_guard l(mutex_);
  free_.insert(hanging.begin(), hanging.end());
  released_.notify_all();
}

int HangingMounts::asked(const std::string& mount) {
  std::lock_guard l(mutex_);
  return asked_[mount];
}

std::size_t threadCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace testsupport
