#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sqlite3.h>

#include <time.h>
#include <unistd.h>

#include <msgpack.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <algorithm>
#include <set>
#include <thread>

#include "cluster.h"
#include "harness.h"
#include "nats/nats.h"
#include "service/thresholds.h"

namespace {

// How many of `all` differ.
size_t Distinct(const std::vector<std::string>& all) { return std::set<std::string>(all.begin(), all.end()).size(); }

// The serial number and message of each record the service received.
std::vector<std::string> Received(const WarningService& service) { return RecordFields(service, {"T_sn", "T_Remark"}); }

// The ledger settings of a job: the file ledger.db, or a bucket of its own.
std::string Settings(const std::string& catchUpDays = "", const std::string& store = "file") {
  std::string yaml = store == "file" ? "ledger:\n  path: ledger.db\n" : "ledger:\n  bucket: " + NewBucketName("ew") + "\n";
  if (!catchUpDays.empty()) yaml += "  catchUpDays: " + catchUpDays + "\n";
  return yaml;
}

// One threshold of one device, crossed at a known day of the schedules:
// the count reaches `threshold` between day - 1 and day (an hour after the
// day starts for days left, an hour before it ends for use).
struct Event {
  const char* sn;
  DateKind kind;
  int64_t threshold;
  int day;
  const char* message;

