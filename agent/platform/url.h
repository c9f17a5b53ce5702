#pragma once
// URL parsing and the query-component escaping used by request signing.
// parseUrl is libcurl's URL parser, used where http.cpp loads libcurl.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.h"

namespace platform {

struct Url {
  std::string text;      // the URL as given
  std::string scheme;    // lower case, e.g. "https"
  std::string host;      // host with ":port" when the URL writes a port
  std::string path;      // percent-decoded path ("" when the URL has none)
  std::string rawQuery;  // the query as written, without "?"
};

// Parses an absolute URL. Dot segments and doubled slashes are kept as
// written so that what is signed matches what is sent. Fails with a
// readable reason when the text is not a URL.
tl::expected<Url, Error> parseUrl(std::string_view text);

// Query-component escaping: A-Z a-z 0-9 - _ . ~ stay, space becomes "+",
// every other byte becomes %XX with upper-case hex digits.
std::string queryEscape(std::string_view s);

// Percent-decoding; with `plusIsSpace` a "+" decodes to a space. Fails on
// a "%" not followed by two hex digits.
tl::expected<std::string, Error> percentDecode(std::string_view s, bool plusIsSpace);

// Decodes a raw query into name -> values: pairs split at "&" and ";",
// each at its first "="; a pair that does not decode is left out.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view rawQuery);

}  // namespace platform
