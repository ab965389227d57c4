// Binding the bucket ledger: buckets left half made by a cut run, buckets
// of other content, buckets whose limits would lose what the ledger keeps,
// refusals and time-outs of the bucket.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bus.h"
#include "harness.h"

namespace {

constexpr const char* kForeign = " holds no equipwatch ledger; it is left as it is\n";

std::string NewBucket() { return NewBucketName("bb"); }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

class BucketBindTest : public testing::Test {
 protected:
  MariaDb& db_ = SharedDb();
  std::string dbname_ = db_.NewDeviceDb();
  NatsServer nats_{0, {}, true};
  Bus bus_{nats_.Url()};
  std::string bucket_ = NewBucket();

  void UseBucket(JobDir& job) { job.AddSettings("ledger:\n  bucket: " + bucket_ + "\n"); }
};

// Each state a first run cut while creating the buckets leaves (1.2.0
// made the bucket, then its companion, then the mark; this version marks
// each bucket as it makes it): the next run finishes it and sends, --check
// passes it, and the ledger then works as any other.
TEST_F(BucketBindTest, CreationCutAtEachStepIsFinished) {
  const struct {
    const char* name;
    std::function<void(Bus&, const std::string&)> cut;
  } kCuts[] = {
      {"the bucket made, as 1.2.0 left it", [](Bus& b, const std::string& n) { b.MakeMain(n); }},
      {"the bucket made and marked", [](Bus& b, const std::string& n) { b.MakeMain(n, kFormat); }},
      {"both made, not marked, as 1.2.0 left them",
       [](Bus& b, const std::string& n) {
         b.MakeMain(n);
         b.Make(n + "_pass", 0);
       }},
      {"both made and marked, the format entry not written",
       [](Bus& b, const std::string& n) {
         b.MakeMain(n, kFormat);
         b.Make(n + "_pass", 0, kFormat);
       }},
  };
  DueToday(db_, dbname_, 2);
  for (const auto& c : kCuts) {
    SCOPED_TRACE(c.name);
    bucket_ = NewBucket();
    c.cut(bus_, bucket_);
    WarningService service(nats_.Url());
    JobDir job(db_, dbname_, nats_.Url());
    UseBucket(job);
    RunResult check = job.Run(60, {}, {"--check"});
    EXPECT_EQ(check.status, 0) << check.out;
    // A rehearsal finds no ledger yet, as before a first run.
    RunResult dry = job.Run(60, {}, {"--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    ExpectMarkedAndSentOnce(bus_, bucket_, job, job.Run(), 2);
    EXPECT_EQ(service.Records().size(), 2u);
  }
}

// A first run marks both buckets in the operation that creates each.
TEST_F(BucketBindTest, CreatedBucketsAreMarkedInTheirDescription) {
  JobDir job(db_, dbname_, nats_.Url());
  UseBucket(job);
  ASSERT_EQ(job.Run().status, 0);
  EXPECT_EQ(bus_.Description(bucket_), kFormat);
  EXPECT_EQ(bus_.Description(bucket_ + "_pass"), kFormat);
  EXPECT_EQ(bus_.Get(bucket_ + "_pass", "format"), kFormat);
}

// What is not a cut run's half-made pair is another program's: the run,
// the rehearsal and the check refuse it at once, and nothing of it changes.
TEST_F(BucketBindTest, BucketsOfOtherContentAreLeftAsTheyAre) {
  const struct {
    const char* name;
    bool companion;  // it has one
    std::function<void(Bus&, const std::string&)> make;
  } kCases[] = {
      {"a bucket holding keys, no companion", false,
       [](Bus& b, const std::string& n) { kvStore_PutString(nullptr, b.MakeMain(n), "k", "theirs"); }},
      {"an empty bucket of another description", false,
       [](Bus& b, const std::string& n) { b.MakeMain(n, "their cache"); }},
      {"an empty bucket, a companion holding keys", true,
       [](Bus& b, const std::string& n) {
         b.MakeMain(n);
         kvStore_PutString(nullptr, b.Make(n + "_pass", 0), "k", "theirs");
       }},
      {"a companion with another format", true,
       [](Bus& b, const std::string& n) {
         b.MakeMain(n);
         kvStore_PutString(nullptr, b.Make(n + "_pass", 0), "format", "theirs 2");
       }},
  };
  DueToday(db_, dbname_, 1);
  WarningService service(nats_.Url());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    bucket_ = NewBucket();
    c.make(bus_, bucket_);
    JobDir job(db_, dbname_, nats_.Url());
    UseBucket(job);
    for (const char* mode : {"", "--dry-run"}) {
      auto start = std::chrono::steady_clock::now();
      RunResult r = *mode ? job.Run(60, {}, {mode}) : job.Run();
      EXPECT_EQ(r.status, 2) << mode;
      EXPECT_EQ(r.err, "ledger bucket " + bucket_ + kForeign) << mode;
      EXPECT_LT(Seconds(start), 15) << "said at once, not after the outage bound";
    }
    RunResult check = job.Run(60, {}, {"--check"});
    EXPECT_EQ(check.status, 2);
    EXPECT_NE(check.out.find("\nledger: bucket " + bucket_ + " holds no equipwatch ledger\n"),
              std::string::npos)
        << check.out;
    EXPECT_EQ(bus_.Exists(bucket_ + "_pass"), c.companion) << "no companion made beside it";
    EXPECT_NE(bus_.Get(bucket_ + "_pass", "format"), kFormat);
  }
  EXPECT_TRUE(service.Records().empty());
}

// An existing ledger whose bucket was changed so that it would lose what
// the ledger keeps: the run stops before it sends anything, naming what is
// wrong and the command that mends it; --check says the same. A limit that
// refuses rather than evicts (discard new) is no loss and passes.
TEST_F(BucketBindTest, LimitsThatWouldLoseEntriesStopTheRun) {
  const struct {
    const char* name;
    bool companion;  // the change is to <bucket>_pass
    std::function<void(jsStreamConfig*)> change;
    std::string wrong, mend;  // "" for a bucket that passes
  } kCases[] = {
      {"max_msgs, discard old", false,
       [](jsStreamConfig* c) { c->MaxMsgs = 10, c->Discard = js_DiscardOld; },
       "it evicts its oldest entries past max_msgs 10 (discard old)", "--max-msgs=-1"},
      {"max_bytes, discard old", false,
       [](jsStreamConfig* c) { c->MaxBytes = 100000, c->Discard = js_DiscardOld; },
       "it evicts its oldest entries past max_bytes 100000 (discard old)", "--max-bytes=-1"},
      {"a week's max_age", false, [](jsStreamConfig* c) { c->MaxAge = 7 * kNanosPerDay; },
       "its entries expire after 7 days (max_age), before catchUpDays + 2 = 32 days", "--max-age=32d"},
      {"max_msg_size 40", false, [](jsStreamConfig* c) { c->MaxMsgSize = 40; },
       "it takes no entry over 40 bytes (max_msg_size), less than a record may fill: the bus's "
       "max_payload of 1048576 bytes",
       "--max-msg-size=-1"},
      {"the companion: max_age", true, [](jsStreamConfig* c) { c->MaxAge = 400 * kNanosPerDay; },
       "its entries expire after 400 days (max_age), and the last pass and format mark must not expire",
       "--max-age=0"},
      {"the companion: max_msg_size 40", true, [](jsStreamConfig* c) { c->MaxMsgSize = 40; },
       "it takes no entry over 40 bytes (max_msg_size), less than a record may fill: the bus's "
       "max_payload of 1048576 bytes",
       "--max-msg-size=-1"},
      {"the companion: max_msgs 1, discard old", true,
       [](jsStreamConfig* c) { c->MaxMsgs = 5, c->Discard = js_DiscardOld; },
       "it evicts its oldest entries past max_msgs 5 (discard old)", "--max-msgs=-1"},
      {"max_msgs, discard new", false,
       [](jsStreamConfig* c) { c->MaxMsgs = 1000, c->Discard = js_DiscardNew; }, "", ""},
      {"a longer max_age", false, [](jsStreamConfig* c) { c->MaxAge = 90 * kNanosPerDay; }, "", ""},
  };
  WarningService service(nats_.Url());
  size_t sent = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    bucket_ = NewBucket();
    std::string dbname = db_.NewDeviceDb();
    JobDir job(db_, dbname, nats_.Url());
    UseBucket(job);
    bus_.MakeLedger(bucket_);
    std::string changed = bucket_ + (c.companion ? "_pass" : "");
    bus_.Edit(changed, c.change);
    DueToday(db_, dbname, 3);
    auto start = std::chrono::steady_clock::now();
    RunResult r = job.Run();
    RunResult check = job.Run(60, {}, {"--check"});
    if (c.wrong.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(check.status, 0) << check.out;
      sent += 3;
      continue;
    }
    std::string problem = "bucket " + changed + " cannot keep the ledger: " + c.wrong +
                          "; mend it with: nats stream edit KV_" + changed + " " + c.mend;
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ledger " + problem + "\n");
    EXPECT_LT(Seconds(start), 15) << "said at once, not after the outage bound";
    EXPECT_EQ(check.status, 2);
    EXPECT_NE(check.out.find("\nledger: " + problem + "\n"), std::string::npos) << check.out;
    RunResult dry = job.Run(60, {}, {"--dry-run"});
    EXPECT_EQ(dry.status, 2);
    EXPECT_EQ(dry.err, "ledger " + problem + "\n");
  }
  EXPECT_EQ(service.Records().size(), sent);
}

// A catchUpDays of its own sets the time to live a bucket needs.
TEST_F(BucketBindTest, TimeToLiveFollowsCatchUpDays) {
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings("ledger:\n  bucket: " + bucket_ + "\n  catchUpDays: 5\n");
  ASSERT_EQ(job.Run().status, 0);  // made with 7 days
  EXPECT_EQ(job.Run().status, 0);
  JobDir longer(db_, dbname_, nats_.Url());
  longer.AddSettings("ledger:\n  bucket: " + bucket_ + "\n  catchUpDays: 6\n");
  RunResult r = longer.Run();
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("before catchUpDays + 2 = 8 days; mend it with: nats stream edit KV_" + bucket_ +
                       " --max-age=8d\n"),
            std::string::npos)
      << r.err;
}

