// Reference for the file ledger's floor: COUNT bare commits, each of one
// row of the ledger's warning table (the statement a delivered warning
// makes), into a new database at PATH made from the ledger's SCHEMA, with
// the ledger's settings: 1 KiB pages, write-ahead log, synchronous=NORMAL,
// a passive checkpoint once the log holds 1,000 pages.
//   commit_ref PATH SCHEMA COUNT
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

int OnCommit(void*, sqlite3* db, const char* name, int pages) {
  if (pages >= 1000) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::ifstream in(argv[2]);
  std::stringstream schema;
  schema << in.rdbuf();
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 2;
  std::string setup = "PRAGMA page_size = 1024; BEGIN; " + schema.str() +
                      "; COMMIT; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                      "PRAGMA wal_autocheckpoint = 0;";
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    return 2;
  }
  sqlite3_wal_hook(db, OnCommit, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO warning (at_ns, sn, kind, threshold, counted_from, name, type_code, "
                     "message, outcome, error) VALUES (?, ?, 'use', 365, ?, '数字温度计', 1014, ?, "
                     "'delivered', NULL)",
                     -1, &insert, nullptr);
  int count = atoi(argv[3]);
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    char sn[16];
    snprintf(sn, sizeof sn, "SN%08d", i);
    std::string message = std::string(sn) + "设备使用时间超过1年";
    sqlite3_bind_int64(insert, 1, 1'800'000'000'000'000'000LL + i);
    sqlite3_bind_text(insert, 2, sn, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, "2025-12-25 08:00:00", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, message.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) ++failed;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  fprintf(stderr, "%d commits, %d failed\n", count, failed);
  return failed ? 1 : 0;
}
