/*
 * Turns XML text into a flat stream of start, end and text events, passed to a callback in
 * document order. scan_xml finds each '<' and hands the text before it to a shared lambda that
 * decodes entities. It skips comments, processing instructions and declarations, and passes CDATA
 * on as raw text. Each remaining tag is split into a local name and attributes read by
 * parse_xml_attributes. One XmlEvent object is reset and reused for every event, so a callback can
 * rely on it only during its own call.
 */
#include "core/documents/xml_scanner.h"

#include "core/documents/html_text.h"
#include "core/documents/text_measures.h"

namespace brenvik {
namespace {

// Moves `pos` past whitespace.
void skip_space(std::string_view text, size_t& pos) {
  while (pos < text.size()) {
    size_t next = pos;
    if (!is_text_space(next_char(text, next)))
      return;
    pos = next;
  }
}

// Returns true at the first whitespace character.
bool holds_space(std::string_view text) {
  for (size_t pos = 0; pos < text.size();)
    if (is_text_space(next_char(text, pos)))
      return true;
  return false;
}

}  // namespace

std::string_view xml_local_name(std::string_view name) {
  // rfind keeps only what follows the last colon, so "a:b:c" gives "c"; a name with no colon comes
  // back whole.
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<std::string_view> xml_attribute(const XmlAttributes& attributes,
                                              std::string_view name) {
  // A linear search, so when keys repeat the first match wins.
  for (const auto& [key, value] : attributes)
    if (key == name)
      return std::string_view(value);
  return std::nullopt;
}

XmlAttributes parse_xml_attributes(std::string_view text) {
  XmlAttributes attributes;
  size_t pos = 0;
  while (pos < text.size()) {
    // Skips whitespace and slashes between attributes, which also passes over the "/" of a
    // self-closing tag.
    while (pos < text.size()) {
      size_t next = pos;
      char32_t c = next_char(text, next);
      if (c != '/' && !is_text_space(c))
        break;
      pos = next;
    }
    // Everything up to the next '=' becomes the name; when no '=' remains, the rest of the text is
    // ignored.
    size_t eq = text.find('=', pos);
    if (eq == std::string_view::npos)
      return attributes;
    std::string_view name = trim_text(text.substr(pos, eq - pos));
    pos = eq + 1;
    skip_space(text, pos);
    std::string_view value;
    if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
      // The closing quote must match the opening one. An unterminated value runs to the end of the
      // text.
      size_t close = text.find(text[pos], pos + 1);
      if (close == std::string_view::npos)
        close = text.size();
      value = text.substr(pos + 1, close - pos - 1);
      // Moves past the closing quote, or stays at the end when there was none.
      pos = close == text.size() ? close : close + 1;
    } else {
      // An unquoted value ends at the first whitespace character.
      size_t start = pos;
      while (pos < text.size()) {
        size_t next = pos;
        if (is_text_space(next_char(text, next)))
          break;
        pos = next;
      }
      value = text.substr(start, pos - start);
    }
    // The drop comes after `pos` has moved on, so the loop still progresses; "a b=1" gives the
    // name "a b", which is dropped.
    if (name.empty() || holds_space(name))
      continue;
    attributes.emplace_back(std::string(xml_local_name(name)), decode_entities(value));
  }
  return attributes;
}

void scan_xml(std::string_view xml, const std::function<void(const XmlEvent&)>& on_event) {
  XmlEvent event;
  auto text_event = [&](std::string_view raw, bool decode) {
    // Empty stretches between tags produce no event.
    if (raw.empty())
      return;
    event = XmlEvent{};
    event.text = decode ? decode_entities(raw) : std::string(raw);
    on_event(event);
  };
  size_t pos = 0;
  while (pos < xml.size()) {
    size_t lt = xml.find('<', pos);
    if (lt == std::string_view::npos) {
      text_event(xml.substr(pos), true);
      return;
    }
    text_event(xml.substr(pos, lt - pos), true);
    std::string_view at = xml.substr(lt);
    if (at.starts_with("<!--")) {
      size_t close = xml.find("-->", lt + 4);
      // An unterminated comment consumes the rest of the input.
      pos = close == std::string_view::npos ? xml.size() : close + 3;
      continue;
    }
    if (at.starts_with("<![CDATA[")) {
      // 9 is the length of "<![CDATA[".
      size_t start = lt + 9;
      size_t close = xml.find("]]>", start);
      size_t end = close == std::string_view::npos ? xml.size() : close;
      // CDATA content is passed on without decoding entities.
      text_event(xml.substr(start, end - start), false);
      pos = close == std::string_view::npos ? xml.size() : close + 3;
      continue;
    }
    if (at.starts_with("<?") || at.starts_with("<!")) {
      size_t close = xml.find('>', lt);
      // An unclosed declaration or instruction ends the scan with no further events.
      if (close == std::string_view::npos)
        return;
      pos = close + 1;
      continue;
    }
    size_t gt = find_tag_end(xml, lt + 1);
    // Without a tag end, the scan stops and the partial tag gives no event.
    if (gt == std::string_view::npos)
      return;
    std::string_view tag = xml.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;
    event = XmlEvent{};
    if (tag.starts_with('/')) {
      event.type = XmlEvent::Type::end;
      // End tags carry only a trimmed local name and no attributes.
      event.name = xml_local_name(trim_text(tag.substr(1)));
      on_event(event);
      continue;
    }
    event.type = XmlEvent::Type::start;
    // A trailing '/' marks the tag as self-closing, and no matching end event is sent for it.
    event.self_closing = tag.ends_with('/');
    size_t name_end = 0;
    while (name_end < tag.size()) {
      size_t next = name_end;
      char32_t c = next_char(tag, next);
      // The tag name ends at the first '/' or whitespace character; what follows goes to the
      // attribute parser.
      if (c == '/' || is_text_space(c))
        break;
      name_end = next;
    }
    event.name = xml_local_name(tag.substr(0, name_end));
    event.attributes = parse_xml_attributes(tag.substr(name_end));
    on_event(event);
  }
}

}  // namespace brenvik
