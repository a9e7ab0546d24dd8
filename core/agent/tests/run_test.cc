#include "core/agent/run.h"

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/id.h"
#include "core/agent/compaction.h"
#include "core/agent/conversation.h"
#include "core/agent/turn_loop.h"
#include "core/tools/builtin_tools.h"
#include "core/tools/preview.h"
#include "ledger/hash.h"
#include "store/append.h"
#include "store/approvals.h"
#include "store/sessions.h"
#include "store/tests/test_store.h"
#include "store/tool_calls.h"

namespace brenvik::agent {
namespace {

using Answer =
    std::function<Result<providers::ChatResponse>(const providers::TextSink&, std::stop_token)>;

// Answers each request with the next scripted function and keeps the requests.
class FakeProvider final : public providers::Provider {
 public:
  explicit FakeProvider(std::vector<Answer> answers) : m_answers(answers.begin(), answers.end()) {}
  std::string_view name() const override { return "fake"; }
  Result<providers::ChatResponse> stream(const providers::ChatRequest& request,
                                         const providers::TextSink& sink,
                                         std::stop_token stop) override {
    requests.push_back(request);
    if (m_answers.empty())
      return fail("no more answers");
    Answer next = std::move(m_answers.front());
    m_answers.pop_front();
    return next(sink, stop);
  }
  std::vector<providers::ChatRequest> requests;

 private:
  std::deque<Answer> m_answers;
};

Answer text(std::string words) {
  return
      [words](const providers::TextSink& sink, std::stop_token) -> Result<providers::ChatResponse> {
        sink(words);
        providers::ChatResponse answer;
        answer.parts.push_back(TextPart{words});
        answer.stop = "end";
        answer.model = "m";
        return answer;
      };
}

Answer tool_call(std::string id) {
  return [id](const providers::TextSink&, std::stop_token) -> Result<providers::ChatResponse> {
    providers::ChatResponse answer;
    answer.parts.push_back(ToolUsePart{id, "no_such_tool", JsonValue{{"a", 1}}});
    answer.stop = "tool_use";
    answer.model = "m";
    return answer;
  };
}

// Answers with one call of the tool.
Answer call(std::string id, std::string tool, JsonValue input) {
  return [=](const providers::TextSink&, std::stop_token) -> Result<providers::ChatResponse> {
    providers::ChatResponse answer;
    answer.parts.push_back(ToolUsePart{id, tool, input});
    answer.stop = "tool_use";
    answer.model = "m";
    return answer;
  };
}

// Approves every request with this computer's key.
class ApprovingWaiter final : public ApprovalWaiter {
 public:
  explicit ApprovingWaiter(Store store) : m_store(std::move(store)) {}
  ApprovalOutcome wait(const Approval& approval, std::stop_token) override {
    return Decided{sign_decision(m_store.signing_key(), approval.request_hash, Decision::Approve)};
  }

 private:
  Store m_store;
};

class RunTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    m_session = start_session(store(), "t", "/w", "ask", "mock", "session-model").value().id;
  }

  Agent& agent(std::vector<Answer> answers) {
    m_provider = std::make_shared<FakeProvider>(std::move(answers));
    m_agent = Agent::make(store(), m_provider, nullptr, m_dir.path()).value();
    m_agent->on_event = [this](const StoredEvent& e) { m_published.push_back(e); };
    m_agent->on_partial = [this](const std::string& session, std::string_view fragment) {
      EXPECT_EQ(session, m_session);
      m_partials.emplace_back(fragment);
    };
    return *m_agent;
  }

  // Runs one statement on the store's own connection.
  void exec(const std::string& statement) {
    auto done = store().read([&](sql::Connection& c) -> Result<void> {
      TRY(c.exec(statement));
      return {};
    });
    ASSERT_TRUE(done) << done.error().message();
  }

  std::vector<StoredEvent> events() {
    auto all = events_since(store(), m_session, 0).value();
    all.erase(all.begin());  // session.started
    return all;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : events())
      out.push_back(e.kind);
    return out;
  }

  std::string m_session;
  std::shared_ptr<FakeProvider> m_provider;
  std::unique_ptr<Agent> m_agent;
  std::vector<StoredEvent> m_published;
  std::vector<std::string> m_partials;
};

