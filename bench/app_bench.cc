// The local request API: the resident memory of a core that has answered one `status`, beside
// the sqlite3 program reading the same database; what the dispatcher adds to a request, beside
// calling the service (and writing its reply) directly; and `mcp.add` of the scripted stdio
// stand-in server, beside connecting to the same server and closing again. The session list,
// whose rows keep whether a schedule started them and when someone last wrote in them, beside
// the previous way of reading both from the ledger for every row.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "app/dispatcher.h"
#include "app/local_api.h"
#include "bench/bench_scratch.h"
#include "core/mcp/mcp_client.h"
#include "core/sandbox/helper.h"
#include "ledger/event.h"
#include "ledger/event_kinds.h"
#include "ledger/risk.h"
#include "store/append.h"
#include "store/grants.h"
#include "store/sessions.h"

namespace brenvik::bench {
namespace {

constexpr int kSessions = 1000;

// The peak resident memory of a process in MB, from its /proc status (VmHWM); -1 when unknown.
double peak_rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return -1;
}

// Starts the program with pipes on its standard input and output, writes `input`, reads one
// line of its answer, and takes its peak memory while it still runs; then closes its input and
// waits for it.
double measure(const std::vector<std::string>& words, const std::string& input) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0)
    return -1;
  pid_t child = ::fork();
  if (child < 0)
    return -1;
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    std::vector<char*> argv;
    for (const std::string& word : words)
      argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  (void)!::write(in[1], input.data(), input.size());
  char byte = 0;
  while (::read(out[0], &byte, 1) == 1 && byte != '\n') {
  }
  double mb = peak_rss_mb(child);
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return mb;
}

std::shared_ptr<app::LocalApi> create_local_api_or_die(const std::filesystem::path& home) {
  auto api = app::create_local_api(home, app::EventSink());
  if (!api)
    fatal(api.error().message());
  return *api;
}

// The measured child: builds the core on the data home, answers one `status`, says so and waits
// for its input to close.
int core_child(const char* home) {
  auto api = create_local_api_or_die(home);
  auto reply = app::handle_local_request(*api, "status", JsonValue());
  std::puts(reply ? "ready" : "failed");
  std::fflush(stdout);
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {
  }
  return reply ? 0 : 1;
}

