// A fatal stop after the log stage is logged as well as said, once; one
// before it, or in a dry run (whose log is standard error), is only said.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

TEST(StopsTest, StopsAfterTheLogStageAreLoggedOnce) {
  MariaDb& db = SharedDb();
  std::string dropped = db.NewDeviceDb();
  db.Exec("DROP TABLE " + dropped + ".Device");
  const std::string noLedger = "ledger ledger.db is not an equipwatch ledger (";
  const struct {
    const char* name;
    std::string dbname;  // empty: a database of its own
    std::string settings;
    std::string ledgerBytes;  // written as ledger.db when not empty
    std::vector<std::string> args;
    std::string said;  // the stop's message, or its start
    int logged;        // entries of it in log.txt; -1: no log.txt made
  } cases[] = {
      // Logged by the pass itself already: not twice.
      {"the pass's query fails",
       dropped,
       "",
       "",
       {},
       "Table '" + dropped + ".Device' doesn't exist",
       1},
      // Was said only.
      {"a ledger file that is no ledger",
       "",
       "ledger:\n  path: ledger.db\n",
       "not a database, not at all",
       {},
       noLedger,
       1},
      {"the same in a dry run",
       "",
       "ledger:\n  path: ledger.db\n",
       "not a database, not at all",
       {"--dry-run"},
       noLedger,
       -1},
      // Before the log stage.
      {"the database does not exist",
       "no_such_database",
       "",
       "",
       {},
       "数据库连接失败，请检查！",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db, c.dbname.empty() ? db.NewDeviceDb() : c.dbname, SharedNats().Url());
    job.AddSettings(c.settings);
    if (!c.ledgerBytes.empty()) WriteFile(job.File("ledger.db"), c.ledgerBytes);
    RunResult r = job.Run(60, {}, c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(Count(r.err, c.said), 1) << r.err;
    if (c.logged < 0) {
      EXPECT_FALSE(FileExists(job.File("log.txt")));
      continue;
    }
    std::string log = ReadFile(job.File("log.txt"));
    EXPECT_EQ(Count(log, c.said), c.logged) << log;
    // One entry: the prefix, the date, the caller's file and line, the message.
    EXPECT_EQ(Count(log, "\n"), c.logged) << log;
    EXPECT_EQ(log.rfind("EW-", 0), 0u) << log;
  }
}

}  // namespace
