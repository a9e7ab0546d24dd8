/*
 * Checks the text that render_event gives for each kind of ledger event, including events whose
 * data is missing, mistyped, redacted or never stored. The fixture stores blobs directly and can
 * blank one to mimic redaction. It then wraps a kind and its data in a StoredEvent with session
 * "s_1" by default. Each test lists Case rows, and expect_cases compares what render_event returns
 * with the expected text. An expected nullopt means the event shows nothing at all.
 */
#include "core/agent/render.h"

#include <gtest/gtest.h>

#include "store/append.h"
#include "store/tests/test_store.h"

namespace brenvik::agent {
namespace {

class RenderTest : public testing::StoreTest {
 protected:
  std::string blob(const std::string& bytes) { return put_blob(store(), bytes).value(); }

  // A blob that exists with its data removed.
  std::string redacted_blob(const std::string& bytes) {
    std::string hash = blob(bytes);
    // A raw connection to the same file clears the data but keeps the row, so the hash still
    // resolves; render_event then shows "[redacted]" rather than the "[unavailable]" given for
    // hashes with no blob.
    auto conn = testing::raw_connection(m_path);
    auto stmt = conn.prepare("UPDATE blobs SET data = NULL, redacted_at = 1 WHERE hash = ?");
    EXPECT_TRUE(stmt && stmt->bind_text(1, hash) && stmt->run());
    return hash;
  }

