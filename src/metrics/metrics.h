#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What a run counts for its metrics file. The pass adds to it as it goes;
// the file is written from it at the end of the run, at a fatal stop and on
// SIGTERM, so every figure is an atomic.
struct RunCounters {
  std::atomic<int64_t> devices{0};          // device rows checked
  std::atomic<int64_t> unreadableDates{0};  // dates set but not readable
  std::atomic<int64_t> sent{0};             // warning requests made
  std::atomic<int64_t> delivered{0};        // requests that got a reply
  std::atomic<int64_t> caughtUp{0};         // ledger: crossings of a past day
  std::atomic<int64_t> late{0};             // ledger: late entries (warnings.lateEntries)
  std::atomic<int64_t> resent{0};           // ledger: outbox records delivered
  std::atomic<int64_t> kept{0};             // ledger: kept for the next run
  std::atomic<int64_t> dropped{0};          // ledger: kept too long, given up
  // Undelivered warnings of the run, by what became of them.
  std::atomic<int64_t> notAnswered{0};  // sent, no reply (time-out, no service)
  std::atomic<int64_t> notSent{0};      // ledger: kept unsent, the service stalled
  std::atomic<int64_t> refused{0};      // refused by the bus (permissions, too large)
  // The outbox: records found at the start, taken out of it by this run
  // (re-sent or dropped), and put in by this run's pass.
  std::atomic<int64_t> outboxFound{0};
  std::atomic<int64_t> outboxRemoved{0};
  std::atomic<int64_t> outboxAdded{0};
  std::atomic<bool> outboxRead{false};   // the run read the outbox
  std::atomic<bool> passComplete{false};  // the pass read every row
};

// The run's counters when the setting metrics.path names a file; nullptr
// otherwise, and then nothing of this module runs. Set by InitMetrics.
extern RunCounters* Metrics;

// With the environment variable
// EQUIPWATCH_METRICS_PATH set (it wins over metrics.path): starts the
// metrics on that path as InitMetrics does, so that a run that stops before
// or while reading its settings is recorded too (stage "settings"), with
// the last success and the serial_number label of the previous file. Does
// nothing without the variable.
void InitMetricsFromEnvironment();

// Reads metrics.path from the settings, unless the
// environment gave a path (and serialNumber for the label, ledger.path and
// ledger.bucket for the ledger's figures). With a path: notes the run's
// start and the settings stage, arranges for the file to be written at a
// fatal stop and when SIGTERM, SIGINT or SIGHUP stops the run (signals
// module), and keeps the time of the last successful run from the previous
// file. Never fails.
void InitMetrics();

// For --check: whether a metrics path is set (EQUIPWATCH_METRICS_PATH or
// metrics.path).
bool MetricsPathSet();

// For --check: true when no metrics path is set, or when a file can be
// written there (a file is made and removed beside it); else false with the
// path and the reason in `err`. Changes nothing of the module's.
bool MetricsPathOk(std::string* err);

// The run enters `stage` ("database", "log", "ledger", "bus", "outbox",
// "pass"): the previous stage's duration ends here.
void MetricsStage(std::string_view stage);

// Adds one to the run's `counter`; nothing when the metrics are off.
void MetricsCount(std::atomic<int64_t> RunCounters::*counter);

// Has the file carry the late entries' counts (with a ledger), as the
// reminder points' settings ask. Never fails.
void MetricsCountLateEntries(bool on);

// A warning request that got no reply, by the client's error text.
void MetricsFailed(std::string_view error);

// At the end of a run that exits with `status`: writes the file (a run
// succeeds when it exits with 0).
void MetricsEnd(int status);