  double CrossedAt() const {
    return kind == DateKind::kUse ? day - 1.0 / 24 : day - 1 + 1.0 / 24;
  }
};

// One device per event, in the order the pass reads them.
const Event kEvents[] = {
    {"USE730", DateKind::kUse, 730, 1, "USE730设备使用时间超过2年"},
    {"CAL120", DateKind::kCalibration, 120, 2, "CAL120设备校准时间还剩120天"},
    {"USE365", DateKind::kUse, 365, 3, "USE365设备使用时间超过1年"},
    {"VER60", DateKind::kVerification, 60, 5, "VER60设备验证时间还剩60天"},
    {"CAL180", DateKind::kCalibration, 180, 7, "CAL180设备校准时间还剩180天"},
};

std::vector<DeviceRow> EventDevices() {
  std::vector<DeviceRow> rows;
  for (const Event& e : kEvents) {
    int64_t offset = e.kind == DateKind::kUse ? -((e.threshold - e.day) * kDay + kHour)
                                              : (e.threshold + e.day) * kDay + kHour;
    DeviceRow row{e.sn, "仪表", "", "", ""};
    (e.kind == DateKind::kUse ? row.created
     : e.kind == DateKind::kVerification ? row.verify : row.calibrate) = UtcText(offset);
    rows.push_back(row);
  }
  return rows;
}

// What a schedule of runs must deliver: with the ledger, each crossing
// once, in the first run whose window holds it; without, the exact match
// of each run.
std::vector<std::string> Expected(const std::vector<double>& runs, bool ledger, int catchUpDays) {
  std::vector<std::string> out;
  std::set<std::string> sent;
  std::optional<double> last;
  for (double run : runs) {
    for (const Event& e : kEvents) {
      double at = e.CrossedAt();
      bool due;
      // A last pass in the future (a clock that was far ahead) opens no
      // window: the counts are matched exactly, as without one.
      if (!ledger || !last || *last > run) {
        due = at <= run && run < at + 1;  // the count equals the threshold
      } else {
        double from = std::max(*last, run - catchUpDays);
        due = from < at && at <= run;
      }
      if (ledger && sent.count(e.sn)) due = false;
      if (!due) continue;
      sent.insert(e.sn);
      out.push_back(std::string(e.sn) + " " + e.message);
    }
    last = run;
  }
  return out;
}

// The node-loss tests' cluster: three JetStream nodes, and the service on
// the second, answering each request after 100 ms.
struct Cluster : ThreeNodes {
  WarningService service{(*this)[1].Url(), {"--delay", "100"}};
  // On a cluster, a bucket of three replicas that does not exist yet
  // passes the check (of `dbname` on `db`); then starts `job` as
  // StartFiveOut does.
  std::string CheckThenStartFiveOut(MariaDb& db, const std::string& dbname, JobDir& job,
                                    Process* p) {
    if (!Formed()) return "no cluster within 30 s";
    JobDir fresh(db, dbname, (*this)[1].Url());
    fresh.AddSettings("ledger:\n  bucket: notyet\n  replicas: 3\n");
    RunResult check = fresh.Run(30, {}, {"--check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    return StartFiveOut(job, p);
  }
  // Starts `job` on a bucket of three replicas on the formed cluster: ""
  // once five warnings are out, within a minute; else what the run said,
  // at once when it stopped sooner.
  std::string StartFiveOut(JobDir& job, Process* p) {
    job.AddSettings(Settings("", "bucket") + "  replicas: 3\n");
    if (!Formed()) return "no cluster within 30 s";
    job.Start(p);
    if (WaitForOutput(job.OutFile(), "AddWarning : ok", 5, 60, p)) return "";
    RunResult r = job.Collect(p, 0);
    return "status " + std::to_string(r.status) + "\n" + r.err + r.out;
  }
  // Waits for `job`, started in `p`, to end well whatever the test did to
  // its link, and runs it once more, to end well too: every one of the `due`
  // crossings reached the service. What the two runs printed.
  std::string FinishedAndRunAgain(JobDir& job, Process* p, int due) {
    RunResult r = job.Collect(p, 300);
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    RunResult next = job.Run(300);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(Distinct(Received(service)), static_cast<size_t>(due));
    return r.out + next.out;
  }
};

class LedgerTest : public ServersTest {};

// The same behaviour from both stores: the file and the bucket.
class LedgerStoreTest : public LedgerTest, public testing::WithParamInterface<std::string> {
 protected:
  std::string Store(const std::string& catchUpDays = "") { return Settings(catchUpDays, GetParam()); }
  bool File() const { return GetParam() == "file"; }
};

TEST_P(LedgerStoreTest, SchedulesDeliverEachCrossingOnce) {
  InsertDevices(db_, dbname_, EventDevices());
  const struct {
    const char* name;
    std::vector<double> runs;  // days from now
    bool ledger;
    int catchUpDays;
  } cases[] = {
      {"daily without a ledger", {0, 1, 2, 3, 4, 5, 6, 7, 8}, false, 30},
      {"daily", {0, 1, 2, 3, 4, 5, 6, 7, 8}, true, 30},
      {"a missed day", {0, 1, 2, 4, 5, 6, 7, 8}, true, 30},
      {"a missed week", {0, 8}, true, 30},
      {"a gap longer than catchUpDays", {0, 8}, true, 3},
      {"twice on some days", {0, 1, 1.05, 2, 3, 3.5, 5, 5.01}, true, 30},
      {"the first run late", {4, 5, 6, 7}, true, 30},
      // Day 3 missed after a run with a clock far ahead, or far behind: the
      // corrected clock catches it up.
      {"a clock far ahead once", {0, 1, 402, 2, 4}, true, 30},
      {"a clock far behind once", {0, 1, -400, 2, 4}, true, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WarningService service(nats_.Url());
    JobDir job(db_, dbname_, nats_.Url());
    if (c.ledger) job.AddSettings(Store(std::to_string(c.catchUpDays)));
    for (double day : c.runs) {
      size_t before = service.Records().size();
      RunResult r = job.Run(60, ClockAhead(day));
      ASSERT_EQ(r.status, 0) << day << ": " << r.err;
      // Bus lines and header, a line per device, two per warning.
      size_t sent = service.Records().size() - before;
      EXPECT_EQ(Lines(r.out).size(), 3 + std::size(kEvents) + 2 * sent) << r.out;
    }
    EXPECT_EQ(Received(service), Expected(c.runs, c.ledger, c.catchUpDays));
  }
}

// The rows of a query on a ledger file, each column as text.
std::vector<std::vector<std::string>> LedgerRows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const void* data = sqlite3_column_blob(s, i);
        row.push_back(data ? std::string(static_cast<const char*>(data), sqlite3_column_bytes(s, i)) : "");
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}


// Starts the job and kills it with SIGKILL once four replies are on its
// console; the replies it printed by then, or -1 when four never came.
int KillAfterFourReplies(JobDir& job, const std::map<std::string, std::string>& env = {}) {
  Process p;
  job.Start(&p, env);
  bool four = WaitForOutput(job.OutFile(), "AddWarning : ok", 4, 30);
  p.Signal(SIGKILL);
  p.Wait(10);
  return four ? Count(ReadFile(job.OutFile()), "AddWarning : ok") : -1;
}

// Kills a run of `job` (with `env`) once four of its ten warnings are
// answered by `service`, whose delay keeps a request in flight, then lets
// `finish` (given how many were answered) run what must send the rest.
// Each warning reaches the service, those answered before the kill once;
// only the request in flight at the kill, which got no reply, is sent twice.
void ExpectKilledRunFinished(JobDir& job, const WarningService& service,
                             const std::function<void(int)>& finish,
                             const std::map<std::string, std::string>& env = {}) {
  int answered = KillAfterFourReplies(job, env);
  ASSERT_GE(answered, 4);
  std::vector<std::string> firstRun = Received(service);
  finish(answered);
  std::vector<std::string> all = Received(service);
  std::vector<std::string> secondRun(all.begin() + firstRun.size(), all.end());
  EXPECT_EQ(secondRun.size(), 10u - answered);
  EXPECT_EQ(Distinct(all), 10u);
  EXPECT_LE(all.size(), 11u);
  for (int i = 0; i < answered; ++i) {
    EXPECT_EQ(std::count(all.begin(), all.end(), firstRun[i]), 1) << firstRun[i];
  }
}

const char* kKeptLine = "未发送：连续3次请求无应答，已保留到下次运行重发";

TEST_P(LedgerStoreTest, NoRespondersThenTheServiceBack) {
  DueToday(db_, dbname_, 5);
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(Store());
  RunResult first = job.Run();
  ASSERT_EQ(first.status, 0) << first.err;
  // Each fails at once: a fast failure says nothing of a stalled service,
  // so each is tried.
  EXPECT_EQ(Count(first.out, "No responders available for request\n"), 5) << first.out;
  EXPECT_EQ(Count(first.out, kKeptLine), 0) << first.out;
  EXPECT_EQ(Count(first.out, "仪表 DUE-"), 5);
  std::vector<std::string> kept;
  if (File()) {
    for (const auto& row : LedgerRows(job.File("ledger.db"), "SELECT record FROM outbox ORDER BY id")) {
      kept.push_back(Hex(row[0]));
    }
    ASSERT_EQ(kept.size(), 5u);
  }
  // As the service writes T_Ut: RFC 3339 in UTC with nanoseconds.
  timespec between;
  clock_gettime(CLOCK_REALTIME, &between);
  char stamp[64];
  struct tm utc;
  gmtime_r(&between.tv_sec, &utc);
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(stamp + n, sizeof stamp - n, ".%09ldZ", static_cast<long>(between.tv_nsec));

  WarningService service(nats_.Url());
  RunResult second = job.Run();
  ASSERT_EQ(second.status, 0) << second.err;
  // Sent again before the pass header, byte for byte (their time stamps are
  // the first run's); no crossing twice.
  if (File()) {
    EXPECT_EQ(service.RawRecords(), kept);
  }
  ASSERT_EQ(service.RawRecords().size(), 5u);
  for (const std::string& record : service.Records()) {
    EXPECT_LT(record.substr(record.find("\"T_Ut\":\"") + 8, 30), std::string(stamp));
  }
  EXPECT_EQ(Count(second.out, "AddWarning : ok\n"), 5);
  EXPECT_LT(second.out.find("AddWarning : ok"), second.out.find("======================"));
  RunResult third = job.Run();
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(service.RawRecords().size(), 5u);
  if (!File()) return;
  EXPECT_TRUE(LedgerRows(job.File("ledger.db"), "SELECT id FROM outbox").empty());
  auto outcomes = LedgerRows(job.File("ledger.db"),
                             "SELECT outcome, count(*) FROM warning GROUP BY outcome ORDER BY outcome");
  EXPECT_EQ(outcomes, (std::vector<std::vector<std::string>>{{"kept", "5"}, {"resent", "5"}}));

  // The operator's report shows the history and an empty outbox.
  JobDir shell;
  RunResult report = shell.RunScript("sqlite3 -table '" + job.File("ledger.db") +
                                     "' '.parameter set @days 7' '.read " + TEST_SOURCE_DIR +
                                     "/share/ledger-report.sql'");
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(Count(report.out, "| resent "), 5) << report.out;
  EXPECT_EQ(Count(report.out, "| kept "), 5) << report.out;
  EXPECT_NE(report.out.find("last completed pass began"), std::string::npos);
}

TEST_P(LedgerStoreTest, KeptTooLongIsDroppedAndLogged) {
  DueToday(db_, dbname_, 1);
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(Store("3"));
  ASSERT_EQ(job.Run().status, 0);
  WarningService service(nats_.Url());
  RunResult later = job.Run(60, ClockAhead(3.5));
  ASSERT_EQ(later.status, 0) << later.err;
  EXPECT_TRUE(service.Records().empty());
  std::string log = ReadFile(job.File("log.txt"));
  EXPECT_NE(log.find("dropped a warning kept since "), std::string::npos) << log;
  EXPECT_NE(log.find("DUE-0 仪表 DUE-0设备使用时间超过1年"), std::string::npos) << log;
  EXPECT_EQ(Lines(log).size(), 1u);
  if (File()) {
    EXPECT_TRUE(LedgerRows(job.File("ledger.db"), "SELECT id FROM outbox").empty());
  }
}

// A service that never answers holds the run for three time-outs, not one
// per warning; the next run delivers the rest.
TEST_P(LedgerStoreTest, StalledServiceIsCutShort) {
  DueToday(db_, dbname_, 20);
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(Store());
  std::vector<std::string> sentToTheStalled;
  {
    WarningService stalled(nats_.Url(), {"--silent"});
    auto start = std::chrono::steady_clock::now();
    RunResult r = job.Run(120);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.out, "Timeout\n"), 3);
    EXPECT_EQ(Count(r.out, kKeptLine), 17);
    EXPECT_EQ(Count(r.out, "   设备使用时间：365天"), 20);
    EXPECT_GE(seconds, 3 * 2.9);
    EXPECT_LT(seconds, 3 * 3 + 10);
    sentToTheStalled = stalled.RawRecords();
  }
  ASSERT_EQ(sentToTheStalled.size(), 3u);
  WarningService service(nats_.Url());
  RunResult next = job.Run();
  ASSERT_EQ(next.status, 0) << next.err;
  std::vector<std::string> received = service.RawRecords();
  ASSERT_EQ(received.size(), 20u) << next.out;
  // What the stalled service got, it gets again unchanged.
  EXPECT_EQ(std::vector<std::string>(received.begin(), received.begin() + 3), sentToTheStalled);
  std::set<std::string> serials;
  for (const std::string& r : Received(service)) serials.insert(r.substr(0, r.find(' ')));
  EXPECT_EQ(serials.size(), 20u);
}

// Killed in mid-pass: the next run sends what is left. Only the request in
// flight at the kill, which got no reply, is sent twice.
TEST_P(LedgerStoreTest, KilledRunIsFinishedByTheNext) {
  DueToday(db_, dbname_, 10);
  WarningService service(nats_.Url(), {"--delay", "300"});
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(Store());
  ExpectKilledRunFinished(job, service, [&](int) {
    RunResult r = job.Run();
    ASSERT_EQ(r.status, 0) << r.err;
    if (!File()) {
      // The claim of the request in flight stays the killed run's until it
      // is stale by the server's clock: the next run leaves it, without
      // moving the last pass past it, and a run after that sends it.
      std::this_thread::sleep_for(std::chrono::seconds(31));
      RunResult later = job.Run();
      ASSERT_EQ(later.status, 0) << later.err;
    }
  });
}

// The console without the header's time line.
std::string WithoutHeader(const std::string& out) {
  return std::regex_replace(out, std::regex("====================== [^\n]*\n"), "");
}

// A first run (no last pass: exact matches) prints what a run without a
// ledger prints, byte for byte: warnings next to each other, several on one
// row, one far after the last (further than the bucket's store reads
// ahead), and one on the last row.
TEST_P(LedgerStoreTest, ConsoleIsAsWithoutALedger) {
  std::vector<DeviceRow> rows;
  const std::string dueUse = UtcText(-(365 * kDay + kHour));
  const std::string dueVerify = UtcText(180 * kDay + kHour);
  const std::string quiet = UtcText(-(100 * kDay + kHour));
  for (int i = 0; i < 2000; ++i) {
    DeviceRow row{"SN-" + std::to_string(i), "数字温度计-" + std::to_string(i % 7), quiet,
                  UtcText((300 + i % 50) * kDay), ""};
    if (i == 3 || i == 4 || i == 1900 || i == 1999) row.created = dueUse;
    if (i == 5) row.created = dueUse, row.verify = dueVerify, row.calibrate = dueVerify;
    if (i % 97 == 0) row.calibrate = "";
    rows.push_back(row);
  }
  InsertDevices(db_, dbname_, rows);
  WarningService service(nats_.Url());
  JobDir plain(db_, dbname_, nats_.Url());
  RunResult want = plain.Run();
  ASSERT_EQ(want.status, 0) << want.err;
  ASSERT_EQ(Count(want.out, "AddWarning : ok"), 7) << want.out;
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(Store());
  RunResult got = job.Run();
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(WithoutHeader(got.out), WithoutHeader(want.out));
  EXPECT_EQ(service.Records().size(), 14u);
}

// A device listed twice warns once with the ledger: the crossing is one.
TEST_P(LedgerStoreTest, DeviceListedTwiceWarnsOnce) {
  std::string due = UtcText(-(365 * kDay + kHour));
  InsertDevices(db_, dbname_, {{"TWICE", "仪表", due, "", ""}, {"OTHER", "仪表", due, "", ""},
                               {"TWICE", "仪表", due, "", ""}});
  WarningService service(nats_.Url());
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(Store());
  RunResult r = job.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Received(service), (std::vector<std::string>{"TWICE TWICE设备使用时间超过1年",
                                                         "OTHER OTHER设备使用时间超过1年"}));
  EXPECT_EQ(Count(r.out, "TWICE   设备使用时间：365天"), 2) << r.out;
}

