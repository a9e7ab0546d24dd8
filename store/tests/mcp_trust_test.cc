/*
 * Checks the trust record kept for each server and tool pair. The first sighting of a definition
 * hash stores it with risk exec and writes no ledger event. Trusting sets a risk, clears the
 * changed flag and appends a human event that has no session. A sighting under a different hash
 * falls back to exec, sets changed and appends one system event. Listing returns the records
 * sorted by server, then by tool.
 */
#include "store/mcp_trust.h"

#include <gtest/gtest.h>

#include "store/tests/state_fixture.h"

namespace brenvik::testing {
namespace {

using McpTrustTest = StateTest;

TEST_F(McpTrustTest, ObserveTrustAndChange) {
  uint64_t head = head_seq();
  auto first = observe_mcp_tool(store(), "fs", "read", "h1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (McpObservation{"exec", false}));
  // An unchanged ledger head shows that nothing was appended.
  EXPECT_EQ(head_seq(), head) << "the first sighting has no event";

  ASSERT_TRUE(trust_mcp_tool(store(), "fs", "read", "read"));
  EventBody event = last_event();
  EXPECT_EQ(event.kind, "mcp.tool_trusted");
  EXPECT_EQ(event.actor.t, "human");
  EXPECT_EQ(event.session, std::nullopt);
  EXPECT_EQ(data_text(event), R"({"risk":"read","server":"fs","tool":"read"})");

  head = head_seq();
  // The same hash seen after trust reports the trusted risk and appends nothing.
  EXPECT_EQ(*observe_mcp_tool(store(), "fs", "read", "h1"), (McpObservation{"read", false}));
  EXPECT_EQ(head_seq(), head);

  // h2 differs from the stored h1, so the read risk given above is dropped and the change is
  // logged once; the repeat sighting below adds no second event.
  EXPECT_EQ(*observe_mcp_tool(store(), "fs", "read", "h2"), (McpObservation{"exec", true}));
  event = last_event();
  EXPECT_EQ(event.kind, "mcp.tool_changed");
  EXPECT_EQ(event.actor.t, "system");
  EXPECT_EQ(data_text(event), R"({"def_hash":"h2","server":"fs","tool":"read"})");
  head = head_seq();
  EXPECT_EQ(*observe_mcp_tool(store(), "fs", "read", "h2"), (McpObservation{"exec", true}));
  EXPECT_EQ(head_seq(), head);

  // Trusting clears changed and records an event every time, same risk or not.
  ASSERT_TRUE(trust_mcp_tool(store(), "fs", "read", "exec"));
  ASSERT_TRUE(trust_mcp_tool(store(), "fs", "read", "exec"));
  // Three events: the read trust above plus these two exec trusts.
  EXPECT_EQ(events_of_kind("mcp.tool_trusted"), 3);
  EXPECT_EQ(*observe_mcp_tool(store(), "fs", "read", "h2"), (McpObservation{"exec", false}));
}

TEST_F(McpTrustTest, ListOrderedByServerThenTool) {
  ASSERT_TRUE(observe_mcp_tool(store(), "web", "b", "h"));
  ASSERT_TRUE(observe_mcp_tool(store(), "fs", "z", "h"));
  ASSERT_TRUE(observe_mcp_tool(store(), "fs", "a", "h"));
  ASSERT_TRUE(trust_mcp_tool(store(), "fs", "z", "network"));
  auto tools = list_mcp_tools(store());
  ASSERT_TRUE(tools);
  // web/b was observed first but sorts last, and the two tools never trusted keep the default
  // exec.
  EXPECT_EQ(*tools, (std::vector<McpToolTrust>{{"fs", "a", "exec", false},
                                               {"fs", "z", "network", false},
                                               {"web", "b", "exec", false}}));
}

}  // namespace
}  // namespace brenvik::testing
