// equipwatch --dry-run and --check, as operators run them.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>

#include "harness.h"

namespace {

const std::string kDryRunLine = "未发送：演练运行（--dry-run）\n";

// The console without the header's time line.
std::string WithoutHeader(const std::string& out) {
  return std::regex_replace(out, std::regex("====================== [^\n]*\n"), "");
}

// A dry run's console as the real run's would be with the service's "ok".
std::string AsSent(const std::string& out) {
  return std::regex_replace(WithoutHeader(out), std::regex(kDryRunLine), "AddWarning : ok\n");
}

class ModesTest : public testing::Test {
 protected:
  MariaDb& db_ = SharedDb();
  std::string dbname_ = NewDemoDb();
  NatsServer nats_{0, {}, true};

  std::string NewDemoDb() {
    std::string name = db_.NewDeviceDb();
    LoadDemoDevices(db_, name);
    return name;
  }
};

// Without a ledger, with the file ledger (none yet, then one with kept
// records) and with a bucket: the dry run prints what the real run after
// it prints, sends nothing, and leaves the ledger and the metrics as they
// were.
TEST_F(ModesTest, DryRunShowsWhatTheRunSends) {
  const struct {
    const char* name;
    std::string settings;
    bool keptFirst;  // a real run without a service first: the outbox holds its warnings
  } cases[] = {
      {"no ledger", "", false},
      {"a file ledger not made yet", "ledger:\n  path: ledger.db\n", false},
      {"a file ledger with kept warnings", "ledger:\n  path: ledger.db\n", true},
      {"a bucket not made yet", "ledger:\n  bucket: dry" + std::to_string(getpid()) + "\n", false},
      {"a bucket with kept warnings", "ledger:\n  bucket: drykept" + std::to_string(getpid()) + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db_, dbname_, nats_.Url());
    job.AddSettings(c.settings + "metrics:\n  path: run.prom\n");
    if (c.keptFirst) {
      ASSERT_EQ(job.Run().status, 0);
    }
    std::string ledgerBefore = ReadFile(job.File("ledger.db"));
    std::string walBefore = ReadFile(job.File("ledger.db-wal"));
    std::string metricsBefore = ReadFile(job.File("run.prom"));
    bool ledgerExisted = FileExists(job.File("ledger.db"));

    WarningService service(nats_.Url());
    RunResult dry = job.Run(60, {}, {"--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(service.Records().empty());
    EXPECT_EQ(dry.out.find("AddWarning"), std::string::npos) << dry.out;
    EXPECT_EQ(FileExists(job.File("ledger.db")), ledgerExisted);
    EXPECT_EQ(ReadFile(job.File("ledger.db")), ledgerBefore);
    EXPECT_EQ(ReadFile(job.File("ledger.db-wal")), walBefore);
    EXPECT_EQ(ReadFile(job.File("run.prom")), metricsBefore);

    RunResult real = job.Run();
    ASSERT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(Count(dry.out, kDryRunLine), static_cast<int>(kDemoWarnings));
    EXPECT_EQ(AsSent(dry.out), WithoutHeader(real.out));
    EXPECT_EQ(service.Records().size(), kDemoWarnings);
  }
}

TEST_F(ModesTest, DryRunOfABucketMakesNone) {
  std::string bucket = "none" + std::to_string(getpid());
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings("ledger:\n  bucket: " + bucket + "\n");
  ASSERT_EQ(job.Run(60, {}, {"--dry-run"}).status, 0);
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, ("nats://" + nats_.Url()).c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  kvStore* kv = nullptr;
  EXPECT_EQ(js_KeyValue(&kv, js, bucket.c_str()), NATS_NOT_FOUND);
  EXPECT_EQ(js_KeyValue(&kv, js, (bucket + "_pass").c_str()), NATS_NOT_FOUND);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

TEST_F(ModesTest, CheckPassesWithoutSendingOrWriting) {
  WarningService service(nats_.Url());
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings("ledger:\n  path: ledger.db\nmetrics:\n  path: run.prom\n");
  RunResult r = job.Run(60, {}, {"--check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "settings: ok\ndatabase: ok\nbus: ok\nledger: ok\nmetrics: ok\n");
  EXPECT_TRUE(service.Records().empty());
  for (const char* file : {"ledger.db", "ledger.db.lock", "run.prom", "log.txt"}) {
    EXPECT_FALSE(FileExists(job.File(file))) << file;
  }
  JobDir plain(db_, dbname_, nats_.Url());
  RunResult bare = plain.Run(60, {}, {"--check"});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.out, "settings: ok\ndatabase: ok\nbus: ok\nledger: not set\nmetrics: not set\n");
}

// Each failure on its own line with the library's reason; exit 2.
TEST_F(ModesTest, CheckNamesEachFailure) {
  const struct {
    const char* name;
    std::string settings;                        // appended to a good config.yaml
    std::string replace, with;                   // and changed in it
    std::string setUp;                           // shell, in the job's directory
    std::string want;                            // a line of the output
  } cases[] = {
      {"a wrong password", "", "password: secret", "password: wrong", "",
       "database: 数据库连接失败，请检查！ (Access denied for user 'ew'@"},
      {"a table without the pass's columns", "", "", "", "DB",
       "database: device query: Unknown column"},
      {"no bus", "", "url: 127.0.0.1:[0-9]+", "url: 127.0.0.1:1", "", "bus: nats 连接失败！ ("},
      {"a file that is no ledger", "ledger:\n  path: ledger.db\n", "", "", "echo garbage > ledger.db",
       "ledger: ledger.db: not an equipwatch ledger (not an SQLite database)"},
      {"a ledger held by a run", "ledger:\n  path: ledger.db\n", "", "", "HOLD",
       "ledger: ledger.db: in use by another run of equipwatch"},
      {"a metrics path that cannot be written", "metrics:\n  path: no/such/dir/run.prom\n", "", "", "",
       "metrics: no/such/dir/run.prom: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dbname = dbname_;
    if (c.setUp == "DB") {
      dbname = db_.NewDeviceDb();
      db_.Exec("ALTER TABLE " + dbname + ".Device DROP COLUMN t__verify_time");
    }
    JobDir job(db_, dbname, nats_.Url());
    job.AddSettings(c.settings);
    if (!c.replace.empty()) {
      WriteFile(job.File("config.yaml"),
                std::regex_replace(ReadFile(job.File("config.yaml")), std::regex(c.replace), c.with));
    }
    int held = -1;
    if (c.setUp == "HOLD") {
      ASSERT_EQ(job.Run().status, 0);
      held = open(job.File("ledger.db.lock").c_str(), O_RDONLY);
      ASSERT_EQ(flock(held, LOCK_EX), 0);
    } else if (!c.setUp.empty() && c.setUp != "DB") {
      ASSERT_EQ(job.RunScript(c.setUp).status, 0);
    }
    RunResult r = job.Run(60, {}, {"--check"});
    if (held >= 0) close(held);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("\n" + c.want), std::string::npos) << r.out;
    // No password, right or wrong, is shown.
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("wrong"), std::string::npos) << r.out;
  }
  // Settings that cannot be used end the checks at the first line.
  JobDir broken;
  WriteFile(broken.File("config.yaml"), "datasource: [\n");
  RunResult r = broken.Run(60, {}, {"--check"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.rfind("settings: ", 0), 0u) << r.out;
  EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
  JobDir missingSecret(db_, dbname_, nats_.Url());
  missingSecret.AddSettings("ledger:\n  path: ledger.db\n");
  WriteFile(missingSecret.File("config.yaml"),
            std::regex_replace(ReadFile(missingSecret.File("config.yaml")), std::regex("password: secret"),
                               "passwordFile: no-such-file"));
  r = missingSecret.Run(60, {}, {"--check"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "settings: datasource.passwordFile: cannot read no-such-file: No such file or directory\n");
}

// The one grant the README gives the job's user: a run and a check pass.
TEST_F(ModesTest, SelectOnDeviceIsTheOneGrantNeeded) {
  std::string user = "reader" + std::to_string(getpid());
  db_.Exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'only-select'; GRANT SELECT ON " + dbname_ +
           ".Device TO '" + user + "'@'%'");
  WarningService service(nats_.Url());
  JobDir job(db_, dbname_, nats_.Url());
  WriteFile(job.File("config.yaml"),
            std::regex_replace(std::regex_replace(ReadFile(job.File("config.yaml")), std::regex("username: ew"),
                                                  "username: " + user),
                               std::regex("password: secret"), "password: only-select"));
  RunResult check = job.Run(60, {}, {"--check"});
  EXPECT_EQ(check.status, 0) << check.out;
  RunResult r = job.Run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(service.Records().size(), kDemoWarnings);
}

}  // namespace

namespace {

// Ledger files that stop the run stop --check and --dry-run too, at once
// and with the run's exit status, and the run sends nothing.
TEST_F(ModesTest, ChecksMeetWhatTheRunMeets) {
  const bool root = geteuid() == 0;
  const struct {
    const char* name;
    std::string path;   // ledger.path
    std::string setUp;  // shell, after a first run made ledger.db
    bool asUser;        // the three runs as another user (needs root)
    std::string want;   // --check's ledger line
  } cases[] = {
      {"a directory that does not exist", "no/such/dir/ledger.db", "", false,
       "ledger: no/such/dir/ledger.db: directory no/such/dir: No such file or directory"},
      {"a directory the job's user cannot write", "ro/ledger.db", "mkdir -m 755 ro", true,
       "ledger: ro/ledger.db: directory ro: cannot write: Permission denied"},
      {"a ledger the job's user cannot write", "ledger.db", "RUN; chmod 644 ledger.db*", true,
       "ledger: ledger.db: ledger.db: cannot write: Permission denied"},
      {"the lock a FIFO", "ledger.db", "RUN; rm ledger.db.lock; mkfifo ledger.db.lock", false,
       "ledger: ledger.db: ledger.db.lock: not a regular file"},
      {"the lock a directory", "ledger.db", "RUN; rm ledger.db.lock; mkdir ledger.db.lock", false,
       "ledger: ledger.db: ledger.db.lock: not a regular file"},
      {"the log a FIFO", "ledger.db", "RUN; rm -f ledger.db-wal; mkfifo ledger.db-wal", false,
       "ledger: ledger.db: ledger.db-wal: not a regular file"},
  };
  WarningService service(nats_.Url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asUser && !root) continue;  // root passes every permission check
    JobDir job(db_, dbname_, nats_.Url());
    job.AddSettings("ledger:\n  path: " + c.path + "\n");
    std::string setUp = c.setUp;
    if (setUp.rfind("RUN", 0) == 0) {
      ASSERT_EQ(job.Run().status, 0);
      setUp = setUp.substr(5);
    }
    if (!setUp.empty()) {
      ASSERT_EQ(job.RunScript(setUp).status, 0);
    }
    size_t sent = service.Records().size();
    std::string as = c.asUser ? "chown 65534:65534 . config.yaml; touch log.txt; chown 65534:65534 log.txt; "
                                "exec setpriv --reuid=65534 --regid=65534 --clear-groups "
                              : "exec ";
    RunResult check = job.RunScript(as + "\"$EQUIPWATCH\" --check", 10);
    EXPECT_EQ(check.status, 2) << check.out;
    EXPECT_NE(check.out.find("\n" + c.want + "\n"), std::string::npos) << check.out;
    RunResult dry = job.RunScript(as + "\"$EQUIPWATCH\" --dry-run", 10);
    EXPECT_EQ(dry.status, 2) << dry.out;
    EXPECT_EQ(Count(dry.out, "演练运行"), 0) << dry.out;
    RunResult run = job.RunScript(as + "\"$EQUIPWATCH\"", 10);
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_EQ(Count(run.out, "AddWarning"), 0) << run.out;
    EXPECT_EQ(service.Records().size(), sent);
  }
}

}  // namespace

namespace {

// The [Service] lines of a unit file, comments left out.
std::vector<std::string> ServiceLines(const std::string& unit) {
  std::vector<std::string> lines;
  bool inService = false;
  for (const std::string& line : Lines(ReadFile(std::string(TEST_SOURCE_DIR) + "/share/systemd/" + unit))) {
    if (!line.empty() && line[0] == '[') inService = line == "[Service]";
    if (inService && !line.empty() && line[0] != '#' && line[0] != '[') lines.push_back(line);
  }
  return lines;
}

// equipwatch-check.service runs --check as the timer's run runs: the two
// units' [Service] sections agree but for the command, its bound and the
// credentials' place.
TEST(CheckUnitTest, RunsUnderTheRunsSettings) {
  std::vector<std::string> run = ServiceLines("equipwatch.service");
  std::vector<std::string> check = ServiceLines("equipwatch-check.service");
  auto without = [](std::vector<std::string> lines) {
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
      if (line.rfind("ExecStart=", 0) != 0 && line.rfind("TimeoutStartSec=", 0) != 0 &&
          line.rfind("BindReadOnlyPaths=", 0) != 0) {
        kept.push_back(line);
      }
    }
    return kept;
  };
  EXPECT_EQ(without(check), without(run));
  EXPECT_NE(std::find(check.begin(), check.end(), "ExecStart=/usr/bin/equipwatch --check"), check.end());
  EXPECT_NE(std::find(run.begin(), run.end(), "ExecStart=/usr/bin/equipwatch"), run.end());
  EXPECT_GT(run.size(), 20u);
}

}  // namespace

namespace {

// Every option that --help lists is in the manual page made from doc/.
TEST(ManualTest, ListsEveryOptionOfTheHelp) {
  JobDir job;
  RunResult help = job.RunScript("exec \"$EQUIPWATCH\" --help");
  ASSERT_EQ(help.status, 0);
  std::string manual = ReadFile(std::string(TEST_BUILD_DIR) + "/equipwatch.1");
  std::regex option("--[a-z-]+");
  int options = 0;
  for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator(); ++it) {
    // An entry of OPTIONS: a tagged paragraph whose tag is the option in bold.
    bool listed = manual.find("\n.TP\n\\fB" + it->str() + "\\fP") != std::string::npos;
    EXPECT_TRUE(listed) << it->str();
    ++options;
  }
  EXPECT_GE(options, 4);
}

}  // namespace
