/*
 * Loads the vertical a session has activated and works out, from the session's ledger events,
 * which level the session is at and whether a tool call needs a higher one. Nothing is cached.
 * load_session_vertical re-reads the file named by the latest activation and compares its hash
 * with the one recorded there. current_level replays the events each time, so a new activation
 * resets to level 0 and a timed level lapses once `now` reaches its until. change_level appends
 * the level-changed events that current_level later reads back, and check_level_rules gates
 * always-ask rules through current_level. The Store overloads read every event from sequence 0 and
 * then defer to the event-vector overloads.
 */
#include "core/vertical/levels.h"

#include <algorithm>

#include "base/json_members.h"
#include "base/regular_file.h"
#include "base/utf8.h"
#include "ledger/event_kinds.h"
#include "ledger/hash.h"
#include "store/append.h"
#include "store/ledger_reads.h"

namespace brenvik {

namespace {

// A vertical file is a small text; anything larger is refused before it is read whole.
constexpr size_t kMaxVerticalBytes = 4u << 20;

// Used for an unsafe name, a missing file and an unreadable file alike, so the message does not
// tell these apart.
Error not_installed(std::string_view name) {
  return Error(
      "no vertical named `" + std::string(name) + "` is installed. See `brenvik vertical list`.",
      ErrorKind::NotFound);
}

// None when the file cannot be read at all (a FIFO or device is not read); `over` when it is
// larger than the bound.
std::optional<std::string> read_file_bounded(const std::filesystem::path& path, bool& over) {
  auto out = read_regular_file(path, kMaxVerticalBytes, FollowLink::Yes);
  if (!out)
    return std::nullopt;
  // over is written only when the read succeeds; the caller starts it at false.
  over = out->size() > kMaxVerticalBytes;
  return std::move(*out);
}

// The position of the first level with that name.
std::optional<size_t> level_index(const Vertical& vertical, std::string_view name) {
  for (size_t i = 0; i < vertical.levels.size(); ++i)
    if (vertical.levels[i].name == name)
      return i;
  return std::nullopt;
}

// Gives "basic, trusted, full", or an empty string for a vertical with no levels.
std::string joined_names(const Vertical& vertical) {
  std::string out;
  for (const Level& level : vertical.levels)
    out += (out.empty() ? "" : ", ") + level.name;
  return out;
}

// now + minutes; none when it does not fit in 64 bits (the level then has no end).
std::optional<int64_t> end_after(int64_t now, uint64_t minutes) {
  constexpr uint64_t kMsPerMinute = 60'000;
  // The check divides first, so the check itself cannot overflow. Above INT64_MAX / 60000
  // (153,722,867,280,912 minutes), the product would not fit in int64.
  if (minutes > static_cast<uint64_t>(INT64_MAX) / kMsPerMinute)
    return std::nullopt;
  int64_t span = static_cast<int64_t>(minutes * kMsPerMinute);
  int64_t end = 0;
  // Catches now + span going past INT64_MAX even when the span alone fits.
  if (__builtin_add_overflow(now, span, &end))
    return std::nullopt;
  return end;
}

}  // namespace

std::filesystem::path vertical_file(const std::filesystem::path& data_home, std::string_view name) {
  // The name is joined as given; load_session_vertical checks is_vertical_name before it gets
  // here.
  return data_home / "verticals" / (std::string(name) + ".json");
}

Result<std::optional<Vertical>> load_session_vertical(const std::filesystem::path& data_home,
                                                      Store& store, const std::string& session) {
  return load_session_vertical(data_home, TRY(events_since(store, session, 0)), session);
}

Result<std::optional<Vertical>> load_session_vertical(const std::filesystem::path& data_home,
                                                      const std::vector<StoredEvent>& events,
                                                      const std::string& session) {
  // Searching from the back makes the latest activation win.
  auto activated = std::find_if(events.rbegin(), events.rend(), [](const StoredEvent& e) {
    return e.kind == kind::kVerticalActivated;
  });
  if (activated == events.rend())
    return std::optional<Vertical>();
  // An activation without a string name means no vertical, not an error.
  std::optional<std::string> name = optional_string_member(activated->data, "name");
  if (!name)
    return std::optional<Vertical>();
  // The name comes from the ledger, not from a person here: it never walks out of the folder.
  if (!is_vertical_name(*name))
    return tl::unexpected(not_installed(*name));
  bool over = false;
  std::optional<std::string> bytes = read_file_bounded(vertical_file(data_home, *name), over);
  if (!bytes)
    return tl::unexpected(not_installed(*name));
  // The size is checked before parsing, so an oversized file is never parsed.
  if (over)
    return fail("this is not a vertical file: the file is larger than 4 MiB",
                ErrorKind::InvalidInput);
  // Parse errors pass through unchanged.
  Vertical vertical = TRY(parse_vertical(*bytes));
  std::optional<std::string> recorded = optional_string_member(activated->data, "hash");
  // A missing hash counts as a change. The file is parsed first, so an unparseable file reports
  // its parse error rather than the change.
  if (!recorded || *recorded != hash_hex(*bytes)) {
    // "?" stands in the message when the activation recorded no version.
    std::string version = optional_string_member(activated->data, "version").value_or("?");
    return fail("the vertical `" + *name +
                "` has changed since this session started using it (it "
                "was version " +
                version +
                "). Look at the new file, then run `brenvik vertical "
                "use " +
                *name + " --session " + session + "` to continue with it.");
  }
  return std::optional<Vertical>(std::move(vertical));
}

Result<CurrentLevel> current_level(const Vertical& vertical, Store& store,
                                   const std::string& session, int64_t now) {
  return current_level(vertical, TRY(events_since(store, session, 0)), now);
}

CurrentLevel current_level(const Vertical& vertical, const std::vector<StoredEvent>& events,
                           int64_t now) {
  uint64_t activated = 0;
  const StoredEvent* change = nullptr;
  for (const StoredEvent& event : events) {
    // An activation resets the search: only level changes after the latest activation count.
    if (event.kind == kind::kVerticalActivated) {
      activated = event.seq;
      change = nullptr;
    } else if (event.kind == kind::kLevelChanged && event.seq > activated) {
      change = &event;
    }
  }
  // A lapsed level, an unreadable payload or no change at all each give level 0 with no end.
  if (!change || !change->data.is_object())
    return CurrentLevel{};
  CurrentLevel level;
  auto until = change->data.find("until");
  if (until != change->data.end() && until->is_number_integer()) {
    // An unsigned until above INT64_MAX is clamped rather than wrapped negative, so it reads as a
    // far end, not as one already passed.
    int64_t end = until->is_number_unsigned()
                      ? static_cast<int64_t>(std::min<uint64_t>(until->get<uint64_t>(), INT64_MAX))
                      : until->get<int64_t>();
    // The end is exclusive: when now equals until, the session is back at level 0.
    if (now >= end)
      return CurrentLevel{};
    level.until = end;
  }
  // A name that is no longer in the vertical falls back to index 0. A missing name also leaves
  // index 0 but keeps the until.
  if (std::optional<std::string> name = optional_string_member(change->data, "level"))
    level.index = level_index(vertical, *name).value_or(0);
  return level;
}

int64_t minutes_left(int64_t until, int64_t now) {
  if (until <= now)
    return 0;
  // The difference is taken in unsigned 128 bits so it cannot overflow, then floored: 90,000 ms
  // left gives 1.
  return static_cast<int64_t>((static_cast<unsigned __int128>(until) - now) / 60'000);
}

Result<std::string> change_level(const Vertical& vertical, Store& store, const std::string& session,
                                 std::string_view level, const JsonValue& answers, int64_t now) {
  std::optional<size_t> target = level_index(vertical, level);
  if (!target)
    return fail("this vertical has no level `" + std::string(level) +
                    "`. Its levels are: " + joined_names(vertical),
                ErrorKind::InvalidInput);
  // The level is judged at `now`, so a lapsed level counts as the first one.
  CurrentLevel current = TRY(current_level(vertical, store, session, now));
  const Level& wanted = vertical.levels[*target];
  // Asking for the current level appends no event.
  if (*target == current.index)
    return "The session is already at the level `" + wanted.name + "`. Nothing changed.";
  JsonValue checklist = JsonValue::object();
  std::optional<int64_t> until;
  // Moving up needs only the target level's own checklist, not those of levels skipped over. Items
  // are checked in order and the first unanswered one is named. Keys that are not items are
  // ignored and not recorded.
  if (*target > current.index) {
    for (const std::string& item : wanted.checklist) {
      std::string_view answer;
      if (answers.is_object()) {
        auto it = answers.find(item);
        if (it != answers.end() && it->is_string())
          answer = trim_white_space(it->get_ref<const std::string&>());
      }
      if (answer.empty())
        return fail("the checklist for `" + wanted.name + "` is not complete. Missing: " + item,
                    ErrorKind::InvalidInput);
      checklist[item] = std::string(answer);
    }
    // If end_after overflows, until stays empty and the level has no end.
    if (wanted.valid_minutes)
      until = end_after(now, *wanted.valid_minutes);
  } else if (*target != 0) {
    until = current.until;
  }
  JsonValue data = {{"checklist", checklist},
                    {"level", wanted.name},
                    {"until", until ? JsonValue(*until) : JsonValue(nullptr)},
                    {"vertical", vertical_label(vertical)}};
  // The event is appended only after every check has passed, so a refusal leaves the ledger
  // unchanged.
  TRY(append_event(store, session, kind::kLevelChanged, "human", data));
  if (until)
    return "The session is now at the level `" + wanted.name + "`, for " +
           std::to_string(minutes_left(*until, now)) + " minutes.";
  return "The session is now at the level `" + wanted.name + "`.";
}

Result<std::optional<std::string>> check_level_rules(Store& store, const std::string& session,
                                                     const Vertical* vertical,
                                                     std::string_view tool,
                                                     const std::optional<std::string>& program,
                                                     int64_t now) {
  // No vertical, or one without levels, never gates a call.
  if (!vertical || vertical->levels.empty())
    return std::optional<std::string>();
  CurrentLevel current = TRY(current_level(*vertical, store, session, now));
  for (const AskRule& rule : vertical->always_ask) {
    if (!rule.needs_level || !ask_rule_matches(rule, tool, program))
      continue;
    std::optional<size_t> needed = level_index(*vertical, *rule.needs_level);
    // A needs_level that names no level of the vertical is skipped, as is one at or below the
    // current index.
    if (!needed || *needed <= current.index)
      continue;
    // Rules are tried in order; the first one that refuses gives the text.
    return std::optional<std::string>(
        "this needs the level `" + *rule.needs_level + "` and the session is at `" +
        vertical->levels[current.index].name +
        "`. Ask the person for that level's checklist, then call activity_level.");
  }
  return std::optional<std::string>();
}

}  // namespace brenvik
