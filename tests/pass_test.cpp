#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include "harness.h"

namespace {

const std::string kBusLines = "============Nats init============\nnats OK！\n";

// The device lines of a run: what follows the bus lines and the header.
std::vector<std::string> DeviceLines(const RunResult& r) {
  std::vector<std::string> lines = Lines(r.out);
  EXPECT_GE(lines.size(), 3u) << r.out;
  if (lines.size() < 3) return {};
  return std::vector<std::string>(lines.begin() + 3, lines.end());
}

// Adds `count` devices in service whose counts match no threshold.
void Fill(MariaDb& db, const std::string& dbname, int count) {
  db.Exec("INSERT INTO " + dbname +
          ".Device (t_sn, t_dev_name, create_time, t__verify_time, t__calibration_time) "
          "SELECT CONCAT('BULK-', seq), '批量设备', "
          "UTC_TIMESTAMP() - INTERVAL (seq % 300 + 2) DAY - INTERVAL 1 HOUR, "
          "UTC_TIMESTAMP() + INTERVAL (seq % 50 + 200) DAY + INTERVAL 1 HOUR, NULL "
          "FROM seq_1_to_" + std::to_string(count));
}

TEST(PassTest, PrintsEachDeviceInServerOrder) {
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  InsertDevices(db, dbname, {
      {"SN-400", "温度计", UtcText(-(400 * kDay + 5 * kHour)), UtcText(-(10 * kDay + kHour)),
       UtcText(200 * kDay + 2 * kHour)},
      {"SN-NONE", "压力表", "", "", ""},
      {"SN-OFF", "停用设备", UtcText(-365 * kDay - kHour), "", "", 0},
      {"SN-NEAR", "天平", UtcText(-23 * kHour), UtcText(23 * kHour), UtcText(-23 * kHour)},
      {"SN-CAL", "", "", "", UtcText(-(10 * kDay + 12 * kHour))},
  });
  JobDir job(db, dbname, SharedNats().Url());
  RunResult r = job.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.substr(0, kBusLines.size()), kBusLines);
  std::vector<std::string> want = {
      "SN-400   设备使用时间：400天   设备验证时间还剩：-10天   设备校准时间还剩：200天",
      "SN-NONE",
      "SN-NEAR   设备使用时间：0天   设备验证时间还剩：0天   设备校准时间还剩：0天",
      "SN-CAL   设备校准时间还剩：-10天",
  };
  EXPECT_EQ(DeviceLines(r), want);
  EXPECT_EQ(ReadFile(job.File("log.txt")), "");
}

// Counts of four digits and more, either side of zero, printed by value
// (the line is built without a formatter of the library's).
TEST(PassTest, LongCountsArePrintedByValue) {
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  InsertDevices(db, dbname, {
      {"SN-1000", "", UtcText(-(1000 * kDay + kHour)), UtcText(9999 * kDay + kHour),
       UtcText(-(10000 * kDay + kHour))},
      {"SN-BIG", "", UtcText(-(123456 * kDay + kHour)), UtcText(-(1001 * kDay + kHour)),
       UtcText(2924 * kDay + kHour)},
  });
  JobDir job(db, dbname, SharedNats().Url());
  RunResult r = job.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> want = {
      "SN-1000   设备使用时间：1000天   设备验证时间还剩：9999天   设备校准时间还剩：-10000天",
      "SN-BIG   设备使用时间：123456天   设备验证时间还剩：-1001天   设备校准时间还剩：2924天",
  };
  EXPECT_EQ(DeviceLines(r), want);
}

// How much a fraction counts is shown by the date parser's own tests; here,
// that the server's DATETIME(6) text is read at all.
TEST(PassTest, DatesWithFractionsOfASecond) {
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb("DATETIME(6)");
  db.Exec("INSERT INTO " + dbname + ".Device (t_sn, create_time, t__verify_time) VALUES "
          "('SN-FRAC', UTC_TIMESTAMP(6) - INTERVAL 3 DAY - INTERVAL 3600.25 SECOND, "
          "UTC_TIMESTAMP(6) + INTERVAL 2 DAY + INTERVAL 3600.75 SECOND)");
  std::string stored = db.Query("SELECT t__verify_time FROM " + dbname + ".Device")[0][0];
  EXPECT_TRUE(std::regex_match(stored, std::regex(".*\\.\\d{6}"))) << stored;
  JobDir job(db, dbname, SharedNats().Url());
  RunResult r = job.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> want = {"SN-FRAC   设备使用时间：3天   设备验证时间还剩：2天"};
  EXPECT_EQ(DeviceLines(r), want);
}

