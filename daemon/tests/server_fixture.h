#pragma once

// A session server over a real store in a temporary folder, a host that serves the scripted
// mock provider, and a reader of the notices.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/id.h"
#include "base/json_reader.h"
#include "core/providers/mock.h"
#include "daemon/session_server.h"
#include "ledger/approval.h"
#include "store/approvals.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"
#include "store/tests/test_store.h"

namespace brenvik::daemon::testing {

using namespace std::chrono_literals;
using brenvik::testing::TempDir;

// A provider whose every call throws, standing in for a fault below the agent.
class ThrowingProvider final : public providers::Provider {
 public:
  std::string_view name() const override { return "mock"; }
  Result<providers::ChatResponse> stream(const providers::ChatRequest&, const providers::TextSink&,
                                         std::stop_token) override {
    throw std::runtime_error("boom");
  }
};

class TestHost final : public AgentHost {
 public:
  Result<std::shared_ptr<providers::Provider>> provider_for_session(
      const Session& session) override {
    std::lock_guard lock(m_mutex);
    if (session.provider != "mock")
      return fail("unknown provider `" + session.provider + "`");
    if (provider_failures > 0) {
      --provider_failures;
      return fail("the provider is gone");
    }
    if (throwing)
      return std::shared_ptr<providers::Provider>(std::make_shared<ThrowingProvider>());
    if (provider)
      return provider;
    auto steps = TRY(providers::parse_script(script));
    return std::shared_ptr<providers::Provider>(
        std::make_shared<providers::MockProvider>(std::move(steps), pause_ms));
  }
  Result<SessionDefaults> session_defaults() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(m_mutex);
      hook = before_defaults;
    }
    if (hook)
      hook();
    std::lock_guard lock(m_mutex);
    if (!model)
      return fail("connect a model first");
    return SessionDefaults{"mock", *model, mode};
  }
  // Asked by the run once its message is recorded, to start its servers: where frame_throws
  // throws.
  std::map<std::string, McpServerConfig> mcp_servers() override {
    std::lock_guard lock(m_mutex);
    if (frame_throws)
      throw std::runtime_error("no home");
    return servers;
  }
  Result<pricing::PriceTable> prices() override {
    std::lock_guard lock(m_mutex);
    if (prices_error)
      return fail(*prices_error);
    return pricing::shipped_prices();
  }

  void set(std::function<void(TestHost&)> change) {
    std::lock_guard lock(m_mutex);
    change(*this);
  }

  // Read under the lock; set through set() once the server runs.
  std::string script = "[]";
  uint64_t pause_ms = 0;
  bool throwing = false;
  // When set, served instead of the scripted mock.
  std::shared_ptr<providers::Provider> provider;
  bool frame_throws = false;
  std::optional<std::string> prices_error;
  std::optional<std::string> model = "mock";
  // The next this many provider_for_session calls fail.
  size_t provider_failures = 0;
  std::string mode = "ask";
  std::map<std::string, McpServerConfig> servers;
  // Runs first in every session_defaults call, outside the host's lock.
  std::function<void()> before_defaults;

 private:
  std::mutex m_mutex;
};

// Reads notices, parsed; a lost count comes as {"lost": n}, a silence as null.
class NoticeReader {
 public:
  explicit NoticeReader(BroadcastReceiver<std::string> rx) : m_rx(std::move(rx)) {}

  JsonValue next(std::chrono::milliseconds timeout = 30s) {
    auto item = m_rx.recv({}, timeout);
    if (item.status == BroadcastStatus::Lost)
      return JsonValue{{"lost", item.lost}};
    if (item.status != BroadcastStatus::Value)
      return nullptr;
    return parse_json(*item.value).value();
  }

