/*
 * Tests the python_packages tool against a shell script named uv that is placed first on PATH.
 * Each time the script runs, it appends its arguments, its working folder and the UV_, certificate
 * and proxy variables it sees to uv-log in that folder. The fixture clears the listed variables
 * and restores PATH around each test, so each test sets only what it checks. The tests read the
 * log to check the command line and environment passed to uv. They also check the result text and
 * sandbox field, failures carrying uv's output, and refused package names. The policy, environment
 * and PATH lookup helpers are called directly.
 */
#include "core/tools/python_tool.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/sandbox/runner.h"
#include "core/tools/tests/tools_fixture.h"

namespace brenvik::tools::testing {
namespace {

// Variables the tool may pass on to uv; PolicyAndEnvironment sets each to its own name and expects
// them in this order after the two UV_ folders.
constexpr const char* kVariables[] = {"HTTPS_PROXY",     "HTTP_PROXY",   "NO_PROXY",
                                      "https_proxy",     "http_proxy",   "no_proxy",
                                      "SSL_CERT_FILE",   "SSL_CERT_DIR", "UV_NATIVE_TLS",
                                      "UV_SYSTEM_CERTS", "UV_INDEX_URL", "UV_DEFAULT_INDEX"};

// A stand-in for uv, first on PATH: it logs its arguments, folder and environment into the
// workspace, makes the environment folder, fails where a marker file asks it to, and tries to
// write outside the workspace.
class PythonPackagesTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    ::setenv("BRENVIK_SANDBOX_LAUNCHER", BRENVIK_LAUNCHER, 1);
    // Saved so TearDown can put PATH back; an unset PATH is saved as empty.
    m_old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const char* name : kVariables)
      ::unsetenv(name);
    const fs::path real = m_root / "uv-real";
    // The script logs "outside: written" only if its write to the outside folder succeeds. For
    // venv it creates its third argument unless fail-venv is in the working folder; for pip it
    // fails when any argument is missing-package.
    write(real / "uv", R"(#!/bin/sh
log="$PWD/uv-log"
{
  echo "args: $*"
  echo "cwd: $PWD"
  env | grep -E '^(UV_|SSL_CERT|HTTPS?_PROXY|NO_PROXY|https?_proxy|no_proxy)' | sort
} >> "$log"
if { echo outside > ")" + (m_outside / "written").string() +
                           R"("; } 2>/dev/null; then echo "outside: written" >> "$log"; fi
case "$1" in
  venv)
    if [ -e fail-venv ]; then echo "venv out"; echo "venv err" >&2; exit 1; fi
    mkdir -p "$3" ;;
  pip)
    for p in "$@"; do
      if [ "$p" = missing-package ]; then echo "install out"; echo "no solution" >&2; exit 1; fi
    done ;;
esac
exit 0
)");
    // Without the execute bits the script could not be started.
    fs::permissions(real / "uv", static_cast<fs::perms>(0755));
    fs::create_directories(m_root / "bin");
    // The script lives in uv-real and is reached through a link in bin, so the policy test can
    // expect uv-real, the folder the link resolves to, rather than bin.
    fs::create_symlink(real / "uv", m_root / "bin" / "uv");
    ::setenv("PATH", ((m_root / "bin").string() + ":" + m_old_path).c_str(), 1);
  }
  // PATH and the variables are restored before the base fixture tears down.
  void TearDown() override {
    ::setenv("PATH", m_old_path.c_str(), 1);
    for (const char* name : kVariables)
      ::unsetenv(name);
    ToolsTest::TearDown();
  }

  // The script logs into $PWD, and the tool runs uv in the workspace, so the log lands there.
  std::string log() { return read(m_workspace / "uv-log"); }
  // Name a result reports when uv ran sandboxed: landlock where the kernel supports it, else none.
  std::string sandbox_name() { return sandbox::probe_landlock() ? "landlock" : "none"; }

  std::string m_old_path;
};