// A refusal of the bucket in mid-pass (its limit reached, the bucket
// deleted) is said as such at once, not retried as an outage.
TEST_F(BucketBindTest, RefusalInMidPassIsSaidAtOnce) {
  {
    SCOPED_TRACE("a limit that refuses");
    DueToday(db_, dbname_, 6);
    WarningService service(nats_.Url());
    JobDir job(db_, dbname_, nats_.Url());
    UseBucket(job);
    bus_.MakeMain(bucket_);
    bus_.Edit(bucket_, [](jsStreamConfig* c) { c->MaxMsgs = 3, c->Discard = js_DiscardNew; });
    auto start = std::chrono::steady_clock::now();
    RunResult r = job.Run();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("ledger bucket " + bucket_ + ": claim c.", 0), 0u) << r.err;
    // (nats.c's kvStore_Create keeps no text of the server's reason.)
    EXPECT_NE(r.err.find(": refused by JetStream: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no answer"), std::string::npos) << r.err;
    EXPECT_LT(Seconds(start), 15) << "said at once, not after the outage bound";
  }
  {
    SCOPED_TRACE("the bucket deleted");
    std::string dbname = db_.NewDeviceDb();
    DueToday(db_, dbname, 20);
    bucket_ = NewBucket();
    WarningService service(nats_.Url(), {"--delay", "300"});
    JobDir job(db_, dbname, nats_.Url());
    UseBucket(job);
    Process p;
    job.Start(&p);
    ASSERT_TRUE(WaitForOutput(job.OutFile(), "AddWarning : ok", 1, 60));
    auto start = std::chrono::steady_clock::now();
    bus_.Delete(bucket_);
    RunResult r = job.Collect(&p, 120);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ledger bucket " + bucket_ + ": stream KV_" + bucket_ +
                         ": deleted while the run used it\n");
    EXPECT_LT(Seconds(start), 15) << "said at once, not after the outage bound";
    EXPECT_LT(service.Records().size(), 20u);
  }
}

