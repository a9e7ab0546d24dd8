// What a run reads, counted in the database's own steps (whatever statement takes them): a run
// reads its own session's rows, and the record of a new message reads the session's last answer,
// however much else the ledger or the session holds.

#include <sqlite3.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/id.h"
#include "core/agent/run.h"
#include "core/tools/builtin_tools.h"
#include "core/tools/preview.h"
#include "store/append.h"
#include "store/approvals.h"
#include "store/sessions.h"
#include "store/tests/test_store.h"
#include "store/tool_calls.h"

namespace brenvik::agent {
namespace {

// Counts every step of the store's connection's programs while it lives.
class StepCount {
 public:
  explicit StepCount(Store& store) : m_store(store) { watch(&m_steps); }
  ~StepCount() { watch(nullptr); }
  StepCount(const StepCount&) = delete;
  StepCount& operator=(const StepCount&) = delete;

  uint64_t steps() const { return m_steps; }

 private:
  static int tick(void* steps) {
    ++*static_cast<uint64_t*>(steps);
    return 0;
  }
  void watch(uint64_t* steps) {
    auto set = m_store.read([&](sql::Connection& conn) -> Result<void> {
      sqlite3_progress_handler(conn.handle(), 1, steps ? &tick : nullptr, steps);
      return {};
    });
    EXPECT_TRUE(set);
  }

  Store& m_store;
  uint64_t m_steps = 0;
};

// Answers each request with the next answer: a list of calls of list_files, or words.
class ScriptedProvider final : public providers::Provider {
 public:
  explicit ScriptedProvider(std::deque<std::vector<Part>> answers)
      : m_answers(std::move(answers)) {}
  std::string_view name() const override { return "scripted"; }
  Result<providers::ChatResponse> stream(const providers::ChatRequest&,
                                         const providers::TextSink& sink,
                                         std::stop_token) override {
    if (m_answers.empty())
      return fail("no more answers");
    providers::ChatResponse answer;
    answer.parts = std::move(m_answers.front());
    m_answers.pop_front();
    bool calls = false;
    for (const Part& part : answer.parts)
      if (const auto* text = std::get_if<TextPart>(&part))
        sink(text->text);
      else
        calls = true;
    answer.stop = calls ? "tool_use" : "end";
    answer.model = "m";
    return answer;
  }

 private:
  std::deque<std::vector<Part>> m_answers;
};

// Steps a run may take beyond its own rows: the ends of its range reads.
constexpr uint64_t kRangeEnds = 40;

class RunReadsTest : public ::testing::Test {
 protected:
  // A store of its own: only the session of the case, or that session among many others.
  struct Ledger {
    explicit Ledger(const testing::TempDir& dir, const std::string& name)
        : store(open_store(dir.file(name), testing::key_from_byte('1')).value()) {}
    Store store;
    std::string session;
  };

  // Other sessions, each with calls in every state a ledger keeps: finished after the person
  // approved them, approved and not carried out, waiting for a decision, allowed and finished.
  void crowd(Store& store, int sessions, int calls) {
    for (int s = 0; s < sessions; ++s) {
      std::string session =
          start_session(store, "other", m_workspace.path().string(), "ask", "mock", "m").value().id;
      auto written = store.write([&](StoreTransaction& tx) -> Result<void> {
        for (int c = 0; c < calls; ++c) {
          const std::string call = new_id("call");
          const std::string unique = session + "-" + std::to_string(c);
          TRY(append_blob_event(tx, session, "msg.user", "human", "content", "ask " + unique,
                                JsonValue::object()));
          TRY(propose_tool_call(tx, session, call, "read_file",
                                to_json_text(JsonValue{{"path", unique}}), "read"));
          if (c % 4 == 3) {
            TRY(transition_tool_call(tx, call, {"proposed"}, "approved", "policy.decided", "system",
                                     {{"decision", "allow"}, {"grant_id", nullptr}}));
          } else {
            Approval asked = TRY(
                request_approval(tx, call, kApprovalTimeToLiveMs, JsonValue{{"summary", unique}}));
            if (c % 4 == 2)
              continue;  // waits
            TRY(decide_approval(
                tx, sign_decision(store.signing_key(), asked.request_hash, Decision::Approve)));
            if (c % 4 == 1)
              continue;  // approved, not carried out
          }
          TRY(start_tool_call(tx, call, std::nullopt));
          TRY(finish_tool_call(tx, call, true, "result " + unique, std::nullopt,
                               JsonValue::object()));
        }
        return {};
      });
      ASSERT_TRUE(written) << written.error().message();
    }
  }

  // The session of a case with a short history of its own.
  std::string new_session(Store& store) {
    std::string session =
        start_session(store, "t", m_workspace.path().string(), "ask", "mock", "m").value().id;
    EXPECT_TRUE(append_blob_event(store, session, "msg.user", "human", "content", "hello",
                                  JsonValue::object()));
    EXPECT_TRUE(append_blob_event(store, session, "model.response", "agent", "content",
                                  serialize_parts({TextPart{"hello to you"}}),
                                  JsonValue::object()));
    return session;
  }

