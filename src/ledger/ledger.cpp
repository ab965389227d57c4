#include "ledger/ledger.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_set>
#include <vector>

#include "cli/cli.h"
#include "config/config.h"
#include "ledger/schema.h"  // kLedgerSchema, from share/ledger-schema.sql
#include "ledger/store.h"
#include "listing/listing.h"
#include "console/console.h"
#include "logger/logger.h"
#include "util/natsUtil.h"

const LedgerStore* Ledger = nullptr;
int64_t CatchUpDays = 30;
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

namespace {

// The file store's connection.
sqlite3* db = nullptr;

constexpr int kApplicationId = 0x45574c4c;  // "EWLL"
constexpr int kSchemaVersion = 1;
constexpr int64_t kNanosPerDay = 86'400'000'000'000;
constexpr int64_t kHistoryDays = 400;
// Wall clocks step back a little now and then: the horizon is moved on by
// this much, so that a crossing reached just after it is still looked up.
constexpr int64_t kClockSlackNanos = 60'000'000'000;

// The latest at_ns of a crossing's row: from meta (horizon_ns, up to the
// row horizon_id) and from the rows after horizon_id.
constexpr const char* kLatestCrossing =
    "SELECT max(coalesce((SELECT value FROM meta WHERE key = 'horizon_ns'), ?1), "
    "coalesce((SELECT max(at_ns) FROM warning WHERE id > coalesce("
    "(SELECT value FROM meta WHERE key = 'horizon_id'), 0) "
    "AND outcome IN ('delivered', 'kept')), ?1))";

// The log is checkpointed, passively, once it holds this many pages (of
// 1 KiB): a pass of millions of warnings keeps a log of about a megabyte.
constexpr int kCheckpointPages = 1000;

std::string path;
std::optional<int64_t> lastPass;
// See LedgerHorizon; read at the start.
int64_t horizon = std::numeric_limits<int64_t>::min();
// The at_ns of the last row written before this run; nothing when none.
std::optional<int64_t> newestBefore;
// The crossings this run has met, as one bit each of a fixed table (1 MiB,
// whatever the number of warnings): one met again (a device listed twice)
// is looked up in the file even when no earlier run reached it. A bit that
// another crossing set costs a look, no more.
std::vector<uint64_t> metThisRun(uint64_t{1} << 17);
// Whether the log was found held back by a reader, said once a run.
bool toldHeldBack = false;
// Whether the ledger has the claim table (a dry run may read one made
// before it), and whether a killed run left rows in it.
bool claimTable = false;
bool claimsLeft = false;

using Statement = sqlite3_stmt*;

[[noreturn]] void Failed(std::string_view what) {
  std::string message = "ledger " + path + ": " + std::string(what);
  LOG_SAID(message);
  Fatal(message);
}

// SQLite's error, said as what it means for the operator: a file or
// directory the run may not write, a full disk, or SQLite's own text.
std::string SqliteError() {
  std::string error = sqlite3_errmsg(db);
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

[[noreturn]] void SqliteFailed() { Failed(SqliteError()); }

[[noreturn]] void NotALedger(std::string_view why) {
  Fatal("ledger " + path + " is not an equipwatch ledger (" + std::string(why) +
        "); it is left as it is. To start a new ledger, remove it with its -wal and -shm");
}

// An errno of the file system, said as SqliteError says it.
[[noreturn]] void SystemFailed(std::string_view what, int error) {
  std::string reason = strerror(error);
  if (error == ENOSPC || error == EDQUOT) reason = "disk full: " + reason;
  if (error == EACCES || error == EROFS || error == EPERM) reason = "cannot write: " + reason;
  Fatal("ledger " + std::string(what) + ": " + reason);
}

void Exec(const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    SqliteFailed();
  }
}

// Prepared once, reset after each use.
Statement Prepare(Statement* cache, const char* sql) {
  if (*cache == nullptr &&
      sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, cache,
                         nullptr) != SQLITE_OK) {
    SqliteFailed();
  }
  return *cache;
}

// The bound texts and bytes outlive the statement's run: no copies.
void Bind(Statement s, int i, std::string_view text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()),
                    SQLITE_STATIC);
}

void Bind(Statement s, int i, int64_t value) { sqlite3_bind_int64(s, i, value); }

void BindBlob(Statement s, int i, std::string_view bytes) {
  sqlite3_bind_blob(s, i, bytes.data(), static_cast<int>(bytes.size()),
                    SQLITE_STATIC);
}

// Steps a statement that returns no row, then resets it.
void Run(Statement s) {
  int rc = sqlite3_step(s);
  std::string error = rc == SQLITE_DONE ? "" : SqliteError();
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) Failed(error);
}

// Calls `each` for every row of a statement that returns rows, then resets
// it; an SQLite failure makes the ledger's fatal stop.
template <typename Each>
void EachRow(Statement s, Each each) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) each();
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) SqliteFailed();
}

std::string ColumnText(Statement s, int i) {
  const void* data = sqlite3_column_blob(s, i);
  int size = sqlite3_column_bytes(s, i);
  return data ? std::string(static_cast<const char*>(data), size) : "";
}

// A file that SQLite cannot read as a database is no ledger; any other
// failure is what it is.
[[noreturn]] void ReadFailed() {
  int code = sqlite3_errcode(db) & 0xff;
  if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) NotALedger(sqlite3_errmsg(db));
  Fatal("ledger " + path + ": " + SqliteError());
}

