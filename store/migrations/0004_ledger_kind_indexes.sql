-- Reads that want a few kinds of event (spending limits: every "limit.set", the model calls of
-- one day, a session's own calls and reports) find their rows without reading the whole ledger.
CREATE INDEX ledger_kind_ts ON ledger(kind, ts);
CREATE INDEX ledger_session_kind ON ledger(session_id, kind);