  // An answer whose call of list_files the person approved while no run waited, left for the
  // next message to carry out.
  void leave_approved_call(Store& store, const std::string& session, const std::string& call) {
    const JsonValue input = JsonValue::object();
    ASSERT_TRUE(append_blob_event(store, session, "model.response", "agent", "content",
                                  serialize_parts({ToolUsePart{call, "list_files", input}}),
                                  JsonValue::object()));
    ASSERT_TRUE(propose_tool_call(store, session, call, "list_files", "{}", "read"));
    tools::ToolContext context{session, m_workspace.path(), m_dir.path(), store,
                               std::make_shared<std::atomic<bool>>(false)};
    tools::CallPreview preview = tools::describe_tool_call(context, "list_files", input).value();
    JsonValue display = preview.display;
    display["tool"] = "list_files";
    display["risk"] = risk_name(preview.risk);
    Approval asked = request_approval(store, call, kApprovalTimeToLiveMs, display).value();
    ASSERT_TRUE(decide_approval(
        store, sign_decision(store.signing_key(), asked.request_hash, Decision::Approve)));
  }

  // The steps of one run of a new message, answered as given.
  uint64_t run_steps(Store& store, const std::string& session,
                     std::deque<std::vector<Part>> answers) {
    auto agent = Agent::make(store, std::make_shared<ScriptedProvider>(std::move(answers)), nullptr,
                             m_dir.path())
                     .value();
    StepCount count(store);
    auto outcome = run_user_message(*agent, session, "go on", {});
    EXPECT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome.value_or(RunOutcome::Waiting), RunOutcome::Done);
    return count.steps();
  }

  testing::TempDir m_dir;
  testing::TempDir m_workspace;
};

TEST_F(RunReadsTest, ARunReadsOnlyItsOwnSessionsRows) {
  struct Case {
    const char* name;
    // Leaves the session as the run finds it; gives the model's answers.
    std::function<std::deque<std::vector<Part>>(Store&, const std::string&)> rig;
  };
  const Case cases[] = {
      {"an answer that calls a tool the policy allows",
       [](Store&, const std::string&) {
         return std::deque<std::vector<Part>>{
             {ToolUsePart{"call_listed", "list_files", JsonValue::object()}}, {TextPart{"listed"}}};
       }},
      {"a call the person approved before the message",
       [this](Store& store, const std::string& session) {
         leave_approved_call(store, session, "call_approved");
         return std::deque<std::vector<Part>>{{TextPart{"carried out"}}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger alone(m_dir, new_id("alone") + ".db");
    Ledger crowded(m_dir, new_id("crowded") + ".db");
    crowd(crowded.store, 30, 20);
    uint64_t steps[2] = {0, 0};
    int at = 0;
    for (Ledger* ledger : {&alone, &crowded}) {
      ledger->session = new_session(ledger->store);
      auto answers = c.rig(ledger->store, ledger->session);
      steps[at++] = run_steps(ledger->store, ledger->session, std::move(answers));
    }
    // A range read of the session's rows may step onto the next session's first index entry
    // to find its end: a step or so per read, where reading the others' 600 calls and their
    // requests takes thousands.
    EXPECT_GT(steps[0], 0u);
    EXPECT_LE(steps[1], steps[0] + kRangeEnds) << "with 30 other sessions of 20 calls each";
  }
}

TEST_F(RunReadsTest, RecordingAMessageReadsTheLastAnswerNotTheHistory) {
  // The same last answer after a short history and after a long one.
  uint64_t steps[2] = {0, 0};
  int at = 0;
  for (int exchanges : {2, 300}) {
    Ledger ledger(m_dir, new_id("history") + ".db");
    std::string session = new_session(ledger.store);
    auto written = ledger.store.write([&](StoreTransaction& tx) -> Result<void> {
      for (int i = 0; i < exchanges; ++i) {
        const std::string call = "call_" + std::to_string(i);
        TRY(append_blob_event(tx, session, "msg.user", "human", "content",
                              "message " + std::to_string(i), JsonValue::object()));
        TRY(append_blob_event(
            tx, session, "model.response", "agent", "content",
            serialize_parts({TextPart{"answer " + std::to_string(i)},
                             ToolUsePart{call, "read_file", JsonValue{{"path", "a.txt"}}}}),
            JsonValue::object()));
        TRY(append_blob_event(tx, session, "tool.finished", "agent", "result",
                              "content " + std::to_string(i), {{"call_id", call}, {"ok", true}}));
      }
      return {};
    });
    ASSERT_TRUE(written) << written.error().message();
    leave_approved_call(ledger.store, session, "call_left");
    StepCount count(ledger.store);
    auto recorded = record_user_message(ledger.store, m_dir.path(), session, "go on");
    ASSERT_TRUE(recorded) << recorded.error().message();
    steps[at++] = count.steps();
  }
  EXPECT_GT(steps[0], 0u);
  EXPECT_EQ(steps[1], steps[0]) << "with 298 more exchanges before the last answer";
}

}  // namespace
}  // namespace brenvik::agent
