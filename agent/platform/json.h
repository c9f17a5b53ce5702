#pragma once
// A small JSON document model that keeps object members in file order,
// duplicates included, so that decoding rules can apply keys in order.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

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

// Parses the first JSON value of `text`; whatever follows it is not looked
// at. Fails with the parser's message on malformed or empty input.
tl::expected<JsonValue, std::string> parseFirstJsonValue(std::string_view text);

const char* kindName(JsonValue::Kind k);

}  // namespace platform
