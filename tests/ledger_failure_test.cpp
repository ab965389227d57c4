// A ledger file that fails in mid-run: the change that failed leaves
// nothing half-written, the run stops with SQLite's reason on standard
// error and in the log, and the next run finishes what it left.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Runs `sql` on the ledger file at `path`; the first column of the first
// row as a number (0 without one).
int64_t OnLedger(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t value = 0;
  char* error = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(
          db, sql.c_str(),
          [](void* out, int, char** columns, char**) {
            *static_cast<int64_t*>(out) = columns[0] ? std::stoll(columns[0]) : 0;
            return 0;
          },
          &value, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (error ? error : sqlite3_errmsg(db));
  }
  sqlite3_free(error);
  sqlite3_close(db);
  return value;
}

class LedgerFailureTest : public testing::Test {
 protected:
  MariaDb& db_ = SharedDb();
  std::string dbname_ = db_.NewDeviceDb();
  NatsServer nats_{0, {}, true};
};

// Each case refuses, by a trigger, the last statement of one change, after
// an earlier one of the same transaction has run: what that earlier one
// wrote must not be in the file after the stop.
TEST_F(LedgerFailureTest, ChangeThatFailsHalfWayLeavesNothing) {
  const struct {
    const char* name;
    bool service;  // the warning service answers: delivered, else kept
    const char* trigger;
    const char* left;  // a figure that the rolled-back change would have moved
  } cases[] = {
      {"a delivered warning whose claim is not removed", true, "BEFORE DELETE ON claim",
       "SELECT count(*) FROM warning WHERE outcome = 'delivered'"},
      {"a kept warning whose record is refused", false, "BEFORE INSERT ON outbox",
       "SELECT count(*) FROM warning WHERE outcome = 'kept'"},
      {"a completed pass whose horizon is refused", true,
       "BEFORE INSERT ON meta WHEN NEW.key = 'horizon_id'",
       "SELECT value FROM meta WHERE key = 'last_pass_ns'"},
  };
  InsertDevices(db_, dbname_, {{"STOP-1", "仪表", Created(365), "", ""}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<WarningService> service;
    if (c.service) service = std::make_unique<WarningService>(nats_.Url());
    JobDir job(db_, dbname_, nats_.Url());
    job.AddSettings("ledger:\n  path: ledger.db\n");
    // A first run with nothing due makes the file; the trigger is then added.
    RunResult made = job.Run(60, ClockAhead(-2));
    ASSERT_EQ(made.status, 0) << made.err;
    OnLedger(job.File("ledger.db"), std::string("CREATE TRIGGER refuse ") + c.trigger +
                                        " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    int64_t before = OnLedger(job.File("ledger.db"), c.left);

    RunResult r = job.Run();
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.err, "ledger ledger.db: refused by the test\n");
    EXPECT_EQ(Count(ReadFile(job.File("log.txt")), "ledger ledger.db: refused by the test"), 1);
    EXPECT_EQ(OnLedger(job.File("ledger.db"), c.left), before);

    // Without the trigger, the next run finishes the pass and records it.
    OnLedger(job.File("ledger.db"), "DROP TRIGGER refuse");
    RunResult next = job.Run();
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(OnLedger(job.File("ledger.db"), c.left), before);
  }
}

// After a stall the rest of the pass is kept in one transaction: a record
// refused in the middle of it rolls all of it back, the crossings kept
// before the stall stay kept, and the next run sends every warning once.
TEST_F(LedgerFailureTest, StalledPassThatFailsInTheMiddleLeavesNothingOfIt) {
  std::vector<DeviceRow> rows;
  for (int i = 0; i < 8; ++i)
    rows.push_back({"STALL-" + std::to_string(i), "仪表", Created(365), "", ""});
  InsertDevices(db_, dbname_, rows);
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings("ledger:\n  path: ledger.db\n");
  ASSERT_EQ(job.Run(60, ClockAhead(-2)).status, 0);
  // Three time out one by one and are kept each in its own transaction;
  // the fifth record, the second of the batch, is refused.
  OnLedger(job.File("ledger.db"),
           "CREATE TRIGGER refuse BEFORE INSERT ON outbox WHEN (SELECT count(*) FROM outbox) >= 4 "
           "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  {
    WarningService stalled(nats_.Url(), {"--silent"});
    RunResult r = job.Run(120);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.err, "ledger ledger.db: refused by the test\n");
  }
  EXPECT_EQ(Count(ReadFile(job.File("log.txt")), "ledger ledger.db: refused by the test"), 1);
  EXPECT_EQ(OnLedger(job.File("ledger.db"), "SELECT count(*) FROM outbox"), 3);
  EXPECT_EQ(OnLedger(job.File("ledger.db"), "SELECT count(*) FROM warning WHERE outcome = 'kept'"),
            3);
  EXPECT_EQ(OnLedger(job.File("ledger.db"), "SELECT count(*) FROM claim"), 0);
  OnLedger(job.File("ledger.db"), "DROP TRIGGER refuse");
  WarningService service(nats_.Url());
  RunResult next = job.Run();
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(Count(next.out, "AddWarning : ok\n"), 8) << next.out;
  EXPECT_EQ(service.RawRecords().size(), 8u);
}

}  // namespace
