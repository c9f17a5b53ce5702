#pragma once
// A small JSON document model that keeps object members in file order,
// duplicates included, so that decoding rules can apply keys in order.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.h"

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

const char* kindName(JsonValue::Kind k);

}  // namespace platform
