// Opening the file store: the file checked as a ledger of this program,
// taken for this run alone, created or upgraded; and --check's look at it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "basics/basics.h"
#include "cli/cli.h"
#include "config/config.h"
#include "ledger/file_sql.h"
#include "ledger/schema.h"  // kLedgerSchema, from share/ledger-schema.sql
#include "ledger/store.h"

namespace file_store {
namespace {

constexpr int kApplicationId = 0x45574c4c;  // "EWLL"
constexpr int kSchemaVersion = 1;

// The log is checkpointed, passively, once it holds this many pages (of
// 1 KiB): a pass of millions of warnings keeps a log of about a megabyte.
constexpr int kCheckpointPages = 1000;

// An errno of the file system, said as SqliteError says it.
std::string SystemFailure(std::string_view what, int error) {
  return "ledger " + std::string(what) + ": " + WriteError(error);
}

// Refuses, before SQLite reads or writes it, a file that does not start as
// an SQLite database does: an empty one too, which SQLite would take for a
// new database and fill, losing what the ledger held.
// Whether the file may be a ledger; false, with why it is none in *why
// ("read", with errno set, for a read that failed), when not.
bool HeaderFits(int fd, std::string* why) {
  static constexpr char kMagic[] = "SQLite format 3";  // and its NUL
  char head[sizeof kMagic] = {};
  ssize_t n = pread(fd, head, sizeof head, 0);
  if (n < 0) {
    *why = "read";
  } else if (n == 0) {
    *why = "an empty file";
  } else if (n < static_cast<ssize_t>(sizeof head) || std::memcmp(head, kMagic, sizeof head) != 0) {
    *why = "not an SQLite database";
  } else {
    return true;
  }
  return false;
}

// Whether the database is a ledger of this program; false, with why it is
// none in *why, when not.
bool SchemaFits(int64_t applicationId, int64_t version, int64_t objects, std::string* why) {
  if (applicationId == 0 && version == 0 && objects == 0) {
    *why = "an SQLite database without the ledger's tables";
  } else if (applicationId != kApplicationId) {
    *why = "another application's database";
  } else if (version > kSchemaVersion) {
    *why = "schema version " + std::to_string(version) + ", newer than this program's " +
           std::to_string(kSchemaVersion);
  } else if (version < 1) {
    *why = "no schema version";
  } else {
    // Version 1 is the first: later versions migrate here, in a transaction.
    return true;
  }
  return false;
}

// Checks that the database is a ledger of this program.
bool CheckSchema(std::string* err) {
  int64_t applicationId = 0, version = 0, objects = 0;
  if (!TryPragmaInt("PRAGMA application_id", &applicationId, err) ||
      !TryPragmaInt("PRAGMA user_version", &version, err) ||
      !TryPragmaInt("SELECT count(*) FROM sqlite_master", &objects, err)) {
    return false;
  }
  std::string why;
  if (SchemaFits(applicationId, version, objects, &why)) return true;
  *err = NotALedger(why);
  return false;
}

// Whether a run could open, create and write the files of the ledger at
// `path` (the directory, the database, its lock, log and shared memory);
// false, with why not in *why, when not. Looks without creating or opening
// any of them, so that --check and --dry-run meet what the run will meet,
// at once.
bool FilesWritable(const std::string& path, std::string* why) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  auto because = [&](const std::string& what, int error) {
    *why = what + ": " + WriteError(error);
    return false;
  };
  auto refuse = [&](const std::string& text) {
    *why = text;
    return false;
  };
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return because("directory " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return refuse("directory " + dir + ": not a directory");
  const std::string files[] = {path, path + ".lock", path + "-wal", path + "-shm"};
  bool allThere = true;
  for (const std::string& file : files) {
    if (stat(file.c_str(), &st) != 0) {
      if (errno != ENOENT) return because(file, errno);
      allThere = false;
      continue;
    }
    // A FIFO or a directory would hold the run, or stop it in SQLite.
    if (!S_ISREG(st.st_mode)) return refuse(file + ": not a regular file");
    if (faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0) return because(file, errno);
  }
  // A file that is not there yet is made in the directory.
  if (!allThere && faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return because("directory " + dir, errno);
  }
  return true;
}

// Makes a new ledger at `path` so that no crash leaves a file there that is
// no ledger: its tables are written and synced under a temporary name
// beside it, which is then linked into place (never over a file that
// appeared meanwhile). Called under the run's lock.
bool CreateLedger(std::string* err) {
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
    *err = Failure(SqliteError());
    unlink(temp.c_str());
    return false;
  }
  sqlite3_close(fresh);
  int linked = link(temp.c_str(), path.c_str());
  int error = errno;
  unlink(temp.c_str());
  if (linked != 0 && error != EEXIST) {
    *err = SystemFailure(path, error);
    return false;
  }
  return true;
}

// Commits a write, so that a ledger that opens but cannot be written (a
// log file of another user, a full disk) stops the run before anything is
// sent rather than after.
bool ProveWritable(std::string* err) {
  if (TryExec("BEGIN IMMEDIATE; INSERT OR REPLACE INTO meta (key, value) VALUES ('opened_ns', " +
                  std::to_string(WallNanos()) + "); COMMIT",
              err)) {
    return true;
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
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

// The number `sql` reads, bound to `bind` (if any), in *value when there
// is a row and it is not NULL.
bool ReadNumber(const char* sql, std::optional<int64_t> bind, std::optional<int64_t>* value,
                std::string* err) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (rc == SQLITE_OK && bind) sqlite3_bind_int64(s, 1, *bind);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  if (rc == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL) *value = sqlite3_column_int64(s, 0);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) *err = Failure(SqliteError());
  sqlite3_finalize(s);
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// Reads what the ledger knows at the start: the last pass, the newest
// record, and the horizon.
bool ReadStart(std::string* err) {
  // What the completed passes left is summed up in meta; only the rows of
  // runs since (killed ones) are read.
  std::optional<int64_t> latest;
  if (!ReadNumber("SELECT value FROM meta WHERE key = 'last_pass_ns'", std::nullopt, &lastPass, err) ||
      !ReadNumber("SELECT at_ns FROM warning ORDER BY id DESC LIMIT 1", std::nullopt, &newestBefore,
                  err) ||
      !ReadNumber(kLatestCrossing, horizon, &latest, err)) {
    return false;
  }
  if (latest) horizon = *latest;
  // A killed run's claims are crossings it reached, recorded or not.
  int64_t claimTable = 0, claims = 0, latestClaim = 0;
  if (!TryPragmaInt("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'claim'",
                    &claimTable, err)) {
    return false;
  }
  if (claimTable > 0) {
    if (!TryPragmaInt("SELECT count(*) FROM claim", &claims, err)) return false;
    claimsLeft = claims > 0;
    if (claimsLeft) {
      if (!TryPragmaInt("SELECT max(at_ns) FROM claim", &latestClaim, err)) return false;
      horizon = std::max(horizon, latestClaim);
    }
  }
  if (horizon != std::numeric_limits<int64_t>::min()) {
    horizon = horizon > std::numeric_limits<int64_t>::max() - kClockSlackNanos
                  ? std::numeric_limits<int64_t>::max()
                  : horizon + kClockSlackNanos;
  }
  return true;
}

// Checks that the open file `fd` at `path` is a regular file that starts
// as an SQLite database does.
bool CheckFile(int fd, std::string* err) {
  struct stat st;
  std::string why = "not a regular file";
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && HeaderFits(fd, &why)) return true;
  *err = why == "read" ? SystemFailure(path, errno) : NotALedger(why);
  return false;
}

// Opens the ledger's database with `flags` and checks that it is a ledger
// of this program.
bool OpenDatabase(int flags, std::string* err) {
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    *err = Failure(SqliteError());
    return false;
  }
  sqlite3_busy_timeout(db, 10'000);
  return CheckSchema(err);
}

// For a dry run or a report: opens an existing ledger read-only, without
// the run's lock (a run may be going on); *opened false when there is none
// yet.
bool OpenFileToRead(bool* opened, std::string* err) {
  *opened = false;
  // What would stop the run stops its rehearsal (a report only reads).
  if (Mode == RunMode::kDryRun) {
    if (std::string problem; !FilesWritable(path, &problem)) {
      *err = Failure(problem);
      return false;
    }
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return true;
  if (fd < 0) {
    *err = SystemFailure(path, errno);
    return false;
  }
  bool ok = CheckFile(fd, err);
  close(fd);
  if (!ok || !OpenDatabase(SQLITE_OPEN_READONLY, err) || !ReadStart(err)) return false;
  *opened = true;
  return true;
}

// Takes the lock `fd` of the file `file` for this run; a run of either
// release holding it is said as such.
bool Lock(int fd, const std::string& file, std::string* err) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  *err = errno == EWOULDBLOCK ? "ledger " + path + " is in use by another run of equipwatch"
                              : SystemFailure(file, errno);
  return false;
}

// Opens the file store at `path` for a run.
bool OpenFile(std::string* err) {
  // One run at a time: a lock that SQLite and the readers of the ledger
  // never take, so that an operator's open read transaction stops no run.
  // Held until the process ends.
  std::string lockPath = path + ".lock";
  int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (lock < 0) {
    *err = SystemFailure(lockPath, errno);
    return false;
  }
  struct stat st;
  if (fstat(lock, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = "ledger " + lockPath + ": not a regular file";
    return false;
  }
  if (!Lock(lock, lockPath, err)) return false;

  // SQLite would open a log or shared memory that is no file and block or
  // fail in mid-run.
  for (const std::string& file : {path + "-wal", path + "-shm"}) {
    if (stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      *err = "ledger " + file + ": not a regular file";
      return false;
    }
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) {
    if (!CreateLedger(err)) return false;
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  }
  if (fd < 0) {
    *err = SystemFailure(path, errno);
    return false;
  }
  // The previous release took its lock on the ledger itself: taken too, on
  // the file now in place, so that a run of either keeps the other out.
  // Held open until the process ends, since closing any descriptor of the
  // file drops SQLite's own locks on it (flock and those do not interact).
  if (!CheckFile(fd, err) || !Lock(fd, path, err) || !OpenDatabase(SQLITE_OPEN_READWRITE, err)) {
    return false;
  }
  // Write-ahead log: a commit is one append, and readers never block it.
  // synchronous=NORMAL keeps every commit through a killed or crashed run;
  // a power cut may lose the commits since the last sync of the log (up to
  // a whole run's), and those warnings are then sent again, never lost.
  if (!TryExec("PRAGMA journal_mode = WAL", err) || !TryExec("PRAGMA synchronous = NORMAL", err) ||
      !TryExec("PRAGMA wal_autocheckpoint = 0", err)) {
    return false;
  }
  sqlite3_wal_hook(db, OnCommit, nullptr);
  // The schema's last table came after its first release: added to a
  // ledger made before it.
  std::string_view schema = kLedgerSchema;
  return ProveWritable(err) &&
         TryExec(std::string(schema.substr(schema.find("CREATE TABLE IF NOT EXISTS claim"))), err) &&
         ReadStart(err);
}

}  // namespace
}  // namespace file_store

