#include "core/speech/speakable.h"

#include <vector>

#include "base/utf8.h"

namespace brenvik::speech {
namespace {

// A sentence end must lie further than this many bytes into the cut text to end it there.
constexpr size_t kSentenceEndMinBytes = 1500;

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  size_t word_start = std::string_view::npos;
  while (pos < line.size()) {
    size_t at = pos;
    char32_t c = 0;
    decode_utf8(line, pos, c);
    if (is_white_space(c)) {
      if (word_start != std::string_view::npos)
        words.push_back(line.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos)
    words.push_back(line.substr(word_start));
  return words;
}

void add_line_words(std::string& out, std::string_view line) {
  for (std::string_view word : split_words(line)) {
    if (word.starts_with("http://") || word.starts_with("https://"))
      continue;
    std::string kept;
    for (char c : word)
      if (c != '#' && c != '*' && c != '_' && c != '`')
        kept += c;
    if (kept.empty())
      continue;
    if (!out.empty())
      out += ' ';
    out += kept;
  }
}

}  // namespace

std::string speakable_text(std::string_view markdown) {
  std::string text = to_valid_utf8(markdown);
  std::string out;
  bool in_fence = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.starts_with("```")) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence || line.empty() || line.front() == '|')
      continue;
    size_t marks = line.find_first_not_of(" #*->");
    line = marks == std::string_view::npos ? std::string_view() : line.substr(marks);
    add_line_words(out, trim_white_space(line));
  }
  if (count_scalars(out) <= kSpeakableMaxChars)
    return out;
  std::string cut(cut_scalars(out, kSpeakableMaxChars));
  size_t mark = cut.find_last_of(".!?");
  if (mark != std::string::npos && mark > kSentenceEndMinBytes)
    cut.resize(mark + 1);
  return cut;
}

}  // namespace brenvik::speech
