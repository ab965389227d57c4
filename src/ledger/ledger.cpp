// The ledger's front: its settings and stages, and the operations that
// every store shares (a dry run records nothing) before they reach the
// store in use.

#include "ledger/ledger.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>
#include <vector>

#include "cli/cli.h"
#include "config/config.h"
#include "ledger/store.h"

const LedgerStore* Ledger = nullptr;
int64_t CatchUpDays = 30;

namespace {

// ledger.catchUpDays; nothing, with the stop's message in `problem`, when
// it is no whole number of days from 1 to 366.
std::optional<int64_t> CatchUpDaysSetting(std::string* problem) {
  YAML::Node node = GetNode("ledger.catchUpDays");
  if (!node.IsDefined() || node.IsNull()) return 30;
  std::optional<int64_t> days = WholeNumberSetting(node, 1, 366);
  if (!days) *problem = "ledger.catchUpDays must be a whole number from 1 to 366, not \"" + WrittenValue(node) + "\"";
  return days;
}

}  // namespace

bool CheckLedger(natsConnection* bus, std::string* err) {
  std::string path = GetString("ledger.path");
  std::string bucket = GetString("ledger.bucket");
  if (!path.empty() && !bucket.empty()) {
    *err = "ledger.path and ledger.bucket are both set";
    return false;
  }
  std::optional<int64_t> days = CatchUpDaysSetting(err);
  if (!days) return false;
  return !bucket.empty() ? BucketUsable(bus, bucket, *days, err) : FileUsable(path, err);
}

void InitLedger() {
  std::string path = GetString("ledger.path");
  std::string bucket = GetString("ledger.bucket");
  if (path.empty() && bucket.empty()) return;
  if (!path.empty() && !bucket.empty()) {
    LedgerStop("ledger.path and ledger.bucket are both set: a ledger is a file or "
               "a bucket, not both");
  }
  std::string problem;
  std::optional<int64_t> days = CatchUpDaysSetting(&problem);
  if (!days) LedgerStop(problem);
  CatchUpDays = *days;
  if (!bucket.empty()) {
    // Opened once the bus is connected (InitLedgerBucket).
    if (!PrepareBucket(bucket, CatchUpDays, &problem)) LedgerStop(problem);
    return;
  }
  // In a dry run, none yet: the first run creates it, and counts as
  // without a ledger.
  bool opened = false;
  if (!OpenFileStore(path, &opened, &problem)) LedgerStop(problem);
  if (opened) Ledger = &kFileStore;
}

void InitLedgerBucket() {
  if (!BucketPrepared()) return;
  bool bound = false;
  std::string problem;
  if (!BindBucket(&bound, &problem)) LedgerStop(problem);
  if (bound) Ledger = &kBucketStore;
}

namespace {

// A dry run records nothing: every operation that writes is skipped here.
bool Recording() { return !LedgerReadOnly(); }

}  // namespace

// The stores report a failure; the front stops the run on it (ledger.h).

std::optional<int64_t> LedgerLastPass() {
  std::optional<int64_t> last;
  std::string err;
  if (!Ledger->lastPass(&last, &err)) LedgerStop(err);
  return last;
}
std::optional<int64_t> LedgerHorizon() { return Ledger->horizon(); }
Claim LedgerClaim(const LedgerCrossing& crossing, std::string* record) {
  // A dry run records no claim: a crossing met again (a device listed
  // twice) is not shown again, as a real run would find its own claim.
  if (!Recording()) {
    static std::unordered_set<std::string> shown;
    std::string key = std::string(crossing.sn) + '\0' + std::string(crossing.kind) + '\0' +
                      std::to_string(crossing.threshold) + '\0' + std::string(crossing.countedFrom);
    if (!shown.insert(key).second) return Claim::kSettled;
  }
  Claim claim = Claim::kSettled;
  std::string err;
  if (!Ledger->claim(crossing, record, &claim, &err)) LedgerStop(err);
  return claim;
}

void LedgerClaimAll(std::vector<StalledCrossing>* crossings) {
  std::string err;
  if (Recording() && !Ledger->claimAll(crossings, &err)) LedgerStop(err);
}
void LedgerKeepAll(const std::vector<StalledCrossing>& crossings, std::string_view error) {
  std::string err;
  if (Recording() && !Ledger->keepAll(crossings, error, &err)) LedgerStop(err);
}

