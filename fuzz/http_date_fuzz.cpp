// The server's "Date" header, as -check reads it to tell the clock's
// offset: any text is refused with a reason or read as a time in range.

#include <chrono>

#include "check.h"
#include "platform/time.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = fuzzText(data, size);
  auto d = platform::parseHttpDate(text, 2026);
  if (!d) {
    FUZZ_CHECK(!d.error().message().empty(), "a refusal without a reason");
    return 0;
  }
  FUZZ_CHECK(text.size() == 29 || text.size() == 24 || text.substr(text.size() - 4) == " GMT", text);
  // Four-digit years only, or two that fall within 50 years ahead.
  FUZZ_CHECK(d->year >= 0 && d->year <= 9999, text);
  auto t = platform::instantOf(*d);
  if (!t) {
    FUZZ_CHECK(d->year < 1900 || d->year > 2200, text);
    return 0;
  }
  auto days = std::chrono::floor<std::chrono::days>(t->time_since_epoch()).count();
  FUZZ_CHECK(days >= -25567 && days < 84371, text);  // 1900-01-01 up to 2201-01-01
  return 0;
}
