#pragma once
// Zeroing memory that held secrets, in a way the compiler may not drop as
// a dead store.

#include <cstddef>
#include <string>

namespace platform {

void secureZero(void* p, std::size_t n);
// Zeroes the characters of `s` in place; its length stays as it was.
void wipe(std::string& s);

}  // namespace platform
