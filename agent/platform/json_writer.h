#pragma once
// JSON value texts with a fixed, predictable form: strings escape '<',
// '>' and '&' and replace invalid UTF-8 by U+FFFD; doubles are the
// shortest text that reads back as the same value, in plain notation
// unless the magnitude is below 1e-6 or from 1e21 up.

#include <string>
#include <string_view>

namespace platform {

// The JSON string literal for `s`, quotes included, escaped as above.
void appendJsonString(std::string& out, std::string_view s);
// The number text for a finite double, as above.
void appendJsonNumber(std::string& out, double v);

}  // namespace platform
