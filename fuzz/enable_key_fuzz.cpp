// The raw "enable" scanner against the full decoder.
//
// Whenever the decoder reads a value from the text, that value decides
// what the scanner must answer: when it is an object whose first member
// named exactly "enable" (escapes resolved) holds a boolean, the scanner
// returns that boolean; in every other case the scanner fails. The
// scanner reads only the top-level object, and whatever follows the first
// value matters to neither. On text the decoder refuses, the scanner is
// only required not to crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/json.h"
#include "platform/jsonkey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzText(data, size);
  auto scanned = platform::lookupTopLevelBool(text, "enable");
  auto doc = platform::parseFirstJsonValue(text);
  if (!doc) return 0;

  const platform::JsonValue* member = nullptr;
  if (doc->kind == platform::JsonValue::Kind::object) {
    for (const auto& m : doc->members) {
      if (m.key == "enable") {
        member = &m.value;
        break;
      }
    }
  }
  if (member && member->kind == platform::JsonValue::Kind::boolean) {
    FUZZ_CHECK(scanned.has_value(), "scanner missed \"enable\": " + scanned.error().message());
    FUZZ_CHECK(*scanned == member->boolean, "scanner and decoder disagree on the value");
  } else {
    FUZZ_CHECK(!scanned.has_value(),
               std::string("scanner found a boolean the decoder does not see: ") + (*scanned ? "true" : "false"));
  }
  return 0;
}
