#pragma once
// JSON value texts with a fixed, predictable form: strings escape '<',
// '>' and '&' and replace invalid UTF-8 by U+FFFD; doubles are the
// shortest text that reads back as the same value, in plain notation
// unless the magnitude is below 1e-6 or from 1e21 up.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// How string literals are escaped. `web`: as above. `minimal`: only what
// JSON requires (quote, backslash, control characters, with the short
// forms \b \f \n \r \t where JSON has them), and each broken UTF-8
// sequence becomes one raw U+FFFD; the heartbeat record is written so.
enum class JsonStringStyle { web, minimal };

// The JSON string literal for `s`, quotes included, escaped as above.
void appendJsonString(std::string& out, std::string_view s, JsonStringStyle style = JsonStringStyle::web);
// The number text for a finite double, as above.
void appendJsonNumber(std::string& out, double v);

// A JSON object written member by member, without spaces: members appear
// in the order they are added.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(JsonStringStyle style = JsonStringStyle::web);

  JsonObjectWriter& string(std::string_view key, std::string_view value);
  JsonObjectWriter& integer(std::string_view key, std::int64_t value);
  JsonObjectWriter& boolean(std::string_view key, bool value);
  JsonObjectWriter& null(std::string_view key);
  // Opens a nested object under `key`; endObject closes it.
  JsonObjectWriter& beginObject(std::string_view key);
  JsonObjectWriter& endObject();

  // Closes every open object and hands out the text.
  std::string finish() &&;

 private:
  void key(std::string_view k);

  JsonStringStyle style_;
  std::string out_;
  int open_ = 1;
  bool first_ = true;
};

}  // namespace platform
