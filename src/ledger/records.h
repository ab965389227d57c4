#pragma once

// The records the ledger keeps and hands out, shared by its front
// (ledger.h) and its stores (store.h).

#include <cstdint>
#include <string>
#include <string_view>

// What identifies a crossing: serial number, kind ("use", "verification",
// "calibration"), threshold and the date text it was counted from.
// mayBeRecorded: false when the count had not reached the threshold at
// LedgerHorizon, so that no earlier run can have sent it.
struct LedgerCrossing {
  std::string_view sn;
  std::string_view kind;
  int64_t threshold = 0;
  std::string_view countedFrom;
  bool mayBeRecorded = true;
};

// A warning as the history keeps it.
struct LedgerWarning {
  int64_t atNanos = 0;  // T_Ut, nanoseconds since the Unix epoch
  std::string_view sn;
  std::string_view name;
  int64_t typeCode = 0;
  std::string_view message;
};

// A record waiting in the outbox, with the crossing it belongs to.
struct KeptRecord {
  int64_t id = 0;
  int64_t keptNanos = 0;  // when it was first kept
  std::string record;     // the encoded T_Warning, sent again byte for byte
  std::string sn, kind, countedFrom, name, message;
  int64_t threshold = 0;
  int64_t typeCode = 0;
  uint64_t revision = 0;  // the bucket's revision of the entry
  bool heldElsewhere = false;  // a bucket's: taken by a live run, for it to send
};

// What a claim found.
enum class Claim {
  kMine,       // this run sends it
  kSettled,    // sent with a reply, kept or given up already
  kElsewhere,  // another run holds it (a bucket's live claim): not sent here
};

// A crossing kept without a request after a stall (LedgerClaimAll), with
// its texts, owned: the pass's row is gone by the time it is written.
struct StalledCrossing {
  std::string sn, countedFrom, name, message, record;
  std::string_view kind;
  int64_t threshold = 0, typeCode = 0, atNanos = 0;
  bool mayBeRecorded = true;
  Claim claim = Claim::kSettled;  // set by LedgerClaimAll
  LedgerCrossing Crossing() const { return {sn, kind, threshold, countedFrom, mayBeRecorded}; }
  LedgerWarning Warning() const { return {atNanos, sn, name, typeCode, message}; }
};

// A warning of the history: what was sent or kept, and how it went.
struct HistoryEntry {
  int64_t atNanos = 0;  // T_Ut, or the instant of a later attempt
  std::string outcome;  // delivered, kept, failed again, resent, dropped
  std::string sn, name, message, error;
  int64_t typeCode = 0;
};