int64_t PragmaInt(const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) ReadFailed();
  int rc = sqlite3_step(s);
  int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) ReadFailed();
  return value;
}

// Whether the crossings kept after a stall are being written in one
// transaction (FileClaimAll to FileKeepAll): the changes inside it make
// none of their own.
bool inStalledBatch = false;

// Every change is one transaction; a warning makes one, so its two
// statements are prepared once like the others.
class Transaction {
 public:
  Transaction() {
    if (inStalledBatch) {
      committed_ = true;
      return;
    }
    static Statement begin = nullptr;
    Run(Prepare(&begin, "BEGIN IMMEDIATE"));
  }
  ~Transaction() {
    if (!committed_) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void Commit() {
    if (committed_) return;
    static Statement commit = nullptr;
    Run(Prepare(&commit, "COMMIT"));
    committed_ = true;
  }

 private:
  bool committed_ = false;
};

// Refuses, before SQLite reads or writes it, a file that does not start as
// an SQLite database does: an empty one too, which SQLite would take for a
// new database and fill, losing what the ledger held.
// Why the file is no ledger, or "" when it may be one (errno set for a
// read that failed: "read").
std::string HeaderProblem(int fd) {
  static constexpr char kMagic[] = "SQLite format 3";  // and its NUL
  char head[sizeof kMagic] = {};
  ssize_t n = pread(fd, head, sizeof head, 0);
  if (n < 0) return "read";
  if (n == 0) return "an empty file";
  if (n < static_cast<ssize_t>(sizeof head) || std::memcmp(head, kMagic, sizeof head) != 0) {
    return "not an SQLite database";
  }
  return "";
}

void CheckHeader(int fd) {
  std::string problem = HeaderProblem(fd);
  if (problem == "read") SystemFailed(path, errno);
  if (!problem.empty()) NotALedger(problem);
}

// Why the database is no ledger of this program, or "".
std::string SchemaProblem(int64_t applicationId, int64_t version, int64_t objects) {
  if (applicationId == 0 && version == 0 && objects == 0) {
    return "an SQLite database without the ledger's tables";
  }
  if (applicationId != kApplicationId) return "another application's database";
  if (version > kSchemaVersion) {
    return "schema version " + std::to_string(version) + ", newer than this program's " +
           std::to_string(kSchemaVersion);
  }
  if (version < 1) return "no schema version";
  // Version 1 is the first: later versions migrate here, in a transaction.
  return "";
}

// Checks that the database is a ledger of this program.
void CheckSchema() {
  int64_t applicationId = PragmaInt("PRAGMA application_id");
  int64_t version = PragmaInt("PRAGMA user_version");
  int64_t objects = PragmaInt("SELECT count(*) FROM sqlite_master");
  std::string problem = SchemaProblem(applicationId, version, objects);
  if (!problem.empty()) NotALedger(problem);
}

// Why a run could not open, create or write the files of the ledger at
// `path` (the directory, the database, its lock, log and shared memory),
// or "" when it could; looks without creating or opening any of them, so
// that --check and --dry-run meet what the run will meet, at once.
std::string FilesProblem() {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  auto because = [](const std::string& what, int error) {
    std::string reason = strerror(error);
    if (error == EACCES || error == EROFS || error == EPERM) reason = "cannot write: " + reason;
    return what + ": " + reason;
  };
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return because("directory " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return "directory " + dir + ": not a directory";
  const std::string files[] = {path, path + ".lock", path + "-wal", path + "-shm"};
  bool allThere = true;
  for (const std::string& file : files) {
    if (stat(file.c_str(), &st) != 0) {
      if (errno != ENOENT) return because(file, errno);
      allThere = false;
      continue;
    }
    // A FIFO or a directory would hold the run, or stop it in SQLite.
    if (!S_ISREG(st.st_mode)) return file + ": not a regular file";
    if (faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0) return because(file, errno);
  }
  // A file that is not there yet is made in the directory.
  if (!allThere && faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return because("directory " + dir, errno);
  }
  return "";
}

// For --check: why the file at `path` cannot serve as this run's ledger,
// or "" when it can; nothing is written or created.
std::string FileProblem() {
  if (std::string files = FilesProblem(); !files.empty()) return files;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return "";  // the first run creates it
  if (fd < 0) return strerror(errno);
  struct stat st;
  std::string problem = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ? "not a regular file"
                                                                     : HeaderProblem(fd);
  if (problem == "read") problem = strerror(errno);
  close(fd);
  if (!problem.empty()) return "not an equipwatch ledger (" + problem + ")";
  sqlite3* reader = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr);
  int64_t values[3] = {};
  const char* queries[3] = {"PRAGMA application_id", "PRAGMA user_version",
                            "SELECT count(*) FROM sqlite_master"};
  for (int i = 0; i < 3 && rc == SQLITE_OK; ++i) {
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(reader, queries[i], -1, &s, nullptr);
    if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
      values[i] = sqlite3_column_int64(s, 0);
      rc = SQLITE_OK;
    }
    sqlite3_finalize(s);
  }
  if (rc != SQLITE_OK) problem = sqlite3_errmsg(reader);
  sqlite3_close(reader);
  if (!problem.empty()) return problem;
  problem = SchemaProblem(values[0], values[1], values[2]);
  if (!problem.empty()) return "not an equipwatch ledger (" + problem + ")";
  // Held by a run: its lock taken, on the lock file or (a run of the
  // previous release) on the ledger itself. The lock file is not created
  // here, and FilesProblem found it a regular file, so the open does not
  // block.
  for (const std::string& file : {path + ".lock", path}) {
    int lock = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (lock < 0) continue;
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) problem = "in use by another run of equipwatch";
    close(lock);
  }
  return problem;
}

