#pragma once

// The vertical a session works in, and the session's level of activity within it. Both are
// rebuilt from the session's ledger events on every use.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/vertical/vertical.h"
#include "store/ledger_reads.h"
#include "store/store.h"

namespace brenvik {

// The file of an installed vertical, under the data home.
std::filesystem::path vertical_file(const std::filesystem::path& data_home, std::string_view name);

// The vertical of the session's latest kind::kVerticalActivated event, read and checked from its
// file under the data home; none without such an event. A missing file, an invalid one, or one
// whose bytes changed since the activation is an error.
Result<std::optional<Vertical>> load_session_vertical(const std::filesystem::path& data_home,
                                                      Store& store, const std::string& session);

// The same, deciding on the session's events as already read.
Result<std::optional<Vertical>> load_session_vertical(const std::filesystem::path& data_home,
                                                      const std::vector<StoredEvent>& events,
                                                      const std::string& session);

struct CurrentLevel {
  size_t index = 0;
  std::optional<int64_t> until;
  bool operator==(const CurrentLevel&) const = default;
};

// The level of the latest kind::kLevelChanged after the latest activation, unless its time ran out
// by `now`; the first level otherwise.
Result<CurrentLevel> current_level(const Vertical& vertical, Store& store,
                                   const std::string& session, int64_t now);

// The same, from the session's events as already read.
CurrentLevel current_level(const Vertical& vertical, const std::vector<StoredEvent>& events,
                           int64_t now);

// Moves the session to the level named `level`: up only with every checklist item of that level
// answered in `answers`, down without. Records kind::kLevelChanged and returns the text for the
// model.
Result<std::string> change_level(const Vertical& vertical, Store& store, const std::string& session,
                                 std::string_view level, const JsonValue& answers, int64_t now);

// The refusal text of the first always-ask rule matching the call that needs a level above the
// session's current one; none when the call may go on.
Result<std::optional<std::string>> check_level_rules(Store& store, const std::string& session,
                                                     const Vertical* vertical,
                                                     std::string_view tool,
                                                     const std::optional<std::string>& program,
                                                     int64_t now);

// Whole minutes from now to until; 0 once it has passed.
int64_t minutes_left(int64_t until, int64_t now);

}  // namespace brenvik
