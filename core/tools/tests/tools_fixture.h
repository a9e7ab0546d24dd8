/*
 * Base fixture for the tools' tests. It resolves the store fixture's temporary folder and makes ws
 * and outside in it. It starts a session with ws as the workspace and builds a ToolContext whose
 * data home is home under the same root. run passes each call to execute_tool with that context as
 * it currently stands.
 */
#pragma once

// A real store, a workspace folder and an outside folder beside it, for the tools' tests.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/tools/executor.h"
#include "core/tools/tool_context.h"
#include "store/sessions.h"
#include "store/tests/test_store.h"

namespace brenvik::tools::testing {

using brenvik::testing::StoreFilesTest;
namespace fs = std::filesystem;

class ToolsTest : public StoreFilesTest {
 protected:
  void SetUp() override {
    StoreFilesTest::SetUp();
    // Resolving links in the temporary path keeps expected paths equal to those the tools resolve.
    m_root = fs::canonical(m_dir.path());
    m_workspace = m_root / "ws";
    m_outside = m_root / "outside";
    fs::create_directories(m_workspace);
    fs::create_directories(m_outside);
    auto session = start_session(store(), "t", m_workspace.string(), "ask", "mock", "m");
    ASSERT_TRUE(session) << session.error().message();
    m_context = std::make_unique<ToolContext>(ToolContext{
        .session = session->id,
        .workspace = m_workspace,
        .data_home = m_root / "home",
        .store = store(),
        .graph_stale = std::make_shared<std::atomic<bool>>(false),
        .mcp = nullptr,
        .vertical = nullptr,
    });
  }

  const ToolContext& context() const { return *m_context; }

  // Derived tests may edit *m_context between calls, for example the vertical or data_home, and
  // run sees those edits.
  Result<ToolOutcome> run(std::string_view name, const JsonValue& arguments,
                          const CallPreview* checked = nullptr) {
    return execute_tool(*m_context, name, arguments, {}, checked);
  }

  // lstat reads a link itself, not its target, and only the permission bits are kept, for example
  // 0750; a failed lstat gives 0.
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
  }

  fs::path m_root;
  fs::path m_workspace;
  fs::path m_outside;
  std::unique_ptr<ToolContext> m_context;
};

}  // namespace brenvik::tools::testing