// A run killed after the whole history was pruned (over 400 days without a
// warning): the next run still finds what the killed one sent.
TEST_F(LedgerTest, KilledRunAfterThePruneIsFinishedByTheNext) {
  // Ten warnings today, then ten on day 421.
  DueToday(db_, dbname_, 10);
  std::vector<DeviceRow> late;
  for (int i = 0; i < 10; ++i) {
    late.push_back({"LATE-" + std::to_string(i), "仪表", UtcText((421 - 365) * kDay - kHour), "", ""});
  }
  InsertDevices(db_, dbname_, late);
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(Settings());
  {
    WarningService service(nats_.Url());
    ASSERT_EQ(job.Run().status, 0);
    ASSERT_EQ(job.Run(60, ClockAhead(420.5)).status, 0);
    ASSERT_EQ(service.Records().size(), 10u);
  }
  WarningService service(nats_.Url(), {"--delay", "300"});
  ExpectKilledRunFinished(
      job, service,
      [&](int answered) {
        RunResult r = job.Run(60, ClockAhead(421.01));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Count(r.out, "AddWarning : ok"), 10 - answered) << r.out;
      },
      ClockAhead(421));
}

TEST_F(LedgerTest, OneRunAtATime) {
  DueToday(db_, dbname_, 1);
  WarningService service(nats_.Url(), {"--delay", "2000"});
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(Settings());
  Process first;
  job.Start(&first);
  ASSERT_TRUE(WaitForOutput(job.OutFile(), "======================", 1, 30));
  JobDir second;
  std::string config = ReadFile(job.File("config.yaml"));
  WriteFile(second.File("config.yaml"),
            std::regex_replace(config, std::regex("path: ledger.db"), "path: " + job.File("ledger.db")));
  RunResult r = second.Run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ledger " + job.File("ledger.db") + " is in use by another run of equipwatch\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(job.Collect(&first, 30).status, 0);
  EXPECT_EQ(service.Records().size(), 1u);
}

