#pragma once
// Hooks for tests and tools that replace the logging channels. Kept apart
// from logs.h: the agent itself never calls them.

#include <memory>

#include "platform/log.h"

namespace logs::testing {

// Replaces the channels for a test; the replaced loggers stay alive. A
// null logger stands for a disabled channel. Call only while no other
// thread logs.
void setChannels(std::shared_ptr<platform::Logger> common, std::shared_ptr<platform::Logger> jov,
                 std::shared_ptr<platform::Logger> wub);
// Forgets the loaded logs_config.xml so that the next getter reads it again.
void resetLoadState();

}  // namespace logs::testing