// Makes a new ledger at `path` so that no crash leaves a file there that is
// no ledger: its tables are written and synced under a temporary name
// beside it, which is then linked into place (never over a file that
// appeared meanwhile). Called under the run's lock.
void CreateLedger() {
  std::string temp = path + ".new-" + std::to_string(getpid());
  unlink(temp.c_str());  // left by a run of this pid that crashed
  sqlite3* fresh = nullptr;
  int rc = sqlite3_open_v2(temp.c_str(), &fresh,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Small pages: a warning changes a few rows, and every changed page is
  // written to the log and checksummed at each commit.
  std::string sql = "PRAGMA page_size = 1024; PRAGMA synchronous = FULL; BEGIN; " +
                    std::string(kLedgerSchema) +
                    "; PRAGMA application_id = " + std::to_string(kApplicationId) +
                    "; PRAGMA user_version = " + std::to_string(kSchemaVersion) +
                    "; COMMIT; PRAGMA journal_mode = WAL;";
  if (rc == SQLITE_OK) rc = sqlite3_exec(fresh, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    db = fresh;
    std::string error = SqliteError();
    unlink(temp.c_str());
    Fatal("ledger " + path + ": " + error);
  }
  sqlite3_close(fresh);
  int linked = link(temp.c_str(), path.c_str());
  int error = errno;
  unlink(temp.c_str());
  if (linked != 0 && error != EEXIST) SystemFailed(path, error);
}

// Commits a write, so that a ledger that opens but cannot be written (a
// log file of another user, a full disk) stops the run before anything is
// sent rather than after.
void ProveWritable() {
  Transaction t;
  static Statement set = nullptr;
  Statement s = Prepare(&set,
                        "INSERT OR REPLACE INTO meta (key, value) VALUES ('opened_ns', ?)");
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  Bind(s, 1, now.tv_sec * 1'000'000'000LL + now.tv_nsec);
  Run(s);
  t.Commit();
}

void TellHeldBack() {
  if (toldHeldBack) return;
  toldHeldBack = true;
  LOG("ledger " + path + ": a reader's open transaction holds the log back; "
      "it is checkpointed once the reader is done, by this run or the next");
}

// After each commit: the log is checkpointed once it is large, passively,
// so that a commit never waits for a reader. A reader's snapshot holds the
// log back: the run goes on, and says so once.
int OnCommit(void*, sqlite3* handle, const char* name, int pages) {
  if (pages < kCheckpointPages) return SQLITE_OK;
  int logPages = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(handle, name, SQLITE_CHECKPOINT_PASSIVE, &logPages,
                                     &copied);
  if (rc == SQLITE_OK && copied < logPages) TellHeldBack();
  return SQLITE_OK;
}

// Reads what the ledger knows at the start: the last pass, the newest
// record, and the horizon.
void ReadStart() {
  static Statement get = nullptr;
  Statement s = Prepare(&get, "SELECT value FROM meta WHERE key = 'last_pass_ns'");
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) lastPass = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) SqliteFailed();

  static Statement newest = nullptr;
  s = Prepare(&newest, "SELECT at_ns FROM warning ORDER BY id DESC LIMIT 1");
  rc = sqlite3_step(s);
  if (rc == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL) {
    newestBefore = sqlite3_column_int64(s, 0);
  }
  sqlite3_reset(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) SqliteFailed();

  // What the completed passes left is summed up in meta; only the rows of
  // runs since (killed ones) are read.
  static Statement latest = nullptr;
  s = Prepare(&latest, kLatestCrossing);
  Bind(s, 1, horizon);
  rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) horizon = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) SqliteFailed();
  // A killed run's claims are crossings it reached, recorded or not.
  claimTable = PragmaInt("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'claim'") > 0;
  if (claimTable) {
    claimsLeft = PragmaInt("SELECT count(*) FROM claim") > 0;
    if (claimsLeft) horizon = std::max(horizon, PragmaInt("SELECT max(at_ns) FROM claim"));
  }
  if (horizon != std::numeric_limits<int64_t>::min()) {
    horizon = horizon > std::numeric_limits<int64_t>::max() - kClockSlackNanos
                  ? std::numeric_limits<int64_t>::max()
                  : horizon + kClockSlackNanos;
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) SqliteFailed();
}

// Checks that the file at `path` is a regular file that starts as an
// SQLite database does.
void CheckFile(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) NotALedger("not a regular file");
  CheckHeader(fd);
}

// Opens the ledger's database with `flags` and checks that it is a ledger
// of this program.
void OpenDatabase(int flags) {
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    Fatal("ledger " + path + ": " + SqliteError());
  }
  sqlite3_busy_timeout(db, 10'000);
  CheckSchema();
}

