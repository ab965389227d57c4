#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "harness.h"

namespace {

const char* kNoSettings = "配置文件不存在,请检查配置文件！\n";

// A job over the demo devices with its own bus and warning service.
class DemoJob : public testing::Test {
 protected:
  MariaDb& db_ = SharedDb();
  std::string dbname_ = NewDemoDb();
  NatsServer nats_;
  WarningService service_{nats_.Url()};
  JobDir job_{db_, dbname_, nats_.Url()};

  std::string NewDemoDb() {
    std::string name = db_.NewDeviceDb();
    LoadDemoDevices(db_, name);
    return name;
  }
};

// Started with a standard descriptor closed, no socket or file may take its
// number: the bus banner would go into the database connection.
TEST_F(DemoJob, ClosedStandardStreamsAreNotReused) {
  const struct {
    const char* name;
    const char* redirect;
  } cases[] = {
      {"stdin closed", "<&-"},
      {"stdout closed", ">&-"},
      {"stderr closed", "2>&-"},
      {"all three closed", "<&- >&- 2>&-"},
  };
  size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = job_.RunScript(std::string("exec \"$EQUIPWATCH\" ") + c.redirect);
    EXPECT_EQ(r.status, 0) << r.err;
    delivered += kDemoWarnings;
    EXPECT_EQ(service_.Records().size(), delivered);
    EXPECT_EQ(ReadFile(job_.File("log.txt")), "");
  }
}

TEST_F(DemoJob, LostConsoleOutputIsReported) {
  const struct {
    const char* name;
    const char* script;
    const char* error;
  } cases[] = {
      {"full device", "\"$EQUIPWATCH\" >/dev/full", "No space left on device"},
      // The reader is gone before the first line is written.
      {"reader gone", "{ sleep 0.5; exec \"$EQUIPWATCH\"; } | true; exit ${PIPESTATUS[0]}", "Broken pipe"},
  };
  size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(unlink(job_.File("log.txt").c_str()) == 0 || errno == ENOENT, true);
    RunResult r = job_.RunScript(c.script);
    // Every device checked and every warning sent, but the record is short.
    EXPECT_EQ(r.status, 1) << r.err;
    delivered += kDemoWarnings;
    EXPECT_EQ(service_.Records().size(), delivered);
    std::vector<std::string> log = Lines(ReadFile(job_.File("log.txt")));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(std::string("console output lost: ") + c.error), std::string::npos) << log[0];
  }
}

// equipwatch reads no options: an argument must not run a pass.
TEST_F(DemoJob, ArgumentsAreRefusedBeforeAnyStage) {
  const struct {
    std::vector<std::string> args;
    int status;
    bool usageOnStdout;
  } cases[] = {
      {{"--help"}, 0, true},
      {{"-h"}, 2, false},
      {{"--dry-run", "--check"}, 2, false},
      {{"--help", "x"}, 2, false},
      {{""}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = job_.Run(60, {}, c.args);
    EXPECT_EQ(r.status, c.status);
    const std::string& usage = c.usageOnStdout ? r.out : r.err;
    EXPECT_EQ(usage.rfind("usage: equipwatch [--dry-run | --check]\n", 0), 0u) << usage;
    EXPECT_EQ(c.usageOnStdout ? r.err : r.out, "");
  }
  RunResult version = job_.Run(60, {}, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "equipwatch 1.3.0\n");
  EXPECT_FALSE(FileExists(job_.File("log.txt")));
  EXPECT_TRUE(service_.Records().empty());
}

// The settings are read from the working directory or not at all.
TEST(HardeningTest, RemovedWorkingDirectoryIsMissingSettings) {
  JobDir job;
  WriteFile(job.File("config.yaml"), "datasource:\n  host: 127.0.0.1\n");
  RunResult r = job.RunScript("rm -r \"$PWD\" && exec \"$EQUIPWATCH\"");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kNoSettings);
}

// None of these may block the run or grow its memory; each names the path.
TEST(HardeningTest, SettingsThatAreNoRegularFile) {
  const struct {
    const char* name;
    std::string script;
    std::string reason;
  } cases[] = {
      {"FIFO", "mkfifo config.yaml && exec \"$EQUIPWATCH\"", "not a regular file"},
      {"symlink to /dev/zero", "ln -s /dev/zero config.yaml && exec \"$EQUIPWATCH\"", "not a regular file"},
      {"over 1 MiB", "head -c 1048577 /dev/zero | tr '\\0' '#' >config.yaml && exec \"$EQUIPWATCH\"",
       "larger than 1 MiB"},
      // Root reads a file of mode 000 anyway: the job then runs as nobody.
      {"unreadable", std::string("echo 'a: 1' >config.yaml && chmod 000 config.yaml && chmod 755 . && ") +
                         (geteuid() == 0 ? "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$EQUIPWATCH\""
                                         : "exec \"$EQUIPWATCH\""),
       "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job;
    RunResult r = job.RunScript(c.script, 10);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "read " + job.path() + "/config.yaml: " + c.reason + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(HardeningTest, LogFileThatIsNoRegularFile) {
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  std::string nats = SharedNats().Url();
  {
    SCOPED_TRACE("FIFO without a reader");
    JobDir job(db, dbname, nats);
    ASSERT_EQ(mkfifo(job.File("log.txt").c_str(), 0644), 0);
    RunResult r = job.Run(10);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "open log file error\n");
  }
  {
    SCOPED_TRACE("FIFO with a reader");
    JobDir job(db, dbname, nats);
    ASSERT_EQ(mkfifo(job.File("log.txt").c_str(), 0644), 0);
    int reader = open(job.File("log.txt").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    RunResult r = job.Run(10);
    close(reader);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  {
    SCOPED_TRACE("symlink to standard error");
    JobDir job(db, dbname, nats);
    ASSERT_EQ(symlink("/dev/stderr", job.File("log.txt").c_str()), 0);
    RunResult r = job.Run(10);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST(HardeningTest, TrailingCommaInTheServerList) {
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  JobDir job(db, dbname, SharedNats().Url() + ",");
  RunResult r = job.Run();
  EXPECT_EQ(r.status, 0) << r.err;
}

// A TIMESTAMP column comes in the session's zone; a server east of UTC must
// not move the counts.
TEST(HardeningTest, ServerTimeZoneDoesNotMoveTheCounts) {
  MariaDb& db = SharedDb();
  db.Exec("SET GLOBAL time_zone = '+08:00'");
  // 59 days and 20 hours ahead: read in +08:00 it would be 60 days and warn.
  int64_t ahead = 59 * kDay + 20 * kHour;
  for (const char* type : {"DATETIME", "TIMESTAMP NULL"}) {
    SCOPED_TRACE(type);
    std::string dbname = db.NewDeviceDb(type);
    // Stored from a UTC session, so that the TIMESTAMP holds the true instant.
    db.Exec("SET time_zone = '+00:00'");
    InsertDevices(db, dbname, {{"SN-TZ", "Probe", "", UtcText(ahead), ""}});
    NatsServer nats;
    WarningService service(nats.Url());
    JobDir job(db, dbname, nats.Url());
    RunResult r = job.Run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("SN-TZ   设备验证时间还剩：59天\n"), std::string::npos) << r.out;
    EXPECT_TRUE(service.Records().empty());
  }
  db.Exec("SET GLOBAL time_zone = SYSTEM");
}

}  // namespace
