/*
 * Turns values into text and expands a format string with them. The formatValue overloads append
 * one value each to the caller's string; formatArgs takes arguments already rendered that way and
 * pastes them in at %s, %d and %v. It has no error result: a mismatch between format and arguments
 * is written into the text itself.
 */
#include "platform/format.h"

#include <charconv>
#include <cmath>

namespace platform {

void formatValue(std::string& out, std::string_view v) { out.append(v); }
void formatValue(std::string& out, const char* v) { out.append(v ? v : "<null>"); }
void formatValue(std::string& out, const std::string& v) { out.append(v); }
void formatValue(std::string& out, bool v) { out.append(v ? "true" : "false"); }
void formatValue(std::string& out, char v) { out.push_back(v); }
void formatValue(std::string& out, long long v) { out.append(std::to_string(v)); }
void formatValue(std::string& out, unsigned long long v) { out.append(std::to_string(v)); }
void formatValue(std::string& out, const Error& e) { out.append(e ? e.message() : "<nil>"); }

void formatValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("nan");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "inf" : "-inf");
    return;
  }
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, so
  // 64 bytes are ample.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

namespace detail {

std::string formatArgs(std::string_view fmt, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 >= fmt.size()) {
      out.push_back(c);
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // An unknown verb is copied as it stands and uses up no argument.
    if (verb != 's' && verb != 'd' && verb != 'v') {
      out.push_back('%');
      out.push_back(verb);
      continue;
    }
    if (next >= args.size()) {
      out.append("<missing>");
      continue;
    }
    const Arg& a = args[next++];
    // The argument is already consumed here, so later verbs keep their places.
    if (verb == 'd' && !a.integer) {
      out.append("<not an integer: ").append(a.text).append(">");
      continue;
    }
    out.append(a.text);
  }
  // Format "a" with one argument 7 gives "a <extra: 7>".
  for (; next < args.size(); ++next) out.append(" <extra: ").append(args[next].text).append(">");
  return out;
}

}  // namespace detail
}  // namespace platform
