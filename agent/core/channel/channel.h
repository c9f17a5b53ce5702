#pragma once
// The queue on which configuration-update messages reach the metrics
// service: JSON texts with a top-level boolean "enable".

#include <cstddef>
#include <memory>
#include <string>

#include "platform/queue.h"

namespace channel {

using ConfigQueue = platform::BoundedQueue<std::string>;

inline constexpr std::size_t kJovConfigChanCapacity = 20;

// The running agent's chJovConfigChan (capacity 20). Safe to call from any
// thread: a producer and the listener always get the same queue.
std::shared_ptr<ConfigQueue> getchJovConfigChan();

}  // namespace channel
