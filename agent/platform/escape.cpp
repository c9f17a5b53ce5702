#include "platform/escape.h"

#include <algorithm>

#include "platform/text.h"

namespace platform {
namespace {

// The escaped form of the character (or stray byte) at the start of `s`
// into `unit`; returns how many input bytes it stands for.
std::size_t escapeOne(std::string_view s, bool quoting, std::string& unit) {
  unit.clear();
  auto c = static_cast<unsigned char>(s[0]);
  std::size_t n = utf8SequenceLength(s);
  if (n == 0) {
    unit = "\\x";
    appendHexByte(unit, c);
    return 1;
  }
  if (n == 1) {
    switch (c) {
      case '\n': unit = "\\n"; return 1;
      case '\r': unit = "\\r"; return 1;
      case '\t': unit = "\\t"; return 1;
      case '"':
      case '\\':
        if (quoting) unit.push_back('\\');
        unit.push_back(static_cast<char>(c));
        return 1;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      unit = "\\x";
      appendHexByte(unit, c);
    } else {
      unit.push_back(static_cast<char>(c));
    }
    return 1;
  }
  if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[1]) <= 0x9F) {
    unit = "\\u00";
    appendHexByte(unit, static_cast<unsigned char>(s[1]));
    return 2;
  }
  unit.assign(s.substr(0, n));
  return n;
}

// Appends the escaped form of `text` to `out`, at most `limit` bytes of
// it; returns false when some of `text` had to be left out.
bool appendEscaped(std::string& out, std::string_view text, bool quoting, std::size_t limit) {
  std::size_t used = 0;
  std::string unit;
  while (!text.empty()) {
    std::size_t took = escapeOne(text, quoting, unit);
    if (unit.size() > limit - used) return false;
    out += unit;
    used += unit.size();
    text.remove_prefix(took);
  }
  return true;
}

}  // namespace

std::string quoteText(std::string_view text, std::size_t limit) {
  std::string out = "\"";
  out.reserve(std::min(text.size(), limit) + 5);
  if (!appendEscaped(out, text, true, limit)) out += "...";
  out += '"';
  return out;
}

std::string escapeLogText(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 3);
  if (!appendEscaped(out, text, false, limit)) out += "...";
  return out;
}

}  // namespace platform
