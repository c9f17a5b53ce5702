#pragma once
// A small compact JSON writer with a fixed, predictable text form:
// strings escape '<', '>' and '&' and replace invalid UTF-8 by U+FFFD;
// doubles are the shortest text that reads back as the same value, in
// plain notation unless the magnitude is below 1e-6 or from 1e21 up.
// The caller writes keys and values in order; commas are placed here.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class JsonWriter {
 public:
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(std::int64_t v);
  // Fails (returns false, writes nothing) for NaN and infinities.
  bool number(double v);
  void null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  void open(char c);
  void close(char c);
  void separate();
  std::string out_;
  bool needComma_ = false;
};

// The JSON string literal for `s`, quotes included, escaped as above.
void appendJsonString(std::string& out, std::string_view s);
// The number text for a finite double, as above.
void appendJsonNumber(std::string& out, double v);

}  // namespace platform
