// The listings, --upcoming and --ledger-report, as a terminal or a pipe
// sees them: escaped fields, a reader that stops early, a bad DAYS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Whether `text` holds a byte that moves a terminal (a control byte other
// than the lines' tab and newline, a C1 control) or the fixture's invalid
// UTF-8.
bool Raw(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0)
      return true;
  }
  return text.find("\xff") != std::string::npos || text.find("\xc3(") != std::string::npos;
}

class ListingsTest : public ServersTest {};

// Each field of both listings escaped, from what a Device table with
// binary columns really returns: a field can be told from its neighbour
// and nothing reaches the terminal raw.
TEST_F(ListingsTest, FieldsAreEscaped) {
  const struct {
    const char* name;
    std::string bytes, shown;
  } cases[] = {
      {"ESC", "\x1b[2J", "\\x1b[2J"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"BS", "a\bb", "a\\x08b"},
      {"DEL", "a\x7fz", "a\\x7fz"},
      {"other control bytes", "\x01\x1f", "\\x01\\x1f"},
      {"tab", "a\tb", "a\\tb"},
      {"newline", "a\nb", "a\\nb"},
      {"CR", "a\rb", "a\\rb"},
      {"backslash", "a\\b", "a\\\\b"},
      {"an escape spelled out stays text", "\\x1b", "\\\\x1b"},
      {"C1 control CSI", "a\xc2\x9bH", "a\\xc2\\x9bH"},
      {"invalid UTF-8", "a\xff\xc3(b", "a\xef\xbf\xbd\xef\xbf\xbd(b"},
      {"Chinese unchanged", "数字万用表", "数字万用表"},
      {"accented letter unchanged", "\xc3\xa9", "\xc3\xa9"},
  };
  db_.Exec("ALTER TABLE " + dbname_ +
           ".Device MODIFY t_sn VARBINARY(255) NOT NULL, MODIFY t_dev_name BLOB");
  for (size_t i = 0; i < std::size(cases); ++i) {
    db_.Exec("INSERT INTO " + dbname_ + ".Device (t_sn, t_dev_name, create_time) VALUES (" +
             SqlHex("S" + std::to_string(i) + "-" + cases[i].bytes) + "," +
             SqlHex("N" + cases[i].bytes) + ",'" + UtcText(-(365 * kDay + kHour)) + "')");
  }
  JobDir job(db_, dbname_, nats_.Url());
  RunResult upcoming = job.Run(60, {}, {"--upcoming", "1"});
  ASSERT_EQ(upcoming.status, 0) << upcoming.err;
  EXPECT_FALSE(Raw(upcoming.out)) << upcoming.out;
  // The report of each ledger, after a run without a service: each
  // warning kept, in the history and the outbox.
  std::map<std::string, std::string> reports;
  for (const std::string& ledger :
       {std::string("path: ledger.db"), "bucket: listed" + std::to_string(getpid())}) {
    JobDir runs(db_, dbname_, nats_.Url());
    runs.AddSettings("ledger:\n  " + ledger + "\n");
    ASSERT_EQ(runs.Run().status, 0);
    RunResult report = runs.Run(60, {}, {"--ledger-report", "1"});
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_FALSE(Raw(report.out)) << report.out;
    reports[ledger] = report.out;
  }

  // Each listing's lines of case i by the column of the serial number.
  auto lines = [](const std::string& out, size_t sn, size_t columns, const std::string& prefix) {
    std::vector<std::vector<std::string>> found;
    for (const std::string& line : Lines(out)) {
      std::vector<std::string> fields = Split(line, '\t');
      if (fields.size() == columns && fields[sn].rfind(prefix, 0) == 0) found.push_back(fields);
    }
    return found;
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string sn = "S" + std::to_string(i) + "-" + cases[i].shown,
                      name = "N" + cases[i].shown;
    // date, serialNumber, deviceName, type, message, kind, dueDate, daysLeft, label
    auto listed = lines(upcoming.out, 1, 9, "S" + std::to_string(i) + "-");
    ASSERT_EQ(listed.size(), 1u) << upcoming.out;
    EXPECT_EQ(listed[0][1], sn);
    EXPECT_EQ(listed[0][2], name);
    EXPECT_EQ(listed[0][3], "1014");
    EXPECT_EQ(listed[0][4].rfind(sn, 0), 0u) << listed[0][4];
    for (const auto& [ledger, report] : reports) {
      SCOPED_TRACE(ledger);
      // at, outcome, serialNumber, deviceName, type, message, error
      auto history = lines(report, 2, 7, "S" + std::to_string(i) + "-");
      ASSERT_EQ(history.size(), 1u) << report;
      EXPECT_EQ(history[0][1], "kept");
      EXPECT_EQ(history[0][2], sn);
      EXPECT_EQ(history[0][3], name);
      EXPECT_EQ(history[0][5], listed[0][4]);
      // kept since, serialNumber, kind, threshold, deviceName, type, message, recordBytes
      auto outbox = lines(report, 1, 8, "S" + std::to_string(i) + "-");
      ASSERT_EQ(outbox.size(), 1u) << report;
      EXPECT_EQ(outbox[0][1], sn);
      EXPECT_EQ(outbox[0][4], name);
      EXPECT_EQ(outbox[0][6], listed[0][4]);
    }
  }
}

