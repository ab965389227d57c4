// The due list's columns and forms (--upcoming with --at and --output):
// the CSV read back by Python's csv module, the XLSX by openpyxl, the runs
// at the timer's hour across a change of offset, and the list kept in
// order in flat memory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

constexpr const char* kHeader = "date\tserialNumber\tdeviceName\ttype\tmessage\tkind\tdueDate\tdaysLeft\tlabel";

// Seconds since the epoch of "YYYY-MM-DD hh:mm:ss" in UTC, and back.
int64_t Epoch(const std::string& text) {
  struct tm t {};
  strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t);
  return timegm(&t);
}
std::string Text(int64_t epoch, const char* format = "%Y-%m-%d %H:%M:%S") {
  time_t at = epoch;
  struct tm t;
  gmtime_r(&at, &t);
  char buf[32];
  strftime(buf, sizeof buf, format, &t);
  return buf;
}

std::string LocalToday() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// The names in a directory, but for "." and "..".
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
  }
  return names;
}

class DuelistTest : public testing::Test {
 protected:
  void Insert(const std::string& db, const std::string& sn, const std::string& name, const std::string& created,
              const std::string& verify, const std::string& calibrate) {
    auto date = [](const std::string& s) { return s.empty() ? std::string("NULL") : "'" + s + "'"; };
    db_.Exec("INSERT INTO " + db + ".Device (t_sn, t_dev_name, create_time, t__verify_time, t__calibration_time) "
             "VALUES (" + SqlHex(sn) + "," + SqlHex(name) + "," + date(created) + "," +
             date(verify) + "," + date(calibrate) + ")");
  }

  // Inserts kTricky's devices; the dates of each: created, verification,
  // calibration.
  std::vector<std::vector<std::string>> InsertTricky();

  MariaDb& db_ = SharedDb();
  std::string dbname_ = db_.NewDeviceDb();
  NatsServer nats_{0, {}, true};
};

// Devices whose text a spreadsheet would misread, each with one warning
// today: serial number, name, and the kind and date that raise it.
struct Tricky {
  std::string sn, name;
  int kind;  // 0 use, 1 verification, 2 calibration
  int64_t days;
};
const Tricky kTricky[] = {
    {"=HYPERLINK(\"http://x\")", "数字温度计数字温度计", 0, 365},
    {"+1", "a,b", 1, 60},
    {"-2", "say \"hi\"", 2, 120},
    {"@SUM(A1)", "tab\there", 1, 180},
    {"\tT", "line\nbreak", 2, 60},
    {"\rR", "cr\r\nlf", 1, 120},
    {"PLAIN", "=1+2", 2, -7},
};

// The name and the label of each kind, as Tricky::kind counts them.
const char* const kKinds[] = {"use", "verification", "calibration"};
const char* const kLabels[] = {"使用", "验证", "校准"};

// The dates of kTricky[i]: created, verification, calibration.
std::vector<std::string> TrickyDates(const Tricky& t) {
  std::vector<std::string> dates(3);
  dates[t.kind] = t.kind == 0 ? Created(t.days) : Due(t.days);
  return dates;
}

std::vector<std::vector<std::string>> DuelistTest::InsertTricky() {
  std::vector<std::vector<std::string>> dates;
  for (const Tricky& t : kTricky) {
    dates.push_back(TrickyDates(t));
    Insert(dbname_, t.sn, t.name, dates.back()[0], dates.back()[1], dates.back()[2]);
  }
  return dates;
}

// The warning's message of a tricky device.
std::string TrickyMessage(const Tricky& t) {
  return t.sn + "设备" + kLabels[t.kind] +
         (t.kind == 0     ? "时间超过1年"
          : t.days >= 0 ? "时间还剩" + std::to_string(t.days) + "天"
                        : "时间已超期" + std::to_string(-t.days) + "天");
}

// The date a tricky device is due: a year from its creation for use.
std::string TrickyDue(const Tricky& t, const std::vector<std::string>& dates) {
  return t.kind == 0 ? Text(Epoch(dates[0]) + 365 * kDay) : dates[t.kind];
}

