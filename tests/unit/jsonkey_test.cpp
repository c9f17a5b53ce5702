/*
 * Checks the lookup of one top-level boolean member in raw JSON text, here always under the name
 * "enable". Two tables, one of ordinary and malformed texts and one of size and depth limits, feed
 * the same parameterised test. Each row expects either a value or the full text of an error, so a
 * change of wording in the lookup breaks rows here as surely as a change of behaviour.
 */
#include "platform/jsonkey.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct KeyCase {
  const char* name;
  std::string json;
  bool ok;
  bool value;         // when ok
  std::string error;  // when not ok
};

class EnableLookup : public ::testing::TestWithParam<KeyCase> {};

TEST_P(EnableLookup, GivesTheValueOrTheExactError) {
  const KeyCase& c = GetParam();
  auto r = platform::lookupTopLevelBool(c.json, "enable");
  if (c.ok) {
    // The result converts to true when it holds a value, whatever that value is. A row with
    // "enable":false therefore passes here and is told apart by *r on the next line.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.value);
  } else {
    // The streamed *r is evaluated only if the assertion fails, which is when r does hold a value
    // to read.
    ASSERT_FALSE(r) << "got " << *r;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kTooDeep = "Nesting deeper than 512 levels";
const std::string kNotFound = "Key path not found";
const std::string kUnknown = "Unknown value type";

// Rows fix how far the lookup reads. It takes the first match and needs no closing brace after it,
// so {"enable":true passes. A name counts after its escapes are decoded, and only as a member of
// the outermost object, not in a nested one, in an array or as a string value. A value that is
// well formed but of another type is quoted in the error, strings without their quotes; a word
// such as True or truely is an unknown type instead.
const KeyCase kCases[] = {
    {"True", R"({"enable": true})", true, true, ""},
    {"False", R"({"enable":false})", true, false, ""},
    {"AmongOtherMembers", R"({"a":1,"b":[1,{"enable":false}],"enable":true,"c":{}})", true, true, ""},
    {"WhiteSpaceEverywhere", " \n{\t\"enable\"\r\n :\n true \n}\n", true, true, ""},
    {"FirstMemberWins", R"({"enable":false,"enable":true})", true, false, ""},
    {"EscapedName", R"({"\u0065nable":true})", true, true, ""},
    {"BracesInsideStrings", R"({"a":"}{][","enable":true})", true, true, ""},
    {"EscapedQuoteInsideString", R"({"a":"x\"}","enable":false})", true, false, ""},
    {"UnclosedTopLevelObject", R"({"enable":true)", true, true, ""},
    {"ValueEndsAtBrace", R"({"enable":true})", true, true, ""},
    {"NoMember", R"({"enabled":true})", false, false, kNotFound},
    {"OtherLetterCase", R"({"Enable":true})", false, false, kNotFound},
    {"OnlyNested", R"({"config":{"enable":true}})", false, false, kNotFound},
    {"OnlyInArray", R"({"list":[{"enable":true}]})", false, false, kNotFound},
    {"NameAsStringValue", R"({"a":"enable","b":true})", false, false, kNotFound},
    {"EmptyText", "", false, false, kNotFound},
    {"BlankText", "   ", false, false, kNotFound},
    {"NotAnObject", "true", false, false, kNotFound},
    {"TopLevelArray", R"([{"enable":true}])", false, false, kNotFound},
    {"EmptyObject", "{}", false, false, kNotFound},
    {"UnclosedStringBeforeKey", R"({"a":"xx)", false, false, kNotFound},
    {"QuotedTrue", R"({"enable":"true"})", false, false, "Value is not a boolean: true"},
    {"EmptyString", R"({"enable":""})", false, false, "Value is not a boolean: "},
    {"Number", R"({"enable":1})", false, false, "Value is not a boolean: 1"},
    {"NegativeNumber", R"({"enable":-0.5})", false, false, "Value is not a boolean: -0.5"},
    {"Null", R"({"enable":null})", false, false, "Value is not a boolean: null"},
    {"Object", R"({"enable":{"on":true}})", false, false, R"(Value is not a boolean: {"on":true})"},
    {"Array", R"({"enable":[true]})", false, false, "Value is not a boolean: [true]"},
    {"CapitalisedTrue", R"({"enable":True})", false, false, kUnknown},
    {"TrueWithTail", R"({"enable":truely})", false, false, kUnknown},
    {"NullWithTail", R"({"enable":nullx})", false, false, kUnknown},
    {"BraceAfterColon", R"({"enable":})", false, false, kUnknown},
    {"CommaAfterColon", R"({"enable":,"a":1})", false, false, kUnknown},
    {"OnlySpaceAfterColon", "{\"enable\": \n ", false, false, "Malformed JSON error"},
    {"NothingAfterColon", "{\"enable\":", false, false, "Malformed JSON error"},
    {"UnclosedString", R"({"enable":"tru)", false, false, "Value is string, but can't find closing '\"' symbol"},
    {"UnclosedArray", R"({"enable":[true, ["x"])", false, false, "Value is array, but can't find closing ']' symbol"},
    {"UnclosedObject", R"({"enable":{"a":{"b":1})", false, false,
     "Value looks like object, but can't find closing '}' symbol"},
};

// Nesting is capped like the decoder's (the top-level object counts); a
// message is at most 1 MiB.
const KeyCase kLimitCases[] = {
    {"NestingAtTheCapBeforeTheKey", R"({"a":)" + repeat("[", 511) + repeat("]", 511) + R"(,"enable":true})", true, true,
     ""},
    {"NestingPastTheCapBeforeTheKey", R"({"a":)" + repeat("[", 512) + repeat("]", 512) + R"(,"enable":true})", false,
     false, kTooDeep},
    {"MixedNestingPastTheCap", R"({"a":)" + repeat(R"([{"b":)", 300) + R"(,"enable":true})", false, false, kTooDeep},
    {"ValueNestedPastTheCap", R"({"enable":)" + repeat("[", 500000) + repeat("]", 500000) + "}", false, false,
     kTooDeep},
    {"ObjectValueWithArraysPastTheCap", R"({"enable":{"x":)" + repeat("[", 600) + "}", false, false, kTooDeep},
    {"OneMebibyteIsLookedAt", R"({"enable":true,"pad":")" + std::string((1u << 20) - 24, 'x') + R"("})", true, true,
     ""},
    {"LargerIsRefused", R"({"enable":true,"pad":")" + std::string((1u << 20) - 23, 'x') + R"("})", false, false,
     "Message larger than 1048576 bytes"},
};

// The top-level object is level 1, so 511 arrays inside it reach 512 and pass, while 512 arrays
// make 513 and fail. Some deep rows are left unclosed and still expect the depth message, not one
// about a missing bracket. In the size rows the text around the padding takes 24 bytes: 1048576 -
// 24 bytes of padding give exactly 1048576, which is accepted, and one more byte gives 1048577,
// which is refused.
INSTANTIATE_TEST_SUITE_P(Limits, EnableLookup, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The row name becomes the last part of the test name, so it has to be unique within its table and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, EnableLookup, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