TEST_F(RunTest, AnAnswerEndsTheRunAndTheHookGetsExactlyItsEvents) {
  // Events of another session in between are never handed over.
  std::string other = start_session(store(), "o", "/o", "ask", "mock", "m").value().id;
  Agent& a = agent({text("hello there")});
  ASSERT_TRUE(append_event(store(), other, "note.other", "system", JsonValue::object()));
  auto outcome = run_user_message(a, m_session, "hi", {});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, RunOutcome::Done);
  EXPECT_EQ(kinds(),
            (std::vector<std::string>{"msg.user", "run.started", "model.response", "run.ended"}));
  EXPECT_EQ(m_published, events());
  EXPECT_EQ(m_partials, (std::vector<std::string>{"hello there"}));

  ASSERT_EQ(m_provider->requests.size(), 1u);
  const providers::ChatRequest& request = m_provider->requests[0];
  EXPECT_EQ(request.model, "session-model");
  EXPECT_TRUE(request.system.starts_with(
      "You are Brenvik, an AI agent working on the user's own machine.\nWorkspace: /w\n"
      "Permission mode: ask\n\n"));
  EXPECT_EQ(request.messages, (std::vector<Message>{Message{Role::User, {TextPart{"hi"}}}}));
  EXPECT_EQ(request.tools.size(), tools::builtin_tool_specs().size());
  EXPECT_EQ(request.max_tokens, 16000u);
}

TEST_F(RunTest, ExceptionsBelowTheRunAreRecordedAsFailures) {
  struct Case {
    std::string name;
    std::function<void(Agent&)> rig;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"throwing event hook",
       [](Agent& a) {
         a.on_event = [](const StoredEvent&) { throw std::runtime_error("hook broke"); };
       },
       {"msg.user", "run.started", "run.ended"}},
      {"throwing partial hook",
       [](Agent& a) {
         a.on_partial = [](const std::string&, std::string_view) {
           throw std::runtime_error("hook broke");
         };
       },
       {"msg.user", "run.started", "run.ended"}},
      {"JSON type error in the provider",
       [](Agent& a) {
         a.provider = std::make_shared<FakeProvider>(std::vector<Answer>{
             [](const providers::TextSink&, std::stop_token) -> Result<providers::ChatResponse> {
               JsonValue number = 5;
               std::string never = number.get<std::string>();
               return fail(never);
             }});
       },
       {"msg.user", "run.started", "run.ended"}},
  };
  for (const auto& c : cases) {
    open_fresh();
    SetUp();
    Agent& a = agent({text("words")});
    c.rig(a);
    auto outcome = run_user_message(a, m_session, "hi", {});
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_TRUE(outcome.error().message().starts_with("the run failed on an internal error: "))
        << outcome.error().message();
    EXPECT_EQ(kinds(), c.kinds) << c.name;
    JsonValue ended = events().back().data;
    EXPECT_EQ(ended["outcome"], "failed") << c.name;
    EXPECT_EQ(ended["error"], outcome.error().message()) << c.name;
  }
}

TEST_F(RunTest, AFailureOf500CharactersIsCutTo300InTheLedger) {
  std::string message;
  for (int i = 0; i < 250; ++i)
    message += "é!";
  Agent& a =
      agent({[&](const providers::TextSink&, std::stop_token) -> Result<providers::ChatResponse> {
        return fail(message);
      }});
  auto outcome = run_user_message(a, m_session, "hi", {});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), message);
  auto all = events();
  ASSERT_EQ(kinds(),
            (std::vector<std::string>{"msg.user", "run.started", "model.failed", "run.ended"}));
  std::string cut = message.substr(0, 450);  // 150 × "é!" is 300 characters
  EXPECT_EQ(all[2].data["error"], cut);
  EXPECT_EQ(all[2].data["model"], "session-model");
  EXPECT_EQ(all[3].data["error"], cut);
}