  // Every notice up to and including the first of this event (and session when given); the
  // notices end with null when it never came.
  std::vector<JsonValue> until(const std::string& event, const std::string& session = {}) {
    std::vector<JsonValue> seen;
    for (;;) {
      JsonValue notice = next();
      seen.push_back(notice);
      if (notice.is_null())
        return seen;
      if (notice.value("event", "") == event &&
          (session.empty() || notice.value("session", JsonValue()) == session))
        return seen;
    }
  }

 private:
  BroadcastReceiver<std::string> m_rx;
};

inline std::vector<JsonValue> of_event(const std::vector<JsonValue>& notices,
                                       const std::string& event) {
  std::vector<JsonValue> out;
  for (const JsonValue& n : notices)
    if (n.is_object() && n.value("event", "") == event)
      out.push_back(n);
  return out;
}

inline size_t ledger_count(const std::vector<JsonValue>& notices, const std::string& kind) {
  size_t n = 0;
  for (const JsonValue& notice : of_event(notices, "ledger"))
    n += notice["kind"] == kind;
  return n;
}

inline JsonValue write_step(const std::string& path, const std::string& content) {
  return JsonValue{
      {"tools", JsonValue::array({JsonValue{{"name", "write_file"},
                                            {"input", {{"path", path}, {"content", content}}}}})}};
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("BRENVIK_SANDBOX_LAUNCHER", BRENVIK_LAUNCHER, 1);
    m_root = std::filesystem::canonical(m_dir.path());
    m_workspace = m_root / "ws";
    std::filesystem::create_directories(m_workspace);
    // The data home lies beside the workspace: tools never reach into it.
    m_home = m_root / "home";
    std::filesystem::create_directories(m_home);
    m_db = (m_home / "brenvik.db").string();
    auto store = open_store(m_db, brenvik::testing::key_from_byte('1'));
    ASSERT_TRUE(store) << store.error().message();
    m_store.emplace(std::move(*store));
    m_host = std::make_shared<TestHost>();
    start_server();
  }

  void TearDown() override { m_server.reset(); }

  // A new server (after the current one is gone) on the same store, with a reader.
  void start_server() {
    m_reader.reset();
    m_server.reset();
    auto server = SessionServer::create(*m_store, m_home, m_host);
    ASSERT_TRUE(server) << server.error().message();
    m_server = std::move(*server);
    m_reader.emplace(m_server->subscribe());
  }

  std::string new_session(const std::string& mode = "ask", const std::string& provider = "mock") {
    return start_session(*m_store, "t", m_workspace.string(), mode, provider, "mock").value().id;
  }

  void script(const JsonValue& steps, uint64_t pause_ms = 0) {
    std::string text = steps.dump();
    m_host->set([&](TestHost& h) {
      h.script = text;
      h.pause_ms = pause_ms;
    });
  }

  SignedDecision signed_by_us(const std::string& hash, Decision decision = Decision::Approve) {
    return sign_decision(m_store->signing_key(), hash, decision);
  }

  LedgerHead head() { return ledger_head(*m_store).value(); }
  std::vector<Approval> pending() { return pending_approvals(*m_store).value(); }

  // Changes rows behind the store's back: one statement binding a number, then a text if given.
  void change(const std::string& statement, int64_t number, const std::string& text = {}) {
    auto done = m_store->read([&](sql::Connection& c) -> Result<void> {
      auto stmt = TRY(c.prepare(statement));
      TRY(stmt.bind_int(1, number));
      if (!text.empty())
        TRY(stmt.bind_text(2, text));
      TRY(stmt.run());
      return {};
    });
    ASSERT_TRUE(done) << done.error().message();
  }

  TempDir m_dir;
  std::filesystem::path m_root;
  std::filesystem::path m_home;
  std::filesystem::path m_workspace;
  std::string m_db;
  std::optional<Store> m_store;
  std::shared_ptr<TestHost> m_host;
  std::unique_ptr<SessionServer> m_server;
  std::optional<NoticeReader> m_reader;
};

}  // namespace brenvik::daemon::testing
