#pragma once
// Reads one boolean member straight from JSON text, without decoding the
// whole document. Only members of the top-level object count; the member
// name is compared exactly after JSON escapes are resolved, and the first
// such member wins.
//
// Errors (the texts are relied upon by log readers):
//   "Key path not found"                 no such top-level member
//   "Value is not a boolean: %s"         a string (without quotes), number,
//                                        null, object or array
//   "Unknown value type"                 any other bare word, or no value
//   "Malformed JSON error"               only white space after the colon
//   "Value is string, but can't find closing '\"' symbol"
//   "Value is array, but can't find closing ']' symbol"
//   "Value looks like object, but can't find closing '}' symbol"
//   "Message larger than 1048576 bytes"  more than kMaxLookupText bytes
//   "Nesting deeper than 512 levels"     arrays and objects nested deeper
//                                        than kMaxJsonDepth on the way
//                                        to (or inside) the value

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.h"

namespace platform {

// The largest message looked at; the messages are a few dozen bytes.
inline constexpr std::size_t kMaxLookupText = 1u << 20;

tl::expected<bool, Error> lookupTopLevelBool(std::string_view s, std::string_view key);

}  // namespace platform
