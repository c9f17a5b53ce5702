#pragma once
// A forward HTTP proxy for the uploads: its address, which may be logged,
// and its Basic credentials, which may not.

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/secret.h"

namespace platform {

// The proxy's user name and password. The agent's only copy of them:
// shared by pointer, never copied or moved, zeroed when the last holder
// lets go.
class ProxyCredentials {
 public:
  ProxyCredentials(std::string_view user, std::string_view password);
  ~ProxyCredentials();
  ProxyCredentials(const ProxyCredentials&) = delete;
  ProxyCredentials& operator=(const ProxyCredentials&) = delete;
  ProxyCredentials(ProxyCredentials&&) = delete;
  ProxyCredentials& operator=(ProxyCredentials&&) = delete;

  // "user:password", the text Basic authentication encodes.
  std::string_view basic() const { return userPassword_.view(); }

 private:
  // In pages of their own, locked and left out of core dumps, like the
  // secret key.
  SecretText userPassword_;
};

struct HttpProxy {
  std::string address;                                  // "http://host:port": no credentials, safe to log
  std::shared_ptr<const ProxyCredentials> credentials;  // none: the proxy is sent none
};

// Reads "http://host:port" or "http://user:password@host:port" (a lone
// trailing "/" is allowed; user and password may be percent-encoded).
// Anything else fails: another scheme, https included, a missing host or
// port, a path, query or fragment. The reason never repeats the text,
// which may hold a password.
tl::expected<HttpProxy, Error> parseHttpProxy(std::string_view text);

}  // namespace platform
