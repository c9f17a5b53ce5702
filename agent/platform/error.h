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

// What kind of failure an error is, for the few callers that act on it.
enum class ErrorKind {
  other,
  notOpened,  // a file could not be opened at all (missing, no permission)
  // An exchange that got no response, by where it stopped.
  nameResolution,  // the host (or the proxy) name did not resolve
  connection,      // refused, unreachable, reset, or the proxy in the way
  tls,             // the handshake or the certificate check failed
  timeout,         // a time limit ran out
};

class Error {
 public:
  Error() = default;
  static Error make(std::string message, ErrorKind kind = ErrorKind::other) {
    Error e;
    e.value_ = std::make_shared<const Value>(Value{std::move(message), kind});
    return e;
  }

  explicit operator bool() const { return value_ != nullptr; }
  const std::string& message() const {
    static const std::string none;
    return value_ ? value_->message : none;
  }
  ErrorKind kind() const { return value_ ? value_->kind : ErrorKind::other; }
  // Identity, not text: two errors with equal texts are different values.
  friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }

 private:
  struct Value {
    std::string message;
    ErrorKind kind;
  };
  std::shared_ptr<const Value> value_;
};

// A new error with this text, as the failure side of a tl::expected.
inline tl::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return tl::unexpected<Error>(Error::make(std::move(message), kind));
}

}  // namespace platform
