#pragma once
// printf-style formatting for log lines: "%s" (text or error message),
// "%d" (integer), "%v" (any value in its default text form), "%%".
// A literal format is checked at compile time against its arguments.
//
// A type gains a "%v"/"%s" form by declaring, in its own namespace,
//   void formatValue(std::string& out, const T& value);

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

void formatValue(std::string& out, std::string_view v);
void formatValue(std::string& out, const char* v);
void formatValue(std::string& out, const std::string& v);
void formatValue(std::string& out, bool v);
void formatValue(std::string& out, char v);
void formatValue(std::string& out, long long v);
void formatValue(std::string& out, unsigned long long v);
void formatValue(std::string& out, double v);
void formatValue(std::string& out, const Error& e);

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void formatValue(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>) formatValue(out, static_cast<long long>(v));
  else formatValue(out, static_cast<unsigned long long>(v));
}
inline void formatValue(std::string& out, float v) { formatValue(out, static_cast<double>(v)); }

namespace detail {

template <class T>
inline constexpr bool isInteger =
    std::is_integral_v<std::remove_cvref_t<T>> && !std::is_same_v<std::remove_cvref_t<T>, bool> &&
    !std::is_same_v<std::remove_cvref_t<T>, char>;

struct Arg {
  std::string text;
  bool integer;
};

template <class T>
Arg renderArg(const T& v) {
  Arg a{{}, isInteger<T>};
  formatValue(a.text, v);
  return a;
}

// Runtime core; also used for formats that are not literals.
std::string formatArgs(std::string_view fmt, const std::vector<Arg>& args);

}  // namespace detail

template <class... Args>
class FormatString {
 public:
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& s) : text_(s) {
    constexpr bool integer[] = {detail::isInteger<Args>..., false};
    std::size_t argIndex = 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] != '%') continue;
      if (i + 1 >= text_.size()) fail("format ends with a lone '%'");
      char verb = text_[++i];
      if (verb == '%') continue;
      if (verb != 's' && verb != 'd' && verb != 'v') fail("unknown verb: use %s, %d, %v or %%");
      if (argIndex >= sizeof...(Args)) fail("more placeholders than arguments");
      if (verb == 'd' && !integer[argIndex]) fail("%d needs an integer argument");
      ++argIndex;
    }
    if (argIndex != sizeof...(Args)) fail("more arguments than placeholders");
  }
  std::string_view text() const { return text_; }

 private:
  // Not constexpr on purpose: reaching it makes the constant evaluation fail.
  static void fail(const char*) {}
  std::string_view text_;
};

template <class... Args>
using FormatFor = FormatString<std::type_identity_t<Args>...>;

template <class... Args>
std::string format(FormatFor<Args...> fmt, const Args&... args) {
  return detail::formatArgs(fmt.text(), std::vector<detail::Arg>{detail::renderArg(args)...});
}

// For format texts known only at run time; mismatches are written inline.
template <class... Args>
std::string formatRuntime(std::string_view fmt, const Args&... args) {
  return detail::formatArgs(fmt, std::vector<detail::Arg>{detail::renderArg(args)...});
}

}  // namespace platform