// The store stops writing (its disk is full, or it refuses the end alone): the run's end that it
// could not record is left to the agent's owner with the store's error, and the ledger keeps the
// run open. Real SQLite refuses: the connection may not grow the database, and each ledger row
// grows it.
TEST_F(RunTest, AnEndTheStoreCannotRecordIsLeftToTheAgentsOwner) {
  const std::string full = "database: database or disk is full";
  struct Case {
    std::string name;
    std::vector<std::string> refuse;  // run once the model has begun to answer
    std::vector<std::string> kinds;
    std::optional<RunOutcome> outcome;  // none: the store's error
    std::string error;
  };
  const Case cases[] = {
      {"full while the model streams",
       {"CREATE TRIGGER refuse BEFORE INSERT ON ledger"
        " BEGIN INSERT INTO filler VALUES (zeroblob(200000)); END",
        "PRAGMA max_page_count = 1"},
       {"msg.user", "run.started"},
       std::nullopt,
       full},
      {"the end alone refused",
       {"CREATE TRIGGER refuse BEFORE INSERT ON ledger WHEN NEW.kind = 'run.ended'"
        " BEGIN SELECT RAISE(ABORT, 'the disk is full'); END"},
       {"msg.user", "run.started", "model.response"},
       RunOutcome::Done,
       "database: the disk is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_fresh();
    SetUp();
    exec("CREATE TABLE filler (bytes BLOB)");
    Agent& a = agent(
        {[&](const providers::TextSink& sink, std::stop_token) -> Result<providers::ChatResponse> {
          for (const std::string& statement : c.refuse)
            exec(statement);
          return text("words")(sink, {});
        }});
    auto outcome = run_user_message(a, m_session, "hi", {});
    if (c.outcome) {
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(*outcome, *c.outcome);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), full);
    }
    EXPECT_EQ(kinds(), c.kinds);
    ASSERT_TRUE(a.unrecorded_end);
    EXPECT_EQ(a.unrecorded_end->run, events()[1].data["run"]);
    EXPECT_EQ(a.unrecorded_end->error.message(), c.error);
    EXPECT_TRUE(session_run_open(store(), m_session).value());
  }
}

TEST_F(RunTest, StopDuringTheStreamLeavesTheRunOpenAndRecordsNothing) {
  std::promise<void> streaming;
  Agent& a = agent({[&](const providers::TextSink& sink,
                        std::stop_token stop) -> Result<providers::ChatResponse> {
    sink("first ");
    streaming.set_value();
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait(lock, stop, [] { return false; });
    return fail("the request was cancelled");
  }});
  std::stop_source stop;
  std::jthread stopper([&] {
    streaming.get_future().wait();
    stop.request_stop();
  });
  auto outcome = run_user_message(a, m_session, "hi", stop.get_token());
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, RunOutcome::Waiting);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"msg.user", "run.started"}));
}

TEST_F(RunTest, AStopThatArrivesWithTheAnswerDropsTheAnswer) {
  std::stop_source stop;
  Agent& a =
      agent({[&](const providers::TextSink&, std::stop_token) -> Result<providers::ChatResponse> {
        stop.request_stop();
        return text("late")([](std::string_view) {}, {});
      }});
  a.on_partial = nullptr;
  EXPECT_EQ(run_user_message(a, m_session, "hi", stop.get_token()), RunOutcome::Waiting);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"msg.user", "run.started"}));
}

TEST_F(RunTest, ResumingReopensOnlyAClosedRun) {
  Agent& first = agent({text("one")});
  ASSERT_TRUE(run_user_message(first, m_session, "hi", {}));
  std::string run = events()[1].data["run"];
  EXPECT_TRUE(run.starts_with("run_"));
  EXPECT_EQ(run.size(), 20u);

  // Closed and already answered: reopened under the same id, done at once without a request.
  Agent& second = agent({});
  EXPECT_EQ(run_session(second, m_session, {}), RunOutcome::Done);
  EXPECT_TRUE(m_provider->requests.empty());
  auto all = events();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[4].kind, "run.started");
  EXPECT_EQ(all[4].data, (JsonValue{{"resumed", true}, {"run", run}}));
  EXPECT_EQ(all[5].data, (JsonValue{{"outcome", "done"}, {"run", run}}));

  // An open run gets no run event of its own.
  ASSERT_TRUE(append_event(store(), m_session, "run.started", "system", {{"run", "run_x"}}));
  Agent& third = agent({});
  EXPECT_EQ(run_session(third, m_session, {}), RunOutcome::Done);
  EXPECT_EQ(kinds().back(), "run.ended");
  EXPECT_EQ(events().back().data["run"], "run_x");
  EXPECT_EQ(events().size(), 8u);
}