void LedgerDelivered(const LedgerCrossing& crossing, const LedgerWarning& warning) {
  std::string err;
  if (Recording() && !Ledger->delivered(crossing, warning, &err)) LedgerStop(err);
}
void LedgerKept(const LedgerCrossing& crossing, const LedgerWarning& warning,
                std::string_view record, std::string_view error) {
  std::string err;
  if (Recording() && !Ledger->kept(crossing, warning, record, error, &err)) LedgerStop(err);
}
std::vector<KeptRecord> LedgerOutbox() {
  std::vector<KeptRecord> kept;
  std::string err;
  if (!Ledger->outbox(&kept, &err)) LedgerStop(err);
  return kept;
}
bool LedgerTake(KeptRecord* kept) {
  bool taken = true;
  std::string err;
  if (Recording() && !Ledger->take(kept, &taken, &err)) LedgerStop(err);
  return taken;
}
void LedgerResent(const KeptRecord& kept, int64_t atNanos) {
  std::string err;
  if (Recording() && !Ledger->resent(kept, atNanos, &err)) LedgerStop(err);
}
void LedgerKeptAgain(const KeptRecord& kept, int64_t atNanos, std::string_view error) {
  std::string err;
  if (Recording() && !Ledger->keptAgain(kept, atNanos, error, &err)) LedgerStop(err);
}
void LedgerDropped(const KeptRecord& kept, int64_t atNanos, std::string_view why) {
  std::string err;
  if (Recording() && !Ledger->dropped(kept, atNanos, why, &err)) LedgerStop(err);
}
void LedgerUndeliverable(const LedgerCrossing& crossing, const LedgerWarning& warning,
                         std::string_view error) {
  std::string err;
  if (Recording() && !Ledger->undeliverable(crossing, warning, error, &err)) LedgerStop(err);
}
void LedgerPassComplete(int64_t beganNanos) {
  std::string err;
  if (Recording() && !Ledger->passComplete(beganNanos, &err)) LedgerStop(err);
}

namespace {

// The hashes of the summary, open addressing over lines of eight slots (one
// cache line): a look-up reads one line, rarely two, for a million
// crossings as for a hundred. 0 marks a free slot (a hash of 0 is stored as
// 1); a line is filled from its start, so a free slot ends the look-up.
// Without it (a std::unordered_set with reserve): +546 instructions/row (+32 %), wall +131 %.
constexpr size_t kLineSlots = 8;
struct alignas(64) Line {
  uint64_t slot[kLineSlots];
};

struct RecordedTable {
  std::unique_ptr<Line[], decltype(&std::free)> lines{nullptr, &std::free};
  size_t mask = 0;  // lines - 1; no table when `lines` is empty
  // The line a hash starts at: from its high bits, which FNV mixes best.
  size_t Start(uint64_t hash) const { return static_cast<size_t>((hash * 0x9e3779b97f4a7c15) >> 32) & mask; }
};
RecordedTable recorded;

// Lines for `count` hashes, at most six in eight slots full; on huge pages
// where the kernel has them (a few TLB entries for the whole table).
// Without the huge pages: +0 instructions/row (+0.0 %), wall +7 %.
void MakeTable(size_t count) {
  size_t lines = 2;
  while (lines * 6 < count) lines *= 2;
  size_t bytes = lines * sizeof(Line);
  constexpr size_t kHugePage = 2 << 20;
  void* memory = std::aligned_alloc(bytes >= kHugePage ? kHugePage : alignof(Line),
                                    bytes >= kHugePage ? (bytes + kHugePage - 1) & ~(kHugePage - 1) : bytes);
  if (memory == nullptr) throw std::bad_alloc();
  if (bytes >= kHugePage) madvise(memory, bytes, MADV_HUGEPAGE);
  std::memset(memory, 0, bytes);
  recorded.lines.reset(static_cast<Line*>(memory));
  recorded.mask = lines - 1;
}

// A hash as the table holds it: 0 marks a free slot.
uint64_t Held(uint64_t hash) { return hash == 0 ? 1 : hash; }

// The slot that holds `hash`, or the free one where it would go.
uint64_t& Probe(uint64_t hash) {
  for (size_t at = recorded.Start(hash);; at = (at + 1) & recorded.mask) {
    for (uint64_t& slot : recorded.lines[at].slot) {
      if (slot == hash || slot == 0) return slot;
    }
  }
}

}  // namespace

std::optional<int64_t> LedgerLateSince(int64_t pointsKey) {
  LateOn = true;
  LatePointsKey = pointsKey;
  std::vector<uint64_t> hashes;
  std::optional<int64_t> since;
  std::string err;
  if (Ledger->lateSince && !Ledger->lateSince(pointsKey, &hashes, &since, &err)) LedgerStop(err);
  MakeTable(hashes.size());
  // The lines of the hashes a few ahead are fetched while one is placed:
  // each placing is a miss in a table larger than the caches.
  // Without it: -19 instructions/row (-1 %), wall +17 %.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (i + kAhead < hashes.size()) {
      __builtin_prefetch(&recorded.lines[recorded.Start(Held(hashes[i + kAhead]))], 1);
    }
    uint64_t hash = Held(hashes[i]);
    Probe(hash) = hash;
  }
  return since;
}

bool LedgerRecordedBefore(const LedgerCrossing& crossing) {
  if (!recorded.lines) return false;
  uint64_t hash = Held(LateHash(crossing));
  return Probe(hash) == hash;
}

BusPings LedgerBusPings() {
  if (GetString("ledger.bucket").empty()) return {};
  return {2000, 2};
}
