// The server's "Date" header, as -check reads it to tell the clock's
// offset: any text is refused with a reason or read as a time in range.

#include <chrono>

#include "check.h"
#include "platform/time.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = fuzzText(data, size);
  auto t = platform::parseHttpDate(text);
  if (!t) {
    FUZZ_CHECK(!t.error().message().empty(), "a refusal without a reason");
    return 0;
  }
  FUZZ_CHECK(text.size() == 29 && text.substr(25) == " GMT", text);
  // Four-digit years only: from year 0 to the end of 9999.
  auto days = std::chrono::floor<std::chrono::days>(t->time_since_epoch()).count();
  FUZZ_CHECK(days >= -719528 && days < 2932897, text);
  return 0;
}
