/*
 * Builds what a vertical adds to the system prompt: its section and, with two or more levels, a
 * paragraph naming the levels and the session's current one. The two overloads share with_levels
 * and differ only in where the current level comes from: read from the store, or taken from events
 * already in hand.
 */
#include "core/agent/vertical_prompt.h"

#include "core/vertical/levels.h"

namespace brenvik::agent {

namespace {

std::string with_levels(const Vertical& vertical, const CurrentLevel& current, int64_t now) {
  std::string text = vertical_prompt_section(vertical);
  std::string names;
  for (const Level& level : vertical.levels)
    names += (names.empty() ? "" : ", ") + level.name;
  std::string left;
  // The time clause appears only for a level with an expiry; an until 90,000 ms after now reads
  // "for 1 more minutes".
  if (current.until)
    left = " for " + std::to_string(minutes_left(*current.until, now)) + " more minutes";
  // current.index indexes the levels directly, so it must lie within them.
  text += "\n\nLevels of activity, least risky first: " + names + ". This session is at `" +
          vertical.levels[current.index].name + "`" + left +
          ". Give instructions, code to run, or actions only for the current level or a lower "
          "one. For anything above it, first ask the person for each item of that level's "
          "checklist, then call activity_level with their answers; never fill in an answer "
          "yourself.";
  return text;
}

}  // namespace

Result<std::string> vertical_prompt_texts(const Vertical& vertical, Store& store,
                                          const std::string& session, int64_t now) {
  // With fewer than two levels the store is not read, so this case cannot fail.
  if (vertical.levels.size() < 2)
    return vertical_prompt_section(vertical);
  return with_levels(vertical, TRY(current_level(vertical, store, session, now)), now);
}

std::string vertical_prompt_texts(const Vertical& vertical, const std::vector<StoredEvent>& events,
                                  int64_t now) {
  if (vertical.levels.size() < 2)
    return vertical_prompt_section(vertical);
  return with_levels(vertical, current_level(vertical, events, now), now);
}

}  // namespace brenvik::agent
