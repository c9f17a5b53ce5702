#include "platform/json_writer.h"

#include <charconv>
#include <cmath>

#include "platform/text.h"

namespace platform {
namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 when the byte
// there does not start one (overlong forms and surrogates included).
std::size_t validSequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100u; };
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0u) == 0x80u && b(k) < 0x100u; };
  unsigned c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned c1 = b(i + 1);
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned c1 = b(i + 1);
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// Length of the longest start of a UTF-8 sequence at `i` that could
// still become well-formed: what is replaced as one broken sequence.
// The byte at `i` is taken even when it cannot start a sequence.
std::size_t brokenPrefix(std::string_view s, std::size_t i) {
  unsigned c = static_cast<unsigned char>(s[i]);
  std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (c < 0xC2 || c > 0xF4) return 1;
  std::size_t n = 1;
  for (; n < need && i + n < s.size(); ++n) {
    unsigned b = static_cast<unsigned char>(s[i + n]);
    unsigned lo = 0x80, hi = 0xBF;
    if (n == 1) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (b < lo || b > hi) break;
  }
  return n;
}

void appendUnicodeEscape(std::string& out, unsigned char c) {
  out += "\\u00";
  appendHexByte(out, c);
}

// Appends one ASCII byte as it stands inside a JSON string. Both styles
// name the quote, backslash, \n, \r and \t escapes and write other control
// bytes as \u00XX; the minimal style also names \b and \f, the web style
// writes < > & as \u00XX so the text can sit inside HTML.
void appendAsciiEscaped(std::string& out, unsigned char c, JsonStringStyle style) {
  const bool minimal = style == JsonStringStyle::minimal;
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b':
    case '\f':
      if (minimal) out += c == '\b' ? "\\b" : "\\f";
      else appendUnicodeEscape(out, c);
      return;
    case '<':
    case '>':
    case '&':
      if (minimal) out.push_back(static_cast<char>(c));
      else appendUnicodeEscape(out, c);
      return;
    default:
      if (c < 0x20) appendUnicodeEscape(out, c);
      else out.push_back(static_cast<char>(c));
  }
}

void appendMinimal(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = validSequence(s, i);
      if (n == 0) {
        out += "\xef\xbf\xbd";
        i += brokenPrefix(s, i);
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    appendAsciiEscaped(out, c, JsonStringStyle::minimal);
    ++i;
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s, JsonStringStyle style) {
  if (style == JsonStringStyle::minimal) {
    out.push_back('"');
    appendMinimal(out, s);
    out.push_back('"');
    return;
  }
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no escape in one go.
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = validSequence(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 break JavaScript string literals.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    appendAsciiEscaped(out, c, JsonStringStyle::web);
    ++i;
  }
  out.push_back('"');
}

void appendJsonNumber(std::string& out, double v) {
  // The shortest round-trip digits come from the scientific form; the
  // plain form is laid out here so that large values get zeros, not the
  // double's exact binary expansion.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" is written "1e-7"; positive exponents keep their sign.
    std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
      return;
    }
    out.append(text);
    return;
  }
  std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (exponent >= 0) {
    auto intDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= intDigits) {
      out += digits;
      out.append(intDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, intDigits);
      out.push_back('.');
      out.append(digits, intDigits, std::string::npos);  // NOLINT(readability-suspicious-call-argument)
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
}

JsonObjectWriter::JsonObjectWriter(JsonStringStyle style) : style_(style), out_("{") {}

void JsonObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  appendJsonString(out_, k, style_);
  out_.push_back(':');
}

JsonObjectWriter& JsonObjectWriter::string(std::string_view k, std::string_view value) {
  key(k);
  appendJsonString(out_, value, style_);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::integer(std::string_view k, std::int64_t value) {
  key(k);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

JsonObjectWriter& JsonObjectWriter::null(std::string_view k) {
  key(k);
  out_ += "null";
  return *this;
}

JsonObjectWriter& JsonObjectWriter::beginObject(std::string_view k) {
  key(k);
  out_.push_back('{');
  ++open_;
  first_ = true;
  return *this;
}

JsonObjectWriter& JsonObjectWriter::endObject() {
  if (open_ > 1) {
    out_.push_back('}');
    --open_;
    first_ = false;
  }
  return *this;
}

std::string JsonObjectWriter::finish() && {
  out_.append(static_cast<std::size_t>(open_), '}');
  open_ = 0;
  return std::move(out_);
}

}  // namespace platform
