-- Which warnings a daily equipwatch run will raise over the coming days, and
-- which devices in service are already past a due date (equipwatch never warns
-- about those: their counts are negative).
--
-- Set the first run's time in UTC and the number of days, then source this
-- file in the database that holds the Device table:
--   (echo "SET @first_run = '2026-12-22 06:30:00', @days = 30;";
--    cat /usr/share/equipwatch/upcoming-warnings.sql) | mariadb --table equipment
-- Without them it reports on a run now and for the next 30 days.
--
-- Counts are worked out as equipwatch does: whole days between the run and
-- the date (stored dates read as UTC), truncated toward zero.

SET @report_first_run = COALESCE(@first_run, UTC_TIMESTAMP(6));
SET @report_days = COALESCE(@days, 30);

WITH RECURSIVE
  run_day (k, run_at) AS (
    SELECT 0, CAST(@report_first_run AS DATETIME(6))
    UNION ALL
    SELECT k + 1, run_at + INTERVAL 1 DAY FROM run_day WHERE k + 1 < @report_days
  ),
  kinds (kind, threshold, type_code, message) AS (
    SELECT 'use', 365, 1014, '设备使用时间超过1年' UNION ALL
    SELECT 'use', 730, 1014, '设备使用时间超过2年' UNION ALL
    SELECT 'use', 1095, 1014, '设备使用时间超过3年' UNION ALL
    SELECT 'verification', 180, 1003, '设备验证时间还剩180天' UNION ALL
    SELECT 'verification', 120, 1003, '设备验证时间还剩120天' UNION ALL
    SELECT 'verification', 60, 1003, '设备验证时间还剩60天' UNION ALL
    SELECT 'calibration', 180, 1003, '设备校准时间还剩180天' UNION ALL
    SELECT 'calibration', 120, 1003, '设备校准时间还剩120天' UNION ALL
    SELECT 'calibration', 60, 1003, '设备校准时间还剩60天'
  ),
  counts (run_at, t_sn, t_dev_name, kind, count) AS (
    SELECT r.run_at, d.t_sn, d.t_dev_name, 'use',
           TRUNCATE(TIMESTAMPDIFF(MICROSECOND, d.create_time, r.run_at) / 86400000000, 0)
      FROM run_day r JOIN Device d ON d.t__state = 1 AND d.create_time IS NOT NULL
    UNION ALL
    SELECT r.run_at, d.t_sn, d.t_dev_name, 'verification',
           TRUNCATE(TIMESTAMPDIFF(MICROSECOND, r.run_at, d.t__verify_time) / 86400000000, 0)
      FROM run_day r JOIN Device d ON d.t__state = 1 AND d.t__verify_time IS NOT NULL
    UNION ALL
    SELECT r.run_at, d.t_sn, d.t_dev_name, 'calibration',
           TRUNCATE(TIMESTAMPDIFF(MICROSECOND, r.run_at, d.t__calibration_time) / 86400000000, 0)
      FROM run_day r JOIN Device d ON d.t__state = 1 AND d.t__calibration_time IS NOT NULL
  )
SELECT DATE_FORMAT(c.run_at, '%Y-%m-%d %H:%i:%s') AS run_at_utc, c.t_sn, c.t_dev_name,
       c.kind, c.count, k.type_code, CONCAT(c.t_sn, k.message) AS message
  FROM counts c JOIN kinds k ON k.kind = c.kind AND k.threshold = c.count
 ORDER BY c.run_at, c.t_sn, FIELD(c.kind, 'use', 'verification', 'calibration');

SELECT t_sn, t_dev_name,
       IF(t__verify_time < @report_first_run, DATE_FORMAT(t__verify_time, '%Y-%m-%d %H:%i:%s'), NULL) AS verification_overdue_since,
       IF(t__calibration_time < @report_first_run, DATE_FORMAT(t__calibration_time, '%Y-%m-%d %H:%i:%s'), NULL) AS calibration_overdue_since
  FROM Device
 WHERE t__state = 1
   AND (t__verify_time < @report_first_run OR t__calibration_time < @report_first_run)
 ORDER BY t_sn;