// A listing whose reader stops early ends as `seq | head` does: killed by
// SIGPIPE (141 in the shell), with nothing on standard error and no log.
// A real run keeps its "console output lost" and status 1.
TEST_F(ListingsTest, ClosedPipeEndsQuietly) {
  // Over 64 KiB of lines, so that `head -1` closes the pipe mid-listing.
  std::string insert = "INSERT INTO " + dbname_ + ".Device (t_sn, t_dev_name, create_time) VALUES ";
  for (int i = 0; i < 2000; ++i) {
    insert += (i ? ",('S" : "('S") + std::to_string(i) + "','" + std::string(60, 'n') + "','" +
              UtcText(-(365 * kDay + kHour)) + "')";
  }
  db_.Exec(insert);
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings("ledger:\n  path: ledger.db\n");
  ASSERT_EQ(job.Run().status, 0);  // no service: 2,000 kept, for the report
  // A pipe whose only reader is gone before the listing starts.
  const std::string noReader = "rm -f p; mkfifo p; exec 4<>p 5>p; exec 4<&-; ";
  const struct {
    const char* name;
    std::string script;
    int status;
    std::string err;
  } cases[] = {
      {"--upcoming | head -1", "\"$EQUIPWATCH\" --upcoming 1 | head -1; echo \"${PIPESTATUS[0]}\"",
       141, ""},
      {"--ledger-report | head -1",
       "\"$EQUIPWATCH\" --ledger-report 1 | head -1; echo \"${PIPESTATUS[0]}\"", 141, ""},
      {"--upcoming, no reader", noReader + "\"$EQUIPWATCH\" --upcoming 1 >&5; echo $?", 141, ""},
      {"--ledger-report, no reader", noReader + "\"$EQUIPWATCH\" --ledger-report 1 >&5; echo $?",
       141, ""},
      {"a run, no reader", noReader + "\"$EQUIPWATCH\" >&5; echo $?", 1,
       "console output lost: Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string logBefore = ReadFile(job.File("log.txt"));
    RunResult r = job.RunScript(c.script, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = Lines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), std::to_string(c.status)) << r.err;
    if (out.size() == 2) {
      EXPECT_TRUE(out[0] == "date\tserialNumber\tdeviceName\ttype\tmessage\tkind\tdueDate\tdaysLeft\tlabel" ||
                  out[0].rfind("last pass began (UTC)\t", 0) == 0)
          << out[0];
    }
    std::string logged = ReadFile(job.File("log.txt")).substr(logBefore.size());
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find(c.err), std::string::npos) << logged;
    }
  }
}

// A DAYS out of its bounds, or missing, is named after the usage, its text
// escaped as a listing's field; other bad arguments get the usage alone.
TEST_F(ListingsTest, BadDaysNamesTheBound) {
  JobDir job(db_, dbname_, nats_.Url());
  RunResult help = job.Run(10, {}, {"--help"});
  ASSERT_EQ(help.status, 0);
  const std::string usage = help.out;
  const struct {
    std::vector<std::string> args;
    std::string named;  // the last line; "" for the usage alone
  } cases[] = {
      {{"--upcoming", "0"}, "--upcoming DAYS must be a whole number from 1 to 366, not \"0\""},
      {{"--upcoming", "367"}, "--upcoming DAYS must be a whole number from 1 to 366, not \"367\""},
      {{"--upcoming", "1.5"}, "--upcoming DAYS must be a whole number from 1 to 366, not \"1.5\""},
      {{"--upcoming", ""}, "--upcoming DAYS must be a whole number from 1 to 366, not \"\""},
      {{"--upcoming"}, "--upcoming DAYS must be a whole number from 1 to 366, and is missing"},
      {{"--ledger-report", "401"},
       "--ledger-report DAYS must be a whole number from 1 to 400, not \"401\""},
      {{"--ledger-report", "\x1b[2J"},
       "--ledger-report DAYS must be a whole number from 1 to 400, not \"\\x1b[2J\""},
      {{"--ledger-report"},
       "--ledger-report DAYS must be a whole number from 1 to 400, and is missing"},
      {{"--upcoming", "5", "--check"}, ""},
      {{"--upcoming=5"}, ""},
      {{"--days", "5"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    RunResult r = job.Run(10, {}, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage + (c.named.empty() ? "" : c.named + "\n"));
  }
  EXPECT_FALSE(FileExists(job.File("log.txt")));
}

}  // namespace
