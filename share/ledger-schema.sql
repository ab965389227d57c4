-- The tables of the equipwatch ledger (ledger.path in config.yaml), schema
-- version 1 (PRAGMA user_version; PRAGMA application_id is 1163349068,
-- "EWLL"). equipwatch creates them in an empty file; this file is built into
-- the program as it stands. Instants are nanoseconds since the Unix epoch,
-- UTC: datetime(at_ns / 1000000000, 'unixepoch') shows one.
-- share/ledger-report.sql shows what is in them.

-- One row per key. last_pass_ns: the instant at which the last completed
-- pass (every device row read) began; a run counts each threshold crossed
-- since then. Absent before the first completed pass.
CREATE TABLE meta (
  key   TEXT PRIMARY KEY,
  value INTEGER NOT NULL
) WITHOUT ROWID;

-- Every crossing of a threshold whose warning got a reply or was kept for a
-- later run. A crossing in this table is never sent again by the pass.
-- Rows older than 400 days are pruned at the end of a completed pass.
CREATE TABLE crossing (
  sn           TEXT    NOT NULL,  -- t_sn
  kind         TEXT    NOT NULL,  -- 'use', 'verification' or 'calibration'
  threshold    INTEGER NOT NULL,  -- 365, 730, 1095; 180, 120, 60
  counted_from TEXT    NOT NULL,  -- the date text the count came from
  state        TEXT    NOT NULL,  -- 'delivered', 'kept' or 'dropped'
  at_ns        INTEGER NOT NULL,  -- when it was first sent or kept
  PRIMARY KEY (sn, kind, threshold, counted_from)
) WITHOUT ROWID;

-- The outbox: warnings that got no reply, with their encoded record. The
-- next run sends each again byte for byte (same T_Ut) before its pass, and
-- keeps what fails again; a record kept longer than ledger.catchUpDays is
-- dropped with a log.txt entry.
CREATE TABLE outbox (
  id           INTEGER PRIMARY KEY,
  sn           TEXT    NOT NULL,  -- the crossing it belongs to
  kind         TEXT    NOT NULL,
  threshold    INTEGER NOT NULL,
  counted_from TEXT    NOT NULL,
  kept_ns      INTEGER NOT NULL,  -- when it was first kept
  record       BLOB    NOT NULL,  -- the MessagePack T_Warning
  name         TEXT    NOT NULL,  -- t_dev_name
  type_code    INTEGER NOT NULL,  -- T_tp
  message      TEXT    NOT NULL   -- T_Remark
);

-- What went out, one row per attempt. Rows older than 400 days are pruned
-- at the end of a completed pass.
CREATE TABLE history (
  id        INTEGER PRIMARY KEY,
  at_ns     INTEGER NOT NULL,  -- when the request was made (or kept)
  sn        TEXT    NOT NULL,
  name      TEXT    NOT NULL,
  type_code INTEGER NOT NULL,
  message   TEXT    NOT NULL,
  outcome   TEXT    NOT NULL,  -- 'delivered', 'resent', 'kept', 'dropped'
  error     TEXT               -- why it was kept: the request's error
);
CREATE INDEX history_by_time ON history (at_ns);
