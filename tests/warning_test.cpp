/*
 * Runs a job over rows of device dates and checks both the lines it prints and the warning records
 * that reach a subscriber over NATS. The fixture gives a test its database name and message
 * server; the test body then inserts rows, sets up a `WarningService` where one is wanted, and
 * runs the job through `JobDir`. The service has to be listening before the job runs, because a
 * request with no subscriber fails at once. Expected records are built as JSON text and compared
 * after the time stamp is blanked, except in the wire test, which compares raw bytes.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <regex>

#include "harness.h"
#include "service/thresholds.h"
#include "util/natsUtil.h"

namespace {

// A date `days` whole days (and an hour more) before or after now.
std::string DaysAgo(int64_t days) { return UtcText(-(days * kDay + kHour)); }
// The extra hour keeps the whole-day count steady while the test runs. For `DaysAhead(60)` the
// job, started a few seconds later, still sees 60 days and nearly an hour; with exactly 60 days it
// would already see only 59 full days.
std::string DaysAhead(int64_t days) { return UtcText(days * kDay + kHour); }

// A record as the service writes it, with its time stamp cut out.
std::string WithoutTime(const std::string& json) {
  // The match stops at the next quote, so only the value of `T_Ut` is emptied. The result then
  // equals what `Json` below builds, which has an empty stamp too.
  return std::regex_replace(json, std::regex("\"T_Ut\":\"[^\"]*\""), "\"T_Ut\":\"\"");
}

// Builds the expected record by plain concatenation, so the arguments must hold no quotes,
// backslashes or control characters. Key order matters because records are compared as text.
std::string Json(int64_t tp, const std::string& sn, const std::string& name,
                 const std::string& remark) {
  return "{\"T_tp\":" + std::to_string(tp) + ",\"T_sn\":\"" + sn + "\",\"T_D_name\":\"" + name +
         "\",\"T_id\":-1,\"T_DS_name\":\"\",\"T_Remark\":\"" + remark +
         "\",\"T_Ut\":\"\",\"T_ToAdmin\":null,\"T_State\":3}";
}

// A new fixture object is made for each test, so `NewDeviceDb` is called again and a new
// `NatsServer` is made, while the database object behind `SharedDb` is held by reference.
class WarningTest : public testing::Test {
 protected:
  MariaDb& db_ = SharedDb();
  // Must stay below `db_`: members are initialised in declaration order, and this initialiser uses
  // that reference.
  std::string dbname_ = db_.NewDeviceDb();
  NatsServer nats_;
};

// Dates are read as UTC: a machine eight hours east must count the same.
TEST_F(WarningTest, ExampleDeviceLines) {
  // Only the 365-day age is a threshold here. The 30 and 59 days left appear in the printed
  // summary but send nothing, hence the single record expected below.
  InsertDevices(db_, dbname_, {{"SN-7", "Probe", DaysAgo(365), DaysAhead(30), DaysAhead(59)}});
  for (const char* zone : {"UTC", "Asia/Shanghai"}) {
    SCOPED_TRACE(zone);
    // Created anew for each zone, so the record count starts from zero on each pass.
    WarningService service(nats_.Url());
    JobDir job(db_, dbname_, nats_.Url());
    RunResult r = job.Run(60, {{"TZ", zone}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    std::vector<std::string> want = {
        "SN-7   设备使用时间：365天AddWarning : ok",
        "SN-7 Probe SN-7设备使用时间超过1年",
        "   设备验证时间还剩：30天   设备校准时间还剩：59天",
    };
    ASSERT_EQ(lines.size(), 6u) << r.out;
    // The first three output lines are counted but not compared; the device's own lines start at
    // the fourth.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), want);
    ASSERT_EQ(service.Records().size(), 1u);
    EXPECT_EQ(WithoutTime(service.Records()[0]), Json(1014, "SN-7", "Probe", "SN-7设备使用时间超过1年"));
  }
}

// The three dates of a row are start of use, verification and calibration. Records are compared as
// an ordered list, so a missing, extra, repeated or reordered one fails. The `NONE` rows hold near
// misses such as 364 and 366 days, dates on the wrong side of now such as a verification 60 days
// past, and values that count only in another column, such as 365 days to verification.
TEST_F(WarningTest, EveryThresholdSendsOneRecord) {
  WarningService service(nats_.Url());
  InsertDevices(db_, dbname_, {
      {"U365", "温度计", DaysAgo(365), "", ""},
      {"U730", "温度计", DaysAgo(730), "", ""},
      {"U1095", "温度计", DaysAgo(1095), "", ""},
      {"V180", "压力表", "", DaysAhead(180), ""},
      {"V120", "压力表", "", DaysAhead(120), ""},
      {"V60", "压力表", "", DaysAhead(60), ""},
      {"C180", "天平", "", "", DaysAhead(180)},
      {"C120", "天平", "", "", DaysAhead(120)},
      {"C60", "天平", "", "", DaysAhead(60)},
      // None of these is a threshold.
      {"NONE", "其他", DaysAgo(364), DaysAhead(59), DaysAhead(121)},
      {"NONE", "其他", DaysAgo(366), DaysAgo(60), DaysAgo(120)},
      {"NONE", "其他", DaysAgo(731), DaysAgo(180), DaysAhead(181)},
      {"NONE", "其他", DaysAhead(364), DaysAhead(365), DaysAhead(730)},
      // Both due in 120 days: verification first.
      {"BOTH", "双重", "", DaysAhead(120), DaysAhead(120)},
  });
  JobDir job(db_, dbname_, nats_.Url());
  RunResult r = job.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> want = {
      Json(1014, "U365", "温度计", "U365设备使用时间超过1年"),
      Json(1014, "U730", "温度计", "U730设备使用时间超过2年"),
      Json(1014, "U1095", "温度计", "U1095设备使用时间超过3年"),
      Json(1003, "V180", "压力表", "V180设备验证时间还剩180天"),
      Json(1003, "V120", "压力表", "V120设备验证时间还剩120天"),
      Json(1003, "V60", "压力表", "V60设备验证时间还剩60天"),
      Json(1003, "C180", "天平", "C180设备校准时间还剩180天"),
      Json(1003, "C120", "天平", "C120设备校准时间还剩120天"),
      Json(1003, "C60", "天平", "C60设备校准时间还剩60天"),
      Json(1003, "BOTH", "双重", "BOTH设备验证时间还剩120天"),
      Json(1003, "BOTH", "双重", "BOTH设备校准时间还剩120天"),
  };
  std::vector<std::string> got;
  for (const std::string& record : service.Records()) got.push_back(WithoutTime(record));
  EXPECT_EQ(got, want);
  // After a reply the job prints a line that begins with the serial number, so this text would
  // appear if a `NONE` row had sent a warning.
  EXPECT_EQ(r.out.find("AddWarning : ok\nNONE"), std::string::npos);
}

// Turns each pair of hex digits into one byte, so "a4" becomes the byte 164. An odd last digit is
// dropped, and `std::stoi` throws if a pair does not start with a hex digit.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

TEST_F(WarningTest, ReceivedBytesHaveTheWireForm) {
  WarningService service(nats_.Url());
  InsertDevices(db_, dbname_, {{"SN-7", "Probe", "", DaysAhead(60), ""}});
  JobDir job(db_, dbname_, nats_.Url());
  timespec before, after;
  // The two clock readings bracket the run; the stamp inside the record must fall between them,
  // compared in whole seconds.
  clock_gettime(CLOCK_REALTIME, &before);
  RunResult r = job.Run();
  clock_gettime(CLOCK_REALTIME, &after);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(service.RawRecords().size(), 1u);
  std::string bytes = Unhex(service.RawRecords()[0]);

  // At 33 bytes the remark is past the 31 that a short MessagePack string can hold, so it needs
  // the `d9` form with a separate length byte, 0x21.
  std::string remark = "SN-7设备验证时间还剩60天";  // 4 + 8 * 3 + 2 + 3 bytes
  ASSERT_EQ(remark.size(), 33u);
  // 0x89 opens a map of nine entries, and the keys must follow in exactly this order. A byte such
  // as 0xa4 is a string header with the length in its low five bits, here 4.
  std::string head = std::string("\x89") +
                     "\xa4T_tp" "\xcd\x03\xeb" +            // 1003
                     "\xa4T_sn" "\xa4SN-7" +
                     "\xa8T_D_name" "\xa5Probe" +
                     "\xa4T_id" "\xff" +                    // -1
                     "\xa9T_DS_name" "\xa0" +               // empty
                     "\xa8T_Remark" "\xd9\x21" + remark +           // str 8
                     "\xa4T_Ut";
  std::string tail = std::string("\xa9T_ToAdmin") + "\xc0" + "\xa7T_State" + "\x03";
  // The stamp can't be known beforehand, so it is decoded from the message, re-encoded by hand
  // below and put between head and tail. The final comparison then covers every byte.
  T_Warning decoded;
  ASSERT_TRUE(DecodeWarning(bytes.data(), bytes.size(), &decoded));
  EXPECT_GE(decoded.T_Ut.tv_sec, before.tv_sec);
  EXPECT_LE(decoded.T_Ut.tv_sec, after.tv_sec);

  // The time stamp, type -1: fixext 4 with the seconds when the nanoseconds
  // are zero, else fixext 8 with nanoseconds << 34 | seconds, big-endian.
  auto bigEndian = [](uint64_t value, int bytes) {
    std::string out;
    // Highest byte first: 1003 in two bytes gives 03 eb. The cast keeps just the low eight bits of
    // each shifted value.
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i));
    return out;
  };
  uint64_t seconds = static_cast<uint64_t>(decoded.T_Ut.tv_sec);
  uint64_t nanos = static_cast<uint64_t>(decoded.T_Ut.tv_nsec);
  // Nanoseconds stay below 2^30, so shifted by 34 they still fit in 64 bits. One nanosecond and 5
  // seconds give 00 00 00 04 00 00 00 05.
  std::string stamp = nanos == 0 ? "\xd6\xff" + bigEndian(seconds, 4)
                                 : "\xd7\xff" + bigEndian(nanos << 34 | seconds, 8);
  EXPECT_EQ(bytes, head + stamp + tail);
}

TEST_F(WarningTest, ReplyVariants) {
  const struct {
    const char* name;
    std::vector<std::string> options;  // none: no service at all
    bool service;
    std::string firstLine;
  } cases[] = {
      {"empty reply", {"--empty"}, true, "SN-7   设备使用时间：365天AddWarning : "},
      {"other reply", {"--reply", "已记录"}, true, "SN-7   设备使用时间：365天AddWarning : 已记录"},
      {"nobody subscribed", {}, false, "SN-7   设备使用时间：365天No responders available for request"},
  };
  InsertDevices(db_, dbname_, {{"SN-7", "Probe", DaysAgo(365), DaysAhead(10), ""}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<WarningService> service;
    // Without a service the pointer stays null and nothing subscribes. It is scoped to the loop
    // body, so one case's subscriber is gone before the next case starts.
    if (c.service) service = std::make_unique<WarningService>(nats_.Url(), c.options);
    JobDir job(db_, dbname_, nats_.Url());
    RunResult r = job.Run();
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    // Only the first line depends on the reply; the other lines and the zero exit status are the
    // same even when nobody answers.
    std::vector<std::string> want = {c.firstLine, "SN-7 Probe SN-7设备使用时间超过1年",
                                     "   设备验证时间还剩：10天"};
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), want);
  }
}

// The service handles one message at a time and sleeps 4 s before each reply. With waits of about
// 3 s, the answer to SN-1 arrives while the job is already waiting for SN-2. The second line must
// still end in `Timeout`, which shows that the late "ok" was not taken as the answer to the wrong
// request.
TEST_F(WarningTest, LateAnswerTimesOutAndIsIgnored) {
  WarningService service(nats_.Url(), {"--delay", "4000"});
  InsertDevices(db_, dbname_, {{"SN-1", "Probe", DaysAgo(365), "", ""},
                               {"SN-2", "Probe", "", DaysAhead(60), ""}});
  JobDir job(db_, dbname_, nats_.Url());
  auto start = std::chrono::steady_clock::now();
  RunResult r = job.Run();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  std::vector<std::string> want = {
      "SN-1   设备使用时间：365天Timeout", "SN-1 Probe SN-1设备使用时间超过1年", "",
      "SN-2   设备验证时间还剩：60天Timeout", "SN-2 Probe SN-2设备验证时间还剩60天", ""};
  ASSERT_EQ(lines.size(), 9u) << r.out;
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), want);
  // Two waits of the full reply time-out.
  EXPECT_GE(seconds, 2 * 2.9);
}

}  // namespace
