// A run whose events the store cannot write (its disk is full while the model streams): the "run"
// notice carries the store's error, and the run's end is recorded as failed with that error once
// the store writes again in the same process, or ended at the next start at the latest. The model
// is a real OpenAI-compatible server on 127.0.0.1; SQLite itself refuses to grow the database.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/http/tests/test_server.h"
#include "core/providers/openai.h"
#include "daemon/cut_off_runs.h"
#include "daemon/tests/server_fixture.h"
#include "store/append.h"

namespace brenvik::daemon::testing {
namespace {

using brenvik::testing::TestServer;

constexpr std::string_view kFull = "database: database or disk is full";

std::string chunk(const std::string& delta_member) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{" + delta_member + "}}]}\n\n";
}

class UnrecordedEndTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Streams its first words, then holds the rest of the answer until the test lets it go.
    m_model.server().Post(
        "/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
          res.set_chunked_content_provider(
              "text/event-stream", [this](size_t, httplib::DataSink& sink) {
                std::string first = chunk(R"("content":"streamed words")");
                sink.write(first.data(), first.size());
                {
                  std::unique_lock lock(m_mutex);
                  m_go.wait(lock, [this] { return m_answer; });
                }
                std::string rest =
                    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":"
                    "\"stop\"}]}\n\ndata: [DONE]\n\n";
                sink.write(rest.data(), rest.size());
                sink.done();
                return true;
              });
        });
    m_model.start();
    auto model = std::make_shared<providers::OpenAiCompatibleProvider>(m_model.url(), std::nullopt);
    m_host->set([&](TestHost& h) { h.provider = model; });
    // Every ledger row grows the database by many pages: a connection that may not grow it
    // cannot record anything.
    auto made = m_store->read([&](sql::Connection& c) -> Result<void> {
      TRY(c.exec("CREATE TABLE filler (bytes BLOB)"));
      TRY(
          c.exec("CREATE TRIGGER grow BEFORE INSERT ON ledger"
                 " BEGIN INSERT INTO filler VALUES (zeroblob(200000)); END"));
      return {};
    });
    ASSERT_TRUE(made) << made.error().message();
  }

  void TearDown() override {
    answer();
    ServerTest::TearDown();
  }

  // Whether the store's connection may grow the database.
  void set_full(bool full) {
    auto done = m_store->read([&](sql::Connection& c) -> Result<void> {
      TRY(c.exec(full ? "PRAGMA max_page_count = 1" : "PRAGMA max_page_count = 1073741823"));
      return {};
    });
    ASSERT_TRUE(done) << done.error().message();
  }

  void answer() {
    {
      std::lock_guard lock(m_mutex);
      m_answer = true;
    }
    m_go.notify_all();
  }

  // Starts a run whose model streams while the store is full; returns its notices up to its
  // "run" notice.
  std::vector<JsonValue> run_into_a_full_store(const std::string& session) {
    {
      std::lock_guard lock(m_mutex);
      m_answer = false;  // a run before this one was let go
    }
    EXPECT_TRUE(m_server->start_run(session, "hi"));
    std::vector<JsonValue> seen = m_reader->until("partial", session);
    set_full(true);
    answer();
    std::vector<JsonValue> rest = m_reader->until("run", session);
    seen.insert(seen.end(), rest.begin(), rest.end());
    return seen;
  }

  // The run of the session's latest start, and the data of its latest end.
  std::string run_of(const std::string& session) {
    return latest_session_event(*m_store, session, "run.started").value()->data["run"];
  }
  JsonValue end_data(const std::string& session) {
    return latest_session_event(*m_store, session, "run.ended").value()->data;
  }

  std::vector<std::string> kinds(Store& store, const std::string& session) {
    std::vector<std::string> out;
    std::vector<StoredEvent> events = events_since(store, session, 0).value();
    for (const StoredEvent& e : events)
      out.push_back(e.kind);
    return out;
  }

  TestServer m_model;
  std::mutex m_mutex;
  std::condition_variable m_go;
  bool m_answer = false;
};

