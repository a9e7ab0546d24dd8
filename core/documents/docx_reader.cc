/*
 * Turns the word/document.xml entry of a DOCX archive into text: read_docx reads that entry and
 * hands every event from scan_xml to one DocxText, whose finish returns the built text and title.
 * Non-empty paragraphs end in a blank line, and those with a heading style get that many "#"s in
 * front; the first with a "title" style also becomes the title. Table paragraphs gather into
 * cells, and a row's cells are joined by " | ". A nested table's rows join their enclosing cell
 * until the outermost row is written.
 */
#include <memory>

#include "base/utf8.h"
#include "core/documents/docx_epub.h"
#include "core/documents/text_measures.h"
#include "core/documents/xml_scanner.h"

namespace brenvik {
namespace {

// Only A to Z are folded, so other bytes must match exactly; "TITLE" equals "title".
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y)
      return false;
  }
  return true;
}

// The text of a table cell or row line. A nested table's line enters its enclosing cell as a
// child rather than a copy, and the whole is written out once, so deep nesting costs no
// repeated copying. Empty children are never added, so a node is empty when both parts are.
struct TextNode {
  std::string text;
  // (offset in text, index of the child); allocated with the first, as most cells have none
  std::unique_ptr<std::vector<std::pair<size_t, size_t>>> children;

  bool empty() const { return text.empty() && !children; }
};

class DocxText {
 public:
  // Paragraph text counts only between a t element's start and end. An ended cell goes into the
  // innermost open row, or is dropped when no row is open.
  void on_event(const XmlEvent& event) {
    using Type = XmlEvent::Type;
    std::string_view name = event.name;
    if (event.type == Type::text) {
      if (m_in_text)
        m_paragraph += event.text;
    } else if (event.type == Type::start) {
      if (name == "t") {
        m_in_text = true;
      } else if (name == "p") {
        m_paragraph.clear();
        m_style.clear();
      } else if (name == "br" || name == "cr") {
        m_paragraph += '\n';
      } else if (name == "tab") {
        m_paragraph += '\t';
      } else if (name == "tr") {
        m_rows.emplace_back();
      } else if (name == "tc") {
        m_cells.emplace_back();
      } else if (name == "pStyle") {
        auto value = xml_attribute(event.attributes, "val");
        m_style = value ? std::string(*value) : std::string();
      }
    } else if (name == "t") {
      m_in_text = false;
    } else if (name == "p") {
      emit_paragraph();
    } else if (name == "tc") {
      if (!m_cells.empty()) {
        TextNode cell = std::move(m_cells.back());
        m_cells.pop_back();
        if (!m_rows.empty())
          m_rows.back().push_back(std::move(cell));
      }
    } else if (name == "tr") {
      emit_row();
    } else if (name == "tbl") {
      // Only the outermost table's end adds this newline; each written row already ends in one, so
      // the table is followed by a blank line.
      if (m_rows.empty() && m_cells.empty())
        m_out += '\n';
    }
  }

  ReaderText finish() { return {std::move(m_out), std::move(m_title)}; }

 private:
  void emit_paragraph() {
    std::string_view trimmed = trim_text(m_paragraph);
    if (trimmed.empty())
      return;
    // Inside a table the paragraph joins the innermost cell, a space apart from what is there, and
    // gets no heading marks.
    if (!m_cells.empty()) {
      TextNode& cell = m_cells.back();
      if (!cell.empty())
        cell.text += ' ';
      cell.text += collapse_whitespace(trimmed);
      return;
    }
    if (auto level = docx_heading_level(m_style)) {
      std::string collapsed = collapse_whitespace(trimmed);
      if (!m_title && equals_ignoring_ascii_case(trim_text(m_style), "title"))
        m_title = collapsed;
      m_out.append(static_cast<size_t>(*level), '#');
      m_out += ' ';
      m_out += collapsed;
      m_out += "\n\n";
      return;
    }
    // A plain paragraph is only trimmed, so its br and tab characters stay, while headings and
    // cells go through collapse_whitespace.
    m_out += trimmed;
    m_out += "\n\n";
  }

