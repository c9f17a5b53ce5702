#pragma once
// An error value: a message text with identity. Copies share the same
// value, so a shared error handed out twice compares equal to itself.
// Failures come back as tl::expected<T, Error>; fail() builds the failure
// side from a text.

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace platform {

class Error {
 public:
  Error() = default;
  static Error make(std::string message) {
    Error e;
    e.value_ = std::make_shared<const std::string>(std::move(message));
    return e;
  }

  explicit operator bool() const { return value_ != nullptr; }
  const std::string& message() const {
    static const std::string none;
    return value_ ? *value_ : none;
  }
  // Identity, not text: two errors with equal texts are different values.
  friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }

 private:
  std::shared_ptr<const std::string> value_;
};

// A new error with this text, as the failure side of a tl::expected.
inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error::make(std::move(message)));
}

}  // namespace platform
