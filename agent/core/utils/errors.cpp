/*
 * Builds the shared errors on the first call and hands out that one object afterwards.
 */
#include "utils/errors.h"

namespace utils {

const logdErrors& Errors() {
  // Messages fill the members by position, so their order must follow the struct's.
  static const logdErrors errors{
      platform::Error::make("No config file found, please check if conf.json is missing."),
      platform::Error::make("Config file validation failed, please re-check the content on it."),
      platform::Error::make("No matched file found with a pattern"),
      platform::Error::make("There is no time in the log text"),
      platform::Error::make("No dateformat for the log agent in the configuration file"),
  };
  return errors;
}

}  // namespace utils