TEST_F(RunTest, ASessionThatNeverRanEndsNoRun) {
  ASSERT_TRUE(append_blob_event(store(), m_session, "msg.user", "human", "content", "hi",
                                JsonValue::object()));
  Agent& a = agent({text("answer")});
  EXPECT_EQ(run_session(a, m_session, {}), RunOutcome::Done);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"msg.user", "model.response"}));
}

// A start ended the session's older run as superseded after a newer one had begun, and left the
// newer one open (it still waited for something): that late end says nothing of the newer run, and
// the next message ends it as cut off before its own run begins.
TEST_F(RunTest, ANewMessageEndsARunLeftOpenBeforeALateEndOfAnOlderOne) {
  ASSERT_TRUE(append_event(store(), m_session, "run.started", "system", {{"run", "run_a"}}));
  ASSERT_TRUE(append_event(store(), m_session, "run.started", "system", {{"run", "run_b"}}));
  ASSERT_TRUE(append_event(store(), m_session, "run.ended", "system",
                           {{"outcome", kRunSuperseded}, {"run", "run_a"}}));
  RecordedMessage recorded =
      record_user_message(store(), m_dir.path(), m_session, "one more thing").value();
  std::vector<StoredEvent> all = events();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[3].kind, "run.ended");
  EXPECT_EQ(all[3].data, (JsonValue{{"outcome", kRunCutOff}, {"run", "run_b"}}));
  EXPECT_EQ(all[4].kind, "msg.user");
  EXPECT_EQ(all[5].data, (JsonValue{{"run", recorded.run}}));
  std::vector<UnendedRun> open = runs_without_end(store(), m_session).value();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].run, recorded.run);
}

