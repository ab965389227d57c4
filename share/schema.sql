-- The Device table as equipwatch reads it. equipwatch only reads t_sn,
-- t_dev_name, the three dates and t__state; the id and the index are for the
-- people and programs that maintain the table.
CREATE TABLE IF NOT EXISTS Device (
  id                  BIGINT AUTO_INCREMENT PRIMARY KEY,
  t_sn                VARCHAR(255) NOT NULL,  -- serial number
  t_dev_name          TEXT NULL,              -- device name
  create_time         DATETIME NULL,          -- taken into use (UTC)
  t__verify_time      DATETIME NULL,          -- next verification due (UTC)
  t__calibration_time DATETIME NULL,          -- next calibration due (UTC)
  t__state            INT NOT NULL DEFAULT 1, -- 1: in service
  KEY by_state (t__state)
) DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;
