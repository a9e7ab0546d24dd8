#pragma once
// The two texts that connect skills with the model: the system prompt of every chapter call of a
// build, and the section of the agent's system prompt that lists the skills switched on.

#include <filesystem>
#include <string>

namespace brenvik::skills {

// What a person asks a build for. The builder checks name, mode and kind itself.
struct SkillRequest {
  std::string name;
  std::string mode;   // "study" or "reference"
  std::string kind;   // "technical" or "prose"
  std::string focus;  // may be empty
};

// Six lines (seven with a focus) joined by line feeds, no line feed at the end. The name is not
// read. Cannot fail.
std::string chapter_instructions(const SkillRequest& request);

// The empty text, or a header and one line per active skill in name order, each ending with a
// line feed. Reads every `skill.json` on each call, so a switch shows at the next turn.
std::string skills_prompt_section(const std::filesystem::path& data_home);

}  // namespace brenvik::skills
