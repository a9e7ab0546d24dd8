// The kinds of ledger event are spelled once, in their header: a product file that wrote one out
// as a text of its own would go on matching the old spelling if it ever changed.

#include "ledger/event_kinds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace brenvik {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored, so literals are compared unchanged.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Tests for ASCII identifier characters. The scan uses it to tell a raw-string R from the end of a
// name, and a digit separator from a character literal.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The string literals of a C++ source, as written between their quotes; comments and character
// literals are passed over.
std::vector<std::string> string_literals(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // A line comment is skipped up to its newline; an unclosed block comment or raw string ends
    // the scan.
    if (text.compare(i, 2, "//") == 0) {
      i = text.find('\n', i);
      if (i == std::string::npos)
        break;
    } else if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i + 2);
      if (i == std::string::npos)
        break;
      i += 2;
    } else if (text[i] == 'R' && i + 1 < n && text[i + 1] == '"' &&
               (i == 0 || !is_word_char(text[i - 1]) || text[i - 1] == '8' || text[i - 1] == 'u' ||
                text[i - 1] == 'U' || text[i - 1] == 'L')) {
      // The raw-string R may follow a prefix of 8, u, U or L. The delimiter between the quote and
      // "(" fixes the closing text: R"x(raw "quoted")x" ends at )x" and yields raw "quoted".
      size_t open = text.find('(', i + 2);
      if (open == std::string::npos)
        break;
      const std::string end = ")" + text.substr(i + 2, open - i - 2) + "\"";
      size_t close = text.find(end, open + 1);
      if (close == std::string::npos)
        break;
      out.push_back(text.substr(open + 1, close - open - 1));
      i = close + end.size();
    } else if (text[i] == '"') {
      size_t j = i + 1;
      // A backslash skips the next character, so an escaped quote does not end the literal; the
      // text keeps its escapes, as "esc\"aped" shows.
      while (j < n && text[j] != '"')
        j += text[j] == '\\' ? 2 : 1;
      out.push_back(text.substr(i + 1, j - i - 1));
      i = j + 1;
    } else if (text[i] == '\'' && !(i > 0 && is_word_char(text[i - 1]))) {  // not 1'000
      // Character literals are passed over so that '"' does not open a string.
      size_t j = i + 1;
      while (j < n && text[j] != '\'')
        j += text[j] == '\\' ? 2 : 1;
      i = j + 1;
    } else {
      ++i;
    }
  }
  return out;
}

TEST(EventKinds, TheLiteralsOfASourceAreFoundOutsideItsComments) {
  const std::string source =
      "// \"model.response\" in a comment\n"
      "/* \"run.ended\" */ auto a = \"one\"; char q = '\"'; int n = 1'000;\n"
      "auto b = R\"x(raw \"quoted\")x\"; auto c = \"esc\\\"aped\";\n";
  EXPECT_EQ(string_literals(source),
            (std::vector<std::string>{"one", "raw \"quoted\"", "esc\\\"aped"}));
}

TEST(EventKinds, NoProductFileSpellsAKindOutside) {
  // BRENVIK_SOURCE_DIR must name the source tree; recursive_directory_iterator throws if a listed
  // folder is missing.
  const fs::path root = BRENVIK_SOURCE_DIR;
  const fs::path header = root / "ledger" / "event_kinds.h";
  // Each kind is declared as `inline constexpr std::string_view kName = "kind";`.
  std::set<std::string> kinds;
  const std::string declared = read_file(header);
  const std::regex declaration(R"re(std::string_view k\w+ = "([^"]+)")re");
  for (auto it = std::sregex_iterator(declared.begin(), declared.end(), declaration);
       it != std::sregex_iterator(); ++it)
    kinds.insert((*it)[1]);
  // More than 40 kinds, plus the presence of one known kind, show that the pattern matched the
  // header's declarations.
  ASSERT_GT(kinds.size(), 40u);
  ASSERT_TRUE(kinds.count(std::string(kind::kModelResponse)));

  std::vector<std::string> found;
  size_t files = 0;
  for (const char* folder :
       {"base", "ledger", "store", "core", "daemon", "app", "shell", "harness", "bench", "fuzz"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const fs::path& path = entry.path();
      const std::string ext = path.extension().string();
      // Only product .cc and .h files count; the header itself and anything under a tests folder
      // are left out.
      if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h") || path == header)
        continue;
      const std::string relative = fs::relative(path, root).string();
      if (relative.find("/tests/") != std::string::npos)
        continue;
      ++files;
      // Only a literal equal to a whole kind is reported; a kind inside a longer text is not.
      for (const std::string& literal : string_literals(read_file(path)))
        if (kinds.count(literal))
          found.push_back(relative + ": \"" + literal + "\"");
    }
  }
  // More than 100 files shows the walk reached the real tree, so an empty result means something.
  EXPECT_GT(files, 100u);
  EXPECT_EQ(found, std::vector<std::string>{});
}

}  // namespace
}  // namespace brenvik
