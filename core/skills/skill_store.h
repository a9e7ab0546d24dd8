#pragma once
// The operations on stored skills: list, load, read, switch on or off, remove, export. Each takes
// the data home first (the store handle before it where an event is recorded) and is a plain
// blocking call; nothing here locks a skill folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/skills/skill.h"
#include "store/store.h"

namespace brenvik::skills {

// Every skill that loads, sorted by the bytes of its name. Entries that break the name rule or do
// not load are left out; a missing `skills` folder gives none.
std::vector<Skill> list_skills(const std::filesystem::path& data_home);

// The record of one skill. Errors: the name rule; "there is no skill named `{}`" (NotFound) when
// `skill.json` cannot be read; "the skill `{}` is damaged: {full path} cannot be read: {why}".
Result<Skill> load_skill(const std::filesystem::path& data_home, std::string_view name);

// `SKILL.md`, or the file of chapter n (counting from 1). A chapter outside 1 to the count fails
// with "the skill `{}` has chapters 1 to {}, not {}"; a recorded file that is empty, absolute or
// climbs out of the folder, or that cannot be read as UTF-8, fails with
// "the skill `{}` is damaged: {file} cannot be read".
Result<std::string> read_skill_file(const std::filesystem::path& data_home, std::string_view name,
                                    std::optional<uint64_t> chapter);

// Switches the skill on or off and records kind::kSkillSwitched {name, active}; a skill already in
// that state is returned untouched and nothing is recorded.
Result<Skill> set_skill_active(Store& store, const std::filesystem::path& data_home,
                               std::string_view name, bool active);

// Deletes the skill's folder, then records kind::kSkillRemoved {name, source_sha256}. The chapter
// cache stays.
Result<void> remove_skill(Store& store, const std::filesystem::path& data_home,
                          std::string_view name);

// Writes the skill as a ZIP archive: "<name>/SKILL.md", then each chapter file in order, Deflate,
// dated 1980-01-01 00:00:00; `skill.json` is left out. The file at `archive` must be new: one
// that exists, a link included, is left untouched ("{path} already exists; choose another
// name"); other failures are "cannot write {path}: {why}", and a file made and not fully written
// is removed.
Result<void> export_skill(const std::filesystem::path& data_home, std::string_view name,
                          const std::filesystem::path& archive);

// The same into a descriptor the caller opened (and still owns), from its current position.
Result<void> export_skill_to_fd(const std::filesystem::path& data_home, std::string_view name,
                                int fd);

// Removes, with everything in them, the folders that builds cut off while they saved left in the
// skills folder (kBuildingPrefix and a name); links and other entries of that form stay. Only
// where no build can be running: at a start that holds the data home alone.
void remove_build_leftovers(const std::filesystem::path& data_home);

// The data of kind::kSkillAdded for the skill whose SKILL.md holds `index`.
JsonValue skill_added_data(const Skill& skill, std::string_view index);

// Records kind::kSkillAdded for every listed skill whose folder was put in place after the last
// such event of its name, or after the skill of that name was removed, or that has none: a build
// cut off between its folder's rename and its record. Everything the event holds is in the
// folder; it goes in the build's session when that is still known by its title, else in none.
// Only where no build can be running: at a start that holds the data home alone. Best effort: a
// skill whose SKILL.md cannot be read, or a failed read of the ledger, records nothing.
void record_unrecorded_skills(Store& store, const std::filesystem::path& data_home);

// Whether a file name recorded in `skill.json` stays inside the skill folder: relative, not empty
// and without a ".." component.
bool is_inside_skill(std::string_view file);

}  // namespace brenvik::skills
