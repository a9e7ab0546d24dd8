/*
 * Keeps, for each server and tool, the definition hash last seen and the risk class in mcp_tools,
 * and writes each change together with its ledger event inside the caller's transaction.
 * observe_mcp_tool reads the row, then either inserts it, leaves it as it is, or resets it to
 * "exec" with changed set. trust_mcp_tool later sets the person's risk and clears changed. The
 * Store overloads run each step in a write of its own.
 */
#include "store/mcp_trust.h"

#include "base/shown_value.h"
#include "ledger/event.h"
#include "ledger/event_kinds.h"
#include "store/append.h"

namespace brenvik {

Result<McpObservation> observe_mcp_tool(StoreTransaction& tx, std::string_view server,
                                        std::string_view tool, std::string_view def_hash) {
  auto& conn = tx.conn();
  auto read = TRY(
      conn.prepare("SELECT def_hash, risk, changed FROM mcp_tools WHERE server = ? AND tool = ?"));
  TRY(read.bind_text(1, server));
  TRY(read.bind_text(2, tool));
  // No row yet: a first sighting inserts only the hash and reports "exec", unchanged, with no
  // ledger event.
  if (!TRY(read.step())) {
    auto insert = TRY(conn.prepare("INSERT INTO mcp_tools(server, tool, def_hash) VALUES (?,?,?)"));
    TRY(insert.bind_text(1, server));
    TRY(insert.bind_text(2, tool));
    TRY(insert.bind_text(3, def_hash));
    TRY(insert.run());
    return McpObservation{"exec", false};
  }
  // Same hash: the stored risk and flag come back untouched, so a changed flag set by an earlier
  // new definition stays until the person trusts the tool.
  if (read.column_bytes(0) == def_hash)
    return McpObservation{read.column_text(1), read.column_int(2) != 0};
  // A different hash drops any risk the person gave: the tool is "exec" and flagged again until
  // trust_mcp_tool runs.
  auto update =
      TRY(conn.prepare("UPDATE mcp_tools SET def_hash = ?, risk = 'exec', changed = 1 WHERE server "
                       "= ? AND tool = ?"));
  TRY(update.bind_text(1, def_hash));
  TRY(update.bind_text(2, server));
  TRY(update.bind_text(3, tool));
  TRY(update.run());
  JsonValue data = {{"def_hash", def_hash}, {"server", server}, {"tool", tool}};
  TRY(append_in_transaction(tx, std::nullopt, kind::kMcpToolChanged, kActorSystem, data));
  return McpObservation{"exec", true};
}

Result<void> trust_mcp_tool(StoreTransaction& tx, std::string_view server, std::string_view tool,
                            std::string_view risk) {
  auto update = TRY(tx.conn().prepare(
      "UPDATE mcp_tools SET risk = ?, changed = 0 WHERE server = ? AND tool = ?"));
  TRY(update.bind_text(1, risk));
  TRY(update.bind_text(2, server));
  TRY(update.bind_text(3, tool));
  TRY(update.run());
  // changes() counts the rows this UPDATE touched; zero means the tool was never observed, and the
  // call returns before any event is appended.
  if (tx.conn().changes() == 0)
    return tl::unexpected(not_found_error("MCP tool " + shown_value(server) + "/" +
                                          shown_value(tool) + " (it must have been seen once)"));
  JsonValue data = {{"risk", risk}, {"server", server}, {"tool", tool}};
  TRY(append_in_transaction(tx, std::nullopt, kind::kMcpToolTrusted, kActorHuman, data));
  return {};
}

Result<McpObservation> observe_mcp_tool(Store& store, std::string_view server,
                                        std::string_view tool, std::string_view def_hash) {
  return store.write(
      [&](StoreTransaction& tx) { return observe_mcp_tool(tx, server, tool, def_hash); });
}

Result<void> trust_mcp_tool(Store& store, std::string_view server, std::string_view tool,
                            std::string_view risk) {
  return store.write([&](StoreTransaction& tx) { return trust_mcp_tool(tx, server, tool, risk); });
}

Result<std::vector<McpToolTrust>> list_mcp_tools(Store& store) {
  return store.read([&](sql::Connection& conn) -> Result<std::vector<McpToolTrust>> {
    auto stmt = TRY(
        conn.prepare("SELECT server, tool, risk, changed FROM mcp_tools ORDER BY server, tool"));
    std::vector<McpToolTrust> tools;
    while (TRY(stmt.step()))
      tools.push_back(McpToolTrust{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2),
                                   stmt.column_int(3) != 0});
    return tools;
  });
}

}  // namespace brenvik
