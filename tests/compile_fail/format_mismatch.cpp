// Must not compile: a literal format is checked against its arguments.
// With -DCONTROL the same file uses matching arguments and must compile,
// so a failure for any other reason is caught.
#include <string>

#include "platform/format.h"

int main() {
#ifdef CONTROL
  return static_cast<int>(platform::format("%d %s", 1, std::string("x")).size());
#elif defined(CASE_NOT_INTEGER)
  return static_cast<int>(platform::format("%d", std::string("x")).size());
#elif defined(CASE_TOO_FEW)
  return static_cast<int>(platform::format("%s %s", 1).size());
#elif defined(CASE_TOO_MANY)
  return static_cast<int>(platform::format("%s", 1, 2).size());
#else
  return static_cast<int>(platform::format("%x", 1).size());
#endif
}
