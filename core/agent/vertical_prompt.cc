#include "core/agent/vertical_prompt.h"

#include "core/vertical/levels.h"

namespace brenvik::agent {

Result<std::string> vertical_prompt_texts(const Vertical& vertical, Store& store,
                                          const std::string& session, int64_t now) {
  std::string text = vertical_prompt_section(vertical);
  if (vertical.levels.size() < 2)
    return text;
  CurrentLevel current = TRY(current_level(vertical, store, session, now));
  std::string names;
  for (const Level& level : vertical.levels)
    names += (names.empty() ? "" : ", ") + level.name;
  std::string left;
  if (current.until)
    left = " for " + std::to_string(minutes_left(*current.until, now)) + " more minutes";
  text += "\n\nLevels of activity, least risky first: " + names + ". This session is at `" +
          vertical.levels[current.index].name + "`" + left +
          ". Give instructions, code to run, or actions only for the current level or a lower "
          "one. For anything above it, first ask the person for each item of that level's "
          "checklist, then call activity_level with their answers; never fill in an answer "
          "yourself.";
  return text;
}

}  // namespace brenvik::agent