// `s` as JSON (quote ") or Python (quote ') prints a text: between quotes,
// the quote and backslash escaped, tab, line feed and carriage return as
// \t, \n and \r.
std::string Quoted(const std::string& s, char quote) {
  std::string out(1, quote);
  for (char c : s) {
    if (c == quote || c == '\\') out += '\\';
    out += c == '\t' ? std::string("\\t") : c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
  }
  return out + quote;
}

}  // namespace

// The CSV as Python's csv module reads it: every field back as it was,
// formula-like text cells behind a quote, numbers and dates as they are; a
// byte-order mark and CRLF lines; the mode of a new file.
TEST_F(DuelistTest, CsvReadsBackWithFormulasNeutralised) {
  std::vector<std::vector<std::string>> dates = InsertTricky();
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings("warnings:\n  overdueEveryDays: 7\n");
  WriteFile(job.File("dump.py"),
            "import csv, json, sys\n"
            "raw = open(sys.argv[1], 'rb').read()\n"
            "print(json.dumps([raw[:3].hex(), raw.count(b'\\r\\n')]))\n"
            "for row in csv.reader(open(sys.argv[1], encoding='utf-8-sig', newline='')):\n"
            "    print(json.dumps(row, ensure_ascii=False))\n");
  RunResult r = job.RunScript("umask 027 && \"$EQUIPWATCH\" --upcoming 1 --output list.csv && "
                              "stat -c %a list.csv && /usr/bin/python3 dump.py list.csv");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3 + std::size(kTricky)) << r.out;
  EXPECT_EQ(lines[0], "640");
  // The mark, and a CRLF per record plus the one inside "cr\r\nlf".
  EXPECT_EQ(lines[1], "[\"efbbbf\", " + std::to_string(std::size(kTricky) + 2) + "]");
  EXPECT_EQ(lines[2], R"(["date", "serialNumber", "deviceName", "type", "message", "kind", "dueDate", "daysLeft", "label"])");
  auto json = [](const std::string& s) { return Quoted(s, '"'); };
  auto neutral = [](const std::string& s) { return std::string("=+-@\t\r").find(s[0]) != std::string::npos ? "'" + s : s; };
  for (size_t i = 0; i < std::size(kTricky); ++i) {
    const Tricky& t = kTricky[i];
    SCOPED_TRACE(t.sn);
    std::string message = TrickyMessage(t);
    std::string due = TrickyDue(t, dates[i]);
    std::string want = "[" + json(LocalToday()) + ", " + json(neutral(t.sn)) + ", " + json(neutral(t.name)) + ", " +
                       json(t.kind == 0 ? "1014" : "1003") + ", " + json(neutral(message)) + ", " + json(kKinds[t.kind]) +
                       ", " + json(due) + ", " + json(t.kind == 0 ? "" : std::to_string(t.days)) + ", " +
                       json(kLabels[t.kind]) + "]";
    EXPECT_EQ(lines[3 + i], want);
  }
}

