// Two runs at once on a bucket of three replicas on a three-node cluster:
// the writes that decide which run takes a claim or an outbox record, raced
// over the same keys, and whole runs draining one outbox together.

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster.h"
#include "harness.h"
#include "ledger/bucketWrite.h"
#include "nats/nats.h"

namespace {

constexpr int64_t kSecond = 1'000'000'000;

// `op` tried again while it times out, up to five times.
template <typename Op>
natsStatus Patiently(Op op) {
  natsStatus s = op();
  for (int i = 0; i < 4 && s == NATS_TIMEOUT; ++i) s = op();
  return s;
}

// Races two clients, each by its own node, over the same keys: for each
// key both write against the revision it has, at the same moment.
TEST(ClusterRaceTest, WritesAgainstOneRevisionStoreOne) {
  ThreeNodes cluster;
  Client a(cluster[0]), c(cluster[2]);
  kvStore* kv = ThreeReplicaBucket(a.js, "races");
  ASSERT_NE(kv, nullptr) << "no cluster within 30 s";
  // The window within which a message ID is remembered covers a write on
  // its way, as the run requires of a bucket it binds.
  jsStreamInfo* info = nullptr;
  ASSERT_EQ(js_GetStreamInfo(&info, a.js, "KV_races", nullptr, nullptr), NATS_OK);
  EXPECT_GE(info->Config->Duplicates, 30 * kSecond);
  EXPECT_EQ(info->Config->Replicas, 3);
  jsStreamInfo_Destroy(info);

  const int kRaces = 1000;
  const struct {
    const char* name;
    // Makes `key` and returns the revision both write against.
    std::function<uint64_t(const std::string& key)> before;
  } cases[] = {
      {"over a value: a take, or a claim of a dead run taken over",
       [&](const std::string& key) {
         uint64_t rev = 0;
         EXPECT_EQ(Patiently([&] { return kvStore_PutString(&rev, kv, key.c_str(), "kept"); }), NATS_OK);
         return rev;
       }},
      {"over a delete marker: a claim of a crossing whose key was deleted",
       [&](const std::string& key) {
         EXPECT_EQ(Patiently([&] { return kvStore_PutString(nullptr, kv, key.c_str(), "kept"); }), NATS_OK);
         EXPECT_EQ(Patiently([&] { return kvStore_Delete(kv, key.c_str()); }), NATS_OK);
         std::string subject = "$KV.races." + key;
         natsMsg* marker = nullptr;
         EXPECT_EQ(Patiently([&] {
                     natsMsg_Destroy(marker);
                     marker = nullptr;
                     return js_GetLastMsg(&marker, a.js, "KV_races", subject.c_str(), nullptr, nullptr);
                   }),
                   NATS_OK);
         const char* operation = "";
         natsMsgHeader_Get(marker, "KV-Operation", &operation);
         EXPECT_STREQ(operation, "DEL");
         uint64_t rev = natsMsg_GetSequence(marker);
         natsMsg_Destroy(marker);
         return rev;
       }},
      {"over nothing: a claim of a key never written", [](const std::string&) { return uint64_t{0}; }},
  };
  int round = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> keys;
    std::vector<uint64_t> revisions;
    for (int i = 0; i < kRaces; ++i) {
      keys.push_back("c.use.365.x" + std::to_string(round) + "_" + std::to_string(i));
      revisions.push_back(test.before(keys.back()));
    }
    ++round;
    // written[w][i]: whether writer w's write of race i was stored.
    std::vector<char> written[2] = {std::vector<char>(kRaces), std::vector<char>(kRaces)};
    std::vector<natsStatus> status[2] = {std::vector<natsStatus>(kRaces), std::vector<natsStatus>(kRaces)};
    // The revision each was told: its own write's, or the one stored first.
    std::vector<uint64_t> told[2] = {std::vector<uint64_t>(kRaces), std::vector<uint64_t>(kRaces)};
    std::barrier start(2);
    auto writer = [&](int w, jsCtx* js) {
      std::string value = "writer " + std::to_string(w);
      for (int i = 0; i < kRaces; ++i) {
        start.arrive_and_wait();
        bool stored = false;
        status[w][i] = WriteAgainstRevision(js, "races", keys[i], value, revisions[i], &stored, &told[w][i]);
        written[w][i] = stored;
      }
    };
    std::thread first(writer, 0, a.js), second(writer, 1, c.js);
    first.join();
    second.join();
    int doubles = 0, none = 0, wrongWinner = 0, toldApart = 0;
    for (int i = 0; i < kRaces; ++i) {
      ASSERT_EQ(status[0][i], NATS_OK) << i;
      ASSERT_EQ(status[1][i], NATS_OK) << i;
      doubles += written[0][i] && written[1][i];
      none += !written[0][i] && !written[1][i];
      // The one told it was stored is the one the key holds.
      // From the leader: a replica may not hold it yet.
      natsMsg* e = nullptr;
      std::string subject = "$KV.races." + keys[i];
      ASSERT_EQ(Patiently([&] {
                  natsMsg_Destroy(e);
                  e = nullptr;
                  return js_GetLastMsg(&e, a.js, "KV_races", subject.c_str(), nullptr, nullptr);
                }),
                NATS_OK);
      std::string held(natsMsg_GetData(e), natsMsg_GetDataLength(e));
      wrongWinner += held != "writer " + std::to_string(written[0][i] ? 0 : 1);
      toldApart += told[0][i] != natsMsg_GetSequence(e) || told[1][i] != natsMsg_GetSequence(e);
      natsMsg_Destroy(e);
    }
    EXPECT_EQ(doubles, 0);
    EXPECT_EQ(none, 0);
    EXPECT_EQ(wrongWinner, 0);
    EXPECT_EQ(toldApart, 0);
  }
  kvStore_Destroy(kv);
}

