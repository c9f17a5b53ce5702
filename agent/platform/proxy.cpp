#include "platform/proxy.h"

#include "platform/text.h"
#include "platform/wipe.h"

namespace platform {
namespace {

constexpr std::string_view kScheme = "http://";

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldAscii(s.substr(0, prefix.size()), prefix);
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// What a user name or password may hold as written: the URL's unreserved
// and sub-delimiter characters and percent escapes.
bool userinfoChar(char c) {
  return isAlnum(c) || std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Percent-decodes `in` into `out`; false on a broken escape or a decoded
// control byte, which could end a header line early.
bool decodeUserinfo(std::string_view in, std::string& out) {
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (!userinfoChar(c)) return false;
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexDigitValue(in[i + 1]);
      int lo = hexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
    out.push_back(c);
  }
  return true;
}

bool validHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    if (!isAlnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool validIpv6Literal(std::string_view h) {
  if (h.size() < 2) return false;
  for (char c : h) {
    if (hexDigitValue(c) < 0 && c != ':' && c != '.') return false;
  }
  return h.find(':') != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Zeroes both decoded parts on every path out of the parser.
struct DecodedUserinfo {
  std::string user, password;
  DecodedUserinfo() = default;
  DecodedUserinfo(const DecodedUserinfo&) = delete;
  DecodedUserinfo& operator=(const DecodedUserinfo&) = delete;
  ~DecodedUserinfo() {
    wipe(user);
    wipe(password);
  }
};

tl::unexpected<Error> bad(const std::string& why) { return fail("invalid proxy address: " + why); }

}  // namespace

ProxyCredentials::ProxyCredentials(std::string_view user, std::string_view password) {
  // Sized once, so no outgrown buffer with a piece of the secret is freed.
  userPassword_.reserve(user.size() + 1 + password.size());
  userPassword_.append(user);
  userPassword_.push_back(':');
  userPassword_.append(password);
}

// SecretText zeroes its pages when it goes.
ProxyCredentials::~ProxyCredentials() = default;

tl::expected<HttpProxy, Error> parseHttpProxy(std::string_view text) {
  if (startsWithFold(text, "https://")) {
    return bad(
        "only http:// proxies are supported (uploads to an https endpoint stay encrypted end to end "
        "through the proxy's tunnel)");
  }
  if (!startsWithFold(text, kScheme)) return bad("it must begin with http://");
  std::string_view rest = text.substr(kScheme.size());
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos && rest.substr(end) != "/") {
    return bad("it must not have a path, query or fragment");
  }

  HttpProxy proxy;
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) return bad("credentials must be written user:password@");
    DecodedUserinfo d;
    if (!decodeUserinfo(userinfo.substr(0, colon), d.user) || !decodeUserinfo(userinfo.substr(colon + 1), d.password)) {
      return bad(
          "the user name or password holds a character that must be percent-encoded, a broken "
          "escape or a control character");
    }
    if (d.user.empty()) return bad("the user name is empty");
    if (d.user.find(':') != std::string::npos) return bad("the user name must not contain ':'");
    proxy.credentials = std::make_shared<const ProxyCredentials>(d.user, d.password);
  }

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("an IPv6 address must be closed by ']'");
    host = authority.substr(1, close - 1);
    if (!validIpv6Literal(host)) return bad("the IPv6 address is malformed");
    std::string_view after = authority.substr(close + 1);
    if (after.empty() || after.front() != ':') return bad("a port is required, as in http://host:3128");
    port = after.substr(1);
  } else {
    std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return bad("a port is required, as in http://host:3128");
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.empty()) return bad("the host is empty");
    if (!validHostName(host)) return bad("the host must be a name or an address");
  }
  if (port.empty() || port.size() > 5) return bad("the port must be a number from 1 to 65535");
  long number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad("the port must be a number from 1 to 65535");
    number = number * 10 + (c - '0');
  }
  if (number < 1 || number > 65535) return bad("the port must be a number from 1 to 65535");

  bool v6 = !authority.empty() && authority.front() == '[';
  proxy.address = std::string(kScheme) + (v6 ? "[" : "") + lower(host) + (v6 ? "]" : "") + ":" + std::to_string(number);
  return proxy;
}

}  // namespace platform