// The workbook as openpyxl reads it: typed cells (never a formula), the
// header frozen and filtered, widths from the text with CJK counted 2,
// and the second sheet's weekly counts with their column chart.
TEST_F(DuelistTest, XlsxReadsBackTypedWithItsChart) {
  std::vector<std::vector<std::string>> dates = InsertTricky();
  // A warning in each of the three weeks of --upcoming 15: 14 and 7 days on.
  Insert(dbname_, "W2", "量具", "", UtcText(67 * kDay + kHour), "");
  Insert(dbname_, "W3", "量具", "", "", UtcText(74 * kDay + kHour));
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings("warnings:\n  overdueEveryDays: 7\n");
  WriteFile(job.File("dump.py"),
            "import openpyxl, re, sys\n"
            "def text(v):  # the escape of a control character, as a spreadsheet reads it\n"
            "    return re.sub('_x([0-9A-F]{4})_', lambda m: chr(int(m.group(1), 16)), v) if isinstance(v, str) else v\n"
            "wb = openpyxl.load_workbook(sys.argv[1])\n"
            "print(wb.sheetnames)\n"
            "ws = wb['due']\n"
            "for row in ws.iter_rows():\n"
            "    print([(c.data_type, text(c.value) if c.data_type != 'd' else c.value.isoformat(' ')) for c in row])\n"
            "print(ws.freeze_panes, ws.auto_filter.ref)\n"
            "print({k: int(v.width) for k, v in ws.column_dimensions.items()})\n"
            "weeks = wb['weeks']\n"
            "for row in weeks.iter_rows(values_only=True):\n"
            "    print([v.isoformat(' ') if hasattr(v, 'isoformat') else v for v in row])\n"
            "for chart in weeks._charts:\n"
            "    print(chart.tagname, chart.type, chart.grouping)\n"
            "    for s in chart.series:\n"
            "        print(s.tx.strRef.f, s.cat.numRef.f if s.cat.numRef else s.cat.strRef.f, s.val.numRef.f)\n");
  RunResult r = job.RunScript("umask 022 && \"$EQUIPWATCH\" --upcoming 15 --output list.xlsx && "
                              "stat -c %a list.xlsx && ls -a && /usr/bin/python3 dump.py list.xlsx");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  auto at = [&](const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return i;
    }
    ADD_FAILURE() << prefix << " not in\n" << r.out;
    return lines.size();
  };
  ASSERT_GT(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "644");
  EXPECT_EQ(Names(job.path()), (std::set<std::string>{"config.yaml", "dump.py", "list.xlsx"}));
  size_t sheets = at("['due', 'weeks']");
  ASSERT_LT(sheets + 1, lines.size());
  EXPECT_EQ(lines[sheets + 1], "[('s', 'date'), ('s', 'serialNumber'), ('s', 'deviceName'), ('s', 'type'), "
                               "('s', 'message'), ('s', 'kind'), ('s', 'dueDate'), ('s', 'daysLeft'), ('s', 'label')]");
  // The first rows are today's, in the table's order: text as it is.
  auto py = [](const std::string& s) { return Quoted(s, '\''); };
  for (size_t i = 0; i < std::size(kTricky); ++i) {
    const Tricky& t = kTricky[i];
    SCOPED_TRACE(t.sn);
    std::string message = TrickyMessage(t);
    std::string due = TrickyDue(t, dates[i]);
    std::string want = "[('d', '" + LocalToday() + " 00:00:00'), ('s', " + py(t.sn) + "), ('s', " + py(t.name) +
                       "), ('n', " + (t.kind == 0 ? "1014" : "1003") + "), ('s', " + py(message) + "), ('s', '" +
                       kKinds[t.kind] + "'), ('d', '" + due + "'), ('n', " +
                       (t.kind == 0 ? std::string("None") : std::to_string(t.days)) + "), ('s', " +
                       py(kLabels[t.kind]) + ")]";
    ASSERT_LT(sheets + 2 + i, lines.size());
    EXPECT_EQ(lines[sheets + 2 + i], want);
  }
  // 7 today, then the overdue one at -14 and -21 (days 7 and 14), and W2, W3.
  const size_t rows = std::size(kTricky) + 4;
  size_t frozen = at("A2 ");
  ASSERT_LT(frozen + 2, lines.size());
  EXPECT_EQ(frozen, sheets + 2 + rows);
  EXPECT_EQ(lines[frozen], "A2 A1:I" + std::to_string(rows + 1));
  // deviceName: 数字温度计数字温度计 is 20 wide, and 2 more for the margin.
  EXPECT_NE(lines[frozen + 1].find("'C': 22"), std::string::npos) << lines[frozen + 1];
  std::string today = LocalToday();
  std::string week2 = Text(Epoch(today + " 00:00:00") + 7 * kDay, "%Y-%m-%d");
  std::string week3 = Text(Epoch(today + " 00:00:00") + 14 * kDay, "%Y-%m-%d");
  EXPECT_EQ(lines[frozen + 2], "['weekStarting', 'use', 'verification', 'calibration']");
  ASSERT_LT(frozen + 9, lines.size()) << r.out;
  EXPECT_EQ(lines[frozen + 3], "['" + today + "', 1, 3, 3]");
  EXPECT_EQ(lines[frozen + 4], "['" + week2 + "', 0, 1, 1]");
  EXPECT_EQ(lines[frozen + 5], "['" + week3 + "', 0, 0, 2]");
  EXPECT_EQ(lines[frozen + 6], "barChart col clustered");
  EXPECT_EQ(lines[frozen + 7], "weeks!$B$1 weeks!$A$2:$A$4 weeks!$B$2:$B$4");
  EXPECT_EQ(lines[frozen + 8], "weeks!$C$1 weeks!$A$2:$A$4 weeks!$C$2:$C$4");
  EXPECT_EQ(lines[frozen + 9], "weeks!$D$1 weeks!$A$2:$A$4 weeks!$D$2:$D$4");
}

