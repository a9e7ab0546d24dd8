/*
 * Runs the harness binary as a child process and captures its standard output, then splits that
 * output into lines and parses each one as JSON; standard error is sent to /dev/null. It also has
 * read-only SQLite helpers for the harness database and a gtest fixture that gives each test a
 * fresh temporary folder with a "work" subfolder. Last come builders for the usage and cost
 * objects that tests expect. The usual order is: SetUp makes the folder, run() writes script.json
 * and spawns the harness, and tests then inspect the result with kinds() and event().
 */
#pragma once

// Running brenvik-harness as a child process and reading what agent-run prints.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "ledger/hash.h"

// The spawned child gets an explicit envp, so the test's own variables are copied from here and
// passed along.
extern char** environ;

namespace brenvik::harness_test {

using nlohmann::json;

struct Output {
  int status = -1;
  std::vector<json> lines;  // every line of standard output, read as JSON
  std::string text;         // standard output as printed
};

// Runs the harness with these words (no shell in between) and the variables given before the
// environment's own, and reads its output lines.
inline Output harness(std::vector<std::string> words, std::vector<std::string> env = {}) {
  // argv[0] is also the program path given to posix_spawn, which does no PATH search, so it must
  // name the file itself.
  words.insert(words.begin(), BRENVIK_HARNESS);
  for (char** var = environ; *var; ++var)
    env.emplace_back(*var);  // later entries lose to the ones given
  // envp and argv point into the strings held by env and words, so neither vector may change until
  // posix_spawn returns.
  std::vector<char*> envp;
  for (auto& var : env)
    envp.push_back(var.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdout becomes the pipe's write end and the read end is closed. stderr is opened
  // on /dev/null so diagnostics never mix with the JSON lines.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Output result;
  // A child killed by a signal reports -1 rather than an exit code.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.text = text;
  size_t start = 0;
  // Each newline-terminated piece is parsed, and json::parse throws on text that is not JSON. For
  // example, "a\nb\n" gives two lines, because the loop stops at the end of the text rather than
  // parsing an empty tail, and a last line without a newline is taken whole through npos.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    result.lines.push_back(json::parse(text.substr(start, end - start)));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return result;
}

// The id of the one session in the database.
inline std::string only_session(const std::string& db) {
  sqlite3* conn = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn, "SELECT id FROM sessions", -1, &stmt, nullptr), SQLITE_OK);
  std::string id;
  // With no row the id stays empty.
  if (sqlite3_step(stmt) == SQLITE_ROW)
    id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  // The second step must report SQLITE_DONE, so a second row fails the check.
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return id;
}

// The first column of the first row, -1 when there is none.
inline int64_t query_int(const std::string& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  // Only the first row is read. A real value of -1 cannot be told apart from "no row".
  int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return value;
}

class AgentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Adding the process id and the test name keeps parallel processes and different tests out of
    // each other's folders. remove_all first clears anything left behind by an earlier run.
    m_dir = std::filesystem::temp_directory_path() /
            ("brenvik-agent-run-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_dir);
    std::filesystem::create_directories(m_dir / "work");
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::string path(const std::string& name) const { return (m_dir / name).string(); }

  // Runs the script; extra words follow the fixed ones.
  Output run(const json& script, std::vector<std::string> extra = {},
             std::vector<std::string> env = {}) {
    // The temporary stream is flushed and closed at the end of this statement, before the harness
    // reads it. Each call overwrites the script but keeps the same data home, so later runs see
    // earlier sessions.
    std::ofstream(path("script.json")) << script.dump();
    std::vector<std::string> words = {"agent-run",         "--data",      path("data"), "--script",
                                      path("script.json"), "--workspace", path("work")};
    words.insert(words.end(), extra.begin(), extra.end());
    return harness(words, std::move(env));
  }

  std::filesystem::path m_dir;
};

inline std::vector<std::string> kinds(const Output& output) {
  std::vector<std::string> out;
  // Lines without "kind", such as "partial" fragments and the final outcome line, are skipped.
  for (const json& line : output.lines)
    if (line.contains("kind"))
      out.push_back(line["kind"]);
  return out;
}

inline const json& event(const Output& output, const std::string& kind, int nth = 0) {
  // nth is decremented only on lines whose kind matches, because && short-circuits, so nth = 1
  // returns the second event of that kind.
  for (const json& line : output.lines)
    if (line.value("kind", "") == kind && nth-- == 0)
      return line;
  // On a miss, the test gets a non-fatal failure and a reference to a static null value.
  static const json none;
  ADD_FAILURE() << "no " << kind;
  return none;
}

// The usage data of a call, as it must be recorded, without its "ms" and "content".
inline json usage(const std::string& model, const std::string& stop, uint64_t in, uint64_t out,
                  const json& cost, const json& micro) {
  // Cache tokens are fixed at 0, reasoning_tokens, request_id and vertical at null, and retry at
  // false, which is what every expected call in these tests has.
  return {{"cache_read_tokens", 0}, {"cache_write_tokens", 0},
          {"cost", cost},           {"cost_micro_usd", micro},
          {"input_tokens", in},     {"model", model},
          {"output_tokens", out},   {"reasoning_tokens", nullptr},
          {"request_id", nullptr},  {"retry", false},
          {"stop", stop},           {"vertical", nullptr}};
}

inline json unpriced() {
  // Every amount is zero, and source "unpriced" marks a call with no matching price.
  return {{"cache_read", 0},      {"cache_write", 0}, {"currency", "USD"},
          {"input", 0},           {"output", 0},      {"pricing_version", "2026-11-23"},
          {"source", "unpriced"}, {"total", 0}};
}

}  // namespace brenvik::harness_test