  std::optional<std::string> render(const std::string& kind, JsonValue data,
                                    std::optional<std::string> session = "s_1") {
    StoredEvent event;
    // Seq and actor are fixed. Only the session varies, and only session.started prints it.
    event.seq = 9;
    event.session = std::move(session);
    event.kind = kind;
    event.actor = "system";
    event.data = std::move(data);
    return render_event(store(), event);
  }
};

struct Case {
  std::string kind;
  JsonValue data;
  std::optional<std::string> text;
};

void expect_cases(const std::vector<Case>& cases,
                  const std::function<std::optional<std::string>(const Case&)>& render) {
  for (const auto& c : cases)
    EXPECT_EQ(render(c), c.text) << c.kind << " " << c.data.dump();
}

TEST_F(RenderTest, MessagesAndAnswers) {
  // The invalid byte 0xFF renders as the three-byte UTF-8 replacement character, so blob text is
  // shown as valid UTF-8.
  std::string hello = blob("hello \xFF");
  std::string gone = redacted_blob("secret");
  // A string that was never stored as a blob.
  std::string missing(64, 'e');
  std::string answer =
      blob(R"([{"type":"text","text":"first"},{"type":"tool_use","id":"c1","name":"x","input":{}},)"
           R"({"type":"text","text":"second\nline"}])");
  std::string tools_only = blob(R"([{"type":"tool_use","id":"c1","name":"x","input":{}}])");
  std::string not_parts = blob(R"({"type":"text","text":"x"})");
  std::string gone_answer = redacted_blob(R"([{"type":"text","text":"x"}])");
  // A user message always renders, with placeholders for a redacted, missing or non-string
  // content. An answer joins its text parts with newlines and skips tool_use parts. It renders
  // nothing when it has no text, when the blob is not an array, or when the blob is redacted or
  // missing.
  const std::vector<Case> cases = {
      {"msg.user", {{"content", hello}}, "you> hello \xEF\xBF\xBD"},
      {"msg.user", {{"content", gone}}, "you> [redacted]"},
      {"msg.user", {{"content", missing}}, "you> [unavailable]"},
      {"msg.user", {{"content", 5}}, "you> [unavailable]"},
      {"msg.user", JsonValue::array(), "you> [unavailable]"},
      {"model.response", {{"content", answer}}, "brenvik> first\nsecond\nline"},
      {"model.response", {{"content", tools_only}}, std::nullopt},
      {"model.response", {{"content", not_parts}}, std::nullopt},
      {"model.response", {{"content", gone_answer}}, std::nullopt},
      {"model.response", {{"content", missing}}, std::nullopt},
      {"model.response", JsonValue::object(), std::nullopt},
      {"memory.committed", {{"text", hello}}, "    remembered: hello \xEF\xBF\xBD"},
      {"memory.committed", {{"text", gone}}, "    remembered: [redacted]"},
  };
  expect_cases(cases, [&](const Case& c) { return render(c.kind, c.data); });
}

// ms is shown in seconds with one decimal, rounded half up: 1250 gives 1.3 and 49 gives 0.0. A
// missing, negative or floating ms shows 0.0s. A missing or non-string error shows "error". The
// largest uint64 still prints in full as 18446744073709551.6s.
TEST_F(RenderTest, ModelFailureSeconds) {
  const std::vector<Case> cases = {
      {"model.failed",
       {{"ms", 1234}, {"error", "boom"}},
       "  ✗ the model did not answer (1.2s): boom"},
      {"model.failed", {{"ms", 1250}, {"error", "b"}}, "  ✗ the model did not answer (1.3s): b"},
      {"model.failed", {{"ms", 1350}, {"error", "b"}}, "  ✗ the model did not answer (1.4s): b"},
      {"model.failed", {{"ms", 49}, {"error", "b"}}, "  ✗ the model did not answer (0.0s): b"},
      {"model.failed", {{"ms", 60000}, {"error", "b"}}, "  ✗ the model did not answer (60.0s): b"},
      {"model.failed", {{"error", "b"}}, "  ✗ the model did not answer (0.0s): b"},
      {"model.failed", {{"ms", -1500}, {"error", "b"}}, "  ✗ the model did not answer (0.0s): b"},
      {"model.failed", {{"ms", 1500.0}, {"error", "b"}}, "  ✗ the model did not answer (0.0s): b"},
      {"model.failed", {{"ms", 1500}}, "  ✗ the model did not answer (1.5s): error"},
      {"model.failed",
       {{"ms", 18446744073709551615u}, {"error", 1}},
       "  ✗ the model did not answer (18446744073709551.6s): error"},
  };
  expect_cases(cases, [&](const Case& c) { return render(c.kind, c.data); });
}

TEST_F(RenderTest, ToolCalls) {
  // 79 a, é and 80 b make 160 characters but 161 bytes, and it is shown whole. One more b cuts it
  // back to 160 characters plus an ellipsis, so the limit counts characters, not bytes.
  std::string args160 = blob(std::string(79, 'a') + "é" + std::string(80, 'b'));
  std::string args161 = blob(std::string(79, 'a') + "é" + std::string(81, 'b'));
  std::string lines = blob("one\ntwo\n");
  // 599 x plus é is 600 characters and is shown whole.
  std::string r600 = blob(std::string(599, 'x') + "é");
  // This is 1+299+2+298+1 = 601 characters. The output keeps the first 300 (é and the a's) and the
  // last 300 (I, the z's and ü), so only the M is reported as left out.
  std::string r601 = blob("é" + std::string(299, 'a') + "MI" + std::string(298, 'z') + "ü");
  std::string gone = redacted_blob("out");
  // A grant_id of null drops "by grant", and any decision other than allow reads as needing
  // approval. Any approval decision other than approve reads as refused. tool.finished counts only
  // a boolean true as done. It indents every result line by four spaces, so a trailing newline
  // leaves four spaces at the end.
  const std::vector<Case> cases = {
      {"tool.proposed",
       {{"tool", "read_file"}, {"args", args160}, {"risk", "read"}, {"call_id", "c1"}},
       "  → read_file " + std::string(79, 'a') + "é" + std::string(80, 'b') + "  [read · c1]"},
      {"tool.proposed",
       {{"tool", "read_file"}, {"args", args161}, {"risk", "read"}, {"call_id", "c1"}},
       "  → read_file " + std::string(79, 'a') + "é" + std::string(80, 'b') + "…  [read · c1]"},
      {"tool.proposed", JsonValue::object(), "  → ? [unavailable]  [? · ?]"},
      {"policy.decided",
       {{"decision", "allow"}, {"grant_id", "g_1"}},
       "    policy: allowed by grant g_1"},
      {"policy.decided", {{"decision", "allow"}, {"grant_id", nullptr}}, "    policy: allowed"},
      {"policy.decided",
       {{"decision", "ask"}, {"reason", "ask mode"}},
       "    policy: needs approval (ask mode)"},
      {"policy.decided", {{"decision", "deny"}}, "    policy: needs approval (?)"},
      {"approval.decided",
       {{"decision", "approve"}, {"approver_key", "k1"}},
       "    approved by key k1"},
      {"approval.decided", {{"decision", "deny"}, {"approver_key", "k1"}}, "    refused by key k1"},
      {"approval.decided", JsonValue::object(), "    refused by key ?"},
      {"tool.denied", {{"reason", "unknown tool `x`"}}, "    not executed: unknown tool `x`"},
      {"tool.finished", {{"ok", true}, {"result", lines}}, "    done\n    one\n    two\n    "},
      {"tool.finished", {{"ok", "true"}, {"result", gone}}, "    failed\n    [redacted]"},
      {"tool.finished", {{"ok", false}}, "    failed\n    [unavailable]"},
      {"tool.finished",
       {{"ok", true}, {"result", r600}},
       "    done\n    " + std::string(599, 'x') + "é"},
      {"tool.finished",
       {{"ok", true}, {"result", r601}},
       "    done\n    é" + std::string(299, 'a') + "\n    … (1 characters left out) …\n    " + "I" +
           std::string(298, 'z') + "ü"},
      {"tool.interrupted", JsonValue::object(),
       "    interrupted: the process stopped while this was running"},
      {"undo.applied", {{"call_id", "c1"}, {"restored", "a.txt"}}, "  ↺ undone c1: a.txt"},
      {"undo.applied", JsonValue::object(), "  ↺ undone ?: "},
  };
  expect_cases(cases, [&](const Case& c) { return render(c.kind, c.data); });
}

TEST_F(RenderTest, SessionPlanLevelLimitAndVertical) {
  // Missing numbers print as "null". A plan is marked changed for revision 3 but not for 1, 2.0 or
  // -3. Non-string steps show blank, and steps that are not an array show none. Checklist keys
  // come out sorted, with a before b. A non-string step note is dropped. A null vertical name
  // means leaving a vertical. Kinds match by exact case, so "Msg.user" shows nothing.
  const std::vector<Case> cases = {
      {"session.tainted",
       {{"source", "web"}},
       "    ! session now contains untrusted content (web)"},
      {"mode.changed", {{"mode", "ask"}}, "  mode → ask"},
      {"context.compacted",
       {{"up_to_seq", 57}},
       "  ⋯ earlier conversation summarised for the model (events up to #57; the full record is "
       "kept)"},
      {"context.compacted", JsonValue::object(),
       "  ⋯ earlier conversation summarised for the model (events up to #null; the full record "
       "is kept)"},
      {"plan.set",
       {{"revision", 1}, {"steps", {"read", 5, "write"}}},
       "  plan:\n      1. read\n      2. \n      3. write"},
      {"plan.set", {{"revision", 3}, {"steps", {"a"}}}, "  plan (changed):\n      1. a"},
      {"plan.set", {{"revision", 2.0}, {"steps", JsonValue::array()}}, "  plan:\n"},
      {"plan.set", {{"revision", -3}, {"steps", "a"}}, "  plan:\n"},
      {"step.updated",
       {{"step", 2}, {"status", "in_progress"}, {"note", "half"}},
       "  ▸ step 2 in progress: half"},
      {"step.updated", {{"status", "done"}, {"note", 1}}, "  ▸ step null done"},
      {"level.changed",
       {{"level", "hands_on"}, {"checklist", {{"b", "yes"}, {"a", 1}}}},
       "  ▲ activity level: hands_on\n      a: \n      b: yes"},
      {"level.changed",
       {{"level", "l"}, {"checklist", JsonValue::object()}},
       "  ▲ activity level: l"},
      {"limit.set", {{"scope", "day"}}, "  limit for day set"},
      {"limit.reached",
       {{"scope", "day"}, {"action", "stop"}, {"why", "cost 5 of 4"}},
       "  ■ stopped: spending limit for day reached (cost 5 of 4). Nothing more was sent to "
       "the model."},
      {"limit.reached",
       {{"scope", "day"}, {"action", "warn"}},
       "  ! spending limit for day passed (). Carrying on, as the limit only warns."},
      {"vertical.installed", {{"name", "law"}, {"version", "1.0"}}, "  vertical law@1.0 installed"},
      {"vertical.activated",
       {{"name", "law"}, {"version", "1.0"}},
       "  working inside the `law` vertical, version 1.0"},
      {"vertical.activated", {{"name", nullptr}}, "  no longer inside a vertical"},
      {"run.started", {{"run", "run_1"}}, std::nullopt},
      // Of a run's ends, only the one a start records for a run cut off is read.
      {"run.ended", {{"run", "run_1"}, {"outcome", "done"}}, std::nullopt},
      {"run.ended", {{"run", "run_1"}, {"outcome", "failed"}, {"error", "e"}}, std::nullopt},
      {"run.ended", {{"run", "run_1"}, {"outcome", 5}}, std::nullopt},
      {"run.ended",
       {{"run", "run_1"}, {"outcome", "interrupted"}},
       "Interrupted: the application closed before this run ended."},
      {"ledger.genesis", JsonValue::object(), std::nullopt},
      {"approval.requested", JsonValue::object(), std::nullopt},
      {"Msg.user", JsonValue::object(), std::nullopt},
      {"made.up", JsonValue::object(), std::nullopt},
  };
  expect_cases(cases, [&](const Case& c) { return render(c.kind, c.data); });

  JsonValue started = {{"workspace", "/home/u/p"}, {"mode", "ask"}};
  // The session shown comes from the event itself, not from its data.
  EXPECT_EQ(render("session.started", started), "session s_1 · /home/u/p · mode ask");
  // With no session and empty data, each field falls back to "?".
  EXPECT_EQ(render("session.started", JsonValue::object(), std::nullopt), "session ? · ? · mode ?");
}

}  // namespace
}  // namespace brenvik::agent