// A list an .xlsx cannot hold, a failed query and a SIGTERM each leave the
// old file as it was and no temporary file beside it.
TEST_F(DuelistTest, FailedWriteLeavesNoHalfFile) {
  // 1,450 devices overdue on both dates, reminded daily: 1,061,400 rows.
  db_.Exec("INSERT INTO " + dbname_ + ".Device (t_sn, t_dev_name, t__verify_time, t__calibration_time) "
           "SELECT CONCAT('S', seq), 'n', '" + UtcText(-30 * kDay - kHour) + "', '" + UtcText(-40 * kDay - kHour) +
           "' FROM seq_1_to_1450");
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings("warnings:\n  overdueEveryDays: 1\n");
  WriteFile(job.File("big.xlsx"), "old");
  WriteFile(job.File("big.csv"), "old");
  const std::set<std::string> before = Names(job.path());
  RunResult full = job.Run(300, {}, {"--upcoming", "366", "--output", "big.xlsx"});
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.err, "--output big.xlsx: an .xlsx sheet holds at most 1,048,575 rows below its header, and this "
                      "list has more: write it as .tsv or .csv\n");
  EXPECT_EQ(ReadFile(job.File("big.xlsx")), "old");
  EXPECT_EQ(Names(job.path()), before);

  // Ended by SIGTERM while it writes.
  Process p;
  job.Start(&p, {}, {"--upcoming", "366", "--output", "big.csv"});
  bool temp = false;
  for (int i = 0; i < 20000 && !temp && !p.Exited(); ++i) {
    for (const std::string& name : Names(job.path())) temp |= name.rfind(".big.csv.", 0) == 0;
    if (!temp) usleep(500);
  }
  ASSERT_TRUE(temp);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(60), 128 + SIGTERM);
  EXPECT_EQ(ReadFile(job.File("big.csv")), "old");
  EXPECT_EQ(Names(job.path()), before);

  db_.Exec("RENAME TABLE " + dbname_ + ".Device TO " + dbname_ + ".Gone");
  for (const char* file : {"big.csv", "new.xlsx", "new.tsv"}) {
    SCOPED_TRACE(file);
    RunResult failed = job.Run(60, {}, {"--upcoming", "3", "--output", file});
    EXPECT_EQ(failed.status, 2);
    EXPECT_NE(failed.err.find("doesn't exist"), std::string::npos) << failed.err;
    EXPECT_EQ(Names(job.path()), before);
  }
  EXPECT_EQ(ReadFile(job.File("big.csv")), "old");
}