TEST_F(UnrecordedEndTest, TheEndIsRecordedAsFailedOnceTheStoreWritesAgain) {
  std::string session = new_session();
  std::vector<JsonValue> notices = run_into_a_full_store(session);
  EXPECT_EQ(notices.back(),
            (JsonValue{{"event", "run"}, {"error", std::string(kFull)}, {"session", session}}));
  EXPECT_EQ(kinds(*m_store, session),
            (std::vector<std::string>{"session.started", "msg.user", "run.started"}));
  EXPECT_FALSE(m_server->is_session_running(session));

  // Nothing else happens: the server records the end by itself, and announces it.
  set_full(false);
  std::vector<JsonValue> after;
  for (JsonValue notice = m_reader->next(); !notice.is_null(); notice = m_reader->next()) {
    after.push_back(notice);
    if (notice.value("kind", "") == "run.ended")
      break;
  }
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back()["event"], "ledger");
  EXPECT_EQ(after.back()["session"], session);
  EXPECT_EQ(of_event(after, "run").size(), 0u);  // the window was told already
  EXPECT_EQ(kinds(*m_store, session),
            (std::vector<std::string>{"session.started", "msg.user", "run.started", "run.ended"}));
  EXPECT_EQ(
      end_data(session),
      (JsonValue{{"error", std::string(kFull)}, {"outcome", "failed"}, {"run", run_of(session)}}));
  EXPECT_FALSE(session_run_open(*m_store, session).value());
  EXPECT_TRUE(verify_ledger(*m_store).has_value());
}

// The person sends again once there is room: the run left without its end is ended before the
// new message, so that a later start has nothing left to end and the transcript no run cut off.
TEST_F(UnrecordedEndTest, TheSessionsNextRunEndsTheRunLeftOpenFirst) {
  std::string session = new_session();
  run_into_a_full_store(session);
  const std::string run = run_of(session);
  // Still full: the message is refused with the store's error, and nothing is recorded.
  auto refused = m_server->start_run(session, "again");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kFull);
  EXPECT_EQ(kinds(*m_store, session).size(), 3u);

  set_full(false);
  m_host->set([](TestHost& h) { h.provider = nullptr; });
  script(JsonValue::array({{{"text", "answered"}}}));
  ASSERT_TRUE(m_server->start_run(session, "again"));
  EXPECT_EQ(m_reader->until("run", session).back()["outcome"], "Done");
  EXPECT_EQ(kinds(*m_store, session),
            (std::vector<std::string>{"session.started", "msg.user", "run.started", "run.ended",
                                      "msg.user", "run.started", "model.response", "run.ended"}));
  std::vector<StoredEvent> events = events_since(*m_store, session, 0).value();
  EXPECT_EQ(events[3].data,
            (JsonValue{{"error", std::string(kFull)}, {"outcome", "failed"}, {"run", run}}));

  m_reader.reset();
  m_server.reset();
  Store again = open_store(m_db, brenvik::testing::key_from_byte('1')).value();
  std::unique_ptr<HomeLock> lock = HomeLock::acquire(m_home).value();
  lock->share();
  EXPECT_EQ(end_cut_off_runs(again, *lock).value(), std::vector<std::string>{});
  EXPECT_EQ(kinds(again, session).size(), 8u);
}

// The application closes: with room again the going server records the end it kept; still
// full, the next start ends the run as cut off, once.
TEST_F(UnrecordedEndTest, TheEndIsRecordedWhenTheServerGoesOrAtTheNextStart) {
  struct Case {
    const char* name;
    bool room_before_close;
    JsonValue end;  // "run" is added
    bool ended_at_start;
  };
  const std::vector<Case> cases = {
      {"room again before the close",
       true,
       {{"error", std::string(kFull)}, {"outcome", "failed"}},
       false},
      {"full until the close", false, {{"outcome", "interrupted"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_full(false);
    start_server();
    std::string session = new_session();
    run_into_a_full_store(session);
    if (c.room_before_close)
      set_full(false);
    m_reader.reset();
    m_server.reset();

    // The next start, on a connection of its own that may grow the database.
    Store again = open_store(m_db, brenvik::testing::key_from_byte('1')).value();
    std::unique_ptr<HomeLock> lock = HomeLock::acquire(m_home).value();
    lock->share();
    EXPECT_EQ(end_cut_off_runs(again, *lock).value(),
              c.ended_at_start ? std::vector<std::string>{session} : std::vector<std::string>{});
    EXPECT_EQ(end_cut_off_runs(again, *lock).value(), std::vector<std::string>{});
    EXPECT_EQ(kinds(again, session), (std::vector<std::string>{"session.started", "msg.user",
                                                               "run.started", "run.ended"}));
    JsonValue end = c.end;
    end["run"] = run_of(session);
    EXPECT_EQ(end_data(session), end);
  }
}

}  // namespace
}  // namespace brenvik::daemon::testing
