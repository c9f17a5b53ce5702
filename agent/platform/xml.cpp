#include "platform/xml.h"

#include <pugixml.hpp>

namespace platform {
namespace {

// Offset just past the end tag of the first root element, or npos when
// the input ends first. Only tags, comments, CDATA, processing
// instructions and declarations are recognised; the real decoding is left
// to the XML library. When an element opens deeper than `maxDepth`,
// `tooDeepAt` is set to the offset of its tag and npos is returned.
std::size_t endOfFirstRoot(std::string_view s, int maxDepth, std::size_t& tooDeepAt) {
  tooDeepAt = std::string_view::npos;
  int depth = 0;
  bool seenRoot = false;
  std::size_t i = 0;
  auto skipPast = [&](std::string_view token) {
    auto p = s.find(token, i);
    i = p == std::string_view::npos ? s.size() : p + token.size();
  };
  while (i < s.size()) {
    if (s[i] != '<') {
      ++i;
      continue;
    }
    if (s.compare(i, 4, "<!--") == 0) {
      i += 4;
      skipPast("-->");
    } else if (s.compare(i, 9, "<![CDATA[") == 0) {
      i += 9;
      skipPast("]]>");
    } else if (s.compare(i, 2, "<?") == 0) {
      i += 2;
      skipPast("?>");
    } else if (s.compare(i, 2, "<!") == 0) {
      // DOCTYPE, possibly with an internal subset in brackets.
      int brackets = 0;
      for (i += 2; i < s.size(); ++i) {
        if (s[i] == '[') ++brackets;
        else if (s[i] == ']') --brackets;
        else if (s[i] == '>' && brackets <= 0) break;
      }
      ++i;
    } else {
      bool closing = i + 1 < s.size() && s[i + 1] == '/';
      char quote = 0;
      std::size_t j = i + 1;
      for (; j < s.size(); ++j) {
        char c = s[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (j >= s.size()) return std::string_view::npos;
      bool selfClosing = !closing && s[j - 1] == '/';
      if (closing) {
        --depth;
      } else if (!selfClosing && ++depth > maxDepth) {
        tooDeepAt = i;
        return std::string_view::npos;
      }
      if (!closing) seenRoot = true;
      i = j + 1;
      if (seenRoot && depth <= 0) return i;
    }
  }
  return std::string_view::npos;
}

std::string ownText(const pugi::xml_node& n) {
  std::string text;
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  return text;
}

void visitElement(const pugi::xml_node& child, const std::function<void(const XmlChildElement&)>& visit) {
  if (child.type() != pugi::node_element) return;
  visit(XmlChildElement{child.name(), ownText(child)});
}

}  // namespace

tl::expected<void, Error> forEachRootChild(std::string_view xml, int maxDepth,
                                           const std::function<void(const XmlChildElement&)>& visit) {
  std::size_t tooDeepAt;
  std::size_t end = endOfFirstRoot(xml, maxDepth, tooDeepAt);
  bool tooDeep = tooDeepAt != std::string_view::npos;
  // Too deep: only the part before the offending tag is decoded, which
  // fails as cut short and keeps what was complete before it.
  if (tooDeep) end = tooDeepAt;
  std::string_view doc = end == std::string_view::npos ? xml : xml.substr(0, end);
  pugi::xml_document d;
  unsigned opts = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata;
  pugi::xml_parse_result r = d.load_buffer(doc.data(), doc.size(), opts, pugi::encoding_utf8);
  pugi::xml_node root = d.document_element();
  if (!r || tooDeep) {
    // Keep what was complete before the failure: every child of the root
    // that already has a following sibling.
    if (root) {
      for (auto c = root.first_child(); c && c.next_sibling(); c = c.next_sibling()) visitElement(c, visit);
    }
    if (tooDeep)
      return tl::unexpected(Error::make("elements nested deeper than " + std::to_string(maxDepth) +
                                        " levels at offset " + std::to_string(tooDeepAt)));
    return tl::unexpected(Error::make(std::string(r.description()) + " at offset " + std::to_string(r.offset)));
  }
  if (!root) return tl::unexpected(Error::make("no root element found"));
  for (auto c = root.first_child(); c; c = c.next_sibling()) visitElement(c, visit);
  return {};
}

}  // namespace platform
