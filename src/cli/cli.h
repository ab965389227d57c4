#pragma once

#include <cstdint>
#include <string>

// The command line: the run's mode and the options of the listings, the
// usage text and the version.

// The program's version, as "1.3.0".
extern const char* const kVersion;

// How the command line asked this run to go: a real run; a dry run
// (--dry-run), which reads everything a run reads and sends and records
// nothing; a check of the settings and servers (--check); the list of
// the warnings of the coming days (--upcoming DAYS); or what the ledger
// holds (--ledger-report DAYS).
enum class RunMode { kRun, kDryRun, kCheck, kUpcoming, kLedgerReport };
extern RunMode Mode;

// Whether this run opens the ledger to read it only: a dry run or a report.
inline bool LedgerReadOnly() { return Mode == RunMode::kDryRun || Mode == RunMode::kLedgerReport; }

// --upcoming's DAYS: a whole number from 1 to 366.
extern int64_t UpcomingDays;

// --upcoming's --at HH:MM as minutes after local midnight; -1 without it
// (the runs are then taken at the invocation's time of day).
extern int UpcomingAt;

// --upcoming's --output FILE, or empty for standard output. Its extension
// (.tsv, .csv or .xlsx) has been checked.
extern std::string UpcomingOutput;

// --ledger-report's DAYS: a whole number from 1 to 400.
extern int64_t ReportDays;

// Reads the command line: "--help" prints the usage on standard output and
// "--version" the version, each ending the process with status 0;
// "--dry-run", "--check", "--upcoming DAYS" and "--ledger-report DAYS" set
// Mode; any other argument, a DAYS out of its range (1 to 366, 1 to 400),
// or another argument beside an option, makes a fatal stop with the usage;
// a DAYS missing or out of its range is then named in a last line,
// "--upcoming DAYS must be a whole number from 1 to 366, not "0"".
// Returns otherwise.
void CheckCommandLine(int argc, char** argv);
