// Re-sends that a service can drop by their bytes, kept records written
// together after a stall, and crossings another run holds said on the
// console.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <msgpack.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "nats/nats.h"

namespace {

const std::string kHeldLine = "未发送：另一次运行已认领，由它或之后的运行发送\n";
const std::string kKeptLine = "未发送：连续3次请求无应答，已保留到下次运行重发\n";

// `count` devices whose use count is exactly 365 today, created at
// `created`.
std::vector<DeviceRow> Due(int count, const std::string& created) {
  std::vector<DeviceRow> rows;
  for (int i = 0; i < count; ++i) rows.push_back({"DUE-" + std::to_string(i), "仪表", created, "", ""});
  return rows;
}

// A device's console line as a run prints it with its warning: the
// warning's `answer` line and summary inside it, before its newline.
std::string Block(const DeviceRow& row, const std::string& answer) {
  return row.sn + "   设备使用时间：365天" + answer + row.sn + " 仪表 " + row.sn + "设备使用时间超过1年\n\n";
}

// The console between the bus lines and the end, without the header.
std::string Pass(const std::string& out) {
  size_t header = out.find("======================");
  if (header == std::string::npos) return "";
  size_t start = out.find('\n', header) + 1;
  return out.substr(start);
}

// A count from a query of a ledger file.
int64_t FileCount(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

std::string Base64Url(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out = "x";
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = buffer << 8 | c;
    for (bits += 8; bits >= 6; bits -= 6) out += kDigits[(buffer >> (bits - 6)) & 63];
  }
  if (bits > 0) out += kDigits[(buffer << (6 - bits)) & 63];
  return out;
}

class ResendTest : public testing::TestWithParam<std::string> {
 protected:
  bool File() const { return GetParam() == "file"; }
  std::string Store() const {
    return File() ? "ledger:\n  path: ledger.db\n" : "ledger:\n  bucket: " + bucket_ + "\n";
  }
  MariaDb& db_ = SharedDb();
  std::string dbname_ = db_.NewDeviceDb();
  NatsServer nats_{0, {}, true};
  std::string bucket_ = "resend" + std::to_string(getpid());
};

// Killed while the service holds its reply: the next run that sends the
// crossing sends the very bytes the service got, T_Ut and all, from the
// claim stored before the request. On a bucket the killed run's claim is
// live for 30 s: a run meanwhile leaves it and says so.
TEST_P(ResendTest, KillDuringTheRequestResendsItsBytes) {
  std::vector<DeviceRow> rows = Due(1, UtcText(-(365 * kDay + kHour)));
  InsertDevices(db_, dbname_, rows);
  WarningService service(nats_.Url(), {"--delay", "2000"});
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(Store());
  KillOnFirstRecord(job, service);
  // The service answers in turn: the killed run's request first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::vector<std::string> first = service.RawRecords();
  ASSERT_EQ(first.size(), 1u);
  if (File()) {
    // The claim holds the record it was sending.
    EXPECT_EQ(FileCount(job.File("ledger.db"), "SELECT count(*) FROM claim"), 1);
    EXPECT_EQ(FileCount(job.File("ledger.db"), "SELECT count(*) FROM warning"), 0);
  } else {
    RunResult held = job.Run();
    ASSERT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(Pass(held.out), Block(rows[0], kHeldLine)) << held.out;
    EXPECT_EQ(service.RawRecords().size(), 1u);
    std::this_thread::sleep_for(std::chrono::seconds(31));
  }
  RunResult next = job.Run();
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(Pass(next.out), Block(rows[0], "AddWarning : ok\n")) << next.out;
  std::vector<std::string> all = service.RawRecords();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], all[0]);
  if (File()) {
    EXPECT_EQ(FileCount(job.File("ledger.db"), "SELECT count(*) FROM claim"), 0);
  }
  RunResult after = job.Run();
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(service.RawRecords().size(), 2u);
}

// A stalled service: the rest of the pass is kept together, and printed in
// the order of the rows; a crossing met twice is kept once. What the next
// run re-sends is what was kept.
TEST_P(ResendTest, RestOfAStalledPassIsKeptInOrder) {
  std::vector<DeviceRow> rows = Due(12, UtcText(-(365 * kDay + kHour)));
  // Rows without a warning between them, and one device listed twice.
  rows.insert(rows.begin() + 6, {"NONE-1", "仪表", UtcText(-(100 * kDay)), "", ""});
  rows.push_back(rows[8]);
  rows.push_back({"NONE-2", "仪表", UtcText(-(100 * kDay)), "", ""});
  InsertDevices(db_, dbname_, rows);
  JobDir job(db_, dbname_, nats_.Url());
  job.AddSettings(Store());
  std::string expected;
  {
    WarningService stalled(nats_.Url(), {"--silent"});
    RunResult r = job.Run(120);
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].sn.rfind("NONE", 0) == 0) {
        expected += rows[i].sn + "   设备使用时间：100天\n";
      } else if (i == rows.size() - 2) {
        expected += rows[i].sn + "   设备使用时间：365天\n";  // met again: sent once
      } else {
        expected += Block(rows[i], i < 3 ? "Timeout\n" : kKeptLine);
      }
    }
    EXPECT_EQ(Pass(r.out), expected);
  }
  if (File()) {
    EXPECT_EQ(FileCount(job.File("ledger.db"), "SELECT count(*) FROM outbox"), 12);
    EXPECT_EQ(FileCount(job.File("ledger.db"), "SELECT count(*) FROM claim"), 0);
  }
  WarningService service(nats_.Url());
  RunResult next = job.Run();
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(Count(next.out, "AddWarning : ok\n"), 12) << next.out;
  EXPECT_EQ(service.RawRecords().size(), 12u);
}

