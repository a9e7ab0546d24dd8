#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json_reader.h"
#include "core/mcp/mcp_connections.h"
#include "core/mcp/tests/everything_server.h"

namespace brenvik {
namespace {

const std::vector<std::string> kEverythingTools = {
    "echo",
    "get-annotated-message",
    "get-env",
    "get-resource-links",
    "get-resource-reference",
    "get-structured-content",
    "get-sum",
    "get-tiny-image",
    "gzip-file-as-resource",
    "toggle-simulated-logging",
    "toggle-subscriber-updates",
    "trigger-long-running-operation",
    "simulate-research-query",
};

// Processes whose command line holds `marker`.
int processes_with(const std::string& marker) {
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "cmdline");
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(marker) != std::string::npos)
      ++count;
  }
  return count;
}

// What holds over either transport.
void check_server(const McpConnections& connections) {
  ASSERT_EQ(connections.servers().size(), 1u);
  std::vector<std::string> names;
  for (const auto& tool : connections.servers()[0]->tools())
    names.push_back(tool.name);
  EXPECT_EQ(names, kEverythingTools);

  auto specs = mcp_tool_specs(connections);
  ASSERT_EQ(specs.size(), kEverythingTools.size());
  EXPECT_EQ(specs[0].name, "mcp__everything__echo");
  EXPECT_EQ(specs[0].description, "[from MCP server everything] Echoes back the input string");

  auto echo = McpClient::call_tool(connections, "mcp__everything__echo", {{"message", "hi"}}, {});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(*echo, (McpToolResult{"Echo: hi", true}));

  // An image and its caption: only the text reaches the model.
  auto image =
      McpClient::call_tool(connections, "mcp__everything__get-tiny-image", JsonValue::object(), {});
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->text.find("iVBOR"), std::string::npos);
  EXPECT_NE(image->text.find("image"), std::string::npos) << image->text;

  // The server sends a log message before this reply.
  auto logging = McpClient::call_tool(connections, "mcp__everything__toggle-simulated-logging",
                                      JsonValue::object(), {});
  ASSERT_TRUE(logging) << logging.error().message();
  EXPECT_TRUE(logging->text.starts_with("Started simulated")) << logging->text;

  auto sum =
      McpClient::call_tool(connections, "mcp__everything__get-sum", {{"a", 2}, {"b", 3}}, {});
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_NE(sum->text.find("5"), std::string::npos) << sum->text;
}

TEST(McpEverything, OverStandardInputAndOutput) {
  const std::string marker = "brenvik-mcp-test-" + std::to_string(::getpid());
  {
    auto config = testing::everything_stdio(marker);
    config.env = {{"GREETING", "hello"}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    auto connections = connect_mcp_servers({{"everything", config}});
    check_server(connections);
    EXPECT_EQ(processes_with(marker), 1);

    auto env =
        McpClient::call_tool(connections, "mcp__everything__get-env", JsonValue::object(), {});
    ASSERT_TRUE(env) << env.error().message();
    auto vars = parse_json(env->text);
    ASSERT_TRUE(vars) << env->text;
    EXPECT_EQ((*vars)["GREETING"], "hello");
    EXPECT_EQ((*vars)["PATH"], "/usr/local/bin:/usr/bin:/bin");
    for (const auto& [name, value] : vars->items())
      EXPECT_TRUE(name == "GREETING" || name == "PATH" || name == "HOME" || name == "LANG" ||
                  name == "LC_ALL" || name == "TZ" || name == "TEMP" || name == "TMP")
          << name;
  }
  EXPECT_EQ(processes_with(marker), 0);
}

TEST(McpEverything, OverStreamableHttp) {
  testing::EverythingHttp server;
  // Every request after initialize carries the session id, or the server refuses it.
  auto connections = connect_mcp_servers({{"everything", server.config()}});
  check_server(connections);
}

}  // namespace
}  // namespace brenvik
