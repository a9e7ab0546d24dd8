#pragma once

// A small XML scanner for the parts of DOCX and EPUB files: start tags, end tags and text, in
// document order, with names reduced to their local part (w:p gives p). No validation and no
// tree; one pass over the text.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik {

using XmlAttributes = std::vector<std::pair<std::string, std::string>>;

struct XmlEvent {
  enum class Type { start, end, text };
  Type type = Type::text;
  std::string_view name;     // local name of a start or end tag
  XmlAttributes attributes;  // start tags only, in order, values decoded
  bool self_closing = false;
  std::string text;  // text events: references decoded, except in CDATA sections
};

// Calls `on_event` for each event in order. A self-closing tag gives only a start event.
void scan_xml(std::string_view xml, const std::function<void(const XmlEvent&)>& on_event);

// The (local name, value) pairs of what follows a tag's name; a pair with an empty name or one
// holding whitespace is dropped.
XmlAttributes parse_xml_attributes(std::string_view text);

// The value of the attribute with that local name, if any.
std::optional<std::string_view> xml_attribute(const XmlAttributes& attributes,
                                              std::string_view name);

// The part of a name after its last ":".
std::string_view xml_local_name(std::string_view name);

}  // namespace brenvik