INSTANTIATE_TEST_SUITE_P(Stores, ResendTest, testing::Values("file", "bucket"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// A claim of the bucket written by hand, as a live run of another host
// (or of 1.2.0, without a record) writes it.
void ClaimByHand(const std::string& url, const std::string& bucket, const std::string& key) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  kvStore* kv = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, ("nats://" + url).c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  ASSERT_EQ(js_KeyValue(&kv, js, bucket.c_str()), NATS_OK);
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  msgpack::sbuffer value;
  msgpack::pack(value, std::vector<std::string>{"claimed", std::to_string(now.tv_sec * 1'000'000'000LL),
                                                "elsewhere", "r0123456789abcdef"});
  EXPECT_EQ(kvStore_Put(nullptr, kv, key.c_str(), value.data(), static_cast<int>(value.size())), NATS_OK);
  kvStore_Destroy(kv);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

// A live claim of another run, in the part of a stalled pass that is kept
// together and before it: neither is sent or kept, each is said on the
// console in its place. Once the claims are stale, a later run takes them
// over and sends them (they hold no record, as 1.2.0 writes them). The
// runs are a day ahead, so that the crossings (in 12 h) fall after the
// pass of the run that made the bucket.
TEST(ResendBucketTest, LiveClaimsOfAnotherRunAreSaid) {
  MariaDb& db = SharedDb();
  NatsServer nats(0, {}, true);
  std::string created = UtcText(-(365 * kDay - 12 * kHour));
  std::vector<DeviceRow> rows = Due(8, created);
  std::string bucket = "held" + std::to_string(getpid());
  std::string settings = "ledger:\n  bucket: " + bucket + "\n";
  {
    JobDir maker(db, db.NewDeviceDb(), nats.Url());
    maker.AddSettings(settings);
    ASSERT_EQ(maker.Run().status, 0);  // makes the bucket
  }
  for (int held : {1, 6}) {
    ClaimByHand(nats.Url(), bucket, "c.use.365." + Base64Url(rows[held].sn) + "." + Base64Url(created));
  }
  std::string dbname = db.NewDeviceDb();
  InsertDevices(db, dbname, rows);
  JobDir job(db, dbname, nats.Url());
  job.AddSettings(settings);
  {
    WarningService stalled(nats.Url(), {"--silent"});
    RunResult r = job.Run(120, ClockAhead(1));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (size_t i = 0; i < rows.size(); ++i) {
      expected += Block(rows[i], i == 1 || i == 6 ? kHeldLine : i < 4 ? "Timeout\n" : kKeptLine);
    }
    EXPECT_EQ(Pass(r.out), expected);
    EXPECT_EQ(stalled.RawRecords().size(), 3u);
  }
  RunResult report = job.Run(30, ClockAhead(1), {"--ledger-report", "7"});
  EXPECT_EQ(Count(report.out, "\tuse\t365\t"), 6) << report.out;
  std::this_thread::sleep_for(std::chrono::seconds(31));
  WarningService service(nats.Url());
  RunResult later = job.Run(60, ClockAhead(1));
  ASSERT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(service.RawRecords().size(), 8u) << later.out;
  EXPECT_EQ(Count(later.out, kHeldLine), 0) << later.out;
}

// After a stall, over a link of 1 s round trip, a thousand crossings are
// kept in a few pipelined round trips: the run takes well under the
// thousand round trips that one write each would cost.
TEST(ResendBucketTest, StalledPassOverASlowLinkIsKeptTogether) {
  MariaDb& db = SharedDb();
  NatsServer nats(0, {}, true);
  const int kDue = 1000;
  std::string dbname = db.NewDeviceDb();
  InsertDevices(db, dbname, Due(kDue, UtcText(-(365 * kDay + kHour))));
  WarningService stalled(nats.Url(), {"--silent"});
  DelayedLink link(nats.port(), 500);
  JobDir job(db, dbname, link.Url());
  job.AddSettings("ledger:\n  bucket: slow" + std::to_string(getpid()) + "\n");
  auto start = std::chrono::steady_clock::now();
  Process p;
  job.Start(&p);
  ASSERT_TRUE(WaitForOutput(job.OutFile(), "Timeout\n", 3, 120));
  auto stall = std::chrono::steady_clock::now();
  RunResult r = job.Collect(&p, 600);
  auto end = std::chrono::steady_clock::now();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.out, kKeptLine), kDue - 3);
  double keeping = std::chrono::duration<double>(end - stall).count();
  double run = std::chrono::duration<double>(end - start).count();
  RecordProperty("keep_seconds", std::to_string(keeping));
  printf("1 s round trip: %d crossings, the run %.1f s, from the stall to the end %.1f s\n", kDue - 3,
         run, keeping);
  // A thousand round trips would be 1,000 s.
  EXPECT_LT(keeping, 120);
  RunResult report = job.Run(120, {}, {"--ledger-report", "7"});
  EXPECT_EQ(Count(report.out, "\tuse\t365\t"), kDue) << report.err;
}

}  // namespace
