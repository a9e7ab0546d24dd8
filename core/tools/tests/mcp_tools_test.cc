/*
 * Tests how tools from MCP servers are described for approval and run through the executor. Two
 * servers are used: the Python server at kStandIn, whose echo tool takes its description from
 * ECHO_DESCRIPTION, and the reference "everything" server. McpToolsTest installs a set of
 * connections into the context, and events_of_kind counts ledger events of one kind. The cases
 * cover risk from stored trust, withdrawal of trust when a definition changes, cut argument
 * previews, errors for unknown names, marked and tainting results, and a server that exits.
 */
#include "core/tools/mcp_tools.h"

#include <gtest/gtest.h>

#include "core/mcp/mcp_connections.h"
#include "core/mcp/tests/everything_server.h"
#include "core/tools/preview_lines.h"
#include "core/tools/tests/tools_fixture.h"
#include "store/ledger_reads.h"
#include "store/mcp_trust.h"

namespace brenvik::tools {
namespace {

const std::string kStandIn = BRENVIK_SOURCE_DIR "/core/mcp/tests/stand_in_server.py";

// Changing echo_description changes the echo tool's definition, which is what the trust test
// relies on.
McpServerConfig stand_in(const std::string& echo_description) {
  McpServerConfig config;
  config.command = "/usr/bin/python3";
  config.args = {kStandIn};
  config.env = {{"ECHO_DESCRIPTION", echo_description}};
  return config;
}

class McpToolsTest : public testing::ToolsTest {
 protected:
  // The context holds only a raw pointer, so the member owns the connections and keeps them alive
  // for the test. A later call replaces both the member and the pointer.
  void use(McpConnections connections) {
    m_connections = std::make_unique<McpConnections>(std::move(connections));
    m_context->mcp = m_connections.get();
  }

  int events_of_kind(const std::string& kind) {
    Store s = store();
    // With no starting point and 0, every recorded event is read. The loop adds each match as a
    // bool.
    auto events = events_since(s, std::nullopt, 0);
    EXPECT_TRUE(events);
    int count = 0;
    for (const auto& event : *events)
      count += event.kind == kind;
    return count;
  }

  std::unique_ptr<McpConnections> m_connections;
};

TEST(PreviewLines, CutsAfterTheLimit) {
  struct Case {
    std::string text;
    size_t limit;
    std::string preview;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"a\nb\nc", 3, "a\nb\nc"},
      {"a\nb\nc\n", 3, "a\nb\nc"},
      {"a\r\nb\r\nc\r\nd", 3, "a\nb\nc\n\u2026"},
      {"a\n\n", 1, "a\n\u2026"},
      {"one\rline", 1, "one\rline"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(preview_lines(c.text, c.limit), c.preview) << c.text;
}

// With no stored trust, the risk is Exec and the target is NoTarget. The body preview is pretty
// JSON with two-space indent and keys sorted, so "a" comes before "message". Trusting echo as
// "read" lowers the risk to Read.
TEST_F(McpToolsTest, TrustFollowsTheDefinition) {
  use(connect_mcp_servers({{"s", stand_in("Echoes")}}));
  ASSERT_EQ(m_connections->servers().size(), 1u);
  const JsonValue arguments = {{"message", "hi"}, {"a", {1, 2}}};

  auto first = describe_mcp_tool_call(context(), "mcp__s__echo", arguments);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->risk, Risk::Exec);
  EXPECT_EQ(first->display["summary"], "Call `echo` on MCP server `s`");
  EXPECT_EQ(first->display["body_preview"],
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"message\": \"hi\"\n}");
  EXPECT_EQ(first->display["sandbox"],
            "none: this tool runs inside a program Brenvik does not control");
  EXPECT_TRUE(std::holds_alternative<NoTarget>(first->target));

  Store s = store();
  ASSERT_TRUE(trust_mcp_tool(s, "s", "echo", "read"));
  auto trusted = describe_mcp_tool_call(context(), "mcp__s__echo", arguments);
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->risk, Risk::Read);

