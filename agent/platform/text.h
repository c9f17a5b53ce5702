#pragma once
// Small text helpers shared by the readers and writers.

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// Equal without regard to ASCII letter case (header and key names).
inline bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The C locale's white space: space, \t, \n, \v, \f, \r. Not locale
// dependent, unlike std::isspace.
inline constexpr bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `s` without leading and trailing ASCII white space.
inline constexpr std::string_view trimAsciiSpace(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The pieces of `text` between any of the `separators`, in order, empty
// pieces included: "a,,b" gives "a", "", "b"; "" gives one empty piece.
inline std::vector<std::string_view> splitPieces(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t cut = text.find_first_of(separators);
    pieces.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return pieces;
    text.remove_prefix(cut + 1);
  }
}

// ---- Lines, fields and numbers of line-oriented files (proc, sysfs) -------

// The text before the next line break, or all of `rest` when it has none;
// `rest` loses it and the line break. Taken while `rest` is not empty, a
// final line break ends the text rather than start an empty last line.
inline constexpr std::string_view nextLine(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

// The next run of non-space characters of `rest`, which loses it and what
// came before; empty when only white space is left.
inline constexpr std::string_view nextField(std::string_view& rest) {
  std::size_t i = 0;
  while (i < rest.size() && isAsciiSpace(rest[i])) ++i;
  std::size_t start = i;
  while (i < rest.size() && !isAsciiSpace(rest[i])) ++i;
  std::string_view field = rest.substr(start, i - start);
  rest.remove_prefix(i);
  return field;
}

// Fills `out` with the first fields of `text`, as views into it, and
// returns how many there were, at most out.size(): the rest goes unread.
inline constexpr std::size_t takeFields(std::string_view text, std::span<std::string_view> out) {
  std::size_t n = 0;
  while (n < out.size()) {
    out[n] = nextField(text);
    if (out[n].empty()) break;
    ++n;
  }
  return n;
}

// An unsigned decimal integer filling the whole text. Nothing for an empty
// text, a sign, anything around the digits or a value past T's range.
template <std::unsigned_integral T>
std::optional<T> parseUnsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A finite decimal number filling the whole text ("0.58", "-1", "2e3").
// Nothing for infinities, NaN, a value past double's range or anything
// around the number.
inline std::optional<double> parseFiniteDouble(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Hash for unordered containers keyed by std::string that are searched
// with a std::string_view (pair it with std::equal_to<>).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Length of the valid UTF-8 sequence at the start of `s` (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF), or 0 when `s` is
// empty or does not start with one.
inline std::size_t utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

enum class HexCase { lower, upper };

// Appends the two hexadecimal digits of one byte.
inline void appendHexByte(std::string& out, unsigned char byte, HexCase letters = HexCase::lower) {
  const char* digits = letters == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0F]);
}

// The value of one hexadecimal digit of either case, or -1.
inline constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-case hexadecimal of a byte string.
inline std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) appendHexByte(out, static_cast<unsigned char>(c));
  return out;
}

// The system's text for an errno value. std::strerror may hand every
// thread the same buffer; this one is the caller's.
inline std::string errnoText(int err) {
  char buf[256];
  return ::strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text
}

}  // namespace platform
