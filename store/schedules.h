#pragma once

// Requests that run on their own at a fixed interval: creation, firing and removal (each a signed
// ledger event in the same transaction as the row change) and the list of active schedules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "store/sessions.h"
#include "store/store.h"
#include "store/store_error.h"

namespace brenvik {

struct Schedule {
  std::string id;
  std::string prompt;
  std::string workspace;
  int64_t every_ms = 0;
  int64_t next_at = 0;
  std::optional<std::string> session_id;  // the session of the latest firing

  // {every_ms, id, next_at, prompt, session_id (null before the first firing), workspace}.
  JsonValue to_value() const;
  bool operator==(const Schedule&) const = default;
};

// ---- Steps (see store/store.h) ----

// next_at = now + every_ms (InvalidState "schedule time out of range" when that overflows); the
// prompt is kept as a blob whose hash kind::kScheduleCreated carries. Values are not judged here.
Result<Schedule> create_schedule(StoreTransaction& tx, std::string_view prompt,
                                 std::string_view workspace, int64_t every_ms);

// Records kind::kScheduleFired in the new session and moves next_at to the firing time plus the
// interval (missed intervals are not made up); an unknown id changes no row.
Result<void> record_schedule_fired(StoreTransaction& tx, std::string_view schedule_id,
                                   std::string_view session);

// Records kind::kScheduleRemoved; NotFound "schedule {id}" when no active schedule has that id.
Result<void> remove_schedule(StoreTransaction& tx, std::string_view schedule_id);

// Fires `schedule` as it was read: starts its session and records the firing, when it is still
// active with the next_at and latest session read. Otherwise another process fired or removed it
// meanwhile: nullopt, and nothing is written.
Result<std::optional<Session>> fire_schedule(StoreTransaction& tx, const Schedule& schedule,
                                             std::string_view title, std::string_view mode,
                                             std::string_view provider, std::string_view model);

// ---- The same, each in a transaction of its own ----

Result<Schedule> create_schedule(Store& store, std::string_view prompt, std::string_view workspace,
                                 int64_t every_ms);
Result<void> record_schedule_fired(Store& store, std::string_view schedule_id,
                                   std::string_view session);
Result<void> remove_schedule(Store& store, std::string_view schedule_id);
Result<std::optional<Session>> fire_schedule(Store& store, const Schedule& schedule,
                                             std::string_view title, std::string_view mode,
                                             std::string_view provider, std::string_view model);

// ---- Reads ----

// Active schedules in order of creation.
Result<std::vector<Schedule>> list_schedules(Store& store);

}  // namespace brenvik