bool OpenFileStore(const std::string& path, bool* opened, std::string* err) {
  file_store::path = path;
  if (LedgerReadOnly()) return file_store::OpenFileToRead(opened, err);
  *opened = file_store::OpenFile(err);
  return *opened;
}

bool FileUsable(const std::string& path, std::string* err) {
  using namespace file_store;
  auto refuse = [&](const std::string& problem) {
    *err = path + ": " + problem;
    return false;
  };
  if (std::string files; !FilesWritable(path, &files)) return refuse(files);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return true;  // the first run creates it
  if (fd < 0) return refuse(strerror(errno));
  struct stat st;
  std::string problem;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (!HeaderFits(fd, &problem) && problem == "read") {
    problem = strerror(errno);
  }
  close(fd);
  if (!problem.empty()) return refuse("not an equipwatch ledger (" + problem + ")");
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
  if (!problem.empty()) return refuse(problem);
  if (!SchemaFits(values[0], values[1], values[2], &problem)) {
    return refuse("not an equipwatch ledger (" + problem + ")");
  }
  // Held by a run: its lock taken, on the lock file or (a run of the
  // previous release) on the ledger itself. The lock file is not created
  // here, and FilesWritable found it a regular file, so the open does not
  // block.
  for (const std::string& file : {path + ".lock", path}) {
    int lock = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (lock < 0) continue;
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) problem = "in use by another run of equipwatch";
    close(lock);
  }
  return problem.empty() || refuse(problem);
}
