#pragma once

// The two stores of the ledger behind its operations (ledger.h): the SQLite
// file (file_*.cpp) and the JetStream key-value bucket (bucket_*.cpp).
// Private to the module; the front (ledger.cpp) and the report (report.cpp)
// call them through LedgerStore, and the stores call nothing above them.

#include <nats/nats.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/records.h"

// Every operation that can fail returns false, with the stop's message in
// its last argument, and leaves no half-written change: the front makes the
// stop (ledger.h).
struct LedgerStore {
  bool (*lastPass)(std::optional<int64_t>* last, std::string* err);
  std::optional<int64_t> (*horizon)();
  bool (*claim)(const LedgerCrossing&, std::string* record, Claim* claim, std::string* err);
  bool (*claimAll)(std::vector<StalledCrossing>*, std::string* err);
  bool (*keepAll)(const std::vector<StalledCrossing>&, std::string_view error, std::string* err);
  bool (*delivered)(const LedgerCrossing&, const LedgerWarning&, std::string* err);
  bool (*kept)(const LedgerCrossing&, const LedgerWarning&, std::string_view record,
               std::string_view error, std::string* err);
  bool (*undeliverable)(const LedgerCrossing&, const LedgerWarning&, std::string_view error,
                        std::string* err);
  bool (*outbox)(std::vector<KeptRecord>*, std::string* err);
  bool (*take)(KeptRecord*, bool* taken, std::string* err);
  bool (*resent)(const KeptRecord&, int64_t atNanos, std::string* err);
  bool (*keptAgain)(const KeptRecord&, int64_t atNanos, std::string_view error, std::string* err);
  bool (*dropped)(const KeptRecord&, int64_t atNanos, std::string_view why, std::string* err);
  bool (*passComplete)(int64_t beganNanos, std::string* err);
  bool (*history)(int64_t sinceNanos, std::vector<HistoryEntry>*,
                  std::string* err);  // newest first
  // LedgerLateSince, in *since, with the hashes (LateHash) of the crossings
  // recorded since then; nullptr where late entries are not kept.
  bool (*lateSince)(int64_t pointsKey, std::vector<uint64_t>* recorded,
                    std::optional<int64_t>* since, std::string* err);
};

// A store's LedgerStore, of the static members of `Ops` that are named as
// its fields: each store writes its operations once, as members of a
// struct, and this is their one list.
template <class Ops>
constexpr LedgerStore StoreOf() {
  return {
      .lastPass = Ops::lastPass,
      .horizon = Ops::horizon,
      .claim = Ops::claim,
      .claimAll = Ops::claimAll,
      .keepAll = Ops::keepAll,
      .delivered = Ops::delivered,
      .kept = Ops::kept,
      .undeliverable = Ops::undeliverable,
      .outbox = Ops::outbox,
      .take = Ops::take,
      .resent = Ops::resent,
      .keptAgain = Ops::keptAgain,
      .dropped = Ops::dropped,
      .passComplete = Ops::passComplete,
      .history = Ops::history,
      .lateSince = Ops::lateSince,
  };
}

// The hash of a crossing's date (serial number, kind, date text; not its
// point) in the summaries of late entries: the same from run to run, as
// they are stored.
uint64_t LateHash(const LedgerCrossing& crossing);

// Set by LedgerLateSince: passComplete notes the pass in the summaries.
extern bool LateOn;
extern int64_t LatePointsKey;

// The ledger's one stop, made by its stages and the front: `message` on
// standard error, in the process log too where the run writes one (not
// --ledger-report's), and exit status 2.
[[noreturn]] void LedgerStop(const std::string& message);

extern const LedgerStore kFileStore;
extern const LedgerStore kBucketStore;

// The file store at `path`. In a run: takes the file for this run alone,
// creating it when absent, and checks and upgrades it; in a dry run or a
// report: opens it to read, *opened false when it does not exist yet. On
// failure returns false with the stop's message in *err.
bool OpenFileStore(const std::string& path, bool* opened, std::string* err);

// CheckLedger for a file: false, with the reason in *err, when the file at
// `path` could not serve as a run's ledger. Creates, locks and writes
// nothing.
bool FileUsable(const std::string& path, std::string* err);

// Reads ledger.replicas and notes `bucket` and `catchUpDays` for
// BindBucket; false, with the stop's message in *err, for a bad replicas.
bool PrepareBucket(const std::string& bucket, int64_t catchUpDays, std::string* err);

// Whether PrepareBucket noted a bucket.
bool BucketPrepared();

// After the bus stage: binds the bucket noted by PrepareBucket (a run
// creates it when absent; a dry run or a report only reads one that
// exists, *bound false without it). On failure returns false with the
// stop's message in *err.
bool BindBucket(bool* bound, std::string* err);

// CheckLedger for a bucket, looked at on `bus`: false, with the reason in
// *err, when it exists and holds no ledger of this program or cannot keep
// one, or when the run could not create it. Writes nothing.
bool BucketUsable(natsConnection* bus, const std::string& bucket, int64_t catchUpDays,
                  std::string* err);
