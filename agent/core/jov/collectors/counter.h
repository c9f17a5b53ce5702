#pragma once

#include <cstdint>

namespace collectors {

// How much a cumulative counter grew between two readings. One that went
// back (a reset, a driver's 32-bit counter wrapping, a processor's times
// restarting) grew by nothing we can know, so it counts as 0 rather than as
// a huge or negative figure.
inline constexpr std::uint64_t counterGrowth(std::uint64_t before, std::uint64_t after) {
  return after >= before ? after - before : 0;
}

}  // namespace collectors
