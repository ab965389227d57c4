// What the bucket ledger reads of its companion and entries that others
// wrote: the format mark changing while a run reads it (written by another
// run or program, and gone again, between the run's look at the buckets and
// its read of the mark: the run reads what the mark is when its read
// arrives, never bytes of an entry it let go), and numbers that are none.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <msgpack.hpp>

#include "bus.h"
#include "harness.h"

namespace {

// A relay that stalls as StallingRelay does and says in a file of its own
// when the hold begins.
class HoldingRelay : private TempDir, public StallingRelay {
 public:
  HoldingRelay(int to, const std::string& pattern, double hold)
      : StallingRelay(to, pattern, hold, TempDir::File("held")) {}
  std::string HeldFile() const { return TempDir::File("held"); }
};

// A pair as a run cut before it wrote the mark leaves it; while the next
// run's read of the mark is held on its way, the mark is written (by a run
// finishing the same pair, or by another program) and, in some rows,
// deleted again. A mark gone by the time the read arrives is written by the
// run, which then sends; another program's mark that stays stops it.
TEST(BucketMarkTest, MarkWrittenAndGoneWhileTheRunReadsIt) {
  const struct {
    const char* name;
    const char* written;  // the mark written meanwhile
    bool deleted;         // and deleted again
    bool runs;            // the run goes on (else: another program's)
  } kCases[] = {
      {"marked meanwhile by another run", kFormat, false, true},
      {"marked meanwhile and gone again", kFormat, true, true},
      {"another program's mark, gone again", "theirs 2", true, true},
      {"another program's mark, staying", "theirs 2", false, false},
  };
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  std::vector<DeviceRow> rows;
  for (int i = 0; i < 2; ++i) rows.push_back({"MARK-" + std::to_string(i), "仪表", Created(365), "", ""});
  InsertDevices(db, dbname, rows);
  NatsServer nats{0, {}, true};
  Bus bus(nats.Url());
  int buckets = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bucket = "mk" + std::to_string(getpid()) + "_" + std::to_string(buckets++);
    bus.MakeMain(bucket, kFormat);
    kvStore* companion = bus.Make(bucket + "_pass", 0, kFormat);
    WarningService service(nats.Url());
    HoldingRelay relay(nats.port(), "$KV." + bucket + "_pass.format", 3);
    JobDir job(db, dbname, relay.Url());
    job.AddSettings("ledger:\n  bucket: " + bucket + "\n");
    Process p;
    job.Start(&p);
    ASSERT_TRUE(WaitForOutput(relay.HeldFile(), "held", 1, 60));
    EXPECT_EQ(kvStore_PutString(nullptr, companion, "format", c.written), NATS_OK);
    if (c.deleted) {
      EXPECT_EQ(kvStore_Delete(companion, "format"), NATS_OK);
    }
    RunResult r = job.Collect(&p, 120);
    if (c.runs) {
      ExpectMarkedAndSentOnce(bus, bucket, job, r, 2);
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "ledger bucket " + bucket + " holds no equipwatch ledger; it is left as it is\n");
      EXPECT_EQ(bus.Get(bucket + "_pass", "format"), c.written);
      EXPECT_TRUE(service.Records().empty());
    }
  }
}

// A number the bucket holds that is no decimal whole number (written by
// hand or by another program) stops the run or the report, naming the key,
// rather than being read as 0.
TEST(BucketMarkTest, StoredNumberThatIsNoNumberStops) {
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  NatsServer nats{0, {}, true};
  Bus bus(nats.Url());
  const std::string bucket = "num" + std::to_string(getpid());
  kvStore* main = bus.MakeMain(bucket, kFormat);
  kvStore* companion = bus.Make(bucket + "_pass", 0, kFormat);
  ASSERT_EQ(kvStore_PutString(nullptr, companion, "format", kFormat), NATS_OK);
  JobDir job(db, dbname, nats.Url());
  job.AddSettings("ledger:\n  bucket: " + bucket + "\n");
  {
    SCOPED_TRACE("a history entry's instant, in the report");
    // at, sn, kind, threshold, countedFrom, name, type, message, outcome, error
    std::vector<std::string> entry = {"soon", "SN-1", "use", "365", "2024-01-01 00:00:00",
                                      "仪表", "1014", "m", "resent", ""};
    msgpack::sbuffer value;
    msgpack::pack(value, entry);
    ASSERT_EQ(kvStore_Put(nullptr, main, "h.1.2", value.data(), static_cast<int>(value.size())), NATS_OK);
    RunResult r = job.Run(60, {}, {"--ledger-report", "30"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ledger bucket " + bucket + ": read h.1.2: \"soon\" is no whole number\n");
    ASSERT_EQ(kvStore_Purge(main, "h.1.2", nullptr), NATS_OK);
  }
  {
    SCOPED_TRACE("the last pass, in a run");
    ASSERT_EQ(kvStore_PutString(nullptr, companion, "last", "12x"), NATS_OK);
    RunResult r = job.Run();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ledger bucket " + bucket + ": read " + bucket + "_pass last: \"12x\" is no whole number\n");
  }
}

}  // namespace
