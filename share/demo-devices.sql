-- Sample devices for the demo, dated relative to the moment they are loaded
-- (in UTC, as equipwatch reads dates) so that every run shows every case.
-- Dates sit an hour past the whole day so that each count is clear of its
-- day boundary.
SET @ago = UTC_TIMESTAMP() - INTERVAL 1 HOUR;
SET @ahead = UTC_TIMESTAMP() + INTERVAL 1 HOUR;
SET SESSION sql_mode = '';  -- lets DEMO-013 hold a zero date
INSERT INTO Device (t_sn, t_dev_name, create_time, t__verify_time, t__calibration_time, t__state) VALUES
  ('DEMO-001', '数字温度计',   @ago - INTERVAL 365 DAY,  @ahead + INTERVAL 300 DAY, @ahead + INTERVAL 250 DAY, 1),
  ('DEMO-002', '压力变送器',   @ago - INTERVAL 730 DAY,  @ahead + INTERVAL 90 DAY,  NULL,                     1),
  ('DEMO-003', '电子天平',     @ago - INTERVAL 1095 DAY, NULL,                      @ahead + INTERVAL 30 DAY,  1),
  ('DEMO-004', '数字万用表',   @ago - INTERVAL 100 DAY,  @ahead + INTERVAL 180 DAY, NULL,                     1),
  ('DEMO-005', '示波器',       @ago - INTERVAL 200 DAY,  @ahead + INTERVAL 120 DAY, @ahead + INTERVAL 400 DAY, 1),
  ('DEMO-006', '电磁流量计',   @ago - INTERVAL 50 DAY,   @ahead + INTERVAL 60 DAY,  NULL,                     1),
  ('DEMO-007', '温湿度记录仪', @ago - INTERVAL 20 DAY,   NULL,                      @ahead + INTERVAL 180 DAY, 1),
  ('DEMO-008', '转速表',       @ago - INTERVAL 500 DAY,  @ahead + INTERVAL 10 DAY,  @ahead + INTERVAL 120 DAY, 1),
  ('DEMO-009', '游标卡尺',     @ago - INTERVAL 800 DAY,  NULL,                      @ahead + INTERVAL 60 DAY,  1),
  ('DEMO-010', '千分尺',       @ago - INTERVAL 1500 DAY, @ago - INTERVAL 15 DAY,    @ahead + INTERVAL 45 DAY,  1),
  ('DEMO-011', '扭力扳手',     NULL,                     NULL,                      NULL,                     1),
  ('DEMO-012', '旧式台秤',     @ago - INTERVAL 365 DAY,  @ahead + INTERVAL 60 DAY,  NULL,                     0),
  ('DEMO-013', '噪声计',       '0000-00-00 00:00:00',    @ahead + INTERVAL 200 DAY, NULL,                     1);