// A link that stalls within the outage bound, at the bind or at the read
// of the outbox, costs time, not the run; one that stays stalled past it
// stops the run with the operation's own status.
TEST_F(BucketBindTest, TimeOutsAreRetriedWithinTheBound) {
  {
    SCOPED_TRACE("the bind stalls for 8 s");
    DueToday(db_, dbname_, 2);
    WarningService service(nats_.Url());
    StallingRelay relay(nats_.port(), "$JS.API.STREAM.INFO", 8);
    JobDir job(db_, dbname_, relay.Url());
    UseBucket(job);
    RunResult r = job.Run(120);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.out, "AddWarning : ok"), 2) << r.out;
  }
  // Warnings kept by a run that found no service, for the outbox reads.
  auto keptInOutbox = [&](const std::string& dbname) {
    bucket_ = NewBucket();
    JobDir job(db_, dbname, nats_.Url());
    UseBucket(job);
    RunResult first = job.Run();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(Count(first.out, "No responders available for request\n"), 2) << first.out;
  };
  // A run whose read of such an outbox stalls for `hold` seconds; how many
  // records the service received in `received`.
  auto overAStalledOutbox = [&](double hold, size_t* received) {
    std::string dbname = db_.NewDeviceDb();
    DueToday(db_, dbname, 2);
    keptInOutbox(dbname);
    WarningService service(nats_.Url());
    StallingRelay relay(nats_.port(), "CONSUMER.CREATE", hold);
    JobDir job(db_, dbname, relay.Url());
    UseBucket(job);
    RunResult r = job.Run(120);
    *received = service.Records().size();
    return r;
  };
  {
    SCOPED_TRACE("the outbox read stalls for 12 s");
    size_t received = 0;
    RunResult r = overAStalledOutbox(12, &received);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(received, 2u) << r.out;
  }
  {
    SCOPED_TRACE("the outbox read stalls past the bound");
    size_t received = 0;
    RunResult r = overAStalledOutbox(60, &received);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("ledger bucket " + bucket_ +
                              ": read the outbox (no answer from the bucket for 20 s): ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(received, 0u);
  }
}

}  // namespace
