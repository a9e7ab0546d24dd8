// The session server end to end: `brenvik-harness server` as a child process, driven through its
// standard input, its lines read back as they come.

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <deque>
#include <iterator>
#include <set>
#include <sstream>

#include "harness/tests/agent_run_support.h"

namespace brenvik::harness_test {
namespace {

using namespace std::chrono_literals;

// One scripted model step: a single write_file call to the given path with the content "x".
json write_call(const std::string& file) {
  return {{"tools", {{{"name", "write_file"}, {"input", {{"path", file}, {"content", "x"}}}}}}};
}

// One running `server`: commands in, lines out.
class ServerProcess {
 public:
  // Starts the harness as `server` with the given words after it; argv points into words, which
  // outlives posix_spawn. Both pipes are close-on-exec, so the child keeps only the copies placed
  // on its 0 and 1. Its standard error goes to /dev/null.
  explicit ServerProcess(std::vector<std::string> words) {
    words.insert(words.begin(), {BRENVIK_HARNESS, "server"});
    std::vector<char*> argv;
    for (auto& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only the writing end of the child's input and the reading end of its
    // output. With the others closed, closing m_in gives the server end of input, and a read sees
    // end of output once the child exits.
    m_in = in[1];
    m_out = out[0];
  }
  // Kills and reaps only a child that close() or kill() has not already waited for; both set m_pid
  // to -1.
  ~ServerProcess() {
    if (m_in >= 0)
      ::close(m_in);
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    ::close(m_out);
  }

  pid_t pid() const { return m_pid; }

  // Sends a command and returns its answer; the notices read meanwhile stay to be read.
  json call(const std::string& cmd, const json& args = json::object()) {
    // Ids start at 1 and rise with each call. Lines read before the one carrying this id, such as
    // events, are queued in m_pending for next(). A null line (output ended, or 30 s of silence)
    // stops the wait and is returned as the answer.
    int id = ++m_ids;
    send({{"id", id}, {"cmd", cmd}, {"args", args}});
    std::deque<json> passed;
    json answer;
    for (;;) {
      answer = read_line();
      if (answer.is_null() || (answer.contains("id") && answer["id"] == id))
        break;
      passed.push_back(answer);
    }
    m_pending.insert(m_pending.end(), passed.begin(), passed.end());
    return answer;
  }
  // The answer's result, or its error as {"error": text}.
  json result(const std::string& cmd, const json& args = json::object()) {
    json answer = call(cmd, args);
    if (answer.contains("result"))
      return answer["result"];
    // An object with neither result nor error gives the "no answer" text.
    return json{{"error", answer.value("error", json("no answer"))}};
  }

  void send(const json& request) {
    std::string line = request.dump() + "\n";
    // The request must go out in one write of the whole line.
    EXPECT_EQ(::write(m_in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // Lines until one matches (included); ends with null when the output ends or stays silent for
  // 30 seconds.
  template <typename F>
  std::vector<json> until(F matches) {
    std::vector<json> seen;
    for (;;) {
      // Reads through next(), so lines queued by call() come before new output.
      json line = next();
      seen.push_back(line);
      if (line.is_null() || matches(line))
        return seen;
    }
  }
  std::vector<json> until_event(const std::string& event) {
    return until([&](const json& l) { return l.value("event", "") == event; });
  }

  // Closes the input and reads everything up to the end; the exit status.
  int close(std::vector<json>* rest = nullptr) {
    ::close(m_in);
    // Marked closed so that the destructor does not close it again.
    m_in = -1;
    // Every remaining line is read, up to the end of output or 30 s of silence, before the child
    // is reaped. A child ended by a signal gives -1.
    for (json line = next(); !line.is_null(); line = next())
      if (rest)
        rest->push_back(line);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void kill() {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    // Cleared so that the destructor does not signal or wait for a reaped pid.
    m_pid = -1;
  }

 private:
  json next() {
    if (!m_pending.empty()) {
      json line = m_pending.front();
      m_pending.pop_front();
      return line;
    }
    return read_line();
  }

  // m_buffer keeps whatever followed the last newline read, so a line split across reads is joined
  // before parsing. json::parse throws on a line that is not JSON.
  json read_line() {
    for (;;) {
      size_t end = m_buffer.find('\n');
      if (end != std::string::npos) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return json::parse(line);
      }
      pollfd p{m_out, POLLIN, 0};
      // Waits up to 30'000 ms; a timeout and a poll error both end with null.
      if (::poll(&p, 1, 30'000) <= 0)
        return nullptr;
      char chunk[4096];
      ssize_t n = ::read(m_out, chunk, sizeof chunk);
      // 0 means end of output: the child closed it, as it does on exiting.
      if (n <= 0)
        return nullptr;
      m_buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  int m_ids = 0;
  std::string m_buffer;
  std::deque<json> m_pending;  // notices read while waiting for an answer
};

// The lines up to the next wait outcome (last).
std::vector<json> until_wait(ServerProcess& server) {
  // Wait outcomes are told apart by their "wait" key, as in {"outcome": "Ended", "wait": hash}.
  return server.until([](const json& l) { return l.contains("wait"); });
}

// Lines without an "event" key give "" and are skipped.
std::vector<json> events_of(const std::vector<json>& lines, const std::string& event) {
  std::vector<json> out;
  for (const json& line : lines)
    if (line.value("event", "") == event)
      out.push_back(line);
  return out;
}

// Process ids of the live children of a process, from each process's own stat line: the
// kernel's per-thread children lists may skip a child while another child of the same thread
// exits. A process that ends meanwhile is passed over.
std::set<pid_t> children_of(pid_t pid) {
  std::set<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // Read through the stream buffer: a read that fails (the process ended) gives no text, where
    // an iterator would throw.
    std::ifstream in(it->path() / "stat");
    std::ostringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    // After the last ')' come the state letter and the parent's pid. For example, "123 (a) b) S 77
    // ..." gives state S and parent 77.
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    // A zombie has exited and only waits to be reaped, so it is not counted as live.
    if (rest >> state >> parent && parent == pid && state != 'Z')
      out.insert(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

class ServerCommand : public AgentRun {
 protected:
  void script(const json& steps) { std::ofstream(path("script.json")) << steps.dump(); }
  std::vector<std::string> words(std::vector<std::string> extra = {}) {
    // Every server gets the same data folder and script file, with the extra words after them.
    std::vector<std::string> w = {"--data", path("data"), "--script", path("script.json")};
    w.insert(w.end(), extra.begin(), extra.end());
    return w;
  }
  // canonical resolves links such as a linked temp folder, and throws if work does not exist.
  std::string work() { return std::filesystem::canonical(path("work")).string(); }
  // Sessions take mode "ask" unless extra names one; "" comes back when creation fails.
  std::string new_session(ServerProcess& server, json extra = json::object()) {
    extra["workspace"] = work();
    if (!extra.contains("mode"))
      extra["mode"] = "ask";
    json session = server.result("new_session", extra);
    EXPECT_TRUE(session.contains("id")) << session;
    return session.value("id", "");
  }
  int64_t count(const std::string& sql) { return query(sql); }
  // Opened read-only while the server may still be writing; the 10 s busy timeout waits out its
  // locks. Returns the first column of the first row, or -1 when there is no row.
  int64_t query(const std::string& sql) {
    sqlite3* conn = nullptr;
    EXPECT_EQ(
        sqlite3_open_v2(path("data/brenvik.db").c_str(), &conn, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    sqlite3_busy_timeout(conn, 10'000);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return value;
  }
};

TEST_F(ServerCommand, RunsAndTheirRefusals) {
  script(json::array({{{"text", "one two three four"}}}));
  ServerProcess server(words({"--pause-ms", "100"}));
  std::string session = new_session(server);
  std::string stranger = new_session(server, {{"provider", "x"}});

  // start_run answers true at once while the run goes on, so a second start on the same session
  // finds it busy.
  ASSERT_EQ(server.result("start_run", {{"session", session}, {"text", "hi"}}), true);
  EXPECT_EQ(server.result("start_run", {{"session", session}, {"text", "again"}}),
            (json{{"error", "this session is busy"}}));
  EXPECT_EQ(server.result("start_run", {{"session", "s_nope"}}),
            (json{{"error", "not found: session s_nope"}}));
  EXPECT_EQ(server.result("busy", {{"session", "s_nope"}}), false);
  // A session with an unknown provider can be made. Only starting a run on it is refused, and the
  // refusal does not leave it busy.
  EXPECT_EQ(server.result("start_run", {{"session", stranger}, {"text", "hi"}}),
            (json{{"error", "unknown provider `x`"}}));
  EXPECT_EQ(server.result("busy", {{"session", stranger}}), false);

  auto lines = server.until_event("run");
  ASSERT_FALSE(lines.back().is_null());
  EXPECT_EQ(lines.back(), (json{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));
  auto ledger = events_of(lines, "ledger");
  ASSERT_FALSE(ledger.empty());
  // At least one ledger line must arrive before the first partial text.
  auto first_partial = std::find_if(
      lines.begin(), lines.end(), [](const json& l) { return l.value("event", "") == "partial"; });
  ASSERT_NE(first_partial, lines.end());
  EXPECT_FALSE(events_of({lines.begin(), first_partial}, "ledger").empty());  // ledger first
  EXPECT_EQ(server.result("busy", {{"session", session}}), false);

  // A price file that does not read: nothing starts.
  std::ofstream(path("data/prices.json")) << "{";
  // "{" cannot parse as a price file, so the start is refused.
  json broken = server.result("start_run", {{"session", session}, {"text", "hi"}});
  EXPECT_TRUE(broken.contains("error")) << broken;
  EXPECT_EQ(server.result("busy", {{"session", session}}), false);
  EXPECT_EQ(server.result("bogus"), (json{{"error", "unknown command `bogus`"}}));

  std::vector<json> rest;
  EXPECT_EQ(server.close(&rest), 0);
  ASSERT_FALSE(rest.empty());
  // Once its input is closed, the server's last line is {"closed": true}.
  EXPECT_EQ(rest.back(), (json{{"closed", true}}));
}

// The server starts with the session's first run and is kept for its next one; closing stops it.
TEST_F(ServerCommand, AnMcpServerIsKeptForTheSessionsNextRunAndStoppedOnClose) {
  std::ofstream(path("config.json"))
      << json{{"mcp_servers",
               {{"s",
                 {{"command", "/usr/bin/python3"},
                  {"args", {BRENVIK_SOURCE_DIR "/core/mcp/tests/stand_in_server.py"}}}}}}}
             .dump();
  script(json::array({{{"text", "a b c d e f"}}}));
  ServerProcess server(words({"--config", path("config.json"), "--pause-ms", "150"}));
  std::string session = new_session(server);
  // No child exists before the first run, because the MCP server starts with it.
  EXPECT_TRUE(children_of(server.pid()).empty());
  ASSERT_EQ(server.result("start_run", {{"session", session}, {"text", "hi"}}), true);
  ASSERT_FALSE(server.until_event("partial").back().is_null());
  std::set<pid_t> started = children_of(server.pid());
  ASSERT_EQ(started.size(), 1u);  // the stand-in, started for this run
  EXPECT_EQ(server.until_event("run").back()["outcome"], "Done");
  // The same process, still running, serves the second run.
  EXPECT_EQ(children_of(server.pid()), started);
  ASSERT_EQ(server.result("start_run", {{"session", session}, {"text", "again"}}), true);
  EXPECT_EQ(server.until_event("run").back()["outcome"], "Done");
  EXPECT_EQ(children_of(server.pid()), started);
  EXPECT_EQ(server.close(), 0);
  EXPECT_NE(::kill(*started.begin(), 0), 0);  // reaped by the closing core, not left to init
}

TEST_F(ServerCommand, AVerticalWithoutWriteFileRefusesIt) {
  std::string file = R"({"name":"lab","version":"1","tools":["read_*"]})";
  std::filesystem::create_directories(path("data/verticals"));
  // The vertical allows only tools matching read_*.
  std::ofstream(path("data/verticals/lab.json")) << file;
  script(json::array({write_call("b.txt"), {{"text", "ok"}}}));
  ServerProcess server(words());
  std::string session = new_session(server);
  // Activates the vertical through an event that carries the hash of the file's exact text.
  ASSERT_EQ(
      harness({"append-event", "--data", path("data"), "--session", session, "vertical.activated",
               json{{"name", "lab"}, {"version", "1"}, {"hash", hash_hex(file)}}.dump()})
          .status,
      0);
  ASSERT_EQ(server.result("start_run", {{"session", session}, {"text", "write"}}), true);
  auto lines = server.until_event("run");
  EXPECT_EQ(lines.back()["outcome"], "Done");
  // The write is refused outright rather than put to the user, and no file appears.
  EXPECT_TRUE(events_of(lines, "approval").empty());
  bool denied = false;
  for (const json& l : events_of(lines, "ledger"))
    denied = denied || l["kind"] == "tool.denied";
  EXPECT_TRUE(denied);
  EXPECT_FALSE(std::filesystem::exists(path("work/b.txt")));
  EXPECT_EQ(server.close(), 0);
}

TEST_F(ServerCommand, WaitsAndDecisions) {
  script(json::array({{{"text", "ok"}}}));
  ServerProcess server(words());
  std::string session = new_session(server);

  // Expiry ends the wait; a decision then is refused and moves nothing.
  json expiring = server.result("request", {{"session", session}, {"ttl_ms", 400}});
  // The request's hash is 64 characters long. A wait on it answers true at once; its outcome comes
  // later as its own line, here Ended after the 400 ms expiry.
  std::string hash = expiring.value("request_hash", "");
  ASSERT_EQ(hash.size(), 64u) << expiring;
  EXPECT_TRUE(expiring.contains("expires_at"));
  EXPECT_EQ(server.result("wait", {{"request_hash", hash}}), true);
  auto lines = until_wait(server);
  EXPECT_EQ(events_of(lines, "approval").size(), 1u);
  EXPECT_EQ(lines.back(), (json{{"outcome", "Ended"}, {"wait", hash}}));
  EXPECT_EQ(server.result("waiters"), 0);
  // Comparing the ledger count before and after shows that the refused decision wrote nothing.
  int64_t events = count("SELECT count(*) FROM ledger");
  EXPECT_EQ(server.result("decide", {{"request_hash", hash}, {"decision", "approve"}}),
            (json{{"error",
                   "this approval request expired before your decision; the action was not "
                   "carried out"}}));
  EXPECT_EQ(count("SELECT count(*) FROM ledger"), events);
  EXPECT_EQ(server.result("busy", {{"session", session}}), false);

  // A newer wait ends the older; a decision recorded elsewhere ends the newer.
  json second = server.result("request", {{"session", session}, {"ttl_ms", 60'000}});
  std::string other = second.value("request_hash", "");
  EXPECT_EQ(server.result("wait", {{"request_hash", other}}), true);
  // Waiting for the approval event puts the first wait in place before a second wait on the same
  // hash ends it.
  server.until_event("approval");
  EXPECT_EQ(server.result("wait", {{"request_hash", other}}), true);
  EXPECT_EQ(until_wait(server).back(), (json{{"outcome", "Ended"}, {"wait", other}}));
  // A decision recorded through record rather than decide ends the remaining wait as
  // NoLongerPending.
  EXPECT_EQ(server.result("record", {{"request_hash", other}, {"decision", "deny"}}), true);
  EXPECT_EQ(until_wait(server).back(), (json{{"outcome", "NoLongerPending"}, {"wait", other}}));
  EXPECT_EQ(server.result("waiters"), 0);

  // An unknown hash, and a bad decision word.
  std::string unknown(64, '0');
  EXPECT_EQ(server.result("decide", {{"request_hash", unknown}, {"decision", "approve"}}),
            (json{{"error", "not found: approval " + unknown}}));
  EXPECT_EQ(server.result("decide", {{"request_hash", other}, {"decision", "maybe"}}),
            (json{{"error", "`decision` must be approve or deny"}}));
  EXPECT_EQ(server.close(), 0);
}

TEST_F(ServerCommand, AKilledServerResumesItsWaitingRun) {
  script(json::array({write_call("c.txt"), {{"text", "written"}}}));
  std::string session;
  std::string hash;
  {
    // This server is killed while its run waits for approval of the write.
    ServerProcess first(words());
    session = new_session(first);
    ASSERT_EQ(first.result("start_run", {{"session", session}, {"text", "write"}}), true);
    auto lines = first.until_event("approval");
    ASSERT_FALSE(lines.back().is_null());
    hash = lines.back()["approval"]["request_hash"];
    first.kill();
  }
  // The second server reads the script afresh; it holds only the text step that follows the write.
  script(json::array({{{"text", "written"}}}));
  ServerProcess second(words());
  // One waiting session is found and its run is taken up again, and its approval comes back with
  // the same hash.
  EXPECT_EQ(second.result("resume_waiting_sessions"), 1);
  auto again = second.until_event("approval");
  ASSERT_FALSE(again.back().is_null());
  EXPECT_EQ(again.back()["approval"]["request_hash"], hash);
  EXPECT_EQ(second.result("decide", {{"request_hash", hash}, {"decision", "approve"}}), true);
  auto lines = second.until_event("run");
  EXPECT_EQ(lines.back(), (json{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));
  EXPECT_EQ(second.result("waiters"), 0);
  // Once the request is decided, nothing is left to resume.
  EXPECT_EQ(second.result("resume_waiting_sessions"), 0);
  EXPECT_EQ(second.close(), 0);
  EXPECT_TRUE(std::filesystem::exists(path("work/c.txt")));
  // verify checks the ledger both processes wrote to.
  Output verified = harness({"verify", "--data", path("data")});
  ASSERT_EQ(verified.status, 0) << verified.text;
  EXPECT_EQ(verified.lines.back()["ok"], true) << verified.text;
}

TEST_F(ServerCommand, SchedulesFireOnTheTick) {
  script(json::array({{{"text", "ok"}}}));
  {
    // Without a model nothing fires.
    ServerProcess server(words());
    json made =
        server.result("schedule", {{"prompt", "p"}, {"workspace", work()}, {"every_ms", 0}});
    EXPECT_TRUE(made.contains("id")) << made;
    // Without a configured provider and model, no due schedule fires.
    EXPECT_EQ(server.result("run_due_schedules"), 0);
    EXPECT_EQ(server.close(), 0);
  }
  std::ofstream(path("config.json")) << json{{"provider", "mock"}, {"model", "mock"}}.dump();
  // The schedule made by the first server is kept in the data folder. With the mock model and a
  // 200 ms tick, it fires on the ticks.
  ServerProcess server(words({"--config", path("config.json"), "--tick-ms", "200"}));
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(server.until_event("run").back()["outcome"], "Done");
  EXPECT_EQ(server.close(), 0);
  int64_t first = query("SELECT ts FROM ledger WHERE kind = 'schedule.fired' ORDER BY seq LIMIT 1");
  int64_t second =
      query("SELECT ts FROM ledger WHERE kind = 'schedule.fired' ORDER BY seq LIMIT 1 OFFSET 1");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  // The first two firings' ledger timestamps must lie at least 190 apart: one 200 ms tick, less
  // some slack.
  EXPECT_GE(second - first, 190);
}

}  // namespace
}  // namespace brenvik::harness_test
