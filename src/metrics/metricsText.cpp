#include "metrics/metricsRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "basics/basics.h"
#include "cli/cli.h"
#include "config/config.h"
#include "console/console.h"
#include "pushgateway/pushgateway.h"

namespace metrics {

std::string Number(double value, int decimals) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

namespace {

class Writer {
 public:
  void Family(std::string_view name, std::string_view help, std::string_view type = "gauge") {
    name_ = "equipwatch_" + std::string(name);
    text_ += "# HELP " + name_ + " " + std::string(help) + "\n";
    text_ += "# TYPE " + name_ + " " + std::string(type) + "\n";
  }
  void Counter(std::string_view name, std::string_view help) { Family(name, help, "counter"); }
  void Sample(const std::string& value, std::string_view extra = "") {
    text_ += name_ + "{" + labels;
    if (!extra.empty()) text_ += "," + std::string(extra);
    text_ += "} " + value + "\n";
  }
  void Sample(int64_t value, std::string_view extra = "") { Sample(std::to_string(value), extra); }
  const std::string& text() const { return text_; }

 private:
  std::string name_, text_;
};

// The counters written as they are, in this order.
struct Count {
  const char* name;
  const char* help;
  std::atomic<int64_t> RunCounters::*counter;
};

constexpr Count kPassCounts[] = {
    {"devices_checked", "Device rows the pass checked.", &RunCounters::devices},
    {"dates_unreadable", "Dates that were set but could not be read.",
     &RunCounters::unreadableDates},
    {"warnings_sent", "Warning requests made.", &RunCounters::sent},
    {"warnings_delivered", "Warning requests that got a reply.", &RunCounters::delivered},
};

constexpr Count kLedgerCounts[] = {
    {"warnings_caught_up", "Warnings of thresholds crossed since an earlier day (ledger).",
     &RunCounters::caughtUp},
    {"outbox_resent", "Kept warnings delivered by this run (ledger).", &RunCounters::resent},
    {"outbox_kept", "Warnings kept for the next run by this run (ledger).", &RunCounters::kept},
    {"warnings_dropped",
     "Warnings given up undelivered: kept longer than ledger.catchUpDays (ledger).",
     &RunCounters::dropped},
};

// Only with warnings.lateEntries on: without it the file is as before.
constexpr Count kLateCounts[] = {
    {"warnings_late",
     "Warnings of late entries: a point a date had passed without a warning (warnings.lateEntries, ledger).",
     &RunCounters::late},
};

// The value `key` had in the previous file, or 0.
double Carried(const std::string& key) {
  auto it = carried.find(key);
  return it == carried.end() ? 0 : it->second;
}

}  // namespace

// What a failing run carries from the previous samples: the last
// successful run, the totals and what was pending; and the serial_number
// label as written, for a run that stops before its settings give one.
void CarryLine(std::string_view text, std::map<std::string, double>* into) {
  constexpr std::string_view kPrefix = "equipwatch_";
  constexpr std::string_view kLabel = "serial_number=\"", kReason = "reason=\"";
  size_t brace = text.find('{');
  size_t space = text.rfind(' ');
  if (text.substr(0, kPrefix.size()) != kPrefix || brace == std::string_view::npos ||
      space == std::string_view::npos || space < brace) {
    return;
  }
  std::string name(text.substr(kPrefix.size(), brace - kPrefix.size()));
  double value = strtod(std::string(text.substr(space + 1)).c_str(), nullptr);
  // The file and the gateway's group may both give one: the later stands.
  if (name == "last_success_time_seconds") lastSuccess = std::max(lastSuccess, value);
  bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
  bool pending = name.size() > 8 && name.compare(name.size() - 8, 8, "_pending") == 0;
  if (total || pending) {
    size_t at = text.find(kReason);
    if (at != std::string_view::npos) {
      size_t end = text.find('"', at + kReason.size());
      name += "{" + std::string(text.substr(at + kReason.size(), end - at - kReason.size())) + "}";
    }
    (*into)[name] = value;
  }
  size_t at = text.find(kLabel);
  if (labelRead || at == std::string_view::npos) return;
  size_t end = at + kLabel.size();
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  if (end < text.size()) labels = std::string(text.substr(at, end + 1 - at));
  labelRead = true;
}

// The previous file's samples. Only a regular file is read, and it is
// opened without blocking: a FIFO in its place must not hold the run.
void ReadPreviousFile() {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat st;
  FILE* f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "r") : nullptr;
  if (f == nullptr) {
    close(fd);
    return;
  }
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    std::string_view text(line);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    CarryLine(text);
  }
  fclose(f);
}

namespace {

// The reasons of RunCounters' undelivered warnings, as the label says them.
constexpr struct {
  const char* reason;
  std::atomic<int64_t> RunCounters::*counter;
} kUndelivered[] = {
    {"not_answered", &RunCounters::notAnswered},
    {"not_sent", &RunCounters::notSent},
    {"refused", &RunCounters::refused},
};

}  // namespace

