-- Two facts of a session that the session list shows, kept in its row as its events are
-- appended instead of being looked up in the ledger for every row read: whether a schedule's
-- firing started it, and the seq of its newest "session.started" or "msg.user".
ALTER TABLE sessions ADD COLUMN scheduled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN last_user_seq INTEGER NOT NULL DEFAULT 0;

UPDATE sessions SET
  scheduled = EXISTS (SELECT 1 FROM ledger
                      WHERE ledger.session_id = sessions.id AND ledger.kind = 'schedule.fired'),
  last_user_seq = coalesce((SELECT max(seq) FROM ledger
                            WHERE ledger.session_id = sessions.id
                              AND ledger.kind IN ('session.started', 'msg.user')), 0);

-- In the transaction of the append, whichever process or program appends.
CREATE TRIGGER ledger_session_facts AFTER INSERT ON ledger
WHEN new.session_id IS NOT NULL
  AND new.kind IN ('schedule.fired', 'session.started', 'msg.user')
BEGIN
  UPDATE sessions SET
    scheduled = CASE WHEN new.kind = 'schedule.fired' THEN 1 ELSE scheduled END,
    last_user_seq = CASE WHEN new.kind <> 'schedule.fired' AND new.seq > last_user_seq
                         THEN new.seq ELSE last_user_seq END
  WHERE id = new.session_id;
END;