// For a dry run: opens an existing ledger read-only, without the run's
// lock (a run may be going on); false when there is none yet.
bool OpenFileToRead() {
  // What would stop the run stops its rehearsal (a report only reads).
  if (Mode == RunMode::kDryRun) {
    if (std::string problem = FilesProblem(); !problem.empty()) Fatal("ledger " + path + ": " + problem);
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return false;
  if (fd < 0) SystemFailed(path, errno);
  CheckFile(fd);
  close(fd);
  OpenDatabase(SQLITE_OPEN_READONLY);
  ReadStart();
  return true;
}

// Opens the file store at `path`.
void OpenFile() {
  // One run at a time: a lock that SQLite and the readers of the ledger
  // never take, so that an operator's open read transaction stops no run.
  // Held until the process ends.
  std::string lockPath = path + ".lock";
  int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (lock < 0) SystemFailed(lockPath, errno);
  struct stat st;
  if (fstat(lock, &st) != 0 || !S_ISREG(st.st_mode)) {
    Fatal("ledger " + lockPath + ": not a regular file");
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      Fatal("ledger " + path + " is in use by another run of equipwatch");
    }
    SystemFailed(lockPath, errno);
  }

  // SQLite would open a log or shared memory that is no file and block or
  // fail in mid-run.
  for (const std::string& file : {path + "-wal", path + "-shm"}) {
    if (stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      Fatal("ledger " + file + ": not a regular file");
    }
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) {
    CreateLedger();
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  }
  if (fd < 0) SystemFailed(path, errno);
  CheckFile(fd);
  // The previous release took its lock on the ledger itself: taken too, on
  // the file now in place, so that a run of either keeps the other out.
  // Held open until the process ends, since closing any descriptor of the
  // file drops SQLite's own locks on it (flock and those do not interact).
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) Fatal("ledger " + path + " is in use by another run of equipwatch");
    SystemFailed(path, errno);
  }
  OpenDatabase(SQLITE_OPEN_READWRITE);
  // Write-ahead log: a commit is one append, and readers never block it.
  // synchronous=NORMAL keeps every commit through a killed or crashed run;
  // a power cut may lose the commits since the last sync of the log (up to
  // a whole run's), and those warnings are then sent again, never lost.
  Exec("PRAGMA journal_mode = WAL");
  Exec("PRAGMA synchronous = NORMAL");
  Exec("PRAGMA wal_autocheckpoint = 0");
  sqlite3_wal_hook(db, OnCommit, nullptr);
  ProveWritable();
  // The schema's last table came after its first release: added to a
  // ledger made before it.
  std::string_view schema = kLedgerSchema;
  Exec(std::string(schema.substr(schema.find("CREATE TABLE IF NOT EXISTS claim"))).c_str());
  ReadStart();
}

std::optional<int64_t> FileLastPass() { return lastPass; }
std::optional<int64_t> FileHorizon() { return horizon; }

