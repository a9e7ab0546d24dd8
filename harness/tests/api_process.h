#pragma once

// `brenvik-harness api` as a child process: requests written to its standard input as JSON lines,
// replies and events read back from its standard output by a thread of the test.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenvik::harness_test {

using nlohmann::json;

// A folder for a data home and a workspace, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brenvik-api-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      throw std::runtime_error("mkdtemp");
    m_path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

class ApiProcess {
 public:
  // `env`: "NAME=VALUE" entries that replace or add to the test's own environment; `program`:
  // the harness itself, or a link to it elsewhere.
  explicit ApiProcess(const std::string& data, const std::vector<std::string>& extra = {},
                      const std::vector<std::string>& env = {},
                      const std::string& program = BRENVIK_HARNESS) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    std::vector<std::string> words = {program, "api", "--data", data};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<std::string> variables;
    for (char** at = environ; *at; ++at) {
      std::string entry = *at;
      bool replaced = false;
      for (const std::string& own : env)
        replaced = replaced || entry.compare(0, own.find('=') + 1, own, 0, own.find('=') + 1) == 0;
      if (!replaced)
        variables.push_back(entry);
    }
    variables.insert(variables.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& entry : variables)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid < 0)
      throw std::runtime_error("fork");
    if (m_pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_reader = std::thread([this, fd = out[0]] { read_lines(fd); });
  }

  ~ApiProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      finish();
    }
  }
  ApiProcess(const ApiProcess&) = delete;
  ApiProcess& operator=(const ApiProcess&) = delete;

  // Writes one raw line.
  void write_line(const std::string& line) {
    std::string text = line + "\n";
    if (::write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write to api");
  }

  // Sends a request with a new numeric id and waits for its reply line (the whole object).
  json request(const std::string& cmd, const json& args = json(),
               std::chrono::seconds at_most = std::chrono::seconds(60)) {
    int id = ++m_next_id;
    json line = {{"id", id}, {"cmd", cmd}};
    if (!args.is_discarded())
      line["args"] = args;
    write_line(line.dump());
    return wait_for([id](const json& l) { return l.contains("id") && l["id"] == id; }, at_most)
        .value_or(json{{"timeout", cmd}});
  }

  // The result of a request that must succeed; its error text fails the test through the caller.
  json result(const std::string& cmd, const json& args = json()) {
    json reply = request(cmd, args);
    if (!reply.contains("result"))
      throw std::runtime_error(cmd + ": " + reply.dump());
    return reply["result"];
  }

  // The error text of a request, or "(no error)".
  std::string error(const std::string& cmd, const json& args = json()) {
    json reply = request(cmd, args);
    return reply.contains("error") ? reply["error"].get<std::string>() : "(no error)";
  }

  // The first line seen (from the start) that matches, waiting for it up to `at_most`.
  std::optional<json> wait_for(const std::function<bool(const json&)>& match,
                               std::chrono::seconds at_most = std::chrono::seconds(60)) {
    std::unique_lock lock(m_mutex);
    size_t checked = 0;
    auto deadline = std::chrono::steady_clock::now() + at_most;
    for (;;) {
      for (; checked < m_lines.size(); ++checked)
        if (match(m_lines[checked]))
          return m_lines[checked];
      if (m_closed || m_changed.wait_until(lock, deadline) == std::cv_status::timeout)
        if (checked == m_lines.size())
          return std::nullopt;
    }
  }

  // An event line of this channel whose payload matches, waiting for it.
  std::optional<json> wait_event(const std::string& channel,
                                 const std::function<bool(const json&)>& match = nullptr,
                                 std::chrono::seconds at_most = std::chrono::seconds(60)) {
    return wait_for(
        [&](const json& l) {
          return l.contains("event") && l["event"] == channel && (!match || match(l["payload"]));
        },
        at_most);
  }

  pid_t pid() const { return m_pid; }

  std::vector<json> lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

  // Closes standard input and waits for the end; the exit status (-1 when killed).
  int finish() {
    if (m_in >= 0) {
      ::close(m_in);
      m_in = -1;
    }
    if (m_reader.joinable())
      m_reader.join();
    int status = 0;
    if (m_pid > 0)
      ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void read_lines(int fd) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t end;
      while ((end = buffer.find('\n')) != std::string::npos) {
        json line = json::parse(buffer.substr(0, end), nullptr, false);
        buffer.erase(0, end + 1);
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
        m_changed.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_changed.notify_all();
  }

  pid_t m_pid = -1;
  int m_in = -1;
  int m_next_id = 0;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<json> m_lines;
  bool m_closed = false;
};

}  // namespace brenvik::harness_test
