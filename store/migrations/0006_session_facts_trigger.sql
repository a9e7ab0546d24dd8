-- The trigger that keeps a session's two facts, with its kinds compared one by one. Its test of
-- `kind IN (...)` built a temporary table of the three kinds on every ledger insert, kinds it
-- ignores included; beside the statement journal that any insert trigger brings, that was enough
-- memory for each append to take from the system and hand back. The facts kept so far stay as
-- they are.
DROP TRIGGER ledger_session_facts;

-- In the transaction of the append, whichever process or program appends.
CREATE TRIGGER ledger_session_facts AFTER INSERT ON ledger
WHEN new.session_id IS NOT NULL
  AND (new.kind = 'msg.user' OR new.kind = 'session.started' OR new.kind = 'schedule.fired')
BEGIN
  UPDATE sessions SET
    scheduled = CASE WHEN new.kind = 'schedule.fired' THEN 1 ELSE scheduled END,
    last_user_seq = CASE WHEN new.kind <> 'schedule.fired' AND new.seq > last_user_seq
                         THEN new.seq ELSE last_user_seq END
  WHERE id = new.session_id;
END;
