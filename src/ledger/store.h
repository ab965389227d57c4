#pragma once

// The two stores of the ledger behind its operations (ledger.h): the SQLite
// file (ledger.cpp) and the JetStream key-value bucket (bucket.cpp). Private
// to the module.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ledger/ledger.h"

struct LedgerStore {
  std::optional<int64_t> (*lastPass)();
  std::optional<int64_t> (*horizon)();
  Claim (*claim)(const LedgerCrossing&, std::string* record);
  void (*claimAll)(std::vector<StalledCrossing>*);
  void (*keepAll)(const std::vector<StalledCrossing>&, std::string_view error);
  void (*delivered)(const LedgerCrossing&, const LedgerWarning&);
  void (*kept)(const LedgerCrossing&, const LedgerWarning&, std::string_view record,
               std::string_view error);
  void (*undeliverable)(const LedgerCrossing&, const LedgerWarning&, std::string_view error);
  std::vector<KeptRecord> (*outbox)();
  bool (*take)(KeptRecord*);
  void (*resent)(const KeptRecord&, int64_t atNanos);
  void (*keptAgain)(const KeptRecord&, int64_t atNanos, std::string_view error);
  void (*dropped)(const KeptRecord&, int64_t atNanos, std::string_view why);
  void (*passComplete)(int64_t beganNanos);
  std::vector<HistoryEntry> (*history)(int64_t sinceNanos);  // newest first
  // LedgerLateSince, with the hashes (LateHash) of the crossings recorded
  // since then; nullptr where late entries are not kept.
  std::optional<int64_t> (*lateSince)(int64_t pointsKey, std::vector<uint64_t>* recorded);
};

// The hash of a crossing's date (serial number, kind, date text; not its
// point) in the summaries of late entries: the same from run to run, as
// they are stored.
uint64_t LateHash(const LedgerCrossing& crossing);

// Set by LedgerLateSince: passComplete notes the pass in the summaries.
extern bool LateOn;
extern int64_t LatePointsKey;

extern const LedgerStore kFileStore;
extern const LedgerStore kBucketStore;

// Reads ledger.replicas and notes `bucket` for InitLedgerBucket; a bad
// replicas setting makes a fatal stop.
void PrepareBucket(const std::string& bucket);

// CheckLedger for a bucket: "" when it does not exist or holds a ledger of
// this program, else why not. Writes nothing.
std::string BucketProblem(const std::string& bucket);
