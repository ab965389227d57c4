/*
 * Wraps one shared SQLite connection for the ledger: error texts, cached statements, binding,
 * stepping and transactions. A change begins a Transaction, then for each statement calls Prepare,
 * the binds and Run, and commits last. A failed Prepare gives null, which the binds pass over and
 * Run turns into the stored reason, so callers check once. The connection must be open first,
 * since the helpers use db without testing it.
 */
#include "ledger/file_sql.h"

#include <cerrno>

#include "logger/logger.h"

namespace file_store {

sqlite3* db = nullptr;
std::string path;
std::optional<int64_t> lastPass;
// The lowest value stands for no crossing recorded, so a max with any real time yields that time.
int64_t horizon = std::numeric_limits<int64_t>::min();
std::optional<int64_t> newestBefore;
bool claimsLeft = false;
bool inStalledBatch = false;

namespace {

// Whether the log was found held back by a reader, said once a run.
bool toldHeldBack = false;

std::string prepareFailure;

}  // namespace

std::string SqliteError() {
  std::string error = sqlite3_errmsg(db);
  // The low byte is the primary code: an extended 1544 (8 + 6 * 256) becomes 8, SQLITE_READONLY.
  int code = sqlite3_errcode(db) & 0xff;
  int sysErrno = sqlite3_system_errno(db);
  if (code == SQLITE_FULL || sysErrno == ENOSPC || sysErrno == EDQUOT) {
    return "disk full: " + error;
  }
  if (code == SQLITE_READONLY || code == SQLITE_CANTOPEN || code == SQLITE_PERM ||
      sysErrno == EACCES || sysErrno == EROFS || sysErrno == EPERM) {
    return "cannot write: " + error;
  }
  return error;
}

std::string Failure(std::string_view what) { return "ledger " + path + ": " + std::string(what); }

std::string NotALedger(std::string_view why) {
  return "ledger " + path + " is not an equipwatch ledger (" + std::string(why) +
         "); it is left as it is. To start a new ledger, remove it with its -wal and -shm";
}

bool SqliteFailed(std::string* err) {
  *err = Failure(SqliteError());
  return false;
}

bool TryExec(const std::string& sql, std::string* err) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  *err = Failure(SqliteError());
  return false;
}

bool TryPragmaInt(const char* sql, int64_t* value, std::string* err) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  // A failed prepare keeps its code in rc and skips the step, so one check below covers both
  // calls.
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  *value = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  sqlite3_finalize(s);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return true;
  // A file that SQLite cannot read as a database is no ledger; any other
  // failure is what it is.
  int code = sqlite3_errcode(db) & 0xff;
  *err = code == SQLITE_NOTADB || code == SQLITE_CORRUPT ? NotALedger(sqlite3_errmsg(db))
                                                         : Failure(SqliteError());
  return false;
}

Statement Prepare(Statement* cache, const char* sql) {
  // A failure leaves the cache null, so the next call tries again.
  if (*cache == nullptr &&
      sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, cache,
                         nullptr) != SQLITE_OK) {
    // The error is read before another SQLite call can replace it.
    SqliteFailed(&prepareFailure);
    sqlite3_finalize(*cache);
    *cache = nullptr;
  }
  return *cache;
}

const std::string& PrepareFailure() { return prepareFailure; }

void Bind(Statement s, int i, std::string_view text) {
  if (s != nullptr)
    sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void Bind(Statement s, int i, int64_t value) {
  if (s != nullptr) sqlite3_bind_int64(s, i, value);
}

void BindBlob(Statement s, int i, std::string_view bytes) {
  if (s != nullptr)
    sqlite3_bind_blob(s, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
}

bool Run(Statement s, std::string* err) {
  if (s == nullptr) {
    *err = PrepareFailure();
    return false;
  }
  int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) SqliteFailed(err);
  sqlite3_reset(s);
  // A parameter not bound next time must be NULL: InsertWarning skips parameter 10 for an empty
  // error, and would otherwise repeat the previous row's.
  sqlite3_clear_bindings(s);
  return rc == SQLITE_DONE;
}

std::string ColumnText(Statement s, int i) {
  const void* data = sqlite3_column_blob(s, i);
  int size = sqlite3_column_bytes(s, i);
  // A length is given, so zero bytes inside the value survive; NULL becomes an empty string.
  return data ? std::string(static_cast<const char*>(data), size) : "";
}

bool Transaction::Begin(std::string* err) {
  // open_ stays false here, so neither Commit nor the destructor ends the batch's outer
  // transaction.
  if (inStalledBatch) return true;
  static Statement begin = nullptr;
  open_ = Run(Prepare(&begin, "BEGIN IMMEDIATE"), err);
  return open_;
}

Transaction::~Transaction() {
  if (open_) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Transaction::Commit(std::string* err) {
  if (!open_) return true;
  static Statement commit = nullptr;
  // On failure open_ stays true, so the destructor still rolls back.
  if (!Run(Prepare(&commit, "COMMIT"), err)) return false;
  open_ = false;
  return true;
}

void TellHeldBack() {
  if (toldHeldBack) return;
  toldHeldBack = true;
  LOG("ledger " + path + ": a reader's open transaction holds the log back; "
      "it is checkpointed once the reader is done, by this run or the next");
}

}  // namespace file_store
