#pragma once

// The file store's connection and its SQLite helpers, shared by its
// opening (file_open.cpp) and its operations (file_store.cpp). Private to
// the module.

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace file_store {

// The file store's connection and its file.
extern sqlite3* db;
extern std::string path;

inline constexpr int64_t kNanosPerDay = 86'400'000'000'000;
inline constexpr int64_t kHistoryDays = 400;
// Wall clocks step back a little now and then: the horizon is moved on by
// this much, so that a crossing reached just after it is still looked up.
inline constexpr int64_t kClockSlackNanos = 60'000'000'000;

// The latest at_ns of a crossing's row: from meta (horizon_ns, up to the
// row horizon_id) and from the rows after horizon_id.
inline constexpr const char* kLatestCrossing =
    "SELECT max(coalesce((SELECT value FROM meta WHERE key = 'horizon_ns'), ?1), "
    "coalesce((SELECT max(at_ns) FROM warning WHERE id > coalesce("
    "(SELECT value FROM meta WHERE key = 'horizon_id'), 0) "
    "AND outcome IN ('delivered', 'kept')), ?1))";

// What the ledger knew at the start (ReadStart): the last pass, the
// horizon (see LedgerHorizon), the at_ns of the last row written before
// this run, and whether a killed run left claims.
extern std::optional<int64_t> lastPass;
extern int64_t horizon;
extern std::optional<int64_t> newestBefore;
extern bool claimsLeft;

// Whether the crossings kept after a stall are being written in one
// transaction (claimAll to keepAll): the changes inside it make
// none of their own.
extern bool inStalledBatch;

using Statement = sqlite3_stmt*;

// SQLite's error, said as what it means for the operator: a file or
// directory the run may not write, a full disk, or SQLite's own text.
std::string SqliteError();

// "ledger <path>: <what>", the form of every failure of the open file.
std::string Failure(std::string_view what);

// Why the database is no ledger of this program, said as the stop says it.
std::string NotALedger(std::string_view why);

// False, with Failure(SqliteError()) in *err: an SQLite failure in
// mid-run, which the front makes the ledger's stop (a run that cannot
// record what it sent must not pass for one that did).
bool SqliteFailed(std::string* err);

// Runs `sql`; false with Failure(SqliteError()) in *err when it fails.
bool TryExec(const std::string& sql, std::string* err);

// One number that `sql` reads (0 without a row); false with the reason in
// *err when it fails (a file that SQLite cannot read is no ledger).
bool TryPragmaInt(const char* sql, int64_t* value, std::string* err);

// Prepared once, reset after each use. Null when it cannot be prepared: the
// binds skip it, and its Run or EachRow fails with the reason, so that a
// change is written as a plain row of binds and one check.
Statement Prepare(Statement* cache, const char* sql);

// The bound texts and bytes outlive the statement's run: no copies.
void Bind(Statement s, int i, std::string_view text);
void Bind(Statement s, int i, int64_t value);
void BindBlob(Statement s, int i, std::string_view bytes);

// Binds `values` to the parameters from `first` on, in their order.
template <typename... Values>
void BindFrom(Statement s, int first, const Values&... values) {
  (Bind(s, first++, values), ...);
}

// Steps a statement that returns no row, then resets it; false, with the
// failure in *err, when it fails.
bool Run(Statement s, std::string* err);

// Why the last Prepare that returned null failed.
const std::string& PrepareFailure();

// Calls `each` for every row of a statement that returns rows, then resets
// it; false, with the failure in *err, when it fails.
template <typename Each>
bool EachRow(Statement s, std::string* err, Each each) {
  if (s == nullptr) {
    *err = PrepareFailure();
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) each();
  if (rc != SQLITE_DONE) SqliteFailed(err);
  sqlite3_reset(s);
  return rc == SQLITE_DONE;
}

std::string ColumnText(Statement s, int i);

// Reads the current row's columns, from 0 on, into `columns` in their
// order: an int64_t as SQLite's integer, a std::string as the column's
// bytes (ColumnText).
inline void ReadColumn(Statement s, int i, int64_t* value) { *value = sqlite3_column_int64(s, i); }
inline void ReadColumn(Statement s, int i, std::string* text) { *text = ColumnText(s, i); }
template <typename... Columns>
void ReadColumns(Statement s, Columns&... columns) {
  int i = 0;
  (ReadColumn(s, i++, &columns), ...);
}

// Every change is one transaction; a warning makes one, so its two
// statements are prepared once like the others. One begun and not
// committed is rolled back when it goes out of scope: a change that failed
// half-way leaves nothing. Inside the batch after a stall (inStalledBatch)
// it is a part of the batch's and does nothing of its own.
class Transaction {
 public:
  ~Transaction();
  bool Begin(std::string* err);
  bool Commit(std::string* err);

 private:
  bool open_ = false;
};

// Says, once a run, that a reader's snapshot holds the log back.
void TellHeldBack();

}  // namespace file_store
