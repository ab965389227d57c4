// The warning thresholds and the reminder points of the operator's choosing
// (warnings: in config.yaml): the rules by table, and on the real servers
// the points, overdue reminders, and equipwatch --upcoming.
#include <gtest/gtest.h>
#include <time.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "refusal.h"
#include "service/dates.h"
#include "service/thresholds.h"

namespace {

// A warning is due only on the exact day: 365 gives the one-year text, 364 and 366 give none. The
// sign counts too, so -365 days of use match nothing. The rows rely on the default points, which
// hold as long as any test that calls SetThresholds puts them back.
TEST(ThresholdTest, MessagesAndTypeCodes) {
  const struct {
    DateKind kind;
    int64_t day;
    const char* message;  // "" for no warning
    int64_t typeCode;
  } cases[] = {
      {DateKind::kUse, 365, "SN-7设备使用时间超过1年", 1014},
      {DateKind::kUse, 730, "SN-7设备使用时间超过2年", 1014},
      {DateKind::kUse, 1095, "SN-7设备使用时间超过3年", 1014},
      {DateKind::kVerification, 180, "SN-7设备验证时间还剩180天", 1003},
      {DateKind::kVerification, 120, "SN-7设备验证时间还剩120天", 1003},
      {DateKind::kVerification, 60, "SN-7设备验证时间还剩60天", 1003},
      {DateKind::kCalibration, 180, "SN-7设备校准时间还剩180天", 1003},
      {DateKind::kCalibration, 120, "SN-7设备校准时间还剩120天", 1003},
      {DateKind::kCalibration, 60, "SN-7设备校准时间还剩60天", 1003},
      {DateKind::kUse, 364, "", 0},
      {DateKind::kUse, 366, "", 0},
      {DateKind::kUse, 731, "", 0},
      {DateKind::kUse, 60, "", 0},
      {DateKind::kUse, -365, "", 0},
      {DateKind::kVerification, 365, "", 0},
      {DateKind::kVerification, -60, "", 0},
      {DateKind::kVerification, 0, "", 0},
      {DateKind::kCalibration, 59, "", 0},
      {DateKind::kCalibration, -120, "", 0},
      {DateKind::kCalibration, 1095, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + "/" + std::to_string(c.day));
    // Set anew for each row, so that a code left over from the row before cannot pass for this
    // one's.
    int64_t typeCode = 0;
    EXPECT_EQ(ThresholdMessage(c.kind, c.day, "SN-7", &typeCode), c.message);
    EXPECT_EQ(typeCode, c.typeCode);
  }
  int64_t typeCode = 0;
  // A serial number is text, never a format.
  EXPECT_EQ(ThresholdMessage(DateKind::kVerification, 60, "%s%d%n", &typeCode),
            "%s%d%n设备验证时间还剩60天");
}

// The range leaves out the earlier count and takes in the later one, so two passes that meet at a
// threshold report it once: 364 to 365 gives 365, then 365 to 366 gives nothing. Use counts
// upwards and days left count downwards; a move the other way crosses nothing.
TEST(CrossingTest, ThresholdsCrossedBetweenTwoCounts) {
  using K = DateKind;
  const struct {
    const char* name;
    DateKind kind;
    int64_t before, now;
    // In the order reached: rising for use, falling for days left, so 200 down to 100 gives 180
    // before 120.
    std::vector<int64_t> want;
  } cases[] = {
      {"use reaches a year", K::kUse, 364, 365, {365}},
      {"use already past it", K::kUse, 365, 366, {}},
      {"use not moved", K::kUse, 365, 365, {}},
      {"use over two thresholds, in order", K::kUse, 300, 800, {365, 730}},
      {"use over all three", K::kUse, 0, 5000, {365, 730, 1095}},
      {"use moving back", K::kUse, 366, 364, {}},
      {"days left reach 60", K::kVerification, 61, 60, {60}},
      {"days left already past 60", K::kVerification, 60, 59, {}},
      {"days left over two, in order", K::kCalibration, 200, 100, {180, 120}},
      {"days left over all three", K::kCalibration, 1000, -5, {180, 120, 60}},
      {"days left moving up", K::kCalibration, 59, 61, {}},
      {"kinds do not mix", K::kVerification, 364, 365, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CrossedThresholds(c.kind, c.before, c.now), c.want);
  }
}

// The start is the last pass, but no more than three days back. A last pass one nanosecond older
// than that is moved up to the limit, which keeps the nanoseconds of now (5, not 4). No start at
// all tells the caller to match the exact day, both when there was no pass and when the last one
// lies in the future, even by a nanosecond.
TEST(CrossingTest, WindowStart) {
  Instant now{2'000'000'000, 5};
  const struct {
    const char* name;
    std::optional<Instant> last;
    std::optional<Instant> want;
  } cases[] = {
      {"no last pass: exact match", std::nullopt, std::nullopt},
      {"last pass ahead: exact match", Instant{2'000'000'000, 6}, std::nullopt},
      {"last pass now", now, now},
      {"yesterday", Instant{2'000'000'000 - 86400, 0}, Instant{2'000'000'000 - 86400, 0}},
      {"at the catch-up limit", Instant{2'000'000'000 - 3 * 86400, 5}, Instant{2'000'000'000 - 3 * 86400, 5}},
      {"past the limit", Instant{2'000'000'000 - 3 * 86400, 4}, Instant{2'000'000'000 - 3 * 86400, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Instant> got = WindowStart(c.last, now, 3);
    // Stops here on a mismatch, because the lines below read through c.want whenever got has a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->seconds, c.want->seconds);
      EXPECT_EQ(got->nanos, c.want->nanos);
    }
  }
}

// The pass counts the window's start only for a date that MayCrossWithin
// lets through, and looks for crossings only where CrossesAny finds one: a
// crossing either turns away would be a warning lost. Every
// kind, counts on both sides of every threshold, dates at several times of
// day, and windows from none to a month.
TEST(ThresholdsTest, MayCrossWithinNeverHidesACrossing) {
  // The dates below have no nanoseconds and now has a quarter of a second, so a date is never a
  // whole number of days away.
  const Instant now{1'800'000'000, 250'000'000};
  const DateKind kinds[] = {DateKind::kUse, DateKind::kVerification, DateKind::kCalibration};
  const struct {
    const char* name;
    std::optional<int64_t> seconds;  // the window's length; nothing: none
  } windows[] = {
      {"no window", std::nullopt}, {"a second", 1},          {"an hour", 3600},
      {"a day", 86400},            {"a day and a second", 86401}, {"two and a half days", 216000},
      {"thirty days", 30 * 86400},
  };
  // Seconds added to a whole number of days: the first and last second of a day, and some between,
  // where a rounding slip in the counts would show.
  const int64_t timesOfDay[] = {0, 1, 3599, 43200, 86399};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    std::optional<Instant> from;
    // Keeps the nanoseconds of now, so that the window is exactly as long as the row says.
    if (w.seconds) from = Instant{now.seconds - *w.seconds, now.nanos};
    // Rounded up to whole days: a day and a second counts as 2, and two and a half days as 3.
    int64_t windowDays = WindowDays(from, now);
    for (DateKind kind : kinds) {
      bool use = kind == DateKind::kUse;
      // Forty days beyond both ends, more than the longest window of thirty, so counts that have
      // already passed the outermost thresholds are tried as well.
      for (int64_t days = -40; days <= 1200 + 40; ++days) {
        for (int64_t extra : timesOfDay) {
          int64_t offset = days * 86400 + extra;
          // A date of use lies in the past and a due date in the future, so one offset gives a
          // positive count for either kind.
          Instant when{use ? now.seconds - offset : now.seconds + offset, 0};
          // DayCount runs from its first argument to its second, hence the swapped order: use
          // grows as now moves on, days left shrink.
          int64_t day = use ? DayCount(when, now) : DayCount(now, when);
          // Without a window the earlier count is taken as one day back, which turns a crossing
          // into an exact match: use at 365 is compared with 364, and 60 days left with 61.
          int64_t before = !from ? (use ? day - 1 : day + 1)
                                 : (use ? DayCount(when, *from) : DayCount(*from, when));
          // The check goes one way only. Either filter may let through a count that crosses
          // nothing, which costs some work, but may not turn away one that does.
          if (CrossedThresholds(kind, before, day).empty()) continue;
          EXPECT_TRUE(MayCrossWithin(kind, day, windowDays))
              << "count " << day << " from " << before << ", window of " << windowDays << " days";
          EXPECT_TRUE(CrossesAny(kind, before, day)) << "count " << day << " from " << before;
        }
      }
    }
  }
}

// The other half of the bargain: a filter that let everything through would pass the test above
// but save nothing. The look back goes a day further than the window, as use at 366 with no window
// and 115 days left with a window of 4 show, both true. It looks only towards counts already
// passed, so 62 days left do not match 60.
TEST(ThresholdsTest, MayCrossWithinTurnsAwayCountsFarFromAThreshold) {
  const struct {
    const char* name;
    DateKind kind;
    int64_t day, windowDays;
    bool want;
  } cases[] = {
      {"use on a threshold", DateKind::kUse, 365, 0, true},
      {"use a day past it, exact match", DateKind::kUse, 366, 0, true},
      {"use well past it, one day", DateKind::kUse, 370, 1, false},
      {"use past it within the window", DateKind::kUse, 370, 5, true},
      {"use short of it", DateKind::kUse, 364, 30, false},
      {"days left on a threshold", DateKind::kVerification, 60, 0, true},
      {"days left not down to it yet", DateKind::kCalibration, 62, 1, false},
      {"days left past it within the window", DateKind::kCalibration, 115, 4, true},
      {"days left far past every one", DateKind::kVerification, 1000, 30, false},
      {"negative counts", DateKind::kVerification, -5, 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MayCrossWithin(c.kind, c.day, c.windowDays), c.want);
  }
}

// Part of a day counts as a whole one, since rounding down would make the filter look back too
// short a way: one nanosecond gives 1, and a day and a nanosecond gives 2. A missing, empty or
// reversed window gives 0.
TEST(ThresholdsTest, WindowDays) {
  const Instant now{1'800'000'000, 5};
  const struct {
    const char* name;
    std::optional<Instant> from;
    int64_t want;
  } cases[] = {
      {"no window", std::nullopt, 0},
      {"empty window", now, 0},
      {"a nanosecond", Instant{now.seconds, 4}, 1},
      {"exactly a day", Instant{now.seconds - 86400, 5}, 1},
      {"a day and a nanosecond", Instant{now.seconds - 86400, 4}, 2},
      {"start after now", Instant{now.seconds + 10, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WindowDays(c.from, now), c.want);
  }
}


// Adds nothing to ServersTest, whose db_, dbname_ and nats_ the tests use; it gives them a suite
// name of their own.
class RemindersTest : public ServersTest {};

// The rule on its own: chosen points and overdue multiples, by table.
TEST(ReminderTableTest, MessagesAndCrossings) {
  ReminderPoints points;
  // Out of order on purpose: the points need not be sorted by whoever sets them. Years become days
  // at 365 each, so 5 stands for day 1825, with no leap days.
  points.inUseYears = {5, 1};
  points.verificationDays = {90, 30};
  // An empty list turns off the days-left warnings of this kind only. Overdue reminders go on, as
  // the row at -21 shows.
  points.calibrationDays = {};
  points.overdueEveryDays = 7;
  // Replaces the points for the whole process, not just for this test.
  SetThresholds(points);
  // With a reminder every 7 days, 4095 is 585 times 7 and 4102 is 586 times 7, so both warn, one
  // at the end of the look-up array and one past it. 4097 is no multiple and stays silent, so days
  // beyond the array are still worked out and not just let through.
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
      // MayBeThreshold has to say yes to a day that has a message. What it says of other days is
      // not checked here.
      EXPECT_TRUE(MayBeThreshold(c.day));
    }
  }
  // Three missed days across a chosen point and an overdue multiple, and a
  // long window across several multiples, in the order reached.
  EXPECT_EQ(CrossedThresholds(DateKind::kVerification, 92, 89), std::vector<int64_t>{90});
  EXPECT_EQ(CrossedThresholds(DateKind::kVerification, -5, -8), std::vector<int64_t>{-7});
  // Day 0 is passed on the way but not reported, though it divides by 7: overdue starts at the
  // first full interval. 90 lies above the starting count and is not crossed.
  EXPECT_EQ(CrossedThresholds(DateKind::kVerification, 31, -15), (std::vector<int64_t>{30, -7, -14}));
  EXPECT_EQ(CrossedThresholds(DateKind::kUse, 364, 366), std::vector<int64_t>{365});
  // MayCrossWithin and CrossesAny let every such crossing through, overdue
  // ones too, on both sides of the look-up array's lower end.
  for (int64_t day = -kOverdueReach - 60; day <= 2000; ++day) {
    for (int64_t window : {0, 1, 3, 30}) {
      for (DateKind kind : {DateKind::kUse, DateKind::kVerification, DateKind::kCalibration}) {
        bool use = kind == DateKind::kUse;
        // One day more than the window, so that a window of 0 still spans one step, as an exact
        // match does.
        int64_t before = use ? day - window - 1 : day + window + 1;
        if (!CrossedThresholds(kind, before, day).empty()) {
          EXPECT_TRUE(MayCrossWithin(kind, day, window)) << day << " " << window;
          EXPECT_TRUE(CrossesAny(kind, before, day)) << day << " from " << before;
        }
      }
    }
  }
  // Back to the default points, which other tests in this process count on. The checks above are
  // all EXPECT, which carry on after a failure, so this line is reached; a failed ASSERT would
  // return before it.
  SetThresholds(ReminderPoints{});
}

// Chosen days and years, a kind turned off, and overdue reminders with
// their neighbours silent: the console, the records and the log.
TEST_F(RemindersTest, ChosenPointsAndOverdueReminders) {
  // Serial number, name, start of use, verification due, calibration due. A warns for 730 days and
  // for 90, but not for calibration, which is turned off. B's single year is not chosen, while 7
  // and 14 days overdue are multiples of 7. C sits a day to either side of a multiple, and D has
  // only 60, which is not chosen, and a calibration date.
  InsertDevices(db_, dbname_,
                {{"A", "天平", Created(730), Due(90), Due(180)},
                 {"B", "量具", Created(365), Due(-7), Due(-14)},
                 {"C", "仪表", "", Due(-6), Due(-8)},
                 {"D", "秤", "", Due(60), Due(30)}});
  WarningService service(nats_.Url());
  JobDir job(db_, dbname_, nats_.Url());
  // CalibrationDays is written with a capital here because keys are taken in any case.
  job.AddSettings(
      "warnings:\n  inUseYears: [2]\n  verificationDays: [90, 30]\n  CalibrationDays: []\n"
      "  overdueEveryDays: 7\n");
  RunResult r = job.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  // Device by device, and within a device use, then verification, then calibration.
  EXPECT_EQ(TypesAndMessages(service), (std::vector<std::string>{
                                   "1014 A设备使用时间超过2年",
                                   "1003 A设备验证时间还剩90天",
                                   "1003 B设备验证时间已超期7天",
                                   "1003 B设备校准时间已超期14天",
                               }));
  // The console as for the fixed table's warnings.
  EXPECT_NE(r.out.find("A   设备使用时间：730天AddWarning : ok\nA 天平 A设备使用时间超过2年\n"), std::string::npos)
      << r.out;
  // The counts are printed whether or not they warn: B's 365 days and both of C's stand without a
  // message. C has no date of use, so that part is left out.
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
  // The message quotes the value as written, lists and mappings included, so the operator can find
  // it. A key that is not known is named in lower case, whatever its spelling in the file.
  const Refusal cases[] = {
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
  // Up during the refusals too, so that the empty list of records afterwards means that no run got
  // as far as sending.
  WarningService service(nats_.Url());
  ExpectEachRefused(db_, dbname_, nats_.Url(), cases);
  EXPECT_TRUE(service.Records().empty());
  // The dotted form sets the points as the nested one does.
  InsertDevices(db_, dbname_, {{"E", "秤", "", Due(45), ""}});
  // 45 is not among the default points, so a warning at 45 days can only come from the dotted
  // setting.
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
  // A new service and job directory for each kind of ledger, so the second round starts with no
  // records and no earlier pass.
  for (const char* ledger : {"  path: ledger.db\n", "  bucket: reminders\n"}) {
    SCOPED_TRACE(ledger);
    WarningService service(nats_.Url());
    JobDir job(db_, dbname_, nats_.Url());
    job.AddSettings("ledger:\n" + std::string(ledger) +
                    "warnings:\n  inUseYears: [3]\n  verificationDays: [30]\n  calibrationDays: [30]\n"
                    "  overdueEveryDays: 7\n");
    // Today the counts are 1092 days of use, 33 days left and 11 overdue. None is a point, so this
    // run sends nothing and leaves only its time in the ledger as the start of the next window.
    ASSERT_EQ(job.Run().status, 0);
    EXPECT_TRUE(service.Records().empty());
    // Three days on the counts are 1095, 30 and -14, and all three warn. The dry run comes before
    // the real one to show that it leaves the ledger alone: had it marked the warnings as sent,
    // the next run would send none.
    RunResult dry = job.Run(60, ClockAhead(3), {"--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(Count(dry.out, "未发送：演练运行（--dry-run）"), 3) << dry.out;
    ASSERT_EQ(job.Run(60, ClockAhead(3)).status, 0);
    EXPECT_EQ(TypesAndMessages(service), (std::vector<std::string>{
                                     "1014 F设备使用时间超过3年",
                                     "1003 F设备验证时间还剩30天",
                                     "1003 F设备校准时间已超期14天",
                                 }));
    // A day later the window starts after the three points, and the total stays at 3.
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
    // Finds the fifth tab. After the first search each one starts a place further on, or it would
    // find the same tab again. A line with fewer tabs leaves npos, and substr then keeps it whole.
    for (int tabs = 0; tabs < 5 && at != std::string::npos; ++tabs) at = line.find('\t', at + (tabs ? 1 : 0));
    line = line.substr(0, at);
  }

  std::vector<std::string> sent = {"date\tserialNumber\tdeviceName\ttype\tmessage"};
  WarningService service(nats_.Url());
  // A directory of its own and no ledger, so each run matches the exact day and knows nothing of
  // the runs before it.
  JobDir runs(db_, dbname_, nats_.Url());
  runs.AddSettings(settings);
  for (int k = 0; k < 10; ++k) {
    // The service keeps the records of all the runs; those from this index on belong to this one.
    size_t before = service.Records().size();
    RunResult r = runs.Run(60, ClockAhead(k));
    ASSERT_EQ(r.status, 0) << r.err;
    // The run's shifted clock is not visible here, so its date is worked out again, in local time
    // as the listing gives it.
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
  // The header and the five warnings of G and H. Without this, two empty lists would agree and
  // prove nothing.
  EXPECT_GE(sent.size(), 6u);  // years, days left and an overdue one among them
}

// --upcoming's argument: a whole number from 1 to 366, and alone.
TEST_F(RemindersTest, UpcomingRefusesBadArguments) {
  JobDir job(db_, dbname_, nats_.Url());
  // Both ends of the range from outside, text, a number with a letter after it, a mode combined
  // with another in either order, and the form with an equals sign, which is not taken.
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
  // Renamed back before the checks, so that a failed one does not leave the device table under the
  // wrong name.
  db_.Exec("RENAME TABLE " + dbname_ + ".Gone TO " + dbname_ + ".Device");
  EXPECT_EQ(failed.status, 2);
  EXPECT_NE(failed.err.find("Device' doesn't exist"), std::string::npos) << failed.err;
  EXPECT_EQ(failed.out, "");
  EXPECT_FALSE(FileExists(job.File("log.txt")));
}

}  // namespace
