#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "harness.h"

namespace {

const char* kSite = "LAB\"1";
const std::string kRules = std::string(TEST_SOURCE_DIR) + "/share/prometheus/equipwatch.rules.yml";

// One sample of a metrics file: name, labels as written, value.
struct Sample {
  std::string name, labels;
  double value = 0;
};

std::vector<Sample> Samples(const std::string& text) {
  std::vector<Sample> samples;
  std::regex line(R"(^(equipwatch_[a-z_]+)\{([^}]*)\} (\S+)$)");
  for (const std::string& l : Lines(text)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) samples.push_back({m[1], m[2], std::stod(m[3])});
  }
  return samples;
}

// The value of the sample of `name` whose labels hold `labels`; NaN if none.
double Value(const std::vector<Sample>& samples, const std::string& name,
             const std::string& labels = "") {
  for (const Sample& s : samples) {
    if (s.name == name && s.labels.find(labels) != std::string::npos) return s.value;
  }
  return NAN;
}

// promtool's verdict on a metrics file: "" when it is clean.
std::string PromtoolCheck(const std::string& path) {
  JobDir shell;
  RunResult r = shell.RunScript("promtool check metrics < '" + path + "'");
  return r.status == 0 ? "" : "status " + std::to_string(r.status) + ": " + r.out + r.err;
}

class MetricsTest : public testing::Test {
 protected:
  MariaDb& db_ = SharedDb();
  // Text dates, so that a date can be unreadable.
  std::string dbname_ = db_.NewDeviceDb("VARCHAR(40)");
  NatsServer nats_;

  // A job of the site LAB"1 that writes its metrics to run.prom.
  void WithMetrics(JobDir& job, const std::string& extra = "") {
    job.AddSettings("metrics:\n  path: run.prom\n" + extra);
  }
};

