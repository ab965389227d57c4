// Faults of the servers around the job, and data nobody should have stored.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "cluster.h"
#include "harness.h"

namespace {

// Adds `count` devices named PREFIX-n, each 365 days in use: one warning each.
void AddWarningDevices(MariaDb& db, const std::string& dbname, const std::string& prefix,
                       int count) {
  // The extra hour keeps the age at 365 full days while the test runs. The seq_1_to_N table comes
  // from MariaDB's Sequence engine and yields the numbers 1 to N without being created.
  db.Exec("INSERT INTO " + dbname + ".Device (t_sn, t_dev_name, create_time) "
          "SELECT CONCAT('" + prefix + "-', seq), '探头', "
          "UTC_TIMESTAMP() - INTERVAL 365 DAY - INTERVAL 1 HOUR FROM seq_1_to_" +
          std::to_string(count));
}

// Counts the lines that end in `suffix`. The length test comes first because the subtraction is
// unsigned: for a shorter line it would wrap round and compare would throw.
int Count(const std::vector<std::string>& lines, const std::string& suffix) {
  int n = 0;
  for (const std::string& line : lines) {
    if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
  }
  return n;
}

// Runs `job` over `devices` warnings and calls `lose` once `replies` of them
// are delivered; what the run did, each later request given its 3 s
// time-out (a hang shows as a time-out here).
RunResult RunLosingAServer(JobDir& job, int devices, int replies,
                           const std::function<void()>& lose) {
  // The destructor kills the job, so the early return below leaves no process behind.
  Process p;
  job.Start(&p);
  if (!WaitForOutput(job.OutFile(), "AddWarning : ok", replies, 30)) {
    // Status -1 makes the caller's check for 0 fail, and that check prints this text as the
    // reason.
    return {-1, "", std::to_string(replies) + " replies not within 30 s"};
  }
  lose();
  // The limit grows with the devices because each may use up its time-out: 6 devices get 48 s.
  return job.Collect(&p, devices * 3 + 30);
}

// There is no other server to move to, so the rest of the pass runs without a bus. The job must
// still go through all devices and exit with 0.
TEST(FaultTest, BusServerLostInMidPass) {
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  const int kDevices = 6;
  AddWarningDevices(db, dbname, "SN", kDevices);
  NatsServer nats;
  WarningService service(nats.Url(), {"--delay", "300"});
  JobDir job(db, dbname, nats.Url());
  RunResult r = RunLosingAServer(job, kDevices, 1, [&] { nats.Kill(); });
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  int delivered = Count(lines, "AddWarning : ok");
  EXPECT_GE(delivered, 1);
  // If all six had been delivered, the server would have been lost too late and the test would
  // prove nothing.
  EXPECT_LT(delivered, kDevices);
  // Every device still printed, every warning still reported.
  for (int i = 1; i <= kDevices; ++i) {
    std::string sn = "SN-" + std::to_string(i);
    // The leading newline ties the match to the start of a line, and the spaces after the number
    // keep SN-1 from matching a longer serial number.
    EXPECT_NE(r.out.find("\n" + sn + "   设备使用时间：365天"), std::string::npos) << sn;
    EXPECT_NE(r.out.find("\n" + sn + " 探头 " + sn + "设备使用时间超过1年\n"), std::string::npos) << sn;
  }
  // Each device must end in exactly one of these four outcomes, so the counts add up to 6. Which
  // error text appears depends on when the loss is noticed, so the split between them is left
  // open.
  EXPECT_EQ(Count(lines, "365天Timeout") + Count(lines, "365天Connection Closed") +
                Count(lines, "365天Connection Disconnected") + delivered,
            kDevices)
      << r.out;
}

TEST(FaultTest, ClusterNodeLostInMidPass) {
  ThreeNodes cluster(false);
  NatsServer &a = cluster[0], &b = cluster[1];
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  const int kDevices = 30;
  AddWarningDevices(db, dbname, "SN", kDevices);
  // The service is connected to node B, so killing node A takes away the job's connection but not
  // the service that answers.
  WarningService service(b.Url(), {"--delay", "100"});
  // Interest must have crossed the routes before the job asks node A.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  JobDir job(db, dbname, a.Url());
  RunResult r = RunLosingAServer(job, kDevices, 3, [&] { a.Kill(); });
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  // The client moved to another node: the last warnings were delivered.
  std::string last = "SN-" + std::to_string(kDevices) + "   设备使用时间：365天AddWarning : ok";
  EXPECT_NE(r.out.find(last), std::string::npos) << r.out;
  // Up to three warnings may be lost while the client changes nodes, so at least 27 of 30 must
  // arrive.
  EXPECT_GE(Count(lines, "AddWarning : ok"), kDevices - 3);
}

TEST(FaultTest, ServerListInTheUrl) {
  NatsServer nats;
  WarningService service(nats.Url());
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  AddWarningDevices(db, dbname, "SN", 1);
  // The first address has no server: the client goes on to the next.
  JobDir job(db, dbname, "127.0.0.1:" + std::to_string(ClosedPort()) + "," + nats.Url());
  RunResult r = job.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("SN-1   设备使用时间：365天AddWarning : ok\n"), std::string::npos) << r.out;
}