// A new message finds calls of the last answer without a result, left so by a process that
// stopped in the middle of the answer. Each is closed, in the answer's order, with a result that
// says it did not run, and the message is taken; a call that still waits for a decision (its
// request expired or not) or still runs refuses the message and nothing is recorded.
TEST_F(RunTest, CallsLeftWithoutAResultAreClosedBeforeANewMessage) {
  const std::string not_run = "the process stopped before this ran";
  auto propose = [&](const std::string& session, const std::string& call) {
    ASSERT_TRUE(propose_tool_call(store(), session, call, "write_file",
                                  R"({"content":"x","path":"a.txt"})", "write_reversible"));
  };
  auto allow = [&](const std::string& session, const std::string& call) {
    propose(session, call);
    ASSERT_TRUE(transition_tool_call(store(), call, {"proposed"}, "approved", "policy.decided",
                                     "system", {{"decision", "allow"}, {"grant_id", nullptr}}));
  };
  auto ask = [&](const std::string& session, const std::string& call, int64_t time_to_live) {
    propose(session, call);
    return request_approval(store(), call, time_to_live, JsonValue::object()).value();
  };
  testing::TempDir workspace;  // outside the data home, which the tools keep out of
  // Asked with what the gate shows, and approved by the person while no run waited.
  auto approve = [&](const std::string& session, const std::string& call, int64_t time_to_live) {
    propose(session, call);
    tools::ToolContext context{session, workspace.path(), m_dir.path(), store(),
                               std::make_shared<std::atomic<bool>>(false)};
    tools::CallPreview preview =
        tools::describe_tool_call(context, "write_file", {{"content", "x"}, {"path", "a.txt"}})
            .value();
    JsonValue display = preview.display;
    display["tool"] = "write_file";
    display["risk"] = risk_name(preview.risk);
    Approval asked = request_approval(store(), call, time_to_live, display).value();
    ASSERT_TRUE(decide_approval(
        store(), sign_decision(store().signing_key(), asked.request_hash, Decision::Approve)));
    while (now_ms() <= asked.expires_at && time_to_live < kApprovalTimeToLiveMs)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& session, const std::string& call)> leave;
    // The first call's denial; none: the message is refused, or the call is carried out.
    std::optional<std::string> reason;
    bool carried_out = false;
  };
  const Case cases[] = {
      {"never proposed", [](const std::string&, const std::string&) {}, not_run},
      {"proposed", propose, not_run},
      {"allowed", allow, not_run},
      {"refused while no run waited",
       [&](const std::string& session, const std::string& call) {
         Approval asked = ask(session, call, kApprovalTimeToLiveMs);
         ASSERT_TRUE(decide_approval(
             store(), sign_decision(store().signing_key(), asked.request_hash, Decision::Deny)));
       },
       "the user refused this action"},
      {"waiting for a decision",
       [&](const std::string& session, const std::string& call) {
         ask(session, call, kApprovalTimeToLiveMs);
       },
       std::nullopt},
      // Nobody can decide it any more: refused for that, rather than refusing the message.
      {"waiting on an expired request",
       [&](const std::string& session, const std::string& call) { ask(session, call, -1000); },
       "the approval request expired"},
      {"running",
       [&](const std::string& session, const std::string& call) {
         allow(session, call);
         ASSERT_TRUE(transition_tool_call(store(), call, {"approved"}, "executing", "tool.started",
                                          "agent", JsonValue::object()));
       },
       std::nullopt},
      {"approved by the person while no run waited",
       [&](const std::string& session, const std::string& call) {
         approve(session, call, kApprovalTimeToLiveMs);
       },
       std::nullopt, true},
      // The decision came in time: the request's expiry since changes nothing.
      {"approved by the person, its request expired since",
       [&](const std::string& session, const std::string& call) { approve(session, call, 2000); },
       std::nullopt, true},
      // A service may give a call of another session the same id: that approval is not this one.
      {"approved by the person in another session under the same id",
       [&](const std::string&, const std::string& call) {
         approve(
             start_session(store(), "t", workspace.path().string(), "ask", "mock", "m").value().id,
             call, kApprovalTimeToLiveMs);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string session =
        start_session(store(), "t", workspace.path().string(), "ask", "mock", "m").value().id;
    const std::string first = new_id("call"), second = new_id("call");
    ASSERT_TRUE(append_blob_event(store(), session, "msg.user", "human", "content", "hi",
                                  JsonValue::object()));
    ASSERT_TRUE(append_blob_event(
        store(), session, "model.response", "agent", "content",
        serialize_parts({ToolUsePart{first, "write_file", {{"content", "x"}, {"path", "a.txt"}}},
                         ToolUsePart{second, "list_files", JsonValue::object()}}),
        JsonValue::object()));
    c.leave(session, first);
    const uint64_t head = ledger_head(store()).value().seq;
    auto row = get_tool_call(store(), first);
    const std::string first_state = row ? row->state : "";
    m_published.clear();
    Agent& a = agent({text("answer")});
    a.on_partial = nullptr;  // the fixture's hook expects its own session
    auto outcome = run_user_message(a, session, "again", {});
    EXPECT_EQ(std::filesystem::exists(workspace.path() / "a.txt"), c.carried_out);
    std::filesystem::remove(workspace.path() / "a.txt");
    std::vector<StoredEvent> added = events_since(store(), session, head).value();
    std::vector<std::string> added_kinds;
    for (const StoredEvent& e : added)
      added_kinds.push_back(e.kind);

    if (c.carried_out) {
      // The call that never ran is closed with the message, which is recorded first; the run
      // then carries the approved call out through the gate before it asks the model, which
      // sees both results right after their calls, in the calls' order, then the message.
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(*outcome, RunOutcome::Done);
      ASSERT_EQ(added_kinds, (std::vector<std::string>{
                                 "tool.proposed", "tool.denied", "msg.user", "run.started",
                                 "tool.started", "tool.finished", "model.response", "run.ended"}));
      EXPECT_EQ(m_published, added);
      EXPECT_EQ(added[1].data, (JsonValue{{"call_id", second}, {"reason", not_run}}));
      EXPECT_EQ(added[5].data["call_id"], first);
      EXPECT_EQ(get_tool_call(store(), first).value().state, "finished");
      ASSERT_EQ(m_provider->requests.size(), 1u);
      const std::vector<Message>& shown = m_provider->requests[0].messages;
      ASSERT_GE(shown.size(), 3u);
      EXPECT_EQ(shown[shown.size() - 3].role, Role::Assistant);
      const Message& results = shown[shown.size() - 2];
      ASSERT_EQ(results.parts.size(), 2u);
      EXPECT_EQ(std::get<ToolResultPart>(results.parts[0]).id, first);
      EXPECT_FALSE(std::get<ToolResultPart>(results.parts[0]).is_error);
      EXPECT_EQ(results.parts[1], (Part{ToolResultPart{second, "Not executed: " + not_run, true}}));
      EXPECT_EQ(shown.back(), (Message{Role::User, {TextPart{"again"}}}));
      continue;
    }
    if (!c.reason) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), kActionsWaiting);
      EXPECT_EQ(ledger_head(store()).value().seq, head);
      EXPECT_TRUE(m_published.empty());
      EXPECT_EQ(get_tool_call(store(), first).value().state, first_state);
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, RunOutcome::Done);
    std::vector<std::string> expected = {"tool.denied", "tool.proposed",  "tool.denied", "msg.user",
                                         "run.started", "model.response", "run.ended"};
    if (first_state.empty())
      expected.insert(expected.begin(), "tool.proposed");
    EXPECT_EQ(added_kinds, expected);
    EXPECT_EQ(m_published, added);
    // The call that was never proposed is recorded with the risk the gate would give it.
    size_t at = first_state.empty() ? 2 : 1;
    EXPECT_EQ(added[at].data, (JsonValue{{"args", hash_hex("{}")},
                                         {"call_id", second},
                                         {"risk", "read"},
                                         {"tool", "list_files"}}));
    EXPECT_EQ(added[at - 1].data, (JsonValue{{"call_id", first}, {"reason", *c.reason}}));
    EXPECT_EQ(added[at + 1].data, (JsonValue{{"call_id", second}, {"reason", not_run}}));
    EXPECT_EQ(get_tool_call(store(), first).value().state, "denied");
    EXPECT_EQ(get_tool_call(store(), second).value().state, "denied");

    // The model sees both results, then the message.
    ASSERT_EQ(m_provider->requests.size(), 1u);
    const std::vector<Message>& shown = m_provider->requests[0].messages;
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[shown.size() - 2],
              (Message{Role::User,
                       {ToolResultPart{first, "Not executed: " + *c.reason, true},
                        ToolResultPart{second, "Not executed: " + not_run, true}}}));
    EXPECT_EQ(shown.back(), (Message{Role::User, {TextPart{"again"}}}));
  }
}

