#pragma once
// `-status`: what a monitoring system runs as a probe. Reads the state
// record the running agent keeps in its home's .tmp and prints a short
// summary whose first line is "state: <state>"; the exit status follows
// the plugin convention (status::exitCode). Needs no network, writes
// nothing, prints no secret (the record holds none).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace manager {

struct StatusProbe {
  std::string tmpHome;                          // the agent's .tmp
  std::int64_t now = 0;                         // milliseconds since the epoch
  std::function<bool(std::int64_t pid)> alive;  // whether that process exists
};

// Prints through `print`, one line per call; returns the exit status.
int runStatus(const StatusProbe& probe, const std::function<void(std::string_view line)>& print);

}  // namespace manager
