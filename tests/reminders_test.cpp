// Reminder points of the operator's choosing (warnings: in config.yaml),
// overdue reminders, and equipwatch --upcoming, on the real servers.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "refusal.h"
#include "service/thresholds.h"

namespace {

class RemindersTest : public testing::Test {
 protected:
  MariaDb& db_ = SharedDb();
  std::string dbname_ = db_.NewDeviceDb();
  NatsServer nats_{0, {}, true};
};

// The rule on its own: chosen points and overdue multiples, by table.
TEST(ReminderTableTest, MessagesAndCrossings) {
  ReminderPoints points;
  points.inUseYears = {5, 1};
  points.verificationDays = {90, 30};
  points.calibrationDays = {};
  points.overdueEveryDays = 7;
  SetThresholds(points);
  const struct {
    const char* name;
    DateKind kind;
    int64_t day;
    std::string message;  // "" for none
  } cases[] = {
      {"a chosen year", DateKind::kUse, 5 * 365, "SN设备使用时间超过5年"},
      {"a year not chosen", DateKind::kUse, 730, ""},
      {"a chosen day", DateKind::kVerification, 90, "SN设备验证时间还剩90天"},
      {"a fixed day not chosen", DateKind::kVerification, 60, ""},
      {"a kind turned off", DateKind::kCalibration, 180, ""},
      {"overdue, the first multiple", DateKind::kVerification, -7, "SN设备验证时间已超期7天"},
      {"overdue, a later multiple", DateKind::kCalibration, -21, "SN设备校准时间已超期21天"},
      {"overdue, a day short", DateKind::kVerification, -6, ""},
      {"overdue, a day past", DateKind::kVerification, -8, ""},
      {"overdue, past the look-up array", DateKind::kVerification, -4102, "SN设备验证时间已超期4102天"},
      {"overdue, at its end", DateKind::kCalibration, -4095, "SN设备校准时间已超期4095天"},
      {"overdue, a day beyond it", DateKind::kCalibration, -4097, ""},
      {"the date itself", DateKind::kVerification, 0, ""},
      {"use never overdue", DateKind::kUse, -7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t typeCode = 0;
    EXPECT_EQ(ThresholdMessage(c.kind, c.day, "SN", &typeCode), c.message);
    if (!c.message.empty()) {
      EXPECT_EQ(typeCode, c.kind == DateKind::kUse ? 1014 : 1003);
      EXPECT_TRUE(MayBeThreshold(c.day));
    }
  }
  // Three missed days across a chosen point and an overdue multiple, and a
  // long window across several multiples, in the order reached.
  EXPECT_EQ(CrossedThresholds(DateKind::kVerification, 92, 89), std::vector<int64_t>{90});
  EXPECT_EQ(CrossedThresholds(DateKind::kVerification, -5, -8), std::vector<int64_t>{-7});
  EXPECT_EQ(CrossedThresholds(DateKind::kVerification, 31, -15), (std::vector<int64_t>{30, -7, -14}));
  EXPECT_EQ(CrossedThresholds(DateKind::kUse, 364, 366), std::vector<int64_t>{365});
  // MayCrossWithin and CrossesAny let every such crossing through, overdue
  // ones too, on both sides of the look-up array's lower end.
  for (int64_t day = -kOverdueReach - 60; day <= 2000; ++day) {
    for (int64_t window : {0, 1, 3, 30}) {
      for (DateKind kind : {DateKind::kUse, DateKind::kVerification, DateKind::kCalibration}) {
        bool use = kind == DateKind::kUse;
        int64_t before = use ? day - window - 1 : day + window + 1;
        if (!CrossedThresholds(kind, before, day).empty()) {
          EXPECT_TRUE(MayCrossWithin(kind, day, window)) << day << " " << window;
          EXPECT_TRUE(CrossesAny(kind, before, day)) << day << " from " << before;
        }
      }
    }
  }
  SetThresholds(ReminderPoints{});
}

// Chosen days and years, a kind turned off, and overdue reminders with
// their neighbours silent: the console, the records and the log.
TEST_F(RemindersTest, ChosenPointsAndOverdueReminders) {
  InsertDevices(db_, dbname_,
                {{"A", "天平", Created(730), Due(90), Due(180)},
                 {"B", "量具", Created(365), Due(-7), Due(-14)},
                 {"C", "仪表", "", Due(-6), Due(-8)},
                 {"D", "秤", "", Due(60), Due(30)}});
  WarningService service(nats_.Url());
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(
      "warnings:\n  inUseYears: [2]\n  verificationDays: [90, 30]\n  CalibrationDays: []\n"
      "  overdueEveryDays: 7\n");
  RunResult r = job.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(TypesAndMessages(service), (std::vector<std::string>{
                                   "1014 A设备使用时间超过2年",
                                   "1003 A设备验证时间还剩90天",
                                   "1003 B设备验证时间已超期7天",
                                   "1003 B设备校准时间已超期14天",
                               }));
  // The console as for the fixed table's warnings.
  EXPECT_NE(r.out.find("A   设备使用时间：730天AddWarning : ok\nA 天平 A设备使用时间超过2年\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("B   设备使用时间：365天   设备验证时间还剩：-7天AddWarning : ok\nB 量具 B设备验证时间已超期7天\n"
                       "   设备校准时间还剩：-14天AddWarning : ok\nB 量具 B设备校准时间已超期14天\n\n"
                       "C   设备验证时间还剩：-6天   设备校准时间还剩：-8天\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(job.File("log.txt")), "");
}

// Settings that would leave the schedule other than the operator wrote it
// stop the run in the settings stage, naming the key; --check says the same.
TEST_F(RemindersTest, RefusedSettings) {
  const std::string days = "must be a list of distinct whole numbers from 1 to 3650, not ";
  const struct {
    const char* name;
    std::string yaml;
    std::string want;
  } cases[] = {
      {"out of range", "warnings:\n  verificationDays: [3651]\n",
       "warnings.verificationDays " + days + "\"[3651]\""},
      {"zero", "warnings:\n  calibrationDays: [30, 0]\n", "warnings.calibrationDays " + days + "\"[30, 0]\""},
      {"repeated", "warnings:\n  verificationDays: [30, 30]\n", "warnings.verificationDays " + days + "\"[30, 30]\""},
      {"a fraction", "warnings:\n  verificationDays: [30.5]\n", "warnings.verificationDays " + days + "\"[30.5]\""},
      {"a text", "warnings:\n  verificationDays: [soon]\n", "warnings.verificationDays " + days + "\"[soon]\""},
      {"a mapping", "warnings:\n  verificationDays: {a: 1}\n", "warnings.verificationDays " + days + "\"{a: 1}\""},
      {"a single number", "warnings:\n  verificationDays: 30\n", "warnings.verificationDays " + days + "\"30\""},
      {"years out of range", "warnings:\n  inUseYears: [101]\n",
       "warnings.inUseYears must be a list of distinct whole numbers from 1 to 100, not \"[101]\""},
      {"overdue out of range", "warnings:\n  overdueEveryDays: 366\n",
       "warnings.overdueEveryDays must be a whole number from 1 to 365, not \"366\""},
      {"overdue a list", "warnings:\n  overdueEveryDays: [7]\n",
       "warnings.overdueEveryDays must be a whole number from 1 to 365, not \"[7]\""},
      {"warnings not a mapping", "warnings: [30]\n",
       "warnings must be a mapping of inUseYears, verificationDays, calibrationDays and overdueEveryDays, not "
       "\"[30]\""},
      {"a misspelt key", "warnings:\n  verificationDay: [30]\n",
       "warnings.verificationday is not a setting: warnings: takes inUseYears, verificationDays, calibrationDays "
       "and overdueEveryDays"},
      {"a misspelt dotted key", "warnings.calibration: [30]\n",
       "warnings.calibration is not a setting: warnings: takes inUseYears, verificationDays, calibrationDays and "
       "overdueEveryDays"},
      {"the dotted form, checked as the other", "warnings.verificationDays: [0]\n",
       "warnings.verificationDays " + days + "\"[0]\""},
  };
  WarningService service(nats_.Url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db_, dbname_, nats_.Url());
    job.AddSettings(c.yaml);
    ExpectRefused(job, "settings", c.want);
  }
  EXPECT_TRUE(service.Records().empty());
  // The dotted form sets the points as the nested one does.
  InsertDevices(db_, dbname_, {{"E", "秤", "", Due(45), ""}});
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings("warnings.verificationDays: [45]\n");
  ASSERT_EQ(job.Run().status, 0);
  EXPECT_EQ(TypesAndMessages(service), std::vector<std::string>{"1003 E设备验证时间还剩45天"});
}

// With a ledger, days missed across a chosen point, an overdue multiple and
// a chosen year are caught up, each warning once; the file and the bucket.
TEST_F(RemindersTest, CatchUpAcrossChosenPoints) {
  // On the third day from now: 30 days left, 14 overdue, 3 years of use.
  InsertDevices(db_, dbname_, {{"F", "天平", Created(3 * 365 - 3), Due(33), Due(-11)}});
  for (const char* ledger : {"  path: ledger.db\n", "  bucket: reminders\n"}) {
    SCOPED_TRACE(ledger);
    WarningService service(nats_.Url());
    JobDir job(db_, dbname_, nats_.Url());
    job.AddSettings("ledger:\n" + std::string(ledger) +
                    "warnings:\n  inUseYears: [3]\n  verificationDays: [30]\n  calibrationDays: [30]\n"
                    "  overdueEveryDays: 7\n");
    ASSERT_EQ(job.Run().status, 0);
    EXPECT_TRUE(service.Records().empty());
    RunResult dry = job.Run(60, ClockAhead(3), {"--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(Count(dry.out, "未发送：演练运行（--dry-run）"), 3) << dry.out;
    ASSERT_EQ(job.Run(60, ClockAhead(3)).status, 0);
    EXPECT_EQ(TypesAndMessages(service), (std::vector<std::string>{
                                     "1014 F设备使用时间超过3年",
                                     "1003 F设备验证时间还剩30天",
                                     "1003 F设备校准时间已超期14天",
                                 }));
    RunResult again = job.Run(60, ClockAhead(4));
    ASSERT_EQ(again.status, 0);
    EXPECT_EQ(service.Records().size(), 3u);
  }
}

// --upcoming 10 lists, line for line, what ten runs without a ledger, a
// day apart, send; it sends and writes nothing.
TEST_F(RemindersTest, UpcomingIsWhatTheRunsSend) {
  InsertDevices(db_, dbname_,
                {{"G", "天\t平", Created(728), Due(92), Due(-3)},
                 {"H", "量具", Created(360), Due(65), Due(63)},
                 {"I", "仪表", "", "0000-00-00 00:00:00", Due(5)}});
  const std::string settings = "warnings:\n  inUseYears: [1, 2]\n  overdueEveryDays: 7\n";
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(settings);
  RunResult list = job.Run(60, {}, {"--upcoming", "10"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err, "");
  EXPECT_FALSE(FileExists(job.File("log.txt")));
  std::vector<std::string> lines = Lines(list.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "date\tserialNumber\tdeviceName\ttype\tmessage\tkind\tdueDate\tdaysLeft\tlabel");
  // The five fields a run's record also holds; the four after them have
  // tests of their own (duelist_test).
  for (std::string& line : lines) {
    size_t at = 0;
    for (int tabs = 0; tabs < 5 && at != std::string::npos; ++tabs) at = line.find('\t', at + (tabs ? 1 : 0));
    line = line.substr(0, at);
  }

  std::vector<std::string> sent = {"date\tserialNumber\tdeviceName\ttype\tmessage"};
  WarningService service(nats_.Url());
  JobDir runs(db_, dbname_, nats_.Url());
  runs.AddSettings(settings);
  for (int k = 0; k < 10; ++k) {
    size_t before = service.Records().size();
    RunResult r = runs.Run(60, ClockAhead(k));
    ASSERT_EQ(r.status, 0) << r.err;
    time_t at = time(nullptr) + k * kDay;
    struct tm local;
    localtime_r(&at, &local);
    char date[16];
    strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::vector<std::string> records = service.Records();
    std::regex fields("\"T_tp\":([0-9]+),\"T_sn\":\"([^\"]*)\",\"T_D_name\":\"([^\"]*)\".*\"T_Remark\":\"([^\"]*)\"");
    for (size_t i = before; i < records.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(records[i], m, fields)) << records[i];
      std::string name = std::regex_replace(std::string(m[3]), std::regex("\\\\u0009"), "\\t");
      sent.push_back(std::string(date) + "\t" + std::string(m[2]) + "\t" + name + "\t" + std::string(m[1]) + "\t" +
                     std::string(m[4]));
    }
  }
  EXPECT_EQ(lines, sent);
  EXPECT_GE(sent.size(), 6u);  // years, days left and an overdue one among them
}

// --upcoming's argument: a whole number from 1 to 366, and alone.
TEST_F(RemindersTest, UpcomingRefusesBadArguments) {
  JobDir job(db_, dbname_, nats_.Url());
  const std::vector<std::string> cases[] = {
      {"--upcoming"}, {"--upcoming", "0"}, {"--upcoming", "367"}, {"--upcoming", "x"}, {"--upcoming", "5x"},
      {"--upcoming", "-1"}, {"--upcoming", "5", "--check"}, {"--check", "--upcoming", "5"}, {"--upcoming=5"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    RunResult r = job.Run(10, {}, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("usage: equipwatch [--dry-run | --check]\n"
                          "       equipwatch --upcoming DAYS [--at HH:MM] [--output FILE]\n"
                          "       equipwatch --ledger-report DAYS\n",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(FileExists(job.File("log.txt")));
  // A failed device query: the run's message and status, and no log entry.
  db_.Exec("RENAME TABLE " + dbname_ + ".Device TO " + dbname_ + ".Gone");
  RunResult failed = job.Run(10, {}, {"--upcoming", "3"});
  db_.Exec("RENAME TABLE " + dbname_ + ".Gone TO " + dbname_ + ".Device");
  EXPECT_EQ(failed.status, 2);
  EXPECT_NE(failed.err.find("Device' doesn't exist"), std::string::npos) << failed.err;
  EXPECT_EQ(failed.out, "");
  EXPECT_FALSE(FileExists(job.File("log.txt")));
}

}  // namespace