const std::string kRunSentence =
    "Run code with run_command and the program `.venv-brenvik/bin/python`.";
const std::string kCreated = "Created the Python environment in .venv-brenvik.\n";

// The first call runs uv venv; the second finds the environment folder and skips uv, so no log
// appears and the reply lacks the Created line.
TEST_F(PythonPackagesTest, CreatesTheEnvironmentOnce) {
  auto made = run("python_packages", JsonValue::object());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->result, kCreated + kRunSentence);
  EXPECT_TRUE(made->ok);
  // A call that only creates the environment reports no sandbox, while an install or a failed venv
  // reports one, as the tests below expect.
  EXPECT_EQ(made->sandbox, std::nullopt);
  const std::string w = m_workspace.string();
  // With every listed variable unset, only the two UV_ folders reach uv, both inside the
  // workspace.
  EXPECT_EQ(log(), "args: venv --quiet .venv-brenvik\ncwd: " + w + "\nUV_CACHE_DIR=" + w +
                       "/.uv-cache\nUV_PYTHON_INSTALL_DIR=" + w + "/.uv-python\n");
  fs::remove(m_workspace / "uv-log");

  auto again = run("python_packages", {{"packages", JsonValue::array()}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result, kRunSentence);
  EXPECT_TRUE(again->ok);
  EXPECT_FALSE(fs::exists(m_workspace / "uv-log"));
}

// HTTPS_PROXY and SSL_CERT_FILE pass through even though the certificate file does not exist.
TEST_F(PythonPackagesTest, InstallsInOrderWithTheEnvironmentVariables) {
  ::setenv("HTTPS_PROXY", "http://proxy.invalid:3128", 1);
  ::setenv("no_proxy", "\xff", 1);  // not UTF-8: left out
  ::setenv("SSL_CERT_FILE", (m_root / "missing.pem").c_str(), 1);
  // The environment folder already exists, so venv is skipped and only pip runs.
  fs::create_directories(m_workspace / ".venv-brenvik");
  auto installed = run("python_packages", {{"packages", {"numpy", "scipy==1.14.1"}}});
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->result, "Installed: numpy, scipy==1.14.1.\n" + kRunSentence);
  EXPECT_TRUE(installed->ok);
  EXPECT_EQ(installed->sandbox, sandbox_name());
  const std::string w = m_workspace.string();
  // Packages follow the fixed pip arguments in the order given; the variables are in the order the
  // script's sort gives them.
  EXPECT_EQ(log(),
            "args: pip install --quiet --python .venv-brenvik/bin/python numpy "
            "scipy==1.14.1\ncwd: " +
                w + "\nHTTPS_PROXY=http://proxy.invalid:3128\nSSL_CERT_FILE=" +
                (m_root / "missing.pem").string() + "\nUV_CACHE_DIR=" + w +
                "/.uv-cache\nUV_PYTHON_INSTALL_DIR=" + w + "/.uv-python\n");
}

