/*
 * Converts HTML to Markdown-flavoured plain text in one forward scan. HtmlToText::run splits the
 * input into text runs and tags; text runs go through decode_entities and whitespace folding, and
 * tag turns block elements into paragraph or line breaks, headings into "#" marks, list items into
 * "- ", table cells into " | " and pre into fenced blocks. Comments, "!" and "?" tags, and nav,
 * head, footer, style and script elements are left out. html_title takes the first title element's
 * text.
 */
#include "core/documents/html_text.h"

#include <array>
#include <cstdint>
#include <utility>

#include "base/ascii.h"
#include "base/utf8.h"
#include "core/documents/text_measures.h"

namespace brenvik {
namespace {

// The longest reference name read between "&" and ";".
constexpr size_t kMaxReferenceName = 10;

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kNamedReferences = {{
    {"lt", "<"},
    {"gt", ">"},
    {"amp", "&"},
    {"quot", "\""},
    {"apos", "'"},
    {"nbsp", " "},
    {"copy", "\u00A9"},
    {"mdash", "\u2014"},
    {"ndash", "\u2013"},
    {"lsquo", "\u2018"},
    {"rsquo", "\u2019"},
    {"ldquo", "\u201C"},
    {"rdquo", "\u201D"},
    {"hellip", "\u2026"},
}};

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (hex && c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// "#169", "#xA9", "#+65": the scalar value, or nothing.
std::optional<char32_t> numeric_reference(std::string_view name) {
  if (!name.starts_with('#'))
    return std::nullopt;
  name.remove_prefix(1);
  bool hex = !name.empty() && (name[0] == 'x' || name[0] == 'X');
  if (hex)
    name.remove_prefix(1);
  if (name.starts_with('+'))
    name.remove_prefix(1);
  if (name.empty())
    return std::nullopt;
  uint64_t value = 0;
  for (char c : name) {
    int d = digit_value(c, hex);
    if (d < 0)
      return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    // Checked per digit, so a long digit string stops before overflowing. Values above 0x10FFFF
    // and surrogates are then refused: "#xA9" gives 0xA9, while "#xD800" and "#x" give nothing.
    if (value > 0xFFFFFFFFu)
      return std::nullopt;
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  return static_cast<char32_t>(value);
}

class HtmlToText {
 public:
  // m_lower is searched for closing tags so that case is ignored; offsets found in it are used in
  // m_html.
  explicit HtmlToText(std::string_view html) : m_html(html), m_lower(ascii_lower(html)) {}

  std::string run() {
    size_t pos = 0;
    while (pos < m_html.size()) {
      size_t lt = m_html.find('<', pos);
      if (lt == std::string_view::npos) {
        append_text(m_html.substr(pos));
        break;
      }
      append_text(m_html.substr(pos, lt - pos));
      // An unterminated comment drops the rest of the text.
      if (m_html.compare(lt, 4, "<!--") == 0) {
        size_t close = m_html.find("-->", lt);
        pos = close == std::string_view::npos ? m_html.size() : close + 3;
        continue;
      }
      size_t gt = find_tag_end(m_html, lt + 1);
      // A "<" with no tag end leaves the rest as text.
      if (gt == std::string_view::npos) {
        append_text(m_html.substr(lt));
        break;
      }
      pos = gt + 1;
      if (!tag(m_html.substr(lt + 1, gt - lt - 1), pos))
        break;
    }
    return std::move(m_out);
  }

 private:
  // Handles one tag; `pos` is where the scan resumes and may move past a skipped element.
  // False when the rest of the text is dropped.
  bool tag(std::string_view tag, size_t& pos) {
    bool end = tag.starts_with('/');
    bool self_closing = tag.ends_with('/');
    std::string_view rest = end ? tag.substr(1) : tag;
    size_t name_end = 0;
    while (name_end < rest.size()) {
      size_t next = name_end;
      char32_t c = next_char(rest, next);
      if (c == '/' || is_text_space(c))
        break;
      name_end = next;
    }
    // The name ends at "/" or a text space, so "< p>" has an empty name and, like "<!DOCTYPE" and
    // "<?xml", is ignored.
    std::string name = ascii_lower(rest.substr(0, name_end));
    if (name.empty() || name[0] == '!' || name[0] == '?')
      return true;

    if (!end && !self_closing) {
      int skip = skipped_index(name);
      if (skip >= 0 && !m_unclosed[skip]) {
        // The search starts after this tag, so the element and its contents are skipped through
        // the end of its closing tag. With no closing tag, style or script drops the rest of the
        // text, while nav, head or footer is read as ordinary text.
        size_t close = m_lower.find("</" + name, pos);
        if (close != std::string::npos) {
          size_t gt = find_tag_end(m_html, close + 1);
          pos = gt == std::string_view::npos ? m_html.size() : gt + 1;
          return true;
        }
        if (name == "style" || name == "script")
          return false;
        // Read as ordinary text; later elements of the same name need not search again.
        m_unclosed[skip] = true;
      }
    }

    // Inside a pre block only br and pre change anything; other tags are dropped with no break.
    if (m_in_pre) {
      if (name == "br") {
        m_out += '\n';
        m_at_line_start = true;
      } else if (name == "pre") {
        pre(end);
      }
      return true;
    }

    // These give a paragraph break at both their start and their end.
    if (name == "p" || name == "table" || name == "figure" || name == "header" ||
        name == "section" || name == "article" || name == "blockquote" || name == "ul" ||
        name == "ol" || name == "dl" || name == "hr") {
      paragraph_break();
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      paragraph_break();
      if (!end) {
        m_out.append(static_cast<size_t>(name[1] - '0'), '#');
        m_out += ' ';
        m_pending_space = false;
        m_at_line_start = true;
      }
    } else if (name == "div" || name == "tr" || name == "br") {
      line_break();
    } else if (name == "li") {
      line_break();
      if (!end) {
        m_out += "- ";
        m_pending_space = false;
        m_at_line_start = true;
      }
    } else if (name == "td" || name == "th") {
      // No separator before a row's first cell, which follows the tr's line break; after a
      // separator the cell's leading space is not doubled.
      if (!end && !m_at_line_start) {
        m_out += " | ";
        m_pending_space = false;
        m_at_line_start = true;
      }
    } else if (name == "pre") {
      pre(end);
    }
    return true;
  }

  static int skipped_index(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kSkipped = {"nav", "head", "footer", "style",
                                                                 "script"};
    for (size_t i = 0; i < kSkipped.size(); ++i)
      if (name == kSkipped[i])
        return static_cast<int>(i);
    return -1;
  }

  // Opening ends the paragraph and writes "```\n"; closing makes sure the fence starts a line.
  void pre(bool end) {
    if (!end) {
      paragraph_break();
      m_out += "```\n";
      m_pending_space = false;
      m_at_line_start = true;
      m_in_pre = true;
      return;
    }
    if (!m_out.ends_with('\n'))
      m_out += '\n';
    m_out += "```";
    paragraph_break();
    m_in_pre = false;
  }

  void paragraph_break() {
    if (!m_out.empty()) {
      // Adds newlines until the text ends in a blank line; empty output gets none, so a leading
      // block adds no blank lines.
      while (!m_out.ends_with("\n\n"))
        m_out += '\n';
    }
    m_pending_space = false;
    m_at_line_start = true;
  }

  void line_break() {
    if (!m_out.empty() && !m_out.ends_with('\n'))
      m_out += '\n';
    m_pending_space = false;
    m_at_line_start = true;
  }

  // Entities are decoded first, so "&nbsp;" folds with the spaces around it. Outside pre, each
  // whitespace run becomes one space, written only before the next visible character and never at
  // a line's start: "a \n  b" gives "a b".
  void append_text(std::string_view raw) {
    if (raw.empty())
      return;
    std::string text = decode_entities(raw);
    if (m_in_pre) {
      m_out += text;
      // Verbatim in pre; the line-start flag follows the last character written.
      m_at_line_start = !text.empty() && text.back() == '\n';
      return;
    }
    std::string_view view(text);
    for (size_t pos = 0; pos < view.size();) {
      size_t start = pos;
      if (is_text_space(next_char(view, pos))) {
        m_pending_space = true;
        continue;
      }
      if (m_pending_space && !m_at_line_start)
        m_out += ' ';
      m_out.append(view.substr(start, pos - start));
      m_pending_space = false;
      m_at_line_start = false;
    }
  }

  std::string_view m_html;
  std::string m_lower;
  std::string m_out;
  bool m_in_pre = false;
  bool m_pending_space = false;
  bool m_at_line_start = true;
  // One flag per entry of kSkipped, in the same order.
  std::array<bool, 5> m_unclosed{};
};

}  // namespace

// A quoted ">" does not end the tag: in <a title="x>y"> the tag ends at the last ">". An unclosed
// quote means no end is found.
size_t find_tag_end(std::string_view text, size_t from) {
  char quote = 0;
  for (size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (quote != 0) {
      if (c == quote)
        quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string decode_entities(std::string_view text) {
  size_t amp = text.find('&');
  if (amp == std::string_view::npos)
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (amp != std::string_view::npos) {
    out.append(text.substr(pos, amp - pos));
    pos = amp + 1;
    // Only the first ";" within reach of the longest name can end a reference.
    size_t semi = text.substr(pos, kMaxReferenceName + 1).find(';');
    bool replaced = false;
    if (semi != std::string_view::npos && semi > 0) {
      std::string_view name = text.substr(pos, semi);
      for (const auto& [known, character] : kNamedReferences) {
        if (name == known) {
          out += character;
          replaced = true;
          break;
        }
      }
      if (!replaced) {
        if (auto code = numeric_reference(name)) {
          // A no-break space becomes a plain space, as "nbsp" does, so it folds like any other
          // space.
          if (*code == 0xA0)
            out += ' ';
          else
            append_utf8(out, *code);
          replaced = true;
        }
      }
      if (replaced)
        pos += semi + 1;
    }
    // An unknown or unfinished reference keeps its "&" and its characters, and the scan resumes
    // just after the "&": "&foo;" stays as written, and "&amp;lt;" gives "&lt;", decoded only
    // once.
    if (!replaced)
      out += '&';
    amp = text.find('&', pos);
  }
  out.append(text.substr(pos));
  return out;
}

std::string html_to_text(std::string_view html) {
  return HtmlToText(html).run();
}

std::optional<std::string> html_title(std::string_view html) {
  std::string lower = ascii_lower(html);
  // The first "<title" in any case, with its text up to the next "</title", entities decoded and
  // passed through collapse_whitespace; an empty result gives nothing.
  size_t open = lower.find("<title");
  if (open == std::string::npos)
    return std::nullopt;
  size_t gt = find_tag_end(html, open + 1);
  if (gt == std::string_view::npos)
    return std::nullopt;
  size_t close = lower.find("</title", gt + 1);
  if (close == std::string::npos)
    return std::nullopt;
  std::string title = collapse_whitespace(decode_entities(html.substr(gt + 1, close - gt - 1)));
  if (title.empty())
    return std::nullopt;
  return title;
}

}  // namespace brenvik
