// Late entries (warnings.lateEntries): a point that a device's date passed
// without a warning gets one, at the next run, once; on the real servers,
// with faked clocks, on the file and on the bucket alike.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "lateStores.h"
#include "refusal.h"

namespace {

// The late entries of the metrics file's run; -1 when it has no sample.
int64_t LateMetric(const std::string& path) {
  std::smatch m;
  std::string text = ReadFile(path);
  if (!std::regex_search(text, m, std::regex("\nequipwatch_warnings_late(\\{[^}]*\\})? ([0-9]+)\n"))) return -1;
  return std::stoll(m[2]);
}

class LateTest : public testing::TestWithParam<std::string> {
 protected:
  bool File() const { return GetParam() == "file"; }
  MariaDb& db_ = SharedDb();
  std::string dbname_ = db_.NewDeviceDb();
  NatsServer nats_{0, {}, true};
  std::string bucket_ = NewLateBucket();
  const std::string kLate = LateSettings(GetParam(), bucket_);
  // The crossings recorded as delivered: "<sn> <kind> <threshold>", sorted.
  std::vector<std::string> Delivered(const JobDir& job) {
    return File() ? DeliveredInFile(job.File("ledger.db")) : DeliveredInBucket(nats_.Url(), bucket_);
  }
  // A bucket's claim taken over by the next run once it is stale (30 s).
  void UntilClaimsAreStale() {
    if (!File()) std::this_thread::sleep_for(std::chrono::seconds(31));
  }
};

// The horizon is set 200 days back and a pass runs the day before; then a
// device is inserted inside its window, one is inserted past its date,
// a date is corrected backwards past two points and an in-use date past a
// year. Devices imported with old dates before the horizon stay quiet;
// each late entry goes once, in the kind's form with today's count, as
// --dry-run shows it and the metrics count it; --upcoming lists none.
TEST_P(LateTest, OwedOnceFromTheHorizon) {
  InsertDevices(db_, dbname_,
                {{"OLD1", "旧秤", Created(1500), Due(-300), Due(-250)},
                 {"Z", "天平", "", Due(300), ""},
                 {"U", "仪表", Created(100), "", ""}});
  WarningService service(nats_.Url());
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(kLate + "metrics:\n  path: run.prom\n");
  // Turning it on is quiet, and so is the pass the day before.
  for (double day : {-200.0, -1.0}) {
    RunResult r = job.Run(60, ClockAhead(day));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_TRUE(service.Records().empty());
  db_.Exec("USE " + dbname_ + "; UPDATE Device SET t__verify_time = '" + Due(100) +
           "' WHERE t_sn = 'Z'; UPDATE Device SET create_time = '" + Created(400) + "' WHERE t_sn = 'U'");
  InsertDevices(db_, dbname_, {{"X", "量具", "", "", Due(50)}, {"Y", "秤", "", Due(-10), ""}});
  const std::vector<std::string> owed = {
      "1003 Z设备验证时间还剩100天",
      "1014 U设备使用时间超过1年",
      "1003 X设备校准时间还剩50天",
      "1003 Y设备验证时间已超期10天",
  };
  RunResult dry = job.Run(60, {}, {"--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(Count(dry.out, "未发送：演练运行（--dry-run）"), 4) << dry.out;
  for (const std::string& w : owed) {
    std::string sn = w.substr(5, 1);
    EXPECT_NE(dry.out.find("未发送：演练运行（--dry-run）\n" + sn + " "), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find(w.substr(5) + "\n"), std::string::npos) << w;
  }
  RunResult upcoming = job.Run(60, {}, {"--upcoming", "1"});
  ASSERT_EQ(upcoming.status, 0) << upcoming.err;
  for (const std::string& w : owed) EXPECT_EQ(upcoming.out.find(w.substr(5)), std::string::npos) << w;

  RunResult r = job.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(TypesAndMessages(service), owed);
  EXPECT_NE(r.out.find("X   设备校准时间还剩：50天AddWarning : ok\nX 量具 X设备校准时间还剩50天\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(LateMetric(job.File("run.prom")), 4);
  // Each recorded as the crossing of the latest point passed, never the others.
  EXPECT_EQ(Delivered(job), (std::vector<std::string>{"U use 365", "X calibration 60", "Y verification 60",
                                                      "Z verification 120"}));
  for (double day : {1.0, 2.0}) {
    RunResult again = job.Run(60, ClockAhead(day));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(LateMetric(job.File("run.prom")), 0);
  }
  EXPECT_EQ(service.Records().size(), owed.size());
  // A point still ahead warns as usual: Z's 60 in 40 days, caught up.
  RunResult ahead = job.Run(60, ClockAhead(41));
  ASSERT_EQ(ahead.status, 0) << ahead.err;
  std::vector<std::string> all = TypesAndMessages(service);
  ASSERT_EQ(all.size(), owed.size() + 1);
  EXPECT_EQ(all.back(), "1003 Z设备验证时间还剩60天");
}

// Changing the points is as quiet as turning it on: the points passed
// before the first pass with the new ones are not owed.
TEST_P(LateTest, ChangedPointsAreQuiet) {
  WarningService service(nats_.Url());
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(kLate + "  verificationDays: [60]\n");
  ASSERT_EQ(job.Run(60, ClockAhead(-200)).status, 0);
  InsertDevices(db_, dbname_, {{"P", "天平", "", Due(95), ""}});
  ASSERT_EQ(job.Run(60, ClockAhead(-1)).status, 0);
  // 100 was passed 5 days ago under points that had none.
  std::string config = ReadFile(job.File("config.yaml"));
  config.replace(config.find("[60]"), 4, "[100]");
  WriteFile(job.File("config.yaml"), config);
  for (double day : {0.0, 1.0}) ASSERT_EQ(job.Run(60, ClockAhead(day)).status, 0);
  EXPECT_TRUE(service.Records().empty());
}

// An overdue reminder is a warning of its date: the listed point the date
// passed before it is owed nothing on the days after.
TEST_P(LateTest, AnOverdueReminderIsTheDatesWarning) {
  WarningService service(nats_.Url());
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(kLate + "  overdueEveryDays: 7\n");
  for (double day : {-200.0, -1.0}) ASSERT_EQ(job.Run(60, ClockAhead(day)).status, 0);
  InsertDevices(db_, dbname_, {{"W", "秤", "", Due(-7), ""}});
  for (double day : {0.0, 1.0, 2.0}) ASSERT_EQ(job.Run(60, ClockAhead(day)).status, 0);
  EXPECT_EQ(TypesAndMessages(service), std::vector<std::string>{"1003 W设备验证时间已超期7天"});
}

// A run killed while the service holds the late entry's reply: the next run
// sends the same bytes again, and the one after sends nothing.
TEST_P(LateTest, KilledRunIsFinishedByteIdentical) {
  WarningService service(nats_.Url(), {"--delay", "2000"});
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(kLate);
  for (double day : {-200.0, -1.0}) ASSERT_EQ(job.Run(60, ClockAhead(day)).status, 0);
  InsertDevices(db_, dbname_, {{"K", "量具", "", "", Due(50)}});
  KillOnFirstRecord(job, service);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(service.RawRecords().size(), 1u);
  UntilClaimsAreStale();
  // A day later, with the count moved on: still the bytes first sent.
  RunResult next = job.Run(60, ClockAhead(1));
  ASSERT_EQ(next.status, 0) << next.err;
  std::vector<std::string> raw = service.RawRecords();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[1], raw[0]);
  EXPECT_EQ(TypesAndMessages(service)[1], "1003 K设备校准时间还剩50天");
  ASSERT_EQ(job.Run(60, ClockAhead(2)).status, 0);
  EXPECT_EQ(service.RawRecords().size(), 2u);
}

// A late entry without a reply is kept; the next run sends the same bytes
// from the outbox, and the one after sends nothing.
TEST_P(LateTest, UnansweredIsKeptAndResentByteIdentical) {
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(kLate);
  for (double day : {-200.0, -1.0}) ASSERT_EQ(job.Run(60, ClockAhead(day)).status, 0);
  InsertDevices(db_, dbname_, {{"K", "量具", "", "", Due(50)}});
  std::vector<std::string> first;
  {
    WarningService silent(nats_.Url(), {"--silent"});
    RunResult r = job.Run(120);
    ASSERT_EQ(r.status, 0) << r.err;
    first = silent.RawRecords();
  }
  ASSERT_EQ(first.size(), 1u);
  WarningService service(nats_.Url());
  for (double day : {1.0, 2.0}) ASSERT_EQ(job.Run(60, ClockAhead(day)).status, 0);
  EXPECT_EQ(service.RawRecords(), first);
  EXPECT_EQ(TypesAndMessages(service), std::vector<std::string>{"1003 K设备校准时间还剩50天"});
}

INSTANTIATE_TEST_SUITE_P(Stores, LateTest, testing::Values("file", "bucket"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

class LateSettingsTest : public ServersTest {};

// Settings that cannot give what lateEntries promises stop the run, naming
// the key; --check says the same.
TEST_F(LateSettingsTest, RefusedSettings) {
  const Refusal cases[] = {
      {"not a boolean", "ledger:\n  path: l.db\nwarnings:\n  lateEntries: yes\n",
       "warnings.lateEntries must be true or false, not \"yes\""},
      {"a quoted text", "ledger:\n  path: l.db\nwarnings:\n  lateEntries: 'true'\n",
       "warnings.lateEntries must be true or false, not \"'true'\""},
      {"a number", "ledger:\n  path: l.db\nwarnings:\n  lateEntries: 1\n",
       "warnings.lateEntries must be true or false, not \"1\""},
      {"an empty value", "ledger:\n  path: l.db\nwarnings:\n  lateEntries:\n",
       "warnings.lateEntries must be true or false, not an empty value"},
      {"no ledger", "warnings:\n  lateEntries: true\n", "warnings.lateEntries needs a ledger: set ledger.path"},
  };
  ExpectEachRefused(db_, dbname_, nats_.Url(), cases);
  // Off, with or without a ledger, is taken.
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings("warnings:\n  lateEntries: false\n");
  EXPECT_EQ(job.Run().status, 0);
}

}  // namespace
