// tool: previews one call of a built-in tool, records it and runs it, as the gate does for an
// allowed call.
// undo: undoes a finished write_file call.

#include <atomic>
#include <filesystem>
#include <memory>

#include "base/id.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "core/tools/executor.h"
#include "core/tools/preview.h"
#include "core/tools/undo.h"
#include "harness/harness.h"
#include "ledger/event_kinds.h"
#include "ledger/risk.h"
#include "store/sessions.h"
#include "store/tool_calls.h"

namespace brenvik::harness {
namespace {

// Maps an absent text to JSON null, so a missing outcome field prints as null instead of being
// left out.
JsonValue optional_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue(nullptr);
}

// Follows the gate's order for a call: record the proposal with the preview's risk, then either
// deny it, or move it from proposed to approved to executing, run it, and record the finish. Each
// transition names the state the call must be in beforehand.
Result<nlohmann::json> tool_command(Args& args) {
  const std::string data = TRY(args.required("--data"));
  const std::string workspace = TRY(args.required("--workspace"));
  const auto words = TRY(args.positional(2));
  const std::string& name = words[0];
  const JsonValue arguments = TRY(parse_json(words[1]));
  Store store = TRY(open_data(data));
  // Every invocation starts a new session in ask mode, so calls from separate runs never share a
  // session.
  const Session session = TRY(start_session(store, "harness", workspace, kModeAsk, "mock", "mock"));

  // The graph_stale flag starts out true, and no MCP or vertical context is given.
  const tools::ToolContext context{
      .session = session.id,
      .workspace = workspace,
      .data_home = data,
      .store = store,
      .graph_stale = std::make_shared<std::atomic<bool>>(true),
      .mcp = nullptr,
      .vertical = nullptr,
  };
  // As the gate does: the preview gives the risk; a call whose preview fails is refused.
  const std::string call_id = new_id("call");
  auto preview = tools::describe_tool_call(context, name, arguments);
  // The proposal is recorded before the preview is checked, so a refused call still leaves a
  // record, with risk "unknown".
  TRY(propose_tool_call(store, session.id, call_id, name, to_json_text(arguments),
                        preview ? risk_name(preview->risk) : "unknown"));
  if (!preview) {
    // The preview's error message becomes both the recorded denial reason and the printed reply.
    TRY(transition_tool_call(store, call_id, {std::string(kCallProposed)}, kCallDenied,
                             kind::kToolDenied, "system", {{"reason", preview.error().message()}}));
    return nlohmann::json{{"call_id", call_id}, {"denied", preview.error().message()}};
  }
  TRY(transition_tool_call(store, call_id, {std::string(kCallProposed)}, kCallApproved,
                           kind::kPolicyDecided, "system",
                           JsonValue{{"decision", "allow"}, {"grant_id", "harness"}}));
  TRY(transition_tool_call(store, call_id, {std::string(kCallApproved)}, kCallExecuting,
                           kind::kToolStarted, "agent", JsonValue::object()));

  // Reached only when the preview succeeded, so dereferencing it is valid here.
  tools::ToolOutcome outcome = tools::execute_tool_outcome(context, name, arguments, {}, &*preview);
  // An undo record is kept only when both the path and the blob are present.
  std::optional<UndoRecord> undo;
  if (outcome.undo_path && outcome.undo_blob)
    undo = UndoRecord{*outcome.undo_path, *outcome.undo_blob};
  TRY(finish_tool_call(store, call_id, outcome.ok, outcome.result, undo,
                       JsonValue{{"sandbox", optional_text(outcome.sandbox)}}));
  // Tainting happens after the call is finished, and only when the outcome names a source.
  if (outcome.taint_source)
    TRY(taint_session(store, session.id, *outcome.taint_source));

  return nlohmann::json{{"call_id", call_id},
                        {"outcome",
                         {{"result", outcome.result},
                          {"ok", outcome.ok},
                          {"undo_path", optional_text(outcome.undo_path)},
                          {"undo_blob", optional_text(outcome.undo_blob)},
                          {"taint_source", optional_text(outcome.taint_source)},
                          {"sandbox", optional_text(outcome.sandbox)}}}};
}

Result<nlohmann::json> undo_command(Args& args) {
  const std::string data = TRY(args.required("--data"));
  // The flag is taken before positional(1), so "--force" is never counted as an unknown option.
  const bool force = args.flag("--force");
  const auto words = TRY(args.positional(1));
  Store store = TRY(open_data(data));
  const std::string result = TRY(tools::undo_tool_call(store, data, words[0], force));
  return nlohmann::json{{"result", result}};
}

Registration tool_registration{"tool",
                               "tool --data DIR --workspace DIR NAME ARGS_JSON (prints {call_id, "
                               "outcome} or {call_id, denied})",
                               &tool_command};
Registration undo_registration{"undo", "undo --data DIR CALL_ID [--force]", &undo_command};

}  // namespace
}  // namespace brenvik::harness
