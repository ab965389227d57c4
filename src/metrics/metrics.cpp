#include "metrics/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "console/console.h"
#include "logger/logger.h"
#include "service/reminderPoints.h"
#include "pushgateway/pushgateway.h"
#include "signals/signals.h"

RunCounters* Metrics = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

// Taken as the program starts: the settings stage runs before InitMetrics.
const Clock::time_point kProcessStart = Clock::now();
const double kStartTime = [] {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}();

std::string path;
bool fromEnvironment = false;  // path: EQUIPWATCH_METRICS_PATH
std::string labels = "serial_number=\"\"";
bool ledgerOn = false;
bool bucketOn = false;
double lastSuccess = 0;  // 0: no successful run known
bool labelRead = false;  // labels: from the settings or the previous samples
bool started = false;

// Written by the pass's thread, read by whoever writes the file.
std::mutex mutex;
std::string stage = "settings";
Clock::time_point stageStart = kProcessStart;
std::vector<std::pair<std::string, double>> durations;
std::map<std::string, int64_t> failures;
bool written = false;

double WallNow() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

std::string Number(double value, int decimals) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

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
     "Warnings given up undelivered: kept longer than ledger.catchUpDays, or larger than the bus takes (ledger).",
     &RunCounters::dropped},
};

// Only with warnings.lateEntries on: without it the file is as before.
constexpr Count kLateCounts[] = {
    {"warnings_late",
     "Warnings of late entries: a point a date had passed without a warning (warnings.lateEntries, ledger).",
     &RunCounters::late},
};

// From the previous file, by name and reason label ("name" or
// "name{reason}"): what a run carries, the totals and the pending gauges.
std::map<std::string, double> carried;

// The value `key` had in the previous file, or 0.
double Carried(const std::string& key) {
  auto it = carried.find(key);
  return it == carried.end() ? 0 : it->second;
}

// One line of the previous samples: the last successful run, the totals
// and what was pending, so that a failing run carries them, and the
// serial_number label as written, for a run that stops before its
// settings give one.
void CarryLine(std::string_view text, std::map<std::string, double>* into = &carried) {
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

// The reasons of RunCounters' undelivered warnings, as the label says them.
constexpr struct {
  const char* reason;
  std::atomic<int64_t> RunCounters::*counter;
} kUndelivered[] = {
    {"not_answered", &RunCounters::notAnswered},
    {"not_sent", &RunCounters::notSent},
    {"refused", &RunCounters::refused},
};

// What this run adds to each total, by the key of `carried`; set by Text.
std::vector<std::pair<std::string, int64_t>> added;

// Caller holds `mutex`.
std::string Text(int status, bool success) {
  double end = WallNow();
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
  if (ledgerOn && LateEntries) counts(std::begin(kLateCounts), std::end(kLateCounts));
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

// Where the file is written: a symbolic link is followed to its target,
// which is replaced, not the link.
std::string Target() {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    char link[4096];
    ssize_t n = readlink(target.c_str(), link, sizeof link - 1);
    if (n < 0) break;
    std::string next(link, static_cast<size_t>(n));
    size_t slash = target.rfind('/');
    if (next[0] != '/' && slash != std::string::npos) next = target.substr(0, slash + 1) + next;
    target = next;
  }
  return target;
}

// Said, but the run's own exit status stands.
void Complain(const std::string& message) {
  (void)!::write(STDERR_FILENO, message.data(), message.size());
  LOG_SAID(message);
}

// A scraper must never see half a file: written beside it under a name of
// this run's own (runs may share the path), then renamed over it.
void WriteFile(const std::string& text) {
  std::string target = Target();
  std::string temporary = target + ".tmp.XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  // The collector reads it as another user, whatever the unit's umask.
  bool ok = fd >= 0 && fchmod(fd, 0644) == 0;
  if (ok) {
    std::string_view rest(text);
    while (ok && !rest.empty()) {
      ssize_t n = write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) rest.remove_prefix(static_cast<size_t>(n));
    }
    int saved = errno;
    close(fd);
    errno = saved;
  }
  if (ok) ok = rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    std::string message = "metrics " + path + ": " + strerror(errno) + "\n";
    if (fd >= 0) unlink(temporary.c_str());
    Complain(message);
  }
}

