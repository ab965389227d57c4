-- The tables of the equipwatch ledger (ledger.path in config.yaml), schema
-- version 1 (PRAGMA user_version; PRAGMA application_id is 1163349068,
-- "EWLL"). equipwatch creates them in a new file; this file is built into
-- the program as it stands. Instants are nanoseconds since the Unix epoch,
-- UTC: datetime(at_ns / 1000000000, 'unixepoch') shows one.
-- share/ledger-report.sql shows what is in them.

-- One row per key. last_pass_ns: the instant at which the last completed
-- pass (every device row read) began; a run counts each threshold crossed
-- since then. Absent before the first completed pass. horizon_ns: the
-- latest at_ns of a 'delivered' or 'kept' row up to the row horizon_id,
-- both set at the end of a completed pass: a crossing whose count had not
-- reached its threshold by then (or by the latest such row after
-- horizon_id, from killed runs) is in no row, and is not looked up.
-- opened_ns: when the last run opened the ledger (the write that proves it
-- writable before anything is sent). With warnings.lateEntries on:
-- late_since_ns, the first completed pass with it on (removed by a completed
-- pass with it off), points_key, a fingerprint of the reminder points, and
-- points_since_ns, the first completed pass with those points.
CREATE TABLE meta (
  key   TEXT PRIMARY KEY,
  value INTEGER NOT NULL
) WITHOUT ROWID;

-- Every warning the program sent, sent again or kept, in the order it did
-- so: the history, and the record of every crossing of a threshold. A
-- crossing (sn, kind, threshold, counted_from) with a 'delivered' or 'kept'
-- row is never sent again by the pass. Rows 400 days older than the earlier
-- of the pass and the newest row before it are pruned at the end of a
-- completed pass.
CREATE TABLE warning (
  id           INTEGER PRIMARY KEY,
  at_ns        INTEGER NOT NULL,  -- when it was sent or kept (T_Ut for the first)
  sn           TEXT    NOT NULL,  -- t_sn
  kind         TEXT    NOT NULL,  -- 'use', 'verification' or 'calibration'
  threshold    INTEGER NOT NULL,  -- 365, 730, 1095; 180, 120, 60
  counted_from TEXT    NOT NULL,  -- the date text the count came from
  name         TEXT    NOT NULL,  -- t_dev_name
  type_code    INTEGER NOT NULL,  -- T_tp
  message      TEXT    NOT NULL,  -- T_Remark
  -- 'delivered': sent, with a reply; 'kept': no reply (or not sent, the
  -- service being stalled), now in the outbox; 'resent': sent again from
  -- the outbox, with a reply; 'failed again': sent again, no reply;
  -- 'dropped': given up, never delivered: kept longer than
-- ledger.catchUpDays, or larger than the bus takes (error says which).
  outcome      TEXT    NOT NULL,
  error        TEXT               -- the request's error, for kept and failed again
);
CREATE UNIQUE INDEX crossing ON warning (sn, kind, threshold, counted_from)
  WHERE outcome IN ('delivered', 'kept');

-- The outbox: warnings that got no reply, with their encoded record. The
-- next run sends each again byte for byte (same T_Ut) before its pass, and
-- keeps what fails again; a record kept longer than ledger.catchUpDays is
-- dropped with a log.txt entry.
CREATE TABLE outbox (
  id         INTEGER PRIMARY KEY,
  warning_id INTEGER NOT NULL REFERENCES warning (id),  -- its 'kept' row
  record     BLOB    NOT NULL   -- the MessagePack T_Warning
);

-- The crossing a run has claimed and is sending, with the record it sends,
-- written before the request goes out and removed with the crossing's
-- outcome. A row left by a killed run is sent again, these same bytes (same
-- T_Ut), by the next run that meets the crossing; the rows still left at
-- the end of a completed pass are of crossings no longer due, and are
-- removed. Added to existing ledgers by the first run that opens them;
-- releases up to 1.2.0 do not read it, and send such a crossing anew.
CREATE TABLE IF NOT EXISTS claim (
  sn           TEXT    NOT NULL,
  kind         TEXT    NOT NULL,
  threshold    INTEGER NOT NULL,
  counted_from TEXT    NOT NULL,
  at_ns        INTEGER NOT NULL,  -- when it was claimed
  record       BLOB    NOT NULL,  -- the MessagePack T_Warning
  PRIMARY KEY (sn, kind, threshold, counted_from)
) WITHOUT ROWID;

-- With warnings.lateEntries on, made by the first run that has it (the
-- program, not this file, creates it; dropped by a completed pass with it
-- off):
--   CREATE TABLE late_summary (pass_ns INTEGER PRIMARY KEY, hashes BLOB NOT NULL)
-- One row per completed pass (pass_ns: when it began): the 64-bit FNV-1a
-- hashes, 8 bytes each in the machine's order, of sn, kind and counted_from
-- of the crossings ('delivered' or 'kept') recorded since the completed
-- pass before it: a date with any of them owes no late entry. Read once at the
-- start, so that the pass needs no look-up in the file per device row to
-- know that a late entry is recorded. Rows 400 days old are pruned.
