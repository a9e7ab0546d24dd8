/*
 * Carries out the sweep the header describes. sweep_data_home first marks every executing call
 * interrupted, then passes the returned ids to remove_interrupted_writes. That function reads each
 * write_file's "path" from its stored arguments and has the tools layer remove the leftover in
 * that session's workspace.
 */
#include "daemon/leftovers.h"

#include "base/json_reader.h"
#include "core/skills/skill_store.h"
#include "core/tools/file_tools.h"
#include "core/tools/undo.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"
#include "store/tool_calls.h"

namespace brenvik::daemon {

void remove_interrupted_writes(Store& store, const std::vector<std::string>& call_ids) {
  for (const std::string& id : call_ids) {
    auto call = get_tool_call(store, id);
    if (!call || call->tool != "write_file")
      continue;
    auto arguments = get_blob(store, call->args_hash);
    if (!arguments || !*arguments)
      continue;  // redacted: the path is no longer known
    auto parsed = parse_json(**arguments);
    if (!parsed || !parsed->is_object())
      continue;
    auto path = parsed->find("path");
    if (path == parsed->end() || !path->is_string())
      continue;
    auto session = get_session(store, call->session_id);
    if (session)
      (void)tools::remove_write_leftover(session->workspace, path->get_ref<const std::string&>(),
                                         call->id);
  }
}

Result<void> sweep_data_home(Store& store, const std::filesystem::path& data_home) {
  // This must come first, since the removal needs the ids it returns; its failure is the only one
  // that ends the sweep, and the steps after it report nothing.
  std::vector<std::string> interrupted = TRY(interrupt_running_calls(store));
  remove_interrupted_writes(store, interrupted);
  tools::settle_cut_off_undos(store);
  skills::remove_build_leftovers(data_home);
  skills::record_unrecorded_skills(store, data_home);
  return {};
}

}  // namespace brenvik::daemon