// Five unanswered warnings hold the job up while 50000 further rows are waiting. Their names alone
// are 120 bytes each, about 6 MB, so a job that left them unread while it waited could have its
// query cut off by the server's write time-out.
TEST(FaultTest, StalledServiceDoesNotCutThePassShort) {
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  AddWarningDevices(db, dbname, "WARN", 5);
  db.Exec("INSERT INTO " + dbname + ".Device (t_sn, t_dev_name, create_time) "
          "SELECT CONCAT('BULK-', seq), REPEAT('批量', 20), "
          "UTC_TIMESTAMP() - INTERVAL 10 DAY FROM seq_1_to_50000");
  // A global value applies to connections opened afterwards, which includes the job's own.
  db.Exec("SET GLOBAL net_write_timeout = 2");
  NatsServer nats;
  WarningService service(nats.Url(), {"--silent"});
  JobDir job(db, dbname, nats.Url());
  RunResult r = job.Run(120);
  // Reset before the first assertion, because a failed ASSERT leaves the test and the shared
  // server would keep the short time-out.
  db.Exec("SET GLOBAL net_write_timeout = DEFAULT");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  EXPECT_EQ(Count(lines, "365天Timeout"), 5);
  EXPECT_EQ(Count(lines, "设备使用时间：10天"), 50000);
  EXPECT_EQ(service.Records().size(), 5u);
}

