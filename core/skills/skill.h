#pragma once
// A skill: notes the model distilled from one document, kept as a folder of Markdown files under
// the data home's `skills` folder with a `skill.json` record. The record, the name rule and the
// small text helpers the builder and the prompt section share.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brenvik::skills {

// One chapter of a skill: its title and its file, relative to the skill folder with "/".
struct ChapterFile {
  std::string title;
  std::string file;
  bool operator==(const ChapterFile&) const = default;
};

// The record of `skill.json`, fields in the order they are written.
struct Skill {
  std::string name{};
  std::string title{};
  std::string source{};  // the document's file name; may be empty
  std::string source_sha256{};
  std::string mode{};  // "study" or "reference"
  std::string kind{};  // "technical" or "prose"
  std::string focus{};
  std::vector<ChapterFile> chapters{};
  int64_t created_at = 0;
  bool active = true;
  std::vector<std::string> warnings{};
  bool operator==(const Skill&) const = default;
};

inline constexpr std::string_view kSkillModes[] = {"study", "reference"};
inline constexpr std::string_view kSkillKinds[] = {"technical", "prose"};

// 1 to 40 of a-z, 0-9 and "-", not starting or ending with "-"; else the name-rule error.
Result<void> check_skill_name(std::string_view name);

// Nothing when `value` is one of `allowed`; else "{what} is one of: {a, b} (got `{value}`)".
Result<void> check_one_of(std::string_view what, std::string_view value,
                          std::span<const std::string_view> allowed);

// The first n characters, control characters turned into spaces, white space trimmed.
std::string clip_text(std::string_view text, size_t n);

// A file-name slug of the title: lowercase letters and digits joined by single "-", at most 40
// characters, possibly empty.
std::string slugify(std::string_view title);

// What a skill's folder is called while its build writes it, followed by the skill's name; the
// build renames it into place once it is whole.
inline constexpr std::string_view kBuildingPrefix = ".building-";

// The title of the session a build of the skill records its model calls in: "Skill {name} from
// {source cut to 60 characters}".
std::string build_session_title(std::string_view name, std::string_view source);

// `skills` in the data home, and one skill's folder in it.
std::filesystem::path skills_root(const std::filesystem::path& data_home);
std::filesystem::path skill_folder(const std::filesystem::path& data_home, std::string_view name);

// Whether anything at all stands at the skill's folder: a skill, a file, a dangling link, a
// build's leftovers. Each caller words the refusal its own way.
bool skill_name_taken(const std::filesystem::path& data_home, std::string_view name);

// The record as `skill.json` holds it: indented by two spaces, every field written.
std::string skill_json_text(const Skill& skill);

// Reads a record; the JSON reader's error ("missing field `created_at`" ...) on failure.
// `warnings` may be absent; unknown members are skipped.
Result<Skill> parse_skill_json(std::string_view text);

// Writes `<folder>/skill.json` through a temporary file beside it, synced and renamed into place,
// so that a crash leaves the old record or the new one, never a broken one.
Result<void> write_skill_json(const std::filesystem::path& folder, const Skill& skill);

// Replaces `path` with `bytes` atomically (base/atomic_file.h), under a temporary name of its
// own. The error is the system's text.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace brenvik::skills