std::string Text(int status, bool success) {
  double end = static_cast<double>(WallNanos()) / 1e9;
  double elapsed = std::chrono::duration<double>(Clock::now() - stageStart).count();
  std::vector<std::pair<std::string, double>> stages = durations;
  stages.emplace_back(stage, elapsed);
  if (success) lastSuccess = end;

  Writer w;
  w.Family("run_start_time_seconds", "Unix time at which the run started.");
  w.Sample(Number(kStartTime, 6));
  w.Family("run_end_time_seconds", "Unix time at which the run ended.");
  w.Sample(Number(end, 6));
  w.Family("run_success", "1 when the run checked every device and exited with status 0, else 0; stage is where it ended.");
  w.Sample(success ? "1" : "0", "stage=\"" + LabelValue(success ? "done" : stage) + "\"");
  w.Family("run_exit_status", "The run's exit status (143 when SIGTERM ended it).");
  w.Sample(status);
  w.Family("last_success_time_seconds", "Unix time at which the last successful run ended; 0 when none is known.");
  w.Sample(Number(lastSuccess, 6));
  w.Family("run_duration_seconds", "How long the run took, start to end.");
  w.Sample(Number(end - kStartTime, 6));
  w.Family("build_info", "The version of equipwatch that wrote this file.");
  w.Sample("1", "version=\"" + LabelValue(kVersion) + "\"");
  w.Family("stage_duration_seconds", "Time spent in each stage the run reached.");
  for (const auto& [name, seconds] : stages) {
    // The bucket's stage does nothing without a bucket.
    if (name == "bucket" && !bucketOn) continue;
    w.Sample(Number(seconds, 6), "stage=\"" + name + "\"");
  }
  auto counts = [&](const Count* begin, const Count* end) {
    for (const Count* c = begin; c != end; ++c) {
      w.Family(c->name, c->help);
      w.Sample((Metrics->*c->counter).load());
    }
  };
  counts(std::begin(kPassCounts), std::end(kPassCounts));
  w.Family("warnings_failed", "Warning requests without a reply, by the client's error.");
  for (const auto& [error, count] : failures) {
    w.Sample(std::to_string(count), "error=\"" + LabelValue(error) + "\"");
  }
  // None failed: one sample of 0 without an error label, so that queries
  // show 0 rather than no data.
  if (failures.empty()) w.Sample(0);
  if (ledgerOn) counts(std::begin(kLedgerCounts), std::end(kLedgerCounts));
  if (ledgerOn && lateOn) counts(std::begin(kLateCounts), std::end(kLateCounts));
  w.Family("warnings_undelivered",
           "Warnings of this run not delivered, by reason: not_answered (sent, no reply), not_sent (kept "
           "unsent, the service had stalled), refused (by the bus: a subject not permitted, a record too large).");
  for (const auto& u : kUndelivered) {
    w.Sample(std::to_string((Metrics->*u.counter).load()), std::string("reason=\"") + u.reason + "\"");
  }

  // What is still wrong as of the last run that got that far: a run that
  // stops before carries the previous file's values.
  w.Family("dates_unreadable_pending", "Unreadable dates as of the last run that read every row.");
  w.Sample(Metrics->passComplete ? std::to_string(Metrics->unreadableDates.load())
                                 : Number(Carried("dates_unreadable_pending"), 0));
  if (ledgerOn) {
    w.Family("outbox_pending", "Warnings waiting in the outbox for the next run, as of the last run that read it (ledger).");
    int64_t pending = Metrics->outboxFound - Metrics->outboxRemoved + Metrics->outboxAdded;
    w.Sample(Metrics->outboxRead ? std::to_string(pending) : Number(Carried("outbox_pending"), 0));
  }

  // Totals over every run that wrote this file, from the first at 0.
  // A counter's sample: the previous file's value (by name and reason)
  // plus this run's.
  added.clear();
  auto carriedSample = [&](const std::string& name, int64_t add, std::string_view reason) {
    std::string key = reason.empty() ? name : name + "{" + std::string(reason) + "}";
    added.emplace_back(key, add);
    w.Sample(Number(Carried(key) + static_cast<double>(add), 0),
             reason.empty() ? "" : "reason=\"" + std::string(reason) + "\"");
  };
  auto total = [&](const std::string& name, const char* help, int64_t add) {
    w.Counter(name + "_total", help);
    carriedSample(name + "_total", add, "");
  };
  int64_t failed = 0;
  for (const auto& [error, count] : failures) failed += count;
  total("warnings_sent", "Warning requests made, over all runs.", Metrics->sent);
  total("warnings_delivered", "Warning requests that got a reply, over all runs.", Metrics->delivered);
  total("warnings_failed", "Warning requests without a reply, over all runs.", failed);
  w.Counter("warnings_undelivered_total", "Warnings not delivered, by reason, over all runs.");
  for (const auto& u : kUndelivered) {
    carriedSample("warnings_undelivered_total", (Metrics->*u.counter).load(), u.reason);
  }
  if (ledgerOn) {
    total("warnings_dropped", "Warnings given up undelivered, over all runs (ledger).", Metrics->dropped);
  }
  return w.text();
}

}  // namespace metrics