// A row of the warning table: the crossing it belongs to and what was sent.
void InsertWarning(const LedgerCrossing& c, int64_t at, std::string_view name,
                   int64_t typeCode, std::string_view message,
                   std::string_view outcome, std::string_view error) {
  static Statement insert = nullptr;
  Statement s = Prepare(&insert,
                        "INSERT INTO warning (at_ns, sn, kind, threshold, "
                        "counted_from, name, type_code, message, outcome, error) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  Bind(s, 1, at);
  Bind(s, 2, c.sn);
  Bind(s, 3, c.kind);
  Bind(s, 4, c.threshold);
  Bind(s, 5, c.countedFrom);
  Bind(s, 6, name);
  Bind(s, 7, typeCode);
  Bind(s, 8, message);
  Bind(s, 9, outcome);
  if (!error.empty()) Bind(s, 10, error);
  Run(s);
}

void InsertWarning(const LedgerCrossing& c, const LedgerWarning& w,
                   std::string_view outcome, std::string_view error) {
  InsertWarning(c, w.atNanos, w.name, w.typeCode, w.message, outcome, error);
}

// A later attempt at a kept record.
void InsertFollowUp(const KeptRecord& k, int64_t at, std::string_view outcome,
                    std::string_view error) {
  LedgerCrossing c{k.sn, k.kind, k.threshold, k.countedFrom};
  InsertWarning(c, at, k.name, k.typeCode, k.message, outcome, error);
}

void RemoveFromOutbox(const KeptRecord& kept) {
  static Statement remove = nullptr;
  Statement s = Prepare(&remove, "DELETE FROM outbox WHERE id = ?");
  Bind(s, 1, kept.id);
  Run(s);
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
  uint64_t bit = CrossingHash(crossing) % (metThisRun.size() * 64);
  uint64_t& word = metThisRun[bit / 64];
  uint64_t mask = uint64_t{1} << (bit % 64);
  bool met = (word & mask) != 0;
  word |= mask;
  return met;
}

// Binds the crossing's four columns from `first` on.
void BindCrossing(Statement s, int first, const LedgerCrossing& c) {
  Bind(s, first, c.sn);
  Bind(s, first + 1, c.kind);
  Bind(s, first + 2, c.threshold);
  Bind(s, first + 3, c.countedFrom);
}

// The record of a claim that a killed run left for the crossing, if any.
bool LeftClaim(const LedgerCrossing& c, std::string* record) {
  static Statement select = nullptr;
  Statement s = Prepare(&select,
                        "SELECT record FROM claim WHERE sn = ? AND kind = ? "
                        "AND threshold = ? AND counted_from = ?");
  BindCrossing(s, 1, c);
  bool found = false;
  EachRow(s, [&] {
    *record = ColumnText(s, 0);
    found = true;
  });
  return found;
}

void StoreClaim(const LedgerCrossing& c, std::string_view record) {
  static Statement insert = nullptr;
  Statement s = Prepare(&insert,
                        "INSERT OR REPLACE INTO claim (sn, kind, threshold, counted_from, "
                        "at_ns, record) VALUES (?, ?, ?, ?, ?, ?)");
  BindCrossing(s, 1, c);
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  Bind(s, 5, now.tv_sec * 1'000'000'000LL + now.tv_nsec);
  BindBlob(s, 6, record);
  Run(s);
}

// With the crossing's outcome, in its transaction.
void RemoveClaim(const LedgerCrossing& c) {
  static Statement remove = nullptr;
  Statement s = Prepare(&remove,
                        "DELETE FROM claim WHERE sn = ? AND kind = ? AND threshold = ? "
                        "AND counted_from = ?");
  BindCrossing(s, 1, c);
  Run(s);
}

// Whether the crossing got a reply or was kept already.
bool Settled(const LedgerCrossing& crossing) {
  static Statement select = nullptr;
  // The condition of the partial index, so that the index serves.
  Statement s = Prepare(&select,
                        "SELECT 1 FROM warning WHERE sn = ? AND kind = ? "
                        "AND threshold = ? AND counted_from = ? "
                        "AND outcome IN ('delivered', 'kept')");
  BindCrossing(s, 1, crossing);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) SqliteFailed();
  return rc == SQLITE_ROW;
}

Claim FileClaim(const LedgerCrossing& crossing, std::string* record) {
  bool metBefore = MetBefore(crossing);
  // The run holds the file alone: a crossing that no earlier run reached
  // and this run has not met is this run's, with no look in the file.
  if (crossing.mayBeRecorded || metBefore) {
    if (Settled(crossing)) return Claim::kSettled;
    if (claimsLeft && LeftClaim(crossing, record)) return Claim::kMine;
  }
  if (!LedgerReadOnly()) StoreClaim(crossing, *record);
  return Claim::kMine;
}

void FileDelivered(const LedgerCrossing& crossing, const LedgerWarning& warning) {
  Transaction t;
  InsertWarning(crossing, warning, "delivered", "");
  RemoveClaim(crossing);
  t.Commit();
}

void FileKept(const LedgerCrossing& crossing, const LedgerWarning& warning,
              std::string_view record, std::string_view error) {
  Transaction t;
  InsertWarning(crossing, warning, "kept", error);
  static Statement insert = nullptr;
  Statement s = Prepare(&insert,
                        "INSERT INTO outbox (warning_id, record) VALUES (?, ?)");
  Bind(s, 1, static_cast<int64_t>(sqlite3_last_insert_rowid(db)));
  BindBlob(s, 2, record);
  Run(s);
  RemoveClaim(crossing);
  t.Commit();
}

// After a stall: the rest of the pass in one transaction, committed by
// FileKeepAll; nothing of it was sent, so a kill loses nothing the next
// run does not count again.
void FileClaimAll(std::vector<StalledCrossing>* crossings) {
  static Statement begin = nullptr;
  Run(Prepare(&begin, "BEGIN IMMEDIATE"));
  inStalledBatch = true;
  // A crossing met twice in the batch (a device listed twice) is not yet
  // recorded when it is met again.
  std::unordered_set<std::string> claimed;
  for (StalledCrossing& c : *crossings) {
    std::string key = c.sn + '\0' + std::string(c.kind) + '\0' + std::to_string(c.threshold) +
                      '\0' + c.countedFrom;
    c.claim = claimed.insert(key).second ? FileClaim(c.Crossing(), &c.record) : Claim::kSettled;
  }
}

void FileKeepAll(const std::vector<StalledCrossing>& crossings, std::string_view error) {
  for (const StalledCrossing& c : crossings) {
    if (c.claim == Claim::kMine) FileKept(c.Crossing(), c.Warning(), c.record, error);
  }
  inStalledBatch = false;
  static Statement commit = nullptr;
  Run(Prepare(&commit, "COMMIT"));
}

std::vector<KeptRecord> FileOutbox() {
  static Statement select = nullptr;
  Statement s = Prepare(&select,
                        "SELECT o.id, w.at_ns, o.record, w.sn, w.kind, w.threshold, "
                        "w.counted_from, w.name, w.type_code, w.message "
                        "FROM outbox o JOIN warning w ON w.id = o.warning_id "
                        "ORDER BY o.id");
  std::vector<KeptRecord> kept;
  EachRow(s, [&] {
    KeptRecord k;
    k.id = sqlite3_column_int64(s, 0);
    k.keptNanos = sqlite3_column_int64(s, 1);
    k.record = ColumnText(s, 2);
    k.sn = ColumnText(s, 3);
    k.kind = ColumnText(s, 4);
    k.threshold = sqlite3_column_int64(s, 5);
    k.countedFrom = ColumnText(s, 6);
    k.name = ColumnText(s, 7);
    k.typeCode = sqlite3_column_int64(s, 8);
    k.message = ColumnText(s, 9);
    kept.push_back(std::move(k));
  });
  return kept;
}

// A kept record leaves the outbox; the history says how.
void LeaveOutbox(const KeptRecord& kept, int64_t atNanos, std::string_view outcome,
                 std::string_view error) {
  Transaction t;
  RemoveFromOutbox(kept);
  InsertFollowUp(kept, atNanos, outcome, error);
  t.Commit();
}

void FileResent(const KeptRecord& kept, int64_t atNanos) {
  LeaveOutbox(kept, atNanos, "resent", "");
}

void FileKeptAgain(const KeptRecord& kept, int64_t atNanos, std::string_view error) {
  Transaction t;
  InsertFollowUp(kept, atNanos, "failed again", error);
  t.Commit();
}

void FileDropped(const KeptRecord& kept, int64_t atNanos, std::string_view why) {
  LeaveOutbox(kept, atNanos, "dropped", why);
}

void FileUndeliverable(const LedgerCrossing& crossing, const LedgerWarning& warning,
                       std::string_view error) {
  Transaction t;
  InsertWarning(crossing, warning, "dropped", error);
  RemoveClaim(crossing);
  t.Commit();
}

// Appends the hashes (LateHash) of the crossings recorded since the last
// completed pass: by this run, and by killed runs before it.
void RecordedSinceCompleted(std::vector<uint64_t>* hashes) {
  static Statement rows = nullptr;
  Statement s = Prepare(&rows,
                        "SELECT sn, kind, counted_from FROM warning WHERE id > coalesce("
                        "(SELECT value FROM meta WHERE key = 'horizon_id'), 0) "
                        "AND outcome IN ('delivered', 'kept')");
  EachRow(s, [&] {
    std::string sn = ColumnText(s, 0), kind = ColumnText(s, 1), from = ColumnText(s, 2);
    hashes->push_back(LateHash({sn, kind, 0, from}));
  });
}

// The late entries' part of a completed pass, in its transaction, before
// horizon_id moves on: with lateEntries on, the first such pass and the
// first with these points are noted, and the crossings recorded since the
// last completed pass (this run's and killed runs') are summed up as one
// row of hashes; with it off, all of it is forgotten, so that turning it
// on again is quiet.
void LatePassComplete(int64_t beganNanos) {
  if (!LateOn) {
    if (PragmaInt("SELECT count(*) FROM sqlite_master WHERE name = 'late_summary'") == 0) return;
    Exec("DELETE FROM meta WHERE key IN ('late_since_ns', 'points_key', 'points_since_ns'); "
         "DROP TABLE late_summary");
    return;
  }
  static Statement since = nullptr, key = nullptr, insert = nullptr, prune = nullptr;
  Statement s = Prepare(&since, "INSERT OR IGNORE INTO meta (key, value) VALUES ('late_since_ns', ?)");
  Bind(s, 1, beganNanos);
  Run(s);
  s = Prepare(&key, "SELECT value FROM meta WHERE key = 'points_key'");
  std::optional<int64_t> stored;
  EachRow(s, [&] { stored = sqlite3_column_int64(s, 0); });
  if (stored != LatePointsKey) {
    Exec(("INSERT OR REPLACE INTO meta (key, value) VALUES ('points_key', " + std::to_string(LatePointsKey) +
          "), ('points_since_ns', " + std::to_string(beganNanos) + ")").c_str());
  }
  std::vector<uint64_t> recorded;
  RecordedSinceCompleted(&recorded);
  std::string hashes(reinterpret_cast<const char*>(recorded.data()), recorded.size() * sizeof(uint64_t));
  s = Prepare(&insert, "INSERT OR REPLACE INTO late_summary (pass_ns, hashes) VALUES (?, ?)");
  Bind(s, 1, beganNanos);
  BindBlob(s, 2, hashes);
  Run(s);
  s = Prepare(&prune, "DELETE FROM late_summary WHERE pass_ns < ?");
  Bind(s, 1, beganNanos - kHistoryDays * kNanosPerDay);
  Run(s);
}

void FilePassComplete(int64_t beganNanos) {
  Transaction t;
  LatePassComplete(beganNanos);
  static Statement set = nullptr;
  Statement s = Prepare(&set,
                        "INSERT OR REPLACE INTO meta (key, value) "
                        "VALUES ('last_pass_ns', ?)");
  Bind(s, 1, beganNanos);
  Run(s);
  // What the pass recorded joins the horizon, so that the next run reads
  // only the rows after it.
  static Statement setHorizon = nullptr, setLastId = nullptr;
  s = Prepare(&setHorizon,
              (std::string("INSERT OR REPLACE INTO meta (key, value) VALUES ('horizon_ns', (") +
               kLatestCrossing + "))").c_str());
  Bind(s, 1, std::numeric_limits<int64_t>::min());
  Run(s);
  s = Prepare(&setLastId,
              "INSERT OR REPLACE INTO meta (key, value) VALUES "
              "('horizon_id', (SELECT coalesce(max(id), 0) FROM warning))");
  Run(s);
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
  Run(s);
  // A completed pass met every crossing still due: a claim left now is of
  // one that is not (its date moved, its device gone).
  static Statement clearClaims = nullptr;
  Run(Prepare(&clearClaims, "DELETE FROM claim"));
  t.Commit();
  // What is left in the log goes into the file and the log is emptied, so
  // that the next run does not read it all again at its start. Without
  // waiting: a reader's snapshot may hold it back, and the next run
  // checkpoints it.
  sqlite3_busy_timeout(db, 0);
  int logPages = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &logPages, &copied);
  sqlite3_busy_timeout(db, 10'000);
  if (rc == SQLITE_BUSY || copied < logPages) TellHeldBack();
}

bool FileTake(KeptRecord*) { return true; }

std::optional<int64_t> FileLateSince(int64_t pointsKey, std::vector<uint64_t>* recorded) {
  if (PragmaInt("SELECT count(*) FROM sqlite_master WHERE name = 'late_summary'") == 0) {
    // Made by the first run with lateEntries on; a dry run makes nothing.
    if (!LedgerReadOnly()) {
      Exec("CREATE TABLE late_summary (pass_ns INTEGER PRIMARY KEY, hashes BLOB NOT NULL)");
    }
    return std::nullopt;
  }
  static Statement select = nullptr, summary = nullptr;
  Statement s = Prepare(&select,
                        "SELECT key, value FROM meta WHERE key IN "
                        "('late_since_ns', 'points_key', 'points_since_ns')");
  std::optional<int64_t> lateSince, key, pointsSince;
  EachRow(s, [&] {
    std::string name = ColumnText(s, 0);
    int64_t value = sqlite3_column_int64(s, 1);
    (name == "late_since_ns" ? lateSince : name == "points_key" ? key : pointsSince) = value;
  });
  if (!lateSince || !pointsSince || key != pointsKey) return std::nullopt;
  int64_t since = std::max(*lateSince, *pointsSince);
  s = Prepare(&summary, "SELECT hashes FROM late_summary WHERE pass_ns >= ?");
  Bind(s, 1, since - kClockSlackNanos);
  EachRow(s, [&] {
    const void* bytes = sqlite3_column_blob(s, 0);
    size_t count = static_cast<size_t>(sqlite3_column_bytes(s, 0)) / sizeof(uint64_t);
    size_t at = recorded->size();
    recorded->resize(at + count);
    if (count > 0) std::memcpy(recorded->data() + at, bytes, count * sizeof(uint64_t));
  });
  // And what killed runs recorded since the last completed pass.
  RecordedSinceCompleted(recorded);
  return since;
}

std::vector<HistoryEntry> FileHistory(int64_t sinceNanos) {
  static Statement select = nullptr;
  Statement s = Prepare(&select,
                        "SELECT at_ns, outcome, sn, name, type_code, message, coalesce(error, '') "
                        "FROM warning WHERE at_ns >= ? ORDER BY id DESC");
  Bind(s, 1, sinceNanos);
  std::vector<HistoryEntry> entries;
  EachRow(s, [&] {
    HistoryEntry e;
    e.atNanos = sqlite3_column_int64(s, 0);
    e.outcome = ColumnText(s, 1);
    e.sn = ColumnText(s, 2);
    e.name = ColumnText(s, 3);
    e.typeCode = sqlite3_column_int64(s, 4);
    e.message = ColumnText(s, 5);
    e.error = ColumnText(s, 6);
    entries.push_back(std::move(e));
  });
  return entries;
}

}  // namespace

