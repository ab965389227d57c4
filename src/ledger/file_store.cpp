// The ledger's operations on the SQLite file: claims, outcomes, the outbox
// and the completed pass, each change one transaction.

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "basics/basics.h"
#include "cli/cli.h"
#include "config/config.h"
#include "ledger/file_sql.h"
#include "ledger/store.h"

namespace file_store {
namespace {

// The crossings this run has met, as one bit each of a fixed table (1 MiB,
// whatever the number of warnings): one met again (a device listed twice)
// is looked up in the file even when no earlier run reached it. A bit that
// another crossing set costs a look, no more. Made by the first claim.
std::unique_ptr<uint64_t[]> metThisRun;
constexpr uint64_t kMetWords = uint64_t{1} << 17;

// A row of the warning table: the crossing it belongs to and what was sent.
bool InsertWarning(const LedgerCrossing& c, int64_t at, std::string_view name, int64_t typeCode,
                   std::string_view message, std::string_view outcome, std::string_view error,
                   std::string* err) {
  static Statement insert = nullptr;
  Statement s = Prepare(&insert,
                        "INSERT INTO warning (at_ns, sn, kind, threshold, "
                        "counted_from, name, type_code, message, outcome, error) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  BindFrom(s, 1, at, c.sn, c.kind, c.threshold, c.countedFrom, name, typeCode, message, outcome);
  if (!error.empty()) Bind(s, 10, error);
  return Run(s, err);
}

bool InsertWarning(const LedgerCrossing& c, const LedgerWarning& w, std::string_view outcome,
                   std::string_view error, std::string* err) {
  return InsertWarning(c, w.atNanos, w.name, w.typeCode, w.message, outcome, error, err);
}

// A later attempt at a kept record.
bool InsertFollowUp(const KeptRecord& k, int64_t at, std::string_view outcome,
                    std::string_view error, std::string* err) {
  LedgerCrossing c{k.sn, k.kind, k.threshold, k.countedFrom};
  return InsertWarning(c, at, k.name, k.typeCode, k.message, outcome, error, err);
}

bool RemoveFromOutbox(const KeptRecord& kept, std::string* err) {
  static Statement remove = nullptr;
  Statement s = Prepare(&remove, "DELETE FROM outbox WHERE id = ?");
  Bind(s, 1, kept.id);
  return Run(s, err);
}

uint64_t CrossingHash(const LedgerCrossing& c) {
  auto h = [](std::string_view text) { return std::hash<std::string_view>()(text); };
  uint64_t hash = h(c.sn);
  for (uint64_t part : {h(c.kind), h(c.countedFrom), static_cast<uint64_t>(c.threshold)}) {
    hash = (hash ^ part) * 0x100000001b3;
  }
  return hash;
}

// Marks the crossing met; true when its bit was set already.
bool MetBefore(const LedgerCrossing& crossing) {
  if (!metThisRun) metThisRun = std::make_unique<uint64_t[]>(kMetWords);
  uint64_t bit = CrossingHash(crossing) % (kMetWords * 64);
  uint64_t& word = metThisRun[bit / 64];
  uint64_t mask = uint64_t{1} << (bit % 64);
  bool met = (word & mask) != 0;
  word |= mask;
  return met;
}

// Binds the crossing's four columns from `first` on.
void BindCrossing(Statement s, int first, const LedgerCrossing& c) {
  BindFrom(s, first, c.sn, c.kind, c.threshold, c.countedFrom);
}

// The record of a claim that a killed run left for the crossing, if any.
bool LeftClaim(const LedgerCrossing& c, std::string* record, bool* found, std::string* err) {
  static Statement select = nullptr;
  Statement s = Prepare(&select,
                        "SELECT record FROM claim WHERE sn = ? AND kind = ? "
                        "AND threshold = ? AND counted_from = ?");
  BindCrossing(s, 1, c);
  *found = false;
  return EachRow(s, err, [&] {
    ReadColumns(s, *record);
    *found = true;
  });
}

bool StoreClaim(const LedgerCrossing& c, std::string_view record, std::string* err) {
  static Statement insert = nullptr;
  Statement s = Prepare(&insert,
                        "INSERT OR REPLACE INTO claim (sn, kind, threshold, counted_from, "
                        "at_ns, record) VALUES (?, ?, ?, ?, ?, ?)");
  BindCrossing(s, 1, c);
  Bind(s, 5, WallNanos());
  BindBlob(s, 6, record);
  return Run(s, err);
}

// With the crossing's outcome, in its transaction.
bool RemoveClaim(const LedgerCrossing& c, std::string* err) {
  static Statement remove = nullptr;
  Statement s = Prepare(&remove,
                        "DELETE FROM claim WHERE sn = ? AND kind = ? AND threshold = ? "
                        "AND counted_from = ?");
  BindCrossing(s, 1, c);
  return Run(s, err);
}

// Whether the crossing got a reply or was kept already, in *settled.
bool Settled(const LedgerCrossing& crossing, bool* settled, std::string* err) {
  static Statement select = nullptr;
  // The condition of the partial index, so that the index serves.
  Statement s = Prepare(&select,
                        "SELECT 1 FROM warning WHERE sn = ? AND kind = ? "
                        "AND threshold = ? AND counted_from = ? "
                        "AND outcome IN ('delivered', 'kept') LIMIT 1");
  BindCrossing(s, 1, crossing);
  *settled = false;
  return EachRow(s, err, [&] { *settled = true; });
}

// Ends the batch after a stall without a trace of it: what it wrote is
// rolled back.
bool AbandonBatch() {
  inStalledBatch = false;
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

// A kept record leaves the outbox; the history says how.
bool LeaveOutbox(const KeptRecord& kept, int64_t atNanos, std::string_view outcome,
                 std::string_view error, std::string* err) {
  Transaction t;
  return t.Begin(err) && RemoveFromOutbox(kept, err) &&
         InsertFollowUp(kept, atNanos, outcome, error, err) && t.Commit(err);
}

// Appends the hashes (LateHash) of the crossings recorded since the last
// completed pass: by this run, and by killed runs before it.
bool RecordedSinceCompleted(std::vector<uint64_t>* hashes, std::string* err) {
  static Statement rows = nullptr;
  Statement s = Prepare(&rows,
                        "SELECT sn, kind, counted_from FROM warning WHERE id > coalesce("
                        "(SELECT value FROM meta WHERE key = 'horizon_id'), 0) "
                        "AND outcome IN ('delivered', 'kept')");
  return EachRow(s, err, [&] {
    std::string sn, kind, from;
    ReadColumns(s, sn, kind, from);
    hashes->push_back(LateHash({sn, kind, 0, from}));
  });
}

// Whether the file keeps late entries: 1 with their table, else 0.
bool LateTables(int64_t* tables, std::string* err) {
  return TryPragmaInt("SELECT count(*) FROM sqlite_master WHERE name = 'late_summary'", tables, err);
}

// The late entries' part of a completed pass, in its transaction, before
// horizon_id moves on: with lateEntries on, the first such pass and the
// first with these points are noted, and the crossings recorded since the
// last completed pass (this run's and killed runs') are summed up as one
// row of hashes; with it off, all of it is forgotten, so that turning it
// on again is quiet.
bool LatePassComplete(int64_t beganNanos, std::string* err) {
  if (!LateOn) {
    int64_t tables = 0;
    if (!LateTables(&tables, err)) return false;
    return tables == 0 ||
           TryExec(
               "DELETE FROM meta WHERE key IN ('late_since_ns', 'points_key', 'points_since_ns'); "
               "DROP TABLE late_summary",
               err);
  }
  static Statement since = nullptr, key = nullptr, insert = nullptr, prune = nullptr;
  Statement s = Prepare(&since, "INSERT OR IGNORE INTO meta (key, value) VALUES ('late_since_ns', ?)");
  Bind(s, 1, beganNanos);
  if (!Run(s, err)) return false;
  s = Prepare(&key, "SELECT value FROM meta WHERE key = 'points_key'");
  std::optional<int64_t> stored;
  if (!EachRow(s, err, [&] { ReadColumns(s, stored.emplace()); })) return false;
  if (stored != LatePointsKey &&
      !TryExec("INSERT OR REPLACE INTO meta (key, value) VALUES ('points_key', " +
                   std::to_string(LatePointsKey) + "), ('points_since_ns', " +
                   std::to_string(beganNanos) + ")",
               err)) {
    return false;
  }
  std::vector<uint64_t> recorded;
  if (!RecordedSinceCompleted(&recorded, err)) return false;
  std::string hashes(reinterpret_cast<const char*>(recorded.data()), recorded.size() * sizeof(uint64_t));
  s = Prepare(&insert, "INSERT OR REPLACE INTO late_summary (pass_ns, hashes) VALUES (?, ?)");
  Bind(s, 1, beganNanos);
  BindBlob(s, 2, hashes);
  if (!Run(s, err)) return false;
  s = Prepare(&prune, "DELETE FROM late_summary WHERE pass_ns < ?");
  Bind(s, 1, beganNanos - kHistoryDays * kNanosPerDay);
  return Run(s, err);
}

// The store's operations (store.h), each change one transaction.
struct FileOps {
  static bool lastPass(std::optional<int64_t>* last, std::string*) {
    *last = file_store::lastPass;
    return true;
  }

  static std::optional<int64_t> horizon() { return file_store::horizon; }

  static bool claim(const LedgerCrossing& crossing, std::string* record, Claim* claim,
                    std::string* err) {
    bool metBefore = MetBefore(crossing);
    *claim = Claim::kMine;
    // The run holds the file alone: a crossing that no earlier run reached
    // and this run has not met is this run's, with no look in the file.
    if (crossing.mayBeRecorded || metBefore) {
      bool settled = false, left = false;
      if (!Settled(crossing, &settled, err)) return false;
      if (settled) {
        *claim = Claim::kSettled;
        return true;
      }
      if (claimsLeft && !LeftClaim(crossing, record, &left, err)) return false;
      if (left) return true;
    }
    return LedgerReadOnly() || StoreClaim(crossing, *record, err);
  }

  static bool delivered(const LedgerCrossing& crossing, const LedgerWarning& warning,
                        std::string* err) {
    Transaction t;
    return t.Begin(err) && InsertWarning(crossing, warning, "delivered", "", err) &&
           RemoveClaim(crossing, err) && t.Commit(err);
  }

  static bool kept(const LedgerCrossing& crossing, const LedgerWarning& warning,
                   std::string_view record, std::string_view error, std::string* err) {
    Transaction t;
    if (!t.Begin(err) || !InsertWarning(crossing, warning, "kept", error, err)) return false;
    static Statement insert = nullptr;
    Statement s = Prepare(&insert, "INSERT INTO outbox (warning_id, record) VALUES (?, ?)");
    Bind(s, 1, static_cast<int64_t>(sqlite3_last_insert_rowid(db)));
    BindBlob(s, 2, record);
    return Run(s, err) && RemoveClaim(crossing, err) && t.Commit(err);
  }

  // After a stall: the rest of the pass in one transaction, committed by
  // keepAll; nothing of it was sent, so a kill loses nothing the next
  // run does not count again.
  static bool claimAll(std::vector<StalledCrossing>* crossings, std::string* err) {
    static Statement begin = nullptr;
    if (!Run(Prepare(&begin, "BEGIN IMMEDIATE"), err)) return false;
    inStalledBatch = true;
    // A crossing met twice in the batch (a device listed twice) is not yet
    // recorded when it is met again.
    std::unordered_set<std::string> claimed;
    for (StalledCrossing& c : *crossings) {
      std::string key = c.sn + '\0' + std::string(c.kind) + '\0' + std::to_string(c.threshold) +
                        '\0' + c.countedFrom;
      c.claim = Claim::kSettled;
      if (claimed.insert(key).second && !claim(c.Crossing(), &c.record, &c.claim, err)) {
        return AbandonBatch();
      }
    }
    return true;
  }

  static bool keepAll(const std::vector<StalledCrossing>& crossings, std::string_view error,
                      std::string* err) {
    for (const StalledCrossing& c : crossings) {
      if (c.claim == Claim::kMine && !kept(c.Crossing(), c.Warning(), c.record, error, err)) {
        return AbandonBatch();
      }
    }
    static Statement commit = nullptr;
    if (!Run(Prepare(&commit, "COMMIT"), err)) return AbandonBatch();
    inStalledBatch = false;
    return true;
  }

  static bool outbox(std::vector<KeptRecord>* kept, std::string* err) {
    static Statement select = nullptr;
    Statement s = Prepare(&select,
                          "SELECT o.id, w.at_ns, o.record, w.sn, w.kind, w.threshold, "
                          "w.counted_from, w.name, w.type_code, w.message "
                          "FROM outbox o JOIN warning w ON w.id = o.warning_id "
                          "ORDER BY o.id");
    kept->clear();
    return EachRow(s, err, [&] {
      KeptRecord k;
      ReadColumns(s, k.id, k.keptNanos, k.record, k.sn, k.kind, k.threshold, k.countedFrom, k.name,
                  k.typeCode, k.message);
      kept->push_back(std::move(k));
    });
  }

  static bool resent(const KeptRecord& kept, int64_t atNanos, std::string* err) {
    return LeaveOutbox(kept, atNanos, "resent", "", err);
  }

  static bool keptAgain(const KeptRecord& kept, int64_t atNanos, std::string_view error,
                        std::string* err) {
    Transaction t;
    return t.Begin(err) && InsertFollowUp(kept, atNanos, "failed again", error, err) &&
           t.Commit(err);
  }

  static bool dropped(const KeptRecord& kept, int64_t atNanos, std::string_view why,
                      std::string* err) {
    return LeaveOutbox(kept, atNanos, "dropped", why, err);
  }

  static bool undeliverable(const LedgerCrossing& crossing, const LedgerWarning& warning,
                            std::string_view error, std::string* err) {
    Transaction t;
    return t.Begin(err) && InsertWarning(crossing, warning, "dropped", error, err) &&
           RemoveClaim(crossing, err) && t.Commit(err);
  }

  static bool passComplete(int64_t beganNanos, std::string* err) {
    Transaction t;
    if (!t.Begin(err) || !LatePassComplete(beganNanos, err)) return false;
    static Statement set = nullptr;
    Statement s = Prepare(&set,
                          "INSERT OR REPLACE INTO meta (key, value) "
                          "VALUES ('last_pass_ns', ?)");
    Bind(s, 1, beganNanos);
    if (!Run(s, err)) return false;
    // What the pass recorded joins the horizon, so that the next run reads
    // only the rows after it.
    static Statement setHorizon = nullptr, setLastId = nullptr;
    std::string setHorizonSql =
        std::string("INSERT OR REPLACE INTO meta (key, value) VALUES ('horizon_ns', (") +
        kLatestCrossing + "))";
    s = Prepare(&setHorizon, setHorizonSql.c_str());
    Bind(s, 1, std::numeric_limits<int64_t>::min());
    if (!Run(s, err)) return false;
    s = Prepare(&setLastId,
                "INSERT OR REPLACE INTO meta (key, value) VALUES "
                "('horizon_id', (SELECT coalesce(max(id), 0) FROM warning))");
    if (!Run(s, err)) return false;
    // Rows come in time order: the scan from the oldest stops at the first
    // row to keep, so pruning costs what it removes. A crossing can be
    // counted again only within catchUpDays (at most 366) of its pass, so 400
    // days of them are more than enough; rows of kept records stay, and so
    // does the last row, so that the ids of new rows stay above horizon_id.
    static Statement prune = nullptr;
    s = Prepare(&prune,
                "DELETE FROM warning WHERE id < COALESCE("
                "(SELECT id FROM warning WHERE at_ns >= ?1 ORDER BY id LIMIT 1), "
                "(SELECT max(id) FROM warning)) "
                "AND id NOT IN (SELECT warning_id FROM outbox)");
    // From the earlier of now and the newest row before this run: a clock
    // far ahead must not prune crossings that the corrected clock meets again.
    int64_t pruneFrom = newestBefore ? std::min(beganNanos, *newestBefore) : beganNanos;
    Bind(s, 1, pruneFrom - kHistoryDays * kNanosPerDay);
    if (!Run(s, err)) return false;
    // A completed pass met every crossing still due: a claim left now is of
    // one that is not (its date moved, its device gone).
    static Statement clearClaims = nullptr;
    if (!Run(Prepare(&clearClaims, "DELETE FROM claim"), err) || !t.Commit(err)) return false;
    // What is left in the log goes into the file and the log is emptied, so
    // that the next run does not read it all again at its start. Without
    // waiting: a reader's snapshot may hold it back, and the next run
    // checkpoints it.
    sqlite3_busy_timeout(db, 0);
    int logPages = 0, copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &logPages, &copied);
    sqlite3_busy_timeout(db, 10'000);
    if (rc == SQLITE_BUSY || copied < logPages) TellHeldBack();
    return true;
  }

  static bool take(KeptRecord*, bool* taken, std::string*) {
    *taken = true;
    return true;
  }

  static bool lateSince(int64_t pointsKey, std::vector<uint64_t>* recorded,
                        std::optional<int64_t>* found, std::string* err) {
    *found = std::nullopt;
    int64_t tables = 0;
    if (!LateTables(&tables, err)) return false;
    if (tables == 0) {
      // Made by the first run with lateEntries on; a dry run makes nothing.
      return LedgerReadOnly() ||
             TryExec(
                 "CREATE TABLE late_summary (pass_ns INTEGER PRIMARY KEY, hashes BLOB NOT NULL)",
                 err);
    }
    static Statement select = nullptr, summary = nullptr;
    Statement s = Prepare(&select,
                          "SELECT key, value FROM meta WHERE key IN "
                          "('late_since_ns', 'points_key', 'points_since_ns')");
    std::optional<int64_t> lateSince, key, pointsSince;
    bool read = EachRow(s, err, [&] {
      std::string name;
      int64_t value = 0;
      ReadColumns(s, name, value);
      (name == "late_since_ns" ? lateSince : name == "points_key" ? key : pointsSince) = value;
    });
    if (!read) return false;
    if (!lateSince || !pointsSince || key != pointsKey) return true;
    int64_t since = std::max(*lateSince, *pointsSince);
    s = Prepare(&summary, "SELECT hashes FROM late_summary WHERE pass_ns >= ?");
    Bind(s, 1, since - kClockSlackNanos);
    read = EachRow(s, err, [&] {
      const void* bytes = sqlite3_column_blob(s, 0);
      size_t count = static_cast<size_t>(sqlite3_column_bytes(s, 0)) / sizeof(uint64_t);
      size_t at = recorded->size();
      recorded->resize(at + count);
      if (count > 0) std::memcpy(recorded->data() + at, bytes, count * sizeof(uint64_t));
    });
    // And what killed runs recorded since the last completed pass.
    if (!read || !RecordedSinceCompleted(recorded, err)) return false;
    *found = since;
    return true;
  }

  static bool history(int64_t sinceNanos, std::vector<HistoryEntry>* entries, std::string* err) {
    static Statement select = nullptr;
    Statement s =
        Prepare(&select,
                "SELECT at_ns, outcome, sn, name, type_code, message, coalesce(error, '') "
                "FROM warning WHERE at_ns >= ? ORDER BY id DESC");
    Bind(s, 1, sinceNanos);
    entries->clear();
    return EachRow(s, err, [&] {
      HistoryEntry e;
      ReadColumns(s, e.atNanos, e.outcome, e.sn, e.name, e.typeCode, e.message, e.error);
      entries->push_back(std::move(e));
    });
  }
};

}  // namespace
}  // namespace file_store

const LedgerStore kFileStore = StoreOf<file_store::FileOps>();