// Options refused before anything is read, each named after the usage.
TEST_F(DuelistTest, RefusesBadOptions) {
  JobDir job(db_, dbname_, nats_.Url());
  const struct {
    std::vector<std::string> args;
    std::string last;  // "" for the usage alone
  } cases[] = {
      {{"--upcoming", "5", "--output", "list.txt"}, "--output FILE must end in .tsv, .csv or .xlsx, not \"list.txt\""},
      {{"--upcoming", "5", "--output", "xlsx"}, "--output FILE must end in .tsv, .csv or .xlsx, not \"xlsx\""},
      {{"--upcoming", "5", "--output", "dir/.csv"}, "--output FILE must end in .tsv, .csv or .xlsx, not \"dir/.csv\""},
      {{"--upcoming", "5", "--output"}, "--output FILE is missing"},
      {{"--upcoming", "5", "--at", "24:00"}, "--at HH:MM must be a time of day from 00:00 to 23:59, not \"24:00\""},
      {{"--upcoming", "5", "--at", "6:30"}, "--at HH:MM must be a time of day from 00:00 to 23:59, not \"6:30\""},
      {{"--upcoming", "5", "--at", "06:60"}, "--at HH:MM must be a time of day from 00:00 to 23:59, not \"06:60\""},
      {{"--upcoming", "5", "--at"}, "--at HH:MM is missing"},
      {{"--upcoming", "5", "--at", "06:30", "--at", "07:00"}, ""},
      {{"--upcoming", "5", "--when", "06:30"}, ""},
      {{"--at", "06:30", "--upcoming", "5"}, ""},
      {{"--ledger-report", "5", "--at", "06:30"}, ""},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    RunResult r = job.Run(10, {}, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> err = Lines(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err[0], "usage: equipwatch [--dry-run | --check]");
    EXPECT_EQ(err.back(), c.last.empty() ? "  --version        show the version" : c.last);
  }
  EXPECT_EQ(Names(job.path()), (std::set<std::string>{"config.yaml"}));
}

// --at HH:MM over ten days across a change of offset in Europe/Berlin:
// line for line what the runs at that hour send. A skipped 02:30 (March)
// takes the offset before the change; a repeated one (October), the later
// instant.
TEST_F(DuelistTest, AtIsWhatTheRunsAtThatHourSend) {
  const struct {
    const char* name;
    const char* first;  // the first local date, at 00:00 UTC
    int newFrom;        // the index of the first day whose 02:30 has the new offset
    int before, after;  // UTC offsets in hours of 02:30 before and from that day
    std::vector<DeviceRow> devices;
  } cases[] = {
      {"spring, 02:30 skipped", "2027-03-23 00:00:00", 6, 1, 2,
       {{"V", "量具", "", "2027-03-20 01:00:00", "2027-05-27 01:00:00"},
        {"C", "量具", "", "", "2027-03-21 00:10:00"},
        {"U", "量具", "2026-03-29 00:50:00", "2027-03-22 01:50:00", "2027-03-22 01:00:00"}}},
      {"autumn, 02:30 repeated", "2027-10-26 00:00:00", 5, 2, 1,
       {{"V", "量具", "", "2027-10-20 01:00:00", ""},
        {"C", "量具", "2026-10-31 01:00:00", "", "2027-10-22 00:10:00"},
        {"U", "量具", "2026-11-01 00:50:00", "2027-12-30 01:00:00", ""}}},
  };
  const std::string settings = "warnings:\n  overdueEveryDays: 1\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = db_.NewDeviceDb();
    InsertDevices(db_, db, c.devices);
    const int64_t first = Epoch(c.first);
    auto at = [&](int64_t utc) {
      std::map<std::string, std::string> env = ClockAhead(static_cast<double>(utc - time(nullptr)) / kDay);
      env["TZ"] = "Europe/Berlin";
      return env;
    };
    JobDir job(db_, db, nats_.Url());
    job.AddSettings(settings);
    // Listed at noon of the first day, far from 02:30.
    RunResult list = job.Run(60, at(first + 10 * kHour), {"--upcoming", "10", "--at", "02:30"});
    ASSERT_EQ(list.status, 0) << list.err;
    std::vector<std::string> lines = Lines(list.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], kHeader);

    std::vector<std::string> sent = {"date\tserialNumber\tdeviceName\ttype\tmessage"};
    WarningService service(nats_.Url());
    JobDir runs(db_, db, nats_.Url());
    runs.AddSettings(settings);
    std::regex fields("\"T_tp\":([0-9]+),\"T_sn\":\"([^\"]*)\",\"T_D_name\":\"([^\"]*)\".*\"T_Remark\":\"([^\"]*)\"");
    for (int k = 0; k < 10; ++k) {
      const int64_t run = first + k * kDay + 2 * kHour + 30 * 60 - (k < c.newFrom ? c.before : c.after) * kHour;
      size_t before = service.Records().size();
      RunResult r = runs.Run(60, at(run));
      ASSERT_EQ(r.status, 0) << r.err;
      std::vector<std::string> records = service.Records();
      for (size_t i = before; i < records.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(records[i], m, fields)) << records[i];
        sent.push_back(Text(first + k * kDay, "%Y-%m-%d") + "\t" + std::string(m[2]) + "\t" + std::string(m[3]) +
                       "\t" + std::string(m[1]) + "\t" + std::string(m[4]));
      }
    }
    std::vector<std::string> five;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::vector<std::string> f = Split(lines[i], '\t');
      ASSERT_EQ(f.size(), 9u) << lines[i];
      five.push_back(f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[3] + "\t" + f[4]);
      if (i == 0) continue;
      // daysLeft is the count in the message.
      if (f[5] == "use") {
        EXPECT_EQ(f[7], "");
      } else {
        int64_t left = std::stoll(f[7]);
        std::string count = left >= 0 ? "还剩" + f[7] + "天" : "已超期" + std::to_string(-left) + "天";
        EXPECT_NE(f[4].find(count), std::string::npos) << lines[i];
      }
    }
    EXPECT_EQ(five, sent);
    EXPECT_GE(sent.size(), 20u);
  }
}