const LedgerStore kFileStore = {
    .lastPass = FileLastPass,
    .horizon = FileHorizon,
    .claim = FileClaim,
    .claimAll = FileClaimAll,
    .keepAll = FileKeepAll,
    .delivered = FileDelivered,
    .kept = FileKept,
    .undeliverable = FileUndeliverable,
    .outbox = FileOutbox,
    .take = FileTake,
    .resent = FileResent,
    .keptAgain = FileKeptAgain,
    .dropped = FileDropped,
    .passComplete = FilePassComplete,
    .history = FileHistory,
    .lateSince = FileLateSince,
};

// ledger.catchUpDays; nothing, with the stop's message in `problem`, when
// it is no whole number of days from 1 to 366.
std::optional<int64_t> CatchUpDaysSetting(std::string* problem) {
  YAML::Node node = GetNode("ledger.catchUpDays");
  if (!node.IsDefined() || node.IsNull()) return 30;
  std::optional<int64_t> days = WholeNumberSetting(node, 1, 366);
  if (!days) *problem = "ledger.catchUpDays must be a whole number from 1 to 366, not \"" + WrittenValue(node) + "\"";
  return days;
}

std::string CheckLedger() {
  path = GetString("ledger.path");
  std::string bucket = GetString("ledger.bucket");
  if (!path.empty() && !bucket.empty()) return "ledger.path and ledger.bucket are both set";
  std::string problem;
  std::optional<int64_t> days = CatchUpDaysSetting(&problem);
  if (!days) return problem;
  CatchUpDays = *days;  // what a bucket must keep
  if (!bucket.empty()) return BucketProblem(bucket);
  problem = FileProblem();
  return problem.empty() ? "" : path + ": " + problem;
}