// A venv failure stops before pip and returns uv's stdout then stderr, with ok false.
TEST_F(PythonPackagesTest, FailuresGiveUvsOutput) {
  write(m_workspace / "fail-venv", "");
  auto failed = run("python_packages", {{"packages", {"numpy"}}});
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->result, "could not create the Python environment:\nvenv out\nvenv err\n");
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->sandbox, sandbox_name());
  EXPECT_EQ(log().find("args: pip"), std::string::npos);

  fs::remove(m_workspace / "fail-venv");
  // Once venv succeeds, a pip failure still starts with the Created line, and the environment
  // stays.
  failed = run("python_packages", {{"packages", {"numpy", "missing-package"}}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result, kCreated + "installing failed:\ninstall out\nno solution\n");
  EXPECT_FALSE(failed->ok);
  EXPECT_TRUE(fs::is_directory(m_workspace / ".venv-brenvik"));

  // A name starting with dashes is refused as an error before uv runs, not as a failed outcome.
  auto refused = run("python_packages", {{"packages", {"numpy", "--index-url=x"}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "`--index-url=x` is not a plain package name. Give names as on PyPI, optionally with "
            "a version: numpy, scipy==1.14.1");
}

// Needs Landlock; the sandboxed uv's write to the outside folder must fail and leave no file.
TEST_F(PythonPackagesTest, WritesOutsideTheWorkspaceAreRefused) {
  if (!sandbox::probe_landlock())
    GTEST_SKIP() << "no Landlock here";
  ASSERT_TRUE(run("python_packages", JsonValue::object()));
  EXPECT_EQ(log().find("outside: written"), std::string::npos);
  EXPECT_FALSE(fs::exists(m_outside / "written"));
}

// With no uv on PATH, the call fails before anything runs, giving the errno text and where to get
// uv.
TEST_F(PythonPackagesTest, WithoutUvTheErrorSaysWhereToGetIt) {
  ::setenv("PATH", "/nonexistent", 1);
  auto missing = run("python_packages", JsonValue::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cannot start uv: No such file or directory. The Python environment is made with "
            "`uv`; install it from https://docs.astral.sh/uv/ and try again");
}

// Reads the workspace and the folder uv resolves to, writes only the workspace, and allows
// network.
TEST_F(PythonPackagesTest, PolicyAndEnvironment) {
  auto policy = uv_policy(m_workspace);
  EXPECT_EQ(policy.read_only, (std::vector<fs::path>{m_workspace, m_root / "uv-real"}));
  EXPECT_TRUE(policy.read_files.empty());
  EXPECT_EQ(policy.writable, std::vector<fs::path>{m_workspace});
  EXPECT_TRUE(policy.network);

  // An existing SSL_CERT_DIR folder is added read-only, and an existing SSL_CERT_FILE as a single
  // readable file.
  write(m_root / "certs.pem", "x");
  fs::create_directories(m_root / "certs");
  ::setenv("SSL_CERT_FILE", (m_root / "certs.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", (m_root / "certs").c_str(), 1);
  policy = uv_policy(m_workspace);
  EXPECT_EQ(policy.read_only,
            (std::vector<fs::path>{m_workspace, m_root / "uv-real", m_root / "certs"}));
  EXPECT_EQ(policy.read_files, std::vector<fs::path>{m_root / "certs.pem"});
  ::setenv("SSL_CERT_FILE", (m_root / "certs").c_str(), 1);  // a folder is no file
  ::setenv("SSL_CERT_DIR", (m_root / "certs.pem").c_str(), 1);
  // Each is kept only when the path is of the matching kind; swapped, neither is added, leaving
  // the two base folders.
  policy = uv_policy(m_workspace);
  EXPECT_TRUE(policy.read_files.empty());
  EXPECT_EQ(policy.read_only.size(), 2u);

  for (const char* name : kVariables)
    ::setenv(name, name, 1);
  // The two UV_ folders come first, then every listed variable that is set, in kVariables order.
  Environment expected = {{"UV_CACHE_DIR", (m_workspace / ".uv-cache").string()},
                          {"UV_PYTHON_INSTALL_DIR", (m_workspace / ".uv-python").string()}};
  for (const char* name : kVariables)
    expected.emplace_back(name, name);
  EXPECT_EQ(uv_environment(m_workspace), expected);

  ::unsetenv("PATH");
  // With PATH unset, no uv is found; empty entries and folders without uv are skipped until bin.
  EXPECT_EQ(find_uv_on_path(), std::nullopt);
  ::setenv("PATH", ("::" + m_root.string() + ":" + (m_root / "bin").string()).c_str(), 1);
  EXPECT_EQ(find_uv_on_path(), m_root / "bin" / "uv");
}

}  // namespace
}  // namespace brenvik::tools::testing