TEST_F(MetricsTest, GoodRun) {
  InsertDevices(db_, dbname_, {{"SN-1", "仪表", UtcText(-(365 * kDay + kHour)), "not a date", ""},
                               {"SN-2", "仪表", "", UtcText(10 * kDay), ""}});
  WarningService service(nats_.Url());
  JobDir job(db_, dbname_, nats_.Url(), kSite);
  WithMetrics(job);
  // The unit's UMask=0077 must not hide the file from the collector.
  RunResult r = job.RunScript("umask 077 && exec \"$EQUIPWATCH\"");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string path = job.File("run.prom");
  EXPECT_EQ(PromtoolCheck(path), "");
  std::string text = ReadFile(path);
  auto s = Samples(text);
  EXPECT_EQ(Value(s, "equipwatch_run_success", "stage=\"done\""), 1);
  EXPECT_EQ(Value(s, "equipwatch_run_exit_status"), 0);
  EXPECT_EQ(Value(s, "equipwatch_devices_checked"), 2);
  EXPECT_EQ(Value(s, "equipwatch_dates_unreadable"), 1);
  EXPECT_EQ(Value(s, "equipwatch_warnings_sent"), 1);
  EXPECT_EQ(Value(s, "equipwatch_warnings_delivered"), 1);
  double start = Value(s, "equipwatch_run_start_time_seconds");
  double end = Value(s, "equipwatch_run_end_time_seconds");
  EXPECT_LE(start, end);
  EXPECT_NEAR(end, static_cast<double>(time(nullptr)), 5);
  EXPECT_EQ(Value(s, "equipwatch_last_success_time_seconds"), end);
  for (const char* stage : {"settings", "database", "log", "ledger", "bus", "outbox", "pass"}) {
    EXPECT_GE(Value(s, "equipwatch_stage_duration_seconds", std::string("stage=\"") + stage + "\""), 0) << stage;
  }
  // The label escapes the quote of the serial number; no ledger, no ledger figures.
  EXPECT_NE(text.find("serial_number=\"LAB\\\"1\""), std::string::npos) << text;
  EXPECT_EQ(text.find("equipwatch_outbox"), std::string::npos);
  EXPECT_NE(text.find("# TYPE equipwatch_devices_checked gauge"), std::string::npos);
  // What batch-job exporters write: the version, the run's length, and a
  // count of 0 rather than no sample; no stage of a bucket that is not set.
  EXPECT_NE(text.find("equipwatch_build_info{serial_number=\"LAB\\\"1\",version=\"1."), std::string::npos) << text;
  EXPECT_NEAR(Value(s, "equipwatch_run_duration_seconds"), end - start, 1e-5);
  EXPECT_NE(text.find("equipwatch_warnings_failed{serial_number=\"LAB\\\"1\"} 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("stage=\"bucket\""), std::string::npos);
  EXPECT_EQ(ReadFile(job.File("log.txt")), "");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Every stop after the settings leaves a file that says where it stopped,
// and keeps the time of the last success from the file before.
TEST_F(MetricsTest, FatalStops) {
  const struct {
    const char* stage;
    std::string (*setup)(JobDir&, MariaDb&, const std::string&);
  } cases[] = {
      {"database", [](JobDir& job, MariaDb&, const std::string&) {
         WriteFile(job.File("config.yaml"),
                   std::regex_replace(ReadFile(job.File("config.yaml")), std::regex("password: secret"),
                                      "password: wrong"));
         return std::string();
       }},
      {"log", [](JobDir& job, MariaDb&, const std::string&) {
         // A FIFO without a reader cannot be opened for writing.
         unlink(job.File("log.txt").c_str());
         mkfifo(job.File("log.txt").c_str(), 0644);
         return std::string();
       }},
      {"ledger", [](JobDir& job, MariaDb&, const std::string&) {
         WriteFile(job.File("ledger.db"), std::string(4096, 'x'));
         job.AddSettings("ledger:\n  path: ledger.db\n");
         return std::string();
       }},
      {"bus", [](JobDir& job, MariaDb&, const std::string&) {
         WriteFile(job.File("config.yaml"),
                   std::regex_replace(ReadFile(job.File("config.yaml")), std::regex("url: .*"),
                                      "url: 127.0.0.1:" + std::to_string(ClosedPort())));
         return std::string();
       }},
      {"pass", [](JobDir&, MariaDb& db, const std::string& dbname) {
         db.Exec("RENAME TABLE " + dbname + ".Device TO " + dbname + ".Gone");
         return "RENAME TABLE " + dbname + ".Gone TO " + dbname + ".Device";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    JobDir job(db_, dbname_, nats_.Url(), kSite);
    WithMetrics(job);
    ASSERT_EQ(job.Run().status, 0);
    double lastSuccess = Value(Samples(ReadFile(job.File("run.prom"))), "equipwatch_last_success_time_seconds");
    std::string undo = c.setup(job, db_, dbname_);
    RunResult r = job.Run();
    if (!undo.empty()) db_.Exec(undo);
    EXPECT_EQ(r.status, 2);
    std::string path = job.File("run.prom");
    EXPECT_EQ(PromtoolCheck(path), "");
    auto s = Samples(ReadFile(path));
    EXPECT_EQ(Value(s, "equipwatch_run_success", std::string("stage=\"") + c.stage + "\""), 0);
    EXPECT_EQ(Value(s, "equipwatch_run_exit_status"), 2);
    EXPECT_EQ(Value(s, "equipwatch_last_success_time_seconds"), lastSuccess);
  }
  // Without readable settings there is no path: no file.
  JobDir broken;
  WriteFile(broken.File("config.yaml"), "metrics: [run.prom\n");
  EXPECT_EQ(broken.Run().status, 2);
  EXPECT_FALSE(FileExists(broken.File("run.prom")));
}

// SIGTERM (a unit's time-out), SIGINT (Ctrl-C) and SIGHUP (a closed
// terminal) in mid-pass: each leaves a file of a failed run, never the
// previous run's success. The run stops once the request in flight (SN-1's)
// has timed out, so the file counts it.
TEST_F(MetricsTest, TerminatedInMidPass) {
  std::vector<DeviceRow> rows;
  for (int i = 0; i < 5; ++i) rows.push_back({"SN-" + std::to_string(i), "仪表", UtcText(-(365 * kDay + kHour)), "", ""});
  InsertDevices(db_, dbname_, rows);
  WarningService stalled(nats_.Url(), {"--silent"});
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    JobDir job(db_, dbname_, nats_.Url(), kSite);
    WithMetrics(job);
    Process p;
    job.Start(&p);
    ASSERT_TRUE(WaitForOutput(job.OutFile(), "SN-1   设备使用时间：365天", 1, 30));
    p.Signal(sig);
    EXPECT_EQ(p.Wait(10), 128 + sig);
    std::string path = job.File("run.prom");
    EXPECT_EQ(PromtoolCheck(path), "");
    auto s = Samples(ReadFile(path));
    EXPECT_EQ(Value(s, "equipwatch_run_success", "stage=\"pass\""), 0);
    EXPECT_EQ(Value(s, "equipwatch_run_exit_status"), 128 + sig);
    EXPECT_EQ(Value(s, "equipwatch_devices_checked"), 2);
    EXPECT_EQ(Value(s, "equipwatch_warnings_failed", "error=\"Timeout\""), 2);
    EXPECT_EQ(Value(s, "equipwatch_last_success_time_seconds"), 0);
  }
}

// What may stand at the metrics path, or in the label: each run still
// ends, and writes a file that promtool takes, where the operator expects.
TEST_F(MetricsTest, PathsAndLabelsThatMustNotBreakTheFile) {
  {
    SCOPED_TRACE("a FIFO where the file was");
    JobDir job(db_, dbname_, nats_.Url());
    WithMetrics(job);
    ASSERT_EQ(mkfifo(job.File("run.prom").c_str(), 0644), 0);
    RunResult r = job.Run(30);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(job.File("run.prom").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  {
    SCOPED_TRACE("a symbolic link to the collector's directory");
    JobDir job(db_, dbname_, nats_.Url());
    TempDir collector;
    ASSERT_EQ(symlink(collector.File("equipwatch.prom").c_str(), job.File("run.prom").c_str()), 0);
    WithMetrics(job);
    for (int run = 0; run < 2; ++run) ASSERT_EQ(job.Run().status, 0);
    struct stat st;
    ASSERT_EQ(lstat(job.File("run.prom").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(PromtoolCheck(collector.File("equipwatch.prom")), "");
  }
  {
    SCOPED_TRACE("a serialNumber that is not UTF-8");
    JobDir job(db_, dbname_, nats_.Url(), "LAB\xff\xc3(-");
    WithMetrics(job);
    ASSERT_EQ(job.Run().status, 0);
    EXPECT_EQ(PromtoolCheck(job.File("run.prom")), "");
    EXPECT_NE(ReadFile(job.File("run.prom")).find("serial_number=\"LAB\ufffd\ufffd(-\""), std::string::npos);
  }
}

// With EQUIPWATCH_METRICS_PATH, a run that stops before or while reading
// its settings still says so, in the file every run writes.
TEST_F(MetricsTest, SettingsFailureAfterAGoodRunIsRecorded) {
  WarningService service(nats_.Url());
  const struct {
    const char* name;
    const char* script;  // breaks the settings
  } cases[] = {
      {"bad YAML", "printf 'datasource: [\\n' > config.yaml"},
      {"no settings file", "rm config.yaml"},
      {"a directory for settings", "rm config.yaml && mkdir config.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db_, dbname_, nats_.Url(), kSite);
    TempDir collector;
    std::string path = collector.File("equipwatch.prom");
    // The variable wins over the setting.
    WithMetrics(job);
    std::map<std::string, std::string> env = {{"EQUIPWATCH_METRICS_PATH", path}};
    ASSERT_EQ(job.Run(60, env).status, 0);
    EXPECT_FALSE(FileExists(job.File("run.prom")));
    double success = Value(Samples(ReadFile(path)), "equipwatch_last_success_time_seconds");
    ASSERT_GT(success, 0);
    ASSERT_EQ(job.RunScript(c.script).status, 0);
    RunResult r = job.RunScript("EQUIPWATCH_METRICS_PATH='" + path + "' exec \"$EQUIPWATCH\"");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(PromtoolCheck(path), "");
    std::string text = ReadFile(path);
    auto s = Samples(text);
    EXPECT_EQ(Value(s, "equipwatch_run_success", "stage=\"settings\""), 0) << text;
    EXPECT_EQ(Value(s, "equipwatch_run_exit_status"), 2);
    EXPECT_EQ(Value(s, "equipwatch_last_success_time_seconds"), success);
    EXPECT_NE(text.find("equipwatch_run_success{serial_number=\"LAB\\\"1\",stage="), std::string::npos) << text;
  }
}

TEST_F(MetricsTest, UnwritableFileIsReportedAndChangesNoStatus) {
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings("metrics:\n  path: no/such/dir/run.prom\n");
  RunResult r = job.Run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "metrics no/such/dir/run.prom: No such file or directory\n");
  EXPECT_NE(ReadFile(job.File("log.txt")).find("metrics no/such/dir/run.prom: No such file or directory"),
            std::string::npos);
}

TEST_F(MetricsTest, LedgerFigures) {
  InsertDevices(db_, dbname_, {{"SN-1", "仪表", UtcText(-(365 * kDay + kHour)), "", ""},
                               {"SN-2", "仪表", UtcText(-(363 * kDay + kHour)), "", ""}});
  JobDir job(db_, dbname_, nats_.Url(), kSite);
  WithMetrics(job, "ledger:\n  path: ledger.db\n");
  // No service: SN-1 is kept.
  ASSERT_EQ(job.Run().status, 0);
  auto first = Samples(ReadFile(job.File("run.prom")));
  EXPECT_EQ(Value(first, "equipwatch_outbox_kept"), 1);
  EXPECT_EQ(Value(first, "equipwatch_warnings_failed", "error=\"No responders available for request\""), 1);
  // Three days later: SN-1 re-sent, SN-2's year caught up a day late.
  WarningService service(nats_.Url());
  ASSERT_EQ(job.Run(60, ClockAhead(3)).status, 0);
  std::string path = job.File("run.prom");
  EXPECT_EQ(PromtoolCheck(path), "");
  auto s = Samples(ReadFile(path));
  EXPECT_EQ(Value(s, "equipwatch_outbox_resent"), 1);
  EXPECT_EQ(Value(s, "equipwatch_warnings_caught_up"), 1);
  EXPECT_EQ(Value(s, "equipwatch_outbox_kept"), 0);
  EXPECT_EQ(Value(s, "equipwatch_warnings_delivered"), 2);
}

// The alerting rules on series made from real metrics files: each fires
// where it should and stays quiet where it should not.
TEST_F(MetricsTest, AlertingRules) {
  JobDir shell;
  RunResult check = shell.RunScript("promtool check rules '" + kRules + "'");
  ASSERT_EQ(check.status, 0) << check.out << check.err;

  InsertDevices(db_, dbname_, {{"SN-1", "仪表", UtcText(-(365 * kDay + kHour)), "", ""}});
  std::map<std::string, std::string> files;  // case: metrics file text
  {
    WarningService service(nats_.Url());
    JobDir job(db_, dbname_, nats_.Url(), kSite);
    WithMetrics(job);
    ASSERT_EQ(job.Run().status, 0);
    files["good"] = ReadFile(job.File("run.prom"));
    WriteFile(job.File("config.yaml"), std::regex_replace(ReadFile(job.File("config.yaml")),
                                                          std::regex("password: secret"), "password: wrong"));
    ASSERT_EQ(job.Run().status, 2);
    files["failed"] = ReadFile(job.File("run.prom"));
  }
  {
    JobDir job(db_, dbname_, nats_.Url(), kSite);
    WithMetrics(job);  // no service: the warning fails
    ASSERT_EQ(job.Run().status, 0);
    files["undelivered"] = ReadFile(job.File("run.prom"));
  }
  {
    // A stalled service with the ledger: three time-outs, five kept.
    std::string stalledDb = db_.NewDeviceDb("VARCHAR(40)");
    std::vector<DeviceRow> rows;
    for (int i = 0; i < 5; ++i) rows.push_back({"SN-" + std::to_string(i), "仪表", UtcText(-(365 * kDay + kHour)), "", ""});
    InsertDevices(db_, stalledDb, rows);
    WarningService stalled(nats_.Url(), {"--silent"});
    JobDir job(db_, stalledDb, nats_.Url(), kSite);
    WithMetrics(job, "ledger:\n  path: ledger.db\n");
    ASSERT_EQ(job.Run().status, 0);
    files["kept"] = ReadFile(job.File("run.prom"));
    files["dropped"] = std::regex_replace(files["kept"], std::regex("(equipwatch_warnings_dropped(_total)?\\{[^}]*\\}) 0"),
                                          "$1 2");
    // Then a run that stops at the database: what is pending and the
    // totals carry over.
    WriteFile(job.File("config.yaml"), std::regex_replace(ReadFile(job.File("config.yaml")),
                                                          std::regex("password: secret"), "password: wrong"));
    ASSERT_EQ(job.Run().status, 2);
    files["kept, then failed"] = ReadFile(job.File("run.prom"));
  }
  InsertDevices(db_, dbname_, {{"SN-2", "仪表", "2026-02-30 00:00:00", "", ""}});
  {
    WarningService service(nats_.Url());
    JobDir job(db_, dbname_, nats_.Url(), kSite);
    WithMetrics(job);
    ASSERT_EQ(job.Run().status, 0);
    files["unreadable"] = ReadFile(job.File("run.prom"));
  }
  // The file removed three hours after a good run, or the host with its
  // exporter down: from Prometheus's side the series stop.
  files["absent"] = files["good"];
  files["host down"] = files["good"];

  // Series over 30 hours from one file, scraped every minute, its instants
  // moved so that the run ends at the test's time 0 (promtool's clock
  // starts at the epoch); the totals are 0 for the first hour and the
  // file's from then, as after a first run that counted nothing. `gone`:
  // the series stop after three hours; `down`: with the exporter's own
  // `up` falling to 0.
  auto series = [](const std::string& text, bool gone, bool down) {
    auto samples = Samples(text);
    double end = Value(samples, "equipwatch_run_end_time_seconds");
    std::ostringstream out;
    for (const Sample& s : samples) {
      double v = s.name.size() > 13 && s.name.substr(s.name.size() - 13) == "_time_seconds" ? s.value - end : s.value;
      bool total = s.name.size() > 6 && s.name.substr(s.name.size() - 6) == "_total";
      std::string labels = std::regex_replace(s.labels, std::regex("'"), "\\'");
      out << "      - series: '" << s.name << "{instance=\"host\"," << labels << "}'\n"
          << "        values: '" << (total ? "0x59 " : "") << v << (gone ? "x180 _x1620'\n" : total ? "x1740'\n" : "x1800'\n");
    }
    out << "      - series: 'up{instance=\"host\"}'\n        values: '" << (down ? "1x180 0x1620'\n" : "1x1800'\n");
    return out.str();
  };
  auto undelivered = [](const std::string& count, const std::string& what, const std::string& reason) {
    return "summary: 'equipwatch LAB\"1: " + count + " warnings " + what + " in the last day', description: "
           "'Warning requests of equipwatch on host were not delivered (" + reason + "); without the ledger they "
           "are lost, with it they wait in the outbox. See journalctl -u equipwatch.service.'";
  };
  // The annotations as the templates must render them for this site.
  const std::map<std::string, std::string> annotations = {
      {"EquipwatchRunMissing",
       "summary: 'equipwatch LAB\"1 has not completed a run for more than 26 hours', description: 'No successful "
       "equipwatch run on host for more than 26 hours: check equipwatch.timer, the host and journalctl -u "
       "equipwatch.service.'"},
      {"EquipwatchRunFailed",
       "summary: 'equipwatch LAB\"1 failed in stage database', description: 'The last equipwatch run on host ended "
       "in stage database; see journalctl -u equipwatch.service.'"},
      {"no reply 1", undelivered("1", "got no reply", "not_answered")},
      {"no reply 3", undelivered("3", "got no reply", "not_answered")},
      {"not sent 2", undelivered("2", "were not sent, the service having stalled", "not_sent")},
      {"EquipwatchWarningsPending",
       "summary: 'equipwatch LAB\"1: 5 warnings wait in the outbox for the next run', description: 'Warnings of "
       "equipwatch on host that were not delivered are kept in its ledger and sent again by the next run.'"},
      {"EquipwatchWarningsDropped",
       "summary: 'equipwatch LAB\"1: 2 warnings dropped undelivered in the last day', description: 'equipwatch on "
       "host gave up warnings that were never delivered; log.txt in its working directory names them.'"},
      {"EquipwatchHostDown",
       "summary: 'equipwatch LAB\"1: the host host is down', description: 'node_exporter on host, where "
       "equipwatch writes its metrics, does not answer: check the host.'"},
      {"EquipwatchMetricsAbsent",
       "summary: 'equipwatch LAB\"1: the metrics file on host is gone', description: 'node_exporter on host "
       "answers, but the metrics of equipwatch seen in the last 30 days are gone: check the metrics file and "
       "metrics.path.'"},
      {"EquipwatchUnreadableDates",
       "summary: 'equipwatch LAB\"1: 1 dates cannot be read', description: 'Devices with dates equipwatch cannot "
       "read (shown as 日期无法识别) are never warned about; fix them in the Device table.'"},
  };
  // Each expected alert: its labels, and the annotations' key when it is
  // not the alert's name; none: the alert stays quiet.
  struct Expected {
    std::string labels;
    std::string text = "";
  };
  auto alert = [&](const char* name, int hours, const std::vector<Expected>& expected) {
    std::string out = "      - eval_time: " + std::to_string(hours) + "h\n        alertname: " + name + "\n";
    if (expected.empty()) return out + "        exp_alerts: []\n";
    out += "        exp_alerts:\n";
    for (const Expected& e : expected) {
      out += "          - exp_labels: {" + e.labels + "}\n" + "            exp_annotations: {" +
             annotations.at(e.text.empty() ? name : e.text) + "}\n";
    }
    return out;
  };
  const std::string site = "instance: host, serial_number: 'LAB\"1'";
  const std::string critical = "severity: critical, " + site, warning = "severity: warning, " + site;
  const struct {
    const char* file;
    std::vector<std::string> checks;
  } cases[] = {
      {"good",
       {alert("EquipwatchRunMissing", 1, {}), alert("EquipwatchRunMissing", 27, {{critical}}),
        alert("EquipwatchRunFailed", 1, {}), alert("EquipwatchWarningsUndelivered", 2, {}),
        alert("EquipwatchUnreadableDates", 1, {}), alert("EquipwatchHostDown", 4, {}),
        alert("EquipwatchMetricsAbsent", 4, {})}},
      {"failed",
       {alert("EquipwatchRunFailed", 1, {{"stage: database, " + critical}}), alert("EquipwatchRunMissing", 1, {}),
        alert("EquipwatchRunMissing", 27, {{critical}})}},
      {"undelivered",
       {alert("EquipwatchWarningsUndelivered", 2, {{"reason: not_answered, " + warning, "no reply 1"}}),
        alert("EquipwatchRunFailed", 1, {})}},
      {"unreadable",
       {alert("EquipwatchUnreadableDates", 1, {{warning}}), alert("EquipwatchWarningsUndelivered", 2, {})}},
      // Three time-outs, then two kept without a request: each said so.
      {"kept",
       {alert("EquipwatchWarningsUndelivered", 2,
              {{"reason: not_answered, " + warning, "no reply 3"}, {"reason: not_sent, " + warning, "not sent 2"}}),
        alert("EquipwatchWarningsPending", 1, {{warning}}), alert("EquipwatchWarningsDropped", 2, {})}},
      // A run that stops at the database resolves neither.
      {"kept, then failed",
       {alert("EquipwatchWarningsPending", 1, {{warning}}),
        alert("EquipwatchWarningsUndelivered", 2,
              {{"reason: not_answered, " + warning, "no reply 3"}, {"reason: not_sent, " + warning, "not sent 2"}}),
        alert("EquipwatchRunFailed", 1, {{"stage: database, " + critical}})}},
      // Dropped stays up for the day after, then resolves.
      {"dropped",
       {alert("EquipwatchWarningsDropped", 2, {{critical}}), alert("EquipwatchWarningsDropped", 20, {{critical}}),
        alert("EquipwatchWarningsDropped", 27, {})}},
      {"absent",
       {alert("EquipwatchMetricsAbsent", 2, {}), alert("EquipwatchMetricsAbsent", 4, {{critical}}),
        alert("EquipwatchMetricsAbsent", 27, {{critical}}), alert("EquipwatchHostDown", 4, {})}},
      {"host down",
       {alert("EquipwatchHostDown", 4, {{critical}}), alert("EquipwatchHostDown", 27, {{critical}}),
        alert("EquipwatchMetricsAbsent", 4, {})}},
  };
  std::string yaml = "rule_files:\n  - '" + kRules + "'\nevaluation_interval: 1m\ntests:\n";
  for (const auto& c : cases) {
    std::string name = c.file;
    yaml += "  - name: '" + name + "'\n    interval: 1m\n    input_series:\n" +
            series(files[c.file], name == "absent" || name == "host down", name == "host down") +
            "    alert_rule_test:\n";
    for (const std::string& check : c.checks) yaml += check;
  }
  WriteFile(shell.File("rules_test.yml"), yaml);
  RunResult r = shell.RunScript("promtool test rules rules_test.yml");
  EXPECT_EQ(r.status, 0) << r.out << r.err << yaml;
}

// The dashboard is JSON and asks only for metrics a run writes.
TEST_F(MetricsTest, DashboardUsesWrittenMetrics) {
  InsertDevices(db_, dbname_, {{"SN-1", "仪表", UtcText(-(365 * kDay + kHour)), "", ""}});
  JobDir job(db_, dbname_, nats_.Url(), kSite);
  WithMetrics(job, "ledger:\n  path: ledger.db\n");
  ASSERT_EQ(job.Run().status, 0);  // no service: warnings_failed is written too
  std::set<std::string> written;
  for (const Sample& s : Samples(ReadFile(job.File("run.prom")))) written.insert(s.name);
  std::string dashboard = std::string(TEST_SOURCE_DIR) + "/share/grafana/equipwatch-dashboard.json";
  JobDir shell;
  EXPECT_EQ(shell.RunScript("python3 -m json.tool '" + dashboard + "' >/dev/null").status, 0);
  std::string text = ReadFile(dashboard);
  std::regex name("equipwatch_[a-z_]+");
  int used = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(written.count(it->str())) << it->str();
    ++used;
  }
  EXPECT_GT(used, 8);
  // Dropped warnings and the version have panels of their own; a site
  // that never succeeded shows "never", not 57 years.
  for (const char* wanted : {"increase(equipwatch_warnings_dropped_total", "equipwatch_build_info",
                             "equipwatch_outbox_pending", "\"noValue\": \"never\""}) {
    EXPECT_NE(text.find(wanted), std::string::npos) << wanted;
  }
  // Importable: the data source is asked for on import.
  EXPECT_NE(text.find("\"__inputs\""), std::string::npos);
  EXPECT_NE(text.find("\"pluginId\": \"prometheus\""), std::string::npos);
}

}  // namespace

namespace {

// What is still wrong, and the totals, survive runs that stop before their
// pass: the per-run samples describe the last run, the pending gauges the
// last run that got that far, and the totals grow from the first run on.
TEST_F(MetricsTest, PendingAndTotalsCarryOver) {
  InsertDevices(db_, dbname_, {{"SN-1", "仪表", UtcText(-(365 * kDay + kHour)), "not a date", ""},
                               {"SN-2", "仪表", UtcText(-(730 * kDay + kHour)), "", ""}});
  JobDir job(db_, dbname_, nats_.Url(), kSite);
  WithMetrics(job, "ledger:\n  path: ledger.db\n");
  auto run = [&](int status, const std::map<std::string, std::string>& env = {}) {
    RunResult r = job.Run(60, env);
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(PromtoolCheck(job.File("run.prom")), "");
    return Samples(ReadFile(job.File("run.prom")));
  };
  const std::string noReply = "reason=\"not_answered\"";
  // No service: both kept.
  auto first = run(0);
  EXPECT_EQ(Value(first, "equipwatch_outbox_pending"), 2);
  EXPECT_EQ(Value(first, "equipwatch_dates_unreadable_pending"), 1);
  EXPECT_EQ(Value(first, "equipwatch_warnings_undelivered", noReply), 2);
  EXPECT_EQ(Value(first, "equipwatch_warnings_undelivered_total", noReply), 2);
  EXPECT_EQ(Value(first, "equipwatch_warnings_sent_total"), 2);
  EXPECT_EQ(Value(first, "equipwatch_warnings_dropped_total"), 0);
  std::string text = ReadFile(job.File("run.prom"));
  EXPECT_NE(text.find("# TYPE equipwatch_warnings_dropped_total counter\n"), std::string::npos) << text;

  // Stopped at the database: nothing of its own, the rest carried.
  std::string good = ReadFile(job.File("config.yaml"));
  WriteFile(job.File("config.yaml"), std::regex_replace(good, std::regex("password: secret"), "password: wrong"));
  auto failed = run(2);
  EXPECT_EQ(Value(failed, "equipwatch_outbox_kept"), 0);
  EXPECT_EQ(Value(failed, "equipwatch_dates_unreadable"), 0);
  EXPECT_EQ(Value(failed, "equipwatch_warnings_undelivered", noReply), 0);
  EXPECT_EQ(Value(failed, "equipwatch_outbox_pending"), 2);
  EXPECT_EQ(Value(failed, "equipwatch_dates_unreadable_pending"), 1);
  EXPECT_EQ(Value(failed, "equipwatch_warnings_undelivered_total", noReply), 2);
  EXPECT_EQ(Value(failed, "equipwatch_warnings_sent_total"), 2);

  // Stopped in its settings, with the path from the environment.
  WriteFile(job.File("config.yaml"), "datasource: [\n");
  auto broken = run(2, {{"EQUIPWATCH_METRICS_PATH", job.File("run.prom")}});
  EXPECT_EQ(Value(broken, "equipwatch_dates_unreadable_pending"), 1);
  EXPECT_EQ(Value(broken, "equipwatch_warnings_sent_total"), 2);
  EXPECT_EQ(Value(broken, "equipwatch_warnings_undelivered_total", noReply), 2);

  // The service back: the outbox empties, the totals grow.
  WriteFile(job.File("config.yaml"), good);
  WarningService service(nats_.Url());
  auto back = run(0);
  EXPECT_EQ(Value(back, "equipwatch_outbox_resent"), 2);
  EXPECT_EQ(Value(back, "equipwatch_outbox_pending"), 0);
  EXPECT_EQ(Value(back, "equipwatch_warnings_sent_total"), 4);
  EXPECT_EQ(Value(back, "equipwatch_warnings_delivered_total"), 2);
  EXPECT_EQ(Value(back, "equipwatch_warnings_failed_total"), 2);
  EXPECT_EQ(Value(back, "equipwatch_warnings_undelivered_total", noReply), 2);
}

}  // namespace
