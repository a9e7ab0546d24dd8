-- What is known of each MCP server's tools: the definition's hash when the user last looked and
-- the risk class the user gave it (exec until said otherwise, and again after a change).
CREATE TABLE mcp_tools (
  server TEXT NOT NULL,
  tool TEXT NOT NULL,
  def_hash TEXT NOT NULL,
  risk TEXT NOT NULL DEFAULT 'exec',
  changed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (server, tool)
);
