#include "ledger/store.h"

#include "cli/cli.h"
#include "config/config.h"
#include "console/console.h"
#include "logger/logger.h"

bool LateOn = false;
int64_t LatePointsKey = 0;

uint64_t LateHash(const LedgerCrossing& c) {
  // FNV-1a: stored in the ledger, so no hash that a library may change.
  uint64_t hash = 0xcbf29ce484222325;
  auto mix = [&](std::string_view text) {
    for (char ch : text) hash = (hash ^ static_cast<unsigned char>(ch)) * 0x100000001b3;
    hash = (hash ^ 0xff) * 0x100000001b3;
  };
  // The date's, whatever its point: a date with any warning recorded owes
  // none (an overdue reminder included).
  mix(c.sn);
  mix(c.kind);
  mix(c.countedFrom);
  return hash;
}

void LedgerStop(const std::string& message) {
  // A report writes no log: before the log stage, an entry would repeat
  // the message on standard error.
  if (Mode != RunMode::kLedgerReport) LOG_SAID(message);
  Fatal(message);
}
