-- Requests that run on their own at a fixed interval, each firing an ordinary "ask" session.
CREATE TABLE schedules (
  id TEXT PRIMARY KEY,
  prompt TEXT NOT NULL,
  workspace TEXT NOT NULL,
  every_ms INTEGER NOT NULL,
  next_at INTEGER NOT NULL,
  session_id TEXT,
  created_seq INTEGER NOT NULL,
  removed_seq INTEGER
);
