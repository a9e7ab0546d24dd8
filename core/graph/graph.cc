/*
 * Locates the outside graph program and gives each workspace an output folder named from a hash of
 * its path. The program runs under the sandbox with a narrow policy, while an exclusive file lock
 * on that folder is held. run_graph_tool is the single path through which update_graph and
 * query_graph start the program. It finds the executable, makes the folder, waits for the lock
 * within the run's own deadline, and gives the sandbox only the time that is left. The two callers
 * then read the exit code and output; query_graph first builds the graph when graph.json is
 * absent.
 */
#include "core/graph/graph.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/hex.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "ledger/hash.h"

namespace brenvik::graph {
namespace fs = std::filesystem;
namespace {

bool is_regular(const fs::path& path) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path give false instead of throwing.
  return fs::is_regular_file(path, ec);
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

fs::path canonical_or_self(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  // When the path cannot be resolved (for example, when it does not exist), its lexically
  // normalized form is used instead.
  return ec ? path.lexically_normal() : out;
}

// Whether `folder` is `inner` or one of its ancestors (both canonical).
bool holds(const fs::path& folder, const fs::path& inner) {
  auto f = folder.begin();
  auto i = inner.begin();
  for (; f != folder.end(); ++f, ++i) {
    // A trailing separator appears as an empty last element in std::filesystem paths.
    if (f->empty())
      continue;  // a trailing separator
    // Comparing element by element means "/a/b" does not hold "/a/bc", although it is a string
    // prefix of it.
    if (i == inner.end() || *f != *i)
      return false;
  }
  return true;
}

// The nearest of the workspace and its ancestors that has a ".git" entry.
std::optional<fs::path> repository_root(const fs::path& workspace) {
  for (fs::path at = workspace;; at = at.parent_path()) {
    if (entry_exists(at / ".git"))
      return at;
    // Stops at the root, whose parent is itself, or when a relative path has run out to empty.
    if (at == at.parent_path() || at.empty())
      return std::nullopt;
  }
}

std::string trimmed(std::string_view text) {
  return std::string(trim_white_space(text));
}

std::string joined_output(const sandbox::ProcessOutput& output) {
  // Both output streams are joined and trimmed for use in failure messages.
  return trimmed(output.stdout_text + "\n" + output.stderr_text);
}

// Holds the workspace's lock file until dropped.
struct GraphLock {
  UniqueFd fd;
};

// Waits for the workspace's lock; none when the wait was stopped or ran out of time, with the
// reason in `why`.
Result<std::optional<GraphLock>> lock_workspace(const fs::path& dir,
                                                std::chrono::steady_clock::time_point deadline,
                                                const std::stop_token& cancel, std::string& why) {
  fs::path path = dir;
  // Appending ".lock" to the folder's own name makes a sibling file, graphs/<key>.lock, rather
  // than a file inside the folder the program may write.
  path += ".lock";
  // O_NOFOLLOW refuses a symbolic link at the lock path, and O_CLOEXEC keeps the descriptor out of
  // child processes.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid())
    return fail(std::error_code(errno, std::system_category()).message());
  for (;;) {
    // A non-blocking try, so that between attempts (every 20 ms) the loop can check for
    // cancellation and the deadline.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
      return std::optional<GraphLock>(GraphLock{std::move(fd)});
    // A busy lock or an interrupted call is retried; any other error fails with the system's
    // message.
    if (errno != EWOULDBLOCK && errno != EINTR)
      return fail(std::error_code(errno, std::system_category()).message());
    if (cancel.stop_requested()) {
      why = "stopped while another run of the graph program on this workspace was going on";
      // An empty optional counts as success here; the caller reads `why` and chooses the error
      // kind.
      return std::optional<GraphLock>();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      why = "another run of the graph program on this workspace did not end in time";
      return std::optional<GraphLock>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A lock wait that was stopped or ran out of time is told in the words of a failed run, and
// keeps its kind.
Result<sandbox::ProcessOutput> with_wait_context(Result<sandbox::ProcessOutput> ran,
                                                 std::string_view what) {
  // Only Cancelled and TimedOut errors get `what` added as context; other failures and successes
  // pass through unchanged.
  if (!ran && (ran.error().is(ErrorKind::Cancelled) || ran.error().is(ErrorKind::TimedOut)))
    return tl::unexpected(ran.error().context(what));
  return ran;
}

}  // namespace

std::optional<fs::path> graph_tool_path(const fs::path& data_home) {
  // When the variable is set, it alone decides, and there is no fallback even if it does not name
  // a regular file.
  if (const char* named = std::getenv("BRENVIK_GRAPHIFY")) {
    fs::path path(named);
    if (is_regular(path))
      return path;
    return std::nullopt;
  }
  std::error_code ec;
  // On Linux, /proc/self/exe links to the running executable; if it cannot be read, this step is
  // skipped.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = self.parent_path() / "graphify";
    if (is_regular(beside))
      return beside;
  }
  fs::path installed = data_home / "tools" / "bin" / "graphify";
  if (is_regular(installed))
    return installed;
  return std::nullopt;
}

fs::path graph_dir(const fs::path& data_home, const fs::path& workspace) {
  // The path is made valid UTF-8 before hashing but is not canonicalized, so two spellings of one
  // folder get separate graph folders.
  const std::string text = to_valid_utf8(workspace.native());
  const Digest digest = hash_parts({text});
  // Sixteen hex digits are the first 8 bytes of the digest.
  return data_home / "graphs" / to_hex(digest).substr(0, 16);
}

std::vector<std::pair<std::string, std::string>> graph_tool_env(const fs::path& data_home,
                                                                const fs::path& workspace) {
  return {
      {"GRAPHIFY_OUT", to_valid_utf8(graph_dir(data_home, workspace).native())},
      {"GRAPHIFY_BACKEND", "none"},
      {"GRAPHIFY_QUERY_LOG_DISABLE", "1"},
      {"GRAPHIFY_NO_TIPS", "1"},
  };
}

sandbox::SandboxPolicy graph_sandbox_policy(const fs::path& data_home, const fs::path& workspace,
                                            const fs::path& executable) {
  sandbox::SandboxPolicy policy;
  if (entry_exists(workspace))
    policy.read_only.push_back(workspace);

  // The installation the program runs from; never a folder that would open the whole system,
  // the home or the data home (its keys and secrets) to the program.
  const fs::path install = canonical_or_self(executable).parent_path().parent_path();
  const fs::path home_data = canonical_or_self(data_home);
  // The folder counts as too wide when it is empty, the root, or the data home or one of its
  // ancestors. For example, /home/u holds /home/u/.brenvik.
  bool wide = install.empty() || install == install.root_path() || holds(install, home_data);
  if (const char* home = std::getenv("HOME"); home && *home)
    wide = wide || install == canonical_or_self(home);
  if (!wide && entry_exists(install))
    policy.read_only.push_back(install);

  if (entry_exists(data_home / "tools"))
    policy.read_only.push_back(data_home / "tools");

  if (auto root = repository_root(workspace)) {
    policy.read_only.push_back(*root / ".git");
    // Walks from the workspace up to the repository root, granting only each .gitignore file
    // rather than the folders that hold them.
    for (fs::path at = workspace;; at = at.parent_path()) {
      if (is_regular(at / ".gitignore"))
        policy.read_files.push_back(at / ".gitignore");
      // The walk also stops at the filesystem root.
      if (at == *root || at == at.parent_path())
        break;
    }
  }
  // The graph folder is the only writable place; the lock file beside it is not in the policy.
  policy.writable.push_back(graph_dir(data_home, workspace));
  policy.network = false;
  return policy;
}

Result<sandbox::ProcessOutput> run_graph_tool(const std::vector<std::string>& arguments,
                                              std::chrono::milliseconds timeout,
                                              const fs::path& data_home, const fs::path& workspace,
                                              std::stop_token cancel) {
  // The start time is taken first, so the lookups, the lock wait and the run all share one time
  // budget.
  const auto started = std::chrono::steady_clock::now();
  std::optional<fs::path> executable = graph_tool_path(data_home);
  if (!executable)
    return fail("the knowledge graph is not installed; run `brenvik graph install`",
                ErrorKind::NotFound);
  const fs::path dir = graph_dir(data_home, workspace);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return fail(ec.message(), ErrorKind::Io);

  std::string why;
  // TRY returns early when the lock file cannot be opened or locked.
  std::optional<GraphLock> lock = TRY(lock_workspace(dir, started + timeout, cancel, why));
  if (!lock)
    return fail(why, cancel.stop_requested() ? ErrorKind::Cancelled : ErrorKind::TimedOut);
  // The remaining time is clamped at zero. With a 120 s timeout and a 30 s lock wait, the program
  // gets 90 s.
  const auto left = std::max(std::chrono::milliseconds(0),
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 started + timeout - std::chrono::steady_clock::now()));
  // `lock` stays held through the whole run and is released when it is destroyed on return.
  return sandbox::run_sandboxed({
      .program = to_valid_utf8(executable->native()),
      .args = arguments,
      .cwd = workspace,
      .env = graph_tool_env(data_home, workspace),
      .cancel = std::move(cancel),
      .policy = graph_sandbox_policy(data_home, workspace, *executable),
      .timeout = left,
  });
}

Result<GraphUpdate> update_graph(const fs::path& data_home, const fs::path& workspace,
                                 std::stop_token cancel, const GraphTimeouts& timeouts) {
  sandbox::ProcessOutput output = TRY(with_wait_context(
      run_graph_tool({"update", "."}, timeouts.update, data_home, workspace, cancel),
      "indexing failed"));
  const fs::path graph_json = graph_dir(data_home, workspace) / "graph.json";
  // A zero exit code alone is not enough; graph.json must also exist as a regular file.
  if (output.code != 0 || !is_regular(graph_json))
    return fail("indexing failed: " + joined_output(output));

  GraphUpdate update{graph_json, "graph updated"};
  std::string_view text = output.stdout_text;
  // The first stdout line that contains "nodes" becomes the summary; otherwise the default stays.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.find("nodes") == std::string_view::npos)
      continue;
    constexpr std::string_view kPrefix = "[graphify watch] ";
    // Repeated prefixes are all removed, so "[graphify watch] 120 nodes" becomes "120 nodes".
    while (line.starts_with(kPrefix))
      line.remove_prefix(kPrefix.size());
    update.summary = to_valid_utf8(line);
    break;
  }
  return update;
}

Result<std::string> query_graph(const fs::path& data_home, const fs::path& workspace,
                                const std::string& command,
                                const std::vector<std::string>& command_arguments,
                                std::stop_token cancel, const GraphTimeouts& timeouts) {
  fs::path graph_json = graph_dir(data_home, workspace) / "graph.json";
  if (!is_regular(graph_json))
    graph_json = TRY(update_graph(data_home, workspace, cancel, timeouts)).graph_json;

  std::vector<std::string> arguments{command};
  arguments.insert(arguments.end(), command_arguments.begin(), command_arguments.end());
  arguments.push_back("--graph");
  // The graph's path is passed explicitly, after the command's own arguments.
  arguments.push_back(to_valid_utf8(graph_json.native()));
  sandbox::ProcessOutput output = TRY(with_wait_context(
      run_graph_tool(arguments, timeouts.query, data_home, workspace, std::move(cancel)),
      "graph " + command + " failed"));
  if (output.code == 0)
    return output.stdout_text;
  // Exit codes 3 and 4 are returned as answers rather than failures.
  if (output.code == 3)
    return "That name matches several things. Candidates:\n" + output.stdout_text;
  if (output.code == 4)
    return std::string("Nothing in the workspace graph matches that.");
  return fail("graph " + command + " failed: " + joined_output(output));
}

}  // namespace brenvik::graph
