#pragma once
// A small JSON document model that keeps object members in file order,
// duplicates included, so that decoding rules can apply keys in order.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/secret.h"

namespace platform {

struct JsonMember;

struct JsonValue {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;  // a string's value, or a number as written
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // file order, duplicates kept
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Deepest nesting of arrays and objects a document may have. Real
// configuration nests a handful of levels; the cap keeps every walk over a
// tree, its teardown included, far from the end of any thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses the first JSON value of `text`; whatever follows it is not looked
// at. Fails with the parser's message on malformed or empty input, and with
// "nesting deeper than 512 levels" past kMaxJsonDepth.
tl::expected<JsonValue, Error> parseFirstJsonValue(std::string_view text);

// Overwrites every key and text in the tree with zeros (lengths are kept),
// so that secrets read from a file do not linger in freed memory.
void wipeJson(JsonValue& root);

// Takes secrets out of a JSON text before it is parsed: the string values
// of the top-level members of the first JSON value whose key (decoded)
// satisfies `pick` are decoded into secret pages, and their bytes in `text`
// are overwritten with spaces (the string stays a string). The parser
// keeps copies of the tokens it reads that cannot be wiped; this way it
// never sees a secret. Returns the last such value (the later of two keys
// wins), or none. Only well-formed strings are taken; the scan ends at the
// first fault, which the parse that follows then reports.
std::optional<SecretText> liftTopLevelStrings(SecretText& text, const std::function<bool(std::string_view)>& pick);

const char* kindName(JsonValue::Kind k);

}  // namespace platform