std::string BucketSettings(const std::string& bucket) {
  return "ledger:\n  bucket: " + bucket + "\n  replicas: 3\n";
}

// An outbox of 100 records, drained by two runs started together, each by
// its own node, five times over: every record sent once.
TEST(ClusterRaceTest, TwoRunsDrainOneOutbox) {
  ThreeNodes cluster;
  ASSERT_TRUE(cluster.Formed()) << "no cluster within 30 s";
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  const int kKept = 100;
  DueToday(db, dbname, kKept);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string settings = BucketSettings("drain" + std::to_string(round));
    // No service yet: every warning is kept.
    JobDir keep(db, dbname, cluster[0].Url());
    keep.AddSettings(settings);
    RunResult kept = keep.Run(120);
    ASSERT_EQ(kept.status, 0) << kept.err;
    ASSERT_EQ(Count(kept.out, "No responders available for request\n"), kKept) << kept.out;

    WarningService service(cluster[1].Url());
    JobDir x(db, dbname, cluster[0].Url()), y(db, dbname, cluster[2].Url());
    x.AddSettings(settings);
    y.AddSettings(settings);
    // Both at once; then, with every claim deleted (a marker in its place)
    // and no last pass, both at once again: each crossing is claimed over
    // its marker by one of them.
    for (int drain = 1; drain <= 2; ++drain) {
      SCOPED_TRACE(drain == 1 ? "the outbox" : "claims over markers");
      if (drain == 2) {
        Client admin(cluster[0]);
        kvStore *kv = nullptr, *pass = nullptr;
        ASSERT_EQ(js_KeyValue(&kv, admin.js, ("drain" + std::to_string(round)).c_str()), NATS_OK);
        ASSERT_EQ(js_KeyValue(&pass, admin.js, ("drain" + std::to_string(round) + "_pass").c_str()), NATS_OK);
        kvKeysList keys;
        ASSERT_EQ(kvStore_Keys(&keys, kv, nullptr), NATS_OK);
        for (int i = 0; i < keys.Count; ++i) {
          if (keys.Keys[i][0] == 'c') {
            ASSERT_EQ(kvStore_Delete(kv, keys.Keys[i]), NATS_OK);
          }
        }
        kvKeysList_Destroy(&keys);
        ASSERT_EQ(kvStore_Delete(pass, "last"), NATS_OK);
        kvStore_Destroy(pass);
        kvStore_Destroy(kv);
      }
      auto [rx, ry] = RunTogether(x, y, 120);
      ASSERT_EQ(rx.status, 0) << rx.err;
      ASSERT_EQ(ry.status, 0) << ry.err;
      std::vector<std::string> records = RecordFields(service, {"T_sn"});
      std::multiset<std::string> serials(records.begin(), records.end());
      EXPECT_EQ(records.size(), static_cast<size_t>(drain * kKept));
      for (int i = 0; i < kKept; ++i) EXPECT_EQ(serials.count("DUE-" + std::to_string(i)), drain + 0u) << i;
      EXPECT_EQ(Count(rx.out + ry.out, "AddWarning : ok"), kKept);
      // Nothing left in the outbox, nothing held.
      RunResult after = keep.Run(120);
      ASSERT_EQ(after.status, 0) << after.err;
      EXPECT_EQ(service.Records().size(), static_cast<size_t>(drain * kKept));
    }
  }
}