// The disk fills while the gate records the first of the answer's two calls: the run fails and
// leaves both without a result. The next message closes them with what became of that run: a run
// recorded as failed once there is room again failed before they ran; only a run that never
// ended, or that a start ended as cut off, had its process stop under it.
TEST_F(RunTest, CallsLeftByARunThatFailedAreClosedAsSuch) {
  const std::string full = "database: database or disk is full";
  struct Case {
    std::string name;
    // What is recorded of the failed run's end once there is room; none: nothing, as after a
    // kill before the end could be recorded.
    std::optional<std::string> end;
    std::string reason;
  };
  const Case cases[] = {
      {"recorded as failed", "failed", "the run failed before this ran"},
      {"ended as cut off by a start", std::string(kRunCutOff),
       "the process stopped before this ran"},
      {"never ended", std::nullopt, "the process stopped before this ran"},
  };
  testing::TempDir workspace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_fresh();
    m_session =
        start_session(store(), "t", workspace.path().string(), "ask", "mock", "m").value().id;
    exec("CREATE TABLE filler (bytes BLOB)");
    const std::string first = new_id("call"), second = new_id("call");
    Agent& failing = agent({[&](const providers::TextSink&, std::stop_token) {
      providers::ChatResponse answer;
      answer.parts = {ToolUsePart{first, "write_file", {{"content", "x"}, {"path", "a.txt"}}},
                      ToolUsePart{second, "list_files", JsonValue::object()}};
      answer.stop = "tool_use";
      answer.model = "m";
      return Result<providers::ChatResponse>(answer);
    }});
    bool filled = false;
    failing.at_step = [&](std::string_view step) {
      if (step != "proposed" || filled)
        return;
      filled = true;
      exec(
          "CREATE TRIGGER grow BEFORE INSERT ON ledger"
          " BEGIN INSERT INTO filler VALUES (zeroblob(200000)); END");
      exec("PRAGMA max_page_count = 1");
    };
    auto failed = run_user_message(failing, m_session, "hi", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), full);
    ASSERT_TRUE(failing.unrecorded_end);
    EXPECT_EQ(get_tool_call(store(), first).value().state, "proposed");

    exec("DROP TRIGGER grow");
    exec("PRAGMA max_page_count = 1073741823");
    const std::string run = failing.unrecorded_end->run;
    if (c.end == "failed") {
      ASSERT_TRUE(end_failed_run(store(), m_session, run, failing.unrecorded_end->error));
    } else if (c.end) {
      ASSERT_TRUE(append_event(store(), m_session, "run.ended", "system",
                               {{"outcome", *c.end}, {"run", run}}));
    }
    const uint64_t head = ledger_head(store()).value().seq;

    Agent& next = agent({text("answer")});
    auto outcome = run_user_message(next, m_session, "again", {});
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, RunOutcome::Done);
    std::vector<JsonValue> denials;
    std::vector<StoredEvent> added = events_since(store(), m_session, head).value();
    for (const StoredEvent& e : added)
      if (e.kind == "tool.denied")
        denials.push_back(e.data);
    EXPECT_EQ(denials, (std::vector<JsonValue>{{{"call_id", first}, {"reason", c.reason}},
                                               {{"call_id", second}, {"reason", c.reason}}}));
    // What the model sees of them, before the message.
    ASSERT_EQ(m_provider->requests.size(), 1u);
    const std::vector<Message>& shown = m_provider->requests[0].messages;
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[shown.size() - 2],
              (Message{Role::User,
                       {ToolResultPart{first, "Not executed: " + c.reason, true},
                        ToolResultPart{second, "Not executed: " + c.reason, true}}}));
    EXPECT_EQ(shown.back(), (Message{Role::User, {TextPart{"again"}}}));
  }
}

