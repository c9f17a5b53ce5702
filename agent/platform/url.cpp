/*
 * Escapes and decodes URL query text byte by byte. parseQuery cuts the raw query first and decodes
 * the pieces afterwards, so an escaped %26 or %3D lands inside a name or value instead of
 * splitting it.
 */
#include "platform/url.h"

#include "platform/escape.h"
#include "platform/text.h"

namespace platform {

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      appendHexByte(out, c, HexCase::upper);
    }
  }
  return out;
}

tl::expected<std::string, Error> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, an
      // "A".
      if (i + 2 >= s.size()) {
        return fail("invalid URL escape " + quoteText(s.substr(i, 3)));
      }
      int hi = hexDigitValue(s[i + 1]);
      int lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return fail("invalid URL escape " + quoteText(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> parseQuery(std::string_view rawQuery) {
  std::map<std::string, std::vector<std::string>> out;
  for (std::string_view pair : splitPieces(rawQuery, "&;")) {
    // Doubled separators and an empty query yield empty pieces, which would otherwise add an empty
    // name.
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto n = percentDecode(name, true);
    auto v = percentDecode(value, true);
    if (!n || !v) continue;
    // A repeated name keeps its values in query order.
    out[*n].push_back(*v);
  }
  return out;
}

}  // namespace platform
