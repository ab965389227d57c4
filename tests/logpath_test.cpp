/*
 * Runs equipwatch in job directories and checks where its log entries land: in log.txt, in a file
 * named by log.path or EQUIPWATCH_LOG_PATH, or on standard error. Where a test needs an entry to
 * look for, it points standard output at /dev/full, whose writes fail with "No space left on
 * device", so that the run has a lost console to log. Other cases drop the Device table, name an
 * unwritable metrics file or give a bad log path. The checks compare whole texts and look for
 * files that should not exist, so a doubled or misplaced entry fails as surely as a missing one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "harness.h"

namespace {

// The one entry a run makes when its standard output cannot be written.
const std::regex kLostEntry(
    "EW-\\d{4}/\\d{2}/\\d{2} console\\.cpp:\\d+: console output lost: No space left on device\n");

// Runs equipwatch in `job` with its standard output on /dev/full, and
// EQUIPWATCH_LOG_PATH set to `env` unless it is null.
RunResult RunOutputLost(JobDir& job, const char* env, const std::string& args = "") {
  // Null leaves the variable out of the command, while "" sets it to an empty value; the cases
  // tell the two apart. The value goes between single quotes, so it must not contain one.
  std::string set = env ? std::string("EQUIPWATCH_LOG_PATH='") + env + "' " : "";
  // With exec the program replaces the shell, so the script's status is the program's own. Only
  // standard output is redirected; standard error still reaches the result.
  return job.RunScript(set + "exec \"$EQUIPWATCH\" " + args + " >/dev/full");
}

// Jobs over an empty device table: the bus lines are all a run prints.
class LogPathTest : public testing::Test {
 protected:
  // Declared before dbname_, whose initializer uses it: members are initialized in the order of
  // their declaration.
  MariaDb& db_ = SharedDb();
  std::string dbname_ = db_.NewDeviceDb();
  std::string nats_ = SharedNats().Url();
  // Lives as long as the test, not the case, so files in it carry over from one case to the next.
  TempDir elsewhere_;
};

TEST_F(LogPathTest, EntriesGoWhereTheSettingOrTheVariableSays) {
  std::string absolute = elsewhere_.File("absolute.log");
  std::string fromVariable = elsewhere_.File("variable.log");
  const struct {
    const char* name;
    std::string settings;
    const char* env;
    std::string file;  // relative to the job's directory; "" for standard error
  } cases[] = {
      {"neither: log.txt", "", nullptr, "log.txt"},
      {"an empty variable is none", "", "", "log.txt"},
      {"relative to the working directory", "log:\n  path: logs/run.log\n", nullptr, "logs/run.log"},
      {"absolute, dotted", "log.path: " + absolute + "\n", nullptr, absolute},
      {"the variable wins", "log:\n  path: logs/setting.log\n", fromVariable.c_str(), fromVariable},
      {"the setting stderr", "log:\n  path: stderr\n", nullptr, ""},
      {"the variable stderr wins over a file", "log:\n  path: logs/setting.log\n", "stderr", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the absolute.log left by "absolute, dotted" would fail the check for other
    // files in "the variable wins". On the first pass there is nothing to remove, and the result
    // is ignored.
    unlink(absolute.c_str());
    unlink(fromVariable.c_str());
    JobDir job(db_, dbname_, nats_);
    job.AddSettings(c.settings);
    // Made beforehand because a log path in a directory that does not exist stops the run, as
    // BadValuesStop checks.
    ASSERT_EQ(mkdir(job.File("logs").c_str(), 0755), 0);
    RunResult r = RunOutputLost(job, c.env);
    EXPECT_EQ(r.status, 1) << r.err;
    // "logs/run.log" becomes a path inside the job's directory; an absolute path and the "" for
    // standard error stay as they are.
    std::string target = c.file.empty() || c.file[0] == '/' ? c.file : job.File(c.file);
    if (target.empty()) {
      EXPECT_TRUE(std::regex_match(r.err, kLostEntry)) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
      std::string log = ReadFile(target);
      // regex_match must cover the whole text, so a second entry in the file fails too.
      EXPECT_TRUE(std::regex_match(log, kLostEntry)) << log;
    }
    // No other file took an entry, or was made.
    for (const std::string& other : {job.File("log.txt"), job.File("logs/run.log"),
                                     job.File("logs/setting.log"), job.File("stderr"), absolute,
                                     fromVariable}) {
      // When the target is standard error it is "", which equals none of the six paths, so all
      // must be absent. The one named "stderr" shows that the word was not taken as a file name.
      if (other != target) {
        EXPECT_FALSE(FileExists(other)) << other;
      }
    }
  }
}

// With the log on standard error, a message already written there is not
// written again as an entry; a file keeps its copy.
TEST_F(LogPathTest, MessagesOnStandardErrorShowOnce) {
  // The database stays but its Device table goes, so the run connects and then fails at its query.
  std::string dropped = db_.NewDeviceDb();
  db_.Exec("DROP TABLE " + dropped + ".Device");
  std::string queryError = "Table '" + dropped + ".Device' doesn't exist\n";
  std::string metricsError = "metrics no/such/dir/run.prom: No such file or directory\n";
  const struct {
    const char* name;
    std::string dbname;
    std::string settings;
    std::map<std::string, std::string> env;
    int status;
    std::string err;  // all of it; "" for the reader's text, not checked
    int metricsSaid;
  } cases[] = {
      {"a failed query", dropped, "log.path: stderr\n", {}, 2, queryError, 0},
      {"a metrics file that cannot be written", dbname_,
       "log.path: stderr\nmetrics:\n  path: no/such/dir/run.prom\n", {}, 0, metricsError, 1},
      // Said before the settings are read, where the variable alone counts.
      {"a stop in the settings stage", dbname_, "datasource: [\n",
       {{"EQUIPWATCH_LOG_PATH", "stderr"}, {"EQUIPWATCH_METRICS_PATH", "no/such/dir/run.prom"}}, 2,
       "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db_, c.dbname, nats_);
    job.AddSettings(c.settings);
    RunResult r = job.Run(60, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    // Counted apart from the comparison above, since the settings case skips that one and its
    // output also holds the reader's own text.
    EXPECT_EQ(Count(r.err, metricsError), c.metricsSaid) << r.err;
    EXPECT_FALSE(FileExists(job.File("log.txt")));
  }
}

// A dry run records nothing: no log file, whatever log.path says; what it
// would have logged is on standard error.
TEST_F(LogPathTest, DryRunWritesNoLogFile) {
  {
    SCOPED_TRACE("a dry run as it goes");
    JobDir job(db_, dbname_, nats_);
    RunResult r = job.Run(60, {}, {"--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Output can be written here, so there is nothing to log and standard error stays empty.
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(FileExists(job.File("log.txt")));
  }
  const struct {
    const char* name;
    const char* settings;
  } cases[] = {
      {"log.txt", ""},
      {"log.path a file", "log.path: run.log\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db_, dbname_, nats_);
    job.AddSettings(c.settings);
    RunResult r = RunOutputLost(job, nullptr, "--dry-run");
    EXPECT_EQ(r.status, 1) << r.err;
    // The entry goes to standard error even where log.path names run.log.
    EXPECT_TRUE(std::regex_match(r.err, kLostEntry)) << r.err;
    EXPECT_FALSE(FileExists(job.File("log.txt")));
    EXPECT_FALSE(FileExists(job.File("run.log")));
  }
  {
    SCOPED_TRACE("a failed query, said once");
    std::string dropped = db_.NewDeviceDb();
    db_.Exec("DROP TABLE " + dropped + ".Device");
    JobDir job(db_, dropped, nats_);
    RunResult r = job.Run(60, {}, {"--dry-run"});
    EXPECT_EQ(r.status, 2);
    // An exact comparison, so the message printed once more as a log entry would fail.
    EXPECT_EQ(r.err, "Table '" + dropped + ".Device' doesn't exist\n");
    EXPECT_FALSE(FileExists(job.File("log.txt")));
  }
}

TEST_F(LogPathTest, BadValuesStop) {
  std::string dir = elsewhere_.path();
  // Shared by an empty string, a missing value, a list and a mapping. An empty variable, by
  // contrast, counts as not set.
  const char* kEmpty = "log.path must name a file, or be stderr\n";
  const struct {
    const char* name;
    std::string settings;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"empty", "log.path: \"\"\n", {}, {}, kEmpty},
      {"no value", "log:\n  path:\n", {}, {}, kEmpty},
      {"a list", "log.path: [run.log]\n", {}, {}, kEmpty},
      {"a mapping", "log:\n  path:\n    file: run.log\n", {}, {}, kEmpty},
      {"the setting a directory", "log.path: " + dir + "\n", {}, {},
       "log.path: " + dir + " is a directory; name a file, or stderr\n"},
      {"the variable a directory", "", {{"EQUIPWATCH_LOG_PATH", dir}}, {},
       "EQUIPWATCH_LOG_PATH: " + dir + " is a directory; name a file, or stderr\n"},
      {"a directory in a dry run", "log.path: " + dir + "\n", {}, {"--dry-run"},
       "log.path: " + dir + " is a directory; name a file, or stderr\n"},
      {"a directory that does not exist", "log.path: no/such/dir/run.log\n", {}, {},
       "open log file error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db_, dbname_, nats_);
    job.AddSettings(c.settings);
    RunResult r = job.Run(60, c.env, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // A refused path does not fall back to log.txt.
    EXPECT_FALSE(FileExists(job.File("log.txt")));
  }
  {
    SCOPED_TRACE("log.txt a directory, neither set: as before");
    JobDir job(db_, dbname_, nats_);
    // A directory of that name keeps the default log from being opened; the error is then the
    // general one, without the "is a directory" text that a configured path gets.
    ASSERT_EQ(mkdir(job.File("log.txt").c_str(), 0755), 0);
    RunResult r = job.Run();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "open log file error\n");
  }
}

}  // namespace