struct Fixture {
  std::filesystem::path home = scratch() / "home";
  std::shared_ptr<app::LocalApi> api;
  std::string session;
  Fixture() {
    std::filesystem::create_directories(home);
    api = create_local_api_or_die(home);
    for (int i = 0; i < kSessions; ++i) {
      auto made = start_session(api->store(), "t" + std::to_string(i), home.string(), kModeAsk,
                                "mock", "demo");
      if (!made)
        fatal(made.error().message());
      session = made->id;
      // Every session written in once, as the person does.
      if (!append_blob_event(api->store(), session, kind::kMsgUser, kActorHuman, "content", "hello",
                             JsonValue::object()))
        fatal("cannot write in a session");
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SessionsThroughDispatcher(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto reply = app::handle_local_request(*f.api, "sessions", JsonValue());
    std::string text = reply->dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SessionsThroughDispatcher)->Unit(benchmark::kMillisecond);

void BM_ListSessionsAndReply(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto sessions = list_sessions(f.api->store());
    JsonValue reply = JsonValue::array();
    for (const Session& session : *sessions)
      reply.push_back(session.to_value());
    std::string text = reply.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ListSessionsAndReply)->Unit(benchmark::kMillisecond);

// The list as it was read before: the same rows, each with two lookups in the ledger.
void BM_ListSessionsFromTheLedger(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string sql =
      "SELECT id, title, workspace, mode, provider, model, tainted, created_at, updated_at, "
      "EXISTS (SELECT 1 FROM ledger WHERE ledger.session_id = sessions.id AND ledger.kind = '" +
      std::string(kind::kScheduleFired) +
      "'), (SELECT MAX(seq) FROM ledger WHERE ledger.session_id = sessions.id AND ledger.kind "
      "IN ('" +
      std::string(kind::kSessionStarted) + "', '" + std::string(kind::kMsgUser) +
      "')) FROM sessions ORDER BY updated_at DESC";
  for (auto _ : state) {
    auto sessions = f.api->store().read([&](sql::Connection& conn) -> Result<std::vector<Session>> {
      auto stmt = TRY(conn.cached(sql));
      std::vector<Session> rows;
      while (TRY(stmt.step())) {
        Session row{stmt.column_text(0),     stmt.column_text(1), stmt.column_text(2),
                    stmt.column_text(3),     stmt.column_text(4), stmt.column_text(5),
                    stmt.column_int(6) != 0, stmt.column_int(7),  stmt.column_int(8)};
        row.scheduled = stmt.column_int(9) != 0;
        row.last_user_seq = static_cast<uint64_t>(stmt.column_int(10));
        rows.push_back(std::move(row));
      }
      return rows;
    });
    JsonValue reply = JsonValue::array();
    for (const Session& session : *sessions)
      reply.push_back(session.to_value());
    std::string text = reply.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ListSessionsFromTheLedger)->Unit(benchmark::kMillisecond);

// `busy` through the dispatcher (the parameter read, the table look-up, the reply) beside asking
// the session server itself.
// A second core on its own data home holding kSessions grants (one per session count, so both
// lists are of a size).
struct GrantFixture {
  std::filesystem::path home = scratch() / "grants-home";
  std::shared_ptr<app::LocalApi> api;
  GrantFixture() {
    std::filesystem::create_directories(home);
    api = create_local_api_or_die(home);
    for (int i = 0; i < kSessions; ++i) {
      auto made = issue_grant(
          api->store(), Scope{Scope::Path{"/home/user/work/" + std::to_string(i), i % 2 == 0}},
          std::nullopt, std::nullopt);
      if (!made)
        fatal(Error(made.error()).message());
    }
  }
};

GrantFixture& grant_fixture() {
  static GrantFixture f;
  return f;
}

void BM_GrantsThroughDispatcher(benchmark::State& state) {
  GrantFixture& f = grant_fixture();
  for (auto _ : state) {
    auto reply = app::handle_local_request(*f.api, "grants", JsonValue());
    if (!reply)
      fatal(reply.error().message());
    std::string text = reply->dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GrantsThroughDispatcher)->Unit(benchmark::kMillisecond);

void BM_ListGrantsAndReply(benchmark::State& state) {
  GrantFixture& f = grant_fixture();
  for (auto _ : state) {
    auto grants = list_grants(f.api->store());
    JsonValue reply = JsonValue::array();
    for (const Grant& grant : *grants)
      reply.push_back(*grant_to_value(grant));
    std::string text = reply.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ListGrantsAndReply)->Unit(benchmark::kMillisecond);

void BM_BusyThroughDispatcher(benchmark::State& state) {
  Fixture& f = fixture();
  const JsonValue params{{"session", f.session}};
  for (auto _ : state) {
    auto reply = app::handle_local_request(*f.api, "busy", params);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_BusyThroughDispatcher);

void BM_IsSessionRunning(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    bool busy = f.api->server().is_session_running(f.session);
    benchmark::DoNotOptimize(busy);
  }
}
BENCHMARK(BM_IsSessionRunning);

// The scripted stand-in server of the MCP client's tests; both cases leave out without it.
const std::string kPython = "/usr/bin/python3";
const std::string kStandIn = BRENVIK_SOURCE_DIR "/core/mcp/tests/stand_in_server.py";

bool stand_in_present() {
  return ::access(kPython.c_str(), X_OK) == 0 && std::filesystem::exists(kStandIn);
}

// A third core on its own data home, already past its first request; every `mcp.add` names the
// same server, so each one replaces the last.
struct McpFixture {
  std::filesystem::path home = scratch() / "mcp-home";
  std::shared_ptr<app::LocalApi> api;
  McpFixture() {
    std::filesystem::create_directories(home);
    api = create_local_api_or_die(home);
    if (!app::handle_local_request(*api, "status", JsonValue()))
      fatal("status failed");
  }
};

McpFixture& mcp_fixture() {
  static McpFixture f;
  return f;
}

void BM_McpAddThroughDispatcher(benchmark::State& state) {
  McpFixture& f = mcp_fixture();
  const JsonValue params{{"command", JsonValue::array({kPython, kStandIn, "plain"})},
                         {"name", "stand-in"}};
  for (auto _ : state) {
    auto reply = app::handle_local_request(*f.api, "mcp.add", params);
    if (!reply) {
      state.SkipWithError(reply.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(reply);
  }
}

// The client's own connect (initialize, notifications/initialized, tools/list), then the close.
void BM_McpConnectAndClose(benchmark::State& state) {
  McpServerConfig server;
  server.command = kPython;
  server.args = {kStandIn, "plain"};
  for (auto _ : state) {
    auto client = McpClient::connect("stand-in", server);
    if (!client) {
      state.SkipWithError(client.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(client->tools().size());
  }
}

void print_memory() {
  std::filesystem::path home = scratch() / "memory";
  std::filesystem::create_directories(home);
  double ours = measure({program_invocation_name, "--core-child", home.string()}, "");
  double sqlite = measure({"sqlite3", (home / "brenvik.db").string()},
                          "SELECT count(*), max(seq) FROM ledger;\n");
  std::printf("resident memory after create_local_api and one status: %.1f MB (goal at most 30)\n",
              ours);
  std::printf("sqlite3 reading the same database:                      %.1f MB\n", sqlite);
}

}  // namespace
}  // namespace brenvik::bench

int main(int argc, char** argv) {
  brenvik::sandbox::run_sandbox_helper_if_requested(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "--core-child") == 0)
    return brenvik::bench::core_child(argv[2]);
  brenvik::bench::ScratchCleanup cleanup;
  if (brenvik::bench::stand_in_present()) {
    benchmark::RegisterBenchmark("BM_McpAddThroughDispatcher",
                                 brenvik::bench::BM_McpAddThroughDispatcher)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_McpConnectAndClose", brenvik::bench::BM_McpConnectAndClose)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  } else {
    std::printf("mcp.add left out: needs %s and %s\n", brenvik::bench::kPython.c_str(),
                brenvik::bench::kStandIn.c_str());
  }
  return brenvik::bench::run_benchmarks(argc, argv, [](const brenvik::bench::BaselineReporter& r) {
    r.print_ratio("BM_SessionsThroughDispatcher", "BM_ListSessionsAndReply");
    r.print_ratio("BM_ListSessionsAndReply", "BM_ListSessionsFromTheLedger");
    std::printf("(the list kept in the rows beside the previous way, read from the ledger)\n");
    r.print_ratio("BM_GrantsThroughDispatcher", "BM_ListGrantsAndReply");
    std::printf("(goal for sessions and grants: at most 1.1x)\n");
    r.print_ratio("BM_BusyThroughDispatcher", "BM_IsSessionRunning");
    r.print_ratio("BM_McpAddThroughDispatcher", "BM_McpConnectAndClose");
    brenvik::bench::print_memory();
  });
}
