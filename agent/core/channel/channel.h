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

// chJovConfigChan, created with capacity 20 on first use. Safe to call
// from any thread: a producer and the listener always get the same queue.
std::shared_ptr<ConfigQueue> getchJovConfigChan();

}  // namespace channel
