/*
 * Holds the skill record and the small text rules shared by the builder, the store and the prompt.
 * Names are checked against an ASCII rule. Free text is clipped and cleaned before it reaches
 * prompts or titles. Titles become slugs using ICU's lowercase mapping and alphanumeric test. The
 * record round-trips through skill_json_text and parse_skill_json. Field names and order are fixed
 * on both sides. Writes go through replace_file, which turns atomic-file failures into the
 * system's error text.
 */
#include "core/skills/skill.h"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <system_error>

#include "base/atomic_file.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/shown_value.h"
#include "base/utf8.h"

namespace brenvik::skills {
namespace {

// Turns an errno value into the operating system's own message, such as "No such file or
// directory".
Error os_error(int code) {
  return Error(std::error_code(code, std::system_category()).message());
}

// Counts letters of any script as alphanumeric, and any character with a numeric type, not only
// ASCII digits.
bool is_alphanumeric(char32_t c) {
  auto u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The full lowercase mapping of one character (it may be several).
std::string lower_char(char32_t c) {
  // Uses ICU's root locale so the mapping does not depend on the machine's language settings.
  icu::UnicodeString one(static_cast<UChar32>(c));
  std::string out;
  one.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Returns a copy of the array's items. A non-array node yields the reader's type error naming
// `expected`.
Result<std::vector<JsonNode>> array_items(const JsonNode* node, std::string_view expected) {
  if (node->kind != JsonNode::Kind::Array)
    return tl::unexpected(node->type_error(expected));
  return node->items;
}

// Both fields are required strings. The field list passed to RecordFields names the members this
// record reads.
Result<ChapterFile> parse_chapter(const JsonNode& node) {
  RecordFields fields = TRY(RecordFields::read(node, {"title", "file"}, "struct ChapterFile"));
  ChapterFile chapter;
  chapter.title = TRY(TRY(fields.require("title"))->as_string());
  chapter.file = TRY(TRY(fields.require("file"))->as_string());
  return chapter;
}

}  // namespace

Result<void> check_skill_name(std::string_view name) {
  // The size limit is in bytes, but every allowed character is ASCII, so bytes and characters
  // agree. "-ab", "ab-", "Ab" and "" all fail.
  bool ok = !name.empty() && name.size() <= 40 && name.front() != '-' && name.back() != '-';
  for (char c : name)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok)
    return fail(
        "a skill's name is 1 to 40 lowercase letters, digits or hyphens, such as `ddia` (got `" +
            shown_value(name) + "`)",
        ErrorKind::InvalidInput);
  return {};
}

// Returns at the first match. The full list is joined only on failure. For example, mode "x" fails
// with "mode is one of: study, reference (got `x`)".
Result<void> check_one_of(std::string_view what, std::string_view value,
                          std::span<const std::string_view> allowed) {
  std::string joined;
  for (std::string_view one : allowed) {
    if (one == value)
      return {};
    if (!joined.empty())
      joined += ", ";
    joined += one;
  }
  return fail(std::string(what) + " is one of: " + joined + " (got `" + shown_value(value) + "`)",
              ErrorKind::InvalidInput);
}

std::string clip_text(std::string_view text, size_t n) {
  // The text is cut first, so n counts characters of the input before any replacement or trimming.
  std::string_view head = cut_scalars(text, n);
  std::string out;
  out.reserve(head.size());
  size_t pos = 0;
  while (pos < head.size()) {
    char32_t c = 0;
    // Invalid UTF-8 becomes U+FFFD rather than failing, so the result is always valid UTF-8.
    if (!decode_utf8(head, pos, c))
      c = kReplacementChar;
    // C0 controls, DEL and the C1 range become spaces, which keeps the text on one line.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
      c = ' ';
    append_utf8(out, c);
  }
  // Trimming comes after the cut, so the result can be shorter than n even when the input was
  // longer.
  return std::string(trim_white_space(out));
}

// Turns a title into at most 40 characters of lowercase letters and digits joined by single
// hyphens. For example, "Hello, World!" gives "hello-world". The ", " produces one hyphen, and the
// hyphen from "!" is stripped at the end.
std::string slugify(std::string_view title) {
  std::string slug;
  size_t count = 0;  // characters in the slug
  size_t pos = 0;
  // The cap counts characters written to the slug, hyphens included, not characters read from the
  // title.
  while (pos < title.size() && count < 40) {
    char32_t c = 0;
    if (!decode_utf8(title, pos, c))
      c = kReplacementChar;
    // One character can lower to several, such as "İ" becoming "i" plus a combining dot. The inner
    // loop therefore walks each of them and checks the cap between them.
    std::string lower = lower_char(c);
    size_t at = 0;
    while (at < lower.size() && count < 40) {
      char32_t l = 0;
      if (!decode_utf8(lower, at, l))
        l = kReplacementChar;
      if (is_alphanumeric(l)) {
        append_utf8(slug, l);
        ++count;
      } else if (!slug.empty() && slug.back() != '-') {
        slug += '-';
        ++count;
      }
    }
  }
  // A trailing hyphen can remain when the title ends in punctuation or when the cap cut right
  // after a separator.
  while (!slug.empty() && slug.back() == '-')
    slug.pop_back();
  return slug;
}

std::string build_session_title(std::string_view name, std::string_view source) {
  // The source is clipped to 60 characters, so the title stays the same as long as the name and
  // the first 60 characters of the source do.
  return "Skill " + std::string(name) + " from " + clip_text(source, 60);
}

std::filesystem::path skills_root(const std::filesystem::path& data_home) {
  return data_home / "skills";
}

std::filesystem::path skill_folder(const std::filesystem::path& data_home, std::string_view name) {
  return skills_root(data_home) / std::string(name);
}

bool skill_name_taken(const std::filesystem::path& data_home, std::string_view name) {
  struct stat st {};
  // Uses lstat so a dangling symbolic link also counts as taken; any lstat failure reads as free.
  return ::lstat(skill_folder(data_home, name).c_str(), &st) == 0;
}

std::string skill_json_text(const Skill& skill) {
  std::string out;
  // The 2 is the indent width that skill.json files are written with.
  JsonWriter w(out, 2);
  w.begin_object();
  w.key("name").string(skill.name);
  w.key("title").string(skill.title);
  w.key("source").string(skill.source);
  w.key("source_sha256").string(skill.source_sha256);
  w.key("mode").string(skill.mode);
  w.key("kind").string(skill.kind);
  w.key("focus").string(skill.focus);
  w.key("chapters").begin_array();
  for (const ChapterFile& chapter : skill.chapters) {
    w.begin_object();
    w.key("title").string(chapter.title);
    w.key("file").string(chapter.file);
    w.end_object();
  }
  w.end_array();
  // created_at is written as a JSON integer and read back with as_i64.
  w.key("created_at").integer(skill.created_at);
  w.key("active").boolean(skill.active);
  w.key("warnings").begin_array();
  for (const std::string& warning : skill.warnings)
    w.string(warning);
  w.end_array();
  w.end_object();
  return out;
}

// Every field except warnings must be present with the right JSON type. The first missing or
// mistyped field ends the parse with that field's error.
Result<Skill> parse_skill_json(std::string_view text) {
  JsonNode root = TRY(parse_json_node(text));
  RecordFields fields =
      TRY(RecordFields::read(root,
                             {"name", "title", "source", "source_sha256", "mode", "kind", "focus",
                              "chapters", "created_at", "active", "warnings"},
                             "struct Skill"));
  Skill skill;
  skill.name = TRY(TRY(fields.require("name"))->as_string());
  skill.title = TRY(TRY(fields.require("title"))->as_string());
  skill.source = TRY(TRY(fields.require("source"))->as_string());
  skill.source_sha256 = TRY(TRY(fields.require("source_sha256"))->as_string());
  skill.mode = TRY(TRY(fields.require("mode"))->as_string());
  skill.kind = TRY(TRY(fields.require("kind"))->as_string());
  skill.focus = TRY(TRY(fields.require("focus"))->as_string());
  // chapters must be an array, and each item must be an object with a string title and file.
  for (const JsonNode& item : TRY(array_items(TRY(fields.require("chapters")), "a sequence")))
    skill.chapters.push_back(TRY(parse_chapter(item)));
  skill.created_at = TRY(TRY(fields.require("created_at"))->as_i64());
  skill.active = TRY(TRY(fields.require("active"))->as_bool());
  // An absent warnings member leaves the list empty. A present one must be an array of strings.
  if (const JsonNode* warnings = fields.find("warnings")) {
    for (const JsonNode& item : TRY(array_items(warnings, "a sequence")))
      skill.warnings.push_back(TRY(item.as_string()));
  }
  return skill;
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  auto done = replace_file_atomically(path, bytes);
  // An error with code 0 did not come from the system and is passed on with its own text.
  // Otherwise the text is rebuilt from the errno value.
  if (!done && done.error().code() != 0)
    return tl::unexpected(os_error(done.error().code()));
  return done;
}

Result<void> write_skill_json(const std::filesystem::path& folder, const Skill& skill) {
  // Only skill.json is replaced; the chapter files in the folder are not touched.
  return replace_file(folder / "skill.json", skill_json_text(skill));
}

}  // namespace brenvik::skills