void InitLedger() {
  path = GetString("ledger.path");
  std::string bucket = GetString("ledger.bucket");
  if (path.empty() && bucket.empty()) return;
  if (!path.empty() && !bucket.empty()) {
    Fatal("ledger.path and ledger.bucket are both set: a ledger is a file or "
          "a bucket, not both");
  }
  std::string problem;
  std::optional<int64_t> days = CatchUpDaysSetting(&problem);
  if (!days) Fatal(problem);
  CatchUpDays = *days;
  if (!bucket.empty()) {
    // Opened once the bus is connected (InitLedgerBucket).
    PrepareBucket(bucket);
    return;
  }
  if (LedgerReadOnly()) {
    // None yet: the first run creates it, and counts as without a ledger.
    if (OpenFileToRead()) Ledger = &kFileStore;
    return;
  }
  OpenFile();
  Ledger = &kFileStore;
}

namespace {

// A dry run records nothing: every operation that writes is skipped here.
bool Recording() { return !LedgerReadOnly(); }

}  // namespace

std::optional<int64_t> LedgerLastPass() { return Ledger->lastPass(); }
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
  return Ledger->claim(crossing, record);
}

void LedgerClaimAll(std::vector<StalledCrossing>* crossings) {
  if (Recording()) Ledger->claimAll(crossings);
}
void LedgerKeepAll(const std::vector<StalledCrossing>& crossings, std::string_view error) {
  if (Recording()) Ledger->keepAll(crossings, error);
}

