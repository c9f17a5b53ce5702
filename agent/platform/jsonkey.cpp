/*
 * Finds one boolean member in a JSON object by scanning the characters, without building a
 * document. lookupTopLevelBool walks the outer object, stepping over strings and counting
 * brackets, and hands the position after the matching name's colon to booleanAt, which judges that
 * one value. The helpers pass indexes into the same view and report failure by kNpos or the mark
 * next to it. Scanning ends at the value, so a result says nothing about the text that follows it.
 */
#include "platform/jsonkey.h"

#include <cstdint>
#include <optional>

#include "platform/json.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr std::size_t kNpos = std::string_view::npos;

// JSON's white space, narrower than C's (no \v, no \f).
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isJsonSpace(s[i])) ++i;
  return i;
}

// Index of the quote closing a string whose content starts at `i`.
std::size_t stringEnd(std::string_view s, std::size_t i) {
  for (; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so \" does not end the string. A backslash at the very
      // end moves `i` past the size, and the loop ends with kNpos.
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return kNpos;
}

tl::expected<bool, Error> tooDeep() { return fail("Nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"); }

// A second failure value beside kNpos. It cannot be mistaken for a real index, because the text is
// at most kMaxLookupText bytes long.
constexpr std::size_t kTooDeepMark = kNpos - 1;

// Index of the character closing the block that opens at `i`; strings
// inside the block may hold any bracket. `outer` blocks enclose it; kTooDeepMark
// when the block nests past kMaxJsonDepth.
std::size_t blockEnd(std::string_view s, std::size_t i, char open, char close, std::size_t outer) {
  std::size_t depth = 0;  // of this block's own kind, to find its end
  std::size_t nest = 0;   // of both kinds, for the limit
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      i = stringEnd(s, i + 1);
      if (i == kNpos) return kNpos;
      continue;
    }
    if (c == '[' || c == '{') {
      // With `outer` at 1, 511 levels inside the value pass and the 512th is refused.
      if (outer + ++nest > kMaxJsonDepth) return kTooDeepMark;
    } else if ((c == ']' || c == '}') && nest > 0) {
      --nest;
    }
    if (c == open) {
      ++depth;
    } else if (c == close) {
      // The scan starts on the opening character, so `depth` is at least 1 here and cannot wrap
      // below zero.
      if (--depth == 0) return i;
    }
  }
  return kNpos;
}

std::optional<unsigned> hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    int digit = hexDigitValue(s[k]);
    if (digit < 0) return std::nullopt;
    v = (v << 4) | static_cast<unsigned>(digit);
  }
  return v;
}

// Expects a code point up to 0x10FFFF that is no surrogate; unescape sees to both. Example: 0xE9
// takes the two-byte form, 0xC0 | 3 and 0x80 | 0x29, giving C3 A9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The text of a string's raw content with escapes resolved; none for a
// bad escape (such a name matches nothing).
std::optional<std::string> unescape(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    if (++i >= raw.size()) return std::nullopt;
    switch (raw[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto cp = hex4(raw, i + 1);
        if (!cp) return std::nullopt;
        // Leaves `i` on the last hex digit; the loop's own step moves past it.
        i += 4;
        std::uint32_t code = *cp;
        if (code >= 0xD800 && code <= 0xDBFF) {
          auto low = (i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u') ? hex4(raw, i + 3) : std::nullopt;
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          // Each half carries ten bits. Example: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
          // 0x1F600.
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          i += 6;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
          return std::nullopt;
        }
        appendUtf8(out, code);
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

tl::expected<bool, Error> notBoolean(std::string_view value) {
  return fail("Value is not a boolean: " + std::string(value));
}

// The value that starts after the colon at `i`.
tl::expected<bool, Error> booleanAt(std::string_view s, std::size_t i) {
  i = skipSpace(s, i);
  if (i >= s.size()) return fail(std::string("Malformed JSON error"));
  char c = s[i];
  if (c == '"') {
    std::size_t end = stringEnd(s, i + 1);
    if (end == kNpos) return fail(std::string("Value is string, but can't find closing '\"' symbol"));
    // The raw content goes into the error, escapes unresolved; the string "true" is refused like
    // any other string.
    return notBoolean(s.substr(i + 1, end - i - 1));
  }
  if (c == '[') {
    std::size_t end = blockEnd(s, i, '[', ']', 1);
    if (end == kTooDeepMark) return tooDeep();
    if (end == kNpos) return fail(std::string("Value is array, but can't find closing ']' symbol"));
    return notBoolean(s.substr(i, end - i + 1));
  }
  if (c == '{') {
    std::size_t end = blockEnd(s, i, '{', '}', 1);
    if (end == kTooDeepMark) return tooDeep();
    if (end == kNpos) return fail(std::string("Value looks like object, but can't find closing '}' symbol"));
    return notBoolean(s.substr(i, end - i + 1));
  }
  // A bare word has no closing mark, so it runs to white space, a comma or a closing bracket:
  // `true}` yields `true`. With no value, as in `{"a":}`, the token is empty and ends as an
  // unknown type.
  std::size_t end = i;
  while (end < s.size() && !isJsonSpace(s[end]) && s[end] != ',' && s[end] != '}' && s[end] != ']') ++end;
  std::string_view token = s.substr(i, end - i);
  if (token == "true") return true;
  if (token == "false") return false;
  if (token == "null") return notBoolean(token);
  if (!token.empty() && (c == '-' || (c >= '0' && c <= '9'))) return notBoolean(token);
  return fail(std::string("Unknown value type"));
}

}  // namespace

tl::expected<bool, Error> lookupTopLevelBool(std::string_view s, std::string_view key) {
  const auto notFound = [] { return fail(std::string("Key path not found")); };
  if (s.size() > kMaxLookupText) return fail("Message larger than " + std::to_string(kMaxLookupText) + " bytes");
  std::size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return notFound();
  std::size_t depth = 1;
  // True where a member name may start: after the opening brace and after each comma at depth 1.
  // It keeps a string value from being taken for a name.
  bool expectName = true;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      std::size_t end = stringEnd(s, i + 1);
      if (end == kNpos) return notFound();
      if (depth == 1 && expectName) {
        std::size_t colon = skipSpace(s, end + 1);
        if (colon < s.size() && s[colon] == ':') {
          auto name = unescape(s.substr(i + 1, end - i - 1));
          if (name && *name == key) return booleanAt(s, colon + 1);
          expectName = false;
          // Scanning resumes after the colon, so the value of a member that did not match is
          // walked like other text, its brackets counted and its strings skipped.
          i = colon;
          continue;
        }
      }
      i = end;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth) return tooDeep();
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return notFound();
    } else if (c == ',' && depth == 1) {
      // Commas in nested arrays and objects don't count, as they separate no top-level members.
      expectName = true;
    }
  }
  return notFound();
}

}  // namespace platform
