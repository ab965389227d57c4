#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <tuple>

#include "harness.h"

namespace {

using Warning = std::tuple<std::string, std::string, std::string>;  // sn, type code, message

// The upcoming-warnings report and a real run must agree on the demo devices.
TEST(ReportTest, AgreesWithARunOnTheDemoDevices) {
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  LoadDemoDevices(db, dbname);
  NatsServer nats;
  WarningService service(nats.Url());
  JobDir job(db, dbname, nats.Url());
  RunResult r = job.Run();
  ASSERT_EQ(r.status, 0) << r.err;

  std::string report = ReadFile(std::string(TEST_SOURCE_DIR) + "/share/upcoming-warnings.sql");
  auto sets = db.QueryAll("USE " + dbname + "; SET @first_run = UTC_TIMESTAMP(6), @days = 200;\n" + report);
  ASSERT_EQ(sets.size(), 2u);

  std::string today = sets[0].empty() ? "" : sets[0][0][0];
  std::set<Warning> predicted;
  bool laterVerification = false;
  for (const auto& row : sets[0]) {
    // run_at_utc, t_sn, t_dev_name, kind, count, type_code, message
    if (row[0] == today) predicted.insert({row[1], row[5], row[6]});
    if (row[1] == "DEMO-001" && row[3] == "verification" && row[4] == "180") laterVerification = true;
  }
  std::set<Warning> sent;
  std::regex fields("\"T_tp\":(\\d+),\"T_sn\":\"([^\"]*)\".*\"T_Remark\":\"([^\"]*)\"");
  for (const std::string& record : service.Records()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(record, m, fields)) << record;
    sent.insert({m[2], m[1], m[3]});
  }
  EXPECT_EQ(sent.size(), kDemoWarnings);
  EXPECT_EQ(predicted, sent);
  // DEMO-001 is due for verification in 300 days: 180 left in 120 days.
  EXPECT_TRUE(laterVerification);

  ASSERT_EQ(sets[1].size(), 1u);
  EXPECT_EQ(sets[1][0][0], "DEMO-010");
}

}  // namespace