TEST_F(LedgerTest, FilesThatAreNoLedgerAreLeftAsTheyAre) {
  DueToday(db_, dbname_, 1);
  WarningService service(nats_.Url());
  std::string garbage;
  for (int i = 0; i < 8192; ++i) garbage += static_cast<char>((i * 7919) % 251);
  const struct {
    const char* name;
    std::string bytes;  // the file as it is, when no SQL
    std::string sql;    // run on a new SQLite file
  } cases[] = {
      {"garbage bytes", garbage, ""},
      // As left by `: > ledger.db`: SQLite would take it for a new database.
      {"an empty file", "", ""},
      {"an SQLite database without tables", "", "CREATE TABLE t (x); DROP TABLE t;"},
      {"another program's database", "", "CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('mine');"},
      {"a newer schema version", "", "PRAGMA application_id = 1163349068; PRAGMA user_version = 2; CREATE TABLE meta (k);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db_, dbname_, nats_.Url());
    job.AddSettings(Settings());
    std::string path = job.File("ledger.db");
    if (c.sql.empty()) {
      WriteFile(path, c.bytes);
    } else {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, c.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    std::string before = ReadFile(path);
    RunResult r = job.Run();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("ledger ledger.db is not an equipwatch ledger (", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("To start a new ledger, remove it with its -wal and -shm"),
              std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(path), before);
  }
  EXPECT_TRUE(service.Records().empty());
}

// An operator's sqlite3 with a read transaction open on the ledger, as a
// backup or a look at the history holds one.
TEST_F(LedgerTest, ReaderHeldThroughARunStopsNothing) {
  // Five devices a year in use an hour from now: due in tomorrow's run.
  std::vector<DeviceRow> rows;
  for (int i = 0; i < 5; ++i) {
    rows.push_back({"TOMORROW-" + std::to_string(i), "仪表", UtcText(-(365 * kDay - kHour)), "", ""});
  }
  InsertDevices(db_, dbname_, rows);
  WarningService service(nats_.Url());
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(Settings());
  ASSERT_EQ(job.Run().status, 0);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(job.File("ledger.db").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM warning;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  RunResult r = job.Run(60, ClockAhead(1));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.out, "AddWarning : ok"), 5);
  std::string log = ReadFile(job.File("log.txt"));
  EXPECT_EQ(Count(log, "a reader's open transaction holds the log back"), 1) << log;
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  RunResult again = job.Run(60, ClockAhead(1.01));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Count(again.out, "AddWarning : ok"), 0);
  EXPECT_EQ(service.Records().size(), 5u);
}

