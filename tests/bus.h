#pragma once

// A client of the test's own on a nats-server with JetStream, to make
// buckets by hand as a cut run or another program leaves them, and to look
// at them after.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "nats/nats.h"

// The mark of an equipwatch ledger: its buckets' description and the
// companion's format entry.
constexpr const char* kFormat = "equipwatch-ledger 1";
constexpr int64_t kNanosPerDay = 86'400'000'000'000;

class Bus {
 public:
  explicit Bus(const std::string& url);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  // A bucket as nats.c makes it, with what 1.2.0 gave it (history 1, and
  // on the main bucket a time to live of catchUpDays + 2 days); it lives
  // as long as the Bus.
  kvStore* Make(const std::string& bucket, int64_t ttl, const char* description = nullptr);
  kvStore* MakeMain(const std::string& bucket, const char* description = nullptr) {
    return Make(bucket, 32 * kNanosPerDay, description);
  }
  // A ledger as a first run makes it, before any pass completes.
  void MakeLedger(const std::string& bucket);
  // Changes the stream of `bucket` as an operator's `nats stream edit`.
  void Edit(const std::string& bucket, const std::function<void(jsStreamConfig*)>& change);
  bool Exists(const std::string& bucket);
  // The description of `bucket`; "?" when it cannot be read.
  std::string Description(const std::string& bucket);
  // The value of `key` in `bucket`; "" when absent.
  std::string Get(const std::string& bucket, const std::string& key);
  void Delete(const std::string& bucket);

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  std::vector<kvStore*> stores_;
};

// That `r`, a run of `job` on the ledger `bucket`, sent `sent` warnings and
// left the companion marked, and that the run after it sends none again.
void ExpectMarkedAndSentOnce(Bus& bus, const std::string& bucket, JobDir& job, const RunResult& r,
                             int sent);
