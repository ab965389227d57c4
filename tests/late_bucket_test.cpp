// Late entries on the bucket ledger, what only a bucket shows: runs of two
// hosts at once, claims gone with their time to live while the summaries
// in the companion remain, and a pass that wrote no summary. The cases
// common to both stores are in late_test.cpp.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "lateStores.h"

namespace {

std::vector<DeviceRow> LateDevices(const std::string& prefix, int count) {
  std::vector<DeviceRow> rows;
  for (int i = 0; i < count; ++i) rows.push_back({prefix + std::to_string(i), "量具", "", "", Due(50)});
  return rows;
}

class LateBucketTest : public testing::Test {
 protected:
  MariaDb& db_ = SharedDb();
  std::string dbname_ = db_.NewDeviceDb();
  std::string bucket_ = NewLateBucket();
};

// Two hosts, each its own run on its own connection, started together on
// one bucket with the same horizon: every late entry reaches the service
// once, and each run completes.
TEST_F(LateBucketTest, TwoHostsSendEachLateEntryOnce) {
  NatsServer nats(0, {}, true);
  WarningService service(nats.Url(), {"--delay", "20"});
  JobDir first(db_, dbname_, nats.Url()), second(db_, dbname_, nats.Url());
  for (JobDir* job : {&first, &second}) job->AddSettings(LateSettings("bucket", bucket_));
  for (double day : {-200.0, -1.0}) ASSERT_EQ(first.Run(60, ClockAhead(day)).status, 0);
  InsertDevices(db_, dbname_, LateDevices("L", 40));
  Process a, b;
  first.Start(&a);
  second.Start(&b);
  RunResult ra = first.Collect(&a, 120), rb = second.Collect(&b, 120);
  ASSERT_EQ(ra.status, 0) << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.err;
  std::vector<std::string> sent = TypesAndMessages(service);
  EXPECT_EQ(sent.size(), 40u);
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), 40u);
  for (const std::string& w : sent) EXPECT_NE(w.find("设备校准时间还剩50天"), std::string::npos) << w;
  // Both hosts, on the days after: nothing more.
  for (double day : {1.0, 2.0}) {
    ASSERT_EQ(first.Run(60, ClockAhead(day)).status, 0);
    ASSERT_EQ(second.Run(60, ClockAhead(day)).status, 0);
  }
  EXPECT_EQ(service.Records().size(), 40u);
}

// Claims expire catchUpDays + 2 days after they were written; a late entry
// reaches back a year: the summaries in the companion keep a date warned.
// Under a small max_payload the summary of a pass spans several entries.
TEST_F(LateBucketTest, SummariesOutliveTheClaims) {
  NatsServer nats(0, {}, true, "max_payload: 8192\n");
  WarningService service(nats.Url());
  JobDir job(db_, dbname_, nats.Url());
  job.AddSettings(LateSettings("bucket", bucket_));
  for (double day : {-200.0, -1.0}) ASSERT_EQ(job.Run(60, ClockAhead(day)).status, 0);
  InsertDevices(db_, dbname_, LateDevices("S", 1200));
  RunResult r = job.Run(120);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(service.Records().size(), 1200u);
  // (8192 - 256) / 8 = 992 dates a part: two parts in the slot of today.
  std::string slot = "late." + std::to_string(time(nullptr) / kDay % 400) + ".";
  std::vector<std::string> keys = CompanionKeys(nats.Url(), bucket_);
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [&](const std::string& k) { return k.rfind(slot, 0) == 0; }),
            2)
      << testing::PrintToString(keys);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "late"), keys.end());
  ExpireClaims(nats.Url(), bucket_);
  for (double day : {1.0, 2.0}) {
    RunResult again = job.Run(120, ClockAhead(day));
    ASSERT_EQ(again.status, 0) << again.err;
  }
  EXPECT_EQ(service.Records().size(), 1200u);
}

// A completed pass that wrote no summary (lateEntries off there, or a run
// of 1.2.0) records warnings that no summary holds: once their claims are
// gone, its crossing would pass for one never warned. The horizon starts
// again at the next pass with it on, quietly, and late entries are owed
// again from there.
TEST_F(LateBucketTest, APassWithoutSummaryStartsTheHorizonAgain) {
  NatsServer nats(0, {}, true);
  WarningService service(nats.Url());
  JobDir on(db_, dbname_, nats.Url()), off(db_, dbname_, nats.Url());
  on.AddSettings(LateSettings("bucket", bucket_));
  off.AddSettings("ledger:\n  bucket: " + bucket_ + "\n");
  for (double day : {-200.0, -1.0}) ASSERT_EQ(on.Run(60, ClockAhead(day)).status, 0);
  InsertDevices(db_, dbname_, {{"X", "量具", "", "", Due(60)}});
  ASSERT_EQ(off.Run().status, 0);
  ASSERT_EQ(service.Records().size(), 1u);
  ExpireClaims(nats.Url(), bucket_);
  for (double day : {1.0, 3.0}) ASSERT_EQ(on.Run(60, ClockAhead(day)).status, 0);
  EXPECT_EQ(service.Records().size(), 1u);
  // Its 60 passed at +2, after the new horizon (+1) and before the last pass.
  InsertDevices(db_, dbname_, {{"Y", "量具", "", "", Due(62)}});
  ASSERT_EQ(on.Run(60, ClockAhead(4)).status, 0);
  EXPECT_EQ(TypesAndMessages(service),
            (std::vector<std::string>{"1003 X设备校准时间还剩60天", "1003 Y设备校准时间还剩58天"}));
}

}  // namespace