  // The server comes back with another description: trust is withdrawn, once.
  use(connect_mcp_servers({{"s", stand_in("Echoes, differently")}}));
  ASSERT_EQ(m_connections->servers().size(), 1u);
  // The loop runs twice to show the warning stays on every call after reconnecting, while the
  // event is recorded only once.
  for (int i = 0; i < 2; ++i) {
    auto changed = describe_mcp_tool_call(context(), "mcp__s__echo", arguments);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(changed->risk, Risk::Exec);
    EXPECT_EQ(
        changed->display["summary"],
        "Call `echo` on MCP server `s` \u2014 its definition CHANGED since you last trusted it");
  }
  EXPECT_EQ(events_of_kind("mcp.tool_changed"), 1);
}

// The 40 keys pretty-print to 42 lines. The preview keeps 30 lines and adds the ellipsis line,
// giving 29 newlines between kept lines plus 1 before the ellipsis.
TEST_F(McpToolsTest, LongArgumentsArePreviewedInPart) {
  use(connect_mcp_servers({{"s", stand_in("Echoes")}}));
  JsonValue many = JsonValue::object();
  for (int i = 0; i < 40; ++i)
    many["k" + std::to_string(100 + i)] = i;
  auto preview = describe_mcp_tool_call(context(), "mcp__s__echo", many);
  ASSERT_TRUE(preview) << preview.error().message();
  std::string body = preview->display["body_preview"];
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 30);
  EXPECT_TRUE(body.ends_with("\n\u2026"));
}

TEST_F(McpToolsTest, UnknownNames) {
  // The names cover, in turn, an unknown tool on a known server, an unknown server, a name with no
  // tool part, and the bare prefix. The first name is tried before any connections are installed.
  for (std::string name : {"mcp__s__nope", "mcp__t__echo", "mcp__s", "mcp__"}) {
    auto executed = run(name, JsonValue::object());
    ASSERT_FALSE(executed) << name;
    EXPECT_EQ(executed.error().message(), "unknown tool `" + name + "`");
    auto described = describe_mcp_tool_call(context(), name, JsonValue::object());
    ASSERT_FALSE(described) << name;
    EXPECT_EQ(described.error().message(), "unknown tool `" + name + "`");
    if (name == "mcp__s__nope")
      use(connect_mcp_servers({{"s", stand_in("Echoes")}}));  // connected or not, the same
  }
}

TEST_F(McpToolsTest, ResultsAreMarkedAndTaint) {
  use(connect_mcp_servers({{"s", stand_in("Echoes")}}));
  // A tool that reports failure still gives a result, not an error: ok is false, the text carries
  // kUntrustedMarker, the server is named as the taint source, and there is no undo or sandbox.
  auto failed = run("mcp__s__fail", JsonValue::object());
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->result, std::string(kUntrustedMarker) + "it broke");
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->taint_source, "MCP server s");
  EXPECT_FALSE(failed->undo_path || failed->undo_blob || failed->sandbox);

  // A server that exits during the call is an error, not a result.
  auto died = run("mcp__s__die", JsonValue::object());
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().message(), "the server closed the connection");
}

TEST_F(McpToolsTest, EchoOfTheReferenceServer) {
  use(connect_mcp_servers({{"everything", brenvik::testing::everything_stdio()}}));
  ASSERT_EQ(m_connections->servers().size(), 1u);
  auto echo = run("mcp__everything__echo", {{"message", "hi"}});
  ASSERT_TRUE(echo) << echo.error().message();
  // Output from the reference server is marked the same way as the Python server's.
  EXPECT_EQ(echo->result, std::string(kUntrustedMarker) + "Echo: hi");
  EXPECT_TRUE(echo->ok);
  ASSERT_TRUE(echo->taint_source);
  // The gate taints the session with the source; a second time adds nothing.
  Store s = store();
  ASSERT_TRUE(taint_session(s, context().session, *echo->taint_source));
  auto again = run("mcp__everything__echo", {{"message", "hi"}});
  ASSERT_TRUE(again);
  ASSERT_TRUE(taint_session(s, context().session, *again->taint_source));
  EXPECT_EQ(events_of_kind("session.tainted"), 1);
}

}  // namespace
}  // namespace brenvik::tools