  void emit_row() {
    if (m_rows.empty())
      return;
    // Separators are written even for empty cells, whose children are skipped: cells "a", "" and
    // "b" give "a |  | b".
    std::vector<TextNode> row = std::move(m_rows.back());
    m_rows.pop_back();
    TextNode line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0)
        line.text += " | ";
      add_child(line, std::move(row[i]));
    }
    if (!m_cells.empty()) {
      TextNode& cell = m_cells.back();
      if (!cell.empty())
        cell.text += ' ';
      add_child(cell, std::move(line));
      return;
    }
    write_node(line);
    m_out += '\n';
    // Indices into m_nodes stay in use while any row is open, so the store is cleared only once
    // the outermost row is written.
    if (m_rows.empty())
      m_nodes.clear();
  }

  void add_child(TextNode& parent, TextNode&& child) {
    if (child.empty())
      return;
    if (!parent.children)
      parent.children = std::make_unique<std::vector<std::pair<size_t, size_t>>>();
    // The child sits at the parent's current text length and is kept in m_nodes under the index
    // recorded here.
    parent.children->emplace_back(parent.text.size(), m_nodes.size());
    m_nodes.push_back(std::move(child));
  }

  // Appends the node's text, its children's in place, to out; each node is written once.
  void write_node(TextNode& root) {
    struct Frame {
      TextNode* node;
      size_t child = 0;
      size_t pos = 0;
    };
    // An explicit stack keeps nesting depth off the call stack; each frame holds its next child
    // and how much of its own text is written. A line " | " with children at offsets 0 and 3 gives
    // the first child, " | ", then the second.
    std::vector<Frame> stack{{&root}};
    while (!stack.empty()) {
      Frame& frame = stack.back();
      TextNode& node = *frame.node;
      if (node.children && frame.child < node.children->size()) {
        auto [offset, index] = (*node.children)[frame.child++];
        m_out.append(node.text, frame.pos, offset - frame.pos);
        frame.pos = offset;
        stack.push_back({&m_nodes[index]});
        continue;
      }
      m_out.append(node.text, frame.pos);
      // Emptied once written, so nested text's memory is released as the walk goes.
      node = TextNode{};
      stack.pop_back();
    }
  }

  std::string m_out;
  std::string m_paragraph;
  std::string m_style;
  bool m_in_text = false;
  std::vector<std::vector<TextNode>> m_rows;
  std::vector<TextNode> m_cells;
  std::vector<TextNode> m_nodes;  // children of the open rows' and cells' texts
  std::optional<std::string> m_title;
};

}  // namespace

std::optional<int> docx_heading_level(std::string_view style) {
  std::string name;
  // Every text-space character is dropped and A to Z lowered, so "Heading 2", "heading2" and
  // "Heading+2" all give 2; leading zeros pass, and "Heading 03" gives 3.
  for (size_t pos = 0; pos < style.size();) {
    size_t start = pos;
    if (is_text_space(next_char(style, pos)))
      continue;
    for (size_t i = start; i < pos; ++i) {
      char c = style[i];
      name += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
  }
  if (name == "title")
    return 1;
  std::string_view rest(name);
  if (!rest.starts_with("heading"))
    return std::nullopt;
  rest.remove_prefix(7);
  if (rest.starts_with('+'))
    rest.remove_prefix(1);
  if (rest.empty())
    return std::nullopt;
  int level = 0;
  for (char c : rest) {
    if (c < '0' || c > '9')
      return std::nullopt;
    level = level * 10 + (c - '0');
    // Checked after each digit, so a long digit string stops early and never overflows; "Heading
    // 7" and "Heading 0" give nothing.
    if (level > 6)
      return std::nullopt;
  }
  if (level < 1)
    return std::nullopt;
  return level;
}

Result<ReaderText> read_docx(std::string_view bytes, uint64_t allowance) {
  auto archive = ZipArchive::open(bytes);
  if (!archive)
    return tl::unexpected(not_a_zip_archive("docx"));
  std::string xml = TRY(read_zip_entry_text(*archive, "word/document.xml", allowance));
  DocxText text;
  scan_xml(xml, [&](const XmlEvent& event) { text.on_event(event); });
  return text.finish();
}

}  // namespace brenvik