// A run that cannot read its group back pushes its additions to the
// totals to a group of its own below it (run="<start>-<pid>"), under these
// names; the next run that reads them adds them to the totals it pushes,
// marks them as added (kMerged) and deletes that group.
constexpr std::string_view kUnmerged = "equipwatch_unmerged_";
constexpr std::string_view kMerged = "equipwatch_push_merged";

// The run label of a line of the gateway's, or "".
std::string RunLabel(std::string_view line) {
  for (std::string_view label : {"{run=\"", ",run=\""}) {
    size_t at = line.find(label);
    if (at == std::string_view::npos) continue;
    at += label.size();
    return std::string(line.substr(at, line.find('"', at) - at));
  }
  return "";
}

// The run's own group name below the group.
std::string RunId() { return Number(kStartTime, 6) + "-" + std::to_string(getpid()); }

// The totals, the pending gauges and the last success as the group and the
// groups of runs that could not read it hold them, into `carried`: a total
// the larger of the file's and the group's (removing the file must not set
// them back), a pending gauge the file's when it has one. `runs`: the
// groups below it, each to be marked as added and deleted.
void CarryPushed(const std::string& samples, std::set<std::string>* runs) {
  std::map<std::string, double> group;
  std::set<std::string> merged;
  std::vector<std::pair<std::string, std::string>> unmerged;  // run, line
  for (std::string_view rest(samples); !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::string run = RunLabel(line);
    if (line.substr(0, kMerged.size() + 1) == std::string(kMerged) + "{") {
      merged.insert(run);
    } else if (line.substr(0, kUnmerged.size()) == kUnmerged && !run.empty()) {
      unmerged.emplace_back(run, std::string(line));
    } else if (run.empty()) {
      CarryLine(line, &group);
    }
  }
  for (const auto& [run, line] : unmerged) {
    runs->insert(run);
    if (merged.count(run) > 0) continue;
    // "equipwatch_unmerged_<name>{...}" adds to the total "<name>_total".
    std::map<std::string, double> one;
    CarryLine("equipwatch_" + line.substr(kUnmerged.size(), line.find('{') - kUnmerged.size()) + "_total" +
                  line.substr(line.find('{')),
              &one);
    for (const auto& [key, value] : one) group[key] += value;
  }
  for (const auto& [key, value] : group) {
    auto it = carried.find(key);
    bool pending = key.size() > 8 && key.compare(key.size() - 8, 8, "_pending") == 0;
    if (it == carried.end()) {
      carried[key] = value;
    } else if (!pending) {
      it->second = std::max(it->second, value);
    }
  }
}

// `text` without the families whose values a run carries: what a run that
// could not read its group does not know.
std::string WithoutCarried(const std::string& text, bool success) {
  std::string out;
  bool keep = true;
  for (std::string_view rest(text); !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    constexpr std::string_view kHelp = "# HELP equipwatch_";
    if (line.substr(0, kHelp.size()) == kHelp) {
      std::string_view name = line.substr(kHelp.size());
      name = name.substr(0, name.find(' '));
      auto ends = [&](std::string_view suffix) {
        return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
      };
      keep = !ends("_total") && !(name == "last_success_time_seconds" && !success) &&
             !(name == "dates_unreadable_pending" && !Metrics->passComplete) &&
             !(name == "outbox_pending" && !Metrics->outboxRead);
    }
    if (keep) out.append(line);
  }
  return out;
}

// This run's additions to the totals, for a group of its own.
std::string UnmergedText() {
  std::string out;
  std::string family;
  for (const auto& [key, add] : added) {
    size_t brace = key.find('{');
    std::string name = std::string(kUnmerged) + key.substr(0, std::min(brace, key.size()) - 6);
    if (name != family) {
      out += "# HELP " + name + " What a run that could not read its group added to equipwatch_" +
             key.substr(0, std::min(brace, key.size())) + ", for the next run to add.\n";
      out += "# TYPE " + name + " gauge\n";
      family = name;
    }
    std::string reason =
        brace == std::string::npos ? "" : ",reason=\"" + key.substr(brace + 1, key.size() - brace - 2) + "\"";
    out += name + "{" + labels + reason + "} " + std::to_string(add) + "\n";
  }
  return out;
}