// A list of many rows a day goes through the temporary files in order: by
// day, then in the table's order, each line's device read back whole across
// the chunks of the lines and the windows of the devices' file (over
// 1 MiB of names); the forms agree; TMPDIR is left empty, and one that
// cannot be written stops the list.
TEST_F(DuelistTest, SpilledListKeepsItsOrder) {
  db_.Exec("INSERT INTO " + dbname_ + ".Device (t_sn, t_dev_name, t__verify_time) "
           "SELECT CONCAT('S', LPAD(seq, 5, '0')), CONCAT(REPEAT('n', 200), seq), '" + UtcText(-3 * kDay - kHour) +
           "' - INTERVAL seq SECOND FROM seq_1_to_6000");
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings("warnings:\n  overdueEveryDays: 1\n");
  RunResult r = job.RunScript("mkdir -p spill && TMPDIR=$PWD/spill \"$EQUIPWATCH\" --upcoming 30 && "
                              "TMPDIR=$PWD/spill \"$EQUIPWATCH\" --upcoming 30 --output list.csv >&2 && ls -A spill >&2",
                              120);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u + 30 * 6000);
  std::string last;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> f = Split(lines[i], '\t');
    ASSERT_EQ(f.size(), 9u);
    const int64_t day = static_cast<int64_t>((i - 1) / 6000);
    const std::string seq = std::to_string((i - 1) % 6000 + 1);
    ASSERT_EQ(f[1], "S" + std::string(5 - seq.size(), '0') + seq) << i;
    ASSERT_EQ(f[2], std::string(200, 'n') + seq) << i;
    ASSERT_EQ(f[7], std::to_string(-3 - day)) << lines[i];
    std::string key = f[0] + f[1];
    ASSERT_LT(last, key);
    last = key;
  }
  // The CSV holds the same rows (nothing here needs quoting).
  std::string csv = ReadFile(job.File("list.csv"));
  std::string tsv;
  for (const std::string& line : lines) {
    std::string l = line;
    for (char& ch : l) ch = ch == '\t' ? ',' : ch;
    tsv += l + "\r\n";
  }
  EXPECT_EQ(csv, "\xef\xbb\xbf" + tsv);

  RunResult missing = job.Run(60, {{"TMPDIR", job.File("none")}}, {"--upcoming", "30"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err.rfind("--upcoming: the temporary file in " + job.File("none") + ": cannot create it: ", 0), 0u)
      << missing.err;

  // A TMPDIR that fills up (a tmpfs of 256 KiB, mounted in a namespace of
  // the run's own) stops the list, and so does an --output there, whose
  // writes a thread of their own makes; neither leaves a file.
  RunResult full = job.RunScript(
      "mkdir -p small && unshare -Urm sh -c 'mount -t tmpfs -o size=256k none small || exit 99; "
      "TMPDIR=$PWD/small \"$EQUIPWATCH\" --upcoming 30; echo \"status $?\" >&2; ls -A small >&2; "
      "\"$EQUIPWATCH\" --upcoming 30 --output small/list.csv; echo \"status $?\" >&2; ls -A small >&2'",
      120);
  if (full.status == 99) GTEST_SKIP() << "no tmpfs in a user namespace here: " << full.err;
  EXPECT_EQ(full.out, "");
  EXPECT_EQ(full.err, "--upcoming: the temporary file in " + job.File("small") +
                          ": write failed: disk full: No space left on device\nstatus 2\n"
                          "--output small/list.csv: No space left on device\nstatus 2\n");
}
