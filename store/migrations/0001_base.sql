-- Brenvik schema v1.
-- The ledger is the source of truth; every other table is state that can be checked against it.

-- One row per signed, hash-chained event; never changed after insertion.
CREATE TABLE ledger (
  seq INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  session_id TEXT,
  kind TEXT NOT NULL,
  body BLOB NOT NULL,        -- the exact signed body bytes
  hash BLOB NOT NULL UNIQUE, -- 32 raw bytes
  sig BLOB NOT NULL,         -- 64 raw bytes
  key_id TEXT NOT NULL       -- 16 lowercase hex
);

CREATE INDEX ledger_session ON ledger(session_id, seq);

CREATE TRIGGER ledger_no_update BEFORE UPDATE ON ledger
BEGIN
  SELECT RAISE(ABORT, 'ledger is append-only');
END;

CREATE TRIGGER ledger_no_delete BEFORE DELETE ON ledger
BEGIN
  SELECT RAISE(ABORT, 'ledger is append-only');
END;

-- Payloads named by their SHA-256 from ledger events; data is NULL once redacted.
CREATE TABLE blobs (
  hash TEXT PRIMARY KEY,
  data BLOB,
  size INTEGER NOT NULL,
  redacted_at INTEGER
);

CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  workspace TEXT NOT NULL,
  mode TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  tainted INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE tool_calls (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  state TEXT NOT NULL,
  tool TEXT NOT NULL,
  args_hash TEXT NOT NULL,
  risk TEXT NOT NULL,
  grant_id TEXT,
  intent_seq INTEGER NOT NULL,
  result_seq INTEGER,
  undo_path TEXT,
  undo_blob TEXT,
  undone INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);

CREATE INDEX tool_calls_session ON tool_calls(session_id);

CREATE TABLE grants (
  id TEXT PRIMARY KEY,
  scope_json TEXT NOT NULL,
  expires_at INTEGER,
  budget INTEGER,
  used INTEGER NOT NULL DEFAULT 0,
  issued_seq INTEGER NOT NULL,
  revoked_seq INTEGER
);

CREATE TABLE approvals (
  request_hash TEXT PRIMARY KEY,
  call_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  request_json TEXT NOT NULL,
  display_json TEXT NOT NULL,
  state TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE devices (
  key_id TEXT PRIMARY KEY,
  sign_pub TEXT NOT NULL,
  noise_pub TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  paired_seq INTEGER NOT NULL,
  revoked_seq INTEGER
);

CREATE TABLE memories (
  id INTEGER PRIMARY KEY,
  text TEXT NOT NULL,
  source_seq INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);

-- External-content index: it keeps no copy of the text.
CREATE VIRTUAL TABLE memories_fts USING fts5(text, content='memories', content_rowid='id');

CREATE TRIGGER memories_ai AFTER INSERT ON memories
BEGIN
  INSERT INTO memories_fts(rowid, text) VALUES (new.id, new.text);
END;

-- The delete command of an external-content index must be given the old text.
CREATE TRIGGER memories_ad AFTER DELETE ON memories
BEGIN
  INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;

CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