// The log is checkpointed as the pass goes: it stays about a megabyte,
// not three kilobytes a warning.
TEST_F(LedgerTest, LogStaysSmallThroughALongPass) {
  const int kDue = 5000;
  db_.Exec("INSERT INTO " + dbname_ + ".Device (t_sn, t_dev_name, create_time) "
           "SELECT CONCAT('DUE-', seq), '仪表', '" + UtcText(-(365 * kDay + kHour)) +
           "' FROM seq_1_to_" + std::to_string(kDue));
  WarningService service(nats_.Url());
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(Settings());
  RunResult r = job.Run(300);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(service.Records().size(), static_cast<size_t>(kDue));
  struct stat st;
  ASSERT_EQ(stat(job.File("ledger.db-wal").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 3 << 20);
}

// A run with the clock far ahead, then the clock put right: the day's
// warnings, sent before, are not sent again.
TEST_F(LedgerTest, ClockFarAheadPrunesNothingTheRightClockNeeds) {
  DueToday(db_, dbname_, 10);
  WarningService service(nats_.Url());
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(Settings());
  ASSERT_EQ(job.Run().status, 0);
  ASSERT_EQ(service.Records().size(), 10u);
  RunResult ahead = job.Run(60, ClockAhead(401));
  ASSERT_EQ(ahead.status, 0) << ahead.err;
  RunResult back = job.Run();
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(Count(back.out, "AddWarning : ok"), 0) << back.out;
  EXPECT_EQ(service.Records().size(), 10u);
}

// The job under its own user, with ledger files that it cannot write (left
// by a run as root): it stops before sending, every day, and says why.
TEST_F(LedgerTest, UnwritableLedgerStopsBeforeAnythingIsSent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the job as another user";
  WarningService service(nats_.Url());
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(Settings());
  ASSERT_EQ(job.Run().status, 0);
  ASSERT_TRUE(FileExists(job.File("ledger.db-wal")));
  DueToday(db_, dbname_, 3);
  const struct {
    const char* name;
    std::string given;  // what is handed to the job's user
  } cases[] = {
      {"the whole ledger root's", ". log.txt config.yaml"},
      {"the log root's", ". ledger.db ledger.db-shm ledger.db.lock log.txt config.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = job.RunScript("chown 65534:65534 " + c.given + " && chmod 0644 ledger.db* && "
                                "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$EQUIPWATCH\"");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_EQ(Count(r.out, "AddWarning"), 0) << r.out;
  }
  EXPECT_TRUE(service.Records().empty());
}

TEST_F(LedgerTest, CatchUpDaysMustBeAWholeNumberOfDays) {
  const struct {
    const char* value;
    int status;
  } cases[] = {{"1", 0}, {"366", 0}, {"\"30\"", 2}, {"0", 2}, {"367", 2}, {"-3", 2},
               {"1.5", 2}, {"30d", 2}, {"abc", 2}, {"[30]", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    JobDir job(db_, dbname_, nats_.Url());
    job.AddSettings(Settings(c.value));
    RunResult r = job.Run();
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 2) {
      EXPECT_EQ(r.err.rfind("ledger.catchUpDays must be a whole number from 1 to 366", 0), 0u) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

// Records larger than the server takes fail at once, every time: they are
// dropped at once, and the warnings behind them are sent as usual. They
// count as refused by the bus, as without a ledger, not as given up.
TEST_P(LedgerStoreTest, RecordsTooLargeForTheBusStopNoOthers) {
  NatsServer small(0, {}, true, "max_payload: 2048\n");
  const std::string due = UtcText(-(365 * kDay + kHour));
  std::vector<DeviceRow> rows;
  for (int i = 0; i < 3; ++i) rows.push_back({"BIG-" + std::to_string(i), std::string(3000, 'N'), due, "", ""});
  for (int i = 0; i < 20; ++i) rows.push_back({"DUE-" + std::to_string(i), "仪表", due, "", ""});
  InsertDevices(db_, dbname_, rows);
  WarningService service(small.Url());
  JobDir job(db_, dbname_, small.Url());
  job.AddSettings(Store() + "metrics:\n  path: metrics.prom\n");
  RunResult r = job.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.out, "Maximum Payload Exceeded\n"), 3) << r.out;
  EXPECT_EQ(Count(r.out, kKeptLine), 0) << r.out;
  EXPECT_EQ(service.Records().size(), 20u);
  EXPECT_EQ(Count(ReadFile(job.File("log.txt")), "dropped a warning larger than the bus takes"), 3);
  std::string metrics = ReadFile(job.File("metrics.prom"));
  EXPECT_NE(metrics.find("equipwatch_warnings_undelivered{serial_number=\"EW-\",reason=\"refused\"} 3\n"),
            std::string::npos) << metrics;
  EXPECT_NE(metrics.find("equipwatch_warnings_dropped{serial_number=\"EW-\"} 0\n"), std::string::npos) << metrics;
  RunResult again = job.Run();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Count(again.out, "AddWarning"), 0) << again.out;
  EXPECT_EQ(service.Records().size(), 20u);
}

INSTANTIATE_TEST_SUITE_P(Stores, LedgerStoreTest, testing::Values("file", "bucket"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// Two hosts on one bucket, started at the same moment: each warning once.
// Then a missed day is caught up once, by whichever host runs first.
TEST_F(LedgerTest, TwoHostsOnOneBucket) {
  const int kDue = 30;
  DueToday(db_, dbname_, kDue);
  // Its first year is crossed a day and 23 hours from now.
  InsertDevices(db_, dbname_, {{"LATE", "仪表", UtcText(-(363 * kDay + kHour)), "", ""}});
  WarningService service(nats_.Url());
  std::string settings = Settings("", "bucket");
  JobDir a(db_, dbname_, nats_.Url()), b(db_, dbname_, nats_.Url());
  a.AddSettings(settings);
  b.AddSettings(settings);
  auto [ra, rb] = RunTogether(a, b, 60);
  ASSERT_EQ(ra.status, 0) << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.err;
  std::vector<std::string> all = Received(service);
  EXPECT_EQ(all.size(), static_cast<size_t>(kDue));
  EXPECT_EQ(Distinct(all), static_cast<size_t>(kDue));
  EXPECT_EQ(Count(ra.out + rb.out, "AddWarning : ok"), kDue);

  RunResult later = b.Run(60, ClockAhead(2));
  ASSERT_EQ(later.status, 0) << later.err;
  RunResult other = a.Run(60, ClockAhead(2));
  ASSERT_EQ(other.status, 0) << other.err;
  all = Received(service);
  ASSERT_EQ(all.size(), static_cast<size_t>(kDue) + 1);
  EXPECT_EQ(all.back(), "LATE LATE设备使用时间超过1年");
}

// Two nodes of three killed in mid-pass, the bucket of three replicas left
// without a majority, the nodes back later: no warning is lost, whatever
// the run that met the outage did, and no run that stopped short of a
// crossing says it succeeded.
TEST_F(LedgerTest, ClusterMajorityLostInMidPass) {
  Cluster cluster;
  NatsServer &a = cluster[0], &c = cluster[2];
  const int kDue = 30;
  DueToday(db_, dbname_, kDue);
  JobDir job(db_, dbname_, cluster.Urls());
  Process p;
  ASSERT_EQ(cluster.CheckThenStartFiveOut(db_, dbname_, job, &p), "");
  a.Kill();
  c.Kill();
  RunResult r = job.Collect(&p, 300);
  a.Restart();
  c.Restart();
  // It stopped within the outage bound rather than passing over crossings.
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.err.rfind("ledger bucket ", 0), 0u) << r.err;
  // Later runs, once the cluster has its majority again, send the rest.
  int stopped = 1;
  RunResult next;
  for (int i = 0; i < 10 && (next = job.Run(300)).status != 0; ++i) {
    ++stopped;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ASSERT_EQ(next.status, 0) << next.err;
  // A claim of a stopped run is stale after its bound: one more run then
  // sends the crossing it held.
  std::this_thread::sleep_for(std::chrono::seconds(31));
  ASSERT_EQ(job.Run(300).status, 0);
  std::vector<std::string> all = Received(cluster.service);
  EXPECT_EQ(Distinct(all), static_cast<size_t>(kDue));
  // Twice only a warning whose record a stopped run could not store.
  EXPECT_LE(all.size(), static_cast<size_t>(kDue + stopped));
}

// A serial number far longer than a bucket key can hold.
TEST_F(LedgerTest, LongSerialNumberOnABucket) {
  db_.Exec("ALTER TABLE " + dbname_ + ".Device MODIFY t_sn VARCHAR(8000)");
  InsertDevices(db_, dbname_, {{std::string(5000, 'S'), "仪表", UtcText(-(365 * kDay + kHour)), "", ""}});
  WarningService service(nats_.Url());
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(Settings("", "bucket"));
  RunResult r = job.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(service.Records().size(), 1u);
  RunResult again = job.Run();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(service.Records().size(), 1u);
}

// Overlapping runs on one bucket from containers that share a hostname and
// a process id (each the first process of its PID namespace), and one run
// outside beside one inside: each warning once.
TEST_F(LedgerTest, RunsInPidNamespacesTakeNoClaimsOfEachOther) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for PID namespaces";
  const int kDue = 200;
  DueToday(db_, dbname_, kDue);
  const struct {
    const char* name;
    std::vector<std::string> scripts;
  } cases[] = {
      {"two in namespaces", {"exec unshare --pid --fork \"$EQUIPWATCH\"",
                             "exec unshare --pid --fork \"$EQUIPWATCH\""}},
      {"one in, one out", {"exec unshare --pid --fork \"$EQUIPWATCH\"", "exec \"$EQUIPWATCH\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WarningService service(nats_.Url(), {"--delay", "2"});
    std::string settings = Settings("", "bucket");
    std::vector<std::unique_ptr<JobDir>> jobs;
    std::vector<std::unique_ptr<Process>> runs;
    for (const std::string& script : c.scripts) {
      jobs.push_back(std::make_unique<JobDir>(db_, dbname_, nats_.Url()));
      jobs.back()->AddSettings(settings);
      runs.push_back(std::make_unique<Process>());
      jobs.back()->StartScript(runs.back().get(), script);
    }
    std::string out;
    for (size_t i = 0; i < jobs.size(); ++i) {
      RunResult r = jobs[i]->Collect(runs[i].get(), 120);
      ASSERT_EQ(r.status, 0) << r.err;
      out += r.out;
    }
    std::vector<std::string> all = Received(service);
    EXPECT_EQ(Distinct(all), static_cast<size_t>(kDue));
    EXPECT_EQ(all.size(), static_cast<size_t>(kDue));
    EXPECT_EQ(Count(out, "AddWarning : ok"), kDue);
  }
}

// A run whose clock is far ahead sees the claims of the others as they
// are: young, by the server's clock.
TEST_F(LedgerTest, ClockFarAheadTakesNoLiveClaims) {
  const int kDue = 100;
  DueToday(db_, dbname_, kDue);
  WarningService service(nats_.Url(), {"--delay", "5"});
  std::string settings = Settings("", "bucket");
  JobDir a(db_, dbname_, nats_.Url()), b(db_, dbname_, nats_.Url());
  a.AddSettings(settings + "  catchUpDays: 366\n");
  b.AddSettings(settings + "  catchUpDays: 366\n");
  Process pa, pb;
  a.Start(&pa);
  ASSERT_TRUE(WaitForOutput(a.OutFile(), "AddWarning : ok", 1, 30));
  // A day's worth of seconds ahead is far past the stale bound, and the
  // counts are the same: its crossings are the other run's.
  b.Start(&pb, ClockAhead(0.2));
  RunResult ra = a.Collect(&pa, 120), rb = b.Collect(&pb, 120);
  ASSERT_EQ(ra.status, 0) << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.err;
  std::vector<std::string> all = Received(service);
  EXPECT_EQ(Distinct(all), static_cast<size_t>(kDue));
  EXPECT_EQ(all.size(), static_cast<size_t>(kDue));
}

TEST_F(LedgerTest, BucketThatCannotBeHad) {
  DueToday(db_, dbname_, 1);
  {
    SCOPED_TRACE("JetStream not enabled");
    NatsServer plain;
    WarningService service(plain.Url());
    JobDir job(db_, dbname_, plain.Url());
    job.AddSettings(Settings("", "bucket"));
    RunResult r = job.Run();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("ledger bucket ew", 0), 0u) << r.err;
    EXPECT_TRUE(service.Records().empty());
  }
  {
    SCOPED_TRACE("both a file and a bucket");
    JobDir job(db_, dbname_, nats_.Url());
    job.AddSettings("ledger:\n  path: ledger.db\n  bucket: both\n");
    RunResult r = job.Run();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ledger.path and ledger.bucket are both set: a ledger is a file or a bucket, not both\n");
    EXPECT_FALSE(FileExists(job.File("ledger.db")));
  }
  {
    SCOPED_TRACE("more replicas than the servers");
    JobDir job(db_, dbname_, nats_.Url());
    job.AddSettings(Settings("", "bucket") + "  replicas: 3\n");
    RunResult r = job.Run();
    EXPECT_EQ(r.status, 2);
    // The server's own reason, not a bare "Error".
    EXPECT_NE(r.err.find("with 3 replicas: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(": Error\n"), std::string::npos) << r.err;
    // --check and --dry-run meet the same, at once.
    const std::string why = " cannot be created with 3 replicas: the bus is a single server, not a cluster\n";
    RunResult check = job.Run(10, {}, {"--check"});
    EXPECT_EQ(check.status, 2);
    EXPECT_NE(check.out.find("\nledger: bucket ew"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(why), std::string::npos) << check.out;
    RunResult dry = job.Run(10, {}, {"--dry-run"});
    EXPECT_EQ(dry.status, 2);
    EXPECT_EQ(dry.err.rfind("ledger bucket ew", 0), 0u) << dry.err;
    EXPECT_NE(dry.err.find(why), std::string::npos) << dry.err;
  }
  {
    SCOPED_TRACE("another program's bucket");
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, ("nats://" + nats_.Url()).c_str()), NATS_OK);
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = "theirs";
    kvStore* kv = nullptr;
    ASSERT_EQ(js_CreateKeyValue(&kv, js, &config), NATS_OK);
    ASSERT_EQ(kvStore_PutString(nullptr, kv, "k", "mine"), NATS_OK);
    WarningService service(nats_.Url());
    JobDir job(db_, dbname_, nats_.Url());
    job.AddSettings("ledger:\n  bucket: theirs\n");
    RunResult r = job.Run();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ledger bucket theirs holds no equipwatch ledger; it is left as it is\n");
    EXPECT_TRUE(service.Records().empty());
    kvEntry* e = nullptr;
    ASSERT_EQ(kvStore_Get(&e, kv, "k"), NATS_OK);
    EXPECT_STREQ(kvEntry_ValueString(e), "mine");
    kvEntry_Destroy(e);
    kvStore_Destroy(kv);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
  {
    SCOPED_TRACE("bad replicas");
    JobDir job(db_, dbname_, nats_.Url());
    job.AddSettings("ledger:\n  bucket: r\n  replicas: 7\n");
    RunResult r = job.Run();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ledger.replicas must be a whole number from 1 to 5, not \"7\"\n");
  }
}

// A bucket of three replicas on a three-node cluster: the node the job is
// connected to dies in mid-pass; the run goes on, and the next run neither
// repeats nor loses a crossing.
TEST_F(LedgerTest, ClusterNodeLostInMidPass) {
  Cluster cluster;
  NatsServer& a = cluster[0];
  const int kDue = 30;
  DueToday(db_, dbname_, kDue);
  JobDir job(db_, dbname_, cluster.Urls());
  Process p;
  ASSERT_EQ(cluster.CheckThenStartFiveOut(db_, dbname_, job, &p), "");
  a.Kill();
  // Twice only a crossing whose reply was lost with the node.
  std::string out = cluster.FinishedAndRunAgain(job, &p, kDue);
  EXPECT_EQ(Count(out, "AddWarning : ok"), kDue) << out;
  RunResult again = job.Run(300);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Count(again.out, "AddWarning : ok"), 0);
}

}  // namespace

namespace {

// The outbox keeps the encoded record as MessagePack bin, which a client
// that decodes str as UTF-8 does not mangle; an entry of 1.1.0, the record
// as str, is still sent again byte for byte.
TEST_F(LedgerTest, OutboxRecordIsBinAndAnOldStrOneIsResent) {
  DueToday(db_, dbname_, 1);
  JobDir job(db_, dbname_, nats_.Url());
  std::string settings = Settings("", "bucket");
  std::string bucket = settings.substr(settings.find("bucket: ") + 8);
  bucket.pop_back();  // the newline
  job.AddSettings(settings);
  ASSERT_EQ(job.Run().status, 0);  // no service: kept

  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, ("nats://" + nats_.Url()).c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  kvStore* kv = nullptr;
  ASSERT_EQ(js_KeyValue(&kv, js, bucket.c_str()), NATS_OK);
  kvKeysList keys;
  ASSERT_EQ(kvStore_Keys(&keys, kv, nullptr), NATS_OK);
  std::string outboxKey;
  for (int i = 0; i < keys.Count; ++i) {
    if (std::string_view(keys.Keys[i]).substr(0, 2) == "o.") outboxKey = keys.Keys[i];
  }
  kvKeysList_Destroy(&keys);
  ASSERT_FALSE(outboxKey.empty());
  kvEntry* e = nullptr;
  ASSERT_EQ(kvStore_Get(&e, kv, outboxKey.c_str()), NATS_OK);
  msgpack::object_handle h =
      msgpack::unpack(static_cast<const char*>(kvEntry_Value(e)), static_cast<size_t>(kvEntry_ValueLen(e)));
  kvEntry_Destroy(e);
  const msgpack::object& value = h.get();
  ASSERT_EQ(value.type, msgpack::type::ARRAY);
  ASSERT_EQ(value.via.array.size, 13u);
  const msgpack::object& record = value.via.array.ptr[12];
  ASSERT_EQ(record.type, msgpack::type::BIN);
  std::string bytes(record.via.bin.ptr, record.via.bin.size);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x89);  // the T_Warning map

  // As 1.1.0 wrote it: every element a str.
  std::vector<std::string> fields;
  for (uint32_t i = 0; i < 12; ++i) fields.push_back(value.via.array.ptr[i].as<std::string>());
  fields.push_back(bytes);
  msgpack::sbuffer old;
  msgpack::pack(old, fields);
  ASSERT_EQ(static_cast<unsigned char>(old.data()[old.size() - bytes.size() - 2]), 0xd9);  // str 8
  ASSERT_EQ(kvStore_Put(nullptr, kv, outboxKey.c_str(), old.data(), static_cast<int>(old.size())), NATS_OK);
  kvStore_Destroy(kv);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);

  WarningService service(nats_.Url());
  RunResult r = job.Run(60, ClockAhead(1));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(service.RawRecords(), std::vector<std::string>{Hex(bytes)});
}

}  // namespace

