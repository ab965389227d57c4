#pragma once

#include <initializer_list>
#include <span>
#include <string>

// equipwatch --check: each stage of a run through its check form, without a
// pass and without sending anything.

// What --check makes of a stage.
enum class CheckAs {
  kRun,       // run as in a run: it reads the environment and changes nothing outside
  kSettings,  // its check form is part of the line "settings: ok"; a failure ends the checks
  kLine,      // its check form has a line of its own
  kSkip,      // not run: it would write or send, or another stage's line covers it
};

// A row of main's table of stages, in the run's order.
struct Stage {
  // The stage of the metrics that the row is part of; the rows before the
  // database's are all "settings", the stage a run starts in.
  const char* metrics;
  // The run's form: a failure makes a fatal stop. Null for a row that only
  // checks what another row's run does.
  void (*run)();
  CheckAs checkAs = CheckAs::kSkip;
  // The check form: on failure false, with the reason in `err`. Changes
  // no handle of the run.
  bool (*check)(std::string* err) = nullptr;
  // kLine: the line's name, "<line>: ok" or "<line>: <reason>".
  const char* line = nullptr;
  // kLine: whether the row's setting is given; null when it always is.
  // When it is not, the line says `unset` ("not set") and nothing is
  // checked, or, without `unset`, it shows only a failure of the check.
  bool (*set)() = nullptr;
  const char* unset = nullptr;
};

// Walks the tables' rows in order through their check forms and prints a
// line per check, "<what>: ok" or "<what>: <reason>" with the library's own
// error text; a failure of the settings ends the checks there. Ends the
// process: status 0 when every check passed, else 2.
[[noreturn]] void RunChecks(std::initializer_list<std::span<const Stage>> tables);

// The check forms of the stages whose own functions stop or keep a handle.

// The settings of warnings: and datasource.dateZone as their stages read
// them.
bool WarningsOk(std::string* err);
bool DateZoneOk(std::string* err);

// The database: a connection of its own, closed again, and the pass's query
// with LIMIT 0.
bool DatabaseOk(std::string* err);

// The bus: connect, on a connection of the check's own (kept for the
// ledger's check; Nats is left alone), and one round trip with a reply
// inbox.
bool BusOk(std::string* err);

// The ledger, when one is set: a bucket is not checked unless BusOk
// reached the bus.
bool LedgerSet();
bool LedgerOk(std::string* err);