TEST(PassTest, UnreadableDatesAndNullsAreMarkedAndSkipped) {
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb("VARCHAR(64)");
  db.Exec("ALTER TABLE " + dbname + ".Device MODIFY t_sn VARCHAR(255) NULL");
  InsertDevices(db, dbname, {
      {"SN-BAD", "坏日期", "0000-00-00 00:00:00", "2026-02-30 00:00:00", "soon"},
      {"", "", UtcText(-(2 * kDay + kHour)), "", UtcText(-(365 * kDay + kHour))},
  });
  // A 365-day-old date that does not parse must not raise a warning.
  db.Exec("INSERT INTO " + dbname + ".Device (t_sn, create_time) VALUES ('SN-T', '" +
          UtcText(-(365 * kDay + kHour)).replace(10, 1, "T") + "')");
  NatsServer nats;
  WarningService service(nats.Url());
  JobDir job(db, dbname, nats.Url());
  RunResult r = job.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> want = {
      "SN-BAD   设备使用时间：日期无法识别   设备验证时间还剩：日期无法识别   设备校准时间还剩：日期无法识别",
      "   设备使用时间：2天   设备校准时间还剩：-365天",
      "SN-T   设备使用时间：日期无法识别",
  };
  EXPECT_EQ(DeviceLines(r), want);
  EXPECT_TRUE(service.Records().empty());
}

TEST(PassTest, FailedQueryIsLoggedAndStops) {
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  db.Exec("DROP TABLE " + dbname + ".Device");
  JobDir job(db, dbname, SharedNats().Url(), "ABC");
  WriteFile(job.File("log.txt"), "earlier entry\n");
  RunResult r = job.Run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, kBusLines);
  std::string error = "Table '" + dbname + ".Device' doesn't exist";
  EXPECT_EQ(r.err, error + "\n");
  std::string log = ReadFile(job.File("log.txt"));
  EXPECT_TRUE(std::regex_match(
      log, std::regex("earlier entry\nABC\\d{4}/\\d\\d/\\d\\d equipmentVerify\\.cpp:\\d+: " +
                      error + "\n")))
      << log;
}

// Waits until the job has printed its header, then pauses it.
void PauseAfterHeader(Process* p, const std::string& outPath) {
  WaitForOutput(outPath, " m=+", 1, 10);
  p->Signal(SIGSTOP);
}

TEST(PassTest, LostServerInMidPassStops) {
  MariaDb db;
  std::string dbname = db.NewDeviceDb();
  Fill(db, dbname, 600000);
  JobDir job(db, dbname, SharedNats().Url());
  Process p;
  job.Start(&p);
  PauseAfterHeader(&p, job.OutFile());
  db.Kill();
  p.Signal(SIGCONT);
  RunResult r = job.Collect(&p, 120);
  EXPECT_EQ(r.status, 2);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_LT(lines.size(), 3u + 600000);
  // Every line printed before the loss is a whole device line.
  for (size_t i = 3; i < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].rfind("BULK-", 0) == 0 && lines[i].find("天   设备验证时间还剩：") != std::string::npos)
        << lines[i];
  }
  EXPECT_NE(r.err.find("Lost connection"), std::string::npos) << r.err;
  std::string log = ReadFile(job.File("log.txt"));
  EXPECT_NE(log.find("equipmentVerify.cpp:"), std::string::npos);
  EXPECT_NE(log.find(r.err.substr(0, r.err.size() - 1)), std::string::npos) << log;
}

TEST(PassTest, LongPauseDoesNotCutThePassShort) {
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  Fill(db, dbname, 200000);
  db.Exec("SET GLOBAL net_write_timeout = 2");
  JobDir job(db, dbname, SharedNats().Url());
  Process p;
  job.Start(&p);
  PauseAfterHeader(&p, job.OutFile());
  // Paused like a pass waiting on slow warning replies.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  p.Signal(SIGCONT);
  RunResult r = job.Collect(&p, 120);
  db.Exec("SET GLOBAL net_write_timeout = DEFAULT");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 3u + 200000);
}

}  // namespace