TEST_F(RunTest, ToolCallsAreSettledByTheGateAndTheCapStopsTheLoop) {
  std::vector<Answer> answers;
  for (int i = 0; i < 25; ++i)
    answers.push_back(tool_call("call_" + std::to_string(i)));
  Agent& a = agent(answers);
  auto outcome = run_user_message(a, m_session, "loop", {});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "stopped after 40 steps without finishing");
  EXPECT_EQ(m_provider->requests.size(), 20u);
  auto all = events();
  size_t responses = 0, denials = 0;
  for (const auto& e : all) {
    responses += e.kind == "model.response";
    denials += e.kind == "tool.denied";
  }
  EXPECT_EQ(responses, 20u);
  EXPECT_EQ(denials, 20u);
  EXPECT_EQ(all[3].kind, "tool.proposed");
  EXPECT_EQ(all[3].data["risk"], "unknown");
  EXPECT_EQ(all[4].data,
            (JsonValue{{"call_id", "call_0"}, {"reason", "unknown tool `no_such_tool`"}}));
  EXPECT_EQ(all.back().data["error"], "stopped after 40 steps without finishing");
  EXPECT_EQ(m_published, all);

  // The denial reaches the model as the call's result.
  const Message& results = m_provider->requests[1].messages.back();
  EXPECT_EQ(
      results,
      (Message{Role::User,
               {ToolResultPart{"call_0", "Not executed: unknown tool `no_such_tool`", true}}}));
}

TEST_F(RunTest, ACallIdTheServiceRepeatsGetsAFreshOneAndIsSettled) {
  // A service that numbers its calls per answer repeats ids: an earlier answer's, and one twice
  // in a single answer. Left as they are, the old calls would be found and nothing settled, and
  // the session would stay with actions waiting for good.
  auto twice = [](const providers::TextSink&, std::stop_token) -> Result<providers::ChatResponse> {
    providers::ChatResponse answer;
    answer.parts.push_back(ToolUsePart{"call_0", "no_such_tool", JsonValue::object()});
    answer.parts.push_back(ToolUsePart{"call_0", "no_such_tool", JsonValue::object()});
    answer.stop = "tool_use";
    answer.model = "m";
    return answer;
  };
  Agent& a = agent({tool_call("call_0"), text("first"), twice, text("second")});
  ASSERT_EQ(run_user_message(a, m_session, "one", {}).value(), RunOutcome::Done);
  auto outcome = run_user_message(a, m_session, "two", {});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, RunOutcome::Done);

  std::vector<std::string> denied;
  for (const auto& e : events())
    if (e.kind == "tool.denied")
      denied.push_back(e.data["call_id"]);
  ASSERT_EQ(denied.size(), 3u);
  EXPECT_EQ(denied[0], "call_0");
  EXPECT_NE(denied[1], "call_0");
  EXPECT_NE(denied[2], "call_0");
  EXPECT_NE(denied[1], denied[2]);
  // The answer is recorded with the ids its calls were settled under.
  const std::vector<Message>& sent = m_provider->requests.back().messages;
  ASSERT_GE(sent.size(), 2u);
  const Message& answer = sent[sent.size() - 2];
  ASSERT_EQ(answer.parts.size(), 2u);
  EXPECT_EQ(std::get<ToolUsePart>(answer.parts[0]).id, denied[1]);
  EXPECT_EQ(std::get<ToolUsePart>(answer.parts[1]).id, denied[2]);
  EXPECT_EQ(sent.back().parts.size(), 2u);
}

}  // namespace
}  // namespace brenvik::agent