void LedgerDelivered(const LedgerCrossing& crossing, const LedgerWarning& warning) {
  if (Recording()) Ledger->delivered(crossing, warning);
}
void LedgerKept(const LedgerCrossing& crossing, const LedgerWarning& warning,
                std::string_view record, std::string_view error) {
  if (Recording()) Ledger->kept(crossing, warning, record, error);
}
std::vector<KeptRecord> LedgerOutbox() { return Ledger->outbox(); }
bool LedgerTake(KeptRecord* kept) { return !Recording() || Ledger->take(kept); }
void LedgerResent(const KeptRecord& kept, int64_t atNanos) {
  if (Recording()) Ledger->resent(kept, atNanos);
}
void LedgerKeptAgain(const KeptRecord& kept, int64_t atNanos, std::string_view error) {
  if (Recording()) Ledger->keptAgain(kept, atNanos, error);
}
void LedgerDropped(const KeptRecord& kept, int64_t atNanos, std::string_view why) {
  if (Recording()) Ledger->dropped(kept, atNanos, why);
}
void LedgerUndeliverable(const LedgerCrossing& crossing, const LedgerWarning& warning,
                         std::string_view error) {
  if (Recording()) Ledger->undeliverable(crossing, warning, error);
}
void LedgerPassComplete(int64_t beganNanos) {
  if (Recording()) Ledger->passComplete(beganNanos);
}

namespace {

// The hashes of the summary, open addressing with linear probing: one
// cache line a look-up, for a million crossings as for a hundred. 0 marks
// a free slot (a hash of 0 is stored as 1).
std::vector<uint64_t> recordedTable;

}  // namespace

std::optional<int64_t> LedgerLateSince(int64_t pointsKey) {
  LateOn = true;
  LatePointsKey = pointsKey;
  std::vector<uint64_t> hashes;
  std::optional<int64_t> since = Ledger->lateSince ? Ledger->lateSince(pointsKey, &hashes) : std::nullopt;
  size_t size = 16;
  while (size < 2 * hashes.size()) size *= 2;
  recordedTable.assign(size, 0);
  for (uint64_t hash : hashes) {
    hash = hash == 0 ? 1 : hash;
    size_t at = hash & (size - 1);
    while (recordedTable[at] != 0 && recordedTable[at] != hash) at = (at + 1) & (size - 1);
    recordedTable[at] = hash;
  }
  return since;
}

bool LedgerRecordedBefore(const LedgerCrossing& crossing) {
  if (recordedTable.empty()) return false;
  uint64_t hash = LateHash(crossing);
  hash = hash == 0 ? 1 : hash;
  size_t mask = recordedTable.size() - 1;
  for (size_t at = hash & mask; recordedTable[at] != 0; at = (at + 1) & mask) {
    if (recordedTable[at] == hash) return true;
  }
  return false;
}

namespace {

// "YYYY-MM-DD hh:mm:ss.fff" in UTC.
std::string UtcMillis(int64_t nanos) {
  time_t seconds = static_cast<time_t>(nanos / 1'000'000'000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char buf[48];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
  snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(nanos / 1'000'000 % 1000));
  return buf;
}

}  // namespace

void LedgerReport() {
  bool bucket = !GetString("ledger.bucket").empty();
  if (GetString("ledger.path").empty() && !bucket) {
    Fatal("--ledger-report: no ledger is set (ledger.path or ledger.bucket)");
  }
  if (bucket) {
    std::string reason;
    if (!ConnectNats(&reason)) Fatal("nats 连接失败！");
    InitLedgerBucket();
  }
  std::optional<int64_t> last = Ledger ? Ledger->lastPass() : std::nullopt;
  Print(TabLine({"last pass began (UTC)", last ? UtcMillis(*last) : "never"}));
  Print("\n");
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t since = (now.tv_sec - ReportDays * 86'400) * 1'000'000'000LL + now.tv_nsec;
  Print(TabLine({"at (UTC)", "outcome", "serialNumber", "deviceName", "type", "message", "error"}));
  if (Ledger) {
    for (const HistoryEntry& e : Ledger->history(since)) {
      Print(TabLine({UtcMillis(e.atNanos), e.outcome, e.sn, e.name, std::to_string(e.typeCode), e.message,
                  e.error}));
    }
  }
  Print("\n");
  Print(TabLine({"kept since (UTC)", "serialNumber", "kind", "threshold", "deviceName", "type", "message",
              "recordBytes"}));
  if (Ledger) {
    for (const KeptRecord& k : Ledger->outbox()) {
      if (k.heldElsewhere) continue;
      Print(TabLine({UtcMillis(k.keptNanos), k.sn, k.kind, std::to_string(k.threshold), k.name,
                  std::to_string(k.typeCode), k.message, std::to_string(k.record.size())}));
    }
  }
}