// A bucket of three replicas that forgets message IDs sooner than a write
// may be on its way would let two runs take one record: the run, --check
// and --dry-run stop, naming the mend.
TEST(ClusterRaceTest, ShortDuplicateWindowStops) {
  ThreeNodes cluster;
  ASSERT_TRUE(cluster.Formed()) << "no cluster within 30 s";
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  DueToday(db, dbname, 1);
  WarningService service(cluster[1].Url());
  JobDir job(db, dbname, cluster[0].Url());
  job.AddSettings(BucketSettings("short"));
  RunResult first = job.Run(120);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(service.Records().size(), 1u);

  Client admin(cluster[0]);
  jsStreamInfo* info = nullptr;
  ASSERT_EQ(js_GetStreamInfo(&info, admin.js, "KV_short", nullptr, nullptr), NATS_OK);
  info->Config->Duplicates = kSecond;
  jsStreamInfo* updated = nullptr;
  ASSERT_EQ(js_UpdateStream(&updated, admin.js, info->Config, nullptr, nullptr), NATS_OK);
  jsStreamInfo_Destroy(updated);
  jsStreamInfo_Destroy(info);
  // A year of use 23 hours from now: due to the runs below, a day ahead,
  // and not sent while they stop first.
  InsertDevices(db, dbname, {{"LATER", "仪表", UtcText(-(364 * kDay + kHour)), "", ""}});

  const std::string why =
      "bucket short has 3 replicas and a duplicate window of 1000 ms: two runs could take the "
      "same record; it needs 30 s or more (nats stream edit KV_short --dupe-window 2m)";
  RunResult run = job.Run(120, ClockAhead(1));
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.err.find("ledger " + why + "\n"), std::string::npos) << run.err;
  EXPECT_EQ(service.Records().size(), 1u);
  RunResult check = job.Run(120, ClockAhead(1), {"--check"});
  EXPECT_EQ(check.status, 2) << check.out;
  EXPECT_NE(check.out.find(why), std::string::npos) << check.out;
  RunResult rehearsal = job.Run(120, ClockAhead(1), {"--dry-run"});
  EXPECT_EQ(rehearsal.status, 2) << rehearsal.out;
  EXPECT_NE(rehearsal.err.find("ledger " + why + "\n"), std::string::npos) << rehearsal.err;
  // Mended as it says, the bucket serves again.
  ASSERT_EQ(js_GetStreamInfo(&info, admin.js, "KV_short", nullptr, nullptr), NATS_OK);
  info->Config->Duplicates = 120 * kSecond;
  ASSERT_EQ(js_UpdateStream(&updated, admin.js, info->Config, nullptr, nullptr), NATS_OK);
  jsStreamInfo_Destroy(updated);
  jsStreamInfo_Destroy(info);
  RunResult mended = job.Run(120, ClockAhead(1));
  EXPECT_EQ(mended.status, 0) << mended.err;
  EXPECT_EQ(service.Records().size(), 2u);
}

}  // namespace
