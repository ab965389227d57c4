// The zone of the stored dates (datasource.dateZone): the conversion of a
// wall time by table, and the pass, --dry-run, --upcoming, --check and the
// ledger on the real servers with faked clocks.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "service/dateZone.h"

namespace {

cctz::time_zone Zone(const std::string& name) {
  cctz::time_zone zone;
  EXPECT_TRUE(cctz::load_time_zone(name, &zone)) << name;
  return zone;
}

// Seconds since the epoch of "YYYY-MM-DD hh:mm:ss" read as UTC.
int64_t UtcSeconds(const std::string& text) {
  Instant t;
  EXPECT_TRUE(ParseDate(text, &t)) << text;
  return t.seconds;
}

// The instant of a wall time in `zone`, as "YYYY-MM-DD hh:mm:ss" in UTC.
std::string AsUtc(DateZone* zone, const std::string& wall) {
  Instant t;
  if (!ParseDate(wall, &t)) return "unreadable";
  t = zone->ToInstant(t);
  time_t seconds = static_cast<time_t>(t.seconds);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
  return buf;
}

TEST(DateZoneTest, WallTimesToInstants) {
  const struct {
    const char* zone;
    const char* wall;
    const char* utc;
    const char* why;
  } cases[] = {
      {"Asia/Shanghai", "2027-03-01 00:00:00", "2027-02-28 16:00:00", "midnight at +8"},
      {"Asia/Shanghai", "2027-03-01 23:30:00", "2027-03-01 15:30:00", "late evening at +8"},
      {"Europe/Berlin", "2027-01-15 00:00:00", "2027-01-14 23:00:00", "winter time"},
      {"Europe/Berlin", "2027-07-01 00:30:00", "2027-06-30 22:30:00", "summer time"},
      {"Europe/Berlin", "2027-03-28 01:59:59", "2027-03-28 00:59:59", "spring day, last second of CET"},
      {"Europe/Berlin", "2027-03-28 02:00:00", "2027-03-28 01:00:00", "skipped: with the offset before"},
      {"Europe/Berlin", "2027-03-28 02:30:00", "2027-03-28 01:30:00", "skipped: 03:30 CEST"},
      {"Europe/Berlin", "2027-03-28 03:00:00", "2027-03-28 01:00:00", "spring day, first CEST wall time"},
      {"Europe/Berlin", "2027-10-31 01:59:59", "2027-10-30 23:59:59", "autumn day, still CEST"},
      {"Europe/Berlin", "2027-10-31 02:00:00", "2027-10-31 01:00:00", "repeated: the later, CET"},
      {"Europe/Berlin", "2027-10-31 02:30:00", "2027-10-31 01:30:00", "repeated: the later, CET"},
      {"Europe/Berlin", "2027-10-31 03:00:00", "2027-10-31 02:00:00", "autumn day, after the change"},
      {"Asia/Shanghai", "1990-04-15 02:30:00", "1990-04-14 18:30:00", "China's DST, skipped"},
      {"Asia/Shanghai", "1990-09-16 01:30:00", "1990-09-15 17:30:00", "China's DST, repeated"},
      {"Europe/Berlin", "1890-01-01 00:00:00", "1889-12-31 23:06:32", "local mean time, +0:53:28"},
      {"Europe/Berlin", "9999-12-31 23:59:59", "9999-12-31 22:59:59", "the last date read"},
      {"America/New_York", "2027-11-07 01:30:00", "2027-11-07 06:30:00", "repeated, west of UTC"},
  };
  for (const auto& c : cases) {
    DateZone zone(Zone(c.zone));
    EXPECT_EQ(AsUtc(&zone, c.wall), c.utc) << c.zone << " " << c.wall << ": " << c.why;
  }
  DateZone berlin(Zone("Europe/Berlin"));
  Instant fraction;
  ASSERT_TRUE(ParseDate("2027-01-15 00:00:00.25", &fraction));
  EXPECT_EQ(berlin.ToInstant(fraction).nanos, 250'000'000);
}

// The per-day cache against the zone's rules for every quarter hour of
// decades, the days in a shuffled order so that days a cache's length
// apart take each other's place. Zones with half-hour steps, two changes
// a year, a zone that moved across the date line.
TEST(DateZoneTest, CacheAgreesWithTheZoneRules) {
  for (const char* name : {"Europe/Berlin", "Asia/Shanghai", "Australia/Lord_Howe", "America/St_Johns",
                           "Pacific/Apia", "America/Sao_Paulo"}) {
    DateZone zone(Zone(name));
    const int64_t first = UtcSeconds("1980-01-01 00:00:00") / kDay;
    const int64_t last = UtcSeconds("2040-01-01 00:00:00") / kDay;
    std::vector<int64_t> days;
    for (int64_t d = first; d < last; ++d) days.push_back(d);
    std::shuffle(days.begin(), days.end(), std::mt19937(7));
    int mismatches = 0;
    for (int64_t day : days) {
      for (int64_t s = day * kDay; s < (day + 1) * kDay && mismatches < 5; s += 900) {
        int64_t cached = zone.ToInstant({s, 0}).seconds, rule = zone.LookUp(s);
        if (cached != rule) {
          ++mismatches;
          ADD_FAILURE() << name << " at wall second " << s << ": " << cached << " != " << rule;
        }
      }
    }
  }
}

// --- On the real servers -------------------------------------------------

// The environment of a job whose clock reads the UTC time `utc` (plus the
// seconds since this call), in the host zone `tz`.
std::map<std::string, std::string> ClockAt(const std::string& utc, const std::string& tz) {
  timespec real;
  clock_gettime(CLOCK_REALTIME, &real);
  double ahead = static_cast<double>(UtcSeconds(utc) - real.tv_sec) - real.tv_nsec / 1e9;
  auto env = ClockAhead(ahead / kDay);
  env["TZ"] = tz;
  return env;
}

// The count printed after `label` on the line of `sn`: "none" when absent.
std::string CountOf(const std::string& out, const std::string& sn, const std::string& label) {
  for (const std::string& line : Lines(out)) {
    if (line.rfind(sn + " ", 0) != 0) continue;
    size_t at = line.find(label);
    if (at == std::string::npos) continue;
    at += label.size();
    return line.substr(at, line.find("天", at) - at);
  }
  return "none";
}

const std::string kVerify = "设备验证时间还剩：";
const std::string kUse = "设备使用时间：";

class DateZonePassTest : public testing::Test {
 protected:
  RunResult Run(const std::string& utc, const std::string& tz, const std::vector<std::string>& args = {}) {
    RunResult r = job_.Run(60, ClockAt(utc, tz), args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r;
  }
  // config.yaml with `settings` after the servers' (and nothing else).
  void Settings(const std::string& settings) { WriteFile(job_.File("config.yaml"), base_ + settings); }
  // The counts alone: no point warns, so each row prints on one line.
  static std::string Quiet(const std::string& zone) {
    return "warnings:\n  inUseYears: []\n  verificationDays: []\n  calibrationDays: []\n" +
           (zone.empty() ? "" : "datasource.dateZone: " + zone + "\n");
  }
  MariaDb& db_ = SharedDb();
  std::string dbname_ = db_.NewDeviceDb();
  NatsServer& nats_ = SharedNats();
  JobDir job_{db_, dbname_, nats_.Url()};
  std::string base_ = ReadFile(job_.File("config.yaml"));
};

// At 23:30 and 00:30 local, the counts of dates at local midnight: the day
// changes at the zone's midnight, whatever the host's zone. Without the
// setting the same rows are read as UTC, as before.
TEST_F(DateZonePassTest, CountsChangeAtTheZonesMidnight) {
  InsertDevices(db_, dbname_,
                {{"SH-1", "表", "2026-04-02 00:00:00", "2027-06-01 00:00:00", ""},
                 {"BE-1", "表", "2026-01-21 00:00:00", "2027-03-22 00:00:00", ""},
                 {"BE-2", "表", "", "2027-09-20 00:00:00", ""}});
  const struct {
    const char* zone;  // "" for no setting
    const char* tz;
    const char* utc;   // the run's clock
    const char* sn;
    const char* used;  // "none" for no date
    const char* left;
  } cases[] = {
      // 2027-04-01 23:30 and 2027-04-02 00:30 in Shanghai.
      {"Asia/Shanghai", "Asia/Shanghai", "2027-04-01 15:30:00", "SH-1", "364", "60"},
      {"Asia/Shanghai", "Asia/Shanghai", "2027-04-01 16:30:00", "SH-1", "365", "59"},
      {"Asia/Shanghai", "UTC", "2027-04-01 16:30:00", "SH-1", "365", "59"},
      {"", "Asia/Shanghai", "2027-04-01 16:30:00", "SH-1", "364", "60"},
      {"UTC", "Asia/Shanghai", "2027-04-01 16:30:00", "SH-1", "364", "60"},
      {"Etc/UTC", "Asia/Shanghai", "2027-04-01 16:30:00", "SH-1", "364", "60"},
      // 2027-01-20 23:30 and 2027-01-21 00:30 in Berlin, winter time.
      {"Europe/Berlin", "Europe/Berlin", "2027-01-20 22:30:00", "BE-1", "364", "60"},
      {"Europe/Berlin", "Europe/Berlin", "2027-01-20 23:30:00", "BE-1", "365", "59"},
      {"", "Europe/Berlin", "2027-01-20 23:30:00", "BE-1", "364", "60"},
      // 2027-07-21 23:30 and 2027-07-22 00:30 in Berlin, summer time.
      {"Europe/Berlin", "Europe/Berlin", "2027-07-21 21:30:00", "BE-2", "none", "60"},
      {"Europe/Berlin", "UTC", "2027-07-21 22:30:00", "BE-2", "none", "59"},
  };
  for (const auto& c : cases) {
    Settings(Quiet(c.zone));
    RunResult r = Run(c.utc, c.tz);
    std::string what = std::string(c.sn) + " at " + c.utc + " UTC, zone " + c.zone + ", TZ " + c.tz + "\n" + r.out;
    EXPECT_EQ(CountOf(r.out, c.sn, kUse), c.used) << what;
    EXPECT_EQ(CountOf(r.out, c.sn, kVerify), c.left) << what;
  }
}

// A skipped wall time is read with the offset before the change, a
// repeated one as the later instant: the boundary of the count falls at
// 01:30 UTC both times, not at 00:30 or 01:00.
TEST_F(DateZonePassTest, SkippedAndRepeatedWallTimes) {
  InsertDevices(db_, dbname_,
                {{"SKIP", "表", "", "2027-03-28 02:30:00", ""}, {"REPEAT", "表", "", "2027-10-31 02:30:00", ""}});
  Settings(Quiet("Europe/Berlin"));
  const struct {
    const char* utc;
    const char* sn;
    const char* left;
  } cases[] = {
      {"2027-01-27 01:20:00", "SKIP", "60"},   {"2027-01-27 01:40:00", "SKIP", "59"},
      {"2027-09-01 01:20:00", "REPEAT", "60"}, {"2027-09-01 01:40:00", "REPEAT", "59"},
  };
  for (const auto& c : cases) {
    RunResult r = Run(c.utc, "Europe/Berlin");
    EXPECT_EQ(CountOf(r.out, c.sn, kVerify), c.left) << c.sn << " at " << c.utc << "\n" << r.out;
  }
}

// On the day of each DST change, runs every hour at half past: the local
// hours at which each count changed, from the evening before to the
// morning after.
TEST_F(DateZonePassTest, HourOfTheChangeOnDstDays) {
  InsertDevices(db_, dbname_,
                {{"WINTER", "表", "", "2027-12-15 00:00:00", ""},
                 {"SUMMER", "表", "", "2028-06-01 00:00:00", ""},
                 {"USED", "表", "2026-12-01 00:00:00", "", ""}});
  Settings(Quiet("Europe/Berlin"));
  cctz::time_zone berlin = Zone("Europe/Berlin");
  const struct {
    const char* fromUtc;  // the first run; one an hour after it, 30 in all
    std::map<std::string, std::vector<std::string>> changes;
  } days[] = {
      // Spring, 2027-03-28: CET until 02:00, then CEST.
      {"2027-03-27 19:30:00",
       {{"WINTER", {"2027-03-28 00:00 CET", "2027-03-29 01:00 CEST"}},
        {"SUMMER", {"2027-03-27 23:00 CET", "2027-03-29 00:00 CEST"}},
        {"USED", {"2027-03-28 00:00 CET", "2027-03-29 01:00 CEST"}}}},
      // Autumn, 2027-10-31: CEST until 03:00, then CET.
      {"2027-10-30 18:30:00",
       {{"WINTER", {"2027-10-31 01:00 CEST", "2027-11-01 00:00 CET"}},
        {"SUMMER", {"2027-10-31 00:00 CEST", "2027-10-31 23:00 CET"}},
        {"USED", {"2027-10-31 01:00 CEST", "2027-11-01 00:00 CET"}}}},
  };
  for (const auto& day : days) {
    std::map<std::string, std::vector<std::string>> seen;
    std::map<std::string, std::string> last;
    int64_t start = UtcSeconds(day.fromUtc);
    for (int i = 0; i < 30; ++i) {
      int64_t at = start + i * kHour;
      time_t t = static_cast<time_t>(at);
      struct tm utc;
      gmtime_r(&t, &utc);
      char text[32];
      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
      RunResult r = Run(text, "Europe/Berlin");
      for (const char* sn : {"WINTER", "SUMMER", "USED"}) {
        std::string count = CountOf(r.out, sn, std::string(sn) == "USED" ? kUse : kVerify);
        if (!last[sn].empty() && count != last[sn]) {
          // The whole hour between this run and the one before.
          auto hour = std::chrono::system_clock::from_time_t(static_cast<time_t>(at - 1800));
          seen[sn].push_back(cctz::format("%Y-%m-%d %H:%M %Z", hour, berlin));
        }
        last[sn] = count;
      }
    }
    EXPECT_EQ(seen, day.changes) << "from " << day.fromUtc;
  }
}

// --dry-run shows what the pass sends with the zone, and --upcoming lists
// the warning on the zone's day.
TEST_F(DateZonePassTest, DryRunAndUpcoming) {
  InsertDevices(db_, dbname_, {{"SH-1", "表", "", "2027-06-01 00:00:00", ""}});
  Settings("datasource.dateZone: Asia/Shanghai\n");
  RunResult dry = Run("2027-04-01 15:30:00", "Asia/Shanghai", {"--dry-run"});
  EXPECT_NE(dry.out.find("SH-1 表 SH-1设备验证时间还剩60天\n"), std::string::npos) << dry.out;
  dry = Run("2027-04-01 16:30:00", "Asia/Shanghai", {"--dry-run"});
  EXPECT_EQ(dry.out.find("设备验证时间还剩60天"), std::string::npos) << dry.out;

  RunResult listed = Run("2027-04-01 15:30:00", "Asia/Shanghai", {"--upcoming", "2"});
  EXPECT_NE(listed.out.find("2027-04-01\tSH-1\t表\t1003\tSH-1设备验证时间还剩60天\tverification\t2027-06-01 00:00:00\t60\t验证\n"), std::string::npos)
      << listed.out;
  listed = Run("2027-04-01 16:30:00", "Asia/Shanghai", {"--upcoming", "2"});
  EXPECT_EQ(listed.out.find("60天"), std::string::npos) << listed.out;
  // Read as UTC, the same date is still 60 days off at that hour.
  Settings("");
  listed = Run("2027-04-01 16:30:00", "Asia/Shanghai", {"--upcoming", "2"});
  EXPECT_NE(listed.out.find("2027-04-02\tSH-1\t表\t1003\tSH-1设备验证时间还剩60天\tverification\t2027-06-01 00:00:00\t60\t验证\n"), std::string::npos)
      << listed.out;
}

// The ledger tests on a bus with JetStream, for the bucket.
class DateZoneLedgerTest : public testing::TestWithParam<std::string> {
 protected:
  // The settings of a ledger of its own: a file, or a bucket.
  std::string Ledger(const std::string& name) {
    if (GetParam() == "file") return "ledger:\n  path: " + name + ".db\n";
    return "ledger:\n  bucket: ewzone" + std::to_string(getpid()) + "_" + name + "\n";
  }
  MariaDb& db_ = SharedDb();
  std::string dbname_ = db_.NewDeviceDb();
  NatsServer jetstream_{0, {}, true};
  JobDir job_{db_, dbname_, jetstream_.Url()};
  std::string base_ = ReadFile(job_.File("config.yaml"));
  RunResult Run(const std::string& utc) {
    RunResult r = job_.Run(60, ClockAt(utc, "UTC"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r;
  }
  void Settings(const std::string& settings) { WriteFile(job_.File("config.yaml"), base_ + settings); }
};

// A ledger of runs in one reading re-sends nothing in another: a crossing
// is keyed by the date's text as the table holds it. Each second reading
// is later than the first, so the next run's window takes in the point
// already warned about again (62 and 61 days 1:36 at its start).
TEST_P(DateZoneLedgerTest, LedgerOfAnotherReadingResendsNothing) {
  WarningService service(jetstream_.Url());
  InsertDevices(db_, dbname_, {{"NY-1", "表", "", "2027-06-01 00:00:00", ""}});
  const struct {
    const char* firstZone;
    const char* firstUtc;  // 60 days left in the first reading
    const char* secondZone;
    const char* secondUtc;  // 60 days left in the second
  } cases[] = {
      {"", "2027-04-01 02:24:00", "America/New_York", "2027-04-01 14:24:00"},
      {"Asia/Shanghai", "2027-03-31 20:00:00", "", "2027-04-01 12:00:00"},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    std::string ledger = Ledger(std::to_string(sent));
    auto zone = [](const std::string& name) { return name.empty() ? "" : "datasource.dateZone: " + name + "\n"; };
    Settings(ledger + zone(c.firstZone));
    RunResult r = Run(c.firstUtc);
    EXPECT_EQ(Count(r.out, "NY-1设备验证时间还剩60天"), 1) << r.out;
    Settings(ledger + zone(c.secondZone));
    r = Run(c.secondUtc);
    EXPECT_EQ(CountOf(r.out, "NY-1", kVerify), "60") << c.secondZone << "\n" << r.out;
    EXPECT_EQ(Count(r.out, "设备验证时间还剩60天"), 0) << c.secondZone << "\n" << r.out;
    EXPECT_EQ(service.Records().size(), ++sent);
  }
  if (GetParam() != "file") return;

  // A ledger made with the zone records the crossing under the same text.
  Settings(Ledger("zoned") + "datasource.dateZone: America/New_York\n");
  RunResult r = Run("2027-04-01 06:24:00");
  EXPECT_EQ(Count(r.out, "NY-1设备验证时间还剩60天"), 1) << r.out;
  sqlite3* ledger = nullptr;
  ASSERT_EQ(sqlite3_open_v2(job_.File("zoned.db").c_str(), &ledger, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(ledger, "SELECT counted_from FROM warning", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))), "2027-06-01 00:00:00");
  sqlite3_finalize(s);
  sqlite3_close(ledger);
}

INSTANTIATE_TEST_SUITE_P(Stores, DateZoneLedgerTest, testing::Values("file", "bucket"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// A zone that cannot be used stops the run, and --check, naming the
// setting; nothing is read from the database.
TEST(DateZoneSettingTest, RefusedZones) {
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  InsertDevices(db, dbname, {{"SN-1", "表", "", "2027-06-01 00:00:00", ""}});
  const std::string refused = "datasource.dateZone must name a time zone of the system's zone database";
  const struct {
    const char* yaml;
    const char* shown;  // after "not "
  } cases[] = {
      {"datasource.dateZone: Mars/Olympus_Mons", "\"Mars/Olympus_Mons\""},
      {"datasource.dateZone: asia/shanghai", "\"asia/shanghai\""},
      {"datasource.dateZone: \"\"", "\"\""},
      {"datasource.dateZone:", "an empty value"},
      {"datasource.dateZone: [Asia/Shanghai]", "a list"},
      {"datasource.dateZone: {name: Asia/Shanghai}", "a mapping"},
      {"datasource.dateZone: 8", "\"8\""},
      {"datasource.dateZone: true", "\"true\""},
      {"datasource.dateZone: /usr/share/zoneinfo/Asia/Shanghai", "\"/usr/share/zoneinfo/Asia/Shanghai\""},
      {"datasource.dateZone: ../zoneinfo/Asia/Shanghai", "\"../zoneinfo/Asia/Shanghai\""},
      {"datasource.dateZone: localtime", "\"localtime\""},
      {"datasource.dateZone: right/Europe/Berlin", "\"right/Europe/Berlin\""},
      {"datasource.dateZone: Fixed/UTC+08:00:00", "\"Fixed/UTC+08:00:00\""},
      {"datasource.dateZone: Europe", "\"Europe\""},
      {"datasource.dateZone: zone.tab", "\"zone.tab\""},
      {"Datasource.DATEZONE: Nowhere/City", "\"Nowhere/City\""},
  };
  for (const auto& c : cases) {
    JobDir job(db, dbname, SharedNats().Url());
    job.AddSettings(std::string(c.yaml) + "\n");
    std::string message = refused + " (an IANA name such as Asia/Shanghai), not " + c.shown + "\n";
    RunResult r = job.Run();
    EXPECT_EQ(r.status, 2) << c.yaml;
    EXPECT_EQ(r.err, message) << c.yaml;
    EXPECT_EQ(r.out.find("SN-1"), std::string::npos) << c.yaml;
    r = job.Run(60, {}, {"--check"});
    EXPECT_EQ(r.status, 2) << c.yaml;
    EXPECT_EQ(r.out, "settings: " + message) << c.yaml;
  }
  JobDir job(db, dbname, SharedNats().Url());
  job.AddSettings("datasource.dateZone: Asia/Shanghai\n");
  RunResult r = job.Run(60, {}, {"--check"});
  EXPECT_EQ(r.out.rfind("settings: ok\ndatabase: ok\nbus: ok\n", 0), 0u) << r.out;
}

}  // namespace
