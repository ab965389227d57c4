// What the bucket ledger reads of its companion and entries that others
// wrote: the format mark changing while a run reads it (written by another
// run or program, and gone again, between the run's look at the buckets and
// its read of the mark: the run reads what the mark is when its read
// arrives, never bytes of an entry it let go), and numbers that are none.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <msgpack.hpp>

#include "harness.h"
#include "nats/nats.h"

namespace {

constexpr const char* kFormat = "equipwatch-ledger 1";
constexpr int64_t kNanosPerDay = 86'400'000'000'000;

// A relay between the job and the server that, on the first thing the job
// sends holding `pattern`, writes "held" to `heldFile` and holds what the
// job sends for `hold` seconds; the server's side keeps flowing.
class HoldingRelay {
 public:
  HoldingRelay(int to, const std::string& pattern, double hold) : port_(FreePort()) {
    WriteFile(dir_.File("relay.py"), R"(import socket, sys, threading, time
port, to, pattern, hold, held = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode(), float(sys.argv[4]), sys.argv[5]
until = []
lock = threading.Lock()
def pump(a, b, watch):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            with lock:
                if watch and not until and pattern in data:
                    until.append(time.monotonic() + hold)
                    open(held, 'w').write('held\n')
            if watch and until and time.monotonic() < until[0]:
                time.sleep(until[0] - time.monotonic())
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try: s.shutdown(socket.SHUT_RDWR)
        except OSError: pass
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', port))
server.listen(64)
while True:
    client, _ = server.accept()
    upstream = socket.create_connection(('127.0.0.1', to))
    threading.Thread(target=pump, args=(client, upstream, True), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, client, False), daemon=True).start()
)");
    relay_.Start({"/usr/bin/python3", dir_.File("relay.py"), std::to_string(port_), std::to_string(to),
                  pattern, std::to_string(hold), HeldFile()},
                 dir_.path(), "", "");
    for (int i = 0; i < 100 && !PortOpen(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::string Url() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string HeldFile() const { return dir_.File("held"); }

 private:
  TempDir dir_;
  int port_;
  Process relay_;
};

kvStore* MakeBucket(jsCtx* js, const std::string& bucket, int64_t ttl) {
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = bucket.c_str();
  config.Description = kFormat;
  config.History = 1;
  config.TTL = ttl;
  kvStore* kv = nullptr;
  EXPECT_EQ(js_CreateKeyValue(&kv, js, &config), NATS_OK) << bucket;
  return kv;
}

std::string Mark(kvStore* kv) {
  kvEntry* e = nullptr;
  std::string value;
  if (kvStore_Get(&e, kv, "format") == NATS_OK) value = kvEntry_ValueString(e);
  kvEntry_Destroy(e);
  return value;
}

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
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, ("nats://" + nats.Url()).c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  int buckets = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bucket = "mk" + std::to_string(getpid()) + "_" + std::to_string(buckets++);
    kvStore* main = MakeBucket(js, bucket, 32 * kNanosPerDay);
    kvStore* companion = MakeBucket(js, bucket + "_pass", 0);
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
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Count(r.out, "AddWarning : ok"), 2) << r.out;
      EXPECT_EQ(Mark(companion), kFormat);
      RunResult again = job.Run();
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(Count(again.out, "AddWarning : ok"), 0) << again.out;
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "ledger bucket " + bucket + " holds no equipwatch ledger; it is left as it is\n");
      EXPECT_EQ(Mark(companion), c.written);
      EXPECT_TRUE(service.Records().empty());
    }
    kvStore_Destroy(companion);
    kvStore_Destroy(main);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

// A number the bucket holds that is no decimal whole number (written by
// hand or by another program) stops the run or the report, naming the key,
// rather than being read as 0.
TEST(BucketMarkTest, StoredNumberThatIsNoNumberStops) {
  MariaDb& db = SharedDb();
  std::string dbname = db.NewDeviceDb();
  NatsServer nats{0, {}, true};
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, ("nats://" + nats.Url()).c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  const std::string bucket = "num" + std::to_string(getpid());
  kvStore* main = MakeBucket(js, bucket, 32 * kNanosPerDay);
  kvStore* companion = MakeBucket(js, bucket + "_pass", 0);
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
  kvStore_Destroy(companion);
  kvStore_Destroy(main);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

}  // namespace
