// Settings that --check or --dry-run passed while the run stopped, and
// settings that turned a feature off without a word: each now stops every
// mode alike, naming the key.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "refusal.h"

namespace {

// Runs the program with one group of settings at a time and compares its exit status, output and
// leftover files across the plain run, --check, --dry-run and --upcoming. The first test hands a
// table to ExpectEachRefused, which covers the plain run and --check, and adds the other two modes
// through a callback. The second keeps a loop of its own, because there the expected result
// differs by row and by mode. Each row has its own job directory, and files are looked for only
// after the runs that must not make them.
class QuietSettingsTest : public ServersTest {};

// Each: the run and --check exit 2 naming the key; no file is made.
TEST_F(QuietSettingsTest, SettingsThatWouldTurnAFeatureOffStop) {
  // These endings follow a key, so each starts with a space: "metrics.pushgateway.url" + empty
  // reads "metrics.pushgateway.url must not be empty: ...".
  const std::string empty = " must not be empty: give it a value, or leave it out";
  const std::string needsUrl = " needs metrics.pushgateway.url";
  const std::string ledgerTakes = " is not a setting: ledger: takes path, bucket, catchUpDays and replicas";
  // Each message is compared with the whole of standard error plus a newline, so a row must hold
  // the full text without that newline. Nested and dotted spellings of a key expect the same
  // message, with the key in lower case: Metrics.Pth is reported as metrics.pth.
  const Refusal cases[] = {
      {"metrics.path a list", "metrics.path: [a]\n", "metrics.path must name a file, not \"[a]\""},
      {"metrics.path empty", "metrics:\n  path: \"\"\n", "metrics.path must name a file, not an empty value"},
      {"metrics.path with no value", "metrics:\n  path:\n", "metrics.path must name a file, not an empty value"},
      {"metrics a number", "metrics: 5\n", "metrics must be a mapping of path and pushgateway, not \"5\""},
      {"metrics with a misspelt key", "metrics: {pth: x}\n",
       "metrics.pth is not a setting: metrics: takes path and pushgateway"},
      {"metrics, dotted, a misspelt key", "Metrics.Pth: x\n",
       "metrics.pth is not a setting: metrics: takes path and pushgateway"},
      {"ledger with a misspelt key", "ledger: {pth: l.db}\n", "ledger.pth" + ledgerTakes},
      {"ledger, dotted, a misspelt key", "ledger.pth: l.db\n", "ledger.pth" + ledgerTakes},
      {"ledger.path a list", "ledger.path: [a]\n", "ledger.path must name a file, not \"[a]\""},
      {"ledger.path empty", "ledger:\n  path: ''\n", "ledger.path must name a file, not an empty value"},
      {"ledger.bucket a mapping", "ledger:\n  bucket: {name: b}\n",
       "ledger.bucket must name a bucket, not \"{name: b}\""},
      {"ledger a list", "ledger: [l.db]\n",
       "ledger must be a mapping of path, bucket, catchUpDays and replicas, not \"[l.db]\""},
      {"log with an unknown key", "log: {bogus: 1}\n", "log.bogus is not a setting: log: takes path"},
      {"the Pushgateway's URL empty", "metrics.pushgateway.url: \"\"\n", "metrics.pushgateway.url" + empty},
      {"the Pushgateway's URL with no value", "metrics:\n  pushgateway:\n    url:\n",
       "metrics.pushgateway.url" + empty},
      {"the Pushgateway with no value", "metrics:\n  pushgateway:\n",
       "metrics.pushgateway must be a mapping of url, username, password, passwordFile and ca, not an empty value"},
      {"a username with no value", "metrics.pushgateway:\n  username:\n  password: p\n",
       "metrics.pushgateway.username" + empty},
      {"a username without a URL", "metrics.pushgateway:\n  username: u\n  password: p\n",
       "metrics.pushgateway.username" + needsUrl},
      {"a password without a URL", "metrics.pushgateway.password: p\n", "metrics.pushgateway.password" + needsUrl},
  };
  // Started before the first job and kept for all the rows, so that one look at its records at the
  // end covers every run.
  WarningService service(nats_.Url());
  ExpectEachRefused(db_, dbname_, nats_.Url(), cases, [](const Refusal& c, JobDir& job) {
    for (const char* mode : {"--dry-run", "--upcoming"}) {
      std::vector<std::string> args = {mode};
      // Without a number of days --upcoming exits 2 with the usage text, so the status alone would
      // not show that the setting was refused.
      if (std::string(mode) == "--upcoming") args.push_back("7");
      RunResult r = job.Run(60, {}, args);
      EXPECT_EQ(r.status, 2) << mode;
      EXPECT_EQ(r.err, c.want + "\n") << mode;
    }
    // Comes after all four runs in this directory. l.db, x and a are values the rows give as paths
    // or under misspelt keys.
    for (const char* made : {"l.db", "x", "a", "metrics.prom"}) EXPECT_FALSE(FileExists(job.File(made))) << made;
  });
  EXPECT_TRUE(service.Records().empty());
}

// Where --check says the log is ok, and a dry run goes on, the run can open
// it; where the run cannot, --check says so on its line and the dry run
// stops as the run does, and neither makes a file.
TEST_F(QuietSettingsTest, CheckAndDryRunMeetTheRunsLog) {
  // The rows put this path both in the setting and in the expected message, so it must name an
  // existing directory for as long as the loop runs.
  TempDir elsewhere;
  std::string dir = elsewhere.path();
  const std::string emptyPath = "log.path must name a file, or be stderr";
  const struct {
    const char* name;
    std::string yaml;
    std::map<std::string, std::string> env;
    std::string run;    // the run's standard error; "" when it starts
    std::string check;  // --check's log line; "" for none
    // For the missing directory this is "sub" itself, which must not be created; for standard
    // error it is a file called "stderr", which would appear if the word were taken as a file
    // name.
    const char* file;   // relative to the job's directory, made by none but the run
  } cases[] = {
      {"empty", "log.path: \"\"\n", {}, emptyPath, "log: " + emptyPath, "log.txt"},
      {"a directory", "log.path: " + dir + "\n", {}, "log.path: " + dir + " is a directory; name a file, or stderr",
       "log: log.path: " + dir + " is a directory; name a file, or stderr", "log.txt"},
      {"the variable a directory", "", {{"EQUIPWATCH_LOG_PATH", dir}},
       "EQUIPWATCH_LOG_PATH: " + dir + " is a directory; name a file, or stderr",
       "log: EQUIPWATCH_LOG_PATH: " + dir + " is a directory; name a file, or stderr", "log.txt"},
      {"a directory that does not exist", "log.path: sub/x.log\n", {}, "open log file error",
       "log: open log file error (No such file or directory)", "sub"},
      {"a file to be made", "log.path: run.log\n", {}, "", "log: ok", "run.log"},
      {"standard error", "log.path: stderr\n", {}, "", "log: ok", "stderr"},
      {"neither set: no line", "", {}, "", "", "log.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db_, dbname_, nats_.Url());
    job.AddSettings(c.yaml);
    RunResult check = job.Run(60, c.env, {"--check"});
    EXPECT_EQ(check.status, c.run.empty() ? 0 : 2) << check.out;
    if (c.check.empty()) {
      // The newline in front ties the search to the start of a line, so "log:" inside another line
      // does not count.
      EXPECT_EQ(check.out.find("\nlog:"), std::string::npos) << check.out;
    } else {
      EXPECT_NE(check.out.find("\n" + c.check + "\n"), std::string::npos) << check.out;
    }
    RunResult dry = job.Run(60, c.env, {"--dry-run"});
    EXPECT_EQ(dry.status, c.run.empty() ? 0 : 2) << dry.err;
    if (!c.run.empty()) {
      EXPECT_EQ(dry.err, c.run + "\n");
    }
    RunResult upcoming = job.Run(60, c.env, {"--upcoming", "7"});
    // --upcoming stops on a refused setting but not on a log that cannot be opened: sub/x.log
    // expects 0 here though the run expects 2, while a directory as the path expects 2 from both.
    bool settingsRefused = !c.run.empty() && c.run != "open log file error";
    EXPECT_EQ(upcoming.status, settingsRefused ? 2 : 0) << upcoming.err;
    // Must stay ahead of the plain run below, which may rightly make run.log.
    EXPECT_FALSE(FileExists(job.File(c.file)));
    RunResult r = job.Run(60, c.env);
    EXPECT_EQ(r.status, c.run.empty() ? 0 : 2) << r.err;
    if (!c.run.empty()) {
      EXPECT_EQ(r.err, c.run + "\n");
      // Only for rows where the run stops; one that starts may leave its log behind.
      EXPECT_FALSE(FileExists(job.File(c.file)));
    }
  }
}

}  // namespace