// Caller holds `mutex`. The file and the push carry the same samples.
// The gateway's group holds what a run carries too: a good run replaces
// its group; a failed one replaces only the families it writes, so that
// whatever it does not know stays as it was.
void Write(int status, bool success) {
  written = true;
  bool pushing = PushgatewayOn();
  std::string readError;
  std::set<std::string> runs;  // groups of runs whose additions are now in the totals
  if (pushing) {
    PushStart();
    std::string previous;
    if (PushedSamples(&previous, &readError)) CarryPushed(previous, &runs);
  }
  std::string text = Text(status, success);
  if (!path.empty()) WriteFile(text);
  if (!pushing) return;
  std::string error;
  if (readError.empty()) {
    if (!runs.empty()) {
      text += "# HELP " + std::string(kMerged) + " Runs whose additions to the totals, pushed apart, are in them.\n";
      text += "# TYPE " + std::string(kMerged) + " gauge\n";
      for (const std::string& run : runs) text += std::string(kMerged) + "{" + labels + ",run=\"" + run + "\"} 1\n";
    }
    if (!Push(text, success, &error)) {
      Complain("metrics push " + PushgatewayName() + ": " + error + "\n");
      return;
    }
    for (const std::string& run : runs) {
      if (!DeleteRunGroup(run, &error)) {
        Complain("metrics push " + PushgatewayName() + ": deleting the group of run " + run + ": " + error + "\n");
        return;
      }
    }
    return;
  }
  // Totals pushed without the group's earlier values would start again
  // from this run's: the run's own figures go without them, and its
  // additions to a group of its own.
  bool any = std::any_of(added.begin(), added.end(), [](const auto& a) { return a.second != 0; });
  bool ok = (!any || Push(UnmergedText(), true, &error, RunId())) && Push(WithoutCarried(text, success), false, &error);
  Complain("metrics push " + PushgatewayName() + ": " + readError +
           (ok ? " (the run's figures pushed without the totals, for the next run to add)" : "; pushing: " + error) +
           "\n");
}

// At a fatal stop, and when a signal stops the run (signals module).
void OnExit(int status) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!written) Write(status, false);
}

void Start() {
  started = true;
  Metrics = new RunCounters;
  if (!path.empty()) ReadPreviousFile();
  AddFatalHook(OnExit);
  AddStopHook(OnExit);
}

}  // namespace

void InitMetricsFromEnvironment() {
  // A dry run or a check is no run: the file is left as it is.
  if (Mode != RunMode::kRun) return;
  const char* env = getenv("EQUIPWATCH_METRICS_PATH");
  if (env != nullptr && *env != '\0') {
    path = env;
    fromEnvironment = true;
  }
  if (!path.empty() || PushgatewayOn()) Start();
}

void InitMetrics() {
  if (Mode != RunMode::kRun) return;
  if (!fromEnvironment) {
    std::lock_guard<std::mutex> lock(mutex);
    path = GetString("metrics.path");
    if (!path.empty() && started) ReadPreviousFile();
  }
  if (!started && (!path.empty() || PushgatewayOn())) Start();
  if (!started) return;
  std::lock_guard<std::mutex> lock(mutex);
  labels = "serial_number=\"" + LabelValue(GetString("serialNumber")) + "\"";
  labelRead = true;
  bucketOn = !GetString("ledger.bucket").empty();
  ledgerOn = !GetString("ledger.path").empty() || bucketOn;
}

std::optional<std::string> MetricsPathProblem() {
  const char* env = getenv("EQUIPWATCH_METRICS_PATH");
  path = env != nullptr && *env != '\0' ? env : GetString("metrics.path");
  if (path.empty()) return std::nullopt;
  // The run writes a file of its own beside the target and renames it.
  std::string temporary = Target() + ".tmp.XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return path + ": " + strerror(errno);
  close(fd);
  unlink(temporary.c_str());
  return "";
}

void MetricsStage(std::string_view next) {
  if (Metrics == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex);
  Clock::time_point now = Clock::now();
  durations.emplace_back(stage, std::chrono::duration<double>(now - stageStart).count());
  stage = next;
  stageStart = now;
}

void MetricsFailed(std::string_view error) {
  if (Metrics == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex);
  ++failures[std::string(error)];
}

void MetricsEnd(int status) {
  if (Metrics == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (!written) Write(status, status == 0);
}
