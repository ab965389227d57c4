-- What the equipwatch ledger holds: the last completed pass, the warnings of
-- the last N days with their outcome, and what waits to be sent again.
-- Run it with the sqlite3 command on the file of ledger.path:
--   sqlite3 -table /var/lib/equipwatch/ledger.db ".parameter set @days 7" \
--     ".read /usr/share/equipwatch/ledger-report.sql"
-- Without @days it covers the last 7 days. Times are UTC.

SELECT 'last completed pass began' AS what,
       COALESCE((SELECT strftime('%Y-%m-%d %H:%M:%f', value / 1e9, 'unixepoch')
                   FROM meta WHERE key = 'last_pass_ns'), 'never') AS utc;

-- The warnings of the last @days days, newest first.
SELECT strftime('%Y-%m-%d %H:%M:%S', at_ns / 1e9, 'unixepoch') AS at_utc,
       outcome, sn, name, type_code, message, COALESCE(error, '') AS error
  FROM warning
 WHERE at_ns >= (unixepoch('now') - COALESCE(@days, 7) * 86400) * 1000000000
 ORDER BY id DESC;

-- Waiting to be sent again by the next run, oldest first.
SELECT strftime('%Y-%m-%d %H:%M:%S', w.at_ns / 1e9, 'unixepoch') AS kept_since_utc,
       w.sn, w.kind, w.threshold, w.name, w.type_code, w.message,
       length(o.record) AS record_bytes
  FROM outbox o JOIN warning w ON w.id = o.warning_id
 ORDER BY o.id;
