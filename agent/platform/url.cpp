#include "platform/url.h"

#include <curl/curl.h>

#include <memory>

#include "platform/curl_lib.h"
#include "platform/escape.h"
#include "platform/text.h"

namespace platform {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curl::api().url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// One part of a parsed URL; empty when the URL lacks it.
std::string getPart(CURLU* h, CURLUPart what) {
  char* out = nullptr;
  std::string part;
  if (curl::api().url_get(h, what, &out, 0) == CURLUE_OK && out != nullptr) part = out;
  curl::api().free(out);
  return part;
}

// Why curl's parser refused a URL. Ours, not curl_url_strerror: that came
// with curl 7.80, and the EL9 build runs on 7.76. Codes the older parser
// cannot return cost nothing here.
const char* urlErrorText(CURLUcode rc) {
  switch (rc) {
    case CURLUE_MALFORMED_INPUT: return "malformed input";
    case CURLUE_BAD_PORT_NUMBER: return "the port must be a decimal number between 0 and 65535";
    case CURLUE_UNSUPPORTED_SCHEME: return "unsupported scheme";
    case CURLUE_URLDECODE: return "bad percent-encoding";
    case CURLUE_OUT_OF_MEMORY: return "out of memory";
    case CURLUE_USER_NOT_ALLOWED: return "credentials are not allowed";
    case CURLUE_NO_SCHEME: return "no scheme";
    case CURLUE_NO_HOST: return "no host";
    case CURLUE_BAD_FILE_URL: return "bad file:// URL";
    case CURLUE_BAD_FRAGMENT: return "bad fragment";
    case CURLUE_BAD_HOSTNAME: return "bad host name";
    case CURLUE_BAD_IPV6: return "bad IPv6 address";
    case CURLUE_BAD_LOGIN: return "bad login part";
    case CURLUE_BAD_PASSWORD: return "bad password";
    case CURLUE_BAD_PATH: return "bad path";
    case CURLUE_BAD_QUERY: return "bad query";
    case CURLUE_BAD_SCHEME: return "bad scheme";
    case CURLUE_BAD_SLASHES: return "unsupported number of slashes after the scheme";
    case CURLUE_BAD_USER: return "bad user name";
    default: return "not a valid URL";
  }
}

}  // namespace

tl::expected<Url, Error> parseUrl(std::string_view text) {
  if (!curl::api().ok()) return fail(curl::api().error);
  UrlHandle h(curl::api().url());
  if (!h) return fail(std::string("out of memory"));
  std::string owned(text);
  // PATH_AS_IS: keep "." / ".." segments; NON_SUPPORT_SCHEME: let the
  // transport, not the parser, refuse schemes it cannot speak.
  CURLUcode rc =
      curl::api().url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return fail("invalid URL " + quoteText(owned, kQuotedPathLimit) + ": " + urlErrorText(rc));
  }
  Url u;
  u.text = std::move(owned);
  u.scheme = getPart(h.get(), CURLUPART_SCHEME);
  u.host = getPart(h.get(), CURLUPART_HOST);
  // Only a port the URL writes; an empty port ("host:") is dropped.
  std::string port = getPart(h.get(), CURLUPART_PORT);
  if (!port.empty()) u.host += ":" + port;
  auto decoded = percentDecode(getPart(h.get(), CURLUPART_PATH), false);
  if (!decoded) return fail("invalid URL " + quoteText(u.text, kQuotedPathLimit) + ": invalid path escape");
  u.path = *decoded;
  u.rawQuery = getPart(h.get(), CURLUPART_QUERY);
  return u;
}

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
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto n = percentDecode(name, true);
    auto v = percentDecode(value, true);
    if (!n || !v) continue;
    out[*n].push_back(*v);
  }
  return out;
}

}  // namespace platform
