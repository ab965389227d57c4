#pragma once

// Inside the metrics module only: the run's figures besides the counters,
// and the parts that make its file and its push. metrics.cpp holds the
// state and the stages; metricsText.cpp the samples; metricsPush.cpp the
// gateway's group.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics.h"

namespace metrics {

using Clock = std::chrono::steady_clock;

// Unix time at which the program started.
extern const double kStartTime;

// The metrics file's path, or "" for a push alone.
extern std::string path;
// The serial_number label as written: serial_number="...".
extern std::string labels;
// A ledger is set (ledger.path or ledger.bucket); a bucket is.
extern bool ledgerOn;
extern bool bucketOn;
extern bool lateOn;
// Unix time of the last successful run; 0 when none is known.
extern double lastSuccess;
// `labels` comes from the settings or the previous samples.
extern bool labelRead;

// Guards what follows: written by the pass's thread, read by whoever
// writes the file.
extern std::mutex mutex;
extern std::string stage;
extern Clock::time_point stageStart;
extern std::vector<std::pair<std::string, double>> durations;
// Requests without a reply, by the client's error text.
extern std::map<std::string, int64_t> failures;
// Whether the file was written (it is written once).
extern bool written;
// From the previous file, by name and reason label ("name" or
// "name{reason}"): what a run carries, the totals and the pending gauges.
extern std::map<std::string, double> carried;
// What this run adds to each total, by the key of `carried`; set by Text.
extern std::vector<std::pair<std::string, int64_t>> added;

// `value` with `decimals` digits after the point.
std::string Number(double value, int decimals);

// Takes what a run carries from one line of earlier samples into `into`
// (the last success into lastSuccess, and the label into `labels` unless
// labelRead).
void CarryLine(std::string_view text, std::map<std::string, double>* into = &carried);

// CarryLine on each line of the previous file, if it is a regular file.
void ReadPreviousFile();

// The samples of a run that exits with `status`. Caller holds `mutex`.
std::string Text(int status, bool success);

// Where a file at `from` is written: a symbolic link is followed to its
// target, which is replaced, not the link.
std::string Target(const std::string& from);

// Writes `text` to the file, whole or not at all; a failure is said on
// standard error and logged, and the run's exit status stands.
void WriteFile(const std::string& text);

// Says `message` on standard error and in the log.
void Complain(const std::string& message);

// Writes the file and pushes the group, once. Caller holds `mutex`.
void Write(int status, bool success);

}  // namespace metrics
