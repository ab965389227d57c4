// equipwatch --ledger-report: the ledger read, never written, and printed.

#include <time.h>

#include <string>

#include "basics/basics.h"
#include "cli/cli.h"
#include "config/config.h"
#include "console/console.h"
#include "ledger/ledger.h"
#include "ledger/store.h"
#include "listing/listing.h"
#include "util/natsUtil.h"

namespace {

// "YYYY-MM-DD hh:mm:ss.fff" in UTC.
std::string UtcMillis(int64_t nanos) {
  time_t seconds = static_cast<time_t>(nanos / 1'000'000'000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char buf[48];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
  // Milliseconds are appended at offset `n`, the length strftime returned, and are cut, not
  // rounded: 1'999'999'999 ns gives "1970-01-01 00:00:01.999".
  snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(nanos / 1'000'000 % 1000));
  return buf;
}

}  // namespace

void LedgerReport() {
  bool bucket = !GetString("ledger.bucket").empty();
  if (GetString("ledger.path").empty() && !bucket) {
    LedgerStop("--ledger-report: no ledger is set (ledger.path or ledger.bucket)");
  }
  if (bucket) {
    std::string reason;
    url = GetString("nats.url");
    if (!ConnectNats(url, &Nats, &reason, LedgerBusPings())) LedgerStop("nats 连接失败！");
    // InitLedger only notes a bucket's settings, so `Ledger` is still nullptr here; binding needs
    // the connection made just above. It stays nullptr when the bucket does not exist yet.
    InitLedgerBucket();
  }
  std::optional<int64_t> last;
  std::vector<HistoryEntry> history;
  std::vector<KeptRecord> outbox;
  std::string err;
  // Asks the store directly because LedgerLastPass dereferences `Ledger` unchecked; with no store,
  // `last` stays empty and prints as "never".
  if (Ledger && !Ledger->lastPass(&last, &err)) LedgerStop(err);
  Print(TabLine({"last pass began (UTC)", last ? UtcMillis(*last) : "never"}));
  Print("\n");
  // The factor is one day in nanoseconds, the unit of `atNanos`: 2 days would reach back
  // 172'800'000'000'000.
  int64_t since = WallNanos() - ReportDays * 86'400'000'000'000;
  Print(TabLine({"at (UTC)", "outcome", "serialNumber", "deviceName", "type", "message", "error"}));
  if (Ledger) {
    if (!Ledger->history(since, &history, &err)) LedgerStop(err);
    for (const HistoryEntry& e : history) {
      Print(TabLine({UtcMillis(e.atNanos), e.outcome, e.sn, e.name, std::to_string(e.typeCode), e.message,
                  e.error}));
    }
  }
  Print("\n");
  Print(TabLine({"kept since (UTC)", "serialNumber", "kind", "threshold", "deviceName", "type", "message",
              "recordBytes"}));
  // The header is already out, so an absent ledger still prints all three sections, without rows.
  if (Ledger) {
    if (!Ledger->outbox(&outbox, &err)) LedgerStop(err);
    for (const KeptRecord& k : outbox) {
      // A live run has taken this record and will send it itself, so it is not listed as waiting.
      if (k.heldElsewhere) continue;
      Print(TabLine({UtcMillis(k.keptNanos), k.sn, k.kind, std::to_string(k.threshold), k.name,
                  std::to_string(k.typeCode), k.message, std::to_string(k.record.size())}));
    }
  }
}

