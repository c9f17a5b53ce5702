#pragma once
// The agent's shared error values. Each is created once and handed out as
// the same value every time; callers only test whether an error is there.

#include "platform/error.h"

namespace utils {

struct logdErrors {
  platform::Error NoConfigFileFound;
  platform::Error ConfigFileValidationError;
  // Kept although nothing here returns them: the shared error set names
  // them, and log shipping built on it will.
  platform::Error NoMatchedFileFound;
  platform::Error NoTimeInTheLog;
  platform::Error NoTimeFormat;
};

// Created on first use; the entry point touches it right after the logging
// channels are set up.
const logdErrors& Errors();

}  // namespace utils
