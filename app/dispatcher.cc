/*
 * Maps a method name to its handler and runs it. method_table hands out the rows in their declared
 * order. Lookups instead go through an array of pointers to the same rows, sorted by name once and
 * searched by binary search. handle_local_request first lets the LocalApi start its background
 * work, then finds the row and calls its function with the API and the parameters.
 */
#include "app/dispatcher.h"

#include <algorithm>
#include <array>
#include <string>

#include "app/access_methods.h"
#include "app/demo_methods.h"
#include "app/device_methods.h"
#include "app/graph_methods.h"
#include "app/local_api.h"
#include "app/mcp_methods.h"
#include "app/model_methods.h"
#include "app/session_methods.h"
#include "app/skill_methods.h"
#include "app/status.h"
#include "app/voice_methods.h"
#include "base/shown_value.h"

namespace brenvik::app {
namespace {

// Each name must appear only once. The sort is not stable, so with a duplicate name, which row a
// lookup finds would not be fixed.
constexpr MethodRow kMethods[] = {
    {"sessions", &method_sessions},
    {"session.new", &method_session_new},
    {"session.mode", &method_session_mode},
    {"send", &method_send},
    {"resume", &method_resume},
    {"busy", &method_busy},
    {"events", &method_events},
    {"verify", &method_verify},
    {"approvals", &method_approvals},
    {"decide", &method_decide},
    {"undo", &method_undo},
    {"plan", &method_plan},
    {"level", &method_level},
    {"usage", &method_usage},
    {"budget", &method_budget},
    {"grants", &method_grants},
    {"grant.add", &method_grant_add},
    {"grant.revoke", &method_grant_revoke},
    {"mcp.list", &method_mcp_list},
    {"mcp.add", &method_mcp_add},
    {"mcp.remove", &method_mcp_remove},
    {"mcp.trust", &method_mcp_trust},
    {"memories", &method_memories},
    {"memory.remove", &method_memory_remove},
    {"schedules", &method_schedules},
    {"schedule.add", &method_schedule_add},
    {"schedule.remove", &method_schedule_remove},
    {"devices", &method_devices},
    {"device.revoke", &method_device_revoke},
    {"device.pair", &method_device_pair},
    {"model.detect", &method_model_detect},
    {"model.list_local", &method_model_list_local},
    {"model.connect_local", &method_model_connect_local},
    {"model.connect_anthropic", &method_model_connect_anthropic},
    {"voice.status", &method_voice_status},
    {"voice.configure", &method_voice_configure},
    {"voice.transcribe", &method_voice_transcribe},
    {"voice.speak", &method_voice_speak},
    {"demo.start", &method_demo_start},
    {"status", &method_status},
    {"skills", &method_skills},
    {"skill.estimate", &method_skill_estimate},
    {"skill.add", &method_skill_add},
    {"skill.job", &method_skill_job},
    {"skill.stop", &method_skill_stop},
    {"skill.show", &method_skill_show},
    {"skill.read", &method_skill_read},
    {"skill.active", &method_skill_active},
    {"skill.export", &method_skill_export},
    {"skill.remove", &method_skill_remove},
    {"graph.status", &method_graph_status},
    {"graph.ensure", &method_graph_ensure},
    {"graph.map", &method_graph_map},
    {"graph.build", &method_graph_build},
    {"graph.cancel", &method_graph_cancel},
};
// Ties the count to the table, so adding or removing a row without updating this number fails to
// compile.
static_assert(std::size(kMethods) == 55);

// The rows in name order, for a binary search.
using SortedRows = std::array<const MethodRow*, std::size(kMethods)>;

// Built on the first call only. A function-local static is initialised once even when several
// threads ask at the same time.
const SortedRows& sorted_rows() {
  static const SortedRows rows = [] {
    SortedRows out{};
    for (size_t i = 0; i < std::size(kMethods); ++i)
      out[i] = &kMethods[i];
    std::sort(out.begin(), out.end(),
              [](const MethodRow* a, const MethodRow* b) { return a->name < b->name; });
    return out;
  }();
  return rows;
}

// lower_bound lands on the first row whose name is not less than the one asked for, which matches
// only if equal. Example: "skill" lands on "skill.active", which differs, so the answer is null.
const MethodRow* find_method(std::string_view name) {
  const SortedRows& rows = sorted_rows();
  auto at =
      std::lower_bound(rows.begin(), rows.end(), name,
                       [](const MethodRow* row, std::string_view n) { return row->name < n; });
  if (at == rows.end() || (*at)->name != name)
    return nullptr;
  return *at;
}

}  // namespace

std::span<const MethodRow> method_table() {
  return kMethods;
}

Result<JsonValue> handle_local_request(LocalApi& api, std::string_view method,
                                       const JsonValue& params) {
  // Runs before the lookup, so a first request with an unknown method still starts the background
  // tasks.
  if (!api.mark_started())
    start_background_tasks(api);
  const MethodRow* row = find_method(method);
  // A row with a null function answers exactly like a name missing from the table.
  if (!row || !row->fn)
    return fail("unknown method `" + shown_value(method) + "`", ErrorKind::NotFound);
  return row->fn(api, params);
}

}  // namespace brenvik::app
