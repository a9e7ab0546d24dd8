-- The runs begun and not ended, kept beside the ledger as it grows, so that a start and a process
-- left alone on its data home find them without reading every run ever recorded: each run's
-- session, its id (the text "run" of its events' data) and the seq of its latest "run.started". A
-- run leaves the table at its "run.ended"; a start or an end that names no run changes nothing.
CREATE TABLE open_runs (
  session_id TEXT NOT NULL,
  run TEXT NOT NULL,
  started INTEGER NOT NULL,
  PRIMARY KEY (session_id, run)
) WITHOUT ROWID;

-- The run each "run.started" and "run.ended" row names, read from its signed body: NULL unless the
-- body is JSON (an object, or the array of its eight values) of the row's kind and session whose
-- data holds a text "run". A body that is not JSON names none rather than failing its append.
CREATE VIEW ledger_run_marks AS
SELECT seq, session_id, kind,
  CASE
    WHEN NOT json_valid(body) THEN NULL
    WHEN json_type(body) = 'object' THEN
      CASE WHEN json_extract(body, '$.kind') = kind AND json_extract(body, '$.session') = session_id
                AND json_type(body, '$.data.run') = 'text'
           THEN json_extract(body, '$.data.run') END
    WHEN json_type(body) = 'array' THEN
      CASE WHEN json_extract(body, '$[4]') = kind AND json_extract(body, '$[3]') = session_id
                AND json_type(body, '$[7].run') = 'text'
           THEN json_extract(body, '$[7].run') END
  END AS run
FROM (SELECT seq, session_id, kind, CAST(body AS TEXT) AS body FROM ledger
      WHERE kind = 'run.started' OR kind = 'run.ended');

-- Filled from the runs recorded so far: a run is open when no end of it follows its latest start.
INSERT INTO open_runs(session_id, run, started)
SELECT session_id, run, max(CASE WHEN kind = 'run.started' THEN seq END) AS started
FROM ledger_run_marks
WHERE session_id IS NOT NULL AND run IS NOT NULL
GROUP BY session_id, run
HAVING started > coalesce(max(CASE WHEN kind = 'run.ended' THEN seq END), 0);

-- In the transaction of the append, whichever process or program appends. The kinds are compared
-- one by one: `kind IN (...)` would build a temporary table at every insert.
CREATE TRIGGER ledger_open_runs AFTER INSERT ON ledger
WHEN new.session_id IS NOT NULL AND (new.kind = 'run.started' OR new.kind = 'run.ended')
BEGIN
  DELETE FROM open_runs WHERE session_id = new.session_id
    AND run = (SELECT run FROM ledger_run_marks WHERE seq = new.seq);
  INSERT INTO open_runs(session_id, run, started)
    SELECT session_id, run, seq FROM ledger_run_marks
    WHERE seq = new.seq AND kind = 'run.started' AND run IS NOT NULL;
END;
