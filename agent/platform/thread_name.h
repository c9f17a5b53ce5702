#pragma once
// Names the calling thread, so that `top -H`, /proc/PID/task/*/comm and
// debuggers show which of the agent's tasks is which.

#include <string_view>

namespace platform {

// The kernel keeps 15 bytes of a thread's name: a longer one is cut
// there. Failing to name a thread changes nothing else.
void nameThisThread(std::string_view name);

}  // namespace platform
