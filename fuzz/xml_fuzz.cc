// The XML scanner, the attribute reader and href resolution over any text: they never fail, and
// every name and path they give is well formed.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/utf8.h"
#include "core/documents/docx_epub.h"
#include "core/documents/xml_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is made valid UTF-8 first, so the checks below test only what the scanner, the
  // attribute reader and the resolver do with valid text.
  std::string text =
      brenvik::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  brenvik::scan_xml(text, [](const brenvik::XmlEvent& event) {
    // For every scanned event, tag names and attribute names must arrive with any namespace prefix
    // removed, so no name may contain a colon.
    if (event.name.find(':') != std::string_view::npos)
      brenvik::fatal("a tag name kept its prefix");
    for (const auto& [name, value] : event.attributes)
      if (name.find(':') != std::string::npos)
        brenvik::fatal("an attribute name kept its prefix");
  });
  // parse_xml_attributes reads the whole text as an attribute list. Every value it gives must also
  // stay valid UTF-8.
  for (const auto& [name, value] : brenvik::parse_xml_attributes(text))
    if (name.find(':') != std::string::npos || !brenvik::is_valid_utf8(value))
      brenvik::fatal("parse_xml_attributes gave a prefixed name or invalid text");
  // The text before the first newline is the folder and the rest is the href. Without a newline,
  // the folder is empty and the whole text is the href.
  size_t cut = text.find('\n');
  std::string folder = cut == std::string::npos ? std::string() : text.substr(0, cut);
  std::string href = cut == std::string::npos ? text : text.substr(cut + 1);
  std::string path = brenvik::resolve_href(folder, href);
  // A resolved path must be relative, must have no empty segment and must be valid UTF-8.
  if (path.starts_with('/') || path.find("//") != std::string::npos ||
      !brenvik::is_valid_utf8(path))
    brenvik::fatal("resolve_href gave a malformed path: " + path);
  return 0;
}
