#pragma once
// Reading the elements one level below an XML document's root, each with
// its own text: the shape of a configuration file whose settings are the
// texts of those elements.

#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.h"

namespace platform {

struct XmlChildElement {
  std::string_view name;  // as written, any prefix included
  // Its own character data and CDATA sections, entities decoded and line
  // ends normalised; nested elements and comments are left out.
  std::string text;
};

// Reads the first root element of `xml` (whatever follows its end tag is
// not read) and calls `visit` for each child element in document order.
// An element opening more than `maxDepth` levels deep fails the read at
// the offset of its tag. On any failure `visit` has seen only the children
// completed before the point of failure (each followed by another node),
// and the error names the reason and the byte offset.
tl::expected<void, Error> forEachRootChild(std::string_view xml, int maxDepth,
                                           const std::function<void(const XmlChildElement&)>& visit);

}  // namespace platform