namespace {

// The directory of a relay's file `cut`, made before the relay starts.
struct CutDir {
  TempDir dir;
  std::string cut = dir.File("cut");
};

// A TCP relay on 127.0.0.1 to one port, that can cut its connections
// without closing them, as a network partition does: a connection that
// carries bytes while the file `cut` exists drops them, both ways, from
// then on, also once the cut is healed (its peers' TCP state lost);
// connections made after the heal carry on.
class Relay : private CutDir, public PythonRelay {
 public:
  explicit Relay(int to) : PythonRelay(to, R"(cut = sys.argv[3]
def pump(a, b, dead):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            if os.path.exists(cut):
                dead.add(1)
            if not dead:
                b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try: s.close()
        except OSError: pass
def serve(client, upstream):
    dead = set()
    for a, b in ((client, upstream), (upstream, client)):
        threading.Thread(target=pump, args=(a, b, dead), daemon=True).start()
)",
                                           {cut}) {}
  void Cut() { WriteFile(cut, ""); }
  void Heal() { unlink(cut.c_str()); }
};

// The job's connection to its node is cut without a word (as a partition
// cuts it) and healed 15 s later: the client finds the dead connection by
// its pings and moves to another node of the cluster within the outage
// bound; the run goes on, and nothing is lost or sent twice but the
// request in flight.
TEST_F(LedgerTest, ConnectionCutAndHealedInMidPass) {
  Cluster cluster;
  const int kDue = 30;
  DueToday(db_, dbname_, kDue);
  Relay relay(cluster[0].port());
  JobDir job(db_, dbname_, relay.Url());
  Process p;
  ASSERT_EQ(cluster.StartFiveOut(job, &p), "");
  relay.Cut();
  std::this_thread::sleep_for(std::chrono::seconds(15));
  relay.Heal();
  cluster.FinishedAndRunAgain(job, &p, kDue);
  EXPECT_LE(Received(cluster.service).size(), static_cast<size_t>(kDue) + 1);
}

}  // namespace

