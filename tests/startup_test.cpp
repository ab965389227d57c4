/*
 * Runs the job with one part of its surroundings broken or varied at a time, and checks its exit
 * status, its two output streams and log.txt. Together the expectations pin the order of start-up:
 * settings, database, log file, bus, then the pass. A failure up to the database leaves no
 * log.txt, one at the log file says nothing about the bus, and one at the bus is logged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "harness.h"

namespace {

const char* kNoSettings = "配置文件不存在,请检查配置文件！\n";
const char* kBadSettings = "初始化数据库失败，请检查数据库配置是否正确！\n";
const char* kNoDatabase = "数据库连接失败，请检查！\n";
const char* kNoBus = "nats 连接失败！\n";
// Standard output once the bus is connected. When the connection fails only the first of the two
// lines appears, as BusNotListening expects.
const char* kBusLines = "============Nats init============\nnats OK！\n";

// Values go into the YAML as they are, without quoting, so a caller can pass a port that is
// quoted, empty or not a number and have the job's own parser meet it.
std::string Settings(const std::string& dbname, const std::string& password,
                     const std::string& port, const std::string& natsUrl,
                     const std::string& host = "127.0.0.1") {
  return "serialNumber: EW-\n"
         "datasource:\n"
         "  host: " + host + "\n"
         "  port: " + port + "\n"
         "  dbname: " + dbname + "\n"
         "  username: ew\n"
         "  password: " + password + "\n"
         "nats:\n"
         "  url: " + natsUrl + "\n";
}

// Stops before the database: settings missing or unreadable.
TEST(StartupTest, SettingsFailures) {
  const struct {
    const char* name;
    const char* yaml;  // nullptr: no config.yaml; "<dir>": a directory of that name
    // Only the start of standard error is compared: "read " checks five characters and leaves the
    // rest of the message free.
    std::string err;
  } cases[] = {
      {"missing", nullptr, kNoSettings},
      {"malformed", "datasource: [1, 2\n", "yaml-cpp: error at line 2, column 1: end of sequence flow not found\n"},
      {"a directory", "<dir>", "read "},
      {"empty", "", kBadSettings},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job;
    // The null test comes first because building a std::string from a null pointer is undefined
    // behaviour.
    if (c.yaml && std::string(c.yaml) == "<dir>") {
      ASSERT_EQ(mkdir(job.File("config.yaml").c_str(), 0755), 0);
    } else if (c.yaml) {
      WriteFile(job.File("config.yaml"), c.yaml);
    }
    RunResult r = job.Run();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_FALSE(FileExists(job.File("log.txt")));
  }
}

// The first four rows have a usable port and fail on connecting; the last three are refused as
// settings. 78842 is a number but lies above 65535, the highest TCP port.
TEST(StartupTest, DatabaseFailures) {
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  std::string port = std::to_string(db.port());
  std::string nats = SharedNats().Url();
  const struct {
    const char* name;
    std::string yaml;
    const char* err;
  } cases[] = {
      {"wrong password", Settings(dbname, "wrong", port, nats), kNoDatabase},
      {"unknown database", Settings("nosuchdb", "secret", port, nats), kNoDatabase},
      {"server not listening", Settings(dbname, "secret", std::to_string(ClosedPort()), nats), kNoDatabase},
      {"unknown host", Settings(dbname, "secret", port, nats, "no-such-host.invalid"), kNoDatabase},
      {"port out of range", Settings(dbname, "secret", "78842", nats), kBadSettings},
      {"port not a number", Settings(dbname, "secret", "mysql", nats), kBadSettings},
      {"port missing", Settings(dbname, "secret", "", nats), kBadSettings},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job;
    WriteFile(job.File("config.yaml"), c.yaml);
    RunResult r = job.Run();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.err.find("secret"), std::string::npos);
    EXPECT_FALSE(FileExists(job.File("log.txt")));
  }
}

// A header line of the pass: 22 '=', then the local time as the job prints it.
const std::regex kHeader(
    "====================== \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d{0,8}[1-9])? "
    "[+-]\\d{4} [A-Za-z0-9+-]+ m=\\+\\d+\\.\\d{9}\n");

TEST(StartupTest, GoodStartWithNoDeviceInService) {
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  // With its only device in state 0 the pass has nothing to report, so the output ends after the
  // header.
  db.Exec("INSERT INTO " + dbname + ".Device (t_sn, t__state) VALUES ('OFF-1', 0)");
  std::string port = std::to_string(db.port());
  const struct {
    const char* name;
    std::string yaml;
  } cases[] = {
      {"plain port", Settings(dbname, "secret", port, SharedNats().Url())},
      {"quoted port", Settings(dbname, "secret", "\"" + port + "\"", SharedNats().Url())},
      // Must reach the TCP port, not the default Unix socket.
      {"localhost", Settings(dbname, "secret", port, SharedNats().Url(), "localhost")},
      {"keys in other case", "SerialNumber: X\nDATASOURCE:\n  Host: 127.0.0.1\n  Port: " + port +
                                 "\n  DbName: " + dbname + "\n  UserName: ew\n  PassWord: secret\n"
                                 "Nats:\n  URL: " + SharedNats().Url() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job;
    WriteFile(job.File("config.yaml"), c.yaml);
    RunResult r = job.Run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // ASSERT and not EXPECT: with shorter output the substr below would start past the end and
    // throw.
    ASSERT_EQ(r.out.substr(0, strlen(kBusLines)), kBusLines);
    EXPECT_TRUE(std::regex_match(r.out.substr(strlen(kBusLines)), kHeader)) << r.out;
    ASSERT_TRUE(FileExists(job.File("log.txt")));
    EXPECT_EQ(ReadFile(job.File("log.txt")), "");
  }
}

TEST(StartupTest, HeaderShowsTheLocalZone) {
  MariaDb& db = SharedDb();
  JobDir job(db, db.NewDeviceDb(), SharedNats().Url());
  // China keeps UTC+8 all year, so the expected offset does not depend on the date of the test.
  RunResult r = job.Run(60, {{"TZ", "Asia/Shanghai"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" +0800 CST m=+"), std::string::npos) << r.out;
}

TEST(StartupTest, BusNotListening) {
  MariaDb& db = SharedDb();
  JobDir job(db, db.NewDeviceDb(), "127.0.0.1:" + std::to_string(ClosedPort()));
  // An entry from before shows that the job appends and does not truncate.
  WriteFile(job.File("log.txt"), "earlier\n");
  RunResult r = job.Run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "============Nats init============\n");
  EXPECT_EQ(r.err, kNoBus);
  // A stop after the log stage is logged as well, after what was there.
  const std::regex stop("EW-[0-9]{4}/[0-9]{2}/[0-9]{2} [A-Za-z]+\\.cpp:[0-9]+: nats 连接失败！\n");
  std::string log = ReadFile(job.File("log.txt"));
  ASSERT_EQ(log.rfind("earlier\n", 0), 0u) << log;
  EXPECT_TRUE(std::regex_match(log.substr(strlen("earlier\n")), stop)) << log;

  // The same stop with no log.txt beforehand: the job has to create it, and the file holds the one
  // entry alone.
  JobDir fresh(db, db.NewDeviceDb(), "127.0.0.1:" + std::to_string(ClosedPort()));
  r = fresh.Run();
  EXPECT_EQ(r.status, 2);
  ASSERT_TRUE(FileExists(fresh.File("log.txt")));
  log = ReadFile(fresh.File("log.txt"));
  EXPECT_TRUE(std::regex_match(log, stop)) << log;
}

TEST(StartupTest, LogFileCannotBeOpened) {
  MariaDb& db = SharedDb();
  JobDir job(db, db.NewDeviceDb(), SharedNats().Url());
  // A directory of that name cannot be opened for writing. Standard output stays empty because
  // this stop comes before the first bus line.
  ASSERT_EQ(mkdir(job.File("log.txt").c_str(), 0755), 0);
  RunResult r = job.Run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "open log file error\n");
}

}  // namespace
