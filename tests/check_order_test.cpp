// --check walks the run's own stages: where the settings hold more than one
// problem, its settings line names the one the run stops with.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

TEST(CheckOrderTest, SettingsLineNamesTheRunsStop) {
  MariaDb& db = SharedDb();
  const struct {
    const char* name;
    std::string settings;
    std::string stop;
  } cases[] = {
      {"a section's key and a secret's file", "log.bogus: 1\nnats.passwordFile: /nonexistent/pw\n",
       "log.bogus is not a setting: log: takes path"},
      {"a section's key and the Pushgateway's", "metrics.pushgateway.bogus: 1\nledger.bogus: 1\n",
       "ledger.bogus is not a setting: ledger: takes path, bucket, catchUpDays and replicas"},
      {"a secret's file and a reminder list",
       "nats.passwordFile: /nonexistent/pw\nwarnings.inUseYears: x\n",
       "nats.passwordFile: cannot read /nonexistent/pw: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db, db.NewDeviceDb(), SharedNats().Url());
    job.AddSettings(c.settings);
    RunResult run = job.Run();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.stop + "\n");
    RunResult check = job.Run(60, {}, {"--check"});
    EXPECT_EQ(check.status, 2);
    EXPECT_EQ(check.out, "settings: " + c.stop + "\n");
  }
}

}  // namespace