namespace {

// The lines of a --ledger-report with their first field (an instant) cut,
// the last pass's line (when the runs were) left out.
std::vector<std::string> ReportLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(out)) {
    if (line.rfind("last pass began", 0) != 0) lines.push_back(line.substr(line.find('\t') + 1));
  }
  return lines;
}

// --ledger-report on the file and on a bucket written by the same runs:
// the same history and outbox, written nothing.
TEST_F(LedgerTest, ReportsOfTheFileAndTheBucketAgree) {
  DueToday(db_, dbname_, 3);
  std::vector<std::string> reports[2][2];  // [store][while kept, after the re-send]
  for (int store = 0; store < 2; ++store) {
    SCOPED_TRACE(store == 0 ? "file" : "bucket");
    JobDir job(db_, dbname_, nats_.Url());
    job.AddSettings(Settings("", store == 0 ? "file" : "bucket"));
    RunResult none = job.Run(30, {}, {"--ledger-report", "7"});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(Lines(none.out)[0], "last pass began (UTC)\tnever");
    EXPECT_EQ(Lines(none.out).size(), 5u) << none.out;
    EXPECT_FALSE(FileExists(job.File("ledger.db")));
    ASSERT_EQ(job.Run().status, 0);  // no service: kept
    RunResult kept = job.Run(30, {}, {"--ledger-report", "7"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    reports[store][0] = ReportLines(kept.out);
    {
      WarningService service(nats_.Url());
      ASSERT_EQ(job.Run(60, ClockAhead(1)).status, 0);
      ASSERT_EQ(service.Records().size(), 3u);
    }
    RunResult after = job.Run(30, ClockAhead(1), {"--ledger-report", "7"});
    ASSERT_EQ(after.status, 0) << after.err;
    reports[store][1] = ReportLines(after.out);
    EXPECT_EQ(Count(after.out, "\tresent\t"), 3) << after.out;
    EXPECT_EQ(Count(after.out, "\tkept\t"), 3) << after.out;
    EXPECT_TRUE(Lines(after.out).back().rfind("kept since (UTC)\t", 0) == 0) << after.out;  // outbox empty
  }
  for (int when = 0; when < 2; ++when) {
    std::sort(reports[0][when].begin(), reports[0][when].end());
    std::sort(reports[1][when].begin(), reports[1][when].end());
    EXPECT_EQ(reports[0][when], reports[1][when]);
  }
  // While kept: the three records in the outbox, with their sizes.
  int outbox = 0;
  for (const std::string& line : reports[1][0]) outbox += line.find("\tuse\t365\t") != std::string::npos;
  EXPECT_EQ(outbox, 3);
  // No ledger set.
  JobDir plain(db_, dbname_, nats_.Url());
  RunResult r = plain.Run(30, {}, {"--ledger-report", "7"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "--ledger-report: no ledger is set (ledger.path or ledger.bucket)\n");
}

}  // namespace