TEST(FaultTest, BadDataIsSurvived) {
  MariaDb& db = SharedDb();
  // As text columns the dates can hold values that a DATETIME column would refuse.
  std::string dbname = db.NewDeviceDb("VARCHAR(80)");
  // A binary column accepts names that are not valid UTF-8, and MEDIUMBLOB has room for the
  // longest one: 23334 characters of three bytes are 70002 bytes, more than a BLOB holds.
  db.Exec("ALTER TABLE " + dbname + ".Device MODIFY t_dev_name MEDIUMBLOB NULL");
  const int kRows = 100000;
  // Column by column, seq % 10 picks the kind of date; only the 365-day
  // dates among the first 100 rows are real thresholds.
  const std::string date =
      "CASE seq % 10 "
      "WHEN 0 THEN MD5(seq) "
      "WHEN 1 THEN '0000-00-00 00:00:00' "
      "WHEN 2 THEN '2023-02-29 10:00:00' "
      "WHEN 3 THEN NULL "
      "WHEN 4 THEN '2026-12-21 25:00:00' "
      "WHEN 5 THEN CONCAT(DATE_FORMAT(UTC_TIMESTAMP() - INTERVAL 365 DAY - INTERVAL 1 HOUR, '%Y-%m-%d %H:%i:%s'), 'x') "
      "WHEN 6 THEN CONCAT(DATE_FORMAT(UTC_TIMESTAMP() - INTERVAL 365 DAY - INTERVAL 1 HOUR, '%Y-%m-%d %H:%i:%s'), CHAR(0)) "
      "WHEN 7 THEN IF(seq <= 100, DATE_FORMAT(UTC_TIMESTAMP() - INTERVAL 365 DAY - INTERVAL 1 HOUR, '%Y-%m-%d %H:%i:%s'), '1999-01-01 00:00:00') "
      "WHEN 8 THEN ' ' "
      "ELSE REPEAT('9', 70) END";
  // The long name needs seq to be divisible by both 7 and 1000, so it appears in every 7000th row,
  // 14 times in all.
  const std::string name =
      "CASE seq % 7 "
      "WHEN 0 THEN IF(seq % 1000 = 0, REPEAT('名', 23334), '普通') "
      "WHEN 1 THEN UNHEX('FFFE80C0') "
      "WHEN 2 THEN CONCAT('a', CHAR(1), CHAR(13), CHAR(27), 'b') "
      "WHEN 3 THEN NULL "
      "ELSE CONCAT('设备', seq) END";
  // Rows with seq % 10 = 7 have a date in create_time alone, so each of the ten real thresholds
  // gives one warning and not three.
  db.Exec("INSERT INTO " + dbname +
          ".Device (t_sn, t_dev_name, create_time, t__verify_time, t__calibration_time) "
          "SELECT CONCAT('BAD-', seq), " + name + ", " + date + ", " +
          "IF(seq % 10 = 7, NULL, " + date + "), IF(seq % 10 = 7, NULL, " + date +
          ") FROM seq_1_to_" + std::to_string(kRows));
  // And one warning carrying a name of 70,000 bytes.
  db.Exec("INSERT INTO " + dbname + ".Device (t_sn, t_dev_name, create_time) VALUES ('LONG', "
          "REPEAT('x', 70000), '" + UtcText(-(365 * kDay + kHour)) + "')");
  NatsServer nats;
  WarningService service(nats.Url());
  JobDir job(db, dbname, nats.Url());
  RunResult r = job.Run(300);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // A device may print several lines, so the serial numbers are collected in a set, cut off at the
  // first space.
  std::set<std::string> printed;
  for (const std::string& line : Lines(r.out)) {
    if (line.rfind("BAD-", 0) == 0) printed.insert(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(printed.size(), static_cast<size_t>(kRows));

  std::vector<std::string> records = service.Records();
  // Ten warnings from BAD-7, BAD-17 and so on up to BAD-97, then the one for LONG, which was
  // inserted last and is expected last.
  ASSERT_EQ(records.size(), 11u);
  for (size_t i = 0; i < 10; ++i) {
    std::string sn = "BAD-" + std::to_string(10 * i + 7);
    EXPECT_NE(records[i].find("\"T_sn\":\"" + sn + "\""), std::string::npos) << records[i].substr(0, 200);
  }
  // str 32 header for the 70,000-byte name: db 00 01 11 70.
  std::string raw = service.RawRecords().back();
  EXPECT_NE(raw.find("a8545f445f6e616d65db00011170"), std::string::npos);
}

}  // namespace

namespace {

TEST(MemoryTest, WholeRunUnderValgrindIsClean) {
#ifdef EQUIPWATCH_SANITIZED
  GTEST_SKIP() << "valgrind does not run sanitized binaries";
#else
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb("VARCHAR(40)");
  AddWarningDevices(db, dbname, "SN", 3);
  // This row takes the paths for a missing name and an unreadable date. It must be listed but not
  // sent, which is why three records are expected below.
  db.Exec("INSERT INTO " + dbname + ".Device (t_sn, t_dev_name, create_time, t__verify_time) "
          "VALUES ('PLAIN', NULL, '2020-01-01 00:00:00', 'not a date')");
  NatsServer nats;
  WarningService service(nats.Url());
  JobDir job(db, dbname, nats.Url());
  TempDir logs;
  Process p;
  // Status 99 tells valgrind's findings apart from the job's own exit codes. Its report goes to a
  // file, so it does not mix with the job's standard error.
  p.Start({"/usr/bin/valgrind", "--error-exitcode=99", "--leak-check=full",
           "--errors-for-leak-kinds=definite", "--log-file=" + logs.File("valgrind.log"),
           EQUIPWATCH_BIN},
          job.path(), logs.File("stdout"), logs.File("stderr"));
  int status = p.Wait(300);
  EXPECT_EQ(status, 0) << ReadFile(logs.File("valgrind.log"));
  std::string out = ReadFile(logs.File("stdout"));
  EXPECT_NE(out.find("SN-3   设备使用时间：365天AddWarning : ok\n"), std::string::npos) << out;
  // The count of days since 2020 grows with the calendar, so the match stops before the number.
  EXPECT_NE(out.find("PLAIN   设备使用时间："), std::string::npos) << out;
  EXPECT_EQ(service.Records().size(), 3u);
#endif
}

}  // namespace
