/*
 * Maps each ledger event kind to a function that formats its data into the text a person reads,
 * and render_event looks the kind up there; kinds absent from the table yield none. The formatters
 * read members leniently through text_or, json_of and similar helpers, substituting "?" or a
 * default when a member is missing or of the wrong type. Each formatter fetches at most one blob,
 * for content, arguments, results or remembered text. Long tool arguments and results are
 * shortened by counting UTF-8 scalars rather than bytes, so a cut never splits a character.
 */
#include "core/agent/render.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "base/json_members.h"
#include "base/utf8.h"
#include "core/agent/run.h"
#include "core/message.h"
#include "ledger/event_kinds.h"

namespace brenvik::agent {

namespace {

// Arguments keep 160 scalars, and a result longer than 600 keeps its first and last 300, so a
// result of exactly 600 is shown whole.
constexpr size_t kArgsShown = 160;
constexpr size_t kResultShown = 600;
constexpr size_t kResultEdge = 300;

std::string text_or(const JsonValue& data, std::string_view key, std::string_view fallback) {
  const std::string* value = string_member(data, key);
  return value ? *value : std::string(fallback);
}

std::string text_value(const JsonValue& data, std::string_view key) {
  return text_or(data, key, "?");
}

// The member written as JSON; null when missing.
std::string json_of(const JsonValue& data, std::string_view key) {
  const JsonValue* value = member(data, key);
  return value ? to_json_text(*value) : "null";
}

// A missing hash, a failed lookup and a missing blob all read as "[unavailable]"; a redacted blob
// shows kRedactedText, and stored bytes are made valid UTF-8 before display.
std::string blob_text_of(Store& store, const JsonValue& data, std::string_view key) {
  const std::string* hash = string_member(data, key);
  if (!hash)
    return "[unavailable]";
  auto blob = lookup_blob(store, *hash);
  if (!blob || blob->state == BlobLookup::State::Missing)
    return "[unavailable]";
  if (blob->state == BlobLookup::State::Redacted)
    return std::string(kRedactedText);
  return to_valid_utf8(blob->bytes);
}

// The last n scalar values of valid UTF-8.
std::string_view last_scalars(std::string_view text, size_t n) {
  size_t pos = text.size();
  while (n > 0 && pos > 0) {
    --pos;
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80)
      --n;
  }
  return text.substr(pos);
}

std::string shorten_args(const std::string& text) {
  if (count_scalars(text) <= kArgsShown)
    return text;
  return std::string(cut_scalars(text, kArgsShown)) + "…";
}

// A 1000-scalar result keeps scalars 1–300 and 701–1000 and reports 400 characters left out, which
// is the count minus 600.
std::string shorten_result(const std::string& text) {
  size_t count = count_scalars(text);
  if (count <= kResultShown)
    return text;
  return std::string(cut_scalars(text, kResultEdge)) + "\n… (" +
         std::to_string(count - kResultShown) + " characters left out) …\n" +
         std::string(last_scalars(text, kResultEdge));
}

// Prefixes every line, the first included, with four spaces so a tool result sits under its status
// line; a trailing newline leaves a last line of only four spaces.
std::string indent(std::string_view text) {
  std::string out = "    ";
  for (char c : text) {
    out += c;
    if (c == '\n')
      out += "    ";
  }
  return out;
}

// ms as seconds with one decimal, halves rounded up; 0.0 unless a non-negative integer.
std::string seconds(const JsonValue& data) {
  const JsonValue* ms = member(data, "ms");
  uint64_t value = 0;
  if (ms && ms->is_number_unsigned())
    value = ms->get<uint64_t>();
  else if (ms && ms->is_number_integer() && ms->get<int64_t>() >= 0)
    value = static_cast<uint64_t>(ms->get<int64_t>());
  // Rounds to tenths from the remainder of 100: 1249 ms gives 12 tenths, "1.2", and 1250 gives 13,
  // "1.3".
  uint64_t tenths = value / 100 + (value % 100 >= 50 ? 1 : 0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// Accepts both unsigned and signed JSON integers, comparing each in its own type; anything else, a
// float included, is false.
bool is_integer_at_least(const JsonValue* value, int64_t least) {
  if (!value)
    return false;
  if (value->is_number_unsigned())
    return value->get<uint64_t>() >= static_cast<uint64_t>(least);
  return value->is_number_integer() && value->get<int64_t>() >= least;
}

// Joins only the text parts of the stored answer with newlines. An answer with no text part, a
// blob that cannot be read or parts that do not parse render nothing, so an answer made only of
// tool calls adds no line.
std::optional<std::string> model_response(Store& store, const JsonValue& data) {
  const std::string* hash = string_member(data, "content");
  if (!hash)
    return std::nullopt;
  auto blob = get_blob(store, *hash);
  if (!blob || !*blob)
    return std::nullopt;
  auto parts = parse_parts(**blob);
  if (!parts)
    return std::nullopt;
  std::string joined;
  bool any = false;
  for (const Part& part : *parts) {
    const auto* text = std::get_if<TextPart>(&part);
    if (!text)
      continue;
    if (any)
      joined += '\n';
    joined += text->text;
    any = true;
  }
  if (!any)
    return std::nullopt;
  return "brenvik> " + joined;
}

std::string plan_set(const JsonValue& data) {
  std::string out = "  plan";
  // Revision 2 and later are marked as changed; the first plan, or a plan with no integer
  // revision, is not.
  if (is_integer_at_least(member(data, "revision"), 2))
    out += " (changed)";
  out += ":\n";
  const JsonValue* steps = member(data, "steps");
  if (steps && steps->is_array()) {
    for (size_t i = 0; i < steps->size(); ++i) {
      if (i > 0)
        out += '\n';
      const JsonValue& step = (*steps)[i];
      // Steps are numbered from 1, and a non-string step keeps its number with empty text.
      out += "      " + std::to_string(i + 1) + ". " +
             (step.is_string() ? step.get<std::string>() : std::string());
    }
  }
  return out;
}

std::string step_updated(const JsonValue& data) {
  std::string status = text_value(data, "status");
  // Underscores become spaces, so a status written with underscores reads as separate words.
  for (char& c : status)
    if (c == '_')
      c = ' ';
  std::string out = "  ▸ step " + json_of(data, "step") + " " + status;
  if (const std::string* note = string_member(data, "note"))
    out += ": " + *note;
  return out;
}

std::string level_changed(const JsonValue& data) {
  std::string out = "  ▲ activity level: " + text_value(data, "level");
  const JsonValue* checklist = member(data, "checklist");
  if (checklist && checklist->is_object()) {
    // Each checklist item goes on its own indented line, in the object's iteration order, and a
    // non-string answer is left empty.
    for (const auto& [item, answer] : checklist->items())
      out += "\n      " + item + ": " +
             (answer.is_string() ? answer.get<std::string>() : std::string());
  }
  return out;
}

std::string limit_reached(const JsonValue& data) {
  std::string scope = text_value(data, "scope");
  std::string why = text_or(data, "why", "");
  // Only an action of exactly "stop" renders as a stop; any other or missing action renders as a
  // warning that was passed.
  if (text_or(data, "action", "") == "stop")
    return "  ■ stopped: spending limit for " + scope + " reached (" + why +
           "). Nothing more was sent to the model.";
  return "  ! spending limit for " + scope + " passed (" + why +
         "). Carrying on, as the limit only warns.";
}

using Renderer = std::function<std::optional<std::string>(Store&, const StoredEvent&)>;

// Built once, on first use, and shared by every later call.
const std::unordered_map<std::string_view, Renderer>& renderers() {
  static const std::unordered_map<std::string_view, Renderer> table = {
      {kind::kMsgUser,
       [](Store& store, const StoredEvent& e) {
         return "you> " + blob_text_of(store, e.data, "content");
       }},
      {kind::kModelResponse,
       [](Store& store, const StoredEvent& e) { return model_response(store, e.data); }},
      {kind::kModelFailed,
       [](Store&, const StoredEvent& e) {
         return "  ✗ the model did not answer (" + seconds(e.data) +
                "s): " + text_or(e.data, "error", "error");
       }},
      {kind::kContextCompacted,
       [](Store&, const StoredEvent& e) {
         return "  ⋯ earlier conversation summarised for the model (events up to #" +
                json_of(e.data, "up_to_seq") + "; the full record is kept)";
       }},
      {kind::kToolProposed,
       [](Store& store, const StoredEvent& e) {
         return "  → " + text_value(e.data, "tool") + " " +
                shorten_args(blob_text_of(store, e.data, "args")) + "  [" +
                text_value(e.data, "risk") + " · " + text_value(e.data, "call_id") + "]";
       }},
      {kind::kPolicyDecided,
       [](Store&, const StoredEvent& e) {
         if (text_or(e.data, "decision", "") == "allow") {
           const std::string* grant = string_member(e.data, "grant_id");
           // A grant id is shown only when it is present as a string; an allow without one reads
           // just "allowed".
           return "    policy: allowed" + (grant ? " by grant " + *grant : std::string());
         }
         return "    policy: needs approval (" + text_value(e.data, "reason") + ")";
       }},
      {kind::kApprovalDecided,
       [](Store&, const StoredEvent& e) {
         // Any decision other than "approve", a missing one included, reads as refused.
         std::string verb = text_or(e.data, "decision", "") == "approve" ? "approved" : "refused";
         return "    " + verb + " by key " + text_value(e.data, "approver_key");
       }},
      {kind::kToolDenied,
       [](Store&, const StoredEvent& e) {
         return "    not executed: " + text_value(e.data, "reason");
       }},
      {kind::kToolFinished,
       [](Store& store, const StoredEvent& e) {
         const JsonValue* ok = member(e.data, "ok");
         // Only a boolean true "ok" reads as done; a missing or non-boolean "ok" reads as failed.
         std::string status = ok && ok->is_boolean() && ok->get<bool>() ? "done" : "failed";
         return "    " + status + "\n" +
                indent(shorten_result(blob_text_of(store, e.data, "result")));
       }},
      {kind::kToolInterrupted,
       [](Store&, const StoredEvent&) {
         return std::string("    interrupted: the process stopped while this was running");
       }},
      // Only the end that a start records for a run cut off is a line of its own.
      {kind::kRunEnded,
       [](Store&, const StoredEvent& e) -> std::optional<std::string> {
         if (text_or(e.data, "outcome", "") == kRunCutOff)
           return std::string(kRunCutOffText);
         return std::nullopt;
       }},
      {kind::kUndoApplied,
       [](Store&, const StoredEvent& e) {
         return "  ↺ undone " + text_value(e.data, "call_id") + ": " +
                text_or(e.data, "restored", "");
       }},
      {kind::kMemoryCommitted,
       [](Store& store, const StoredEvent& e) {
         return "    remembered: " + blob_text_of(store, e.data, "text");
       }},
      {kind::kSessionStarted,
       [](Store&, const StoredEvent& e) {
         // An event without a session shows "?" in place of the session id.
         return "session " + e.session.value_or("?") + " · " + text_value(e.data, "workspace") +
                " · mode " + text_value(e.data, "mode");
       }},
      {kind::kSessionTainted,
       [](Store&, const StoredEvent& e) {
         return "    ! session now contains untrusted content (" + text_value(e.data, "source") +
                ")";
       }},
      {kind::kModeChanged,
       [](Store&, const StoredEvent& e) { return "  mode → " + text_value(e.data, "mode"); }},
      {kind::kPlanSet, [](Store&, const StoredEvent& e) { return plan_set(e.data); }},
      {kind::kStepUpdated, [](Store&, const StoredEvent& e) { return step_updated(e.data); }},
      {kind::kLevelChanged, [](Store&, const StoredEvent& e) { return level_changed(e.data); }},
      {kind::kLimitSet,
       [](Store&, const StoredEvent& e) {
         return "  limit for " + text_value(e.data, "scope") + " set";
       }},
      {kind::kLimitReached, [](Store&, const StoredEvent& e) { return limit_reached(e.data); }},
      {kind::kVerticalInstalled,
       [](Store&, const StoredEvent& e) {
         return "  vertical " + text_value(e.data, "name") + "@" + text_value(e.data, "version") +
                " installed";
       }},
      {kind::kVerticalActivated,
       [](Store&, const StoredEvent& e) {
         // An activation with a string name enters a vertical; one without a name reads as leaving
         // it.
         if (const std::string* name = string_member(e.data, "name"))
           return "  working inside the `" + *name + "` vertical, version " +
                  text_value(e.data, "version");
         return std::string("  no longer inside a vertical");
       }},
  };
  return table;
}

}  // namespace

// An unknown kind gives none, and a renderer that is found may itself give none, as a run end that
// was not cut off does.
std::optional<std::string> render_event(Store& store, const StoredEvent& event) {
  auto found = renderers().find(event.kind);
  if (found == renderers().end())
    return std::nullopt;
  return found->second(store, event);
}

}  // namespace brenvik::agent