namespace brenvik::agent {
namespace {

TEST_F(RunTest, TheConversationARunKeepsIsTheOneTheLedgerRebuildsAfterEveryStep) {
  namespace fs = std::filesystem;
  // The workspace lies outside the agent's data home, which tools never reach into.
  testing::TempDir outside;
  fs::path workspace = fs::canonical(outside.path()) / "ws";
  fs::create_directories(workspace);
  std::ofstream(workspace / "a.txt") << "alpha";
  const std::string session =
      start_session(store(), "t", workspace.string(), "ask", "mock", "m").value().id;

  // A history of the test's own, brought up to date at every published event.
  SessionHistory history = SessionHistory::read(store(), session).value();
  size_t steps = 0;
  auto compare = [&](const std::string& when) {
    ASSERT_TRUE(history.refresh(store()));
    auto kept = history.conversation(store());
    ASSERT_TRUE(kept) << kept.error().message();
    auto rebuilt = load_conversation(store(), session);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    EXPECT_EQ(serialize_messages(**kept), serialize_messages(*rebuilt)) << when;
  };
  // And each turn request of the run carries what the ledger rebuilds at that moment.
  auto checked = [&](Answer answer) -> Answer {
    return [&, answer](const providers::TextSink& sink, std::stop_token stop) {
      const providers::ChatRequest& request = m_provider->requests.back();
      if (request.system != kSummarySystem) {
        EXPECT_EQ(serialize_messages(request.messages),
                  serialize_messages(load_conversation(store(), session).value()))
            << "request " << m_provider->requests.size();
      }
      return answer(sink, stop);
    };
  };
  auto failing = [](const providers::TextSink&,
                    std::stop_token) -> Result<providers::ChatResponse> {
    return fail("the service is down");
  };
  m_provider = std::make_shared<FakeProvider>(std::vector<Answer>{
      checked(call("c_read", "read_file", {{"path", "a.txt"}})),
      checked(call("c_write", "write_file", {{"path", "b.txt"}, {"content", "beta"}})),
      checked(call("c_none", "no_such_tool", JsonValue::object())),
      checked(text("all done")),
      text("the summary of everything so far"),  // the compaction's request
      checked(failing),
      checked(text("back again")),
  });
  std::unique_ptr<Agent> made =
      Agent::make(store(), m_provider, std::make_shared<ApprovingWaiter>(store()), m_dir.path())
          .value();
  Agent& a = *made;
  a.context_limit = 40;
  a.on_event = [&](const StoredEvent& e) {
    compare("after " + e.kind + " " + std::to_string(++steps));
  };

  EXPECT_EQ(run_user_message(a, session, "read a.txt and write b.txt", {}).value(),
            RunOutcome::Done);
  auto failed = run_user_message(a, session, "and now?", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the service is down");
  EXPECT_EQ(run_session(a, session, {}).value(), RunOutcome::Done);
  compare("at the end");

  std::vector<std::string> kinds;
  std::vector<StoredEvent> all = events_since(store(), session, 0).value();
  for (const StoredEvent& e : all)
    kinds.push_back(e.kind);
  for (const char* kind : {"tool.finished", "approval.decided", "tool.denied", "context.compacted",
                           "model.failed", "run.ended"})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
  EXPECT_EQ(steps, kinds.size() - 1);  // all but session.started
  EXPECT_EQ(m_provider->requests.size(), 7u);
  std::ifstream written(workspace / "b.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "beta");
}

}  // namespace
}  // namespace brenvik::agent
