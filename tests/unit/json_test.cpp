/*
 * Checks that the JSON parser refuses text nested more than 512 levels deep, with a fixed message,
 * and that wiping a parsed tree zeroes its keys and texts while its shape stays. The depth tests
 * build their input with nested() and hand it to parseFirstJsonValue. The wipe test walks one tree
 * with collect() before and after wipeJson and compares the two lists entry by entry.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::JsonValue;

// Openings come first, then inner, then as many closings: nested(2, "[", "]", "7") gives [[7]].
std::string nested(std::size_t depth, const std::string& open, const std::string& close,
                   const std::string& inner = "") {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

struct DepthCase {
  const char* name;
  std::string json;
  bool ok;
};

const std::string kTooDeep = "nesting deeper than 512 levels";

TEST(JsonDepth, NestingIsCappedWithAReason) {
  // A level is one array or object, so 511 object wraps around an inner {} make 512 and pass. The
  // mixed case opens two levels a round, 257 * 2 = 514. The last case has no closing brackets yet
  // expects the depth message, so the cap has to be noticed on the way down.
  const std::vector<DepthCase> cases = {
      {"arrays_at_the_cap", nested(512, "[", "]"), true},
      {"objects_at_the_cap", nested(511, R"({"a":)", "}", "{}"), true},
      {"arrays_one_past", nested(513, "[", "]"), false},
      {"objects_one_past", nested(512, R"({"a":)", "}", "{}"), false},
      {"mixed_one_past", nested(257, R"([{"k":)", "}]"), false},
      {"deep_inside_a_config", R"({"InstanceId":"i","Groups":)" + nested(600, "[", "]") + "}", false},
      {"two_megabytes_of_brackets", nested(1000000, "[", "]"), false},
      {"deep_and_unclosed", std::string(100000, '['), false},
  };
  for (const auto& c : cases) {
    auto v = platform::parseFirstJsonValue(c.json);
    ASSERT_EQ(v.has_value(), c.ok) << c.name << ": " << (v ? "" : v.error().message());
    if (!c.ok) {
      EXPECT_EQ(v.error().message(), kTooDeep) << c.name;
    }
  }
}

TEST(JsonDepth, ATreeAtTheCapKeepsItsShape) {
  auto v = platform::parseFirstJsonValue(nested(512, "[", "]", "7"));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const JsonValue* p = &*v;
  std::size_t depth = 0;
  while (p->kind == JsonValue::Kind::array) {
    // Stops the walk before data() of an empty array could be followed.
    ASSERT_EQ(p->items.size(), 1u);
    p = p->items.data();
    ++depth;
  }
  EXPECT_EQ(depth, 512u);
  EXPECT_EQ(p->kind, JsonValue::Kind::number);
  EXPECT_EQ(p->text, "7");
}

// Every key and text of the tree, with where it sits.
void collect(const JsonValue& v, const std::string& at, std::vector<std::pair<std::string, std::string>>& out) {
  if (!v.text.empty()) out.emplace_back(at, v.text);
  for (std::size_t i = 0; i < v.items.size(); ++i) collect(v.items[i], at + "/" + std::to_string(i), out);
  for (const auto& m : v.members) {
    out.emplace_back(at + " key", m.key);
    // The place is built from out.size(), so both walks agree only while a non-empty text stays
    // non-empty. A text cleared by the wipe would be skipped above and shift the places after it.
    collect(m.value, at + "/" + std::to_string(out.size()), out);
  }
}

TEST(JsonWipe, ZeroesEveryKeyAndTextAtEveryLevel) {
  auto v = platform::parseFirstJsonValue(
      R"({"SecretKey":"an-example-secret-key-of-forty-bytes!!!","short":"s1",)"
      R"("Groups":[{"Topics":[{"Path":"/var/log/secret.log","n":12.5}]},"loose",["deep",["deeper"]]],)"
      R"("flag":true,"nothing":null})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  std::vector<std::pair<std::string, std::string>> before;
  collect(*v, "", before);
  // Without this floor, two empty lists would pass the comparison below.
  ASSERT_GE(before.size(), 14u);

  platform::wipeJson(*v);

  std::vector<std::pair<std::string, std::string>> after;
  collect(*v, "", after);
  // Wiped in place: same places, same lengths, nothing but zero bytes.
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].first, before[i].first);
    EXPECT_EQ(after[i].second, std::string(before[i].second.size(), '\0'))
        << after[i].first << " still holds " << before[i].second;
  }
  EXPECT_TRUE(v->members[3].value.boolean);  // only texts are touched
}

}  // namespace
