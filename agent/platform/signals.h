#pragma once
// Operating-system signals turned into ordinary calls on a task of their
// own, so that the code acting on a signal may log, lock and wait.

#include <functional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.h"

namespace platform {

// From now on, each of `signals` is caught process-wide, whichever thread
// it is delivered to, and `deliver` is called with its number on a
// forwarding task. The handler itself only writes the number to a pipe,
// so a signal at any moment is safe. `deliver` should not wait long: while
// it runs, further signals queue up in the pipe (and are dropped once the
// pipe is full). Works once per process; a second call fails.
tl::expected<void, Error> forwardSignals(const std::vector<int>& signals, std::function<void(int)> deliver);

// Hangup and broken-pipe signals are ignored from now on: a closing
// terminal or a vanished reader of standard output must never end the
// process. Safe as the very first thing a process does; a later
// forwardSignals() may still take hangups.
void ignoreHangupAndPipe();

// The operating system's short description: "interrupt" for 2,
// "terminated" for 15, "killed" for 9, ...; "signal N" otherwise.
std::string signalDescription(int sig);

// Whether a process with this id exists (one of another user counts).
bool processExists(long pid);

}  // namespace platform
