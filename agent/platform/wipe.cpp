/*
 * Clears memory through explicit_bzero, skipping a null pointer or zero length.
 */
#include "platform/wipe.h"

#include <string.h>

namespace platform {

void secureZero(void* p, std::size_t n) {
  if (p && n) ::explicit_bzero(p, n);
}

void wipe(std::string& s) { secureZero(s.data(), s.size()); }

}  // namespace platform
