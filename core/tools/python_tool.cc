/*
 * Creates the workspace's Python environment and installs packages into it by running uv under a
 * sandbox policy. uv_policy and uv_environment build the confinement and the variables once per
 * call. run_uv starts uv with them and turns a failure to start into a message with install
 * guidance. python_packages runs `uv venv` only when the environment folder is missing, then `uv
 * pip install` when packages were asked for; a non-zero exit from either step ends the call with
 * uv's output and ok set to false.
 */
#include "core/tools/python_tool.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "base/utf8.h"
#include "core/tools/arguments.h"
#include "core/tools/builtin_tools.h"
#include "core/tools/paths.h"

namespace brenvik::tools {

namespace fs = std::filesystem;

namespace {

// This bounds each single uv run, not the whole call.
constexpr std::chrono::seconds kUvTimeout{600};

// Only these variables from the caller's environment are copied into the one built here: proxy
// settings, certificate locations and the package index settings.
constexpr const char* kPassedVariables[] = {
    "HTTPS_PROXY",   "HTTP_PROXY",      "NO_PROXY",      "https_proxy",
    "http_proxy",    "no_proxy",        "SSL_CERT_FILE", "SSL_CERT_DIR",
    "UV_NATIVE_TLS", "UV_SYSTEM_CERTS", "UV_INDEX_URL",  "UV_DEFAULT_INDEX",
};

bool is_kind(const char* path, mode_t kind) {
  struct stat info;
  // stat follows links, so a link to a regular file or folder counts as that kind. A null pointer,
  // as from an unset variable, gives false.
  return path != nullptr && ::stat(path, &info) == 0 && (info.st_mode & S_IFMT) == kind;
}

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty())
      text += separator;
    text += name;
  }
  return text;
}

}  // namespace

std::optional<fs::path> find_uv_on_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr)
    return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view piece = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Empty PATH entries are skipped rather than taken as the current folder.
    if (piece.empty())
      continue;
    fs::path candidate = fs::path(piece) / "uv";
    // Only the file type is checked, not whether the file may be executed.
    if (is_kind(candidate.c_str(), S_IFREG))
      return candidate;
  }
  return std::nullopt;
}

sandbox::SandboxPolicy uv_policy(const fs::path& workspace) {
  sandbox::SandboxPolicy policy;
  policy.read_only.push_back(workspace);
  if (auto uv = find_uv_on_path()) {
    std::error_code error;
    // The folder of uv's canonical file is made readable, so a uv reached through a link still has
    // its real location readable inside the sandbox.
    fs::path real = fs::canonical(*uv, error);
    if (!error)
      policy.read_only.push_back(real.parent_path());
  }
  if (const char* folder = std::getenv("SSL_CERT_DIR"); is_kind(folder, S_IFDIR))
    policy.read_only.emplace_back(folder);
  if (const char* file = std::getenv("SSL_CERT_FILE"); is_kind(file, S_IFREG))
    policy.read_files.emplace_back(file);
  // The workspace is listed both read-only and writable. Network is allowed because installs
  // download from the package index.
  policy.writable.push_back(workspace);
  policy.network = true;
  return policy;
}

Environment uv_environment(const fs::path& workspace) {
  Environment environment;
  // The cache and any downloaded Python interpreters go inside the workspace, which is the only
  // writable folder in the policy.
  environment.emplace_back("UV_CACHE_DIR", path_text(workspace / ".uv-cache"));
  environment.emplace_back("UV_PYTHON_INSTALL_DIR", path_text(workspace / ".uv-python"));
  for (const char* name : kPassedVariables) {
    const char* value = std::getenv(name);
    // Values that are not valid UTF-8 are left out.
    if (value != nullptr && is_valid_utf8(value))
      environment.emplace_back(name, value);
  }
  return environment;
}

Result<sandbox::ProcessOutput> run_uv(const std::vector<std::string>& arguments,
                                      const fs::path& workspace,
                                      const sandbox::SandboxPolicy& policy,
                                      const Environment& environment, std::stop_token cancel) {
  // Confined, a missing program would only show as the helper's exit code; say it alike either way.
  auto output = find_uv_on_path()
                    ? sandbox::run_sandboxed({
                          .program = "uv",
                          .args = arguments,
                          .cwd = workspace,
                          .env = environment,
                          .cancel = std::move(cancel),
                          .policy = policy,
                          .timeout = kUvTimeout,
                      })
                    : Result<sandbox::ProcessOutput>(
                          fail("cannot start uv: No such file or directory", ErrorKind::NotFound));
  // The guidance is appended to every failure to start or run uv, and the error's kind is kept. A
  // uv that runs but exits non-zero is not a failure here; callers check code.
  if (!output)
    return fail(output.error().message() +
                    ". The Python environment is made with `uv`; install it from "
                    "https://docs.astral.sh/uv/ and try again",
                output.error().kind());
  return output;
}

Result<ToolOutcome> python_packages(const ToolContext& context, const JsonValue& arguments,
                                    std::stop_token cancel) {
  const std::vector<std::string> packages = TRY(parse_package_list(arguments));
  const fs::path& workspace = context.workspace;
  const sandbox::SandboxPolicy policy = uv_policy(workspace);
  const Environment environment = uv_environment(workspace);
  const std::string env_folder(kPythonEnvFolder);
  std::string text;
  ToolOutcome outcome;

  struct stat info;
  // Any stat failure, not only a missing folder, leads to creating the environment.
  if (::stat((workspace / env_folder).c_str(), &info) != 0) {
    const auto made =
        TRY(run_uv({"venv", "--quiet", env_folder}, workspace, policy, environment, cancel));
    if (made.code != 0) {
      outcome.result =
          "could not create the Python environment:\n" + made.stdout_text + made.stderr_text;
      outcome.ok = false;
      outcome.sandbox = sandbox::to_string(made.sandbox);
      return outcome;
    }
    text += "Created the Python environment in " + env_folder + ".\n";
  }

  if (!packages.empty()) {
    std::vector<std::string> install = {"pip", "install", "--quiet", "--python",
                                        env_folder + "/bin/python"};
    // Packages follow as separate arguments after the interpreter path, as in: uv pip install
    // --quiet --python <env>/bin/python numpy pandas.
    install.insert(install.end(), packages.begin(), packages.end());
    const auto installed = TRY(run_uv(install, workspace, policy, environment, cancel));
    outcome.sandbox = sandbox::to_string(installed.sandbox);
    if (installed.code != 0) {
      // When the environment was just made, the failure text keeps the line saying so.
      outcome.result =
          text + "installing failed:\n" + installed.stdout_text + installed.stderr_text;
      outcome.ok = false;
      return outcome;
    }
    text += "Installed: " + joined(packages, ", ") + ".\n";
  }
  text += "Run code with run_command and the program `" + env_folder + "/bin/python`.";
  outcome.result = std::move(text);
  return outcome;
}

}  // namespace brenvik::tools
