/*
 * Labels the calling thread through pthreads, ignoring any failure.
 */
#include "platform/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace platform {

void nameThisThread(std::string_view name) {
  std::array<char, 16> buffer{};
  // The last byte stays zero, so the copied name is terminated.
  const std::size_t length = std::min(name.size(), buffer.size() - 1);
  std::copy_n(name.begin(), length, buffer.begin());
  (void)::pthread_setname_np(::pthread_self(), buffer.data());
}

}  // namespace platform
